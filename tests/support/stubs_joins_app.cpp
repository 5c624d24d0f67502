// Weak stand-ins for the join-feedback calls the application core makes.
#include "tests/support/stubs_joins_app.h"

__attribute__((weak)) std::atomic<int> g_stubShutDownReports{0};
__attribute__((weak)) CCommT418* volatile g_stubShutDownPort = nullptr;

__attribute__((weak)) void SendShutDownMsgToNet(CCommT418* port)
{
    g_stubShutDownPort = port;
    ++g_stubShutDownReports;
}
