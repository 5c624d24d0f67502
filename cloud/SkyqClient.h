// The SKYQ client: its supervisor, the registration thread (HTTP
// registration and heartbeats) and the connection thread, and the state
// they share. Stopping is cooperative: a stop request ends every pause and
// aborts every transfer, and the supervisor joins both workers.
#pragma once
#include <atomic>
#include <bson/bson.h>
#include <string>

class CmdHandler;

// Post URL (every document is POSTed here) and the stored registration key.
std::string SkyqProxyUrl();
void SkyqSetPostUrl(const std::string& url);  // cut to 2047 characters
std::string SkyqKey();
void SkyqSetKey(const std::string& key);      // cut to 15 characters

extern std::atomic<int> g_nSkyqHeartbeatInterval;  // seconds
extern std::atomic<int> g_nSkyqKeyErrorCount;
extern std::atomic<int> g_bSkyqKeyError;
extern std::atomic<CmdHandler*> g_pCmdHandler;
extern std::atomic<int> bSKYQ_ConnectStatus;
extern std::atomic<int> bSKYQ_DisConnected;
const int kSkyqKeyErrorLimit = 30;

// Runs of the supervisor: a link belongs to the run current when it was
// started. SkyqEndRun ends the current run (the supervisor, once its workers
// are stopped): its links end at their next pass, and bSKYQ_DisConnected is
// cleared. SkyqNoteLinkLost sets bSKYQ_DisConnected for a link of the
// current run only, so a link of an ended run that goes down late never ends
// the next run.
int SkyqCurrentRun();
bool SkyqRunEnded(int run);
void SkyqEndRun();
void SkyqNoteLinkLost(int run);

// Thread entry, for the life of the process (until g_bExit).
void* SKYQHttpExampleThread(void* arg);
void SKYQHttpClientLoop();
void Lumaro_Stop_QeltraHTTPClient();
int SetSKYQProxyUrl(const char* url);

// One registration exchange; greater than 0 when registered.
int RegisterToSKYQ(bool exhausted);
bool PostRegistrationRequest(const bson_t* doc, bson_t* reply);
bool PostRegistrationReply(const bson_t* doc, bson_t* reply);
int SendSKYQHeartbeat();

void* SKYQRegistrationThread(void* arg);
void* TcpConnectionThread(void* arg);
