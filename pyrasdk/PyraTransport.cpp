// The hub transport: session, main channel, the send paths with their "Sid"
// numbering, the telemetry thread and the hub library's callbacks.
#include "pyrasdk/PyraTransport.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraConfig.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/PyraStmProject.h"

// Messages reach the hub by two paths. SendOnChannel either numbers and sends on the caller's
// thread, or queues a heap copy through sendEvent for ThreadEntry, which numbers it and sends it
// through SendMsgOut or, in aggregation mode, merges it for a later combined send. channelMutex
// guards the handle table and is held across each send, so a handle can't be closed under a
// sender. Hub callbacks arrive on other threads and become state-machine events. The destructor
// depends on its order: timer, channels, session, records, then the queue's leftovers.
std::atomic<bool> LumaflowTransport::m_IotSdkRetryEnabled{true};
// AddChannel sets the hub's keep-alive option only when this is not 0.
int LumaflowTransport::connKeepAliveTimeout = 0;
const char kPyraHubAuthenticated[] = "HubAuthenticated";

// A walk over this table must stop at the null name, not at the number: 0 is also the number of
// "HeartBeatResponse".
const PYRA_STRNUMPAIR kQuillonStypeList[] = {
    {"HeartBeatResponse", 0}, {"DeviceState", 1}, {"Notification", 2}, {"AncillaryDevices", 3},
    {"CloudOwnedDevices", 4}, {"FullPayload", 5}, {"Add", 6},          {"Delete", 7},
    {"Sync", 8},              {"SyncDone", 9},    {"SyncSpecificChannelDone", 10}, {nullptr, 0},
};

namespace {

constexpr int kQueueMax = 100000;
// sendEvent refuses entries ten places below the queue's size. A count of 99990 still lets one
// more in; at 99991 the entry is dropped.
constexpr int kQueueTooBig = 99990;
constexpr int kRetryTimeoutSec = 1200;

// Guards the text of MainCid(). It is a lock apart from channelMutex because mainChannelCid is
// static and has no transport to lock. AddChannel takes it while holding channelMutex, so code
// holding this lock must not go on to take channelMutex.
PyraMutex& MainCidLock()
{
    static PyraMutex lock;
    return lock;
}
// Hands out a reference, so the caller holds MainCidLock for as long as it uses it; mainChannelCid
// returns a copy for that reason.
std::string& MainCid()
{
    // mainChannelCid gives this starting text until the first AddChannel replaces it.
    static std::string cid = "00-00-00-00-00-00-_1";
    return cid;
}

// Keeps the low 32 bits of a pointer for the "0x%x" log lines. On a 64-bit platform two objects
// can show the same value, so it serves for logging only.
unsigned Addr(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Whether text holds word in any case, as IsSecretName compares names.
bool HoldsAnyCase(const std::string& text, const char* word)
{
    const char* end = word + strlen(word);
    return std::search(text.begin(), text.end(), word, end, [](char a, char b) {
               return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// Compares the whole name without regard to case: "key" and "SASTOKEN" match, "KeyId" does not.
bool IsSecretName(const std::string& name)
{
    return strcasecmp(name.c_str(), "SASToken") == 0 || strcasecmp(name.c_str(), "Key") == 0;
}

// Replaces the values of secret members; false when nested too deep to tell.
bool RedactMembers(Json::Value& v, int depth)
{
    // The outermost value has depth 0 and each object or array adds one. Past the limit the walk
    // gives up, and PyraRedactedPayload then shows none of the text.
    if (depth > gRecursiveLimits)
        return false;
    bool ok = true;
    if (v.isObject()) {
        // getMemberNames returns a list of its own, so replacing members inside the loop doesn't
        // disturb the walk. A secret member is replaced whole, even when its value is an object or
        // array.
        for (const std::string& name : v.getMemberNames()) {
            if (IsSecretName(name))
                v[name] = "...";
            else
                ok = RedactMembers(v[name], depth + 1) && ok;
        }
    } else if (v.isArray()) {
        // The call stands before "&& ok" so that the remaining items are still walked after one
        // has failed.
        for (Json::Value& item : v)
            ok = RedactMembers(item, depth + 1) && ok;
    }
    return ok;
}

// Copies come from strdup, so they must go back through free, as deleteTransMsgObject does.
char* CopyText(const char* text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

// Heap copies of a message's four texts, or nullptr when one could not be made.
_Transport_msg* CopyMessage(const _Transport_msg& from)
{
    _Transport_msg* msg = new _Transport_msg;
    msg->pChannelId = CopyText(from.pChannelId);
    msg->pType = CopyText(from.pType);
    msg->pSubtype = CopyText(from.pSubtype);
    msg->pPayload = CopyText(from.pPayload);
    // strdup fails with null, and a missing source text gives null too; both end here. The
    // half-made message can be released as it is, since free accepts null.
    if (msg->pChannelId == nullptr || msg->pType == nullptr || msg->pSubtype == nullptr || msg->pPayload == nullptr) {
        deleteTransMsgObject(msg);
        return nullptr;
    }
    return msg;
}

// Tells whether pReserved points at a _Transport_msg. Only events 0 and 1 use it so; casting the
// data of another event would free the wrong thing, which is why FreeEntry asks here first.
bool CarriesMessage(const _EVNT_QUEUE_STRUCT* e)
{
    return (e->evnt == 0 || e->evnt == 1) && e->pReserved != nullptr;
}

// Releases an entry together with its message. The message must already be a heap copy, so an
// entry still pointing at borrowed texts must not come here.
void FreeEntry(_EVNT_QUEUE_STRUCT* e)
{
    if (e != nullptr && CarriesMessage(e))
        deleteTransMsgObject(static_cast<_Transport_msg*>(e->pReserved));
    PyraEventQueueListBase::clearQAndDeleteQ(e);
}

int32_t SecondsToMs(int32_t sec)
{
    // The product is formed in 64 bits so it can't overflow before it is clamped. 60 gives 60000,
    // 3000000 would be 3000000000 and becomes INT_MAX, and -5 becomes 0.
    const int64_t ms = static_cast<int64_t>(sec) * 1000;
    return ms > INT_MAX ? INT_MAX : (ms < 0 ? 0 : static_cast<int32_t>(ms));
}

// What one connection-status report becomes.
struct StatusDecision {
    int event;           // -1: none
    bool logError;
    bool authenticated;  // event 7 because the hub accepted the device
};

// Works from its arguments alone; ConnectionStatusCallback supplies the previous result and acts
// on the answer. With retry on, reason 2 means a lost connection, reason 5 a retry in progress and
// reason 7 no event. With retry off, any result other than 0 counts as a lost connection.
StatusDecision DecideStatus(bool retry, int result, int reason, int lastResult)
{
    if (result == 0) {
        // Only the change from a non-zero result to 0 raises the event. Since lastConnResult
        // starts at -1, the first acceptance counts, a second (0, OK) report right after it gives
        // nothing, and one that follows a failure counts again.
        if (reason == IOTHUB_REASON_CONNECTION_OK && lastResult != 0)
            return {QUILLN_QLN_CONNECTED_EVENT, false, true};
        return {-1, false, false};
    }
    if (!retry || (reason >= 0 && reason <= 3) || reason == 8)
        return {QUILLN_QLN_LOST_CONNTCTION_EVENT, true, false};
    if (reason >= 4 && reason <= 6)
        return {QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT, true, false};
    return {-1, false, false};
}

// The three texts of a send are given; else one error line.
bool ArgumentsGiven(const char* where, const char* type, const char* stype, const char* payload)
{
    // The channel id is not checked here: handleOfLocked turns a null id into "no channel", and
    // the send ends quietly.
    if (type != nullptr && stype != nullptr && payload != nullptr)
        return true;
    // Each %d is 1 for a text that was given and 0 for a null one; the texts themselves are not
    // printed.
    PYRA_LOG(PYRA_LOG_ERROR, "LumaflowTransport: %s type[%d],subtype[%d],Payload[%d] has null pointer.", where,
             type != nullptr, stype != nullptr, payload != nullptr);
    return false;
}

}  // namespace

std::string PyraRedactedPayload(const char* text, size_t len)
{
    if (text == nullptr)
        return std::string();
    std::string raw(text, len);
    // A cheap first look that spares most texts the parse. It matches anywhere, so "monkey" also
    // leads to the parse, where only exact member names are replaced.
    if (!HoldsAnyCase(raw, "SASToken") && !HoldsAnyCase(raw, "Key"))
        return raw;
    // {"Key":"abc","n":1} comes out with Key as "..." and n unchanged. A text that is not JSON but
    // holds the word gives "[redacted]".
    Json::Value v;
    if (!PyraParseJson(text, len, v) || !RedactMembers(v, 0))
        return "[redacted]";
    return PyraCompactText(v);
}

void deleteTransMsgObject(_Transport_msg* msg)
{
    if (msg == nullptr)
        return;
    // The texts came from strdup and the struct from new, so each is released its own way.
    free(msg->pChannelId);
    free(msg->pType);
    free(msg->pSubtype);
    free(msg->pPayload);
    delete msg;
}

std::string LumaflowTransport::mainChannelCid()
{
    PyraLock hold(MainCidLock());
    return MainCid();
}

LumaflowTransport::LumaflowTransport(const char* hubUri, QuillonMgr* mgr, const struct timeval& created)
    : iotHubUrl(hubUri != nullptr ? hubUri : ""), quillonMgr(mgr)
{
    // The session comes first because AddChannel opens its channels on it; the destructor destroys
    // it only after those channels are closed.
    sessionHandle = Wrapper_CreateSession(iotHubUrl.c_str());
    m_transPortEventQList.reset(new PyraEventQueueList_sub(kQueueMax));
    telemetryTimer.reset(new PyraTimerClock_sub(1, 2));
    telemetryTimer->setEventTimeStamp(0, created);
    // Without a manager the header's defaults stay: 12 messages, 60000 ms and a window of 60
    // seconds.
    if (mgr != nullptr) {
        m_maxMsgSendCount = mgr->msgPerMinuteBeforeAggregation.load();
        m_maxMsgSendIntervalInMs = mgr->aggregationIntervalMs.load();
        msgWinSizeSec = mgr->monitoringIntervalSec.load();
    }
    // Arms the first count check one window from now, 60000 ms by default. takeEntry arms the
    // following one after each check.
    telemetryTimer->setTimerCallback(SecondsToMs(msgWinSizeSec), onTelemetryCountTimerExpired, this, 1);
    aggregationMode.store(0);
    // The flag is static, so making a transport sets the retry mode for the whole library from the
    // flag file.
    m_IotSdkRetryEnabled.store(!PyraFlagFileExists(kPyraSdkRetryEnabledFlag));
    // A host thread's close reaches the transport through the table of held
    // objects, whatever the manager's run does.
    PyraHeldObjects::Get().transportBegins(this);
    PYRA_LOG(PYRA_LOG_DEBUG, "LumaflowTransport::LumaflowTransport.");
}

LumaflowTransport::~LumaflowTransport()
{
    // No host's close reaches it from here on; those under way (each
    // waiting at most for its object's own handler) are done first.
    PyraHeldObjects::Get().transportLeaves(this);
    // The timer goes first: its thread queues count checks into this object.
    telemetryTimer.reset();
    // Closing a channel waits for its callback in progress; a device
    // channel's callback may be sending (which takes channelMutex), so the
    // handles leave the tables under the lock and are closed outside it. A
    // device channel leaves both tables at once: a handler closing its own
    // channel now finds it gone, so each handle is closed once. A send that
    // comes now finds no channel and is dropped.
    std::map<std::string, CHANNEL_HANDLE> handles;
    {
        PyraLock hold(channelMutex);
        handles.swap(m_channelHandles);
        // The transport's end owns the close of every registered connection.
        for (const auto& entry : _registeredChannels)
            takeClose(entry.second, false);
        _registeredChannels.clear();
    }
    PYRA_LOG(getDebugLevel(), "LumaflowTransport: closing %zu channels", handles.size());
    PyraBeforeJoin("the transport's hub channels");
    for (const auto& entry : handles)
        Wrapper_CloseChannel(entry.second);
    releasePending();
    Wrapper_DestroySession(sessionHandle);
    // Every hub thread has ended and was joined: only now does any object
    // go back.
    releaseAllConnections();
    _EVNT_QUEUE_STRUCT* e = nullptr;
    // Entries the thread did not get to still own their messages. e is set back to null each turn
    // so that an entry already freed can't be taken for a new one.
    while (m_transPortEventQList->GetFromQueueList(&e, true) && e != nullptr) {
        FreeEntry(e);
        e = nullptr;
    }
    PYRA_LOG(PYRA_LOG_DEBUG, "LumaflowTransport::~LumaflowTransport");
}

void LumaflowTransport::logOptionResult(const char* option, int rc, const std::string& cid)
{
    if (rc != 0)
        PYRA_LOG(PYRA_LOG_ERROR, "%s for channelID[%s] returned:%d", option, cid.c_str(), rc);
    else
        PYRA_LOG(getDebugLevel(), "%s returned:%d", option, rc);
}

CHANNEL_HANDLE LumaflowTransport::AddChannel(const std::string& cid, const std::string& key)
{
    // Held from the check to the insertion, so two calls with the same id can't both open a
    // channel.
    PyraLock hold(channelMutex);
    if (m_channelHandles.count(cid) != 0)
        return nullptr;
    CHANNEL_HANDLE handle = Wrapper_OpenChannel(cid.c_str(), key.c_str(), sessionHandle, iotHubUrl.c_str());
    if (handle == nullptr)
        return nullptr;
    if (connKeepAliveTimeout != 0) {
        int keepAlive = connKeepAliveTimeout;
        Wrapper_SetOption_KEEP_ALIVE(handle, &keepAlive);
    }
    // The hub client keeps retrying for at most 1200 seconds, which is 20 minutes.
    Wrapper_SetRetryPolicy(handle, kRetryTimeoutSec);
    PYRASDK_PROXY_OPTIONS_STRUCT proxy;
    if (PyraProxyOptions(proxy))
        logOptionResult("SetProxyOptions",
                        Wrapper_SetProxyOptions(handle, proxy.szProxyHost, proxy.nProxyPort, proxy.szProxyUserName,
                                                proxy.szProxyPassword),
                        cid);
    PyraTrustTheHub(handle, quillonMgr, [&](const char* option, int rc) { logOptionResult(option, rc, cid); });
    // The transport is the callback's context as a plain pointer, so it must outlive the channel.
    // The destructor ensures this by closing the channels before the members go.
    logOptionResult("SetConnectionStatusCallback",
                    Wrapper_SetConnectionStatusCallback(handle, Wrapper_ConnectionStatusCallback, this), cid);
    const int rc = Wrapper_SetDeviceMethodCallback(handle, Wrapper_DeviceMethod, this);
    if (rc != 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "SetDeviceMethodCallback for channelID[%s] returned:%d", cid.c_str(), rc);
    } else {
        Wrapper_SetIotLoggingOn(handle);
        m_channelHandles[cid] = handle;
    }
    {
        PyraLock holdCid(MainCidLock());
        // SendStatusCallbackFunction compares the Cid of a failed message with this value to tell
        // main-channel messages from those of devices.
        MainCid() = cid;
    }
    PYRA_LOG(PYRA_LOG_DEBUG, "AddChannel ChannelHandle[0x%x]", Addr(handle));
    return handle;
}

void LumaflowTransport::RemoveChannel(const std::string& channelId)
{
    DeviceConnection* connection = nullptr;
    CHANNEL_HANDLE handle = nullptr;
    {
        PyraLock hold(channelMutex);
        auto it = m_channelHandles.find(channelId);
        if (it == m_channelHandles.end())
            return;
        handle = it->second;
        // A device channel leaves both tables at once.
        for (const auto& reg : _registeredChannels)
            if (reg.second->handle == handle && takeClose(reg.second, true)) {
                connection = reg.second;
                // This changes _registeredChannels while the loop walks it, and it also
                // invalidates the iterator "it". The break must follow at once and neither may be
                // used afterwards.
                takeOutLocked(connection);
                break;
            }
        if (connection == nullptr) {
            // The main channel: a record of its own for its close.
            m_channelHandles.erase(it);
            // The record has no channel object and life 0. Its state is set to Closing directly
            // because nobody else can see it yet, so closeOwned can treat it like a device
            // connection whose close was taken.
            std::unique_ptr<DeviceConnection> made(new DeviceConnection(this, nullptr, 0, channelId));
            connection = made.get();
            connection->handle = handle;
            connection->state = DeviceConnection::State::Closing;
            // recordLock is taken inside channelMutex, the order the header lays down; the reverse
            // order elsewhere could deadlock.
            std::lock_guard<std::mutex> records(recordLock);
            m_connections.emplace(connection, std::move(made));
        }
    }
    PYRA_LOG(PYRA_LOG_DEBUG, "RemoveChannel ChannelHandle[0x%x], ChannelID[%s]", Addr(handle), channelId.c_str());
    // Runs after channelMutex is released. The close may wait for a callback that is itself
    // sending and needs that mutex.
    closeOwned(connection);
}

bool LumaflowTransport::ChannelExists(const std::string& channelId)
{
    PyraLock hold(channelMutex);
    // The answer holds only for the moment of the call; another thread may add or remove the
    // channel right after.
    return m_channelHandles.count(channelId) != 0;
}

// The caller holds channelMutex and keeps it while using the handle, since RemoveChannel can close
// the handle once the mutex is free.
CHANNEL_HANDLE LumaflowTransport::handleOfLocked(const char* channelId) const
{
    if (channelId == nullptr)
        return nullptr;
    auto it = m_channelHandles.find(channelId);
    return it != m_channelHandles.end() ? it->second : nullptr;
}

// The payload with the next "Sid", written compactly; false when it is not
// a JSON object (no number is used then).
bool LumaflowTransport::numberPayload(const char* payload, Json::Value& obj, std::string& text)
{
    if (!PyraParseJson(payload, strlen(payload), obj) || !obj.isObject())
        return false;
    // Replaces any "Sid" the payload already had. The counter starts at 0 and moves on only after
    // the parse succeeded, so a rejected payload leaves no gap in the numbers.
    obj["Sid"] = nextSid();
    text = PyraCompactLine(obj);
    return true;
}

// The caller holds channelMutex. A result of 0 only means that the hub client took the message;
// the outcome of the delivery comes later through SendStatusCallbackFunction.
int LumaflowTransport::sendLocked(CHANNEL_HANDLE handle, const char* channelId, const char* type, const char* stype,
                                  const char* text)
{
    const int rc = Wrapper_SendMessageToChannelWithProperties(handle, text, type, stype, SendStatusCallbackFunction);
    if (rc != 0)
        PYRA_LOG(PYRA_LOG_ERROR, "LumaflowTransport send(channelID[%s]) failed with:%d", channelId, rc);
    return rc;
}

void LumaflowTransport::SendOnChannel(const char* type, const char* stype, const char* payload, const char* channelId,
                                      bool telemetry, bool recovery)
{
    if (!ArgumentsGiven("SendOnChannel", type, stype, payload))
        return;
    PyraLock hold(channelMutex);
    // An id that isn't open drops the message here, before anything is queued. A queued message is
    // looked up again in SendMsgOut, so it is also dropped when its channel goes in between.
    CHANNEL_HANDLE handle = handleOfLocked(channelId);
    if (handle == nullptr)
        return;
    const std::string shown = PyraRedactedPayload(payload, strlen(payload));
    // A limit of 0 or 1 sends telemetry directly. Through the unsigned cast a negative limit
    // becomes very large and takes the queue.
    if (telemetry && static_cast<unsigned>(m_maxMsgSendCount) >= 2) {
        PYRA_LOG(getDebugLevel(), "LumaflowTransport: SendOnChannel type[%s],subtype[%s],Payload[%s].", type, stype,
                 shown.c_str());
        // Lives on the stack and only borrows the caller's texts. That works because sendEvent
        // swaps it for a heap copy before it queues or frees anything.
        _Transport_msg borrowed;
        borrowed.pChannelId = const_cast<char*>(channelId);
        borrowed.pType = const_cast<char*>(type);
        borrowed.pSubtype = const_cast<char*>(stype);
        borrowed.pPayload = const_cast<char*>(payload);
        _EVNT_QUEUE_STRUCT* entry = new _EVNT_QUEUE_STRUCT;
        entry->evnt = recovery ? 1 : 0;
        entry->pReserved = &borrowed;
        sendEvent(entry);
        PYRA_LOG(getDebugLevel(), "LumaflowTransport: send TRANSPORT_EVENTS_MESSAGE done.");
        return;
    }
    PYRA_LOG(getDebugLevel(), "LumaflowTransport SendOnChannel(Payload[%s])", shown.c_str());
    Json::Value obj;
    std::string text;
    // Direct sends take their number and go out under one hold of channelMutex, so among
    // themselves they leave in "Sid" order. Queued messages get theirs only when the transport
    // thread takes them.
    numberPayload(payload, obj, text);
    sendLocked(handle, channelId, type, stype, text.c_str());
    PYRA_LOG(getDebugLevel(), "LumaflowTransport SendOnChannel(payload_str[%s])",
             PyraRedactedPayload(text.data(), text.size()).c_str());
}

void LumaflowTransport::SendMsgOut(const char* channelId, const char* type, const char* stype, const char* payload)
{
    if (!ArgumentsGiven("SendMsgOut", type, stype, payload))
        return;
    PyraLock hold(channelMutex);
    CHANNEL_HANDLE handle = handleOfLocked(channelId);
    if (handle == nullptr)
        return;
    // The text goes out as given, without a new "Sid": takeMessage has numbered it already, and
    // numbering here would use two numbers for one message.
    const int rc = sendLocked(handle, channelId, type, stype, payload);
    PYRA_LOG(getDebugLevel(), "LumaflowTransport: SendMsgOut[%d] type[%s],subtype[%s],Payload[%s] res[%d]done.",
             loopCount(), type, stype, PyraRedactedPayload(payload, strlen(payload)).c_str(), rc);
}

void LumaflowTransport::sendEvent(_EVNT_QUEUE_STRUCT* entry)
{
    if (entry == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "LumaflowTransport::sendEvent: pEvntQ is NULL");
        return;
    }
    // A message handed in points at the caller's texts: the queue keeps copies.
    if (CarriesMessage(entry))
        entry->pReserved = CopyMessage(*static_cast<_Transport_msg*>(entry->pReserved));
    // This check must follow the copy above. FreeEntry frees the message's texts, and before the
    // copy those still belong to the caller.
    if (m_transPortEventQList->GetEvntQueueCount() > kQueueTooBig) {
        PYRA_LOG(PYRA_LOG_ERROR, "LumaflowTransport m_transPortEventQList is too big 100000.");
        FreeEntry(entry);
        return;
    }
    {
        PyraLock hold(aggMutex);
        recordMsgOut();
    }
    const int evnt = entry->evnt;
    // Ownership is decided here. If the queue refuses, the entry and its message are freed. If it
    // accepts, its copy shares the pReserved pointer, so only the struct may be deleted; FreeEntry
    // would free texts that are still queued.
    if (!PyraEnqueueTookEntry(m_transPortEventQList->EnqueueAndSignal(*entry, true))) {
        FreeEntry(entry);
        return;
    }
    PYRA_LOG(getDebugLevel(), "LumaflowTransport::sendEvent[%d]: event added to the queue[0x%x].", loopCount(),
             Addr(m_transPortEventQList.get()));
    PYRA_LOG(getDebugLevel(), "LumaflowTransport::sendEvent[%d]: event[%d] sent.", loopCount(), evnt);
    delete entry;  // the queue holds a copy, its data with it
}

void LumaflowTransport::exitThread()
{
    PyraThreadBaseClass_sub::exitThread();
    // This entry only wakes ThreadEntry from waitMsgQueueSignal. The loop looks at exitRequested
    // before it takes an entry, so the content doesn't matter, but the base call has to come
    // first.
    sendEvent(new _EVNT_QUEUE_STRUCT);
    PYRA_LOG(PYRA_LOG_DEBUG, "LumaflowTransport: exitThread[%d] sent.", loopCount());
}

void LumaflowTransport::DumpClassPara(int level)
{
    PYRA_LOG(level, "LumaflowTransport: m_debugLevel[%d]", getDebugLevel());
    PYRA_LOG(level, "LumaflowTransport: m_maxMsgSendCount per minute[%d]", m_maxMsgSendCount);
    PYRA_LOG(level, "LumaflowTransport: m_maxMsgSendIntervalInMs in ms[%d]", m_maxMsgSendIntervalInMs);
    PYRA_LOG(level, "LumaflowTransport: getMsgWinSize[%d]", msgWinSizeSec);
    PyraLock hold(aggMutex);
    PYRA_LOG(level, "LumaflowTransport: m_msgOfTheLastIntv size[%d]", static_cast<int>(m_msgOfTheLastIntv.size()));
    PYRA_LOG(level, "LumaflowTransport: timeNow[%d]", PyraTimerClock_sub::quillen_getSysTimeTickInSec());
    PYRA_LOG(level, "LumaflowTransport: GetEvntQueueCount[%d]", m_transPortEventQList->GetEvntQueueCount());
    // The single ticks are listed only from level 11 up, as there can be one line for each
    // recorded message.
    if (level >= 11)
        for (int32_t tick : m_msgOfTheLastIntv)
            PYRA_LOG(level, "LumaflowTransport: m_msgOfTheLastIntv = %d", tick);
}

void LumaflowTransport::ThreadEntry()
{
    PYRA_LOG(PYRA_LOG_DEBUG, "LumaflowTransport: Enter ThreadEntry.");
    int previousMode = 0;
    for (;;) {
        countLoop();
        const int signalled = m_transPortEventQList->waitMsgQueueSignal();
        // Read once per turn, so the entry and the timer below are handled under the same mode. A
        // change made during the turn counts from the next one, after onModeChange has run.
        const int mode = aggregationMode.load();
        if (mode != previousMode)
            onModeChange(mode);
        PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "LumaflowTransport: waitMsgQueueSignal:%d, LoopCnt[%d],local_copy_mode[%d]",
                 signalled, loopCount(), mode);
        // Leaves before another entry is taken; whatever is still queued is freed by the
        // destructor.
        if (exitRequested())
            break;
        handBackEndedChannels();
        _EVNT_QUEUE_STRUCT* entry = nullptr;
        // Takes at most one entry a turn, so the timer check below gets its chance even while the
        // queue is long.
        if (m_transPortEventQList->GetFromQueueList(&entry, true) && entry != nullptr)
            takeEntry(entry, mode);
        // In mode 1 the collected telemetry goes out when timer 0 runs out, whether or not this
        // turn had an entry. The timer is then set for the next interval, 60000 ms by default.
        if (mode == 1 && telemetryTimer->isTimeout(0)) {
            Agg_SendMsgOut();
            telemetryTimer->setTimeout(0, m_maxMsgSendIntervalInMs);
        }
        previousMode = mode;
    }
    // Deals with telemetry still collected at exit. It runs before the thread is marked ended
    // because aggTelemetryMap belongs to this thread alone.
    Agg_SendMsgToDeltaPayload();
    PYRA_LOG(PYRA_LOG_DEBUG, "LumaflowTransport: exiting...");
    markThreadEnded();
}

// Owns the entry and frees it at the end on every path. Events 0 and 1 are messages and 2 is the
// count check; a message whose copy failed has a null pReserved and is only freed.
void LumaflowTransport::takeEntry(_EVNT_QUEUE_STRUCT* entry, int mode)
{
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE,
             "LumaflowTransport: NORMAL evntQ is:size[%d],type[%d],iId[%d],GetEvntQueueCount[%d]", entry->dataSize,
             entry->evnt, entry->iId, m_transPortEventQList->GetEvntQueueCount());
    if (entry->evnt < 0 || entry->evnt > 2) {
        PYRA_LOG(PYRA_LOG_ERROR, "LumaflowTransport: unknown type[%d].", entry->evnt);
    } else if (entry->evnt == 2) {
        {
            // The lock covers just the check and is released before the timer is armed again.
            PyraLock hold(aggMutex);
            checkingRecordedMsgAndSetMode();
        }
        telemetryTimer->setTimerCallback(SecondsToMs(msgWinSizeSec), onTelemetryCountTimerExpired, this, 1);
        PYRA_LOG(getDebugLevel(), "LumaflowTransport: next count check armed at[%d]",
                 PyraTimerClock_sub::quillen_getSysTimeTickInSec());
    } else if (entry->pReserved != nullptr) {
        takeMessage(*static_cast<_Transport_msg*>(entry->pReserved), mode);
    }
    FreeEntry(entry);
}

void LumaflowTransport::takeMessage(const _Transport_msg& msg, int mode)
{
    Json::Value obj;
    std::string text;
    // A payload that is not a JSON object is dropped here, before a number is used for it.
    if (!numberPayload(msg.pPayload, obj, text)) {
        PYRA_LOG(PYRA_LOG_ERROR, "LumaflowTransport: invalid json  Msg");
        return;
    }
    if (mode == 1) {
        // takeEntry frees msg right after this returns, so the aggregation must not keep pointers
        // into it.
        updateAggTelemetryMap(&msg, obj);
        return;
    }
    PYRA_LOG(getDebugLevel(), "LumaflowTransport payload_str %s", PyraRedactedPayload(text.data(), text.size()).c_str());
    SendMsgOut(msg.pChannelId, msg.pType, msg.pSubtype, text.c_str());
}

void LumaflowTransport::ConnectionStatusCallback(int result, int reason)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "ConnectionStatusCallback result[%d],reason[%d]", result, reason);
    const bool retry = m_IotSdkRetryEnabled.load();
    // Decided before lastConnResult is overwritten, since the decision needs the previous value.
    const StatusDecision d = DecideStatus(retry, result, reason, lastConnResult);
    // The last result is kept in both modes: it tells a fresh acceptance
    // by the hub from a repeated report.
    lastConnResult = result;
    if (d.event < 0)
        return;
    if (d.event == QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT)
        PYRA_LOG(PYRA_LOG_ERROR, "ConnectionStatusCallback result[%d],reason[%d], and state:%d", result, reason,
                 d.event);
    else if (d.logError)
        PYRA_LOG(PYRA_LOG_ERROR, "ConnectionStatusCallback result[%d],reason[%d]", result, reason);
    else
        PYRA_LOG(PYRA_LOG_DEBUG, "ConnectionStatusCallback result[%d],reason[%d] hub connected", result, reason);
    // The connected event carries the 16 characters of "HubAuthenticated" without the terminating
    // zero, so the receiver must go by the length. The text is constant, and the cast gives no
    // right to write to it.
    if (d.authenticated)
        QllnStMachProSendEvent(d.event, 0, static_cast<int>(sizeof(kPyraHubAuthenticated) - 1),
                               const_cast<char*>(kPyraHubAuthenticated));
    else
        QllnStMachProSendEvent(d.event, 0, 0, nullptr);
}

void LumaflowTransport::Wrapper_ConnectionStatusCallback(int result, int reason, void* context)
{
    if (context != nullptr)
        static_cast<LumaflowTransport*>(context)->ConnectionStatusCallback(result, reason);
}

int LumaflowTransport::Wrapper_DeviceMethod(const char* methodName, const unsigned char* payload, size_t size,
                                            unsigned char** response, size_t* respSize, void* context)
{
    // The context is the transport that AddChannel registered; without one there is nothing to
    // ask, and the call is answered with 400.
    if (context == nullptr)
        return 400;
    return static_cast<LumaflowTransport*>(context)->DeviceMethod(methodName, payload, size, response, respSize);
}

int LumaflowTransport::GetMessageFromIoTHubMessageHandle(IOTHUB_MESSAGE_HANDLE message, std::string& out)
{
    // Cleared first, so a caller that ignores the result finds an empty text rather than an old
    // one.
    out.clear();
    if (message == nullptr)
        return 2;
    switch (Wrapper_IoTHubMessage_GetContentType(message)) {
    case IOTHUB_CONTENT_BYTEARRAY: {
        const unsigned char* bytes = nullptr;
        size_t size = 0;
        // The length is given explicitly, so zero bytes inside the data are kept. If the read
        // fails the result is still 0, with out left empty.
        if (Wrapper_IoTHubMessage_GetByteArray(message, &bytes, &size) == 0 && bytes != nullptr)
            out.assign(reinterpret_cast<const char*>(bytes), size);
        return 0;
    }
    case IOTHUB_CONTENT_STRING: {
        const char* text = Wrapper_IoTHubMessage_GetString(message);
        if (text != nullptr)
            out = text;
        return 0;
    }
    default:
        PYRA_LOG(PYRA_LOG_ERROR, "Unknown contentType received from IoT Hub");
        return 1;
    }
}

// A failed main-channel message goes back to the state machine for the delta
// payload (retry mode); one that names another channel's Cid does not.
void LumaflowTransport::SendStatusCallbackFunction(int result, IOTHUB_MESSAGE_HANDLE message)
{
    if (message == nullptr)
        return;
    std::string text;
    GetMessageFromIoTHubMessageHandle(message, text);
    if (result != 0) {
        bool otherChannel = false;
        Json::Value obj;
        // A message that isn't a JSON object or has no "Cid" string counts as the main channel's.
        if (PyraParseJson(text.data(), text.size(), obj) && obj.isObject() && obj["Cid"].isString()) {
            const std::string cid = obj["Cid"].asString();
            const std::string mainCid = mainChannelCid();
            PYRA_LOG(PYRA_LOG_DEBUG, "Cid received from IoT Hub %s", cid.c_str());
            if (cid != mainCid) {
                PYRA_LOG(PYRA_LOG_DEBUG, "Cid received from IoT Hub %s main cid %s", cid.c_str(), mainCid.c_str());
                otherChannel = true;
            }
        }
        PYRA_LOG(PYRA_LOG_ERROR, "SendStatusCallbackFunction ERROR: status: %d", result);
        // The full text is passed on, secrets included, because it is the message itself; only log
        // lines use the redacted form.
        if (m_IotSdkRetryEnabled.load() && !otherChannel)
            QllnStMachProPassRetryCloudTransportMsg(text.data(), static_cast<unsigned>(text.size()));
    }
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "SendStatusCallbackFunction status = %d, hubPayload[%d] = '%s'", result,
             static_cast<int>(text.size()), PyraRedactedPayload(text.data(), text.size()).c_str());
    // The handle belongs to this callback and is destroyed last, on every path that had one. The
    // text was copied out before.
    Wrapper_IoTHubMessage_Destroy(message);
}
