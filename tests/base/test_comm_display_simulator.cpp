// The display simulator that the serial tests (and other subsystems' tests)
// use: its framing of what it receives, its pacing and its scripted answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DisplaySimulator.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TextBytes.h"

using Bytes = DisplaySimulator::Bytes;
using Kind = DisplaySimulator::Kind;

namespace {

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.Ok());
        fd = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }
    void Put(const Bytes& b) { ASSERT_EQ(static_cast<ssize_t>(b.size()), write(fd, b.data(), b.size())); }
    // What the module side reads until it has count bytes (or ms passed):
    // more that came with the last read are kept, so an extra byte shows.
    Bytes TakeAtLeast(size_t count, int ms)
    {
        Bytes got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            Bytes more = Take(1);
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }
    // What the module side can read within ms.
    Bytes Take(int ms)
    {
        Bytes got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            unsigned char buf[512];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }

    DisplaySimulator sim;
    int fd = -1;
};

}  // namespace

TEST_F(SimulatorTest, SplitsWhatItReceivesIntoFrames)
{
    const Bytes bang = DisplaySimulator::BangFrame('1', 'B', "e0123456789");
    const Bytes join = DisplaySimulator::LnpFrame(0x05, {0, 0, 6, 0, 0, 1, 1});
    struct Expect {
        Kind kind;
        Bytes bytes;
        bool complete;
    };
    // A '!' frame split by a long pause is still one frame (its length
    // decides); a join frame and a '!' frame in one write are two; other
    // bytes end at silence; a frame shorter than announced ends incomplete.
    // Each part goes once the simulator has what came before it, so the
    // pause is one it saw and the raw text ends at silence, not at the
    // next write.
    Put(Bytes(bang.begin(), bang.begin() + 4));
    ASSERT_TRUE(sim.WaitForBytes(4, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Put(Bytes(bang.begin() + 4, bang.end()));
    Bytes two = join;
    two.insert(two.end(), bang.begin(), bang.end());
    Put(two);
    ASSERT_TRUE(sim.WaitForFrames(3, 30000));
    Put(TextBytes("PWR ON\r"));
    ASSERT_TRUE(sim.WaitForFrames(4, 30000));
    Bytes cut = DisplaySimulator::BangFrame('1', 'A', "T0123456789012345");
    cut.resize(10);
    Put(cut);
    const std::vector<Expect> want = {
        {Kind::Bang, bang, true}, {Kind::Lnp, join, true}, {Kind::Bang, bang, true},
        {Kind::Raw, TextBytes("PWR ON\r"), true}, {Kind::Bang, cut, false},
    };
    ASSERT_TRUE(sim.WaitForFrames(want.size(), 30000));
    std::vector<DisplaySimulator::Frame> got = sim.Frames();
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].kind, got[i].kind);
        EXPECT_EQ(want[i].bytes, got[i].bytes);
        EXPECT_EQ(want[i].complete, got[i].complete);
    }
}

TEST_F(SimulatorTest, SendsFramesApartOrBackToBack)
{
    const Bytes a = DisplaySimulator::BangFrame('0', 'B', "Q1");
    const Bytes b = DisplaySimulator::BangFrame('0', 'B', "Q0");
    // Apart: the line is silent for more than 12 ms between them. That is
    // checked where the simulator writes: a reader held up on a busy
    // machine would take both frames in one read all the same.
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    std::thread sender([&] {
        sim.Send(a);
        sim.Send(b);
    });
    EXPECT_EQ(both, TakeAtLeast(both.size(), 30000));
    sender.join();
    const auto spans = sim.SendSpans();
    ASSERT_EQ(2u, spans.size());
    EXPECT_GE(spans[1].startMs - spans[0].endMs, 12);

    // Back to back: one write.
    ASSERT_TRUE(sim.SendBackToBack({a, b}));
    EXPECT_EQ(both, TakeAtLeast(both.size(), 30000));

    // In pieces: the send's longest pause is at least the gap between them.
    ASSERT_TRUE(sim.SendPieces({a, b}, 15));
    EXPECT_EQ(both, TakeAtLeast(both.size(), 30000));
    EXPECT_GE(sim.SendSpans().back().longestPauseNs, 15 * 1000000LL);
}

TEST_F(SimulatorTest, AnswersQueriesFromItsTableAndItsResponder)
{
    const Bytes query = DisplaySimulator::BangFrame('1', 'A', "S");
    const Bytes answer = DisplaySimulator::BangFrame('0', 'A', "0SSN12345");
    sim.AnswerPrefix(Bytes(query.begin(), query.begin() + 3), {answer});
    sim.SetResponder([](const DisplaySimulator::Frame& f) {
        std::vector<Bytes> replies;
        if (f.kind == Kind::Raw)
            replies.push_back(TextBytes("OK\r"));
        return replies;
    });
    Put(query);
    EXPECT_EQ(answer, TakeAtLeast(answer.size(), 30000));
    Put(TextBytes("PWR?\r"));
    EXPECT_EQ(TextBytes("OK\r"), TakeAtLeast(3, 30000));
}

// A display whose process is killed leaves its link behind. The system gives
// the display's line number to the next pseudo-terminal made (here another
// display's): a module still running that opens the link again must not
// reach that line, where it would take the other display's bytes and write
// its own queries. The link opens nothing once its display is gone.
TEST(SimulatorLink, ALinkLeftByAKilledDisplayReachesNoOtherLine)
{
    TempDir dir("simlink");
    ASSERT_FALSE(dir.path().empty());
    const std::string link = dir.path() + "/ttyS0";
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DisplaySimulator display;
        const std::string name = (display.LinkAs(link) ? display.SlavePath() : std::string()) + "\n";
        (void)!write(ready[1], name.data(), name.size());
        for (;;)
            pause();
    }
    close(ready[1]);
    char name[128] = {};
    const ssize_t n = read(ready[0], name, sizeof name - 1);
    close(ready[0]);
    kill(child, SIGKILL);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    ASSERT_GT(n, 1) << "the display did not link its line";
    name[n - 1] = '\0';
    // The lowest free number goes first: a few new lines take the killed
    // display's number unless another process took it meanwhile.
    std::vector<std::unique_ptr<DisplaySimulator>> others;
    bool numberTaken = false;
    for (int i = 0; i < 8 && !numberTaken; ++i) {
        others.emplace_back(new DisplaySimulator);
        numberTaken = others.back()->SlavePath() == name;
    }
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    char reached[64] = {};
    if (fd >= 0) {
        (void)!readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), reached, sizeof reached - 1);
        close(fd);
    }
    EXPECT_LT(fd, 0) << "the killed display's link (its line was " << name << ") opened " << reached
                     << (numberTaken ? ", another display's line" : "");
}

// At line rate the simulator is the far end of a 9600-baud line: a frame it
// sends takes a byte time per byte to go out, and what the module writes at
// once is taken off one byte per byte time, stamped as it is taken.
TEST_F(SimulatorTest, AtLineRateBothDirectionsTakeAByteTimePerByte)
{
    sim.SetLineRate(true);
    const Bytes frame = DisplaySimulator::BangFrame('0', 'B', std::string(40, 'x'));  // 49 bytes
    const auto lineTime = std::chrono::nanoseconds(DisplaySimulator::kByteTimeNs * (frame.size() - 1));

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.Send(frame));
    EXPECT_GE(std::chrono::steady_clock::now() - start, lineTime);
    EXPECT_EQ(frame, TakeAtLeast(frame.size(), 30000));

    Put(frame);
    ASSERT_TRUE(sim.WaitForFrames(1, 30000));
    const DisplaySimulator::Frame got = sim.Frames()[0];
    EXPECT_EQ(frame, got.bytes);
    EXPECT_GE(got.lastMs - got.firstMs, std::chrono::duration_cast<std::chrono::milliseconds>(lineTime).count());
}

// At line rate with whole sends, a burst of reports takes the line's time
// and reaches the module's side of the line in one piece, after that time:
// the module never finds a frame cut short there, so no pause of a busy
// machine (of the sending thread, or of the system handing the bytes on) can
// fall inside one and end it early at the module.
TEST_F(SimulatorTest, AtLineRateAWholeSendReachesTheLineInOnePieceAfterItsLineTime)
{
    sim.SetLineRate(true);
    sim.SetWholeSends(true);
    Bytes burst;
    for (int i = 0; i < 12; ++i) {
        const Bytes f = i % 2 ? DisplaySimulator::BangFrame('0', 'A', "0S" + std::string(10 + i, 'a' + i))
                              : DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x05, 0x14, 0x13, 0x93, 0x00,
                                                                  static_cast<unsigned char>(i)});
        burst.insert(burst.end(), f.begin(), f.end());
    }
    const auto lineTime = std::chrono::nanoseconds(DisplaySimulator::kByteTimeNs * (burst.size() - 1));

    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { EXPECT_TRUE(sim.Send(burst)); });
    std::vector<Bytes> reads;
    size_t got = 0;
    const auto giveUp = start + std::chrono::seconds(30);
    while (got < burst.size() && std::chrono::steady_clock::now() < giveUp) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        unsigned char buf[1024];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        if (reads.empty()) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, lineTime);
        }
        reads.emplace_back(buf, buf + n);
        got += static_cast<size_t>(n);
    }
    sender.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, lineTime);
    EXPECT_EQ(std::vector<Bytes>({burst}), reads);
}
