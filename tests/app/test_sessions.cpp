// Inbound sessions: the listeners against real sockets in a namespace of the
// test's own, with a display simulator as the serial line; the PJLink idle
// rule on a test clock; the slot choice and close-while-sending under load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppServices.h"
#include "app/IncomeSessions.h"
#include "app/Project.h"
#include "app/Router.h"
#include "app/Startup.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "support/DisplaySimulator.h"
#include "tests/app/FakeLower.h"
#include "support/FakeHost.h"
#include "support/ManualClock.h"
#include "support/NetNs.h"
#include "support/StdoutCapture.h"
#include "support/WaitUntil.h"
#include "tests/support/AppTestRoot.h"

namespace {
using Bytes = DisplaySimulator::Bytes;
constexpr int kSessionWaitMs = 20000;

int Dial(int port) { return DialTcp("127.0.0.1", port); }

bool SendText(int fd, const std::string& text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// True when the peer closed fd within ms (data before the end is skipped).
bool PeerClosed(int fd, int ms)
{
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        char b[256];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return true;
    }
}

bool StillOpen(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Sessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(display.Ok());
        ASSERT_TRUE(display.LinkAs(DevicePath("/dev/ttyS0")));
        project = new CProject();
        g_pProject = project;
    }
    void TearDown() override
    {
        if (!project)
            return;
        project->m_nServiceMask = 0;
        for (int fd : clients)
            close(fd);
        // Listeners clear their flag and sessions free their slot as their
        // last look at the project.
        EXPECT_TRUE(WaitUntil([] { return !g_bTcpServerListenRunning && !g_bPjlinkListenRunning; }, kSessionWaitMs));
        EXPECT_TRUE(WaitUntil([this] { return UsedSlots() == 0; }, kSessionWaitMs));
        g_pProject = nullptr;
        delete project;
    }
    int UsedSlots()
    {
        int n = 0;
        for (CIncomeClient& c : project->m_aIncomeClient)
            n += !c.IsFree();
        return n;
    }
    void StartListener(int bit, int port)
    {
        if (bit == SVC_PJLINK) {
            project->m_nPjlinkPort = port;
            g_bPjlinkListenRunning = 1;
        } else {
            project->m_nTcpServerPort = port;
            g_bTcpServerListenRunning = 1;
        }
        project->m_nServiceMask |= bit;
        ASSERT_TRUE(StartNamedThread("Listen", bit == SVC_PJLINK ? PjlinkListenThread : TcpServerListenThread));
        ASSERT_TRUE(WaitForListening(port, kSessionWaitMs));
    }
    // Connects and waits until the session holds a slot; its descriptor.
    int Client(int port, int expectUsed)
    {
        int fd = Dial(port);
        if (fd >= 0)
            clients.push_back(fd);
        EXPECT_TRUE(WaitUntil([&] { return UsedSlots() == expectUsed; }, kSessionWaitMs)) << expectUsed;
        return fd;
    }

    // Sends text on a client and waits until the display has it all.
    bool Through(int fd, const std::string& text)
    {
        toDisplay += text;
        return SendText(fd, text) && display.WaitForBytes(toDisplay.size(), kSessionWaitMs) &&
               Text(display.Received()) == toDisplay;
    }

    AppTestRoot root;
    DisplaySimulator display;
    CProject* project = nullptr;
    std::vector<int> clients;
    std::string toDisplay;  // what clients sent so far, in order
};

TEST_F(Sessions, ClientBytesReachTheDisplayInOrderAndNativeFramesOnlyPlainSessions)
{
    StartListener(SVC_TCPSERVER, 14999);
    StartListener(SVC_PJLINK, 14352);
    int plain = Client(14999, 1);
    int pj = Client(14352, 2);
    ASSERT_GE(plain, 0);
    ASSERT_GE(pj, 0);
    EXPECT_TRUE(Through(plain, "abc"));
    EXPECT_TRUE(Through(pj, "%1POWR ?\r"));

    // What the router hands to the plain sessions reaches only those.
    const unsigned char frame[] = {0x05, 0x00, 0x02, 0x00, 0x00};
    for (CIncomeClient& c : project->m_aIncomeClient)
        c.Send(frame, sizeof frame, false);
    unsigned char got[sizeof frame] = {};
    ASSERT_EQ(recv(plain, got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(Bytes(got, got + sizeof got), Bytes(frame, frame + sizeof frame));
    EXPECT_TRUE(StillOpen(pj));
}

TEST_F(Sessions, TheIdleRuleEndsOnlyPjlinkSessionsAfter31Seconds)
{
    ManualClock clock;
    CIncomeClient plain, pj;
    pj.m_bPjlinkMode = 1;
    for (CIncomeClient* c : {&plain, &pj})
        c->m_tmLastData.SetToNow();
    struct Step {
        uint64_t advanceMs;
        bool gotData;
        bool plainIdle, pjIdle;
    };
    const Step steps[] = {
        {30000, false, false, false},  // 30 s: not yet
        {0, true, false, false},       // data restarts the count
        {30000, false, false, false},
        {1000, false, false, true},    // 31 s without data
        {1000, false, false, false},   // the count restarted at the idle answer
        {30000, false, false, true},
    };
    for (const Step& s : steps) {
        clock.Advance(s.advanceMs);
        EXPECT_EQ(plain.CheckIdle(s.gotData), s.plainIdle) << clock.NowMs();
        EXPECT_EQ(pj.CheckIdle(s.gotData), s.pjIdle) << clock.NowMs();
    }
    // A last-data time ahead of the clock counts by its distance too.
    pj.m_tmLastData.SetTime(pj.m_tmLastData.GetTime() + 31);
    EXPECT_TRUE(pj.CheckIdle(false));
}

TEST_F(Sessions, ASilentPjlinkClientIsClosedWhenTheClockPasses31Seconds)
{
    ManualClock clock;
    StartListener(SVC_PJLINK, 14352);
    StartListener(SVC_TCPSERVER, 14999);
    int pj = Client(14352, 1);
    int plain = Client(14999, 2);
    // The session has read once: its idle count runs from the clock's now.
    // (One write only: the line's pause between writes runs on the clock.)
    ASSERT_TRUE(SendText(pj, "x"));
    ASSERT_TRUE(display.WaitForBytes(1, kSessionWaitMs));

    clock.Advance(31000);
    EXPECT_TRUE(PeerClosed(pj, kSessionWaitMs));
    EXPECT_TRUE(WaitUntil([this] { return UsedSlots() == 1; }, kSessionWaitMs));
    EXPECT_TRUE(StillOpen(plain));
}

TEST_F(Sessions, The25thClientEndsSlot0AndTheOther23Continue)
{
    StartListener(SVC_TCPSERVER, 14999);
    std::vector<int> fds;
    for (int i = 0; i < 24; ++i) {
        fds.push_back(Client(14999, i + 1));
        ASSERT_GE(fds.back(), 0);
        ASSERT_EQ(project->m_aIncomeClient[i].m_nSocket >= 0, true);
    }
    int last = Client(14999, 24);
    ASSERT_GE(last, 0);
    EXPECT_TRUE(PeerClosed(fds[0], kSessionWaitMs));
    // Slot 0 now serves the newest client; the others never noticed.
    EXPECT_TRUE(Through(last, "N"));
    for (int i = 1; i < 24; ++i) {
        EXPECT_TRUE(StillOpen(fds[i])) << i;
        EXPECT_TRUE(Through(fds[i], std::string(1, static_cast<char>('a' + i)))) << i;
    }
    EXPECT_EQ(UsedSlots(), 24);
}

TEST_F(Sessions, APortChangeMovesTheListenerAndKeepsTheSessions)
{
    StartListener(SVC_TCPSERVER, 14999);
    int before = Client(14999, 1);
    ASSERT_GE(before, 0);
    project->m_nTcpServerPort = 15000;
    ASSERT_TRUE(WaitForListening(15000, kSessionWaitMs));
    ASSERT_TRUE(WaitForListening(14999, kSessionWaitMs, false));
    int after = Client(15000, 2);
    ASSERT_GE(after, 0);
    EXPECT_TRUE(Through(before, "1"));
    EXPECT_TRUE(Through(after, "2"));
}

// Network control off: every session ends after its current read; each
// listener keeps listening until its next accept, then closes its socket
// (the session of that accept ends at once), and listens again once the
// control is back.
TEST_F(Sessions, NetworkControlOffEndsSessionsAndEachListenerAfterItsNextAccept)
{
    const struct {
        int bit;
        int port;
    } listeners[] = {{SVC_TCPSERVER, 14999}, {SVC_PJLINK, 14352}};
    std::vector<int> sessions;
    for (const auto& l : listeners) {
        StartListener(l.bit, l.port);
        sessions.push_back(Client(l.port, static_cast<int>(sessions.size()) + 1));
        ASSERT_GE(sessions.back(), 0);
    }
    project->m_bNetControl = 0;
    for (int fd : sessions) {
        EXPECT_TRUE(PeerClosed(fd, kSessionWaitMs));
    }
    EXPECT_TRUE(WaitUntil([this] { return UsedSlots() == 0; }, kSessionWaitMs));
    for (const auto& l : listeners) {
        ASSERT_TRUE(WaitForListening(l.port, 0)) << l.port << ": closed before an accept";
        int last = Dial(l.port);
        ASSERT_GE(last, 0) << l.port;
        clients.push_back(last);
        EXPECT_TRUE(PeerClosed(last, kSessionWaitMs)) << l.port;
        EXPECT_TRUE(WaitForListening(l.port, kSessionWaitMs, false)) << l.port;
    }
    project->m_bNetControl = 1;
    for (const auto& l : listeners)
        EXPECT_TRUE(WaitForListening(l.port, kSessionWaitMs)) << l.port;
}

// Moved onto a port another listener holds (the raw bridge onto the PJLink
// listener's 4352), the raw bridge has no listener: one log line says so, the
// other listener goes on, and moving the raw bridge on brings it back.
TEST_F(Sessions, ARawBridgeMovedOntoAHeldPortSaysSoOnceAndComesBackOnTheNextPort)
{
    root.touch("/root/lnp_debug_error");
    StdoutCapture log;
    StartListener(SVC_PJLINK, 4352);
    StartListener(SVC_TCPSERVER, 14999);
    const std::string line =
        "raw bridge listener: cannot listen on port 4352 (Address already in use); not reachable until the "
        "port is free or changed\n";
    project->m_nTcpServerPort = 4352;
    ASSERT_TRUE(WaitUntil([&] { return log.sofar().find(line) != std::string::npos; }, kSessionWaitMs)) << log.sofar();
    ASSERT_TRUE(WaitForListening(14999, kSessionWaitMs, false));
    // 4352 is still the PJLink listener's: its client is a PJLink session.
    ASSERT_GE(Client(4352, 1), 0);
    EXPECT_EQ(project->m_aIncomeClient[0].m_bPjlinkMode, 1);
    // A port of its own again: the raw bridge listens there.
    ASSERT_TRUE(WaitUntil([&] { return display.Frames().size() == 1; }, kSessionWaitMs));  // the notice 'P'
    display.ClearReceived();
    project->m_nTcpServerPort = 15000;
    ASSERT_TRUE(WaitForListening(15000, kSessionWaitMs));
    const int raw = Client(15000, 2);
    ASSERT_GE(raw, 0);
    const bool through = Through(raw, "r");
    const std::string text = log.text();  // failures below are reported, not captured
    EXPECT_TRUE(through);
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << text;
}

// A service switched off and on again while its listener is on its way out:
// the enable (bit and start, as the settings channel does them) comes after
// the listener's last look at the bit and before its thread ends. The
// service keeps a listener.
TEST_F(Sessions, AnEnableWhileTheListenerIsLeavingKeepsAListener)
{
    static std::atomic<int> leaving{0};
    leaving = 0;
    struct SeamGuard {
        ~SeamGuard() { g_pfListenerLeaving = nullptr; }
    } guard;
    g_pfListenerLeaving = [](int bit) {
        if (bit != SVC_TCPSERVER || leaving++ != 0)
            return;
        g_pProject->m_nServiceMask |= SVC_TCPSERVER;
        StartListenerOnce(g_bTcpServerListenRunning, "TcpListen", TcpServerListenThread);
    };
    StartListener(SVC_TCPSERVER, 14999);
    project->m_nServiceMask &= ~SVC_TCPSERVER;
    ASSERT_TRUE(WaitUntil([] { return leaving > 0; }, kSessionWaitMs));
    EXPECT_TRUE(WaitForListening(14999, kSessionWaitMs));
    EXPECT_EQ(g_bTcpServerListenRunning, 1);
    int fd = Client(14999, 1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Through(fd, "again"));
}

// A listener on port 4352 tells the display of every client with the notice
// 'P' (either listener); on another port it says nothing.
TEST_F(Sessions, AListenerOn4352SendsTheNoticePForEachClient)
{
    struct Row {
        int bit;
        int port;
        size_t notices;  // for two clients
    };
    const Row rows[] = {{SVC_TCPSERVER, 4352, 2}, {SVC_PJLINK, 4352, 2}, {SVC_PJLINK, 14352, 0}};
    for (const Row& r : rows) {
        display.ClearReceived();
        StartListener(r.bit, r.port);
        int first = Client(r.port, 1);
        Client(r.port, 2);  // accepted after the first client's notice went out
        auto count = [this](auto match) {
            size_t n = 0;
            for (const DisplaySimulator::Frame& f : display.Frames())
                n += match(f);
            return n;
        };
        auto isNotice = [](const DisplaySimulator::Frame& f) {
            return f.kind == DisplaySimulator::Kind::Bang && f.bytes.size() > 7 && f.bytes[2] == 'B' &&
                   f.bytes[7] == 'P';
        };
        auto isX = [](const DisplaySimulator::Frame& f) { return f.bytes == Bytes{'x'}; };
        // Written after the first notice: once the display has it, a notice
        // that was due is there too.
        ASSERT_TRUE(SendText(first, "x"));
        ASSERT_TRUE(WaitUntil([&] { return count(isX) == 1; }, kSessionWaitMs)) << r.port;
        if (r.notices) {
            EXPECT_TRUE(WaitUntil([&] { return count(isNotice) == r.notices; }, kSessionWaitMs)) << r.bit << " " << r.port;
        }
        EXPECT_EQ(count(isNotice), r.notices) << r.bit << " " << r.port;
        // Next row: this listener and its sessions end.
        project->m_nServiceMask = 0;
        for (int fd : clients)
            close(fd);
        clients.clear();
        ASSERT_TRUE(WaitUntil([] { return !g_bTcpServerListenRunning && !g_bPjlinkListenRunning; }, kSessionWaitMs));
        ASSERT_TRUE(WaitUntil([this] { return UsedSlots() == 0; }, kSessionWaitMs));
    }
}

// A failed accept (here: no descriptor left for the process) is no client:
// the display hears no notice and no session starts. Once descriptors are
// there again, the waiting client is accepted as usual.
TEST_F(Sessions, AFailedAcceptSendsNoNoticeAndStartsNoSession)
{
    StartListener(SVC_TCPSERVER, 4352);
    root.touch("/root/lnp_debug_error");
    StdoutCapture log;
    auto notices = [this] {
        size_t n = 0;
        for (const DisplaySimulator::Frame& f : display.Frames())
            n += f.kind == DisplaySimulator::Kind::Bang && f.bytes.size() > 7 && f.bytes[7] == 'P';
        return n;
    };
    ASSERT_EQ(project->m_comm.Open(0, 0), 1);  // a notice would go out at once
    // The limit leaves one descriptor: the client's socket takes it, the
    // listener's accept finds none.
    const int a = dup(0), b = dup(0);
    ASSERT_GE(a, 0);
    ASSERT_GT(b, a);
    close(a);
    close(b);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(b);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int client = Dial(4352);
    const bool seen = WaitUntil([&] {
        return log.sofar().find("accept on port 4352 failed") != std::string::npos || notices() > 0 || UsedSlots() > 0;
    }, kSessionWaitMs);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    log.text();  // the capture ends: what follows goes to the test's output
    ASSERT_GE(client, 0);
    clients.push_back(client);
    EXPECT_TRUE(seen);
    EXPECT_EQ(notices(), 0u);
    EXPECT_EQ(UsedSlots(), 0);
    EXPECT_TRUE(WaitUntil([&] { return UsedSlots() == 1 && notices() == 1; }, kSessionWaitMs));
    EXPECT_EQ(notices(), 1u);
}

// Both listeners may attach at the same moment: every socket gets a slot of
// its own, none is lost and no session is ended.
TEST_F(Sessions, AttachesFromTwoThreadsNeverShareASlot)
{
    project->m_nServiceMask = SVC_TCPSERVER | SVC_PJLINK;
    for (int round = 0; round < 30; ++round) {
        std::vector<int> ours[2];
        std::atomic<int> ready{0};
        auto attach = [&](int mode) {
            ++ready;
            while (ready < 2) {
            }
            for (int i = 0; i < 12; ++i) {
                int sv[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
                ours[mode].push_back(sv[1]);
                project->AttachIncomeSocket(sv[0], mode);
            }
        };
        std::thread a(attach, 0), b(attach, 1);
        a.join();
        b.join();
        EXPECT_EQ(UsedSlots(), 24) << round;
        for (int mode = 0; mode < 2; ++mode)
            for (int fd : ours[mode]) {
                EXPECT_TRUE(StillOpen(fd)) << round;
                close(fd);
            }
        ASSERT_TRUE(WaitUntil([this] { return UsedSlots() == 0; }, kSessionWaitMs)) << round;
    }
}

// The dispatch thread keeps sending to a slot whose sessions open and close:
// nothing it sends may land on a descriptor that a later connection reuses.
TEST_F(Sessions, ASessionClosedWhileSendingNeverWritesToAReusedDescriptor)
{
    project->m_nServiceMask = SVC_TCPSERVER;
    CIncomeClient& slot = project->m_aIncomeClient[0];
    std::atomic<bool> stop{false};
    std::thread dispatch([&] {
        const unsigned char x = 'X';
        while (!stop)
            slot.Send(&x, 1, false);
    });
    int leaked = 0;
    for (int round = 0; round < 400 && !leaked; ++round) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        project->AttachIncomeSocket(sv[0], 0);
        close(sv[1]);  // the client goes: the session closes sv[0]
        // New descriptors, likely the number the session just closed.
        for (int i = 0; i < 20 && slot.m_nSocket >= 0; ++i) {
            int v[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, v), 0);
            char b;
            for (int end : v)
                leaked += recv(end, &b, 1, MSG_DONTWAIT) > 0;
            close(v[0]);
            close(v[1]);
        }
        ASSERT_TRUE(WaitUntil([&] { return slot.IsFree(); }, kSessionWaitMs)) << round;
    }
    stop = true;
    dispatch.join();
    EXPECT_EQ(leaked, 0);
}

// Once armed, the next send to a session slot first runs g_swap (on the
// sending thread, before the slot's send lock).
std::atomic<bool> g_swapArmed{false};
std::function<void()> g_swap;  // set before it is armed

void SwapOnSend(CIncomeClient&)
{
    if (g_swapArmed.exchange(false))
        g_swap();
}

// What the display sends for one kind of session (native frames for raw
// bridge sessions, PJLink replies for PJLink sessions) is routed while the
// slot's session of that kind ends and a session of the other kind takes
// the slot: after the router chose the slot, before its send. The new
// session gets nothing of it; the first thing it reads is the next frame of
// its own kind.
TEST_F(Sessions, AFrameForOneKindOfSessionNeverReachesTheOtherKindThatTookTheSlot)
{
    project->m_nServiceMask = SVC_TCPSERVER | SVC_PJLINK;
    struct SeamGuard {
        ~SeamGuard()
        {
            g_pfIncomeSending = nullptr;
            g_swapArmed = false;
            g_swap = nullptr;
        }
    } guard;
    const std::string native("\x05\x00\x02\x00\x00", 5);
    const std::string reply = "%1POWR=OK\r";
    const ComRoutes& routes = DefaultComRoutes();
    struct Row {
        int oldMode;  // the ending session's (0: raw bridge, 1: PJLink)
        const char* name;
    };
    const Row rows[] = {{0, "a raw bridge session ends, a PJLink session takes its slot"},
                        {1, "a PJLink session ends, a raw bridge session takes its slot"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CIncomeClient& slot = project->m_aIncomeClient[0];
        int oldPeer[2], newPeer[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, oldPeer), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, newPeer), 0);
        project->AttachIncomeSocket(oldPeer[0], r.oldMode);
        ASSERT_EQ(slot.m_bPjlinkMode, r.oldMode);
        bool swapped = false;
        g_swap = [&] {
            close(oldPeer[1]);  // the client goes: its session ends and frees the slot
            swapped = WaitUntil([&] { return slot.IsFree(); }, kSessionWaitMs);
            project->AttachIncomeSocket(newPeer[0], 1 - r.oldMode);
        };
        g_swapArmed = true;
        g_pfIncomeSending = SwapOnSend;
        const std::string& meant = r.oldMode ? reply : native;
        const std::string& next = r.oldMode ? native : reply;
        auto route = [&](int mode, const std::string& frame) {
            const auto* d = reinterpret_cast<const unsigned char*>(frame.data());
            (mode ? routes.pjlinkSessions : routes.native)(d, static_cast<int>(frame.size()));
        };
        route(r.oldMode, meant);
        g_pfIncomeSending = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_EQ(slot.m_bPjlinkMode, 1 - r.oldMode);
        route(1 - r.oldMode, next);
        const timeval bound = {kSessionWaitMs / 1000, 0};
        ASSERT_EQ(setsockopt(newPeer[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
        std::string got(next.size(), '\0');
        EXPECT_EQ(recv(newPeer[1], &got[0], got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, next);
        EXPECT_TRUE(StillOpen(newPeer[1]));  // nothing more
        close(newPeer[1]);
        ASSERT_TRUE(WaitUntil([&] { return slot.IsFree(); }, kSessionWaitMs));
    }
}

// A session's socket pair: the session's end, with the smallest send buffer
// (a client that stops reading fills it with a few frames), and the client's.
struct SessionPair {
    int session = -1, client = -1;
    SessionPair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        const int tiny = 1;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
        session = sv[0];
        client = sv[1];
    }
    ~SessionPair()
    {
        if (client >= 0)
            close(client);
    }
    // The session's send would wait: its socket takes nothing more now.
    bool Full() const
    {
        pollfd p = {session, POLLOUT, 0};
        return poll(&p, 1, 0) == 0;
    }
};

// Reads a client's end on a thread of its own until the stream ends. With
// onlyWhenFull it reads only while the session's socket is full, so every
// send to the session waits for it (a client that reads, but slowly), until
// ReadFreely.
class ClientReader {
public:
    explicit ClientReader(const SessionPair& pair, bool onlyWhenFull = false)
        : m_thread([this, &pair, onlyWhenFull] { Run(pair, onlyWhenFull); })
    {
    }
    ~ClientReader()
    {
        m_done = true;
        m_thread.join();
    }
    std::string Got()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_got;
    }
    bool Ended() const { return m_ended; }
    void ReadFreely() { m_free = true; }

private:
    void Run(const SessionPair& pair, bool onlyWhenFull)
    {
        while (!m_done) {
            if (onlyWhenFull && !WaitUntil([&] { return pair.Full() || m_free || m_done; }, kSessionWaitMs))
                continue;
            pollfd p = {pair.client, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            char b[4096];
            const ssize_t n = recv(pair.client, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                m_ended = true;
                return;
            }
            if (n > 0) {
                std::lock_guard<std::mutex> g(m_lock);
                m_got.append(b, static_cast<size_t>(n));
            }
        }
    }
    std::mutex m_lock;
    std::string m_got;
    std::atomic<bool> m_ended{false}, m_done{false}, m_free{false};
    std::thread m_thread;
};

size_t Count(const std::string& text, const std::string& line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// The display's frames for one kind of session, each told apart by its
// number: native frames for raw bridge sessions, PJLink replies for PJLink
// sessions.
struct SessionKind {
    int mode;
    const char* name;  // as the log line says it
    std::string (*frame)(int i);
};
const SessionKind kKinds[] = {
    {0, "raw bridge", [](int i) { return std::string("\x01" "0A0A\x02") + std::to_string(10000 + i) + "\x03\r"; }},
    {1, "PJLink", [](int i) { return "%1NAME=" + std::to_string(10000 + i) + "\r"; }},
};

// The display's power report: the router hands it to the links' feedback.
const std::string kPowerReport("\x05\x00\x06\x00\x00\x03\x00\x04\x00", 9);

void FromDisplay(CProject* project, const std::string& frame)
{
    project->OnComData(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()));
}

// A client that stops reading while the display goes on sending: the one
// send its session cannot take ends it (one log line, so one send wait for
// everyone else), nothing more is sent to it, its slot serves the next
// client; the client that reads beside it and the links get every frame and
// report, whole and in order.
TEST_F(Sessions, AClientThatStopsReadingIsEndedAtItsFirstFailedSendAndHoldsNoOneElse)
{
    root.touch("/root/lnp_debug_error");
    project->m_nServiceMask = SVC_TCPSERVER | SVC_PJLINK;
    for (const SessionKind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const std::string ended = std::string(k.name) + " session in slot 0: ";
        StdoutCapture log;
        SessionPair stalled, reading;
        ASSERT_GE(stalled.session, 0);
        ASSERT_GE(reading.session, 0);
        project->AttachIncomeSocket(stalled.session, k.mode);
        project->AttachIncomeSocket(reading.session, k.mode);
        ASSERT_EQ(project->m_aIncomeClient[1].m_nSocket, reading.session);
        ClientReader reader(reading);
        const int reportsBefore = g_fakeDigitalReports;
        std::string sent;  // every frame, in order
        int frames = 0, reports = 0;
        auto fromDisplay = [&] {
            const std::string f = k.frame(frames++);
            sent += f;
            FromDisplay(project, f);
            FromDisplay(project, kPowerReport);
            ++reports;
        };
        // The display goes on until the stalled session is ended (a bound
        // for a session that is never ended, not a measure).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSessionWaitMs * WaitScale());
        while (log.sofar().find(ended) == std::string::npos && std::chrono::steady_clock::now() < giveUp)
            fromDisplay();
        ASSERT_NE(log.sofar().find(ended), std::string::npos) << frames << " frames";
        // Its slot frees, and the client sees its stream end: whole frames,
        // at most the head of the one not taken, nothing after it.
        EXPECT_TRUE(WaitUntil([&] { return project->m_aIncomeClient[0].IsFree(); }, kSessionWaitMs));
        std::string head;
        char b[4096];
        ssize_t n;
        while ((n = recv(stalled.client, b, sizeof b, MSG_DONTWAIT)) > 0)
            head.append(b, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << "the stream did not end";
        EXPECT_LT(head.size(), sent.size());
        EXPECT_EQ(head, sent.substr(0, head.size()));
        // The display goes on; the slot serves a new client.
        for (int i = 0; i < 20; ++i)
            fromDisplay();
        SessionPair next;
        project->AttachIncomeSocket(next.session, k.mode);
        ASSERT_EQ(project->m_aIncomeClient[0].m_nSocket, next.session);
        const std::string last = k.frame(frames++);
        sent += last;
        FromDisplay(project, last);
        std::string got(last.size(), '\0');
        const timeval bound = {kSessionWaitMs / 1000, 0};
        ASSERT_EQ(setsockopt(next.client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
        EXPECT_EQ(recv(next.client, &got[0], got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, last);
        // Everyone else got everything; the stalled session cost one send.
        EXPECT_TRUE(WaitUntil([&] { return reader.Got().size() >= sent.size(); }, kSessionWaitMs));
        EXPECT_TRUE(reader.Got() == sent) << reader.Got().size() << " of " << sent.size() << " bytes";
        EXPECT_FALSE(reader.Ended());
        EXPECT_EQ(g_fakeDigitalReports - reportsBefore, reports);
        EXPECT_EQ(Count(log.text(), ended), 1u);
        // Next row: the clients go, and their sessions end.
        for (SessionPair* p : {&reading, &next})
            shutdown(p->client, SHUT_RDWR);
        EXPECT_TRUE(WaitUntil([this] { return UsedSlots() == 0; }, kSessionWaitMs));
    }
}

// A client that reads, but only once its session's socket is full, so that
// every send to it waits: it gets every frame whole and in order, and its
// session goes on.
TEST_F(Sessions, AClientThatReadsSlowlyGetsEveryFrameInOrderAndKeepsItsSession)
{
    root.touch("/root/lnp_debug_error");
    project->m_nServiceMask = SVC_TCPSERVER | SVC_PJLINK;
    for (const SessionKind& k : kKinds) {
        SCOPED_TRACE(k.name);
        StdoutCapture log;
        SessionPair slow;
        ASSERT_GE(slow.session, 0);
        project->AttachIncomeSocket(slow.session, k.mode);
        ClientReader reader(slow, true);
        std::string sent;
        for (int i = 0; i < 200; ++i) {
            const std::string f = k.frame(i);
            sent += f;
            FromDisplay(project, f);
        }
        reader.ReadFreely();  // the rest of the last frames
        EXPECT_TRUE(WaitUntil([&] { return reader.Got().size() >= sent.size(); }, kSessionWaitMs));
        EXPECT_TRUE(reader.Got() == sent) << reader.Got().size() << " of " << sent.size() << " bytes";
        EXPECT_FALSE(reader.Ended());
        EXPECT_EQ(project->m_aIncomeClient[0].m_nSocket, slow.session);
        EXPECT_EQ(log.text().find("not sent whole"), std::string::npos);
        shutdown(slow.client, SHUT_RDWR);
        EXPECT_TRUE(WaitUntil([this] { return UsedSlots() == 0; }, kSessionWaitMs));
    }
}
}  // namespace
