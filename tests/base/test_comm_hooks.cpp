// The table through which the serial port and the transports reach the
// application: what each entry does before anything is registered, and that
// a registered table (partly empty) is what the port calls.
#include <gtest/gtest.h>

#include "base/CommHooks.h"
#include "base/MyString.h"
#include "tests/support/MyStringText.h"

namespace {

// The tests call the Comm entry functions directly and judge them by return value, by the text
// left in ip and by the length a recording hook stores. The registered table outlives a test body,
// so TearDown clears it even when a check has failed. g_routedLen is shared too and is reset
// before each call checked against it.
class CommHooksTest : public ::testing::Test {
protected:
    void TearDown() override { Comm_SetHooks(nullptr); }
};

int g_routedLen = -1;
void RecordRoutedLength(const unsigned char*, int len) { g_routedLen = len; }
int ResolveToFixed(const char*, CMyString& ip)
{
    ip = "10.99.0.7";
    return 0;
}

}  // namespace

TEST_F(CommHooksTest, UnregisteredEntriesDoTheirDefaults)
{
    unsigned char frame[] = {'!', '1'};
    EXPECT_EQ(CommProcessDisplaySettingsFrame(nullptr, frame, 2), 0);
    CommProjectOnComData(frame, 2);

    // A name that is not a dotted address gives -1, yet ip still receives its text, as with
    // display.example.
    struct Case {
        const char* host;
        int result;
        const char* ip;
    } const cases[] = {
        {"127.0.0.1", 0, "127.0.0.1"},
        {"10.99.0.1", 0, "10.99.0.1"},
        {"display.example", -1, "display.example"},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        CMyString ip;
        EXPECT_EQ(CommResolveHostToIp(c.host, ip), c.result) << c.host;
        EXPECT_EQ(MyStringText(ip), c.ip) << c.host;
    }
    CMyString ip("kept");
    EXPECT_EQ(CommResolveHostToIp(nullptr, ip), -1);
}

TEST_F(CommHooksTest, RegisteredEntriesAreCalledAndNullEntriesKeepDefaults)
{
    // Static storage keeps the table valid for as long as its address stays registered.
    static const CommHooks hooks = {nullptr, RecordRoutedLength, ResolveToFixed};
    Comm_SetHooks(&hooks);
    unsigned char frame[] = {5, 0, 6};
    g_routedLen = -1;
    CommProjectOnComData(frame, 3);
    EXPECT_EQ(g_routedLen, 3);
    EXPECT_EQ(CommProcessDisplaySettingsFrame(nullptr, frame, 3), 0);
    CMyString ip;
    EXPECT_EQ(CommResolveHostToIp("display.example", ip), 0);
    EXPECT_EQ(MyStringText(ip), "10.99.0.7");

    Comm_SetHooks(nullptr);
    // Without this reset the 3 recorded earlier would remain and hide whether the hook ran again.
    g_routedLen = -1;
    CommProjectOnComData(frame, 3);
    EXPECT_EQ(g_routedLen, -1);
}
