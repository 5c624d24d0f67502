// The cloud tests' fakes of the layers around the cloud library: the device
// (identity texts) and the command handler's link operations (connect, link
// state, teardown, name lookup), recorded.
#pragma once
#include <string>
#include <vector>

#include "cloud/SkyqCmd.h"
#include "link/LnpAppBridge.h"

struct FakeLinkCalls {
    std::vector<std::string> connects;  // "a.b.c.d:port:secure"
    int frees = 0;
    bool connectSucceeds = false;
    int hostConnected = 0;
};
FakeLinkCalls& TheFakeLink();
// Link operations answering from TheFakeLink(); every name resolves to
// 10.0.0.<length of the name>.
const SkyqLinkOps& FakeLinkOps();

// The device as every cloud test sees it: host name "lobby-display", MAC text
// 00:11:22:33:44:55, SDK version "1.2.3", nothing else known. Registered for
// the whole program; a test that registers a table of its own answers these
// the same (through the two functions) and registers this one again after.
void RegisterCloudTestDevice();
std::string CloudTestDeviceText(DeviceText which);
const char* CloudTestSdkVersion();
