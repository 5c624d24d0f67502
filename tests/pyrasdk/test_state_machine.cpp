// The connection state machine, driven entry by entry on the manual clock.
#include "pyrasdk/PyraStateMachine.h"

#include "JsonText.h"
#include "LogCapture.h"
#include "MachineFake.h"
#include "support/ManualClock.h"
#include "pyrasdk/PyraClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

std::atomic<uint32_t> g_draw{0};
uint32_t FixedDraw() { return g_draw.load(); }

struct Entry {
    int evnt;
    std::string data;
    int param;
};

class Machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_draw = 0;
        PyraSetRandomSource(FixedDraw);
        m.reset(new QuillonStateMachine_sub(0, fake.get()));
    }
    void TearDown() override { PyraSetRandomSource(nullptr); }

    void Feed(int evnt, const std::string& data = std::string(), int param = 0)
    {
        _EVNT_QUEUE_STRUCT e;
        e.evnt = evnt;
        e.iParam = param;
        std::string copy = data;
        if (!copy.empty()) {
            e.bufP = &copy[0];
            e.dataSize = static_cast<int>(copy.size());
        }
        m->stateFunction(&e);
    }
    void Tick() { Feed(QUILLN_TIME_TICKS_EVENT); }
    static std::string Rqh(const char* json, const char* target, const char* op)
    {
        return QuillonPackRequestTexts(json, target, op);
    }
    // The normal path up to state (1, 3, 4 after the channel, 5, 6).
    void Reach(int state)
    {
        if (state == QUILLN_STATES_IDLE)
            return;
        static const Entry kPath[] = {{1, "", 0},  {81, "", 0}, {5, "", 0},
                                      {QUILLN_QLN_CHANNEL_OPEN_EVENT, "", 0},
                                      {7, "", 0},  {81, "", 0}, {14, "", 0}};
        static const int kAfter[] = {1, 3, 4, 4, 4, 5, 6};
        for (size_t i = 0; i < sizeof kPath / sizeof kPath[0]; ++i) {
            Feed(kPath[i].evnt, kPath[i].data, kPath[i].param);
            ASSERT_EQ(kAfter[i], m->currentState()) << "step " << i;
            if (kAfter[i] == state && (state != 4 || kPath[i].evnt == QUILLN_QLN_CHANNEL_OPEN_EVENT))
                break;
        }
        fake->Take();
    }

    ManualClock clock;
    std::unique_ptr<MachineFake> fake{new MachineFake()};
    std::unique_ptr<QuillonStateMachine_sub> m;
};

TEST(MachineBackOff, RangeAndLimits)
{
    struct Row {
        int seconds;
        uint32_t draw;
        uint64_t ms;
    };
    const Row rows[] = {
        {300, 0, 300000},       {300, 149, 449000},          {300, 150, 300000},   {301, 150, 451000},
        {1, 7, 1000},           {0, 5, 0},                   {-5, 5, 0},           {1234566, 0, 1234566000},
        {1234567, 99, 1234567000}, {2147483647, 1, 2147483647000ull},
    };
    for (const Row& r : rows) {
        g_draw = r.draw;
        PyraSetRandomSource(FixedDraw);
        EXPECT_EQ(r.ms, QuillonRandomBackOffMs(r.seconds)) << r.seconds << " " << r.draw;
    }
    PyraSetRandomSource(nullptr);
}

// One transition: from a state reached on the normal path, one entry, and
// what follows: next state, requests, status and the time-out left running.
TEST_F(Machine, TransitionTable)
{
    constexpr int64_t kNone = -1;
    constexpr int64_t kBackOff = 300000;
    struct Row {
        int from;
        Entry in;
        int to;
        std::vector<std::string> calls;
        _eQuillon_ConnectionStatus status;
        int64_t timeout;
        std::function<void(MachineFake&)> setup;
    };
    const std::string restartCalls = "deleteTransport";
    const Row rows[] = {
        {0, {1, "", 0}, 1, {"askDeviceInfo"}, QUILLON_OFFLINE, 80000, nullptr},
        {0, {1, "", 0}, 1, {"deleteTransport"}, QUILLON_OFFLINE, kNone, [](MachineFake& f) { f.enabled = false; }},
        {0, {2, "", 90}, 0, {}, QUILLON_OFFLINE, kNone, nullptr},
        {0, {50, Rqh("{\"Device\":{}}", "", "SetPartial"), 0}, 0, {}, QUILLON_OFFLINE, kNone, nullptr},
        {0, {81, "", 0}, 0, {}, QUILLON_OFFLINE, kNone, nullptr},
        {1, {81, "", 0}, 3, {"firstContact https://fcs"}, QUILLON_OFFLINE, 3000, nullptr},
        {1, {81, "", 0}, 0, {"firstContact https://fcs", restartCalls}, QUILLON_OFFLINE, kBackOff,
         [](MachineFake& f) { f.firstContactResult = -1; }},
        {1, {5, "", 0}, 1, {}, QUILLON_OFFLINE, 80000, nullptr},
        {3, {5, "", 0}, 4, {"connectHub"}, QUILLON_OFFLINE, 3000, nullptr},
        {3, {6, "", 0}, 0, {restartCalls}, QUILLON_OFFLINE, kBackOff, nullptr},
        {3, {100, "boom", 0}, 0, {restartCalls}, QUILLON_OFFLINE, kBackOff, nullptr},
        {3, {7, "", 0}, 3, {}, QUILLON_OFFLINE, 3000, nullptr},
        {4, {QUILLN_QLN_CHANNEL_OPEN_EVENT, "", 0}, 4, {}, QUILLON_OFFLINE, kQuillonHubAcceptTimeoutMs, nullptr},
        {4, {7, "", 0}, 4, {"clearDelta", "askDeviceModel"}, QUILLON_OFFLINE, 80000, nullptr},
        // Device data before the hub accepted the device is no reason to go online.
        {4, {81, "", 0}, 4, {}, QUILLON_OFFLINE, kQuillonHubAcceptTimeoutMs, nullptr},
        {4, {8, "", 0}, 0, {restartCalls, "emptyTelemetry"}, QUILLON_OFFLINE, kBackOff, nullptr},
        {4, {10, "", 0}, 0, {restartCalls, "emptyTelemetry"}, QUILLON_OFFLINE, kBackOff, nullptr},
        {4, {100, "", 0}, 0, {restartCalls, "emptyTelemetry"}, QUILLON_OFFLINE, kBackOff, nullptr},
        {4, {50, Rqh("{\"Device\":{\"P\":1}}", "", "SetPartial"), 0}, 4, {"mergeTelemetry {\"Device\":{\"P\":1}}"},
         QUILLON_OFFLINE, kQuillonHubAcceptTimeoutMs, nullptr},
        {5, {2, "", 90}, 5, {"setRebootPending"}, QUILLON_ONLINE, kNone, nullptr},
        {5, {3, "", 20}, 5, {}, QUILLON_ONLINE, kNone, nullptr},
        {5, {4, "{\"Device\":{}}", 0}, 5, {"askLogs"}, QUILLON_ONLINE, 180000, nullptr},
        {5, {7, "", 0}, 5, {"deltaPayload"}, QUILLON_ONLINE, kNone, nullptr},
        {5, {9, "", 0}, 5, {}, QUILLON_ONLINE, kNone, nullptr},
        {5, {10, "", 0}, 0, {restartCalls}, QUILLON_OFFLINE, kBackOff, nullptr},
        {5, {100, "", 0}, 0, {restartCalls}, QUILLON_OFFLINE, kBackOff, nullptr},
        {5, {12, "/tmp/logs_1.tgz", 0}, 5, {"uploadFile /tmp/logs_1.tgz"}, QUILLON_ONLINE, kNone, nullptr},
        {5, {14, "", 0}, 6, {}, QUILLON_OFFLINE, kNone, nullptr},
        {5, {15, "", 0}, 0, {restartCalls}, QUILLON_OFFLINE, kNone, nullptr},
        {5, {50, Rqh("{\"Device\":{\"P\":2}}", "t", "SetPartial"), 0}, 5,
         {"rqhRequest {\"Device\":{\"P\":2}} t SetPartial"}, QUILLON_ONLINE, kNone, nullptr},
        {5, {50, "{\"Device\":{}}", 0}, 5, {}, QUILLON_ONLINE, kNone, nullptr},
        {5, {51, "[{\"Results\":[]}]", 0}, 5, {"actions [{\"Results\":[]}]"}, QUILLON_ONLINE, kNone, nullptr},
        {5, {81, "", 0}, 5, {"deviceDump"}, QUILLON_ONLINE, kNone, nullptr},
        {5, {53, "", 0}, 5, {}, QUILLON_ONLINE, kNone, nullptr},
        {5, {80, "", 0}, 5, {}, QUILLON_ONLINE, kNone, nullptr},
        {5, {90, "{\"Stype\":\"Device\",\"Device\":{\"P\":3}}", 0}, 5, {"mergeDelta {\"Device\":{\"P\":3}}"},
         QUILLON_ONLINE, kNone, nullptr},
        {5, {90, "{\"Stype\":\"HeartBeat\",\"Device\":{\"P\":3}}", 0}, 5, {}, QUILLON_ONLINE, kNone, nullptr},
        {5, {90, "{\"Device\":", 0}, 5, {}, QUILLON_ONLINE, kNone, nullptr},
        {6, {7, "", 0}, 5, {"deltaPayload"}, QUILLON_ONLINE, kNone, nullptr},
        {6, {7, "", 0}, 5, {"deltaPayload", "deviceState"}, QUILLON_ONLINE, kNone,
         [](MachineFake& f) { f.deltaResult = -1; }},
        {6, {10, "", 0}, 0, {restartCalls}, QUILLON_OFFLINE, kBackOff, nullptr},
        {6, {14, "", 0}, 6, {}, QUILLON_OFFLINE, kNone, nullptr},
        {6, {9, "", 0}, 6, {}, QUILLON_OFFLINE, kNone, nullptr},
        {6, {2, "", 90}, 6, {}, QUILLON_OFFLINE, kNone, nullptr},
        {6, {50, Rqh("{\"Device\":{\"P\":4}}", "", "SetPartial"), 0}, 6, {"mergeDelta {\"Device\":{\"P\":4}}"},
         QUILLON_OFFLINE, kNone, nullptr},
    };
    for (const Row& r : rows) {
        fake.reset(new MachineFake());
        if (r.setup)
            r.setup(*fake);
        m.reset(new QuillonStateMachine_sub(0, fake.get()));
        Reach(r.from);
        Feed(r.in.evnt, r.in.data, r.in.param);
        std::string where = std::to_string(r.from) + "+" + std::to_string(r.in.evnt);
        EXPECT_EQ(r.to, m->currentState()) << where;
        EXPECT_EQ(r.calls, fake->Take()) << where;
        EXPECT_EQ(r.status, m->connectionStatus()) << where;
        EXPECT_EQ(r.timeout, m->timeoutLeftMs()) << where;
    }
}

TEST_F(Machine, NormalPathRequestsAndGoesOnline)
{
    fake->monitoring = true;
    Feed(1);
    Feed(81);
    Feed(5);
    Feed(QUILLN_QLN_CHANNEL_OPEN_EVENT);
    Feed(7);
    EXPECT_EQ(QUILLON_OFFLINE, m->connectionStatus());
    Feed(81);
    EXPECT_EQ(QUILLN_STATES_HEART_BEAT_LOOP, m->currentState());
    EXPECT_EQ(QUILLON_ONLINE, m->connectionStatus());
    const std::vector<std::string> expected = {
        "askDeviceInfo", "firstContact https://fcs", "connectHub", "clearDelta", "askDeviceModel", "deviceDump",
        "heartbeat", "registerOfflineAncillaryDevices", "syncCloudOwnedDevices",
        "apply 9 {\"Device\":{\"ConnectedDevices\":{}}}", "telemetryOnHandshake", "emptyTelemetry"};
    EXPECT_EQ(expected, fake->Take());
    EXPECT_EQ("2023-11-14T22:13:20", m->connTime());
    EXPECT_EQ("https://fcs", m->fcsUrl());
    EXPECT_EQ(0u, m->reconnectAttempts());
    EXPECT_EQ(1u, m->missingHeartbeats());
}

// Every waiting state gives up exactly after its time-out and starts again
// from idle after the back-off.
TEST_F(Machine, TimeOutsRestartAfterTheBackOff)
{
    struct Row {
        int state;
        std::vector<int> extra;  // entries after reaching the state
        uint64_t lengthMs;
    };
    const Row rows[] = {
        {1, {}, 80000},
        {3, {}, 3000},
        {4, {}, kQuillonHubAcceptTimeoutMs},
        {4, {7}, 80000},
    };
    for (const Row& r : rows) {
        fake.reset(new MachineFake());
        m.reset(new QuillonStateMachine_sub(0, fake.get()));
        Reach(r.state);
        for (int e : r.extra)
            Feed(e);
        fake->Take();
        clock.Advance(r.lengthMs);
        Tick();
        EXPECT_EQ(r.state, m->currentState()) << r.state;
        clock.Advance(1);
        Tick();
        EXPECT_EQ(QUILLN_STATES_IDLE, m->currentState()) << r.state;
        EXPECT_EQ(300000, m->timeoutLeftMs()) << r.state;
        EXPECT_EQ(1u, m->reconnectAttempts());
        clock.Advance(300000);
        Tick();
        EXPECT_EQ(QUILLN_STATES_IDLE, m->currentState());
        clock.Advance(1);
        fake->Take();
        Tick();
        EXPECT_EQ(QUILLN_STATES_WAIT_READ_CSDB_RESPONSE, m->currentState());
        EXPECT_EQ(std::vector<std::string>{"askDeviceInfo"}, fake->Take());
        EXPECT_EQ(2u, m->restartsFromIdle());
    }
}

TEST_F(Machine, BackOffComesFromTheRandomSource)
{
    fake->retrySec = 300;
    g_draw = 149;
    Reach(3);
    Feed(6);
    EXPECT_EQ(449000, m->timeoutLeftMs());
    fake->retrySec = 0;
    Reach(3);
    Feed(6);
    EXPECT_EQ(300000, m->timeoutLeftMs());
}

TEST_F(Machine, MissedHeartbeatsHalveTheIntervalThenRestart)
{
    Reach(5);
    EXPECT_EQ(1u, m->missingHeartbeats());
    struct Step {
        uint64_t advanceMs;
        std::vector<std::string> calls;
        int state;
    };
    const Step steps[] = {
        {300000, {}, 5},
        {1000, {"heartbeat", "ancillaryHeartbeat"}, 5},
        {150000, {}, 5},
        {1000, {"heartbeat", "ancillaryHeartbeat"}, 5},
        {151000, {"deleteTransport", "ancillaryHeartbeat"}, 0},
    };
    for (const Step& s : steps) {
        clock.Advance(s.advanceMs);
        Tick();
        EXPECT_EQ(s.calls, fake->Take()) << s.advanceMs;
        EXPECT_EQ(s.state, m->currentState()) << s.advanceMs;
    }
    EXPECT_EQ(QUILLON_OFFLINE, m->connectionStatus());
    EXPECT_TRUE(m->connectionLost());
    EXPECT_EQ(0u, m->missingHeartbeats());
}

TEST_F(Machine, HeartbeatAnswerRestoresTheFullInterval)
{
    Reach(5);
    clock.Advance(301000);
    Tick();
    EXPECT_EQ(2u, m->missingHeartbeats());
    EXPECT_EQ(150u, m->heartbeatInterval());
    Feed(QUILLN_HEART_BEAT_RCVD_EVENT);
    EXPECT_EQ(0u, m->missingHeartbeats());
    EXPECT_EQ(300u, m->heartbeatInterval());
    fake->Take();
    clock.Advance(300000);
    Tick();
    EXPECT_TRUE(fake->Take().empty());
}

TEST_F(Machine, RetryStateSupervisesHeartbeatsWithoutTouchingStatus)
{
    Reach(6);
    m->setConnectionStatus(QUILLON_ONLINE);  // only to see that a restart here leaves it alone
    for (int i = 0; i < 3; ++i) {
        clock.Advance(301000);
        Tick();
    }
    EXPECT_EQ(QUILLN_STATES_IDLE, m->currentState());
    EXPECT_EQ(QUILLON_ONLINE, m->connectionStatus());
}

TEST_F(Machine, RebootAndProgramResetTimers)
{
    struct Row {
        int evnt;
        bool upgrade;
        std::vector<std::string> atExpiry;
    };
    const Row rows[] = {
        {2, false, {"apply 2 {\"Device\":{\"DeviceOperations\":{\"Reboot\":true}}}"}},
        {3, false, {"apply 2 {\"Device\":{\"DeviceOperations\":{\"RestartProgramX\":0}}}"}},
        {2, true, {}},
    };
    for (const Row& r : rows) {
        fake.reset(new MachineFake());
        m.reset(new QuillonStateMachine_sub(0, fake.get()));
        Reach(5);
        m->setFirmwareUpgradeInProgress(r.upgrade);
        Feed(r.evnt, "", 90);
        fake->Take();
        clock.Advance(90000);
        Tick();
        EXPECT_TRUE(fake->Take().empty());
        clock.Advance(1000);
        Tick();
        EXPECT_EQ(r.atExpiry, fake->Take()) << r.evnt << r.upgrade;
        if (r.upgrade) {
            // The timer started again; once the upgrade is over it asks.
            m->setFirmwareUpgradeInProgress(false);
            clock.Advance(91000);
            Tick();
            EXPECT_EQ(std::vector<std::string>{"apply 2 {\"Device\":{\"DeviceOperations\":{\"Reboot\":true}}}"},
                      fake->Take());
        }
    }
}

TEST_F(Machine, InvalidStatusIsFinal)
{
    m->setConnectionStatus(QUILLON_INVALID);
    Reach(5);
    EXPECT_EQ(QUILLON_INVALID, m->connectionStatus());
    EXPECT_STREQ("INVALID", m->getConnectionStatusString());
}

TEST_F(Machine, ReconnectionAfterALossSendsDeltaOnlyToTheSameHub)
{
    struct Row {
        std::string hub;
        std::vector<std::string> calls;
        int state;
    };
    const Row rows[] = {
        {"hub-a", {"deltaPayload", "heartbeat", "registerOfflineAncillaryDevices", "syncCloudOwnedDevices"}, 5},
        {"hub-b", {"clearDelta", "askDeviceModel"}, 4},
    };
    for (const Row& r : rows) {
        fake.reset(new MachineFake());
        m.reset(new QuillonStateMachine_sub(0, fake.get()));
        Reach(5);
        Feed(QUILLN_QLN_LOST_CONNTCTION_EVENT);
        ASSERT_TRUE(m->connectionLost());
        // Offline device changes go to the delta payload.
        Feed(50, Rqh("{\"Device\":{\"P\":1}}", "", "SetPartial"));
        EXPECT_EQ(std::vector<std::string>({"deleteTransport", "mergeDelta {\"Device\":{\"P\":1}}"}), fake->Take());
        Feed(1);
        Feed(81);
        Feed(5);
        Feed(QUILLN_QLN_CHANNEL_OPEN_EVENT);
        fake->hub = r.hub;
        fake->Take();
        Feed(7);
        EXPECT_EQ(r.calls, fake->Take()) << r.hub;
        EXPECT_EQ(r.state, m->currentState()) << r.hub;
    }
}

TEST_F(Machine, LogArchiveKeptWhileDownIsUploadedInTheLoop)
{
    Reach(5);
    Feed(QUILLN_QLN_LOST_CONNTCTION_EVENT);
    Feed(12, std::string(300, 'x'));
    EXPECT_TRUE(m->pendingLogPath().empty());
    Feed(12, "/tmp/logs_2.tgz");
    EXPECT_EQ("/tmp/logs_2.tgz", m->pendingLogPath());
    Feed(1);
    Feed(81);
    Feed(5);
    Feed(QUILLN_QLN_CHANNEL_OPEN_EVENT);
    Feed(7);
    fake->Take();
    Tick();
    EXPECT_EQ(std::vector<std::string>{"uploadFile /tmp/logs_2.tgz"}, fake->Take());
    EXPECT_TRUE(m->pendingLogPath().empty());
    Tick();
    EXPECT_TRUE(fake->Take().empty());
}

TEST_F(Machine, LogRequestTimesOutAfterThreeMinutes)
{
    Reach(5);
    Feed(QUILLN_UPLOADLOGS_EVENT, "{\"Device\":{}}");
    Feed(QUILLN_HEART_BEAT_RCVD_EVENT);  // stops the time-out
    EXPECT_EQ(-1, m->timeoutLeftMs());
    Feed(QUILLN_UPLOADLOGS_EVENT, "{\"Device\":{}}");
    fake->Take();
    clock.Advance(180001);
    Tick();
    std::vector<std::string> calls = fake->Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("setLogFileRequest null", calls.front());
}

// The cloud manager reports the channel with event 7 from inside its connect
// step, before the hub accepted the device; the hub's own connected report
// is a second event 7. Only the latter may bring the device online.
std::vector<std::pair<int, std::string>>& Tapped()
{
    static std::vector<std::pair<int, std::string>> events;
    return events;
}
void TapEvents(int evnt, const char* data, int size) { Tapped().emplace_back(evnt, std::string(data ? data : "", size)); }

TEST_F(Machine, OnlineOnlyAfterTheHubAcceptedTheDevice)
{
    QllnStMachProSetEventTap(TapEvents);
    Tapped().clear();
    fake->onConnectHub = [] { QllnStMachProSendEvent(QUILLN_QLN_CONNECTED_EVENT, 0, 0, nullptr); };
    Feed(1);
    Feed(81);
    Feed(5);
    // Replay what the connect step queued, then the host's device data.
    std::vector<std::pair<int, std::string>> queued = Tapped();
    ASSERT_EQ(1u, queued.size());
    for (const auto& e : queued)
        Feed(e.first);
    Feed(81);
    EXPECT_EQ(QUILLON_OFFLINE, m->connectionStatus());
    EXPECT_EQ(QUILLN_STATES_WAIT_QUILLN_RESPONSE, m->currentState());
    // The hub's report comes from another thread, outside the connect step.
    Tapped().clear();
    QllnStMachProSendEvent(QUILLN_QLN_CONNECTED_EVENT, 0, 0, nullptr);
    ASSERT_EQ(1u, Tapped().size());
    Feed(Tapped().front().first);
    Feed(81);
    EXPECT_EQ(QUILLON_ONLINE, m->connectionStatus());
    EXPECT_EQ(QUILLN_STATES_HEART_BEAT_LOOP, m->currentState());
    QllnStMachProSetEventTap(nullptr);
}

TEST_F(Machine, HubNeverAcceptingRestartsWithoutGoingOnline)
{
    Reach(4);
    Feed(81);
    clock.Advance(kQuillonHubAcceptTimeoutMs + 1);
    Tick();
    EXPECT_EQ(QUILLN_STATES_IDLE, m->currentState());
    EXPECT_EQ(QUILLON_OFFLINE, m->connectionStatus());
}

// The cloud's messages in the heartbeat loop.
TEST_F(Machine, CloudMessagesTable)
{
    struct Row {
        const char* message;
        bool monitoring;
        bool logUpload;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {R"({"Stype":"devicestate"})", false, false, {"askDeviceModel"}},
        {R"({"Stype":"HeartBeatResponse"})", false, false, {}},
        {R"({"Stype":"Notification","Notification":{"ContentId":2}})", false, false, {"deviceState", "clearDelta"}},
        {R"({"Stype":"Notification","Notification":{"ContentId":"2"}})", false, false, {}},
        {R"({"Stype":"Notification"})", false, false, {}},
        {R"({"Stype":"Notification","Notification":0})", false, false, {}},
        {R"({"Stype":"Notification","Notification":[2]})", false, false, {}},
        {R"({"Stype":"AncillaryDevices","Type":"RegistrationResponse"})", false, false, {"ancillaryRegisterResponse"}},
        {R"({"Stype":"AncillaryDevices","Type":"UnRegister"})", false, false, {"ancillaryUnRegister"}},
        {R"({"Stype":"AncillaryDevices","Type":"unregister"})", false, false, {}},
        {R"({"Stype":"CloudOwnedDevices","Type":"Sync","CloudOwnedDevices":{"a":[1]}})", false, false, {}},
        {R"({"Stype":"CloudOwnedDevices","Type":"Add","X":1})", true, false,
         {"cloudOwnedRequest {\"Stype\":\"CloudOwnedDevices\",\"Type\":\"Add\",\"X\":1} merge"}},
        {R"({"Stype":"CloudOwnedDevices","Type":"delete"})", true, false, {"deleteCloudOwned"}},
        {R"({"Stype":"CloudOwnedDevices","Type":"SyncSpecificChannelDone"})", true, false,
         {"cloudOwnedRequest {\"Stype\":\"CloudOwnedDevices\",\"Type\":\"SyncSpecificChannelDone\"} replace"}},
        {R"({"Stype":"CloudOwnedDevices","Type":"Notification"})", true, false, {}},
        {R"({"Stype":"CloudOwnedDevices","Type":"Other"})", true, false, {}},
        {R"({"Stype":"Device","Device":{"Power":1}})", false, false, {"apply 2 {\"Device\":{\"Power\":1}}"}},
        {R"({"Device":{"Power":2}})", false, false, {"apply 2 {\"Device\":{\"Power\":2}}"}},
        {R"({"Stype":"Device","Device":{}})", false, false, {}},
        {R"({"Stype":"Device","Device":null})", false, false, {}},
        {R"({"Stype":"LogFileUpload","Device":{"LogFile":{"Url":"u"}}})", false, false, {}},
        {R"({"Stype":"LogFileUpload","Device":{"LogFile":{"Url":"u"}}})", false, true,
         {"setLogFileRequest {\"Url\":\"u\"}", "queueEvent 4 {\"Device\":{\"LogFile\":{\"Url\":\"u\"}}}"}},
        {R"({"Stype":"logfileupload","Device":{"LogFile":{"Url":"u"}}})", false, true,
         {"apply 2 {\"Device\":{\"LogFile\":{\"Url\":\"u\"}}}"}},
        {R"({"Stype":"FullPayload"})", true, true, {}},
        {R"({"Stype":"SyncDone"})", true, true, {}},
        {R"(["Stype"])", false, false, {}},
        {R"({"Stype":)", false, false, {}},
    };
    for (const Row& r : rows) {
        fake->monitoring = r.monitoring;
        fake->logUpload = r.logUpload;
        m->handleDeviceMethod(r.message, static_cast<int>(strlen(r.message)));
        EXPECT_EQ(r.calls, fake->Take()) << r.message;
    }
    m->handleDeviceMethod(nullptr, 5);
    m->handleDeviceMethod("{\"Stype\":\"DeviceState\"}", 0);
    EXPECT_TRUE(fake->Take().empty());
}

// The device values of a cloud message are logged without the storage token
// of a log upload or a key they carry.
TEST_F(Machine, CloudDeviceValuesAreLoggedWithoutTheirSecrets)
{
    LogCapture log;
    fake->logUpload = true;
    for (const char* message :
         {R"({"Stype":"LogFileUpload","Device":{"LogFile":{"LogFilePathUrl":"u","SASToken":"?sig=SAS-SECRET"}}})",
          R"({"Device":{"Channel":{"Key":"KEY-SECRET"}}})"})
        m->handleDeviceMethod(message, static_cast<int>(strlen(message)));
    EXPECT_EQ(3u, fake->Take().size());  // the log request kept and queued, the values applied
    EXPECT_TRUE(log.Contains(R"(handleDeviceMethod received: Device[{"LogFile":{"LogFilePathUrl":"u","SASToken":"..."}}])"));
    EXPECT_TRUE(log.Contains(R"(handleDeviceMethod received: Device[{"Channel":{"Key":"..."}}])"));
    for (const std::string& piece : log.Pieces()) {
        EXPECT_EQ(std::string::npos, piece.find("SAS-SECRET")) << piece;
        EXPECT_EQ(std::string::npos, piece.find("KEY-SECRET")) << piece;
    }
}

TEST_F(Machine, CloudOwnedSyncIsMergedUntilDoneAndEmptiedByARestart)
{
    fake->monitoring = true;
    Reach(5);
    const std::string sync1 = R"({"Stype":"CloudOwnedDevices","Type":"Sync","CloudOwnedDevices":{"L":[{"Cid":"a"}]}})";
    const std::string sync2 = R"({"Stype":"CloudOwnedDevices","Type":"Sync","CloudOwnedDevices":{"L":[{"Cid":"b"}]}})";
    const std::string done = R"({"Stype":"CloudOwnedDevices","Type":"SyncDone"})";
    Feed(80, sync1);
    Feed(80, sync2);
    Feed(80, done);
    const std::string merged =
        R"({"CloudOwnedDevices":{"L":[{"Cid":"a"},{"Cid":"b"}]},"Stype":"CloudOwnedDevices","Type":"Sync"})";
    EXPECT_EQ(std::vector<std::string>({"apply 11 " + merged, "cloudOwnedRequest " + merged + " merge"}), fake->Take());

    m->resetCloudOwnedDevices();
    Feed(80, sync1);
    Feed(QUILLN_QLN_LOST_CONNTCTION_EVENT);
    EXPECT_EQ(Json::Value(Json::objectValue), m->cloudOwnedDevices());
}

TEST(MachineNames, StatesAndEvents)
{
    EXPECT_STREQ("QUILLN_STATES_HEART_BEAT_LOOP", QuillonStateName(5));
    EXPECT_STREQ("ERROR", QuillonStateName(2));
    EXPECT_STREQ("ERROR", QuillonStateName(7));
    EXPECT_STREQ("QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT", QuillonEventName(80));
    EXPECT_STREQ("ERROR", QuillonEventName(4));
    EXPECT_STREQ("ERROR", QuillonEventName(12));
    EXPECT_STREQ("ERROR", QuillonEventName(13));
}

}  // namespace
