// What the weak stand-ins for the join feedback record.
#pragma once
#include <atomic>

class CCommT418;
extern std::atomic<int> g_stubShutDownReports;    // SendShutDownMsgToNet calls
extern CCommT418* volatile g_stubShutDownPort;    // its last port argument
