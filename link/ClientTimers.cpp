// The client link's descriptor reset and its timers.
#include <cstring>

#include "base/Log.h"
#include "link/ClientLink.h"
#include "link/LnpMessage.h"
#include "link/OemHooks.h"

namespace {
int g_nHeartbeatArmings = 0;  // every tenth arming is logged
}

// Returns the descriptor to its unconnected state. Lumaro_GetConnectToHost_Request calls it under
// the control-system lock, keeps pSSL across the call and fills in the new connection's fields
// afterwards.
int lnp_reset_client_desc(ACTIVE_SOCKET_DESC* d)
{
    if (!d)
        return 0;
    d->ClientConnectTimer = d->ClientDisconnectTimer = d->ClientHeartbeatTimer = d->ClientProgReadyTimer = 0;
    // Marks the descriptor as having no socket; 0 would not do, as it is a valid descriptor
    // number.
    d->Socket = -1;
    d->NumBytesInRxBuffer = 0;
    d->DevType = 0;
    d->LocalIPID = 0;
    d->Handle = 0;
    d->ClientRole = 0;
    d->State = eSOCKET_LNP_CONNECTION_BROKEN;
    d->SendDropped = 0;
    d->HeartbeatAndRepeatDigitals = d->Unicode = d->ExtendedLength = 0;
    d->MaxExtendedSerialSize = 0;
    d->RoomMode = d->SSLOn = 0;
    d->MissedHeartbeats = 0;
    lnp_reset_desc_common(d);
    d->InUse = 0;
    return 1;
}

void lnp_set_client_timer(ACTIVE_SOCKET_DESC* d, int type, int ticks)
{
    if (!d)
        return;
    switch (type) {
    case eCLIENT_CONNECT_TIMER:
        d->ClientConnectTimer = ticks;
        LnpLog("Setting Client Connect Timer in ticks --> %d\r\n", ticks);
        break;
    case eCLIENT_DISCONNECT_TIMER:
        d->ClientDisconnectTimer = ticks;
        LnpLog("Setting Client Disconnect Timer in ticks --> %d\r\n", ticks);
        break;
    case eCLIENT_HEARTBEAT_TIMER:
        d->ClientHeartbeatTimer = ticks;
        // The count runs on across connections. With the usual 40 ticks between heartbeats, this
        // logs about once in 400 ticks.
        if (++g_nHeartbeatArmings % 10 == 0)
            LnpLog("Setting heartbeat Timer in ticks --> %d\r\n", ticks);
        break;
    case eCLIENT_PROG_READY_WAIT_TIMER:
        d->ClientProgReadyTimer = ticks;
        LnpLog("Setting Client Wait For ProgReady Timer in ticks --> %d\r\n", ticks);
        break;
    default:
        LnpLogError("Error: Unknown Timer Type (%d)\r\n", type);
        break;
    }
}

// Counts one timer down; true when it ran out on this tick.
static bool Expired(int& timer)
{
    // A timer at 0 is stopped, so a timer that ran out does not fire again until it is set. A
    // count of 3 gives false, false, then true.
    if (timer <= 0)
        return false;
    --timer;
    return timer < 1;
}

// Runs once per tick. It sets the heartbeat timer directly, without taking the lock itself, so the
// caller must hold the control-system lock.
void lnp_process_client_timers(ACTIVE_SOCKET_DESC* d)
{
    if (!d)
        return;
    // Running out of any of these three timers breaks the link; the heartbeat timer is handled
    // apart because it repeats.
    static const struct {
        int ACTIVE_SOCKET_DESC::*timer;
        const char* text;
    } kGiveUp[] = {
        {&ACTIVE_SOCKET_DESC::ClientConnectTimer, "Client Connect Attempt Timed Out\r"},
        {&ACTIVE_SOCKET_DESC::ClientDisconnectTimer, "Client Disconnect Timed Out\r"},
        {&ACTIVE_SOCKET_DESC::ClientProgReadyTimer, "Client Wait For ProgReady Timed Out\r"},
    };
    for (const auto& g : kGiveUp) {
        if (Expired(d->*g.timer)) {
            LnpLogError("%s", g.text);
            d->State = eSOCKET_LNP_CONNECTION_BROKEN;
            lnp_close_client_link(d);
        }
    }
    // Re-arming happens only after a run-out, so heartbeats start when Capabilities sets the first
    // count of 1 and then follow every 40 ticks.
    if (Expired(d->ClientHeartbeatTimer)) {
        SendGatewayResponse(d, eHEARTBEAT, 0, 0, 0);
        lnp_set_client_timer(d, eCLIENT_HEARTBEAT_TIMER, 40);
    }
}
