/*
 * Moves bytes through sockets under time limits, with clock, sleep and flag-polling helpers beside
 * that. readSK, writeSK and the two readiness calls all wait in WaitFd, which turns a signal into
 * another pass instead of an error. Socket and flag waits run on the real clock, while GetTimeSec,
 * GetTickMs and SleepMs go through the Clock functions, so the two need not agree.
 */
#include "base/SockUtil.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Log.h"

namespace {

const int kSocketWaitMs = 2000;

// Waits for events on fd alone; a signal resumes the wait with the time left.
// 1 when fd reported something, 0 on time-out, -1 on error.
int WaitFd(int fd, short events, int timeoutMs, short* revents)
{
    // poll() ignores a negative descriptor and would sit out the whole time-out, so it is refused
    // here.
    if (fd < 0)
        return -1;
    int64_t deadline = static_cast<int64_t>(RealMonotonicMs()) + timeoutMs;
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        // A signal 1500 ms into a 2000 ms wait leaves about 500 for the next poll(). The floor of
        // 0 matters because poll() takes a negative time-out as endless.
        int64_t left = deadline - static_cast<int64_t>(RealMonotonicMs());
        if (left < 0)
            left = 0;
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (rc == 0)
            return 0;
        if (p.revents & POLLNVAL)
            return -1;
        if (revents)
            *revents = p.revents;
        return 1;
    }
}

}  // namespace

int WaitFdReadable(int fd, int timeoutMs)
{
    short rev = 0;
    return WaitFd(fd, POLLIN, timeoutMs, &rev);
}

int WaitFdWritable(int fd, int timeoutMs)
{
    short rev = 0;
    int rc = WaitFd(fd, POLLOUT, timeoutMs, &rev);
    // An error or hang-up alone also wakes poll(); without POLLOUT it becomes -1.
    if (rc == 1 && !(rev & POLLOUT))
        return -1;
    return rc;
}

int readSK(int fd, void* buffer, unsigned int length)
{
    if (static_cast<int>(length) <= 0)
        return 0;
    for (;;) {
        int w = WaitFdReadable(fd, kSocketWaitMs);
        if (w <= 0)
            return w;
        // MSG_DONTWAIT keeps a false readiness from blocking past the time limit, even on a
        // blocking socket.
        ssize_t n = recv(fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;  // interrupted or a false alarm: wait again
        // An orderly close (n is 0) also ends here, which leaves 0 to mean a time-out.
        return -1;
    }
}

int writeSK(int fd, const void* buffer, unsigned int length)
{
    const char* p = static_cast<const char*>(buffer);
    unsigned int sent = 0;
    while (sent < length) {
        short rev = 0;
        int w = WaitFd(fd, POLLOUT, kSocketWaitMs, &rev);
        if (w < 0)
            return -1;
        // If 600 of 1000 bytes went out and the socket then stays full for 2 s, the result is 600.
        if (w == 0 || !(rev & POLLOUT))
            return static_cast<int>(sent);
        ssize_t n = send(fd, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 1)
            return sent > 0 ? static_cast<int>(sent) : -1;
        sent += static_cast<unsigned int>(n);
    }
    return static_cast<int>(sent);
}

int CloseSocket(int fd)
{
    // The result is dropped: shutdown() fails on an unconnected socket, and the descriptor must be
    // closed regardless.
    shutdown(fd, SHUT_RDWR);
    return close(fd);
}

int SetFdNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int SetNonBlock(int sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) {
        LnpLog("error code: %d, set non block, fcntl get failed\n", errno);
        return 0;
    }
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        LnpLog("error code: %d, set non block, fcntl set failed\n", errno);
        return 0;
    }
    return 1;
}

int32_t GetTimeSec() { return static_cast<int32_t>(ClockWallSeconds()); }

uint32_t GetTickMs() { return static_cast<uint32_t>(ClockMonotonicMs()); }

void SleepMs(unsigned int ms) { ClockSleepMs(ms); }

bool PauseAfterFailedAccept(int err)
{
    constexpr unsigned kAcceptBackOffMs = 100;
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM)
        return false;
    SleepMs(kAcceptBackOffMs);
    return true;
}

namespace {
// timeoutMs counts 1 ms sleeps, not measured time: 3 allows four reads and three sleeps. The
// settle time follows a time-out too, and the caller is not told which happened.
template <typename ReadFn>
void WaitForValue(ReadFn read, int value, int timeoutMs, int settleMs)
{
    while (read() != value) {
        if (--timeoutMs < 0)
            break;
        RealSleepMs(1);
    }
    for (int i = 0; i < settleMs; ++i)
        RealSleepMs(1);
}
}  // namespace

void WaitForFlag(int* flag, int value, int timeoutMs, int settleMs)
{
    WaitForValue([flag] { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }, value, timeoutMs,
                 settleMs);
}

void WaitForFlag(std::atomic<int>* flag, int value, int timeoutMs, int settleMs)
{
    WaitForValue([flag] { return flag->load(); }, value, timeoutMs, settleMs);
}
