// The application-core services the link stack calls, behind one seam.
#include "link/LnpAppBridge.h"

#include "app/AppServices.h"
#include "base/MyString.h"

int lnp_app_socket_can_read(int sock, int seconds, int microseconds)
{
    return SocketCanRead(sock, seconds, microseconds);
}

bool lnp_app_is_support_cmd(int type) { return IsSupportCmd(type); }

void lnp_app_debug_print(const std::string& text) { DebugPrint(text.c_str()); }

const char* lnp_app_version() { return LumaroVersion(); }

std::string lnp_app_mac_text()
{
    CMyString mac;
    GetMacAddress(mac);
    return mac.c_str() ? std::string(mac.c_str()) : std::string();
}

std::string lnp_app_brlan_addr()
{
    CMyString addr;
    if (!GetBrLanField("addr:", addr) || !addr.c_str())
        return std::string();
    return addr.c_str();
}
