// The daemon's build of link/LinkTls.h.
#include "link/LinkTls.h"

#include <openssl/x509v3.h>
#include <string>
#include <unistd.h>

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
