// Parsers and encoders of the UDP responders (see UdpResponders.h). Every
// read of a received datagram goes through the bounded readers below: a byte
// beyond the datagram reads as zero. WhoAmI fields are written little-endian,
// discovery fields big-endian, one byte at a time.
#include "app/UdpResponders.h"

#include <cstring>

#include "app/AppServices.h"
#include "base/Log.h"
#include "base/TextUtil.h"
#include "link/AutoDiscovery.h"

namespace {

// ---------------------------------------------------------------- reading

uint8_t ByteAt(const uint8_t* data, int len, int offset)
{
    return (data && offset >= 0 && offset < len) ? data[offset] : 0;
}

uint16_t U16LE(const uint8_t* d, int len, int off)
{
    return uint16_t(ByteAt(d, len, off) | ByteAt(d, len, off + 1) << 8);
}

uint32_t U32LE(const uint8_t* d, int len, int off)
{
    return uint32_t(U16LE(d, len, off)) | uint32_t(U16LE(d, len, off + 2)) << 16;
}

uint16_t U16BE(const uint8_t* d, int len, int off)
{
    return uint16_t(ByteAt(d, len, off) << 8 | ByteAt(d, len, off + 1));
}

// The text at offset up to its first NUL, the end of the datagram or maxLen bytes.
std::string TextAt(const uint8_t* d, int len, int offset, int maxLen)
{
    if (!d || offset < 0 || offset >= len)
        return std::string();
    const int avail = len - offset < maxLen ? len - offset : maxLen;
    const char* text = reinterpret_cast<const char*>(d + offset);
    return std::string(text, strnlen(text, size_t(avail)));
}

// ---------------------------------------------------------------- writing

void PutU16LE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutU32LE(uint8_t* p, uint32_t v)
{
    PutU16LE(p, v);
    PutU16LE(p + 2, v >> 16);
}

void PutU16BE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void PutU32BE(uint8_t* p, uint32_t v)
{
    PutU16BE(p, v >> 16);
    PutU16BE(p + 2, v);
}

// Copies count bytes of the request from offset (zero beyond its end).
void CopyFromRequest(uint8_t* out, const uint8_t* request, int len, int offset, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = ByteAt(request, len, offset + i);
}

// ---------------------------------------------------------------- WhoAmI

const char kWhoAmIMagic[] = "KDPJ";

bool SearchCommand(uint32_t id) { return id == 2 || id == 3; }

// The header checks of ParseWhoAmI; false with its log line when one fails.
bool WhoAmIHeaderValid(const uint8_t* d, int len)
{
    if (memcmp(d, kWhoAmIMagic, 4) != 0) {
        LnpLog("[error]header.PacketID(%c%c%c%c)\n", d[0], d[1], d[2], d[3]);
        return false;
    }
    const uint8_t version = d[4];
    if (version != 0x13 && version != 0x14) {
        LnpLog("[error]header.Version(0x%X)\n", version);
        return false;
    }
    if (U16LE(d, len, 6) != 0) {
        LnpLog("[error]header.Flag(0x%X)\n", U16LE(d, len, 6));
        return false;
    }
    if (U16LE(d, len, 10) != WHOAMI_SEARCH_LENGTH) {
        LnpLog("[error]header.Length(%d)\n", U16LE(d, len, 10));
        return false;
    }
    return true;
}

void LogWhoAmIHeader(const uint8_t* d, int len)
{
    LnpLog("[HEADER]Version   : 0x%X\n", d[4]);
    LnpLog("[HEADER]Padding   : %d\n", d[5]);
    LnpLog("[HEADER]Flag      : %X\n", U16LE(d, len, 6));
    LnpLog("[HEADER]SeqNo     : %d\n", U16LE(d, len, 8));
    LnpLog("[HEADER]Length    : %d\n", U16LE(d, len, 10));
    LnpLog("[HEADER]TickCount : %d\n", int(U32LE(d, len, 12)));
}

void LogSearchCommand(const uint8_t* d, int len)
{
    LnpLog("[SEARCH_CMD]CommandID : 0x%08X\n", U32LE(d, len, 16));
    LnpLog("[SEARCH_CMD]StopFlag  : 0x%08X\n", U32LE(d, len, 20));
    LnpLog("[SEARCH_CMD]AppFlag   : 0x%08X\n", U32LE(d, len, 24));
    LnpLog("[SEARCH_CMD]ExtFlag   : 0x%08X\n", U32LE(d, len, 28));
}

void CopyMacBytes(uint8_t* out, const std::string& macHex)
{
    auto digit = [&macHex](size_t i) { return i < macHex.size() ? macHex[i] : '0'; };
    for (size_t i = 0; i < 6; ++i)
        out[i] = HexPairToByte(digit(2 * i), digit(2 * i + 1));
}

// ---------------------------------------------------------------- discovery

const int kNameOffset = 6;  // of the host-name query and set

// Answer flag for each query flag (QUERY_SEND_IP_TABLE_FLAG adds nothing).
const struct {
    uint16_t query;
    uint16_t answer;
} kQueryFlags[] = {
    {QUERY_RESPOND_FLAG, 0x0001},
    {QUERY_CLEAR_IP_TABLE_FLAG, RESP_IP_TABLE_CLEARED},
    {QUERY_START_LIGHT_N_POLL_FLAG, RESP_LIGHT_N_POLL_STARTED},
    {QUERY_STOP_LIGHT_N_POLL_FLAG, RESP_LIGHT_N_POLL_STOPPED},
};

UdpAnswer ToSender(const UdpDatagramIn& in, std::vector<uint8_t> bytes)
{
    return UdpAnswer{UdpAnswer::kDiscovery, false, in.senderIp, UDP_RESPONDER_DISCOVERY_PORT, std::move(bytes)};
}

void PutDiscoveryHeader(uint8_t* buf, uint8_t type, int length)
{
    buf[0] = type;
    buf[1] = buf[2] = buf[3] = 0;
    PutU16BE(buf + 4, uint32_t(length));
}

bool AnswerDiscoveryQuery(const UdpDatagramIn& in, const UdpResponderApp& app, UdpAnswer* out)
{
    const uint16_t flags = U16BE(in.data, in.len, 6);
    uint16_t answerFlags = 0;
    for (const auto& f : kQueryFlags)
        if (flags & f.query)
            answerFlags |= f.answer;
    if (flags & QUERY_SET_IP_ENTRY_FLAG)
        app.setIpid(U16BE(in.data, in.len, 8));
    std::vector<uint8_t> b(DISCOVERY_QUERY_ANSWER_SIZE, 0);
    PutDiscoveryHeader(b.data(), LNPUDP_AUTO_DISCOV_RESPONSE, DISCOVERY_QUERY_ANSWER_SIZE - AUTODISC_HEADER_SIZE);
    PutU16BE(&b[6], answerFlags);
    PutU16BE(&b[8], uint32_t(app.ipid()));
    PutTextField(&b[10], DISCOVERY_HOSTNAME_FIELD, app.hostName());
    PutTextField(&b[10 + DISCOVERY_HOSTNAME_FIELD], DISCOVERY_FIRMWARE_FIELD, app.firmwareName());
    *out = ToSender(in, std::move(b));
    return true;
}

bool AnswerHostNameQuery(const UdpDatagramIn& in, const UdpResponderApp& app, UdpAnswer* out)
{
    const std::string asked = TextAt(in.data, in.len, kNameOffset, DISCOVERY_HOSTNAME_FIELD);
    const std::string name = app.hostName();
    if (asked != name)
        return false;
    std::vector<uint8_t> b(size_t(10) + name.size(), 0);
    PutDiscoveryHeader(b.data(), LNPUDP_HOSTNAME_RESPONSE, int(name.size()) + 4);
    PutU32BE(&b[6], in.localIp);
    memcpy(&b[10], name.data(), name.size());
    *out = ToSender(in, std::move(b));
    return true;
}

bool AnswerHostNameSet(const UdpDatagramIn& in, const UdpResponderApp& app, UdpAnswer* out)
{
    app.setHostName(CutToField(TextAt(in.data, in.len, kNameOffset, in.len), DISCOVERY_HOSTNAME_FIELD));
    std::vector<uint8_t> b(DISCOVERY_SET_ANSWER_SIZE, 0);
    b[0] = LNPUDP_HOSTNAME_SET_RESPONSE;
    *out = ToSender(in, std::move(b));
    return true;
}

const struct {
    uint8_t type;
    bool (*answer)(const UdpDatagramIn&, const UdpResponderApp&, UdpAnswer*);
} kDiscoveryAnswerers[] = {
    {LNPUDP_AUTO_DISCOV_QUERY, AnswerDiscoveryQuery},
    {LNPUDP_HOSTNAME_QUERY, AnswerHostNameQuery},
    {LNPUDP_HOSTNAME_SET, AnswerHostNameSet},
};

void AnswerDiscovery(const UdpDatagramIn& in, const UdpResponderApp& app, std::vector<UdpAnswer>* out)
{
    const uint8_t type = ByteAt(in.data, in.len, 0);
    for (const auto& a : kDiscoveryAnswerers) {
        UdpAnswer answer;
        if (a.type == type && a.answer(in, app, &answer))
            out->push_back(std::move(answer));
    }
}

// ---------------------------------------------------------------- probes

const char kPjlinkSearch[] = "%2SRCH\r";
const char kProbe[] = "Find QTR";
const char kProbeAnswer[] = "Yes, I'm Zerinko!";

UdpAnswer Broadcast(UdpAnswer::Kind kind, int port, const std::string& text, size_t size)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (bytes.size() < size)
        bytes.resize(size, 0);
    return UdpAnswer{kind, true, 0xFFFFFFFFu, port, std::move(bytes)};
}

// The datagram's text up to its first NUL.
std::string DatagramText(const UdpDatagramIn& in) { return TextAt(in.data, in.len, 0, in.len); }

}  // namespace

// ---------------------------------------------------------------- interface

int ParseWhoAmI(const uint8_t* data, int len)
{
    if (!data || len < WHOAMI_HEADER_SIZE) {
        LnpLog("[error]recv len(%ld)\n", long(len));
        return WHOAMI_REFUSED;
    }
    LogWhoAmIHeader(data, len);
    if (!WhoAmIHeaderValid(data, len))
        return WHOAMI_REFUSED;
    LogSearchCommand(data, len);
    const uint32_t appFlag = U32LE(data, len, 24);
    if (appFlag != 0 && !(appFlag & 0x80000000u)) {
        LnpLog("[error]pCmd->AppFlag(0x%X)\n", appFlag);
        return WHOAMI_REFUSED;
    }
    const uint32_t command = U32LE(data, len, 16);
    if (SearchCommand(command)) {
        if (len != WHOAMI_HEADER_SIZE + WHOAMI_SEARCH_LENGTH) {
            LnpLog("[error]recv len total(%ld)\n", long(len));
            return WHOAMI_REFUSED;
        }
        return WHOAMI_ANSWER;
    }
    if (command == 5) {
        LnpLog("recv Accept");
        return WHOAMI_ACCEPT;
    }
    LnpLog("[error]pCmd->CommandID(0x%X)\n", command);
    return WHOAMI_REFUSED;
}

void PutTextField(uint8_t* field, int width, const std::string& text)
{
    memset(field, 0, size_t(width));
    const std::string cut = CutToField(text, width);
    memcpy(field, cut.data(), cut.size());
}

std::string CutToField(const std::string& text, int width)
{
    const size_t room = width > 0 ? size_t(width - 1) : 0;
    const std::string upToNul(text.c_str());
    return upToNul.size() > room ? upToNul.substr(0, room) : upToNul;
}

int AnswerWhoAmI(const uint8_t* request, int len, const WhoAmIFacts& facts, uint8_t* answer)
{
    memset(answer, 0, WHOAMI_ANSWER_SIZE);
    CopyFromRequest(answer, request, len, 0, WHOAMI_HEADER_SIZE);
    PutU16LE(answer + 6, WHOAMI_ANSWER_FLAG);
    PutU16LE(answer + 10, WHOAMI_ANSWER_LENGTH);
    CopyFromRequest(answer + 16, request, len, 16, 4);  // CommandID
    PutU32LE(answer + 20, facts.standby ? 1 : 17);
    const bool fullHd = facts.displayModel.find("K736") != std::string::npos;
    PutU32LE(answer + 24, fullHd ? 1920 : 3840);
    PutU32LE(answer + 28, fullHd ? 1080 : 2160);
    PutTextField(answer + 32, WHOAMI_IP_FIELD, facts.ip);
    CopyMacBytes(answer + 56, facts.macHex);
    PutTextField(answer + 64, WHOAMI_MASK_FIELD, facts.mask);
    PutTextField(answer + 96, WHOAMI_MODEL_FIELD, facts.displayModel.empty() ? facts.modelName : facts.displayModel);
    CopyFromRequest(answer + 144, request, len, 24, 8);  // AppFlag, ExtFlag
    return WHOAMI_ANSWER_SIZE;
}

std::vector<UdpAnswer> HandleResponderDatagram(int port, const UdpDatagramIn& in, const UdpResponderApp& app)
{
    std::vector<UdpAnswer> out;
    if (!in.data || in.len <= 0)
        return out;
    const std::string text = DatagramText(in);
    LnpLog("Received udp data:%s\n", text.c_str());
    if (port == UDP_PJLINK_PORT && StartsWithText(in.data, in.len, kPjlinkSearch)) {
        out.push_back(Broadcast(UdpAnswer::kPjlinkAck, UDP_PJLINK_PORT, "%2ACKN=" + app.brLanMac() + "\r", 0));
        return out;
    }
    if (text == kProbe) {
        LnpLog("Received2 udp data:%s\n", text.c_str());
        out.push_back(Broadcast(UdpAnswer::kProbeAnswer, UDP_PROBE_ANSWER_PORT, kProbeAnswer, UDP_PROBE_ANSWER_SIZE));
        return out;
    }
    LnpLog("AnswerWhoAmI recv %ld byte\n", long(in.len));
    if (ParseWhoAmI(in.data, in.len) == WHOAMI_ANSWER) {
        WhoAmIFacts facts;
        app.whoAmIFacts(&facts);
        std::vector<uint8_t> answer(WHOAMI_ANSWER_SIZE, 0);
        AnswerWhoAmI(in.data, in.len, facts, answer.data());
        out.push_back(UdpAnswer{UdpAnswer::kWhoAmI, false, in.senderIp, in.senderPort, std::move(answer)});
    }
    AnswerDiscovery(in, app, &out);
    return out;
}
