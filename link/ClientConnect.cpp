// The control-system connect: TCP with a time-out, then TLS 1.2 with the
// peer checks the settings ask for.
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "base/Log.h"
#include "link/LinkTls.h"
#include "link/LnpPort.h"
#include "link/LnpTls.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

static void SetNonBlocking(int sock)
{
    const int fl = fcntl(sock, F_GETFL, 0);
    if (fl >= 0)
        fcntl(sock, F_SETFL, fl | O_NONBLOCK);
}

int example_connectServer(int hostType, ACTIVE_SOCKET_DESC* desc, int sock)
{
    receivedEndOfUpdate = 0;
    const int tls = LnpControlSysTlsOn();
    const int port = tls ? OEM_ControlSys_SecurePort() : OEM_Current_LNPPort();
    if (!desc)
        return -1;
    if (lnp_connect_timeout(sock, controlSysIpNetLong, port, g_lnpTimings.connectTimeoutMs) != 0) {
        LnpLogError("connect() failed with error %s", strerror(errno));
        return -1;
    }
    if (tls == 1) {
        const int rc = LnpControlSysTlsConnect(hostType, desc, sock);
        if (rc != 0)
            return rc;
    }
    SetNonBlocking(sock);
    g_nLastHostQueryAddress = 0;
    return 0;
}
