#include "cloud/PyraTelemetry.h"

#include <atomic>

namespace {

std::atomic<int> g_bPyraCloudEnabled{0};
std::atomic<PyraTelemetrySink> g_pfPyraTelemetrySink{nullptr};

}  // namespace

int IsPyraCloudEnabled()
{
    return g_bPyraCloudEnabled.load();
}

void SetPyraCloudEnabled(int enabled)
{
    g_bPyraCloudEnabled.store(enabled ? 1 : 0);
}

void SendPyraTelemetry(uint32_t propertyCode)
{
    if (!IsPyraCloudEnabled())
        return;
    if (PyraTelemetrySink sink = g_pfPyraTelemetrySink.load())
        sink(propertyCode);
}

void SetPyraTelemetrySink(PyraTelemetrySink sink)
{
    g_pfPyraTelemetrySink.store(sink);
}
