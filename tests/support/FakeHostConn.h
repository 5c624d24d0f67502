// One LNP connection of a test peer, plain or TLS: whole messages in and out.
#pragma once
#include <openssl/ssl.h>
#include <cstdint>
#include <string>
#include <vector>

using LnpBytes = std::vector<unsigned char>;

class FakeHostConn {
public:
    FakeHostConn() = default;
    ~FakeHostConn() { close(); }
    FakeHostConn(const FakeHostConn&) = delete;
    FakeHostConn& operator=(const FakeHostConn&) = delete;

    // Takes a connected socket; with ctx, runs the TLS handshake first (as
    // server when `server`). False when the handshake fails (socket closed).
    bool attach(int fd, SSL_CTX* ctx, bool server, int timeoutMs = 5000);
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    bool send(const LnpBytes& msg);
    // Several messages in one write (one TLS record), as a peer that
    // coalesces its writes sends them.
    bool sendTogether(const std::vector<LnpBytes>& msgs);
    // Bytes straight onto the socket, past the TLS session: what a peer that
    // writes the record layer itself sends.
    bool sendRaw(const LnpBytes& bytes);
    // A record of this TLS 1.2 session as the session would send it with
    // sequence number seq (1: the first record after the handshake), its
    // content type and payload sealed with the session's keys; empty when the
    // session's suite is not an AES-GCM one.
    LnpBytes sealedRecord(unsigned char type, const LnpBytes& payload, uint64_t seq);
    // Starts a renegotiation: the session's hello goes out, and the session
    // reads and sends nothing more.
    bool startRenegotiation();
    // True when the peer closed the connection (or reset it) within ms,
    // read on the socket itself: the TLS session sends nothing meanwhile.
    bool waitClosedRaw(int ms);
    // The next whole message within ms; empty when none came. peerClosed()
    // tells whether the peer has gone away.
    LnpBytes recvMsg(int ms);
    bool peerClosed() const { return m_closed; }
    void close();

private:
    int readSome(unsigned char* buf, int n, int ms);
    int m_fd = -1;
    SSL* m_ssl = nullptr;
    bool m_closed = false;
    LnpBytes m_pending;
};

// A TLS context for a test peer: server with cert/key (PEM), or a client
// that accepts any certificate. Free with SSL_CTX_free.
SSL_CTX* FakeTlsServerContext(const std::string& certFile, const std::string& keyFile);
SSL_CTX* FakeTlsClientContext();

// Message builders: an eDATA with handle 0 around a Lumanet packet body
// (length byte, type, data), and common packets.
LnpBytes LnpDataMessage(const LnpBytes& packetWithoutId);
LnpBytes LnpDigitalJoin(unsigned join1Based, bool press);
LnpBytes LnpAnalogJoin(unsigned join1Based, unsigned value);
// The same joins with a link's handle, as a control system or node sends them.
LnpBytes LnpDigitalJoinOn(unsigned handle, unsigned join1Based, bool press);
LnpBytes LnpAnalogJoinOn(unsigned handle, unsigned join1Based, unsigned value);
// An update request (an eDATA whose Lumanet part is 02 03 00), any handle.
bool IsLnpUpdateRequest(const LnpBytes& m);
LnpBytes LnpControlPacket(unsigned subtype);  // e.g. 0x00 update request, 0x16 end of update
LnpBytes LnpV2ConfigString(const std::string& text);
LnpBytes LnpMessage(unsigned char type, const LnpBytes& payload);
