#include "base/DisplayFrame.h"

#include <cstring>

#include "base/Log.h"

unsigned char CalcFrameCheck(const unsigned char* buffer, int n)
{
    unsigned char check = 0;
    for (int i = 1; i < n; ++i)
        check ^= buffer[i];
    return check;
}

static const char kHexDigits[] = "0123456789ABCDEF";

int BuildDisplayFrame(unsigned char* out, char origin, char kind, const char* head,
                      const unsigned char* data, int dataLen)
{
    int headLen = head ? static_cast<int>(strnlen(head, kDisplayFrameMaxBody)) : 0;
    if (dataLen < 0 || !data)
        dataLen = 0;
    if (headLen + dataLen > kDisplayFrameMaxBody) {
        int keep = kDisplayFrameMaxBody - headLen;
        LnpLogError("display frame %c: %d data bytes cut to %d\n", kind, dataLen, keep);
        dataLen = keep;
    }
    int L = headLen + dataLen + 2;
    int n = 0;
    out[n++] = kFrameStart;
    out[n++] = static_cast<unsigned char>(origin);
    out[n++] = static_cast<unsigned char>(kind);
    out[n++] = static_cast<unsigned char>(kHexDigits[(L >> 4) & 0x0F]);
    out[n++] = static_cast<unsigned char>(kHexDigits[L & 0x0F]);
    out[n++] = kFrameStx;
    if (headLen) {
        memcpy(out + n, head, headLen);
        n += headLen;
    }
    if (dataLen) {
        memcpy(out + n, data, dataLen);
        n += dataLen;
    }
    out[n++] = kFrameEtx;
    out[n] = CalcFrameCheck(out, n);
    ++n;
    out[n++] = kFrameEnd;
    return n;
}

int BuildModuleNotice(unsigned char* out, const unsigned char* data, int dataLen, bool withStatus)
{
    return BuildDisplayFrame(out, kOriginModule, kKindSet, withStatus ? "0" : "", data, dataLen);
}

int BuildModuleQuery(unsigned char* out, const char* letters, int count)
{
    return BuildDisplayFrame(out, kOriginModule, kKindQuery, "",
                             reinterpret_cast<const unsigned char*>(letters), count);
}

int BuildModuleReply(unsigned char* out, char kind, char status, char letter,
                     const unsigned char* payload, int payloadLen)
{
    const char head[3] = {status, letter, 0};
    return BuildDisplayFrame(out, kOriginModule, kind, head, payload, payloadLen);
}

static int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int DecodeHexPair(unsigned char high, unsigned char low)
{
    int h = HexValue(high), l = HexValue(low);
    if (h < 0 || l < 0)
        return -1;
    return h * 16 + l;
}

int ParseDisplayFrame(const unsigned char* buffer, int len, DisplayFrameView* view)
{
    if (!buffer || len < 9)
        return 0;
    if (buffer[0] != kFrameStart || (buffer[1] != kOriginDisplay && buffer[1] != kOriginModule))
        return 0;
    int L = DecodeHexPair(buffer[3], buffer[4]);
    if (L < 2 || L + 7 > len)
        return 0;
    if (buffer[5] != kFrameStx || buffer[L + 4] != kFrameEtx)
        return 0;
    if (buffer[L + 5] != CalcFrameCheck(buffer, L + 5) || buffer[L + 6] != kFrameEnd)
        return 0;
    if (view) {
        view->origin = static_cast<char>(buffer[1]);
        view->kind = static_cast<char>(buffer[2]);
        view->L = L;
        view->bodyOffset = 6;
        view->bodyLen = L - 2;
        view->frameLen = L + 7;
    }
    return 1;
}

int MatchQueryAnswer(const unsigned char* buffer, int len, char letter, int* payloadOffset)
{
    if (!buffer || len < 11 || buffer[0] != kFrameStart || buffer[2] != kKindQuery)
        return -1;
    int L = DecodeHexPair(buffer[3], buffer[4]);
    if (L < 4 || L + 7 > len)
        return -1;
    if (buffer[7] != static_cast<unsigned char>(letter))
        return -1;
    if (buffer[L + 5] != CalcFrameCheck(buffer, L + 5) || buffer[L + 6] != kFrameEnd)
        return -1;
    if (payloadOffset)
        *payloadOffset = 8;
    return L - 4;
}

bool IsOwnAcknowledgement(const unsigned char* frame, int len)
{
    DisplayFrameView v;
    return ParseDisplayFrame(frame, len, &v) && v.origin == kOriginDisplay && v.kind == kKindSet &&
           v.bodyLen >= 1 && frame[v.bodyOffset] == kStatusDone;
}
