// The messages the device sends to the cloud on its main channel, the two
// telemetry stores they are built from, the host's device information and
// the log-archive upload.
#include <cstring>

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraHttp.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/PyraTransport.h"

namespace {

// Reported as the Version of the PYRASDK component, not as the version of the SystemVersions
// block.
const char kPyraSdkComponentVersion[] = "3.8.2";
// Written only when AddVersionEntries creates the SystemVersions block itself; a block supplied by
// the host keeps its own Version.
const char kSystemVersionsVersion[] = "2.0.0";

// Members of the host's Device object that telemetry never carries.
const char* const kExceptionListTelemetry[] = {"DeviceInfo", "SystemClock", "SystemVersions"};

// With withResults the operation carries "Results":null; without it the member is absent.
// makeFileUploadRequest_Fn passes false because its own append creates Results as an array.
Json::Value Operation(const char* target, const char* operation, bool withResults)
{
    Json::Value op(Json::objectValue);
    op["TargetObject"] = target;
    op["Operation"] = operation;
    if (withResults)
        op["Results"] = Json::Value();
    return op;
}

// Operations is stored exactly as given, with no check that it is an array.
// issueQuillonActionsRequest relies on this to pass the host's parsed JSON straight through.
Json::Value ActionOf(const Json::Value& operations)
{
    Json::Value action(Json::objectValue);
    action["Operations"] = operations;
    return action;
}

Json::Value OneOperation(const char* target, const char* operation, bool withResults)
{
    Json::Value ops(Json::arrayValue);
    ops.append(Operation(target, operation, withResults));
    return ActionOf(ops);
}

// A text parsed into an object; false for null, invalid JSON or another kind.
bool ParseText(const char* text, Json::Value& out)
{
    // The null test must come first, since strlen on a null pointer is undefined.
    return text != nullptr && PyraParseJson(text, strlen(text), out);
}

// The Device member holds something to send.
bool HasDevice(const Json::Value& payload)
{
    // isObject guards isMember, which jsoncpp does not allow on values such as strings or arrays.
    // An empty {"Device":{}} counts as nothing to send, so the telemetry and delta senders return
    // -1 for it.
    return payload.isObject() && payload.isMember("Device") && payload["Device"].isObject() &&
           !payload["Device"].empty();
}

Json::Value Component(const char* name, const char* version)
{
    Json::Value c(Json::objectValue);
    c["Category"] = name;
    c["Name"] = name;
    c["Version"] = version;
    return c;
}

// Adds the library's and the hub layer's version entries to a Device object.
void AddVersionEntries(Json::Value& device)
{
    // The hub layer may give a null version; it is sent as an empty string, because a Json::Value
    // must not be built from a null char pointer.
    const char* hubVersion = Wrapper_GetVersionString();
    const Json::Value pyra = Component("PYRASDK", kPyraSdkComponentVersion);
    const Json::Value hub = Component("IoTSDK", hubVersion != nullptr ? hubVersion : "");
    // Without a SystemVersions member the whole block is built here: indexing creates the member
    // and the first append turns the null Components into an array.
    if (!device.isMember("SystemVersions")) {
        Json::Value& versions = device["SystemVersions"];
        versions["Components"].append(pyra);
        versions["Components"].append(hub);
        versions["Version"] = kSystemVersionsVersion;
        return;
    }
    Json::Value& versions = device["SystemVersions"];
    // A host block of another shape is left untouched rather than reshaped.
    if (!versions.isObject() || !versions.isMember("Components") || !versions["Components"].isArray())
        return;
    // Guards against duplicates by searching the serialized list for either name. One hit anywhere
    // in the text suppresses both entries: a list holding only an IoTSDK component does not gain
    // PYRASDK either.
    const std::string listed = PyraCompactText(versions["Components"]);
    if (listed.find("PYRASDK") != std::string::npos || listed.find("IoTSDK") != std::string::npos)
        return;
    versions["Components"].append(pyra);
    versions["Components"].append(hub);
}

}  // namespace

// Writes into obj in place and overwrites members of the same names. A null type or stype becomes
// an empty string.
void QuillonMgr::buildIotChannelHeader(Json::Value& obj, const std::string& cid, const char* type, const char* stype)
{
    obj["Ver"] = "1.0";
    obj["Pri"] = 1;
    obj["Cid"] = cid;
    obj["Type"] = type != nullptr ? type : "";
    obj["Stype"] = stype != nullptr ? stype : "";
}

// Common exit for all messages here. The header goes onto a copy, so the caller's message stays
// unchanged and header values win over equally named members. The result is that of withTransport;
// the callback passes nothing back from SendOnChannel, so true does not prove delivery.
bool QuillonMgr::sendOnMain(const char* type, const char* stype, const Json::Value& message, bool telemetry)
{
    const std::string cid = getIotFirmwareChannelID();
    Json::Value full = message;
    buildIotChannelHeader(full, cid, type, stype);
    const std::string text = PyraCompactLine(full);
    return withTransport([&](LumaflowTransport& t) {
        t.SendOnChannel(type, stype, text.c_str(), cid.c_str(), telemetry, false);
    });
}

// Action and Device are sent as explicit nulls rather than left out. The outcome of the send is
// dropped, so callers get 0 even when sendOnMain returns false.
int QuillonMgr::issueHeaderOnly(const char* type, const char* stype)
{
    Json::Value msg(Json::objectValue);
    msg["Action"] = Json::Value();
    msg["Device"] = Json::Value();
    sendOnMain(type, stype, msg, false);
    return 0;
}

int QuillonMgr::issueQuillonHeartBeat()
{
    return issueHeaderOnly("Put", "HeartBeat");
}

int QuillonMgr::issueQuillonDeviceState()
{
    return issueHeaderOnly("Get", "DeviceState");
}

// Sends only the Device member of the merged delta. The store is not emptied here, so a second
// call sends the same delta again unless clearDeltaPayload has run in between.
int QuillonMgr::issueQuillonDeltaPayload()
{
    if (!hasTransport())
        return -1;
    if (!HasDevice(m_jsonMergeObj)) {
        PYRA_LOG(PYRA_LOG_INFO, "issueQuillonDeltaPayload: Empty delta payload");
        return -1;
    }
    Json::Value msg(Json::objectValue);
    msg["Device"] = m_jsonMergeObj["Device"];
    msg["Action"] = OneOperation("", "SetPartial", false);
    return sendOnMain("Put", "DeviceDelta", msg, true) ? 0 : -1;
}

// Sends the Device member accumulated by jsonMergeTelemetry and, unlike the delta, asks for a
// Results member. The store keeps its content until setTelemetryPayloadToEmpty is called.
int QuillonMgr::issueTelemetryOnInititalHandshake()
{
    if (!hasTransport()) {
        PYRA_LOG(PYRA_LOG_INFO, "issueTelemetryOnInititalHandshake: LumaflowTransport NULL");
        return -1;
    }
    if (!HasDevice(m_telemetryObj)) {
        PYRA_LOG(PYRA_LOG_INFO, "issueTelemetryOnInititalHandshake: Empty telemetry payload");
        return -1;
    }
    Json::Value msg(Json::objectValue);
    msg["Device"] = m_telemetryObj["Device"];
    msg["Action"] = OneOperation("", "SetPartial", true);
    // Logged before sendOnMain adds the header, so Ver, Pri, Cid, Type and Stype do not appear in
    // this line.
    PYRA_LOG(PYRA_LOG_WARNING, "issueTelemetryOnInititalHandshake jsonObj:%s", PyraCompactText(msg).c_str());
    return sendOnMain("Put", "Device", msg, true) ? 0 : -1;
}

// Returns -1 only for a null argument. A missing transport, unparsable text and a failed send all
// give 0, so 0 does not mean the message went out.
int QuillonMgr::issueQuillonRQHRequest(const char* json, const char* target, const char* operation)
{
    if (json == nullptr || target == nullptr || operation == nullptr) {
        // The pointers go through uintptr_t and are then narrowed to match %x, so on a 64-bit host
        // only the low half shows: 0x7f0012345678 is logged as 0x12345678.
        PYRA_LOG(PYRA_LOG_ERROR, "issueQuillonRQHRequest json[0x%x],target[0x%x],op[0x%x].",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(json)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(target)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(operation)));
        return -1;
    }
    if (!hasTransport())
        return 0;
    Json::Value request;
    if (!ParseText(json, request)) {
        PYRA_LOG(PYRA_LOG_ERROR, "issueQuillonRQHRequest jsonReader.parse failed");
        return 0;
    }
    Json::Value msg(Json::objectValue);
    // Accepts wrapped and bare input: {"Device":{"A":1}} and {"A":1} both send Device as {"A":1}.
    msg["Device"] = request.isObject() && request.isMember("Device") ? request["Device"] : request;
    msg["Action"] = OneOperation(target, operation, true);
    sendOnMain("Put", "Device", msg, true);
    return 0;
}

// The stored dump has a top-level Device member, which issueQuillonRQHRequest unwraps. The local
// string keeps the text alive for the whole call.
int QuillonMgr::SendDeviceDumpToQuillon()
{
    const std::string dump = getDeviceDump();
    return issueQuillonRQHRequest(dump.c_str(), "", "SetFull");
}

// The parsed text becomes the Operations value itself, and Device is null. As with the RQH
// request, 0 is also returned when nothing was sent.
int QuillonMgr::issueQuillonActionsRequest(const char* actions)
{
    // Runs before any null check, hence the substitute: %s with a null pointer is undefined.
    // ParseText rejects the null further down.
    PYRA_LOG(PYRA_LOG_DEBUG, "issueQuillonActionsRequest: ENTERED, actions = '%s'", actions != nullptr ? actions : "");
    if (!hasTransport())
        return 0;
    Json::Value operations;
    if (!ParseText(actions, operations)) {
        PYRA_LOG(PYRA_LOG_ERROR, "issueQuillonActionsRequest jsonReader.parse failed");
        return 0;
    }
    Json::Value msg(Json::objectValue);
    msg["Action"] = ActionOf(operations);
    msg["Device"] = Json::Value();
    sendOnMain("Put", "Device", msg, false);
    return 0;
}

int QuillonMgr::issueQuillonNotificationRequest(const char* severity, const char* content, int contentId)
{
    if (severity == nullptr || content == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "issueQuillonNotificationRequest severity[0x%x],content[0x%x].",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(severity)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(content)));
        return -1;
    }
    PYRA_LOG(PYRA_LOG_INFO, "issueQuillonNotificationRequest severity[%s],content[%s],contentId[%d]", severity,
             content, contentId);
    if (!hasTransport())
        return 0;
    // Zero-filled, so Time is an empty string if getUTCTimestamp writes nothing.
    char stamp[64] = {};
    getUTCTimestamp(stamp, sizeof stamp, true);
    Json::Value msg(Json::objectValue);
    // n refers to the member inside msg, so the assignments below fill the message directly.
    Json::Value& n = msg["Notification"];
    n["Version"] = "2.0";
    n["Time"] = stamp;
    n["Severity"] = severity;
    n["Content"] = content;
    n["ContentId"] = contentId;
    PYRA_LOG(PYRA_LOG_INFO, "issueQuillonNotificationRequest jsonObjOut:--%s--", PyraCompactText(msg).c_str());
    sendOnMain("Put", "Notification", msg, false);
    return 0;
}

// Sends operations together with the device data they refer to. A null device is sent as
// "Device":null, and the result is 0 whether or not the send succeeded.
int QuillonMgr::issueQuillonBaggageClaim(const char* type, const char* stype, const Json::Value& device,
                                         const Json::Value& operations)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "issueQuillonActionsRequest: ENTERED");
    Json::Value msg(Json::objectValue);
    msg["Action"] = ActionOf(operations);
    msg["Device"] = device;
    sendOnMain(type, stype, msg, false);
    return 0;
}

// Uploads the log file described by logFileRequest and then reports the outcome to the cloud.
// Every path reaches the report, including invalid parameters. The return value comes from
// issueQuillonBaggageClaim, so the upload's success shows only in the message's StatusId.
int QuillonMgr::makeFileUploadRequest_Fn(const char* path)
{
    Json::Value result(Json::objectValue);
    // Starts out as a failure; only a successful upload overwrites the status, so each early error
    // is reported as -4 without code of its own.
    result["Path"] = "Device.LogFile";
    result["Property"] = "LogFileName";
    result["StatusId"] = -4;
    result["StatusInfo"] = "File upload failed";
    Json::Value operation = Operation("LogFile", "SetPartial", false);
    // append stores a copy, so later changes must go through operation["Results"][0], not through
    // result.
    operation["Results"].append(result);
    Json::Value device;

    // The const reference makes lookups of missing names yield null instead of inserting members
    // into logFileRequest. Null fails isString, so an absent URL or token ends in the
    // invalid-parameters branch.
    const Json::Value& req = logFileRequest;
    std::string name;
    if (!req.isObject() || !req.isMember("Headers") || !req["LogFilePathUrl"].isString() ||
        !req["SASToken"].isString()) {
        PYRA_LOG(PYRA_LOG_ERROR, "makeFileUploadRequest_Fn: Invalid parameters");
    } else if (path == nullptr || !PyraCommon::getFileNameFromPath(path, name) || name.empty()) {
        PYRA_LOG(PYRA_LOG_ERROR, "makeFileUploadRequest_Fn: Filepath is null or not a file");
    } else {
        // The URL carries the storage token: it is never logged.
        const std::string url = req["LogFilePathUrl"].asString() + "/" + name + req["SASToken"].asString();
        // A modifiable copy, because the upload call is given a non-const character pointer.
        std::string localPath = path;
        if (proxyClient->uploadFileToUrl(url.c_str(), &localPath[0], req["Headers"])) {
            // Reports the URL as the request gave it, without the file name and token that were
            // joined on for the upload. After a failure device stays null.
            device["LogFile"]["LogFilePathUrl"] = req["LogFilePathUrl"];
            device["LogFile"]["LogFileName"] = name;
            device["LogFile"]["Version"] = "2.0.0";
            operation["Results"][0]["StatusId"] = 0;
            operation["Results"][0]["StatusInfo"] = "File upload suceeded";
        }
    }
    Json::Value operations(Json::arrayValue);
    operations.append(operation);
    return issueQuillonBaggageClaim("Put", "LogFileUpload", device, operations);
}

// Parsing, capability flags and version entries are all handled before the lock is taken; the lock
// covers only the replacement of the two strings. Input that is null, unparsable or without a
// Device member leaves the previous dump and device information in place.
void QuillonMgr::setDeviceDump(const char* json, size_t len)
{
    Json::Value whole;
    if (json == nullptr || !PyraParseJson(json, len, whole) || !whole.isObject() || !whole.isMember("Device"))
        return;
    Json::Value& device = whole["Device"];
    // Reading through a const reference keeps missing members from being added to the dump as
    // nulls.
    const Json::Value& readOnly = device;
    std::string info;
    if (device.isObject()) {
        if (readOnly["DeviceInfo"].isObject())
            info = PyraCompactText(readOnly["DeviceInfo"]);
        setCapabilities(readOnly["DeviceCapabilities"]);
        // Must precede the serialization below, or the stored dump would lack the version entries.
        AddVersionEntries(device);
    }
    const std::string dump = PyraCompactText(whole);
    PyraLock hold(textLock);
    // A dump without a DeviceInfo object keeps the device information from an earlier one.
    if (!info.empty()) {
        deviceInfoStr = info;
        PYRA_LOG(PYRA_LOG_DEBUG, "QuillonMgr::setDeviceDump getDeviceInfo[%s]", info.c_str());
    }
    deviceDump = dump;
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonMgr::setDeviceDump '%s'", dump.c_str());
}

// Updates a flag only when its member is a boolean or a number; a missing member or a string
// leaves the flag as it was. For example, 0 clears a flag, 2 sets it and "true" is ignored.
void QuillonMgr::setCapabilities(const Json::Value& caps)
{
    if (!caps.isObject())
        return;
    struct Row {
        const char* name;
        std::atomic<bool> QuillonMgr::*flag;
    };
    // Maps each JSON name to the atomic member it controls; a new capability needs one more row.
    static const Row kRows[] = {
        {"IsLogFileUploadSupported", &QuillonMgr::isLogFileUploadSupported},
        {"IsAncillaryDeviceFeatureSupported", &QuillonMgr::isAncillaryDeviceFeatureSupported},
        {"IsDeviceMonitoringSupported", &QuillonMgr::isDeviceMonitoringSupported},
    };
    for (const Row& row : kRows) {
        const Json::Value& v = caps[row.name];
        if (v.isBool() || v.isNumeric())
            (this->*row.flag).store(v.isBool() ? v.asBool() : v.asDouble() != 0);
    }
}

// A host request text as a JSON object; else the line of what was wrong,
// prefixed with the caller's name.
static bool ParseRequestObject(const char* json, const char* name, Json::Value& out)
{
    if (json == nullptr) {
        PYRA_LOG(PYRA_LOG_WARNING, "%s: null jsonRequest", name);
        return false;
    }
    if (!ParseText(json, out)) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s: Json parse failed ", name);
        return false;
    }
    // Logs jsoncpp's numeric type and the element count: an array [1,2] would give 6:2.
    if (!out.isObject()) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s: Not a valid json object %d:%d!!!", name, static_cast<int>(out.type()),
                 static_cast<int>(out.size()));
        return false;
    }
    return true;
}

// Filters the request before merging, so a removed member never reaches m_telemetryObj. Returns -1
// and leaves the store unchanged when nothing remains: {"Device":{"SystemClock":{"T":1}}} shrinks
// to an empty Device and is refused.
int QuillonMgr::jsonMergeTelemetry(const char* json)
{
    Json::Value request;
    if (!ParseRequestObject(json, "jsonMergeTelemetryPayload", request))
        return -1;
    const bool hasDevice = request.isMember("Device") && request["Device"].isObject();
    if (hasDevice) {
        Json::Value& device = request["Device"];
        for (const char* name : kExceptionListTelemetry)
            if (device.isMember(name) && device[name].isObject())
                device.removeMember(name);
    }
    if (!hasDevice || request["Device"].empty()) {
        PYRA_LOG(PYRA_LOG_INFO, "jsonMergeTelemetryPayload: After removing exceptionListTelemetry {\"Device\":{}}");
        return -1;
    }
    int depth = 0;
    PyraCommon::gMergeJsonObjects(m_telemetryObj, request, depth);
    return 0;
}

// Merges without the exception list and without an emptiness test, so {} returns 0. Whether there
// is anything to send is decided later by issueQuillonDeltaPayload.
int QuillonMgr::jsonMergeTelemetryForDeltaPayload(const char* json)
{
    Json::Value request;
    if (!ParseRequestObject(json, "jsonMergeTelemetryForDeltaPayload", request))
        return -1;
    int depth = 0;
    PyraCommon::gMergeJsonObjects(m_jsonMergeObj, request, depth);
    return 0;
}

// After this issueTelemetryOnInititalHandshake finds no Device and returns -1 until a new merge
// succeeds.
void QuillonMgr::setTelemetryPayloadToEmpty()
{
    if (!m_telemetryObj.empty())
        m_telemetryObj = Json::Value(Json::objectValue);
}

// Drops the accumulated delta. issueQuillonDeltaPayload does not do this, so whoever sends a delta
// decides when it is finished with.
void QuillonMgr::clearDeltaPayload()
{
    m_jsonMergeObj = EmptyDevicePayload();
}

// Stores the request unchecked; makeFileUploadRequest_Fn validates it when used. It is not
// consumed by an upload, so later uploads reuse it until it is replaced.
void QuillonMgr::setLogFileRequest(const Json::Value& request)
{
    logFileRequest = request;
}
