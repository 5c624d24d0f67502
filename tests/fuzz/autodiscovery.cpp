// Fuzzes the auto-discovery datagram handler. Input: byte 0 picks the sender
// (one of eight peers), byte 1 how many timer ticks follow, the rest is the
// datagram, handed over in a buffer of exactly its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/AutoDiscovery.h"

namespace {

char g_name[65] = "KDM-12";

const AutoDiscoveryPlatform kPlatform = {
    [] { return static_cast<const char*>(g_name); },
    [] { return "K410"; },
    [] { return uint32_t(0x0A630002); },
    [] { return uint16_t(3); },
    [](uint16_t) { return 0; },
    [](const char* name) {
        if (strlen(name) > 64)
            return -1;
        strcpy(g_name, name);
        return 0;
    },
    [](const char*, uint32_t) { return 0; },
    [] { return 1; },
    [](const uint8_t* data, int len, uint32_t, int) {
        if (!data || len <= 0 || len > AUTODISC_RESPONSE_SIZE)
            abort();
        volatile uint8_t sink = data[len - 1];
        (void)sink;
        return len;
    },
    [] { return 41794; },
    [](uint32_t) { return "10.99.0.1"; },
    [](int) { return 0; },
    [] { return 0; },
};

}  // namespace

// The responder's default platform names the link stack's hooks; the fuzzer
// installs its own, so these only satisfy the linker.
int oem_mutex_lock_autodiscovery_app(int) { return 0; }
int oem_mutex_unlock_autodiscovery_app() { return 0; }
const char* OEM_Hostname() { return ""; }
const char* OEM_DeviceVersion() { return ""; }
uint16_t OEM_Current_IPID() { return 0; }
uint32_t OEM_DeviceIPv4Address() { return 0; }
int OEM_AutoDiscoveryEnabled() { return 0; }
int OEM_AutoDiscoveryPort() { return 41794; }
int OEM_SendDatagramTo(const unsigned char*, int, uint32_t, int) { return -1; }
int OEM_HostnameQueryResponseReceived(const char*, uint32_t) { return 0; }
int OEM_DoAutoDiscovery_HostnameSet(const char*) { return -1; }
const char* OEM_CovertIPAddressToString(uint32_t) { return ""; }
int OEM_Set_IPTable_IPID(uint16_t) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        AutoDiscovery_SetPlatform(&kPlatform);
        return Lumaro_AutoDiscovery_Init() == 1;
    }();
    if (!ready || size < 2 || size > 602)
        return 0;
    const uint32_t peer = 0x0A630001 + (data[0] & 7);
    const int ticks = data[1] & 0x7F;
    std::vector<uint8_t> dgram(data + 2, data + size);
    ProcAutoDiscovery_Msg(dgram.empty() ? nullptr : dgram.data(), int(dgram.size()), peer, 5000);
    for (int i = 0; i < ticks; ++i)
        process_discovery_timers();
    uint32_t ip = 0;
    Lumaro_FindIPAddressLocal(g_name, &ip);
    return 0;
}
