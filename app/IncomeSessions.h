// The raw TCP bridge and PJLink listeners. Each runs on its own thread while
// its service bit is set, binds its configured port (and moves when the port
// changes), and hands every accepted connection to a session slot through
// CProject::AttachIncomeSocket.
#pragma once
#include <atomic>

// Thread entries (started by the settings channel unless running); each
// clears its running flag as its thread ends.
void* TcpServerListenThread(void* unused);
void* PjlinkListenThread(void* unused);
extern std::atomic<int> g_bTcpServerListenRunning;
extern std::atomic<int> g_bPjlinkListenRunning;
