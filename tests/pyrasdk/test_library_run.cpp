// The library's run as the host's calls meet it: Init makes it theirs only
// once the cloud manager is set up; DeInit waits for every call that holds
// it, and for no host-thread close that waits for its object; a close that
// returned leaves no trace on the object's next life.
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraTransport.h"
#include "pyrasdk/include/PyraChannel.h"
#include "pyrasdk/include/PyraSdk.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/HubPeers.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/WindowGate.h"

#include "JsonText.h"
#include "support/Recorder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {


// What the run's moments showed: a host's call on a thread marked to be held
// waits at the gate once it took the run; DeInit's wait for the calls
// holding the run is seen; at Init's moment between making the manager and
// setting it up, the test's act runs.
struct RunMoments {
    static RunMoments& Get()
    {
        static RunMoments& moments = *new RunMoments;
        return moments;
    }
    static bool& HoldHere()
    {
        static thread_local bool here = false;
        return here;
    }
    static void Hook(PyraRunMoment moment)
    {
        RunMoments& m = Get();
        if (moment == PyraRunMoment::Held && HoldHere()) {
            HoldHere() = false;
            m.gate.arriveAndWait();
        } else if (moment == PyraRunMoment::Waits) {
            std::lock_guard<std::mutex> hold(m.lock);
            m.deinitWaits = true;
            m.changed.notify_all();
        } else if (moment == PyraRunMoment::Made && m.atMade) {
            m.atMade();
        }
    }
    // Waits until DeInit's wait was seen or cond holds.
    bool waitDeInitWaitsOr(const std::function<bool()>& cond)
    {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(lock);
                return deinitWaits || cond();
            },
            30000);
    }
    bool sawDeInitWait()
    {
        std::lock_guard<std::mutex> hold(lock);
        return deinitWaits;
    }

    WindowGate gate;
    std::mutex lock;
    std::condition_variable changed;
    bool deinitWaits = false;
    std::function<void()> atMade;
};

class HostChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    void handlePayload(const std::string&) override
    {
        std::function<void(PyraChannel&)> act;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            act.swap(m_onCall);
            ++m_calls;
        }
        if (act)
            act(*this);
    }
    // What the handler does at its next call (once).
    void onNextCall(std::function<void(PyraChannel&)> act)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_onCall = std::move(act);
    }
    int calls()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::function<void(PyraChannel&)> m_onCall;
    int m_calls = 0;
};

// The host's log (DeInit ends the logger it finds, so each row gives it one
// of its own).
Recorder<std::string>& HostLines()
{
    static Recorder<std::string> lines;
    return lines;
}
int HostLog(int, const char* text, int len)
{
    HostLines().add(std::string(text, static_cast<size_t>(len)));
    return 0;
}
bool Logged(const std::string& part)
{
    for (const std::string& line : HostLines().items())
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}
void GiveTheLibraryALogger()
{
    HostLines().clear();
    PyraSdk_sub* logger = new PyraSdk_sub();
    logger->set_PyraLogLevel(PYRA_LOG_DEBUG);
    PyraHostCallbacks callbacks;
    callbacks.log = &HostLog;
    PyraSetHostCallbacks(callbacks);
    PyraSetLogger(logger);
}

// The factory keeps one object per device and the disposer keeps it: the
// objects are the test's.
struct KeptObjects {
    static KeptObjects& Get()
    {
        static KeptObjects& kept = *new KeptObjects;
        return kept;
    }
    static PyraChannel* Factory(const std::string& cid)
    {
        KeptObjects& k = Get();
        std::lock_guard<std::mutex> hold(k.lock);
        std::unique_ptr<HostChannel>& object = k.byCid[cid];
        if (!object)
            object.reset(new HostChannel(cid));
        return object.get();
    }
    static int Disposer(PyraChannel* c)
    {
        KeptObjects& k = Get();
        std::lock_guard<std::mutex> hold(k.lock);
        ++k.back[c];
        k.changed.notify_all();
        return 0;
    }
    int backOf(PyraChannel* c)
    {
        std::lock_guard<std::mutex> hold(lock);
        return back.count(c) != 0 ? back[c] : 0;
    }
    HostChannel* object(const std::string& cid)
    {
        std::lock_guard<std::mutex> hold(lock);
        return byCid[cid].get();
    }
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::unique_ptr<HostChannel>> byCid;
    std::map<PyraChannel*, int> back;
};

class LibraryRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunMoments::Get().deinitWaits = false;
        PyraSetRunHook(&RunMoments::Hook);
    }
    void TearDown() override
    {
        RunMoments::Get().gate.release();
        PyraConnected_DeInit();
        PyraSetRunHook(nullptr);
        PyraChannel_Set_AddCallback(nullptr);
        PyraChannel_Set_RemoveCallback(nullptr);
        PyraSetLogger(nullptr);
        PyraSetHostCallbacks(PyraHostCallbacks());
        KeptObjects& k = KeptObjects::Get();
        std::lock_guard<std::mutex> hold(k.lock);
        k.byCid.clear();
        k.back.clear();
    }
    // A cloud manager, the run's (as Init makes it), with a transport on a
    // broker of the test's when connected.
    void StartRun(bool connected)
    {
        m_mgr = new QuillonMgr(m_ca.caCert().c_str(), nullptr, nullptr);
        PyraStartRun(m_mgr);
        if (!connected)
            return;
        std::vector<std::pair<std::string, std::string>> users = {
            {"main-cid", "mainKey0"}, {"hub", "hub-key"}, {"dev-3", "devKey03"}, {"dev-5", "devKey05"}};
        m_broker.reset(new Broker(m_ca, users));
        ASSERT_TRUE(m_broker->start());
        m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
        ASSERT_TRUE(m_hub->subscribed());
        ASSERT_EQ(0, m_mgr->connectToQuillon("main-cid", "mainKey0", m_broker->uri()));
    }
    static Json::Value OwnedList(int n)
    {
        const std::string d = std::to_string(n);
        return Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":[{"DeviceRegistration":{"Cid":"dev-)" + d +
                     R"(","Key":"devKey0)" + d +
                     R"(","Uri":"hub","IoTHeartbeatInterval":5},"DeviceInfo":{"Model":"Cam","Category":""}}]}})");
    }
    // A call on the device's connection that reached the handler of x,
    // made once the device's nth connection logged in at the hub and every
    // earlier one left it (the hub then routes it to the open one).
    bool CallReaches(HostChannel* x, const std::string& cid, size_t nth, const std::string& rid)
    {
        const bool onlyNewest =
            m_broker->logins().waitFor([&](const std::vector<HubLogin>& v) {
                return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const HubLogin& l) {
                           return l.cid == cid && l.code == 0;
                       })) >= nth;
            }) &&
            m_broker->ends().waitFor([&](const std::vector<HubEnd>& v) {
                return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const HubEnd& e) {
                           return e.cid == cid;
                       })) + 1 >= nth;
            });
        if (!onlyNewest || !m_broker->waitMethodsReady(cid, 30000))
            return false;
        const int before = x->calls();
        m_hub->callMethod(cid, "cloud", rid, R"({"Stype":"Command"})");
        return WaitUntil([&] { return x->calls() > before; }, 30000);
    }

    TempRoot m_root{"pyrarun"};  // the library's flag files
    TestCa m_ca;
    QuillonMgr* m_mgr = nullptr;  // the library's: DeInit deletes it
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<HubClient> m_hub;
};

// Each host call that uses the run (a close ends its object through the
// library's table, whatever the run does), held while it holds it, and DeInit on
// another thread: DeInit ends the run (new calls find no library), waits
// for the held call, and deletes the manager and returns only once it let go.
TEST_F(LibraryRun, DeInitWaitsForEveryHostCallHoldingTheRun)
{
    const struct Row {
        const char* call;
        void (*make)(PyraChannel& c);
    } rows[] = {
        {"ChannelExists", [](PyraChannel& c) { PyraChannel::ChannelExists(c.getChannelID()); }},
        {"sendGetFullPayloadRequest", [](PyraChannel& c) { c.sendGetFullPayloadRequest(); }},
        {"getTransportHandle", [](PyraChannel&) { getTransportHandle(); }},
        {"OpenChannelAsync", [](PyraChannel& c) { c.OpenChannelAsync(R"({"Device":{}})"); }},
        {"SendPayloadAsync", [](PyraChannel& c) { c.SendPayloadAsync(R"({"Device":{}})"); }},
    };
    RunMoments& moments = RunMoments::Get();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        {
            std::lock_guard<std::mutex> hold(moments.lock);
            moments.deinitWaits = false;
        }
        moments.gate.reset();
        StartRun(false);
        HostChannel object("Room1.call");
        BoundedThread call(row.call, 30, [&] {
            RunMoments::HoldHere() = true;
            row.make(object);
        });
        ASSERT_TRUE(moments.gate.waitReached()) << "the call never took the run";
        std::atomic<bool> deinitReturned{false};
        BoundedThread deinit("DeInit", 30, [&] {
            PyraConnected_DeInit();
            deinitReturned = true;
        });
        EXPECT_TRUE(moments.waitDeInitWaitsOr([&] { return deinitReturned.load(); }))
            << "DeInit neither waited nor returned";
        EXPECT_TRUE(moments.sawDeInitWait()) << "DeInit went on while a host's call held the run";
        EXPECT_FALSE(deinitReturned) << "DeInit returned while a host's call held the run";
        // The run has ended: a new call finds no library.
        EXPECT_EQ(3, object.SendPayloadAsync(R"({"Device":{}})"));
        EXPECT_FALSE(PyraChannel::ChannelExists("Room1.call"));
        moments.gate.release();
        call.finish();
        deinit.finish();
        EXPECT_TRUE(deinitReturned);
        EXPECT_EQ(nullptr, g_pQlnMgr);
    }
}

// Init makes the cloud manager the run's only once it is set up: a host's
// call on another thread between its making and its setting up finds no
// library, and one after Init finds it.
TEST_F(LibraryRun, InitPublishesTheCloudManagerOnlyOnceItIsSetUp)
{
    HostChannel object("Room1.call");
    std::atomic<int> sentMeanwhile{-1};
    RunMoments::Get().atMade = [&] {
        BoundedCall("a host's call during Init", 30, [&] {
            sentMeanwhile = object.SendPayloadAsync(R"({"Device":{}})");
            return 0;
        });
    };
    unsigned char token[] = {1, 2, 3};
    PYRASDK_MODULE_CONFIG_STRUCT config = {};
    config.szCloudUrl = "https://fcs.example/";
    config.szCertPath = "/etc/ssl/certs/ca-certificates.crt";
    config.bQuillonEnabled = 1;
    config.szDeviceToken = token;
    config.nDeviceTokenLen = sizeof token;
    config.nLogLevel = 2;
    ASSERT_EQ(0, PyraConnected_Init(&config));
    RunMoments::Get().atMade = nullptr;
    EXPECT_EQ(3, sentMeanwhile.load()) << "a host's call found the cloud manager before Init had set it up";
    EXPECT_EQ(0, object.SendPayloadAsync(R"({"Device":{}})")) << "after Init a host's call finds no library";
    EXPECT_EQ(0, BoundedCall("DeInit", 30, [] { return PyraConnected_DeInit(); }));
}

// A host thread's close that waits for its object (its handler closed it
// and still runs) while DeInit runs on another thread: the close waits
// outside the run, so DeInit neither waits for it nor holds it up; the
// object goes back once its handler returned, and both return.
TEST_F(LibraryRun, AHostThreadsCloseWaitingForItsObjectDoesNotHoldDeInit)
{
    StartRun(true);
    HostChannel* x = new HostChannel("Room1.proj");
    WindowGate handler;
    x->onNextCall([&handler](PyraChannel& self) {
        self.CloseChannel();
        handler.arriveAndWait();
    });
    m_mgr->withTransport([&](LumaflowTransport& t) { t.AddPendingChannel(x, true); });
    m_mgr->processADFCSRegisterResponse(Parse(R"({"Devices":[{"RegistrationId":"proj",
        "ParentInfo":{"ProgramLocation":"Room1"},"FcsResponse":{"Status":0,"Cid":"dev-5","Key":"devKey05",
        "IoTHeartbeatInterval":5}}]})"));
    ASSERT_TRUE(PyraChannel::ChannelExists("Room1.proj"));
    ASSERT_TRUE(m_broker->waitMethodsReady("dev-5"));
    m_hub->callMethod("dev-5", "cloud", "hold", R"({"Stype":"Command"})");
    ASSERT_TRUE(handler.waitReached());
    GiveTheLibraryALogger();
    std::atomic<bool> closeReturned{false}, deinitReturned{false};
    BoundedThread close("the host's close", 60, [&] {
        x->CloseChannel();
        closeReturned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return Logged("CloseChannel: waits for the object's handler calls under way"); },
                          30000));
    BoundedThread deinit("DeInit", 60, [&] {
        PyraConnected_DeInit();
        deinitReturned = true;
    });
    // DeInit went past the run's end to the transport's, where the handler
    // still runs.
    EXPECT_TRUE(RunMoments::Get().waitDeInitWaitsOr([&] { return Logged("~QuillonMgr: call"); }));
    EXPECT_FALSE(RunMoments::Get().sawDeInitWait()) << "DeInit waited for a host's close that waits for its object";
    EXPECT_FALSE(closeReturned) << "the host's close returned while its object's handler ran";
    handler.release();
    close.finish();
    deinit.finish();
    EXPECT_TRUE(closeReturned);
    EXPECT_TRUE(deinitReturned);
    delete x;  // the host's again
}

// A cloud-owned object the host closed from a host thread, whose close
// returned, and which the factory returns again when the cloud names the
// device next (a list, or a recovery's replace): a new life, opened and
// served, given back again at the transport's end.
TEST_F(LibraryRun, AnObjectTheFactoryReturnsAfterTheHostsCloseReturnedLivesAgain)
{
    const struct Row {
        const char* what;
        bool replace;
    } rows[] = {{"a list", false}, {"a recovery's replace", true}};
    PyraChannel_Set_AddCallback(&KeptObjects::Factory);
    PyraChannel_Set_RemoveCallback(&KeptObjects::Disposer);
    StartRun(true);
    KeptObjects& kept = KeptObjects::Get();
    int rid = 0;
    size_t connections = 0;  // of dev-3
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (!m_mgr->hasTransport()) {
            ASSERT_EQ(0, m_mgr->connectToQuillon("main-cid", "mainKey0", m_broker->uri()));
        }
        m_mgr->processCloudOwnedDeviceRequest(OwnedList(3), false);
        HostChannel* x = kept.object("dev-3");
        ASSERT_NE(nullptr, x);
        const int back = kept.backOf(x);
        ASSERT_TRUE(CallReaches(x, "dev-3", ++connections, "r" + std::to_string(++rid)));
        x->CloseChannel();
        EXPECT_EQ(back + 1, kept.backOf(x)) << "the host's close returned before its object went back";
        m_mgr->processCloudOwnedDeviceRequest(OwnedList(3), row.replace);
        ASSERT_TRUE(PyraChannel::ChannelExists("dev-3")) << "the factory's return after the close is refused";
        EXPECT_TRUE(CallReaches(x, "dev-3", ++connections, "r" + std::to_string(++rid)))
            << "the new life is not served";
        m_mgr->deleteLumaflowTransport_FN();
        EXPECT_EQ(back + 2, kept.backOf(x)) << "the new life did not go back at the transport's end";
    }
}

}  // namespace
