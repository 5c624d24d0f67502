// The settings channel's reading: how the reads of one client become its
// messages. The input is a script of reads and pauses: a header byte whose
// low 7 bits give a chunk length and whose high bit means "the client pauses
// after it", then a repeat count byte (the chunk is read count + 1 times, so
// short inputs reach the size limit), then the chunk. Between two pauses the
// messages handed on, one after the other, must be exactly the bytes read,
// less whole messages above the limit (and a rest that grew above it), each
// within the limit, none holding a second message, and each handed on before
// the pause ending where a key of it comes again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/SettingsChannelMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SettingsReader reader;
    std::string sent;     // what the client sent since its last pause
    size_t consumed = 0;  // how much of it was handed on or dropped whole
    bool overflowed = false;  // the rest grew above the limit: all is dropped up to the pause
    // A whole message above the limit is dropped: the next one follows it.
    auto skipDropped = [&] {
        for (;;) {
            size_t n = SettingsNextMessage(sent.data() + consumed, sent.size() - consumed);
            if (n == 0 || n <= kSettingsMessageMax)
                return;
            consumed += n;
        }
    };
    auto take = [&](const char* msg, size_t len, bool atPause) {
        if (overflowed || len == 0 || len > kSettingsMessageMax || SettingsNextMessage(msg, len) != 0)
            __builtin_trap();
        // It is what comes next; before a pause it ends exactly where a key
        // of it comes again.
        skipDropped();
        const std::string rest = sent.substr(consumed);
        if (rest.compare(0, len, msg, len) != 0)
            __builtin_trap();
        if (!atPause && SettingsNextMessage(rest.data(), rest.size()) != len)
            __builtin_trap();
        consumed += len;
        SettingsMessage(msg, len).Int("enable");
    };
    auto pause = [&] {
        if (!overflowed)
            reader.Deliver([&](const char* m, size_t n) { take(m, n, true); });
        else
            reader.Deliver([&](const char*, size_t) { __builtin_trap(); });
        // Everything is handed on, unless the rest grew above the limit.
        if (!overflowed && consumed != sent.size())
            __builtin_trap();
        sent.clear();
        consumed = 0;
        overflowed = false;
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
            sent.append(reinterpret_cast<const char*>(data + at), len);
            reader.Add(reinterpret_cast<const char*>(data + at), len,
                       [&](const char* m, size_t n) { take(m, n, false); });
            if (!overflowed) {
                skipDropped();
                overflowed = sent.size() - consumed > kSettingsMessageMax;
            }
        }
        at += len;
        if (pauses)
            pause();
    }
    pause();  // the client closes
    return 0;
}
