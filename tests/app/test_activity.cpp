// The activity and carrier watchdog on a test clock: whether 'M' goes out
// for a standby state, carrier file, data flag and elapsed time; the tick
// that drives it; and one 'M' per expiry whichever thread sees it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppServices.h"
#include "app/Project.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "support/DisplaySimulator.h"
#include "support/ManualClock.h"
#include "tests/support/AppTestRoot.h"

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

    // The frames the display got for what ran before, up to a marker written
    // now on the line's far end, beside the port and off the test clock:
    // for a check that has returned, whatever it wrote is ahead of the marker.
    std::vector<Bytes> SentUpToMarker()
    {
        const Bytes marker = DisplaySimulator::BangFrame('1', 'B', "0Y");
        const int fd = open(display.SlavePath().c_str(), O_WRONLY | O_NOCTTY);
        EXPECT_GE(fd, 0);
        const bool written = fd >= 0 && write(fd, marker.data(), marker.size()) == (ssize_t)marker.size();
        if (fd >= 0)
            close(fd);
        EXPECT_TRUE(written);
        std::vector<Bytes> sent;
        while (written && display.WaitForFrames(seen + 1, 5000)) {
            Bytes b = display.Frames()[seen++].bytes;
            if (b == marker)
                return sent;
            sent.push_back(b);
        }
        ADD_FAILURE() << "the marker did not arrive";
        return sent;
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
    ASSERT_TRUE(clock.WaitForSleepers(1));
    while (sentAt.size() < 2 && seconds < 400) {
        clock.Advance(1000);
        ++seconds;
        // Asleep again: this second's check has returned, and an 'M' it sent
        // (ticks are far beyond the port's spacing, so it wrote at once) is
        // on the line ahead of the marker.
        ASSERT_TRUE(clock.WaitForSleepers(1));
        for (const Bytes& frame : SentUpToMarker()) {
            EXPECT_EQ(frame, kShutdown) << seconds;
            sentAt.push_back(seconds);
        }
    }
    // The tick sleeps after its last check; only now is the quit flag set,
    // or the thread could leave without sleeping again.
    g_bQuit = 1;
    clock.Advance(1000);
    tick.join();
    g_bQuit = 0;
    EXPECT_EQ(sentAt, (std::vector<int>{181, 362}));
}

// Two checks meet at one expiry: the second comes while the first has found
// the count expired and not yet restarted it. The second waits its turn and
// then finds the count restarted, so one expiry sends one 'M'.
struct MeetingChecks {
    std::mutex mu;
    std::condition_variable cv;
    int expired = 0;
    int waiting = 0;
    std::thread second;
    CProject* project = nullptr;

    static MeetingChecks& Get()
    {
        static MeetingChecks m;
        return m;
    }
    // The first check to find the expiry starts the second and holds on
    // until the second either waits its turn or has found the expiry too.
    static void Expired()
    {
        MeetingChecks& m = Get();
        std::unique_lock<std::mutex> lk(m.mu);
        if (++m.expired == 1) {
            m.second = std::thread([] { Get().project->CheckActivity(false); });
            EXPECT_TRUE(m.cv.wait_for(lk, std::chrono::seconds(20),
                                      [&] { return m.waiting > 0 || m.expired > 1; }));
        }
        m.cv.notify_all();
    }
    static void WaitsItsTurn()
    {
        MeetingChecks& m = Get();
        std::lock_guard<std::mutex> lk(m.mu);
        ++m.waiting;
        m.cv.notify_all();
    }
};

TEST_F(Activity, OneExpiryOneShutdownWhicheverThreadSeesIt)
{
    project->m_bDisplayStandby = 1;
    Carrier("0");
    clock.Advance(181 * 1000);
    MeetingChecks& m = MeetingChecks::Get();
    m.project = project;
    m.expired = m.waiting = 0;
    static const ActivityCheckHooks kHooks = {MeetingChecks::WaitsItsTurn, MeetingChecks::Expired};
    SetActivityCheckHooks(&kHooks);
    clock.RunStepping([&] {
        project->CheckActivity(false);
        if (m.second.joinable())
            m.second.join();
    });
    SetActivityCheckHooks(nullptr);
    EXPECT_EQ(m.waiting, 1);
    EXPECT_EQ(m.expired, 1);
    EXPECT_EQ(SentUpToProbe(), std::vector<Bytes>{kShutdown});
}

}  // namespace
