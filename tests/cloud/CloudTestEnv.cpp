#include "cloud/CloudTestEnv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "cloud/SkyqLink.h"
#include "link/LnpAppBridge.h"

namespace {
std::string Hostname() { return "lobby-display"; }
std::string Empty() { return ""; }
std::string Mac() { return "00:11:22:33:44:55"; }
const char* Version() { return "1.2.3"; }

ACTIVE_SOCKET_DESC g_fakeDesc;

ACTIVE_SOCKET_DESC* Connect(uint32_t ip, int port, int secure)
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
        static const LnpAppHooks kHooks = {Hostname, Empty, Empty, Mac, Empty, nullptr, nullptr, nullptr, Version};
        LnpApp_SetHooks(&kHooks);
        RegisterSkyqLinkHooks();  // as start-up does: teardowns free the link's TLS objects
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new CloudEnv);
}  // namespace

FakeLinkCalls& TheFakeLink()
{
    static FakeLinkCalls calls;
    return calls;
}

const SkyqLinkOps& FakeLinkOps()
{
    static const SkyqLinkOps kOps = {Connect, HostConnected, FreeHost, Resolve};
    return kOps;
}
