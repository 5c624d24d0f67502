// What the link stack needs of the cloud link: the store of the TLS objects
// a link's connect created, the cloud link's lock hooks, its timer tick and
// its receive entry points. The link stack reaches them through its SKYQ
// hooks table (link/SkyqHooks.h), which RegisterSkyqLinkHooks fills.
#pragma once
#include <cstdint>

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

// One tick of the cloud link's heartbeat timer (slot 3).
void lnp_process_skyq_lnpmsg_timers(ACTIVE_SOCKET_DESC* desc);
// Builds and sends a cloud-link message; bytes sent or -1.
int lnp_send_skyq_resp(ACTIVE_SOCKET_DESC* desc, int type, int handle, int value, int flags);
// Receive parser of the cloud link.
void Lumaro_ProcLNP_QeltraMsg(ACTIVE_SOCKET_DESC* desc);
void* example_QeltraLNPMsg_handler(void* arg);
ACTIVE_SOCKET_DESC* example_SKYQTcpConnect(uint32_t ipv4, int port, int secure);


// Registers the cloud link's entries in the link stack's SKYQ hooks table;
// the application calls it at start-up, before the link stack starts.
void RegisterSkyqLinkHooks();
