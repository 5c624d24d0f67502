// libPyraSdk.so against its own lifecycle, seen from a host with the public
// header only: every exported function (and every debugging command) called
// over and over on one thread while another runs Init/DeInit cycles, and a
// host whose log callback calls each of them. Every call returns, with its
// documented result in either state of the library; a call that never
// returns ends the program with a line saying which (BoundedCall).
#include "PyraSdk.h"
#include "pyrasdk/host/HostConfig.h"

#include "support/Recorder.h"
#include "tests/support/BoundedCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Nothing listens there: the library's first contact fails at once.
const char kSweepUrl[] = "https://127.0.0.1:9/api";
constexpr int kNotInit = -1;

int CallCommand(const char* json) { return PyraSdkCommandHandler(json, static_cast<int>(strlen(json))); }

// The level the "setdebuglevel" command sets: each test keeps its own.
std::atomic<int> g_sweepLevel{2};

int SetDebugLevel()
{
    const std::string json = "{\"setdebuglevel\":" + std::to_string(g_sweepLevel.load()) + "}";
    return CallCommand(json.c_str());
}

int SetProxy()
{
    PYRASDK_PROXY_OPTIONS_STRUCT p;
    memset(&p, 0, sizeof p);
    strcpy(p.szProxyHost, "proxy.example");
    p.nProxyPort = 3128;
    return PyraConnected_SetProxyOptions(&p);
}

// One exported call and its documented results: while the library is
// initialised, while it is not, and from within the host's log callback
// (where Init and DeInit are refused).
struct SweepCall {
    const char* name;
    int (*call)();
    int running;
    int idle;
    int inLogCallback;
};

const SweepCall kSweepCalls[] = {
    {"PyraConnected_Event", [] { return PyraConnected_Event("{\"EventPayload\":{}}", 19); }, 0, kNotInit, 0},
    {"PyraConnected_Event(null)", [] { return PyraConnected_Event(nullptr, 0); }, 0, kNotInit, 0},
    {"PyraConnected_SetProxyOptions", SetProxy, 0, 0, 0},
    {"PyraConnected_SetProxyOptions(null)", [] { return PyraConnected_SetProxyOptions(nullptr); }, -1, -1, -1},
    {"setdebuglevel", SetDebugLevel, 0, kNotInit, 0},
    {"dumpstatemachine", [] { return CallCommand("{\"dumpstatemachine\":0}"); }, 0, 0, 0},
    {"sendstatemachineevent", [] { return CallCommand("{\"sendstatemachineevent\":99}"); }, 0, kNotInit, 0},
    {"setsdkstatusmgrdebuglevel", [] { return CallCommand("{\"setsdkstatusmgrdebuglevel\":3}"); }, 0, kNotInit, 0},
    // No hub was reached, so there is no transport to ask.
    {"slotdeviceCombiInfo", [] { return CallCommand("{\"slotdeviceCombiInfo\":\"dev-1\"}"); }, -1, -1, -1},
    {"PyraSdkCommandHandler(null)", [] { return PyraSdkCommandHandler(nullptr, 0); }, -1, -1, -1},
    {"PyraConnected_Init", [] { HostConfig h(nullptr, kSweepUrl); return PyraConnected_Init(&h.c); }, 0, 0, -1},
    {"PyraConnected_DeInit", [] { return PyraConnected_DeInit(); }, 0, 0, -1},
};
constexpr size_t kSweepCallCount = sizeof kSweepCalls / sizeof kSweepCalls[0];

bool Documented(const SweepCall& c, int result) { return result == c.running || result == c.idle; }
// From within the log callback: a call that is refused there is refused
// whatever the state; any other may also find the library gone.
bool DocumentedInLogCallback(const SweepCall& c, int result)
{
    return result == c.inLogCallback || (c.inLogCallback == c.running && result == c.idle);
}

// Init/DeInit cycles on a thread of their own until stopped.
class Cycler {
public:
    explicit Cycler(HostConfig::LogFn log, int level) : m_log(log), m_level(level)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~Cycler() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int cycles() const { return m_cycles; }
    std::vector<std::string> faults() { return m_faults.items(); }

private:
    void Run()
    {
        while (!m_stop) {
            HostConfig h(m_log, kSweepUrl);
            h.c.nLogLevel = m_level;
            const int init = PyraConnected_Init(&h.c);
            const int deInit = PyraConnected_DeInit();
            if (init != 0 || deInit != 0)
                m_faults.add("Init " + std::to_string(init) + " DeInit " + std::to_string(deInit));
            ++m_cycles;
        }
    }
    HostConfig::LogFn m_log;
    int m_level;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cycles{0};
    Recorder<std::string> m_faults;
    std::thread m_thread;
};

// Calls one row over and over while the library comes and goes, until
// enough cycles passed.
void SweepOne(const SweepCall& row, int cycles)
{
    std::vector<int> odd;
    BoundedCall(row.name, 60, [&row, &odd, cycles] {
        Cycler cycler(nullptr, 2);
        for (int n = 0; cycler.cycles() < cycles || n < 50; ++n) {
            const int r = row.call();
            if (!Documented(row, r) && odd.size() < 5)
                odd.push_back(r);
        }
        cycler.Stop();
        return cycler.faults().empty();
    });
    EXPECT_TRUE(odd.empty()) << row.name << " returned " << (odd.empty() ? 0 : odd[0]);
}

TEST(PyraSdkLifecycleSweep, EveryExportWhileInitAndDeInitCycle)
{
    g_sweepLevel = 2;
    for (const SweepCall& row : kSweepCalls) {
        SCOPED_TRACE(row.name);
        SweepOne(row, 40);
    }
    EXPECT_EQ(0, PyraConnected_DeInit());
}

// A host whose log callback calls the library: each line's callback makes
// the next call of the table (never from within one of its own calls, which
// would log again without end).
struct CallingLog {
    static CallingLog& Get()
    {
        static CallingLog log;
        return log;
    }
    static int Sink(int, const char*, int)
    {
        static thread_local bool inside = false;
        if (inside)
            return 0;
        inside = true;
        CallingLog& self = Get();
        const size_t i = self.next++ % kSweepCallCount;
        const SweepCall& row = kSweepCalls[i];
        const int r = row.call();
        self.made[i] += 1;
        if (!DocumentedInLogCallback(row, r))
            self.faults.add(std::string(row.name) + " returned " + std::to_string(r));
        inside = false;
        return 0;
    }
    void Reset()
    {
        next = 0;
        for (std::atomic<int>& m : made)
            m = 0;
        faults.clear();
    }
    std::atomic<size_t> next{0};
    std::atomic<int> made[kSweepCallCount]{};
    Recorder<std::string> faults;
};

// At every log level a line can reach the host from within the library's
// own locks (the queues', the transport's): each call from the callback
// returns. Another thread calls Event meanwhile, so the agent's queue logs
// too.
TEST(PyraSdkLifecycleSweep, LogCallbackCallsEveryExport)
{
    for (int level : {1, 2, 5, 7}) {
        SCOPED_TRACE(level);
        g_sweepLevel = level;
        CallingLog& log = CallingLog::Get();
        log.Reset();
        BoundedCall("a log callback calling the library", 60, [level] {
            Cycler cycler(CallingLog::Sink, level);
            for (int n = 0; cycler.cycles() < 10 || n < 50; ++n)
                PyraConnected_Event("{}", 2);
            cycler.Stop();
            return cycler.faults().empty();
        });
        for (const std::string& fault : log.faults.items())
            ADD_FAILURE() << fault;
        if (level >= 5) {  // enough lines for every row
            for (size_t i = 0; i < kSweepCallCount; ++i)
                EXPECT_GT(log.made[i].load(), 0) << kSweepCalls[i].name;
        }
    }
    EXPECT_EQ(0, PyraConnected_DeInit());
}

// A host at level 2 forwarding the library's warnings with Event while it
// sends a burst: when the agent's queue passes its threshold the warning
// comes from within the queue, and the forwarding Event returns. DeInit
// returns after.
struct ForwardingLog {
    static std::atomic<int>& Forwarded()
    {
        static std::atomic<int> n{0};
        return n;
    }
    // The lines of its own Event come back within it: those are not
    // forwarded again.
    static int Sink(int level, const char*, int)
    {
        static thread_local bool inside = false;
        if (level > 1 || inside)
            return 0;
        inside = true;
        if (PyraConnected_Event("{\"warning\":1}", 13) == 0)
            ++Forwarded();
        inside = false;
        return 0;
    }
};

TEST(PyraSdkLifecycleSweep, WarningsForwardedWithEventDuringABurst)
{
    ForwardingLog::Forwarded() = 0;
    HostConfig h(ForwardingLog::Sink, kSweepUrl);
    h.c.nLogLevel = 2;
    ASSERT_EQ(0, PyraConnected_Init(&h.c));
    BoundedCall("a burst of events whose warnings are forwarded", 60, [] {
        for (int i = 0; i < 3000; ++i)
            PyraConnected_Event("{\"EventPayload\":{}}", 19);
        return 0;
    });
    EXPECT_EQ(0, BoundedCall("PyraConnected_DeInit after the burst", 20, [] { return PyraConnected_DeInit(); }));
}

}  // namespace
