// Stand-ins for the application-core services the link stack calls, for test
// programs that do not link the application core. All weak: a program that
// links the real ones gets them.
#include <cstdarg>
#include <cstdio>
#include <poll.h>

#define WEAK __attribute__((weak))

WEAK int SocketCanRead(int sock, int seconds, int microseconds)
{
    struct pollfd p = {sock, POLLIN, 0};
    const int r = poll(&p, 1, seconds * 1000 + microseconds / 1000);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

WEAK bool IsSupportCmd(int type) { return (type >= 0 && type <= 5) || (type >= 10 && type <= 39); }

WEAK void DebugPrint(const char* text, ...)
{
    // The application's sink prints the text itself, never as a format.
    fputs(text, stdout);
}

WEAK const char* LumaroVersion() { return "Lumaro SDK v2.002.0001"; }

// The application data the link stack reads through its bridge, for programs
// without the application core: nothing known.
#include <string>
WEAK std::string lnp_app_hostname() { return std::string(); }
WEAK std::string lnp_app_model_name() { return std::string(); }
WEAK std::string lnp_app_serial_no() { return std::string(); }

class CMyString;
// Nothing known about the network.
WEAK int GetBrLanField(const char*, CMyString&) { return 0; }
WEAK CMyString& GetMacAddress(CMyString& out) { return out; }
