// Update requests, repeat digitals and the link-level packet handlers the
// Lumanet dispatcher calls.
#include "link/UpdateRequest.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/Log.h"
#include "link/Lumanet.h"
#include "link/OemHooks.h"

std::atomic<uint16_t> g_nLastRepeatDigitalJoin{0};
static std::mutex g_repeatJoinLock;  // guards the step from the held join to the next

namespace {
const uint32_t kRepeatTicks = 4;
const int kUpdateBufferSize = 99;
}  // namespace

int set_lnp_digital_repeat_timer(ACTIVE_SOCKET_DESC* d, int ticks, int join)
{
    if (!d)
        return 0;
    const uint16_t j = (uint16_t)join;
    int freeSlot = -1;
    for (int i = 0; i < LNP_REPEAT_TIMER_SLOTS; ++i) {
        LnpRepeatTimer& t = d->RepeatTimers[i];
        if (t.Ticks == 0) {
            freeSlot = i;
            t.Join = -1;
        } else if ((uint16_t)t.Join == j) {
            t.Ticks = (uint32_t)ticks;
            if (ticks == 0)
                t.Join = -1;
            return 1;
        }
    }
    if (ticks > 0 && freeSlot >= 0) {
        d->RepeatTimers[freeSlot] = {(uint32_t)ticks, join};
        LnpLog("Setting Timer For Join %u (SD=%d)", (unsigned)j, (int)d->Socket);
        return 1;
    }
    return 0;
}

int ProcessIncomingDigital_2(ACTIVE_SOCKET_DESC* d, uint32_t join, uint32_t value)
{
    if (!d || !d->pfLock || !d->pfUnlock)
        return -1;
    if (value != 0) {
        if (d->pfLock(10) == 0)
            set_lnp_digital_repeat_timer(d, (int)kRepeatTicks, (int)join);
        else
            LnpLogError("Error: get the mutex timeout for setting digital repeat timer");
        d->pfUnlock();
    } else {
        LnpLog("Repeating Digital Join ... Clearing Timer");
        if (d->pfLock(10) == 0)
            set_lnp_digital_repeat_timer(d, 0, (int)join);
        else
            LnpLogError("Error: get the mutex timeout for clearing digital repeat timer");
        d->pfUnlock();
    }
    // The held join is read and replaced in one step: links of several
    // threads press and release repeat digitals at once.
    std::lock_guard<std::mutex> lk(g_repeatJoinLock);
    const uint16_t held = g_nLastRepeatDigitalJoin;
    if (held == 0) {
        if (value != 1)
            LnpLog(". . . RepeatDigital Release (already released)");
        else
            g_nLastRepeatDigitalJoin = (uint16_t)join;
        return 0;
    }
    if (value != 1) {
        g_nLastRepeatDigitalJoin = 0;
        return 0;
    }
    if (held == (uint16_t)join)
        return -2;
    LnpLog(". . . RepeatDigital Implied release of %u", (unsigned)held);
    g_nLastRepeatDigitalJoin = (uint16_t)join;
    return 0;
}

int lnp_process_repeat_digital_timers(ACTIVE_SOCKET_DESC* d)
{
    if (!d)
        return 0;
    for (LnpRepeatTimer& t : d->RepeatTimers) {
        if (t.Join <= 0)
            continue;
        if (t.Ticks > 0)
            --t.Ticks;
        if (t.Ticks == 0) {
            LnpLog("Timer for join %d expired", t.Join);
            const int join = t.Join;
            t = {0, -1};
            if (const auto digital = LumanetNamedHandlers().digital)
                digital((uint32_t)join, 0, d);
        }
    }
    return 1;
}

int lnp_process_server_other_timers(ACTIVE_SOCKET_DESC*) { return 1; }

int lnp_process_server_timers(ACTIVE_SOCKET_DESC* d)
{
    if (!d)
        return 0;
    lnp_process_repeat_digital_timers(d);
    lnp_process_server_other_timers(d);
    return 1;
}

int EncapsulateLumanetPacket(ACTIVE_SOCKET_DESC* d, unsigned char* buf, int size)
{
    if (!d || !buf)
        return -1;
    const int host = Lumaro_SocketOwnerType(d);
    if (d->TxLongLength) {
        LnpLogError("(%d) EncapsulateLumanetPacket: Extended Serial Not Yet Supported", host);
        return -1;
    }
    if (size < (int)d->TxBuffer[1] + 6) {
        LnpLogError("(%d) ERROR: EncapsulateLumanetPacket Buffer Too Small", host);
        return -2;
    }
    return -3;
}

void ProcessUpdateRequestMessage(ACTIVE_SOCKET_DESC* d, int withEnd)
{
    if (!d) {
        LnpLogError("ProcessUpdateRequest - invalid socket descriptor.");
        return;
    }
    if (Lumaro_SocketOwnerType(d) < 0) {
        LnpLogError("ProcessUpdateRequest: invalid host type: %d", d->DevType);
        return;
    }
    CopyRxHierarchyToTxHierarchy(d);
    if (d->RxHierarchyCount != 0)
        SetupEncapsulationList(d, 1, (uint32_t)d->RxInnermostID, (unsigned)d->RxHierarchy[0].ID);
    else
        SetupEncapsulationList(d, 0, (uint32_t)d->RxInnermostID);
    LnpLog(" \r\nProcessUpdateRequest bSendAllClearWithEnd=%d\r\n Rx:", withEnd);
    if (d->RxPacket && d->RxPacket >= d->RxBuffer && d->RxPacket + 1 < d->RxBuffer + SOCK_RX_BUFFER_SIZE) {
        int n = d->RxPacket[1] + 2;
        const int room = (int)(d->RxBuffer + SOCK_RX_BUFFER_SIZE - d->RxPacket);
        LNP_PrintRawBuff(d->RxPacket, n < room ? n : room);
    }
    if (withEnd)
        BuildLumanetAllClearWithEnd_03h(d);
    else
        BuildLumanetAllClear_03h(d);
    unsigned char buf[kUpdateBufferSize];
    const int r = EncapsulateLumanetPacket(d, buf, sizeof(buf));
    if (r < 0)
        LnpLogError("ProcessUpdateRequest - Encapsulate LNP Error (%d)", r);
}

void ProcessControlAllOff(ACTIVE_SOCKET_DESC* d)
{
    if (!d || !d->ClientRole)
        return;
    OEM_Set_DeviceStatesOff_Notice();
    LnpLog("Host(%d):ProcessControlAllOff To Be Implemented By End User", Lumaro_SocketOwnerType(d));
}

void ProcessEndOfQueryResponseMessage(ACTIVE_SOCKET_DESC* d)
{
    LnpLog("Host(%d):EndOfQueryResponseMessage", Lumaro_SocketOwnerType(d));
}

void ProcessUnknownMessageMessage(ACTIVE_SOCKET_DESC* d)
{
    LnpLog("Host(%d):UnknownMessageMessage", Lumaro_SocketOwnerType(d));
}

void PrintRxHierarchy(ACTIVE_SOCKET_DESC* d)
{
    if (!d)
        return;
    const int n = d->RxHierarchyCount < LNP_HIERARCHY_MAX ? d->RxHierarchyCount : LNP_HIERARCHY_MAX;
    for (int i = 0; i < n; ++i) {
        const char* name;
        switch (d->RxHierarchy[i].EncapsulationMethod) {
        case 3: name = "e_PktContainer"; break;
        case 11: name = "e_PktContainerLong"; break;
        case 13: name = "e_PktComplexJoin"; break;
        case 14: name = "e_PktComplexJoinLong"; break;
        default: name = "UNKNOWN"; break;
        }
        LnpLog("    RxHierarchy[%u].ID: 0x%02X, RxHierarchy[%u].EncapsulationMethod: %s\r\n", (unsigned)i,
               (unsigned)d->RxHierarchy[i].ID, (unsigned)i, name);
    }
}

std::string LnpRawBuffText(const unsigned char* bytes, int count)
{
    std::string s = "|";
    char b[4];
    for (int i = 0; i < count; ++i) {
        snprintf(b, sizeof(b), "%02X|", bytes[i]);
        s += b;
        if (i % 16 == 15)
            s += "\r\n|";
    }
    return s + "\r\n";
}

void LNP_PrintRawBuff(const unsigned char* bytes, int count)
{
    if (bytes && count > 0 && FlagFileExists(LNP_DEBUG_FLAG))
        LnpLog("%s", LnpRawBuffText(bytes, count).c_str());
}
