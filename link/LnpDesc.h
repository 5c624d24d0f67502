// Link descriptors: one ACTIVE_SOCKET_DESC per kind of host, held in three
// globals for the life of the process, and the host table that ties a host
// type to the socket currently attached to it.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "link/LnpMessage.h"

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

// Which link a join came from or goes to; also the host-table index.
enum HostType {
    eHOST_CONTROLSYS = 0,  // the control system; the device is the client (ClientSocketDesc)
    eHOST_ORVANE = 1,      // one host on the device's server (ServerSocketDesc)
    eHOST_QELTRA = 2,      // the cloud link (QeltraSocketDesc)
};
#define LNP_HOST_TYPE_COUNT 3

// DevType of the descriptor for each kind of peer.
#define LNP_DEVTYPE_SERVER_PEER 1
#define LNP_DEVTYPE_CONTROLSYS 2
#define LNP_DEVTYPE_CLOUD 3

enum LnpSocketState {
    eSOCKET_STATE_UNSET = 0,
    eSOCKET_WAIT_FOR_CONNECT_MSG = 1,        // server side: program ready sent
    eSOCKET_WAIT_FOR_CONNECT_RESPONSE = 3,   // client side: connect sent
    eSOCKET_LNP_CONNECTION_ESTABLISHED = 5,  // the only state that lets data through
    eSOCKET_LNP_CONNECTION_BROKEN = 6,
};

// Client link timers (ticks of the application timer; 0 = stopped).
enum LnpClientTimer {
    eCLIENT_CONNECT_TIMER = 1,
    eCLIENT_DISCONNECT_TIMER = 2,
    eCLIENT_HEARTBEAT_TIMER = 3,
    eCLIENT_PROG_READY_WAIT_TIMER = 5,
};

#define LNP_REPEAT_TIMER_SLOTS 5
#define LNP_HIERARCHY_MAX 10
#define LNP_RX_GUARD_SIZE 12
#define LNP_RX_JOIN_AREA_SIZE 1024
#define LNP_RX_JOIN_CAPACITY 128
#define LNP_V2_SYMBOL_SIZE 40

struct LnpRepeatTimer {
    uint32_t Ticks;  // ticks left
    int Join;        // 1-based join; -1 = slot free
};

struct LnpHierarchyEntry {
    int ID;
    int EncapsulationMethod;
};

// Lock hook of a link's application lock: 0 when the caller now holds it.
typedef int (*LnpLockHook)(int timeoutMs);
typedef int (*LnpUnlockHook)();

// An int that threads share: reads and writes are atomic, and a copy of the
// fields (a claim or reset) copies its value.
class LnpSharedInt {
public:
    LnpSharedInt(int v = 0) : m_v(v) {}
    LnpSharedInt(const LnpSharedInt& o) : m_v(o.m_v.load()) {}
    LnpSharedInt& operator=(const LnpSharedInt& o)
    {
        m_v = o.m_v.load();
        return *this;
    }
    LnpSharedInt& operator=(int v)
    {
        m_v = v;
        return *this;
    }
    operator int() const { return m_v; }

private:
    std::atomic<int> m_v;
};

// Every field but the send lock. A claim or reset of a descriptor assigns a
// value-initialised LnpDescFields over it, so the send lock stays usable.
struct LnpDescFields {
    int InUse;
    LnpSharedInt Socket;  // -1 when none; read by other threads (link tests, sends)
    int NumBytesInRxBuffer;
    uint16_t LocalIPID;
    int ClientRole;
    LnpSharedInt State;  // LnpSocketState; read by other threads
    int DevType;
    int HeartbeatAndRepeatDigitals;
    int Unicode;
    int ExtendedLength;
    int MaxExtendedSerialSize;
    LnpRepeatTimer RepeatTimers[LNP_REPEAT_TIMER_SLOTS];
    // A framed read may fill RxBuffer and RxGuard as one area of 274 bytes.
    unsigned char RxBuffer[SOCK_RX_BUFFER_SIZE];
    unsigned char RxGuard[LNP_RX_GUARD_SIZE];
    int TxLongLength;
    int TxHierarchyCount;
    int TxDestinationID;
    LnpHierarchyEntry TxHierarchy[LNP_HIERARCHY_MAX];
    unsigned char TxBuffer[SOCK_RX_BUFFER_SIZE];
    int NumBytesUsedInTxBuffer;
    int RxLongLength;
    unsigned char* RxPacket;  // inside RxBuffer: the eDATA message + 4
    int RxHierarchyCount;
    LnpHierarchyEntry RxHierarchy[LNP_HIERARCHY_MAX];
    int RxParseLength;
    int RxParseOffset;
    alignas(8) unsigned char RxJoinArea[LNP_RX_JOIN_AREA_SIZE];
    int RxJoinCapacity;
    int RxJoinCount;
    int RxPktType;  // LumanetPktType of the packet last parsed
    int RxInnermostID;
    int OriginalType;
    int RxControlSubtype;
    int RxSerialJoin;
    int RxSerialFlags;
    uint16_t Handle;
    int ClientDisconnectTimer;
    int ClientConnectTimer;
    int ClientHeartbeatTimer;
    int ClientProgReadyTimer;
    int UseV2Symbol;
    int RoomMode;
    int SSLOn;
    uint8_t MissedHeartbeats;
    ssl_st* pSSL;
    LnpLockHook pfLock;
    LnpUnlockHook pfUnlock;
};

struct ACTIVE_SOCKET_DESC : LnpDescFields {
    // Held around every send on the link (plain or TLS), around every TLS
    // read (a session never reads and writes at once) and around teardown,
    // so the socket is closed exactly once and never while a send runs.
    std::recursive_mutex SendLock;
    // A cloud link's session has seen the node's update request (link/CloudLink.h).
    std::atomic<bool> CloudOnline{false};
    // A send did not go out whole and the socket was shut down: nothing more
    // is sent on this connection and it no longer counts as a link. Set
    // under the send lock; a claim, a reset and ClearFields clear it.
    std::atomic<int> SendDropped{0};
    // Which connection the descriptor holds: a new number at each claim or
    // link start (under the send lock), never reused, kept by a reset. A link
    // thread whose connection a teardown ended may outlive it while the next
    // connection takes the descriptor, perhaps with the same socket number:
    // it knows its own by this number alone.
    std::atomic<unsigned> Generation{0};
    // The connection (generation) whose reading thread runs and closes its
    // socket; 0 when none (LnpConnectionReader, link/LnpPort.h). Kept by a
    // claim or reset: the reader of an earlier connection clears it only
    // while it is its own.
    std::atomic<unsigned> ReaderGen{0};

    ACTIVE_SOCKET_DESC() : LnpDescFields() { Socket = -1; }
    ACTIVE_SOCKET_DESC(const ACTIVE_SOCKET_DESC&) = delete;
    ACTIVE_SOCKET_DESC& operator=(const ACTIVE_SOCKET_DESC&) = delete;
    // Clears every field except SendLock, Generation and ReaderGen.
    void ClearFields()
    {
        static_cast<LnpDescFields&>(*this) = LnpDescFields();
        CloudOnline = false;
        SendDropped = 0;
    }
    // The descriptor still holds the connection taken as generation gen:
    // no teardown has released it and no later connection has taken it.
    bool HoldsConnection(unsigned gen) const { return Generation == gen && Socket >= 0; }
    // No later connection has taken the descriptor since generation gen
    // (the connection may have been torn down).
    bool NotTakenSince(unsigned gen) const { return Generation == gen; }
};

extern ACTIVE_SOCKET_DESC ClientSocketDesc;  // eHOST_CONTROLSYS
extern ACTIVE_SOCKET_DESC ServerSocketDesc;  // eHOST_ORVANE
extern ACTIVE_SOCKET_DESC QeltraSocketDesc;  // eHOST_QELTRA

// The device-configuration string last seen from the control system
// (not necessarily terminated when 40 bytes long).
extern char g_szControlSysV2Symbol[LNP_V2_SYMBOL_SIZE];

struct LnpHostEntry {
    int Socket;
    int HostType;
    ACTIVE_SOCKET_DESC* Desc;  // null when free
};
extern LnpHostEntry g_HostDataStruct[LNP_HOST_TYPE_COUNT];

// 0 only when the descriptor is not a socket (ENOTSOCK); 1 otherwise,
// including -1 and closed descriptors.
int SocketValid(int sock);
// 0, 1, 2 for the three host types; -1 otherwise.
int lnp_host_index(int hostType);
// HostType from DevType; -1 for another DevType or no descriptor.
int Lumaro_SocketOwnerType(const ACTIVE_SOCKET_DESC* desc);
// 1 without a descriptor or in state 0 or 6.
int SocketInactive(const ACTIVE_SOCKET_DESC* desc);
// 1 when the stored V2 symbol begins with "2,LMD" or "2,LMAVR".
int Lumaro_ControlSys_UseV2Sym();
// Stores the session in pSSL; -1 when descriptor or session is missing.
int lnp_set_desc_ssl(int hostType, ACTIVE_SOCKET_DESC* desc, ssl_st* ssl);
// The fixed descriptor of a host type, or null.
ACTIVE_SOCKET_DESC* lnp_desc_of_host(int hostType);
// Resets the repeat slots to {0,-1} and the receive guard to DE AD A5...
void lnp_reset_desc_common(ACTIVE_SOCKET_DESC* desc);
