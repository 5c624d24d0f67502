// The application core as the join layer's tests play it, registered for
// every test of the program: the device (link/LnpAppBridge.h) answering from
// TheFakeApp() (of its texts only the display model; the protocol's message
// types, the debug sink on stdout), the join library's own join handlers, and
// a fake device cloud behind the join layer's cloud hooks (joins/CloudAccess.h).
#include "tests/support/JoinsFakeApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "joins/CloudAccess.h"
#include "joins/JoinDispatch.h"
#include "link/LnpAppLock.h"

FakeApp& TheFakeApp()
{
    static FakeApp app;
    return app;
}

namespace {
std::mutex g_lock;

std::string Text(DeviceText which)
{
    std::lock_guard<std::mutex> g(g_lock);
    return which == DeviceText::DisplayModel ? TheFakeApp().identity.model : std::string();
}

void SetText(DeviceText which, const std::string& value, bool onlyIfEmpty)
{
    std::lock_guard<std::mutex> g(g_lock);
    DeviceIdentity& id = TheFakeApp().identity;
    std::string* text = which == DeviceText::DisplayModel     ? &id.model
                        : which == DeviceText::DisplayVersion ? &id.version
                                                              : nullptr;
    if (text && (!onlyIfEmpty || text->empty()))
        *text = value;
}

DeviceIdentity ReadIdentity()
{
    std::lock_guard<std::mutex> g(g_lock);
    return TheFakeApp().identity;
}

void NetworkSettings(CCommT418*, DeviceNetworkSettings& out)
{
    std::lock_guard<std::mutex> g(g_lock);
    out = TheFakeApp().network;
}

bool ShellOutput(const char* command, std::string& out)
{
    std::lock_guard<std::mutex> g(g_lock);
    const auto it = TheFakeApp().shell.find(command);
    if (it == TheFakeApp().shell.end()) {
        out.clear();
        return false;
    }
    out = it->second;
    return true;
}

const char* SdkVersion()
{
    return TheFakeApp().sdkVersion.c_str();
}

// The device cloud: on or off as the test sets it; every telemetry call the
// join layer makes goes to the test's recorder, whether the cloud is on or not.
std::atomic<int> g_cloudOn{0};
std::atomic<FakeTelemetryRecorder> g_telemetryRecorder{nullptr};

int FakeCloudEnabled() { return g_cloudOn.load(); }
void FakeCloudTelemetry(uint32_t propertyCode)
{
    if (const FakeTelemetryRecorder record = g_telemetryRecorder.load())
        record(propertyCode);
}

const JoinsCloudHooks kCloudHooks = {FakeCloudEnabled, FakeCloudTelemetry};

const DeviceHooks kDevice = {
    Text,    SetText, ReadIdentity, NetworkSettings, SdkVersion, nullptr, nullptr, ShellOutput,
    fake_device::LinkMessageType, fake_device::PrintDebug,
};

class FakeAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override { RegisterFakeApp(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeAppEnvironment);
}  // namespace

void RegisterFakeApp()
{
    Device_SetHooks(&kDevice);
    RegisterJoinHandlers();
    JoinsCloud_SetHooks(&kCloudHooks);
}

void SetFakeCloudEnabled(int on) { g_cloudOn.store(on ? 1 : 0); }
void SetFakeTelemetryRecorder(FakeTelemetryRecorder record) { g_telemetryRecorder.store(record); }

namespace {
LnpAppLock& g_qeltraLock = *new LnpAppLock;  // never destroyed: link threads may outlive main
}  // namespace

int FakeQeltraLock(int timeoutMs) { return g_qeltraLock.Lock(timeoutMs); }
int FakeQeltraUnlock() { return g_qeltraLock.Unlock(); }
