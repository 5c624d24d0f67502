// The link SDK library's build of the cloud link's per-build parts
// (link/CloudLink.h): the host opened the link and greets the node itself;
// the library has no TLS.
#include "link/CloudLink.h"

#include "base/Log.h"

bool LnpCloudTakesSession(ssl_st* ssl)
{
    if (ssl)
        LnpLogError("QeltraLNP_Handler: no TLS in this library\r");
    return !ssl;
}

int LnpCloudGreet(ACTIVE_SOCKET_DESC*) { return 0; }
