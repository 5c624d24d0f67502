// The run-wide table of the device channel objects the library holds
// (PyraHeldObjects.h): the pure table's answers carried out.
#include "pyrasdk/PyraHeldObjects.h"

#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/PyraThread.h"
#include "pyrasdk/PyraTransport.h"
#include "pyrasdk/include/PyraChannel.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

bool PyraInLibraryCallback() { return PyraHubOnChannelThread() || PyraHostCallbackOfThread() != nullptr; }

bool PyraHostCloseWaits() { return !PyraInLibraryCallback(); }

namespace {
// This thread as an actor of the table (never 0).
PyraObjectLives::Actor ThisActor()
{
    return static_cast<PyraObjectLives::Actor>(std::hash<std::thread::id>()(std::this_thread::get_id())) | 1u;
}
}  // namespace

PyraHeldObjects& PyraHeldObjects::Get()
{
    // Never destroyed: a host thread may close an object while the process
    // ends.
    static PyraHeldObjects& table = *new PyraHeldObjects;
    return table;
}

bool PyraHeldObjects::heldLocked(PyraChannel* object) const { return m_lives.held(object); }

PyraHeldObjects::Life PyraHeldObjects::holdLocked(PyraChannel* object, const std::string& id, bool byHost)
{
    return m_lives.hold(object, id, object->isCloudOwned(), byHost);
}

bool PyraHeldObjects::enter(Life life)
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lives.enter(life);
}

void PyraHeldObjects::leave(Life life)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_lives.leave(life);
    m_changed.notify_all();
}

void PyraHeldObjects::drop(Life life, Drop why, bool ending, PyraMutex* pendingLock, PyraPendingList* pending)
{
    if (life == 0)
        return;
    using Where = PyraObjectLives::Where;
    const PyraObjectLives::Actor actor = ThisActor();
    Where where = Where::Nothing;
    bool again = false;
    std::string id;
    for (;;) {
        {
            std::unique_ptr<PyraLock> pendingHold;
            if (pendingLock != nullptr)
                pendingHold.reset(new PyraLock(*pendingLock));
            bool listed = false;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                id = m_lives.idOf(life);
                where = m_lives.drop(life, why, ending || pending == nullptr, actor, again);
                if (where == Where::Pending) {
                    // Back on the list, with the hold of its entry.
                    PyraPendingObject entry;
                    entry.object = static_cast<PyraChannel*>(const_cast<void*>(m_lives.objectOf(life)));
                    entry.life = life;
                    listed = pending->emplace(id, entry).second;
                    m_lives.relisted(life, listed);
                }
                m_changed.notify_all();
            }
            if (listed)
                PYRA_LOG(PYRA_LOG_INFO, "AddPendingChannel: Added channel %s to pending list", id.c_str());
        }
        if (where != Where::WaitFactory)
            break;
        PYRA_LOG(PYRA_LOG_DEBUG, "The give-back of %s waits for the factory's result", id.c_str());
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return !m_lives.factoryCallFor(id); });
        again = true;
    }
    if (where != Where::Dispose)
        return;
    // The disposer runs with no lock of the library held: a give-back
    // decided under one runs once this thread let go of its last, and the
    // object stays in the table until then.
    if (PyraLocksHeld() > 0)
        PyraHoldHostCall(GiveBackKept, new Life(life));
    else
        giveBack(life);
}

void PyraHeldObjects::GiveBackKept(void* life)
{
    std::unique_ptr<Life> kept(static_cast<Life*>(life));
    Get().giveBack(*kept);
}

void PyraHeldObjects::giveBack(Life life)
{
    PyraChannel* object = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        object = static_cast<PyraChannel*>(const_cast<void*>(m_lives.objectOf(life)));
    }
    // Until the disposer returned, a host's close of the object and a
    // factory call for its device wait.
    PyraDisposeChannel(object);
    std::lock_guard<std::mutex> hold(m_lock);
    m_lives.givenBack(life);
    m_changed.notify_all();
}

uint64_t PyraHeldObjects::factoryBegins(const std::string& id)
{
    const PyraObjectLives::Actor actor = ThisActor();
    std::unique_lock<std::mutex> hold(m_lock);
    uint64_t call = m_lives.factoryBegins(id, actor);
    if (call != 0)
        return call;
    hold.unlock();
    PYRA_LOG(PYRA_LOG_DEBUG, "The factory call for %s waits for the give-back of its object", id.c_str());
    hold.lock();
    m_changed.wait(hold, [&] { return (call = m_lives.factoryBegins(id, actor)) != 0; });
    return call;
}

PyraHeldObjects::Life PyraHeldObjects::factoryReturned(uint64_t call, const std::string& id, PyraChannel* made)
{
    bool refused = false;
    Life life = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        life = m_lives.factoryReturned(call, made, refused);
        m_changed.notify_all();
    }
    if (refused)
        PYRA_LOG(PYRA_LOG_ERROR, "The factory returned the object of %s while the host closes it: not served now",
                 id.c_str());
    return life;
}

template <typename Act>
void PyraHeldObjects::eachTransport(Act act)
{
    std::vector<LumaflowTransport*> used;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto& transport : m_transports) {
            ++transport.second;
            used.push_back(transport.first);
        }
    }
    for (LumaflowTransport* transport : used)
        act(*transport);
    std::lock_guard<std::mutex> hold(m_lock);
    for (LumaflowTransport* transport : used)
        --m_transports[transport];
    m_changed.notify_all();
}

void PyraHeldObjects::transportBegins(LumaflowTransport* transport)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_transports[transport] = 0;
}

void PyraHeldObjects::transportLeaves(LumaflowTransport* transport)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_transports[transport] == 0; });
    m_transports.erase(transport);
}

void PyraHeldObjects::hostClose(PyraChannel* object)
{
    // A copy: a cloud-owned object goes to the host's disposer, which may
    // delete it.
    const std::string id = object->getChannelID();
    if (!PyraHostCloseWaits()) {
        // Inside a callback: the object's connections stop, and it goes
        // back once their threads ended, on a thread of the library.
        Life life = 0;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_lives.closedInCallback(object);
            life = m_lives.lifeOf(object);
        }
        // Through the run, as every call of a callback: a transport being
        // deleted waits for no callback (it joins their threads).
        if (life != 0) {
            PyraRunHold run;
            if (run.mgr() != nullptr)
                PyraUseTransport(*run.mgr(), [&](LumaflowTransport& t) { t.CloseByHost(life, id); });
        }
        return;
    }
    Life waitsFor = 0;
    Life life = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        life = m_lives.closeBegins(object, waitsFor);
        m_changed.notify_all();
    }
    if (life != 0) {
        // Severed: no handler call begins, and the connections another
        // owner ends touch nothing of the object. The open ones and the
        // pending entry are this close's.
        eachTransport([&](LumaflowTransport& t) { t.CloseByHost(life, id); });
        PyraObjectLives::Where where;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            if (!m_lives.closeMayGiveBack(life)) {
                hold.unlock();
                PYRA_LOG(PYRA_LOG_DEBUG, "CloseChannel: waits for the object's handler calls under way");
                hold.lock();
                m_changed.wait(hold, [&] { return m_lives.closeMayGiveBack(life); });
            }
            where = m_lives.closeGivesBack(life);
            m_changed.notify_all();
        }
        if (where == PyraObjectLives::Where::Dispose)
            giveBack(life);
    } else if (waitsFor != 0) {
        // Another thread gives it back (or another close of the host's
        // ends it): its disposer returns first.
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return m_lives.lifeOf(object) != waitsFor; });
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_lives.closeEnds(object);
    m_changed.notify_all();
}

size_t PyraHeldObjects::heldCount()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lives.size();
}
