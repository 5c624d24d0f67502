// Weak stand-ins for the join dispatch that the Lumanet dispatch calls, for
// test programs that do not link the join layer. They do nothing.
#include "link/LumanetHandlers.h"

__attribute__((weak)) void ProcessDigitalMessage(uint32_t, uint32_t, ACTIVE_SOCKET_DESC*) {}
__attribute__((weak)) void ProcessAnalogMessage(uint32_t, uint32_t, ACTIVE_SOCKET_DESC*) {}
__attribute__((weak)) int ProcessSerialMessage(uint32_t, const char*, uint32_t, uint32_t, ACTIVE_SOCKET_DESC*) {
    return 0;
}
