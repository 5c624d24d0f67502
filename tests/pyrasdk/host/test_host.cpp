// A host of libPyraSdk.so, seeing only its public header.
#include "PyraSdk.h"
#include "pyrasdk/host/HostConfig.h"

#include "support/Recorder.h"
#include "support/ThreadCount.h"
#include "tests/support/BoundedCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects the library's log lines (joined from their pieces is not needed:
// the lines looked for are short).
struct HostLog {
    Recorder<std::string> lines;

    static HostLog& Get()
    {
        static HostLog log;
        return log;
    }
    static int Sink(int level, const char* text, int len)
    {
        Get().lines.add(std::string(text, static_cast<size_t>(len)));
        return 0;
    }
    void Clear() { lines.clear(); }
    bool Has(const std::string& text) { return AnyHolds(lines.items(), text); }
    bool WaitFor(const std::string& text)
    {
        return lines.waitFor([&](const std::vector<std::string>& all) { return AnyHolds(all, text); },
                             std::chrono::seconds(20));
    }
};

// The configuration of these tests: the library logs to HostLog.
struct LoggedConfig : HostConfig {
    LoggedConfig() : HostConfig(HostLog::Sink) {}
};

TEST(PyraSdkHost, InitRejectsIncompleteConfigurations)
{
    struct Row {
        const char* what;
        void (*spoil)(PYRASDK_MODULE_CONFIG_STRUCT&);
    };
    const Row rows[] = {
        {"empty url", [](PYRASDK_MODULE_CONFIG_STRUCT& c) { c.szCloudUrl = ""; }},
        {"no cert path", [](PYRASDK_MODULE_CONFIG_STRUCT& c) { c.szCertPath = nullptr; }},
        {"url and path", [](PYRASDK_MODULE_CONFIG_STRUCT& c) { c.szCloudUrl = nullptr; c.szCertPath = nullptr; }},
        {"no token", [](PYRASDK_MODULE_CONFIG_STRUCT& c) { c.nDeviceTokenLen = 0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LoggedConfig h;
        row.spoil(h.c);
        EXPECT_EQ(-2, PyraConnected_Init(&h.c));
        EXPECT_EQ(-1, PyraConnected_Event("{}", 2));  // nothing was created
    }
    EXPECT_EQ(-2, PyraConnected_Init(nullptr));
    EXPECT_EQ(0, PyraConnected_DeInit());
}

TEST(PyraSdkHost, InitEventDeInit)
{
    int before = ThreadCountAtStart();
    HostLog& log = HostLog::Get();
    log.Clear();
    {
        LoggedConfig h;
        ASSERT_EQ(0, PyraConnected_Init(&h.c));
        h.Scribble();  // the library keeps copies, never the host's pointers
    }
    EXPECT_TRUE(log.Has("PyraConnected_Init: g_pQlnMgr->setFcsUrl[https://fcs.example/api]"));
    EXPECT_TRUE(log.Has("PyraConnected_Init: PYRA_SDK_CURRENT_VERSION [3.8.2]"));
    EXPECT_GT(ThreadCount(), before);

    LoggedConfig second;
    second.c.pLogFun = nullptr;
    EXPECT_EQ(0, PyraConnected_Init(&second.c));  // already initialised: nothing taken
    EXPECT_TRUE(log.Has("PyraConnected_Init: init already completed."));

    // The text is delimited by its length only: the bytes after it are never read.
    const char text[] = "not jsonTAIL-NOT-PART-OF-IT";
    EXPECT_EQ(0, PyraConnected_Event(text, 8));
    EXPECT_TRUE(log.WaitFor("PyraConnectedEvent::Event invalid JSON not json"));
    EXPECT_TRUE(log.Has("PyraConnected_Event: payloadSize: 8, payload not json'"));
    EXPECT_FALSE(log.Has("TAIL"));

    EXPECT_EQ(0, PyraConnected_Event(nullptr, 0));
    EXPECT_TRUE(log.WaitFor("PyraConnectedEvent::Event: null payload"));

    EXPECT_EQ(0, PyraConnected_DeInit());
    EXPECT_EQ(before, ThreadCountAfterJoins(before));  // every library thread joined
    EXPECT_EQ(-1, PyraConnected_Event("{}", 2));
    EXPECT_EQ(0, PyraConnected_DeInit());
}

TEST(PyraSdkHost, InitAgainAfterDeInit)
{
    for (int round = 0; round < 3; ++round) {
        LoggedConfig h;
        ASSERT_EQ(0, PyraConnected_Init(&h.c));
        EXPECT_EQ(0, PyraConnected_Event("{\"EventPayload\":{}}", 19));
        EXPECT_EQ(0, PyraConnected_DeInit());
    }
}

TEST(PyraSdkHost, ProxyOptionsAndCommands)
{
    PYRASDK_PROXY_OPTIONS_STRUCT p;
    memset(&p, 0, sizeof p);
    EXPECT_EQ(-1, PyraConnected_SetProxyOptions(nullptr));
    EXPECT_EQ(-1, PyraConnected_SetProxyOptions(&p));
    p.nProxyPort = 3128;
    EXPECT_EQ(0, PyraConnected_SetProxyOptions(&p));
    EXPECT_EQ(0, PyraConnected_DeInit());  // frees the stored options

    EXPECT_EQ(-1, PyraSdkCommandHandler(nullptr, 0));
    EXPECT_EQ(0, PyraSdkCommandHandler("{\"dumpstatemachine\":0}", 22));
    EXPECT_EQ(-1, PyraSdkCommandHandler("{\"setdebuglevel\":\"5\"}", 21));
    EXPECT_EQ(-1, PyraSdkCommandHandler("{\"setdebuglevel\":5}", 19));  // no logger before Init
    EXPECT_EQ(-1, PyraSdkCommandHandler("{\"dumpstatemachine\":0}xx", 3));
}

// A host whose apply and retrieve callbacks (each called on a thread of the
// library) call Init and DeInit: both are refused there, -1 with a line, as
// from every host callback; the library runs on until the host's own DeInit.
struct ReenteringHost {
    Recorder<std::string> results;
    std::atomic<bool> applied{false};
    std::atomic<bool> retrieved{false};
    static ReenteringHost& Get()
    {
        static ReenteringHost host;
        return host;
    }
    static int Apply(const char*, int)
    {
        if (!Get().applied.exchange(true))
            Get().callBoth("apply");
        return 0;
    }
    static int Retrieve(const char*, int)
    {
        if (!Get().retrieved.exchange(true))
            Get().callBoth("retrieve");
        return 0;
    }
    void callBoth(const std::string& callback)
    {
        LoggedConfig h;
        results.add(callback + " Init " + std::to_string(PyraConnected_Init(&h.c)));
        results.add(callback + " DeInit " + std::to_string(PyraConnected_DeInit()));
    }
};

TEST(PyraSdkHost, ApplyAndRetrieveCallbacksCallingInitOrDeInitAreRefused)
{
    ReenteringHost& host = ReenteringHost::Get();
    host.results.clear();
    host.applied = false;
    host.retrieved = false;
    HostLog& log = HostLog::Get();
    log.Clear();
    LoggedConfig h;
    h.c.pApplyFun = ReenteringHost::Apply;
    h.c.pRetrieveFun = ReenteringHost::Retrieve;
    ASSERT_EQ(0, PyraConnected_Init(&h.c));
    EXPECT_TRUE(host.results.waitFor([](const std::vector<std::string>& v) { return v.size() >= 4; },
                                     std::chrono::seconds(20)));
    EXPECT_EQ(0, BoundedCall("PyraConnected_DeInit", 20, [] { return PyraConnected_DeInit(); }));
    std::vector<std::string> results = host.results.items();
    std::sort(results.begin(), results.end());
    EXPECT_EQ((std::vector<std::string>{"apply DeInit -1", "apply Init -1", "retrieve DeInit -1", "retrieve Init -1"}),
              results);
    for (const char* line : {"PyraConnected_Init: called from the host's apply callback, refused.",
                             "PyraConnected_DeInit: called from the host's apply callback, refused.",
                             "PyraConnected_Init: called from the host's retrieve callback, refused.",
                             "PyraConnected_DeInit: called from the host's retrieve callback, refused."})
        EXPECT_TRUE(log.Has(line)) << line;
}

}  // namespace

// The IoT-hub wrappers are exported under their plain names next to the
// host interface.
#include <dlfcn.h>
TEST(PyraSdkHost, WrappersAreExported)
{
    using Version = const char* (*)();
    Version version = reinterpret_cast<Version>(dlsym(RTLD_DEFAULT, "Wrapper_GetVersionString"));
    ASSERT_NE(nullptr, version);
    EXPECT_STREQ("1.9.1", version());
    EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, "Wrapper_SendMessageToChannelWithProperties"));
}
