/*
 * Supplies the local peers that hub client tests run against: a mosquitto broker behind a device
 * gate, a hub-side MQTT client, an address that stays silent, and a relay that can break a
 * connection on demand. The broker reserves its ports first, writes its configuration, and then
 * starts mosquitto before the gate, which needs it. The hub client tracks calls under one lock
 * shared by the network thread that brings answers and a timer thread that fails overdue ones. The
 * relay runs a single poll loop; its public methods set flags under a lock and, where the loop
 * must act at once, wake it through an eventfd.
 */
#include "tests/support/HubPeers.h"

#include "base/Shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::mutex g_firstTriesLock;
std::vector<int> g_firstTries;  // TryPortsFirst

// A socket that holds port on 127.0.0.1 for a peer of this process, or -1
// when the port is taken. It binds without address reuse, so the bind is the
// check (a connection lingering on the port counts as taken, and so does a
// hold of another test), and then turns address reuse on: the peer the port
// is for, binding with address reuse as mosquitto and HubGate do, binds
// beside the hold (it never listens), while no other test's pick or peer
// can, from the pick to the peer's end, across its restarts.
int HoldLoopbackPort(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int one = 1;
    // Order matters here: with address reuse set before the bind, the bind could succeed beside
    // another such socket and would no longer prove that the port is free.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The next port TryPortsFirst named, or 0.
int NextFirstTry()
{
    std::lock_guard<std::mutex> hold(g_firstTriesLock);
    if (g_firstTries.empty())
        return 0;
    const int port = g_firstTries.front();
    // A named port is used up by one attempt, whether or not it turns out to be free.
    g_firstTries.erase(g_firstTries.begin());
    return port;
}

// A free port on 127.0.0.1 outside the kernel's range of ports for outgoing
// connections, held (HoldLoopbackPort: the socket in *hold) until the peer
// it is for ends. A peer stopped and started again on it (a broker
// restarted) finds it free: while nothing listens on a port of that range,
// any connection of any process (the device reconnecting to this very port
// included) can be given it as its own end, and holds it for up to a minute.
// Ports picked before and still held are never picked again, here or in
// another test running at the same time.
int PickLoopbackPort(int* hold)
{
    *hold = -1;
    // These defaults stand when the range cannot be read.
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Below the range when there is room, else above it.
    const int first = low > 11024 ? 10000 : high + 1;
    // With the defaults, ports come from 10000 to 32767. With a range of 1024 to 60999 there is no
    // room below, so they come from 61000 to 65535.
    const int last = low > 11024 ? low - 1 : 65535;
    // A span this narrow is treated as no port available, and the caller gets -1 with nothing
    // held.
    if (last - first < 1000)
        return -1;
    // The process id is mixed in so that tests running side by side draw different sequences.
    std::mt19937 pick(static_cast<unsigned>(getpid()) ^ std::random_device{}());
    std::uniform_int_distribution<int> in(first, last);
    for (int tries = 0; tries < 200; ++tries) {
        // A named port that is taken does not end the pick: the same pick goes on with the next
        // named port, and draws at random once the list is empty. Named ports count towards the
        // 200 tries.
        const int forced = NextFirstTry();
        const int port = forced > 0 ? forced : in(pick);
        *hold = HoldLoopbackPort(port);
        if (*hold >= 0)
            return port;
    }
    return -1;
}

// A socket on 127.0.0.1: listening with backlog (port 0: any), or -1.
int ListenOn(int backlog, int& port)
{
    // The port argument is output only: sin_port stays 0, so the kernel chooses, and getsockname
    // reads the choice back. On failure port is left as it was, which is -1 for the members passed
    // in here.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Repeats because write may take fewer bytes than offered. False means that the peer can no longer
// be written to and an unknown part of the data may have gone out, so callers give up the
// connection.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SilentHub::SilentHub()
{
    // Nothing ever accepts from this listener, so the filler connection stays in its queue for the
    // object's whole life. Accepting it would free the place and let a client connect.
    m_listener = ListenOn(0, m_port);
    if (m_listener >= 0)
        m_filler = ConnectLoopback(m_port);  // fills the backlog of none
}

SilentHub::~SilentHub()
{
    if (m_filler >= 0)
        close(m_filler);
    if (m_listener >= 0)
        close(m_listener);
}

TcpRelay::TcpRelay(int targetPort) : m_targetPort(targetPort)
{
    // Non-blocking, so that draining it can never stall the relay thread.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_listener = ListenOn(16, m_port);
    // The thread uses both descriptors without checking them, so it starts only when both exist.
    if (m_listener >= 0 && m_wake >= 0)
        m_thread = std::thread(&TcpRelay::run, this);
}

TcpRelay::~TcpRelay()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {
    }
    // The pairs belong to the relay thread without a lock; they and the descriptors it polls may
    // be closed only after the join.
    if (m_thread.joinable())
        m_thread.join();
    for (const Pair& p : m_pairs) {
        close(p.device);
        close(p.broker);
    }
    if (m_listener >= 0)
        close(m_listener);
    if (m_wake >= 0)
        close(m_wake);
}

// Needs no wake, as the flag matters only once device bytes arrive. The count restarts on
// switching off as well, so waitDropped must be called before hold(false).
void TcpRelay::hold(bool on)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_hold = on;
    m_dropped = 0;
}

void TcpRelay::holdReplies(bool on)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Connections are told apart by number: with three accepted so far, 1 to 3 are kept back
        // and the fourth passes. Numbers start at 1, so 0 keeps back none.
        m_holdRepliesUpTo = on ? m_accepted : 0;
        m_heldReplies = 0;
    }
    const uint64_t one = 1;
    // Without this wake, switching off would leave the kept bytes unsent until some other traffic
    // ended the poll.
    if (write(m_wake, &one, sizeof one) < 0) {
    }
}

bool TcpRelay::waitHeldReplies(int ms)
{
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_heldReplies > 0; });
}

bool TcpRelay::waitDropped(size_t bytes, int ms)
{
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_dropped >= bytes; });
}

void TcpRelay::cut()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_cut = true;
    }
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {
    }
    // Done once the relay thread took the word.
    std::unique_lock<std::mutex> hold(m_lock);
    // The flag is cleared after the relayed sockets are closed, so a return before the ten seconds
    // run out means that the old connections are gone.
    m_changed.wait_for(hold, std::chrono::seconds(10), [&] { return !m_cut; });
}

// One turn polls, copies the flags, serves each pair and accepts at most one new connection. Pair
// i sits at fds[2 + 2i] for the device and fds[3 + 2i] for the broker; this holds because m_pairs
// changes only after the loop over it.
void TcpRelay::run()
{
    for (;;) {
        std::vector<pollfd> fds = {{m_wake, POLLIN, 0}, {m_listener, POLLIN, 0}};
        for (const Pair& p : m_pairs) {
            fds.push_back({p.device, POLLIN, 0});
            fds.push_back({p.broker, POLLIN, 0});
        }
        // No time limit: a change of flags that must take effect without traffic has to write to
        // m_wake.
        poll(fds.data(), fds.size(), -1);
        bool cut;
        size_t holdRepliesUpTo;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_stop)
                return;
            cut = m_cut;
            holdRepliesUpTo = m_holdRepliesUpTo;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            if (read(m_wake, &n, sizeof n) < 0) {
            }
        }
        std::vector<Pair> kept;
        for (size_t i = 0; i < m_pairs.size(); ++i) {
            Pair p = m_pairs[i];
            bool open = !cut;
            const bool holdReplies = p.number <= holdRepliesUpTo;
            // Kept bytes go out before anything new is read from the broker, so the device sees
            // the stream in its original order.
            if (open && !holdReplies && !p.held.empty()) {
                open = WriteAll(p.device, p.held.data(), p.held.size());
                p.held.clear();
            }
            char buf[16384];
            // Tests for any event, not just POLLIN: on a hang-up or error the read returns 0 or
            // less, and that closes the pair.
            if (open && fds[2 + 2 * i].revents != 0) {
                const ssize_t n = read(p.device, buf, sizeof buf);
                if (n <= 0) {
                    open = false;
                } else {
                    // The lock covers the write too, so once hold(true) has returned, no further
                    // device bytes reach the broker.
                    std::lock_guard<std::mutex> hold(m_lock);
                    if (m_hold) {
                        m_dropped += static_cast<size_t>(n);
                        m_changed.notify_all();
                    } else {
                        open = WriteAll(p.broker, buf, static_cast<size_t>(n));
                    }
                }
            }
            if (open && fds[3 + 2 * i].revents != 0) {
                const ssize_t n = read(p.broker, buf, sizeof buf);
                // Only arriving bytes are kept. If the broker closes meanwhile, the other branch
                // ends the pair and the bytes kept for it are lost.
                if (n > 0 && holdReplies) {
                    p.held.append(buf, static_cast<size_t>(n));
                    std::lock_guard<std::mutex> hold(m_lock);
                    m_heldReplies += static_cast<size_t>(n);
                    m_changed.notify_all();
                }
                else
                    open = n > 0 && WriteAll(p.device, buf, static_cast<size_t>(n));
            }
            // p is a copy, so its kept bytes last into the next turn only by being pushed here.
            // Either side ending closes both.
            if (open) {
                kept.push_back(p);
            } else {
                close(p.device);
                close(p.broker);
            }
        }
        m_pairs.swap(kept);
        if (cut) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_cut = false;
            m_hold = false;  // what was dropped broke the stream: new ones go through
            m_changed.notify_all();
        }
        // A client waiting during a cut is not lost: poll reports the listener again on the next
        // turn.
        if (!cut && (fds[1].revents & POLLIN)) {
            const int device = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int broker = device >= 0 ? ConnectLoopback(m_targetPort) : -1;
            if (broker >= 0) {
                std::lock_guard<std::mutex> hold(m_lock);
                // Numbered under the lock because holdReplies reads the count from another thread.
                m_pairs.push_back({device, broker, ++m_accepted, std::string()});
            } else if (device >= 0) {
                close(device);
            }
        }
    }
}

Broker::Broker(TestCa& ca, const std::vector<std::pair<std::string, std::string>>& users)
{
    const std::string base = ca.issue("broker", "IP:127.0.0.1");
    const std::string pw = ca.dir() + "/passwords";
    // The -c option creates the file anew, so it goes with the first user only; repeated, it would
    // wipe out the users before.
    bool first = true;
    for (const auto& u : users) {
        RunQuiet("mosquitto_passwd " + std::string(first ? "-c " : "") + "-b " + ShellQuote(pw) + " " +
                 ShellQuote(u.first) + " " + ShellQuote(u.second));
        first = false;
    }
    // Ports are picked in this order, which is also the order in which TryPortsFirst's list is
    // consumed. A failed pick leaves -1, and start() then returns false.
    for (int* port : {&m_port, &m_backendPort, &m_devicePort}) {
        int hold = -1;
        *port = PickLoopbackPort(&hold);
        m_holds.push_back(hold);
    }
    m_conf = ca.dir() + "/mosquitto.conf";
    // The password settings apply to both listeners, while the certificate lines belong to the
    // listener named just before them, so the backend listener stays plain. The temporary stream
    // closes at the end of the statement, so the file is complete before mosquitto reads it.
    std::ofstream(m_conf) << "user root\npersistence false\nlog_dest stdout\nlog_type all\n"
                          << "per_listener_settings false\nallow_anonymous false\n"
                          << "password_file " << pw << "\n"
                          << "listener " << m_port << " 127.0.0.1\n"
                          << "cafile " << ca.caCert() << "\ncertfile " << base << ".pem\nkeyfile " << base
                          << ".key\ntls_version tlsv1.2\n"
                          << "listener " << m_backendPort << " 127.0.0.1\n";
    m_gate.reset(new HubGate("127.0.0.1", users, m_backendPort, base));
}

Broker::~Broker()
{
    // The peers end before the holds are released, so the ports stay reserved while anything still
    // listens on them.
    stop();
    for (int hold : m_holds)
        if (hold >= 0)
            close(hold);
}

// Replaces the list, dropping ports left over from an earlier call.
void TryPortsFirst(const std::vector<int>& ports)
{
    std::lock_guard<std::mutex> hold(g_firstTriesLock);
    g_firstTries = ports;
}

// The gate comes last because it logs each device in at the backend port, which must be listening
// by then.
bool Broker::start()
{
    m_child.reset(new ChildPeer("mosquitto -c " + ShellQuote(m_conf)));
    if (m_port > 0 && m_backendPort > 0 && m_devicePort > 0 && WaitForListener("127.0.0.1", m_port, 20000) &&
        WaitForListener("127.0.0.1", m_backendPort, 20000) && m_gate->start(m_devicePort))
        return true;
    fprintf(stderr, "broker on ports %d, %d, %d did not start; its output:\n%s\n", m_port, m_backendPort,
            m_devicePort, m_child->output().c_str());
    return false;
}

// Ends device connections at the gate while the broker still runs. The gate object is kept for the
// next start().
void Broker::stop()
{
    m_gate->stop();
    m_child.reset();
}

HubClient::HubClient(const TestCa& ca, int port, const std::string& user, const std::string& password)
{
    mosquitto_lib_init();
    m_mosq = mosquitto_new(("hub-" + user).c_str(), true, this);
    mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str());
    mosquitto_tls_set(m_mosq, ca.caCert().c_str(), nullptr, nullptr, nullptr, nullptr);
    // Subscribing on connect rather than once after it renews both subscriptions after a
    // reconnect, since the session is a clean one and the broker forgets them.
    mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void*, int rc) {
        if (rc == 0) {
            mosquitto_subscribe(m, nullptr, "devices/#", 1);
            mosquitto_subscribe(m, nullptr, kDeviceAnswersSubscription, 1);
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
    // The callbacks run on the thread started here, so they are set beforehand.
    mosquitto_loop_start(m_mosq);
    m_timer = std::thread(&HubClient::failCallsInTime, this);
}

HubClient::~HubClient()
{
    mosquitto_disconnect(m_mosq);
    // Without force this waits for the network thread to finish, which the disconnect above brings
    // about. No callback runs after it, so m_late is final when read below.
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
    {
        std::lock_guard<std::mutex> hold(m_callLock);
        m_stopping = true;
    }
    m_callsChanged.notify_all();
    m_timer.join();
    for (const TopicPayload& late : m_late.items())
        ADD_FAILURE() << "the device answered a call after its time-out: " << late.first;
}

void HubClient::setCallTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> hold(m_callLock);
    m_callTimeout = timeout;
}

// The hub's side of the time-outs: each call not answered by its deadline
// fails with 504.
void HubClient::failCallsInTime()
{
    // The lock is released only while waiting. With calls due in 5 and 30 seconds it sleeps until
    // the first, fails it, and then works out the next wait; a new call wakes it to do so sooner.
    std::unique_lock<std::mutex> hold(m_callLock);
    while (!m_stopping) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto it = m_calls.begin(); it != m_calls.end();) {
            if (it->deadline <= now) {
                // Recorded in the same locked step that moves the call to m_timedOut, so an answer
                // arriving now finds the call in one list or the other, never in both.
                m_results.add({it->cid, it->rid, 504});
                m_timedOut.push_back(*it);
                it = m_calls.erase(it);
            } else {
                next = std::min(next, it->deadline);
                ++it;
            }
        }
        // With no call waiting there is no deadline, and waiting until the largest time point
        // could overflow inside the library.
        if (next == std::chrono::steady_clock::time_point::max())
            m_callsChanged.wait(hold);
        else
            m_callsChanged.wait_until(hold, next);
    }
}

// Settles the call a device's answer is for (result: its caller's answer,
// or a status of -1 when the topic answers no call waiting); false when that
// call already failed by its time-out (the answer is late).
bool HubClient::settleCall(const std::string& topic, CallResult& result)
{
    result.status = -1;
    const std::string ridMark = "/?$rid=";
    const size_t ridAt = topic.rfind(ridMark);
    if (ridAt == std::string::npos)
        return true;
    const std::string rid = topic.substr(ridAt + ridMark.size());
    auto answers = [&](const Call& c) {
        // Request ids may repeat between devices, so the device's topic prefix must match as well.
        // The size check keeps the status length below from wrapping round.
        return c.rid == rid && c.answers.size() <= ridAt && topic.compare(0, c.answers.size(), c.answers) == 0;
    };
    std::lock_guard<std::mutex> hold(m_callLock);
    const auto call = std::find_if(m_calls.begin(), m_calls.end(), answers);
    if (call != m_calls.end()) {
        // The status lies between prefix and mark: when the topic goes on after the prefix as
        // "200/?$rid=7", this yields "200".
        const std::string status = topic.substr(call->answers.size(), ridAt - call->answers.size());
        result = {call->cid, call->rid, atoi(status.c_str())};
        m_calls.erase(call);
        return true;
    }
    const auto late = std::find_if(m_timedOut.begin(), m_timedOut.end(), answers);
    if (late == m_timedOut.end())
        return true;
    // Forgotten once seen, so a second answer to the same call passes as an ordinary message.
    m_timedOut.erase(late);
    return false;
}

void HubClient::setResponder(Responder responder)
{
    // onMessage holds this lock while the responder runs, so on return the previous responder is
    // no longer running. A responder must not call this itself, or it would block on its own lock.
    std::lock_guard<std::mutex> hold(m_responderLock);
    m_responder = std::move(responder);
}

void HubClient::onMessage(const TopicPayload& message)
{
    CallResult result;
    // A late answer stops here: it reaches neither received() nor the responder.
    if (!settleCall(message.first, result)) {
        m_late.add(message);
        return;
    }
    m_received.add(message);
    if (result.status >= 0)
        m_results.add(result);
    const std::string& topic = message.first;
    const std::string heartbeat = "&Stype=HeartBeat";
    const bool isHeartbeat = topic.rfind("devices/", 0) == 0 && topic.size() > heartbeat.size() &&
                             topic.compare(topic.size() - heartbeat.size(), heartbeat.size(), heartbeat) == 0;
    if (isHeartbeat && m_answerHeartbeats.load())
        callMethod(DeviceOf(topic), "HeartBeatResponse", "hb" + std::to_string(++m_heartbeatCalls),
                   R"({"Stype":"HeartBeatResponse"})");
    std::lock_guard<std::mutex> hold(m_responderLock);
    if (m_responder)
        m_responder(*this, message);
}

std::string HubClient::DeviceOf(const std::string& topic)
{
    // For "devices/dev1/messages/events/" start is 8 and end is 12, giving "dev1". Without a slash
    // after the id the result is empty.
    const size_t start = sizeof("devices/") - 1;
    const size_t end = topic.find('/', start);
    return topic.rfind("devices/", 0) == 0 && end != std::string::npos ? topic.substr(start, end - start)
                                                                        : std::string();
}

void HubClient::callMethod(const std::string& cid, const std::string& name, const std::string& rid,
                           const std::string& payload)
{
    {
        // Registered before publishing: an answer can arrive on the network thread at once, and
        // must find its call waiting.
        std::lock_guard<std::mutex> hold(m_callLock);
        m_calls.push_back({cid, rid, DeviceMethodsTopic(cid) + "res/",
                           std::chrono::steady_clock::now() + m_callTimeout * WaitScale()});
    }
    m_callsChanged.notify_all();
    publish(DeviceMethodsTopic(cid) + "POST/" + name + "/?$rid=" + rid, payload);
}

void HubClient::publish(const std::string& topic, const std::string& payload)
{
    // Sent with QoS 1 and not retained, so a device that subscribes later does not receive it.
    mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}
