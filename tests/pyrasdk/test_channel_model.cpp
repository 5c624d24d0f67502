// A model of a device channel object's life, driven at random against the
// library (local hub, device channels, the host's handlers, factory and
// disposer). Each step is one operation of the host, the cloud or the
// library (a registration, a close from a host thread or from a handler, a
// list of the cloud's, a recovery's answer with replace, an unregister, a
// heartbeat pass finding channels silent, the transport's end and return,
// DeInit then Init, descriptors running out, calls on the open connections),
// often while handlers are held in random pauses, and sometimes with the
// transport ending on another thread at the same time. Host threads act
// beside the driver, two at once: a close of one object (at times holding
// the host's own lock, which the host's factory takes) racing the factory's
// return of that very object (a list, or a recovery's answer with replace,
// refused for lack of descriptors at times), the library's give-backs under
// its locks (a refusal of the cloud's, an id already open) or another close,
// calls of the host (ChannelExists, a send, getTransportHandle) during DeInit
// and Init. Other host threads race the factory: one holds the host's lock
// across its close while the factory waits for that lock on the project
// thread and another host thread calls DeInit; one closes the new object
// the factory put in the host's own registry before the factory returned
// it; one closes the open object the factory returns again, as the factory
// returns (at the library's moment before it takes the object in). The
// disposer and the handlers take another lock of the host's, never held
// across a close. The host deletes an object as soon as it may:
// an ancillary one and a cloud-owned one when the host's close of it
// returned, a cloud-owned one no host thread closes in its disposer, so a
// late use meets a deleted object. The model says where
// each object is (the host's, pending, open, given back to the disposer);
// where operations race, every order of them is allowed. After every step
// the library's state must be one the model allows, and the host's
// callbacks check at every call: no object given back twice in one life,
// while its handler runs, or on a host thread closing another object; no
// handler reaching an object that went back; a host-thread close returning
// only once the object is no longer held, its handler not running and its
// disposer (when it went to one) returned, the object then the host's either
// way: a cloud-owned one the library held went to the disposer once, one the
// factory returned only after the close began is never given back or
// handed to a handler (a factory call that began before the close returned
// starts no new life); a factory call for a device only once no disposer of
// its object runs; no step that never ends (the threads' states are printed). At the end (DeInit) no object is lost, and threads and descriptors
// are where they were.
//
// PYRA_MODEL_SEED replays a seed (the test prints the one it runs);
// PYRA_MODEL_SECONDS sets how long it runs (20 by default). Seeds that
// found the races with the factory while a host-thread close still waited
// for whoever else ended its object and the library took a factory's
// return in only after the host's close: 15 (step 36: the factory waited
// for the host's lock held across a close that waited for DeInit's join of
// it), 13, 1 and 5 (steps 3, 24, 4: the factory's new object, closed by
// the host before its return, opened after the close returned), 4 and 14
// (steps 4, 39: the kept object, closed as the factory returned it, opened
// again after the close).
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHeldObjects.h"
#include "pyrasdk/PyraTransport.h"
#include "pyrasdk/include/PyraChannel.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/HubPeers.h"

#include "pyrasdk/LogCapture.h"
#include "tests/support/EndedMutex.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/WaitUntil.h"
#include "support/ManualClock.h"
#include "support/TempRoot.h"
#include "JsonText.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned EnvNumber(const char* name, unsigned fallback)
{
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return end != v && *end == '\0' ? static_cast<unsigned>(n) : fallback;
}

// --- The host ------------------------------------------------------------

// What a handler does at one call (named by the call's "Rid").
enum HandlerAct { kActNone, kActCloseSelf, kActCloseOther };
struct Action {
    HandlerAct pre = kActNone;   // before the driver goes on
    HandlerAct post = kActNone;  // after the pause, racing the driver's step
    PyraChannel* other = nullptr;
    int pauseMs = 0;
    bool send = false;
};

// What the host saw of one object.
struct Record {
    std::string id, cid;
    bool cloud = false;
    int lives = 0;  // registrations (ancillary) or factory returns while not held (cloud-owned)
    int back = 0;   // given to the disposer
    int backThisStep = 0;
    int inHandler = 0;
    int inDisposer = 0;
    int disposedAt = 0;  // lists begun when its disposer began
    int returns = 0;        // by the factory
    bool targeted = false;  // a close of this step's may reach it: the disposer keeps it
    // A factory call that began while a host thread's close of it was under
    // way returned it: refused, or a new life when the call began only once
    // the library's close had returned (settled by what the library holds).
    bool maybeRefused = false;
    bool gone = false;      // deleted by the host
    int closes = 0;         // host-thread closes begun
    int closesDone = 0;     // ... and returned
    // Returned by the factory, the list that called it not yet over: a
    // close beginning now may come before or after the library took it in.
    bool inFlight = false;
};

// A lock of the host's that a waiter may give up on (the timed wait of
// std::timed_mutex is one the thread checker does not see).
class TimedLock {
public:
    void lock() { try_lock_for(std::chrono::hours(24)); }
    template <typename Duration>
    bool try_lock_for(Duration d)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_changed.wait_for(hold, d, [this] { return !m_held; }))
            return false;
        m_held = true;
        return true;
    }
    void unlock()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_held = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
};

// The host's factory and disposer and the shared state of its handlers.
// Nothing here calls the library under the host's lock.
struct ModelHost {
    static ModelHost& Get()
    {
        static ModelHost& host = *new ModelHost;
        return host;
    }
    EndedMutex lock;
    // The host's own locks: one a host thread may hold across its close,
    // which the factory takes (a look-up in the host's device table); one
    // the disposer and the handlers take, never held across a close.
    TimedLock appLock;
    std::mutex disposerLock;
    bool deleteInDisposer = false;  // this step's disposer deletes the objects no close reaches
    std::map<std::string, int> factoryCalls;  // under way, by Cid
    // The run's moments of a step whose threads race the factory:
    bool runEnded = false;          // DeInit ended the run
    bool factoryWantsApp = false;   // the factory waits for the host's lock
    std::string slowReturnCid;      // the factory pauses before returning a new object of it
    std::string closeAtReturnCid;   // at the factory's return of its object, a host thread closes it
    bool returnedForClose = false;  // ... the factory returned it
    int step = 0;
    int lists = 0;  // the cloud's lists begun (the factory's calls)
    std::condition_variable_any changed;
    std::map<PyraChannel*, Record> records;
    std::map<std::string, Action> actions;  // by rid
    std::map<std::string, int> delivered;   // by rid
    std::set<std::string> entered, finished;
    std::vector<std::string> faults;
    std::set<std::string> keepCids;  // the factory returns the object it made before
    std::map<std::string, PyraChannel*> kept;
    std::map<std::string, std::vector<PyraChannel*>> madeThisStep;
    unsigned seed = 0;

    void reset()
    {
        std::lock_guard<EndedMutex> hold(lock);
        records.clear();
        actions.clear();
        delivered.clear();
        entered.clear();
        finished.clear();
        faults.clear();
        keepCids.clear();
        kept.clear();
        madeThisStep.clear();
        factoryCalls.clear();
    }
    void fault(const std::string& what)  // lock held
    {
        // At once too: a library that lost track of an object may go on to
        // use one the host deleted, and end the program.
        fprintf(stderr, "[  FAULT   ] seed %u, step %d: %s\n", seed, step, what.c_str());
        fflush(stderr);
        faults.push_back(what);
        changed.notify_all();
    }
    template <typename Pred>
    bool waitFor(Pred pred, int ms = 10000)
    {
        std::unique_lock<EndedMutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms) * WaitScale(), pred);
    }
    // A random pause of up to maxMs, on any thread.
    static void Nap(int maxMs)
    {
        thread_local std::minstd_rand random(Get().seed ^
                                             static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
        if (random() % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (static_cast<unsigned>(maxMs) * 1000 + 1)));
    }
    Record& made(PyraChannel* c, const std::string& id, const std::string& cid, bool cloud)  // lock held
    {
        Record& r = records[c];
        r = Record();
        r.id = id;
        r.cid = cid;
        r.cloud = cloud;
        return r;
    }
    static PyraChannel* Factory(const std::string& cid);
    static int Disposer(PyraChannel* c);
    // The disposer's checks as it takes c (lock held); false when c is gone.
    static bool Took(PyraChannel* c);
};

// The object a host thread is closing (CloseChannel from outside the
// library's callbacks), for the disposer's check.
thread_local PyraChannel* t_hostClosing = nullptr;

class ModelChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    void handlePayload(const std::string& payload) override;

private:
    void act(HandlerAct what, PyraChannel* other)
    {
        if (what == kActCloseSelf)
            CloseChannel();
        else if (what == kActCloseOther && other != nullptr)
            other->CloseChannel();
    }
};

void ModelChannel::handlePayload(const std::string& payload)
{
    ModelHost& host = ModelHost::Get();
    Json::Value parsed;
    PyraParseJson(payload.data(), payload.size(), parsed);
    const std::string rid = parsed.isObject() ? parsed["Rid"].asString() : std::string();
    Action action;
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        auto it = host.records.find(this);
        if (it == host.records.end() || it->second.gone) {
            host.fault("a call (" + rid + ") reached an object the host had deleted");
            return;
        }
        Record& r = it->second;
        if (r.lives > 0 && r.back >= r.lives)
            host.fault(r.id + ": a call (" + rid + ") reached its handler after the object went back");
        ++r.inHandler;
        if (++host.delivered[rid] > 1)
            host.fault(r.id + ": the call " + rid + " was delivered twice");
        auto a = host.actions.find(rid);
        if (a != host.actions.end()) {
            action = a->second;
            host.actions.erase(a);
        }
    }
    {
        std::lock_guard<std::mutex> mine(host.disposerLock);
    }
    act(action.pre, action.other);
    if (action.send)
        SendPayloadAsync(R"({"Device":{"Busy":1}})");
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        host.entered.insert(rid);
        host.changed.notify_all();
    }
    if (action.pauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(action.pauseMs));
    act(action.post, action.other);
    std::lock_guard<EndedMutex> hold(host.lock);
    --host.records[this].inHandler;
    host.finished.insert(rid);
    host.changed.notify_all();
}

// The factory's cid on its thread, for the moment it returned.
thread_local std::string t_factoryCid;

PyraChannel* ModelHost::Factory(const std::string& cid)
{
    ModelHost& host = Get();
    // The host's closes of the object it keeps, as the call begins: only a
    // call that began once every close of it returned starts a new life.
    int closesDoneAtBegin = 0;
    bool closingAtBegin = false;
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        ++host.factoryCalls[cid];
        PyraChannel* k = host.keepCids.count(cid) != 0 ? host.kept[cid] : nullptr;
        if (k != nullptr) {
            closesDoneAtBegin = host.records[k].closesDone;
            closingAtBegin = host.records[k].closesDone < host.records[k].closes;
        }
    }
    t_factoryCid = cid;
    Nap(60);
    // The host's table of its devices, under the lock a host thread may hold
    // across its close.
    std::unique_lock<TimedLock> app(host.appLock, std::defer_lock);
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        host.factoryWantsApp = true;
        host.changed.notify_all();
    }
    if (!app.try_lock_for(std::chrono::seconds(20) * WaitScale())) {
        std::lock_guard<EndedMutex> hold(host.lock);
        host.fault("the factory for " + cid +
                   " waited 20 s for the host's lock, which a host thread holds across its close");
    }
    std::unique_lock<EndedMutex> hold(host.lock);
    // A disposer that began before the cloud named the device has returned
    // (one that began since may run beside the call: a host-closed object's
    // give-back waits for no factory call).
    for (const auto& r : host.records)
        if (r.second.cid == cid && !r.second.gone && r.second.inDisposer > 0 && r.second.disposedAt < host.lists)
            host.fault("the factory for " + cid + " was called while the disposer of an object of " + cid +
                       " ran, given back before the cloud named the device");
    PyraChannel* c = nullptr;
    if (host.keepCids.count(cid) != 0 && host.kept[cid] != nullptr) {
        c = host.kept[cid];
        Record& r = host.records[c];
        // The host marks its close's begin and return a moment before the
        // library sees them, and its return here a moment before the
        // library does: where they overlap, both outcomes are allowed.
        if (r.closesDone < r.closes) {
            // A close of it is under way: refused, or taken in first and
            // given back by that close (which settles the lives).
            if (r.back >= r.lives)
                ++r.lives;
        } else if (closingAtBegin || r.closesDone != closesDoneAtBegin) {
            // A close of it returned during the call: refused, unless the
            // library's close had returned just before the call began
            // (settled once the list is over, by what the library holds).
            r.maybeRefused = true;
        } else if (r.back >= r.lives) {
            ++r.lives;  // it was the host's: a new life
        }
        ++r.returns;
    } else {
        c = new ModelChannel(cid);
        Record& r = host.made(c, cid, cid, true);
        r.returns = 1;
        if (host.keepCids.count(cid) != 0)
            host.kept[cid] = c;
        // In the host's own registry before it is returned: another host
        // thread may close it meanwhile.
        host.madeThisStep[cid].push_back(c);
        host.changed.notify_all();
        if (host.slowReturnCid == cid) {
            hold.unlock();
            thread_local std::minstd_rand random(host.seed);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
            hold.lock();
        }
        Record& now = host.records[c];
        // Closed and returned before this return: refused, it stays the
        // host's; a close under way settles the lives as it returns.
        if (now.closesDone == 0)
            now.lives = 1;
        now.inFlight = true;
        --host.factoryCalls[cid];
        return c;
    }
    host.records[c].inFlight = true;
    host.madeThisStep[cid].push_back(c);
    --host.factoryCalls[cid];
    return c;
}

// The library took in (or refused) what the factory returned for cid: the
// list that called it is over.
void ListOver(const std::string& cid)
{
    ModelHost& host = ModelHost::Get();
    std::lock_guard<EndedMutex> hold(host.lock);
    for (auto& r : host.records)
        if (r.second.cid == cid)
            r.second.inFlight = false;
}

// At the library's moment after the factory returned: a host thread closes
// the object of the armed device now, while the library has not taken it
// in yet.
void AtRunMoment(PyraRunMoment moment)
{
    if (moment != PyraRunMoment::FactoryReturned)
        return;
    ModelHost& host = ModelHost::Get();
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        if (host.closeAtReturnCid.empty() || host.closeAtReturnCid != t_factoryCid || host.returnedForClose)
            return;
        host.returnedForClose = true;
        host.changed.notify_all();
    }
    thread_local std::minstd_rand random(host.seed);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
}

int ModelHost::Disposer(PyraChannel* c)
{
    ModelHost& host = Get();
    std::lock_guard<std::mutex> mine(host.disposerLock);
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        if (!Took(c))
            return 0;
    }
    Nap(5);
    std::lock_guard<EndedMutex> hold(host.lock);
    Record& r = host.records[c];
    --r.inDisposer;
    if (host.deleteInDisposer && r.cloud && !r.targeted && host.keepCids.count(r.cid) == 0) {
        r.gone = true;
        delete c;
    }
    host.changed.notify_all();
    return 0;
}

bool ModelHost::Took(PyraChannel* c)
{
    ModelHost& host = Get();
    auto it = host.records.find(c);
    if (it == host.records.end() || it->second.gone) {
        host.fault("an object the host had deleted went to the disposer");
        return false;
    }
    Record& r = it->second;
    if (r.inHandler > 0)
        r.cloud ? host.fault(r.id + " went to the disposer while its handler ran")
                : host.fault(r.id + " (ancillary) went to the disposer while its handler ran");
    if (++r.back > r.lives) {
        char thread[16] = "";
        pthread_getname_np(pthread_self(), thread, sizeof thread);
        host.fault(r.id + " went to the disposer twice in one life (" + std::to_string(r.back) + " times in " +
                   std::to_string(r.lives) + " lives; on thread \"" + thread + "\")");
    }
    ++r.backThisStep;
    ++r.inDisposer;
    r.disposedAt = host.lists;
    if (t_hostClosing != nullptr && t_hostClosing != c) {
        auto closing = host.records.find(t_hostClosing);
        host.fault(r.id + " went to the disposer on a host thread inside its CloseChannel of " +
                   (closing != host.records.end() ? closing->second.id : std::string("another object")));
    }
    host.changed.notify_all();
    return true;
}

// The descriptors this process holds.
size_t OpenDescriptors()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++n;
        closedir(dir);
    }
    return n;
}

// What each descriptor of the process is, for a failure's message.
std::string DescriptorNames()
{
    std::string names;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const struct dirent* entry = readdir(dir)) {
            char target[256] = "";
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (n > 0)
                names += std::string(entry->d_name) + "=" + std::string(target, static_cast<size_t>(n)) + " ";
        }
        closedir(dir);
    }
    return names;
}

// --- The model -------------------------------------------------------------

// Where an ancillary object is, as a set of the states allowed.
enum : int { kHost = 1, kPending = 2, kOpen = 4, kBack = 8 };
// Seen, never allowed: still the library's, neither open nor pending.
constexpr int kSettling = 0;
std::string StatesText(int states)
{
    if (states == kSettling)
        return "still held by the library, neither open nor pending";
    std::string text;
    const std::pair<int, const char*> names[] = {
        {kHost, "the host's"}, {kPending, "pending"}, {kOpen, "open"}, {kBack, "given back to the disposer"}};
    for (const auto& n : names)
        if (states & n.first)
            text += (text.empty() ? "" : " or ") + std::string(n.second);
    return text.empty() ? "nowhere" : text;
}

constexpr int kSlots = 2;  // ancillary objects: Room1.p5 on dev-5, Room1.p6 on dev-6
constexpr int kDevices = 4;  // cloud-owned dev-1..dev-4 (dev-3 and dev-4 from a factory that keeps its object)
// A cloud-owned device's object that the factory returns in this step.
PyraChannel* const kNew = reinterpret_cast<PyraChannel*>(uintptr_t{1});

std::string SlotId(int s) { return "Room1.p" + std::to_string(5 + s); }
std::string SlotCid(int s) { return "dev-" + std::to_string(5 + s); }
std::string DevCid(int d) { return "dev-" + std::to_string(1 + d); }
// The ancillary channel id of a Cid (the Cid itself for a cloud-owned device).
std::string SlotIdOf(const std::string& cid)
{
    for (int s = 0; s < kSlots; ++s)
        if (SlotCid(s) == cid)
            return SlotId(s);
    return cid;
}

struct ModelState {
    int anc[kSlots] = {kHost, kHost};
    PyraChannel* dev[kDevices] = {nullptr, nullptr, nullptr, nullptr};  // the open object
    // The object the factory returns for each device, when it keeps one.
    PyraChannel* kept[kDevices] = {nullptr, nullptr, nullptr, nullptr};
};

enum class Kind {
    Register,        // the host registers and the cloud answers
    RefusedRegister, // the same with no descriptors left
    CloseAnc,        // the host's close (a host thread or a handler)
    Unregister,      // the cloud's unregister
    List,            // the cloud names the device (a list, or a recovery's answer with replace)
    RefusedList,     // the same with no descriptors left
    DeleteDev,       // the cloud deletes the device
    CloseDev,        // the host's close of the object (a host thread or a handler)
    HeartbeatSilent, // the heartbeat pass finds every open channel silent
    TransportEnd,    // the transport ends (a reconnection, DeInit)
    AnswerOpen,      // the cloud's answer to a registration pending
    AnswerDrop,      // the cloud refuses a registration pending
    Refused,         // a list whose factory return was refused: nothing changes
};
struct Op {
    Kind kind;
    int index = 0;  // slot or device
    bool replace = false;
    PyraChannel* object = nullptr;  // CloseDev
    bool mayBeRefused = false;      // List: a host's close of the object it returns races it
};

int ApplyAnc(int state, const Op& op)
{
    switch (op.kind) {
    case Kind::Register:
        return kOpen;
    case Kind::RefusedRegister:
        // An open connection stays. Refused, the object is pending; a
        // connection ending meanwhile may give back the few descriptors the
        // refusal needs to be missing, and the registration opens.
        return state == kOpen ? kOpen : (kPending | kOpen);
    case Kind::CloseAnc:
        return state == kBack ? kBack : kHost;
    case Kind::Unregister:
        return state == kOpen ? kPending : state;
    case Kind::AnswerOpen:
        return state == kPending ? kOpen : state;
    case Kind::AnswerDrop:
        return state == kPending ? kBack : state;
    case Kind::HeartbeatSilent:
        return state == kOpen ? kPending : state;
    case Kind::TransportEnd:
        // Pending objects stay with the host (or on the pending list of a
        // table that outlives the transport).
        return state == kOpen ? kBack : state == kPending ? (kHost | kPending) : state;
    default:
        return state;
    }
}

void Apply(ModelState& m, const Op& op)
{
    const bool anc = op.kind == Kind::Register || op.kind == Kind::RefusedRegister || op.kind == Kind::CloseAnc ||
                     op.kind == Kind::Unregister || op.kind == Kind::AnswerOpen || op.kind == Kind::AnswerDrop;
    if (anc) {
        int next = 0;
        for (int bit = 1; bit <= kBack; bit <<= 1)
            if (m.anc[op.index] & bit)
                next |= ApplyAnc(bit, op);
        m.anc[op.index] = next;
        return;
    }
    if (op.kind == Kind::HeartbeatSilent || op.kind == Kind::TransportEnd) {
        bool anyOpen = false;
        for (int s = 0; s < kSlots; ++s)
            anyOpen |= (m.anc[s] & kOpen) != 0;
        for (int d = 0; d < kDevices; ++d)
            anyOpen |= m.dev[d] != nullptr;
        if (!anyOpen && op.kind == Kind::HeartbeatSilent)
            return;  // a pass with no channel removes nothing
        for (int s = 0; s < kSlots; ++s) {
            int next = 0;
            for (int bit = 1; bit <= kBack; bit <<= 1)
                if (m.anc[s] & bit)
                    next |= ApplyAnc(bit, op);
            m.anc[s] = next;
        }
        for (int d = 0; d < kDevices; ++d)
            m.dev[d] = nullptr;
        return;
    }
    PyraChannel*& open = m.dev[op.index];
    switch (op.kind) {
    case Kind::List:
        if (op.replace || open == nullptr)
            open = m.kept[op.index] != nullptr ? m.kept[op.index] : kNew;
        break;
    case Kind::RefusedList:
        if (op.replace)
            open = nullptr;
        break;
    case Kind::DeleteDev:
        open = nullptr;
        break;
    case Kind::CloseDev:
        if (open == op.object)
            open = nullptr;
        break;
    default:
        break;
    }
}

std::string OpText(const Op& op)
{
    switch (op.kind) {
    case Kind::Register:
        return "register " + SlotId(op.index);
    case Kind::RefusedRegister:
        return "register " + SlotId(op.index) + " with no descriptors left";
    case Kind::CloseAnc:
        return "close " + SlotId(op.index);
    case Kind::Unregister:
        return "the cloud unregisters " + SlotCid(op.index);
    case Kind::List:
        return std::string(op.replace ? "a recovery's answer replaces " : "the cloud names ") + DevCid(op.index);
    case Kind::RefusedList:
        return std::string(op.replace ? "a recovery's answer replaces " : "the cloud names ") + DevCid(op.index) +
               " with no descriptors left";
    case Kind::DeleteDev:
        return "the cloud deletes " + DevCid(op.index);
    case Kind::CloseDev:
        return "close " + DevCid(op.index);
    case Kind::HeartbeatSilent:
        return "the heartbeat pass finds every channel silent";
    case Kind::TransportEnd:
        return "the transport ends";
    case Kind::AnswerOpen:
        return "the cloud answers the registration of " + SlotId(op.index);
    case Kind::AnswerDrop:
        return "the cloud refuses the registration of " + SlotId(op.index);
    case Kind::Refused:
        return "the factory's return refused";
    }
    return "?";
}

// What the library allows after a step: for each ancillary slot the states,
// for each device the open objects, over every order of the racing items.
struct Allowed {
    int anc[kSlots] = {0, 0};
    std::set<PyraChannel*> dev[kDevices];
};

Allowed EveryOrder(const ModelState& start, std::vector<std::vector<Op>> racing)
{
    Allowed allowed;
    // A list refused for lack of descriptors may also open (see ApplyAnc);
    // one whose factory return a host's close came before changes nothing.
    for (auto& item : racing)
        for (Op& op : item)
            if (op.kind == Kind::RefusedList) {
                op.kind = Kind::List;
                allowed = EveryOrder(start, racing);
                op.kind = Kind::RefusedList;
            } else if (op.kind == Kind::List && op.mayBeRefused) {
                op.kind = Kind::Refused;
                allowed = EveryOrder(start, racing);
                op.kind = Kind::List;
            }
    std::vector<size_t> order(racing.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    do {
        ModelState m = start;
        for (size_t i : order)
            for (const Op& op : racing[i])
                Apply(m, op);
        for (int s = 0; s < kSlots; ++s)
            allowed.anc[s] |= m.anc[s];
        for (int d = 0; d < kDevices; ++d)
            allowed.dev[d].insert(m.dev[d]);
    } while (std::next_permutation(order.begin(), order.end()));
    return allowed;
}

// One thread acting beside the driver, joined within a bound: one that
// hangs in a lock cannot be undone, so the program ends naming the seed.
class Beside : public BoundedThread {
public:
    Beside(const std::string& what, std::function<void()> act)
        : BoundedThread("seed " + std::to_string(ModelHost::Get().seed) + ", step " +
                            std::to_string(ModelHost::Get().step) + ": " + what,
                        150, std::move(act))
    {
    }
};

// What each thread of the process is doing: its name, its state and where
// it waits in the kernel.
std::string ThreadStates()
{
    std::string states;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return states;
    while (const struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        auto read = [](const std::string& path) {
            std::string text;
            if (FILE* f = fopen(path.c_str(), "r")) {
                char buf[512];
                size_t n = fread(buf, 1, sizeof buf - 1, f);
                text.assign(buf, n);
                fclose(f);
            }
            while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                text.pop_back();
            return text;
        };
        const std::string stat = read(task + "/stat");
        const size_t close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        states += std::string("  ") + entry->d_name + " \"" + read(task + "/comm") + "\" " + state + " " +
                  read(task + "/wchan") + "\n";
    }
    closedir(dir);
    return states;
}

// Ends the program, naming the seed and the step and what every thread
// does, when a step of the driver has not ended within a bound (a close or
// an end of the library's that never returns cannot be undone).
class Watchdog {
public:
    explicit Watchdog(unsigned seed) : m_seed(seed)
    {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> hold(m_lock);
            while (!m_stop) {
                const int step = m_step;
                if (!m_changed.wait_for(hold, std::chrono::seconds(120) * WaitScale(),
                                        [&] { return m_stop || m_step != step; })) {
                    fprintf(stderr, "FAILED: seed %u: step %d (%s) did not end (a deadlock); the threads:\n%s",
                            m_seed, m_step, m_what.c_str(), ThreadStates().c_str());
                    fflush(stderr);
                    std::_Exit(1);
                }
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }
    void step(int n, const std::string& what)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_step = n;
        m_what = what;
        m_changed.notify_all();
    }

private:
    const unsigned m_seed;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    int m_step = 0;
    std::string m_what;
    std::thread m_thread;
};

// --- The driver --------------------------------------------------------------

class ChannelModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ModelHost::Get().reset();
        ASSERT_TRUE(m_ca.ok());
        std::vector<std::pair<std::string, std::string>> users = {{"main-cid", "mainKey0"}, {"hub", "hub-key"}};
        for (int i = 1; i <= 6; ++i)
            users.push_back({"dev-" + std::to_string(i), "devKey0" + std::to_string(i)});
        m_broker.reset(new Broker(m_ca, users));
        ASSERT_TRUE(m_broker->start());
        m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
        ASSERT_TRUE(m_hub->subscribed());
        // The undefined-behaviour checker reads an object's type through a
        // pipe the first time it checks a call on an object of a new kind;
        // with the descriptors used up (WithoutDescriptors) the pipe is
        // refused and a sound object fails the check ("invalid vptr"). One
        // call on a ModelChannel through its base, here, fills its cache.
        PyraChannel* volatile checked = new ModelChannel("Room1.checked");
        EXPECT_EQ(checked->getChannelID(), "Room1.checked");
        delete checked;
        PyraChannel_Set_AddCallback(&ModelHost::Factory);
        PyraChannel_Set_RemoveCallback(&ModelHost::Disposer);
        PyraSetRunHook(&AtRunMoment);
    }
    void TearDown() override
    {
        DeInit();
        PyraSetRunHook(nullptr);
        PyraChannel_Set_AddCallback(nullptr);
        PyraChannel_Set_RemoveCallback(nullptr);
        m_hub.reset();
        ModelHost& host = ModelHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        for (auto& r : host.records)
            if (!r.second.gone && m_leaked.count(r.first) == 0)
                delete r.first;
        host.records.clear();
        host.kept.clear();
    }

    // Init as the library's start makes the manager: a manager, the run's
    // once made, its transport and main channel.
    bool Init()
    {
        if (!m_mgr) {
            m_mgr.reset(new QuillonMgr(m_ca.caCert().c_str(), nullptr, nullptr));
            PyraStartRun(m_mgr.get());
        }
        return m_mgr->hasTransport() || m_mgr->connectToQuillon("main-cid", "mainKey0", m_broker->uri()) == 0;
    }
    // DeInit as it ends the manager: the run ends (the host's calls under
    // way let go), then the manager is destroyed once the project's step
    // under way is over (its destructor joins the project thread).
    void DeInit()
    {
        PyraEndRun();
        {
            ModelHost& host = ModelHost::Get();
            std::lock_guard<EndedMutex> hold(host.lock);
            host.runEnded = true;
            host.changed.notify_all();
        }
        std::lock_guard<std::mutex> project(m_project);
        delete m_mgr.release();
    }

    // The answer to an ancillary registration of slot s.
    static std::string Answer(int s)
    {
        const std::string n = std::to_string(5 + s);
        return R"({"Devices":[{"RegistrationId":"p)" + n +
               R"(","ParentInfo":{"ProgramLocation":"Room1"},"FcsResponse":{"Status":0,"Cid":"dev-)" + n +
               R"(","Key":"devKey0)" + n + R"(","IoTHeartbeatInterval":5}}]})";
    }
    static Json::Value List(int d)
    {
        const std::string n = std::to_string(1 + d);
        return Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":[{"DeviceRegistration":{"Cid":"dev-)" + n +
                     R"(","Key":"devKey0)" + n +
                     R"(","Uri":"hub","IoTHeartbeatInterval":5},"DeviceInfo":{"Model":"Cam","Category":""}}]}})");
    }

    // Runs fn with the process's descriptors nearly all in use. The hub in
    // front of the broker runs in this process: a connection that finds no
    // descriptor there waits until the limit is back and the hub is poked
    // (a replace frees the replaced connection's descriptors, so the library
    // may open its successor meanwhile). fn runs once every connection of
    // the library's is logged in or gone from the hub.
    void WithoutDescriptors(const std::function<void()>& fn)
    {
        std::vector<std::string> cids = {"main-cid"};
        for (int i = 1; i <= 6; ++i)
            cids.push_back("dev-" + std::to_string(i));
        for (const std::string& cid : cids) {
            const bool open = cid == "main-cid" || PyraChannel::ChannelExists(SlotIdOf(cid));
            if (!OnlyNewestAtHub(cid, open ? 1 : 0) || (open && !m_broker->waitMethodsReady(cid, 10000))) {
                Fault("the connections of " + cid + " never settled at the hub");
                return;
            }
        }
        struct rlimit saved;
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) {
            fn();
            return;
        }
        const int lowest = eventfd(0, EFD_CLOEXEC);
        if (lowest >= 0)
            close(lowest);
        // Three free: the undefined-behaviour checker opens a pipe when it
        // meets an object of a kind it has not checked yet.
        struct rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest < 0 ? 0 : lowest) + 3;
        setrlimit(RLIMIT_NOFILE, &tight);
        fn();
        setrlimit(RLIMIT_NOFILE, &saved);
        m_broker->poke();
    }

    // An operation of the cloud's as the project thread runs it beside
    // DeInit: never once DeInit deleted the manager, which waits for it.
    void RunOnProject(const Op& op)
    {
        std::lock_guard<std::mutex> project(m_project);
        if (m_mgr)
            Run(op);
    }
    void Run(const Op& op)
    {
        ModelHost& host = ModelHost::Get();
        QuillonMgr& mgr = *m_mgr;
        switch (op.kind) {
        case Kind::Register:
        case Kind::RefusedRegister: {
            PyraChannel* x = m_slot[op.index];
            {
                std::lock_guard<EndedMutex> hold(host.lock);
                Record& r = host.records[x];
                if (r.back >= r.lives || (m_model.anc[op.index] & (kHost | kBack)) != 0)
                    ++r.lives;
            }
            // What OpenChannelAsync does, then the cloud's answer.
            PyraUseTransport(mgr, [&](LumaflowTransport& t) { t.AddPendingChannel(x, true); });
            const Json::Value answer = Parse(Answer(op.index));
            if (op.kind == Kind::Register)
                mgr.processADFCSRegisterResponse(answer);
            else
                WithoutDescriptors([&] { mgr.processADFCSRegisterResponse(answer); });
            break;
        }
        case Kind::CloseAnc:
            HostClose(m_slot[op.index], false);
            break;
        case Kind::Unregister:
            mgr.processADFCSUnRegister(Parse(R"({"Devices":[{"cid":")" + SlotCid(op.index) + R"("}]})"));
            break;
        case Kind::List:
            ListBegins();
            mgr.processCloudOwnedDeviceRequest(List(op.index), op.replace);
            ListOver(DevCid(op.index));
            break;
        case Kind::RefusedList: {
            ListBegins();
            const Json::Value list = List(op.index);
            WithoutDescriptors([&] { mgr.processCloudOwnedDeviceRequest(list, op.replace); });
            ListOver(DevCid(op.index));
            break;
        }
        case Kind::DeleteDev:
            mgr.deleteCloudOwnedDevice(
                Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":[")" + DevCid(op.index) + R"("]}})"));
            break;
        case Kind::CloseDev:
            HostClose(op.object, true);
            break;
        case Kind::HeartbeatSilent:
            // Every object the host has not deleted (a closed one ignores it;
            // a host thread may delete one meanwhile, under the host's lock).
            {
                std::lock_guard<EndedMutex> hold(host.lock);
                for (auto& r : host.records)
                    if (!r.second.gone)
                        r.first->unansweredHeartbeats = kPyraDeviceHeartbeatMisses;
            }
            m_clock->Advance(600000);  // every channel's heartbeat is due
            mgr.issueAncilaryHeartBeat();
            break;
        case Kind::TransportEnd:
            mgr.deleteLumaflowTransport_FN();
            if (!Init())
                Fault("the transport did not come back");
            break;
        case Kind::AnswerOpen:
            mgr.processADFCSRegisterResponse(Parse(Answer(op.index)));
            break;
        case Kind::AnswerDrop:
            mgr.processADFCSRegisterResponse(
                Parse(R"({"Devices":[{"RegistrationId":"p)" + std::to_string(5 + op.index) +
                      R"(","ParentInfo":{"ProgramLocation":"Room1"},"FcsResponse":{"Status":3,"Reason":"refused"}}]})"));
            break;
        case Kind::Refused:
            break;
        }
    }

    static void ListBegins()
    {
        ModelHost& host = ModelHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        ++host.lists;
    }

    // The host's close from a host thread (the driver or one beside it),
    // holding the host's own lock across it when app (then, with the lock
    // held, held() runs first): when it returns the object is the host's,
    // either way. Its handler does not run, the library does not hold it,
    // no disposer of it runs, and a cloud-owned object the library held
    // went to the disposer once; one the factory returned only after the
    // close began was refused and is never given back or handed to a
    // handler (a factory call that began before the close returned does
    // not start a new life). The host then deletes the object at once: its
    // ancillary one, and a cloud-owned one (one the factory keeps at random,
    // and only when no factory call for it is under way).
    void HostClose(PyraChannel* x, bool cloud, bool app = false, const std::function<void()>& held = nullptr)
    {
        ModelHost& host = ModelHost::Get();
        std::unique_lock<TimedLock> appHold(host.appLock, std::defer_lock);
        if (app)
            appHold.lock();
        if (app && held)
            held();
        // Whether the close races the factory's return of the object: the
        // library may then have refused that return (the object went back
        // only for a life it held before, if any).
        bool raced = false;
        int returnsAtBegin = 0;
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            Record& r = host.records[x];
            ++r.closes;
            raced = r.inFlight || host.factoryCalls[r.cid] > 0;
            returnsAtBegin = r.returns;
        }
        t_hostClosing = x;
        x->CloseChannel();
        t_hostClosing = nullptr;
        // What the close left, seen before the factory may take the host's
        // lock again.
        bool stillHeld = false;
        {
            PyraHeldObjects& table = PyraHeldObjects::Get();
            std::lock_guard<std::mutex> hold(table.lock());
            stillHeld = table.heldLocked(x);
        }
        std::string id;
        bool running = false, wentBack = false;
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            Record& r = host.records[x];
            id = r.id;
            running = r.inHandler > 0;
            ++r.closesDone;
            raced = raced || r.inFlight || host.factoryCalls[r.cid] > 0 || r.returns != returnsAtBegin;
            if (running)
                host.fault("the host's close of " + id + " returned while its handler ran");
            else if (r.inDisposer > 0)
                host.fault("the host's close of " + id + " returned while its disposer ran");
            else if (cloud && r.back < r.lives && !raced)
                host.fault("the host's close of " + id + " returned before the object went back (" +
                           std::to_string(r.back) + " give-backs in " + std::to_string(r.lives) + " lives)");
            else if (stillHeld)
                host.fault("the host's close of " + id + " returned while the library still holds the object");
            // The host's, either way (returned while the library took it
            // in, it was taken and given back, or refused).
            if (cloud && !running && !stillHeld)
                r.lives = r.back;
            r.maybeRefused = false;
            wentBack = r.backThisStep > 0;
            if (cloud && !running && !stillHeld && r.inDisposer == 0 && !r.gone) {
                const bool kept = host.keepCids.count(r.cid) != 0;
                if (!kept ||
                    (m_retire && m_listed.count(r.cid) == 0 && host.factoryCalls[r.cid] == 0 && !r.inFlight)) {
                    r.gone = true;
                    if (kept)
                        host.kept[r.cid] = nullptr;
                    Bury(x);
                }
            }
        }
        if (app)
            appHold.unlock();
        if (cloud)
            return;
        if (PyraChannel::ChannelExists(id))
            Fault("the host's close of " + id + " returned with its connection open");
        std::lock_guard<std::mutex> closed(m_closedLock);
        m_closedBack[x] = wentBack;
        if (running) {
            m_leaked.insert(x);  // still the library's: never deleted
        } else {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.records[x].gone = true;
            Bury(x);
        }
        m_closedSlot.insert(x);
    }

    // An object the host deleted at its close's return: its memory stays
    // until the step is over, so a late call of the library's with it is
    // seen as one (a faulty library that still uses it after the step may
    // meet the memory reused).
    void Bury(PyraChannel* x)
    {
        std::lock_guard<std::mutex> hold(m_buryLock);
        m_buried.push_back(x);
    }
    // Lets the step's buried objects go, unless a fault was seen (the
    // library may still use them).
    void FreeBuried()
    {
        std::vector<PyraChannel*> buried;
        {
            std::lock_guard<std::mutex> hold(m_buryLock);
            buried.swap(m_buried);
        }
        if (Faulted())
            return;
        for (PyraChannel* x : buried)
            delete x;
    }

    // A host thread's calls that touch the library's run: ChannelExists,
    // getTransportHandle, a send on one of objects (none of them closed in
    // this step), under the lock the disposer takes.
    static void HostCalls(const std::vector<PyraChannel*>& objects, unsigned seed)
    {
        ModelHost& host = ModelHost::Get();
        std::minstd_rand random(seed);
        const int n = 5 + static_cast<int>(random() % 20);
        for (int i = 0; i < n; ++i) {
            {
                std::lock_guard<std::mutex> mine(host.disposerLock);
                PyraChannel* x = objects.empty() ? nullptr : objects[random() % objects.size()];
                switch (random() % 4) {
                case 0:
                    PyraChannel::ChannelExists(random() % 2 == 0 ? SlotId(static_cast<int>(random() % kSlots))
                                                                 : DevCid(static_cast<int>(random() % kDevices)));
                    break;
                case 1:
                    getTransportHandle();
                    break;
                case 2:
                    if (x != nullptr)
                        x->SendPayloadAsync(R"({"Device":{"Busy":0}})");
                    break;
                default:
                    if (x != nullptr)
                        x->sendGetFullPayloadRequest();
                    break;
                }
            }
            ModelHost::Nap(2);
        }
    }

    void Fault(const std::string& what)
    {
        ModelHost& host = ModelHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        host.fault(what);
    }
    bool Faulted()
    {
        ModelHost& host = ModelHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        return !host.faults.empty();
    }

    // Whether every connection of cid but `open` of them has left the hub, so
    // a call reaches the newest.
    bool OnlyNewestAtHub(const std::string& cid, size_t open)
    {
        size_t logins = 0;
        for (const HubLogin& login : m_broker->logins().items())
            logins += login.cid == cid && login.code == 0 ? 1 : 0;
        const size_t want = logins > open ? logins - open : 0;
        return m_broker->ends().waitFor([&](const std::vector<HubEnd>& v) {
            return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const HubEnd& e) {
                       return e.cid == cid;
                   })) >= want;
        });
    }

    // A call on the open connection of cid (its handler does action) that
    // reached the handler (once it did its first part, or returned when
    // whole); "" and a fault when it never did. The hub may route a call to
    // a connection that is leaving it while the newest still subscribes (it
    // answers without a handler call): then the call is made again once the
    // hub has one connection of the device. Whoever takes the call's action
    // out of the host's table first, under its lock, settles whether the
    // call reached the handler: the handler (it goes on with the action), or
    // the driver giving the call up (the handler, should the call still come,
    // does nothing). A handler that took it is waited for however late it
    // came, and the call is not made again: its action (a close of its own
    // object, say) is under way.
    std::string Deliver(const std::string& cid, const Action& action, bool whole)
    {
        ModelHost& host = ModelHost::Get();
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string rid = "r" + std::to_string(++m_rids);
            if (!OnlyNewestAtHub(cid, 1) || !m_broker->waitMethodsReady(cid, 10000))
                break;
            {
                std::lock_guard<EndedMutex> hold(host.lock);
                host.actions[rid] = action;
            }
            m_hub->callMethod(cid, "cloud", rid, R"({"Stype":"Command","Rid":")" + rid + R"("})");
            auto reached = [&] { return (whole ? host.finished : host.entered).count(rid) != 0; };
            if (host.waitFor(reached, attempt == 0 ? 2000 : 10000))
                return rid;
            {
                std::lock_guard<EndedMutex> hold(host.lock);
                if (host.actions.erase(rid) != 0)
                    continue;  // given up: the handler has not taken it
            }
            if (host.waitFor(reached))
                return rid;
            Fault("the handler of the call " + rid + " on " + cid + " took its action and never went on");
            return std::string();
        }
        size_t logins = 0, ends = 0, refused = 0;
        for (const HubLogin& login : m_broker->logins().items()) {
            logins += login.cid == cid && login.code == 0 ? 1 : 0;
            refused += login.cid == cid && login.code != 0 ? 1 : 0;
        }
        for (const HubEnd& end : m_broker->ends().items())
            ends += end.cid == cid ? 1 : 0;
        std::string answers;
        for (const CallResult& r : m_hub->results().items())
            if (r.cid == cid)
                answers += " " + r.rid + ":" + std::to_string(r.status);
        Fault("a call on the open connection of " + cid + " never reached its handler (the library has it " +
              (PyraChannel::ChannelExists(SlotIdOf(cid)) ? "open" : "closed") + "; the hub saw " +
              std::to_string(logins) + " logins (" + std::to_string(refused) + " refused) and " + std::to_string(ends) +
              " ends; answers" + answers + ")");
        return std::string();
    }

    // The library's state for slot s (kSettling while a connection of it
    // still ends: it is neither open nor pending, and still the library's).
    int SeenAnc(int s)
    {
        const std::string id = SlotId(s);
        {
            // Closed and deleted by the host in this step: the host's (its
            // address may be a new object's by now).
            std::lock_guard<std::mutex> closed(m_closedLock);
            if (m_closedSlot.count(m_slot[s]) != 0 && m_leaked.count(m_slot[s]) == 0)
                return m_closedBack[m_slot[s]] ? kBack : kHost;
        }
        if (PyraChannel::ChannelExists(id))
            return kOpen;
        bool pending = false;
        PyraUseTransport(*m_mgr, [&](LumaflowTransport& t) { pending = t.PendingChannelExists(id); });
        if (pending)
            return kPending;
        {
            PyraHeldObjects& held = PyraHeldObjects::Get();
            std::lock_guard<std::mutex> hold(held.lock());
            if (held.heldLocked(m_slot[s]))
                return kSettling;
        }
        ModelHost& host = ModelHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        return host.records[m_slot[s]].backThisStep > 0 ? kBack : kHost;
    }
    // The open object of device d: null when none; kNew's place holder when
    // the state is not one object open or none (an object still held).
    PyraChannel* SeenDev(int d, std::string& held)
    {
        const std::string cid = DevCid(d);
        const bool open = PyraChannel::ChannelExists(cid);
        ModelHost& host = ModelHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        std::vector<PyraChannel*> holding;
        for (auto& r : host.records) {
            if (r.second.cid != cid || r.second.gone)
                continue;
            if (r.second.maybeRefused && r.second.inDisposer == 0 && !r.second.inFlight) {
                // Returned by the factory while the host closed it: refused
                // (the close's give-back was its one), or a new life when the
                // library took it after the close returned.
                PyraHeldObjects& table = PyraHeldObjects::Get();
                std::lock_guard<std::mutex> held(table.lock());
                r.second.lives = r.second.back + (table.heldLocked(r.first) ? 1 : 0);
            }
            if (r.second.back < r.second.lives)
                holding.push_back(r.first);
        }
        held = std::to_string(holding.size()) + " held, " + (open ? "open" : "not open");
        if (!open && holding.empty())
            return nullptr;
        if (open && holding.size() == 1)
            return holding[0];
        return kNew;  // never an allowed value once resolved
    }
    PyraChannel* Resolve(int d, PyraChannel* allowed)
    {
        if (allowed != kNew)
            return allowed;
        ModelHost& host = ModelHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        const auto& made = host.madeThisStep[DevCid(d)];
        return made.empty() ? nullptr : made.back();
    }

    // Waits until the library is in a state the model allows; collapses the
    // model onto it.
    void Settle(const Allowed& allowedIn)
    {
        Allowed allowed = allowedIn;
        for (int d = 0; d < kDevices; ++d) {
            std::set<PyraChannel*> resolved;
            for (PyraChannel* c : allowed.dev[d])
                resolved.insert(Resolve(d, c));
            allowed.dev[d] = resolved;
        }
        std::string why;
        int seenAnc[kSlots] = {};
        const bool settled = WaitUntil(
            [&] {
                why.clear();
                for (int s = 0; s < kSlots; ++s) {
                    const int seen = seenAnc[s] = SeenAnc(s);
                    if ((seen & allowed.anc[s]) == 0)
                        why += SlotId(s) + " is " + StatesText(seen) + ", the model allows " +
                               StatesText(allowed.anc[s]) + "; ";
                }
                for (int d = 0; d < kDevices; ++d) {
                    std::string held;
                    PyraChannel* seen = SeenDev(d, held);
                    if (allowed.dev[d].count(seen) == 0)
                        why += DevCid(d) + ": " + held + ", the model allows " +
                               (allowed.dev[d].count(nullptr) ? "none open" : "") +
                               (allowed.dev[d].size() > (allowed.dev[d].count(nullptr) ? 1u : 0u)
                                    ? (allowed.dev[d].count(nullptr) ? " or one object open" : "one object open")
                                    : "") +
                               "; ";
                }
                return why.empty();
            },
            10000);
        if (!settled) {
            Fault("the library's state after the step is none the model allows: " + why);
            return;
        }
        // An object given back to the disposer is the host's from here on.
        for (int s = 0; s < kSlots; ++s)
            m_model.anc[s] = seenAnc[s] == kBack ? kHost : seenAnc[s];
        for (int d = 0; d < kDevices; ++d) {
            std::string held;
            m_model.dev[d] = SeenDev(d, held);
        }
    }

    // Every open connection takes a call, delivered once to its handler.
    void CallEveryOpen()
    {
        for (int s = 0; s < kSlots; ++s)
            if (m_model.anc[s] == kOpen)
                Deliver(SlotCid(s), Action(), true);
        for (int d = 0; d < kDevices; ++d)
            if (m_model.dev[d] != nullptr)
                Deliver(DevCid(d), Action(), true);
    }

    // An open object of the model's, and the host's close of it.
    struct Target {
        std::string cid;
        PyraChannel* object;
        Op close;
    };

    // A close of this step's may reach x: the disposer does not delete it.
    static void Targeted(PyraChannel* x)
    {
        ModelHost& host = ModelHost::Get();
        std::lock_guard<EndedMutex> hold(host.lock);
        host.records[x].targeted = true;
    }

    // Host threads beside the driver, two at once (kind 20 to 27):
    //   20-22 one closes an open object, the other another or calls the
    //         library, while the driver names devices, ends the transport,
    //         runs the heartbeat pass, unregisters or does nothing;
    //   23-25 one closes a cloud-owned object (mostly one the factory
    //         returns again), at times holding the host's own lock, while
    //         the cloud names its device (a list or a recovery's replace,
    //         at times with no descriptors left);
    //   26    DeInit then Init while one closes and the other calls;
    //   27    the host registers an object and closes it while the cloud
    //         answers or refuses the registration.
    void HostThreadsStep(int kind, const std::function<int(int)>& pick, const std::vector<Target>& open,
                         ModelState& start, std::vector<std::vector<Op>>& racing, std::ostringstream& text,
                         std::vector<std::string>& rids)
    {
        ModelHost& host = ModelHost::Get();
        const int s = pick(kSlots);
        const Target* x = nullptr;
        const Target* y = nullptr;
        std::vector<Op> mine;
        bool deinit = false, answer = false, app = false, holdX = false;
        auto any = [&](const std::vector<const Target*>& v) {
            return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
        };
        std::vector<const Target*> all, cloud, kept;
        for (const Target& t : open) {
            all.push_back(&t);
            if (t.close.kind == Kind::CloseDev) {
                cloud.push_back(&t);
                if (host.keepCids.count(t.cid) != 0)
                    kept.push_back(&t);
            }
        }
        if (kind < 23) {
            if (!all.empty())
                x = any(all);
            if (all.size() > 1 && pick(2) == 0) {
                y = any(all);
                if (y == x)
                    y = nullptr;
            }
            app = pick(4) == 0;
            holdX = x != nullptr && pick(3) == 0;
            const int dx = x != nullptr && x->close.kind == Kind::CloseDev ? x->close.index : pick(kDevices);
            switch (pick(5)) {
            case 1:
                for (int i = 0; i < kDevices; ++i)
                    if (i == dx || pick(3) == 0)
                        mine.push_back(Op{Kind::List, i, pick(3) == 0});
                break;
            case 2:
                mine.push_back(Op{Kind::TransportEnd});
                break;
            case 3:
                mine.push_back(Op{Kind::HeartbeatSilent});
                break;
            case 4:
                mine.push_back(Op{Kind::Unregister, s});
                break;
            default:
                break;
            }
        } else if (kind < 26) {
            if (!kept.empty() && pick(4) != 0)
                x = any(kept);
            else if (!cloud.empty())
                x = any(cloud);
            if (x != nullptr) {
                if (pick(4) == 0) {
                    mine.push_back(Op{Kind::RefusedList, x->close.index, true});
                } else {
                    mine.push_back(Op{Kind::List, x->close.index, pick(2) == 0});
                    holdX = pick(2) == 0;
                }
            }
            app = pick(2) == 0;
        } else if (kind == 26) {
            deinit = true;
            if (!all.empty() && pick(3) != 0)
                x = any(all);
        } else {
            answer = m_model.anc[s] == kHost;
            if (answer)
                mine.push_back(Op{pick(2) == 0 ? Kind::AnswerOpen : Kind::AnswerDrop, s});
        }
        for (const Op& op : mine)
            if (op.kind == Kind::List || op.kind == Kind::RefusedList)
                m_listed.insert(DevCid(op.index));
        // The objects the calls use: ancillary and kept ones no close reaches.
        std::vector<PyraChannel*> callOn;
        for (int i = 0; i < kSlots; ++i)
            if ((x == nullptr || x->object != m_slot[i]) && (y == nullptr || y->object != m_slot[i]) &&
                !(answer && i == s))
                callOn.push_back(m_slot[i]);
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            for (const auto& k : host.kept)
                if (k.second != nullptr && (x == nullptr || x->object != k.second) &&
                    (y == nullptr || y->object != k.second))
                    callOn.push_back(k.second);
        }
        const unsigned callSeed = static_cast<unsigned>(pick(1 << 30));

        // The first host thread's close.
        std::function<void()> closeX, closeY;
        std::string xText, yText;
        auto closing = [&](const Target* t, bool withApp, std::string& what) -> std::function<void()> {
            Targeted(t->object);
            const bool isCloud = t->close.kind == Kind::CloseDev;
            PyraChannel* object = t->object;
            what = "a host thread's close of " + (isCloud ? t->cid : SlotIdOf(t->cid)) +
                   (withApp ? " (holding the host's lock)" : "");
            return [this, object, isCloud, withApp] {
                ModelHost::Nap(3);
                HostClose(object, isCloud, withApp);
            };
        };
        if (answer) {
            // The host's registration (what OpenChannelAsync does), then its
            // close beside the cloud's answer.
            PyraChannel* object = m_slot[s];
            Targeted(object);
            {
                std::lock_guard<EndedMutex> hold(host.lock);
                ++host.records[object].lives;
            }
            PyraUseTransport(*m_mgr, [&](LumaflowTransport& t) { t.AddPendingChannel(object, true); });
            start.anc[s] = kPending;
            xText = "register " + SlotId(s) + ", a host thread closes it";
            closeX = [this, object] {
                ModelHost::Nap(3);
                HostClose(object, false);
            };
            racing.push_back({Op{Kind::CloseAnc, s}});
        } else if (x != nullptr) {
            closeX = closing(x, app, xText);
            racing.push_back({x->close});
        }
        if (y != nullptr) {
            closeY = closing(y, false, yText);
            racing.push_back({y->close});
        }
        if (holdX) {
            Action action;
            action.pauseMs = 30 + pick(150);
            text << "hold " << x->cid << " (" << action.pauseMs << " ms); ";
            const std::string rid = Deliver(x->cid, action, false);
            if (!rid.empty())
                rids.push_back(rid);
        }
        text << (xText.empty() ? "a host thread calls the library" : xText) << "; "
             << (yText.empty() ? "another calls the library" : "another: " + yText) << "; ";
        for (const Op& op : mine)
            text << OpText(op) << "; ";
        if (deinit)
            text << "DeInit then Init; ";
        if (!mine.empty())
            racing.push_back(mine);

        const std::string stepText = " (the step: " + text.str() + ")";
        std::unique_ptr<Beside> first(
            new Beside((xText.empty() ? "a host thread's calls" : xText) + stepText,
                       closeX ? closeX : std::function<void()>([callOn, callSeed] { HostCalls(callOn, callSeed); })));
        std::unique_ptr<Beside> second(
            new Beside((yText.empty() ? "a host thread's calls" : yText) + stepText,
                       closeY ? closeY
                              : std::function<void()>([callOn, callSeed] { HostCalls(callOn, callSeed + 1); })));
        if (closeX && !answer && !mine.empty())
            // The cloud's step lands while the close is under way.
            WaitUntil([&] { return !PyraChannel::ChannelExists(SlotIdOf(x->cid)) || first->done(); }, 200);
        if (deinit) {
            racing.push_back({Op{Kind::TransportEnd}});
            DeInit();
            if (!Init())
                Fault("Init after DeInit did not start the transport");
        }
        for (const Op& op : mine)
            Run(op);
        first.reset();
        second.reset();
    }

    // Host threads racing the factory (kind 28 to 30):
    //   28 a host thread holds the host's lock across its close of an open
    //      object while the cloud names a device on the project thread (the
    //      factory waits for that lock there) and another host thread calls
    //      DeInit (which joins the project thread);
    //   29 the factory makes a new object, in the host's own registry before
    //      it returns it, and another host thread closes it meanwhile;
    //   30 the factory returns the open object it keeps again (a recovery's
    //      replace), and a host thread closes it as the factory returns.
    void FactoryRaceStep(int kind, const std::function<int(int)>& pick, const std::vector<Target>& open,
                         std::vector<std::vector<Op>>& racing, std::ostringstream& text)
    {
        ModelHost& host = ModelHost::Get();
        std::vector<const Target*> cloud, kept;
        for (const Target& t : open)
            if (t.close.kind == Kind::CloseDev) {
                cloud.push_back(&t);
                if (host.keepCids.count(t.cid) != 0)
                    kept.push_back(&t);
            }
        auto any = [&](const std::vector<const Target*>& v) {
            return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
        };
        std::unique_ptr<Beside> closer;
        if (kind == 28) {
            const Target* x = nullptr;
            if (!cloud.empty() && pick(3) != 0)
                x = any(cloud);
            else if (!open.empty())
                x = &open[static_cast<size_t>(pick(static_cast<int>(open.size())))];
            int d = pick(kDevices);
            if (x != nullptr && x->close.kind == Kind::CloseDev && d == x->close.index)
                d = (d + 1) % kDevices;
            const Op list{Kind::List, d, m_model.dev[d] != nullptr || pick(3) == 0};
            const bool afterEnd = pick(3) != 0;      // the close begins once the run ended
            const bool factoryFirst = pick(3) != 0;  // DeInit begins once the factory waits
            std::atomic<bool> locked{false};
            if (x != nullptr) {
                Targeted(x->object);
                racing.push_back({x->close});
                const std::string what = "a host thread's close of " + SlotIdOf(x->cid) +
                                         " holding the host's lock" + (afterEnd ? ", once the run ended" : "");
                text << what << "; ";
                PyraChannel* object = x->object;
                const bool isCloud = x->close.kind == Kind::CloseDev;
                closer.reset(new Beside(what, [this, object, isCloud, afterEnd, factoryFirst, &locked] {
                    HostClose(object, isCloud, true, [afterEnd, factoryFirst, &locked] {
                        ModelHost& h = ModelHost::Get();
                        locked = true;
                        if (factoryFirst)
                            h.waitFor([&] { return h.factoryWantsApp; }, 2000);
                        if (afterEnd)
                            h.waitFor([&] { return h.runEnded; }, 2000);
                        ModelHost::Nap(3);
                    });
                }));
                WaitUntil([&] { return locked.load() || closer->done(); }, 2000);
            }
            text << OpText(list) << " on the project thread; DeInit" << (factoryFirst ? " once the factory waits" : "")
                 << ", then Init; ";
            racing.push_back({list});
            racing.push_back({Op{Kind::TransportEnd}});
            m_listed.insert(DevCid(d));
            std::unique_ptr<Beside> project(
                new Beside("the project thread: " + OpText(list), [this, list] { RunOnProject(list); }));
            std::unique_ptr<Beside> deinit(new Beside("DeInit", [this, factoryFirst] {
                ModelHost& h = ModelHost::Get();
                if (factoryFirst)
                    h.waitFor([&] { return h.factoryWantsApp; }, 2000);
                ModelHost::Nap(3);
                DeInit();
            }));
            closer.reset();
            project.reset();
            deinit.reset();
            if (!Init())
                Fault("Init after DeInit did not start the transport");
            return;
        }
        if (kind == 29) {
            // dev-1 or dev-2: the factory makes a new object at every call.
            const int d = pick(2);
            const std::string cid = DevCid(d);
            Op list{Kind::List, d, m_model.dev[d] != nullptr || pick(3) == 0};
            list.mayBeRefused = true;
            {
                std::lock_guard<EndedMutex> hold(host.lock);
                host.slowReturnCid = cid;
            }
            racing.push_back({list, Op{Kind::CloseDev, d, false, kNew}});
            m_listed.insert(cid);
            text << OpText(list) << "; a host thread closes the new object of " << cid
                 << " from the host's registry before the factory returned it; ";
            closer.reset(new Beside("a host thread's close of the new object of " + cid, [this, cid] {
                ModelHost& h = ModelHost::Get();
                PyraChannel* x = nullptr;
                h.waitFor([&] { return !h.madeThisStep[cid].empty(); }, 5000);
                {
                    std::lock_guard<EndedMutex> hold(h.lock);
                    if (!h.madeThisStep[cid].empty()) {
                        x = h.madeThisStep[cid].front();
                        h.records[x].targeted = true;
                    }
                }
                ModelHost::Nap(3);
                if (x != nullptr)
                    HostClose(x, true);
            }));
            Run(list);
            closer.reset();
            return;
        }
        // 30
        if (kept.empty()) {
            text << "nothing (no object the factory keeps is open)";
            return;
        }
        const Target* x = any(kept);
        const Op list{Kind::List, x->close.index, true};
        Targeted(x->object);
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.closeAtReturnCid = x->cid;
        }
        racing.push_back({list});
        racing.push_back({x->close});
        m_listed.insert(x->cid);
        text << OpText(list) << "; the factory returns " << x->cid
             << "'s open object again, and a host thread closes it as the factory returns; ";
        PyraChannel* object = x->object;
        closer.reset(new Beside("a host thread's close of " + x->cid + " as the factory returns it", [this, object] {
            ModelHost& h = ModelHost::Get();
            h.waitFor([&] { return h.returnedForClose; }, 5000);
            HostClose(object, true);
        }));
        Run(list);
        closer.reset();
    }

    // One random step; returns its description.
    std::string Step(std::mt19937& random)
    {
        ModelHost& host = ModelHost::Get();
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        m_retire = pick(2) == 0;
        m_listed.clear();
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.madeThisStep.clear();
            host.deleteInDisposer = pick(2) == 0;
            host.runEnded = false;
            host.factoryWantsApp = false;
            host.slowReturnCid.clear();
            host.closeAtReturnCid.clear();
            host.returnedForClose = false;
            for (auto& r : host.records) {
                r.second.backThisStep = 0;
                r.second.targeted = false;
                r.second.maybeRefused = false;
            }
        }
        m_closedSlot.clear();
        m_closedBack.clear();
        std::ostringstream text;
        ModelState start = m_model;
        std::vector<std::vector<Op>> racing;

        // The open objects, to hold in their handlers.
        std::vector<Target> open;
        for (int s = 0; s < kSlots; ++s)
            if (m_model.anc[s] == kOpen)
                open.push_back({SlotCid(s), m_slot[s], Op{Kind::CloseAnc, s}});
        for (int d = 0; d < kDevices; ++d)
            if (m_model.dev[d] != nullptr)
                open.push_back({DevCid(d), m_model.dev[d], Op{Kind::CloseDev, d, false, m_model.dev[d]}});

        const int kind = pick(31);
        const bool calls = kind == 19;
        std::vector<std::string> rids;
        // No handler is held while descriptors run out: a connection a
        // handler ends meanwhile gives descriptors back.
        const bool squeeze = kind == 12 || (kind < 4 && pick(4) == 2);
        const int held = calls || squeeze || open.empty() || kind >= 20 ? 0 : pick(3);
        std::set<std::string> heldCids;
        std::vector<std::string> heldOrder;
        std::set<PyraChannel*> closedNow;  // by a handler's first part
        for (int i = 0; i < held; ++i) {
            const Target& t = open[static_cast<size_t>(pick(static_cast<int>(open.size())))];
            if (closedNow.count(t.object) != 0 || !heldCids.insert(t.cid).second)
                continue;
            Targeted(t.object);
            heldOrder.push_back(t.cid);
            Action action;
            action.pauseMs = pick(3) == 0 ? 50 + pick(150) : pick(20);
            action.send = pick(4) == 0;
            const int pre = pick(10);
            if (pre < 4) {
                action.pre = kActCloseSelf;
                closedNow.insert(t.object);
                Apply(start, t.close);
            } else if (pre < 6 && open.size() > 1) {
                const Target& other = open[static_cast<size_t>(pick(static_cast<int>(open.size())))];
                if (other.object != t.object && heldCids.count(other.cid) == 0) {
                    Targeted(other.object);
                    closedNow.insert(other.object);
                    action.pre = kActCloseOther;
                    action.other = other.object;
                    Apply(start, other.close);
                }
            }
            if (pick(4) == 0) {
                action.post = kActCloseSelf;
                racing.push_back({t.close});
            }
            text << "hold " << t.cid << " (" << (action.pre == kActCloseSelf ? "closes itself, " : "")
                 << (action.pre == kActCloseOther ? "closes another, " : "") << action.pauseMs << " ms"
                 << (action.post == kActCloseSelf ? ", then closes itself" : "") << "); ";
            const std::string rid = Deliver(t.cid, action, false);
            if (!rid.empty())
                rids.push_back(rid);
        }

        // The driver's operation, from the model after the handlers' first part.
        std::vector<Op> mine;
        bool endBeside = false;
        // Half the time the driver acts on the device of the first handler
        // held (the window that handler holds open).
        int s = pick(kSlots);
        int d = pick(kDevices);
        const bool onHeld = !heldOrder.empty() && pick(2) == 0;
        for (int i = 0; onHeld && i < kSlots; ++i)
            if (SlotCid(i) == heldOrder.front())
                s = i;
        for (int i = 0; onHeld && i < kDevices; ++i)
            if (DevCid(i) == heldOrder.front())
                d = i;
        if (calls) {
            text << "a call on every open connection";
        } else if (kind < 4) {
            mine.push_back(Op{Kind::Register, s});
            if (squeeze)
                mine.back().kind = Kind::RefusedRegister;
            else if (pick(3) == 0)
                mine.push_back(Op{Kind::Unregister, s});
            else if (pick(2) == 0)
                mine.push_back(Op{Kind::HeartbeatSilent});
        } else if (kind < 6) {
            mine.push_back(Op{Kind::CloseAnc, s});
            endBeside = pick(3) == 0;
        } else if (kind < 8) {
            // Also an object a handler closed in this step: the host's close
            // then waits for its end.
            if (m_model.dev[d] != nullptr) {
                Targeted(m_model.dev[d]);
                mine.push_back(Op{Kind::CloseDev, d, false, m_model.dev[d]});
                endBeside = pick(3) == 0;
            }
        } else if (kind < 12) {
            for (int i = 0; i < kDevices; ++i)
                if (i == d || pick(3) == 0)
                    mine.push_back(Op{Kind::List, i, pick(3) == 0});
        } else if (kind < 13) {
            mine.push_back(Op{Kind::RefusedList, d, pick(2) == 0});
        } else if (kind < 14) {
            mine.push_back(Op{Kind::DeleteDev, d});
            endBeside = pick(3) == 0;
        } else if (kind < 15) {
            mine.push_back(Op{Kind::Unregister, s});
            endBeside = pick(3) == 0;
        } else if (kind < 16) {
            mine.push_back(Op{Kind::HeartbeatSilent});
        } else if (kind < 18) {
            mine.push_back(Op{Kind::TransportEnd});
        } else if (kind < 20) {
            text << "DeInit then Init";
        } else {
            if (kind >= 28)
                FactoryRaceStep(kind, pick, open, racing, text);
            else
                HostThreadsStep(kind, pick, open, start, racing, text, rids);
        }
        for (const Op& op : mine)
            text << OpText(op) << "; ";
        if (!mine.empty())
            racing.push_back(mine);
        if (endBeside) {
            text << "the transport ends meanwhile; ";
            racing.push_back({Op{Kind::TransportEnd}});
        }

        if (calls || kind >= 20) {
            if (calls)
                CallEveryOpen();
        } else if (kind == 18) {
            racing.push_back({Op{Kind::TransportEnd}});
            DeInit();
            if (!Init())
                Fault("Init after DeInit did not start the transport");
        } else {
            std::unique_ptr<Beside> ender;
            if (endBeside) {
                ender.reset(new Beside("the transport's end", [this] { Run(Op{Kind::TransportEnd}); }));
                // The driver acts while the transport leaves.
                WaitUntil([&] { return !m_mgr->hasTransport() || ender->done(); }, 200);
            }
            for (const Op& op : mine)
                Run(op);
            ender.reset();
        }
        for (const std::string& rid : rids)
            if (!host.waitFor([&] { return host.finished.count(rid) != 0; }))
                Fault("the handler of the call " + rid + " never returned");
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            for (int i = 0; i < kDevices; ++i)
                start.kept[i] = host.kept[DevCid(i)];
        }
        Settle(EveryOrder(start, racing));
        FreeBuried();

        // The host's objects for the next step: a new ancillary object in the
        // place of one the host closed and deleted; cloud-owned objects that
        // went back are deleted.
        for (int i = 0; i < kSlots; ++i)
            if (m_closedSlot.count(m_slot[i]) != 0) {
                m_slot[i] = NewAncillary(i);
                m_model.anc[i] = kHost;
            }
        std::lock_guard<EndedMutex> hold(host.lock);
        for (auto& r : host.records)
            if (r.second.cloud && !r.second.gone && r.second.back >= r.second.lives && r.second.inDisposer == 0 &&
                host.keepCids.count(r.second.cid) == 0) {
                r.second.gone = true;
                delete r.first;
            }
        return text.str().empty() ? std::string("nothing") : text.str();
    }

    PyraChannel* NewAncillary(int s)
    {
        ModelHost& host = ModelHost::Get();
        PyraChannel* x = new ModelChannel(SlotId(s));
        std::lock_guard<EndedMutex> hold(host.lock);
        host.made(x, SlotId(s), SlotCid(s), false);
        return x;
    }

    TempRoot m_root{"pyramodel"};  // the library's flag files
    TestCa m_ca;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<HubClient> m_hub;
    std::unique_ptr<QuillonMgr> m_mgr;
    ManualClock* m_clock = nullptr;
    ModelState m_model;
    PyraChannel* m_slot[kSlots] = {nullptr, nullptr};
    std::mutex m_buryLock;
    std::vector<PyraChannel*> m_buried;    // deleted by the host in this step (Bury)
    std::mutex m_project;                  // a step of the project thread's beside DeInit (which joins it)
    std::mutex m_closedLock;               // host threads close beside the driver
    std::set<PyraChannel*> m_closedSlot;  // closed by the host in this step
    std::map<PyraChannel*, bool> m_closedBack;  // ... and whether it went to the disposer
    std::set<PyraChannel*> m_leaked;      // the library may still use them
    bool m_retire = false;                // the host deletes an object the factory keeps, once closed
    std::set<std::string> m_listed;       // the devices the cloud names in this step
    int m_rids = 0;
};

TEST_F(ChannelModel, RandomLivesOfChannelObjectsKeepEveryInvariant)
{
    ModelHost& host = ModelHost::Get();
    const unsigned seed = EnvNumber("PYRA_MODEL_SEED", std::random_device()());
    const unsigned seconds = EnvNumber("PYRA_MODEL_SECONDS", 20);
    host.seed = seed;
    printf("[  MODEL   ] seed %u (replay with PYRA_MODEL_SEED=%u), %u s\n", seed, seed, seconds);
    fflush(stdout);
    RecordProperty("seed", static_cast<int>(seed));
    ManualClock clock(10000);
    m_clock = &clock;
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        host.keepCids = {"dev-3", "dev-4"};
    }
    for (int s = 0; s < kSlots; ++s)
        m_slot[s] = NewAncillary(s);

    // The threads and descriptors of the process without the library.
    const int threads = ThreadCountAtStart();
    const size_t descriptors = OpenDescriptors();
    const std::string startNames = DescriptorNames();
    ASSERT_TRUE(Init());

    std::mt19937 random(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int step = 0;
    std::string last;
    std::vector<std::string> before;  // the steps before the last
    std::unique_ptr<Watchdog> watchdog(new Watchdog(seed));
    while (std::chrono::steady_clock::now() < end && !Faulted()) {
        ++step;
        {
            std::lock_guard<EndedMutex> hold(host.lock);
            host.step = step;
        }
        watchdog->step(step, "after " + last);
        if (!last.empty())
            before.push_back(std::to_string(step - 1) + ": " + last);
        if (before.size() > 8)
            before.erase(before.begin());
        // Each step draws from its own generator: the steps of a seed stay
        // the same whatever the races of the steps before decided.
        std::mt19937 stepRandom(random());
        last = Step(stepRandom);
    }
    if (!Faulted()) {
        // DeInit: every object of the run goes back, none twice.
        ++step;
        last = "DeInit at the end";
        watchdog->step(step, last);
        DeInit();
        std::lock_guard<EndedMutex> hold(host.lock);
        for (auto& r : host.records) {
            if (r.second.gone)
                continue;
            if (r.second.inHandler > 0)
                host.fault(r.second.id + ": its handler runs after DeInit returned");
            if (r.second.cloud && r.second.back < r.second.lives)
                host.fault(r.second.id + " was lost: neither held nor given back after DeInit");
        }
    }
    watchdog.reset();
    std::vector<std::string> faults;
    {
        std::lock_guard<EndedMutex> hold(host.lock);
        faults = host.faults;
    }
    std::string history;
    for (const std::string& b : before)
        history += "\n  step " + b;
    for (const std::string& fault : faults)
        ADD_FAILURE() << "seed " << seed << ", step " << step << " (" << last << "): " << fault
                      << "\nthe steps before:" << history;
    printf("[  MODEL   ] seed %u: %d steps\n", seed, step);
    if (!faults.empty())
        return;
    EXPECT_TRUE(m_broker->waitNoDevices());
    EXPECT_EQ(threads, ThreadCountAfterJoins(threads))
        << "seed " << seed << ": threads left after DeInit: " << ThreadNames();
    EXPECT_EQ(descriptors, OpenDescriptors())
        << "seed " << seed << ": descriptors left after DeInit: " << DescriptorNames() << " (at the start "
        << startNames << ")";
}

}  // namespace
