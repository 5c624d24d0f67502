#include "linksdk/Relay.h"

#include <mutex>
#include <sys/stat.h>

#include "link/DisplayExit.h"
#include "link/LnpMessage.h"
#include "link/OemHooks.h"
#include "linksdk/Extras.h"

namespace {
bool TakesRelay(const ACTIVE_SOCKET_DESC* entry, const ACTIVE_SOCKET_DESC* from)
{
    return entry && entry != from && entry->Socket != -1 &&
           entry->State == eSOCKET_LNP_CONNECTION_ESTABLISHED;
}

// Hands a message of desc's link to the host and, when relay, sends it to
// every other established link.
void HandAndRelay(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int count,
                  const LinkSdkRelayLinks& links, bool relay)
{
    LumaroCallback(desc, data, count);
    if (!relay)
        return;
    for (size_t i = 0; i < links.serverCount; ++i)
        if (TakesRelay(links.servers[i], desc))
            OEM_SendToHost(eHOST_ORVANE, links.servers[i], data, count);
    if (TakesRelay(links.client, desc))
        OEM_SendToHost(eHOST_CONTROLSYS, links.client, data, count);
}

// One connection of a link: its descriptor and its socket, told apart from a
// later socket that reuses the descriptor number by the socket's identity.
struct Connection {
    const ACTIVE_SOCKET_DESC* desc = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;

    static Connection Of(const ACTIVE_SOCKET_DESC* desc)
    {
        Connection c;
        struct stat st;
        if (desc->Socket < 0 || fstat(desc->Socket, &st) != 0)
            return c;
        c.desc = desc;
        c.dev = st.st_dev;
        c.ino = st.st_ino;
        return c;
    }
    bool operator==(const Connection& o) const { return desc == o.desc && dev == o.dev && ino == o.ino; }
};

// The connections whose next message is relayed: each got the relay command,
// and its follow-up has not been handed over yet. Under g_lockNetToCom.
constexpr size_t kAwaitingSlots = 4;
Connection g_awaiting[kAwaitingSlots];

// Takes the connection's mark: true when its follow-up was awaited.
bool TakeAwaited(const Connection& c)
{
    for (Connection& a : g_awaiting)
        if (c.desc && a == c) {
            a = Connection();
            return true;
        }
    return false;
}

// Marks the connection (one mark per descriptor: a later connection of the
// same descriptor replaces an earlier one's).
void Await(const Connection& c)
{
    if (!c.desc)
        return;
    Connection* slot = nullptr;
    for (Connection& a : g_awaiting)
        if (a.desc == c.desc || (!slot && !a.desc))
            slot = &a;
    if (slot)
        *slot = c;
}

// The library's links, those DealData relays to.
LinkSdkRelayLinks LibraryLinks()
{
    static ACTIVE_SOCKET_DESC* const kServers[] = {&ServerSocketDesc};
    return {kServers, sizeof kServers / sizeof kServers[0], &ClientSocketDesc};
}

// A long eDATA that a framed read hands to the host itself (it fits no
// receive buffer, so no DealData sees it) is a message of its link's stream
// as much as a packet handed to DealData: it is handed over and, when its
// connection awaits the follow-up of a relay command, it is that follow-up:
// relayed, the mark taken. It is never the relay command itself, whose
// length field (00 08) makes it a message of 11 bytes.
int HandOverLongEData(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length)
{
    if (!desc)
        return LumaroCallback(desc, data, length);
    std::lock_guard<std::recursive_mutex> lk(g_lockNetToCom);
    const bool followUp = TakeAwaited(Connection::Of(desc));
    HandAndRelay(desc, data, length, LibraryLinks(), followUp);
    return 0;
}

// Bytes the link's splitter skips (damage, or a message longer than an
// unframed read holds, as the server link's) were a message of the
// connection's stream that nobody gets: when the connection awaited a
// follow-up, that was it, and the mark ends; a later message is not relayed
// in its place.
void DropNoted(ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return;
    std::lock_guard<std::recursive_mutex> lk(g_lockNetToCom);
    TakeAwaited(Connection::Of(desc));
}

// Installed when the library is loaded, before the host can start the links.
struct InstallOnLoad {
    InstallOnLoad()
    {
        LnpSetLongEDataHandOver(HandOverLongEData);
        LnpSetDropNote(DropNoted);
    }
} g_installOnLoad;
}  // namespace

int LinkSdkRelay(ACTIVE_SOCKET_DESC* desc, const LinkSdkRelayLinks& links)
{
    if (!desc)
        return 0;
    std::lock_guard<std::recursive_mutex> lk(g_lockNetToCom);
    const Connection connection = Connection::Of(desc);
    // The follow-up of a relay command is relayed as it is, even when it is
    // the relay command again.
    const bool followUp = TakeAwaited(connection);
    const bool command = !followUp && IsSpecCmd(desc);
    HandAndRelay(desc, desc->RxBuffer, desc->NumBytesInRxBuffer, links, followUp || command);
    if (command)
        Await(connection);
    return 0;
}

int DealData(ACTIVE_SOCKET_DESC* desc) { return LinkSdkRelay(desc, LibraryLinks()); }
