#include "joins/FeedbackJoinMap.h"

#include <cstdio>

namespace {

enum class Block : uint8_t {
    None,
    Power,          // [IPID] / 1
    PowerProgress,  // [IPID, 1] / 1
    Audio,          // [IPID] / 3
    Alert,          // [IPID] / 4
    Network,        // [IPID] / 5
    Information,    // [IPID] / 6
    Picture,        // [IPID, 2] / 2
    PictureLevels,  // [IPID, 2] / 3
    Sources,        // [IPID, 2] / 1
    SourceNames,    // [IPID, 2] / 4
    Lamps,          // [IPID, 7] / 1
};

struct BlockPath {
    uint32_t levels;
    uint32_t inner;  // second container (two levels only)
    uint32_t destination;
};

const BlockPath kBlockPaths[] = {
    {0, 0, 0},  // None
    {1, 0, 1}, {2, 1, 1}, {1, 0, 3}, {1, 0, 4}, {1, 0, 5}, {1, 0, 6},
    {2, 2, 2}, {2, 2, 3}, {2, 2, 1}, {2, 2, 4}, {2, 7, 1},
};

// How the input or lamp number enters the join.
enum NMode : uint8_t {
    kFixed,    // not used
    kAddN,     // join + n, no range check
    kAddN1_5,  // join + n, n 1 to 5
    kAddN1_20, // join + n, n 1 to 20
};

struct Cell {
    FeedbackKind kind;
    uint16_t join;
    uint16_t offJoin;
    Block block;
    NMode nMode;
    const char* text;  // Logged lines, without line end
};

struct Row {
    FeedbackFamily family;
    uint32_t property;
    Cell v1, v2, ov;
};

using K = FeedbackKind;
constexpr Cell D(uint16_t j, Block b = Block::None) { return {K::Digital, j, 0, b, kFixed, nullptr}; }
constexpr Cell A(uint16_t j, Block b = Block::None) { return {K::Analog, j, 0, b, kFixed, nullptr}; }
constexpr Cell S(uint16_t j, Block b = Block::None) { return {K::Serial, j, 0, b, kFixed, nullptr}; }
constexpr Cell P(uint16_t on, uint16_t off, Block b = Block::None)
{
    return {K::Pulse, on, off, b, kFixed, nullptr};
}
constexpr Cell N(Cell c, NMode m) { return {c.kind, c.join, c.offJoin, c.block, m, c.text}; }
constexpr Cell LOG(const char* t) { return {K::Logged, 0, 0, Block::None, kFixed, t}; }
constexpr Cell ERR{K::Error, 0, 0, Block::None, kFixed, nullptr};
constexpr Cell DASH{K::NotCarried, 0, 0, Block::None, kFixed, nullptr};
constexpr Cell NOTV1{K::NotOnV1, 0, 0, Block::None, kFixed, nullptr};

using F = FeedbackFamily;
using B = Block;

const Row kRows[] = {
    // power
    {F::Power, POWER, P(5, 6), P(1, 2, B::Power), P(5, 6)},
    {F::Power, POWER_STATUS, S(12), LOG("Controlsys FB power status is not supported in V2"), S(5002)},
    {F::Power, COOLING_DOWN_PROG, A(41), A(2, B::PowerProgress), A(5011)},
    {F::Power, WARMING_UP_PROG, A(40), A(1, B::PowerProgress), A(5010)},
    {F::Power, COOLING_DOWN, D(171), D(2, B::PowerProgress), D(5161)},
    {F::Power, WARMING_UP, D(170), D(1, B::PowerProgress), D(5160)},
    // audio
    {F::Audio, VOLUME_UP, D(125), LOG("Controlsys FB volume up is not supported in V2"), D(5115)},
    {F::Audio, VOLUME_DOWN, D(126), LOG("Controlsys FB volume down is not supported in V2"), D(5116)},
    {F::Audio, VOLUME_LEVEL, A(42), A(1, B::Audio), A(5012)},
    {F::Audio, MUTE, P(127, 128), P(3, 4, B::Audio), P(5117, 5118)},
    {F::Audio, MUTE_TOGGLE, ERR, D(2, B::Audio), D(5119)},
    {F::Audio, AUDIO_RESERVED_16, ERR, ERR, LOG("(host)")},
    // customization
    {F::Customization, NAME, S(60), S(1, B::Information), S(5050)},
    {F::Customization, ASSIGNED_TO, S(61), S(2, B::Information), S(5051)},
    {F::Customization, LOCATION, S(62), S(3, B::Information), S(5052)},
    {F::Customization, DEV_POSITION, S(63), S(4, B::Information), S(5053)},
    {F::Customization, ROOM, S(67), S(5, B::Information), S(5057)},
    // help
    {F::Help, HELP_MESSAGE, S(1), S(1, B::Alert), S(1)},
    // alert
    {F::Alert, ALERT_SUPPORTED, D(22), D(1, B::Alert), D(22)},
    {F::Alert, ALERT_CODE, A(22), A(1, B::Alert), A(22)},
    {F::Alert, ALERT_MESSAGE, S(22), S(3, B::Alert), S(22)},
    // lamps
    {F::LampCount, LAMP_COUNT, NOTV1, A(1, B::Lamps), A(5062)},
    {F::Lamp, LAMP_HOURS, NOTV1, N(A(0, B::Lamps), kAddN1_5), N(A(5063), kAddN1_5)},
    {F::Lamp, LAMP_HOURS_TEXT, S(14), N(S(0, B::Lamps), kAddN1_5), N(S(5129), kAddN1_5)},
    // network
    {F::Network, DHCP, P(220, 221), P(1, 2, B::Network), P(5210, 5211)},
    {F::Network, IP_ADDRESS, S(50), S(1, B::Network), S(5040)},
    {F::Network, SUBNET_MASK, S(51), S(2, B::Network), S(5041)},
    {F::Network, DEFAULT_GATEWAY, S(52), S(3, B::Network), S(5042)},
    {F::Network, DNS_SERVER, S(53), S(4, B::Network), S(5043)},
    {F::Network, MAC_ADDRESS, S(54), S(5, B::Network), S(5044)},
    // picture
    {F::Picture, IMAGE_MUTE, P(113, 114), P(2, 3, B::Picture), P(5103, 5104)},
    {F::Picture, AV_MUTE, P(201, 200), P(8, 9, B::Picture), P(5191, 5190)},
    {F::Picture, COLOR_UP, D(117), LOG("Controlsys FB color up is not supported in V2"), D(5107)},
    {F::Picture, COLOR_DOWN, D(118), LOG("Controlsys FB color down is not supported in V2"), D(5108)},
    {F::Picture, COLOR_LEVEL, A(31), A(1, B::PictureLevels), A(5001)},
    {F::Picture, BRIGHTNESS_UP, D(119), LOG("Controlsys FB brightness up is not supported in V2"), D(5109)},
    {F::Picture, BRIGHTNESS_DOWN, D(120), LOG("Controlsys FB brightness downis not supported in V2"), D(5110)},
    {F::Picture, BRIGHTNESS_LEVEL, A(32), A(2, B::PictureLevels), A(5002)},
    {F::Picture, CONTRAST_UP, D(121), LOG("Controlsys FB contrast up is not supported in V2"), D(5111)},
    {F::Picture, CONTRAST_DOWN, D(122), LOG("Controlsys FB contrast down is not supported in V2"), D(5112)},
    {F::Picture, CONTRAST_LEVEL, A(33), A(3, B::PictureLevels), A(5003)},
    {F::Picture, SHARPNESS_UP, D(123), LOG("Controlsys FB sharpness up is not supported in V2"), D(5113)},
    {F::Picture, SHARPNESS_DOWN, D(124), LOG("Controlsys FB sharpness down is not supported in V2"), D(5114)},
    {F::Picture, SHARPNESS_LEVEL, A(34), A(4, B::PictureLevels), A(5004)},
    {F::Picture, BACK_LIGHT_UP, ERR, ERR, D(5125)},
    {F::Picture, BACK_LIGHT_DOWN, ERR, ERR, D(5126)},
    {F::Picture, BACK_LIGHT_LEVEL, ERR, A(5, B::PictureLevels), A(5005)},
    {F::Picture, FREEZE, P(115, 116), P(5, 6, B::Picture), P(5105, 5106)},
    {F::Picture, FREEZE_SUPPORTED, ERR, D(4, B::Picture), D(5130)},
    {F::Picture, IMAGE_MUTE_SUPPORTED, ERR, D(1, B::Picture), ERR},
    {F::Picture, AV_MUTE_SUPPORTED, ERR, D(7, B::Picture), ERR},
    {F::Picture, BACKLIGHT_SUPPORTED, ERR, D(9, B::PictureLevels), ERR},
    // source
    {F::Source, SOURCE_COUNT, DASH, A(1, B::Sources), A(5060)},
    {F::Source, SOURCE_SELECT, DASH, DASH, A(5061)},
    {F::Source, SOURCE_SELECTED, N(D(79), kAddN), A(2, B::Sources), N(D(5069), kAddN1_20)},
    {F::Source, SOURCE_TYPE, DASH, N(S(9, B::Sources), kAddN), N(S(5099), kAddN1_20)},
    {F::Source, SELECTED_SOURCE_TYPE, S(20), S(1, B::Sources), S(5010)},
    {F::Source, RESOLUTION, S(64), S(26, B::Information), S(5054)},
    {F::Source, PRESET_MODE, S(65), S(27, B::Information), S(5055)},
    {F::Source, SOURCE_NAME, N(S(79), kAddN), N(S(0, B::SourceNames), kAddN), N(S(5069), kAddN1_20)},
    {F::Source, SOURCE_NAMING_SUPPORTED, DASH, D(1, B::SourceNames), D(5132)},
    // status
    {F::Status, STATUS, S(11), S(10, B::Information), S(5001)},
    {F::Status, DEVICE_FW_VERSION, S(66), S(15, B::Information), S(5056)},
    {F::Status, LUMARO_FW_VERSION, ERR, S(16, B::Information), S(5140)},
    {F::Status, UPDATE_AVAILABLE, ERR, D(1, B::Information), D(5134)},
    {F::Status, TEMPERATURE, A(51), A(1, B::Information), A(5021)},
    {F::Status, DEVICE_ID, S(40), S(25, B::Information), S(40)},
    {F::Status, STATUS_RESERVED_142, ERR, ERR, LOG("(host)")},
    {F::Status, STATUS_RESERVED_143, ERR, ERR, LOG("(host)")},
};

// The error line of a family for a property it does not carry; null for
// families without one (power, source, lamps).
const char* ErrorName(FeedbackFamily f)
{
    switch (f) {
    case F::Alert: return "Alert";
    case F::Audio: return "Audio";
    case F::Customization: return "Customization";
    case F::Help: return "Help";
    case F::Picture: return "Picture";
    case F::Network: return "Network";
    case F::Status: return "Status";
    default: return nullptr;
    }
}

FeedbackPlan ErrorPlan(FeedbackFamily family, JoinSet set, uint32_t property)
{
    FeedbackPlan plan;
    // The lamp count asked of the V1 join set is -2 whatever the property.
    if (family == F::LampCount && set == JoinSet::V1) {
        plan.kind = K::NotOnV1;
        return plan;
    }
    const char* name = ErrorName(family);
    if (!name)
        return plan;  // not carried, no line
    char buf[96];
    const char* suffix = "";
    if (family == F::Alert)
        suffix = set == JoinSet::V2 ? " V2" : set == JoinSet::V1 ? " V1" : "";
    snprintf(buf, sizeof buf, "Error: Unknown %s feedback Property Type (%u)%s\r\n", name,
             property, suffix);
    plan.kind = K::Error;
    plan.line = buf;
    return plan;
}

}  // namespace

FeedbackPlan PlanFeedback(FeedbackFamily family, JoinSet set, uint32_t property, int n,
                          uint32_t host, uint32_t ipid, uint32_t orvaneIpid)
{
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if (r.family == family && r.property == property)
            row = &r;
    if (!row)
        return ErrorPlan(family, set, property);
    const Cell& c = set == JoinSet::V1 ? row->v1 : set == JoinSet::V2 ? row->v2 : row->ov;

    FeedbackPlan plan;
    plan.kind = c.kind;
    switch (c.kind) {
    case K::NotCarried:
    case K::NotOnV1:
        return plan;
    case K::Error:
        return ErrorPlan(family, set, property);
    case K::Logged: {
        char buf[128];
        if (set == JoinSet::OV && family == F::Audio)
            snprintf(buf, sizeof buf, "This Audio feedback Property is not support for (%d)\r\n",
                     static_cast<int>(host));
        else if (set == JoinSet::OV && family == F::Status)
            snprintf(buf, sizeof buf,
                     "This Status feedback Property is not supported for (%d)\r\n",
                     static_cast<int>(host));
        else
            snprintf(buf, sizeof buf, "%s\r\n", c.text);
        plan.line = buf;
        return plan;
    }
    default:
        break;
    }

    plan.join = c.join;
    plan.offJoin = c.offJoin;
    if (c.nMode != kFixed) {
        const bool inRange = c.nMode == kAddN ||
                             (c.nMode == kAddN1_5 && n >= 1 && n <= 5) ||
                             (c.nMode == kAddN1_20 && n >= 1 && n <= 20);
        if (!inRange) {
            plan = FeedbackPlan();
            return plan;  // not carried, result -1
        }
        plan.join = static_cast<uint32_t>(static_cast<int64_t>(c.join) + n);
    }
    if (set == JoinSet::V2) {
        const BlockPath& p = kBlockPaths[static_cast<int>(c.block)];
        plan.levels = p.levels;
        plan.containers[0] = ipid;
        plan.containers[1] = p.inner;
        plan.destination = p.destination;
        plan.callerFlags = family == F::Help;
    } else {
        plan.levels = 0;
        plan.destination = set == JoinSet::OV ? orvaneIpid : ipid;
    }
    return plan;
}
