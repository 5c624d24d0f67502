// What the link stack reads from the application core, in one place: a hooks
// table the application registers at start-up (LnpApp_SetHooks). The link
// stack calls the lnp_app_* functions below; each goes through the table, or
// does its documented default while nothing (or a null entry) is registered.
#pragma once
#include <string>

struct LnpAppHooks {
    // The application's host name, display model name and display serial
    // number (CProject's texts). Default: "" (not known).
    std::string (*hostname)();
    std::string (*modelName)();
    std::string (*serialNo)();
    // The MAC text (six ':'-separated hex pairs) of the first interface.
    // Default: "" (none).
    std::string (*macText)();
    // The device's IPv4 address on br-lan ("addr:" field). Default: "" (none).
    std::string (*brlanAddr)();
    // Waits until the socket is readable: 1 readable, 0 time-out, -1 error.
    // Default: a plain wait for the descriptor (WaitFdReadable).
    int (*socketCanRead)(int sock, int seconds, int microseconds);
    // Link-protocol message types the framed read takes. Default: none (every
    // type byte is dropped).
    bool (*isSupportCmd)(int type);
    // Debug sink for received data (the text itself, never a format).
    // Default: nothing.
    void (*debugPrint)(const std::string& text);
    // The SDK's version text. Default: "".
    const char* (*version)();
};

// Installs the table (null: back to the defaults). The table must outlive its
// use; register it before the link stack starts.
void LnpApp_SetHooks(const LnpAppHooks* hooks);

std::string lnp_app_hostname();
std::string lnp_app_model_name();
std::string lnp_app_serial_no();
std::string lnp_app_mac_text();
std::string lnp_app_brlan_addr();
int lnp_app_socket_can_read(int sock, int seconds, int microseconds);
bool lnp_app_is_support_cmd(int type);
void lnp_app_debug_print(const std::string& text);
const char* lnp_app_version();
