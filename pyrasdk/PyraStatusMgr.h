// The status reporter: the thread "PYRA_SDK_STATUS" looks at the cloud
// manager, the transport, the state machine and the loggers every 6 seconds
// and tells the host, as Device.CloudConnectionStatus in an apply request of
// payload type 2, the values that changed since its last report (all of
// them in the first report).
#pragma once
#include <json/json.h>

#include <string>
#include <vector>

#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraThread.h"

// One look at everything the reporter shows.
struct PyraStatusValues {
    bool haveMgr = false;
    bool connectionEnabled = false;
    std::string fcsUrl;
    std::string fcsStatus;
    std::string fcsReason;
    unsigned retrySec = 0;
    std::string hubUrl;
    unsigned heartbeatSec = 0;
    std::string certificatePath;
    bool rebootPending = false;
    std::string deviceInfo;
    unsigned aggregationIntervalSec = 0;
    unsigned msgPerMinute = 0;
    bool haveTransport = false;
    int transportDebugLevel = 0;
    int pendingChannels = 0;
    bool aggregation = false;
    std::string hubStatus;
    std::string lastConnectTime;
    std::string stateName;
    int debugLevel = 2;
    int stateMachineDebugLevel = 5;
    std::string sdkVersion;
    unsigned retryCount = 0;
    unsigned missingHeartbeats = 0;
    unsigned reconnectAttempts = 0;
};

// The library's own values (the cloud manager g_pQlnMgr, the project's
// plain functions, the loggers); certificatePath is the reporter's.
PyraStatusValues PyraGatherStatus();

class PyraSdkStatusMgr : public PyraThreadBaseClass_sub {
public:
    static constexpr unsigned kCheckEverySec = 5;  // a check when more have passed
    using Source = PyraStatusValues (*)();

    static constexpr int kWaitMs = 1000;
    // source: where the values come from (PyraGatherStatus by default);
    // waitMs: how long the thread waits for a wake-up before it looks at
    // the clock again.
    explicit PyraSdkStatusMgr(Source source = nullptr, int waitMs = kWaitMs);
    ~PyraSdkStatusMgr() override;

    void setCertificatePath(const std::string& path) { m_certificatePath = path; }
    // Ends the thread at once.
    void exitThread() override;
    void DumpClassPara(int) override {}
    void ThreadEntry() override;
    // Wakes the thread to look at the clock now (tests step the clock).
    void wake();

    // One check; a report when anything changed (everything when forced).
    // Returns whether a report was made.
    bool checkAndUpdateStatus(bool forced);
    // The thread's turn: a check when more than kCheckEverySec seconds have
    // passed since lastCheck (which it then moves on); whether it checked.
    bool checkWhenDue(int& lastCheck);
    int updateTimeTicks();
    static void printJsonObj(int level, const Json::Value& value);

private:
    Source m_source;
    std::string m_certificatePath;
    std::vector<Json::Value> m_last;  // the value last reported, per row
    std::string m_lastDeviceInfo;
    int m_wakeObject = -1;
    int m_waitMs;
};

// The library's reporter (g_pPyraSdkStatusMgr), or nullptr.
PyraSdkStatusMgr* PyraStatusReporter();
void PyraSetStatusReporter(PyraSdkStatusMgr* reporter);
