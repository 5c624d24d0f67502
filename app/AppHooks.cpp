#include "app/AppHooks.h"

#include "app/AppServices.h"
#include "app/SerialReceive.h"
#include "base/CommHooks.h"
#include "base/MyString.h"
#include "joins/CloudAccess.h"
#include "cloud/PyraTelemetry.h"
#include "cloud/SkyqLink.h"
#include "joins/JoinDispatch.h"
#include "link/LnpAppBridge.h"

namespace {

const CommHooks kCommHooks = {
    ProcessDisplaySettingsFrame,
    ProjectOnComData,
    ResolveHostToIp,
};

const JoinsCloudHooks kJoinsCloudHooks = {IsPyraCloudEnabled, SendPyraTelemetry};

}  // namespace

void RegisterAppHooks()
{
    Comm_SetHooks(&kCommHooks);
    RegisterDeviceAccess();
    RegisterJoinHandlers();
    RegisterSkyqLinkHooks();
    JoinsCloud_SetHooks(&kJoinsCloudHooks);
}
