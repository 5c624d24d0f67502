// The daemon's build of link/LinkTls.h.
#include "link/LinkTls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "base/Clock.h"
#include "base/DeviceRoot.h"
#include "base/Log.h"
#include "link/LnpPort.h"
#include "link/LnpTls.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SkyqHooks.h"

void LnpTlsStartUp() { Lumaro_InitOpenSSL(); }

int LnpControlSysTlsOn() { return OEM_ControlSys_SSLOn(); }

int LnpControlSysTlsConnect(int hostType, ACTIVE_SOCKET_DESC* desc, int sock)
{
    SSL_CTX* ctx = InitClientCTX();
    if (!ctx) {
        LnpLogError(" connectServer Error in InitClientCTX()");
        return -1;
    }
    SSL* ssl = SSL_new(ctx);
    bool ok = ssl != nullptr;
    if (!ok)
        LnpLogError("connectServer: Error creating SSL.");
    if (ok) {
        SSL_set_options(ssl, SSL_OP_ALL);
        if (OEM_ControlSys_VerifyPeer() == 1) {
            // Beside the chain, the certificate must name the address the
            // device connects to.
            ok = lnp_tls_expect_peer(ssl, LnpControlSysAddress());
        }
        if (ok && SSL_set_fd(ssl, sock) != 1) {
            LnpLogError("connectServer: ssl could not be connected to socket error ");
            ok = false;
        }
    }
    if (ok) {
        LnpLog("connectServer: SSL connecting.....");
        if (!lnp_tls_handshake(ssl, sock, false, g_lnpTimings.handshakeTimeoutMs)) {
            LnpLogError("connectServer: SSL connect error. ");
            ok = false;
        }
    }
    if (ok && OEM_ControlSys_VerifyPeer() == 1) {
        LnpLog("connectServer: start peer certificate verification");
        const long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK || !SSL_get0_peer_certificate(ssl)) {
            LnpLogError("connectServer: Certificate verification error: %i", (int)v);
            ok = false;
        }
    }
    if (!ok) {
        if (ssl)
            SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(sock);
        return -2;  // the socket is closed already
    }
    LnpSkyqSetSSLHandles(hostType, ssl, ctx, nullptr);
    lnp_set_desc_ssl(hostType, desc, ssl);
    return 0;
}

bool LnpServerTlsAccept(LnpServerTls& tls, int sock, const std::function<bool()>& keepGoing)
{
    tls.ctx = InitServerCTX();
    const std::string pem = DevicePath(LNP_SERVER_CERT_FILE);
    if (tls.ctx && !LoadCertificates(tls.ctx, pem.c_str(), pem.c_str())) {
        LnpLogError(" LNPServingClientThread Error: in load certificate failed.");
        LnpServerTlsFree(tls);
    }
    if (tls.ctx) {
        const long mode = SSL_CTX_set_mode(tls.ctx, SSL_MODE_AUTO_RETRY);
        if (!(mode & SSL_MODE_AUTO_RETRY))
            LnpLogError("CP server accept: SSL_CTX_set_mode -  socket option were not set correctly !");
        SSL_CTX_set_info_callback(tls.ctx, SslInfoCallback);
        tls.ssl = SSL_new(tls.ctx);
    }
    if (!tls.ssl || SSL_set_fd(tls.ssl, sock) != 1 ||
        !lnp_tls_handshake(tls.ssl, sock, true, g_lnpTimings.handshakeTimeoutMs, keepGoing)) {
        LnpServerTlsFree(tls);
        close(sock);
        return false;
    }
    LnpLog("SSL_accept: handshake was successfully completed");
    return true;
}

void LnpServerTlsFree(LnpServerTls& tls, bool socketOpen)
{
    if (tls.ssl) {
        if (socketOpen)
            SSL_shutdown(tls.ssl);
        SSL_free(tls.ssl);
        tls.ssl = nullptr;
    }
    if (tls.ctx) {
        SSL_CTX_free(tls.ctx);
        tls.ctx = nullptr;
    }
}

int LnpTlsAwaitsPeer(SSL* ssl) { return SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ ? 1 : 0; }

int LnpTlsPending(SSL* ssl) { return SSL_pending(ssl); }
// Nothing to hand out, yet bytes taken in: the start of a record.
int LnpTlsPartial(SSL* ssl) { return SSL_pending(ssl) == 0 && SSL_has_pending(ssl) ? 1 : 0; }

int LnpTlsWrite(SSL* ssl, int fd, const unsigned char* data, int len)
{
    // One send wait for the whole message: a peer that keeps the session
    // reading (a handshake it sends a piece at a time) or the socket full
    // holds the send no longer, however often it moves.
    const int wait = g_lnpTimings.sendWaitMs;
    const uint64_t deadline = RealMonotonicMs() + static_cast<uint64_t>(wait > 0 ? wait : 0);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_write(ssl, data, len);
        if (r > 0)
            return r;
        const int e = SSL_get_error(ssl, r);
        const uint64_t now = RealMonotonicMs();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) && left > 0 &&
            LnpWaitFd(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, left))
            continue;
        LnpLogError("SSL_write Error: (%d)", e);
        return r < 0 ? r : -1;
    }
}

// One read of a TLS session: bytes read, 0 when the session wants to be
// called again (or the peer closed it), -1 on failure.
int LnpTlsRead(SSL* ssl, unsigned char* buf, int size)
{
    ERR_clear_error();
    const int r = SSL_read(ssl, buf, size);
    if (r > 0)
        return r;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return 0;
    if (e == SSL_ERROR_SYSCALL) {
        LnpLogError("SSL_get_error = SSL_ERROR_SYSCALL return -1 ");
        return -1;
    }
    // 0 when the peer closed the session; the supervision decides.
    return r;
}
