// Client message processing: every whole message the control system sent.
#include <cstring>
#include <mutex>

#include "base/Log.h"
#include "link/ClientLink.h"
#include "link/LnpMessage.h"
#include "link/LnpRecv.h"
#include "link/Lumanet.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/UpdateRequest.h"

namespace {
// Changes a client timer under the control-system lock (10 ms).
void SetTimerLocked(ACTIVE_SOCKET_DESC* d, int type, int ticks, const char* timeoutText)
{
    // A result of 0 means the lock was taken within 10 ms. On a timeout the timer keeps its old
    // count and the caller is not told, as nothing is returned.
    if (oem_mutex_lock_controlsys_app(10) == 0)
        lnp_set_client_timer(d, type, ticks);
    else
        LnpLogError("%s", timeoutText);
    oem_mutex_unlock_controlsys_app();
}
const char* kConnectTimerText = "Error: get the mutex timeout for eCLIENT_CONNECT_TIMER.\r\n";
const char* kProgReadyTimerText = "Error: get the mutex timeout for eCLIENT_PROG_READY_WAIT_TIMER.\r\n";
const char* kHeartbeatTimerText = "Error: get the mutex timeout for eCLIENT_HEARTBEAT_TIMER.\r\n";

// Bits 4 and 5 of the flags select the size: 0 gives 256, 1 gives 1024, 2 gives 2048 and 3 gives
// 4096. For example, flags 0x28 hold the value 2, so 256 is shifted by 3 to 2048. The selector
// skips a shift of 1, so 512 is not a possible result.
int MaxExtendedSize(unsigned flags) { return 256 << (((flags >> 4) & 3) == 0 ? 0 : (((flags >> 4) & 3) + 1)); }

// Reads the optional flags byte at the end of a connect response and records in the descriptor
// what the link may use. Both connect response handlers call it once the server has accepted
// without asking for authentication.
void Capabilities(ACTIVE_SOCKET_DESC* d, const unsigned char* m, size_t size)
{
    // A message shorter than 7 bytes has no m[6] to read, so every option is switched off.
    if (size < 7) {
        LnpLog("Mode field ok, no Flags field\r\n");
        LnpLog("Assuming Server Does Not Support Heartbeat and RepeatDititals\r\n");
        LnpLog("Assuming Server DOES NOT Support Unicode\r\n");
        LnpLog("Assuming Server DOES NOT Support Extended Length Lumanet Packets\r\n");
        d->HeartbeatAndRepeatDigitals = d->Unicode = d->ExtendedLength = d->MaxExtendedSerialSize = 0;
        return;
    }
    const unsigned flags = m[6];
    if (flags & 0x01) {
        LnpLog("Server Supports Heartbeat and RepeatDigitals\r\n");
        // Heartbeats are sent by the timer tick, so they are agreed only when that tick is
        // running.
        if (lnp_if_timer_started()) {
            d->HeartbeatAndRepeatDigitals = 1;
            // A count of 1 runs out on the next tick. The first heartbeat then goes out at once,
            // and lnp_process_client_timers arms the later ones itself.
            SetTimerLocked(d, eCLIENT_HEARTBEAT_TIMER, 1, kHeartbeatTimerText);
        } else {
            LnpLog("Client Does Not Support Heartbeat and RepeatDigitals \r\n");
            d->HeartbeatAndRepeatDigitals = 0;
        }
    } else {
        LnpLog("Server Does Not Support Heartbeat and RepeatDititals \r\n");
        d->HeartbeatAndRepeatDigitals = 0;
    }
    // Neither branch turns Unicode on: when the server offers it, the field just keeps the 0 that
    // lnp_reset_client_desc gave it.
    if (flags & 0x04) {
        LnpLog("Server Supports Unicode\r\n");
        LnpLog("Client Does Not Support Unicode\r\n");
    } else {
        LnpLog("Server DOES NOT Support Unicode\r\n");
        d->Unicode = 0;
    }
    // Only the server's size limit is noted here. ExtendedLength is not set, and
    // HandleClientMessage discards extended packets.
    if (flags & 0x08) {
        d->MaxExtendedSerialSize = MaxExtendedSize(flags);
        LnpLog("Server Supports Extended Length Lumanet Packets (MaxTx=%d)\r\n", d->MaxExtendedSerialSize);
        LnpLog("Client Does Not Support Extended Length Lumanet Packets\r\n");
    } else {
        LnpLog("Server DOES NOT Support Extended Length Lumanet Packets\r\n");
        d->ExtendedLength = 0;
        d->MaxExtendedSerialSize = 0;
    }
}

void Established(ACTIVE_SOCKET_DESC* d)
{
    d->State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
    OEM_GetControlSystemConnected_Notice(1);
    LnpLog("-->eSOCKET_LNP_CONNECTION_ESTABLISHED\r\n");
}

// Stops the handling: the link is broken and given up.
int GiveUp(ACTIVE_SOCKET_DESC* d)
{
    // Emptying the receive buffer drops whatever followed this message, since there is no link
    // left to answer on. The non-zero result stops the handling of the buffer.
    d->State = eSOCKET_LNP_CONNECTION_BROKEN;
    d->NumBytesInRxBuffer = 0;
    lnp_close_client_link(d);
    return 1;
}

// The control system speaks first: the connect request goes out only in answer to a message saying
// that its program is ready.
int OnProgramReady(ACTIVE_SOCKET_DESC* d, const unsigned char* m, size_t size)
{
    LnpLog("\r\nRx:ePROGRAM_READY: socket-> %d\r\n", (int)d->Socket);
    if (!d->ClientRole) {
        LnpLog("Rx:ePROGRAM_READY from Client!!!\r\n");
        return 0;
    }
    // A count of 0 stops a timer, because the tick skips counts that are not positive. The same
    // holds for the other timers set to 0 here.
    SetTimerLocked(d, eCLIENT_CONNECT_TIMER, 0, kConnectTimerText);
    // The size is tested first because a message of bare header length has no status byte at m[3].
    if (size >= 4 && m[3] == 2) {
        SetTimerLocked(d, eCLIENT_PROG_READY_WAIT_TIMER, 0, kProgReadyTimerText);
        // The request type decides which answer comes back: a room connection is answered through
        // OnRoomConnectResponse, a direct one through OnConnectResponse.
        SendGatewayResponse(d, d->RoomMode ? eDEVICEROUTER_CONNECT : eCONNECT, 0, 0, 0);
    } else {
        LnpLog("Rx:ePROGRAM_READY Did not receive 'Program Ready in status'\r\n");
        // The program is still starting, so the link stays open for another 1200 ticks. A later
        // ready message stops this count; if it runs out, the tick closes the link.
        SetTimerLocked(d, eCLIENT_PROG_READY_WAIT_TIMER, 1200, kProgReadyTimerText);
    }
    return 0;
}

int OnConnectResponse(ACTIVE_SOCKET_DESC* d, unsigned char* m, size_t size)
{
    LnpLog("\r\nRx:eCONNECT_RESPONSE \r\n");
    // A direct connection works with handle 0, which is also what the authentication request then
    // carries.
    d->Handle = 0;
    SetTimerLocked(d, eCLIENT_CONNECT_TIMER, 0, kConnectTimerText);
    if (size != 6 && size != 7) {
        LnpLogError("Invalid Message Size (%u)\r\n", (unsigned)size);
        LnpLogError("eCONNECT_RESPONSE - Invalid Size (%u)\r\n", (unsigned)size);
        return 0;
    }
    m[3] = m[4] = 0;  // the handle the server offered is not used
    const unsigned mode = m[5];
    // Bit 0x40 is tested before the mode as a whole, so a mode of 0x42 asks for authentication and
    // is not taken as a rejection. This path leaves without establishing the link;
    // OnAuthenticateResponse does that once the server has accepted.
    if ((mode & 0x40) || authentication_on) {
        LnpLog("Server has requested Authentication\r\n");
        if (d->SSLOn)
            HandleAuthenticationRequestFromServerConnectRespModeBit(d);
        else
            LnpLog("SSL is disabled and the server's credential is not sent.\r\n");
        return 0;
    }
    // With the authentication bit ruled out, only mode 0 is an acceptance. The link is closed on
    // any other value, and the 1 returned stops the handling of the buffer.
    if (mode != 0) {
        LnpLogError("connection rejected by server (Mode=%d)\r\n", (int)mode);
        lnp_close_client_link(d);
        return 1;
    }
    Capabilities(d, m, size);
    if (!SendUpdateRequest(d))
        LnpLogError("Update Request Send Failed\r\n");
    LnpLog("Tx: UpdateRequest \r\n");
    Established(d);
    return 0;
}

int OnAuthenticateResponse(ACTIVE_SOCKET_DESC* d, const unsigned char* m, size_t size)
{
    LnpLog("\r\nRx:eAUTHENTICATE_RESPONSE\r\n");
    // The size test must stay first, as m[5] exists only from 6 bytes on. Any non-zero value there
    // counts as accepted.
    if (size < 6 || m[5] == 0) {
        LnpLogError("Authentication Failed\r\n");
        return GiveUp(d);
    }
    if (!SendUpdateRequest(d)) {
        LnpLogError("Update Request Send Failed after authentication is done.\r\n");
        lnp_close_client_link(d);
        return 1;
    }
    LnpLog("Tx: UpdateRequest after authentication is done.\r\n");
    Established(d);
    return 0;
}

int OnRoomConnectResponse(ACTIVE_SOCKET_DESC* d, const unsigned char* m, size_t size)
{
    LnpLog("\r\nRx:eDEVICEROUTER_CONNECT_RESPONSE \r\n");
    SetTimerLocked(d, eCLIENT_CONNECT_TIMER, 0, kConnectTimerText);
    if (size < 6)
        return 0;
    // Stored before the authentication step below, which sends this handle back to the server.
    d->Handle = (uint16_t)LnpGetU16(m + 3);
    const unsigned mode = m[5];
    // A handle with its top bit set is an error code: 0xFFFF reads as -1 and is refused, while
    // 0x7FFF is still a valid handle.
    if ((int16_t)d->Handle < 0) {
        LnpLogError("KX7 connection error - Handler = %d\r\n", (int)(int16_t)d->Handle);
        if (mode != 0)
            LnpLogError("KX7 connection rejected by server (Mode=%d)\r\n", (int)mode);
        lnp_close_client_link(d);
        return 1;
    }
    if (d->SSLOn && ((mode & 0x40) || authentication_on)) {
        LnpLog("(KX7)Server has requested Authentication and SSL is enabled\r\n");
        HandleAuthenticationRequestFromServerConnectRespModeBit(d);
        LnpLog("Sent Authentication data to (KX7)Server.\r\n");
        return 0;
    }
    Capabilities(d, m, size);
    Established(d);
    if (!SendUpdateRequest(d)) {
        LnpLogError("Update Request Send Failed after KX-7 connection response.\r\n");
        lnp_close_client_link(d);
        return 1;
    }
    LnpLog("Tx: UpdateRequest after KX-7 connection response.\r\n");
    return 0;
}

void NoteV2Symbol(ACTIVE_SOCKET_DESC* d, const unsigned char* m, size_t size)
{
    // Layout used here: m[5] counts the bytes after it, m[6] and m[7] mark a configuration string,
    // and the text starts at m[10].
    if (size < 8 || m[6] != 0x1C || m[7] != 0x05)
        return;
    LnpLog("Received device configuration string parameter\r\n");
    // Keeps the unsigned size - 10 below from wrapping round to a huge length.
    if (size < 10)
        return;
    const char* text = (const char*)m + 10;
    const size_t avail = size - 10;
    // Each length test guards its memcmp, so a short text is never compared beyond the end of the
    // message.
    const bool v2 = (avail >= 5 && memcmp(text, "2,LMD", 5) == 0) || (avail >= 7 && memcmp(text, "2,LMAVR", 7) == 0);
    if (!v2)
        return;
    {
        // The display's reports read the flag on another thread.
        std::lock_guard<std::recursive_mutex> sl(d->SendLock);
        d->UseV2Symbol = 1;
    }
    memset(g_szControlSysV2Symbol, 0, sizeof(g_szControlSysV2Symbol));
    // The count at m[5] includes the four bytes before the text: 24 means 20 bytes of text. A
    // count below 4 gives 0 instead of wrapping. The length is then cut to the symbol's limit and
    // to the bytes really received, as the count comes from the other side.
    size_t n = m[5] >= 4 ? (size_t)m[5] - 4 : 0;
    if (n > LNP_V2_SYMBOL_SIZE)
        n = LNP_V2_SYMBOL_SIZE;
    if (n > avail)
        n = avail;
    memcpy(g_szControlSysV2Symbol, text, n);
    LnpLog("Connected V2 symbol found on Control System\r\n");
}

int OnData(ACTIVE_SOCKET_DESC* d, unsigned char* m, size_t size)
{
    LnpLog("\r\nRx:eDATA\r\n");
    NoteV2Symbol(d, m, size);
    // Wait for the lock while the link is up: a command from the control
    // system is never dropped because a feedback sender held the lock.
    while (oem_mutex_lock_controlsys_app(10) != 0) {
        // Each attempt waits up to 10 ms. Only a stopping service or a closed socket ends the
        // retries, and the message is then given up.
        if (g_bExit || d->Socket < 0) {
            LnpLogError("Error: get the mutex timeout for ParseDeviceMessage.\r\n");
            oem_mutex_unlock_controlsys_app();
            return 0;
        }
    }
    int r = 0;
    // When the hand-over takes the message, it is not parsed here as well. Both run under the
    // control-system lock.
    if (!LnpHandOverEData(d, m, size))
        r = ParseLumanetEData(d, m, (uint32_t)size);
    oem_mutex_unlock_controlsys_app();
    // A message that fails to parse is only logged; the 0 returned lets the messages after it in
    // the buffer be handled.
    if (r != 0)
        LnpLogError("Rx:eDATA:  Packet Parse FAILED (error=%d)\r\n\r\n", r);
    return 0;
}

int HandleClientMessage(ACTIVE_SOCKET_DESC* d, unsigned char* m, size_t size)
{
    // Heartbeats are not dumped, and messages that carry credentials are dumped only up to their
    // header, which keeps their contents out of the log.
    if (m[0] != eHEARTBEAT)
        LNP_PrintRawBuff(m, LnpCarriesCredentials(m[0]) ? LNP_HEADER_SIZE : (int)size);
    switch (m[0]) {
    case eDUMMY:
        LnpLog("\r\nRx:eDUMMY ... Discarding\r\n");
        return 0;
    case eCONNECT_RESPONSE:
        return OnConnectResponse(d, m, size);
    case eDISCONNECT:
        LnpLog("\r\nRx:eDISCONNECT from Server\r\n");
        // The answer repeats the handle the server sent. The state becomes broken, but the 0
        // returned lets the rest of the buffer be handled, unlike the response case below, which
        // gives the link up.
        SendGatewayResponse(d, eDISCONNECT_RESPONSE, (int)LnpHandleOf(m, size), 0, 0);
        d->State = eSOCKET_LNP_CONNECTION_BROKEN;
        return 0;
    case eDISCONNECT_RESPONSE:
        LnpLog("\r\nRx:eDISCONNECT_RESPONSE\r\n");
        LnpLog("-->eSOCKET_LNP_CONNECTION_BROKEN\r\n");
        return GiveUp(d);
    case eDATA:
        return OnData(d, m, size);
    case eAUTHENTICATE_RESPONSE:
        return OnAuthenticateResponse(d, m, size);
    case eHEARTBEAT:
        // Lumaro_GetConnectToHost_Request sets ClientRole, so on such a link a heartbeat is
        // dropped unanswered. Otherwise the message is sent back as it came, with only its type
        // changed.
        if (!d->ClientRole && d->HeartbeatAndRepeatDigitals) {
            m[0] = eHEARTBEAT_RESPONSE;
            OEM_SendToHost(eHOST_CONTROLSYS, d, m, (int)size);
        }
        return 0;
    case eHEARTBEAT_RESPONSE:
        LnpLog("\r\nRx LNP Client(cs) eHEARTBEAT_RESPONSE - No action taken\r\n");
        lnp_note_heartbeat_response(d);
        return 0;
    case ePROGRAM_READY:
        return OnProgramReady(d, m, size);
    case eDATA_EXTENDED_LEN:
        LnpLog("\r\nRx:eDATA_EXTENDED_LEN  Extended Length Packets Not Supported\r\n");
        return 0;
    case eDEVICEROUTER_CONNECT_RESPONSE:
        return OnRoomConnectResponse(d, m, size);
    default:
        LnpLog("Rx:Unknown LNP Message Type (0x%X)\r\n", m[0]);
        return 0;
    }
}

// ctx: where to note that an update request was among the messages.
int SplitClientMessage(ACTIVE_SOCKET_DESC* d, unsigned char* m, size_t size, void* ctx)
{
    // Tested before the handling, which may change the message's bytes or give the link up; the
    // request counts in either case.
    if (LnpIsUpdateRequest(m, size))
        *static_cast<bool*>(ctx) = true;
    return HandleClientMessage(d, m, size);
}
}  // namespace

int lnp_handle_client_message(ACTIVE_SOCKET_DESC* d, unsigned char* msg, size_t size)
{
    // The handlers read the type at m[0] unchecked, so anything shorter than a header is turned
    // away here with 0, the same result as a handled message.
    return (d && msg && size >= LNP_HEADER_SIZE) ? HandleClientMessage(d, msg, size) : 0;
}

int HandleAuthenticationRequestFromServerConnectRespModeBit(ACTIVE_SOCKET_DESC* d)
{
    // Only a positive result counts as sent; 0 and negative values are logged as failures and
    // passed on.
    const int r = SendGatewayResponse(d, eAUTHENTICATE, d->Handle, 0, 0);
    if (r > 0)
        return r;
    LnpLogError("HandleAuthenticationRequestFromServerConnectRespModeBit Call to SendGatewayResponse failed\r\n");
    return r;
}

bool Lumaro_ProcLNP_ClientMsg(ACTIVE_SOCKET_DESC* desc)
{
    bool updateRequest = false;
    // SplitClientMessage sets the flag through this pointer. It stays false for a null descriptor,
    // and ClientServiceThread uses it to report the link online.
    if (desc)
        LnpSplitRxBuffer(desc, SplitClientMessage, &updateRequest);
    return updateRequest;
}
