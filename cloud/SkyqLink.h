// The SKYQ client's side of the cloud link: the connect to a link node, the
// message thread that serves the session (link/CloudLink.h) on it, the
// session's lock hooks and the store of the TLS objects a link's connect
// created. The link stack reaches the store and the connect through its SKYQ
// hooks table (link/SkyqHooks.h), which RegisterSkyqLinkHooks fills.
#pragma once
#include <cstdint>
#include <string>

#include "link/LnpDesc.h"

// Remembers the TLS objects of a connect, one set per host type (0 and 2).
// A set still remembered for that host type is freed first.
void example_SetSSLHandles(int hostType, ssl_st* ssl, ssl_ctx_st* ctx, void* verifyParam);
// Frees and clears the remembered set of the host type.
void example_FreeSSLHandles(int hostType);

// Lock hooks of QeltraSocketDesc (re-entrant, timed; contract of the
// application locks).
int example_mutex_lock_qeltra_app(int timeoutMs);
int example_mutex_unlock_qeltra_app();

// Installs the lock hooks, starts the protocol and the message thread of the
// link made as generation gen of the descriptor; 0, or -1 when either failed.
int CreateQeltraLNPThread(ACTIVE_SOCKET_DESC* desc, uint32_t ipv4, int port, int sock, ssl_st* ssl,
                          unsigned gen);
// The message thread (arg: its socket, run and generation): receives and
// parses until SKYQ is switched off, its port or registration URL changes,
// the socket fails or the link is torn down; then takes the link down. Once
// a teardown took its link it touches nothing the descriptor holds: a later
// link there is not its own.
void* example_QeltraLNPMsg_handler(void* arg);
// Waits until no message thread runs; false after timeoutMs.
bool SkyqLinkThreadsWaitEnd(int timeoutMs);
// Message threads started and not yet ended.
int SkyqLinkThreadsRunning();

// Connects to the link server (ipv4 in network order), TLS when secure, and
// starts the link: the descriptor, or null. Four attempts at most; a failed
// certificate check ends them at once.
ACTIVE_SOCKET_DESC* example_SKYQTcpConnect(uint32_t ipv4, int port, int secure);
// The name the server's certificate must carry when the peer is verified:
// the host text of the server about to be connected (empty: its address).
void SkyqSetLinkPeerName(const std::string& host);
// Logs every queued TLS error and empties the queue.
void example_PrintSSLErrors();

// Registers the cloud link's entries in the link stack's SKYQ hooks table;
// the application calls it at start-up, before the link stack starts.
void RegisterSkyqLinkHooks();
