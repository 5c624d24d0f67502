// The display settings protocol's entry point over any frame the display may
// send: it reads only the bytes it is given (the frame is copied to a buffer
// of exactly its length) and takes nothing that is not a settings frame.
// Commands it runs go to a shell seam that runs nothing, under a device root
// of its own; the standby report to the network is counted, not sent. The
// protocol's pauses and waiting rounds pass on a clock that only counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "app/AppServices.h"
#include "app/Project.h"
#include "base/Clock.h"
#include "base/CommT418.h"
#include "base/SerialMessage.h"
#include "base/Shell.h"

static int g_shutDownReports = 0;
void SendShutDownMsgToNet(CCommT418*) { ++g_shutDownReports; }

namespace {
uint64_t g_countedMs = 0;
const ClockSeam kCountingClock = {
    [] { return g_countedMs; },
    [] { return static_cast<time_t>(1700000000 + g_countedMs / 1000); },
    [](uint32_t ms) { g_countedMs += ms; },
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static char root[] = "/tmp/bridged-fuzz-settings-XXXXXX";
    if (!mkdtemp(root))
        abort();
    atexit([] { rmdir(root); });  // stays empty: the shell seam writes nothing
    setenv("BRIDGED_ROOT", root, 1);
    SetShellHook([](const std::string&) { return 0; });
    SetClock(&kCountingClock);
    g_pProject = new CProject();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > SERIAL_MESSAGE_SIZE)
        return 0;
    std::vector<unsigned char> frame(data, data + size);
    const int len = static_cast<int>(size);
    const bool settings = len >= 7 && frame[0] == '!' && (frame[1] == '0' || frame[1] == '1') &&
                          frame[5] == 0x02;
    const int taken = ProcessDisplaySettingsFrame(&g_pProject->m_comm, frame.data(), len);
    if (taken != 0 && taken != 1)
        __builtin_trap();
    if (taken && !settings)
        __builtin_trap();
    return 0;
}
