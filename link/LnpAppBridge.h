// What the libraries below the application read and write of the device, in
// one place: its identity texts, network settings, shell, SDK version and
// standby state, the link-protocol message types it takes and its debug
// sink. One hooks table the application registers at start-up
// (Device_SetHooks); the functions below go through it, each null entry (or
// no table) doing the default named beside it.
#pragma once
#include <string>

class CCommT418;

// The device's texts: the application's host name, the display's model,
// serial number, firmware version and signal source, the MAC text (six
// ':'-separated hex pairs) of the first interface, the IPv4 address on br-lan
// and network.lan.proto as uci has it.
enum class DeviceText {
    HostName,
    DisplayModel,
    DisplaySerialNo,
    DisplayVersion,
    SignalSource,
    MacText,
    BrLanAddress,
    LanProto,
};

struct DeviceIdentity {
    std::string model;
    std::string serialNo;
    std::string version;
    std::string mac;
    std::string controlAddress;
    int ipid = 0;
    int controlPort = 0;
};

struct DeviceNetworkSettings {
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string dns1;
    std::string dns2;
    int dhcp = 0;
};

struct DeviceHooks {
    // A copy of one text. Default: "" (not known).
    std::string (*text)(DeviceText which);
    // Replaces one text (only while it is empty, if asked). Default: nothing.
    void (*setText)(DeviceText which, const std::string& value, bool onlyIfEmpty);
    // The display's identity texts and numbers, read together under the
    // application's lock. Default: all empty and 0.
    DeviceIdentity (*readIdentity)();
    // The LAN settings as the display settings read them through port (null:
    // the application's own port). Default: out unchanged.
    void (*networkSettings)(CCommT418* port, DeviceNetworkSettings& out);
    // The link SDK's version text. Default: "".
    const char* (*sdkVersion)();
    // Non-zero while the display is in standby. Default: 0.
    int (*displayStandby)();
    // Makes the serial receive loop send the host name to the display.
    // Default: nothing.
    void (*hostNameNotice)();
    // The output of a fixed command; false when it could not be read back.
    // Default: false, out empty.
    bool (*shellOutput)(const char* command, std::string& out);
    // Link-protocol message types the framed read takes. Default: none.
    bool (*isSupportCmd)(int type);
    // Debug sink for received data (the text itself, never a format).
    // Default: nothing.
    void (*debugPrint)(const std::string& text);
};

// Installs the table (null: back to the defaults). The table must outlive its
// use; register it before the threads that read it start.
void Device_SetHooks(const DeviceHooks* hooks);

std::string DeviceTextOf(DeviceText which);
void DeviceSetText(DeviceText which, const std::string& value, bool onlyIfEmpty = false);
DeviceIdentity DeviceReadIdentity();
void DeviceNetworkSettingsOf(CCommT418* port, DeviceNetworkSettings& out);
int DeviceDisplayStandby();
void DeviceHostNameNotice();
bool DeviceShellOutput(const char* command, std::string& out);

// The link stack's names for the rest.
const char* lnp_app_version();
bool lnp_app_is_support_cmd(int type);
void lnp_app_debug_print(const std::string& text);
// Waits until the socket is readable: 1 readable, 0 time-out, -1 error (a
// sub-millisecond rest rounded up).
int lnp_app_socket_can_read(int sock, int seconds, int microseconds);
