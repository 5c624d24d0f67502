// The relay the link SDK library offers its host as DealData: a C++ symbol
// decorated with its argument, so it never stands in for the host's own plain
// DealData that the library's message handlers call (link/SdkHostImports.h).
// The two are declared in different translation units on purpose.
#pragma once
#include <cstddef>

#include "link/LnpDesc.h"

// The links a relay may send to: the server entries (host type 1) in order,
// then the client link (host type 0).
struct LinkSdkRelayLinks {
    ACTIVE_SOCKET_DESC* const* servers;
    size_t serverCount;
    ACTIVE_SOCKET_DESC* client;
};

// Under g_lockNetToCom: hands the received packet to the host
// (LumaroCallback); when it is the relay command (IsSpecCmd) sends it to every
// other established link with a socket, then reads the next message of the
// same socket and hands and relays it the same way. The descriptor's receive
// buffer and count are left as they were (its handler parses them next). 0.
int LinkSdkRelay(ACTIVE_SOCKET_DESC* desc, const LinkSdkRelayLinks& links);
// LinkSdkRelay over the library's links (ServerSocketDesc, ClientSocketDesc).
int DealData(ACTIVE_SOCKET_DESC* desc);
