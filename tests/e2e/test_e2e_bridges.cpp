// The raw TCP bridge and PJLink through the whole daemon: a client's bytes
// reach the display unchanged, whole and in order; the display's native
// frames reach the plain sessions, its PJLink traffic the PJLink sessions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/E2eDevice.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHost.h"
#include "tests/support/LinkPeer.h"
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

// Starts the device with the raw bridge (4999) and PJLink (4352) listening.
void StartWithBothBridges(E2eDevice& dev)
{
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
}

// A client with the smallest receive buffer: once it stops reading, a few
// frames fill what the device may send it.
int DialTiny(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int tiny = 1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny) != 0 ||
        inet_pton(AF_INET, kDevice, &a.sin_addr) != 1 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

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
    ASSERT_NO_FATAL_FAILURE(StartWithBothBridges(dev));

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

// A raw bridge client and then a PJLink client stop reading while the display
// sends at line rate, with a control system and a host beside them: each is
// ended at the one send it does not take (one log line each, so one send wait
// each), a report the display sends after that reaches both links, and the
// raw bridge serves a new client.
TEST(E2eBridges, ClientsThatStopReadingAreEndedOnceAndHoldNoReport)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceNetNs());
    ASSERT_TRUE(SmallDeviceSendBuffers());
    E2eDevice dev;
    ASSERT_TRUE(dev.Ok());
    dev.root().touch("/root/lnp_debug_error");
    FakeControlSystemOptions o;
    ASSERT_TRUE(ReachControlSystem(dev, &o));
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    ASSERT_NO_FATAL_FAILURE(StartWithBothBridges(dev));
    ASSERT_TRUE(cs.waitForConnections(1, 60000) && cs.waitForEvents(LinkEvent::Online, 1, kWaitMs)) << dev.Output();
    ASSERT_TRUE(DeviceListening(41794, kWaitMs));
    LinkPeer host;
    ASSERT_EQ(host.openAsHost(kDevice, 41794, false, 3), "") << dev.Output();

    struct Row {
        int port;
        const char* ended;  // the log line's words
        std::string frame;  // a frame of the display for this kind of session
    };
    const Row rows[] = {
        {4999, "raw bridge session in slot", "\x01" "0A0A\x02" + std::string(180, 'n') + "\x03\r"},
        {4352, "PJLink session in slot", "%1NAME=" + std::string(180, 'p') + "\r"},
    };
    int level = 0;
    std::vector<int> stalled;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ended);
        const int fd = DialTiny(r.port);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
        // The display goes on until the session is ended (a bound for a
        // session that is never ended, not a measure).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(90000 * WaitScale());
        // The client still writes now and then, as a PJLink client must to
        // keep its session: it only stopped reading.
        for (int i = 0; dev.Output().find(r.ended) == std::string::npos && std::chrono::steady_clock::now() < giveUp; ++i) {
            ASSERT_TRUE(dev.display().Send(B(r.frame)));
            if (i % 20 == 0)
                send(fd, "%1POWR ?\r", 9, MSG_NOSIGNAL);
        }
        ASSERT_NE(dev.Output().find(r.ended), std::string::npos);
        // A report after it reaches both links.
        ++level;
        ASSERT_TRUE(dev.display().Send(VolumeReport(level)));
        EXPECT_TRUE(WaitUntil([&] { return GotVolume(cs.received(), 0x00, 0x29, level); }, kWaitMs))
            << level << "\n" << dev.Output();
        EXPECT_TRUE(WaitUntil([&] { return GotVolume(host.received(), 0x13, 0x93, level); }, kWaitMs)) << level;
    }
    // The raw bridge serves a new client.
    const int next = Dial(4999);
    ASSERT_GE(next, 0);
    const Bytes native = {0x01, '0', 'A', '0', 'A', 0x02, '3', 0x03, 0x0D};
    // Its session runs once the display has what the client sent.
    ASSERT_TRUE(SendAll(next, "hello"));
    ASSERT_TRUE(WaitUntil([&] { return ClientBytes(dev.display().Received()).find("hello") != std::string::npos; },
                          kWaitMs));
    ASSERT_TRUE(dev.display().Send(native));
    EXPECT_EQ(ReadN(next, native.size()), std::string(native.begin(), native.end()));
    const std::string out = dev.Output();
    for (const Row& r : rows)
        EXPECT_EQ(CountOf(out, r.ended), 1u) << r.ended;
    close(next);
    for (int fd : stalled)
        close(fd);
}
