// The state machine's requests, carried out by the library's cloud manager
// and host agent. Without a cloud manager the settings read as off and the
// steps do nothing.
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraHostAgent.h"
#include "pyrasdk/PyraStateMachine.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraTransport.h"

// Adapts the state machine's abstract requests to calls on the cloud manager and the host agent,
// holding no state but the manager pointer given at construction. Settings are loaded from the
// manager on every call, so a change there shows at the next read. Steps that give a result pass
// the manager's own value through, or -1 when the pointer is null, which the caller sees as a
// failed step; steps without a result then return silently. Requests to the host go through free
// functions and do not look at the pointer at all.
bool QuillonMgrOps::connectionEnabled() { return m_mgr != nullptr && m_mgr->connectionEnabled.load(); }
// Gives 0 without a manager; QuillonRandomBackOffMs turns an interval of 0 into a back-off of 0
// ms, so a caller passing this on would not wait.
int QuillonMgrOps::registrationRetryIntervalSec()
{
    return m_mgr != nullptr ? m_mgr->registrationRetryIntervalSec.load() : 0;
}
int QuillonMgrOps::heartbeatIntervalSec() { return m_mgr != nullptr ? m_mgr->iotHeartbeatIntervalSec.load() : 0; }
int QuillonMgrOps::aggregationIntervalMs() { return m_mgr != nullptr ? m_mgr->aggregationIntervalMs.load() : 0; }
bool QuillonMgrOps::deviceMonitoringSupported()
{
    return m_mgr != nullptr && m_mgr->isDeviceMonitoringSupported.load();
}
bool QuillonMgrOps::logFileUploadSupported() { return m_mgr != nullptr && m_mgr->isLogFileUploadSupported.load(); }
bool QuillonMgrOps::rebootPending() { return m_mgr != nullptr && m_mgr->rebootPending.load(); }
// Only ever sets the flag; this class offers no way to clear it. Without a manager the request is
// dropped and rebootPending() goes on returning false.
void QuillonMgrOps::setRebootPending()
{
    if (m_mgr != nullptr)
        m_mgr->rebootPending.store(true);
}
std::string QuillonMgrOps::fcsUrl() { return m_mgr != nullptr ? m_mgr->getFcsUrl() : std::string(); }
std::string QuillonMgrOps::hubUrl() { return m_mgr != nullptr ? m_mgr->getQuillonHubUrl() : std::string(); }

int QuillonMgrOps::firstContact(const std::string& url)
{
    return m_mgr != nullptr ? m_mgr->makeFCSValidateDeviceRequest_Fn(url.c_str()) : -1;
}
// An event 7 queued on this thread while the connect step runs is queued as
// QUILLN_QLN_CHANNEL_OPEN_EVENT (16), so the channel coming back is not mistaken for the hub
// accepting the device.
int QuillonMgrOps::connectHub() { return m_mgr != nullptr ? m_mgr->processFCSResponseAndConnToQuillon_FN() : -1; }
void QuillonMgrOps::deleteTransport()
{
    if (m_mgr != nullptr)
        m_mgr->deleteLumaflowTransport_FN();
}
int QuillonMgrOps::heartbeat() { return m_mgr != nullptr ? m_mgr->issueQuillonHeartBeat() : -1; }
int QuillonMgrOps::ancillaryHeartbeat() { return m_mgr != nullptr ? m_mgr->issueAncilaryHeartBeat() : -1; }
int QuillonMgrOps::deviceState() { return m_mgr != nullptr ? m_mgr->issueQuillonDeviceState() : -1; }
int QuillonMgrOps::deltaPayload() { return m_mgr != nullptr ? m_mgr->issueQuillonDeltaPayload() : -1; }
int QuillonMgrOps::telemetryOnHandshake()
{
    return m_mgr != nullptr ? m_mgr->issueTelemetryOnInititalHandshake() : -1;
}
int QuillonMgrOps::deviceDump() { return m_mgr != nullptr ? m_mgr->SendDeviceDumpToQuillon() : -1; }
int QuillonMgrOps::rqhRequest(const char* json, const char* target, const char* op)
{
    return m_mgr != nullptr ? m_mgr->issueQuillonRQHRequest(json, target, op) : -1;
}
int QuillonMgrOps::actions(const char* json) { return m_mgr != nullptr ? m_mgr->issueQuillonActionsRequest(json) : -1; }
int QuillonMgrOps::uploadFile(const char* path) { return m_mgr != nullptr ? m_mgr->makeFileUploadRequest_Fn(path) : -1; }
int QuillonMgrOps::mergeTelemetry(const char* json) { return m_mgr != nullptr ? m_mgr->jsonMergeTelemetry(json) : -1; }
int QuillonMgrOps::mergeDelta(const char* json)
{
    return m_mgr != nullptr ? m_mgr->jsonMergeTelemetryForDeltaPayload(json) : -1;
}
void QuillonMgrOps::emptyTelemetry()
{
    if (m_mgr != nullptr)
        m_mgr->setTelemetryPayloadToEmpty();
}
void QuillonMgrOps::clearDelta()
{
    if (m_mgr != nullptr)
        m_mgr->clearDeltaPayload();
}
void QuillonMgrOps::setLogFileRequest(const Json::Value& request)
{
    if (m_mgr != nullptr)
        m_mgr->setLogFileRequest(request);
}
void QuillonMgrOps::registerOfflineAncillaryDevices()
{
    if (m_mgr != nullptr)
        m_mgr->processOfflineAncillaryDeviceRegistration();
}
int QuillonMgrOps::syncCloudOwnedDevices() { return m_mgr != nullptr ? m_mgr->issueSyncForCloudOwnedDevices() : -1; }
void QuillonMgrOps::ancillaryRegisterResponse(const Json::Value& message)
{
    if (m_mgr != nullptr)
        m_mgr->processADFCSRegisterResponse(message);
}
void QuillonMgrOps::ancillaryUnRegister(const Json::Value& message)
{
    if (m_mgr != nullptr)
        m_mgr->processADFCSUnRegister(message);
}
void QuillonMgrOps::ancillaryRequest(const char* json, const char* target, const char* op)
{
    if (m_mgr != nullptr)
        m_mgr->createADFCSRegisterRequest(json, target, op);
}
void QuillonMgrOps::cloudOwnedRequest(const Json::Value& list, bool replace)
{
    if (m_mgr != nullptr)
        m_mgr->processCloudOwnedDeviceRequest(list, replace);
}
void QuillonMgrOps::deleteCloudOwned(const Json::Value& message)
{
    if (m_mgr != nullptr)
        m_mgr->deleteCloudOwnedDevice(message);
}
void QuillonMgrOps::telemetryResult(int result)
{
    // connectionEnabled() is false for a null manager too, so this one test guards the pointer and
    // also drops the result while the connection is switched off.
    if (connectionEnabled())
        m_mgr->executeTelemetryCallbackMsgAction(result);
}
int QuillonMgrOps::notify(const char* severity, const char* content, int contentId)
{
    return m_mgr != nullptr ? m_mgr->issueQuillonNotificationRequest(severity, content, contentId) : -1;
}

// The three ask requests work without a cloud manager, since they call the host agent directly.
int QuillonMgrOps::askDeviceInfo() { return issuePyraSdkGetDeviceInfo(); }
int QuillonMgrOps::askDeviceModel() { return issuePyraSdkGetDeviceReq(); }
int QuillonMgrOps::askLogs() { return issuePyraCloud_GetLogs_Req(); }
// Picks the host request by payload type.
int QuillonMgrOps::applyToHost(int payloadType, const Json::Value& value)
{
    switch (payloadType) {
    case PyraCloud_SetCloudOwned:
        return issuePyraCloud_SetLumavaut_Req(value);
    case PyraCloud_SetCloudOwnedDevices:
        return issuePyraCloud_SetCloudOwnedDevices(value);
    // Every type other than the two above ends here, so a new payload type needs its own case or
    // it goes out as this request.
    default:
        return issuePyraCloud_SetLumaflowe_Req(value);
    }
}
void QuillonMgrOps::queueEvent(int evnt, const std::string& data)
{
    // The length leaves out the terminating NUL: a path of 10 characters is sent with size 10.
    // Empty data goes as a null pointer with size 0. The cast only fits the char* parameter; the
    // bytes still belong to the caller's const string and must not be written to.
    QllnStMachProSendEvent(evnt, 0, static_cast<int>(data.size()), data.empty() ? nullptr : const_cast<char*>(data.data()));
}
void QuillonMgrOps::setDeviceDump(const std::string& json)
{
    // Pointer and length go together, so the manager need not search for a terminator.
    if (m_mgr != nullptr)
        m_mgr->setDeviceDump(json.data(), json.size());
}
QllnStMachProTransportView QuillonMgrOps::transportView()
{
    QllnStMachProTransportView view;
    // The default view, the same answer the base class gives.
    if (m_mgr == nullptr)
        return view;
    // Under the manager's lock: whoever deletes the transport waits for it.
    m_mgr->withTransport([&view](LumaflowTransport& transport) {
        // Set only inside the callback, so it tells whether a transport was there to be read; if
        // the callback does not run, the view keeps its defaults. The values are copied out here
        // because the transport reference must not be used once the lock is released.
        view.exists = true;
        view.debugLevel = transport.getDebugLevel();
        view.pendingChannels = transport.PendingChannelCount();
        view.aggregationMode = transport.getAggregationMode();
    });
    return view;
}
