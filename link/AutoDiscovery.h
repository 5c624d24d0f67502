// UDP auto-discovery responder: the control maker's setup tools find the
// device by broadcast on port 41794, ask or set its host name and walk it
// through a short setup dialogue (send IP table, light and poll, set IP entry,
// stop light and poll). The responder keeps one node per peer address with a
// free timer and a setup-button timer; the socket and its two threads live in
// AutoDiscoverySocket.h.
//
// Datagram layout (numbers big-endian): byte 0 type, bytes 1-3 zero, bytes 4-5
// the length of what follows the 6-byte header, then the payload by type.
#pragma once
#include <cstddef>
#include <cstdint>

enum AutoDiscoveryPacketType : uint8_t {
    LNPUDP_AUTO_DISCOV_QUERY = 20,
    LNPUDP_AUTO_DISCOV_RESPONSE = 21,
    LNPUDP_HOSTNAME_QUERY = 22,
    LNPUDP_HOSTNAME_RESPONSE = 23,
    LNPUDP_HOSTNAME_SET = 24,
    LNPUDP_HOSTNAME_SET_RESPONSE = 25,
};

// Query flags (offset 6 of type 20).
enum : uint16_t {
    QUERY_RESPOND_FLAG = 0x01,
    QUERY_SEND_IP_TABLE_FLAG = 0x02,
    QUERY_CLEAR_IP_TABLE_FLAG = 0x04,
    QUERY_SET_IP_ENTRY_FLAG = 0x08,
    QUERY_START_LIGHT_N_POLL_FLAG = 0x10,
    QUERY_STOP_LIGHT_N_POLL_FLAG = 0x20,
};

// Response flags (offset 6 of type 21).
enum : uint16_t {
    RESP_IP_TABLE_SENT = 0x01,
    RESP_OTHER_DEVICE_OR_SETUP_BUTTON = 0x04,
    RESP_LIGHT_N_POLL_STARTED = 0x08,
    RESP_LIGHT_N_POLL_STOPPED = 0x10,
    RESP_IP_ENTRY_SET = 0x40,
    RESP_IP_TABLE_CLEARED = 0x80,
    RESP_SET_IP_ENTRY_OTHER_DEVICE = 0x00,
};

// Sizes of the datagrams and fields.
enum : int {
    AUTODISC_HEADER_SIZE = 6,
    AUTODISC_HOSTNAME_FIELD = 256,
    AUTODISC_DESCRIPTION_FIELD = 128,
    AUTODISC_RESPONSE_SIZE = 394,        // type 21
    AUTODISC_HOSTNAME_QUERY_SIZE = 262,  // type 22
    AUTODISC_HOSTNAME_RESP_SIZE = 266,   // type 23
    AUTODISC_SET_RESP_SIZE = 6,          // type 25
    AUTODISC_MAX_DATAGRAM = 520,         // 521 bytes or more are refused
    AUTODISC_MAX_SET_NAME = 64,          // longest host name a set may carry
    AUTODISC_NODE_COUNT = 20,
};

// Node states of the setup dialogue.
enum : uint8_t {
    AUTODISC_STATE_FREE = 0,
    AUTODISC_STATE_NEW = 1,
    AUTODISC_STATE_IP_TABLE_SENT = 2,
    AUTODISC_STATE_LIGHT_N_POLL = 3,
    AUTODISC_STATE_IP_ENTRY_SET = 4,
    AUTODISC_STATE_LIGHT_N_POLL_STOPPED = 5,
};

// Timer values, in ticks of one second.
enum : int {
    AUTODISC_FT_NEW_NODE = 7200,
    AUTODISC_FT_DIALOGUE = 80,
    AUTODISC_FT_LONG_STEP = 480,
    AUTODISC_T1_SETUP_BUTTON = 40,
    AUTODISC_ANNOUNCE_RETRY = 10,  // seconds between start-up announcement retries
};

// One peer of the responder (one per IPv4 address).
struct AutoDiscoveryNode {
    uint32_t inUse;
    uint32_t peerIp;    // host order
    uint16_t peerPort;  // source port of the first datagram (shown only)
    uint8_t state;
    int32_t packetLength;  // -1 when no datagram is stored
    int32_t ft;            // free timer
    int32_t t1;            // setup-button timer
    uint8_t packet[AUTODISC_MAX_DATAGRAM];
};

// The device's own IP-table entry. Nothing in the daemon fills it, so it stays
// empty (IPID 0, empty host name); the accessors complete its interface.
struct AutoDiscoveryIpEntry {
    uint16_t ipid;
    uint16_t value2;
    uint32_t value3;
    char hostName[64];
    char text[32];
    uint32_t value4;
};
void AutoDiscoveryIpEntry_Clear();
const AutoDiscoveryIpEntry& AutoDiscoveryIpEntry_Get();
void AutoDiscoveryIpEntry_SetIpid(uint16_t ipid);
void AutoDiscoveryIpEntry_SetValue2(uint16_t v);
void AutoDiscoveryIpEntry_SetValue3(uint32_t v);
void AutoDiscoveryIpEntry_SetHostName(const char* name);  // cut to 63 characters
void AutoDiscoveryIpEntry_SetText(const char* text);      // cut to 31 characters
void AutoDiscoveryIpEntry_SetValue4(uint32_t v);

// ---- Reading a received datagram: every byte beyond its size reads as zero.
uint8_t AutoDisc_Byte(const uint8_t* data, int size, int offset);
uint16_t AutoDisc_U16(const uint8_t* data, int size, int offset);
// The text at offset: it ends at its first zero byte, at the end of the
// datagram or after maxLen bytes. Returns its length; *text points into data
// (or to "" when the offset lies beyond the datagram).
size_t AutoDisc_Text(const uint8_t* data, int size, int offset, size_t maxLen, const char** text);

// ---- Building datagrams. Each returns the datagram's size, or -1 when the
// buffer is too small or a text does not fit its field.
// Type 21: flags, IPID, host name (256-byte field), description (128-byte field).
int AutoDisc_BuildQueryResponse(uint8_t* buf, int bufSize, uint16_t flags, uint16_t ipid,
                                const char* hostName, const char* description);
// Type 23: IPv4 (host order, written most significant byte first), host name.
int AutoDisc_BuildHostNameResponse(uint8_t* buf, int bufSize, uint32_t ipv4, const char* hostName);
// Type 22: host name of 1 to 256 bytes.
int AutoDisc_BuildHostNameQuery(uint8_t* buf, int bufSize, const char* hostName);
// Type 25: 19 00 00 00 00 04.
int AutoDisc_BuildHostNameSetResponse(uint8_t* buf, int bufSize);

// ---- The responder.
// The platform the responder talks to. By default every entry is the OEM hook
// of the same purpose; tests and other front ends may install their own.
struct AutoDiscoveryPlatform {
    const char* (*hostName)();
    const char* (*deviceVersion)();
    uint32_t (*deviceIPv4Address)();  // first octet in the most significant byte
    uint16_t (*currentIpid)();
    int (*setIpTableIpid)(uint16_t ipid);
    int (*hostNameSet)(const char* name);
    int (*hostNameResponseReceived)(const char* name, uint32_t ipv4);
    int (*enabled)();
    int (*sendDatagramTo)(const uint8_t* data, int length, uint32_t ipv4, int port);
    int (*port)();
    const char* (*ipToString)(uint32_t ipv4);
    int (*lock)(int timeoutMs);  // 0 when held
    int (*unlock)();
};
// Installs a platform (null: back to the OEM hooks; a null entry: the OEM
// hook of that entry). Not for use while the responder's threads run.
void AutoDiscovery_SetPlatform(const AutoDiscoveryPlatform* platform);
const AutoDiscoveryPlatform& AutoDiscovery_DefaultPlatform();

// Clears the node table and broadcasts the host-name response. 1, or 0 when
// the announcement could not be sent; it is then tried again every
// AUTODISC_ANNOUNCE_RETRY seconds by process_discovery_timers until it goes out.
int Lumaro_AutoDiscovery_Init();
// Handles one datagram from the peer (IPv4 and port in host order).
// 1 handled, 0 refused or failed.
int ProcAutoDiscovery_Msg(const uint8_t* data, int size, uint32_t senderIp, uint16_t senderPort);
// The same, with the answers to this datagram sent through sendTo (for
// responders on other sockets). Answers still go to the peer at port 41794.
typedef int (*AutoDiscoverySendFn)(void* ctx, const uint8_t* data, int length, uint32_t ipv4, int port);
int ProcAutoDiscovery_MsgVia(const uint8_t* data, int size, uint32_t senderIp, uint16_t senderPort,
                             AutoDiscoverySendFn sendTo, void* ctx);
// Type-21 answer with the device's host name and description: 394 or -1.
int CreateRespPacket(uint8_t* buf, int bufSize, uint16_t ipid, uint16_t flags);
// Sends the type-23 answer to ipv4 (all ones broadcasts) at port 41794.
int Lumaro_SendDevHostNameResponse(uint32_t ipv4);
// Sends a type-22 query for hostName: 1 sent, 0 not.
int Lumaro_SendHostnameQuery(const char* hostName, uint32_t ipv4, int port);
// The sender address of a stored host-name response naming exactly hostName:
// 0 found, -1 not.
int Lumaro_FindIPAddressLocal(const char* hostName, uint32_t* ipv4);
// One tick of the node timers (once a second).
void process_discovery_timers();
// Lists the in-use nodes in the information log.
void dump_discovery_nodes();

// Inspection, for the test console and tests: a copy of node i, taken under
// the discovery lock. False when i is out of range or the lock timed out.
bool AutoDiscovery_GetNode(int index, AutoDiscoveryNode* out);
// True while the start-up announcement is still to be sent again.
bool AutoDiscovery_AnnouncementPending();
