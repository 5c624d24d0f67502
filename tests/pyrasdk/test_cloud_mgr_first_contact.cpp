/*
 * Runs the first registration exchange of QuillonMgr against a local HTTPS peer and checks the
 * request sent, the events queued and the state kept. The fixture issues certificates from a test
 * CA, starts the peer and builds managers that hold a device dump and a token. A test scripts the
 * peer's routes, then Run makes the request and processes the answer only when the request
 * returned 0. Event 5 or 6 tells how the request went and 7 or 8 how the processing went, so a
 * refused request leaves 6 alone.
 */
#include "pyrasdk/PyraCloudMgr.h"

#include "CloudPeers.h"
#include "tests/support/HttpsPeer.h"
#include "LogCapture.h"
#include "support/LoopbackListener.h"
#include "DeviceInfoText.h"

#include <gtest/gtest.h>

namespace {

const char kDeviceDump[] =
    R"({"Device":{"DeviceInfo":{"BuildDate":"2026-01-02","Category":"Display","DeviceVersion":"1.2.3",)"
    R"("Manufacturer":"Lumaro","MacAddress":"00:1A:2B:3C:4D:5E","Model":"LX-55","Name":"Lobby","PufVersion":"7",)"
    R"("SerialNumber":"S123"}}})";

// A hub address that refuses connections: the channel opens but never
// comes up, which these tests do not need.
const char kAnswer[] =
    R"({"Cid":"cid-1","Key":"KEY-SECRET","Uri":"127.0.0.1:1","Enabled":true,"Reason":"ok",)"
    R"("HttpsRegistrationRetryInterval":2,"IoTHeartbeatInterval":2,"Status":0,)"
    R"("NumberOfPacketsPerMinuteBeforeAggregation":20,"PacketTransmissionIntervalSecondsInAggregationMode":30,)"
    R"("MonitoringTimeIntervalSecondsToEnterAggregation":10})";

// Swaps the closing brace of kAnswer for a comma, the member and a new brace. A name that kAnswer
// already has then occurs twice and the later one counts: with "Status":9 added behind "Status":0,
// the tests expect 9 to be kept.
std::string WithMember(const std::string& member)
{
    std::string text = kAnswer;
    return text.substr(0, text.size() - 1) + "," + member + "}";
}

Json::Value Route(int status, const std::string& body, const std::string& location = std::string())
{
    Json::Value r;
    r["status"] = status;
    r["body"] = body;
    if (!location.empty())
        r["location"] = location;
    return r;
}

class FirstContact : public ::testing::Test {
protected:
    // The steps build on each other: the server certificate and the token come from m_ca, and the
    // peer needs the CA and m_server. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(m_ca.ok());
        m_server = m_ca.issue("server", "IP:127.0.0.1");
        m_token = MakeDeviceToken(m_ca, "device");
        ASSERT_FALSE(m_token.empty());
        m_peer.reset(new HttpsPeer(m_ca, m_server));
        ASSERT_GT(m_peer->port(), 0);
    }
    std::unique_ptr<QuillonMgr> NewMgr()
    {
        std::unique_ptr<QuillonMgr> mgr(new QuillonMgr(m_ca.caCert().c_str(), "", ""));
        mgr->setDeviceDump(kDeviceDump, strlen(kDeviceDump));
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
        // compile in a function that returns a pointer.
        EXPECT_EQ(1, mgr->setDeviceToken(m_token.data(), static_cast<int>(m_token.size())));
        return mgr;
    }
    // The first contact and, when it succeeded, the processing of the
    // answer; the events 5 to 8 they queued.
    std::vector<int> Run(QuillonMgr& mgr, const std::string& url)
    {
        // The tap exists before the request, so it covers the events of both calls.
        EventTap tap;
        if (mgr.makeFCSValidateDeviceRequest_Fn(url.c_str()) == 0)
            mgr.processFCSResponseAndConnToQuillon_FN();
        return tap.numbers({5, 6, 7, 8});
    }
    // Members are destroyed in reverse order: the peer goes before the CA it was built from, and
    // the log capture goes last.
    LogCapture m_log;
    TestCa m_ca;
    std::string m_server, m_token;
    std::unique_ptr<HttpsPeer> m_peer;
};

TEST_F(FirstContact, RequestIsExactAndPresentsTheDeviceCertificate)
{
    m_peer->route("/api/Device", Route(200, kAnswer));
    std::unique_ptr<QuillonMgr> mgr = NewMgr();
    EXPECT_EQ((std::vector<int>{5, 7}), Run(*mgr, m_peer->url("/api")));
    const std::vector<Json::Value> reqs = m_peer->requests();
    ASSERT_EQ(1u, reqs.size());
    ExpectJsonPost(reqs[0], "/api/Device", kExpectedBody, "device");
    EXPECT_EQ("cid-1", mgr->getIotFirmwareChannelID());
    EXPECT_EQ("127.0.0.1:1", mgr->getQuillonHubUrl());
    // Units change on the way in: a heartbeat interval of 2 becomes 2 * 60 = 120 seconds, and a
    // transmission interval of 30 seconds becomes 30000 ms. The packet count of 20 is taken as it
    // is.
    EXPECT_EQ(120, mgr->iotHeartbeatIntervalSec.load());
    EXPECT_EQ(20, mgr->msgPerMinuteBeforeAggregation.load());
    EXPECT_EQ(30000, mgr->aggregationIntervalMs.load());
    EXPECT_EQ(30, mgr->monitoringIntervalSec.load());
    EXPECT_TRUE(mgr->hasTransport());
    // Neither the key from the answer nor PEM private key text may show up in any captured log
    // piece.
    for (const std::string& piece : m_log.Pieces()) {
        EXPECT_EQ(std::string::npos, piece.find("KEY-SECRET")) << piece;
        EXPECT_EQ(std::string::npos, piece.find("PRIVATE KEY")) << piece;
    }
}

TEST_F(FirstContact, AnswerTable)
{
    struct Row {
        const char* name;
        Json::Value route;
        std::vector<int> events;
        int state;  // registration status kept afterwards
    };
    // The padding alone is 6000 characters, so the body passes 5120 bytes whatever the length of
    // kAnswer.
    const std::string big = WithMember("\"Pad\":\"" + std::string(6000, 'p') + "\"");
    // State 12 is what a manager holds until a status has been read. The refused row shows this:
    // its body carries "Status":0, but a 403 is not processed, so 12 stays. The disabled and key
    // missing rows keep 0 although they end in event 8, so the status is stored even when no
    // connection follows. Statuses 9 to 11 do not stop the connection.
    const Row rows[] = {
        {"all members", Route(200, kAnswer), {5, 7}, 0},
        {"not found", Route(404, "{}"), {6}, 12},
        {"refused", Route(403, kAnswer), {6}, 12},
        {"status 9 still connects", Route(200, WithMember("\"Status\":9")), {5, 7}, 9},
        {"status 10", Route(200, WithMember("\"Status\":10")), {5, 7}, 10},
        {"status 11", Route(200, WithMember("\"Status\":11")), {5, 7}, 11},
        {"disabled", Route(200, WithMember("\"Enabled\":false")), {5, 8}, 0},
        {"key missing", Route(200, R"({"Cid":"c","Uri":"127.0.0.1:1","Enabled":true,"Status":0})"), {5, 8}, 0},
        {"invalid JSON", Route(200, R"({"Cid":"c",)"), {5, 8}, 12},
        {"over 5120 bytes", Route(200, big), {5, 8}, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_peer->route("/api/Device", row.route);
        // A new manager for each row, since the state and the transport of one row would otherwise
        // carry over into the next.
        std::unique_ptr<QuillonMgr> mgr = NewMgr();
        EXPECT_EQ(row.events, Run(*mgr, m_peer->url("/api/")));
        EXPECT_EQ(row.state, mgr->quillonState.load());
        EXPECT_EQ(row.events.back() == 7, mgr->hasTransport());
    }
}

// A 307 asks for the same method and body at the new address, so the target must see the full JSON
// body and the client certificate with the name "device". The redirect adds no event of its own: 5
// appears once.
TEST_F(FirstContact, RedirectToHttpsIsFollowedWithTheCertificateAgain)
{
    HttpsPeer target(m_ca, m_server);
    ASSERT_GT(target.port(), 0);
    target.route("/moved/Device", Route(200, kAnswer));
    m_peer->route("/api/Device", Route(307, "", target.url("/moved/Device")));
    std::unique_ptr<QuillonMgr> mgr = NewMgr();
    EXPECT_EQ((std::vector<int>{5, 7}), Run(*mgr, m_peer->url("/api/")));
    const std::vector<Json::Value> reqs = target.requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(kExpectedBody, reqs[0]["body"].asString());
    EXPECT_EQ("device", reqs[0]["cn"].asString());
}

TEST_F(FirstContact, RedirectToHttpIsRefused)
{
    LoopbackListener plain;  // a redirect to plain HTTP points here: it must see no connection
    ASSERT_GT(plain.port(), 0);
    m_peer->route("/api/Device", Route(307, "", plain.url("/Device")));
    std::unique_ptr<QuillonMgr> mgr = NewMgr();
    // A refused redirect counts as a failed request, so Run skips the processing and no event 8
    // follows.
    EXPECT_EQ((std::vector<int>{6}), Run(*mgr, m_peer->url("/api/")));
    EXPECT_FALSE(plain.pending());
}

// Where "Device" goes: after the last slash, with one added when the URL
// has a slash that does not end it; glued on when there is no slash at all.
TEST_F(FirstContact, DeviceUrlTable)
{
    m_peer->route("/api/Device", Route(200, kAnswer));
    m_peer->route("/Device", Route(200, kAnswer));
    struct Row {
        std::string url;
        const char* path;
    };
    // With an empty path the slashes of the scheme still count as slashes that do not end the URL,
    // so one is added and the peer sees "/Device".
    const Row rows[] = {
        {m_peer->url("/api/"), "/api/Device"},
        {m_peer->url("/api"), "/api/Device"},
        {m_peer->url(""), "/Device"},
    };
    for (const Row& row : rows) {
        std::unique_ptr<QuillonMgr> mgr = NewMgr();
        EXPECT_EQ(0, mgr->makeFCSValidateDeviceRequest_Fn(row.url.c_str())) << row.url;
        // The peer is shared by the rows and keeps earlier requests, so the newest one is at the
        // back.
        EXPECT_EQ(row.path, m_peer->requests().back()["path"].asString()) << row.url;
    }
}

TEST_F(FirstContact, LocalFailuresSendEventSixWithoutARequest)
{
    struct Row {
        const char* name;
        std::string url;
        std::string token;
        const char* line;
    };
    const Row rows[] = {
        {"empty URL", "", m_token, "ERROR: Empty Device Endpoint URL"},
        {"token of 4096 bytes is not kept", m_peer->url("/api/"), std::string(4096, 't'),
         "couldn't read device certificate from the 3rd party file"},
        {"token that does not decrypt", m_peer->url("/api/"), std::string(64, 't'),
         "ERROR: failed to send request to Device FCS - decryption error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_log.Clear();
        // Built by hand because NewMgr expects the token to be accepted, while the 4096 byte token
        // is refused. That refusal shows up later, as a missing certificate when the request is
        // made.
        QuillonMgr mgr(m_ca.caCert().c_str(), "", "");
        mgr.setDeviceDump(kDeviceDump, strlen(kDeviceDump));
        mgr.setDeviceToken(row.token.data(), static_cast<int>(row.token.size()));
        EventTap tap;
        EXPECT_EQ(-1, mgr.makeFCSValidateDeviceRequest_Fn(row.url.c_str()));
        EXPECT_EQ((std::vector<int>{6}), tap.numbers({5, 6, 7, 8}));
        EXPECT_TRUE(m_log.Contains(row.line));
        // Nothing was answered, so processing it fails with event 8.
        mgr.processFCSResponseAndConnToQuillon_FN();
        // Reading the tap does not empty it: the 6 seen above is still there, now followed by 8.
        EXPECT_EQ((std::vector<int>{6, 8}), tap.numbers({5, 6, 7, 8}));
    }
    EXPECT_TRUE(m_peer->requests().empty());
}

TEST(QuillonRegistration, StateNames)
{
    EXPECT_STREQ("REGISTRATION_SUCCESSFUL", QuillonRegistrationStateName(0));
    EXPECT_STREQ("DEVICE_INVALID", QuillonRegistrationStateName(9));
    EXPECT_STREQ("REGISTRATION_PENDING", QuillonRegistrationStateName(11));
    // 12, the state before any status has been read, has no name, so a caller must be ready for a
    // null pointer.
    EXPECT_EQ(nullptr, QuillonRegistrationStateName(12));
    EXPECT_EQ(nullptr, QuillonRegistrationStateName(-1));
}

}  // namespace
