// What the link SDK library adds to the shared link sources for its host
// program: debug output through the host, the relay's command test and a few
// fixed answers. Plain C symbols, so a host finds them by their names.
#pragma once
#include "link/LnpDesc.h"

extern "C" {
// Prints nothing; 0.
int LNP_NoPrint(const char* format, ...);
// The secure LNP port, 41796 (the library itself has no TLS).
int OEM_Secure_LNPPort();
// Formats the text and hands it to the host's debug callback
// (g_pfOutDebugMsg) with its length; without one prints it to stdout.
void MyPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The descriptor's receive buffer holds the relay command: at least 10 bytes
// received, 05 00 08 at 0-2, 14 00 at 6-7 and 15 00 at 8-9 (3-5 not looked at).
bool IsSpecCmd(const ACTIVE_SOCKET_DESC* desc);
int LumaroVersionNum();  // 0
int example_dev_SSLOn();  // 0: the library has no TLS
}
