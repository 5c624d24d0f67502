// The daemon's build of joins/BuildVariant.h.
#include "joins/BuildVariant.h"

#include <cstring>

#include "joins/DisplayJoinFrame.h"
#include "joins/LinkAccess.h"

namespace {

template <typename Send>
bool ToHost(uint32_t host, Send send)
{
    for (uint32_t h = 0; h < 3; ++h) {
        if (h == host && JoinsLinkEstablished(h)) {
            send(JoinsHostDescriptor(h));
            return true;
        }
    }
    return false;
}

}  // namespace

bool ControlSendDigital(uint32_t host, uint32_t join, uint32_t value)
{
    return ToHost(host, [&](ACTIVE_SOCKET_DESC* d) { LumaroDigitalNetCmdToCom(join, value, d); });
}

bool ControlSendAnalog(uint32_t host, uint32_t join, uint32_t value)
{
    return ToHost(host, [&](ACTIVE_SOCKET_DESC* d) { LumaroAnalogNetCmdToCom(join, value, d); });
}

bool ControlSendSerial(uint32_t host, uint32_t join, const char* text, uint32_t flags)
{
    const uint32_t len = static_cast<uint32_t>(strlen(text));
    return ToHost(host, [&](ACTIVE_SOCKET_DESC* d) {
        LumaroSerialNetCmdToCom(join, text, len, flags, d);
    });
}

JoinSet ControlSysFeedbackSet(const ACTIVE_SOCKET_DESC* d)
{
    return JoinsUsesV2Symbol(const_cast<ACTIVE_SOCKET_DESC*>(d)) ? JoinSet::V2 : JoinSet::V1;
}

uint32_t V1AnalogMapKey(uint32_t join) { return join + 1; }

bool DispatchesV2Joins() { return true; }
