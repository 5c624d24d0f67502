// The display's join reports over arbitrary frames, with the control-system
// link (V1 or V2 by the first byte) and the server-side link established:
// the decoders must read only the frame and send only whole messages.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/Clock.h"
#include "joins/DisplayReports.h"
#include "link/LnpAppBridge.h"
#include "link/LnpDesc.h"
#include "link/LnpPort.h"
#include "link/OemHooks.h"

namespace {

// The application seam, played by the fuzzer: a display model and an SDK
// version, nothing else known.
std::string Text(DeviceText which) { return which == DeviceText::DisplayModel ? "M1" : ""; }
const char* Version() { return "SDK"; }
const DeviceHooks kApp = {Text, nullptr, nullptr, nullptr, Version, nullptr, nullptr, nullptr, nullptr, nullptr};
const bool kAppRegistered = (Device_SetHooks(&kApp), true);

// The senders' pauses (5 ms inside a pulse, 100 ms inside a "supported"
// pair) pass on a clock that only counts: an input costs no real waiting.
uint64_t g_countedMs = 0;
const ClockSeam kCountingClock = {
    [] { return g_countedMs; },
    [] { return static_cast<time_t>(1700000000 + g_countedMs / 1000); },
    [](uint32_t ms) { g_countedMs += ms; },
};

int g_peer[2] = {-1, -1};
ACTIVE_SOCKET_DESC* g_desc[2];

void Setup()
{
    SetClock(&kCountingClock);
    for (int h = 0; h < 2; ++h) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            __builtin_trap();
        ACTIVE_SOCKET_DESC* d = example_Create_HostDataStruct(h, sv[0]);
        d->Socket = sv[0];
        d->State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
        d->DevType = h == 0 ? LNP_DEVTYPE_CONTROLSYS : LNP_DEVTYPE_SERVER_PEER;
        d->ClientRole = h == 0;
        d->Handle = static_cast<uint16_t>(h + 1);
        if (h == 1) {
            d->pfLock = oem_mutex_lock_orvane_app;
            d->pfUnlock = oem_mutex_unlock_orvane_app;
        }
        g_peer[h] = sv[1];
        g_desc[h] = d;
    }
}

// Reads what the links sent; every message must be whole and within what a
// peer accepts.
void Drain(int fd)
{
    static uint8_t stream[1 << 16];
    size_t have = 0;
    for (;;) {
        const ssize_t n = recv(fd, stream + have, sizeof stream - have, MSG_DONTWAIT);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        if (have == sizeof stream)
            break;
    }
    size_t pos = 0;
    while (pos < have) {
        if (have - pos < 3)
            __builtin_trap();
        const size_t size = 3 + (static_cast<size_t>(stream[pos + 1]) << 8 | stream[pos + 2]);
        if (size > 262 || pos + size > have)
            __builtin_trap();
        pos += size;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_peer[0] < 0)
        Setup();
    if (size < 1 || size > 513)
        return 0;
    g_desc[0]->UseV2Symbol = data[0] & 1;
    // A private copy, so that a read past the frame is caught.
    const size_t len = size - 1;
    uint8_t* frame = new uint8_t[len ? len : 1];
    memcpy(frame, data + 1, len);
    LumaroDigitalCmdToNet(frame, static_cast<int>(len));
    LumaroAnalogCmdToNet(frame, static_cast<int>(len));
    LumaroSerialCmdToNet(frame, static_cast<int>(len));
    delete[] frame;
    Drain(g_peer[0]);
    Drain(g_peer[1]);
    return 0;
}
