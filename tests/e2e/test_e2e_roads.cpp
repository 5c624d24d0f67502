// The two roads through the whole daemon: a control system's or host's
// command to the display, and the display's report back to every link; over
// plain TCP and TLS; and what happens when a peer goes away and returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/E2eCloud.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/MiniBson.h"
#include "tests/support/SkyqTestServer.h"
#include "tests/e2e/E2eDevice.h"
#include "tests/support/FakeHostConn.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHost.h"
#include "tests/support/LinkPeer.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/NetNs.h"

namespace {
using Bytes = std::vector<unsigned char>;
// How long a report of the display may take to come back as feedback. The
// device reads the display on one thread, which after a start also asks the
// display who it is and records each answer with shell commands; a report
// sent meanwhile (and the display's state burst ahead of it) waits on the
// line until that is done: seconds on a loaded machine.
const int kReportMs = 30000;

const Bytes kDisplayVolume = {0x05, 0x00, 0x08, 0x00, 0x00, 0x05, 0x14, 0x13, 0x93, 0x80, 0x00};

// eDATA of one digital join with the link's handle: 05 00 06 hh hh 03 00 lo hi.
Bytes V1Digital(unsigned handle, unsigned char lo, unsigned char hi)
{
    return {0x05, 0x00, 0x06, (unsigned char)(handle >> 8), (unsigned char)handle, 0x03, 0x00, lo, hi};
}

// The join bytes (lo, hi) of every digital eDATA among msgs, in order.
std::vector<std::pair<int, int>> DigitalJoins(const std::vector<LnpBytes>& msgs)
{
    std::vector<std::pair<int, int>> out;
    for (const LnpBytes& m : msgs) {
        if (m.size() == 9 && m[0] == 0x05 && m[5] == 0x03 && m[6] == 0x00)
            out.emplace_back(m[7], m[8]);
    }
    return out;
}

bool Contains(const std::vector<std::pair<int, int>>& have, const std::vector<std::pair<int, int>>& seq)
{
    // seq appears in have in this order (other joins may come between).
    size_t i = 0;
    for (const auto& j : have) {
        if (i < seq.size() && j == seq[i])
            ++i;
    }
    return i == seq.size();
}

std::vector<unsigned char> Hex(const std::string& text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A display frame equal to want, its link handle (bytes 3-4) aside.
bool SameButHandle(const Bytes& got, const Bytes& want)
{
    if (got.size() != want.size() || got.size() < 5)
        return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (i != 3 && i != 4 && got[i] != want[i])
            return false;
    return true;
}

// A host opens its link to the device's link server (IPID 3) in a host's
// order; "" once the link is up, else what failed.
std::string HostLinkUp(LinkPeer& host) { return host.openAsHost(kDevice, 41794, false, 3); }

// A peer that stays quiet, so the device's own supervision keeps the link:
// its heartbeats after a quiet spell, which the peer answers.
LinkPeerOptions QuietPeer()
{
    LinkPeerOptions o;
    o.heartbeatAfterMs = 600000;
    o.silenceLimitMs = 600000;
    return o;
}

// The peer answers three heartbeats of the device in a row (each within
// twice the device's period) and the link neither went nor came again: it
// connected and came online once.
template <class Peer>
::testing::AssertionResult HeldThroughThreeHeartbeats(Peer& peer, int periodMs)
{
    for (int i = 0; i < 3; ++i)
        if (peer.waitFor(0x0D, 2 * periodMs).empty())
            return ::testing::AssertionFailure() << "heartbeat " << i + 1 << " of the device did not come";
    const std::vector<LinkEvent> once = {LinkEvent::Connected, LinkEvent::Online};
    if (peer.events() != once) {
        auto failure = ::testing::AssertionFailure() << "the link's events:";
        for (LinkEvent e : peer.events())
            failure << " [" << LinkEventText(e) << "]";
        return failure;
    }
    return ::testing::AssertionSuccess();
}

// Frames are counted from the index from on, so that a test looks only at
// what came after it acted: clearing what the display received instead
// could cut a frame that is coming in at line rate, and its tail would then
// swallow the frames after it.
bool DisplayGotAnyHandle(E2eDevice& dev, const Bytes& frame, int ms, size_t from = 0)
{
    return WaitUntil(
        [&] {
            const auto frames = dev.display().Frames();
            for (size_t i = from; i < frames.size(); ++i)
                if (SameButHandle(frames[i].bytes, frame))
                    return true;
            return false;
        },
        ms);
}

// Power on from the display comes back to a V1 control system as these joins.
const std::vector<std::pair<int, int>> kV1PowerOnFeedback = {{0x04, 0x00}, {0x05, 0x80}, {0xAA, 0x80}, {0xA9, 0x00}};
const std::vector<std::pair<int, int>> kOvPowerOnFeedback = {{0x04, 0x00}, {0x05, 0x80}, {0x28, 0x94}, {0x27, 0x14}};

class E2eRoads : public ::testing::Test {
protected:
    explicit E2eRoads(const DisplayState& state = DisplayState()) : dev(DisplayIdentity(), state) {}
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(AddDeviceNetNs(kDevice, kPeer));
        ASSERT_TRUE(dev.Ok());
        dev.root().touch("/root/lnp_debug");
        dev.root().touch("/root/lnp_debug_error");
    }
    // A control system at kPeer:kControlPort that the device is set to reach.
    FakeControlSystemOptions ControlSystem()
    {
        FakeControlSystemOptions o;
        EXPECT_TRUE(ReachControlSystem(dev, &o));
        return o;
    }
    // The control system's link is up: the device connected, asked for an
    // update and got the control system's answer.
    bool ControlSystemLinkUp(FakeControlSystem& cs)
    {
        return cs.waitForConnections(1, 60000) && cs.waitForEvents(LinkEvent::Online, 1, 30000);
    }
    // A TLS control system at kPeer:41797 with a certificate of ca, which
    // the device trusts and checks (veri=1).
    bool VerifiedTlsControlSystem(TestCa& ca, FakeControlSystemOptions* o)
    {
        *o = ControlSystem();
        const std::string cert = ca.ok() ? ca.issue("control", std::string("IP:") + kPeer) : std::string();
        o->port = 41797;
        o->certFile = cert + ".pem";
        o->keyFile = cert + ".key";
        return !cert.empty() && ca.installHashed(dev.root().path() + "/etc/ssl/certs/cs") &&
               dev.Uci("set gwconf.@lumarocontrol[0].ussl=1") && dev.Uci("set gwconf.@lumarocontrol[0].veri=1") &&
               dev.Uci("set gwconf.@lumarocontrol[0].sport=41797");
    }
    // The display's power report comes back to the peer as feedback.
    template <class Peer>
    bool FeedbackComesBack(Peer& peer, const std::vector<std::pair<int, int>>& feedback)
    {
        return dev.display().Send(kDisplayPowerOn) &&
               WaitUntil([&] { return Contains(DigitalJoins(peer.received()), feedback); }, kReportMs);
    }
    // A command of the peer reaches the display.
    template <class Peer>
    bool CommandReachesTheDisplay(Peer& peer, const Bytes& command, const Bytes& frame)
    {
        const size_t seen = dev.display().Frames().size();
        return peer.send(command) && DisplayGotAnyHandle(dev, frame, 5000, seen);
    }
    // The client link to a control system, plain or TLS (a verified peer),
    // held online through three of the device's heartbeat periods.
    void HoldTheClientLink(bool tls)
    {
        std::unique_ptr<TestCa> ca(tls ? new TestCa : nullptr);
        FakeControlSystemOptions o;
        if (tls) {
            ASSERT_TRUE(VerifiedTlsControlSystem(*ca, &o));
        } else {
            o = ControlSystem();
        }
        FakeControlSystem cs(o);
        ASSERT_TRUE(cs.listening());
        ASSERT_TRUE(dev.Start());
        ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();
        // Plain: a pass is the 100 ms pause and the 2 s read, a heartbeat
        // after 5 empty ones; TLS: 1 s passes.
        EXPECT_TRUE(HeldThroughThreeHeartbeats(cs, tls ? 5000 : 10500)) << Diag();
        EXPECT_EQ(cs.connections(), 1);
        EXPECT_TRUE(CommandReachesTheDisplay(cs, V1Digital(0x0005, 0x04, 0x00), kDisplayPowerOn)) << Diag();
        EXPECT_TRUE(FeedbackComesBack(cs, kV1PowerOnFeedback)) << Diag();
    }
    std::string Diag() { return dev.Output(); }
    // A control system, the device cloud and a host come online one after
    // the other; each gets the display's state (its joins in the link's
    // numbers: v1State, ovState) whole once for every update request.
    void EachPeerGetsTheWholeState(const std::vector<std::string>& v1State, const std::vector<std::string>& ovState);

    E2eDevice dev;
};
}  // namespace

TEST_F(E2eRoads, CommandAndReportWithAV1ControlSystem)
{
    FakeControlSystemOptions o = ControlSystem();
    o.connectHandle = 0x0003;
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();

    // Road of a command: V1 power on reaches the display with handle 0.
    ASSERT_TRUE(cs.send(V1Digital(0x0003, 0x04, 0x00)));
    EXPECT_TRUE(dev.display().WaitForFrame(kDisplayPowerOn, 5000)) << Diag();
    // V1 volume: analog join 41.
    ASSERT_TRUE(cs.send({0x05, 0x00, 0x08, 0x00, 0x03, 0x05, 0x14, 0x00, 0x28, 0x80, 0x00}));
    EXPECT_TRUE(dev.display().WaitForFrame(kDisplayVolume, 5000)) << Diag();

    // Road of a report: the display's power on comes back as V1 feedback.
    ASSERT_TRUE(dev.display().Send(kDisplayPowerOn));
    EXPECT_TRUE(WaitUntil([&] { return Contains(DigitalJoins(cs.received()), kV1PowerOnFeedback); }, kReportMs))
        << Diag();
}

TEST_F(E2eRoads, CommandsOfEveryJoinSetReachTheDisplay)
{
    FakeControlSystemOptions o = ControlSystem();
    o.connectHandle = 0x0003;
    FakeControlSystem cs(o);
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();
    ASSERT_TRUE(DeviceListening(41794, 60000));
    LinkPeer host;
    ASSERT_EQ(HostLinkUp(host), "") << Diag();

    // After the control system announces "2,LMD" it speaks V2.
    ASSERT_TRUE(cs.send(LnpV2ConfigString("2,LMD")));
    struct Road {
        const char* what;
        bool fromHost;  // else from the control system
        const char* sent;
        const char* display;
    } roads[] = {
        {"V2 power on", false, "05 00 09 00 03 06 20 01 03 00 00 00", "05 00 06 00 00 03 00 04 00"},
        {"V2 volume", false, "05 00 0B 00 03 08 20 03 05 14 00 00 80 00", "05 00 08 00 00 05 14 13 93 80 00"},
        {"OV source 2", true, "05 00 06 00 05 03 00 CE 13", "05 00 06 00 00 03 00 CE 13"},
        {"OV name", true, "05 00 09 00 05 06 15 13 B9 03 54 56", "05 00 09 00 00 06 15 13 B9 03 54 56"},
    };
    for (const Road& r : roads) {
        const size_t seen = dev.display().Frames().size();
        ASSERT_TRUE(r.fromHost ? host.send(Hex(r.sent)) : cs.send(Hex(r.sent))) << r.what;
        EXPECT_TRUE(DisplayGotAnyHandle(dev, Hex(r.display), 10000, seen)) << r.what << "\n" << Diag();
    }
}

TEST_F(E2eRoads, ReportsBackToBackBothArriveAndThePassThroughFrameGoesUnchanged)
{
    FakeControlSystem cs(ControlSystem());
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();

    const Bytes passThrough = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    ASSERT_TRUE(dev.display().SendBackToBack({kDisplayPowerOn, passThrough}));
    EXPECT_TRUE(WaitUntil([&] { return Contains(DigitalJoins(cs.received()), kV1PowerOnFeedback); }, kReportMs))
        << Diag();
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const LnpBytes& m : cs.received())
                if (m == passThrough)
                    return true;
            return false;
        },
        kReportMs))
        << Diag();
}

// A host that stops reading while the display reports at line rate, with a
// control system beside it: the send it does not take drops its link, said
// once; no later report is sent to it or said of it, the control system
// gets every report, and a new host is served and hears the next one.
TEST_F(E2eRoads, AHostThatStopsReadingIsDroppedOnceAndTheNextHostIsServed)
{
    ASSERT_TRUE(SmallDeviceSendBuffers());
    FakeControlSystem cs(ControlSystem());
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();
    ASSERT_TRUE(DeviceListening(41794, 60000));
    LinkPeerOptions o = QuietPeer();
    o.receiveBuffer = 1;
    LinkPeer stalled(o);
    ASSERT_EQ(HostLinkUp(stalled), "") << Diag();
    int level = 0;
    ASSERT_TRUE(dev.display().Send(VolumeReport(++level)));
    ASSERT_TRUE(WaitUntil([&] { return GotVolume(stalled.received(), 0x13, 0x93, level); }, kReportMs)) << Diag();
    stalled.stopReading();
    // The display goes on until the link is dropped (a bound for a link that
    // is never dropped, not a measure).
    const std::string dropped = "not sent whole, link dropped";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(90000 * WaitScale());
    while (dev.Output().find(dropped) == std::string::npos && std::chrono::steady_clock::now() < giveUp)
        ASSERT_TRUE(dev.display().Send(VolumeReport(++level)));
    ASSERT_NE(dev.Output().find(dropped), std::string::npos);
    // Once the control system has the report after it, the report that
    // dropped the link has been sent everywhere.
    ASSERT_TRUE(dev.display().Send(VolumeReport(++level)));
    ASSERT_TRUE(WaitUntil([&] { return GotVolume(cs.received(), 0x00, 0x29, level); }, kReportMs)) << level;
    const std::string failed = "SendLumanetPacketToServer - Send Failed";
    const size_t failedOnce = CountOf(dev.Output(), failed);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(dev.display().Send(VolumeReport(++level)));
    EXPECT_TRUE(WaitUntil([&] { return GotVolume(cs.received(), 0x00, 0x29, level); }, kReportMs)) << level;
    LinkPeer next;
    EXPECT_TRUE(WaitUntil([&] { return HostLinkUp(next).empty(); }, kReportMs)) << Diag();
    ASSERT_TRUE(dev.display().Send(VolumeReport(++level)));
    EXPECT_TRUE(WaitUntil([&] { return GotVolume(next.received(), 0x13, 0x93, level); }, kReportMs)) << level;
    const std::string out = dev.Output();
    EXPECT_EQ(CountOf(out, dropped), 1u);
    EXPECT_LE(failedOnce, 1u);  // the report's one message to the host (none when a heartbeat dropped it)
    EXPECT_EQ(CountOf(out, failed), failedOnce);
}

TEST_F(E2eRoads, OrvaneHostOnTheServerLinkGetsOvFeedbackAndCommands)
{
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(DeviceListening(41794, 60000));
    LinkPeer host;
    ASSERT_EQ(HostLinkUp(host), "") << Diag();

    ASSERT_TRUE(dev.display().Send(kDisplayPowerOn));
    EXPECT_TRUE(WaitUntil([&] { return Contains(DigitalJoins(host.received()), kOvPowerOnFeedback); }, kReportMs))
        << Diag();

    // OV power on from the host reaches the display.
    ASSERT_TRUE(host.send(LnpDigitalJoin(5, true)));
    EXPECT_TRUE(dev.display().WaitForFrame(kDisplayPowerOn, 5000)) << Diag();
}

TEST_F(E2eRoads, TheRoadsOverTlsWithAVerifiedPeer)
{
    TestCa ca;
    FakeControlSystemOptions o;
    ASSERT_TRUE(VerifiedTlsControlSystem(ca, &o));
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();
    ASSERT_TRUE(cs.send(V1Digital(0x0005, 0x04, 0x00)));
    EXPECT_TRUE(dev.display().WaitForFrame(kDisplayPowerOn, 5000)) << Diag();
    ASSERT_TRUE(dev.display().Send(kDisplayPowerOn));
    EXPECT_TRUE(WaitUntil([&] { return Contains(DigitalJoins(cs.received()), kV1PowerOnFeedback); }, kReportMs))
        << Diag();
}

TEST_F(E2eRoads, TheDeviceReconnectsAndTheLineRecovers)
{
    FakeControlSystemOptions o = ControlSystem();
    auto cs = std::make_unique<FakeControlSystem>(o);
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(*cs)) << Diag();

    // The control system goes away and comes back: the device connects again.
    cs.reset();
    sleep(2);
    cs = std::make_unique<FakeControlSystem>(o);
    ASSERT_TRUE(cs->listening());
    EXPECT_TRUE(ControlSystemLinkUp(*cs)) << Diag();

    // The display hangs up and returns: commands reach it again.
    ASSERT_TRUE(dev.display().HangUp(1000));
    dev.display().ClearReceived();
    EXPECT_TRUE(WaitUntil(
        [&] {
            cs->send(V1Digital(0x0005, 0x04, 0x00));
            return dev.display().WaitForFrame(kDisplayPowerOn, 1000);
        },
        15000))
        << Diag();
}

namespace {
// The SKYQ registration server, which hands out one link server, and that
// node; both on the device's loopback, the device set to register there.
class SkyqNode {
public:
    explicit SkyqNode(E2eDevice& dev, const LinkPeerOptions& opts = LinkPeerOptions()) : link(opts)
    {
        {
            InDeviceNetNs in;
            m_node.reset(new LoopbackListener);
            m_skyq.reset(new SkyqTestServer);
        }
        const auto server = MiniWriter().Str("Host", "127.0.0.1").I32("Port", m_node->port()).I32("Secure", 1).End();
        m_skyq->Script({200, "application/bson", MiniWriter().Str("Key", "e2e-key").End(), ""});
        m_skyq->Script({200, "application/bson",
                        MiniWriter()
                            .Arr("GroupServers", MiniWriter().Doc("0", server).End())
                            .Doc("Reg", MiniWriter().I32("Int", 3600).End())
                            .End(),
                        ""});
        m_set = dev.Uci("set gwconf.@lumaroqeltraskyq[0].enable=1") &&
                dev.Uci("set gwconf.@lumaroqeltraskyq[0].url=" + m_skyq->Url()) &&
                dev.Uci("set gwconf.@lumaroqeltraskyq[0].ports=" + std::to_string(m_skyq->Port()));
    }
    bool set() const { return m_set; }
    // The device registered, connected after its first back-off pause and
    // the node opened the link: "" once it is online, else what failed.
    std::string LinkUp()
    {
        if (!m_skyq->WaitForRequests(2))
            return "the device did not register";
        const int fd = m_node->accept(30000);
        return fd < 0 ? "the device did not connect to the node" : link.openAsNode(fd);
    }
    LinkPeer link;

private:
    std::unique_ptr<LoopbackListener> m_node;
    std::unique_ptr<SkyqTestServer> m_skyq;
    bool m_set = false;
};
}  // namespace

TEST_F(E2eRoads, SkyqNodeCommandsReachTheDisplay)
{
    SkyqNode node(dev);
    ASSERT_TRUE(node.set());
    ASSERT_TRUE(dev.Start());
    ASSERT_EQ(node.LinkUp(), "") << Diag();
    ASSERT_TRUE(node.link.send(Hex("05 00 06 00 05 03 00 CE 13")));
    EXPECT_TRUE(DisplayGotAnyHandle(dev, Hex("05 00 06 00 00 03 00 CE 13"), 10000)) << Diag();
}

// Each kind of link stays online through three heartbeat periods of the
// device, with its peer answering: no loss, no reconnect, and commands and
// feedback still pass at the end.
TEST_F(E2eRoads, ThePlainClientLinkStaysOnline) { HoldTheClientLink(false); }

TEST_F(E2eRoads, TheTlsClientLinkStaysOnline) { HoldTheClientLink(true); }

TEST_F(E2eRoads, TheLinkServersHostStaysOnline)
{
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(DeviceListening(41794, 60000));
    LinkPeer host(QuietPeer());
    ASSERT_EQ(HostLinkUp(host), "") << Diag();
    // A pass is the 100 ms pause, the read and 1 s after an empty one; a
    // heartbeat after 5 empty ones.
    EXPECT_TRUE(HeldThroughThreeHeartbeats(host, 5500)) << Diag();
    EXPECT_TRUE(CommandReachesTheDisplay(host, LnpDigitalJoin(5, true), kDisplayPowerOn)) << Diag();
    EXPECT_TRUE(FeedbackComesBack(host, kOvPowerOnFeedback)) << Diag();
}

TEST_F(E2eRoads, TheSkyqNodesLinkStaysOnline)
{
    SkyqNode node(dev, QuietPeer());
    ASSERT_TRUE(node.set());
    ASSERT_TRUE(dev.Start());
    ASSERT_EQ(node.link.events(), std::vector<LinkEvent>{});
    ASSERT_EQ(node.LinkUp(), "") << Diag();
    // Online: a pass is the 100 ms pause and 500 ms after an empty one; a
    // heartbeat after 5 empty ones.
    EXPECT_TRUE(HeldThroughThreeHeartbeats(node.link, 3000)) << Diag();
    EXPECT_TRUE(CommandReachesTheDisplay(node.link, Hex("05 00 06 00 05 03 00 04 00"), kDisplayPowerOn)) << Diag();
    EXPECT_TRUE(FeedbackComesBack(node.link, kOvPowerOnFeedback)) << Diag();
}

namespace {
// The joins of a link's feedback, one text each: "d5=1" (digital join 5 on),
// "a42=19661" (analog join 42), "s80=HDMI1" (serial join 80); join numbers
// 1-based, in the link's numbers.
std::vector<std::string> FeedbackJoins(const std::vector<LnpBytes>& msgs)
{
    std::vector<std::string> out;
    for (const LnpBytes& m : msgs) {
        if (m.size() < 7 || m[0] != 0x05 || m[5] + 6u != m.size())
            continue;
        const unsigned char* d = m.data() + 7;
        const size_t n = m.size() - 7;
        switch (m[6]) {
        case 0x00:
            for (size_t i = 0; i + 1 < n; i += 2)
                out.push_back("d" + std::to_string((d[i] | ((d[i + 1] & 0x7F) << 8)) + 1) + "=" +
                              (d[i + 1] & 0x80 ? "0" : "1"));
            break;
        case 0x14:
            for (size_t i = 0; i + 3 < n; i += 4)
                out.push_back("a" + std::to_string(((d[i] << 8) | d[i + 1]) + 1) + "=" +
                              std::to_string((d[i + 2] << 8) | d[i + 3]));
            break;
        case 0x15:
            if (n >= 3)
                out.push_back("s" + std::to_string(((d[0] << 8) | d[1]) + 1) + "=" +
                              std::string(d + 3, d + n));
            break;
        }
    }
    return out;
}

// The display's state as each link reports it: every join once per update.
const std::vector<std::string> kV1State = {"d5=1", "d6=0", "a42=19661", "s80=HDMI1", "s81=HDMI2", "d79=1", "s20=HDMI"};
const std::vector<std::string> kOvState = {"d5=1", "d6=0", "a5012=19661", "a5060=2", "s5070=HDMI1", "s5071=HDMI2",
                                           "d5070=1", "s5010=HDMI"};

// "" when each join of state came exactly updates times (at least once)
// among joins, else what did not.
std::string StateTimes(const std::vector<std::string>& joins, const std::vector<std::string>& state, int updates)
{
    if (updates < 1)
        return "no update yet";
    for (const std::string& j : state) {
        const long n = std::count(joins.begin(), joins.end(), j);
        if (n != updates)
            return j + " came " + std::to_string(n) + " times, not " + std::to_string(updates);
    }
    return "";
}
}  // namespace

namespace {
void E2eRoads::EachPeerGetsTheWholeState(const std::vector<std::string>& v1State,
                                         const std::vector<std::string>& ovState)
{
    std::unique_ptr<E2eCloud> cloud;
    {
        InDeviceNetNs in;
        cloud.reset(new E2eCloud(dev.root().path()));
    }
    ASSERT_TRUE(cloud->Ok());
    FakeControlSystem cs(ControlSystem());
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    const auto updates = [&] {
        const auto frames = dev.display().Frames();
        return static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const DisplaySimulator::Frame& f) {
            return f.bytes == kDisplayUpdateRequest;
        }));
    };
    // The updates the display has been asked for when each peer came online.
    std::atomic<int> csFrom{-1}, hostFrom{-1};
    cs.onEvent([&](LinkEvent e) {
        if (e == LinkEvent::Online)
            csFrom = updates();
    });
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();
    std::string why;
    // Each peer's state is a report of the display's, and comes within a
    // report's bound: the display's answer may wait on the line behind what
    // the device asks it after a start.
    const auto csWhole = [&] {
        why = "control system: " + StateTimes(FeedbackJoins(cs.received()), v1State, updates() - csFrom);
        return why == "control system: ";
    };
    EXPECT_TRUE(WaitUntil(csWhole, kReportMs)) << why << "\n" << Diag();

    // The cloud comes online after it.
    const int cloudFrom = updates();
    ASSERT_TRUE(dev.Uci("set gwconf.@pyracloud[0].enable=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@pyracloud[0].cloudurl=" + cloud->FirstContactUrl()));
    dev.Shell("lua \"$BRIDGED_ROOT/etc/clienttsts.lua\" pyracloud");
    const auto cloudWhole = [&] {
        const int n = updates() - cloudFrom;
        const int power = cloud->CountDeviceMessages("Device", R"("Power":{"IsOn":true)");
        const int volume = cloud->CountDeviceMessages("Device", R"("Volume":{"VolumeLevelPercent":30})");
        const int input = cloud->CountDeviceMessages("Device", R"("VideoDisplayInputSelection":{"SelectedInput":1})");
        why = "cloud: " + std::to_string(n) + " updates, telemetry of power " + std::to_string(power) + ", volume " +
              std::to_string(volume) + ", input " + std::to_string(input);
        return n >= 1 && power == n && volume == n && input >= n;
    };
    EXPECT_TRUE(WaitUntil(cloudWhole, 90000)) << why << "\n" << Diag();
    EXPECT_TRUE(WaitUntil(csWhole, kReportMs)) << why << "\n" << Diag();

    // Then a host on the link server.
    ASSERT_TRUE(DeviceListening(41794, 60000));
    LinkPeer host;
    host.onEvent([&](LinkEvent e) {
        if (e == LinkEvent::Online)
            hostFrom = updates();
    });
    ASSERT_EQ(HostLinkUp(host), "") << Diag();
    const auto allWhole = [&] {
        if (!csWhole() || !cloudWhole())
            return false;
        why = "host: " + StateTimes(FeedbackJoins(host.received()), ovState, updates() - hostFrom);
        return why == "host: ";
    };
    EXPECT_TRUE(WaitUntil(allWhole, kReportMs)) << why << "\n" << Diag();
    EXPECT_GE(updates(), 3);

    // Nothing reached the control system before its link was online: the
    // device's update request came first.
    const std::vector<LnpBytes> got = cs.received();
    const auto firstData = std::find_if(got.begin(), got.end(), [](const LnpBytes& m) { return m[0] == 0x05; });
    ASSERT_NE(firstData, got.end());
    EXPECT_TRUE(IsLnpUpdateRequest(*firstData)) << ::testing::PrintToString(*firstData);
}

// A display with many inputs of long names: its state answer is longer than
// the 512 bytes the device reads at once. The first input keeps the name of
// the signal source, by which the cloud tells the selected input.
DisplayState LongDisplayState()
{
    DisplayState state;
    state.inputs.resize(1);
    for (int i = 2; i <= 12; ++i)
        state.inputs.push_back("INPUT-" + std::to_string(100 + i) + "-" + std::string(30, static_cast<char>('a' + i)));
    return state;
}

std::vector<std::string> NamedInputs(const char* join, int first, const DisplayState& state)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < state.inputs.size(); ++i)
        out.push_back(join + std::to_string(first + static_cast<int>(i)) + "=" + state.inputs[i]);
    return out;
}

class E2eLongState : public E2eRoads {
protected:
    E2eLongState() : E2eRoads(LongDisplayState()) {}
};
}  // namespace

// Each link that comes online, and the device cloud, asks the display for
// its state (the device passes the update request on), and the display's
// answer, a burst of reports at line rate, comes back as feedback to every
// link that is online and as telemetry to the cloud: each gets the whole
// state once for every update from the time it came online, and the control
// system gets none before its link is online.
TEST_F(E2eRoads, EachLinkAndTheCloudGetTheDisplaysStateOnceOnlineAndWhole)
{
    EachPeerGetsTheWholeState(kV1State, kOvState);
}

// The state burst longer than one read reaches each peer whole: the report
// that the end of a read cuts is joined to its rest, and every report after
// it keeps its place.
TEST_F(E2eLongState, AStateAnswerLongerThanOneReadReachesEachLinkAndTheCloudWhole)
{
    const DisplayState state = LongDisplayState();
    ASSERT_GT(StateReports(state).size(), 600u);
    std::vector<std::string> v1 = {"d5=1", "d6=0", "a42=19661", "d79=1", "s20=HDMI"};
    std::vector<std::string> ov = {"d5=1", "d6=0", "a5012=19661", "a5060=12", "d5070=1", "s5010=HDMI"};
    const std::vector<std::string> v1Names = NamedInputs("s", 80, state);
    const std::vector<std::string> ovNames = NamedInputs("s", 5070, state);
    v1.insert(v1.end(), v1Names.begin(), v1Names.end());
    ov.insert(ov.end(), ovNames.begin(), ovNames.end());
    EachPeerGetsTheWholeState(v1, ov);
}
