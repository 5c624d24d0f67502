// Placeholder bodies until the ancillary and cloud-owned devices are built.
#include "pyrasdk/PyraCloudMgr.h"

int QuillonMgr::createADFCSRegisterRequest(const char*, const char*, const char*) { return -1; }
int QuillonMgr::issueADFCSRegisterRequest(const char*, const char*, const char*, bool) { return -1; }
void QuillonMgr::processADFCSRegisterResponse(const Json::Value&) {}
void QuillonMgr::processADFCSUnRegister(const Json::Value&) {}
void QuillonMgr::getAncillaryDeviceInfoandSendUpdate(const std::string&, const std::string&, const std::string&) {}
void QuillonMgr::processOfflineAncillaryDeviceRegistration() {}
int QuillonMgr::issueSyncForCloudOwnedDevices() { return 0; }
int QuillonMgr::issueGetSpecificCloudOwnedDevice(const std::string&) { return 0; }
int QuillonMgr::issueCloudOwnedDeviceGetFullPayload(const std::string&, const std::string&) { return 0; }
int QuillonMgr::issueAncilaryHeartBeat() { return 0; }
void QuillonMgr::processCloudOwnedDeviceRequest(const Json::Value&, bool) {}
void QuillonMgr::deleteCloudOwnedDevice(const Json::Value&) {}
int QuillonMgr::issueQuillonAncillaryTelemetry(const std::string&, const std::string&, const char*, const char*,
                                               const char*)
{
    return -1;
}
void QuillonMgr::executeTelemetryCallbackMsgAction(int) {}
