// The host agent: the library's only door to the host's data. Library code
// queues requests; the agent thread writes them as RetrievePayload /
// ApplyPayload envelopes for the host's callbacks. Host events are queued the
// same way and routed to the state-machine project.
#pragma once
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraQueue.h"
#include "pyrasdk/PyraThread.h"

#include <string>

enum PyraSdktPayloadType {
    PyraSdk_GetDevice = 0,
    PyraSdk_DeviceEvent = 1,
    PyraCloud_SetLumaflow = 2,
    PyraCloud_GetLumaflow = 3,
    PyraSdk_Result = 4,
    PyraCloud_Telemetry = 5,
    PyraCloud_GetLogs = 6,
    PyraCloud_Ancillary_Registration = 7,
    PyraSdk_GetAncillaryDevice = 8,
    PyraCloud_SetCloudOwned = 9,
    PyraCloud_DeviceClaimStatus = 10,
    PyraCloud_SetCloudOwnedDevices = 11,
};

// Request types of the agent's queue.
enum PyraAgentRequest {
    PYRA_REQ_EMPTY = 0,
    PYRA_REQ_APPLY = 1,
    PYRA_REQ_RETRIEVE = 2,
    PYRA_REQ_HOST_EVENT = 3,
    PYRA_REQ_UPGRADE = 4,
};

// The PayloadType text of 0..11, or nullptr.
const char* getPyraSdk_PayloadType_FromInt(int type);
// The number of a text the host may send (0..8); false otherwise.
bool getPyraSdk_PayloadType_FromStr(const std::string& text, int* type);

// The envelope texts given to the host (compact, ending in a line feed), or
// "" when nothing is to be sent.
std::string PyraRetrieveEnvelope(const Json::Value& value, int type);
std::string PyraApplyEnvelope(const Json::Value& value, int type);

// Parses and routes one host event text (len bytes, no terminator needed).
void PyraHandleHostEvent(const char* text, int len);

class PyraSdkInterface : public PyraThreadBaseClass_sub {
public:
    static constexpr int kQueueMax = 1000;
    PyraSdkInterface();
    ~PyraSdkInterface() override;

    void exitThread() override;
    void DumpClassPara(int level) override {}
    void ThreadEntry() override;

    int Retrieve(const char* text, int len, int type);
    int Retrieve(const Json::Value& value, int type);
    int Apply(const char* text, int len, int type);
    int Apply(const Json::Value& value, int type);
    int Event(const char* text, int len);
    int Upgrade(const char* text, int len) { return 0; }

    // Queues a copy of the host's text as a host event.
    PyraEnqueueResult PyraConnected_Event(const char* text, int len);
    PyraEnqueueResult signalEvents(int id, int type, const char* text, int len, int payloadType);
    PyraEventQueueList_sub& queue() { return m_queue; }

private:
    void dispatch(const _EVNT_QUEUE_STRUCT& entry);
    PyraEventQueueList_sub m_queue;
    std::atomic<int> m_lastTick{0};
};

// Requests of library code to the host (through the agent when it exists).
int issuePyraSdkGetDeviceInfo();
int issuePyraSdkGetDeviceReq();
int issuePyraSdkGetAncillaryDeviceInfo(const Json::Value& v);
int issuePyraCloud_GetLumaflowe_Req(const Json::Value& v);
int issuePyraCloud_SetLumaflowe_Req(const Json::Value& v);
int issuePyraCloud_GetLogs_Req();
int issuePyraCloud_SetLumavaut_Req(const Json::Value& v);
int issuePyraCloud_DeviceClaimStatus(const Json::Value& v);
int issuePyraCloud_SetCloudOwnedDevices(const Json::Value& v);

// The agent of the running library (PyraConnectedEvent_p), or nullptr.
PyraSdkInterface* PyraAgent();
void PyraSetAgent(PyraSdkInterface* agent);
