// The display settings protocol's entry point: recognition, the check of a
// whole frame, the table look-up and the reply.
#include "app/DisplaySettings.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "base/CommT418.h"
#include "base/Log.h"
#include "base/Shell.h"

namespace {

const SettingsRow* FindRow(const SettingsRow* table, char letter)
{
    for (const SettingsRow* row = table; row->letter; ++row)
        if (row->letter == letter)
            return row;
    return nullptr;
}

// Bytes [from, to) of the frame as text, ending at a zero byte as the
// display's own text does.
std::string TextBetween(const unsigned char* frame, int from, int to)
{
    if (to <= from)
        return std::string();
    const char* p = reinterpret_cast<const char*>(frame) + from;
    return std::string(p, strnlen(p, static_cast<size_t>(to - from)));
}

// The reply: '!', '1', kind, L, STX, status, letter, payload, ETX, check, CR,
// at most kModuleFrameMaxLen bytes; a longer payload is cut with a log line.
void WriteReply(const SettingsCall& call, char kind)
{
    int payloadLen = static_cast<int>(call.payload.size());
    if (payloadLen > kModuleReplyMaxPayload) {
        LnpLog("display reply %c: %d payload bytes cut to %d\n", call.letter, payloadLen,
               kModuleReplyMaxPayload);
        payloadLen = kModuleReplyMaxPayload;
    }
    unsigned char reply[kModuleFrameMaxLen];
    int n = BuildModuleReply(reply, kind, call.status, call.letter,
                             reinterpret_cast<const unsigned char*>(call.payload.data()), payloadLen);
    call.port->Write(0, 0, reinterpret_cast<const char*>(reply), n);
}

// Runs the table's row for the call's letter; a letter without a row fails
// with the payload as it stands.
void RunRow(const SettingsRow* table, SettingsCall& call, char kind)
{
    const SettingsRow* row = FindRow(table, call.letter);
    if (row) {
        call.status = kStatusDone;
        row->run(call);
    } else {
        call.status = kStatusFailed;
    }
    if (kind == kKindSet)
        RunShell("uci commit");
    if (!row || row->reply)
        WriteReply(call, kind);
    if (row && row->after)
        row->after(call);
}

// A query: the letter may follow a status character.
void RunQuery(CCommT418* port, const unsigned char* frame, const DisplayFrameView& v)
{
    const int etx = v.bodyOffset + v.bodyLen;
    int at = v.bodyOffset;
    if (v.bodyLen >= 2 && (frame[at] == kStatusDone || frame[at] == kStatusFailed))
        ++at;
    SettingsCall call;
    call.port = port;
    call.letter = static_cast<char>(frame[at]);
    call.data = TextBetween(frame, at + 1, etx);
    RunRow(kSettingsQueries, call, kKindQuery);
}

// A set frame: the letter is the first body byte (the display's
// acknowledgements carry their status '0' there); the reply echoes the data.
void RunSet(CCommT418* port, const unsigned char* frame, const DisplayFrameView& v)
{
    SettingsCall call;
    call.port = port;
    call.letter = static_cast<char>(frame[v.bodyOffset]);
    call.data = TextBetween(frame, v.bodyOffset + 1, v.bodyOffset + v.bodyLen);
    call.payload = call.data;
    RunRow(kSettingsSets, call, kKindSet);
}

}  // namespace

int IsDisplaySettingsFrame(const unsigned char* frame, int len)
{
    return frame && len >= 7 && frame[0] == kFrameStart &&
           (frame[1] == kOriginDisplay || frame[1] == kOriginModule) && frame[5] == kFrameStx;
}

int LeadingInt(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (value <= INT_MAX)
            value = value * 10 + (text[i] - '0');
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

int ProcessDisplaySettingsFrame(CCommT418* port, unsigned char* frame, int len)
{
    if (!IsDisplaySettingsFrame(frame, len))
        return 0;
    if (frame[2] != kKindQuery && frame[2] != kKindSet)
        return 1;
    DisplayFrameView v;
    if (!ParseDisplayFrame(frame, len, &v) || v.bodyLen < 1) {
        LnpLogError("display settings frame of %d bytes ignored: incomplete, empty or check byte wrong\n",
                    len);
        return 1;
    }
    if (v.kind == kKindQuery)
        RunQuery(port, frame, v);
    else
        RunSet(port, frame, v);
    return 1;
}
