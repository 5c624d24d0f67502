// The application-core services the link stack calls, behind one seam.
#include "link/LnpAppBridge.h"

#include "base/HooksTable.h"
#include "base/SockUtil.h"

namespace {

HooksTable<LnpAppHooks> g_hooks;

const LnpAppHooks& H() { return g_hooks.Get(); }

std::string TextOrEmpty(std::string (*fn)()) { return fn ? fn() : std::string(); }

}  // namespace

void LnpApp_SetHooks(const LnpAppHooks* hooks)
{
    g_hooks.Set(hooks);
}

std::string lnp_app_hostname() { return TextOrEmpty(H().hostname); }
std::string lnp_app_model_name() { return TextOrEmpty(H().modelName); }
std::string lnp_app_serial_no() { return TextOrEmpty(H().serialNo); }
std::string lnp_app_mac_text() { return TextOrEmpty(H().macText); }
std::string lnp_app_brlan_addr() { return TextOrEmpty(H().brlanAddr); }

int lnp_app_socket_can_read(int sock, int seconds, int microseconds)
{
    if (const auto fn = H().socketCanRead)
        return fn(sock, seconds, microseconds);
    return WaitFdReadable(sock, seconds * 1000 + microseconds / 1000);
}

bool lnp_app_is_support_cmd(int type)
{
    const auto fn = H().isSupportCmd;
    return fn ? fn(type) : false;
}

void lnp_app_debug_print(const std::string& text)
{
    if (const auto fn = H().debugPrint)
        fn(text);
}

const char* lnp_app_version()
{
    const auto fn = H().version;
    return fn ? fn() : "";
}
