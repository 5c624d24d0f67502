// The emulated device sits on a LAN as a device does: it in a namespace of
// its own, its peers (this test) in another at the other end of the link.
// Its broadcast answers reach the peers, one MAC is the device's everywhere,
// and a peer's listener on a port the device also serves is the peer's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/E2eDevice.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHost.h"
#include "tests/support/NetNs.h"
#include "tests/support/TextBytes.h"

namespace {
using Bytes = std::vector<uint8_t>;

// A UDP socket of the peers bound to port on every address.
int PeerUdp(int port)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The MAC of an interface of the device, as six bytes; empty when none.
Bytes DeviceMac(const char* ifName)
{
    InDeviceNetNs in;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req = {};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifName);
    Bytes mac;
    if (s >= 0 && ioctl(s, SIOCGIFHWADDR, &req) == 0)
        mac.assign(req.ifr_hwaddr.sa_data, req.ifr_hwaddr.sa_data + 6);
    if (s >= 0)
        close(s);
    return mac;
}

std::string MacText(const Bytes& mac)
{
    std::string out;
    char hex[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", mac[i]);
        out += hex;
    }
    return out;
}

// A WhoAmI search as the setup tools send it.
Bytes WhoAmISearch()
{
    Bytes b(128, 0);
    memcpy(b.data(), "KDPJ", 4);
    b[4] = 0x14;
    b[5] = 0x5A;
    b[10] = 112;  // length, little-endian
    b[16] = 2;    // command: search
    return b;
}

// Drops what earlier asks left waiting on the socket.
void Drain(int fd)
{
    char buf[2048];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Sends the datagram from a peer socket to the device's port until an
// answer arrives on the listening socket (the responders bind in their own
// time); what arrived, or empty after about 30 s.
Bytes AskUntilAnswered(int from, int port, const Bytes& datagram, int answerOn)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kDevice, &to.sin_addr);
    Drain(answerOn);
    for (int i = 0; i < 150; ++i) {
        sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p = {answerOn, POLLIN, 0};
        if (poll(&p, 1, 200) == 1) {
            Bytes got(2048);
            const ssize_t n = recv(answerOn, got.data(), got.size(), 0);
            got.resize(n > 0 ? static_cast<size_t>(n) : 0);
            return got;
        }
    }
    return {};
}

class E2eNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(AddDeviceNetNs(kDevice, kPeer));
        ASSERT_TRUE(dev.Ok());
    }
    E2eDevice dev;
};
}  // namespace

TEST_F(E2eNetwork, BroadcastAnswersReachThePeersAndCarryTheDevicesOneMac)
{
    const Bytes mac = DeviceMac("br-lan");
    ASSERT_EQ(mac.size(), 6u);
    EXPECT_EQ(DeviceMac("eth0"), mac);
    ASSERT_TRUE(dev.Start());

    // The peers listen on the answers' ports, 4352 included (the device
    // serves it too, in its own namespace).
    const int tool = PeerUdp(40000);
    const int probeAnswers = PeerUdp(5544);
    const int pjlinkAnswers = PeerUdp(4352);
    ASSERT_GE(tool, 0);
    ASSERT_GE(probeAnswers, 0);
    ASSERT_GE(pjlinkAnswers, 0);
    Bytes yes = TextBytes("Yes, I'm Zerinko!");
    yes.resize(256, 0);
    struct Case {
        int port;
        std::string datagram;
        int answerOn;
        Bytes want;
    } cases[] = {
        {5320, "Find QTR", probeAnswers, yes},
        {4352, "Find QTR", probeAnswers, yes},
        {4352, "%2SRCH\r", pjlinkAnswers, TextBytes("%2ACKN=" + MacText(mac) + "\r")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AskUntilAnswered(tool, c.port, TextBytes(c.datagram), c.answerOn), c.want)
            << c.port << " " << c.datagram << "\n" << dev.Output();

    // The WhoAmI answer comes back to the asking socket with the same MAC.
    const Bytes who = AskUntilAnswered(tool, 5320, WhoAmISearch(), tool);
    ASSERT_EQ(who.size(), 256u) << dev.Output();
    EXPECT_EQ(Bytes(who.begin() + 56, who.begin() + 62), mac);
    close(tool);
    close(probeAnswers);
    close(pjlinkAnswers);
}

TEST_F(E2eNetwork, TheClientLinkReachesThePeerOnThePortTheLinkServerServes)
{
    // The control system listens at the peer address on 41794, where the
    // device's own link server listens too.
    FakeControlSystemOptions o;
    o.addr = kPeer;
    o.port = 41794;
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].enable=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].ports=41794"));
    ASSERT_TRUE(dev.Start());
    {
        InDeviceNetNs in;
        ASSERT_TRUE(WaitForListening(41794, 60000)) << dev.Output();
    }
    // The device connects to the control system and asks for an update.
    ASSERT_TRUE(cs.waitForConnections(1, 60000)) << dev.Output();
    EXPECT_FALSE(cs.waitFor(0x05, 30000).empty()) << dev.Output();
    // The device's own link server is reached at the device's address.
    const int host = DialTcp(kDevice, 41794);
    EXPECT_GE(host, 0);
    if (host >= 0)
        close(host);
    EXPECT_EQ(cs.connections(), 1);
}
