#include "pyrasdk/PyraHost.h"

#include "pyrasdk/PyraThread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {
std::atomic<PyraSdkTextFun> g_apply{nullptr};
std::atomic<PyraSdkTextFun> g_retrieve{nullptr};
std::atomic<PyraSdkLogFun> g_log{nullptr};
std::atomic<PyraSdkUpgradeFun> g_upgrade{nullptr};
std::atomic<PyraSdkGetTimeOfDayFun> g_getTimeOfDay{nullptr};
// Held shared while the log callback runs; a change of callbacks takes it
// whole, so it waits for calls in progress.
std::shared_mutex g_logGate;
// How deep this thread is in calls of the host's log callback.
thread_local int t_inHostLog = 0;
// The host callback this thread is in (PyraHostCall), innermost.
thread_local const char* t_hostCallback = nullptr;
// The pieces logged while this thread held a lock of the library, each
// with where it goes, and the other host calls kept meanwhile (call set).
struct HeldPiece {
    void (*sink)(int, const char*, int);
    int level;
    std::string text;
    void (*call)(void*);
    void* arg;
};
thread_local std::vector<HeldPiece> t_heldPieces;

void CallText(const char* callback, PyraSdkTextFun fn, const std::string& text)
{
    if (fn == nullptr)
        return;
    PyraHostCall call(callback);
    fn(text.c_str(), static_cast<int>(text.size()));
}
}  // namespace

void PyraSetHostCallbacks(const PyraHostCallbacks& c)
{
    std::lock_guard<std::shared_mutex> hold(g_logGate);
    g_apply = c.apply;
    g_retrieve = c.retrieve;
    g_log = c.log;
    g_upgrade = c.upgrade;
    g_getTimeOfDay = c.getTimeOfDay;
}

PyraHostCallbacks PyraGetHostCallbacks()
{
    PyraHostCallbacks c;
    c.apply = g_apply;
    c.retrieve = g_retrieve;
    c.log = g_log;
    c.upgrade = g_upgrade;
    c.getTimeOfDay = g_getTimeOfDay;
    return c;
}

PyraHostCall::PyraHostCall(const char* callback) : m_outer(t_hostCallback)
{
#ifdef PYRASDK_CHECK_HOST_CALLS
    const int held = PyraLocksHeld();
    if (held > 0) {
        fprintf(stderr, "libPyraSdk: the host's %s callback called with %d lock(s) of the library held\n", callback,
                held);
        fflush(stderr);
        abort();
    }
#endif
    t_hostCallback = callback;
}

PyraHostCall::~PyraHostCall() { t_hostCallback = m_outer; }

const char* PyraHostCallbackOfThread() { return t_hostCallback; }

void PyraCallApply(const std::string& text) { CallText("apply", g_apply, text); }
void PyraCallRetrieve(const std::string& text) { CallText("retrieve", g_retrieve, text); }

namespace {
void CallHostLogNow(int level, const char* text, int len)
{
    // Inside the callback this thread holds the gate already.
    std::shared_lock<std::shared_mutex> hold(g_logGate, std::defer_lock);
    if (t_inHostLog == 0)
        hold.lock();
    PyraSdkLogFun fn = g_log.load();
    if (fn == nullptr)
        return;
    PyraHostCall call("log");
    ++t_inHostLog;
    fn(level, text, len);
    --t_inHostLog;
}
}  // namespace

void PyraCallHostLog(int level, const char* text, int len)
{
    if (PyraLocksHeld() == 0)
        CallHostLogNow(level, text, len);
    else if (g_log.load() != nullptr)
        PyraHoldHostLog(CallHostLogNow, level, text, len);
}

void PyraHoldHostLog(void (*sink)(int, const char*, int), int level, const char* text, int len)
{
    if (text != nullptr && len >= 0)
        t_heldPieces.push_back(HeldPiece{sink, level, std::string(text, static_cast<size_t>(len)), nullptr, nullptr});
}

void PyraHoldHostCall(void (*call)(void*), void* arg)
{
    t_heldPieces.push_back(HeldPiece{nullptr, 0, std::string(), call, arg});
}

void PyraFlushHeldHostLog()
{
    // A line logged (or a call made) by the callback itself while this runs
    // is handed over at once: this thread holds no lock of the library now.
    while (!t_heldPieces.empty()) {
        std::vector<HeldPiece> pieces;
        pieces.swap(t_heldPieces);
        for (const HeldPiece& piece : pieces) {
            if (piece.call != nullptr)
                piece.call(piece.arg);
            else
                piece.sink(piece.level, piece.text.c_str(), static_cast<int>(piece.text.size()));
        }
    }
}

bool PyraCallHostClock(struct timeval* tv)
{
    PyraSdkGetTimeOfDayFun fn = g_getTimeOfDay.load();
    if (fn == nullptr)
        return false;
    PyraHostCall call("clock");
    return fn(tv, nullptr) == 0;
}
