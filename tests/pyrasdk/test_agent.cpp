#include "pyrasdk/PyraHostAgent.h"

#include "JsonText.h"
#include "LogCapture.h"
#include "pyrasdk/PyraConfig.h"
#include "pyrasdk/PyraDeviceEvent.h"
#include "pyrasdk/PyraProjectHooks.h"
#include "pyrasdk/include/PyraSdk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

TEST(PyraEnvelopes, RequestTextsToTheHost)
{
    struct Row {
        bool apply;
        int type;
        const char* payload;
        const char* expected;  // "" when nothing is sent
    };
    const Row rows[] = {
        {false, 0, R"([{"Device":{"DeviceInfo":{}}}])",
         "{\"RetrievePayload\":{\"Payload\":[{\"Device\":{\"DeviceInfo\":{}}}],\"PayloadType\":\"PyraSdk_GetDevice\","
         "\"UserInfo\":{\"AccessLevel\":\"Administrator\"},\"Version\":\"1.0\"}}\n"},
        {false, 8, R"([{"b":2,"a":1}])",
         "{\"RetrievePayload\":{\"Payload\":[{\"a\":1,\"b\":2}],\"PayloadType\":\"PyraSdk_GetAncillaryDevice\","
         "\"UserInfo\":{\"AccessLevel\":\"Administrator\"},\"Version\":\"1.0\"}}\n"},
        {false, 0, R"({"Device":{}})", ""},
        {false, 12, R"([1])", ""},
        {true, 2, R"([{"Device":{"Power":"On"}},3])",
         "{\"ApplyPayload\":{\"Payload\":[{\"Device\":{\"Power\":\"On\"}},3],\"PayloadType\":\"PyraCloud_SetLumaflow\","
         "\"UserInfo\":{\"AccessLevel\":\"Administrator\"},\"Version\":\"1.0\"}}\n"},
        {true, 11, R"([{"l":[]}])",
         "{\"ApplyPayload\":{\"Payload\":[{\"l\":[]}],\"PayloadType\":\"PyraCloud_SetCloudOwnedDevices\","
         "\"UserInfo\":{\"AccessLevel\":\"Administrator\"},\"Version\":\"1.0\"}}\n"},
        {true, 2, R"([])", ""},
        {true, 2, R"({"a":1})", ""},
        {true, -1, R"([1])", ""},
    };
    for (const Row& row : rows) {
        Json::Value v = Parse(row.payload);
        std::string text = row.apply ? PyraApplyEnvelope(v, row.type) : PyraRetrieveEnvelope(v, row.type);
        EXPECT_EQ(row.expected, text) << row.payload;
    }
}

// Records what the agent hands to the project thread.
struct AgentRecorder {
    static std::vector<std::string>& Calls()
    {
        static std::vector<std::string> calls;
        return calls;
    }
    static void Add(const std::string& s) { Calls().push_back(s); }
    static void SendEvent(int evnt, const std::string& t) { Add("event " + std::to_string(evnt) + " " + t); }
    static void SendDeviceEvent(DeviceEvent* e)
    {
        Add("device " + std::to_string(e->type()) + " " + e->origin());
        delete e;
    }
    static void Dump(const std::string& t) { Add("dump " + t); }
    static void Rqh(const std::string& target, const std::string& op, const std::string& t)
    {
        Add("rqh " + op + " " + t);
    }
    static void Actions(const std::string& t) { Add("actions " + t); }
    static void Adfcs(const std::string& target, const std::string& op, const std::string& t)
    {
        Add("adfcs " + op + " " + t);
    }
    static void Reboot(int s) { Add("reboot " + std::to_string(s)); }
    static void Progreset(int s) { Add("progreset " + std::to_string(s)); }
};

class HostEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const PyraProjectHooks hooks = {AgentRecorder::SendEvent, AgentRecorder::SendDeviceEvent, AgentRecorder::Dump,
                                               AgentRecorder::Rqh, AgentRecorder::Actions, AgentRecorder::Adfcs,
                                               AgentRecorder::Reboot, AgentRecorder::Progreset};
        PyraSetProjectHooks(&hooks);
        AgentRecorder::Calls().clear();
    }
    void TearDown() override { PyraSetProjectHooks(nullptr); }
};

TEST_F(HostEvents, RoutedToTheProject)
{
    struct Row {
        const char* in;
        std::vector<std::string> out;
    };
    const Row rows[] = {
        {R"({"EventPayload":{"PayloadType":"PyraSdk_GetDevice","Payload":[{"Device":{"A":1}}]}})",
         {"dump {\"Device\":{\"A\":1}}", "event 81 "}},
        {R"({"EventPayload":{"PayloadType":"PyraSdk_GetDevice","Payload":[]}})", {}},
        {R"({"EventPayload":{"PayloadType":"PyraSdk_GetDevice","Payload":[5]}})", {}},
        {R"({"EventPayload":{"PayloadType":"PyraCloud_SetCloudOwned","Payload":[{}]}})", {}},
        {R"({"EventPayload":{"PayloadType":7,"Payload":[{}]}})", {}},
        {R"({"EventPayload":{"Payload":[{}]}})", {}},
        {R"(["EventPayload"])", {}},
        {R"({"EventPayload":{"PayloadType":"PyraSdk_DeviceEvent","Payload":[)"
         R"({"DeviceEvent":{"EventType":"reboot","EventOrigin":"host"}},)"
         R"({"DeviceEvent":{"EventType":"Shutdown"}},)"
         R"({"DeviceEvent":{"EventType":"FirmwareUpgrade","EventData":{"FirmwareUpgradeState":"fwuploading"}}},)"
         R"({"DeviceEvent":{"EventType":"FirmwareUpgrade","EventData":{"FirmwareUpgradeState":"Nope"}}},)"
         R"({"DeviceEvent":{"EventType":"FirmwareUpgrade"}},)"
         R"({"DeviceEvent":{"EventType":"RqhReady"}}]}})",
         {"device 0 host", "device 1 ", "device 2 "}},
        {R"({"EventPayload":{"PayloadType":"PyraSdk_Result","Payload":[{"Actions":[{"Results":[)"
         R"({"StatusId":1,"Path":"p","Property":"q"},{"StatusId":2},{"StatusId":-1,"StatusInfo":"skip"}]}]}]}})",
         {"reboot 90", "progreset 20"}},
        {R"({"EventPayload":{"PayloadType":"PyraCloud_SetLumaflow","Payload":[{"Actions":[{"TargetObject":"t","Results":[]}]}]}})",
         {"actions [{\"Results\":[],\"TargetObject\":\"t\"}]"}},
        {R"({"EventPayload":{"PayloadType":"PyraCloud_GetLogs","Payload":[{"Actions":[{"Results":[)"
         R"({"StatusInfo":"Zipped log file is available at /tmp/logs_1.tgz"}],"TargetObject":"t"}]},)"
         R"({"Actions":[{"Results":[{"StatusInfo":"/other.tgz"}]}]},)"
         R"({"Actions":[{"Results":[{"StatusInfo":""}]}]}]}})",
         {"event 12 /tmp/logs_1.tgz", "event 12 /other.tgz"}},
        {R"({"EventPayload":{"PayloadType":"PyraCloud_Telemetry","Payload":[{"Device":{"P":1}},{"Device":{}},7]}})",
         {"rqh SetPartial {\"Device\":{\"P\":1}}"}},
        {R"({"EventPayload":{"PayloadType":"PyraCloud_GetLumaflow","Payload":{"x":{"Device":1}}}})",
         {"rqh GetPartial {\"Device\":1}"}},
        {R"({"EventPayload":{"PayloadType":"PyraSdk_GetAncillaryDevice","Payload":{"Anc":[1]}}})",
         {"adfcs SetPartial {\"Anc\":[1]}"}},
        {R"({"EventPayload":{"PayloadType":"PyraCloud_Ancillary_Registration","Payload":[{"Anc":1}]}})", {}},
        {"{\"EventPayload\":", {}},
    };
    for (const Row& row : rows) {
        AgentRecorder::Calls().clear();
        std::string in = row.in;
        PyraHandleHostEvent(in.data(), static_cast<int>(in.size()));
        EXPECT_EQ(row.out, AgentRecorder::Calls()) << row.in;
    }
}

TEST(PyraDeviceEvents, FirmwareStateIsParsed)
{
    std::unique_ptr<DeviceEvent> e(DeviceEvent::createFromJson(Parse(
        R"({"DeviceEvent":{"EventType":"FirmwareUpgrade","Version":"2","EventData":{"FirmwareUpgradeState":"FWUPReboot"}}})")));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(LUMAVAULT_EVENT_FIRMWAREUPGRADE, e->type());
    EXPECT_EQ("2", e->version());
    EXPECT_EQ(13, static_cast<FirmwareUpgradeDeviceEvent*>(e.get())->state());
    LogCapture log(PYRA_LOG_ERROR);
    EXPECT_EQ(nullptr, DeviceEvent::createFromJson(Parse(R"({"DeviceEvent":{"EventType":"FirmwareUpgrade"}})")));
    EXPECT_TRUE(log.Contains("Failed to parse DeviceEvent: {\"DeviceEvent\":{\"EventType\":\"FirmwareUpgrade\"}}"));
    log.Clear();
    EXPECT_EQ(nullptr, DeviceEvent::createFromJson(Parse(R"({"DeviceEvent":{"EventType":"Shutdown"}})")));
    EXPECT_TRUE(log.Pieces().empty());
}

TEST(PyraInit, RejectionNamesTheFirstMissingItem)
{
    LogCapture log(PYRA_LOG_ERROR);  // a logger left by an earlier set-up
    const unsigned char token[] = {1};
    struct Row {
        const char* url;
        const char* certs;
        int tokenLen;
        const char* line;
    };
    const Row rows[] = {
        {"", "/c", 1, "PyraConnected_Init: szCloudUrl is NULL or empty."},
        {"u", nullptr, 1, "PyraConnected_Init: szCertPath is NULL or empty."},
        {nullptr, nullptr, 1, "PyraConnected_Init: szCloudUrl is NULL or empty."},
        {"u", "/c", 0, "PyraConnected_Init: szDeviceToken is NULL or nDeviceTokenLen is 0."},
    };
    for (const Row& row : rows) {
        log.Clear();
        PYRASDK_MODULE_CONFIG_STRUCT config = {};
        config.szCloudUrl = row.url;
        config.szCertPath = row.certs;
        config.szDeviceToken = token;
        config.nDeviceTokenLen = row.tokenLen;
        EXPECT_EQ(-2, PyraConnected_Init(&config));
        std::vector<std::string> pieces = log.Pieces();
        ASSERT_EQ(1u, pieces.size());
        EXPECT_NE(std::string::npos, pieces[0].find(row.line)) << pieces[0];
        EXPECT_EQ(nullptr, PyraCurrentConfig());
    }
}

// The host side of a running library, inside this process.
struct Host {
    static Host*& Current()
    {
        static Host* h = nullptr;
        return h;
    }
    static int Retrieve(const char* json, int len)
    {
        Host* h = Current();
        std::lock_guard<std::mutex> hold(h->lock);
        h->retrieved.emplace_back(json, static_cast<size_t>(len));
        h->cv.notify_all();
        return 0;
    }
    bool WaitRetrieved(size_t n)
    {
        std::unique_lock<std::mutex> hold(lock);
        return cv.wait_for(hold, std::chrono::seconds(20), [&] { return retrieved.size() >= n; });
    }
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> retrieved;
};

// The library's kept copy of the device token is zeroed where it lay when it
// is replaced and when the configuration goes away.
TEST(PyraInit, KeptDeviceTokenIsWiped)
{
    alignas(PyraModuleConfig) unsigned char storage[sizeof(PyraModuleConfig)];
    PyraModuleConfig* config = new (storage) PyraModuleConfig;
    const unsigned char token[] = {7, 7, 7, 7, 7, 7};
    ASSERT_TRUE(config->deviceToken.assign(token, sizeof token));
    const size_t at = static_cast<size_t>(config->deviceToken.data() - storage);
    ASSERT_LE(at + sizeof token, sizeof storage);
    const auto bytes = [&] { return std::string(reinterpret_cast<const char*>(storage) + at, sizeof token); };
    ASSERT_TRUE(config->deviceToken.assign(token, 2));
    EXPECT_EQ(std::string("\x07\x07\0\0\0\0", 6), bytes()) << "replaced by a shorter one";
    EXPECT_FALSE(config->deviceToken.assign(token, 0));
    EXPECT_EQ(std::string(6, '\0'), bytes()) << "replaced by none";
    ASSERT_TRUE(config->deviceToken.assign(token, sizeof token));
    config->~PyraModuleConfig();
    EXPECT_EQ(std::string(6, '\0'), bytes()) << "destroyed";
}

TEST(PyraAgent, RequestsReachTheRetrieveCallbackOnTheAgentThread)
{
    Host host;
    Host::Current() = &host;
    unsigned char token[] = {1, 2, 3};
    char url[] = "https://fcs.example/";
    char certs[] = "/etc/ssl/certs/ca-certificates.crt";
    PYRASDK_MODULE_CONFIG_STRUCT config = {};
    config.szCloudUrl = url;
    config.szCertPath = certs;
    config.bQuillonEnabled = 1;
    config.szDeviceToken = token;
    config.nDeviceTokenLen = sizeof token;
    config.pRetrieveFun = Host::Retrieve;
    config.nLogLevel = 2;
    ASSERT_EQ(0, PyraConnected_Init(&config));
    // The library keeps copies of the host's texts, never its pointers.
    memset(url, 'X', sizeof url - 1);
    memset(certs, 'X', sizeof certs - 1);
    token[0] = 9;
    const PyraModuleConfig* kept = PyraCurrentConfig();
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ("https://fcs.example/", kept->cloudUrl);
    EXPECT_EQ("/etc/ssl/certs/ca-certificates.crt", kept->certPath);
    EXPECT_EQ(std::vector<unsigned char>({1, 2, 3}),
              std::vector<unsigned char>(kept->deviceToken.data(), kept->deviceToken.data() + kept->deviceToken.size()));
    EXPECT_TRUE(kept->connectionEnabled);
    issuePyraSdkGetDeviceInfo();
    issuePyraSdkGetDeviceReq();
    // The state machine, started by Init, asks for the device information
    // too, at a moment of its own.
    ASSERT_TRUE(host.WaitRetrieved(3));
    const std::string info =
        "{\"RetrievePayload\":{\"Payload\":[{\"Device\":{\"DeviceInfo\":{}}}],\"PayloadType\":\"PyraSdk_GetDevice\","
        "\"UserInfo\":{\"AccessLevel\":\"Administrator\"},\"Version\":\"1.0\"}}\n";
    const std::string full =
        "{\"RetrievePayload\":{\"Payload\":[{\"Device\":{}}],\"PayloadType\":\"PyraSdk_GetDevice\","
        "\"UserInfo\":{\"AccessLevel\":\"Administrator\"},\"Version\":\"1.0\"}}\n";
    std::vector<std::string> got;
    {
        std::lock_guard<std::mutex> hold(host.lock);
        got = host.retrieved;
    }
    EXPECT_EQ(2, std::count(got.begin(), got.end(), info));
    EXPECT_EQ(1, std::count(got.begin(), got.end(), full));
    // The agent keeps the order of each producer's requests.
    EXPECT_EQ(info, got[0]);
    EXPECT_EQ(0, PyraConnected_DeInit());
    EXPECT_EQ(nullptr, PyraCurrentConfig());
    Host::Current() = nullptr;
}

// The project thread installs and removes its table while the agent and the
// transport call through it.
TEST(ProjectHooks, SetWhileCalledThrough)
{
    static std::atomic<int> calls{0};
    static const PyraProjectHooks kCounting = {
        [](int, const std::string&) { ++calls; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const int kRounds = 2000;
    std::thread caller([] {
        for (int i = 0; i < kRounds; ++i)
            PyraProject().sendEvent(QUILLN_READ_CS_DB_EVENT, std::string());
    });
    for (int i = 0; i < kRounds; ++i)
        PyraSetProjectHooks(i % 2 ? &kCounting : nullptr);
    caller.join();
    PyraSetProjectHooks(&kCounting);
    calls = 0;
    PyraProject().sendEvent(QUILLN_READ_CS_DB_EVENT, std::string());
    EXPECT_EQ(1, calls.load());
    PyraProject().startRebootTimer(1);  // unset entries do their defaults
    PyraSetProjectHooks(nullptr);
}

}  // namespace
