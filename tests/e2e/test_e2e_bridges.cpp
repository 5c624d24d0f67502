// The raw TCP bridge and PJLink through the whole daemon: a client's bytes
// reach the display unchanged, whole and in order; the display's native
// frames reach the plain sessions, its PJLink traffic the PJLink sessions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/E2eDevice.h"
#include "tests/support/FakeHost.h"
#include "tests/support/NetNs.h"

namespace {
using Bytes = DisplaySimulator::Bytes;
constexpr int kWaitMs = 30000;

int Dial(int port) { return DialTcp(kDevice, port); }

// Exactly n bytes, or what came before kWaitMs passed without more.
std::string ReadN(int fd, size_t n)
{
    std::string out;
    char b[512];
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1)
            break;
        ssize_t r = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(b, static_cast<size_t>(r));
    }
    return out;
}

bool SendAll(int fd, const std::string& text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the display received, the module's own '!' frames (notices and
// queries: '!' origin kind HH STX body ETX check CR, HH + 7 bytes) left out.
std::string ClientBytes(const Bytes& all)
{
    std::string out;
    for (size_t i = 0; i < all.size();) {
        if (all[i] == '!' && i + 5 <= all.size()) {
            i += std::stoi(std::string(all.begin() + i + 3, all.begin() + i + 5), nullptr, 16) + 7;
            continue;
        }
        out += static_cast<char>(all[i++]);
    }
    return out;
}

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A PJLink class 1 display: greets each PJLink client when the module tells
// it of one (notice 'P'), and answers the power query.
std::vector<Bytes> PjlinkDisplay(const DisplaySimulator::Frame& f)
{
    const Bytes& b = f.bytes;
    std::vector<Bytes> greeting = PjlinkGreeting(b);
    if (!greeting.empty())
        return greeting;
    const std::string query = "%1POWR ?\r";
    if (b.size() >= query.size() && std::string(b.begin(), b.begin() + query.size()) == query)
        return {B("%1POWR=1\r")};
    return {};
}
}  // namespace

TEST(E2eBridges, RawAndPjlinkClientsReachTheDisplayAndHearOnlyTheirOwnTraffic)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceNetNs());
    E2eDevice dev;
    ASSERT_TRUE(dev.Ok());
    dev.display().SetResponder(PjlinkDisplay);
    ASSERT_TRUE(dev.Uci("set gwconf.@port[0].enable=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@pjlink[0].enable=1"));
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(DeviceListening(4999, kWaitMs));
    // The start-up does not ask for the PJLink section; the settings script sends it.
    dev.Shell("lua \"$BRIDGED_ROOT/etc/clienttsts.lua\" pjlink");
    ASSERT_TRUE(DeviceListening(4352, kWaitMs)) << dev.Output();

    // The display's identity is known (the host name follows from it): its
    // answers to the module no longer cross what it sends to the clients.
    ASSERT_TRUE(dev.WaitStandin("gwconf.@domainname[0].hostname", kWaitMs));

    int plain = Dial(4999);
    ASSERT_GE(plain, 0);
    int pj = Dial(4352);
    ASSERT_GE(pj, 0);

    // PJLink: the display's greeting and answer come back to the client.
    EXPECT_EQ(ReadN(pj, 9), "PJLINK 0\r");
    ASSERT_TRUE(SendAll(pj, "%1POWR ?\r"));
    EXPECT_EQ(ReadN(pj, 9), "%1POWR=1\r");

    // Native frames go to the plain session only, PJLink traffic to the
    // PJLink session only: each stream holds exactly its own frames.
    const Bytes native1 = {0x01, '0', 'A', '0', 'A', 0x02, '1', 0x03, 0x0D};
    const Bytes native2 = {0x01, '0', 'A', '0', 'A', 0x02, '2', 0x03, 0x0D};
    ASSERT_TRUE(dev.display().Send(native1));
    EXPECT_EQ(ReadN(plain, native1.size()), std::string(native1.begin(), native1.end()));
    ASSERT_TRUE(dev.display().Send(B("%1INPT=31\r")));
    EXPECT_EQ(ReadN(pj, 10), "%1INPT=31\r");
    ASSERT_TRUE(dev.display().Send(native2));
    EXPECT_EQ(ReadN(plain, native2.size()), std::string(native2.begin(), native2.end()));

    // The plain client's bytes, a 20 KB burst among them, reach the display
    // whole and in order (the client waits while the line is slower).
    std::string burst;
    for (int i = 0; i < 20 * 1024; ++i)
        burst += static_cast<char>('A' + i % 26);
    ASSERT_TRUE(SendAll(plain, "abc"));
    ASSERT_TRUE(SendAll(plain, burst));
    const std::string want = "%1POWR ?\rabc" + burst;
    EXPECT_TRUE(WaitUntil([&] { return ClientBytes(dev.display().Received()).size() >= want.size(); }, 60000));
    std::string got = ClientBytes(dev.display().Received());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);  // (20 KB: not printed)
    close(plain);
    close(pj);
}
