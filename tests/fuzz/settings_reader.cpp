// The settings channel's reading: how the reads of one client become its
// messages. The input is a script of reads and pauses: a header byte whose
// low 7 bits give a chunk length and whose high bit means "the client pauses
// after it", then a repeat count byte (the chunk is read count + 1 times, so
// short inputs reach the size limit), then the chunk. Every message handed
// on must be exactly the bytes read since the last pause, within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/SettingsChannelMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SettingsReader reader;
    std::string sent;  // what the client sent since its last pause
    auto check = [&](const char* msg, size_t len) {
        if (len == 0 || len > kSettingsMessageMax || std::string(msg, len) != sent)
            __builtin_trap();
        SettingsMessage(msg, len).Int("enable");
    };
    auto pause = [&] {
        size_t before = sent.size();
        bool delivered = false;
        reader.Deliver([&](const char* m, size_t n) { delivered = true; check(m, n); });
        if (delivered != (before > 0 && before <= kSettingsMessageMax))
            __builtin_trap();
        sent.clear();
    };
    // Outputs of the look-up go to stdout; keep the run quiet.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = data[at] & 0x7f;
        bool pauses = (data[at] & 0x80) != 0;
        int repeat = data[at + 1] + 1;
        at += 2;
        if (len > size - at)
            len = size - at;
        for (int i = 0; i < repeat; ++i) {
            reader.Add(reinterpret_cast<const char*>(data + at), len);
            sent.append(reinterpret_cast<const char*>(data + at), len);
        }
        at += len;
        if (pauses)
            pause();
    }
    pause();  // the client closes
    return 0;
}
