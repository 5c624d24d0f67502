// A fake control system: the server side of the device's client link, plain
// or TLS. It listens, greets each connection with ePROGRAM_READY and answers
// the device's connect, room connect, authentication and heartbeats as its
// options say; tests send it joins, update requests and disconnects and look
// at everything the device sent.
#pragma once
#include <atomic>
#include <condition_variable>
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
    int connectHandle = 0x0005;  // handle in the connect responses
    int connectMode = 0;         // 0 accept, 0x40 ask for authentication
    int connectFlags = 0x01;     // flags byte (bit 0 heartbeats); -1 none
    int authResult = 4;          // result byte of the authentication response
    bool answerHeartbeats = true;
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
    // Waits for the next message of the type the device sends (in order of
    // arrival, each taken once); empty when none came in time.
    LnpBytes waitFor(unsigned char type, int ms);
    // Every message of the current and past connections, in order.
    std::vector<LnpBytes> received();
    // True while a device is connected.
    bool connected() const { return m_connected; }
    bool waitForDisconnect(int ms);

    bool send(const LnpBytes& msg);
    void setAnswerHeartbeats(bool on) { m_answerHeartbeats = on; }
    // Closes the current connection without a word.
    void dropConnection();
    // Stops listening (the port refuses connects) or starts again.
    void stopListening();
    bool startListening();

private:
    void run();
    void handle(const LnpBytes& m);

    FakeControlSystemOptions m_opts;
    SSL_CTX* m_ctx = nullptr;
    std::atomic<int> m_listen{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_drop{false};
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_answerHeartbeats{true};
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<LnpBytes> m_all;
    std::vector<bool> m_takenFlags;
    FakeHostConn m_conn;
    std::mutex m_sendMu;
    std::thread m_thread;
};
