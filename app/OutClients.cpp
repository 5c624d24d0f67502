// Outbound client sessions: #1 keeps a TCP connection to the configured
// server, #3 a UDP endpoint on the "amx" host and ports. What they receive
// goes to the display; the display's frames come back through the serial
// receive router; both send the AMX beacon every 40 s.
//
// Connecting happens only in the session's own thread, bounded by 5 s; the
// dispatch thread that sends display frames never connects and never waits
// for a peer to accept.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/AppServices.h"
#include "app/Project.h"
#include "app/Startup.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SockUtil.h"

namespace {
constexpr int kReadSize = 512;
// A connect waits this long for the peer; a failed one is tried again after
// the pause, and so is a connection ended by that many reads without data.
constexpr int kConnectWaitMs = 5000, kRetryPauseMs = 1000, kMaxEmptyReads = 12;
constexpr int kUdpReadWaitMs = 2000;
constexpr int kNoNetControlPauseMs = 1000;
constexpr int kBeaconSeconds = 40;
// A PJLink search and the start of its answer (then the MAC text and CR).
const char kSearch[] = "%2SRCH\r", kSearchAnswer[] = "%2ACKN=";

CProject& P() { return *g_pProject; }

bool ServiceOn(int bit) { return (P().m_nServiceMask & bit) != 0; }

// A TCP connection to ip:port, at most waitMs for the peer to accept; -1 when
// it did not take (refused, unreachable, no answer, or no IPv4 address).
int ConnectBounded(const CMyString& host, int port, int waitMs)
{
    CMyString ip;
    ResolveHostToIp(host.GetString() ? host.GetString() : "", ip);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.GetString() ? ip.GetString() : "", &a.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    SetFdNonBlocking(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    int err = errno;
    if (err == EINPROGRESS && WaitFdWritable(fd, waitMs) == 1) {
        // Writable also means the attempt failed: the outcome is SO_ERROR.
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return fd;
    }
    close(fd);
    return -1;
}

void* ClientThread(void* arg)
{
    static_cast<COutLintClient*>(arg)->Run();
    return nullptr;
}
}  // namespace

COutLintClient::~COutLintClient()
{
    if (m_nSocket >= 0)
        CloseSocket(m_nSocket);
}

bool COutLintClient::Start()
{
    return StartNamedThread(m_bUdpMode ? "UdpClient" : "TcpClient", ClientThread, this);
}

int COutLintClient::ServiceBit() const { return m_bUdpMode ? SVC_AMX : SVC_TCPCLIENT; }

int COutLintClient::Connect()
{
    if (m_bUdpMode) {
        SendLockHold hold(m_lockSend);
        if (m_bReopen) {
            m_udp.Close(0, 0);
            m_bReopen = 0;
        }
        return m_udp.Open(0, 0) ? 1 : 0;
    }
    return ConnectTcp();
}

int COutLintClient::ConnectTcp()
{
    CMyString host = P().GetText(&CProject::m_strServerIp);
    int port = P().m_nServerPort;
    if (m_nSocket >= 0 && (port != m_nPort || std::string(host.GetString() ? host.GetString() : "") !=
                                                   (m_strHost.GetString() ? m_strHost.GetString() : "")))
        CloseTcp();
    if (m_nSocket >= 0)
        return 2;
    m_strHost = host;
    m_nPort = port;
    int fd = ConnectBounded(host, port, kConnectWaitMs);
    if (fd < 0)
        return 0;
    SendLockHold hold(m_lockSend);
    m_nSocket = fd;
    m_bSendFailed = 0;
    return 1;
}

void COutLintClient::CloseTcp()
{
    SendLockHold hold(m_lockSend);
    if (m_nSocket >= 0)
        CloseSocket(m_nSocket);
    m_nSocket = -1;
    m_nEmptyReads = 0;
}

int COutLintClient::Read(unsigned char* buffer, int size)
{
    if (!m_bUdpMode) {
        if (!Connect())
            return 0;
        int n = readSK(m_nSocket, buffer, static_cast<unsigned>(size));
        if (n < 0)
            CloseTcp();
        return n;
    }
    // A descriptor of its own: a failed send may close and re-make the
    // transport's socket meanwhile.
    int fd;
    {
        SendLockHold hold(m_lockSend);
        fd = m_udp.m_fd >= 0 ? fcntl(m_udp.m_fd, F_DUPFD_CLOEXEC, 0) : -1;
    }
    if (fd < 0)
        return 0;
    ssize_t n = 0;
    if (WaitFdReadable(fd, kUdpReadWaitMs) == 1)
        n = recv(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    close(fd);
    return n > 0 ? static_cast<int>(n) : 0;
}

int COutLintClient::Write(const unsigned char* data, int len)
{
    if (m_bUdpMode) {
        if (m_bReopen) {
            m_udp.Close(0, 0);
            m_bReopen = 0;
        }
        return m_udp.Write(0, 0, reinterpret_cast<const char*>(data), len);
    }
    if (m_nSocket < 0 || m_bSendFailed)
        return -1;
    int sent = writeSK(m_nSocket, data, static_cast<unsigned>(len));
    if (sent != len) {
        // The stream is broken; the session's thread sees the end at its
        // next read, closes and connects again.
        m_bSendFailed = 1;
        shutdown(m_nSocket, SHUT_RDWR);
        LnpLogError("raw TCP client: %d bytes not sent whole, connection ended\n", len);
        return sent < 0 ? -1 : sent;
    }
    m_nEmptyReads = 0;
    return sent;
}

bool COutLintClient::Send(const unsigned char* data, int len)
{
    if (!data || len < 0)
        return false;
    SendLockHold hold(m_lockSend);
    return Write(data, len) == len;
}

bool COutLintClient::SendIfServiceEnabled(const unsigned char* data, int len)
{
    if (m_bLinkMode || !ServiceOn(ServiceBit()))
        return false;
    return Send(data, len);
}

bool COutLintClient::OnData(const unsigned char* data, int len)
{
    m_nEmptyReads = 0;
    if (m_bUdpMode && StartsWithText(data, len, kSearch)) {
        CMyString mac;
        GetBrLanField("HWaddr ", mac);
        std::string answer = std::string(kSearchAnswer) + (mac.GetString() ? mac.GetString() : "") + "\r";
        Send(reinterpret_cast<const unsigned char*>(answer.data()), static_cast<int>(answer.size()));
        return true;
    }
    P().m_comm.Write(0, 0, reinterpret_cast<const char*>(data), len);
    return true;
}

bool COutLintClient::CountEmptyRead()
{
    LnpLog("nNoDataCount=%d\n", m_nEmptyReads.load());
    if (m_nEmptyReads++ < kMaxEmptyReads - 1)
        return true;
    m_nEmptyReads = 0;
    return false;
}

void COutLintClient::Beacon()
{
    CMyTime now;
    if (!P().m_bAmxBeacon || (now - m_tmBeacon).GetTotalSeconds(1) < kBeaconSeconds)
        return;
    const CMyString& text = P().m_strAmxBeacon;
    int len = text.GetString() ? static_cast<int>(text.GetLength()) : 0;
    if (len > 0 && Send(reinterpret_cast<const unsigned char*>(text.GetString()), len))
        m_nEmptyReads = 0;
    m_tmBeacon = now;
}

void COutLintClient::Run()
{
    m_tmBeacon.SetToNow();
    while (!g_bQuit) {
        while (!g_bQuit && ServiceOn(ServiceBit())) {
            if (!P().m_bNetControl) {
                CloseTcp();
                SleepMs(kNoNetControlPauseMs);
                continue;
            }
            if (!Connect()) {
                SleepMs(kRetryPauseMs);
                continue;
            }
            unsigned char buffer[kReadSize] = {};
            int n = Read(buffer, sizeof buffer);
            P().CheckActivity(n > 0);
            bool goOn = n > 0 ? OnData(buffer, n) : CountEmptyRead();
            Beacon();
            if (!goOn)
                break;
        }
        CloseTcp();
        SleepMs(kRetryPauseMs);
    }
}
