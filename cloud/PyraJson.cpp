#include "cloud/PyraJson.h"

#include <climits>
#include <exception>
#include <memory>

#include "cloud/PyraConnector.h"

bool PyraParseJson(const char* text, int length, Json::Value& root)
{
    root = Json::Value();
    if (!text || length <= 0)
        return false;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (reader->parse(text, text + length, &root, &errors))
            return true;
    } catch (const std::exception&) {
        // jsoncpp throws when nesting exceeds its stack limit.
    }
    root = Json::Value();
    return false;
}

std::string PyraCompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    return Json::writeString(builder, value) + "\n";
}

const Json::Value* PyraMember(const Json::Value& value, const char* key)
{
    if (!value.isObject())
        return nullptr;
    return value.find(key, key + std::char_traits<char>::length(key));
}

namespace {

const Json::Value* TypedMember(const Json::Value& value, const char* key, bool (Json::Value::*is)() const)
{
    const Json::Value* m = PyraMember(value, key);
    if (!m)
        return nullptr;
    if (!(m->*is)()) {
        PyraDebugLog(1, "'%s' has an unexpected type, ignored", key);
        return nullptr;
    }
    return m;
}

}  // namespace

bool PyraMemberBool(const Json::Value& value, const char* key, bool& out)
{
    const Json::Value* m = TypedMember(value, key, &Json::Value::isBool);
    if (m)
        out = m->asBool();
    return m != nullptr;
}

bool PyraMemberText(const Json::Value& value, const char* key, std::string& out)
{
    const Json::Value* m = TypedMember(value, key, &Json::Value::isString);
    if (m)
        out = m->asString();
    return m != nullptr;
}

bool PyraMemberNumberText(const Json::Value& value, const char* key, std::string& out)
{
    const Json::Value* m = PyraMember(value, key);
    if (!m)
        return false;
    if (m->isString()) {
        out = m->asString();
        return true;
    }
    if (!m->isNumeric()) {
        PyraDebugLog(1, "'%s' has an unexpected type, ignored", key);
        return false;
    }
    Json::StreamWriterBuilder builder;
    out = Json::writeString(builder, *m);
    return true;
}

int PyraDecimal(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            break;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}
