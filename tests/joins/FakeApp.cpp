// Definitions of the join layer's application seam (joins/AppAccess.h) for
// the tests, in place of the application core.
#include "FakeApp.h"

#include <mutex>

namespace {
std::mutex g_lock;
}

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
