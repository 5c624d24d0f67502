// What the join layer reads of the link stack, in one place: the three link
// descriptors, the link tests and the descriptor fields of the packet being
// dispatched.
#pragma once
#include <cstdint>
#include <mutex>

#include "link/DeviceTypes.h"
#include "link/LnpDesc.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

// 1 while the host's link is established (socket and state 5), else 0.
inline bool JoinsLinkEstablished(uint32_t host)
{
    switch (host) {
    case eHOST_CONTROLSYS: return GetLumaroSysLinkCount() > 0;
    case eHOST_ORVANE: return GetOrvaneLinkCount() > 0;
    case eHOST_QELTRA: return GetQeltraLinkCount() > 0;
    default: return false;
    }
}

// The fixed descriptor of a host type; null for any other value.
inline ACTIVE_SOCKET_DESC* JoinsHostDescriptor(uint32_t host)
{
    switch (host) {
    case eHOST_CONTROLSYS: return &ClientSocketDesc;
    case eHOST_ORVANE: return &ServerSocketDesc;
    case eHOST_QELTRA: return &QeltraSocketDesc;
    default: return nullptr;
    }
}

inline bool JoinsIsClientRole(const ACTIVE_SOCKET_DESC* d) { return d->ClientRole != 0; }
// Read under the descriptor's send lock: the link thread sets the flag, and
// clears it with the rest of the descriptor for a new connection, while
// the display's reports are fanned out on another thread.
inline bool JoinsUsesV2Symbol(ACTIVE_SOCKET_DESC* d)
{
    std::lock_guard<std::recursive_mutex> sl(d->SendLock);
    return d->UseV2Symbol != 0;
}
inline uint32_t JoinsRxHierarchyCount(const ACTIVE_SOCKET_DESC* d)
{
    return d ? static_cast<uint32_t>(d->RxHierarchyCount) : 0;
}
inline uint32_t JoinsRxInnermostId(const ACTIVE_SOCKET_DESC* d)
{
    return d ? static_cast<uint32_t>(d->RxInnermostID) : 0;
}
// The ID of the packet's container at level i (0 outermost); 0 when the
// packet has fewer containers.
inline uint32_t JoinsRxContainerId(const ACTIVE_SOCKET_DESC* d, uint32_t i)
{
    if (!d || d->RxHierarchyCount < 0 || i >= static_cast<uint32_t>(d->RxHierarchyCount) ||
        i >= LNP_HIERARCHY_MAX)
        return 0;
    return static_cast<uint32_t>(d->RxHierarchy[i].ID);
}
