// The receive thread's test for the display's acknowledgement of a module
// notice, over any bytes: it reads only the bytes it is given (copied to a
// buffer of exactly their length), and what it takes for an acknowledgement
// is a whole set frame from the display whose body starts with the status
// "done".
#include "base/DisplayFrame.h"
#include "base/SerialMessage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > SERIAL_MESSAGE_SIZE)
        return 0;
    std::vector<unsigned char> frame(data, data + size);
    const int len = static_cast<int>(size);
    if (!IsOwnAcknowledgement(frame.data(), len))
        return 0;
    DisplayFrameView v;
    if (ParseDisplayFrame(frame.data(), len, &v) != 1 || v.frameLen > len || frame[1] != '0' ||
        frame[2] != 'B' || v.bodyLen < 1 || frame[v.bodyOffset] != '0')
        __builtin_trap();
    return 0;
}
