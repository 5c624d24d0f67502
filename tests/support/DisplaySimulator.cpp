#include "tests/support/DisplaySimulator.h"
#include "tests/support/RunAhead.h"
#include "tests/support/WaitUntil.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/TextUtil.h"

namespace {

const int kRawSilenceMs = 12;       // other bytes end at this much silence
const int kIncompleteAfterMs = 500;  // a length-framed frame cut short

bool IsHex(unsigned char c)
{
    return isxdigit(c) != 0;
}

bool IsLnpType(unsigned char b)
{
    return b <= 5 || (b >= 10 && b <= 39);
}

void SleepFor(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sleeps until the monotonic clock reads atNs.
void SleepUntilNs(int64_t atNs)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(atNs / 1000000000);
    t.tv_nsec = static_cast<long>(atNs % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void MakeParentDirs(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

bool SetRaw(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

int64_t DisplaySimulator::NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

DisplaySimulator::Bytes DisplaySimulator::BangFrame(char origin, char kind, const std::string& body)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t n = body.size() + 2;  // STX .. ETX
    Bytes f;
    f.push_back('!');
    f.push_back(static_cast<unsigned char>(origin));
    f.push_back(static_cast<unsigned char>(kind));
    f.push_back(kHex[(n >> 4) & 0xF]);
    f.push_back(kHex[n & 0xF]);
    f.push_back(0x02);
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(0x03);
    unsigned char check = 0;
    for (size_t i = 1; i < f.size(); ++i)
        check ^= f[i];
    f.push_back(check);
    f.push_back('\r');
    return f;
}

DisplaySimulator::Bytes DisplaySimulator::LnpFrame(unsigned char type, const Bytes& payload)
{
    Bytes f;
    f.push_back(type);
    f.push_back(static_cast<unsigned char>((payload.size() >> 8) & 0xFF));
    f.push_back(static_cast<unsigned char>(payload.size() & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

DisplaySimulator::DisplaySimulator()
{
    std::unique_lock<std::shared_mutex> g(m_fdLock);
    if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) == 0 && OpenPair())
        m_reader = std::thread([this] { ReaderMain(); });
}

DisplaySimulator::~DisplaySimulator()
{
    {
        std::lock_guard<std::mutex> g(m_dataLock);
        m_stop = true;
    }
    if (m_reader.joinable())
        m_reader.join();
    std::unique_lock<std::shared_mutex> g(m_fdLock);
    if (!m_linkPath.empty())
        unlink(m_linkPath.c_str());
    ClosePair();
    for (int fd : m_wake)
        if (fd >= 0)
            close(fd);
}

bool DisplaySimulator::OpenPair()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m < 0)
        return false;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return false;
    }
    int s = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (s < 0) {
        close(m);
        return false;
    }
    SetRaw(s);
    SetRaw(m);
    m_master = m;
    m_slaveHold = s;
    m_slavePath = name;
    return true;
}

void DisplaySimulator::ClosePair()
{
    if (m_slaveHold >= 0)
        close(m_slaveHold);
    if (m_master >= 0)
        close(m_master);
    m_slaveHold = -1;
    m_master = -1;
}

bool DisplaySimulator::WaitForModuleInput(int count, int timeoutMs) const
{
    const int64_t deadline = NowMs() + timeoutMs;
    std::shared_lock<std::shared_mutex> g(m_fdLock);
    if (m_slaveHold < 0)
        return false;
    const auto waiting = [this] {
        int n = 0;
        return ioctl(m_slaveHold, FIONREAD, &n) == 0 ? n : 0;
    };
    // The line wakes us at its first byte; the rest of a send follows it
    // into the line at once, with nothing to block on.
    pollfd p{m_slaveHold, POLLIN, 0};
    const int64_t left = deadline - NowMs();
    if (waiting() == 0 && (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0))
        return false;
    return WaitUntil([&] { return waiting() >= count; }, static_cast<int>(std::max<int64_t>(0, deadline - NowMs())));
}

int DisplaySimulator::UnreadBytes() const
{
    std::shared_lock<std::shared_mutex> g(m_fdLock);
    int n = 0;
    if (m_master < 0 || ioctl(m_master, FIONREAD, &n) != 0)
        return 0;
    return n;
}

bool DisplaySimulator::Ok() const
{
    std::shared_lock<std::shared_mutex> g(m_fdLock);
    return m_master >= 0;
}

std::string DisplaySimulator::SlavePath() const
{
    std::shared_lock<std::shared_mutex> g(m_fdLock);
    return m_slavePath;
}

bool DisplaySimulator::LinkAs(const std::string& linkPath)
{
    WakeReader();
    std::unique_lock<std::shared_mutex> g(m_fdLock);
    MakeParentDirs(linkPath);
    unlink(linkPath.c_str());
    m_linkPath = linkPath;
    return m_slaveHold >= 0 && symlink(LinkTarget().c_str(), linkPath.c_str()) == 0;
}

std::string DisplaySimulator::LinkTarget() const
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(m_slaveHold);
}

bool DisplaySimulator::SlaveTermios(termios* out) const
{
    std::shared_lock<std::shared_mutex> g(m_fdLock);
    return m_slaveHold >= 0 && tcgetattr(m_slaveHold, out) == 0;
}

bool DisplaySimulator::HangUp(int downMs)
{
    GoAway();
    SleepFor(downMs);
    return ComeBack();
}

void DisplaySimulator::GoAway()
{
    WakeReader();
    std::unique_lock<std::shared_mutex> g(m_fdLock);
    if (!m_linkPath.empty())
        unlink(m_linkPath.c_str());
    ClosePair();
}

bool DisplaySimulator::ComeBack()
{
    WakeReader();
    std::unique_lock<std::shared_mutex> g(m_fdLock);
    if (!OpenPair())
        return false;
    if (!m_linkPath.empty() && symlink(LinkTarget().c_str(), m_linkPath.c_str()) != 0)
        return false;
    return true;
}

// ---- receiving

void DisplaySimulator::ReaderMain()
{
    pthread_setname_np(pthread_self(), "DisplaySim");
    // Arrival times are the point of this thread.
    const RunAhead ahead;
    unsigned char buf[4096];
    for (;;) {
        bool paused;
        int paceBytes, pacePauseMs;
        {
            std::lock_guard<std::mutex> g(m_dataLock);
            if (m_stop)
                return;
            paused = m_paused;
            paceBytes = m_paceBytes;
            pacePauseMs = m_pacePauseMs;
        }
        if (paused) {
            SleepFor(2);
            Parse(NowMs(), true);
            continue;
        }
        ssize_t n = 0;
        if (LineRate()) {
            n = ReadAtLineRate(buf);
        } else {
            std::shared_lock<std::shared_mutex> g(m_fdLock);
            if (m_master >= 0) {
                if (MasterReadable()) {
                    size_t want = sizeof buf;
                    if (paceBytes > 0 && static_cast<size_t>(paceBytes) < want)
                        want = static_cast<size_t>(paceBytes);
                    n = read(m_master, buf, want);
                }
            }
        }
        int64_t now = NowMs();
        if (n > 0) {
            std::lock_guard<std::mutex> g(m_dataLock);
            m_all.insert(m_all.end(), buf, buf + n);
            if (m_pending.empty())
                m_pendingFirstMs = now;
            m_pending.insert(m_pending.end(), buf, buf + n);
            m_lastByteMs = now;
            m_cv.notify_all();
        }
        Parse(now, n <= 0);
        if (n <= 0)
            SleepFor(1);
        else if (pacePauseMs > 0)
            SleepFor(pacePauseMs);
    }
}

// Waits (holding m_fdLock shared) up to 5 ms for the master to have bytes;
// a thread that wants the lock exclusive meanwhile ends the wait through the
// wake pipe.
bool DisplaySimulator::MasterReadable()
{
    pollfd p[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(p, 2, 5) <= 0)
        return false;
    if (p[1].revents & POLLIN) {
        char drain[64];
        while (read(m_wake[0], drain, sizeof drain) > 0) {
        }
    }
    return (p[0].revents & POLLIN) != 0;
}

// Called before taking m_fdLock exclusive: the reader, waiting for bytes
// with the lock held, lets go of it at once.
void DisplaySimulator::WakeReader()
{
    (void)!write(m_wake[1], "w", 1);  // a full pipe already wakes it
}

bool DisplaySimulator::LineRate() const
{
    std::lock_guard<std::mutex> g(m_dataLock);
    return m_lineRate;
}

// One byte, taken off the line no sooner than one byte time after the one
// before it in the same burst; a byte after a quiet line is taken when it
// comes.
ssize_t DisplaySimulator::ReadAtLineRate(unsigned char* buf)
{
    SleepUntilNs(m_nextReadNs);
    ssize_t n = 0;
    {
        std::shared_lock<std::shared_mutex> g(m_fdLock);
        if (m_master < 0)
            return 0;
        if (MasterReadable())
            n = read(m_master, buf, 1);
    }
    if (n == 1) {
        const int64_t now = NowNs();
        if (now - m_nextReadNs > kByteTimeNs)
            m_nextReadNs = now + kByteTimeNs;  // the first byte of a burst
        else
            m_nextReadNs += kByteTimeNs;
    }
    return n;
}

void DisplaySimulator::Emit(size_t n, Kind kind, bool complete)
{
    Frame f;
    f.bytes.assign(m_pending.begin(), m_pending.begin() + static_cast<long>(n));
    f.kind = kind;
    f.firstMs = m_pendingFirstMs;
    f.lastMs = m_lastByteMs;
    f.complete = complete;
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(n));
    // The rest came with the last read.
    m_pendingFirstMs = m_lastByteMs;
    m_frames.push_back(std::move(f));
}

void DisplaySimulator::Parse(int64_t nowMs, bool silence)
{
    std::vector<Frame> fresh;
    {
        std::lock_guard<std::mutex> g(m_dataLock);
        size_t before = m_frames.size();
        int64_t quiet = nowMs - m_lastByteMs;
        while (!m_pending.empty()) {
            const Bytes& p = m_pending;
            size_t need = 0;
            Kind kind = Kind::Raw;
            if (p[0] == '!' && (p.size() < 5 || (IsHex(p[3]) && IsHex(p[4])))) {
                kind = Kind::Bang;
                if (p.size() >= 5)
                    need = static_cast<size_t>(HexPairToByte(static_cast<char>(p[3]), static_cast<char>(p[4]))) + 7;
            } else if (p[0] != '!' && IsLnpType(p[0])) {
                kind = Kind::Lnp;
                if (p.size() >= 3)
                    need = static_cast<size_t>((p[1] << 8) | p[2]) + 3;
            }
            if (kind == Kind::Raw) {
                if (silence && quiet >= kRawSilenceMs)
                    Emit(p.size(), Kind::Raw, true);
                break;
            }
            if (need != 0 && p.size() >= need) {
                Emit(need, kind, true);
                continue;
            }
            if (silence && quiet >= kIncompleteAfterMs)
                Emit(p.size(), kind, false);
            break;
        }
        if (m_frames.size() != before) {
            fresh.assign(m_frames.begin() + static_cast<long>(before), m_frames.end());
            m_cv.notify_all();
        }
    }
    for (const Frame& f : fresh)
        Answer(f);
}

std::vector<DisplaySimulator::Frame> DisplaySimulator::Frames() const
{
    std::lock_guard<std::mutex> g(m_dataLock);
    return m_frames;
}

DisplaySimulator::Bytes DisplaySimulator::Received() const
{
    std::lock_guard<std::mutex> g(m_dataLock);
    return m_all;
}

bool DisplaySimulator::WaitForFrames(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> g(m_dataLock);
    return m_cv.wait_for(g, std::chrono::milliseconds((long long)timeoutMs * WaitScale()),
                         [&] { return m_frames.size() >= count; });
}

bool DisplaySimulator::WaitForBytes(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> g(m_dataLock);
    return m_cv.wait_for(g, std::chrono::milliseconds((long long)timeoutMs * WaitScale()),
                         [&] { return m_all.size() >= count; });
}

bool DisplaySimulator::WaitForFrame(const Bytes& frame, int timeoutMs) const
{
    std::unique_lock<std::mutex> g(m_dataLock);
    return m_cv.wait_for(g, std::chrono::milliseconds((long long)timeoutMs * WaitScale()), [&] {
        return std::any_of(m_frames.begin(), m_frames.end(), [&](const Frame& f) { return f.bytes == frame; });
    });
}

void DisplaySimulator::ClearReceived()
{
    std::lock_guard<std::mutex> g(m_dataLock);
    m_all.clear();
    m_frames.clear();
    m_pending.clear();
}

void DisplaySimulator::PauseReading(bool pause)
{
    std::lock_guard<std::mutex> g(m_dataLock);
    m_paused = pause;
}

void DisplaySimulator::SetLineRate(bool on)
{
    std::lock_guard<std::mutex> g(m_dataLock);
    m_lineRate = on;
}

void DisplaySimulator::SetWholeSends(bool on)
{
    m_wholeSends.store(on);
}

void DisplaySimulator::SetSendGap(int ms)
{
    m_sendGapMs.store(ms > kMinSendGapMs ? ms : kMinSendGapMs);
}

void DisplaySimulator::SetReadPace(int maxBytes, int pauseMs)
{
    std::lock_guard<std::mutex> g(m_dataLock);
    m_paceBytes = maxBytes;
    m_pacePauseMs = pauseMs;
}

// ---- answering

void DisplaySimulator::SetResponder(Responder responder)
{
    std::lock_guard<std::mutex> g(m_dataLock);
    m_responder = std::move(responder);
}

void DisplaySimulator::AddResponder(Responder responder)
{
    std::lock_guard<std::mutex> g(m_dataLock);
    m_standing.push_back(std::move(responder));
}

void DisplaySimulator::AnswerPrefix(const Bytes& prefix, const std::vector<Bytes>& replies)
{
    std::lock_guard<std::mutex> g(m_dataLock);
    m_answers.emplace_back(prefix, replies);
}

void DisplaySimulator::Answer(const Frame& f)
{
    std::vector<Responder> responders;
    std::vector<Bytes> replies;
    {
        std::lock_guard<std::mutex> g(m_dataLock);
        responders = m_standing;
        if (m_responder)
            responders.push_back(m_responder);
        for (const auto& row : m_answers) {
            const Bytes& pre = row.first;
            if (f.bytes.size() >= pre.size() &&
                std::equal(pre.begin(), pre.end(), f.bytes.begin())) {
                replies = row.second;
                break;
            }
        }
    }
    for (const Responder& responder : responders) {
        std::vector<Bytes> more = responder(f);
        replies.insert(replies.end(), more.begin(), more.end());
    }
    for (const Bytes& r : replies)
        Send(r);
}

// ---- sending

void DisplaySimulator::WriteTimes::Wrote()
{
    const int64_t now = NowNs();
    if (lastNs != 0 && now - lastNs > longestPauseNs)
        longestPauseNs = now - lastNs;
    lastNs = now;
}

bool DisplaySimulator::WriteAll(const unsigned char* data, size_t len, WriteTimes& out)
{
    size_t done = 0;
    int64_t deadline = NowMs() + 2000;
    while (done < len) {
        ssize_t n;
        {
            std::shared_lock<std::shared_mutex> g(m_fdLock);
            if (m_master < 0)
                return false;
            n = write(m_master, data + done, len - done);
        }
        if (n > 0) {
            out.Wrote();
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (NowMs() > deadline)
            return false;
        SleepFor(1);
    }
    return true;
}

// One byte per byte time, each written at its own deadline. The writing
// thread runs ahead meanwhile: a busy machine must not stretch a gap inside
// a frame to the 12 ms of silence that end it for the module, nor does it
// wait for the reading thread (the descriptor's lock is shared).
bool DisplaySimulator::WriteAtLineRate(const unsigned char* data, size_t len, WriteTimes& out)
{
    const RunAhead ahead;
    int64_t at = NowNs();
    const int64_t giveUp = at + 2000 * 1000000LL;
    size_t done = 0;
    while (done < len) {
        SleepUntilNs(at);
        ssize_t n;
        {
            std::shared_lock<std::shared_mutex> g(m_fdLock);
            if (m_master < 0)
                return false;
            n = write(m_master, data + done, 1);
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n == 1) {
            out.Wrote();
            ++done;
        } else if (at > giveUp) {
            return false;  // the line stays full: tried again a byte time later until then
        }
        at += kByteTimeNs;
    }
    return true;
}

bool DisplaySimulator::Send(const Bytes& frame)
{
    return SendPieces({frame}, 0);
}

bool DisplaySimulator::SendBackToBack(const std::vector<Bytes>& frames)
{
    Bytes all;
    for (const Bytes& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return SendPieces({all}, 0);
}

bool DisplaySimulator::SendPieces(const std::vector<Bytes>& pieces, int gapMs)
{
    std::lock_guard<std::mutex> g(m_sendLock);
    int64_t wait = m_lastSendMs + m_sendGapMs.load() - NowMs();
    if (wait > 0)
        SleepFor(static_cast<int>(wait));
    SendSpan span;
    span.startMs = NowMs();
    WriteTimes times;
    const bool lineRate = LineRate();
    const bool whole = m_wholeSends.load();
    bool ok = true;
    for (size_t i = 0; i < pieces.size() && ok; ++i) {
        if (i > 0 && gapMs > 0)
            SleepFor(gapMs);
        const size_t n = pieces[i].size();
        if (lineRate && whole && n > 1)
            SleepUntilNs(NowNs() + static_cast<int64_t>(n - 1) * kByteTimeNs);  // its first byte went at once
        ok = lineRate && !whole ? WriteAtLineRate(pieces[i].data(), n, times) : WriteAll(pieces[i].data(), n, times);
    }
    m_lastSendMs = NowMs();
    span.endMs = m_lastSendMs;
    span.longestPauseNs = times.longestPauseNs;
    std::lock_guard<std::mutex> s(m_spanLock);
    m_spans.push_back(span);
    if (m_spans.size() > kSendSpansKept)
        m_spans.pop_front();
    return ok;
}

std::vector<DisplaySimulator::SendSpan> DisplaySimulator::SendSpans() const
{
    std::lock_guard<std::mutex> s(m_spanLock);
    return std::vector<SendSpan>(m_spans.begin(), m_spans.end());
}
