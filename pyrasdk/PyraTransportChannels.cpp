// The transport's channels of ancillary and cloud-owned devices: the pending
// list, opening and closing their hub channels on the transport's session,
// their heartbeats and the cloud's calls on them.
//
// Locks: channelMutex before pendingMutex. A hub channel is closed with no
// lock of the library held (closeOwned): closing waits for a callback in
// progress, and that callback may be the host's handler sending on another
// channel, or a clock or log callback calling the library. On a hub thread
// a close never waits (closeOwned): the object goes back once the
// channel's thread ended, on the transport's thread. A device
// channel's handle and object leave both tables (m_channelHandles,
// _registeredChannels) in one step under channelMutex; whoever takes them
// closes the handle.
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

void LumaflowTransport::AddPendingChannel(PyraChannel* channel)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "AddPendingChannel: ENTER");
    if (channel != nullptr) {
        const std::string id = channel->getChannelID();
        PyraLock hold(pendingMutex);
        if (pendingChannels.emplace(id, channel).second)
            PYRA_LOG(PYRA_LOG_INFO, "AddPendingChannel: Added channel %s to pending list", id.c_str());
    }
    PYRA_LOG(PYRA_LOG_DEBUG, "AddPendingChannel: EXIT");
}

PyraChannel* LumaflowTransport::RemovePendingChannel(const std::string& channelId)
{
    PyraLock hold(pendingMutex);
    auto it = pendingChannels.find(channelId);
    if (it == pendingChannels.end())
        return nullptr;
    PyraChannel* channel = it->second;
    pendingChannels.erase(it);
    PYRA_LOG(PYRA_LOG_INFO, "AddPendingChannel: Removed channel %s from pending list", channelId.c_str());
    return channel;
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

void LumaflowTransport::ReturnDeviceChannel(PyraChannel* channel, bool toPending)
{
    if (channel == nullptr)
        return;
    if (channel->isCloudOwned())
        PyraDisposeChannel(channel);
    else if (toPending)
        AddPendingChannel(channel);
}

CHANNEL_HANDLE LumaflowTransport::AddAncillaryChannel(const std::string& channelId, const std::string& cid,
                                                      const std::string& key, int heartbeatIntervalSec)
{
    PyraChannel* channel = RemovePendingChannel(channelId);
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
        ReturnDeviceChannel(channel);
        return nullptr;
    }
    CHANNEL_HANDLE handle = nullptr;
    PyraChannel* unused = nullptr;
    {
        PyraLock hold(channelMutex);
        if (m_channelHandles.count(channelId) != 0) {
            auto reg = _registeredChannels.find(cid);
            if (reg == _registeredChannels.end() || reg->second.channel != channel)
                unused = channel;
        } else {
            handle = Wrapper_OpenChannel(cid.c_str(), key.c_str(), sessionHandle, iotHubUrl.c_str());
            channel->m_transport = this;
            if (handle != nullptr) {
                PyraTrustTheHub(handle, quillonMgr, [](const char*, int) {});  // device channels: as the main one
                PyraHubSetChannelEndCallback(handle, Wrapper_AncillaryChannelEnded, channel);
            }
            const int rc = handle == nullptr ? -1
                                             : Wrapper_SetDeviceMethodCallback(handle, Wrapper_AncillaryDeviceMethod,
                                                                               channel);
            if (rc != 0) {
                PYRA_LOG(PYRA_LOG_ERROR, "SetDeviceMethodCallback for channelID[%s] returned:%d", channelId.c_str(),
                         rc);
                unused = channel;
            } else {
                Wrapper_SetIotLoggingOn(handle);
                m_channelHandles[channelId] = handle;
                channel->setCID(cid);
                channel->heartbeatIntervalSec = heartbeatIntervalSec;
                // A new connection starts as a new channel: its first
                // heartbeat leaves at the next pass, and it is found silent
                // only after three more go unanswered.
                channel->unansweredHeartbeats.store(0);
                channel->lastHeartbeatTick = 0;
                channel->m_heartbeatSent = false;
                _registeredChannels[cid] = RegisteredChannel{channel, handle};
                PYRA_LOG(PYRA_LOG_NOTICE,
                         "AddAncillaryChannel channelID[%s], cid[%s], ChannelHandle[0x%x], PyraChannel[%x]",
                         channelId.c_str(), cid.c_str(), static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(channel)));
            }
        }
    }
    if (unused != nullptr && handle != nullptr) {
        closeOwned(handle, unused);  // never in the tables: this thread's own
        return nullptr;
    }
    ReturnDeviceChannel(unused);
    return handle;
}

void LumaflowTransport::RemoveAncillaryChannel(const std::string& cid, bool toPending)
{
    RegisteredChannel removed;
    {
        PyraLock hold(channelMutex);
        auto it = _registeredChannels.find(cid);
        if (it == _registeredChannels.end())
            return;  // another owner took it
        removed = it->second;
        _registeredChannels.erase(it);
        if (removed.channel != nullptr)
            m_channelHandles.erase(removed.channel->getChannelID());
    }
    PYRA_LOG(PYRA_LOG_NOTICE, "RemoveChannel ChannelHandle[0x%x], ChannelID[%s]",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(removed.handle)),
             removed.channel != nullptr ? removed.channel->getChannelID().c_str() : "");
    closeOwned(removed.handle, removed.channel, toPending);
}

namespace {
struct KeptClose {
    LumaflowTransport* transport;
    CHANNEL_HANDLE handle;
    PyraChannel* channel;
    bool toPending;
};
}  // namespace

void LumaflowTransport::closeOwned(CHANNEL_HANDLE handle, PyraChannel* channel, bool toPending)
{
    if (PyraLocksHeld() == 0) {
        closeNow(handle, channel, toPending);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(closingLock);
        ++closing;
    }
    PyraHoldHostCall(closeKept, new KeptClose{this, handle, channel, toPending});
}

void LumaflowTransport::closeKept(void* close)
{
    KeptClose* kept = static_cast<KeptClose*>(close);
    LumaflowTransport* transport = kept->transport;
    transport->closeNow(kept->handle, kept->channel, kept->toPending);
    delete kept;
    // The last use of the transport: its destructor may go on from here.
    std::lock_guard<std::mutex> hold(transport->closingLock);
    if (--transport->closing == 0)
        transport->closingDone.notify_all();
}

// No callback reaches the channel object once its hub thread has ended;
// only then may the host dispose of it. Off the hub threads the close joins
// that thread; on one (a handler closing its own channel or another
// device's) it returns at once, and the object waits for that thread.
void LumaflowTransport::closeNow(CHANNEL_HANDLE handle, PyraChannel* channel, bool toPending)
{
    if (handle != nullptr && PyraHubOnChannelThread()) {
        if (channel != nullptr) {
            // Before the close: the channel's end may come at once.
            std::lock_guard<std::mutex> hold(closingLock);
            EndingChannel& ending = m_ending[channel];
            ending = EndingChannel();
            ending.toPending = toPending;
        }
        Wrapper_CloseChannel(handle);
        if (channel != nullptr)
            endingStep(channel, &EndingChannel::closed);
        return;
    }
    if (handle != nullptr) {
        PyraBeforeJoin("a device channel's hub thread");
        Wrapper_CloseChannel(handle);
    }
    ReturnDeviceChannel(channel, toPending);
}

void LumaflowTransport::Wrapper_AncillaryChannelEnded(void* context)
{
    PyraChannel* channel = static_cast<PyraChannel*>(context);
    if (channel != nullptr && channel->m_transport != nullptr)
        channel->m_transport->endingStep(channel, &EndingChannel::ended);
}

void LumaflowTransport::endingStep(PyraChannel* channel, bool EndingChannel::*step)
{
    bool ready = false;
    {
        std::lock_guard<std::mutex> hold(closingLock);
        auto it = m_ending.find(channel);
        if (it == m_ending.end())
            return;  // a close that joined the thread: its closer gives it back
        it->second.*step = true;
        if (it->second.ended && it->second.closed) {
            m_endedChannels.emplace_back(channel, it->second.toPending);
            m_ending.erase(it);
            ready = true;
        }
    }
    if (ready)
        m_transPortEventQList->signalWaitingThread(0);
}

bool LumaflowTransport::closeUnderWay(PyraChannel* channel)
{
    std::lock_guard<std::mutex> hold(closingLock);
    return m_ending.count(channel) != 0;
}

void LumaflowTransport::handBackEndedChannels()
{
    std::vector<std::pair<PyraChannel*, bool>> ready;
    {
        std::lock_guard<std::mutex> hold(closingLock);
        ready.swap(m_endedChannels);
    }
    if (ready.empty())
        return;
    PyraBeforeJoin("the hub threads of device channels closed in a callback");
    PyraHubReapSession(sessionHandle);
    for (const auto& channel : ready)
        ReturnDeviceChannel(channel.first, channel.second);
}

void LumaflowTransport::giveBackEndingChannels()
{
    std::vector<std::pair<PyraChannel*, bool>> left;
    {
        std::lock_guard<std::mutex> hold(closingLock);
        left.swap(m_endedChannels);
        for (const auto& entry : m_ending)
            left.emplace_back(entry.first, entry.second.toPending);
        m_ending.clear();
    }
    // As the registered channels go at the transport's end; one the host
    // closed stays the host's.
    for (const auto& channel : left)
        if (channel.second)
            PyraDisposeChannel(channel.first);
        else
            ReturnDeviceChannel(channel.first, false);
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
            PyraChannel* channel = entry.second.channel;
            if (channel == nullptr || entry.second.handle == nullptr)
                continue;
            if (!PyraDeviceHeartbeatDue(channel->m_heartbeatSent, now, channel->lastHeartbeatTick,
                                        channel->heartbeatIntervalSec))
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
            channel->lastHeartbeatTick = now;
            channel->m_heartbeatSent = true;
            const int rc = Wrapper_SendMessageToChannelWithProperties(entry.second.handle, text.c_str(), type, stype,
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
    PyraChannel* channel = static_cast<PyraChannel*>(context);
    if (channel == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "Wrapper_AncillaryDeviceMethod channel NULL");
        return 400;
    }
    const std::string text(reinterpret_cast<const char*>(payload), payload != nullptr ? size : 0);
    Json::Value parsed;
    if (PyraParseJson(text.data(), text.size(), parsed) && parsed.isObject() && parsed["Stype"].isString() &&
        parsed["Stype"].asString() == "HeartBeatResponse") {
        channel->unansweredHeartbeats.store(0);
        return 200;
    }
    // A transport that is stopping, or a channel being closed, hands the
    // host nothing more.
    LumaflowTransport* transport = channel->m_transport;
    if (transport != nullptr && (transport->exitRequested() || transport->closeUnderWay(channel)))
        return 200;
    PyraRunInDeviceCallback(transport, [&] {
        PyraHostCall call("handler");
        channel->handlePayload(text);
    });
    return 200;
}

// The transport's end: its hub channels are closed already, and so are
// those another owner took. Registered device channels go to the host (or
// are deleted, see PyraDisposeChannel); pending ones stay with whoever made
// them.
void LumaflowTransport::releaseDeviceChannels(std::vector<PyraChannel*>& registered)
{
    {
        std::unique_lock<std::mutex> hold(closingLock);
        closingDone.wait(hold, [this] { return closing == 0; });
    }
    {
        PyraLock hold(pendingMutex);
        pendingChannels.clear();
    }
    for (PyraChannel* channel : registered)
        PyraDisposeChannel(channel);
}
