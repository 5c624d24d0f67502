#include "app/Router.h"

#include <cstring>

#include "base/Log.h"

namespace {
constexpr int kJoinTypeAt = 6;        // Lumanet type byte of a join frame
constexpr int kLumanetLengthAt = 5;   // counts the type byte and the data after it

struct JoinDecoder {
    unsigned char type;
    void (*ComRoutes::*decode)(const unsigned char*, int);
};
const JoinDecoder kJoinDecoders[] = {
    {0x00, &ComRoutes::digital},
    {0x14, &ComRoutes::analog},
    {0x15, &ComRoutes::serial},
};

bool IsPassThroughJoin(const unsigned char* d, int len)
{
    return len >= 9 && d[2] == 0x06 && d[6] == 0 && d[7] == 0 && d[8] == 0;
}

void RouteJoinFrame(const unsigned char* d, int len, const ComRoutes& r)
{
    if (IsPassThroughJoin(d, len)) {
        r.toLinks(d, len);
        return;
    }
    // A decoder reads the Lumanet packet behind byte 5: it must lie whole
    // inside the frame.
    if (len <= kJoinTypeAt || kLumanetLengthAt + 1 + d[kLumanetLengthAt] > len) {
        LnpLog("join frame of %d bytes too short, dropped\n", len);
        return;
    }
    for (const JoinDecoder& j : kJoinDecoders) {
        if (j.type == d[kJoinTypeAt]) {
            (r.*j.decode)(d, len);
            return;
        }
    }
    LnpLog("join type [%02x] unkonw\n", d[kJoinTypeAt]);
}

bool PjlinkBodyIs(const unsigned char* d, int len, const char* text)
{
    return len > 1 && StartsWithText(d + 1, len - 1, text);
}

void RouteOneFrame(unsigned char* d, int len, const ComRoutes& r)
{
    if (IsLumanetFrame(d, len)) {
        RouteJoinFrame(d, len, r);
    } else if (IsPjlinkFrame(d, len)) {
        if (PjlinkBodyIs(d, len, "3INPT")) {
            d[1] = '2';
            r.pjlinkNotify(d, len);
        } else if (PjlinkBodyIs(d, len, "2LKUP") || PjlinkBodyIs(d, len, "2ERST") ||
                   PjlinkBodyIs(d, len, "2POWR")) {
            r.pjlinkNotify(d, len);
        } else {
            r.pjlinkSessions(d, len);
        }
    } else if (IsAmxFrame(d, len)) {
        r.amx(d, len);
    } else if (IsNativeFrame(d, len)) {
        r.native(d, len);
    }
}
}  // namespace

bool IsPjlinkFrame(const unsigned char* data, int len)
{
    if (!data || len < 1)
        return false;
    return (data[0] == '%' && data[len - 1] == '\r') || StartsWithText(data, len, "PJLI");
}

bool IsAmxFrame(const unsigned char* data, int len)
{
    return StartsWithText(data, len, "AMX") && data[len - 1] == '\r';
}

bool IsNativeFrame(const unsigned char* data, int len)
{
    return data && len >= 2 && data[0] == 0x01 && data[1] == '0';
}

int JoinFrameLengthAt(const unsigned char* data, int len)
{
    if (!data || len < 3 || !IsSupportCmd(data[0]))
        return 0;
    int n = 3 + data[1] * 256 + data[2];
    return n <= len ? n : 0;
}

void RouteComData(unsigned char* data, int len, const ComRoutes& routes)
{
    int off = 0;
    while (len - off > 0) {
        int n = JoinFrameLengthAt(data + off, len - off);
        if (n <= 0 || n == len - off)
            break;
        RouteOneFrame(data + off, n, routes);
        off += n;
    }
    if (len - off > 0)
        RouteOneFrame(data + off, len - off, routes);
}
