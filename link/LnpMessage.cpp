#include "link/LnpMessage.h"

#include <cstdio>
#include <cstring>
#include <vector>
#include <arpa/inet.h>

#include "base/Log.h"
#include "link/LnpDesc.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/ClientLink.h"
#include "link/UpdateRequest.h"

std::atomic<int> g_bClientLinkDropped{0};

int FormatControlPacket(int subtype, unsigned char* buf, int size)
{
    if (!buf || size < 8)
        return -1;
    memcpy(buf, kLnpUpdateRequest, 7);
    buf[7] = (unsigned char)(subtype & 0xFF);
    return 8;
}

int SendUpdateRequest(ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return 0;
    unsigned char buf[100];
    if (FormatControlPacket(0, buf, sizeof(buf)) != 8) {
        LnpLogError("SendUpdateRequest - FormatControlPacket Failed\r");
        return 0;
    }
    const int r = OEM_SendToHost(eHOST_CONTROLSYS, desc, buf, 8);
    if (r <= 0) {
        LnpLogError("Update Request Send Failed(error = %d)\r\n", r);
        return 0;
    }
    return 1;
}

// Writes up to LNP_CRED_PART_MAX characters of user ':' password at out;
// returns the bytes written, or -1 when a getter fails (which is logged by
// the caller). Nothing of it is ever logged.
static int PutCredentials(unsigned char* out, const char* whatUser, const char* whatPwd)
{
    char user[LNP_CRED_PART_MAX + 1] = {0};
    char pwd[LNP_CRED_PART_MAX + 1] = {0};
    uint16_t ul = 0, pl = 0;
    if (OEM_Get_LumaroDev_Username(user, sizeof(user), &ul) != 1) {
        LnpLogError("%s", whatUser);
        return -1;
    }
    if (OEM_Get_LumaroDev_Password(pwd, sizeof(pwd), &pl) != 1) {
        LnpLogError("%s", whatPwd);
        return -1;
    }
    memcpy(out, user, ul);
    out[ul] = ':';
    memcpy(out + ul + 1, pwd, pl);
    return ul + 1 + pl;
}

static void PutText(unsigned char* out, size_t size, const char* text)
{
    if (text)
        memcpy(out, text, strnlen(text, size));
}

// The state and the connect timer the tick counts down, under the control
// system's application lock the tick holds.
static void ArmConnect(ACTIVE_SOCKET_DESC* desc)
{
    const ControlSysAppHold hold;
    desc->HeartbeatAndRepeatDigitals = 1;
    desc->State = eSOCKET_WAIT_FOR_CONNECT_RESPONSE;
    lnp_set_client_timer(desc, eCLIENT_CONNECT_TIMER, 120);
}

static int BuildRoomConnect(ACTIVE_SOCKET_DESC* desc, unsigned char* m)
{
    size_t len = LNP_KX7_CONNECT_BASE_LEN;
    uint32_t flags = 1;
    LnpPutU16(m + 3, OEM_Current_IPID());
    m[5] = 0x40;
    desc->HeartbeatAndRepeatDigitals = 1;
    if (desc->SSLOn) {
        const int cl = PutCredentials(m + 216, "SendGatewayResponse::KX-7 connect Call GetUsername failed",
                                      "SendGatewayResponse::KX-7 connect Call GetPassword failed");
        if (cl > 0) {
            LnpPutU16(m + 214, (unsigned)cl);
            flags |= 2;
            len += (size_t)cl;
        } else {
            memset(m + 216, 0, 2 * LNP_CRED_PART_MAX + 1);
        }
    }
    m[8] = (unsigned char)(flags >> 24);
    m[9] = (unsigned char)(flags >> 16);
    m[10] = (unsigned char)(flags >> 8);
    m[11] = (unsigned char)flags;
    const unsigned char* mac = OEM_IPv4MACAddress();
    if (mac)
        memcpy(m + 12, mac, 6);
    else
        LnpLog("KX7 connect request: MAC is missing.\r");
    const char* model = OEM_DeviceModel();
    if (model)
        PutText(m + 68, 50, model);
    else
        LnpLog("KX7 connect request: DeviceModel is missing.\r");
    const char* make = OEM_DeviceMake();
    if (make)
        PutText(m + 18, 50, make);
    else
        LnpLog("KX7 connect request: DeviceMake is missing.\r");
    const char* room = OEM_Current_RoomID();
    if (room && *room)
        PutText(m + 118, 32, room);
    else
        LnpLog("KX7 connect request: RoomID is missing.\r");
    const char* host = OEM_Hostname();
    if (host && *host)
        PutText(m + 150, 64, host);
    else
        LnpLog("KX7 connect request: Hostname is missing.\r");
    m[0] = eDEVICEROUTER_CONNECT;
    LnpPutU16(m + 1, (unsigned)len);
    ArmConnect(desc);
    return (int)len + LNP_HEADER_SIZE;
}

int LnpFormatShortMessage(unsigned char* m, int type, int handle, int value, int flags)
{
    int size = 0;
    switch (type) {
    case eCONNECT_RESPONSE:
        LnpPutU16(m + 3, (unsigned)handle);
        m[5] = (unsigned char)value;
        if (flags >= 0) {
            m[6] = (unsigned char)flags;
            size = 7;
        } else {
            size = 6;
        }
        break;
    case eDISCONNECT:
    case eAUTHENTICATE_RESPONSE:
        LnpPutU16(m + 3, (unsigned)handle);
        m[5] = (unsigned char)value;
        size = 6;
        break;
    case eDISCONNECT_RESPONSE:
        LnpPutU16(m + 3, (unsigned)handle);
        LnpPutU16(m + 5, (unsigned)value);
        size = 7;
        break;
    case eHEARTBEAT:
    case eHEARTBEAT_RESPONSE:
        LnpPutU16(m + 3, (unsigned)handle);
        size = 5;
        break;
    case ePROGRAM_READY:
        m[3] = (unsigned char)value;
        size = 4;
        break;
    default:
        return 0;
    }
    m[0] = (unsigned char)type;
    LnpPutU16(m + 1, (unsigned)(size - LNP_HEADER_SIZE));
    return size;
}

// The writers of SendGatewayResponse: each fills the zeroed scratch buffer m
// with one message and returns its size, or -1 when none is to be sent.
static int WriteConnect(ACTIVE_SOCKET_DESC* desc, unsigned char* m)
{
    m[0] = eCONNECT;
    LnpPutU16(m + 1, 11);
    // The configured address, in address order.
    struct in_addr a = {};
    const char* ipText = OEM_ControlSys_IPAddress();
    if (ipText && inet_pton(AF_INET, ipText, &a) == 1)
        memcpy(m + 3, &a, 4);
    LnpPutU16(m + 7, OEM_Current_IPID());
    m[9] = 0x40;
    m[10] = 0x00;
    m[11] = 0x1E;
    LnpPutU16(m + 12, 0x0101);
    ArmConnect(desc);
    return 14;
}

static int WriteAuthenticate(ACTIVE_SOCKET_DESC* desc, unsigned char* m)
{
    const int cl = PutCredentials(m + 5, "SendGatewayResponse::eAUTHENTICATE Call to GetUsername failed",
                                  "SendGatewayResponse::eAUTHENTICATE Call to GetPassword failed");
    if (cl < 0)
        return -1;
    m[0] = eAUTHENTICATE;
    LnpPutU16(m + 1, (unsigned)(2 + cl));
    LnpPutU16(m + 3, desc->Handle);
    return 5 + cl;
}

// The short messages; a server end that says disconnect breaks its link, one
// that says the program is ready waits for the connect message.
static int WriteShort(ACTIVE_SOCKET_DESC* desc, unsigned char* m, int type, int handle, int value,
                      int flags)
{
    const int size = LnpFormatShortMessage(m, type, handle, value, flags);
    if (type == eDISCONNECT && !desc->ClientRole)
        desc->State = eSOCKET_LNP_CONNECTION_BROKEN;
    else if (type == ePROGRAM_READY)
        desc->State = eSOCKET_WAIT_FOR_CONNECT_MSG;
    return size;
}

static int WriteGatewayMessage(ACTIVE_SOCKET_DESC* desc, unsigned char* m, int type, int handle,
                               int value, int flags)
{
    const bool client = desc->ClientRole != 0;
    switch (type) {
    case eCONNECT:
        return client ? WriteConnect(desc, m) : -1;
    case eAUTHENTICATE:
        return WriteAuthenticate(desc, m);
    case eDEVICEROUTER_CONNECT:
        return client && desc->RoomMode ? BuildRoomConnect(desc, m) : -1;
    case eDISCONNECT:
    case eHEARTBEAT:
        return WriteShort(desc, m, type, handle, value, flags);
    case eCONNECT_RESPONSE:
    case eDISCONNECT_RESPONSE:
    case eAUTHENTICATE_RESPONSE:
    case eHEARTBEAT_RESPONSE:
    case ePROGRAM_READY:  // the server end's messages
        return client ? -1 : WriteShort(desc, m, type, handle, value, flags);
    default:
        LnpLogError("SendGatewayResponse - Unknown response type (%d)\r\n", type);
        return -1;
    }
}

int SendGatewayResponse(ACTIVE_SOCKET_DESC* desc, int type, int handle, int value, int flags)
{
    if (!desc)
        return -1;
    // Each call builds in a scratch buffer of its own.
    std::vector<unsigned char> scratch(LNP_TX_SCRATCH_SIZE, 0);
    unsigned char* m = scratch.data();
    const bool teardown = type == eDISCONNECT && !desc->ClientRole;
    const int size = WriteGatewayMessage(desc, m, type, handle, value, flags);
    if (size < 0)
        return -1;
    if (type != eHEARTBEAT)
        LnpLogRedacted("", m, (size_t)size);
    const int r = OEM_SendToHost(eHOST_CONTROLSYS, desc, m, size);
    if (r < 1)
        LnpLogError("SendGatewayResponse - Send Failed (error=%d)\r\n", r);
    if (teardown)
        lnp_close_client_link(desc);
    return r;
}

void lnp_close_client_link(ACTIVE_SOCKET_DESC* desc)
{
    OEM_GetControlSystemConnected_Notice(0);
    OEM_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, desc);
    g_bClientLinkDropped = 1;
    memset(g_szControlSysV2Symbol, 0, sizeof(g_szControlSysV2Symbol));
}


LnpConnectRequest LnpReadConnect(const unsigned char* m, size_t size)
{
    auto at = [&](size_t i) -> unsigned { return i < size ? m[i] : 0; };
    LnpConnectRequest r;
    r.length = at(1) << 8 | at(2);
    if (at(0) == eALTERNATE_CONNECT) {
        r.ipid = at(3) << 8 | at(4);
        r.mode = at(7);
        r.typeField = at(11) << 8 | at(12);
    } else {
        r.ipid = at(7) << 8 | at(8);
        r.mode = at(9);
        r.typeField = at(12) << 8 | at(13);
    }
    return r;
}

static int MaxExtendedSize(unsigned code) { return code == 0 ? 256 : (256 << (code + 1)); }

int LnpTakeConnectOptions(ACTIVE_SOCKET_DESC* d, const LnpConnectRequest& r)
{
    int flags = 0x02;
    if (r.mode & 0x40) {
        LnpLog("Client Supports Heartbeat and RepeatDigitals");
        flags |= 0x01;
        d->HeartbeatAndRepeatDigitals = 1;
    } else {
        LnpLog("Client Does Not Support Heartbeat and RepeatDigitals");
        d->HeartbeatAndRepeatDigitals = 0;
    }
    if (r.typeField & 0x8000) {
        LnpLog("Unicode Support Requested By Client");
        LnpLog("Unicode NOT SUPPORTED By Server!!!");
    }
    d->Unicode = 0;
    if (r.typeField & 0x4000) {
        LnpLog("Extended Length Lumanet Packet Support Requested By Client (Max Packet Size=%d)",
               MaxExtendedSize((r.typeField >> 12) & 3));
        LnpLog("Extended Length Lumanet Packet Support NOT SUPPORTED By Server!!! Defaulting MaxExtendedSerialSize to 256");
    } else {
        LnpLog("Client did not request Extended Length Lumanet Packet Support. Defaulting MaxExtendedSerialSize to 256");
    }
    d->MaxExtendedSerialSize = 256;
    d->ExtendedLength = 0;
    return flags;
}
