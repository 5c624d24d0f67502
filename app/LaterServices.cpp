// The least of the services later work builds in full (see LaterServices.h).
#include "app/LaterServices.h"

#include <mutex>
#include <string>

#include "base/Globals.h"
#include "base/SockUtil.h"

namespace {
// Sleeps in steps of 100 ms while cond holds and g_bQuit is clear.
template <class F>
void IdleWhile(F cond)
{
    while (!g_bQuit && cond())
        SleepMs(100);
}

std::mutex g_pyraUrlLock;
std::string g_strPyraCloudUrl;
}  // namespace

// ---- device-cloud connector
void SetPyraCloudUrl(const char* url)
{
    std::lock_guard<std::mutex> g(g_pyraUrlLock);
    g_strPyraCloudUrl = url ? url : "";
}

void PyraWorkQueueInit() {}

void* PyraThreadWork(void*)
{
    IdleWhile([] { return true; });
    return nullptr;
}
