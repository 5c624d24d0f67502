#include "PyraSdkStub.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "pyrasdk/include/PyraSdk.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
PyraSdkStubRecord g_record;
int g_initResult = 0;
PyraSdkTextFun g_apply = nullptr;
PyraSdkTextFun g_retrieve = nullptr;
const unsigned char* g_hostToken = nullptr;
size_t g_hostTokenLen = 0;
std::function<void()> g_duringDeInit;

std::string Text(const char* s) { return s ? s : ""; }

int CallHost(PyraSdkTextFun fn, const std::string& text)
{
    if (!fn)
        return -100;
    return fn(text.c_str(), static_cast<int>(text.size()));
}

template <class Pred>
bool WaitFor(std::chrono::milliseconds limit, Pred pred)
{
    std::unique_lock<std::mutex> g(g_lock);
    return g_changed.wait_for(g, limit, pred);
}

}  // namespace

void PyraSdkStubReset(int initResult)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_record = PyraSdkStubRecord();
    g_initResult = initResult;
    g_apply = g_retrieve = nullptr;
    g_hostToken = nullptr;
    g_hostTokenLen = 0;
    g_duringDeInit = nullptr;
}

void PyraSdkStubDuringNextDeInit(std::function<void()> push)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_duringDeInit = std::move(push);
}

void PyraSdkStubSetInitResult(int initResult)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_initResult = initResult;
}

PyraSdkStubRecord PyraSdkStubSnapshot()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_record;
}

bool PyraSdkStubWaitEvents(size_t n, std::chrono::milliseconds limit)
{
    return WaitFor(limit, [n] { return g_record.events.size() >= n; });
}

bool PyraSdkStubWaitInits(int n, std::chrono::milliseconds limit)
{
    return WaitFor(limit, [n] { return g_record.inits >= n; });
}

int PyraSdkStubApply(const std::string& text)
{
    PyraSdkTextFun fn;
    {
        std::lock_guard<std::mutex> g(g_lock);
        fn = g_record.running ? g_apply : nullptr;
    }
    return CallHost(fn, text);
}

int PyraSdkStubRetrieve(const std::string& text)
{
    PyraSdkTextFun fn;
    {
        std::lock_guard<std::mutex> g(g_lock);
        fn = g_record.running ? g_retrieve : nullptr;
    }
    return CallHost(fn, text);
}

std::string PyraSdkStubHostTokenBufferNow()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_hostToken == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>(g_hostToken), g_hostTokenLen);
}

int PyraConnected_Init(const PYRASDK_MODULE_CONFIG_STRUCT* c)
{
    std::lock_guard<std::mutex> g(g_lock);
    ++g_record.inits;
    g_changed.notify_all();
    if (c) {
        g_hostToken = c->szDeviceToken;
        g_hostTokenLen = c->nDeviceTokenLen > 0 ? static_cast<size_t>(c->nDeviceTokenLen) : 0;
    }
    if (g_initResult != 0 || !c)
        return g_initResult ? g_initResult : -2;
    PyraSdkStubConfig cfg;
    cfg.url = Text(c->szCloudUrl);
    cfg.certPath = Text(c->szCertPath);
    if (c->szDeviceToken && c->nDeviceTokenLen > 0)
        cfg.token.assign(reinterpret_cast<const char*>(c->szDeviceToken), static_cast<size_t>(c->nDeviceTokenLen));
    cfg.logLevel = c->nLogLevel;
    cfg.quillonEnabled = c->bQuillonEnabled;
    cfg.callbacksSet = c->pApplyFun && c->pRetrieveFun && c->pLogFun;
    g_record.configs.push_back(cfg);
    g_record.running = true;
    g_apply = c->pApplyFun;
    g_retrieve = c->pRetrieveFun;
    return 0;
}

int PyraConnected_Event(const char* payload, int payloadSize)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_record.running) {
        ++g_record.eventsWhileStopped;
        return -1;
    }
    g_record.events.emplace_back(payload, static_cast<size_t>(payloadSize));
    g_changed.notify_all();
    return 0;
}

int PyraConnected_DeInit(void)
{
    std::function<void()> push;
    {
        std::lock_guard<std::mutex> g(g_lock);
        push.swap(g_duringDeInit);
    }
    if (push)
        push();
    std::lock_guard<std::mutex> g(g_lock);
    ++g_record.deinits;
    g_record.running = false;
    g_apply = g_retrieve = nullptr;
    g_changed.notify_all();
    return 0;
}

int PyraConnected_SetProxyOptions(const PYRASDK_PROXY_OPTIONS_STRUCT* p) { return p ? 0 : -1; }

int PyraSdkCommandHandler(const char*, int) { return -1; }
