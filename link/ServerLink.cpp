// The server link: one Orvane or Qeltra host at a time on ServerSocketDesc.
#include "link/ServerLink.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Log.h"
#include "link/LinkTls.h"
#include "link/LnpAppBridge.h"
#include "link/LnpMessage.h"
#include "link/LnpPort.h"
#include "link/LnpRecv.h"
#include "link/Lumanet.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

namespace {
// A host on a TLS server link with authentication on counts as connected
// only once it has authenticated: until then it gets no feedback (the link is
// not established) and its joins are discarded. Only the thread holding the
// descriptor changes these.
std::atomic<int> g_hostAuthenticated{0};
std::atomic<int> g_connectAccepted{0};

bool MustAuthenticate(const ACTIVE_SOCKET_DESC* d) { return server_authentication_on && d->SSLOn; }

// Whether what the host sends counts (and what is sent to it may go out).
bool HostMayTalk(const ACTIVE_SOCKET_DESC* d) { return !MustAuthenticate(d) || g_hostAuthenticated; }

// The link is established once the connect request was accepted and, where
// asked for, the host has authenticated (in either order).
void EstablishWhenReady(ACTIVE_SOCKET_DESC* d)
{
    if (!g_connectAccepted || !HostMayTalk(d) || d->State == eSOCKET_LNP_CONNECTION_ESTABLISHED)
        return;
    d->State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
    LnpLog("-->eSOCKET_LNP_CONNECTION_ESTABLISHED");
}

void TearDown(ACTIVE_SOCKET_DESC* d)
{
    d->State = eSOCKET_LNP_CONNECTION_BROKEN;
    d->NumBytesInRxBuffer = 0;
    lnp_free_server_desc(d);
}

int OnConnect(ACTIVE_SOCKET_DESC* d, const unsigned char* m, size_t size)
{
    const LnpConnectRequest req = LnpReadConnect(m, size);
    bool refuse = false;
    if (!lnp_check_server_ipid(eHOST_ORVANE, (int)req.ipid)) {
        LnpLogError("Invalid IPId (0x%02X)!!!", req.ipid);
        refuse = true;
    }
    int respMode = 0;
    if (server_authentication_on)
        respMode = d->SSLOn ? 0x40 : 2;
    d->LocalIPID = (uint16_t)req.ipid;
    if (req.length < 7)
        refuse = true;
    const int flags = LnpTakeConnectOptions(d, req);
    if (refuse || respMode == 2) {
        if (!refuse && (req.mode & 0x40))
            lnp_send_server_resp(d, eCONNECT_RESPONSE, 0xFFFF, 2, flags);
        else
            lnp_send_server_resp(d, eDISCONNECT_RESPONSE, 0xFFFF, 2, -1);
        TearDown(d);
        return 1;
    }
    if (lnp_send_server_resp(d, eCONNECT_RESPONSE, 0, respMode, flags) < 1) {
        LnpLogError("server send [eSOCKET_LNP_CONNECTION_ESTABLISHED] fail,close connection");
        TearDown(d);
        return 1;
    }
    g_connectAccepted = 1;
    if (!HostMayTalk(d))
        LnpLog("LNP server: waiting for the host to authenticate");
    EstablishWhenReady(d);
    return 0;
}

int OnAuthenticate(ACTIVE_SOCKET_DESC* d, const unsigned char* m, size_t size)
{
    const unsigned handle = LnpHandleOf(m, size);
    const std::string text = size > 5 ? std::string((const char*)m + 5, size - 5) : std::string();
    if (!OEM_ValidateUserLocal(text.c_str())) {
        LnpLogError("eAUTHENTICATE: failed");
        lnp_send_server_resp(d, eAUTHENTICATE_RESPONSE, (int)handle, 0, -1);
        TearDown(d);
        return 1;
    }
    if (!d->SSLOn)
        LnpLog("eAUTHENTICATE: LNP server side SSL is off");
    g_hostAuthenticated = 1;
    lnp_send_server_resp(d, eAUTHENTICATE_RESPONSE, (int)handle, 4, -1);
    EstablishWhenReady(d);
    return 0;
}

int OnData(ACTIVE_SOCKET_DESC* d, unsigned char* m, size_t size)
{
    if (!HostMayTalk(d)) {
        LnpLogError("Rx:eDATA before authentication ... Discarding");
        return 0;
    }
    // Wait for the lock while the link is up: a command from the host is
    // never dropped because a feedback sender held the lock.
    while (oem_mutex_lock_orvane_app(10) != 0) {
        if (g_bExit || d->Socket < 0) {
            LnpLogError("Error: get the mutex timeout for ParseDeviceMessage at LNP server.");
            oem_mutex_unlock_orvane_app();
            return 0;
        }
    }
    int r = 0;
    if (!LnpHandOverEData(d, m, size))
        r = ParseLumanetEData(d, m, (uint32_t)size);
    oem_mutex_unlock_orvane_app();
    if (r != 0)
        LnpLogError("Rx:eDATA:  Packet Parse FAILED (error=%d)", r);
    return 0;
}

int HandleServerMessage(ACTIVE_SOCKET_DESC* d, unsigned char* m, size_t size)
{
    switch (m[0]) {
    case eDUMMY:
        LnpLog("Rx:eDUMMY ... Discarding");
        return 0;
    case eCONNECT:
    case eALTERNATE_CONNECT:
        return d->ClientRole ? 0 : OnConnect(d, m, size);
    case eDISCONNECT:
        if (!d->ClientRole)
            lnp_send_server_resp(d, eDISCONNECT_RESPONSE, (int)LnpHandleOf(m, size), 0, -1);
        TearDown(d);
        return 1;
    case eDATA:
        return OnData(d, m, size);
    case eAUTHENTICATE:
        return OnAuthenticate(d, m, size);
    case eHEARTBEAT:
        lnp_note_heartbeat_response(d);
        if (!d->ClientRole && d->HeartbeatAndRepeatDigitals) {
            m[0] = eHEARTBEAT_RESPONSE;
            OEM_SendToHost(eHOST_ORVANE, d, m, (int)size);
        }
        return 0;
    case eHEARTBEAT_RESPONSE:
        lnp_note_heartbeat_response(d);
        return 0;
    case eDATA_EXTENDED_LEN:
        LnpLog("Rx:eDATA_EXTENDED_LEN  Extended Length Packets Not Supported");
        return 0;
    default:
        LnpLog("Rx:Unknown LNP Message Type (0x%X)", m[0]);
        return 0;
    }
}

// ctx: where to note that an update request the host may send (it has
// authenticated where it must) was among the messages.
int SplitServerMessage(ACTIVE_SOCKET_DESC* d, unsigned char* m, size_t size, void* ctx)
{
    if (HostMayTalk(d) && LnpIsUpdateRequest(m, size))
        *static_cast<bool*>(ctx) = true;
    return HandleServerMessage(d, m, size);
}

// The server is on with the settings the thread started with. A request to
// restart the session (the session-changed flag) is for the thread holding
// the descriptor; a thread that has not claimed it yet does not look at it.
bool ServerSettingsWanted(const ServerSnapshot& snap)
{
    return OEM_Server_Enabled() && ServerSnapshot::Take().SameAs(snap);
}

bool ServerSessionWanted(const ServerSnapshot& snap)
{
    return !OEM_ServerSession_Changed() && ServerSettingsWanted(snap);
}

// A host that must authenticate and has not done so within the time limit
// (counted from the greeting) gives up its claim on the one server slot.
bool AuthenticationOverdue(const ACTIVE_SOCKET_DESC* d, uint64_t greetedMs)
{
    if (HostMayTalk(d) || d->State == eSOCKET_LNP_CONNECTION_ESTABLISHED)
        return false;
    return ClockMonotonicMs() - greetedMs >= static_cast<uint64_t>(g_lnpTimings.serverAuthTimeoutMs);
}

void SetNonBlocking(int sock)
{
    const int fl = fcntl(sock, F_GETFL, 0);
    if (fl >= 0)
        fcntl(sock, F_SETFL, fl | O_NONBLOCK);
}
}  // namespace

int lnp_check_server_ipid(int hostType, int ipid)
{
    const uint16_t v = (uint16_t)ipid;
    return (hostType == eHOST_ORVANE && (v == (uint16_t)OEM_Orvane_IPID() || v == 2)) ? 1 : 0;
}

int lnp_reset_server_desc(ACTIVE_SOCKET_DESC* d)
{
    if (!d)
        return 0;
    d->Socket = -1;
    d->NumBytesInRxBuffer = 0;
    d->DevType = 0;
    d->LocalIPID = 0;
    d->ClientRole = 0;
    d->State = eSOCKET_LNP_CONNECTION_BROKEN;
    d->SendDropped = 0;
    d->HeartbeatAndRepeatDigitals = d->Unicode = d->ExtendedLength = 0;
    d->SSLOn = 0;
    d->MaxExtendedSerialSize = 0;
    d->MissedHeartbeats = 0;
    lnp_reset_desc_common(d);
    d->InUse = 0;
    return 1;
}

void lnp_free_server_desc(ACTIVE_SOCKET_DESC* d) { OEM_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d); }

int Lumaro_AllLumaroAppParamtersSetAndSaved_Notice() { return 0; }

int lnp_send_server_resp(ACTIVE_SOCKET_DESC* d, int type, int handle, int value, int flags)
{
    if (!d)
        return -1;
    unsigned char m[8] = {0};
    // The server never starts a heartbeat of its own.
    const int size = type == eHEARTBEAT ? 0 : LnpFormatShortMessage(m, type, handle, value, flags);
    if (size == 0) {
        LnpLogError("lnp_send_server_resp - Unknown response type (%d)", type);
        return -1;
    }
    if (d->ClientRole && type != eDISCONNECT)
        return -1;
    if (type == ePROGRAM_READY)
        d->State = eSOCKET_WAIT_FOR_CONNECT_MSG;
    const int r = OEM_SendToHost(eHOST_ORVANE, d, m, size);
    if (r < 1)
        LnpLogError("lnp_send_server_resp - Send Failed (error=%d)", r);
    if (type == eDISCONNECT && !d->ClientRole) {
        d->State = eSOCKET_LNP_CONNECTION_BROKEN;
        lnp_free_server_desc(d);
    }
    return r;
}

bool Lumaro_ProcLNP_ServerMsg(ACTIVE_SOCKET_DESC* d)
{
    bool updateRequest = false;
    if (d)
        LnpSplitRxBuffer(d, SplitServerMessage, &updateRequest);
    return updateRequest;
}

int lnp_handle_server_message(ACTIVE_SOCKET_DESC* d, unsigned char* msg, size_t size)
{
    return (d && msg && size >= LNP_HEADER_SIZE) ? HandleServerMessage(d, msg, size) : 0;
}

int Lumaro_GetOrvaneConnected_Notice(ACTIVE_SOCKET_DESC* d, int sock, int tlsOn)
{
    if (!d)
        return -1;
    // Cleared and set up under the host link's application lock, as the tick
    // counts the descriptor's timers down under it.
    ssl_st* ssl = d->pSSL;
    {
        const OrvaneAppHold hold;
        lnp_reset_server_desc(d);
        d->Socket = sock;
        d->ClientRole = 0;
        d->InUse = 1;
        d->DevType = LNP_DEVTYPE_SERVER_PEER;
    }
    g_hostAuthenticated = 0;
    g_connectAccepted = 0;
    if (!tlsOn) {
        d->SSLOn = 0;
        d->pSSL = nullptr;
        LnpLog("Lumaro_GetOrvaneConnected_Notice: SSL disabled");
    } else if (ssl) {
        d->pSSL = ssl;
        d->SSLOn = 1;
        LnpLog("Lumaro_GetOrvaneConnected_Notice: SSL enabled/SSL object created");
    } else {
        LnpLogError("Error - Lumaro_GetOrvaneConnected_Notice: SSL enabled/SSL object is null");
    }
    if (lnp_send_server_resp(d, ePROGRAM_READY, 0, 2, -1) < 1) {
        LnpLogError("Error: LNP Server - on call to send lnp_send_server_resp");
        return -1;
    }
    return 0;
}

namespace {
std::atomic<int> g_servingThreads{0};
struct ServingThreadCount {
    ServingThreadCount() { ++g_servingThreads; }
    ~ServingThreadCount() { --g_servingThreads; }
};

// The farewell to a host whose descriptor was already released: it goes out
// and its answer is read through the link's one send and read, on a
// descriptor of its own that no other thread sees.
void SayFarewell(int sock, SSL* ssl)
{
    static const unsigned char kFarewell[6] = {eDISCONNECT, 0x00, 0x03, 0x00, 0x00, 0x02};
    ACTIVE_SOCKET_DESC farewell;
    farewell.Socket = sock;
    farewell.SSLOn = ssl ? 1 : 0;
    farewell.pSSL = ssl;
    if (OEM_SendToHost(eHOST_ORVANE, &farewell, kFarewell, sizeof(kFarewell)) < 0)
        return;
    // The answer is waited for until the farewell wait is over, whatever the
    // host sends meanwhile: the socket does not block, so a TLS record that
    // stays incomplete, or one that carries no data (an alert, a handshake
    // message), only has the session ask for more bytes.
    const uint64_t end = RealMonotonicMs() + static_cast<uint64_t>(g_lnpTimings.serverFarewellWaitMs);
    for (;;) {
        const uint64_t now = RealMonotonicMs();
        if (now >= end || !LnpWaitFd(sock, POLLIN, static_cast<int>(end - now)))
            return;
        unsigned char sink[30];
        if (OEM_SocketRead(&farewell, sink, sizeof(sink)) != 0 || !ssl || !LnpTlsAwaitsPeer(ssl))
            return;
    }
}
}  // namespace

int ServingThreadsRunning() { return g_servingThreads.load(); }

namespace {
// Takes the claimed descriptor for this host: its locks, its TLS session and
// the server's greeting. False when the server could not start (the
// descriptor is released and the socket closed).
bool TakeDescriptor(ACTIVE_SOCKET_DESC* d, int sock, const ServerSnapshot& snap,
                    LnpServerTls& tls)
{
    // A restart asked for before this claim was for an earlier session:
    // only the holder of the descriptor clears the request.
    OEM_Set_ServerSession_Changed(0);
    d->pfLock = oem_mutex_lock_orvane_app;
    d->pfUnlock = oem_mutex_unlock_orvane_app;
    if (snap.tls)
        lnp_set_desc_ssl(eHOST_ORVANE, d, tls.ssl);
    if (Lumaro_GetOrvaneConnected_Notice(d, sock, OEM_Server_SSLOn()) != 0) {
        LnpLogError("Unable to Launch LNP Server");
        lnp_free_server_desc(d);  // closes the socket
        LnpServerTlsFree(tls, false);
        return false;
    }
    return true;
}

// The session: the host's messages, while the server settings stay those it
// was accepted under and the descriptor holds this host's connection (gen).
// failed: the link failed; online: the display was told that the link came
// online.
void ServeHost(ACTIVE_SOCKET_DESC* d, int sock, unsigned gen, const ServerSnapshot& snap,
               bool& failed, bool& online)
{
    LnpLinkCounters counters;
    const uint64_t greeted = ClockMonotonicMs();
    while (ServerSessionWanted(snap)) {
        if (AuthenticationOverdue(d, greeted)) {
            LnpLogError("LNP server: host did not authenticate within %d ms, disconnecting",
                        g_lnpTimings.serverAuthTimeoutMs);
            break;
        }
        // An empty pass lasts the pass pause and the idle pause together.
        const int left = LnpWaitForData(d, sock, g_lnpTimings.serverPassMs + g_lnpTimings.serverIdleMs);
        // Read only while the descriptor holds this host's connection: a
        // teardown on another thread may have released it since the last
        // pass, and the next host claimed it, even on this socket's number.
        const int r = RecvAndPreDealHeld(sock, d, counters, gen, online);
        if (r < 0) {
            LnpLogError("bError = TRUE");
            failed = true;
            break;
        }
        if (r == 0) {
            LnpRestOfPass(d, sock, left);
            continue;
        }
        // Parsed under the host link's lock, only while the descriptor still
        // holds this host's connection: the next host's start takes that
        // lock before its first read (Lumaro_GetOrvaneConnected_Notice), so
        // nothing the next host's thread read is parsed here.
        const LnpHeldParse done = LnpParseHeld(d, gen, oem_mutex_lock_orvane_app, oem_mutex_unlock_orvane_app,
                                               -1, Lumaro_ProcLNP_ServerMsg);
        if (!done.locked && d->HoldsConnection(gen))
            LnpLogError("Error: get the mutex timeout for ParseDeviceMessage at LNP server.");
        // Online: the host's first update request, wherever it fell among
        // what this pass read.
        if (done.updateRequest && !online) {
            online = true;
            LumaroCallback(d, nullptr, -1);
        }
        // A teardown among the messages released the descriptor, and the
        // next host may have claimed it (even with this socket's number)
        // while the display was told: it is no longer this thread's.
        if (!d->HoldsConnection(gen)) {
            LnpLog("Socketd is INVALID_SOCKET,exit server thread.");
            break;
        }
    }
}

// Leaving: the descriptor is released first, so the next host can claim it.
// A descriptor a teardown released (its socket shut down with it) is left as
// it is: it may hold the next host by now.
void LeaveServing(ACTIVE_SOCKET_DESC* d, int sock, unsigned gen, LnpServerTls& tls, bool failed,
                  bool online, LnpConnectionReader* reader)
{
    bool tornDown = false;  // no descriptor: a host turned away keeps its socket till here
    if (d) {
        std::lock_guard<std::recursive_mutex> sl(d->SendLock);
        tornDown = !d->HoldsConnection(gen);
        if (!tornDown) {
            d->Socket = -1;  // the socket stays open for the farewell below
            d->pSSL = nullptr;
            d->SSLOn = 0;
        }
    }
    if (d && !tornDown)
        lnp_free_server_desc(d);
    if (!failed && !tornDown)
        SayFarewell(sock, tls.ssl);
    LnpServerTlsFree(tls, !tornDown);
    // A teardown on another thread only shut the socket down: it is closed
    // here, by the thread that read it, as after any other end.
    if (reader)
        reader->Done();
    else
        close(sock);
    if (online)
        LumaroCallback(d, nullptr, -3);
}
}  // namespace

void* ServingClientThread(void* arg)
{
    const ServingThreadCount counted;
    pthread_detach(pthread_self());
    pthread_setname_np(pthread_self(), "lnp-serving");
    const int sock = *static_cast<int*>(arg);
    const ServerSnapshot snap = ServerSnapshot::Take();

    LnpServerTls tls;
    if (snap.tls && !LnpServerTlsAccept(tls, sock, [&] { return ServerSettingsWanted(snap); }))
        return nullptr;
    // From here on no read waits on the socket itself, a host turned away
    // included: each wait is a bounded wait for the socket to be readable.
    SetNonBlocking(sock);

    // One host at a time: the claim is one step, so two serving threads can
    // never both take the descriptor.
    unsigned gen = 0;
    ACTIVE_SOCKET_DESC* d = example_Claim_HostDataStruct(eHOST_ORVANE, sock, &gen);
    bool failed = false;
    bool online = false;
    std::unique_ptr<LnpConnectionReader> reader;
    if (d) {
        reader.reset(new LnpConnectionReader(d, sock, gen));
        if (!TakeDescriptor(d, sock, snap, tls))
            return nullptr;
        ServeHost(d, sock, gen, snap, failed, online);
    }
    LeaveServing(d, sock, gen, tls, failed, online, reader.get());
    return nullptr;
}

ServerSnapshot ServerSnapshot::Take()
{
    ServerSnapshot s;
    auto lk = LnpSettingsLock();  // one consistent set
    s.tls = OEM_Server_SSLOn();
    s.port = s.tls ? OEM_Server_SecurePort() : OEM_Server_LNPPort();
    s.ipid = OEM_Orvane_IPID();
    s.verify = OEM_Server_VerifyPeer();
    s.user = LnpServerUsername().substr(0, 20);
    s.password = LnpServerPassword().substr(0, 20);
    return s;
}

bool ServerSnapshot::SameAs(const ServerSnapshot& o) const
{
    if (port != o.port || ipid != o.ipid || tls != o.tls || verify != o.verify)
        return false;
    return !tls || (user == o.user && password == o.password);
}
