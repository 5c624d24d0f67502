// Framed and unframed receive on a link, and the per-link supervision:
// heartbeat after idle passes, link lost after silence or unanswered heartbeats.
#pragma once
#include "link/LnpDesc.h"

// Supervision counters of one connection of one link thread.
struct LnpLinkCounters {
    int idle = 0;    // empty passes in a row
    int passes = 0;  // passes since the last heartbeat
    int missed = 0;  // heartbeats without an answer
};

#define LNP_HEARTBEAT_AFTER_PASSES 5
#define LNP_FRAMED_IDLE_LIMIT 6
#define LNP_UNFRAMED_IDLE_LIMIT 31
#define LNP_MISSED_HEARTBEAT_LIMIT 11

// Marks that a heartbeat answer arrived on this link (per link, so a healthy
// link never hides a dead one). Set by the receive parsers.
void lnp_note_heartbeat_response(ACTIVE_SOCKET_DESC* desc);
// Takes and clears the mark: 1 when an answer arrived since the last call.
int lnp_take_heartbeat_response(ACTIVE_SOCKET_DESC* desc);

// One receive pass: bytes held (> 0), 0 for an empty pass, -1 when lost.
int RecvAndPreDeal(int sock, ACTIVE_SOCKET_DESC* desc, int& idle, int& passes, int& missed,
                   int hostType, int framed, int online);
int RecvAndPreDeal(int sock, ACTIVE_SOCKET_DESC* desc, LnpLinkCounters& c, int hostType,
                   int framed, int online);
// Framed read of one message: its size at the start of RxBuffer, 0 when
// nothing usable was read, -1 on a read error or a closed peer.
int RecvAndPreDeal0(int sock, ACTIVE_SOCKET_DESC* desc);
// Unframed read appending to RxBuffer: the new fill, or the read result when
// below 1; -1 for a missing descriptor or one without socket.
int Lumaro_TransferDataFromSocket(int hostType, ACTIVE_SOCKET_DESC* desc);
// Sends 0D 00 02 00 00 under the descriptor's SendLock.
int SendHeartbeat(int sock, ACTIVE_SOCKET_DESC* desc);
int UpdateEvents(int epfd, int op, int sock, unsigned mask);
