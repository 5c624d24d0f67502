// Control events: handler calls -> the frames handed to the display, and the
// alert echo a host receives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/LinkFixture.h"
#include "joins/ControlEvents.h"
#include "joins/FeedbackSenders.h"
#include "joins/PropertyType.h"
#include "link/LnpAppLock.h"
#include "link/OemHooks.h"
#include "support/ManualClock.h"
#include "support/TempRoot.h"
#include "tests/joins/JoinTables.h"

namespace {

// These are bits, so a row can OR several links together. In HandlerTable they bring up host 0
// with handle 0x03, host 1 with 0x11 and host 2 with 0x22.
constexpr int kCs = 1, kSrv = 2, kCloud = 4;  // links established

// Handlers take numbers by address. The value is written here when a row runs, not when the table
// is built, so rows can share this one variable.
uint32_t g_value;  // what a row's handler points to

using Call = std::function<void()>;

// One handler call with what must come out of it: at most one frame to the display and at most one
// echo to a host.
struct Row {
    const char* what;
    int links;
    Call call;
    // Must not be null, as the test reads its first character to tell whether a frame is expected.
    const char* frame;  // "" for none
    // Compared with the host indexes 0 to 2, so -1 matches none of them and all three must stay
    // silent.
    int echoHost;       // -1: no echo expected
    const char* echo;
};

// Wraps a handler that takes a number. The arguments are captured by copy, because the row runs
// long after this function has returned.
Call Val(int (*h)(uint32_t, uint32_t, uint32_t, const uint32_t*), uint32_t host, uint32_t type,
         uint32_t prop, uint32_t value)
{
    return [=] {
        g_value = value;
        h(host, type, prop, &g_value);
    };
}

// Like Val, for the source handler with its extra input number. A null text means the number is
// passed instead, through g_value.
Call Source(uint32_t host, uint32_t type, uint32_t prop, uint32_t value, const char* text,
            uint32_t input)
{
    // This copies the pointer, not the characters, so the text has to outlive the table. The rows
    // pass string literals, which do.
    return [=] {
        g_value = value;
        // The cast gives both branches a common type; a const char* and a uint32_t* have none and
        // the expression would not compile.
        LumaroSourceEvent(host, type, prop, text ? static_cast<const void*>(text) : &g_value,
                          input);
    };
}

// The handle sits in bytes 3 and 4 and the join is sent less one. A digital join goes low byte
// first with 0x80 added to the high byte on release: volume down released is 5116, sent as 5115 =
// 0x13FB, so FB 93. Analog and serial joins go high byte first: volume 5012 is 13 93, then 300 as
// 01 2C. Source select uses join 5069 + input, so input 4 is 5073 (D0 13), and input 36 would land
// on 5105, the freeze join, if it were let through.
const Row kRows[] = {
    {"power on from the control system", kCs, Val(LumaroPowerEvent, 0, D, POWER, 1),
     "05 00 06 00 03 03 00 04 00", -1, ""},
    {"power off sends join 6 pressed", kCs, Val(LumaroPowerEvent, 0, D, POWER, 0),
     "05 00 06 00 03 03 00 05 00", -1, ""},
    {"power for a host whose link is down", kCs, Val(LumaroPowerEvent, 1, D, POWER, 1), "", -1, ""},
    {"power from the cloud host", kCloud, Val(LumaroPowerEvent, 2, D, POWER, 1),
     "05 00 06 00 22 03 00 04 00", -1, ""},
    {"unknown host", kCs | kSrv | kCloud, Val(LumaroPowerEvent, 3, D, POWER, 1), "", -1, ""},
    {"power status is feedback only", kCs, Val(LumaroPowerEvent, 0, S, POWER_STATUS, 1), "", -1, ""},
    {"volume up press", kSrv, Val(LumaroAudioEvent, 1, D, VOLUME_UP, 1),
     "05 00 06 00 11 03 00 FA 13", -1, ""},
    {"volume down release", kSrv, Val(LumaroAudioEvent, 1, D, VOLUME_DOWN, 0),
     "05 00 06 00 11 03 00 FB 93", -1, ""},
    {"volume up as analog sends nothing", kSrv, Val(LumaroAudioEvent, 1, A, VOLUME_UP, 1), "", -1, ""},
    {"volume level", kCs, Val(LumaroAudioEvent, 0, A, VOLUME_LEVEL, 300),
     "05 00 08 00 03 05 14 13 93 01 2C", -1, ""},
    {"volume level as digital sends nothing", kCs, Val(LumaroAudioEvent, 0, D, VOLUME_LEVEL, 300),
     "", -1, ""},
    {"mute on", kCs, Val(LumaroAudioEvent, 0, D, MUTE, 1), "05 00 06 00 03 03 00 FC 13", -1, ""},
    {"mute off presses 5118", kCs, Val(LumaroAudioEvent, 0, D, MUTE, 0),
     "05 00 06 00 03 03 00 FD 13", -1, ""},
    {"mute toggle press", kCs, Val(LumaroAudioEvent, 0, D, MUTE_TOGGLE, 1),
     "05 00 06 00 03 03 00 FE 13", -1, ""},
    {"mute toggle release", kCs, Val(LumaroAudioEvent, 0, D, MUTE_TOGGLE, 0),
     "05 00 06 00 03 03 00 FE 93", -1, ""},
    {"name", kCs, [] { LumaroCustomizationEvent(0, S, NAME, "AB"); },
     "05 00 09 00 03 06 15 13 B9 03 41 42", -1, ""},
    {"room", kSrv, [] { LumaroCustomizationEvent(1, S, ROOM, "R"); },
     "05 00 08 00 11 05 15 13 C0 03 52", -1, ""},
    {"help keeps the caller's flags", kSrv, [] { LumaroHelpEvent(1, S, HELP_MESSAGE, 7, "hi"); },
     "05 00 09 00 11 06 15 00 00 07 68 69", -1, ""},
    {"image mute", kCs, Val(LumaroPictureEvent, 0, D, IMAGE_MUTE, 1),
     "05 00 06 00 03 03 00 EE 13", -1, ""},
    {"image unmute", kCs, Val(LumaroPictureEvent, 0, D, IMAGE_MUTE, 0),
     "05 00 06 00 03 03 00 EF 13", -1, ""},
    {"av mute on is 5191", kCs, Val(LumaroPictureEvent, 0, D, AV_MUTE, 1),
     "05 00 06 00 03 03 00 46 14", -1, ""},
    {"av mute off is 5190", kCs, Val(LumaroPictureEvent, 0, D, AV_MUTE, 0),
     "05 00 06 00 03 03 00 45 14", -1, ""},
    {"freeze on", kCs, Val(LumaroPictureEvent, 0, D, FREEZE, 1), "05 00 06 00 03 03 00 F0 13", -1, ""},
    {"color up release", kCs, Val(LumaroPictureEvent, 0, D, COLOR_UP, 0),
     "05 00 06 00 03 03 00 F2 93", -1, ""},
    {"back light down", kCs, Val(LumaroPictureEvent, 0, D, BACK_LIGHT_DOWN, 1),
     "05 00 06 00 03 03 00 05 14", -1, ""},
    {"color level", kCs, Val(LumaroPictureEvent, 0, A, COLOR_LEVEL, 7),
     "05 00 08 00 03 05 14 13 88 00 07", -1, ""},
    {"level as digital sends nothing", kCs, Val(LumaroPictureEvent, 0, D, COLOR_LEVEL, 7), "", -1, ""},
    {"freeze supported is feedback only", kCs, Val(LumaroPictureEvent, 0, D, FREEZE_SUPPORTED, 1),
     "", -1, ""},
    {"source select input 4", kCs, Source(0, D, SOURCE_SELECT, 1, nullptr, 4),
     "05 00 06 00 03 03 00 D0 13", -1, ""},
    {"source select input 15", kCs, Source(0, A, SOURCE_SELECT, 15, nullptr, 15),
     "05 00 06 00 03 03 00 DB 13", -1, ""},
    {"source select input 16 is refused", kCs, Source(0, A, SOURCE_SELECT, 16, nullptr, 16), "", -1, ""},
    {"source select input 36 never freezes", kCs, Source(0, A, SOURCE_SELECT, 36, nullptr, 36), "", -1, ""},
    {"source select input 0 is refused", kCs, Source(0, D, SOURCE_SELECT, 1, nullptr, 0), "", -1, ""},
    {"source name input 20", kCs, Source(0, S, SOURCE_NAME, 0, "X", 20),
     "05 00 08 00 03 05 15 13 E0 01 58", -1, ""},
    {"source name input 21 is refused", kCs, Source(0, S, SOURCE_NAME, 0, "X", 21), "", -1, ""},
    {"source count is feedback only", kCs, Source(0, A, SOURCE_COUNT, 3, nullptr, 0), "", -1, ""},
    {"alert code from the server host, echoed", kSrv | kCs, [] {
         // Two links are up here, so the row also shows that the echo goes back to the host that
         // raised the alert and not to the control system.
         g_value = 9;
         LumaroAlertEvent(1, A, ALERT_CODE, &g_value);
     },
     "05 00 08 00 11 05 14 00 15 00 09", 1, "05 00 08 00 11 05 14 00 15 00 09"},
    {"alert message from the control system, echoed", kCs,
     [] { LumaroAlertEvent(0, S, ALERT_MESSAGE, "ok"); }, "05 00 09 00 03 06 15 00 15 03 6F 6B", 0,
     "05 00 09 00 03 06 15 00 15 03 6F 6B"},
    {"alert for a host that is down: no frame, no echo", kCs, [] {
         // Host 2 is down while the control system is up, so an alert that strayed to another link
         // would show as a frame or an echo.
         g_value = 9;
         LumaroAlertEvent(2, A, ALERT_CODE, &g_value);
     },
     "", -1, ""},
    {"status only logs", kCs, Val(LumaroStatusEvent, 0, D, GET_POWER_CONSUMPTION, 1), "", -1, ""},
    {"navigation only logs", kCs, Val(LumaroNavigationEvent, 0, D, ARROW_UP, 1), "", -1, ""},
    {"receiver power only logs", kCs, [] {
         // This handler takes a fifth argument, which the function type in Val has no room for, so
         // the row calls it directly.
         g_value = 1;
         LumaroExPowerEvent(0, D, POWER, &g_value, 2);
     },
     "", -1, ""},
};

class ControlEvents : public LinkFixture {};

// Runs the rows one after another on the same fixture: links up, one call, then the display
// frames, then what the hosts received. A failed ASSERT ends the whole test, so later rows are not
// run after it.
TEST_F(ControlEvents, HandlerTable)
{
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.what);
        if (r.links & kCs) {
            // The three handles differ, so the handle bytes of a frame tell which link it was
            // built for.
            ASSERT_TRUE(Up(0, 0x03));
        }
        if (r.links & kSrv) {
            ASSERT_TRUE(Up(1, 0x11));
        }
        if (r.links & kCloud) {
            ASSERT_TRUE(Up(2, 0x22));
        }
        r.call();
        // Taken in each row, including those that expect none, so a stray frame is reported under
        // the row that caused it.
        const std::vector<Bytes> frames = TakeFrames();
        if (r.frame[0]) {
            // An ASSERT, because the next line reads frames[0].
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ(std::string(r.frame), ToHex(frames[0]));
        } else {
            // The streamed message is evaluated only when the check fails, so frames[0] is not
            // touched while the list is empty.
            EXPECT_TRUE(frames.empty()) << ToHex(frames[0]);
        }
        // Hosts whose link is down are read too, which catches an echo sent to the wrong host.
        for (int h = 0; h < 3; ++h) {
            const std::vector<Bytes> got = ReadPeer(h, 20);
            if (h == r.echoHost) {
                ASSERT_EQ(1u, got.size());
                EXPECT_EQ(std::string(r.echo), ToHex(got[0]));
            } else {
                EXPECT_TRUE(got.empty()) << "host " << h << ": " << ToHex(got[0]);
            }
        }
        // Takes down all three whether or not the row used them, so the next row starts with only
        // the links it names.
        for (int h = 0; h < 3; ++h)
            Down(h);
    }
}

// The help message to the control system is followed by a pause of the
// link thread; to other hosts it is not.
TEST_F(ControlEvents, HelpPauseOnlyForTheControlSystem)
{
    Up(0, 3);
    Up(1, 0x11);
    ManualClock clock;
    // Starts true and is cleared only after the handler returns, so it stays true for as long as
    // the call is blocked.
    std::atomic<bool> paused{true};
    std::thread linkThread([&] {
        LumaroHelpEvent(0, S, HELP_MESSAGE, 3, "help");
        paused = false;
    });
    // Without this wait the clock could be advanced before the thread has gone to sleep, and the
    // pause would then end later than the steps below assume.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(500u, ControlSysHelpPauseRemainingMs());
    // Stops one millisecond short of the 500, to pin the length of the pause from below; the last
    // step pins it from above.
    clock.Advance(499);
    EXPECT_TRUE(paused);
    EXPECT_EQ(1u, ControlSysHelpPauseRemainingMs());
    clock.Advance(1);
    // Joined before the remaining time is read, so the handler has finished by then.
    linkThread.join();
    EXPECT_EQ(0u, ControlSysHelpPauseRemainingMs());
    // To the server host: no pause, so it returns while the clock stands still.
    LumaroHelpEvent(1, S, HELP_MESSAGE, 3, "help");
    EXPECT_EQ(0, clock.Sleepers());
    // One frame for each of the two help messages: the pause comes on top of the sending and does
    // not replace it.
    EXPECT_EQ(2u, TakeFrames().size());
}

// While the help pause holds the control-system link's lock (the link
// thread parses under it), feedback from the display to that link waits for
// the pause instead of being dropped after 50 ms.
TEST_F(ControlEvents, HelpPauseLosesNoFeedback)
{
    Up(0, 3);
    std::thread linkThread([] {
        // An ASSERT inside the lambda leaves only the lambda, so without the lock neither the help
        // event nor the unlock is reached.
        ASSERT_EQ(0, oem_mutex_lock_controlsys_app(1000));
        LumaroHelpEvent(0, S, HELP_MESSAGE, 3, "help");
        oem_mutex_unlock_controlsys_app();
    });
    // Real time here: the pause must run out on the lock's own clock.
    while (ControlSysHelpPauseRemainingMs() == 0)
        std::this_thread::yield();
    // Called only once the pause is seen running, when the other thread already holds the lock.
    // Called earlier, it could take the lock first and prove nothing.
    const int rc = LumaroStatusFeedback(0, S, STATUS, "Normal");
    linkThread.join();
    EXPECT_EQ(0, rc);
    const std::vector<Bytes> got = ReadPeer(0);
    // The help text goes to the display, so the status is the only message the control system
    // should find.
    ASSERT_EQ(1u, got.size());
    // STATUS on the V1 join set: serial join 11.
    EXPECT_EQ("05 00 0D 00 03 0A 15 00 0A 03 4E 6F 72 6D 61 6C", ToHex(got[0]));
}

// Counts the waits for the control-system lock that found it held.
std::atomic<int> g_heldLockWaits{0};
// Runs on a thread other than the one polling the count in the test below, hence the atomic.
void CountHeldLockWait() { g_heldLockWaits.fetch_add(1); }

// A pause whose thread wakes late (the clock stands still here past the
// pause's last millisecond) still holds the link: the feedback waits on for
// it instead of being dropped once its first wait ran out.
TEST_F(ControlEvents, AHelpPauseThatRunsLateLosesNoFeedback)
{
    Up(0, 3);
    ManualClock clock;
    std::thread linkThread([] {
        ASSERT_EQ(0, oem_mutex_lock_controlsys_app(1000));
        LumaroHelpEvent(0, S, HELP_MESSAGE, 3, "help");
        oem_mutex_unlock_controlsys_app();
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Leaves 1 ms of pause, which the clock will not use up until the test advances it again.
    clock.Advance(499);
    // Reset before the hook goes in, and the link thread has its lock by now, so the count covers
    // the feedback thread's waits.
    g_heldLockWaits = 0;
    LnpAppLock::SetWaitHook(CountHeldLockWait);
    std::atomic<bool> returned{false};
    // A plain int is enough: it is written before the thread ends and read after the join.
    int rc = -1;
    std::thread feedback([&] {
        rc = LumaroStatusFeedback(0, S, STATUS, "Normal");
        returned = true;
    });
    // The first wait (1 ms of pause plus 50) runs out while the pause holds
    // on; a second wait is the sender waiting it out.
    while (g_heldLockWaits < 2 && !returned)
        std::this_thread::yield();
    clock.Advance(1);
    linkThread.join();
    feedback.join();
    // Removed after both threads have ended, so no wait is still using the hook and later tests
    // are not counted.
    LnpAppLock::SetWaitHook(nullptr);
    EXPECT_EQ(0, rc);
    const std::vector<Bytes> got = ReadPeer(0);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("05 00 0D 00 03 0A 15 00 0A 03 4E 6F 72 6D 61 6C", ToHex(got[0]));
}

// A host's text is logged as text, never read as a format.
TEST_F(ControlEvents, HostTextIsNeverAFormat)
{
    // The log lines checked below go to stdout with this debug file present under the temporary
    // root.
    TempRoot root;
    root.touch("/root/lnp_debug");
    testing::internal::CaptureStdout();
    // No link is brought up in this test; the text is logged all the same. Read as a format, %s
    // would fetch arguments that were not passed and %n would write through one.
    LumaroAlertEvent(0, S, ALERT_MESSAGE, "%s%s%n%x");
    LumaroCustomizationEvent(0, S, NAME, "%n%n");
    LumaroSourceEvent(0, S, SOURCE_NAME, "%d%s", 3);
    // Capturing ends before the checks, so their failure messages reach the real output.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("LumaroAlertEvent -->ALERT_MESSAGE %s%s%n%x"));
    EXPECT_NE(std::string::npos, out.find("LumaroCustomizationEvent NAME: %n%n"));
    EXPECT_NE(std::string::npos, out.find("LumaroSourceEvent SOURCE_NAME: %d%s for source number: 3"));
}

}  // namespace
