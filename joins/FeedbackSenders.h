// Feedback senders: tell a connected host the display's state. The caller
// names the host (HostType), the property and the value; the sender picks the
// link's join set, builds the join (two for an on/off pulse pair) into the
// link's transmit buffer under the link's transmit lock and sends it as one
// eDATA message.
//
// value points to an unsigned 32-bit value for digital and analog
// properties, to a NUL-terminated text for serial ones; the property alone
// decides the kind of join (joinType is not consulted).
//
// Results: 0 sent; -1 host unknown or not connected, lock not taken,
// property not carried on the link's join set, nothing written; -2 lamp
// count or hours on the V1 join set; else the packet builder's code.
#pragma once
#include <cstdint>

#include "joins/FeedbackJoinMap.h"

struct ACTIVE_SOCKET_DESC;

int LumaroAlertFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value);
int LumaroAudioFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value);
int LumaroCustomizationFeedback(uint32_t host, uint32_t joinType, uint32_t property,
                                const char* text);
int LumaroHelpFeedback(uint32_t host, uint32_t joinType, uint32_t property, uint32_t flags,
                       const char* text);
int LumaroLampFeedback2(uint32_t host, uint32_t joinType, uint32_t property, const void* value);
// The host comes last here.
int LumaroLampFeedback(uint32_t joinType, uint32_t property, const void* value, int lamp,
                       uint32_t host);
int LumaroNetworkFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value);
int LumaroPictureFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value);
int LumaroPowerFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value);
int LumaroSourceFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value,
                         int input);
int LumaroStatusFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value);
// Sends nothing, returns 0.
int LumaroReservedFeedback(uint32_t host, uint32_t joinType, uint32_t property, const void* value);

// Wraps the packet in the descriptor's TxBuffer as one eDATA message (the
// link's handle in place of the outermost ID) and sends it with
// OEM_SendToHost: bytes written, or 0 or less on failure. A message larger
// than a peer accepts (262 bytes) is refused with -1. The caller holds the
// link's transmit lock.
int SendLumanetPacketToServer(ACTIVE_SOCKET_DESC* desc, uint32_t host);

// One feedback as the senders of every profile send it: plan() gives the
// join for the join set the link speaks when the transmit lock is held (ctx
// is handed back to it); value and flags as for the entries above.
// v2PulseRules: on the V2 join set a pulse pair's failed first build passes
// the builder's code on and a failed first send ends it; without it, and on
// the other join sets, both give -1 and the first send is tried once more.
struct FeedbackRequest {
    FeedbackPlan (*plan)(JoinSet set, const void* ctx);
    const void* ctx;
    const void* value;
    uint32_t flags;
    bool v2PulseRules;
};

// Sends the request on the host's link under its transmit lock; the results
// of the entries above.
int SendPlannedFeedback(uint32_t host, const FeedbackRequest& req);

// The largest LNP message a receiver accepts.
constexpr int kMaxLinkMessage = 262;
