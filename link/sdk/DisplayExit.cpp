// The link SDK library's build of the display exit's per-build parts
// (link/DisplayExit.h).
#include "link/DisplayExit.h"

#include "link/LnpAppBridge.h"
#include "link/LnpMessage.h"

// The host program's: sees every eDATA message received on a link (the
// descriptor's receive buffer and count); it must not change them, its
// result is not used. A plain C symbol the library binds to when loaded.
extern "C" int DealData(ACTIVE_SOCKET_DESC* desc);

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
