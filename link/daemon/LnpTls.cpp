// The TLS library set-up, contexts, locks and handshake of the links (the
// daemon's build only; the plain connect is link/LnpConnect.cpp).
#include "link/LnpTls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include "base/Clock.h"
#include "base/DeviceRoot.h"
#include "base/Log.h"
#include "link/LinkTls.h"
#include "link/OemHooks.h"

namespace {
// Handshake time-outs bound waits on the socket: real time.
long long NowMs() { return static_cast<long long>(RealMonotonicMs()); }

struct SslLocks {
    int count = 0;
    pthread_mutex_t* locks = nullptr;
} SslLockArray;

// True when the directory exists and holds at least one entry.
bool dir_has_entries(const std::string& path)
{
    DIR* d = opendir(path.c_str());
    if (!d)
        return false;
    bool any = false;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            any = true;
            break;
        }
    }
    closedir(d);
    return any;
}
}  // namespace

int Lumaro_InitOpenSSL()
{
    LnpLog("Lumaro_InitOpenSSL start......");
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1)
        LnpLog("!!!!!!!openssl intiialization successfully!!!!!!!!\r");
    else
        LnpLogError("!!!!!!!openssl library intiialization failed!!!!!!!!\r");
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    lnp_ssl_locks_init();
    return 0;
}

static SSL_CTX* NewTls12Context(const SSL_METHOD* method)
{
    // TLS writes go through the library's socket layer, which cannot ask for
    // MSG_NOSIGNAL: a peer that went away must not end the process.
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx)
        return nullptr;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

SSL_CTX* lnp_client_ctx(const char* caDir, const char* caFileName, int verify)
{
    SSL_CTX* ctx = NewTls12Context(TLS_client_method());
    if (!ctx)
        return nullptr;
    if (verify == 1) {
        const std::string dir = DevicePath(caDir);
        if (SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str()) != 1 || !dir_has_entries(dir)) {
            printf("InitClientCTX load_verify_locations:%s\n", caFileName);
            printf("InitClientCTX Error setting certificate verify locations\n");
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        printf("InitClientCTX load_verify_locations:%s\n", caDir);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    // A peer that asks for a new handshake is refused: once one ran, every
    // write would have to read the peer's handshake first.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    const long mode = SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    if ((mode & SSL_MODE_AUTO_RETRY) != SSL_MODE_AUTO_RETRY)
        printf("InitClientCTX: SSL_CTX_set_mode -  socket option were not set correctly !\r\n");
    printf("InitClientCTX ret[0x%lx]\n", (unsigned long)(uintptr_t)ctx);
    fflush(stdout);
    return ctx;
}

SSL_CTX* InitClientCTX()
{
    return lnp_client_ctx(LNP_CLIENT_CA_DIR, LNP_CLIENT_CA_FILE_NAME, OEM_ControlSys_VerifyPeer());
}

bool lnp_tls_expect_peer(SSL* ssl, const std::string& nameOrAddress)
{
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, nameOrAddress.c_str()) == 1)
        return true;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, nameOrAddress.c_str()) == 1;
}

SSL_CTX* InitServerCTX()
{
    SSL_CTX* ctx = NewTls12Context(TLS_server_method());
    if (!ctx)
        printf(" LNPServingClientThread Error in InitServerCTX()\n");
    return ctx;
}

int LoadCertificates(SSL_CTX* ctx, const char* certFile, const char* keyFile)
{
    ERR_clear_error();
    if (SSL_CTX_use_certificate_file(ctx, certFile, SSL_FILETYPE_PEM) <= 0) {
        printf("LoadCertificates SSL_CTX_use_certificate_file: ERROR: %s\n\r",
               ERR_error_string(ERR_get_error(), nullptr));
        return 0;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) <= 0) {
        printf("LoadCertificates SSL_CTX_use_PrivateKey_file: ERROR: %s\n\r",
               ERR_error_string(ERR_get_error(), nullptr));
        return 0;
    }
    if (!SSL_CTX_check_private_key(ctx)) {
        printf("LoadCertificates Private key does not match the public certificate\n");
        return 0;
    }
    return 1;
}

void SslInfoCallback(const SSL* ssl, int where, int ret)
{
    const char* side = (where & SSL_ST_CONNECT) ? "SSL_connect"
                       : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                 : "undefined";
    if (where & SSL_CB_LOOP) {
        printf("%s:%s\n", side, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        printf("SSL3 alert %s:%s:%s\n", (where & SSL_CB_READ) ? "read" : "write",
               SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0)
            printf("%s:failed in %s\n", side, SSL_state_string_long(ssl));
        else if (ret < 0)
            printf("%s:error in %s\n", side, SSL_state_string_long(ssl));
    }
    fflush(stdout);
}

void lnp_ssl_locks_init()
{
    if (SslLockArray.locks)
        return;
    SslLockArray.count = 1;
    SslLockArray.locks = new pthread_mutex_t[1];
    pthread_mutex_init(&SslLockArray.locks[0], nullptr);
}

void lnp_ssl_locking_callback(int mode, int n, const char*, int)
{
    if (n < SslLockArray.count && n >= 0 && SslLockArray.locks) {
        if (mode & 1)
            pthread_mutex_lock(&SslLockArray.locks[n]);
        else
            pthread_mutex_unlock(&SslLockArray.locks[n]);
    } else {
        fprintf(stderr, "SSL lock overflow\n");
    }
}

unsigned long lnp_ssl_thread_id() { return (unsigned long)pthread_self(); }

void lnp_ssl_locks_cleanup()
{
    if (!SslLockArray.locks)
        return;
    for (int i = 0; i < SslLockArray.count; ++i)
        pthread_mutex_destroy(&SslLockArray.locks[i]);
    delete[] SslLockArray.locks;
    SslLockArray.locks = nullptr;
    SslLockArray.count = 0;
}

int lnp_tls_handshake(SSL* ssl, int sock, bool isServer, int timeoutMs, const std::function<bool()>& keepGoing)
{
    const long long end = NowMs() + timeoutMs;
    const int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0)
        return 0;
    int ok = 0;
    for (;;) {
        ERR_clear_error();
        const int r = isServer ? SSL_accept(ssl) : SSL_connect(ssl);
        if (r == 1) {
            ok = 1;
            break;
        }
        const int e = SSL_get_error(ssl, r);
        if (isServer)
            LnpLogError("SSL_accept: (%d)\n", e);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            LnpLogError("TLS handshake failed (%d): %s\n", e, ERR_error_string(ERR_peek_error(), nullptr));
            break;
        }
        if (keepGoing && !keepGoing())
            break;
        const long long left = end - NowMs();
        if (left <= 0)
            break;
        // Short waits, so that keepGoing is asked again now and then.
        LnpWaitFd(sock, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left < 100 ? (int)left : 100);
    }
    fcntl(sock, F_SETFL, fl);
    return ok;
}
