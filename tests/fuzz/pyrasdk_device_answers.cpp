// What the cloud sends about ancillary and cloud-owned devices (registration
// answers, device lists, calls on a device's channel), read the way the
// library reads them, every log line formatted.
#include "PyraFuzzLogger.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHeldObjects.h"
#include "pyrasdk/PyraTransport.h"
#include "pyrasdk/include/PyraChannel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class SinkChannel : public PyraChannel {
public:
    SinkChannel() : PyraChannel("Room.device") {}
    void handlePayload(const std::string& payload) override { bytes += payload.size(); }
    size_t bytes = 0;
};

void ReadAnswers(const Json::Value& devices)
{
    if (!devices.isArray())
        return;
    for (const Json::Value& element : devices) {
        PyraRegistrationAnswer answer;
        if (PyraReadRegistrationAnswer(element, answer) && answer.heartbeatIntervalSec < 0)
            __builtin_trap();
        (void)PyraRegistrationStepFor(answer);
    }
}

void ReadOwned(const Json::Value& list)
{
    if (!list.isArray())
        return;
    for (const Json::Value& element : list) {
        PyraCloudOwnedDevice device;
        const PyraCloudOwnedRead read = PyraReadCloudOwnedDevice(element, device);
        if (device.heartbeatIntervalSec < 0 ||
            (read == PyraCloudOwnedRead::kOk && (device.cid.empty() || device.key.empty() || device.uri.empty())))
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PyraFuzzLogger();
    SinkChannel channel;
    // The library holds the channel (a life in its table) while a connection
    // of it takes calls.
    PyraHeldObjects& table = PyraHeldObjects::Get();
    PyraHeldObjects::Life life = 0;
    {
        std::lock_guard<std::mutex> hold(table.lock());
        life = table.holdLocked(&channel, channel.getChannelID(), true);
    }
    LumaflowTransport::DeviceConnection connection(nullptr, &channel, life, channel.getChannelID());
    unsigned char* answer = nullptr;
    size_t answerSize = 0;
    if (LumaflowTransport::Wrapper_AncillaryDeviceMethod("cloud", data, size, &answer, &answerSize, &connection) != 200 ||
        answerSize != 2)
        __builtin_trap();
    free(answer);
    {
        std::lock_guard<std::mutex> hold(table.lock());
        table.livesLocked().forget(life);
    }

    Json::Value v;
    if (!PyraParseJson(reinterpret_cast<const char*>(data), size, v))
        return 0;
    Json::Value entry = v.isObject() && v.isMember("Device") ? v["Device"] : v;
    extractRegisterInfofromJson(entry);
    if (!entry.isObject())
        __builtin_trap();
    if (!v.isObject())
        return 0;
    ReadAnswers(v["Devices"]);
    const Json::Value& owned = v["CloudOwnedDevices"];
    if (owned.isObject())
        ReadOwned(owned["ConnectedDevices"]);
    return 0;
}
