// The link SDK library's build of the display exit's per-build parts
// (link/DisplayExit.h).
#include "link/DisplayExit.h"

#include <cstring>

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

// The host sees each message by itself, alone in the receive buffer as a
// framed read leaves it, even when one read brought several: the buffer is
// put back as it was for the rest of the split (a relay that read into it
// meanwhile has handed on what it read).
int LnpHandOverEData(ACTIVE_SOCKET_DESC* desc, const unsigned char* msg, size_t size)
{
    if (!desc || !msg || size > sizeof desc->RxBuffer)
        return 0;
    const int count = desc->NumBytesInRxBuffer;
    size_t held = count > 0 ? (size_t)count : 0;
    if (held > sizeof desc->RxBuffer)
        held = sizeof desc->RxBuffer;
    if (msg == desc->RxBuffer && size == held) {
        DealData(desc);  // the host may only look: its result is not used
        return 0;
    }
    unsigned char read[sizeof desc->RxBuffer];
    memcpy(read, desc->RxBuffer, held);
    memmove(desc->RxBuffer, msg, size);
    desc->NumBytesInRxBuffer = (int)size;
    DealData(desc);
    memcpy(desc->RxBuffer, read, held);
    desc->NumBytesInRxBuffer = count;
    return 0;
}
