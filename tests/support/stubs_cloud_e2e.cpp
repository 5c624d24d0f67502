// Weak stand-ins for the device-cloud switch and telemetry entry points that
// the application core calls; the cloud library's own definitions win
// wherever a program links it.
#include <atomic>
#include <cstdint>

#include "tests/support/stubs_cloud_e2e.h"

__attribute__((weak)) std::atomic<int> g_stubPyraEnabled{0};
__attribute__((weak)) std::atomic<int> g_stubTelemetryCalls{0};
__attribute__((weak)) std::atomic<uint32_t> g_stubLastTelemetry{0};

__attribute__((weak)) int IsPyraCloudEnabled() { return g_stubPyraEnabled; }
__attribute__((weak)) void SetPyraCloudEnabled(int enabled) { g_stubPyraEnabled = enabled ? 1 : 0; }
__attribute__((weak)) void SendPyraTelemetry(uint32_t propertyCode)
{
    ++g_stubTelemetryCalls;
    g_stubLastTelemetry = propertyCode;
}
