// The datagram handlers of the UDP responders on ports 5320 and 4352, on any
// bytes: every answer has the size its kind allows, and a host name set by a
// datagram fits its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/UdpResponders.h"

namespace {
std::string g_hostName = "KDM-FUZZ";
int g_ipid = 3;

void Facts(WhoAmIFacts* f)
{
    f->ip = "10.99.0.2";
    f->mask = "255.255.255.0";
    f->macHex = "001A2B";  // shorter than twelve digits on purpose
    f->modelName = std::string(100, 'M');
}

const UdpResponderApp kApp = {
    Facts,
    [] { return std::string("00:1A:2B:3C:4D:5E"); },
    [] { return g_ipid; },
    [](int ipid) { g_ipid = ipid; },
    [] { return g_hostName; },
    [](const std::string& name) {
        if (name.size() >= DISCOVERY_HOSTNAME_FIELD)
            abort();
        g_hostName = name;
    },
    [] { return std::string(); },
};

size_t MaxSize(UdpAnswer::Kind kind)
{
    switch (kind) {
    case UdpAnswer::kWhoAmI:
    case UdpAnswer::kProbeAnswer:
        return 256;
    case UdpAnswer::kDiscovery:
        return DISCOVERY_QUERY_ANSWER_SIZE;
    case UdpAnswer::kPjlinkAck:
        return 64;
    }
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size >= UDP_RESPONDER_BUFFER)
        return 0;
    // An exact copy, so that a read past the datagram is caught.
    std::vector<uint8_t> d(data, data + size);
    const int port = (d[0] & 1) ? UDP_PJLINK_PORT : UDP_WHOAMI_PORT;
    const UdpDatagramIn in = {d.data(), int(d.size()), 0x0A630001, 40000, 0x0A630002};
    for (const UdpAnswer& a : HandleResponderDatagram(port, in, kApp))
        if (a.bytes.empty() || a.bytes.size() > MaxSize(a.kind))
            abort();
    ParseWhoAmI(d.data(), int(d.size()));
    return 0;
}
