// The Pyra connector: the daemon's side of the device-cloud library
// libPyraSdk. Its thread waits until the settings channel switches the
// device cloud on, starts the library with the device token and the MAC
// address, and then serves one queued request of the library per one-second
// pass (retrieve: PyraDeviceModel.h, apply: PyraApply.h). It stops and starts
// the library again when the cloud URL or the LAN addressing mode changes,
// and when the connection does not come up or stays offline too long.
#pragma once
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "cloud/PyraService.h"

// ---- the work queue between the library's callbacks and the thread
// The queue outlives a stop of the library: what one run of it asked is
// served by the next run too. Each start of the library takes a new run
// number; an item carries the number current when the library handed it
// over.
struct PyraWorkItem {
    Json::Value payload;      // the request's "Payload" array
    std::string PayloadType;  // the request's "PayloadType"
    uint32_t run = 0;         // the library's run that made the request
};
void PushPyraWork(const PyraWorkItem& item);
bool PopPyraWork(PyraWorkItem& item);
size_t PyraWorkQueueLength();
void PyraWorkQueueClear();

// ---- connector state
extern std::atomic<int> g_bPyraOnline;
extern std::atomic<int> g_bPyraOffline;
extern std::atomic<int> g_nPyraOfflineCount;
extern std::atomic<int> g_nPyraHeartbeatSec;
std::string PyraMacAddress();

std::string GetPyraCloudUrl();
// 0 for a static LAN (a mode containing "static", or none), else 1.
int IsLanDhcp();
// Reads the hardware address of ifName into the MAC text (00.1a.2b.3c.4d.5e):
// 0, or -1 when it cannot be read.
int GetMacAddressString(const char* ifName);
// Reads the whole device file (absPath through DevicePath) into out: true
// when every byte was read.
bool ReadWholeFile(const char* absPath, std::string& out);

// ---- the thread
// How long a pass or a failed start waits before the next one.
constexpr uint32_t kPyraPassMs = 1000;
constexpr uint32_t kPyraRetryPauseMs = 10000;
// Passes without an online report after which the library is restarted.
constexpr int kPyraNotOnlinePasses = 61;

// One step of the connector: while waiting, starts the library when the
// cloud is on; while serving, one pass (a served request, the restart checks
// and the watchdogs), stopping the library when one of them says so. Returns
// the milliseconds to sleep before the next step.
uint32_t PyraConnectorStep(bool stopping);
bool PyraConnectorServing();
// Runs steps, sleeping through the clock seam, until stop is set; stops the
// library on the way out.
void PyraConnectorRun(const std::atomic<int>& stop);
void PyraConnectorDeInit();

// Serves one work item: one event to the library after each handled element.
// An item of an earlier run of the library is served for its display values
// and answers, but the connection status it reports is that run's: it is
// left out, and the item does not count as a sign of life of this run for
// the not-online watchdog.
void ServePyraWorkItem(const PyraWorkItem& item);
void AppendTelemetry(const Json::Value& element, Json::Value& event);
// {"EventPayload":{"Payload":[],"Version":"1.0"}}
Json::Value NewPyraEvent();
Json::Value& PyraEventPayload(Json::Value& event);

// ---- logging: printed while /root/pyra_debug or /root/pyra_sdk_debug exists
void PyraDebugLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int PyraConnected_Log(int level, const char* text, int length);
const char* PyraLevelLabel(int level);

// The library's request text (exactly length bytes) as a work item when it
// is the envelope named (e.g. "RetrievePayload") with one of the accepted
// PayloadTypes and a non-empty "Payload" array: 0 when queued, else -1.
int PyraQueueRequest(const char* text, int length, const char* envelope,
                     std::initializer_list<const char*> acceptedTypes);

// ---- telemetry (cloud/PyraTelemetry.cpp)
// The element {"Device":{...}} of one property code; null for a code
// without telemetry.
Json::Value PyraTelemetryElement(uint32_t propertyCode);
// The connection is up: telemetry flows.
void StartPyraTelemetry();
// The connection goes down: once this returns no telemetry call is inside
// the library, and none enters it until the next StartPyraTelemetry.
void StopPyraTelemetry();
// On every online report: a display in standby is reported off; otherwise
// the display is asked to report its whole state again.
void RequestFullUpdate();
