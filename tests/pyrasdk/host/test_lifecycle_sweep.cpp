// libPyraSdk.so against its own lifecycle, seen from a host with the public
// header only: every exported function (and every debugging command) called
// over and over on one thread while another runs Init/DeInit cycles, and a
// host whose log callback, or clock callback, calls each of them. Every
// call returns, with its documented result in either state of the library;
// a call that never returns ends the program with a line saying which
// (BoundedCall).
#include "PyraSdk.h"
#include "pyrasdk/host/HostConfig.h"

#include "support/Recorder.h"
#include "tests/support/BoundedCall.h"

#include <gtest/gtest.h>

#include <sys/time.h>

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
// initialised, while it is not, and from within the host's log or clock
// callback (where Init and DeInit are refused).
struct SweepCall {
    const char* name;
    int (*call)();
    int running;
    int idle;
    int inCallback;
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
// From within a host callback: a call that is refused there is refused
// whatever the state; any other may also find the library gone.
bool DocumentedInCallback(const SweepCall& c, int result)
{
    return result == c.inCallback || (c.inCallback == c.running && result == c.idle);
}

using ClockFn = int (*)(struct timeval*, struct timezone*);

// Set on a Cycler's thread: the host's thread inside Init and DeInit.
thread_local bool t_cyclerThread = false;

// Init/DeInit cycles on a thread of their own until stopped.
class Cycler {
public:
    explicit Cycler(HostConfig::LogFn log, int level, ClockFn clock = nullptr)
        : m_log(log), m_level(level), m_clock(clock)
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
        t_cyclerThread = true;
        while (!m_stop) {
            HostConfig h(m_log, kSweepUrl);
            h.c.nLogLevel = m_level;
            h.c.pGetTimeOfDayFun = m_clock;
            const int init = PyraConnected_Init(&h.c);
            const int deInit = PyraConnected_DeInit();
            if (init != 0 || deInit != 0)
                m_faults.add("Init " + std::to_string(init) + " DeInit " + std::to_string(deInit));
            ++m_cycles;
        }
    }
    HostConfig::LogFn m_log;
    int m_level;
    ClockFn m_clock;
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

// A host whose log callback (Sink) or clock callback (TimeOfDay) calls the
// library: each call of the callback makes the next call of the table
// (never from within one of its own calls, which would log or read the
// clock again without end). Calls on the thread inside Init and DeInit go
// through the table on their own, so each row is also made from there.
struct CallingLog {
    static CallingLog& Get()
    {
        static CallingLog log;
        return log;
    }
    static int Sink(int, const char*, int)
    {
        Get().callNext();
        return 0;
    }
    static int TimeOfDay(struct timeval* tv, struct timezone*)
    {
        Get().callNext();
        return gettimeofday(tv, nullptr);
    }
    void callNext()
    {
        static thread_local bool inside = false;
        if (inside)
            return;
        inside = true;
        const size_t i = (t_cyclerThread ? nextOnCycler++ : next++) % kSweepCallCount;
        const SweepCall& row = kSweepCalls[i];
        const int r = row.call();
        made[i] += 1;
        if (t_cyclerThread)
            madeOnCycler[i] += 1;
        if (!DocumentedInCallback(row, r))
            faults.add(std::string(row.name) + " returned " + std::to_string(r));
        inside = false;
    }
    void Reset()
    {
        next = 0;
        nextOnCycler = 0;
        for (std::atomic<int>& m : made)
            m = 0;
        for (std::atomic<int>& m : madeOnCycler)
            m = 0;
        faults.clear();
    }
    std::atomic<size_t> next{0};
    std::atomic<size_t> nextOnCycler{0};
    std::atomic<int> made[kSweepCallCount]{};
    std::atomic<int> madeOnCycler[kSweepCallCount]{};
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

// The library reads the host's clock on Init's thread (as it makes the
// state machine, while Init holds its own lock) and on its threads (each
// state's time stamp); each call from the clock callback returns, none
// under a lock of the library that the call takes again.
TEST(PyraSdkLifecycleSweep, ClockCallbackCallsEveryExport)
{
    g_sweepLevel = 2;
    CallingLog& clock = CallingLog::Get();
    clock.Reset();
    BoundedCall("a clock callback calling the library", 60, [&clock] {
        Cycler cycler(nullptr, 2, CallingLog::TimeOfDay);
        for (int n = 0; n < 50 || clock.nextOnCycler < 2 * kSweepCallCount || clock.next < 2 * kSweepCallCount; ++n)
            PyraConnected_Event("{}", 2);
        cycler.Stop();
        return cycler.faults().empty();
    });
    for (const std::string& fault : clock.faults.items())
        ADD_FAILURE() << fault;
    for (size_t i = 0; i < kSweepCallCount; ++i)
        EXPECT_GT(clock.madeOnCycler[i].load(), 0) << kSweepCalls[i].name;
    for (size_t i = 0; i < kSweepCallCount; ++i)
        EXPECT_GT(clock.made[i].load() - clock.madeOnCycler[i].load(), 0) << kSweepCalls[i].name;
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
