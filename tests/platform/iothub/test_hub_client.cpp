#include "platform/iothub/IotHubClient.h"
#include "platform/iothub/IotHubLogin.h"
#include "platform/iothub/IotHubSeam.h"
#include "platform/iothub/IotHubTopics.h"

#include "tests/support/HeldDescriptors.h"
#include "tests/support/HubPeers.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Status = std::pair<int, int>;

TEST(HubTopics, EventTopicEncodesTheProperties)
{
    EXPECT_EQ("devices/00-1A_-1/messages/events/Type=Tele%20metry&Stype=a%26b%3D%2F",
              iothub::EventTopic("00-1A_-1", "Tele metry", "a&b=/"));
}

// The hub's topics as a hub names them, byte for byte: what the device
// subscribes to, the calls it takes (the device is not named: the hub
// routes by connection) and where it answers.
TEST(HubTopics, MethodTopicTable)
{
    EXPECT_STREQ("$iothub/methods/POST/#", iothub::kMethodSubscription);
    EXPECT_EQ("$iothub/methods/res/200/?$rid=7", iothub::MethodAnswerTopic(200, "7"));
    EXPECT_EQ("$iothub/methods/res/400/?$rid=a1", iothub::MethodAnswerTopic(400, "a1"));
    struct Row {
        std::string topic;
        bool ok;
        const char* name;
        const char* rid;
    };
    const Row rows[] = {
        {"$iothub/methods/POST/reboot/?$rid=7", true, "reboot", "7"},
        {"$iothub/methods/POST/get/?$rid=a1&x=2", true, "get", "a1"},
        {"$iothub/methods/POST//?$rid=7", false, "", ""},
        {"$iothub/methods/POST/reboot/?$rid=", false, "", ""},
        {"$iothub/methods/POST/a/b/?$rid=1", false, "", ""},
        {"$iothub/methods/POST/reboot", false, "", ""},
        {"$iothub/methods/GET/reboot/?$rid=1", false, "", ""},
        {"$iothub/methods/POST/" + std::string(129, 'n') + "/?$rid=1", false, "", ""},
        {"$iothub/methods/POST/n/?$rid=" + std::string(65, '1'), false, "", ""},
        {"$iothub/devices/dev-1/methods/POST/reboot/?$rid=7", false, "", ""},
        {"devices/dev-1/messages/devicebound/x", false, "", ""},
    };
    for (const Row& row : rows) {
        std::string name, rid;
        EXPECT_EQ(row.ok, iothub::ParseMethodTopic(row.topic.data(), row.topic.size(), name, rid)) << row.topic;
        if (row.ok) {
            EXPECT_EQ(row.name, name);
            EXPECT_EQ(row.rid, rid);
        }
    }
}

// The login a hub expects. The token's signature was computed apart:
//   printf '%s\n%s' 'my-hub.example%2Fdevices%2F00-1A-2B-3C-4D-5E_-1' 1700000000 |
//   openssl dgst -sha256 -mac HMAC -macopt hexkey:<the key decoded, in hex> -binary | base64
TEST(HubLogin, TokenAndUserNameAsAHubExpects)
{
    EXPECT_EQ("my-hub.example/00-1A-2B-3C-4D-5E_-1/?api-version=2021-04-12",
              iothub::LoginUserName("my-hub.example", "00-1A-2B-3C-4D-5E_-1"));
    EXPECT_EQ("SharedAccessSignature sr=my-hub.example%2Fdevices%2F00-1A-2B-3C-4D-5E_-1"
              "&sig=Ov7Dtu8lpPFCqzIpmN1NU8WpCX4jG%2B9r2yIZ%2FyHqCj0%3D&se=1700000000",
              iothub::SasToken("my-hub.example", "00-1A-2B-3C-4D-5E_-1", "SFVCLUtFWS1TRUNSRVQ=", 1700000000));
    // A key that is not base64 text gives no token.
    for (const char* key : {"", "HUB-KEY-SECRET", "abc", "ab=c", "a===", "YWJj\n"})
        EXPECT_EQ("", iothub::SasToken("h", "c", key, 1)) << key;
}

// The test hub takes exactly that login, and refuses (5, not authorised) a
// wrong or expired token, a raw key, or a user name not the device's.
TEST(HubLogin, TheTestHubChecksTheTokenAsAHubDoes)
{
    const std::string host = "127.0.0.1", cid = "dev+1", key = "devKey01";
    const int64_t now = 1800000000;
    const std::string user = iothub::LoginUserName(host, cid);
    const std::string good = iothub::SasToken(host, cid, key, now + 60);
    std::string flipped = good;
    flipped[flipped.find("&sig=") + 5] ^= 1;
    struct Row {
        std::string user, password;
        int code;
    };
    const Row rows[] = {
        {user, good, 0},
        {user, iothub::SasToken(host, cid, key, now), 5},  // expired
        {user, iothub::SasToken(host, cid, "wrongKey", now + 60), 5},
        {user, iothub::SasToken("10.0.0.1", cid, key, now + 60), 5},
        {user, iothub::SasToken(host, "dev-1", key, now + 60), 5},
        {user, flipped, 5},
        {user, key, 5},  // the raw key
        {user, "", 5},
        {cid, good, 5},
        {host + "/dev-1/?api-version=2021-04-12", good, 5},
        {host + "/" + cid + "/?api-version=", good, 5},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.code, HubGate::CheckLogin(host, cid, key, row.user, row.password, now))
            << row.user << " " << row.password;
    EXPECT_EQ(5, HubGate::CheckLogin(host, cid, "", user, good, now));  // not a device of the hub
}

// What the device side's callbacks saw; one instance per test.
struct DeviceSide {
    Recorder<Status> statuses;
    Recorder<int> confirmations;
    Recorder<std::string> methods;
    std::atomic<bool> closeOnConnect{false};
    CHANNEL_HANDLE channel = nullptr;
    std::atomic<bool> closedInside{false};
    // With closeOnConnect: the callback stays on after the close until let
    // go, then sets heldUntilLetGo.
    std::atomic<bool> holdAfterClose{false};
    Recorder<int> letGo;
    std::atomic<bool> heldUntilLetGo{false};
    // While on, a method's answer waits until the test releases it.
    std::atomic<bool> holdAnswers{false};
    Recorder<int> released;
    static DeviceSide*& Current()
    {
        static DeviceSide* current = nullptr;
        return current;
    }
};

void OnStatus(int result, int reason, void* ctx)
{
    DeviceSide* d = static_cast<DeviceSide*>(ctx);
    const bool closing = d->closeOnConnect && result == 0;
    if (closing) {
        CloseChannel(d->channel);
        d->closedInside = true;
    }
    d->statuses.add({result, reason});
    if (closing && d->holdAfterClose) {
        d->letGo.waitFor([](const std::vector<int>& v) { return !v.empty(); });
        d->heldUntilLetGo = true;
    }
}

int OnMethod(const char* name, const unsigned char* payload, size_t size, unsigned char** answer, size_t* answerSize,
             void* ctx)
{
    DeviceSide* d = static_cast<DeviceSide*>(ctx);
    d->methods.add(std::string(name) + ":" + std::string(reinterpret_cast<const char*>(payload), size));
    if (d->holdAnswers)
        d->released.waitFor([](const std::vector<int>& v) { return !v.empty(); });
    const char body[] = "{\"done\":1}";
    *answer = static_cast<unsigned char*>(malloc(sizeof(body)));
    memcpy(*answer, body, sizeof(body));
    *answerSize = sizeof(body) - 1;
    return 200;
}

void OnConfirm(int result, IOTHUB_MESSAGE_HANDLE message)
{
    EXPECT_EQ(IOTHUB_CONTENT_STRING, IoTHubMessage_GetContentType(message));
    EXPECT_NE(nullptr, IoTHubMessage_GetString(message));
    IoTHubMessage_Destroy(message);
    DeviceSide::Current()->confirmations.add(result);
}

bool Has(const std::vector<Status>& v, Status s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

class HubFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceSide::Current() = &m_device;
        ASSERT_TRUE(m_ca.ok());
        m_broker.reset(new Broker(m_ca, {{"device-1", "devKey01"}, {"hub", "hub-key"}, {"device+1", "devKey01"}}));
        ASSERT_TRUE(m_broker->start());
    }
    void TearDown() override
    {
        if (m_session != nullptr)
            DestroySession(m_session);
        DeviceSide::Current() = nullptr;
    }
    CHANNEL_HANDLE Open(const char* key, int retrySec = 1200, const char* cid = "device-1", std::string uri = "")
    {
        if (uri.empty())
            uri = m_broker->uri();
        m_session = CreateSession(uri.c_str());
        CHANNEL_HANDLE ch = OpenChannel(cid, key, m_session, uri.c_str());
        const int keepAlive = 30;
        EXPECT_EQ(0, IoTHubClient_SetOption(ch, "c2d_keep_alive_freq_secs", &keepAlive));
        EXPECT_EQ(0, IoTHubClient_SetRetryPolicy(ch, 5, retrySec));
        EXPECT_EQ(0, IoTHubClient_SetOption(ch, "TrustedCerts", m_ca.caCert().c_str()));
        EXPECT_EQ(0, IoTHubClient_SetConnectionStatusCallback(ch, OnStatus, &m_device));
        m_device.channel = ch;
        return ch;
    }
    void Start(CHANNEL_HANDLE ch) { EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(ch, OnMethod, &m_device)); }
    bool WaitStatus(Status s)
    {
        return m_device.statuses.waitFor([s](const std::vector<Status>& v) { return Has(v, s); });
    }
    DeviceSide m_device;
    TestCa m_ca;
    std::unique_ptr<Broker> m_broker;
    SESSION_HANDLE m_session = nullptr;
};

// The test hub's wait for no devices covers the connections it has not
// taken yet: devices that connect and leave at once (as a library's end
// leaves them) leave no descriptor or thread of the hub's once it returned.
TEST_F(HubFixture, TheTestHubsWaitForNoDevicesCoversConnectionsNotTakenYet)
{
    const int threads = ThreadCountAtStart();
    const int descriptors = OpenDescriptorCount();
    for (int i = 0; i < 32; ++i) {
        const int fd = ConnectLoopback(m_broker->devicePort());
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_TRUE(m_broker->waitNoDevices());
    EXPECT_EQ(threads, ThreadCountAfterJoins(threads));
    EXPECT_EQ(descriptors, OpenDescriptorCount());
}

TEST_F(HubFixture, SendBeforeConnectIsKeptDeliveredAndConfirmedOnce)
{
    HubClient hub(m_ca, m_broker->port(), "hub", "hub-key");
    ASSERT_TRUE(hub.subscribed());
    CHANNEL_HANDLE ch = Open("devKey01");
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"a\":1}", "Tele metry", "x&y", OnConfirm));
    Start(ch);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    ASSERT_TRUE(hub.received().waitFor([](const std::vector<TopicPayload>& v) { return !v.empty(); }));
    const TopicPayload got = hub.received().items()[0];
    EXPECT_EQ("devices/device-1/messages/events/Type=Tele%20metry&Stype=x%26y", got.first);
    EXPECT_EQ("{\"a\":1}", got.second);
    DestroySession(m_session);
    m_session = nullptr;
    EXPECT_EQ(std::vector<int>{0}, m_device.confirmations.items());
}

TEST_F(HubFixture, MessageRefusedForGoodIsConfirmedOnceAsError)
{
    // A '+' in the Cid makes the event topic one the client never publishes:
    // the message must not stay queued (and block the channel) for ever.
    CHANNEL_HANDLE ch = Open("devKey01", 1200, "device+1");
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    Start(ch);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    DestroySession(m_session);
    m_session = nullptr;
    EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_ERROR}, m_device.confirmations.items());
}

using LogLine = std::pair<int, std::string>;  // category, format

Recorder<LogLine>& HubLog()
{
    static Recorder<LogLine> lines;
    return lines;
}

// The same lines as written out.
Recorder<std::string>& HubLogText()
{
    static Recorder<std::string> lines;
    return lines;
}

void RecordLog(int category, const char*, const char*, int, unsigned, const char* format, ...)
{
    HubLog().add({category, format});
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    HubLogText().add(text);
}

bool LoggedText(const std::string& part)
{
    return HubLogText().waitFor([&part](const std::vector<std::string>& v) { return AnyHolds(v, part); });
}

bool Logged(const std::vector<LogLine>& v, const LogLine& line)
{
    return std::find(v.begin(), v.end(), line) != v.end();
}

TEST_F(HubFixture, RoutineTracesAreInfoAndFailuresErrors)
{
    SetLoggingCallback(RecordLog);
    CHANNEL_HANDLE ch = Open("devKey01");
    SetIotLoggingOn(ch);
    int proxy[4] = {0, 0, 0, 0};
    EXPECT_NE(0, IoTHubClient_SetOption(ch, "proxy_data", proxy));
    Start(ch);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    const LogLine expected[] = {
        {0, "channel %s: option %s refused"},
        {1, "channel %s: connecting to %s:%d"},
        {1, "channel %s: status result %d reason %d"},
    };
    for (const LogLine& line : expected)
        EXPECT_TRUE(HubLog().waitFor([&line](const std::vector<LogLine>& v) { return Logged(v, line); }))
            << line.first << " " << line.second;
    DestroySession(m_session);
    m_session = nullptr;
    SetLoggingCallback(nullptr);
}

// The device logs in with a token of its key; the hub refuses a token of a
// wrong key (not authorised), and a key that is not base64 text gives no
// token to log in with: both are a bad credential.
TEST_F(HubFixture, WrongKeyIsRefusedCredentials)
{
    Start(Open("devKey01"));
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    ASSERT_TRUE(m_broker->logins().waitFor([](const std::vector<HubLogin>& v) { return !v.empty(); }));
    const HubLogin good = m_broker->logins().items()[0];
    EXPECT_EQ("device-1", good.cid);
    EXPECT_EQ("127.0.0.1/device-1/?api-version=2021-04-12", good.user);
    EXPECT_EQ(0u, good.password.find("SharedAccessSignature sr=127.0.0.1%2Fdevices%2Fdevice-1&sig=")) << good.password;
    EXPECT_EQ(0, good.code);
    DestroySession(m_session);
    m_session = nullptr;

    const struct {
        const char* key;
        bool hubAsked;  // whether the hub saw a login
    } rows[] = {{"wrongKey", true}, {"not base64", false}};
    for (const auto& row : rows) {
        m_device.statuses.clear();
        const size_t before = m_broker->logins().items().size();
        Start(Open(row.key));
        ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_BAD_CREDENTIAL})) << row.key;
        EXPECT_FALSE(Has(m_device.statuses.items(), {0, IOTHUB_REASON_CONNECTION_OK})) << row.key;
        DestroySession(m_session);
        m_session = nullptr;
        const std::vector<HubLogin> logins = m_broker->logins().items();
        EXPECT_EQ(row.hubAsked, logins.size() > before) << row.key;
        for (size_t i = before; i < logins.size(); ++i)
            EXPECT_EQ(5, logins[i].code) << row.key;
    }
}

TEST_F(HubFixture, MethodCallIsAnsweredWithStatusAndBody)
{
    HubClient hub(m_ca, m_broker->port(), "hub", "hub-key");
    ASSERT_TRUE(hub.subscribed());
    Start(Open("devKey01"));
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    // The subscription is in place once a message of the channel went through.
    ASSERT_EQ(0, SendMessageToChannelWithProperties(m_device.channel, "{}", "t", "s", OnConfirm));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    hub.callMethod("device-1", "reboot", "42", "{\"now\":true}");
    ASSERT_TRUE(m_device.methods.waitFor([](const std::vector<std::string>& v) { return !v.empty(); }));
    EXPECT_EQ("reboot:{\"now\":true}", m_device.methods.items()[0]);
    ASSERT_TRUE(hub.received().waitFor([](const std::vector<TopicPayload>& v) {
        for (const TopicPayload& t : v)
            if (t.first == "$iothub/devices/device-1/methods/res/200/?$rid=42")
                return t.second == "{\"done\":1}";
        return false;
    }));
}

TEST_F(HubFixture, BrokerRestartReportsLossAndDeliversWhatWasQueued)
{
    CHANNEL_HANDLE ch = Open("devKey01");
    Start(ch);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    m_broker->stop();
    ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_COMMUNICATION_ERROR}));
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"kept\":1}", "t", "s", OnConfirm));
    ASSERT_TRUE(m_broker->start());
    ASSERT_TRUE(m_device.statuses.waitFor([](const std::vector<Status>& v) {
        return v.size() >= 3 && v.back() == Status{0, IOTHUB_REASON_CONNECTION_OK};
    }));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    EXPECT_EQ(std::vector<int>{0}, m_device.confirmations.items());
    const std::vector<Status> seen = m_device.statuses.items();
    EXPECT_EQ((Status{0, 6}), seen[0]);
    EXPECT_EQ((Status{1, 5}), seen[1]);
    for (size_t i = 2; i + 1 < seen.size(); ++i) {
        EXPECT_EQ((Status{1, IOTHUB_REASON_NO_NETWORK}), seen[i]);
    }
}

TEST_F(HubFixture, RetryWindowEndsRetriesAndFailsTheQueue)
{
    m_broker->stop();
    CHANNEL_HANDLE ch = Open("devKey01", 1);
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    Start(ch);
    ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_RETRY_EXPIRED}));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_ERROR}, m_device.confirmations.items());
    EXPECT_EQ((Status{1, IOTHUB_REASON_NO_NETWORK}), m_device.statuses.items()[0]);
    // Nothing would send or time out what came now: it is refused at once,
    // and the close has nothing more to confirm.
    EXPECT_NE(0, SendMessageToChannelWithProperties(ch, "{\"late\":1}", "t", "s", OnConfirm));
    DestroySession(m_session);
    m_session = nullptr;
    EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_ERROR}, m_device.confirmations.items());
}

// A message's time-out counts from its acceptance: accepted while no
// connection can be made, it is confirmed failed once the time-out passed,
// long before the retry window ends.
TEST_F(HubFixture, AcceptedWhileNoConnectionCanBeMadeTimesOut)
{
    m_broker->stop();
    CHANNEL_HANDLE ch = Open("devKey01");
    const int timeoutSec = 1;
    EXPECT_EQ(0, IoTHubClient_SetOption(ch, "message_timeout_secs", &timeoutSec));
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    Start(ch);
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_MESSAGE_TIMEOUT}, m_device.confirmations.items());
    EXPECT_FALSE(Has(m_device.statuses.items(), {1, IOTHUB_REASON_RETRY_EXPIRED}));
    DestroySession(m_session);
    m_session = nullptr;
    EXPECT_EQ(1u, m_device.confirmations.items().size());
}

TEST_F(HubFixture, CloseConfirmsPendingBeforeReturning)
{
    m_broker->stop();
    CHANNEL_HANDLE ch = Open("devKey01");
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    Start(ch);
    ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_NO_NETWORK}));
    CloseChannel(ch);
    EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_BECAUSE_DESTROY}, m_device.confirmations.items());
    EXPECT_NE(0, SendMessageToChannelWithProperties(nullptr, "{}", "t", "s", OnConfirm));
    int proxy[4] = {0, 0, 0, 0};
    EXPECT_NE(0, IoTHubClient_SetOption(nullptr, "proxy_data", proxy));
}

// The callbacks of a channel that closes itself on connecting, kept for the
// program's life: its thread runs on after the close returned to it.
DeviceSide& SelfClosingSide()
{
    static DeviceSide& side = *new DeviceSide;
    return side;
}

// The joins of self-closed channels' threads, each letting go of the
// callback held on such a thread.
Recorder<int>& SelfClosedJoins()
{
    static Recorder<int> joins;
    return joins;
}

void OnSelfClosedJoin()
{
    SelfClosedJoins().add(1);
    SelfClosingSide().letGo.add(1);
}

class SelfClosedFixture : public HubFixture {
protected:
    void SetUp() override
    {
        HubFixture::SetUp();
        m_threadsBefore = ThreadCountAtStart();
        SelfClosedJoins().clear();
        IoTHubClient_SetJoinHook(OnSelfClosedJoin);
    }
    void TearDown() override
    {
        HubFixture::TearDown();
        IoTHubClient_SetJoinHook(nullptr);
        SelfClosingSide().letGo.add(1);  // a session that did not join it left it held
    }
    // A channel of a new session that closes itself from its status
    // callback once connected; true when it did.
    bool OpenSelfClosing(bool hold)
    {
        DeviceSide& side = SelfClosingSide();
        side.statuses.clear();
        side.letGo.clear();
        side.closeOnConnect = true;
        side.closedInside = false;
        side.holdAfterClose = hold;
        side.heldUntilLetGo = false;
        m_session = CreateSession(m_broker->uri().c_str());
        side.channel = OpenChannel("device-1", "devKey01", m_session, m_broker->uri().c_str());
        EXPECT_EQ(0, IoTHubClient_SetOption(side.channel, "TrustedCerts", m_ca.caCert().c_str()));
        EXPECT_EQ(0, IoTHubClient_SetConnectionStatusCallback(side.channel, OnStatus, &side));
        EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(side.channel, OnMethod, &side));
        return side.statuses.waitFor([](const std::vector<Status>& v) { return !v.empty(); }) && side.closedInside;
    }
    int m_threadsBefore = 0;
};

TEST_F(SelfClosedFixture, CloseFromItsOwnCallback)
{
    ASSERT_TRUE(OpenSelfClosing(false));
    EXPECT_EQ((std::vector<Status>{{0, IOTHUB_REASON_CONNECTION_OK}}), SelfClosingSide().statuses.items());
}

// The thread of a channel closed from its own callback: DestroySession
// returns only once it ended (here the callback stays on after the close
// until the session joins its thread), so no thread of the layer is left.
TEST_F(SelfClosedFixture, DestroySessionEndsTheThreadOfAChannelClosedFromItsCallback)
{
    ASSERT_TRUE(OpenSelfClosing(true));
    DestroySession(m_session);
    m_session = nullptr;
    EXPECT_TRUE(SelfClosingSide().heldUntilLetGo);
    EXPECT_EQ(1u, SelfClosedJoins().items().size());
    // The hub's thread for the device's connection ends as it closes.
    EXPECT_TRUE(m_broker->waitNoDevices());
    EXPECT_EQ(m_threadsBefore, ThreadCountAfterJoins(m_threadsBefore));
}

// Once such a thread ended, the session's next channel joins it: the
// session keeps no ended thread unjoined until it is destroyed.
// The ended thread of a self-closed channel is joined when the session's
// owner reaps it, where a join is allowed; opening the next channel (which
// an owner may do holding locks of its own) joins nothing.
TEST_F(SelfClosedFixture, ReapingTheSessionJoinsTheEndedThreadOfASelfClosedOne)
{
    ASSERT_TRUE(OpenSelfClosing(false));
    ASSERT_TRUE(m_broker->waitNoDevices());
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == m_threadsBefore; }, 10000));
    EXPECT_TRUE(SelfClosedJoins().items().empty());
    CHANNEL_HANDLE next = OpenChannel("device-1", "devKey01", m_session, m_broker->uri().c_str());
    ASSERT_NE(nullptr, next);
    EXPECT_TRUE(SelfClosedJoins().items().empty());
    IoTHubClient_ReapSession(m_session);
    EXPECT_EQ(1u, SelfClosedJoins().items().size());
    IoTHubClient_ReapSession(m_session);
    EXPECT_EQ(1u, SelfClosedJoins().items().size());
    CloseChannel(next);
}

// A hub that drops every connection attempt: a close returns at once, and an
// attempt ends (and is reported) after the connect time-out, not the
// system's minutes of SYN retries.
const int kCloseBoundMs = 5000;
const int kConnectTimeoutMs = 10000;

TEST_F(HubFixture, SilentHubAttemptEndsAfterTheConnectTimeOut)
{
    SilentHub silent;
    ASSERT_TRUE(silent.ok());
    CHANNEL_HANDLE ch = Open("devKey01", 1200, "device-1", silent.uri());
    const auto start = std::chrono::steady_clock::now();
    Start(ch);
    ASSERT_TRUE(m_device.statuses.waitFor([](const std::vector<Status>& v) { return !v.empty(); },
                                          std::chrono::milliseconds(kConnectTimeoutMs * 3)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ((Status{1, IOTHUB_REASON_NO_NETWORK}), m_device.statuses.items()[0]);
    EXPECT_GE(took, std::chrono::milliseconds(kConnectTimeoutMs - 1000));
}

TEST_F(HubFixture, CloseAndDestroyAgainstASilentHubReturnWithinTheBound)
{
    SilentHub silent;
    ASSERT_TRUE(silent.ok());
    SetLoggingCallback(RecordLog);
    for (const bool destroySession : {false, true}) {
        HubLogText().clear();
        CHANNEL_HANDLE ch = Open("devKey01", 1200, "device-1", silent.uri());
        SetIotLoggingOn(ch);
        ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
        Start(ch);
        ASSERT_TRUE(LoggedText("channel device-1: connecting to 127.0.0.1:"));
        const auto start = std::chrono::steady_clock::now();
        if (destroySession) {
            DestroySession(m_session);
            m_session = nullptr;
        } else {
            CloseChannel(ch);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(kCloseBoundMs)) << "destroy session " << destroySession;
        EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_BECAUSE_DESTROY}, m_device.confirmations.items());
        m_device.confirmations.clear();
        if (m_session != nullptr) {
            DestroySession(m_session);
            m_session = nullptr;
        }
    }
    SetLoggingCallback(nullptr);
}

TEST(HubSession, HostAndPortForms)
{
    struct Row {
        const char* uri;
        const char* connectsTo;  // null: refused
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1:8883"},
        {"localhost:1883", "localhost:1883"},
        {"[::1]:8884", "::1:8884"},
        {"[::1]", "::1:8883"},
        {"::1", "::1:8883"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1:8883"},
        {"", nullptr},
        {"host:", nullptr},
        {"host:0", nullptr},
        {"host:65536", nullptr},
        {"host:1x", nullptr},
        {"[::1", nullptr},
        {"[::1]8883", nullptr},
        {"[::1]:", nullptr},
        {"[]:1", nullptr},
    };
    SetLoggingCallback(RecordLog);
    for (const Row& row : rows) {
        SESSION_HANDLE s = CreateSession(row.uri);
        EXPECT_EQ(row.connectsTo != nullptr, s != nullptr) << row.uri;
        if (s == nullptr)
            continue;
        // The host and port the channel connects to show in its trace.
        HubLogText().clear();
        CHANNEL_HANDLE ch = OpenChannel("device-1", "devKey01", s, row.uri);
        SetIotLoggingOn(ch);
        EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(ch, OnMethod, nullptr));
        EXPECT_TRUE(LoggedText(std::string("channel device-1: connecting to ") + row.connectsTo)) << row.uri;
        DestroySession(s);
    }
    SetLoggingCallback(nullptr);
}

int FixedTimeOfDay(struct timeval* tv, struct timezone*)
{
    tv->tv_sec = 2085393600;  // 2036-01-31 12:00:00 UTC
    tv->tv_usec = 0;
    return 0;
}

TEST_F(HubFixture, ConnectionTimeComesFromTheHostsClock)
{
    SetLoggingCallback(RecordLog);
    IoTHubClient_SetGetTimeOfDayCallback(FixedTimeOfDay);
    HubLogText().clear();
    CHANNEL_HANDLE ch = Open("devKey01");
    SetIotLoggingOn(ch);
    Start(ch);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    EXPECT_TRUE(LoggedText("channel device-1: connected at 2036-01-31T12:00:00"));
    // The login token's expiry too: an hour after the host's now.
    ASSERT_FALSE(m_broker->logins().items().empty());
    const std::string token = m_broker->logins().items()[0].password;
    EXPECT_EQ("&se=2085397200", token.substr(token.rfind('&'))) << token;
    DestroySession(m_session);
    m_session = nullptr;
    IoTHubClient_SetGetTimeOfDayCallback(nullptr);
    SetLoggingCallback(nullptr);
}

std::atomic<int64_t> g_clockShift{0};

int ShiftedTimeOfDay(struct timeval* tv, struct timezone*)
{
    gettimeofday(tv, nullptr);
    tv->tv_sec += static_cast<time_t>(g_clockShift.load());
    return 0;
}

int64_t TokenExpiry(const std::string& token)
{
    const size_t at = token.rfind("&se=");
    return at == std::string::npos ? -1 : std::stoll(token.substr(at + 4));
}

// A connection's token is renewed before it expires: after 48 minutes of
// the host's clock the channel logs in again with a new token, on a new
// connection that serves as the old one did, and the host sees no change of
// status.
TEST_F(HubFixture, LoginIsRenewedWithANewConnectionBeforeItsTokenExpires)
{
    HubClient hub(m_ca, m_broker->port(), "hub", "hub-key");
    ASSERT_TRUE(hub.subscribed());
    g_clockShift.store(0);
    IoTHubClient_SetGetTimeOfDayCallback(ShiftedTimeOfDay);
    CHANNEL_HANDLE ch = Open("devKey01");
    Start(ch);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    ASSERT_EQ(1u, m_broker->logins().items().size());
    const int64_t first = TokenExpiry(m_broker->logins().items()[0].password);
    EXPECT_LT(time(nullptr), first);
    EXPECT_GE(time(nullptr) + iothub::kTokenLifetimeSec + 1, first);

    g_clockShift.store(iothub::kTokenRenewSec);
    EXPECT_TRUE(m_broker->logins().waitFor([](const std::vector<HubLogin>& v) { return v.size() >= 2; }));
    const std::vector<HubLogin> logins = m_broker->logins().items();
    ASSERT_GE(logins.size(), 2u);
    EXPECT_EQ(0, logins[1].code);
    EXPECT_GE(TokenExpiry(logins[1].password), first + iothub::kTokenRenewSec);
    // The new connection carries messages and calls.
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    hub.callMethod("device-1", "after", "9", "{}");
    ASSERT_TRUE(m_device.methods.waitFor([](const std::vector<std::string>& v) { return !v.empty(); }));
    EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_OK}, m_device.confirmations.items());
    EXPECT_EQ(std::vector<Status>{Status(0, IOTHUB_REASON_CONNECTION_OK)}, m_device.statuses.items());
    EXPECT_EQ(2u, m_broker->logins().items().size());
    DestroySession(m_session);
    m_session = nullptr;
    IoTHubClient_SetGetTimeOfDayCallback(nullptr);
}

// The device's clock and the hub's, each that far ahead of the real one; once
// this returns the hub has checked every connection's token by its moved
// clock.
void MoveClocks(Broker& broker, int64_t device, int64_t hub)
{
    g_clockShift.store(device);
    broker.setClockShift(hub);
}

int CountOf(const std::vector<Status>& v, Status s)
{
    return static_cast<int>(std::count(v.begin(), v.end(), s));
}

// The hub ends a connection whose token expires. A device that renews its
// login after 48 minutes leaves each connection before that itself: the hub
// never ends one, and the device serves on past its first token's expiry.
TEST_F(HubFixture, ADeviceThatRenewsItsLoginIsNeverCutOff)
{
    HubClient hub(m_ca, m_broker->port(), "hub", "hub-key");
    ASSERT_TRUE(hub.subscribed());
    g_clockShift.store(0);
    IoTHubClient_SetGetTimeOfDayCallback(ShiftedTimeOfDay);
    Start(Open("devKey01"));
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));

    MoveClocks(*m_broker, iothub::kTokenRenewSec, iothub::kTokenRenewSec);
    ASSERT_TRUE(m_broker->logins().waitFor([](const std::vector<HubLogin>& v) { return v.size() >= 2; }));
    ASSERT_TRUE(m_broker->ends().waitFor([](const std::vector<HubEnd>& v) { return !v.empty(); }));
    // Past the first token's expiry, before the second's.
    MoveClocks(*m_broker, iothub::kTokenLifetimeSec + 60, iothub::kTokenLifetimeSec + 60);
    const std::vector<HubEnd> ends = m_broker->ends().items();
    ASSERT_EQ(1u, ends.size());
    EXPECT_FALSE(ends[0].expired);
    ASSERT_TRUE(m_broker->waitMethodsReady("device-1"));
    hub.callMethod("device-1", "after", "9", "{}");
    ASSERT_TRUE(hub.results().waitFor([](const std::vector<CallResult>& v) { return !v.empty(); }));
    EXPECT_EQ(200, hub.results().items()[0].status);
    for (const HubLogin& login : m_broker->logins().items()) {
        EXPECT_EQ(0, login.code);
    }
    EXPECT_EQ(2u, m_broker->logins().items().size());
    EXPECT_EQ(std::vector<Status>{Status(0, IOTHUB_REASON_CONNECTION_OK)}, m_device.statuses.items());
    DestroySession(m_session);
    m_session = nullptr;
    IoTHubClient_SetGetTimeOfDayCallback(nullptr);
}

// A device whose clock runs 20 minutes behind the hub's sees its token expire
// at the hub before its own 48 minutes are up: the hub ends the connection,
// and the device logs in again with a fresh token and serves on.
TEST_F(HubFixture, AnExpiredLoginIsCutOffAndTheDeviceLogsInAgain)
{
    HubClient hub(m_ca, m_broker->port(), "hub", "hub-key");
    ASSERT_TRUE(hub.subscribed());
    MoveClocks(*m_broker, 0, 1200);
    IoTHubClient_SetGetTimeOfDayCallback(ShiftedTimeOfDay);
    Start(Open("devKey01"));
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    ASSERT_EQ(1u, m_broker->logins().items().size());
    const int64_t first = TokenExpiry(m_broker->logins().items()[0].password);

    // 41 minutes on: not yet the device's time to renew, past the token's
    // expiry at the hub.
    MoveClocks(*m_broker, 2460, 2460 + 1200);
    std::vector<HubEnd> ends = m_broker->ends().items();
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ("device-1", ends[0].cid);
    EXPECT_TRUE(ends[0].expired);
    ASSERT_TRUE(m_device.statuses.waitFor(
        [](const std::vector<Status>& v) { return CountOf(v, {0, IOTHUB_REASON_CONNECTION_OK}) >= 2; }));
    EXPECT_EQ((std::vector<Status>{{0, IOTHUB_REASON_CONNECTION_OK},
                                   {1, IOTHUB_REASON_COMMUNICATION_ERROR},
                                   {0, IOTHUB_REASON_CONNECTION_OK}}),
              m_device.statuses.items());
    const std::vector<HubLogin> logins = m_broker->logins().items();
    ASSERT_EQ(2u, logins.size());
    EXPECT_EQ(0, logins[1].code);
    EXPECT_GE(TokenExpiry(logins[1].password), first + 2460);
    ASSERT_TRUE(m_broker->waitMethodsReady("device-1"));
    hub.callMethod("device-1", "after", "9", "{}");
    ASSERT_TRUE(hub.results().waitFor([](const std::vector<CallResult>& v) { return !v.empty(); }));
    EXPECT_EQ(200, hub.results().items()[0].status);
    EXPECT_EQ(1u, m_broker->ends().items().size());
    DestroySession(m_session);
    m_session = nullptr;
    IoTHubClient_SetGetTimeOfDayCallback(nullptr);
}

// A hub gives each method call a time-out and answers its caller with a
// failure when the device did not answer in time; the device's answer after
// that never reaches the caller and fails the test.
TEST_F(HubFixture, AnswerAfterTheCallsTimeOutIsAFailureAtTheCaller)
{
    std::unique_ptr<HubClient> hub(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
    ASSERT_TRUE(hub->subscribed());
    m_device.holdAnswers = true;
    Start(Open("devKey01"));
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    ASSERT_TRUE(m_broker->waitMethodsReady("device-1"));
    hub->setCallTimeout(std::chrono::milliseconds(500));
    hub->callMethod("device-1", "slow", "1", "{}");
    // The caller's failure comes while the device still holds its answer.
    ASSERT_TRUE(hub->results().waitFor([](const std::vector<CallResult>& v) { return !v.empty(); }));
    EXPECT_EQ("device-1", hub->results().items()[0].cid);
    EXPECT_EQ("1", hub->results().items()[0].rid);
    EXPECT_EQ(504, hub->results().items()[0].status);
    m_device.released.add(1);
    ASSERT_TRUE(hub->lateAnswers().waitFor([](const std::vector<TopicPayload>& v) { return !v.empty(); }));
    EXPECT_EQ("$iothub/devices/device-1/methods/res/200/?$rid=1", hub->lateAnswers().items()[0].first);
    // A call answered in time is the caller's as before.
    hub->setCallTimeout(std::chrono::seconds(30));
    hub->callMethod("device-1", "quick", "2", "{}");
    ASSERT_TRUE(hub->results().waitFor([](const std::vector<CallResult>& v) { return v.size() >= 2; }));
    EXPECT_EQ(200, hub->results().items()[1].status);
    std::vector<std::string> answers;
    for (const TopicPayload& t : hub->received().items())
        if (t.first.find("/methods/res/") != std::string::npos)
            answers.push_back(t.first);
    EXPECT_EQ(std::vector<std::string>{"$iothub/devices/device-1/methods/res/200/?$rid=2"}, answers);
    EXPECT_NONFATAL_FAILURE(hub.reset(), "the device answered a call after its time-out");
    DestroySession(m_session);
    m_session = nullptr;
}

// Messages on the wire when the hub goes away: the broker is reached through
// a relay that drops what the device sends (nothing gets acknowledged) and
// then cuts the connection.
class HubLossFixture : public HubFixture {
protected:
    void SetUp() override
    {
        HubFixture::SetUp();
        m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
        ASSERT_TRUE(m_hub->subscribed());
        m_relay.reset(new TcpRelay(m_broker->devicePort()));
        ASSERT_TRUE(m_relay->ok());
    }
    void TearDown() override
    {
        HubFixture::TearDown();
        m_relay.reset();
        m_hub.reset();
    }
    CHANNEL_HANDLE OpenThroughRelay(int messageTimeoutSec)
    {
        CHANNEL_HANDLE ch = Open("devKey01", 1200, "device-1", m_relay->uri());
        EXPECT_EQ(0, IoTHubClient_SetOption(ch, "message_timeout_secs", &messageTimeoutSec));
        Start(ch);
        EXPECT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
        return ch;
    }
    // Sends n messages of some 300 bytes while the relay drops them; true
    // once all of them left the device.
    bool SendHeld(CHANNEL_HANDLE ch, int n)
    {
        m_relay->hold(true);
        for (int i = 0; i < n; ++i) {
            const std::string payload = "{\"held\":" + std::to_string(i) + ",\"pad\":\"" + std::string(300, 'p') + "\"}";
            EXPECT_EQ(0, SendMessageToChannelWithProperties(ch, payload.c_str(), "t", "s", OnConfirm));
        }
        return m_relay->waitDropped(static_cast<size_t>(n) * 300, 20000);
    }
    // Cuts the connection, waits for the device to be back and sends a last
    // message: once the hub has it, everything sent before it is in.
    void CutAndSendMarker(CHANNEL_HANDLE ch)
    {
        m_relay->cut();
        ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_COMMUNICATION_ERROR}));
        ASSERT_TRUE(m_device.statuses.waitFor([](const std::vector<Status>& v) {
            return std::count(v.begin(), v.end(), Status{0, IOTHUB_REASON_CONNECTION_OK}) >= 2;
        }));
        ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"marker\":1}", "t", "s", OnConfirm));
        ASSERT_TRUE(m_hub->received().waitFor([](const std::vector<TopicPayload>& v) {
            return std::any_of(v.begin(), v.end(), [](const TopicPayload& t) { return t.second == "{\"marker\":1}"; });
        }));
    }
    // How often the hub got the held message i.
    int Arrivals(int i)
    {
        const std::string part = "{\"held\":" + std::to_string(i) + ",";
        int n = 0;
        for (const TopicPayload& t : m_hub->received().items())
            if (t.second.rfind(part, 0) == 0)
                ++n;
        return n;
    }
    std::unique_ptr<HubClient> m_hub;
    std::unique_ptr<TcpRelay> m_relay;
};

TEST_F(HubLossFixture, UnacknowledgedAtTheLossArriveOnceAfterTheReconnect)
{
    CHANNEL_HANDLE ch = OpenThroughRelay(60);
    ASSERT_TRUE(SendHeld(ch, 3));
    EXPECT_TRUE(m_device.confirmations.items().empty());
    CutAndSendMarker(ch);
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return v.size() >= 4; }));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), m_device.confirmations.items());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(1, Arrivals(i)) << "held message " << i;
    DestroySession(m_session);
    m_session = nullptr;
    EXPECT_EQ(4u, m_device.confirmations.items().size());
}

TEST_F(HubLossFixture, ConfirmedFailedNeverReachesTheHub)
{
    // Reported failed after its time-out, the sender may send the data again:
    // the message itself must not follow after the reconnect.
    CHANNEL_HANDLE ch = OpenThroughRelay(2);
    ASSERT_TRUE(SendHeld(ch, 2));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return v.size() >= 2; }));
    EXPECT_EQ((std::vector<int>{IOTHUB_CONFIRMATION_MESSAGE_TIMEOUT, IOTHUB_CONFIRMATION_MESSAGE_TIMEOUT}),
              m_device.confirmations.items());
    CutAndSendMarker(ch);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(0, Arrivals(i)) << "held message " << i;
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return v.size() >= 3; }));
    EXPECT_EQ(IOTHUB_CONFIRMATION_OK, m_device.confirmations.items()[2]);
}

// The channel thread's id, from its status callback.
std::atomic<long> g_channelTid{0};

void OnStatusNoteThread(int result, int reason, void* ctx)
{
    g_channelTid.store(static_cast<long>(syscall(SYS_gettid)));
    OnStatus(result, reason, ctx);
}

TcpRelay* g_releasedOnClose = nullptr;

// Holds a close between setting the channel closing and taking the messages
// left: the acknowledgement of a message in flight comes meanwhile, and the
// close goes on once the channel's thread ended.
void ReleaseRepliesAndWaitForTheChannelThread(CHANNEL_HANDLE)
{
    g_releasedOnClose->holdReplies(false);
    const std::string task = "/proc/self/task/" + std::to_string(g_channelTid.load());
    struct stat st;
    EXPECT_TRUE(WaitUntil([&] { return stat(task.c_str(), &st) != 0; }, 30000));
}

// A message acknowledged while a close runs is confirmed once, before the
// close returns.
TEST_F(HubLossFixture, AcknowledgedWhileClosingIsConfirmedOnce)
{
    CHANNEL_HANDLE ch = Open("devKey01", 1200, "device-1", m_relay->uri());
    EXPECT_EQ(0, IoTHubClient_SetConnectionStatusCallback(ch, OnStatusNoteThread, &m_device));
    Start(ch);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    // Nothing but the acknowledgement is held: the subscription's answer came
    // before a first message's.
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    m_device.confirmations.clear();
    m_relay->holdReplies(true);
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"closing\":1}", "t", "s", OnConfirm));
    ASSERT_TRUE(m_hub->received().waitFor([](const std::vector<TopicPayload>& v) {
        return std::any_of(v.begin(), v.end(), [](const TopicPayload& t) { return t.second == "{\"closing\":1}"; });
    }));
    ASSERT_TRUE(m_relay->waitHeldReplies(30000));  // its acknowledgement
    g_releasedOnClose = m_relay.get();
    IoTHubClient_SetCloseHook(ReleaseRepliesAndWaitForTheChannelThread);
    CloseChannel(ch);
    IoTHubClient_SetCloseHook(nullptr);
    EXPECT_EQ(1u, m_device.confirmations.items().size());
    DestroySession(m_session);
    m_session = nullptr;
    EXPECT_EQ(1u, m_device.confirmations.items().size());
}

// A message the hub has when the login is renewed: the renewal waits for its
// acknowledgement before it reconnects, so the hub gets it once. One whose
// acknowledgement never comes is published again on the new connection,
// after a few seconds of the host's clock.
TEST_F(HubLossFixture, InFlightAtTheLoginRenewal)
{
    SetLoggingCallback(RecordLog);
    IoTHubClient_SetGetTimeOfDayCallback(ShiftedTimeOfDay);
    for (const bool acknowledged : {true, false}) {
        g_clockShift.store(0);
        HubLogText().clear();
        m_device.statuses.clear();
        m_device.confirmations.clear();
        m_hub->received().clear();
        const size_t logins = m_broker->logins().items().size();
        CHANNEL_HANDLE ch = OpenThroughRelay(60);
        SetIotLoggingOn(ch);
        m_relay->holdReplies(true);
        ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"once\":1}", "t", "s", OnConfirm));
        const auto arrivals = [this](const std::string& payload) {
            const std::vector<TopicPayload> got = m_hub->received().items();
            return std::count_if(got.begin(), got.end(), [&](const TopicPayload& t) { return t.second == payload; });
        };
        ASSERT_TRUE(m_hub->received().waitFor([](const std::vector<TopicPayload>& v) {
            return std::any_of(v.begin(), v.end(), [](const TopicPayload& t) { return t.second == "{\"once\":1}"; });
        }));
        g_clockShift.store(iothub::kTokenRenewSec);
        ASSERT_TRUE(LoggedText("channel device-1: renewing its login"));
        if (acknowledged)
            m_relay->holdReplies(false);
        else
            g_clockShift.store(iothub::kTokenRenewSec + iothub::kRenewGraceSec);
        ASSERT_TRUE(m_broker->logins().waitFor([logins](const std::vector<HubLogin>& v) { return v.size() >= logins + 2; }));
        m_relay->holdReplies(false);
        // Once the hub has a message sent after the new login, it has all before it.
        ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{\"marker\":1}", "t", "s", OnConfirm));
        ASSERT_TRUE(m_hub->received().waitFor([](const std::vector<TopicPayload>& v) {
            return std::any_of(v.begin(), v.end(), [](const TopicPayload& t) { return t.second == "{\"marker\":1}"; });
        }));
        ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return v.size() >= 2; }));
        EXPECT_EQ((std::vector<int>{IOTHUB_CONFIRMATION_OK, IOTHUB_CONFIRMATION_OK}), m_device.confirmations.items())
            << "acknowledged " << acknowledged;
        EXPECT_EQ(acknowledged ? 1 : 2, arrivals("{\"once\":1}")) << "acknowledged " << acknowledged;
        EXPECT_EQ(std::vector<Status>{Status(0, IOTHUB_REASON_CONNECTION_OK)}, m_device.statuses.items())
            << "acknowledged " << acknowledged;
        DestroySession(m_session);
        m_session = nullptr;
    }
    IoTHubClient_SetGetTimeOfDayCallback(nullptr);
    SetLoggingCallback(nullptr);
}

// The library installs its log callback at each start while channels of an
// earlier one may still log.
TEST_F(HubFixture, LogCallbackSetWhileAChannelLogs)
{
    m_broker->stop();  // every attempt is refused and retried
    SetLoggingCallback(RecordLog);
    HubLogText().clear();
    CHANNEL_HANDLE ch = Open("devKey01");
    SetIotLoggingOn(ch);
    Start(ch);
    const auto attempts = [](size_t n) {
        return HubLogText().waitFor([n](const std::vector<std::string>& v) {
            return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](const std::string& l) {
                       return l.find("channel device-1: connecting to") != std::string::npos;
                   })) >= n;
        });
    };
    ASSERT_TRUE(attempts(1));
    std::thread setter([] {
        for (int i = 0; i < 1000; ++i)
            SetLoggingCallback(RecordLog);
    });
    setter.join();
    EXPECT_TRUE(attempts(2));  // logged through the callback set meanwhile
    DestroySession(m_session);
    m_session = nullptr;
    SetLoggingCallback(nullptr);
}

// A hub routes a method call to the one device it names: of two channels on
// the broker only the one called answers.
TEST_F(HubFixture, MethodCallReachesOnlyItsDevice)
{
    m_broker.reset(new Broker(m_ca, {{"device-1", "devKey01"}, {"device-2", "devKey02"}, {"hub", "hub-key"}}));
    ASSERT_TRUE(m_broker->start());
    HubClient hub(m_ca, m_broker->port(), "hub", "hub-key");
    ASSERT_TRUE(hub.subscribed());
    DeviceSide other;
    CHANNEL_HANDLE first = Open("devKey01");
    CHANNEL_HANDLE second = OpenChannel("device-2", "devKey02", m_session, m_broker->uri().c_str());
    EXPECT_EQ(0, IoTHubClient_SetOption(second, "TrustedCerts", m_ca.caCert().c_str()));
    EXPECT_EQ(0, IoTHubClient_SetConnectionStatusCallback(second, OnStatus, &other));
    EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(second, OnMethod, &other));
    Start(first);
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    ASSERT_TRUE(other.statuses.waitFor([](const std::vector<Status>& v) { return Has(v, {0, 6}); }));
    // Both subscriptions are in place once a message of each went through.
    for (CHANNEL_HANDLE ch : {first, second}) {
        ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    }
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return v.size() >= 2; }));
    hub.callMethod("device-2", "reboot", "7", "{}");
    hub.callMethod("device-1", "mark", "8", "{}");
    ASSERT_TRUE(hub.received().waitFor([](const std::vector<TopicPayload>& v) {
        return std::count_if(v.begin(), v.end(), [](const TopicPayload& t) {
                   return t.first.find("/methods/res/") != std::string::npos;
               }) >= 2;
    }));
    ASSERT_TRUE(m_device.methods.waitFor([](const std::vector<std::string>& v) { return !v.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"mark:{}"}, m_device.methods.items());
    EXPECT_EQ(std::vector<std::string>{"reboot:{}"}, other.methods.items());
    std::vector<std::string> answers;
    for (const TopicPayload& t : hub.received().items())
        if (t.first.find("/methods/res/") != std::string::npos)
            answers.push_back(t.first);
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ((std::vector<std::string>{"$iothub/devices/device-1/methods/res/200/?$rid=8",
                                        "$iothub/devices/device-2/methods/res/200/?$rid=7"}),
              answers);
    DestroySession(m_session);
    m_session = nullptr;
}

}  // namespace
