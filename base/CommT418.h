// The serial port to the display ("/dev/ttyS0", opened through DevicePath).
//
// One CCommT418 lives in the application object (CProject::m_comm). It owns
// two queues of SerialMessage records and runs three detached threads:
//   - receive ("SerialRx"): ReceiveLoop: opens the line, sets the speed
//     m_nBaud, then reads the display's stream with ReceiveFrames whenever
//     the display sent something, and hands each frame in it on (the display
//     settings protocol first, else the receive queue m_listRx). Between reads it
//     waits on the device, for a wake-up (WakeReceive) or until the
//     application's next due action (its SerialReceiveBody). All reads of
//     the device happen in this thread.
//   - dispatch ("SerialDisp"): DispatchLoop: each message of m_listRx, in
//     order, goes to the application's router (CommHooks, base/CommHooks.h), then is
//     deleted; it waits for the queue while it is empty.
//   - send ("SerialTx"): SendLoop: each message of m_listTx is written with
//     Write, then deleted; it waits for the queue while it is empty (and
//     retries the kept writes every 10 ms while there are any).
// Every wait ends within a second, so the threads see g_bQuit.
//
// Writes: every Write holds m_lockWrite, starts at least 100 ms after the
// previous write returned, and hands the device all its bytes (waiting while
// the device's output buffer is full, at most 2 s without progress). Only a
// real device error closes the port; a hang-up or vanished device is closed
// too, and every later operation tries to open it again at once.
//
// While the device cannot be opened (the display hung up and is not back
// yet), writes are kept, oldest first, up to kHoldMaxBytes and m_nHoldMax
// writes (beyond that the oldest are dropped, with a log line). A write that
// a hang-up stops before its first byte is kept the same way. Once the device
// opens again they go out first, each its own paced write: on the next Write,
// or from the send thread as soon as it is idle.
//
// The descriptor: opening, closing and every use of it are serialised by a
// lock of its own (reads and writes share it, open and close take it alone),
// so no thread reads or writes a descriptor that another has closed; a
// read or a write ends with the descriptor it began on.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/Comm.h"
#include "base/MyList.h"
#include "base/MyLock.h"
#include "base/MyString.h"
#include "base/SerialMessage.h"

class CCommT418;

// Builds a line setting from zero on any serial descriptor: receiver on,
// modem lines ignored, parity errors ignored; speed 2400, 4800, 19200, 38400,
// 57600 or 115200, else 9600; 5, 6 or 7 data bits, else 8; parity 'O'/'o'
// odd or 'E'/'e' even (checked, eighth bit stripped), else none; 2 stop bits
// when stopBits is 2, else 1. Flushes, applies at once; tcsetattr's result.
int SetSerialParams(int fd, int baud, int dataBits, int stopBits, int parity);

// The application's part of the receive thread, handed to StartThreads and
// called on that thread only: Started once after the line is open and its
// speed set (the start notice), then on every pass WaitMs (milliseconds until
// the application's next due action; the thread waits that long for input or
// a wake-up, -1: until input or a wake-up) and Pass, before the frame read.
class SerialReceiveBody {
public:
    virtual void Started(CCommT418& port) = 0;
    virtual void Pass(CCommT418& port) = 0;
    virtual int WaitMs(CCommT418& port) = 0;

protected:
    ~SerialReceiveBody() = default;
};

// The line speed until the application sets another.
#define SERIAL_DEFAULT_BAUD 9600

class CCommT418 : public CComm {
public:
    CCommT418();
    // Closes the device and deletes what is left in the queues. The threads
    // must have ended (g_bQuit set and WaitThreadsEnded) before.
    ~CCommT418() override;

    // 1 when the device is open afterwards, else 0 (also while g_bCommQuit
    // is set). Only the first open discards what the line held before; a
    // re-open keeps what the display sent while the port was closed.
    int Open(int reserved1, int reserved2) override;
    // Flushes and closes the device if open; always 1.
    int Close(int reserved1, int reserved2) override;
    // What is waiting and what follows within 12 ms gaps, all of one
    // descriptor (a close ends the read); -1 or 0 when nothing was there.
    int ReadRaw(int reserved1, int reserved2, char* buffer, int size) override;
    // Paced, serialised write of all length bytes, after the writes kept
    // while the port was closed. Returns length when all went out; fewer when
    // the device took nothing for 2 s (the port stays open); -1 on a device
    // error (the port is closed) or when the port was closed during the
    // write, whoever opened it again (the rest never goes to a later open);
    // after a -1 the data is kept when none of it went out; 0 when it cannot
    // be opened (the data is kept).
    int Write(int reserved1, int reserved2, const char* data, int length) override;
    // One frame from the display: a '!' frame to its announced length (hex
    // digits at bytes 3-4, plus 7), anything else to size bytes or to a
    // silence. The line is read every 12 ms until a read brings nothing, so
    // the read ends up to 12 ms after the last byte it takes when that one
    // completes it, and 12 to 24 ms after it when the line fell silent.
    // Every piece comes from the descriptor the read began on (a close ends
    // the read). -1 or 0 when nothing was there. size should be at least 262.
    virtual int ReadFrame(int reserved1, int reserved2, char* buffer, int size);

    // Raw mode always (receiver on, modem lines ignored; no canonical input,
    // echo, signals or output processing; parity errors ignored; no CR/NL
    // mapping, no XON/XOFF) and the speed when it is one of 38400, 19200,
    // 9600, 4800, 2400, 1200, 300. Returns 1 when that speed is in effect;
    // 0 when the port is closed or the setting failed ("tcsetattr fd1" on the
    // error output); -1 for an unsupported speed (reported; the previous
    // speed stays).
    int SetBaud(int baud);

    // Starts the receive, dispatch and send threads once; the receive thread
    // runs body's part on every pass (null: none, it waits for input or a
    // wake-up). body must outlive the threads; a second call changes nothing.
    void StartThreads(SerialReceiveBody* body = nullptr);
    // Tests: true when all three threads have left their loops within the time
    // (set g_bQuit first).
    bool WaitThreadsEnded(int timeoutMs);

    // Thread bodies.
    void ReceiveLoop();
    void DispatchLoop();
    void SendLoop();

    // The display's stream. A read holds what the display sent while this
    // thread was busy elsewhere, back to back, and a read that fills its
    // buffer cuts the frame at its end. Each frame of it goes on by itself
    // (SerialFrameLength tells where one ends): first to the claim of the
    // reader, when it has one (true: taken), else to the display settings
    // protocol, else to m_listRx. A frame that the end of a full read cuts
    // is kept and put in front of what the next read of the same descriptor
    // brings. It goes on as it is when nothing comes within 12 ms of the end
    // of that read: 12 to 24 ms after its last byte, as a read ends up to
    // 12 ms after the last byte it took. It goes on as it is too when the
    // port was closed since, whoever opened it again: what a new descriptor
    // brings is never its rest. Every reader of the line in the receive
    // thread reads through ReceiveFrames, so the kept part meets the rest of
    // its frame.
    using FrameClaim = std::function<bool(const unsigned char* frame, int len)>;
    // One read (ReadFrame's rules; after a kept part, the rest of the line
    // to a silence or a full buffer) and its frames. The bytes the line
    // brought; -1 or 0 when nothing was there.
    int ReceiveFrames(const FrameClaim& claim = nullptr);
    // The frames of len bytes read off the line (the port's descriptor of
    // the moment) behind what is kept; full: the line went on after them
    // (the read ended with its buffer full). Bytes beyond ReadRoom() are
    // taken as pieces of that size, each full.
    void TakeRead(const unsigned char* data, int len, bool full, const FrameClaim& claim = nullptr);
    // What the next read may bring: a message's size less the kept part.
    int ReadRoom() const;
    // Bytes kept of a frame cut by the previous read.
    int KeptBytes() const { return m_nKept; }
    // A read that ended in silence: its frames, as TakeRead hands them on;
    // deletes msg.
    void OnFrameReceived(SerialMessage* msg);

    // Queue helpers (lock, append or take the head, unlock).
    void AppendTx(SerialMessage* msg)
    {
        Append(m_listTx, m_lockTx, msg);
        m_txArrivals.Signal();
    }
    void AppendRx(SerialMessage* msg)
    {
        Append(m_listRx, m_lockRx, msg);
        m_rxArrivals.Signal();
    }
    SerialMessage* TakeTx() { return TakeHead(m_listTx, m_lockTx); }
    SerialMessage* TakeRx() { return TakeHead(m_listRx, m_lockRx); }

    // True while the device is open.
    bool IsOpen();
    // Ends the receive thread's wait now: something for its next pass is
    // due (a notice raised by another thread).
    void WakeReceive();
    // Adds notices owed to the display (m_nNoticeFlags) and wakes the
    // receive thread, which sends them on its next passes.
    void RaiseNotice(int flags);
    // Tests: true while a wake-up waits for the receive thread.
    bool WakePending() const;

    std::atomic<int> m_bThreadsStarted{0};
    // Notices owed to the display (8: the host-name notice; the application
    // also adds 16); set and cleared by the application only.
    std::atomic<int> m_nNoticeFlags{8};
    // Receive-loop passes counted while notices are pending (application).
    std::atomic<int> m_nNoticeCounter{0};
    uint32_t m_nLastWriteMs;  // GetTickMs() right after the previous write
    // Tests: told of every paced write, under m_lockWrite, as it returns:
    // the bytes of data that went out (written of them) and the port's clock
    // (GetTickMs) after the wait before the write and right after it, so a
    // test measures the gaps as the port does. Set before the port writes.
    using WriteProbe = std::function<void(const char* data, int written, uint32_t startMs, uint32_t endMs)>;
    WriteProbe m_writeProbe;
    CMyString m_strPort;      // "1", set by the owner; not used for the path
    CMyString m_strDevPrefix; // "/dev/ttyS", set by the owner; not used either
    // The device's address as last seen (application): written by the
    // receive thread, read by others, so only through these two.
    CMyString LastIp() const
    {
        std::lock_guard<std::mutex> g(m_lockLastIp);
        return m_strLastIp;
    }
    void SetLastIp(const CMyString& ip)
    {
        std::lock_guard<std::mutex> g(m_lockLastIp);
        m_strLastIp = ip;
    }
    // The speed the receive thread sets when it starts; the application copies
    // CProject::m_nBaud here before StartThreads.
    int m_nBaud = SERIAL_DEFAULT_BAUD;
    // At most this many writes are kept while the device is closed (a burst
    // of commands for a display that is back within seconds; tests lower it).
    int m_nHoldMax = 32;

    CMyMutexRW m_lockWrite;  // held for the whole of every Write
    CMyPtrList m_listRx;     // SerialMessage*, oldest first, not owning
    CMyMutexRW m_lockRx;
    CMyPtrList m_listTx;     // SerialMessage*, oldest first, not owning
    CMyMutexRW m_lockTx;

private:
    void OnOneFrame(SerialMessage* msg);
    void HandOnFrame(const unsigned char* frame, int len, const FrameClaim& claim);
    // The kept part goes on as it is.
    void LetKeptGo(const FrameClaim& claim);
    // TakeRead of a read of the descriptor of generation gen.
    void TakeReadFrom(unsigned gen, const unsigned char* data, int len, bool full, const FrameClaim& claim);
    // ReadFrame's reading of the descriptor of generation gen; goingOn: the
    // rest of a full read, read to silence or size. *full: the read ended
    // because size bytes came, not in silence, at a close or at a '!'
    // frame's length.
    int ReadPieces(char* buffer, int size, bool goingOn, unsigned gen, bool* full);
    unsigned FdGeneration();
    // Open, and the generation of the descriptor open then; 0 when it cannot
    // be opened.
    int OpenForRead(unsigned* gen);
    static void Append(CMyPtrList& list, CMyMutexRW& lock, SerialMessage* msg);
    static SerialMessage* TakeHead(CMyPtrList& list, CMyMutexRW& lock);
    // A queue's arrivals: Append signals, its one consumer waits.
    struct Arrivals {
        std::mutex lock;
        std::condition_variable cv;
        bool signalled = false;
        void Signal();
        // Until signalled (the signal is taken) or ms passed.
        void Wait(int ms);
    };
    // The receive thread's wait for the display, a wake-up or ms.
    void WaitForInput(int ms);
    // Detaches and names the thread, runs the loop, counts it ended.
    static void* RunThread(void* arg, const char* name, void (CCommT418::*loop)());
    static void* ReceiveThread(void* arg);
    static void* DispatchThread(void* arg);
    static void* SendThread(void* arg);

    int OpenLocked();
    void CloseLocked();
    // One non-blocking read of the descriptor of generation gen: bytes
    // (>= 1), or -1 when nothing was there or that descriptor was closed. A
    // hang-up or device error closes the port.
    int ReadOnce(char* buffer, int size, unsigned gen);
    // All bytes, waiting on a full output buffer; see Write. Every byte goes
    // to the descriptor of the first turn: -1 once that one was closed.
    // *written: the bytes that went out, also when the result is -1.
    int WriteAll(const char* data, int length, int* written);
    // Under m_lockWrite: WriteAll at least kWriteGapMs after the previous write.
    int PacedWriteLocked(const char* data, int length, int* written);
    // Under m_lockWrite: the kept writes, oldest first, while the device takes
    // them. True when none is left.
    bool SendHeldLocked();
    // Under m_lockWrite: keeps a write for when the device is back.
    void HoldLocked(const char* data, int length);
    // Under m_lockWrite: forgets the oldest kept write; its size.
    size_t PopHeldLocked();
    // Writes the kept writes if the device can be opened (send thread).
    void SendHeld();
    // Closes the descriptor of generation gen unless it was closed or
    // re-opened meanwhile. Logged once until data moves again, so a line that
    // opens and hangs up over and over does not flood the log.
    void CloseAfterError(unsigned gen, const char* what, int err);

    // Guards m_fd and m_nFdGen. Reads and writes of the device hold it
    // shared; open and close hold it alone.
    CMyMutexRW m_lockFd;
    mutable std::mutex m_lockLastIp;
    CMyString m_strLastIp;  // under m_lockLastIp
    int m_fd = -1;
    unsigned m_nFdGen = 0;  // counts opens
    // A close after an error was logged and no byte has moved since.
    std::atomic<bool> m_bErrorLogged{false};
    // Writes kept while the device is closed (guarded by m_lockWrite), their
    // bytes, and their count for a look without the lock.
    std::deque<std::string> m_held;
    size_t m_nHeldBytes = 0;
    std::atomic<int> m_nHeld{0};
    std::atomic<int> m_nLoopsRunning{0};
    Arrivals m_rxArrivals;
    Arrivals m_txArrivals;
    int m_wakeFd = -1;  // eventfd: WakeReceive and closes end the receive wait
    // A frame cut by the end of a full read (the receive thread's only):
    // its bytes, when that read ended and the generation of the descriptor
    // it read.
    unsigned char m_kept[SERIAL_MESSAGE_SIZE];
    int m_nKept = 0;
    uint32_t m_nKeptMs = 0;
    unsigned m_nKeptGen = 0;
    // Set by the first StartThreads before the threads start; the receive
    // thread's only.
    SerialReceiveBody* m_receiveBody = nullptr;
};
