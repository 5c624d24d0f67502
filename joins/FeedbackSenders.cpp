#include "joins/FeedbackSenders.h"

#include <cstring>

#include "base/Log.h"
#include "joins/BuildVariant.h"
#include "joins/ControlEvents.h"
#include "joins/FeedbackJoinMap.h"
#include "joins/LinkAccess.h"
#include "link/Lumanet.h"

namespace {

constexpr int kLockWaitMs = 50;
constexpr int kPulseGapMs = 5;
constexpr uint32_t kFeedbackSerialFlags = 3;
constexpr uint32_t kMaxShortSerialText = 251;  // a packet Length of 255

uint32_t ValueOf(const void* p)
{
    return p ? *static_cast<const uint32_t*>(p) : 0;
}

const char* TextOf(const void* p)
{
    return p ? static_cast<const char*>(p) : "";
}

// How long a sender waits for the link's transmit lock: 50 ms, stretched on
// the control-system link over a help message pause that holds its lock on
// the link thread, so that no feedback is dropped because of the pause.
int LockWaitMs(uint32_t host)
{
    if (host == eHOST_CONTROLSYS)
        return kLockWaitMs + static_cast<int>(ControlSysHelpPauseRemainingMs());
    return kLockWaitMs;
}

// The control-system application lock. A help pause's thread may wake well
// after the pause's 500 ms on a busy machine, so the wait goes on while a
// pause still holds the link, and for 50 ms more after one ended meanwhile.
bool LockControlSys(int* waitedMs)
{
    int waitMs = LockWaitMs(eHOST_CONTROLSYS);
    *waitedMs = 0;
    for (;;) {
        const uint32_t ended = ControlSysHelpPausesEnded();
        if (oem_mutex_lock_controlsys_app(waitMs) == 0)
            return true;
        *waitedMs += waitMs;
        if (ControlSysHelpPauseInForce())
            waitMs = LockWaitMs(eHOST_CONTROLSYS);
        else if (ControlSysHelpPausesEnded() != ended)
            waitMs = kLockWaitMs;
        else
            return false;
    }
}

// The link's transmit lock: the control-system application lock, or the
// descriptor's lock hooks on the server and cloud links. A feedback that
// cannot have it within the wait is dropped, and the drop is logged.
bool LockLink(uint32_t host, ACTIVE_SOCKET_DESC* d)
{
    int waitMs = LockWaitMs(host);
    const bool locked = host == eHOST_CONTROLSYS ? LockControlSys(&waitMs)
                                                 : d->pfLock && d->pfLock(waitMs) == 0;
    if (!locked)
        LnpLogError("Feedback to host %u dropped: transmit lock not had within %d ms\r\n", host,
                    waitMs);
    return locked;
}

void UnlockLink(uint32_t host, ACTIVE_SOCKET_DESC* d)
{
    if (host == eHOST_CONTROLSYS)
        oem_mutex_unlock_controlsys_app();
    else if (d->pfUnlock)
        d->pfUnlock();
}

void ClearTx(ACTIVE_SOCKET_DESC* d)
{
    memset(d->TxBuffer, 0, sizeof d->TxBuffer);
}

void SetPath(ACTIVE_SOCKET_DESC* d, const FeedbackPlan& p)
{
    const uint32_t* c = p.containers;
    switch (p.levels) {
    case 4: SetupEncapsulationList(d, 4, p.destination, c[0], c[1], c[2], c[3]); break;
    case 3: SetupEncapsulationList(d, 3, p.destination, c[0], c[1], c[2]); break;
    case 2: SetupEncapsulationList(d, 2, p.destination, c[0], c[1]); break;
    case 1: SetupEncapsulationList(d, 1, p.destination, c[0]); break;
    default: SetupEncapsulationList(d, 0, p.destination); break;
    }
}

// Inside V2 containers a long text would make the message pass what a peer
// accepts (a Length byte above 255, a message above 262 bytes): such a text
// goes out cut to fit. Without containers the builder's own limit holds.
int BuildSerial(ACTIVE_SOCKET_DESC* d, const FeedbackPlan& plan, const char* text,
                uint32_t flags)
{
    uint32_t len = static_cast<uint32_t>(strlen(text));
    if (plan.levels > 0) {
        const uint32_t fit = kMaxShortSerialText - 3 * plan.levels;
        if (len > fit) {
            LnpLog("Feedback text of serial join %u cut from %u to %u bytes\r\n", plan.join, len,
                   fit);
            len = fit;
        }
    }
    return FormulateSerialMessage(plan.join, flags, text, len, d);
}

int SendBuilt(ACTIVE_SOCKET_DESC* d, uint32_t host)
{
    return SendLumanetPacketToServer(d, host) < 1 ? -1 : 0;
}

// v2Rules: a failed first build passes the builder's code on, and a failed
// first send ends the pair; else both give -1 and the first send is retried.
int SendPulse(ACTIVE_SOCKET_DESC* d, uint32_t host, bool v2Rules, const FeedbackPlan& plan,
              uint32_t value)
{
    const uint32_t first = value == 1 ? plan.join : plan.offJoin;
    const uint32_t second = value == 1 ? plan.offJoin : plan.join;
    SetPath(d, plan);
    int rc = FormulateDigitalMessage(first, 1, d);
    if (rc != 0)
        return v2Rules ? rc : -1;
    const int sent = SendLumanetPacketToServer(d, host);
    if (sent < 0) {
        if (v2Rules)
            return -1;
        return SendBuilt(d, host);  // one more try with the first message
    }
    oem_sleep_ms(kPulseGapMs);
    ClearTx(d);
    SetPath(d, plan);
    rc = FormulateDigitalMessage(second, 0, d);
    if (rc != 0)
        return rc;
    return SendBuilt(d, host);
}

// Everything between taking and releasing the transmit lock.
int SendLocked(ACTIVE_SOCKET_DESC* d, uint32_t host, const FeedbackRequest& req)
{
    ClearTx(d);
    JoinSet set = JoinSet::OV;
    if (host == eHOST_CONTROLSYS)
        set = ControlSysFeedbackSet(d);
    const FeedbackPlan plan = req.plan(set, req.ctx);
    const void* value = req.value;
    int rc = -1;
    switch (plan.kind) {
    case FeedbackKind::NotCarried:
        return -1;
    case FeedbackKind::NotOnV1:
        return -2;
    case FeedbackKind::Logged:
        LnpLog("%s", plan.line.c_str());
        return -1;
    case FeedbackKind::Error:
        ClearTx(d);
        LnpLogError("%s", plan.line.c_str());
        return -1;
    case FeedbackKind::Pulse:
        return SendPulse(d, host, req.v2PulseRules && set == JoinSet::V2, plan, ValueOf(value));
    case FeedbackKind::Digital:
        SetPath(d, plan);
        rc = FormulateDigitalMessage(plan.join, ValueOf(value), d);
        break;
    case FeedbackKind::Analog:
        SetPath(d, plan);
        rc = FormulateAnalogMessage(plan.join, ValueOf(value), d);
        break;
    case FeedbackKind::Serial:
        SetPath(d, plan);
        rc = BuildSerial(d, plan, TextOf(value),
                         plan.callerFlags ? (req.flags & 0xFF) : kFeedbackSerialFlags);
        break;
    }
    if (rc != 0)
        return rc;
    return SendBuilt(d, host);
}

// The display profile's look-up, as a plan of a request.
struct DisplayFeedback {
    FeedbackFamily family;
    uint32_t property;
    int n;
    uint32_t host;
};

FeedbackPlan PlanDisplayFeedback(JoinSet set, const void* ctx)
{
    const DisplayFeedback& f = *static_cast<const DisplayFeedback*>(ctx);
    return PlanFeedback(f.family, set, f.property, f.n, f.host, OEM_Current_IPID(),
                        static_cast<uint32_t>(OEM_Orvane_IPID()));
}

int SendFeedback(uint32_t host, FeedbackFamily family, uint32_t property, const void* value,
                 int n = 0, uint32_t flags = kFeedbackSerialFlags)
{
    const DisplayFeedback f{family, property, n, host};
    return SendPlannedFeedback(host, {PlanDisplayFeedback, &f, value, flags, true});
}

}  // namespace

int SendPlannedFeedback(uint32_t host, const FeedbackRequest& req)
{
    if (host > eHOST_QELTRA)
        return -1;
    ACTIVE_SOCKET_DESC* d = OEM_ConnectedHost_DataStruct(static_cast<int>(host));
    if (!d)
        return -1;
    int rc = -1;
    if (LockLink(host, d))
        rc = SendLocked(d, host, req);
    UnlockLink(host, d);
    return rc;
}

int SendLumanetPacketToServer(ACTIVE_SOCKET_DESC* desc, uint32_t host)
{
    if (!desc)
        return -1;
    const int n = desc->NumBytesUsedInTxBuffer;
    if (n < 2 || n > static_cast<int>(sizeof desc->TxBuffer))
        return -1;
    const int size = n + 4;
    if (size > kMaxLinkMessage) {
        LnpLogError("SendLumanetPacketToServer - Message too long (%d bytes), not sent\r\n", size);
        return -1;
    }
    uint8_t msg[kMaxLinkMessage] = {};
    msg[0] = 0x05;  // eDATA
    msg[1] = static_cast<uint8_t>((n + 1) >> 8);
    msg[2] = static_cast<uint8_t>(n + 1);
    msg[3] = static_cast<uint8_t>(desc->Handle >> 8);
    msg[4] = static_cast<uint8_t>(desc->Handle);
    memcpy(msg + 5, desc->TxBuffer + 1, static_cast<size_t>(n - 1));
    const int rc = OEM_SendToHost(static_cast<int>(host), desc, msg, size);
    if (rc < 1)
        LnpLogError("SendLumanetPacketToServer - Send Failed (error=%d)\r\n", rc);
    return rc;
}

int LumaroAlertFeedback(uint32_t host, uint32_t, uint32_t property, const void* value)
{
    return SendFeedback(host, FeedbackFamily::Alert, property, value);
}

int LumaroAudioFeedback(uint32_t host, uint32_t, uint32_t property, const void* value)
{
    return SendFeedback(host, FeedbackFamily::Audio, property, value);
}

int LumaroCustomizationFeedback(uint32_t host, uint32_t, uint32_t property, const char* text)
{
    return SendFeedback(host, FeedbackFamily::Customization, property, text);
}

int LumaroHelpFeedback(uint32_t host, uint32_t, uint32_t property, uint32_t flags,
                       const char* text)
{
    return SendFeedback(host, FeedbackFamily::Help, property, text, 0, flags);
}

int LumaroLampFeedback2(uint32_t host, uint32_t, uint32_t property, const void* value)
{
    return SendFeedback(host, FeedbackFamily::LampCount, property, value);
}

int LumaroLampFeedback(uint32_t, uint32_t property, const void* value, int lamp, uint32_t host)
{
    return SendFeedback(host, FeedbackFamily::Lamp, property, value, lamp);
}

int LumaroNetworkFeedback(uint32_t host, uint32_t, uint32_t property, const void* value)
{
    return SendFeedback(host, FeedbackFamily::Network, property, value);
}

int LumaroPictureFeedback(uint32_t host, uint32_t, uint32_t property, const void* value)
{
    return SendFeedback(host, FeedbackFamily::Picture, property, value);
}

int LumaroPowerFeedback(uint32_t host, uint32_t, uint32_t property, const void* value)
{
    return SendFeedback(host, FeedbackFamily::Power, property, value);
}

int LumaroSourceFeedback(uint32_t host, uint32_t, uint32_t property, const void* value, int input)
{
    return SendFeedback(host, FeedbackFamily::Source, property, value, input);
}

int LumaroStatusFeedback(uint32_t host, uint32_t, uint32_t property, const void* value)
{
    return SendFeedback(host, FeedbackFamily::Status, property, value);
}

int LumaroReservedFeedback(uint32_t, uint32_t, uint32_t, const void*)
{
    return 0;
}
