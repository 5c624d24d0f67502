// The device channel objects the library holds, for its whole run (Init to
// DeInit and across every reconnection), not per transport: a transport is
// one hub session and is deleted at every reconnection while the objects,
// the host and the cloud go on.
//
// Per object: its holds (its pending entry, each of its connections open or
// ending on whichever transport, the leaving one included, and the hold a
// factory's object takes at its return), whether the host closed it since
// it last registered it, whether the library removed it since then, and
// whether it is being given back. Where it goes when its last hold goes is
// decided on the object:
//   - cloud-owned: the host's disposer;
//   - ancillary the host closed: the host;
//   - ancillary at a transport's end: the disposer (when one is set);
//   - ancillary the library removed (the cloud's unregister, the heartbeat
//     pass, a refusal for lack of descriptors) after the host's last
//     registration: the pending list;
//   - else the host.
// A host's close from a host thread outside the library's callbacks waits
// until the object's entry is gone (PyraWaitAfterHostClose), and until it
// returns it ends the object's life: a factory that returns the object
// meanwhile is refused, and the object's give-back waits for no factory
// call. It gives back no other object: the object itself may go back on
// the closing thread (when the close lets go of its last hold), others on
// the library's own threads.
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
#include <string>
#include <thread>

class PyraChannel;
class PyraMutex;

// Whether this thread is inside a callback of the library: a hub channel's
// thread, or a host callback on any thread.
bool PyraInLibraryCallback();

class PyraHeldObjects {
public:
    static PyraHeldObjects& Get();

    // What the one letting go of a hold says about it.
    enum class Drop {
        Plain,           // its connection ended, or its entry went
        LibraryRemoval,  // the library declined or removed it (marks the object)
        Dispose,         // the cloud refused it: the disposer, whoever it is
    };

    std::mutex& lock() { return m_lock; }
    // With lock() held.
    void holdLocked(PyraChannel* object);
    bool heldLocked(PyraChannel* object) const { return m_objects.count(object) != 0; }
    bool hostClosedLocked(PyraChannel* object) const;
    // The host registers the object (again): what its earlier close and the
    // library's earlier removals decided ends.
    void registeredByHostLocked(PyraChannel* object);
    // A removal of the library's (a connection taken for closing, a refusal).
    void removedByLibraryLocked(PyraChannel* object);
    // A pending entry taken off with no give-back (the object is the
    // caller's, or stays with whoever made it).
    void forgetHoldLocked(PyraChannel* object);

    // The host's close: recorded whatever transport exists. waits: from a
    // host thread that waits for the object (PyraHostCloseWaits); until
    // that close returned (closeReturned) the object's life stays ended.
    void closedByHost(PyraChannel* object, bool waits);
    // Blocks until the object is neither held nor being given back.
    void waitGone(PyraChannel* object);
    // A waiting close of the host's returns.
    void closeReturned(PyraChannel* object);

    // Lets go of one hold of object; with its last, gives it back: to the
    // disposer (on this thread, no lock held), the host, or pending (when
    // given, in pending under pendingLock). ending: the transport's end.
    // Called with no lock of the library's held but the caller's counted ones.
    void drop(PyraChannel* object, Drop why, bool ending, PyraMutex* pendingLock,
              std::map<std::string, PyraChannel*>* pending);

    // A factory call for the device id, from its start to its result: a
    // give-back of a cloud-owned object of that id waits for the result
    // (unless a host thread is closing that object), and the object
    // returned takes a hold (under the lock of the look-up). The call
    // begins once no object of that id is being given back (its disposer
    // returned): the object the factory returns is then never one that is
    // going back to the host. False: the factory returned an object a host
    // thread is closing; it takes no hold, and is not served now.
    void factoryBegins(const std::string& id);
    bool factoryReturned(const std::string& id, PyraChannel* made);

    // Objects held (tests).
    size_t heldCount();
    // The holds of object, 0 when it is not held (tests).
    int holdsOf(PyraChannel* object);

private:
    struct Entry {
        int holds = 0;
        bool hostClosed = false;        // the host closed it since it last registered it
        bool removedByLibrary = false;  // the library removed it since the host last registered it
        bool givingBack = false;        // the last hold went: its disposer runs
        std::string backId;             // while givingBack: its channel id
        std::thread::id giver;          // while givingBack: the thread giving it back
    };
    // The object goes to the disposer: until it returned, a factory call for
    // its id waits (the disposer may delete it, so its id is kept here).
    void markGivingBackLocked(Entry& entry, PyraChannel* object);
    // An object of the id is being given back by another thread.
    bool givingBackLocked(const std::string& id) const;
    // Runs the disposer of an object marked as being given back, then lets
    // its entry go; with no lock of the library held.
    void giveBack(PyraChannel* object);
    static void GiveBackKept(void* object);
    enum class Where { Kept, WaitFactory, Pending, Host, Dispose };
    Where decideLocked(PyraChannel* object, bool dispose, bool ending);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<PyraChannel*, Entry> m_objects;
    std::map<std::string, std::thread::id> m_factoryCalls;  // device id, the thread calling it
    std::map<PyraChannel*, int> m_hostClosing;               // host-thread closes not yet returned
};

// Whether a host's close on this thread waits for its object: from a host
// thread outside the library's callbacks.
bool PyraHostCloseWaits();

// After the host's close of object: from a host thread outside the
// library's callbacks, returns once the object's entry is gone (a thread
// holding a lock of the library waits once it let go of its last), and
// ends that close; inside a callback of the library, at once.
void PyraWaitAfterHostClose(PyraChannel* object);
