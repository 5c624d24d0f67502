/*
 * Reports a receiver zone's state by turning a property number into a join and a container path
 * for the shared sender. The exported Lumaro entries pass their ZoneFeedback value to
 * SendZoneFeedback, which filters the host, has CheckZoneFeedback test the zone and number, then
 * calls SendPlannedFeedback with PlanZoneRequest as its callback. That callback runs
 * PlanZoneFeedback, which finds the property's row in kTables and computes the joins and path for
 * the join set it is given. The enum value indexes both kTables and kEntries, so their order must
 * follow ZoneFeedback. Nothing is kept here between calls.
 */
#include "joins/ReceiverFeedback.h"

#include <cstdio>

#include "base/Log.h"
#include "joins/FeedbackSenders.h"
#include "joins/LinkAccess.h"
#include "joins/PropertyType.h"
#include "joins/RowTable.h"

namespace {

using K = FeedbackKind;
using E = ZoneFeedback;

// Where a join goes. V2: levels 1 ([IPID] / id), 3 ([IPID, 255, zone] / id)
// or 4 ([IPID, 255, zone, block] / id). V1: [IPID] / zone + id. OV: no
// containers, the join is zone x 1000 + the cell's join.
struct ZonePath {
    // SetZonePath clears the containers from this index on, so the value alone decides how much of
    // the path survives.
    uint8_t levels;
    // Reaches the plan only with four levels; at 1 or 3 it is cleared again.
    uint8_t block;
    // On V2 this is the destination as it stands. On V1 the zone is added: zone 3 with 5 gives 8.
    uint8_t id;
};

// A property's target on one join set. With kind NotCarried or Error the other fields are not
// read.
struct ZoneCell {
    FeedbackKind kind;
    uint16_t join;
    // Read for Pulse cells only, and shifted by zone and number just as the on join is.
    uint16_t offJoin;
    ZonePath path;
    bool addN;  // the line, item or source number is added to the join
};

// One property of an entry.
struct ZoneFeedbackRow {
    // Need only be unique within its own table: 202 and 203 stand in both the media and the
    // meta-data rows, and FindRow searches the table of one entry.
    uint32_t property;
    ZoneCell v2, v1, ov;
};

constexpr uint8_t kZoneGroup = 255;  // the second container of every zone path

// Has neither zone nor block: only the IPID container is kept, so the address is the same whatever
// zone is passed.
constexpr ZonePath V2I(uint8_t id) { return {1, 0, id}; }
constexpr ZonePath V2Z(uint8_t id) { return {3, 0, id}; }
constexpr ZonePath V2B(uint8_t block, uint8_t id) { return {4, block, id}; }
// The offsets in use, 0, 5 and 10, give innermost IDs 1 to 5, 6 to 10 and 11 to 15 for zones 1 to
// 5. An offset less than 5 away from another would let two families share an ID.
constexpr ZonePath V1Z(uint8_t offset) { return {1, 0, offset}; }
constexpr ZonePath kOvPath{0, 0, 0};

// The default path suits OV cells, whose path SetZonePath does not read; a V2 or V1 cell has to
// name its own.
constexpr ZoneCell D(uint16_t j, ZonePath p = kOvPath) { return {K::Digital, j, 0, p, false}; }
constexpr ZoneCell A(uint16_t j, ZonePath p = kOvPath) { return {K::Analog, j, 0, p, false}; }
constexpr ZoneCell S(uint16_t j, ZonePath p = kOvPath) { return {K::Serial, j, 0, p, false}; }
// The two joins of an on/off pair. In zone 2 on the OV side, P(5, 6) becomes joins 2005 and 2006.
constexpr ZoneCell P(uint16_t on, uint16_t off, ZonePath p = kOvPath)
{
    return {K::Pulse, on, off, p, false};
}
// Wraps a finished cell. Numbers start at 1, so the base is one below the first join: S(469) gives
// join 470 for source 1 before the zone is added.
constexpr ZoneCell N(ZoneCell c) { return {c.kind, c.join, c.offJoin, c.path, true}; }
// DASH and ERR lead to the same result in PlanZoneFeedback. Whether an error line comes with it
// depends on the entry and join set, not on which of the two is used.
constexpr ZoneCell DASH{K::NotCarried, 0, 0, kOvPath, false};
constexpr ZoneCell ERR{K::Error, 0, 0, kOvPath, false};

// The families' paths.
constexpr ZonePath kTuner = V2B(9, 6), kTunerV1 = V1Z(5);
// Search and menu share one V2 path, so their joins of one type must not meet: search holds serial
// 3 and digital 5, the menu serial 1 and digital 1, 3 and 7.
constexpr ZonePath kSearch = V2B(9, 3), kMenu = V2B(9, 3), kBrowseV1 = V1Z(10);
constexpr ZonePath kNumberPad = V2B(9, 5), kNavigation = V2I(8), kUserInput = V2B(9, 4);
constexpr ZonePath kMedia = V2B(9, 1), kMediaLines = V2B(9, 2);
constexpr ZonePath kSources = V2B(2, 1), kSourceNames = V2B(2, 4);
constexpr ZonePath kZoneV1 = V1Z(0);

// tuner
const ZoneFeedbackRow kTunerRows[] = {
    {330, A(1, kTuner), A(1, kTunerV1), A(149)},
    {331, S(2, kTuner), S(7, kTunerV1), DASH},
    {332, D(13, kTuner), D(100, kTunerV1), DASH},
    {333, D(1, kTuner), D(101, kTunerV1), DASH},
    {334, D(4, kTuner), D(102, kTunerV1), DASH},
    {335, D(7, kTuner), D(103, kTunerV1), DASH},
    {336, D(10, kTuner), D(103, kTunerV1), DASH},
};

// search
const ZoneFeedbackRow kSearchRows[] = {
    {302, S(3, kSearch), S(200, kBrowseV1), DASH},
    {303, D(5, kSearch), D(200, kBrowseV1), DASH},
};

// number pad
const ZoneFeedbackRow kNumberPadRows[] = {
    {276, D(1, kNumberPad), DASH, DASH},
    {277, D(12, kNumberPad), DASH, DASH},
    {278, D(14, kNumberPad), DASH, DASH},
    {279, D(16, kNumberPad), DASH, DASH},
    {280, D(18, kNumberPad), DASH, DASH},
    {281, D(20, kNumberPad), DASH, DASH},
    {282, D(22, kNumberPad), DASH, DASH},
};

// navigation (no zone)
const ZoneFeedbackRow kNavigationRows[] = {
    {240, D(1, kNavigation), DASH, DASH},
    {241, D(6, kNavigation), DASH, DASH},
    {242, D(8, kNavigation), DASH, DASH},
    {243, D(10, kNavigation), DASH, DASH},
    {244, D(12, kNavigation), DASH, DASH},
    {245, D(14, kNavigation), DASH, DASH},
    {246, D(16, kNavigation), DASH, DASH},
};

// menu
const ZoneFeedbackRow kMenuRows[] = {
    {213, D(7, kMenu), DASH, DASH},
    {214, D(1, kMenu), D(500, kBrowseV1), DASH},
    {215, D(3, kMenu), D(580, kBrowseV1), DASH},
    {218, A(1, kMenu), A(10, kBrowseV1), DASH},
    {219, S(1, kMenu), S(500, kBrowseV1), DASH},
};

// menu items: item m
const ZoneFeedbackRow kMenuItemRows[] = {
    {216, N(S(100, kMenu)), N(S(500, kBrowseV1)), DASH},
    {217, N(S(150, kMenu)), N(S(550, kBrowseV1)), DASH},
};

// user input
const ZoneFeedbackRow kUserInputRows[] = {
    {127, S(1, kUserInput), S(201, kBrowseV1), DASH},
};

// media
const ZoneFeedbackRow kMediaRows[] = {
    {REPEAT_STATE_OFF, D(17, kMedia), DASH, D(142)},
    {REPEAT_STATE_TRACK, D(19, kMedia), DASH, D(143)},
    {REPEAT_STATE_ALL, D(21, kMedia), DASH, D(144)},
    {SHUFFLE_STATE_OFF, D(23, kMedia), DASH, D(145)},
    {SHUFFLE_STATE_TRACK, D(25, kMedia), DASH, D(146)},
    {SHUFFLE_STATE_ALBUM, D(27, kMedia), DASH, D(147)},
    {174, D(2, kMedia), D(1, kBrowseV1), D(140)},
    {175, D(4, kMedia), D(2, kBrowseV1), D(141)},
    {176, D(10, kMedia), D(5, kBrowseV1), DASH},
    {177, D(12, kMedia), D(6, kBrowseV1), DASH},
    {178, D(14, kMedia), D(10, kBrowseV1), DASH},
    {179, D(15, kMedia), D(11, kBrowseV1), DASH},
    {180, D(28, kMedia), DASH, D(148)},
    {182, S(7, kMediaLines), S(8, kBrowseV1), DASH},
    {185, DASH, A(1, kBrowseV1), DASH},
    {186, DASH, A(2, kBrowseV1), DASH},
    {187, DASH, S(11, kBrowseV1), DASH},
    {188, DASH, S(12, kBrowseV1), DASH},
    {189, D(1, kMedia), D(101, kBrowseV1), DASH},
    {190, D(3, kMedia), D(102, kBrowseV1), DASH},
    {191, D(5, kMedia), D(103, kBrowseV1), DASH},
    {192, D(7, kMedia), D(104, kBrowseV1), DASH},
    {193, D(9, kMedia), D(105, kBrowseV1), DASH},
    {194, D(11, kMedia), D(106, kBrowseV1), DASH},
    {195, D(13, kMedia), D(110, kBrowseV1), DASH},
    {196, D(16, kMedia), DASH, DASH},
    {197, D(18, kMedia), DASH, DASH},
    {198, D(20, kMedia), DASH, DASH},
    {199, D(22, kMedia), DASH, DASH},
    {200, D(24, kMedia), DASH, DASH},
    {201, D(26, kMedia), DASH, DASH},
    {202, D(1, kMediaLines), D(113, kBrowseV1), DASH},
    {203, D(2, kMediaLines), D(114, kBrowseV1), DASH},
};

// media meta-data lines: line l
const ZoneFeedbackRow kMetaDataRows[] = {
    {181, N(S(0, kMediaLines)), N(S(1, kBrowseV1)), DASH},
    {202, D(1, kMediaLines), D(113, kBrowseV1), DASH},
    {203, D(2, kMediaLines), D(114, kBrowseV1), DASH},
};

// source properties: source s
const ZoneFeedbackRow kPropertiesRows[] = {
    {SOURCE_COUNT, A(1, kSources), DASH, A(360)},
    {SOURCE_TYPE, N(S(9, kSources)), DASH, N(S(399))},
    {SOURCE_NAME, N(S(0, kSourceNames)), DASH, N(S(469))},
    {SOURCE_NAMING_SUPPORTED, D(1, kSourceNames), DASH, D(360)},
};

// zone source
const ZoneFeedbackRow kExSourceRows[] = {
    {SOURCE_SELECTED, A(2, kSources), A(1, kZoneV1), A(370)},
    {124, S(1, kSources), S(1, kZoneV1), S(360)},
    {125, A(1, V2Z(9)), A(101, kBrowseV1), A(380)},
    {130, D(1, V2B(9, 4)), D(201, kBrowseV1), DASH},
};

// zone power
const ZoneFeedbackRow kExPowerRows[] = {
    {POWER, P(1, 2, V2Z(1)), P(1, 2, kZoneV1), P(5, 6)},
};

// zone audio
const ZoneFeedbackRow kExAudioRows[] = {
    {VOLUME_LEVEL, A(1, V2Z(3)), A(2, kZoneV1), A(212)},
    {MUTE, P(3, 4, V2Z(3)), DASH, P(217, 218)},
    {17, A(1, V2B(3, 1)), A(5, kZoneV1), A(150)},
    {18, S(1, V2B(3, 1)), S(3, kZoneV1), S(151)},
    {19, S(2, V2B(3, 1)), S(6, kZoneV1), S(152)},
    {20, DASH, S(5, kZoneV1), ERR},
    {21, DASH, A(4, kZoneV1), ERR},
};

// zone picture
const ZoneFeedbackRow kExPictureRows[] = {
    {92, DASH, A(3, kZoneV1), DASH},
    {93, DASH, S(4, kZoneV1), DASH},
};

// Indexed by ZoneFeedback.
const RowTable<ZoneFeedbackRow> kTables[] = {
    MakeRowTable(kTunerRows),
    MakeRowTable(kSearchRows),
    MakeRowTable(kNumberPadRows),
    MakeRowTable(kNavigationRows),
    MakeRowTable(kMenuRows),
    MakeRowTable(kMenuItemRows),
    MakeRowTable(kUserInputRows),
    MakeRowTable(kMediaRows),
    MakeRowTable(kMetaDataRows),
    MakeRowTable(kPropertiesRows),
    MakeRowTable(kExSourceRows),
    MakeRowTable(kExPowerRows),
    MakeRowTable(kExAudioRows),
    MakeRowTable(kExPictureRows),
};

// The number an entry takes besides the zone, and its range.
enum class ZoneNumber : uint8_t { None, Line, Item, Source };

// A limit for the number that is added to a join.
struct NumberCheck {
    // Null switches the number check off.
    const char* what;  // in the entry's line
    int last;          // 1 to last
};

// Indexed by ZoneNumber. The limits also keep neighbouring join ranges apart: item 50 of property
// 216 ends at V2 join 150, and property 217 starts at 151. On the OV side source 70's type takes
// 399 + 70 = 469, just below the first source name at 470.
const NumberCheck kNumberChecks[] = {
    {nullptr, 0},
    {"line number", 5},
    {"item number", 50},
    {"SourceNumber", 70},
};

// What an entry accepts before its property is looked up: the hosts, the zone check and the extra
// number.
struct ZoneEntry {
    // An entry that takes a number needs a name as well, because Refuse prints it.
    const char* name;  // in the zone line; null: the entry has no zone
    bool servesOv;     // hosts 1 and 2 are served
    // False for audio, so its OV zone reaches JoinOf unchecked and is limited there only by the
    // 32-bit range.
    bool ovChecksZone;
    bool ovNotSupportedLine;  // hosts 1 and 2 get "This feedback is not supported"
    ZoneNumber number;
};

// Indexed by ZoneFeedback.
const ZoneEntry kEntries[] = {
    {"tuner", true, true, false, ZoneNumber::None},
    {"search", false, false, false, ZoneNumber::None},
    {"number pad", false, false, false, ZoneNumber::None},
    {nullptr, false, false, true, ZoneNumber::None},
    {"menu", false, false, false, ZoneNumber::None},
    {"menu item", false, false, false, ZoneNumber::Item},
    {"user input", false, false, false, ZoneNumber::None},
    {"media", true, true, false, ZoneNumber::None},
    {"meta data line", false, false, false, ZoneNumber::Line},
    {"properties", true, true, false, ZoneNumber::Source},
    {"source", true, true, false, ZoneNumber::None},
    {"power", true, true, false, ZoneNumber::None},
    {"audio", true, false, false, ZoneNumber::None},
    {"picture", false, false, false, ZoneNumber::None},
};

// Compares sizes only: two rows in the wrong order still compile. ExPicture has to remain the last
// enumerator, since the expected count is taken from it.
static_assert(sizeof kTables / sizeof kTables[0] == sizeof kEntries / sizeof kEntries[0] &&
                  sizeof kEntries / sizeof kEntries[0] ==
                      static_cast<size_t>(ZoneFeedback::ExPicture) + 1,
              "one table and one entry row per ZoneFeedback");

// The last zone is also the spacing of the V1 offsets; a sixth zone would run into the next
// family's innermost IDs.
constexpr int kFirstZone = 1, kLastZone = 5;
constexpr int64_t kZoneJoinStep = 1000;

// The enum value is used as the index without a range test, so callers must pass a declared
// enumerator.
const ZoneEntry& EntryOf(ZoneFeedback entry)
{
    return kEntries[static_cast<int>(entry)];
}

// Linear search of the entry's own table. Null means the property is not listed, which
// PlanZoneFeedback treats like a NotCarried cell.
const ZoneFeedbackRow* FindRow(ZoneFeedback entry, uint32_t property)
{
    for (const ZoneFeedbackRow& r : kTables[static_cast<int>(entry)])
        if (r.property == property)
            return &r;
    return nullptr;
}

// Whatever is neither V2 nor V1 reads the OV cell.
const ZoneCell& CellOf(const ZoneFeedbackRow& r, JoinSet set)
{
    return set == JoinSet::V2 ? r.v2 : set == JoinSet::V1 ? r.v1 : r.ov;
}

// The audio entry's line for a property its OV side does not carry; every
// other entry has none.
FeedbackPlan OvAudioError(uint32_t property)
{
    FeedbackPlan plan;
    plan.kind = K::Error;
    // Large enough: with a ten-digit property the text is 65 characters plus the terminator.
    char buf[80];
    snprintf(buf, sizeof buf, "Error: Unknown AVR OV Audio feedback Property Type (%u)\r\n",
             property);
    plan.line = buf;
    return plan;
}

// A join of the cell; false when it leaves the 32-bit join numbers (an
// unchecked zone far out on the OV side), which the plan then does not carry.
bool JoinOf(JoinSet set, uint16_t base, const ZoneCell& c, int zone, int n, uint32_t& join)
{
    // Summed in 64 bits so that a large or negative zone cannot wrap into a valid join. Source 7
    // in zone 2 gives 469 + 7 + 2000 = 2476; zone -1 with base 212 gives -788 and is refused.
    int64_t j = base;
    if (c.addN)
        j += n;
    if (set == JoinSet::OV)
        j += static_cast<int64_t>(zone) * kZoneJoinStep;
    if (j < 0 || j > static_cast<int64_t>(UINT32_MAX))
        return false;
    // Written on success only; after a refusal the caller's join is as it was.
    join = static_cast<uint32_t>(j);
    return true;
}

// Fills the plan's address from a cell's path. V1 tuner in zone 2 becomes one container, the IPID,
// with destination 2 + 5 = 7.
void SetZonePath(FeedbackPlan& plan, JoinSet set, const ZonePath& p, int zone, uint32_t ipid)
{
    // The zone is already part of the join here, so the IPID serves as the destination and no
    // container is set.
    if (set == JoinSet::OV) {
        plan.levels = 0;
        plan.destination = ipid;
        return;
    }
    const uint32_t z = static_cast<uint32_t>(zone);
    plan.levels = p.levels;
    plan.containers[0] = ipid;
    plan.containers[1] = kZoneGroup;
    plan.containers[2] = z;
    plan.containers[3] = p.block;
    plan.destination = set == JoinSet::V1 ? z + p.id : p.id;
    // All four containers were filled above whatever the depth; this drops those the path does not
    // use, such as the zone on V1 or the block on a three-level path.
    for (uint32_t i = plan.levels; i < kMaxFeedbackLevels; ++i)
        plan.containers[i] = 0;
}

// Returns -1 in every case so that a check can return it directly. A caller that wants only the
// result may pass a null line. Zone 9 for the OV tuner reads "Error: invalid zone number for OV
// tuner FB (9)".
int Refuse(std::string* line, const char* what, bool ov, const char* name, int bad)
{
    if (line) {
        char buf[96];
        snprintf(buf, sizeof buf, "Error: invalid %s for %s%s FB (%d)", what, ov ? "OV " : "",
                 name, bad);
        *line = buf;
    }
    return -1;
}

// What the entries hand the senders' plan.
struct ZoneRequest {
    ZoneFeedback entry;
    uint32_t property;
    int zone;
    // 0 for entries without a number; their cells do not add it.
    int n;
};

// Restores the request from the untyped context. The IPID is read when the plan is made, not when
// the request is built.
FeedbackPlan PlanZoneRequest(JoinSet set, const void* ctx)
{
    const ZoneRequest& r = *static_cast<const ZoneRequest*>(ctx);
    return PlanZoneFeedback(r.entry, set, r.property, r.zone, r.n, OEM_Current_IPID());
}

constexpr uint32_t kZoneSerialFlags = 3;

// Filters the host first, then checks the numbers, then sends. A refusal at either earlier step
// returns -1 without calling SendPlannedFeedback.
int SendZoneFeedback(ZoneFeedback entry, uint32_t host, uint32_t property, const void* value,
                     int zone, int n = 0)
{
    const ZoneEntry& e = EntryOf(entry);
    const bool ov = host == eHOST_ORVANE || host == eHOST_QELTRA;
    // Comes before the number checks, so a host the entry does not serve gets no out-of-range
    // line.
    if (ov && !e.servesOv) {
        if (e.ovNotSupportedLine)
            LnpLog("This feedback is not supported for (%d)\r\n", static_cast<int>(host));
        return -1;
    }
    // CheckZoneFeedback counts any host but the control system as OV, so unknown hosts have to be
    // turned away before it.
    if (!ov && host != eHOST_CONTROLSYS)
        return -1;
    std::string line;
    if (CheckZoneFeedback(entry, host, zone, n, &line) != 0) {
        // The line comes without a line end, which is added here.
        LnpLogError("%s\r\n", line.c_str());
        return -1;
    }
    // Lives on this stack frame and is passed by address, so the plan callback must run before
    // SendPlannedFeedback returns.
    const ZoneRequest request{entry, property, zone, n};
    // The receiver's pulse pairs keep the V1 rules on the V2 join set too.
    return SendPlannedFeedback(host, {PlanZoneRequest, &request, value, kZoneSerialFlags, false});
}

}  // namespace

// Looks up the cell, computes its joins, then its address. Power in OV zone 2 gives on join 2005
// and off join 2006 with no containers; on V1 it gives joins 1 and 2 with destination 2.
FeedbackPlan PlanZoneFeedback(ZoneFeedback entry, JoinSet set, uint32_t property, int zone,
                              int n, uint32_t ipid)
{
    FeedbackPlan plan;
    const ZoneFeedbackRow* row = FindRow(entry, property);
    const FeedbackKind kind = row ? CellOf(*row, set).kind : K::NotCarried;
    // A missing row ends here too, so the row can be dereferenced below.
    if (kind == K::NotCarried || kind == K::Error)
        return entry == E::ExAudio && set == JoinSet::OV ? OvAudioError(property) : plan;
    const ZoneCell& c = CellOf(*row, set);
    // A pulse needs both joins in range. The kind is set only afterwards, so a plan that fails on
    // the off join still has its default kind, even though its on join was written.
    if (!JoinOf(set, c.join, c, zone, n, plan.join) ||
        (kind == K::Pulse && !JoinOf(set, c.offJoin, c, zone, n, plan.offJoin)))
        return plan;
    plan.kind = kind;
    SetZonePath(plan, set, c.path, zone, ipid);
    return plan;
}

// Tests the zone before the number, so when both are wrong only the zone is reported. An accepted
// call leaves the line untouched.
int CheckZoneFeedback(ZoneFeedback entry, uint32_t host, int zone, int n, std::string* line)
{
    const ZoneEntry& e = EntryOf(entry);
    const bool ov = host != eHOST_CONTROLSYS;
    // Navigation has no name and is never zone checked; audio is checked for the control system
    // only.
    const bool checksZone = e.name && (!ov || e.ovChecksZone);
    if (checksZone && (zone < kFirstZone || zone > kLastZone))
        return Refuse(line, "zone number", ov, e.name, zone);
    const NumberCheck& number = kNumberChecks[static_cast<int>(e.number)];
    // The number is tested for the entry as a whole, even when the property's cell does not add
    // it.
    if (number.what && (n < 1 || n > number.last))
        return Refuse(line, number.what, ov, e.name, n);
    return 0;
}

int LumaroTunerFeedback(uint32_t host, uint32_t, uint32_t property, const void* value, int zone)
{
    return SendZoneFeedback(E::Tuner, host, property, value, zone);
}

int LumaroSearchFeedback(uint32_t host, uint32_t, uint32_t property, const void* value, int zone)
{
    return SendZoneFeedback(E::Search, host, property, value, zone);
}

// The rows have V2 cells only, so on V1 the plan carries nothing.
int LumaroNumberPadFeedback(uint32_t host, uint32_t, uint32_t property, const void* value,
                            int zone)
{
    return SendZoneFeedback(E::NumberPad, host, property, value, zone);
}

// Passes zone 0, which is accepted because the entry has no name and which does not show in its
// one-container path.
int LumaroNavigationFeedback(uint32_t host, uint32_t, uint32_t property, const void* value)
{
    return SendZoneFeedback(E::Navigation, host, property, value, 0);
}

int LumaroMenuFeedback(uint32_t host, uint32_t, uint32_t property, const void* value, int zone)
{
    return SendZoneFeedback(E::Menu, host, property, value, zone);
}

int LumaroMediaFeedback(uint32_t host, uint32_t, uint32_t property, const void* value, int zone)
{
    return SendZoneFeedback(E::Media, host, property, value, zone);
}

int LumaroMetaDataFeedback(uint32_t host, uint32_t, uint32_t property, const void* text, int line,
                           int zone)
{
    return SendZoneFeedback(E::MetaData, host, property, text, zone, line);
}

// Item 3 is V2 join 103 for property 216 and 153 for property 217.
int LumaroMenuItemFeedback(uint32_t host, uint32_t, uint32_t property, int item, const char* text,
                           int zone)
{
    return SendZoneFeedback(E::MenuItem, host, property, text, zone, item);
}

int LumaroUserInputFeedback(uint32_t host, uint32_t, uint32_t property, const char* text,
                            int zone)
{
    return SendZoneFeedback(E::UserInput, host, property, text, zone);
}

// The source must be 1 to 70 even for SOURCE_COUNT and SOURCE_NAMING_SUPPORTED, whose joins do not
// depend on it.
int LumaroPropertiesFeedback(uint32_t host, uint32_t, uint32_t property, const void* value,
                             int source, int zone)
{
    return SendZoneFeedback(E::Properties, host, property, value, zone, source);
}

int LumaroExSourceFeedback(uint32_t host, uint32_t, uint32_t property, const void* value,
                           int zone)
{
    return SendZoneFeedback(E::ExSource, host, property, value, zone);
}

int LumaroExPowerFeedback(uint32_t host, uint32_t, uint32_t property, const void* value, int zone)
{
    return SendZoneFeedback(E::ExPower, host, property, value, zone);
}

// Zone 6 is refused for the control system, but on the OV side VOLUME_LEVEL goes out on join 6212.
int LumaroExAudioFeedback(uint32_t host, uint32_t, uint32_t property, const void* value, int zone)
{
    return SendZoneFeedback(E::ExAudio, host, property, value, zone);
}

// Only V1 carries these properties; V2 cells are empty and the OV hosts are refused before
// planning.
int LumaroExPictureFeedback(uint32_t host, uint32_t, uint32_t property, const void* value,
                            int zone)
{
    return SendZoneFeedback(E::ExPicture, host, property, value, zone);
}
