// The state-machine project thread and its plain functions, with a recorder
// in place of the cloud manager and the host.
#include "pyrasdk/PyraStmProject.h"

#include "JsonText.h"
#include "MachineFake.h"
#include "pyrasdk/PyraDeviceEvent.h"
#include "pyrasdk/PyraProjectHooks.h"
#include "pyrasdk/PyraStateMachine.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace {

const char kExitedAggregation[] = "notify Notification Exited aggregation mode 5";

std::atomic<int> g_tapped{0};
void CountTap(int, const char*, int) { g_tapped.fetch_add(1); }

class StmProject : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(nullptr, QllnStMachProInitWithOps(&fake)); }
    void TearDown() override
    {
        QllnStMachProDeInit();
        QllnStMachProSetEventTap(nullptr);
    }
    // Returns once the project has handled everything queued before.
    void Sync()
    {
        QllnStMachProSendEvent(QUILLN_MSG_NOTIF_EXIT_AGGR_MODE_EVENT, 0, 0, nullptr);
        ASSERT_TRUE(fake.WaitFor(kExitedAggregation, ++syncs));
    }
    // The normal path as the cloud manager and the hub walk it: the connect
    // step's channel, the hub's connected report, the host's answers.
    void ReachHeartbeatLoop()
    {
        fake.onConnectHub = [] { QllnStMachProSendEvent(QUILLN_QLN_CONNECTED_EVENT, 0, 0, nullptr); };
        PyraProject().sendEvent(QUILLN_READ_CS_DB_EVENT, std::string());
        PyraProject().sendEvent(QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT, std::string());
        QllnStMachProSendEvent(QUILLN_FCS_CONNECTED_EVENT, 0, 0, nullptr);
        Sync();
        QllnStMachProSendEvent(QUILLN_QLN_CONNECTED_EVENT, 0, 0, nullptr);
        PyraProject().sendEvent(QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT, std::string());
    }
    MachineFake fake;
    size_t syncs = 0;
};

TEST_F(StmProject, InitTwiceKeepsTheProject)
{
    QuillonStateMachineProject* first = QllnStMachProInitWithOps(&fake);
    EXPECT_EQ(first, QllnStMachProInit(nullptr));
}

TEST_F(StmProject, HostAgentRequestsReachTheProject)
{
    struct Row {
        std::function<void()> send;
        std::string line;
    };
    const Row rows[] = {
        {[] { PyraProject().sendEvent(QUILLN_READ_CS_DB_EVENT, std::string()); }, "askDeviceInfo"},
        {[] { PyraProject().setDeviceDump("{\"Device\":{\"A\":1}}"); }, "setDeviceDump {\"Device\":{\"A\":1}}"},
        {[] { PyraProject().passADFCSRequest("anc", "SetPartial", "{\"Anc\":1}"); },
         "ancillaryRequest {\"Anc\":1} anc SetPartial"},
        {[] {
             PyraProject().sendDeviceEvent(
                 DeviceEvent::createFromJson(Parse(R"({"DeviceEvent":{"EventType":"Reboot"}})")));
         },
         "notify Informational Device is rebooting 1"},
        {[] {
             PyraProject().sendDeviceEvent(DeviceEvent::createFromJson(Parse(
                 R"({"DeviceEvent":{"EventType":"FirmwareUpgrade","EventData":{"FirmwareUpgradeState":"FWUPReboot"}}})")));
         },
         "notify Informational Rebooting for FirmwareUpgrade 1"},
        {[] { QllnStMachProSendEvent(QUILLN_MSG_NOTIF_ENTER_AGGR_MODE_EVENT, 0, 0, nullptr); },
         "notify Warning Entered aggregation mode with transmission interval of 60 seconds 4"},
        {[] { QllnStMachProPassTelemetryActionMsg(3); }, "telemetryResult 3"},
    };
    for (const Row& r : rows) {
        r.send();
        EXPECT_TRUE(fake.WaitFor(r.line)) << r.line;
    }
    Sync();
    EXPECT_EQ(QUILLN_STATES_WAIT_READ_CSDB_RESPONSE, QllnStMachProGetCurrentState());
}

TEST_F(StmProject, RequestTextsNeedAllThreePointers)
{
    QllnStMachProSetEventTap(CountTap);
    g_tapped = 0;
    QllnStMachProPassRQHRequest("{}", nullptr, "SetPartial");
    QllnStMachProPassADFCSRequest(nullptr, "t", "SetPartial");
    QllnStMachProPassADFCSRequest("{}", "t", nullptr);
    EXPECT_EQ(0, g_tapped.load());
    QllnStMachProPassADFCSRequest("{\"A\":2}", "t", "op");
    EXPECT_EQ(1, g_tapped.load());
    EXPECT_TRUE(fake.WaitFor("ancillaryRequest {\"A\":2} t op"));
}

// Through the thread: the connect step's own event 7 leaves the device
// offline (host data arriving then changes nothing); the hub's connected
// report, sent from another thread, brings it online after the full payload.
TEST_F(StmProject, OnlineOnlyAfterTheHubsConnectedReport)
{
    fake.onConnectHub = [] { QllnStMachProSendEvent(QUILLN_QLN_CONNECTED_EVENT, 0, 0, nullptr); };
    PyraProject().sendEvent(QUILLN_READ_CS_DB_EVENT, std::string());
    PyraProject().sendEvent(QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT, std::string());
    QllnStMachProSendEvent(QUILLN_FCS_CONNECTED_EVENT, 0, 0, nullptr);
    PyraProject().sendEvent(QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT, std::string());
    Sync();
    EXPECT_EQ(QUILLN_STATES_WAIT_QUILLN_RESPONSE, QllnStMachProGetCurrentState());
    EXPECT_EQ("OFFLINE", QllnStMachProGetConnectionStatus());

    std::thread hub([] { QllnStMachProSendEvent(QUILLN_QLN_CONNECTED_EVENT, 0, 0, nullptr); });
    hub.join();
    ASSERT_TRUE(fake.WaitFor("askDeviceModel"));
    PyraProject().sendEvent(QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT, std::string());
    Sync();
    EXPECT_EQ(QUILLN_STATES_HEART_BEAT_LOOP, QllnStMachProGetCurrentState());
    EXPECT_EQ("ONLINE", QllnStMachProGetConnectionStatus());
    EXPECT_FALSE(QllnStMachProGetConnTime().empty());
    EXPECT_EQ("https://fcs", QllnStMachProGetCurrentFcsUrl());
    EXPECT_EQ(1u, QllnStMachProGetCounters().missingHeartbeats);
    EXPECT_EQ(1u, QllnStMachProGetCounters().restartFromIdleCnt);
}

TEST_F(StmProject, TimersAndRequestsInTheLoop)
{
    ReachHeartbeatLoop();
    PyraProject().startRebootTimer(90);
    PyraProject().passRQHRequest("", "SetPartial", "{\"Device\":{\"P\":1}}");
    PyraProject().passActionsRequest("[{\"Results\":[]}]");
    const std::string state = "{\"Stype\":\"DeviceState\"}";
    const std::string retry = "{\"Stype\":\"Device\",\"Device\":{\"Q\":1}}";
    QllnStMachProPassClouedTransportMsg(state.c_str(), static_cast<unsigned>(state.size()));
    QllnStMachProPassRetryCloudTransportMsg(retry.c_str(), static_cast<unsigned>(retry.size()));
    QllnStMachProPassClouedTransportMsg("", 0);
    Sync();
    for (const char* line : {"setRebootPending", "rqhRequest {\"Device\":{\"P\":1}}  SetPartial",
                             "actions [{\"Results\":[]}]", "mergeDelta {\"Device\":{\"Q\":1}}"})
        EXPECT_TRUE(fake.WaitFor(line)) << line;
    EXPECT_TRUE(fake.WaitFor("askDeviceModel", 2));
}

// Firmware-upgrade device events hold the reboot timer off while the upgrade
// runs; the timer then starts again and asks once the upgrade has ended.
TEST_F(StmProject, FirmwareUpgradeHoldsTheRebootTimer)
{
    ManualClock clock;
    ReachHeartbeatLoop();
    auto upgrade = [](const char* state) {
        std::string text = std::string(R"({"DeviceEvent":{"EventType":"FirmwareUpgrade","EventData":{)")
                           + R"("FirmwareUpgradeState":")" + state + "\"}}}";
        PyraProject().sendDeviceEvent(DeviceEvent::createFromJson(Parse(text)));
    };
    upgrade("FWUPLoading");
    PyraProject().startRebootTimer(90);
    Sync();
    ASSERT_EQ(QUILLN_STATES_HEART_BEAT_LOOP, QllnStMachProGetCurrentState());
    const std::string reboot = "apply 2 {\"Device\":{\"DeviceOperations\":{\"Reboot\":true}}}";
    struct Step {
        const char* upgradeState;  // device event before the expiry, or nullptr
        size_t reboots;            // reboot requests after the expiry
    };
    const Step steps[] = {{nullptr, 0}, {"AVFCSStarted", 0}, {"FWUPFailed", 1}};
    for (const Step& s : steps) {
        if (s.upgradeState != nullptr) {
            upgrade(s.upgradeState);
            Sync();  // handled before the clock moves
        }
        clock.Advance(91000);
        QllnStMachProSendEvent(QUILLN_TIME_TICKS_EVENT, 0, 0, nullptr);
        Sync();
        std::vector<std::string> calls = fake.Calls();
        EXPECT_EQ(s.reboots, static_cast<size_t>(std::count(calls.begin(), calls.end(), reboot)))
            << (s.upgradeState ? s.upgradeState : "none") << " " << ::testing::PrintToString(calls);
    }
}

TEST(StmProjectAbsent, PlainFunctionsDoNothing)
{
    QllnStMachProDeInit();
    MachineFake fake;
    ASSERT_NE(nullptr, QllnStMachProInitWithOps(&fake));
    QllnStMachProSetConnectionStatus(QUILLON_ONLINE);
    EXPECT_EQ("ONLINE", QllnStMachProGetConnectionStatus());
    QllnStMachProDeInit();
    QllnStMachProDeInit();
    EXPECT_EQ("OFFLINE", QllnStMachProGetConnectionStatus());
    EXPECT_EQ(0, QllnStMachProGetCurrentState());
    EXPECT_EQ("", QllnStMachProGetConnTime());
    EXPECT_EQ("", QllnStMachProGetCurrentFcsUrl());
    EXPECT_EQ(-1, QllnStMachProSendEvent(QUILLN_READ_CS_DB_EVENT, 0, 0, nullptr));
    QllnStMachProStartRebootTimer(90);
    QllnStMachProPassActionsRequest("[]", 2);
    QllnStMachProCounters c = QllnStMachProGetCounters();
    EXPECT_EQ(0u, c.restartFromIdleCnt + c.missingHeartbeats + c.reconnectAttempts);
    // The host agent's requests are dropped again, device events deleted.
    PyraProject().sendDeviceEvent(DeviceEvent::createFromJson(Parse(R"({"DeviceEvent":{"EventType":"Reboot"}})")));
    EXPECT_TRUE(fake.Calls().empty());
}

// What is still queued when the project ends is freed by its kind (a device
// event is an object of its own); the thread is joined while busy.
TEST(StmProjectEnd, DeInitWhileBusyFreesWhatIsQueued)
{
    MachineFake fake;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fake.onAskDeviceInfo = [released] { released.wait(); };
    ASSERT_NE(nullptr, QllnStMachProInitWithOps(&fake));
    QllnStMachProSendEvent(QUILLN_READ_CS_DB_EVENT, 0, 0, nullptr);
    ASSERT_TRUE(fake.WaitFor("askDeviceInfo"));
    for (int i = 0; i < 50; ++i) {
        PyraProject().sendDeviceEvent(DeviceEvent::createFromJson(Parse(R"({"DeviceEvent":{"EventType":"Reboot"}})")));
        QllnStMachProPassRQHRequest("{\"Device\":{}}", "t", "SetPartial");
        QllnStMachProPassClouedTransportMsg("{\"Stype\":\"DeviceState\"}", 23);
    }
    std::thread end([] { QllnStMachProDeInit(); });
    release.set_value();
    end.join();
    EXPECT_EQ("OFFLINE", QllnStMachProGetConnectionStatus());
}

}  // namespace
