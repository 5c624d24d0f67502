// The retrieve side: the device model as the cloud reads it (exact JSON),
// which member a lumaflow request is answered with, the inputs, and the
// requests the connector refuses.

#include "PyraConnectorFixture.h"
#include "PyraSdkStub.h"
#include "cloud/PyraDeviceModel.h"
#include "cloud/PyraJson.h"
#include "joins/DisplayStateCache.h"
#include "link/OemHooks.h"

namespace {
// A build date as the compiler writes it, "Feb 22 2024 13:45:01": 'A' an
// upper-case letter, 'a' a lower-case one, '_' a space or a digit, '9' a
// digit, anything else itself.
const std::string kBuildDateShape = "Aaa _9 9999 99:99:99";

// The date's shape followed by the closing quote of its JSON string.
bool IsBuildDate(const std::string& text)
{
    if (text.size() != kBuildDateShape.size() + 1 || text.back() != '"')
        return false;
    for (size_t i = 0; i < kBuildDateShape.size(); ++i) {
        const char c = text[i];
        bool ok = false;
        switch (kBuildDateShape[i]) {
        case 'A': ok = c >= 'A' && c <= 'Z'; break;
        case 'a': ok = c >= 'a' && c <= 'z'; break;
        case '_': ok = c == ' ' || (c >= '0' && c <= '9'); break;
        case '9': ok = c >= '0' && c <= '9'; break;
        default: ok = c == kBuildDateShape[i]; break;
        }
        if (!ok)
            return false;
    }
    return true;
}

// The names and types of the first inputs; the others keep theirs.
void SetFirstInputs(const std::vector<std::pair<std::string, std::string>>& inputs)
{
    std::lock_guard<std::mutex> g(g_lockDisplayStateCache);
    for (size_t i = 0; i < inputs.size() && i < static_cast<size_t>(kDisplayStateInputs); ++i) {
        g_strSourceName[i] = inputs[i].first;
        g_strSourceType[i] = inputs[i].second;
    }
}

const char kDeviceInfoTail[] =
    R"("Category":"PyraConnectDisplay","DeviceId":"","DeviceVersion":"v2.3","Devicekey":"","MacAddress":"00.1a.2b.3c.4d.5e",)"
    R"("Manufacturer":"KDM","Model":"KDMConnectedDisplay","ModelSubType":"LX-55","Name":"LX-55","PufVersion":"v2.3",)"
    R"("SerialNumber":"SN123","Version":"2.1.0"})";

}  // namespace

TEST_F(PyraConnectorTest, GetDeviceAnswersTheWholeModel)
{
    FakePyraApp& app = TheFakePyraApp();
    app.identity[DeviceText::DisplayModel] = "LX-55";
    app.identity[DeviceText::DisplayVersion] = "v2.3";
    app.identity[DeviceText::SignalSource] = "HDMI2";
    // The serial number is still unknown: uci has it, and it is kept.
    app.shell["uci get system.@system[0].serial_number"] = "SN123";
    app.net = {"10.0.0.5", "255.255.255.0", "10.0.0.1", "1.1.1.1", "8.8.4.4", 0};
    CacheValues cache;
    cache.power = 1;
    cache.volume = 35;
    cache.mute = 1;
    cache.warmingUp = 1;
    cache.warmUpTime = 20;
    cache.coolDownTime = 40;
    cache.sources = 2;
    SetCache(cache);
    SetFirstInputs({{"HDMI1", "HDMI"}, {"HDMI2", "HDMI"}});
    Start();
    ASSERT_EQ(Retrieve(RetrieveText(R"({"Device":{"DeviceInfo":{}}})", "PyraSdk_GetDevice")), 0);
    Serve();

    const std::string device =
        std::string(R"({"Device":{"DeviceInfo":{"BuildDate":"<date>",)") + kDeviceInfoTail +
        R"(,"Ethernet":{"Adapters":[{"IPv4":{"Addresses":[{"Address":"10.0.0.5","SubnetMask":"255.255.255.0"}],)"
        R"("DefaultGateway":"10.0.0.1","DnsServers":["1.1.1.1","8.8.4.4"],"IsDhcpEnabled":false,)"
        R"("StaticAddresses":[{"Address":"10.0.0.5","SubnetMask":"255.255.255.0"}],"StaticDefaultGateway":"10.0.0.1",)"
        R"("StaticDns":["1.1.1.1","8.8.4.4"]},"LinkStatus":true,"MacAddress":"00.1a.2b.3c.4d.5e","Name":"br-lan"}],)"
        R"("DomainName":"","HostName":")" + std::string(OEM_Hostname()) + R"(","Version":"2.0.6"},)"
        R"("Power":{"IsDiscretePowerSupported":false,"IsOn":true,"IsPowerFeedbackSupported":true,)"
        R"("IsPowerToggleSupported":true,"Version":"2.0.6"},)"
        R"("PowerWarmUpCoolDown":{"CoolDown":{"IsCoolingDown":false,"IsStatusSupported":0,"IsTimeAdjustable":false,)"
        R"("TimeInSeconds":40,"TimeInSecondsMinimum":40},"WarmUp":{"IsStatusSupported":1,"IsTimeAdjustable":false,)"
        R"("IsWarmingUp":true,"TimeInSeconds":20,"TimeInSecondsMinimum":20},"version":"2.0.0"},)"
        R"("VideoDisplayInputSelection":{"IsFeedbackSupported":true,"IsInputSelectionSupported":true,)"
        R"("IsinputNameEditingSupported":false,"SelectedInput":2,"SupportedInputs":{"1":{"Name":"HDMI1","Type":"HDMI"},)"
        R"("2":{"Name":"HDMI2","Type":"HDMI"}},"Version":"2.0.0"},)"
        R"("Volume":{"IsDiscreteMuteSupported":false,"IsMuteFeedbackSupported":true,"IsMuted":true,)"
        R"("IsVolumeControlSupported":true,"IsVolumeFeedbackSupported":true,"Version":"2.0.0","VolumeLevelPercent":35}}})";
    // The build date is the program's, "Feb 22 2024 13:45:01".
    ASSERT_EQ(Events().size(), 1u);
    std::string sent = Events()[0];
    const std::string key = "\"BuildDate\":\"";
    const size_t at = sent.find(key);
    ASSERT_NE(at, std::string::npos) << sent;
    const size_t from = at + key.size();
    ASSERT_TRUE(IsBuildDate(sent.substr(from, kBuildDateShape.size() + 1))) << sent;
    sent.replace(from, kBuildDateShape.size(), "<date>");
    EXPECT_EQ(sent, EventText(device, "PyraSdk_GetDevice"));
    EXPECT_EQ(app.identity[DeviceText::DisplaySerialNo], "SN123");
}

TEST_F(PyraConnectorTest, LumaflowRequestsAreAnsweredWithOneMember)
{
    g_nPowerState = 0;
    TheFakePyraApp().net.dhcp = 1;
    TheFakePyraApp().net.address = "10.0.0.9";
    const struct {
        const char* device;
        std::string answer;
    } cases[] = {
        {R"({"Volume":{},"Power":{}})",
         R"({"Device":{"Power":{"IsDiscretePowerSupported":false,"IsOn":false,"IsPowerFeedbackSupported":true,)"
         R"("IsPowerToggleSupported":true,"Version":"2.0.6"}}})"},
        {R"({"PowerWarmUpCooldDown":{}})",
         R"({"Device":{"PowerWarmUpCoolDown":{"CoolDown":{"IsCoolingDown":true,"IsStatusSupported":0,)"
         R"("IsTimeAdjustable":false,"TimeInSeconds":0,"TimeInSecondsMinimum":0},"WarmUp":{"IsStatusSupported":0,)"
         R"("IsTimeAdjustable":false,"IsWarmingUp":false,"TimeInSeconds":0,"TimeInSecondsMinimum":0},"version":"2.0.0"}}})"},
        // The reply's own spelling is not a request key.
        {R"({"PowerWarmUpCoolDown":{}})", R"("{}")"},
        {R"({})", R"("{}")"},
        {R"({"Ethernet":{}})",
         R"({"Device":{"Ethernet":{"Adapters":[{"IPv4":{"Addresses":[{"Address":"10.0.0.9","SubnetMask":""}],)"
         R"("DefaultGateway":"","DnsServers":["",""],"IsDhcpEnabled":true},"LinkStatus":true,)"
         R"("MacAddress":"00.1a.2b.3c.4d.5e","Name":"br-lan"}],"DomainName":"","HostName":")" +
             std::string(OEM_Hostname()) + R"(","Version":"2.0.6"}}})"},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const size_t before = Events().size();
        ASSERT_EQ(Retrieve(RetrieveText(std::string(R"({"Device":)") + c.device + "}", "PyraCloud_GetLumaflow")), 0);
        Serve();
        ASSERT_EQ(Events().size(), before + 1);
        EXPECT_EQ(Events().back(), EventText(c.answer, "PyraCloud_GetLumaflow"));
    }
}

TEST_F(PyraConnectorTest, InputSelectionListsAtMostNineInputsAndTheLastMatch)
{
    const struct {
        const char* what;
        int count;
        std::vector<std::pair<std::string, std::string>> inputs;
        const char* source;
        const char* keys;      // SupportedInputs keys, "" when absent
        int selected;          // 0: absent
    } cases[] = {
        {"no inputs", 0, {{"HDMI2", "HDMI"}}, "HDMI2", "", 0},
        {"three inputs", 3, {{"HDMI1", "HDMI"}, {"HDMI2", "HDMI"}, {"DP", "DP"}}, "HDMI2", "123", 2},
        {"same name twice", 3, {{"HDMI2", "HDMI"}, {"X", "X"}, {"HDMI2", "HDMI"}}, "HDMI2", "123", 3},
        {"no match", 2, {{"A", "a"}, {"B", "b"}}, "HDMI2", "12", 0},
        {"twelve announced", 12, {}, "HDMI2", "123456789", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_nSourceCount = c.count;
        SetFirstInputs({{"", ""}, {"", ""}, {"", ""}});
        SetFirstInputs(c.inputs);
        TheFakePyraApp().identity[DeviceText::SignalSource] = c.source;
        const Json::Value v = BuildVideoDisplayInputSelection();
        std::string keys;
        if (const Json::Value* inputs = PyraMember(v, "SupportedInputs"))
            for (const std::string& k : inputs->getMemberNames())
                keys += k;
        EXPECT_EQ(keys, c.keys);
        const Json::Value* selected = PyraMember(v, "SelectedInput");
        EXPECT_EQ(selected ? selected->asInt() : 0, c.selected);
        const Json::Value alone = BuildSelectedInput();
        EXPECT_EQ(PyraCompactJson(alone),
                  c.selected ? "{\"SelectedInput\":" + std::to_string(c.selected) + "}\n" : std::string("null\n"));
    }
}

TEST_F(PyraConnectorTest, RetrieveRefusesWhatIsNotADeviceRequest)
{
    const std::string good = RetrieveText(R"({"Device":{}})", "PyraSdk_GetDevice");
    Start();
    ExpectRefused(PyraConnected_Retrieve, {
        {"ancillary device", RetrieveText(R"({"Device":{}})", "PyraSdk_GetAncillaryDevice"), -1},
        {"apply envelope", ApplyText(R"({"Device":{}})", "PyraSdk_GetDevice"), -1},
        {"trailing bytes", good + "x", -1},
        {"cut short by its length", good, static_cast<int>(good.size()) - 1},
    });
    // The bytes the library hands over need not end in a NUL.
    std::vector<char> exact(good.begin(), good.end());
    EXPECT_EQ(PyraConnected_Retrieve(exact.data(), static_cast<int>(exact.size())), 0);
}
