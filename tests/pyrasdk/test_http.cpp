#include "pyrasdk/PyraHttp.h"

#include "tests/support/HttpsPeer.h"
#include "LogCapture.h"
#include "support/DeviceToken.h"
#include "support/LoopbackListener.h"
#include "DeviceInfoText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace {

TEST(HttpProxyIdentity, CidFromMacAndFailures)
{
    LogCapture log;
    struct Row {
        const char* mac;
        const char* cid;  // nullptr: the build fails
    };
    const Row rows[] = {
        {"00:1A:2B:3C:4D:5E", "00-1A-2B-3C-4D-5E_-1"},
        {"00.1A.2B.3C.4D.5E", "00-1A-2B-3C-4D-5E_-1"},
        {"001A2B3C4D5E", nullptr},
        {"00:1A:2B:3C:4D:5E:", nullptr},
    };
    for (const Row& row : rows) {
        std::string info = std::string(R"({"MacAddress":")") + row.mac + "\"}";
        HTTPProxy proxy("");
        proxy.bindDeviceInfo(&info);
        char buffer[512];
        EXPECT_EQ(row.cid != nullptr, proxy.buildQuillonFirstContactRequest(buffer, sizeof(buffer))) << row.mac;
        if (row.cid) {
            EXPECT_EQ(row.cid, proxy.cid());
        }
    }
    HTTPProxy unbound("");
    char buffer[512];
    EXPECT_FALSE(unbound.buildQuillonFirstContactRequest(buffer, sizeof(buffer)));
    EXPECT_TRUE(log.Contains("HTTPProxy failed to read 'DeviceInfo' from system"));
}

TEST(HttpProxyIdentity, BodyHasElevenMembersInOrderAndIsNeverCut)
{
    LogCapture log;
    std::string info = kDeviceInfo;
    HTTPProxy proxy("");
    proxy.bindDeviceInfo(&info);
    char buffer[512];
    ASSERT_TRUE(proxy.buildQuillonFirstContactRequest(buffer, sizeof(buffer)));
    EXPECT_STREQ(kExpectedBody, buffer);
    // A body that does not fit whole is refused, not cut into invalid JSON.
    const size_t len = strlen(kExpectedBody);
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_FALSE(proxy.buildQuillonFirstContactRequest(buffer, static_cast<unsigned>(len)));
    EXPECT_EQ('x', buffer[0]);
    EXPECT_TRUE(proxy.buildQuillonFirstContactRequest(buffer, static_cast<unsigned>(len + 1)));
    EXPECT_STREQ(kExpectedBody, buffer);
}

TEST(HttpProxyTrace, SentHeadersLoseQueryAndSecretValues)
{
    struct Row {
        int kind;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {0, "Connected", "* Connected"},
        {1, "HTTP/1.1 200 OK\r\n", "< HTTP/1.1 200 OK\r\n"},
        {2, "PUT /logs/a.tgz?sig=SECRET&se=1 HTTP/1.1\r\nHost: h\r\nx-upload-token: SECRET\r\nAccept: */*\r\n\r\n",
         "> PUT /logs/a.tgz HTTP/1.1\r\nHost: h\r\nx-upload-token: ...\r\nAccept: */*\r\n\r\n"},
        {3, "body", ""},
        {4, "body", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.out, PyraCurlTraceText(row.kind, row.in.data(), row.in.size())) << row.kind;
    EXPECT_EQ("", PyraCurlTraceText(0, nullptr, 3));
    const std::string big(5000, 'a');
    EXPECT_EQ(2 + 2559u, PyraCurlTraceText(0, big.data(), big.size()).size());
}

class HttpsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_ca.ok());
        m_server = m_ca.issue("server", "IP:127.0.0.1");
        m_device = m_ca.issue("device", "DNS:device");
        ASSERT_FALSE(m_server.empty());
        ASSERT_FALSE(m_device.empty());
        m_pem = ReadWhole(m_device + ".both");
        m_peer.reset(new HttpsPeer(m_ca, m_server));
        ASSERT_GT(m_peer->port(), 0);
    }
    bool Post(const std::string& url, std::string& answer, unsigned size = 5120, const char* pem = "")
    {
        std::string body = kExpectedBody;
        std::vector<char> response(size, 'x');
        const bool ok = m_proxy.sendJsonRequest(url.c_str(), &body[0], static_cast<unsigned>(body.size()),
                                                response.data(), size, pem ? (*pem ? pem : m_pem.c_str()) : nullptr);
        answer = ok ? std::string(response.data()) : std::string();
        return ok;
    }
    LogCapture m_log;
    TestCa m_ca;
    std::string m_server, m_device, m_pem;
    std::unique_ptr<HttpsPeer> m_peer;
    HTTPProxy_sub m_proxy{m_ca.caCert().c_str()};
};

TEST_F(HttpsFixture, FirstContactPostIsExactAndPresentsTheDeviceCertificate)
{
    Json::Value answer;
    answer["status"] = 200;
    answer["body"] = R"({"Cid":"c","Enabled":true})";
    m_peer->route("/api/Device", answer);
    std::string got;
    ASSERT_TRUE(Post(m_peer->url("/api/Device"), got));
    EXPECT_EQ(R"({"Cid":"c","Enabled":true})", got);
    const std::vector<Json::Value> reqs = m_peer->requests();
    ASSERT_EQ(1u, reqs.size());
    ExpectJsonPost(reqs[0], "/api/Device", kExpectedBody, "device");
}

TEST_F(HttpsFixture, AnswerTable)
{
    Json::Value big;
    big["status"] = 200;
    big["body"] = std::string(7000, 'b');
    m_peer->route("/big", big);
    Json::Value missing;
    missing["status"] = 404;
    m_peer->route("/gone", missing);
    std::string got;
    ASSERT_TRUE(Post(m_peer->url("/big"), got));
    EXPECT_EQ(std::string(5119, 'b'), got);
    EXPECT_FALSE(Post(m_peer->url("/gone"), got));
    EXPECT_TRUE(m_log.Contains("curl_easy_perform() failed on payload"));
    // No client certificate: the transfer fails before a request is sent.
    const size_t before = m_peer->requests().size();
    EXPECT_FALSE(Post(m_peer->url("/big"), got, 5120, nullptr));
    EXPECT_TRUE(m_log.Contains("HTTPProxy_sub::mypem is NULL"));
    EXPECT_EQ(before, m_peer->requests().size());
    // Plain HTTP is never spoken, not even as the first URL.
    EXPECT_FALSE(Post("http://127.0.0.1:" + std::to_string(m_peer->port()) + "/big", got));
}

TEST_F(HttpsFixture, RedirectToHttpsIsFollowedWithTheCertificateAgain)
{
    HttpsPeer target(m_ca, m_server);
    ASSERT_GT(target.port(), 0);
    Json::Value ok;
    ok["status"] = 200;
    ok["body"] = "{}";
    target.route("/moved/Device", ok);
    Json::Value redirect;
    redirect["status"] = 307;
    redirect["location"] = target.url("/moved/Device");
    m_peer->route("/api/Device", redirect);
    std::string got;
    ASSERT_TRUE(Post(m_peer->url("/api/Device"), got));
    EXPECT_EQ("{}", got);
    const std::vector<Json::Value> reqs = target.requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST", reqs[0]["method"].asString());
    EXPECT_EQ(kExpectedBody, reqs[0]["body"].asString());
    EXPECT_EQ("device", reqs[0]["cn"].asString());
}

TEST_F(HttpsFixture, RedirectToHttpIsRefused)
{
    LoopbackListener plain;  // a redirect to plain HTTP points here: it must see no connection
    ASSERT_GT(plain.port(), 0);
    Json::Value redirect;
    redirect["status"] = 307;
    redirect["location"] = plain.url("/Device");
    m_peer->route("/api/Device", redirect);
    std::string got;
    EXPECT_FALSE(Post(m_peer->url("/api/Device"), got));
    EXPECT_FALSE(plain.pending());
}

TEST_F(HttpsFixture, UploadPutsTheFileWithHeadersAndLogsNoSecret)
{
    // The storage server asks for no client certificate; the upload has none.
    m_peer.reset(new HttpsPeer(m_ca, m_server, false));
    const std::string path = m_ca.dir() + "/logs.tgz";
    std::ofstream(path, std::ios::binary) << "archive-bytes";
    Json::Value created;
    created["status"] = 201;
    m_peer->route("/logs/a.tgz", created);
    Json::Value headers(Json::arrayValue);
    headers[0]["Name"] = "X-Kind";
    headers[0]["Value"] = "block";
    headers[1]["Name"] = "x-upload-token";
    headers[1]["Value"] = "TOKEN-SECRET";
    headers[2]["Name"] = "X-Skipped";
    std::string p = path;
    ASSERT_TRUE(m_proxy.uploadFileToUrl(m_peer->url("/logs/a.tgz?sig=URL-SECRET").c_str(), &p[0], headers));
    const std::vector<Json::Value> reqs = m_peer->requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("PUT", reqs[0]["method"].asString());
    EXPECT_EQ("archive-bytes", reqs[0]["body"].asString());
    EXPECT_EQ("block", Header(reqs[0], "X-Kind"));
    EXPECT_EQ("TOKEN-SECRET", Header(reqs[0], "x-upload-token"));
    EXPECT_EQ("<none>", Header(reqs[0], "X-Skipped"));
    EXPECT_TRUE(m_log.Contains("uploadFileToUrl appending header: X-Kind:"));
    for (const std::string& piece : m_log.Pieces()) {
        EXPECT_EQ(std::string::npos, piece.find("TOKEN-SECRET")) << piece;
        EXPECT_EQ(std::string::npos, piece.find("URL-SECRET")) << piece;
    }
    std::string none = m_ca.dir() + "/none";
    EXPECT_FALSE(m_proxy.uploadFileToUrl(m_peer->url("/logs/a.tgz").c_str(), &none[0], headers));
}

TEST_F(HttpsFixture, UploadToAStalledServerGivesUp)
{
    m_peer.reset(new HttpsPeer(m_ca, m_server, false));
    const std::string path = m_ca.dir() + "/logs.tgz";
    std::ofstream(path, std::ios::binary) << "archive-bytes";
    Json::Value stall;
    stall["stall"] = true;
    m_peer->route("/logs/a.tgz", stall);
    m_proxy.setUploadStallSeconds(1);
    std::string p = path;
    EXPECT_FALSE(m_proxy.uploadFileToUrl(m_peer->url("/logs/a.tgz").c_str(), &p[0], Json::Value()));
}

}  // namespace
