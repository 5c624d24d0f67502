// The TLS steps of the links. The SDK library's build has no TLS: each of
// these has one definition in link/daemon/ (the daemon's build) and one in
// link/sdk/ (the library's); CMake picks the folder per build.
#pragma once
#include <functional>
#include <openssl/ssl.h>

#include "link/LnpDesc.h"

// Sets up the TLS library once, before the link threads start.
void LnpTlsStartUp();

// ---- control-system link (client) -------------------------------------------
// Whether the control-system link is to use TLS (the SDK library: never).
int LnpControlSysTlsOn();
// TLS over the connected socket sock, with the peer checks the settings ask
// for; on success the session is the descriptor's. 0, -1 when no context
// could be made, -2 on any later failure (the socket is closed then).
int LnpControlSysTlsConnect(int hostType, ACTIVE_SOCKET_DESC* desc, int sock);

// ---- server link ---------------------------------------------------------------
// The TLS session of one serving thread.
struct LnpServerTls {
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
};
// TLS on an accepted socket: context, the device's certificate, and the
// handshake while keepGoing says yes. False when it failed: the session is
// freed and the socket closed (the SDK library takes no host on TLS).
bool LnpServerTlsAccept(LnpServerTls& tls, int sock, const std::function<bool()>& keepGoing);
// Frees the session and its context; the session's close notice goes out
// only while the serving thread still owns the socket (socketOpen).
void LnpServerTlsFree(LnpServerTls& tls, bool socketOpen = true);

// ---- session I/O (the descriptor's send and read, link/LnpPort.cpp) ----------
// Writes len bytes: the bytes written, or < 0 when they did not all go within
// one send wait from the call (the socket full, or the session waiting for
// the peer's bytes) or the write failed. The SDK library: -1.
int LnpTlsWrite(SSL* ssl, int fd, const unsigned char* data, int len);
// One read of a session: bytes read, 0 when the session wants to be called
// again (or the peer closed it), -1 on failure. The SDK library: -1.
int LnpTlsRead(SSL* ssl, unsigned char* buf, int size);
// Right after a read of the session on this thread that returned 0: 1 when
// it only wants more bytes from the peer (the rest of a record, or the next
// one after a record that carried no data), 0 when the peer closed the
// session or it failed (the SDK library: 0).
int LnpTlsAwaitsPeer(SSL* ssl);
// Bytes the session holds read already (the SDK library: 0).
int LnpTlsPending(SSL* ssl);
// 1 when the session has nothing to hand out, yet bytes taken in: the start
// of a record (the SDK library: 0).
int LnpTlsPartial(SSL* ssl);
// Waits up to ms for the socket to accept more bytes (or to have some to
// read); false on time-out or failure (link/LnpPort.cpp, both builds).
bool LnpWaitFd(int fd, short events, int ms);
