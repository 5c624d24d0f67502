#include "pyrasdk/PyraIotWrapper.h"

#include "pyrasdk/PyraCommon.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(IotWrapper, FixedAnswers)
{
    EXPECT_STREQ("1.9.1", Wrapper_GetVersionString());
    const std::pair<int, int> status[] = {{0, 0}, {1, -1}, {-5, -1}, {6, -1}};
    for (const auto& row : status)
        EXPECT_EQ(row.second, Wrapper_GetConnectionStatus(row.first)) << row.first;
    Wrapper_IoTHubMessage_Destroy(nullptr);
}

// The options reach a real channel of the hub layer: what it accepts and
// what it refuses comes back unchanged.
TEST(IotWrapper, OptionsAreForwardedToTheChannel)
{
    LogCapture log;
    Wrapper_SetLoggingCallback(PyraSdk_sub::iothub_logging_callback);
    SESSION_HANDLE session = Wrapper_CreateSession("hub.invalid:8883");
    ASSERT_NE(nullptr, session);
    CHANNEL_HANDLE channel = Wrapper_OpenChannel("00-1A-2B-3C-4D-5E_-1", "KEY-SECRET", session, "hub.invalid:8883");
    ASSERT_NE(nullptr, channel);
    Wrapper_SetIotLoggingOn(channel);
    const std::pair<int, int> tls[] = {{0, 1}, {1, 1}, {2, 0}, {3, -1}, {-1, -1}};
    for (const auto& row : tls)
        EXPECT_EQ(row.second, Wrapper_SetOption_TLS_VERSION(channel, row.first)) << row.first;
    int keepAlive = 30;
    EXPECT_EQ(0, Wrapper_SetOption_KEEP_ALIVE(channel, &keepAlive));
    EXPECT_EQ(0, Wrapper_SetCertificate(channel, "/etc/ssl/certs"));
    EXPECT_EQ(0, Wrapper_SetRetryPolicy(channel, 1200));
    // Channels connect directly: a proxy is refused, with a log line.
    EXPECT_NE(0, Wrapper_SetProxyOptions(channel, "proxy", 3128, "user", "PROXY-SECRET"));
    EXPECT_TRUE(log.Contains("proxy_data refused"));
    Wrapper_CloseChannel(channel);
    Wrapper_DestroySession(session);
    Wrapper_SetLoggingCallback(nullptr);
    for (const std::string& piece : log.Pieces()) {
        EXPECT_EQ(std::string::npos, piece.find("KEY-SECRET")) << piece;
        EXPECT_EQ(std::string::npos, piece.find("PROXY-SECRET")) << piece;
    }
}

}  // namespace
