#include "link/SdkSettings.h"

#include <cstring>

#include "base/Log.h"
#include "link/LnpMessage.h"

LnpNetToComFn g_pfSendNetDataToCom = nullptr;
LnpDebugMsgFn g_pfOutDebugMsg = nullptr;
std::recursive_mutex g_lockNetToCom;
LnpTimings g_lnpTimings;

volatile int g_bExit = 0;
volatile int g_bLumaroEnable = 0;
volatile int g_bOrvaneEnable = 0;
std::atomic<int> DevAutoDiscoveryEnabled{0};  // written by the settings path, read by the discovery threads
volatile int si32_LnpTimer_started = 0;

volatile int authentication_on = 0;
volatile int ssl_enabled = 0;
volatile int server_authentication_on = 0;

volatile int g_nCurrent_IPID = 3;
volatile uint32_t controlSysIpNetLong = 0;
volatile int g_nOrvanePort = 41794;
volatile int g_nOrvaneIPID = 3;

namespace {
std::mutex g_textLock;  // guards every text setting below
std::string g_controlSysIp;
std::string g_defaultCredential = LNP_DEFAULT_DEV_CREDENTIAL;
std::string g_user = g_defaultCredential;
std::string g_pwd = g_defaultCredential;
std::string g_serverUser;
std::string g_serverPwd;

volatile int g_nLnpPort = 41794;
volatile int g_nOrvaneIpidSetting = 2;
volatile int g_nServerLnpPort = 41794;

std::string ReadText(const std::string& s)
{
    std::lock_guard<std::mutex> lk(g_textLock);
    return s;
}

void WriteText(std::string& s, const char* text, size_t max)
{
    std::string v = text ? std::string(text).substr(0, max) : std::string();
    std::lock_guard<std::mutex> lk(g_textLock);
    s = v;
}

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

const char* SetCallBack(int kind, void* fn)
{
    if (kind == LNP_CALLBACK_NET_TO_COM)
        g_pfSendNetDataToCom = reinterpret_cast<LnpNetToComFn>(fn);
    else if (kind == LNP_CALLBACK_DEBUG_MSG)
        g_pfOutDebugMsg = reinterpret_cast<LnpDebugMsgFn>(fn);
    return "OK!";
}

static void DumpHex(const char* title, const unsigned char* data, int length)
{
    if (!FlagFileExists(LNP_DEBUG_FLAG))
        return;
    LnpLog("%s", title);
    for (int i = 0; data && i < length; ++i)
        LnpLog("%02X ", data[i]);
    LnpLog("\n");
}

int LumaroCallback(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length)
{
    DumpHex("LumaroCallback ", data, length);
    if (length > 0 && (!desc || desc->State != eSOCKET_LNP_CONNECTION_ESTABLISHED))
        return 0;
    if (length == 0)
        return 0;
    LnpLog("LMX2 go to g_pfSendNetDataToCom ");
    LnpNetToComFn fn = g_pfSendNetDataToCom;
    if (fn)
        fn(data, length);
    return 0;
}

int PYRACallback(const unsigned char* data, int length)
{
    DumpHex("PYRACallback ", data, length);
    if (length < 1)
        return 0;
    LnpLog("PYRA go to g_pfSendNetDataToCom ");
    LnpNetToComFn fn = g_pfSendNetDataToCom;
    if (fn)
        fn(data, length);
    return 0;
}

int DealDataMessage(ACTIVE_SOCKET_DESC* desc, const unsigned char* msg, size_t size)
{
    if (!desc || !msg || size != LNP_UPDATE_REQUEST_SIZE ||
        memcmp(msg, kLnpUpdateRequest, LNP_UPDATE_REQUEST_SIZE) != 0)
        return 0;
    std::lock_guard<std::recursive_mutex> lk(g_lockNetToCom);
    LumaroCallback(desc, msg, LNP_UPDATE_REQUEST_SIZE);
    return 1;
}

int DealData(ACTIVE_SOCKET_DESC* desc)
{
    if (!desc || desc->NumBytesInRxBuffer < LNP_UPDATE_REQUEST_SIZE)
        return 0;
    // The update request is recognised as a whole message at the start of the
    // buffer, whether or not more messages follow it.
    const size_t size = LnpMessageSize(desc->RxBuffer, (size_t)desc->NumBytesInRxBuffer);
    return DealDataMessage(desc, desc->RxBuffer, size);
}

int lnp_if_timer_started() { return si32_LnpTimer_started; }

void set_authentication_on(int v) { authentication_on = (v == 1) ? 1 : 0; }
void set_ssl_enabled(int v) { ssl_enabled = (v == 1) ? 1 : 0; }
void set_server_authentication_on(int v) { server_authentication_on = (v == 1) ? 1 : 0; }

static int LinkCount(const ACTIVE_SOCKET_DESC& d)
{
    return (d.Socket != -1 && d.State == eSOCKET_LNP_CONNECTION_ESTABLISHED) ? 1 : 0;
}
int GetOrvaneLinkCount() { return LinkCount(ServerSocketDesc); }
int GetLumaroSysLinkCount() { return LinkCount(ClientSocketDesc); }
int GetQeltraLinkCount() { return LinkCount(QeltraSocketDesc); }

std::string LnpControlSysAddress() { return ReadText(g_controlSysIp); }
void LnpSetControlSysAddress(const char* text) { WriteText(g_controlSysIp, text, LNP_CS_ADDR_MAX); }
std::string LnpDevUser() { return ReadText(g_user); }
std::string LnpDevPassword() { return ReadText(g_pwd); }
void LnpSetDevUser(const char* text) { WriteText(g_user, text, LNP_DEV_USER_MAX); }
void LnpSetDevPassword(const char* text) { WriteText(g_pwd, text, LNP_DEV_PWD_MAX); }
void LnpSetDefaultDevCredential(const char* word) { WriteText(g_defaultCredential, word, LNP_DEV_USER_MAX); }
std::string LnpDefaultDevCredential() { return ReadText(g_defaultCredential); }

int OEM_Current_LNPPort() { return g_nLnpPort; }
int OEM_Set_Current_LNPPort(int v) { g_nLnpPort = v; return 0; }
uint16_t OEM_Current_IPID() { return (uint16_t)g_nCurrent_IPID; }
int OEM_Set_Current_IPID(int v) { g_nCurrent_IPID = v; return 0; }
int OEM_Orvane_IPID() { return g_nOrvaneIpidSetting; }
int OEM_Set_Orvane_IPID(int v) { g_nOrvaneIpidSetting = v; return 0; }
int OEM_Server_LNPPort() { return g_nServerLnpPort; }
int OEM_Set_Server_LNPPort(int v) { g_nServerLnpPort = v; return 0; }
int OEM_OrvaneLink_Port() { return g_nOrvanePort; }
uint16_t OEM_OrvaneLink_IPID() { return (uint16_t)g_nOrvaneIPID; }

std::string LnpServerUsername() { return ReadText(g_serverUser); }
std::string LnpServerPassword() { return ReadText(g_serverPwd); }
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
int OEM_Set_Server_Username(const char* text) { WriteText(g_serverUser, text, LNP_SERVER_CRED_MAX); return 0; }
int OEM_Set_Server_Password(const char* text) { WriteText(g_serverPwd, text, LNP_SERVER_CRED_MAX); return 0; }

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
