// The framed read of a link on any byte stream, cut into reads of any size
// with pauses and errors between them. Input: chunks of [n][n bytes]; n = 0
// is a read wait that brings nothing, n = 0xFF a read error. Every message the
// read takes (into the receive buffer, or whole to the display) is exactly
// the bytes it read in that pass, and its size is what its header says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/LnpAppBridge.h"
#include "link/LnpDesc.h"
#include "link/LnpMessage.h"
#include "link/LnpRecv.h"
#include "link/SdkSettings.h"
#include "support/FakeDevice.h"

namespace {

// The application's part of the framed read: the protocol's message types.
const DeviceHooks kApp = {nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, fake_device::LinkMessageType, nullptr};
const bool kAppRegistered = (Device_SetHooks(&kApp), true);

struct Feed {
    const uint8_t* p = nullptr;
    size_t left = 0;   // input bytes not yet looked at
    size_t chunk = 0;  // bytes left in the current chunk
    std::vector<unsigned char> pass;  // what the current pass has read
    bool done() const { return left == 0 && chunk == 0; }
};

Feed g_feed;
size_t g_delivered;  // messages handed whole to the display in this pass

int Read(void* ctx, unsigned char* buf, size_t n, int /*waitMs*/)
{
    Feed& f = *static_cast<Feed*>(ctx);
    if (f.chunk == 0) {
        if (f.left == 0)
            return 0;
        const uint8_t k = *f.p++;
        --f.left;
        if (k == 0xFF)
            return -1;
        f.chunk = std::min<size_t>(k, f.left);
        if (f.chunk == 0)
            return 0;
    }
    const size_t take = std::min(n, f.chunk);
    memcpy(buf, f.p, take);
    f.pass.insert(f.pass.end(), f.p, f.p + take);
    f.p += take;
    f.left -= take;
    f.chunk -= take;
    return (int)take;
}

// A message as its header describes it and exactly the bytes of this pass.
void CheckWhole(const unsigned char* msg, size_t size)
{
    if (size < LNP_HEADER_SIZE || LnpGetU16(msg + 1) + LNP_HEADER_SIZE != size)
        abort();
    if (g_feed.pass.size() != size || memcmp(g_feed.pass.data(), msg, size) != 0)
        abort();
}

int ToDisplay(const unsigned char* data, int len)
{
    if (!data || len <= 0 || data[0] != eDATA || LnpSizeFits((size_t)len))
        abort();
    CheckWhole(data, (size_t)len);
    ++g_delivered;
    return 0;
}

// A long eDATA, read whole: it must have gone to the display.
bool IsWholeLongData(const std::vector<unsigned char>& m)
{
    return m.size() > LNP_HEADER_SIZE && m[0] == eDATA && !LnpSizeFits(m.size()) &&
           LnpGetU16(m.data() + 1) + LNP_HEADER_SIZE == m.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetCallBack(LNP_CALLBACK_NET_TO_COM, (void*)ToDisplay);
    ACTIVE_SOCKET_DESC& d = ClientSocketDesc;
    d.ClearFields();
    d.State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
    g_feed = Feed();
    g_feed.p = data;
    g_feed.left = size;
    // Each pass reads at least one byte or ends the stream, so this ends.
    while (!g_feed.done()) {
        g_feed.pass.clear();
        g_delivered = 0;
        const int r = LnpFramedRead(&d, Read, &g_feed);
        if (r > 0) {
            if (d.NumBytesInRxBuffer != r || !LnpSizeFits((size_t)r) || g_delivered)
                abort();
            CheckWhole(d.RxBuffer, (size_t)r);
        }
        if (r == 0 && !g_delivered && IsWholeLongData(g_feed.pass))
            abort();  // read whole and lost
        if (r < 0)
            break;  // the link is lost
    }
    return 0;
}
