// The link settings as rows: every setting has a key, a kind, a limit, a
// default and a member of LnpSettings. One lock guards them all; readers take
// single values or one consistent copy of the whole set, and a service call
// holds the lock across its whole update so no reader sees half of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

enum LnpSettingKey {
    eLNP_LUMARO_ENABLE,            // g_bLumaroEnable
    eLNP_ORVANE_ENABLE,            // g_bOrvaneEnable
    eLNP_AUTHENTICATION_ON,        // authentication_on
    eLNP_SSL_ENABLED,              // ssl_enabled
    eLNP_SERVER_AUTHENTICATION_ON, // server_authentication_on
    eLNP_CURRENT_IPID,             // g_nCurrent_IPID
    eLNP_CONTROLSYS_IP_NET_LONG,   // controlSysIpNetLong (network order)
    eLNP_ORVANE_PORT,              // g_nOrvanePort
    eLNP_ORVANE_LINK_IPID,         // g_nOrvaneIPID
    eLNP_CURRENT_LNP_PORT,         // OEM_Current_LNPPort
    eLNP_ORVANE_IPID,              // OEM_Orvane_IPID
    eLNP_SERVER_LNP_PORT,          // OEM_Server_LNPPort
    eLNP_CONTROLSYS_SECURE_PORT,   // OEM_ControlSys_SecurePort
    eLNP_SERVER_SECURE_PORT,       // OEM_Server_SecurePort
    eLNP_SKYQ_URL_PORT,            // OEM_SKYQ_UrlPort
    eLNP_SKYQ_ENABLED,             // OEM_QeltraInCloud_Enabled
    eLNP_SERVER_ENABLED,           // OEM_Server_Enabled
    eLNP_CONTROLSYS_SSL_ON,        // example_ControlSys_SSLOn
    eLNP_CONTROLSYS_VERIFY,        // example_ControlSys_VerifyPeer
    eLNP_CONTROLSYS_CHANGED,       // example_ControlSys_Changed
    eLNP_SKYQ_VERIFY,              // example_SKYQ_VerifyPeer
    eLNP_SERVER_VERIFY,            // example_Server_VerifyPeer
    eLNP_SERVER_CHANGED,           // example_Server_Changed
    eLNP_SERVER_SESSION_CHANGED,   // example_ServerSession_Changed
    eLNP_SERVER_SSL_ON,            // example_Server_SSLOn
    eLNP_NUMBER_COUNT
};

enum LnpTextKey {
    eLNP_CONTROLSYS_ADDRESS,  // controlSysIpString
    eLNP_DEFAULT_CREDENTIAL,
    eLNP_DEV_USER,            // g_szUser
    eLNP_DEV_PASSWORD,        // g_szPwd
    eLNP_SERVER_USER,
    eLNP_SERVER_PASSWORD,
    eLNP_ROOM_ID,
    eLNP_CLOUD_URL,
    eLNP_TEXT_COUNT
};

struct LnpSettings {
    int64_t number[eLNP_NUMBER_COUNT];
    std::string text[eLNP_TEXT_COUNT];
};

// The one lock of the link settings; re-entrant, so a service call may hold
// it across the setters it calls.
std::unique_lock<std::recursive_mutex> LnpSettingsLock();
// A consistent copy of every setting.
LnpSettings LnpSettingsSnapshot();

int64_t LnpSettingGet(LnpSettingKey key);
// Stores v as the row's kind demands (a flag row stores 1 for 1, else 0).
void LnpSettingSet(LnpSettingKey key, int64_t v);
std::string LnpSettingText(LnpTextKey key);
// Stores at most the row's limit of characters of text; null stores "".
void LnpSettingSetText(LnpTextKey key, const char* text);

// Per build (link/daemon/, link/sdk/): the buffer of its own that holds a
// text setting, and the buffer's size; null when the setting is kept with
// the others. The link SDK library keeps the device credential in the two
// buffers it shows its host, g_szUser and g_szPwd.
char* LnpSettingBuffer(LnpTextKey key, size_t* size);

// A named setting that reads and writes its row, for the names the link
// code has always used (g_bLumaroEnable, controlSysIpNetLong...).
template <typename T>
class LnpSettingRef {
public:
    constexpr explicit LnpSettingRef(LnpSettingKey key) : m_key(key) {}
    operator T() const { return (T)LnpSettingGet(m_key); }
    const LnpSettingRef& operator=(T v) const
    {
        LnpSettingSet(m_key, (int64_t)v);
        return *this;
    }

private:
    LnpSettingKey m_key;
};
