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

int SerialFrameLengthAt(const unsigned char* data, int len)
{
    if (!data || len < 3)
        return 0;
    int n = 0;
    if (data[0] == '!') {
        n = SerialFrameExpectedSize(data, len < 5 ? 0 : 5, 0);
    } else if (IsLinkMessageType(data[0])) {
        n = 3 + (data[1] << 8) + data[2];
    }
    return n <= len ? n : 0;
}
