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
