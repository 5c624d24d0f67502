// C++ channels of libPyraSdk: a host that carries ancillary or cloud-owned
// devices derives its channel class from PyraChannel and registers a factory
// and a disposer before PyraConnected_Init. The library calls the payload
// handler on a hub thread with every message of the channel that is not a
// heartbeat answer.
#ifndef PYRASDK_CHANNEL_H
#define PYRASDK_CHANNEL_H

#include <string>

#define PYRA_CHANNEL_API __attribute__((visibility("default")))

class LumaflowTransport;

class PYRA_CHANNEL_API PyraChannel {
public:
    explicit PyraChannel(const std::string& channelId);
    virtual ~PyraChannel();
    PyraChannel(const PyraChannel&) = delete;
    PyraChannel& operator=(const PyraChannel&) = delete;

    // The host's handler of one message from the cloud.
    virtual void handlePayload(const std::string& payload) = 0;

    std::string getChannelID() const;
    std::string getCID() const;
    std::string getModel() const;
    void setCID(const std::string& cid);
    void setModel(const std::string& model);
    bool isCloudOwned() const;
    void setCloudOwned(bool owned);
    int getChannelState() const;

    static bool ChannelExists(const std::string& channelId);
    void CloseChannel();
    // 0 sent, 3 without a cloud manager.
    int SendPayloadAsync(const std::string& payload);
    bool sendGetFullPayloadRequest();
    // 0 requested, 1 already pending, 3 failed.
    int OpenChannelAsync(const std::string& channelInfo);

    // Written and read by the transport alone.
    int unansweredHeartbeats = 0;
    int lastHeartbeatTick = 0;
    int heartbeatIntervalSec = 0;
    int lastActivityTick = 0;

private:
    std::string m_channelId;
    std::string m_cid;
    std::string m_model;
    bool m_cloudOwned = false;
    int m_channelState = 1;
};

extern "C++" {
PYRA_CHANNEL_API void PyraChannel_Set_AddCallback(PyraChannel* (*factory)(const std::string& cid));
PYRA_CHANNEL_API void PyraChannel_Set_RemoveCallback(int (*disposer)(PyraChannel*));
PYRA_CHANNEL_API LumaflowTransport* getTransportHandle();
}

#endif
