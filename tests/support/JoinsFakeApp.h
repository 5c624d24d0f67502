// The application core as the join layer's tests play it: display identity,
// network settings, shell answers and the SDK version, set by each test.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "link/LnpAppBridge.h"
#include "support/FakeDevice.h"

struct FakeApp {
    DeviceIdentity identity;
    DeviceNetworkSettings network;
    std::map<std::string, std::string> shell;  // command -> output; missing: fails
    std::string sdkVersion = fake_device::kSdkVersion;
};

// Reset to empty by LinkFixture::SetUp.
FakeApp& TheFakeApp();

// Registers the fakes and the join library's own handlers, as start-up does;
// done for every test of the program before it runs.
void RegisterFakeApp();

// The fake device cloud behind the join layer's cloud hooks: switched on or
// off (off at the start), and the recorder every telemetry call goes to
// (none: dropped).
using FakeTelemetryRecorder = void (*)(uint32_t propertyCode);
void SetFakeCloudEnabled(int on);
void SetFakeTelemetryRecorder(FakeTelemetryRecorder record);

// The cloud link's transmit lock as the link fixture gives it to the cloud
// host's descriptor: re-entrant and timed, like the application's link locks
// (0 when held; non-zero after timeoutMs).
int FakeQeltraLock(int timeoutMs);
int FakeQeltraUnlock();
