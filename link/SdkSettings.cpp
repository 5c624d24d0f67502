#include "link/SdkSettings.h"

#include <cstring>

#include "base/Globals.h"
#include "base/Log.h"

LnpDebugMsgFn g_pfOutDebugMsg = nullptr;
LnpTimings g_lnpTimings;

std::atomic<int>& g_bExit = g_bQuit;
const LnpSettingRef<int> g_bLumaroEnable{eLNP_LUMARO_ENABLE};
const LnpSettingRef<int> g_bOrvaneEnable{eLNP_ORVANE_ENABLE};
std::atomic<int> DevAutoDiscoveryEnabled{0};  // written by the settings path, read by the discovery threads
std::atomic<int> si32_LnpTimer_started{0};

const LnpSettingRef<int> authentication_on{eLNP_AUTHENTICATION_ON};
const LnpSettingRef<int> ssl_enabled{eLNP_SSL_ENABLED};
const LnpSettingRef<int> server_authentication_on{eLNP_SERVER_AUTHENTICATION_ON};

const LnpSettingRef<int> g_nCurrent_IPID{eLNP_CURRENT_IPID};
const LnpSettingRef<uint32_t> controlSysIpNetLong{eLNP_CONTROLSYS_IP_NET_LONG};
const LnpSettingRef<int> g_nOrvanePort{eLNP_ORVANE_PORT};
const LnpSettingRef<int> g_nOrvaneIPID{eLNP_ORVANE_LINK_IPID};

namespace {
// A copy private to the calling thread, for the const char* getters.
const char* ThreadCopy(std::string& slot, const std::string& value)
{
    slot = value;
    return slot.c_str();
}
}  // namespace

void LnpCopyText(char* dst, size_t max, const char* src)
{
    memset(dst, 0, max + 1);
    if (src)
        strncpy(dst, src, max);
}

// The host may change a callback while the link threads call it: the
// pointers are stored and read atomically (they stay plain pointers, as the
// host's header shows them).
const char* SetCallBack(int kind, void* fn)
{
    if (kind == LNP_CALLBACK_NET_TO_COM)
        __atomic_store_n(&g_pfSendNetDataToCom, reinterpret_cast<LnpNetToComFn>(fn), __ATOMIC_RELEASE);
    else if (kind == LNP_CALLBACK_DEBUG_MSG)
        __atomic_store_n(&g_pfOutDebugMsg, reinterpret_cast<LnpDebugMsgFn>(fn), __ATOMIC_RELEASE);
    return "OK!";
}

int lnp_if_timer_started() { return si32_LnpTimer_started; }

void set_authentication_on(int v) { authentication_on = v; }
void set_ssl_enabled(int v) { ssl_enabled = v; }
void set_server_authentication_on(int v) { server_authentication_on = v; }

static int LinkCount(const ACTIVE_SOCKET_DESC& d)
{
    return (d.Socket != -1 && d.State == eSOCKET_LNP_CONNECTION_ESTABLISHED && !d.SendDropped) ? 1 : 0;
}
int GetOrvaneLinkCount() { return LinkCount(ServerSocketDesc); }
int GetLumaroSysLinkCount() { return LinkCount(ClientSocketDesc); }
int GetQeltraLinkCount() { return LinkCount(QeltraSocketDesc); }

std::string LnpControlSysAddress() { return LnpSettingText(eLNP_CONTROLSYS_ADDRESS); }
void LnpSetControlSysAddress(const char* text) { LnpSettingSetText(eLNP_CONTROLSYS_ADDRESS, text); }
std::string LnpDevUser() { return LnpSettingText(eLNP_DEV_USER); }
std::string LnpDevPassword() { return LnpSettingText(eLNP_DEV_PASSWORD); }
void LnpSetDevUser(const char* text) { LnpSettingSetText(eLNP_DEV_USER, text); }
void LnpSetDevPassword(const char* text) { LnpSettingSetText(eLNP_DEV_PASSWORD, text); }
void LnpSetDefaultDevCredential(const char* word) { LnpSettingSetText(eLNP_DEFAULT_CREDENTIAL, word); }
std::string LnpDefaultDevCredential() { return LnpSettingText(eLNP_DEFAULT_CREDENTIAL); }

int OEM_Current_LNPPort() { return (int)LnpSettingGet(eLNP_CURRENT_LNP_PORT); }
int OEM_Set_Current_LNPPort(int v) { LnpSettingSet(eLNP_CURRENT_LNP_PORT, v); return 0; }
uint16_t OEM_Current_IPID() { return (uint16_t)g_nCurrent_IPID; }
int OEM_Set_Current_IPID(int v) { g_nCurrent_IPID = v; return 0; }
int OEM_Orvane_IPID() { return (int)LnpSettingGet(eLNP_ORVANE_IPID); }
int OEM_Set_Orvane_IPID(int v) { LnpSettingSet(eLNP_ORVANE_IPID, v); return 0; }
int OEM_Server_LNPPort() { return (int)LnpSettingGet(eLNP_SERVER_LNP_PORT); }
int OEM_Set_Server_LNPPort(int v) { LnpSettingSet(eLNP_SERVER_LNP_PORT, v); return 0; }
int OEM_OrvaneLink_Port() { return g_nOrvanePort; }
uint16_t OEM_OrvaneLink_IPID() { return (uint16_t)g_nOrvaneIPID; }

std::string LnpServerUsername() { return LnpSettingText(eLNP_SERVER_USER); }
std::string LnpServerPassword() { return LnpSettingText(eLNP_SERVER_PASSWORD); }
const char* OEM_Server_Username()
{
    thread_local std::string copy;
    return ThreadCopy(copy, LnpServerUsername());
}
const char* OEM_Server_Password()
{
    thread_local std::string copy;
    return ThreadCopy(copy, LnpServerPassword());
}
int OEM_Set_Server_Username(const char* text) { LnpSettingSetText(eLNP_SERVER_USER, text); return 0; }
int OEM_Set_Server_Password(const char* text) { LnpSettingSetText(eLNP_SERVER_PASSWORD, text); return 0; }

// The device credential getters (the password is never logged).
static int CopyCredential(const std::string& value, bool allowEmpty, char* buf, int size,
                          uint16_t* outLen)
{
    if (!buf || (!allowEmpty && value.empty()) || size < 0 || (size_t)size < value.size() + 1)
        return 0;
    memcpy(buf, value.c_str(), value.size() + 1);
    if (outLen)
        *outLen = (uint16_t)value.size();
    return 1;
}

int OEM_Get_LumaroDev_Username(char* buf, int size, uint16_t* outLen)
{
    const std::string user = LnpDevUser();
    if (!CopyCredential(user, false, buf, size, outLen))
        return 0;
    LnpLog("LumaDev Username: %s", user.c_str());
    return 1;
}

int OEM_Get_LumaroDev_Password(char* buf, int size, uint16_t* outLen)
{
    return CopyCredential(LnpDevPassword(), true, buf, size, outLen);
}
