#include "PyraConnectorFixture.h"

#include <mutex>

#include "CloudTestEnv.h"
#include "PyraSdkStub.h"
#include "base/Shell.h"
#include "cloud/PyraTelemetry.h"
#include "joins/DisplayStateCache.h"
#include "link/SdkSettings.h"
#include "support/NetNs.h"

namespace {

FakePyraApp g_app;
std::mutex g_framesLock;
std::vector<std::string> g_frames;

int RecordFrame(const unsigned char* data, int length)
{
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < length; ++i) {
        if (i)
            hex += ' ';
        hex += kHex[data[i] >> 4];
        hex += kHex[data[i] & 15];
    }
    std::lock_guard<std::mutex> g(g_framesLock);
    g_frames.push_back(hex);
    return 0;
}

std::string Text(DeviceText which)
{
    switch (which) {
    case DeviceText::DisplayModel:
    case DeviceText::DisplaySerialNo:
    case DeviceText::DisplayVersion:
    case DeviceText::SignalSource: return g_app.identity[which];
    case DeviceText::LanProto: return g_app.lanProto;
    default: return CloudTestDeviceText(which);
    }
}
void SetText(DeviceText which, const std::string& v, bool onlyIfEmpty)
{
    if (!onlyIfEmpty || g_app.identity[which].empty())
        g_app.identity[which] = v;
}
void NetworkSettings(CCommT418*, DeviceNetworkSettings& out) { out = g_app.net; }
void HostNameNotice() { ++g_app.hostNameNotices; }
int DisplayStandby() { return g_app.standby; }

bool ShellOutput(const char* command, std::string& out)
{
    g_app.shellRun.push_back(command);
    auto it = g_app.shell.find(command);
    out = it == g_app.shell.end() ? "" : it->second;
    return it != g_app.shell.end();
}

const DeviceHooks kDevice = {Text,           SetText,        nullptr,     NetworkSettings, CloudTestSdkVersion,
                             DisplayStandby, HostNameNotice, ShellOutput, nullptr,         nullptr};

void ResetCache()
{
    SetCache(CacheValues());
    std::lock_guard<std::mutex> g(g_lockDisplayStateCache);
    for (int i = 0; i < kDisplayStateInputs; ++i)
        g_strSourceName[i] = g_strSourceType[i] = "";
}

}  // namespace

FakePyraApp& TheFakePyraApp() { return g_app; }

void SetCache(const CacheValues& v)
{
    g_nPowerState = v.power;
    g_nVolumePercent = v.volume;
    g_nMuteState = v.mute;
    g_nWarmingUp = v.warmingUp;
    g_nWarmUpTime = v.warmUpTime;
    g_nCoolingDown = v.coolingDown;
    g_nCoolDownTime = v.coolDownTime;
    g_nSourceCount = v.sources;
}

void ExpectRefused(int (*callback)(const char*, int), const std::vector<RefusedRequest>& requests)
{
    for (const auto& r : requests) {
        SCOPED_TRACE(r.what);
        const int length = r.length < 0 ? static_cast<int>(r.text.size()) : r.length;
        EXPECT_EQ(callback(r.text.c_str(), length), -1);
        EXPECT_EQ(PyraWorkQueueLength(), 0u);
    }
    EXPECT_EQ(callback(nullptr, 5), -1);
}

void PyraConnectorTest::SetUp()
{
    std::string why;
    if (!EnterPrivateNetNs(&why))
        GTEST_SKIP() << "no network namespace: " << why;
    ASSERT_TRUE(AddDeviceLan());
    ASSERT_EQ(system("ip link set br-lan address 00:1a:2b:3c:4d:5e"), 0);
    m_root = new TempRoot("pyra");
    m_root->write("/mnt/DeviceToken", std::string("tok\0en", 6));
    g_app = FakePyraApp();
    Device_SetHooks(&kDevice);
    SetCallBack(LNP_CALLBACK_NET_TO_COM, reinterpret_cast<void*>(RecordFrame));
    ResetCache();
    PyraSdkStubReset(0);
    PyraWorkQueueClear();
    g_nPyraHeartbeatSec = 0;
    SetPyraCloudUrl("https://fc.test/first");
    SetPyraCloudEnabled(1);
    TakeFrames();
}

void PyraConnectorTest::TearDown()
{
    if (PyraConnectorServing())
        PyraConnectorStep(true);
    SetPyraCloudEnabled(0);
    PyraWorkQueueClear();
    SetShellHook(nullptr);
    SetCallBack(LNP_CALLBACK_NET_TO_COM, nullptr);
    RegisterCloudTestDevice();
    delete m_root;
    m_root = nullptr;
}

void PyraConnectorTest::Start()
{
    EXPECT_EQ(PyraConnectorStep(false), 0u);
    ASSERT_TRUE(PyraConnectorServing());
}

int PyraConnectorTest::Apply(const std::string& text) { return PyraSdkStubApply(text); }
int PyraConnectorTest::Retrieve(const std::string& text) { return PyraSdkStubRetrieve(text); }

void PyraConnectorTest::Serve()
{
    while (PyraWorkQueueLength() > 0 && PyraConnectorServing())
        PyraConnectorStep(false);
}

void PyraConnectorTest::GoOnline()
{
    ASSERT_EQ(Apply(ApplyText(R"({"Device":{"CloudConnectionStatus":{"IotHub":{"ConnectionStatus":"ONLINE",)"
                              R"("HeartbeatIntervalSeconds":30},"StateMachinState":"QUILLN_STATES_HEART_BEAT_LOOP"}}})")),
              0);
    Serve();
    ASSERT_EQ(g_bPyraOnline.load(), 1);
}

std::vector<std::string> PyraConnectorTest::TakeFrames()
{
    std::lock_guard<std::mutex> g(g_framesLock);
    std::vector<std::string> frames;
    frames.swap(g_frames);
    return frames;
}

std::vector<std::string> PyraConnectorTest::Events() const { return PyraSdkStubSnapshot().events; }

std::string ApplyText(const std::string& element, const std::string& type)
{
    return R"({"ApplyPayload":{"Payload":[)" + element + R"(],"PayloadType":")" + type + R"(","Version":"1.0"}})";
}

std::string RetrieveText(const std::string& element, const std::string& type)
{
    return R"({"RetrievePayload":{"Payload":[)" + element + R"(],"PayloadType":")" + type + R"(","Version":"1.0"}})";
}

std::string EventText(const std::string& payload, const std::string& type)
{
    return R"({"EventPayload":{"Payload":[)" + payload + R"(],"PayloadType":")" + type + R"(","Version":"1.0"}})" "\n";
}
