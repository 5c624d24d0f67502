// The serial port's framing of reads and the byte-search helpers over
// arbitrary bytes: the expected size stays within 7..262 for a '!' header
// and never exceeds the buffer otherwise; the frames a read is split into
// lie inside it; found positions lie inside.
#include <cstddef>
#include <cstdint>

#include "base/Comm.h"
#include "base/SerialMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int len = size > 4096 ? 4096 : static_cast<int>(size);
    for (int n = 0; n <= len && n <= 9; ++n) {
        int expected = SerialFrameExpectedSize(data, n, SERIAL_MESSAGE_SIZE);
        if (expected != SERIAL_MESSAGE_SIZE && (expected < 7 || expected > 262))
            __builtin_trap();
    }
    // A read split into frames: each whole frame found lies inside the read.
    for (int at = 0; at < len;) {
        int n = SerialFrameLengthAt(data + at, len - at);
        if (n < 0 || n > len - at || (n > 0 && n < 3))
            __builtin_trap();
        if (n == 0)
            break;
        at += n;
    }
    if (len < 1)
        return 0;
    int patternLength = data[0] % 8;
    if (patternLength > len - 1)
        patternLength = len - 1;
    const uint8_t* pattern = data + 1;
    const uint8_t* hay = data + 1 + patternLength;
    int hayLength = len - 1 - patternLength;
    const uint8_t* f = FindBytes(hay, hayLength, pattern, patternLength);
    const uint8_t* r = FindBytesReverse(hay, hayLength, pattern, patternLength);
    if (f != r)
        __builtin_trap();  // both give the last occurrence
    if (f != nullptr && (f < hay || f + patternLength > hay + hayLength))
        __builtin_trap();
    const uint8_t* b = FindByte(hay, hayLength, data[0]);
    if (b != nullptr && (b < hay || b >= hay + hayLength))
        __builtin_trap();
    return 0;
}
