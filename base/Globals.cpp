#include "base/Globals.h"

std::atomic<int> g_bQuit{0};
std::atomic<int>& g_bCommQuit = g_bQuit;
