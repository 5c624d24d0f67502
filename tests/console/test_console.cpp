// The link SDK's test console: what each typed code sends, when nothing is
// sent, and that it stops at the end of its input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/LinkFixture.h"
#include "console/TestConsole.h"
#include "joins/PropertyType.h"
#include "link/LnpPort.h"
#include "link/SdkSettings.h"
#include "link/SdkStart.h"
#include "support/ManualClock.h"

namespace {

std::mutex g_callsLock;
std::string g_calls;

// Records a call as "host:PROPERTY=value" (text in quotes, n after '#').
int Record(uint32_t host, const ConsoleSend& c)
{
    std::string s = std::to_string(host) + ":" + PropertyName(c.property) + "=";
    s += c.text ? "'" + std::string(c.text) + "'" : std::to_string(c.value);
    if (c.n)
        s += "#" + std::to_string(c.n);
    std::lock_guard<std::mutex> g(g_callsLock);
    g_calls += (g_calls.empty() ? "" : " ") + s;
    return 0;
}

std::string TakeCalls()
{
    std::lock_guard<std::mutex> g(g_callsLock);
    std::string s;
    s.swap(g_calls);
    return s;
}

const ConsoleHooks kRecorder = {Record};

class Console : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        SetConsoleHooks(&kRecorder);
        TakeCalls();
        m_connect = bConnectCS.exchange(0);
        m_update = receivedEndOfUpdate.exchange(1);
        m_ad = DevAutoDiscoveryEnabled.exchange(0);
        ASSERT_TRUE(Up(0, 3));
        ASSERT_TRUE(Up(1, 0x11));
    }
    void TearDown() override
    {
        SetConsoleHooks(nullptr);
        bConnectCS = m_connect;
        receivedEndOfUpdate = m_update;
        DevAutoDiscoveryEnabled = m_ad;
        LinkFixture::TearDown();
    }
    // A pipe's read end holding text as its whole input, or -1.
    static int InputOf(const std::string& text)
    {
        int p[2];
        if (pipe(p) != 0)
            return -1;
        const bool whole = write(p[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(p[1]);
        if (!whole) {
            close(p[0]);
            return -1;
        }
        return p[0];
    }
    // Runs the console, with argument as its thread argument, on text as its
    // whole input; false when it did not stop at the end of it.
    bool RunConsole(const std::string& text, void* argument = nullptr)
    {
        const int in = InputOf(text);
        if (in < 0)
            return false;
        SetConsoleInput(in);
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> stopped = done->get_future();
        std::thread([argument, done] {
            ManualClock clock;
            clock.RunStepping([&] { exampleLumaroFeedbackHandlingThread(argument); });
            done->set_value();
        }).detach();
        const bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (ended) {
            SetConsoleInput(-1);
            close(in);
        }
        return ended;
    }

    int m_connect = 0, m_update = 0, m_ad = 0;
};

const char kAlert[] = "ALERT_SUPPORTED=1 ALERT_CODE=4 ALERT_MESSAGE='er test'";
const char kAudio[] = "VOLUME_UP=1 VOLUME_DOWN=1 VOLUME_LEVEL=4 MUTE=0";
const char kCustom[] =
    "NAME='My Projector' ASSIGNED_TO='ASSIGNED_TO:room' LOCATION='LOCATION:here' "
    "DEV_POSITION='room 234' ROOM='Conf room'";
const char kHelp[] = "HELP_MESSAGE='Help me!!!!'#3";
const char kLamp[] =
    "LAMP_HOURS=25#2 LAMP_HOURS_TEXT='lamp hr: five hundred'#4 "
    "LAMP_HOURS_TEXT='lamp hr: four hundred'#5 LAMP_COUNT=20";
const char kNetwork[] =
    "DHCP=1 DHCP=0 IP_ADDRESS='192.168.1.50' SUBNET_MASK='255.255.255.0' "
    "DEFAULT_GATEWAY='192.168.1.1' DNS_SERVER='192.168.1.2' MAC_ADDRESS='00.10.7F.12.34.56'";
const char kPicture1[] =
    "IMAGE_MUTE=1 IMAGE_MUTE=0 AV_MUTE=1 AV_MUTE=0 COLOR_UP=1 COLOR_DOWN=1 COLOR_LEVEL=20 "
    "BRIGHTNESS_UP=1 BRIGHTNESS_DOWN=1 BRIGHTNESS_LEVEL=40 CONTRAST_UP=1 CONTRAST_DOWN=1 "
    "CONTRAST_LEVEL=15";
const char kPicture2[] =
    "SHARPNESS_UP=1 SHARPNESS_DOWN=1 SHARPNESS_LEVEL=35 BACK_LIGHT_LEVEL=35 FREEZE=1 FREEZE=0 "
    "FREEZE_SUPPORTED=1 IMAGE_MUTE_SUPPORTED=1 AV_MUTE_SUPPORTED=1 BACKLIGHT_SUPPORTED=1";
const char kPower[] =
    "POWER=1 POWER=0 POWER_STATUS='Power On' COOLING_DOWN_PROG=12 WARMING_UP_PROG=15 "
    "COOLING_DOWN=1 WARMING_UP=1";
const char kSource[] =
    "SOURCE_COUNT=14 SOURCE_SELECTED=9#9 SOURCE_TYPE='HDMI'#10 SELECTED_SOURCE_TYPE='DVI' "
    "RESOLUTION='1024x1024' PRESET_MODE='I' SOURCE_NAME='DVD in bedroom'#5 "
    "SOURCE_NAMING_SUPPORTED=1";
const char kNaming[] = "SOURCE_NAMING_SUPPORTED=0 UPDATE_AVAILABLE=1";
const char kStatus[] =
    "STATUS='Connected' DEVICE_FW_VERSION='Proj v2.300,003' "
    "LUMARO_FW_VERSION='Lumaro SDK v2.002.0001' UPDATE_AVAILABLE=1 TEMPERATURE=27 "
    "DEVICE_ID='UID00012345'";
const char kUpdate[] = "UPDATE_AVAILABLE=0 SOURCE_NAMING_SUPPORTED=0";

std::string ForHost(uint32_t host, const std::string& calls)
{
    std::string out, word;
    const std::string tag = std::to_string(host) + ":";
    bool quoted = false;
    for (char c : calls + " ") {
        if (c == '\'')
            quoted = !quoted;
        if (c == ' ' && !quoted) {
            out += (out.empty() ? "" : " ") + tag + word;
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// Every group at its first and last code, and the codes just outside.
TEST_F(Console, CodeToCalls)
{
    const struct {
        int32_t code;
        const char* calls;  // "" for nothing
    } cases[] = {
        {-1, ""},        {0, kAlert},        {2, kAlert},      {3, ""},
        {9, ""},         {10, kAudio},       {13, kAudio},     {14, ""},
        {29, ""},        {30, kCustom},      {34, kCustom},    {35, ""},
        {39, ""},        {40, kHelp},        {41, ""},         {44, ""},
        {45, kLamp},     {47, kLamp},        {48, ""},         {59, ""},
        {60, kNetwork},  {65, kNetwork},     {66, ""},         {69, ""},
        {70, kPicture1}, {80, kPicture1},    {81, kPicture2},  {91, kPicture2},
        {92, ""},        {99, ""},           {100, kPower},    {105, kPower},
        {106, ""},       {114, ""},          {115, kSource},   {122, kSource},
        {123, kNaming},  {124, ""},          {134, ""},        {135, kStatus},
        {137, kStatus},  {138, kUpdate},     {139, kStatus},   {140, kStatus},
        {141, ""},       {600, ""},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        clock.RunStepping([&] { processFeedback(1, c.code); });
        const std::string want = *c.calls ? ForHost(1, c.calls) : "";
        EXPECT_EQ(want, TakeCalls()) << c.code;
    }
}

// Nothing goes out before the control system has finished its update, nor
// to a host whose link is down.
TEST_F(Console, NothingBeforeTheEndOfTheUpdate)
{
    receivedEndOfUpdate = 0;
    EXPECT_EQ(-1, processFeedback(0, 0));
    EXPECT_EQ(-1, processFeedback(1, 0));
    EXPECT_EQ("", TakeCalls());
    receivedEndOfUpdate = 1;
    Down(1);
    EXPECT_EQ(-1, processFeedback(1, 0));
    EXPECT_EQ("", TakeCalls());
}

// The console answers each line to the control system, then to the
// server-side host, and stops at the end of its input instead of reading
// empty lines for ever.
TEST_F(Console, StopsAtTheEndOfInput)
{
    ASSERT_TRUE(RunConsole("40\n5\n\n138"));
    EXPECT_EQ(ForHost(0, kHelp) + " " + ForHost(1, kHelp) + " " + ForHost(0, kAlert) + " " +
                  ForHost(1, kAlert) + " " + ForHost(0, kUpdate) + " " + ForHost(1, kUpdate),
              TakeCalls());
}

// A line longer than the console's 80 characters is refused whole; its
// tail is not taken for a line of its own.
TEST_F(Console, LongLineIsRefused)
{
    const std::string longLine = std::string(kConsoleLineMax, '0') + "40\n";
    ASSERT_TRUE(RunConsole(std::string(kConsoleLineMax, '1') + "\n" + longLine + "100\n"));
    const std::string calls = TakeCalls();
    EXPECT_EQ(std::string::npos, calls.find("HELP_MESSAGE")) << calls;
    EXPECT_EQ(std::string::npos, calls.find("ALERT")) << calls;
    EXPECT_NE(std::string::npos, calls.find("0:POWER=1")) << calls;
}

// The thread's argument means nothing to the console: whatever a host passes
// (null, a stray value, an object of its own that happens to start with a
// descriptor), the console reads its own input.
TEST_F(Console, TheThreadArgumentIsIgnored)
{
    const int other = InputOf("40\n");
    ASSERT_GE(other, 0);
    struct HostObject {
        int fd;
    } hostObject{other};
    void* const arguments[] = {nullptr, reinterpret_cast<void*>(1), &hostObject};
    for (void* argument : arguments) {
        ASSERT_TRUE(RunConsole("100\n", argument)) << argument;
        EXPECT_EQ(ForHost(0, kPower) + " " + ForHost(1, kPower), TakeCalls()) << argument;
    }
    close(other);
}

}  // namespace
