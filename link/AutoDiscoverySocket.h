// The auto-discovery socket (UDP 41794, broadcast allowed) with its receive
// thread and one-second tick thread. The link service starts
// AutoDiscoveryRxThread once; it opens the socket, starts the tick, announces
// the device and hands every datagram to ProcAutoDiscovery_Msg.
#pragma once
#include <cstdint>
#include <netinet/in.h>

struct UDP_SOCKET_DESC {
    int socket;
    uint16_t port;
    uint32_t broadcast;
};

enum : int { AUTODISC_RX_BUFFER = 521 };

// Port 41794, no socket, broadcast flag clear: 1 (0 without a record).
int InitUdpSocketDesc(UDP_SOCKET_DESC* desc);
// The bound socket (every local address, the record's port), or -1.
int OpenUdpSocket(UDP_SOCKET_DESC* desc, sockaddr_in* local);
// One datagram into buf: bytes received, or negative.
int RecvUdpDatagram(uint8_t* buf, int size, int sock, sockaddr_in* from);

// Thread bodies (pthread entry points). The receive thread runs for the life
// of the process (tests end it by setting g_bQuit); it ends early only when
// its socket cannot be set up, and then switches discovery off.
void* AutoDiscoveryRxThread(void* unused);
void* AutoDiscoveryTimerThread(void* unused);
// Stops the tick thread (it notices at the end of its current second).
void ADTimerThreadExit();
// Number of tick threads running now (for tests).
int AutoDiscoveryTickThreads();
