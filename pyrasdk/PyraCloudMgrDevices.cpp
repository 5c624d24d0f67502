// The cloud manager's side of ancillary and cloud-owned devices: the
// registration of the host's ancillary devices, the cloud's answers and
// device lists, device heartbeats and telemetry. The cloud side runs on the
// project thread; the telemetry and full-payload requests also on the
// host's threads (PyraChannel), which is why every use of the transport
// goes through PyraUseTransport.
#include "pyrasdk/PyraCloudMgr.h"

#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHeldObjects.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraHostAgent.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraThread.h"
#include "pyrasdk/PyraTransport.h"
#include "pyrasdk/include/PyraChannel.h"

#include <climits>
#include <cstdint>
#include <cstring>

// Both are atomics because the host may set them from its own threads while the project thread
// uses them; users load a pointer once and test it. Without a factory no channel of a cloud-owned
// device is opened.
std::atomic<PyraChannelFactory> AddChannelCallback{nullptr};
std::atomic<PyraChannelDisposer> RemoveChannelCallback{nullptr};

namespace {

// The transport this thread already uses: inside PyraUseTransport, or on a
// device channel's callback thread.
thread_local LumaflowTransport* t_heldTransport = nullptr;

// Gives an empty string for a missing member, for one that is not a string and for a value that is
// no object. The test for an object comes first because jsoncpp's operator[] by name fails on
// arrays and plain values.
std::string TextOf(const Json::Value& object, const char* name)
{
    if (!object.isObject())
        return std::string();
    const Json::Value& v = object[name];
    return v.isString() ? v.asString() : std::string();
}

const Json::Value& MemberOf(const Json::Value& object, const char* name)
{
    // The shared null gives the returned reference something that lives on, so calls can be
    // nested: with "CloudOwnedDevices" missing, asking the result for "ConnectedDevices" gives
    // null again. A found member is a reference into object and lives no longer than it.
    static const Json::Value kNull;
    return object.isObject() && object.isMember(name) ? object[name] : kNull;
}

// One group of members let through to the registration request; a group with fewer than five names
// has nullptr in the slots left over.
struct RegisterGroup {
    const char* name;
    const char* members[5];
};
const RegisterGroup kRegisterGroups[] = {
    {"BasicDriverInformation", {"Description", "DriverVersionDate", "Version"}},
    {"DeviceInfo", {"Category", "Manufacturer", "Model", "Name", "Version"}},
    {"ParentInfo", {"ParentCid", "ProgramLocation", "Version"}},
};

unsigned PointerBits(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

bool ParseText(const char* json, Json::Value& out)
{
    return json != nullptr && PyraParseJson(json, strlen(json), out);
}

// The two failures are kept apart because callers treat them differently:
// issueQuillonAncillaryTelemetry gives -1 for a missing text and 0 for one that does not parse.
enum class RequestArgs { kOk, kNull, kUnparsed };

// The three texts of a device request, the first one parsed; a missing one
// is logged under the builder's name.
RequestArgs ReadRequestArgs(const char* builder, const char* json, const char* target, const char* operation,
                            Json::Value& parsed)
{
    if (json == nullptr || target == nullptr || operation == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s json[0x%x],target[0x%x],op[0x%x].", builder, PointerBits(json),
                 PointerBits(target), PointerBits(operation));
        return RequestArgs::kNull;
    }
    return ParseText(json, parsed) ? RequestArgs::kOk : RequestArgs::kUnparsed;
}

}  // namespace

namespace {
void DisposeNow(void* object)
{
    PyraChannel* channel = static_cast<PyraChannel*>(object);
    // A disposer, when set, gets each channel, the host's own included; the cloud-owned test below
    // counts only without one.
    PyraChannelDisposer disposer = RemoveChannelCallback.load();
    if (disposer != nullptr) {
        PyraHostCall call("disposer");
        disposer(channel);
        return;
    }
    // Objects the factory made belong to the library once handed over; the
    // host's own ancillary channel objects stay the host's. The object's
    // destructor is the host's code, called as its disposer would be.
    if (channel->isCloudOwned()) {
        PyraHostCall call("disposer");
        delete channel;
    }
}
}  // namespace

// Null is ignored. The call may dispose of the object at once or later, so the caller must not
// touch channel after it in either case.
void PyraDisposeChannel(PyraChannel* channel)
{
    if (channel == nullptr)
        return;
    // The host's disposer (or its object's destructor) runs with no lock of
    // the library held: a channel given back under one (a removal under
    // mgrMutex) goes once this thread has let go of its last.
    if (PyraLocksHeld() > 0)
        PyraHoldHostCall(DisposeNow, channel);
    else
        DisposeNow(channel);
}

// Rewrites device to hold only the listed groups and RegistrationId. A missing group is left out,
// but a missing member of a present group is written as null: {"DeviceInfo":{"Name":"A"},"X":1}
// becomes DeviceInfo with Name "A" and four null members, and X is gone. A value that is no object
// becomes {}.
void extractRegisterInfofromJson(Json::Value& device)
{
    Json::Value entry(Json::objectValue);
    for (const RegisterGroup& group : kRegisterGroups) {
        if (!device.isObject() || !device.isMember(group.name))
            continue;
        const Json::Value& source = device[group.name];
        Json::Value out(Json::objectValue);
        for (const char* member : group.members)
            if (member != nullptr)
                out[member] = MemberOf(source, member);
        entry[group.name] = out;
    }
    if (device.isObject() && device.isMember("RegistrationId"))
        entry["RegistrationId"] = device["RegistrationId"];
    // Assigned last, since source above is a reference into device and the later groups are still
    // read from it.
    device = entry;
}

void PyraFillDeviceRequest(Json::Value& request, const char* member, const Json::Value& parsed, const char* target,
                           const char* operation)
{
    // The caller may pass the bare value or one already wrapped: for member "Device",
    // {"Device":{"A":1}} and {"A":1} both give request["Device"] = {"A":1}.
    request[member] = parsed.isObject() && parsed.isMember(member) ? parsed[member] : parsed;
    Json::Value op(Json::objectValue);
    op["TargetObject"] = target;
    op["Operation"] = operation;
    op["Results"] = Json::Value();
    Json::Value operations(Json::arrayValue);
    operations.append(op);
    request["Action"]["Operations"] = operations;
}

// The cloud gives minutes, the result is seconds: 5 gives 300. A missing, fractional or negative
// value gives fallbackSec, while 0 stays 0.
int PyraHeartbeatIntervalSec(const Json::Value& holder, int fallbackSec)
{
    const Json::Value& minutes = MemberOf(holder, "IoTHeartbeatInterval");
    if (!minutes.isIntegral() || (minutes.isInt64() && minutes.asInt64() < 0))
        return fallbackSec;
    const uint64_t m = minutes.asUInt64();
    // Compared before multiplying so that the product fits an int: 35791394 minutes give
    // 2147483640 seconds, and one minute more gives INT32_MAX.
    return m > static_cast<uint64_t>(INT32_MAX / 60) ? INT32_MAX : static_cast<int>(m * 60);
}

// Fills out as it goes, so after a result other than kOk its fields may be half set and must not
// be used. kSkip means a member is missing or of the wrong type, kUnusable that cid, key or uri is
// there but empty.
PyraCloudOwnedRead PyraReadCloudOwnedDevice(const Json::Value& element, PyraCloudOwnedDevice& out)
{
    const Json::Value& info = MemberOf(element, "DeviceInfo");
    // A device without DeviceInfo is still accepted, with no model set here; with it, both texts
    // must be there even though just one is used.
    if (info.isObject()) {
        if (!MemberOf(info, "Model").isString() || !MemberOf(info, "Category").isString()) {
            PYRA_LOG(PYRA_LOG_ERROR, "processCloudOwnedDeviceSyncResponse 'Model' not found");
            return PyraCloudOwnedRead::kSkip;
        }
        // Despite the field's name Category comes first, and Model is taken when it is empty.
        out.model = info["Category"].asString();
        if (out.model.empty())
            out.model = info["Model"].asString();
    }
    const Json::Value& reg = MemberOf(element, "DeviceRegistration");
    if (!reg.isObject())
        return PyraCloudOwnedRead::kSkip;
    out.heartbeatIntervalSec = PyraHeartbeatIntervalSec(reg, kPyraCloudOwnedDefaultHeartbeatSec);
    const struct {
        const char* name;
        std::string* to;
    } texts[] = {{"Cid", &out.cid}, {"Key", &out.key}, {"Uri", &out.uri}};
    for (const auto& t : texts) {
        if (!MemberOf(reg, t.name).isString()) {
            PYRA_LOG(PYRA_LOG_ERROR, "processCloudOwnedDeviceSyncResponse '%s' not found", t.name);
            return PyraCloudOwnedRead::kSkip;
        }
        *t.to = reg[t.name].asString();
    }
    if (out.cid.empty() || out.key.empty() || out.uri.empty())
        return PyraCloudOwnedRead::kUnusable;
    return PyraCloudOwnedRead::kOk;
}

// False only when FcsResponse is no object; the registration id is set even then. Other missing
// texts become empty strings.
bool PyraReadRegistrationAnswer(const Json::Value& element, PyraRegistrationAnswer& out)
{
    out.registrationId = TextOf(element, "RegistrationId");
    const Json::Value& fcs = MemberOf(element, "FcsResponse");
    if (!fcs.isObject())
        return false;
    const Json::Value& status = MemberOf(fcs, "Status");
    // A missing or non-integer status counts as 4, for which PyraRegistrationStepFor gives kAwait:
    // the pending channel is kept rather than dropped.
    out.status = status.isInt() ? status.asInt() : 4;
    out.cid = TextOf(fcs, "Cid");
    out.key = TextOf(fcs, "Key");
    out.reason = TextOf(fcs, "Reason");
    out.heartbeatIntervalSec = PyraHeartbeatIntervalSec(fcs, 0);
    out.programLocation = TextOf(MemberOf(element, "ParentInfo"), "ProgramLocation");
    return true;
}

PyraRegistrationStep PyraRegistrationStepFor(const PyraRegistrationAnswer& answer)
{
    static const struct {
        int status;
        PyraRegistrationStep step;
    } kSteps[] = {
        {1, PyraRegistrationStep::kAwait},
        {2, PyraRegistrationStep::kAwait},
        {4, PyraRegistrationStep::kAwait},
        {11, PyraRegistrationStep::kPending},
    };
    // Status 0 opens a channel only with both a cid and a key; with either one empty it drops the
    // pending channel, as does a status not in the table, such as 3.
    if (answer.status == 0)
        return answer.cid.empty() || answer.key.empty() ? PyraRegistrationStep::kDrop : PyraRegistrationStep::kOpen;
    for (const auto& row : kSteps)
        if (row.status == answer.status)
            return row.step;
    return PyraRegistrationStep::kDrop;
}

// Splits at the first dot, so later dots stay in the name: "a.b.c" gives group "a" and name "b.c".
// Without a dot both outputs are left as they were.
bool PyraSplitChannelId(const std::string& channelId, std::string& group, std::string& name)
{
    const size_t dot = channelId.find('.');
    if (dot == std::string::npos)
        return false;
    group = channelId.substr(0, dot);
    name = channelId.substr(dot + 1);
    return true;
}

// --- the manager ---

bool PyraUseTransport(QuillonMgr& mgr, const std::function<void(LumaflowTransport&)>& fn)
{
    // A nested call on the same thread uses the transport it already has and does not take
    // mgrMutex a second time. It is the thread's transport that counts then, not mgr's.
    if (t_heldTransport != nullptr) {
        fn(*t_heldTransport);
        return true;
    }
    return mgr.withTransport([&](LumaflowTransport& t) {
        // Set and cleared inside the hold, so once mgrMutex is let go the thread has no pointer to
        // a transport that may be deleted.
        t_heldTransport = &t;
        fn(t);
        t_heldTransport = nullptr;
    });
}

// Runs fn on a device channel's callback thread with that channel's transport.
void PyraRunInDeviceCallback(LumaflowTransport* transport, const std::function<void()>& fn)
{
    // The callback reaches the transport without mgrMutex. It stays alive meanwhile because its
    // deletion first joins the channels' threads. The earlier value is put back rather than
    // nullptr, so that an outer use keeps its transport.
    LumaflowTransport* before = t_heldTransport;
    t_heldTransport = transport;
    fn();
    t_heldTransport = before;
}

namespace {

// Sends one message of the device side; false without a transport.
bool SendDeviceMessage(QuillonMgr& mgr, Json::Value& msg, const std::string& cid, const char* type,
                       const char* stype, const std::string& channelId, bool telemetry)
{
    mgr.buildIotChannelHeader(msg, cid, type, stype);
    // The text is built before the transport is taken, which keeps the hold of mgrMutex to the
    // send itself. True tells that there was a transport, not that the message arrived.
    const std::string text = PyraCompactText(msg);
    return PyraUseTransport(mgr, [&](LumaflowTransport& t) {
        t.SendOnChannel(type, stype, text.c_str(), channelId.c_str(), telemetry, false);
    });
}

// Pending and registered device channels; false without a transport.
bool CountDeviceChannels(QuillonMgr& mgr, int& pending, int& registered)
{
    // Both counts are taken in one hold, so their sum belongs to one moment. Without a transport
    // the outputs are unchanged.
    return PyraUseTransport(mgr, [&](LumaflowTransport& t) {
        pending = t.PendingChannelCount();
        registered = t.RegisteredChannelCount();
    });
}

}  // namespace

// Gives -1 without a transport or for a text that does not parse. A 0 does not prove that a
// request went out: a full channel list gives it as well, with just the log line to tell.
int QuillonMgr::createADFCSRegisterRequest(const char* json, const char* target, const char* operation)
{
    int pending = 0;
    int registered = 0;
    if (!CountDeviceChannels(*this, pending, registered)) {
        PYRA_LOG(PYRA_LOG_ERROR, "lumaFlowTransport null");
        return -1;
    }
    PYRA_LOG(PYRA_LOG_INFO, "createADFCSRegisterRequest: pendingCnt : %d, registerdCnt : %d, total %d !", pending,
             registered, pending + registered);
    if (PyraDeviceChannelsFull(pending, registered)) {
        PYRA_LOG(PYRA_LOG_ERROR, "createADFCSRegisterRequest:Failed to add channel as max count %d reached!!",
                 kPyraMaxDeviceChannels);
        return 0;
    }
    Json::Value parsed;
    if (!ParseText(json, parsed)) {
        PYRA_LOG(PYRA_LOG_ERROR, "createADFCSRegisterRequest jsonReader.parse failed");
        return -1;
    }
    Json::Value request(Json::objectValue);
    request["Devices"] = Json::Value(Json::arrayValue);
    const Json::Value& device = MemberOf(parsed, "Device");
    if (device.isObject()) {
        // Copied because extractRegisterInfofromJson rewrites its argument and device is a const
        // reference into parsed. Without a Device object the request goes out with an empty
        // Devices array.
        Json::Value entry = device;
        extractRegisterInfofromJson(entry);
        request["Devices"].append(entry);
    }
    issueADFCSRegisterRequest(PyraCompactText(request).c_str(), target, operation, true);
    return 0;
}

int QuillonMgr::issueADFCSRegisterRequest(const char* json, const char* target, const char* operation, bool reg)
{
    Json::Value parsed;
    const RequestArgs args = ReadRequestArgs("issueADFCSRegisterRequest", json, target, operation, parsed);
    if (args == RequestArgs::kUnparsed)
        PYRA_LOG(PYRA_LOG_ERROR, "issueADFCSRegisterRequest jsonReader.parse failed");
    if (args != RequestArgs::kOk)
        return -1;
    Json::Value msg(Json::objectValue);
    PyraFillDeviceRequest(msg, "Devices", parsed, target, operation);
    // These requests travel on the main channel, since an ancillary device has no open one of its
    // own before it is registered or after it is removed.
    const std::string mainCid = LumaflowTransport::mainChannelCid();
    // The header's Type is "Register" either way; the hub property tells the
    // two apart.
    buildIotChannelHeader(msg, mainCid, "Register", "AncillaryDevices");
    const std::string text = PyraCompactText(msg);
    const bool sent = PyraUseTransport(*this, [&](LumaflowTransport& t) {
        t.SendOnChannel(reg ? "Register" : "UnRegistered", "AncillaryDevices", text.c_str(), mainCid.c_str(), false,
                        false);
    });
    if (!sent) {
        PYRA_LOG(PYRA_LOG_ERROR, "lumaFlowTransport null");
        return -1;
    }
    return 0;
}

void QuillonMgr::processADFCSRegisterResponse(const Json::Value& message)
{
    const Json::Value& devices = MemberOf(message, "Devices");
    if (!devices.isArray())
        return;
    for (const Json::Value& element : devices) {
        PyraRegistrationAnswer answer;
        if (!PyraReadRegistrationAnswer(element, answer))
            continue;
        switch (PyraRegistrationStepFor(answer)) {
        case PyraRegistrationStep::kOpen:
            PYRA_LOG(PYRA_LOG_NOTICE, "processADFCSRegisterResponse:REGISTRATION_SUCCESSFUL ");
            // The host is asked for the device's data after the transport is let go, and not at
            // all when there was none.
            if (PyraUseTransport(*this, [&](LumaflowTransport& t) {
                    t.AddAncillaryChannel(answer.channelId(), answer.cid, answer.key, answer.heartbeatIntervalSec);
                }))
                getAncillaryDeviceInfoandSendUpdate(answer.programLocation, answer.registrationId, answer.cid);
            break;
        case PyraRegistrationStep::kAwait:
            // The pending channel stays, so a later answer can still open it.
            break;
        case PyraRegistrationStep::kPending:
            PYRA_LOG(PYRA_LOG_NOTICE, "processADFCSRegisterResponse:REGISTRATION_PENDING ");
            break;
        case PyraRegistrationStep::kDrop:
            PYRA_LOG(PYRA_LOG_ERROR, "processADFCSRegisterResponse: %s", answer.reason.c_str());
            PyraUseTransport(*this, [&](LumaflowTransport& t) { t.DropPendingChannel(answer.channelId()); });
            break;
        }
    }
}

void QuillonMgr::processADFCSUnRegister(const Json::Value& message)
{
    const Json::Value& devices = MemberOf(message, "Devices");
    if (!devices.isArray())
        return;
    const std::string whole = PyraCompactText(message);
    for (const Json::Value& element : devices) {
        const std::string cid = TextOf(element, "cid");
        if (!cid.empty())
            PYRA_LOG(PYRA_LOG_NOTICE, "cid to be unregistered is %s", cid.c_str());
        // The cloud is answered after the channel is removed and the transport let go; the
        // operation is an empty text because ReadRequestArgs refuses nullptr.
        if (PyraUseTransport(*this, [&](LumaflowTransport& t) { t.RemoveAncillaryChannel(cid); }))
            issueADFCSRegisterRequest(whole.c_str(), "Devices", "", false);
    }
}

void QuillonMgr::getAncillaryDeviceInfoandSendUpdate(const std::string& group, const std::string& name,
                                                     const std::string&)
{
    Json::Value request;
    // jsoncpp makes the levels on the way: group "g" and name "n" give
    // {"Device":{"AncillaryDevices":{"DevicesPerGroup":{"g":{"n":{}}}}}}, a request for that one
    // device.
    request["Device"]["AncillaryDevices"]["DevicesPerGroup"][group][name] = Json::Value(Json::objectValue);
    issuePyraSdkGetAncillaryDeviceInfo(request);
}

void QuillonMgr::processOfflineAncillaryDeviceRegistration()
{
    if (!isAncillaryDeviceFeatureSupported.load())
        return;
    PYRA_LOG(PYRA_LOG_NOTICE, "Offline AD Handling");
    Json::Value request;
    // An empty group object names no device, in contrast to getAncillaryDeviceInfoandSendUpdate,
    // which asks for one.
    request["Device"]["AncillaryDevices"]["DevicesPerGroup"] = Json::Value(Json::objectValue);
    issuePyraSdkGetAncillaryDeviceInfo(request);
}

int QuillonMgr::issueSyncForCloudOwnedDevices()
{
    PYRA_LOG(PYRA_LOG_NOTICE, "issueSyncForCloudOwnedDevices: ENTER");
    QllnStMachProResetCloudOwnedDevices();
    if (isDeviceMonitoringSupported.load()) {
        Json::Value msg(Json::objectValue);
        const std::string mainCid = LumaflowTransport::mainChannelCid();
        SendDeviceMessage(*this, msg, mainCid, "Get", "CloudOwnedDevices", mainCid, false);
    }
    return 0;
}

int QuillonMgr::issueGetSpecificCloudOwnedDevice(const std::string& cid)
{
    Json::Value msg(Json::objectValue);
    // The device's cid travels in the body; the header and the channel are the main one's, so the
    // request does not depend on the device's own channel, which may be silent.
    msg["childDeviceCID"] = cid;
    const std::string mainCid = LumaflowTransport::mainChannelCid();
    SendDeviceMessage(*this, msg, mainCid, "Get", "SpecificCloudOwnedDevice", mainCid, false);
    return 0;
}

int QuillonMgr::issueCloudOwnedDeviceGetFullPayload(const std::string& channelId, const std::string& cid)
{
    Json::Value msg(Json::objectValue);
    // Unlike the two requests above, this one goes out under the device's own cid on its own
    // channel, and a missing transport is reported.
    return SendDeviceMessage(*this, msg, cid, "Get", "FullPayload", channelId, false) ? 0 : -1;
}

int QuillonMgr::issueAncilaryHeartBeat()
{
    Json::Value msg(Json::objectValue);
    msg["Action"] = Json::Value();
    msg["Device"] = Json::Value();
    msg["Ver"] = "1.0";
    msg["Pri"] = 1;
    msg["Type"] = "Put";
    msg["Stype"] = "HeartBeat";
    LumaflowTransport::HeartbeatRound round;
    PyraUseTransport(*this, [&](LumaflowTransport& t) {
        round = t.SendHeartBeatOnAncillaryChannels("Put", "HeartBeat", msg);
    });
    // The silent channels are recovered with the manager's lock let go: the
    // recovery reaches the state-machine project (mgrMutex is never taken
    // before gProjectsLock) and the channels closed meanwhile.
    if (round.allRemoved) {
        issueSyncForCloudOwnedDevices();
        return 0;
    }
    for (const LumaflowTransport::SilentChannel& channel : round.silent)
        recoverDeviceChannel(channel);
    return 0;
}

void QuillonMgr::recoverDeviceChannel(const LumaflowTransport::SilentChannel& channel)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "HandleAncillaryChannelRecovery Entry");
    std::string group;
    std::string name;
    // A cloud-owned device is asked for again from the cloud. For the host's own, the channel id
    // is split back into group and name, and the host is asked.
    if (channel.cloudOwned)
        issueGetSpecificCloudOwnedDevice(channel.cid);
    else if (PyraSplitChannelId(channel.channelId, group, name))
        getAncillaryDeviceInfoandSendUpdate(group, name, channel.cid);
    else
        PYRA_LOG(PYRA_LOG_ERROR, "AncillaryPayloadReceived: Invalid channel ID");
    PYRA_LOG(PYRA_LOG_DEBUG, "HandleAncillaryChannelRecovery Exit");
}

namespace {

// kNotOpened concerns one device, and the caller goes on to the next; kListFull ends its loop over
// the list.
enum class OpenResult { kOpened, kNotOpened, kListFull };

// Creates, registers and opens the channel of one cloud-owned device.
OpenResult OpenCloudOwnedDevice(QuillonMgr& mgr, const PyraCloudOwnedDevice& device, bool replace,
                                std::string& channelId)
{
    // Just the verdict leaves the hold: the host's factory must not run while mgrMutex is held.
    bool full = false;
    const bool any = PyraUseTransport(mgr, [&](LumaflowTransport& t) {
        const int pending = t.PendingChannelCount();
        const int registered = t.RegisteredChannelCount();
        PYRA_LOG(PYRA_LOG_INFO, "processCloudOwnedDeviceSyncResponse: pendingCnt : %d, registerdCnt : %d, total %d !",
                 pending, registered, pending + registered);
        full = PyraDeviceChannelsFull(pending, registered);
    });
    if (!any) {
        PYRA_LOG(PYRA_LOG_ERROR, "processCloudOwnedDeviceSyncResponse:Failed to add channel");
        return OpenResult::kNotOpened;
    }
    if (full) {
        PYRA_LOG(PYRA_LOG_ERROR, "processCloudOwnedDeviceSyncResponse:Failed to add channel as max count reached!!");
        return OpenResult::kListFull;
    }
    // The host's factory runs with no lock of the library held. Its return
    // is taken in at once: the object it returns takes a hold in the
    // library's table (it may be one the library still holds, whose
    // give-back waits for this result), or is refused when a host thread's
    // close of it came first (the object is the host's; nothing of it is
    // touched). From here on the object is touched only inside an entry of
    // its life: a host thread's close may end that life at any moment.
    PyraChannelFactory factory = AddChannelCallback.load();
    PyraChannel* channel = nullptr;
    PyraHeldObjects::Life life = 0;
    PyraHeldObjects& table = PyraHeldObjects::Get();
    if (factory != nullptr) {
        // Announced before the factory runs, so the table knows of the call when a host thread
        // closes the new object before its return is taken in.
        const uint64_t call = table.factoryBegins(device.cid);
        {
            PyraHostCall hostCall("factory");
            channel = factory(device.cid);
        }
        PyraRunReached(PyraRunMoment::FactoryReturned);
        life = table.factoryReturned(call, device.cid, channel);
    }
    // Zero covers no factory, a factory that returned nullptr, and an object refused by the table.
    // The last is not logged as a failure.
    if (life == 0) {
        if (channel == nullptr)
            PYRA_LOG(PYRA_LOG_ERROR, "processCloudOwnedDeviceSyncResponse:Failed to add channel");
        return OpenResult::kNotOpened;
    }
    // A close may have ended the life since factoryReturned. The factory's hold is still given
    // back, without touching the object.
    if (!table.enter(life)) {
        table.drop(life, PyraHeldObjects::Drop::Plain, false, nullptr, nullptr);
        return OpenResult::kNotOpened;
    }
    channel->setModel(device.model);
    channel->setCloudOwned(true);
    // Copied inside the entry because the object may be gone after leave; the pending entry and
    // the caller's full-payload request use the copy.
    channelId = channel->getChannelID();
    table.leave(life);
    OpenResult result = OpenResult::kNotOpened;
    // The channel it replaces is closed first, with the lock let go (the
    // close joins its thread): the device has one connection at a time. The
    // factory's hold keeps the object when it is the replaced one's.
    if (replace)
        PyraUseTransport(mgr, [&](LumaflowTransport& t) { t.RemoveAncillaryChannel(device.cid); });
    const bool handed = PyraUseTransport(mgr, [&](LumaflowTransport& t) {
        // The pending entry comes first, and both steps share one hold, so no other user of
        // mgrMutex gets between them.
        t.AddPendingChannel(channel, false, life, channelId);
        if (t.AddAncillaryChannel(device.cid, device.cid, device.key, device.heartbeatIntervalSec) != nullptr)
            result = OpenResult::kOpened;
    });
    if (!handed) {
        // The transport went meanwhile: the factory's hold goes, and with
        // it (unless another holds it) the object, to the host's disposer.
        PYRA_LOG(PYRA_LOG_ERROR, "processCloudOwnedDeviceSyncResponse:Failed to add channel");
        table.drop(life, PyraHeldObjects::Drop::Dispose, true, nullptr, nullptr);
    }
    return result;
}

}  // namespace

void QuillonMgr::processCloudOwnedDeviceRequest(const Json::Value& message, bool replace)
{
    PYRA_LOG(PYRA_LOG_NOTICE, "processCloudOwnedDeviceSyncResponse: ENTER");
    const Json::Value& list = MemberOf(MemberOf(message, "CloudOwnedDevices"), "ConnectedDevices");
    if (list.isArray()) {
        if (list.size() > 1)
            PYRA_LOG(PYRA_LOG_NOTICE, "processCloudOwnedDeviceSyncResponse: CloudOwnedDevices Count: %d",
                     static_cast<int>(list.size()));
        const Json::ArrayIndex n = std::min<Json::ArrayIndex>(list.size(), kPyraMaxDeviceChannels);
        for (Json::ArrayIndex i = 0; i < n; ++i) {
            PyraCloudOwnedDevice device;
            const PyraCloudOwnedRead read = PyraReadCloudOwnedDevice(list[i], device);
            if (read == PyraCloudOwnedRead::kSkip)
                continue;
            if (read == PyraCloudOwnedRead::kUnusable) {
                PYRA_LOG(PYRA_LOG_ERROR, "processCloudOwnedDeviceSyncResponse:Failed to add channel");
                continue;
            }
            std::string channelId;
            const OpenResult opened = OpenCloudOwnedDevice(*this, device, replace, channelId);
            if (opened == OpenResult::kListFull)
                break;
            if (opened == OpenResult::kOpened) {
                // channelId was set by OpenCloudOwnedDevice, so this uses no pointer to the
                // channel, which a host thread may have closed.
                issueCloudOwnedDeviceGetFullPayload(channelId, device.cid);
                PYRA_LOG(PYRA_LOG_NOTICE, "processCloudOwnedDeviceSyncResponse:REGISTRATION_SUCCESSFULL");
            }
        }
    }
    PYRA_LOG(PYRA_LOG_NOTICE, "processCloudOwnedDeviceSyncResponse: EXIT");
}

void QuillonMgr::deleteCloudOwnedDevice(const Json::Value& message)
{
    PYRA_LOG(PYRA_LOG_NOTICE, "deleteCloudOwnedDevice: ENTER");
    const Json::Value& owned = MemberOf(message, "CloudOwnedDevices");
    // The entries here are plain cid strings, not device objects as in
    // processCloudOwnedDeviceRequest. One that is no string is skipped. Each removal takes the
    // transport on its own, so mgrMutex is let go between two.
    const Json::Value& list = MemberOf(owned, "ConnectedDevices");
    if (!owned.isObject())
        PYRA_LOG(PYRA_LOG_ERROR, "deleteCloudOwnedDevice: could not parse 'CloudOwnedDevices'");
    else if (!list.isArray())
        PYRA_LOG(PYRA_LOG_ERROR, "deleteCloudOwnedDevice: could not parse 'ConnectedDevices'");
    else
        for (const Json::Value& cid : list)
            if (cid.isString())
                PyraUseTransport(*this, [&](LumaflowTransport& t) { t.RemoveAncillaryChannel(cid.asString()); });
    PYRA_LOG(PYRA_LOG_NOTICE, "deleteCloudOwnedDevice: EXIT");
}

int QuillonMgr::issueQuillonAncillaryTelemetry(const std::string& channelId, const std::string& cid,
                                               const char* json, const char* target, const char* operation)
{
    Json::Value parsed;
    const RequestArgs args = ReadRequestArgs("issueQuillonRQHRequest", json, target, operation, parsed);
    if (args == RequestArgs::kNull)
        return -1;
    if (args == RequestArgs::kUnparsed) {
        PYRA_LOG(PYRA_LOG_ERROR, "issueQuillonAncillaryTelemetry jsonReader.parse failed");
        return 0;
    }
    Json::Value msg(Json::objectValue);
    PyraFillDeviceRequest(msg, "Device", parsed, target, operation);
    // The 0 below tells that the text was accepted; whether there was a transport is not passed
    // on.
    SendDeviceMessage(*this, msg, cid, "Put", "Device", channelId, true);
    return 0;
}

void QuillonMgr::executeTelemetryCallbackMsgAction(int)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "executeTelemetryCallbackMsgAction: ENTER");
    // Nothing is counted: the confirmation only tells whether the transport is there.
    if (!PyraUseTransport(*this, [](LumaflowTransport&) {}))
        PYRA_LOG(PYRA_LOG_ERROR, "executeTelemetryCallbackMsgAction: LumaflowTransport NULL");
    PYRA_LOG(PYRA_LOG_DEBUG, "executeTelemetryCallbackMsgAction: EXIT");
}
