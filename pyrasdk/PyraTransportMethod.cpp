// The cloud's method calls on the main channel: which payloads are taken,
// and the answer the hub gets.
#include <cstdlib>
#include <cstring>

#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraTransport.h"

namespace {

constexpr int kAccepted = 200;
constexpr int kRefused = 400;

bool TextIs(const Json::Value& v, const char* text)
{
    return v.isString() && v.asString() == text;
}

bool AcceptNotification(const Json::Value& msg)
{
    const Json::Value none;
    const Json::Value& n = msg.isMember("Notification") ? msg["Notification"] : none;
    const Json::Value& id = n.isObject() && n.isMember("ContentId") ? n["ContentId"] : none;
    if (id.isInt() && (id.asInt() == 2 || id.asInt() == 3))
        return true;
    PYRA_LOG(PYRA_LOG_ERROR, "DeviceMethod: unknown ContentId: %d", id.isInt() ? id.asInt() : 6);
    return false;
}

bool AcceptAncillary(const Json::Value& msg)
{
    const Json::Value& type = msg["Type"];
    return TextIs(type, "RegistrationResponse") || TextIs(type, "UnRegister");
}

bool AcceptCloudOwned(const Json::Value& msg)
{
    unsigned n = 0;
    const Json::Value& type = msg["Type"];
    if (type.isString() && PyraCommon::getNumFromSTRNUMPAIRList(kQuillonStypeList, type.asCString(), &n) && n >= 6 &&
        n <= 10)
        return true;
    PYRA_LOG(PYRA_LOG_ERROR, "DeviceMethod: Could not parse type CloudOwnedDevices");
    return false;
}

bool AcceptDevice(const Json::Value& msg)
{
    const Json::Value& device = msg["Device"];
    const bool empty = device.isNull() || ((device.isObject() || device.isArray()) && device.empty()) ||
                       (device.isString() && device.asString().empty());
    if (!empty)
        return true;
    PYRA_LOG(PYRA_LOG_ERROR, "DeviceMethod: Could not parse device from datapayload");
    return false;
}

bool AcceptNever(const Json::Value&)
{
    PYRA_LOG(PYRA_LOG_ERROR, "DeviceMethod: Could not parse device from datapayload");
    return false;
}

bool AcceptAlways(const Json::Value&)
{
    return true;
}

// Which payloads of each Stype number are taken (index = the number).
bool (*const kAcceptByStype[])(const Json::Value&) = {
    AcceptAlways,      // 0 HeartBeatResponse (event 9 first)
    AcceptAlways,      // 1 DeviceState
    AcceptNotification, AcceptAncillary, AcceptCloudOwned,
    AcceptNever, AcceptNever, AcceptNever, AcceptNever, AcceptNever, AcceptNever,  // 5..10
};

}  // namespace

void PyraEmptyMethodAnswer(unsigned char** response, size_t* respSize)
{
    if (response == nullptr || respSize == nullptr)
        return;
    *response = static_cast<unsigned char*>(malloc(3));
    if (*response == nullptr) {
        *respSize = 0;
        return;
    }
    memcpy(*response, "{}", 3);
    *respSize = 2;
}

// The decision alone: 200 or 400 for one method payload; heartbeat answers
// also raise event 9.
int PyraDecideDeviceMethod(const Json::Value& msg)
{
    const Json::Value& stype = msg["Stype"];
    const Json::Value& type = msg["Type"];
    if (stype.isString())
        PYRA_LOG(PYRA_LOG_DEBUG, "DeviceMethod : Stype token value is: %s", stype.asCString());
    if (type.isString())
        PYRA_LOG(PYRA_LOG_DEBUG, "Type token value is: %s", type.asCString());
    unsigned n = 0;
    const bool known = stype.isString() && PyraCommon::getNumFromSTRNUMPAIRList(kQuillonStypeList, stype.asCString(), &n);
    const size_t rows = sizeof(kAcceptByStype) / sizeof(kAcceptByStype[0]);
    if (!known || n >= rows)
        return AcceptDevice(msg) ? kAccepted : kRefused;
    if (n == 0)
        QllnStMachProSendEvent(QUILLN_HEART_BEAT_RCVD_EVENT, 0, 0, nullptr);
    return kAcceptByStype[n](msg) ? kAccepted : kRefused;
}

int LumaflowTransport::DeviceMethod(const char* methodName, const unsigned char* payload, size_t size,
                                    unsigned char** response, size_t* respSize)
{
    if (methodName == nullptr || payload == nullptr || response == nullptr || respSize == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "DeviceMethod: !methodName || !datapayload || !response || !resp_size");
        return kRefused;
    }
    const char* text = reinterpret_cast<const char*>(payload);
    PYRA_LOG(PYRA_LOG_DEBUG, "DEBUG DeviceMethod: Received '%d' bytes from Quillon, payload: '%s'",
             static_cast<int>(size), PyraRedactedPayload(text, size).c_str());
    Json::Value msg;
    int status = kRefused;
    if (!PyraParseJson(text, size, msg) || !msg.isObject())
        PYRA_LOG(PYRA_LOG_ERROR, "DeviceMethod: could not parse jsonObj");
    else
        status = PyraDecideDeviceMethod(msg);
    if (status == kAccepted)
        QllnStMachProPassClouedTransportMsg(text, static_cast<unsigned>(size));
    PyraEmptyMethodAnswer(response, respSize);
    return status;
}
