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
// other established link with a socket, and does the same with its follow-up,
// the next message of the same connection's stream that the link hands to the
// host (the rest of the same read first, a message cut at the read's end once
// the link has read its rest): the next packet handed to the relay, or a long
// eDATA that a framed read hands over itself (LnpHandOverLongEData, which the
// library points at the relay when it is loaded), whichever comes first; a
// message the link's splitter drops (LnpSetDropNote, the server link's
// messages of more than 262 bytes among them) ends the wait for it. The
// relay itself never reads the socket, so a read never starts inside a
// message. The descriptor's receive buffer and count are left as they are. 0.
int LinkSdkRelay(ACTIVE_SOCKET_DESC* desc, const LinkSdkRelayLinks& links);
// LinkSdkRelay over the library's links (ServerSocketDesc, ClientSocketDesc).
int DealData(ACTIVE_SOCKET_DESC* desc);
