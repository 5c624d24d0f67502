// The application core as the link tests play it: the identity texts from
// g_appIdentity, the protocol's message types, the debug sink on stdout.
// Registered in the link's application hooks for the whole program, with the
// cloud library's SKYQ link hooks as the daemon registers them.
#include <gtest/gtest.h>

#include <cstdio>

#include "AppIdentityStub.h"
#include "cloud/SkyqLink.h"
#include "link/LnpAppBridge.h"

AppIdentityForTests g_appIdentity;

namespace {

std::string Hostname() { return g_appIdentity.hostname; }
std::string Model() { return g_appIdentity.model; }
std::string Serial() { return g_appIdentity.serial; }
std::string Mac() { return g_appIdentity.mac; }
std::string BrLan() { return g_appIdentity.brlan; }
bool LinkMessageType(int type) { return (type >= 0 && type <= 5) || (type >= 10 && type <= 39); }
void PrintDebug(const std::string& text) { fputs(text.c_str(), stdout); }
const char* Version() { return "Lumaro SDK v2.002.0001"; }

const LnpAppHooks kFakeApp = {Hostname, Model, Serial, Mac, BrLan, nullptr, LinkMessageType, PrintDebug, Version};

}  // namespace

void RegisterFakeApp() { LnpApp_SetHooks(&kFakeApp); }

namespace {

class FakeAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        RegisterFakeApp();
        RegisterSkyqLinkHooks();
    }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeAppEnvironment);

}  // namespace
