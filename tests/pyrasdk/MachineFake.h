// A recorder in place of the cloud manager and the host: every request of the
// state machine becomes one line ("firstContact https://fcs", "apply 2 {...}"),
// results and settings are the test's. Thread-safe, so the project thread's
// requests can be awaited.
#pragma once
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraStateMachine.h"
#include "pyrasdk/PyraStmProject.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class MachineFake : public QuillonMachineOps {
public:
    // Settings and results.
    bool enabled = true;
    int retrySec = 300;
    int heartbeatSec = 300;
    int aggregationMs = 60000;
    bool monitoring = false;
    bool logUpload = false;
    bool reboot = false;
    std::string fcs = "https://fcs";
    std::string hub = "hub-a";
    int firstContactResult = 0;
    int deltaResult = 0;
    // Runs inside connectHub (the cloud manager's connect step).
    std::function<void()> onConnectHub;
    // Runs inside askDeviceInfo (on the caller's thread).
    std::function<void()> onAskDeviceInfo;

    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<std::string> calls;
        calls.swap(m_calls);
        return calls;
    }
    // Waits (real time, bounded) until count calls equal to line were recorded.
    bool WaitFor(const std::string& line, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, limit, [&] {
            size_t seen = 0;
            for (const std::string& c : m_calls)
                if (c == line)
                    ++seen;
            return seen >= count;
        });
    }

    bool connectionEnabled() override { return enabled; }
    int registrationRetryIntervalSec() override { return retrySec; }
    int heartbeatIntervalSec() override { return heartbeatSec; }
    int aggregationIntervalMs() override { return aggregationMs; }
    bool deviceMonitoringSupported() override { return monitoring; }
    bool logFileUploadSupported() override { return logUpload; }
    bool rebootPending() override { return reboot; }
    void setRebootPending() override
    {
        reboot = true;
        Add("setRebootPending");
    }
    std::string fcsUrl() override { return fcs; }
    std::string hubUrl() override { return hub; }
    int firstContact(const std::string& url) override
    {
        Add("firstContact " + url);
        return firstContactResult;
    }
    int connectHub() override
    {
        Add("connectHub");
        if (onConnectHub)
            onConnectHub();
        return 0;
    }
    void deleteTransport() override { Add("deleteTransport"); }
    int heartbeat() override { return Add("heartbeat"); }
    int ancillaryHeartbeat() override { return Add("ancillaryHeartbeat"); }
    int deviceState() override { return Add("deviceState"); }
    int deltaPayload() override
    {
        Add("deltaPayload");
        return deltaResult;
    }
    int telemetryOnHandshake() override { return Add("telemetryOnHandshake"); }
    int deviceDump() override { return Add("deviceDump"); }
    int rqhRequest(const char* json, const char* target, const char* op) override
    {
        return Add(std::string("rqhRequest ") + json + " " + target + " " + op);
    }
    int actions(const char* json) override { return Add(std::string("actions ") + json); }
    int uploadFile(const char* path) override { return Add(std::string("uploadFile ") + path); }
    int mergeTelemetry(const char* json) override { return Add(std::string("mergeTelemetry ") + json); }
    int mergeDelta(const char* json) override { return Add(std::string("mergeDelta ") + json); }
    void emptyTelemetry() override { Add("emptyTelemetry"); }
    void clearDelta() override { Add("clearDelta"); }
    void setLogFileRequest(const Json::Value& request) override
    {
        Add("setLogFileRequest " + PyraCompactText(request));
    }
    void registerOfflineAncillaryDevices() override { Add("registerOfflineAncillaryDevices"); }
    int syncCloudOwnedDevices() override { return Add("syncCloudOwnedDevices"); }
    void ancillaryRegisterResponse(const Json::Value&) override { Add("ancillaryRegisterResponse"); }
    void ancillaryUnRegister(const Json::Value&) override { Add("ancillaryUnRegister"); }
    void ancillaryRequest(const char* json, const char* target, const char* op) override
    {
        Add(std::string("ancillaryRequest ") + json + " " + target + " " + op);
    }
    void cloudOwnedRequest(const Json::Value& list, bool replace) override
    {
        Add("cloudOwnedRequest " + PyraCompactText(list) + (replace ? " replace" : " merge"));
    }
    void deleteCloudOwned(const Json::Value&) override { Add("deleteCloudOwned"); }
    void telemetryResult(int result) override { Add("telemetryResult " + std::to_string(result)); }
    int notify(const char* severity, const char* content, int contentId) override
    {
        return Add(std::string("notify ") + severity + " " + content + " " + std::to_string(contentId));
    }
    int askDeviceInfo() override
    {
        Add("askDeviceInfo");
        if (onAskDeviceInfo)
            onAskDeviceInfo();
        return 0;
    }
    int askDeviceModel() override { return Add("askDeviceModel"); }
    int askLogs() override { return Add("askLogs"); }
    int applyToHost(int payloadType, const Json::Value& value) override
    {
        return Add("apply " + std::to_string(payloadType) + " " + PyraCompactText(value));
    }
    void queueEvent(int evnt, const std::string& data) override
    {
        Add("queueEvent " + std::to_string(evnt) + " " + data);
    }
    void setDeviceDump(const std::string& json) override { Add("setDeviceDump " + json); }

private:
    int Add(const std::string& line)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_calls.push_back(line);
        }
        m_changed.notify_all();
        return 0;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};
