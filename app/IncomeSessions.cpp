// Listeners and inbound sessions: what a client sends goes unchanged to the
// display; what the display sends back reaches the sessions through the
// serial receive router (plain sessions get native frames, PJLink sessions
// PJLink traffic).
#include "app/IncomeSessions.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "app/AppServices.h"
#include "app/Project.h"
#include "app/Startup.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SockUtil.h"

std::atomic<int> g_bTcpServerListenRunning{0};
std::atomic<int> g_bPjlinkListenRunning{0};

namespace {
constexpr int kSessionReadSize = 512;
constexpr int kPjlinkIdleSeconds = 31;
constexpr int kStopWaitSeconds = 60;
constexpr int kNoticePort = 4352;  // a listener on this port tells the display of each client
constexpr int kBindRetryMs = 100;
constexpr int kNoNetControlPauseMs = 1000;
constexpr int kAcceptWaitSeconds = 2;

CProject& P() { return *g_pProject; }

bool ServiceOn(int bit) { return (P().m_nServiceMask & bit) != 0; }

struct Listener {
    const char* name;  // in log lines
    int bit;
    std::atomic<int> CProject::*port;
    int pjlinkMode;
    bool noticeFirst;  // notice "P" before the attach (raw bridge) or after it (PJLink)
    std::atomic<int>* running;
};

const Listener kTcpServer = {"raw bridge", SVC_TCPSERVER, &CProject::m_nTcpServerPort, 0, true,
                              &g_bTcpServerListenRunning};
const Listener kPjlink = {"PJLink", SVC_PJLINK, &CProject::m_nPjlinkPort, 1, false, &g_bPjlinkListenRunning};

// A socket bound to any local address and port, listening; retried every
// 100 ms while the service is on and the port setting stays. -1 when the
// service went off or the port setting changed first. A port that cannot be
// bound (another listener holds it, e.g. the raw bridge moved onto the
// PJLink listener's 4352) leaves the service without a listener: said once.
int BindListener(const Listener& l, int port)
{
    bool told = false;
    while (!g_bQuit && ServiceOn(l.bit) && (P().*l.port) == port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 5) == 0) {
            LnpLog("Bind OK, Accepting connections ... \n ");
            return fd;
        }
        const int err = errno;
        if (fd >= 0)
            close(fd);
        if (!told) {
            LnpLogError("%s listener: cannot listen on port %d (%s); not reachable until the port is free "
                        "or changed\n",
                        l.name, port, strerror(err));
            told = true;
        }
        SleepMs(kBindRetryMs);
    }
    return -1;
}

void NoticeP()
{
    const unsigned char p = 'P';
    P().SendDisplayCmd(&p, 1, true);
}

// Accepts on fd until the service goes off, the port setting changes, or
// network control is switched off.
void AcceptLoop(const Listener& l, int fd, int port)
{
    while (!g_bQuit && ServiceOn(l.bit) && (P().*l.port) == port) {
        int ready = SocketCanRead(fd, kAcceptWaitSeconds, 0);
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Whether this accept is the listener's last is decided now: a
        // control switched off while the session below starts ends that
        // session, and the listener after its next accept.
        const bool lastAccept = !P().m_bNetControl;
        if (s < 0) {
            // No client: nothing to tell the display, no session to start.
            const int err = errno;
            LnpLogError("accept on port %d failed (%s)\n", port, strerror(err));
            PauseAfterFailedAccept(err);
            continue;
        }
        bool notice = port == kNoticePort;
        if (notice && l.noticeFirst)
            NoticeP();
        P().AttachIncomeSocket(s, l.pjlinkMode);
        if (notice && !l.noticeFirst)
            NoticeP();
        if (lastAccept)
            return;
    }
}

// Guards the running flags: a start tests and sets one, an ending listener
// looks at its bit and clears its flag, each as one step.
std::mutex& StartLock()
{
    static std::mutex* lock = new std::mutex;  // listeners are detached: never destroyed
    return *lock;
}

void* ListenMain(const Listener& l)
{
    for (;;) {
        while (!g_bQuit && ServiceOn(l.bit)) {
            if (!P().m_bNetControl) {
                SleepMs(kNoNetControlPauseMs);
                continue;
            }
            int port = P().*l.port;
            int fd = BindListener(l, port);
            if (fd < 0)
                continue;  // off, or a new port to bind
            AcceptLoop(l, fd, port);
            close(fd);
        }
        if (g_pfListenerLeaving)
            g_pfListenerLeaving(l.bit);
        std::lock_guard<std::mutex> g(StartLock());
        // An enable that came after the last look found this thread still
        // running and started none: this thread serves it.
        if (g_bQuit || !ServiceOn(l.bit)) {
            *l.running = 0;
            return nullptr;
        }
    }
}

void* SessionThread(void* arg)
{
    static_cast<CIncomeClient*>(arg)->Run();
    return nullptr;
}
}  // namespace

void (*g_pfListenerLeaving)(int bit) = nullptr;
void (*g_pfIncomeSending)(CIncomeClient& slot) = nullptr;

void StartListenerOnce(std::atomic<int>& running, const char* name, void* (*fn)(void*))
{
    std::lock_guard<std::mutex> g(StartLock());
    if (running)
        return;
    running = 1;
    if (!StartNamedThread(name, fn))
        running = 0;
}

void* TcpServerListenThread(void*) { return ListenMain(kTcpServer); }
void* PjlinkListenThread(void*) { return ListenMain(kPjlink); }

// ---- CProject: the slot choice and the attach are one step for both listeners.
void CProject::AttachIncomeSocket(int socket, int pjlinkMode)
{
    std::lock_guard<std::mutex> g(m_lockAttach);
    CIncomeClient* slot = &m_aIncomeClient[0];
    for (CIncomeClient& c : m_aIncomeClient) {
        if (c.m_nSocket < 0) {
            slot = &c;
            break;
        }
    }
    if (socket < 0)
        return;
    if (!slot->Stop()) {
        CloseSocket(socket);
        return;
    }
    slot->Begin(socket, pjlinkMode);
}

// ---- CIncomeClient
CIncomeClient::~CIncomeClient()
{
    if (m_nSocket >= 0)
        CloseSocket(m_nSocket);
}

bool CIncomeClient::Begin(int socket, int pjlinkMode)
{
    std::lock_guard<std::mutex> g(m_lockEnd);
    // The mode is in place before a sender can see the socket.
    m_bLinkMode = 0;
    m_bPjlinkMode = pjlinkMode;
    {
        SendLockHold hold(m_lockSend);
        m_bSendFailed = 0;
        m_nSocket = socket;
    }
    if (StartNamedThread(m_bPjlinkMode ? "PjlinkSession" : "TcpSession", SessionThread, this))
        return true;
    SendLockHold hold(m_lockSend);
    CloseSocket(socket);
    m_nSocket = -1;
    return false;
}

void CIncomeClient::Run()
{
    m_tmLastData.SetToNow();
    const int bit = m_bPjlinkMode ? SVC_PJLINK : SVC_TCPSERVER;
    const int fd = m_nSocket;  // only End changes it, from this thread
    unsigned char buffer[kSessionReadSize];
    while (!g_bQuit && !m_bStop && !m_bSendFailed && P().m_bNetControl && ServiceOn(bit)) {
        int n = readSK(fd, buffer, sizeof buffer);
        P().CheckActivity(n > 0);
        if (CheckIdle(n > 0) || n < 0)
            break;
        // The port completes every write before this session reads more:
        // a client faster than the line waits instead of losing bytes.
        if (n > 0)
            P().m_comm.Write(0, 0, reinterpret_cast<const char*>(buffer), n);
    }
    End();
}

void CIncomeClient::End()
{
    std::lock_guard<std::mutex> g(m_lockEnd);
    {
        SendLockHold hold(m_lockSend);
        int fd = m_nSocket.exchange(-1);
        if (fd >= 0)
            CloseSocket(fd);
    }
    m_bStop = 0;
    m_cvEnd.notify_all();
}

bool CIncomeClient::Send(const unsigned char* data, int len, bool pjlink)
{
    if (!data || len < 0)
        return false;
    if (g_pfIncomeSending)
        g_pfIncomeSending(*this);
    SendLockHold hold(m_lockSend);
    const int fd = m_nSocket;
    if (fd < 0 || (m_bPjlinkMode != 0) != pjlink || m_bSendFailed)
        return false;
    if (writeSK(fd, data, static_cast<unsigned>(len)) == len)
        return true;
    // The client took nothing for a whole send wait, or went: the stream may
    // end part-way through a frame, and every later frame would wait for it
    // again. The session ends: no more is sent to it, and the shutdown wakes
    // its thread, which closes the socket and frees the slot.
    m_bSendFailed = 1;
    shutdown(fd, SHUT_RDWR);
    LnpLogError("%s session in slot %d: %d bytes not sent whole, session ended\n",
                m_bPjlinkMode ? "PJLink" : "raw bridge", m_nSlot, len);
    return false;
}

bool CIncomeClient::Stop()
{
    std::unique_lock<std::mutex> g(m_lockEnd);
    if (m_nSocket < 0)
        return true;
    m_bStop = 1;
    return m_cvEnd.wait_for(g, std::chrono::seconds(kStopWaitSeconds), [this] { return m_nSocket < 0; });
}

bool CIncomeClient::IsFree()
{
    std::lock_guard<std::mutex> g(m_lockEnd);
    return m_nSocket < 0;
}

bool CIncomeClient::CheckIdle(bool gotData)
{
    if (!m_bPjlinkMode)
        return false;
    CMyTime now;
    if (gotData) {
        m_tmLastData = now;
        return false;
    }
    if ((now - m_tmLastData).GetTotalSeconds(1) < kPjlinkIdleSeconds)
        return false;
    m_tmLastData = now;
    return true;
}
