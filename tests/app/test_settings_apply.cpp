// Applying settings messages to the application object: service bits, the
// values each mode sets, the listeners it starts, the display notice, and
// what reaches the link stack.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "app/IncomeSessions.h"
#include "cloud/PyraService.h"
#include "app/Project.h"
#include "app/SettingsChannel.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "cloud/PyraTelemetry.h"
#include "support/DisplaySimulator.h"
#include "support/NetNs.h"
#include "tests/support/AppTestRoot.h"
#include "tests/app/FakeLower.h"
#include "tests/support/MyStringText.h"

namespace {
// Link-stack service calls, as the settings application made them. The
// channel's thread records them while a test may be waiting for one.
std::vector<std::string> g_linkCalls;
// Held for writing and for counting. Tests index the vector directly without it, which works
// because by then the calls came from their own thread or the channel's thread has been joined.
std::mutex g_linkCallsLock;

// The four link-stack functions below end here as one text line each, so a test checks the
// function, the argument order and the values in a single string comparison.
void Record(std::string call)
{
    std::lock_guard<std::mutex> g(g_linkCallsLock);
    g_linkCalls.push_back(std::move(call));
}

// For polling while another thread may still be appending; reading size() without the lock would
// be a data race.
size_t LinkCallCount()
{
    std::lock_guard<std::mutex> g(g_linkCallsLock);
    return g_linkCalls.size();
}

std::string Join(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : ",") + p;
    return out;
}
std::string N(int v) { return std::to_string(v); }
}  // namespace

// Defined outside the unnamed namespace so that the settings code links to it. The text arguments
// become std::string, so they must not be null; an empty string is fine.
int LumaroOnOff(int on, int port, int ipid, int ussl, int veri, int sport, const char* rid,
                const char* address, const char* user, const char* password, int status)
{
    Record("LumaroOnOff(" + Join({N(on), N(port), N(ipid), N(ussl), N(veri), N(sport), rid,
                                                 address, user, password, N(status)}) + ")");
    return 0;
}
// Here sport comes before tls and veri, while LumaroOnOff takes its two switches before sport.
// Expected strings must follow each function's own order.
int QeltraOnOff(int on, int port, int ipid, int sport, int tls, int veri, const char* user,
                const char* password, int status)
{
    Record("QeltraOnOff(" + Join({N(on), N(port), N(ipid), N(sport), N(tls), N(veri), user,
                                                 password, N(status)}) + ")");
    return 0;
}
int SKYQOnOff(int on, int port, const char* url, int veri)
{
    Record("SKYQOnOff(" + Join({N(on), N(port), url, N(veri)}) + ")");
    return 0;
}
int LumaroAutoDiscoveryOnOff(int on)
{
    Record("LumaroAutoDiscoveryOnOff(" + N(on) + ")");
    return 0;
}

namespace {
// Threads of this process with the given name.
int ThreadsNamed(const std::string& name)
{
    // Counts by reading /proc/self/task, which has one directory per live thread, so no
    // cooperation from the listeners is needed beyond their thread name.
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    // If the directory can't be opened, e is null at once and the count is 0.
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        // Skips "." and "..", which are not threads.
        if (e->d_name[0] == '.')
            continue;
        // A thread can end between the directory read and this open. The read then fails, comm
        // stays empty and the thread isn't counted.
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        // getline has dropped the trailing newline, so the whole name is compared. The kernel
        // keeps at most 15 characters of a thread name, so longer names would never match.
        n += comm == name;
    }
    if (d)
        closedir(d);
    return n;
}

// Gives each test a fresh project behind g_pProject and a simulated display at the serial device's
// path. TearDown must stop the listeners before the project is deleted, because they read it from
// their own threads.
class SettingsApply : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(display.Ok());
        // DevicePath places the device under the test root, so the root has to be ready first.
        ASSERT_TRUE(display.LinkAs(DevicePath("/dev/ttyS0")));
        project = new CProject();
        g_pProject = project;
        // The call list is global and outlives a test, so the exact counts below need it emptied
        // here.
        g_linkCalls.clear();
    }
    void TearDown() override
    {
        // Listener threads end when their service bit is cleared.
        project->m_nServiceMask = 0;
        // Clearing the mask only asks the listeners to stop; these waits give them time to notice.
        WaitThreads("TcpListen", 0);
        WaitThreads("PjlinkListen", 0);
        // A listener clears its running flag after its last look at the
        // project: seen clear, the project may go.
        for (int i = 0; i < 300 && (g_bTcpServerListenRunning || g_bPjlinkListenRunning); ++i)
            usleep(20 * 1000);
        // Cleared before the delete so that the global never points at a freed project.
        g_pProject = nullptr;
        delete project;
    }
    // A listener looks at its service bit between accept waits of 2 s.
    bool WaitThreads(const char* name, int count)
    {
        // 300 tries of 20 ms are about 6 s, enough for a listener to pass its 2 s accept wait and
        // see the changed bit.
        for (int i = 0; i < 300; ++i) {
            if (ThreadsNamed(name) == count)
                return true;
            usleep(20 * 1000);
        }
        return false;
    }
    // Runs on the calling thread and bypasses the socket, so results set directly by the message
    // can be checked as soon as it returns.
    void Apply(const std::string& msg) { ApplySettings(msg.c_str()); }

    // Members are destroyed in reverse order, so the display goes before the root that holds its
    // device link.
    AppTestRoot root;
    DisplaySimulator display;
    CProject* project = nullptr;
};
}  // namespace

TEST_F(SettingsApply, TcpServerSetsItsBitAndStartsOneListener)
{
    REQUIRE_PRIVATE_NETNS();  // the listener binds its port
    const std::string on = "enable=\"1\";mode=\"tcpserver\";baud=\"9600\";listenport=\"4999\";";
    Apply(on);
    EXPECT_EQ(project->m_nServiceMask, SVC_TCPSERVER);
    EXPECT_EQ(project->m_nTcpServerPort, 4999);
    EXPECT_TRUE(WaitThreads("TcpListen", 1));
    // The same message again must not start a second listener. The 100 ms pause gives a wrongly
    // started one time to show up in the count.
    Apply(on);
    usleep(100 * 1000);
    EXPECT_EQ(ThreadsNamed("TcpListen"), 1);

    // Only exactly "1" switches a service on.
    for (const char* off : {"0", "", "true", "01", "1 "}) {
        // Switching on again first makes each pass prove that its own value clears the bit, not
        // the one before.
        Apply(on);
        Apply(std::string("enable=\"") + off + "\";mode=\"tcpserver\";baud=\"9600\";listenport=\"5000\";");
        EXPECT_EQ(project->m_nServiceMask & SVC_TCPSERVER, 0) << off;
        // A message that switches the service off doesn't store its port: 5000 was sent and 4999
        // stays.
        EXPECT_EQ(project->m_nTcpServerPort, 4999) << off;
    }
    EXPECT_TRUE(WaitThreads("TcpListen", 0));
}

// A port outside 1-65535 from the channel is refused and the value before
// it stays, for every port the application keeps; the ends of the range are
// taken.
TEST_F(SettingsApply, PortsOutsideTheRangeAreRefusedAndTheOldValueStays)
{
    REQUIRE_PRIVATE_NETNS();  // the listeners bind their ports
    const struct {
        const char* section;  // @ stands for the port's value
        // Lambdas without captures convert to this plain function pointer, so each row can name
        // the field its port ends up in.
        int (*get)(CProject& p);
        bool emptyDraws = false;  // an empty value draws a port instead
    } rows[] = {
        {"mode=\"tcpserver\";baud=\"9600\";listenport=\"@\";", [](CProject& p) { return p.m_nTcpServerPort.load(); }},
        {"mode=\"tcpclient\";baud=\"9600\";serverport=\"@\";serverip=\"10.0.0.1\";",
         [](CProject& p) { return p.m_nServerPort.load(); }},
        {"mode=\"pjlink\";baud=\"9600\";ports=\"@\";ipr=\"\";", [](CProject& p) { return p.m_nPjlinkPort.load(); }},
        {"mode=\"lumarocontrol\";baud=\"9600\";ports=\"@\";ipid=\"3\";address=\"10.0.0.1\";rid=\"\";ussl=\"0\";"
         "usname=\"\";passw=\"\";veri=\"0\";sport=\"41796\";status=\"0\";",
         [](CProject& p) { return p.m_nControlPort.load(); }},
        {"mode=\"amx\";baud=\"9600\";ports1=\"@\";address=\"10.0.0.2\";ports2=\"7000\";",
         [](CProject& p) { return p.m_aOutClient[2].m_udp.m_nRemotePort; }},
        {"mode=\"amx\";baud=\"9600\";ports1=\"9131\";address=\"10.0.0.2\";ports2=\"@\";",
         [](CProject& p) { return p.m_aOutClient[2].m_udp.m_nLocalPort; }, true},
    };
    for (const auto& r : rows) {
        // Puts the port text in place of the row's single @. The section is copied into m first,
        // so the row can be used again.
        auto with = [&](const std::string& port) {
            std::string m = std::string("enable=\"1\";") + r.section;
            return m.replace(m.find('@'), 1, port);
        };
        // The order matters: 1 comes last and so is the old value that the refused ports below
        // must leave in place.
        for (const char* good : {"65535", "1"}) {
            Apply(with(good));
            EXPECT_EQ(r.get(*project), atoi(good)) << with(good);
        }
        // Covers both sides of the range, a negative number, no text and no digits. A value merely
        // cut to 16 bits would also show: 99999 would become 34463.
        for (const char* bad : {"65536", "99999", "0", "-1", "", "x"}) {
            // For the amx local port an empty value is a valid request, so keeping the old value
            // isn't expected there.
            if (!*bad && r.emptyDraws)
                continue;
            Apply(with(bad));
            EXPECT_EQ(r.get(*project), 1) << with(bad);
        }
    }
}

TEST_F(SettingsApply, ControlSystemSectionReachesTheLinkStackInEveryCase)
{
    Apply("enable=\"0\";mode=\"lumarocontrol\";baud=\"9600\";ports=\"41794\";ipid=\"7\";"
          "address=\"10.99.0.1\";rid=\"\";ussl=\"0\";usname=\"\";passw=\"\";veri=\"0\";sport=\"41796\";status=\"0\";");
    // With the service off, the IP ID is still taken over, but the control port, the address and
    // the client's own ID stay at their empty values.
    EXPECT_EQ(project->m_nMyIP_ID, 7);
    EXPECT_EQ(project->m_nControlPort, 0);
    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strControlAddress)), "");
    EXPECT_EQ(project->m_aOutClient[1].m_nIPID, 0);
    EXPECT_EQ(project->m_comm.m_nNoticeFlags & 0x10, 0x10);
    EXPECT_EQ(project->m_comm.m_nNoticeCounter, 0);
    ASSERT_EQ(g_linkCalls.size(), 1u);
    // The link stack gets the full section even when switched off, including port 41794, which the
    // project didn't keep. The empty rid, user and password show as adjacent commas.
    EXPECT_EQ(g_linkCalls[0], "LumaroOnOff(0,41794,7,0,0,41796,,10.99.0.1,,,0)");

    // Ports, IP ID, rid, address, user and password all differ here, so swapped arguments would
    // change the recorded line.
    Apply("enable=\"1\";mode=\"lumarocontrol\";baud=\"9600\";ports=\"41800\";ipid=\"3\";"
          "address=\"10.99.0.9\";rid=\"room 1\";ussl=\"1\";usname=\"u\";passw=\"p\";veri=\"1\";sport=\"41797\";status=\"1\";");
    EXPECT_EQ(project->m_nServiceMask, SVC_LUMAROCONTROL);
    EXPECT_EQ(project->m_nControlPort, 41800);
    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strControlAddress)), "10.99.0.9");
    EXPECT_EQ(project->m_aOutClient[1].m_nIPID, 3);
    EXPECT_EQ(project->m_nMyIP_ID, 3);
    ASSERT_EQ(g_linkCalls.size(), 2u);
    EXPECT_EQ(g_linkCalls[1], "LumaroOnOff(1,41800,3,1,1,41797,room 1,10.99.0.9,u,p,1)");

    // The display hears the link status: a link service is configured (bit 1).
    auto status = DisplaySimulator::BangFrame('1', 'B', "0V1");
    EXPECT_TRUE(display.WaitForFrames(2, 3000));
    auto frames = display.Frames();
    // back() on an empty vector is undefined, so the test must stop here if no frame arrived. Only
    // the newest frame is compared.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().bytes, status);
}

// One message, the service mask it must leave when starting from 0, and the one link call it must
// cause.
struct LinkSectionCase {
    const char* msg;
    int mask;
    const char* call;
};

TEST_F(SettingsApply, LinkAndCloudSectionsPassTheirValuesOn)
{
    // An enable of "2" reaches the link stack as 2 but leaves the service bit clear. The url case
    // has quotes inside its value, which must not end it early: b="c"" is passed on as b="c". The
    // auto mode makes its call without setting a service bit.
    const LinkSectionCase cases[] = {
        {"enable=\"2\";mode=\"lumaroqeltra\";baud=\"9600\";ports=\"41794\";ipid=\"4\";sport=\"41796\";"
         "tls=\"1\";veri=\"0\";usname=\"host\";passw=\"pw\";status=\"1\";",
         0, "QeltraOnOff(2,41794,4,41796,1,0,host,pw,1)"},
        {"enable=\"1\";mode=\"lumaroqeltra\";baud=\"9600\";ports=\"41794\";ipid=\"4\";sport=\"41796\";"
         "tls=\"0\";veri=\"0\";usname=\"\";passw=\"\";status=\"0\";",
         SVC_LUMAROQELTRA, "QeltraOnOff(1,41794,4,41796,0,0,,,0)"},
        {"enable=\"1\";mode=\"lumaroqeltraskyq\";baud=\"9600\";url=\"https://skyq.test/a?b=\"c\"\";ports=\"443\";veri=\"1\";",
         SVC_LUMAROQELTRASKYQ, "SKYQOnOff(1,443,https://skyq.test/a?b=\"c\",1)"},
        {"enable=\"1\";mode=\"auto\";baud=\"9600\";", 0, "LumaroAutoDiscoveryOnOff(1)"},
        {"enable=\"0\";mode=\"auto\";baud=\"9600\";", 0, "LumaroAutoDiscoveryOnOff(0)"},
    };
    for (const LinkSectionCase& c : cases) {
        // Both are reset per case, so the mask and the single call can be compared exactly.
        g_linkCalls.clear();
        project->m_nServiceMask = 0;
        Apply(c.msg);
        EXPECT_EQ(project->m_nServiceMask, c.mask) << c.msg;
        ASSERT_EQ(g_linkCalls.size(), 1u) << c.msg;
        EXPECT_EQ(g_linkCalls[0], c.call);
    }
}

TEST_F(SettingsApply, ClientsAndCloud)
{
    Apply("enable=\"1\";mode=\"tcpclient\";baud=\"9600\";serverport=\"5000\";serverip=\"10.99.0.1\";");
    EXPECT_EQ(project->m_nServiceMask, SVC_TCPCLIENT);
    EXPECT_EQ(project->m_nServerPort, 5000);
    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strServerIp)), "10.99.0.1");

    // A reference into the project, so the checks below see each later message's effect.
    COutLintClient& udp = project->m_aOutClient[2];
    Apply("enable=\"1\";mode=\"amx\";baud=\"9600\";ports1=\"9131\";address=\"0.0.0.0\";ports2=\"\";");
    EXPECT_EQ(project->m_nServiceMask & SVC_AMX, SVC_AMX);
    EXPECT_EQ(MyStringText(udp.m_udp.m_strHost), "0.0.0.0");
    EXPECT_EQ(udp.m_udp.m_nRemotePort, 9131);
    EXPECT_EQ(udp.m_bReopen, 1);
    // Reset by hand so that a later 1 can only come from a later message.
    udp.m_bReopen = 0;
    // A local port left to the device is an unprivileged port number.
    for (int i = 0; i < 50; ++i) {
        // The empty ports2 draws a port each time, so one good result would prove little; fifty
        // draws check the range more widely.
        Apply("enable=\"1\";mode=\"amx\";baud=\"9600\";ports1=\"9131\";address=\"0.0.0.0\";ports2=\"\";");
        EXPECT_GE(udp.m_udp.m_nLocalPort, 1024);
        EXPECT_LE(udp.m_udp.m_nLocalPort, 65535);
    }
    // Cleared again after the loop, so the 1 expected below comes from the message with the fixed
    // port 9132.
    udp.m_bReopen = 0;
    Apply("enable=\"1\";mode=\"amx\";baud=\"9600\";ports1=\"9131\";address=\"10.99.0.1\";ports2=\"9132\";");
    EXPECT_EQ(udp.m_udp.m_nLocalPort, 9132);
    EXPECT_EQ(udp.m_bReopen, 1);

    Apply("enable=\"1\";mode=\"pyracloud\";baud=\"9600\";cloudurl=\"https://pyra.test\";");
    EXPECT_TRUE(IsPyraCloudEnabled());
    // Masked because the tcpclient and amx bits from the earlier messages are still set.
    EXPECT_EQ(project->m_nServiceMask & SVC_PYRACLOUD, SVC_PYRACLOUD);
    Apply("enable=\"0\";mode=\"pyracloud\";baud=\"9600\";cloudurl=\"\";");
    EXPECT_FALSE(IsPyraCloudEnabled());
}

TEST_F(SettingsApply, HostnameDebugAndUnknownModes)
{
    // Starts from zero so that the whole flag word can be compared: off adds nothing, on adds 8.
    project->m_comm.m_nNoticeFlags = 0;
    Apply("enable=\"0\";mode=\"hostname\";baud=\"9600\";");
    EXPECT_EQ(project->m_comm.m_nNoticeFlags, 0);
    Apply("enable=\"1\";mode=\"hostname\";baud=\"9600\";");
    EXPECT_EQ(project->m_comm.m_nNoticeFlags, 8);

    // In this mode enable carries the debug flags as a number and baud carries the host text.
    // Nonzero flags install the callback, and zero removes it again.
    Apply("enable=\"3\";mode=\"msg\";baud=\"10.99.0.1\";");
    EXPECT_EQ(g_nDebugMsgFlags, 3);
    EXPECT_EQ(MyStringText(g_strDebugHost), "10.99.0.1");
    EXPECT_EQ(g_fakeDebugCallback, reinterpret_cast<void*>(DebugMsgCallback));
    Apply("enable=\"0\";mode=\"msg\";baud=\"\";");
    EXPECT_EQ(g_nDebugMsgFlags, 0);
    EXPECT_EQ(g_fakeDebugCallback, nullptr);

    // Every message sets the baud value, whatever its mode; nothing else
    // changes for a mode nobody knows.
    int mask = project->m_nServiceMask;
    Apply("enable=\"1\";mode=\"nosuchmode\";baud=\"19200\";");
    EXPECT_EQ(project->m_nBaud, 19200);
    EXPECT_EQ(project->m_nServiceMask, mask);
    EXPECT_TRUE(g_linkCalls.empty());
}

TEST_F(SettingsApply, TheChannelAppliesAMessageSplitAcrossReadsOnceAndWhole)
{
    REQUIRE_PRIVATE_NETNS();
    std::thread server([] { SettingsServer(0); });
    // The url is 18 + 1500 characters and the whole message 1594, so it goes out in three pieces
    // of 600, 600 and 394 bytes.
    const std::string url = "https://skyq.test/" + std::string(1500, 'q');
    const std::string msg = "enable=\"1\";mode=\"lumaroqeltraskyq\";baud=\"19200\";url=\"" + url +
                            "\";ports=\"443\";veri=\"1\";";
    int c = -1;
    for (int i = 0; i < 1000 && c < 0; ++i) {  // the server binds after its start
        // Each attempt uses a new socket, since the one from a failed connect is closed below.
        c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kSettingsPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            c = -1;
            usleep(20 * 1000);
        }
    }
    ASSERT_GE(c, 0);
    for (size_t i = 0; i < msg.size(); i += 600) {
        std::string piece = msg.substr(i, 600);
        // MSG_NOSIGNAL turns a connection closed by the server into a failed check instead of a
        // SIGPIPE that would end the test program.
        ASSERT_EQ(send(c, piece.data(), piece.size(), MSG_NOSIGNAL), (ssize_t)piece.size());
        // The pause makes it likely that the server reads the pieces separately instead of finding
        // them joined.
        usleep(50 * 1000);
    }
    close(c);
    for (int i = 0; i < 1000 && LinkCallCount() == 0; ++i)
        usleep(20 * 1000);
    // The flag ends the server loop and the join ends its use of the call list, so the checks
    // below need no lock. The flag is then reset because it is global and later tests need it
    // clear.
    g_bQuit = 1;
    server.join();
    g_bQuit = 0;
    // Exactly one call shows that the pieces were put together before being applied, not applied
    // one by one.
    ASSERT_EQ(g_linkCalls.size(), 1u);
    EXPECT_EQ(g_linkCalls[0], "SKYQOnOff(1,443," + url + ",1)");
    EXPECT_EQ(project->m_nBaud, 19200);
}

TEST_F(SettingsApply, StartUpWaitsUntilEveryAskedSectionWasAppliedAfterItsMark)
{
    const char* const asked[] = {"tcpserver", "auto", "hostname"};
    // Applied before the mark: does not count for a later wait.
    Apply("enable=\"0\";mode=\"tcpserver\";baud=\"9600\";");
    // Only sections applied after this point count, so the mark must be taken before the messages
    // that are to be waited for.
    const uint64_t mark = SettingsAppliedMark();
    Apply("enable=\"0\";mode=\"auto\";baud=\"9600\";");
    Apply("enable=\"0\";mode=\"hostname\";baud=\"9600\";");
    // Two of the three asked sections have come since the mark. The short limit lets the wait fail
    // quickly.
    EXPECT_FALSE(WaitSettingsApplied(mark, asked, 3, 50)) << "tcpserver came before the mark";

    // The last section arrives from the channel's thread while start-up waits.
    std::thread channel([this] { Apply("enable=\"0\";mode=\"tcpserver\";baud=\"9600\";"); });
    // The result doesn't depend on which thread is faster: a section applied before the wait
    // begins still counts, because it came after the mark.
    EXPECT_TRUE(WaitSettingsApplied(mark, asked, 3, 60000));
    channel.join();
    // A mode nobody knows is still a section the channel has dealt with.
    const uint64_t mark2 = SettingsAppliedMark();
    Apply("enable=\"1\";mode=\"nosuchmode\";baud=\"9600\";");
    const char* const unknown[] = {"nosuchmode"};
    EXPECT_TRUE(WaitSettingsApplied(mark2, unknown, 1, 60000));
}
