// The cloud link's session: message builder, receive parser, timer, session
// start and the receive passes of its message thread.
#include "link/CloudLink.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "base/Log.h"
#include "base/SockUtil.h"
#include "link/DisplayExit.h"
#include "link/LnpMessage.h"
#include "link/Lumanet.h"
#include "link/OemHooks.h"
#include "link/SdkHostImports.h"
#include "link/SdkSettings.h"

namespace {
const int kSkyqHeartbeatSlot = 3;
const uint32_t kSkyqHeartbeatTicks = 120;
const uint32_t kSkyqConnectWaitTicks = 80;
const int kSkyqMissLimit = 4;
const size_t kIdentifierNameMax = 248;  // host-name bytes of the identifier
const int kPassWaitMs = 100;     // wait for bytes before each pass
const int kOnlineIdleMs = 500;   // after an empty pass while online
}  // namespace

// ---- descriptor steps ----------------------------------------------------

bool lnp_check_skyq_ipid(int hostType, int ipid) { return hostType == eHOST_QELTRA && ipid == 2; }

void lnp_set_skyq_broken(ACTIVE_SOCKET_DESC* desc)
{
    desc->State = eSOCKET_LNP_CONNECTION_BROKEN;
    OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, desc);
}

void lnp_set_skyq_timer(ACTIVE_SOCKET_DESC* desc, int slot, uint32_t ticks)
{
    if (slot == kSkyqHeartbeatSlot)
        desc->RepeatTimers[slot].Ticks = ticks;
}

void lnp_reset_skyq_desc(ACTIVE_SOCKET_DESC* desc)
{
    std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
    const LnpLockHook lock = desc->pfLock;
    const LnpUnlockHook unlock = desc->pfUnlock;
    desc->ClearFields();
    desc->Socket = -1;
    desc->State = eSOCKET_LNP_CONNECTION_BROKEN;
    desc->pfLock = lock;
    desc->pfUnlock = unlock;
    lnp_reset_desc_common(desc);
}

void lnp_process_skyq_lnpmsg_timers(ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return;
    LnpRepeatTimer& t = desc->RepeatTimers[kSkyqHeartbeatSlot];
    if (t.Ticks == 0 || --t.Ticks > 0)
        return;
    if (desc->State != eSOCKET_LNP_CONNECTION_ESTABLISHED) {
        // The wait for the node's connect ran out.
        LnpLogError("Error: Remote Qeltra LNP node failed to connect\r");
        lnp_set_skyq_broken(desc);
        return;
    }
    if (++desc->MissedHeartbeats >= kSkyqMissLimit) {
        LnpLogError("Error: Remote Qeltra LNP node does not response to the heart beat message\r");
        lnp_set_skyq_broken(desc);
        return;
    }
    lnp_send_skyq_resp(desc, eHEARTBEAT, 0, 0, -1);
    t.Ticks = kSkyqHeartbeatTicks;
}

int lnp_send_skyq_resp(ACTIVE_SOCKET_DESC* desc, int type, int handle, int value, int flags)
{
    if (!desc)
        return -1;
    unsigned char m[LNP_HEADER_SIZE + 4 + 6 + kIdentifierNameMax] = {0};
    int size = 0;
    if (type == eCLOUD_SOCKET_IDENTIFIER) {
        if (desc->DevType != LNP_DEVTYPE_CLOUD)
            return -1;
        m[4] = 0x02;
        memcpy(m + 7, OEM_IPv4MACAddress(), 6);
        const char* host = OEM_Hostname();
        const size_t hl = host ? strnlen(host, kIdentifierNameMax) : 0;
        if (hl)
            memcpy(m + 13, host, hl);
        size = (int)(13 + hl);
        m[0] = (unsigned char)type;
        LnpPutU16(m + 1, (unsigned)(size - LNP_HEADER_SIZE));
    } else {
        size = LnpFormatShortMessage(m, type, handle, value, flags);
        if (size == 0) {
            LnpLogError("(%d)lnp_send_skyq_resp - Unknown response type (%d)\r\n", eHOST_QELTRA, type);
            return -1;
        }
    }
    const int r = OEM_SendToHost(eHOST_QELTRA, desc, m, size);
    if (r < 0)
        LnpLogError("(%d)lnp_send_skyq_resp - Send Failed (error=%d)\r\n", eHOST_QELTRA, r);
    return r;
}

void lnp_send_skyq_farewell(ACTIVE_SOCKET_DESC* desc, unsigned gen)
{
    static const unsigned char kFarewell[6] = {eDISCONNECT, 0x00, 0x03, 0x00, 0x00, 0x02};
    // A later link takes the descriptor under this lock: checked and sent
    // in one step.
    std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
    if (desc->HoldsConnection(gen))
        OEM_SendToHost(eHOST_QELTRA, desc, kFarewell, sizeof(kFarewell));
}

// ---- receive parser ------------------------------------------------------

namespace {
// What the parser saw in one pass that the session acts on.
struct ParseNotes {
    bool updateRequest = false;  // an eDATA carrying the node's update request
};

int OnConnect(ACTIVE_SOCKET_DESC* d, const unsigned char* m, size_t size)
{
    LnpLog("\r\n(%d)Rx eCONNECT \r\n", eHOST_QELTRA);
    if (d->ClientRole)
        return 0;
    const LnpConnectRequest req = LnpReadConnect(m, size);
    bool refuse = req.length < 7;
    if (!lnp_check_skyq_ipid(Lumaro_SocketOwnerType(d), (int)req.ipid)) {
        LnpLogError("Invalid IPId (0x%02X)!!!\r\n", req.ipid);
        refuse = true;
    }
    const int mode = authentication_on ? (d->SSLOn ? 0x40 : 2) : 0;
    d->LocalIPID = (uint16_t)req.ipid;
    const int flags = LnpTakeConnectOptions(d, req);
    if (!refuse && mode != 2) {
        lnp_send_skyq_resp(d, eCONNECT_RESPONSE, 0, mode, flags);
        d->State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
        LnpLog("(%d)-->eSOCKET_LNP_CONNECTION_ESTABLISHED\r\n", eHOST_QELTRA);
        return 0;
    }
    if (d->HeartbeatAndRepeatDigitals)
        lnp_send_skyq_resp(d, eCONNECT_RESPONSE, 0xFFFF, 2, flags);
    else
        lnp_send_skyq_resp(d, eDISCONNECT_RESPONSE, 0xFFFF, 2, -1);
    LnpLog("(%d)-->eSOCKET_LNP_CONNECTION_BROKEN:GATEWAY_CONNECTION_REJECTED\r\n", eHOST_QELTRA);
    lnp_set_skyq_broken(d);
    return 1;
}

int OnData(ACTIVE_SOCKET_DESC* desc, unsigned char* msg, size_t size, ParseNotes* notes)
{
    if (!desc->pfLock || !desc->pfUnlock) {
        LnpLogError("(%d)Rx:eDATA:  Packet Parse FAILED (No mutex protection)\r\n\r\n", eHOST_QELTRA);
        return 0;
    }
    if (LnpIsUpdateRequest(msg, size))
        notes->updateRequest = true;
    int r = 0;
    if (desc->pfLock(10) == 0) {
        if (!LnpHandOverEData(desc, msg, size))
            r = ParseLumanetEData(desc, msg, (uint32_t)size);
    } else {
        LnpLogError("(%d)Error: get the mutex timeout for ParseDeviceMessage at LNP server.\r\n", eHOST_QELTRA);
    }
    desc->pfUnlock();
    if (r != 0)
        LnpLogError("(%d)Rx:eDATA:  Packet Parse FAILED (error=%d)\r\n\r\n", eHOST_QELTRA, r);
    return 0;
}

// The node's credentials: only the message's own bytes are handed on, and
// neither they nor the result's reason reach a log.
int OnAuthenticate(ACTIVE_SOCKET_DESC* desc, const unsigned char* msg, size_t size)
{
    const std::string text = size > 5 ? std::string((const char*)msg + 5, size - 5) : std::string();
    const int valid = OEM_ValidateUserLocal(text.c_str());
    lnp_send_skyq_resp(desc, eAUTHENTICATE_RESPONSE, (int)LnpHandleOf(msg, size), valid ? 4 : 0, -1);
    return 0;
}

int HandleCloudMessage(ACTIVE_SOCKET_DESC* desc, unsigned char* msg, size_t size, void* ctx)
{
    // Any message of the node answers the heartbeats sent so far; with
    // heartbeats agreed it also starts the count-down again.
    if (desc->HeartbeatAndRepeatDigitals)
        lnp_set_skyq_timer(desc, kSkyqHeartbeatSlot, kSkyqHeartbeatTicks);
    if (desc->MissedHeartbeats) {
        desc->MissedHeartbeats = 0;
        LnpLog("\r\nRx(%d): heartbeat repsonse equivalent\r\n", eHOST_QELTRA);
    }
    switch (msg[0]) {
    case eDUMMY:
        return 0;
    case eCONNECT:
    case eALTERNATE_CONNECT:
        return OnConnect(desc, msg, size);
    case eDISCONNECT:
        lnp_send_skyq_resp(desc, eDISCONNECT_RESPONSE, (int)LnpHandleOf(msg, size), 0, -1);
        desc->NumBytesInRxBuffer = 0;
        lnp_set_skyq_broken(desc);
        return 1;
    case eDATA:
        return OnData(desc, msg, size, static_cast<ParseNotes*>(ctx));
    case eAUTHENTICATE:
        return OnAuthenticate(desc, msg, size);
    case eHEARTBEAT:
        if (desc->HeartbeatAndRepeatDigitals) {
            msg[0] = eHEARTBEAT_RESPONSE;
            OEM_SendToHost(eHOST_QELTRA, desc, msg, (int)size);
        }
        return 0;
    case eHEARTBEAT_RESPONSE:
        lnp_note_heartbeat_response(desc);
        return 0;
    case ePROGRAM_READY:
        LnpLog("(%d)Rx:ePROGRAM_READY\r\n", eHOST_QELTRA);
        return 0;
    case eDATA_EXTENDED_LEN:
        LnpLog("Rx:eDATA_EXTENDED_LEN  Extended Length Packets Not Supported");
        return 0;
    case eSKYQ_REDIRECT:
        // The link is gone with it: what follows in the buffer has no link
        // to answer on.
        desc->NumBytesInRxBuffer = 0;
        lnp_set_skyq_broken(desc);
        return 1;
    default:
        LnpLogError("(%d)Rx:Unknown LNP Message Type (0x%X)\r\n", eHOST_QELTRA, msg[0]);
        return 0;
    }
}

// Parses what the receive buffer holds; true when it held an update request.
bool Parse(ACTIVE_SOCKET_DESC* desc)
{
    ParseNotes notes;
    LnpSplitRxBuffer(desc, HandleCloudMessage, &notes);
    return notes.updateRequest;
}

// Parses under the link's lock (the timer tick works on the same
// descriptor), taken with the session's own hooks, only while the
// descriptor still holds the session's connection (gen); true when an
// update request was seen.
bool ParseUnderLock(ACTIVE_SOCKET_DESC* desc, unsigned gen, LnpLockHook lock, LnpUnlockHook unlock)
{
    const LnpHeldParse done = LnpParseHeld(desc, gen, lock, unlock, g_lnpTimings.cloudParseLockMs, Parse);
    if (!done.locked)
        LnpLogError("(%d)Error: get the mutex timeout for ParseDeviceMessage at LNP server.\r\n", eHOST_QELTRA);
    return done.updateRequest;
}

// The session comes online with the node's first update request: true when
// it did now. gen (when given): the session's connection; once a later link
// has taken the descriptor (after the parse let the lock go), the online
// state and its report are that link's, and nothing is set or reported. A
// session its own messages tore down still reports its online (and later
// its end) to the display; beforeOnline (the link's status) runs only while
// the descriptor holds the session.
bool ComeOnline(ACTIVE_SOCKET_DESC* desc, const unsigned* gen, bool updateRequest, void (*beforeOnline)())
{
    if (!updateRequest)
        return false;
    {
        // A later link takes the descriptor under the send lock.
        std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
        if (gen && !desc->NotTakenSince(*gen))
            return false;
        if (desc->CloudOnline.exchange(true))
            return false;
        if (beforeOnline && (!gen || desc->HoldsConnection(*gen)))
            beforeOnline();
    }
    LumaroCallback(desc, nullptr, -1);
    return true;
}
}  // namespace

void Lumaro_ProcLNP_QeltraMsg(ACTIVE_SOCKET_DESC* desc)
{
    ComeOnline(desc, nullptr, Parse(desc), nullptr);
}

// ---- message thread's receive passes -------------------------------------

void LnpCloudSetBeforeParseHook(LnpBeforeReadHook hook) { LnpSetBeforeParseHook(hook); }

LnpCloudReceiver::LnpCloudReceiver(ACTIVE_SOCKET_DESC* desc, int sock, unsigned gen)
    : m_desc(desc), m_sock(sock), m_gen(gen)
{
    SetNonBlock(sock);
    // The session's lock hooks, taken while the descriptor is still its own:
    // a later link's claim clears them in the descriptor (under the send
    // lock), and this thread may wait for the lock after that.
    std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
    if (desc->NotTakenSince(gen)) {
        m_lock = desc->pfLock;
        m_unlock = desc->pfUnlock;
    }
}

LnpCloudReceiver::Pass LnpCloudReceiver::Next(void (*beforeOnline)())
{
    ACTIVE_SOCKET_DESC* d = m_desc;
    // Records TLS already holds count as data: they end the wait at once.
    LnpWaitForData(d, m_sock, kPassWaitMs);
    if (!d->HoldsConnection(m_gen))
        return TornDown();
    // Checked again in one step with the read: a teardown on another thread
    // (the command handler's close, the timer tick) may come in between.
    const int r = RecvAndPreDealHeld(m_sock, d, m_counters, m_gen, m_online);
    if (r > 0) {
        const bool updateRequest = ParseUnderLock(d, m_gen, m_lock, m_unlock);
        if (ComeOnline(d, &m_gen, updateRequest, beforeOnline))
            m_online = true;
    }
    if (r < 0) {
        if (!d->HoldsConnection(m_gen))
            return TornDown();
        if (m_counters.idle >= LNP_UNFRAMED_IDLE_LIMIT) {
            LnpLogError("SKYQ read wait 30 times, exit current pthread");
            return Pass::kIdleLimit;
        }
        LnpLogError("Qeltra Remote socket closed");
        return Pass::kPeerClosed;
    }
    if (r == 0) {
        LnpLog(m_online ? "SKYQ readStatus ==0 bSKYQ_ConnectStatus=1 need sleep 500 ms"
                        : "SKYQ readStatus ==0 bSKYQ_ConnectStatus=0 need sleep 100 ms");
        LnpWaitForData(d, m_sock, m_online ? kOnlineIdleMs : kPassWaitMs);
    }
    // A teardown (here among the messages, or on another thread) released
    // the descriptor; a later link may hold it by now, even on this socket's
    // number.
    if (!d->HoldsConnection(m_gen))
        return TornDown();
    return Pass::kGoOn;
}

LnpCloudReceiver::Pass LnpCloudReceiver::TornDown()
{
    LnpLogError("Qeltra Rx:eDISCONNECT,Socketd == INVALID_SOCKET Remote socket closed");
    return Pass::kTornDown;
}

// ---- session start -------------------------------------------------------

int Lumaro_GetQeltraLNP_Handler_Ready(ACTIVE_SOCKET_DESC* desc, uint32_t, int, int sock, ssl_st* ssl)
{
    if (!lnp_if_timer_started()) {
        LnpLogError("Error: Lumaro LNP Application timer is not started yet.\r");
        return -1;
    }
    if (!OEM_QeltraInCloud_Enabled()) {
        LnpLogError("Error: SKYQ interface is NOT enabled.\r");
        return -1;
    }
    if (!desc)
        return -1;
    if (!desc->pfLock || !desc->pfUnlock) {
        LnpLogError("QeltraLNP_Handler: no mutex provided!!!\r");
        return -1;
    }
    if (!LnpCloudTakesSession(ssl))
        return -1;
    lnp_reset_skyq_desc(desc);
    {
        std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
        desc->Socket = sock;
        desc->ClientRole = 0;
        desc->InUse = 1;
        desc->DevType = LNP_DEVTYPE_CLOUD;
        desc->SSLOn = ssl ? 1 : 0;
        desc->pSSL = ssl;
    }
    if (LnpCloudGreet(desc) != 0)
        return -1;
    desc->State = eSOCKET_WAIT_FOR_CONNECT_MSG;
    LnpLog("QeltraLNP_Handler is Ready: -->eSOCKET_WAIT_FOR_CONNECT_MSG\r");
    lnp_set_skyq_timer(desc, kSkyqHeartbeatSlot, kSkyqConnectWaitTicks);
    LnpLog("QeltraLNP_Handler: Start the SKYQ LNP connect timeout count down....\r");
    return 0;
}
