// Start-up of the link service, the LNP server's accept loop and the single
// application timer tick.
#include "link/SdkStart.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Log.h"
#include "base/Shell.h"
#include "link/AutoDiscoverySocket.h"
#include "link/ClientLink.h"
#include "link/CloudLink.h"
#include "link/DeviceTypes.h"
#include "link/LnpAppBridge.h"
#include "link/LinkTls.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/ServerLink.h"
#include "link/SkyqHooks.h"
#include "link/UpdateRequest.h"


// Brings the link service up in a fixed order and then turns the calling thread into the server's
// accept loop. RunProg detaches its thread and enters main2, which sets the start values, waits
// for settings, starts TLS, discovery and the SDK, arms the tick and launches the client threads
// before it listens. Accepted sockets go to one serving thread each, while a snapshot of the
// settings decides when the listening socket is rebuilt. The waits here run in short slices, so
// g_bExit ends them soon.
std::atomic<uint16_t> DeviceIPID{5};
std::atomic<int> bConnectCS{0};
std::atomic<int> bConnectSkyQ{0};

uint16_t example_Current_IPID() { return DeviceIPID; }

namespace {
// Goes from 0 to 1 on the first SetSignalTimer call and is not set back here, so later calls start
// no second tick thread.
std::atomic<int> g_timerArmed{0};
// Holds the caller's pointer, not a copy, so the registered object must stay valid until
// lnp_request_settings_and_wait has returned.
std::atomic<const LnpSettingsAwait*> g_settingsAwait{nullptr};

const char* const kSettingSections[] = {"tcpserver", "lumarocontrol", "tcpclient", "lumaroqeltraskyq",
                                        "lumaroqeltra", "auto", "amx", "hostname", "pyracloud"};

// Starts a thread; detached unless the thread detaches itself.
bool StartThread(void* (*fn)(void*), void* arg, const char* failText, bool detach = true)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detach)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const int r = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        // pthread_create returns its error number instead of setting errno, so strerror takes r.
        // The caller still owns arg when this fails.
        LnpLogError(failText, strerror(r));
        return false;
    }
    return true;
}

// One tick, on a named thread of its own, `seconds` after arming.
void* TickThread(void* arg)
{
    pthread_setname_np(pthread_self(), "lnp-tick");
    // The delay travels inside the pointer value itself, so there is nothing to free.
    const int seconds = (int)(intptr_t)arg;
    // Sleeps in slices of at most 50 ms: 3 seconds become 60 slices, with the exit flag checked
    // before each. Zero or a negative value skips the wait and ticks at once.
    for (int ms = seconds * 1000; ms > 0 && !g_bExit; ms -= 50)
        oem_sleep_ms(ms < 50 ? ms : 50);
    if (!g_bExit)
        TimerCallback(SIGALRM);
    return nullptr;
}

// Runs fn(desc) under a lock (20 ms): the given one when the host type
// always uses it (the descriptor's hooks are set by the thread that claims
// it, while this runs), else the descriptor's hooks (a link of a higher
// layer sets them once).
void TickLink(int hostType, void (*fn)(ACTIVE_SOCKET_DESC*), const char* timeoutText,
              LnpLockHook lock = nullptr, LnpUnlockHook unlock = nullptr)
{
    ACTIVE_SOCKET_DESC* d = OEM_ConnectedHost_DataStruct(hostType);
    if (!d)
        return;
    // Lock and unlock are replaced as a pair, so a link is never locked with one hook and released
    // with the other's partner.
    if (!lock) {
        lock = d->pfLock;
        unlock = d->pfUnlock;
    }
    if (lock && lock(20) == 0)
        fn(d);
    else
        LnpLogError("%s", timeoutText);
    if (unlock)
        unlock();
}

void ServerTimers(ACTIVE_SOCKET_DESC* d) { lnp_process_server_timers(d); }

bool ListenerMustRestart(const ServerSnapshot& started)
{
    return lnp_listener_restart_wanted(started, ServerSnapshot::Take(), OEM_Server_Enabled(),
                                       OEM_Server_Changed());
}

void WaitMs(int ms)
{
    // A wait of 120 ms sleeps 50, 50 and then 20 ms.
    for (; ms > 0 && !g_bExit; ms -= 50)
        oem_sleep_ms(ms < 50 ? ms : 50);
}
}  // namespace

bool lnp_listener_restart_wanted(const ServerSnapshot& started, const ServerSnapshot& now, int enabled,
                                 int changed)
{
    return !enabled || changed != 0 || !now.SameListenerAs(started);
}

void InitAttr()
{
    // Replaces the static start values 5, 0 and 0. main2 tests both connect flags later, so this
    // has to run before the client threads are considered.
    DeviceIPID = 3;
    bConnectCS = 1;
    bConnectSkyQ = 1;
}

void lnp_request_settings()
{
    // The section names are fixed words of this table.
    for (const char* section : kSettingSections)
        RunShell(std::string("lua ") + ShellPath("/etc/clienttsts.lua") + " " + section);
}

void lnp_set_settings_await(const LnpSettingsAwait* await) { g_settingsAwait = await; }

bool lnp_request_settings_and_wait()
{
    const LnpSettingsAwait* await = g_settingsAwait.load();
    // The mark is taken before the scripts run; taken afterwards, a section applied quickly would
    // lie before it and not be counted.
    const uint64_t mark = await ? await->mark() : 0;
    lnp_request_settings();
    // With no channel registered, true means only that the script runs have ended.
    if (!await)
        return true;
    // Each script run only hands its section to the channel, which applies
    // the sections one after the other; the links start with them in place.
    const size_t count = sizeof(kSettingSections) / sizeof(kSettingSections[0]);
    if (await->waitApplied(mark, kSettingSections, count, g_lnpTimings.settingsWaitMs))
        return true;
    LnpLogError("settings not all applied within %d ms, starting with what is in place\n",
                g_lnpTimings.settingsWaitMs);
    // main2 ignores this result, so a timeout delays start-up but does not stop it.
    return false;
}

void Lumaro_GetAppTimer_Started_Notice() { si32_LnpTimer_started = 1; }

// Only the upper end is limited: 3 stays 3, 10 becomes 5, and zero or less passes through, which
// makes TickThread fire without waiting.
int lnp_timer_delay_seconds(int seconds) { return seconds <= 5 ? seconds : 5; }

void SetSignalTimer(int seconds)
{
    // The tick is delivered from a thread, where it may take locks and send,
    // and only once for the process.
    if (!g_timerArmed.exchange(1))
        StartThread(TickThread, (void*)(intptr_t)lnp_timer_delay_seconds(seconds),
                      "CreateThread() for the application timer failed: %s\n");
    Lumaro_GetAppTimer_Started_Notice();
}

void TimerCallback(int signo)
{
    if (signo == SIGALRM)
        Lumaro_LNP_App_Timer_Handler();
}

void Lumaro_LNP_App_Timer_Handler()
{
    TickLink(eHOST_CONTROLSYS, lnp_process_client_timers,
             "Get the mutex time out for processing LNP client app. timers\r\n", oem_mutex_lock_controlsys_app,
             oem_mutex_unlock_controlsys_app);
    TickLink(eHOST_ORVANE, ServerTimers, "Get the mutex time out for processing LNP server app. timers\r\n",
             oem_mutex_lock_orvane_app, oem_mutex_unlock_orvane_app);
    // No locks are passed here, so TickLink uses the hooks stored in this link's descriptor.
    TickLink(eHOST_QELTRA, lnp_process_skyq_lnpmsg_timers,
             "Get the mutex time out for processing Qeltra LNP app. timers\r\n");
}

void lnp_server_accept_loop()
{
    // Without this, writing to a socket whose peer has closed could end the whole process; now the
    // write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    while (!g_bExit) {
        // No listening socket while the server is off: the kernel would
        // accept hosts into its backlog that nobody serves.
        if (!OEM_Server_Enabled()) {
            WaitMs(g_lnpTimings.serverRetryMs);
            continue;
        }
        const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ls < 0) {
            LnpLogError("socket() failed: %s\n", strerror(errno));
            WaitMs(g_lnpTimings.serverRetryMs);
            continue;
        }
        // The snapshot comes before the changed flag is cleared. A port or TLS change that falls
        // between the two loses its flag but still differs from the snapshot, so the listener is
        // rebuilt.
        const ServerSnapshot snap = ServerSnapshot::Take();
        OEM_Set_Server_Changed(0);
        const int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)snap.port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // Stays false when the loop below ends through exit or a wanted restart, because those are
        // tested before each bind attempt.
        bool bound = false;
        while (!g_bExit && !ListenerMustRestart(snap) &&
               !(bound = bind(ls, (struct sockaddr*)&a, sizeof(a)) == 0)) {
            LnpLogError("port %d bind status: -1, need to wait\n", snap.port);
            WaitMs(g_lnpTimings.serverRetryMs);
        }
        // Going round again takes a new snapshot, so a port corrected while bind kept failing is
        // picked up.
        if (!bound) {
            close(ls);
            continue;
        }
        listen(ls, 8);
        // A connection can vanish between the readiness wait and accept4; on a blocking socket
        // accept4 would then hang and miss exit and restart requests.
        fcntl(ls, F_SETFL, fcntl(ls, F_GETFL, 0) | O_NONBLOCK);
        if (snap.tls)
            printf("Secure LNP Server Started: Accepting the connection request on port %d\r\n", snap.port);
        else
            LnpLog("LNP Server Started: Accepting the connection request on port %d\r\n", snap.port);
        fflush(stdout);
        LnpLog("LNP Version: %s\r\n", lnp_app_version());
        LnpLog("main looping start");
        while (!g_bExit && !ListenerMustRestart(snap)) {
            // The wait is split into seconds and microseconds: 1500 ms gives 1 and 500000.
            const int w = lnp_app_socket_can_read(ls, g_lnpTimings.acceptWaitMs / 1000,
                                                  (g_lnpTimings.acceptWaitMs % 1000) * 1000);
            // A failed wait leaves only the inner loop, so the socket is closed and a new one
            // opened.
            if (w < 0)
                break;
            if (w == 0)
                continue;
            LnpLog("There is a connecte client.");
            struct sockaddr_in peer = {};
            socklen_t plen = sizeof(peer);
            const int s = accept4(ls, (struct sockaddr*)&peer, &plen, SOCK_CLOEXEC);
            if (s < 0) {
                LnpLogError("accept() failed: %s\n", strerror(errno));
                continue;
            }
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
            LnpLog("Accepted client: %s:%d\n", ip, ntohs(peer.sin_port));
            if (peer.sin_port == 0) {
                close(s);
                continue;
            }
            // The serving thread begins with a blocking socket and switches it to non-blocking
            // itself after the TLS accept step.
            fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) & ~O_NONBLOCK);
            // The thread gets a socket number of its own.
            int* arg = new int(s);
            // Passes detach as false because ServingClientThread detaches itself, and detaching a
            // thread twice is undefined.
            if (!StartThread(
                    [](void* p) -> void* {
                        // The number is copied to this thread's stack before the heap copy is
                        // freed, and ServingClientThread reads it from there.
                        int sock = *static_cast<int*>(p);
                        delete static_cast<int*>(p);
                        return ServingClientThread(&sock);
                    },
                    arg, "CreateThread() for exampleLumaroFeedbackHandlingThread failed: %s\n", false)) {
                // No thread took over, so both the heap number and the socket are still this
                // loop's to release.
                delete arg;
                close(s);
                continue;
            }
            WaitMs(g_lnpTimings.acceptPauseMs);
        }
        // Closes only the listening socket; serving threads already running keep their own
        // sockets.
        close(ls);
    }
}

int main2()
{
    pthread_setname_np(pthread_self(), "lnp-server");
    LnpLog("using SDK version [ %s ]\n", lnp_app_version());
    InitAttr();
    // Comes before TLS and the links so that they start from the applied settings.
    lnp_request_settings_and_wait();
    LnpTlsStartUp();
    if (StartThread(AutoDiscoveryRxThread, nullptr, "CreateThread() for AutoDiscoveryRxThread failed: %s\n"))
        LnpLog("AutoDiscovery started successfully! \r\n");
    else
        DevAutoDiscoveryEnabled = 0;
    const int r = Lumaro_SDK_Init("LMX2 Display");
    if (r != 0) {
        LnpLogError("ERROR detected : aborting SDK w/error [ %d ]", r);
        // Ends the whole process, not just this thread.
        exit(1);
    }
    SetSignalTimer(3);
    if (bConnectCS)
        StartThread(ClientServiceThread, nullptr, "CreateThread() for ClientServiceThread failed: %s\n");
    if (bConnectSkyQ) {
        LnpLog("Qeltra In Cloud interface is enabled.");
        StartThread(LnpSkyqClientThread, nullptr, "CreateThread() for SKYQHttpExampleThread failed: %s\n");
    }
    // Keeps this thread until g_bExit is set, so anything that must run beside the server has to
    // be started above.
    lnp_server_accept_loop();
    return 0;
}

void* RunProg(void*)
{
    // The thread detaches itself, so whoever creates it must neither create it detached nor join
    // it.
    pthread_detach(pthread_self());
    main2();
    return nullptr;
}
