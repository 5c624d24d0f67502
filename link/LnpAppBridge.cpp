// The application-core services the link stack calls, behind one seam.
#include "link/LnpAppBridge.h"

#include "app/AppServices.h"

int lnp_app_socket_can_read(int sock, int seconds, int microseconds)
{
    return SocketCanRead(sock, seconds, microseconds);
}

bool lnp_app_is_support_cmd(int type) { return IsSupportCmd(type); }

void lnp_app_debug_print(const std::string& text) { DebugPrint(text.c_str()); }

const char* lnp_app_version() { return LumaroVersion(); }
