#include "joins/CloudAccess.h"

#include <atomic>

namespace {

const JoinsCloudHooks kNone = {};
std::atomic<const JoinsCloudHooks*> g_hooks{&kNone};

const JoinsCloudHooks& H() { return *g_hooks.load(); }

}  // namespace

void JoinsCloud_SetHooks(const JoinsCloudHooks* hooks)
{
    g_hooks = hooks ? hooks : &kNone;
}

int JoinsPyraCloudEnabled()
{
    const auto fn = H().pyraCloudEnabled;
    return fn ? fn() : 0;
}

void JoinsSendPyraTelemetry(uint32_t propertyCode)
{
    if (const auto fn = H().sendPyraTelemetry)
        fn(propertyCode);
}
