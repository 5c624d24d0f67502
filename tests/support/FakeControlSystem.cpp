/*
 * Plays the control system's end of the link for tests. One thread, run, holds at most one device
 * connection at a time: it accepts it, reads its messages one by one and hands each to handle,
 * which answers by type. Test threads write into the same connection, so reads, writes and closes
 * during its life take m_sendMu, while m_mu guards the held join states and the waits on the
 * connection. What arrives and what happens to the link go into a PeerRecord, where tests wait for
 * them or are called back.
 */
#include "tests/support/FakeControlSystem.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

const char* LinkEventText(LinkEvent e)
{
    switch (e) {
    case LinkEvent::Connected:
        return "the device connected";
    case LinkEvent::Online:
        return "the link is online";
    case LinkEvent::LostFarewell:
        return "the link is lost (farewell: the device said goodbye)";
    case LinkEvent::LostClosed:
        return "the link is lost (closed: the connection ended without a farewell)";
    case LinkEvent::LostSilent:
        return "the link is lost (silent: nothing came from the device for too long)";
    case LinkEvent::HeartbeatUnanswered:
        return "a heartbeat of the device went unanswered";
    }
    return "?";
}

namespace {
long long NowMs()
{
    // A steady clock, so a change of the system's time cannot make a device look silent.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

FakeControlSystem::FakeControlSystem(const FakeControlSystemOptions& opts) : m_opts(opts)
{
    m_answerHeartbeats = opts.answerHeartbeats;
    if (!opts.certFile.empty())
        m_ctx = FakeTlsServerContext(opts.certFile, opts.keyFile);
    startListening();
    m_thread = std::thread([this] { run(); });
}

FakeControlSystem::~FakeControlSystem()
{
    m_stop = true;
    // run uses the listener and the connection until it ends, so it is joined before either is
    // closed. That is also why the close below needs no m_sendMu.
    m_thread.join();
    stopListening();
    m_conn.close();
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

bool FakeControlSystem::startListening()
{
    if (m_listen >= 0)
        return true;
    // Not handed to the programs a test starts after it (a host under test,
    // and the shell commands that host runs, which may outlive it): a copy
    // there would keep the port taken for the next control system.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the port be bound again while connections of an earlier listener still linger in the
    // system.
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)m_opts.port);
    inet_pton(AF_INET, m_opts.addr.c_str(), &a.sin_addr);
    if (bind(s, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(s, 4) != 0) {
        close(s);
        return false;
    }
    // Stored only once bind and listen have succeeded: run polls whatever descriptor it finds
    // here.
    m_listen = s;
    return true;
}

void FakeControlSystem::stopListening()
{
    // Taking the descriptor out in one step means two callers cannot both close it. A connection
    // already accepted stays open.
    const int s = m_listen.exchange(-1);
    if (s >= 0)
        close(s);
}

// Only asks: run closes the connection on its next turn, and no lost-link event is recorded for
// it.
void FakeControlSystem::dropConnection() { m_drop = true; }

bool FakeControlSystem::send(const LnpBytes& msg)
{
    std::lock_guard<std::mutex> lk(m_sendMu);
    return m_conn.isOpen() && m_conn.send(msg);
}

bool FakeControlSystem::sendTogether(const std::vector<LnpBytes>& msgs)
{
    std::lock_guard<std::mutex> lk(m_sendMu);
    return m_conn.isOpen() && m_conn.sendTogether(msgs);
}

bool FakeControlSystem::sayGoodbye(bool hangUp)
{
    const unsigned handle = (unsigned)m_opts.connectHandle;
    // The handle goes high byte first: 0x0123 makes the payload 01 23 00.
    const bool sent = send(LnpMessage(0x03, {(unsigned char)(handle >> 8), (unsigned char)handle, 0x00}));
    if (sent && hangUp)
        dropConnection();
    return sent;
}

bool FakeControlSystem::setDigital(unsigned join1Based, bool on)
{
    // The state is held even when the send fails, so a device that is away gets it in the answer
    // to its next update request. A later value for the same join replaces the earlier one.
    const LnpBytes m = LnpDigitalJoinOn((unsigned)m_opts.connectHandle, join1Based, on);
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_held[join1Based] = m;
    }
    return send(m);
}

bool FakeControlSystem::setAnalog(unsigned join1Based, unsigned value)
{
    const LnpBytes m = LnpAnalogJoinOn((unsigned)m_opts.connectHandle, join1Based, value);
    {
        std::lock_guard<std::mutex> lk(m_mu);
        // The offset keeps analog joins apart from digital ones in the same map: digital join 5
        // has key 5, analog join 5 has key 0x10005.
        m_held[0x10000u + join1Based] = m;
    }
    return send(m);
}

// The event is reported after m_sendMu is released, so a callback may itself call send without
// locking up. m_connected falls only on run's next turn, so waitForDisconnect can return later
// than the event.
void FakeControlSystem::closeConnection(LinkEvent why)
{
    {
        std::lock_guard<std::mutex> lk(m_sendMu);
        m_conn.close();
    }
    m_record.event(why);
}

// The device asked for an update: the control system asks for the device's
// state in turn (the device is online from here), then sends the states it
// holds and ends its update.
void FakeControlSystem::answerUpdateRequest()
{
    std::vector<LnpBytes> held;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        for (const auto& j : m_held)
            held.push_back(j.second);
    }
    std::vector<LnpBytes> answer;
    // The connect response already carried the state request and Online was recorded then, so
    // neither is repeated. The flag is cleared at once: a further update request on this
    // connection gets the full answer.
    if (m_updateWentWithConnect) {
        m_updateWentWithConnect = false;
    } else {
        m_record.event(LinkEvent::Online);  // told before the device can act on it
        answer.push_back(LnpControlPacket(0x00));
    }
    answer.insert(answer.end(), held.begin(), held.end());
    answer.push_back(LnpMessage(0x05, {(unsigned char)(m_opts.connectHandle >> 8),
                                       (unsigned char)m_opts.connectHandle, 0x02, 0x03, 0x16}));
    if (m_opts.coalesceUpdate) {
        sendTogether(answer);
        return;
    }
    // The lock is released between these sends, so a test thread's message may land between two of
    // them; sendTogether above holds it for the whole answer.
    for (const LnpBytes& m : answer)
        if (!send(m))
            return;
}

void FakeControlSystem::handle(const LnpBytes& m)
{
    // Recorded before it is answered, so a test woken by waitFor may run before the answer has
    // gone out.
    m_record.add(m);
    const unsigned handle = (unsigned)m_opts.connectHandle;
    // The first two payload bytes, after the type and two length bytes, are echoed in several
    // answers: 0D 00 02 01 23 is answered with type 0E and payload 01 23. A message too short to
    // have them counts as zeros.
    const unsigned char h0 = m.size() > 3 ? m[3] : 0, h1 = m.size() > 4 ? m[4] : 0;
    switch (m[0]) {
    case 0x01:    // eCONNECT
    case 0x26: {  // eDEVICEROUTER_CONNECT
        LnpBytes p = {(unsigned char)(handle >> 8), (unsigned char)handle, (unsigned char)m_opts.connectMode};
        // A negative value leaves the flags byte out, making the payload three bytes instead of
        // four.
        if (m_opts.connectFlags >= 0)
            p.push_back((unsigned char)m_opts.connectFlags);
        const LnpBytes response = LnpMessage(m[0] == 0x01 ? 0x02 : 0x27, p);
        if (m_opts.updateWithConnectResponse && m_opts.updateExchange && m_opts.connectMode == 0) {
            m_updateWentWithConnect = true;
            m_record.event(LinkEvent::Online);  // told before the device can act on it
            sendTogether({response, LnpControlPacket(0x00)});
        } else {
            send(response);
        }
        break;
    }
    case 0x0B:  // eAUTHENTICATE
        send(LnpMessage(0x0C, {h0, h1, (unsigned char)m_opts.authResult}));
        break;
    case 0x0D:  // eHEARTBEAT
        // With answers switched off nothing is sent; that and a failed send both count as
        // unanswered.
        if (!m_answerHeartbeats || !send(LnpMessage(0x0E, {h0, h1})))
            m_record.event(LinkEvent::HeartbeatUnanswered);
        else
            m_record.heartbeatAnswered();
        break;
    case 0x05:  // eDATA
        if (m_opts.updateExchange && IsLnpUpdateRequest(m))
            answerUpdateRequest();
        break;
    case 0x03:  // eDISCONNECT: the device leaves; the answer may find it gone
        send(LnpMessage(0x04, {h0, h1, 0x00, 0x00}));
        closeConnection(LinkEvent::LostFarewell);
        break;
    }
}

void FakeControlSystem::run()
{
    // An answer written to a device that has just gone fails; it raises no
    // signal on this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    long long lastHeard = 0;
    while (!m_stop) {
        if (!m_conn.isOpen()) {
            // However the connection ended, the flag falls here. The notify repeats on each idle
            // turn, so a waiter that just missed one is woken by the next.
            m_connected = false;
            m_cv.notify_all();
            // Read once, so that poll and accept work on the same descriptor even if the listener
            // is stopped meanwhile. The short waits below bound how late m_stop is noticed, and
            // the sleep keeps the loop from spinning without a listener.
            const int ls = m_listen;
            struct pollfd p = {ls, POLLIN, 0};
            if (ls < 0 || poll(&p, 1, 50) <= 0) {
                if (ls < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                continue;
            {
                // Held from attach to the first send, so no test thread's message can get ahead of
                // the 0x0F message.
                std::lock_guard<std::mutex> lk(m_sendMu);
                if (!m_conn.attach(s, m_ctx, true))
                    continue;
                ++m_connections;
                m_connected = true;
                // A drop asked for before this connection, or an update flag left by the last one,
                // must not act on the new device.
                m_drop = false;
                m_updateWentWithConnect = false;
                m_conn.send(LnpMessage(0x0F, {(unsigned char)m_opts.programReadyMode}));
            }
            {
                std::lock_guard<std::mutex> lk(m_mu);  // a waiter sees the count change
            }
            m_cv.notify_all();
            // Silence counts from the accept, so a device that connects and says nothing is also
            // given up.
            lastHeard = NowMs();
            m_record.event(LinkEvent::Connected);
            continue;
        }
        if (m_drop) {
            std::lock_guard<std::mutex> lk(m_sendMu);
            m_conn.close();
            m_drop = false;
            continue;
        }
        // Zero or less switches the limit off. It stretches with WaitScale: 2000 at a scale of 3
        // allows 6000 ms.
        if (m_opts.silenceLimitMs > 0 && NowMs() - lastHeard > (long long)m_opts.silenceLimitMs * WaitScale()) {
            closeConnection(LinkEvent::LostSilent);
            continue;
        }
        LnpBytes m;
        {
            std::lock_guard<std::mutex> lk(m_sendMu);  // one TLS call at a time
            m = m_conn.recvMsg(1);
        }
        if (m.empty() && !m_conn.peerClosed()) {
            // The wait for more holds no lock, so a send goes out at once.
            struct pollfd p = {m_conn.fd(), POLLIN, 0};
            // The result is not looked at: recvMsg is tried again after 20 ms at the latest,
            // whether or not the socket showed new bytes.
            poll(&p, 1, 20);
            continue;
        }
        // A message comes before the close: if the device sent one and hung up, it is handled
        // first and the loss is recorded on a later turn.
        if (!m.empty()) {
            lastHeard = NowMs();
            handle(m);
        } else if (m_conn.peerClosed()) {
            closeConnection(LinkEvent::LostClosed);
        }
    }
    m_connected = false;
}

bool FakeControlSystem::waitForConnections(int n, int ms)
{
    std::unique_lock<std::mutex> lk(m_mu);
    // Counts connections since the start, not those open now: after one reconnect, n = 2 is met
    // even if the link is down again.
    return m_cv.wait_for(lk, std::chrono::milliseconds((long long)ms * WaitScale()), [&] { return m_connections >= n; });
}

bool FakeControlSystem::waitForDisconnect(int ms)
{
    std::unique_lock<std::mutex> lk(m_mu);
    // Met at once when no connection is up, so a test should first wait for the connection it
    // expects to lose.
    return m_cv.wait_for(lk, std::chrono::milliseconds((long long)ms * WaitScale()), [&] { return !m_connected; });
}

void PeerRecord::add(const LnpBytes& m)
{
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_all.push_back(m);
        // Kept index for index with m_all; both must grow under the same lock.
        m_taken.push_back(false);
    }
    m_cv.notify_all();
}

std::vector<LnpBytes> PeerRecord::received()
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_all;
}

// Hands out the oldest message of the type not yet taken, and marks it. With 05, 0D, 05 received,
// two calls for 05 give the first and the third, and another waits. Empty on timeout; received
// still lists taken messages.
LnpBytes PeerRecord::waitFor(unsigned char type, int ms)
{
    std::unique_lock<std::mutex> lk(m_mu);
    LnpBytes found;
    m_cv.wait_for(lk, std::chrono::milliseconds((long long)ms * WaitScale()), [&] {
        for (size_t i = 0; i < m_all.size(); ++i) {
            if (!m_taken[i] && m_all[i][0] == type) {
                m_taken[i] = true;
                found = m_all[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

void PeerRecord::event(LinkEvent e)
{
    std::function<void(LinkEvent)> fn;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_events.push_back(e);
        // Copied out so that it runs without the lock and may use this record itself. It runs on
        // the caller's thread, which goes on only when it returns.
        fn = m_onEvent;
    }
    m_cv.notify_all();
    if (fn)
        fn(e);
}

std::vector<LinkEvent> PeerRecord::events()
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_events;
}

// Counts from the start of the record, not from the call: to await a second Online, pass n = 2.
bool PeerRecord::waitForEvents(LinkEvent e, int n, int ms)
{
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::milliseconds((long long)ms * WaitScale()), [&] {
        int seen = 0;
        for (LinkEvent x : m_events)
            seen += x == e;
        return seen >= n;
    });
}

void PeerRecord::onEvent(std::function<void(LinkEvent)> fn)
{
    std::lock_guard<std::mutex> lk(m_mu);
    // An event that has already copied the old function may still call it after this returns.
    m_onEvent = std::move(fn);
}

void PeerRecord::heartbeatAnswered()
{
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        // Raised before the callback runs, so a callback that reads heartbeatsAnswered finds this
        // heartbeat included.
        ++m_answered;
        fn = m_onAnswered;
    }
    if (fn)
        fn();
}

int PeerRecord::heartbeatsAnswered()
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_answered;
}

void PeerRecord::onHeartbeatAnswered(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_onAnswered = std::move(fn);
}
