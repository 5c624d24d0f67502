// Stand-ins for the Lumanet parser, for link test programs built before or
// without it. Weak: the real parser wins where it is linked.
#include <cstdint>

struct ACTIVE_SOCKET_DESC;

#define WEAK __attribute__((weak))

WEAK int ParseLumanetEData(ACTIVE_SOCKET_DESC*, uint8_t*, uint32_t) { return 0; }
WEAK int ParseDeviceMessage(ACTIVE_SOCKET_DESC*, uint32_t) { return 0; }
