// The road of a report: display join frames -> the messages each established
// link receives, and the display-state cache with its telemetry.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/JoinsFakeApp.h"
#include "tests/support/LinkFixture.h"
#include "joins/DisplayReports.h"
#include "joins/DisplayStateCache.h"
#include "joins/PropertyType.h"
#include "link/LnpDesc.h"
#include "link/SdkSettings.h"
#include "support/ManualClock.h"
#include "support/StdoutCapture.h"
#include "support/TempRoot.h"

namespace {

// Feeds one display frame, written as hex, to the entry point for its join type. The length passed
// is the number of bytes really given, which may disagree with the lengths inside the frame; some
// rows rely on that.
void Report(const std::string& hex)
{
    const Bytes f = Hex(hex);
    const int len = static_cast<int>(f.size());
    // Byte 6 is the join type in the short form. In the long form it is the low byte of the part
    // length, so the long-form rows carry 17 letters: 17 + 4 = 21 = 0x15, which brings them to the
    // serial entry point. Frames too short to have this byte go to the default case.
    switch (f.size() > 6 ? f[6] : 0xFF) {
    case 0x00: LumaroDigitalCmdToNet(f.data(), len); break;
    case 0x14: LumaroAnalogCmdToNet(f.data(), len); break;
    case 0x15: LumaroSerialCmdToNet(f.data(), len); break;
    default: FAIL() << "not a join report: " << hex;
    }
}

// One report and the exact messages each link must receive, in order and joined by "|". An empty
// string means that link must get nothing.
struct ReportCase {
    const char* what;
    // Applies to host 0 alone; the other two links are brought up without it in every row.
    bool v2;           // the control system speaks V2
    const char* frame;
    const char* cs;    // messages to the control system (handle 0001)
    const char* srv;   // to the server-side host (handle 0011)
    const char* cloud; // to the cloud host (handle 0022)
};

// The fixed start of a six-byte digital message with the link's handle filled in. The argument
// must be a string literal, since the pieces are joined by literal concatenation.
#define CS1(x) "05 00 06 00 01 03 00 " x
#define SRV(x) "05 00 06 00 11 03 00 " x
#define CLD(x) "05 00 06 00 22 03 00 " x

// One report often becomes several messages, and their order counts. Power on presses join 5 and
// releases 6, then for the hosts releases 5161 (28 94) before pressing 5160 (27 14). The control
// system has its own join numbers: volume 5012 arrives there as 42 (00 29) and mute 5117 as 127
// (7E 00). On V2 the same digital part is wrapped, once or twice, in 20, a number and a length, as
// in 20 01 03 around 00 00 00. Warm-up progress 30 goes out as FF FF and cool-down progress 0 as
// 00 00.
const ReportCase kReports[] = {
    {"power on", false, "05 00 06 00 00 03 00 04 00",
     CS1("04 00") "|" CS1("05 80") "|" CS1("AA 80") "|" CS1("A9 00"),
     SRV("04 00") "|" SRV("05 80") "|" SRV("28 94") "|" SRV("27 14"),
     CLD("04 00") "|" CLD("05 80") "|" CLD("28 94") "|" CLD("27 14")},
    {"power off", false, "05 00 06 00 00 03 00 04 80",
     CS1("05 00") "|" CS1("04 80") "|" CS1("AA 00") "|" CS1("A9 80"),
     SRV("05 00") "|" SRV("04 80") "|" SRV("28 14") "|" SRV("27 94"),
     CLD("05 00") "|" CLD("04 80") "|" CLD("28 14") "|" CLD("27 94")},
    {"power on to a V2 control system", true, "05 00 06 00 00 03 00 04 00",
     "05 00 09 00 01 06 20 01 03 00 00 00|05 00 09 00 01 06 20 01 03 00 01 80|"
     "05 00 0C 00 01 09 20 01 06 20 01 03 00 01 80|05 00 0C 00 01 09 20 01 06 20 01 03 00 00 00",
     SRV("04 00") "|" SRV("05 80") "|" SRV("28 94") "|" SRV("27 14"),
     CLD("04 00") "|" CLD("05 80") "|" CLD("28 94") "|" CLD("27 14")},
    {"power off join pressed reports power 0", false, "05 00 06 00 00 03 00 05 00",
     CS1("05 00") "|" CS1("04 80"), SRV("05 00") "|" SRV("04 80"), CLD("05 00") "|" CLD("04 80")},
    {"volume", false, "05 00 08 00 00 05 14 13 93 80 00", "05 00 08 00 01 05 14 00 29 80 00",
     "05 00 08 00 11 05 14 13 93 80 00", "05 00 08 00 22 05 14 13 93 80 00"},
    {"mute on", false, "05 00 06 00 00 03 00 FC 13", CS1("7E 00") "|" CS1("7F 80"),
     SRV("FC 13") "|" SRV("FD 93"), CLD("FC 13") "|" CLD("FD 93")},
    {"mute off join reports mute 0", false, "05 00 06 00 00 03 00 FD 13",
     CS1("7F 00") "|" CS1("7E 80"), SRV("FD 13") "|" SRV("FC 93"), CLD("FD 13") "|" CLD("FC 93")},
    {"every join of a report acts, in order", false, "05 00 08 00 00 05 00 FC 13 EE 13",
     CS1("7E 00") "|" CS1("7F 80") "|" CS1("70 00") "|" CS1("71 80"),
     SRV("FC 13") "|" SRV("FD 93") "|" SRV("EE 13") "|" SRV("EF 93"),
     CLD("FC 13") "|" CLD("FD 93") "|" CLD("EE 13") "|" CLD("EF 93")},
    {"odd digital data is invalid", false, "05 00 07 00 00 04 00 FC 13 EE", "", "", ""},
    {"warm-up progress", false, "05 00 08 00 00 05 14 13 91 00 1E", "05 00 08 00 01 05 14 00 27 FF FF",
     "05 00 08 00 11 05 14 13 91 FF FF", "05 00 08 00 22 05 14 13 91 FF FF"},
    {"cool-down progress done", false, "05 00 08 00 00 05 14 13 92 00 00",
     "05 00 08 00 01 05 14 00 28 00 00", "05 00 08 00 11 05 14 13 92 00 00",
     "05 00 08 00 22 05 14 13 92 00 00"},
    {"warming-up flag has no feedback", false, "05 00 06 00 00 03 00 27 14", "", "", ""},
    {"two analog groups both act", false, "05 00 0C 00 00 09 14 13 88 00 05 00 15 00 07",
     "05 00 08 00 01 05 14 00 1E 00 05|05 00 08 00 01 05 14 00 15 00 07",
     "05 00 08 00 11 05 14 13 88 00 05|05 00 08 00 11 05 14 00 15 00 07",
     "05 00 08 00 22 05 14 13 88 00 05|05 00 08 00 22 05 14 00 15 00 07"},
    {"short analog form: join 22 value 7", false, "05 00 06 00 00 03 14 16 07",
     "05 00 08 00 01 05 14 00 15 00 07", "05 00 08 00 11 05 14 00 15 00 07",
     "05 00 08 00 22 05 14 00 15 00 07"},
    {"analog data not in groups of four", false, "05 00 09 00 00 06 14 13 88 00 05 00", "", "", ""},
    {"source 4 selected", false, "05 00 06 00 00 03 00 D0 13", CS1("4E 00"), SRV("D0 13"),
     CLD("D0 13")},
    {"source 4 deselected: nothing to the control system", false, "05 00 06 00 00 03 00 D0 93", "",
     SRV("D0 93"), CLD("D0 93")},
    {"selected input as analog reaches the control system only", false,
     "05 00 08 00 00 05 14 13 C4 00 02", CS1("4E 00"), "", ""},
    {"image mute supported: control system only (V2)", true, "05 00 06 00 00 03 00 0A 14",
     "05 00 0C 00 01 09 20 02 06 20 02 03 00 00 00", "", ""},
    {"name of input 6", false, "05 00 0B 00 00 08 15 13 D2 03 48 44 4D 49",
     "05 00 0B 00 01 08 15 00 54 03 48 44 4D 49",
     "05 00 0B 00 11 08 15 13 D2 03 48 44 4D 49|05 00 0B 00 11 08 15 13 F0 03 48 44 4D 49",
     "05 00 0B 00 22 08 15 13 D2 03 48 44 4D 49|05 00 0B 00 22 08 15 13 F0 03 48 44 4D 49"},
    {"status is always Normal", false, "05 00 08 00 00 05 15 13 88 03 78",
     "05 00 0D 00 01 0A 15 00 0A 03 4E 6F 72 6D 61 6C",
     "05 00 0D 00 11 0A 15 13 88 03 4E 6F 72 6D 61 6C",
     "05 00 0D 00 22 0A 15 13 88 03 4E 6F 72 6D 61 6C"},
    {"a zero byte ends the text", false, "05 00 0A 00 00 07 15 13 88 03 41 00 42",
     "05 00 0D 00 01 0A 15 00 0A 03 4E 6F 72 6D 61 6C",
     "05 00 0D 00 11 0A 15 13 88 03 4E 6F 72 6D 61 6C",
     "05 00 0D 00 22 0A 15 13 88 03 4E 6F 72 6D 61 6C"},
    {"selected source type to a V2 control system adds type 10 and name 5", true,
     "05 00 09 00 00 06 15 13 91 03 54 56",
     "05 00 0F 00 01 0C 20 02 09 20 01 06 15 00 00 03 54 56|"
     "05 00 0F 00 01 0C 20 02 09 20 01 06 15 00 12 03 54 56|"
     "05 00 0F 00 01 0C 20 02 09 20 04 06 15 00 04 03 54 56",
     "05 00 09 00 11 06 15 13 91 03 54 56", "05 00 09 00 22 06 15 13 91 03 54 56"},
    {"long-form serial report is refused", false,
     "05 00 19 00 00 00 15 34 13 88 03 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41", "", "",
     ""},
    {"report longer than its frame", false, "05 00 06 00 00 05 00 FC 13", "", "", ""},
};

// Starts the tests with the cloud switched off, in which case only the power state of the cache
// follows the display and no telemetry is sent.
class DisplayReports : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        SetFakeCloudEnabled(0);
    }
};

// Sends each row's report with all three links up and compares everything that every link
// received, so a message on the wrong link fails as surely as a missing one.
TEST_F(DisplayReports, MessagesOnEachLink)
{
    for (const ReportCase& c : kReports) {
        SCOPED_TRACE(c.what);
        // The links are brought up anew for each row because the protocol version of host 0
        // changes between rows.
        ASSERT_TRUE(Up(0, 0x0001, c.v2));
        ASSERT_TRUE(Up(1, 0x0011));
        ASSERT_TRUE(Up(2, 0x0022));
        Report(c.frame);
        // Compared as one joined string, so the order, the number and the bytes of the messages
        // are checked together.
        EXPECT_EQ(std::string(c.cs), JoinedHex(ReadPeer(0, 40)));
        EXPECT_EQ(std::string(c.srv), JoinedHex(ReadPeer(1, 40)));
        EXPECT_EQ(std::string(c.cloud), JoinedHex(ReadPeer(2, 40)));
        for (int h = 0; h < 3; ++h)
            Down(h);
    }
}

// Hosts that are not established get nothing, and the others lose nothing.
TEST_F(DisplayReports, OnlyEstablishedLinks)
{
    // Only the server host is up, and its four messages must be the same as when all links are.
    ASSERT_TRUE(Up(1, 0x0011));
    Report("05 00 06 00 00 03 00 04 00");
    EXPECT_EQ(SRV("04 00") "|" SRV("05 80") "|" SRV("28 94") "|" SRV("27 14"), JoinedHex(ReadPeer(1)));
    Down(1);
    Report("05 00 06 00 00 03 00 04 80");  // nobody up: nothing, but the cache follows
    EXPECT_EQ(0, g_nPowerState.load());
}

// Rows 5132 and 5134 tell the control system the opposite first, 100 ms
// before the value.
TEST_F(DisplayReports, SupportedFlagsPairForTheControlSystem)
{
    // V2, so the messages to the control system below come in the wrapped form.
    ASSERT_TRUE(Up(0, 0x0001, true));
    ASSERT_TRUE(Up(1, 0x0011));
    ManualClock clock;
    // The report sleeps between its two messages, so it needs its own thread while this one moves
    // the clock.
    std::thread report([] { Report("05 00 06 00 00 03 00 0B 14"); });  // 5132, naming supported
    // Once the thread sleeps, the first message has been sent and the second has not, which is the
    // moment the next checks need.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(100u, clock.NextDeadlineInMs());
    // The last byte 80 marks a release: the opposite of the pressed 5132 that was reported.
    EXPECT_EQ("05 00 0C 00 01 09 20 02 06 20 04 03 00 00 80", JoinedHex(ReadPeer(0)));
    clock.Advance(100);
    report.join();
    // The same join, now pressed, sent only after the 100 ms have passed.
    EXPECT_EQ("05 00 0C 00 01 09 20 02 06 20 04 03 00 00 00", JoinedHex(ReadPeer(0)));
    // The server host gets 5132 (0x140B, so 0B 14) once and without an opposite before it.
    EXPECT_EQ(SRV("0B 14"), JoinedHex(ReadPeer(1)));
}

// One telemetry call together with a snapshot of the cache made during that call.
struct Telemetry {
    uint32_t code;
    // Shows that the cache was updated before the telemetry was sent: a late update would leave
    // the old number here.
    int value;  // the cache field the code reports, at the time of the call
    std::string text;
};

// Taken for both adding and collecting, so the recorder may run on a thread other than the test's.
std::mutex g_telemetryLock;
std::vector<Telemetry> g_telemetry;

// Stands in for the telemetry sender. It gets only a code and looks the value up in the cache, so
// the order of cache update and call matters.
void RecordTelemetry(uint32_t code)
{
    Telemetry t{code, 0, ""};
    switch (code) {
    case POWER: t.value = g_nPowerState; break;
    case VOLUME_LEVEL: t.value = g_nVolumePercent; break;
    case MUTE: t.value = g_nMuteState; break;
    case WARMING_UP: t.value = g_nWarmingUp; break;
    case COOLING_DOWN: t.value = g_nCoolingDown; break;
    case WARMING_UP_PROG: t.value = g_nWarmUpTime; break;
    case COOLING_DOWN_PROG: t.value = g_nCoolDownTime; break;
    case SOURCE_COUNT: t.value = g_nSourceCount; break;
    case SOURCE_NAME:
        // Bounded by the array size as well as by the reported count, since the count may be
        // larger: the test reports 12 inputs and nine entries are read.
        for (int k = 0; k < kDisplayStateInputs && k < g_nSourceCount; ++k)
            t.text += DisplayStateSourceName(k) + ";";
        break;
    case SOURCE_TYPE:
        for (int k = 0; k < kDisplayStateInputs && k < g_nSourceCount; ++k)
            t.text += DisplayStateSourceType(k) + ";";
        break;
    default: break;
    }
    // Locked only for the append; the cache has been read by then.
    std::lock_guard<std::mutex> g(g_telemetryLock);
    g_telemetry.push_back(t);
}

// Swapping hands over the records and leaves the list empty, so the next call returns only what
// came later. A call whose result is ignored just clears it.
std::vector<Telemetry> TakeTelemetry()
{
    std::lock_guard<std::mutex> g(g_telemetryLock);
    std::vector<Telemetry> out;
    out.swap(g_telemetry);
    return out;
}

// Builds a short-form serial report as hex. Join 5070 with "N1" gives 05 00 09 00 00 06 15 13 CD
// 03 4E 31: 5069 is 0x13CD, and the lengths are 7 + 2 and 4 + 2. Each length is written as one
// byte, so the text has to stay short.
std::string SerialReport(uint32_t join, const std::string& text)
{
    const uint32_t j = join - 1;
    char head[40];
    snprintf(head, sizeof head, "05 00 %02X 00 00 %02X 15 %02X %02X 03", 7 + static_cast<unsigned>(text.size()),
             4 + static_cast<unsigned>(text.size()), j >> 8, j & 0xFF);
    std::string hex = head;
    // Unsigned, because a negative char would be widened and printed with more than two hex
    // digits.
    for (unsigned char c : text) {
        char b[4];
        snprintf(b, sizeof b, " %02X", c);
        hex += b;
    }
    return hex;
}

// The steps build on each other: the cache keeps its values from one report to the next, and the
// source count set by the last table row decides how many names and types the recorder reads
// later.
TEST_F(DisplayReports, StateCacheAndTelemetry)
{
    SetFakeTelemetryRecorder(RecordTelemetry);
    // Drops anything recorded earlier, so the emptiness check below speaks only of this test's
    // reports.
    TakeTelemetry();
    // The cache as this test reads it, whatever ran before in the process;
    // the volume one that no report below gives.
    g_nPowerState = 0;
    g_nVolumePercent = 7;
    g_nMuteState = 0;
    {
        // Held in its own block, so the mutex is free again before the first report runs.
        std::lock_guard<std::mutex> g(g_lockDisplayStateCache);
        for (int i = 0; i < kDisplayStateInputs; ++i) {
            g_strSourceName[i].clear();
            g_strSourceType[i].clear();
        }
    }

    // With the cloud off only the power state follows the display.
    Report("05 00 06 00 00 03 00 04 00");
    // Volume 0x8000 would be 50 percent; with the cloud off the cache must stay at 7.
    Report("05 00 08 00 00 05 14 13 93 80 00");
    EXPECT_EQ(1, g_nPowerState.load());
    EXPECT_EQ(7, g_nVolumePercent.load());
    EXPECT_TRUE(TakeTelemetry().empty());

    SetFakeCloudEnabled(1);
    struct Step {
        std::string frame;
        // Zero marks a report that must send no telemetry; its value is then not looked at.
        uint32_t code;  // 0: no telemetry
        int value;
    } const steps[] = {
        {"05 00 06 00 00 03 00 04 80", POWER, 0},
        {"05 00 08 00 00 05 14 13 93 80 00", VOLUME_LEVEL, 50},
        {"05 00 08 00 00 05 14 13 93 01 48", VOLUME_LEVEL, 1},   // 328
        {"05 00 06 00 00 03 00 FC 13", MUTE, 1},
        {"05 00 06 00 00 03 00 FD 13", 0, 0},                    // the off join leaves the cache
        {"05 00 06 00 00 03 00 27 14", WARMING_UP, 1},
        {"05 00 06 00 00 03 00 28 94", COOLING_DOWN, 0},
        {"05 00 08 00 00 05 14 13 91 00 1E", WARMING_UP_PROG, 30},
        {"05 00 08 00 00 05 14 13 92 01 00", COOLING_DOWN_PROG, 256},
        {"05 00 08 00 00 05 14 13 C3 00 0C", SOURCE_COUNT, 12},
    };
    // Telemetry is collected after every report, so exactly one call can be tied to each step that
    // expects one.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.frame);
        Report(s.frame);
        const std::vector<Telemetry> t = TakeTelemetry();
        if (s.code == 0) {
            EXPECT_TRUE(t.empty());
            continue;
        }
        ASSERT_EQ(1u, t.size());
        EXPECT_EQ(s.code, t[0].code);
        EXPECT_EQ(s.value, t[0].value);
    }
    // The report of the mute off join came after mute on, so a 1 here shows that it did not touch
    // the cache.
    EXPECT_EQ(1, g_nMuteState.load());

    // Names and types of inputs 1 to 6 are kept; telemetry after input 6.
    for (uint32_t n = 1; n <= 7; ++n) {
        // Names arrive on joins 5070 to 5076 and types on 5100 to 5106, one step past the six
        // inputs that are kept.
        Report(SerialReport(5069 + n, "N" + std::to_string(n)));
        Report(SerialReport(5099 + n, "T" + std::to_string(n)));
    }
    const std::vector<Telemetry> t = TakeTelemetry();
    // Fourteen reports give only two calls: one after the name of input 6 and one after its type.
    // The name is reported first, so its call comes first.
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(SOURCE_NAME, t[0].code);
    EXPECT_EQ("N1;N2;N3;N4;N5;N6;;;;", t[0].text);  // 12 inputs, nine entries read
    EXPECT_EQ(SOURCE_TYPE, t[1].code);
    EXPECT_EQ("T1;T2;T3;T4;T5;T6;;;;", t[1].text);

    // Read back from another thread, the texts under the cache's lock.
    std::string fromThread;
    std::thread reader([&] {
        // Indexes start at zero: 5 is input 6, 2 is input 3, and 6 is input 7, whose name was not
        // kept and reads as empty. The volume 1 comes from the step with 328.
        fromThread = DisplayStateSourceName(5) + "/" + DisplayStateSourceType(2) + "/" +
                     DisplayStateSourceName(6) + "/" + std::to_string(g_nVolumePercent.load());
    });
    // The join makes the string written by the reader visible here without a lock.
    reader.join();
    EXPECT_EQ("N6/T3//1", fromThread);

    // These settings outlive the test, so they are put back for whatever runs next in the process.
    SetFakeCloudEnabled(0);
    SetFakeTelemetryRecorder(nullptr);
}

// The refusal shows in the log as well as in the silence on the link, so a report that was merely
// lost would not pass.
TEST_F(DisplayReports, LongFormSerialIsLoggedAsRefused)
{
    TempRoot root;
    root.touch("/root/lnp_debug");
    ASSERT_TRUE(Up(1, 0x0011));
    testing::internal::CaptureStdout();
    Report("05 00 19 00 00 00 15 34 13 88 03 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41");
    // Three data bytes cannot be split into two-byte joins, so the whole report is refused,
    // including the complete join at its start.
    Report("05 00 07 00 00 04 00 FC 13 EE");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("[LumaroSerialCmdToNet][long serial report refused]"));
    EXPECT_NE(std::string::npos, out.find("[LumaroDigitalCmdToNet][Invalid digital cmd]\n"));
    EXPECT_TRUE(ReadPeer(1, 20).empty());
}

// Counts occurrences of a text that is not empty. The search resumes one character after each hit,
// so overlapping ones count too.
size_t Count(const std::string& text, const std::string& line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// A host that stops reading while the display goes on reporting: the send it
// does not take drops its link, said once; only the sends of that report
// already on their way to it fail after it (each says so, as every failed
// send does); no later report sends to it or says anything of it, and the
// control system beside it gets every report.
TEST_F(DisplayReports, AHostThatStopsReadingIsDroppedOnceAndNotSentToAgain)
{
    TempRoot root;
    root.touch("/root/lnp_debug_error");
    ASSERT_TRUE(Up(0, 0x0001));
    ACTIVE_SOCKET_DESC* host = Up(1, 0x0011);
    ASSERT_TRUE(host);
    // The kernel raises so small a size to its own minimum. The aim is only that unread messages
    // fill the buffer after few reports.
    const int tiny = 1;
    ASSERT_EQ(setsockopt(host->Socket, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
    // Asks, without waiting, whether the other end has stopped sending. POLLRDHUP is reported even
    // while unread data is queued, whereas a read would return end of stream only after that data,
    // and reading would make room in the link again.
    auto hostStreamEnded = [this] {
        pollfd p{m_peer[1], POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP);
    };
    StdoutCapture log;
    int reports = 0;
    // Bounds the loop, so a link that is never dropped fails the check after it instead of hanging
    // the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hostStreamEnded() && std::chrono::steady_clock::now() < giveUp) {
        Report("05 00 06 00 00 03 00 04 00");
        ++reports;
    }
    ASSERT_TRUE(hostStreamEnded()) << reports << " reports";
    // Zero although the control system's link is still up, so that link is not part of this count.
    EXPECT_EQ(GetOrvaneLinkCount(), 0);
    const std::string failed = "SendLumanetPacketToServer - Send Failed";
    // Taken while capturing goes on. It is the number of failures up to the drop, and the final
    // count must not exceed it.
    const size_t failedInTheReport = Count(log.sofar(), failed);
    // The report counter goes up here too, because the control system must receive these fifty as
    // well.
    for (int i = 0; i < 50; ++i, ++reports)
        Report("05 00 06 00 00 03 00 04 00");
    const std::string text = log.text();
    EXPECT_EQ(Count(text, "not sent whole, link dropped"), 1u) << text.substr(0, 2000);
    // The report's four messages to the host: a pulse's first message tried
    // again, cooling down, warming up.
    EXPECT_GE(failedInTheReport, 1u);
    EXPECT_LE(failedInTheReport, 4u);
    // Equal counts mean that the fifty reports after the drop did not try to send to the host
    // again.
    EXPECT_EQ(Count(text, failed), failedInTheReport) << text.substr(0, 2000);
    // The control system's messages are read here for the first time, so they cover all reports
    // from before and after the drop.
    const std::vector<Bytes> cs = ReadPeer(0, 40, 10000);
    // A power-on report gives the control system four messages, as in the first row of kReports.
    EXPECT_EQ(cs.size(), static_cast<size_t>(4 * reports));
    if (!cs.empty())
        EXPECT_EQ(CS1("A9 00"), JoinedHex({cs.back()}));
}

// Rounds to the nearest percent of 65535: 327 is 0.499 percent and gives 0, 328 is 0.5005 and
// gives 1.
TEST(VolumePercent, Rounding)
{
    EXPECT_EQ(0, VolumePercentOf(327));
    EXPECT_EQ(1, VolumePercentOf(328));
    EXPECT_EQ(50, VolumePercentOf(32768));
    EXPECT_EQ(100, VolumePercentOf(65535));
}

}  // namespace

#undef CS1
#undef SRV
#undef CLD
