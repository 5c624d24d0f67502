#include "cloud/SkyqClient.h"

#include <curl/curl.h>
#include <mutex>
#include <pthread.h>

#include "base/Log.h"
#include "cloud/SkyqBson.h"
#include "cloud/SkyqCmd.h"
#include "cloud/SkyqHttp.h"
#include "cloud/SkyqUtil.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

std::atomic<int> g_nSkyqHeartbeatInterval{0};
std::atomic<int> g_nSkyqKeyErrorCount{0};
std::atomic<int> g_bSkyqKeyError{0};
std::atomic<CmdHandler*> g_pCmdHandler{nullptr};
std::atomic<int> bSKYQ_ConnectStatus{0};
std::atomic<int> bSKYQ_DisConnected{0};

namespace {
const size_t kUrlMax = 2047;
const size_t kKeyMax = 15;
std::mutex g_textLock;
std::string g_szSkyqProxyUrl;
std::string g_szSkyqKey;

struct Worker {
    std::atomic<int> run{0};
    pthread_t thread{};
    bool started = false;
};
Worker g_registration;
Worker g_connection;

// A bson_t built by a builder and destroyed on every path.
struct Doc {
    bson_t b;
    bool live = false;
    // Initialised now, or (false) by the call that fills it.
    explicit Doc(bool init = true) : live(init) { if (init) bson_init(&b); }
    ~Doc() { if (live) bson_destroy(&b); }
};

// The reply of a transfer as a document; false when it is not well-formed.
bool ReplyDocument(const SkyqHttpReply& r, bson_t* out)
{
    bson_t view;
    if (!SkyqReplyToBson(r.body.data(), r.body.size(), &view)) {
        LnpLogError("reply is not a BSON document (%d bytes)\n", (int)r.body.size());
        return false;
    }
    bson_copy_to(&view, out);
    bson_destroy(&view);
    return true;
}

bool Post(const bson_t* doc, SkyqHttpReply* reply, const char* failText)
{
    const bool ok = SkyqHttpPost(SkyqProxyUrl(), bson_get_data(doc), doc->len, reply);
    if (!ok)
        LnpLogError(failText, reply->error.c_str());
    return ok;
}

void StartWorker(Worker& w, void* (*entry)(void*), const char* name)
{
    unsigned long t = 0;
    w.started = skyq_thread_start(entry, nullptr, name, &t);
    if (w.started)
        w.thread = (pthread_t)t;
}

void JoinWorker(Worker& w)
{
    w.run = 0;
    if (w.started)
        pthread_join(w.thread, nullptr);
    w.started = false;
}

bool RunChanged(int port, const std::string& url)
{
    return OEM_SKYQ_UrlPort() != port || url != std::string(OEM_Cloud_RegistrationUrl()).substr(0, kUrlMax);
}

// Step 6 of a run: until disabled, changed or the link was lost.
void WaitForRunEnd(int port, const std::string& url)
{
    const int passMs = SkyqGetPauses().supervisorPassMs;
    while (!g_bExit && OEM_QeltraInCloud_Enabled() && !RunChanged(port, url) && !bSKYQ_DisConnected)
        SkyqSleepMs(passMs);
    if (OEM_QeltraInCloud_Enabled())
        LnpLog("[url_port = %d][OEM_SKYQ_UrlPort() = %d][CloudRegistration_Url = %s][OEM_Cloud_RegistrationUrl() = %s]"
               "[bSKYQ_DisConnected = %d] \n",
               port, OEM_SKYQ_UrlPort(), url.c_str(), OEM_Cloud_RegistrationUrl(), bSKYQ_DisConnected.load());
}

// Step 7: until no link is online. The links of the run have been told to
// end (SkyqEndRun), so this wait is as long as a link's pass.
void WaitForLinksOff()
{
    const int passMs = SkyqGetPauses().supervisorPassMs;
    while (!g_bExit && bSKYQ_ConnectStatus)
        SkyqSleepMs(passMs);
}

void RunClient()
{
    const int port = OEM_SKYQ_UrlPort();
    const std::string url = std::string(OEM_Cloud_RegistrationUrl()).substr(0, kUrlMax);
    if (curl_global_init(CURL_GLOBAL_ALL) != 0) {
        LnpLog("curl_global_init() failed, go to CONNECT_AGAIN ");
        SkyqSleepMs(SkyqGetPauses().supervisorPassMs);
        return;
    }
    SkyqStopReset();
    g_pCmdHandler = new CmdHandler();
    StartWorker(g_connection, TcpConnectionThread, "SkyqConnect");
    StartWorker(g_registration, SKYQRegistrationThread, "SkyqRegister");
    WaitForRunEnd(port, url);
    // The workers first, so that no link of this run starts after it ended;
    // then every link of the run ends at its next pass, whatever settings
    // it started with, and a loss it reports later is not the next run's.
    Lumaro_Stop_QeltraHTTPClient();
    // The workers are gone: the supervisor's own pauses wait again (a stop
    // left standing would make its loop spin while SKYQ is off).
    SkyqStopReset();
    SkyqEndRun();
    WaitForLinksOff();
    delete g_pCmdHandler.exchange(nullptr);
}
}  // namespace

namespace {
std::mutex g_runLock;
int g_nRun = 0;
}  // namespace

int SkyqCurrentRun()
{
    std::lock_guard<std::mutex> lk(g_runLock);
    return g_nRun;
}

bool SkyqRunEnded(int run)
{
    std::lock_guard<std::mutex> lk(g_runLock);
    return run != g_nRun;
}

void SkyqEndRun()
{
    std::lock_guard<std::mutex> lk(g_runLock);
    ++g_nRun;
    bSKYQ_DisConnected = 0;
}

void SkyqNoteLinkLost(int run)
{
    std::lock_guard<std::mutex> lk(g_runLock);
    if (run == g_nRun)
        bSKYQ_DisConnected = 1;
}

std::string SkyqProxyUrl()
{
    std::lock_guard<std::mutex> lk(g_textLock);
    return g_szSkyqProxyUrl;
}

void SkyqSetPostUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lk(g_textLock);
    g_szSkyqProxyUrl = url.substr(0, kUrlMax);
}

std::string SkyqKey()
{
    std::lock_guard<std::mutex> lk(g_textLock);
    return g_szSkyqKey;
}

void SkyqSetKey(const std::string& key)
{
    std::lock_guard<std::mutex> lk(g_textLock);
    g_szSkyqKey = key.substr(0, kKeyMax);
}

int SetSKYQProxyUrl(const char* url)
{
    SkyqSetPostUrl(url ? url : "");
    return 0;
}

bool PostRegistrationRequest(const bson_t* doc, bson_t* reply)
{
    if (!doc || (int)doc->len <= 0) {
        LnpLogError("registration request failed to be built, invalid size %d\n", doc ? (int)doc->len : 0);
        return false;
    }
    if (SkyqProxyUrl().empty()) {
        LnpLogError("http cloudurl is null, needs to be set");
        return false;
    }
    SkyqHttpReply r;
    if (!Post(doc, &r, "curl_easy_perform() failed sending registration request: %s\n"))
        return false;
    if (r.contentType.find("bson") == std::string::npos) {
        LnpLogError("curl_easy_perform() failed, invalid content type returned, try a different url and port.");
        return false;
    }
    return ReplyDocument(r, reply);
}

bool PostRegistrationReply(const bson_t* doc, bson_t* reply)
{
    if (!doc) {
        LnpLogError("reply can not be null, returning");
        return false;
    }
    SkyqHttpReply r;
    if (!Post(doc, &r, "curl_easy_perform() failed on Reply: %s"))
        return false;
    return ReplyDocument(r, reply);
}

int SendSKYQHeartbeat()
{
    Doc doc;
    BuildHeartbeatBson(&doc.b);
    SkyqHttpReply r;
    if (!Post(&doc.b, &r, "curl_easy_perform() failed on heartbeat: %s"))
        return 0;
    LnpLog("Send Qeltra heartbeat successful, parsing info\r");
    Doc reply(false);
    reply.live = ReplyDocument(r, &reply.b);
    return reply.live ? parseHeartbeatResponse(&reply.b) : 0;
}

namespace {
// The three steps of a first registration after the first POST: each fills
// its document from the one before, or fails with its log line.
bool Step(bool ok, const char* failText)
{
    if (!ok)
        LnpLogError("%s", failText);
    return ok;
}

int FirstRegistration()
{
    Doc first, reply1(false), keyed(false), reply2(false);
    BuildFirstRegistrationBson(&first.b);
    if (!Step(reply1.live = PostRegistrationRequest(&first.b, &reply1.b), "failed to send registration request") ||
        !Step(keyed.live = ParseRegistrationKey(&reply1.b, &keyed.b), "failed to create reply and parse key") ||
        !Step(reply2.live = PostRegistrationReply(&keyed.b, &reply2.b), "failed to send reply"))
        return 0;
    LnpLog("\nRegistration response");
    return ParseRegistrationResponse(&reply2.b);
}

int ExhaustedRegistration()
{
    Doc doc, reply(false);
    BuildExhaustedRegistrationBson(&doc.b);
    if (!(reply.live = PostRegistrationReply(&doc.b, &reply.b)))
        return 0;
    LnpLog("\nisExhausted response");
    return ParseRegistrationResponse(&reply.b);
}

bool Running(const Worker& w) { return w.run && !SkyqStopRequested(); }
}  // namespace

int RegisterToSKYQ(bool exhausted)
{
    return exhausted ? ExhaustedRegistration() : FirstRegistration();
}

void* SKYQRegistrationThread(void*)
{
    g_registration.run = 1;
    CmdHandler* h = g_pCmdHandler.load();
    while (Running(g_registration)) {
        g_nSkyqHeartbeatInterval = 0;
        g_nSkyqKeyErrorCount = 0;
        g_bSkyqKeyError = 0;
        for (;;) {
            LnpLog("Flag exhausted = %s\n", h->IsExhausted() ? "true" : "false");
            if (RegisterToSKYQ(h->IsExhausted()) > 0)
                break;
            LnpLogError("Failed to register to skyq proxy - url %s\n", SkyqProxyUrl().c_str());
            h->SetExhausted(false);
            if (!SkyqSleepMs(SkyqGetPauses().retryDelayMs))
                return nullptr;
        }
        LnpLog("Registered to skyq proxy - url %s\n", SkyqProxyUrl().c_str());
        h->SetExhausted(false);
        while (Running(g_registration) && !h->IsExhausted() && !g_bSkyqKeyError) {
            LnpLog("HTTP Sleeping %ld seconds\n", (long)g_nSkyqHeartbeatInterval.load());
            if (!SkyqSleepMs((int64_t)g_nSkyqHeartbeatInterval * 1000))
                return nullptr;
            SendSKYQHeartbeat();
        }
        if (g_bSkyqKeyError)
            h->SetExhausted(false);
        LnpLog("HTTPProxy re-registering from %s\n", h->IsExhausted() ? "Exhausted" : "Error count exceed");
    }
    return nullptr;
}

void* TcpConnectionThread(void*)
{
    g_connection.run = 1;
    CmdHandler* h = g_pCmdHandler.load();
    while (Running(g_connection)) {
        h->BackoffSleep();
        if (!Running(g_connection))
            break;
        if (h->IsNewList() && !bSKYQ_DisConnected && h->IsTcpConnectionEstablished() == 0) {
            const int r = h->MakeTcpConnection();
            LnpLog("connection result (0 = Pass) %d\n", r);
            if (r != 0)
                h->SetBackoff(true);
        }
    }
    return nullptr;
}

void Lumaro_Stop_QeltraHTTPClient()
{
    LnpLog("Lumaro_Stop_QeltraHTTPClient begin...");
    SkyqStopRequest();
    JoinWorker(g_registration);
    JoinWorker(g_connection);
    LnpLog("Lumaro_Stop_QeltraHTTPClient end...");
}

void SKYQHttpClientLoop()
{
    while (!g_bExit) {
        if (!OEM_QeltraInCloud_Enabled()) {
            SkyqSleepMs(SkyqGetPauses().supervisorPassMs);
            continue;
        }
        RunClient();
        if (!g_bExit)
            SkyqSleepMs(SkyqGetPauses().supervisorPassMs);
    }
}

void* SKYQHttpExampleThread(void*)
{
    SKYQHttpClientLoop();
    return nullptr;
}
