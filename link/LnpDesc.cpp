#include "link/LnpDesc.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

// Constructed before main in this order: server, client, cloud.
ACTIVE_SOCKET_DESC ServerSocketDesc;
ACTIVE_SOCKET_DESC ClientSocketDesc;
ACTIVE_SOCKET_DESC QeltraSocketDesc;

char g_szControlSysV2Symbol[LNP_V2_SYMBOL_SIZE];
LnpHostEntry g_HostDataStruct[LNP_HOST_TYPE_COUNT];

int SocketValid(int sock)
{
    int v = 0;
    socklen_t len = sizeof(v);
    if (getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0 && errno == ENOTSOCK)
        return 0;
    return 1;
}

int lnp_host_index(int hostType)
{
    switch (hostType) {
    case eHOST_CONTROLSYS:
    case eHOST_ORVANE:
    case eHOST_QELTRA:
        return hostType;
    default:
        return -1;
    }
}

ACTIVE_SOCKET_DESC* lnp_desc_of_host(int hostType)
{
    switch (hostType) {
    case eHOST_CONTROLSYS:
        return &ClientSocketDesc;
    case eHOST_ORVANE:
        return &ServerSocketDesc;
    case eHOST_QELTRA:
        return &QeltraSocketDesc;
    default:
        return nullptr;
    }
}

int Lumaro_SocketOwnerType(const ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return -1;
    switch (desc->DevType) {
    case LNP_DEVTYPE_CONTROLSYS:
        return eHOST_CONTROLSYS;
    case LNP_DEVTYPE_SERVER_PEER:
        return eHOST_ORVANE;
    case LNP_DEVTYPE_CLOUD:
        return eHOST_QELTRA;
    default:
        return -1;
    }
}

int SocketInactive(const ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return 1;
    return (desc->State == eSOCKET_STATE_UNSET || desc->State == eSOCKET_LNP_CONNECTION_BROKEN) ? 1 : 0;
}

int Lumaro_ControlSys_UseV2Sym()
{
    if (strncmp(g_szControlSysV2Symbol, "2,LMD", 5) == 0)
        return 1;
    if (strncmp(g_szControlSysV2Symbol, "2,LMAVR", 7) == 0)
        return 1;
    return 0;
}

int lnp_set_desc_ssl(int /*hostType*/, ACTIVE_SOCKET_DESC* desc, ssl_st* ssl)
{
    if (!desc || !ssl)
        return -1;
    desc->pSSL = ssl;
    return 0;
}

void lnp_reset_desc_common(ACTIVE_SOCKET_DESC* desc)
{
    for (auto& t : desc->RepeatTimers) {
        t.Ticks = 0;
        t.Join = -1;
    }
    memset(desc->RxGuard, 0xA5, sizeof(desc->RxGuard));
    desc->RxGuard[0] = 0xDE;
    desc->RxGuard[1] = 0xAD;
}
