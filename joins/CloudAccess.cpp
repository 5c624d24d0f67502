#include "joins/CloudAccess.h"

#include "base/HooksTable.h"

namespace {

HooksTable<JoinsCloudHooks> g_hooks;

const JoinsCloudHooks& H() { return g_hooks.Get(); }

}  // namespace

void JoinsCloud_SetHooks(const JoinsCloudHooks* hooks)
{
    g_hooks.Set(hooks);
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
