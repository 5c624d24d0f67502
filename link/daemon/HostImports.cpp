// The daemon's own answers to what the link SDK library's host program
// supplies (link/SdkHostImports.h); DealData is link/daemon/DisplayExit.cpp.
#include "link/SdkHostImports.h"

#include "link/LinkSettings.h"
#include "link/OemHooks.h"

int OEM_QeltraInCloud_Enabled() { return (int)LnpSettingGet(eLNP_SKYQ_ENABLED); }

// The device-cloud end-point notice of the Lumanet dispatch; the arguments
// are not used.
void ProcessPYRAEndpointMessage(uint32_t, const char*, uint32_t, ACTIVE_SOCKET_DESC*)
{
    OEM_PYRAEndpoint_Notice();
}
