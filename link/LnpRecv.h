// Framed and unframed receive on a link, and the per-link supervision:
// heartbeat after idle passes, link lost after silence or unanswered heartbeats.
#pragma once
#include <cstddef>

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

// The wait of a link thread before its next receive pass: up to ms, ended
// early when the socket has something to read (or the link's TLS session
// holds a record already). Returns the milliseconds of ms left; after an
// empty pass the thread sleeps them, so an empty pass lasts as long as when
// the thread slept the whole ms and the supervision counters count the same
// time.
int LnpWaitForData(ACTIVE_SOCKET_DESC* desc, int sock, int ms);

// The rest (left ms) of a pass that read nothing whole. Slept as a whole,
// except while the TLS session holds the start of a record: then it ends as
// soon as more data arrives, so the record's rest is read at once.
void LnpRestOfPass(ACTIVE_SOCKET_DESC* desc, int sock, int left);

// One receive pass: bytes held (> 0), 0 for an empty pass, -1 when lost.
int RecvAndPreDeal(int sock, ACTIVE_SOCKET_DESC* desc, int& idle, int& passes, int& missed,
                   int hostType, int framed, int online);
int RecvAndPreDeal(int sock, ACTIVE_SOCKET_DESC* desc, LnpLinkCounters& c, int hostType,
                   int framed, int online);
// The unframed pass of a link thread that knows its connection as generation
// gen of the descriptor: it reads (and adds to the receive buffer's fill)
// only while the descriptor holds that connection, checked under the send
// lock in one step with the read; -1 (the link lost) once a teardown or a
// later connection has taken it.
int RecvAndPreDealHeld(int sock, ACTIVE_SOCKET_DESC* desc, LnpLinkCounters& c, unsigned gen, int online);
// Test seam: while set, each receive pass calls it right before its read,
// on the reading thread, with the link's descriptor. nullptr removes it.
typedef void (*LnpBeforeReadHook)(ACTIVE_SOCKET_DESC* desc);
void LnpSetBeforeReadHook(LnpBeforeReadHook hook);
// What LnpParseHeld did.
struct LnpHeldParse {
    bool locked = false;         // the link's lock was had
    bool updateRequest = false;  // the parse saw an update request
};
// The parse of what a link thread's read brought in (parse: true when it saw
// an update request): under the link's lock (lock, unlock), and only while
// the descriptor still holds the thread's connection (gen) once the lock is
// held. waitMs: the wait for the lock; below 0, as long as the descriptor
// holds the connection and the process runs.
LnpHeldParse LnpParseHeld(ACTIVE_SOCKET_DESC* desc, unsigned gen, LnpLockHook lock, LnpUnlockHook unlock,
                          int waitMs, bool (*parse)(ACTIVE_SOCKET_DESC* desc));
// Test seam: while set, LnpParseHeld calls it first (before it waits for the
// lock), on the link thread, with the link's descriptor. nullptr removes it.
void LnpSetBeforeParseHook(LnpBeforeReadHook hook);
// Test seam: while set, LnpParseHeld calls it last (the lock let go), on the
// link thread, with the link's descriptor. nullptr removes it.
void LnpSetAfterParseHook(LnpBeforeReadHook hook);
// Framed read of one message: its size at the start of RxBuffer, 0 when
// nothing usable was read, -1 on a read error, a closed peer, or a message
// not whole within one read wait from its first byte, whether its peer
// stopped part-way or sends it a piece at a time (the link is lost: the
// rest would otherwise be read later as new headers). Messages are taken
// whole: a long eDATA goes whole to the display, handed over during the read
// (LnpHandOverLongEData, never through DealData) and counted as nothing
// usable; any other long message is read and dropped. A length field above
// LNP_FRAMED_MAX_LEN is no message: the header alone is taken (nothing
// usable), and the bytes after it are read as the start of messages.
int RecvAndPreDeal0(int sock, ACTIVE_SOCKET_DESC* desc);
// One read of the framed read: up to n bytes into buf, 0 when nothing came
// within waitMs (0: only what has arrived already), -1 on an error or a
// closed peer.
typedef int (*LnpReadFn)(void* ctx, unsigned char* buf, size_t n, int waitMs);
// RecvAndPreDeal0 on any source of bytes.
int LnpFramedRead(ACTIVE_SOCKET_DESC* desc, LnpReadFn read, void* ctx);
// Unframed read appending to RxBuffer: the new fill, or the read result when
// below 1; -1 for a missing descriptor or one without socket.
int Lumaro_TransferDataFromSocket(int hostType, ACTIVE_SOCKET_DESC* desc);
// Sends 0D 00 02 00 00 under the descriptor's SendLock.
int SendHeartbeat(int sock, ACTIVE_SOCKET_DESC* desc);
int UpdateEvents(int epfd, int op, int sock, unsigned mask);
