// Settings of the link stack, the callbacks the application registers and
// the link tests; the frame path toward the display is link/DisplayExit.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "link/DisplayExit.h"
#include "link/LinkSettings.h"
#include "link/LnpDesc.h"

// ---- callbacks -----------------------------------------------------------
// The display exit (g_pfSendNetDataToCom, LumaroCallback, DealData ...) is
// link/DisplayExit.h.
typedef int (*LnpDebugMsgFn)(const char* text, int length);
extern LnpDebugMsgFn g_pfOutDebugMsg;
// Kind 1 stores g_pfSendNetDataToCom, kind 2 g_pfOutDebugMsg; returns "OK!".
const char* SetCallBack(int kind, void* fn);
#define LNP_CALLBACK_NET_TO_COM 1
#define LNP_CALLBACK_DEBUG_MSG 2

// ---- service flags ---------------------------------------------------------
// The link stack's stop word is the process's one stop flag (base/Globals.h).
extern std::atomic<int>& g_bExit;
extern const LnpSettingRef<int> g_bLumaroEnable;
extern const LnpSettingRef<int> g_bOrvaneEnable;
extern std::atomic<int> DevAutoDiscoveryEnabled;
extern std::atomic<int> si32_LnpTimer_started;
int lnp_if_timer_started();

// ---- protocol flags (setters store 1 for 1, else 0) ------------------------
extern const LnpSettingRef<int> authentication_on;
extern const LnpSettingRef<int> ssl_enabled;
extern const LnpSettingRef<int> server_authentication_on;
void set_authentication_on(int v);
void set_ssl_enabled(int v);
void set_server_authentication_on(int v);

// ---- link tests -------------------------------------------------------------
int GetOrvaneLinkCount();
int GetLumaroSysLinkCount();
int GetQeltraLinkCount();

// ---- settings ----------------------------------------------------------------
// Every setting is a row of link/LinkSettings.h, under its one lock. The
// const char* getters return a copy private to the calling thread, valid
// until that thread calls the same getter again.
#define LNP_CS_ADDR_MAX 19
#define LNP_ROOM_ID_MAX 32
#define LNP_DEV_USER_MAX 19
#define LNP_DEV_PWD_MAX 15
#define LNP_SERVER_CRED_MAX 19
#define LNP_URL_MAX 2047

extern const LnpSettingRef<int> g_nCurrent_IPID;
extern const LnpSettingRef<uint32_t> controlSysIpNetLong;  // network order
std::string LnpControlSysAddress();            // controlSysIpString
void LnpSetControlSysAddress(const char* text);
std::string LnpDevUser();  // g_szUser
std::string LnpDevPassword();  // g_szPwd
void LnpSetDevUser(const char* text);      // null or empty clears
void LnpSetDevPassword(const char* text);  // null or empty clears
// The built-in device credential word; the default of user and password.
// A product build may set it (before IntializeSdk) without touching code.
void LnpSetDefaultDevCredential(const char* word);
std::string LnpDefaultDevCredential();

int OEM_Current_LNPPort();
int OEM_Set_Current_LNPPort(int v);
uint16_t OEM_Current_IPID();
int OEM_Set_Current_IPID(int v);
int OEM_Orvane_IPID();
int OEM_Set_Orvane_IPID(int v);
int OEM_Server_LNPPort();
int OEM_Set_Server_LNPPort(int v);
int OEM_OrvaneLink_Port();
uint16_t OEM_OrvaneLink_IPID();
const char* OEM_Server_Username();
const char* OEM_Server_Password();
int OEM_Set_Server_Username(const char* text);
int OEM_Set_Server_Password(const char* text);
std::string LnpServerUsername();
std::string LnpServerPassword();
extern const LnpSettingRef<int> g_nOrvanePort;
extern const LnpSettingRef<int> g_nOrvaneIPID;

// ---- timings of the link threads ------------------------------------------
// Waits the link threads make, in milliseconds. Tests shorten them.
struct LnpTimings {
    int readWaitMs = 2000;            // a framed read waits this long for data; a message
                                      // not whole this long after its first byte loses the link
    int sendWaitMs = 2000;            // a send waits this long for the socket to take more
    int clientPlainPassMs = 100;      // client pause before each plain pass
    int clientTlsPassMs = 1000;       // client pause before each TLS pass
    int clientRetryMs = 1000;         // client waits while off or unusable
    int clientBadAddressMs = 500;     // after an address that is no IPv4
    int connectFailWaitMs = 10000;    // after a failed connect
    int droppedLinkWaitMs = 10000;    // before each connect after a teardown
    int connectTimeoutMs = 10000;     // TCP connect
    int handshakeTimeoutMs = 10000;   // TLS handshake
    int cloudParseLockMs = 1000;      // a cloud link's thread waits this long for the
                                      // link's lock to parse what it read
    int serverPassMs = 100;           // server pause before each pass
    int serverIdleMs = 1000;          // server pause after an empty pass
    int serverFarewellWaitMs = 2000;  // wait for the answer to the farewell
    int serverAuthTimeoutMs = 10000;  // a server host that must authenticate does so within 10 s
    int acceptWaitMs = 2000;          // accept loop wait on the listener
    int acceptPauseMs = 2000;         // accept loop pause after starting a thread
    int serverRetryMs = 1000;         // accept loop waits while disabled or busy
    int settingsWaitMs = 30000;       // start-up waits this long for its settings
};
extern LnpTimings g_lnpTimings;

// Copies at most max characters of src into dst[max + 1] (cleared first).
void LnpCopyText(char* dst, size_t max, const char* src);
