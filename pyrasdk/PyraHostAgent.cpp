/*
 * Carries JSON between the cloud library and the host in both directions. Outgoing requests start
 * in the issue functions, which queue text on the agent; the agent's thread takes it off, wraps it
 * in an envelope and hands it to the host's apply or retrieve callback. Incoming host events pass
 * through the same queue, and PyraHandleHostEvent unwraps them and picks a handler by payload
 * type. The handlers act through PyraProject(), starting timers, sending events and passing
 * requests on. PyraSetAgent has to publish an agent before the issue functions have any effect.
 */
#include "pyrasdk/PyraHostAgent.h"

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraDeviceEvent.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraProjectHooks.h"

#include <atomic>
#include <cstring>
#include <functional>

namespace {
// The index is the payload type number, and kEventHandlers is indexed by the same numbers. Moving
// or inserting a name among the first nine therefore means moving the handlers with it. Names the
// host may not send belong after those nine.
const char* const kPayloadTypeNames[] = {
    "PyraSdk_GetDevice", "PyraSdk_DeviceEvent", "PyraCloud_SetLumaflow", "PyraCloud_GetLumaflow",
    "PyraSdk_Result", "PyraCloud_Telemetry", "PyraCloud_GetLogs", "PyraCloud_Ancillary_Registration",
    "PyraSdk_GetAncillaryDevice", "PyraCloud_SetCloudOwned", "PyraCloud_DeviceClaimStatus",
    "PyraCloud_SetCloudOwnedDevices",
};
constexpr int kPayloadTypeCount = 12;
// The host may send only the first nine.
constexpr int kHostPayloadTypeCount = 9;

constexpr int kRebootSeconds = 90;
constexpr int kProgresetSeconds = 20;
// The trailing space is part of the prefix, so that what remains after cutting it starts directly
// with the location.
const char kLogArchivePrefix[] = "Zipped log file is available at ";

// Null until PyraSetAgent stores an agent. Issue reads it on each call, and a null makes the
// request vanish quietly.
std::atomic<PyraSdkInterface*> PyraConnectedEvent_p{nullptr};

// Null when object is no JSON object or lacks the member. The type test comes first because find
// is not allowed on arrays or scalars. The result points into object and is valid no longer than
// it.
const Json::Value* Member(const Json::Value& object, const char* name)
{
    return object.isObject() ? object.find(name, name + strlen(name)) : nullptr;
}

// For name "RetrievePayload" and type "PyraSdk_GetDevice" the result is
// {"RetrievePayload":{"Payload":...,"PayloadType":"PyraSdk_GetDevice","UserInfo":{"AccessLevel":"Administrator"},"Version":"1.0"}}.
Json::Value Envelope(const char* name, const Json::Value& payload, const char* type)
{
    Json::Value body(Json::objectValue);
    body["Payload"] = payload;
    body["PayloadType"] = type;
    body["UserInfo"]["AccessLevel"] = "Administrator";
    body["Version"] = "1.0";
    Json::Value root(Json::objectValue);
    root[name] = body;
    return root;
}

// Calls fn on each array element or each member value of an object.
void ForEachElement(const Json::Value& payload, const std::function<void(const Json::Value&)>& fn)
{
    for (const Json::Value& e : payload)
        fn(e);
}

// ---- SetLumaflow / Result / GetLogs responses ------------------------------

void ApplyResultStatus(const Json::Value& result, std::string& status)
{
    // A missing or non-integer StatusId starts no timer but still lets StatusInfo through. A
    // negative one ends the reading, so status keeps what an earlier result put there.
    const Json::Value* id = Member(result, "StatusId");
    if (id != nullptr && id->isInt()) {
        int statusId = id->asInt();
        if (statusId < 0)
            return;
        // Path and Property serve the log lines alone; a missing or non-string one becomes empty
        // text and does not stop the timer.
        std::string path = Member(result, "Path") && (*Member(result, "Path")).isString()
                               ? Member(result, "Path")->asString() : std::string();
        std::string prop = Member(result, "Property") && (*Member(result, "Property")).isString()
                               ? Member(result, "Property")->asString() : std::string();
        // 1 starts the 90-second reboot timer and 2 the 20-second restart timer. Other values,
        // such as 0 or 3, start neither and go on to StatusInfo.
        if (statusId == 1) {
            PYRA_LOG(PYRA_LOG_NOTICE, "Rebooting for Path:'%s' and Property:'%s'", path.c_str(), prop.c_str());
            PyraProject().startRebootTimer(kRebootSeconds);
        } else if (statusId == 2) {
            PYRA_LOG(PYRA_LOG_NOTICE, "Restarting for Path:'%s' and Property:'%s'", path.c_str(), prop.c_str());
            PyraProject().startProgresetTimer(kProgresetSeconds);
        }
    }
    // With several results the last StatusInfo wins, since each one overwrites status.
    const Json::Value* info = Member(result, "StatusInfo");
    if (info != nullptr && info->isString())
        status = info->asString();
}

// Handles one element of a response: its results may start timers and fill status, and its actions
// may be passed on. forward is false for log answers, which want the status text without issuing
// the actions.
void Process_PyraCloud_SetLumaflow_Response(const Json::Value& value, std::string& status, bool forward)
{
    static const char* const fn = "Process_PyraCloud_SetLumaflow_Response";
    PYRA_LOG(PYRA_LOG_DEBUG, "%s Entered", fn);
    if (!value.isObject()) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s, Expected JSON object for SetLumaflow response", fn);
        return;
    }
    // A response without Actions is accepted silently; one whose Actions is empty or not an array
    // is logged as an error.
    const Json::Value* actions = Member(value, "Actions");
    if (actions == nullptr)
        return;
    if (actions->empty() || !actions->isArray()) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s, action.empty() || !action.isArray()", fn);
        return;
    }
    // One action with a non-empty TargetObject is enough to pass on the whole Actions array. Of
    // two actions where only the second has a target, both are sent.
    bool targeted = false;
    for (const Json::Value& action : *actions) {
        const Json::Value* results = Member(action, "Results");
        if (results != nullptr && (results->isArray() || results->isObject()))
            ForEachElement(*results, [&](const Json::Value& r) { ApplyResultStatus(r, status); });
        const Json::Value* target = Member(action, "TargetObject");
        if (target != nullptr && target->isString() && !target->asString().empty())
            targeted = true;
    }
    if (targeted && forward) {
        std::string json = PyraCompactText(*actions);
        PYRA_LOG(PYRA_LOG_VERBOSE, "ProcessResultsFromLumavault: json = '%s'", json.c_str());
        PyraProject().passActionsRequest(json);
    } else {
        PYRA_LOG(PYRA_LOG_DEBUG, "TargetObject is empty, skip issue Quillon Actions Request.");
    }
}

// ---- per payload type -------------------------------------------------------

void OnGetDevice(const Json::Value& payload)
{
    // Reading the first element relies on QuillonEventPayload having dropped empty payloads.
    // Further elements are ignored. If the payload is an object, this is the value of its first
    // member, not the object itself.
    const Json::Value& first = *payload.begin();
    if (!first.isObject()) {
        PYRA_LOG(PYRA_LOG_ERROR, "Expected JSON object for PyraSdk_GetDevice response, %s",
                 PyraCompactText(first).c_str());
        return;
    }
    // The dump is stored before the event is sent, because the event carries no text and its
    // receiver must be able to find the dump already in place.
    PyraProject().setDeviceDump(PyraCompactText(first));
    PyraProject().sendEvent(QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT, std::string());
}

void OnDeviceEvent(const Json::Value& payload)
{
    ForEachElement(payload, [](const Json::Value& e) {
        PYRA_LOG(PYRA_LOG_DEBUG, "Received DeviceEvent = %s", PyraCompactText(e).c_str());
        // An element that yields no event is skipped and the rest are still handled. The pointer
        // is not touched again here after sendDeviceEvent has it.
        DeviceEvent* event = DeviceEvent::createFromJson(e);
        if (event != nullptr)
            PyraProject().sendDeviceEvent(event);
    });
}

void OnSetLumaflowOrResult(const Json::Value& payload)
{
    // Shared by all elements and dropped at the end: for these payloads the timers and the
    // forwarded actions are the outcome, not the text.
    std::string status;
    ForEachElement(payload, [&](const Json::Value& e) { Process_PyraCloud_SetLumaflow_Response(e, status, true); });
}

void OnGetLumaflow(const Json::Value& payload)
{
    ForEachElement(payload, [](const Json::Value& e) {
        PyraProject().passRQHRequest(std::string(), "GetPartial", PyraCompactText(e));
    });
}

void OnTelemetry(const Json::Value& payload)
{
    static const char* const fn = "Process_PyraSdk_Telemetry";
    ForEachElement(payload, [](const Json::Value& e) {
        std::string text = PyraCompactText(e);
        if (!e.isObject()) {
            PYRA_LOG(PYRA_LOG_ERROR, "%s, Expected JSON object for Telemetry message: %s", fn, text.c_str());
            return;
        }
        // An element without a non-empty Device object is skipped with a log line; the elements
        // after it are still passed on.
        const Json::Value* device = Member(e, "Device");
        if (device == nullptr || !device->isObject() || device->empty()) {
            PYRA_LOG(PYRA_LOG_DEBUG, "%s, Received invalid json from RQH, json = %s", fn, text.c_str());
            return;
        }
        PYRA_LOG(PYRA_LOG_VERBOSE, "DEBUG RQHUpdateCallback: received from RQH: '%s'", text.c_str());
        PyraProject().passRQHRequest(std::string(), "SetPartial", text);
    });
}

void OnGetLogs(const Json::Value& payload)
{
    ForEachElement(payload, [](const Json::Value& e) {
        // Fresh for each element, so every element with a status text sends its own event and none
        // inherits the text of the one before.
        std::string status;
        Process_PyraCloud_SetLumaflow_Response(e, status, false);
        if (status.empty())
            return;
        // "Zipped log file is available at /tmp/a.zip" becomes "/tmp/a.zip". The - 1 leaves out
        // the terminating zero that sizeof counts. A text without the prefix, such as a failure
        // message, is sent as it is.
        size_t at = status.find(kLogArchivePrefix);
        if (at != std::string::npos)
            status.erase(at, sizeof kLogArchivePrefix - 1);
        PyraProject().sendEvent(QUILLN_UPLOADLOGS_RCVD_EVENT, status);
    });
}

void OnAncillary(const Json::Value& payload)
{
    static const char* const fn = "Process_PyraSdk_Ancillary_Registration";
    std::string text = PyraCompactText(payload);
    PYRA_LOG(PYRA_LOG_DEBUG, "%s Entered Lumavault Ancillary Data, json [%s]", fn, text.c_str());
    // The payload is passed on whole rather than element by element, so an array is refused here
    // although the routing lets it through.
    if (!payload.isObject()) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s, Expected JSON object for Ancillary Data message: %s", fn, text.c_str());
        return;
    }
    PYRA_LOG(PYRA_LOG_VERBOSE, "DEBUG AncillaryDataCallback: received : '%s'", text.c_str());
    PyraProject().passADFCSRequest(std::string(), "SetPartial", text);
}

// Indexed by payload type 0..8. (An empty ancillary object never gets here:
// empty payloads are not routed.)
void (*const kEventHandlers[kHostPayloadTypeCount])(const Json::Value&) = {
    OnGetDevice, OnDeviceEvent, OnSetLumaflowOrResult, OnGetLumaflow, OnSetLumaflowOrResult,
    OnTelemetry, OnGetLogs, OnAncillary, OnAncillary,
};

void QuillonEventPayload(const std::string& typeText, const Json::Value& eventPayload)
{
    // Once the lookup succeeds, type is within 0 to 8, which is what makes the unchecked index
    // into kEventHandlers valid.
    int type = 0;
    if (!getPyraSdk_PayloadType_FromStr(typeText, &type)) {
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnectedEvent::QuillonEventPayload invalid payloadType %s", typeText.c_str());
        return;
    }
    // Missing, scalar and empty payloads are dropped without a log line. OnGetDevice depends on
    // this, as it dereferences the first element.
    const Json::Value* payload = Member(eventPayload, "Payload");
    if (payload == nullptr || !(payload->isArray() || payload->isObject()) || payload->empty())
        return;
    PYRA_LOG(PYRA_LOG_DEBUG, "SendEvent_QuillonStateMachine: %s", PyraCompactText(*payload).c_str());
    kEventHandlers[type](*payload);
}

// Queues a request for the agent thread. The result is 0 with or without an agent, and the queue's
// own result is not passed back, so 0 does not tell that the request was queued.
int Issue(int request, int payloadType, const Json::Value& payload)
{
    PyraSdkInterface* agent = PyraConnectedEvent_p.load();
    if (agent == nullptr)
        return 0;
    std::string text = PyraCompactLine(payload);
    agent->signalEvents(0, request, text.c_str(), static_cast<int>(text.size()), payloadType);
    return 0;
}

// The envelope builders refuse anything but an array, so a single request is wrapped in a list of
// one.
Json::Value ListOf(const Json::Value& v)
{
    Json::Value list(Json::arrayValue);
    list.append(v);
    return list;
}

// The JSON of a queued request's text; false after the matching line.
bool ParseRequest(const char* text, int len, const char* missing, const char* invalid, Json::Value& out)
{
    // The length is tested before the cast below, where a negative value would turn into a huge
    // size_t.
    if (text == nullptr || len <= 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s", missing);
        return false;
    }
    if (!PyraParseJson(text, static_cast<size_t>(len), out)) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s", invalid);
        return false;
    }
    return true;
}

// "DeviceInfo" gives [{"Device":{"DeviceInfo":{}}}], and a null member gives [{"Device":{}}].
Json::Value DeviceRequest(const char* member)
{
    Json::Value device(Json::objectValue);
    device["Device"] = Json::Value(Json::objectValue);
    if (member != nullptr)
        device["Device"][member] = Json::Value(Json::objectValue);
    return ListOf(device);
}
}  // namespace

const char* getPyraSdk_PayloadType_FromInt(int type)
{
    if (type < 0 || type >= kPayloadTypeCount) {
        PYRA_LOG(PYRA_LOG_ERROR, "Unexpected DeviceInterface operation");
        return nullptr;
    }
    return kPayloadTypeNames[type];
}

// Searches the first nine names only, so "PyraCloud_SetCloudOwned" is not found although
// getPyraSdk_PayloadType_FromInt(9) returns it. On false, *type is left as it was.
bool getPyraSdk_PayloadType_FromStr(const std::string& text, int* type)
{
    for (int i = 0; i < kHostPayloadTypeCount; ++i) {
        if (text == kPayloadTypeNames[i]) {
            *type = i;
            return true;
        }
    }
    return false;
}

// An empty string means refused, and Retrieve turns it into -1. An empty array is accepted here,
// unlike in PyraApplyEnvelope.
std::string PyraRetrieveEnvelope(const Json::Value& value, int type)
{
    const char* typeText = getPyraSdk_PayloadType_FromInt(type);
    if (typeText == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnectedEvent::Retrieved invalid payloadType %d'", type);
        return std::string();
    }
    if (!value.isArray())
        return std::string();
    return PyraCompactLine(Envelope("RetrievePayload", value, typeText));
}

std::string PyraApplyEnvelope(const Json::Value& value, int type)
{
    if (!value.isArray()) {
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnectedEvent::Apply expected array");
        return std::string();
    }
    const char* typeText = getPyraSdk_PayloadType_FromInt(type);
    if (typeText == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnectedEvent::Apply invalid payloadType %d'", type);
        return std::string();
    }
    // This pass only logs; an element with or without AutoUpdateMaster goes into the envelope
    // unchanged.
    for (const Json::Value& e : value) {
        const Json::Value* device = Member(e, "Device");
        const Json::Value* master = device != nullptr ? Member(*device, "AutoUpdateMaster") : nullptr;
        if (master != nullptr)
            PYRA_LOG(PYRA_LOG_NOTICE, "PyraConnectedEvent::Apply AutoUpdateMaster received : %s",
                     PyraCompactText(*master).c_str());
    }
    if (value.empty()) {
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnectedEvent::Apply empty payload list");
        return std::string();
    }
    return PyraCompactLine(Envelope("ApplyPayload", value, typeText));
}

// Runs on the agent thread for queued host events. It peels off EventPayload, reads PayloadType,
// and leaves the payload itself to QuillonEventPayload. Bad input ends here without a result to
// the host.
void PyraHandleHostEvent(const char* text, int len)
{
    if (text == nullptr || len <= 0) {
        PYRA_LOG(PYRA_LOG_NOTICE, "PyraConnectedEvent::Event: null payload");
        return;
    }
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnectedEvent::Event: payload %.*s payloadSize %d", len, text, len);
    Json::Value root;
    if (!PyraParseJson(text, static_cast<size_t>(len), root)) {
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnectedEvent::Event invalid JSON %.*s", len, text);
        return;
    }
    const Json::Value* event = Member(root, "EventPayload");
    if (event == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnectedEvent::Event expected JSON object and property '%s'", "EventPayload");
        return;
    }
    const Json::Value* type = Member(*event, "PayloadType");
    if (type == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnectedEvent::Event expected JSON object and property 'PayloadType'");
        return;
    }
    // A PayloadType that is present but no string is ignored without a log line.
    if (type->isString())
        QuillonEventPayload(type->asString(), *event);
}

// ---- the agent thread -------------------------------------------------------

PyraSdkInterface::PyraSdkInterface() : m_queue(kQueueMax) {}

PyraSdkInterface::~PyraSdkInterface() = default;

void PyraSdkInterface::exitThread()
{
    // The exit is requested before the empty entry is queued. In the other order the thread could
    // take the entry, find no request yet, and go back to waiting with nothing left to wake it.
    PyraThreadBaseClass_sub::exitThread();
    PyraEnqueueCopy(m_queue, PYRA_REQ_EMPTY, nullptr, 0, 0);
}

void PyraSdkInterface::ThreadEntry()
{
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnectedAgentBase::ThreadEntry: entry");
    m_lastTick = PyraTickInSec();
    while (!exitRequested()) {
        countLoop();
        // Set just before the wait and not again until the next round, so while the thread is idle
        // or busy with an entry it keeps the time this round began.
        m_lastTick = PyraTickInSec();
        m_queue.waitMsgQueueSignal();
        _EVNT_QUEUE_STRUCT* entry = nullptr;
        m_queue.GetFromQueueList(&entry, true);
        // A wake-up may find no entry; the loop then tests for exit and waits again.
        if (entry == nullptr)
            continue;
        PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnectedAgentBase::ThreadEntry: size[%d] type[%d] id[%d] count[%d]",
                 entry->dataSize, entry->evnt, entry->iId, m_queue.GetEvntQueueCount());
        dispatch(*entry);
        // The entry is released only after dispatch returned, so a handler must not keep bufP. The
        // exit test comes before the next entry is taken, so entries still queued at that point
        // are not dispatched.
        PyraEventQueueListBase::clearQAndDeleteQ(entry);
    }
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnectedAgentBase::ThreadEntry: exiting...");
    markThreadEnded();
}

// Entries are handled one at a time on the agent thread, so a slow host callback holds up those
// behind it. iParam carries the payload type for apply and retrieve. The handlers' results are not
// looked at here; a failure shows in the log.
void PyraSdkInterface::dispatch(const _EVNT_QUEUE_STRUCT& e)
{
    switch (e.evnt) {
    case PYRA_REQ_EMPTY:
        break;
    case PYRA_REQ_APPLY:
        Apply(e.bufP, e.dataSize, e.iParam);
        break;
    case PYRA_REQ_RETRIEVE:
        Retrieve(e.bufP, e.dataSize, e.iParam);
        break;
    case PYRA_REQ_HOST_EVENT:
        Event(e.bufP, e.dataSize);
        break;
    case PYRA_REQ_UPGRADE:
        Upgrade(e.bufP, e.dataSize);
        break;
    default:
        PYRA_LOG(PYRA_LOG_NOTICE, "PyraConnectedAgentBase::ThreadEntry: unknown type[%d].", e.evnt);
        break;
    }
}

int PyraSdkInterface::Retrieve(const char* text, int len, int type)
{
    Json::Value value;
    // Three types can be retrieved. Any other is turned into a null text below, so it takes the
    // same path as a missing payload: one log line and -1.
    bool typeOk = type == PyraSdk_GetDevice || type == PyraCloud_GetLumaflow || type == PyraSdk_GetAncillaryDevice;
    if (!ParseRequest(typeOk ? text : nullptr, len, "PyraSdkInterface::Retrieve: invalid payload",
                      "PyraSdkInterface::Retrieve: invalid JSON payload", value))
        return -1;
    return Retrieve(value, type);
}

int PyraSdkInterface::Retrieve(const Json::Value& value, int type)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraSdkInterface::Retrieve: %s", PyraCompactText(value).c_str());
    std::string text = PyraRetrieveEnvelope(value, type);
    if (text.empty())
        return -1;
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "PyraSdkInterface::Retrieve: %s", text.c_str());
    // Without a retrieve callback the call does nothing and the result is still 0.
    PyraCallRetrieve(text);
    return 0;
}

// Unlike Retrieve, this does not narrow the type itself; PyraApplyEnvelope accepts any from 0 to
// 11.
int PyraSdkInterface::Apply(const char* text, int len, int type)
{
    Json::Value value;
    if (!ParseRequest(text, len, "PyraSdkInterface::Apply: null payload",
                      "PyraSdkInterface::Apply: invalid JSON payload", value))
        return -1;
    return Apply(value, type);
}

int PyraSdkInterface::Apply(const Json::Value& value, int type)
{
    std::string text = PyraApplyEnvelope(value, type);
    if (text.empty())
        return -1;
    PyraCallApply(text);
    return 0;
}

int PyraSdkInterface::Event(const char* text, int len)
{
    PyraHandleHostEvent(text, len);
    return 0;
}

// Queues the host's text, so its handling happens later on the agent thread and not inside the
// host's call. The payload type given here has no effect: dispatch hands only text and length to
// Event, and the real type is read from the JSON.
PyraEnqueueResult PyraSdkInterface::PyraConnected_Event(const char* text, int len)
{
    return signalEvents(0, PYRA_REQ_HOST_EVENT, text, len, PyraSdk_GetDevice);
}

PyraEnqueueResult PyraSdkInterface::signalEvents(int id, int type, const char* text, int len, int payloadType)
{
    return PyraEnqueueCopy(m_queue, type, text, len, payloadType);
}

PyraSdkInterface* PyraAgent() { return PyraConnectedEvent_p.load(); }
void PyraSetAgent(PyraSdkInterface* agent) { PyraConnectedEvent_p.store(agent); }

int issuePyraSdkGetDeviceInfo() { return Issue(PYRA_REQ_RETRIEVE, PyraSdk_GetDevice, DeviceRequest("DeviceInfo")); }
int issuePyraSdkGetDeviceReq() { return Issue(PYRA_REQ_RETRIEVE, PyraSdk_GetDevice, DeviceRequest(nullptr)); }
int issuePyraSdkGetAncillaryDeviceInfo(const Json::Value& v)
{
    return Issue(PYRA_REQ_RETRIEVE, PyraSdk_GetAncillaryDevice, ListOf(v));
}
int issuePyraCloud_GetLumaflowe_Req(const Json::Value& v)
{
    return Issue(PYRA_REQ_RETRIEVE, PyraCloud_GetLumaflow, ListOf(v));
}
int issuePyraCloud_SetLumaflowe_Req(const Json::Value& v)
{
    return Issue(PYRA_REQ_APPLY, PyraCloud_SetLumaflow, ListOf(v));
}
// Sent as an apply, not a retrieve, because it asks the host to produce something:
// [{"Device":{"DeviceOperations":{"GenerateLogs":"logs_<stamp>"}}}]. The host's PyraCloud_GetLogs
// event later reaches OnGetLogs.
int issuePyraCloud_GetLogs_Req()
{
    char stamp[64];
    getUTCTimestamp(stamp, sizeof stamp, false);
    Json::Value device(Json::objectValue);
    device["Device"]["DeviceOperations"]["GenerateLogs"] = std::string("logs_") + stamp;
    return Issue(PYRA_REQ_APPLY, PyraCloud_GetLogs, ListOf(device));
}
// This type and those of the two functions below have names past the first nine, so the host
// cannot answer with an event of the same type.
int issuePyraCloud_SetLumavaut_Req(const Json::Value& v)
{
    return Issue(PYRA_REQ_APPLY, PyraCloud_SetCloudOwned, ListOf(v));
}
int issuePyraCloud_DeviceClaimStatus(const Json::Value& v)
{
    return Issue(PYRA_REQ_APPLY, PyraCloud_DeviceClaimStatus, ListOf(v));
}
int issuePyraCloud_SetCloudOwnedDevices(const Json::Value& v)
{
    return Issue(PYRA_REQ_APPLY, PyraCloud_SetCloudOwnedDevices, ListOf(v));
}
