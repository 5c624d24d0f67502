// The readiness wait that every accept and receive loop of the daemon (and
// the link SDK library) uses.
#include "base/SockUtil.h"

int SocketCanRead(int sock, int seconds, int microseconds)
{
    // A sub-millisecond rest is rounded up so a short wait still waits.
    const long long ms = static_cast<long long>(seconds) * 1000 + (microseconds + 999) / 1000;
    return WaitFdReadable(sock, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
}
