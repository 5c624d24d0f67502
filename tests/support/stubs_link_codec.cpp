// Weak stand-ins for the link-level handlers that the Lumanet dispatch calls
// by name, for test programs that link the codec without them. The link
// library's own definitions win wherever they are linked.
#include "link/UpdateRequest.h"

__attribute__((weak)) int ProcessIncomingDigital_2(ACTIVE_SOCKET_DESC*, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) void ProcessUpdateRequestMessage(ACTIVE_SOCKET_DESC*, int) {}
__attribute__((weak)) void ProcessControlAllOff(ACTIVE_SOCKET_DESC*) {}
__attribute__((weak)) void ProcessEndOfQueryResponseMessage(ACTIVE_SOCKET_DESC*) {}
__attribute__((weak)) void ProcessUnknownMessageMessage(ACTIVE_SOCKET_DESC*) {}
