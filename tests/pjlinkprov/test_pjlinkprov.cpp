// pjlinkprov: the frames it sends for each configuration, the password frame
// byte by byte, its line setting, its result file, and its exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/DeviceRoot.h"
#include "base/Shell.h"
#include "pjlinkprov/PjlinkProv.h"
#include "support/DeviceProgram.h"
#include "support/DisplaySimulator.h"
#include "support/ManualClock.h"
#include "support/TempRoot.h"
#include "support/TestDirs.h"

namespace {

using Bytes = DisplaySimulator::Bytes;

// The uci stand-in first on PATH for the whole program.
class StandinPath : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string path = TestSourceDir() + "/platform/openwrt/bin:" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandinPath);

// gwconf with one pjlink section holding the given options (name, value).
std::string Gwconf(const std::vector<std::pair<std::string, std::string>>& options)
{
    std::string text = "config pjlink\n";
    for (const auto& o : options)
        text += "\toption " + o.first + " '" + o.second + "'\n";
    return text;
}

Bytes SetPassword(const std::string& password)
{
    return DisplaySimulator::BangFrame('1', 'B', "Z" + password);
}

// A device root with the display on its serial line; the display
// acknowledges every frame, so no send waits out the answer time.
class PjlinkProvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.Ok());
        ASSERT_TRUE(sim.LinkAs(DevicePath("/dev/ttyS0")));
        sim.AnswerPrefix({'!', '1', 'B'}, {DisplaySimulator::BangFrame('0', 'B', "0")});
    }
    // One run with a stepped clock: its exit status; *sleptMs the time it slept.
    int Run(uint64_t* sleptMs = nullptr)
    {
        ManualClock clock;
        int status = -1;
        uint64_t slept = clock.RunStepping([&] { status = PjlinkProvMain(); });
        if (sleptMs)
            *sleptMs = slept;
        return status;
    }
    std::vector<Bytes> Sent(size_t expected)
    {
        EXPECT_TRUE(sim.WaitForFrames(expected, 10000));
        std::vector<Bytes> out;
        for (const auto& f : sim.Frames())
            out.push_back(f.bytes);
        return out;
    }

    TempRoot root{"pjlinkprov"};
    DisplaySimulator sim;
};

TEST(PjlinkProvFrames, SetPasswordFrameHasItsLengthAndCheckByte)
{
    struct Case {
        size_t len;
        const char* L;
    } const cases[] = {{0, "03"}, {12, "0F"}, {13, "10"}, {23, "1A"}, {kPjlinkMaxPassword, "FF"}};
    for (const Case& c : cases) {
        std::string pw(c.len, 'k');
        PjlinkFrame f;
        ASSERT_TRUE(BuildSetPasswordFrame(pw, &f)) << c.len;
        EXPECT_EQ(f.size(), c.len + 10) << c.len;
        EXPECT_EQ(std::string(f.begin() + 3, f.begin() + 5), c.L) << c.len;
        EXPECT_EQ(f, SetPassword(pw)) << c.len;
    }
    PjlinkFrame untouched = {1};
    EXPECT_FALSE(BuildSetPasswordFrame(std::string(kPjlinkMaxPassword + 1, 'k'), &untouched));
    EXPECT_EQ(untouched, PjlinkFrame{1});
}

TEST(PjlinkProvFrames, FixedFramesAreWellFormed)
{
    const std::pair<const PjlinkFrame*, const char*> rows[] = {
        {&kPjlinkOn, "d1"},       {&kPjlinkOff, "d0"},        {&kPjlinkClass1, "a1"},
        {&kPjlinkClass2, "a2"},   {&kPjlinkPasswordOn, "Y1"}, {&kPjlinkPasswordOff, "Y0"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(*r.first, DisplaySimulator::BangFrame('1', 'B', r.second)) << r.second;
}

// Every configuration sends its frames in order and ends with status 0.
TEST_F(PjlinkProvTest, FramesForEachConfiguration)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> options;
        std::vector<Bytes> frames;
        uint64_t sleptMs;
    };
    const std::string pw12 = "abcdefghijkl";
    const std::string pw60(60, 'w');  // longer than any fixed line buffer
    const std::vector<Case> cases = {
        {"off: empty switch", {{"switch", ""}}, {kPjlinkOff}, 0},
        {"off: other switch", {{"switch", "disable"}, {"class", "1"}}, {kPjlinkOff}, 0},
        {"on, class 1, no password",
         {{"switch", "enable"}, {"class", "1"}, {"password", "0"}},
         {kPjlinkOn, kPjlinkClass1, kPjlinkPasswordOff},
         2000},
        {"on, class 2, password",
         {{"switch", "enable"}, {"class", "2"}, {"password", "1"}, {"inputpassword", pw12}},
         {kPjlinkOn, kPjlinkClass2, kPjlinkPasswordOn, SetPassword(pw12)},
         3000},
        {"long password",
         {{"switch", "enable"}, {"class", "1"}, {"password", "1"}, {"inputpassword", pw60}},
         {kPjlinkOn, kPjlinkClass1, kPjlinkPasswordOn, SetPassword(pw60)},
         3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.write("/etc/config/gwconf", Gwconf(c.options));
        sim.ClearReceived();
        uint64_t slept = 0;
        EXPECT_EQ(Run(&slept), 0);
        EXPECT_EQ(Sent(c.frames.size()), c.frames);
        EXPECT_EQ(slept, c.sleptMs);
        EXPECT_FALSE(root.exists("/1.txt"));
    }
}

// What a run prints of each setting it reads: the value and its length, and
// before the class its length as read, line end included.
TEST_F(PjlinkProvTest, PrintsEachValueAndItsLength)
{
    const struct {
        const char* cls;
        const char* printed;
    } cases[] = {
        {"1", "enable\n6\ngogo\nlen:2\n1\n1\nfdffj\n0\n1\n"},
        {"2", "enable\n6\ngogo\nlen:2\n2\n1\ndssf\n0\n1\n"},
        {"12", "enable\n6\ngogo\nlen:3\n12\n2\ndssf\n0\n1\n"},
    };
    for (const auto& c : cases) {
        root.write("/etc/config/gwconf", Gwconf({{"switch", "enable"}, {"class", c.cls}, {"password", "0"}}));
        sim.ClearReceived();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Run(), 0) << c.cls;
        const std::string out = testing::internal::GetCapturedStdout();
        const size_t from = out.find("enable\n");
        ASSERT_NE(from, std::string::npos) << out;
        EXPECT_EQ(out.substr(from), c.printed) << c.cls;
        Sent(3);
    }
}

// A line left with output processing on (ONLCR) would send a check byte of
// 0x0A as CR LF: the tool sets the line raw, 9600 8N1.
TEST_F(PjlinkProvTest, PasswordWhoseCheckByteIsLineFeedGoesOutAsItIs)
{
    std::string pw = "secret-word";
    PjlinkFrame probe;
    ASSERT_TRUE(BuildSetPasswordFrame(pw + "x", &probe));
    pw += static_cast<char>('x' ^ probe[probe.size() - 2] ^ 0x0A);
    PjlinkFrame frame;
    ASSERT_TRUE(BuildSetPasswordFrame(pw, &frame));
    ASSERT_EQ(frame[frame.size() - 2], 0x0A);

    int slave = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios cooked;
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    cooked.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
    close(slave);

    root.write("/etc/config/gwconf",
               Gwconf({{"switch", "enable"}, {"class", "1"}, {"password", "1"}, {"inputpassword", pw}}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<Bytes> frames = Sent(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3], frame);
    EXPECT_EQ(out.find(pw), std::string::npos) << "the password is never printed";
    EXPECT_NE(out.find("keylen:12\n"), std::string::npos);

    termios t;
    ASSERT_TRUE(sim.SlaveTermios(&t));
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
}

// The result file that holds each value (the password among them) is the
// owner's alone while it exists, and is gone afterwards also when uci fails.
TEST_F(PjlinkProvTest, ResultFileIsOwnerOnlyAndRemovedOnEveryPath)
{
    std::vector<unsigned> modes;
    SetShellHook([&](const std::string& cmd) {
        struct stat st;
        if (cmd.rfind("uci ", 0) == 0 && stat(DevicePath("/1.txt").c_str(), &st) == 0)
            modes.push_back(st.st_mode & 0777);
        int rc = system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    });
    root.write("/etc/config/gwconf", Gwconf({{"switch", "enable"}, {"class", "1"}, {"password", "1"}}));
    EXPECT_EQ(Run(), 1) << "inputpassword is missing";
    SetShellHook(nullptr);
    EXPECT_EQ(modes, (std::vector<unsigned>{0600, 0600, 0600, 0600}));
    EXPECT_FALSE(root.exists("/1.txt"));
}

// A setting uci does not have ends the run with status 1 at that point; no
// frame stands in for it.
TEST_F(PjlinkProvTest, MissingSettingEndsWithStatusOne)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        std::vector<Bytes> frames;
    } const cases[] = {
        {{}, {}},
        {{{"switch", "enable"}}, {kPjlinkOn}},
        {{{"switch", "enable"}, {"class", "1"}}, {kPjlinkOn, kPjlinkClass1}},
        {{{"switch", "enable"}, {"class", "1"}, {"password", "1"}}, {kPjlinkOn, kPjlinkClass1, kPjlinkPasswordOn}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames.size());
        root.write("/etc/config/gwconf", Gwconf(c.options));
        sim.ClearReceived();
        EXPECT_EQ(Run(), 1);
        EXPECT_EQ(Sent(c.frames.size()), c.frames);
    }
}

TEST(PjlinkProvLine, MissingSerialDeviceEndsWithStatusOne)
{
    TempRoot root("pjlinkprov-nodev");
    root.write("/etc/config/gwconf", Gwconf({{"switch", "enable"}}));
    EXPECT_EQ(PjlinkProvMain(), 1);
    EXPECT_FALSE(root.exists("/1.txt"));
    // The same for the installed program.
    int rc = system((DeviceProgramCommand(TestBinaryDir() + "/pjlinkprov/pjlinkprov") + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
}

TEST(PjlinkProvLine, DeviceThatIsNoTerminalEndsWithStatusOne)
{
    TempRoot root("pjlinkprov-notty");
    root.write("/dev/ttyS0", "");
    root.write("/etc/config/gwconf", Gwconf({{"switch", "enable"}}));
    EXPECT_EQ(PjlinkProvMain(), 1);
}

}  // namespace
