// The display exit: everything the links hand toward the display leaves
// through here, to the callback the application registered.
#pragma once
#include <cstddef>
#include <mutex>

#include "link/LnpDesc.h"

// Everything bound for the display: length > 0 a complete LNP message (valid
// during the call only); (nullptr, -1) a link came online; (nullptr, -3) a
// link that was online went down. Called from several threads at once.
typedef int (*LnpNetToComFn)(const unsigned char* data, int length);
extern LnpNetToComFn g_pfSendNetDataToCom;

// Serialises the update-request hand-over of DealData.
extern std::recursive_mutex g_lockNetToCom;

// Frames (length > 0) pass only while the descriptor is established; events
// (nullptr, -1 / -3) always pass. Returns 0. The SDK library also shows its
// host each frame it hands over.
int LumaroCallback(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length);
int PYRACallback(const unsigned char* data, int length);
// Takes the update request 05 00 05 00 00 02 03 00 held whole at the start of
// RxBuffer (as one message of 8 bytes, whatever follows it) to the display:
// 1 when it consumed the message, else 0.
// In the SDK library DealData is the host program's (link/SdkHostImports.h)
// and the library's own is the relay of linksdk/Relay.h.
#ifndef LINKSDK_BUILD
int DealData(ACTIVE_SOCKET_DESC* desc);
#endif
// The same test on one message (msg, size) that a splitter handed out.
int DealDataMessage(ACTIVE_SOCKET_DESC* desc, const unsigned char* msg, size_t size);
// The eDATA hand-over of both message handlers: 1 when the message (held in
// the descriptor's receive buffer) was consumed and is not to be parsed. The
// daemon takes the update request to the display (DealDataMessage); the SDK
// library shows every message to its host's DealData and has it parsed.
int LnpHandOverEData(ACTIVE_SOCKET_DESC* desc, const unsigned char* msg, size_t size);

// A long eDATA of a framed read (LnpFramedRead): it fits no receive buffer, so
// the link hands it to the host itself, never through DealData. It goes to
// LumaroCallback, unless a hand-over is installed: the SDK library's relay
// installs one when the library is loaded, which hands the message over as
// LumaroCallback does and relays it when it is the message a relay command
// of the same connection awaits (linksdk/Relay.h). Null puts LumaroCallback
// back.
typedef int (*LnpLongEDataFn)(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length);
void LnpSetLongEDataHandOver(LnpLongEDataFn fn);
int LnpHandOverLongEData(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length);

// Per build (link/daemon/, link/sdk/): shows the host program a frame handed
// over, "%02X " a byte, credentials left out (the daemon: nothing).
void LnpShowFrameToHost(const unsigned char* data, int length);
