// The settings channel: key look-up in a message, and the channel taking a
// message whole however the peer's bytes are split across reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/SettingsChannel.h"
#include "app/SettingsChannelMessage.h"
#include "base/Globals.h"
#include "tests/support/FakeHost.h"
#include "tests/support/ManualClock.h"
#include "tests/support/NetNs.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempRoot.h"
#include "tests/support/WaitUntil.h"

namespace {
struct LookupCase {
    const char* msg;
    const char* key;
    bool found;
    const char* value;
};

std::string Lookup(const std::string& msg, const char* key, bool* found)
{
    std::string v = "untouched";
    *found = SettingsLookup(msg.data(), msg.size(), key, &v);
    return v;
}

// A connected pair: [0] the channel's end, [1] the peer's.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair()
    {
        if (fd[1] >= 0)
            close(fd[1]);
    }
    void Send(const std::string& s) { ASSERT_EQ(send(fd[1], s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    void Hangup()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

std::vector<std::string> Serve(int fd)
{
    std::vector<std::string> got;
    ServeSettingsClient(fd, [&](const char* m, size_t n) { got.emplace_back(m, n); });
    return got;
}
}  // namespace

TEST(SettingsMessage, KeyLookUp)
{
    const LookupCase cases[] = {
        {"enable=\"1\";mode=\"tcpserver\";baud=\"9600\";", "mode", true, "tcpserver"},
        {"enable=\"1\";mode=\"tcpserver\";baud=\"9600\";", "baud", true, "9600"},
        {"enable=\"\";mode=\"x\";", "enable", true, ""},
        // the first occurrence wins, also inside a longer key
        {"ports1=\"5000\";ports=\"6000\";", "ports", true, "\"5000"},
        // and inside a value
        {"address=\"mode\";mode=\"amx\";", "mode", true, "mode=\"amx"},
        // a value ends at the first quote followed by a semicolon
        {"url=\"a\"b\";c\";", "url", true, "a\"b"},
        {"url=\"a\"b\"", "url", false, nullptr},
        {"mode=\"tcpserver\";", "baud", false, nullptr},
        {"mode", "mode", false, nullptr},       // no room for =" at all
        {"mode=", "mode", false, nullptr},
        {"", "mode", false, nullptr},
        {"Mode=\"x\";", "mode", false, nullptr},  // case-sensitive
    };
    for (const LookupCase& c : cases) {
        bool found;
        std::string v = Lookup(c.msg, c.key, &found);
        EXPECT_EQ(found, c.found) << c.msg << " / " << c.key;
        EXPECT_EQ(v, c.found ? c.value : "untouched") << c.msg << " / " << c.key;
    }
}

TEST(SettingsMessage, MessageEndsAtItsLengthOrItsFirstNul)
{
    std::string msg = "mode=\"amx\";baud=\"9600\";";
    bool found;
    // Cut one byte before the closing quote-semicolon of baud: not found.
    std::string v;
    EXPECT_FALSE(SettingsLookup(msg.data(), msg.size() - 1, "baud", &v));
    std::string withNul = std::string("mode=\"amx\";\0baud=\"9600\";", 24);
    EXPECT_EQ(Lookup(withNul, "mode", &found), "amx");
    Lookup(withNul, "baud", &found);
    EXPECT_FALSE(found);
}

TEST(SettingsMessage, IntegersByTheAtoiRules)
{
    const std::pair<const char*, int> cases[] = {
        {"4999", 4999}, {"  -12x", -12}, {"+7", 7}, {"", 0}, {"true", 0}, {"01", 1},
        {"99999999999999999999", 2147483647}, {"-99999999999999999999", -2147483647 - 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(SettingsToInt(c.first), c.second) << c.first;
}

// Where the second message of a text begins: at the first key that comes
// again as the key of a pair; 0 while the text holds one message so far.
TEST(SettingsMessage, ANewMessageBeginsWhereAKeyComesAgain)
{
    const std::string a = "enable=\"1\";mode=\"tcpclient\";baud=\"9600\";serverport=\"5000\";";
    const struct {
        std::string text;
        size_t next;
    } cases[] = {
        {a, 0},
        {a + "enable=\"0\";mode=\"amx\";", a.size()},
        {a + "enable=\"0\";mode=\"amx\";baud=\"1\";enable=\"1\";", a.size()},  // the first repeat counts
        {a + "ena", 0},                  // the next key is not whole yet
        {a + "enable", 0},
        {a + "enable=\"0", a.size()},     // a repeated key ends the message at once
        {a + "\nenable=\"0\";", a.size()},  // blanks before a key are not part of it
        {a + "mode", 0},
        {"address=\"mode=\";mode=\"amx\";", 0},       // a key inside a value is no key
        {"url=\"a\"b\";url=\"c\";", 10},             // a value ends at its first quote-semicolon
        {"url=\"a\"mode=\"x\";mode=\"amx\";", 0},
        {"ports1=\"1\";ports=\"2\";ports2=\"3\";", 0},  // longer keys are other keys
        {"", 0},
        {"enable=\"1\"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsNextMessage(c.text.data(), c.text.size()), c.next) << c.text;
}

// Two sections written on one connection without a pause are two messages,
// applied in order; a third one split across writes is still taken whole.
TEST(SettingsChannel, EveryMessageOfOneConnectionIsTakenInOrder)
{
    Pair p;
    const std::string first = "enable=\"1\";mode=\"tcpclient\";baud=\"9600\";serverport=\"5000\";serverip=\"10.0.0.1\";";
    const std::string second = "enable=\"1\";mode=\"amx\";baud=\"9600\";ports1=\"9131\";address=\"10.0.0.2\";ports2=\"\";";
    const std::string third = "enable=\"0\";mode=\"pjlink\";baud=\"9600\";ports=\"4352\";ipr=\"\";";
    std::thread peer([&] {
        p.Send(first + second + third.substr(0, 20));
        p.Send(third.substr(20));
        p.Hangup();
    });
    auto got = Serve(p.fd[0]);
    peer.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
    EXPECT_EQ(got[2], third);
}

TEST(SettingsChannel, AMessageSplitAcrossReadsIsTakenWhole)
{
    Pair p;
    std::string msg = "enable=\"1\";mode=\"lumaroqeltraskyq\";baud=\"9600\";url=\"http://" +
                      std::string(1500, 'h') + "/x\";ports=\"80\";veri=\"0\";";
    std::thread peer([&] {
        for (size_t i = 0; i < msg.size(); i += 700) {
            p.Send(msg.substr(i, 700));
            usleep(20 * 1000);
        }
        p.Hangup();
    });
    auto got = Serve(p.fd[0]);
    peer.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], msg);
}

TEST(SettingsChannel, AQuietClientHasItsMessageAppliedAndKeepsTheChannel)
{
    Pair p;
    std::mutex lock;
    std::condition_variable applied;
    std::vector<std::string> got;
    std::thread serve([&] {
        ServeSettingsClient(p.fd[0], [&](const char* m, size_t n) {
            std::lock_guard<std::mutex> g(lock);
            got.emplace_back(m, n);
            applied.notify_all();
        });
    });
    p.Send("enable=\"1\";mode=\"auto\";baud=\"9600\";");
    // The channel's read waits 2 s for more; the message is applied after
    // that wait. The second one goes once the first was applied, so the two
    // can never arrive as one read.
    {
        std::unique_lock<std::mutex> g(lock);
        EXPECT_TRUE(applied.wait_for(g, std::chrono::seconds(60), [&] { return !got.empty(); }));
    }
    p.Send("enable=\"0\";mode=\"auto\";baud=\"9600\";");
    p.Hangup();
    serve.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "enable=\"1\";mode=\"auto\";baud=\"9600\";");
    EXPECT_EQ(got[1], "enable=\"0\";mode=\"auto\";baud=\"9600\";");
}

TEST(SettingsChannel, AnOversizedMessageIsDroppedWhole)
{
    Pair p;
    std::thread peer([&] {
        p.Send("enable=\"1\";mode=\"amx\";baud=\"" + std::string(kSettingsMessageMax, '9') + "\";");
        p.Hangup();
    });
    auto got = Serve(p.fd[0]);
    peer.join();
    EXPECT_TRUE(got.empty());
}

// A message that the read which ends it takes above the limit is dropped
// whole; the message after it is kept.
TEST(SettingsChannel, AMessageEndedAboveTheLimitIsDroppedAndTheNextKept)
{
    Pair p;
    const std::string big = "enable=\"1\";mode=\"amx\";baud=\"" + std::string(kSettingsMessageMax, '9') + "\";";
    const std::string next = "enable=\"1\";mode=\"auto\";baud=\"9600\";";
    const size_t cut = kSettingsMessageMax - 50;  // still within the limit
    std::thread peer([&] {
        p.Send(big.substr(0, cut));
        p.Send(big.substr(cut) + next);
        p.Hangup();
    });
    auto got = Serve(p.fd[0]);
    peer.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], next);
}

TEST(SettingsChannel, SectionsSentBeforeServingStartsAreAllKept)
{
    REQUIRE_PRIVATE_NETNS();
    int lfd = SettingsListen();
    ASSERT_GE(lfd, 0);
    // The settings script runs nine sections at start, one after another,
    // each connecting, sending and closing before the channel serves.
    const int kSections = 9;
    for (int i = 0; i < kSections; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kSettingsPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
        std::string m = "enable=\"1\";mode=\"m" + std::to_string(i) + "\";baud=\"9600\";";
        ASSERT_EQ(send(c, m.data(), m.size(), MSG_NOSIGNAL), (ssize_t)m.size());
        close(c);
    }
    std::vector<std::string> got;
    for (int i = 0; i < kSections; ++i) {
        int c = accept(lfd, nullptr, nullptr);
        ASSERT_GE(c, 0);
        ServeSettingsClient(c, [&](const char* m, size_t n) { got.emplace_back(m, n); });
    }
    ASSERT_EQ(got.size(), (size_t)kSections);
    for (int i = 0; i < kSections; ++i) {
        EXPECT_NE(got[i].find("mode=\"m" + std::to_string(i) + "\""), std::string::npos);
    }
    SettingsUnlisten();
}

// Without a socket (every descriptor taken) the channel does not end: it
// tries again after its pause and serves once a socket can be had.
TEST(SettingsChannel, ASocketThatCannotBeHadIsTriedAgain)
{
    REQUIRE_PRIVATE_NETNS();
    SettingsUnlisten();
    auto clock = std::make_unique<ManualClock>();
    // The thread is made first: with every descriptor taken, the sanitizers'
    // own checks of its start could not run.
    std::mutex lock;
    std::condition_variable changed;
    bool exhausted = false;
    std::thread server([&] {
        {
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return exhausted; });
        }
        SettingsServer(0);
    });
    rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> held;
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(spare, 0);
    held.push_back(spare);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(spare) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = fcntl(spare, F_DUPFD_CLOEXEC, 0)) >= 0;)
        held.push_back(fd);
    {
        std::lock_guard<std::mutex> g(lock);
        exhausted = true;
    }
    changed.notify_all();
    const bool paused = clock->WaitForSleepers(1);  // its pause after the failed try
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(paused);
    clock->Advance(100);
    EXPECT_TRUE(WaitForListening(kSettingsPort, 20000));
    g_bQuit = 1;
    clock.reset();  // lets every pause of the channel go
    server.join();
    g_bQuit = 0;
}

// A failed accept for want of a descriptor leaves the client waiting and the
// channel's socket readable: the channel says so and pauses (as the listeners
// do) rather than spin on it, and serves the client once descriptors are
// there again.
TEST(SettingsChannel, AnAcceptWithoutADescriptorPausesWithALogLine)
{
    REQUIRE_PRIVATE_NETNS();
    SettingsUnlisten();
    TempRoot root("settings");
    root.touch("/root/lnp_debug_error");
    auto clock = std::make_unique<ManualClock>();
    StdoutCapture log;
    std::thread server([] { SettingsServer(0); });
    ASSERT_TRUE(WaitForListening(kSettingsPort, 20000));
    // The limit leaves one descriptor: the client's socket takes it, the
    // channel's accept finds none.
    const int a = dup(0), b = dup(0);
    ASSERT_GE(a, 0);
    ASSERT_GT(b, a);
    close(a);
    close(b);
    rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(b);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int client = DialTcp("127.0.0.1", kSettingsPort);
    const char* const kLine = "settings channel: accept failed (Too many open files)\n";
    const bool paused = WaitUntil([&] {
        if (log.sofar().find(kLine) != std::string::npos)
            return clock->Sleepers() > 0;
        if (clock->Sleepers() > 0)
            clock->Advance(clock->NextDeadlineInMs());  // its pause after a wait with no client
        return false;
    }, 5000);
    const uint64_t pauseMs = clock->NextDeadlineInMs();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(paused) << log.sofar();
    EXPECT_EQ(pauseMs, 100u);
    // After the pause the waiting client is served: the channel closes it.
    shutdown(client, SHUT_WR);
    clock->Advance(pauseMs);
    char c;
    EXPECT_TRUE(WaitUntil([&] { return recv(client, &c, 1, MSG_DONTWAIT) == 0; }, 5000));
    close(client);
    g_bQuit = 1;
    clock.reset();  // lets every pause of the channel go
    server.join();
    g_bQuit = 0;
}
