// The device's memory of the display's state: power, volume, mute, warm-up,
// cool-down and inputs, as the display last reported them. Written by the
// display join reports (and g_nPowerState also by the Pyra connector), read
// by the Pyra connector's telemetry.
//
// The integer fields are single words, read and written whole. The two text
// arrays are guarded by g_lockDisplayStateCache: writers hold it while they
// assign an entry, readers while they copy entries out (DisplayStateSourceName
// and DisplayStateSourceType do that).
#pragma once
#include <atomic>
#include <mutex>
#include <string>

// Entries of the input arrays; readers bound their walk over the inputs by
// this as well as by g_nSourceCount, which may be larger.
constexpr int kDisplayStateInputs = 9;

extern std::atomic<int> g_nPowerState;      // 1 on, 0 off
extern std::atomic<int> g_nVolumePercent;   // 0 to 100
extern std::atomic<int> g_nMuteState;       // 1 muted
extern std::atomic<int> g_nWarmingUp;
extern std::atomic<int> g_nWarmUpTime;      // as the display reports it
extern std::atomic<int> g_nCoolingDown;
extern std::atomic<int> g_nCoolDownTime;    // as the display reports it
extern std::atomic<int> g_nSourceCount;     // as the display reports it

extern std::mutex g_lockDisplayStateCache;
extern std::string g_strSourceName[kDisplayStateInputs];  // entry k: input k + 1
extern std::string g_strSourceType[kDisplayStateInputs];

// Copies of one entry, taken under the cache's lock; "" outside 0..8.
std::string DisplayStateSourceName(int entry);
std::string DisplayStateSourceType(int entry);

// The volume percentage of a 16-bit level, rounded half up: 32768 -> 50.
int VolumePercentOf(uint32_t level);
