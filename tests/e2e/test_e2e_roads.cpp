// The two roads through the whole daemon: a control system's or host's
// command to the display, and the display's report back to every link; over
// plain TCP and TLS; and what happens when a peer goes away and returns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/LoopbackListener.h"
#include "tests/support/MiniBson.h"
#include "tests/support/SkyqTestServer.h"
#include "tests/e2e/E2eDevice.h"
#include "tests/support/FakeHostConn.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/NetNs.h"

namespace {
// A listener of the device, looked for in its namespace.
bool DeviceListening(int port, int ms)
{
    InDeviceNetNs in;
    return WaitForListening(port, ms);
}

using Bytes = std::vector<unsigned char>;
const char kPeer[] = "10.99.0.1";    // eth0: where the device's peers live
const char kDevice[] = "10.99.0.2";  // br-lan
// The control system listens on a port of its own: in this one namespace the
// device's own link server holds 41794 on every address.
const int kControlPort = 41800;

const Bytes kDisplayPowerOn = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};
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

// Connects a host to the device's link server and asks for IPID 3; true once
// the connect is answered (the device greets with ePROGRAM_READY before that).
bool HostEstablished(FakeHost& host)
{
    if (!host.connect(kDevice, 41794, false) || !host.sendConnect(3))
        return false;
    return WaitUntil(
        [&] {
            LnpBytes m = host.recv(100);
            return !m.empty() && m[0] == 0x02;  // eCONNECT_RESPONSE
        },
        10000);
}

bool DisplayGotAnyHandle(E2eDevice& dev, const Bytes& frame, int ms)
{
    return WaitUntil(
        [&] {
            for (const auto& f : dev.display().Frames())
                if (SameButHandle(f.bytes, frame))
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
        o.addr = kPeer;
        o.port = kControlPort;
        EXPECT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].enable=1"));
        EXPECT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].ports=" + std::to_string(kControlPort)));
        return o;
    }
    // The control system's link is up: the device connected and asked for an update.
    bool ControlSystemLinkUp(FakeControlSystem& cs)
    {
        return cs.waitForConnections(1, 60000) && !cs.waitFor(0x05, 30000).empty();
    }
    std::string Diag() { return dev.Output(); }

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
    EXPECT_TRUE(WaitUntil([&] { return Contains(DigitalJoins(cs.received()), kV1PowerOnFeedback); }, 5000))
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
    FakeHost host;
    ASSERT_TRUE(HostEstablished(host)) << Diag();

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
        dev.display().ClearReceived();
        ASSERT_TRUE(r.fromHost ? host.send(Hex(r.sent)) : cs.send(Hex(r.sent))) << r.what;
        EXPECT_TRUE(DisplayGotAnyHandle(dev, Hex(r.display), 10000)) << r.what << "\n" << Diag();
    }
}

TEST_F(E2eRoads, ReportsBackToBackBothArriveAndThePassThroughFrameGoesUnchanged)
{
    FakeControlSystem cs(ControlSystem());
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();

    const Bytes passThrough = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    ASSERT_TRUE(dev.display().SendBackToBack({kDisplayPowerOn, passThrough}));
    EXPECT_TRUE(WaitUntil([&] { return Contains(DigitalJoins(cs.received()), kV1PowerOnFeedback); }, 5000))
        << Diag();
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const LnpBytes& m : cs.received())
                if (m == passThrough)
                    return true;
            return false;
        },
        5000))
        << Diag();
}

TEST_F(E2eRoads, OrvaneHostOnTheServerLinkGetsOvFeedbackAndCommands)
{
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(DeviceListening(41794, 60000));
    FakeHost host;
    ASSERT_TRUE(HostEstablished(host)) << Diag();

    ASSERT_TRUE(dev.display().Send(kDisplayPowerOn));
    std::vector<LnpBytes> got;
    EXPECT_TRUE(WaitUntil(
        [&] {
            LnpBytes m = host.recv(100);
            if (!m.empty())
                got.push_back(m);
            return Contains(DigitalJoins(got), kOvPowerOnFeedback);
        },
        8000))
        << Diag();

    // OV power on from the host reaches the display.
    ASSERT_TRUE(host.send(LnpDigitalJoin(5, true)));
    EXPECT_TRUE(dev.display().WaitForFrame(kDisplayPowerOn, 5000)) << Diag();
}

TEST_F(E2eRoads, TheRoadsOverTlsWithAVerifiedPeer)
{
    TestCa ca;
    ASSERT_TRUE(ca.ok());
    std::string cert = ca.issue("control", std::string("IP:") + kPeer);
    ASSERT_FALSE(cert.empty());
    ASSERT_TRUE(ca.installHashed(dev.root().path() + "/etc/ssl/certs/cs"));
    FakeControlSystemOptions o = ControlSystem();
    o.port = 41797;
    o.certFile = cert + ".pem";
    o.keyFile = cert + ".key";
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    ASSERT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].ussl=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].veri=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].sport=41797"));
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(ControlSystemLinkUp(cs)) << Diag();
    ASSERT_TRUE(cs.send(V1Digital(0x0005, 0x04, 0x00)));
    EXPECT_TRUE(dev.display().WaitForFrame(kDisplayPowerOn, 5000)) << Diag();
    ASSERT_TRUE(dev.display().Send(kDisplayPowerOn));
    EXPECT_TRUE(WaitUntil([&] { return Contains(DigitalJoins(cs.received()), kV1PowerOnFeedback); }, 5000))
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

TEST_F(E2eRoads, SkyqNodeCommandsReachTheDisplay)
{
    // The registration server hands out one link server: the node below.
    // Both on the device's loopback.
    std::unique_ptr<LoopbackListener> nodeHeld;
    std::unique_ptr<SkyqTestServer> skyqHeld;
    {
        InDeviceNetNs in;
        nodeHeld.reset(new LoopbackListener);
        skyqHeld.reset(new SkyqTestServer);
    }
    LoopbackListener& node = *nodeHeld;
    SkyqTestServer& skyq = *skyqHeld;
    const auto server = MiniWriter().Str("Host", "127.0.0.1").I32("Port", node.port()).I32("Secure", 1).End();
    skyq.Script({200, "application/bson", MiniWriter().Str("Key", "e2e-key").End(), ""});
    skyq.Script({200, "application/bson",
                 MiniWriter()
                     .Arr("GroupServers", MiniWriter().Doc("0", server).End())
                     .Doc("Reg", MiniWriter().I32("Int", 3600).End())
                     .End(),
                 ""});
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltraskyq[0].enable=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltraskyq[0].url=" + skyq.Url()));
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltraskyq[0].ports=" + std::to_string(skyq.Port())));
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(skyq.WaitForRequests(2)) << Diag();

    // The device connects after its first back-off pause and greets the node.
    FakeHostConn link;
    const int fd = node.accept(30000);
    ASSERT_GE(fd, 0) << Diag();
    ASSERT_TRUE(link.attach(fd, nullptr, false));
    const LnpBytes hello = link.recvMsg(10000);
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello[0], 0x1F);
    ASSERT_TRUE(link.send({0x01, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(link.recvMsg(10000), (LnpBytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03}));

    ASSERT_TRUE(link.send(Hex("05 00 06 00 05 03 00 CE 13")));
    EXPECT_TRUE(DisplayGotAnyHandle(dev, Hex("05 00 06 00 00 03 00 CE 13"), 10000)) << Diag();
}
