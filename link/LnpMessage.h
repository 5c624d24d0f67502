// Link messages: type byte, 16-bit big-endian length, payload. The frame,
// the message types, the one rule for what is a whole message, and the
// client-side builders.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct ACTIVE_SOCKET_DESC;

enum LnpMsgType {
    eDUMMY = 0x00,
    eCONNECT = 0x01,
    eCONNECT_RESPONSE = 0x02,
    eDISCONNECT = 0x03,
    eDISCONNECT_RESPONSE = 0x04,
    eDATA = 0x05,
    eALTERNATE_CONNECT = 0x0A,
    eAUTHENTICATE = 0x0B,
    eAUTHENTICATE_RESPONSE = 0x0C,
    eHEARTBEAT = 0x0D,
    eHEARTBEAT_RESPONSE = 0x0E,
    ePROGRAM_READY = 0x0F,
    eDATA_EXTENDED_LEN = 0x10,
    eCLOUD_SOCKET_IDENTIFIER = 0x1F,
    eSKYQ_REDIRECT = 0x20,
    eDEVICEROUTER_CONNECT = 0x26,
    eDEVICEROUTER_CONNECT_RESPONSE = 0x27,
};

#define LNP_HEADER_SIZE 3
#define GATEWAY_MAX_MSG_LEN 262        // largest message a receiver splits out
#define SOCK_RX_BUFFER_SIZE 262        // receive buffer of a descriptor
#define MAX_LUMANET_SERIAL_PAYLOAD 251
#define SIZE_OF_LUMAR_ALL_PACKETS 257
#define LNP_FRAMED_MAX_LEN 5000        // largest length the framed read accepts
#define LNP_FRAMED_MAX_KEPT_LEN 271    // above this an eDATA goes whole to the display
#define LNP_TX_SCRATCH_SIZE 1000
#define LNP_KX7_CONNECT_BASE_LEN 213
#define LNP_CRED_PART_MAX 20           // user name or password in an eAUTHENTICATE

// The fixed update request: eDATA, handle 0, Lumanet control packet subtype 00.
extern const unsigned char kLnpUpdateRequest[8];
#define LNP_UPDATE_REQUEST_SIZE 8
// Whether the whole message at m (size bytes) is an update request: an eDATA
// whose Lumanet packet is the control packet 02 03 00, with any handle.
bool LnpIsUpdateRequest(const unsigned char* m, size_t size);

// Size (length + 3) of the message at buf, computed wide (never wraps);
// 0 when fewer than 3 bytes are given.
size_t LnpMessageSize(const unsigned char* buf, size_t n);
// The one rule for a whole message that a descriptor can hold: its size is at
// least 3 and at most GATEWAY_MAX_MSG_LEN. Shared by the framed read and the
// splitter, so payload bytes are never read as headers.
bool LnpSizeFits(size_t size);

// Splits the N bytes at the start of desc->RxBuffer into messages by the
// common rule: sizes above 262 are framing errors skipped one byte at a time;
// each whole message goes to handle(desc, msg, size, ctx), which returns 0 to
// go on and non-zero to stop at once (the link was torn down; the buffer is
// left as it is). A partial message left at the end moves to the start and
// NumBytesInRxBuffer keeps its length. `who` prefixes the log lines.
typedef int (*LnpMsgHandler)(ACTIVE_SOCKET_DESC* desc, unsigned char* msg, size_t size, void* ctx);
void LnpSplitRxBuffer(ACTIVE_SOCKET_DESC* desc, LnpMsgHandler handle, void* ctx);
// Told, with the descriptor, each time a read drops bytes of the
// connection's stream: the splitter when it begins to skip (damage, or a
// message longer than 262 bytes, which an unframed read cannot hold whole),
// the framed read when it drops a long message other than eDATA. What was
// there is lost.
// None unless installed: the SDK library's relay installs one when the
// library is loaded (linksdk/Relay.h). Null takes it out.
typedef void (*LnpDropFn)(ACTIVE_SOCKET_DESC* desc);
void LnpSetDropNote(LnpDropFn fn);
void LnpNoteDrop(ACTIVE_SOCKET_DESC* desc);  // calls the installed note, if any

// Client-side builder (see the message table): builds one message in a
// per-call scratch buffer and sends it with OEM_SendToHost(eHOST_CONTROLSYS).
// Returns the send result, or -1 without sending.
int SendGatewayResponse(ACTIVE_SOCKET_DESC* desc, int type, int handle, int value, int flags);
// Lays out one of the short messages every link end sends (eCONNECT_RESPONSE,
// eDISCONNECT, eDISCONNECT_RESPONSE, eAUTHENTICATE_RESPONSE, eHEARTBEAT,
// eHEARTBEAT_RESPONSE, ePROGRAM_READY), header included, into m (8 bytes or
// more, zeroed by the caller). flags < 0 leaves the connect response's flags
// byte out. Returns the message size, 0 for any other type.
int LnpFormatShortMessage(unsigned char* m, int type, int handle, int value, int flags);
// What a connect request (eCONNECT or eALTERNATE_CONNECT) asks for; fields
// beyond the message read as 0.
struct LnpConnectRequest {
    unsigned length;     // the length field
    unsigned ipid;       // IP-ID (eCONNECT) or destination ID (eALTERNATE_CONNECT)
    unsigned mode;       // bit 0x40: heartbeats and repeat digitals
    unsigned typeField;  // bit 15 Unicode, bit 14 extended length, bits 12-13 its size
};
LnpConnectRequest LnpReadConnect(const unsigned char* m, size_t size);
// Takes the options of a connect request into the link end that serves it:
// heartbeats when asked for; neither Unicode nor extended length (each logged
// when asked for). Returns the connect response's flags: 0x03 with
// heartbeats, else 0x02.
int LnpTakeConnectOptions(ACTIVE_SOCKET_DESC* desc, const LnpConnectRequest& r);
// Writes 05 00 05 00 00 02 03 <subtype>; -1 when size < 8, else 8.
int FormatControlPacket(int subtype, unsigned char* buf, int size);
// Sends the update request; 1 when sent, else 0.
int SendUpdateRequest(ACTIVE_SOCKET_DESC* desc);
// Gives up the client link: notice, teardown (socket closed once), dropped flag.
void lnp_close_client_link(ACTIVE_SOCKET_DESC* desc);

// Set by lnp_close_client_link, never cleared: later connects wait 10 s first.
extern std::atomic<int> g_bClientLinkDropped;

// Writes a 16-bit big-endian value.
inline void LnpPutU16(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)((v >> 8) & 0xFF);
    p[1] = (unsigned char)(v & 0xFF);
}
inline unsigned LnpGetU16(const unsigned char* p) { return ((unsigned)p[0] << 8) | p[1]; }
// The handle at bytes 3-4 of a message of size bytes; 0 when the message is
// too short to carry one.
inline unsigned LnpHandleOf(const unsigned char* msg, size_t size) { return size >= 5 ? LnpGetU16(msg + 3) : 0; }

// Hex dump of a block that begins at a message boundary, for debug output:
// messages that carry credentials (eAUTHENTICATE, eDEVICEROUTER_CONNECT)
// show only their header, and everything behind a framing error is left out,
// so no password ever reaches a log.
bool LnpCarriesCredentials(int type);
std::string LnpRedactedHex(const unsigned char* buf, size_t n);
void LnpLogRedacted(const char* title, const unsigned char* buf, size_t n);
