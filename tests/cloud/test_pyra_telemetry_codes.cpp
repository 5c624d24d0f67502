// Every property code the display's reports raise, and the one text each
// sends to the device cloud while it is online.
#include <mutex>
#include <string>
#include <vector>

#include "PyraConnectorFixture.h"
#include "PyraSdkStub.h"
#include "cloud/PyraTelemetry.h"
#include "joins/DisplayStateCache.h"
#include "joins/PropertyType.h"

namespace {

// The inputs' names and types; the inputs past them have none.
void SetOnlyInputs(const std::vector<std::pair<std::string, std::string>>& inputs)  // name, type
{
    std::lock_guard<std::mutex> g(g_lockDisplayStateCache);
    for (int i = 0; i < kDisplayStateInputs; ++i) {
        const bool set = static_cast<size_t>(i) < inputs.size();
        g_strSourceName[i] = set ? inputs[i].first : "";
        g_strSourceType[i] = set ? inputs[i].second : "";
    }
}

// The cache with one field set.
CacheValues Cache(int CacheValues::*field, int value)
{
    CacheValues v;
    v.*field = value;
    return v;
}

}  // namespace

TEST_F(PyraConnectorTest, EachTelemetryCodeSendsItsText)
{
    const std::string selected = R"({"Device":{"VideoDisplayInputSelection":{"SelectedInput":2}}})";
    const std::string inputs =
        R"({"Device":{"VideoDisplayInputSelection":{"IsFeedbackSupported":true,"IsInputSelectionSupported":true,)"
        R"("IsinputNameEditingSupported":false,"SelectedInput":2,"SupportedInputs":{"1":{"Name":"HDMI 1",)"
        R"("Type":"HDMI"},"2":{"Name":"PC","Type":"VGA"}},"Version":"2.0.0"}}})";
    const struct {
        uint32_t code;
        CacheValues cache;
        std::string sent;  // the element; "" for nothing sent
    } rows[] = {
        {VOLUME_LEVEL, Cache(&CacheValues::volume, 40), R"({"Device":{"Volume":{"VolumeLevelPercent":40}}})"},
        {MUTE, Cache(&CacheValues::mute, 1), R"({"Device":{"Volume":{"IsMuted":true}}})"},
        {MUTE, Cache(&CacheValues::mute, 0), R"({"Device":{"Volume":{"IsMuted":false}}})"},
        {HOST_NAME, {}, R"({"Device":{"Ethernet":{"HostName":"lobby-display"}}})"},
        {POWER, Cache(&CacheValues::power, 1),
         R"({"Device":{"Power":{"IsOn":true},"PowerWarmUpCoolDown":{"CoolDown":{"IsCoolingDown":false},)"
         R"("WarmUp":{"IsWarmingUp":true}}}})"},
        {POWER, Cache(&CacheValues::power, 0),
         R"({"Device":{"Power":{"IsOn":false},"PowerWarmUpCoolDown":{"CoolDown":{"IsCoolingDown":true},)"
         R"("WarmUp":{"IsWarmingUp":false}}}})"},
        {COOLING_DOWN_PROG, Cache(&CacheValues::coolDownTime, 30),
         R"({"Device":{"PowerWarmUpCoolDown":{"CoolDown":{"TimeInSeconds":30,"TimeInSecondsMinimum":30}}}})"},
        {WARMING_UP_PROG, Cache(&CacheValues::warmUpTime, 20),
         R"({"Device":{"PowerWarmUpCoolDown":{"WarmUp":{"TimeInSeconds":20,"TimeInSecondsMinimum":20}}}})"},
        {COOLING_DOWN, Cache(&CacheValues::coolingDown, 1),
         R"({"Device":{"PowerWarmUpCoolDown":{"CoolDown":{"IsStatusSupported":1}}}})"},
        {WARMING_UP, Cache(&CacheValues::warmingUp, 1), R"({"Device":{"PowerWarmUpCoolDown":{"WarmUp":{"IsStatusSupported":1}}}})"},
        {SOURCE_COUNT, Cache(&CacheValues::sources, 2), selected},
        {SELECTED_SOURCE_TYPE, Cache(&CacheValues::sources, 2), selected},
        {SOURCE_TYPE, Cache(&CacheValues::sources, 2), inputs},
        {SOURCE_NAME, Cache(&CacheValues::sources, 2), inputs},
        {POWER_STATUS, Cache(&CacheValues::power, 1), ""},
        {0, {}, ""},
    };
    TheFakePyraApp().identity[DeviceText::SignalSource] = "PC";
    SetOnlyInputs({{"HDMI 1", "HDMI"}, {"PC", "VGA"}});
    Start();
    GoOnline();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + " " + row.sent);
        SetCache(row.cache);
        const size_t before = Events().size();
        SendPyraTelemetry(row.code);
        const std::vector<std::string> events = Events();
        if (row.sent.empty()) {
            EXPECT_EQ(events.size(), before);
            continue;
        }
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back(), EventText(row.sent, "PyraCloud_Telemetry"));
    }
}

TEST_F(PyraConnectorTest, SelectedInputWithoutAMatchIsNull)
{
    TheFakePyraApp().identity[DeviceText::SignalSource] = "DVI";
    SetOnlyInputs({{"HDMI 1", "HDMI"}, {"PC", "VGA"}});
    Start();
    GoOnline();
    SetCache(Cache(&CacheValues::sources, 2));
    const size_t before = Events().size();
    SendPyraTelemetry(SOURCE_COUNT);
    const std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), EventText(R"({"Device":{"VideoDisplayInputSelection":null}})", "PyraCloud_Telemetry"));
}
