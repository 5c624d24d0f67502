// The identity an emulated display reports, the answers it gives to the
// module's identity queries ('S' serial number, 'T' model, 'R' signal
// source, 'O' firmware version), and the acknowledgement '0' it gives to the
// module's notices (start 'Q', link status 'V', host name 'e', PJLink
// connection 'P', shutdown 'M', address change 'b'). Shared by the
// end-to-end tests and the standalone display simulator of ./scripts/run.
#pragma once
#include <string>
#include <vector>

#include "tests/support/DisplaySimulator.h"

struct DisplayIdentity {
    std::string serial = "KD0012345";
    std::string model = "LMX-55Q";
    std::string source = "HDMI1";
    std::string version = "1.04";
    std::string unanswered;  // letters the display leaves unanswered
};

// Makes the simulator answer the four identity queries with id.
void AnswerIdentityQueries(DisplaySimulator& sim, const DisplayIdentity& id);
// The display's answer to one received frame: the identity answer when the
// frame is an identity query, else nothing.
std::vector<DisplaySimulator::Bytes> IdentityReplies(const DisplaySimulator::Bytes& frame,
                                                     const DisplayIdentity& id);

// The display's acknowledgement of a module notice ('!' '0' 'B' with the
// body '0' and the notice's letter), or nothing when frame is no notice.
std::vector<DisplaySimulator::Bytes> NoticeAcknowledgement(const DisplaySimulator::Bytes& frame);
// Makes the simulator acknowledge every module notice.
void AcknowledgeNotices(DisplaySimulator& sim);
// Everything the display answers to one received frame: identity answer or
// acknowledgement.
std::vector<DisplaySimulator::Bytes> DisplayReplies(const DisplaySimulator::Bytes& frame,
                                                    const DisplayIdentity& id);

// The module's query for letter, as it arrives at the display.
DisplaySimulator::Bytes ModuleQuery(char letter);

// Text of a frame for a log: printable bytes as they are, others as <hh>.
std::string FrameText(const DisplaySimulator::Bytes& b);
