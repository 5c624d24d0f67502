#include "link/LnpPort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Log.h"
#include "link/LinkTls.h"
#include "link/LnpAppBridge.h"
#include "link/LnpAppLock.h"
#include "link/LnpMessage.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SkyqHooks.h"

std::atomic<int> receivedEndOfUpdate{0};
std::atomic<uint32_t> g_nLastHostQueryAddress{0};
char g_szExampleMacText[256] = "00.10.7F.00.00.01";

namespace {
std::mutex g_tableLock;  // claim, look-up and release of host-table entries
std::mutex g_textLock;  // the discovery host name
char g_adHostname[65] = "";
std::atomic<int> g_nDiscoverySocket{-1};
// Never destroyed: detached link threads may still take them while the
// process exits.
LnpAppLock& g_lockControlSys = *new LnpAppLock;
LnpAppLock& g_lockOrvane = *new LnpAppLock;
LnpAppLock& g_lockDiscovery = *new LnpAppLock;
const unsigned char kExampleMac[6] = {0x00, 0x10, 0x7F, 0x00, 0x00, 0x01};
}  // namespace

bool LnpWaitFd(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    for (;;) {
        const int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

namespace {
// Sends all len bytes: len, or -1 when the socket stayed full for a whole
// send wait or the send failed (possibly after part of the bytes went out).
int PlainSend(int fd, const unsigned char* data, int len)
{
    int sent = 0;
    while (sent < len) {
        const ssize_t r = send(fd, data + sent, (size_t)(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += (int)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && LnpWaitFd(fd, POLLOUT, g_lnpTimings.sendWaitMs))
            continue;
        return -1;
    }
    return sent;
}

// A message that did not go out whole may have left its head in the stream,
// and the peer would read the next message as its rest. The socket is shut
// down so that nothing more goes out and the link thread's next pass finds
// the link lost and tears it down. Called under the send lock.
void DropLinkAfterFailedSend(ACTIVE_SOCKET_DESC* desc, int length)
{
    LnpLogError("SendToHost: message of %d bytes not sent whole, link dropped\r\n", length);
    desc->SendDropped = 1;
    shutdown(desc->Socket, SHUT_RDWR);
}

// The application lock a claim of a host type's descriptor holds, from
// before the table lock (the order is application lock, table lock, send
// lock) until the claim is done: the link thread of the last connection
// parses the buffer under it, and the claim clears the buffer with every
// other field. Waited for as the link's other holders wait (LnpAppHold);
// re-entrant, so a caller that holds it already goes on. The cloud link's
// lock is not here: its starter holds it around the claim
// (cloud/SkyqLink.cpp).
int NoAppLock(int) { return 0; }
int NoAppUnlock() { return 0; }
const struct {
    LnpLockHook lock;
    LnpUnlockHook unlock;
} kClaimLocks[LNP_HOST_TYPE_COUNT] = {
    {example_mutex_lock_controlsys_app, example_mutex_unlock_controlsys_app},  // eHOST_CONTROLSYS
    {example_mutex_lock_orvane_app, example_mutex_unlock_orvane_app},          // eHOST_ORVANE
    {NoAppLock, NoAppUnlock},                                                  // eHOST_QELTRA
};

// Under the table lock: entry i and its descriptor for a new connection on
// sock, with the descriptor's next generation.
ACTIVE_SOCKET_DESC* TakeEntry(int i, int hostType, ACTIVE_SOCKET_DESC* d, int sock, unsigned* gen)
{
    std::lock_guard<std::recursive_mutex> sl(d->SendLock);
    g_HostDataStruct[i] = {sock, hostType, d};
    d->ClearFields();
    d->Socket = sock;
    const unsigned g = d->Generation.load() + 1;
    d->Generation = g;
    if (gen)
        *gen = g;
    return d;
}
}  // namespace

ACTIVE_SOCKET_DESC* example_Create_HostDataStruct(int hostType, int sock, unsigned* gen)
{
    const int i = lnp_host_index(hostType);
    ACTIVE_SOCKET_DESC* d = lnp_desc_of_host(hostType);
    if (i < 0 || !d)
        return nullptr;
    const LnpAppHold app(kClaimLocks[i].lock, kClaimLocks[i].unlock);
    std::lock_guard<std::mutex> lk(g_tableLock);
    return TakeEntry(i, hostType, d, sock, gen);
}

ACTIVE_SOCKET_DESC* example_Claim_HostDataStruct(int hostType, int sock, unsigned* gen)
{
    const int i = lnp_host_index(hostType);
    ACTIVE_SOCKET_DESC* d = lnp_desc_of_host(hostType);
    if (i < 0 || !d || sock < 0)
        return nullptr;
    const auto held = [&] { return d->Socket >= 0 || g_HostDataStruct[i].Desc; };
    {
        // A claim refused is refused at once, without waiting for the
        // application lock that the holder's parse may keep for a while.
        std::lock_guard<std::mutex> lk(g_tableLock);
        if (held())
            return nullptr;
    }
    const LnpAppHold app(kClaimLocks[i].lock, kClaimLocks[i].unlock);
    std::lock_guard<std::mutex> lk(g_tableLock);
    if (held())
        return nullptr;
    return TakeEntry(i, hostType, d, sock, gen);
}

ACTIVE_SOCKET_DESC* example_ConnectedHost_DataStruct(int hostType)
{
    const int i = lnp_host_index(hostType);
    if (i < 0)
        return nullptr;
    std::lock_guard<std::mutex> lk(g_tableLock);
    const LnpHostEntry e = g_HostDataStruct[i];
    if (!e.Desc || e.Socket < 0 || !SocketValid(e.Socket))
        return nullptr;
    return e.Desc;
}

// What a teardown sees of the reading threads.
struct LnpReaderAccess {
    // The reader of this thread, when it reads the connection desc holds now.
    static LnpConnectionReader* Here(const ACTIVE_SOCKET_DESC* desc);
    static thread_local LnpConnectionReader* t_reader;
};
thread_local LnpConnectionReader* LnpReaderAccess::t_reader = nullptr;

LnpConnectionReader* LnpReaderAccess::Here(const ACTIVE_SOCKET_DESC* desc)
{
    LnpConnectionReader* r = t_reader;
    return r && r->m_desc == desc && r->m_gen == desc->Generation && r->m_sock == desc->Socket ? r : nullptr;
}

LnpConnectionReader::LnpConnectionReader(ACTIVE_SOCKET_DESC* desc, int sock, unsigned gen)
    : m_desc(desc), m_sock(sock), m_gen(gen)
{
    std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
    if (!desc->HoldsConnection(gen) || desc->Socket != sock) {
        m_closed = true;  // a teardown had it, and closed it: nobody read it yet
        return;
    }
    desc->ReaderGen = gen;
    LnpReaderAccess::t_reader = this;
}

void LnpConnectionReader::Done()
{
    if (m_done)
        return;
    m_done = true;
    {
        std::lock_guard<std::recursive_mutex> sl(m_desc->SendLock);
        if (LnpReaderAccess::t_reader == this)
            LnpReaderAccess::t_reader = nullptr;
        if (m_desc->ReaderGen == m_gen)
            m_desc->ReaderGen = 0;
        if (!m_closed && m_desc->HoldsConnection(m_gen) && m_desc->Socket == m_sock)
            m_desc->Socket = -1;  // not left to a later teardown, which would close it again
    }
    if (!m_closed)
        close(m_sock);
    m_closed = true;
}

namespace {
// Under the send lock: closes the socket the descriptor holds unless another
// thread reads it (that reader closes it); shut down either way.
void EndSocket(ACTIVE_SOCKET_DESC* desc)
{
    const int sock = desc->Socket;
    shutdown(sock, SHUT_RDWR);
    const unsigned reader = desc->ReaderGen;
    LnpConnectionReader* here = LnpReaderAccess::Here(desc);
    if (reader != 0 && reader == desc->Generation && !here)
        return;
    close(sock);
    if (here)
        here->Closed();
}

// held (when given): only while the descriptor holds that generation's
// connection.
int FreeHostEntry(int hostType, ACTIVE_SOCKET_DESC* desc, const unsigned* held)
{
    const int i = lnp_host_index(hostType);
    if (i < 0 || !desc)
        return -1;
    std::lock_guard<std::mutex> lk(g_tableLock);
    {
        // No send runs while the session is freed and the socket closed.
        std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
        if (held && !desc->HoldsConnection(*held))
            return -1;
        if (held)
            desc->State = eSOCKET_LNP_CONNECTION_BROKEN;
        if (desc->pSSL) {
            if (hostType == eHOST_CONTROLSYS || hostType == eHOST_QELTRA)
                LnpSkyqFreeSSLHandles(hostType);
            desc->pSSL = nullptr;
        }
        desc->SSLOn = 0;
        if (desc->Socket >= 0)
            EndSocket(desc);
        desc->Socket = -1;
    }
    if (g_HostDataStruct[i].Desc == desc || g_HostDataStruct[i].Desc == nullptr)
        g_HostDataStruct[i] = {-1, hostType, nullptr};
    return 0;
}
}  // namespace

int example_Free_ConnectedHost_DataStruct(int hostType, ACTIVE_SOCKET_DESC* desc)
{
    return FreeHostEntry(hostType, desc, nullptr);
}

bool lnp_free_desc_if_held(int hostType, ACTIVE_SOCKET_DESC* desc, unsigned gen)
{
    return FreeHostEntry(hostType, desc, &gen) == 0;
}

int example_SendToHost(int hostType, ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length)
{
    if (!desc || !data) {
        LnpLogError("SendToHost parameter error.");
        return -1;
    }
    if (length <= 0)
        return -1;
    if (data[0] != eHEARTBEAT && FlagFileExists(LNP_DEBUG_FLAG))
        LnpLog("send out %d size data:%s\n", length, LnpRedactedHex(data, (size_t)length).c_str());
    std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
    // A dropped link is not sent to again (nor said so again).
    if (desc->Socket < 0 || desc->SendDropped || (desc->SSLOn && !desc->pSSL))
        return -1;
    // One rule for TLS and plain links: the whole message (length) or a
    // negative result, and then the link is down.
    const int r = desc->SSLOn ? LnpTlsWrite(desc->pSSL, desc->Socket, data, length)
                              : PlainSend(desc->Socket, data, length);
    if (r == length)
        return r;
    DropLinkAfterFailedSend(desc, length);
    return r < 0 ? r : -1;
}

int lnp_desc_tls_pending(ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return 0;
    std::lock_guard<std::recursive_mutex> sl(desc->SendLock);  // as the reads take it
    return desc->SSLOn && desc->pSSL ? LnpTlsPending(desc->pSSL) : 0;
}

int lnp_desc_tls_partial(ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return 0;
    std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
    return desc->SSLOn && desc->pSSL ? LnpTlsPartial(desc->pSSL) : 0;
}

namespace {
// One read of the link's socket. held (when given): only while the
// descriptor holds that generation's connection, checked under the send lock
// in one step with the read; -1 when it does not.
int ReadLink(ACTIVE_SOCKET_DESC* desc, unsigned char* buf, int size, const unsigned* held)
{
    if (!desc || !buf) {
        LnpLogError("SocketRead parameter error.");
        return -1;
    }
    int r;
    // The link's TLS state is read under the send lock: a teardown on another
    // thread changes it under that lock.
    std::unique_lock<std::recursive_mutex> sl(desc->SendLock);
    if (held && !desc->HoldsConnection(*held))
        return -1;
    // A link a failed send dropped is lost to its reader too: the shut-down
    // socket may read as empty rather than ended.
    if (desc->SendDropped)
        return -1;
    if (desc->SSLOn) {
        // Still under the send lock: a session never reads and writes at once.
        if (!desc->pSSL)
            return -1;
        r = LnpTlsRead(desc->pSSL, buf, size);
        if (r <= 0)
            return r;
        LnpLog("SocketRead secure.");
    } else {
        const int sock = desc->Socket;
        // A plain read does not hold up the senders. The read of a thread that
        // knows its connection does not wait (MSG_DONTWAIT), so it runs under
        // the send lock: a teardown closes the socket under that lock, and the
        // number is this connection's until the receive is done, never one
        // that the next connection got in its place.
        if (!held)
            sl.unlock();
        LnpLog("SocketRead none secure.");
        r = (int)recv(sock, buf, (size_t)size, held ? MSG_DONTWAIT : 0);
        const int err = errno;
        if (sl.owns_lock())
            sl.unlock();
        if (r < 0) {
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
                LnpLog("recv = %d", err);
                return 0;
            }
            return -1;
        }
        if (r == 0)
            return 0;
    }
    LnpLog("BytesRead length : %d", r);
    // Dumped from the start of the receive buffer, where messages begin,
    // with credentials left out.
    if (buf >= desc->RxBuffer && buf < desc->RxBuffer + SOCK_RX_BUFFER_SIZE)
        LnpLogRedacted("", desc->RxBuffer, (size_t)(buf - desc->RxBuffer) + (size_t)r);
    return r;
}
}  // namespace

int example_SocketRead(ACTIVE_SOCKET_DESC* desc, unsigned char* buf, int size)
{
    return ReadLink(desc, buf, size, nullptr);
}

int lnp_read_held_desc(ACTIVE_SOCKET_DESC* desc, unsigned gen, unsigned char* buf, int size)
{
    return ReadLink(desc, buf, size, &gen);
}

int example_ControlSys_SSLOn() { return (int)LnpSettingGet(eLNP_CONTROLSYS_SSL_ON); }
int example_Set_ControlSys_SSLOn(int v) { LnpSettingSet(eLNP_CONTROLSYS_SSL_ON, v); return 0; }
int example_ControlSys_VerifyPeer() { return (int)LnpSettingGet(eLNP_CONTROLSYS_VERIFY); }
int example_Set_ControlSys_VerifyPeer(int v) { LnpSettingSet(eLNP_CONTROLSYS_VERIFY, v); return 0; }
int example_ControlSys_Changed() { return (int)LnpSettingGet(eLNP_CONTROLSYS_CHANGED); }
int example_Set_ControlSys_Changed(int v) { LnpSettingSet(eLNP_CONTROLSYS_CHANGED, v); return 0; }
const char* example_current_RoomID()
{
    thread_local std::string copy;
    copy = LnpSettingText(eLNP_ROOM_ID);
    return copy.c_str();
}
int example_Set_RoomID(const char* room)
{
    LnpSettingSetText(eLNP_ROOM_ID, room);
    return 0;
}
int example_Clear_RoomID()
{
    LnpSettingSetText(eLNP_ROOM_ID, nullptr);
    return 0;
}
int example_SKYQ_VerifyPeer() { return (int)LnpSettingGet(eLNP_SKYQ_VERIFY); }
int example_Set_SKYQ_VerifyPeer(int v) { LnpSettingSet(eLNP_SKYQ_VERIFY, v); return 0; }
int example_Server_VerifyPeer() { return (int)LnpSettingGet(eLNP_SERVER_VERIFY); }
int example_Set_Server_VerifyPeer(int v) { LnpSettingSet(eLNP_SERVER_VERIFY, v); return 0; }
int example_Server_Changed() { return (int)LnpSettingGet(eLNP_SERVER_CHANGED); }
int example_Set_Server_Changed(int v) { LnpSettingSet(eLNP_SERVER_CHANGED, v); return 0; }
int example_ServerSession_Changed() { return (int)LnpSettingGet(eLNP_SERVER_SESSION_CHANGED); }
int example_Set_ServerSession_Changed(int v) { LnpSettingSet(eLNP_SERVER_SESSION_CHANGED, v); return 0; }
int example_Server_SSLOn() { return (int)LnpSettingGet(eLNP_SERVER_SSL_ON); }
int example_Set_Server_SSLOn(int v) { LnpSettingSet(eLNP_SERVER_SSL_ON, v); return 0; }
int example_HandleControlSys_EndOfUpdate()
{
    receivedEndOfUpdate = 1;
    return 0;
}

void example_Set_AutoDiscoverySocket(int sock) { g_nDiscoverySocket = sock; }
int example_AutoDiscoverySocket() { return g_nDiscoverySocket; }

int example_OEM_SendDatagramTo(const unsigned char* data, int length, uint32_t ipv4, int port)
{
    if (!data || length <= 0)
        return 0;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(ipv4);
    const ssize_t r = sendto(g_nDiscoverySocket, data, (size_t)length, MSG_NOSIGNAL,
                             (const struct sockaddr*)&to, sizeof(to));
    if (r < 0) {
        LnpLogError("UDP sendto failed with error %s", strerror(errno));
        return -1;
    }
    return (int)r;
}

int example_OEM_HostnameQueryResponseReceived(const char* name, uint32_t ipv4)
{
    LnpLog("Host responsed to the query: %s", example_OEM_CovertIPAddressToString(ipv4));
    g_nLastHostQueryAddress = ipv4;
    return 0;
}

int example_OEM_DoAutoDiscovery_HostnameSet(const char* name)
{
    if (!name || strlen(name) > 64)
        return -1;
    std::lock_guard<std::mutex> lk(g_textLock);
    LnpCopyText(g_adHostname, 64, name);
    return 0;
}

const char* example_OEM_Hostname()
{
    thread_local std::string copy;
    std::lock_guard<std::mutex> lk(g_textLock);
    copy = g_adHostname;
    return copy.c_str();
}

int example_OEM_AutoDiscoveryEnabled() { return DevAutoDiscoveryEnabled; }

uint32_t example_OEM_DeviceIPv4Address()
{
    // The device's real address on br-lan, first octet most significant.
    struct in_addr a = {};
    const std::string text = DeviceTextOf(DeviceText::BrLanAddress);
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

int example_OEM_ResolveHostNameViaDNSServer(const char* name, uint32_t* outIpv4)
{
    if (name && outIpv4)
        LnpLogError("Host name can't be resoleved by DNS: %s", strerror(errno));
    return 0;
}

const char* example_OEM_CovertIPAddressToString(uint32_t ipv4)
{
    static thread_local char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF,
             (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
    return text;
}

const char* example_OEM_ControlSys_IPAddress()
{
    thread_local std::string copy;
    copy = LnpControlSysAddress();
    LnpLog("OEM Get IP Address: %s", copy.c_str());
    return copy.c_str();
}

const char* example_OEM_ControlSys_HostName() { return ""; }
const char* example_MacAddressString() { return g_szExampleMacText; }
const unsigned char* example_IPv4MACAddress() { return kExampleMac; }

int example_mutex_lock_controlsys_app(int t) { return g_lockControlSys.Lock(t); }
int example_mutex_unlock_controlsys_app() { return g_lockControlSys.Unlock(); }
int example_mutex_lock_orvane_app(int t) { return g_lockOrvane.Lock(t); }
int example_mutex_unlock_orvane_app() { return g_lockOrvane.Unlock(); }
int example_mutex_lock_autodiscovery_app(int t) { return g_lockDiscovery.Lock(t); }
int example_mutex_unlock_autodiscovery_app() { return g_lockDiscovery.Unlock(); }
