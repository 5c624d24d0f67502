// The application data the link stack reads, as the link tests set it
// (stands in for the application core through the link stack's bridge).
#pragma once
#include <string>

struct AppIdentityForTests {
    std::string hostname;
    std::string model = "K410";
    std::string serial;
    std::string mac = "00:1A:2b:03:04:05";
    std::string brlan = "10.99.0.2";
};
extern AppIdentityForTests g_appIdentity;

// Registers the fake application (FakeApp.cpp) in the link's application
// hooks; done for every test of this program before it runs.
void RegisterFakeApp();
