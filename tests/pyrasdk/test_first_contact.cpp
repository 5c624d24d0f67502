#include "pyrasdk/PyraFirstContact.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

const char kFull[] =
    R"({"Cid":"cid-1","Key":"KEY-SECRET","Uri":"hub.example:8883","Enabled":true,"Reason":"ok",)"
    R"("HttpsRegistrationRetryInterval":2,"IoTHeartbeatInterval":5,"Status":0,)"
    R"("NumberOfPacketsPerMinuteBeforeAggregation":20,"PacketTransmissionIntervalSecondsInAggregationMode":30,)"
    R"("MonitoringTimeIntervalSecondsToEnterAggregation":10})";

QuillonFcsState Read(const std::string& text, int expect = 0, QuillonFcsState state = QuillonFcsState())
{
    EXPECT_EQ(expect, PyraReadFcsAnswer(text.data(), text.size(), state)) << text;
    return state;
}

TEST(FirstContactAnswer, FullAnswerIsStoredAndConverted)
{
    LogCapture log;
    const QuillonFcsState s = Read(kFull);
    EXPECT_EQ("cid-1", s.iotFirmwareChannelID);
    EXPECT_EQ("KEY-SECRET", s.quillonHubKey);
    EXPECT_EQ("hub.example:8883", s.quillonHubUrl);
    EXPECT_EQ("ok", s.quillonReason);
    EXPECT_TRUE(s.quillonEnabled);
    EXPECT_EQ(120, s.registrationRetryIntervalSec);
    EXPECT_EQ(300, s.iotHeartbeatIntervalSec);
    EXPECT_EQ(0, s.quillonState);
    EXPECT_EQ(20, s.msgPerMinuteBeforeAggregation);
    EXPECT_EQ(30000, s.aggregationIntervalMs);
    EXPECT_EQ(30, s.monitoringIntervalSec);
    EXPECT_TRUE(s.claimed());
    EXPECT_TRUE(s.canConnect());
    for (const std::string& piece : log.Pieces())
        EXPECT_EQ(std::string::npos, piece.find("KEY-SECRET")) << piece;
}

// One answer member at a time on top of the defaults.
TEST(FirstContactAnswer, MemberTable)
{
    LogCapture log;
    struct Row {
        std::string member;
        int32_t QuillonFcsState::*field;
        int32_t expected;
    };
    const Row rows[] = {
        {R"("IoTHeartbeatInterval":0)", &QuillonFcsState::iotHeartbeatIntervalSec, 300},
        {R"("IoTHeartbeatInterval":2)", &QuillonFcsState::iotHeartbeatIntervalSec, 120},
        // minutes x 60 and seconds x 1000 stay within 32 bits
        {R"("IoTHeartbeatInterval":4294967295)", &QuillonFcsState::iotHeartbeatIntervalSec, INT32_MAX},
        {R"("HttpsRegistrationRetryInterval":40000000)", &QuillonFcsState::registrationRetryIntervalSec, INT32_MAX},
        {R"("HttpsRegistrationRetryInterval":-1)", &QuillonFcsState::registrationRetryIntervalSec, 300},
        {R"("PacketTransmissionIntervalSecondsInAggregationMode":3000000)", &QuillonFcsState::aggregationIntervalMs,
         INT32_MAX},
        {R"("PacketTransmissionIntervalSecondsInAggregationMode":-3000000)", &QuillonFcsState::aggregationIntervalMs,
         INT32_MIN},
        {R"("MonitoringTimeIntervalSecondsToEnterAggregation":10)", &QuillonFcsState::monitoringIntervalSec, 30},
        {R"("MonitoringTimeIntervalSecondsToEnterAggregation":90)", &QuillonFcsState::monitoringIntervalSec, 90},
        {R"("Status":"0")", &QuillonFcsState::quillonState, 12},
        {R"("Status":11)", &QuillonFcsState::quillonState, 11},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, Read("{" + row.member + "}").*row.field) << row.member;
}

TEST(FirstContactAnswer, StatusEnabledAndMissingMembers)
{
    LogCapture log;
    QuillonFcsState s = Read(kFull);
    // A later answer without "Status" keeps the earlier one; 9 and 10 are invalid.
    s = Read(R"({"Enabled":1})", 0, s);
    EXPECT_TRUE(s.claimed());
    struct Row {
        int status;
        bool invalid;
    };
    for (const Row& row : {Row{9, true}, Row{10, true}, Row{11, false}}) {
        const QuillonFcsState t = Read(R"({"Status":)" + std::to_string(row.status) + "}", 0, s);
        EXPECT_EQ(row.invalid, t.invalid()) << row.status;
        EXPECT_FALSE(t.claimed());
        EXPECT_TRUE(t.canConnect());
    }
    EXPECT_FALSE(Read(R"({"Enabled":false})", 0, s).canConnect());
    EXPECT_FALSE(Read(R"({"Enabled":0})", 0, s).canConnect());
    EXPECT_FALSE(Read(R"({"Key":7})", 0, Read(R"({"Cid":"c","Uri":"u","Enabled":true})")).canConnect());
    EXPECT_FALSE(Read("{}").claimed());
    EXPECT_EQ(12, Read("{}").quillonState);
}

TEST(FirstContactAnswer, InvalidTextChangesNothing)
{
    LogCapture log;
    const QuillonFcsState s = Read(kFull);
    const std::string cut = std::string(kFull).substr(0, 60);
    for (const std::string& text : {cut, std::string("[1]"), std::string(""), std::string("nonsense")}) {
        const QuillonFcsState t = Read(text, -1, s);
        EXPECT_EQ(s.quillonHubKey, t.quillonHubKey);
        EXPECT_EQ(s.quillonState, t.quillonState);
    }
    EXPECT_TRUE(log.Contains("failed to parse FCS response"));
    for (const std::string& piece : log.Pieces())
        EXPECT_EQ(std::string::npos, piece.find("KEY-SECRET")) << piece;
}

}  // namespace
