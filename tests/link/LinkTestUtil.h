// Small helpers shared by the link tests.
#pragma once
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "link/LnpDesc.h"
#include "link/LnpPort.h"
#include "link/SdkSettings.h"
#include "support/StdoutCapture.h"

using Bytes = std::vector<unsigned char>;

// The big-endian 16-bit value at off.
inline uint16_t U16(const Bytes& b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }

// An update request (type 0x05), as either end of a link sends it.
const Bytes kUpdateRequest = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
// The program-ready message (type 0x0F) the device sends a peer that connected.
const Bytes kProgramReady = {0x0F, 0x00, 0x01, 0x02};

// A connected pair of stream sockets: `dev` for the descriptor, `peer` for the test.
struct SockPair {
    int dev = -1;
    int peer = -1;
    SockPair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            dev = sv[0];
            peer = sv[1];
        }
    }
    ~SockPair()
    {
        if (peer >= 0)
            close(peer);
    }
    void nonBlockingDev() const { fcntl(dev, F_SETFL, fcntl(dev, F_GETFL, 0) | O_NONBLOCK); }
    void send(const Bytes& b) const { ::send(peer, b.data(), b.size(), MSG_NOSIGNAL); }
    // The first bytes within ms, and what follows them without a pause.
    Bytes recvWithin(int ms) const
    {
        struct pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        return recvAll(50);
    }
    // Everything that arrives within ms of quiet.
    Bytes recvAll(int ms = 200) const
    {
        Bytes out;
        unsigned char buf[4096];
        struct pollfd p = {peer, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            const ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

// Sets one of the link waits for the life of the object.
class ScopedLinkWait {
public:
    ScopedLinkWait(int LnpTimings::*wait, int ms) : m_wait(wait), m_saved(g_lnpTimings.*wait)
    {
        g_lnpTimings.*wait = ms;
    }
    ~ScopedLinkWait() { g_lnpTimings.*m_wait = m_saved; }

private:
    int LnpTimings::*m_wait;
    int m_saved;
};

// Claims the host-table entry of the host type for the socket and sets the
// state (the descriptor owns the socket from here; teardown closes it).
inline ACTIVE_SOCKET_DESC* AttachDesc(int hostType, int sock, int state, int devType)
{
    ACTIVE_SOCKET_DESC* d = example_Create_HostDataStruct(hostType, sock);
    d->State = state;
    d->DevType = devType;
    d->InUse = 1;
    d->ClientRole = hostType == eHOST_CONTROLSYS ? 1 : 0;
    lnp_reset_desc_common(d);
    return d;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An LNP message of the type with `len` payload bytes of value `fill`.
inline Bytes Msg(unsigned char type, size_t len, unsigned char fill = 0x11)
{
    Bytes m = {type, (unsigned char)(len >> 8), (unsigned char)len};
    m.insert(m.end(), len, fill);
    return m;
}
