// The first-contact HTTPS client against a server that speaks TLS 1.2 only:
// the client's cipher list decides whether the handshake comes about.
#include "pyrasdk/PyraHttp.h"

#include "LogCapture.h"
#include "tests/support/DeviceToken.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kBody[] = "{\"Cid\":\"c\"}\n";
const char kTlsAnswer[] = "{\"Cid\":\"c\",\"Enabled\":true}";

// An HTTPS server on 127.0.0.1 that offers TLS 1.2 and nothing else, with
// the given cipher list; it serves one connection at a time, answers any
// request with 200 and kTlsAnswer, and notes each handshake's outcome.
class Tls12Server {
public:
    Tls12Server(const std::string& certBase, const std::string& ciphers)
    {
        m_ctx = SSL_CTX_new(TLS_server_method());
        if (!m_ctx || !SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION) ||
            !SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION) ||
            !SSL_CTX_set_cipher_list(m_ctx, ciphers.c_str()) || !SSL_CTX_set_dh_auto(m_ctx, 1) ||
            SSL_CTX_use_certificate_file(m_ctx, (certBase + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, (certBase + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listen, 4) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            pipe(m_stop) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~Tls12Server()
    {
        if (m_thread.joinable()) {
            (void)!write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_listen, m_stop[0], m_stop[1]})
            if (fd >= 0)
                close(fd);
        SSL_CTX_free(m_ctx);
    }
    int port() const { return m_port; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/api/Device"; }
    // One line per connection: "<version> <cipher>" after a handshake, else
    // "refused: <reason>"; waits until count connections were seen (the
    // client may be done before the server has noted its side).
    std::vector<std::string> handshakes(size_t count) const
    {
        std::unique_lock<std::mutex> g(m_lock);
        m_seen.wait_for(g, std::chrono::milliseconds(10000LL * WaitScale()),
                        [&] { return m_handshakes.size() >= count; });
        return m_handshakes;
    }

private:
    void Serve()
    {
        for (;;) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
                return;
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // A client that stalls cannot hold the server past the test.
            timeval t{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            const bool shaken = SSL_accept(ssl) == 1;
            if (shaken) {
                Note(std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl));
                Answer(ssl);
            } else {
                char reason[256];
                ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
                Note(std::string("refused: ") + reason);
            }
            ERR_clear_error();
            SSL_free(ssl);
            close(fd);
        }
    }
    void Note(const std::string& line)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_handshakes.push_back(line);
        m_seen.notify_all();
    }
    // Reads the request (headers, then Content-Length bytes) and answers it.
    static void Answer(SSL* ssl)
    {
        std::string in;
        char buf[1024];
        size_t want = std::string::npos;
        while (want == std::string::npos || in.size() < want) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
            const size_t end = in.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                const size_t at = in.find("Content-Length: ");
                want = end + 4 + (at < end ? std::stoul(in.substr(at + 16)) : 0);
            }
        }
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(sizeof kTlsAnswer - 1) + "\r\nConnection: close\r\n\r\n" + kTlsAnswer;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
    }

    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_port = -1;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_seen;
    std::vector<std::string> m_handshakes;
    std::thread m_thread;
};

}  // namespace

// A server that offers only ciphers of the client's list gets a handshake
// on one of them and the request; one that offers none of them is refused
// before a request is sent.
TEST(FirstContactTls12, TheClientsCipherListDecidesTheHandshake)
{
    TestCa ca;
    ASSERT_TRUE(ca.ok());
    const std::string server = ca.issue("server", "IP:127.0.0.1");
    const std::string device = ca.issue("device", "DNS:device");
    ASSERT_FALSE(server.empty() || device.empty());
    const std::string pem = ReadWhole(device + ".both");

    struct Row {
        const char* serverCiphers;
        bool connects;
        const char* negotiated;
    };
    const Row rows[] = {
        {"ECDHE-RSA-AES256-GCM-SHA384", true, "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384"},
        {"DHE-RSA-AES128-GCM-SHA256", true, "TLSv1.2 DHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA-AES128-SHA", true, "TLSv1.2 ECDHE-RSA-AES128-SHA"},
        // None of these is in the client's list.
        {"AES128-GCM-SHA256:AES256-SHA256:ECDHE-RSA-CHACHA20-POLY1305", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.serverCiphers);
        LogCapture log;
        Tls12Server peer(server, row.serverCiphers);
        ASSERT_GT(peer.port(), 0);
        HTTPProxy_sub proxy(ca.caCert().c_str());
        std::string body = kBody;
        std::vector<char> response(512, 'x');
        const bool ok = proxy.sendJsonRequest(peer.url().c_str(), &body[0], static_cast<unsigned>(body.size()),
                                              response.data(), static_cast<unsigned>(response.size()), pem.c_str());
        EXPECT_EQ(row.connects, ok);
        const std::vector<std::string> handshakes = peer.handshakes(1);
        ASSERT_EQ(1u, handshakes.size());
        if (row.connects) {
            EXPECT_EQ(row.negotiated, handshakes[0]);
            EXPECT_EQ(kTlsAnswer, std::string(response.data()));
        } else {
            EXPECT_NE(std::string::npos, handshakes[0].find("no shared cipher")) << handshakes[0];
            EXPECT_TRUE(log.Contains("curl_easy_perform() failed on payload"));
        }
    }
}
