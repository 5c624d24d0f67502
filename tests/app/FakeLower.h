// What the fakes of the libraries below the application core record and
// answer, for the application's tests (FakeLower.cpp).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CCommT418;
struct DeviceHooks;

// Link stack.
extern const DeviceHooks* volatile g_fakeDeviceHooks;  // what the application registered
extern void* g_fakeNetToComCallback;          // last type-1 callback registered
extern void* g_fakeDebugCallback;             // last type-2 callback registered
extern std::atomic<int> g_fakeOrvaneLinks;    // what GetOrvaneLinkCount answers
extern std::atomic<int> g_fakeQeltraLinks;    // GetQeltraLinkCount
extern std::atomic<int> g_fakeLumaroSysLinks; // GetLumaroSysLinkCount
extern std::atomic<int> g_fakeLinkCountCalls; // calls of the three, in total
extern std::atomic<int> g_fakeChangeIPID;     // last ChangeIPID argument
extern std::atomic<int> g_fakeAutoDiscoveryEnabled;  // what the enabled hook answers
extern std::mutex g_fakeDiscoveryNameLock;
extern std::string g_fakeDiscoveryName;              // the last host name handed over

// Join layer.
extern std::atomic<int> g_fakeShutDownReports;    // SendShutDownMsgToNet calls
extern CCommT418* volatile g_fakeShutDownPort;    // its last port argument
extern std::atomic<int> g_fakeDigitalReports;     // LumaroDigitalCmdToNet calls (the links' digital feedback)

// Cloud clients.
extern std::atomic<int> g_fakePyraEnabled;         // the switch IsPyraCloudEnabled answers
extern std::atomic<int> g_fakeTelemetryCalls;      // SendPyraTelemetry calls
extern std::atomic<uint32_t> g_fakeLastTelemetry;  // its last property code
