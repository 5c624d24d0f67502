// The library end to end, driven as a host drives it: only the exported
// functions of PyraSdk.h and the configuration's callbacks, against the
// peers on loopback (the first-contact HTTPS server that requires the device
// certificate of a token made here, mosquitto with TLS and a password file,
// a hub-side client that answers heartbeats and calls methods, and a storage
// server for the log archive).
//
// The program links the library's static core rather than libPyraSdk.so:
// the clock seam lives in the library's own copy of base, and only from
// here does the ManualClock reach it, so the minutes of heartbeats and
// back-offs are stepped, not waited for.
#include "pyrasdk/include/PyraSdk.h"

#include "CloudPeers.h"
#include "tests/support/HttpsPeer.h"
#include "JsonText.h"
#include "pyrasdk/PyraThread.h"
#include "pyrasdk/include/PyraChannel.h"
#include "support/ManualClock.h"
#include "support/TempRoot.h"
#include "support/ThreadCount.h"
#include "tests/support/BoundedCall.h"
#include "DeviceInfoText.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kNewState[] = "stateFunction: new state[";
const char kLoopState[] = "QUILLN_STATES_HEART_BEAT_LOOP]";
const char kHeartbeatAnswered[] = "QUILLN_HEART_BEAT_RCVD_EVENT:m_MissingHBTCnt:0";
// Heartbeats every 2 minutes, a registration retry after 1 minute (plus up
// to half of it).
constexpr uint64_t kHeartbeatMs = 120000;
constexpr uint64_t kRetryBackOffMs = 91000;
constexpr uint64_t kReporterStepMs = 7000;  // the reporter looks every 6 s

std::string HostEvent(const char* payloadType, const Json::Value& element)
{
    Json::Value v;
    v["EventPayload"]["PayloadType"] = payloadType;
    v["EventPayload"]["Payload"].append(element);
    return PyraCompactText(v);
}

// The host: answers the library's requests for device data and for the log
// archive as a display's control program would, and records the apply
// requests (status reports apart), the log and the retrieve requests. Each
// of its callbacks also records when it was called by a thread holding a
// lock of the library (which a callback calling the library may take).
class TestHost {
public:
    explicit TestHost(const std::string& archive) : m_archive(archive) { Current() = this; }
    ~TestHost() { Current() = nullptr; }

    static int Retrieve(const char* json, int len)
    {
        CheckUnlocked("retrieve");
        return Current()->onRetrieve(std::string(json, Size(len)));
    }
    static int Apply(const char* json, int len)
    {
        CheckUnlocked("apply");
        return Current()->onApply(std::string(json, Size(len)));
    }
    static int Log(int, const char* text, int len)
    {
        CheckUnlocked("log");
        Nap();
        Current()->add(Current()->m_log, std::string(text, Size(len)));
        return 0;
    }
    static int TimeOfDay(struct timeval* tv, struct timezone*)
    {
        CheckUnlocked("clock");
        Nap();
        return gettimeofday(tv, nullptr);
    }
    // While set, the log and clock callbacks (and the channel handlers of
    // the stress) sleep now and then for under a millisecond, as a busy
    // host's do.
    static std::atomic<bool>& Napping()
    {
        static std::atomic<bool> napping{false};
        return napping;
    }
    static void Nap()
    {
        thread_local std::minstd_rand random(
            static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
        if (Napping().load() && random() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 800));
    }
    static int Pick(int n)
    {
        thread_local std::minstd_rand random(
            static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())) + 11);
        return static_cast<int>(random() % static_cast<unsigned>(n));
    }
    // Whether the host's model says it carries cloud-owned devices.
    std::atomic<bool> monitoring{false};
    // The callbacks called under a lock of the library.
    static void CheckUnlocked(const char* callback)
    {
        TestHost* host = Current();
        if (PyraLocksHeld() > 0 && host != nullptr)
            host->add(host->m_underLock, callback);
    }
    std::vector<std::string> underLock()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_underLock;
    }

    // Waits until pred holds for what the host has seen.
    bool waitFor(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(60), pred);
    }
    // Lines of the log (or of another record) holding part; call with the lock.
    static size_t CountLocked(const std::vector<std::string>& texts, const std::string& part)
    {
        return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.find(part) != std::string::npos;
        }));
    }
    bool waitForLog(const std::string& part, size_t times = 1)
    {
        return waitFor([&] { return CountLocked(m_log, part) >= times; });
    }
    // Times the state machine entered its heartbeat loop from another state.
    static size_t ArrivalsInLoop(const std::vector<std::string>& log)
    {
        size_t arrivals = 0;
        bool inLoop = false;
        for (const std::string& line : log) {
            const size_t at = line.find(kNewState);
            if (at == std::string::npos)
                continue;
            const bool loop = line.compare(at + strlen(kNewState), strlen(kLoopState), kLoopState) == 0;
            arrivals += loop && !inLoop ? 1 : 0;
            inLoop = loop;
        }
        return arrivals;
    }
    bool waitForLog(const std::function<bool(const std::vector<std::string>&)>& pred)
    {
        return waitFor([&] { return pred(m_log); });
    }
    size_t logCount(const std::string& part)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return CountLocked(m_log, part);
    }
    bool waitForApply(const std::string& part)
    {
        return waitFor([&] { return CountLocked(m_applied, part) >= 1; });
    }
    // Waits until the last value reported for group.name is value.
    bool waitForLastReported(const char* group, const char* name, const std::string& value)
    {
        return waitFor([&] {
            for (auto r = m_reports.rbegin(); r != m_reports.rend(); ++r)
                if ((*r)[group].isMember(name))
                    return (*r)[group][name].asString() == value;
            return false;
        });
    }
    std::vector<Json::Value> reports()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_reports;
    }
    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_log;
    }
    size_t retrieveCount(const std::string& part)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return CountLocked(m_retrieved, part);
    }

private:
    static TestHost*& Current()
    {
        static TestHost* host = nullptr;
        return host;
    }
    static size_t Size(int len) { return len > 0 ? static_cast<size_t>(len) : 0; }
    void add(std::vector<std::string>& to, const std::string& text)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            to.push_back(text);
        }
        m_changed.notify_all();
    }
    // The host answers on its own (the library's agent) thread, as a host
    // may: PyraConnected_Event only queues a copy.
    int onRetrieve(const std::string& text)
    {
        add(m_retrieved, text);
        const Json::Value request = Parse(text)["RetrievePayload"]["Payload"][0]["Device"];
        Json::Value device;
        device["Device"]["DeviceInfo"] = Parse(kDeviceInfo);
        if (!request.isMember("DeviceInfo")) {
            device["Device"]["Power"] = 1;
            device["Device"]["DeviceCapabilities"]["IsLogFileUploadSupported"] = true;
            if (monitoring)
                device["Device"]["DeviceCapabilities"]["IsDeviceMonitoringSupported"] = true;
        }
        const std::string answer = HostEvent("PyraSdk_GetDevice", device);
        return PyraConnected_Event(answer.data(), static_cast<int>(answer.size()));
    }
    int onApply(const std::string& text)
    {
        const Json::Value apply = Parse(text)["ApplyPayload"];
        const Json::Value& element = apply["Payload"][0];
        if (element["Device"].isMember("CloudConnectionStatus")) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_reports.push_back(element["Device"]["CloudConnectionStatus"]);
            }
            m_changed.notify_all();
            return 0;
        }
        add(m_applied, text);
        if (apply["PayloadType"].asString() == "PyraCloud_GetLogs") {
            std::ofstream(m_archive) << "zip-bytes";
            Json::Value result;
            result["Actions"][0]["Results"][0]["StatusId"] = 0;
            result["Actions"][0]["Results"][0]["StatusInfo"] = "Zipped log file is available at " + m_archive;
            const std::string answer = HostEvent("PyraCloud_GetLogs", result);
            return PyraConnected_Event(answer.data(), static_cast<int>(answer.size()));
        }
        return 0;
    }

    const std::string m_archive;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_log, m_retrieved, m_applied, m_underLock;
    std::vector<Json::Value> m_reports;
};

class PyraEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_ca.ok());
        m_token = MakeDeviceToken(m_ca, "device");
        ASSERT_FALSE(m_token.empty());
        m_broker.reset(new Broker(m_ca, {{kCid, kKey}, {"hub", "hub-key"}}));
        ASSERT_TRUE(m_broker->start());
        StartHub();
        m_fcs.reset(new HttpsPeer(m_ca, m_ca.issue("fcs", "IP:127.0.0.1")));
        ASSERT_GT(m_fcs->port(), 0);
        ServeFirstContact("");
        m_storage.reset(new HttpsPeer(m_ca, m_ca.issue("storage", "IP:127.0.0.1"), false));
        ASSERT_GT(m_storage->port(), 0);
        Json::Value created;
        created["status"] = 201;
        m_storage->route("/logs/dev.zip", created);
        m_threadsBefore = ThreadCountAtStart();
    }
    void TearDown() override
    {
        PyraConnected_DeInit();
        for (const std::string& callback : m_host.underLock())
            ADD_FAILURE() << "the host's " << callback << " callback was called under a lock of the library";
    }

    // The first-contact answer naming the broker (or hubUri), with more
    // members.
    void ServeFirstContact(const std::string& moreMembers, std::string hubUri = "")
    {
        if (hubUri.empty())
            hubUri = m_broker->uri();
        Json::Value answer;
        answer["status"] = 200;
        answer["body"] = std::string(R"({"Cid":")") + kCid + R"(","Key":")" + kKey + R"(","Uri":")" +
                         hubUri + R"(","Enabled":true,"Status":0,"HttpsRegistrationRetryInterval":1,)" +
                         R"("IoTHeartbeatInterval":2)" + moreMembers + "}";
        m_fcs->route("/api/Device", answer);
    }
    void SendTelemetry(const std::string& device)
    {
        const std::string event = HostEvent("PyraCloud_Telemetry", Parse("{\"Device\":" + device + "}"));
        ASSERT_EQ(0, PyraConnected_Event(event.data(), static_cast<int>(event.size())));
    }
    // Lets the status reporter look (a step of its clock) and waits until
    // the host was last told value for group.name. The step before may have
    // had it told already: the reporter looks whenever the clock moved.
    void WaitReported(const char* group, const char* name, const std::string& value)
    {
        m_clock.Advance(kReporterStepMs);
        ASSERT_TRUE(m_host.waitForLastReported(group, name, value)) << group << "." << name << " " << value;
    }
    void StartHub()
    {
        m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
        ASSERT_TRUE(m_hub->subscribed());
        m_hub->answerHeartbeats(true);
    }

    // Init with the host's callbacks and the test CA for HTTPS and the hub.
    void Init(int (*timeOfDay)(struct timeval*, struct timezone*) = TestHost::TimeOfDay)
    {
        const std::string url = m_fcs->url("/api");
        const std::string certs = m_ca.caCert();
        PYRASDK_MODULE_CONFIG_STRUCT c = {};
        c.szCloudUrl = url.c_str();
        c.bQuillonEnabled = 1;
        c.pApplyFun = TestHost::Apply;
        c.pRetrieveFun = TestHost::Retrieve;
        c.pLogFun = TestHost::Log;
        c.nLogLevel = 7;
        c.szCertPath = certs.c_str();
        c.szDeviceToken = reinterpret_cast<const unsigned char*>(m_token.data());
        c.nDeviceTokenLen = static_cast<int>(m_token.size());
        c.pGetTimeOfDayFun = timeOfDay;
        ASSERT_EQ(0, PyraConnected_Init(&c));
    }
    // Waits for the device's n-th arrival in the heartbeat loop, then lets
    // the status reporter look and waits for its ONLINE report.
    void WaitOnline(size_t n)
    {
        ASSERT_TRUE(m_host.waitForLog(
            [n](const std::vector<std::string>& log) { return TestHost::ArrivalsInLoop(log) >= n; }));
        WaitReported("IotHub", "ConnectionStatus", "ONLINE");
    }
    static size_t CountMessages(const std::vector<TopicPayload>& v, const std::string& topic, const std::string& part)
    {
        return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const TopicPayload& m) {
            return m.first == topic && m.second.find(part) != std::string::npos;
        }));
    }
    bool WaitHubMessage(const std::string& topic, const std::string& part, size_t times = 1)
    {
        return m_hub->received().waitFor(
            [&](const std::vector<TopicPayload>& v) { return CountMessages(v, topic, part) >= times; });
    }
    size_t HubMessages(const std::string& topic, const std::string& part)
    {
        return CountMessages(m_hub->received().items(), topic, part);
    }
    size_t HeartbeatsAtHub()
    {
        return HubMessages(Topic("Put", "HeartBeat"), "");
    }
    void CallMethod(const std::string& name, const std::string& rid, const std::string& payload)
    {
        EXPECT_TRUE(m_broker->waitMethodsReady(kCid));
        m_hub->callMethod(kCid, name, rid, payload);
    }
    bool WaitMethodAnswer(const std::string& status, const std::string& rid)
    {
        const std::string topic = std::string("$iothub/devices/") + kCid + "/methods/res/" + status + "/?$rid=" + rid;
        return m_hub->received().waitFor([&](const std::vector<TopicPayload>& v) {
            return std::any_of(v.begin(), v.end(), [&](const TopicPayload& m) { return m.first == topic; });
        });
    }
    // DeInit returns within a few seconds, and every library thread is
    // joined by then.
    void DeInitBounded(int seconds = 8)
    {
        auto done = std::async(std::launch::async, [] { return PyraConnected_DeInit(); });
        ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(seconds)));
        EXPECT_EQ(0, done.get());
        // The hub's threads for the device's connections end as they close.
        EXPECT_TRUE(m_broker->waitNoDevices());
        EXPECT_EQ(m_threadsBefore, ThreadCountAfterJoins(m_threadsBefore));
        EXPECT_EQ(-1, PyraConnected_Event("{}", 2));
    }
    // Every report tells only members whose value differs from what was
    // reported last (the first one tells everything).
    void ExpectReportsOnlyChanges()
    {
        const std::vector<Json::Value> reports = m_host.reports();
        ASSERT_FALSE(reports.empty());
        Json::Value known = reports[0];
        for (size_t i = 1; i < reports.size(); ++i) {
            EXPECT_FALSE(reports[i].empty()) << i;
            ExpectChangesOf(known, reports[i], std::to_string(i));
        }
    }
    static void ExpectChangesOf(Json::Value& known, const Json::Value& report, const std::string& where)
    {
        for (const std::string& name : report.getMemberNames()) {
            const Json::Value& value = report[name];
            if (value.isObject() && name != "DeviceInfo") {
                ExpectChangesOf(known[name], value, where + "." + name);
                continue;
            }
            EXPECT_NE(known[name], value) << where << "." << name << " reported unchanged";
            known[name] = value;
        }
    }
    // The values reported for a member (group.name), in order.
    std::vector<std::string> Reported(const char* group, const char* name)
    {
        std::vector<std::string> out;
        for (const Json::Value& r : m_host.reports())
            if (r[group].isMember(name))
                out.push_back(r[group][name].asString());
        return out;
    }
    std::vector<std::string> HubStatuses() { return Reported("IotHub", "ConnectionStatus"); }

    TempRoot m_root{"pyrae2e"};
    ManualClock m_clock;
    TestCa m_ca;
    TestHost m_host{m_root.path() + "/dev.zip"};
    std::string m_token;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<HubClient> m_hub;
    std::unique_ptr<HttpsPeer> m_fcs;
    std::unique_ptr<HttpsPeer> m_storage;
    int m_threadsBefore = 0;
};

// Init, first contact with the device certificate, ONLINE told to the host,
// heartbeats answered, the host's telemetry at the hub, a method call as an
// apply request, the log archive uploaded, and DeInit joining everything.
TEST_F(PyraEndToEnd, ConnectsServesTheHubAndTheHostAndStops)
{
    Init();
    // The host was asked for its device information, then for the full
    // model once the hub accepted the device.
    WaitOnline(1);
    EXPECT_EQ(1u, m_host.retrieveCount(R"("Payload":[{"Device":{"DeviceInfo":{}}}])"));
    EXPECT_EQ(1u, m_host.retrieveCount(R"("Payload":[{"Device":{}}])"));
    const std::vector<Json::Value> fcsRequests = m_fcs->requests();
    ASSERT_EQ(1u, fcsRequests.size());
    EXPECT_EQ("/api/Device", fcsRequests[0]["path"].asString());
    EXPECT_EQ("device", fcsRequests[0]["cn"].asString());
    // The full model reached the hub, and the first heartbeat was answered.
    EXPECT_TRUE(WaitHubMessage(Topic("Put", "Device"), R"("Operation":"SetFull")"));
    EXPECT_TRUE(WaitMethodAnswer("200", "hb1"));
    EXPECT_TRUE(m_host.waitForLog(kHeartbeatAnswered));

    // Telemetry: the display's state changed.
    const std::string telemetry = HostEvent("PyraCloud_Telemetry", Parse(R"({"Device":{"Display":{"State":"On"}}})"));
    ASSERT_EQ(0, PyraConnected_Event(telemetry.data(), static_cast<int>(telemetry.size())));
    EXPECT_TRUE(WaitHubMessage(Topic("Put", "Device"), R"("Device":{"Display":{"State":"On"}})"));

    // A method call carrying device values is an apply request to the host.
    CallMethod("Device", "m1", R"({"Device":{"Volume":7}})");
    EXPECT_TRUE(WaitMethodAnswer("200", "m1"));
    EXPECT_TRUE(m_host.waitForApply(R"("Payload":[{"Device":{"Volume":7}}],"PayloadType":"PyraCloud_SetLumaflow")"));

    // Log upload: the cloud asks, the host makes the archive, it is PUT at
    // the storage server and reported to the hub.
    Json::Value upload;
    upload["Stype"] = "LogFileUpload";
    upload["Device"]["LogFile"]["LogFilePathUrl"] = m_storage->url("/logs");
    upload["Device"]["LogFile"]["SASToken"] = "?sig=SAS-SECRET";
    upload["Device"]["LogFile"]["Headers"][0]["Name"] = "x-blob-type";
    upload["Device"]["LogFile"]["Headers"][0]["Value"] = "BlockBlob";
    CallMethod("LogFileUpload", "m2", PyraCompactText(upload));
    EXPECT_TRUE(WaitMethodAnswer("200", "m2"));
    EXPECT_TRUE(m_host.waitForApply(R"("PayloadType":"PyraCloud_GetLogs")"));
    EXPECT_TRUE(WaitHubMessage(Topic("Put", "LogFileUpload"), R"("StatusInfo":"File upload suceeded")"));
    const std::vector<Json::Value> puts = m_storage->requests();
    ASSERT_EQ(1u, puts.size());
    EXPECT_EQ("PUT", puts[0]["method"].asString());
    EXPECT_EQ("/logs/dev.zip?sig=SAS-SECRET", puts[0]["path"].asString());
    EXPECT_EQ("zip-bytes", puts[0]["body"].asString());
    const std::vector<std::string> tokens = LoginSecrets(m_broker->logins().items());
    ASSERT_FALSE(tokens.empty());
    for (const std::string& line : m_host.log()) {
        EXPECT_EQ(std::string::npos, line.find("SAS-SECRET")) << line;
        EXPECT_EQ(std::string::npos, line.find(kKey)) << line;
        for (const std::string& token : tokens)
            EXPECT_EQ(std::string::npos, line.find(token)) << line;
    }

    DeInitBounded();
    ExpectReportsOnlyChanges();
    EXPECT_EQ((std::vector<std::string>{"OFFLINE", "ONLINE"}), HubStatuses());
}

// The broker gone and back: OFFLINE, then ONLINE again, each told to the
// host once; what the host sent meanwhile reaches the hub afterwards.
TEST_F(PyraEndToEnd, BrokerStoppedAndStartedGivesOfflineThenOnline)
{
    Init();
    WaitOnline(1);
    // The hub answers the heartbeat sent on connecting before it goes (the
    // device's reconnection below sends none of its own).
    ASSERT_TRUE(m_host.waitForLog(kHeartbeatAnswered));
    // The hub side goes with its broker and comes back after it.
    m_hub.reset();
    m_broker->stop();
    // (A state's line is written once its step is done.)
    ASSERT_TRUE(m_host.waitForLog(std::string(kNewState) + "QUILLN_STATES_SDK_RETRY_IN_PROGRESS]"));
    WaitReported("IotHub", "ConnectionStatus", "OFFLINE");

    const std::string telemetry = HostEvent("PyraCloud_Telemetry", Parse(R"({"Device":{"Input":"HDMI2"}})"));
    ASSERT_EQ(0, PyraConnected_Event(telemetry.data(), static_cast<int>(telemetry.size())));
    ASSERT_TRUE(m_broker->start());
    StartHub();
    WaitOnline(2);
    // The change made while offline was confirmed by the broker once back.
    EXPECT_TRUE(m_host.waitForLog([](const std::vector<std::string>& log) {
        return std::any_of(log.begin(), log.end(), [](const std::string& l) {
            return l.find("SendStatusCallbackFunction status = 0") != std::string::npos &&
                   l.find(R"("Input":"HDMI2")") != std::string::npos;
        });
    }));
    // Heartbeats are answered again.
    m_clock.Advance(kHeartbeatMs + 1000);
    EXPECT_TRUE(WaitMethodAnswer("200", "hb1"));
    EXPECT_TRUE(m_host.waitForLog(kHeartbeatAnswered, 2));

    DeInitBounded();
    ExpectReportsOnlyChanges();
    EXPECT_EQ((std::vector<std::string>{"OFFLINE", "ONLINE", "OFFLINE", "ONLINE"}), HubStatuses());
}

// Heartbeats left unanswered: after the third one is missed the device
// restarts the connection (OFFLINE), and after its back-off connects again
// from the first contact on.
TEST_F(PyraEndToEnd, UnansweredHeartbeatsRestartTheConnection)
{
    Init();
    WaitOnline(1);
    ASSERT_TRUE(m_host.waitForLog(kHeartbeatAnswered));
    m_hub->answerHeartbeats(false);
    // Each step of the clock past the interval brings the next heartbeat
    // (the interval halves once one is missed); a heartbeat counts as sent
    // when the hub has it. The check after the third restarts.
    for (size_t missed = 1; missed <= 3; ++missed) {
        const size_t atHub = HeartbeatsAtHub();
        m_clock.Advance(kHeartbeatMs + 1000);
        ASSERT_TRUE(WaitHubMessage(Topic("Put", "HeartBeat"), "", atHub + 1)) << missed;
    }
    m_clock.Advance(kHeartbeatMs + 1000);
    ASSERT_TRUE(m_host.waitForLog("Missed 3 Heartbeat responses, restarting..."));
    ASSERT_TRUE(m_host.waitForLog(std::string(kNewState) + "QUILLN_STATES_IDLE]"));
    WaitReported("IotHub", "ConnectionStatus", "OFFLINE");

    // After the back-off: the host's data again, a second first contact, and
    // online again with heartbeats answered.
    m_hub->answerHeartbeats(true);
    m_clock.Advance(kRetryBackOffMs);
    WaitOnline(2);
    EXPECT_EQ(2u, m_host.retrieveCount(R"("Payload":[{"Device":{"DeviceInfo":{}}}])"));
    EXPECT_EQ(2u, m_fcs->requests().size());
    EXPECT_TRUE(m_host.waitForLog(kHeartbeatAnswered, 2));

    DeInitBounded();
    ExpectReportsOnlyChanges();
    EXPECT_EQ((std::vector<std::string>{"OFFLINE", "ONLINE", "OFFLINE", "ONLINE"}), HubStatuses());
}

// Above the cloud's message rate the host's telemetry is merged and sent
// once per interval, and the host hears the mode; back below the rate, every
// change leaves at once again.
TEST_F(PyraEndToEnd, AggregationAboveTheRateAndBack)
{
    // More than 4 messages a minute (looked at every 60 s) enter the mode;
    // merged telemetry leaves every 30 s.
    ServeFirstContact(R"(,"NumberOfPacketsPerMinuteBeforeAggregation":4,)"
                      R"("PacketTransmissionIntervalSecondsInAggregationMode":30,)"
                      R"("MonitoringTimeIntervalSecondsToEnterAggregation":60)");
    Init();
    WaitOnline(1);
    const std::string device = Topic("Put", "Device");
    for (int i = 0; i < 5; ++i)
        SendTelemetry("{\"N\":" + std::to_string(i) + "}");
    ASSERT_TRUE(WaitHubMessage(device, R"("Device":{"N":4})"));
    // The first look is a minute after the channel opened; reaching online
    // took one reporter step of it.
    m_clock.Advance(60000 - kReporterStepMs + 1000);
    ASSERT_TRUE(WaitHubMessage(Topic("Put", "Notification"),
                               R"("Content":"Entered aggregation mode with transmission interval of 30 seconds")"));

    SendTelemetry(R"({"A":1})");
    SendTelemetry(R"({"B":2})");
    SendTelemetry(R"({"A":3})");
    // Merged, not sent; (the project thread handled them after the mode
    // change, so the reporter sees the mode.)
    ASSERT_TRUE(m_host.waitForLog("LumaflowTransport: AGGREGATION merged Sid[", 3));
    WaitReported("Aggregation", "Mode", "Aggregation");
    m_clock.Advance(24000);
    ASSERT_TRUE(WaitHubMessage(device, R"("Device":{"A":3,"B":2})"));
    EXPECT_EQ(0u, HubMessages(device, R"("A":1)"));
    EXPECT_EQ(0u, HubMessages(device, R"("Device":{"B":2})"));

    // Quiet minutes: back to normal at a later look (its line comes before
    // the next look's).
    const std::string exited = R"("Content":"Exited aggregation mode")";
    for (int step = 0; step < 4 && m_host.logCount("LumaflowTransport: switch back to NORMAL") == 0; ++step) {
        const size_t checks = m_host.logCount("LumaflowTransport: next count check armed at[");
        m_clock.Advance(61000);
        ASSERT_TRUE(m_host.waitForLog("LumaflowTransport: next count check armed at[", checks + 1));
    }
    ASSERT_TRUE(WaitHubMessage(Topic("Put", "Notification"), exited));
    SendTelemetry(R"({"D":5})");
    ASSERT_TRUE(WaitHubMessage(device, R"("Device":{"D":5})"));
    WaitReported("Aggregation", "Mode", "Normal");

    DeInitBounded();
    ExpectReportsOnlyChanges();
    EXPECT_EQ((std::vector<std::string>{"Normal", "Aggregation", "Normal"}), Reported("Aggregation", "Mode"));
}

// A hub that drops every connection attempt: DeInit (which the host's
// watchdogs call when the hub stays unreachable) still returns within 5 s.
TEST_F(PyraEndToEnd, DeInitReturnsWhileTheHubNeverAnswers)
{
    SilentHub silent;
    ASSERT_TRUE(silent.ok());
    ServeFirstContact("", silent.uri());
    Init();
    ASSERT_TRUE(m_host.waitForLog("connecting to " + silent.uri()));
    DeInitBounded(5);
}

int FixedTimeOfDay(struct timeval* tv, struct timezone*)
{
    TestHost::CheckUnlocked("clock");
    tv->tv_sec = 2085393600;  // 2036-01-31 12:00:00 UTC
    tv->tv_usec = 0;
    return 0;
}

// A host whose clock callback calls the library: each read of the clock
// makes the next call of the table (calls that leave the connection as it
// is, and Init and DeInit, which are refused there). A thread makes two
// rounds at most, as the hub layer reads the clock on every turn of its
// loop; the rounds start again with each test.
int ClockCommand(const std::string& json) { return PyraSdkCommandHandler(json.data(), static_cast<int>(json.size())); }
const struct ClockCall {
    const char* name;
    int (*call)();
    bool refused;
} kClockCalls[] = {
    {"PyraConnected_Event", [] { return PyraConnected_Event("{}", 2); }, false},
    {"dumpstatemachine", [] { return ClockCommand(R"({"dumpstatemachine":0})"); }, false},
    {"sendstatemachineevent", [] { return ClockCommand(R"({"sendstatemachineevent":99})"); }, false},
    {"setdebuglevel", [] { return ClockCommand(R"({"setdebuglevel":7})"); }, false},
    {"setsdkstatusmgrdebuglevel", [] { return ClockCommand(R"({"setsdkstatusmgrdebuglevel":5})"); }, false},
    {"slotdeviceCombiInfo", [] { return ClockCommand(std::string(R"({"slotdeviceCombiInfo":")") + kCid + "\"}"); }, false},
    {"PyraConnected_Init",
     [] {
         PYRASDK_MODULE_CONFIG_STRUCT none = {};
         return PyraConnected_Init(&none);
     },
     true},
    {"PyraConnected_DeInit", [] { return PyraConnected_DeInit(); }, true},
};
constexpr size_t kClockCallCount = sizeof kClockCalls / sizeof kClockCalls[0];

struct CallingClock {
    static CallingClock& Get()
    {
        static CallingClock clock;
        return clock;
    }
    void restart()
    {
        ++round;
        next = 0;
        for (std::atomic<int>& m : made)
            m = 0;
        faults.clear();
    }
    static int TimeOfDay(struct timeval* tv, struct timezone*)
    {
        TestHost::CheckUnlocked("clock");
        Get().callNext();
        return gettimeofday(tv, nullptr);
    }
    void callNext()
    {
        static thread_local int t_round = 0;
        static thread_local size_t t_calls = 0;
        static thread_local bool t_inside = false;
        if (t_round != round.load()) {
            t_round = round.load();
            t_calls = 0;
        }
        if (t_inside || t_calls >= 2 * kClockCallCount)
            return;
        t_inside = true;
        ++t_calls;
        const size_t i = next++ % kClockCallCount;
        const int r = kClockCalls[i].call();
        made[i] += 1;
        if (kClockCalls[i].refused && r != -1)
            faults.add(std::string(kClockCalls[i].name) + " returned " + std::to_string(r));
        t_inside = false;
    }
    std::atomic<int> round{0};
    std::atomic<size_t> next{0};
    std::atomic<int> made[kClockCallCount]{};
    Recorder<std::string> faults;
};

// From Init through the hub's acceptance (the connection's time stamps, its
// UTC time, the first heartbeat) to DeInit, every call the clock callback
// makes returns; none runs under a lock of the library (TearDown).
TEST_F(PyraEndToEnd, ClockCallbackCallsTheLibraryWhileItConnects)
{
    CallingClock& clock = CallingClock::Get();
    clock.restart();
    Init(CallingClock::TimeOfDay);
    WaitOnline(1);
    EXPECT_TRUE(m_host.waitForLog(kHeartbeatAnswered));
    DeInitBounded();
    for (const std::string& fault : clock.faults.items())
        ADD_FAILURE() << fault;
    for (size_t i = 0; i < kClockCallCount; ++i)
        EXPECT_GT(clock.made[i].load(), 0) << kClockCalls[i].name;
}

// The host's clock reaches the hub layer, which stamps the connection with it.
TEST_F(PyraEndToEnd, HubConnectionStampedWithTheHostsClock)
{
    Init(FixedTimeOfDay);
    EXPECT_TRUE(m_host.waitForLog(std::string("channel ") + kCid + ": connected at 2036-01-31T12:00:00"));
    DeInitBounded();
}

// The debugging command that asks the transport about a channel: with a
// transport it acts, and tells whether that Cid's channel is open.
TEST_F(PyraEndToEnd, SlotCommandAsksTheTransportAboutAChannel)
{
    Init();
    WaitOnline(1);
    const struct {
        std::string cid;
        const char* told;
    } rows[] = {{kCid, "] channel exists[1]."}, {"other-device", "] channel exists[0]."}};
    for (const auto& row : rows) {
        const std::string json = R"({"slotdeviceCombiInfo":")" + row.cid + R"("})";
        EXPECT_EQ(0, PyraSdkCommandHandler(json.data(), static_cast<int>(json.size()))) << row.cid;
        EXPECT_TRUE(m_host.waitForLog("PyraSdkCommandHandler: slotdeviceCombiInfo[" + row.cid + row.told)) << row.cid;
    }
    DeInitBounded();
}

// The host's channel factory and disposer for cloud-owned devices: each
// records when it was called under a lock of the library; the disposer,
// called as DeInit ends the transport, calls PyraConnected_Init (refused
// there, where it would wait for the DeInit it is called from).
struct CloudOwnedHost {
    // Idle, or (busy) sending, closing itself and calling the exports.
    class Channel : public PyraChannel {
    public:
        using PyraChannel::PyraChannel;
        // With no disposer registered the library deletes the object: its
        // destructor, the host's code, calls Init as the disposer does.
        ~Channel() override
        {
            if (Get().initInDestructor.load())
                Get().callInit();
        }
        void handlePayload(const std::string&) override
        {
            if (!Get().busy.load())
                return;
            ++Get().handled;
            TestHost::Nap();
            const std::string id = getChannelID();
            const int pick = TestHost::Pick(4);
            if (pick == 0 || pick == 2)
                SendPayloadAsync(R"({"Device":{"Busy":1}})");
            if (pick == 1 || pick == 2)
                CloseChannel();  // the disposer's from here
            TestHost::Nap();
            getTransportHandle();
            PyraChannel::ChannelExists(id);
            const std::string slot = R"({"slotdeviceCombiInfo":")" + id + "\"}";
            PyraSdkCommandHandler(slot.data(), static_cast<int>(slot.size()));
            PyraConnected_Event("{}", 2);
        }
    };
    static CloudOwnedHost& Get()
    {
        static CloudOwnedHost host;
        return host;
    }
    static PyraChannel* Factory(const std::string& cid)
    {
        TestHost::CheckUnlocked("factory");
        Get().made.add(cid);
        return new Channel(cid);
    }
    static int Disposer(PyraChannel* channel)
    {
        TestHost::CheckUnlocked("disposer");
        if (!Get().busy.load())
            Get().callInit();
        Get().disposed.add(channel->getChannelID());
        delete channel;
        return 0;
    }
    void callInit()
    {
        PYRASDK_MODULE_CONFIG_STRUCT none = {};
        initInDisposer.add(PyraConnected_Init(&none));
    }
    Recorder<std::string> made;
    Recorder<std::string> disposed;
    Recorder<int> initInDisposer;
    std::atomic<bool> busy{false};
    std::atomic<bool> initInDestructor{false};
    std::atomic<int> handled{0};
};

// The cloud's Sync of cloud-owned devices naming each of cids, then SyncDone.
std::string CloudOwnedSync(const std::vector<std::string>& cids)
{
    Json::Value list(Json::arrayValue);
    for (const std::string& cid : cids) {
        Json::Value element;
        element["DeviceRegistration"]["Cid"] = cid;
        element["DeviceRegistration"]["Key"] = "devKey0" + cid.substr(4);
        element["DeviceRegistration"]["Uri"] = "hub";
        element["DeviceInfo"]["Model"] = "Cam";
        element["DeviceInfo"]["Category"] = "";
        list.append(element);
    }
    Json::Value sync;
    sync["Stype"] = "CloudOwnedDevices";
    sync["Type"] = "Sync";
    sync["CloudOwnedDevices"]["ConnectedDevices"] = list;
    return PyraCompactText(sync);
}

// The end-to-end fixture with the host's cloud-owned devices: a broker that
// knows the devices' logins, the host's model saying it carries such
// devices, and its factory and disposer registered.
class PyraEndToEndOwned : public PyraEndToEnd {
protected:
    CloudOwnedHost& StartOwned(const std::vector<std::pair<std::string, std::string>>& devices, bool busy)
    {
        std::vector<std::pair<std::string, std::string>> users = {{kCid, kKey}, {"hub", "hub-key"}};
        users.insert(users.end(), devices.begin(), devices.end());
        m_hub.reset();
        m_broker.reset(new Broker(m_ca, users));
        EXPECT_TRUE(m_broker->start());
        StartHub();
        ServeFirstContact("");
        CloudOwnedHost& owned = CloudOwnedHost::Get();
        owned.made.clear();
        owned.disposed.clear();
        owned.initInDisposer.clear();
        owned.handled = 0;
        owned.busy = busy;
        owned.initInDestructor = false;
        PyraChannel_Set_AddCallback(&CloudOwnedHost::Factory);
        PyraChannel_Set_RemoveCallback(&CloudOwnedHost::Disposer);
        m_host.monitoring = true;
        return owned;
    }
    void TearDown() override
    {
        PyraEndToEnd::TearDown();
        CloudOwnedHost::Get().busy = false;
        CloudOwnedHost::Get().initInDestructor = false;
        TestHost::Napping() = false;
        PyraChannel_Set_AddCallback(nullptr);
        PyraChannel_Set_RemoveCallback(nullptr);
    }
};

// The cloud's own path to a cloud-owned device: a Sync naming it, then
// SyncDone, on a device whose model says it carries such devices. The
// host's factory makes its channel (with no lock of the library held), the
// channel opens on its own connection, and DeInit gives it back to the
// disposer, whose call of Init is refused. With no disposer registered
// the library deletes the object, and its destructor's call of Init is
// refused the same way.
class PyraEndToEndOwnedDisposal : public PyraEndToEndOwned, public ::testing::WithParamInterface<bool> {};

TEST_P(PyraEndToEndOwnedDisposal, CloudOwnedDeviceFromSyncAndSyncDoneToTheDisposer)
{
    const bool disposer = GetParam();
    CloudOwnedHost& owned = StartOwned({{"dev-1", "devKey01"}}, false);
    if (!disposer) {
        PyraChannel_Set_RemoveCallback(nullptr);
        owned.initInDestructor = true;
    }
    Init();
    WaitOnline(1);
    CallMethod("CloudOwnedDevices", "s1", CloudOwnedSync({"dev-1"}));
    EXPECT_TRUE(WaitMethodAnswer("200", "s1"));
    CallMethod("CloudOwnedDevices", "s2", R"({"Stype":"CloudOwnedDevices","Type":"SyncDone"})");
    EXPECT_TRUE(WaitMethodAnswer("200", "s2"));
    EXPECT_TRUE(WaitHubMessage("devices/dev-1/messages/events/Type=Get&Stype=FullPayload", ""));
    EXPECT_EQ(std::vector<std::string>{"dev-1"}, owned.made.items());

    EXPECT_EQ(0, BoundedCall("PyraConnected_DeInit", 20, [] { return PyraConnected_DeInit(); }));
    EXPECT_EQ(std::vector<int>{-1}, owned.initInDisposer.items());
    EXPECT_EQ(1u, m_host.logCount("PyraConnected_Init: called from the host's disposer callback, refused."));
    // The hub's threads for the device's connections end as they close.
    EXPECT_TRUE(m_broker->waitNoDevices());
    EXPECT_EQ(m_threadsBefore, ThreadCountAfterJoins(m_threadsBefore)) << ThreadNames();
}
INSTANTIATE_TEST_SUITE_P(HostDisposerOrNone, PyraEndToEndOwnedDisposal, ::testing::Bool());

// A stress through the exports: rounds of Init, the cloud's Sync and
// SyncDone of two cloud-owned devices, method calls to them whose handlers
// send, close their own channel and call the exports, and DeInit at once,
// while the host's log and clock callbacks sleep at random. Every round's
// DeInit returns, and every channel made is given back once.
TEST_F(PyraEndToEndOwned, DeInitRacesBusyCloudOwnedChannels)
{
    CloudOwnedHost& owned = StartOwned({{"dev-1", "devKey01"}, {"dev-2", "devKey02"}}, true);
    TestHost::Napping() = true;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Init();
        WaitOnline(static_cast<size_t>(round) + 1);
        const std::string n = std::to_string(round);
        CallMethod("CloudOwnedDevices", "s" + n, CloudOwnedSync({"dev-1", "dev-2"}));
        CallMethod("CloudOwnedDevices", "d" + n, R"({"Stype":"CloudOwnedDevices","Type":"SyncDone"})");
        for (const char* cid : {"dev-1", "dev-2"})
            EXPECT_TRUE(WaitHubMessage(std::string("devices/") + cid + "/messages/events/Type=Get&Stype=FullPayload", "",
                                       static_cast<size_t>(round) + 1))
                << cid;
        for (const char* cid : {"dev-1", "dev-2"})
            EXPECT_TRUE(m_broker->waitMethodsReady(cid)) << cid;
        const int handled = owned.handled.load();
        for (int call = 0; call < 3; ++call)
            for (const char* cid : {"dev-1", "dev-2"})
                m_hub->callMethod(cid, "cloud", "c" + n + std::to_string(call), R"({"Stype":"Command"})");
        // DeInit once the handlers are busy.
        EXPECT_TRUE(m_host.waitFor([&] { return owned.handled.load() > handled; }));
        EXPECT_EQ(0, BoundedCall("PyraConnected_DeInit", 30, [] { return PyraConnected_DeInit(); }));
        EXPECT_EQ(owned.made.items().size(), owned.disposed.items().size());
    }
    EXPECT_EQ(static_cast<size_t>(2 * kRounds), owned.made.items().size());
    EXPECT_TRUE(m_broker->waitNoDevices());
    EXPECT_EQ(m_threadsBefore, ThreadCountAfterJoins(m_threadsBefore)) << ThreadNames();
}

}  // namespace
