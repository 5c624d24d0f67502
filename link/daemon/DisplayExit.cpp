// The daemon's build of the display exit's per-build parts
// (link/DisplayExit.h).
#include "link/DisplayExit.h"

#include "link/LnpMessage.h"

void LnpShowFrameToHost(const unsigned char*, int) {}

int LnpHandOverEData(ACTIVE_SOCKET_DESC* desc, const unsigned char* msg, size_t size)
{
    return DealDataMessage(desc, msg, size);
}

int DealData(ACTIVE_SOCKET_DESC* desc)
{
    if (!desc || desc->NumBytesInRxBuffer < LNP_UPDATE_REQUEST_SIZE)
        return 0;
    // The update request is recognised as a whole message at the start of the
    // buffer, whether or not more messages follow it.
    const size_t size = LnpMessageSize(desc->RxBuffer, (size_t)desc->NumBytesInRxBuffer);
    return DealDataMessage(desc, desc->RxBuffer, size);
}
