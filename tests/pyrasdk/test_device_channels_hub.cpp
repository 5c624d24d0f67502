// Device channels end to end against mosquitto on loopback (TLS, a password
// file with one entry per device): a test host registers ancillary devices
// and takes cloud-owned devices from the cloud's lists, each on a hub
// connection of its own with its own heartbeats and method calls; removal
// closes them with no callback afterwards.
#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHeldObjects.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraHostAgent.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/PyraThread.h"
#include "pyrasdk/PyraTransport.h"
#include "pyrasdk/include/PyraChannel.h"
#include "pyrasdk/include/PyraSdk.h"
#include "platform/iothub/IotHubSeam.h"
#include "tests/support/HubPeers.h"

#include "pyrasdk/LogCapture.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/EndedMutex.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/WindowGate.h"
#include "support/ManualClock.h"
#include "support/Recorder.h"
#include "support/TempRoot.h"
#include "JsonText.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// What every host channel object received, by channel id; it outlives the
// objects so a late delivery would show.
Recorder<std::pair<std::string, std::string>>& Delivered()
{
    static Recorder<std::pair<std::string, std::string>> delivered;
    return delivered;
}

class HostChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    void handlePayload(const std::string& payload) override { Delivered().add({getChannelID(), payload}); }
};

// The host's factory and disposer: the objects made and given back, and
// the calls made by a thread holding a lock of the library (which a host's
// callback calling the library may take again). The library calls them on
// its threads: the lists are under Lock() while a transport runs.
struct HostObjects {
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::condition_variable& Changed()
    {
        static std::condition_variable changed;
        return changed;
    }
    // Waits until the object of id was given back n times in all.
    static bool WaitDisposed(const std::string& id, size_t n)
    {
        std::unique_lock<std::mutex> hold(Lock());
        return Changed().wait_for(hold, std::chrono::seconds(30) * WaitScale(), [&] {
            return static_cast<size_t>(std::count(Disposed().begin(), Disposed().end(), id)) >= n;
        });
    }
    static void Keep(PyraChannel* c)
    {
        std::lock_guard<std::mutex> hold(Lock());
        Made().push_back(c);
    }
    static Recorder<std::string>& UnderLock()
    {
        static Recorder<std::string> calls;
        return calls;
    }
    static std::vector<PyraChannel*>& Made()
    {
        static std::vector<PyraChannel*> made;
        return made;
    }
    static std::vector<std::string>& Disposed()
    {
        static std::vector<std::string> disposed;
        return disposed;
    }
    static PyraChannel* Factory(const std::string& cid)
    {
        if (PyraLocksHeld() > 0)
            UnderLock().add("factory(" + cid + ")");
        PyraChannel* c = new HostChannel(cid);
        Keep(c);
        return c;
    }
    static int Disposer(PyraChannel* c)
    {
        if (PyraLocksHeld() > 0)
            UnderLock().add("disposer(" + c->getChannelID() + ")");
        {
            std::lock_guard<std::mutex> hold(Lock());
            Disposed().push_back(c->getChannelID());
            Made().erase(std::remove(Made().begin(), Made().end(), c), Made().end());
        }
        Changed().notify_all();
        delete c;
        return 0;
    }
};

size_t CountTopic(const std::vector<TopicPayload>& v, const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const TopicPayload& m) {
        return m.first.compare(0, prefix.size(), prefix) == 0;
    }));
}

std::string EventsOf(const std::string& cid) { return "devices/" + cid + "/messages/events/"; }

// Runs act while the process may open only the lowest free descriptor and
// two more: too few for a hub connection of a device channel.
void WithoutDescriptorsForAChannel(const std::function<void()>& act)
{
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    const int lowest = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    // The undefined-behaviour checker opens a pipe the first time it checks
    // a call on an object of a kind it has not met: the logger is met once
    // before descriptors run short.
    PyraCommon::pyra_log(PYRA_LOG_ERROR, "descriptors run short");
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest) + 3;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    act();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
}

class DeviceChannels : public ::testing::Test {
protected:
    void SetUp() override
    {
        HostObjects::Made().clear();
        HostObjects::Disposed().clear();
        HostObjects::UnderLock().clear();
        PyraChannel_Set_AddCallback(&HostObjects::Factory);
        PyraChannel_Set_RemoveCallback(&HostObjects::Disposer);
        ASSERT_TRUE(m_ca.ok());
        std::vector<std::pair<std::string, std::string>> users = {{"main-cid", "mainKey0"}, {"hub", "hub-key"}};
        for (int i = 1; i <= 6; ++i)
            users.push_back({"dev-" + std::to_string(i), "devKey0" + std::to_string(i)});
        m_broker.reset(new Broker(m_ca, users));
        ASSERT_TRUE(m_broker->start());
        m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
        ASSERT_TRUE(m_hub->subscribed());
        m_mgr.reset(new QuillonMgr(m_ca.caCert().c_str(), nullptr, nullptr));
        g_pQlnMgr = m_mgr.get();
        ASSERT_EQ(0, m_mgr->connectToQuillon("main-cid", "mainKey0", m_broker->uri()));
        ASSERT_TRUE(MainChannelUp());
    }
    void TearDown() override
    {
        g_pQlnMgr = nullptr;
        m_mgr.reset();
        m_hub.reset();
        PyraChannel_Set_AddCallback(nullptr);
        PyraChannel_Set_RemoveCallback(nullptr);
        for (PyraChannel* c : HostObjects::Made())
            delete c;
        HostObjects::Made().clear();
        for (const std::string& call : HostObjects::UnderLock().items())
            ADD_FAILURE() << "the host's channel " << call << " called under a lock of the library";
    }

    // The main channel's connection is up (and takes method calls): a
    // message it sent went through the broker.
    bool MainChannelUp()
    {
        const size_t before = CountTopic(m_hub->received().items(), EventsOf("main-cid"));
        m_mgr->isDeviceMonitoringSupported.store(true);
        m_mgr->issueSyncForCloudOwnedDevices();
        return WaitFor(EventsOf("main-cid"), before + 1);
    }
    // A cloud-owned list naming dev-<n> for each n.
    static Json::Value OwnedList(const std::vector<int>& devices, int heartbeatMinutes = 5)
    {
        Json::Value list(Json::arrayValue);
        for (int n : devices) {
            Json::Value reg;
            reg["Cid"] = "dev-" + std::to_string(n);
            reg["Key"] = "devKey0" + std::to_string(n);
            reg["Uri"] = "hub";
            reg["IoTHeartbeatInterval"] = heartbeatMinutes;
            Json::Value element;
            element["DeviceRegistration"] = reg;
            element["DeviceInfo"] = Parse(R"({"Model":"Cam","Category":""})");
            list.append(element);
        }
        Json::Value msg;
        msg["CloudOwnedDevices"]["ConnectedDevices"] = list;
        return msg;
    }
    LumaflowTransport& Transport() { return *m_mgr->getLumaflowTransport(); }
    // A manager (a new one when the last was destroyed) with its transport
    // and main channel up.
    void Reconnect()
    {
        if (!m_mgr) {
            m_mgr.reset(new QuillonMgr(m_ca.caCert().c_str(), nullptr, nullptr));
            g_pQlnMgr = m_mgr.get();
        }
        if (!m_mgr->hasTransport()) {
            ASSERT_EQ(0, m_mgr->connectToQuillon("main-cid", "mainKey0", m_broker->uri()));
        }
    }
    PyraChannel* Registered(const std::string& id)
    {
        std::lock_guard<std::mutex> hold(HostObjects::Lock());
        for (PyraChannel* c : HostObjects::Made())
            if (c->getChannelID() == id)
                return c;
        return nullptr;
    }
    // Calls a method on the connection of each Cid and waits for n answers
    // to it, whatever their status.
    bool Call(const std::vector<std::string>& cids, const std::string& rid, const std::string& payload,
              size_t answers)
    {
        for (const std::string& cid : cids)
            m_hub->callMethod(cid, "cloud", rid, payload);
        const std::string suffix = "/?$rid=" + rid;
        return m_hub->received().waitFor([&](const std::vector<TopicPayload>& v) {
            return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const TopicPayload& m) {
                       return m.first.find("/methods/res/") != std::string::npos && m.first.size() > suffix.size() &&
                              m.first.compare(m.first.size() - suffix.size(), suffix.size(), suffix) == 0;
                   })) >= answers;
        });
    }
    bool WaitFor(const std::string& prefix, size_t n)
    {
        return m_hub->received().waitFor(
            [&](const std::vector<TopicPayload>& v) { return CountTopic(v, prefix) >= n; });
    }
    // Waits until every device channel's connection is subscribed: a
    // heartbeat from each went through the broker.
    bool HeartbeatsFrom(const std::vector<std::string>& cids, size_t each)
    {
        for (const std::string& cid : cids)
            if (!WaitFor(EventsOf(cid) + "Type=Put&Stype=HeartBeat", each))
                return false;
        return true;
    }

    TempRoot m_root{"pyradev"};  // the library's flag files
    TestCa m_ca;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<HubClient> m_hub;
    std::unique_ptr<QuillonMgr> m_mgr;
};

TEST_F(DeviceChannels, CloudOwnedDevicesGetTheirOwnConnectionsHeartbeatsAndMethods)
{
    // Ten seconds after the device booted: a channel's first heartbeat does
    // not wait until the device has been up for the channel's interval.
    ManualClock clock(10000);
    m_mgr->isDeviceMonitoringSupported.store(true);
    m_mgr->processCloudOwnedDeviceRequest(OwnedList({1, 2}), false);
    ASSERT_EQ(2u, HostObjects::Made().size());
    EXPECT_EQ(2, Transport().RegisteredChannelCount());
    EXPECT_TRUE(PyraChannel::ChannelExists("dev-1"));
    PyraChannel* one = Registered("dev-1");
    ASSERT_NE(nullptr, one);
    EXPECT_TRUE(one->isCloudOwned());
    EXPECT_EQ("Cam", one->getModel());
    EXPECT_EQ("dev-1", one->getCID());
    // Each asked for its full payload on its own connection.
    ASSERT_TRUE(WaitFor(EventsOf("dev-1") + "Type=Get&Stype=FullPayload", 1));
    ASSERT_TRUE(WaitFor(EventsOf("dev-2") + "Type=Get&Stype=FullPayload", 1));

    m_mgr->issueAncilaryHeartBeat();
    ASSERT_TRUE(HeartbeatsFrom({"dev-1", "dev-2"}, 1));
    for (const TopicPayload& m : m_hub->received().items())
        if (m.first == EventsOf("dev-2") + "Type=Put&Stype=HeartBeat") {
            const Json::Value hb = Parse(m.second);
            EXPECT_EQ("dev-2", hb["Cid"].asString());
            EXPECT_TRUE(hb["Sid"].isInt());
        }
    EXPECT_EQ(1, one->unansweredHeartbeats.load());

    // Heartbeats go out once the channel's own interval (5 minutes) has
    // passed, not once more seconds passed than heartbeats went unanswered.
    clock.Advance(2000);
    m_mgr->issueAncilaryHeartBeat();
    EXPECT_EQ(1, one->unansweredHeartbeats.load());
    clock.Advance(298000);
    m_mgr->issueAncilaryHeartBeat();
    EXPECT_EQ(2, one->unansweredHeartbeats.load());
    ASSERT_TRUE(HeartbeatsFrom({"dev-1", "dev-2"}, 2));

    // The hub's answer to a heartbeat clears the count; any other call goes
    // to the host's handler, once per device connection.
    ASSERT_TRUE(Call({"main-cid", "dev-1", "dev-2"}, "1", R"({"Stype":"HeartBeatResponse"})", 3));
    EXPECT_EQ(0, one->unansweredHeartbeats.load());
    ASSERT_TRUE(Call({"main-cid", "dev-1", "dev-2"}, "2", R"({"Stype":"Command","Power":"On"})", 3));
    ASSERT_TRUE(Delivered().waitFor([](const std::vector<std::pair<std::string, std::string>>& v) {
        return std::count_if(v.begin(), v.end(), [](const std::pair<std::string, std::string>& d) {
                   return d.second.find("Power") != std::string::npos;
               }) >= 2;
    }));

    // Telemetry of a device goes out on its own connection.
    EXPECT_EQ(0, one->SendPayloadAsync(R"({"Device":{"Temp":41}})"));
    ASSERT_TRUE(WaitFor(EventsOf("dev-1") + "Type=Put&Stype=Device", 1));
}

// A host's ancillary channel taken off its connection and registered
// again starts as a new channel: its first heartbeat leaves at the next
// pass, and it is found silent only after three more go unanswered. Taken
// off by the heartbeat pass (three unanswered, every channel silent) or by
// the cloud.
TEST_F(DeviceChannels, AChannelRegisteredAgainGetsHeartbeatsAsANewOne)
{
    const struct Row {
        const char* what;
        int intervalMinutes;
        bool foundSilent;  // else the cloud unregisters it
    } rows[] = {
        {"found silent by the heartbeat pass", 0, true},
        {"unregistered by the cloud", 1, false},
    };
    ManualClock clock(10000);
    const std::string heartbeats = EventsOf("dev-5") + "Type=Put&Stype=HeartBeat";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HostChannel& projector = *new HostChannel("Room1.proj");
        HostObjects::Keep(&projector);
        Transport().AddPendingChannel(&projector);
        const std::string answer = R"({"Devices":[{"RegistrationId":"proj","ParentInfo":{"ProgramLocation":"Room1"},
            "FcsResponse":{"Status":0,"Cid":"dev-5","Key":"devKey05","IoTHeartbeatInterval":)" +
                                   std::to_string(row.intervalMinutes) + "}}]}";
        m_mgr->processADFCSRegisterResponse(Parse(answer));
        ASSERT_TRUE(PyraChannel::ChannelExists("Room1.proj"));
        size_t sent = CountTopic(m_hub->received().items(), heartbeats);
        if (row.foundSilent) {
            for (int pass = 1; pass <= 3; ++pass) {
                m_mgr->issueAncilaryHeartBeat();
                ASSERT_TRUE(WaitFor(heartbeats, sent + pass));
            }
            EXPECT_EQ(3, projector.unansweredHeartbeats.load());
            m_mgr->issueAncilaryHeartBeat();  // none answered: taken off, a sync asked for
        } else {
            m_mgr->issueAncilaryHeartBeat();
            ASSERT_TRUE(WaitFor(heartbeats, sent + 1));
            m_mgr->processADFCSUnRegister(Parse(R"({"Devices":[{"cid":"dev-5"}]})"));
        }
        ASSERT_FALSE(PyraChannel::ChannelExists("Room1.proj"));
        ASSERT_TRUE(Transport().PendingChannelExists("Room1.proj"));

        m_mgr->processADFCSRegisterResponse(Parse(answer));
        ASSERT_TRUE(PyraChannel::ChannelExists("Room1.proj"));
        EXPECT_EQ(0, projector.unansweredHeartbeats.load());
        sent = CountTopic(m_hub->received().items(), heartbeats);
        m_mgr->issueAncilaryHeartBeat();
        EXPECT_TRUE(PyraChannel::ChannelExists("Room1.proj"));
        EXPECT_TRUE(WaitFor(heartbeats, sent + 1)) << "no heartbeat on the new connection";
        EXPECT_EQ(1, projector.unansweredHeartbeats.load());
        if (row.foundSilent) {
            m_mgr->issueAncilaryHeartBeat();
            m_mgr->issueAncilaryHeartBeat();
            EXPECT_TRUE(WaitFor(heartbeats, sent + 3));
            EXPECT_TRUE(PyraChannel::ChannelExists("Room1.proj"));
            m_mgr->issueAncilaryHeartBeat();
            EXPECT_FALSE(PyraChannel::ChannelExists("Room1.proj")) << "silent after three more";
        }
        projector.CloseChannel();
        Transport().RemovePendingChannel("Room1.proj");
    }
}

// Of two devices one goes silent: it stays registered, sends no heartbeat,
// and is recovered (the cloud asked for the device) at every pass. It sends
// heartbeats again once the hub answers one of its heartbeats late, or once
// the cloud's answer to the recovery gives it a new connection.
TEST_F(DeviceChannels, ASilentDeviceAmongOthersSendsHeartbeatsAgainOnceTheHubAnswers)
{
    ManualClock clock(10000);
    const std::string one = EventsOf("dev-1") + "Type=Put&Stype=HeartBeat";
    const std::string recovery = EventsOf("main-cid") + "Type=Get&Stype=SpecificCloudOwnedDevice";
    m_mgr->processCloudOwnedDeviceRequest(OwnedList({1, 2}, 0), false);
    PyraChannel* device = Registered("dev-1");
    ASSERT_NE(nullptr, device);
    // A pass whose heartbeat the hub answers on dev-2 only.
    int passes = 0;
    auto pass = [&] {
        m_mgr->issueAncilaryHeartBeat();
        const std::string rid = "h" + std::to_string(++passes);
        return HeartbeatsFrom({"dev-2"}, static_cast<size_t>(passes)) &&
               Call({"dev-2"}, rid, R"({"Stype":"HeartBeatResponse"})", 1);
    };
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(pass());
    ASSERT_TRUE(WaitFor(one, 3));
    const size_t recoveries = CountTopic(m_hub->received().items(), recovery);
    for (size_t i = 1; i <= 2; ++i) {
        ASSERT_TRUE(pass());
        EXPECT_TRUE(WaitFor(recovery, recoveries + i));
    }
    EXPECT_TRUE(PyraChannel::ChannelExists("dev-1"));
    EXPECT_EQ(3u, CountTopic(m_hub->received().items(), one)) << "a silent device sent a heartbeat";

    // A late answer: the next pass sends one again.
    ASSERT_TRUE(Call({"dev-1"}, "late", R"({"Stype":"HeartBeatResponse"})", 1));
    EXPECT_EQ(0, device->unansweredHeartbeats.load());
    ASSERT_TRUE(pass());
    EXPECT_TRUE(WaitFor(one, 4));

    // Silent again, then the cloud answers the recovery with the device: its
    // new connection gets its heartbeat at the next pass.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(pass());
    ASSERT_TRUE(WaitFor(one, 6));
    EXPECT_EQ(3, device->unansweredHeartbeats.load());
    m_mgr->processCloudOwnedDeviceRequest(OwnedList({1}, 0), true);
    PyraChannel* replaced = Registered("dev-1");
    ASSERT_NE(nullptr, replaced);
    EXPECT_EQ(0, replaced->unansweredHeartbeats.load());
    ASSERT_TRUE(pass());
    EXPECT_TRUE(WaitFor(one, 7));
}

TEST_F(DeviceChannels, ListsFromTheCloudKeepOpenChannelsAndRemovalEndsCallbacks)
{
    m_mgr->processCloudOwnedDeviceRequest(OwnedList({1, 2}), false);
    PyraChannel* one = Registered("dev-1");
    PyraChannel* two = Registered("dev-2");
    ASSERT_TRUE(one != nullptr && two != nullptr);
    ASSERT_TRUE(WaitFor(EventsOf("dev-1") + "Type=Get&Stype=FullPayload", 1));
    ASSERT_TRUE(WaitFor(EventsOf("dev-2") + "Type=Get&Stype=FullPayload", 1));

    // The same devices again: the open channels stay, the new objects go
    // back to the host.
    m_mgr->processCloudOwnedDeviceRequest(OwnedList({1, 2, 3}), false);
    EXPECT_EQ((std::vector<std::string>{"dev-1", "dev-2"}), HostObjects::Disposed());
    EXPECT_EQ(one, Registered("dev-1"));
    EXPECT_EQ(two, Registered("dev-2"));
    EXPECT_EQ(3, Transport().RegisteredChannelCount());
    ASSERT_TRUE(WaitFor(EventsOf("dev-3") + "Type=Get&Stype=FullPayload", 1));
    ASSERT_TRUE(Call({"main-cid", "dev-1", "dev-2", "dev-3"}, "1", R"({"Stype":"Ping"})", 4));

    // The cloud deletes dev-1: its connection is closed before the host
    // gets the object back, and no call reaches it afterwards.
    HostObjects::Disposed().clear();
    m_mgr->deleteCloudOwnedDevice(Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":["dev-1"]}})"));
    EXPECT_EQ(std::vector<std::string>{"dev-1"}, HostObjects::Disposed());
    EXPECT_FALSE(PyraChannel::ChannelExists("dev-1"));
    EXPECT_EQ(2, Transport().RegisteredChannelCount());
    const size_t before = Delivered().items().size();
    ASSERT_TRUE(Call({"main-cid", "dev-1", "dev-2", "dev-3"}, "2", R"({"Stype":"Late"})", 3));
    ASSERT_TRUE(Delivered().waitFor([&](const std::vector<std::pair<std::string, std::string>>& v) {
        return v.size() >= before + 2;
    }));
    for (const auto& d : Delivered().items()) {
        if (d.second.find("Late") != std::string::npos) {
            EXPECT_NE("dev-1", d.first);
        }
    }

    // The host closes dev-2 itself.
    two->CloseChannel();
    EXPECT_EQ(std::vector<std::string>({"dev-1", "dev-2"}), HostObjects::Disposed());
    EXPECT_EQ(1, Transport().RegisteredChannelCount());
}

TEST_F(DeviceChannels, AncillaryRegistrationOpensTheDevicesChannel)
{
    // The host's own object; the fixture deletes what a failed test leaves.
    HostChannel& projector = *new HostChannel("Room1.proj");
    HostObjects::Made().push_back(&projector);
    Transport().AddPendingChannel(&projector);
    ASSERT_EQ(0, m_mgr->createADFCSRegisterRequest(
                     R"({"Device":{"RegistrationId":"proj","ParentInfo":{"ProgramLocation":"Room1"}}})", "",
                     "SetPartial"));
    ASSERT_TRUE(WaitFor(EventsOf("main-cid") + "Type=Register&Stype=AncillaryDevices", 1));
    std::string request;
    for (const TopicPayload& m : m_hub->received().items())
        if (m.first == EventsOf("main-cid") + "Type=Register&Stype=AncillaryDevices")
            request = m.second;
    const Json::Value sent = Parse(request);
    EXPECT_EQ("Register", sent["Type"].asString());
    EXPECT_EQ("proj", sent["Devices"][0]["RegistrationId"].asString());
    EXPECT_EQ("Room1", sent["Devices"][0]["ParentInfo"]["ProgramLocation"].asString());
    EXPECT_EQ("SetPartial", sent["Action"]["Operations"][0]["Operation"].asString());

    // Pending while the cloud says so; opened when it answers with the Cid.
    m_mgr->processADFCSRegisterResponse(Parse(R"({"Devices":[{"RegistrationId":"proj",
        "ParentInfo":{"ProgramLocation":"Room1"},"FcsResponse":{"Status":11}}]})"));
    EXPECT_TRUE(Transport().PendingChannelExists("Room1.proj"));
    m_mgr->processADFCSRegisterResponse(Parse(R"({"Devices":[{"RegistrationId":"proj",
        "ParentInfo":{"ProgramLocation":"Room1"},
        "FcsResponse":{"Status":0,"Cid":"dev-5","Key":"devKey05","IoTHeartbeatInterval":1}}]})"));
    EXPECT_FALSE(Transport().PendingChannelExists("Room1.proj"));
    EXPECT_EQ("dev-5", projector.getCID());
    EXPECT_EQ(60, projector.heartbeatIntervalSec);
    m_mgr->issueAncilaryHeartBeat();
    ASSERT_TRUE(HeartbeatsFrom({"dev-5"}, 1));
    ASSERT_TRUE(Call({"main-cid", "dev-5"}, "1", R"({"Stype":"Set","Input":"HDMI1"})", 2));
    ASSERT_TRUE(Delivered().waitFor([](const std::vector<std::pair<std::string, std::string>>& v) {
        for (const auto& d : v)
            if (d.first == "Room1.proj" && d.second.find("HDMI1") != std::string::npos)
                return true;
        return false;
    }));

    // The cloud unregisters it: its connection closes, the host's object is
    // pending again and stays the host's.
    m_mgr->processADFCSUnRegister(Parse(R"({"Devices":[{"cid":"dev-5"}]})"));
    EXPECT_TRUE(Transport().PendingChannelExists("Room1.proj"));
    EXPECT_FALSE(PyraChannel::ChannelExists("Room1.proj"));
    ASSERT_TRUE(WaitFor(EventsOf("main-cid") + "Type=UnRegistered&Stype=AncillaryDevices", 1));
    Transport().RemovePendingChannel("Room1.proj");
}

// More device channels than the process has descriptors for: each one
// refused is named in a log line of its own, and the open ones keep working.
TEST_F(DeviceChannels, ChannelsBeyondTheDescriptorLimitAreRefusedOneByOne)
{
    LogCapture log(PYRA_LOG_ERROR);
    m_mgr->processCloudOwnedDeviceRequest(OwnedList({1, 2}), false);
    ASSERT_TRUE(WaitFor(EventsOf("dev-1") + "Type=Get&Stype=FullPayload", 1));
    ASSERT_TRUE(WaitFor(EventsOf("dev-2") + "Type=Get&Stype=FullPayload", 1));

    bool worked = false;
    WithoutDescriptorsForAChannel([&] {
        m_mgr->processCloudOwnedDeviceRequest(OwnedList({3, 4, 5}), false);
        worked = Call({"main-cid", "dev-1", "dev-2", "dev-3", "dev-4", "dev-5"}, "1", R"({"Stype":"StillThere"})", 3);
    });

    EXPECT_TRUE(worked);
    for (const char* id : {"dev-3", "dev-4", "dev-5"})
        EXPECT_TRUE(log.Contains(std::string("AddAncillaryChannel: channelID[") + id +
                                 "] not opened: no descriptors left for a hub connection"))
            << id;
    EXPECT_EQ((std::vector<std::string>{"dev-3", "dev-4", "dev-5"}), HostObjects::Disposed());
    EXPECT_EQ(2, Transport().RegisteredChannelCount());
    m_mgr->issueAncilaryHeartBeat();
    ASSERT_TRUE(HeartbeatsFrom({"dev-1", "dev-2"}, 1));
}

// The handle a host keeps stays what getTransportHandle gives while the
// library replaces its transport; it is never a freed object.
TEST_F(DeviceChannels, TransportHandleSurvivesARestartOfTheTransport)
{
    LumaflowTransport* kept = getTransportHandle();
    ASSERT_NE(nullptr, kept);
    m_mgr->deleteLumaflowTransport_FN();
    EXPECT_EQ(nullptr, getTransportHandle());
    // A host reading through its kept handle: a freed transport would fault
    // here under the address sanitizer.
    volatile char first = *reinterpret_cast<volatile const char*>(kept);
    (void)first;
    ASSERT_EQ(0, m_mgr->connectToQuillon("main-cid", "mainKey0", m_broker->uri()));
    EXPECT_EQ(kept, getTransportHandle());
}

// A device channel whose handler waits at a gate before it sends.
class GatedChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    void handlePayload(const std::string&) override
    {
        {
            std::unique_lock<std::mutex> hold(Gate().lock);
            Gate().entered = true;
            Gate().changed.notify_all();
            Gate().changed.wait(hold, [] { return Gate().open; });
        }
        SendPayloadAsync(R"({"Device":{"Late":1}})");
    }
    struct GateState {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    static GateState& Gate()
    {
        static GateState gate;
        return gate;
    }
    static PyraChannel* Factory(const std::string& cid)
    {
        PyraChannel* c = new GatedChannel(cid);
        HostObjects::Keep(c);
        return c;
    }
};

// A handler that is still sending while its transport is deleted: closing
// its channel waits for the handler, so the closing must not hold the lock
// the handler's send needs.
TEST_F(DeviceChannels, AHandlerSendingWhileTheTransportIsDeletedDoesNotHoldItUp)
{
    LogCapture log(PYRA_LOG_EXTRA_VERBOSE);
    PyraChannel_Set_AddCallback(&GatedChannel::Factory);
    m_mgr->processCloudOwnedDeviceRequest(OwnedList({1}), false);
    ASSERT_TRUE(WaitFor(EventsOf("dev-1") + "Type=Get&Stype=FullPayload", 1));
    GatedChannel::GateState& gate = GatedChannel::Gate();
    m_hub->callMethod("dev-1", "cloud", "1", R"({"Stype":"Command"})");
    {
        std::unique_lock<std::mutex> hold(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(30), [&] { return gate.entered; }));
    }
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread deleter([&] {
        m_mgr->deleteLumaflowTransport_FN();
        std::lock_guard<std::mutex> hold(doneLock);
        done = true;
        doneChanged.notify_all();
    });
    ASSERT_TRUE(log.WaitFor({"LumaflowTransport: closing "}));
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.open = true;
        gate.changed.notify_all();
    }
    std::unique_lock<std::mutex> hold(doneLock);
    if (!doneChanged.wait_for(hold, std::chrono::seconds(30), [&] { return done; })) {
        ADD_FAILURE() << "deleting the transport did not end";
        std::_Exit(1);  // the deleter is stuck for good
    }
    hold.unlock();
    deleter.join();
    EXPECT_FALSE(m_mgr->hasTransport());
}

// A channel whose handler closes it, then stays on (on the channel's own
// thread) until the hub layer joins that thread. Its state outlives the
// test: a layer that did not join the thread would leave the handler running.
class SelfClosingChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    struct State {
        Recorder<int> closed, letGo;
        std::atomic<bool> ended{false};
    };
    static State& Shared()
    {
        static State& state = *new State;
        return state;
    }
    void handlePayload(const std::string&) override
    {
        State& state = Shared();
        CloseChannel();  // given back to the disposer once this thread ended
        state.closed.add(1);
        state.letGo.waitFor([](const std::vector<int>& v) { return !v.empty(); });
        state.ended = true;
    }
    static PyraChannel* Factory(const std::string& cid)
    {
        PyraChannel* c = new SelfClosingChannel(cid);
        HostObjects::Keep(c);
        return c;
    }
    static void LetGo() { Shared().letGo.add(1); }
};

// A handler that closed its own channel runs on after the close, on that
// channel's thread: deleting the transport, as PyraConnected_DeInit does,
// returns only once that thread ended.
TEST_F(DeviceChannels, DeletingTheTransportEndsTheThreadOfAChannelItsHandlerClosed)
{
    SelfClosingChannel::State& state = SelfClosingChannel::Shared();
    state.closed.clear();
    state.letGo.clear();
    state.ended = false;
    PyraChannel_Set_AddCallback(&SelfClosingChannel::Factory);
    IoTHubClient_SetJoinHook(&SelfClosingChannel::LetGo);
    m_mgr->processCloudOwnedDeviceRequest(OwnedList({1}), false);
    ASSERT_TRUE(WaitFor(EventsOf("dev-1") + "Type=Get&Stype=FullPayload", 1));
    m_hub->callMethod("dev-1", "cloud", "1", R"({"Stype":"Command"})");
    ASSERT_TRUE(state.closed.waitFor([](const std::vector<int>& v) { return !v.empty(); }));
    EXPECT_FALSE(PyraChannel::ChannelExists("dev-1"));
    m_mgr->deleteLumaflowTransport_FN();
    EXPECT_TRUE(state.ended);
    IoTHubClient_SetJoinHook(nullptr);
    SelfClosingChannel::LetGo();
}

// --- Windows held open ---------------------------------------------------
// A host callback on a device channel's thread waits at a gate while another
// thread ends that channel (a removal, a replacement, the heartbeat path's
// recovery, the transport's deletion, the manager's end as in DeInit); the
// gate opens once the ender is inside the hub layer's close of the channel.

// One thread acting while the test holds a window open. It must end within
// a bound: one that hangs in a lock cannot be undone, so the program ends
// with a line naming it (as BoundedCall does).
class Actor : public BoundedThread {
public:
    Actor(const char* what, std::function<void()> act) : BoundedThread(what, 30, std::move(act)) {}
};

// The hub layer's closes of channels, seen from its close hook.
Recorder<CHANNEL_HANDLE>& Closes()
{
    static Recorder<CHANNEL_HANDLE> closes;
    return closes;
}
void RecordClose(CHANNEL_HANDLE channel) { Closes().add(channel); }
bool ACloseBegan()
{
    return Closes().waitFor([](const std::vector<CHANNEL_HANDLE>& v) { return !v.empty(); });
}

// The cloud-owned channel of these tests: its handler records its thread,
// then, when asked, waits at the gate, sends, closes its own channel and
// calls the library's exports (the object is the disposer's once closed).
class WindowChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    struct State {
        WindowGate gate;
        std::atomic<bool> gated{false};
        // Instead of the gate: asks for the full payload (a message queued
        // on this channel, which its thread sends only after the handler)
        // and closes the channel at once.
        std::atomic<bool> sendThenClose{false};
        std::atomic<bool> ended{false};
        Recorder<pthread_t> threads;
    };
    static State& Shared()
    {
        static State state;
        return state;
    }
    void handlePayload(const std::string&) override
    {
        State& state = Shared();
        state.threads.add(pthread_self());
        if (state.sendThenClose.exchange(false)) {
            sendGetFullPayloadRequest();
            CloseChannel();
            state.ended = true;
            return;
        }
        if (!state.gated.exchange(false))
            return;
        state.gate.arriveAndWait();
        SendPayloadAsync(R"({"Device":{"Late":1}})");
        CloseChannel();
        getTransportHandle();
        PyraChannel::ChannelExists("dev-1");
        state.ended = true;
    }
    static PyraChannel* Factory(const std::string& cid)
    {
        PyraChannel* c = new WindowChannel(cid);
        HostObjects::Keep(c);
        return c;
    }
};

class DeviceChannelWindows : public DeviceChannels {
public:
    // As DeInit ends the manager: destroyed while it is still the library's.
    void DestroyManager()
    {
        delete m_mgr.release();
        g_pQlnMgr = nullptr;
    }
    PyraChannel* DeviceObject(const std::string& id) { return Registered(id); }

protected:
    void SetUp() override
    {
        DeviceChannels::SetUp();
        PyraChannel_Set_AddCallback(&WindowChannel::Factory);
        Closes().clear();
        IoTHubClient_SetCloseHook(&RecordClose);
    }
    void TearDown() override
    {
        IoTHubClient_SetCloseHook(nullptr);
        DeviceChannels::TearDown();
    }
    // dev-1 open, its full-payload request at the hub, and the thread its
    // callbacks run on.
    pthread_t OpenDeviceOne()
    {
        WindowChannel::State& state = WindowChannel::Shared();
        state.threads.clear();
        const std::string asked = EventsOf("dev-1") + "Type=Get&Stype=FullPayload";
        const size_t before = CountTopic(m_hub->received().items(), asked);
        m_mgr->processCloudOwnedDeviceRequest(OwnedList({1}), false);
        EXPECT_TRUE(WaitFor(asked, before + 1));
        EXPECT_TRUE(m_broker->waitMethodsReady("dev-1"));
        m_hub->callMethod("dev-1", "cloud", "t", R"({"Stype":"Command"})");
        EXPECT_TRUE(state.threads.waitFor([](const std::vector<pthread_t>& v) { return !v.empty(); }));
        const std::vector<pthread_t> threads = state.threads.items();
        return threads.empty() ? pthread_t() : threads[0];
    }
    size_t DisposedOf(const std::string& id)
    {
        std::lock_guard<std::mutex> hold(HostObjects::Lock());
        return static_cast<size_t>(std::count(HostObjects::Disposed().begin(), HostObjects::Disposed().end(), id));
    }
};

// Who ends dev-1's channel while its handler is held at the gate.
struct Ender {
    const char* what;
    void (*end)(DeviceChannelWindows& test, QuillonMgr& mgr);
};

// The handler then closes its own channel: the channel is closed once (a
// second close of the same handle frees it twice) and given back once.
TEST_F(DeviceChannelWindows, AHandlerClosesItsChannelWhileAnotherThreadEndsIt)
{
    const Ender enders[] = {
        {"the transport deleted", [](DeviceChannelWindows&, QuillonMgr& mgr) { mgr.deleteLumaflowTransport_FN(); }},
        {"the device removed",
         [](DeviceChannelWindows&, QuillonMgr& mgr) {
             mgr.deleteCloudOwnedDevice(Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":["dev-1"]}})"));
         }},
        // As DeInit ends it: the manager destroyed while it is still the
        // library's (g_pQlnMgr).
        {"the manager destroyed", [](DeviceChannelWindows& test, QuillonMgr&) { test.DestroyManager(); }},
    };
    WindowChannel::State& state = WindowChannel::Shared();
    for (const Ender& ender : enders) {
        SCOPED_TRACE(ender.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        HostObjects::Disposed().clear();
        OpenDeviceOne();
        state.gate.reset();
        state.ended = false;
        state.gated = true;
        m_hub->callMethod("dev-1", "cloud", "g", R"({"Stype":"Command"})");
        ASSERT_TRUE(state.gate.waitReached());
        Closes().clear();
        QuillonMgr& mgr = *m_mgr;
        {
            Actor actor(ender.what, [&] { ender.end(*this, mgr); });
            // Opened whatever the close did: a callback left waiting
            // would hold its channel's thread and hang the test's end.
            const bool closeBegan = ACloseBegan();
            state.gate.release();
            ASSERT_TRUE(closeBegan);
        }
        EXPECT_TRUE(state.ended);
        EXPECT_EQ(1u, DisposedOf("dev-1"));
    }
}

// A handler closes its own channel with a message still queued on it: the
// close confirms the message as failed on that thread, and the library logs
// that to the host, whose log callback is held there while the transport is
// deleted. Deleting the transport returns only once that thread ended.
struct HeldLog {
    static HeldLog& Get()
    {
        static HeldLog log;
        return log;
    }
    static int Sink(int, const char* text, int len)
    {
        HeldLog& log = Get();
        if (log.armed.load() && std::string(text, static_cast<size_t>(len)).find(kFailed) != std::string::npos &&
            log.armed.exchange(false)) {
            log.gate.arriveAndWait();
            log.passed = true;
        }
        return 0;
    }
    static constexpr const char* kFailed = "SendStatusCallbackFunction ERROR: status: 1";
    WindowGate gate;
    std::atomic<bool> armed{false};
    std::atomic<bool> passed{false};
};

Recorder<int>& Joins()
{
    static Recorder<int> joins;
    return joins;
}
void RecordJoin() { Joins().add(1); }

TEST_F(DeviceChannelWindows, ATransportDeletedWhileASelfClosedChannelConfirmsItsMessages)
{
    PyraSdk_sub logger;
    logger.set_PyraLogLevel(PYRA_LOG_ERROR);
    PyraHostCallbacks callbacks;
    callbacks.log = &HeldLog::Sink;
    PyraSetHostCallbacks(callbacks);
    PyraSetLogger(&logger);
    HeldLog& log = HeldLog::Get();
    log.gate.reset();
    log.passed = false;
    Joins().clear();
    IoTHubClient_SetJoinHook(&RecordJoin);
    OpenDeviceOne();
    WindowChannel::State& state = WindowChannel::Shared();
    state.ended = false;
    state.sendThenClose = true;
    log.armed = true;
    m_hub->callMethod("dev-1", "cloud", "q", R"({"Stype":"Command"})");
    ASSERT_TRUE(log.gate.waitReached());
    {
        Actor actor("deleting the transport", [this] { m_mgr->deleteLumaflowTransport_FN(); });
        // The session joins the thread held in its confirmation.
        EXPECT_TRUE(Joins().waitFor([](const std::vector<int>& v) { return !v.empty(); }));
        log.gate.release();
    }
    EXPECT_TRUE(log.passed);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(1u, DisposedOf("dev-1"));
    IoTHubClient_SetJoinHook(nullptr);
    PyraSetLogger(nullptr);
    PyraSetHostCallbacks(PyraHostCallbacks());
}

// A clock callback on dev-1's thread calls the exports that take the
// manager's lock while another thread ends dev-1: the ender must not hold
// that lock while its close waits for the thread.
class GatedClock {
public:
    static GatedClock& Get()
    {
        static GatedClock clock;
        return clock;
    }
    void arm(pthread_t thread)
    {
        gate.reset();
        m_thread = thread;
        transportSeen = false;
        deviceSeen = true;
        command = -9;
        called = false;
        m_armed = true;
    }
    static int TimeOfDay(struct timeval* tv, struct timezone*)
    {
        GatedClock& c = Get();
        if (c.m_armed.load() && pthread_equal(pthread_self(), c.m_thread.load()) && c.m_armed.exchange(false)) {
            c.gate.arriveAndWait();
            c.transportSeen = getTransportHandle() != nullptr;
            c.deviceSeen = PyraChannel::ChannelExists("dev-1");
            const std::string slot = R"({"slotdeviceCombiInfo":"dev-1"})";
            c.command = PyraSdkCommandHandler(slot.data(), static_cast<int>(slot.size()));
            c.called = true;
        }
        return gettimeofday(tv, nullptr);
    }
    // The hub layer's clock, read through the library as the library sets it.
    static int HubTimeOfDay(struct timeval* tv, struct timezone*) { return PyraCallHostClock(tv) ? 0 : -1; }
    WindowGate gate;
    std::atomic<bool> transportSeen{false};
    std::atomic<bool> deviceSeen{true};
    std::atomic<int> command{-9};  // the slotdeviceCombiInfo command's answer
    std::atomic<bool> called{false};

private:
    std::atomic<bool> m_armed{false};
    // Read by every thread that reads the clock, also while the next arm()
    // sets it.
    std::atomic<pthread_t> m_thread{};
};

TEST_F(DeviceChannelWindows, AClockCallbackCallsTheLibraryWhileItsDeviceIsEnded)
{
    LogCapture log(PYRA_LOG_ERROR);
    // An agent (not started) lets the debugging commands run.
    PyraSdkInterface agent;
    PyraSetAgent(&agent);
    PyraHostCallbacks callbacks = PyraGetHostCallbacks();
    callbacks.getTimeOfDay = &GatedClock::TimeOfDay;
    PyraSetHostCallbacks(callbacks);
    Wrapper_SetGetTimeOfDayCallback(&GatedClock::HubTimeOfDay);
    const Ender enders[] = {
        {"the device removed",
         [](DeviceChannelWindows&, QuillonMgr& mgr) {
             mgr.deleteCloudOwnedDevice(Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":["dev-1"]}})"));
         }},
        {"the device replaced",
         [](DeviceChannelWindows&, QuillonMgr& mgr) { mgr.processCloudOwnedDeviceRequest(OwnedList({1}), true); }},
        // Its heartbeats unanswered: the heartbeat path recovers it (the
        // only device, so it is removed and the list asked for again).
        {"the heartbeat path's recovery",
         [](DeviceChannelWindows& test, QuillonMgr& mgr) {
             test.DeviceObject("dev-1")->unansweredHeartbeats = kPyraDeviceHeartbeatMisses;
             mgr.issueAncilaryHeartBeat();
         }},
    };
    GatedClock& clock = GatedClock::Get();
    for (const Ender& ender : enders) {
        SCOPED_TRACE(ender.what);
        HostObjects::Disposed().clear();
        if (Registered("dev-1") == nullptr)
            OpenDeviceOne();
        // The thread of the channel now open.
        WindowChannel::Shared().threads.clear();
        ASSERT_TRUE(m_broker->waitMethodsReady("dev-1"));
        m_hub->callMethod("dev-1", "cloud", "c", R"({"Stype":"Command"})");
        ASSERT_TRUE(WindowChannel::Shared().threads.waitFor([](const std::vector<pthread_t>& v) { return !v.empty(); }));
        clock.arm(WindowChannel::Shared().threads.items()[0]);
        ASSERT_TRUE(clock.gate.waitReached());
        Closes().clear();
        QuillonMgr& mgr = *m_mgr;
        const std::string asked = EventsOf("dev-1") + "Type=Get&Stype=FullPayload";
        const size_t before = CountTopic(m_hub->received().items(), asked);
        {
            Actor actor(ender.what, [&] { ender.end(*this, mgr); });
            // Opened whatever the close did: a callback left waiting
            // would hold its channel's thread and hang the test's end.
            const bool closeBegan = ACloseBegan();
            clock.gate.release();
            ASSERT_TRUE(closeBegan);
        }
        if (Registered("dev-1") != nullptr) {  // replaced: the new channel is up
            ASSERT_TRUE(WaitFor(asked, before + 1));
        }
        EXPECT_TRUE(clock.called);
        EXPECT_TRUE(clock.transportSeen);
        EXPECT_FALSE(clock.deviceSeen);
        EXPECT_EQ(0, clock.command.load());
        EXPECT_EQ(1u, DisposedOf("dev-1"));
    }
    Wrapper_SetGetTimeOfDayCallback(nullptr);
    callbacks.getTimeOfDay = nullptr;
    PyraSetHostCallbacks(callbacks);
    PyraSetAgent(nullptr);
}

// Handlers that close other devices' channels, as a host that groups its
// devices does: each handler of a round waits until the others are inside
// theirs too, then closes the channel its row names. A close from a handler
// never waits for another handler's thread, which may be closing the
// first one's channel, or waiting for a host lock the first one holds.
class PeerClosingChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::string, std::string> closes;  // device -> the device whose channel it closes
        size_t expected = 0;                        // handlers of the round
        size_t inside = 0;
        std::set<std::string> closed;  // whose handler's close returned
        std::set<std::string> ended;   // whose handler returned
        // Host-lock rows: the closer holds hostLock while it closes, and the
        // closed device's handler waits for it.
        bool hostLockRow = false;
        std::mutex hostLock;
        std::string holder;                  // the device that holds hostLock
        bool waiterInside = false;
        std::atomic<bool> releaseAfter{true};  // let go of the handlers once they closed
        bool letGo = false;
    };
    static State& Shared()
    {
        static State state;
        return state;
    }
    static PyraChannel* Factory(const std::string& cid)
    {
        PyraChannel* c = new PeerClosingChannel(cid);
        HostObjects::Keep(c);
        return c;
    }
    template <typename Pred>
    static bool Wait(std::unique_lock<std::mutex>& hold, Pred pred)
    {
        return Shared().changed.wait_for(hold, std::chrono::seconds(30) * WaitScale(), pred);
    }
    void handlePayload(const std::string&) override
    {
        State& state = Shared();
        const std::string id = getChannelID();
        std::unique_lock<std::mutex> hold(state.lock);
        auto row = state.closes.find(id);
        const bool waiter = state.hostLockRow && row == state.closes.end();
        if (row == state.closes.end() && !waiter)
            return;
        // The holder takes the host lock before the other handler can.
        const bool holds = state.hostLockRow && state.holder == id;
        std::unique_lock<std::mutex> host(state.hostLock, std::defer_lock);
        if (holds) {
            hold.unlock();
            host.lock();
            hold.lock();
        }
        ++state.inside;
        state.changed.notify_all();
        if (waiter) {
            // Held by the closer, which closes this device's channel.
            state.waiterInside = true;
            state.changed.notify_all();
            hold.unlock();
            std::lock_guard<std::mutex> waited(state.hostLock);
            hold.lock();
        } else {
            if (!Wait(hold, [&] { return state.inside >= state.expected; }))
                return;
            const std::string target = row->second;
            PyraChannel* other = nullptr;
            {
                // Given back only once its handler ended: it stays while
                // this one closes it.
                std::lock_guard<std::mutex> objects(HostObjects::Lock());
                for (PyraChannel* c : HostObjects::Made())
                    if (c->getChannelID() == target)
                        other = c;
            }
            hold.unlock();
            if (other != nullptr)
                other->CloseChannel();
            if (holds)
                host.unlock();
            hold.lock();
            state.closed.insert(id);
            state.changed.notify_all();
            Wait(hold, [&] { return state.letGo; });
        }
        state.ended.insert(id);
        state.changed.notify_all();
    }
};

class DevicesClosingEachOther : public DeviceChannelWindows {
protected:
    // The devices open, each taking method calls, with their rows.
    void Open(const std::vector<int>& devices, const std::map<std::string, std::string>& closes, bool hostLockRow)
    {
        PeerClosingChannel::State& state = PeerClosingChannel::Shared();
        {
            std::lock_guard<std::mutex> hold(state.lock);
            state.closes.clear();
            state.closed.clear();
            state.ended.clear();
            state.inside = 0;
            state.expected = 0;
            state.hostLockRow = false;
            state.waiterInside = false;
            state.letGo = false;
        }
        PyraChannel_Set_AddCallback(&PeerClosingChannel::Factory);
        m_mgr->processCloudOwnedDeviceRequest(OwnedList(devices), false);
        for (int n : devices)
            ASSERT_TRUE(m_broker->waitMethodsReady("dev-" + std::to_string(n)));
        std::lock_guard<std::mutex> hold(state.lock);
        state.closes = closes;
        state.expected = closes.size() + (hostLockRow ? 1 : 0);
        state.hostLockRow = hostLockRow;
        if (hostLockRow)
            state.holder = closes.begin()->first;
    }
    void CallAll(const std::vector<int>& devices)
    {
        for (int n : devices)
            m_hub->callMethod("dev-" + std::to_string(n), "cloud", "p", R"({"Stype":"Command"})");
    }
    // Every closing handler's close returned. Closes that wait for each
    // other cannot be undone: the program ends with a line, as BoundedCall
    // does.
    void ClosesReturned(const char* what)
    {
        PeerClosingChannel::State& state = PeerClosingChannel::Shared();
        std::unique_lock<std::mutex> hold(state.lock);
        if (!PeerClosingChannel::Wait(hold, [&] { return state.closed.size() == state.closes.size(); })) {
            fprintf(stderr, "FAILED: %s (a deadlock)\n", what);
            fflush(stderr);
            std::_Exit(1);
        }
    }
    void LetGo()
    {
        PeerClosingChannel::State& state = PeerClosingChannel::Shared();
        std::lock_guard<std::mutex> hold(state.lock);
        state.letGo = true;
        state.changed.notify_all();
    }
    // Lets the handlers go even when a step failed, so no channel thread is
    // left held at the test's end.
    struct LetGoAtEnd {
        DevicesClosingEachOther& test;
        ~LetGoAtEnd() { test.LetGo(); }
    };
};

// Two handlers closing each other's channel, and three closing in a ring:
// every close returns while the handlers are still inside, each object is
// given back once its handler ended, exactly once.
TEST_F(DevicesClosingEachOther, HandlersCloseEachOthersChannels)
{
    const struct Row {
        const char* what;
        std::vector<int> devices;
        std::map<std::string, std::string> closes;
    } rows[] = {
        {"two, each closing the other", {1, 2}, {{"dev-1", "dev-2"}, {"dev-2", "dev-1"}}},
        {"three in a ring", {1, 2, 3}, {{"dev-1", "dev-2"}, {"dev-2", "dev-3"}, {"dev-3", "dev-1"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        Open(row.devices, row.closes, false);
        LetGoAtEnd letGo{*this};
        CallAll(row.devices);
        ClosesReturned("a handler's close of another device's channel returns");
        for (int n : row.devices) {
            const std::string id = "dev-" + std::to_string(n);
            EXPECT_FALSE(PyraChannel::ChannelExists(id)) << id;
            EXPECT_EQ(0u, DisposedOf(id)) << id << " given back while its handler still runs";
        }
        LetGo();
        for (int n : row.devices)
            EXPECT_TRUE(HostObjects::WaitDisposed("dev-" + std::to_string(n), 1)) << n;
        // The transport's end joins every thread and gives nothing back twice.
        Actor actor("deleting the transport", [this] { m_mgr->deleteLumaflowTransport_FN(); });
        actor.finish();
        for (int n : row.devices)
            EXPECT_EQ(1u, DisposedOf("dev-" + std::to_string(n))) << n;
        HostObjects::Disposed().clear();
    }
}

// A handler closes another device's channel while holding a host lock that
// the other device's handler waits for; then, with such closes under way
// (the handlers still inside), a removal or the transport's end as DeInit
// does it: each returns, and every object comes back once.
TEST_F(DevicesClosingEachOther, AHandlerClosesAChannelWhoseHandlerWaitsForItsLock)
{
    const Ender enders[] = {
        {"nothing else", [](DeviceChannelWindows&, QuillonMgr&) {}},
        {"the closer removed",
         [](DeviceChannelWindows&, QuillonMgr& mgr) {
             mgr.deleteCloudOwnedDevice(Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":["dev-1"]}})"));
         }},
        {"the transport deleted", [](DeviceChannelWindows&, QuillonMgr& mgr) { mgr.deleteLumaflowTransport_FN(); }},
        {"the manager destroyed", [](DeviceChannelWindows& test, QuillonMgr&) { test.DestroyManager(); }},
    };
    for (const Ender& ender : enders) {
        SCOPED_TRACE(ender.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        Open({1, 2}, {{"dev-1", "dev-2"}}, true);
        LetGoAtEnd letGo{*this};
        CallAll({2, 1});
        ClosesReturned("a close of a channel whose handler waits for the closer's lock returns");
        {
            QuillonMgr& mgr = *m_mgr;
            Actor actor(ender.what, [&] { ender.end(*this, mgr); });
            LetGo();
        }
        EXPECT_TRUE(HostObjects::WaitDisposed("dev-2", 1));
        if (m_mgr && m_mgr->hasTransport()) {
            m_mgr->deleteLumaflowTransport_FN();
        }
        EXPECT_EQ(1u, DisposedOf("dev-1"));
        EXPECT_EQ(1u, DisposedOf("dev-2"));
        HostObjects::Disposed().clear();
    }
}

// A stress: handlers that send, close their own channel or another
// device's and call the exports, and host callbacks (the clock, the log) that sleep at random,
// against a thread that adds, replaces, removes and recovers the devices,
// deletes the transport and connects again, and ends the manager as DeInit
// does. Nothing may hang, fault, or come back to the host twice.
struct StressHost {
    static StressHost& Get()
    {
        static StressHost host;
        return host;
    }
    static void Nap()
    {
        thread_local std::minstd_rand random(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
        if (random() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 800));
    }
    static int Pick(int n)
    {
        thread_local std::minstd_rand random(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())) + 7);
        return static_cast<int>(random() % static_cast<unsigned>(n));
    }
    static PyraChannel* Factory(const std::string& cid);
    static int Disposer(PyraChannel* c)
    {
        StressHost& host = Get();
        Nap();
        {
            std::lock_guard<std::mutex> hold(host.lock);
            if (host.live.erase(c) == 0) {
                host.faults.add("a channel given back twice");
                return 0;
            }
        }
        delete c;
        if (Broker* broker = host.broker.load())
            broker->poke();  // a device's channel may be gone
        return 0;
    }
    static int TimeOfDay(struct timeval* tv, struct timezone*)
    {
        Nap();
        if (Pick(8) == 0)
            getTransportHandle();
        return gettimeofday(tv, nullptr);
    }
    static int Log(int, const char*, int)
    {
        Nap();
        return 0;
    }
    std::mutex lock;
    std::set<PyraChannel*> live;  // lock
    Recorder<std::string> faults;
    std::atomic<int> handled{0};
    std::atomic<Broker*> broker{nullptr};  // told of each channel given back
};

class StressChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    void closeAnother();
    void handlePayload(const std::string&) override
    {
        ++StressHost::Get().handled;
        StressHost::Nap();
        const std::string id = getChannelID();
        switch (StressHost::Pick(5)) {
        case 0:
            SendPayloadAsync(R"({"Device":{"Busy":1}})");
            break;
        case 1:
            CloseChannel();  // the disposer's from here
            break;
        case 2:
            SendPayloadAsync(R"({"Device":{"Busy":2}})");
            CloseChannel();
            break;
        case 3:
            closeAnother();
            break;
        default:
            break;
        }
        StressHost::Nap();
        getTransportHandle();
        PyraChannel::ChannelExists(id);
    }
};

// Closes another device's channel holding the host's lock, as a host that
// groups its devices does (its disposer and the other handlers wait for
// that lock meanwhile).
void StressChannel::closeAnother()
{
    StressHost& host = StressHost::Get();
    std::lock_guard<std::mutex> hold(host.lock);
    if (host.live.empty())
        return;
    auto other = host.live.begin();
    std::advance(other, StressHost::Pick(static_cast<int>(host.live.size())));
    if (*other != this)
        (*other)->CloseChannel();
}

PyraChannel* StressHost::Factory(const std::string& cid)
{
    Nap();
    PyraChannel* c = new StressChannel(cid);
    std::lock_guard<std::mutex> hold(Get().lock);
    Get().live.insert(c);
    return c;
}

TEST_F(DeviceChannelWindows, StressRemovalsReconnectionsAndDeInitAgainstBusyHandlers)
{
    StressHost& host = StressHost::Get();
    host.faults.clear();
    PyraChannel_Set_AddCallback(&StressHost::Factory);
    PyraChannel_Set_RemoveCallback(&StressHost::Disposer);
    host.broker = m_broker.get();
    PyraSdk_sub logger;
    logger.set_PyraLogLevel(PYRA_LOG_DEBUG);
    PyraHostCallbacks callbacks;
    callbacks.log = &StressHost::Log;
    callbacks.getTimeOfDay = &StressHost::TimeOfDay;
    PyraSetHostCallbacks(callbacks);
    PyraSetLogger(&logger);
    Wrapper_SetGetTimeOfDayCallback(&GatedClock::HubTimeOfDay);
    const int hubBreaches = IoTHubClient_CallOutsUnderLock();
    constexpr int kRounds = 16;
    const std::vector<std::string> cids = {"dev-1", "dev-2", "dev-3", "dev-4"};
    BoundedCall("the stress of device channels", 240, [&] {
        for (int round = 0; round < kRounds; ++round) {
            Reconnect();
            m_mgr->processCloudOwnedDeviceRequest(OwnedList({1, 2, 3, 4}), round % 3 == 1);
            // A handler of the last round may close its channel after this
            // round's request found it open: that device stays closed.
            for (const std::string& cid : cids)
                EXPECT_TRUE(m_broker->waitMethodsReadyOrGone(
                    cid, 5000, [&] { return !PyraChannel::ChannelExists(cid); }))
                    << cid << " in round " << round;
            for (const std::string& cid : cids)
                m_hub->callMethod(cid, "cloud", "s" + std::to_string(round), R"({"Stype":"Command"})");
            switch (round % 4) {
            case 0:
                m_mgr->deleteCloudOwnedDevice(
                    Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":["dev-)" + std::to_string(1 + round % 3) + R"("]}})"));
                m_mgr->issueAncilaryHeartBeat();
                break;
            case 1:
                m_mgr->processCloudOwnedDeviceRequest(OwnedList({2}), true);
                break;
            case 2:
                m_mgr->deleteLumaflowTransport_FN();
                break;
            default:
                DestroyManager();
                break;
            }
        }
        DestroyManager();
        return 0;
    });
    host.broker = nullptr;
    Wrapper_SetGetTimeOfDayCallback(nullptr);
    PyraSetLogger(nullptr);
    PyraSetHostCallbacks(PyraHostCallbacks());
    EXPECT_GT(host.handled.load(), 0);
    EXPECT_EQ(hubBreaches, IoTHubClient_CallOutsUnderLock()) << "the hub layer called out under its lock";
    for (const std::string& fault : host.faults.items())
        ADD_FAILURE() << fault;
    std::lock_guard<std::mutex> hold(host.lock);
    EXPECT_TRUE(host.live.empty()) << host.live.size() << " channels never given back";
    for (PyraChannel* c : host.live)
        delete c;
    host.live.clear();
}

// --- One object, its connections ---------------------------------------
// A channel object outlives its hub connections and may have two at once
// (one ending, one open). Each cell holds one moment of a connection's life
// with a gate and uses the object (or its device) there; every cell then
// checks that no object came back twice, while its handler ran, or never,
// that no handler ran after its object came back, and that the host's close
// from a host thread returned only after the connection's thread ended.
struct LifeHost {
    static LifeHost& Get()
    {
        static LifeHost& host = *new LifeHost;
        return host;
    }
    EndedMutex lock;
    std::condition_variable_any changed;
    // What a device's handler does at its next call (once), by channel id.
    std::map<std::string, std::function<void(PyraChannel&)>> onCall;
    std::function<void(PyraChannel*)> inDisposer;  // at the next give-back (once)
    std::function<void()> inFactory;               // at the next factory call (once)
    // What the host's log callback (at its next line containing actAtLine)
    // or its clock callback (actAtLine empty) does off a hub thread (once).
    std::function<void()> inCallback;
    std::string actAtLine;
    std::map<PyraChannel*, int> inHandler;
    std::map<PyraChannel*, int> givenBack;
    std::map<std::string, int> delivered;  // by channel id
    std::set<PyraChannel*> gone;           // deleted by the disposer
    std::vector<std::string> faults;
    // The factory keeps one object per Cid (returned again while the
    // library may still hold it) and the disposer keeps it.
    bool oneObjectPerCid = false;
    std::map<std::string, PyraChannel*> byCid;
    WindowGate gate;
    WindowGate giveBackGate;  // a give-back a row holds in the disposer

    void reset()
    {
        std::lock_guard<EndedMutex> hold(lock);
        onCall.clear();
        inDisposer = nullptr;
        inFactory = nullptr;
        inCallback = nullptr;
        actAtLine.clear();
        inHandler.clear();
        givenBack.clear();
        delivered.clear();
        gone.clear();
        faults.clear();
        oneObjectPerCid = false;
        byCid.clear();
        gate.reset();
        giveBackGate.reset();
    }
    void fault(const std::string& what)
    {
        faults.push_back(what);
        changed.notify_all();
    }
    int givenBackCount(PyraChannel* c)
    {
        std::lock_guard<EndedMutex> hold(lock);
        return givenBack.count(c) != 0 ? givenBack[c] : 0;
    }
    int deliveredTo(const std::string& id)
    {
        std::lock_guard<EndedMutex> hold(lock);
        return delivered[id];
    }
    template <typename Pred>
    bool waitFor(Pred pred)
    {
        std::unique_lock<EndedMutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30) * WaitScale(), pred);
    }
    static PyraChannel* Factory(const std::string& cid);
    static int Disposer(PyraChannel* c);
    static int Log(int level, const char* text, int len);
    static int Clock(struct timeval* tv, struct timezone*);
    static void ActInCallback(bool clock, const std::string& line);
    // The host lets go of an object of its own and deletes it: no callback
    // may reach it after.
    static void Delete(PyraChannel* c);
    // The object a host thread is closing (CloseChannel under way on it):
    // no other object may be given back on that thread.
    static PyraChannel*& ClosingOnThisThread()
    {
        static thread_local PyraChannel* closing = nullptr;
        return closing;
    }
};

// A lock of the host's own: held across a close by a row that shows what
// a handler waiting for it does to that close.
std::timed_mutex& HostLock()
{
    static std::timed_mutex lock;
    return lock;
}

class LifeChannel : public PyraChannel {
public:
    // A new object may take the address of one deleted before: its records
    // start afresh.
    explicit LifeChannel(const std::string& id) : PyraChannel(id)
    {
        LifeHost& host = LifeHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        host.gone.erase(this);
        host.givenBack.erase(this);
        host.inHandler.erase(this);
    }
    void handlePayload(const std::string&) override
    {
        LifeHost& host = LifeHost::Get();
        std::function<void(PyraChannel&)> act;
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            if (host.gone.count(this) != 0)
                host.fault("a handler called after its object came back");
            ++host.inHandler[this];
            ++host.delivered[getChannelID()];
            auto it = host.onCall.find(getChannelID());
            if (it != host.onCall.end()) {
                act = it->second;
                host.onCall.erase(it);
            }
            host.changed.notify_all();
        }
        if (act)
            act(*this);
        std::lock_guard<EndedMutex> hold(host.lock);
        --host.inHandler[this];
        host.changed.notify_all();
    }
};

PyraChannel* LifeHost::Factory(const std::string& cid)
{
    LifeHost& host = Get();
    bool keep;
    std::function<void()> act;
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        act.swap(host.inFactory);
        keep = host.oneObjectPerCid;
    }
    // A new object is made before the row's act: an object that a host's
    // close gives back (and the disposer deletes) while the act waits is
    // alive as this one is made, so this one never takes its address. The
    // library refuses a return of the address of an object whose close began
    // first, whoever made what is there now.
    PyraChannel* made = keep ? nullptr : new LifeChannel(cid);
    if (act)
        act();
    if (!keep) {
        HostObjects::Keep(made);
        return made;
    }
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        if (host.byCid.count(cid) != 0)
            return host.byCid[cid];
    }
    PyraChannel* c = new LifeChannel(cid);  // takes the host's lock
    std::lock_guard<EndedMutex> hold(host.lock);
    host.byCid[cid] = c;
    return c;
}

int LifeHost::Disposer(PyraChannel* c)
{
    LifeHost& host = Get();
    std::function<void(PyraChannel*)> extra;
    bool keep;
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        if (host.inHandler[c] > 0)
            host.fault(c->getChannelID() + " came back while its handler ran");
        if (++host.givenBack[c] > 1)
            host.fault(c->getChannelID() + " came back twice");
        if (ClosingOnThisThread() != nullptr && ClosingOnThisThread() != c)
            host.fault(c->getChannelID() + " came back on the thread of the host's close of " +
                       ClosingOnThisThread()->getChannelID());
        host.changed.notify_all();  // before what the disposer then does
        keep = host.oneObjectPerCid;
        extra.swap(host.inDisposer);
    }
    // The library's only connection of this Cid is this object's: open, it
    // must not come back.
    if (keep && PyraChannel::ChannelExists(c->getChannelID())) {
        std::lock_guard<EndedMutex> hold(host.lock);
        host.fault(c->getChannelID() + " came back while open");
    }
    if (extra)
        extra(c);
    if (!keep)
        Delete(c);
    std::lock_guard<EndedMutex> hold(host.lock);
    host.changed.notify_all();
    return 0;
}

void LifeHost::Delete(PyraChannel* c)
{
    {
        std::lock_guard<std::mutex> hold(HostObjects::Lock());
        HostObjects::Made().erase(std::remove(HostObjects::Made().begin(), HostObjects::Made().end(), c),
                                  HostObjects::Made().end());
    }
    {
        LifeHost& host = Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        host.gone.insert(c);
    }
    delete c;
}

void LifeHost::ActInCallback(bool clock, const std::string& line)
{
    LifeHost& host = Get();
    std::function<void()> act;
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        if (!host.inCallback || PyraHubOnChannelThread() || clock != host.actAtLine.empty() ||
            line.find(host.actAtLine) == std::string::npos)
            return;
        act.swap(host.inCallback);
    }
    act();
}

int LifeHost::Log(int, const char* text, int len)
{
    ActInCallback(false, std::string(text, static_cast<size_t>(len)));
    return 0;
}

int LifeHost::Clock(struct timeval* tv, struct timezone*)
{
    ActInCallback(true, std::string());
    return gettimeofday(tv, nullptr);
}

// The descriptors this process holds.
size_t OpenDescriptorCount()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++n;
        closedir(dir);
    }
    return n;
}

class ConnectionLives : public DeviceChannelWindows {
public:
    using DeviceChannels::Call;
    using DeviceChannels::m_broker;
    using DeviceChannels::m_hub;
    using DeviceChannels::m_mgr;
    using DeviceChannels::MainChannelUp;
    using DeviceChannels::Reconnect;
    using DeviceChannels::Registered;
    using DeviceChannels::Transport;
    // A thread ending the object's connection meanwhile (a removal).
    std::unique_ptr<Actor> m_ender;
    // HostCloseWhileHeld closes holding HostLock.
    bool m_closeHoldingHostLock = false;

protected:
    void SetUp() override
    {
        DeviceChannelWindows::SetUp();
        LifeHost::Get().reset();
        Joins().clear();
        IoTHubClient_SetJoinHook(&RecordJoin);
        PyraChannel_Set_AddCallback(&LifeHost::Factory);
        PyraChannel_Set_RemoveCallback(&LifeHost::Disposer);
    }
    void TearDown() override
    {
        LifeHost& host = LifeHost::Get();
        host.gate.release();
        host.giveBackGate.release();
        if (m_mgr)
            m_mgr->deleteLumaflowTransport_FN();
        IoTHubClient_SetJoinHook(nullptr);
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            for (const std::string& fault : host.faults)
                ADD_FAILURE() << fault;
            for (auto& kept : host.byCid)
                delete kept.second;
            host.byCid.clear();
        }
        DeviceChannels::TearDown();
        IoTHubClient_SetCloseHook(nullptr);
    }
public:
    static std::string Answer(const char* cid = "dev-5", int minutes = 5)
    {
        return std::string(R"({"Devices":[{"RegistrationId":"proj","ParentInfo":{"ProgramLocation":"Room1"},
            "FcsResponse":{"Status":0,"Cid":")") +
               cid + R"(","Key":"devKey0)" + std::string(cid + 4) +
               R"(","IoTHeartbeatInterval":)" + std::to_string(minutes) + "}}]}";
    }
    // The host's ancillary object, registered (again) and its connection
    // taking calls once the connection before it (if any) has left the hub.
    void Register(PyraChannel* x, size_t endsBefore = 0)
    {
        Transport().AddPendingChannel(x, true);
        m_mgr->processADFCSRegisterResponse(Parse(Answer()));
        ASSERT_TRUE(PyraChannel::ChannelExists("Room1.proj"));
        if (endsBefore > 0) {
            ASSERT_TRUE(m_broker->ends().waitFor([&](const std::vector<HubEnd>& v) { return v.size() >= endsBefore; }));
        }
        ASSERT_TRUE(m_broker->waitMethodsReady("dev-5"));
    }
    PyraChannel* NewAncillary()
    {
        PyraChannel* x = new LifeChannel("Room1.proj");
        HostObjects::Keep(x);
        return x;
    }
    // A row's start: the factory's kept objects of the row before are the
    // test's now; oneObjectPerCid as the row asks.
    static void FactoryAfresh(bool oneObjectPerCid)
    {
        LifeHost& host = LifeHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        for (auto& kept : host.byCid)
            delete kept.second;
        host.byCid.clear();
        host.givenBack.clear();
        host.oneObjectPerCid = oneObjectPerCid;
    }
    void OpenOwned(const std::vector<int>& devices, bool replace = false)
    {
        m_mgr->processCloudOwnedDeviceRequest(OwnedList(devices), replace);
        for (int n : devices)
            ASSERT_TRUE(m_broker->waitMethodsReady("dev-" + std::to_string(n)));
    }
    // The object's handler, at its next call, does act and then waits at
    // the gate.
    void HoldNextCall(const std::string& id, const std::string& cid, std::function<void(PyraChannel&)> act)
    {
        LifeHost& host = LifeHost::Get();
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.onCall[id] = [act](PyraChannel& c) {
                act(c);
                LifeHost::Get().gate.arriveAndWait();
            };
        }
        m_hub->callMethod(cid, "cloud", "hold", R"({"Stype":"Command"})");
        ASSERT_TRUE(host.gate.waitReached());
    }
    static void CloseIt(PyraChannel& c) { c.CloseChannel(); }
    // A host's close on a thread of its own while a connection's thread is
    // held: it must not return before that thread's handler has returned.
    // The gate opens once the close waits (its line, or the hub layer's
    // close of a connection it took, which joins that thread) or has
    // returned.
    static std::atomic<bool>& CloseInHubClose()
    {
        static std::atomic<bool> in{false};
        return in;
    }
    static void RecordCloseOfTheClosingThread(CHANNEL_HANDLE channel)
    {
        RecordClose(channel);
        if (LifeHost::ClosingOnThisThread() != nullptr)
            CloseInHubClose() = true;
    }
    void HostCloseWhileHeld(PyraChannel* x, LogCapture& log)
    {
        LifeHost& host = LifeHost::Get();
        std::atomic<bool> returned{false};
        std::atomic<bool> handlerDoneAtReturn{false};
        log.Clear();  // this close's own line
        CloseInHubClose() = false;
        IoTHubClient_SetCloseHook(&RecordCloseOfTheClosingThread);
        {
            Actor actor("the host's close", [&] {
                std::unique_lock<std::timed_mutex> hostLock(HostLock(), std::defer_lock);
                if (m_closeHoldingHostLock)
                    hostLock.lock();
                LifeHost::ClosingOnThisThread() = x;
                x->CloseChannel();
                LifeHost::ClosingOnThisThread() = nullptr;
                std::lock_guard<EndedMutex> hold(host.lock);
                handlerDoneAtReturn = host.inHandler[x] == 0;
                returned = true;
            });
            const bool waits = WaitUntil(
                [&] {
                    return returned.load() || CloseInHubClose().load() ||
                           log.Contains("waits for the object's handler calls under way");
                },
                30000);
            host.gate.release();
            IoTHubClient_SetCloseHook(&RecordClose);
            ASSERT_TRUE(waits);
        }
        EXPECT_TRUE(handlerDoneAtReturn) << "the host's close returned while the connection's thread ran";
    }
    size_t Ends() { return m_broker->ends().items().size(); }
    // Every connection of the device that logged in has left the hub (the
    // gate then routes a call to its next connection only).
    void WaitConnectionsEnded(const std::string& cid)
    {
        size_t logins = 0;
        for (const HubLogin& login : m_broker->logins().items())
            logins += login.cid == cid && login.code == 0 ? 1 : 0;
        ASSERT_TRUE(m_broker->ends().waitFor([&](const std::vector<HubEnd>& v) {
            return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const HubEnd& e) {
                       return e.cid == cid;
                   })) >= logins;
        }));
    }
    // The cloud's answer for x's device while no descriptor is left for a
    // hub connection: the library refuses to open it.
    void AnswerWithoutDescriptors()
    {
        WithoutDescriptorsForAChannel([this] { m_mgr->processADFCSRegisterResponse(Parse(Answer())); });
        EXPECT_FALSE(PyraChannel::ChannelExists("Room1.proj"));
    }
    // x (its handler closed it and is held; the host registered it again,
    // and the library removed it since): once its old connection ended it
    // is pending, and the cloud's next answer opens it.
    void ExpectPendingAfterItsEnd()
    {
        LifeHost::Get().gate.release();
        EXPECT_TRUE(WaitUntil([this] { return Transport().PendingChannelExists("Room1.proj"); }, 30000))
            << "an object the library removed after the host registered it again is lost";
        m_mgr->processADFCSRegisterResponse(Parse(Answer()));
        EXPECT_TRUE(PyraChannel::ChannelExists("Room1.proj")) << "the cloud's next answer opened nothing";
    }
    // x's handler closes x; the host's close from a host thread then returns
    // once that connection's thread ended and x is the host's again.
    void GiveBackFromAHandler(PyraChannel* x)
    {
        LifeHost& host = LifeHost::Get();
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.onCall["Room1.proj"] = CloseIt;
        }
        static int round = 0;  // each call its own answer
        ASSERT_TRUE(Call({"dev-5"}, "back" + std::to_string(++round), R"({"Stype":"Command"})", 1));
        x->CloseChannel();
        std::lock_guard<EndedMutex> hold(host.lock);
        EXPECT_EQ(0, host.inHandler[x]) << "the host's close returned while the connection's thread ran";
    }
    // The factory keeps x, the object of dev-3, whose handler closed it and
    // is held: the handler returns, x goes to the disposer and is held
    // there, and the cloud names dev-3 meanwhile. The factory is called only
    // once x's disposer returned (x is the host's again, and the factory's
    // return is a new life of it), never while x goes back.
    void NameAgainWhileItsDisposerRuns(PyraChannel* x, LogCapture& log)
    {
        LifeHost& host = LifeHost::Get();
        auto disposerReturned = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.inDisposer = [disposerReturned](PyraChannel*) {
                LifeHost::Get().giveBackGate.arriveAndWait();
                *disposerReturned = true;
            };
            host.inFactory = [x, disposerReturned] {
                LifeHost& h = LifeHost::Get();
                std::lock_guard<EndedMutex> hold(h.lock);
                if (!*disposerReturned)
                    h.fault("the factory ran while the object it returns went back to the disposer");
                else
                    h.givenBack.erase(x);  // the host's again: a new life
            };
        }
        log.Clear();
        host.gate.release();
        ASSERT_TRUE(host.giveBackGate.waitReached());
        Actor cloud("the cloud's list", [this] { m_mgr->processCloudOwnedDeviceRequest(OwnedList({3}), false); });
        const bool reached = WaitUntil(
            [&] {
                std::lock_guard<EndedMutex> hold(host.lock);
                return !host.inFactory || log.Contains("The factory call for dev-3 waits for the give-back");
            },
            30000);
        host.giveBackGate.release();
        EXPECT_TRUE(reached) << "the cloud's list neither waited nor called the factory";
        cloud.finish();
    }
    // x (closed by the host from its handler, held) once its thread is let
    // go and its end handed back: dev-1's handler then closes dev-1, whose
    // end the transport's thread hands back after x's. x is neither pending
    // nor registered, and the cloud's answer to a registration opens nothing.
    void ExpectClosedForGoodAfterItsEnd(PyraChannel* x)
    {
        LifeHost& host = LifeHost::Get();
        host.gate.release();
        ASSERT_TRUE(Joins().waitFor([](const std::vector<int>& v) { return !v.empty(); }));
        PyraChannel* one = Registered("dev-1");
        ASSERT_NE(nullptr, one);
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.onCall["dev-1"] = CloseIt;
        }
        ASSERT_TRUE(Call({"dev-1"}, "fence", R"({"Stype":"Command"})", 1));
        ASSERT_TRUE(host.waitFor([&] { return host.givenBack[one] > 0; }));
        EXPECT_FALSE(Transport().PendingChannelExists("Room1.proj")) << "the host's close lost to a removal";
        EXPECT_FALSE(PyraChannel::ChannelExists("Room1.proj"));
        m_mgr->processADFCSRegisterResponse(Parse(Answer()));
        EXPECT_FALSE(PyraChannel::ChannelExists("Room1.proj")) << "a removal opened what the host closed";
        EXPECT_EQ(0, host.givenBackCount(x));
    }
};

// The host-close column: the host's close from a host thread at each moment
// of a connection's life, also while a removal of the library's is under way.
TEST_F(ConnectionLives, TheHostsCloseFromAHostThreadAtEachMoment)
{
    LogCapture log(PYRA_LOG_DEBUG);
    LifeHost& host = LifeHost::Get();
    const struct Row {
        const char* moment;
        // Brings the object x to the moment; may hold its thread.
        void (*to)(ConnectionLives& t, PyraChannel* x);
        bool held;  // a thread held at the gate
    } rows[] = {
        {"open", [](ConnectionLives&, PyraChannel*) {}, false},
        {"closed from its handler, its thread running",
         [](ConnectionLives& t, PyraChannel*) { t.HoldNextCall("Room1.proj", "dev-5", CloseIt); }, true},
        {"closed from a handler, its thread ended, not yet given back",
         [](ConnectionLives& t, PyraChannel* x) {
             // The transport's thread is held in the join of the ended thread.
             LifeHost& h = LifeHost::Get();
             IoTHubClient_SetJoinHook([] { LifeHost::Get().gate.arriveAndWait(); });
             {
                 std::lock_guard<EndedMutex> hold(h.lock);
                 h.onCall["Room1.proj"] = CloseIt;
             }
             t.m_hub->callMethod("dev-5", "cloud", "c", R"({"Stype":"Command"})");
             ASSERT_TRUE(h.gate.waitReached());
             (void)x;
         },
         true},
        {"removed by the heartbeat pass, its thread running",
         [](ConnectionLives& t, PyraChannel* x) {
             // Its handler held; the pass (every channel silent) closes it
             // toward the pending list and waits for that thread.
             t.HoldNextCall("Room1.proj", "dev-5", [](PyraChannel&) {});
             x->unansweredHeartbeats = kPyraDeviceHeartbeatMisses;
             Closes().clear();
             t.m_ender.reset(new Actor("the heartbeat pass", [&t] { t.m_mgr->issueAncilaryHeartBeat(); }));
             ASSERT_TRUE(ACloseBegan());
         },
         true},
        {"unregistered by the cloud, its thread running",
         [](ConnectionLives& t, PyraChannel*) {
             t.HoldNextCall("Room1.proj", "dev-5", [](PyraChannel&) {});
             Closes().clear();
             t.m_ender.reset(new Actor("the cloud's unregister", [&t] {
                 t.m_mgr->processADFCSUnRegister(Parse(R"({"Devices":[{"cid":"dev-5"}]})"));
             }));
             ASSERT_TRUE(ACloseBegan());
         },
         true},
        {"open, the transport deleted meanwhile (a reconnection)",
         [](ConnectionLives& t, PyraChannel*) {
             // Its handler held: the transport's end waits in the close of
             // its connection, with the transport out of the manager.
             t.HoldNextCall("Room1.proj", "dev-5", [](PyraChannel&) {});
             t.m_ender.reset(new Actor("the transport's end", [&t] { t.m_mgr->deleteLumaflowTransport_FN(); }));
             ASSERT_TRUE(WaitUntil([&t] { return !t.m_mgr->hasTransport(); }, 30000));
         },
         true},
        {"closed from its handler, its thread running, the transport deleted meanwhile",
         [](ConnectionLives& t, PyraChannel*) {
             t.HoldNextCall("Room1.proj", "dev-5", CloseIt);
             t.m_ender.reset(new Actor("the transport's end", [&t] { t.m_mgr->deleteLumaflowTransport_FN(); }));
             ASSERT_TRUE(WaitUntil([&t] { return !t.m_mgr->hasTransport(); }, 30000));
         },
         true},
        {"closed from its handler, its thread running, other devices' ends ready to be given back",
         [](ConnectionLives& t, PyraChannel*) {
             // dev-2's handler closes dev-2, whose disposer holds the
             // transport's thread until the host's close waits; dev-1's
             // handler closes dev-1, whose end is then ready to be given
             // back. Neither comes back on the host's waiting thread.
             LifeHost& h = LifeHost::Get();
             t.OpenOwned({1, 2});
             PyraChannel* two = t.Registered("dev-2");
             ASSERT_NE(nullptr, two);
             t.HoldNextCall("Room1.proj", "dev-5", CloseIt);
             {
                 std::lock_guard<EndedMutex> hold(h.lock);
                 h.onCall["dev-1"] = CloseIt;
                 h.onCall["dev-2"] = CloseIt;
                 h.inDisposer = [](PyraChannel*) { LifeHost::Get().gate.arriveAndWait(); };
             }
             t.m_hub->callMethod("dev-2", "cloud", "c2", R"({"Stype":"Command"})");
             ASSERT_TRUE(h.waitFor([&] { return h.givenBack[two] > 0; }));
             ASSERT_TRUE(t.Call({"dev-1"}, "c1", R"({"Stype":"Command"})", 1));
             t.WaitConnectionsEnded("dev-1");
         },
         true},
        {"closed from its handler, which then wants a lock the host holds across its close",
         [](ConnectionLives& t, PyraChannel*) {
             // The close waits for the handler (as documented): a handler
             // that waited for the lock would wait for ever; this one gives
             // up, and the close returns after it.
             LifeHost& h = LifeHost::Get();
             t.m_closeHoldingHostLock = true;
             {
                 std::lock_guard<EndedMutex> hold(h.lock);
                 h.onCall["Room1.proj"] = [](PyraChannel& c) {
                     c.CloseChannel();
                     LifeHost::Get().gate.arriveAndWait();
                     if (HostLock().try_lock()) {
                         HostLock().unlock();
                         std::lock_guard<EndedMutex> hold(LifeHost::Get().lock);
                         LifeHost::Get().fault("the handler took the host's lock: the close returned before it");
                     }
                 };
             }
             t.m_hub->callMethod("dev-5", "cloud", "hold", R"({"Stype":"Command"})");
             ASSERT_TRUE(h.gate.waitReached());
         },
         true},
        {"given back: closed from its handler, then by the host, which returned",
         [](ConnectionLives& t, PyraChannel* x) { t.GiveBackFromAHandler(x); }, false},
        {"given back, registered again by the host, a call delivered",
         [](ConnectionLives& t, PyraChannel* x) {
             const size_t ends = t.Ends() + 1;
             t.GiveBackFromAHandler(x);
             t.Register(x, ends);
             LifeHost& h = LifeHost::Get();
             const int before = h.deliveredTo("Room1.proj");
             ASSERT_TRUE(t.Call({"dev-5"}, "again", R"({"Stype":"Command"})", 1));
             EXPECT_TRUE(h.waitFor([&] { return h.delivered["Room1.proj"] > before; }))
                 << "a call on the new connection never reached the handler";
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.moment);
        host.gate.reset();
        PyraChannel* x = NewAncillary();
        WaitConnectionsEnded("dev-5");
        Register(x);
        row.to(*this, x);
        if (row.held)
            HostCloseWhileHeld(x, log);
        else
            x->CloseChannel();
        m_ender.reset();
        m_closeHoldingHostLock = false;
        IoTHubClient_SetJoinHook(&RecordJoin);
        EXPECT_FALSE(PyraChannel::ChannelExists("Room1.proj"));
        if (!m_mgr->hasTransport()) {
            Reconnect();
            ASSERT_TRUE(MainChannelUp());
        }
        EXPECT_FALSE(Transport().PendingChannelExists("Room1.proj")) << "the host's close lost to a removal";
        // The cloud's answer to a recovery opens nothing the host closed.
        m_mgr->processADFCSRegisterResponse(Parse(Answer()));
        EXPECT_FALSE(PyraChannel::ChannelExists("Room1.proj"));
        EXPECT_EQ(0, host.givenBackCount(x));
        // The host's own object: it may delete it now.
        LifeHost::Delete(x);
    }
}

// The columns of the moment "closed from a handler, its thread running" (and
// of the open moment): the object used again there.
TEST_F(ConnectionLives, AnObjectUsedAgainWhileItsConnectionEnds)
{
    LifeHost& host = LifeHost::Get();
    const struct Row {
        const char* what;
        // x: the object (ancillary, Room1.proj on dev-5) whose handler closed
        // it and is held; returns once the use is done.
        void (*use)(ConnectionLives& t, PyraChannel* x, size_t ends);
    } rows[] = {
        {"registered again, a call on its new connection reaches the handler",
         [](ConnectionLives& t, PyraChannel*, size_t ends) {
             t.Register(t.Registered("Room1.proj"), ends);
             const int before = LifeHost::Get().deliveredTo("Room1.proj");
             ASSERT_TRUE(t.Call({"dev-5"}, "new", R"({"Stype":"Command"})", 1));
             EXPECT_TRUE(LifeHost::Get().waitFor([&] { return LifeHost::Get().delivered["Room1.proj"] > before; }))
                 << "a call on the new connection never reached the handler";
         }},
        {"registered again, then DeInit",
         [](ConnectionLives& t, PyraChannel*, size_t ends) {
             t.Register(t.Registered("Room1.proj"), ends);
             Actor deinit("DeInit", [&t] { t.DestroyManager(); });
             // Opened once DeInit joins the held thread, or gave x back.
             EXPECT_TRUE(Joins().waitFor([](const std::vector<int>& v) { return !v.empty(); }));
             LifeHost::Get().gate.release();
         }},
        {"registered again, then unregistered by the cloud",
         [](ConnectionLives& t, PyraChannel* x, size_t ends) {
             t.Register(x, ends);
             t.m_mgr->processADFCSUnRegister(Parse(R"({"Devices":[{"cid":"dev-5"}]})"));
             t.ExpectPendingAfterItsEnd();
         }},
        {"registered again, then found silent by the heartbeat pass",
         [](ConnectionLives& t, PyraChannel* x, size_t ends) {
             t.Register(x, ends);
             // Every channel silent: the pass removes them all.
             PyraChannel* one = t.Registered("dev-1");
             ASSERT_NE(nullptr, one);
             one->unansweredHeartbeats = kPyraDeviceHeartbeatMisses;
             x->unansweredHeartbeats = kPyraDeviceHeartbeatMisses;
             t.m_mgr->issueAncilaryHeartBeat();
             EXPECT_FALSE(PyraChannel::ChannelExists("Room1.proj"));
             t.ExpectPendingAfterItsEnd();
         }},
        {"registered again, then refused for lack of descriptors",
         [](ConnectionLives& t, PyraChannel* x, size_t) {
             t.Transport().AddPendingChannel(x, true);
             t.AnswerWithoutDescriptors();
             t.ExpectPendingAfterItsEnd();
         }},
        {"registered again, then the transport ends (a reconnection): to the disposer",
         [](ConnectionLives& t, PyraChannel* x, size_t ends) {
             t.Register(x, ends);
             {
                 Actor end("the transport's end", [&t] { t.m_mgr->deleteLumaflowTransport_FN(); });
                 EXPECT_TRUE(Joins().waitFor([](const std::vector<int>& v) { return !v.empty(); }));
                 LifeHost::Get().gate.release();
             }
             EXPECT_EQ(1, LifeHost::Get().givenBackCount(x))
                 << "a registered ancillary object did not go to the disposer at the transport's end";
         }},
        {"registered again, then closed by another device's handler",
         [](ConnectionLives& t, PyraChannel* x, size_t ends) {
             t.Register(x, ends);
             {
                 std::lock_guard<EndedMutex> hold(LifeHost::Get().lock);
                 LifeHost::Get().onCall["dev-1"] = [x](PyraChannel&) { x->CloseChannel(); };
             }
             ASSERT_TRUE(t.Call({"dev-1"}, "other", R"({"Stype":"Command"})", 1));
             EXPECT_TRUE(WaitUntil([] { return !PyraChannel::ChannelExists("Room1.proj"); }, 30000));
         }},
        {"closed by another device's handler",
         [](ConnectionLives& t, PyraChannel* x, size_t) {
             {
                 std::lock_guard<EndedMutex> hold(LifeHost::Get().lock);
                 LifeHost::Get().onCall["dev-1"] = [x](PyraChannel&) { x->CloseChannel(); };
             }
             ASSERT_TRUE(t.Call({"dev-1"}, "other", R"({"Stype":"Command"})", 1));
         }},
        {"found silent by the heartbeat pass",
         [](ConnectionLives& t, PyraChannel* x, size_t) {
             x->unansweredHeartbeats = kPyraDeviceHeartbeatMisses;
             t.m_mgr->issueAncilaryHeartBeat();
             t.ExpectClosedForGoodAfterItsEnd(x);
         }},
        {"unregistered by the cloud",
         [](ConnectionLives& t, PyraChannel* x, size_t) {
             t.m_mgr->processADFCSUnRegister(Parse(R"({"Devices":[{"cid":"dev-5"}]})"));
             t.ExpectClosedForGoodAfterItsEnd(x);
         }},
        {"DeInit then Init at once",
         [](ConnectionLives& t, PyraChannel*, size_t) {
             {
                 Actor deinit("DeInit", [&t] { t.DestroyManager(); });
                 EXPECT_TRUE(Joins().waitFor([](const std::vector<int>& v) { return !v.empty(); }));
                 LifeHost::Get().gate.release();
             }
             t.Reconnect();
             ASSERT_TRUE(t.MainChannelUp());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        host.gate.reset();
        Joins().clear();
        OpenOwned({1});
        PyraChannel* x = NewAncillary();
        WaitConnectionsEnded("dev-5");
        Register(x);
        const size_t ends = Ends() + 1;
        HoldNextCall("Room1.proj", "dev-5", CloseIt);
        row.use(*this, x, ends);
        host.gate.release();
        // Every thread ends; the host's object never comes back to the
        // disposer unless the library's end gave back a registered one.
        if (m_mgr)
            m_mgr->deleteLumaflowTransport_FN();
        EXPECT_LE(host.givenBackCount(x), 1);
        if (host.givenBackCount(x) == 0) {
            std::lock_guard<std::mutex> hold(HostObjects::Lock());
            EXPECT_NE(HostObjects::Made().end(), std::find(HostObjects::Made().begin(), HostObjects::Made().end(), x));
        }
    }
}

// The cloud's columns: a cloud-owned device named again
// while its connection ends (a new object, or the factory's same object),
// then the host closes the old object, another handler closes it, or DeInit.
TEST_F(ConnectionLives, ACloudOwnedDeviceNamedAgainWhileItsConnectionEnds)
{
    LogCapture log(PYRA_LOG_DEBUG);
    LifeHost& host = LifeHost::Get();
    const struct Row {
        const char* what;
        bool sameObject;
        // 0 nothing, 1 the host closes the old object, 2 dev-2's handler
        // closes it, 3 DeInit, 4 DeInit then Init at once
        int then;
        bool replace = false;        // the list of a recovery's answer
        bool endsInFactory = false;  // the old connection ends while the factory runs
        bool held = true;            // the old connection closed by its handler, held
        bool namedInDisposer = false;  // named again while the old connection's disposer runs
    } rows[] = {
        {"the same object on a recovery's answer with replace, its connection open", true, 0, true, false, false},
        {"the same object, its old connection ends while the factory runs", true, 0, false, true, true},
        {"the same object, named again while its disposer runs", true, 0, false, false, true, true},
        {"a new object, the host closes the old one", false, 1},
        {"a new object, then DeInit", false, 3},
        {"a new object, then DeInit and Init at once", false, 4},
        {"the same object, its old connection ends", true, 0},
        {"the same object, closed by another device's handler", true, 2},
        {"the same object, then DeInit", true, 3},
        {"the same object, then DeInit and Init at once", true, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        host.gate.reset();
        Joins().clear();
        FactoryAfresh(row.sameObject);
        OpenOwned({2, 3});
        PyraChannel* x = Registered("dev-3");
        if (row.sameObject) {
            std::lock_guard<EndedMutex> hold(host.lock);
            x = host.byCid["dev-3"];
        }
        ASSERT_NE(nullptr, x);
        const size_t ends = Ends() + 1;
        if (row.held)
            HoldNextCall("dev-3", "dev-3", CloseIt);
        if (row.endsInFactory) {
            // The factory lets the old connection's thread go and returns
            // once its give-back waits for the factory's result (or came).
            std::lock_guard<EndedMutex> hold(host.lock);
            host.inFactory = [x, &log] {
                LifeHost& h = LifeHost::Get();
                h.gate.release();
                EXPECT_TRUE(WaitUntil(
                    [&] { return log.Contains("dev-3 waits for the factory's result") || h.givenBackCount(x) > 0; },
                    30000));
            };
        }
        if (row.namedInDisposer)
            NameAgainWhileItsDisposerRuns(x, log);
        else
            m_mgr->processCloudOwnedDeviceRequest(OwnedList({3}), row.replace);
        ASSERT_TRUE(PyraChannel::ChannelExists("dev-3"));
        ASSERT_TRUE(m_broker->ends().waitFor([&](const std::vector<HubEnd>& v) { return v.size() >= ends; }));
        ASSERT_TRUE(m_broker->waitMethodsReady("dev-3"));
        PyraChannel* now = x;
        if (!row.sameObject) {
            std::lock_guard<std::mutex> hold(HostObjects::Lock());
            for (PyraChannel* c : HostObjects::Made())  // the newest of the Cid
                if (c->getChannelID() == "dev-3")
                    now = c;
        }
        if (!row.sameObject) {
            ASSERT_NE(x, now);
        }
        if (row.then == 1) {
            HostCloseWhileHeld(x, log);
            EXPECT_TRUE(PyraChannel::ChannelExists("dev-3")) << "closing the old object closed its successor";
            EXPECT_EQ(0, host.givenBackCount(now));
            EXPECT_EQ(1, host.givenBackCount(x));
        } else if (row.then == 2) {
            {
                std::lock_guard<EndedMutex> hold(host.lock);
                host.onCall["dev-2"] = [x](PyraChannel&) { x->CloseChannel(); };
            }
            ASSERT_TRUE(Call({"dev-2"}, "other", R"({"Stype":"Command"})", 1));
            EXPECT_TRUE(WaitUntil([] { return !PyraChannel::ChannelExists("dev-3"); }, 30000));
            // Its newest connection ended and was handed back: the held
            // thread still runs, so nothing came back yet.
            EXPECT_TRUE(Joins().waitFor([](const std::vector<int>& v) { return !v.empty(); }));
            EXPECT_EQ(0, host.givenBackCount(x));
            host.gate.release();
            EXPECT_TRUE(host.waitFor([&] { return host.givenBack[x] > 0; }));
        } else if (row.then >= 3) {
            {
                Actor deinit("DeInit", [this] { DestroyManager(); });
                EXPECT_TRUE(Joins().waitFor([](const std::vector<int>& v) { return !v.empty(); }));
                host.gate.release();
            }
            if (row.then == 4) {
                // Every object of the old run came back by DeInit's return;
                // the new run gives back nothing of it (checked below).
                EXPECT_EQ(1, host.givenBackCount(x));
                EXPECT_EQ(1, host.givenBackCount(now));
                Reconnect();
                ASSERT_TRUE(MainChannelUp());
            }
        } else {
            host.gate.release();
            // The old connection's thread ended and was joined by the
            // transport's thread: the open object stays.
            if (row.held) {
                EXPECT_TRUE(Joins().waitFor([](const std::vector<int>& v) { return !v.empty(); }));
            }
            EXPECT_TRUE(PyraChannel::ChannelExists("dev-3"));
            // A method call on its newest connection reaches the handler.
            const int before = host.deliveredTo("dev-3");
            ASSERT_TRUE(Call({"dev-3"}, "new", R"({"Stype":"Command"})", 1));
            EXPECT_TRUE(host.waitFor([&] { return host.delivered["dev-3"] > before; }));
            EXPECT_EQ(0, host.givenBackCount(x));
        }
        host.gate.release();
        if (m_mgr)
            m_mgr->deleteLumaflowTransport_FN();
        EXPECT_EQ(1, host.givenBackCount(x));
        if (!row.sameObject && row.then != 1) {
            EXPECT_EQ(1, host.givenBackCount(now));
        }
    }
}

// A lock of the host's that a waiter may give up on: a flag under a mutex
// (the thread checker follows it, as it does not a timed lock's wait).
struct HostFlagLock {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    void take()
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return !held; });
        held = true;
    }
    bool takeWithin(std::chrono::seconds bound)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!changed.wait_for(hold, bound, [this] { return !held; }))
            return false;
        held = true;
        return true;
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        held = false;
        changed.notify_all();
    }
};

// The host-thread close column of a cloud-owned object whose handler is
// held: while the close waits, the cloud names the device again and the
// factory returns the very object (a list, the recovery's replace), or the
// factory wants a lock the host holds across its close. The close ends the
// object's life: the factory's return is refused (the device is not served
// on it now), the close's give-back waits for no factory call, and the
// object goes back once, on the closing thread (as it does when it is open
// and idle).
TEST_F(ConnectionLives, AHostThreadsCloseEndsTheObjectsLifeWhateverTheFactoryDoes)
{
    LogCapture log(PYRA_LOG_DEBUG);
    LifeHost& host = LifeHost::Get();
    const struct Row {
        const char* what;
        bool sameObject;        // the factory returns the object being closed
        bool replace;           // the list of a recovery's answer
        bool factoryTakesLock;  // the factory wants a lock held across the close
        bool idle = false;      // no handler held, nothing named meanwhile
    } rows[] = {
        {"an open, idle object, nothing named meanwhile", false, false, false, true},
        {"the factory returns the object being closed, a list", true, false, false},
        {"the factory returns the object being closed, the recovery's replace", true, true, false},
        {"the factory wants a lock the host holds across its close", false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        host.gate.reset();
        FactoryAfresh(row.sameObject);
        OpenOwned({3});
        PyraChannel* x = Registered("dev-3");
        if (row.sameObject) {
            std::lock_guard<EndedMutex> hold(host.lock);
            x = host.byCid["dev-3"];
        }
        ASSERT_NE(nullptr, x);
        std::atomic<bool> onClosingThread{false};
        HostFlagLock hostLock;
        std::atomic<bool> factoryWaits{false};
        std::atomic<bool> factoryGaveUp{false};
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.inDisposer = [&onClosingThread, x](PyraChannel* c) {
                onClosingThread = c == x && LifeHost::ClosingOnThisThread() == x;
            };
            if (row.factoryTakesLock)
                host.inFactory = [&] {
                    factoryWaits = true;
                    // Bounded below the close's own bound: a close that waits
                    // for this factory returns once it gives up.
                    if (hostLock.takeWithin(std::chrono::seconds(20) * WaitScale()))
                        hostLock.release();
                    else
                        factoryGaveUp = true;
                };
        }
        if (!row.idle)
            HoldNextCall("dev-3", "dev-3", [](PyraChannel&) {});
        Closes().clear();
        log.Clear();
        // Read as the close returns, before the host's lock goes: the
        // factory then makes a new object, which may take the address of
        // the object the disposer deleted.
        std::atomic<int> backAtReturn{-1};
        Actor close("the host's close", [&] {
            if (row.factoryTakesLock)
                hostLock.take();
            LifeHost::ClosingOnThisThread() = x;
            x->CloseChannel();
            LifeHost::ClosingOnThisThread() = nullptr;
            backAtReturn = host.givenBackCount(x);
            if (row.factoryTakesLock)
                hostLock.release();
        });
        // The close is recorded and in the hub layer's close (waiting for the
        // handler when one is held).
        ASSERT_TRUE(ACloseBegan());
        bool reopened = false;
        if (row.idle) {
            close.finish();
        } else if (row.factoryTakesLock) {
            Actor cloud("the cloud's list", [this] { m_mgr->processCloudOwnedDeviceRequest(OwnedList({3}), false); });
            ASSERT_TRUE(WaitUntil([&] { return factoryWaits.load(); }, 30000));
            host.gate.release();
            close.finish();
            cloud.finish();
            EXPECT_FALSE(factoryGaveUp) << "the host's close waited for a factory that waits for the host";
            // The cloud's naming after the close returned is served.
            EXPECT_TRUE(PyraChannel::ChannelExists("dev-3"));
        } else {
            m_mgr->processCloudOwnedDeviceRequest(OwnedList({3}), row.replace);
            reopened = PyraChannel::ChannelExists("dev-3");
            EXPECT_FALSE(reopened) << "the factory's return of the object being closed opened it again";
            EXPECT_TRUE(log.Contains("The factory returned the object of dev-3 while the host closes it"));
            host.gate.release();
            // Else the close would wait for that new connection for good.
            if (reopened)
                m_mgr->deleteLumaflowTransport_FN();
            close.finish();
        }
        EXPECT_EQ(1, backAtReturn.load()) << "the object had not gone back once when its close returned";
        EXPECT_TRUE(onClosingThread) << "the object being closed went back on another thread";
        if (m_mgr)
            m_mgr->deleteLumaflowTransport_FN();
        // Not a second time at the transport's end (an object the factory
        // made at the same address since came back there once).
        EXPECT_EQ(1, host.givenBackCount(x));
    }
}

// A host thread closes an object while the library ends the transport (in
// DeInit, or at a reconnection), and another object's handler waits for a
// lock that host thread holds across its close: the transport's end joins
// that handler's thread, so the close must end its object itself. It
// returns with its object given back, waiting neither for the transport's
// end nor for the other object's handler.
TEST_F(ConnectionLives, AHostThreadsCloseWaitsForNoOtherObjectWhileTheTransportEnds)
{
    LifeHost& host = LifeHost::Get();
    const struct Row {
        const char* what;
        bool deInit;  // else a reconnection
    } rows[] = {
        {"a reconnection ends the transport", false},
        {"DeInit ends the run and the transport", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        FactoryAfresh(false);
        OpenOwned({3, 4});
        PyraChannel* x = Registered("dev-3");
        PyraChannel* y = Registered("dev-4");
        ASSERT_NE(nullptr, x);
        ASSERT_NE(nullptr, y);
        // The host's lock, held across the close (a flag: the handler's
        // bounded wait for it is one the thread checker follows).
        HostFlagLock hostLock;
        hostLock.take();
        std::atomic<bool> handlerWaits{false};
        std::atomic<bool> handlerGaveUp{false};
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.onCall["dev-4"] = [&](PyraChannel&) {
                handlerWaits = true;
                // Bounded below the close's own bound: a close that waits
                // for this handler returns once it gives up.
                if (hostLock.takeWithin(std::chrono::seconds(20) * WaitScale()))
                    hostLock.release();
                else
                    handlerGaveUp = true;
            };
        }
        m_hub->callMethod("dev-4", "cloud", "wait", R"({"Stype":"Command"})");
        ASSERT_TRUE(WaitUntil([&] { return handlerWaits.load(); }, 30000));
        std::unique_ptr<Actor> ender;
        if (row.deInit) {
            m_mgr.release();  // the library's now: DeInit deletes it
            ender.reset(new Actor("DeInit", [] { PyraConnected_DeInit(); }));
            ASSERT_TRUE(WaitUntil([] { return PyraRunHold().mgr() == nullptr; }, 30000));
        } else {
            ender.reset(new Actor("the transport's end", [this] { m_mgr->deleteLumaflowTransport_FN(); }));
            ASSERT_TRUE(WaitUntil([this] { return !m_mgr->hasTransport(); }, 30000));
        }
        std::atomic<int> backAtReturn{-1};
        std::atomic<bool> gaveUpAtReturn{false};
        Actor close("the host's close", [&] {
            LifeHost::ClosingOnThisThread() = x;
            x->CloseChannel();
            LifeHost::ClosingOnThisThread() = nullptr;
            backAtReturn = host.givenBackCount(x);
            gaveUpAtReturn = handlerGaveUp.load();
        });
        close.finish();
        hostLock.release();
        ender->finish();
        EXPECT_FALSE(gaveUpAtReturn) << "the host's close waited for the transport's end, which joins another "
                                        "object's handler waiting for the host's lock";
        EXPECT_EQ(1, backAtReturn.load()) << "the object had not gone back once when its close returned";
        EXPECT_EQ(1, host.givenBackCount(x));
        EXPECT_EQ(1, host.givenBackCount(y));
    }
}

// The host's order decides a factory's return: a host thread's close of an
// object that begins (and here returns) while the factory call is under
// way, before the factory returned that object, refuses the return. The
// object stays the host's: the device is not served on it, nothing gives it
// back (a new object the library never held; the live object, which its
// close gave back once), also at the transport's end, and no handler call
// reaches it.
TEST_F(ConnectionLives, AFactoryReturnAHostThreadsCloseCameBeforeIsRefused)
{
    LogCapture log(PYRA_LOG_DEBUG);
    LifeHost& host = LifeHost::Get();
    const struct Row {
        const char* what;
        bool liveObject;  // the factory returns dev-3's open object, else a new one
    } rows[] = {
        {"a new object the factory made, closed before it returned it", false},
        {"the live object, closed after the cloud named its device again", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        FactoryAfresh(true);
        PyraChannel* x = nullptr;
        if (row.liveObject) {
            OpenOwned({3});
            std::lock_guard<EndedMutex> hold(host.lock);
            x = host.byCid["dev-3"];
        } else {
            // Made by the host's factory, known to the host's other threads
            // before it returns it.
            x = new LifeChannel("dev-3");
            std::lock_guard<EndedMutex> hold(host.lock);
            host.byCid["dev-3"] = x;
        }
        ASSERT_NE(nullptr, x);
        const int backBefore = host.givenBackCount(x);
        std::atomic<int> backAtReturn{-1};
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.inFactory = [&] {
                Actor close("the host's close", [&] {
                    LifeHost::ClosingOnThisThread() = x;
                    x->CloseChannel();
                    LifeHost::ClosingOnThisThread() = nullptr;
                    backAtReturn = host.givenBackCount(x);
                });
            };
        }
        log.Clear();
        const int delivered = host.deliveredTo("dev-3");
        m_mgr->processCloudOwnedDeviceRequest(OwnedList({3}), false);
        EXPECT_EQ(backBefore + (row.liveObject ? 1 : 0), backAtReturn.load())
            << "the object had not gone back by its close, or went back twice";
        EXPECT_TRUE(log.Contains("The factory returned the object of dev-3 while the host closes it"));
        EXPECT_FALSE(PyraChannel::ChannelExists("dev-3")) << "the device was served on the object its close ended";
        m_hub->callMethod("dev-3", "cloud", "after", R"({"Stype":"Command"})");
        m_mgr->deleteLumaflowTransport_FN();
        EXPECT_EQ(backAtReturn.load(), host.givenBackCount(x)) << "the object went back again after its close";
        EXPECT_EQ(delivered, host.deliveredTo("dev-3"));
        EXPECT_EQ(0, PyraHeldObjects::Get().heldCount()) << "the library still holds an object";
    }
}

// Give-backs decided while the library holds a lock of its own run once it
// let go of it: until the disposer returned the object stays in the table
// (a host's close waiting for it waits, a factory call for its device waits).
TEST_F(ConnectionLives, AnObjectGivenBackUnderALockOfTheLibraryIsHeldUntilItsDisposerReturned)
{
    LogCapture log(PYRA_LOG_DEBUG);
    LifeHost& host = LifeHost::Get();
    static std::function<void()> s_inClose;  // at the hub layer's next close (once)
    const struct Row {
        const char* what;
        // Brings about the give-back; x its object.
        void (*giveBack)(ConnectionLives& t, LogCapture& log, PyraChannel*& x, std::atomic<bool>& closeReturned);
    } rows[] = {
        {"the recovery's replace returns the object a host thread closes meanwhile",
         [](ConnectionLives& t, LogCapture& log, PyraChannel*& x, std::atomic<bool>& closeReturned) {
             LifeHost& h = LifeHost::Get();
             {
                 std::lock_guard<EndedMutex> hold(h.lock);
                 h.oneObjectPerCid = true;
             }
             t.OpenOwned({3});
             {
                 std::lock_guard<EndedMutex> hold(h.lock);
                 x = h.byCid["dev-3"];
             }
             ASSERT_NE(nullptr, x);
             // The replace closes x's old connection after the factory
             // returned x; there a host thread closes x and waits.
             std::unique_ptr<Actor> close;
             PyraChannel* object = x;
             s_inClose = [&, object] {
                 log.Clear();
                 close.reset(new Actor("the host's close", [object, &closeReturned] {
                     object->CloseChannel();
                     closeReturned = true;
                 }));
                 EXPECT_TRUE(WaitUntil(
                     [&] { return closeReturned.load() || log.Contains("waits for the object's handler calls"); },
                     30000));
             };
             IoTHubClient_SetCloseHook([](CHANNEL_HANDLE channel) {
                 RecordClose(channel);
                 std::function<void()> act;
                 act.swap(s_inClose);
                 if (act)
                     act();
             });
             t.m_mgr->processCloudOwnedDeviceRequest(OwnedList({3}), true);
             IoTHubClient_SetCloseHook(&RecordClose);
             ASSERT_TRUE(close != nullptr);
             close->finish();
             EXPECT_FALSE(PyraChannel::ChannelExists("dev-3"));
         }},
        {"the cloud refuses an ancillary registration",
         [](ConnectionLives& t, LogCapture&, PyraChannel*& x, std::atomic<bool>&) {
             x = t.NewAncillary();
             t.Transport().AddPendingChannel(x, true);
             t.m_mgr->processADFCSRegisterResponse(Parse(R"({"Devices":[{"RegistrationId":"proj",
                 "ParentInfo":{"ProgramLocation":"Room1"},"FcsResponse":{"Status":9,"Reason":"no"}}]})"));
         }},
        {"a cloud-owned device refused for lack of descriptors",
         [](ConnectionLives& t, LogCapture&, PyraChannel*& x, std::atomic<bool>&) {
             WithoutDescriptorsForAChannel(
                 [&t] { t.m_mgr->processCloudOwnedDeviceRequest(OwnedList({4}), false); });
             EXPECT_FALSE(PyraChannel::ChannelExists("dev-4"));
             x = t.Registered("dev-4");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        std::atomic<bool> closeReturned{false};
        std::atomic<int> heldInDisposer{-1};
        std::atomic<bool> closeReturnedInDisposer{false};
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.givenBack.clear();
            host.inDisposer = [&](PyraChannel* c) {
                PyraHeldObjects& table = PyraHeldObjects::Get();
                std::lock_guard<std::mutex> held(table.lock());
                heldInDisposer = table.heldLocked(c) ? 1 : 0;
                closeReturnedInDisposer = closeReturned.load();
            };
        }
        PyraChannel* x = nullptr;
        row.giveBack(*this, log, x, closeReturned);
        EXPECT_TRUE(host.waitFor([&] { return heldInDisposer.load() >= 0; }));
        EXPECT_EQ(1, heldInDisposer.load()) << "the object left the library's table before its disposer ran";
        EXPECT_FALSE(closeReturnedInDisposer) << "the host's close returned before the object's disposer ran";
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.inDisposer = nullptr;
            host.oneObjectPerCid = false;
        }
        m_mgr->deleteLumaflowTransport_FN();
    }
}

// A host's call that uses the library's run, held in a log line of its own
// (in the host's log callback on the host's thread) while DeInit runs on
// another host thread: DeInit deletes the cloud manager only once the call
// let go of it, and the calls after find no library.
struct HeldHostLine {
    static HeldHostLine& Get()
    {
        static HeldHostLine& line = *new HeldHostLine;
        return line;
    }
    static int Sink(int, const char* text, int len)
    {
        HeldHostLine& held = Get();
        const std::string piece(text, static_cast<size_t>(len));
        held.lines.add(piece);
        if (piece.find(held.at) != std::string::npos && held.armed.exchange(false))
            held.gate.arriveAndWait();
        return 0;
    }
    bool logged(const std::string& text)
    {
        for (const std::string& line : lines.items())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    Recorder<std::string> lines;
    std::string at;
    std::atomic<bool> armed{false};
    WindowGate gate;
};

TEST_F(ConnectionLives, DeInitWaitsForTheHostsCallsUsingTheLibrary)
{
    const struct Row {
        const char* call;
        const char* line;  // the call's own line, logged with no lock of the library held
        void (*make)(PyraChannel& c);
    } rows[] = {
        {"SendPayloadAsync", "issueQuillonAncillaryTelemetry jsonReader.parse failed",
         [](PyraChannel& c) { c.SendPayloadAsync("not a text the cloud reads"); }},
    };
    HeldHostLine& held = HeldHostLine::Get();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        // DeInit ends the logger it finds: one of the library's own kind.
        PyraSdk_sub* logger = new PyraSdk_sub();
        logger->set_PyraLogLevel(PYRA_LOG_DEBUG);
        PyraHostCallbacks callbacks;
        callbacks.log = &HeldHostLine::Sink;
        PyraSetHostCallbacks(callbacks);
        PyraSetLogger(logger);
        held.lines.clear();
        held.gate.reset();
        held.at = row.line;
        held.armed = true;
        LifeChannel object("Room1.call");
        Actor call(row.call, [&] { row.make(object); });
        ASSERT_TRUE(held.gate.waitReached());
        std::atomic<bool> deinitReturned{false};
        QuillonMgr* mgr = m_mgr.release();  // the library's now: DeInit deletes it
        (void)mgr;
        Actor deinit("DeInit", [&] {
            PyraConnected_DeInit();
            deinitReturned = true;
        });
        ASSERT_TRUE(WaitUntil(
            [&] {
                return deinitReturned.load() || held.logged("waits for the host's calls") ||
                       held.logged("~QuillonMgr");
            },
            30000));
        EXPECT_FALSE(held.logged("~QuillonMgr")) << "DeInit deleted the cloud manager while a host's call used it";
        held.gate.release();
        call.finish();
        deinit.finish();
        EXPECT_TRUE(deinitReturned);
        // No library now: the documented answers.
        EXPECT_EQ(3, object.SendPayloadAsync(R"({"Device":{}})"));
        EXPECT_FALSE(object.sendGetFullPayloadRequest());
        EXPECT_FALSE(PyraChannel::ChannelExists("Room1.call"));
        EXPECT_EQ(nullptr, getTransportHandle());
    }
}

// DeInit ends the run before it ends the cloud manager: a host's call from
// a callback DeInit runs meanwhile (the disposer of an object it gives back
// at the transport's end, on DeInit's own thread) finds no library and
// answers so, and DeInit returns.
TEST_F(ConnectionLives, ACallFromACallbackDeInitRunsFindsNoLibrary)
{
    LifeHost& host = LifeHost::Get();
    OpenOwned({3});
    std::atomic<int> sent{-1};
    std::atomic<bool> exists{true};
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        host.inDisposer = [&](PyraChannel* c) {
            sent = c->SendPayloadAsync(R"({"Device":{}})");
            exists = PyraChannel::ChannelExists("dev-3");
        };
    }
    m_mgr.release();  // the library's now: DeInit deletes it
    BoundedCall("DeInit", 30, [] { return PyraConnected_DeInit(); });
    EXPECT_EQ(3, sent.load()) << "a call during DeInit reached the manager DeInit ends";
    EXPECT_FALSE(exists);
}

// The column of the library's other callbacks: a close asked
// inside a callback of the library that runs off a hub thread (the disposer
// on the transport's thread; a send confirmation, the status, log and clock
// callbacks on a thread that is no hub thread) of a device whose handler
// waits until that callback returned: it never waits for the handler, and
// the object comes back once, after its thread ended.
TEST_F(ConnectionLives, ACloseFromALibraryCallbackOffAHubThreadNeverWaitsForAHandler)
{
    LifeHost& host = LifeHost::Get();
    PyraSdk_sub logger;
    logger.set_PyraLogLevel(PYRA_LOG_DEBUG);
    PyraHostCallbacks callbacks;
    callbacks.log = &LifeHost::Log;
    callbacks.getTimeOfDay = &LifeHost::Clock;
    PyraSetHostCallbacks(callbacks);
    PyraSetLogger(&logger);
    const struct Row {
        const char* callback;
        // The log line at which the log callback closes (empty: the clock
        // callback closes; nullptr: the disposer).
        const char* line;
        // Runs the callback, on a thread of its own.
        void (*run)(ConnectionLives& t);
    } rows[] = {
        // dev-1's handler closes its own channel: dev-1 comes back on the
        // transport's thread, to the disposer.
        {"the disposer", nullptr,
         [](ConnectionLives& t) {
             {
                 std::lock_guard<EndedMutex> hold(LifeHost::Get().lock);
                 LifeHost::Get().onCall["dev-1"] = CloseIt;
             }
             t.m_hub->callMethod("dev-1", "cloud", "c", R"({"Stype":"Command"})");
         }},
        // A message of dev-1 waits while dev-1's thread is held in its
        // handler; the host closes dev-1 and the message is confirmed as
        // failed on the host's thread.
        {"a send confirmation", "SendStatusCallbackFunction ERROR",
         [](ConnectionLives& t) {
             t.HoldNextCall("dev-1", "dev-1", [](PyraChannel&) {});
             PyraChannel* one = t.Registered("dev-1");
             ASSERT_NE(nullptr, one);
             ASSERT_TRUE(one->sendGetFullPayloadRequest());
             one->CloseChannel();
         }},
        {"the status callback", "ConnectionStatusCallback result[0]",
         [](ConnectionLives& t) { t.Transport().ConnectionStatusCallback(0, IOTHUB_REASON_CONNECTION_OK); }},
        {"the log callback", "a line for the host",
         [](ConnectionLives&) { PYRA_LOG(PYRA_LOG_ERROR, "%s", "a line for the host"); }},
        {"the clock callback", "", [](ConnectionLives&) { PyraWallNow(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.callback);
        Reconnect();
        ASSERT_TRUE(MainChannelUp());
        host.gate.reset();
        OpenOwned({1, 2});
        PyraChannel* two = Registered("dev-2");
        ASSERT_NE(nullptr, two);
        std::atomic<bool> callbackReturned{false};
        std::atomic<bool> sawCallbackReturn{false};
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            // dev-2's handler waits (bounded) for the callback to return.
            host.onCall["dev-2"] = [&](PyraChannel&) {
                sawCallbackReturn = WaitUntil([&] { return callbackReturned.load(); }, 5000);
            };
        }
        m_hub->callMethod("dev-2", "cloud", "w", R"({"Stype":"Command"})");
        ASSERT_TRUE(host.waitFor([&] { return host.inHandler[two] > 0; }));
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            std::function<void()> close = [&] {
                two->CloseChannel();
                callbackReturned = true;
            };
            if (row.line == nullptr)
                host.inDisposer = [close](PyraChannel*) { close(); };
            else {
                host.inCallback = close;
                host.actAtLine = row.line;
            }
        }
        {
            Actor callback(row.callback, [&] { row.run(*this); });
            EXPECT_TRUE(WaitUntil([&] { return callbackReturned.load(); }, 30000));
            host.gate.release();
        }
        EXPECT_TRUE(host.waitFor([&] { return host.givenBack[two] > 0; }));
        EXPECT_TRUE(sawCallbackReturn) << "the close in " << row.callback << " waited for the handler";
        m_mgr->deleteLumaflowTransport_FN();
        EXPECT_EQ(1, host.givenBackCount(two));
    }
    PyraSetLogger(nullptr);
    PyraSetHostCallbacks(PyraHostCallbacks());
}

// A handler's close and a registration again, many times over: no thread
// and no descriptor is left behind.
TEST_F(ConnectionLives, HandlersClosesAndRegistrationsKeepThreadsAndDescriptorsFlat)
{
    LifeHost& host = LifeHost::Get();
    PyraChannel* x = NewAncillary();
    Register(x);
    int threads = -1;
    size_t descriptors = 0;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        const size_t ends = Ends() + 1;
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.onCall["Room1.proj"] = CloseIt;
        }
        ASSERT_TRUE(Call({"dev-5"}, "r" + std::to_string(round), R"({"Stype":"Command"})", 1)) << round;
        ASSERT_TRUE(WaitUntil([] { return !PyraChannel::ChannelExists("Room1.proj"); }, 30000));
        // Its thread joined and the object the host's again.
        ASSERT_TRUE(host.waitFor([&] { return host.inHandler[x] == 0; }));
        Register(x, ends);
        // Counted once the library let go of the closed connection (joined
        // its thread, closed its descriptors): the new one is its only hold.
        ASSERT_TRUE(WaitUntil([&] { return PyraHeldObjects::Get().holdsOf(x) == 1; }, 30000));
        if (round == 10) {
            threads = ThreadCountAtStart();
            descriptors = OpenDescriptorCount();
        }
    }
    EXPECT_EQ(threads, ThreadCountAfterJoins(threads));
    EXPECT_EQ(descriptors, OpenDescriptorCount());
    EXPECT_EQ(0, host.givenBackCount(x));
}

}  // namespace
