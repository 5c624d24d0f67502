#include "link/LnpRecv.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <vector>

#include "base/Clock.h"
#include "base/Log.h"
#include "link/LnpAppBridge.h"
#include "link/LnpMessage.h"
#include "link/LnpPort.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

namespace {
// One heartbeat-answer mark per link descriptor.
std::atomic<int> g_hbMark[LNP_HOST_TYPE_COUNT];

std::atomic<int>* MarkOf(ACTIVE_SOCKET_DESC* desc)
{
    if (desc == &ClientSocketDesc)
        return &g_hbMark[eHOST_CONTROLSYS];
    if (desc == &ServerSocketDesc)
        return &g_hbMark[eHOST_ORVANE];
    if (desc == &QeltraSocketDesc)
        return &g_hbMark[eHOST_QELTRA];
    return nullptr;
}


// Waits up to ms for the socket, then one receive: bytes, 0 when nothing
// arrived in time, -1 on an error or when the peer has closed. A wake-up
// without data (the receive would block) waits again for what is left of ms.
int ReadWait(int fd, unsigned char* buf, size_t n, int ms)
{
    if (n == 0)
        return 0;
    const uint64_t wait = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    const uint64_t start = RealMonotonicMs();
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r;
        do {
            const uint64_t spent = RealMonotonicMs() - start;
            r = poll(&p, 1, spent >= wait ? 0 : static_cast<int>(wait - spent));
        } while (r < 0 && errno == EINTR);
        if (r <= 0)
            return r < 0 ? -1 : 0;
        ssize_t got;
        do {
            got = recv(fd, buf, n, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got > 0)
            return (int)got;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
    }
}

int SocketReader(void* ctx, unsigned char* buf, size_t n, int ms)
{
    return ReadWait(*static_cast<const int*>(ctx), buf, n, ms);
}

// Reads the rest of a message that has begun: true when all n bytes came
// before the message's deadline (monotonic ms). The whole message has the
// one read wait from its first byte: a peer that sends it a piece at a
// time, however often, holds the link no longer; a peer that closes or
// fails gives false as well. Past the deadline only what has arrived
// already is taken.
bool ReadRest(LnpReadFn read, void* ctx, unsigned char* buf, size_t n, uint64_t deadline)
{
    size_t have = 0;
    while (have < n) {
        const uint64_t now = RealMonotonicMs();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        const int r = read(ctx, buf + have, n - have, left);
        if (r <= 0)
            return false;
        have += (size_t)r;
    }
    return true;
}

// The link is given up when a message stops part-way: its rest could only be
// read later as the start of new messages.
int StalledInMessage(size_t size)
{
    LnpLogError("Framed read: message of %u bytes stopped part-way, link dropped\r\n", (unsigned)size);
    return -1;
}
}  // namespace

void lnp_note_heartbeat_response(ACTIVE_SOCKET_DESC* desc)
{
    if (std::atomic<int>* m = MarkOf(desc))
        m->store(1);
}

int lnp_take_heartbeat_response(ACTIVE_SOCKET_DESC* desc)
{
    std::atomic<int>* m = MarkOf(desc);
    return m ? m->exchange(0) : 0;
}

int LnpFramedRead(ACTIVE_SOCKET_DESC* desc, LnpReadFn read, void* ctx)
{
    if (!desc)
        return -1;
    unsigned char* rx = desc->RxBuffer;
    const int wait = g_lnpTimings.readWaitMs;
    int r = read(ctx, rx, 1, wait);
    if (r <= 0)
        return r;
    if (!lnp_app_is_support_cmd(rx[0]))
        return 0;
    // The message's one deadline, from its first byte.
    const uint64_t deadline = RealMonotonicMs() + static_cast<uint64_t>(wait > 0 ? wait : 0);
    if (!ReadRest(read, ctx, rx + 1, 2, deadline))
        return StalledInMessage(LNP_HEADER_SIZE);
    const size_t len = LnpGetU16(rx + 1);
    if (len > LNP_FRAMED_MAX_LEN)
        return 0;  // the stream realigns one byte at a time on later passes
    const size_t size = len + LNP_HEADER_SIZE;
    if (!LnpSizeFits(size)) {
        // Anything the splitter would not take as a whole message is never
        // kept in the buffer: a long eDATA goes whole to the display, any
        // other long message is read and dropped, so its payload is never
        // read as headers.
        std::vector<unsigned char> big(size);
        memcpy(big.data(), rx, LNP_HEADER_SIZE);
        if (!ReadRest(read, ctx, big.data() + LNP_HEADER_SIZE, len, deadline))
            return StalledInMessage(size);
        if (rx[0] != eDATA) {
            LnpNoteDrop(desc);
            return 0;
        }
        LnpLog("Receve Big Data done right now!");
        LnpHandOverLongEData(desc, big.data(), (int)size);
        return 0;
    }
    if (!ReadRest(read, ctx, rx + LNP_HEADER_SIZE, len, deadline))
        return StalledInMessage(size);
    desc->NumBytesInRxBuffer = (int)size;
    return desc->NumBytesInRxBuffer;
}

int RecvAndPreDeal0(int sock, ACTIVE_SOCKET_DESC* desc)
{
    return LnpFramedRead(desc, SocketReader, &sock);
}

namespace {
std::atomic<LnpBeforeReadHook> g_beforeRead{nullptr};
std::atomic<LnpBeforeReadHook> g_beforeParse{nullptr};
std::atomic<LnpBeforeReadHook> g_afterParse{nullptr};
}  // namespace

void LnpSetBeforeReadHook(LnpBeforeReadHook hook) { g_beforeRead = hook; }
void LnpSetBeforeParseHook(LnpBeforeReadHook hook) { g_beforeParse = hook; }
void LnpSetAfterParseHook(LnpBeforeReadHook hook) { g_afterParse = hook; }

namespace {
// What the receive buffer holds, as the "Net Data" dump shows it: the bytes
// as "%02X " each, the line ending at the last of them.
std::string NetDataBytes(const ACTIVE_SOCKET_DESC* desc)
{
    const int held = desc->NumBytesInRxBuffer;
    std::string bytes = LnpRedactedHex(desc->RxBuffer, held > 0 ? (size_t)held : 0);
    if (!bytes.empty() && bytes.back() == ' ')
        bytes.pop_back();
    return bytes;
}

// The unframed read, appending to RxBuffer. gen (when given): the reading
// thread's connection; the read, and the fill it adds to, happen only while
// the descriptor holds it, under the send lock (a teardown and the next
// connection's claim take that lock), so nothing of another connection is
// read into the buffer or counted in it. dump (when given): the buffer's
// bytes after a read that brought some, taken in the same step (once the
// lock is let go, the next connection's start may clear the buffer).
int TransferData(ACTIVE_SOCKET_DESC* desc, const unsigned* gen, std::string* dump = nullptr)
{
    if (!desc || desc->Socket < 0)
        return -1;
    std::unique_lock<std::recursive_mutex> sl(desc->SendLock, std::defer_lock);
    if (gen) {
        sl.lock();
        if (!desc->HoldsConnection(*gen))
            return -1;
    }
    int held = desc->NumBytesInRxBuffer;
    if (held < 0 || held > SOCK_RX_BUFFER_SIZE)
        held = 0;
    unsigned char* to = desc->RxBuffer + held;
    const int room = SOCK_RX_BUFFER_SIZE - held;
    const int r = gen ? lnp_read_held_desc(desc, *gen, to, room) : OEM_SocketRead(desc, to, room);
    if (r < 1)
        return r;
    desc->NumBytesInRxBuffer = held + r;
    if (dump)
        *dump = NetDataBytes(desc);
    return desc->NumBytesInRxBuffer;
}
}  // namespace

int Lumaro_TransferDataFromSocket(int /*hostType*/, ACTIVE_SOCKET_DESC* desc)
{
    return TransferData(desc, nullptr);
}

int LnpWaitForData(ACTIVE_SOCKET_DESC* desc, int sock, int ms)
{
    if (ms <= 0 || lnp_desc_tls_pending(desc) > 0)
        return ms > 0 ? ms : 0;
    const uint64_t start = RealMonotonicMs();
    struct pollfd p = {sock, POLLIN, 0};
    int r;
    do {
        const uint64_t spent = RealMonotonicMs() - start;
        r = spent >= static_cast<uint64_t>(ms) ? 0 : poll(&p, 1, ms - static_cast<int>(spent));
    } while (r < 0 && errno == EINTR);
    const uint64_t spent = RealMonotonicMs() - start;
    return r > 0 && spent < static_cast<uint64_t>(ms) ? ms - static_cast<int>(spent) : 0;
}

void LnpRestOfPass(ACTIVE_SOCKET_DESC* desc, int sock, int left)
{
    if (left <= 0)
        return;
    if (lnp_desc_tls_partial(desc) > 0)
        LnpWaitForData(desc, sock, left);
    else
        oem_sleep_ms(left);
}

int SendHeartbeat(int sock, ACTIVE_SOCKET_DESC* desc)
{
    static const unsigned char hb[5] = {eHEARTBEAT, 0x00, 0x02, 0x00, 0x00};
    if (!desc)
        return -1;
    // The descriptor's send path holds SendLock for TLS and plain alike.
    const int r = OEM_SendToHost(Lumaro_SocketOwnerType(desc), desc, hb, sizeof(hb));
    if (r < 0 && desc->SSLOn)
        LnpLogError("SendHeartbeat SSL_write Error: (%d)\r\n", r);
    (void)sock;
    return r;
}

namespace {
// One receive pass; gen: as TransferData's (unframed only).
int ReceivePass(int sock, ACTIVE_SOCKET_DESC* desc, int& idle, int& passes, int& missed, int framed,
                int online, const unsigned* gen)
{
    if (const LnpBeforeReadHook hook = g_beforeRead.load())
        hook(desc);
    std::string bytes;
    int r = framed ? RecvAndPreDeal0(sock, desc) : TransferData(desc, gen, &bytes);
    if (r > 0 && framed)
        bytes = NetDataBytes(desc);
    if (r < 0)
        return r;
    if (r == 0) {
        ++idle;
        ++passes;
        int result = 0;
        if (passes >= LNP_HEARTBEAT_AFTER_PASSES && desc->State == eSOCKET_LNP_CONNECTION_ESTABLISHED &&
            online) {
            if (SendHeartbeat(sock, desc) >= 1)
                idle = 0;
            else
                result = -1;
            if (lnp_take_heartbeat_response(desc))
                missed = 0;
            else
                ++missed;
            passes = 0;
        }
        if (idle >= (framed ? LNP_FRAMED_IDLE_LIMIT : LNP_UNFRAMED_IDLE_LIMIT))
            result = -1;
        if (missed >= LNP_MISSED_HEARTBEAT_LIMIT) {
            missed = 0;
            result = -1;
        }
        return result;
    }
    idle = 0;
    passes = 0;
    lnp_app_debug_print("Net Data: " + bytes + "\n");
    return r;
}
}  // namespace

int RecvAndPreDeal(int sock, ACTIVE_SOCKET_DESC* desc, int& idle, int& passes, int& missed,
                   int /*hostType*/, int framed, int online)
{
    return ReceivePass(sock, desc, idle, passes, missed, framed, online, nullptr);
}

int RecvAndPreDeal(int sock, ACTIVE_SOCKET_DESC* desc, LnpLinkCounters& c, int hostType, int framed,
                   int online)
{
    return RecvAndPreDeal(sock, desc, c.idle, c.passes, c.missed, hostType, framed, online);
}

int RecvAndPreDealHeld(int sock, ACTIVE_SOCKET_DESC* desc, LnpLinkCounters& c, unsigned gen, int online)
{
    return ReceivePass(sock, desc, c.idle, c.passes, c.missed, 0, online, &gen);
}

namespace {
const int kParseLockStepMs = 10;  // each wait for the lock while it is waited for as long as it takes

// Takes a link's lock for a parse: within waitMs or, below 0, in steps for as
// long as the descriptor holds connection gen and the process runs.
bool TakeParseLock(const ACTIVE_SOCKET_DESC* desc, unsigned gen, LnpLockHook lock, int waitMs)
{
    if (!lock)
        return false;
    if (waitMs >= 0)
        return lock(waitMs) == 0;
    while (lock(kParseLockStepMs) != 0) {
        if (g_bExit || !desc->HoldsConnection(gen))
            return false;
    }
    return true;
}
}  // namespace

LnpHeldParse LnpParseHeld(ACTIVE_SOCKET_DESC* desc, unsigned gen, LnpLockHook lock, LnpUnlockHook unlock,
                          int waitMs, bool (*parse)(ACTIVE_SOCKET_DESC* desc))
{
    if (const LnpBeforeReadHook hook = g_beforeParse.load())
        hook(desc);
    LnpHeldParse done;
    done.locked = TakeParseLock(desc, gen, lock, waitMs);
    // While this thread waited, a teardown on another thread may have
    // released the descriptor and the next connection's thread read its own
    // peer's messages into the buffer: they are that thread's to parse.
    if (done.locked && desc->HoldsConnection(gen))
        done.updateRequest = parse(desc);
    // Unlocked whether or not the lock was had, as the links always did: a
    // thread that does not hold a link's lock changes nothing by unlocking.
    if (unlock)
        unlock();
    if (const LnpBeforeReadHook hook = g_afterParse.load())
        hook(desc);
    return done;
}

int UpdateEvents(int epfd, int op, int sock, unsigned mask)
{
    const int rd = (mask & 1) ? 1 : 0;
    const int wr = (mask & 4) ? 1 : 0;
    if (op == 1)
        LnpLog("add fd(%d) events, read %d, write %d\n", sock, rd, wr);
    else if (op == 3)
        LnpLog("mod fd(%d) events, read %d, write %d\n", sock, rd, wr);
    else if (op == 2)
        LnpLog("delete fd(%d) events\n", sock);
    struct epoll_event ev = {};
    ev.events = mask;
    ev.data.fd = sock;
    return epoll_ctl(epfd, op, sock, &ev);
}
