// Parsers of display settings-protocol frames over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/DisplayFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int len = size > 1024 ? 1024 : static_cast<int>(size);
    DisplayFrameView view;
    if (ParseDisplayFrame(data, len, &view) == 1 && view.frameLen > len)
        __builtin_trap();
    int offset = 0;
    for (char letter : {'S', 'T', 'R', 'O'}) {
        int n = MatchQueryAnswer(data, len, letter, &offset);
        if (n >= 0 && offset + n > len)
            __builtin_trap();
    }
    return 0;
}
