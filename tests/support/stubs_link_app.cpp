// Weak stand-ins for the link SDK calls the application core makes; the link
// library's own definitions win wherever a program links it.
#include "tests/support/stubs_link_app.h"

#include "link/SdkSettings.h"
#include "link/SdkStart.h"
#include "link/ServiceCalls.h"

__attribute__((weak)) void* g_stubNetToComCallback = nullptr;
__attribute__((weak)) void* g_stubDebugCallback = nullptr;
__attribute__((weak)) std::atomic<int> g_stubOrvaneLinks{0};
__attribute__((weak)) std::atomic<int> g_stubQeltraLinks{0};
__attribute__((weak)) std::atomic<int> g_stubLumaroSysLinks{0};
__attribute__((weak)) std::atomic<int> g_stubLinkCountCalls{0};
__attribute__((weak)) std::atomic<int> g_stubChangeIPID{0};

__attribute__((weak)) const char* SetCallBack(int kind, void* fn)
{
    if (kind == 1)
        g_stubNetToComCallback = fn;
    else if (kind == 2)
        g_stubDebugCallback = fn;
    return "OK!";
}
__attribute__((weak)) int IntializeSdk(int) { return 0; }
__attribute__((weak)) void lnp_set_settings_await(const LnpSettingsAwait*) {}
__attribute__((weak)) int LumaroOnOff(int, int, int, int, int, int, const char*, const char*,
                                      const char*, const char*, int)
{
    return 0;
}
__attribute__((weak)) int QeltraOnOff(int, int, int, int, int, int, const char*, const char*, int)
{
    return 0;
}
__attribute__((weak)) int SKYQOnOff(int, int, const char*, int) { return 0; }
__attribute__((weak)) int LumaroAutoDiscoveryOnOff(int) { return 0; }
__attribute__((weak)) int ChangeIPID(int ipid)
{
    g_stubChangeIPID = ipid;
    return 0;
}
__attribute__((weak)) int GetOrvaneLinkCount()
{
    ++g_stubLinkCountCalls;
    return g_stubOrvaneLinks;
}
__attribute__((weak)) int GetQeltraLinkCount()
{
    ++g_stubLinkCountCalls;
    return g_stubQeltraLinks;
}
__attribute__((weak)) int GetLumaroSysLinkCount()
{
    ++g_stubLinkCountCalls;
    return g_stubLumaroSysLinks;
}
__attribute__((weak)) int SendCommDataToNetOrvane(const unsigned char*, int) { return 0; }
__attribute__((weak)) int SendCommDataToNetLumaroSys(const unsigned char*, int) { return 0; }
__attribute__((weak)) int SendCommDataToNetQeltra(const unsigned char*, int) { return 0; }
