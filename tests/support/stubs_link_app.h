// What the weak stand-ins for the link SDK record and answer, for tests of
// the application core.
#pragma once
#include <atomic>

extern void* g_stubNetToComCallback;          // last type-1 callback registered
extern void* g_stubDebugCallback;             // last type-2 callback registered
extern std::atomic<int> g_stubOrvaneLinks;    // what GetOrvaneLinkCount answers
extern std::atomic<int> g_stubQeltraLinks;    // GetQeltraLinkCount
extern std::atomic<int> g_stubLumaroSysLinks; // GetLumaroSysLinkCount
extern std::atomic<int> g_stubLinkCountCalls; // calls of the three, in total
extern std::atomic<int> g_stubChangeIPID;     // last ChangeIPID argument
