// The link SDK library's build of the display exit's per-build parts
// (link/DisplayExit.h).
#include "link/DisplayExit.h"

#include "link/LnpAppBridge.h"
#include "link/LnpMessage.h"
#include "link/SdkHostImports.h"

// The library shows its host each frame it hands over on the host's debug
// output.
void LnpShowFrameToHost(const unsigned char* data, int length)
{
    lnp_app_debug_print(LnpRedactedHex(data, (size_t)length));
}

int LnpHandOverEData(ACTIVE_SOCKET_DESC* desc, const unsigned char*, size_t)
{
    DealData(desc);  // the host may only look: its result is not used
    return 0;
}
