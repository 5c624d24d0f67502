#include "tests/support/DeviceProgram.h"

#include <cstdlib>

#include "base/Shell.h"

std::string DeviceProgramCommand(const std::string& program)
{
    const char* emulator = getenv("BRIDGED_DEVICE_EMULATOR");
    std::string prefix = emulator && *emulator ? std::string(emulator) + " " : std::string();
    return prefix + ShellQuote(program);
}

std::string DeviceLddCommand()
{
    const char* ldd = getenv("BRIDGED_DEVICE_LDD");
    return ldd && *ldd ? ldd : "ldd";
}
