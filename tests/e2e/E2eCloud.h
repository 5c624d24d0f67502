// The device cloud's side of an emulated device (E2eDevice), all on the
// device's loopback: a first-contact HTTPS server that takes only the
// device's client certificate and names the hub, a hub (Broker: mosquitto
// behind a gate that checks the device's login as a hub does and routes its
// method calls, on the hub's topics) and a hub-side client that answers the
// device's heartbeats and calls its methods. The device's root gets the test CA as
// its certificate bundle and a device token made for it.
//
//   E2eCloud cloud(dev.root().path());   // after E2eDevice, before Start
//   ASSERT_TRUE(cloud.Ok());
//   dev.Uci("set gwconf.@pyracloud[0].cloudurl=" + cloud.FirstContactUrl());
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/HubPeers.h"
#include "tests/support/FakeHostCerts.h"

class HttpsPeer;

class E2eCloud {
public:
    // The channel id and key the first-contact server hands out.
    static const char kCid[];
    static const char kKey[];

    explicit E2eCloud(const std::string& deviceRoot);
    ~E2eCloud();
    E2eCloud(const E2eCloud&) = delete;
    E2eCloud& operator=(const E2eCloud&) = delete;

    bool Ok() const { return m_ok; }
    // The URL the device's pyracloud "cloudurl" names.
    std::string FirstContactUrl() const;
    HubClient& hub() { return *m_hub; }
    // Heartbeats the hub has answered so far.
    int HeartbeatsAnswered() const { return m_heartbeats.load(); }

    // Waits until the hub received a device-to-cloud message of the Stype
    // whose payload holds part; that payload, or "" after timeoutMs.
    std::string WaitDeviceMessage(const std::string& stype, const std::string& part, int timeoutMs);
    // How many device-to-cloud messages of the Stype whose payload holds
    // part the hub has received.
    int CountDeviceMessages(const std::string& stype, const std::string& part);
    // Calls a method of the device with this payload (a fresh request id),
    // once the device takes calls (at most 30 s).
    void CallMethod(const std::string& payload);
    // Runs for every message the hub receives from now on (on the hub
    // client's thread). Null: none.
    using Observer = std::function<void(const TopicPayload&)>;
    void SetObserver(Observer observer);

private:
    void Answer(HubClient& hub, const TopicPayload& message);

    TestCa m_ca;
    std::unique_ptr<HttpsPeer> m_firstContact;
    std::unique_ptr<Broker> m_broker;
    std::unique_ptr<HubClient> m_hub;
    std::mutex m_observerLock;
    Observer m_observer;
    std::atomic<int> m_heartbeats{0};
    std::atomic<int> m_rid{0};
    bool m_ok = false;
};
