// The cloud manager and its transport against a real broker on loopback,
// with a hub-side client that records what the device sends and calls its
// methods.
#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraTransport.h"

#include "CloudPeers.h"
#include "tests/support/HttpsPeer.h"
#include "LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// Where the hub gets the device's method answers.
std::string AnswerPrefix() { return std::string("$iothub/devices/") + kCid + "/methods/res/"; }

// The texts below with "<CID>" for the device's Cid.
std::string WithCid(std::string text)
{
    const std::string mark = "<CID>";
    // Each pass searches from the start again, so the loop ends only because kCid does not itself
    // contain the mark.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), kCid);
    return text;
}

// Fixture for the tests that need a live connection: a broker on loopback, a hub-side client that
// sees what the device sends, and the manager under test. SetUp leaves the device unconnected, so
// a test can place flag files or change limits before it calls Connect.
class CloudHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_ca.ok());
        // Two logins are known to the broker: the device with its Cid and key, and the hub-side
        // client.
        m_broker.reset(new Broker(m_ca, {{kCid, kKey}, {"hub", "hub-key"}}));
        ASSERT_TRUE(m_broker->start());
        m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
        // The hub has to be subscribed before the device sends anything. Next finds messages by
        // their position, so one missed at the start would shift all the others.
        ASSERT_TRUE(m_hub->subscribed());
        m_mgr.reset(new QuillonMgr(m_ca.caCert().c_str(), "", ""));
        // These tests watch the manager and the transport alone: the project
        // thread the manager starts would answer events of its own (a
        // notification for 53 and 54, requests on 7) at moments of its own.
        // Its events still reach the tap.
        QllnStMachProDeInit();
    }
    // The manager goes while the broker, the hub client and the event tap still exist, so whatever
    // it does on the way out still finds them.
    void TearDown() override { m_mgr.reset(); }
    // Takes a first-contact answer that names the broker, which opens the
    // main channel, and waits until the hub accepted the device.
    void Connect(size_t times = 1)
    {
        // The answer is put together at run time because the broker's address is known only after
        // it has started.
        const std::string answer = std::string(R"({"Cid":")") + kCid + R"(","Key":")" + kKey + R"(","Uri":")" +
                                   m_broker->uri() + R"(","Enabled":true,"Status":0})";
        ASSERT_EQ(0, m_mgr->processQuillonFirstContactResponse(answer.data(), answer.size()));
        // The tap lives as long as the test, so times counts acceptances from its beginning: a
        // second Connect in the same test has to pass 2, or the first acceptance would satisfy the
        // wait at once.
        ASSERT_TRUE(m_tap.waitFor(7, kPyraHubAuthenticated, times));
    }
    // The next device message, after `before` were received.
    TopicPayload Next(size_t before)
    {
        // before is both the count already seen and the index wanted: Next(0) waits for one
        // message and returns the first. If none arrives, the expectation fails and an empty pair
        // comes back instead of an access past the end.
        EXPECT_TRUE(WaitDeviceMessages(*m_hub, before + 1));
        const std::vector<TopicPayload> all = DeviceMessages(*m_hub);
        return all.size() > before ? all[before] : TopicPayload();
    }
    void CallMethod(const std::string& name, const std::string& rid, const std::string& payload)
    {
        // Connect waits only for the acceptance. A method called before the broker has the device
        // ready for methods could go unanswered, so that is waited for separately.
        EXPECT_TRUE(m_broker->waitMethodsReady(kCid));
        m_hub->callMethod(kCid, name, rid, payload);
    }
    // The answer to the method call rid: (topic, body).
    TopicPayload Answer(const std::string& rid)
    {
        // A full topic is the prefix, the status and this tail, such as "200/?$rid=1" after the
        // prefix. Matching the tail with its "=" keeps rid 1 from matching the answer to rid 11.
        const std::string tail = "/?$rid=" + rid;
        auto match = [&](const TopicPayload& m) {
            // The size test comes before the subtraction, which would wrap around for a topic
            // shorter than the tail.
            return m.first.rfind(AnswerPrefix(), 0) == 0 && m.first.size() > tail.size() &&
                   m.first.compare(m.first.size() - tail.size(), tail.size(), tail) == 0;
        };
        // The result of the wait is not checked here: if no answer came, the loop below finds
        // nothing and the empty pair fails the caller's comparison.
        m_hub->received().waitFor([&](const std::vector<TopicPayload>& v) {
            return std::any_of(v.begin(), v.end(), match);
        });
        for (const TopicPayload& m : m_hub->received().items())
            if (match(m))
                return m;
        return TopicPayload();
    }

    // Members are built in this order and destroyed in reverse. The temporary root, the manual
    // clock, the log capture and the tap are therefore in place before the manager exists and
    // outlive it.
    TempRoot m_root{"pyrahub"};
    // Time moves only when a test advances it, which is why a notification's Time can be compared
    // as a fixed text.
    ManualClock m_clock;
    LogCapture m_log;
    EventTap m_tap;
    TestCa m_ca;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<HubClient> m_hub;
    std::unique_ptr<QuillonMgr> m_mgr;
};

// Each builder is called once on a fresh transport and its message compared byte for byte, with
// the keys in sorted order. The Sid is shared by all message types, so the order of the rows is
// part of the expected result.
TEST_F(CloudHub, BuildersLeaveAsExactTextsWithConsecutiveSids)
{
    Connect();
    // The delta and the telemetry are two separate stores: Mute comes out only in the delta row
    // and Input only in the first telemetry row.
    m_mgr->jsonMergeTelemetryForDeltaPayload(R"({"Device":{"Mute":true}})");
    m_mgr->jsonMergeTelemetry(R"({"Device":{"Input":"HDMI1"}})");
    // The empty Components list is there to be filled: the expected dump message has two entries
    // in it that the manager adds on its own.
    const std::string dump = R"({"Device":{"Power":1,"SystemVersions":{"Components":[]}}})";
    m_mgr->setDeviceDump(dump.data(), dump.size());
    struct Row {
        const char* name;
        // Stored as a function so that the builders run in the loop below and not while the table
        // is built.
        std::function<int()> call;
        const char* type;
        const char* stype;
        const char* text;  // with "<CID>"; Sid = the row's index
    };
    // The two request rows show that a body is wrapped in Device when it lacks one and is not
    // wrapped twice when it has one. The last row has no upload request set, and the call still
    // returns 0, because the failure travels in the message as StatusId -4.
    const Row rows[] = {
        {"heartbeat", [&] { return m_mgr->issueQuillonHeartBeat(); }, "Put", "HeartBeat",
         R"({"Action":null,"Cid":"<CID>","Device":null,"Pri":1,"Sid":0,"Stype":"HeartBeat","Type":"Put","Ver":"1.0"})"},
        {"device state", [&] { return m_mgr->issueQuillonDeviceState(); }, "Get", "DeviceState",
         R"({"Action":null,"Cid":"<CID>","Device":null,"Pri":1,"Sid":1,"Stype":"DeviceState","Type":"Get","Ver":"1.0"})"},
        {"request without Device", [&] { return m_mgr->issueQuillonRQHRequest(R"({"Power":1})", "", "SetPartial"); },
         "Put", "Device",
         R"({"Action":{"Operations":[{"Operation":"SetPartial","Results":null,"TargetObject":""}]},"Cid":"<CID>",)"
         R"("Device":{"Power":1},"Pri":1,"Sid":2,"Stype":"Device","Type":"Put","Ver":"1.0"})"},
        {"request with Device",
         [&] { return m_mgr->issueQuillonRQHRequest(R"({"Device":{"Volume":3}})", "", "GetPartial"); }, "Put",
         "Device",
         R"({"Action":{"Operations":[{"Operation":"GetPartial","Results":null,"TargetObject":""}]},"Cid":"<CID>",)"
         R"("Device":{"Volume":3},"Pri":1,"Sid":3,"Stype":"Device","Type":"Put","Ver":"1.0"})"},
        {"delta", [&] { return m_mgr->issueQuillonDeltaPayload(); }, "Put", "DeviceDelta",
         R"({"Action":{"Operations":[{"Operation":"SetPartial","TargetObject":""}]},"Cid":"<CID>",)"
         R"("Device":{"Mute":true},"Pri":1,"Sid":4,"Stype":"DeviceDelta","Type":"Put","Ver":"1.0"})"},
        {"first telemetry", [&] { return m_mgr->issueTelemetryOnInititalHandshake(); }, "Put", "Device",
         R"({"Action":{"Operations":[{"Operation":"SetPartial","Results":null,"TargetObject":""}]},"Cid":"<CID>",)"
         R"("Device":{"Input":"HDMI1"},"Pri":1,"Sid":5,"Stype":"Device","Type":"Put","Ver":"1.0"})"},
        {"actions", [&] { return m_mgr->issueQuillonActionsRequest(R"([{"Op":1}])"); }, "Put", "Device",
         R"({"Action":{"Operations":[{"Op":1}]},"Cid":"<CID>","Device":null,"Pri":1,"Sid":6,"Stype":"Device",)"
         R"("Type":"Put","Ver":"1.0"})"},
        {"notification", [&] { return m_mgr->issueQuillonNotificationRequest("Notification", "Exited", 5); }, "Put",
         "Notification",
         R"({"Cid":"<CID>","Notification":{"Content":"Exited","ContentId":5,"Severity":"Notification",)"
         R"("Time":"2023-11-14T22:13:20","Version":"2.0"},"Pri":1,"Sid":7,"Stype":"Notification","Type":"Put",)"
         R"("Ver":"1.0"})"},
        {"device dump", [&] { return m_mgr->SendDeviceDumpToQuillon(); }, "Put", "Device",
         R"({"Action":{"Operations":[{"Operation":"SetFull","Results":null,"TargetObject":""}]},"Cid":"<CID>",)"
         R"("Device":{"Power":1,"SystemVersions":{"Components":[{"Category":"PYRASDK","Name":"PYRASDK",)"
         R"("Version":"3.8.2"},{"Category":"IoTSDK","Name":"IoTSDK","Version":"1.9.1"}]}},"Pri":1,"Sid":8,)"
         R"("Stype":"Device","Type":"Put","Ver":"1.0"})"},
        {"log upload without a request", [&] { return m_mgr->makeFileUploadRequest_Fn("/tmp/logs.zip"); }, "Put",
         "LogFileUpload",
         R"({"Action":{"Operations":[{"Operation":"SetPartial","Results":[{"Path":"Device.LogFile",)"
         R"("Property":"LogFileName","StatusId":-4,"StatusInfo":"File upload failed"}],"TargetObject":"LogFile"}]},)"
         R"("Cid":"<CID>","Device":null,"Pri":1,"Sid":9,"Stype":"LogFileUpload","Type":"Put","Ver":"1.0"})"},
    };
    size_t index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, row.call());
        // Each message is awaited before the next builder runs, so the index, the arrival order
        // and the Sid stay equal.
        const TopicPayload got = Next(index++);
        EXPECT_EQ(Topic(row.type, row.stype), got.first);
        // The line feed is part of what is sent; the table leaves it out.
        EXPECT_EQ(WithCid(row.text) + "\n", got.second);
    }
    // An empty delta is not sent.
    m_mgr->clearDeltaPayload();
    EXPECT_EQ(-1, m_mgr->issueQuillonDeltaPayload());
    EXPECT_TRUE(m_log.Contains("issueQuillonDeltaPayload: Empty delta payload"));
}

TEST_F(CloudHub, LogUploadPutsTheArchiveAndReportsItWithoutLoggingTheToken)
{
    // The certificate is issued for the loopback address, since that is the host in the storage
    // URL.
    const std::string server = m_ca.issue("storage", "IP:127.0.0.1");
    HttpsPeer storage(m_ca, server, false);
    ASSERT_GT(storage.port(), 0);
    Json::Value created;
    created["status"] = 201;
    // The route names only the path. The token arrives as a query, which the recorded request
    // further down shows in full.
    storage.route("/logs/dev.zip", created);
    const std::string archive = m_root.path() + "/dev.zip";
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the upload reads them.
    std::ofstream(archive) << "zip-bytes";
    Json::Value request;
    request["LogFilePathUrl"] = storage.url("/logs");
    request["SASToken"] = "?sig=SAS-SECRET";
    request["Headers"][0]["Name"] = "x-blob-type";
    request["Headers"][0]["Value"] = "BlockBlob";
    // The upload takes its target, token and headers from this stored request. Without it the call
    // reports StatusId -4, as the last row of the builders test shows.
    m_mgr->setLogFileRequest(request);
    Connect();
    EXPECT_EQ(0, m_mgr->makeFileUploadRequest_Fn(archive.c_str()));
    const TopicPayload got = Next(0);
    EXPECT_EQ(Topic("Put", "LogFileUpload"), got.first);
    // The report repeats LogFilePathUrl as it was given, without the token, and names the file
    // without its directory.
    EXPECT_EQ(WithCid(R"({"Action":{"Operations":[{"Operation":"SetPartial","Results":[{"Path":"Device.LogFile",)"
                      R"("Property":"LogFileName","StatusId":0,"StatusInfo":"File upload suceeded"}],)"
                      R"("TargetObject":"LogFile"}]},"Cid":"<CID>","Device":{"LogFile":{"LogFileName":"dev.zip",)"
                      R"("LogFilePathUrl":")" +
                      storage.url("/logs") + R"(","Version":"2.0.0"}},"Pri":1,"Sid":0,"Stype":"LogFileUpload",)"
                                             R"("Type":"Put","Ver":"1.0"})") +
                  "\n",
              got.second);
    const std::vector<Json::Value> puts = storage.requests();
    ASSERT_EQ(1u, puts.size());
    // The target is the URL, a slash, the file name and then the token as it stands: "/logs" +
    // "/dev.zip" + "?sig=SAS-SECRET".
    EXPECT_EQ("/logs/dev.zip?sig=SAS-SECRET", puts[0]["path"].asString());
    EXPECT_EQ("zip-bytes", puts[0]["body"].asString());
    EXPECT_EQ("BlockBlob", Header(puts[0], "x-blob-type"));
    const std::vector<std::string> tokens = LoginSecrets(m_broker->logins().items());
    // With no login secrets the inner loop below would check nothing and still pass.
    ASSERT_FALSE(tokens.empty());
    for (const std::string& piece : m_log.Pieces()) {
        EXPECT_EQ(std::string::npos, piece.find("SAS-SECRET")) << piece;
        EXPECT_EQ(std::string::npos, piece.find(kKey)) << piece;
        for (const std::string& token : tokens)
            EXPECT_EQ(std::string::npos, piece.find(token)) << piece;
    }
}

// Follows a method call both ways: the status that goes back to the hub and the payload that goes
// on to the state machine. A refused payload must get its answer too, but leave no event.
TEST_F(CloudHub, MethodCallsAreAnsweredAndHandedOn)
{
    Connect();
    struct Row {
        const char* payload;
        const char* status;
    };
    const Row rows[] = {
        {R"({"Stype":"Notification","Notification":{"ContentId":2}})", "200"},
        {R"({"Stype":"Notification","Notification":{"ContentId":4}})", "400"},
        {R"({"Device":{"Power":1}})", "200"},
        {"not json", "400"},
    };
    int rid = 0;
    for (const Row& row : rows) {
        // Every call has its own rid, starting at 1, so Answer cannot pick up the reply to an
        // earlier row.
        const std::string id = std::to_string(++rid);
        CallMethod("set", id, row.payload);
        const TopicPayload answer = Answer(id);
        EXPECT_EQ(AnswerPrefix() + row.status + "/?$rid=" + id, answer.first) << row.payload;
        EXPECT_EQ("{}", answer.second) << row.payload;
    }
    // The accepted ones reached the state machine, in order.
    ASSERT_TRUE(m_tap.waitFor(QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT, "", 2));
    std::vector<std::string> handed;
    for (const TappedEvent& e : m_tap.events().items())
        if (e.first == QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT)
            handed.push_back(e.second);
    // Rows 1 and 3 were answered with 400 and must be absent; the accepted payloads arrive as the
    // unchanged text, not rewritten.
    EXPECT_EQ((std::vector<std::string>{rows[0].payload, rows[2].payload}), handed);
}

// A payload carrying the storage token or a channel key is logged without
// their values.
TEST_F(CloudHub, MethodPayloadSecretsNeverReachTheLog)
{
    Connect();
    // One secret sits in a nested object and the other in an object inside an array, so masking
    // the top level alone would not be enough.
    CallMethod("set", "1", R"({"Device":{"LogFile":{"SASToken":"SAS-SECRET","Nested":[{"Key":"KEY-SECRET"}]}}})");
    EXPECT_EQ(AnswerPrefix() + "200/?$rid=1", Answer("1").first);
    // Proves that the call was logged at all; otherwise the checks for missing secrets would also
    // pass on a log that says nothing.
    EXPECT_TRUE(m_log.Contains("DEBUG DeviceMethod: Received"));
    for (const std::string& piece : m_log.Pieces()) {
        EXPECT_EQ(std::string::npos, piece.find("SAS-SECRET")) << piece;
        EXPECT_EQ(std::string::npos, piece.find("KEY-SECRET")) << piece;
        EXPECT_EQ(std::string::npos, piece.find(kKey)) << piece;
        for (const std::string& token : LoginSecrets(m_broker->logins().items()))
            EXPECT_EQ(std::string::npos, piece.find(token)) << piece;
    }
}

}  // namespace

namespace {

// Broker gone and back: the status sequence, and what was sent meanwhile is
// delivered after the reconnection (retry mode: the flag file is absent).
TEST_F(CloudHub, BrokerStoppedAndStartedGivesLossThenAcceptance)
{
    Connect();
    m_broker->stop();
    // The loss has to be noticed first, so that the two messages below are really sent without a
    // connection.
    ASSERT_TRUE(m_tap.waitFor(QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT));
    // A result of 0 means that the message was taken, not that the hub has it.
    EXPECT_EQ(0, m_mgr->issueQuillonHeartBeat());
    EXPECT_EQ(0, m_mgr->issueQuillonRQHRequest(R"({"Power":0})", "", "SetPartial"));
    ASSERT_TRUE(m_broker->start());
    ASSERT_TRUE(m_tap.waitFor(7, kPyraHubAuthenticated, 2));
    // Both were confirmed by the broker once it was back.
    EXPECT_TRUE(m_log.WaitFor({"SendStatusCallbackFunction status = 0", R"("Stype":"HeartBeat")"}));
    EXPECT_TRUE(m_log.WaitFor({"SendStatusCallbackFunction status = 0", R"("Device":{"Power":0})"}));
    // There is no 10 between the two acceptances: in retry mode this loss counts as a retry in
    // progress, not as a lost connection.
    EXPECT_EQ((std::vector<int>{7, 14, 7}), m_tap.numbers({7, 10, 14}));
    // Nothing is handed back, because the same transport kept the messages and delivered them
    // itself.
    EXPECT_TRUE(m_tap.numbers({QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT}).empty());
}

}  // namespace

namespace {

// Every connection status in both retry modes, from a fresh transport; the
// acceptance by the hub is event 7 with its mark, in both modes.
TEST(TransportStatus, ConnectionStatusTable)
{
    LogCapture log;
    // One call of the status callback and the event it must raise. The steps of a row run on one
    // transport and build on each other: with retry off, 0,6 gives 7 at first, nothing when
    // repeated, and 7 again after the losses.
    struct Step {
        int result;
        int reason;
        int event;  // -1: none
    };
    struct Row {
        bool retryFlagFile;  // the flag file turns retry mode off
        std::vector<Step> steps;
    };
    // The same pair can differ by mode: 1,5 gives 14 with retry on and 10 with it off, while 1,9
    // gives nothing with retry on and 10 with it off.
    const Row rows[] = {
        {false,
         {{0, 6, 7}, {1, 5, 14}, {0, 6, 7}, {1, 4, 14}, {1, 6, 14}, {1, 2, 10}, {1, 3, 10}, {1, 0, 10}, {1, 8, 10},
          {1, 7, -1}, {1, 9, -1}, {0, 3, -1}, {0, 6, -1}}},
        {true, {{0, 6, 7}, {0, 6, -1}, {1, 5, 10}, {1, 4, 10}, {1, 9, 10}, {0, 6, 7}, {0, 3, -1}}},
    };
    for (const Row& row : rows) {
        // A new root for each row keeps the flag file of one row from reaching another.
        TempRoot root("pyrastatus");
        if (row.retryFlagFile) {
            root.touch("/sdcard/ROMDISK/sdkRetryEnabled");
        }
        // The flag file must exist before this line, because the mode is checked right after
        // construction. The callback is called directly below, so no broker is needed.
        LumaflowTransport transport("127.0.0.1:1", nullptr, PyraWallNow());
        EXPECT_EQ(!row.retryFlagFile, LumaflowTransport::m_IotSdkRetryEnabled.load());
        for (const Step& step : row.steps) {
            // A new tap for each step holds only that step's events. They are read without
            // waiting, so the callback has to raise them before it returns.
            EventTap tap;
            transport.ConnectionStatusCallback(step.result, step.reason);
            const std::vector<TappedEvent> got = tap.events().items();
            SCOPED_TRACE(std::to_string(step.result) + "," + std::to_string(step.reason) +
                         (row.retryFlagFile ? " retry off" : " retry on"));
            if (step.event < 0) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(step.event, got[0].first);
            // Only the acceptance carries a text; the loss and retry events come with an empty
            // one.
            EXPECT_EQ(step.event == 7 ? kPyraHubAuthenticated : "", got[0].second);
        }
    }
}

// Which method payloads are taken (200, handed to the state machine) and
// which refused (400); the answer body is always "{}".
TEST(TransportMethod, AcceptTable)
{
    LogCapture log;
    LumaflowTransport transport("127.0.0.1:1", nullptr, PyraWallNow());
    struct Row {
        const char* payload;
        int status;
        // A heartbeat answer raises an event of its own in addition to the payload event.
        bool heartbeat;
    };
    // HeartBeatResponse is matched in any case, but UnRegister only as written. An unknown Stype
    // passes if Device has content, whereas FullPayload and Add are refused even then. An empty or
    // null Device, an array and broken JSON are refused.
    const Row rows[] = {
        {R"({"Stype":"HeartBeatResponse"})", 200, true},
        {R"({"Stype":"heartbeatresponse"})", 200, true},
        {R"({"Stype":"DeviceState"})", 200, false},
        {R"({"Stype":"Notification","Notification":{"ContentId":2}})", 200, false},
        {R"({"Stype":"Notification","Notification":{"ContentId":3}})", 200, false},
        {R"({"Stype":"Notification","Notification":{"ContentId":4}})", 400, false},
        {R"({"Stype":"Notification"})", 400, false},
        {R"({"Stype":"AncillaryDevices","Type":"RegistrationResponse"})", 200, false},
        {R"({"Stype":"AncillaryDevices","Type":"UnRegister"})", 200, false},
        {R"({"Stype":"AncillaryDevices","Type":"unregister"})", 400, false},
        {R"({"Stype":"CloudOwnedDevices","Type":"Sync"})", 200, false},
        {R"({"Stype":"CloudOwnedDevices","Type":"SyncSpecificChannelDone"})", 200, false},
        {R"({"Stype":"CloudOwnedDevices","Type":"FullPayload"})", 400, false},
        {R"({"Stype":"FullPayload","Device":{"Power":1}})", 400, false},
        {R"({"Stype":"Add","Device":{"Power":1}})", 400, false},
        {R"({"Device":{"Power":1}})", 200, false},
        {R"({"Stype":"Other","Device":{"Power":1}})", 200, false},
        {R"({"Device":{}})", 400, false},
        {R"({"Device":null})", 400, false},
        {R"([1,2])", 400, false},
        {R"({"Device":)", 400, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        EventTap tap;
        unsigned char* answer = nullptr;
        size_t answerSize = 0;
        const size_t len = strlen(row.payload);
        // The entry point is static and gets the transport as its last argument, the usual shape
        // of a C callback with a context pointer.
        EXPECT_EQ(row.status, LumaflowTransport::Wrapper_DeviceMethod(
                                  "m", reinterpret_cast<const unsigned char*>(row.payload), len, &answer,
                                  &answerSize, &transport));
        ASSERT_NE(nullptr, answer);
        // The size counts the two characters only, so the answer must be read by its length and
        // not as a terminated string.
        EXPECT_EQ(2u, answerSize);
        EXPECT_EQ("{}", std::string(reinterpret_cast<char*>(answer), answerSize));
        // The callee allocates the answer and the caller owns it. It is released with free, so it
        // has to come from malloc or its kin, for refused payloads as well.
        free(answer);
        std::vector<TappedEvent> expected;
        // The order counts in the comparison: the heartbeat event comes before the payload event.
        if (row.heartbeat)
            expected.push_back({QUILLN_HEART_BEAT_RCVD_EVENT, ""});
        if (row.status == 200)
            expected.push_back({QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT, row.payload});
        EXPECT_EQ(expected, tap.events().items());
    }
    // Without a payload the call is refused, and the null answer pointers must not be written
    // through.
    EXPECT_EQ(400, transport.DeviceMethod("m", nullptr, 0, nullptr, nullptr));
}

TEST(TransportRedaction, SecretValuesAreReplaced)
{
    struct Row {
        std::string in;
        std::string out;
    };
    // Key names match in any case, and the whole value is replaced, even if it is an object. JSON
    // comes back with sorted keys, so Headers moves ahead of SASToken. Text that does not parse is
    // replaced entirely if it mentions such a name and is otherwise left alone.
    const Row rows[] = {
        {R"({"Power":1})", R"({"Power":1})"},
        {R"({"LogFile":{"SASToken":"s","Headers":[{"Key":"k","key":"k2"}]}})",
         R"({"LogFile":{"Headers":[{"Key":"...","key":"..."}],"SASToken":"..."}})"},
        {R"({"Key":{"a":1}})", R"({"Key":"..."})"},
        {R"(not json Key=abc)", "[redacted]"},
        {"plain text", "plain text"},
        {R"({"key":"k"})", R"({"key":"..."})"},
        {R"({"LogFile":{"sastoken":"s","KEY":"k"}})", R"({"LogFile":{"KEY":"...","sastoken":"..."}})"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.out, PyraRedactedPayload(row.in.data(), row.in.size())) << row.in;
}

// Retry mode off (flag file present): a loss is event 10 at once.
TEST_F(CloudHub, RetryModeOffReportsALossAsLost)
{
    // The file is placed before Connect, since the mode has to be known when the transport is
    // created.
    m_root.touch("/sdcard/ROMDISK/sdkRetryEnabled");
    Connect();
    m_broker->stop();
    ASSERT_TRUE(m_tap.waitFor(QUILLN_QLN_LOST_CONNTCTION_EVENT));
    EXPECT_TRUE(m_tap.numbers({QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT}).empty());
}

// Messages the hub never confirmed go back to the state machine, except
// those that speak for another Cid; once the transport is deleted nothing
// of it calls back, and a new one starts its numbering at 0.
TEST_F(CloudHub, UnconfirmedMessagesAreHandedBackAndTheOldTransportIsSilent)
{
    Connect();
    // With the broker gone nothing can be confirmed, so both messages below are still open when
    // the transport is deleted.
    m_broker->stop();
    ASSERT_TRUE(m_tap.waitFor(QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT));
    EXPECT_EQ(0, m_mgr->issueQuillonHeartBeat());
    EXPECT_TRUE(m_mgr->withTransport([](LumaflowTransport& t) {
        // The payload names the Cid "other" but is sent on the channel of kCid; this mismatch is
        // what keeps it from being handed back.
        t.SendOnChannel("Put", "Device", R"({"Cid":"other","Device":{"X":1}})", kCid, false, false);
    }));
    m_mgr->deleteLumaflowTransport_FN();
    EXPECT_FALSE(m_mgr->hasTransport());
    std::vector<std::string> handedBack;
    for (const TappedEvent& e : m_tap.events().items())
        if (e.first == QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT)
            handedBack.push_back(e.second);
    ASSERT_EQ(1u, handedBack.size());
    EXPECT_NE(std::string::npos, handedBack[0].find(R"("Stype":"HeartBeat")"));
    EXPECT_TRUE(m_log.Contains(std::string("Cid received from IoT Hub other main cid ") + kCid));
    // Taken after the deletion. Any late callback of the old transport would add to this count and
    // break the check for exactly one more event below.
    const size_t before = m_tap.events().items().size();
    ASSERT_TRUE(m_broker->start());
    // A new client starts with an empty record, so Next(0) below means the first message after the
    // restart.
    m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
    ASSERT_TRUE(m_hub->subscribed());
    Connect(2);
    const std::vector<TappedEvent> after = m_tap.events().items();
    ASSERT_EQ(before + 1, after.size());
    EXPECT_EQ((TappedEvent{7, kPyraHubAuthenticated}), after.back());
    EXPECT_EQ(0, m_mgr->issueQuillonHeartBeat());
    EXPECT_NE(std::string::npos, Next(0).second.find(R"("Sid":0,)"));
}

// Above the rate the transport merges telemetry and sends it once per
// interval; back at three quarters of the limit it sends what it holds at
// once and returns to one message per change.
TEST_F(CloudHub, AggregationAboveTheRateAndBackBelowIt)
{
    // At most 4 messages a window, a check every 60 s and an aggregate every 90 s. The limits are
    // set before Connect so that they hold from the transport's first message.
    m_mgr->msgPerMinuteBeforeAggregation = 4;
    m_mgr->monitoringIntervalSec = 60;
    m_mgr->aggregationIntervalMs = 90000;
    Connect();
    auto telemetry = [&](const std::string& device) {
        EXPECT_EQ(0, m_mgr->issueQuillonRQHRequest(("{\"Device\":" + device + "}").c_str(), "", "SetPartial"));
    };
    // Moves the manual clock and has the transport look at its timers again. Waiting for the log
    // line makes sure the check has run before the test goes on. The tick follows the time
    // advanced: 1060 after 60.001 s, 1120 after 120.002 s, 1180 after 180.003 s.
    auto step = [&](uint64_t ms, const std::string& tick) {
        m_clock.Advance(ms);
        m_mgr->withTransport([](LumaflowTransport& t) { t.signalTimers(); });
        if (!tick.empty()) {
            EXPECT_TRUE(m_log.WaitFor({"LumaflowTransport: next count check armed at[" + tick + "]"}));
        }
    };
    for (int i = 0; i < 5; ++i)
        telemetry("{\"N\":" + std::to_string(i) + "}");
    // All five must have left before the clock moves, so that the check finds them in its window.
    ASSERT_TRUE(WaitDeviceMessages(*m_hub, 5));
    // 5 messages and the check itself in the window: more than 4.
    step(60001, "1060");
    ASSERT_TRUE(m_tap.waitFor(QUILLN_MSG_NOTIF_ENTER_AGGR_MODE_EVENT));
    telemetry(R"({"A":1})");
    telemetry(R"({"B":2})");
    telemetry(R"({"A":3})");
    // Sids are given when a message is built, not when it leaves: the first five took 0 to 4 and
    // these three take 5, 6 and 7. The aggregate keeps the last one, and for A the later value 3
    // replaces 1.
    ASSERT_TRUE(m_log.WaitFor({"LumaflowTransport: AGGREGATION merged Sid[7]"}));
    // The next check counts the three, its predecessor and itself: stays.
    step(60001, "1120");
    // This brings the time to 150.002 s, just over 90 s after aggregation began at 60.001 s, so
    // the aggregate is due. No check falls here, hence the empty tick.
    step(30000, "");
    const TopicPayload merged = Next(5);
    EXPECT_EQ(Topic("Put", "Device"), merged.first);
    EXPECT_EQ(WithCid(R"({"Action":{"Operations":[{"Operation":"SetPartial","Results":null,"TargetObject":""}]},)"
                      R"("Cid":"<CID>","Device":{"A":3,"B":2},"Pri":1,"Sid":7,"Stype":"Device","Type":"Put",)"
                      R"("Ver":"1.0"})") +
                  "\n",
              merged.second);
    telemetry(R"({"C":4})");
    ASSERT_TRUE(m_log.WaitFor({"LumaflowTransport: AGGREGATION merged Sid[8]"}));
    // Three entries in the window (3 <= 4 x 3 / 4): back to normal, and
    // the pending aggregate leaves before its interval is over.
    step(30001, "1180");
    ASSERT_TRUE(m_tap.waitFor(QUILLN_MSG_NOTIF_EXIT_AGGR_MODE_EVENT));
    // The seventh message received carries Sid 8, since Sids 5 and 6 were absorbed by the merge.
    EXPECT_NE(std::string::npos, Next(6).second.find(R"("Device":{"C":4},"Pri":1,"Sid":8,)"));
    telemetry(R"({"D":5})");
    EXPECT_NE(std::string::npos, Next(7).second.find(R"("Device":{"D":5},"Pri":1,"Sid":9,)"));
    // Each change of mode is reported once, although a check in between found the rate still too
    // high.
    EXPECT_EQ((std::vector<int>{53, 54}), m_tap.numbers({53, 54}));
}

// Stopping in aggregation mode leaves the main channel's aggregate in the
// delta payload, to be sent after the next connection.
TEST_F(CloudHub, AggregateGoesToTheDeltaPayloadWhenTheTransportStops)
{
    // Two messages and the check itself make three, which is above this limit of 2.
    m_mgr->msgPerMinuteBeforeAggregation = 2;
    Connect();
    m_mgr->issueQuillonRQHRequest(R"({"Device":{"N":1}})", "", "SetPartial");
    m_mgr->issueQuillonRQHRequest(R"({"Device":{"N":2}})", "", "SetPartial");
    ASSERT_TRUE(WaitDeviceMessages(*m_hub, 2));
    m_clock.Advance(60001);
    m_mgr->withTransport([](LumaflowTransport& t) { t.signalTimers(); });
    ASSERT_TRUE(m_tap.waitFor(QUILLN_MSG_NOTIF_ENTER_AGGR_MODE_EVENT));
    m_mgr->issueQuillonRQHRequest(R"({"Device":{"Z":1}})", "", "SetPartial");
    // The merge has to be finished before the deletion, or there would be no aggregate to save.
    ASSERT_TRUE(m_log.WaitFor({"LumaflowTransport: AGGREGATION merged Sid[2]"}));
    m_mgr->deleteLumaflowTransport_FN();
    // Only the merged telemetry is kept; the two messages already delivered do not come back.
    EXPECT_EQ(R"({"Z":1})", PyraCompactText(m_mgr->m_jsonMergeObj["Device"]));
    // The count stays at two: stopping stores the aggregate and does not send it.
    EXPECT_EQ(2u, DeviceMessages(*m_hub).size());
}

}  // namespace

namespace {

// Messages built on another thread while the state machine resets the
// transport: the manager reaches its transport only under its lock, so a
// reset waits for a send in progress and no send sees a deleted transport.
TEST_F(CloudHub, SendsRacingResetsNeverReachADeletedTransport)
{
    Connect();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        // The bound ends the thread even if the flag is never set. Results are ignored, because a
        // send that falls between a deletion and the next Connect may find no transport.
        for (int i = 0; i < 5000 && !stop.load(); ++i) {
            m_mgr->issueQuillonHeartBeat();
            m_mgr->issueQuillonRQHRequest(R"({"Device":{"P":1}})", "", "SetPartial");
        }
    });
    // Three resets. n starts at 2 because the Connect above already used the first acceptance.
    for (size_t n = 2; n <= 4; ++n) {
        m_mgr->deleteLumaflowTransport_FN();
        Connect(n);
    }
    // A failed assertion inside Connect returns from Connect only, so the join below is still
    // reached; a thread destroyed without it would end the program.
    stop.store(true);
    sender.join();
    EXPECT_TRUE(m_mgr->hasTransport());
}

}  // namespace

namespace {

// With a limit of 1 (or 0) telemetry is sent at once, never queued; a second
// connection for the Cid already open makes no new channel.
TEST_F(CloudHub, LowLimitSendsTelemetryAtOnceAndTheChannelOpensOnce)
{
    m_mgr->msgPerMinuteBeforeAggregation = 1;
    Connect();
    // Connect has already opened this Cid, so the second attempt is turned down with -1 and the
    // open channel goes on working, as the next message shows.
    EXPECT_EQ(-1, m_mgr->connectToQuillon(kCid, kKey, m_broker->uri()));
    EXPECT_EQ(0, m_mgr->issueQuillonRQHRequest(R"({"Device":{"P":1}})", "", "SetPartial"));
    EXPECT_NE(std::string::npos, Next(0).second.find(R"("Device":{"P":1},"Pri":1,"Sid":0,)"));
    // The two log lines tell the paths apart: the direct send was logged, the one for queued
    // messages was not.
    EXPECT_TRUE(m_log.Contains("LumaflowTransport SendOnChannel(Payload["));
    EXPECT_FALSE(m_log.Contains("LumaflowTransport: send TRANSPORT_EVENTS_MESSAGE done."));
}

}  // namespace
