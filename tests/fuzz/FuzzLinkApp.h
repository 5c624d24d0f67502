// The device as the link stack's fuzz targets see it: a few identity texts
// and the protocol's message types. Registered when the target loads.
#pragma once
#include <string>

#include "link/LnpAppBridge.h"
#include "support/FakeDevice.h"

namespace fuzz_link_app {
inline std::string Text(DeviceText which)
{
    switch (which) {
    case DeviceText::HostName: return "host";
    case DeviceText::DisplayModel: return "model";
    case DeviceText::DisplaySerialNo: return "1";
    case DeviceText::MacText: return "00:11:22:33:44:55";
    default: return "";
    }
}
inline const char* Version() { return "fuzz"; }
inline const DeviceHooks kApp = {Text,    nullptr, nullptr, nullptr, Version,
                                 nullptr, nullptr, nullptr, fake_device::LinkMessageType, nullptr};
inline const bool kRegistered = (Device_SetHooks(&kApp), true);
}  // namespace fuzz_link_app
