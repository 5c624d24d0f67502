// The device channel objects the library holds, for its whole run (Init to
// DeInit and across every reconnection), not per transport: a transport is
// one hub session and is deleted at every reconnection while the objects,
// the host and the cloud go on.
//
// The decisions are the pure table's (PyraObjectLives.h: the object's life
// of include/PyraChannel.h); this class holds it under one lock and carries
// out what it answers: runs the disposer with no lock of the library held,
// puts an object back on a pending list, waits where the table says so.
//
// A host thread's close ends its object itself: it severs the object's
// life (no library code enters it from then on), takes the life's pending
// entry and open connections on every transport that exists (a transport
// being deleted leaves this table first, waiting for the closes using it),
// waits for the entries under way (the object's handler calls, the intake
// of a factory's return), gives the object back on the closing thread and
// returns. Holds of the severed life left on other owners (a connection a
// removal or a transport's end closes) go later without touching the
// object.
//
// An object stays in the table, being given back, until its disposer has
// returned, also when the disposer runs later, once the thread that gives
// it back let go of its last lock of the library.
//
// Locks: the table's lock is taken last (after a transport's channelMutex,
// pendingMutex and recordLock) and held for no call out.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "pyrasdk/PyraObjectLives.h"

class PyraChannel;
class PyraMutex;
class LumaflowTransport;

// Whether this thread is inside a callback of the library: a hub channel's
// thread, or a host callback on any thread.
bool PyraInLibraryCallback();

// A transport's pending list: by channel id, the object and the life its
// entry holds.
struct PyraPendingObject {
    PyraChannel* object = nullptr;
    PyraObjectLives::Life life = 0;
};
using PyraPendingList = std::map<std::string, PyraPendingObject>;

class PyraHeldObjects {
public:
    using Life = PyraObjectLives::Life;
    using Drop = PyraObjectLives::Why;

    static PyraHeldObjects& Get();

    std::mutex& lock() { return m_lock; }
    // With lock() held.
    PyraObjectLives& livesLocked() { return m_lives; }
    bool heldLocked(PyraChannel* object) const;
    // A hold of the object for a pending entry (its current life, or a new
    // one); byHost: the host registers it (again).
    Life holdLocked(PyraChannel* object, const std::string& id, bool byHost);

    // Library code touching the object of a life: false once a host
    // thread's close took it (touch nothing then). leave() ends it.
    bool enter(Life life);
    void leave(Life life);

    // Lets go of one hold of a life; with its last, gives the object back:
    // to the disposer (on this thread once it let go of its last lock of
    // the library), the host, or pending (when given, in pending under
    // pendingLock). ending: the transport's end. Called with no lock of the
    // library's held but the caller's counted ones.
    void drop(Life life, Drop why, bool ending, PyraMutex* pendingLock, PyraPendingList* pending);

    // A factory call for the device id, from its start to its return. It
    // begins once no object of that id is being given back by another
    // thread (its disposer returned). The return is taken in at once: the
    // life it holds, or 0 (refused: a host thread's close of the object was
    // under way as the call began or began since; the object stays the
    // host's, and nothing of it is touched; or none made).
    uint64_t factoryBegins(const std::string& id);
    Life factoryReturned(uint64_t call, const std::string& id, PyraChannel* made);

    // The host's close of object. From a host thread outside the library's
    // callbacks it returns once the object is the host's (PyraChannel.h);
    // inside a callback it stops the object's connections and returns.
    void hostClose(PyraChannel* object);

    // The transports a host's close reaches: from a transport's making to
    // the start of its end (which waits for the closes using it).
    void transportBegins(LumaflowTransport* transport);
    void transportLeaves(LumaflowTransport* transport);

    // Objects held (tests).
    size_t heldCount();

private:
    // Runs the disposer of a life marked as going, then lets it go; with
    // no lock of the library held.
    void giveBack(Life life);
    static void GiveBackKept(void* life);
    // Calls act on every transport that exists, each kept from its end
    // meanwhile.
    template <typename Act>
    void eachTransport(Act act);

    std::mutex m_lock;
    std::condition_variable m_changed;
    PyraObjectLives m_lives;
    std::map<LumaflowTransport*, int> m_transports;  // the closes using each
};

// Whether a host's close on this thread waits for its object: from a host
// thread outside the library's callbacks.
bool PyraHostCloseWaits();
