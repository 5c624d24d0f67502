// The writers of display join frames (joins/DisplayJoinFrame.h): the event
// path and the device-cloud path. The daemon's build only.
#include "joins/DisplayJoinFrame.h"

#include "base/Log.h"
#include "joins/LinkAccess.h"

namespace {

// The event path's common tail: the frame goes to LumaroCallback, whose
// outcome the writers do not look at.
int HandToLink(ACTIVE_SOCKET_DESC* desc, const uint8_t* frame, int size)
{
    if (size < 0)
        return size;
    LumaroCallback(desc, frame, size);
    return 0;
}

int HandToCloud(const uint8_t* frame, int size)
{
    if (size < 0)
        return size;
    PYRACallback(frame, size);
    return 0;
}

void LogJoinFailure(const char* writer, int rc)
{
    if (rc == kFrameJoinZero)
        LnpLogError("%s: Exit FAILURE (ERR_INVALID_JOIN_NUMBER)\r\n", writer);
}

}  // namespace

int LumaroDigitalNetCmdToCom(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return 0;
    uint8_t frame[kDisplayJoinFrameMax];
    const int size = BuildDigitalJoinFrame(frame, desc->Handle, join, value);
    LogJoinFailure("FormulateDigitalMessage", size);
    return HandToLink(desc, frame, size);
}

int LumaroAnalogNetCmdToCom(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return 0;
    uint8_t frame[kDisplayJoinFrameMax];
    const int size = BuildAnalogJoinFrame(frame, desc->Handle, join, value);
    LogJoinFailure("LumaroAnalogNetCmdToCom", size);
    return HandToLink(desc, frame, size);
}

int LumaroSerialNetCmdToCom(uint32_t join, const char* text, uint32_t length, uint32_t flags,
                            ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return kFrameNoDescriptorOrText;
    uint8_t frame[kDisplayJoinFrameMax];
    const int size = BuildSerialJoinFrame(frame, desc->Handle, join, text, length, flags,
                                          desc->ExtendedLength != 0, desc->MaxExtendedSerialSize);
    return HandToLink(desc, frame, size);
}

int PYRADigitalNetCmdToCom(uint32_t join, uint32_t value)
{
    uint8_t frame[kDisplayJoinFrameMax];
    const int size = BuildDigitalJoinFrame(frame, 0, join, value);
    LogJoinFailure("FormulateDigitalMessage", size);
    if (size >= 0)
        LnpLog("PYRADigitalNetCmdToCom \r\n");
    return HandToCloud(frame, size);
}

int PYRAAnalogNetCmdToCom(uint32_t join, uint32_t value)
{
    uint8_t frame[kDisplayJoinFrameMax];
    const int size = BuildAnalogJoinFrame(frame, 0, join, value);
    LogJoinFailure("LumaroAnalogNetCmdToCom", size);
    return HandToCloud(frame, size);
}
