// The identity an emulated display reports, the answers it gives to the
// module's identity queries ('S' serial number, 'T' model, 'R' signal
// source, 'O' firmware version), the acknowledgement '0' it gives to the
// module's notices (start 'Q', link status 'V', host name 'e', PJLink
// connection 'P', shutdown 'M', address change 'b'), its PJLink greeting,
// and the reports of its state it sends back when asked for an update. Shared by the end-to-end
// tests and the standalone display simulator of ./scripts/run.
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

// The state a display reports when it is asked for an update: its joins
// in the display's own (OV) numbers.
struct DisplayState {
    bool power = true;                                // digital 5
    unsigned volume = 19661;                          // analog 5012, 0-65535 (30 %)
    std::vector<std::string> inputs = {"HDMI1", "HDMI2"};  // names, serial 5070..; count analog 5060
    unsigned input = 1;                               // selected: digital 5069 + input
    std::string inputType = "HDMI";                   // type of the selected one, serial 5010
};

// The update request the module passes on from a link or the device cloud:
// eDATA, handle 0, a Lumanet control packet 03 with subtype 00.
extern const DisplaySimulator::Bytes kDisplayUpdateRequest;
// The display's answer to an update request: one burst, back to back, of its
// reports of power, volume, input count and names, the selected input and
// its type, in that order.
DisplaySimulator::Bytes StateReports(const DisplayState& state);
// The burst when frame is an update request, else nothing.
std::vector<DisplaySimulator::Bytes> UpdateReplies(const DisplaySimulator::Bytes& frame, const DisplayState& state);
// Makes the simulator answer every update request with its state.
void AnswerUpdateRequests(DisplaySimulator& sim, const DisplayState& state);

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
// A PJLink class 1 display's greeting of a new PJLink client, "PJLINK 0" CR
// (no password), when frame is the module's notice of a PJLink connection
// ('P'); else nothing. The display sends it after its acknowledgement.
std::vector<DisplaySimulator::Bytes> PjlinkGreeting(const DisplaySimulator::Bytes& frame);
// Everything the display answers to one received frame: identity answer,
// acknowledgement (and greeting) or state reports.
std::vector<DisplaySimulator::Bytes> DisplayReplies(const DisplaySimulator::Bytes& frame,
                                                    const DisplayIdentity& id, const DisplayState& state);

// The module's query for letter, as it arrives at the display.
DisplaySimulator::Bytes ModuleQuery(char letter);

// Text of a frame for a log: printable bytes as they are, others as <hh>.
std::string FrameText(const DisplaySimulator::Bytes& b);
