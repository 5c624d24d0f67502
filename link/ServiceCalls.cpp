// The service calls by which the application drives the link stack.
#include "link/ServiceCalls.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <pthread.h>

#include "base/Log.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SdkStart.h"

namespace {
std::atomic<int> g_sdkStarted{0};

bool NonEmpty(const char* t) { return t && *t; }

// A port from the settings when it is 1-65535; otherwise the current one
// stays, with a log line (a TCP port of 99999 would otherwise be cut to
// 34463 and bound without a word).
int PortOrCurrent(const char* what, int port, int current)
{
    if (port >= 1 && port <= 65535)
        return port;
    LnpLogError("%s %d refused: out of range 1-65535, %d kept\n", what, port, current);
    return current;
}
}  // namespace

int IntializeSdk(int)
{
    // One server loop for the process, however often this is called.
    if (g_sdkStarted.exchange(1))
        return 0;
    ServerSocketDesc.Socket = -1;
    const std::string word = LnpDefaultDevCredential();
    LnpSetDevUser(word.c_str());
    LnpSetDevPassword(word.c_str());
    g_bExit = 0;
    pthread_t t;
    const int r = pthread_create(&t, nullptr, RunProg, nullptr);
    if (r != 0) {
        LnpLogError("CreateThread() for RunProg failed: %s\n", strerror(r));
        g_sdkStarted = 0;
    }
    return 0;
}

int UninitSdk()
{
    g_bExit = 1;
    oem_sleep_ms(2000);
    return 0;
}

int LumaroOnOff(int on, int port, int ipid, int useTls, int verifyPeer, int tlsPort, const char* roomId,
                const char* address, const char* user, const char* password, int changed)
{
    auto lk = LnpSettingsLock();  // the whole update at once
    if (on) {
        LnpSetControlSysAddress(address);
        const std::string addr = LnpControlSysAddress();
        struct in_addr a = {};
        controlSysIpNetLong = inet_pton(AF_INET, addr.c_str(), &a) == 1 ? a.s_addr : 0xFFFFFFFFu;
        OEM_Set_Current_LNPPort(PortOrCurrent("control system port", port, OEM_Current_LNPPort()));
        g_nCurrent_IPID = ipid;
        LnpSetDevUser(NonEmpty(user) ? user : nullptr);
        LnpSetDevPassword(NonEmpty(password) ? password : nullptr);
        OEM_Set_ControlSys_SSLOn(useTls);
        OEM_Set_ControlSys_VerifyPeer(verifyPeer);
        OEM_Set_ControlSys_Changed(changed);
        if (NonEmpty(roomId))
            OEM_Set_RoomID(roomId);
        else
            OEM_Clear_RoomID();
        OEM_Set_ControlSys_SecurePort(
            PortOrCurrent("control system secure port", tlsPort, OEM_ControlSys_SecurePort()));
    }
    g_bLumaroEnable = on;
    return 0;
}

int QeltraOnOff(int on, int port, int ipid, int tlsPort, int useTls, int verifyPeer, const char* user,
                const char* password, int changed)
{
    auto lk = LnpSettingsLock();  // the whole update at once
    if (on) {
        OEM_Set_Server_LNPPort(PortOrCurrent("link server port", port, OEM_Server_LNPPort()));
        OEM_Set_Orvane_IPID(ipid);
        OEM_Set_Server_SecurePort(PortOrCurrent("link server secure port", tlsPort, OEM_Server_SecurePort()));
        OEM_Set_Server_SSLOn(useTls);
        OEM_Set_Server_VerifyPeer(verifyPeer);
        OEM_Set_Server_Changed(changed);
        OEM_Set_ServerSession_Changed(changed);
        if (NonEmpty(user))
            OEM_Set_Server_Username(user);
        if (NonEmpty(password))
            OEM_Set_Server_Password(password);
    }
    set_server_authentication_on(useTls == 1 ? 1 : 0);
    OEM_Set_Server_Enabled(on);
    return 0;
}

int SKYQOnOff(int on, int port, const char* url, int verifyPeer)
{
    auto lk = LnpSettingsLock();  // the whole update at once
    if (on) {
        g_bLumaroEnable = 0;
        OEM_Set_Cloud_RegistrationUrl(url);
        OEM_Set_SKYQProxyUrl(OEM_Cloud_RegistrationUrl());
        OEM_Set_SKYQ_UrlPort(PortOrCurrent("SKYQ port", port, OEM_SKYQ_UrlPort()));
        OEM_Set_SKYQ_VerifyPeer(verifyPeer);
    }
    OEM_Set_QeltraInCloud_Enabled(on);
    return 0;
}

int LumaroAutoDiscoveryOnOff(int on)
{
    LnpLog("[tkm-test]LumaroAutoDiscoveryOnOff : %d ", on);
    DevAutoDiscoveryEnabled = on;
    return 0;
}

int OrvaneOnOff(int on, int port, int ipid)
{
    auto lk = LnpSettingsLock();  // the whole update at once
    if (on) {
        g_nOrvanePort = port;
        g_nOrvaneIPID = ipid;
    }
    g_bOrvaneEnable = on;
    return 0;
}

int ChangeIPID(int ipid)
{
    g_nCurrent_IPID = ipid;
    return 0;
}

static int SendOnLink(int hostType, ACTIVE_SOCKET_DESC& d, const unsigned char* data, int length)
{
    if (data && length > 0 && d.Socket != -1 && d.State == eSOCKET_LNP_CONNECTION_ESTABLISHED)
        OEM_SendToHost(hostType, &d, data, length);
    return 0;
}

int SendCommDataToNetOrvane(const unsigned char* data, int length)
{
    return SendOnLink(eHOST_ORVANE, ServerSocketDesc, data, length);
}
int SendCommDataToNetLumaroSys(const unsigned char* data, int length)
{
    return SendOnLink(eHOST_CONTROLSYS, ClientSocketDesc, data, length);
}
int SendCommDataToNetQeltra(const unsigned char* data, int length)
{
    return SendOnLink(eHOST_QELTRA, QeltraSocketDesc, data, length);
}
