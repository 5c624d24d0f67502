/*
 * Exchanges datagrams over IPv4, sending to one configured host and port and receiving on a local
 * port of all interfaces. Reads and writes open the socket on demand; Open also prepares the bind
 * and destination addresses and a first value for the sender's address, which every successful
 * receive then replaces.
 */
#include "base/CommUDP.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SockUtil.h"

namespace {
const int kBindAttempts = 10000;
const int kReceiveWaitMs = 2000;
}  // namespace

CCommUDP::~CCommUDP()
{
    Close(0, 0);
}

int CCommUDP::Open(int, int)
{
    if (g_bCommQuit)
        return 0;
    if (m_fd >= 0)
        return 1;

    in_addr host{};
    bool broadcast = m_strHost == "0.0.0.0";
    // Names are not resolved here. Checking before the socket is created leaves nothing to close
    // on failure.
    if (inet_pton(AF_INET, m_strHost.GetString(), &host) != 1) {
        LnpLogError("udp: host [%s] is no IPv4 address\n", m_strHost.GetString());
        return 0;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    m_fd = fd;

    memset(&m_addrBind, 0, sizeof m_addrBind);
    m_addrBind.sin_family = AF_INET;
    m_addrBind.sin_addr.s_addr = htonl(INADDR_ANY);
    m_addrBind.sin_port = htons(static_cast<uint16_t>(m_nLocalPort));

    int on = 1;
    // Takes effect only when set before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    memset(&m_addrFrom, 0, sizeof m_addrFrom);
    m_addrFrom.sin_family = AF_INET;
    m_addrFrom.sin_addr = host;
    m_addrFrom.sin_port = htons(static_cast<uint16_t>(m_nLocalPort));

    // Outgoing multicast through eth0. A device without that interface (or a
    // host that is no group) still sends through the routing table.
    ip_mreqn mreq{};
    mreq.imr_multiaddr = host;
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
    mreq.imr_ifindex = static_cast<int>(if_nametoindex("eth0"));
    if (mreq.imr_ifindex == 0 || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0)
        LnpLog("udp: multicast interface eth0 not set, sending by route\n");

    memset(&m_addrDest, 0, sizeof m_addrDest);
    m_addrDest.sin_family = AF_INET;
    m_addrDest.sin_addr = host;
    m_addrDest.sin_port = htons(static_cast<uint16_t>(m_nRemotePort));

    if (broadcast) {
        m_addrDest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        m_addrFrom.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        // Without this option the system refuses to send to the broadcast address.
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }

    for (int i = 0; i < kBindAttempts; ++i) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&m_addrBind), sizeof m_addrBind) == 0)
            break;
        // Logged on the first attempt only, so a busy port does not write thousands of equal
        // lines.
        if (errno == EADDRINUSE && i == 0)
            LnpLogError("udp: local port %d in use\n", m_nLocalPort);
    }

    timeval tv{2, 0};
    // Backs up the poll in RecvFrom: Linux can report a datagram and then discard it for a bad
    // checksum, and the blocking recvfrom would otherwise wait on without limit.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return m_fd >= 0 ? 1 : 0;
}

int CCommUDP::Close(int, int)
{
    if (m_fd >= 0) {
        CloseSocket(m_fd);
        m_fd = -1;
    }
    return 1;
}

int CCommUDP::RecvFrom(char* buffer, int size)
{
    if (size <= 0)
        return 0;
    int ready = WaitFdReadable(m_fd, kReceiveWaitMs);
    if (ready <= 0)
        return ready;
    socklen_t len = sizeof m_addrFrom;
    // Received into a local, so a failed receive keeps the previous sender in m_addrFrom.
    sockaddr_in from{};
    ssize_t r;
    do {
        // One call takes one datagram; what does not fit in size bytes is lost. An empty datagram
        // gives 0, like a wait that ran out.
        r = recvfrom(m_fd, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&from), &len);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    m_addrFrom = from;
    return static_cast<int>(r);
}

int CCommUDP::ReadRaw(int, int, char* buffer, int size)
{
    if (!Open(0, 0))
        return 0;
    return RecvFrom(buffer, size);
}

int CCommUDP::Write(int, int, const char* data, int length)
{
    if (!Open(0, 0))
        return 0;
    int sent = 0;
    while (sent < length) {
        ssize_t r = sendto(m_fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&m_addrDest), sizeof m_addrDest);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            LnpLogError("udp: send to port %d failed (%s)\n", m_nRemotePort, strerror(errno));
            // The socket is replaced at once, but the data is not sent again: the caller gets the
            // bytes sent so far, 0 when the first send failed.
            Close(0, 0);
            Open(0, 0);
            return sent;
        }
        sent += static_cast<int>(r);
    }
    return sent;
}
