// The service calls by which the application drives the link stack.
#pragma once
#include <cstdint>

int IntializeSdk(int unused);
int UninitSdk();
int LumaroOnOff(int on, int port, int ipid, int useTls, int verifyPeer, int tlsPort,
                const char* roomId, const char* address, const char* user,
                const char* password, int changed);
int QeltraOnOff(int on, int port, int ipid, int tlsPort, int useTls, int verifyPeer,
                const char* user, const char* password, int changed);
int SKYQOnOff(int on, int port, const char* url, int verifyPeer);
int LumaroAutoDiscoveryOnOff(int on);
int OrvaneOnOff(int on, int port, int ipid);
int ChangeIPID(int ipid);
// Send a complete LNP message on a link when it has a socket and is
// established; the frame is dropped otherwise. Return 0.
int SendCommDataToNetOrvane(const unsigned char* data, int length);
int SendCommDataToNetLumaroSys(const unsigned char* data, int length);
int SendCommDataToNetQeltra(const unsigned char* data, int length);
