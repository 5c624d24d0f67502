// The device cloud's telemetry entry points (cloud/PyraTelemetry.h): the
// on/off switch, and that a telemetry call reaches the library only while the
// service is on and the connection is up.
#include <gtest/gtest.h>

#include "PyraSdkStub.h"
#include "cloud/PyraConnector.h"
#include "cloud/PyraTelemetry.h"
#include "joins/PropertyType.h"

namespace {

// Events handed to the library (none runs here: each is counted all the same).
size_t EventsHandedOver()
{
    const PyraSdkStubRecord r = PyraSdkStubSnapshot();
    return r.events.size() + static_cast<size_t>(r.eventsWhileStopped);
}

class PyraTelemetry : public ::testing::Test {
protected:
    void SetUp() override { PyraSdkStubReset(); }
    void TearDown() override
    {
        SetPyraCloudEnabled(0);
        StopPyraTelemetry();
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

TEST_F(PyraTelemetry, SentOnlyWhileOnAndOnline)
{
    const struct {
        const char* what;
        int on;
        bool online;
        bool sent;
    } cases[] = {
        {"off, online", 0, true, false},
        {"on, offline", 1, false, false},
        {"on, online", 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetPyraCloudEnabled(c.on);
        if (c.online)
            StartPyraTelemetry();
        else
            StopPyraTelemetry();
        const size_t before = EventsHandedOver();
        SendPyraTelemetry(POWER);
        EXPECT_EQ(EventsHandedOver() - before, c.sent ? 1u : 0u);
    }
}
