// The raw TCP bridge and PJLink listeners. Each runs on its own thread while
// its service bit is set, binds its configured port (and moves when the port
// changes), and hands every accepted connection to a session slot through
// CProject::AttachIncomeSocket.
#pragma once
#include <atomic>

class CIncomeClient;

// Thread entries (started by the settings channel unless running); each
// clears its running flag as its thread ends.
void* TcpServerListenThread(void* unused);
void* PjlinkListenThread(void* unused);
extern std::atomic<int> g_bTcpServerListenRunning;
extern std::atomic<int> g_bPjlinkListenRunning;

// Starts the listener thread fn unless its running flag says it runs. The
// test of the flag and the start are one step, and a listener that sees its
// bit off takes the same step to end: it looks at the bit once more under
// the start lock and keeps listening when the bit came back meanwhile, so a
// service switched off and on again never stays on without its listener.
void StartListenerOnce(std::atomic<int>& running, const char* name, void* (*fn)(void*));

// Test seam: called on a listener's thread when it has seen its service bit
// off, just before it decides under the start lock whether to end (bit is
// the listener's service bit). Null on the device.
extern void (*g_pfListenerLeaving)(int bit);

// Test seam: called by CIncomeClient::Send on the sending thread before it
// takes the slot's send lock (what the slot holds may change meanwhile).
// Null on the device.
extern void (*g_pfIncomeSending)(CIncomeClient& slot);
