// The Pyra connector's tests: a device LAN in a private network namespace
// (br-lan with a known MAC), a temporary device root with the device token,
// the recording libPyraSdk stub, the application hooks played by fakes and
// every frame bound for the display recorded.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cloud/PyraConnector.h"
#include "link/LnpAppBridge.h"
#include "support/TempRoot.h"

struct FakePyraApp {
    std::map<DeviceText, std::string> identity;  // the display's texts
    DeviceNetworkSettings net;
    std::string lanProto = "static";
    int hostNameNotices = 0;
    int standby = 0;
    std::map<std::string, std::string> shell;  // command -> output
    std::vector<std::string> shellRun;         // fixed commands asked for
};
FakePyraApp& TheFakePyraApp();

// The integer fields of the display-state cache.
struct CacheValues {
    int power = 0, volume = 0, mute = 0, warmingUp = 0, warmUpTime = 0, coolingDown = 0, coolDownTime = 0,
        sources = 0;
};
void SetCache(const CacheValues& v);

// A request text the library might hand over, with the length it passes
// (-1: the text's size).
struct RefusedRequest {
    const char* what;
    std::string text;
    int length;
};
// Each is answered -1 by the callback and queues nothing.
void ExpectRefused(int (*callback)(const char*, int), const std::vector<RefusedRequest>& requests);

class PyraConnectorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The connector started on the stub (one step with the cloud on).
    void Start();
    // Queues the text through the host's callbacks as the library would.
    int Apply(const std::string& text);
    int Retrieve(const std::string& text);
    // Runs connector steps until the queue is served (one step per item).
    void Serve();
    // The connection status report that brings telemetry online.
    void GoOnline();
    // The display frames recorded since the last call, as hex text.
    std::vector<std::string> TakeFrames();
    std::vector<std::string> Events() const;

    TempRoot* m_root = nullptr;
};

// {"ApplyPayload":{"Payload":[element],"PayloadType":type,"Version":"1.0"}}
std::string ApplyText(const std::string& element, const std::string& type = "PyraCloud_SetLumaflow");
std::string RetrieveText(const std::string& element, const std::string& type);
// The event the connector sends for one payload (compact, with its line feed).
std::string EventText(const std::string& payload, const std::string& type);
