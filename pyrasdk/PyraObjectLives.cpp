// The pure table of the lives of device channel objects (PyraObjectLives.h).
#include "pyrasdk/PyraObjectLives.h"

#include <sstream>

PyraObjectLives::Entry* PyraObjectLives::find(Life life)
{
    auto it = m_lives.find(life);
    return it != m_lives.end() ? &it->second : nullptr;
}

const PyraObjectLives::Entry* PyraObjectLives::find(Life life) const
{
    auto it = m_lives.find(life);
    return it != m_lives.end() ? &it->second : nullptr;
}

PyraObjectLives::Life PyraObjectLives::begin(Object object, const std::string& id, bool cloudOwned)
{
    const Life life = ++m_next;
    Entry& entry = m_lives[life];
    entry.object = object;
    entry.id = id;
    entry.cloudOwned = cloudOwned;
    entry.holds = 1;
    m_current[object] = life;
    return life;
}

void PyraObjectLives::forgetCurrent(const Entry& entry, Life life)
{
    auto current = m_current.find(entry.object);
    if (current != m_current.end() && current->second == life)
        m_current.erase(current);
}

void PyraObjectLives::settle(Life life)
{
    Entry* entry = find(life);
    if (entry == nullptr || entry->holds > 0 || entry->uses > 0 || entry->going)
        return;
    auto current = m_current.find(entry->object);
    if (current != m_current.end() && current->second == life) {
        if (entry->severed)
            return;  // its close gives it back
        m_current.erase(current);
    }
    m_lives.erase(life);
}

PyraObjectLives::Life PyraObjectLives::hold(Object object, const std::string& id, bool cloudOwned, bool byHost)
{
    const Life life = lifeOf(object);
    Entry* entry = find(life);
    if (entry == nullptr || entry->severed || entry->going)
        return begin(object, id, cloudOwned);
    ++entry->holds;
    entry->cloudOwned = entry->cloudOwned || cloudOwned;
    if (byHost) {
        entry->hostClosed = false;
        entry->removedByLibrary = false;
    }
    return life;
}

void PyraObjectLives::registeredAgain(Object object)
{
    Entry* entry = find(lifeOf(object));
    if (entry == nullptr || entry->severed || entry->going)
        return;
    entry->hostClosed = false;
    entry->removedByLibrary = false;
}

void PyraObjectLives::relisted(Life life, bool listed)
{
    Entry* entry = find(life);
    if (entry == nullptr)
        return;
    if (listed) {
        entry->holds = 1;
        return;
    }
    entry->holds = 0;
    forgetCurrent(*entry, life);
    m_lives.erase(life);
}

void PyraObjectLives::forget(Life life)
{
    Entry* entry = find(life);
    if (entry == nullptr)
        return;
    --entry->holds;
    settle(life);
}

void PyraObjectLives::removedByLibrary(Life life)
{
    if (Entry* entry = find(life))
        entry->removedByLibrary = true;
}

void PyraObjectLives::closedInCallback(Object object)
{
    if (Entry* entry = find(lifeOf(object)))
        entry->hostClosed = true;
}

PyraObjectLives::Where PyraObjectLives::drop(Life life, Why why, bool ending, Actor actor, bool again)
{
    Entry* entry = find(life);
    if (entry == nullptr)
        return Where::Nothing;
    if (!again) {
        if (why == Why::LibraryRemoval)
            entry->removedByLibrary = true;
        if (--entry->holds > 0)
            return Where::Nothing;
        entry->holds = 0;
    }
    if (entry->severed || entry->going || entry->holds > 0) {
        // A host thread's close took it, another thread gives it back, or
        // it was held again meanwhile.
        settle(life);
        return Where::Nothing;
    }
    if (why == Why::Dispose || entry->cloudOwned) {
        // The factory may be returning this very object: its result
        // decides (a factory call of this thread's own is no such wait).
        for (const auto& call : m_calls)
            if (call.second.id == entry->id && call.second.actor != actor)
                return Where::WaitFactory;
        entry->going = true;
        entry->giver = actor;
        return Where::Dispose;
    }
    if (!entry->hostClosed && ending) {
        entry->going = true;
        entry->giver = actor;
        return Where::Dispose;
    }
    if (!entry->hostClosed && entry->removedByLibrary)
        return Where::Pending;
    forgetCurrent(*entry, life);
    m_lives.erase(life);
    return Where::Host;
}

void PyraObjectLives::givenBack(Life life)
{
    Entry* entry = find(life);
    if (entry == nullptr)
        return;
    entry->going = false;
    forgetCurrent(*entry, life);
    entry->severed = true;  // whatever holds it still touches nothing of it
    settle(life);
}

bool PyraObjectLives::enter(Life life)
{
    Entry* entry = find(life);
    if (entry == nullptr || entry->severed)
        return false;
    ++entry->uses;
    return true;
}

void PyraObjectLives::leave(Life life)
{
    Entry* entry = find(life);
    if (entry == nullptr)
        return;
    --entry->uses;
    settle(life);
}

uint64_t PyraObjectLives::factoryBegins(const std::string& id, Actor actor)
{
    for (const auto& held : m_lives)
        if (held.second.going && held.second.id == id && held.second.giver != actor)
            return 0;
    const uint64_t call = ++m_nextCall;
    FactoryCall& made = m_calls[call];
    made.id = id;
    made.actor = actor;
    for (const auto& close : m_closing)
        made.closed.insert(close.first);
    return call;
}

PyraObjectLives::Life PyraObjectLives::factoryReturned(uint64_t call, Object made, bool& refused)
{
    refused = false;
    auto it = m_calls.find(call);
    if (it == m_calls.end())
        return 0;
    const FactoryCall done = it->second;
    m_calls.erase(it);
    if (made == nullptr)
        return 0;
    if (done.closed.count(made) != 0) {
        refused = true;
        return 0;
    }
    return hold(made, done.id, true, true);
}

PyraObjectLives::Life PyraObjectLives::closeBegins(Object object, Life& waitsFor)
{
    waitsFor = 0;
    ++m_closing[object];
    for (auto& call : m_calls)
        call.second.closed.insert(object);
    const Life life = lifeOf(object);
    Entry* entry = find(life);
    if (entry == nullptr)
        return 0;
    if (entry->going || entry->severed) {
        // Given back by another thread, or ended by another close of the
        // host's: this close returns once that is done.
        waitsFor = life;
        return 0;
    }
    entry->severed = true;
    entry->hostClosed = true;
    return life;
}

bool PyraObjectLives::closeMayGiveBack(Life life) const
{
    const Entry* entry = find(life);
    return entry == nullptr || entry->uses == 0;
}

PyraObjectLives::Where PyraObjectLives::closeGivesBack(Life life)
{
    Entry* entry = find(life);
    if (entry == nullptr)
        return Where::Nothing;
    if (entry->cloudOwned) {
        entry->going = true;
        entry->giver = 0;
        return Where::Dispose;
    }
    forgetCurrent(*entry, life);
    settle(life);
    return Where::Host;
}

void PyraObjectLives::closeEnds(Object object)
{
    auto it = m_closing.find(object);
    if (it != m_closing.end() && --it->second <= 0)
        m_closing.erase(it);
}

PyraObjectLives::Life PyraObjectLives::lifeOf(Object object) const
{
    auto it = m_current.find(object);
    return it != m_current.end() ? it->second : 0;
}

bool PyraObjectLives::severed(Life life) const
{
    const Entry* entry = find(life);
    return entry == nullptr || entry->severed;
}

bool PyraObjectLives::hostClosed(Life life) const
{
    const Entry* entry = find(life);
    return entry != nullptr && entry->hostClosed;
}

bool PyraObjectLives::going(Life life) const
{
    const Entry* entry = find(life);
    return entry != nullptr && entry->going;
}

bool PyraObjectLives::factoryCallFor(const std::string& id) const
{
    for (const auto& call : m_calls)
        if (call.second.id == id)
            return true;
    return false;
}

PyraObjectLives::Object PyraObjectLives::objectOf(Life life) const
{
    const Entry* entry = find(life);
    return entry != nullptr ? entry->object : nullptr;
}

std::string PyraObjectLives::idOf(Life life) const
{
    const Entry* entry = find(life);
    return entry != nullptr ? entry->id : std::string();
}

std::string PyraObjectLives::describe() const
{
    std::ostringstream out;
    out << m_next << '/' << m_nextCall << ';';
    for (const auto& held : m_lives) {
        const Entry& e = held.second;
        out << held.first << ':' << e.object << ',' << e.id << ',' << e.cloudOwned << e.holds << ',' << e.uses << ','
            << e.hostClosed << e.removedByLibrary << e.severed << e.going << ',' << e.giver << ';';
    }
    out << '|';
    for (const auto& current : m_current)
        out << current.first << '=' << current.second << ';';
    out << '|';
    for (const auto& call : m_calls) {
        out << call.first << ':' << call.second.id << ',' << call.second.actor;
        for (Object closed : call.second.closed)
            out << ',' << closed;
        out << ';';
    }
    out << '|';
    for (const auto& close : m_closing)
        out << close.first << '=' << close.second << ';';
    return out.str();
}
