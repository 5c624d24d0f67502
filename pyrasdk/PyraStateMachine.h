// The connection state machine: keeps the device connected to the device
// cloud (device data from the host, first contact, hub connection, heartbeat
// loop, the hub library's own retries), falls back to idle with a random
// back-off on any failure, runs the reboot and program-reset timers and the
// log-upload exchange, and dispatches the cloud's messages.
//
// It has no thread: the project thread feeds it one entry at a time through
// stateFunction. What it asks of the cloud manager and of the host goes
// through QuillonMachineOps, so tests drive it with a recorder.
#pragma once
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/time.h>

#include "pyrasdk/PyraQueue.h"
#include "pyrasdk/PyraStmEvents.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraThread.h"

class QuillonMgr;

// The hub channel came back from the cloud manager's connect step; the hub
// has not accepted the device yet. Private to the library: the connect step's
// own event 7 is queued as this one (see QllnStMachProSendEvent).
constexpr int QUILLN_QLN_CHANNEL_OPEN_EVENT = 16;
// A dump of the machine asked from another thread: the machine is read only
// on the project's own thread, which writes it. Private to the library.
constexpr int QUILLN_DUMP_MACHINE_EVENT = 17;

// How long the machine waits, after the channel came back, for the hub to
// accept the device before it starts again.
constexpr int kQuillonHubAcceptTimeoutMs = 60000;

// What the machine asks of the cloud manager and of the host.
class QuillonMachineOps {
public:
    virtual ~QuillonMachineOps() = default;
    // Settings of the cloud manager (false / 0 / "" without one).
    virtual bool connectionEnabled() = 0;
    virtual int registrationRetryIntervalSec() = 0;
    virtual int heartbeatIntervalSec() = 0;
    virtual int aggregationIntervalMs() = 0;
    virtual bool deviceMonitoringSupported() = 0;
    virtual bool logFileUploadSupported() = 0;
    virtual bool rebootPending() = 0;
    virtual void setRebootPending() = 0;
    virtual std::string fcsUrl() = 0;
    virtual std::string hubUrl() = 0;
    // Steps of the cloud manager; 0 on success where a result is given.
    virtual int firstContact(const std::string& url) = 0;
    virtual int connectHub() = 0;
    virtual void deleteTransport() = 0;
    virtual int heartbeat() = 0;
    virtual int ancillaryHeartbeat() = 0;
    virtual int deviceState() = 0;
    virtual int deltaPayload() = 0;
    virtual int telemetryOnHandshake() = 0;
    virtual int deviceDump() = 0;
    virtual int rqhRequest(const char* json, const char* target, const char* op) = 0;
    virtual int actions(const char* json) = 0;
    virtual int uploadFile(const char* path) = 0;
    virtual int mergeTelemetry(const char* json) = 0;
    virtual int mergeDelta(const char* json) = 0;
    virtual void emptyTelemetry() = 0;
    virtual void clearDelta() = 0;
    virtual void setLogFileRequest(const Json::Value& request) = 0;
    virtual void registerOfflineAncillaryDevices() = 0;
    virtual int syncCloudOwnedDevices() = 0;
    virtual void ancillaryRegisterResponse(const Json::Value& message) = 0;
    virtual void ancillaryUnRegister(const Json::Value& message) = 0;
    virtual void ancillaryRequest(const char* json, const char* target, const char* op) = 0;
    virtual void cloudOwnedRequest(const Json::Value& list, bool replace) = 0;
    virtual void deleteCloudOwned(const Json::Value& message) = 0;
    virtual void telemetryResult(int result) = 0;
    virtual int notify(const char* severity, const char* content, int contentId) = 0;
    // Requests to the host.
    virtual int askDeviceInfo() = 0;
    virtual int askDeviceModel() = 0;
    virtual int askLogs() = 0;
    // An apply request of payloadType with [value].
    virtual int applyToHost(int payloadType, const Json::Value& value) = 0;
    // Queues an event to the project (event 4 of the log upload).
    virtual void queueEvent(int evnt, const std::string& data) = 0;
    // The host's device data (compact JSON) for the cloud manager.
    virtual void setDeviceDump(const std::string& json) = 0;
    // The hub transport as the status reporter shows it (none by default).
    virtual QllnStMachProTransportView transportView() { return QllnStMachProTransportView(); }
};

// The ops over the library's cloud manager and host agent.
class QuillonMgrOps : public QuillonMachineOps {
public:
    explicit QuillonMgrOps(QuillonMgr* mgr) : m_mgr(mgr) {}
    bool connectionEnabled() override;
    int registrationRetryIntervalSec() override;
    int heartbeatIntervalSec() override;
    int aggregationIntervalMs() override;
    bool deviceMonitoringSupported() override;
    bool logFileUploadSupported() override;
    bool rebootPending() override;
    void setRebootPending() override;
    std::string fcsUrl() override;
    std::string hubUrl() override;
    int firstContact(const std::string& url) override;
    int connectHub() override;
    void deleteTransport() override;
    int heartbeat() override;
    int ancillaryHeartbeat() override;
    int deviceState() override;
    int deltaPayload() override;
    int telemetryOnHandshake() override;
    int deviceDump() override;
    int rqhRequest(const char* json, const char* target, const char* op) override;
    int actions(const char* json) override;
    int uploadFile(const char* path) override;
    int mergeTelemetry(const char* json) override;
    int mergeDelta(const char* json) override;
    void emptyTelemetry() override;
    void clearDelta() override;
    void setLogFileRequest(const Json::Value& request) override;
    void registerOfflineAncillaryDevices() override;
    int syncCloudOwnedDevices() override;
    void ancillaryRegisterResponse(const Json::Value& message) override;
    void ancillaryUnRegister(const Json::Value& message) override;
    void ancillaryRequest(const char* json, const char* target, const char* op) override;
    void cloudOwnedRequest(const Json::Value& list, bool replace) override;
    void deleteCloudOwned(const Json::Value& message) override;
    void telemetryResult(int result) override;
    int notify(const char* severity, const char* content, int contentId) override;
    int askDeviceInfo() override;
    int askDeviceModel() override;
    int askLogs() override;
    int applyToHost(int payloadType, const Json::Value& value) override;
    void queueEvent(int evnt, const std::string& data) override;
    void setDeviceDump(const std::string& json) override;
    QllnStMachProTransportView transportView() override;

private:
    QuillonMgr* m_mgr;
};

// Names of the states and events; "ERROR" for numbers not in the tables.
const char* QuillonStateName(int state);
const char* QuillonEventName(int evnt);

// The back-off before a restart, in milliseconds: intervalSec plus a random
// part below half of it; above 1234566 s exactly the interval; 0 for 0.
uint64_t QuillonRandomBackOffMs(int intervalSec);

class QuillonStateMachine {
public:
    static constexpr int kDeviceDataTimeoutMs = 80000;
    static constexpr int kStepTimeoutMs = 3000;
    static constexpr int kLogArchiveTimeoutMs = 180000;
    static constexpr unsigned kDefaultHeartbeatSec = 300;
    static constexpr size_t kMaxLogPath = 256;

    QuillonStateMachine(int id, QuillonMachineOps* ops);
    virtual ~QuillonStateMachine();
    QuillonStateMachine(const QuillonStateMachine&) = delete;
    QuillonStateMachine& operator=(const QuillonStateMachine&) = delete;

    virtual bool isTimeout();
    virtual void resetTimeout();
    virtual void setTimeout(int ms);
    virtual void getTimeStamp(int slot);

    // The project thread's only entry; null does nothing.
    void stateFunction(const _EVNT_QUEUE_STRUCT* entry);

    // INVALID is final.
    void setConnectionStatus(_eQuillon_ConnectionStatus status);
    _eQuillon_ConnectionStatus connectionStatus() const { return m_connectionStatus.load(); }
    const char* getConnectionStatusString() const;

    // Cloud messages (event 80 in the heartbeat loop).
    void handleDeviceMethod(const char* text, int size);
    void jsonMergeCloudOwnedDevicesSync(const Json::Value& message);
    void handleCloudOwnedDeviceSyncDoneRequest();
    void resetCloudOwnedDevices();
    Json::Value cloudOwnedDevices();

    // Values the plain functions and the status reporter read.
    int currentState() const { return m_curentState.load(); }
    std::string connTime();
    std::string fcsUrl();
    void setHeartbeatInterval(unsigned seconds) { m_HeartbeatInterval.store(seconds); }
    unsigned heartbeatInterval() const { return m_HeartbeatInterval.load(); }
    unsigned missingHeartbeats() const { return m_MissingHBTCnt.load(); }
    unsigned reconnectAttempts() const { return m_reconnectAttempts.load(); }
    unsigned restartsFromIdle() const { return restartFromIdleCnt.load(); }
    bool connectionLost() const { return m_isConnectionLost; }
    bool firmwareUpgradeInProgress() const { return m_firmwareUpgradeInProgress; }
    void setFirmwareUpgradeInProgress(bool on) { m_firmwareUpgradeInProgress = on; }
    const std::string& pendingLogPath() const { return m_logFileUploadEvntReqQPtr; }
    void setDebugLevel(int level) { m_debugLevel.store(level); }
    int debugLevel() const { return m_debugLevel.load(); }
    int id() const { return myId; }
    void dump(int level);
    QuillonMachineOps& ops() { return *m_ops; }

    // One row of the transition table: the handler of event in state
    // (event -1: every other event of that state); it returns the next state.
    using Handler = int (QuillonStateMachine::*)(const _EVNT_QUEUE_STRUCT& entry);
    struct Transition {
        int state;
        int event;
        Handler handler;
    };

protected:
    struct timeval m_stamps[4] = {};

private:
    static const Transition kTransitions[];
    Handler handlerFor(int state, int evnt) const;

    // Handlers, by state.
    int idleTick(const _EVNT_QUEUE_STRUCT& e);
    int idleStart(const _EVNT_QUEUE_STRUCT& e);
    int idleLogPath(const _EVNT_QUEUE_STRUCT& e);
    int idleRqh(const _EVNT_QUEUE_STRUCT& e);
    int idleOther(const _EVNT_QUEUE_STRUCT& e);
    int readDbTick(const _EVNT_QUEUE_STRUCT& e);
    int readDbAnswer(const _EVNT_QUEUE_STRUCT& e);
    int fcsTick(const _EVNT_QUEUE_STRUCT& e);
    int fcsAnswered(const _EVNT_QUEUE_STRUCT& e);
    int failAndRestart(const _EVNT_QUEUE_STRUCT& e);
    int connOther(const _EVNT_QUEUE_STRUCT& e);
    int hubTick(const _EVNT_QUEUE_STRUCT& e);
    int hubChannelOpen(const _EVNT_QUEUE_STRUCT& e);
    int hubAccepted(const _EVNT_QUEUE_STRUCT& e);
    int hubFailed(const _EVNT_QUEUE_STRUCT& e);
    int hubRqh(const _EVNT_QUEUE_STRUCT& e);
    int hubDeviceData(const _EVNT_QUEUE_STRUCT& e);
    int loopTick(const _EVNT_QUEUE_STRUCT& e);
    int loopRebootTimer(const _EVNT_QUEUE_STRUCT& e);
    int loopProgresetTimer(const _EVNT_QUEUE_STRUCT& e);
    int loopUploadLogs(const _EVNT_QUEUE_STRUCT& e);
    int loopHubConnected(const _EVNT_QUEUE_STRUCT& e);
    int loopHeartbeatAnswer(const _EVNT_QUEUE_STRUCT& e);
    int loopLost(const _EVNT_QUEUE_STRUCT& e);
    int loopLogArchive(const _EVNT_QUEUE_STRUCT& e);
    int loopSdkRetry(const _EVNT_QUEUE_STRUCT& e);
    int loopFatal(const _EVNT_QUEUE_STRUCT& e);
    int loopRqh(const _EVNT_QUEUE_STRUCT& e);
    int loopActions(const _EVNT_QUEUE_STRUCT& e);
    int loopCloudMessage(const _EVNT_QUEUE_STRUCT& e);
    int loopDeviceData(const _EVNT_QUEUE_STRUCT& e);
    int recovery(const _EVNT_QUEUE_STRUCT& e);
    int retryTick(const _EVNT_QUEUE_STRUCT& e);
    int retryHubConnected(const _EVNT_QUEUE_STRUCT& e);
    int retryLost(const _EVNT_QUEUE_STRUCT& e);
    int retryLogPath(const _EVNT_QUEUE_STRUCT& e);
    int stay(const _EVNT_QUEUE_STRUCT& e);
    int retryRqh(const _EVNT_QUEUE_STRUCT& e);

    // Steps the handlers share.
    int beginReadDeviceData();
    int restart();
    int goOnline();
    void sendDeltaOrDeviceState();
    void connectedActions();
    void prepareForRestart();
    void prepareBeforeIdle();
    void resetAllFlags();
    void sendOutHeartBeat();
    int superviseHeartbeat(const char* stateName);
    void checkRebootTimer();
    void restartRebootTimer();
    void startTimer(const _EVNT_QUEUE_STRUCT& e, bool reboot);
    void keepLogPath(const _EVNT_QUEUE_STRUCT& e);
    void trackConnectionLoss(const char* line);
    void printErrorMsg(const _EVNT_QUEUE_STRUCT& e);
    void setConnTime(const std::string& text);
    void handleCloudOwned(const Json::Value& message, const std::string& type);
    void dispatchDeviceMethod(Json::Value& message, const std::string& stype, const std::string& type);
    void handleDeviceValues(const Json::Value& message, const std::string& stype);
    unsigned tick() const;

    QuillonMachineOps* m_ops;
    std::atomic<int> m_curentState{QUILLN_STATES_IDLE};
    bool m_isConnectionLost = false;
    bool m_trackConnectionLoss = false;
    bool m_firmwareUpgradeInProgress = false;
    bool m_isLogFileUploaded = false;
    bool m_hubAccepted = false;
    std::string m_logFileUploadEvntReqQPtr;
    Json::Value m_cloudOwnedDevices;
    PyraMutex m_cloudOwnedLock;
    std::atomic<unsigned> m_HeartbeatInterval{kDefaultHeartbeatSec};
    unsigned m_lastHeartbeatTick = 0;
    std::atomic<unsigned> m_MissingHBTCnt{0};
    unsigned m_StartRebootTimerInterval = 0;
    unsigned m_StartRebootTimer = 0;
    int myId;
    std::atomic<int> m_debugLevel{5};
    PyraMutex m_textLock;  // guards m_fcsUrl and m_connTime
    std::string m_fcsUrl;
    std::string m_connTime;
    std::string m_quillonHubUrl;
    std::atomic<unsigned> m_reconnectAttempts{0};
    std::atomic<_eQuillon_ConnectionStatus> m_connectionStatus{QUILLON_OFFLINE};
    std::atomic<unsigned> restartFromIdleCnt{0};
};

// The machine with its clocks: the running time-out on the library's
// monotonic clock, time stamps on its wall clock.
class QuillonStateMachine_sub : public QuillonStateMachine {
public:
    QuillonStateMachine_sub(int id, QuillonMachineOps* ops);
    // Made at created (its stamp 0), a time read before any lock was taken.
    QuillonStateMachine_sub(int id, QuillonMachineOps* ops, const struct timeval& created);
    bool isTimeout() override;
    void resetTimeout() override;
    void setTimeout(int ms) override;
    void getTimeStamp(int slot) override;
    // Milliseconds left of the running time-out; -1 when none runs.
    int64_t timeoutLeftMs() const;

private:
    uint64_t m_timeoutStartMs = 0;
    int m_timeoutLengthMs = 0;
};

// Events 13 and 50 carry three texts (json, target, operation) packed one
// after the other, each with its NUL, in the entry's data.
struct QuillonRequestTexts {
    const char* json = nullptr;
    const char* target = nullptr;
    const char* op = nullptr;
};
std::string QuillonPackRequestTexts(const char* json, const char* target, const char* op);
// False when the data does not hold three terminated texts.
bool QuillonReadRequestTexts(const _EVNT_QUEUE_STRUCT& e, QuillonRequestTexts& out);

// Set while the machine runs the cloud manager's connect step on this
// thread: an event 7 queued meanwhile is the channel coming back.
bool QuillonInHubConnectStep();
