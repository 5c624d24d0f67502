// Placeholder bodies until the project thread is built.
#include "pyrasdk/PyraStmProject.h"

QuillonStateMachineProject* QllnStMachProInit(QuillonMgr*) { return nullptr; }
void QllnStMachProDeInit() {}
int QllnStMachProSendEvent(int, int, int, void*) { return -1; }
void QllnStMachProStartRebootTimer(int) {}
void QllnStMachProStartProgresetTimer(int) {}
void QllnStMachProPassRQHRequest(const char*, const char*, const char*) {}
void QllnStMachProPassADFCSRequest(const char*, const char*, const char*) {}
void QllnStMachProPassActionsRequest(const char*, unsigned) {}
void QllnStMachProPassClouedTransportMsg(const char*, unsigned) {}
void QllnStMachProPassRetryCloudTransportMsg(const char*, unsigned) {}
void QllnStMachProSetHeartbeatInterval(int) {}
int QllnStMachProGetCurrentState() { return 0; }
void QllnStMachProDumpPara() {}
void QllnStMachProSetConnectionStatus(_eQuillon_ConnectionStatus) {}
std::string QllnStMachProGetConnectionStatus() { return "OFFLINE"; }
std::string QllnStMachProGetConnTime() { return ""; }
std::string QllnStMachProGetCurrentFcsUrl() { return ""; }
const char* QllnStMachProGetStateNames(int) { return "ERROR"; }
void QllnStMachProResetCloudOwnedDevices() {}
void QllnStMachProPassTelemetryActionMsg(int) {}
void QllnStMachProSetDebugLevel(int) {}
QllnStMachProCounters QllnStMachProGetCounters() { return {}; }
