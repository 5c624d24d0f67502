// The library's one clock and its random source.
//
// Time: monotonic milliseconds and wall seconds come from the clock seam of
// base/Clock.h (linked into the library), so a test steps the library's
// minutes-long intervals with tests/support/ManualClock.h. The seconds tick
// of every library thread is the monotonic milliseconds / 1000. Wall-clock
// stamps honour the host's pGetTimeOfDayFun when it is set. Waits on a
// descriptor (queue and timer pipes) stay on real time, as in the daemon.
//
// Random: every random number of the library (back-off jitter, retry
// spreads) comes from PyraRandom(); a test installs its own source.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <string>

uint64_t PyraMonotonicMs();
// Whole seconds of the monotonic clock.
int PyraTickInSec();
// The wall clock: the host's gettimeofday when set, else the clock seam.
// The host's function runs with no lock of the library held, so a caller
// holding one reads the time before it takes it.
void PyraWallTime(struct timeval* tv);
struct timeval PyraWallNow();

// A uniformly distributed 32-bit number.
uint32_t PyraRandom();
// Below limit (0 for a limit of 0).
uint32_t PyraRandomBelow(uint32_t limit);
// Installs source (nullptr restores the system's generator).
void PyraSetRandomSource(uint32_t (*source)());

// The UTC time of the wall clock as "%FT%T" (iso) or "%Y.%m.%d_%H.%M.%S".
// Writes nothing when text is null; leaves text empty when size is 32 or less.
void getUTCTimestamp(char* text, unsigned size, bool iso);

// A flag file of the device: true when DevicePath(absPath) exists.
bool PyraFlagFileExists(const char* absPath);
extern const char kPyraPayloadOptFlag[];      // "/sdcard/ROMDISK/payloadOpt"
extern const char kPyraSdkRetryEnabledFlag[]; // "/sdcard/ROMDISK/sdkRetryEnabled"
