#include "platform/iothub/IotHubTopics.h"

#include <cstring>

namespace iothub {

std::string UrlEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string EventTopic(const std::string& cid, const std::string& type, const std::string& stype)
{
    return "devices/" + cid + "/messages/events/Type=" + UrlEncode(type) + "&Stype=" + UrlEncode(stype);
}

namespace {
std::string DeviceMethods(const std::string& cid)
{
    return "$iothub/devices/" + UrlEncode(cid) + "/methods/";
}
}  // namespace

std::string MethodSubscription(const std::string& cid)
{
    return DeviceMethods(cid) + "POST/#";
}

std::string MethodCallTopic(const std::string& cid, const std::string& name, const std::string& rid)
{
    return DeviceMethods(cid) + "POST/" + name + "/?$rid=" + rid;
}

bool ParseMethodTopic(const std::string& cid, const char* topic, size_t len, std::string& name, std::string& rid)
{
    static const char kRid[] = "/?$rid=";
    const std::string prefix = DeviceMethods(cid) + "POST/";
    const size_t prefixLen = prefix.size();
    if (topic == nullptr || len <= prefixLen || memcmp(topic, prefix.data(), prefixLen) != 0)
        return false;
    const std::string rest(topic + prefixLen, len - prefixLen);
    const size_t slash = rest.find(kRid);
    if (slash == std::string::npos || slash == 0 || slash > kMaxMethodName)
        return false;
    std::string id = rest.substr(slash + sizeof(kRid) - 1);
    id = id.substr(0, id.find('&'));
    if (id.empty() || id.size() > kMaxRequestId || rest.find('/') < slash)
        return false;
    name = rest.substr(0, slash);
    rid = id;
    return true;
}

std::string MethodAnswerTopic(const std::string& cid, int status, const std::string& rid)
{
    return DeviceMethods(cid) + "res/" + std::to_string(status) + "/?$rid=" + rid;
}

}  // namespace iothub
