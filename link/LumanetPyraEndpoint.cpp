// Device-cloud end-point notice of the Lumanet dispatch. In its own file so
// that a build whose host program supplies ProcessPYRAEndpointMessage can
// leave this one out.
#include "link/Lumanet.h"
#include "link/OemHooks.h"

#ifndef LINKSDK_BUILD
void ProcessPYRAEndpointMessage(uint32_t number, const char* text, uint32_t length, ACTIVE_SOCKET_DESC* desc) {
    OEM_PYRAEndpoint_Notice();
}
#endif
