// What the host program of the link SDK library supplies (LINKSDK_BUILD):
// plain C symbols that the library binds to when it is loaded. The daemon
// answers them itself, as C++ functions (link/daemon/HostImports.cpp).
//
// DealData is declared apart: the host's by the library's one caller of it
// (link/sdk/DisplayExit.cpp), the daemon's in link/DisplayExit.h, since the
// library's own relay (linksdk/Relay.h) has the same name as a C++ function.
#pragma once
#include <cstdint>

#include "link/LnpDesc.h"

#ifdef LINKSDK_BUILD
#define LNP_HOST_IMPORT extern "C"
#else
#define LNP_HOST_IMPORT
#endif

// Whether the cloud link is enabled.
LNP_HOST_IMPORT int OEM_QeltraInCloud_Enabled();
// The device-cloud end-point notice of the Lumanet dispatch (the default
// handler's row; the daemon's calls OEM_PYRAEndpoint_Notice).
LNP_HOST_IMPORT void ProcessPYRAEndpointMessage(uint32_t number, const char* text, uint32_t length,
                                                ACTIVE_SOCKET_DESC* desc);
