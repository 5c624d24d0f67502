// The SKYQ link's receive parser on any received bytes: every message of the
// receive buffer is handled within the bytes held, whatever the descriptor's
// state and agreements; sends fail quietly (there is no socket). The first
// byte sets the state, the heartbeat agreement and the authentication flag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/SkyqLink.h"
#include "link/CloudLink.h"
#include "fuzz/FuzzLinkApp.h"
#include "link/LnpDesc.h"
#include "link/SdkSettings.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    ACTIVE_SOCKET_DESC& d = QeltraSocketDesc;
    d.ClearFields();
    d.Socket = -1;
    d.DevType = LNP_DEVTYPE_CLOUD;
    d.State = (mode & 1) ? eSOCKET_LNP_CONNECTION_ESTABLISHED : eSOCKET_WAIT_FOR_CONNECT_MSG;
    d.HeartbeatAndRepeatDigitals = (mode >> 1) & 1;
    d.pfLock = example_mutex_lock_qeltra_app;
    d.pfUnlock = example_mutex_unlock_qeltra_app;
    set_authentication_on((mode >> 2) & 1);
    lnp_reset_desc_common(&d);
    const size_t n = size > SOCK_RX_BUFFER_SIZE ? SOCK_RX_BUFFER_SIZE : size;
    memcpy(d.RxBuffer, data, n);
    d.NumBytesInRxBuffer = (int)n;
    Lumaro_ProcLNP_QeltraMsg(&d);
    if (d.NumBytesInRxBuffer < 0 || d.NumBytesInRxBuffer > SOCK_RX_BUFFER_SIZE)
        abort();
    return 0;
}
