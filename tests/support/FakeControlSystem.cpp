#include "tests/support/FakeControlSystem.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    const int s = socket(AF_INET, SOCK_STREAM, 0);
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
    m_listen = s;
    return true;
}

void FakeControlSystem::stopListening()
{
    const int s = m_listen.exchange(-1);
    if (s >= 0)
        close(s);
}

void FakeControlSystem::dropConnection() { m_drop = true; }

bool FakeControlSystem::send(const LnpBytes& msg)
{
    std::lock_guard<std::mutex> lk(m_sendMu);
    return m_conn.isOpen() && m_conn.send(msg);
}

void FakeControlSystem::handle(const LnpBytes& m)
{
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_all.push_back(m);
        m_takenFlags.push_back(false);
    }
    m_cv.notify_all();
    const unsigned handle = (unsigned)m_opts.connectHandle;
    switch (m[0]) {
    case 0x01: {  // eCONNECT
        LnpBytes p = {(unsigned char)(handle >> 8), (unsigned char)handle, (unsigned char)m_opts.connectMode};
        if (m_opts.connectFlags >= 0)
            p.push_back((unsigned char)m_opts.connectFlags);
        send(LnpMessage(0x02, p));
        break;
    }
    case 0x26: {  // eDEVICEROUTER_CONNECT
        LnpBytes p = {(unsigned char)(handle >> 8), (unsigned char)handle, (unsigned char)m_opts.connectMode};
        if (m_opts.connectFlags >= 0)
            p.push_back((unsigned char)m_opts.connectFlags);
        send(LnpMessage(0x27, p));
        break;
    }
    case 0x0B:  // eAUTHENTICATE
        send(LnpMessage(0x0C, {m.size() > 3 ? m[3] : (unsigned char)0, m.size() > 4 ? m[4] : (unsigned char)0,
                               (unsigned char)m_opts.authResult}));
        break;
    case 0x0D:  // eHEARTBEAT
        if (m_answerHeartbeats)
            send(LnpMessage(0x0E, {m.size() > 3 ? m[3] : (unsigned char)0, m.size() > 4 ? m[4] : (unsigned char)0}));
        break;
    case 0x03:  // eDISCONNECT: the device leaves
        std::lock_guard<std::mutex> lk(m_sendMu);
        m_conn.close();
        break;
    }
}

void FakeControlSystem::run()
{
    while (!m_stop) {
        if (!m_conn.isOpen()) {
            m_connected = false;
            m_cv.notify_all();
            const int ls = m_listen;
            struct pollfd p = {ls, POLLIN, 0};
            if (ls < 0 || poll(&p, 1, 50) <= 0) {
                if (ls < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const int s = accept(ls, nullptr, nullptr);
            if (s < 0)
                continue;
            std::lock_guard<std::mutex> lk(m_sendMu);
            if (!m_conn.attach(s, m_ctx, true))
                continue;
            ++m_connections;
            m_connected = true;
            m_drop = false;
            m_cv.notify_all();
            m_conn.send(LnpMessage(0x0F, {(unsigned char)m_opts.programReadyMode}));
            continue;
        }
        if (m_drop) {
            std::lock_guard<std::mutex> lk(m_sendMu);
            m_conn.close();
            m_drop = false;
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
            poll(&p, 1, 20);
            continue;
        }
        if (!m.empty()) {
            handle(m);
        } else if (m_conn.peerClosed()) {
            std::lock_guard<std::mutex> lk(m_sendMu);
            m_conn.close();
        }
    }
    m_connected = false;
}

bool FakeControlSystem::waitForConnections(int n, int ms)
{
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::milliseconds((long long)ms * WaitScale()), [&] { return m_connections >= n; });
}

bool FakeControlSystem::waitForDisconnect(int ms)
{
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::milliseconds((long long)ms * WaitScale()), [&] { return !m_connected; });
}

LnpBytes FakeControlSystem::waitFor(unsigned char type, int ms)
{
    std::unique_lock<std::mutex> lk(m_mu);
    LnpBytes found;
    m_cv.wait_for(lk, std::chrono::milliseconds((long long)ms * WaitScale()), [&] {
        for (size_t i = 0; i < m_all.size(); ++i) {
            if (!m_takenFlags[i] && m_all[i][0] == type) {
                m_takenFlags[i] = true;
                found = m_all[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<LnpBytes> FakeControlSystem::received()
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_all;
}
