// The server link: one Orvane or Qeltra host at a time on ServerSocketDesc.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "link/LnpDesc.h"

// The server settings a listener and a serving thread were started with. A
// serving thread ends on a change of any of them (credentials only while TLS
// is on); the listener restarts only when its port or TLS choice changes.
struct ServerSnapshot {
    int port = 0, ipid = 0, tls = 0, verify = 0;
    std::string user, password;

    static ServerSnapshot Take();
    bool SameAs(const ServerSnapshot& o) const;
    // The same listening port and TLS choice (what a listener is made with).
    bool SameListenerAs(const ServerSnapshot& o) const { return port == o.port && tls == o.tls; }
};

// Thread entry; arg points to the accepted socket number (read at once).
void* ServingClientThread(void* arg);
// Serving threads running now (they are detached; tests wait for them to end
// before the process exits, so no TLS session is freed half-way at exit).
int ServingThreadsRunning();
int Lumaro_GetOrvaneConnected_Notice(ACTIVE_SOCKET_DESC* desc, int sock, int tlsOn);
int lnp_send_server_resp(ACTIVE_SOCKET_DESC* desc, int type, int handle, int value, int flags);
// Handles the messages held in desc's receive buffer; true when an update
// request of the host was among them, wherever it fell (one sent before a
// host that must authenticate did so is not).
bool Lumaro_ProcLNP_ServerMsg(ACTIVE_SOCKET_DESC* desc);
// Handles one whole message of size bytes (msg[0] its type, size = its length
// field + 3), as the receive parser does for each; non-zero when the link was
// torn down and the handling of the buffer stops.
int lnp_handle_server_message(ACTIVE_SOCKET_DESC* desc, unsigned char* msg, size_t size);
int lnp_check_server_ipid(int hostType, int ipid);
int lnp_reset_server_desc(ACTIVE_SOCKET_DESC* desc);
void lnp_free_server_desc(ACTIVE_SOCKET_DESC* desc);
int Lumaro_AllLumaroAppParamtersSetAndSaved_Notice();
