// The SKYQ link: the device opens a connection (TCP or TLS 1.2) to a link
// server and plays the server side of the link protocol on it, on the cloud
// link's descriptor; its message thread, receive parser, message builder,
// timer, lock hooks and the store of TLS objects.
#include "cloud/SkyqLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/x509_vfy.h>
#include <string>

#include "base/Log.h"
#include "base/SockUtil.h"
#include "cloud/SkyqClient.h"
#include "cloud/SkyqUtil.h"
#include "link/CloudLink.h"
#include "link/DisplayExit.h"
#include "link/LnpAppLock.h"
#include "link/LnpPort.h"
#include "link/LnpTls.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SkyqHooks.h"

namespace {
struct SslHandles {
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    X509_VERIFY_PARAM* param = nullptr;
};
std::mutex g_sslStoreLock;
SslHandles g_sslStore[LNP_HOST_TYPE_COUNT];
LnpAppLock& g_lockQeltra = *new LnpAppLock;  // never destroyed: the cloud thread is detached
const int kStartLockMs = 1000;
const int kConnectAttempts = 4;
const int kAttemptPauseMs = 100;
const char kSkyqCaDir[] = "/etc/ssl/certs/skyq";
const char kSkyqCaFile[] = "/etc/ssl/certs/skyq/default_skyq_cacert.pem";
// The name the server's certificate must carry (its host text); empty: its
// address.
std::mutex g_peerNameLock;
std::string g_peerName;

void FreeHandles(SslHandles& h)
{
    if (h.ssl) {
        SSL_shutdown(h.ssl);
        SSL_free(h.ssl);
    }
    if (h.ctx)
        SSL_CTX_free(h.ctx);
    if (h.param)
        X509_VERIFY_PARAM_free(h.param);
    h = SslHandles();
}
}  // namespace

void example_SetSSLHandles(int hostType, ssl_st* ssl, ssl_ctx_st* ctx, void* verifyParam)
{
    const int i = lnp_host_index(hostType);
    if (i < 0)
        return;
    std::lock_guard<std::mutex> lk(g_sslStoreLock);
    SslHandles& h = g_sslStore[i];
    if (h.ssl != ssl || h.ctx != ctx)
        FreeHandles(h);
    h.ssl = ssl;
    h.ctx = ctx;
    h.param = static_cast<X509_VERIFY_PARAM*>(verifyParam);
}

void example_FreeSSLHandles(int hostType)
{
    const int i = lnp_host_index(hostType);
    if (i < 0)
        return;
    std::lock_guard<std::mutex> lk(g_sslStoreLock);
    FreeHandles(g_sslStore[i]);
}

int example_mutex_lock_qeltra_app(int timeoutMs) { return g_lockQeltra.Lock(timeoutMs); }
int example_mutex_unlock_qeltra_app() { return g_lockQeltra.Unlock(); }

// ---- message thread ------------------------------------------------------

namespace {
std::mutex g_threadsLock;
std::condition_variable& g_threadsCond = *new std::condition_variable;  // outlives detached threads
int g_threads = 0;

// A link thread counts from before it is created (so a wait for the end of
// every link also covers one that has not begun to run) until it ends.
void CountThreadStart()
{
    std::lock_guard<std::mutex> lk(g_threadsLock);
    ++g_threads;
}

void CountThreadEnd()
{
    std::lock_guard<std::mutex> lk(g_threadsLock);
    --g_threads;
    g_threadsCond.notify_all();
}

struct CountedThread {
    ~CountedThread() { CountThreadEnd(); }
};

enum class LinkEnd { kStopped, kSocketFailed, kPeerClosed };

// Set before the link-online event goes to the display.
void NoteOnline() { bSKYQ_ConnectStatus = 1; }

LinkEnd RunLink(LnpCloudReceiver& rx, int run)
{
    const int port = OEM_SKYQ_UrlPort();
    const std::string url = OEM_Cloud_RegistrationUrl();
    while (!g_bExit && OEM_QeltraInCloud_Enabled()) {
        if (port != OEM_SKYQ_UrlPort() || url != OEM_Cloud_RegistrationUrl() || SkyqRunEnded(run))
            return LinkEnd::kStopped;
        switch (rx.Next(NoteOnline)) {
        case LnpCloudReceiver::Pass::kGoOn:
            break;
        case LnpCloudReceiver::Pass::kPeerClosed:
            return LinkEnd::kPeerClosed;
        case LnpCloudReceiver::Pass::kIdleLimit:
        case LnpCloudReceiver::Pass::kTornDown:
            return LinkEnd::kSocketFailed;
        }
    }
    return LinkEnd::kStopped;
}

// What a link thread is started with: its socket, the supervisor's run it
// belongs to and the descriptor's generation of its link.
struct LinkStart {
    int sock;
    int run;
    unsigned gen;
};

// The link is off: unless a later link has taken the descriptor (the later
// link's status is not this one's to clear). Under the send lock, under which
// a later link takes the descriptor.
void NoteOffline(ACTIVE_SOCKET_DESC* d, unsigned gen)
{
    std::lock_guard<std::recursive_mutex> sl(d->SendLock);
    if (d->NotTakenSince(gen))
        bSKYQ_ConnectStatus = 0;
}
}  // namespace

void* example_QeltraLNPMsg_handler(void* arg)
{
    const CountedThread counted;
    pthread_detach(pthread_self());
    pthread_setname_np(pthread_self(), "skyq-link");
    const LinkStart start = *static_cast<LinkStart*>(arg);
    delete static_cast<LinkStart*>(arg);
    ACTIVE_SOCKET_DESC* d = &QeltraSocketDesc;
    // This thread reads the socket and closes it: the command handler's
    // close and the timer tick only end the link.
    LnpConnectionReader reader(d, start.sock, start.gen);
    LnpCloudReceiver rx(d, start.sock, start.gen);
    const LinkEnd end = RunLink(rx, start.run);
    if (end != LinkEnd::kPeerClosed)
        lnp_send_skyq_farewell(d, start.gen);
    // A link whose thread ends is torn down here, so the command handler
    // finds it down at its next pass; a link a teardown already took down
    // is not touched again, only its socket closed.
    lnp_free_desc_if_held(eHOST_QELTRA, d, start.gen);
    reader.Done();
    // This link's end, once, whatever the descriptor holds now.
    if (rx.Online())
        LumaroCallback(d, nullptr, -3);
    if (end != LinkEnd::kStopped)
        SkyqNoteLinkLost(start.run);
    NoteOffline(d, start.gen);
    return nullptr;
}

int SkyqLinkThreadsRunning()
{
    std::lock_guard<std::mutex> lk(g_threadsLock);
    return g_threads;
}

bool SkyqLinkThreadsWaitEnd(int timeoutMs)
{
    std::unique_lock<std::mutex> lk(g_threadsLock);
    return g_threadsCond.wait_for(lk, std::chrono::milliseconds(timeoutMs), [] { return g_threads == 0; });
}

// ---- link start ----------------------------------------------------------

int CreateQeltraLNPThread(ACTIVE_SOCKET_DESC* desc, uint32_t ipv4, int port, int sock, ssl_st* ssl,
                          unsigned gen)
{
    if (!desc)
        return -1;
    desc->pfLock = example_mutex_lock_qeltra_app;
    desc->pfUnlock = example_mutex_unlock_qeltra_app;
    // Under the link's lock: the timer tick sees the descriptor either
    // before or after its start, never half set up.
    int ready = -1;
    if (desc->pfLock(kStartLockMs) == 0)
        ready = Lumaro_GetQeltraLNP_Handler_Ready(desc, ipv4, port, sock, ssl);
    desc->pfUnlock();
    if (ready != 0)
        return -1;  // a link that could not greet its node is not started
    pthread_t t;
    // The run is taken on the connecting thread, a worker of that run.
    LinkStart* start = new LinkStart{sock, SkyqCurrentRun(), gen};
    CountThreadStart();
    const int r = pthread_create(&t, nullptr, example_QeltraLNPMsg_handler, start);
    if (r != 0) {
        CountThreadEnd();
        delete start;
        LnpLogError("CreateThread() for example_QeltraLNPMsg_handler failed: %s\n", strerror(r));
        return -1;
    }
    return 0;
}

// ---- connect -------------------------------------------------------------

void SkyqSetLinkPeerName(const std::string& host)
{
    std::lock_guard<std::mutex> lk(g_peerNameLock);
    g_peerName = host;
}

namespace {
enum class Attempt { kStarted, kRetry, kGiveUp };

// A connect or handshake in progress goes on while the process runs and the
// client is not being stopped (a stop is due within about a second).
bool KeepConnecting() { return !g_bExit && !SkyqStopRequested(); }

std::string PeerName(uint32_t ipv4)
{
    {
        std::lock_guard<std::mutex> lk(g_peerNameLock);
        if (!g_peerName.empty())
            return g_peerName;
    }
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{ipv4};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

void FreeSession(SSL* ssl, SSL_CTX* ctx)
{
    if (ssl)
        SSL_free(ssl);
    SSL_CTX_free(ctx);
}

void ShutDownSession(SSL* ssl)
{
    const int r = SSL_shutdown(ssl);
    if (r == 0) {
        LnpLog("SKYQTcpConnect: 2nd SSL_shutdown()");
        const int r2 = SSL_shutdown(ssl);
        if (r2 < 0)
            LnpLogError("SKYQTcpConnect: Error: 2nd SSL_shutdown(%d)\n", r2);
    } else if (r < 0) {
        LnpLogError("SKYQTcpConnect: Error: SSL_shutdown(%d)\n", r);
    }
}

// A session on the connected socket with the checks the settings ask for;
// *out gets it when the handshake and the checks passed. The socket is
// closed on every other outcome.
Attempt StartTls(int sock, uint32_t ipv4, SSL** out)
{
    const int verify = OEM_SKYQ_VerifyPeer();
    SSL_CTX* ctx = lnp_client_ctx(kSkyqCaDir, kSkyqCaFile, verify);
    if (!ctx) {
        LnpLogError(verify == 1 ? "SKYQTcpConnect: Error loading cert directory store!\r"
                                : "SKYQTcpConnect: Set up TLS client method failure!\r");
        close(sock);
        return Attempt::kGiveUp;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_TICKET);
    SSL_CTX_set_info_callback(ctx, SslInfoCallback);
    SSL* ssl = SSL_new(ctx);
    bool ok = ssl != nullptr;
    if (!ok)
        LnpLogError("SKYQTcpConnect: Error creating SSL.");
    if (ok) {
        SSL_set_options(ssl, SSL_OP_ALL);
        // Beside the chain, the certificate must name the server connected to.
        ok = verify != 1 || lnp_tls_expect_peer(ssl, PeerName(ipv4));
    }
    if (ok && SSL_set_fd(ssl, sock) != 1) {
        LnpLogError("SKYQTcpConnect: ssl could not be connected to socket error ");
        ok = false;
    }
    if (!ok) {
        example_PrintSSLErrors();
        FreeSession(ssl, ctx);
        close(sock);
        return Attempt::kGiveUp;
    }
    ERR_clear_error();
    LnpLog("SKYQTcpConnect: SSL connecting .... ");
    const bool shaken = lnp_tls_handshake(ssl, sock, false, g_lnpTimings.handshakeTimeoutMs, KeepConnecting);
    const long verified = SSL_get_verify_result(ssl);
    if (!shaken) {
        LnpLogError("SKYQTcpConnect: SSL connect error.\terr=%x\n", (unsigned)ERR_peek_last_error());
        example_PrintSSLErrors();
        ShutDownSession(ssl);
    } else {
        LnpLog("SKYQTcpConnect: SSL connection success using %s\n", SSL_get_cipher(ssl));
    }
    if (verify == 1 && (shaken || verified != X509_V_OK)) {
        LnpLog("SKYQTcpConnect: start peer certificate verification");
        if (verified != X509_V_OK || !SSL_get0_peer_certificate(ssl)) {
            // A server that is not the one asked for is not tried again.
            LnpLogError("SKYQTcpConnect: Certificate verification error: %ld\n", verified);
            FreeSession(ssl, ctx);
            close(sock);
            return Attempt::kGiveUp;
        }
    }
    if (!shaken) {
        FreeSession(ssl, ctx);
        close(sock);
        return Attempt::kRetry;
    }
    example_SetSSLHandles(eHOST_QELTRA, ssl, ctx, nullptr);
    *out = ssl;
    return Attempt::kStarted;
}

// Claims the cloud link's descriptor for the socket and starts the link; on
// failure everything of the connect is released.
ACTIVE_SOCKET_DESC* StartLink(uint32_t ipv4, int port, int sock, SSL* ssl)
{
    unsigned gen = 0;
    ACTIVE_SOCKET_DESC* d = nullptr;
    // The claim clears the descriptor's receive buffer, which the last link's
    // thread may still be parsing under the link's lock: it is made under
    // that lock too, waited for as the link's start waits for it.
    if (example_mutex_lock_qeltra_app(kStartLockMs) == 0) {
        d = example_Create_HostDataStruct(eHOST_QELTRA, sock, &gen);
        example_mutex_unlock_qeltra_app();
    }
    if (d && ssl)
        lnp_set_desc_ssl(eHOST_QELTRA, d, ssl);
    const bool started = d && CreateQeltraLNPThread(d, ipv4, port, sock, ssl, gen) == 0;
    if (ssl)
        LnpLog(started ? "SKYQTcpConnect: Qeltra SLNP thread is created" : "SKYQTcpConnect: Qeltra SLNP thread create() error");
    else
        LnpLog(started ? "SKYQTcpConnect: Qeltra LNP thread is created" : "SKYQTcpConnect: Qeltra LNP thread create() error");
    if (!started) {
        if (d) {
            d->pSSL = ssl;  // the teardown frees the recorded session with it
            lnp_set_skyq_broken(d);
        } else {
            example_FreeSSLHandles(eHOST_QELTRA);
            close(sock);
        }
        return nullptr;
    }
    const int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0)
        LnpLog("SKYQTcpConnect: Set SO_KEEPALIVE: ON\r");
    else
        LnpLogError("SKYQTcpConnect: setsockopt for SO_KEEPALIVE failed with error: %s\r\n", strerror(errno));
    return d;
}

Attempt ConnectOnce(uint32_t ipv4, int port, int secure, ACTIVE_SOCKET_DESC** out)
{
    if (!OEM_QeltraInCloud_Enabled()) {
        LnpLogError("SKYQTcpConnect: Qeltra In Cloud interface is not enabled");
        return Attempt::kGiveUp;
    }
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        LnpLogError("SKYQTcpConnect: socket() failed with error %d\n", errno);
        return Attempt::kGiveUp;
    }
    if (lnp_connect_timeout(sock, ipv4, port, g_lnpTimings.connectTimeoutMs, KeepConnecting) != 0) {
        LnpLogError("SKYQTcpConnect: connect() failed with error %d\n", errno);
        close(sock);
        return Attempt::kRetry;
    }
    SSL* ssl = nullptr;
    if (secure) {
        const Attempt a = StartTls(sock, ipv4, &ssl);
        if (a != Attempt::kStarted)
            return a;
    } else {
        LnpLog("SKYQTcpConnect: connection success (socket %d)\n", sock);
    }
    *out = StartLink(ipv4, port, sock, ssl);
    return Attempt::kStarted;
}
}  // namespace

void example_PrintSSLErrors()
{
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        LnpLogError("%s", text);
    }
}

ACTIVE_SOCKET_DESC* example_SKYQTcpConnect(uint32_t ipv4, int port, int secure)
{
    if (Lumaro_CheckHostConnected(eHOST_QELTRA)) {
        LnpLogError("SKYQTcpConnect: SKYQ connection exists and can't make a new connection");
        return nullptr;
    }
    for (int attempt = 0; attempt < kConnectAttempts && KeepConnecting(); ++attempt) {
        if (attempt > 0 && !SkyqSleepMs(kAttemptPauseMs))
            break;
        ACTIVE_SOCKET_DESC* d = nullptr;
        const Attempt a = ConnectOnce(ipv4, port, secure, &d);
        if (a == Attempt::kStarted)
            return d;
        if (a == Attempt::kGiveUp)
            return nullptr;
    }
    return nullptr;
}

void RegisterSkyqLinkHooks()
{
    static const SkyqLinkHooks kHooks = {
        example_SetSSLHandles, example_FreeSSLHandles, example_SKYQTcpConnect, SKYQHttpExampleThread,
        SetSKYQProxyUrl,
    };
    SkyqLink_SetHooks(&kHooks);
}
