/*
 * Carries a byte stream over TCP, either as a client that connects out or as a server that serves
 * one peer at a time. Reads and writes on both sides call Open first, so a connection dropped
 * after an error or a silence is replaced on a later call. On the server side a detached thread
 * accepts connections and leaves the newest in m_fdPending; Open moves it to m_fd, which the reads
 * and writes use. These slots change hands by atomic exchange, so whoever takes a descriptor out
 * is the one that closes it.
 */
#include "base/CommTCP.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/CommHooks.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SockUtil.h"

namespace {

const int kConnectWaitMs = 5000;
const int kTcpMaxEmptyReads = 6;   // the 7th empty read in a row closes
const int kSvrDropAfterEmpty = 51; // empty reads before a silent client is dropped

// Accepted sockets are blocking, as accept4 is not given SOCK_NONBLOCK, so these limits are what
// end a stalled send or receive on them after 2 s.
void SetSocketTimeouts(int fd)
{
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// ---- client

CCommTCP::~CCommTCP()
{
    Close(0, 0);
}

int CCommTCP::Open(int, int)
{
    if (g_bCommQuit)
        return 0;
    if (m_fd >= 0)
        return 1;
    CMyString ip;
    if (CommResolveHostToIp(m_strHost.GetString(), ip) != 0) {
        LnpLogError("tcp: cannot resolve [%s]\n", m_strHost.GetString());
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_nTcpPort));
    if (inet_pton(AF_INET, ip.GetString(), &addr.sin_addr) != 1)
        return 0;

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Set before connect, which then returns at once with EINPROGRESS; the wait below is bounded
    // by kConnectWaitMs instead of the system's much longer limit.
    SetFdNonBlocking(fd);
    SetSocketTimeouts(fd);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
        LnpLogError("tcp: connect to %s:%d failed (%s)\n", ip.GetString(), m_nTcpPort, strerror(errno));
        CloseSocket(fd);
        return 0;
    }
    if (r != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded. When the wait itself runs out, err is still 0 and the log says "time-out".
        if (WaitFdWritable(fd, kConnectWaitMs) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            LnpLogError("tcp: no connection to %s:%d (%s)\n", ip.GetString(), m_nTcpPort,
                        err ? strerror(err) : "time-out");
            CloseSocket(fd);
            return 0;
        }
    }
    // Stored only once connected: a failed attempt leaves -1, so the next call tries again from
    // the start.
    m_fd = fd;
    return 1;
}

int CCommTCP::Close(int, int)
{
    if (m_fd >= 0) {
        CloseSocket(m_fd);
        m_fd = -1;
    }
    return 1;
}

int CCommTCP::Read(int, int, char* buffer, int size)
{
    if (!Open(0, 0))
        return 0;
    int n = readSK(m_fd, buffer, size > 0 ? static_cast<unsigned>(size) : 0u);
    if (n < 1) {
        // Counts the empty reads before this one: the first sees 0, the seventh sees 6 and closes.
        // The next Read then connects anew.
        int before = m_nNoData++;
        if (before >= kTcpMaxEmptyReads) {
            m_nNoData = 0;
            Close(0, 0);
        }
    } else {
        m_nNoData = 0;
    }
    return n < 0 ? 0 : n;
}

int CCommTCP::Write(int, int, const char* data, int length)
{
    if (!Open(0, 0))
        return 0;
    int n = writeSK(m_fd, data, length > 0 ? static_cast<unsigned>(length) : 0u);
    // A write of no bytes also yields nothing sent, but says nothing about the connection, so it
    // does not close it.
    if (n <= 0 && length > 0)
        Close(0, 0);
    return n;
}

// ---- server for one client

CCommTCPSvr::~CCommTCPSvr()
{
    Close(0, 0);
}

void* CCommTCPSvr::AcceptThread(void* arg)
{
    pthread_detach(pthread_self());
    pthread_setname_np(pthread_self(), "TcpSvrAccept");
    static_cast<CCommTCPSvr*>(arg)->AcceptLoop();
    return nullptr;
}

void CCommTCPSvr::AcceptLoop()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // accept4 must not block, or the loop would not see the stop flags until another client
        // came.
        SetFdNonBlocking(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(m_nListeningPort));
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 5) != 0) {
            LnpLogError("tcp server: cannot listen on port %d (%s)\n", m_nListeningPort, strerror(errno));
            close(fd);
            fd = -1;
        } else {
            socklen_t len = sizeof addr;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
                m_nBoundPort = ntohs(addr.sin_port);
        }
    }
    m_fdListen = fd;
    // The listening socket is this thread's: only it closes it, after the
    // loop, so it is never used after being closed.
    while (fd >= 0 && !g_bCommQuit && !m_bStopAccept) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            SleepMs(1);
            continue;
        }
        SetSocketTimeouts(c);
        // The newest connection wins. One that Open has not yet taken is displaced and closed
        // here.
        int old = m_fdPending.exchange(c);
        if (old >= 0)
            CloseSocket(old);
    }
    if (fd >= 0)
        close(fd);
    m_fdListen = -1;
    m_nBoundPort = 0;
    // Cleared last, because Close waits for it and Open may start another thread as soon as it is
    // 0; that thread writes the same fields.
    m_bAcceptRunning = 0;
}

int CCommTCPSvr::Open(int, int)
{
    if (g_bCommQuit)
        return 0;
    if (!m_bAcceptRunning) {
        // Raised before the thread exists, so another Open before it runs does not start a second
        // one. A thread that could not listen clears it again, and the next Open retries.
        m_bAcceptRunning = 1;
        m_bStopAccept = 0;
        pthread_t t;
        if (pthread_create(&t, nullptr, AcceptThread, this) != 0)
            m_bAcceptRunning = 0;
    }
    int pending = m_fdPending.exchange(-1);
    if (pending >= 0) {
        int old = m_fd.exchange(pending);
        if (old >= 0)
            CloseSocket(old);
    }
    return m_fd >= 0 ? 1 : 0;
}

int CCommTCPSvr::Close(int, int)
{
    m_bStopAccept = 1;
    WaitForFlag(&m_bAcceptRunning, 0, 60000, 100);
    m_bAcceptRunning = 0;
    m_fdListen = -1;
    int fd = m_fd.exchange(-1);
    if (fd >= 0)
        CloseSocket(fd);
    // Emptied after the wait, since the accept thread can still store a connection here until it
    // ends.
    fd = m_fdPending.exchange(-1);
    if (fd >= 0)
        CloseSocket(fd);
    return 1;
}

int CCommTCPSvr::ReadRaw(int, int, char* buffer, int size)
{
    if (!Open(0, 0))
        return 0;
    int n = readSK(m_fd, buffer, size > 0 ? static_cast<unsigned>(size) : 0u);
    if (n < 1 && m_nEmptyReads >= kSvrDropAfterEmpty) {
        // Only the client goes; the accept thread keeps listening, and the next Open can take a
        // pending connection.
        int fd = m_fd.exchange(-1);
        if (fd >= 0)
            CloseSocket(fd);
    }
    return n;
}

int CCommTCPSvr::Write(int, int, const char* data, int length)
{
    if (!Open(0, 0))
        return 0;
    int n = writeSK(m_fd, data, length > 0 ? static_cast<unsigned>(length) : 0u);
    if (n <= 0) {
        int fd = m_fd.exchange(-1);
        if (fd >= 0)
            CloseSocket(fd);
    }
    return n;
}
