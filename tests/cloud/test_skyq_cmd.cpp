// The SKYQ command handler against fakes of the link operations: the choice
// of server and the attempts on each, the commands that are refused, the
// redirect, close, close-all and reboot commands, and the request files a
// pass of the connection thread looks at while no link is up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "cloud/CloudTestEnv.h"
#include "cloud/SkyqCmd.h"
#include "support/TempRoot.h"

namespace {
const int kPort = 41794;

ServerRef Server(const std::string& host, int port = kPort, int secure = 2)
{
    return std::make_shared<ServerInfo>(ServerInfo{host, port, secure});
}

SkyqCommand Command(int type, const std::vector<std::string>& hosts, int port = kPort)
{
    SkyqCommand c;
    c.type = type;
    for (const std::string& h : hosts)
        c.servers.push_back(Server(h, port));
    c.count = (int)hosts.size();
    return c;
}

// The fake resolves a name to 10.0.0.<length of the name>.
std::string Target(const std::string& host, int port = kPort, int secure = 1)
{
    return "10.0.0." + std::to_string(host.size()) + ":" + std::to_string(port) + ":" + std::to_string(secure);
}

class SkyqCmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        TheFakeLink() = FakeLinkCalls();
        handler.SetRequestDir(root.path());
    }

    int Run(int type, const std::vector<std::string>& hosts, int port = kPort)
    {
        SkyqCommand c = Command(type, hosts, port);
        return handler.ProcessCmd(&c);
    }

    // One pass of the connection thread: an attempt when one is due.
    bool Pass()
    {
        if (handler.IsTcpConnectionEstablished() != 0)
            return false;
        handler.MakeTcpConnection();
        return true;
    }

    // A list of the hosts and an open link to the first of them.
    void Connected(const std::vector<std::string>& hosts)
    {
        ASSERT_EQ(Run(SKYQ_CMD_NEW_LIST, hosts), 1);
        TheFakeLink().connectSucceeds = true;
        ASSERT_TRUE(Pass());
        ASSERT_EQ(handler.GetConnState(), eCONN_CONNECTED);
        TheFakeLink().hostConnected = 1;
    }

    void WriteRequest(const char* name, const std::string& text)
    {
        FILE* f = fopen((root.path() + "/" + name).c_str(), "w");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
    }
    bool RequestExists(const char* name) { return access((root.path() + "/" + name).c_str(), F_OK) == 0; }

    std::string CurrentHost()
    {
        const ServerRef s = handler.GetServerCurrent();
        return s ? s->host : "<none>";
    }

    TempRoot root{"skyqcmd"};
    CmdHandler handler{FakeLinkOps()};
};
}  // namespace

TEST_F(SkyqCmd, NewListGivesFiveAttemptsPerServerInOrderThenAsksForRegistration)
{
    ASSERT_EQ(Run(SKYQ_CMD_NEW_LIST, {"a.example", "bb.example", "ccc.example"}), 1);
    EXPECT_TRUE(handler.IsNewList());
    EXPECT_EQ(CurrentHost(), "a.example");
    int passes = 0;
    while (Pass() && passes < 100)
        ++passes;
    std::vector<std::string> want;
    for (const char* h : {"a.example", "bb.example", "ccc.example"})
        want.insert(want.end(), 5, Target(h, kPort, 1));
    EXPECT_EQ(TheFakeLink().connects, want);
    EXPECT_EQ(handler.GetConnState(), eCONN_NOT_WANTED);
    EXPECT_TRUE(handler.IsExhausted());
    EXPECT_EQ(handler.GetAttempts(), 0);
    EXPECT_EQ(handler.GetBackoffMs(), 8000);
    EXPECT_EQ(handler.IsTcpConnectionEstablished(), 1);  // nothing more until registered again
}

TEST_F(SkyqCmd, ALinkFoundDownIsFreedAndTheAttemptsResumeOnTheSameServer)
{
    Connected({"a.example", "bb.example"});
    EXPECT_EQ(handler.IsTcpConnectionEstablished(), 1);
    EXPECT_EQ(handler.GetBackoffMs(), 16000);
    EXPECT_EQ(TheFakeLink().frees, 0);
    TheFakeLink().hostConnected = 0;
    TheFakeLink().connectSucceeds = false;
    EXPECT_TRUE(Pass());
    EXPECT_EQ(TheFakeLink().frees, 1);
    EXPECT_EQ(handler.GetConnState(), eCONN_DISCONNECTED);
    EXPECT_EQ(CurrentHost(), "a.example");
    EXPECT_EQ(TheFakeLink().connects.back(), Target("a.example", kPort, 1));
}

TEST_F(SkyqCmd, MalformedCommandsAreRefusedWhole)
{
    const std::vector<std::string> eleven(11, "x.example");
    const struct {
        const char* what;
        int type;
        std::vector<std::string> hosts;
    } kCases[] = {
        {"redirect without a server", SKYQ_CMD_REDIRECT, {}},
        {"redirect to two servers", SKYQ_CMD_REDIRECT, {"x.example", "y.example"}},
        {"redirect to a host with '_'", SKYQ_CMD_REDIRECT, {"bad_host.example"}},
        {"empty new list", SKYQ_CMD_NEW_LIST, {}},
        {"new list of eleven", SKYQ_CMD_NEW_LIST, eleven},
        {"new list with a host ending in '-'", SKYQ_CMD_NEW_LIST, {"x.example", "y-"}},
        {"new list with an empty host", SKYQ_CMD_NEW_LIST, {""}},
        {"new list with a 254-character host", SKYQ_CMD_NEW_LIST, {std::string(254, 'h')}},
    };
    ASSERT_EQ(Run(SKYQ_CMD_NEW_LIST, {"a.example"}), 1);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(c.type, c.hosts), 0);
        EXPECT_EQ(handler.List().Count(), 1);
        EXPECT_EQ(CurrentHost(), "a.example");
        EXPECT_FALSE(handler.GetServerRedirectHttp());
    }
    EXPECT_EQ(handler.ProcessCmd(nullptr), 0);
    EXPECT_EQ(Run(7, {"x.example"}), 1);  // unknown: taken, nothing done
    EXPECT_EQ(CurrentHost(), "a.example");
}

TEST_F(SkyqCmd, RedirectToANewServerPutsItFirstAndClosesTheOpenLink)
{
    Connected({"a.example", "bb.example"});
    ASSERT_EQ(Run(SKYQ_CMD_REDIRECT, {"zzzz.example"}, 5000), 1);
    EXPECT_EQ(TheFakeLink().frees, 1);
    EXPECT_EQ(handler.GetConnState(), eCONN_DISCONNECTED);
    EXPECT_EQ(handler.List().FindServerIndex("zzzz.example", 5000), 1);
    EXPECT_EQ(handler.List().Count(), 3);
    EXPECT_EQ(CurrentHost(), "zzzz.example");
    ASSERT_TRUE(handler.GetServerRedirectHttp());
    EXPECT_EQ(handler.GetServerRedirectHttp()->port, 5000);
    TheFakeLink().hostConnected = 0;
    EXPECT_TRUE(Pass());
    EXPECT_EQ(TheFakeLink().connects.back(), Target("zzzz.example", 5000, 1));
}

TEST_F(SkyqCmd, RedirectToTheCurrentServerLeavesTheLinkOpen)
{
    Connected({"a.example", "bb.example"});
    ASSERT_EQ(Run(SKYQ_CMD_REDIRECT, {"a.example"}), 1);
    EXPECT_EQ(TheFakeLink().frees, 0);
    EXPECT_EQ(handler.GetConnState(), eCONN_CONNECTED);
    EXPECT_EQ(handler.List().FindServerIndex("a.example", kPort), 1);
    EXPECT_EQ(handler.List().Count(), 2);
}

TEST_F(SkyqCmd, CloseNamesTheServerByALeadingPartOfItsHostAndItsPort)
{
    const struct {
        const char* host;
        int port;
        bool closes;
    } kCases[] = {
        {"a.example", kPort, true},
        {"a.exa", kPort, true},
        {"a", kPort, true},
        {"a.example", kPort + 1, false},
        {"b.example", kPort, false},
        {"a.example.org", kPort, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.host + std::string(":") + std::to_string(c.port));
        TheFakeLink() = FakeLinkCalls();
        CmdHandler h(FakeLinkOps());
        SkyqCommand list = Command(SKYQ_CMD_NEW_LIST, {"a.example"});
        ASSERT_EQ(h.ProcessCmd(&list), 1);
        TheFakeLink().connectSucceeds = true;
        ASSERT_EQ(h.MakeTcpConnection(), 0);
        SkyqCommand close = Command(SKYQ_CMD_CLOSE, {c.host}, c.port);
        EXPECT_EQ(h.ProcessCmd(&close), 1);
        EXPECT_EQ(TheFakeLink().frees, c.closes ? 1 : 0);
        EXPECT_EQ(h.GetConnState(), c.closes ? eCONN_DISCONNECTED : eCONN_CONNECTED);
    }
}

TEST_F(SkyqCmd, CloseAllClosesTheLinkWhateverServerItNamesButNeedsOne)
{
    Connected({"a.example"});
    ASSERT_EQ(Run(SKYQ_CMD_CLOSE_ALL, {}), 1);
    EXPECT_EQ(TheFakeLink().frees, 0);
    EXPECT_EQ(handler.GetConnState(), eCONN_CONNECTED);
    ASSERT_EQ(Run(SKYQ_CMD_CLOSE_ALL, {"unrelated.example"}, 1), 1);
    EXPECT_EQ(TheFakeLink().frees, 1);
    EXPECT_EQ(handler.GetConnState(), eCONN_DISCONNECTED);
}

TEST_F(SkyqCmd, AfterARebootCommandNothingMoreIsExecutedInTheRun)
{
    Connected({"a.example"});
    ASSERT_EQ(Run(SKYQ_CMD_REBOOT, {}), 1);
    EXPECT_TRUE(handler.GetActionFlags().Reboot);
    EXPECT_EQ(TheFakeLink().frees, 0);  // recorded, not executed
    ASSERT_EQ(Run(SKYQ_CMD_REDIRECT, {"zzzz.example"}), 1);
    ASSERT_EQ(Run(SKYQ_CMD_CLOSE_ALL, {"a.example"}), 1);
    EXPECT_EQ(TheFakeLink().frees, 0);
    EXPECT_EQ(CurrentHost(), "a.example");
    const SkyqActionFlags f = handler.GetActionFlags();
    EXPECT_TRUE(f.Reboot && f.Disconnect && f.NewConnHttp);
}

TEST_F(SkyqCmd, RedirectRequestFileNamesTheNextServerAndIsDeleted)
{
    Connected({"a.example"});
    WriteRequest("lnpredirect", "redir.example 6000 1\n");
    TheFakeLink().hostConnected = 0;
    TheFakeLink().connectSucceeds = false;
    EXPECT_TRUE(Pass());
    EXPECT_FALSE(RequestExists("lnpredirect"));
    const ServerRef r = handler.GetServerRedirectLnp();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "redir.example");
    EXPECT_EQ(r->port, 6000);
    EXPECT_EQ(r->secure, 1);
    EXPECT_EQ(handler.List().FindServerIndex("redir.example", 6000), 1);
    EXPECT_EQ(CurrentHost(), "a.example");  // acted on with the next command
    ASSERT_EQ(Run(SKYQ_CMD_CLOSE, {"other.example"}), 1);
    EXPECT_EQ(CurrentHost(), "redir.example");
    EXPECT_TRUE(Pass());
    EXPECT_EQ(TheFakeLink().connects.back(), Target("redir.example", 6000, 0));
}

TEST_F(SkyqCmd, RedirectRequestFileWithAnUnusableHostIsDeletedAndChangesNothing)
{
    const struct {
        const char* what;
        std::string text;
    } kCases[] = {
        {"the current server", "a.example 41794 2\n"},
        {"a host with '/'", "../etc/x 6000 1\n"},
        {"a host with '_'", "bad_host 6000 1\n"},
        {"a host longer than 249 characters", std::string(300, 'h') + " 6000 1\n"},
        {"a host of 250 characters", std::string(250, 'h') + " 6000 1\n"},
    };
    Connected({"a.example"});
    TheFakeLink().hostConnected = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        WriteRequest("lnpredirect", c.text);
        handler.IsTcpConnectionEstablished();
        EXPECT_FALSE(RequestExists("lnpredirect"));
        EXPECT_EQ(handler.List().Count(), 1);
        ASSERT_EQ(Run(SKYQ_CMD_CLOSE, {"other.example"}), 1);
        EXPECT_EQ(CurrentHost(), "a.example");
    }
}

TEST_F(SkyqCmd, RedirectRequestFileTakesAHostOfExactly249Characters)
{
    const std::string host(249, 'h');
    ASSERT_EQ(Run(SKYQ_CMD_NEW_LIST, {"a.example"}), 1);
    WriteRequest("lnpredirect", host + " 6000 1\n");
    handler.IsTcpConnectionEstablished();
    ASSERT_TRUE(handler.GetServerRedirectLnp());
    EXPECT_EQ(handler.GetServerRedirectLnp()->host, host);
}

TEST_F(SkyqCmd, RegistrationRequestFileEndsTheAttemptsWhileTheLinkIsDown)
{
    ASSERT_EQ(Run(SKYQ_CMD_NEW_LIST, {"a.example"}), 1);
    EXPECT_TRUE(Pass());
    WriteRequest("lnpregistration", "anything");
    EXPECT_EQ(handler.IsTcpConnectionEstablished(), 1);
    EXPECT_FALSE(RequestExists("lnpregistration"));
    EXPECT_EQ(handler.GetConnState(), eCONN_NOT_WANTED);
    EXPECT_TRUE(handler.IsExhausted());
    EXPECT_EQ(handler.GetBackoffMs(), 8000);
    // A new list brings the wish for a link back.
    ASSERT_EQ(Run(SKYQ_CMD_NEW_LIST, {"bb.example"}), 1);
    EXPECT_EQ(handler.GetConnState(), eCONN_DISCONNECTED);
    EXPECT_EQ(CurrentHost(), "bb.example");
}

TEST_F(SkyqCmd, AFailedLookupAimsTheAttemptsAtNoAddress)
{
    struct NoLookup {
        static uint32_t Resolve(const char*) { return 0; }
    };
    SkyqLinkOps ops = FakeLinkOps();
    ops.resolve = NoLookup::Resolve;
    CmdHandler h(ops);
    SkyqCommand list = Command(SKYQ_CMD_NEW_LIST, {"a.example"});
    ASSERT_EQ(h.ProcessCmd(&list), 1);
    EXPECT_EQ(h.GetIPRemote(), 0xFFFFFFFFu);
    h.MakeTcpConnection();
    EXPECT_EQ(TheFakeLink().connects.back(), "255.255.255.255:41794:1");
}
