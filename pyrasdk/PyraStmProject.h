// The state-machine project: the thread that owns the connection state
// machine, and the plain functions through which every other part of the
// library reaches it. Each queues an event or reads one value; with no
// project running they log and do nothing (getters: 0, "" or "OFFLINE").
#pragma once
#include <string>

#include "pyrasdk/PyraStmEvents.h"

class QuillonMachineOps;
class QuillonMgr;
class QuillonStateMachineProject;

// Creates the project for mgr and starts its thread "QUILN_STM_PROJ0"; a
// project that already exists is returned as it is.
QuillonStateMachineProject* QllnStMachProInit(QuillonMgr* mgr);
// The same with the machine's requests going to ops (which must outlive the
// project); tests record them this way.
QuillonStateMachineProject* QllnStMachProInitWithOps(QuillonMachineOps* ops);
// Stops and joins the project thread, then deletes the project.
void QllnStMachProDeInit();
// Whether the project and its thread run.
bool QllnStMachProRunning();

// Queues evnt with a copy of dataSize bytes of data (none when data is null
// or dataSize is 0). 0 when queued, -1 otherwise.
int QllnStMachProSendEvent(int evnt, int iId, int dataSize, void* data);
void QllnStMachProStartRebootTimer(int seconds);
void QllnStMachProStartProgresetTimer(int seconds);
// Events 50 and 13: all three texts must be given.
void QllnStMachProPassRQHRequest(const char* json, const char* target, const char* operation);
void QllnStMachProPassADFCSRequest(const char* json, const char* target, const char* operation);
// Events 51, 80 and 90 with len bytes of json.
void QllnStMachProPassActionsRequest(const char* json, unsigned len);
void QllnStMachProPassClouedTransportMsg(const char* json, unsigned len);
void QllnStMachProPassRetryCloudTransportMsg(const char* json, unsigned len);

void QllnStMachProSetHeartbeatInterval(int seconds);
int QllnStMachProGetCurrentState();
void QllnStMachProDumpPara();
void QllnStMachProSetConnectionStatus(_eQuillon_ConnectionStatus status);
// Copies: the values belong to the project thread.
std::string QllnStMachProGetConnectionStatus();
std::string QllnStMachProGetConnTime();
std::string QllnStMachProGetCurrentFcsUrl();
const char* QllnStMachProGetStateNames(int state);
void QllnStMachProResetCloudOwnedDevices();
void QllnStMachProPassTelemetryActionMsg(int result);
void QllnStMachProSetDebugLevel(int level);
// gProjectDebug: the level of the plain functions' own lines.
int QllnStMachProGetDebugLevel();

// The machine's counters for the status reporter; all 0 without a machine.
struct QllnStMachProCounters {
    unsigned restartFromIdleCnt = 0;
    unsigned missingHeartbeats = 0;
    unsigned reconnectAttempts = 0;
};
QllnStMachProCounters QllnStMachProGetCounters();

// What the status reporter shows of the hub transport. The project thread
// takes it after every turn: the transport is created and deleted on that
// thread, so no other thread holds its pointer.
struct QllnStMachProTransportView {
    bool exists = false;
    int debugLevel = 0;
    int pendingChannels = 0;
    int aggregationMode = 0;
};
QllnStMachProTransportView QllnStMachProGetTransportView();

// Tests watch what reaches the project: every event queued through
// QllnStMachProSendEvent or a QllnStMachProPass* function is also handed to
// the tap (evnt and its data), whether or not a project runs. nullptr: none.
using QllnStMachProEventTap = void (*)(int evnt, const char* data, int size);
void QllnStMachProSetEventTap(QllnStMachProEventTap tap);
