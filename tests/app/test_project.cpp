// The application object, the network-to-display callback and the watchdog.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "app/Project.h"
#include "base/DeviceRoot.h"
#include "base/SerialMessage.h"
#include "support/DisplaySimulator.h"
#include "tests/app/FakeLower.h"
#include "tests/support/AppTestRoot.h"
#include "tests/support/MyStringText.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The final true asks for the status character before the data, so "V0" stands for the same kind
// of frame that the link status tests expect at the display.
Bytes NoticeWithStatus(const std::string& data)
{
    unsigned char out[kDisplayFrameMaxLen];
    int n = BuildModuleNotice(out, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size()), true);
    return Bytes(out, out + n);
}

// A project on a device root whose /dev/ttyS0 is the display simulator.
class ProjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here skips the test body but TearDown still runs; project is then null,
        // and deleting null does nothing.
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(display.Ok());
        ASSERT_TRUE(display.LinkAs(DevicePath("/dev/ttyS0")));
    }
    void TearDown() override
    {
        // Cleared before the delete so that the global does not point at a destroyed project,
        // which the callback would otherwise use in a later test.
        g_pProject = nullptr;
        delete project;
    }
    // Construction is left to each test because the constructor reads the MAC listing and the
    // settings, so fixtures must be in place first. Call it once per test: a second call would
    // overwrite the pointer and lose the first project.
    CProject& Make()
    {
        project = new CProject();
        return *project;
    }
    // Every message waiting on the send queue, taken off it.
    std::vector<Bytes> TakeQueued()
    {
        std::vector<Bytes> out;
        // TakeTx gives null once the queue is empty, which ends the loop. Each message taken
        // belongs to the caller, so its bytes are copied out before it is deleted.
        while (SerialMessage* m = project->m_comm.TakeTx()) {
            out.emplace_back(m->data, m->data + m->length);
            delete m;
        }
        return out;
    }

    AppTestRoot root;
    DisplaySimulator display;
    CProject* project = nullptr;
};

TEST_F(ProjectTest, FreshObject)
{
    root.Fixture("ifconfig", BusyBoxListing());
    // The model name has to be committed before Make(), since the beacon text checked below is put
    // together during construction.
    ASSERT_EQ(system("uci set system.@system[0].modelname=X && uci commit"), 0);
    CProject& p = Make();
    EXPECT_EQ(p.m_nBaud, 9600);
    EXPECT_EQ(p.m_nMyIP_ID, 1);
    EXPECT_EQ(p.m_nServiceMask, 0);
    EXPECT_EQ(p.m_bDisplayStandby, 0);
    EXPECT_EQ(p.m_bNetControl, 1);
    EXPECT_EQ(p.m_bAmxBeacon, 1);
    EXPECT_EQ(p.m_bNeedCheckAuthorIn, 0);
    EXPECT_EQ(MyStringText(p.m_strUserIn), "lumaro");
    EXPECT_FALSE(p.m_strPwdIn.IsEmpty());  // the built-in default
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(p.m_aIncomeClient[i].m_nSlot, i);
    }
    EXPECT_EQ(MyStringText(p.m_strMac), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(MyStringText(p.m_strMacHex), "001A2B3C4D5E");
    EXPECT_EQ(MyStringText(p.m_strModelName), "X");
    EXPECT_EQ(MyStringText(p.m_strAmxBeacon),
              "AMXB<-SDKClass=Monitor><-Make=KDM><-GUID=KDM_LCD><-Model=X><-UUID=00:1A:2B:3C:4D:5E>\r");
    // Construction registered the network-to-display callback.
    EXPECT_EQ(g_fakeNetToComCallback, reinterpret_cast<void*>(&NetDataToComCallback));
}

TEST_F(ProjectTest, NoMacAndNoModel)
{
    // A loopback entry carries no hardware address, so both MAC texts stay empty. The beacon still
    // keeps its Model and UUID fields, with nothing after the equals signs.
    root.Fixture("ifconfig", "lo        Link encap:Local Loopback\n");
    ASSERT_EQ(system("uci delete system.@system[0].modelname && uci commit"), 0);
    CProject& p = Make();
    EXPECT_EQ(MyStringText(p.m_strMac), "");
    EXPECT_EQ(MyStringText(p.m_strMacHex), "");
    EXPECT_EQ(MyStringText(p.m_strAmxBeacon),
              "AMXB<-SDKClass=Monitor><-Make=KDM><-GUID=KDM_LCD><-Model=><-UUID=>\r");
}

TEST_F(ProjectTest, CredentialsAreSettings)
{
    // The doubled quote is not an escape: 'it' and 's' are two quoted pieces that join into one
    // value, so the expected text is "its" without an apostrophe.
    root.write("/etc/config/gwconf", "config inbound\n\toption user 'admin'\n"
                                     "\toption password 'it''s'\n");
    CProject& p = Make();
    EXPECT_EQ(MyStringText(p.m_strUserIn), "admin");
    EXPECT_EQ(MyStringText(p.m_strPwdIn), "its");
}

TEST_F(ProjectTest, ChangingTextsGoThroughTheLock)
{
    CProject& p = Make();
    p.SetText(&CProject::m_strDispModel, "LMX2");
    EXPECT_EQ(MyStringText(p.GetText(&CProject::m_strDispModel)), "LMX2");
    // A null text is accepted and empties the field rather than leaving "LMX2" in place.
    p.SetText(&CProject::m_strDispModel, nullptr);
    EXPECT_EQ(MyStringText(p.GetText(&CProject::m_strDispModel)), "");
}

TEST_F(ProjectTest, FramesForTheDisplayAreQueuedUpTo512Bytes)
{
    // One byte more than the largest accepted frame, so the same buffer serves both sides of the
    // limit: 512 is queued whole, 513 is dropped whole rather than shortened.
    Bytes data(513);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(NetDataToComCallback(data.data(), 5), 0);  // before g_pProject: nothing
    CProject& p = Make();
    // Shows that the call made before there was a project was discarded, not held back for later
    // delivery.
    EXPECT_TRUE(TakeQueued().empty());
    g_pProject = &p;

    EXPECT_EQ(NetDataToComCallback(data.data(), 512), 0);
    std::vector<Bytes> q = TakeQueued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0], Bytes(data.begin(), data.begin() + 512));

    // The flag file has to exist before the call, as the drop is seen only through the logged
    // line; the return value is 0 in either case.
    root.touch("/root/lnp_debug_error");
    testing::internal::CaptureStdout();
    EXPECT_EQ(NetDataToComCallback(data.data(), 513), 0);
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(TakeQueued().empty());
    EXPECT_NE(logged.find("513 bytes dropped"), std::string::npos) << logged;

    // Length zero counts as data, not as an event: an empty message is queued. Only negative
    // lengths are link events.
    EXPECT_EQ(NetDataToComCallback(data.data(), 0), 0);
    q = TakeQueued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].empty());

    // Order is kept.
    NetDataToComCallback(data.data(), 3);
    // Five bytes in two calls stay two messages of 3 and 2; the queue does not merge them.
    NetDataToComCallback(data.data() + 3, 2);
    q = TakeQueued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].size(), 3u);
    EXPECT_EQ(q[1].size(), 2u);
}

// A negative length turns the callback into an event code and the data pointer may be null. Codes
// -1 and -2 lead to a shutdown report when the display is in standby, while -3 and -4 send the
// link status to the display.
TEST_F(ProjectTest, LinkEvents)
{
    CProject& p = Make();
    g_pProject = &p;
    g_fakeOrvaneLinks = g_fakeQeltraLinks = g_fakeLumaroSysLinks = 0;
    // The fake's counter is global and may already have been raised by other tests, so only the
    // difference from this starting value is checked.
    int reports = g_fakeShutDownReports;

    NetDataToComCallback(nullptr, -1);  // display on: nothing
    EXPECT_EQ(g_fakeShutDownReports, reports);
    p.m_bDisplayStandby = 1;
    NetDataToComCallback(nullptr, -1);
    NetDataToComCallback(nullptr, -2);
    EXPECT_EQ(g_fakeShutDownReports, reports + 2);
    EXPECT_EQ(g_fakeShutDownPort, &p.m_comm);
    EXPECT_TRUE(TakeQueued().empty());

    // No check follows directly; a frame sent for -5 would show up in the exact count of two at
    // the end.
    NetDataToComCallback(nullptr, -5);  // unknown event: nothing
    NetDataToComCallback(nullptr, -3);  // a link went down: the link status
    ASSERT_TRUE(display.WaitForFrames(1, 3000));
    // The digit is 0 because a fresh project has no service enabled and the fake link counts were
    // set to zero above.
    EXPECT_EQ(display.Frames()[0].bytes, NoticeWithStatus("V0"));
    NetDataToComCallback(nullptr, -4);
    ASSERT_TRUE(display.WaitForFrames(2, 3000));
    EXPECT_EQ(display.Frames().size(), 2u);
}

TEST_F(ProjectTest, LongNoticeIsCutToTheLargestFrame)
{
    CProject& p = Make();
    const std::string name(400, 'n');
    root.touch("/root/lnp_debug_error");
    testing::internal::CaptureStdout();
    // The return value is the length of the frame written, not of the 400 bytes passed in.
    int written = p.SendDisplayCmd(reinterpret_cast<const unsigned char*>(name.data()), 400, false);
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, kDisplayFrameMaxLen);
    EXPECT_NE(logged.find("cut"), std::string::npos) << logged;
    ASSERT_TRUE(display.WaitForFrames(1, 3000));
    const Bytes got = display.Frames()[0].bytes;
    ASSERT_EQ(got.size(), static_cast<size_t>(kDisplayFrameMaxLen));
    DisplayFrameView view;
    // Cutting has to happen before the frame is closed: the shortened frame must still parse as
    // complete, which chopping its tail off would prevent.
    EXPECT_EQ(ParseDisplayFrame(got.data(), static_cast<int>(got.size()), &view), 1);
}

TEST_F(ProjectTest, LinkStatusDigit)
{
    // The expected digits fit a hexadecimal sum: 1 for a Lumaro service, 2 for SVC_PYRACLOUD, 4
    // for any link, and 8 for SVC_PYRACLOUD without a link. So cloud plus control gives 2+1+8 = B
    // with no link and 2+1+4 = 7 with one. The last row shows that links count even when neither
    // kind of service is on.
    CProject& p = Make();
    const struct {
        int mask;
        int orvane, qeltra, sys;
        char digit;
    } cases[] = {
        {0, 0, 0, 0, '0'},
        {SVC_LUMAROCONTROL, 0, 0, 1, '5'},
        {SVC_LUMAROQELTRA, 1, 0, 0, '5'},
        {SVC_LUMAROQELTRASKYQ, 0, 0, 0, '1'},
        {SVC_PYRACLOUD, 0, 0, 0, 'A'},
        {SVC_PYRACLOUD | SVC_LUMAROCONTROL, 0, 0, 0, 'B'},
        {SVC_PYRACLOUD | SVC_LUMAROCONTROL, 0, 1, 0, '7'},
        {SVC_TCPSERVER | SVC_AMX, 1, 1, 1, '4'},
    };
    // The simulator keeps the frames of earlier rows, so the nth row waits for n frames and looks
    // at the last of them.
    size_t n = 0;
    for (auto c : cases) {
        p.m_nServiceMask = c.mask;
        g_fakeOrvaneLinks = c.orvane;
        g_fakeQeltraLinks = c.qeltra;
        g_fakeLumaroSysLinks = c.sys;
        SendStatusToDisplay(&p);
        ++n;
        ASSERT_TRUE(display.WaitForFrames(n, 3000));
        EXPECT_EQ(display.Frames()[n - 1].bytes, NoticeWithStatus(std::string("V") + c.digit)) << c.mask;
    }
    g_fakeOrvaneLinks = g_fakeQeltraLinks = g_fakeLumaroSysLinks = 0;
}

TEST_F(ProjectTest, WatchdogSendsShutdownAfterTheCarrierStayedDown)
{
    CProject& p = Make();
    // 200 seconds back is beyond the watchdog's limit, so in each row only the other conditions
    // decide whether the shutdown goes out.
    const time_t longAgo = time(nullptr) - 200;
    // A missing file is the one case that leaves the timer alone. Content is compared exactly: "0"
    // with a line end does not count as carrier down and restarts the timer just as "1" does.
    const struct {
        const char* name;
        int standby;
        const char* carrier;  // nullptr: no file
        bool data;
        bool sends;
        bool restarts;
    } cases[] = {
        {"display on", 0, "0", false, false, true},
        {"data from the network", 1, "0", true, false, true},
        {"carrier file missing", 1, nullptr, false, false, false},
        {"carrier 0 with line end", 1, "0\n", false, false, true},
        {"carrier 1", 1, "1", false, false, true},
        {"carrier down long enough", 1, "0", false, true, true},
    };
    size_t frames = 0;
    for (auto c : cases) {
        p.m_bDisplayStandby = c.standby;
        if (c.carrier)
            root.write("/tmp/carrier", c.carrier);
        else
            remove(DevicePath("/tmp/carrier").c_str());
        // Set again for each row, because most rows restart the timer and would leave the next one
        // with no elapsed time.
        p.m_tmCarrier.SetTime(longAgo);
        p.CheckActivity(c.data);
        if (c.sends) {
            ++frames;
            ASSERT_TRUE(display.WaitForFrames(frames, 3000)) << c.name;
            // Between 0x21 and 0x0D the frame holds a header, the length "04" (0x02 through 0x03,
            // four bytes), the text "0M" and a check byte. That byte is the XOR of everything from
            // 0x31 through 0x03, here 0x0B.
            EXPECT_EQ(display.Frames().back().bytes,
                      Bytes({0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x30, 0x4D, 0x03, 0x0B, 0x0D}));
        }
        EXPECT_EQ(p.m_tmCarrier.GetTime() != longAgo, c.restarts) << c.name;
    }
    // Counting runs on from the restart: a second check right away sends nothing.
    p.CheckActivity(false);
    // The last row left standby on and the carrier at "0", so only the restarted timer holds the
    // frame back. Waiting for one frame too many also catches a stray one from the quiet rows.
    EXPECT_FALSE(display.WaitForFrames(frames + 1, 300));
}

// Queries against the display simulator.
class QueryTest : public ProjectTest {
protected:
    Bytes Query(char letter)
    {
        unsigned char out[kDisplayFrameMaxLen];
        int n = BuildModuleQuery(out, &letter, 1);
        return Bytes(out, out + n);
    }
    // The text is the status '0', the letter 'S' asked for, then the value "12345"; QueryDisplay
    // returns only the value. The length "09" counts 0x02 through 0x03.
    const Bytes answerS = {0x21, 0x30, 0x41, 0x30, 0x39, 0x02, 0x30, 0x53,
                           0x31, 0x32, 0x33, 0x34, 0x35, 0x03, 0x2B, 0x0D};
    // Empties the receive queue, where QueryDisplay puts frames that were not its answer. As with
    // TakeQueued, the messages taken are owned and deleted here.
    std::vector<Bytes> Received()
    {
        std::vector<Bytes> out;
        while (SerialMessage* m = project->m_comm.TakeRx()) {
            out.emplace_back(m->data, m->data + m->length);
            delete m;
        }
        return out;
    }
};

TEST_F(QueryTest, AnswerAccepted)
{
    CProject& p = Make();
    display.AnswerPrefix(Query('S'), {answerS});
    CMyString out("old");
    EXPECT_EQ(p.QueryDisplay("S", 1, out), 1);
    EXPECT_EQ(MyStringText(out), "12345");
    EXPECT_EQ(display.Frames()[0].bytes,
              Bytes({0x21, 0x31, 0x41, 0x30, 0x33, 0x02, 0x53, 0x03, 0x21, 0x0D}));
    // The answer is consumed by the query and must not reach the receive queue as well.
    EXPECT_TRUE(Received().empty());
}

TEST_F(QueryTest, OtherFramesMeanwhileAreHandedOn)
{
    CProject& p = Make();
    // Same letter and value as the real answer but without the status character, so matching on
    // 'S' alone would wrongly end the query here.
    const Bytes noStatus = DisplaySimulator::BangFrame('0', 'A', "S12345");
    const Bytes join = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};
    display.AnswerPrefix(Query('S'), {noStatus, join, answerS});
    CMyString out;
    EXPECT_EQ(p.QueryDisplay("S", 1, out), 1);
    EXPECT_EQ(MyStringText(out), "12345");
    // The frame without a status is a query of the display's own, taken by
    // the settings protocol (which does not know 'S'); the join goes on.
    std::vector<Bytes> handed = Received();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], join);
    ASSERT_TRUE(display.WaitForFrames(2, 3000));
    EXPECT_EQ(display.Frames()[1].bytes, DisplaySimulator::BangFrame('1', 'A', std::string("1S")));
}

TEST_F(QueryTest, FramesInTheSameReadAsTheAnswerAreHandedOn)
{
    const Bytes join1 = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};
    // Differs from join1 only in its last byte, enough to reveal a lost, repeated or swapped
    // frame.
    const Bytes join2 = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x80};
    const Bytes pjlink = {'%', '1', 'P', 'O', 'W', 'R', '=', '1', '\r'};
    // A join or PJLink frame first makes the read last until silence, so what
    // the display sent right before and right after the answer comes with it.
    struct Case {
        const char* what;
        std::vector<Bytes> before, after;
    } cases[] = {
        {"two join frames before", {join1, join2}, {}},
        {"a report behind", {join1}, {join2}},
        {"a PJLink answer before, a report behind", {pjlink}, {join2}},
    };
    CProject& p = Make();
    for (const Case& c : cases) {
        Bytes glued;
        // Expected hand-on order is the order of arrival with the answer taken out: the frames
        // before it, then those behind it.
        std::vector<Bytes> others = c.before;
        others.insert(others.end(), c.after.begin(), c.after.end());
        for (const Bytes& b : c.before)
            glued.insert(glued.end(), b.begin(), b.end());
        glued.insert(glued.end(), answerS.begin(), answerS.end());
        for (const Bytes& b : c.after)
            glued.insert(glued.end(), b.begin(), b.end());
        // The bytes go out as a single frame so they arrive together. The lambda copies glued
        // because the responder stays installed after this pass's local is gone.
        display.SetResponder([glued](const DisplaySimulator::Frame&) { return std::vector<Bytes>{glued}; });
        CMyString out;
        EXPECT_EQ(p.QueryDisplay("S", 1, out), 1) << c.what;
        EXPECT_EQ(MyStringText(out), "12345") << c.what;
        EXPECT_EQ(Received(), others) << c.what;
    }
    display.SetResponder(nullptr);
}

TEST_F(QueryTest, SilenceGivesZeroAfterAllAttempts)
{
    CProject& p = Make();
    CMyString out("kept");
    int64_t start = DisplaySimulator::NowMs();
    EXPECT_EQ(p.QueryDisplay("T", 1, out), 0);
    int64_t took = DisplaySimulator::NowMs() - start;
    // Without an answer the caller's text is left as it was, so a result of 0 has to be checked
    // before using it.
    EXPECT_EQ(MyStringText(out), "kept");
    // Forty waits of 100 ms come to about 4000 ms; the lower bound allows for timing slack while
    // still failing if the query gives up early.
    EXPECT_GE(took, 3500);   // 40 attempts about 100 ms apart
    EXPECT_LT(took, 15000);
    ASSERT_TRUE(display.WaitForFrames(1, 1000));
    EXPECT_EQ(display.Frames()[0].bytes,
              Bytes({0x21, 0x31, 0x41, 0x30, 0x33, 0x02, 0x54, 0x03, 0x26, 0x0D}));
}

}  // namespace
