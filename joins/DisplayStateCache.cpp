#include "joins/DisplayStateCache.h"

#include <cstdint>

std::atomic<int> g_nPowerState{0};
std::atomic<int> g_nVolumePercent{0};
std::atomic<int> g_nMuteState{0};
std::atomic<int> g_nWarmingUp{0};
std::atomic<int> g_nWarmUpTime{0};
std::atomic<int> g_nCoolingDown{0};
std::atomic<int> g_nCoolDownTime{0};
std::atomic<int> g_nSourceCount{0};

std::mutex g_lockDisplayStateCache;
std::string g_strSourceName[kDisplayStateInputs];
std::string g_strSourceType[kDisplayStateInputs];

namespace {

std::string CopyEntry(const std::string* array, int entry)
{
    if (entry < 0 || entry >= kDisplayStateInputs)
        return std::string();
    std::lock_guard<std::mutex> g(g_lockDisplayStateCache);
    return array[entry];
}

}  // namespace

std::string DisplayStateSourceName(int entry)
{
    return CopyEntry(g_strSourceName, entry);
}

std::string DisplayStateSourceType(int entry)
{
    return CopyEntry(g_strSourceType, entry);
}

int VolumePercentOf(uint32_t level)
{
    const uint32_t scaled = 100u * (level & 0xFFFF);
    return static_cast<int>(scaled / 65535u + (scaled % 65535u >= 32768u ? 1 : 0));
}
