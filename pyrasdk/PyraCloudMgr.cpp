// The cloud manager's life, the device token, the first contact and the
// opening of the hub connection.
#include "pyrasdk/PyraCloudMgr.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraCrypto.h"
#include "pyrasdk/PyraFirstContact.h"
#include "pyrasdk/PyraHostAgent.h"
#include "pyrasdk/PyraHttp.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraTransport.h"

QuillonMgr* g_pQlnMgr = nullptr;

namespace {

// The run's manager (g_pQlnMgr) and the host's calls holding it. Nothing
// else is done under this lock.
std::mutex g_runLock;
std::condition_variable g_runIdle;
// Counts the PyraRunHold objects that got a manager. g_runLock guards it together with g_pQlnMgr,
// so a hold either is counted or sees nullptr.
int g_runUsers = 0;
std::atomic<void (*)(PyraRunMoment)> g_runHook{nullptr};

}  // namespace

// The pointer is read and the count raised under one lock, so PyraEndRun cannot slip between them
// and hand the manager out for deletion. The hook runs after the unlock.
PyraRunHold::PyraRunHold()
{
    std::unique_lock<std::mutex> hold(g_runLock);
    m_mgr = g_pQlnMgr;
    if (m_mgr != nullptr)
        ++g_runUsers;
    hold.unlock();
    if (m_mgr != nullptr)
        PyraRunReached(PyraRunMoment::Held);
}

PyraRunHold::~PyraRunHold()
{
    // A hold that found no manager was not counted, so it must not lower the count either.
    if (m_mgr == nullptr)
        return;
    std::lock_guard<std::mutex> hold(g_runLock);
    if (--g_runUsers == 0)
        g_runIdle.notify_all();
}

void PyraStartRun(QuillonMgr* mgr)
{
    std::lock_guard<std::mutex> hold(g_runLock);
    g_pQlnMgr = mgr;
}

// Takes the pointer away before it waits: new holds then find nullptr, so the count can only fall
// and the wait can end. A thread that still has a PyraRunHold of its own must not call this, as it
// would wait for itself.
QuillonMgr* PyraEndRun()
{
    std::unique_lock<std::mutex> hold(g_runLock);
    QuillonMgr* mgr = g_pQlnMgr;
    g_pQlnMgr = nullptr;
    if (g_runUsers == 0)
        return mgr;
    hold.unlock();
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnected_DeInit: waits for the host's calls using the library");
    // The last hold may have gone while the lock was let go for the log line. The wait tests the
    // count before it sleeps, so a notification sent in that gap is not missed.
    hold.lock();
    g_runIdle.wait(hold, [] {
        if (g_runUsers != 0)
            PyraRunReached(PyraRunMoment::Waits);
        return g_runUsers == 0;
    });
    return mgr;
}

void PyraSetRunHook(void (*hook)(PyraRunMoment)) { g_runHook.store(hook); }

void PyraRunReached(PyraRunMoment moment)
{
    // The pointer is loaded once, so that a hook taken away by another thread between test and
    // call cannot turn this into a call through nullptr.
    if (void (*hook)(PyraRunMoment) = g_runHook.load())
        hook(moment);
}

namespace {

constexpr int kDeviceTokenSize = 4096;
constexpr unsigned kRequestSize = 512;
constexpr unsigned kResponseSize = 5120;

// Indexed by quillonState, so the order is part of the meaning: 0 gives REGISTRATION_SUCCESSFUL
// and 11 REGISTRATION_PENDING. The manager's starting value of 12 lies past the end and has no
// name.
const char* const kRegistrationStateNames[] = {
    "REGISTRATION_SUCCESSFUL", "THROTTLING_TIMEOUT", "BLOCKED_IN_IOTHUB",    "BAD_MAC_ID",
    "REGISTRATION_FAILED",     "UNSUPPORTED_FIRMWARE", "UNSUPPORTED_DEVICE", "FIRMWARE_LIST_NOT_AVAILABLE",
    "BAD_CID",                 "DEVICE_INVALID",     "DUPLICATE_MAC",        "REGISTRATION_PENDING",
};

int SendEvent(int evnt)
{
    return QllnStMachProSendEvent(evnt, 0, 0, nullptr);
}

}  // namespace

const char* QuillonRegistrationStateName(int state)
{
    const int count = static_cast<int>(sizeof(kRegistrationStateNames) / sizeof(kRegistrationStateNames[0]));
    return state >= 0 && state < count ? kRegistrationStateNames[state] : nullptr;
}

QuillonMgr::QuillonMgr(const char* certificatePath, const char*, const char*)
    : m_jsonMergeObj(EmptyDevicePayload()),
      m_telemetryObj(EmptyDevicePayload()),
      proxyClient(new HTTPProxy_sub(certificatePath != nullptr ? certificatePath : "")),
      certificatePath(certificatePath != nullptr ? certificatePath : ""),
      deviceToken(new char[kDeviceTokenSize]())
{
    // The proxy is bound to this member's address, so firstContact hands over the identity text by
    // refilling m_fcsDeviceInfo before it builds a request.
    proxyClient->bindDeviceInfo(&m_fcsDeviceInfo);
    QllnStMachProInit(this);
    Wrapper_SetLoggingCallback(PyraSdk_sub::iothub_logging_callback);
}

QuillonMgr::~QuillonMgr()
{
    // The state machine goes first because its steps use the proxy client and the transport that
    // the next lines delete.
    QllnStMachProDeInit();
    proxyClient.reset();
    stopTransport("~QuillonMgr: call lumaFlowTransport->WaitForThreadToExit", "~QuillonMgr: Wait is done");
    OPENSSL_cleanse(deviceToken, kDeviceTokenSize);
    delete[] deviceToken;
    deviceTokenLen = 0;
}

Json::Value QuillonMgr::EmptyDevicePayload()
{
    Json::Value v(Json::objectValue);
    v["Device"] = Json::Value(Json::objectValue);
    return v;
}

void QuillonMgr::setQuillonEnabled(bool enabled)
{
    connectionEnabled.store(enabled);
}

void QuillonMgr::setFcsUrl(const char* url)
{
    PyraLock hold(textLock);
    m_fcsUrl = url != nullptr ? url : "";
}

int QuillonMgr::setDeviceToken(const char* bytes, int len)
{
    if (bytes == nullptr || len <= 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "setDeviceToken invalid parameters");
        return 0;
    }
    if (len >= kDeviceTokenSize)
        return 0;
    // The old token is wiped whole first: after one of 3000 bytes, a new one of 1000 would
    // otherwise leave 2000 old bytes behind it. A token refused above leaves the earlier one in
    // place.
    OPENSSL_cleanse(deviceToken, kDeviceTokenSize);
    memcpy(deviceToken, bytes, static_cast<size_t>(len));
    deviceTokenLen = len;
    return 1;
}

// One first contact; the error line of the step that failed, or nullptr.
const char* QuillonMgr::firstContact(const char* url)
{
    if (url == nullptr || *url == '\0')
        return "ERROR: Empty Device Endpoint URL";
    std::string deviceUrl = url;
    PyraCommon::checkQuillonUrl(deviceUrl);
    deviceUrl += "Device";
    PYRA_LOG(PYRA_LOG_DEBUG, "validateDeviceURL=%s", deviceUrl.c_str());
    // Both buffers start as all zeros on each attempt, so nothing of an earlier exchange remains
    // and an untouched one reads as an empty text.
    m_fcsRequest.assign(kRequestSize, '\0');
    m_fcsResponse.assign(kResponseSize, '\0');
    {
        // The copy is taken under textLock so that the proxy can read its bound text without that
        // lock.
        PyraLock hold(textLock);
        m_fcsDeviceInfo = deviceInfoStr;
    }
    if (!proxyClient->buildQuillonFirstContactRequest(m_fcsRequest.data(), kRequestSize))
        return "ERROR: failed to create Device FirstContactRequest request";
    if (deviceTokenLen == 0)
        return "ERROR: failed to send request to Device FCS- couldn't read device certificate from the 3rd party "
               "file";
    PYRA_LOG(PYRA_LOG_DEBUG, " DeviceToken Length=%d", deviceTokenLen);
    PyraSecretBuffer certificate;
    PyraDecryptDeviceToken(reinterpret_cast<const unsigned char*>(deviceToken), deviceTokenLen, certificate);
    PYRA_LOG(PYRA_LOG_DEBUG, "makeFCSValidateDeviceRequest_Fn:decryptd_len=%d", static_cast<int>(certificate.size()));
    if (certificate.size() == 0)
        return "ERROR: failed to send request to Device FCS - decryption error";
    if (!proxyClient->sendJsonRequest(deviceUrl.c_str(), m_fcsRequest.data(),
                                      static_cast<unsigned>(strlen(m_fcsRequest.data())), m_fcsResponse.data(),
                                      kResponseSize, certificate.text()))
        return "ERROR: failed to send request to Device FCS";
    return nullptr;
}

int QuillonMgr::makeFCSValidateDeviceRequest_Fn(const char* url)
{
    const char* failure = firstContact(url);
    if (failure != nullptr) {
        // A partly received answer is wiped, so that processFCSResponseAndConnToQuillon_FN would
        // find a length of 0 in place of half a JSON text.
        m_fcsResponse.assign(kResponseSize, '\0');
        PYRA_LOG(PYRA_LOG_ERROR, "%s", failure);
        SendEvent(QUILLN_FCS_DISCONNECTED_EVENT);
        return -1;
    }
    SendEvent(QUILLN_FCS_CONNECTED_EVENT);
    PYRA_LOG(PYRA_LOG_DEBUG, "Connecting to  IOT HUB URL ");
    return 0;
}

int QuillonMgr::processFCSResponseAndConnToQuillon_FN()
{
    // strnlen stops at the buffer's end, as an answer that fills all 5120 bytes may have no
    // closing zero.
    const size_t len = m_fcsResponse.empty() ? 0 : strnlen(m_fcsResponse.data(), m_fcsResponse.size());
    // -1 covers an unreadable answer, one whose state does not allow a connection, and a channel
    // that could not be added.
    if (processQuillonFirstContactResponse(m_fcsResponse.data(), len) == -1) {
        PYRA_LOG(PYRA_LOG_ERROR, "ERROR: failed to process FCS response");
        return SendEvent(QUILLN_QLN_DISCONNECTED_EVENT);
    }
    PYRA_LOG(PYRA_LOG_NOTICE, "Connected to Quillon at url = '%s'", getQuillonHubUrl().c_str());
    return SendEvent(QUILLN_QLN_CONNECTED_EVENT);
}

int QuillonMgr::processQuillonFirstContactResponse(const char* json, size_t len)
{
    // The reader works on a private copy seeded with the present values: a field it leaves alone
    // is stored back as it was, and a failed read changes nothing in the manager.
    QuillonFcsState state;
    {
        PyraLock hold(textLock);
        state.iotFirmwareChannelID = iotFirmwareChannelID;
        state.quillonHubKey = quillonHubKey;
        state.quillonHubUrl = quillonHubUrl;
        state.quillonReason = quillonReason;
    }
    state.quillonEnabled = quillonEnabled.load();
    state.quillonState = quillonState.load();
    state.iotHeartbeatIntervalSec = iotHeartbeatIntervalSec.load();
    state.registrationRetryIntervalSec = registrationRetryIntervalSec.load();
    state.msgPerMinuteBeforeAggregation = msgPerMinuteBeforeAggregation.load();
    state.aggregationIntervalMs = aggregationIntervalMs.load();
    state.monitoringIntervalSec = monitoringIntervalSec.load();
    if (PyraReadFcsAnswer(json, len, state) != 0)
        return -1;
    // Stored before the state is judged, so the status and reason of a refused device can be read
    // by other threads too.
    storeFcsState(state);

    if (!state.claimed())
        PYRA_LOG(PYRA_LOG_INFO, "Device is not yet registered with state %d", state.quillonState);
    Json::Value claim(Json::objectValue);
    claim["Device"]["Claimed"] = state.claimed();
    issuePyraCloud_DeviceClaimStatus(claim);
    if (state.invalid()) {
        PYRA_LOG(PYRA_LOG_ERROR, "quillonState : %d", state.quillonState);
        QllnStMachProSetConnectionStatus(QUILLON_INVALID);
    }
    if (!state.canConnect())
        return -1;
    return connectToQuillon(state.iotFirmwareChannelID, state.quillonHubKey, state.quillonHubUrl);
}

void QuillonMgr::storeFcsState(const QuillonFcsState& state)
{
    {
        // The four texts change under one hold of the lock. The scalars follow one by one, so a
        // reader must not expect texts and scalars to come from the same answer.
        PyraLock hold(textLock);
        iotFirmwareChannelID = state.iotFirmwareChannelID;
        quillonHubKey = state.quillonHubKey;
        quillonHubUrl = state.quillonHubUrl;
        quillonReason = state.quillonReason;
    }
    quillonEnabled.store(state.quillonEnabled);
    quillonState.store(state.quillonState);
    iotHeartbeatIntervalSec.store(state.iotHeartbeatIntervalSec);
    registrationRetryIntervalSec.store(state.registrationRetryIntervalSec);
    msgPerMinuteBeforeAggregation.store(state.msgPerMinuteBeforeAggregation);
    aggregationIntervalMs.store(state.aggregationIntervalMs);
    monitoringIntervalSec.store(state.monitoringIntervalSec);
}

int QuillonMgr::connectToQuillon(const std::string& cid, const std::string& key, const std::string& uri)
{
    // The channel is opened with the lock still held: a transport is only
    // ever used under mgrMutex, so a reset on another path cannot free it
    // in between. The host's clock is read before it: its callback may
    // call the library, which takes mgrMutex.
    const struct timeval now = PyraWallNow();
    CHANNEL_HANDLE handle = nullptr;
    {
        PyraLock hold(mgrMutex);
        // The URL counts only when a transport is made. With one in place the channel is added to
        // it, and another hub is reached only after deleteLumaflowTransport_FN.
        if (lumaFlowTransport == nullptr) {
            PYRA_LOG(PYRA_LOG_DEBUG, "connectToQuillon iothubUrl[%s]", uri.c_str());
            lumaFlowTransport = new LumaflowTransport(uri.c_str(), this, now);
            lumaFlowTransport->CreateNewThread("QUILN_TRANSPORT", nullptr);
        }
        handle = lumaFlowTransport->AddChannel(cid, key);
    }
    if (handle == nullptr)
        return -1;
    // Called once mgrMutex is let go: the state-machine project has its own lock, which must not
    // be taken while mgrMutex is held.
    QllnStMachProSetHeartbeatInterval(iotHeartbeatIntervalSec.load());
    return 0;
}

LumaflowTransport* QuillonMgr::getLumaflowTransport()
{
    PyraLock hold(mgrMutex);
    return lumaFlowTransport;
}

bool QuillonMgr::withTransport(const std::function<void(LumaflowTransport&)>& use)
{
    PyraLock hold(mgrMutex);
    if (lumaFlowTransport == nullptr)
        return false;
    use(*lumaFlowTransport);
    return true;
}

bool QuillonMgr::hasTransport()
{
    PyraLock hold(mgrMutex);
    return lumaFlowTransport != nullptr;
}

// Stops the transport's thread and deletes it; the two lines frame the wait.
// The transport leaves the manager under mgrMutex (so whoever uses it is done
// with it) and is stopped and deleted with no lock held: both join threads
// (its own, its channels') whose host callbacks may call the library.
void QuillonMgr::stopTransport(const char* waitLine, const char* doneLine)
{
    LumaflowTransport* transport = nullptr;
    {
        PyraLock hold(mgrMutex);
        // Taking the pointer and clearing it under one hold lets just one of two callers get it,
        // so the transport is deleted once; the other finds nullptr and returns.
        transport = lumaFlowTransport;
        lumaFlowTransport = nullptr;
    }
    if (transport == nullptr)
        return;
    transport->exitThread();
    PYRA_LOG(PYRA_LOG_DEBUG, "%s[0x%x]", waitLine, static_cast<unsigned>(reinterpret_cast<uintptr_t>(transport)));
    transport->WaitForThreadToExit();
    PYRA_LOG(PYRA_LOG_DEBUG, "%s", doneLine);
    delete transport;
}

void QuillonMgr::deleteLumaflowTransport_FN()
{
    stopTransport("QuillonMgr::deleteLumaflowTransport_FN lumaFlowTransport->WaitForThreadToExit",
                  "QuillonMgr::deleteLumaflowTransport_FN Wait Done! Deleting lumaFlowTransport");
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillonMgr::deleteLumaflowTransport_FN Exiting");
}

// The text comes in by reference so that it is read under textLock: passed by value it would be
// copied before the lock is taken. The returned copy is made before hold lets go.
std::string QuillonMgr::copyOf(const std::string& text)
{
    PyraLock hold(textLock);
    return text;
}
std::string QuillonMgr::getFcsUrl() { return copyOf(m_fcsUrl); }
std::string QuillonMgr::getDeviceInfoStr() { return copyOf(deviceInfoStr); }
std::string QuillonMgr::getDeviceDump() { return copyOf(deviceDump); }
std::string QuillonMgr::getIotFirmwareChannelID() { return copyOf(iotFirmwareChannelID); }
std::string QuillonMgr::getQuillonHubUrl() { return copyOf(quillonHubUrl); }
std::string QuillonMgr::getQuillonReason() { return copyOf(quillonReason); }
// Needs no textLock: the constructor sets the path before the state machine gets the manager.
std::string QuillonMgr::getCertificatePath() { return certificatePath; }
