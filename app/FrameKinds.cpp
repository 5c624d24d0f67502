// Tests that tell the kinds of frames apart; shared with the link stack.
#include <cstring>

#include "app/AppServices.h"
#include "base/SerialMessage.h"

// The daemon's range of link-protocol message types (the link SDK library
// answers its older range itself).
bool IsSupportCmd(int type)
{
    return IsLinkMessageType(type);
}

bool IsLumanetFrame(const unsigned char* data, int len)
{
    if (!data || len < 3 || !IsSupportCmd(data[0]))
        return false;
    return len - 3 == data[1] * 256 + data[2];
}

bool StartsWithText(const unsigned char* data, int len, const char* text)
{
    if (!data || !text || !*text)
        return false;
    size_t n = strlen(text);
    if (len < 0 || static_cast<size_t>(len) < n)
        return false;
    return memcmp(data, text, n) == 0;
}
