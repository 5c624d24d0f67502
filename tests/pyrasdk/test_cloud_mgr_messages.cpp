/*
 * Feeds JSON texts straight into a QuillonMgr that has no transport and compares the stored or
 * built JSON as exact text. The Messages tests cover the device dump, the two separate merge
 * objects for telemetry and delta, the results of the builders and the message header. Rows of a
 * table share one manager, so their order matters wherever a result is kept. The last test follows
 * an answer further: the manager hands a claim message to the agent, which reaches the host's
 * apply callback, where a recorder keeps it for the test to wait on.
 */
#include "pyrasdk/PyraCloudMgr.h"

#include "JsonText.h"
#include "LogCapture.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraHostAgent.h"
#include "tests/support/HubPeers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// The object a dump without SystemVersions receives. JsonCpp writes object members sorted by name,
// so expected texts must list them in that order whatever the order of the input.
const char kVersions[] =
    R"({"Components":[{"Category":"PYRASDK","Name":"PYRASDK","Version":"3.8.2"},)"
    R"({"Category":"IoTSDK","Name":"IoTSDK","Version":"1.9.1"}],"Version":"2.0.0"})";

class Messages : public ::testing::Test {
protected:
    void Dump(const std::string& text) { m_mgr.setDeviceDump(text.data(), text.size()); }
    LogCapture m_log;
    QuillonMgr m_mgr{"", "", ""};
};

TEST_F(Messages, DeviceDumpGetsTheVersionEntriesOnce)
{
    struct Row {
        std::string in;
        std::string dump;
    };
    // In the first row SystemVersions is missing and is added whole. In the second the two entries
    // are appended behind "Fw" and the existing "Version":"1.0" stays. Components that is no
    // array, or a Device that is no object, is stored unchanged.
    const Row rows[] = {
        {R"({"Device":{"Power":1}})", std::string(R"({"Device":{"Power":1,"SystemVersions":)") + kVersions + "}}"},
        {R"({"Device":{"SystemVersions":{"Components":[{"Name":"Fw"}],"Version":"1.0"}}})",
         R"({"Device":{"SystemVersions":{"Components":[{"Name":"Fw"},)"
         R"({"Category":"PYRASDK","Name":"PYRASDK","Version":"3.8.2"},)"
         R"({"Category":"IoTSDK","Name":"IoTSDK","Version":"1.9.1"}],"Version":"1.0"}}})"},
        // A list that names the hub layer already gets neither entry.
        {R"({"Device":{"SystemVersions":{"Components":[{"Name":"IoTSDK"}]}}})",
         R"({"Device":{"SystemVersions":{"Components":[{"Name":"IoTSDK"}]}}})"},
        {R"({"Device":{"SystemVersions":{"Components":"none"}}})",
         R"({"Device":{"SystemVersions":{"Components":"none"}}})"},
        {R"({"Device":"text"})", R"({"Device":"text"})"},
    };
    for (const Row& row : rows) {
        Dump(row.in);
        EXPECT_EQ(row.dump, m_mgr.getDeviceDump()) << row.in;
    }
    // Text that is not JSON, or has no Device, changes nothing.
    Dump(R"({"Device":)");
    Dump(R"({"Other":1})");
    // The dump of the last row is still there, so a rejected text does not clear what was stored
    // before.
    EXPECT_EQ(R"({"Device":"text"})", m_mgr.getDeviceDump());
}

// Two dumps go into one manager to show what the second one overrides. Log upload is set by the
// first and absent from the second, so it stays true; monitoring goes from true to false, and the
// ancillary flag from false to true.
TEST_F(Messages, DeviceDumpKeepsIdentityAndCapabilities)
{
    Dump(R"({"Device":{"DeviceInfo":{"Model":"LX","Name":"a"},"DeviceCapabilities":)"
         R"({"IsLogFileUploadSupported":true,"IsDeviceMonitoringSupported":true}}})");
    EXPECT_EQ(R"({"Model":"LX","Name":"a"})", m_mgr.getDeviceInfoStr());
    EXPECT_TRUE(m_mgr.isLogFileUploadSupported.load());
    EXPECT_TRUE(m_mgr.isDeviceMonitoringSupported.load());
    EXPECT_FALSE(m_mgr.isAncillaryDeviceFeatureSupported.load());
    // Absent capabilities keep their value; a DeviceInfo that is no object
    // leaves the identity as it was.
    Dump(R"({"Device":{"DeviceInfo":"x","DeviceCapabilities":{"IsDeviceMonitoringSupported":false,)"
         R"("IsAncillaryDeviceFeatureSupported":true}}})");
    EXPECT_EQ(R"({"Model":"LX","Name":"a"})", m_mgr.getDeviceInfoStr());
    EXPECT_TRUE(m_mgr.isLogFileUploadSupported.load());
    EXPECT_FALSE(m_mgr.isDeviceMonitoringSupported.load());
    EXPECT_TRUE(m_mgr.isAncillaryDeviceFeatureSupported.load());
}

// Merging drops the DeviceInfo, SystemClock and SystemVersions objects before anything is added.
// The result is -1 when nothing is left to merge, when Device is missing or no object, or when the
// text does not parse; the stored object then stays as it was.
TEST_F(Messages, TelemetryMergeLeavesTheExceptionListOut)
{
    struct Row {
        const char* in;
        int result;
        const char* after;
    };
    const Row rows[] = {
        {R"({"Device":{"DeviceInfo":{"Model":"abc"}}})", -1, R"({"Device":{}})"},
        {R"({"Device":{"SystemClock":{"T":1},"SystemVersions":{"V":1}}})", -1, R"({"Device":{}})"},
        {R"({"Power":1})", -1, R"({"Device":{}})"},
        {R"({"Device":[]})", -1, R"({"Device":{}})"},
        {R"([1])", -1, R"({"Device":{}})"},
        {R"({"Device":)", -1, R"({"Device":{}})"},
        // only objects are left out: a DeviceInfo text stays
        {R"({"Device":{"DeviceInfo":"abc","Power":1}})", 0, R"({"Device":{"DeviceInfo":"abc","Power":1}})"},
        {R"({"Device":{"SystemClock":{"T":1},"Volume":3}})", 0,
         R"({"Device":{"DeviceInfo":"abc","Power":1,"Volume":3}})"},
    };
    // The stored object grows from row to row: the last row adds only Volume, while DeviceInfo and
    // Power come from the row before it.
    for (const Row& row : rows) {
        EXPECT_EQ(row.result, m_mgr.jsonMergeTelemetry(row.in)) << row.in;
        EXPECT_EQ(row.after, PyraCompactText(m_mgr.m_telemetryObj)) << row.in;
    }
    EXPECT_EQ(-1, m_mgr.jsonMergeTelemetry(nullptr));
    m_mgr.setTelemetryPayloadToEmpty();
    EXPECT_EQ(0, m_mgr.jsonMergeTelemetry(R"({"Device":{"Mute":true}})"));
    EXPECT_EQ(R"({"Device":{"Mute":true}})", PyraCompactText(m_mgr.m_telemetryObj));
}

// The delta payload has its own object, m_jsonMergeObj, and no exception list, so a DeviceInfo
// object stays in. Failed merges leave it unchanged, and clearing leaves an empty Device member
// rather than an empty object.
TEST_F(Messages, DeltaMergeTakesTheWholeObject)
{
    EXPECT_EQ(0, m_mgr.jsonMergeTelemetryForDeltaPayload(R"({"Device":{"DeviceInfo":{"M":1}}})"));
    EXPECT_EQ(0, m_mgr.jsonMergeTelemetryForDeltaPayload(R"({"Device":{"Power":0}})"));
    EXPECT_EQ(-1, m_mgr.jsonMergeTelemetryForDeltaPayload(R"([])"));
    EXPECT_EQ(-1, m_mgr.jsonMergeTelemetryForDeltaPayload("{"));
    EXPECT_EQ(-1, m_mgr.jsonMergeTelemetryForDeltaPayload(nullptr));
    EXPECT_EQ(R"({"Device":{"DeviceInfo":{"M":1},"Power":0}})", PyraCompactText(m_mgr.m_jsonMergeObj));
    m_mgr.clearDeltaPayload();
    EXPECT_EQ(R"({"Device":{}})", PyraCompactText(m_mgr.m_jsonMergeObj));
}

// With no transport nothing is built or sent; the results tell the state
// machine what to do next.
TEST_F(Messages, BuildersWithoutTransport)
{
    // Both payloads are filled first, so the -1 from the delta and telemetry builders cannot come
    // from having nothing to send.
    m_mgr.jsonMergeTelemetryForDeltaPayload(R"({"Device":{"Power":0}})");
    m_mgr.jsonMergeTelemetry(R"({"Device":{"Power":0}})");
    struct Row {
        const char* name;
        std::function<int()> call;
        int result;
    };
    // A 0 here does not mean that something was sent. A null target or null content gives -1 even
    // without a transport, while an empty target still gives 0, so the arguments are checked on
    // their own.
    const Row rows[] = {
        {"heartbeat", [&] { return m_mgr.issueQuillonHeartBeat(); }, 0},
        {"device state", [&] { return m_mgr.issueQuillonDeviceState(); }, 0},
        {"delta", [&] { return m_mgr.issueQuillonDeltaPayload(); }, -1},
        {"telemetry", [&] { return m_mgr.issueTelemetryOnInititalHandshake(); }, -1},
        {"request", [&] { return m_mgr.issueQuillonRQHRequest("{}", "", "SetPartial"); }, 0},
        {"request without target", [&] { return m_mgr.issueQuillonRQHRequest("{}", nullptr, "SetPartial"); }, -1},
        {"dump", [&] { return m_mgr.SendDeviceDumpToQuillon(); }, 0},
        {"actions", [&] { return m_mgr.issueQuillonActionsRequest("[]"); }, 0},
        {"notification", [&] { return m_mgr.issueQuillonNotificationRequest("Warning", "x", 4); }, 0},
        {"notification without content", [&] { return m_mgr.issueQuillonNotificationRequest("Warning", nullptr, 4); },
         -1},
        {"log upload", [&] { return m_mgr.makeFileUploadRequest_Fn("/tmp/logs.zip"); }, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.result, row.call()) << row.name;
    EXPECT_TRUE(m_log.Contains("issueTelemetryOnInititalHandshake: LumaflowTransport NULL"));
}

TEST_F(Messages, HeaderMembers)
{
    Json::Value obj(Json::objectValue);
    m_mgr.buildIotChannelHeader(obj, "cid-1", "Put", "HeartBeat");
    // "Pri" and "Ver" are filled in by the builder, not passed in. PyraCompactLine ends the text
    // with a newline; it stands in a separate ordinary literal because a raw string would keep the
    // backslash as text.
    EXPECT_EQ(R"({"Cid":"cid-1","Pri":1,"Stype":"HeartBeat","Type":"Put","Ver":"1.0"})" "\n", PyraCompactLine(obj));
}

// At most 4095 bytes are kept; 4096 is refused with 0, as are a null pointer and a length of 0.
// The accepted token is just repeated letters, so the call does not judge the content.
TEST(CloudMgrDeviceToken, KeptOnlyWithinItsBuffer)
{
    LogCapture log;
    QuillonMgr mgr("", "", "");
    const std::string big(4096, 't');
    EXPECT_EQ(0, mgr.setDeviceToken(nullptr, 5));
    EXPECT_TRUE(log.Contains("setDeviceToken invalid parameters"));
    EXPECT_EQ(0, mgr.setDeviceToken(big.data(), 0));
    EXPECT_EQ(0, mgr.setDeviceToken(big.data(), 4096));
    EXPECT_EQ(1, mgr.setDeviceToken(big.data(), 4095));
}

}  // namespace

namespace {

// A function-local static, because OnApply is a plain function without access to the test's
// locals. It lives on between runs, which is why the test clears it first.
Recorder<std::string>& Applied()
{
    static Recorder<std::string> texts;
    return texts;
}

// Copies by length, so it does not rely on a terminating zero, and the recorded text does not
// depend on the caller's buffer.
int OnApply(const char* json, int len)
{
    Applied().add(std::string(json, static_cast<size_t>(len)));
    return 0;
}

// The host hears "Claimed" from every answer: true exactly when the status
// kept afterwards is 0 (an answer without one keeps the earlier status).
TEST(CloudMgrClaim, ClaimedFollowsTheKeptStatus)
{
    LogCapture log;
    Applied().clear();  // what an earlier run of this test applied
    // Starts from the current callbacks and replaces only apply, so the others stay as they were.
    PyraHostCallbacks cb = PyraGetHostCallbacks();
    cb.apply = &OnApply;
    PyraSetHostCallbacks(cb);
    PyraSdkInterface agent;
    ASSERT_EQ(0, agent.CreateNewThread("claim-agent", nullptr));
    PyraSetAgent(&agent);
    QuillonMgr mgr("", "", "");
    struct Row {
        const char* answer;
        const char* claimed;
    };
    // The first row has no status, so the initial 12 stays and gives false. The third has none
    // either but keeps the 0 of the second, giving true. The last row is claimed although it is
    // disabled: Enabled plays no part.
    const Row rows[] = {
        {R"({"Cid":"c"})", "false"},
        {R"({"Status":0})", "true"},
        {R"({"Cid":"d"})", "true"},
        {R"({"Status":10,"Enabled":true})", "false"},
        {R"({"Status":0,"Enabled":false})", "true"},
    };
    size_t n = 0;
    for (const Row& row : rows) {
        // None of these answers holds what a connection needs, so processing returns -1, yet the
        // claim message is still sent.
        EXPECT_EQ(-1, mgr.processQuillonFirstContactResponse(row.answer, strlen(row.answer)));
        ++n;
        // The message arrives through the agent's thread, so the test waits until n texts are
        // recorded. ASSERT stops the test before back() could be called on an empty list.
        ASSERT_TRUE(Applied().waitFor([n](const std::vector<std::string>& v) { return v.size() >= n; }));
        EXPECT_NE(std::string::npos,
                  Applied().items().back().find(std::string(R"("Payload":[{"Device":{"Claimed":)") + row.claimed +
                                                "}}]"))
            << row.answer << " " << Applied().items().back();
        EXPECT_NE(std::string::npos, Applied().items().back().find("PyraCloud_DeviceClaimStatus"));
    }
    // State 12 is logged for the first row and 10 for the fourth.
    EXPECT_TRUE(log.Contains("Device is not yet registered with state 12"));
    EXPECT_TRUE(log.Contains("quillonState : 10"));
    // The agent is a local object, so it is unregistered first, then told to stop and waited for
    // before it goes out of scope.
    PyraSetAgent(nullptr);
    agent.exitThread();
    agent.WaitForThreadToExit();
}

}  // namespace
