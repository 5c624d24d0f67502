#include "tests/e2e/E2eCloud.h"

#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/E2eDevice.h"
#include "tests/support/HttpsPeer.h"
#include "tests/support/DeviceToken.h"

const char E2eCloud::kCid[] = "e2e-display-1";
const char E2eCloud::kKey[] = "ZTJlLWh1Yi1rZXk=";

namespace {

const char kFirstContactPath[] = "/api";
const char kTokenPath[] = "/mnt/DeviceToken";
const char kCertBundlePath[] = "/etc/ssl/certs/ca-certificates.crt";

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

std::string DeviceTopic(const std::string& stype)
{
    return std::string("devices/") + E2eCloud::kCid + "/messages/events/Type=Put&Stype=" + stype;
}

// The first-contact answer: the hub, the channel and a heartbeat each minute.
Json::Value FirstContactAnswer(const std::string& hubUri)
{
    Json::Value body;
    body["Cid"] = E2eCloud::kCid;
    body["Key"] = E2eCloud::kKey;
    body["Uri"] = hubUri;
    body["Enabled"] = true;
    body["Status"] = 0;
    body["IoTHeartbeatInterval"] = 1;
    Json::Value route;
    route["status"] = 200;
    route["body"] = Json::FastWriter().write(body);
    return route;
}

}  // namespace

E2eCloud::E2eCloud(const std::string& deviceRoot)
{
    if (!m_ca.ok())
        return;
    const std::string token = MakeDeviceToken(m_ca, "e2e-display");
    mkdir((deviceRoot + "/etc/ssl").c_str(), 0755);
    mkdir((deviceRoot + "/etc/ssl/certs").c_str(), 0755);
    if (token.empty() || !WriteFile(deviceRoot + kTokenPath, token) ||
        !WriteFile(deviceRoot + kCertBundlePath, ReadWhole(m_ca.caCert())))
        return;
    m_broker.reset(new Broker(m_ca, {{kCid, kKey}, {"hub", "hub-key"}}));
    if (!m_broker->start())
        return;
    m_hub.reset(new HubClient(m_ca, m_broker->port(), "hub", "hub-key"));
    if (!m_hub->subscribed())
        return;
    m_hub->setResponder([this](HubClient& hub, const TopicPayload& m) { Answer(hub, m); });
    m_firstContact.reset(new HttpsPeer(m_ca, m_ca.issue("first-contact", "IP:127.0.0.1")));
    if (m_firstContact->port() <= 0)
        return;
    m_firstContact->route(std::string(kFirstContactPath) + "/Device", FirstContactAnswer(m_broker->uri()));
    m_ok = true;
}

E2eCloud::~E2eCloud()
{
    if (m_hub)
        m_hub->setResponder(nullptr);
}

std::string E2eCloud::FirstContactUrl() const
{
    return m_firstContact ? m_firstContact->url(kFirstContactPath) : std::string();
}

// The hub answers every heartbeat of the device with a method call.
void E2eCloud::Answer(HubClient& hub, const TopicPayload& message)
{
    {
        std::lock_guard<std::mutex> hold(m_observerLock);
        if (m_observer)
            m_observer(message);
    }
    if (message.first != DeviceTopic("HeartBeat"))
        return;
    hub.callMethod(kCid, "HeartBeat", "hb" + std::to_string(++m_heartbeats), R"({"Stype":"HeartBeatResponse"})");
}

std::string E2eCloud::WaitDeviceMessage(const std::string& stype, const std::string& part, int timeoutMs)
{
    std::string found;
    WaitUntil(
        [&] {
            for (const TopicPayload& m : m_hub->received().items())
                if (m.first == DeviceTopic(stype) && m.second.find(part) != std::string::npos) {
                    found = m.second;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

int E2eCloud::CountDeviceMessages(const std::string& stype, const std::string& part)
{
    int n = 0;
    for (const TopicPayload& m : m_hub->received().items())
        n += m.first == DeviceTopic(stype) && m.second.find(part) != std::string::npos;
    return n;
}

void E2eCloud::CallMethod(const std::string& payload)
{
    m_broker->waitMethodsReady(kCid);
    m_hub->callMethod(kCid, "Device", std::to_string(++m_rid), payload);
}

void E2eCloud::SetObserver(Observer observer)
{
    std::lock_guard<std::mutex> hold(m_observerLock);
    m_observer = std::move(observer);
}
