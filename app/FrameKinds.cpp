// Tests that tell the kinds of frames apart; shared with the link stack.
#include <cstring>

#include "app/AppServices.h"

bool IsSupportCmd(int type)
{
#ifdef BRIDGED_LINKSDK_BUILD
    // The shared-library build speaks the older type range.
    return type >= 0 && type <= 15;
#else
    return (type >= 0 && type <= 5) || (type >= 10 && type <= 39);
#endif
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
