// The client side of a link to the device as its real peers hold it: a host
// on the device's link server (Orvane or Qeltra) or the SKYQ node on the
// device's cloud link. Each opens its link in its own order and checks every
// answer; once the link is up, a reader thread answers the device's
// heartbeats and its eDISCONNECT, sends a heartbeat of its own after a quiet
// spell, gives a device up that stays silent too long, and records what
// arrives and the link's events.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHostConn.h"

struct LinkPeerOptions {
    // A heartbeat after this long without a message: longer than the
    // device's own period (about 5.5 s on the link server, 3 s on the cloud
    // link), so the device's heartbeat is what keeps a quiet link.
    int heartbeatAfterMs = 15000;
    int silenceLimitMs = 30000;   // the device is given up after this long
    int answerMs = 10000;         // each answer of the opening within this long
    // Off only for a peer that misbehaves.
    bool updateRequest = true;
    bool answerHeartbeats = true;
    // Coalesced writes, as a peer may make them: the update request goes in
    // one write with the last message of the opening (a host's eCONNECT, or
    // its eAUTHENTICATE when it has a credential; the node's connect), before
    // the answer to that message is read.
    bool coalesce = false;
    // The socket's receive buffer, set before it connects (0: the system's).
    int receiveBuffer = 0;
};

class LinkPeer {
public:
    explicit LinkPeer(const LinkPeerOptions& opts = LinkPeerOptions());
    ~LinkPeer();
    LinkPeer(const LinkPeer&) = delete;
    LinkPeer& operator=(const LinkPeer&) = delete;

    // A host: connects to the device's link server, reads its program-ready
    // greeting, asks for the IPID, reads the connect response, authenticates
    // when a credential ("user:password") is given and reads the answer, then
    // sends its update request. "" when the link is up, else what failed.
    std::string openAsHost(const std::string& addr, int port, bool tls, unsigned ipid,
                           const std::string& credential = "");
    // The SKYQ node: takes the device's connection, reads its identifier,
    // connects, reads the connect response and sends its update request.
    std::string openAsNode(int fd);

    bool up() const { return m_up; }
    bool send(const LnpBytes& msg);
    // Messages of the device (answers to heartbeats left out) and the
    // link's events (PeerRecord); set onEvent before opening.
    std::vector<LnpBytes> received() { return m_record.received(); }
    LnpBytes waitFor(unsigned char type, int ms) { return m_record.waitFor(type, ms); }
    std::vector<LinkEvent> events() { return m_record.events(); }
    bool waitForEvents(LinkEvent e, int n, int ms) { return m_record.waitForEvents(e, n, ms); }
    void onEvent(std::function<void(LinkEvent)> fn) { m_record.onEvent(std::move(fn)); }
    int heartbeatsAnswered() { return m_record.heartbeatsAnswered(); }
    void onHeartbeatAnswered(std::function<void()> fn) { m_record.onHeartbeatAnswered(std::move(fn)); }
    // Reads nothing more (the reader thread ends); the link stays open, so
    // the device's sends fill its buffers, as with a host that hangs.
    void stopReading();
    // Leaves with eDISCONNECT and waits for the answer, or closes.
    void close();

private:
    bool sendOpening(const LnpBytes& msg, bool last);
    std::string opened();
    LnpBytes expect(unsigned char type);
    void read();
    void lost(LinkEvent why);

    LinkPeerOptions m_opts;
    SSL_CTX* m_ctx = nullptr;
    FakeHostConn m_conn;
    std::mutex m_connMu;
    bool m_updateSent = false;  // with the last message of the opening
    std::atomic<bool> m_up{false};
    std::atomic<bool> m_stop{false};
    PeerRecord m_record;
    std::thread m_reader;
};
