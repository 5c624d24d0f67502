// The Pyra connector's thread: when it starts and stops the device-cloud
// library and with what configuration, the pause after a failed start, the
// two watchdogs counted in passes, and telemetry only while online.
#include <atomic>
#include <thread>

#include "PyraConnectorFixture.h"
#include "PyraSdkStub.h"
#include "cloud/PyraTelemetry.h"
#include "joins/DisplayStateCache.h"
#include "joins/PropertyType.h"
#include "support/ManualClock.h"

TEST_F(PyraConnectorTest, StartsOnlyWhileOnAndRestartsOnUrlOrLanModeChange)
{
    SetPyraCloudEnabled(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(PyraConnectorStep(false), kPyraPassMs);
    }
    EXPECT_EQ(PyraSdkStubSnapshot().inits, 0);

    SetPyraCloudEnabled(1);
    Start();
    PyraSdkStubRecord r = PyraSdkStubSnapshot();
    ASSERT_EQ(r.configs.size(), 1u);
    EXPECT_EQ(r.configs[0].url, "https://fc.test/first");
    EXPECT_EQ(r.configs[0].token, std::string("tok\0en", 6));
    EXPECT_EQ(r.configs[0].certPath, m_root->path() + "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(r.configs[0].logLevel, 2);
    EXPECT_EQ(r.configs[0].quillonEnabled, 1);
    EXPECT_TRUE(r.configs[0].callbacksSet);

    // Each change stops the library after the pass and starts it again with
    // what is current; an unchanged pass keeps it running.
    const struct {
        const char* what;
        const char* url;
        const char* proto;
        const char* expectUrl;
    } changes[] = {
        {"new URL", "https://fc.test/second", "static", "https://fc.test/second"},
        {"static to dhcp", "https://fc.test/second", "dhcp", "https://fc.test/second"},
        {"dhcp to static", "https://fc.test/second", "static", "https://fc.test/second"},
    };
    int deinits = 0;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PyraConnectorStep(false), kPyraPassMs);
        EXPECT_EQ(PyraSdkStubSnapshot().deinits, deinits);
        SetPyraCloudUrl(c.url);
        TheFakePyraApp().lanProto = c.proto;
        EXPECT_EQ(PyraConnectorStep(false), kPyraPassMs);
        EXPECT_FALSE(PyraConnectorServing());
        EXPECT_EQ(PyraSdkStubSnapshot().deinits, ++deinits);
        Start();
        EXPECT_EQ(PyraSdkStubSnapshot().configs.back().url, c.expectUrl);
    }

    SetPyraCloudEnabled(0);
    EXPECT_EQ(PyraConnectorStep(false), kPyraPassMs);
    EXPECT_FALSE(PyraConnectorServing());
    EXPECT_EQ(PyraConnectorStep(false), kPyraPassMs);
    r = PyraSdkStubSnapshot();
    EXPECT_EQ(r.deinits, deinits + 1);
    EXPECT_EQ(r.inits, 4);
    EXPECT_FALSE(r.running);
}

TEST_F(PyraConnectorTest, AFailedStartPausesBeforeTheNextAttempt)
{
    const struct {
        const char* what;
        bool removeLan;
        int initResult;
        int inits;
    } cases[] = {
        {"library refuses the configuration", false, -2, 1},
        {"no MAC address", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PyraSdkStubReset(c.initResult);
        if (c.removeLan) {
            ASSERT_EQ(system("ip link del br-lan"), 0);
        }
        EXPECT_EQ(PyraConnectorStep(false), kPyraRetryPauseMs);
        EXPECT_FALSE(PyraConnectorServing());
        EXPECT_EQ(PyraSdkStubSnapshot().inits, c.inits);
    }
}

TEST_F(PyraConnectorTest, TheThreadRetriesARefusedStartOnlyAfterThePause)
{
    PyraSdkStubReset(-2);
    ManualClock clock;
    std::atomic<int> stop{0};
    std::thread t([&] { PyraConnectorRun(stop); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(clock.NextDeadlineInMs(), kPyraRetryPauseMs);
    EXPECT_EQ(PyraSdkStubSnapshot().inits, 1);

    clock.Advance(kPyraRetryPauseMs - 1);
    EXPECT_EQ(PyraSdkStubSnapshot().inits, 1);
    PyraSdkStubSetInitResult(0);
    clock.Advance(1);
    ASSERT_TRUE(PyraSdkStubWaitInits(2));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(clock.NextDeadlineInMs(), kPyraPassMs);

    stop = 1;
    clock.Advance(kPyraPassMs);
    t.join();
    const PyraSdkStubRecord r = PyraSdkStubSnapshot();
    EXPECT_EQ(r.inits, 2);
    EXPECT_EQ(r.deinits, 1);
    EXPECT_FALSE(r.running);
}

TEST_F(PyraConnectorTest, NotOnlineWatchdogCountsPassesFromStartOrLastServedElement)
{
    Start();
    for (int pass = 1; pass < kPyraNotOnlinePasses; ++pass)
        ASSERT_EQ(PyraConnectorStep(false), kPyraPassMs) << pass;
    // A served element restarts the count at 1 for its pass.
    ASSERT_EQ(Retrieve(RetrieveText(R"({"Device":{"Power":{}}})", "PyraCloud_GetLumaflow")), 0);
    PyraConnectorStep(false);
    for (int pass = 2; pass < kPyraNotOnlinePasses; ++pass) {
        PyraConnectorStep(false);
        ASSERT_TRUE(PyraConnectorServing()) << pass;
    }
    EXPECT_EQ(PyraSdkStubSnapshot().deinits, 0);
    EXPECT_TRUE(PyraConnectorServing());
    PyraConnectorStep(false);
    EXPECT_FALSE(PyraConnectorServing());
    EXPECT_EQ(PyraSdkStubSnapshot().deinits, 1);
}

TEST_F(PyraConnectorTest, OfflineWatchdogRestartsAfterTwiceTheHeartbeatInPasses)
{
    const struct {
        int heartbeat;
        int passesToRestart;  // counted from the pass that served the report
    } cases[] = {{300, 601}, {0, 1}, {2, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heartbeat);
        Start();
        GoOnline();
        g_nPyraHeartbeatSec = c.heartbeat;
        ASSERT_EQ(Apply(ApplyText(R"({"Device":{"CloudConnectionStatus":{"IotHub":{"ConnectionStatus":"OFFLINE"}}}})")), 0);
        int passes = 0;
        while (PyraConnectorServing() && passes < 1000) {
            PyraConnectorStep(false);
            ++passes;
        }
        EXPECT_EQ(passes, c.passesToRestart);
        EXPECT_EQ(g_bPyraOnline.load(), 0);
    }
}

TEST_F(PyraConnectorTest, TelemetryFlowsOnlyWhileOnline)
{
    g_nVolumePercent = 40;
    SendPyraTelemetry(VOLUME_LEVEL);
    Start();
    SendPyraTelemetry(VOLUME_LEVEL);
    EXPECT_TRUE(Events().empty());

    g_nPowerState = 1;
    GoOnline();
    // Online with the display on: it is asked for its whole state.
    EXPECT_EQ(TakeFrames(), std::vector<std::string>{"05 00 05 00 00 02 03 00"});
    SendPyraTelemetry(VOLUME_LEVEL);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0], EventText(R"({"Device":{"Volume":{"VolumeLevelPercent":40}}})", "PyraCloud_Telemetry"));

    // Codes without telemetry send nothing.
    SendPyraTelemetry(POWER_STATUS);
    EXPECT_EQ(Events().size(), 1u);

    SetPyraCloudEnabled(0);
    PyraConnectorStep(false);
    SendPyraTelemetry(VOLUME_LEVEL);
    SetPyraCloudEnabled(1);
    SendPyraTelemetry(VOLUME_LEVEL);
    const PyraSdkStubRecord r = PyraSdkStubSnapshot();
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.eventsWhileStopped, 0);
}

TEST_F(PyraConnectorTest, OnlineInStandbyReportsThePowerOffInsteadOfAskingTheDisplay)
{
    Start();
    g_nPowerState = 1;
    TheFakePyraApp().standby = 1;
    GoOnline();
    EXPECT_EQ(g_nPowerState.load(), 0);
    EXPECT_TRUE(TakeFrames().empty());
    EXPECT_EQ(Events(), std::vector<std::string>{EventText(
                            R"({"Device":{"Power":{"IsOn":false},"PowerWarmUpCoolDown":{"CoolDown":{"IsCoolingDown":true},)"
                            R"("WarmUp":{"IsWarmingUp":false}}}})",
                            "PyraCloud_Telemetry")});
}

TEST_F(PyraConnectorTest, StatusReportsSetTheConnectionState)
{
    g_nPyraHeartbeatSec = 100;  // the offline watchdog stays quiet
    Start();
    const struct {
        const char* what;
        const char* status;
        int online, offline;
        size_t frames;
    } cases[] = {
        {"online but not yet in the heartbeat loop",
         R"({"IotHub":{"ConnectionStatus":"ONLINE"},"StateMachinState":"QUILLN_STATES_IDLE"})", 0, 0, 0},
        {"offline", R"({"IotHub":{"ConnectionStatus":"OFFLINE"}})", 0, 1, 0},
        {"a wrong type is ignored", R"({"IotHub":{"ConnectionStatus":7}})", 0, 1, 0},
        {"online in the heartbeat loop",
         R"({"IotHub":{"ConnectionStatus":"ONLINE"},"StateMachinState":"QUILLN_STATES_HEART_BEAT_LOOP"})", 1, 0, 1},
        {"offline again leaves online set", R"({"IotHub":{"ConnectionStatus":"OFFLINE"}})", 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Apply(ApplyText(std::string(R"({"Device":{"CloudConnectionStatus":)") + c.status + "}}")), 0);
        Serve();
        EXPECT_EQ(g_bPyraOnline.load(), c.online);
        EXPECT_EQ(g_bPyraOffline.load(), c.offline);
        EXPECT_EQ(TakeFrames().size(), c.frames);
        EXPECT_TRUE(Events().empty());  // a status report is not echoed
    }
}

TEST_F(PyraConnectorTest, LogLevelsAndLabels)
{
    m_root->touch("/root/pyra_sdk_debug");
    Start();
    EXPECT_EQ(PyraSdkStubSnapshot().configs.back().logLevel, 5);
    const struct {
        int level;
        const char* label;
    } cases[] = {{0, "ERROR"}, {2, "NOTICE"}, {7, "EXTRA-VERBOSE"}, {9, "DEBUG"}, {-1, "DEBUG"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(PyraLevelLabel(c.level), c.label);
    }
    testing::internal::CaptureStdout();
    PyraConnected_Log(1, "%s%n text", 4);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: %s%n\n");
}

TEST_F(PyraConnectorTest, UrlOrLanModeChangePausesAPassBeforeTheStop)
{
    const struct {
        const char* what;
        const char* url;
        const char* proto;
    } changes[] = {
        {"new URL", "https://fc.test/other", "static"},
        {"LAN mode", "https://fc.test/first", "dhcp"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        SetPyraCloudUrl("https://fc.test/first");
        TheFakePyraApp().lanProto = "static";
        Start();
        ManualClock clock;
        SetPyraCloudUrl(c.url);
        TheFakePyraApp().lanProto = c.proto;
        const int deinits = PyraSdkStubSnapshot().deinits;
        std::thread pass([] { PyraConnectorStep(false); });
        // The library still runs while the pass waits its second.
        const bool paused = clock.WaitForSleepers(1, std::chrono::seconds(5));
        EXPECT_TRUE(paused);
        EXPECT_EQ(clock.NextDeadlineInMs(), kPyraPassMs);
        EXPECT_EQ(PyraSdkStubSnapshot().deinits, deinits);
        EXPECT_TRUE(PyraSdkStubSnapshot().running);
        clock.Advance(kPyraPassMs);
        pass.join();
        EXPECT_FALSE(PyraConnectorServing());
        EXPECT_EQ(PyraSdkStubSnapshot().deinits, deinits + 1);
    }
}

// The token read for a start is zeroed in the connector's buffer when the
// library stops and when it refused the start.
TEST_F(PyraConnectorTest, DeviceTokenWipedWhenNoLongerNeeded)
{
    const std::string wiped(6, '\0');
    Start();
    ASSERT_EQ(PyraSdkStubHostTokenBufferNow(), std::string("tok\0en", 6));
    SetPyraCloudEnabled(0);
    EXPECT_EQ(PyraConnectorStep(false), kPyraPassMs);
    ASSERT_FALSE(PyraConnectorServing());
    EXPECT_EQ(PyraSdkStubHostTokenBufferNow(), wiped) << "after the stop";

    SetPyraCloudEnabled(1);
    PyraSdkStubSetInitResult(-2);
    EXPECT_EQ(PyraConnectorStep(false), kPyraRetryPauseMs);
    EXPECT_EQ(PyraSdkStubSnapshot().inits, 2);
    EXPECT_EQ(PyraSdkStubHostTokenBufferNow(), wiped) << "after a refused start";
}

// The application sets its table once, but may do so while the connector
// and the serial threads already read it.
TEST_F(PyraConnectorTest, AppHooksSetWhileTheConnectorReadsThem)
{
    static const DeviceHooks kOnlyLanProto = {
        [](DeviceText which) { return std::string(which == DeviceText::LanProto ? "dhcp" : ""); },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const int kRounds = 2000;
    std::thread reader([] {
        for (int i = 0; i < kRounds; ++i) {
            const int dhcp = IsLanDhcp();
            EXPECT_TRUE(dhcp == 0 || dhcp == 1);
        }
    });
    for (int i = 0; i < kRounds; ++i)
        Device_SetHooks(i % 2 ? &kOnlyLanProto : nullptr);
    reader.join();
    Device_SetHooks(&kOnlyLanProto);
    EXPECT_EQ(IsLanDhcp(), 1);
    EXPECT_EQ(DeviceReadIdentity().serialNo, "");  // unset entries: their defaults
}

// The library's report of its connection belongs to the run that made it.
// One queued across a restart (left in the queue by a URL change, or handed
// over while the not-online watchdog's stop waits for the library's threads
// in its DeInit) leaves the next run's state alone: not online, not offline,
// no telemetry or full update, and its not-online watchdog counts from its
// start. The report's other members and the old run's other requests are
// still served.
TEST_F(PyraConnectorTest, AConnectionReportOfTheRunBeforeARestartLeavesTheNextRunAlone)
{
    enum class Restart { UrlChange, WatchdogStop };
    const struct {
        const char* what;
        Restart restart;
        const char* status;
    } cases[] = {
        {"ONLINE queued before a URL change", Restart::UrlChange,
         R"({"IotHub":{"ConnectionStatus":"ONLINE","HeartbeatIntervalSeconds":30},)"
         R"("StateMachinState":"QUILLN_STATES_HEART_BEAT_LOOP"})"},
        {"OFFLINE queued before a URL change", Restart::UrlChange, R"({"IotHub":{"ConnectionStatus":"OFFLINE"}})"},
        {"ONLINE handed over during the watchdog's stop", Restart::WatchdogStop,
         R"({"IotHub":{"ConnectionStatus":"ONLINE","HeartbeatIntervalSeconds":30},)"
         R"("StateMachinState":"QUILLN_STATES_HEART_BEAT_LOOP"})"},
        {"OFFLINE handed over during the watchdog's stop", Restart::WatchdogStop,
         R"({"IotHub":{"ConnectionStatus":"OFFLINE"}})"},
    };
    const std::string retrieve = RetrieveText(R"({"Device":{"Power":{}}})", "PyraCloud_GetLumaflow");
    const std::vector<std::string> answers = {
        EventText(R"({"Device":{"Power":{"IsOn":true}}})", "PyraCloud_Telemetry"),
        EventText(R"({"Device":{"Power":{"IsDiscretePowerSupported":false,"IsOn":false,"IsPowerFeedbackSupported":true,)"
                  R"("IsPowerToggleSupported":true,"Version":"2.0.6"}}})",
                  "PyraCloud_GetLumaflow"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string report =
            ApplyText(std::string(R"({"Device":{"Power":{"IsOn":true},"CloudConnectionStatus":)") + c.status + "}}");
        if (PyraConnectorServing())  // a failed row left its run
            PyraConnectorStep(true);
        PyraWorkQueueClear();
        PyraSdkStubReset(0);
        g_nPyraHeartbeatSec = 0;  // an offline flag would stop the run at once
        SetPyraCloudUrl("https://fc.test/first");
        Start();
        if (c.restart == Restart::UrlChange) {
            ASSERT_EQ(Apply(report), 0);
            ASSERT_EQ(Retrieve(retrieve), 0);
            SetPyraCloudUrl("https://fc.test/second");
            ManualClock clock;
            clock.RunStepping([] { PyraConnectorStep(false); });
        } else {
            PyraSdkStubDuringNextDeInit([&] {
                EXPECT_EQ(Apply(report), 0);
                EXPECT_EQ(Retrieve(retrieve), 0);
            });
            for (int pass = 0; pass < kPyraNotOnlinePasses; ++pass)
                PyraConnectorStep(false);
        }
        ASSERT_FALSE(PyraConnectorServing());
        ASSERT_EQ(PyraSdkStubSnapshot().deinits, 1);
        ASSERT_EQ(PyraWorkQueueLength(), 2u);
        EXPECT_TRUE(Events().empty());

        Start();
        EXPECT_EQ(PyraConnectorStep(false), kPyraPassMs);
        EXPECT_TRUE(PyraConnectorServing());
        EXPECT_EQ(g_bPyraOnline.load(), 0);
        EXPECT_EQ(g_bPyraOffline.load(), 0);
        EXPECT_EQ(g_nPyraHeartbeatSec.load(), 0);
        // The power value reaches the display; no full update is asked for.
        EXPECT_EQ(TakeFrames(), std::vector<std::string>{"05 00 06 00 00 03 00 04 00"});
        int passes = 1;
        while (PyraConnectorServing() && passes <= kPyraNotOnlinePasses) {
            PyraConnectorStep(false);
            ++passes;
        }
        EXPECT_EQ(passes, kPyraNotOnlinePasses);
        EXPECT_FALSE(PyraConnectorServing());
        EXPECT_EQ(Events(), answers);
        EXPECT_EQ(PyraWorkQueueLength(), 0u);
    }
}
