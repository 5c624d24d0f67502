// PyraConnected_Init and PyraConnected_DeInit with the cloud manager, the
// state-machine project and the status reporter: every thread started and
// joined, twice in a row.
#include "pyrasdk/include/PyraSdk.h"

#include "CloudPeers.h"
#include "JsonText.h"
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraConfig.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraStatusMgr.h"
#include "pyrasdk/PyraStmProject.h"
#include "support/Recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

struct LifecycleHost {
    static LifecycleHost*& Current()
    {
        static LifecycleHost* h = nullptr;
        return h;
    }
    static int Apply(const char* json, int len) { return Current()->Add(json, len, true); }
    static int Retrieve(const char* json, int len) { return Current()->Add(json, len, false); }
    int Add(const char* json, int len, bool apply)
    {
        (apply ? applied : retrieved).add(std::string(json, static_cast<size_t>(len)));
        return 0;
    }
    // Waits until a text of the kind holds part.
    bool WaitFor(bool apply, const std::string& part)
    {
        return (apply ? applied : retrieved)
            .waitFor([&](const std::vector<std::string>& texts) { return AnyHolds(texts, part); },
                     std::chrono::seconds(20));
    }
    void Clear()
    {
        applied.clear();
        retrieved.clear();
    }
    Recorder<std::string> applied;
    Recorder<std::string> retrieved;
};

int DeInitBounded()
{
    auto done = std::async(std::launch::async, [] { return PyraConnected_DeInit(); });
    EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
    return done.get();
}

TEST(PyraLifecycle, InitStartsEverythingAndDeInitJoinsIt)
{
    LifecycleHost host;
    LifecycleHost::Current() = &host;
    unsigned char token[] = {1, 2, 3};
    PYRASDK_MODULE_CONFIG_STRUCT config = {};
    config.szCloudUrl = "https://fcs.example/";
    config.szCertPath = "/etc/ssl/certs/ca-certificates.crt";
    config.bQuillonEnabled = 1;
    config.szDeviceToken = token;
    config.nDeviceTokenLen = sizeof token;
    config.pApplyFun = LifecycleHost::Apply;
    config.pRetrieveFun = LifecycleHost::Retrieve;
    config.nLogLevel = 2;
    for (int round = 0; round < 2; ++round) {
        host.Clear();
        ASSERT_EQ(0, PyraConnected_Init(&config)) << round;
        ASSERT_NE(nullptr, g_pQlnMgr);
        ASSERT_NE(nullptr, PyraStatusReporter());
        EXPECT_TRUE(g_pQlnMgr->connectionEnabled.load());
        // The forced first report of the status thread.
        EXPECT_TRUE(host.WaitFor(true, "\"CertificatePath\":\"/etc/ssl/certs/ca-certificates.crt\"")) << round;
        EXPECT_TRUE(host.WaitFor(true, "\"Version\":\"3.8.2\"")) << round;
        // The state machine started from its first event and asks the host.
        EXPECT_TRUE(host.WaitFor(false, "{\"Device\":{\"DeviceInfo\":{}}}")) << round;
        EXPECT_EQ(0, PyraSdkCommandHandler("{\"dumpstatemachine\":0}", 22));
        EXPECT_EQ(0, PyraSdkCommandHandler("{\"setsdkstatusmgrdebuglevel\":3}", 31));
        EXPECT_EQ(0, DeInitBounded()) << round;
        EXPECT_EQ(nullptr, g_pQlnMgr);
        EXPECT_EQ(nullptr, PyraStatusReporter());
        EXPECT_EQ("OFFLINE", QllnStMachProGetConnectionStatus());
        EXPECT_EQ(-1, QllnStMachProSendEvent(QUILLN_READ_CS_DB_EVENT, 0, 0, nullptr));
    }
    EXPECT_EQ(0, PyraConnected_DeInit());
    EXPECT_EQ(-1, PyraSdkCommandHandler("{\"setsdkstatusmgrdebuglevel\":3}", 31));
    LifecycleHost::Current() = nullptr;
}

// Channels and HTTPS requests read the proxy options on threads of their own
// while the host may set them again: each read sees one whole setting.
TEST(PyraLifecycle, ProxyOptionsReadWhileTheHostSetsThem)
{
    const int kRounds = 2000;
    std::atomic<bool> done{false};
    std::thread host([&] {
        PYRASDK_PROXY_OPTIONS_STRUCT p;
        memset(&p, 0, sizeof p);
        for (int i = 0; i < kRounds; ++i) {
            const int len = 1 + i % 200;
            memset(p.szProxyHost, 'h', static_cast<size_t>(len));
            p.szProxyHost[len] = '\0';
            p.nProxyPort = len;
            EXPECT_EQ(0, PyraConnected_SetProxyOptions(&p));
        }
        done = true;
    });
    int reads = 0;
    while (!done || reads == 0) {
        PYRASDK_PROXY_OPTIONS_STRUCT seen;
        if (PyraProxyOptions(seen)) {
            EXPECT_EQ(seen.nProxyPort, static_cast<int>(strlen(seen.szProxyHost)));
            ++reads;
        }
    }
    host.join();
    EXPECT_EQ(0, PyraConnected_DeInit());
    PYRASDK_PROXY_OPTIONS_STRUCT after;
    EXPECT_FALSE(PyraProxyOptions(after));
}

// A configuration whose first contact is refused at once, on loopback.
PYRASDK_MODULE_CONFIG_STRUCT LoopbackConfig(const unsigned char* token, int tokenLen)
{
    PYRASDK_MODULE_CONFIG_STRUCT config = {};
    config.szCloudUrl = "https://127.0.0.1:1/";
    config.szCertPath = "/etc/ssl/certs/ca-certificates.crt";
    config.bQuillonEnabled = 1;
    config.szDeviceToken = token;
    config.nDeviceTokenLen = tokenLen;
    config.pApplyFun = LifecycleHost::Apply;
    config.pRetrieveFun = LifecycleHost::Retrieve;
    config.nLogLevel = 2;
    return config;
}

// No thread can be started: Init says so, leaves nothing running and stays
// callable; the next Init starts everything.
TEST(PyraLifecycle, InitFailsWhenItsThreadsCannotStart)
{
    LifecycleHost host;
    LifecycleHost::Current() = &host;
    const unsigned char token[] = {1, 2, 3};
    const PYRASDK_MODULE_CONFIG_STRUCT config = LoopbackConfig(token, sizeof token);
    // Every new thread asks for a stack far larger than memory: three
    // quarters of the address space, on 32 bits as on 64.
    pthread_attr_t saved, huge;
    ASSERT_EQ(0, pthread_getattr_default_np(&saved));
    ASSERT_EQ(0, pthread_attr_init(&huge));
    ASSERT_EQ(0, pthread_attr_setstacksize(&huge, std::numeric_limits<size_t>::max() / 4 * 3));
    ASSERT_EQ(0, pthread_setattr_default_np(&huge));
    const int rc = PyraConnected_Init(&config);
    ASSERT_EQ(0, pthread_setattr_default_np(&saved));
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(nullptr, g_pQlnMgr);
    EXPECT_EQ(nullptr, PyraStatusReporter());
    EXPECT_FALSE(QllnStMachProRunning());
    EXPECT_EQ(-1, PyraConnected_Event("{}", 2));

    ASSERT_EQ(0, PyraConnected_Init(&config));
    EXPECT_TRUE(QllnStMachProRunning());
    EXPECT_TRUE(host.WaitFor(false, "{\"Device\":{\"DeviceInfo\":{}}}"));
    EXPECT_EQ(0, DeInitBounded());
    LifecycleHost::Current() = nullptr;
}

// A device token is kept when it has 1 to 4095 bytes; any other length is a
// rejected configuration (-2, as a missing token is): nothing is made, and
// a later Init starts afresh.
TEST(PyraLifecycle, InitKeepsATokenOf1To4095BytesAndRejectsAnyOther)
{
    LifecycleHost host;
    LifecycleHost::Current() = &host;
    static const unsigned char kBig[4096] = {7};
    const struct {
        int length;
        int result;
    } rows[] = {{-5, -2}, {0, -2}, {4096, -2}, {std::numeric_limits<int>::max(), -2}, {1, 0}, {4095, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        const PYRASDK_MODULE_CONFIG_STRUCT config = LoopbackConfig(kBig, row.length);
        ASSERT_EQ(row.result, PyraConnected_Init(&config));
        if (row.result != 0) {
            EXPECT_EQ(nullptr, PyraCurrentConfig());
            EXPECT_EQ(nullptr, g_pQlnMgr);
            EXPECT_EQ(-1, PyraConnected_Event("{}", 2));
            continue;
        }
        ASSERT_NE(nullptr, PyraCurrentConfig());
        EXPECT_EQ(static_cast<size_t>(row.length), PyraCurrentConfig()->deviceToken.size());
        EXPECT_EQ(0, DeInitBounded());
    }
    LifecycleHost::Current() = nullptr;
}

// A host whose log callback calls Init and DeInit (on the first line it
// gets): both are refused with -1 and a log line instead of waiting for good
// for the callback they are called from; the library runs on.
struct CallingLogHost {
    static CallingLogHost*& Current()
    {
        static CallingLogHost* h = nullptr;
        return h;
    }
    static int Log(int, const char* text, int len)
    {
        CallingLogHost* h = Current();
        h->lines.add(std::string(text, static_cast<size_t>(len)));
        if (!h->called.exchange(true)) {
            h->initResult = PyraConnected_Init(h->config);
            h->deInitResult = PyraConnected_DeInit();
        }
        return 0;
    }
    const PYRASDK_MODULE_CONFIG_STRUCT* config = nullptr;
    std::atomic<bool> called{false};
    std::atomic<int> initResult{0};
    std::atomic<int> deInitResult{0};
    Recorder<std::string> lines;
};

TEST(PyraLifecycle, InitAndDeInitFromTheLogCallbackAreRefused)
{
    LifecycleHost host;
    LifecycleHost::Current() = &host;
    CallingLogHost logHost;
    CallingLogHost::Current() = &logHost;
    const unsigned char token[] = {1, 2, 3};
    PYRASDK_MODULE_CONFIG_STRUCT config = LoopbackConfig(token, sizeof token);
    config.pLogFun = CallingLogHost::Log;
    logHost.config = &config;
    // Run apart: a call that waits for itself never returns.
    auto init = std::make_shared<std::promise<int>>();
    std::future<int> initDone = init->get_future();
    std::thread([init, &config] { init->set_value(PyraConnected_Init(&config)); }).detach();
    if (initDone.wait_for(std::chrono::seconds(20) * WaitScale()) != std::future_status::ready) {
        ADD_FAILURE() << "PyraConnected_Init called from its own log callback never returned";
        std::_Exit(1);
    }
    EXPECT_EQ(0, initDone.get());
    EXPECT_TRUE(logHost.called);
    EXPECT_EQ(-1, logHost.initResult);
    EXPECT_EQ(-1, logHost.deInitResult);
    for (const char* line : {"PyraConnected_Init: called from the host's log callback, refused.",
                             "PyraConnected_DeInit: called from the host's log callback, refused."})
        EXPECT_TRUE(AnyHolds(logHost.lines.items(), line)) << line;
    EXPECT_TRUE(QllnStMachProRunning());
    EXPECT_TRUE(host.WaitFor(false, "{\"Device\":{\"DeviceInfo\":{}}}"));
    EXPECT_EQ(0, DeInitBounded());
    CallingLogHost::Current() = nullptr;
    LifecycleHost::Current() = nullptr;
}

// Init and DeInit from a host callback are refused with a line at error
// level: a level that lets errors through shows it, every negative one
// (down to INT_MIN) shows nothing, as for every other line.
Recorder<std::string>& RefusalLines()
{
    static Recorder<std::string> lines;
    return lines;
}
int RecordRefusalLine(int, const char* text, int len)
{
    RefusalLines().add(std::string(text, static_cast<size_t>(len)));
    return 0;
}

TEST(PyraLifecycle, TheRefusalLineAsksTheLevel)
{
    const struct {
        int level;
        size_t lines;
    } rows[] = {{3, 2}, {-1, 0}, {INT_MIN, 0}};
    LifecycleHost host;
    LifecycleHost::Current() = &host;
    const unsigned char token[] = {1, 2, 3};
    PYRASDK_MODULE_CONFIG_STRUCT config = LoopbackConfig(token, sizeof token);
    config.pLogFun = RecordRefusalLine;
    config.nLogLevel = 3;
    ASSERT_EQ(0, PyraConnected_Init(&config));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        const std::string level = "{\"setdebuglevel\":" + std::to_string(row.level) + "}";
        ASSERT_EQ(0, PyraSdkCommandHandler(level.data(), static_cast<int>(level.size())));
        RefusalLines().clear();
        std::thread([] {
            PyraHostCall call("clock");  // as the host's clock callback is called
            EXPECT_EQ(-1, PyraConnected_DeInit());
            EXPECT_EQ(-1, PyraConnected_Init(nullptr));
        }).join();
        size_t refusals = 0;
        for (const std::string& line : RefusalLines().items())
            refusals += line.find("callback, refused.") != std::string::npos ? 1 : 0;
        EXPECT_EQ(row.lines, refusals);
    }
    EXPECT_EQ(0, DeInitBounded());
    LifecycleHost::Current() = nullptr;
}

// A host's command thread logs; its log callback calls PyraConnected_Event
// while the main thread's DeInit is about to stop taking log lines (held
// there until then): both calls return.
struct EventInLogHost {
    static EventInLogHost*& Current()
    {
        static EventInLogHost* h = nullptr;
        return h;
    }
    static thread_local bool t_commandThread;
    static int Log(int, const char*, int)
    {
        EventInLogHost* h = Current();
        if (!t_commandThread || h->called.exchange(true))
            return 0;
        std::unique_lock<std::mutex> hold(h->lock);
        h->inside = true;
        h->changed.notify_all();
        h->changed.wait(hold, [h] { return h->deInitStopping; });
        hold.unlock();
        h->eventResult = PyraConnected_Event("{}", 2);
        return 0;
    }
    static void BeforeLogStop()
    {
        EventInLogHost* h = Current();
        std::lock_guard<std::mutex> hold(h->lock);
        h->deInitStopping = true;
        h->changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool deInitStopping = false;
    std::atomic<bool> called{false};
    std::atomic<int> eventResult{0};
};
thread_local bool EventInLogHost::t_commandThread = false;

TEST(PyraLifecycle, EventFromTheLogCallbackWhileDeInitStopsTheLog)
{
    LifecycleHost host;
    LifecycleHost::Current() = &host;
    EventInLogHost logHost;
    EventInLogHost::Current() = &logHost;
    const unsigned char token[] = {1, 2, 3};
    PYRASDK_MODULE_CONFIG_STRUCT config = LoopbackConfig(token, sizeof token);
    config.pLogFun = EventInLogHost::Log;
    config.nLogLevel = 3;  // the command's line
    ASSERT_EQ(0, PyraConnected_Init(&config));
    PyraSetBeforeLogStopHook(EventInLogHost::BeforeLogStop);
    // Run apart: calls that wait for each other never return.
    auto command = std::make_shared<std::promise<int>>();
    std::future<int> commandDone = command->get_future();
    std::thread([command] {
        EventInLogHost::t_commandThread = true;
        command->set_value(PyraSdkCommandHandler("{\"other\":1}", 11));
    }).detach();
    {
        std::unique_lock<std::mutex> hold(logHost.lock);
        ASSERT_TRUE(logHost.changed.wait_for(hold, std::chrono::seconds(20) * WaitScale(),
                                             [&] { return logHost.inside; }));
    }
    auto deInit = std::make_shared<std::promise<int>>();
    std::future<int> deInitDone = deInit->get_future();
    std::thread([deInit] { deInit->set_value(PyraConnected_DeInit()); }).detach();
    const auto limit = std::chrono::seconds(20) * WaitScale();
    if (deInitDone.wait_for(limit) != std::future_status::ready ||
        commandDone.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "DeInit and PyraConnected_Event from the log callback wait for each other";
        std::_Exit(1);
    }
    EXPECT_EQ(0, deInitDone.get());
    EXPECT_EQ(-1, commandDone.get());
    EXPECT_EQ(-1, logHost.eventResult);  // the agent was gone
    PyraSetBeforeLogStopHook(nullptr);
    EventInLogHost::Current() = nullptr;
    LifecycleHost::Current() = nullptr;
}

// The five debugging commands, without the library and with it running (no
// hub yet, so no transport to ask about a channel).
TEST(PyraLifecycle, DebugCommands)
{
    struct Row {
        std::string json;
        int idle;     // result before Init
        int running;  // result after Init
    };
    const Row rows[] = {
        {R"({"setdebuglevel":6})", -1, 0},
        {R"({"setdebuglevel":"5"})", -1, -1},
        {R"({"setdebuglevel":8})", -1, -1},  // not a level: not acted on
        {R"({"dumpstatemachine":0})", 0, 0},
        {R"({"dumpstatemachine":null})", 0, 0},
        {R"({"sendstatemachineevent":99})", -1, 0},
        {R"({"sendstatemachineevent":"99"})", -1, -1},
        {R"({"setsdkstatusmgrdebuglevel":3})", -1, 0},
        {R"({"setsdkstatusmgrdebuglevel":true})", -1, -1},
        {R"({"slotdeviceCombiInfo":"dev-1"})", -1, -1},
        {R"({"slotdeviceCombiInfo":7})", -1, -1},
        {R"({"setdebuglevel":"x","dumpstatemachine":1})", 0, 0},
        {R"({"other":1})", -1, -1},
        {R"([{"dumpstatemachine":0}])", -1, -1},
        {R"({"dumpstatemachine":)", -1, -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.idle, PyraSdkCommandHandler(row.json.data(), static_cast<int>(row.json.size()))) << row.json;
    EXPECT_EQ(-1, PyraSdkCommandHandler(nullptr, 0));

    LifecycleHost host;
    LifecycleHost::Current() = &host;
    const unsigned char token[] = {1, 2, 3};
    const PYRASDK_MODULE_CONFIG_STRUCT config = LoopbackConfig(token, sizeof token);
    ASSERT_EQ(0, PyraConnected_Init(&config));
    {
        EventTap tap;
        for (const Row& row : rows)
            EXPECT_EQ(row.running, PyraSdkCommandHandler(row.json.data(), static_cast<int>(row.json.size())))
                << row.json;
        ASSERT_NE(nullptr, PyraLogger());
        EXPECT_EQ(6, PyraLogger()->logLevel());
        EXPECT_TRUE(tap.waitFor(99));
        // The lowest level a host can pass silences the logger as -1 does.
        const std::string lowest = R"({"setdebuglevel":-2147483648})";
        EXPECT_EQ(0, PyraSdkCommandHandler(lowest.data(), static_cast<int>(lowest.size())));
        EXPECT_EQ(INT_MIN, PyraLogger()->logLevel());
        EXPECT_FALSE(PyraLogWanted(PYRA_LOG_ERROR));
    }
    EXPECT_EQ(0, DeInitBounded());
    LifecycleHost::Current() = nullptr;
}

}  // namespace
