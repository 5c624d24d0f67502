// What the weak stand-ins for the auto-discovery hooks answer and record.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

extern std::atomic<int> g_stubAutoDiscoveryEnabled;  // what the enabled hook answers
extern std::mutex g_stubDiscoveryNameLock;
extern std::string g_stubDiscoveryName;              // the last host name handed over
