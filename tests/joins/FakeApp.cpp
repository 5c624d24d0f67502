// Definitions of the join layer's application seam (joins/AppAccess.h) for
// the tests, in place of the application core; and the link stack's
// application hooks as these tests need them (nothing known of the device,
// the protocol's message types, the debug sink on stdout).
#include "FakeApp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "cloud/SkyqLink.h"
#include "joins/JoinDispatch.h"
#include "link/LnpAppBridge.h"

namespace {
std::mutex g_lock;

bool LinkMessageType(int type) { return (type >= 0 && type <= 5) || (type >= 10 && type <= 39); }
void PrintDebug(const std::string& text) { fputs(text.c_str(), stdout); }
const char* Version() { return "Lumaro SDK v2.002.0001"; }

const LnpAppHooks kLinkAppHooks = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, LinkMessageType, PrintDebug, Version};

class FakeAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        LnpApp_SetHooks(&kLinkAppHooks);
        RegisterJoinHandlers();
        RegisterSkyqLinkHooks();
    }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeAppEnvironment);
}  // namespace

FakeApp& TheFakeApp()
{
    static FakeApp app;
    return app;
}

std::string JoinsDisplayModel()
{
    std::lock_guard<std::mutex> g(g_lock);
    return TheFakeApp().identity.model;
}

JoinsDisplayIdentity JoinsReadDisplayIdentity()
{
    std::lock_guard<std::mutex> g(g_lock);
    return TheFakeApp().identity;
}

void JoinsSetDisplayVersionIfEmpty(const std::string& version)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (TheFakeApp().identity.version.empty())
        TheFakeApp().identity.version = version;
}

void JoinsSetDisplayModelIfEmpty(const std::string& model)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (TheFakeApp().identity.model.empty())
        TheFakeApp().identity.model = model;
}

void JoinsGetNetworkSettings(CCommT418*, JoinsNetworkSettings& out)
{
    std::lock_guard<std::mutex> g(g_lock);
    out = TheFakeApp().network;
}

bool JoinsShellOutput(const char* command, std::string& out)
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

const char* JoinsSdkVersion()
{
    return TheFakeApp().sdkVersion.c_str();
}
