// A fake Orvane or Qeltra host: the client side of the device's server link,
// plain or TLS. Each call does one step and returns what came back.
#pragma once
#include <string>

#include "tests/support/FakeHostConn.h"

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // Connects (and runs the TLS handshake when tls); false when refused.
    // sock: a TCP socket made beforehand to connect from (-1: a new one).
    bool connect(const std::string& addr, int port, bool tls, int ms = 3000, int sock = -1);
    // The next whole message within ms (empty when none).
    LnpBytes recv(int ms = 3000) { return m_conn.recvMsg(ms); }
    bool send(const LnpBytes& msg) { return m_conn.send(msg); }
    // eCONNECT asking for the IPID; mode 0x40 asks for heartbeats.
    bool sendConnect(unsigned ipid, unsigned mode = 0x40, unsigned typeField = 0x0101);
    bool sendAuthenticate(const std::string& userColonPassword);
    bool sendUpdateRequest() { return send(LnpControlPacket(0x00)); }
    bool sendHeartbeat() { return send(LnpMessage(0x0D, {0x00, 0x00})); }
    bool sendDisconnect() { return send(LnpMessage(0x03, {0x00, 0x00, 0x00})); }
    // The record layer itself (FakeHostConn): raw bytes, a sealed record of
    // the session, the start of a renegotiation, and the close seen on the
    // socket with nothing sent meanwhile.
    bool sendRaw(const LnpBytes& bytes) { return m_conn.sendRaw(bytes); }
    LnpBytes sealedRecord(unsigned char type, const LnpBytes& payload, uint64_t seq)
    {
        return m_conn.sealedRecord(type, payload, seq);
    }
    bool startRenegotiation() { return m_conn.startRenegotiation(); }
    bool waitClosedRaw(int ms) { return m_conn.waitClosedRaw(ms); }
    // True when the device closed the connection within ms.
    bool waitClosed(int ms);
    void close() { m_conn.close(); }

private:
    SSL_CTX* m_ctx = nullptr;
    FakeHostConn m_conn;
};

// Waits until a TCP socket of this network namespace listens on the port
// (read from /proc/net/tcp, so no connection is made), at most ms.
bool WaitForListening(int port, int ms, bool listening = true);
