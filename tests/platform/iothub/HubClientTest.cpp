#include "platform/iothub/IotHubClient.h"
#include "platform/iothub/IotHubTopics.h"

#include "HubPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Status = std::pair<int, int>;

TEST(HubTopics, EventTopicEncodesTheProperties)
{
    EXPECT_EQ("devices/00-1A_-1/messages/events/Type=Tele%20metry&Stype=a%26b%3D%2F",
              iothub::EventTopic("00-1A_-1", "Tele metry", "a&b=/"));
    EXPECT_EQ("$iothub/methods/res/200/?$rid=7", iothub::MethodAnswerTopic(200, "7"));
}

TEST(HubTopics, MethodTopicTable)
{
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

// What the device side's callbacks saw; one instance per test.
struct DeviceSide {
    Recorder<Status> statuses;
    Recorder<int> confirmations;
    Recorder<std::string> methods;
    std::atomic<bool> closeOnConnect{false};
    CHANNEL_HANDLE channel = nullptr;
    std::atomic<bool> closedInside{false};
    static DeviceSide*& Current()
    {
        static DeviceSide* current = nullptr;
        return current;
    }
};

void OnStatus(int result, int reason, void* ctx)
{
    DeviceSide* d = static_cast<DeviceSide*>(ctx);
    if (d->closeOnConnect && result == 0) {
        CloseChannel(d->channel);
        d->closedInside = true;
    }
    d->statuses.add({result, reason});
}

int OnMethod(const char* name, const unsigned char* payload, size_t size, unsigned char** answer, size_t* answerSize,
             void* ctx)
{
    static_cast<DeviceSide*>(ctx)->methods.add(std::string(name) + ":" +
                                               std::string(reinterpret_cast<const char*>(payload), size));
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
        m_broker.reset(new Broker(m_ca, {{"device-1", "key-1"}, {"hub", "hub-key"}, {"device+1", "key-1"}}));
        ASSERT_TRUE(m_broker->start());
    }
    void TearDown() override
    {
        if (m_session != nullptr)
            DestroySession(m_session);
        DeviceSide::Current() = nullptr;
    }
    CHANNEL_HANDLE Open(const char* key, int retrySec = 1200, const char* cid = "device-1")
    {
        m_session = CreateSession(m_broker->uri().c_str());
        CHANNEL_HANDLE ch = OpenChannel(cid, key, m_session, m_broker->uri().c_str());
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

TEST_F(HubFixture, SendBeforeConnectIsKeptDeliveredAndConfirmedOnce)
{
    HubClient hub(m_ca, m_broker->port(), "hub", "hub-key");
    ASSERT_TRUE(hub.subscribed());
    CHANNEL_HANDLE ch = Open("key-1");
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
    CHANNEL_HANDLE ch = Open("key-1", 1200, "device+1");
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

void RecordLog(int category, const char*, const char*, int, unsigned, const char* format, ...)
{
    HubLog().add({category, format});
}

bool Logged(const std::vector<LogLine>& v, const LogLine& line)
{
    return std::find(v.begin(), v.end(), line) != v.end();
}

TEST_F(HubFixture, RoutineTracesAreInfoAndFailuresErrors)
{
    SetLoggingCallback(RecordLog);
    CHANNEL_HANDLE ch = Open("key-1");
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

TEST_F(HubFixture, WrongKeyIsRefusedCredentials)
{
    Start(Open("wrong-key"));
    ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_BAD_CREDENTIAL}));
    EXPECT_FALSE(Has(m_device.statuses.items(), {0, IOTHUB_REASON_CONNECTION_OK}));
}

TEST_F(HubFixture, MethodCallIsAnsweredWithStatusAndBody)
{
    HubClient hub(m_ca, m_broker->port(), "hub", "hub-key");
    ASSERT_TRUE(hub.subscribed());
    Start(Open("key-1"));
    ASSERT_TRUE(WaitStatus({0, IOTHUB_REASON_CONNECTION_OK}));
    // The subscription is in place once a message of the channel went through.
    ASSERT_EQ(0, SendMessageToChannelWithProperties(m_device.channel, "{}", "t", "s", OnConfirm));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    hub.publish("$iothub/methods/POST/reboot/?$rid=42", "{\"now\":true}");
    ASSERT_TRUE(m_device.methods.waitFor([](const std::vector<std::string>& v) { return !v.empty(); }));
    EXPECT_EQ("reboot:{\"now\":true}", m_device.methods.items()[0]);
    ASSERT_TRUE(hub.received().waitFor([](const std::vector<TopicPayload>& v) {
        for (const TopicPayload& t : v)
            if (t.first == "$iothub/methods/res/200/?$rid=42")
                return t.second == "{\"done\":1}";
        return false;
    }));
}

TEST_F(HubFixture, BrokerRestartReportsLossAndDeliversWhatWasQueued)
{
    CHANNEL_HANDLE ch = Open("key-1");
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
    for (size_t i = 2; i + 1 < seen.size(); ++i)
        EXPECT_EQ((Status{1, IOTHUB_REASON_NO_NETWORK}), seen[i]);
}

TEST_F(HubFixture, RetryWindowEndsRetriesAndFailsTheQueue)
{
    m_broker->stop();
    CHANNEL_HANDLE ch = Open("key-1", 1);
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    Start(ch);
    ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_RETRY_EXPIRED}));
    ASSERT_TRUE(m_device.confirmations.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_ERROR}, m_device.confirmations.items());
    EXPECT_EQ((Status{1, IOTHUB_REASON_NO_NETWORK}), m_device.statuses.items()[0]);
}

TEST_F(HubFixture, CloseConfirmsPendingBeforeReturning)
{
    m_broker->stop();
    CHANNEL_HANDLE ch = Open("key-1");
    ASSERT_EQ(0, SendMessageToChannelWithProperties(ch, "{}", "t", "s", OnConfirm));
    Start(ch);
    ASSERT_TRUE(WaitStatus({1, IOTHUB_REASON_NO_NETWORK}));
    CloseChannel(ch);
    EXPECT_EQ(std::vector<int>{IOTHUB_CONFIRMATION_BECAUSE_DESTROY}, m_device.confirmations.items());
    EXPECT_NE(0, SendMessageToChannelWithProperties(nullptr, "{}", "t", "s", OnConfirm));
    int proxy[4] = {0, 0, 0, 0};
    EXPECT_NE(0, IoTHubClient_SetOption(nullptr, "proxy_data", proxy));
}

TEST_F(HubFixture, CloseFromItsOwnCallback)
{
    // The callback that closes runs on after CloseChannel returned to it: what
    // it records is never destroyed.
    static DeviceSide& side = *new DeviceSide;
    side.closeOnConnect = true;
    m_session = CreateSession(m_broker->uri().c_str());
    side.channel = OpenChannel("device-1", "key-1", m_session, m_broker->uri().c_str());
    EXPECT_EQ(0, IoTHubClient_SetOption(side.channel, "TrustedCerts", m_ca.caCert().c_str()));
    EXPECT_EQ(0, IoTHubClient_SetConnectionStatusCallback(side.channel, OnStatus, &side));
    EXPECT_EQ(0, IoTHubClient_SetDeviceMethodCallback(side.channel, OnMethod, &side));
    ASSERT_TRUE(side.statuses.waitFor([](const std::vector<Status>& v) { return !v.empty(); }));
    EXPECT_TRUE(side.closedInside);
    EXPECT_EQ((std::vector<Status>{{0, IOTHUB_REASON_CONNECTION_OK}}), side.statuses.items());
}

}  // namespace
