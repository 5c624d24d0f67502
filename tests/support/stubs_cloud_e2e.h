// What the weak stand-ins for the device-cloud entry points record.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<int> g_stubPyraEnabled;       // the switch IsPyraCloudEnabled answers
extern std::atomic<int> g_stubTelemetryCalls;    // SendPyraTelemetry calls
extern std::atomic<uint32_t> g_stubLastTelemetry;  // its last property code
