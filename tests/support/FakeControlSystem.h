// A fake control system: the server side of the device's client link, plain
// or TLS, behaving as a control system does. It listens, greets each
// connection with ePROGRAM_READY and answers the device's connect, room
// connect, authentication and heartbeats as its options say. When the device
// asks for an update it answers with its own update request (which brings the
// link online), the join states it holds and its end of update. It answers
// the device's eDISCONNECT with eDISCONNECT_RESPONSE and gives a device up
// that stays silent too long. Tests send it joins and other messages, look at
// everything the device sent and follow the link's events.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeHostConn.h"

struct FakeControlSystemOptions {
    std::string addr = "127.1.0.1";
    int port = 41794;
    // TLS when both are set (PEM files).
    std::string certFile, keyFile;
    int programReadyMode = 2;   // mode byte of the greeting
    int connectHandle = 0x0005;  // handle in the connect responses and the joins it sends
    int connectMode = 0;         // 0 accept, 0x40 ask for authentication
    int connectFlags = 0x01;     // flags byte (bit 0 heartbeats); -1 none
    int authResult = 4;          // result byte of the authentication response
    bool answerHeartbeats = true;
    // The answer to the device's update request: its own update request,
    // the joins it holds, its end of update. Off only for a control system
    // that misbehaves.
    bool updateExchange = true;
    // Coalesced writes, as a control system may make them: its own update
    // request in the same write (TLS record) as a connect response that
    // accepts without asking for authentication; the answer to the device's
    // update request (its update request unless already sent, the joins it
    // holds, its end of update) in one write.
    bool updateWithConnectResponse = false;
    bool coalesceUpdate = false;
    // The device is given up ("silent") after this long without a message
    // from it; its heartbeats keep a quiet link alive well within it. 0: never.
    int silenceLimitMs = 60000;
};

// What happened on a link, as its peer saw it. The texts are those of the
// peer programs' output.
enum class LinkEvent { Connected, Online, LostFarewell, LostClosed, LostSilent, HeartbeatUnanswered };
const char* LinkEventText(LinkEvent e);

// What a peer received from the device and the events of its link, kept for
// the test (any thread).
class PeerRecord {
public:
    void add(const LnpBytes& m);
    // Every message so far, in order; waitFor takes each once, in order of
    // arrival, and is empty when none of the type came in time.
    std::vector<LnpBytes> received();
    LnpBytes waitFor(unsigned char type, int ms);
    void event(LinkEvent e);
    std::vector<LinkEvent> events();
    // Waits until n of the events are e.
    bool waitForEvents(LinkEvent e, int n, int ms);
    // Called on the thread that saw the event.
    void onEvent(std::function<void(LinkEvent)> fn);
    // A heartbeat of the device was answered: counted, and told to the
    // function set with onHeartbeatAnswered (on the peer's thread). Not an
    // event: a held link answers one every few seconds.
    void heartbeatAnswered();
    int heartbeatsAnswered();
    void onHeartbeatAnswered(std::function<void()> fn);

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<LnpBytes> m_all;
    std::vector<bool> m_taken;
    std::vector<LinkEvent> m_events;
    std::function<void(LinkEvent)> m_onEvent;
    int m_answered = 0;
    std::function<void()> m_onAnswered;
};

class FakeControlSystem {
public:
    explicit FakeControlSystem(const FakeControlSystemOptions& opts = FakeControlSystemOptions());
    ~FakeControlSystem();
    FakeControlSystem(const FakeControlSystem&) = delete;
    FakeControlSystem& operator=(const FakeControlSystem&) = delete;

    bool listening() const { return m_listen >= 0; }
    // Connections accepted so far.
    int connections() const { return m_connections; }
    bool waitForConnections(int n, int ms);
    // Messages of the device, of the current and past connections
    // (PeerRecord).
    LnpBytes waitFor(unsigned char type, int ms) { return m_record.waitFor(type, ms); }
    std::vector<LnpBytes> received() { return m_record.received(); }
    // True while a device is connected.
    bool connected() const { return m_connected; }
    bool waitForDisconnect(int ms);
    // The link's events (PeerRecord); set onEvent before the device connects.
    std::vector<LinkEvent> events() { return m_record.events(); }
    bool waitForEvents(LinkEvent e, int n, int ms) { return m_record.waitForEvents(e, n, ms); }
    void onEvent(std::function<void(LinkEvent)> fn) { m_record.onEvent(std::move(fn)); }
    int heartbeatsAnswered() { return m_record.heartbeatsAnswered(); }
    void onHeartbeatAnswered(std::function<void()> fn) { m_record.onHeartbeatAnswered(std::move(fn)); }

    bool send(const LnpBytes& msg);
    // Several messages in one write (one TLS record).
    bool sendTogether(const std::vector<LnpBytes>& msgs);
    // The control system leaves a live link: eDISCONNECT (its handle, reason
    // 0). With hangUp it then closes the connection; without, it keeps the
    // connection open and waits for the device to go.
    bool sayGoodbye(bool hangUp);
    // Join states the control system holds: sent to a connected device now
    // and again in every update.
    bool setDigital(unsigned join1Based, bool on);
    bool setAnalog(unsigned join1Based, unsigned value);
    void setAnswerHeartbeats(bool on) { m_answerHeartbeats = on; }
    // Closes the current connection without a word.
    void dropConnection();
    // Stops listening (the port refuses connects) or starts again.
    void stopListening();
    bool startListening();

private:
    void run();
    void handle(const LnpBytes& m);
    void answerUpdateRequest();
    void closeConnection(LinkEvent why);

    FakeControlSystemOptions m_opts;
    SSL_CTX* m_ctx = nullptr;
    std::atomic<int> m_listen{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_drop{false};
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_answerHeartbeats{true};
    // Its update request went with the connect response: its answer to the
    // device's update request leaves it out (run thread only).
    bool m_updateWentWithConnect = false;
    std::mutex m_mu;
    std::condition_variable m_cv;
    PeerRecord m_record;
    std::map<unsigned, LnpBytes> m_held;  // join states by kind and number
    FakeHostConn m_conn;
    std::mutex m_sendMu;
    std::thread m_thread;
};
