// The application as the link stack's fuzz targets see it: a few identity
// texts, the protocol's message types, nothing readable. Registered when the
// target loads.
#pragma once
#include <string>

#include "link/LnpAppBridge.h"

namespace fuzz_link_app {
inline std::string Host() { return "host"; }
inline std::string Model() { return "model"; }
inline std::string Serial() { return "1"; }
inline std::string Mac() { return "00:11:22:33:44:55"; }
inline int NothingReadable(int, int, int) { return 0; }
inline bool LinkMessageType(int type) { return (type >= 0 && type <= 5) || (type >= 10 && type <= 39); }
inline const char* Version() { return "fuzz"; }
inline const LnpAppHooks kApp = {Host, Model, Serial, Mac, nullptr, NothingReadable, LinkMessageType, nullptr, Version};
inline const bool kRegistered = (LnpApp_SetHooks(&kApp), true);
}  // namespace fuzz_link_app
