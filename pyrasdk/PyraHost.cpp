#include "pyrasdk/PyraHost.h"

#include <atomic>

namespace {
std::atomic<PyraSdkTextFun> g_apply{nullptr};
std::atomic<PyraSdkTextFun> g_retrieve{nullptr};
std::atomic<PyraSdkLogFun> g_log{nullptr};
std::atomic<PyraSdkUpgradeFun> g_upgrade{nullptr};
std::atomic<PyraSdkGetTimeOfDayFun> g_getTimeOfDay{nullptr};

void CallText(PyraSdkTextFun fn, const std::string& text)
{
    if (fn != nullptr)
        fn(text.c_str(), static_cast<int>(text.size()));
}
}  // namespace

void PyraSetHostCallbacks(const PyraHostCallbacks& c)
{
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

void PyraCallApply(const std::string& text) { CallText(g_apply, text); }
void PyraCallRetrieve(const std::string& text) { CallText(g_retrieve, text); }
