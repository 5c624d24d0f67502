#include "link/OemHooks.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "base/Log.h"
#include "link/LnpAppBridge.h"
#include "link/LnpPort.h"
#include "link/SdkSettings.h"
#include "link/SkyqHooks.h"

namespace {
unsigned char g_mac[6];
}  // namespace

int oem_mutex_lock_controlsys_app(int t) { return example_mutex_lock_controlsys_app(t); }
int oem_mutex_unlock_controlsys_app() { return example_mutex_unlock_controlsys_app(); }
int oem_mutex_lock_orvane_app(int t) { return example_mutex_lock_orvane_app(t); }
int oem_mutex_unlock_orvane_app() { return example_mutex_unlock_orvane_app(); }
int oem_mutex_lock_autodiscovery_app(int t) { return example_mutex_lock_autodiscovery_app(t); }
int oem_mutex_unlock_autodiscovery_app() { return example_mutex_unlock_autodiscovery_app(); }

LnpAppHold::LnpAppHold(LnpLockHook lock, LnpUnlockHook unlock) : m_unlock(unlock)
{
    while (!(m_held = lock(1000) == 0) && !g_bExit) {
    }
}

LnpAppHold::~LnpAppHold()
{
    if (m_held)
        m_unlock();
}

void oem_sleep_ms(int ms)
{
    if (ms > 0)
        ClockSleepMs(static_cast<uint32_t>(ms));
}

ACTIVE_SOCKET_DESC* OEM_ConnectedHost_DataStruct(int h) { return example_ConnectedHost_DataStruct(h); }
int Lumaro_CheckHostConnected(int h)
{
    ACTIVE_SOCKET_DESC* d = OEM_ConnectedHost_DataStruct(h);
    return (d && d->State == eSOCKET_LNP_CONNECTION_ESTABLISHED) ? 1 : 0;
}
int OEM_Free_ConnectedHost_DataStruct(int h, ACTIVE_SOCKET_DESC* d) { return example_Free_ConnectedHost_DataStruct(h, d); }
int OEM_SendToHost(int h, ACTIVE_SOCKET_DESC* d, const unsigned char* data, int len) { return example_SendToHost(h, d, data, len); }
int OEM_SocketRead(ACTIVE_SOCKET_DESC* d, unsigned char* buf, int size) { return example_SocketRead(d, buf, size); }
int OEM_ConnectToControlSys_Handler(int h, ACTIVE_SOCKET_DESC* d, int s) { return example_connectServer(h, d, s); }
ACTIVE_SOCKET_DESC* OEM_SKYQTcpConnect(uint32_t ip, int port, int secure) { return LnpSkyqTcpConnect(ip, port, secure); }
int OEM_SSLEnabled() { return 0; }

const char* OEM_Hostname()
{
    thread_local std::string text;
    text = DeviceTextOf(DeviceText::HostName);
    if (text.empty()) {
        const std::string serial = DeviceTextOf(DeviceText::DisplaySerialNo);
        text = DeviceTextOf(DeviceText::DisplayModel) + (serial.empty() ? std::string("_NULL") : "-" + serial);
    }
    return text.c_str();
}

const char* OEM_DeviceVersion()
{
    thread_local std::string text;
    text = DeviceTextOf(DeviceText::DisplayModel);
    if (text.empty())
        text = "LMX2 SDK0.00021 Version-Linux";
    return text.c_str();
}

const char* OEM_DeviceMake() { return "LumaroPartner1"; }
const char* OEM_DeviceModel() { return "RER-OVOR2"; }

static int HexDigitOffset(char c)
{
    if (c >= '0' && c <= '9')
        return 48;
    if (c >= 'a' && c <= 'f')
        return 87;
    if (c >= 'A' && c <= 'F')
        return 55;
    LnpLogError("invalid data %c", c);
    return -1;
}

int oem_hex_to_bytes(const char* text, unsigned char* out, int outSize)
{
    if (!text)
        return 0;
    const int len = (int)strlen(text);
    // Never more bytes than the caller's buffer holds.
    for (int i = 0, o = 0; i < len && o < outSize; i += 2, ++o) {
        const char hi = text[i];
        const char lo = (i + 1 < len) ? text[i + 1] : '0';
        const int h = (hi - HexDigitOffset(hi)) * 16;
        const int l = (lo - HexDigitOffset(lo)) & 15;
        out[o] = (unsigned char)((h & 0xFF) | l);
    }
    return len;
}

const unsigned char* OEM_IPv4MACAddress()
{
    unsigned char mac[6] = {0};
    const std::string text = DeviceTextOf(DeviceText::MacText);
    size_t start = 0;
    int field = 0;
    while (start <= text.size() && field < 6) {
        size_t end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            oem_hex_to_bytes(text.substr(start, end - start).c_str(), &mac[field], 1);
            ++field;
        }
        start = end + 1;
    }
    memcpy(g_mac, mac, 6);
    LnpLog("OEM_IPv4MACAddress : ");
    for (int i = 0; i < 6; ++i)
        LnpLog(" 0x%x", g_mac[i]);
    LnpLog("\n");
    return g_mac;
}

const char* OEM_MacAddressString()
{
    std::string text = DeviceTextOf(DeviceText::MacText);
    for (char& c : text)
        if (c == ':')
            c = '.';
    LnpCopyText(g_szExampleMacText, sizeof(g_szExampleMacText) - 1, text.c_str());
    return g_szExampleMacText;
}

uint32_t OEM_DeviceIPv4Address() { return example_OEM_DeviceIPv4Address(); }
const char* OEM_BuildTime() { return "00:00:00"; }
const char* OEM_BootTime() { return "00:00:00"; }
const char* OEM_BootReason() { return "power reboot"; }

int OEM_ValidateUserLocal(const char* text)
{
    if (!text) {
        LnpLog("pUsernamePasswordString = NULL");
        return 0;
    }
    const char* p = text;
    while (*p == ':')
        ++p;
    const char* userEnd = p;
    while (*userEnd && *userEnd != ':')
        ++userEnd;
    if (userEnd == p) {
        LnpLog("pUsername String = NULL");
        return 0;
    }
    const std::string user(p, userEnd);
    const char* q = userEnd;
    while (*q == ':')
        ++q;
    const char* pwdEnd = q;
    while (*pwdEnd && *pwdEnd != ':')
        ++pwdEnd;
    const std::string pwd(q, pwdEnd);
    if (!pwd.empty() && user == LnpServerUsername() && pwd == LnpServerPassword()) {
        LnpLog("server connect Username and Password valid...... ");
        return 1;
    }
    LnpLog("server connect  Username and Password invalid...... ");
    return 0;
}

static int CopyExample(const char* value, char* buf, int size, uint16_t* outLen)
{
    const int len = (int)strlen(value);
    if (!buf || size < len)
        return 0;
    memcpy(buf, value, (size_t)len);
    if (outLen)
        *outLen = (uint16_t)len;
    return 1;
}
int OEM_GetUsername(char* buf, int size, uint16_t* outLen) { return CopyExample(LNP_EXAMPLE_USERNAME, buf, size, outLen); }
int OEM_GetPassword(char* buf, int size, uint16_t* outLen) { return CopyExample(LNP_EXAMPLE_PASSWORD, buf, size, outLen); }

const char* OEM_ControlSys_IPAddress() { return example_OEM_ControlSys_IPAddress(); }
const char* OEM_Current_RoomID() { return example_current_RoomID(); }
int OEM_Set_RoomID(const char* r) { return example_Set_RoomID(r); }
int OEM_Clear_RoomID() { return example_Clear_RoomID(); }
int OEM_ControlSys_SSLOn() { return example_ControlSys_SSLOn(); }
int OEM_Set_ControlSys_SSLOn(int v) { return example_Set_ControlSys_SSLOn(v); }
int OEM_ControlSys_VerifyPeer() { return example_ControlSys_VerifyPeer(); }
int OEM_Set_ControlSys_VerifyPeer(int v) { return example_Set_ControlSys_VerifyPeer(v); }
int OEM_ControlSys_Changed() { return example_ControlSys_Changed(); }
int OEM_Set_ControlSys_Changed(int v) { return example_Set_ControlSys_Changed(v); }
int OEM_ControlSys_SecurePort() { return (int)LnpSettingGet(eLNP_CONTROLSYS_SECURE_PORT); }
int OEM_Set_ControlSys_SecurePort(int v) { LnpSettingSet(eLNP_CONTROLSYS_SECURE_PORT, v); return 0; }
int OEM_Server_SSLOn() { return example_Server_SSLOn(); }
int OEM_Set_Server_SSLOn(int v) { return example_Set_Server_SSLOn(v); }
int OEM_Server_VerifyPeer() { return example_Server_VerifyPeer(); }
int OEM_Set_Server_VerifyPeer(int v) { return example_Set_Server_VerifyPeer(v); }
int OEM_Server_Changed() { return example_Server_Changed(); }
int OEM_Set_Server_Changed(int v) { return example_Set_Server_Changed(v); }
int OEM_ServerSession_Changed() { return example_ServerSession_Changed(); }
int OEM_Set_ServerSession_Changed(int v) { return example_Set_ServerSession_Changed(v); }
int OEM_Server_SecurePort() { return (int)LnpSettingGet(eLNP_SERVER_SECURE_PORT); }
int OEM_Set_Server_SecurePort(int v) { LnpSettingSet(eLNP_SERVER_SECURE_PORT, v); return 0; }
int OEM_Server_Enabled() { return (int)LnpSettingGet(eLNP_SERVER_ENABLED); }
int OEM_Set_Server_Enabled(int v) { LnpSettingSet(eLNP_SERVER_ENABLED, v); return 0; }
int OEM_SKYQ_VerifyPeer() { return example_SKYQ_VerifyPeer(); }
int OEM_Set_SKYQ_VerifyPeer(int v) { return example_Set_SKYQ_VerifyPeer(v); }
int OEM_Set_QeltraInCloud_Enabled(int v) { LnpSettingSet(eLNP_SKYQ_ENABLED, v); return 0; }
const char* OEM_Cloud_RegistrationUrl()
{
    thread_local std::string copy;
    copy = LnpSettingText(eLNP_CLOUD_URL);
    return copy.c_str();
}
int OEM_Set_Cloud_RegistrationUrl(const char* url)
{
    LnpSettingSetText(eLNP_CLOUD_URL, url);
    return 0;
}
int OEM_SKYQ_UrlPort() { return (int)LnpSettingGet(eLNP_SKYQ_URL_PORT); }
int OEM_Set_SKYQ_UrlPort(int v) { LnpSettingSet(eLNP_SKYQ_URL_PORT, v); return 0; }
const char* OEM_ControlSys_HostName() { return example_OEM_ControlSys_HostName(); }
int OEM_Set_SKYQProxyUrl(const char* url)
{
    LnpSkyqSetProxyUrl(url);
    return 0;
}

int OEM_AutoDiscoveryEnabled() { return example_OEM_AutoDiscoveryEnabled(); }
int OEM_AutoDiscoveryPort() { return 41794; }
int OEM_SendDatagramTo(const unsigned char* data, int len, uint32_t ip, int port)
{
    return example_OEM_SendDatagramTo(data, len, ip, (uint16_t)port);
}
int OEM_HostnameQueryResponseReceived(const char* n, uint32_t ip) { return example_OEM_HostnameQueryResponseReceived(n, ip); }
int OEM_DoAutoDiscovery_HostnameSet(const char* n) { return example_OEM_DoAutoDiscovery_HostnameSet(n); }
const char* OEM_CovertIPAddressToString(uint32_t ip) { return example_OEM_CovertIPAddressToString(ip); }
int OEM_ResolveHostNameViaDNSServer(const char* n, uint32_t* out) { return example_OEM_ResolveHostNameViaDNSServer(n, out); }
int OEM_Set_IPTable_IPID(uint16_t) { return 0; }

int OEM_DeviceTime()
{
    LnpLog("OEM_DeviceTime is called.");
    return 1;
}
void OEM_Set_DeviceTime(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t)
{
    LnpLog("OEM gets set device time notice.");
}
void OEM_PYRAEndpoint_Notice() { LnpLog("OEM gets Dura PYRA end point type notice."); }
int OEM_Report_DeviceStatesNotice(int hostType)
{
    LnpLog("OEM gets reporting Device states notice.");
    if (hostType == eHOST_ORVANE)
        LnpLog("Remote Host is Orvane Express. OEM device can set an event to trigger sending local feedback.");
    return 0;
}
int OEM_Set_DeviceStatesOff_Notice()
{
    LnpLog("OEM gets Device states all off notice.");
    return 0;
}
void OEM_HandleControlSys_EndOfUpdate() { example_HandleControlSys_EndOfUpdate(); }
int OEM_GetControlSystemConnected_Notice(int) { return 0; }
int OEM_Service_LumaroSDKRebootRequest() { return 0; }
int OEM_Debug_Enabled() { return 1; }
int OEM_DebugExtra_Enabled() { return 1; }
