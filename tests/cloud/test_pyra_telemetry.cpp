// The device cloud's telemetry entry points (cloud/PyraTelemetry.h): the
// on/off switch, and that a telemetry call reaches the connector's sink only
// while the service is on and a sink is registered.
#include <gtest/gtest.h>

#include <vector>

#include "cloud/PyraTelemetry.h"

namespace {

std::vector<uint32_t> g_sent;
void RecordTelemetry(uint32_t code) { g_sent.push_back(code); }

class PyraTelemetry : public ::testing::Test {
protected:
    void SetUp() override { g_sent.clear(); }
    void TearDown() override
    {
        SetPyraCloudEnabled(0);
        SetPyraTelemetrySink(nullptr);
    }
};

}  // namespace

TEST_F(PyraTelemetry, SwitchIsReadBackAsZeroOrOne)
{
    EXPECT_EQ(IsPyraCloudEnabled(), 0);
    SetPyraCloudEnabled(7);
    EXPECT_EQ(IsPyraCloudEnabled(), 1);
    SetPyraCloudEnabled(0);
    EXPECT_EQ(IsPyraCloudEnabled(), 0);
}

TEST_F(PyraTelemetry, SentOnlyWhileOnAndASinkIsRegistered)
{
    const struct {
        const char* what;
        int on;
        PyraTelemetrySink sink;
        bool sent;
    } cases[] = {
        {"off, sink", 0, RecordTelemetry, false},
        {"on, no sink", 1, nullptr, false},
        {"on, sink", 1, RecordTelemetry, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        SetPyraCloudEnabled(c.on);
        SetPyraTelemetrySink(c.sink);
        SendPyraTelemetry(0x21);
        EXPECT_EQ(g_sent, c.sent ? std::vector<uint32_t>{0x21} : std::vector<uint32_t>{});
    }
}
