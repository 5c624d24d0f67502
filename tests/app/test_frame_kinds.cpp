#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/AppServices.h"

TEST(FrameKinds, SupportedLinkMessageTypes)
{
    const struct {
        int type;
        bool ok;
    } cases[] = {{0, true}, {5, true}, {6, false}, {7, false}, {8, false}, {9, false},
                 {10, true}, {39, true}, {40, false}, {-1, false}, {255, false}};
    for (auto c : cases)
        EXPECT_EQ(IsSupportCmd(c.type), c.ok) << c.type;
}

TEST(FrameKinds, LumanetFrameByLengthField)
{
    const unsigned char join[] = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};
    EXPECT_TRUE(IsLumanetFrame(join, 9));
    EXPECT_FALSE(IsLumanetFrame(join, 8));   // length field disagrees
    EXPECT_FALSE(IsLumanetFrame(join, 2));   // too short to hold the field
    EXPECT_FALSE(IsLumanetFrame(nullptr, 0));
    unsigned char bad[9];
    memcpy(bad, join, 9);
    bad[0] = 0x06;
    EXPECT_FALSE(IsLumanetFrame(bad, 9));
    // A long frame: the length's high byte counts.
    std::string big(3 + 300, '\0');
    big[0] = 0x05;
    big[1] = 0x01;
    big[2] = 0x2C;
    EXPECT_TRUE(IsLumanetFrame(reinterpret_cast<const unsigned char*>(big.data()), 303));
}

TEST(FrameKinds, StartsWithTextIsBoundedByTheData)
{
    const unsigned char search[] = "%2SRCH\r";
    EXPECT_TRUE(StartsWithText(search, 7, "%2SRCH\r"));
    EXPECT_TRUE(StartsWithText(search, 7, "%2"));
    EXPECT_FALSE(StartsWithText(search, 6, "%2SRCH\r"));  // data shorter than the text
    EXPECT_FALSE(StartsWithText(search, 7, ""));
    EXPECT_FALSE(StartsWithText(search, 7, "%1"));
}

TEST(SocketWait, ReadableTimeoutAndError)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(SocketCanRead(sv[0], 0, 20000), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(SocketCanRead(sv[0], 2, 0), 1);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(SocketCanRead(sv[0], 0, 1000), -1);  // closed descriptor
    EXPECT_EQ(SocketCanRead(-1, 0, 1000), -1);
}

TEST(SdkVersion, Text)
{
    EXPECT_STREQ(LumaroVersion(), "Lumaro SDK v2.002.0001");
}
