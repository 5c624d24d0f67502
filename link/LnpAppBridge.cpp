// The device facts the libraries below the application read, behind one seam.
#include "link/LnpAppBridge.h"

#include "base/HooksTable.h"
#include "base/SockUtil.h"

namespace {

std::string NoText(DeviceText) { return std::string(); }
void NoSetText(DeviceText, const std::string&, bool) {}
DeviceIdentity NoIdentity() { return DeviceIdentity(); }
void NoNetworkSettings(CCommT418*, DeviceNetworkSettings&) {}
const char* NoVersion() { return ""; }
int NotInStandby() { return 0; }
void NoNotice() {}
bool NoShell(const char*, std::string& out)
{
    out.clear();
    return false;
}
bool NoMessageType(int) { return false; }
void NoDebug(const std::string&) {}

constexpr DeviceHooks kDefaults = {NoText,       NoSetText, NoIdentity, NoNetworkSettings, NoVersion,
                                   NotInStandby, NoNotice,  NoShell,    NoMessageType,     NoDebug};

// Read by the link, join, cloud and serial threads.
HooksTable<DeviceHooks> g_hooks(kDefaults);

}  // namespace

void Device_SetHooks(const DeviceHooks* hooks) { g_hooks.Set(hooks); }

std::string DeviceTextOf(DeviceText which) { return g_hooks.Entry(&DeviceHooks::text)(which); }
void DeviceSetText(DeviceText which, const std::string& value, bool onlyIfEmpty)
{
    g_hooks.Entry(&DeviceHooks::setText)(which, value, onlyIfEmpty);
}
DeviceIdentity DeviceReadIdentity() { return g_hooks.Entry(&DeviceHooks::readIdentity)(); }
void DeviceNetworkSettingsOf(CCommT418* port, DeviceNetworkSettings& out)
{
    g_hooks.Entry(&DeviceHooks::networkSettings)(port, out);
}
int DeviceDisplayStandby() { return g_hooks.Entry(&DeviceHooks::displayStandby)(); }
void DeviceHostNameNotice() { g_hooks.Entry(&DeviceHooks::hostNameNotice)(); }
bool DeviceShellOutput(const char* command, std::string& out)
{
    return g_hooks.Entry(&DeviceHooks::shellOutput)(command, out);
}

const char* lnp_app_version() { return g_hooks.Entry(&DeviceHooks::sdkVersion)(); }
bool lnp_app_is_support_cmd(int type) { return g_hooks.Entry(&DeviceHooks::isSupportCmd)(type); }
void lnp_app_debug_print(const std::string& text) { g_hooks.Entry(&DeviceHooks::debugPrint)(text); }
int lnp_app_socket_can_read(int sock, int seconds, int microseconds)
{
    return SocketCanRead(sock, seconds, microseconds);
}
