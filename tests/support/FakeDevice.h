// The parts of the device (link/LnpAppBridge.h) every fake of it plays the
// same: the link protocol's message types, the debug sink on stdout and the
// SDK's version text. Each test program's fake builds its table from these
// and its own texts.
#pragma once
#include <cstdio>
#include <string>

#include "link/LnpAppBridge.h"

namespace fake_device {
inline bool LinkMessageType(int type) { return (type >= 0 && type <= 5) || (type >= 10 && type <= 39); }
inline void PrintDebug(const std::string& text) { fputs(text.c_str(), stdout); }
constexpr const char kSdkVersion[] = "Lumaro SDK v2.002.0001";
inline const char* SdkVersion() { return kSdkVersion; }
}  // namespace fake_device
