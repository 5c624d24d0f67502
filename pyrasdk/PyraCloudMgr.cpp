// Placeholder bodies until the cloud manager is built.
#include "pyrasdk/PyraCloudMgr.h"

#include "pyrasdk/PyraHttp.h"
#include "pyrasdk/PyraTransport.h"

QuillonMgr* g_pQlnMgr = nullptr;

const char* QuillonRegistrationStateName(int) { return nullptr; }

QuillonMgr::QuillonMgr(const char* certificatePath, const char*, const char*)
    : certificatePath(certificatePath != nullptr ? certificatePath : "")
{
}
QuillonMgr::~QuillonMgr() = default;
void QuillonMgr::setQuillonEnabled(bool enabled) { connectionEnabled.store(enabled); }
void QuillonMgr::setFcsUrl(const char*) {}
int QuillonMgr::setDeviceToken(const char*, int) { return 0; }
int QuillonMgr::makeFCSValidateDeviceRequest_Fn(const char*) { return -1; }
int QuillonMgr::processFCSResponseAndConnToQuillon_FN() { return -1; }
int QuillonMgr::processQuillonFirstContactResponse(const char*, size_t) { return -1; }
int QuillonMgr::connectToQuillon(const std::string&, const std::string&, const std::string&) { return -1; }
LumaflowTransport* QuillonMgr::getLumaflowTransport() { return nullptr; }
void QuillonMgr::deleteLumaflowTransport_FN() {}
int QuillonMgr::issueQuillonHeartBeat() { return 0; }
int QuillonMgr::issueQuillonDeviceState() { return 0; }
int QuillonMgr::issueQuillonDeltaPayload() { return -1; }
int QuillonMgr::issueTelemetryOnInititalHandshake() { return -1; }
int QuillonMgr::issueQuillonRQHRequest(const char*, const char*, const char*) { return 0; }
int QuillonMgr::SendDeviceDumpToQuillon() { return 0; }
int QuillonMgr::issueQuillonActionsRequest(const char*) { return 0; }
int QuillonMgr::issueQuillonNotificationRequest(const char*, const char*, int) { return 0; }
int QuillonMgr::issueQuillonBaggageClaim(const char*, const char*, const Json::Value&, const Json::Value&)
{
    return 0;
}
void QuillonMgr::buildIotChannelHeader(Json::Value&, const std::string&, const char*, const char*) {}
int QuillonMgr::makeFileUploadRequest_Fn(const char*) { return 0; }
void QuillonMgr::setDeviceDump(const char*, size_t) {}
int QuillonMgr::jsonMergeTelemetry(const char*) { return -1; }
int QuillonMgr::jsonMergeTelemetryForDeltaPayload(const char*) { return -1; }
void QuillonMgr::setTelemetryPayloadToEmpty() {}
void QuillonMgr::clearDeltaPayload() {}
void QuillonMgr::setLogFileRequest(const Json::Value&) {}
std::string QuillonMgr::getFcsUrl() { return {}; }
std::string QuillonMgr::getDeviceInfoStr() { return {}; }
std::string QuillonMgr::getDeviceDump() { return {}; }
std::string QuillonMgr::getIotFirmwareChannelID() { return {}; }
std::string QuillonMgr::getQuillonHubUrl() { return {}; }
std::string QuillonMgr::getQuillonReason() { return {}; }
std::string QuillonMgr::getCertificatePath() { return certificatePath; }
