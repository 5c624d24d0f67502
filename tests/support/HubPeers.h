// Peers of the hub client tests, all on 127.0.0.1: a mosquitto broker with a
// TLS listener (test CA), a password file and a configuration of its own,
// and a hub-side MQTT client that records what it receives and can call
// device methods.
#pragma once
#include "tests/support/FakeHostCerts.h"
#include "tests/support/HubGate.h"
#include "tests/support/Recorder.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The test hub: a mosquitto broker and, in front of it for the devices, a
// HubGate that checks their logins and routes each method call to the one
// device it names.
class Broker {
public:
    // users: name -> password; devices log in with a token of their key
    // (base64) through the gate at uri(), the hub-side client with its
    // password at port().
    Broker(TestCa& ca, const std::vector<std::pair<std::string, std::string>>& users);
    ~Broker();
    // On the same ports each time: the broker picks them once and holds
    // them until its end, so no other peer, of this test or another, takes
    // them meanwhile (mosquitto and the gate bind beside the hold).
    bool start();
    void stop();
    // The broker's TLS listener for the hub-side client.
    int port() const { return m_port; }
    // The hub as devices reach it: "127.0.0.1:{devicePort()}".
    int devicePort() const { return m_devicePort; }
    std::string uri() const { return "127.0.0.1:" + std::to_string(m_devicePort); }
    // Every device login the hub saw, with the answer it gave.
    Recorder<HubLogin>& logins() { return m_gate->logins(); }
    // Whether the device takes method calls (HubGate::waitMethodsReady).
    bool waitMethodsReady(const std::string& cid, int ms = 30000) { return m_gate->waitMethodsReady(cid, ms); }
    // HubGate::waitMethodsReadyOrGone and HubGate::poke.
    bool waitMethodsReadyOrGone(const std::string& cid, int ms, const std::function<bool()>& gone)
    {
        return m_gate->waitMethodsReadyOrGone(cid, ms, gone);
    }
    void poke() { m_gate->poke(); }
    // Whether every device connection ended (HubGate::waitNoDevices).
    bool waitNoDevices(int ms = 30000) { return m_gate->waitNoDevices(ms); }
    // Ends of the devices' connections (HubGate::ends).
    Recorder<HubEnd>& ends() { return m_gate->ends(); }
    // The hub's clock seconds ahead of the real one (HubGate::setClockShift).
    void setClockShift(int64_t seconds) { m_gate->setClockShift(seconds); }

private:
    std::string m_conf;
    int m_port = -1;
    int m_backendPort = -1;
    int m_devicePort = -1;
    std::vector<int> m_holds;  // the sockets that hold the three ports
    std::unique_ptr<HubGate> m_gate;
    std::unique_ptr<ChildPeer> m_child;
};

// Test seam: the next picks of a port (by the brokers made from now on) try
// these ports first, in order; a port that is held already is passed over
// for a random one, as any taken port is.
void TryPortsFirst(const std::vector<int>& ports);

using TopicPayload = std::pair<std::string, std::string>;

// What the hub answered the caller of a device method: the device's status,
// or 504 when the device did not answer within the call's time-out.
struct CallResult {
    std::string cid, rid;
    int status;
};

class HubClient {
public:
    HubClient(const TestCa& ca, int port, const std::string& user, const std::string& password);
    ~HubClient();
    bool subscribed() { return m_subscribed.waitFor([](const std::vector<int>& v) { return v.size() >= 2; }); }
    void publish(const std::string& topic, const std::string& payload);
    // Calls method name of the device cid (request id rid), with a time-out
    // as a hub gives each call: the device's answer is recorded (received())
    // and the call's result with it (results()); a device that did not answer
    // in time fails the call with 504, and its answer when it comes later is
    // the caller's no more: kept apart (lateAnswers()) and a failure of the
    // test when the client ends.
    void callMethod(const std::string& cid, const std::string& name, const std::string& rid,
                    const std::string& payload);
    // The time-out of the calls made from now on: 30 s by default, times
    // WaitScale() as every bound of a test.
    void setCallTimeout(std::chrono::milliseconds timeout);
    Recorder<CallResult>& results() { return m_results; }
    Recorder<TopicPayload>& lateAnswers() { return m_late; }
    // The Cid in a device-to-cloud topic "devices/{cid}/...", or "".
    static std::string DeviceOf(const std::string& topic);
    Recorder<TopicPayload>& received() { return m_received; }
    // Runs for every message received from now on (on the client's own
    // thread, after it was recorded); it may publish. Null: none.
    using Responder = std::function<void(HubClient&, const TopicPayload&)>;
    void setResponder(Responder responder);
    // While on, every heartbeat a device sends is answered with a
    // "HeartBeatResponse" method call to that device ($rid "hb1", "hb2",
    // ...); the device's answers are recorded with everything else.
    void answerHeartbeats(bool on) { m_answerHeartbeats.store(on); }

private:
    struct Call {
        std::string cid, rid;
        std::string answers;  // the start of the topic of its answer
        std::chrono::steady_clock::time_point deadline;
    };
    void onMessage(const TopicPayload& message);
    bool settleCall(const std::string& topic, CallResult& result);
    void failCallsInTime();

    std::atomic<bool> m_answerHeartbeats{false};
    std::atomic<int> m_heartbeatCalls{0};
    mosquitto* m_mosq = nullptr;
    std::mutex m_responderLock;
    Responder m_responder;
    Recorder<TopicPayload> m_received;
    Recorder<int> m_subscribed;
    std::mutex m_callLock;
    std::condition_variable m_callsChanged;
    std::chrono::milliseconds m_callTimeout{30000};
    std::vector<Call> m_calls;     // waiting for their answer
    std::vector<Call> m_timedOut;  // failed by their time-out, answer not seen
    bool m_stopping = false;
    Recorder<CallResult> m_results;
    Recorder<TopicPayload> m_late;
    std::thread m_timer;
};

// A hub address that never answers: a loopback listener with a backlog of
// none that one connection already fills, so the kernel drops every further
// SYN without an answer (what a firewall that drops does).
class SilentHub {
public:
    SilentHub();
    ~SilentHub();
    bool ok() const { return m_filler >= 0; }
    std::string uri() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = -1;
};

// A TCP relay on a free loopback port to the broker's port: the broker as a
// device channel sees it, going away at the test's word. While held, what the
// device sends is read and dropped (so nothing of it is acknowledged); a cut
// closes every relayed connection and ends the hold; new connections are
// relayed as before.
class TcpRelay {
public:
    explicit TcpRelay(int targetPort);
    ~TcpRelay();
    bool ok() const { return m_listener >= 0; }
    std::string uri() const { return "127.0.0.1:" + std::to_string(m_port); }
    void hold(bool on);
    // While on, what the broker sends on the connections relayed now is kept
    // (new connections are relayed as before); off sends what was kept.
    void holdReplies(bool on);
    // Waits until replies were kept, at most ms.
    bool waitHeldReplies(int ms);
    // Waits until at least bytes were dropped while held, at most ms.
    bool waitDropped(size_t bytes, int ms);
    void cut();

private:
    void run();
    struct Pair {
        int device;
        int broker;
        size_t number = 0;  // order of acceptance, from 1
        std::string held;   // the broker's bytes kept for the device
    };
    int m_targetPort;
    int m_listener = -1;
    int m_port = -1;
    int m_wake = -1;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_hold = false;
    bool m_cut = false;
    bool m_stop = false;
    size_t m_dropped = 0;
    size_t m_accepted = 0;
    size_t m_holdRepliesUpTo = 0;
    size_t m_heldReplies = 0;  // bytes kept since replies were last held  // the replies of connections up to this number are kept
    std::vector<Pair> m_pairs;  // relay thread only
    std::thread m_thread;
};
