// Sessions and channels over libmosquitto. Each channel runs one thread that
// alone drives its MQTT client: it connects, waits on the client's socket
// and an eventfd (new messages, close), retries with back-off, and calls
// every callback of the channel. Callbacks run without the channel's lock;
// once a channel is closing only confirmations are called, and none after
// CloseChannel returned (unless called from a channel's callback, when one
// already taken may still run: the end callback tells when none can).
//
// Nothing on the channel thread blocks for longer than a loop step: the
// name look-up runs on a helper thread the channel does not wait for when it
// closes, and its answer is what the client connects to (libmosquitto is
// given the numeric address, so it looks nothing up itself); the hub's name
// stays what the TLS hello names and what its certificate must bear. The
// connection is made without blocking, within kConnectTimeoutMs, so a close
// returns at once whatever the hub or the resolver does.
//
// A channel's end has one owner: whoever moves it from open to closing
// (CloseChannel, from any thread, or DestroySession) does the close, once;
// a later close finds it closing or gone and returns. A close joins the
// channel's thread and frees the channel, except a close from a channel's
// thread (one of its callbacks, of this channel or another), which does not
// wait: its own thread cannot join itself, and another channel's thread may
// be closing the caller's channel at that moment, each then waiting for the
// other. The channel stays in its session until the session joins that
// thread and frees it, when the session is destroyed or, once the thread
// ended, when its owner reaps the session (IoTHubClient_ReapSession, where
// a join is allowed). So no channel thread outlives DestroySession
// (unless DestroySession is called on it), however far the channel's own
// close got. Only a name look-up may: it needs nothing of the channel or the
// session and ends with the resolver's answer.
//
// No host callback, test hook or join is called while the calling thread
// holds a lock of the layer: every lock is a HubLock, which counts, and
// every call out goes through CallOut, which checks the count.
//
// Redelivery is this layer's alone: every connection gets a new MQTT client,
// so nothing libmosquitto queued outlives a connection. A message published
// but not acknowledged when a connection ends goes back to the head of the
// channel's queue and is published again on the next connection; each
// message gets one confirmation, OK on its acknowledgement or a failure once
// its time-out passed (counted from its acceptance, also while no
// connection is up), and a message confirmed as failed is never published
// again: a message whose time-out passed while it waited is confirmed failed
// instead of being published. A login renewal stops publishing and waits, a
// few seconds at most, for the acknowledgements in flight before the
// connection ends, so only what stays unacknowledged is published again.
#include "platform/iothub/IotHubClient.h"

#include "platform/iothub/IotHubLogin.h"
#include "platform/iothub/IotHubSeam.h"
#include "platform/iothub/IotHubTopics.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <thread>
#include <ctime>
#include <memory>

struct IOTHUB_MESSAGE_TAG {
    std::string payload;
    std::string type;
    std::string stype;
};

namespace {

const int kDefaultPort = 8883;
const int kDefaultKeepAliveSec = 60;
const int kDefaultMessageTimeoutSec = 60;
const size_t kDefaultRetryWindowSec = 1200;
const uint64_t kFirstBackOffMs = 1000;
const uint64_t kMaxBackOffMs = 60000;
const int kLoopWaitMs = 1000;
// One connection attempt: TCP, TLS and the broker's answer.
const uint64_t kConnectTimeoutMs = 10000;

// Set by the library's host at any time while channel threads read them.
std::atomic<IOTHUB_LOG_CALLBACK> g_log{nullptr};
std::atomic<IOTHUB_TIME_OF_DAY> g_timeOfDay{nullptr};
std::atomic<void (*)(CHANNEL_HANDLE)> g_closeHook{nullptr};
std::atomic<void (*)()> g_joinHook{nullptr};
std::once_flag g_libInit;

// Categories of the log callback: failures, and routine traces.
const int kLogError = 0;
const int kLogInfo = 1;

// How many locks of the layer this thread holds, and the call-outs (host
// callbacks, test hooks) and joins made while it held one: none is, so a
// callback that calls the layer, or a thread being joined that takes one of
// its locks, never waits for a lock its caller holds. One that is made all
// the same is told on stderr and counted (IoTHubClient_CallOutsUnderLock).
thread_local int t_hubLocks = 0;
std::atomic<int> g_callOutsUnderLock{0};

// Holds one lock of the layer for a scope, counted.
class HubLock {
public:
    explicit HubLock(std::mutex& m) : m_hold(m) { ++t_hubLocks; }
    ~HubLock() { --t_hubLocks; }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;
    // For a condition variable's wait.
    std::unique_lock<std::mutex>& held() { return m_hold; }

private:
    std::unique_lock<std::mutex> m_hold;
};

void CheckNoLockHeld(const char* what)
{
    if (t_hubLocks == 0)
        return;
    g_callOutsUnderLock.fetch_add(1);
    fprintf(stderr, "iothub: %s with %d lock(s) of the layer held\n", what, t_hubLocks);
}

// The one path of every call out of the layer.
template <typename Call>
auto CallOut(const char* what, Call call) -> decltype(call())
{
    CheckNoLockHeld(what);
    return call();
}

#define HUB_LOG(channel, category, ...)                                                       \
    do {                                                                                      \
        IOTHUB_LOG_CALLBACK log_ = g_log.load();                                              \
        const char* function_ = __func__;                                                     \
        if ((channel)->logging && log_ != nullptr)                                            \
            CallOut("the log callback",                                                       \
                    [&] { log_(category, __FILE__, function_, __LINE__, 0, __VA_ARGS__); });  \
    } while (0)

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t RandomBelow(uint64_t limit)
{
    uint64_t value = 0;
    if (limit == 0 || getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        return 0;
    return value % limit;
}

// Exponential back-off with up to half again as jitter; the shift is bounded
// so that the delay never overflows.
uint64_t BackOffMs(unsigned attempt)
{
    const uint64_t base = std::min(kMaxBackOffMs, kFirstBackOffMs << std::min(attempt, 6u));
    return base + RandomBelow(base / 2 + 1);
}

// The wall-clock time in seconds since 1970, from the host's time-of-day
// function when it set one.
int64_t WallSeconds()
{
    struct timeval tv = {0, 0};
    IOTHUB_TIME_OF_DAY timeOfDay = g_timeOfDay.load();
    if (timeOfDay == nullptr || CallOut("the time-of-day callback", [&] { return timeOfDay(&tv, nullptr); }) != 0)
        gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec);
}

// The wall-clock time of now as UTC text.
std::string UtcNow()
{
    const time_t seconds = static_cast<time_t>(WallSeconds());
    struct tm utc;
    char text[32] = "";
    if (gmtime_r(&seconds, &utc) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

struct Pending {
    IOTHUB_MESSAGE_HANDLE message;
    IOTHUB_CONFIRMATION_CALLBACK done;
    uint64_t deadlineMs;  // its time-out, from its acceptance
    uint64_t seq;         // order of acceptance
};

// A name look-up on a thread of its own: the channel waits for it only while
// it is not closing, and whichever of the two ends last frees it.
struct LookUp {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool closing = false;  // the channel waiting for it is closing
    std::string address;   // numeric; empty when the name did not resolve
};

bool IsAddress(const std::string& host)
{
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// The first address of host in numeric form, or "".
std::string LookUpAddress(const std::string& host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string address;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
        char text[INET6_ADDRSTRLEN] = "";
        if (getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            address = text;
    }
    if (found != nullptr)
        freeaddrinfo(found);
    return address;
}

// Names the hub in the TLS hello (SNI) as its handshake starts: libmosquitto
// named the address it was given.
void NameTheHub(const SSL* ssl, int where, int)
{
    if ((where & SSL_CB_HANDSHAKE_START) == 0)
        return;
    SSL* s = const_cast<SSL*>(ssl);
    const char* name = static_cast<const char*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    if (name != nullptr)
        SSL_set_tlsext_host_name(s, name);
}

// The TLS context of one connection: TLS 1.2 or later, the peer verified
// against the trusted certificates (a file or a directory) and against the
// hub's name or address. Null when it cannot be set up.
SSL_CTX* NewTlsContext(const std::string& certs, const std::string& host)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    struct stat st;
    const bool dir = certs.empty() || (stat(certs.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    const char* const caDir = certs.empty() ? "/etc/ssl/certs" : certs.c_str();
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_load_verify_locations(ctx, dir ? nullptr : certs.c_str(), dir ? caDir : nullptr) == 1;
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (ok && IsAddress(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else if (ok) {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
        SSL_CTX_set_app_data(ctx, const_cast<char*>(host.c_str()));
        SSL_CTX_set_info_callback(ctx, NameTheHub);
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The ends of channels (one owner of each channel's end). A channel is
// open until someone takes its close: CloseChannel of the host, a callback
// of the channel closing its own channel, or DestroySession; whoever moves it
// to closing does the close, once, and every later close finds it closing
// (or gone) and returns. It stays in its session's channels, findable, until
// its thread has been joined: by its closer, or, when it was closed on a
// channel's thread (which never waits for one), by the session
// (DestroySession, or IoTHubClient_ReapSession once that thread ended and
// the closer is done with it). Whoever joins the thread frees the
// channel. All of this is under g_ends, and so is the set of live handles,
// by which a close that comes after the channel was freed finds it gone.
enum class End { Open, Closing };

std::mutex& EndsLock()
{
    static std::mutex& lock = *new std::mutex;
    return lock;
}

std::set<CHANNEL_HANDLE>& LiveChannels()
{
    static std::set<CHANNEL_HANDLE>& live = *new std::set<CHANNEL_HANDLE>;
    return live;
}

// The channel whose thread this is, on a channel's thread.
thread_local CHANNEL_HANDLE t_channel = nullptr;

}  // namespace

struct IOTHUB_SESSION_TAG {
    std::string host;
    int port = kDefaultPort;
    // Under EndsLock().
    bool destroying = false;
    std::set<CHANNEL_HANDLE> channels;  // opened, thread not joined yet
    std::condition_variable changed;    // a channel left channels, or its thread ended
};

struct IOTHUB_CHANNEL_TAG {
    SESSION_HANDLE session = nullptr;
    std::string host;  // the session's, for the channel's thread
    int port = kDefaultPort;
    std::string cid, key;
    // Under EndsLock().
    End end = End::Open;
    // Closed on a channel's thread (its own, or another's callback): its
    // session joins its thread.
    bool selfClosed = false;
    // Its closer is done with it: the session takes a channel closed on
    // another channel's thread only then.
    bool closeDone = false;
    bool ended = false;       // its thread ran its last step
    bool orphan = false;      // its session is gone: nothing of it is touched any more
    mosquitto* mosq = nullptr;
    int wake = -1;  // eventfd: messages queued, closing

    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool closing = false;  // set by the close's owner: the thread ends
    bool gaveUp = false;     // the retry window ended: nothing more is accepted
    // Turned on by the caller while the channel's thread reads it.
    std::atomic<bool> logging{false};
    std::thread thread;
    std::shared_ptr<LookUp> lookUp;  // the one the channel's thread waits for

    // Settings, read at each connection attempt.
    std::string trustedCerts;
    int keepAliveSec = kDefaultKeepAliveSec;
    int messageTimeoutSec = kDefaultMessageTimeoutSec;
    size_t retryWindowSec = kDefaultRetryWindowSec;
    IOTHUB_STATUS_CALLBACK status = nullptr;
    void* statusContext = nullptr;
    IOTHUB_METHOD_CALLBACK method = nullptr;
    void* methodContext = nullptr;
    IOTHUB_END_CALLBACK endCallback = nullptr;  // taken once, see TakeEndCall
    void* endContext = nullptr;

    std::deque<Pending> queue;     // accepted, not yet published (again)
    std::map<int, Pending> inFlight;  // published, waiting for PUBACK by mid
    uint64_t nextSeq = 0;

    // Channel thread only.
    int connackResult = -1;
    int lastResult = -1, lastReason = -1;
    // What libmosquitto's callbacks saw during one step of its loop. They run
    // with the client's own locks held, so the user's callbacks (which may
    // take locks of their own) are called after the step, from these.
    struct MethodCall {
        std::string name, rid, payload;
    };
    std::vector<MethodCall> calls;
    std::vector<int> acked;
};

namespace {

void Wake(CHANNEL_HANDLE ch)
{
    const uint64_t one = 1;
    if (write(ch->wake, &one, sizeof one) < 0) {
    }
}

// Reads one callback and its context of the channel; false when closing,
// after which no callback is called any more.
template <typename Callback>
bool TakeCallback(CHANNEL_HANDLE ch, Callback IOTHUB_CHANNEL_TAG::*which, void* IOTHUB_CHANNEL_TAG::*context,
                  Callback& cb, void*& ctx)
{
    HubLock hold(ch->lock);
    cb = ch->*which;
    ctx = ch->*context;
    return !ch->closing;
}

// Calls the status callback when the status changed, unless closing.
void Report(CHANNEL_HANDLE ch, int result, int reason)
{
    if (ch->lastResult == result && ch->lastReason == reason)
        return;
    ch->lastResult = result;
    ch->lastReason = reason;
    IOTHUB_STATUS_CALLBACK cb;
    void* ctx;
    if (!TakeCallback(ch, &IOTHUB_CHANNEL_TAG::status, &IOTHUB_CHANNEL_TAG::statusContext, cb, ctx))
        return;
    HUB_LOG(ch, kLogInfo, "channel %s: status result %d reason %d", ch->cid.c_str(), result, reason);
    if (cb != nullptr)
        CallOut("the status callback", [&] { cb(result, reason, ctx); });
}

void Confirm(const Pending& p, int result)
{
    if (p.done != nullptr)
        CallOut("a confirmation callback", [&] { p.done(result, p.message); });
    else
        IoTHubMessage_Destroy(p.message);
}

// Takes the pendings chosen by pick out of the channel (under its lock),
// then confirms them with result. Also while closing: what is taken here the
// close no longer finds, and CloseChannel waits for the channel's thread
// before it returns.
template <typename Pick>
void Settle(CHANNEL_HANDLE ch, int result, Pick pick)
{
    std::deque<Pending> done;
    {
        HubLock hold(ch->lock);
        pick(ch, done);
    }
    for (const Pending& p : done)
        Confirm(p, result);
}

void TakeAll(CHANNEL_HANDLE ch, std::deque<Pending>& out)
{
    for (auto& entry : ch->inFlight)
        out.push_back(entry.second);
    ch->inFlight.clear();
    out.insert(out.end(), ch->queue.begin(), ch->queue.end());
    ch->queue.clear();
}

void OnConnect(mosquitto*, void* obj, int rc)
{
    static_cast<CHANNEL_HANDLE>(obj)->connackResult = rc;
}

void OnPublish(mosquitto*, void* obj, int mid) { static_cast<CHANNEL_HANDLE>(obj)->acked.push_back(mid); }

void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg)
{
    CHANNEL_HANDLE ch = static_cast<CHANNEL_HANDLE>(obj);
    IOTHUB_CHANNEL_TAG::MethodCall call;
    if (msg->topic == nullptr || !iothub::ParseMethodTopic(msg->topic, strlen(msg->topic), call.name, call.rid))
        return;
    if (msg->payload != nullptr && msg->payloadlen > 0)
        call.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    ch->calls.push_back(std::move(call));
}

// Confirms what the broker acknowledged and answers the method calls seen in
// the last step of the client's loop, outside its callbacks.
void DeliverStep(CHANNEL_HANDLE ch)
{
    std::vector<int> acked;
    acked.swap(ch->acked);
    for (int mid : acked) {
        bool known = false;
        Settle(ch, IOTHUB_CONFIRMATION_OK, [mid, &known](CHANNEL_HANDLE c, std::deque<Pending>& out) {
            auto it = c->inFlight.find(mid);
            if (it != c->inFlight.end()) {
                known = true;
                out.push_back(it->second);
                c->inFlight.erase(it);
            }
        });
        if (!known)
            HUB_LOG(ch, kLogError, "channel %s: acknowledgement of message %d after its time-out", ch->cid.c_str(),
                    mid);
    }
    std::vector<IOTHUB_CHANNEL_TAG::MethodCall> calls;
    calls.swap(ch->calls);
    for (const IOTHUB_CHANNEL_TAG::MethodCall& call : calls) {
        IOTHUB_METHOD_CALLBACK cb;
        void* ctx;
        if (!TakeCallback(ch, &IOTHUB_CHANNEL_TAG::method, &IOTHUB_CHANNEL_TAG::methodContext, cb, ctx))
            return;
        unsigned char* answer = nullptr;
        size_t answerSize = 0;
        int status = 501;
        if (cb != nullptr)
            status = CallOut("the method callback", [&] {
                return cb(call.name.c_str(), reinterpret_cast<const unsigned char*>(call.payload.data()),
                          call.payload.size(), &answer, &answerSize, ctx);
            });
        const std::string topic = iothub::MethodAnswerTopic(status, call.rid);
        mosquitto_publish(ch->mosq, nullptr, topic.c_str(), answer != nullptr ? static_cast<int>(answerSize) : 0,
                          answer, 0, false);
        free(answer);
    }
}

// A publish that failed for want of a connection (or memory) may work later;
// any other failure refuses the message for good.
bool PublishMayWork(int rc)
{
    return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM;
}

// Publishes what is queued. libmosquitto is called without the channel's
// lock (its own locks are taken inside, and its callbacks take ours); only
// this thread reads acknowledgements, so none can come before the message is
// entered as in flight.
void PublishQueued(CHANNEL_HANDLE ch)
{
    std::deque<Pending> batch;
    {
        HubLock hold(ch->lock);
        batch.swap(ch->queue);
    }
    std::map<int, Pending> sent;
    std::deque<Pending> refused, expired;
    while (!batch.empty()) {
        Pending p = batch.front();
        if (p.deadlineMs <= NowMs()) {
            batch.pop_front();
            expired.push_back(p);  // confirmed failed: never published again
            continue;
        }
        const std::string topic = iothub::EventTopic(ch->cid, p.message->type, p.message->stype);
        int mid = 0;
        const int rc = mosquitto_publish(ch->mosq, &mid, topic.c_str(), static_cast<int>(p.message->payload.size()),
                                         p.message->payload.data(), 1, false);
        if (PublishMayWork(rc))
            break;  // not connected any more: sent after the next connect
        batch.pop_front();
        if (rc != MOSQ_ERR_SUCCESS) {
            HUB_LOG(ch, kLogError, "channel %s: message refused by the client (%s), dropped", ch->cid.c_str(),
                    mosquitto_strerror(rc));
            refused.push_back(p);
            continue;
        }
        sent[mid] = p;
    }
    for (const Pending& p : refused)
        Confirm(p, IOTHUB_CONFIRMATION_ERROR);
    for (const Pending& p : expired)
        Confirm(p, IOTHUB_CONFIRMATION_MESSAGE_TIMEOUT);
    bool closing;
    {
        HubLock hold(ch->lock);
        closing = ch->closing;
        if (!closing) {
            ch->inFlight.insert(sent.begin(), sent.end());
            ch->queue.insert(ch->queue.begin(), batch.begin(), batch.end());
        }
    }
    if (!closing)
        return;
    // Closed meanwhile: CloseChannel waits for this thread before it returns.
    for (const auto& entry : sent)
        Confirm(entry.second, IOTHUB_CONFIRMATION_BECAUSE_DESTROY);
    for (const Pending& p : batch)
        Confirm(p, IOTHUB_CONFIRMATION_BECAUSE_DESTROY);
}

// Fails what was published and not acknowledged within its time-out, on
// the wire or waiting to be published again; none of it is published again.
void ExpireMessages(CHANNEL_HANDLE ch)
{
    const uint64_t now = NowMs();
    Settle(ch, IOTHUB_CONFIRMATION_MESSAGE_TIMEOUT, [now](CHANNEL_HANDLE c, std::deque<Pending>& out) {
        for (auto it = c->inFlight.begin(); it != c->inFlight.end();) {
            if (it->second.deadlineMs <= now) {
                out.push_back(it->second);
                it = c->inFlight.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = c->queue.begin(); it != c->queue.end();) {
            if (it->deadlineMs <= now) {
                out.push_back(*it);
                it = c->queue.erase(it);
            } else {
                ++it;
            }
        }
    });
}

// A connection ended: what it left unacknowledged goes back to the head of
// the queue, in the order it was accepted, for the next connection.
void RequeueInFlight(CHANNEL_HANDLE ch)
{
    HubLock hold(ch->lock);
    std::vector<Pending> back;
    for (auto& entry : ch->inFlight)
        back.push_back(entry.second);
    ch->inFlight.clear();
    std::sort(back.begin(), back.end(), [](const Pending& a, const Pending& b) { return a.seq < b.seq; });
    ch->queue.insert(ch->queue.begin(), back.begin(), back.end());
}

bool Closing(CHANNEL_HANDLE ch)
{
    HubLock hold(ch->lock);
    return ch->closing;
}

bool NothingInFlight(CHANNEL_HANDLE ch)
{
    HubLock hold(ch->lock);
    return ch->inFlight.empty();
}

// A new MQTT client for one connection, logging in as the channel's device
// with token as its password, with the channel's settings; null when
// libmosquitto has no memory for it or TLS cannot be set up.
mosquitto* NewClient(CHANNEL_HANDLE ch, const std::string& token, int& keepAlive)
{
    std::string certs;
    {
        HubLock hold(ch->lock);
        certs = ch->trustedCerts;
        keepAlive = ch->keepAliveSec;
    }
    SSL_CTX* tls = NewTlsContext(certs, ch->host);
    mosquitto* mosq = tls != nullptr ? mosquitto_new(ch->cid.c_str(), true, ch) : nullptr;
    // The client takes its own reference of the context, and uses it as it is.
    if (mosq != nullptr && (mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, tls) != MOSQ_ERR_SUCCESS ||
                            mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS)) {
        mosquitto_destroy(mosq);
        mosq = nullptr;
    }
    SSL_CTX_free(tls);
    if (mosq == nullptr)
        return nullptr;
    mosquitto_username_pw_set(mosq, iothub::LoginUserName(ch->host, ch->cid).c_str(), token.c_str());
    mosquitto_connect_callback_set(mosq, OnConnect);
    mosquitto_publish_callback_set(mosq, OnPublish);
    mosquitto_message_callback_set(mosq, OnMessage);
    return mosq;
}

// How long the channel thread may wait before a queued message's time-out
// passes: at most cap ms.
uint64_t UntilNextTimeOutMs(CHANNEL_HANDLE ch, uint64_t cap)
{
    uint64_t next = 0;
    {
        HubLock hold(ch->lock);
        for (const auto& entry : ch->inFlight)
            if (next == 0 || entry.second.deadlineMs < next)
                next = entry.second.deadlineMs;
        for (const Pending& p : ch->queue)
            if (next == 0 || p.deadlineMs < next)
                next = p.deadlineMs;
    }
    if (next == 0)
        return cap;
    const uint64_t now = NowMs();
    return next <= now ? 0 : std::min(cap, next - now);
}

// Looks the hub's name up on a helper thread and waits for the answer while
// the channel is open (a close ends the wait at once), failing queued
// messages as their time-outs pass: the address to connect to, or "" when
// the name does not resolve. A literal address needs no look-up. The look-up
// itself may outlast a close; it then ends on its own.
std::string ResolveHub(CHANNEL_HANDLE ch)
{
    const std::string host = ch->host;
    if (IsAddress(host))
        return host;
    std::shared_ptr<LookUp> lookUp = std::make_shared<LookUp>();
    try {
        std::thread([lookUp, host] {
            const std::string address = LookUpAddress(host);
            HubLock hold(lookUp->lock);
            lookUp->address = address;
            lookUp->finished = true;
            lookUp->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::string();  // no thread for it: try again after the back-off
    }
    {
        HubLock hold(ch->lock);
        if (ch->closing)
            return std::string();
        ch->lookUp = lookUp;
    }
    std::string address;
    for (;;) {
        ExpireMessages(ch);
        const uint64_t wait = UntilNextTimeOutMs(ch, kMaxBackOffMs);
        HubLock hold(lookUp->lock);
        if (lookUp->finished || lookUp->closing) {
            address = lookUp->address;
            break;
        }
        lookUp->done.wait_for(hold.held(), std::chrono::milliseconds(wait));
    }
    HubLock hold(ch->lock);
    ch->lookUp.reset();
    return ch->closing ? std::string() : address;
}

// Before the broker accepted the connection: true when the socket reports
// a failed TCP connection or a hang-up.
bool SocketFailed(int fd, short revents)
{
    if (revents & (POLLERR | POLLHUP))
        return true;
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0;
}

// One connection: connect without blocking, within kConnectTimeoutMs, wait
// for the broker's answer, then serve until the connection ends, the channel
// closes or its login token is due for renewal (renewing: nothing more is
// published, the acknowledgements in flight are waited for, at most
// kRenewGraceSec, then a new connection follows at once, and the status
// stays as it is). True when it was up.
bool RunConnection(CHANNEL_HANDLE ch, bool& renewing)
{
    renewing = false;
    int keepAlive = kDefaultKeepAliveSec;
    HUB_LOG(ch, kLogInfo, "channel %s: connecting to %s:%d", ch->cid.c_str(), ch->host.c_str(),
            ch->port);
    const std::string address = ResolveHub(ch);
    if (address.empty()) {
        if (!Closing(ch))
            Report(ch, 1, IOTHUB_REASON_NO_NETWORK);
        return false;
    }
    const int64_t issued = WallSeconds();
    std::string token = iothub::SasToken(ch->host, ch->cid, ch->key, issued + iothub::kTokenLifetimeSec);
    if (token.empty()) {
        HUB_LOG(ch, kLogError, "channel %s: its key is not base64 text", ch->cid.c_str());
        Report(ch, 1, IOTHUB_REASON_BAD_CREDENTIAL);
        return false;
    }
    ch->mosq = NewClient(ch, token, keepAlive);
    iothub::Wipe(token);
    ch->connackResult = -1;
    if (ch->mosq == nullptr ||
        mosquitto_connect_async(ch->mosq, address.c_str(), ch->port, keepAlive) != MOSQ_ERR_SUCCESS) {
        Report(ch, 1, IOTHUB_REASON_NO_NETWORK);
        mosquitto_destroy(ch->mosq);
        ch->mosq = nullptr;
        return false;
    }
    const uint64_t deadline = NowMs() + kConnectTimeoutMs;
    int64_t renewFrom = 0;
    uint64_t renewEndMs = 0;  // the grace's bound should the host's clock stand still
    bool up = false;
    bool tcpUp = false;  // the TCP connection is made; TLS and MQTT follow on reads
    while (!Closing(ch)) {
        const uint64_t now = NowMs();
        if (!up && now >= deadline) {
            HUB_LOG(ch, kLogError, "channel %s: no connection within %d ms", ch->cid.c_str(),
                    static_cast<int>(kConnectTimeoutMs));
            break;
        }
        const int fd = mosquitto_socket(ch->mosq);
        pollfd fds[2] = {{fd, POLLIN, 0}, {ch->wake, POLLIN, 0}};
        // While TLS is being set up libmosquitto may ask to write for good:
        // then only the TCP connection is waited for by writability.
        if (tcpUp ? (up && mosquitto_want_write(ch->mosq)) : true)
            fds[0].events |= POLLOUT;
        const int wait =
            static_cast<int>(UntilNextTimeOutMs(ch, up ? kLoopWaitMs : std::min<uint64_t>(kLoopWaitMs, deadline - now)));
        poll(fds, 2, wait);
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            if (read(ch->wake, &n, sizeof n) < 0) {
            }
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (!up && fds[0].revents != 0 && SocketFailed(fd, fds[0].revents))
            break;
        if (fds[0].revents != 0)
            tcpUp = true;
        if (fds[0].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))
            rc = mosquitto_loop_read(ch->mosq, 1);  // also the next step of the TLS handshake
        if (rc == MOSQ_ERR_SUCCESS && tcpUp && mosquitto_want_write(ch->mosq))
            rc = mosquitto_loop_write(ch->mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(ch->mosq);
        DeliverStep(ch);
        if (!up && ch->connackResult > 0) {
            Report(ch, 1, IOTHUB_REASON_BAD_CREDENTIAL);
            break;
        }
        if (!up && ch->connackResult == 0) {
            up = true;
            HUB_LOG(ch, kLogInfo, "channel %s: connected at %s", ch->cid.c_str(), UtcNow().c_str());
            mosquitto_subscribe(ch->mosq, nullptr, iothub::kMethodSubscription, 0);
            Report(ch, 0, IOTHUB_REASON_CONNECTION_OK);
        }
        if (rc != MOSQ_ERR_SUCCESS)
            break;
        if (up && !renewing && WallSeconds() - issued >= iothub::kTokenRenewSec) {
            HUB_LOG(ch, kLogInfo, "channel %s: renewing its login", ch->cid.c_str());
            renewing = true;
            renewFrom = WallSeconds();
            renewEndMs = NowMs() + static_cast<uint64_t>(iothub::kRenewGraceSec) * 1000;
        }
        if (renewing && (NothingInFlight(ch) || WallSeconds() - renewFrom >= iothub::kRenewGraceSec ||
                         NowMs() >= renewEndMs))
            break;
        ExpireMessages(ch);
        if (up && !renewing)
            PublishQueued(ch);
    }
    if (!up && ch->connackResult < 0 && !Closing(ch))
        Report(ch, 1, IOTHUB_REASON_NO_NETWORK);
    if (up && !renewing)
        Report(ch, 1, IOTHUB_REASON_COMMUNICATION_ERROR);
    mosquitto_disconnect(ch->mosq);
    mosquitto_destroy(ch->mosq);
    ch->mosq = nullptr;
    RequeueInFlight(ch);
    ExpireMessages(ch);
    return up;
}

// Waits ms, or less when the channel closes, failing queued messages as
// their time-outs pass; true when closing.
bool WaitOrClose(CHANNEL_HANDLE ch, uint64_t ms, bool forever = false)
{
    const uint64_t end = NowMs() + ms;
    for (;;) {
        ExpireMessages(ch);
        const uint64_t now = NowMs();
        const uint64_t left = end > now ? end - now : 0;
        const uint64_t wait = UntilNextTimeOutMs(ch, left);
        HubLock hold(ch->lock);
        if (ch->closing || (!forever && left == 0))
            return ch->closing;
        if (forever)
            ch->changed.wait(hold.held(), [ch] { return ch->closing; });
        else
            ch->changed.wait_for(hold.held(), std::chrono::milliseconds(wait), [ch] { return ch->closing; });
    }
}

void FreeChannel(CHANNEL_HANDLE ch)
{
    std::deque<Pending> rest;
    TakeAll(ch, rest);
    for (const Pending& p : rest)
        IoTHubMessage_Destroy(p.message);
    mosquitto_destroy(ch->mosq);
    close(ch->wake);
    if (!ch->key.empty())
        OPENSSL_cleanse(&ch->key[0], ch->key.size());  // freed with the channel
    delete ch;
}

// The end callback, taken once: whoever takes it tells the host that no
// callback of the channel is called any more (the channel's thread as its
// last act, or the close when that thread never started).
struct EndCall {
    IOTHUB_END_CALLBACK cb = nullptr;
    void* ctx = nullptr;
    void operator()() const
    {
        if (cb != nullptr)
            CallOut("the end callback", [this] { cb(ctx); });
    }
};

EndCall TakeEndCall(CHANNEL_HANDLE ch)
{
    HubLock hold(ch->lock);
    EndCall call{ch->endCallback, ch->endContext};
    ch->endCallback = nullptr;
    return call;
}

void ChannelThread(CHANNEL_HANDLE ch)
{
    t_channel = ch;
    uint64_t lastUp = NowMs();
    unsigned attempt = 0;
    while (!Closing(ch)) {
        bool renewing = false;
        if (RunConnection(ch, renewing)) {
            lastUp = NowMs();
            attempt = 0;
        }
        if (renewing)
            continue;
        size_t window;
        {
            HubLock hold(ch->lock);
            window = ch->retryWindowSec;
        }
        if (NowMs() - lastUp > static_cast<uint64_t>(window) * 1000) {
            // From here on a send is refused at once: nothing would send it
            // or time it out, and its confirmation would wait for the close.
            std::deque<Pending> held;
            {
                HubLock hold(ch->lock);
                ch->gaveUp = true;
                TakeAll(ch, held);
            }
            Report(ch, 1, IOTHUB_REASON_RETRY_EXPIRED);
            for (const Pending& p : held)
                Confirm(p, IOTHUB_CONFIRMATION_ERROR);
            WaitOrClose(ch, 0, true);
            break;
        }
        if (WaitOrClose(ch, BackOffMs(attempt++)))
            break;
    }
    const EndCall ended = TakeEndCall(ch);
    // The last step: from here on whoever joins this thread frees the
    // channel (once the join returned, so after the end callback below).
    // Only a channel closed from this thread whose session was destroyed
    // from it too has no one to join it: it frees itself.
    bool freeItself;
    {
        HubLock hold(EndsLock());
        ch->ended = true;
        freeItself = ch->orphan && ch->selfClosed && ch->closeDone;
        if (!ch->orphan)
            ch->session->changed.notify_all();
    }
    ended();
    if (freeItself)
        FreeChannel(ch);
}

// Starts the channel's thread the first time it is asked to work: after
// OpenChannel the caller sets its options first.
void Start(CHANNEL_HANDLE ch)
{
    HubLock hold(ch->lock);
    if (ch->started || ch->closing)
        return;
    ch->started = true;
    ch->thread = std::thread(ChannelThread, ch);
}

void JoinThread(std::thread& thread)
{
    if (!thread.joinable())
        return;
    CheckNoLockHeld("a join");
    thread.join();
}

// Takes the channels of the session closed from their own thread, all of
// them or only those whose thread ended, out of the session (under the
// lock): the caller joins their threads and frees them.
void TakeSelfClosed(SESSION_HANDLE s, bool endedOnly, std::vector<CHANNEL_HANDLE>& out)
{
    for (auto it = s->channels.begin(); it != s->channels.end();) {
        CHANNEL_HANDLE ch = *it;
        if (!ch->selfClosed || !ch->closeDone || (endedOnly && !ch->ended)) {
            ++it;
            continue;
        }
        LiveChannels().erase(ch);
        out.push_back(ch);
        it = s->channels.erase(it);
    }
}

void JoinAndFree(const std::vector<CHANNEL_HANDLE>& channels)
{
    for (CHANNEL_HANDLE ch : channels) {
        void (*hook)() = g_joinHook.load();
        if (hook != nullptr)
            CallOut("the join hook", hook);
        JoinThread(ch->thread);
        FreeChannel(ch);
    }
}

// The close of a channel its caller moved to closing: only confirmations
// are called after this starts (those of what it settles here included).
// Closed from a thread that is no channel's it joins the channel's thread,
// takes the channel out of its session and frees it; from a channel's thread
// (a callback, of this channel or another) it returns to the callback at
// once, and the session joins the thread: a callback never waits for
// another channel's thread, which may be waiting for it.
void CloseTaken(CHANNEL_HANDLE ch, bool onChannelThread)
{
    std::shared_ptr<LookUp> lookUp;
    bool started;
    {
        HubLock hold(ch->lock);
        ch->closing = true;
        lookUp = ch->lookUp;
        started = ch->started;
    }
    if (!started)
        TakeEndCall(ch)();  // no thread will: none is started once closing
    void (*hook)(CHANNEL_HANDLE) = g_closeHook.load();
    if (hook != nullptr)
        CallOut("the close hook", [&] { hook(ch); });
    ch->changed.notify_all();
    if (lookUp != nullptr) {
        HubLock hold(lookUp->lock);
        lookUp->closing = true;
        lookUp->done.notify_all();
    }
    Wake(ch);
    // Accepted messages get their confirmation now, before this returns.
    Settle(ch, IOTHUB_CONFIRMATION_BECAUSE_DESTROY, TakeAll);
    if (onChannelThread) {
        // Left to its session from here on, or, when that session was
        // destroyed from the channel's own callback and its thread has
        // ended meanwhile, to be freed here.
        bool freeNow;
        {
            HubLock hold(EndsLock());
            ch->closeDone = true;
            // A channel whose thread never started has nothing to join: it
            // ended with its close, and the next reap frees it.
            if (!started)
                ch->ended = true;
            freeNow = ch->orphan && ch->ended;
            if (!ch->orphan)
                ch->session->changed.notify_all();
        }
        if (freeNow)
            FreeChannel(ch);
        return;
    }
    JoinThread(ch->thread);  // no thread is started once closing
    {
        HubLock hold(EndsLock());
        LiveChannels().erase(ch);
        if (!ch->orphan) {
            ch->session->channels.erase(ch);
            ch->session->changed.notify_all();
        }
    }
    FreeChannel(ch);
}

// Moves an open channel to closing (under the lock): true when the caller
// does its close; deferJoin when its session is to join its thread.
bool TakeClose(CHANNEL_HANDLE ch, bool deferJoin)
{
    if (ch->end != End::Open)
        return false;
    ch->end = End::Closing;
    ch->selfClosed = deferJoin;
    // Joining the closer's own thread waits for its close; another's must
    // say when it is done.
    ch->closeDone = !deferJoin || t_channel == ch;
    return true;
}

// "host", "host:port", an IPv6 literal alone or as "[address]" or
// "[address]:port".
bool ParseHost(const char* uri, std::string& host, int& port)
{
    if (uri == nullptr || *uri == '\0')
        return false;
    std::string text(uri);
    port = kDefaultPort;
    std::string portText;
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            portText = rest.substr(1);
            if (portText.empty())
                return false;
        }
        text = text.substr(1, close - 1);
    } else {
        const size_t colon = text.find(':');
        // More than one colon: an IPv6 address without a port.
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            portText = text.substr(colon + 1);
            if (portText.empty())
                return false;
            text.resize(colon);
        }
    }
    if (!portText.empty()) {
        char* end = nullptr;
        const long p = strtol(portText.c_str(), &end, 10);
        if (end == portText.c_str() || *end != '\0' || p <= 0 || p > 65535)
            return false;
        port = static_cast<int>(p);
    }
    host = text;
    return !host.empty();
}

}  // namespace

extern "C" {

SESSION_HANDLE CreateSession(const char* uri)
{
    std::call_once(g_libInit, [] { mosquitto_lib_init(); });
    std::string host;
    int port = kDefaultPort;
    if (!ParseHost(uri, host, port))
        return nullptr;
    SESSION_HANDLE s = new IOTHUB_SESSION_TAG;
    s->host = host;
    s->port = port;
    return s;
}

void DestroySession(SESSION_HANDLE session)
{
    if (session == nullptr)
        return;
    std::vector<std::pair<CHANNEL_HANDLE, bool>> taken;  // and whether on its own thread
    {
        HubLock hold(EndsLock());
        session->destroying = true;
        for (CHANNEL_HANDLE ch : session->channels)
            if (TakeClose(ch, t_channel == ch))
                taken.emplace_back(ch, ch->selfClosed);
    }
    for (const auto& entry : taken)
        CloseTaken(entry.first, entry.second);
    // What is left was closed from its own thread (this session joins it),
    // or is being closed by a CloseChannel on another thread (which takes it
    // out when it joined it).
    for (;;) {
        std::vector<CHANNEL_HANDLE> joining;
        {
            HubLock hold(EndsLock());
            for (;;) {
                // The channel whose callback this is cannot be waited for:
                // it is left to end after the callback, and touches nothing
                // of the session's any more.
                if (t_channel != nullptr && session->channels.erase(t_channel) != 0) {
                    t_channel->orphan = true;
                    if (t_channel->selfClosed) {
                        LiveChannels().erase(t_channel);
                        t_channel->thread.detach();  // it frees its channel as it ends
                    }
                }
                TakeSelfClosed(session, false, joining);
                if (!joining.empty() || session->channels.empty())
                    break;
                session->changed.wait(hold.held());
            }
        }
        if (joining.empty())
            break;
        JoinAndFree(joining);
    }
    delete session;
}

CHANNEL_HANDLE OpenChannel(const char* cid, const char* key, SESSION_HANDLE session, const char*)
{
    if (cid == nullptr || *cid == '\0' || key == nullptr || session == nullptr)
        return nullptr;
    CHANNEL_HANDLE ch = new IOTHUB_CHANNEL_TAG;
    ch->session = session;
    ch->host = session->host;
    ch->port = session->port;
    ch->cid = cid;
    ch->key = key;
    ch->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool opened = false;
    {
        HubLock hold(EndsLock());
        if (ch->wake >= 0 && !session->destroying) {
            session->channels.insert(ch);
            LiveChannels().insert(ch);
            opened = true;
        }
    }
    if (!opened) {
        FreeChannel(ch);
        return nullptr;
    }
    return ch;
}

void CloseChannel(CHANNEL_HANDLE ch)
{
    if (ch == nullptr)
        return;
    {
        HubLock hold(EndsLock());
        if (LiveChannels().count(ch) == 0 || !TakeClose(ch, t_channel != nullptr))
            return;  // closed already, or being closed by someone else
    }
    CloseTaken(ch, t_channel != nullptr);
}

void IoTHubClient_CloseChannelLater(CHANNEL_HANDLE ch)
{
    if (ch == nullptr)
        return;
    {
        HubLock hold(EndsLock());
        if (LiveChannels().count(ch) == 0 || !TakeClose(ch, true))
            return;  // closed already, or being closed by someone else
    }
    CloseTaken(ch, true);
}

int IoTHubClient_SetChannelEndCallback(CHANNEL_HANDLE ch, IOTHUB_END_CALLBACK cb, void* context)
{
    if (ch == nullptr)
        return 1;
    HubLock hold(ch->lock);
    if (ch->started || ch->closing)
        return 1;
    ch->endCallback = cb;
    ch->endContext = context;
    return 0;
}

int IoTHubClient_OnChannelThread(void) { return t_channel != nullptr ? 1 : 0; }

void IoTHubClient_ReapSession(SESSION_HANDLE session)
{
    if (session == nullptr)
        return;
    std::vector<CHANNEL_HANDLE> ended;
    {
        HubLock hold(EndsLock());
        TakeSelfClosed(session, true, ended);
    }
    JoinAndFree(ended);
}

int IoTHubClient_SetDeviceMethodCallback(CHANNEL_HANDLE ch, IOTHUB_METHOD_CALLBACK cb, void* context)
{
    if (ch == nullptr)
        return 1;
    {
        HubLock hold(ch->lock);
        ch->method = cb;
        ch->methodContext = context;
    }
    Start(ch);
    return 0;
}

int IoTHubClient_SetConnectionStatusCallback(CHANNEL_HANDLE ch, IOTHUB_STATUS_CALLBACK cb, void* context)
{
    if (ch == nullptr)
        return 1;
    HubLock hold(ch->lock);
    ch->status = cb;
    ch->statusContext = context;
    return 0;
}

int SendMessageToChannelWithProperties(CHANNEL_HANDLE ch, const char* payload, const char* type, const char* stype,
                                       IOTHUB_CONFIRMATION_CALLBACK cb)
{
    if (ch == nullptr || payload == nullptr)
        return 1;
    IOTHUB_MESSAGE_HANDLE m = new IOTHUB_MESSAGE_TAG;
    m->payload = payload;
    m->type = type != nullptr ? type : "";
    m->stype = stype != nullptr ? stype : "";
    bool gaveUp;
    {
        HubLock hold(ch->lock);
        gaveUp = ch->gaveUp;
        if (ch->closing || gaveUp) {
            delete m;
            m = nullptr;
        } else {
            const uint64_t deadline = NowMs() + static_cast<uint64_t>(ch->messageTimeoutSec) * 1000;
            ch->queue.push_back(Pending{m, cb, deadline, ch->nextSeq++});
        }
    }
    if (m == nullptr) {
        if (gaveUp)
            HUB_LOG(ch, kLogError, "channel %s: its retry window ended, message refused", ch->cid.c_str());
        return 1;
    }
    Start(ch);
    Wake(ch);
    return 0;
}

void SetIotLoggingOn(CHANNEL_HANDLE ch)
{
    if (ch == nullptr)
        return;
    ch->logging.store(true);
}

void SetLoggingCallback(IOTHUB_LOG_CALLBACK cb)
{
    g_log.store(cb);
}

int IoTHubClient_SetOption(CHANNEL_HANDLE ch, const char* name, const void* value)
{
    if (ch == nullptr || name == nullptr || value == nullptr)
        return 1;
    const std::string option(name);
    const int* number = static_cast<const int*>(value);
    bool taken = true;
    {
        HubLock hold(ch->lock);
        if (option == "c2d_keep_alive_freq_secs" && *number > 0)
            ch->keepAliveSec = *number;
        else if (option == "message_timeout_secs" && *number > 0)
            ch->messageTimeoutSec = *number;
        else if (option == "TrustedCerts")
            ch->trustedCerts = static_cast<const char*>(value);
        else
            taken = option == "tls_version" && *number == 12;  // what every channel speaks
    }
    // "proxy_data" among the refused: this client connects directly only.
    if (!taken)
        HUB_LOG(ch, kLogError, "channel %s: option %s refused", ch->cid.c_str(), name);
    return taken ? 0 : 1;
}

int IoTHubClient_SetRetryPolicy(CHANNEL_HANDLE ch, int, size_t timeoutSec)
{
    if (ch == nullptr)
        return 1;
    HubLock hold(ch->lock);
    ch->retryWindowSec = timeoutSec;
    return 0;
}

void IoTHubClient_SetGetTimeOfDayCallback(IOTHUB_TIME_OF_DAY fn)
{
    g_timeOfDay.store(fn);
}

void IoTHubClient_SetCloseHook(void (*hook)(CHANNEL_HANDLE))
{
    g_closeHook.store(hook);
}

void IoTHubClient_SetJoinHook(void (*hook)(void))
{
    g_joinHook.store(hook);
}

int IoTHubClient_CallOutsUnderLock(void)
{
    return g_callOutsUnderLock.load();
}

void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE message)
{
    delete message;
}

IOTHUB_CONTENT_TYPE IoTHubMessage_GetContentType(IOTHUB_MESSAGE_HANDLE message)
{
    return message != nullptr ? IOTHUB_CONTENT_STRING : IOTHUB_CONTENT_UNKNOWN;
}

const char* IoTHubMessage_GetString(IOTHUB_MESSAGE_HANDLE message)
{
    return message != nullptr ? message->payload.c_str() : nullptr;
}

int IoTHubMessage_GetByteArray(IOTHUB_MESSAGE_HANDLE message, const unsigned char** bytes, size_t* size)
{
    if (message == nullptr || bytes == nullptr || size == nullptr)
        return -1;
    *bytes = reinterpret_cast<const unsigned char*>(message->payload.data());
    *size = message->payload.size();
    return 0;
}

}  // extern "C"
