/*
 * Gives the library its monotonic and wall time, its random numbers and its test for flag files.
 * Time comes from the clock seam, except that the host's clock is asked first for wall time.
 * PyraWallNow and getUTCTimestamp both read through PyraWallTime, and PyraRandomBelow draws
 * through PyraRandom, so a clock or random source put in place reaches them too.
 */
#include "pyrasdk/PyraClock.h"

#include "base/Clock.h"
#include "base/DeviceRoot.h"
#include "pyrasdk/PyraHost.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <ctime>

const char kPyraPayloadOptFlag[] = "/sdcard/ROMDISK/payloadOpt";
const char kPyraSdkRetryEnabledFlag[] = "/sdcard/ROMDISK/sdkRetryEnabled";

namespace {
uint32_t SystemRandom()
{
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        // The kernel's pool is always there on the device; keep a value that
        // still moves should it not be.
        static std::atomic<uint32_t> fallback{0x9e3779b9u};
        value = fallback.fetch_add(0x6c8e9cf5u) ^ static_cast<uint32_t>(ClockMonotonicMs());
    }
    return value;
}

std::atomic<uint32_t (*)()> g_random{nullptr};
}  // namespace

uint64_t PyraMonotonicMs() { return ClockMonotonicMs(); }

int PyraTickInSec() { return static_cast<int>(ClockMonotonicMs() / 1000); }

void PyraWallTime(struct timeval* tv)
{
    if (PyraCallHostClock(tv))
        return;
    tv->tv_sec = ClockWallSeconds();
    tv->tv_usec = 0;
}

struct timeval PyraWallNow()
{
    struct timeval tv {};
    PyraWallTime(&tv);
    return tv;
}

uint32_t PyraRandom()
{
    uint32_t (*source)() = g_random.load();
    return source != nullptr ? source() : SystemRandom();
}

uint32_t PyraRandomBelow(uint32_t limit)
{
    // A limit of 0 is caught first, as the remainder would divide by zero; with limit 10 a draw of
    // 23 gives 3.
    return limit == 0 ? 0 : PyraRandom() % limit;
}

void PyraSetRandomSource(uint32_t (*source)()) { g_random.store(source); }

void getUTCTimestamp(char* text, unsigned size, bool iso)
{
    if (text == nullptr)
        return;
    // The text is cleared before anything can fail, so a size of 32 or less, or a time gmtime_r
    // cannot convert, leaves an empty string.
    memset(text, 0, size);
    struct timeval tv {};
    PyraWallTime(&tv);
    if (size <= 32)
        return;
    time_t seconds = tv.tv_sec;
    struct tm utc {};
    if (gmtime_r(&seconds, &utc) == nullptr)
        return;
    strftime(text, size, iso ? "%FT%T" : "%Y.%m.%d_%H.%M.%S", &utc);
}

bool PyraFlagFileExists(const char* absPath)
{
    struct stat st {};
    return stat(DevicePath(absPath).c_str(), &st) == 0;
}
