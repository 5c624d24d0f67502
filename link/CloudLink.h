// The cloud link (host type 2, QeltraSocketDesc): the device plays the
// server side of the link protocol on a connection that a cloud client
// opened to a link node. Its session start, message builder, receive parser
// and timer, the same in the daemon and in the link SDK library; and the
// receive passes of a message thread that serves the session.
//
// What differs between the two builds (link/daemon/, link/sdk/): the daemon
// greets the node with the cloud socket identifier and takes TLS sessions;
// the library sends no greeting and has no TLS.
#pragma once
#include <cstdint>

#include "link/LnpDesc.h"
#include "link/LnpRecv.h"

// One tick of the cloud link's timer (slot 3), called between the
// descriptor's lock hooks: a count-down. When it runs out before the node
// has connected, the link is torn down. On an established link it counts a
// miss, sends a heartbeat and starts again; any message of the node clears
// the misses (and, with heartbeats agreed, starts the count-down again), so
// only the fourth miss in a row without a word from the node tears the link
// down.
void lnp_process_skyq_lnpmsg_timers(ACTIVE_SOCKET_DESC* desc);
// Builds and sends a cloud-link message; bytes sent or -1.
int lnp_send_skyq_resp(ACTIVE_SOCKET_DESC* desc, int type, int handle, int value, int flags);
// Receive parser of the cloud link, over the descriptor's receive buffer
// (each eDATA between the lock hooks). When the buffer held the node's
// update request (an eDATA whose Lumanet body begins 02 03 00) and the
// session has not been online, the session comes online: the link-online
// event LumaroCallback(desc, null, -1) follows the parse.
void Lumaro_ProcLNP_QeltraMsg(ACTIVE_SOCKET_DESC* desc);

// Small steps: the IP-ID check (host type and IP-ID both 2), the teardown
// (state broken, descriptor freed), the timer (only slot 3 is kept) and the
// reset of the descriptor (its lock hooks stay).
bool lnp_check_skyq_ipid(int hostType, int ipid);
void lnp_set_skyq_broken(ACTIVE_SOCKET_DESC* desc);
void lnp_set_skyq_timer(ACTIVE_SOCKET_DESC* desc, int slot, uint32_t ticks);
void lnp_reset_skyq_desc(ACTIVE_SOCKET_DESC* desc);

// Starts the protocol on the descriptor (its lock hooks already set): waits
// for the node's connect, 80 ticks of slot 3. 0, or -1 with the descriptor
// untouched when the link timer has not been started, the cloud interface
// is off (OEM_QeltraInCloud_Enabled), no descriptor or lock hooks were
// given, or the build takes no such session; -1 also when the greeting
// could not be sent.
int Lumaro_GetQeltraLNP_Handler_Ready(ACTIVE_SOCKET_DESC* desc, uint32_t ipv4, int port, int sock, ssl_st* ssl);
// Sends the message thread's farewell, eDISCONNECT 03 00 03 00 00 02, while
// the descriptor still holds the link made as generation gen.
void lnp_send_skyq_farewell(ACTIVE_SOCKET_DESC* desc, unsigned gen);

// The receive side of a message thread that serves one session on its
// socket, one pass after another.
class LnpCloudReceiver {
public:
    // Sets the socket non-blocking. gen: the descriptor's generation of this
    // session.
    LnpCloudReceiver(ACTIVE_SOCKET_DESC* desc, int sock, unsigned gen);

    enum class Pass {
        kGoOn,        // go on with the next pass
        kIdleLimit,   // nothing came for too long: the socket failed
        kPeerClosed,  // the node closed, or the receive failed
        kTornDown,    // the descriptor no longer holds this session
    };
    // One pass: waits up to 100 ms for bytes, receives (supervised like
    // every link: heartbeats while online, silence and unanswered heartbeats
    // end it), and parses what came under the descriptor's lock. With the
    // node's first update request the session comes online: beforeOnline
    // (when given), then the link-online event. After an empty pass it rests
    // (500 ms online, 100 ms before).
    Pass Next(void (*beforeOnline)());
    // The node's update request came on this session.
    bool Online() const { return m_online; }

private:
    Pass TornDown();

    ACTIVE_SOCKET_DESC* m_desc;
    int m_sock;
    unsigned m_gen;
    LnpLockHook m_lock = nullptr;
    LnpUnlockHook m_unlock = nullptr;
    LnpLinkCounters m_counters;
    bool m_online = false;
};

// Test seam: while set, a message thread calls it after a receive pass that
// brought bytes, right before it waits for the descriptor's lock to parse
// them, with the link's descriptor. nullptr removes it. The parse seam of
// every link (LnpSetBeforeParseHook): it is set for all of them.
void LnpCloudSetBeforeParseHook(LnpBeforeReadHook hook);

// Per build (link/daemon/, link/sdk/).
// Whether a session may run over the given TLS session (null: plain).
bool LnpCloudTakesSession(ssl_st* ssl);
// Greets the node at the session start: 0, or -1 when that failed.
int LnpCloudGreet(ACTIVE_SOCKET_DESC* desc);
