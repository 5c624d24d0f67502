// The display's end of the serial line, for tests: a pseudo-terminal pair in
// raw mode whose slave stands in for "/dev/ttyS0" (LinkAs makes
// $BRIDGED_ROOT/dev/ttyS0 point at it). It records every byte the module
// writes, with the time it arrived, and splits the stream into frames:
//   - '!' frames (DisplayFrame) by their length: hex digits at bytes 3-4, +7;
//   - link-protocol frames (DisplayJoinFrame) by the big-endian length at
//     bytes 1-2, +3 (first byte a link message type, 0-5 or 10-39);
//   - anything else up to 12 ms of silence.
// It sends frames as one write each, more than 12 ms after the previous one
// (so the module reads them one by one), or back to back in one write, and
// can answer what it receives from a table or functions.
// At line rate (SetLineRate) it behaves as the far end of a 9600-baud line:
// what it sends goes out one byte per byte time (about 1.04 ms), or whole
// once the line would have carried it (SetWholeSends), and what the module
// writes is taken off the line no faster than that, each byte stamped when
// it is taken.
#pragma once
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class DisplaySimulator {
public:
    using Bytes = std::vector<unsigned char>;
    enum class Kind { Bang, Lnp, Raw };
    struct Frame {
        Bytes bytes;
        Kind kind = Kind::Raw;
        int64_t firstMs = 0;    // arrival of its first byte (NowMs clock)
        int64_t lastMs = 0;     // arrival of its last byte
        bool complete = true;   // false: cut short by 500 ms of silence
    };
    // Returns the frames to send back for one received frame (may be empty).
    using Responder = std::function<std::vector<Bytes>(const Frame&)>;

    DisplaySimulator();
    ~DisplaySimulator();
    DisplaySimulator(const DisplaySimulator&) = delete;
    DisplaySimulator& operator=(const DisplaySimulator&) = delete;

    bool Ok() const;
    std::string SlavePath() const;
    // Makes linkPath (e.g. DevicePath("/dev/ttyS0")) a symbolic link to the
    // slave, creating its directory; HangUp keeps it pointing at the new one.
    // The link names the slave through this process's own hold on it
    // (/proc/<pid>/fd/<n>), not by its name under /dev/pts: the system gives
    // a closed pseudo-terminal's number to the next one made, so a link left
    // behind by a display that ended without removing it (its process
    // killed) would lead a module still running to another display's line,
    // where it would read that display's bytes and write its own. Through
    // the hold the link opens nothing once the display's process is gone.
    bool LinkAs(const std::string& linkPath);

    // ---- what the module wrote
    std::vector<Frame> Frames() const;
    Bytes Received() const;  // every byte, in order
    bool WaitForFrames(size_t count, int timeoutMs) const;
    bool WaitForBytes(size_t count, int timeoutMs) const;
    // Whether a frame equal to frame arrives (or has arrived) within timeoutMs.
    bool WaitForFrame(const Bytes& frame, int timeoutMs) const;
    void ClearReceived();
    // Reading stops while paused (the module's writes then fill the line).
    void PauseReading(bool pause);
    // Bytes the module wrote that the display has not read yet.
    int UnreadBytes() const;
    // Whether count bytes the display sent wait on the module's side of the
    // line, unread, within timeoutMs: the module's next read of the line
    // finds them there.
    bool WaitForModuleInput(int count, int timeoutMs) const;
    // At most maxBytes per read, then pauseMs before the next (0, 0: as fast
    // as possible).
    void SetReadPace(int maxBytes, int pauseMs);
    // Paces both directions as a 9600-baud line (8 data bits, 1 stop bit).
    void SetLineRate(bool on);
    // At line rate, each send (each piece of it) goes out in one write once
    // the line would have carried its last byte, instead of a byte per byte
    // time: the module finds its frames whole on its side of the line, as
    // after a busy spell of its reading thread, and no pause of a busy
    // machine (the sending thread held up, or the system handing a
    // pseudo-terminal's bytes on late) can fall inside a frame and end it
    // there for the module. The end-to-end display sends so; a test of how
    // the module gathers a frame that the line spreads over its reads does
    // not.
    void SetWholeSends(bool on);
    static constexpr long kByteTimeNs = 1041667;  // 10 bits at 9600 baud
    static constexpr int kMinSendGapMs = 30;      // well over 12 ms between sends
    void SetSendGap(int ms);

    // ---- what the display sends
    // One write, started at least the send gap (SetSendGap, 30 ms unless
    // set, never under that) after the previous send returned: the module
    // reads two sends apart as long as its receiving thread is never held up
    // longer than the gap less 12 ms.
    bool Send(const Bytes& frame);
    bool Send(const std::string& text) { return Send(Bytes(text.begin(), text.end())); }
    // All frames in one write, no pause between them.
    bool SendBackToBack(const std::vector<Bytes>& frames);
    // One frame in pieces, gapMs apart (keep gapMs well under 12 to make the
    // module collect them as one frame).
    bool SendPieces(const std::vector<Bytes>& pieces, int gapMs);
    // When the latest sends began and ended writing (NowMs clock), oldest
    // first, at most kSendSpansKept: the pause between two sends as the
    // writing end made it, which a busy machine cannot blur the way it can
    // delay a reader.
    // longestPauseNs: the longest the line stood idle inside the send, from
    // one byte's write to the next (pieces' gaps included); a pause of 12 ms
    // or more ends a frame at the module, however the send was meant.
    struct SendSpan {
        int64_t startMs = 0;
        int64_t endMs = 0;
        int64_t longestPauseNs = 0;
    };
    static constexpr size_t kSendSpansKept = 16;
    std::vector<SendSpan> SendSpans() const;

    // ---- scripted answers (the responder runs in the reading thread)
    void SetResponder(Responder responder);
    // A standing answerer, kept beside the responder and the table (which
    // SetResponder does not replace); it runs before the responder.
    void AddResponder(Responder responder);
    // Table form: every received frame that begins with prefix is answered
    // with replies (the first matching row wins).
    void AnswerPrefix(const Bytes& prefix, const std::vector<Bytes>& replies);

    // ---- line events
    // The display goes away: the link is removed, the master closed (the
    // module sees a hang-up); after downMs a new pair is opened and the link
    // made again. Returns whether the new pair is up.
    bool HangUp(int downMs);
    // The same in two steps, for a test that acts while the display is away.
    void GoAway();
    bool ComeBack();

    // The slave's current line setting (what the module set).
    bool SlaveTermios(termios* out) const;

    // ---- frame builders
    // '!' origin kind HH STX body ETX check CR; HH = body length + 2 in
    // upper-case hex, check = XOR of origin..ETX.
    static Bytes BangFrame(char origin, char kind, const std::string& body);
    // type, big-endian length, payload.
    static Bytes LnpFrame(unsigned char type, const Bytes& payload);
    static int64_t NowMs();

private:
    bool OpenPair();
    void ClosePair();
    std::string LinkTarget() const;  // what the link names: the slave through our hold
    void ReaderMain();
    void Parse(int64_t nowMs, bool silence);
    void Emit(size_t n, Kind kind, bool complete);
    void Answer(const Frame& f);
    // Both writers note each write's end in out (the send's pauses).
    struct WriteTimes {
        int64_t lastNs = 0;  // 0: nothing written yet
        int64_t longestPauseNs = 0;
        void Wrote();
    };
    bool WriteAll(const unsigned char* data, size_t len, WriteTimes& out);
    bool WriteAtLineRate(const unsigned char* data, size_t len, WriteTimes& out);
    bool LineRate() const;
    bool MasterReadable();
    void WakeReader();
    ssize_t ReadAtLineRate(unsigned char* buf);

    // Shared while the descriptors are used (the reader waits for bytes
    // holding it; a writer never waits for the reader), exclusive while they
    // or the link change.
    mutable std::shared_mutex m_fdLock;
    int m_master = -1;
    int m_slaveHold = -1;  // our own hold on the slave keeps the line up
    std::string m_slavePath;
    std::string m_linkPath;
    int m_wake[2] = {-1, -1};  // wakes the reader's wait so it lets go of m_fdLock at once

    std::mutex m_sendLock;
    int64_t m_lastSendMs = 0;
    std::atomic<int> m_sendGapMs{kMinSendGapMs};
    std::atomic<bool> m_wholeSends{false};
    mutable std::mutex m_spanLock;
    std::deque<SendSpan> m_spans;

    mutable std::mutex m_dataLock;
    mutable std::condition_variable m_cv;
    Bytes m_all;
    std::vector<Frame> m_frames;
    Bytes m_pending;
    int64_t m_pendingFirstMs = 0;
    int64_t m_lastByteMs = 0;
    bool m_paused = false;
    int m_paceBytes = 0;
    int m_pacePauseMs = 0;
    bool m_lineRate = false;
    int64_t m_nextReadNs = 0;  // when the line hands over its next byte
    Responder m_responder;
    std::vector<Responder> m_standing;
    std::vector<std::pair<Bytes, std::vector<Bytes>>> m_answers;

    bool m_stop = false;
    std::thread m_reader;
};
