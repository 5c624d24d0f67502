// The daemon's build of the cloud link's per-build parts (link/CloudLink.h):
// plain or TLS, and the node is greeted with the cloud socket identifier.
#include "link/CloudLink.h"

#include "base/Log.h"

bool LnpCloudTakesSession(ssl_st*) { return true; }

int LnpCloudGreet(ACTIVE_SOCKET_DESC* desc)
{
    if (lnp_send_skyq_resp(desc, eCLOUD_SOCKET_IDENTIFIER, 0, 0, -1) < 1) {
        LnpLogError("Error: on sending eCLOUD_SOCKET_IDENTIFIER message to Qeltra\r");
        return -1;
    }
    return 0;
}
