// The run-wide table of the device channel objects the library holds
// (PyraHeldObjects.h).
#include "pyrasdk/PyraHeldObjects.h"

#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/PyraThread.h"
#include "pyrasdk/include/PyraChannel.h"

#include <memory>

bool PyraInLibraryCallback() { return PyraHubOnChannelThread() || PyraHostCallbackOfThread() != nullptr; }

bool PyraHostCloseWaits() { return !PyraInLibraryCallback(); }

PyraHeldObjects& PyraHeldObjects::Get()
{
    // Never destroyed: a host thread may close an object while the process
    // ends.
    static PyraHeldObjects& table = *new PyraHeldObjects;
    return table;
}

void PyraHeldObjects::holdLocked(PyraChannel* object)
{
    Entry& entry = m_objects[object];
    ++entry.holds;
    entry.givingBack = false;
}

bool PyraHeldObjects::hostClosedLocked(PyraChannel* object) const
{
    auto it = m_objects.find(object);
    return it != m_objects.end() && it->second.hostClosed;
}

void PyraHeldObjects::registeredByHostLocked(PyraChannel* object)
{
    auto it = m_objects.find(object);
    if (it == m_objects.end())
        return;
    it->second.hostClosed = false;
    it->second.removedByLibrary = false;
}

void PyraHeldObjects::removedByLibraryLocked(PyraChannel* object)
{
    auto it = m_objects.find(object);
    if (it != m_objects.end())
        it->second.removedByLibrary = true;
}

void PyraHeldObjects::forgetHoldLocked(PyraChannel* object)
{
    auto it = m_objects.find(object);
    if (it != m_objects.end() && --it->second.holds <= 0 && !it->second.givingBack)
        m_objects.erase(it);
    m_changed.notify_all();
}

void PyraHeldObjects::closedByHost(PyraChannel* object, bool waits)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_objects.find(object);
    if (it != m_objects.end())
        it->second.hostClosed = true;
    if (waits)
        ++m_hostClosing[object];
}

void PyraHeldObjects::closeReturned(PyraChannel* object)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_hostClosing.find(object);
    if (it != m_hostClosing.end() && --it->second <= 0)
        m_hostClosing.erase(it);
}

void PyraHeldObjects::waitGone(PyraChannel* object)
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_objects.count(object) == 0)
        return;
    hold.unlock();
    PYRA_LOG(PYRA_LOG_DEBUG, "CloseChannel: waits for the end of a connection of the object");
    hold.lock();
    m_changed.wait(hold, [&] { return m_objects.count(object) == 0; });
}

void PyraHeldObjects::markGivingBackLocked(Entry& entry, PyraChannel* object)
{
    entry.givingBack = true;
    entry.backId = object->getChannelID();
    entry.giver = std::this_thread::get_id();
}

bool PyraHeldObjects::givingBackLocked(const std::string& id) const
{
    for (const auto& held : m_objects)
        if (held.second.givingBack && held.second.backId == id && held.second.giver != std::this_thread::get_id())
            return true;
    return false;
}

PyraHeldObjects::Where PyraHeldObjects::decideLocked(PyraChannel* object, bool dispose, bool ending)
{
    auto it = m_objects.find(object);
    if (it == m_objects.end())
        return Where::Kept;
    Entry& entry = it->second;
    if (entry.holds > 0 || entry.givingBack)
        return Where::Kept;  // held again meanwhile, or another thread gives it back
    if (dispose || object->isCloudOwned()) {
        // The factory may be returning this very object: its result decides,
        // unless a host thread is closing it (the factory's return of it is
        // refused then).
        auto call = m_factoryCalls.find(object->getChannelID());
        if (call != m_factoryCalls.end() && call->second != std::this_thread::get_id() &&
            m_hostClosing.count(object) == 0)
            return Where::WaitFactory;
        markGivingBackLocked(entry, object);
        return Where::Dispose;
    }
    if (!entry.hostClosed && ending) {
        markGivingBackLocked(entry, object);
        return Where::Dispose;
    }
    if (!entry.hostClosed && entry.removedByLibrary)
        return Where::Pending;
    m_objects.erase(it);
    return Where::Host;
}

void PyraHeldObjects::drop(PyraChannel* object, Drop why, bool ending, PyraMutex* pendingLock,
                           std::map<std::string, PyraChannel*>* pending)
{
    if (object == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_objects.find(object);
        if (it == m_objects.end())
            return;
        if (why == Drop::LibraryRemoval)
            it->second.removedByLibrary = true;
        if (--it->second.holds > 0)
            return;
        it->second.holds = 0;
    }
    Where where = Where::Kept;
    for (;;) {
        {
            std::unique_ptr<PyraLock> pendingHold;
            if (pendingLock != nullptr)
                pendingHold.reset(new PyraLock(*pendingLock));
            bool listed = false;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                where = decideLocked(object, why == Drop::Dispose, ending || pending == nullptr);
                if (where == Where::Pending) {
                    // Back on the list, with the hold of its entry.
                    listed = pending->emplace(object->getChannelID(), object).second;
                    if (listed)
                        m_objects[object].holds = 1;
                    else
                        m_objects.erase(object);
                }
                m_changed.notify_all();
            }
            if (listed)
                PYRA_LOG(PYRA_LOG_INFO, "AddPendingChannel: Added channel %s to pending list",
                         object->getChannelID().c_str());
        }
        if (where != Where::WaitFactory)
            break;
        const std::string id = object->getChannelID();
        PYRA_LOG(PYRA_LOG_DEBUG, "The give-back of %s waits for the factory's result", id.c_str());
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return m_factoryCalls.count(id) == 0; });
    }
    if (where != Where::Dispose)
        return;
    // The disposer runs with no lock of the library held: a give-back
    // decided under one runs once this thread let go of its last, and the
    // object stays in the table until then.
    if (PyraLocksHeld() > 0)
        PyraHoldHostCall(GiveBackKept, object);
    else
        giveBack(object);
}

void PyraHeldObjects::GiveBackKept(void* object) { Get().giveBack(static_cast<PyraChannel*>(object)); }

void PyraHeldObjects::giveBack(PyraChannel* object)
{
    // Until the disposer returned, a host's close waiting for the object
    // and a factory call for its device still wait.
    PyraDisposeChannel(object);
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_objects.find(object);
    if (it != m_objects.end()) {
        it->second.givingBack = false;
        if (it->second.holds == 0)
            m_objects.erase(it);
    }
    m_changed.notify_all();
}

void PyraHeldObjects::factoryBegins(const std::string& id)
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (givingBackLocked(id)) {
        hold.unlock();
        PYRA_LOG(PYRA_LOG_DEBUG, "The factory call for %s waits for the give-back of its object", id.c_str());
        hold.lock();
        m_changed.wait(hold, [&] { return !givingBackLocked(id); });
    }
    m_factoryCalls[id] = std::this_thread::get_id();
}

bool PyraHeldObjects::factoryReturned(const std::string& id, PyraChannel* made)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_factoryCalls.erase(id);
        m_changed.notify_all();
        if (made == nullptr)
            return true;
        if (m_hostClosing.count(made) == 0) {
            // A new registration of the object: an earlier close of the
            // host's (returned) decides nothing for it.
            holdLocked(made);
            registeredByHostLocked(made);
            return true;
        }
    }
    // The host's close under way ended this object's life: its give-back
    // covers it.
    PYRA_LOG(PYRA_LOG_ERROR, "The factory returned the object of %s while the host closes it: not served now",
             id.c_str());
    return false;
}

size_t PyraHeldObjects::heldCount()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_objects.size();
}

int PyraHeldObjects::holdsOf(PyraChannel* object)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const auto it = m_objects.find(object);
    return it != m_objects.end() ? it->second.holds : 0;
}

namespace {
void WaitKept(void* object)
{
    PyraChannel* channel = static_cast<PyraChannel*>(object);
    PyraHeldObjects::Get().waitGone(channel);
    PyraHeldObjects::Get().closeReturned(channel);
}
}  // namespace

void PyraWaitAfterHostClose(PyraChannel* object)
{
    if (!PyraHostCloseWaits())
        return;  // the object goes back once its threads ended
    if (PyraLocksHeld() > 0)
        PyraHoldHostCall(WaitKept, object);
    else
        WaitKept(object);
}
