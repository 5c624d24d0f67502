// The SKYQ registration and heartbeat exchanges against a local HTTP server
// that decodes what the client sent with its own BSON reader.
#include <gtest/gtest.h>

#include "cloud/CloudTestEnv.h"
#include "tests/support/MiniBson.h"
#include "cloud/SkyqBson.h"
#include "cloud/SkyqClient.h"
#include "cloud/SkyqCmd.h"
#include "tests/support/SkyqTestServer.h"
#include "link/OemHooks.h"

namespace {
const char kRegistrationLayout[] =
    "ID:2 SchemaVersion:16 RequestType:16 Key:2 Cls:16 Vid:16 Did:2 Ver:2 Build:2 Boot:2 BootReason:2 HostName:2 "
    "Status{Sub:16 QoS:10 MsgId:18 ActType:16 Act:10 Res:16 StatusDescription:2} "
    "Slv{Status:16 Num:16 IpId:16 Host:2} "
    "AppRequest{Cmd:16 TagName:2 Flags:16 FileName:2 FileSize:18 RequestId:16 FileIndex:2} App[]";
const char kHeartbeatLayout[] =
    "ID:2 SchemaVersion:16 RequestType:16 Key:2 Cls:16 Vid:16 Did:2 Ver:2 Build:2 Boot:2 BootReason:2 HostName:2 "
    "Status{Sub:16 QoS:10 MsgId:18 ActType:16 Act:10 Res:16 StatusDescription:2} "
    "Slv{Status:16 Num:16 IpId:16 Host:2} "
    "AppRequest{Cmd:16 TagName:2 Flags:16 FileName:2 FileSize:18 RequestId:16 FileIndex:2} "
    "AppRequest2{Slot:16 UserDefinedMessage[] Cmd:16 TagName:2 Flags:16 FileName:2 FileSize:18 RequestId:16 "
    "FileIndex:2} App[] App21[]";

SkyqTestReply Bson(const std::vector<uint8_t>& body) { return SkyqTestReply{200, "application/bson", body, ""}; }

std::vector<uint8_t> KeyReply(const std::string& key) { return MiniWriter().Str("Key", key).End(); }

// Server documents; with cmd > 0 each also carries "Cmd" (a Con member).
std::vector<uint8_t> ServerList(const std::vector<std::string>& hosts, int cmd = 0)
{
    MiniWriter arr;
    for (size_t i = 0; i < hosts.size(); ++i) {
        MiniWriter m;
        if (cmd > 0)
            m.I32("Cmd", cmd);
        arr.Doc(std::to_string(i), m.Str("Host", hosts[i]).I32("Port", 41794).I32("Secure", 2).End());
    }
    return arr.End();
}

std::vector<uint8_t> ListReply(const std::vector<std::string>& hosts, int interval)
{
    return MiniWriter()
        .Arr("GroupServers", ServerList(hosts))
        .Doc("Reg", MiniWriter().I32("Int", interval).End())
        .End();
}

std::vector<MiniElem> Decoded(const SkyqTestRequest& r)
{
    std::vector<MiniElem> d;
    EXPECT_TRUE(MiniDecode(r.body, &d));
    return d;
}

std::string TextOf(const std::vector<MiniElem>& d, const char* key)
{
    for (const MiniElem& e : d)
        if (e.key == key)
            return e.text;
    return "<absent>";
}

int64_t NumOf(const std::vector<MiniElem>& d, const char* key)
{
    for (const MiniElem& e : d)
        if (e.key == key)
            return e.num;
    return -999;
}

class SkyqHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without one each wait for a request would run out.
        ASSERT_NE(server.Port(), 0) << "no listener on the loopback";
        OEM_Set_SKYQ_UrlPort(server.Port());
        OEM_Set_Cloud_RegistrationUrl(server.Url().c_str());
        SetSKYQProxyUrl(server.Url().c_str());
        SkyqSetKey("");
        TheFakeLink() = FakeLinkCalls();
        g_pCmdHandler = &handler;
    }
    void TearDown() override { g_pCmdHandler = nullptr; }

    SkyqTestServer server;
    CmdHandler handler{FakeLinkOps()};
};
}  // namespace

TEST_F(SkyqHttp, FirstRegistrationPostsEmptyThenKeyedDocumentAndTakesTheServerList)
{
    server.Script(Bson(KeyReply("K-0123456789abcdefXYZ")));
    server.Script(Bson(ListReply({"node1.example", "node2.example"}, 30)));
    EXPECT_EQ(RegisterToSKYQ(false), 1);
    ASSERT_TRUE(server.WaitForRequests(2));
    const auto req = server.Requests();
    for (const SkyqTestRequest& r : req) {
        EXPECT_EQ(r.target, "/skyq");
        EXPECT_NE(r.headers.find("Accept: application/bson\r\n"), std::string::npos);
        EXPECT_NE(r.headers.find("Content-Type: application/bson\r\n"), std::string::npos);
        EXPECT_NE(r.headers.find("SchemaVersion: 21\r\n"), std::string::npos);
    }
    const auto first = Decoded(req[0]);
    EXPECT_EQ(MiniLayout(first), kRegistrationLayout);
    EXPECT_EQ(TextOf(first, "ID"), "00.11.22.33.44.55");
    EXPECT_EQ(NumOf(first, "SchemaVersion"), 21);
    EXPECT_EQ(NumOf(first, "RequestType"), 2);
    EXPECT_EQ(TextOf(first, "Key"), "");
    EXPECT_EQ(NumOf(first, "Cls"), 7);
    EXPECT_EQ(NumOf(first, "Vid"), 2);
    EXPECT_EQ(TextOf(first, "Did"), "LMX2 Display");
    EXPECT_EQ(TextOf(first, "Build"), "00:00:00");
    EXPECT_EQ(TextOf(first, "BootReason"), "power reboot");
    EXPECT_EQ(TextOf(first, "HostName"), "lobby-display");
    EXPECT_EQ(first[13].Find("Status")->num, 2);  // Slv.Status
    const auto keyed = Decoded(req[1]);
    EXPECT_EQ(MiniLayout(keyed), kRegistrationLayout);
    EXPECT_EQ(TextOf(keyed, "Key"), "K-0123456789abcdefXYZ");  // the whole key
    EXPECT_EQ(SkyqKey(), "K-0123456789abc");                   // stored: 15 characters
    EXPECT_EQ(g_nSkyqHeartbeatInterval, 30);
    EXPECT_TRUE(handler.IsNewList());
    ASSERT_TRUE(handler.GetServerCurrent());
    EXPECT_EQ(handler.GetServerCurrent()->host, "node1.example");
    EXPECT_EQ(handler.List().Count(), 2);
}

// A host name longer than can be stored is left out: cut short it could
// still read as a valid name, one the server never sent.
TEST_F(SkyqHttp, RegistrationLeavesOutAServerWhoseHostIsTooLongToStore)
{
    std::string longHost;
    while (longHost.size() <= kSkyqHostTextMax)
        longHost += std::string(50, 'a') + ".";
    longHost += "example";
    server.Script(Bson(KeyReply("k")));
    server.Script(Bson(ListReply({longHost, "node2.example"}, 30)));
    EXPECT_EQ(RegisterToSKYQ(false), 1);
    EXPECT_TRUE(handler.IsNewList());
    EXPECT_EQ(handler.List().Count(), 1);
    ASSERT_TRUE(handler.GetServerCurrent());
    EXPECT_EQ(handler.GetServerCurrent()->host, "node2.example");
}

TEST_F(SkyqHttp, ExhaustedRegistrationSendsTheStoredKeyOnce)
{
    SkyqSetKey("stored-key");
    server.Script(Bson(ListReply({"node3.example"}, 0)));
    EXPECT_EQ(RegisterToSKYQ(true), 1);
    ASSERT_TRUE(server.WaitForRequests(1));
    const auto d = Decoded(server.Requests()[0]);
    EXPECT_EQ(MiniLayout(d), kRegistrationLayout);
    EXPECT_EQ(TextOf(d, "Key"), "stored-key");
    EXPECT_EQ(NumOf(d, "Cls"), 7);
}

TEST_F(SkyqHttp, HeartbeatLayoutAndReplyApplyIntervalUrlsAndCommands)
{
    SkyqSetKey("hb-key");
    const std::string red = server.Url() + "/red";
    server.Script(Bson(MiniWriter()
                           .Str("Key", "hb-key")
                           .I32("ResponseType", 3)
                           .I32("Status", 8)
                           .Doc("Reg", MiniWriter().I32("a", 7).I32("b", 1).Null("c").Str("d", red).End())
                           .Doc("Cmd21", MiniWriter().Arr("Con", ServerList({"n1.example", "n2.example"}, 8)).End())
                           .End()));
    EXPECT_EQ(SendSKYQHeartbeat(), 1);
    ASSERT_TRUE(server.WaitForRequests(1));
    const auto d = Decoded(server.Requests()[0]);
    EXPECT_EQ(MiniLayout(d), kHeartbeatLayout);
    EXPECT_EQ(NumOf(d, "RequestType"), 3);
    EXPECT_EQ(TextOf(d, "Key"), "hb-key");
    EXPECT_EQ(NumOf(d, "Cls"), 0);
    EXPECT_EQ(TextOf(d, "Did"), "");
    EXPECT_EQ(d[12].Find("Res")->num, 8);
    EXPECT_EQ(g_nSkyqHeartbeatInterval, 7);
    EXPECT_EQ(SkyqProxyUrl(), red);
    EXPECT_EQ(std::string(OEM_Cloud_RegistrationUrl()), server.Url());  // null DefUrl changes nothing
    EXPECT_EQ(handler.List().Count(), 2);  // Con of Cmd 8: a new list
}

// Each failure ends the exchange with 0, which the registration thread
// retries after its pause; nothing reaches the command handler.
TEST_F(SkyqHttp, RegistrationFailuresGiveNoRegistration)
{
    std::vector<uint8_t> overlong = KeyReply("k");
    overlong[0] += 4;  // length field beyond the bytes sent
    std::vector<uint8_t> unterminated = KeyReply("k");
    unterminated[unterminated.size() - 2] = 'x';  // string loses its NUL
    const struct {
        const char* name;
        SkyqTestReply first;
        SkyqTestReply second;
        size_t requests;
    } kCases[] = {
        {"status 500", SkyqTestReply{500, "application/bson", KeyReply("k"), ""}, {}, 1},
        {"wrong content type", SkyqTestReply{200, "text/html", KeyReply("k"), ""}, {}, 1},
        {"length beyond body", Bson(overlong), {}, 1},
        {"unterminated string", Bson(unterminated), {}, 1},
        {"not BSON", Bson({'h', 'e', 'l', 'l', 'o'}), {}, 1},
        {"empty key", Bson(MiniWriter().Str("Key", "").Str("Message", "refused").End()), {}, 1},
        {"no key", Bson(MiniWriter().Str("Message", "refused").End()), {}, 1},
        {"no server list", Bson(KeyReply("k")), Bson(MiniWriter().Doc("Reg", MiniWriter().I32("Int", 5).End()).End()), 2},
        {"keyed reply 500", Bson(KeyReply("k")), SkyqTestReply{500, "application/bson", {}, ""}, 2},
    };
    size_t seen = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.Script(c.first);
        if (c.requests > 1)
            server.Script(c.second);
        EXPECT_EQ(RegisterToSKYQ(false), 0);
        seen += c.requests;
        ASSERT_TRUE(server.WaitForRequests(seen));
        EXPECT_EQ(server.Requests().size(), seen);
        EXPECT_FALSE(handler.IsNewList());
    }
}

// A redirect or a reply URL may only lead to another HTTP(S) URL: the
// client never speaks another protocol to where they point (here FTP to the
// same local port, which would be counted as an extra connection).
TEST_F(SkyqHttp, RedirectToOtherProtocolIsRefused)
{
    server.Script(SkyqTestReply{307, "application/bson", {}, "Location: ftp://127.0.0.1/x\r\n"});
    EXPECT_EQ(RegisterToSKYQ(false), 0);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(SkyqHttp, ReplyUrlOfOtherProtocolIsNotPosted)
{
    server.Script(Bson(KeyReply("k")));
    server.Script(Bson(MiniWriter()
                           .Arr("GroupServers", ServerList({"node1.example"}))
                           .Doc("Reg", MiniWriter().I32("Int", 0).Str("RedUrl", "ftp://127.0.0.1/x").End())
                           .End()));
    EXPECT_EQ(RegisterToSKYQ(false), 1);
    EXPECT_EQ(SendSKYQHeartbeat(), 0);
    EXPECT_EQ(server.Accepted(), 2);
}
