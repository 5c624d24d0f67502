// The functions a host program of the link SDK library supplies, only so
// that layer_check_link_linksdk links: that nothing else is missing is what
// the check proves.
#include <cstdint>

struct ACTIVE_SOCKET_DESC;

extern "C" int DealData(ACTIVE_SOCKET_DESC*) { return 0; }
extern "C" int OEM_QeltraInCloud_Enabled() { return 0; }
extern "C" void ProcessPYRAEndpointMessage(uint32_t, const char*, uint32_t, ACTIVE_SOCKET_DESC*) {}
