#include "cloud/CloudTestEnv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "cloud/SkyqLink.h"

namespace {
ACTIVE_SOCKET_DESC g_fakeDesc;

ACTIVE_SOCKET_DESC* ConnectHost(uint32_t ip, int port, int secure)
{
    in_addr a{ip};
    TheFakeLink().connects.push_back(std::string(inet_ntoa(a)) + ":" + std::to_string(port) + ":" +
                                     std::to_string(secure));
    return TheFakeLink().connectSucceeds ? &g_fakeDesc : nullptr;
}
int HostConnected(int) { return TheFakeLink().hostConnected; }
int FreeHost(int, ACTIVE_SOCKET_DESC*)
{
    ++TheFakeLink().frees;
    return 0;
}
uint32_t Resolve(const char* host) { return htonl(0x0A000000u | (uint32_t)strlen(host)); }

struct CloudEnv : ::testing::Environment {
    void SetUp() override
    {
        RegisterCloudTestDevice();
        RegisterSkyqLinkHooks();  // as start-up does: teardowns free the link's TLS objects
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new CloudEnv);
}  // namespace

std::string CloudTestDeviceText(DeviceText which)
{
    switch (which) {
    case DeviceText::HostName: return "lobby-display";
    case DeviceText::MacText: return "00:11:22:33:44:55";
    default: return std::string();
    }
}

const char* CloudTestSdkVersion() { return "1.2.3"; }

void RegisterCloudTestDevice()
{
    static const DeviceHooks kDevice = {CloudTestDeviceText, nullptr, nullptr, nullptr, CloudTestSdkVersion,
                                        nullptr,             nullptr, nullptr, nullptr, nullptr};
    Device_SetHooks(&kDevice);
}

FakeLinkCalls& TheFakeLink()
{
    static FakeLinkCalls calls;
    return calls;
}

const SkyqLinkOps& FakeLinkOps()
{
    static const SkyqLinkOps kOps = {ConnectHost, HostConnected, FreeHost, Resolve};
    return kOps;
}
