// The transport's channels of ancillary and cloud-owned devices: the pending
// list, opening and closing their hub channels on the transport's session,
// their heartbeats and the cloud's calls on them.
//
// Each hub connection of a device channel object is a record of its own
// (DeviceConnection): the context of the connection's hub callbacks, with
// its state (open, closing; its thread ended, its close returned) and its
// heartbeats. The object outlives its connections and may have two at once
// (one ending, one open, on this transport or a leaving one); the library
// holds it while it is on the pending list or a connection of it is open or
// ending, in its run-wide table (PyraHeldObjects), and gives it back once,
// when its last hold goes, to where the table decides on the object.
//
// Locks: channelMutex, then pendingMutex, then recordLock, then the table's.
// A hub channel is
// closed with no lock of the library held (closeOwned): closing waits for a
// callback in progress, and that callback may be the host's handler sending
// on another channel, or a clock or log callback calling the library. Inside
// any callback of the library a close never waits (closeNow): the record is
// freed once the connection's thread ended. A connection's handle and
// record leave both tables (m_channelHandles, _registeredChannels) in one
// step under channelMutex, by the one owner that moved it to closing
// (takeClose); a removal takes out only its own record.
#include "pyrasdk/PyraTransport.h"

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraIotWrapper.h"
#include "pyrasdk/include/PyraChannel.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One hub connection: its event descriptor, the MQTT client's socket pair
// and its socket; a few more for what the process opens meanwhile.
constexpr int kDescriptorsPerChannel = 4;
constexpr int kDescriptorsSpare = 8;

}  // namespace

void PyraTrustTheHub(CHANNEL_HANDLE handle, QuillonMgr* mgr, const std::function<void(const char*, int)>& report)
{
    report("SetOption_TLS_VERSION", Wrapper_SetOption_TLS_VERSION(handle, 2));
    const std::string trusted = mgr != nullptr ? mgr->getCertificatePath() : std::string();
    report("SetCertificate", Wrapper_SetCertificate(handle, trusted.c_str()));
}

bool PyraDescriptorsForDeviceChannel(int& errnoOut)
{
    errnoOut = 0;
    const int needed = kDescriptorsPerChannel + kDescriptorsSpare;
    // Counted, not taken: opening the free descriptors to see whether they
    // exist would make any other thread's open fail for that moment.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        if (errno == EMFILE || errno == ENFILE) {
            errnoOut = errno;
            return false;
        }
        return true;  // nothing to count with: the hub connection will tell
    }
    const int own = dirfd(dir);
    rlim_t used = 0;
    while (const struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const unsigned long fd = strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || static_cast<int>(fd) == own)
            continue;
        if (fd < limit.rlim_cur)
            ++used;
    }
    closedir(dir);
    if (limit.rlim_cur < used + static_cast<rlim_t>(needed)) {
        errnoOut = EMFILE;
        return false;
    }
    return true;
}

void LumaflowTransport::AddPendingChannel(PyraChannel* channel, bool byHost, PyraHeldObjects::Life factoryLife,
                                          const std::string& factoryId)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "AddPendingChannel: ENTER");
    bool added = false;
    if (channel != nullptr) {
        // The factory's object is not touched here: a host thread's close
        // may have ended its life (and the host deleted it) meanwhile.
        const std::string id = factoryLife != 0 ? factoryId : channel->getChannelID();
        PyraLock hold(pendingMutex);
        PyraHeldObjects& table = PyraHeldObjects::Get();
        std::lock_guard<std::mutex> held(table.lock());
        PyraObjectLives& lives = table.livesLocked();
        if (factoryLife != 0 && lives.severed(factoryLife)) {
            added = false;
        } else if (pendingChannels.count(id) == 0) {
            PyraPendingObject entry;
            entry.object = channel;
            entry.life = factoryLife != 0 ? factoryLife : table.holdLocked(channel, id, byHost);
            pendingChannels.emplace(id, entry);
            added = true;
        } else if (byHost) {
            // Listed already: the host's registration ends what its close
            // and the library's removals decided.
            lives.registeredAgain(channel);
        }
        if (added)
            PYRA_LOG(PYRA_LOG_INFO, "AddPendingChannel: Added channel %s to pending list", id.c_str());
    }
    // A factory's object that found its id pending, or its life ended,
    // lets go of its hold.
    if (factoryLife != 0 && !added)
        dropHold(factoryLife, PyraHeldObjects::Drop::Plain);
    PYRA_LOG(PYRA_LOG_DEBUG, "AddPendingChannel: EXIT");
}

namespace {
// Takes the pending entry of channelId (its hold stays with the caller).
PyraPendingObject TakePending(PyraPendingList& pending, const std::string& channelId)
{
    auto it = pending.find(channelId);
    if (it == pending.end())
        return PyraPendingObject();
    PyraPendingObject taken = it->second;
    pending.erase(it);
    PYRA_LOG(PYRA_LOG_INFO, "AddPendingChannel: Removed channel %s from pending list", channelId.c_str());
    return taken;
}
}  // namespace

PyraChannel* LumaflowTransport::RemovePendingChannel(const std::string& channelId)
{
    PyraLock hold(pendingMutex);
    const PyraPendingObject taken = TakePending(pendingChannels, channelId);
    if (taken.object != nullptr) {
        PyraHeldObjects& table = PyraHeldObjects::Get();
        std::lock_guard<std::mutex> held(table.lock());
        table.livesLocked().forget(taken.life);
    }
    return taken.object;
}

void LumaflowTransport::DropPendingChannel(const std::string& channelId)
{
    PyraPendingObject taken;
    {
        PyraLock hold(pendingMutex);
        taken = TakePending(pendingChannels, channelId);
    }
    dropHold(taken.life, PyraHeldObjects::Drop::Dispose);
}

bool LumaflowTransport::PendingChannelExists(const std::string& channelId)
{
    PyraLock hold(pendingMutex);
    return pendingChannels.count(channelId) != 0;
}

int LumaflowTransport::PendingChannelCount()
{
    PyraLock hold(pendingMutex);
    return static_cast<int>(pendingChannels.size());
}

int LumaflowTransport::RegisteredChannelCount()
{
    PyraLock hold(channelMutex);
    return static_cast<int>(_registeredChannels.size());
}

void LumaflowTransport::dropHold(PyraHeldObjects::Life life, PyraHeldObjects::Drop why, DeviceConnection* done)
{
    std::unique_ptr<DeviceConnection> freed;
    bool ending = false;
    {
        std::lock_guard<std::mutex> records(recordLock);
        if (done != nullptr) {
            auto it = m_connections.find(done);
            if (it != m_connections.end()) {
                freed = std::move(it->second);
                m_connections.erase(it);
            }
        }
        ending = m_ending;
    }
    PyraHeldObjects::Get().drop(life, why, ending, &pendingMutex, &pendingChannels);
}

CHANNEL_HANDLE LumaflowTransport::AddAncillaryChannel(const std::string& channelId, const std::string& cid,
                                                      const std::string& key, int heartbeatIntervalSec)
{
    // The pending entry's hold goes on to the connection.
    PyraPendingObject taken;
    {
        PyraLock hold(pendingMutex);
        taken = TakePending(pendingChannels, channelId);
    }
    PyraChannel* const channel = taken.object;
    const PyraHeldObjects::Life life = taken.life;
    if (channel == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "AddAncillaryChannel: Unexpected ID %s", channelId.c_str());
        return nullptr;
    }
    int why = 0;
    if (!PyraDescriptorsForDeviceChannel(why)) {
        // Refused before anything is opened, so the channels already open
        // keep the descriptors they reconnect with.
        PYRA_LOG(PYRA_LOG_ERROR,
                 "AddAncillaryChannel: channelID[%s] not opened: no descriptors left for a hub connection (%s)",
                 channelId.c_str(), strerror(why));
        dropHold(life, PyraHeldObjects::Drop::LibraryRemoval);
        return nullptr;
    }
    CHANNEL_HANDLE handle = nullptr;
    DeviceConnection* connection = nullptr;
    bool registered = false;
    bool hostClosed = false;
    PyraHeldObjects& table = PyraHeldObjects::Get();
    {
        PyraLock hold(channelMutex);
        // The object is touched only inside an entry of its life: a host
        // thread's close that ended the life (it took the pending entry
        // first, or found it taken) leaves it alone.
        const bool entered = table.enter(life);
        {
            // The host closed a cloud-owned object in a callback since the
            // factory returned it: its close came first. (An ancillary
            // object the host closed is on no pending list until it
            // registers it again.)
            std::lock_guard<std::mutex> held(table.lock());
            hostClosed = !entered || table.livesLocked().hostClosed(life);
        }
        if (!hostClosed && m_channelHandles.count(channelId) == 0) {
            std::unique_ptr<DeviceConnection> made(new DeviceConnection(this, channel, life, channelId));
            connection = made.get();
            {
                std::lock_guard<std::mutex> records(recordLock);
                m_connections.emplace(connection, std::move(made));
            }
            handle = Wrapper_OpenChannel(cid.c_str(), key.c_str(), sessionHandle, iotHubUrl.c_str());
            connection->handle = handle;
            if (handle != nullptr) {
                PyraTrustTheHub(handle, quillonMgr, [](const char*, int) {});  // device channels: as the main one
                PyraHubSetChannelEndCallback(handle, Wrapper_AncillaryChannelEnded, connection);
            }
            const int rc = handle == nullptr ? -1
                                             : Wrapper_SetDeviceMethodCallback(handle, Wrapper_AncillaryDeviceMethod,
                                                                               connection);
            if (rc != 0) {
                PYRA_LOG(PYRA_LOG_ERROR, "SetDeviceMethodCallback for channelID[%s] returned:%d", channelId.c_str(),
                         rc);
            } else {
                Wrapper_SetIotLoggingOn(handle);
                m_channelHandles[channelId] = handle;
                channel->setCID(cid);
                channel->heartbeatIntervalSec = heartbeatIntervalSec;
                // A new connection is a new record: its first heartbeat
                // leaves at the next pass, and it is found silent only after
                // three more go unanswered.
                connection->heartbeatIntervalSec = heartbeatIntervalSec;
                channel->unansweredHeartbeats.store(0);
                _registeredChannels[cid] = connection;
                registered = true;
                PYRA_LOG(PYRA_LOG_NOTICE,
                         "AddAncillaryChannel channelID[%s], cid[%s], ChannelHandle[0x%x], PyraChannel[%x]",
                         channelId.c_str(), cid.c_str(), static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(channel)));
            }
        }
        if (entered)
            table.leave(life);
    }
    if (connection == nullptr) {
        // Its id is open already: the same object keeps its connection,
        // another goes back. One the host closed is the host's.
        dropHold(life, hostClosed ? PyraHeldObjects::Drop::Plain : PyraHeldObjects::Drop::LibraryRemoval);
        return nullptr;
    }
    if (!registered) {
        if (takeClose(connection, true))
            closeOwned(connection);  // never in the tables: this thread's own
        return nullptr;
    }
    return handle;
}

void LumaflowTransport::takeOutLocked(DeviceConnection* connection)
{
    auto handle = m_channelHandles.find(connection->channelId);
    if (handle != m_channelHandles.end() && handle->second == connection->handle)
        m_channelHandles.erase(handle);
    for (auto it = _registeredChannels.begin(); it != _registeredChannels.end(); ++it)
        if (it->second == connection) {
            _registeredChannels.erase(it);
            break;
        }
}

void LumaflowTransport::RemoveAncillaryChannel(const std::string& cid)
{
    DeviceConnection* taken = nullptr;
    {
        PyraLock hold(channelMutex);
        auto it = _registeredChannels.find(cid);
        if (it == _registeredChannels.end() || !takeClose(it->second, true))
            return;  // another owner took it
        taken = it->second;
        takeOutLocked(taken);
    }
    PYRA_LOG(PYRA_LOG_NOTICE, "RemoveChannel ChannelHandle[0x%x], ChannelID[%s]",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(taken->handle)),
             taken->channelId.c_str());
    closeOwned(taken);
}

void LumaflowTransport::CloseByHost(PyraHeldObjects::Life life, const std::string& channelId)
{
    std::vector<DeviceConnection*> taken;
    {
        PyraLock hold(channelMutex);
        for (const auto& entry : _registeredChannels)
            if (entry.second->life == life && takeClose(entry.second, false))
                taken.push_back(entry.second);
        for (DeviceConnection* connection : taken)
            takeOutLocked(connection);
    }
    bool wasPending = false;
    {
        PyraLock hold(pendingMutex);
        auto it = pendingChannels.find(channelId);
        if (it != pendingChannels.end() && it->second.life == life) {
            pendingChannels.erase(it);
            wasPending = true;
        }
    }
    for (DeviceConnection* connection : taken) {
        PYRA_LOG(PYRA_LOG_NOTICE, "RemoveChannel ChannelHandle[0x%x], ChannelID[%s]",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(connection->handle)), channelId.c_str());
        closeOwned(connection);
    }
    if (wasPending)
        dropHold(life, PyraHeldObjects::Drop::Plain);
}

bool LumaflowTransport::takeClose(DeviceConnection* connection, bool libraryRemoval)
{
    std::lock_guard<std::mutex> records(recordLock);
    if (connection->state != DeviceConnection::State::Open)
        return false;
    connection->state = DeviceConnection::State::Closing;
    if (libraryRemoval) {
        PyraHeldObjects& table = PyraHeldObjects::Get();
        std::lock_guard<std::mutex> held(table.lock());
        table.livesLocked().removedByLibrary(connection->life);
    }
    return true;
}

void LumaflowTransport::afterHostCall(void (*call)(void*), void* arg)
{
    {
        std::lock_guard<std::mutex> hold(closingLock);
        ++closing;
    }
    PyraHoldHostCall(call, arg);
}

void LumaflowTransport::finishKept()
{
    // The last use of the transport: its destructor may go on from here.
    std::lock_guard<std::mutex> hold(closingLock);
    if (--closing == 0)
        closingDone.notify_all();
}

void LumaflowTransport::closeOwned(DeviceConnection* connection)
{
    if (PyraLocksHeld() == 0) {
        closeNow(connection);
        return;
    }
    afterHostCall(closeKept, connection);
}

void LumaflowTransport::closeKept(void* close)
{
    DeviceConnection* connection = static_cast<DeviceConnection*>(close);
    LumaflowTransport* transport = connection->transport;
    transport->closeNow(connection);
    transport->finishKept();
}

// No callback reaches the connection's record or object once its hub thread
// has ended. Outside the library's callbacks the close joins that thread;
// inside one (a handler closing its own channel or another device's, the
// disposer, a log, clock or status callback) it returns at once, and the
// record waits for that thread.
void LumaflowTransport::closeNow(DeviceConnection* connection)
{
    if (connection->handle == nullptr) {
        releaseConnection(connection);
        return;
    }
    if (!PyraInLibraryCallback()) {
        PyraBeforeJoin("a device channel's hub thread");
        Wrapper_CloseChannel(connection->handle);
        releaseConnection(connection);
        return;
    }
    {
        std::lock_guard<std::mutex> records(recordLock);
        connection->deferred = true;
    }
    PyraHubCloseChannelLater(connection->handle);
    connectionStep(connection, &DeviceConnection::closeReturned);
}

void LumaflowTransport::Wrapper_AncillaryChannelEnded(void* context)
{
    DeviceConnection* connection = static_cast<DeviceConnection*>(context);
    if (connection != nullptr && connection->transport != nullptr)
        connection->transport->connectionStep(connection, &DeviceConnection::threadEnded);
}

void LumaflowTransport::connectionStep(DeviceConnection* connection, bool DeviceConnection::*step)
{
    bool ready = false;
    {
        std::lock_guard<std::mutex> records(recordLock);
        connection->*step = true;
        if (connection->deferred && connection->threadEnded && connection->closeReturned) {
            m_readyConnections.push_back(connection);
            ready = true;
        }
    }
    // The record may be freed from here on.
    if (ready)
        m_transPortEventQList->signalWaitingThread(0);
}

void LumaflowTransport::releaseConnection(DeviceConnection* connection)
{
    dropHold(connection->life, PyraHeldObjects::Drop::Plain, connection);
}

bool LumaflowTransport::connectionOpen(DeviceConnection* connection)
{
    LumaflowTransport* transport = connection->transport;
    if (transport == nullptr)
        return true;
    std::lock_guard<std::mutex> records(transport->recordLock);
    return connection->state == DeviceConnection::State::Open;
}

void LumaflowTransport::handBackEndedChannels()
{
    std::vector<DeviceConnection*> ready;
    {
        std::lock_guard<std::mutex> records(recordLock);
        ready.swap(m_readyConnections);
    }
    if (ready.empty())
        return;
    PyraBeforeJoin("the hub threads of device channels closed in a callback");
    PyraHubReapSession(sessionHandle);
    for (DeviceConnection* connection : ready)
        releaseConnection(connection);
}

LumaflowTransport::HeartbeatRound LumaflowTransport::SendHeartBeatOnAncillaryChannels(const char* type,
                                                                                     const char* stype,
                                                                                     const Json::Value& message)
{
    HeartbeatRound round;
    size_t registered = 0;
    {
        PyraLock hold(channelMutex);
        registered = _registeredChannels.size();
        if (registered == 0) {
            PYRA_LOG(PYRA_LOG_DEBUG, "SendHeartBeatOnAncillaryChannels:RegisteredChannelMap Empty %d", 0);
            return round;
        }
        const int now = PyraTickInSec();
        for (auto& entry : _registeredChannels) {
            DeviceConnection* connection = entry.second;
            PyraChannel* channel = connection->channel;
            if (connection->handle == nullptr)
                continue;
            if (!PyraDeviceHeartbeatDue(connection->heartbeatSent, now, connection->lastHeartbeatTick,
                                        connection->heartbeatIntervalSec))
                continue;
            if (channel->unansweredHeartbeats.load() >= kPyraDeviceHeartbeatMisses) {
                PYRA_LOG(PYRA_LOG_ERROR, "More than 3 heartbeat count miss for AncillaryChannel : %s",
                         channel->getChannelID().c_str());
                round.silent.push_back(SilentChannel{entry.first, channel->getChannelID(), channel->isCloudOwned()});
                continue;
            }
            Json::Value msg = message;
            msg["Cid"] = entry.first;
            msg["Sid"] = nextSid();
            const std::string text = PyraCompactText(msg);
            channel->unansweredHeartbeats.fetch_add(1);
            connection->lastHeartbeatTick = now;
            connection->heartbeatSent = true;
            const int rc = Wrapper_SendMessageToChannelWithProperties(connection->handle, text.c_str(), type, stype,
                                                                      SendStatusCallbackFunction);
            if (rc != 0)
                PYRA_LOG(PYRA_LOG_ERROR, "LumaflowTransport send(channelID[%s]) failed with:%d",
                         channel->getChannelID().c_str(), rc);
        }
    }
    if (round.silent.empty() || round.silent.size() < registered)
        return round;
    PYRA_LOG(PYRA_LOG_NOTICE,
             "SendHeartBeatOnAncillaryChannels: removedCIDListSize: %d : _registeredChannelsSize : %d: Issuing Sync",
             static_cast<int>(round.silent.size()), static_cast<int>(registered));
    for (const SilentChannel& channel : round.silent)
        RemoveAncillaryChannel(channel.cid);
    round.allRemoved = true;
    return round;
}

int LumaflowTransport::Wrapper_AncillaryDeviceMethod(const char*, const unsigned char* payload, size_t size,
                                                     unsigned char** response, size_t* respSize, void* context)
{
    PyraEmptyMethodAnswer(response, respSize);
    DeviceConnection* connection = static_cast<DeviceConnection*>(context);
    if (connection == nullptr || connection->channel == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "Wrapper_AncillaryDeviceMethod channel NULL");
        return 400;
    }
    PyraChannel* channel = connection->channel;
    const std::string text(reinterpret_cast<const char*>(payload), payload != nullptr ? size : 0);
    // The object is touched only inside an entry of its life: none begins
    // once a host thread's close ended it, and that close waits for those
    // under way.
    PyraHeldObjects& table = PyraHeldObjects::Get();
    if (!table.enter(connection->life))
        return 200;
    Json::Value parsed;
    if (PyraParseJson(text.data(), text.size(), parsed) && parsed.isObject() && parsed["Stype"].isString() &&
        parsed["Stype"].asString() == "HeartBeatResponse") {
        // The answer counts for the connection it came on.
        if (connectionOpen(connection))
            channel->unansweredHeartbeats.store(0);
        table.leave(connection->life);
        return 200;
    }
    // A transport that is stopping, or a connection being closed, hands the
    // host nothing more.
    LumaflowTransport* transport = connection->transport;
    if (transport == nullptr || (!transport->exitRequested() && connectionOpen(connection)))
        PyraRunInDeviceCallback(transport, [&] {
            PyraHostCall call("handler");
            channel->handlePayload(text);
        });
    table.leave(connection->life);
    return 200;
}

// The transport's end, after its hub channels were closed: waits for the
// closes kept for later; pending objects stay with whoever made them.
void LumaflowTransport::releasePending()
{
    {
        std::unique_lock<std::mutex> hold(closingLock);
        closingDone.wait(hold, [this] { return closing == 0; });
    }
    std::vector<std::string> ids;
    {
        PyraLock hold(pendingMutex);
        for (const auto& entry : pendingChannels)
            ids.push_back(entry.first);
    }
    for (const std::string& id : ids)
        RemovePendingChannel(id);
}

// Every hub thread of the session has been joined: each record left goes,
// and with the last of an object's, the object (a registered one to the
// host's disposer, one the host closed stays the host's).
void LumaflowTransport::releaseAllConnections()
{
    std::vector<DeviceConnection*> left;
    {
        std::lock_guard<std::mutex> records(recordLock);
        m_ending = true;
        m_readyConnections.clear();
        for (const auto& entry : m_connections)
            left.push_back(entry.first);
    }
    for (DeviceConnection* connection : left)
        releaseConnection(connection);
}
