// The readiness wait that every accept and receive loop of the daemon (and
// the link SDK library) uses.
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "base/SockUtil.h"

int SocketCanRead(int sock, int seconds, int microseconds)
{
    if (sock < 0)
        return -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds) +
                          std::chrono::microseconds(microseconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int waitMs = left.count() < 0 ? 0 : static_cast<int>(left.count());
        // Round a sub-millisecond rest up so a short wait still waits.
        if (waitMs == 0 && deadline > Clock::now())
            waitMs = 1;
        struct pollfd pfd = {sock, POLLIN, 0};
        int rc = poll(&pfd, 1, waitMs);
        if (rc > 0) {
            if (pfd.revents & POLLNVAL)
                return -1;
            return 1;  // readable, or an error/hang-up a read will report
        }
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}
