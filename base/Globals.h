// Process-wide stop words of the service loops. Nothing in the daemon sets
// them; tests set them to end the loops they started.
#pragma once
#include <atomic>

extern std::atomic<int> g_bQuit;      // every service loop polls it
extern std::atomic<int> g_bCommQuit;  // the transports' Open refuses while set
