// What the link stack needs of the cloud link: the store of the TLS objects
// a link's connect created, the cloud link's lock hooks, its timer tick and
// its receive entry points. The link stack reaches them through its SKYQ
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

// One tick of the cloud link's timer (slot 3): a count-down that, when it
// runs out, counts a miss and, on an established link, sends a heartbeat and
// starts again; the fourth miss tears the link down.
void lnp_process_skyq_lnpmsg_timers(ACTIVE_SOCKET_DESC* desc);
// Builds and sends a cloud-link message; bytes sent or -1.
int lnp_send_skyq_resp(ACTIVE_SOCKET_DESC* desc, int type, int handle, int value, int flags);
// Receive parser of the cloud link, over the descriptor's receive buffer.
void Lumaro_ProcLNP_QeltraMsg(ACTIVE_SOCKET_DESC* desc);

// Small steps: the IP-ID check (host type and IP-ID both 2), the teardown
// (state broken, descriptor freed), the timer (only slot 3 is kept) and the
// reset of the descriptor (its lock hooks stay).
bool lnp_check_skyq_ipid(int hostType, int ipid);
void lnp_set_skyq_broken(ACTIVE_SOCKET_DESC* desc);
void lnp_set_skyq_timer(ACTIVE_SOCKET_DESC* desc, int slot, uint32_t ticks);
void lnp_reset_skyq_desc(ACTIVE_SOCKET_DESC* desc);

// Starts the protocol on the descriptor: greets the node with the cloud
// socket identifier and waits for its connect; 0, or -1 when refused (link
// timer not started, SKYQ off, no descriptor or lock hooks, send failed).
int Lumaro_GetQeltraLNP_Handler_Ready(ACTIVE_SOCKET_DESC* desc, uint32_t ipv4, int port, int sock, ssl_st* ssl);
// Installs the lock hooks, starts the protocol and the message thread; 0, or
// -1 when either failed.
int CreateQeltraLNPThread(ACTIVE_SOCKET_DESC* desc, uint32_t ipv4, int port, int sock, ssl_st* ssl);
// The message thread (arg: the socket): receives and parses until SKYQ is
// switched off, its port or registration URL changes, the socket fails or
// the link is torn down; then takes the link down.
void* example_QeltraLNPMsg_handler(void* arg);
// Waits until no message thread runs; false after timeoutMs.
bool SkyqLinkThreadsWaitEnd(int timeoutMs);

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
