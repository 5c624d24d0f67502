#include "joins/DisplayJoinFrame.h"

#include <cstring>

namespace {

constexpr uint8_t kTypeData = 0x05;  // eDATA
constexpr uint8_t kPktDigital = 0x00;
constexpr uint8_t kPktAnalog = 0x14;
constexpr uint8_t kPktSerial = 0x15;
constexpr uint8_t kPktSerialLong = 0x34;
constexpr uint32_t kMaxDigitalAnalogJoin = 32767;
constexpr uint32_t kMaxSerialJoin = 65535;

// Header in front of a Lumanet part of partSize bytes; returns the frame size.
int FinishFrame(uint8_t* out, uint16_t handle, size_t partSize)
{
    const size_t length = partSize + 2;
    out[0] = kTypeData;
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length);
    out[3] = static_cast<uint8_t>(handle >> 8);
    out[4] = static_cast<uint8_t>(handle);
    return static_cast<int>(partSize + 5);
}

int CheckJoin(uint32_t join)
{
    if (join == 0)
        return kFrameJoinZero;
    if (join > kMaxDigitalAnalogJoin)
        return kFrameJoinTooLarge;
    return kFrameOk;
}

}  // namespace

int BuildDigitalJoinFrame(uint8_t* out, uint16_t handle, uint32_t join, uint32_t value)
{
    if (int rc = CheckJoin(join))
        return rc;
    const uint32_t j = join - 1;
    uint8_t* p = out + 5;
    p[0] = 3;
    p[1] = kPktDigital;
    p[2] = static_cast<uint8_t>(j);
    p[3] = static_cast<uint8_t>(((j >> 8) & 0x7F) | (value == 0 ? 0x80 : 0x00));
    return FinishFrame(out, handle, 4);
}

int BuildAnalogJoinFrame(uint8_t* out, uint16_t handle, uint32_t join, uint32_t value)
{
    if (int rc = CheckJoin(join))
        return rc;
    const uint32_t j = join - 1;
    uint8_t* p = out + 5;
    p[0] = 5;
    p[1] = kPktAnalog;
    p[2] = static_cast<uint8_t>(j >> 8);
    p[3] = static_cast<uint8_t>(j);
    p[4] = static_cast<uint8_t>(value >> 8);
    p[5] = static_cast<uint8_t>(value);
    return FinishFrame(out, handle, 6);
}

int BuildSerialJoinFrame(uint8_t* out, uint16_t handle, uint32_t join, const char* text,
                         uint32_t length, uint32_t flags, bool extendedLength,
                         int maxExtendedSize)
{
    if (length > 0 && text == nullptr)
        return kFrameNoDescriptorOrText;
    if (join > kMaxSerialJoin)
        return kFrameJoinTooLarge;
    const uint32_t j = join - 1;  // join 0 wraps to FFFF as the link writes it
    const uint64_t body = static_cast<uint64_t>(length) + 4;
    bool longForm = false;
    if (body >= 256) {
        if (!extendedLength || maxExtendedSize < 0 ||
            static_cast<uint64_t>(maxExtendedSize) < body)
            return kFrameTextTooLong;
        longForm = true;
    }
    const uint64_t partSize = body + (longForm ? 2 : 1);
    if (partSize > kDisplayJoinPartMax)
        return kFramePartTooLarge;
    uint8_t* p = out + 5;
    if (longForm) {
        *p++ = static_cast<uint8_t>(body >> 8);
        *p++ = static_cast<uint8_t>(body);
        *p++ = kPktSerialLong;
    } else {
        *p++ = static_cast<uint8_t>(body);
        *p++ = kPktSerial;
    }
    *p++ = static_cast<uint8_t>(j >> 8);
    *p++ = static_cast<uint8_t>(j);
    *p++ = static_cast<uint8_t>(flags);
    if (length > 0)
        memcpy(p, text, length);
    return FinishFrame(out, handle, static_cast<size_t>(partSize));
}
