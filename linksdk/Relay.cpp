#include "linksdk/Relay.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "link/LnpRecv.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "linksdk/Extras.h"

namespace {
// A framed read fills the receive buffer and its guard as one area.
constexpr size_t kRxArea = SOCK_RX_BUFFER_SIZE + LNP_RX_GUARD_SIZE;

bool TakesRelay(const ACTIVE_SOCKET_DESC* entry, const ACTIVE_SOCKET_DESC* from)
{
    return entry && entry != from && entry->Socket != -1 &&
           entry->State == eSOCKET_LNP_CONNECTION_ESTABLISHED;
}

void HandAndRelay(ACTIVE_SOCKET_DESC* desc, const LinkSdkRelayLinks& links, bool relay)
{
    const int count = desc->NumBytesInRxBuffer;
    LumaroCallback(desc, desc->RxBuffer, count);
    if (!relay)
        return;
    for (size_t i = 0; i < links.serverCount; ++i)
        if (TakesRelay(links.servers[i], desc))
            OEM_SendToHost(eHOST_ORVANE, links.servers[i], desc->RxBuffer, count);
    if (TakesRelay(links.client, desc))
        OEM_SendToHost(eHOST_CONTROLSYS, links.client, desc->RxBuffer, count);
}
}  // namespace

int LinkSdkRelay(ACTIVE_SOCKET_DESC* desc, const LinkSdkRelayLinks& links)
{
    if (!desc)
        return 0;
    // Held across the follow-up read too: no other link hands a frame to
    // the host in between.
    std::lock_guard<std::recursive_mutex> lk(g_lockNetToCom);
    const bool relay = IsSpecCmd(desc);
    HandAndRelay(desc, links, relay);
    if (!relay)
        return 0;
    // The follow-up is read into the same buffer; the link's handler parses
    // the relay command from it once this returns, so it gets it back.
    const int count = desc->NumBytesInRxBuffer;
    const size_t held = std::min<size_t>(count > 0 ? (size_t)count : 0, kRxArea);
    const std::vector<unsigned char> command(desc->RxBuffer, desc->RxBuffer + held);
    if (RecvAndPreDeal0(desc->Socket, desc) >= 1)
        HandAndRelay(desc, links, true);
    memcpy(desc->RxBuffer, command.data(), command.size());
    desc->NumBytesInRxBuffer = count;
    return 0;
}

int DealData(ACTIVE_SOCKET_DESC* desc)
{
    static ACTIVE_SOCKET_DESC* const kServers[] = {&ServerSocketDesc};
    return LinkSdkRelay(desc, {kServers, sizeof kServers / sizeof kServers[0], &ClientSocketDesc});
}
