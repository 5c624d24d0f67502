// The exported functions: each only checks its input, creates or tears down
// the singletons, or queues a copy of the host's text.
#include "pyrasdk/include/PyraSdk.h"

#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraConfig.h"
#include "pyrasdk/PyraCrypto.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraHostAgent.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/PyraProjectHooks.h"
#include "pyrasdk/PyraStatusMgr.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraTransport.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

// PYRA_EXPORT (PyraIotWrapper.h) makes these visible; their C linkage comes
// from the declarations of include/PyraSdk.h.

namespace {
const char kPyraSdkVersion[] = "3.8.2";
constexpr int kInitRejected = -2;
constexpr int kInitFailed = -1;

// Init and DeInit take turns: each waits until no other one runs, marks
// its turn and lets go of pyraApiLock before it does anything, so no host
// callback (their log lines, the clock, the disposer of a channel DeInit
// gives back) runs under it. The lock counts as one of the library's
// (PyraLocksHeld) while held. A host callback calling Init or DeInit is
// refused before it waits (RefusedInHostCallback): DeInit joins the threads
// those callbacks run on, and on the thread of the turn it would wait for
// itself.
std::mutex pyraApiLock;
std::condition_variable g_apiTurnEnded;
bool g_apiTurnTaken = false;  // pyraApiLock

// pyraApiLock held, and counted, for one scope.
class ApiLockHold {
public:
    ApiLockHold() : m_hold(pyraApiLock) { PyraNoteLockTaken(); }
    ~ApiLockHold()
    {
        m_hold.unlock();
        PyraNoteLockReleased();
    }
    ApiLockHold(const ApiLockHold&) = delete;
    ApiLockHold& operator=(const ApiLockHold&) = delete;
    std::unique_lock<std::mutex>& lock() { return m_hold; }

private:
    std::unique_lock<std::mutex> m_hold;
};

// The turn of one Init or DeInit, for its scope.
class ApiTurn {
public:
    ApiTurn()
    {
        ApiLockHold hold;
        g_apiTurnEnded.wait(hold.lock(), [] { return !g_apiTurnTaken; });
        g_apiTurnTaken = true;
    }
    ~ApiTurn()
    {
        {
            ApiLockHold hold;
            g_apiTurnTaken = false;
        }
        g_apiTurnEnded.notify_all();
    }
    ApiTurn(const ApiTurn&) = delete;
    ApiTurn& operator=(const ApiTurn&) = delete;
};
// Guards the agent pointer and the count of exported calls using the
// singletons (AgentUse); DeInit clears the pointer and waits for that count
// to drop to none before it tears anything down. Nothing else is waited for
// under this lock: a log line in progress may be in the host's callback, and
// that callback may call the library.
std::mutex g_agentLock;
std::condition_variable g_agentIdle;
int g_agentUsers = 0;
void (*g_beforeLogStop)() = nullptr;
int g_pyraInitDone = 0;
std::unique_ptr<PyraModuleConfig> g_config;
// The host sets the proxy options while channels and HTTPS requests read
// them on threads of their own: they are kept by value under their lock.
PyraMutex g_proxyLock;
PYRASDK_PROXY_OPTIONS_STRUCT g_proxyOptions;
bool g_proxySet = false;

void ForgetProxyOptions()
{
    PyraLock hold(g_proxyLock);
    g_proxySet = false;
}

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The first missing item's log line, or "" when the configuration holds. A
// device token the library cannot keep (1..kPyraMaxDeviceToken bytes) is
// rejected too: without it no first contact can succeed.
std::string RejectReason(const PYRASDK_MODULE_CONFIG_STRUCT* c)
{
    if (c == nullptr)
        return "PyraConnected_Init: pConfig is NULL.";
    if (Empty(c->szCloudUrl))
        return "PyraConnected_Init: szCloudUrl is NULL or empty.";
    if (Empty(c->szCertPath))
        return "PyraConnected_Init: szCertPath is NULL or empty.";
    if (c->szDeviceToken == nullptr || c->nDeviceTokenLen == 0)
        return "PyraConnected_Init: szDeviceToken is NULL or nDeviceTokenLen is 0.";
    if (c->nDeviceTokenLen < 0 || c->nDeviceTokenLen > kPyraMaxDeviceToken)
        return "PyraConnected_Init: device token of " + std::to_string(c->nDeviceTokenLen) + " bytes not kept";
    return std::string();
}

// The hub layer's clock: the host's, read through the library, so that a
// clock callback calling Init or DeInit on a hub thread is refused there
// too; -1 (the layer then takes the system's) once DeInit cleared it.
int HubTimeOfDay(struct timeval* tv, struct timezone*) { return PyraCallHostClock(tv) ? 0 : -1; }

void StoreCallbacks(const PYRASDK_MODULE_CONFIG_STRUCT* c)
{
    PyraHostCallbacks cb;
    cb.apply = c->pApplyFun;
    cb.retrieve = c->pRetrieveFun;
    cb.log = c->pLogFun;
    cb.upgrade = c->pUpgradeFun;
    cb.getTimeOfDay = c->pGetTimeOfDayFun;
    PyraSetHostCallbacks(cb);
}

void CreateLogger(int level)
{
    if (PyraLogger() != nullptr)
        return;
    PyraSdk_sub* logger = new PyraSdk_sub();
    logger->set_PyraLogLevel(level);
    PyraSetLogger(logger);
}

void KeepConfig(const PYRASDK_MODULE_CONFIG_STRUCT* c)
{
    if (g_config)
        return;
    g_config.reset(new PyraModuleConfig());
    g_config->connectionEnabled = c->bQuillonEnabled != 0;
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnected_Init: g_pQlnMgr->setQuillonEnabled %d.", c->bQuillonEnabled);
    g_config->cloudUrl = c->szCloudUrl;
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnected_Init: g_pQlnMgr->setFcsUrl[%s]", c->szCloudUrl);
    g_config->certPath = c->szCertPath;
    // Its length was checked (RejectReason).
    g_config->deviceToken.assign(c->szDeviceToken, c->nDeviceTokenLen);
    if (c->szReserved1 != nullptr)
        g_config->reservedText1 = c->szReserved1;
    if (c->szReserved2 != nullptr)
        g_config->reservedText2 = c->szReserved2;
}

// The cloud manager with its state-machine project thread, set up from the
// kept configuration, and only then the run's: a host's call on another
// thread finds none or the whole one.
void CreateCloudManager(const PYRASDK_MODULE_CONFIG_STRUCT* c)
{
    if (g_pQlnMgr != nullptr)
        return;
    QuillonMgr* mgr = new QuillonMgr(c->szCertPath, c->szReserved1, c->szReserved2);  // starts the project
    PyraRunReached(PyraRunMoment::Made);
    const PyraModuleConfig& kept = *g_config;
    mgr->setQuillonEnabled(kept.connectionEnabled);
    mgr->setFcsUrl(kept.cloudUrl.c_str());
    if (!kept.deviceToken.empty())
        mgr->setDeviceToken(reinterpret_cast<const char*>(kept.deviceToken.data()),
                            static_cast<int>(kept.deviceToken.size()));
    mgr->reservedText1 = kept.reservedText1;
    mgr->reservedText2 = kept.reservedText2;
    PyraStartRun(mgr);
}

void CreateStatusReporter()
{
    if (PyraStatusReporter() == nullptr)
        PyraSetStatusReporter(new PyraSdkStatusMgr());
}

// The status thread and the first event of the state machine start only
// together with a new host agent, so the first report reaches the host.
// False when a thread could not be started.
bool StartAgent(const char* certPath)
{
    if (PyraAgent() != nullptr)
        return true;
    PyraSdkInterface* agent = new PyraSdkInterface();
    if (agent->CreateNewThread("PyraConnctedSdkT", nullptr) != 0) {
        delete agent;
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(g_agentLock);
        PyraSetAgent(agent);
    }
    PyraSdkStatusMgr* reporter = PyraStatusReporter();
    if (reporter != nullptr) {
        reporter->setCertificatePath(certPath);
        if (reporter->CreateNewThread("PYRA_SDK_STATUS", nullptr) != 0)
            return false;
    }
    PyraProject().sendEvent(QUILLN_READ_CS_DB_EVENT, std::string());
    return true;
}

void StopStatusReporter()
{
    PyraSdkStatusMgr* reporter = PyraStatusReporter();
    if (reporter == nullptr)
        return;
    reporter->exitThread();
    reporter->WaitForThreadToExit();
}

// The run ends first: the host's calls find none from here on, and those
// under way let go before the manager goes. (None of them waits for what
// DeInit does next: inside a callback of the library a call never waits,
// and a host thread's close waits for its object outside its hold.) The
// manager's destructor joins the project thread first, so nothing runs on
// the cloud manager while it is destroyed.
void DestroyCloudManager() { delete PyraEndRun(); }
// Stops and frees every singleton that exists; in Init's or DeInit's turn.
void TearDown()
{
    PyraSdkInterface* agent;
    {
        std::unique_lock<std::mutex> hold(g_agentLock);
        agent = PyraAgent();
        PyraSetAgent(nullptr);
        g_agentIdle.wait(hold, [] { return g_agentUsers == 0; });
    }
    if (agent != nullptr) {
        agent->exitThread();
        agent->WaitForThreadToExit();
    }
    StopStatusReporter();
    DestroyCloudManager();
    delete agent;
    delete PyraStatusReporter();
    PyraSetStatusReporter(nullptr);
    g_config.reset();
    if (g_beforeLogStop != nullptr)
        g_beforeLogStop();
    // Waits for the log lines in progress; no lock of the library held.
    PyraSdk_sub* logger = PyraLogger();
    PyraSetLogger(nullptr);
    delete logger;
    PyraSetHostCallbacks(PyraHostCallbacks());
    Wrapper_SetGetTimeOfDayCallback(nullptr);
    ForgetProxyOptions();
    g_pyraInitDone = 0;
}
}  // namespace

bool PyraKeptToken::assign(const unsigned char* bytes, int len)
{
    clear();
    if (bytes == nullptr || len < 1 || len > kPyraMaxDeviceToken)
        return false;
    memcpy(m_bytes, bytes, static_cast<size_t>(len));
    m_size = static_cast<size_t>(len);
    return true;
}

void PyraKeptToken::clear()
{
    OPENSSL_cleanse(m_bytes, sizeof m_bytes);
    m_size = 0;
}

const PyraModuleConfig* PyraCurrentConfig() { return g_config.get(); }
void PyraSetBeforeLogStopHook(void (*hook)()) { g_beforeLogStop = hook; }
bool PyraProxyOptions(PYRASDK_PROXY_OPTIONS_STRUCT& out)
{
    PyraLock hold(g_proxyLock);
    if (g_proxySet)
        out = g_proxyOptions;
    return g_proxySet;
}

namespace {
// Init and DeInit replace the logger and the host's callbacks, which waits
// for every log callback in progress, and join the library's threads, on
// which the host's callbacks run. Called from any host callback (log,
// clock, apply, retrieve, a channel's factory, disposer or handler, on any
// thread), they would wait for themselves for good, so they are refused
// (with one log line, unless that line's own callback calls again).
bool RefusedInHostCallback(const char* name)
{
    static thread_local bool refusing = false;
    const char* callback = PyraHostCallbackOfThread();
    if (callback == nullptr)
        return false;
    if (!refusing && PyraLogWanted(PYRA_LOG_ERROR)) {
        // Straight to the log callback: the logger's gate is taken before
        // the callback's, never inside it. Its level is asked as every
        // line's is.
        refusing = true;
        const std::string line = std::string(name) + ": called from the host's " + callback + " callback, refused.";
        PyraCallHostLog(PYRA_LOG_ERROR, line.c_str(), static_cast<int>(line.size()));
        refusing = false;
    }
    return true;
}
}  // namespace

PYRA_EXPORT int PyraConnected_Init(const PYRASDK_MODULE_CONFIG_STRUCT* pConfig)
{
    if (RefusedInHostCallback("PyraConnected_Init"))
        return kInitFailed;
    ApiTurn turn;
    if (g_pyraInitDone) {
        PYRA_LOG(PYRA_LOG_NOTICE, "PyraConnected_Init: init already completed.");
        return 0;
    }
    const std::string reason = RejectReason(pConfig);
    if (!reason.empty()) {
        PYRA_LOG(PYRA_LOG_ERROR, "%s", reason.c_str());
        return kInitRejected;
    }
    StoreCallbacks(pConfig);
    // The hub layer stamps its wall-clock times with the host's clock too.
    Wrapper_SetGetTimeOfDayCallback(pConfig->pGetTimeOfDayFun != nullptr ? HubTimeOfDay : nullptr);
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnected_Init: %s gettimeofday function enabled",
             pConfig->pGetTimeOfDayFun != nullptr ? "override" : "default");
    CreateLogger(pConfig->nLogLevel);
    PYRA_LOG(PYRA_LOG_NOTICE, "PyraConnected_Init: PYRA_SDK_CURRENT_VERSION [%s]", kPyraSdkVersion);
    KeepConfig(pConfig);
    CreateCloudManager(pConfig);
    CreateStatusReporter();
    if (!QllnStMachProRunning() || !StartAgent(pConfig->szCertPath)) {
        // Nothing half-started stays behind: a later Init starts afresh.
        PYRA_LOG(PYRA_LOG_ERROR, "PyraConnected_Init: the library's threads could not be started.");
        TearDown();
        return kInitFailed;
    }
    g_pyraInitDone = 1;
    return 0;
}

namespace {
// An exported call's use of the singletons: while one lasts, DeInit waits
// before tearing anything down. Without an agent (before Init, after or
// during DeInit) there is nothing to use and agent() is null. The
// singletons are created before the agent is set and torn down after it is
// cleared, so with an agent every one of them exists.
class AgentUse {
public:
    AgentUse()
    {
        std::lock_guard<std::mutex> hold(g_agentLock);
        m_agent = PyraAgent();
        if (m_agent != nullptr)
            ++g_agentUsers;
    }
    ~AgentUse()
    {
        if (m_agent == nullptr)
            return;
        std::lock_guard<std::mutex> hold(g_agentLock);
        if (--g_agentUsers == 0)
            g_agentIdle.notify_all();
    }
    AgentUse(const AgentUse&) = delete;
    AgentUse& operator=(const AgentUse&) = delete;
    PyraSdkInterface* agent() const { return m_agent; }

private:
    PyraSdkInterface* m_agent;
};
}  // namespace

PYRA_EXPORT int PyraConnected_Event(const char* payload, int payloadSize)
{
    int size = payload != nullptr && payloadSize > 0 ? payloadSize : 0;
    // The host's text is delimited by its length only.
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnected_Event: payloadSize: %d, payload %.*s'", payloadSize, size,
             size > 0 ? payload : "");
    AgentUse use;
    if (use.agent() == nullptr)
        return -1;
    PYRA_LOG(PYRA_LOG_DEBUG, "PyraConnected_Event %d", PYRA_REQ_HOST_EVENT);
    use.agent()->PyraConnected_Event(size > 0 ? payload : nullptr, size);
    return 0;
}

PYRA_EXPORT int PyraConnected_DeInit(void)
{
    if (RefusedInHostCallback("PyraConnected_DeInit"))
        return -1;
    ApiTurn turn;
    TearDown();
    return 0;
}

PYRA_EXPORT int PyraConnected_SetProxyOptions(const PYRASDK_PROXY_OPTIONS_STRUCT* p)
{
    if (p == nullptr || (p->szProxyHost[0] == '\0' && p->nProxyPort == 0 && p->szProxyUserName[0] == '\0' &&
                         p->szProxyPassword[0] == '\0'))
        return -1;
    PYRASDK_PROXY_OPTIONS_STRUCT copy;
    memset(&copy, 0, sizeof copy);
    auto text = [](char* dst, const char* src) {
        size_t n = strnlen(src, 255);
        memcpy(dst, src, n);
        dst[n] = '\0';
    };
    text(copy.szProxyHost, p->szProxyHost);
    text(copy.szProxyUserName, p->szProxyUserName);
    text(copy.szProxyPassword, p->szProxyPassword);
    copy.nProxyPort = p->nProxyPort;
    PyraLock hold(g_proxyLock);
    g_proxyOptions = copy;
    g_proxySet = true;
    return 0;
}

namespace {
// One debugging command: whether it acted. One that uses the singletons
// runs only while an AgentUse holds them (else it fails).
struct CommandRow {
    const char* member;
    bool usesSingletons;
    bool (*act)(const Json::Value& value);
};

bool SetDebugLevel(const Json::Value& v)
{
    PyraSdk_sub* logger = PyraLogger();
    return v.isInt() && logger != nullptr && logger->set_PyraLogLevel(v.asInt());
}

bool DumpStateMachine(const Json::Value&)
{
    QllnStMachProDumpPara();
    return true;
}

bool SetStatusReporterLevel(const Json::Value& v)
{
    PyraSdkStatusMgr* reporter = PyraStatusReporter();
    if (!v.isInt() || reporter == nullptr)
        return false;
    reporter->setDebugLevel(v.asInt());
    return true;
}

bool SendStateMachineEvent(const Json::Value& v)
{
    if (!v.isInt())
        return false;
    PyraProject().sendEvent(v.asInt(), std::string());
    return true;
}

// Whether the transport has a channel of that Cid; acts when there is a
// transport to ask.
bool SlotDeviceCombiInfo(const Json::Value& v)
{
    PyraRunHold run;
    if (!v.isString() || run.mgr() == nullptr)
        return false;
    const std::string cid = v.asString();
    bool exists = false;
    const bool asked = run.mgr()->withTransport([&](LumaflowTransport& t) { exists = t.ChannelExists(cid); });
    if (asked)
        PYRA_LOG(PYRA_LOG_NOTICE, "PyraSdkCommandHandler: slotdeviceCombiInfo[%s] channel exists[%d].", cid.c_str(),
                 exists ? 1 : 0);
    return asked;
}

const CommandRow kCommands[] = {
    {"setdebuglevel", true, SetDebugLevel},
    {"dumpstatemachine", false, DumpStateMachine},
    {"sendstatemachineevent", true, SendStateMachineEvent},
    {"setsdkstatusmgrdebuglevel", true, SetStatusReporterLevel},
    {"slotdeviceCombiInfo", true, SlotDeviceCombiInfo},
};
}  // namespace

PYRA_EXPORT int PyraSdkCommandHandler(const char* json, int size)
{
    if (json == nullptr) {
        PYRA_LOG(PYRA_LOG_NOTICE, "PyraSdkCommandHandler: jsonstring is null.");
        return -1;
    }
    int len = size > 0 ? size : 0;
    PYRA_LOG(PYRA_LOG_INFO, "PyraSdkCommandHandler: jsonstring[%.*s], size[%d].", len, json, size);
    Json::Value root;
    if (!PyraParseJson(json, static_cast<size_t>(len), root) || !root.isObject())
        return -1;
    // The commands use the singletons: DeInit waits until they are done, and
    // without an agent they find none and fail.
    AgentUse use;
    bool acted = false;
    for (const CommandRow& row : kCommands) {
        const Json::Value* v = root.find(row.member, row.member + strlen(row.member));
        if (v != nullptr && (!row.usesSingletons || use.agent() != nullptr) && row.act(*v))
            acted = true;
    }
    return acted ? 0 : -1;
}
