// The splitter of a link receive buffer and the credential-safe dump, on any
// bytes: every message handed out lies inside the bytes held and has a size
// that fits the rule, and what stays behind is at most what was held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/LnpDesc.h"
#include "link/LnpMessage.h"

static ACTIVE_SOCKET_DESC g_desc;

static int Check(ACTIVE_SOCKET_DESC* d, unsigned char* msg, size_t size, void*)
{
    if (msg < d->RxBuffer || msg + size > d->RxBuffer + SOCK_RX_BUFFER_SIZE || !LnpSizeFits(size) ||
        LnpMessageSize(msg, size) != size)
        abort();
    return msg[0] == 0x03;  // a disconnect ends the handling, as the parsers do
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t n = size > SOCK_RX_BUFFER_SIZE ? SOCK_RX_BUFFER_SIZE : size;
    g_desc.ClearFields();
    memcpy(g_desc.RxBuffer, data, n);
    g_desc.NumBytesInRxBuffer = (int)n;
    LnpSplitRxBuffer(&g_desc, Check, nullptr);
    if (g_desc.NumBytesInRxBuffer < 0 || (size_t)g_desc.NumBytesInRxBuffer > n)
        abort();
    const std::string dump = LnpRedactedHex(data, size);
    if (dump.size() > 3 * size + 3)
        abort();
    return 0;
}
