// The hub's MQTT topics, as a hub names them to a device: device-to-cloud
// messages on devices/{cid}/messages/events/{property bag}; cloud method
// calls arrive on $iothub/methods/POST/{name}/?$rid={rid} and are answered on
// $iothub/methods/res/{status}/?$rid={rid}. The method topics do not name
// the device: the hub delivers a call only to the connection of the device
// it is meant for, so a device gets its own calls alone.
#pragma once
#include <cstddef>
#include <string>

namespace iothub {

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string UrlEncode(const std::string& text);
// The same, appended to out (which makes no copy of the text).
void UrlEncodeTo(std::string& out, const char* text, size_t len);
// devices/{cid}/messages/events/Type={type}&Stype={stype}, values encoded.
std::string EventTopic(const std::string& cid, const std::string& type, const std::string& stype);

const size_t kMaxMethodName = 128;
const size_t kMaxRequestId = 64;
// What a device subscribes to for its method calls.
const char kMethodSubscription[] = "$iothub/methods/POST/#";

// Reads "$iothub/methods/POST/{name}/?$rid={rid}" from len bytes of topic.
// False for any other topic, an empty or over-long name or request id.
bool ParseMethodTopic(const char* topic, size_t len, std::string& name, std::string& rid);
// $iothub/methods/res/{status}/?$rid={rid}
std::string MethodAnswerTopic(int status, const std::string& rid);

}  // namespace iothub
