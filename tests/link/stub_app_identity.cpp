#include <cstring>

#include "AppIdentityStub.h"
#include "base/MyString.h"
#include "link/LnpAppBridge.h"

AppIdentityForTests g_appIdentity;

std::string lnp_app_hostname() { return g_appIdentity.hostname; }
std::string lnp_app_model_name() { return g_appIdentity.model; }
std::string lnp_app_serial_no() { return g_appIdentity.serial; }

// The application core's network helpers, answering from g_appIdentity.
CMyString& GetMacAddress(CMyString& out)
{
    if (!g_appIdentity.mac.empty())
        out = g_appIdentity.mac.c_str();
    return out;
}

int GetBrLanField(const char* label, CMyString& out)
{
    if (strcmp(label, "addr:") != 0 || g_appIdentity.brlan.empty())
        return 0;
    out = g_appIdentity.brlan.c_str();
    return 1;
}
