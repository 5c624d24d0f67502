// The status reporter: what it tells the host, and when.
#include "pyrasdk/PyraStatusMgr.h"

#include "JsonText.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraHostAgent.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

namespace {

// The values the reporter sees and the reports the host receives.
struct StatusWorld {
    std::mutex lock;
    std::condition_variable changed;
    PyraStatusValues values;
    std::vector<std::string> reports;  // the CloudConnectionStatus objects, compact
};
StatusWorld& World()
{
    static StatusWorld world;
    return world;
}

PyraStatusValues Source()
{
    std::lock_guard<std::mutex> hold(World().lock);
    return World().values;
}

int HostApply(const char* text, int len)
{
    Json::Value v = Parse(std::string(text, static_cast<size_t>(len)));
    std::lock_guard<std::mutex> hold(World().lock);
    World().reports.push_back(PyraCompactText(v["ApplyPayload"]["Payload"][0]["Device"]["CloudConnectionStatus"]));
    EXPECT_EQ("PyraCloud_SetLumaflow", v["ApplyPayload"]["PayloadType"].asString());
    World().changed.notify_all();
    return 0;
}

class StatusReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        PyraStatusValues v;
        v.haveMgr = true;
        v.connectionEnabled = true;
        v.fcsUrl = "https://fcs";
        v.retrySec = 300;
        v.heartbeatSec = 300;
        v.aggregationIntervalSec = 60;
        v.msgPerMinute = 12;
        v.hubStatus = "OFFLINE";
        v.stateName = "QUILLN_STATES_IDLE";
        v.debugLevel = 2;
        v.stateMachineDebugLevel = 5;
        v.sdkVersion = "hub-1";
        {
            std::lock_guard<std::mutex> hold(World().lock);
            World().values = v;
            World().reports.clear();
        }
        PyraHostCallbacks cb;
        cb.apply = HostApply;
        PyraSetHostCallbacks(cb);
        PyraSetAgent(&agent);
    }
    void TearDown() override
    {
        PyraSetAgent(nullptr);
        PyraSetHostCallbacks(PyraHostCallbacks());
    }
    static void Change(const std::function<void(PyraStatusValues&)>& change)
    {
        std::lock_guard<std::mutex> hold(World().lock);
        change(World().values);
    }
    static std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> hold(World().lock);
        std::vector<std::string> r;
        r.swap(World().reports);
        return r;
    }
    static bool WaitForReports(size_t n)
    {
        std::unique_lock<std::mutex> hold(World().lock);
        return World().changed.wait_for(hold, std::chrono::seconds(20), [&] { return World().reports.size() >= n; });
    }
    PyraSdkInterface agent;
};

TEST_F(StatusReports, FirstReportHoldsEveryMember)
{
    PyraSdkStatusMgr reporter(Source);
    reporter.setCertificatePath("/etc/ca.pem");
    EXPECT_TRUE(reporter.checkAndUpdateStatus(true));
    std::vector<std::string> reports = Take();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(
        "{\"Aggregation\":{\"MessageTransmissionIntervalSecondsInAggregationMode\":60,\"Mode\":\"Normal\","
        "\"NumberOfMessagesPerMinuteBeforeAggregation\":12},"
        "\"Cloud\":{\"CertificatePath\":\"/etc/ca.pem\",\"IsConnectionEnabled\":true,\"TransportDebugLevel\":\"Debug\"},"
        "\"DebugLevel\":\"Notice\",\"DeviceInfo\":{},"
        "\"Fcs\":{\"ConnectionStatus\":\"\",\"ErrorReason\":\"\",\"RegistrationRetryIntervalSeconds\":300,"
        "\"Url\":\"https://fcs\"},"
        "\"IotHub\":{\"ConnectionRetryCount\":0,\"ConnectionStatus\":\"OFFLINE\",\"HeartbeatIntervalSeconds\":300,"
        "\"LastConnectTime\":\"\",\"MissingHeartbeatCount\":0,\"ReconnectionAttemptsSinceLastSuccessCount\":0,"
        "\"SdkVersion\":\"hub-1\",\"Url\":\"\"},"
        "\"RebootPending\":\"False\",\"StateMachinState\":\"QUILLN_STATES_IDLE\",\"StateMachineDebugLevel\":\"Debug\","
        "\"Version\":\"3.8.2\"}",
        reports[0]);
}

TEST_F(StatusReports, OnlyWhatChangedAndOnlyWhenItChanged)
{
    PyraSdkStatusMgr reporter(Source);
    reporter.checkAndUpdateStatus(true);
    Take();
    struct Step {
        std::function<void(PyraStatusValues&)> change;
        std::vector<std::string> reports;
    };
    const Step steps[] = {
        {[](PyraStatusValues&) {}, {}},
        {[](PyraStatusValues& v) { v.heartbeatSec = 120; }, {"{\"IotHub\":{\"HeartbeatIntervalSeconds\":120}}"}},
        {[](PyraStatusValues& v) {
             v.hubStatus = "ONLINE";
             v.missingHeartbeats = 1;
         },
         {"{\"IotHub\":{\"ConnectionStatus\":\"ONLINE\",\"MissingHeartbeatCount\":1}}"}},
        {[](PyraStatusValues& v) { v.deviceInfo = "{\"A\":"; }, {"{\"DeviceInfo\":{}}"}},
        {[](PyraStatusValues&) {}, {"{\"DeviceInfo\":{}}"}},
        {[](PyraStatusValues& v) { v.deviceInfo = "{\"A\":1}"; }, {"{\"DeviceInfo\":{\"A\":1}}"}},
        {[](PyraStatusValues&) {}, {}},
        {[](PyraStatusValues& v) { v.rebootPending = true; }, {"{\"RebootPending\":\"True\"}"}},
        {[](PyraStatusValues& v) {
             v.haveTransport = true;
             v.transportDebugLevel = 5;
             v.pendingChannels = 2;
         },
         {"{\"Cloud\":{\"pendingAncillaryChannels\":2}}"}},
        {[](PyraStatusValues& v) { v.aggregation = true; }, {"{\"Aggregation\":{\"Mode\":\"Aggregation\"}}"}},
        {[](PyraStatusValues& v) { v.fcsStatus = "REGISTRATION_SUCCESSFUL"; },
         {"{\"Fcs\":{\"ConnectionStatus\":\"REGISTRATION_SUCCESSFUL\"}}"}},
        // Without a cloud manager its members are left out.
        {[](PyraStatusValues& v) {
             v.haveMgr = false;
             v.heartbeatSec = 60;
         },
         {}},
        {[](PyraStatusValues& v) { v.stateName = "QUILLN_STATES_HEART_BEAT_LOOP"; },
         {"{\"StateMachinState\":\"QUILLN_STATES_HEART_BEAT_LOOP\"}"}},
    };
    size_t i = 0;
    for (const Step& s : steps) {
        Change(s.change);
        EXPECT_EQ(!s.reports.empty(), reporter.checkAndUpdateStatus(false)) << i;
        EXPECT_EQ(s.reports, Take()) << i;
        ++i;
    }
}

TEST_F(StatusReports, WithoutAnAgentNothingReachesTheHost)
{
    PyraSetAgent(nullptr);
    PyraSdkStatusMgr reporter(Source);
    EXPECT_TRUE(reporter.checkAndUpdateStatus(true));
    EXPECT_TRUE(Take().empty());
}

// A check when more than five seconds passed on the library's clock.
TEST_F(StatusReports, ChecksEverySixSeconds)
{
    ManualClock clock;
    PyraSdkStatusMgr reporter(Source);
    int lastCheck = reporter.updateTimeTicks();
    reporter.checkAndUpdateStatus(true);
    Take();
    Change([](PyraStatusValues& v) { v.heartbeatSec = 90; });
    Change([](PyraStatusValues& v) { v.retrySec = 30; });
    clock.Advance(5999);
    EXPECT_FALSE(reporter.checkWhenDue(lastCheck));
    EXPECT_TRUE(Take().empty());
    clock.Advance(1);
    EXPECT_TRUE(reporter.checkWhenDue(lastCheck));
    EXPECT_EQ(std::vector<std::string>{"{\"Fcs\":{\"RegistrationRetryIntervalSeconds\":30},"
                                       "\"IotHub\":{\"HeartbeatIntervalSeconds\":90}}"},
              Take());
    EXPECT_FALSE(reporter.checkWhenDue(lastCheck));
}

// The thread makes the forced report as it starts; a stop request ends it
// at once, not after its wait.
TEST_F(StatusReports, ThreadReportsAtStartAndStopsAtOnce)
{
    // A wait far longer than the test's limit: only the wake-up ends it.
    PyraSdkStatusMgr reporter(Source, 3600000);
    ASSERT_EQ(0, reporter.CreateNewThread("PYRA_SDK_STATUS", nullptr));
    ASSERT_TRUE(WaitForReports(1));
    reporter.exitThread();
    auto joined = std::async(std::launch::async, [&reporter] { return reporter.WaitForThreadToExit(); });
    ASSERT_EQ(std::future_status::ready, joined.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(reporter.isThreadRunning());
}

}  // namespace
