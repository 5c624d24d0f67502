// The client and server message handling on any received bytes: every
// message of a receive buffer is handled within the bytes held, whatever the
// descriptor's state; sends fail quietly (there is no socket). With mode bit
// 0x20 each whole message is handed over in a heap block of exactly its size,
// so a read or write past a short message is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/ClientLink.h"
#include "fuzz/FuzzLinkApp.h"
#include "link/LnpAppBridge.h"
#include "link/LnpDesc.h"
#include "link/LnpMessage.h"
#include "link/LumanetHandlers.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/ServerLink.h"

// The join dispatch: a serial join's text must be there for its length.
namespace {
int CheckSerial(uint32_t, const char* text, uint32_t length, uint32_t, ACTIVE_SOCKET_DESC*)
{
    if (length && !text)
        abort();
    return 0;
}
const LumanetJoinHandlers kJoins = {nullptr, nullptr, CheckSerial};
const bool kJoinsRegistered = (Lumanet_SetJoinHandlers(&kJoins), true);
}  // namespace

// Hands each whole message of data to the handling, each in its own block.
static void HandleEachExactly(ACTIVE_SOCKET_DESC& d, bool client, const uint8_t* data, size_t size)
{
    for (size_t pos = 0; pos < size;) {
        const size_t n = LnpMessageSize(data + pos, size - pos);
        if (!LnpSizeFits(n) || n > size - pos)
            return;
        unsigned char* m = new unsigned char[n];
        memcpy(m, data + pos, n);
        const int stop = client ? lnp_handle_client_message(&d, m, n) : lnp_handle_server_message(&d, m, n);
        delete[] m;
        if (stop)
            return;
        pos += n;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const bool client = mode & 1;
    ACTIVE_SOCKET_DESC& d = client ? ClientSocketDesc : ServerSocketDesc;
    d.ClearFields();
    d.Socket = -1;
    d.ClientRole = client ? 1 : 0;
    d.DevType = client ? 2 : 1;
    d.State = (mode & 2) ? eSOCKET_LNP_CONNECTION_ESTABLISHED : eSOCKET_WAIT_FOR_CONNECT_RESPONSE;
    d.SSLOn = 0;
    d.RoomMode = (mode >> 2) & 1;
    d.HeartbeatAndRepeatDigitals = (mode >> 3) & 1;
    set_server_authentication_on((mode >> 4) & 1);
    lnp_reset_desc_common(&d);
    if (mode & 0x20) {
        HandleEachExactly(d, client, data, size);
        return 0;
    }
    const size_t n = size > SOCK_RX_BUFFER_SIZE ? SOCK_RX_BUFFER_SIZE : size;
    memcpy(d.RxBuffer, data, n);
    d.NumBytesInRxBuffer = (int)n;
    if (client)
        Lumaro_ProcLNP_ClientMsg(&d);
    else
        Lumaro_ProcLNP_ServerMsg(&d);
    if (d.NumBytesInRxBuffer < 0 || d.NumBytesInRxBuffer > SOCK_RX_BUFFER_SIZE)
        abort();
    return 0;
}
