// The hub's MQTT topics: the device-to-cloud topic with its property bag, and
// the cloud method call and answer topics. A hub routes a method call to one
// device's connection; over a plain broker the call and answer topics name
// the device instead, so each channel gets only the calls of its own Cid.
#pragma once
#include <cstddef>
#include <string>

namespace iothub {

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string UrlEncode(const std::string& text);
// devices/{cid}/messages/events/Type={type}&Stype={stype}, values encoded.
std::string EventTopic(const std::string& cid, const std::string& type, const std::string& stype);

const size_t kMaxMethodName = 128;
const size_t kMaxRequestId = 64;
// What the hub side subscribes to for every device's answers.
const char kMethodAnswerSubscription[] = "$iothub/devices/+/methods/res/#";

// The method calls of one device, its Cid encoded:
// $iothub/devices/{cid}/methods/POST/#
std::string MethodSubscription(const std::string& cid);
// $iothub/devices/{cid}/methods/POST/{name}/?$rid={rid}
std::string MethodCallTopic(const std::string& cid, const std::string& name, const std::string& rid);
// Reads a call of device cid from len bytes of topic. False for any other
// topic (another device's too), an empty or over-long name or request id.
bool ParseMethodTopic(const std::string& cid, const char* topic, size_t len, std::string& name, std::string& rid);
// $iothub/devices/{cid}/methods/res/{status}/?$rid={rid}
std::string MethodAnswerTopic(const std::string& cid, int status, const std::string& rid);

}  // namespace iothub
