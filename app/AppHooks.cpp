#include "app/AppHooks.h"

#include "app/AppServices.h"
#include "app/SerialReceive.h"
#include "base/CommHooks.h"

namespace {

const CommHooks kCommHooks = {
    ProcessDisplaySettingsFrame,
    ProjectOnComData,
    SerialReceiveStarted,
    SerialReceivePass,
    ResolveHostToIp,
};

}  // namespace

void RegisterAppHooks()
{
    Comm_SetHooks(&kCommHooks);
}
