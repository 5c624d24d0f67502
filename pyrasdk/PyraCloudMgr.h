// The cloud manager: what the first-contact service answered, the first
// contact itself, the hub transport it owns, and every message the device
// sends to the cloud (its own, and those of ancillary and cloud-owned
// devices). One instance, g_pQlnMgr, from PyraConnected_Init to
// PyraConnected_DeInit. Its steps run on the state-machine project thread;
// construction and destruction on the host's thread.
//
// Threads: scalars that other threads read (the status reporter, the
// transport) are atomics; texts are behind textLock and read as copies; the
// transport pointer is behind mgrMutex.
#pragma once
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pyrasdk/PyraThread.h"
#include "pyrasdk/PyraTransport.h"

class HTTPProxy;
class LumaflowTransport;
struct QuillonFcsState;

// Registration status names (quillonState 0..11); nullptr for other values.
const char* QuillonRegistrationStateName(int state);

class QuillonMgr {
public:
    QuillonMgr(const char* certificatePath, const char* reserved1, const char* reserved2);
    ~QuillonMgr();
    QuillonMgr(const QuillonMgr&) = delete;
    QuillonMgr& operator=(const QuillonMgr&) = delete;

    // --- first contact and connection ---
    void setQuillonEnabled(bool enabled);
    void setFcsUrl(const char* url);
    // 1 when kept; 0 for no bytes or 4096 bytes and more.
    int setDeviceToken(const char* bytes, int len);
    // The HTTPS first contact; 0 (event 5 sent) or -1 (event 6 sent).
    int makeFCSValidateDeviceRequest_Fn(const char* url);
    // Processes the stored answer and connects; sends event 7 or 8.
    int processFCSResponseAndConnToQuillon_FN();
    int processQuillonFirstContactResponse(const char* json, size_t len);
    int connectToQuillon(const std::string& cid, const std::string& key, const std::string& uri);
    // The pointer is only valid until the next deleteLumaflowTransport_FN;
    // code that uses the transport goes through withTransport instead.
    LumaflowTransport* getLumaflowTransport();
    // Runs use on the transport with mgrMutex held, so a reset waits for
    // it; false (use not run) when there is no transport.
    bool withTransport(const std::function<void(LumaflowTransport&)>& use);
    bool hasTransport();
    void deleteLumaflowTransport_FN();

    // --- messages to the cloud ---
    int issueQuillonHeartBeat();
    int issueQuillonDeviceState();
    int issueQuillonDeltaPayload();
    int issueTelemetryOnInititalHandshake();
    int issueQuillonRQHRequest(const char* json, const char* target, const char* operation);
    int SendDeviceDumpToQuillon();
    int issueQuillonActionsRequest(const char* actions);
    int issueQuillonNotificationRequest(const char* severity, const char* content, int contentId);
    int issueQuillonBaggageClaim(const char* type, const char* stype, const Json::Value& device,
                                 const Json::Value& operations);
    void buildIotChannelHeader(Json::Value& obj, const std::string& cid, const char* type, const char* stype);
    int makeFileUploadRequest_Fn(const char* path);
    void setDeviceDump(const char* json, size_t len);
    int jsonMergeTelemetry(const char* json);
    int jsonMergeTelemetryForDeltaPayload(const char* json);
    void setTelemetryPayloadToEmpty();
    // Empties m_jsonMergeObj back to {"Device":{}}.
    void clearDeltaPayload();
    // The cloud's Device.LogFile request, kept for the upload.
    void setLogFileRequest(const Json::Value& request);

    // --- ancillary and cloud-owned devices ---
    int createADFCSRegisterRequest(const char* json, const char* target, const char* operation);
    int issueADFCSRegisterRequest(const char* json, const char* target, const char* operation, bool reg);
    void processADFCSRegisterResponse(const Json::Value& message);
    void processADFCSUnRegister(const Json::Value& message);
    void getAncillaryDeviceInfoandSendUpdate(const std::string& group, const std::string& name,
                                             const std::string& cid);
    void processOfflineAncillaryDeviceRegistration();
    int issueSyncForCloudOwnedDevices();
    int issueGetSpecificCloudOwnedDevice(const std::string& cid);
    int issueCloudOwnedDeviceGetFullPayload(const std::string& channelId, const std::string& cid);
    int issueAncilaryHeartBeat();
    void processCloudOwnedDeviceRequest(const Json::Value& message, bool replace);
    void deleteCloudOwnedDevice(const Json::Value& message);
    int issueQuillonAncillaryTelemetry(const std::string& channelId, const std::string& cid, const char* json,
                                       const char* target, const char* operation);
    void executeTelemetryCallbackMsgAction(int result);

    // --- copies of texts for other threads ---
    std::string getFcsUrl();
    std::string getDeviceInfoStr();
    std::string getDeviceDump();
    std::string getIotFirmwareChannelID();
    std::string getQuillonHubUrl();
    std::string getQuillonReason();
    std::string getCertificatePath();

    // First-contact answer and host settings.
    std::atomic<bool> quillonEnabled{false};
    std::atomic<bool> rebootPending{false};
    std::atomic<int32_t> quillonState{12};
    std::atomic<int32_t> iotHeartbeatIntervalSec{300};
    std::atomic<int32_t> registrationRetryIntervalSec{300};
    std::atomic<int32_t> msgPerMinuteBeforeAggregation{12};
    std::atomic<int32_t> aggregationIntervalMs{60000};
    std::atomic<int32_t> monitoringIntervalSec{60};
    std::atomic<bool> connectionEnabled{false};
    // Host capabilities from its device data.
    std::atomic<bool> isLogFileUploadSupported{false};
    std::atomic<bool> isDeviceMonitoringSupported{false};
    std::atomic<bool> isAncillaryDeviceFeatureSupported{false};

    // Project thread only.
    Json::Value logFileRequest;
    Json::Value m_jsonMergeObj;
    Json::Value m_telemetryObj;
    std::string reservedText1;
    std::string reservedText2;

private:
    static Json::Value EmptyDevicePayload();
    const char* firstContact(const char* url);
    void storeFcsState(const QuillonFcsState& state);
    void stopTransport(const char* waitLine, const char* doneLine);
    // Asks again for a device channel that answered no heartbeats.
    void recoverDeviceChannel(const LumaflowTransport::SilentChannel& channel);
    // Sends one main-channel message; false when there is no transport.
    bool sendOnMain(const char* type, const char* stype, const Json::Value& message, bool telemetry);
    int issueHeaderOnly(const char* type, const char* stype);
    void setCapabilities(const Json::Value& caps);
    std::string copyOf(const std::string& text);

    std::unique_ptr<HTTPProxy> proxyClient;
    LumaflowTransport* lumaFlowTransport = nullptr;  // guarded by mgrMutex
    PyraMutex mgrMutex;
    PyraMutex textLock;  // guards the texts below
    std::string iotFirmwareChannelID;
    std::string quillonHubKey;
    std::string quillonHubUrl;
    std::string quillonReason;
    std::string m_fcsUrl;
    std::string deviceInfoStr;
    std::string deviceDump;
    std::string certificatePath;
    char* deviceToken = nullptr;  // 4096 bytes, wiped when freed
    int32_t deviceTokenLen = 0;
    // First-contact work buffers (project thread only): the identity text
    // the request is built from, the request body and the answer.
    std::string m_fcsDeviceInfo;
    std::vector<char> m_fcsRequest;
    std::vector<char> m_fcsResponse;
};

// The library's cloud manager, or nullptr. The host's calls reach it only
// through PyraRunHold; the library's own threads run inside its life.
extern QuillonMgr* g_pQlnMgr;

// A host's call using the library's run (the cloud manager, its transport,
// the held objects it reaches through them), for one scope: mgr() is the
// manager, kept until the scope ends, or nullptr when there is no run
// (before Init, during and after DeInit). Taking it never waits.
class PyraRunHold {
public:
    PyraRunHold();
    ~PyraRunHold();
    PyraRunHold(const PyraRunHold&) = delete;
    PyraRunHold& operator=(const PyraRunHold&) = delete;
    QuillonMgr* mgr() const { return m_mgr; }

private:
    QuillonMgr* m_mgr;
};
// Init: mgr, set up, is the run's from here on.
void PyraStartRun(QuillonMgr* mgr);
// DeInit: no call finds the run from here on; returns its manager once
// every call holding it let go (the caller deletes it).
QuillonMgr* PyraEndRun();

// Test seam: the moments of the run, told on the thread that reaches them;
// nullptr: nothing. The hook calls nothing of the library.
enum class PyraRunMoment {
    Made,   // Init made the cloud manager and has not set it up yet
    Held,   // a host's call took the run (no lock of the library held)
    Waits,  // DeInit's wait finds calls still holding the run (its lock held)
    // The host's factory returned; the library has not taken its object in
    // (the project thread, no lock held).
    FactoryReturned,
};
void PyraSetRunHook(void (*hook)(PyraRunMoment));
// Tells the hook, when one is set, of moment.
void PyraRunReached(PyraRunMoment moment);
