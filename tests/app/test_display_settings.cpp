// The display settings protocol against a display simulator on a pty, a
// temporary device root and the OpenWrt stand-ins recording their calls:
// queries and set frames -> exact reply bytes, what uci and the files under
// /etc hold afterwards, and the commands the stand-ins saw. A test clock
// steps the protocol's pauses.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "app/Project.h"
#include "base/DeviceRoot.h"
#include "base/Shell.h"
#include "support/DisplaySimulator.h"
#include "support/ManualClock.h"
#include "support/NetNs.h"
#include "tests/support/AppTestRoot.h"
#include "tests/app/FakeLower.h"
#include "tests/support/MyStringText.h"

namespace {
using Bytes = DisplaySimulator::Bytes;

Bytes FromDisplay(char kind, const std::string& body) { return DisplaySimulator::BangFrame('0', kind, body); }
Bytes Reply(char kind, char status, char letter, const std::string& payload)
{
    return DisplaySimulator::BangFrame('1', kind, std::string{status, letter} + payload);
}

using Prepare = std::function<void(AppTestRoot&)>;
using Tweak = std::function<void(CProject&)>;

class DisplaySettings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(display.Ok()); }
    void TearDown() override { Drop(); }

    // A fresh device root laid out by the stand-ins, set up, and a project on it.
    CProject& Fresh(const Prepare& setup = nullptr, const Tweak& tweak = nullptr)
    {
        Drop();
        root.reset(new AppTestRoot());
        EXPECT_TRUE(root->ok());
        EXPECT_TRUE(display.LinkAs(DevicePath("/dev/ttyS0")));
        root->Fixture("ifconfig", BusyBoxListing());
        if (setup)
            setup(*root);
        project = new CProject();
        g_pProject = project;
        if (tweak)
            tweak(*project);
        return *project;
    }
    void Drop()
    {
        g_pProject = nullptr;
        delete project;
        project = nullptr;
        root.reset();
    }
    // Offers the frame as the receive loop does; its pauses pass on the test clock.
    int Offer(Bytes frame)
    {
        int taken = -1;
        clock.RunStepping([&] {
            taken = ProcessDisplaySettingsFrame(&project->m_comm, frame.data(), static_cast<int>(frame.size()));
        });
        return taken;
    }
    // The next frame the display received.
    Bytes Next()
    {
        if (!display.WaitForFrames(seen + 1, 5000))
            return Bytes();
        return display.Frames()[seen++].bytes;
    }
    // Nothing was written for what came before: the next frame is the answer
    // to a DNS-mode query offered now.
    bool NoReply()
    {
        Offer(FromDisplay('A', "H"));
        return Next() == Reply('A', '0', 'H', "0");
    }
    std::string Uci(const std::string& key)
    {
        CMyString out;
        ShellGetOutput("uci -q get " + ShellQuote(key), out);
        return MyStringText(out);
    }
    std::string Log() const { return root->StandinLog(); }
    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    DisplaySimulator display;
    ManualClock clock;
    std::unique_ptr<AppTestRoot> root;
    CProject* project = nullptr;
    size_t seen = 0;
};

void UciConfig(AppTestRoot&, const std::string& args)
{
    ASSERT_EQ(system(("uci " + args + " >/dev/null && uci commit").c_str()), 0) << args;
}

const std::string kNoBrLanAddress =
    "br-lan    Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E  \n"
    "          UP BROADCAST MULTICAST  MTU:1500  Metric:1\n";

// ---- queries: frame -> reply bytes

TEST_F(DisplaySettings, QueryTable)
{
    const Prepare dhcp = [](AppTestRoot& r) { UciConfig(r, "set network.lan.proto=dhcp"); };
    const struct Case {
        const char* name;
        std::string body;
        Prepare setup;
        Tweak tweak;
        Bytes reply;
    } cases[] = {
        {"lan running", "N", nullptr, nullptr,
         {0x21, 0x31, 0x41, 0x30, 0x35, 0x02, 0x30, 0x4E, 0x31, 0x03, 0x3B, 0x0D}},
        {"status before the letter", "0N", nullptr, nullptr,
         {0x21, 0x31, 0x41, 0x30, 0x35, 0x02, 0x30, 0x4E, 0x31, 0x03, 0x3B, 0x0D}},
        {"lan not running", "N",
         [](AppTestRoot& r) { r.Fixture("ifconfig", BusyBoxListing("192.168.0.10", "UP BROADCAST MULTICAST")); },
         nullptr, Reply('A', '0', 'N', "0")},
        {"static address", "A", nullptr, nullptr,
         {0x21, 0x31, 0x41, 0x31, 0x30, 0x02, 0x30, 0x41, 0x31, 0x39, 0x32, 0x31,
          0x36, 0x38, 0x30, 0x30, 0x30, 0x30, 0x31, 0x30, 0x03, 0x05, 0x0D}},
        {"no address, cable out: the saved one", "A",
         [](AppTestRoot& r) {
             r.Fixture("ifconfig", kNoBrLanAddress);
             r.write("/sys/class/net/eth0/carrier", "0\n");
         },
         nullptr, Reply('A', '0', 'A', "010099000002")},
        {"netmask", "B", nullptr, nullptr, Reply('A', '0', 'B', "255255255000")},
        {"no netmask", "B", [](AppTestRoot& r) { r.Fixture("ifconfig", kNoBrLanAddress); }, nullptr,
         Reply('A', '1', 'B', "255255000000")},
        {"static gateway", "C", nullptr, nullptr, Reply('A', '0', 'C', "010099000001")},
        {"dhcp gateway, cable out: the router file", "C",
         [](AppTestRoot& r) {
             UciConfig(r, "set network.lan.proto=dhcp");
             r.write("/sys/class/net/eth0/carrier", "0\n");
             r.write("/etc/router.txt", "10.99.0.254\n");
         },
         nullptr, Reply('A', '0', 'C', "010099000254")},
        {"static dns 1", "D", nullptr, nullptr, Reply('A', '0', 'D', "010099000001")},
        {"static dns 2 unset: the list's second, none", "E", nullptr, nullptr,
         Reply('A', '0', 'E', "000000000000")},
        {"dhcp dns 1 from the list", "D",
         [](AppTestRoot& r) { UciConfig(r, "set network.lan.proto=dhcp && uci set network.lan.dns='8.8.8.8 8.8.4.4'"); },
         nullptr, Reply('A', '0', 'D', "008008008008")},
        {"dhcp dns 2 from the list", "E",
         [](AppTestRoot& r) { UciConfig(r, "set network.lan.proto=dhcp && uci set network.lan.dns='8.8.8.8 8.8.4.4'"); },
         nullptr, Reply('A', '0', 'E', "008008004004")},
        {"mac", "F", nullptr, nullptr, Reply('A', '0', 'F', "001A2B3C4D5E")},
        {"no mac", "F", [](AppTestRoot& r) { r.Fixture("ifconfig", "lo  Link encap:Local Loopback\n"); },
         nullptr, Reply('A', '1', 'F', "")},
        {"static mode", "G", nullptr, nullptr, Reply('A', '0', 'G', "0")},
        {"dhcp, no mode file", "G",
         [dhcp](AppTestRoot& r) {
             dhcp(r);
             remove(DevicePath("/etc/dhcporstaticdns").c_str());
         },
         nullptr, Reply('A', '0', 'G', "dhcp")},
        {"dhcp, mode 1", "G", [dhcp](AppTestRoot& r) { dhcp(r); r.write("/etc/dhcporstaticdns", "1\n"); }, nullptr,
         Reply('A', '0', 'G', "1")},
        {"dhcp, mode 0", "G", [dhcp](AppTestRoot& r) { dhcp(r); r.write("/etc/dhcporstaticdns", "0\n"); }, nullptr,
         Reply('A', '0', 'G', "2")},
        {"dns mode", "H", nullptr, nullptr, Reply('A', '0', 'H', "0")},
        {"apply is no query", "I", nullptr, nullptr, Reply('A', '1', 'I', "")},
        {"shutdown is no query", "M", nullptr, nullptr, Reply('A', '1', 'M', "")},
        {"unknown letter", "0Z", nullptr, nullptr, Reply('A', '1', 'Z', "")},
        {"control port number", "J", nullptr, [](CProject& p) { p.m_nControlPort = 41794; },
         Reply('A', '0', 'J', "41794")},
        {"version", "K", [](AppTestRoot& r) { UciConfig(r, "set system.@system[0].version1=2.0.7"); }, nullptr,
         Reply('A', '0', 'K', "2.0.7")},
        {"no version", "K", [](AppTestRoot& r) { UciConfig(r, "delete system.@system[0].version1"); }, nullptr,
         Reply('A', '0', 'K', "1.2.1")},
        {"ipid", "L", nullptr, nullptr, Reply('A', '0', 'L', "3")},
        {"no ipid: the link client's", "L", [](AppTestRoot& r) { UciConfig(r, "delete gwconf.@lumarocontrol[0].ipid"); },
         [](CProject& p) { p.m_aOutClient[1].m_nIPID = 9; }, Reply('A', '0', 'L', "9")},
        {"no link sessions", "V", nullptr, nullptr, Reply('A', '0', 'V', "0")},
        {"link sessions in and out", "V", nullptr,
         [](CProject& p) {
             p.m_aIncomeClient[5].m_bLinkMode = 1;
             p.m_aIncomeClient[5].m_nSocket = 1000;
             p.m_aOutClient[1].m_nSocket = 1001;
         },
         Reply('A', '0', 'V', "3")},
        {"host name", "e", [](AppTestRoot& r) { UciConfig(r, "set gwconf.@domainname[0].hostname=LMX2-77"); }, nullptr,
         Reply('A', '0', 'e', "LMX2-77")},
        {"no host name: model and serial", "e", nullptr,
         [](CProject& p) {
             p.SetText(&CProject::m_strDispModel, "LMX2");
             p.SetText(&CProject::m_strDispSerialNo, "123");
         },
         Reply('A', '0', 'e', "LMX2-123")},
        {"control port", "h", nullptr, nullptr, Reply('A', '0', 'h', "41794")},
        {"no control port", "h", [](AppTestRoot& r) { UciConfig(r, "delete gwconf.@lumarocontrol[0].ports"); },
         [](CProject& p) { p.m_nControlPort = 5000; }, Reply('A', '0', 'h', "5000")},
        {"control address", "g", nullptr, nullptr, Reply('A', '0', 'g', "010099000001")},
        {"no control address", "g", [](AppTestRoot& r) { UciConfig(r, "delete gwconf.@lumarocontrol[0].address"); },
         [](CProject& p) { p.SetText(&CProject::m_strControlAddress, "172.16.1.2"); },
         Reply('A', '0', 'g', "172016001002")},
    };
    for (const Case& c : cases) {
        CProject& p = Fresh(c.setup, c.tweak);
        EXPECT_EQ(Offer(FromDisplay('A', c.body)), 1) << c.name;
        EXPECT_EQ(Next(), c.reply) << c.name;
        for (CIncomeClient& client : p.m_aIncomeClient)
            client.m_nSocket = -1;
        p.m_aOutClient[1].m_nSocket = -1;
    }
}

TEST_F(DisplaySettings, AddressQueryKeepsTheAddressForTheChangeCheck)
{
    CProject& p = Fresh();
    Offer(FromDisplay('A', "A"));
    EXPECT_EQ(Next(), Reply('A', '0', 'A', "192168000010"));
    EXPECT_EQ(MyStringText(p.m_comm.LastIp()), "192.168.0.10");
}

TEST_F(DisplaySettings, SignalSourceReportIsStoredQuotedAndCommittedWithoutReply)
{
    CProject& p = Fresh();
    Offer(FromDisplay('A', "RHDMI 'two'"));
    EXPECT_TRUE(NoReply());
    EXPECT_EQ(MyStringText(p.GetText(&CProject::m_strSignalSource)), "HDMI 'two'");
    EXPECT_EQ(Uci("system.@system[0].signal_source"), "HDMI 'two'");
    EXPECT_NE(root->read("/etc/config/system").find("signal_source"), std::string::npos) << "committed";
}

TEST_F(DisplaySettings, ALongValueIsCutToTheReplyBound)
{
    const std::string name(200, 'n');
    Fresh([&](AppTestRoot& r) {
        UciConfig(r, "set gwconf.@domainname[0].hostname=" + name);
        r.touch("/root/lnp_debug");
    });
    testing::internal::CaptureStdout();
    Offer(FromDisplay('A', "e"));
    const std::string logged = testing::internal::GetCapturedStdout();
    const Bytes reply = Next();
    EXPECT_EQ(reply, Reply('A', '0', 'e', name.substr(0, kModuleReplyMaxPayload)));
    EXPECT_EQ(reply.size(), static_cast<size_t>(kModuleFrameMaxLen));
    EXPECT_TRUE(Has(logged, "200 payload bytes cut to 89")) << logged;
}

// ---- frames that are not whole settings frames

TEST_F(DisplaySettings, BrokenFramesAreIgnoredWithALogLine)
{
    CProject& p = Fresh([](AppTestRoot& r) { r.touch("/root/lnp_debug_error"); });
    p.m_bNetControl = 0;
    Bytes good = FromDisplay('B', "U1");
    Bytes badCheck = good;
    badCheck[badCheck.size() - 2] ^= 0x40;
    Bytes noCr = good;
    noCr.back() = 0x0A;
    Bytes shortOfLength = FromDisplay('B', "U1");
    shortOfLength[4] = 'F';  // L = 0x0F: beyond the bytes received
    const Bytes empty = FromDisplay('B', "");
    const struct {
        const char* name;
        Bytes frame;
    } cases[] = {{"check byte", badCheck}, {"no CR", noCr}, {"length beyond", shortOfLength}, {"no letter", empty}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Offer(c.frame), 1) << c.name;
        EXPECT_TRUE(Has(testing::internal::GetCapturedStdout(), "ignored")) << c.name;
        EXPECT_TRUE(NoReply()) << c.name;
    }
    EXPECT_EQ(p.m_bNetControl, 0);
    EXPECT_FALSE(Has(Log(), "uci commit"));

    // Another kind is taken silently; frames of no settings form go on.
    EXPECT_EQ(Offer(FromDisplay('C', "U1")), 1);
    EXPECT_TRUE(NoReply());
    Bytes join = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};
    EXPECT_EQ(Offer(join), 0);
    Bytes notStx = good;
    notStx[5] = 0x01;
    EXPECT_EQ(Offer(notStx), 0);
}

// ---- set frames: frame -> reply bytes, uci store, recorded commands

TEST_F(DisplaySettings, SetTable)
{
    REQUIRE_PRIVATE_NETNS();  // the settings script talks to 127.0.0.1:3333
    const struct Case {
        const char* name;
        std::string body;
        Prepare setup;
        Tweak tweak;
        Bytes reply;  // empty: none
        std::vector<std::pair<std::string, std::string>> uci;
        std::vector<std::string> commands;  // recorded by the stand-ins, in order
        std::function<void(CProject&)> check;
    } cases[] = {
        {"network control on", "U1", nullptr, [](CProject& p) { p.m_bNetControl = 0; },
         {0x21, 0x31, 0x42, 0x30, 0x35, 0x02, 0x30, 0x55, 0x31, 0x03, 0x23, 0x0D}, {}, {"uci commit"},
         [](CProject& p) { EXPECT_EQ(p.m_bNetControl, 1); }},
        {"network control off", "U0", nullptr, nullptr, Reply('B', '0', 'U', "0"), {}, {"uci commit"},
         [](CProject& p) { EXPECT_EQ(p.m_bNetControl, 0); }},
        {"acknowledgement", "0", nullptr, nullptr, {}, {}, {"uci commit"}, nullptr},
        {"address", "A192168000020", nullptr, nullptr, Reply('B', '0', 'A', "192168000020"),
         {{"network.lan.ipaddr", "192.168.0.20"}, {"network.lan.proto", "static"}},
         {"uci set network.lan.proto=static", "uci set network.lan.ipaddr=192.168.0.20", "uci commit"}, nullptr},
        {"netmask", "B255255000000", nullptr, nullptr, Reply('B', '0', 'B', "255255000000"),
         {{"network.lan.netmask", "255.255.0.0"}}, {}, nullptr},
        {"gateway", "C010099000254", nullptr, nullptr, Reply('B', '0', 'C', "010099000254"),
         {{"network.lan.gateway", "10.99.0.254"}}, {}, nullptr},
        {"dns 1 pairs with uci's second", "D192168001001",
         [](AppTestRoot& r) { UciConfig(r, "set network.lan.dns='8.8.8.8 8.8.4.4'"); }, nullptr,
         Reply('B', '0', 'D', "192168001001"), {{"network.lan.dns", "192.168.1.1 8.8.4.4"}}, {},
         [](CProject& p) { EXPECT_EQ(MyStringText(p.GetText(&CProject::m_strDns1)), "192.168.1.1"); }},
        {"dns 2 pairs with the kept first", "E008008004004", nullptr,
         [](CProject& p) { p.SetText(&CProject::m_strDns1, "1.1.1.1"); }, Reply('B', '0', 'E', "008008004004"),
         {{"network.lan.dns", "1.1.1.1 8.8.4.4"}}, {}, nullptr},
        {"dns mode 1", "H1", nullptr, nullptr, Reply('B', '0', 'H', "1"), {}, {}, nullptr},
        {"listen port", "J5000", nullptr, nullptr, Reply('B', '0', 'J', "5000"),
         {{"gwconf.@port[0].listenport", "5000"}}, {},
         [](CProject& p) { EXPECT_EQ(p.m_nControlPort, 5000); }},
        {"control port", "h41800", nullptr, nullptr, Reply('B', '0', 'h', "41800"),
         {{"gwconf.@lumarocontrol[0].ports", "41800"}}, {"clienttsts.lua lumarocontrol", "uci commit"},
         [](CProject& p) { EXPECT_EQ(p.m_nControlPort, 41800); }},
        {"control address", "g010099000009", nullptr, nullptr, Reply('B', '0', 'g', "010099000009"),
         {{"gwconf.@lumarocontrol[0].address", "10.99.0.9"}}, {"clienttsts.lua lumarocontrol"},
         [](CProject& p) { EXPECT_EQ(MyStringText(p.GetText(&CProject::m_strControlAddress)), "10.99.0.9"); }},
        {"host name", "eHall-1", nullptr, nullptr, Reply('B', '0', 'e', "Hall-1"),
         {{"gwconf.@domainname[0].hostname", "Hall-1"}, {"gwconf.@domainname[0].isStatus", "1"}}, {}, nullptr},
        {"unsupported letter echoes", "Zabc", nullptr, nullptr, Reply('B', '1', 'Z', "abc"), {}, {"uci commit"},
         nullptr},
        {"status one is a letter", "1abc", nullptr, nullptr, Reply('B', '1', '1', "abc"), {}, {}, nullptr},
        {"address mode static restores", "G0",
         [](AppTestRoot& r) {
             r.write("/etc/MyIP.txt", "192.168.5.5 \n");
             r.write("/etc/MyGate.txt", "192.168.5.1\n");
             r.write("/etc/MyDNS1.txt", "9.9.9.9\n");
             r.write("/etc/dhcporstaticdns", "1\n");
         },
         nullptr, Reply('B', '0', 'G', "0"),
         {{"network.lan.proto", "static"}, {"network.lan.ipaddr", "192.168.5.5"},
          {"network.lan.netmask", "255.255.255.0"}, {"network.lan.gateway", "192.168.5.1"},
          {"network.lan.dns", "9.9.9.9 0.0.0.0"}},
         {"uci set network.lan.proto=static", "uci commit", "/etc/init.d/network restart",
          "/etc/init.d/dnsmasq restart", "uci commit"},
         [this](CProject&) { EXPECT_EQ(root->read("/etc/dhcporstaticdns"), "1\n"); }},
        {"address mode dhcp saves", "G1",
         [](AppTestRoot& r) { UciConfig(r, "set network.lan.dns='8.8.8.8 8.8.4.4'"); }, nullptr,
         Reply('B', '0', 'G', "1"), {{"network.lan.proto", "dhcp"}},
         {"/etc/init.d/network restart", "/etc/init.d/dnsmasq restart"},
         [this](CProject&) {
             EXPECT_EQ(root->read("/etc/MyIP.txt"), "10.99.0.2\n");
             EXPECT_EQ(root->read("/etc/MyMask.txt"), "255.255.255.0\n");
             EXPECT_EQ(root->read("/etc/MyGate.txt"), "10.99.0.1\n");
             EXPECT_EQ(root->read("/etc/MyDNS1.txt"), "8.8.8.8\n");
             EXPECT_EQ(root->read("/etc/MyDNS2.txt"), "8.8.4.4\n");
             EXPECT_EQ(root->read("/etc/dhcporstaticdns"), "1\n");
         }},
        {"apply dns", "I", nullptr,
         [](CProject& p) { p.SetText(&CProject::m_strDns1, "8.8.8.8"); },
         Reply('B', '0', 'I', ""), {},
         {"uci commit", "/etc/init.d/network restart", "/etc/init.d/dnsmasq restart", "uci commit"},
         [this](CProject& p) {
             EXPECT_EQ(root->read("/etc/MyDNS1.txt"), "8.8.8.8\n");
             EXPECT_EQ(root->read("/etc/MyDNS2.txt"), "0.0.0.0\n");
             EXPECT_EQ(MyStringText(p.GetText(&CProject::m_strDns1)), "");
             EXPECT_EQ(MyStringText(p.GetText(&CProject::m_strDns2)), "");
         }},
        {"standby report", "Q0", nullptr, nullptr, {}, {}, {"uci commit"},
         [](CProject& p) {
             EXPECT_EQ(p.m_bDisplayStandby, 1);
             EXPECT_EQ(g_fakeShutDownPort, &p.m_comm);
         }},
    };
    for (const Case& c : cases) {
        CProject& p = Fresh(c.setup, c.tweak);
        const int reports = g_fakeShutDownReports;
        EXPECT_EQ(Offer(FromDisplay('B', c.body)), 1) << c.name;
        if (c.reply.empty())
            EXPECT_TRUE(NoReply()) << c.name;
        else
            EXPECT_EQ(Next(), c.reply) << c.name;
        for (const auto& kv : c.uci)
            EXPECT_EQ(Uci(kv.first), kv.second) << c.name << ": " << kv.first;
        const std::string log = Log();
        size_t at = 0;
        for (const std::string& command : c.commands) {
            at = log.find(command, at);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << command << " in\n" << log;
        }
        EXPECT_FALSE(Has(log, "reboot")) << c.name;
        if (c.check)
            c.check(p);
        const bool standby = std::string(c.body) == "Q0";
        EXPECT_EQ(g_fakeShutDownReports, reports + (standby ? 1 : 0)) << c.name;
    }
}

TEST_F(DisplaySettings, DisplayOnAsksForTheHostNameAndSendsTheLinkStatus)
{
    CProject& p = Fresh(nullptr, [](CProject& q) {
        q.m_bDisplayStandby = 1;
        q.m_comm.m_nNoticeFlags = 0;
    });
    g_fakeOrvaneLinks = g_fakeQeltraLinks = g_fakeLumaroSysLinks = 0;
    Offer(FromDisplay('B', "Q1"));
    EXPECT_EQ(Next(), DisplaySimulator::BangFrame('1', 'B', "0V0"));  // no reply before it
    EXPECT_EQ(p.m_bDisplayStandby, 0);
    EXPECT_EQ(p.m_comm.m_nNoticeFlags, 0x1f);
    EXPECT_TRUE(Has(Log(), "/etc/ntpac"));
}

TEST_F(DisplaySettings, RebootIsAnsweredFirst)
{
    Fresh();
    bool answeredBefore = false;
    std::string commands;
    SetShellHook([&](const std::string& command) {
        commands += command + "\n";
        if (command == "reboot")
            answeredBefore = display.WaitForFrames(seen + 1, 5000);
        return 0;
    });
    Offer(FromDisplay('B', "W"));
    SetShellHook(nullptr);
    EXPECT_TRUE(answeredBefore) << commands;
    EXPECT_EQ(Next(), Reply('B', '0', 'W', ""));
    EXPECT_EQ(commands, "uci commit\nreboot\n");
}

// A settings server's stand-in on 127.0.0.1:3333: what one connection sent.
std::string ReceiveOneSettingsMessage(int listener)
{
    pollfd pfd = {listener, POLLIN, 0};
    if (poll(&pfd, 1, 20000) != 1)
        return std::string();
    int c = accept(listener, nullptr, nullptr);
    std::string text;
    char buf[512];
    for (;;) {
        pollfd cp = {c, POLLIN, 0};
        if (poll(&cp, 1, 20000) != 1)
            break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(c);
    return text;
}

TEST_F(DisplaySettings, NewIpidIsStoredRedeliveredAndHandedToTheLink)
{
    REQUIRE_PRIVATE_NETNS();
    int listener = ListenLoopback(3333);
    ASSERT_GE(listener, 0);
    std::string delivered;
    std::thread server([&] { delivered = ReceiveOneSettingsMessage(listener); });

    CProject& p = Fresh();
    Offer(FromDisplay('B', "L7"));
    EXPECT_EQ(Next(), Reply('B', '0', 'L', "7"));
    server.join();
    close(listener);
    EXPECT_EQ(Uci("gwconf.@lumarocontrol[0].ipid"), "7");
    EXPECT_EQ(p.m_aOutClient[1].m_nIPID, 7);
    EXPECT_EQ(g_fakeChangeIPID, 7);
    EXPECT_TRUE(Has(delivered, "mode=\"lumarocontrol\"")) << delivered;
    EXPECT_TRUE(Has(delivered, "ipid=\"7\"")) << delivered;
}

TEST_F(DisplaySettings, ValuesFromTheDisplayNeverBecomeCommands)
{
    Fresh();
    // Commands run in the device root, where a relative file would appear.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root->path().c_str()), 0);
    const std::string pwn = root->path() + "/pwn";
    const std::string evil = "x';touch " + pwn + ";'";
    Offer(FromDisplay('B', "e" + evil));
    EXPECT_EQ(Next(), Reply('B', '0', 'e', evil));
    EXPECT_EQ(Uci("gwconf.@domainname[0].hostname"), evil);

    // A DNS server kept for 'I', and a saved setting 'G' restores.
    const std::string shortEvil = "';touch p;'";  // under 12 characters: kept as it is
    Offer(FromDisplay('B', "E" + shortEvil));
    Next();
    Offer(FromDisplay('B', "I"));
    Next();
    EXPECT_EQ(root->read("/etc/MyDNS2.txt"), shortEvil + "\n");
    root->write("/etc/MyIP.txt", "1.2.3.4$(touch " + pwn + ")\n");
    Offer(FromDisplay('B', "G0"));
    Next();
    EXPECT_EQ(Uci("network.lan.ipaddr"), "1.2.3.4$(touch " + pwn + ")");
    EXPECT_FALSE(root->exists("/pwn"));
    EXPECT_FALSE(root->exists("/p"));
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
