// The life of each device channel object the library holds, as a pure
// table: the lives and an event in, the new lives and what to do out. No
// threads, no locks, and an object is never dereferenced here: its address
// is a name, and what the table needs of it (its channel id, whether it is
// cloud-owned) it is told. PyraHeldObjects carries the answers out under
// its lock; the tests drive this table over every interleaving of the
// actors that touch one or two objects.
//
// An object's life begins when the library takes it (the host registers
// it, or the factory's return is taken in) and ends when it goes back,
// once. A life has a number: the pending list and each connection record
// name the life they hold, so a hold that outlives its life (a host
// thread's close ended it meanwhile) touches nothing of the object.
//
//   state             in the table
//   the host's        no life of the object
//   pending, open     a life with holds (its pending entry, connections,
//                     the factory's return under intake)
//   ending            the same, its connections ending (not the table's)
//   being closed      severed: a host thread's close took it; no entry
//                     begins, holds left go without a give-back
//   being given back  going: its disposer runs (or is kept for the moment
//                     the giving thread let go of its locks)
//
// Who acts (the actor: a number the caller gives, one per thread) matters
// in two places: a factory call and a give-back by the same thread never
// wait for each other.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

class PyraObjectLives {
public:
    using Object = const void*;
    using Life = uint64_t;  // 0: none
    using Actor = uint64_t;

    enum class Why {
        Plain,           // a connection ended, or an entry went
        LibraryRemoval,  // the library declined or removed it (marks the life)
        Dispose,         // the cloud refused it: the disposer, whoever it is
    };
    // What the one letting go of a hold does next.
    enum class Where {
        Nothing,      // others hold it, another gives it back, or a close took it
        WaitFactory,  // wait for the factory call of its device, then drop again (again)
        Pending,      // put it back on the pending list, then relisted()
        Host,         // it is the host's: gone from the table
        Dispose,      // run the disposer on it, then givenBack()
    };

    // The host registers the object, or the library puts it on a pending
    // list with a hold of its own: a hold of its current life, or a new
    // life when it has none (or its life is being closed or given back).
    // byHost: what the host's earlier close and the library's removals
    // decided ends.
    Life hold(Object object, const std::string& id, bool cloudOwned, bool byHost);
    // The host registers the object again while it is listed already: what
    // its earlier close and the library's removals decided ends.
    void registeredAgain(Object object);
    // The pending entry a Where::Pending asked for: listed keeps the hold,
    // else the life ends (the host's).
    void relisted(Life life, bool listed);
    // A hold let go with no give-back (a pending entry the caller takes back).
    void forget(Life life);
    // A removal of the library's (a connection taken for closing).
    void removedByLibrary(Life life);
    // The host closed the object inside a callback of the library: where
    // its last hold sends it is the host's close's.
    void closedInCallback(Object object);
    // Lets go of a hold (again, with holds already 0, after WaitFactory).
    Where drop(Life life, Why why, bool ending, Actor actor, bool again = false);
    // The disposer of a going life returned.
    void givenBack(Life life);

    // Library code touching the object of a life (a handler call, the
    // intake): false once a host thread's close took it. leave() ends it.
    bool enter(Life life);
    void leave(Life life);

    // A factory call for device id: 0 while an object of that id is going
    // to the disposer by another actor (wait, then ask again), else the
    // call's number. Its return is taken in at once: refused (0) when a
    // host thread's close of the object was under way as the call began or
    // began since, else the life it holds.
    uint64_t factoryBegins(const std::string& id, Actor actor);
    Life factoryReturned(uint64_t call, Object made, bool& refused);

    // A host thread's close of the object: the life it ends (0: none held,
    // or going already, which closeWaitsFor then names). The close takes
    // the life's pending entry and open connections itself, then waits
    // until closeMayGiveBack, gives it back (closeGivesBack: Dispose runs
    // the disposer on the closing thread, then givenBack), and ends.
    Life closeBegins(Object object, Life& waitsFor);
    bool closeMayGiveBack(Life life) const;
    Where closeGivesBack(Life life);
    void closeEnds(Object object);

    // Questions (tests, and the transport's choices).
    Life lifeOf(Object object) const;
    bool held(Object object) const { return lifeOf(object) != 0; }
    bool severed(Life life) const;
    bool hostClosed(Life life) const;
    bool going(Life life) const;
    bool exists(Life life) const { return m_lives.count(life) != 0; }
    bool factoryCallFor(const std::string& id) const;
    bool closing(Object object) const { return m_closing.count(object) != 0; }
    Object objectOf(Life life) const;
    std::string idOf(Life life) const;
    size_t size() const { return m_current.size(); }
    // The whole table as a text (equal tables, equal texts): a test that
    // explores its states compares them so.
    std::string describe() const;

private:
    struct Entry {
        Object object = nullptr;
        std::string id;
        bool cloudOwned = false;
        int holds = 0;
        int uses = 0;
        bool hostClosed = false;        // closed inside a callback since the host last registered it
        bool removedByLibrary = false;  // removed by the library since the host last registered it
        bool severed = false;           // a host thread's close took it
        bool going = false;             // its disposer runs
        Actor giver = 0;                // while going: the actor giving it back
    };
    struct FactoryCall {
        std::string id;
        Actor actor = 0;
        std::set<Object> closed;  // closes of the host's under way or begun since the call began
    };
    Entry* find(Life life);
    const Entry* find(Life life) const;
    Life begin(Object object, const std::string& id, bool cloudOwned);
    // The object's life is no longer this one (when it still was).
    void forgetCurrent(const Entry& entry, Life life);
    // The life leaves the table once nothing holds it and no give-back or
    // close is left to do on it.
    void settle(Life life);

    Life m_next = 0;
    uint64_t m_nextCall = 0;
    std::map<Life, Entry> m_lives;
    std::map<Object, Life> m_current;  // an object's life the library holds (neither severed nor gone)
    std::map<uint64_t, FactoryCall> m_calls;
    std::map<Object, int> m_closing;  // host-thread closes under way
};
