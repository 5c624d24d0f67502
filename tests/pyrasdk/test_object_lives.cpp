// The life of a device channel object, checked whole: every interleaving of
// the steps of the actors that touch one or two objects (two host threads
// closing, with or without a lock of the host's; the project thread's
// factory call, its return and the library's intake; the cloud's removal of
// a connection; a hub thread's handler call; PyraConnected_DeInit ending the
// run, joining the project thread and ending the transport), each step
// driving the library's own table (PyraObjectLives) as the library's code
// does at that point, with the waits of the code as blocking edges. At
// every state: some actor can move until all are done (no deadlock); no
// object is handed to its handler, touched or given back once the host may
// have deleted it; each life the library took goes back exactly once; a
// host thread's close returns only after the give-back of the object it
// closed, when the library held it.
#include "pyrasdk/PyraObjectLives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using Lives = PyraObjectLives;
using Life = Lives::Life;
using Where = Lives::Where;

// The objects: 0 the open cloud-owned object of dev-3, 1 an object the
// factory makes.
constexpr int kObjects = 2;
const char kAddress[kObjects] = {};
Lives::Object Obj(int o) { return &kAddress[o]; }

enum class Kind { Close, Factory, Removal, Handler, DeInit };

struct ActorSpec {
    Kind kind;
    int object = 0;        // what it works on
    bool hostLock = false;  // Close: held across it; Factory: the factory takes it
    bool sameObject = false;  // Factory: returns object 0 again (else makes object 1)
};

struct Scenario {
    const char* what;
    std::vector<ActorSpec> actors;
};

// One hub connection record.
struct Conn {
    Life life = 0;
    int object = 0;
    int owner = -1;  // the actor that took its close (-1: open)
    bool ended = false;
    bool released = false;
    int handlers = 0;  // handler calls in flight
};

struct ActorState {
    int pc = 0;
    Life life = 0;
    Life waitsFor = 0;
    uint64_t call = 0;
    int made = -1;
    bool heldAtBegin = false;
    bool usesTransport = false;
    bool again = false;  // a drop asked again after WaitFactory
    std::vector<Life> toGiveBack;
};

struct World {
    Lives table;
    int lockHolder = -1;
    bool run = true;
    bool transportListed = true;  // a host's close reaches it
    int transportUses = 0;
    bool transportEnded = false;
    bool visible[kObjects] = {true, false};  // the host knows the object
    bool deleted[kObjects] = {false, false};
    std::vector<Conn> conns;
    std::map<std::string, Life> pending;  // by device id; objects by their life
    std::map<Life, int> back;             // give-backs of each life the library took
    std::set<Life> taken;                 // every life the library took
    std::vector<ActorState> actors;
    std::string path;  // the steps that first reached this state (not part of it)

    std::string key() const
    {
        std::ostringstream out;
        out << table.describe() << '#' << lockHolder << run << transportListed << transportUses << transportEnded;
        for (int o = 0; o < kObjects; ++o)
            out << visible[o] << deleted[o];
        for (const Conn& c : conns)
            out << 'c' << c.life << ',' << c.object << ',' << c.owner << c.ended << c.released << c.handlers;
        for (const auto& p : pending)
            out << 'p' << p.first << p.second;
        for (const auto& b : back)
            out << 'b' << b.first << '=' << b.second;
        for (const ActorState& a : actors) {
            out << 'a' << a.pc << ',' << a.life << ',' << a.waitsFor << ',' << a.call << ',' << a.made << a.heldAtBegin
                << a.usesTransport << a.again;
            for (Life l : a.toGiveBack)
                out << ',' << l;
        }
        return out.str();
    }
};

std::string DeviceOf(int object) { return object == 0 ? "dev-3" : "dev-4"; }

int ObjectOf(const Lives& table, Life life)
{
    const Lives::Object o = table.objectOf(life);
    for (int i = 0; i < kObjects; ++i)
        if (o == Obj(i))
            return i;
    return -1;
}

class Explorer {
public:
    explicit Explorer(const Scenario& s) : m_scenario(s) {}

    // Every state reachable; the first fault found, or empty.
    std::string run(size_t& states)
    {
        World w;
        // Object 0: the factory made it for dev-3 earlier; it is open.
        w.table.factoryBegins("dev-3", 99);
        bool refused = false;
        const Life life = w.table.factoryReturned(1, Obj(0), refused);
        w.taken.insert(life);
        Conn c;
        c.life = life;
        c.object = 0;
        w.conns.push_back(c);
        w.actors.resize(m_scenario.actors.size());
        std::vector<World> stack{w};
        std::unordered_set<std::string> seen{w.key()};
        while (!stack.empty()) {
            World at = std::move(stack.back());
            stack.pop_back();
            bool moved = false;
            bool allDone = true;
            for (size_t a = 0; a < at.actors.size(); ++a) {
                if (done(at, a))
                    continue;
                allDone = false;
                World next = at;
                m_fault.clear();
                if (!step(next, a))
                    continue;
                next.path += ' ' + std::string(KindName(m_scenario.actors[a].kind)) + std::to_string(a) + '@' +
                             std::to_string(at.actors[a].pc);
                moved = true;
                if (!m_fault.empty())
                    return m_fault + trace(next);
                std::string k = next.key();
                if (seen.insert(k).second)
                    stack.push_back(std::move(next));
            }
            if (!allDone && !moved)
                return "a deadlock: every actor waits" + trace(at);
            if (allDone) {
                const std::string fault = atEnd(at);
                if (!fault.empty())
                    return fault + trace(at);
            }
        }
        states = seen.size();
        return std::string();
    }

private:
    const Scenario& m_scenario;
    std::string m_fault;

    static const char* KindName(Kind k)
    {
        switch (k) {
        case Kind::Close: return "close";
        case Kind::Factory: return "factory";
        case Kind::Removal: return "removal";
        case Kind::Handler: return "handler";
        case Kind::DeInit: return "DeInit";
        }
        return "?";
    }
    std::string trace(const World& w) const
    {
        std::ostringstream out;
        out << " (at";
        for (size_t a = 0; a < w.actors.size(); ++a)
            out << ' ' << KindName(m_scenario.actors[a].kind) << '@' << w.actors[a].pc;
        out << "; steps:" << w.path << ")";
        return out.str();
    }
    void fault(const std::string& what)
    {
        if (m_fault.empty())
            m_fault = what;
    }
    static Lives::Actor ActorId(size_t a) { return 100 + a; }

    bool done(const World& w, size_t a) const { return w.actors[a].pc < 0; }

    std::string atEnd(const World& w) const
    {
        for (Life life : w.taken) {
            auto it = w.back.find(life);
            const int n = it != w.back.end() ? it->second : 0;
            if (n != 1)
                return "life " + std::to_string(life) + " went back " + std::to_string(n) + " times";
        }
        return std::string();
    }

    // The give-back of a life: its disposer (the host deletes a cloud-owned
    // object there) or the host.
    void givenBack(World& w, Life life, bool disposer)
    {
        const int o = ObjectOf(w.table, life);
        if (o >= 0 && w.deleted[o])
            fault("object " + std::to_string(o) + " given back after the host deleted it");
        if (++w.back[life] > 1)
            fault("life " + std::to_string(life) + " given back twice");
        if (disposer && o >= 0)
            w.deleted[o] = true;
        if (disposer)
            w.table.givenBack(life);
    }

    // A drop's answer carried out by actor a (Dispose: its next step runs
    // the disposer).
    void carryOut(World& w, ActorState& self, Life life, Where where, const std::string& id)
    {
        (void)id;
        if (where == Where::Dispose)
            self.toGiveBack.push_back(life);
        else if (where == Where::Host)
            givenBack(w, life, false);
        else if (where == Where::Pending) {
            w.table.relisted(life, false);  // no list here: the host's
            givenBack(w, life, false);
        }
    }

    // Runs the disposers actor a owes; false while it has none.
    bool giveBackOwed(World& w, ActorState& self)
    {
        if (self.toGiveBack.empty())
            return false;
        const Life life = self.toGiveBack.back();
        self.toGiveBack.pop_back();
        givenBack(w, life, true);
        return true;
    }

    // A drop that may wait for a factory call (the code waits, then asks again).
    bool dropStep(World& w, size_t a, Life life, Lives::Why why, bool ending)
    {
        ActorState& self = w.actors[a];
        const std::string id = w.table.idOf(life);
        if (self.again && w.table.factoryCallFor(id))
            return false;
        const Where where = w.table.drop(life, why, ending, ActorId(a), self.again);
        if (where == Where::WaitFactory) {
            self.again = true;
            return true;
        }
        self.again = false;
        carryOut(w, self, life, where, id);
        return true;
    }

    bool handlersIn(const World& w, int owner) const
    {
        for (const Conn& c : w.conns)
            if (c.owner == owner && !c.ended && c.handlers > 0)
                return true;
        return false;
    }

    bool step(World& w, size_t a)
    {
        ActorState& self = w.actors[a];
        if (giveBackOwed(w, self))
            return true;
        const ActorSpec& spec = m_scenario.actors[a];
        switch (spec.kind) {
        case Kind::Close: return stepClose(w, a, spec);
        case Kind::Factory: return stepFactory(w, a, spec);
        case Kind::Removal: return stepRemoval(w, a);
        case Kind::Handler: return stepHandler(w, a);
        case Kind::DeInit: return stepDeInit(w, a);
        }
        return false;
    }

    // A host thread's close (PyraHeldObjects::hostClose).
    bool stepClose(World& w, size_t a, const ActorSpec& spec)
    {
        ActorState& self = w.actors[a];
        const int o = spec.object;
        switch (self.pc) {
        case 0:  // the host's lock, held across the close
            if (!w.visible[o] || (spec.hostLock && w.lockHolder >= 0))
                return false;
            if (spec.hostLock)
                w.lockHolder = static_cast<int>(a);
            self.pc = w.deleted[o] ? 7 : 1;  // a host closes no object it deleted
            return true;
        case 1:
            self.life = w.table.closeBegins(Obj(o), self.waitsFor);
            self.heldAtBegin = self.life != 0 || self.waitsFor != 0;
            self.pc = self.life != 0 ? 2 : 5;
            return true;
        case 2:  // every transport listed: its open connections and pending entry
            if (w.transportListed && !w.transportEnded) {
                self.usesTransport = true;
                ++w.transportUses;
                for (Conn& c : w.conns)
                    if (c.life == self.life && c.owner < 0)
                        c.owner = static_cast<int>(a);
                auto p = w.pending.find(DeviceOf(o));
                if (p != w.pending.end() && p->second == self.life) {
                    w.pending.erase(p);
                    carryOut(w, self, self.life, w.table.drop(self.life, Lives::Why::Plain, false, ActorId(a)),
                             DeviceOf(o));
                }
            }
            self.pc = 3;
            return true;
        case 3:  // the join of the connections it closes: their handlers end first
            if (handlersIn(w, static_cast<int>(a)))
                return false;
            for (Conn& c : w.conns)
                if (c.owner == static_cast<int>(a) && !c.released) {
                    c.ended = true;
                    c.released = true;
                    carryOut(w, self, c.life, w.table.drop(c.life, Lives::Why::Plain, false, ActorId(a)),
                             DeviceOf(o));
                }
            if (self.usesTransport) {
                --w.transportUses;
                self.usesTransport = false;
            }
            self.pc = 4;
            return true;
        case 4: {
            if (!w.table.closeMayGiveBack(self.life))
                return false;
            const Where where = w.table.closeGivesBack(self.life);
            if (where == Where::Dispose)
                self.toGiveBack.push_back(self.life);
            else if (where == Where::Host)
                givenBack(w, self.life, false);
            self.pc = 6;
            return true;
        }
        case 5:  // given back by another thread, or ended by another close
            if (self.waitsFor != 0 && w.table.lifeOf(Obj(o)) == self.waitsFor)
                return false;
            self.pc = 6;
            return true;
        case 6: {
            w.table.closeEnds(Obj(o));
            const Life closed = self.life != 0 ? self.life : self.waitsFor;
            if (self.heldAtBegin && w.back[closed] != 1)
                fault("a host thread's close returned before its object went back");
            // The object is the host's: it deletes it.
            w.deleted[o] = true;
            self.pc = 7;
            return true;
        }
        case 7:
            if (spec.hostLock && w.lockHolder == static_cast<int>(a))
                w.lockHolder = -1;
            self.pc = -1;
            return true;
        }
        return false;
    }

    // The project thread: a factory call and the intake of its object
    // (OpenCloudOwnedDevice), then the transport's pending list and the
    // opening of its connection.
    bool stepFactory(World& w, size_t a, const ActorSpec& spec)
    {
        ActorState& self = w.actors[a];
        const std::string id = spec.sameObject ? "dev-3" : "dev-4";
        switch (self.pc) {
        case 0: {
            Lives probe = w.table;
            if (probe.factoryBegins(id, ActorId(a)) == 0)
                return false;  // an object of the device is being given back
            self.call = w.table.factoryBegins(id, ActorId(a));
            self.pc = 1;
            return true;
        }
        case 1:  // the host's factory function: it may take the host's lock
            if (spec.hostLock && w.lockHolder >= 0)
                return false;
            self.made = spec.sameObject ? (w.deleted[0] ? -1 : 0) : 1;
            if (self.made >= 0)
                w.visible[self.made] = true;
            self.pc = 2;
            return true;
        case 2: {  // it returns: taken in at once
            bool refused = false;
            self.life = w.table.factoryReturned(self.call, self.made >= 0 ? Obj(self.made) : nullptr, refused);
            if (self.life != 0)
                w.taken.insert(self.life);
            self.pc = self.life != 0 ? 3 : -1;
            return true;
        }
        case 3:  // the intake touches the object inside an entry of its life
            if (!w.table.enter(self.life)) {
                self.pc = 4;
                return dropStep(w, a, self.life, Lives::Why::Plain, false) || true;
            }
            if (w.deleted[self.made])
                fault("the intake touched an object the host deleted");
            w.table.leave(self.life);
            self.pc = 5;
            return true;
        case 4:  // a drop asked again after it waited for a factory call
            if (self.again)
                return dropStep(w, a, self.life, Lives::Why::Plain, false);
            self.pc = -1;
            return true;
        case 5:  // the pending list takes the factory's hold over
            if (w.table.severed(self.life) || w.pending.count(id) != 0) {
                self.pc = 4;
                return dropStep(w, a, self.life, Lives::Why::Plain, false);
            }
            w.pending[id] = self.life;
            self.pc = 6;
            return true;
        case 6: {  // the cloud opens it: its connection, inside an entry of its life
            auto p = w.pending.find(id);
            if (p == w.pending.end()) {
                self.pc = -1;
                return true;
            }
            const Life life = p->second;
            w.pending.erase(p);
            const bool entered = w.table.enter(life);
            if (!entered || w.table.hostClosed(life)) {
                if (entered)
                    w.table.leave(life);
                self.life = life;
                self.pc = 4;
                return dropStep(w, a, life, Lives::Why::Plain, false);
            }
            bool open = false;
            for (const Conn& c : w.conns)
                open = open || (c.owner < 0 && ObjectOf(w.table, c.life) == ObjectOf(w.table, life) && !c.released);
            if (open) {
                // Its id is open already: the same object keeps its
                // connection, the factory's hold goes.
                w.table.leave(life);
                self.life = life;
                self.pc = 4;
                return dropStep(w, a, life, Lives::Why::LibraryRemoval, false);
            }
            Conn c;
            c.life = life;
            c.object = self.made;
            w.conns.push_back(c);
            w.table.leave(life);
            self.pc = -1;
            return true;
        }
        }
        return false;
    }

    // The cloud removes object 0's open connection (its unregister or the
    // heartbeat pass): it takes the close, joins the thread, lets go.
    bool stepRemoval(World& w, size_t a)
    {
        ActorState& self = w.actors[a];
        switch (self.pc) {
        case 0:
            if (w.transportEnded || !w.run) {
                self.pc = -1;
                return true;
            }
            for (Conn& c : w.conns)
                if (c.owner < 0 && c.object == 0 && !c.released) {
                    c.owner = static_cast<int>(a);
                    w.table.removedByLibrary(c.life);
                    self.life = c.life;
                    self.pc = 1;
                    return true;
                }
            self.pc = -1;
            return true;
        case 1:
            if (handlersIn(w, static_cast<int>(a)))
                return false;
            for (Conn& c : w.conns)
                if (c.owner == static_cast<int>(a) && !c.released) {
                    c.ended = true;
                    c.released = true;
                }
            self.pc = 2;
            return dropStep(w, a, self.life, Lives::Why::LibraryRemoval, false);
        case 2:
            if (self.again)
                return dropStep(w, a, self.life, Lives::Why::LibraryRemoval, false);
            self.pc = -1;
            return true;
        }
        return false;
    }

    // One call of the cloud on object 0's first connection, on its hub thread.
    bool stepHandler(World& w, size_t a)
    {
        ActorState& self = w.actors[a];
        Conn& c = w.conns[0];
        switch (self.pc) {
        case 0:
            if (c.ended || c.owner >= 0 || !w.table.enter(c.life)) {
                self.pc = -1;  // no call reaches the handler any more
                return true;
            }
            if (w.deleted[c.object])
                fault("a handler call reached an object the host deleted");
            ++c.handlers;
            self.pc = 1;
            return true;
        case 1:
            --c.handlers;
            w.table.leave(c.life);
            self.pc = -1;
            return true;
        }
        return false;
    }

    // PyraConnected_DeInit: ends the run, joins the project thread (the
    // manager's destructor), then ends the transport: it leaves the table's
    // list (waiting for the closes using it), takes every open connection,
    // joins every hub thread, and lets each record go (the transport's end).
    bool stepDeInit(World& w, size_t a)
    {
        ActorState& self = w.actors[a];
        const int me = static_cast<int>(a);
        switch (self.pc) {
        case 0:
            w.run = false;
            self.pc = 1;
            return true;
        case 1:
            for (size_t b = 0; b < w.actors.size(); ++b)
                if (m_scenario.actors[b].kind == Kind::Factory && !done(w, b))
                    return false;
            self.pc = 2;
            return true;
        case 2:
            if (w.transportUses > 0)
                return false;
            w.transportListed = false;
            for (Conn& c : w.conns)
                if (c.owner < 0)
                    c.owner = me;
            self.pc = 3;
            return true;
        case 3:  // the hub threads joined: every handler call ended
            for (const Conn& c : w.conns)
                if (!c.ended && c.handlers > 0)
                    return false;
            // The closes another owner took are done first (kept closes).
            for (size_t b = 0; b < w.actors.size(); ++b)
                if (m_scenario.actors[b].kind == Kind::Removal && !done(w, b))
                    return false;
            for (Conn& c : w.conns)
                c.ended = true;
            self.pc = 4;
            return true;
        case 4:
            for (Conn& c : w.conns)
                if (c.owner == me && !c.released) {
                    c.released = true;
                    return dropStep(w, a, c.life, Lives::Why::Plain, true);
                }
            w.transportEnded = true;
            self.pc = -1;
            return true;
        }
        return false;
    }
};

const Scenario kScenarios[] = {
    {"a host thread holds its lock across the close while DeInit runs and the factory waits for that lock",
     {{Kind::Close, 0, true}, {Kind::Factory, 1, true, false}, {Kind::DeInit}, {Kind::Handler}}},
    {"the factory returns its open object again while a host thread closes it, DeInit after",
     {{Kind::Close, 0, false}, {Kind::Factory, 0, false, true}, {Kind::DeInit}, {Kind::Handler}}},
    {"a host thread closes the factory's new object before the factory returned it",
     {{Kind::Close, 1, false}, {Kind::Factory, 1, false, false}, {Kind::DeInit}}},
    {"two host threads close the object while the cloud removes its connection and calls its handler",
     {{Kind::Close, 0, false}, {Kind::Close, 0, true}, {Kind::Removal}, {Kind::Handler}, {Kind::DeInit}}},
    {"the cloud removes the object while the factory returns it again and a host thread closes it",
     {{Kind::Removal}, {Kind::Factory, 0, false, true}, {Kind::Close, 0, true}, {Kind::DeInit}}},
    {"a host thread closes its open object, the factory making another, under its lock",
     {{Kind::Close, 0, true}, {Kind::Factory, 1, true, false}, {Kind::Close, 1, false}, {Kind::Handler}, {Kind::DeInit}}},
};

TEST(ObjectLives, EveryInterleavingOfTheActorsKeepsTheObjectsLife)
{
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.what);
        Explorer explorer(scenario);
        size_t states = 0;
        const std::string fault = explorer.run(states);
        EXPECT_EQ("", fault);
        EXPECT_GT(states, 50u) << "the scenario explored nearly nothing";
        std::printf("%-100.100s %zu states\n", scenario.what, states);
    }
}

}  // namespace
