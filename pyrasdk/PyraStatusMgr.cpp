/*
 * Builds the Device.CloudConnectionStatus report and sends it to the host agent when something in
 * it has changed. A source function fills one PyraStatusValues, the table kRows turns its fields
 * into JSON values under dotted paths, and checkAndUpdateStatus compares the results with m_last,
 * which follows the table by index. The thread makes one forced check when it starts and from then
 * on works off the differences. m_last and m_lastDeviceInfo carry the state between checks and
 * have no lock, so two checks must not run at the same time on different threads.
 */
#include "pyrasdk/PyraStatusMgr.h"

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraHostAgent.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/PyraStmProject.h"

#include <atomic>
#include <cstring>

namespace {
const char kLibraryVersion[] = "3.8.2";

std::atomic<PyraSdkStatusMgr*> g_pPyraSdkStatusMgr{nullptr};

// A number without an entry in the list comes out as "ERROR", so the result is never null and can
// go straight into a Json::Value.
const char* LevelName(int level)
{
    const char* name = PyraCommon::getNameFromSTRNUMPAIRList(kPyraLogLevelNames, level);
    return name != nullptr ? name : "ERROR";
}

// Which objects a member needs.
enum RowGroup { kAlways, kWithMgr, kWithTransport };

struct StatusRow {
    const char* path;  // below Device.CloudConnectionStatus, '.' between names
    RowGroup group;
    // Null marks the row whose text has to be parsed first; checkAndUpdateStatus handles it apart
    // from the comparison with m_last.
    Json::Value (*value)(const PyraStatusValues& v);
};

const char kDeviceInfoPath[] = "DeviceInfo";
const char kRebootPendingPath[] = "RebootPending";

// The constructor fills m_last from this table, so a new row needs no change elsewhere. A row
// should yield the same JSON type at all times, because Json::Value compares the type as well as
// the content. No path may run through another row's plain value, since Put needs an object at the
// names before the last.
const StatusRow kRows[] = {
    {"Cloud.IsConnectionEnabled", kWithMgr, [](const PyraStatusValues& v) { return Json::Value(v.connectionEnabled); }},
    {"Fcs.Url", kWithMgr, [](const PyraStatusValues& v) { return Json::Value(v.fcsUrl); }},
    {"Fcs.ConnectionStatus", kWithMgr, [](const PyraStatusValues& v) { return Json::Value(v.fcsStatus); }},
    {"Fcs.ErrorReason", kWithMgr, [](const PyraStatusValues& v) { return Json::Value(v.fcsReason); }},
    {"Fcs.RegistrationRetryIntervalSeconds", kWithMgr,
     [](const PyraStatusValues& v) { return Json::Value(Json::UInt(v.retrySec)); }},
    {"IotHub.Url", kWithMgr, [](const PyraStatusValues& v) { return Json::Value(v.hubUrl); }},
    {"IotHub.HeartbeatIntervalSeconds", kWithMgr,
     [](const PyraStatusValues& v) { return Json::Value(Json::UInt(v.heartbeatSec)); }},
    {"Cloud.TransportDebugLevel", kWithMgr,
     [](const PyraStatusValues& v) { return Json::Value(v.haveTransport ? LevelName(v.transportDebugLevel) : "Debug"); }},
    {kRebootPendingPath, kWithMgr, [](const PyraStatusValues& v) { return Json::Value(v.rebootPending ? "True" : "False"); }},
    {"Cloud.pendingAncillaryChannels", kWithTransport,
     [](const PyraStatusValues& v) { return Json::Value(Json::Int(v.pendingChannels)); }},
    {kDeviceInfoPath, kWithMgr, nullptr},
    {"Aggregation.Mode", kWithMgr,
     [](const PyraStatusValues& v) { return Json::Value(v.haveTransport && v.aggregation ? "Aggregation" : "Normal"); }},
    {"Aggregation.MessageTransmissionIntervalSecondsInAggregationMode", kWithMgr,
     [](const PyraStatusValues& v) { return Json::Value(Json::UInt(v.aggregationIntervalSec)); }},
    {"Aggregation.NumberOfMessagesPerMinuteBeforeAggregation", kWithMgr,
     [](const PyraStatusValues& v) { return Json::Value(Json::UInt(v.msgPerMinute)); }},
    {"IotHub.ConnectionStatus", kAlways, [](const PyraStatusValues& v) { return Json::Value(v.hubStatus); }},
    {"IotHub.LastConnectTime", kAlways, [](const PyraStatusValues& v) { return Json::Value(v.lastConnectTime); }},
    {"StateMachinState", kAlways, [](const PyraStatusValues& v) { return Json::Value(v.stateName); }},
    {"DebugLevel", kAlways, [](const PyraStatusValues& v) { return Json::Value(LevelName(v.debugLevel)); }},
    {"StateMachineDebugLevel", kAlways,
     [](const PyraStatusValues& v) { return Json::Value(LevelName(v.stateMachineDebugLevel)); }},
    {"IotHub.SdkVersion", kAlways, [](const PyraStatusValues& v) { return Json::Value(v.sdkVersion); }},
    {"Version", kAlways, [](const PyraStatusValues&) { return Json::Value(kLibraryVersion); }},
    {"IotHub.ConnectionRetryCount", kAlways,
     [](const PyraStatusValues& v) { return Json::Value(Json::UInt(v.retryCount)); }},
    {"IotHub.MissingHeartbeatCount", kAlways,
     [](const PyraStatusValues& v) { return Json::Value(Json::UInt(v.missingHeartbeats)); }},
    {"IotHub.ReconnectionAttemptsSinceLastSuccessCount", kAlways,
     [](const PyraStatusValues& v) { return Json::Value(Json::UInt(v.reconnectAttempts)); }},
};

// What counts as reported before the first report.
PyraStatusValues InitialValues()
{
    PyraStatusValues v;
    // Rows that do not apply in the first check keep these values in m_last. If the manager
    // appears later with a retry interval of 300, that row stays silent; with 60 it is reported.
    v.retrySec = 300;
    v.heartbeatSec = 300;
    v.aggregationIntervalSec = 60;
    v.hubStatus = "Offline";
    v.stateName = "QUILLN_STATES_IDLE";
    // With false here the Cloud.TransportDebugLevel row would start as "Debug" instead of the name
    // of PYRA_LOG_NOTICE.
    v.haveTransport = true;
    v.transportDebugLevel = PYRA_LOG_NOTICE;
    v.debugLevel = PYRA_LOG_NOTICE;
    v.stateMachineDebugLevel = PYRA_LOG_NOTICE;
    return v;
}

// Transport rows need the manager too: haveTransport alone does not let them through.
bool RowApplies(const StatusRow& row, const PyraStatusValues& v)
{
    return row.group == kAlways || (v.haveMgr && (row.group == kWithMgr || v.haveTransport));
}

// Puts value into obj under path, making the objects between.
void Put(Json::Value& obj, const char* path, const Json::Value& value)
{
    Json::Value* at = &obj;
    const char* name = path;
    // Each turn cuts off one name and steps into its object, which operator[] creates if it is not
    // there. For "IotHub.Url" the loop runs once for "IotHub" and leaves "Url" as the name to set;
    // "Version" has no dot and goes straight into obj.
    for (const char* dot = strchr(name, '.'); dot != nullptr; dot = strchr(name, '.')) {
        at = &(*at)[std::string(name, dot)];
        name = dot + 1;
    }
    (*at)[name] = value;
}

// Clamps before the cast, so -5 becomes 0 and not a huge unsigned number.
unsigned NonNegative(int value) { return value > 0 ? static_cast<unsigned>(value) : 0; }

void GatherManager(PyraStatusValues& v)
{
    QuillonMgr* mgr = g_pQlnMgr;
    // Without a manager the fields keep their defaults and haveMgr stays false, which makes
    // RowApplies drop the manager and transport rows.
    if (mgr == nullptr)
        return;
    v.haveMgr = true;
    v.connectionEnabled = mgr->connectionEnabled.load();
    v.fcsUrl = mgr->getFcsUrl();
    const char* state = QuillonRegistrationStateName(mgr->quillonState.load());
    // A std::string must not be built from a null pointer, so a state without a name becomes an
    // empty text.
    v.fcsStatus = state != nullptr ? state : "";
    v.fcsReason = mgr->getQuillonReason();
    v.retrySec = NonNegative(mgr->registrationRetryIntervalSec.load());
    v.hubUrl = mgr->getQuillonHubUrl();
    v.heartbeatSec = NonNegative(mgr->iotHeartbeatIntervalSec.load());
    v.rebootPending = mgr->rebootPending.load();
    v.deviceInfo = mgr->getDeviceInfoStr();
    // Whole seconds, rounded down: 60000 gives 60, 1500 gives 1 and 999 gives 0.
    v.aggregationIntervalSec = NonNegative(mgr->aggregationIntervalMs.load() / 1000);
    v.msgPerMinute = NonNegative(mgr->msgPerMinuteBeforeAggregation.load());
    QllnStMachProTransportView transport = QllnStMachProGetTransportView();
    v.haveTransport = transport.exists;
    v.transportDebugLevel = transport.debugLevel;
    v.pendingChannels = transport.pendingChannels;
    v.aggregation = transport.aggregationMode != 0;
}
}  // namespace

// The state-machine getters called here take the project lock themselves, so the caller must not
// hold it. With no project running they still answer, with "OFFLINE", an empty connect time, state
// 0 and zero counters.
PyraStatusValues PyraGatherStatus()
{
    PyraStatusValues v;
    GatherManager(v);
    v.hubStatus = QllnStMachProGetConnectionStatus();
    v.lastConnectTime = QllnStMachProGetConnTime();
    v.stateName = QllnStMachProGetStateNames(QllnStMachProGetCurrentState());
    PyraSdk_sub* logger = PyraLogger();
    v.debugLevel = logger != nullptr ? logger->logLevel() : PYRA_LOG_NOTICE;
    v.stateMachineDebugLevel = QllnStMachProGetDebugLevel();
    const char* sdk = Wrapper_GetVersionString();
    v.sdkVersion = sdk != nullptr ? sdk : "";
    QllnStMachProCounters c = QllnStMachProGetCounters();
    v.retryCount = c.restartFromIdleCnt;
    v.missingHeartbeats = c.missingHeartbeats;
    v.reconnectAttempts = c.reconnectAttempts;
    return v;
}

PyraSdkStatusMgr::PyraSdkStatusMgr(Source source, int waitMs)
    : m_source(source != nullptr ? source : PyraGatherStatus), m_waitMs(waitMs > 0 ? waitMs : kWaitMs)
{
    const PyraStatusValues initial = InitialValues();
    // The row without a value function gets a null placeholder, which keeps the indexes of m_last
    // and kRows equal.
    for (const StatusRow& row : kRows)
        m_last.push_back(row.value != nullptr ? row.value(initial) : Json::Value());
    m_wakeObject = CreateWaitObject();
}

// The thread must have ended before this runs, because it waits on m_wakeObject.
PyraSdkStatusMgr::~PyraSdkStatusMgr()
{
    DestroyWaitObject(m_wakeObject);
    PYRA_LOG(getDebugLevel(), "PyraSdkStatusMgr: ~PyraSdkStatusMgr.\n");
}

// The stop request comes before the signal. The other way round, the thread could wake, find no
// request and wait for another m_waitMs.
void PyraSdkStatusMgr::exitThread()
{
    PyraThreadBaseClass::exitThread();
    SignalObject(m_wakeObject);
}

void PyraSdkStatusMgr::wake() { SignalObject(m_wakeObject); }

int PyraSdkStatusMgr::updateTimeTicks() { return PyraTickInSec(); }

void PyraSdkStatusMgr::printJsonObj(int level, const Json::Value& value)
{
    PYRA_LOG(level, "printJsonObj: jObjString---%s---\n", PyraCompactText(value).c_str());
}

void PyraSdkStatusMgr::ThreadEntry()
{
    PYRA_LOG(getDebugLevel() + 1, "PyraSdkStatusMgr: Enter ThreadEntry.\n");
    int lastCheck = updateTimeTicks();
    // Forced, so the rows that apply are sent even where they equal the initial values.
    checkAndUpdateStatus(true);
    while (!exitRequested()) {
        countLoop();
        checkWhenDue(lastCheck);
        // Woken at once by a stop request; otherwise a look at the clock
        // every second.
        if (WaitOnObject(m_wakeObject, m_waitMs) == PYRA_WAIT_ERROR) {
            PYRA_LOG(PYRA_LOG_ERROR, "PyraSdkStatusMgr: no wait object, reports stop");
            // If the wait fails there is nothing left to pace the loop, which could then spin.
            break;
        }
    }
    PYRA_LOG(getDebugLevel(), "PyraSdkStatusMgr: exiting...\n");
    markThreadEnded();
}

// With lastCheck at 100, a clock of 105 is not yet due and 106 is. The difference is taken as
// unsigned, so a clock that stepped back to 99 gives a huge number and leads to a check at once,
// which also moves lastCheck back to the new time.
bool PyraSdkStatusMgr::checkWhenDue(int& lastCheck)
{
    int now = updateTimeTicks();
    if (static_cast<unsigned>(now - lastCheck) <= kCheckEverySec)
        return false;
    checkAndUpdateStatus(false);
    lastCheck = now;
    return true;
}

bool PyraSdkStatusMgr::checkAndUpdateStatus(bool forced)
{
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "PyraSdkStatusMgr: check status change now\n");
    // One look serves the whole report, so its rows come from the same set of values.
    const PyraStatusValues v = m_source();
    Json::Value status(Json::objectValue);
    if (!v.haveMgr)
        PYRA_LOG(getDebugLevel(), "PyraSdkStatusMgr:checkAndUpdateStatus g_pQlnMgr is NULL\n");
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        const StatusRow& row = kRows[i];
        if (!RowApplies(row, v))
            continue;
        if (row.value == nullptr) {
            // The raw text is compared, not the parsed object, so the same content in another
            // layout counts as a change.
            if (!forced && v.deviceInfo == m_lastDeviceInfo)
                continue;
            Json::Value info;
            if (PyraParseJson(v.deviceInfo.data(), v.deviceInfo.size(), info) && info.isObject()) {
                m_lastDeviceInfo = v.deviceInfo;
            } else {
                PYRA_LOG(PYRA_LOG_DEBUG, "PyraSdkStatusMgr: currentDeviceInfoStr[%s] is not a valid json.\n",
                         v.deviceInfo.c_str());
                info = Json::Value(Json::objectValue);
            }
            Put(status, row.path, info);
            continue;
        }
        Json::Value value = row.value(v);
        // The certificate path has no row of its own. It goes out beside the reboot row, hence in
        // forced checks with a manager present.
        if (forced && strcmp(row.path, kRebootPendingPath) == 0)
            Put(status, "Cloud.CertificatePath", Json::Value(m_certificatePath));
        if (!forced && value == m_last[i])
            continue;
        Put(status, row.path, value);
        m_last[i] = value;
    }
    bool changed = !status.empty();
    PyraSdkInterface* agent = PyraAgent();
    if (changed && agent != nullptr) {
        Json::Value report(Json::arrayValue);
        report.append(Json::Value(Json::objectValue));
        // A change of the state name alone gives
        // [{"Device":{"CloudConnectionStatus":{"StateMachinState":"..."}}}].
        report[0]["Device"]["CloudConnectionStatus"] = status;
        agent->Apply(report, PyraCloud_SetLumaflow);
        printJsonObj(getDebugLevel(), report);
    }
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "PyraSdkStatusMgr: check status is done[%d][%p]\n", changed ? 1 : 0,
             static_cast<void*>(agent));
    return changed;
}

PyraSdkStatusMgr* PyraStatusReporter() { return g_pPyraSdkStatusMgr.load(); }
// Stores the pointer and nothing more: the previous reporter is not deleted, and the owner should
// set nullptr before deleting the current one.
void PyraSetStatusReporter(PyraSdkStatusMgr* reporter) { g_pPyraSdkStatusMgr.store(reporter); }
