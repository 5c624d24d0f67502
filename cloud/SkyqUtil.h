// The SKYQ client's small helpers: host-name checks and lookup, the device
// identity values it reports, its log, and the stop signal its worker threads
// wait on (every pause of a worker ends early when a stop is requested, so
// the supervisor stops them cooperatively and joins them).
#pragma once
#include <cstdint>
#include <string>

// Device identity values of the SKYQ documents.
int skyq_get_device_class();        // 7
const char* skyq_get_device_name();  // "LMX2 Display"
int skyq_get_vendor_id();            // 2
extern const int g_nSkyqLogLevel;    // 3

// 'A'-'Z', 'a'-'z', '0'-'9', '.' and '-'.
bool skyq_is_hostname_char(char c);
// Given, only host-name characters, shorter than 254 characters, not ending
// in '-'. An empty name is refused.
bool skyq_is_valid_hostname(const char* host);
// First IPv4 address of the host, network byte order; 0 when the lookup fails.
uint32_t skyq_resolve_host(const char* host);

// -1 when level is above threshold; 0 without output when threshold is below
// 3; else prints "<tag>:<text>" while the information flag file exists.
int skyq_log(int level, int threshold, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Runs entry(arg) on a new, joinable thread named `name`; false (logged
// "Failed to create thread") when it could not start. *out gets the thread.
bool skyq_thread_start(void* (*entry)(void*), void* arg, const char* name, unsigned long* out);

// ---- the workers' stop signal -------------------------------------------
// Clears a stop request (the supervisor, before it starts a run's workers).
void SkyqStopReset();
// Requests a stop: every SkyqSleepMs returns at once, now and later, and
// HTTP transfers abort at their next progress call.
void SkyqStopRequest();
bool SkyqStopRequested();
// Pauses ms milliseconds, or less when a stop is requested; false when it
// ended because of a stop.
bool SkyqSleepMs(int64_t ms);

// Pauses the client waits for; tests shorten them (zero values keep the
// default). The registration retry is 10 s, the supervisor's pass 1 s.
struct SkyqPauses {
    int retryDelayMs;
    int supervisorPassMs;
};
SkyqPauses SkyqGetPauses();
void SkyqSetPauses(const SkyqPauses& p);
