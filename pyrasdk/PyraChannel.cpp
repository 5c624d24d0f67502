// Channels of ancillary and cloud-owned devices, as the host sees them. The
// operations run on the host's threads; each but the close holds the
// library's run while it uses it (PyraRunHold: DeInit deletes nothing a call
// under way uses) and reaches the transport only through the cloud manager
// (PyraUseTransport), which keeps it from being deleted or replaced while
// they use it. The close goes to the table of held objects, which reaches
// the transports itself.
#include "pyrasdk/include/PyraChannel.h"

#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHeldObjects.h"
#include "pyrasdk/PyraHostAgent.h"
#include "pyrasdk/PyraTransport.h"
#include "pyrasdk/include/PyraSdk.h"

namespace {

// The address getTransportHandle gives out: it outlives every transport.
char g_transportToken;

enum OpenResult { kOpenRequested = 0, kOpenPending = 1, kOpenFailed = 3 };

}  // namespace

PyraChannel::PyraChannel(const std::string& channelId) : m_channelId(channelId) {}
PyraChannel::~PyraChannel() = default;

std::string PyraChannel::getChannelID() const { return m_channelId; }

std::string PyraChannel::getCID() const
{
    std::lock_guard<std::mutex> hold(m_textLock);
    return m_cid;
}

std::string PyraChannel::getModel() const
{
    std::lock_guard<std::mutex> hold(m_textLock);
    return m_model;
}

void PyraChannel::setCID(const std::string& cid)
{
    std::lock_guard<std::mutex> hold(m_textLock);
    m_cid = cid;
}

void PyraChannel::setModel(const std::string& model)
{
    std::lock_guard<std::mutex> hold(m_textLock);
    m_model = model;
}

bool PyraChannel::isCloudOwned() const { return m_cloudOwned.load(); }
void PyraChannel::setCloudOwned(bool owned) { m_cloudOwned.store(owned); }
int PyraChannel::getChannelState() const { return m_channelState; }

bool PyraChannel::ChannelExists(const std::string& channelId)
{
    bool open = false;
    PyraRunHold run;
    if (run.mgr() != nullptr)
        PyraUseTransport(*run.mgr(), [&](LumaflowTransport& t) { open = t.ChannelExists(channelId); });
    return open;
}

void PyraChannel::CloseChannel()
{
    // The library's table ends the object's life, whatever the run does (it
    // reaches every transport that exists itself), and from a host thread
    // returns once the object is the host's.
    PyraHeldObjects::Get().hostClose(this);
}

int PyraChannel::SendPayloadAsync(const std::string& payload)
{
    PyraRunHold run;
    if (run.mgr() == nullptr)
        return kOpenFailed;
    run.mgr()->issueQuillonAncillaryTelemetry(m_channelId, getCID(), payload.c_str(), "", "SetPartial");
    return 0;
}

bool PyraChannel::sendGetFullPayloadRequest()
{
    PyraRunHold run;
    return run.mgr() != nullptr && run.mgr()->issueCloudOwnedDeviceGetFullPayload(m_channelId, getCID()) == 0;
}

int PyraChannel::OpenChannelAsync(const std::string& channelInfo)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "OpenChannelAsync: ENTERED, channelInfo = %s", channelInfo.c_str());
    Json::Value parsed;
    if (!PyraParseJson(channelInfo.data(), channelInfo.size(), parsed)) {
        PYRA_LOG(PYRA_LOG_NOTICE, "OpenChannelAsync: Failed to parse JSON: %s", channelInfo.c_str());
        PYRA_LOG(PYRA_LOG_DEBUG, "OpenChannelAsync: EXIT");
        return kOpenFailed;
    }
    Json::Value event;
    event["EventPayload"]["Payload"] = parsed;
    event["EventPayload"]["PayloadType"] = "PyraCloud_Ancillary_Registration";
    event["EventPayload"]["Version"] = "1.0";
    PyraRunHold run;
    QuillonMgr* mgr = run.mgr();
    if (PyraAgent() == nullptr || mgr == nullptr) {
        PYRA_LOG(PYRA_LOG_DEBUG, "OpenChannelAsync: EXIT");
        return kOpenFailed;
    }
    int result = kOpenFailed;
    PyraUseTransport(*mgr, [&](LumaflowTransport& t) {
        if (t.PendingChannelExists(m_channelId)) {
            PYRA_LOG(PYRA_LOG_INFO, "OpenChannelAsync: Ancillary Device Data received for pending channel %s",
                     m_channelId.c_str());
            result = kOpenPending;
            return;
        }
        t.AddPendingChannel(this, true);
        result = kOpenRequested;
    });
    if (result != kOpenRequested)
        return result;
    // Queued as the host's own event would be (the exported entry point
    // holds the agent against a concurrent PyraConnected_DeInit).
    const std::string text = PyraCompactText(event);
    if (PyraConnected_Event(text.data(), static_cast<int>(text.size())) != 0) {
        PyraUseTransport(*mgr, [&](LumaflowTransport& t) { t.RemovePendingChannel(m_channelId); });
        return kOpenFailed;
    }
    return result;
}

void PyraChannel_Set_AddCallback(PyraChannel* (*factory)(const std::string& cid)) { AddChannelCallback.store(factory); }

void PyraChannel_Set_RemoveCallback(int (*disposer)(PyraChannel*)) { RemoveChannelCallback.store(disposer); }

LumaflowTransport* getTransportHandle()
{
    PyraRunHold run;
    if (run.mgr() == nullptr || !PyraUseTransport(*run.mgr(), [](LumaflowTransport&) {}))
        return nullptr;
    return reinterpret_cast<LumaflowTransport*>(&g_transportToken);
}
