// UDP auto-discovery responder: node table, setup dialogue, host-name query,
// response and set, timers and the datagram builders.
#include "link/AutoDiscovery.h"

#include <atomic>
#include <cstring>

#include "base/HooksTable.h"
#include "base/Log.h"
#include "link/OemHooks.h"

namespace {

// ---------------------------------------------------------------- platform

const char* DefHostName() { return OEM_Hostname(); }
const char* DefDeviceVersion() { return OEM_DeviceVersion(); }
uint32_t DefIPv4() { return OEM_DeviceIPv4Address(); }
uint16_t DefIpid() { return OEM_Current_IPID(); }
int DefSetIpTableIpid(uint16_t ipid) { return OEM_Set_IPTable_IPID(ipid); }
int DefHostNameSet(const char* name) { return OEM_DoAutoDiscovery_HostnameSet(name); }
int DefHostNameResponseReceived(const char* name, uint32_t ip) { return OEM_HostnameQueryResponseReceived(name, ip); }
int DefEnabled() { return OEM_AutoDiscoveryEnabled(); }
int DefSendTo(const uint8_t* data, int len, uint32_t ip, int port) { return OEM_SendDatagramTo(data, len, ip, port); }
int DefPort() { return OEM_AutoDiscoveryPort(); }
const char* DefIpToString(uint32_t ip) { return OEM_CovertIPAddressToString(ip); }
int DefLock(int ms) { return oem_mutex_lock_autodiscovery_app(ms); }
int DefUnlock() { return oem_mutex_unlock_autodiscovery_app(); }

constexpr AutoDiscoveryPlatform kOemPlatform = {
    DefHostName, DefDeviceVersion, DefIPv4,  DefIpid,       DefSetIpTableIpid,
    DefHostNameSet, DefHostNameResponseReceived, DefEnabled, DefSendTo,
    DefPort,     DefIpToString,    DefLock,  DefUnlock,
};

HooksTable<AutoDiscoveryPlatform> g_platform(kOemPlatform);

// One platform entry: the installed one, else the OEM hook.
using AP = AutoDiscoveryPlatform;
template <class Fn>
Fn P(Fn AP::*entry)
{
    return g_platform.Entry(entry);
}

// Answers to the datagram being handled on this thread go through this sender
// when one is set (ProcAutoDiscovery_MsgVia).
thread_local AutoDiscoverySendFn t_sendFn = nullptr;
thread_local void* t_sendCtx = nullptr;

int SendAnswer(const uint8_t* data, int len, uint32_t ip, int port)
{
    if (t_sendFn)
        return t_sendFn(t_sendCtx, data, len, ip, port);
    return P(&AP::sendDatagramTo)(data, len, ip, port);
}

// ---------------------------------------------------------------- state

const int kLockTimeoutMs = 10;

AutoDiscoveryNode g_nodes[AUTODISC_NODE_COUNT];
uint8_t g_sendBuf[AUTODISC_RESPONSE_SIZE + 2];  // shared by every answer, under the lock
AutoDiscoveryIpEntry g_ipEntry;
// Seconds until the start-up announcement is tried again; 0 when none is due.
std::atomic<int> g_announceRetry{0};

// The discovery lock for one piece of work.
class DiscoveryLock {
public:
    explicit DiscoveryLock(const char* timeoutLine) : m_held(P(&AP::lock)(kLockTimeoutMs) == 0)
    {
        if (!m_held && timeoutLine)
            LnpLogError("%s\n", timeoutLine);
    }
    ~DiscoveryLock()
    {
        if (m_held)
            P(&AP::unlock)();
    }
    DiscoveryLock(const DiscoveryLock&) = delete;
    DiscoveryLock& operator=(const DiscoveryLock&) = delete;
    bool held() const { return m_held; }

private:
    bool m_held;
};

void ClearNode(AutoDiscoveryNode& n)
{
    memset(&n, 0, sizeof n);
    n.packetLength = -1;
}

// The device's host name copied out of the hook's shared storage; false when
// it does not fit the 256-byte field.
bool CopyHostName(char (&out)[AUTODISC_HOSTNAME_FIELD + 1], size_t* len)
{
    const char* name = P(&AP::hostName)();
    if (!name)
        name = "";
    size_t n = strnlen(name, AUTODISC_HOSTNAME_FIELD + 1);
    if (n > AUTODISC_HOSTNAME_FIELD)
        return false;
    memcpy(out, name, n);
    out[n] = '\0';
    *len = n;
    return true;
}

// A received name (text, length) that is exactly the device's host name.
bool IsDeviceName(const char* text, size_t len)
{
    char host[AUTODISC_HOSTNAME_FIELD + 1];
    size_t hostLen = 0;
    if (!CopyHostName(host, &hostLen))
        return false;
    return len == hostLen && memcmp(text, host, len) == 0;
}

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void PutHeader(uint8_t* buf, uint8_t type, uint16_t length)
{
    buf[0] = type;
    buf[1] = buf[2] = buf[3] = 0;
    PutU16(buf + 4, length);
}

AutoDiscoveryNode* FindOrTakeNode(uint32_t ip, uint16_t port)
{
    for (auto& n : g_nodes)
        if (n.inUse && n.peerIp == ip)
            return &n;
    for (auto& n : g_nodes) {
        if (!n.inUse) {
            ClearNode(n);
            n.inUse = 1;
            n.peerIp = ip;
            n.peerPort = port;
            n.state = AUTODISC_STATE_NEW;
            n.ft = AUTODISC_FT_NEW_NODE;
            n.t1 = 0;
            return &n;
        }
    }
    LnpLogError("No resource for new node: %d\n", AUTODISC_NODE_COUNT);
    LnpLogError("Remote device allocation failed\n");
    return nullptr;
}

int start_light_n_poll()
{
    LnpLog("start_light_n_poll\n");
    return 1;
}

int stop_light_n_poll()
{
    LnpLog("stop_light_n_poll\n");
    return 1;
}

// One step of the setup dialogue: the state it needs, the state that says it
// was already answered, and what it leaves behind.
struct DialogueStep {
    uint16_t flags;
    uint8_t required;
    uint8_t done;
    int ftAfter;
    const char* duplicateLine;
    const char* invalidLine;
};

const DialogueStep kDialogue[] = {
    {QUERY_RESPOND_FLAG | QUERY_SEND_IP_TABLE_FLAG, AUTODISC_STATE_NEW, AUTODISC_STATE_IP_TABLE_SENT,
     AUTODISC_FT_LONG_STEP, "Dropping duplicate QUERY_SEND_IP_TABLE_FLAG packet",
     "Rx QUERY_SEND_IP_TABLE_FLAG in invalid state"},
    {QUERY_RESPOND_FLAG | QUERY_START_LIGHT_N_POLL_FLAG, AUTODISC_STATE_IP_TABLE_SENT, AUTODISC_STATE_LIGHT_N_POLL,
     AUTODISC_FT_LONG_STEP, "Dropping duplicate QUERY_START_LIGHT_N_POLL_FLAG packet",
     "Rx QUERY_START_LIGHT_N_POLL_FLAG in invalid state"},
    {QUERY_RESPOND_FLAG | QUERY_SET_IP_ENTRY_FLAG, AUTODISC_STATE_LIGHT_N_POLL, AUTODISC_STATE_IP_ENTRY_SET,
     AUTODISC_FT_DIALOGUE, "Dropping duplicate QUERY_SET_IP_ENTRY_FLAG packet",
     "Rx QUERY_SET_IP_ENTRY_FLAG in invalid state"},
    {QUERY_RESPOND_FLAG | QUERY_STOP_LIGHT_N_POLL_FLAG, AUTODISC_STATE_IP_ENTRY_SET,
     AUTODISC_STATE_LIGHT_N_POLL_STOPPED, AUTODISC_FT_DIALOGUE,
     "Dropping duplicate QUERY_STOP_LIGHT_N_POLL_FLAG packet", "Rx QUERY_STOP_LIGHT_N_POLL_FLAG in invalid state"},
};

// Answers a query stored in the node; called under the discovery lock.
int process_discovery_query(AutoDiscoveryNode& node)
{
    const uint8_t* pkt = node.packet;
    const int size = node.packetLength;
    const uint16_t flags = AutoDisc_U16(pkt, size, 6);
    const uint16_t ipid = AutoDisc_U16(pkt, size, 8);
    const char* name = "";
    const size_t nameLen = AutoDisc_Text(pkt, size, 10, AUTODISC_HOSTNAME_FIELD, &name);

    if (!(flags & QUERY_RESPOND_FLAG))
        return 1;
    node.ft = AUTODISC_FT_DIALOGUE;

    uint16_t answerFlags = 0;
    uint16_t answerIpid = ipid;
    uint8_t newState = node.state;
    int ftAfter = AUTODISC_FT_DIALOGUE;
    int t1After = node.t1;
    const char* buildError = "Error in create_query_response";

    if (flags == (QUERY_RESPOND_FLAG | QUERY_CLEAR_IP_TABLE_FLAG)) {
        if (IsDeviceName(name, nameLen)) {
            P(&AP::setIpTableIpid)(0);
            LnpLog("Now clear IPID in IP Table by autosicovery query.\r\n");
            answerFlags = RESP_IP_TABLE_CLEARED;
        } else {
            answerFlags = RESP_OTHER_DEVICE_OR_SETUP_BUTTON;
        }
    } else {
        const DialogueStep* step = nullptr;
        for (const auto& s : kDialogue)
            if (s.flags == flags)
                step = &s;
        if (!step) {
            LnpLogError("Unknown Query Flags 0x%04X\n", flags);
            return 0;
        }
        if (node.state == step->done) {
            LnpLog("%s\n", step->duplicateLine);
            return 1;
        }
        if (node.state != step->required) {
            LnpLogError("%s\n", step->invalidLine);
            return 0;
        }
        newState = step->done;
        ftAfter = step->ftAfter;
        switch (flags & ~QUERY_RESPOND_FLAG) {
        case QUERY_SEND_IP_TABLE_FLAG: {
            const size_t entryLen = strnlen(g_ipEntry.hostName, sizeof g_ipEntry.hostName);
            answerFlags = RESP_IP_TABLE_SENT;
            answerIpid = (entryLen == nameLen && memcmp(name, g_ipEntry.hostName, nameLen) == 0) ? g_ipEntry.ipid : 0;
            buildError = "Error in CreateMatchFoundPacket";
            break;
        }
        case QUERY_START_LIGHT_N_POLL_FLAG:
            if (!start_light_n_poll()) {
                LnpLogError("start_light_n_poll Failed\n");
                return 0;
            }
            answerFlags = RESP_LIGHT_N_POLL_STARTED;
            t1After = AUTODISC_T1_SETUP_BUTTON;
            break;
        case QUERY_SET_IP_ENTRY_FLAG:
            if (ipid < 3) {
                answerFlags = RESP_OTHER_DEVICE_OR_SETUP_BUTTON;
            } else if (IsDeviceName(name, nameLen)) {
                answerFlags = RESP_IP_ENTRY_SET;
                if (ipid != P(&AP::currentIpid)())
                    P(&AP::setIpTableIpid)(ipid);
            } else {
                answerFlags = RESP_SET_IP_ENTRY_OTHER_DEVICE;
            }
            break;
        case QUERY_STOP_LIGHT_N_POLL_FLAG:
            if (!stop_light_n_poll()) {
                LnpLogError("Error in stop_light_n_poll\n");
                return 0;
            }
            answerFlags = RESP_LIGHT_N_POLL_STOPPED;
            break;
        }
    }

    if (CreateRespPacket(g_sendBuf, sizeof g_sendBuf, answerIpid, answerFlags) < 0) {
        LnpLogError("%s\n", buildError);
        return 0;
    }
    // The peer repeats a step it got no answer to, so the node moves on only
    // once the answer went out.
    if (SendAnswer(g_sendBuf, AUTODISC_RESPONSE_SIZE, node.peerIp, P(&AP::port)()) <= 0) {
        LnpLogError("process_discovery_query - Message Send Failed\n");
        return 0;
    }
    node.state = newState;
    node.ft = ftAfter;
    node.t1 = t1After;
    LnpLog("Send autodiscovery query response to: %s\r\n", P(&AP::ipToString)(node.peerIp));
    return 1;
}

// Host-name set (type 24); called under the discovery lock.
int process_hostname_set(AutoDiscoveryNode& node)
{
    node.ft = AUTODISC_FT_DIALOGUE;
    const char* text = "";
    const size_t len = AutoDisc_Text(node.packet, node.packetLength, 6, AUTODISC_MAX_DATAGRAM, &text);
    if (len > AUTODISC_MAX_SET_NAME) {
        LnpLogError("HostName Set - host name len = %d  larger than local limit.\n", int(len));
        return 0;
    }
    char name[AUTODISC_MAX_SET_NAME + 1];
    memcpy(name, text, len);
    name[len] = '\0';
    if (P(&AP::hostNameSet)(name) < 0) {
        LnpLogError("HostName Set error - host name len = %d  larger than local limit.\n", int(len));
        return 0;
    }
    const int n = AutoDisc_BuildHostNameSetResponse(g_sendBuf, sizeof g_sendBuf);
    return SendAnswer(g_sendBuf, n, node.peerIp, P(&AP::port)()) > 0 ? 1 : 0;
}

// Host-name response from a peer (type 23); called under the discovery lock.
int process_hostname_response(AutoDiscoveryNode& node)
{
    const char* text = "";
    const size_t len = AutoDisc_Text(node.packet, node.packetLength, 10, AUTODISC_HOSTNAME_FIELD, &text);
    char name[AUTODISC_HOSTNAME_FIELD + 1];
    memcpy(name, text, len);
    name[len] = '\0';
    if (P(&AP::hostNameResponseReceived)(name, node.peerIp) < 0) {
        LnpLogError("Notify OEM host name query response error.\r\n");
        return 0;
    }
    return 1;
}

// The setup-button answer of a node whose T1 ran out; called by the tick
// under the discovery lock.
void timer1_expired(AutoDiscoveryNode& node)
{
    if (CreateRespPacket(g_sendBuf, sizeof g_sendBuf, 0, RESP_OTHER_DEVICE_OR_SETUP_BUTTON) < 0) {
        LnpLogError("Error in create_query_response\n");
        return;
    }
    if (P(&AP::sendDatagramTo)(g_sendBuf, AUTODISC_RESPONSE_SIZE, node.peerIp, P(&AP::port)()) <= 0)
        LnpLogError("timer1_expired - Message Send Failed\n");
    LnpLog("\nSending Setup Button Press\n");
}

int HandleDatagram(const uint8_t* data, int size, uint32_t senderIp, uint16_t senderPort)
{
    if (!data || size <= 0)
        return 0;
    if (size > AUTODISC_MAX_DATAGRAM) {
        LnpLogError("Packaet To Large For Packet Buffer\n");
        return 0;
    }
    const uint8_t type = data[0];
    if (type < LNPUDP_AUTO_DISCOV_QUERY || type > LNPUDP_HOSTNAME_SET) {
        LnpLogError("ProcAutoDiscovery_Msg( ) packet type is not supported: 0x%x\n", type);
        return 0;
    }

    if (type == LNPUDP_HOSTNAME_QUERY) {
        const char* name = "";
        const size_t len = AutoDisc_Text(data, size, 6, AUTODISC_HOSTNAME_FIELD, &name);
        if (!IsDeviceName(name, len))
            return 1;
        if (Lumaro_SendDevHostNameResponse(senderIp) <= 0) {
            LnpLogError("ProcAutoDiscovery_Msg( ) send host name response failed\n");
            return 0;
        }
        return 1;
    }

    // Node table and answers are shared with the tick thread.
    const char* lockLine = type == LNPUDP_HOSTNAME_RESPONSE ? "LNPUDP_HOSTNAME_RESPONSE error: can't get the mutex"
                                                            : "LNPUDP_AUTO_DISCOV_QUERY error: can't get the mutex";
    DiscoveryLock lock(lockLine);
    if (!lock.held())
        return 0;
    AutoDiscoveryNode* node = FindOrTakeNode(senderIp, senderPort);
    if (!node)
        return 0;
    memset(node->packet, 0, sizeof node->packet);
    memcpy(node->packet, data, size_t(size));
    node->packetLength = size;

    switch (type) {
    case LNPUDP_AUTO_DISCOV_QUERY:
        return process_discovery_query(*node);
    case LNPUDP_HOSTNAME_RESPONSE:
        return process_hostname_response(*node);
    case LNPUDP_HOSTNAME_SET:
        return process_hostname_set(*node);
    default:
        LnpLogError("Unknown AutoDiscovery Packet Type (0x%02X)\r\n", type);
        return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------- IP entry

void AutoDiscoveryIpEntry_Clear() { memset(&g_ipEntry, 0, sizeof g_ipEntry); }
const AutoDiscoveryIpEntry& AutoDiscoveryIpEntry_Get() { return g_ipEntry; }
void AutoDiscoveryIpEntry_SetIpid(uint16_t ipid) { g_ipEntry.ipid = ipid; }
void AutoDiscoveryIpEntry_SetValue2(uint16_t v) { g_ipEntry.value2 = v; }
void AutoDiscoveryIpEntry_SetValue3(uint32_t v) { g_ipEntry.value3 = v; }
void AutoDiscoveryIpEntry_SetValue4(uint32_t v) { g_ipEntry.value4 = v; }

static void CopyCut(char* dst, size_t dstSize, const char* src)
{
    memset(dst, 0, dstSize);
    if (src)
        memcpy(dst, src, strnlen(src, dstSize - 1));
}

void AutoDiscoveryIpEntry_SetHostName(const char* name) { CopyCut(g_ipEntry.hostName, sizeof g_ipEntry.hostName, name); }
void AutoDiscoveryIpEntry_SetText(const char* text) { CopyCut(g_ipEntry.text, sizeof g_ipEntry.text, text); }

// ---------------------------------------------------------------- reading

uint8_t AutoDisc_Byte(const uint8_t* data, int size, int offset)
{
    return (data && offset >= 0 && offset < size) ? data[offset] : 0;
}

uint16_t AutoDisc_U16(const uint8_t* data, int size, int offset)
{
    return uint16_t(AutoDisc_Byte(data, size, offset) << 8 | AutoDisc_Byte(data, size, offset + 1));
}

size_t AutoDisc_Text(const uint8_t* data, int size, int offset, size_t maxLen, const char** text)
{
    *text = "";
    if (!data || offset < 0 || offset >= size)
        return 0;
    const size_t avail = size_t(size - offset);
    const size_t limit = avail < maxLen ? avail : maxLen;
    const void* nul = memchr(data + offset, 0, limit);
    *text = reinterpret_cast<const char*>(data + offset);
    return nul ? size_t(static_cast<const uint8_t*>(nul) - (data + offset)) : limit;
}

// ---------------------------------------------------------------- building

int AutoDisc_BuildQueryResponse(uint8_t* buf, int bufSize, uint16_t flags, uint16_t ipid, const char* hostName,
                                const char* description)
{
    if (!hostName)
        hostName = "";
    if (!description)
        description = "";
    const size_t nameLen = strnlen(hostName, AUTODISC_HOSTNAME_FIELD + 1);
    const size_t descLen = strnlen(description, AUTODISC_DESCRIPTION_FIELD + 1);
    if (!buf || bufSize < AUTODISC_RESPONSE_SIZE || nameLen > AUTODISC_HOSTNAME_FIELD ||
        descLen > AUTODISC_DESCRIPTION_FIELD)
        return -1;
    memset(buf, 0, AUTODISC_RESPONSE_SIZE);
    PutHeader(buf, LNPUDP_AUTO_DISCOV_RESPONSE, AUTODISC_RESPONSE_SIZE - AUTODISC_HEADER_SIZE);
    PutU16(buf + 6, flags);
    PutU16(buf + 8, ipid);
    memcpy(buf + 10, hostName, nameLen);
    memcpy(buf + 10 + AUTODISC_HOSTNAME_FIELD, description, descLen);
    return AUTODISC_RESPONSE_SIZE;
}

int AutoDisc_BuildHostNameResponse(uint8_t* buf, int bufSize, uint32_t ipv4, const char* hostName)
{
    if (!hostName)
        hostName = "";
    const size_t nameLen = strnlen(hostName, AUTODISC_HOSTNAME_FIELD + 1);
    if (!buf || bufSize < AUTODISC_HOSTNAME_RESP_SIZE || nameLen > AUTODISC_HOSTNAME_FIELD)
        return -1;
    memset(buf, 0, AUTODISC_HOSTNAME_RESP_SIZE);
    PutHeader(buf, LNPUDP_HOSTNAME_RESPONSE, AUTODISC_HOSTNAME_RESP_SIZE - AUTODISC_HEADER_SIZE);
    buf[6] = uint8_t(ipv4 >> 24);
    buf[7] = uint8_t(ipv4 >> 16);
    buf[8] = uint8_t(ipv4 >> 8);
    buf[9] = uint8_t(ipv4);
    memcpy(buf + 10, hostName, nameLen);
    return AUTODISC_HOSTNAME_RESP_SIZE;
}

int AutoDisc_BuildHostNameQuery(uint8_t* buf, int bufSize, const char* hostName)
{
    const size_t nameLen = hostName ? strnlen(hostName, AUTODISC_HOSTNAME_FIELD + 1) : 0;
    if (!buf || bufSize < AUTODISC_HOSTNAME_QUERY_SIZE || nameLen < 1 || nameLen > AUTODISC_HOSTNAME_FIELD)
        return -1;
    memset(buf, 0, AUTODISC_HOSTNAME_QUERY_SIZE);
    PutHeader(buf, LNPUDP_HOSTNAME_QUERY, AUTODISC_HOSTNAME_QUERY_SIZE - AUTODISC_HEADER_SIZE);
    memcpy(buf + 6, hostName, nameLen);
    return AUTODISC_HOSTNAME_QUERY_SIZE;
}

int AutoDisc_BuildHostNameSetResponse(uint8_t* buf, int bufSize)
{
    if (!buf || bufSize < AUTODISC_SET_RESP_SIZE)
        return -1;
    // The length field says 4 although nothing follows the header; peers
    // expect exactly these six bytes.
    PutHeader(buf, LNPUDP_HOSTNAME_SET_RESPONSE, 4);
    return AUTODISC_SET_RESP_SIZE;
}

// ---------------------------------------------------------------- responder

void AutoDiscovery_SetPlatform(const AutoDiscoveryPlatform* platform)
{
    g_platform.Set(platform);
}

const AutoDiscoveryPlatform& AutoDiscovery_DefaultPlatform() { return kOemPlatform; }

int CreateRespPacket(uint8_t* buf, int bufSize, uint16_t ipid, uint16_t flags)
{
    LnpLog("CreateRespPacket - BuffSize=%d  IPId=0x%04X\n", bufSize, ipid);
    const char* name = P(&AP::hostName)();
    const char* desc = P(&AP::deviceVersion)();
    return AutoDisc_BuildQueryResponse(buf, bufSize, flags, ipid, name, desc);
}

int Lumaro_AutoDiscovery_Init()
{
    LnpLog("Lumaro_AutoDiscovery_Init\n");
    {
        DiscoveryLock lock("Lumaro_AutoDiscovery_Init error: can't get the mutex");
        if (lock.held())
            for (auto& n : g_nodes)
                ClearNode(n);
    }
    if (Lumaro_SendDevHostNameResponse(0xFFFFFFFFu) <= 0) {
        // Often no route yet at boot: keep answering and announce later.
        LnpLogError("Lumaro_SendDevHostNameResponse: error at start up!!!!!!!\r\n");
        g_announceRetry = AUTODISC_ANNOUNCE_RETRY;
        return 0;
    }
    g_announceRetry = 0;
    return 1;
}

int ProcAutoDiscovery_Msg(const uint8_t* data, int size, uint32_t senderIp, uint16_t senderPort)
{
    return HandleDatagram(data, size, senderIp, senderPort);
}

int ProcAutoDiscovery_MsgVia(const uint8_t* data, int size, uint32_t senderIp, uint16_t senderPort,
                             AutoDiscoverySendFn sendTo, void* ctx)
{
    const AutoDiscoverySendFn oldFn = t_sendFn;
    void* const oldCtx = t_sendCtx;
    t_sendFn = sendTo;
    t_sendCtx = ctx;
    const int rc = HandleDatagram(data, size, senderIp, senderPort);
    t_sendFn = oldFn;
    t_sendCtx = oldCtx;
    return rc;
}

int Lumaro_SendDevHostNameResponse(uint32_t ipv4)
{
    DiscoveryLock lock("Lumaro_SendDevHostNameResponse error: can't get the mutex");
    if (!lock.held())
        return -1;
    char host[AUTODISC_HOSTNAME_FIELD + 1];
    size_t hostLen = 0;
    if (!CopyHostName(host, &hostLen))
        return -1;
    const int n = AutoDisc_BuildHostNameResponse(g_sendBuf, sizeof g_sendBuf, P(&AP::deviceIPv4Address)(), host);
    if (n < 0)
        return -1;
    const int rc = SendAnswer(g_sendBuf, n, ipv4, P(&AP::port)());
    LnpLog("Send Dev HostName Quert Response.\r\n");
    return rc;
}

int Lumaro_SendHostnameQuery(const char* hostName, uint32_t ipv4, int port)
{
    const size_t len = hostName ? strnlen(hostName, AUTODISC_HOSTNAME_FIELD + 1) : 0;
    if (len < 1 || len > AUTODISC_HOSTNAME_FIELD)
        return 0;
    DiscoveryLock lock("Lumaro_SendHostnameQuery error: can't get the mutex");
    if (!lock.held())
        return 0;
    const int n = AutoDisc_BuildHostNameQuery(g_sendBuf, sizeof g_sendBuf, hostName);
    if (n < 0 || P(&AP::sendDatagramTo)(g_sendBuf, n, ipv4, port) <= 0) {
        LnpLogError("Host name query - Message Send Failed\n");
        return 0;
    }
    return 1;
}

int Lumaro_FindIPAddressLocal(const char* hostName, uint32_t* ipv4)
{
    if (P(&AP::enabled)() != 1) {
        LnpLogError("Lumaro_FindIPAddressLocal error: Autodiscovery is disabled.\r\n");
        return -1;
    }
    if (!hostName || !ipv4)
        return -1;
    const size_t wantLen = strlen(hostName);
    DiscoveryLock lock("Lumaro_FindIPAddressLocal error: can't get the mutex");
    if (!lock.held())
        return -1;
    for (const auto& n : g_nodes) {
        if (!n.inUse || AutoDisc_Byte(n.packet, n.packetLength, 0) != LNPUDP_HOSTNAME_RESPONSE)
            continue;
        const char* name = "";
        const size_t len = AutoDisc_Text(n.packet, n.packetLength, 10, AUTODISC_HOSTNAME_FIELD, &name);
        if (len == wantLen && memcmp(name, hostName, len) == 0) {
            *ipv4 = n.peerIp;
            LnpLog("Resolved %s IP address = 0x%x by local device lookup.\r\n", hostName, n.peerIp);
            return 0;
        }
    }
    return -1;
}

void process_discovery_timers()
{
    {
        DiscoveryLock lock("Free resource timer Releasing Resources error: can't get the mutex");
        if (!lock.held())
            return;
        for (int i = 0; i < AUTODISC_NODE_COUNT; ++i) {
            AutoDiscoveryNode& n = g_nodes[i];
            if (!n.inUse)
                continue;
            if (n.ft > 0) {
                if (--n.ft == 0) {
                    LnpLog("Releasing Resources of node: %d\r\n", i);
                    ClearNode(n);
                    continue;
                }
            } else {
                n.ft = 0;
            }
            if (n.t1 > 0) {
                if (--n.t1 == 0)
                    timer1_expired(n);
            } else {
                n.t1 = 0;
            }
        }
    }
    // A start-up announcement that found no route is tried again.
    int due = g_announceRetry.load();
    if (due > 0 && g_announceRetry.compare_exchange_strong(due, due - 1) && due == 1) {
        if (Lumaro_SendDevHostNameResponse(0xFFFFFFFFu) <= 0) {
            LnpLogError("Lumaro_SendDevHostNameResponse: error at start up!!!!!!!\r\n");
            g_announceRetry = AUTODISC_ANNOUNCE_RETRY;
        } else {
            LnpLog("Lumaro_SendDevHostNameResponse: announced after start up\r\n");
        }
    }
}

void dump_discovery_nodes()
{
    DiscoveryLock lock("dump_discovery_nodes error: can't get the mutex");
    if (!lock.held())
        return;
    for (int i = 0; i < AUTODISC_NODE_COUNT; ++i) {
        const AutoDiscoveryNode& n = g_nodes[i];
        if (!n.inUse)
            continue;
        const uint8_t type = AutoDisc_Byte(n.packet, n.packetLength, 0);
        char name[AUTODISC_HOSTNAME_FIELD + 1] = "";
        if (type == LNPUDP_HOSTNAME_RESPONSE) {
            const char* text = "";
            const size_t len = AutoDisc_Text(n.packet, n.packetLength, 10, AUTODISC_HOSTNAME_FIELD, &text);
            memcpy(name, text, len);
            name[len] = '\0';
        }
        LnpLog("Node %d: %s port %d FT:%d T1:%d State:%d Type 0x%x %s\r\n", i, P(&AP::ipToString)(n.peerIp),
               n.peerPort, n.ft, n.t1, n.state, type, name);
    }
}

bool AutoDiscovery_GetNode(int index, AutoDiscoveryNode* out)
{
    if (index < 0 || index >= AUTODISC_NODE_COUNT || !out)
        return false;
    DiscoveryLock lock(nullptr);
    if (!lock.held())
        return false;
    *out = g_nodes[index];
    return true;
}

bool AutoDiscovery_AnnouncementPending() { return g_announceRetry.load() > 0; }
