// Peers of the cloud manager and transport tests: the events queued to the
// state-machine project (through its tap), a device token made from a test
// certificate, and a hub (mosquitto with TLS and a password file on
// loopback, plus a hub-side client that records device-to-cloud messages
// and calls methods).
#pragma once
#include "tests/support/HubPeers.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraStmProject.h"
#include "tests/support/DeviceToken.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The device's Cid and key as the tests' hub and cloud know them.
const char kCid[] = "00-1A-2B-3C-4D-5E_-1";
const char kKey[] = "SFVCLUtFWS1TRUNSRVQ=";

// The hub topic of the device's messages of a type and subtype.
inline std::string Topic(const std::string& type, const std::string& stype)
{
    return std::string("devices/") + kCid + "/messages/events/Type=" + type + "&Stype=" + stype;
}

// One queued event: its number and its data as text.
using TappedEvent = std::pair<int, std::string>;

// Records every event queued to the project while it lives.
class EventTap {
public:
    EventTap()
    {
        {
            std::lock_guard<std::mutex> hold(Lock());
            Current() = this;
        }
        QllnStMachProSetEventTap(&EventTap::OnEvent);
    }
    // A library thread may be inside OnEvent as the tap is removed: the
    // recorder goes only once that call is over.
    ~EventTap()
    {
        QllnStMachProSetEventTap(nullptr);
        std::lock_guard<std::mutex> hold(Lock());
        Current() = nullptr;
    }
    Recorder<TappedEvent>& events() { return m_events; }
    // The numbers of the recorded events that are in `wanted`, in order.
    std::vector<int> numbers(const std::vector<int>& wanted)
    {
        std::vector<int> out;
        for (const TappedEvent& e : m_events.items())
            for (int w : wanted)
                if (e.first == w)
                    out.push_back(e.first);
        return out;
    }
    bool waitFor(int evnt, const std::string& data = std::string(), size_t count = 1)
    {
        return m_events.waitFor([&](const std::vector<TappedEvent>& v) {
            size_t n = 0;
            for (const TappedEvent& e : v)
                if (e.first == evnt && (data.empty() || e.second == data))
                    ++n;
            return n >= count;
        });
    }

private:
    static EventTap*& Current()
    {
        static EventTap* current = nullptr;
        return current;
    }
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static void OnEvent(int evnt, const char* data, int size)
    {
        std::lock_guard<std::mutex> hold(Lock());
        EventTap* self = Current();
        if (self != nullptr)
            self->m_events.add({evnt, data != nullptr && size > 0 ? std::string(data, static_cast<size_t>(size))
                                                                  : std::string()});
    }
    Recorder<TappedEvent> m_events;
};


// What the hub received on device-to-cloud topics, as (topic, payload).
inline std::vector<TopicPayload> DeviceMessages(HubClient& hub)
{
    std::vector<TopicPayload> out;
    for (const TopicPayload& m : hub.received().items())
        if (m.first.rfind("devices/", 0) == 0)
            out.push_back(m);
    return out;
}

inline bool WaitDeviceMessages(HubClient& hub, size_t n)
{
    return hub.received().waitFor([n](const std::vector<TopicPayload>& v) {
        size_t count = 0;
        for (const TopicPayload& m : v)
            if (m.first.rfind("devices/", 0) == 0)
                ++count;
        return count >= n;
    });
}
