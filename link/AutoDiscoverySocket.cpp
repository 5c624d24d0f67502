// The auto-discovery socket and its receive and tick threads.
#include "link/AutoDiscoverySocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/Globals.h"
#include "base/Log.h"
#include "link/AutoDiscovery.h"
#include "link/LnpPort.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

namespace {

// The tick run flag; each tick thread also carries the generation it was
// started in, so a tick thread of an earlier socket never keeps running.
std::atomic<int> g_tickRun{1};
std::atomic<int> g_tickGeneration{0};
std::atomic<int> g_tickThreads{0};

void SleepMs(int ms) { oem_sleep_ms(ms); }

// Sleeps up to ms, waking early when the process is told to quit.
void SleepUnlessQuit(int ms)
{
    for (int left = ms; left > 0 && !g_bQuit; left -= 50)
        SleepMs(left < 50 ? left : 50);
}

void CloseDiscoverySocket(UDP_SOCKET_DESC& desc)
{
    if (desc.socket < 0)
        return;
    // No answer may be on its way out while the socket goes away.
    const bool held = oem_mutex_lock_autodiscovery_app(1000) == 0;
    example_Set_AutoDiscoverySocket(-1);
    close(desc.socket);
    desc.socket = -1;
    if (held)
        oem_mutex_unlock_autodiscovery_app();
}

// Body of a tick thread already counted in g_tickThreads.
void* TickThread(void* arg)
{
    pthread_setname_np(pthread_self(), "autodisc-tick");
    const int generation = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        SleepMs(1000);
        if (!g_tickRun || g_tickGeneration != generation)
            break;
        process_discovery_timers();
    }
    --g_tickThreads;
    return nullptr;
}

bool StartTickThread()
{
    g_tickRun = 1;
    const int generation = ++g_tickGeneration;
    pthread_t th;
    ++g_tickThreads;  // counted from here, so a count taken at once sees it
    const int rc = pthread_create(&th, nullptr, TickThread, reinterpret_cast<void*>(static_cast<intptr_t>(generation)));
    if (rc != 0) {
        --g_tickThreads;
        LnpLogError("pthread_create() for AutoDiscoveryTimerThread failed: %s\n", strerror(rc));
        return false;
    }
    pthread_detach(th);
    return true;
}

// Waits until the socket is readable, discovery is switched off or the
// process quits: 1 readable, 0 not (yet), -1 error.
int WaitReadable(int sock, int timeoutMs)
{
    pollfd pfd{sock, POLLIN, 0};
    const int rc = poll(&pfd, 1, timeoutMs);
    if (rc < 0)
        return errno == EINTR ? 0 : -1;
    if (rc == 0)
        return 0;
    return (pfd.revents & (POLLERR | POLLNVAL)) && !(pfd.revents & POLLIN) ? -1 : 1;
}

// One socket's life: open, tick, announce, receive until a receive error
// (returns 1: start over) or quit (returns 0). -1 when the socket could not be
// set up.
int RunSocket()
{
    UDP_SOCKET_DESC desc;
    InitUdpSocketDesc(&desc);
    desc.broadcast = 1;
    sockaddr_in local{};
    desc.socket = OpenUdpSocket(&desc, &local);
    if (desc.socket < 0) {
        LnpLogError("Failed to establish UDP listening socket!\n");
        return -1;
    }
    example_Set_AutoDiscoverySocket(desc.socket);
    LnpLog("UDP listening socket Successfully Established!\n");

    StartTickThread();

    if (Lumaro_AutoDiscovery_Init() == 0)
        // The responder stays on; the tick sends the announcement again.
        LnpLogError("Lumaro_AutoDiscovery_Init Failed\n");
    else
        LnpLog("Lumaro_AutoDiscovery_Init Successfully Launched\n");

    uint8_t buf[AUTODISC_RX_BUFFER];
    while (!g_bQuit) {
        memset(buf, 0, sizeof buf);
        if (OEM_AutoDiscoveryEnabled()) {
            const int ready = WaitReadable(desc.socket, 500);
            if (ready == 0)
                continue;  // look at the switch and the stop word again
            sockaddr_in from{};
            const int n = ready < 0 ? -1 : RecvUdpDatagram(buf, sizeof buf, desc.socket, &from);
            if (n < 0) {
                ADTimerThreadExit();
                CloseDiscoverySocket(desc);
                SleepUnlessQuit(2000);
                return 1;
            }
            if (!OEM_AutoDiscoveryEnabled())
                continue;  // switched off while it waited: dropped
            if (ProcAutoDiscovery_Msg(buf, n, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)) == 0)
                LnpLogError("Call To Lumaro_ProcAutoDiscovery_Msg Failed\n");
        }
        SleepUnlessQuit(500);
    }
    ADTimerThreadExit();
    CloseDiscoverySocket(desc);
    return 0;
}

}  // namespace

int InitUdpSocketDesc(UDP_SOCKET_DESC* desc)
{
    if (!desc)
        return 0;
    desc->socket = -1;
    desc->port = uint16_t(OEM_AutoDiscoveryPort());
    desc->broadcast = 0;
    return 1;
}

int OpenUdpSocket(UDP_SOCKET_DESC* desc, sockaddr_in* local)
{
    if (!desc)
        return -1;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
        LnpLogError("create UDP send socket failed with error: %s\n", strerror(errno));
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(desc->port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        LnpLogError("bind() UDP socket failed with error %s\n", strerror(errno));
        close(sock);
        return -1;
    }
    if (desc->broadcast) {
        const int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
            LnpLogError("Error: Failed on UDP setsockpt\n");
            close(sock);
            return -1;
        }
        LnpLog("UDP Socket Successfull Set For Broadcasting\n");
    }
    if (local)
        *local = addr;
    LnpLog("Listening for UDP Datagram on port %d\n", desc->port);
    return sock;
}

int RecvUdpDatagram(uint8_t* buf, int size, int sock, sockaddr_in* from)
{
    socklen_t len = sizeof *from;
    ssize_t n;
    do
        n = recvfrom(sock, buf, size_t(size), 0, reinterpret_cast<sockaddr*>(from), &len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        LnpLogError("UDP recvfrom failed with error %s\n", strerror(errno));
    return int(n);
}

void* AutoDiscoveryRxThread(void*)
{
    pthread_setname_np(pthread_self(), "autodisc-rx");
    for (;;) {
        const int rc = RunSocket();
        if (rc < 0) {
            // Without a socket there is nothing to answer with.
            DevAutoDiscoveryEnabled = 0;
            return nullptr;
        }
        if (rc == 0)
            return nullptr;
    }
}

void* AutoDiscoveryTimerThread(void* arg)
{
    ++g_tickThreads;
    // Started without an argument it belongs to the current socket.
    return TickThread(arg ? arg : reinterpret_cast<void*>(static_cast<intptr_t>(g_tickGeneration.load())));
}

void ADTimerThreadExit()
{
    g_tickRun = 0;
    SleepMs(10);
}

int AutoDiscoveryTickThreads() { return g_tickThreads; }
