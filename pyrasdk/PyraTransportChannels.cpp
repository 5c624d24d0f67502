// Placeholder bodies until the ancillary and cloud-owned device channels are
// built.
#include "pyrasdk/PyraTransport.h"

void LumaflowTransport::AddPendingChannel(PyraChannel*) {}
PyraChannel* LumaflowTransport::RemovePendingChannel(const std::string&) { return nullptr; }
bool LumaflowTransport::PendingChannelExists(const std::string&) { return false; }
int LumaflowTransport::PendingChannelCount() { return 0; }
int LumaflowTransport::RegisteredChannelCount() { return 0; }
CHANNEL_HANDLE LumaflowTransport::AddAncillaryChannel(const std::string&, const std::string&, const std::string&, int)
{
    return nullptr;
}
void LumaflowTransport::RemoveAncillaryChannel(const std::string&) {}
void LumaflowTransport::SendHeartBeatOnAncillaryChannels(const char*, const char*, const Json::Value&) {}
void LumaflowTransport::HandleAncillaryChannelRecovery(PyraChannel*) {}
int LumaflowTransport::Wrapper_AncillaryDeviceMethod(const char*, const unsigned char*, size_t, unsigned char**,
                                                     size_t*, void*)
{
    return 400;
}

void LumaflowTransport::releaseDeviceChannels() {}
