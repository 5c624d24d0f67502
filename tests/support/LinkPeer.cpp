#include "tests/support/LinkPeer.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const LnpBytes kHeartbeat = {0x0D, 0x00, 0x02, 0x00, 0x00};
}  // namespace

LinkPeer::LinkPeer(const LinkPeerOptions& opts) : m_opts(opts) {}

LinkPeer::~LinkPeer()
{
    m_stop = true;
    if (m_reader.joinable())
        m_reader.join();
    m_conn.close();
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

void LinkPeer::lost(LinkEvent why)
{
    m_up = false;
    {
        std::lock_guard<std::mutex> lk(m_connMu);
        m_conn.close();
    }
    m_record.event(why);
}

bool LinkPeer::send(const LnpBytes& msg)
{
    std::lock_guard<std::mutex> lk(m_connMu);
    return m_conn.isOpen() && m_conn.send(msg);
}

// The next message of the opening (only the opening thread reads then).
LnpBytes LinkPeer::expect(unsigned char type)
{
    const LnpBytes m = m_conn.recvMsg(m_opts.answerMs);
    return !m.empty() && m[0] == type ? m : LnpBytes();
}

std::string LinkPeer::openAsHost(const std::string& addr, int port, bool tls, unsigned ipid,
                                 const std::string& credential)
{
    if (m_up)
        return "a link is open";
    if (m_reader.joinable())
        m_reader.join();  // of a link that was lost
    if (tls && !m_ctx)
        m_ctx = FakeTlsClientContext();
    m_updateSent = false;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (s >= 0 && m_opts.receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &m_opts.receiveBuffer, sizeof m_opts.receiveBuffer);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0)
            ::close(s);
        return "the connection was refused";
    }
    if (!m_conn.attach(s, tls ? m_ctx : nullptr, false))
        return "the TLS handshake failed";
    const LnpBytes ready = expect(0x0F);
    if (ready.size() != 4 || ready[3] != 0x02) {
        m_conn.close();
        return "no program-ready greeting";
    }
    m_record.event(LinkEvent::Connected);
    // Device address (not used by the device), IPID, mode 0x40 (heartbeats), 00 1E, type 0x0101.
    const LnpBytes connect = LnpMessage(0x01, {0, 0, 0, 0, (unsigned char)(ipid >> 8), (unsigned char)ipid, 0x40, 0x00,
                                               0x1E, 0x01, 0x01});
    if (!sendOpening(connect, credential.empty())) {
        m_conn.close();
        return "the connect could not be sent";
    }
    const LnpBytes answer = m_conn.recvMsg(m_opts.answerMs);
    const bool accepted = (answer.size() == 6 || answer.size() == 7) && answer[0] == 0x02 &&
                          !(answer[3] & 0x80) && (answer[5] == 0x00 || answer[5] == 0x40);
    if (!accepted) {
        m_conn.close();
        return answer.empty() ? "no connect response" : "the connect was refused";
    }
    if (answer[5] == 0x40 && credential.empty()) {
        m_conn.close();
        return "the device asks for credentials and none were given";
    }
    if (!credential.empty()) {
        LnpBytes p = {answer[3], answer[4]};
        p.insert(p.end(), credential.begin(), credential.end());
        const LnpBytes result = sendOpening(LnpMessage(0x0B, p), true) ? expect(0x0C) : LnpBytes();
        if (result.size() != 6 || result[5] == 0) {
            m_conn.close();
            return result.empty() ? "no answer to the credentials" : "the credentials were refused";
        }
    }
    return opened();
}

std::string LinkPeer::openAsNode(int fd)
{
    if (m_up) {
        ::close(fd);
        return "a link is open";
    }
    if (m_reader.joinable())
        m_reader.join();  // of a link that was lost
    m_updateSent = false;
    if (!m_conn.attach(fd, nullptr, false))
        return "the connection failed";
    if (expect(0x1F).empty()) {
        m_conn.close();
        return "no identifier from the device";
    }
    m_record.event(LinkEvent::Connected);
    // IPID 2, mode 0x40 (heartbeats and repeat digitals).
    const LnpBytes connect = {0x01, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00};
    const LnpBytes answer = sendOpening(connect, true) ? expect(0x02) : LnpBytes();
    if (answer.size() != 7 || (answer[3] & 0x80) || answer[5] != 0x00) {
        m_conn.close();
        return answer.empty() ? "no connect response" : "the connect was refused";
    }
    return opened();
}

// A message of the opening; the last one takes the update request along
// when the peer coalesces.
bool LinkPeer::sendOpening(const LnpBytes& msg, bool last)
{
    if (!last || !m_opts.coalesce || !m_opts.updateRequest)
        return m_conn.send(msg);
    m_updateSent = true;
    m_record.event(LinkEvent::Online);  // told before the device can act on it
    return m_conn.sendTogether({msg, LnpControlPacket(0x00)});
}

// The opening is done: the update request brings the link online.
std::string LinkPeer::opened()
{
    if (m_opts.updateRequest && !m_updateSent) {
        m_record.event(LinkEvent::Online);  // told before the device can act on it
        if (!m_conn.send(LnpControlPacket(0x00))) {
            m_conn.close();
            m_record.event(LinkEvent::LostClosed);
            return "the update request could not be sent";
        }
    }
    m_up = true;
    m_stop = false;
    m_reader = std::thread([this] { read(); });
    return "";
}

void LinkPeer::read()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    long long heard = NowMs(), beat = heard;
    while (!m_stop && m_up) {
        LnpBytes m;
        bool closed = false;
        int fd = -1;
        {
            std::lock_guard<std::mutex> lk(m_connMu);
            m = m_conn.recvMsg(1);
            closed = m_conn.peerClosed();
            fd = m_conn.fd();
        }
        const long long now = NowMs();
        if (!m.empty()) {
            heard = now;
            if (m[0] == 0x0D) {
                LnpBytes answer = m;
                answer[0] = 0x0E;
                if (!m_opts.answerHeartbeats || !send(answer))
                    m_record.event(LinkEvent::HeartbeatUnanswered);
                else
                    m_record.heartbeatAnswered();
                m_record.add(m);
            } else if (m[0] == 0x03) {
                send(LnpMessage(0x04, {m.size() > 3 ? m[3] : (unsigned char)0, m.size() > 4 ? m[4] : (unsigned char)0,
                                       0x00, 0x00}));
                lost(LinkEvent::LostFarewell);
            } else if (m[0] != 0x0E) {
                m_record.add(m);
            }
            continue;
        }
        if (closed) {
            lost(LinkEvent::LostClosed);
        } else if (now - heard > (long long)m_opts.silenceLimitMs * WaitScale()) {
            lost(LinkEvent::LostSilent);
        } else if (now - heard >= m_opts.heartbeatAfterMs && now - beat >= m_opts.heartbeatAfterMs) {
            beat = now;
            send(kHeartbeat);
        } else {
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
}

void LinkPeer::stopReading()
{
    m_stop = true;
    if (m_reader.joinable())
        m_reader.join();
}

void LinkPeer::close()
{
    m_stop = true;
    if (m_reader.joinable())
        m_reader.join();
    if (m_up && send(LnpMessage(0x03, {0x00, 0x00, 0x00}))) {
        for (LnpBytes m = m_conn.recvMsg(2000); !m.empty() && m[0] != 0x04; m = m_conn.recvMsg(2000)) {
        }
    }
    m_up = false;
    std::lock_guard<std::mutex> lk(m_connMu);
    m_conn.close();
}
