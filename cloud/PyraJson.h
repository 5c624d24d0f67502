// The JSON helpers of the Pyra connector. Texts from the device-cloud
// library are parsed within their given length; members are read only when
// they have the expected type, so a wrong type from the cloud is logged and
// skipped instead of reaching jsoncpp's throwing accessors.
#pragma once
#include <json/json.h>

#include <string>

// Parses exactly length bytes of text; false (root null) when they are not
// one JSON document.
bool PyraParseJson(const char* text, int length, Json::Value& root);
// One line of compact JSON with the writer's trailing line feed.
std::string PyraCompactJson(const Json::Value& value);

// The member key of an object; nullptr when value is no object or lacks it.
const Json::Value* PyraMember(const Json::Value& value, const char* key);
// The member as a boolean / text; false (out unchanged) when it is absent
// or of another type, with a log line for a wrong type naming the key.
bool PyraMemberBool(const Json::Value& value, const char* key, bool& out);
bool PyraMemberText(const Json::Value& value, const char* key, std::string& out);
// A numeric member as text: a JSON number's decimal text, a JSON string
// unchanged. False (logged) for other types.
bool PyraMemberNumberText(const Json::Value& value, const char* key, std::string& out);
// Leading decimal digits with an optional sign; 0 when there are none;
// clamped to the int range.
int PyraDecimal(const std::string& text);
