// The state-machine project: its thread "QUILN_STM_PROJ0" takes one queued
// event at a time, feeds it to the connection state machine (or handles the
// few events that are not the machine's), and ticks the machine after every
// event and about every two seconds while the queue is quiet.
#include "pyrasdk/PyraStmProject.h"

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDeviceEvent.h"
#include "pyrasdk/PyraProjectHooks.h"
#include "pyrasdk/PyraStateMachine.h"

#include <atomic>
#include <cstring>
#include <memory>

// Keeps a table of project hooks installed for its own lifetime.
class ProjectHooksRegistration {
public:
    explicit ProjectHooksRegistration(const PyraProjectHooks* hooks) { PyraSetProjectHooks(hooks); }
    ~ProjectHooksRegistration() { PyraSetProjectHooks(nullptr); }
    ProjectHooksRegistration(const ProjectHooksRegistration&) = delete;
    ProjectHooksRegistration& operator=(const ProjectHooksRegistration&) = delete;
};

// One instance at a time, created by StartProject and deleted by QllnStMachProDeInit. Other
// threads reach it through WithProject, mostly to queue an entry; dispatch, the ticks and the
// handling of device events run on its own thread.
class QuillonStateMachineProject : public PyraThreadBaseClass_sub {
public:
    static constexpr int kQueueMax = 1000;
    // created: when it was made, read before gProjectsLock was taken.
    QuillonStateMachineProject(QuillonMachineOps* ops, std::unique_ptr<QuillonMachineOps> owned,
                               const struct timeval& created);
    ~QuillonStateMachineProject() override;

    void exitThread() override;
    void DumpClassPara(int level) override;
    void ThreadEntry() override;

    // Queues evnt with a copy of size bytes of data; false when refused.
    bool sendEvent(int evnt, const char* data, int size, int param);
    // Queues event 52; the event is the queue's (or deleted) from here.
    bool sendDeviceEvent(DeviceEvent* event);
    void setDebugLevelAll(int level);
    QuillonStateMachine_sub& machine() { return m_machine; }
    QuillonMachineOps& ops() { return *m_ops; }
    QllnStMachProTransportView transportView();

private:
    void dispatch(const _EVNT_QUEUE_STRUCT& e);
    void feedMachine(const _EVNT_QUEUE_STRUCT& e);
    void tickMachine();
    void handleDeviceEvent(const DeviceEvent* event);
    static void freeEntry(_EVNT_QUEUE_STRUCT* e);

    // Empty when the caller of QllnStMachProInitWithOps keeps the ops; that object must then
    // outlive the project. It is declared before m_machine, so owned ops are destroyed after the
    // machine that was given them.
    std::unique_ptr<QuillonMachineOps> m_ownedOps;
    QuillonMachineOps* m_ops;
    PyraEventQueueList_sub m_projEventQList;
    QuillonStateMachine_sub m_machine;
    // Touched by the project thread alone, so it needs no lock. Starting as true gives the machine
    // a tick on the first pass.
    bool m_tickNow = true;
    PyraMutex m_viewLock;
    QllnStMachProTransportView m_transportView;  // m_viewLock
    // The host agent reaches this project through its hooks while it lives
    // (last: installed once the rest is built, removed first).
    ProjectHooksRegistration m_hooks;
};

namespace {
std::atomic<QllnStMachProEventTap> g_tap{nullptr};
// Guards the pointer and also the life of the object: whoever holds it can use the project without
// it being deleted. Where m_viewLock is needed as well, this lock is taken first.
PyraMutex gProjectsLock;
QuillonStateMachineProject* QUILLNProjObjPtr = nullptr;  // gProjectsLock
std::atomic<int> gProjectDebug{PYRA_LOG_DEBUG};

// Callers run this before they take gProjectsLock, so a tap may call the plain functions itself.
// It therefore sees events that are refused afterwards, or that find no project running.
void Tap(int evnt, const char* data, int size)
{
    QllnStMachProEventTap tap = g_tap.load();
    if (tap != nullptr)
        tap(evnt, data, size);
}

int TextSize(const char* text) { return text != nullptr ? static_cast<int>(strlen(text)) : 0; }

// What a firmware-upgrade state does on the project thread.
enum FirmwareEffect { kNoEffect, kUpgradeStarts, kUpgradeEnds, kRebootNotice };
struct FirmwareRow {
    int state;
    FirmwareEffect effect;
};
// States not listed here have no effect. For example, 11 sets the upgrade flag, 14 clears it, 13
// sends a notice and leaves the flag alone, and 5 does nothing.
const FirmwareRow kFirmwareEffects[] = {
    {1, kUpgradeStarts},  // PufStarted
    {2, kUpgradeEnds},    // PufFailed
    {11, kUpgradeStarts}, // FWUPInflating
    {12, kUpgradeStarts}, // FWUPLoading
    {13, kRebootNotice},  // FWUPReboot
    {14, kUpgradeEnds},   // FWUPFailed
};

FirmwareEffect FirmwareEffectOf(int state)
{
    for (const FirmwareRow& row : kFirmwareEffects)
        if (row.state == state)
            return row.effect;
    return kNoEffect;
}

// An event missing from this list never reaches the machine unless dispatch has a branch that
// feeds it, as the two aggregation events have. A new machine event has to be added here, or it
// may end in the "unknown type" log.
bool IsMachineEvent(int evnt)
{
    static const int kMachineEvents[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                         14, 15, QUILLN_QLN_CHANNEL_OPEN_EVENT, 50, 51, 80, 81, 90, 100};
    for (int e : kMachineEvents)
        if (e == evnt)
            return true;
    return false;
}

void LogNoProject(const char* function)
{
    PYRA_LOG(gProjectDebug.load(), "%s: no state-machine project running", function);
}

// Runs fn on the project under gProjectsLock; false without a project.
template <typename Fn>
bool WithProject(const char* function, Fn fn)
{
    // Held while fn runs, so QllnStMachProDeInit cannot delete the project under it. For the same
    // reason fn should be short and must not call a plain function that takes this lock again.
    PyraLock hold(gProjectsLock);
    if (QUILLNProjObjPtr == nullptr) {
        LogNoProject(function);
        return false;
    }
    fn(*QUILLNProjObjPtr);
    return true;
}

// The host agent's way in.
void HookSendEvent(int evnt, const std::string& text)
{
    // The const_cast is there for the void* parameter; the bytes are read and copied into the
    // queue, not written. Empty text is passed as null with size 0.
    QllnStMachProSendEvent(evnt, 0, static_cast<int>(text.size()),
                           text.empty() ? nullptr : const_cast<char*>(text.data()));
}
// Takes over the event in all cases. Once it is queued the project thread may already have handled
// and deleted it, so the caller must not touch it again; if there is no project or the queue
// refuses it, it is deleted here.
void HookSendDeviceEvent(DeviceEvent* event)
{
    Tap(QUILLN_MSG_LUMAVAULT_DEVICE_EVENT, nullptr, 0);
    bool queued = false;
    WithProject("sendDeviceEvent", [&](QuillonStateMachineProject& p) { queued = p.sendDeviceEvent(event); });
    if (!queued)
        delete event;
}
// Not queued: the ops are called on the caller's thread, with gProjectsLock held.
void HookSetDeviceDump(const std::string& json)
{
    WithProject("setDeviceDump", [&](QuillonStateMachineProject& p) { p.ops().setDeviceDump(json); });
}
void HookRqh(const std::string& target, const std::string& op, const std::string& json)
{
    QllnStMachProPassRQHRequest(json.c_str(), target.c_str(), op.c_str());
}
void HookActions(const std::string& json)
{
    QllnStMachProPassActionsRequest(json.c_str(), static_cast<unsigned>(json.size()));
}
void HookAdfcs(const std::string& target, const std::string& op, const std::string& json)
{
    QllnStMachProPassADFCSRequest(json.c_str(), target.c_str(), op.c_str());
}

const PyraProjectHooks kProjectHooks = {HookSendEvent, HookSendDeviceEvent, HookSetDeviceDump, HookRqh,
                                        HookActions,   HookAdfcs,           QllnStMachProStartRebootTimer,
                                        QllnStMachProStartProgresetTimer};

// Returns the running project if there is one. The ops passed in are then not used, and owned ones
// are destroyed on return.
QuillonStateMachineProject* StartProject(QuillonMachineOps* ops, std::unique_ptr<QuillonMachineOps> owned)
{
    // The host's clock is read before the lock: its callback may call the
    // library, which takes gProjectsLock.
    const struct timeval created = PyraWallNow();
    PyraLock hold(gProjectsLock);
    if (QUILLNProjObjPtr != nullptr)
        return QUILLNProjObjPtr;
    QuillonStateMachineProject* project = new QuillonStateMachineProject(ops, std::move(owned), created);
    // The new thread may run before QUILLNProjObjPtr is set. Calls it makes through WithProject
    // wait for this lock and then find the project.
    if (project->CreateNewThread("QUILN_STM_PROJ0", nullptr) != 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "QllnStMachProInit: could not start QUILN_STM_PROJ0");
        // Deleting the project also takes its hooks out again, so a failed start leaves nothing
        // installed.
        delete project;
        return nullptr;
    }
    QUILLNProjObjPtr = project;
    return project;
}
}  // namespace

// ---------------------------------------------------------------------------
QuillonStateMachineProject::QuillonStateMachineProject(QuillonMachineOps* ops,
                                                       std::unique_ptr<QuillonMachineOps> owned,
                                                       const struct timeval& created)
    : m_ownedOps(std::move(owned)), m_ops(ops), m_projEventQList(kQueueMax), m_machine(0, ops, created),
      m_hooks(&kProjectHooks)
{
    setDebugLevel(PYRA_LOG_DEBUG);
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachineProject: creating QuillonStateMachineProject.");
}

QuillonStateMachineProject::~QuillonStateMachineProject()
{
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonStateMachineProject: ~QuillonStateMachineProject.");
    // Entries still queued are freed by their kind: a device event is an
    // object of its own, never acted upon here.
    _EVNT_QUEUE_STRUCT* e = nullptr;
    // Entries can still arrive after the thread has ended, because the project stays reachable
    // until QllnStMachProDeInit clears the pointer. They are released here without being
    // dispatched.
    while (m_projEventQList.GetFromQueueList(&e, true) && e != nullptr) {
        freeEntry(e);
        e = nullptr;
    }
}

// The one place where an entry taken off the queue is released, used both after dispatch and by
// the destructor. The device event has to go first, while the entry that points to it still
// exists.
void QuillonStateMachineProject::freeEntry(_EVNT_QUEUE_STRUCT* e)
{
    if (e->evnt == QUILLN_MSG_LUMAVAULT_DEVICE_EVENT)
        delete static_cast<DeviceEvent*>(e->pReserved);
    PyraEventQueueListBase::clearQAndDeleteQ(e);
}

bool QuillonStateMachineProject::sendEvent(int evnt, const char* data, int size, int param)
{
    return PyraEnqueueTookEntry(PyraEnqueueCopy(m_projEventQList, evnt, data, size, param));
}

// On false the event still belongs to the caller, and HookSendDeviceEvent deletes it.
bool QuillonStateMachineProject::sendDeviceEvent(DeviceEvent* event)
{
    _EVNT_QUEUE_STRUCT entry;
    entry.evnt = QUILLN_MSG_LUMAVAULT_DEVICE_EVENT;
    entry.pReserved = event;
    return PyraEnqueueTookEntry(m_projEventQList.EnqueueAndSignal(entry, true));
}

// The thread may be blocked waiting for the queue, so an empty entry is queued to wake it. The
// stop request is made first, so that the loop sees it when it comes round.
void QuillonStateMachineProject::exitThread()
{
    PyraThreadBaseClass_sub::exitThread();
    _EVNT_QUEUE_STRUCT empty;
    m_projEventQList.EnqueueAndSignal(empty, true);
}

void QuillonStateMachineProject::setDebugLevelAll(int level)
{
    setDebugLevel(level);
    m_machine.setDebugLevel(level);
}

void QuillonStateMachineProject::DumpClassPara(int level)
{
    PYRA_LOG(level, "QuillnStMachProj: m_debugLevel:         %d", getDebugLevel());
    PYRA_LOG(level, "QuillnStMachProj: m_threadObjLoopCnt:   %d", loopCount());
    PYRA_LOG(level, "QuillnStMachProj: m_ThreadIsRunning:    %d", isThreadRunning() ? 1 : 0);
    m_machine.dump(level);
}

// A default-built entry stands for "no event" and lets the machine act on its state and on the
// time passed.
void QuillonStateMachineProject::tickMachine()
{
    _EVNT_QUEUE_STRUCT tick;
    m_machine.stateFunction(&tick);
}

// The tick right after the event lets the machine go on from its new state without waiting up to
// two seconds for the next regular one.
void QuillonStateMachineProject::feedMachine(const _EVNT_QUEUE_STRUCT& e)
{
    m_machine.stateFunction(&e);
    tickMachine();
}

// Runs on the project thread and reads the event without keeping it, since freeEntry deletes it as
// soon as dispatch returns.
void QuillonStateMachineProject::handleDeviceEvent(const DeviceEvent* event)
{
    if (event == nullptr)
        return;
    switch (event->type()) {
    case LUMAVAULT_EVENT_FIRMWAREUPGRADE: {
        int state = static_cast<const FirmwareUpgradeDeviceEvent*>(event)->state();
        PYRA_LOG(PYRA_LOG_DEBUG, "QuillnStMachProj: Received LUMAVAULT_EVENT_FIRMWAREUPGRADE state = %d", state);
        FirmwareEffect effect = FirmwareEffectOf(state);
        // Both start and end states set the flag, to true for a start and false for an end. The
        // machine is not fed here; it can act on the flag at its next tick.
        if (effect == kUpgradeStarts || effect == kUpgradeEnds)
            m_machine.setFirmwareUpgradeInProgress(effect == kUpgradeStarts);
        else if (effect == kRebootNotice)
            m_ops->notify("Informational", "Rebooting for FirmwareUpgrade", 1);
        break;
    }
    case LUMAVAULT_EVENT_RQHREADY:
        PYRA_LOG(PYRA_LOG_DEBUG, "QuillnStMachProj: Received LUMAVAULT_EVENT_RQHREADY");
        break;
    case LUMAVAULT_EVENT_REBOOT:
        PYRA_LOG(PYRA_LOG_DEBUG, "QuillnStMachProj: Received LUMAVAULT_EVENT_REBOOT");
        m_ops->notify("Informational", "Device is rebooting", 1);
        PYRA_LOG(PYRA_LOG_NOTICE, "QuillnStMachProj: SENT reboot notification");
        break;
    default:
        break;
    }
}

void QuillonStateMachineProject::dispatch(const _EVNT_QUEUE_STRUCT& e)
{
    if (e.evnt == QUILLN_TIME_TICKS_EVENT) {
        // Leaves the tick to ThreadEntry, which makes it in the same pass and restarts the
        // two-second count.
        m_tickNow = true;
    } else if (IsMachineEvent(e.evnt)) {
        feedMachine(e);
    } else if (e.evnt == QUILLN_MSG_ADFCS_REQUEST_EVENT) {
        QuillonRequestTexts r;
        // Entries whose three texts cannot be read back are dropped without a call to the ops.
        if (QuillonReadRequestTexts(e, r))
            m_ops->ancillaryRequest(r.json, r.target, r.op);
    } else if (e.evnt == QUILLN_DUMP_MACHINE_EVENT) {
        DumpClassPara(PYRA_LOG_INFO);
    } else if (e.evnt == QUILLN_MSG_LUMAVAULT_DEVICE_EVENT) {
        handleDeviceEvent(static_cast<const DeviceEvent*>(e.pReserved));
    } else if (e.evnt == QUILLN_MSG_NOTIF_ENTER_AGGR_MODE_EVENT) {
        // The machine handles the event first, and the interval is read for the text afterwards.
        // An interval of 60000 ms is shown as 60 seconds.
        feedMachine(e);
        char text[96];
        snprintf(text, sizeof text, "Entered aggregation mode with transmission interval of %d seconds",
                 m_ops->aggregationIntervalMs() / 1000);
        m_ops->notify("Warning", text, 4);
    } else if (e.evnt == QUILLN_MSG_NOTIF_EXIT_AGGR_MODE_EVENT) {
        feedMachine(e);
        m_ops->notify("Notification", "Exited aggregation mode", 5);
    } else {
        PYRA_LOG(PYRA_LOG_INFO, "QuillnStMachProj: unknown type[%d].", e.evnt);
    }
}

// Hands out the copy left by the last pass of ThreadEntry, so other threads need not call the ops
// for it. Before the first pass it holds the defaults.
QllnStMachProTransportView QuillonStateMachineProject::transportView()
{
    PyraLock hold(m_viewLock);
    return m_transportView;
}

void QuillonStateMachineProject::ThreadEntry()
{
    PYRA_LOG(getDebugLevel(), "QuillnStMachProj: Enter ThreadEntry.");
    int lastTick = PyraTickInSec();
    m_tickNow = true;
    // One entry is taken per pass, and the stop request is looked at between passes. Entries left
    // behind at a stop are released by the destructor.
    while (!exitRequested()) {
        countLoop();
        m_projEventQList.waitMsgQueueSignal();
        _EVNT_QUEUE_STRUCT* e = nullptr;
        m_projEventQList.GetFromQueueList(&e, true);
        // A wait can end without an entry; the pass then still goes on to the tick and the view.
        if (e != nullptr) {
            PYRA_LOG(PYRA_LOG_VERBOSE, "QuillnStMachProj: evntQ is:size[%d],type[%d],iId[%d],GetEvntQueueCount[%d]",
                     e->dataSize, e->evnt, e->iId, m_projEventQList.GetEvntQueueCount());
            dispatch(*e);
            freeEntry(e);
        }
        const int now = PyraTickInSec();
        // With lastTick at 100, a pass at 101 does not tick and one at 102 does. Ticks made by
        // feedMachine leave lastTick alone, so the regular tick keeps its own rhythm.
        if (m_tickNow || now - lastTick >= 2) {
            PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "QuillnStMachProj: tick all state machine, lastTickService[%d]", lastTick);
            tickMachine();
            lastTick = now;
            m_tickNow = false;
        }
        // The ops are asked before m_viewLock is taken. A reader holds gProjectsLock while it
        // waits for m_viewLock, so a slow call under this lock would hold up the other plain
        // functions, and one that needed gProjectsLock could deadlock.
        QllnStMachProTransportView view = m_ops->transportView();
        PyraLock hold(m_viewLock);
        m_transportView = view;
    }
    PYRA_LOG(getDebugLevel(), "QuillnStMachProj: exiting...");
    markThreadEnded();
}

// ---------------------------------------------------------------------------
// The plain functions.

void QllnStMachProSetEventTap(QllnStMachProEventTap tap) { g_tap.store(tap); }

QuillonStateMachineProject* QllnStMachProInit(QuillonMgr* mgr)
{
    std::unique_ptr<QuillonMachineOps> ops(new QuillonMgrOps(mgr));
    // Read before the move: the order in which arguments are evaluated is not fixed, so ops.get()
    // inside the call could already give null.
    QuillonMachineOps* raw = ops.get();
    return StartProject(raw, std::move(ops));
}

QuillonStateMachineProject* QllnStMachProInitWithOps(QuillonMachineOps* ops)
{
    return StartProject(ops, nullptr);
}

bool QllnStMachProRunning()
{
    PyraLock hold(gProjectsLock);
    return QUILLNProjObjPtr != nullptr;
}

// Must not be called on the project thread, which would then wait for its own end. With no project
// it does nothing.
void QllnStMachProDeInit()
{
    QuillonStateMachineProject* project = nullptr;
    {
        PyraLock hold(gProjectsLock);
        project = QUILLNProjObjPtr;
    }
    if (project == nullptr)
        return;
    // The join runs without the lock, so a sender waiting for it does not
    // hold up the thread's end.
    project->exitThread();
    project->WaitForThreadToExit();
    // Taken again so that no WithProject call is using the object while it goes. A hook caught in
    // between waits here and then finds no project.
    PyraLock hold(gProjectsLock);
    QUILLNProjObjPtr = nullptr;
    delete project;
}

// Returns 0 when the event was queued, and -1 when there is no project or the queue refused it.
// The second parameter is ignored, and 0 goes into the queue in its place.
int QllnStMachProSendEvent(int evnt, int, int dataSize, void* data)
{
    // The cloud manager's connect step reports the channel with event 7 on
    // this thread; the hub's own connected report comes from its callback.
    if (evnt == QUILLN_QLN_CONNECTED_EVENT && QuillonInHubConnectStep())
        evnt = QUILLN_QLN_CHANNEL_OPEN_EVENT;
    const char* bytes = static_cast<const char*>(data);
    // Null data or a size of zero or less becomes an event without data, which is still queued.
    int size = bytes != nullptr && dataSize > 0 ? dataSize : 0;
    // Comes after the change of number above, so the tap sees the event as the machine will get
    // it.
    Tap(evnt, bytes, size);
    bool queued = false;
    WithProject("QllnStMachProSendEvent",
                [&](QuillonStateMachineProject& p) { queued = p.sendEvent(evnt, bytes, size, 0); });
    return queued ? 0 : -1;
}

namespace {
// The seconds travel in the entry's param field and there is no data. A refused entry is not
// reported back to the caller.
void StartTimer(int evnt, int seconds, const char* function)
{
    Tap(evnt, nullptr, 0);
    WithProject(function, [&](QuillonStateMachineProject& p) { p.sendEvent(evnt, nullptr, 0, seconds); });
}

// All three texts are required. If one is null the pointers are logged and nothing is tapped or
// queued; empty texts are accepted.
void PassTexts(int evnt, const char* function, const char* json, const char* target, const char* operation)
{
    if (json == nullptr || target == nullptr || operation == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s json[%p],target[%p],op[%p].", function, static_cast<const void*>(json),
                 static_cast<const void*>(target), static_cast<const void*>(operation));
        return;
    }
    // The tap gets the JSON alone, while the queue gets all three texts packed into one block for
    // QuillonReadRequestTexts to take apart.
    Tap(evnt, json, TextSize(json));
    std::string packed = QuillonPackRequestTexts(json, target, operation);
    WithProject(function, [&](QuillonStateMachineProject& p) {
        p.sendEvent(evnt, packed.data(), static_cast<int>(packed.size()), 0);
    });
}

// Unlike PassTexts this accepts a null json and queues the event with size 0, whatever len says.
void PassText(int evnt, const char* function, const char* json, unsigned len)
{
    int size = json != nullptr ? static_cast<int>(len) : 0;
    Tap(evnt, json, size);
    WithProject(function, [&](QuillonStateMachineProject& p) { p.sendEvent(evnt, json, size, 0); });
}
}  // namespace

void QllnStMachProStartRebootTimer(int seconds)
{
    StartTimer(QUILLN_START_REBOOT_TIMER_EVENT, seconds, "QllnStMachProStartRebootTimer");
}
void QllnStMachProStartProgresetTimer(int seconds)
{
    StartTimer(QUILLN_START_PROGRESET_TIMER_EVENT, seconds, "QllnStMachProStartProgresetTimer");
}
void QllnStMachProPassRQHRequest(const char* json, const char* target, const char* operation)
{
    PassTexts(QUILLN_MSG_RQH_REQUEST_EVENT, "QllnStMachProPassRQHRequest", json, target, operation);
}
void QllnStMachProPassADFCSRequest(const char* json, const char* target, const char* operation)
{
    PassTexts(QUILLN_MSG_ADFCS_REQUEST_EVENT, "QllnStMachProPassADFCSRequest", json, target, operation);
}
void QllnStMachProPassActionsRequest(const char* json, unsigned len)
{
    PassText(QUILLN_MSG_ACTION_REQUEST_EVENT, "QllnStMachProPassActionsRequest", json, len);
}
void QllnStMachProPassClouedTransportMsg(const char* json, unsigned len)
{
    PassText(QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT, "QllnStMachProPassClouedTransportMsg", json, len);
}
void QllnStMachProPassRetryCloudTransportMsg(const char* json, unsigned len)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "QllnStMachProPassFailedCloudTransportMsg: call sendEvent.");
    PassText(QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT, "QllnStMachProPassRetryCloudTransportMsg", json, len);
}

void QllnStMachProSetHeartbeatInterval(int seconds)
{
    WithProject("QllnStMachProSetHeartbeatInterval", [&](QuillonStateMachineProject& p) {
        // A negative number of seconds is passed on as 0, so the cast cannot turn it into a huge
        // interval.
        p.machine().setHeartbeatInterval(seconds > 0 ? static_cast<unsigned>(seconds) : 0);
    });
}

int QllnStMachProGetCurrentState()
{
    int state = 0;
    WithProject("QllnStMachProGetCurrentState",
                [&](QuillonStateMachineProject& p) { state = p.machine().currentState(); });
    return state;
}

void QllnStMachProDumpPara()
{
    PYRA_LOG(PYRA_LOG_INFO, "QuillnStMachProj: gProjectDebug:        %d", gProjectDebug.load());
    // The project's thread writes the machine as it runs: it dumps it there.
    WithProject("QllnStMachProDumpPara",
                [](QuillonStateMachineProject& p) { p.sendEvent(QUILLN_DUMP_MACHINE_EVENT, nullptr, 0, 0); });
}

void QllnStMachProSetConnectionStatus(_eQuillon_ConnectionStatus status)
{
    WithProject("QllnStMachProSetConnectionStatus",
                [&](QuillonStateMachineProject& p) { p.machine().setConnectionStatus(status); });
}

std::string QllnStMachProGetConnectionStatus()
{
    // The answer when no project is running; otherwise the machine's own text replaces it.
    std::string status = "OFFLINE";
    WithProject("QllnStMachProGetConnectionStatus",
                [&](QuillonStateMachineProject& p) { status = p.machine().getConnectionStatusString(); });
    return status;
}

std::string QllnStMachProGetConnTime()
{
    std::string text;
    WithProject("QllnStMachProGetConnTime", [&](QuillonStateMachineProject& p) { text = p.machine().connTime(); });
    return text;
}

std::string QllnStMachProGetCurrentFcsUrl()
{
    std::string text;
    WithProject("QllnStMachProGetCurrentFcsUrl", [&](QuillonStateMachineProject& p) { text = p.machine().fcsUrl(); });
    return text;
}

const char* QllnStMachProGetStateNames(int state) { return QuillonStateName(state); }

void QllnStMachProResetCloudOwnedDevices()
{
    WithProject("QllnStMachProResetCloudOwnedDevices",
                [](QuillonStateMachineProject& p) { p.machine().resetCloudOwnedDevices(); });
}

// Calls the ops directly on the caller's thread under gProjectsLock, so the result does not wait
// behind queued events.
void QllnStMachProPassTelemetryActionMsg(int result)
{
    WithProject("QllnStMachProPassTelemetryActionMsg",
                [&](QuillonStateMachineProject& p) { p.ops().telemetryResult(result); });
}

void QllnStMachProSetDebugLevel(int level)
{
    // Stored before the project is looked up, so QllnStMachProGetDebugLevel returns the new level
    // even when none is running.
    gProjectDebug.store(level);
    WithProject("QllnStMachProSetDebugLevel", [&](QuillonStateMachineProject& p) { p.setDebugLevelAll(level); });
}

int QllnStMachProGetDebugLevel() { return gProjectDebug.load(); }

// Without a project the counters come back as QllnStMachProCounters initialises them.
QllnStMachProCounters QllnStMachProGetCounters()
{
    QllnStMachProCounters c;
    WithProject("QllnStMachProGetCounters", [&](QuillonStateMachineProject& p) {
        c.restartFromIdleCnt = p.machine().restartsFromIdle();
        c.missingHeartbeats = p.machine().missingHeartbeats();
        c.reconnectAttempts = p.machine().reconnectAttempts();
    });
    return c;
}

QllnStMachProTransportView QllnStMachProGetTransportView()
{
    QllnStMachProTransportView view;
    WithProject("QllnStMachProGetTransportView", [&](QuillonStateMachineProject& p) { view = p.transportView(); });
    return view;
}
