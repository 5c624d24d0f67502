/*
 * Drives one device's link to its cloud service by feeding queued events through a table of states
 * and handlers. stateFunction looks up the handler for the current state and event, runs it and
 * stores the state it returns. A normal start goes from idle through the host's device data, the
 * first contact and the hub connection to the heartbeat loop; failures tear the transport down and
 * go back to idle with a randomised delay. Handlers act through m_ops, and slow answers come back
 * as later events. The steps share a single timeout, so arming it for one step replaces what was
 * armed before, and QuillonStateMachine_sub supplies its clock.
 */
#include "pyrasdk/PyraStateMachine.h"

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraTransport.h"

#include <climits>
#include <cstring>

namespace {
// The row with a null name ends the list and has to stay last. A state without a row here is shown
// as "ERROR" by QuillonStateName.
const PYRA_STRNUMPAIR kStateNames[] = {
    {"QUILLN_STATES_IDLE", QUILLN_STATES_IDLE},
    {"QUILLN_STATES_WAIT_READ_CSDB_RESPONSE", QUILLN_STATES_WAIT_READ_CSDB_RESPONSE},
    {"QUILLN_STATES_WAIT_FCS_RESPONSE", QUILLN_STATES_WAIT_FCS_RESPONSE},
    {"QUILLN_STATES_WAIT_QUILLN_RESPONSE", QUILLN_STATES_WAIT_QUILLN_RESPONSE},
    {"QUILLN_STATES_HEART_BEAT_LOOP", QUILLN_STATES_HEART_BEAT_LOOP},
    {"QUILLN_STATES_SDK_RETRY_IN_PROGRESS", QUILLN_STATES_SDK_RETRY_IN_PROGRESS},
    {nullptr, 0},
};

const PYRA_STRNUMPAIR kEventNames[] = {
    {"QUILLN_TIME_TICKS_EVENT", QUILLN_TIME_TICKS_EVENT},
    {"QUILLN_READ_CS_DB_EVENT", QUILLN_READ_CS_DB_EVENT},
    {"QUILLN_START_REBOOT_TIMER_EVENT", QUILLN_START_REBOOT_TIMER_EVENT},
    {"QUILLN_START_PROGRESET_TIMER_EVENT", QUILLN_START_PROGRESET_TIMER_EVENT},
    {"QUILLN_FCS_CONNECTED_EVENT", QUILLN_FCS_CONNECTED_EVENT},
    {"QUILLN_FCS_DISCONNECTED_EVENT", QUILLN_FCS_DISCONNECTED_EVENT},
    {"QUILLN_QLN_CONNECTED_EVENT", QUILLN_QLN_CONNECTED_EVENT},
    {"QUILLN_QLN_DISCONNECTED_EVENT", QUILLN_QLN_DISCONNECTED_EVENT},
    {"QUILLN_HEART_BEAT_RCVD_EVENT", QUILLN_HEART_BEAT_RCVD_EVENT},
    {"QUILLN_QLN_LOST_CONNTCTION_EVENT", QUILLN_QLN_LOST_CONNTCTION_EVENT},
    {"QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT", QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT},
    {"QUILLN_QLN_FATAL_CONNTCTION_ERROR_EVENT", QUILLN_QLN_FATAL_CONNTCTION_ERROR_EVENT},
    {"QUILLN_QLN_CHANNEL_OPEN_EVENT", QUILLN_QLN_CHANNEL_OPEN_EVENT},
    {"QUILLN_MSG_RQH_REQUEST_EVENT", QUILLN_MSG_RQH_REQUEST_EVENT},
    {"QUILLN_MSG_ACTION_REQUEST_EVENT", QUILLN_MSG_ACTION_REQUEST_EVENT},
    {"QUILLN_MSG_LUMAVAULT_DEVICE_EVENT", QUILLN_MSG_LUMAVAULT_DEVICE_EVENT},
    {"QUILLN_MSG_NOTIF_ENTER_AGGR_MODE_EVENT", QUILLN_MSG_NOTIF_ENTER_AGGR_MODE_EVENT},
    {"QUILLN_MSG_NOTIF_EXIT_AGGR_MODE_EVENT", QUILLN_MSG_NOTIF_EXIT_AGGR_MODE_EVENT},
    {"QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT", QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT},
    {"QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT", QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT},
    {"QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT", QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT},
    {"QUILLN_INTERNAL_ERROR_EVENT", QUILLN_INTERNAL_ERROR_EVENT},
    {nullptr, 0},
};

// Kinds of the cloud's messages ("Stype", and "Type" of cloud-owned device
// messages).
enum CloudMessageKind {
    kHeartBeatResponse = 0,
    kDeviceState = 1,
    kNotification = 2,
    kAncillaryDevices = 3,
    kCloudOwnedDevices = 4,
    // These values are acted on when they arrive as "Type" of a cloud-owned message, in
    // handleCloudOwned. The same words as "Stype" reach the default case of dispatchDeviceMethod
    // and are logged as an error.
    kAdd = 6,
    kDelete = 7,
    kSync = 8,
    kSyncDone = 9,
    kSyncSpecificChannelDone = 10,
};

// The numbers repeat the values of CloudMessageKind and must be kept in step with it. FullPayload
// (5) has no enumerator, so it is recognised as a kind but ends in the default case.
const PYRA_STRNUMPAIR kStypeNames[] = {
    {"HeartBeatResponse", 0}, {"DeviceState", 1}, {"Notification", 2}, {"AncillaryDevices", 3},
    {"CloudOwnedDevices", 4}, {"FullPayload", 5}, {"Add", 6},           {"Delete", 7},
    {"Sync", 8},              {"SyncDone", 9},    {"SyncSpecificChannelDone", 10}, {nullptr, 0},
};

// Marks the fallback row of a state in kTransitions; handlerFor uses it when no row names the
// event itself.
constexpr int kAnyEvent = -1;
// Above this many seconds the interval is used as it stands. Up to it, even the largest random
// share stays below INT_MAX: 1234566 s plus almost half of that is about 1851848 s, or 1851848000
// ms.
constexpr unsigned kBackOffWithoutJitterSec = 1234566;
// Takes the place of a zero back-off, which setTimeout would treat as "no timeout" and so leave
// the machine idle with no retry.
constexpr int kDefaultBackOffMs = 300000;
constexpr int kNotificationDeviceState = 2;
// Stands in for a missing or non-integer ContentId. It has to differ from
// kNotificationDeviceState, or a malformed notification would send the device state.
constexpr int kNoContentId = 6;

// True on the thread that runs fcsAnswered while it is inside connectHub(). Being thread_local, it
// reads false on other threads at the same moment, so code called from that step can tell its own
// call from a concurrent one.
thread_local bool t_inHubConnectStep = false;

// The text of an entry's data ("" when it has none).
const char* DataText(const _EVNT_QUEUE_STRUCT& e) { return e.bufP != nullptr ? e.bufP : ""; }

}  // namespace

// Splits an entry's data into three NUL-terminated texts without copying. The pointers in out
// refer to e.bufP, so they are good only while the entry's data lives. On failure out holds its
// default values, because it is filled after the third text has been found.
bool QuillonReadRequestTexts(const _EVNT_QUEUE_STRUCT& e, QuillonRequestTexts& out)
{
    out = QuillonRequestTexts();
    // Three empty texts still need three NUL bytes, so less than 3 bytes cannot hold a request.
    if (e.bufP == nullptr || e.dataSize < 3)
        return false;
    const char* texts[3];
    size_t at = 0;
    const size_t size = static_cast<size_t>(e.dataSize);
    for (const char*& text : texts) {
        if (at >= size)
            return false;
        // The search is bounded by the bytes left, so a text without its NUL is refused instead of
        // being read past the end. For "{}", "a", "b" the size is 7 and at goes 0, 3, 5, 7; with
        // dataSize 6 the last search sees just the 'b' and fails.
        const void* end = memchr(e.bufP + at, '\0', size - at);
        if (end == nullptr)
            return false;
        text = e.bufP + at;
        at = static_cast<size_t>(static_cast<const char*>(end) - e.bufP) + 1;
    }
    out.json = texts[0];
    out.target = texts[1];
    out.op = texts[2];
    return true;
}

// Builds the layout that QuillonReadRequestTexts takes apart. The three pointers must not be null;
// an empty text is fine and takes one byte, its NUL.
std::string QuillonPackRequestTexts(const char* json, const char* target, const char* op)
{
    std::string packed;
    // The NUL is appended separately because append(text) stops before it, and the reader needs a
    // NUL after the third text too.
    for (const char* text : {json, target, op})
        packed.append(text).push_back('\0');
    return packed;
}

namespace {
Json::Value DeviceOperation(const char* name, const Json::Value& value)
{
    Json::Value v(Json::objectValue);
    // Indexing a missing member creates it, so the nested objects need no setup: name "Reboot"
    // with true gives {"Device":{"DeviceOperations":{"Reboot":true}}}.
    v["Device"]["DeviceOperations"][name] = value;
    return v;
}
}  // namespace

bool QuillonInHubConnectStep() { return t_inHubConnectStep; }

const char* QuillonStateName(int state)
{
    const char* name = PyraCommon::getNameFromSTRNUMPAIRList(kStateNames, state);
    return name != nullptr ? name : "ERROR";
}

const char* QuillonEventName(int evnt)
{
    const char* name = PyraCommon::getNameFromSTRNUMPAIRList(kEventNames, evnt);
    return name != nullptr ? name : "ERROR";
}

// Gives the wait before the next connection attempt: the interval plus a random share of up to
// about half of it, so that devices cut off together do not all return together. Zero or a
// negative interval gives 0, which prepareForRestart replaces by its default.
uint64_t QuillonRandomBackOffMs(int intervalSec)
{
    if (intervalSec <= 0)
        return 0;
    // The arithmetic is done in 64 bits since the step to milliseconds can exceed an int; the
    // caller cuts the result down to INT_MAX.
    uint64_t n = static_cast<uint64_t>(intervalSec);
    if (n > kBackOffWithoutJitterSec)
        return n * 1000;
    // Half is rounded up, so the bound is at least 1 even for an interval of 1 (1 - 0). For 10
    // seconds half is 5, and a random value of 3 gives 13000 ms.
    uint32_t half = static_cast<uint32_t>(n - n / 2);
    return (n + PyraRandomBelow(half)) * 1000;
}

// ---------------------------------------------------------------------------
// The transition table: (state, event) -> handler; event -1 is the state's
// handler of every other event.
const QuillonStateMachine::Transition QuillonStateMachine::kTransitions[] = {
    {QUILLN_STATES_IDLE, QUILLN_TIME_TICKS_EVENT, &QuillonStateMachine::idleTick},
    {QUILLN_STATES_IDLE, QUILLN_READ_CS_DB_EVENT, &QuillonStateMachine::idleStart},
    {QUILLN_STATES_IDLE, QUILLN_UPLOADLOGS_RCVD_EVENT, &QuillonStateMachine::idleLogPath},
    {QUILLN_STATES_IDLE, QUILLN_MSG_RQH_REQUEST_EVENT, &QuillonStateMachine::idleRqh},
    {QUILLN_STATES_IDLE, kAnyEvent, &QuillonStateMachine::idleOther},

    {QUILLN_STATES_WAIT_READ_CSDB_RESPONSE, QUILLN_TIME_TICKS_EVENT, &QuillonStateMachine::readDbTick},
    {QUILLN_STATES_WAIT_READ_CSDB_RESPONSE, QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT,
     &QuillonStateMachine::readDbAnswer},
    {QUILLN_STATES_WAIT_READ_CSDB_RESPONSE, kAnyEvent, &QuillonStateMachine::idleOther},

    {QUILLN_STATES_WAIT_FCS_RESPONSE, QUILLN_TIME_TICKS_EVENT, &QuillonStateMachine::fcsTick},
    {QUILLN_STATES_WAIT_FCS_RESPONSE, QUILLN_FCS_CONNECTED_EVENT, &QuillonStateMachine::fcsAnswered},
    {QUILLN_STATES_WAIT_FCS_RESPONSE, QUILLN_FCS_DISCONNECTED_EVENT, &QuillonStateMachine::failAndRestart},
    {QUILLN_STATES_WAIT_FCS_RESPONSE, QUILLN_INTERNAL_ERROR_EVENT, &QuillonStateMachine::failAndRestart},
    {QUILLN_STATES_WAIT_FCS_RESPONSE, kAnyEvent, &QuillonStateMachine::connOther},

    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, QUILLN_TIME_TICKS_EVENT, &QuillonStateMachine::hubTick},
    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, QUILLN_QLN_CHANNEL_OPEN_EVENT, &QuillonStateMachine::hubChannelOpen},
    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, QUILLN_QLN_CONNECTED_EVENT, &QuillonStateMachine::hubAccepted},
    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, QUILLN_QLN_DISCONNECTED_EVENT, &QuillonStateMachine::hubFailed},
    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, QUILLN_QLN_LOST_CONNTCTION_EVENT, &QuillonStateMachine::hubFailed},
    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, QUILLN_INTERNAL_ERROR_EVENT, &QuillonStateMachine::hubFailed},
    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, QUILLN_MSG_RQH_REQUEST_EVENT, &QuillonStateMachine::hubRqh},
    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT,
     &QuillonStateMachine::hubDeviceData},
    {QUILLN_STATES_WAIT_QUILLN_RESPONSE, kAnyEvent, &QuillonStateMachine::connOther},

    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_TIME_TICKS_EVENT, &QuillonStateMachine::loopTick},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_START_REBOOT_TIMER_EVENT, &QuillonStateMachine::loopRebootTimer},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_START_PROGRESET_TIMER_EVENT, &QuillonStateMachine::loopProgresetTimer},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_UPLOADLOGS_EVENT, &QuillonStateMachine::loopUploadLogs},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_QLN_CONNECTED_EVENT, &QuillonStateMachine::loopHubConnected},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_HEART_BEAT_RCVD_EVENT, &QuillonStateMachine::loopHeartbeatAnswer},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_QLN_LOST_CONNTCTION_EVENT, &QuillonStateMachine::loopLost},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_INTERNAL_ERROR_EVENT, &QuillonStateMachine::loopLost},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_UPLOADLOGS_RCVD_EVENT, &QuillonStateMachine::loopLogArchive},
    {QUILLN_STATES_HEART_BEAT_LOOP, QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT, &QuillonStateMachine::loopSdkRetry},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_QLN_FATAL_CONNTCTION_ERROR_EVENT, &QuillonStateMachine::loopFatal},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_MSG_RQH_REQUEST_EVENT, &QuillonStateMachine::loopRqh},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_MSG_ACTION_REQUEST_EVENT, &QuillonStateMachine::loopActions},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT, &QuillonStateMachine::loopCloudMessage},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT,
     &QuillonStateMachine::loopDeviceData},
    {QUILLN_STATES_HEART_BEAT_LOOP, QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT, &QuillonStateMachine::recovery},
    {QUILLN_STATES_HEART_BEAT_LOOP, kAnyEvent, &QuillonStateMachine::connOther},

    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, QUILLN_TIME_TICKS_EVENT, &QuillonStateMachine::retryTick},
    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, QUILLN_QLN_CONNECTED_EVENT, &QuillonStateMachine::retryHubConnected},
    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, QUILLN_QLN_LOST_CONNTCTION_EVENT, &QuillonStateMachine::retryLost},
    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, QUILLN_INTERNAL_ERROR_EVENT, &QuillonStateMachine::retryLost},
    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, QUILLN_UPLOADLOGS_RCVD_EVENT, &QuillonStateMachine::retryLogPath},
    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT, &QuillonStateMachine::stay},
    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, QUILLN_MSG_RQH_REQUEST_EVENT, &QuillonStateMachine::retryRqh},
    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT,
     &QuillonStateMachine::recovery},
    {QUILLN_STATES_SDK_RETRY_IN_PROGRESS, kAnyEvent, &QuillonStateMachine::connOther},
};

// Scans the whole table, so a row that names the event wins wherever the state's kAnyEvent row
// stands. Returns null for a state without a matching or fallback row, and stateFunction then
// leaves the state as it is.
QuillonStateMachine::Handler QuillonStateMachine::handlerFor(int state, int evnt) const
{
    Handler fallback = nullptr;
    for (const Transition& t : kTransitions) {
        if (t.state != state)
            continue;
        if (t.event == evnt)
            return t.handler;
        if (t.event == kAnyEvent)
            fallback = t.handler;
    }
    return fallback;
}

// ---------------------------------------------------------------------------
QuillonStateMachine::QuillonStateMachine(int id, QuillonMachineOps* ops) : m_ops(ops), myId(id)
{
    // The list has to be an object from the start, because Sync messages are merged into it.
    m_cloudOwnedDevices = Json::Value(Json::objectValue);
    m_cloudOwnedDevices["CloudOwnedDevices"] = Json::Value(Json::objectValue);
    // Read once here, so creating or removing the flag file later does not affect a running
    // machine. When the file exists, m_isConnectionLost is not set, and each new hub connection
    // takes the full-payload path in hubAccepted.
    m_trackConnectionLoss = !PyraFlagFileExists(kPyraPayloadOptFlag);
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: creating QuillonStateMachine.", myId);
}

QuillonStateMachine::~QuillonStateMachine()
{
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: ~QuillonStateMachine.", myId);
}

// The base has no clock: a deadline set on it does not expire, and the timer calls that follow
// just log. QuillonStateMachine_sub holds the working versions.
bool QuillonStateMachine::isTimeout()
{
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: isTimeout base class.", myId);
    return false;
}
void QuillonStateMachine::resetTimeout()
{
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: resetTimeout base class.", myId);
}
void QuillonStateMachine::setTimeout(int)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: setTimeout base class.", myId);
}
void QuillonStateMachine::getTimeStamp(int)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: getTimeStamp base class.", myId);
}

unsigned QuillonStateMachine::tick() const { return static_cast<unsigned>(PyraTickInSec()); }

// Runs one event to completion. The entry is read here and not freed, so it stays with the caller;
// a null entry is ignored.
void QuillonStateMachine::stateFunction(const _EVNT_QUEUE_STRUCT* entry)
{
    if (entry == nullptr)
        return;
    const int evnt = entry->evnt;
    const int before = m_curentState.load();
    // Ticks come in constantly, so they are left out of the log unless they change the state, as
    // the check after the handler shows.
    if (evnt != QUILLN_TIME_TICKS_EVENT)
        PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine[%d]: stateFunction: m_curentState[%s], event_type[%s][%d]",
                 myId, QuillonStateName(before), QuillonEventName(evnt), evnt);
    Handler handler = handlerFor(before, evnt);
    if (handler == nullptr)
        return;
    // m_curentState keeps its old value while the handler runs. Handlers shared between states,
    // such as recovery, connOther and stay, rely on this when they return m_curentState to mean
    // "no change".
    const int after = (this->*handler)(*entry);
    m_curentState.store(after);
    if (evnt != QUILLN_TIME_TICKS_EVENT || after != before)
        PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine[%d]: stateFunction: new state[%s]", myId,
                 QuillonStateName(after));
}

// INVALID is final: once it is stored, later ONLINE or OFFLINE reports from the handlers have no
// effect.
void QuillonStateMachine::setConnectionStatus(_eQuillon_ConnectionStatus status)
{
    _eQuillon_ConnectionStatus now = m_connectionStatus.load();
    // A failed exchange reloads now, so an INVALID stored by another thread between the load and
    // the write is seen and kept. A plain check followed by a store could overwrite it.
    while (now != QUILLON_INVALID && !m_connectionStatus.compare_exchange_weak(now, status)) {
    }
}

const char* QuillonStateMachine::getConnectionStatusString() const
{
    switch (m_connectionStatus.load()) {
    case QUILLON_ONLINE:
        return "ONLINE";
    case QUILLON_INVALID:
        return "INVALID";
    default:
        return "OFFLINE";
    }
}

// Returns a copy made under the lock, so the caller's text is not touched when the machine sets a
// new time.
std::string QuillonStateMachine::connTime()
{
    PyraLock hold(m_textLock);
    return m_connTime;
}

std::string QuillonStateMachine::fcsUrl()
{
    PyraLock hold(m_textLock);
    return m_fcsUrl;
}

void QuillonStateMachine::setConnTime(const std::string& text)
{
    PyraLock hold(m_textLock);
    m_connTime = text;
}

// ---------------------------------------------------------------------------
// Shared steps.

void QuillonStateMachine::resetAllFlags()
{
    // This also disarms the shared timeout, so a caller that wants a new one must set it after
    // this call, as prepareForRestart does.
    resetTimeout();
    setConnTime(std::string());
    m_MissingHBTCnt.store(0);
    // Has to fall with the transport, or the next connection would take early device data as the
    // answer to its full-payload request.
    m_hubAccepted = false;
    m_ops->deleteTransport();
}

// Drops the connection and arms the back-off that idleTick waits for. Callers that also report the
// loss or set the status do so themselves.
void QuillonStateMachine::prepareForRestart()
{
    resetAllFlags();
    // The interval is asked for on each restart, so a changed setting takes effect with the next
    // attempt.
    uint64_t backOff = QuillonRandomBackOffMs(m_ops->registrationRetryIntervalSec());
    if (backOff == 0)
        backOff = kDefaultBackOffMs;
    // setTimeout takes an int. An interval of 3000000 s comes back as 3000000000 ms, above INT_MAX
    // (2147483647), and is held at INT_MAX; a plain cast could turn it negative and so disarm the
    // timer.
    int ms = backOff > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(backOff);
    setTimeout(ms);
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: prepareForRestart: setting retry timeout [%d].", myId, ms);
    // The cloud-owned devices are collected anew after reconnecting; leftovers would be merged
    // with the next connection's Sync messages.
    resetCloudOwnedDevices();
    // Counts attempts since the last success; connectedActions sets it back to zero.
    m_reconnectAttempts.fetch_add(1);
}

// Cleans up like prepareForRestart but arms no back-off and counts no attempt. A machine sent to
// idle this way stays there until QUILLN_READ_CS_DB_EVENT starts it.
void QuillonStateMachine::prepareBeforeIdle()
{
    resetAllFlags();
    resetTimeout();
    resetCloudOwnedDevices();
}

int QuillonStateMachine::restart()
{
    prepareForRestart();
    return QUILLN_STATES_IDLE;
}

void QuillonStateMachine::printErrorMsg(const _EVNT_QUEUE_STRUCT& e)
{
    if (e.evnt == QUILLN_INTERNAL_ERROR_EVENT && e.bufP != nullptr)
        PYRA_LOG(PYRA_LOG_ERROR, "Got internal error:%s", e.bufP);
}

// Asks the host for its device data and waits in the next state. The answer comes as
// QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT, handled by readDbAnswer; without it readDbTick
// restarts after kDeviceDataTimeoutMs.
int QuillonStateMachine::beginReadDeviceData()
{
    restartFromIdleCnt.fetch_add(1);
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]:: idleState: restart now[%u].", myId, restartFromIdleCnt.load());
    getTimeStamp(2);
    m_ops->askDeviceInfo();
    setTimeout(kDeviceDataTimeoutMs);
    return QUILLN_STATES_WAIT_READ_CSDB_RESPONSE;
}

void QuillonStateMachine::sendOutHeartBeat()
{
    // A heartbeat counts as missing from the moment it is sent until loopHeartbeatAnswer clears
    // the count, so 1 just means that one answer is outstanding.
    m_MissingHBTCnt.fetch_add(1);
    m_lastHeartbeatTick = tick();
    m_ops->heartbeat();
}

// Steps common to both ways online, after a full payload and after a delta. The first heartbeat
// goes out here, so superviseHeartbeat measures from this moment.
void QuillonStateMachine::connectedActions()
{
    char stamp[64];
    getUTCTimestamp(stamp, sizeof stamp, true);
    setConnTime(stamp);
    sendOutHeartBeat();
    getTimeStamp(3);
    m_reconnectAttempts.store(0);
    m_ops->registerOfflineAncillaryDevices();
    m_ops->syncCloudOwnedDevices();
}

// A non-zero result means the delta was not delivered, and the complete device state is sent in
// its place.
void QuillonStateMachine::sendDeltaOrDeviceState()
{
    if (m_ops->deltaPayload() != 0)
        m_ops->deviceState();
}

int QuillonStateMachine::goOnline()
{
    setConnectionStatus(QUILLON_ONLINE);
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

// Records that the link broke, which lets idleRqh and idleLogPath keep work for later and
// hubAccepted resume with a delta. The mark is cleared by the first heartbeat answer after
// reconnecting, not by the reconnect itself.
void QuillonStateMachine::trackConnectionLoss(const char* line)
{
    if (!m_trackConnectionLoss)
        return;
    m_isConnectionLost = true;
    PYRA_LOG(PYRA_LOG_NOTICE, "%s", line);
}

// Starts the wait again with the same interval; checkRebootTimer uses it to postpone the action
// while a firmware upgrade is running.
void QuillonStateMachine::restartRebootTimer()
{
    m_StartRebootTimer = tick();
    PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine::restartRebootTimer, m_StartRebootTimerInterval = %u",
             m_StartRebootTimerInterval);
}

void QuillonStateMachine::checkRebootTimer()
{
    // A start of 0 means no timer. The comparison is strict: with start 100 and interval 30 the
    // action comes at tick 131, not 130. The unsigned difference stays right when the tick counter
    // wraps around.
    if (m_StartRebootTimer == 0 || tick() - m_StartRebootTimer <= m_StartRebootTimerInterval)
        return;
    // Cleared before acting so that the action is issued once and not again on each following
    // tick; the firmware branch arms it anew.
    m_StartRebootTimer = 0;
    if (m_firmwareUpgradeInProgress) {
        restartRebootTimer();
        PYRA_LOG(m_debugLevel.load(), "Firmware upgrade still in progress, restarting reboot timer...");
    } else if (m_ops->rebootPending()) {
        PYRA_LOG(PYRA_LOG_NOTICE, "StartReboot Time is up: Issuing device reboot!");
        m_ops->applyToHost(2, DeviceOperation("Reboot", true));
    } else {
        PYRA_LOG(m_debugLevel.load(), "StartProgReset Time is up: Issuing program restart!");
        m_ops->applyToHost(2, DeviceOperation("RestartProgramX", 0));
    }
}

// Reboot and program restart share one start and one interval, so a later request replaces the
// wait of an earlier one.
void QuillonStateMachine::startTimer(const _EVNT_QUEUE_STRUCT& e, bool reboot)
{
    m_StartRebootTimer = tick();
    // A negative parameter would become a huge unsigned wait, so it counts as 0, which makes the
    // action due as soon as the tick advances by one.
    m_StartRebootTimerInterval = e.iParam > 0 ? static_cast<unsigned>(e.iParam) : 0;
    if (reboot)
        m_ops->setRebootPending();
    PYRA_LOG(m_debugLevel.load(), "%s:%u,%u",
             reboot ? "QUILLN_START_REBOOT_TIMER_EVENT" : "QUILLN_START_PROGRESET_TIMER_EVENT", m_StartRebootTimer,
             m_StartRebootTimerInterval);
}

// Sends heartbeats when due and restarts the connection after three go unanswered; shared by the
// heartbeat loop and the retry state. stateName serves the log lines. Returns the state to go to.
int QuillonStateMachine::superviseHeartbeat(const char* stateName)
{
    int next = m_curentState.load();
    // A zero interval would send a heartbeat on almost every tick. It can arise below, where
    // halving an interval of 1 gives 0.
    if (m_HeartbeatInterval.load() == 0) {
        PYRA_LOG(PYRA_LOG_WARNING, "%s: m_HeartbeatInterval: is zero.", stateName);
        m_HeartbeatInterval.store(kDefaultHeartbeatSec);
    }
    // With an interval of 60, one tick a second and no answers after the beat sent at second 0:
    // beat two goes out at 61, the interval drops to 30, beat three goes out at 92, and the
    // restart follows at 123.
    if (tick() - m_lastHeartbeatTick > m_HeartbeatInterval.load()) {
        if (m_MissingHBTCnt.load() != 0) {
            int full = m_ops->heartbeatIntervalSec();
            // While an answer is outstanding the pace doubles, so a dead link is noticed sooner.
            // It is worked out from the full interval, not from the current one, so repeated
            // misses do not halve it again; loopHeartbeatAnswer restores the full value.
            m_HeartbeatInterval.store(full > 0 ? static_cast<unsigned>(full) / 2 : 0);
        }
        if (m_MissingHBTCnt.load() > 2) {
            PYRA_LOG(PYRA_LOG_ERROR, "QuillonStateMachine[%d]: Missed %u Heartbeat responses, restarting...", myId,
                     m_MissingHBTCnt.load());
            // Must follow the log line above, since the restart sets m_MissingHBTCnt back to zero.
            prepareForRestart();
            trackConnectionLoss(std::string(stateName).append(": setting m_isConnectionLost").c_str());
            // In the retry state the status is already OFFLINE: loopSdkRetry set it on the way in.
            if (next == QUILLN_STATES_HEART_BEAT_LOOP)
                setConnectionStatus(QUILLON_OFFLINE);
            next = QUILLN_STATES_IDLE;
        } else {
            PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine[%d]:call issueQuillonHeartBeat", myId);
            sendOutHeartBeat();
        }
        // Runs whenever the interval has passed, whether or not the main connection is being
        // restarted.
        m_ops->ancillaryHeartbeat();
    }
    checkRebootTimer();
    return next;
}

// Remembers the path of a log archive that cannot be uploaded now; loopTick picks it up after a
// reconnect. The data must end in a NUL, because its length comes from strlen.
void QuillonStateMachine::keepLogPath(const _EVNT_QUEUE_STRUCT& e)
{
    size_t len = e.bufP != nullptr ? strlen(e.bufP) : 0;
    // A path that is too long is dropped and the one kept earlier stays. An empty text passes this
    // check and clears the stored path.
    if (len >= kMaxLogPath) {
        PYRA_LOG(PYRA_LOG_INFO, "Log FileName size more than %d", static_cast<int>(kMaxLogPath));
        return;
    }
    m_logFileUploadEvntReqQPtr.assign(DataText(e), len);
    if (len == 0)
        PYRA_LOG(m_debugLevel.load(), "Recieved QUILLN_UPLOADLOGS_RCVD_EVENT received empty string for logfile");
    else
        PYRA_LOG(m_debugLevel.load(), "Recieved QUILLN_UPLOADLOGS_RCVD_EVENT in Idle state[%s]", e.bufP);
}

// ---------------------------------------------------------------------------
// State 0: idle.

int QuillonStateMachine::idleTick(const _EVNT_QUEUE_STRUCT&)
{
    checkRebootTimer();
    // A reported expiry is used up by the call, so this condition starts one attempt per back-off.
    // If the connection is disabled when the back-off ends, nothing is armed any more and the next
    // start comes from QUILLN_READ_CS_DB_EVENT.
    if (isTimeout() && m_ops->connectionEnabled())
        return beginReadDeviceData();
    return QUILLN_STATES_IDLE;
}

int QuillonStateMachine::idleStart(const _EVNT_QUEUE_STRUCT&)
{
    // Drops a running back-off, so this event starts an attempt at once instead of waiting for the
    // timer.
    resetTimeout();
    if (m_ops->connectionEnabled())
        return beginReadDeviceData();
    prepareBeforeIdle();
    return QUILLN_STATES_WAIT_READ_CSDB_RESPONSE;
}

int QuillonStateMachine::idleLogPath(const _EVNT_QUEUE_STRUCT& e)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "under UPLOADLOGS event in idle state m_isConnectionLost[%d], m_isLogFileUploaded[%d]",
             m_isConnectionLost, m_isLogFileUploaded);
    // The path matters just while an interrupted session still owes an upload; loopTick sends it
    // once the heartbeat loop is reached again.
    if (m_isConnectionLost && !m_isLogFileUploaded)
        keepLogPath(e);
    return QUILLN_STATES_IDLE;
}

int QuillonStateMachine::idleRqh(const _EVNT_QUEUE_STRUCT& e)
{
    QuillonRequestTexts r;
    // Requests are collected into the delta after a lost connection. Without a loss they can be
    // dropped, because hubAccepted then clears the delta and asks for the full device model.
    if (m_isConnectionLost && QuillonReadRequestTexts(e, r)) {
        PYRA_LOG(m_debugLevel.load(), "QUILLN_MSG_RQH_REQUEST_EVENT: got request[%s]", r.json);
        m_ops->mergeDelta(r.json);
    } else {
        PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine[%d]:: idleState: Skip Handling QUILLN_MSG_RQH_REQUEST_EVENT",
                 myId);
    }
    return QUILLN_STATES_IDLE;
}

// Also the fallback while waiting for device data, hence the return of the current state instead
// of a fixed one.
int QuillonStateMachine::idleOther(const _EVNT_QUEUE_STRUCT& e)
{
    PYRA_LOG(PYRA_LOG_INFO, "QuillonStateMachine[%d]: idleState: unprocessed events[%s].", myId,
             QuillonEventName(e.evnt));
    return m_curentState.load();
}

// State 1: waiting for the host's device data.

int QuillonStateMachine::readDbTick(const _EVNT_QUEUE_STRUCT&)
{
    checkRebootTimer();
    if (isTimeout()) {
        resetTimeout();
        PYRA_LOG(PYRA_LOG_ERROR,
                 "QuillonStateMachine[%d]: waitCS_DB: QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT timed out.", myId);
        // resetTimeout() has stopped the wait for the host; restart() arms the back-off in its
        // place.
        return restart();
    }
    PYRA_LOG(m_debugLevel.load() + 2, "QuillonStateMachine[%d]: keep waiting url", myId);
    return QUILLN_STATES_WAIT_READ_CSDB_RESPONSE;
}

int QuillonStateMachine::readDbAnswer(const _EVNT_QUEUE_STRUCT& e)
{
    PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine[%d]: waitCS_DB: processing events[%s].", myId,
             QuillonEventName(e.evnt));
    // Fetched before the lock is taken, so m_textLock is not held during a call into m_ops. It
    // then guards just the copy that fcsUrl() hands out.
    std::string url = m_ops->fcsUrl();
    {
        PyraLock hold(m_textLock);
        m_fcsUrl = url;
    }
    PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine[%d]: enabled[true] url[%s]", myId, url.c_str());
    getTimeStamp(1);
    PYRA_LOG(m_debugLevel.load(), "calling makeFCSValidateDeviceRequest_Fn url =%s", url.c_str());
    // Zero means the request is under way, and its outcome arrives as an FCS connected or
    // disconnected event. Any other value means no answer is to be expected, so the attempt ends
    // here.
    if (m_ops->firstContact(url) != 0) {
        resetTimeout();
        printErrorMsg(e);
        return restart();
    }
    // Replaces the device-data timeout still running from beginReadDeviceData.
    setTimeout(kStepTimeoutMs);
    return QUILLN_STATES_WAIT_FCS_RESPONSE;
}

// State 3: waiting for the first contact's answer.

int QuillonStateMachine::fcsTick(const _EVNT_QUEUE_STRUCT&)
{
    checkRebootTimer();
    if (isTimeout()) {
        resetTimeout();
        return restart();
    }
    return QUILLN_STATES_WAIT_FCS_RESPONSE;
}

// Starts the hub connection. Its outcome arrives as events for the next state; if none comes
// within kStepTimeoutMs, hubTick restarts.
int QuillonStateMachine::fcsAnswered(const _EVNT_QUEUE_STRUCT&)
{
    m_hubAccepted = false;
    // The flag encloses exactly this call, so QuillonInHubConnectStep() is true for code that
    // connectHub() runs on this thread and false again afterwards.
    t_inHubConnectStep = true;
    m_ops->connectHub();
    t_inHubConnectStep = false;
    setTimeout(kStepTimeoutMs);
    return QUILLN_STATES_WAIT_QUILLN_RESPONSE;
}

// Common end of a failed step. The transport is deleted and the back-off armed, so handlers that
// use it add just their own cleanup after the call.
int QuillonStateMachine::failAndRestart(const _EVNT_QUEUE_STRUCT& e)
{
    resetTimeout();
    printErrorMsg(e);
    return restart();
}

int QuillonStateMachine::connOther(const _EVNT_QUEUE_STRUCT& e)
{
    PYRA_LOG(PYRA_LOG_INFO, "QuillonStateMachine[%d]: startConnToFCSState: unprocessed events[%s].", myId,
             QuillonEventName(e.evnt));
    return m_curentState.load();
}

// State 4: the hub connection. The channel coming back (private event) only
// means the hub was asked; the hub's own connected report (event 7) is the
// one that lets the device go online.

int QuillonStateMachine::hubTick(const _EVNT_QUEUE_STRUCT&)
{
    checkRebootTimer();
    if (!isTimeout())
        return QUILLN_STATES_WAIT_QUILLN_RESPONSE;
    resetTimeout();
    int next = restart();
    // Telemetry gathered by hubRqh belongs to the attempt that just ended and is not carried into
    // the next one.
    m_ops->emptyTelemetry();
    PYRA_LOG(PYRA_LOG_ERROR,
             "QuillonStateMachine[%d]: waitQUILLN_RespState: QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT timed out.",
             myId);
    return next;
}

int QuillonStateMachine::hubChannelOpen(const _EVNT_QUEUE_STRUCT&)
{
    // After acceptance the timer may already be guarding the wait for the full device data, so a
    // late channel event must not overwrite it.
    if (!m_hubAccepted) {
        PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine[%d]: waitQUILLN_RespState: channel open, waiting for the hub",
                 myId);
        setTimeout(kQuillonHubAcceptTimeoutMs);
    }
    return QUILLN_STATES_WAIT_QUILLN_RESPONSE;
}

int QuillonStateMachine::hubAccepted(const _EVNT_QUEUE_STRUCT&)
{
    PYRA_LOG(PYRA_LOG_INFO, "QuillonStateMachine[%d]: waitQUILLN_RespState:  m_isConnectionLost:%d ", myId,
             m_isConnectionLost);
    // The hub may report the connection more than once; a second report would ask for the device
    // model again and restart its timeout.
    if (m_hubAccepted)
        return QUILLN_STATES_WAIT_QUILLN_RESPONSE;
    m_hubAccepted = true;
    std::string hub = m_ops->hubUrl();
    // A delta makes sense just for a hub that already has the device's earlier state. Losing hub A
    // and returning to hub A sends the delta; a first connection, or a move from A to hub B,
    // clears it and asks for the full model.
    if (!m_isConnectionLost || m_quillonHubUrl != hub) {
        m_ops->clearDelta();
        PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: waitQUILLN_RespState: sending Full Payload ", myId);
        m_ops->askDeviceModel();
        setTimeout(kDeviceDataTimeoutMs);
        m_quillonHubUrl = hub;
        PYRA_LOG(PYRA_LOG_NOTICE, "Setting Current QuillonHubUrl to %s", hub.c_str());
        // Stays in this state: the device goes online in hubDeviceData, when the host has
        // delivered the model.
        return QUILLN_STATES_WAIT_QUILLN_RESPONSE;
    }
    resetTimeout();
    sendDeltaOrDeviceState();
    connectedActions();
    return goOnline();
}

// Like failAndRestart, and also discards the telemetry gathered while waiting for the hub.
int QuillonStateMachine::hubFailed(const _EVNT_QUEUE_STRUCT& e)
{
    int next = failAndRestart(e);
    m_ops->emptyTelemetry();
    return next;
}

int QuillonStateMachine::hubRqh(const _EVNT_QUEUE_STRUCT& e)
{
    QuillonRequestTexts r;
    if (QuillonReadRequestTexts(e, r)) {
        PYRA_LOG(m_debugLevel.load(), "waitQUILLN_RespState::QUILLN_MSG_RQH_REQUEST_EVENT: got request[%s]", r.json);
        // The device is not online yet, so the change is merged into the telemetry that
        // hubDeviceData sends once the full payload is out.
        m_ops->mergeTelemetry(r.json);
    }
    return QUILLN_STATES_WAIT_QUILLN_RESPONSE;
}

int QuillonStateMachine::hubDeviceData(const _EVNT_QUEUE_STRUCT& e)
{
    // Device data that arrives before the hub accepted the device is not the
    // answer to the full-payload request.
    if (!m_hubAccepted)
        return connOther(e);
    resetTimeout();
    // The full payload goes out before the first heartbeat and the telemetry, so later updates
    // build on a state the cloud has been given.
    m_ops->deviceDump();
    connectedActions();
    if (m_ops->deviceMonitoringSupported()) {
        Json::Value v(Json::objectValue);
        // Hands the host an empty device list; the cloud's own list follows through the Sync
        // messages that connectedActions asks for.
        v["Device"]["ConnectedDevices"] = Json::Value(Json::objectValue);
        m_ops->applyToHost(9, v);
    }
    // Sends what hubRqh merged during the handshake. A failure is logged but does not stop the
    // device from going online, and the telemetry is emptied in either case.
    if (m_ops->telemetryOnHandshake() != 0)
        PYRA_LOG(PYRA_LOG_ERROR, "waitQUILLN_RespState::issueQuillonTelemetryPayload failed");
    m_ops->emptyTelemetry();
    return goOnline();
}

// State 5: the heartbeat loop.

int QuillonStateMachine::loopTick(const _EVNT_QUEUE_STRUCT&)
{
    // Catches up on an archive left over from before the loss. The flag is set even when no path
    // was kept, so this branch runs once and later ticks go on to check the timeout.
    if (m_isConnectionLost && !m_isLogFileUploaded) {
        PYRA_LOG(PYRA_LOG_DEBUG, "monitorHB  m_logFileUploadEvntReqQPtr =%s", m_logFileUploadEvntReqQPtr.c_str());
        if (!m_logFileUploadEvntReqQPtr.empty())
            m_ops->uploadFile(m_logFileUploadEvntReqQPtr.c_str());
        m_logFileUploadEvntReqQPtr.clear();
        m_isLogFileUploaded = true;
    } else if (isTimeout()) {
        resetTimeout();
        // The host did not deliver the archive in time, so the stored upload request is replaced
        // by a null value.
        m_ops->setLogFileRequest(Json::Value());
        PYRA_LOG(PYRA_LOG_ERROR, "QuillonStateMachine[%d]: monitorHeartBeatState: QUILLN_UPLOADLOGS_EVENT timed out.",
                 myId);
    }
    return superviseHeartbeat("monitorHeartBeatState");
}

int QuillonStateMachine::loopRebootTimer(const _EVNT_QUEUE_STRUCT& e)
{
    startTimer(e, true);
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

int QuillonStateMachine::loopProgresetTimer(const _EVNT_QUEUE_STRUCT& e)
{
    startTimer(e, false);
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

int QuillonStateMachine::loopUploadLogs(const _EVNT_QUEUE_STRUCT&)
{
    m_ops->askLogs();
    PYRA_LOG(PYRA_LOG_DEBUG, "setting logfile timeout to %d ms", kLogArchiveTimeoutMs);
    setTimeout(kLogArchiveTimeoutMs);
    // Marks an upload as owed. If the link breaks before the archive arrives, this lets
    // idleLogPath keep its path and loopTick send it after the reconnect.
    m_isLogFileUploaded = false;
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

int QuillonStateMachine::loopHubConnected(const _EVNT_QUEUE_STRUCT&)
{
    m_ops->deltaPayload();
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

int QuillonStateMachine::loopHeartbeatAnswer(const _EVNT_QUEUE_STRUCT&)
{
    resetTimeout();
    if (m_MissingHBTCnt.load() != 0) {
        m_MissingHBTCnt.store(0);
        int full = m_ops->heartbeatIntervalSec();
        // Goes back from the halved pace of superviseHeartbeat to the full interval, for example
        // from 30 to 60 seconds.
        m_HeartbeatInterval.store(full > 0 ? static_cast<unsigned>(full) : 0);
    }
    PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine[%d]:QUILLN_HEART_BEAT_RCVD_EVENT:m_MissingHBTCnt:%u", myId,
             m_MissingHBTCnt.load());
    // The first answer after a reconnect shows that the link works in both directions. Until then
    // the loss mark and the delta are kept, so another break before this point can still resume
    // with the delta.
    if (m_isConnectionLost) {
        PYRA_LOG(PYRA_LOG_NOTICE, "monitorHeartBeatState QUILLN_HEART_BEAT_RCVD_EVENT: setting m_isConnectionLost false");
        m_ops->clearDelta();
        m_isConnectionLost = false;
    }
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

// Restarts with a back-off and marks the link as lost, so requests arriving in idle are collected
// for the next connection.
int QuillonStateMachine::loopLost(const _EVNT_QUEUE_STRUCT& e)
{
    int next = failAndRestart(e);
    trackConnectionLoss("monitorHeartBeatState: setting m_isConnectionLost true");
    setConnectionStatus(QUILLON_OFFLINE);
    return next;
}

int QuillonStateMachine::loopLogArchive(const _EVNT_QUEUE_STRUCT& e)
{
    resetTimeout();
    PYRA_LOG(PYRA_LOG_NOTICE, "QuillonStateMachine[%d]: monitorHeartBeatState: received QUILLN_UPLOADLOGS_RCVD_EVENT: %s.",
             myId, DataText(e));
    m_ops->uploadFile(DataText(e));
    m_isLogFileUploaded = true;
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

// The transport is kept, since the hub library is reconnecting on its own. retryTick goes on
// counting heartbeats and forces a full restart if the library does not succeed.
int QuillonStateMachine::loopSdkRetry(const _EVNT_QUEUE_STRUCT&)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "monitorHeartBeatState: Received QLN_IOT_SDK_RETRY_CONNECTION_PROGRESS_EVENT");
    setConnectionStatus(QUILLON_OFFLINE);
    return QUILLN_STATES_SDK_RETRY_IN_PROGRESS;
}

int QuillonStateMachine::loopFatal(const _EVNT_QUEUE_STRUCT&)
{
    // No back-off is armed, so after a fatal error the machine does not reconnect by itself.
    prepareBeforeIdle();
    PYRA_LOG(PYRA_LOG_ERROR, "monitorHeartBeatState: Received fatal error, transitioning to idle state...");
    setConnectionStatus(QUILLON_OFFLINE);
    return QUILLN_STATES_IDLE;
}

int QuillonStateMachine::loopRqh(const _EVNT_QUEUE_STRUCT& e)
{
    QuillonRequestTexts r;
    if (QuillonReadRequestTexts(e, r)) {
        PYRA_LOG(m_debugLevel.load(), "QUILLN_MSG_RQH_REQUEST_EVENT: got request[%s][%s][%s].", r.json, r.target, r.op);
        m_ops->rqhRequest(r.json, r.target, r.op);
    }
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

int QuillonStateMachine::loopActions(const _EVNT_QUEUE_STRUCT& e)
{
    PYRA_LOG(m_debugLevel.load(), "QUILLN_MSG_ACTION_REQUEST_EVENT: json = '%s'", DataText(e));
    if (e.bufP != nullptr)
        m_ops->actions(e.bufP);
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

int QuillonStateMachine::loopCloudMessage(const _EVNT_QUEUE_STRUCT& e)
{
    handleDeviceMethod(e.bufP, e.dataSize);
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

int QuillonStateMachine::loopDeviceData(const _EVNT_QUEUE_STRUCT&)
{
    m_ops->deviceDump();
    return QUILLN_STATES_HEART_BEAT_LOOP;
}

// Merges saved device data into the delta, both in the loop and in the retry state, and so returns
// the current state. Data that does not parse, or lacks "Device" or a text "Stype", is logged and
// dropped.
int QuillonStateMachine::recovery(const _EVNT_QUEUE_STRUCT& e)
{
    Json::Value message;
    const Json::Value* device = nullptr;
    const Json::Value* stype = nullptr;
    if (e.bufP != nullptr && PyraParseJson(e.bufP, static_cast<size_t>(e.dataSize), message) && message.isObject()) {
        static const char kDevice[] = "Device";
        static const char kStype[] = "Stype";
        // find() returns null for a missing member and does not add one, unlike indexing. The
        // pointers refer into message, which therefore has to outlive them; the -1 leaves out the
        // closing NUL of the name.
        device = message.find(kDevice, kDevice + sizeof kDevice - 1);
        stype = message.find(kStype, kStype + sizeof kStype - 1);
    }
    if (device == nullptr || stype == nullptr || !stype->isString()) {
        PYRA_LOG(PYRA_LOG_ERROR, "QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT couldn't parse recovery data");
        return m_curentState.load();
    }
    // Data with another Stype is well formed but holds nothing for the delta, so it is passed
    // over.
    if (stype->asString() == "Device") {
        Json::Value v(Json::objectValue);
        v["Device"] = *device;
        std::string text = PyraCompactText(v);
        m_ops->mergeDelta(text.c_str());
        PYRA_LOG(PYRA_LOG_DEBUG, "QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT data %s.", text.c_str());
    }
    return m_curentState.load();
}

// State 6: the hub library retries by itself.

int QuillonStateMachine::retryTick(const _EVNT_QUEUE_STRUCT&)
{
    if (isTimeout()) {
        resetTimeout();
        m_ops->setLogFileRequest(Json::Value());
        PYRA_LOG(PYRA_LOG_ERROR,
                 "QuillonStateMachine[%d]: monitorIotSdkRetryingState: QUILLN_UPLOADLOGS_EVENT timed out.", myId);
    }
    return superviseHeartbeat("monitorIotSdkRetryingState");
}

// The existing connection has recovered, so connectedActions is not repeated: registration and
// sync stay as they were, and just the changes collected by retryRqh are sent.
int QuillonStateMachine::retryHubConnected(const _EVNT_QUEUE_STRUCT&)
{
    sendDeltaOrDeviceState();
    return goOnline();
}

// The library gave up, so the connection is rebuilt from idle. The status needs no change, being
// OFFLINE since the retry state was entered.
int QuillonStateMachine::retryLost(const _EVNT_QUEUE_STRUCT& e)
{
    int next = failAndRestart(e);
    trackConnectionLoss("monitorIotSdkRetryingState:: setting m_isConnectionLost");
    return next;
}

int QuillonStateMachine::retryLogPath(const _EVNT_QUEUE_STRUCT& e)
{
    PYRA_LOG(PYRA_LOG_DEBUG,
             "under UPLOADLOGS event in Iot sdk retry state m_isConnectionLost[%d], m_isLogFileUploaded[%d]",
             m_isConnectionLost, m_isLogFileUploaded);
    if (!m_isLogFileUploaded) {
        PYRA_LOG(m_debugLevel.load(), "connection lost is true");
        keepLogPath(e);
    }
    return QUILLN_STATES_SDK_RETRY_IN_PROGRESS;
}

// Takes the library's repeated progress reports without a log line; the fallback handler would
// write one for each.
int QuillonStateMachine::stay(const _EVNT_QUEUE_STRUCT&) { return m_curentState.load(); }

int QuillonStateMachine::retryRqh(const _EVNT_QUEUE_STRUCT& e)
{
    QuillonRequestTexts r;
    if (QuillonReadRequestTexts(e, r)) {
        PYRA_LOG(PYRA_LOG_DEBUG, "QUILLN_MSG_RQH_REQUEST_EVENT: got request[%s][%s][%s].", r.json, r.target, r.op);
        // Nothing can be sent during the retry, so the JSON goes into the delta; the target and
        // operation texts are not used here.
        m_ops->mergeDelta(r.json);
    }
    return QUILLN_STATES_SDK_RETRY_IN_PROGRESS;
}

// ---------------------------------------------------------------------------
// Cloud messages.

void QuillonStateMachine::handleDeviceMethod(const char* text, int size)
{
    if (text == nullptr || size <= 0)
        return;
    PYRA_LOG(m_debugLevel.load() + 1, "handleDeviceMethod:buf[%p],size[%d] ", static_cast<const void*>(text), size);
    Json::Value message;
    if (!PyraParseJson(text, static_cast<size_t>(size), message) || !message.isObject()) {
        PYRA_LOG(PYRA_LOG_INFO, "Could not parse device input buffer");
        return;
    }
    std::string stype, type;
    // Indexing adds a null member when "Stype" is missing, which isString() then rejects. The text
    // stays empty for a missing or non-text value, so a malformed field does not throw here.
    if (message["Stype"].isString()) {
        stype = message["Stype"].asString();
        PYRA_LOG(m_debugLevel.load(), "Stype token value is: %s", stype.c_str());
    }
    if (message["Type"].isString()) {
        type = message["Type"].asString();
        PYRA_LOG(m_debugLevel.load(), "Type token value is: %s", type.c_str());
    }
    // The message comes from the cloud: a member of an unexpected type must
    // not end the project thread, whoever reads it.
    try {
        dispatchDeviceMethod(message, stype, type);
    } catch (const Json::Exception& e) {
        PYRA_LOG(PYRA_LOG_ERROR, "handleDeviceMethod: message of unexpected form dropped: %s", e.what());
    }
}

// Sorts a message by its Stype. A name not in kStypeNames is no error: the message is taken to
// carry device values for the host.
void QuillonStateMachine::dispatchDeviceMethod(Json::Value& message, const std::string& stype,
                                               const std::string& type)
{
    unsigned kind = 0;
    if (!PyraCommon::getNumFromSTRNUMPAIRList(kStypeNames, stype.c_str(), &kind)) {
        handleDeviceValues(message, stype);
        return;
    }
    switch (kind) {
    // Nothing to do: the count of missing heartbeats is cleared by loopHeartbeatAnswer, which has
    // an event of its own.
    case kHeartBeatResponse:
        break;
    case kDeviceState:
        PYRA_LOG(m_debugLevel.load(), "received: DeviceState");
        m_ops->askDeviceModel();
        break;
    case kNotification: {
        const Json::Value& note = message["Notification"];
        // Checked first because indexing a text or a number as an object throws, which would drop
        // the message in handleDeviceMethod instead of falling back to kNoContentId.
        const Json::Value* id = note.isObject() ? &note["ContentId"] : nullptr;
        int contentId = id != nullptr && id->isInt() ? id->asInt() : kNoContentId;
        PYRA_LOG(m_debugLevel.load(), "received: Notification: ContentId;%d", contentId);
        if (contentId == kNotificationDeviceState) {
            m_ops->deviceState();
            // The full state has just been sent and covers the collected changes, so they need not
            // be sent again.
            m_ops->clearDelta();
        }
        break;
    }
    case kAncillaryDevices:
        if (type == "RegistrationResponse")
            m_ops->ancillaryRegisterResponse(message);
        else if (type == "UnRegister")
            m_ops->ancillaryUnRegister(message);
        break;
    case kCloudOwnedDevices:
        handleCloudOwned(message, type);
        break;
    default:
        PYRA_LOG(PYRA_LOG_ERROR, "DeviceMethod: Could not parse device from datapayload");
        break;
    }
}

// Type is looked up in the same table as Stype, so a word such as "Notification" is found too and
// ends in the default case.
void QuillonStateMachine::handleCloudOwned(const Json::Value& message, const std::string& type)
{
    bool supported = m_ops->deviceMonitoringSupported();
    PYRA_LOG(m_debugLevel.load(), "DeviceMonitoringSupported:%d", supported ? 1 : 0);
    unsigned kind = 0;
    if (!supported || !PyraCommon::getNumFromSTRNUMPAIRList(kStypeNames, type.c_str(), &kind)) {
        PYRA_LOG(PYRA_LOG_ERROR, "Device Monitoring not supported or cloud not parse data");
        return;
    }
    switch (kind) {
    case kAdd:
        PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine HandleDeviceMethod eCloudOwnedDevices Add");
        m_ops->cloudOwnedRequest(message, false);
        break;
    case kDelete:
        PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine HandleDeviceMethod eCloudOwnedDevices Delete");
        m_ops->deleteCloudOwned(message);
        break;
    case kSync:
        PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine HandleDeviceMethod eCloudOwnedDevices Sync");
        // A sync can be spread over several messages. Their parts are merged here, and nothing is
        // done with them until SyncDone arrives.
        jsonMergeCloudOwnedDevicesSync(message);
        break;
    case kSyncDone:
        PYRA_LOG(PYRA_LOG_NOTICE, "QuillonStateMachine HandleDeviceMethod eCloudOwnedDevices SyncDone");
        handleCloudOwnedDeviceSyncDoneRequest();
        break;
    case kSyncSpecificChannelDone:
        PYRA_LOG(m_debugLevel.load(), "QuillonStateMachine HandleDeviceMethod eCloudOwnedDevices SpecificCloudOwnedDevice");
        m_ops->cloudOwnedRequest(message, true);
        break;
    default:
        PYRA_LOG(PYRA_LOG_ERROR, "Could not parse data from eCloudOwnedDevices Type");
        break;
    }
}

void QuillonStateMachine::handleDeviceValues(const Json::Value& message, const std::string& stype)
{
    const Json::Value& device = message["Device"];
    // Refuses a missing, null or empty Device. A plain value such as a number passes, since the
    // test for emptiness covers just objects and arrays.
    if (device.isNull() || (device.isObject() || device.isArray() ? device.empty() : false)) {
        PYRA_LOG(PYRA_LOG_INFO, "Could not parse device from datapayload");
        return;
    }
    // Just the Device member is passed on; Stype and the other fields of the message do not reach
    // the host.
    Json::Value v(Json::objectValue);
    v["Device"] = device;
    // The values may carry the storage token of a log upload or a key.
    const std::string deviceText = PyraCompactText(device);
    PYRA_LOG(m_debugLevel.load() + 2, "%s received: Device[%s]", "handleDeviceMethod",
             PyraRedactedPayload(deviceText.data(), deviceText.size()).c_str());
    if (stype == "LogFileUpload" && device.isObject() && device.isMember("LogFile")) {
        bool supported = m_ops->logFileUploadSupported();
        PYRA_LOG(m_debugLevel.load(), "LogFileSupported:%d", supported ? 1 : 0);
        if (!supported) {
            PYRA_LOG(PYRA_LOG_INFO, "Logfile upload not supported");
            return;
        }
        // The request is stored before the event is queued, so it is in place when loopUploadLogs
        // asks the host for the archive.
        m_ops->setLogFileRequest(device["LogFile"]);
        m_ops->queueEvent(QUILLN_UPLOADLOGS_EVENT, PyraCompactText(v));
        return;
    }
    m_ops->applyToHost(2, v);
}

void QuillonStateMachine::jsonMergeCloudOwnedDevicesSync(const Json::Value& message)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "jsonMergeCloudOwnedDevicesSync Entry: ");
    // Turning the whole message into text is costly, so it is done just at a high debug level.
    if (m_debugLevel.load() > 7)
        PYRA_LOG(PYRA_LOG_DEBUG, "jsonMergeCloudOwnedDevicesSync: %s", PyraCompactText(message).c_str());
    {
        // Guards the list against cloudOwnedDevices(), which copies it and may be called from
        // another thread.
        PyraLock hold(m_cloudOwnedLock);
        int depth = 0;
        PyraCommon::gMergeJsonObjectArrayAppend(m_cloudOwnedDevices, message, depth);
    }
    PYRA_LOG(PYRA_LOG_DEBUG, "jsonMergeCloudOwnedDevicesSync: Exit: Merge done");
}

void QuillonStateMachine::handleCloudOwnedDeviceSyncDoneRequest()
{
    PYRA_LOG(PYRA_LOG_DEBUG, "handleCloudOwnedDeviceSyncDoneRequest Entry: ");
    // The list is read under its lock and acted on without it: opening a
    // device's channel takes the manager's lock and calls the host's factory.
    const Json::Value devices = cloudOwnedDevices();
    // The status is just logged; the channels are opened by the next call even if the host
    // reported a problem. The list itself stays until resetCloudOwnedDevices.
    const int status = m_ops->applyToHost(11, devices);
    m_ops->cloudOwnedRequest(devices, false);
    PYRA_LOG(PYRA_LOG_DEBUG, "handleCloudOwnedDeviceSyncDoneRequest Exit: status : %d", status);
}

void QuillonStateMachine::resetCloudOwnedDevices()
{
    PyraLock hold(m_cloudOwnedLock);
    m_cloudOwnedDevices = Json::Value(Json::objectValue);
}

Json::Value QuillonStateMachine::cloudOwnedDevices()
{
    // The returned copy is made before the lock is released, so the caller can walk through it
    // while new Sync messages are merged.
    PyraLock hold(m_cloudOwnedLock);
    return m_cloudOwnedDevices;
}

void QuillonStateMachine::dump(int level)
{
    PYRA_LOG(level, "QuillnStMachProj: StateMachine myId:                    %d", myId);
    PYRA_LOG(level, "QuillnStMachProj: StateMachine m_debugLevel:            %d", m_debugLevel.load());
    PYRA_LOG(level, "QuillnStMachProj: StateMachine m_fcsUrl:                %s", fcsUrl().c_str());
    PYRA_LOG(level, "QuillnStMachProj: StateMachine state:                   %s", QuillonStateName(currentState()));
    PYRA_LOG(level, "QuillnStMachProj: StateMachine m_StartRebootTimer:      %u", m_StartRebootTimer);
    PYRA_LOG(level, "QuillnStMachProj: StateMachine m_StartRebootTimerInterval: %u", m_StartRebootTimerInterval);
    PYRA_LOG(level, "QuillnStMachProj: StateMachine m_HeartbeatInterval:     %u", m_HeartbeatInterval.load());
    PYRA_LOG(level, "QuillnStMachProj: StateMachine m_MissingHBTCnt:         %u", m_MissingHBTCnt.load());
    PYRA_LOG(level, "QuillnStMachProj: StateMachine restartFromIdleCnt:      %u", restartFromIdleCnt.load());
    // The order follows the slots of getTimeStamp: 0 is set on creation, 1 in readDbAnswer, 2 in
    // beginReadDeviceData and 3 in connectedActions.
    static const char* const kStampNames[4] = {"created", "read DB", "restart from idle", "enter heart beat loop"};
    for (int i = 0; i < 4; ++i) {
        // Stays empty when localtime_r cannot convert the time, so the line below still prints a
        // valid text. The microseconds are cut to three digits: 45678 gives .045.
        char text[32] = "";
        time_t seconds = m_stamps[i].tv_sec;
        struct tm local;
        if (localtime_r(&seconds, &local) != nullptr)
            strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        PYRA_LOG(level, "QuillnStMachProj: StateMachine %s time:               %s.%03ld", kStampNames[i], text,
                 static_cast<long>(m_stamps[i].tv_usec / 1000));
    }
}

// ---------------------------------------------------------------------------
QuillonStateMachine_sub::QuillonStateMachine_sub(int id, QuillonMachineOps* ops)
    : QuillonStateMachine_sub(id, ops, PyraWallNow())
{
}

// Takes the creation time from outside, so a caller can set it; the shorter constructor passes the
// present time.
QuillonStateMachine_sub::QuillonStateMachine_sub(int id, QuillonMachineOps* ops, const struct timeval& created)
    : QuillonStateMachine(id, ops)
{
    m_stamps[0] = created;
    resetTimeout();
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachine[%d]: creating QuillonStateMachine_sub.", id);
    resetCloudOwnedDevices();
}

// Reports an expiry once and disarms the timer, so the caller has to act on a true result; the
// next call returns false until setTimeout is used again.
bool QuillonStateMachine_sub::isTimeout()
{
    if (m_timeoutLengthMs <= 0)
        return false;
    // Measured on the monotonic clock, so setting the system time neither shortens nor stretches a
    // wait. The comparison is strict: a timeout of 1000 ms is still running at 1000 and has
    // expired at 1001.
    uint64_t elapsed = PyraMonotonicMs() - m_timeoutStartMs;
    if (elapsed <= static_cast<uint64_t>(m_timeoutLengthMs))
        return false;
    m_timeoutStartMs = 0;
    m_timeoutLengthMs = 0;
    return true;
}

void QuillonStateMachine_sub::resetTimeout()
{
    m_timeoutStartMs = 0;
    m_timeoutLengthMs = 0;
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "QuillonStateMachine_sub[%d]: resetTimeout sub class.", id());
}

// Starts a new wait from now and replaces the one that was running. Zero or a negative length
// disarms the timer.
void QuillonStateMachine_sub::setTimeout(int ms)
{
    m_timeoutStartMs = PyraMonotonicMs();
    m_timeoutLengthMs = ms > 0 ? ms : 0;
}

void QuillonStateMachine_sub::getTimeStamp(int slot)
{
    // A slot outside the four stamps is ignored instead of writing past the array.
    if (slot >= 0 && slot < 4)
        PyraWallTime(&m_stamps[slot]);
}

// Returns -1 when no timeout is armed and 0 when it is due but isTimeout() has not yet taken it.
// Unlike isTimeout() it changes nothing: 1200 ms into a wait of 5000 it returns 3800, however
// often it is called.
int64_t QuillonStateMachine_sub::timeoutLeftMs() const
{
    if (m_timeoutLengthMs <= 0)
        return -1;
    // Worked out in signed 64 bits, so an overdue wait gives a negative number that is raised to 0
    // and not a huge unsigned one.
    int64_t left = static_cast<int64_t>(m_timeoutLengthMs) - static_cast<int64_t>(PyraMonotonicMs() - m_timeoutStartMs);
    return left > 0 ? left : 0;
}
