// The device cloud through the whole daemon with the real libPyraSdk: the
// device contacts the first-contact server with its token's certificate,
// connects to the hub it names and goes online; the display's reports
// become telemetry at the hub and the hub's method calls reach the display.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/E2eCloud.h"
#include "tests/e2e/E2eDevice.h"
#include "tests/support/NetNs.h"

namespace {
using Bytes = DisplaySimulator::Bytes;

// The update request the connector sends the display once the cloud is online.
const Bytes kUpdateRequest = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
// The library's first contact, hub connection and first status report take
// a few seconds each; the whole way online stays well under this.
const int kOnlineMs = 90000;
const int kRoadMs = 30000;

Json::Value Parse(const std::string& text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// The Sids of the device's messages at the hub, in the order received;
// heartbeats counts those of its heartbeats.
std::vector<int> DeviceSids(E2eCloud& cloud, int& heartbeats)
{
    const std::string events = std::string("devices/") + E2eCloud::kCid + "/messages/events/";
    std::vector<int> sids;
    heartbeats = 0;
    for (const TopicPayload& m : cloud.hub().received().items()) {
        if (m.first.compare(0, events.size(), events) != 0)
            continue;
        const Json::Value body = Parse(m.second);
        sids.push_back(body.isObject() && body["Sid"].isInt() ? body["Sid"].asInt() : -1);
        if (body.isObject() && body["Stype"] == "HeartBeat")
            ++heartbeats;
    }
    return sids;
}

bool HubGot(E2eCloud& cloud, const std::string& topic)
{
    for (const TopicPayload& m : cloud.hub().received().items())
        if (m.first == topic)
            return true;
    return false;
}
}  // namespace

TEST(E2ePyraCloud, PowerReportBecomesTelemetryAndAMethodCallSwitchesTheDisplayOn)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceNetNs());
    E2eDevice dev;
    ASSERT_TRUE(dev.Ok());
    // The cloud's peers on the device's loopback.
    std::unique_ptr<E2eCloud> held;
    {
        InDeviceNetNs in;
        held.reset(new E2eCloud(dev.root().path()));
    }
    E2eCloud& cloud = *held;
    ASSERT_TRUE(cloud.Ok());
    dev.root().touch("/root/pyra_debug");
    dev.root().touch("/root/pyra_sdk_debug");
    ASSERT_TRUE(dev.Uci("set gwconf.@pyracloud[0].enable=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@pyracloud[0].cloudurl=" + cloud.FirstContactUrl()));
    ASSERT_TRUE(dev.Start());

    // Online: the hub accepted the device and the connector asks the display
    // for its whole state.
    ASSERT_TRUE(dev.display().WaitForFrame(kUpdateRequest, kOnlineMs)) << dev.Output();

    // The display's power report reaches the hub as telemetry of the
    // device's channel.
    ASSERT_TRUE(dev.display().Send(kDisplayPowerOn));
    const Json::Value telemetry = Parse(cloud.WaitDeviceMessage("Device", R"("Power":{"IsOn":true})", kRoadMs));
    EXPECT_EQ(E2eCloud::kCid, telemetry["Cid"].asString()) << dev.Output();
    EXPECT_EQ("Put", telemetry["Type"].asString());
    EXPECT_EQ(Parse(R"({"IsOn":true})"), telemetry["Device"]["Power"]) << telemetry;
    // It was online: the hub had answered a heartbeat of the channel.
    EXPECT_GE(cloud.HeartbeatsAnswered(), 1);

    // The hub's method call is taken and switches the display on.
    dev.display().ClearReceived();
    cloud.CallMethod(R"({"Device":{"Power":{"IsOn":true}}})");
    EXPECT_TRUE(dev.display().WaitForFrame(kDisplayPowerOn, kRoadMs)) << dev.Output();
    EXPECT_TRUE(WaitUntil([&] { return HubGot(cloud, DeviceMethodsTopic(E2eCloud::kCid) + "res/200/?$rid=1"); }, kRoadMs));

    // The hub's answers to its heartbeats reach the device: it goes on with
    // the next heartbeat a minute on, and never sends one again. Every
    // message of the device reached the hub once, its Sids one run.
    // (A message sent from another thread may still be on its way: the run
    // is waited for.)
    int heartbeats = 0;
    std::vector<int> sids;
    const bool oneRun = WaitUntil(
        [&] {
            sids = DeviceSids(cloud, heartbeats);
            std::sort(sids.begin(), sids.end());
            for (size_t i = 1; i < sids.size(); ++i)
                if (sids[i] != sids[0] + static_cast<int>(i))
                    return false;
            return heartbeats >= 2;
        },
        kOnlineMs);
    EXPECT_TRUE(oneRun) << heartbeats << " heartbeats, Sids " << ::testing::PrintToString(DeviceSids(cloud, heartbeats))
                        << "\n" << dev.Output();
    EXPECT_EQ(0, sids.empty() ? -1 : sids[0]);
    EXPECT_EQ(std::string::npos, dev.Output().find("Missed 3 Heartbeat responses")) << dev.Output();
}
