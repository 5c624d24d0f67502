// The apply side: what reaches the display for each value from the cloud
// (exact frames), the echo that goes back (exact text), the host name into
// uci, and requests and values the connector refuses.
#include "PyraConnectorFixture.h"
#include "PyraSdkStub.h"
#include "base/Shell.h"
#include "cloud/PyraApply.h"
#include "joins/DisplayStateCache.h"
#include "cloud/PyraJson.h"
#include "tests/support/AppTestRoot.h"

namespace {

// What uci holds for key, read back through the stand-in.
std::string Uci(const AppTestRoot& device, const std::string& key)
{
    RunShell("uci get " + key + " >" + ShellPath("/tmp/uci.out") + " 2>/dev/null");
    std::string out = device.read("/tmp/uci.out");
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

TEST_F(PyraConnectorTest, ApplyValuesBecomeDisplayFramesAndAnEcho)
{
    const struct {
        const char* device;
        std::vector<std::string> frames;
        const char* echo;  // "" when no event is sent
    } cases[] = {
        {R"({"Power":{"IsOn":true}})", {"05 00 06 00 00 03 00 04 00"}, R"({"Device":{"Power":{"IsOn":true}}})"},
        {R"({"Power":{"IsOn":false,"IsPowerFeedbackSupported":true}})",
         {"05 00 06 00 00 03 00 05 00"},
         R"({"Device":{"Power":{"IsOn":false,"IsPowerFeedbackSupported":true}}})"},
        {R"({"VideoDisplayInputSelection":{"SelectedInput":2}})", {"05 00 06 00 00 03 00 ce 13"},
         R"({"Device":{"VideoDisplayInputSelection":{"SelectedInput":2}}})"},
        {R"({"VideoDisplayInputSelection":{"SelectedInput":"4"}})", {"05 00 06 00 00 03 00 d0 13"},
         R"({"Device":{"VideoDisplayInputSelection":{"SelectedInput":4}}})"},
        {R"({"VideoDisplayInputSelection":{"SelectedInput":0}})", {},
         R"({"Device":{"VideoDisplayInputSelection":{"SelectedInput":0}}})"},
        {R"({"VideoDisplayInputSelection":{"SelectedInput":5}})", {},
         R"({"Device":{"VideoDisplayInputSelection":{"SelectedInput":5}}})"},
        {R"({"Volume":{"VolumeLevelPercent":0}})", {"05 00 08 00 00 05 14 13 93 00 00"},
         R"({"Device":{"Volume":{"VolumeLevelPercent":"0"}}})"},
        {R"({"Volume":{"VolumeLevelPercent":1}})", {"05 00 08 00 00 05 14 13 93 02 8f"},
         R"({"Device":{"Volume":{"VolumeLevelPercent":"1"}}})"},
        {R"({"Volume":{"VolumeLevelPercent":50}})", {"05 00 08 00 00 05 14 13 93 7f ff"},
         R"({"Device":{"Volume":{"VolumeLevelPercent":"50"}}})"},
        {R"({"Volume":{"VolumeLevelPercent":100}})", {"05 00 08 00 00 05 14 13 93 ff ff"},
         R"({"Device":{"Volume":{"VolumeLevelPercent":"100"}}})"},
        {R"({"Volume":{"VolumeLevelPercent":150}})", {"05 00 08 00 00 05 14 13 93 ff ff"},
         R"({"Device":{"Volume":{"VolumeLevelPercent":"150"}}})"},
        // A negative percent is the lowest level, not a wrapped conversion.
        {R"({"Volume":{"VolumeLevelPercent":-5}})", {"05 00 08 00 00 05 14 13 93 00 00"},
         R"({"Device":{"Volume":{"VolumeLevelPercent":"-5"}}})"},
        {R"({"Volume":{"IsMuted":true}})", {"05 00 06 00 00 03 00 fc 13"}, R"({"Device":{"Volume":{"IsMuted":true}}})"},
        {R"({"Volume":{"IsMuted":false}})", {"05 00 06 00 00 03 00 fd 13"},
         R"({"Device":{"Volume":{"IsMuted":false}}})"},
        {R"({"PowerWarmUpCooldDown":{"WarmUp":{"TimeInSeconds":12},"CoolDown":{"TimeInSeconds":"30"}}})", {},
         R"({"Device":{"PowerWarmUpCooldDown":{"CoolDown":{"TimeInSeconds":"30"},"WarmUp":{"TimeInSeconds":"12"}}}})"},
        {R"({"Ethernet":{"DomainName":"lan","Adapters":[{"IPv4":{"IsDhcpEnabled":false,"StaticDefaultGateway":"10.0.0.1",)"
         R"("StaticAddresses":[{"Address":"10.0.0.5","SubnetMask":"255.0.0.0"}],"StaticDns":["1.1.1.1","8.8.8.8"]}},{"Name":"x"}]}})",
         {},
         R"({"Device":{"Ethernet":{"Adapters":[{"IPv4":{"IsDhcpEnabled":false,"StaticAddresses":[{"Address":"10.0.0.5",)"
         R"("SubnetMask":"255.0.0.0"}],"StaticDefaultGateway":"10.0.0.1","StaticDns":["1.1.1.1","8.8.8.8"]}}],"DomainName":"lan"}}})"},
        {R"({"Unknown":{"X":1}})", {}, ""},
    };
    Start();
    g_nSourceCount = 4;
    size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_EQ(Apply(ApplyText(std::string(R"({"Device":)") + c.device + "}")), 0);
        Serve();
        EXPECT_EQ(TakeFrames(), c.frames);
        const std::vector<std::string> sent = Events();
        if (!*c.echo) {
            EXPECT_EQ(sent.size(), events);
            continue;
        }
        ASSERT_EQ(sent.size(), ++events);
        EXPECT_EQ(sent.back(), EventText(c.echo, "PyraCloud_Telemetry"));
    }
}

TEST_F(PyraConnectorTest, WrongTypesFromTheCloudAreIgnored)
{
    const char* const devices[] = {
        R"({"Power":{"IsOn":"yes"}})",
        R"({"Power":5})",
        R"({"Power":{"IsOn":null,"IsPowerToggleSupported":[true]}})",
        R"({"Volume":{"VolumeLevelPercent":{"v":50},"IsMuted":1}})",
        R"({"VideoDisplayInputSelection":{"SelectedInput":[2]}})",
        R"({"Ethernet":{"HostName":7,"DomainName":{},"Adapters":[5,{"IPv4":{"IsDhcpEnabled":"no","StaticDns":[1,{}]}}]}})",
        R"({"Ethernet":{"Adapters":{"IPv4":{}}}})",
        R"({"PowerWarmUpCooldDown":{"WarmUp":{"TimeInSeconds":{}},"CoolDown":7}})",
        R"({"CloudConnectionStatus":{"IotHub":{"HeartbeatIntervalSeconds":{},"ConnectionStatus":[]},"StateMachinState":3}})",
        R"({"CloudConnectionStatus":"ONLINE"})",
    };
    Start();
    g_nSourceCount = 4;
    int shellRuns = 0;
    SetShellHook([&](const std::string&) { return ++shellRuns, 0; });
    for (const char* device : devices) {
        SCOPED_TRACE(device);
        ASSERT_EQ(Apply(ApplyText(std::string(R"({"Device":)") + device + "}")), 0);
        Serve();
        EXPECT_TRUE(TakeFrames().empty());
    }
    // Only the empty StaticDns list of the one adapter with IPv4 is echoed.
    EXPECT_EQ(Events(), std::vector<std::string>{EventText(
                            R"({"Device":{"Ethernet":{"Adapters":[{"IPv4":{"StaticDns":[]}}]}}})", "PyraCloud_Telemetry")});
    EXPECT_EQ(shellRuns, 0);
    EXPECT_EQ(g_bPyraOffline.load(), 0);
    EXPECT_EQ(TheFakePyraApp().hostNameNotices, 0);
}

TEST_F(PyraConnectorTest, HostNameIsStoredLiterallyAndCutTo15Bytes)
{
    AppTestRoot device;
    ASSERT_TRUE(device.ok());
    const struct {
        std::string sent;
        std::string stored;
    } cases[] = {
        {"a'b;$(reboot)`id`", "a'b;$(reboot)`i"},
        {"`reboot`;'$x'", "`reboot`;'$x'"},
        {"it's \"me\" & | >x", "it's \"me\" & | >"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"twentycharacters1234", "twentycharacter"},
        {std::string("nul\0after", 9), "nul"},
    };
    Start();
    int notices = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Json::Value element;
        element["Device"]["Ethernet"]["HostName"] = c.sent;
        Json::Value request;
        request["ApplyPayload"]["Payload"].append(element);
        request["ApplyPayload"]["PayloadType"] = "PyraCloud_SetLumaflow";
        ASSERT_EQ(Apply(PyraCompactJson(request)), 0);
        Serve();
        EXPECT_EQ(Uci(device, "gwconf.@domainname[0].hostname"), c.stored);
        EXPECT_EQ(TheFakePyraApp().hostNameNotices, ++notices);
        Json::Value echo;
        echo["Device"]["Ethernet"]["HostName"] = c.stored;
        ASSERT_FALSE(Events().empty());
        EXPECT_EQ(Events().back(), EventText(PyraCompactJson(echo).substr(0, PyraCompactJson(echo).size() - 1),
                                             "PyraCloud_Telemetry"));
    }
    // The stand-ins log one line per call: reboot never ran.
    const std::string calls = "\n" + device.StandinLog();
    EXPECT_EQ(calls.find("\nreboot"), std::string::npos) << calls;
}

TEST_F(PyraConnectorTest, ApplyRefusesWhatIsNotASetRequest)
{
    const std::string good = ApplyText(R"({"Device":{"Power":{"IsOn":true}}})");
    Start();
    ExpectRefused(PyraConnected_Apply, {
        {"another type", ApplyText(R"({"Device":{}})", "PyraCloud_GetLogs"), -1},
        {"not JSON", "{\"ApplyPayload\":", -1},
        {"no envelope", R"({"RetrievePayload":{"Payload":[{}],"PayloadType":"PyraCloud_SetLumaflow"}})", -1},
        {"empty payload", R"({"ApplyPayload":{"Payload":[],"PayloadType":"PyraCloud_SetLumaflow"}})", -1},
        {"payload not an array", R"({"ApplyPayload":{"Payload":{},"PayloadType":"PyraCloud_SetLumaflow"}})", -1},
        {"type not a text", R"({"ApplyPayload":{"Payload":[{}],"PayloadType":["PyraCloud_SetLumaflow"]}})", -1},
        {"envelope not an object", R"({"ApplyPayload":[1]})", -1},
        {"nested too deep", std::string(100000, '['), -1},
        // Only the bytes the library says are its text count.
        {"cut short by its length", good, static_cast<int>(good.size()) - 1},
        {"zero length", good, 0},
    });
    EXPECT_EQ(PyraConnected_Apply(good.c_str(), static_cast<int>(good.size())), 0);
}

TEST_F(PyraConnectorTest, ElementsOfOneRequestSendCumulativeEvents)
{
    Start();
    ASSERT_EQ(Apply(ApplyText(R"({"Device":{"Power":{"IsOn":true}}},{"NoDevice":1},{"Device":[1]},)"
                              R"({"Device":{"Volume":{"IsMuted":true}}})")),
              0);
    Serve();
    EXPECT_EQ(TakeFrames(), (std::vector<std::string>{"05 00 06 00 00 03 00 04 00", "05 00 06 00 00 03 00 fc 13"}));
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            EventText(R"({"Device":{"Power":{"IsOn":true}}})", "PyraCloud_Telemetry"),
                            EventText(R"({"Device":{"Power":{"IsOn":true}}},{"Device":{"Volume":{"IsMuted":true}}})",
                                      "PyraCloud_Telemetry"),
                        }));
}
