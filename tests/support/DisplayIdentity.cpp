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

void AcknowledgeNotices(DisplaySimulator& sim)
{
    sim.AddResponder([](const DisplaySimulator::Frame& f) { return NoticeAcknowledgement(f.bytes); });
}

std::vector<DisplaySimulator::Bytes> DisplayReplies(const DisplaySimulator::Bytes& frame,
                                                    const DisplayIdentity& id)
{
    std::vector<DisplaySimulator::Bytes> replies = IdentityReplies(frame, id);
    std::vector<DisplaySimulator::Bytes> ack = NoticeAcknowledgement(frame);
    replies.insert(replies.end(), ack.begin(), ack.end());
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
