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

std::string Text(const CMyString& text) { return text.c_str() ? std::string(text.c_str()) : std::string(); }

std::string MacText()
{
    CMyString mac;
    return Text(GetMacAddress(mac));
}

std::string BrLanAddress()
{
    CMyString addr;
    return GetBrLanField("addr:", addr) ? Text(addr) : std::string();
}

void DebugText(const std::string& text) { DebugPrint(text.c_str()); }

const JoinsCloudHooks kJoinsCloudHooks = {IsPyraCloudEnabled, SendPyraTelemetry};

const LnpAppHooks kLinkHooks = {
    AppHostName, AppDisplayModel, AppDisplaySerialNo, MacText, BrLanAddress,
    SocketCanRead, IsSupportCmd, DebugText, LumaroVersion,
};

}  // namespace

void RegisterAppHooks()
{
    Comm_SetHooks(&kCommHooks);
    LnpApp_SetHooks(&kLinkHooks);
    RegisterJoinHandlers();
    RegisterSkyqLinkHooks();
    JoinsCloud_SetHooks(&kJoinsCloudHooks);
    RegisterJoinsAppAccess();
    RegisterPyraAppAccess();
}
