// Placeholder bodies until the channels are built.
#include "pyrasdk/include/PyraChannel.h"

PyraChannel::PyraChannel(const std::string& channelId) : m_channelId(channelId) {}
PyraChannel::~PyraChannel() = default;
std::string PyraChannel::getChannelID() const { return m_channelId; }
std::string PyraChannel::getCID() const { return m_cid; }
std::string PyraChannel::getModel() const { return m_model; }
void PyraChannel::setCID(const std::string& cid) { m_cid = cid; }
void PyraChannel::setModel(const std::string& model) { m_model = model; }
bool PyraChannel::isCloudOwned() const { return m_cloudOwned; }
void PyraChannel::setCloudOwned(bool owned) { m_cloudOwned = owned; }
int PyraChannel::getChannelState() const { return m_channelState; }
bool PyraChannel::ChannelExists(const std::string&) { return false; }
void PyraChannel::CloseChannel() {}
int PyraChannel::SendPayloadAsync(const std::string&) { return 3; }
bool PyraChannel::sendGetFullPayloadRequest() { return false; }
int PyraChannel::OpenChannelAsync(const std::string&) { return 3; }
void PyraChannel_Set_AddCallback(PyraChannel* (*)(const std::string&)) {}
void PyraChannel_Set_RemoveCallback(int (*)(PyraChannel*)) {}
LumaflowTransport* getTransportHandle() { return nullptr; }
