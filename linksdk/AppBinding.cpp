// What the link stack asks of an application, answered by the library itself:
// the daemon's application core registers its own table, a host program of
// the library has none. Installed when the library is loaded, before the host
// can start the SDK.
#include <string>

#include "link/LnpAppBridge.h"
#include "linksdk/Extras.h"

namespace {
// The library speaks the older range of link-protocol message types.
constexpr int kSdkLastSupportedType = 15;

bool SdkIsSupportCmd(int type) { return type >= 0 && type <= kSdkLastSupportedType; }

void SdkDebugPrint(const std::string& text) { MyPrint("%s", text.c_str()); }

// Nothing else of the device is known to the library: the defaults.
const DeviceHooks kSdkDeviceHooks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, SdkIsSupportCmd, SdkDebugPrint,
};

struct InstallOnLoad {
    InstallOnLoad() { Device_SetHooks(&kSdkDeviceHooks); }
} g_installOnLoad;
}  // namespace
