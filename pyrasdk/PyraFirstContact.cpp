/*
 * Reads the cloud's JSON answer into a QuillonFcsState, driven by a table that pairs each key with
 * a kind and a destination field. The kind decides which JSON types are accepted and how the
 * number is converted, limited or defaulted. Members are handled independently, so one that is
 * missing or of the wrong type leaves its field as it was while the others are still stored.
 */
#include "pyrasdk/PyraFirstContact.h"

#include "pyrasdk/PyraCommon.h"

#include <json/json.h>

#include <limits>

namespace {

// Minutes are stored as seconds and SecondsToMs as milliseconds; MonitoringSec stays in seconds
// but has a lower limit.
enum class Kind { Text, Flag, Minutes, Integer, SecondsToMs, MonitoringSec };

// Text rows set the text pointer and number rows the number pointer; Store dereferences the one
// its kind implies without a null check. A Flag row needs neither, as it writes quillonEnabled
// directly.
struct AnswerRow {
    const char* key;
    Kind kind;
    std::string QuillonFcsState::*text;
    int32_t QuillonFcsState::*number;
    const char* logLine;  // logged with the stored value, or nullptr
};

const AnswerRow kRows[] = {
    {"Cid", Kind::Text, &QuillonFcsState::iotFirmwareChannelID, nullptr, nullptr},
    {"Key", Kind::Text, &QuillonFcsState::quillonHubKey, nullptr, nullptr},
    {"Uri", Kind::Text, &QuillonFcsState::quillonHubUrl, nullptr, nullptr},
    {"Enabled", Kind::Flag, nullptr, nullptr, nullptr},
    {"Reason", Kind::Text, &QuillonFcsState::quillonReason, nullptr, nullptr},
    {"HttpsRegistrationRetryInterval", Kind::Minutes, nullptr, &QuillonFcsState::registrationRetryIntervalSec,
     "FCS Response:HttpsRegistrationRetryInterval: is zero."},
    {"IoTHeartbeatInterval", Kind::Minutes, nullptr, &QuillonFcsState::iotHeartbeatIntervalSec,
     "FCS Response:IoTHeartbeatInterval: is zero."},
    {"Status", Kind::Integer, nullptr, &QuillonFcsState::quillonState, nullptr},
    {"NumberOfPacketsPerMinuteBeforeAggregation", Kind::Integer, nullptr,
     &QuillonFcsState::msgPerMinuteBeforeAggregation, "FCS Response:NumberOfPacketsPerMinuteBeforeAggregation[%d]"},
    {"PacketTransmissionIntervalSecondsInAggregationMode", Kind::SecondsToMs, nullptr,
     &QuillonFcsState::aggregationIntervalMs, "FCS Response:PacketTransmissionIntervalSecondsInAggregationMode[%d]"},
    {"MonitoringTimeIntervalSecondsToEnterAggregation", Kind::MonitoringSec, nullptr,
     &QuillonFcsState::monitoringIntervalSec, "FCS Response:MonitoringTimeIntervalSecondsToEnterAggregation[%d]"},
};

// value * factor kept within 32 signed bits.
int32_t Clamp(int64_t value, int64_t factor)
{
    const int64_t max = std::numeric_limits<int32_t>::max();
    const int64_t min = std::numeric_limits<int32_t>::min();
    // Compared by division before multiplying, so the product cannot overflow; factor must be
    // positive. With factor 60 the limit is 35791394, which gives 2147483640, and 35791395 already
    // yields 2147483647.
    if (value > max / factor)
        return static_cast<int32_t>(max);
    if (value < min / factor)
        return static_cast<int32_t>(min);
    return static_cast<int32_t>(value * factor);
}

bool IsInteger(const Json::Value& v)
{
    // JsonCpp also counts a real without a fraction, so 5.0 passes and 5.5 does not.
    return v.isInt64() || v.isUInt64();
}

int64_t AsInteger(const Json::Value& v)
{
    // An unsigned value too large for int64_t becomes its maximum, which Clamp then cuts to the
    // 32-bit limit.
    return v.isInt64() ? v.asInt64() : std::numeric_limits<int64_t>::max();
}

// Stores one member; false when its type does not fit the row.
bool Store(const AnswerRow& row, const Json::Value& v, QuillonFcsState& state)
{
    switch (row.kind) {
    case Kind::Text:
        if (!v.isString())
            return false;
        state.*row.text = v.asString();
        return true;
    case Kind::Flag:
        if (!v.isBool() && !v.isNumeric())
            return false;
        state.quillonEnabled = v.isBool() ? v.asBool() : v.asDouble() != 0;
        return true;
    case Kind::Minutes: {
        // Refuses negative and fractional values, so the field keeps its earlier interval.
        if (!v.isUInt64())
            return false;
        const int32_t sec = Clamp(AsInteger(v), 60);
        // Zero would mean no interval at all, so it becomes 300 seconds; 2 minutes become 120. The
        // log line is fixed text here, printed for zero alone, and a Minutes row must have one.
        state.*row.number = sec == 0 ? 300 : sec;
        if (sec == 0)
            PYRA_LOG(PYRA_LOG_INFO, "%s", row.logLine);
        return true;
    }
    case Kind::Integer:
    case Kind::SecondsToMs:
    case Kind::MonitoringSec: {
        if (!IsInteger(v))
            return false;
        const int64_t n = AsInteger(v);
        int32_t stored = Clamp(n, row.kind == Kind::SecondsToMs ? 1000 : 1);
        // Short and negative periods are raised to 30 seconds: 10 is stored as 30, 45 stays 45.
        if (row.kind == Kind::MonitoringSec && stored < 30)
            stored = 30;
        state.*row.number = stored;
        // The row's text is itself the format here, so it must hold exactly one %d for the stored
        // value.
        if (row.logLine != nullptr)
            PyraCommon::pyra_log(PYRA_LOG_INFO, row.logLine, stored);
        return true;
    }
    }
    return false;
}

}  // namespace

int PyraReadFcsAnswer(const char* text, size_t len, QuillonFcsState& state)
{
    Json::Value answer;
    if (text == nullptr || !PyraParseJson(text, len, answer) || !answer.isObject()) {
        PYRA_LOG(PYRA_LOG_ERROR, "failed to parse FCS response, error: '%s'", "not a JSON object");
        return -1;
    }
    // Store's result is not used: a member of the wrong type is passed over, and the function
    // still returns 0.
    for (const AnswerRow& row : kRows)
        if (answer.isMember(row.key))
            Store(row, answer[row.key], state);
    // The three strings are logged as 1 when empty and 0 when filled, which keeps the hub key out
    // of the log. An enabled, complete answer prints 1, 0, 0, 0.
    PYRA_LOG(PYRA_LOG_DEBUG,
             "FCS Response:quillonEnabled[%d],quillonHubUrl[%d],iotFirmwareChannelID[%d],quillonHubKey[%d].",
             state.quillonEnabled ? 1 : 0, state.quillonHubUrl.empty() ? 1 : 0,
             state.iotFirmwareChannelID.empty() ? 1 : 0, state.quillonHubKey.empty() ? 1 : 0);
    return 0;
}
