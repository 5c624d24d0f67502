// A hub given by name: the program's resolver is replaced here, so that a
// name answers as a test scripts it (at once, or stalled as when the network
// is lost between two look-ups), and the hub is a small TLS MQTT peer whose
// certificate names it and which records what the device sends.
#include "platform/iothub/IotHubClient.h"

#include "tests/support/FakeHostCerts.h"
#include "tests/support/Recorder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The names the test scripts: the first `answers` look-ups of a name give
// its address; later ones stall until released (or for stallMs), then fail.
struct ScriptedName {
    std::string address;
    int answers = 0;
    int lookUps = 0;
};

struct Resolver {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, ScriptedName> names;
    unsigned releases = 0;
    static Resolver& Get()
    {
        static Resolver* r = new Resolver;  // used by look-ups outliving a test
        return *r;
    }
    void script(const std::string& name, const std::string& address, int answers)
    {
        std::lock_guard<std::mutex> hold(lock);
        names[name] = ScriptedName{address, answers, 0};
    }
    // Lets every stalled look-up end.
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        ++releases;
        changed.notify_all();
    }
    bool waitLookUps(const std::string& name, int n)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30) * WaitScale(),
                                [&] { return names[name].lookUps >= n; });
    }
};

// How long a stalled look-up lasts unless released: a resolver's time-out.
const auto kStall = std::chrono::seconds(30);

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo SystemResolver()
{
    static const GetAddrInfo real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

}  // namespace

// Every look-up of the program (the hub layer's and libmosquitto's) comes
// here first.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    std::string address;
    if (node != nullptr) {
        Resolver& r = Resolver::Get();
        std::unique_lock<std::mutex> hold(r.lock);
        auto it = r.names.find(node);
        if (it != r.names.end()) {
            const int n = ++it->second.lookUps;
            address = it->second.address;
            r.changed.notify_all();
            if (n > it->second.answers) {
                const unsigned releases = r.releases;
                r.changed.wait_for(hold, kStall, [&r, releases] { return r.releases != releases; });
                return EAI_AGAIN;
            }
        }
    }
    return SystemResolver()(address.empty() ? node : address.c_str(), service, hints, res);
}

namespace {

using Status = std::pair<int, int>;

// A hub of one connection at a time on 127.0.0.1, over TLS with a
// certificate for san: it answers CONNECT with "accepted", SUBSCRIBE with
// its grant and, unless held, acknowledges each PUBLISH; it records the
// server name of each TLS hello and the payloads published.
class TlsHub {
public:
    TlsHub(TestCa& ca, const std::string& san)
    {
        const std::string base = ca.issue("hub", san);
        m_ctx = SSL_CTX_new(TLS_server_method());
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_wake = eventfd(0, EFD_CLOEXEC);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (base.empty() || m_ctx == nullptr ||
            SSL_CTX_use_certificate_file(m_ctx, (base + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, (base + ".key").c_str(), SSL_FILETYPE_PEM) != 1 ||
            bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listener, 4) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~TlsHub()
    {
        stop(true);
        if (m_thread.joinable())
            m_thread.join();
        close(m_listener);
        close(m_wake);
        SSL_CTX_free(m_ctx);
    }
    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }
    void holdAcks(bool on) { m_hold.store(on); }
    // Ends the connection of the moment (the hub lost it).
    void drop() { stop(false); }
    Recorder<std::string>& serverNames() { return m_names; }
    Recorder<std::string>& published() { return m_published; }

private:
    void stop(bool forGood)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            (forGood ? m_stop : m_drop) = true;
        }
        const uint64_t one = 1;
        if (write(m_wake, &one, sizeof one) < 0) {
        }
    }
    // Takes the stop or drop asked for; true when one was.
    bool asked(bool& stopNow)
    {
        uint64_t n;
        if (read(m_wake, &n, sizeof n) < 0) {
        }
        std::lock_guard<std::mutex> hold(m_lock);
        stopNow = m_stop;
        const bool any = m_stop || m_drop;
        m_drop = false;
        return any;
    }
    void run()
    {
        for (;;) {
            pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
            poll(fds, 2, -1);
            bool stopNow = false;
            if ((fds[1].revents & POLLIN) && asked(stopNow) && stopNow)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                m_names.add(name != nullptr ? name : "");
                stopNow = serve(ssl, fd);
            } else {
                m_names.add("(handshake failed)");
                ERR_clear_error();
            }
            SSL_free(ssl);
            close(fd);
            if (stopNow)
                return;
        }
    }
    // Serves one connection until it ends or a drop or stop is asked: true
    // on a stop.
    bool serve(SSL* ssl, int fd)
    {
        std::string in;
        for (;;) {
            if (SSL_pending(ssl) == 0) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
                poll(fds, 2, -1);
                bool stopNow = false;
                if ((fds[1].revents & POLLIN) && asked(stopNow))
                    return stopNow;
            }
            char buf[4096];
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return false;
            in.append(buf, static_cast<size_t>(n));
            while (takePacket(ssl, in)) {
            }
        }
    }
    // Handles the first whole MQTT packet in `in`; false when none is whole.
    bool takePacket(SSL* ssl, std::string& in)
    {
        size_t length = 0, at = 1;
        for (int shift = 0;; shift += 7, ++at) {
            if (at >= in.size() || shift > 21)
                return false;
            length |= static_cast<size_t>(static_cast<unsigned char>(in[at]) & 0x7f) << shift;
            if (!(static_cast<unsigned char>(in[at]) & 0x80))
                break;
        }
        ++at;
        if (in.size() < at + length)
            return false;
        const unsigned char type = static_cast<unsigned char>(in[0]) >> 4;
        const std::string body = in.substr(at, length);
        in.erase(0, at + length);
        if (type == 1) {  // CONNECT: accepted
            SSL_write(ssl, "\x20\x02\x00\x00", 4);
        } else if (type == 8 && body.size() >= 2) {  // SUBSCRIBE: QoS 0 granted
            const char grant[] = {'\x90', '\x03', body[0], body[1], '\x00'};
            SSL_write(ssl, grant, sizeof grant);
        } else if (type == 3 && body.size() >= 2) {  // PUBLISH at QoS 1
            const size_t topicLength = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
            if (body.size() < 2 + topicLength + 2)
                return true;
            const std::string id = body.substr(2 + topicLength, 2);
            const bool ack = !m_hold.load();  // decided before the test sees it
            m_published.add(body.substr(2 + topicLength + 2));
            if (ack) {
                const char ack[] = {'\x40', '\x02', id[0], id[1]};
                SSL_write(ssl, ack, sizeof ack);
            }
        }
        return true;
    }

    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    int m_wake = -1;
    int m_port = -1;
    std::atomic<bool> m_hold{false};
    std::mutex m_lock;
    bool m_stop = false;
    bool m_drop = false;
    Recorder<std::string> m_names;
    Recorder<std::string> m_published;
    std::thread m_thread;
};

struct Device {
    Recorder<Status> statuses;
    Recorder<int> confirmations;
    std::function<void(Status)> onStatus;  // runs on the channel's thread
    static Device*& Current()
    {
        static Device* current = nullptr;
        return current;
    }
};

void RecordStatus(int result, int reason, void* ctx)
{
    Device* d = static_cast<Device*>(ctx);
    d->statuses.add({result, reason});
    if (d->onStatus)
        d->onStatus({result, reason});
}

void RecordConfirmation(int result, IOTHUB_MESSAGE_HANDLE message)
{
    IoTHubMessage_Destroy(message);
    Device::Current()->confirmations.add(result);
}

int AnswerNotFound(const char*, const unsigned char*, size_t, unsigned char**, size_t*, void*)
{
    return 404;
}

class HubByName : public ::testing::Test {
protected:
    void SetUp() override
    {
        Device::Current() = &m_device;
        ASSERT_TRUE(m_ca.ok());
    }
    void TearDown() override
    {
        if (m_session != nullptr)
            DestroySession(m_session);
        Resolver::Get().release();
        Device::Current() = nullptr;
    }
    CHANNEL_HANDLE Open(const std::string& uri, int messageTimeoutSec = 60)
    {
        m_session = CreateSession(uri.c_str());
        CHANNEL_HANDLE ch = OpenChannel("device-1", "a2V5LTE=", m_session, uri.c_str());
        EXPECT_EQ(0, IoTHubClient_SetOption(ch, "TrustedCerts", m_ca.caCert().c_str()));
        EXPECT_EQ(0, IoTHubClient_SetOption(ch, "message_timeout_secs", &messageTimeoutSec));
        EXPECT_EQ(0, IoTHubClient_SetConnectionStatusCallback(ch, RecordStatus, &m_device));
        EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(ch, AnswerNotFound, nullptr));
        return ch;
    }
    bool WaitStatus(Status s, int count = 1)
    {
        return m_device.statuses.waitFor([s, count](const std::vector<Status>& v) {
            return std::count(v.begin(), v.end(), s) >= count;
        });
    }
    Device m_device;
    TestCa m_ca;
    SESSION_HANDLE m_session = nullptr;
};

// The device connects to the address the name resolved to, and still names
// the hub in its TLS hello and accepts only a certificate that bears that
// name.
TEST_F(HubByName, TlsNamesTheHubAndVerifiesItsName)
{
    struct Row {
        const char* san;
        bool accepted;
    };
    for (const Row& row : {Row{"DNS:hub.test", true}, Row{"DNS:other.test,IP:127.0.0.1", false}}) {
        m_device.statuses.clear();
        Resolver::Get().script("hub.test", "127.0.0.1", 1000);
        TlsHub hub(m_ca, row.san);
        ASSERT_TRUE(hub.ok());
        Open("hub.test:" + std::to_string(hub.port()));
        ASSERT_TRUE(m_device.statuses.waitFor([](const std::vector<Status>& v) { return !v.empty(); })) << row.san;
        const Status expected = row.accepted ? Status{0, IOTHUB_REASON_CONNECTION_OK}
                                             : Status{1, IOTHUB_REASON_NO_NETWORK};
        EXPECT_EQ(expected, m_device.statuses.items()[0])
            << row.san;
        ASSERT_TRUE(hub.serverNames().waitFor([](const std::vector<std::string>& v) { return !v.empty(); }));
        EXPECT_EQ(row.accepted ? "hub.test" : "(handshake failed)", hub.serverNames().items()[0]) << row.san;
        DestroySession(m_session);
        m_session = nullptr;
    }
}

// The network is lost between two look-ups: the second stalls. A close
// returns within its bound all the same.
TEST_F(HubByName, CloseReturnsWithinTheBoundWhileTheResolverStalls)
{
    const int kCloseBoundMs = 5000;
    Resolver::Get().script("stalled.test", "127.0.0.1", 1);
    TlsHub hub(m_ca, "DNS:elsewhere.test");  // refused: the device tries again
    ASSERT_TRUE(hub.ok());
    CHANNEL_HANDLE ch = Open("stalled.test:" + std::to_string(hub.port()));
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", RecordConfirmation));
    ASSERT_TRUE(Resolver::Get().waitLookUps("stalled.test", 2));
    const auto start = std::chrono::steady_clock::now();
    CloseChannel(ch);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "close while the resolver stalls took " << took.count() << " ms\n";
    EXPECT_LT(took.count(), kCloseBoundMs);
    EXPECT_EQ((std::vector<int>{IOTHUB_CONFIRMATION_BECAUSE_DESTROY}), m_device.confirmations.items());
}

// A message the hub did not acknowledge before the connection was lost is
// confirmed failed when its time-out passes, though the next connection is
// still waiting for the resolver.
TEST_F(HubByName, TimeOutConfirmedWhileNoConnectionIsUp)
{
    const int kTimeOutSec = 2;
    Resolver::Get().script("slow.test", "127.0.0.1", 1);
    TlsHub hub(m_ca, "DNS:slow.test");
    ASSERT_TRUE(hub.ok());
    CHANNEL_HANDLE ch = Open("slow.test:" + std::to_string(hub.port()), kTimeOutSec);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    hub.holdAcks(true);
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"lost\":1}", "t", "s", RecordConfirmation));
    ASSERT_TRUE(hub.published().waitFor([](const std::vector<std::string>& v) { return !v.empty(); }));
    const auto sent = std::chrono::steady_clock::now();
    hub.drop();
    ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_COMMUNICATION_ERROR}));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); },
                                               std::chrono::seconds(kTimeOutSec + 5)));
    const auto late = std::chrono::steady_clock::now() - sent - std::chrono::seconds(kTimeOutSec);
    EXPECT_EQ((std::vector<int>{IOTHUB_CONFIRMATION_MESSAGE_TIMEOUT}), m_device.confirmations.items());
    EXPECT_LT(late, std::chrono::seconds(2) * WaitScale());
}

// The time-out of a message left unacknowledged by a lost connection passes
// while the next connection is being made (here: while the host's status
// callback runs): the message is confirmed failed and never reaches the hub.
TEST_F(HubByName, TimedOutBeforeTheReconnectIsNeverPublished)
{
    const int kTimeOutSec = 3;
    TlsHub hub(m_ca, "IP:127.0.0.1");
    ASSERT_TRUE(hub.ok());
    using Clock = std::chrono::steady_clock;
    std::atomic<int> ups{0};
    std::atomic<Clock::rep> sent{0};
    // The host's callback of the second connection takes until the message's
    // time-out has passed (the device set it before the hub got it).
    m_device.onStatus = [&](Status s) {
        if (s == Status{0, IOTHUB_REASON_CONNECTION_OK} && ++ups == 2)
            std::this_thread::sleep_until(Clock::time_point(Clock::duration(sent.load())) +
                                          std::chrono::seconds(kTimeOutSec) + std::chrono::milliseconds(200));
    };
    CHANNEL_HANDLE ch = Open("127.0.0.1:" + std::to_string(hub.port()), kTimeOutSec);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    hub.holdAcks(true);
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"lost\":1}", "t", "s", RecordConfirmation));
    ASSERT_TRUE(hub.published().waitFor([](const std::vector<std::string>& v) { return !v.empty(); }));
    sent = Clock::now().time_since_epoch().count();
    hub.holdAcks(false);
    hub.drop();
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    EXPECT_EQ((std::vector<int>{IOTHUB_CONFIRMATION_MESSAGE_TIMEOUT}), m_device.confirmations.items());
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"marker\":1}", "t", "s", RecordConfirmation));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return v.size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"{\"lost\":1}", "{\"marker\":1}"}), hub.published().items());
}

}  // namespace
