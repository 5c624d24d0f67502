// The process's one stop flag. Nothing in the daemon sets it; tests set it to
// end the loops they started. It goes by three names, one object: g_bQuit
// (the service loops of base and app), g_bCommQuit (the transports' Open
// refuses while it is set) and g_bExit (the link stack's threads,
// link/SdkSettings.h). Whoever stops one stops them all.
#pragma once
#include <atomic>

extern std::atomic<int> g_bQuit;
extern std::atomic<int>& g_bCommQuit;
