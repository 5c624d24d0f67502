#include "AppIdentityStub.h"
#include "link/LnpAppBridge.h"

AppIdentityForTests g_appIdentity;

std::string lnp_app_hostname() { return g_appIdentity.hostname; }
std::string lnp_app_model_name() { return g_appIdentity.model; }
std::string lnp_app_serial_no() { return g_appIdentity.serial; }
std::string lnp_app_mac_text() { return g_appIdentity.mac; }
std::string lnp_app_brlan_addr() { return g_appIdentity.brlan; }
