// Placeholder bodies until the transport is built.
#include "pyrasdk/PyraTransport.h"

std::atomic<bool> LumaflowTransport::m_IotSdkRetryEnabled{true};
int LumaflowTransport::connKeepAliveTimeout = 0;

void deleteTransMsgObject(_Transport_msg* msg) { delete msg; }

LumaflowTransport::LumaflowTransport(const char* hubUri, QuillonMgr* mgr)
    : iotHubUrl(hubUri != nullptr ? hubUri : ""), quillonMgr(mgr)
{
}
LumaflowTransport::~LumaflowTransport() = default;
CHANNEL_HANDLE LumaflowTransport::AddChannel(const std::string&, const std::string&) { return nullptr; }
void LumaflowTransport::RemoveChannel(const std::string&) {}
bool LumaflowTransport::ChannelExists(const std::string&) { return false; }
void LumaflowTransport::SendOnChannel(const char*, const char*, const char*, const char*, bool, bool) {}
void LumaflowTransport::SendMsgOut(const char*, const char*, const char*, const char*) {}
void LumaflowTransport::sendEvent(_EVNT_QUEUE_STRUCT* entry) { delete entry; }
void LumaflowTransport::exitThread() { PyraThreadBaseClass_sub::exitThread(); }
void LumaflowTransport::DumpClassPara(int) {}
void LumaflowTransport::ThreadEntry() { markThreadEnded(); }
void LumaflowTransport::ConnectionStatusCallback(int, int) {}
int LumaflowTransport::DeviceMethod(const char*, const unsigned char*, size_t, unsigned char**, size_t*)
{
    return 400;
}
void LumaflowTransport::Wrapper_ConnectionStatusCallback(int, int, void*) {}
int LumaflowTransport::Wrapper_DeviceMethod(const char*, const unsigned char*, size_t, unsigned char**, size_t*,
                                            void*)
{
    return 400;
}
void LumaflowTransport::SendStatusCallbackFunction(int, IOTHUB_MESSAGE_HANDLE) {}
int LumaflowTransport::GetMessageFromIoTHubMessageHandle(IOTHUB_MESSAGE_HANDLE, std::string&) { return 2; }
void LumaflowTransport::recordMsgOut() {}
void LumaflowTransport::onTelemetryCountTimerExpired(void*) {}
void LumaflowTransport::checkingRecordedMsgAndSetMode() {}
void LumaflowTransport::updateAggTelemetryMap(const _Transport_msg*, const Json::Value&) {}
void LumaflowTransport::Agg_SendMsgOut() {}
void LumaflowTransport::Agg_SendMsgToDeltaPayload() {}
std::string LumaflowTransport::mainChannelCid() { return "00-00-00-00-00-00-_1"; }
