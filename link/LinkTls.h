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
