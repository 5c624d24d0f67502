// What the link stack reads from the application core, in one place.
#pragma once
#include <string>

// The application's host name, display model name and display serial number.
// Defined by the application core, which holds these texts (CProject, read
// with GetText); test programs get weak stand-ins from tests/support.
std::string lnp_app_hostname();
std::string lnp_app_model_name();
std::string lnp_app_serial_no();
// The MAC text (six ':'-separated hex pairs) of the first interface; "" when none.
std::string lnp_app_mac_text();
// The device's IPv4 address on br-lan ("addr:" field); "" when none.
std::string lnp_app_brlan_addr();
// Waits until the socket is readable: 1 readable, 0 time-out, -1 error.
int lnp_app_socket_can_read(int sock, int seconds, int microseconds);
// Link-protocol message types the framed read takes.
bool lnp_app_is_support_cmd(int type);
// Debug sink for received data (the text itself, never a format).
void lnp_app_debug_print(const std::string& text);
const char* lnp_app_version();
