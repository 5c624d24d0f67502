#include "tests/support/DisplayIdentity.h"

#include <cstdio>

DisplaySimulator::Bytes ModuleQuery(char letter)
{
    return DisplaySimulator::BangFrame('1', 'A', std::string(1, letter));
}

namespace {
const char kIdentityLetters[] = {'S', 'T', 'R', 'O'};

DisplaySimulator::Bytes IdentityAnswer(char letter, const DisplayIdentity& id)
{
    const std::string& v = letter == 'S' ? id.serial
                            : letter == 'T' ? id.model
                            : letter == 'R' ? id.source
                                            : id.version;
    return DisplaySimulator::BangFrame('0', 'A', std::string("0") + letter + v);
}
}  // namespace

void AnswerIdentityQueries(DisplaySimulator& sim, const DisplayIdentity& id)
{
    for (char l : kIdentityLetters)
        if (id.unanswered.find(l) == std::string::npos)
            sim.AnswerPrefix(ModuleQuery(l), {IdentityAnswer(l, id)});
}

std::vector<DisplaySimulator::Bytes> IdentityReplies(const DisplaySimulator::Bytes& frame,
                                                     const DisplayIdentity& id)
{
    for (char l : kIdentityLetters) {
        if (frame == ModuleQuery(l) && id.unanswered.find(l) == std::string::npos)
            return {IdentityAnswer(l, id)};
    }
    return {};
}

namespace {
// The body of a module's set frame ('!' '1' 'B' L STX body ETX check CR),
// when frame is one whole.
bool ModuleSetBody(const DisplaySimulator::Bytes& frame, std::string* body)
{
    if (frame.size() < 9)
        return false;
    body->assign(frame.begin() + 6, frame.end() - 3);
    return DisplaySimulator::BangFrame('1', 'B', *body) == frame;
}
}  // namespace

std::vector<DisplaySimulator::Bytes> NoticeAcknowledgement(const DisplaySimulator::Bytes& frame)
{
    std::string body;
    if (!ModuleSetBody(frame, &body) || body.empty())
        return {};
    char letter = 0;
    if (body == "0Q" || body == "0M" || body == "0P" || (body.size() == 2 + 1 && body.compare(0, 2, "0V") == 0))
        letter = body[1];
    else if (body == "b" || body[0] == 'e')
        letter = body[0];
    if (!letter)
        return {};
    return {DisplaySimulator::BangFrame('0', 'B', std::string("0") + letter)};
}

std::vector<DisplaySimulator::Bytes> PjlinkGreeting(const DisplaySimulator::Bytes& frame)
{
    std::string body;
    if (!ModuleSetBody(frame, &body) || body != "0P")
        return {};
    const std::string greeting = "PJLINK 0\r";
    return {DisplaySimulator::Bytes(greeting.begin(), greeting.end())};
}

void AcknowledgeNotices(DisplaySimulator& sim)
{
    sim.AddResponder([](const DisplaySimulator::Frame& f) { return NoticeAcknowledgement(f.bytes); });
}

const DisplaySimulator::Bytes kDisplayUpdateRequest = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};

namespace {
using Bytes = DisplaySimulator::Bytes;

// A report: eDATA with handle 0 around one Lumanet packet (length, type, data).
void AddReport(Bytes* out, unsigned char type, const Bytes& data)
{
    Bytes payload = {0x00, 0x00, static_cast<unsigned char>(data.size() + 1), type};
    payload.insert(payload.end(), data.begin(), data.end());
    const Bytes frame = DisplaySimulator::LnpFrame(0x05, payload);
    out->insert(out->end(), frame.begin(), frame.end());
}

// Join numbers are sent as their index (join - 1).
void AddDigital(Bytes* out, unsigned join, bool on)
{
    const unsigned i = join - 1;
    AddReport(out, 0x00,
              {static_cast<unsigned char>(i & 0xFF), static_cast<unsigned char>(((i >> 8) & 0x7F) | (on ? 0 : 0x80))});
}

void AddAnalog(Bytes* out, unsigned join, unsigned value)
{
    const unsigned i = join - 1;
    AddReport(out, 0x14,
              {static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i & 0xFF),
               static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value & 0xFF)});
}

void AddSerial(Bytes* out, unsigned join, const std::string& text)
{
    const unsigned i = join - 1;
    Bytes data = {static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i & 0xFF), 0x03};
    data.insert(data.end(), text.begin(), text.end());
    AddReport(out, 0x15, data);
}
}  // namespace

Bytes StateReports(const DisplayState& state)
{
    Bytes out;
    AddDigital(&out, 5, state.power);
    AddAnalog(&out, 5012, state.volume);
    AddAnalog(&out, 5060, static_cast<unsigned>(state.inputs.size()));
    for (size_t n = 0; n < state.inputs.size(); ++n)
        AddSerial(&out, 5070 + static_cast<unsigned>(n), state.inputs[n]);
    AddDigital(&out, 5069 + state.input, true);
    AddSerial(&out, 5010, state.inputType);
    return out;
}

std::vector<Bytes> UpdateReplies(const Bytes& frame, const DisplayState& state)
{
    if (frame != kDisplayUpdateRequest)
        return {};
    return {StateReports(state)};
}

void AnswerUpdateRequests(DisplaySimulator& sim, const DisplayState& state)
{
    sim.AddResponder([state](const DisplaySimulator::Frame& f) { return UpdateReplies(f.bytes, state); });
}

std::vector<Bytes> DisplayReplies(const Bytes& frame, const DisplayIdentity& id, const DisplayState& state)
{
    std::vector<Bytes> replies = IdentityReplies(frame, id);
    for (const std::vector<Bytes>& more : {NoticeAcknowledgement(frame), PjlinkGreeting(frame), UpdateReplies(frame, state)})
        replies.insert(replies.end(), more.begin(), more.end());
    return replies;
}

std::string FrameText(const DisplaySimulator::Bytes& b)
{
    std::string out;
    for (unsigned char c : b) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char h[8];
            snprintf(h, sizeof h, "<%02X>", c);
            out += h;
        }
    }
    return out;
}
