// Splitting a receive buffer into messages and the framed socket read: one
// rule for what is a whole message, so payload bytes are never read as headers.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "LinkTestUtil.h"
#include "link/LnpMessage.h"
#include "link/LnpRecv.h"
#include "link/SdkSettings.h"
#include "tests/support/Trickle.h"
#include "tests/support/WaitUntil.h"

namespace {
std::mutex g_toDisplayMu;
std::vector<Bytes> g_toDisplay;

int RecordToDisplay(const unsigned char* data, int len)
{
    std::lock_guard<std::mutex> lk(g_toDisplayMu);
    g_toDisplay.push_back(data ? Bytes(data, data + len) : Bytes{(unsigned char)len});
    return 0;
}

int Collect(ACTIVE_SOCKET_DESC*, unsigned char* msg, size_t size, void* ctx)
{
    static_cast<std::vector<Bytes>*>(ctx)->push_back(Bytes(msg, msg + size));
    return 0;
}

struct SplitCase {
    const char* name;
    Bytes buffer;
    std::vector<Bytes> handled;
    Bytes left;  // what stays at the start of the buffer
};
}  // namespace

TEST(LnpSplit, SplitsWholeMessagesAndKeepsThePartialOne)
{
    const Bytes hb = {0x0D, 0x00, 0x02, 0x00, 0x00};
    const Bytes upd = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
    const Bytes m262 = Msg(0x05, 259);
    const std::vector<SplitCase> cases = {
        {"exact", hb, {hb}, {}},
        {"two in one", Concat({hb, upd}), {hb, upd}, {}},
        {"whole and three bytes", Concat({upd, {0x0D, 0x00, 0x02}}), {upd}, {0x0D, 0x00, 0x02}},
        {"too few", {0x0D, 0x00}, {}, {0x0D, 0x00}},
        // A length of FF FD must not wrap to a size of 0.
        {"FF FD", Concat({{0x05, 0xFF, 0xFD}, hb}), {hb}, {}},
        {"05 FF FF then nothing plausible", {0x05, 0xFF, 0xFF, 0x0D}, {}, {0xFF, 0x0D}},
        {"262 is a message", m262, {m262}, {}},
        {"garbage type bytes first", Concat({{0xFF, 0xFF, 0xFF}, hb}), {hb}, {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ACTIVE_SOCKET_DESC& d = ClientSocketDesc;
        d.ClearFields();
        memcpy(d.RxBuffer, c.buffer.data(), c.buffer.size());
        d.NumBytesInRxBuffer = (int)c.buffer.size();
        std::vector<Bytes> got;
        LnpSplitRxBuffer(&d, Collect, &got);
        EXPECT_EQ(got, c.handled);
        ASSERT_EQ((size_t)d.NumBytesInRxBuffer, c.left.size());
        EXPECT_EQ(Bytes(d.RxBuffer, d.RxBuffer + c.left.size()), c.left);
    }
}

TEST(LnpSplit, AMessageOf263BytesIsAFramingError)
{
    // Its size does not fit; the splitter walks on byte by byte and never
    // hands it out whole.
    ACTIVE_SOCKET_DESC& d = ServerSocketDesc;
    d.ClearFields();
    const Bytes m = Msg(0x05, 259 - 3);  // 259 bytes, fits in the buffer
    Bytes b = {0x05, 0x01, 0x04};        // claims 260 bytes of payload
    b.insert(b.end(), m.begin(), m.end());
    memcpy(d.RxBuffer, b.data(), b.size());
    d.NumBytesInRxBuffer = (int)b.size();
    std::vector<Bytes> got;
    LnpSplitRxBuffer(&d, Collect, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], m);
}

TEST(LnpSplit, SizesAreComputedWide)
{
    const unsigned char fffd[3] = {0x05, 0xFF, 0xFD};
    EXPECT_EQ(LnpMessageSize(fffd, 3), 65536u);
    EXPECT_FALSE(LnpSizeFits(65536));
    EXPECT_TRUE(LnpSizeFits(262));
    EXPECT_FALSE(LnpSizeFits(263));
}

namespace {
// An established framed control-system link on a socket pair, with the
// record of what reached the display cleared.
struct FramedLink {
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = nullptr;
    FramedLink()
    {
        SetCallBack(1, (void*)RecordToDisplay);
        g_toDisplay.clear();
        d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 2);
    }
    ~FramedLink() { example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d); }
};

// Waits until everything written to fd's peer was read from fd.
bool WaitAllRead(int fd)
{
    for (int waited = 0; waited < 30000; ++waited) {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) == 0 && n == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// What one framed pass gives back.
struct Pass {
    int result;
    Bytes held;  // the message now at the start of RxBuffer (when result > 0)
};

struct FramedCase {
    const char* name;
    std::vector<Bytes> writes;  // each written once the one before was read
    std::vector<Pass> passes;
    std::vector<Bytes> toDisplay;  // handed whole to the display side
};
}  // namespace

TEST(LnpFramedRead, TakesOneWholeMessagePerPass)
{
    const Bytes hb = {0x0D, 0x00, 0x02, 0x00, 0x00};
    const Bytes upd = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
    const Bytes e262 = Msg(0x05, 259);
    const Bytes e263 = Msg(0x05, 260, 0x0D);
    const Bytes e274 = Msg(0x05, 271, 0x0D);
    const Bytes e275 = Msg(0x05, 272, 0x0D);
    const Bytes e5003 = Msg(0x05, 5000, 0x0D);
    const Bytes p263 = Msg(0x0F, 260, 0x0D);  // not eDATA: dropped whole
    const Bytes p274 = Msg(0x0F, 271, 0x0D);
    const std::vector<FramedCase> cases = {
        {"exact", {hb}, {{5, hb}}, {}},
        {"two in one write", {Concat({hb, upd})}, {{5, hb}, {8, upd}}, {}},
        {"one over three writes", {{0x05, 0x00}, {0x05, 0x00, 0x00}, {0x02, 0x03, 0x00}}, {{8, upd}}, {}},
        {"FF FD realigns", {Concat({{0x05, 0xFF, 0xFD}, hb})}, {{0, {}}, {5, hb}}, {}},
        {"garbage types dropped", {Concat({{0x06, 0x28, 0xFF}, hb})}, {{0, {}}, {0, {}}, {0, {}}, {5, hb}}, {}},
        {"262 kept", {e262}, {{262, e262}}, {}},
        {"263 eDATA whole to display", {Concat({e263, hb})}, {{0, {}}, {5, hb}}, {e263}},
        {"274 eDATA whole to display", {Concat({e274, hb})}, {{0, {}}, {5, hb}}, {e274}},
        {"275 eDATA whole to display", {Concat({e275, hb})}, {{0, {}}, {5, hb}}, {e275}},
        {"5003 eDATA whole to display", {Concat({e5003, hb})}, {{0, {}}, {5, hb}}, {e5003}},
        {"263 other type dropped", {Concat({p263, hb})}, {{0, {}}, {5, hb}}, {}},
        {"274 other type dropped", {Concat({p274, hb})}, {{0, {}}, {5, hb}}, {}},
        {"5001 refused", {Concat({{0x05, 0x13, 0x89}, hb})}, {{0, {}}, {5, hb}}, {}},
    };
    for (const FramedCase& c : cases) {
        SCOPED_TRACE(c.name);
        FramedLink link;
        const SockPair& sp = link.sp;
        ACTIVE_SOCKET_DESC* d = link.d;
        // Each write goes once the reader has taken all before it, so the
        // reader sees them one by one.
        std::thread writer([&] {
            for (const Bytes& w : c.writes) {
                EXPECT_TRUE(WaitAllRead(sp.dev));
                sp.send(w);
            }
        });
        for (const Pass& p : c.passes) {
            const int r = RecvAndPreDeal0(sp.dev, d);
            EXPECT_EQ(r, p.result);
            if (r > 0) {
                EXPECT_EQ(Bytes(d->RxBuffer, d->RxBuffer + r), p.held);
            }
        }
        writer.join();
        EXPECT_EQ(g_toDisplay, c.toDisplay);
    }
}

TEST(LnpFramedRead, APeerThatClosesIsAnError)
{
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 2);
    close(sp.peer);
    sp.peer = -1;
    EXPECT_EQ(RecvAndPreDeal0(sp.dev, d), -1);
    example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
}

TEST(LnpFramedRead, APeerThatStallsInsideAMessageIsDropped)
{
    // Once a message has begun, the rest must follow within the read wait:
    // a peer that stalls longer loses the link, so what it sends later is
    // never read from the middle of a message as headers. The payloads here
    // are whole heartbeats, which a misaligned read would take as messages.
    const Bytes hb = {0x0D, 0x00, 0x02, 0x00, 0x00};
    const Bytes inner = Concat({hb, hb, hb});
    const Bytes shortData = Concat({{0x05, 0x00, (unsigned char)inner.size()}, inner});
    Bytes longData = {0x05, 0x01, 0x13};  // 275 bytes of payload: goes whole to the display
    while (longData.size() < 278)
        longData.insert(longData.end(), hb.begin(), hb.end());
    longData.resize(278);
    Bytes longOther = longData;
    longOther[0] = 0x0F;  // read and dropped whole
    const struct {
        const char* name;
        Bytes msg;
        size_t before;  // bytes sent before the stall
    } cases[] = {
        {"after the type byte", shortData, 1},
        {"inside the length", shortData, 2},
        {"after the header", shortData, 3},
        {"one byte short", shortData, shortData.size() - 1},
        {"long eDATA after the header", longData, 3},
        {"long eDATA half way", longData, 140},
        {"long other type half way", longOther, 140},
    };
    ScopedLinkWait wait(&LnpTimings::readWaitMs, 50);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FramedLink link;
        link.sp.send(Bytes(c.msg.begin(), c.msg.begin() + (long)c.before));
        // The pass returns once the read wait has passed without the rest.
        EXPECT_EQ(RecvAndPreDeal0(link.sp.dev, link.d), -1);
        EXPECT_TRUE(g_toDisplay.empty());
    }
}

// A peer that sends a message a byte at a time, each byte well within the
// read wait: the message has one read wait from its first byte, so the pass
// gives the link up once that has passed, however long the message would
// still take (without the one wait, a 5003-byte message would hold the pass
// for 5000 pauses).
TEST(LnpFramedRead, APeerThatTricklesAMessageIsDroppedWithinOneReadWait)
{
    const int readWaitMs = 200;
    ScopedLinkWait wait(&LnpTimings::readWaitMs, readWaitMs);
    const struct {
        const char* name;
        Bytes msg;
    } cases[] = {
        {"short eDATA", Msg(0x05, 40)},
        {"long eDATA", Msg(0x05, 5000)},
        {"long other type", Msg(0x0F, 300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FramedLink link;
        const SockPair& sp = link.sp;
        std::future<int> pass = std::async(std::launch::async, [&] { return RecvAndPreDeal0(sp.dev, link.d); });
        {
            Trickle trickle([&sp](const Bytes& b) { return ::send(sp.peer, b.data(), b.size(), MSG_NOSIGNAL) == 1; },
                            c.msg, std::chrono::milliseconds(readWaitMs / 5));
            // Generous: the read wait is a fifth of a second.
            EXPECT_EQ(pass.wait_for(std::chrono::seconds(20 * WaitScale())), std::future_status::ready);
            EXPECT_LT(trickle.sent(), c.msg.size());
        }
        EXPECT_EQ(pass.get(), -1);
        EXPECT_TRUE(g_toDisplay.empty());
    }
}

TEST(LnpFramedRead, LongDataOfALinkNotEstablishedNeverReachesTheDisplay)
{
    SetCallBack(1, (void*)RecordToDisplay);
    g_toDisplay.clear();
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_WAIT_FOR_CONNECT_RESPONSE, 2);
    sp.send(Msg(0x05, 300));
    EXPECT_EQ(RecvAndPreDeal0(sp.dev, d), 0);
    EXPECT_TRUE(g_toDisplay.empty());
    example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
}

TEST(LnpUnframedRead, AppendsToWhatIsHeldAndNeverOverruns)
{
    SockPair sp;
    sp.nonBlockingDev();
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_ORVANE, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 1);
    sp.send({0x0D, 0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Lumaro_TransferDataFromSocket(eHOST_ORVANE, d), 2);
    sp.send(Bytes(400, 0x0D));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Lumaro_TransferDataFromSocket(eHOST_ORVANE, d), SOCK_RX_BUFFER_SIZE);
    EXPECT_EQ(d->RxGuard[0], 0xDE);  // nothing written behind the buffer
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d);
}
