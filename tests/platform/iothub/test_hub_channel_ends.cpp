// The end of a channel when two threads reach it: a channel's callback that
// closes its own channel while its session is destroyed, and a session
// destroyed while a channel's close from its own callback is under way.
// Each window is held open by a gate in the callback.
#include "platform/iothub/IotHubClient.h"
#include "platform/iothub/IotHubSeam.h"

#include "tests/support/HubPeers.h"
#include "tests/support/ThreadCount.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

namespace {

bool NotEmpty(const std::vector<int>& v) { return !v.empty(); }

// Holds a callback: it tells it is there and waits until the test opens it
// (at most a bounded while, so a test that failed leaves nothing stuck).
struct Gate {
    Recorder<int> reached, opened;
    void pass()
    {
        reached.add(1);
        opened.waitFor(NotEmpty);
    }
    bool waitReached() { return reached.waitFor(NotEmpty); }
    void open() { opened.add(1); }
};

// Which callback of the channel closes it, and where it waits at the gate.
enum class Closer { Status, Method };
enum class Held {
    BeforeClose,     // then closes its channel, while DestroySession closes it
    AfterClose,      // its close done, before DestroySession starts
    InConfirmation,  // in the confirmation of a message its close settles
};

// One channel's callbacks, shared with the layer's hooks (which have no
// context); one at a time.
struct EndSide {
    Closer closer = Closer::Status;
    Held held = Held::BeforeClose;
    CHANNEL_HANDLE channel = nullptr;
    Gate gate;
    std::atomic<bool> sendAccepted{false};
    std::atomic<bool> closeReturned{false};  // the callback's CloseChannel returned
    std::atomic<bool> callbackReturned{false};
    std::atomic<std::thread::id> destroyer{std::thread::id()};
    Recorder<int> confirmations;
    Recorder<int> joins;  // of a thread of a channel closed from its own callback
};

EndSide*& Side()
{
    static EndSide* side = nullptr;
    return side;
}

void OnConfirmHeld(int result, IOTHUB_MESSAGE_HANDLE message)
{
    IoTHubMessage_Destroy(message);
    EndSide& side = *Side();
    if (side.held == Held::InConfirmation)
        side.gate.pass();
    side.confirmations.add(result);
}

// The callback that closes its own channel: sends a message, closes, with
// the gate where the row says.
void CloseOwnChannel(EndSide& side)
{
    if (side.held == Held::BeforeClose)
        side.gate.pass();
    side.sendAccepted = SendMessageToChannelWithProperties(side.channel, "{}", "t", "s", OnConfirmHeld) == 0;
    CloseChannel(side.channel);
    side.closeReturned = true;
    if (side.held == Held::AfterClose)
        side.gate.pass();
    side.callbackReturned = true;
}

void OnStatusClosing(int result, int, void* ctx)
{
    EndSide& side = *static_cast<EndSide*>(ctx);
    if (side.closer == Closer::Status && result == 0)
        CloseOwnChannel(side);
}

int OnMethodClosing(const char*, const unsigned char*, size_t, unsigned char** answer, size_t* answerSize, void* ctx)
{
    EndSide& side = *static_cast<EndSide*>(ctx);
    if (side.closer == Closer::Method)
        CloseOwnChannel(side);
    *answer = nullptr;
    *answerSize = 0;
    return 200;
}

// DestroySession closing the channel: the gate held before the callback's
// own close is opened, and DestroySession goes on once that close returned.
void OnCloseByDestroy(CHANNEL_HANDLE)
{
    if (Side() == nullptr)
        return;
    EndSide& side = *Side();
    if (std::this_thread::get_id() != side.destroyer.load() || side.held != Held::BeforeClose)
        return;
    side.gate.open();
    EXPECT_TRUE(WaitUntil([&] { return side.closeReturned.load(); }, 30000));
}

// The session joining a thread of a channel closed from its own callback:
// the gate held after (or inside) that close is opened.
void OnJoinSelfClosed()
{
    if (Side() == nullptr)
        return;
    EndSide& side = *Side();
    side.joins.add(1);
    side.gate.open();
}

class ChannelEnds : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_ca.ok());
        m_broker.reset(new Broker(m_ca, {{"device-1", "devKey01"}, {"device-2", "devKey01"}, {"hub", "hub-key"}}));
        ASSERT_TRUE(m_broker->start());
        m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
        ASSERT_TRUE(m_hub->subscribed());
        m_threadsBefore = ThreadCountAtStart();
        IoTHubClient_SetCloseHook(OnCloseByDestroy);
        IoTHubClient_SetJoinHook(OnJoinSelfClosed);
    }
    void TearDown() override
    {
        IoTHubClient_SetCloseHook(nullptr);
        IoTHubClient_SetJoinHook(nullptr);
        Side() = nullptr;
        m_hub.reset();
        EXPECT_EQ(0, IoTHubClient_CallOutsUnderLock());
    }
    CHANNEL_HANDLE Open(SESSION_HANDLE session, const char* cid, IOTHUB_STATUS_CALLBACK status, void* ctx)
    {
        CHANNEL_HANDLE ch = OpenChannel(cid, "devKey01", session, m_broker->uri().c_str());
        EXPECT_NE(nullptr, ch);
        EXPECT_EQ(0, IoTHubClient_SetOption(ch, "TrustedCerts", m_ca.caCert().c_str()));
        EXPECT_EQ(0, IoTHubClient_SetConnectionStatusCallback(ch, status, ctx));
        return ch;
    }
    TestCa m_ca;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<HubClient> m_hub;
    int m_threadsBefore = 0;
};

// Every order of a channel's own close and its session's destroy: the
// callback's close returns, DestroySession returns only once the channel's
// thread ended (the callback returned before it), every message accepted is
// confirmed once, and no thread is left.
TEST_F(ChannelEnds, OwnCloseAndDestroySessionInEveryOrder)
{
    struct Row {
        const char* name;
        Closer closer;
        Held held;
    };
    const Row rows[] = {
        {"status callback closes while DestroySession closes", Closer::Status, Held::BeforeClose},
        {"method callback closes while DestroySession closes", Closer::Method, Held::BeforeClose},
        {"status callback closed before DestroySession", Closer::Status, Held::AfterClose},
        {"method callback closed before DestroySession", Closer::Method, Held::AfterClose},
        {"status callback's close settling during DestroySession", Closer::Status, Held::InConfirmation},
        {"method callback's close settling during DestroySession", Closer::Method, Held::InConfirmation},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EndSide side;
        side.closer = row.closer;
        side.held = row.held;
        Side() = &side;
        SESSION_HANDLE session = CreateSession(m_broker->uri().c_str());
        side.channel = Open(session, "device-1", OnStatusClosing, &side);
        EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(side.channel, OnMethodClosing, &side));
        if (row.closer == Closer::Method) {
            ASSERT_TRUE(m_broker->waitMethodsReady("device-1"));
            m_hub->callMethod("device-1", "close", "1", "{}");
        }
        ASSERT_TRUE(side.gate.waitReached());
        side.destroyer = std::this_thread::get_id();
        DestroySession(session);
        const bool callbackEnded = side.callbackReturned;
        side.gate.open();  // should nothing have opened it
        EXPECT_TRUE(callbackEnded);
        EXPECT_TRUE(side.closeReturned);
        EXPECT_EQ(row.held == Held::BeforeClose ? 0u : 1u, side.joins.items().size());
        const std::vector<int> confirmed = side.confirmations.items();
        EXPECT_EQ(side.sendAccepted ? std::vector<int>{IOTHUB_CONFIRMATION_BECAUSE_DESTROY} : std::vector<int>{},
                  confirmed);
        EXPECT_TRUE(m_broker->waitNoDevices());
        EXPECT_EQ(m_threadsBefore, ThreadCountAfterJoins(m_threadsBefore));
        Side() = nullptr;
    }
}

void OnStatusNothing(int, int, void*) {}

// A CloseChannel on another thread while DestroySession's close of the
// same channel is held: it finds the channel closing and returns.
struct ForeignClose {
    std::thread::id destroyer;
    std::thread closer;
    std::atomic<bool> returned{false};
    std::atomic<bool> returnedWhileHeld{false};
};
ForeignClose* g_foreignClose = nullptr;

void OnCloseCallAnotherClose(CHANNEL_HANDLE ch)
{
    ForeignClose& f = *g_foreignClose;
    if (std::this_thread::get_id() != f.destroyer || f.closer.joinable())
        return;
    f.closer = std::thread([ch, &f] {
        CloseChannel(ch);
        f.returned = true;
    });
    f.returnedWhileHeld = WaitUntil([&] { return f.returned.load(); }, 30000);
}

TEST_F(ChannelEnds, CloseOnAnotherThreadWhileDestroySessionClosesTheChannel)
{
    ForeignClose foreign;
    g_foreignClose = &foreign;
    IoTHubClient_SetCloseHook(OnCloseCallAnotherClose);
    SESSION_HANDLE session = CreateSession(m_broker->uri().c_str());
    CHANNEL_HANDLE ch = Open(session, "device-1", OnStatusNothing, nullptr);
    EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(ch, nullptr, nullptr));
    ASSERT_TRUE(m_broker->waitMethodsReady("device-1"));
    foreign.destroyer = std::this_thread::get_id();
    DestroySession(session);
    ASSERT_TRUE(foreign.closer.joinable());
    foreign.closer.join();
    IoTHubClient_SetCloseHook(nullptr);
    g_foreignClose = nullptr;
    EXPECT_TRUE(foreign.returnedWhileHeld);
    EXPECT_TRUE(m_broker->waitNoDevices());
    EXPECT_EQ(m_threadsBefore, ThreadCountAfterJoins(m_threadsBefore));
}

// A channel whose status callback destroys its session once connected,
// after closing its own channel or not.
struct DestroyingSide {
    SESSION_HANDLE session = nullptr;
    CHANNEL_HANDLE channel = nullptr;
    bool closeFirst = false;
    std::atomic<bool> destroyReturned{false};
};

void OnStatusDestroying(int result, int, void* ctx)
{
    DestroyingSide& side = *static_cast<DestroyingSide*>(ctx);
    if (result != 0 || side.destroyReturned)
        return;
    if (side.closeFirst)
        CloseChannel(side.channel);
    DestroySession(side.session);
    side.destroyReturned = true;
}

// DestroySession from a channel's own callback returns to it, having ended
// the session's other channel; the callback's channel ends after the
// callback, on its own, and frees itself (a leak check sees it).
TEST_F(ChannelEnds, DestroySessionFromAChannelsOwnCallback)
{
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed first" : "open");
        DestroyingSide side;
        side.closeFirst = closeFirst;
        side.session = CreateSession(m_broker->uri().c_str());
        CHANNEL_HANDLE other = Open(side.session, "device-2", OnStatusNothing, nullptr);
        EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(other, nullptr, nullptr));
        side.channel = Open(side.session, "device-1", OnStatusDestroying, &side);
        EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(side.channel, nullptr, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return side.destroyReturned.load(); }, 30000));
        EXPECT_TRUE(m_broker->waitNoDevices());
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == m_threadsBefore; }, 10000));
    }
}

// A loopback port that refuses every connection: bound, never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_port > 0; }
    std::string uri() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A channel's callback closes a channel of another session that never
// connects (its message stays queued), and is held in the confirmation its
// close settles. That channel's thread ends meanwhile: reaping its session
// leaves it to its closer, and joins it once the close is done.
struct CrossClose {
    CHANNEL_HANDLE other = nullptr;
    std::atomic<bool> closing{false};
    std::atomic<bool> closeReturned{false};
    Gate gate;
    Recorder<int> ended, joins;
};
CrossClose* g_cross = nullptr;

void OnCrossConfirm(int, IOTHUB_MESSAGE_HANDLE message)
{
    IoTHubMessage_Destroy(message);
    g_cross->gate.pass();
}
void OnCrossEnded(void*) { g_cross->ended.add(1); }
void OnCrossJoin() { g_cross->joins.add(1); }
void OnStatusClosingTheOther(int result, int, void*)
{
    if (result != 0 || g_cross->closing.exchange(true))
        return;
    CloseChannel(g_cross->other);
    g_cross->closeReturned = true;
}

TEST_F(ChannelEnds, AChannelClosedFromAnotherSessionsCallbackIsReapedOnceItsCloseIsDone)
{
    CrossClose cross;
    g_cross = &cross;
    IoTHubClient_SetJoinHook(OnCrossJoin);
    RefusingPort refusing;
    ASSERT_TRUE(refusing.ok());
    SESSION_HANDLE away = CreateSession(refusing.uri().c_str());
    cross.other = OpenChannel("device-2", "devKey01", away, refusing.uri().c_str());
    ASSERT_NE(nullptr, cross.other);
    ASSERT_EQ(0, IoTHubClient_SetChannelEndCallback(cross.other, OnCrossEnded, nullptr));
    ASSERT_EQ(0, SendMessageToChannelWithProperties(cross.other, "{}", "t", "s", OnCrossConfirm));
    EXPECT_NE(0, IoTHubClient_SetChannelEndCallback(cross.other, OnCrossEnded, nullptr));  // its thread runs
    SESSION_HANDLE session = CreateSession(m_broker->uri().c_str());
    CHANNEL_HANDLE closer = Open(session, "device-1", OnStatusClosingTheOther, nullptr);
    EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(closer, nullptr, nullptr));
    ASSERT_TRUE(cross.gate.waitReached());
    EXPECT_TRUE(cross.ended.waitFor(NotEmpty));
    IoTHubClient_ReapSession(away);
    EXPECT_TRUE(cross.joins.items().empty()) << "reaped while its closer still settles it";
    cross.gate.open();
    EXPECT_TRUE(WaitUntil([&] { return cross.closeReturned.load(); }, 30000));
    IoTHubClient_ReapSession(away);
    EXPECT_EQ(1u, cross.joins.items().size());
    EXPECT_EQ(1u, cross.ended.items().size());
    DestroySession(away);
    DestroySession(session);
    IoTHubClient_SetJoinHook(nullptr);
    g_cross = nullptr;
    EXPECT_TRUE(m_broker->waitNoDevices());
    EXPECT_EQ(m_threadsBefore, ThreadCountAfterJoins(m_threadsBefore));
}

// The descriptors this process holds.
int OpenDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (readdir(dir) != nullptr)
        ++n;
    closedir(dir);
    return n;
}

// Channels opened and closed before their threads started, by a channel's
// method callback (on its thread) or by a close that never waits: each is
// ended at its close, and the next reap of its session frees it, so a
// thousand of them keep the process's descriptors flat.
struct NeverStarted {
    std::vector<CHANNEL_HANDLE> toClose;
    Recorder<int> closed;
    std::atomic<int> ended{0};
};
NeverStarted* g_never = nullptr;

void OnNeverStartedEnded(void*) { ++g_never->ended; }
int OnMethodClosingTheBatch(const char*, const unsigned char*, size_t, unsigned char** answer, size_t* answerSize,
                            void*)
{
    for (CHANNEL_HANDLE ch : g_never->toClose)
        CloseChannel(ch);
    g_never->closed.add(1);
    *answer = nullptr;
    *answerSize = 0;
    return 200;
}

TEST_F(ChannelEnds, ChannelsClosedBeforeTheirThreadsStartedAreReaped)
{
    const struct Row {
        const char* what;
        bool fromCallback;
    } rows[] = {
        {"closed from a channel's callback", true},
        {"closed without waiting from a plain thread", false},
    };
    constexpr int kRounds = 20, kBatch = 50;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The row before's connection is gone from the hub (its descriptors
        // with it) before the count starts.
        ASSERT_TRUE(m_broker->waitNoDevices());
        NeverStarted never;
        g_never = &never;
        SESSION_HANDLE session = CreateSession(m_broker->uri().c_str());
        CHANNEL_HANDLE closer = nullptr;
        if (row.fromCallback) {
            closer = Open(session, "device-1", nullptr, nullptr);
            ASSERT_EQ(0, IoTHubClient_SetDeviceMethodCallback(closer, OnMethodClosingTheBatch, nullptr));
            ASSERT_TRUE(m_broker->waitMethodsReady("device-1"));
        }
        const int before = OpenDescriptors();
        for (int round = 0; round < kRounds; ++round) {
            never.toClose.clear();
            for (int i = 0; i < kBatch; ++i) {
                CHANNEL_HANDLE ch = OpenChannel("device-2", "devKey01", session, m_broker->uri().c_str());
                ASSERT_NE(nullptr, ch);
                ASSERT_EQ(0, IoTHubClient_SetChannelEndCallback(ch, OnNeverStartedEnded, nullptr));
                never.toClose.push_back(ch);
            }
            if (row.fromCallback) {
                m_hub->callMethod("device-1", "close", std::to_string(round), "{}");
                ASSERT_TRUE(never.closed.waitFor(
                    [&](const std::vector<int>& v) { return v.size() == static_cast<size_t>(round + 1); }));
            } else {
                for (CHANNEL_HANDLE ch : never.toClose)
                    IoTHubClient_CloseChannelLater(ch);
            }
            EXPECT_EQ((round + 1) * kBatch, never.ended.load());
            IoTHubClient_ReapSession(session);
            EXPECT_EQ(before, OpenDescriptors()) << "round " << round;
        }
        DestroySession(session);
        g_never = nullptr;
    }
    EXPECT_TRUE(m_broker->waitNoDevices());
    EXPECT_EQ(m_threadsBefore, ThreadCountAfterJoins(m_threadsBefore));
}

// A short random pause in a callback, to shift the interleavings: a few
// yields or some microseconds.
void RandomPause()
{
    static std::atomic<unsigned> seeds{1};
    thread_local std::minstd_rand random(seeds.fetch_add(1) * 7919u + static_cast<unsigned>(time(nullptr)));
    const unsigned r = random() % 8;
    if (r < 4) {
        for (unsigned i = 0; i < r; ++i)
            std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    }
}

struct Stress {
    std::atomic<int> accepted{0}, confirmed{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> lateCallbacks{0};  // after DestroySession returned
    std::atomic<int> statusCalls{0};
};
Stress* g_stress = nullptr;

void StressConfirm(int, IOTHUB_MESSAGE_HANDLE message)
{
    IoTHubMessage_Destroy(message);
    RandomPause();
    if (g_stress->destroyed)
        ++g_stress->lateCallbacks;
    ++g_stress->confirmed;
}

void StressSend(CHANNEL_HANDLE ch)
{
    if (SendMessageToChannelWithProperties(ch, "{}", "t", "s", StressConfirm) == 0)
        ++g_stress->accepted;
}

// Every other status closes its own channel, after sending one more.
void StressStatus(int, int, void* ctx)
{
    RandomPause();
    if (g_stress->destroyed)
        ++g_stress->lateCallbacks;
    CHANNEL_HANDLE ch = static_cast<CHANNEL_HANDLE>(ctx);
    if ((++g_stress->statusCalls & 1) != 0) {
        StressSend(ch);
        RandomPause();
        CloseChannel(ch);
    }
    RandomPause();
}

void StressLog(int, const char*, const char*, int, unsigned, const char*, ...)
{
    RandomPause();
    if (g_stress->destroyed)
        ++g_stress->lateCallbacks;
}

int StressTimeOfDay(struct timeval* tv, struct timezone*)
{
    RandomPause();
    return gettimeofday(tv, nullptr);
}

// Sessions of a few channels whose callbacks close their own channels, at
// random moments, while the session is destroyed and another thread closes
// one of the channels: every accepted message is confirmed once, nothing is
// called after DestroySession returned, and no thread is left.
TEST(ChannelEndsStress, DestroyRacesOwnClosesAndAForeignClose)
{
    RefusingPort port;
    ASSERT_TRUE(port.ok());
    const int threadsBefore = ThreadCountAtStart();
    SetLoggingCallback(StressLog);
    IoTHubClient_SetGetTimeOfDayCallback(StressTimeOfDay);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        Stress stress;
        g_stress = &stress;
        SESSION_HANDLE session = CreateSession(port.uri().c_str());
        ASSERT_NE(nullptr, session);
        std::vector<CHANNEL_HANDLE> channels;
        for (int i = 0; i < 4; ++i) {
            const std::string cid = "device-" + std::to_string(i);
            CHANNEL_HANDLE ch = OpenChannel(cid.c_str(), "devKey01", session, port.uri().c_str());
            ASSERT_NE(nullptr, ch);
            SetIotLoggingOn(ch);
            // The status callback first: a channel reports a status once,
            // when it changes, and its thread starts with the first send.
            EXPECT_EQ(0, IoTHubClient_SetConnectionStatusCallback(ch, StressStatus, ch));
            StressSend(ch);
            EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(ch, nullptr, nullptr));
            channels.push_back(ch);
        }
        // Let some of the channels' first statuses come, at random (each
        // channel reports its refused connection once).
        const int wanted = round % 5;
        ASSERT_TRUE(WaitUntil([&] { return stress.statusCalls.load() >= wanted; }, 30000));
        std::thread foreign([&] {
            RandomPause();
            CloseChannel(channels[round % channels.size()]);
        });
        RandomPause();
        DestroySession(session);
        stress.destroyed = true;
        foreign.join();
        EXPECT_EQ(stress.accepted.load(), stress.confirmed.load());
        EXPECT_EQ(0, stress.lateCallbacks.load());
    }
    SetLoggingCallback(nullptr);
    IoTHubClient_SetGetTimeOfDayCallback(nullptr);
    g_stress = nullptr;
    EXPECT_EQ(0, IoTHubClient_CallOutsUnderLock());
    EXPECT_EQ(threadsBefore, ThreadCountAfterJoins(threadsBefore));
}

// No call out of the layer and no join was made under one of its locks,
// in the whole program.
class NoCallOutUnderLock : public ::testing::Environment {
public:
    void TearDown() override { EXPECT_EQ(0, IoTHubClient_CallOutsUnderLock()); }
};
const auto* const g_noCallOutUnderLock = ::testing::AddGlobalTestEnvironment(new NoCallOutUnderLock);

}  // namespace
