// The serial port to the display, played against the display simulator on a
// pseudo-terminal linked as $BRIDGED_ROOT/dev/ttyS0.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/CommHooks.h"
#include "base/CommT418.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "base/MyString.h"
#include "base/SockUtil.h"
#include "tests/support/DisplaySimulator.h"
#include "tests/support/ManualClock.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/RunAhead.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TextBytes.h"

using Bytes = DisplaySimulator::Bytes;

// ---- the application's side, recorded

namespace {
std::mutex g_hookLock;
std::function<int(const Bytes&)> g_settingsHook;  // returns 1 to consume
std::vector<Bytes> g_routed;                      // what reached the router

void ResetHooks()
{
    std::lock_guard<std::mutex> g(g_hookLock);
    g_settingsHook = nullptr;
    g_routed.clear();
}

std::vector<Bytes> Routed()
{
    std::lock_guard<std::mutex> g(g_hookLock);
    return g_routed;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    int64_t end = DisplaySimulator::NowMs() + timeoutMs;
    while (!cond()) {
        if (DisplaySimulator::NowMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Messages waiting in the send queue, counted under its lock (the send
// thread takes from it meanwhile).
int QueuedTx(CCommT418& port)
{
    port.m_lockTx.ReadLock();
    const int n = port.m_listTx.GetCount();
    port.m_lockTx.Unlock();
    return n;
}
}  // namespace

namespace {
std::atomic<int> g_receiveStarts{0};

int RecordSettingsFrame(CCommT418*, unsigned char* frame, int len)
{
    std::function<int(const Bytes&)> hook;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        hook = g_settingsHook;
    }
    return hook ? hook(Bytes(frame, frame + len)) : 0;
}

void RecordRouted(const unsigned char* data, int len)
{
    std::lock_guard<std::mutex> g(g_hookLock);
    g_routed.emplace_back(data, data + len);
}

std::atomic<int> g_receivePasses{0};

// The application's part of the receive thread: counts starts and passes,
// nothing is ever due.
class CountingBody : public SerialReceiveBody {
public:
    void Started(CCommT418&) override { ++g_receiveStarts; }
    void Pass(CCommT418&) override { ++g_receivePasses; }
    int WaitMs(CCommT418&) override { return -1; }
};
CountingBody g_countingBody;

const CommHooks kRecordingHooks = {RecordSettingsFrame, RecordRouted, nullptr};
}  // namespace

namespace {

// Runs the port's three threads for the scope of a test.
class RunningPort {
public:
    // Returns once the receive thread has opened the line and set it up (it
    // discards what came before).
    // body counts the thread's start (a CountingBody).
    explicit RunningPort(CCommT418& port, CountingBody* body = &g_countingBody) : m_port(port)
    {
        g_bQuit = 0;
        int starts = g_receiveStarts;
        m_port.StartThreads(body);
        EXPECT_TRUE(WaitUntil([starts] { return g_receiveStarts > starts; }, 3000));
    }
    ~RunningPort()
    {
        g_bQuit = 1;
        EXPECT_TRUE(m_port.WaitThreadsEnded(6000));
        g_bQuit = 0;
    }

private:
    CCommT418& m_port;
};

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetHooks();
        Comm_SetHooks(&kRecordingHooks);
        ASSERT_TRUE(sim.Ok());
        ASSERT_TRUE(sim.LinkAs(DevicePath("/dev/ttyS0")));
    }
    void TearDown() override
    {
        Comm_SetHooks(nullptr);
        ResetHooks();
    }

    TempRoot root{"serial"};
    DisplaySimulator sim;
};

int WriteBytes(CCommT418& port, const Bytes& b)
{
    return port.Write(0, 0, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

// The frames came whole and are those sent, in the given order (or in any).
void ExpectWholeFrames(const std::vector<DisplaySimulator::Frame>& got, std::vector<Bytes> want, bool inOrder)
{
    std::vector<Bytes> gotBytes;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].complete) << "frame " << i;
        gotBytes.push_back(got[i].bytes);
    }
    if (!inOrder) {
        std::sort(want.begin(), want.end());
        std::sort(gotBytes.begin(), gotBytes.end());
    }
    EXPECT_EQ(want, gotBytes);
}

// Frames reach the display whole, in the given order (or in any), and each
// is written at least 100 ms after the previous one, the first 100 ms after
// the port was built (builtMs). The times are the port's own, taken where it
// writes: it runs on a clock the test steps (ManualClock), which moves only
// when the port sleeps before a write, to the end of that sleep, and only
// once the display has every frame written before; so each frame is stamped
// with the port's clock at its write, however late a loaded machine hands
// its bytes on or reads them. (Stamps of arrival at the display carry that
// delay, and one frame's late arrival shortened the gap to the next.)
void ExpectPaced(ManualClock& clock, uint64_t builtMs, const DisplaySimulator& sim, const std::vector<Bytes>& sent,
                 bool inOrder)
{
    std::vector<uint64_t> writtenMs;
    for (size_t k = 0; k < sent.size(); ++k) {
        ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::milliseconds(5000 * WaitScale())))
            << "frame " << k << ": the port did not wait before it; " << sim.Frames().size() << " frames came";
        ASSERT_EQ(k, sim.Frames().size()) << "a frame went out without a wait before it";
        clock.Advance(clock.NextDeadlineInMs());
        ASSERT_TRUE(sim.WaitForFrames(k + 1, 5000)) << "frame " << k;
        writtenMs.push_back(clock.NowMs());
    }
    std::vector<DisplaySimulator::Frame> got = sim.Frames();
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const uint64_t previousMs = i > 0 ? writtenMs[i - 1] : builtMs;
        EXPECT_GE(writtenMs[i] - previousMs, 100u) << "frame " << i;
    }
    ExpectWholeFrames(got, sent, inOrder);
}

// The port's own account of its writes (its write probe): what each paced
// write put on the line and the port's clock after the wait before it and
// right after it returned.
class WriteLog {
public:
    struct Write {
        Bytes bytes;  // what went out
        uint32_t startMs;
        uint32_t endMs;
    };
    // Watches port's writes; the log must outlive them.
    void Watch(CCommT418& port)
    {
        port.m_writeProbe = [this](const char* data, int written, uint32_t startMs, uint32_t endMs) {
            std::lock_guard<std::mutex> g(m_lock);
            m_writes.push_back({Bytes(data, data + written), startMs, endMs});
            m_changed.notify_all();
        };
    }
    // Until count writes that put bytes out have returned.
    bool WaitForWritten(size_t count, int timeoutMs) const
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::milliseconds(static_cast<long long>(timeoutMs) * WaitScale()), [&] {
            return static_cast<size_t>(std::count_if(m_writes.begin(), m_writes.end(),
                                                     [](const Write& w) { return !w.bytes.empty(); })) >= count;
        });
    }
    std::vector<Write> Writes() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_writes;
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Write> m_writes;
};

// Frames reach the display whole, in the given order (or in any), each one
// write of the port, and each write starts at least 100 ms after the
// previous one returned, for the tests whose port runs on the real clock
// (a line that hangs up: while it is away the receive thread sleeps on the
// clock too, so the sleepers of a stepped clock are not the writer's waits
// alone). The times are the port's own, taken where it writes
// (WriteLog), not where the display's reading thread sees the bytes arrive:
// a loaded machine delays that thread now and then, and one frame's late
// arrival shortened the gap to the next.
void ExpectPacedAsWritten(const WriteLog& log, const DisplaySimulator& sim, const std::vector<Bytes>& sent,
                          bool inOrder)
{
    ASSERT_TRUE(sim.WaitForFrames(sent.size(), 5000)) << sim.Frames().size() << " frames came";
    ASSERT_TRUE(log.WaitForWritten(sent.size(), 5000));
    std::vector<DisplaySimulator::Frame> got = sim.Frames();
    ASSERT_EQ(sent.size(), got.size());
    // Every write the port made, also one that a hang-up stopped before its
    // first byte, keeps the gap; the stamps may not go back.
    std::vector<WriteLog::Write> writes = log.Writes();
    std::vector<Bytes> written;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(static_cast<int32_t>(writes[i].startMs - writes[i - 1].endMs), 100) << "write " << i;
        }
        if (!writes[i].bytes.empty())
            written.push_back(writes[i].bytes);
    }
    std::vector<Bytes> gotBytes;
    for (const DisplaySimulator::Frame& f : got)
        gotBytes.push_back(f.bytes);
    EXPECT_EQ(gotBytes, written) << "each frame is one write of the port";
    ExpectWholeFrames(got, sent, inOrder);
}

std::vector<Bytes> NumberedFrames(int count, char kind)
{
    std::vector<Bytes> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(DisplaySimulator::BangFrame('1', kind, "V" + std::to_string(i)));
    return frames;
}

}  // namespace

// ---- pacing of writes

TEST_F(SerialPortTest, FiveQueuedFramesGoOutWholeInOrderAtLeast100MsApart)
{
    std::unique_ptr<ManualClock> clock(new ManualClock);
    const uint64_t built = clock->NowMs();
    CCommT418 port;
    std::vector<Bytes> frames = NumberedFrames(5, 'B');
    for (const Bytes& f : frames)
        port.AppendTx(SerialMessage::Create(f.data(), static_cast<int>(f.size())));
    RunningPort run(port);
    ExpectPaced(*clock, built, sim, frames, true);
    clock.reset();  // the threads' end is waited for on the real clock
}

TEST_F(SerialPortTest, WritesFromThreeThreadsAtOnceGoOutAtLeast100MsApart)
{
    std::unique_ptr<ManualClock> clock(new ManualClock);
    const uint64_t built = clock->NowMs();
    CCommT418 port;
    std::vector<Bytes> frames = NumberedFrames(3, 'A');
    std::vector<std::thread> writers;
    for (const Bytes& f : frames)
        writers.emplace_back([&port, f] { EXPECT_EQ(static_cast<int>(f.size()), WriteBytes(port, f)); });
    ExpectPaced(*clock, built, sim, frames, false);
    clock.reset();  // lets a writer still waiting on it go when the frames did not all come
    for (std::thread& t : writers)
        t.join();
}

TEST_F(SerialPortTest, FirstWriteWaitsUntil100MsAfterThePortWasBuilt)
{
    int64_t built = DisplaySimulator::NowMs();
    CCommT418 port;
    Bytes f = DisplaySimulator::BangFrame('1', 'A', "T");
    ASSERT_EQ(static_cast<int>(f.size()), WriteBytes(port, f));
    ASSERT_TRUE(sim.WaitForFrames(1, 2000));
    EXPECT_GE(sim.Frames()[0].firstMs - built, 98);
}

// ---- writes that fill the line

TEST_F(SerialPortTest, LargeWriteWhileTheDisplayReadsSlowlyArrivesWholeAndInOrder)
{
    // The pseudo-terminal holds about 12 KB; both sizes fill it.
    for (int size : {20 * 1024, 160 * 1024}) {
        SCOPED_TRACE(size);
        sim.ClearReceived();
        sim.SetReadPace(0, 0);
        CCommT418 port;
        Bytes data(static_cast<size_t>(size));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
        sim.PauseReading(true);
        std::thread slowReader([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sim.SetReadPace(512, 2);
            sim.PauseReading(false);
        });
        int n = WriteBytes(port, data);
        slowReader.join();
        EXPECT_EQ(size, n);
        EXPECT_TRUE(port.IsOpen());
        ASSERT_TRUE(sim.WaitForBytes(data.size(), 10000));
        EXPECT_TRUE(sim.Received() == data);
    }
}

TEST_F(SerialPortTest, WriteIntoALineThatNeverDrainsReturnsShortAndKeepsThePortOpen)
{
    CCommT418 port;
    Bytes data(160 * 1024, 'z');
    sim.PauseReading(true);
    int64_t t0 = DisplaySimulator::NowMs();
    int n = WriteBytes(port, data);
    int64_t spent = DisplaySimulator::NowMs() - t0;
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(data.size()));
    EXPECT_LT(spent, 15000);
    EXPECT_TRUE(port.IsOpen());
    // A further write into the full line is not an error either.
    Bytes f = DisplaySimulator::BangFrame('1', 'A', "S");
    EXPECT_EQ(0, WriteBytes(port, f));
    EXPECT_TRUE(port.IsOpen());
    // Once the display reads again the port writes on.
    sim.PauseReading(false);
    ASSERT_TRUE(sim.WaitForBytes(static_cast<size_t>(n), 5000));
    sim.ClearReceived();
    EXPECT_EQ(static_cast<int>(f.size()), WriteBytes(port, f));
    ASSERT_TRUE(sim.WaitForFrames(1, 2000));
    EXPECT_EQ(f, sim.Frames()[0].bytes);
}

TEST_F(SerialPortTest, WriteWithoutADeviceReturnsZeroAndReadsFindNothing)
{
    unlink(DevicePath("/dev/ttyS0").c_str());
    CCommT418 port;
    Bytes f = DisplaySimulator::BangFrame('1', 'A', "S");
    EXPECT_EQ(0, WriteBytes(port, f));
    char buf[512];
    EXPECT_EQ(0, port.ReadFrame(0, 0, buf, sizeof buf));
    EXPECT_EQ(0, port.Read(0, 0, buf, sizeof buf));
    EXPECT_FALSE(port.IsOpen());
}

// ---- framing of reads

namespace {

// Reads frames with ReadFrame (as the receive loop does) until 150 ms pass
// without one after the first, or maxMs in all.
std::vector<Bytes> ReadRecords(CCommT418& port, int maxMs = 3000)
{
    std::vector<Bytes> records;
    int64_t start = DisplaySimulator::NowMs();
    int64_t last = start;
    for (;;) {
        char buf[SERIAL_MESSAGE_SIZE];
        int n = port.ReadFrame(0, 0, buf, sizeof buf);
        int64_t now = DisplaySimulator::NowMs();
        if (n > 0) {
            records.emplace_back(buf, buf + n);
            last = now;
        } else {
            SleepMs(1);
        }
        if ((!records.empty() && now - last > 150) || now - start > maxMs)
            return records;
    }
}

struct FramingCase {
    const char* name;
    std::function<void(DisplaySimulator&)> send;
    std::vector<Bytes> records;
};

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

Bytes Slice(const Bytes& b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

}  // namespace

TEST_F(SerialPortTest, ReadFrameTable)
{
    // Body of 8 bytes: length digits "0A", 17 bytes in all.
    const Bytes bang = DisplaySimulator::BangFrame('0', 'B', "Q0000001");
    const Bytes bang2 = DisplaySimulator::BangFrame('0', 'A', "T");
    const Bytes join1 = DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01});
    const Bytes join2 = DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x06, 0x14, 0x00, 0x02, 0x00});
    ASSERT_EQ(17u, bang.size());
    const std::vector<FramingCase> cases = {
        {"'!' frame in three pieces is one record",
         [&](DisplaySimulator& s) { s.SendPieces({Slice(bang, 0, 3), Slice(bang, 3, 8), Slice(bang, 8, 99)}, 3); },
         {bang}},
        {"'!' frame whose first piece is short is read to silence",
         [&](DisplaySimulator& s) { s.SendPieces({Slice(bang, 0, 2), Slice(bang, 2, 99)}, 3); },
         {bang}},
        {"two '!' frames back to back are two records",
         [&](DisplaySimulator& s) { s.SendBackToBack({bang, bang2}); },
         {bang, bang2}},
        {"'!' frame then a join frame: exactly 17 bytes, then the rest",
         [&](DisplaySimulator& s) { s.SendBackToBack({bang, join1}); },
         {bang, join1}},
        {"two join frames back to back come out together",
         [&](DisplaySimulator& s) { s.SendBackToBack({join1, join2}); },
         {Cat(join1, join2)}},
        {"other bytes are framed by silence",
         [&](DisplaySimulator& s) {
             s.SendPieces({TextBytes("PWR"), TextBytes(" ON\r")}, 3);
             std::this_thread::sleep_for(std::chrono::milliseconds(60));
             s.Send(TextBytes("VOL 5\r"));
         },
         {TextBytes("PWR ON\r"), TextBytes("VOL 5\r")}},
    };
    CCommT418 port;
    ASSERT_EQ(1, port.Open(0, 0));
    ASSERT_EQ(1, port.SetBaud(9600));
    // Framing rests on 12 ms of silence, which a loaded machine may stretch
    // (a sender's 3 ms pause, a reader's 12 ms sleep). A case passes when one
    // of three tries comes out right; a port that frames wrongly fails all.
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> got;
        for (int attempt = 0; attempt < 3 && got != c.records; ++attempt) {
            std::thread sender([&] {
                const RunAhead ahead;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                c.send(sim);
            });
            const RunAhead ahead;
            got = ReadRecords(port);
            sender.join();
        }
        EXPECT_EQ(c.records, got);
    }
}

// On a 9600-baud line a frame takes longer than the 12 ms of silence that
// end a read: the receive thread still hands each frame on whole, '!' frames
// by their length, join and other frames by the silence after them.
// A busy machine can hold up the simulator's sending thread itself for 12 ms
// inside a frame, and then the line did carry two frames; such a round is
// sent again (at most three rounds) once its bytes are through, and a round
// is judged only when every send kept its pace.
TEST_F(SerialPortTest, FramesComingAtLineRateReachTheRouterWhole)
{
    constexpr int64_t kSilenceEndingAFrameNs = 12 * 1000000LL;
    const std::vector<Bytes> frames = {
        DisplaySimulator::BangFrame('0', 'A', "0S" + std::string(30, '7')),  // 41 bytes, about 43 ms
        DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01}),
        Cat({0x01, '0'}, Bytes(40, 'n')),
    };
    const auto joined = [](const std::vector<Bytes>& v) {
        Bytes all;
        for (const Bytes& b : v)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    };
    sim.SetLineRate(true);
    CCommT418 port;
    RunningPort running(port);
    bool judged = false;
    for (int round = 0; round < 3 && !judged; ++round) {
        ResetHooks();
        for (const Bytes& f : frames) {
            ASSERT_TRUE(sim.Send(f));
        }
        const std::vector<DisplaySimulator::SendSpan> spans = sim.SendSpans();
        ASSERT_GE(spans.size(), frames.size());
        const bool keptPace = std::all_of(spans.end() - static_cast<long>(frames.size()), spans.end(),
                                          [&](const DisplaySimulator::SendSpan& s) {
                                              return s.longestPauseNs < kSilenceEndingAFrameNs;
                                          });
        ASSERT_TRUE(WaitUntil([&] { return joined(Routed()) == joined(frames); }, 5000)) << round;
        if (!keptPace)
            continue;
        EXPECT_EQ(frames, Routed());
        judged = true;
    }
    EXPECT_TRUE(judged) << "the simulator paused 12 ms or more inside a frame in every round";
}

namespace {
Bytes Joined(const std::vector<Bytes>& frames)
{
    Bytes all;
    for (const Bytes& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

// A volume report of value (11 bytes).
Bytes VolumeReport(int value)
{
    return DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x05, 0x14, 0x13, 0x93, static_cast<unsigned char>(value >> 8),
                                             static_cast<unsigned char>(value & 0xFF)});
}
}  // namespace

// A display that sends more than a read's 512 bytes without a pause (its
// state answer, a volume ramp reported as it moves) fills the read: the
// report across its end is kept and joined to the rest that the next read
// brings. Every report reaches the router whole and in order, the last value
// included, whether the burst comes in one write or paced as the 9600-baud
// line. (A round whose send paused 12 ms or more is sent again, as above.)
TEST_F(SerialPortTest, ABurstLongerThanAReadReachesTheRouterReportByReport)
{
    constexpr int64_t kSilenceEndingAFrameNs = 12 * 1000000LL;
    std::vector<Bytes> ramp;
    for (int i = 0; i < 70; ++i)
        ramp.push_back(VolumeReport(i * 900));
    const Bytes all = Joined(ramp);
    ASSERT_EQ(770u, all.size());
    CCommT418 port;
    RunningPort running(port);
    for (bool lineRate : {false, true}) {
        SCOPED_TRACE(lineRate ? "paced as the line" : "in one write");
        sim.SetLineRate(lineRate);
        bool judged = false;
        for (int round = 0; round < 3 && !judged; ++round) {
            ResetHooks();
            ASSERT_TRUE(sim.Send(all));
            const bool keptPace = !lineRate || sim.SendSpans().back().longestPauseNs < kSilenceEndingAFrameNs;
            ASSERT_TRUE(WaitUntil([&] { return Joined(Routed()).size() >= all.size(); }, 10000)) << round;
            if (!keptPace)
                continue;
            EXPECT_EQ(ramp, Routed());
            judged = true;
        }
        EXPECT_TRUE(judged) << "the simulator paused 12 ms or more inside the burst in every round";
    }
}

// A frame cut by a full read that the line does not go on with within 12 ms
// goes on as it is, and what the display sends later reaches the router on
// its own, not glued to the kept bytes.
TEST_F(SerialPortTest, ACutFrameTheLineDoesNotContinueGoesOnAsItIs)
{
    std::vector<Bytes> reports;
    for (int i = 0; i < 46; ++i)
        reports.push_back(VolumeReport(i));
    const Bytes cut = Slice(VolumeReport(46), 0, 6);
    Bytes burst = Joined(reports);
    burst.insert(burst.end(), cut.begin(), cut.end());
    ASSERT_EQ(static_cast<size_t>(SERIAL_MESSAGE_SIZE), burst.size());
    const Bytes later = DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x03, 0x00, 0x04, 0x00});
    CCommT418 port;
    {
        RunningPort running(port);
        ASSERT_TRUE(sim.Send(burst));
        ASSERT_TRUE(WaitUntil([] { return Routed().size() >= 47; }, 5000));
        std::vector<Bytes> want = reports;
        want.push_back(cut);
        EXPECT_EQ(want, Routed());
        ASSERT_TRUE(sim.Send(later));
        want.push_back(later);
        ASSERT_TRUE(WaitUntil([] { return Routed().size() >= 48; }, 5000));
        EXPECT_EQ(want, Routed());
    }
    EXPECT_EQ(0, port.KeptBytes());  // the receive thread has ended
}

namespace {
const Bytes kPowerOnReport = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};

// What a read joining the first 9 bytes of a volume report to a power-on
// report makes of the two: a volume report of 1280 (and the power-on
// report's tail).
const Bytes kForgedVolumeReport = {0x05, 0x00, 0x08, 0x00, 0x00, 0x05, 0x14, 0x13, 0x93, 0x05, 0x00};

// The port is closed, as a write that failed closes it, and opened again
// when reopen (as the next write opens it); then the display sends a
// power-on report, which waits on the module's side of the line when this
// returns.
void CloseThenPowerOnReport(CCommT418& port, DisplaySimulator& sim, bool reopen)
{
    port.Close(0, 0);
    if (reopen) {
        ASSERT_EQ(1, port.Open(0, 0));
    }
    ASSERT_TRUE(sim.Send(kPowerOnReport));
    ASSERT_TRUE(sim.WaitForModuleInput(static_cast<int>(kPowerOnReport.size()), 5000));
}

// The same on a thread of its own, as a writer does it.
void CloseThenPowerOnReportElsewhere(CCommT418& port, DisplaySimulator& sim, bool reopen)
{
    std::thread writer([&] { CloseThenPowerOnReport(port, sim, reopen); });
    writer.join();
}

// The real clock, but once armed, the receive thread's next use of it of
// the kind given first runs what the test gave: its next 12 ms pause (between
// two pieces of a read) or its next reading of the time (a read that ended
// with its buffer full keeps the cut frame: nothing else reads the time in
// between).
enum class ReceiveClockUse { PauseBetweenPieces, Reading };
constexpr uint32_t kPauseBetweenPiecesMs = 12;
std::atomic<bool> g_receiveClockArmed{false};
ReceiveClockUse g_receiveClockUse;           // set before the threads start
std::function<void()> g_receiveClockAction;  // set before the threads start

bool OnThreadNamed(const char* wanted)
{
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return strcmp(name, wanted) == 0;
}

void RunArmedAction(ReceiveClockUse use)
{
    if (use == g_receiveClockUse && OnThreadNamed("SerialRx") && g_receiveClockArmed.exchange(false))
        g_receiveClockAction();
}

uint64_t ReadingOfTheReceiveClock()
{
    RunArmedAction(ReceiveClockUse::Reading);
    return RealMonotonicMs();
}

void SleepOfTheReceiveClock(uint32_t ms)
{
    if (ms == kPauseBetweenPiecesMs)
        RunArmedAction(ReceiveClockUse::PauseBetweenPieces);
    RealSleepMs(ms);
}

// Installed while it lives; its action runs once after Arm.
class ReceiveClockHook {
public:
    ReceiveClockHook(ReceiveClockUse use, std::function<void()> action)
    {
        g_receiveClockUse = use;
        g_receiveClockAction = std::move(action);
        m_seam = RealClock();
        m_seam.monotonicMs = ReadingOfTheReceiveClock;
        m_seam.sleepMs = SleepOfTheReceiveClock;
        SetClock(&m_seam);
    }
    ~ReceiveClockHook()
    {
        SetClock(nullptr);
        g_receiveClockArmed = false;
        g_receiveClockAction = nullptr;
    }
    ReceiveClockHook(const ReceiveClockHook&) = delete;
    ReceiveClockHook& operator=(const ReceiveClockHook&) = delete;
    void Arm() { g_receiveClockArmed = true; }

private:
    ClockSeam m_seam;
};

// Runs onKept once, in the receive thread's pass, while a part of a frame
// is kept.
class OnKeptBody final : public CountingBody {
public:
    explicit OnKeptBody(std::function<void(CCommT418&)> onKept) : m_onKept(std::move(onKept)) {}
    void Pass(CCommT418& port) override
    {
        CountingBody::Pass(port);
        if (port.KeptBytes() > 0 && !m_done && m_onKept) {
            m_done = true;
            m_onKept(port);
        }
    }

private:
    std::function<void(CCommT418&)> m_onKept;
    bool m_done = false;  // the receive thread's only
};
}  // namespace

// A 512-byte burst fills a read that ends in the first 9 bytes of a volume
// report, which are kept. The port is closed meanwhile (as a write that
// failed closes it): in the receive thread's own pass, by another thread
// during a slow pass, or closed and opened again by another thread as the
// read ends, before the part is kept; and the display then sends a power-on
// report. What the new descriptor brings is not the rest of the kept head:
// the head goes on as it is and the power-on report reaches the router
// whole, never the volume report the two would make.
TEST_F(SerialPortTest, AKeptPartIsNotJoinedToWhatTheReopenedPortBrings)
{
    std::vector<Bytes> reports;
    for (int i = 0; i < 40; ++i)
        reports.push_back(VolumeReport(i));
    for (int i = 0; i < 7; ++i)
        reports.push_back(DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x03, 0x00, 0x04, 0x80}));  // power off
    const Bytes head = Slice(VolumeReport(40), 0, 9);
    Bytes burst = Joined(reports);
    burst.insert(burst.end(), head.begin(), head.end());
    ASSERT_EQ(static_cast<size_t>(SERIAL_MESSAGE_SIZE), burst.size());
    const std::vector<Bytes> after = {head, kPowerOnReport};

    enum class Closing { InThePass, ByAnotherThreadInASlowPass, ReopenedAsTheReadEnds };
    const std::pair<Closing, const char*> cases[] = {
        {Closing::InThePass, "closed in the receive thread's pass"},
        {Closing::ByAnotherThreadInASlowPass, "closed by another thread during a slow pass"},
        {Closing::ReopenedAsTheReadEnds, "closed and opened again by another thread as the read ends"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const Closing closing = c.first;
        ResetHooks();
        std::promise<void> kept;
        std::promise<void> closed;
        std::future<void> closedSeen = closed.get_future();
        OnKeptBody body([&](CCommT418& port) {
            if (closing == Closing::InThePass) {
                CloseThenPowerOnReport(port, sim, false);
            } else if (closing == Closing::ByAnotherThreadInASlowPass) {
                // A slow pass; bounded below RunningPort's wait for the end.
                kept.set_value();
                closedSeen.wait_for(std::chrono::seconds(5));
            }
        });
        CCommT418 port;
        ReceiveClockHook clock(ReceiveClockUse::Reading,
                               [&] { CloseThenPowerOnReportElsewhere(port, sim, true); });
        RunningPort running(port, &body);
        if (closing == Closing::ReopenedAsTheReadEnds)
            clock.Arm();
        ASSERT_TRUE(sim.Send(burst));
        if (closing == Closing::ByAnotherThreadInASlowPass) {
            const bool inPass = kept.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            if (inPass)
                CloseThenPowerOnReport(port, sim, false);
            closed.set_value();
            ASSERT_TRUE(inPass) << "no pass while a part was kept";
        }
        const size_t all = reports.size() + after.size();
        ASSERT_TRUE(WaitUntil([&] { return Routed().size() >= all; }, 5000)) << Routed().size();
        const std::vector<Bytes> routed = Routed();
        ASSERT_EQ(all, routed.size());
        EXPECT_EQ(reports, std::vector<Bytes>(routed.begin(), routed.begin() + static_cast<long>(reports.size())));
        EXPECT_EQ(after, std::vector<Bytes>(routed.end() - static_cast<long>(after.size()), routed.end()));
        EXPECT_EQ(0, std::count(routed.begin(), routed.end(), kForgedVolumeReport));
    }
}

// The display sends the first 9 bytes of a volume report and falls silent.
// While the read that took them pauses before its next piece, another
// thread closes the port and opens it again, and the display sends a
// power-on report. The read ends with the descriptor it began on: the 9
// bytes go on as they are, and the power-on report after them, whole.
TEST_F(SerialPortTest, AReadTakesNoPieceOfAPortReopenedWhileItPaused)
{
    const Bytes head = Slice(VolumeReport(40), 0, 9);
    CCommT418 port;
    ReceiveClockHook clock(ReceiveClockUse::PauseBetweenPieces,
                           [&] { CloseThenPowerOnReportElsewhere(port, sim, true); });
    RunningPort running(port);
    clock.Arm();
    ASSERT_TRUE(sim.Send(head));
    ASSERT_TRUE(WaitUntil([] { return Routed().size() >= 2; }, 5000)) << Routed().size();
    EXPECT_EQ((std::vector<Bytes>{head, kPowerOnReport}), Routed());
}

TEST_F(SerialPortTest, ReadUntilNoDataComesFromTheIniFileOnOpen)
{
    struct Case {
        const char* ini;  // nullptr: no file
        int want;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"[COM6]\r\nReadUntilNoData=1\r\n", 1},
        {"[COM5]\nReadUntilNoData=1\n[COM6]\nOther=1\n", 0},
        {"[COM6]\nReadUntilNoData=0\n", 0},
    };
    std::string iniPath = std::string(GetPrjDir().GetString()) + "CommPort.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "no file");
        unlink(DevicePath(iniPath).c_str());
        if (c.ini != nullptr)
            root.write(iniPath, c.ini);
        CCommT418 port;
        port.m_bReadUntilNoData = 7;
        ASSERT_EQ(1, port.Open(0, 0));
        EXPECT_EQ(c.want, port.m_bReadUntilNoData.load());
    }
}

// ---- line setting

TEST_F(SerialPortTest, SetBaudAlwaysSetsRawModeAndKeepsTheSpeedForUnsupportedRates)
{
    struct Case {
        int baud;
        int result;
        speed_t speed;
    };
    const Case cases[] = {
        {9600, 1, B9600}, {38400, 1, B38400}, {300, 1, B300},
        {115200, -1, B2400}, {57600, -1, B2400}, {0, -1, B2400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        // A line left in line-edited mode with echo at 2400 baud.
        int fd = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t;
        ASSERT_EQ(0, tcgetattr(fd, &t));
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_oflag |= OPOST | ONLCR;
        t.c_iflag |= ICRNL | INLCR | IXON;
        t.c_iflag &= ~static_cast<tcflag_t>(IGNPAR);
        t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
        cfsetispeed(&t, B2400);
        cfsetospeed(&t, B2400);
        ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &t));
        close(fd);

        CCommT418 port;
        ASSERT_EQ(1, port.Open(0, 0));
        EXPECT_EQ(c.result, port.SetBaud(c.baud));
        termios after;
        ASSERT_TRUE(sim.SlaveTermios(&after));
        EXPECT_EQ(c.speed, cfgetospeed(&after));
        EXPECT_EQ(c.speed, cfgetispeed(&after));
        EXPECT_EQ(0u, after.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_EQ(0u, after.c_oflag & OPOST);
        EXPECT_EQ(0u, after.c_iflag & (ICRNL | INLCR | IXON));
        EXPECT_NE(0u, after.c_iflag & IGNPAR);
        EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), after.c_cflag & (CREAD | CLOCAL));
    }
}

TEST_F(SerialPortTest, SetBaudOnAClosedPortChangesNothing)
{
    termios before;
    ASSERT_TRUE(sim.SlaveTermios(&before));
    CCommT418 port;
    EXPECT_EQ(0, port.SetBaud(4800));
    termios after;
    ASSERT_TRUE(sim.SlaveTermios(&after));
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
    EXPECT_EQ(before.c_lflag, after.c_lflag);
}

// ---- hang-up and recovery

TEST_F(SerialPortTest, AHungUpLineIsClosedReopenedAndFramesFlowAgain)
{
    CCommT418 port;
    RunningPort run(port);
    Bytes before = DisplaySimulator::BangFrame('0', 'B', "x1");
    ASSERT_TRUE(port.IsOpen());
    sim.Send(before);
    ASSERT_TRUE(WaitUntil([&] { return Routed().size() == 1; }, 2000));

    sim.GoAway();
    // The receive thread notices the hang-up instead of reading nothing forever.
    EXPECT_TRUE(WaitUntil([&] { return !port.IsOpen(); }, 900));
    ASSERT_TRUE(sim.ComeBack());

    Bytes after = DisplaySimulator::BangFrame('0', 'B', "x2");
    bool arrived = WaitUntil(
        [&] {
            sim.Send(after);
            return WaitUntil([&] { return Routed().size() >= 2; }, 100);
        },
        8000);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(after, Routed().back());

    // And the send path works on the new line.
    Bytes out = DisplaySimulator::BangFrame('1', 'A', "S");
    sim.ClearReceived();
    port.AppendTx(SerialMessage::Create(out.data(), static_cast<int>(out.size())));
    ASSERT_TRUE(sim.WaitForFrames(1, 3000));
    EXPECT_EQ(out, sim.Frames()[0].bytes);
}

TEST_F(SerialPortTest, ADisplayBackQuicklyGetsWhatWasWrittenMeanwhileAndItsReportArrives)
{
    WriteLog writes;
    CCommT418 port;
    writes.Watch(port);
    RunningPort run(port);
    ASSERT_TRUE(port.IsOpen());
    sim.GoAway();
    ASSERT_TRUE(WaitUntil([&] { return !port.IsOpen(); }, 2000));

    // Written while the display is away: directly, and through the send queue.
    std::vector<Bytes> gap = NumberedFrames(3, 'B');
    EXPECT_EQ(0, WriteBytes(port, gap[0]));
    EXPECT_EQ(0, WriteBytes(port, gap[1]));
    port.AppendTx(SerialMessage::Create(gap[2].data(), static_cast<int>(gap[2].size())));
    ASSERT_TRUE(WaitUntil([&] { return QueuedTx(port) == 0; }, 2000));

    // Back at once, with a report of its own before the port has looked.
    ASSERT_TRUE(sim.ComeBack());
    Bytes report = DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x06, 0x00, 0x00, 0x03, 0x01});
    ASSERT_TRUE(sim.Send(report));

    // Nothing else is written: what was kept goes out by itself, in order.
    ExpectPacedAsWritten(writes, sim, gap, true);
    EXPECT_TRUE(WaitUntil([&] { return !Routed().empty(); }, 2000));
    EXPECT_EQ(std::vector<Bytes>({report}), Routed());
}

TEST_F(SerialPortTest, AWriteThatMeetsTheHangUpIsKeptForTheNextWrite)
{
    WriteLog writes;
    CCommT418 port;
    writes.Watch(port);
    ASSERT_EQ(1, port.Open(0, 0));
    sim.GoAway();
    std::vector<Bytes> frames = NumberedFrames(3, 'B');
    // The port has not noticed yet: the write finds the line gone, closes it
    // and keeps the frame; the next one finds it closed and keeps it too.
    EXPECT_EQ(-1, WriteBytes(port, frames[0]));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(0, WriteBytes(port, frames[1]));
    ASSERT_TRUE(sim.ComeBack());
    EXPECT_EQ(static_cast<int>(frames[2].size()), WriteBytes(port, frames[2]));
    ExpectPacedAsWritten(writes, sim, frames, true);
}

TEST_F(SerialPortTest, WritesKeptForAnAbsentDisplayAreBoundedDroppingTheOldestWithALogLine)
{
    root.touch("/root/lnp_debug_error");
    sim.GoAway();
    WriteLog writes;
    CCommT418 port;
    writes.Watch(port);
    port.m_nHoldMax = 3;
    std::vector<Bytes> frames = NumberedFrames(5, 'B');
    testing::internal::CaptureStdout();
    for (const Bytes& f : frames) {
        EXPECT_EQ(0, WriteBytes(port, f));
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("dropped the oldest 1 kept writes")) << log;

    ASSERT_TRUE(sim.ComeBack());
    Bytes next = DisplaySimulator::BangFrame('1', 'B', "V5");
    EXPECT_EQ(static_cast<int>(next.size()), WriteBytes(port, next));
    ExpectPacedAsWritten(writes, sim, {frames[2], frames[3], frames[4], next}, true);
}

// ---- queues: each record consumed once

TEST_F(SerialPortTest, EveryQueuedMessageIsConsumedOnceAndInOrder)
{
    static std::atomic<int> consumed{0};
    consumed = 0;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        // Queries ('!0A') are settings frames: consumed before the router.
        g_settingsHook = [](const Bytes& f) {
            bool query = f.size() > 2 && f[0] == '!' && f[2] == 'A';
            if (query)
                ++consumed;
            return query ? 1 : 0;
        };
    }
    WriteLog writes;
    CCommT418 port;
    writes.Watch(port);
    RunningPort run(port);

    // Display -> router: queries consumed, joins routed in order. Each frame
    // goes once the one before it was taken: a frame that is not a '!'
    // frame ends only with silence on the line, so one sent while it is
    // still being read would become part of it.
    std::vector<Bytes> joins;
    for (unsigned char i = 0; i < 3; ++i) {
        Bytes j = DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x06, 0x00, 0x00, i, 0x01});
        joins.push_back(j);
        sim.Send(DisplaySimulator::BangFrame('0', 'A', "V"));
        ASSERT_TRUE(WaitUntil([&] { return consumed.load() == i + 1; }, 5000));
        sim.Send(j);
        ASSERT_TRUE(WaitUntil([&] { return Routed().size() == i + 1u; }, 5000));
    }
    EXPECT_EQ(joins, Routed());
    EXPECT_EQ(3, consumed.load());

    // Producers -> display: three threads, three messages each.
    std::vector<Bytes> sent;
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        std::vector<Bytes> mine;
        for (int i = 0; i < 3; ++i)
            mine.push_back(DisplaySimulator::BangFrame('1', 'B', "P" + std::to_string(p) + std::to_string(i)));
        sent.insert(sent.end(), mine.begin(), mine.end());
        producers.emplace_back([&port, mine] {
            for (const Bytes& m : mine)
                port.AppendTx(SerialMessage::Create(m.data(), static_cast<int>(m.size())));
        });
    }
    for (std::thread& t : producers)
        t.join();
    ExpectPacedAsWritten(writes, sim, sent, false);
}

// While the receive thread is busy (a shell command, a query), what the
// display sends waits on the line and the next read takes it all at once: a
// burst of reports, the acknowledgement of a notice, a settings frame, the
// report after them, a PJLink answer or an AMX frame. Each frame goes on by
// itself: the settings frames to the settings protocol, every other frame to
// the router, in order; PJLink and AMX frames end at their CR. What follows
// the last whole frame (cut short) goes on as it is, and so does a native
// frame, which has neither a length nor an end, with what follows it.
TEST_F(SerialPortTest, AReadHoldingSeveralFramesHandsEachOnByItself)
{
    std::vector<Bytes> settings;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        g_settingsHook = [&settings](const Bytes& f) {
            if (f.empty() || f[0] != '!')
                return 0;
            settings.push_back(f);
            return 1;
        };
    }
    const Bytes power = DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x03, 0x00, 0x04, 0x00});
    const Bytes volume = DisplaySimulator::LnpFrame(0x05, {0x00, 0x00, 0x05, 0x14, 0x13, 0x93, 0x80, 0x00});
    const Bytes ack = DisplaySimulator::BangFrame('0', 'B', "0V");
    const Bytes set = DisplaySimulator::BangFrame('0', 'B', "L7");
    const Bytes cut = {0x05, 0x00, 0x06, 0x00};
    const Bytes pjlink = TextBytes("%1POWR=1\r");
    const Bytes greeting = TextBytes("PJLINK 0\r");
    const Bytes query = DisplaySimulator::BangFrame('0', 'A', "N");
    const Bytes amx = TextBytes("AMXB<-SDKClass=Monitor>\r");
    const Bytes native = {0x01, '0', 'A', '0', 0x02, 0x03};
    const struct {
        const char* what;
        std::vector<Bytes> read;
        std::vector<Bytes> toSettings;
        std::vector<Bytes> toRouter;
    } cases[] = {
        {"reports, acknowledgement, report", {power, volume, ack, power}, {ack}, {power, volume, power}},
        {"report, settings frame", {volume, set}, {set}, {volume}},
        {"acknowledgement, settings frame, reports", {ack, set, power, volume}, {ack, set}, {power, volume}},
        {"report, a cut report", {power, cut}, {}, {power, cut}},
        {"PJLink answer, report", {pjlink, power}, {}, {pjlink, power}},
        {"PJLink answer, settings query", {pjlink, query}, {query}, {pjlink}},
        {"greeting, AMX frame, report, PJLink answer", {greeting, amx, volume, pjlink}, {}, {greeting, amx, volume, pjlink}},
        {"report, native frame, report", {power, native, volume}, {}, {power, Cat(native, volume)}},
    };
    for (const auto& c : cases) {
        settings.clear();
        CCommT418 port;
        Bytes all;
        for (const Bytes& f : c.read)
            all.insert(all.end(), f.begin(), f.end());
        port.OnFrameReceived(SerialMessage::Create(all.data(), static_cast<int>(all.size())));
        std::vector<Bytes> queued;
        while (SerialMessage* m = port.TakeRx()) {
            queued.emplace_back(m->data, m->data + m->length);
            delete m;
        }
        EXPECT_EQ(c.toSettings, settings) << c.what;
        EXPECT_EQ(c.toRouter, queued) << c.what;
    }
}

TEST_F(SerialPortTest, MessagesLeftInTheQueuesAreFreedWithThePort)
{
    // Nothing consumes them: the sanitizer's leak check sees whether the
    // port frees them.
    CCommT418 port;
    Bytes f = DisplaySimulator::BangFrame('1', 'A', "S");
    port.AppendTx(SerialMessage::Create(f.data(), static_cast<int>(f.size())));
    port.AppendRx(SerialMessage::Create(f.data(), static_cast<int>(f.size())));
    EXPECT_EQ(1, port.m_listTx.GetCount());
    EXPECT_EQ(1, port.m_listRx.GetCount());
}

TEST(SerialMessageTest, CreateCopiesUpTo512Bytes)
{
    unsigned char data[SERIAL_MESSAGE_SIZE + 1] = {1, 2, 3};
    struct Case {
        int len;
        bool made;
    };
    for (Case c : {Case{0, true}, Case{3, true}, Case{512, true}, Case{513, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.len);
        SerialMessage* m = SerialMessage::Create(data, c.len);
        ASSERT_EQ(c.made, m != nullptr);
        if (m != nullptr) {
            EXPECT_EQ(c.len, m->length);
            EXPECT_EQ(0, memcmp(m->data, data, static_cast<size_t>(c.len)));
            EXPECT_EQ(0, m->data[SERIAL_MESSAGE_SIZE - 1] * (c.len < SERIAL_MESSAGE_SIZE));
            delete m;
        }
    }
}

// ---- threads

namespace {
// Threads of this process with the name (all of them for nullptr).
int CountThreadsNamed(const char* name)
{
    int count = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (name == nullptr || comm == name)
            ++count;
    }
    closedir(d);
    return count;
}
}  // namespace

TEST_F(SerialPortTest, StartThreadsTwiceStartsThemOnce)
{
    CCommT418 port;
    RunningPort run(port);
    const char* const names[] = {"SerialRx", "SerialDisp", "SerialTx"};
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::all_of(std::begin(names), std::end(names),
                               [](const char* n) { return CountThreadsNamed(n) >= 1; });
        },
        30000));
    // A thread is listed once its creation returns (its name comes later):
    // a second start that made one would show in the count at once.
    const int threads = CountThreadsNamed(nullptr);
    port.StartThreads();
    EXPECT_EQ(threads, CountThreadsNamed(nullptr));
    EXPECT_EQ(1, CountThreadsNamed("SerialRx"));
    EXPECT_EQ(1, CountThreadsNamed("SerialDisp"));
    EXPECT_EQ(1, CountThreadsNamed("SerialTx"));
}

// ---- one descriptor, serialised

namespace {
// The descriptors of this process that lead to path.
std::vector<int> DescriptorsOf(const std::string& path)
{
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            fds.push_back(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}
}  // namespace

TEST_F(SerialPortTest, AWriteWaitingForRoomNeverWritesIntoADescriptorClosedMeanwhile)
{
    CCommT418 port;
    std::vector<int> before = DescriptorsOf(sim.SlavePath());
    ASSERT_EQ(1, port.Open(0, 0));
    std::vector<int> after = DescriptorsOf(sim.SlavePath());
    int portFd = -1;
    for (int fd : after) {
        if (std::find(before.begin(), before.end(), fd) == before.end())
            portFd = fd;
    }
    ASSERT_GE(portFd, 0);

    // The writer waits for room on a full line ...
    sim.PauseReading(true);
    Bytes big(64 * 1024, 'w');
    int result = 0;
    std::thread writer([&] { result = WriteBytes(port, big); });
    // Its first bytes on the line: the writer is past opening the port and
    // inside its write, which the paused line cannot take whole.
    const bool writing = WaitUntil([&] { return sim.UnreadBytes() > 0; }, 10000);
    if (!writing) {
        sim.PauseReading(false);
        writer.join();
        FAIL() << "the writer never began writing";
    }
    // ... while another thread closes the port, and the number is taken at
    // once by a file that must never see a byte of the write.
    port.Close(0, 0);
    std::string file = root.path() + "/reused";
    int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(f, 0);
    if (f != portFd) {
        ASSERT_EQ(portFd, dup2(f, portFd));
        close(f);
    }
    sim.PauseReading(false);
    writer.join();
    close(portFd);
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(-1, result);
}

namespace {
// The real clock, but the first reading of it on the thread named
// "HeldWriter" once when() holds runs hold(): a write reads the clock after
// each turn that wrote and after each wait for room, holding no lock of the
// descriptor, so hold() runs between two of its turns.
std::atomic<bool> g_writerHoldArmed{false};
std::function<bool()> g_writerHoldWhen;  // set before the writer starts
std::function<void()> g_writerHold;

uint64_t ReadingOfTheWriterClock()
{
    if (OnThreadNamed("HeldWriter") && g_writerHoldArmed && g_writerHoldWhen() && g_writerHoldArmed.exchange(false))
        g_writerHold();
    return RealMonotonicMs();
}

// Installed and armed while it lives.
class WriterClockHold {
public:
    WriterClockHold(std::function<bool()> when, std::function<void()> hold)
    {
        g_writerHoldWhen = std::move(when);
        g_writerHold = std::move(hold);
        m_seam = RealClock();
        m_seam.monotonicMs = ReadingOfTheWriterClock;
        SetClock(&m_seam);
        g_writerHoldArmed = true;
    }
    ~WriterClockHold()
    {
        SetClock(nullptr);
        g_writerHoldArmed = false;
        g_writerHoldWhen = nullptr;
        g_writerHold = nullptr;
    }
    WriterClockHold(const WriterClockHold&) = delete;
    WriterClockHold& operator=(const WriterClockHold&) = delete;

private:
    ClockSeam m_seam;
};
}  // namespace

// The display stops reading; a 64 KiB write ending in a tail of 16 bytes of
// its own fills the line and is held between two of its turns. Meanwhile the
// port is closed and opened again: by another thread, or by the display's
// hang-up and, once it is back on a new line, the receive thread's re-open.
// The write ends with the descriptor it began on: -1, the count of what went
// out logged, nothing of its rest on the new open, and nothing of it kept
// for later (part of it went out): the next write reaches the display alone.
TEST_F(SerialPortTest, AWriteCutByACloseAndReopenSendsNoMoreOfItToTheNewOpen)
{
    root.touch("/root/lnp_debug_error");
    Bytes data(64 * 1024, 'w');
    for (size_t i = 0; i < 16; ++i)
        data[data.size() - 16 + i] = static_cast<unsigned char>('A' + i);
    const Bytes next = DisplaySimulator::BangFrame('1', 'B', "next");

    enum class Reopen { ByAnotherThread, AfterAHangUp };
    const std::pair<Reopen, const char*> cases[] = {
        {Reopen::ByAnotherThread, "closed and opened again by another thread"},
        {Reopen::AfterAHangUp, "hung up, back on a new line, opened again by the receive thread"},
    };
    for (const auto& c : cases) [&] {
        SCOPED_TRACE(c.second);
        sim.PauseReading(true);
        sim.ClearReceived();
        CCommT418 port;
        RunningPort running(port);
        std::promise<void> held;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        int result = 0;
        std::string log;
        {
            WriterClockHold hold([&] { return sim.UnreadBytes() > 0; },
                                 [&] {
                                     held.set_value();
                                     released.wait_for(std::chrono::seconds(20));
                                 });
            StdoutCapture capture;
            std::thread writer([&] {
                pthread_setname_np(pthread_self(), "HeldWriter");
                result = WriteBytes(port, data);
            });
            const bool isHeld = held.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            if (isHeld && c.first == Reopen::ByAnotherThread) {
                port.Close(0, 0);
                EXPECT_EQ(1, port.Open(0, 0));
            } else if (isHeld) {
                sim.GoAway();
                EXPECT_TRUE(WaitUntil([&] { return !port.IsOpen(); }, 5000));
                EXPECT_TRUE(sim.ComeBack());
                EXPECT_TRUE(WaitUntil([&] { return port.IsOpen(); }, 5000));
            }
            sim.PauseReading(false);  // the new open would take the rest at once
            release.set_value();
            writer.join();
            log = capture.text();
            ASSERT_TRUE(isHeld) << "the writer was never between two turns with bytes on the line";
        }
        EXPECT_EQ(-1, result);
        // What went out, as the write counted it.
        int wrote = -1;
        const char* const line = "serial: /dev/ttyS0 closed during a write, %d of 65536 bytes written";
        const size_t at = log.find("serial: /dev/ttyS0 closed during a write, ");
        EXPECT_TRUE(at != std::string::npos && sscanf(log.c_str() + at, line, &wrote) == 1) << log;
        EXPECT_GT(wrote, 0);
        EXPECT_LT(wrote, static_cast<int>(data.size()) - 16);

        EXPECT_EQ(static_cast<int>(next.size()), WriteBytes(port, next));
        ASSERT_TRUE(WaitUntil(
            [&] {
                const Bytes got = sim.Received();
                return got.size() >= next.size() && std::equal(next.begin(), next.end(), got.end() - next.size());
            },
            10000));
        // Before the next write, at most what the old descriptor took before
        // its close, from the start of the write on.
        const Bytes got = sim.Received();
        const Bytes before(got.begin(), got.end() - static_cast<long>(next.size()));
        EXPECT_LE(static_cast<int>(before.size()), wrote);
        EXPECT_TRUE(before == Slice(data, 0, before.size())) << before.size() << " bytes, not all of the write's start";
    }();
}

TEST_F(SerialPortTest, SetSerialParamsBuildsTheLineSettingFromZero)
{
    // A pseudo-terminal keeps 8 data bits and no parity bit whatever is
    // asked, so data bits and the parity bit itself are not seen here.
    struct Case {
        int baud, dataBits, stopBits, parity;
        speed_t speed;
        bool parityChecked, twoStops;
    };
    const Case cases[] = {
        {19200, 7, 2, 'E', B19200, true, true},
        {115200, 5, 1, 'o', B115200, true, false},
        {12345, 9, 3, 'x', B9600, false, false},
    };
    int fd = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_EQ(0, SetSerialParams(fd, c.baud, c.dataBits, c.stopBits, c.parity));
        termios t;
        ASSERT_EQ(0, tcgetattr(fd, &t));
        EXPECT_EQ(c.speed, cfgetospeed(&t));
        EXPECT_EQ(c.speed, cfgetispeed(&t));
        EXPECT_EQ(c.twoStops, (t.c_cflag & CSTOPB) != 0);
        EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), t.c_cflag & (CREAD | CLOCAL));
        EXPECT_EQ(c.parityChecked, (t.c_iflag & (INPCK | ISTRIP)) == (INPCK | ISTRIP));
        EXPECT_NE(0u, t.c_iflag & IGNPAR);
        EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO));
    }
    close(fd);
}

// ---- waiting

// With nothing due, the receive thread waits for the display instead of
// passing every millisecond: a frame that comes tens of milliseconds after
// the previous one costs a pass or two, not one per millisecond between them.
TEST_F(SerialPortTest, TheReceiveThreadWaitsForTheDisplayBetweenFrames)
{
    CCommT418 port;
    RunningPort run(port);
    const Bytes first = DisplaySimulator::BangFrame('1', 'B', "A");
    const Bytes second = DisplaySimulator::BangFrame('1', 'B', "B");
    ASSERT_TRUE(sim.Send(first));
    ASSERT_TRUE(WaitUntil([] { return Routed().size() == 1; }, 5000));
    const int passes = g_receivePasses;
    ASSERT_TRUE(sim.Send(second));  // more than 12 ms after the first
    ASSERT_TRUE(WaitUntil([] { return Routed().size() == 2; }, 5000));
    EXPECT_EQ(Routed(), (std::vector<Bytes>{first, second}));
    EXPECT_LE(g_receivePasses - passes, 3);
}

// A port started without the application's part of the receive thread reads
// and routes what the display sends all the same, waiting for input between
// frames. (What the display sends before the line is set up is discarded, so
// the frame goes again until one is routed.)
TEST_F(SerialPortTest, WithoutABodyTheReceiveThreadStillRoutesFrames)
{
    CCommT418 port;
    const int starts = g_receiveStarts;
    port.StartThreads();
    const Bytes frame = DisplaySimulator::BangFrame('1', 'B', "A");
    EXPECT_TRUE(WaitUntil([&] { return sim.Send(frame) && WaitUntil([] { return !Routed().empty(); }, 500); },
                          20000));
    g_bQuit = 1;
    EXPECT_TRUE(port.WaitThreadsEnded(6000));
    g_bQuit = 0;
    EXPECT_EQ(g_receiveStarts, starts);
    const std::vector<Bytes> routed = Routed();
    ASSERT_FALSE(routed.empty());
    for (const Bytes& r : routed) {
        EXPECT_EQ(r, frame);
    }
}
