// The link stack's view of the application core (link/LnpAppBridge.h): what
// it reads while nothing is registered, and that a registered table is what
// it reads.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "AppIdentityStub.h"
#include "link/LnpAppBridge.h"

namespace {

class LnpAppHooksTest : public ::testing::Test {
protected:
    void TearDown() override { RegisterFakeApp(); }
};

}  // namespace

TEST_F(LnpAppHooksTest, UnregisteredHooksKnowNothingAndTakeNoMessageType)
{
    Device_SetHooks(nullptr);
    EXPECT_EQ(DeviceTextOf(DeviceText::HostName), "");
    EXPECT_EQ(DeviceTextOf(DeviceText::DisplayModel), "");
    EXPECT_EQ(DeviceTextOf(DeviceText::DisplaySerialNo), "");
    EXPECT_EQ(DeviceTextOf(DeviceText::MacText), "");
    EXPECT_EQ(DeviceTextOf(DeviceText::BrLanAddress), "");
    EXPECT_STREQ(lnp_app_version(), "");
    for (int type : {0, 5, 10, 39})
        EXPECT_FALSE(lnp_app_is_support_cmd(type)) << type;
    lnp_app_debug_print("nothing to print\n");

    // The socket wait still waits for the descriptor itself.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(lnp_app_socket_can_read(sv[0], 0, 1000), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(lnp_app_socket_can_read(sv[0], 1, 0), 1);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(LnpAppHooksTest, RegisteredTableIsWhatTheLinkReads)
{
    g_appIdentity.hostname = "lobby-display";
    RegisterFakeApp();
    EXPECT_EQ(DeviceTextOf(DeviceText::HostName), "lobby-display");
    EXPECT_EQ(DeviceTextOf(DeviceText::DisplayModel), g_appIdentity.model);
    EXPECT_EQ(DeviceTextOf(DeviceText::MacText), g_appIdentity.mac);
    EXPECT_TRUE(lnp_app_is_support_cmd(39));
    EXPECT_FALSE(lnp_app_is_support_cmd(40));
    g_appIdentity.hostname.clear();
}
