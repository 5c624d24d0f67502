// The activity and carrier watchdog on a test clock: whether 'M' goes out
// for a standby state, carrier file, data flag and elapsed time; the tick
// that drives it; and one 'M' per expiry whichever thread sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/AppServices.h"
#include "app/Project.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "support/DisplaySimulator.h"
#include "support/ManualClock.h"
#include "tests/app/AppTestRoot.h"

namespace {
using Bytes = DisplaySimulator::Bytes;

const Bytes kShutdown = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x30, 0x4D, 0x03, 0x0B, 0x0D};
const Bytes kProbe = DisplaySimulator::BangFrame('1', 'B', "0Z");

class Activity : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(display.Ok());
        ASSERT_TRUE(display.LinkAs(DevicePath("/dev/ttyS0")));
        project = new CProject();  // the count starts now, on the test clock
        g_pProject = project;
    }
    void TearDown() override
    {
        g_pProject = nullptr;
        delete project;
    }
    void Carrier(const char* content)
    {
        if (content)
            root.write("/tmp/carrier", content);
        else
            remove(DevicePath("/tmp/carrier").c_str());
    }
    // The frames the display got for what ran before, up to a probe written now.
    std::vector<Bytes> SentUpToProbe()
    {
        clock.RunStepping([&] {
            const unsigned char z = 'Z';
            project->SendDisplayCmd(&z, 1, true);
        });
        std::vector<Bytes> sent;
        for (;;) {
            if (!display.WaitForFrames(seen + 1, 5000))
                return sent;
            Bytes b = display.Frames()[seen++].bytes;
            if (b == kProbe)
                return sent;
            sent.push_back(b);
        }
    }

    AppTestRoot root;
    DisplaySimulator display;
    ManualClock clock;
    CProject* project = nullptr;
    size_t seen = 0;
};

TEST_F(Activity, WatchdogTable)
{
    const struct {
        const char* name;
        int standby;
        const char* carrier;  // nullptr: no file
        bool data;
        int elapsed;          // seconds since the count restarted (negative: the clock went back)
        bool sends;
    } cases[] = {
        {"display on", 0, "0", false, 500, false},
        {"data for the display", 1, "0", true, 500, false},
        {"carrier file missing", 1, nullptr, false, 500, false},
        {"carrier 0 with a line end", 1, "0\n", false, 500, false},
        {"carrier up", 1, "1", false, 500, false},
        {"carrier empty", 1, "", false, 500, false},
        {"carrier down 180 s", 1, "0", false, 180, false},
        {"carrier down 181 s", 1, "0", false, 181, true},
        {"clock set back 181 s", 1, "0", false, -181, true},
        {"clock set back 180 s", 1, "0", false, -180, false},
    };
    for (const auto& c : cases) {
        project->CheckActivity(true);  // restart the count now
        if (c.elapsed >= 0)
            clock.Advance(static_cast<uint64_t>(c.elapsed) * 1000);
        else
            project->m_tmCarrier.SetTime(project->m_tmCarrier.GetTime() - c.elapsed);
        project->m_bDisplayStandby = c.standby;
        Carrier(c.carrier);
        clock.RunStepping([&] { project->CheckActivity(c.data); });
        const std::vector<Bytes> sent = SentUpToProbe();
        if (c.sends)
            EXPECT_EQ(sent, std::vector<Bytes>{kShutdown}) << c.name;
        else
            EXPECT_TRUE(sent.empty()) << c.name;
    }
}

TEST_F(Activity, AMissingFileNeitherRestartsNorAdvancesTheCount)
{
    project->m_bDisplayStandby = 1;
    Carrier(nullptr);
    clock.Advance(200 * 1000);
    project->CheckActivity(false);
    EXPECT_TRUE(SentUpToProbe().empty());
    Carrier("0");  // the file appears: the count ran on from the last restart
    clock.RunStepping([&] { project->CheckActivity(false); });
    EXPECT_EQ(SentUpToProbe(), std::vector<Bytes>{kShutdown});
}

TEST_F(Activity, TheTickSendsMEvery181SecondsWhileTheCarrierStaysDown)
{
    project->m_bDisplayStandby = 1;
    Carrier("0");
    g_bQuit = 0;
    std::thread tick([] { TickThread(nullptr); });
    int seconds = 0;
    std::vector<int> sentAt;
    while (sentAt.size() < 2 && seconds < 400) {
        ASSERT_TRUE(clock.WaitForSleepers(1));
        clock.Advance(1000);
        ++seconds;
        // A check that sends 'M' writes through the port's spacing, which
        // sleeps on the clock too; any frame shows up before the next tick.
        if (display.WaitForFrames(seen + 1, seconds % 181 == 0 ? 5000 : 0)) {
            EXPECT_EQ(display.Frames()[seen++].bytes, kShutdown) << seconds;
            sentAt.push_back(seconds);
        }
    }
    // The tick goes back to sleep after its last check; only then is the
    // quit flag set, or the thread could leave without sleeping again.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    g_bQuit = 1;
    clock.Advance(1000);
    tick.join();
    g_bQuit = 0;
    EXPECT_EQ(sentAt, (std::vector<int>{181, 362}));
}

TEST_F(Activity, OneExpiryOneShutdownWhicheverThreadSeesIt)
{
    project->m_bDisplayStandby = 1;
    Carrier("0");
    clock.Advance(181 * 1000);
    clock.RunStepping([&] {
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i)
            callers.emplace_back([&] { project->CheckActivity(false); });
        for (std::thread& t : callers)
            t.join();
    });
    EXPECT_EQ(SentUpToProbe(), std::vector<Bytes>{kShutdown});
}

}  // namespace
