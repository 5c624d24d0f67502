#include "HubPeers.h"

#include "base/Shell.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(fd);
    return ok ? ntohs(a.sin_port) : -1;
}

}  // namespace

Broker::Broker(TestCa& ca, const std::vector<std::pair<std::string, std::string>>& users)
{
    const std::string base = ca.issue("broker", "IP:127.0.0.1");
    const std::string pw = ca.dir() + "/passwords";
    bool first = true;
    for (const auto& u : users) {
        RunQuiet("mosquitto_passwd " + std::string(first ? "-c " : "") + "-b " + ShellQuote(pw) + " " +
                 ShellQuote(u.first) + " " + ShellQuote(u.second));
        first = false;
    }
    m_port = FreeLoopbackPort();
    m_conf = ca.dir() + "/mosquitto.conf";
    std::ofstream(m_conf) << "user root\npersistence false\nlog_dest stdout\nlog_type all\n"
                          << "per_listener_settings false\nallow_anonymous false\n"
                          << "password_file " << pw << "\n"
                          << "listener " << m_port << " 127.0.0.1\n"
                          << "cafile " << ca.caCert() << "\ncertfile " << base << ".pem\nkeyfile " << base
                          << ".key\ntls_version tlsv1.2\n";
}

bool Broker::start()
{
    m_child.reset(new ChildPeer("mosquitto -c " + ShellQuote(m_conf)));
    return m_port > 0 && WaitForListener("127.0.0.1", m_port, 20000);
}

void Broker::stop()
{
    m_child.reset();
}

HubClient::HubClient(const TestCa& ca, int port, const std::string& user, const std::string& password)
{
    mosquitto_lib_init();
    m_mosq = mosquitto_new(("hub-" + user).c_str(), true, this);
    mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str());
    mosquitto_tls_set(m_mosq, ca.caCert().c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void*, int rc) {
        if (rc == 0) {
            mosquitto_subscribe(m, nullptr, "devices/#", 1);
            mosquitto_subscribe(m, nullptr, "$iothub/methods/res/#", 1);
        }
    });
    mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* obj, int, int, const int*) {
        static_cast<HubClient*>(obj)->m_subscribed.add(1);
    });
    mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* obj, const mosquitto_message* msg) {
        static_cast<HubClient*>(obj)->onMessage(
            {msg->topic, std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen))});
    });
    mosquitto_connect(m_mosq, "127.0.0.1", port, 60);
    mosquitto_loop_start(m_mosq);
}

HubClient::~HubClient()
{
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
}

void HubClient::setResponder(Responder responder)
{
    std::lock_guard<std::mutex> hold(m_responderLock);
    m_responder = std::move(responder);
}

void HubClient::onMessage(const TopicPayload& message)
{
    m_received.add(message);
    const std::string& topic = message.first;
    const std::string heartbeat = "&Stype=HeartBeat";
    const bool isHeartbeat = topic.rfind("devices/", 0) == 0 && topic.size() > heartbeat.size() &&
                             topic.compare(topic.size() - heartbeat.size(), heartbeat.size(), heartbeat) == 0;
    if (isHeartbeat && m_answerHeartbeats.load())
        publish("$iothub/methods/POST/HeartBeatResponse/?$rid=hb" + std::to_string(++m_heartbeatCalls),
                R"({"Stype":"HeartBeatResponse"})");
    std::lock_guard<std::mutex> hold(m_responderLock);
    if (m_responder)
        m_responder(*this, message);
}

void HubClient::publish(const std::string& topic, const std::string& payload)
{
    mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}
