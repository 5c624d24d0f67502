// The control-system connect: TCP with a time-out, then TLS 1.2 with the
// peer checks the settings ask for.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string>
#include <unistd.h>

#include "base/Log.h"
#include "link/LnpPort.h"
#include "link/LnpTls.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SkyqHooks.h"

static void SetNonBlocking(int sock)
{
    const int fl = fcntl(sock, F_GETFL, 0);
    if (fl >= 0)
        fcntl(sock, F_SETFL, fl | O_NONBLOCK);
}

int example_connectServer(int hostType, ACTIVE_SOCKET_DESC* desc, int sock)
{
    receivedEndOfUpdate = 0;
#ifdef LINKSDK_BUILD
    const int tls = 0;  // the SDK library has no TLS: always the plain port
#else
    const int tls = OEM_ControlSys_SSLOn();
#endif
    const int port = tls ? OEM_ControlSys_SecurePort() : OEM_Current_LNPPort();
    if (!desc)
        return -1;
    if (lnp_connect_timeout(sock, controlSysIpNetLong, port, g_lnpTimings.connectTimeoutMs) != 0) {
        LnpLogError("connect() failed with error %s", strerror(errno));
        return -1;
    }
#ifndef LINKSDK_BUILD
    if (tls == 1) {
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
    }
#endif
    SetNonBlocking(sock);
    g_nLastHostQueryAddress = 0;
    return 0;
}
