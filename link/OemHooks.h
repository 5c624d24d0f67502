// The device-specific hooks of the link stack (OEM_, oem_ for locks and
// sleep). The link stack calls only these; most forward to the platform port
// layer (link/LnpPort.h), some answer from the settings (link/SdkSettings.h).
#pragma once
#include <cstdint>

#include "link/LnpDesc.h"

// ---- application locks -------------------------------------------------
// Re-entrant, timed: 0 when the caller now holds the lock (also when it
// already did: the count rises), non-zero after the time-out. Unlock releases
// one level of the caller's hold; a non-holder's unlock changes nothing.
int oem_mutex_lock_controlsys_app(int timeoutMs);
int oem_mutex_unlock_controlsys_app();
int oem_mutex_lock_orvane_app(int timeoutMs);
int oem_mutex_unlock_orvane_app();
int oem_mutex_lock_autodiscovery_app(int timeoutMs);
int oem_mutex_unlock_autodiscovery_app();
void oem_sleep_ms(int ms);

// Holds a link's application lock while it lives, as the tick does while it
// counts the link's timers down: whoever resets or arms those timers (or the
// state they go with) on another thread holds it too. Waits for the lock as
// long as it takes (its holders hold it briefly); gives up only when the
// process is ending.
class LnpAppHold {
public:
    LnpAppHold(LnpLockHook lock, LnpUnlockHook unlock);
    ~LnpAppHold();
    LnpAppHold(const LnpAppHold&) = delete;
    LnpAppHold& operator=(const LnpAppHold&) = delete;

private:
    LnpUnlockHook m_unlock;
    bool m_held = false;
};
// The control system's (client link) and the host's (server link).
struct ControlSysAppHold : LnpAppHold {
    ControlSysAppHold() : LnpAppHold(oem_mutex_lock_controlsys_app, oem_mutex_unlock_controlsys_app) {}
};
struct OrvaneAppHold : LnpAppHold {
    OrvaneAppHold() : LnpAppHold(oem_mutex_lock_orvane_app, oem_mutex_unlock_orvane_app) {}
};

// ---- link sockets and TLS ----------------------------------------------
ACTIVE_SOCKET_DESC* OEM_ConnectedHost_DataStruct(int hostType);
// 1 when the host type has a descriptor in state established; else 0.
int Lumaro_CheckHostConnected(int hostType);
int OEM_Free_ConnectedHost_DataStruct(int hostType, ACTIVE_SOCKET_DESC* desc);
// Sends a complete message on the link under its SendLock: bytes sent or -1.
int OEM_SendToHost(int hostType, ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length);
// Bytes read, 0 when nothing is waiting, negative on error or close.
int OEM_SocketRead(ACTIVE_SOCKET_DESC* desc, unsigned char* buf, int size);
int OEM_ConnectToControlSys_Handler(int hostType, ACTIVE_SOCKET_DESC* desc, int sock);
ACTIVE_SOCKET_DESC* OEM_SKYQTcpConnect(uint32_t ipv4, int port, int secure);
int OEM_SSLEnabled();

// ---- identity -----------------------------------------------------------
const char* OEM_Hostname();  // shared temporary: copy to keep
const char* OEM_DeviceVersion();
const char* OEM_DeviceMake();   // "LumaroPartner1"
const char* OEM_DeviceModel();  // "RER-OVOR2"
const unsigned char* OEM_IPv4MACAddress();  // six bytes
const char* OEM_MacAddressString();         // MAC text with '.' for ':'
uint16_t OEM_Current_IPID();
uint32_t OEM_DeviceIPv4Address();  // first octet in the most significant byte
const char* OEM_BuildTime();
const char* OEM_BootTime();
const char* OEM_BootReason();
// Out: bytes at `out`, one per hex pair of `text`, at most outSize of them.
// Returns the text length.
int oem_hex_to_bytes(const char* text, unsigned char* out, int outSize);

// ---- credentials --------------------------------------------------------
int OEM_Get_LumaroDev_Username(char* buf, int size, uint16_t* outLen);
int OEM_Get_LumaroDev_Password(char* buf, int size, uint16_t* outLen);
int OEM_ValidateUserLocal(const char* userColonPassword);
int OEM_GetUsername(char* buf, int size, uint16_t* outLen);
int OEM_GetPassword(char* buf, int size, uint16_t* outLen);

// ---- settings -----------------------------------------------------------
const char* OEM_ControlSys_IPAddress();
const char* OEM_Current_RoomID();
int OEM_Set_RoomID(const char* room);
int OEM_Clear_RoomID();
int OEM_ControlSys_SSLOn();
int OEM_Set_ControlSys_SSLOn(int v);
int OEM_ControlSys_VerifyPeer();
int OEM_Set_ControlSys_VerifyPeer(int v);
int OEM_ControlSys_Changed();
int OEM_Set_ControlSys_Changed(int v);
int OEM_ControlSys_SecurePort();
int OEM_Set_ControlSys_SecurePort(int v);
int OEM_Server_SSLOn();
int OEM_Set_Server_SSLOn(int v);
int OEM_Server_VerifyPeer();
int OEM_Set_Server_VerifyPeer(int v);
int OEM_Server_Changed();
int OEM_Set_Server_Changed(int v);
int OEM_ServerSession_Changed();
int OEM_Set_ServerSession_Changed(int v);
int OEM_Server_SecurePort();
int OEM_Set_Server_SecurePort(int v);
int OEM_Server_Enabled();
int OEM_Set_Server_Enabled(int v);
int OEM_SKYQ_VerifyPeer();
int OEM_Set_SKYQ_VerifyPeer(int v);
// OEM_QeltraInCloud_Enabled() is with the host program's symbols (in the SDK
// library the host answers it).
#include "link/SdkHostImports.h"
int OEM_Set_QeltraInCloud_Enabled(int v);
const char* OEM_Cloud_RegistrationUrl();  // thread-local copy
int OEM_Set_Cloud_RegistrationUrl(const char* url);
int OEM_SKYQ_UrlPort();
int OEM_Set_SKYQ_UrlPort(int v);
const char* OEM_ControlSys_HostName();
int OEM_Set_SKYQProxyUrl(const char* url);

// ---- auto-discovery -----------------------------------------------------
int OEM_AutoDiscoveryEnabled();
int OEM_AutoDiscoveryPort();  // 41794
int OEM_SendDatagramTo(const unsigned char* data, int length, uint32_t ipv4, int port);
int OEM_HostnameQueryResponseReceived(const char* name, uint32_t ipv4);
int OEM_DoAutoDiscovery_HostnameSet(const char* name);
const char* OEM_CovertIPAddressToString(uint32_t ipv4);
int OEM_ResolveHostNameViaDNSServer(const char* name, uint32_t* outIpv4);
int OEM_Set_IPTable_IPID(uint16_t ipid);

// ---- notices ------------------------------------------------------------
int OEM_DeviceTime();
void OEM_Set_DeviceTime(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f);
void OEM_PYRAEndpoint_Notice();
int OEM_Report_DeviceStatesNotice(int hostType);
int OEM_Set_DeviceStatesOff_Notice();
void OEM_HandleControlSys_EndOfUpdate();
int OEM_GetControlSystemConnected_Notice(int state);
int OEM_Service_LumaroSDKRebootRequest();
int OEM_Debug_Enabled();
int OEM_DebugExtra_Enabled();
