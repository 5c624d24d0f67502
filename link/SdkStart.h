// Start-up of the link service, the LNP server's accept loop and the
// application timer tick.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

extern std::atomic<uint16_t> DeviceIPID;
extern std::atomic<int> bConnectCS;
extern std::atomic<int> bConnectSkyQ;

void* RunProg(void* arg);
int main2();
void InitAttr();
void lnp_request_settings();

// How start-up learns that the settings it asked for are in place: the
// application registers its settings channel here before the link stack
// starts. Without a registration start-up goes on once the script runs end.
struct LnpSettingsAwait {
    // A point in the channel's history, taken before the script runs.
    uint64_t (*mark)();
    // True once every named section was applied after the mark; false when
    // timeoutMs ran out first.
    bool (*waitApplied)(uint64_t mark, const char* const* sections, size_t count, int timeoutMs);
};
void lnp_set_settings_await(const LnpSettingsAwait* await);
// Runs the settings script for every section and waits until the channel
// has applied them all (at most g_lnpTimings.settingsWaitMs, with a log line
// when that runs out). Returns true when all were applied.
bool lnp_request_settings_and_wait();
// Arms the one application tick after min(seconds, 5) s; it runs on a named
// thread of its own, never in a signal handler.
void SetSignalTimer(int seconds);
void TimerCallback(int signo);
void Lumaro_GetAppTimer_Started_Notice();
void Lumaro_LNP_App_Timer_Handler();
// Whether the listener started with `started` is rebuilt now: when what it
// listens with (port, TLS) changed, a restart is asked for (changed flag), or
// the server is switched off. The settings of a connection (IPID, verify,
// credentials) are taken by each serving thread as it starts, so they apply
// to the next host without a restart that would reset a host waiting in the
// listener's backlog.
struct ServerSnapshot;
bool lnp_listener_restart_wanted(const ServerSnapshot& started, const ServerSnapshot& now, int enabled,
                                 int changed);
// The accept loop (runs until g_bExit); no listening socket while the server
// is switched off.
void lnp_server_accept_loop();
int lnp_timer_delay_seconds(int seconds);  // min(seconds, 5)
