// Ancillary and cloud-owned devices: the host's channel callbacks, and the
// pure pieces of the cloud side (registration entries and requests, the
// reading of the cloud's answers, the heartbeat timing of device channels),
// kept apart from the transport so they are tested on their own.
#pragma once
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class PyraChannel;

using PyraChannelFactory = PyraChannel* (*)(const std::string& cid);
using PyraChannelDisposer = int (*)(PyraChannel*);

// The host's factory and disposer (PyraChannel_Set_AddCallback /
// PyraChannel_Set_RemoveCallback); unset at load.
extern std::atomic<PyraChannelFactory> AddChannelCallback;
extern std::atomic<PyraChannelDisposer> RemoveChannelCallback;

// A channel object the library drops: to the host's disposer when one is
// set, else deleted.
void PyraDisposeChannel(PyraChannel* channel);

// At most this many device channels exist (pending and registered together).
constexpr int kPyraMaxDeviceChannels = 998;
// True when one more device channel would pass the limit.
inline bool PyraDeviceChannelsFull(int pending, int registered)
{
    return pending + registered > kPyraMaxDeviceChannels - 1;
}

// Replaces device (the host's device object) by its registration entry.
void extractRegisterInfofromJson(Json::Value& device);

// The members of a device request after its header: member ("Devices" or
// "Device") from parsed's own member of that name, else the whole of parsed,
// and "Action" with the one operation on target.
void PyraFillDeviceRequest(Json::Value& request, const char* member, const Json::Value& parsed, const char* target,
                           const char* operation);

// Heartbeat interval in seconds from the cloud's "IoTHeartbeatInterval" in
// minutes; fallbackSec when the member is absent or not a number; the
// product is kept within 32 bits.
int PyraHeartbeatIntervalSec(const Json::Value& holder, int fallbackSec);
// The interval of a cloud-owned device when the cloud names none: 5 minutes.
constexpr int kPyraCloudOwnedDefaultHeartbeatSec = 300;

// A device channel is due for a heartbeat at once when it was sent none yet,
// then once its interval has passed since the last one (all in seconds of
// the library's tick, which starts near 0 when the device boots).
inline bool PyraDeviceHeartbeatDue(bool sentBefore, int nowSec, int lastHeartbeatSec, int intervalSec)
{
    return !sentBefore || static_cast<int64_t>(nowSec) - lastHeartbeatSec >= intervalSec;
}
// A device that answered none of this many heartbeats is recovered.
constexpr int kPyraDeviceHeartbeatMisses = 3;

// One element of a cloud-owned device list, read.
struct PyraCloudOwnedDevice {
    std::string cid;
    std::string key;
    std::string uri;
    std::string model;
    int heartbeatIntervalSec = kPyraCloudOwnedDefaultHeartbeatSec;
};
enum class PyraCloudOwnedRead {
    kOk,
    kSkip,      // logged where it was found wanting
    kUnusable,  // read, but an empty Cid, key or Uri
};
PyraCloudOwnedRead PyraReadCloudOwnedDevice(const Json::Value& element, PyraCloudOwnedDevice& out);

// One element of a registration answer's "Devices", read.
struct PyraRegistrationAnswer {
    std::string registrationId;
    std::string programLocation;
    std::string cid;
    std::string key;
    std::string reason;
    int status = 4;
    int heartbeatIntervalSec = 0;
    std::string channelId() const { return programLocation + "." + registrationId; }
};
// False for an element without an "FcsResponse" object.
bool PyraReadRegistrationAnswer(const Json::Value& element, PyraRegistrationAnswer& out);

enum class PyraRegistrationStep {
    kOpen,     // registered: open the device's channel
    kAwait,    // the answer is awaited again
    kPending,  // the cloud keeps it pending
    kDrop,     // refused: the pending device is dropped
};
PyraRegistrationStep PyraRegistrationStepFor(const PyraRegistrationAnswer& answer);

// An ancillary channel id "group.name" split at its first full stop; false
// without one.
bool PyraSplitChannelId(const std::string& channelId, std::string& group, std::string& name);

class LumaflowTransport;
class QuillonMgr;
// Runs fn with the manager's transport: on a thread that already uses one
// (inside fn, or on a device channel's callback thread) that one, else under
// the manager's lock, so it is neither deleted nor replaced meanwhile. False
// (fn not run) when there is none. Host threads reach the transport only so.
bool PyraUseTransport(QuillonMgr& mgr, const std::function<void(LumaflowTransport&)>& fn);
// Runs fn on a device channel's callback thread: channel operations the
// host's handler makes from there use that transport without the manager's
// lock (whoever closes the channel may hold it while waiting for the callback).
void PyraRunInDeviceCallback(LumaflowTransport* transport, const std::function<void()>& fn);

// Whether the process can still open the descriptors of one more hub
// connection (its event descriptor, socket pair and socket) with a few to
// spare; errnoOut tells why not.
bool PyraDescriptorsForDeviceChannel(int& errnoOut);
