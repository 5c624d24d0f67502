// The cloud tests' fakes of the layers around the cloud library: the link
// stack's application hooks (identity texts) and the command handler's link
// operations (connect, link state, teardown, name lookup), recorded.
#pragma once
#include <string>
#include <vector>

#include "cloud/SkyqCmd.h"

struct FakeLinkCalls {
    std::vector<std::string> connects;  // "a.b.c.d:port:secure"
    int frees = 0;
    bool connectSucceeds = false;
    int hostConnected = 0;
};
FakeLinkCalls& TheFakeLink();
// Link operations answering from TheFakeLink(); every name resolves to
// 10.0.0.<length of the name>.
const SkyqLinkOps& FakeLinkOps();
