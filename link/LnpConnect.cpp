// The plain TCP connect with a time-out of the links (both builds).
#include "link/LnpTls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/Clock.h"

namespace {
int PollFor(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Connect time-outs bound waits on the socket: real time.
long long NowMs() { return static_cast<long long>(RealMonotonicMs()); }
}  // namespace

int lnp_connect_timeout(int sock, unsigned ipv4NetOrder, int port, int timeoutMs,
                        const std::function<bool()>& keepGoing)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = ipv4NetOrder;
    const int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0)
        return -1;
    int r = connect(sock, (struct sockaddr*)&a, sizeof(a));
    if (r != 0 && errno == EINPROGRESS) {
        // Short waits, so that keepGoing is asked again now and then.
        const long long end = NowMs() + timeoutMs;
        int w = 0;
        bool cancelled = false;
        for (;;) {
            const long long left = end - NowMs();
            if (left <= 0)
                break;
            if (keepGoing && !keepGoing()) {
                cancelled = true;
                break;
            }
            w = PollFor(sock, POLLOUT, keepGoing && left > 100 ? 100 : (int)left);
            if (w != 0)
                break;
        }
        if (w <= 0) {
            if (w == 0)
                errno = cancelled ? ECANCELED : ETIMEDOUT;
            r = -1;
        } else {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                errno = err;
                r = -1;
            } else {
                r = 0;
            }
        }
    }
    const int saved = errno;
    fcntl(sock, F_SETFL, fl);
    errno = saved;
    return r == 0 ? 0 : -1;
}
