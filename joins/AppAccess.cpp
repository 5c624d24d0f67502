#include "joins/AppAccess.h"

#include "base/HooksTable.h"

namespace {

HooksTable<JoinsAppHooks> g_hooks;

const JoinsAppHooks& H() { return g_hooks.Get(); }

}  // namespace

void JoinsApp_SetHooks(const JoinsAppHooks* hooks)
{
    g_hooks.Set(hooks);
}

std::string JoinsDisplayModel()
{
    const auto fn = H().displayModel;
    return fn ? fn() : std::string();
}

JoinsDisplayIdentity JoinsReadDisplayIdentity()
{
    const auto fn = H().readDisplayIdentity;
    return fn ? fn() : JoinsDisplayIdentity();
}

void JoinsSetDisplayVersionIfEmpty(const std::string& version)
{
    if (const auto fn = H().setDisplayVersionIfEmpty)
        fn(version);
}

void JoinsSetDisplayModelIfEmpty(const std::string& model)
{
    if (const auto fn = H().setDisplayModelIfEmpty)
        fn(model);
}

void JoinsGetNetworkSettings(CCommT418* port, JoinsNetworkSettings& out)
{
    if (const auto fn = H().getNetworkSettings)
        fn(port, out);
}

bool JoinsShellOutput(const char* command, std::string& out)
{
    if (const auto fn = H().shellOutput)
        return fn(command, out);
    out.clear();
    return false;
}

const char* JoinsSdkVersion()
{
    const auto fn = H().sdkVersion;
    return fn ? fn() : "";
}
