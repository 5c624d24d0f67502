// What the link stack asks of an application, answered by the library itself:
// the daemon's application core registers its own table, a host program of
// the library has none. Installed when the library is loaded, before the host
// can start the SDK.
#include <string>

#include "base/SockUtil.h"
#include "link/LnpAppBridge.h"
#include "linksdk/Extras.h"

namespace {
// The library speaks the older range of link-protocol message types.
constexpr int kSdkLastSupportedType = 15;

bool SdkIsSupportCmd(int type) { return type >= 0 && type <= kSdkLastSupportedType; }

void SdkDebugPrint(const std::string& text) { MyPrint("%s", text.c_str()); }

const LnpAppHooks kSdkAppHooks = {
    nullptr, nullptr, nullptr, nullptr, nullptr,  // texts: not known to the library
    SocketCanRead, SdkIsSupportCmd, SdkDebugPrint,
    nullptr,  // version: ""
};

struct InstallOnLoad {
    InstallOnLoad() { LnpApp_SetHooks(&kSdkAppHooks); }
} g_installOnLoad;
}  // namespace
