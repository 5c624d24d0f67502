// The application core as the join layer's tests play it: display identity,
// network settings, shell answers and the SDK version, set by each test.
#pragma once
#include <map>
#include <string>

#include "joins/AppAccess.h"

struct FakeApp {
    JoinsDisplayIdentity identity;
    JoinsNetworkSettings network;
    std::map<std::string, std::string> shell;  // command -> output; missing: fails
    std::string sdkVersion = "Lumaro SDK v2.002.0001";
};

// Reset to empty by LinkFixture::SetUp.
FakeApp& TheFakeApp();

// Registers the fake and the libraries' own hooks, as start-up does; done for
// every test of the program before it runs.
void RegisterFakeApp();
