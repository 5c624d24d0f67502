// Lumanet parser over arbitrary eDATA messages, on a server-side link and on
// the control-system link, and with two-byte Lengths. The walk must end, read
// only the message, and dispatch at most one handler call per byte. Joins are
// answered along the received path, as the feedback senders do.
// A second mode hands the joins to the join layer's dispatch with the device
// presenting itself as the receiver ("LMX2 AVR"), so the receiver's zone maps
// read the containers and joins of every packet (V1, V2 and OV).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "joins/JoinDispatch.h"
#include "joins/ReceiverZones.h"
#include "link/DeviceTypes.h"
#include "link/LnpDesc.h"
#include "link/Lumanet.h"

namespace {

size_t g_calls;
volatile uint32_t g_sink;

void Answer(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc) {
    ++g_calls;
    if (FormulateDigitalMessage(join & 0x7FFF, value, desc) == 0 &&
        static_cast<uint32_t>(desc->NumBytesUsedInTxBuffer) > LUMANET_TX_BUFFER_SIZE)
        __builtin_trap();
}

// Reads the text up to and including its terminator.
void Touch(const char* text, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i <= length; ++i)
        sum += static_cast<uint8_t>(text[i]);
    if (text[length] != 0)
        __builtin_trap();
    g_sink = sum;
}

const LumanetHandlers kHandlers = {
    Answer,
    [](uint32_t, uint32_t, ACTIVE_SOCKET_DESC*) { ++g_calls; },
    [](uint32_t, const char* text, uint32_t length, uint32_t, ACTIVE_SOCKET_DESC*) {
        ++g_calls;
        Touch(text, length);
        return 0;
    },
    [](ACTIVE_SOCKET_DESC*, uint32_t join, uint32_t value) {
        ++g_calls;
        return (join & 1) && value ? -2 : 0;
    },
    [](ACTIVE_SOCKET_DESC* desc, int) {
        ++g_calls;
        BuildLumanetAllClear_03h(desc);
    },
    [](ACTIVE_SOCKET_DESC*) { ++g_calls; },
    [](ACTIVE_SOCKET_DESC*) { ++g_calls; },
    [](ACTIVE_SOCKET_DESC*) { ++g_calls; },
    []() { ++g_calls; },
    [](ACTIVE_SOCKET_DESC*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { ++g_calls; },
    [](uint32_t, const char* text, uint32_t length, ACTIVE_SOCKET_DESC*) {
        ++g_calls;
        if (length > LUMANET_PYRA_TEXT_MAX)
            __builtin_trap();
        Touch(text, length);
    },
};

// The same, with the joins going to the join layer's dispatch.
LumanetHandlers ZoneHandlers() {
    LumanetHandlers h = kHandlers;
    h.digital = [](uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc) {
        ++g_calls;
        ProcessDigitalMessage(join, value, desc);
    };
    h.analog = [](uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc) {
        ++g_calls;
        ProcessAnalogMessage(join, value, desc);
    };
    h.serial = [](uint32_t join, const char* text, uint32_t length, uint32_t flags,
                  ACTIVE_SOCKET_DESC* desc) {
        ++g_calls;
        Touch(text, length);
        return ProcessSerialMessage(join, text, length, flags, desc);
    };
    return h;
}

const bool kReceiver = Lumaro_SDK_Init(kReceiverDeviceName) == 0;
const LumanetHandlers kZoneHandlers = ZoneHandlers();

void ParseZones(const uint8_t* data, size_t size, int clientRole, int v2) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::copy(data, data + size, copy.get());
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->LocalIPID = 0x21;
    desc->ClientRole = clientRole;
    desc->UseV2Symbol = v2;
    g_calls = 0;
    ParseLumanetEDataWith(desc.get(), copy.get(), static_cast<uint32_t>(size), kZoneHandlers);
    if (g_calls > size)
        __builtin_trap();
}

void ParseOnce(const uint8_t* data, size_t size, int clientRole, bool longLengths) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::copy(data, data + size, copy.get());
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->LocalIPID = 0x21;
    desc->ClientRole = clientRole;
    g_calls = 0;
    if (longLengths) {
        if (size < 4)
            return;
        desc->RxLongLength = 1;
        desc->RxPacket = copy.get() + 4;
        ParseDeviceMessageWith(desc.get(), static_cast<uint32_t>(size - 4), kHandlers);
    } else {
        ParseLumanetEDataWith(desc.get(), copy.get(), static_cast<uint32_t>(size), kHandlers);
    }
    if (g_calls > size)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    ParseOnce(data, size, 0, false);
    ParseOnce(data, size, 1, false);
    ParseOnce(data, size, 0, true);
    if (!kReceiver)
        __builtin_trap();
    ParseZones(data, size, 1, 0);
    ParseZones(data, size, 1, 1);
    ParseZones(data, size, 0, 0);
    return 0;
}
