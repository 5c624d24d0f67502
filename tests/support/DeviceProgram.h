// How a test starts one of the device's own programs (bridged, pjlinkprov):
// as shell text that runs it, through the emulator of a cross build when the
// build machine cannot run the device's code itself.
#pragma once
#include <string>

// The shell words that start <program>: the program quoted, after the
// emulator command that $BRIDGED_DEVICE_EMULATOR holds (shell text, set by a
// cross build's tests; unset or empty, the program runs as it is).
std::string DeviceProgramCommand(const std::string& program);


// The command that lists the shared libraries the device's dynamic loader
// loads for a program or library: $BRIDGED_DEVICE_LDD (a cross build's: the
// device's own loader, emulated, with --list), else ldd.
std::string DeviceLddCommand();
