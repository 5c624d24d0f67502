/*
 * Builds and parses topic strings with no state of its own. A call's topic goes through
 * ParseMethodTopic, and the request id it yields goes back into MethodAnswerTopic unchanged, which
 * ties the answer to the call.
 */
#include "platform/iothub/IotHubTopics.h"

#include <cstring>

namespace iothub {

void UrlEncodeTo(std::string& out, const char* text, size_t len)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, so that bytes above 127 are valid for isalnum and index kHex within 0 to 15;
        // '/' (0x2F) becomes "%2F".
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

std::string UrlEncode(const std::string& text)
{
    std::string out;
    UrlEncodeTo(out, text.data(), text.size());
    return out;
}

std::string EventTopic(const std::string& cid, const std::string& type, const std::string& stype)
{
    // Encoding keeps a '&' or '=' inside a value from splitting the properties; cid is inserted as
    // it is.
    return "devices/" + cid + "/messages/events/Type=" + UrlEncode(type) + "&Stype=" + UrlEncode(stype);
}

bool ParseMethodTopic(const char* topic, size_t len, std::string& name, std::string& rid)
{
    static const char kPrefix[] = "$iothub/methods/POST/";
    static const char kRid[] = "/?$rid=";
    const size_t prefixLen = sizeof(kPrefix) - 1;
    if (topic == nullptr || len <= prefixLen || memcmp(topic, kPrefix, prefixLen) != 0)
        return false;
    const std::string rest(topic + prefixLen, len - prefixLen);
    const size_t slash = rest.find(kRid);
    if (slash == std::string::npos || slash == 0 || slash > kMaxMethodName)
        return false;
    std::string id = rest.substr(slash + sizeof(kRid) - 1);
    id = id.substr(0, id.find('&'));
    // The last test refuses a name containing '/'. name and rid are written only after every
    // check, so a refused topic leaves them untouched.
    if (id.empty() || id.size() > kMaxRequestId || rest.find('/') < slash)
        return false;
    name = rest.substr(0, slash);
    rid = id;
    return true;
}

std::string MethodAnswerTopic(int status, const std::string& rid)
{
    return "$iothub/methods/res/" + std::to_string(status) + "/?$rid=" + rid;
}

}  // namespace iothub
