// The hub's MQTT topics: the device-to-cloud topic with its property bag, and
// the cloud method call and answer topics.
#pragma once
#include <cstddef>
#include <string>

namespace iothub {

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string UrlEncode(const std::string& text);
// devices/{cid}/messages/events/Type={type}&Stype={stype}, values encoded.
std::string EventTopic(const std::string& cid, const std::string& type, const std::string& stype);

const char kMethodSubscription[] = "$iothub/methods/POST/#";
const size_t kMaxMethodName = 128;
const size_t kMaxRequestId = 64;

// Reads "$iothub/methods/POST/{name}/?$rid={rid}" from len bytes of topic.
// False for any other topic, an empty or over-long name or request id.
bool ParseMethodTopic(const char* topic, size_t len, std::string& name, std::string& rid);
// $iothub/methods/res/{status}/?$rid={rid}
std::string MethodAnswerTopic(int status, const std::string& rid);

}  // namespace iothub
