// The receiver profile's feedback: the join and zone path each entry's
// property takes at the edges of every zone, the entries' zone, line, item
// and source checks, and the messages a host receives from the real senders.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "tests/support/LinkFixture.h"
#include "joins/FeedbackSenders.h"
#include "joins/PropertyType.h"
#include "joins/ReceiverFeedback.h"
#include "link/LnpDesc.h"
#include "link/OemHooks.h"
#include "support/TempRoot.h"
#include "tests/joins/JoinTables.h"

namespace {

using E = ZoneFeedback;
using K = FeedbackKind;
// Tests receiver feedback at three depths. PlanZoneFeedback is called without a link and its kind,
// joins and container path are compared with a table, then swept over entries, join sets,
// properties and zones. CheckZoneFeedback is tested for the refusal and its text. The fixture
// tests then bring up links, call the Lumaro senders and compare the bytes at the far end or the
// lines on stdout. The IPID below is what the planning tests expect as the first container, or as
// the destination on OV.
constexpr uint32_t kFeedbackIpid = 3;
constexpr JoinSet V1 = JoinSet::V1, V2 = JoinSet::V2, OV = JoinSet::OV;

// The first five fields are the call, the rest is the plan it must return. In a NotCarried row the
// columns after the kind are zero fillers that are not compared.
struct PlanCase {
    E entry;
    JoinSet set;
    uint32_t property;
    int zone;
    // Line, item or source number, counted from 1; 0 in the rows of entries that take none.
    int n;
    K kind;
    // Joins count from 1 here, while a message carries the join minus one: tuner property 332
    // plans join 13 and goes out as 0C.
    uint32_t join;
    // The second join of a Pulse plan, such as 2 beside 1 for power; 0 for the other kinds.
    uint32_t offJoin;
    // Containers around the join: 0 on OV, 1 on V1, and 3 or 4 on V2, except for navigation with
    // 1.
    uint32_t levels;
    uint32_t block;        // fourth container (four levels)
    uint32_t destination;  // innermost ID (V1, V2), the device IPID (OV)
};

// The first and last property of every entry, at zones 1 and 5, and the
// codes one past either end; the line, item and source numbers at their ends.
const PlanCase kPlans[] = {
    // tuner: V2 [IPID, 255, z, 9] / 6, V1 [IPID] / z + 5, OV z x 1000 + k
    {E::Tuner, V2, 330, 1, 0, K::Analog, 1, 0, 4, 9, 6},
    {E::Tuner, V1, 330, 5, 0, K::Analog, 1, 0, 1, 0, 10},
    {E::Tuner, OV, 330, 5, 0, K::Analog, 5149, 0, 0, 0, kFeedbackIpid},
    {E::Tuner, V2, 332, 3, 0, K::Digital, 13, 0, 4, 9, 6},
    {E::Tuner, V1, 335, 1, 0, K::Digital, 103, 0, 1, 0, 6},
    {E::Tuner, V1, 336, 5, 0, K::Digital, 103, 0, 1, 0, 10},
    {E::Tuner, V2, 336, 5, 0, K::Digital, 10, 0, 4, 9, 6},
    {E::Tuner, OV, 336, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Tuner, V2, 329, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Tuner, V1, 337, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // search: V2 / 3 of block 9, V1 z + 10
    {E::Search, V2, 302, 1, 0, K::Serial, 3, 0, 4, 9, 3},
    {E::Search, V1, 303, 5, 0, K::Digital, 200, 0, 1, 0, 15},
    {E::Search, V1, 304, 5, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Search, V2, 301, 5, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // number pad: V2 only
    {E::NumberPad, V2, 276, 1, 0, K::Digital, 1, 0, 4, 9, 5},
    {E::NumberPad, V2, 282, 5, 0, K::Digital, 22, 0, 4, 9, 5},
    {E::NumberPad, V1, 276, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::NumberPad, V2, 283, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::NumberPad, V2, 275, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // navigation: [IPID] / 8, no zone
    {E::Navigation, V2, 240, 0, 0, K::Digital, 1, 0, 1, 0, 8},
    {E::Navigation, V2, 246, 0, 0, K::Digital, 16, 0, 1, 0, 8},
    {E::Navigation, V2, 247, 0, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Navigation, V1, 240, 0, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // menu
    {E::Menu, V2, 213, 1, 0, K::Digital, 7, 0, 4, 9, 3},
    {E::Menu, V1, 213, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Menu, V1, 214, 1, 0, K::Digital, 500, 0, 1, 0, 11},
    {E::Menu, V1, 219, 5, 0, K::Serial, 500, 0, 1, 0, 15},
    {E::Menu, V2, 216, 5, 0, K::NotCarried, 0, 0, 0, 0, 0},  // a menu item property
    {E::Menu, V2, 220, 5, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // menu items: item m
    {E::MenuItem, V2, 216, 1, 1, K::Serial, 101, 0, 4, 9, 3},
    {E::MenuItem, V2, 217, 5, 50, K::Serial, 200, 0, 4, 9, 3},
    {E::MenuItem, V1, 216, 5, 50, K::Serial, 550, 0, 1, 0, 15},
    {E::MenuItem, V1, 217, 1, 1, K::Serial, 551, 0, 1, 0, 11},
    {E::MenuItem, V1, 218, 1, 1, K::NotCarried, 0, 0, 0, 0, 0},
    // user input
    {E::UserInput, V2, 127, 5, 0, K::Serial, 1, 0, 4, 9, 4},
    {E::UserInput, V1, 127, 1, 0, K::Serial, 201, 0, 1, 0, 11},
    {E::UserInput, V1, 126, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // media: V2 block 9 / 1, rows marked / 2
    {E::Media, V2, REPEAT_STATE_OFF, 1, 0, K::Digital, 17, 0, 4, 9, 1},
    {E::Media, OV, REPEAT_STATE_OFF, 5, 0, K::Digital, 5142, 0, 0, 0, kFeedbackIpid},
    {E::Media, V1, REPEAT_STATE_OFF, 5, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Media, OV, 180, 1, 0, K::Digital, 1148, 0, 0, 0, kFeedbackIpid},
    {E::Media, V2, 182, 5, 0, K::Serial, 7, 0, 4, 9, 2},
    {E::Media, V1, 185, 5, 0, K::Analog, 1, 0, 1, 0, 15},
    {E::Media, V1, 195, 1, 0, K::Digital, 110, 0, 1, 0, 11},
    {E::Media, V2, 201, 5, 0, K::Digital, 26, 0, 4, 9, 1},
    {E::Media, V2, 203, 5, 0, K::Digital, 2, 0, 4, 9, 2},
    {E::Media, V1, 203, 5, 0, K::Digital, 114, 0, 1, 0, 15},
    {E::Media, V2, 167, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Media, V2, 181, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},  // a meta-data line
    {E::Media, V1, 204, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // meta-data lines: line l
    {E::MetaData, V2, 181, 1, 1, K::Serial, 1, 0, 4, 9, 2},
    {E::MetaData, V2, 181, 5, 5, K::Serial, 5, 0, 4, 9, 2},
    {E::MetaData, V1, 181, 5, 5, K::Serial, 6, 0, 1, 0, 15},
    {E::MetaData, V1, 202, 1, 1, K::Digital, 113, 0, 1, 0, 11},
    {E::MetaData, V2, 203, 5, 1, K::Digital, 2, 0, 4, 9, 2},
    {E::MetaData, V2, 204, 5, 1, K::NotCarried, 0, 0, 0, 0, 0},
    // source properties: source s
    {E::Properties, V2, SOURCE_COUNT, 1, 1, K::Analog, 1, 0, 4, 2, 1},
    {E::Properties, OV, SOURCE_COUNT, 5, 1, K::Analog, 5360, 0, 0, 0, kFeedbackIpid},
    {E::Properties, V2, SOURCE_TYPE, 5, 70, K::Serial, 79, 0, 4, 2, 1},
    {E::Properties, OV, SOURCE_TYPE, 1, 1, K::Serial, 1400, 0, 0, 0, kFeedbackIpid},
    {E::Properties, OV, SOURCE_NAME, 5, 70, K::Serial, 5539, 0, 0, 0, kFeedbackIpid},
    {E::Properties, V2, SOURCE_NAME, 1, 1, K::Serial, 1, 0, 4, 2, 4},
    {E::Properties, V2, SOURCE_NAMING_SUPPORTED, 5, 1, K::Digital, 1, 0, 4, 2, 4},
    {E::Properties, OV, SOURCE_NAMING_SUPPORTED, 1, 1, K::Digital, 1360, 0, 0, 0, kFeedbackIpid},
    {E::Properties, V1, SOURCE_COUNT, 1, 1, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Properties, V2, 114, 1, 1, K::NotCarried, 0, 0, 0, 0, 0},
    {E::Properties, V2, 124, 1, 1, K::NotCarried, 0, 0, 0, 0, 0},
    // zone source
    {E::ExSource, V2, SOURCE_SELECTED, 1, 0, K::Analog, 2, 0, 4, 2, 1},
    {E::ExSource, V1, SOURCE_SELECTED, 5, 0, K::Analog, 1, 0, 1, 0, 5},
    {E::ExSource, OV, SOURCE_SELECTED, 5, 0, K::Analog, 5370, 0, 0, 0, kFeedbackIpid},
    {E::ExSource, V2, 125, 5, 0, K::Analog, 1, 0, 3, 0, 9},
    {E::ExSource, V1, 125, 1, 0, K::Analog, 101, 0, 1, 0, 11},
    {E::ExSource, V2, 130, 5, 0, K::Digital, 1, 0, 4, 9, 4},
    {E::ExSource, OV, 130, 5, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::ExSource, V1, 131, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // zone power: pulse pairs
    {E::ExPower, V2, POWER, 1, 0, K::Pulse, 1, 2, 3, 0, 1},
    {E::ExPower, V1, POWER, 5, 0, K::Pulse, 1, 2, 1, 0, 5},
    {E::ExPower, OV, POWER, 5, 0, K::Pulse, 5005, 5006, 0, 0, kFeedbackIpid},
    {E::ExPower, V1, POWER_STATUS, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // zone audio
    {E::ExAudio, V2, VOLUME_LEVEL, 5, 0, K::Analog, 1, 0, 3, 0, 3},
    {E::ExAudio, V1, VOLUME_LEVEL, 1, 0, K::Analog, 2, 0, 1, 0, 1},
    {E::ExAudio, V2, MUTE, 1, 0, K::Pulse, 3, 4, 3, 0, 3},
    {E::ExAudio, OV, MUTE, 1, 0, K::Pulse, 1217, 1218, 0, 0, kFeedbackIpid},
    {E::ExAudio, V1, MUTE, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::ExAudio, V2, 19, 5, 0, K::Serial, 2, 0, 4, 3, 1},
    {E::ExAudio, V1, 21, 5, 0, K::Analog, 4, 0, 1, 0, 5},
    {E::ExAudio, V2, 21, 5, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::ExAudio, OV, VOLUME_LEVEL, 7, 0, K::Analog, 7212, 0, 0, 0, kFeedbackIpid},  // OV takes any zone
    {E::ExAudio, V1, 22, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // an unchecked zone whose joins leave the join numbers is not carried
    {E::ExAudio, OV, VOLUME_LEVEL, 5000000, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::ExAudio, OV, MUTE, -1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    // zone picture: V1 only
    {E::ExPicture, V1, 92, 1, 0, K::Analog, 3, 0, 1, 0, 1},
    {E::ExPicture, V1, 93, 5, 0, K::Serial, 4, 0, 1, 0, 5},
    {E::ExPicture, V2, 92, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
    {E::ExPicture, V1, 94, 1, 0, K::NotCarried, 0, 0, 0, 0, 0},
};

// Compares plans with the table row by row. Joins that belong to a numbered thing are a base plus
// the number: on V2 item 50 of property 217 is 150 + 50 = 200, and on OV the name of source 70 in
// zone 5 is 5000 + 469 + 70 = 5539.
TEST(ReceiverFeedbackMap, ZoneEdges)
{
    for (const PlanCase& c : kPlans) {
        SCOPED_TRACE(testing::Message() << "entry " << static_cast<int>(c.entry) << " set "
                                        << static_cast<int>(c.set) << " property " << c.property
                                        << " zone " << c.zone << " n " << c.n);
        const FeedbackPlan p = PlanZoneFeedback(c.entry, c.set, c.property, c.zone, c.n, kFeedbackIpid);
        // An assertion, since the fields of a plan of the wrong kind mean nothing; it ends the
        // test, so later rows go unchecked until this one holds.
        ASSERT_EQ(c.kind, p.kind);
        EXPECT_EQ("", p.line);
        if (c.kind == K::NotCarried)
            continue;
        EXPECT_EQ(c.join, p.join);
        EXPECT_EQ(c.offJoin, p.offJoin);
        EXPECT_EQ(c.levels, p.levels);
        EXPECT_EQ(c.destination, p.destination);
        // The depth comes from the expected row. Tuner on V2 in zone 3 has four levels, so its
        // containers must be 3, 255, 3 and 9, with 6 as the destination; a V1 row stops after the
        // IPID.
        if (c.levels >= 1) {
            EXPECT_EQ(kFeedbackIpid, p.containers[0]);
        }
        if (c.levels >= 3) {
            EXPECT_EQ(255u, p.containers[1]);
            EXPECT_EQ(static_cast<uint32_t>(c.zone), p.containers[2]);
        }
        if (c.levels == 4) {
            EXPECT_EQ(c.block, p.containers[3]);
        }
    }
}

// The OV side of the zone audio is the one place with a line for what it
// does not carry.
TEST(ReceiverFeedbackMap, OvAudioErrorLine)
{
    for (uint32_t property : {20u, 21u, 22u}) {
        const FeedbackPlan p = PlanZoneFeedback(E::ExAudio, OV, property, 1, 0, kFeedbackIpid);
        EXPECT_EQ(K::Error, p.kind);
        EXPECT_EQ("Error: Unknown AVR OV Audio feedback Property Type (" +
                      std::to_string(property) + ")\r\n",
                  p.line);
    }
    // The same property on the power entry leaves the line empty, so the text belongs to the audio
    // entry and not to OV as a whole.
    EXPECT_EQ("", PlanZoneFeedback(E::ExPower, OV, 20, 1, 0, kFeedbackIpid).line);
}

// Every join of every entry addresses the zone it reports, read back the way
// the receiver's inbound maps read a zone: V1 from the innermost ID of the
// one container, V2 from the third container, OV from the thousands.
TEST(ReceiverFeedbackMap, EveryJoinAddressesItsZone)
{
    // Counts the plans found per join set, so that the sweep cannot pass by skipping everything.
    // The JoinSet value is the index, which needs the three values to be 0, 1 and 2.
    int carried[3] = {0, 0, 0};
    // The casts rely on the entries being numbered without gaps from 0 up to ExPicture; an entry
    // added after it would not be swept.
    for (int e = 0; e <= static_cast<int>(E::ExPicture); ++e)
        for (JoinSet set : {V1, V2, OV})
            for (uint32_t property = 0; property < 400; ++property)
                for (int zone = 1; zone <= 5; ++zone) {
                    const E entry = static_cast<E>(e);
                    // Number 1 is within the range of lines, items and sources alike, so no entry
                    // drops out of the sweep for its number.
                    const FeedbackPlan p = PlanZoneFeedback(entry, set, property, zone, 1, kFeedbackIpid);
                    if (p.kind == K::NotCarried || p.kind == K::Error)
                        continue;
                    SCOPED_TRACE(testing::Message() << "entry " << e << " set "
                                                    << static_cast<int>(set) << " property "
                                                    << property << " zone " << zone);
                    ++carried[static_cast<int>(set)];
                    EXPECT_NE(0u, p.join);
                    if (set == OV) {
                        EXPECT_EQ(0u, p.levels);
                        EXPECT_EQ(static_cast<uint32_t>(zone), p.join / 1000);
                    } else if (set == V1) {
                        ASSERT_EQ(1u, p.levels);
                        // The V1 IDs run in groups of five: 5, 10 and 15 all give (ID - 1) % 5 + 1
                        // = 5, while 6 and 11 give 1.
                        EXPECT_EQ(static_cast<uint32_t>(zone), (p.destination - 1) % 5 + 1);
                    } else if (entry == E::Navigation) {
                        // Navigation has no zone in its path, so just the depth is checked; it is
                        // still counted once for each of the five zones.
                        EXPECT_EQ(1u, p.levels);
                    } else {
                        ASSERT_GE(p.levels, 3u);
                        EXPECT_EQ(static_cast<uint32_t>(zone), p.containers[2]);
                    }
                }
    // rows per join set, five zones each
    EXPECT_EQ(5 * 52, carried[0]);
    // A property added to or taken from a join set moves its total by five, so these factors
    // change together with the feedback maps.
    EXPECT_EQ(5 * 77, carried[1]);
    EXPECT_EQ(5 * 23, carried[2]);
}

// What CheckZoneFeedback must check for one entry on host 0 and on an OV host; both the expected
// result and the expected text are built from it.
struct EntryChecks {
    E entry;
    const char* name;  // null: no zone
    bool servesOv;
    // Kept apart from servesOv because of audio, which goes out on OV for a zone beyond 5 as well:
    // zone 7 becomes join 7212.
    bool ovChecksZone;
    const char* numberLine;  // "<what> for <name>", null: no number
    int lastNumber;
};

// Navigation has neither a name nor a number, so its check must pass for whatever zone the test
// hands in.
const EntryChecks kEntryChecks[] = {
    {E::Tuner, "tuner", true, true, nullptr, 0},
    {E::Search, "search", false, false, nullptr, 0},
    {E::NumberPad, "number pad", false, false, nullptr, 0},
    {E::Navigation, nullptr, false, false, nullptr, 0},
    {E::Menu, "menu", false, false, nullptr, 0},
    {E::MenuItem, "menu item", false, false, "item number for menu item", 50},
    {E::UserInput, "user input", false, false, nullptr, 0},
    {E::Media, "media", true, true, nullptr, 0},
    {E::MetaData, "meta data line", false, false, "line number for meta data line", 5},
    {E::Properties, "properties", true, true, "SourceNumber for %properties", 70},
    {E::ExSource, "source", true, true, nullptr, 0},
    {E::ExPower, "power", true, true, nullptr, 0},
    {E::ExAudio, "audio", true, false, nullptr, 0},
    {E::ExPicture, "picture", false, false, nullptr, 0},
};

// Builds the refusal text from the row's template, where a percent sign marks the place for OV.
// Properties with number 71 give "SourceNumber for OV properties FB (71)" on OV and the same
// without OV on host 0. A row with no percent sign keeps its text.
std::string NumberLine(const EntryChecks& c, bool ov, int n)
{
    std::string what = c.numberLine;
    const size_t pct = what.find('%');
    if (pct != std::string::npos)
        what.replace(pct, 1, ov ? "OV " : "");
    return "Error: invalid " + what + " FB (" + std::to_string(n) + ")";
}

// Zones 0 and 6, and the line, item and source numbers one past their ends,
// are refused with the entry's line; the zone is checked first.
TEST(ReceiverFeedbackChecks, ZoneAndNumberEdges)
{
    for (const EntryChecks& c : kEntryChecks) {
        for (uint32_t host : {0u, 1u}) {
            const bool ov = host == 1;
            if (ov && !c.servesOv)
                continue;
            SCOPED_TRACE(testing::Message() << "entry " << static_cast<int>(c.entry) << " host "
                                            << host);
            const bool checksZone = c.name && (!ov || c.ovChecksZone);
            // A number that passes, so a refusal in the zone loop can come from the zone alone;
            // the loop thereby covers the upper end of the number range as well.
            const int good = c.numberLine ? c.lastNumber : 0;
            for (int zone : {0, 1, 5, 6, 7}) {
                // Fresh for each call, so text from the zone before cannot stand in for an
                // expected line or spoil an expected empty one.
                std::string line;
                const bool bad = checksZone && (zone < 1 || zone > 5);
                EXPECT_EQ(bad ? -1 : 0, CheckZoneFeedback(c.entry, host, zone, good, &line));
                EXPECT_EQ(bad ? std::string("Error: invalid zone number for ") +
                                    (ov ? "OV " : "") + c.name + " FB (" +
                                    std::to_string(zone) + ")"
                              : "",
                          line);
            }
            if (!c.numberLine)
                continue;
            std::string line;
            // The lower end of the range. The string then stays in use below, where each refusal
            // must replace the earlier text, not add to it.
            EXPECT_EQ(0, CheckZoneFeedback(c.entry, host, 1, 1, &line));
            for (int n : {0, c.lastNumber + 1}) {
                EXPECT_EQ(-1, CheckZoneFeedback(c.entry, host, 1, n, &line));
                EXPECT_EQ(NumberLine(c, ov, n), line);
            }
            // zone 7 with a bad number reports the zone
            EXPECT_EQ(-1, CheckZoneFeedback(c.entry, host, 7, c.lastNumber + 1, &line));
            // Holds because the three entries with a number check the zone on the hosts they
            // serve. A numbered entry with an unchecked OV zone would need another expectation
            // here.
            EXPECT_NE(std::string::npos, line.find("zone number")) << line;
        }
    }
}

class ReceiverFeedback : public LinkFixture {};

struct WireCase {
    const char* what;
    bool v2;
    // Picks the link to bring up and must match the host inside the call; 3 is the exception, a
    // host with no link.
    int host;
    int (*send)();
    int result;
    const char* messages;  // '|'-separated, "" for none
};

// In the first message 00 12 counts the 18 bytes that follow. Each container then gives its ID and
// the length of what it holds: FF with 0C, 03 with 09, 09 with 06, and last the destination 6 with
// the digital 03 00 0C 00. A digital join is sent low byte first with the top bit set on release,
// so 00 80 is join 1 released and ED 83 is join 1006 released.
const WireCase kWire[] = {
    {"V2 tuner 332 of zone 3: containers 255, 3, 9, innermost 6, digital 13", true, 0,
     [] { return LumaroTunerFeedback(0, 0, 332, V(1), 3); }, 0,
     "05 00 12 00 01 0F 20 FF 0C 20 03 09 20 09 06 20 06 03 00 0C 00"},
    {"V1 media 195 of zone 5: innermost 15, digital 110", false, 0,
     [] { return LumaroMediaFeedback(0, 0, 195, V(1), 5); }, 0,
     "05 00 09 00 01 06 20 0F 03 00 6D 00"},
    {"V2 zone 5 power off: off-join pressed, on-join released", true, 0,
     [] { return LumaroExPowerFeedback(0, 0, POWER, V(0), 5); }, 0,
     "05 00 0F 00 01 0C 20 FF 09 20 05 06 20 01 03 00 01 00|"
     "05 00 0F 00 01 0C 20 FF 09 20 05 06 20 01 03 00 00 80"},
    {"OV zone 1 power on: 1005 pressed, 1006 released", false, 1,
     [] { return LumaroExPowerFeedback(1, 0, POWER, V(1), 1); }, 0,
     "05 00 06 00 11 03 00 EC 03|05 00 06 00 11 03 00 ED 83"},
    {"OV audio of zone 7 goes to the 7000 range", false, 2,
     [] { return LumaroExAudioFeedback(2, 1, VOLUME_LEVEL, V(0x40), 7); }, 0,
     "05 00 08 00 22 05 14 1C 2B 00 40"},
    {"V1 meta data 202: the text argument carries a 32-bit value", false, 0,
     [] { return LumaroMetaDataFeedback(0, 0, 202, V(1), 1, 2); }, 0,
     "05 00 09 00 01 06 20 0C 03 00 70 00"},
    {"OV name of source 70 in zone 5", false, 1,
     [] { return LumaroPropertiesFeedback(1, 2, SOURCE_NAME, "x", 70, 5); }, 0,
     "05 00 08 00 11 05 15 15 A2 03 78"},
    {"number pad on V1 sends nothing", false, 0,
     [] { return LumaroNumberPadFeedback(0, 0, 276, V(1), 1); }, -1, ""},
    {"navigation on V1 sends nothing", false, 0,
     [] { return LumaroNavigationFeedback(0, 0, 240, V(1)); }, -1, ""},
    {"search to host 2", false, 2, [] { return LumaroSearchFeedback(2, 0, 303, V(1), 1); }, -1,
     ""},
    {"zone 6", false, 0, [] { return LumaroMenuFeedback(0, 0, 214, V(1), 6); }, -1, ""},
    {"item 51", false, 0, [] { return LumaroMenuItemFeedback(0, 2, 216, 51, "i", 1); }, -1, ""},
    {"host 3", false, 0, [] { return LumaroExPowerFeedback(3, 0, POWER, V(1), 1); }, -1, ""},
};

// Takes a new link for each row, because V1 or V2 is chosen when the link comes up and no bytes of
// one row may be read in the next.
TEST_F(ReceiverFeedback, MessagesOnTheWire)
{
    for (const WireCase& c : kWire) {
        SCOPED_TRACE(c.what);
        // Host 3 has no link to bring up, so link 0 is watched instead and must stay silent.
        const int host = c.host > 2 ? 0 : c.host;
        ASSERT_TRUE(Up(host, host == 0 ? 0x0001 : host == 1 ? 0x0011 : 0x0022, c.v2));
        EXPECT_EQ(c.result, c.send());
        // The order counts: a pulse sends the pressed join first and the released one second, as
        // two messages. An empty string demands that nothing was sent at all.
        EXPECT_EQ(c.messages, JoinedHex(ReadPeer(host, 30)));
        Down(host);
    }
}

// The entries' lines: a refused zone, line or item, and navigation to a
// server-side host; a search to host 2 writes nothing.
TEST_F(ReceiverFeedback, RefusalLines)
{
    TempRoot root;
    // The marker files under the temporary root turn on the lines this test reads from stdout.
    root.touch("/root/lnp_debug");
    root.touch("/root/lnp_debug_error");
    // All three links are up, so each refusal comes from the sender's own checks and not from a
    // missing link.
    ASSERT_TRUE(Up(0, 0x0001, true));
    ASSERT_TRUE(Up(1, 0x0011));
    ASSERT_TRUE(Up(2, 0x0022));
    struct {
        int (*send)();
        const char* line;
    } const cases[] = {
        {[] { return LumaroMetaDataFeedback(0, 2, 181, "t", 9, 7); },
         "Error: invalid zone number for meta data line FB (7)\r\n"},
        {[] { return LumaroMetaDataFeedback(0, 2, 181, "t", 9, 1); },
         "Error: invalid line number for meta data line FB (9)\r\n"},
        {[] { return LumaroMenuItemFeedback(0, 2, 216, 51, "i", 1); },
         "Error: invalid item number for menu item FB (51)\r\n"},
        {[] { return LumaroPropertiesFeedback(2, 2, SOURCE_NAME, "n", 71, 1); },
         "Error: invalid SourceNumber for OV properties FB (71)\r\n"},
        {[] { return LumaroTunerFeedback(1, 1, 330, V(1), 0); },
         "Error: invalid zone number for OV tuner FB (0)\r\n"},
        {[] { return LumaroNavigationFeedback(1, 0, 240, V(1)); },
         "This feedback is not supported for (1)\r\n"},
        {[] { return LumaroSearchFeedback(2, 0, 303, V(1), 1); }, ""},
    };
    for (const auto& c : cases) {
        // Capture starts and ends inside the loop, since gtest allows one capture at a time and
        // each case needs its own text.
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, c.send());
        EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
    }
    for (int host = 0; host < 3; ++host) {
        EXPECT_TRUE(ReadPeer(host, 0).empty());
    }
}

// A refused zone is answered at once, without waiting for the transmit lock
// that another thread holds meanwhile.
TEST_F(ReceiverFeedback, ARefusedZoneTakesNoLock)
{
    TempRoot root;
    root.touch("/root/lnp_debug_error");
    ACTIVE_SOCKET_DESC* d = Up(0, 0x0001, true);
    ASSERT_TRUE(d);
    LinkLockHolder holder(d);
    // Without the lock really held elsewhere, the calls below would pass without proving anything.
    ASSERT_TRUE(holder.Held());
    testing::internal::CaptureStdout();
    // A sender that reached for the lock first would wait here, as it is not released until after
    // the capture.
    const int rcZone = LumaroExPowerFeedback(0, 0, POWER, V(1), 6);
    const int rcAudio = LumaroExAudioFeedback(0, 1, VOLUME_LEVEL, V(1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    holder.Release();
    EXPECT_EQ(-1, rcZone);
    EXPECT_EQ(-1, rcAudio);
    EXPECT_EQ("Error: invalid zone number for power FB (6)\r\n"
              "Error: invalid zone number for audio FB (0)\r\n",
              out);
}

// The receiver's pulse pairs keep the V1 rules on the V2 join set: when the
// first message cannot be sent, the closing send tries it once more, where
// the display's V2 pair gives up after the first failure.
TEST_F(ReceiverFeedback, V2PulseTriesTheFirstMessageAgain)
{
    TempRoot root;
    root.touch("/root/lnp_debug_error");
    ASSERT_TRUE(Up(0, 0x0001, true));
    close(m_peer[0]);  // every send on the link fails from now on
    // The closed number must not stay in the fixture: the system may hand it out again, and a
    // second close would then hit another file.
    m_peer[0] = -1;
    // Runs one sender, which must return -1, and counts its failed attempts by the "Send Failed"
    // texts it writes.
    auto failures = [](int (*send)()) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, send());
        const std::string out = testing::internal::GetCapturedStdout();
        int n = 0;
        for (size_t pos = 0; (pos = out.find("Send Failed", pos)) != std::string::npos; ++pos)
            ++n;
        return n;
    };
    // The two failures are the first message and its repeat in the closing send; mute off below
    // shows the same for the opposite direction.
    EXPECT_EQ(2, failures([] { return LumaroExPowerFeedback(0, 0, POWER, V(1), 1); }));
    EXPECT_EQ(2, failures([] { return LumaroExAudioFeedback(0, 0, MUTE, V(0), 5); }));
    EXPECT_EQ(1, failures([] { return LumaroPowerFeedback(0, 0, POWER, V(1)); }));
}

}  // namespace
