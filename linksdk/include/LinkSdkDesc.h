/* The link descriptor of liblinksdk.so as its host program sees it: one
 * ACTIVE_SOCKET_DESC per link (the client link to the control system,
 * ClientSocketDesc; the link of a host on the library's server,
 * ServerSocketDesc; the cloud link, QeltraSocketDesc). The host receives a
 * pointer to one in DealData and may look at the exported ones.
 *
 * What a host reads: Socket (-1 when the link has none), State (5 when the
 * link is established), RxBuffer and NumBytesInRxBuffer (the
 * message last received on the link: type byte, 16-bit big-endian length,
 * payload). The library's threads change Socket and State as they run: a
 * host reading them from a thread of its own, or from a callback about
 * another link, reads them atomically (e.g. __atomic_load_n(&d->State,
 * __ATOMIC_RELAXED)). Every other field is the library's own working state; a host
 * neither writes it nor relies on its meaning, but for the lock hooks
 * pfLock and pfUnlock of a cloud session it starts (LinkSdk.h).
 *
 * The library's descriptor goes on past these fields (its send lock): a host
 * never creates, copies or indexes descriptors, it only uses the pointers
 * the library gives it. Included by LinkSdk.h; compiles as C and as C++. */
#ifndef LINKSDK_DESC_H
#define LINKSDK_DESC_H

#include <stdint.h>

/* Link states (ACTIVE_SOCKET_DESC.State). */
#define LINKSDK_STATE_UNSET 0
#define LINKSDK_STATE_WAIT_FOR_CONNECT_MSG 1      /* server side: program ready sent */
#define LINKSDK_STATE_WAIT_FOR_CONNECT_RESPONSE 3 /* client side: connect sent */
#define LINKSDK_STATE_ESTABLISHED 5               /* the only state that lets data through */
#define LINKSDK_STATE_BROKEN 6

#ifdef __cplusplus
#define LINKSDK_ALIGN8 alignas(8)
#else
#define LINKSDK_ALIGN8 _Alignas(8)
#endif

/* A join's repeat slot: ticks left, 1-based join (-1 when free). */
typedef struct {
    uint32_t Ticks;
    int Join;
} LinkSdkRepeatTimer;

/* One container level of a packet's path: its ID and encapsulation method. */
typedef struct {
    int ID;
    int EncapsulationMethod;
} LinkSdkHierarchyEntry;

typedef int (*LinkSdkLockHook)(int timeoutMs);
typedef int (*LinkSdkUnlockHook)(void);

typedef struct ACTIVE_SOCKET_DESC {
    int InUse;                     /* in-use flag */
    int Socket;                    /* the link's socket; -1 when none */
    int NumBytesInRxBuffer;        /* bytes of the message in RxBuffer */
    uint16_t LocalIPID;            /* the IPID recorded for the link */
    int ClientRole;                /* client-role flag */
    int State;                     /* LINKSDK_STATE_*; 5 = established */
    int DevType;                   /* kind of peer: 1 server host, 2 control system */
    int HeartbeatAndRepeatDigitals;
    int Unicode;
    int ExtendedLength;
    int MaxExtendedSerialSize;
    LinkSdkRepeatTimer RepeatTimers[5];
    unsigned char RxBuffer[262];   /* the message last received */
    unsigned char RxGuard[12];     /* guard bytes behind the receive buffer */
    int TxLongLength;
    int TxHierarchyCount;
    int TxDestinationID;
    LinkSdkHierarchyEntry TxHierarchy[10];
    unsigned char TxBuffer[262];
    int NumBytesUsedInTxBuffer;
    int RxLongLength;
    unsigned char* RxPacket;       /* inside RxBuffer: the packet being parsed */
    int RxHierarchyCount;
    LinkSdkHierarchyEntry RxHierarchy[10];
    int RxParseLength;
    int RxParseOffset;
    LINKSDK_ALIGN8 unsigned char RxJoinArea[1024];
    int RxJoinCapacity;
    int RxJoinCount;
    int RxPktType;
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
    int SSLOn;                     /* 0: the library has no TLS */
    uint8_t MissedHeartbeats;
    void* pSSL;                    /* always null in the library */
    LinkSdkLockHook pfLock;
    LinkSdkUnlockHook pfUnlock;
} ACTIVE_SOCKET_DESC;

#undef LINKSDK_ALIGN8

#endif
