// Placeholder bodies until the project thread is built.
#include "pyrasdk/PyraStmProject.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<QllnStMachProEventTap> g_tap{nullptr};
void Tap(int evnt, const char* data, int size)
{
    QllnStMachProEventTap tap = g_tap.load();
    if (tap != nullptr)
        tap(evnt, data, size);
}
}  // namespace

void QllnStMachProSetEventTap(QllnStMachProEventTap tap) { g_tap.store(tap); }

QuillonStateMachineProject* QllnStMachProInit(QuillonMgr*) { return nullptr; }
void QllnStMachProDeInit() {}
int QllnStMachProSendEvent(int evnt, int, int dataSize, void* data)
{
    Tap(evnt, static_cast<const char*>(data), data != nullptr ? dataSize : 0);
    return -1;
}
void QllnStMachProStartRebootTimer(int) {}
void QllnStMachProStartProgresetTimer(int) {}
void QllnStMachProPassRQHRequest(const char* json, const char*, const char*) { Tap(50, json, json != nullptr ? static_cast<int>(std::strlen(json)) : 0); }
void QllnStMachProPassADFCSRequest(const char* json, const char*, const char*) { Tap(13, json, json != nullptr ? static_cast<int>(std::strlen(json)) : 0); }
void QllnStMachProPassActionsRequest(const char* json, unsigned len) { Tap(51, json, json != nullptr ? static_cast<int>(len) : 0); }
void QllnStMachProPassClouedTransportMsg(const char* json, unsigned len) { Tap(80, json, json != nullptr ? static_cast<int>(len) : 0); }
void QllnStMachProPassRetryCloudTransportMsg(const char* json, unsigned len) { Tap(90, json, json != nullptr ? static_cast<int>(len) : 0); }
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
