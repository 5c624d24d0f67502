// The application core as the join layer's tests play it, registered for
// every test of the program: the join layer's application hooks
// (joins/AppAccess.h) answering from TheFakeApp(), the link stack's
// application hooks (nothing known of the device, the protocol's message
// types, the debug sink on stdout), the join library's own join handlers, and
// a fake device cloud behind the join layer's cloud hooks (joins/CloudAccess.h).
#include "FakeApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "joins/CloudAccess.h"
#include "joins/JoinDispatch.h"
#include "link/LnpAppBridge.h"
#include "link/LnpAppLock.h"

namespace {
std::mutex g_lock;

bool LinkMessageType(int type) { return (type >= 0 && type <= 5) || (type >= 10 && type <= 39); }
void PrintDebug(const std::string& text) { fputs(text.c_str(), stdout); }
const char* Version() { return "Lumaro SDK v2.002.0001"; }

const LnpAppHooks kLinkAppHooks = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, LinkMessageType, PrintDebug, Version};

}  // namespace

FakeApp& TheFakeApp()
{
    static FakeApp app;
    return app;
}

namespace {

std::string DisplayModel()
{
    std::lock_guard<std::mutex> g(g_lock);
    return TheFakeApp().identity.model;
}

JoinsDisplayIdentity ReadDisplayIdentity()
{
    std::lock_guard<std::mutex> g(g_lock);
    return TheFakeApp().identity;
}

void SetDisplayVersionIfEmpty(const std::string& version)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (TheFakeApp().identity.version.empty())
        TheFakeApp().identity.version = version;
}

void SetDisplayModelIfEmpty(const std::string& model)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (TheFakeApp().identity.model.empty())
        TheFakeApp().identity.model = model;
}

void NetworkSettings(CCommT418*, JoinsNetworkSettings& out)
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

const JoinsAppHooks kJoinsAppHooks = {
    DisplayModel,    ReadDisplayIdentity, SetDisplayVersionIfEmpty, SetDisplayModelIfEmpty,
    NetworkSettings, ShellOutput,         SdkVersion,
};

class FakeAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override { RegisterFakeApp(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeAppEnvironment);
}  // namespace

void RegisterFakeApp()
{
    LnpApp_SetHooks(&kLinkAppHooks);
    JoinsApp_SetHooks(&kJoinsAppHooks);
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
