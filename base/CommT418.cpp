#include "base/CommT418.h"

#include <errno.h>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "base/CommHooks.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "base/IniFile.h"
#include "base/Log.h"
#include "base/SockUtil.h"
#include "base/TextUtil.h"

namespace {

const char* const kDevice = "/dev/ttyS0";
const unsigned kWriteGapMs = 100;      // between writes to the display
const unsigned kPieceGapMs = 12;       // silence that ends a frame
const size_t kHoldMaxBytes = 16384;    // kept for a closed device, in all
const unsigned kWriteStallMs = 2000;   // a full device buffer that does not drain
const int kFirstReadMax = 9;           // never more than the shortest '!' frame
const int kLongestWaitMs = 1000;       // every wait of the threads, so they see g_bQuit
const int kHeldRetryMs = 10;           // the send thread's retry of kept writes
const int kReopenPassMs = 1;           // the receive thread's pace while the port is closed

struct BaudRow {
    int baud;
    speed_t speed;
};
const BaudRow kBaudTable[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},   {1200, B1200},   {300, B300},
};

}  // namespace

CCommT418::CCommT418()
    : m_nLastWriteMs(GetTickMs()), m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

CCommT418::~CCommT418()
{
    Close(0, 0);
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    // Nobody consumes any more: what is still queued belongs to the port.
    while (SerialMessage* m = TakeRx())
        delete m;
    while (SerialMessage* m = TakeTx())
        delete m;
}

// ---- descriptor

int CCommT418::Open(int, int)
{
    if (g_bCommQuit)
        return 0;
    m_lockFd.ReadLock();
    bool open = m_fd >= 0;
    m_lockFd.Unlock();
    if (open)
        return 1;
    m_lockFd.WriteLock();
    int ok = OpenLocked();
    m_lockFd.Unlock();
    return ok;
}

int CCommT418::OpenLocked()
{
    if (m_fd >= 0)
        return 1;
    // Every operation retries while the display is away, so the attempt is
    // only the open itself; the INI file is read once it succeeded.
    std::string path = DevicePath(kDevice);
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    char section[8];
    snprintf(section, sizeof section, "COM%d", 6);
    CMyString ini(GetPrjDir());
    ini += "CommPort.ini";
    m_bReadUntilNoData = ReadIniInt(section, "ReadUntilNoData", 0, ini.GetString());
    // What the line held before the module started is stale; what a display
    // that came back sent before we re-opened is its report of that moment.
    if (m_nFdGen == 0)
        tcflush(fd, TCIOFLUSH);
    m_fd = fd;
    ++m_nFdGen;
    return 1;
}

void CCommT418::CloseLocked()
{
    if (m_fd < 0)
        return;
    tcflush(m_fd, TCIOFLUSH);
    close(m_fd);
    m_fd = -1;
    WakeReceive();  // the receive thread opens it again at once
}

void CCommT418::WakeReceive()
{
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN)
        LnpLogError("serial: wake-up not sent (%s)\n", strerror(errno));
}

void CCommT418::RaiseNotice(int flags)
{
    m_nNoticeFlags.fetch_or(flags);
    WakeReceive();
}

bool CCommT418::WakePending() const
{
    pollfd p{m_wakeFd, POLLIN, 0};
    return m_wakeFd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void CCommT418::WaitForInput(int ms)
{
    if (ms < 0 || ms > kLongestWaitMs)
        ms = kLongestWaitMs;
    // A copy of the descriptor: the wait holds no lock, so a writer may close
    // the port meanwhile (the close wakes this wait).
    m_lockFd.ReadLock();
    int fd = m_fd >= 0 ? fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
    m_lockFd.Unlock();
    if (fd < 0) {
        SleepMs(kReopenPassMs);
        return;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    if (poll(p, m_wakeFd >= 0 ? 2 : 1, ms) > 0 && (p[1].revents & POLLIN)) {
        uint64_t count;
        while (read(m_wakeFd, &count, sizeof count) > 0) {
        }
    }
    close(fd);
}

void CCommT418::Arrivals::Signal()
{
    std::lock_guard<std::mutex> g(lock);
    signalled = true;
    cv.notify_one();
}

void CCommT418::Arrivals::Wait(int ms)
{
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return signalled; });
    signalled = false;
}

int CCommT418::Close(int, int)
{
    m_lockFd.WriteLock();
    CloseLocked();
    m_lockFd.Unlock();
    return 1;
}

bool CCommT418::IsOpen()
{
    m_lockFd.ReadLock();
    bool open = m_fd >= 0;
    m_lockFd.Unlock();
    return open;
}

void CCommT418::CloseAfterError(unsigned gen, const char* what, int err)
{
    m_lockFd.WriteLock();
    if (m_fd >= 0 && m_nFdGen == gen) {
        if (!m_bErrorLogged.exchange(true))
            LnpLogError("serial: %s (%s), closing %s\n", what, err ? strerror(err) : "hang-up", kDevice);
        CloseLocked();
    }
    m_lockFd.Unlock();
}

// ---- reading

int CCommT418::OpenForRead(unsigned* gen)
{
    if (!Open(0, 0))
        return 0;
    *gen = FdGeneration();
    return 1;
}

int CCommT418::ReadOnce(char* buffer, int size, unsigned gen)
{
    if (size <= 0)
        return -1;
    m_lockFd.ReadLock();
    if (m_fd < 0 || m_nFdGen != gen) {
        m_lockFd.Unlock();
        return -1;
    }
    ssize_t r;
    do {
        r = read(m_fd, buffer, static_cast<size_t>(size));
    } while (r < 0 && errno == EINTR);
    int err = r < 0 ? errno : 0;
    bool failed = false;
    if (r > 0) {
        m_lockFd.Unlock();
        m_bErrorLogged = false;
        return static_cast<int>(r);
    }
    if (r < 0 && err != EAGAIN && err != EWOULDBLOCK) {
        failed = true;
    } else {
        // Nothing there: a hung-up or vanished device reads the same way, so
        // ask the descriptor itself.
        pollfd p{m_fd, POLLIN, 0};
        int pr;
        do {
            pr = poll(&p, 1, 0);
        } while (pr < 0 && errno == EINTR);
        if (pr > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            failed = true;
    }
    m_lockFd.Unlock();
    if (failed)
        CloseAfterError(gen, "read", err);
    return -1;
}

int CCommT418::ReadRaw(int, int, char* buffer, int size)
{
    unsigned gen = 0;
    if (!OpenForRead(&gen))
        return 0;
    int n = ReadOnce(buffer, size, gen);
    while (n >= 1 && n < size) {
        SleepMs(kPieceGapMs);
        int more = ReadOnce(buffer + n, size - n, gen);
        if (more < 1)
            break;
        n += more;
    }
    return n;
}

int CCommT418::ReadFrame(int, int, char* buffer, int size)
{
    unsigned gen = 0;
    if (!OpenForRead(&gen))
        return 0;
    bool full = false;
    return ReadPieces(buffer, size, false, gen, &full);
}

int CCommT418::ReadPieces(char* buffer, int size, bool goingOn, unsigned gen, bool* full)
{
    *full = false;
    int n;
    int expected = size;
    if (goingOn) {
        // The previous read filled its buffer while the line went on: this
        // one is its next piece, and the line is quiet only once nothing came
        // for 12 ms since that read.
        n = ReadOnce(buffer, size, gen);
        const uint32_t quiet = GetTickMs() - m_nKeptMs;
        if (n < 1 && quiet < kPieceGapMs) {
            SleepMs(kPieceGapMs - quiet);
            n = ReadOnce(buffer, size, gen);
        }
    } else {
        n = ReadOnce(buffer, size < kFirstReadMax ? size : kFirstReadMax, gen);
        expected = SerialFrameExpectedSize(reinterpret_cast<unsigned char*>(buffer), n, size);
        if (expected > size)
            expected = size;
    }
    const bool byLength = expected != size;
    while (n >= 1 && n < expected) {
        SleepMs(kPieceGapMs);
        int more = ReadOnce(buffer + n, expected - n, gen);
        if (more < 1)
            break;
        n += more;
    }
    *full = n == size && !byLength;
    return n;
}

// ---- writing

int CCommT418::WriteAll(const char* data, int length, int* written)
{
    int& done = *written;
    done = 0;
    uint32_t lastProgress = GetTickMs();
    // The descriptor the write began on (0: no turn yet). Each turn lets go
    // of the descriptor's lock, so the port may be closed between two turns,
    // and opened again: the rest of the write belongs to no later open.
    unsigned gen = 0;
    while (done < length) {
        m_lockFd.ReadLock();
        if (m_fd < 0 || (gen != 0 && m_nFdGen != gen)) {  // closed meanwhile, re-opened or not
            m_lockFd.Unlock();
            if (done > 0)
                LnpLogError("serial: %s closed during a write, %d of %d bytes written\n", kDevice, done, length);
            return -1;
        }
        gen = m_nFdGen;
        ssize_t w = write(m_fd, data + done, static_cast<size_t>(length - done));
        int err = w < 0 ? errno : 0;
        if (w > 0) {
            m_lockFd.Unlock();
            done += static_cast<int>(w);
            lastProgress = GetTickMs();
            m_bErrorLogged = false;
            continue;
        }
        if (w < 0 && err == EINTR) {
            m_lockFd.Unlock();
            continue;
        }
        if (w < 0 && err != EAGAIN && err != EWOULDBLOCK) {
            m_lockFd.Unlock();
            CloseAfterError(gen, "write", err);
            return -1;
        }
        // The device's output buffer is full: wait for it to take more.
        pollfd p{m_fd, POLLOUT, 0};
        int pr = poll(&p, 1, 20);
        bool hungUp = pr > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        m_lockFd.Unlock();
        if (hungUp) {
            CloseAfterError(gen, "write", 0);
            return -1;
        }
        if (GetTickMs() - lastProgress >= kWriteStallMs) {
            LnpLogError("serial: device took no data for %u ms, %d of %d bytes written\n",
                        kWriteStallMs, done, length);
            return done;
        }
    }
    return done;
}

int CCommT418::PacedWriteLocked(const char* data, int length, int* written)
{
    uint32_t elapsed = GetTickMs() - m_nLastWriteMs;
    if (elapsed < kWriteGapMs)
        SleepMs(kWriteGapMs - elapsed);
    const uint32_t startMs = GetTickMs();
    *written = 0;
    int result = length > 0 ? WriteAll(data, length, written) : 0;
    m_nLastWriteMs = GetTickMs();
    if (m_writeProbe)
        m_writeProbe(data, *written, startMs, m_nLastWriteMs);
    return result;
}

bool CCommT418::SendHeldLocked()
{
    while (!m_held.empty()) {
        if (!Open(0, 0))
            return false;
        const std::string& data = m_held.front();
        int written = 0;
        int result = PacedWriteLocked(data.data(), static_cast<int>(data.size()), &written);
        if (result < 0 && written == 0)
            return false;  // gone again before its first byte: it stays first
        PopHeldLocked();
        if (result < 0)
            return false;
    }
    return true;
}

void CCommT418::HoldLocked(const char* data, int length)
{
    if (length <= 0)
        return;
    m_held.emplace_back(data, static_cast<size_t>(length));
    m_nHeldBytes += static_cast<size_t>(length);
    ++m_nHeld;
    m_txArrivals.Signal();  // the send thread retries it while the port is closed
    int dropped = 0;
    size_t droppedBytes = 0;
    while (!m_held.empty() && (m_nHeld > m_nHoldMax || m_nHeldBytes > kHoldMaxBytes)) {
        droppedBytes += PopHeldLocked();
        ++dropped;
    }
    if (dropped > 0)
        LnpLogError("serial: %s closed, dropped the oldest %d kept writes (%zu bytes)\n", kDevice, dropped,
                    droppedBytes);
}

size_t CCommT418::PopHeldLocked()
{
    size_t n = m_held.front().size();
    m_nHeldBytes -= n;
    m_held.pop_front();
    --m_nHeld;
    return n;
}

void CCommT418::SendHeld()
{
    if (m_nHeld == 0)
        return;
    m_lockWrite.WriteLock();
    SendHeldLocked();
    m_lockWrite.Unlock();
}

int CCommT418::Write(int, int, const char* data, int length)
{
    m_lockWrite.WriteLock();
    int result = 0;
    if (SendHeldLocked() && Open(0, 0)) {
        int written = 0;
        result = PacedWriteLocked(data, length, &written);
        if (result < 0 && written == 0)
            HoldLocked(data, length);
    } else {
        HoldLocked(data, length);
    }
    m_lockWrite.Unlock();
    return result;
}

// ---- line setting

int CCommT418::SetBaud(int baud)
{
    m_lockFd.ReadLock();
    if (m_fd < 0) {
        m_lockFd.Unlock();
        return 0;
    }
    termios t;
    if (tcgetattr(m_fd, &t) != 0) {
        perror("tcgetattr fd1");
        m_lockFd.Unlock();
        return 0;
    }
    t.c_cflag |= CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_oflag = 0;
    t.c_iflag |= IGNPAR;
    t.c_iflag &= ~static_cast<tcflag_t>(INLCR | ICRNL | IXON);

    const BaudRow* row = nullptr;
    for (const BaudRow& r : kBaudTable) {
        if (r.baud == baud) {
            row = &r;
            break;
        }
    }
    if (row != nullptr) {
        cfsetispeed(&t, row->speed);
        cfsetospeed(&t, row->speed);
        tcflush(m_fd, TCIFLUSH);
    } else {
        fprintf(stderr, "serial: unsupported baud rate %d, line speed kept\n", baud);
        LnpLogError("serial: unsupported baud rate %d, line speed kept\n", baud);
    }
    if (tcsetattr(m_fd, TCSANOW, &t) != 0) {
        perror("tcsetattr fd1");
        m_lockFd.Unlock();
        return 0;
    }
    if (row != nullptr)
        tcflush(m_fd, TCIOFLUSH);
    m_lockFd.Unlock();
    return row != nullptr ? 1 : -1;
}

// ---- queues

void CCommT418::Append(CMyPtrList& list, CMyMutexRW& lock, SerialMessage* msg)
{
    if (msg == nullptr)
        return;
    lock.WriteLock();
    list.AddTail(msg);
    lock.Unlock();
}

SerialMessage* CCommT418::TakeHead(CMyPtrList& list, CMyMutexRW& lock)
{
    SerialMessage* msg = nullptr;
    lock.WriteLock();
    CMyPtrListBase* head = list.GetHeadPosition();
    if (head != nullptr) {
        msg = static_cast<SerialMessage*>(head->m_pData);
        list.RemoveAt(head);
    }
    lock.Unlock();
    return msg;
}

// ---- threads

void CCommT418::StartThreads(SerialReceiveBody* body)
{
    int expected = 0;
    if (!m_bThreadsStarted.compare_exchange_strong(expected, 1))
        return;
    m_receiveBody = body;
    void* (*entries[])(void*) = {ReceiveThread, DispatchThread, SendThread};
    for (auto entry : entries) {
        pthread_t t;
        ++m_nLoopsRunning;
        if (pthread_create(&t, nullptr, entry, this) != 0) {
            --m_nLoopsRunning;
            LnpLogError("serial: thread not started\n");
        }
    }
}

bool CCommT418::WaitThreadsEnded(int timeoutMs)
{
    uint32_t start = GetTickMs();
    while (m_nLoopsRunning > 0) {
        if (static_cast<int>(GetTickMs() - start) > timeoutMs)
            return false;
        SleepMs(1);
    }
    return true;
}

void* CCommT418::RunThread(void* arg, const char* name, void (CCommT418::*loop)())
{
    pthread_detach(pthread_self());
    pthread_setname_np(pthread_self(), name);
    auto* port = static_cast<CCommT418*>(arg);
    (port->*loop)();
    --port->m_nLoopsRunning;
    return nullptr;
}

void* CCommT418::ReceiveThread(void* arg)
{
    return RunThread(arg, "SerialRx", &CCommT418::ReceiveLoop);
}

void* CCommT418::DispatchThread(void* arg)
{
    return RunThread(arg, "SerialDisp", &CCommT418::DispatchLoop);
}

void* CCommT418::SendThread(void* arg)
{
    return RunThread(arg, "SerialTx", &CCommT418::SendLoop);
}

void CCommT418::ReceiveLoop()
{
    Open(0, 0);
    SetBaud(m_nBaud);
    if (m_receiveBody)
        m_receiveBody->Started(*this);
    while (!g_bQuit) {
        int waitMs = m_receiveBody ? m_receiveBody->WaitMs(*this) : -1;
        // A kept part waits for the rest of its frame no longer than the
        // silence that ends a frame.
        if (m_nKept > 0 && (waitMs < 0 || waitMs > static_cast<int>(kPieceGapMs)))
            waitMs = static_cast<int>(kPieceGapMs);
        WaitForInput(waitMs);
        if (m_receiveBody)
            m_receiveBody->Pass(*this);
        ReceiveFrames();
    }
    m_bThreadsStarted = 0;
}

int CCommT418::ReadRoom() const
{
    return SERIAL_MESSAGE_SIZE - m_nKept;
}

int CCommT418::ReceiveFrames(const FrameClaim& claim)
{
    // The descriptor is chosen before anything is read (the open is the
    // re-open when the port was closed meanwhile), and every piece of the
    // read comes from it.
    unsigned gen = 0;
    if (!OpenForRead(&gen)) {
        LetKeptGo(claim);  // the line is gone: the frame ends as it is
        return 0;
    }
    if (m_nKept > 0 && gen != m_nKeptGen)
        LetKeptGo(claim);  // closed since, whoever opened it again: what comes is not its rest
    char buffer[SERIAL_MESSAGE_SIZE];
    bool full = false;
    const int n = ReadPieces(buffer, ReadRoom(), m_nKept > 0, gen, &full);
    if (n >= 1)
        TakeReadFrom(gen, reinterpret_cast<unsigned char*>(buffer), n, full, claim);
    else
        LetKeptGo(claim);  // the line fell silent or was closed: the frame ends as it is
    return n;
}

void CCommT418::TakeRead(const unsigned char* data, int len, bool full, const FrameClaim& claim)
{
    TakeReadFrom(FdGeneration(), data, len, full, claim);
}

void CCommT418::TakeReadFrom(unsigned gen, const unsigned char* data, int len, bool full, const FrameClaim& claim)
{
    // More than the room behind the kept part: read as pieces of the room,
    // the line going on after each.
    while (len > ReadRoom()) {
        const int piece = ReadRoom();
        TakeReadFrom(gen, data, piece, true, claim);
        data += piece;
        len -= piece;
    }
    unsigned char buf[SERIAL_MESSAGE_SIZE];
    int n = m_nKept;
    memcpy(buf, m_kept, static_cast<size_t>(n));
    if (len > 0) {
        memcpy(buf + n, data, static_cast<size_t>(len));
        n += len;
    }
    m_nKept = 0;
    for (int at = 0; at < n;) {
        const int frame = SerialFrameLength(buf + at, n - at, full);
        if (frame <= 0) {
            // Cut by the end of a full read: the next read brings the rest.
            m_nKept = n - at;
            memcpy(m_kept, buf + at, static_cast<size_t>(m_nKept));
            m_nKeptMs = GetTickMs();
            m_nKeptGen = gen;
            return;
        }
        HandOnFrame(buf + at, frame, claim);
        at += frame;
    }
}

void CCommT418::LetKeptGo(const FrameClaim& claim)
{
    if (m_nKept <= 0)
        return;
    const int n = m_nKept;
    m_nKept = 0;
    HandOnFrame(m_kept, n, claim);
}

void CCommT418::HandOnFrame(const unsigned char* frame, int len, const FrameClaim& claim)
{
    if (claim && claim(frame, len))
        return;
    OnOneFrame(SerialMessage::Create(frame, len));
}

unsigned CCommT418::FdGeneration()
{
    m_lockFd.ReadLock();
    const unsigned gen = m_nFdGen;
    m_lockFd.Unlock();
    return gen;
}

void CCommT418::OnFrameReceived(SerialMessage* msg)
{
    if (msg == nullptr)
        return;
    TakeRead(msg->data, msg->length, false, nullptr);
    delete msg;
}

void CCommT418::OnOneFrame(SerialMessage* msg)
{
    if (msg == nullptr)
        return;
    if (CommProcessDisplaySettingsFrame(this, msg->data, msg->length) > 0) {
        delete msg;
        return;
    }
    AppendRx(msg);
}

void CCommT418::DispatchLoop()
{
    while (!g_bQuit) {
        SerialMessage* msg = TakeRx();
        if (msg == nullptr) {
            m_rxArrivals.Wait(kLongestWaitMs);
            continue;
        }
        CommProjectOnComData(msg->data, msg->length);
        delete msg;
        SleepMs(1);
    }
    m_bThreadsStarted = 0;
}

void CCommT418::SendLoop()
{
    while (!g_bQuit) {
        SerialMessage* msg = TakeTx();
        if (msg == nullptr) {
            SendHeld();  // the display may be back: what was kept goes first
            m_txArrivals.Wait(m_nHeld > 0 ? kHeldRetryMs : kLongestWaitMs);
            continue;
        }
        Write(0, 0, reinterpret_cast<const char*>(msg->data), msg->length);
        delete msg;
    }
}

// ---- any serial descriptor

int SetSerialParams(int fd, int baud, int dataBits, int stopBits, int parity)
{
    static const BaudRow kRates[] = {
        {2400, B2400}, {4800, B4800}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
    };
    termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = CREAD | CLOCAL;
    t.c_iflag = IGNPAR;
    speed_t speed = B9600;
    for (const BaudRow& r : kRates) {
        if (r.baud == baud)
            speed = r.speed;
    }
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    switch (dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
    }
    if (parity == 'O' || parity == 'o') {
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= INPCK | ISTRIP;
    } else if (parity == 'E' || parity == 'e') {
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK | ISTRIP;
    }
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    tcflush(fd, TCIOFLUSH);
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &t);
}
