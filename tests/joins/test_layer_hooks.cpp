// The join layer's hooks tables towards the device (link/LnpAppBridge.h)
// and the device cloud (joins/CloudAccess.h): their defaults while nothing is
// registered, and the registered entries.
#include <gtest/gtest.h>

#include "tests/support/JoinsFakeApp.h"
#include "link/LnpAppBridge.h"
#include "joins/CloudAccess.h"

namespace {

// Drives the device and cloud hook calls twice, once with an empty table and once with the fake
// application behind it. The tests swap these shared tables and set the fake's state freely, so
// the teardown turns the fake cloud off and registers the fake application again, or the next test
// would start with an empty table.
class JoinsHooks : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetFakeCloudEnabled(0);
        RegisterFakeApp();
    }
};

uint32_t g_sent = 0;
void RecordLastTelemetry(uint32_t code) { g_sent = code; }

}  // namespace

TEST_F(JoinsHooks, UnregisteredApplicationKnowsNothing)
{
    Device_SetHooks(nullptr);
    EXPECT_EQ(DeviceTextOf(DeviceText::DisplayModel), "");
    const DeviceIdentity id = DeviceReadIdentity();
    EXPECT_EQ(id.model, "");
    EXPECT_EQ(id.ipid, 0);
    DeviceSetText(DeviceText::DisplayModel, "K410", true);
    EXPECT_EQ(DeviceTextOf(DeviceText::DisplayModel), "");
    DeviceNetworkSettings net;
    // A marker value: without hooks the settings call must leave the caller's struct as it was,
    // while the shell call below clears its output.
    net.address = "kept";
    DeviceNetworkSettingsOf(nullptr, net);
    EXPECT_EQ(net.address, "kept");
    std::string out = "stale";
    EXPECT_FALSE(DeviceShellOutput("uname -n", out));
    EXPECT_EQ(out, "");
    EXPECT_STREQ(lnp_app_version(), "");
}

TEST_F(JoinsHooks, RegisteredApplicationAnswers)
{
    TheFakeApp() = FakeApp();
    TheFakeApp().shell["uname -n"] = "lobby";
    DeviceSetText(DeviceText::DisplayModel, "K410", true);
    // The first text stays: with true as the last argument, K999 does not replace K410.
    DeviceSetText(DeviceText::DisplayModel, "K999", true);
    EXPECT_EQ(DeviceTextOf(DeviceText::DisplayModel), "K410");
    std::string out;
    EXPECT_TRUE(DeviceShellOutput("uname -n", out));
    EXPECT_EQ(out, "lobby");
    EXPECT_STREQ(lnp_app_version(), "Lumaro SDK v2.002.0001");
    TheFakeApp() = FakeApp();
}

TEST_F(JoinsHooks, CloudIsOffAndSilentUntilItIsRegistered)
{
    SetFakeCloudEnabled(1);
    SetFakeTelemetryRecorder(RecordLastTelemetry);
    // The fake cloud is enabled before the table is cleared, so the 0 below comes from the empty
    // table.
    JoinsCloud_SetHooks(nullptr);
    g_sent = 0;
    EXPECT_EQ(JoinsPyraCloudEnabled(), 0);
    JoinsSendPyraTelemetry(0x21);
    EXPECT_EQ(g_sent, 0u);

    RegisterFakeApp();
    EXPECT_EQ(JoinsPyraCloudEnabled(), 1);
    JoinsSendPyraTelemetry(0x21);
    EXPECT_EQ(g_sent, 0x21u);
    SetFakeTelemetryRecorder(nullptr);
}
