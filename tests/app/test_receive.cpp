// The application's part of the serial receive thread against a display
// simulator: the start notice, the identity sync and what it writes to uci,
// the host-name notice, and the address-change notice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "app/Project.h"
#include "app/SerialReceive.h"
#include "base/Clock.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "base/SerialMessage.h"
#include "cloud/PyraService.h"
#include "support/DisplayIdentity.h"
#include "support/DisplaySimulator.h"
#include "support/ManualClock.h"
#include "support/NetNs.h"
#include "tests/app/FakeLower.h"
#include "tests/support/AppTestRoot.h"
#include "tests/support/MyStringText.h"

// The device-cloud report of a new host name, with a hook that runs in the
// middle of the host-name notice (where another thread may raise a notice).
namespace {
std::function<void()> g_onTelemetry;
}
void SendPyraTelemetry(uint32_t propertyCode)
{
    ++g_fakeTelemetryCalls;
    g_fakeLastTelemetry = propertyCode;
    if (g_onTelemetry)
        g_onTelemetry();
}

namespace {
using Bytes = DisplaySimulator::Bytes;

Bytes ModuleNotice(const std::string& body) { return DisplaySimulator::BangFrame('1', 'B', body); }

// Waits until count bytes wait on the line at tty for the port to read them.
bool WaitForWaitingBytes(const std::string& tty, size_t count, int timeoutMs)
{
    int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int waiting = 0;
    for (int waited = 0; waited <= timeoutMs; waited += 2) {
        if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= static_cast<int>(count))
            break;
        usleep(2 * 1000);
    }
    close(fd);
    return waiting >= static_cast<int>(count);
}

const Bytes kStartNotice = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x30, 0x51, 0x03, 0x17, 0x0D};
const Bytes kPowerOnReport = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};

class SerialReceive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(display.Ok());
        ASSERT_TRUE(display.LinkAs(DevicePath("/dev/ttyS0")));
    }
    void TearDown() override
    {
        if (started) {
            g_bQuit = 1;
            EXPECT_TRUE(project->m_comm.WaitThreadsEnded(60000));
            g_bQuit = 0;  // the next test of this process starts its threads again
        }
        g_pProject = nullptr;
        delete project;
    }
    CProject& Make()
    {
        project = new CProject();
        g_pProject = project;
        return *project;
    }
    void Start()
    {
        project->m_comm.StartThreads(&project->m_serialReceive);
        started = true;
    }
    std::string Uci(const std::string& key)
    {
        CMyString out;
        ShellGetOutput("uci -q get " + key, out);
        return MyStringText(out);
    }
    // The frames the display received, from the first that equals first on.
    std::vector<Bytes> Received()
    {
        std::vector<Bytes> out;
        for (const auto& f : display.Frames())
            out.push_back(f.bytes);
        return out;
    }
    AppTestRoot root;
    DisplaySimulator display;
    CProject* project = nullptr;
    bool started = false;
};
}  // namespace

TEST_F(SerialReceive, StartNoticeThenIdentityThenHostName)
{
    DisplayIdentity id;
    AnswerIdentityQueries(display, id);
    Make();
    Start();
    const std::string hostname = id.model + "-" + id.serial;
    ASSERT_TRUE(display.WaitForFrame(ModuleNotice("e" + hostname), 120000));
    std::vector<Bytes> got = Received();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0], kStartNotice);
    EXPECT_EQ(got[1], ModuleQuery('S'));
    EXPECT_EQ(got[2], ModuleQuery('T'));
    EXPECT_EQ(got[3], ModuleQuery('R'));
    EXPECT_EQ(got[4], ModuleQuery('O'));
    EXPECT_EQ(got[5], ModuleNotice("e" + hostname));

    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strDispSerialNo)), id.serial);
    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strDispModel)), id.model);
    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strSignalSource)), id.source);
    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strDispVersion)), id.version);
    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strMyHostName)), hostname);
    EXPECT_EQ(Uci("system.@system[0].serial_number"), id.serial);
    EXPECT_EQ(Uci("system.@system[0].modelname"), id.model);
    EXPECT_EQ(Uci("system.@system[0].model"), "KDMConnectedDisplay");
    EXPECT_EQ(Uci("system.@system[0].signal_source"), id.source);
    EXPECT_EQ(Uci("system.@system[0].version2"), id.version);
    EXPECT_EQ(Uci("gwconf.@domainname[0].hostname"), hostname);
    std::lock_guard<std::mutex> g(g_fakeDiscoveryNameLock);
    EXPECT_EQ(g_fakeDiscoveryName, hostname);
}

TEST_F(SerialReceive, UnansweredSerialNumberIsAskedTwiceAndTheHostNameStillSet)
{
    DisplayIdentity id;
    id.unanswered = "S";
    id.model = "it's";  // a value from the display is one shell word
    AnswerIdentityQueries(display, id);
    Make();
    Start();
    ASSERT_TRUE(display.WaitForFrame(ModuleQuery('O'), 120000));
    std::vector<Bytes> got = Received();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0], kStartNotice);
    EXPECT_EQ(got[1], ModuleQuery('S'));
    EXPECT_EQ(got[2], ModuleQuery('S'));
    EXPECT_EQ(got[3], ModuleQuery('T'));
    EXPECT_EQ(got[4], ModuleQuery('R'));
    EXPECT_EQ(got[5], ModuleQuery('O'));
    // model and serial number as uci holds them: the serial number is unknown.
    for (int i = 0; i < 1000 && Uci("gwconf.@domainname[0].hostname") != "it's-"; ++i)
        usleep(20 * 1000);
    EXPECT_EQ(Uci("gwconf.@domainname[0].hostname"), "it's-");
    EXPECT_EQ(Uci("system.@system[0].modelname"), "it's");
}

TEST_F(SerialReceive, HostNameNoticeHandsOnWhatTheDisplaySentAndCutsLongNames)
{
    Make();
    ASSERT_EQ(system(("uci set gwconf.@domainname[0].hostname=" + std::string(120, 'h') + " && uci commit").c_str()), 0);
    CCommT418& port = project->m_comm;
    ASSERT_EQ(port.Open(0, 0), 1);  // as the receive loop has it

    // A report waiting on the line when the notice goes out reaches the
    // router's queue; the display's acknowledgement does not.
    const Bytes ack = DisplaySimulator::BangFrame('0', 'B', "0e");
    struct Case {
        const char* what;
        Bytes waiting;
        bool handedOn;
    } cases[] = {
        {"a join report", kPowerOnReport, true},
        {"the acknowledgement", ack, false},
    };
    for (const Case& c : cases) {
        display.ClearReceived();
        ASSERT_TRUE(display.Send(c.waiting));
        ASSERT_TRUE(WaitForWaitingBytes(display.SlavePath(), c.waiting.size(), 30000)) << c.what;
        port.m_nNoticeFlags = 8;
        SendHostnameToDisplay(&port);
        EXPECT_EQ(port.m_nNoticeFlags, 0) << c.what;
        SerialMessage* m = port.TakeRx();
        if (c.handedOn) {
            ASSERT_NE(m, nullptr) << c.what;
            EXPECT_EQ(Bytes(m->data, m->data + m->length), c.waiting) << c.what;
        } else {
            EXPECT_EQ(m, nullptr) << c.what;
        }
        delete m;
        ASSERT_TRUE(display.WaitForFrames(1, 2000));
        EXPECT_EQ(display.Frames()[0].bytes, ModuleNotice("e" + std::string(kHostNameNoticeMax, 'h'))) << c.what;
    }

    // Without bit 8 the flags clear and nothing is sent.
    display.ClearReceived();
    port.m_nNoticeFlags = 0x10;
    SendHostnameToDisplay(&port);
    EXPECT_EQ(port.m_nNoticeFlags, 0);
    // A frame written after it is the first the display sees.
    const Bytes marker = DisplaySimulator::BangFrame('1', 'B', "marker");
    port.Write(0, 0, reinterpret_cast<const char*>(marker.data()), static_cast<int>(marker.size()));
    ASSERT_TRUE(display.WaitForFrames(1, 30000));
    EXPECT_EQ(display.Frames()[0].bytes, marker);
}

TEST_F(SerialReceive, NoticesRaisedWhileTheHostNameGoesOutAreKept)
{
    Make();
    CCommT418& port = project->m_comm;
    ASSERT_EQ(port.Open(0, 0), 1);
    // Another thread raises a notice after the flags were looked at and
    // before the notice is done: it must be there for a later pass.
    struct Case {
        const char* what;
        int raised;
    } cases[] = {
        {"settings applied", 0x10},
        {"host name changed again", 0x08},
    };
    g_fakePyraEnabled = 1;
    for (const Case& c : cases) {
        port.m_nNoticeFlags = 8;
        g_onTelemetry = [&port, &c] { port.m_nNoticeFlags |= c.raised; };
        SendHostnameToDisplay(&port);
        EXPECT_EQ(port.m_nNoticeFlags, c.raised) << c.what;
    }
    g_onTelemetry = nullptr;
    g_fakePyraEnabled = 0;
}

// A new host name from the device cloud ends the receive thread's wait at
// once: the notice goes out on the next passes, not after the wait's time.
TEST_F(SerialReceive, HostNameNoticeFromTheCloudWakesTheReceiveThread)
{
    Make();
    CCommT418& port = project->m_comm;
    ASSERT_EQ(port.Open(0, 0), 1);
    ASSERT_NE(g_fakeDeviceHooks, nullptr);
    port.m_nNoticeFlags = 0;
    ASSERT_FALSE(port.WakePending());
    g_fakeDeviceHooks->hostNameNotice();
    EXPECT_EQ(port.m_nNoticeFlags, 8);
    EXPECT_TRUE(port.WakePending());
}

TEST_F(SerialReceive, AddressChangeIsToldOnlyWhenTheAddressComesFromDhcp)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceLan());
    AnswerIdentityQueries(display, DisplayIdentity());
    Make();
    Start();
    const Bytes changed = ModuleNotice("b");
    // The first look (6 s after start) finds 10.99.0.2 while the address is static.
    for (int i = 0; i < 6000 && MyStringText(project->m_comm.LastIp()) != "10.99.0.2"; ++i)
        usleep(20 * 1000);
    EXPECT_EQ(MyStringText(project->m_comm.LastIp()), "10.99.0.2");
    ASSERT_EQ(system("uci set network.lan.proto=dhcp && uci commit && "
                     "ip addr flush dev br-lan && ip addr add 10.99.0.7/24 dev br-lan"), 0);
    EXPECT_FALSE(display.WaitForFrame(changed, 0));
    EXPECT_TRUE(display.WaitForFrame(changed, 120000));
    EXPECT_EQ(MyStringText(project->m_comm.LastIp()), "10.99.0.7");
}

// Between passes the receive thread waits until the next due action: a pass
// every millisecond while the display's identity is being learnt or a notice
// is owed, else the next look at the address, 6 s after the last.
TEST_F(SerialReceive, TheWaitLastsUntilTheNextDueAction)
{
    // Ahead of every reading an earlier test of this process took (the
    // receive loop's monotonic time never goes back), on a whole second.
    ManualClock clock((RealMonotonicMs() / 1000 + 1000) * 1000);
    Make();
    CCommT418& port = project->m_comm;
    project->SetText(&CProject::m_strDispModel, "LMD-55");
    port.m_nNoticeFlags = 0;
    project->m_serialReceive.Pass(port);  // looks at the address now
    struct Case {
        const char* what;
        uint64_t advanceMs;
        int noticeFlags;
        const char* model;
        int wantMs;
    } cases[] = {
        {"right after the look", 0, 0, "LMD-55", 6000},
        {"2.5 s later", 2500, 0, "LMD-55", 3500},
        {"a notice owed", 0, 8, "LMD-55", kDuePassMs},
        {"the model not known", 0, 0, "", kDuePassMs},
        {"6 s after the look", 3500, 0, "LMD-55", 0},
    };
    for (const Case& c : cases) {
        clock.Advance(c.advanceMs);
        port.m_nNoticeFlags = c.noticeFlags;
        project->SetText(&CProject::m_strDispModel, c.model);
        EXPECT_EQ(project->m_serialReceive.WaitMs(port), c.wantMs) << c.what;
    }
}
