// TLS 1.2 for the links: library set-up, client and server contexts.
#pragma once
#include <functional>
#include <openssl/ssl.h>
#include <string>

#define LNP_CLIENT_CA_DIR "/etc/ssl/certs/cs"
#define LNP_CLIENT_CA_FILE_NAME "/etc/ssl/certs/cs/default_cs_cacert.pem"
#define LNP_SERVER_CERT_FILE "/etc/ssl/certs/cacert.pem"

int Lumaro_InitOpenSSL();
// A TLS 1.2 client context; with the control-system verify flag 1 it trusts
// the CA directory and requires a verified peer. Null on failure.
SSL_CTX* InitClientCTX();
// The same for any link: trusts the CA directory caDir (a device path) and
// requires a verified peer when verify is 1 (caFileName is the directory's
// default file, named in the log when the directory is unusable). Its
// sessions refuse a renegotiation the peer asks for.
SSL_CTX* lnp_client_ctx(const char* caDir, const char* caFileName, int verify);
// Makes the handshake of ssl also require that the peer's certificate names
// this address (an IP literal) or host name; false when it cannot be set.
bool lnp_tls_expect_peer(SSL* ssl, const std::string& nameOrAddress);
SSL_CTX* InitServerCTX();
int LoadCertificates(SSL_CTX* ctx, const char* certFile, const char* keyFile);
void SslInfoCallback(const SSL* ssl, int where, int ret);
void lnp_ssl_locks_init();
void lnp_ssl_locking_callback(int mode, int n, const char* file, int line);
unsigned long lnp_ssl_thread_id();
void lnp_ssl_locks_cleanup();

// Runs a handshake, retrying while the session asks to read or write again
// and keepGoing (when given) says yes, for at most timeoutMs in all: a silent
// peer cannot hold the caller. The socket is non-blocking meanwhile and gets
// its mode back. Returns 1 on success, else 0 (the caller frees the session).
int lnp_tls_handshake(SSL* ssl, int sock, bool isServer, int timeoutMs,
                      const std::function<bool()>& keepGoing = nullptr);
// Connects the TCP socket to ipv4 (network order) and port within timeoutMs,
// while keepGoing (when given) says yes; 0 on success, -1 on failure (errno
// set; ECANCELED when keepGoing said no). The socket is left blocking.
int lnp_connect_timeout(int sock, unsigned ipv4NetOrder, int port, int timeoutMs,
                        const std::function<bool()>& keepGoing = nullptr);
