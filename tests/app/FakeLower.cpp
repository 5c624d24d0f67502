// The libraries below the application core (link stack, join layer, cloud
// clients) as the application's tests play them: every call the application
// makes into them, answered and recorded here (FakeLower.h says what). This
// program links the application alone with the base library, so each call
// is defined exactly once: here, or in the test that records it itself
// (test_settings_apply.cpp: the link's service switches; test_receive.cpp:
// SendPyraTelemetry).
#include "tests/app/FakeLower.h"

#include "cloud/PyraService.h"
#include "cloud/SkyqLink.h"
#include "joins/CloudAccess.h"
#include "joins/JoinDispatch.h"
#include "link/LnpAppBridge.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SdkStart.h"
#include "link/ServiceCalls.h"

// ---- Link stack

void* g_fakeNetToComCallback = nullptr;
void* g_fakeDebugCallback = nullptr;
std::atomic<int> g_fakeOrvaneLinks{0};
std::atomic<int> g_fakeQeltraLinks{0};
std::atomic<int> g_fakeLumaroSysLinks{0};
std::atomic<int> g_fakeLinkCountCalls{0};
std::atomic<int> g_fakeChangeIPID{0};
std::atomic<int> g_fakeAutoDiscoveryEnabled{1};
std::mutex g_fakeDiscoveryNameLock;
std::string g_fakeDiscoveryName;

const DeviceHooks* volatile g_fakeDeviceHooks = nullptr;
void Device_SetHooks(const DeviceHooks* hooks) { g_fakeDeviceHooks = hooks; }

const char* SetCallBack(int kind, void* fn)
{
    if (kind == 1)
        g_fakeNetToComCallback = fn;
    else if (kind == 2)
        g_fakeDebugCallback = fn;
    return "OK!";
}
int IntializeSdk(int) { return 0; }
void lnp_set_settings_await(const LnpSettingsAwait*) {}
int ChangeIPID(int ipid)
{
    g_fakeChangeIPID = ipid;
    return 0;
}

namespace {
int CountedLinks(const std::atomic<int>& links)
{
    ++g_fakeLinkCountCalls;
    return links;
}
}  // namespace

int GetOrvaneLinkCount() { return CountedLinks(g_fakeOrvaneLinks); }
int GetQeltraLinkCount() { return CountedLinks(g_fakeQeltraLinks); }
int GetLumaroSysLinkCount() { return CountedLinks(g_fakeLumaroSysLinks); }
int SendCommDataToNetOrvane(const unsigned char*, int) { return 0; }
int SendCommDataToNetLumaroSys(const unsigned char*, int) { return 0; }
int SendCommDataToNetQeltra(const unsigned char*, int) { return 0; }

int OEM_AutoDiscoveryEnabled() { return g_fakeAutoDiscoveryEnabled; }
int OEM_DoAutoDiscovery_HostnameSet(const char* name)
{
    std::lock_guard<std::mutex> g(g_fakeDiscoveryNameLock);
    g_fakeDiscoveryName = name ? name : "";
    return 0;
}

// ---- Join layer

void RegisterJoinHandlers() {}
void JoinsCloud_SetHooks(const JoinsCloudHooks*) {}

std::atomic<int> g_fakeShutDownReports{0};
CCommT418* volatile g_fakeShutDownPort = nullptr;

void SendShutDownMsgToNet(CCommT418* port)
{
    g_fakeShutDownPort = port;
    ++g_fakeShutDownReports;
}
std::atomic<int> g_fakeDigitalReports{0};

void LumaroDigitalCmdToNet(const unsigned char*, int) { ++g_fakeDigitalReports; }
void LumaroAnalogCmdToNet(const unsigned char*, int) {}
void LumaroSerialCmdToNet(const unsigned char*, int) {}

// ---- Cloud clients

void RegisterSkyqLinkHooks() {}

std::atomic<int> g_fakePyraEnabled{0};
std::atomic<int> g_fakeTelemetryCalls{0};
std::atomic<uint32_t> g_fakeLastTelemetry{0};

int IsPyraCloudEnabled() { return g_fakePyraEnabled; }
void SetPyraCloudEnabled(int enabled) { g_fakePyraEnabled = enabled ? 1 : 0; }
void SetPyraCloudUrl(const char*) {}
void PyraWorkQueueInit() {}
void* PyraThreadWork(void*) { return nullptr; }
