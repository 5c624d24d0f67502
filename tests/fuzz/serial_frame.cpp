// The serial port's framing of the display's stream over arbitrary bytes:
// the expected size stays within 7..262 for a '!' header and never exceeds
// the buffer otherwise; a stream cut into reads anywhere comes out of the
// port's receive path byte for byte, in pieces of 1 to 512 bytes; a stream
// of whole frames built from the input comes out frame by frame, however
// the reads cut it; found positions of the byte searches lie inside.
#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Comm.h"
#include "base/CommT418.h"
#include "base/DisplayFrame.h"
#include "base/SerialMessage.h"

namespace {
using Bytes = std::vector<uint8_t>;

// The stream through the port's receive path, in reads of at most read
// bytes, each but the last ending with the line going on: every frame the
// port hands on, in order.
std::vector<Bytes> Through(const uint8_t* data, int len, int read)
{
    static CCommT418 port;  // its descriptor is never opened
    std::vector<Bytes> out;
    const CCommT418::FrameClaim take = [&out](const unsigned char* f, int n) {
        if (n < 1 || n > SERIAL_MESSAGE_SIZE)
            __builtin_trap();
        out.emplace_back(f, f + n);
        return true;
    };
    for (int at = 0; at < len;) {
        const int n = std::min({read, len - at, port.ReadRoom()});
        port.TakeRead(data + at, n, at + n < len, take);
        at += n;
    }
    if (port.KeptBytes() != 0)
        __builtin_trap();  // the last read ended in silence: nothing waits
    return out;
}

Bytes Text(const uint8_t*& p, const uint8_t* end, size_t max)
{
    Bytes t;
    while (p < end && t.size() < max) {
        const uint8_t c = *p++;
        t.push_back(c == '\r' ? '.' : c);
    }
    return t;
}

// Whole frames of every kind the display sends, shaped by the input.
std::vector<Bytes> FramesOf(const uint8_t* p, const uint8_t* end)
{
    std::vector<Bytes> frames;
    while (p + 2 <= end && frames.size() < 200) {
        const uint8_t kind = *p++ % 6;
        const size_t size = *p++ % 64;
        Bytes f;
        if (kind == 0) {  // a join report: type, length, payload
            Bytes payload = Text(p, end, size);
            f = {0x05, 0x00, static_cast<uint8_t>(payload.size())};
            f.insert(f.end(), payload.begin(), payload.end());
        } else if (kind == 1 || kind == 2) {  // a '!' frame of either kind
            Bytes body = Text(p, end, size);
            unsigned char out[kDisplayFrameMaxLen];
            const int n = BuildDisplayFrame(out, kOriginDisplay, kind == 1 ? kKindQuery : kKindSet, "", body.data(),
                                            static_cast<int>(body.size()));
            f.assign(out, out + n);
        } else {  // a PJLink answer, the greeting, an AMX frame: text to CR
            const char* head = kind == 3 ? "%1" : kind == 4 ? "PJLINK " : "AMX";
            f.assign(head, head + strlen(head));
            Bytes t = Text(p, end, size);
            f.insert(f.end(), t.begin(), t.end());
            f.push_back('\r');
        }
        frames.push_back(f);
    }
    return frames;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int len = size > 4096 ? 4096 : static_cast<int>(size);
    for (int n = 0; n <= len && n <= 9; ++n) {
        int expected = SerialFrameExpectedSize(data, n, SERIAL_MESSAGE_SIZE);
        if (expected != SERIAL_MESSAGE_SIZE && (expected < 7 || expected > 262))
            __builtin_trap();
    }
    if (len < 1)
        return 0;
    const int read = 1 + data[0] * 2;  // 1..511

    // Any bytes: nothing lost, nothing doubled, order kept.
    Bytes back;
    for (const Bytes& f : Through(data, len, read))
        back.insert(back.end(), f.begin(), f.end());
    if (back != Bytes(data, data + len))
        __builtin_trap();

    // Whole frames: each comes out once, whole, in order, at any cut.
    const std::vector<Bytes> frames = FramesOf(data + 1, data + len);
    Bytes stream;
    for (const Bytes& f : frames)
        stream.insert(stream.end(), f.begin(), f.end());
    for (int r : {read, SERIAL_MESSAGE_SIZE}) {
        if (Through(stream.data(), static_cast<int>(stream.size()), r) != frames)
            __builtin_trap();
    }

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
