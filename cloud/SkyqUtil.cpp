/*
 * Small helpers for the SKYQ client: device identity, host name check and lookup, logging, thread
 * start, the stop flag and the pause lengths. The stop flag and its condition variable work as a
 * pair under one lock: a request sets the flag and wakes every sleeper, and the flag stays set
 * until it is reset. The pauses have a lock of their own and are passed by value.
 */
#include "cloud/SkyqUtil.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <pthread.h>

#include "base/Log.h"

const int g_nSkyqLogLevel = 3;

int skyq_get_device_class() { return 7; }
const char* skyq_get_device_name() { return "LMX2 Display"; }
int skyq_get_vendor_id() { return 2; }

bool skyq_is_hostname_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool skyq_is_valid_hostname(const char* host)
{
    if (!host || !*host)
        return false;
    // At most 253 characters pass; the bounded count also keeps an overlong text from being read
    // to its end.
    const size_t n = strnlen(host, 254);
    if (n >= 254 || host[n - 1] == '-')
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!skyq_is_hostname_char(host[i]))
            return false;
    return true;
}

uint32_t skyq_resolve_host(const char* host)
{
    if (!host)
        return 0;
    addrinfo hints{};
    // IPv4 only, which is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return 0;
    // The first address found, in network byte order; 0 is kept for failure.
    const uint32_t a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

int skyq_log(int level, int threshold, const char* tag, const char* fmt, ...)
{
    if (level > threshold)
        return -1;
    // Level 2 at threshold 2 returns 0 but prints nothing; level 3 at threshold 3 is printed;
    // level 4 at threshold 3 gives -1.
    if (threshold < 3)
        return 0;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 1023 characters.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LogIfFlag(LNP_DEBUG_FLAG, "%s:%s", tag ? tag : "", text);
    fflush(stdout);
    return 0;
}

namespace {
struct StartArgs {
    void* (*entry)(void*);
    void* arg;
    // Linux limits a thread name to 15 characters and the terminator; a longer one would be
    // refused, so snprintf cuts it.
    char name[16];
};

void* NamedStart(void* p)
{
    // The new thread owns the heap block: it copies it and frees it before the entry runs, which
    // may last long.
    StartArgs a = *static_cast<StartArgs*>(p);
    delete static_cast<StartArgs*>(p);
    pthread_setname_np(pthread_self(), a.name);
    return a.entry(a.arg);
}

std::mutex g_stopLock;
// Never destroyed: the client's thread may still wait on it while the
// process exits.
std::condition_variable& g_stopCv = *new std::condition_variable;
bool g_stop = false;

std::mutex g_pausesLock;
SkyqPauses g_pauses = {10000, 1000};
}  // namespace

bool skyq_thread_start(void* (*entry)(void*), void* arg, const char* name, unsigned long* out)
{
    auto* a = new StartArgs{entry, arg, {0}};
    snprintf(a->name, sizeof a->name, "%s", name ? name : "skyq");
    pthread_t t;
    if (pthread_create(&t, nullptr, NamedStart, a) != 0) {
        // No thread took the block over, so it is freed here.
        delete a;
        LnpLogError("Failed to create thread");
        return false;
    }
    *out = t;
    return true;
}

void SkyqStopReset()
{
    std::lock_guard<std::mutex> lk(g_stopLock);
    g_stop = false;
}

void SkyqStopRequest()
{
    {
        std::lock_guard<std::mutex> lk(g_stopLock);
        g_stop = true;
    }
    g_stopCv.notify_all();
}

bool SkyqStopRequested()
{
    std::lock_guard<std::mutex> lk(g_stopLock);
    return g_stop;
}

bool SkyqSleepMs(int64_t ms)
{
    std::unique_lock<std::mutex> lk(g_stopLock);
    // The flag is tested before waiting, so an earlier stop returns at once. A stop 3 s into a 10
    // s sleep ends it then, with false.
    g_stopCv.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [] { return g_stop; });
    return !g_stop;
}

SkyqPauses SkyqGetPauses()
{
    std::lock_guard<std::mutex> lk(g_pausesLock);
    return g_pauses;
}

void SkyqSetPauses(const SkyqPauses& p)
{
    std::lock_guard<std::mutex> lk(g_pausesLock);
    // A value of zero or less selects the default, not the previous setting: {0, 500} gives 10000
    // and 500.
    g_pauses.retryDelayMs = p.retryDelayMs > 0 ? p.retryDelayMs : 10000;
    g_pauses.supervisorPassMs = p.supervisorPassMs > 0 ? p.supervisorPassMs : 1000;
}
