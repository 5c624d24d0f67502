#include "base/SerialMessage.h"

#include <string.h>

#include "base/TextUtil.h"

SerialMessage::SerialMessage() : length(0)
{
    memset(data, 0, sizeof data);
}

SerialMessage* SerialMessage::Create(const unsigned char* bytes, int len)
{
    if (len < 0 || len > SERIAL_MESSAGE_SIZE || (len > 0 && bytes == nullptr))
        return nullptr;
    SerialMessage* msg = new SerialMessage;
    if (len > 0)
        memcpy(msg->data, bytes, static_cast<size_t>(len));
    msg->length = len;
    return msg;
}

int SerialFrameExpectedSize(const unsigned char* head, int n, int size)
{
    if (n >= 5 && head[0] == '!' && (head[1] == '0' || head[1] == '1') &&
        (head[2] == 'A' || head[2] == 'B')) {
        // Two hex digits count STX..ETX; add the header, check byte and CR.
        return HexPairToByte(static_cast<char>(head[3]), static_cast<char>(head[4])) + 7;
    }
    return size;
}

bool IsLinkMessageType(int type)
{
    return (type >= 0 && type <= 5) || (type >= 10 && type <= 39);
}

namespace {
// How a frame of each kind ends: the length it announces, or its first CR.
// -1: the read does not reach its end; 0: data is no frame of the kind.
int BangFrameEnd(const unsigned char* data, int len)
{
    // A '!' header is '!', origin '0'/'1', kind 'A'/'B', two length digits.
    if ((len > 1 && data[1] != '0' && data[1] != '1') || (len > 2 && data[2] != 'A' && data[2] != 'B'))
        return 0;
    if (len < 5)
        return -1;
    const int n = SerialFrameExpectedSize(data, len, 0);
    return n <= len ? n : -1;
}

int JoinFrameEnd(const unsigned char* data, int len)
{
    if (len < 3)
        return -1;
    const int n = 3 + (data[1] << 8) + data[2];
    if (n > SERIAL_MESSAGE_SIZE)
        return 0;  // no message holds it: not a frame of the stream
    return n <= len ? n : -1;
}

// The text begins data, or data (len bytes) could be its beginning.
bool BeginsWith(const unsigned char* data, int len, const char* text)
{
    const int n = static_cast<int>(strlen(text));
    return memcmp(data, text, static_cast<size_t>(len < n ? len : n)) == 0;
}

int LineFrameEnd(const unsigned char* data, int len)
{
    if (data[0] != '%' && !BeginsWith(data, len, "PJLI") && !BeginsWith(data, len, "AMX"))
        return 0;
    const void* cr = memchr(data, '\r', static_cast<size_t>(len));
    return cr ? static_cast<int>(static_cast<const unsigned char*>(cr) - data) + 1 : -1;
}
}  // namespace

int SerialFrameLength(const unsigned char* data, int len, bool lineBusy)
{
    if (!data || len <= 0)
        return 0;
    // A frame cut by the end of the read: kept when the line goes on and the
    // next read can complete it, else it goes on as it is, with what follows.
    const int cut = lineBusy && len < SERIAL_MESSAGE_SIZE ? 0 : len;
    int end = 0;
    if (data[0] == '!')
        end = BangFrameEnd(data, len);
    if (end == 0 && IsLinkMessageType(data[0]))
        end = JoinFrameEnd(data, len);
    if (end == 0)
        end = LineFrameEnd(data, len);
    if (end < 0)
        return cut;
    // A native frame has neither a length nor an end: it goes on with what
    // follows it in the read, as do bytes of no known kind.
    return end > 0 ? end : len;
}
