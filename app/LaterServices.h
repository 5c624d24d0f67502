// The least of the services that start-up, the settings channel and the
// router call but that later work builds in full: the raw TCP and PJLink
// listeners and sessions, the outbound clients and the device-cloud
// connector. Each does what its callers rely on and nothing more.
#pragma once
#include <atomic>

class CIncomeClient;
class COutLintClient;

// Listener threads (started by the settings channel unless running); each
// sets its running flag while its thread runs and ends when its service bit
// is cleared.
void* TcpServerListenThread(void* unused);
void* PjlinkListenThread(void* unused);
extern std::atomic<int> g_bTcpServerListenRunning;
extern std::atomic<int> g_bPjlinkListenRunning;

// Sends to an inbound session when its socket is open (under its send lock).
void IncomeClientSend(CIncomeClient& client, const unsigned char* data, int len);
// Sends on outbound client 1 (raw TCP) or 3 (UDP) while its service is on.
void OutClientSendIfServiceEnabled(COutLintClient& client, const unsigned char* data, int len);
// Starts an outbound client's thread (clients 1 and 3).
void OutClientStart(COutLintClient& client);

// Device-cloud connector (its enable flag: cloud/PyraTelemetry.h).
void SetPyraCloudUrl(const char* url);
void PyraWorkQueueInit();
void* PyraThreadWork(void* unused);
