#include "tests/support/HubGate.h"

#include "platform/iothub/IotHubTopics.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

const char kDeviceAnswersSubscription[] = "$iothub/devices/+/methods/res/#";

std::string DeviceMethodsTopic(const std::string& cid)
{
    return "$iothub/devices/" + iothub::UrlEncode(cid) + "/methods/";
}

namespace {

const char kHubCalls[] = "$iothub/methods/POST/";
const char kHubAnswers[] = "$iothub/methods/res/";
const size_t kMaxPacket = 1 << 20;
const int kRefusalDrainMs = 5000;

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string UrlDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// base64 text -> bytes; false for anything else.
bool FromBase64(const std::string& text, std::string& out)
{
    if (text.empty() || text.size() % 4 != 0 || text.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
        return false;
    std::vector<unsigned char> bytes(text.size());
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return false;
    const size_t pad = text.size() - text.find_last_not_of('=') - 1;
    out.assign(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(n) - pad);
    return true;
}

// MQTT framing: a fixed header byte, the remaining length (1-4 bytes of 7
// bits) and the body.
std::string Frame(unsigned char header, const std::string& body)
{
    std::string out(1, static_cast<char>(header));
    size_t len = body.size();
    do {
        unsigned char b = len % 128;
        len /= 128;
        if (len > 0)
            b |= 128;
        out += static_cast<char>(b);
    } while (len > 0);
    return out + body;
}

std::string Str(const std::string& text)
{
    return std::string(1, static_cast<char>(text.size() >> 8)) + static_cast<char>(text.size() & 255) + text;
}

// Takes one whole packet off the front of buf: 1 done, 0 not yet whole, -1
// malformed or too big.
int TakePacket(std::string& buf, unsigned char& header, std::string& body)
{
    size_t len = 0, pos = 1;
    for (unsigned shift = 0;; shift += 7, ++pos) {
        if (pos >= buf.size())
            return 0;
        if (pos > 4)
            return -1;
        const unsigned char b = static_cast<unsigned char>(buf[pos]);
        len |= static_cast<size_t>(b & 127) << shift;
        if ((b & 128) == 0)
            break;
    }
    if (len > kMaxPacket)
        return -1;
    if (buf.size() < pos + 1 + len)
        return 0;
    header = static_cast<unsigned char>(buf[0]);
    body = buf.substr(pos + 1, len);
    buf.erase(0, pos + 1 + len);
    return 1;
}

// Reads a length-prefixed string of body at pos.
bool ReadStr(const std::string& body, size_t& pos, std::string& out)
{
    if (pos + 2 > body.size())
        return false;
    const size_t len = (static_cast<unsigned char>(body[pos]) << 8) | static_cast<unsigned char>(body[pos + 1]);
    if (pos + 2 + len > body.size())
        return false;
    out = body.substr(pos + 2, len);
    pos += 2 + len;
    return true;
}

struct Connect {
    unsigned char flags = 0;
    std::string keepAlive, cid, user, password;
};

bool ParseConnect(const std::string& body, Connect& c)
{
    size_t pos = 0;
    std::string protocol, skip;
    if (!ReadStr(body, pos, protocol) || protocol != "MQTT" || pos + 4 > body.size() || body[pos] != 4)
        return false;
    c.flags = static_cast<unsigned char>(body[pos + 1]);
    c.keepAlive = body.substr(pos + 2, 2);
    pos += 4;
    if (!ReadStr(body, pos, c.cid))
        return false;
    if ((c.flags & 0x04) && (!ReadStr(body, pos, skip) || !ReadStr(body, pos, skip)))
        return false;
    if ((c.flags & 0x80) && !ReadStr(body, pos, c.user))
        return false;
    if ((c.flags & 0x40) && !ReadStr(body, pos, c.password))
        return false;
    return pos == body.size();
}

// The topic of a PUBLISH body changed by map; false when map refuses it.
template <typename Map>
bool MapPublish(std::string& body, Map map)
{
    size_t pos = 0;
    std::string topic;
    if (!ReadStr(body, pos, topic) || !map(topic))
        return false;
    body = Str(topic) + body.substr(pos);
    return true;
}

// Sets fd non-blocking.
void NonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool WaitFd(int fd, short events, int ms)
{
    pollfd p = {fd, events, 0};
    return poll(&p, 1, ms) > 0;
}

// Writes all of data to the device over TLS (non-blocking socket).
bool SslWriteAll(SSL* ssl, int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ERR_clear_error();
        const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            if (!WaitFd(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, -1))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool SendWhole(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<std::string> LoginSecrets(const std::vector<HubLogin>& logins)
{
    std::vector<std::string> secrets;
    for (const HubLogin& login : logins) {
        if (login.password.empty())
            continue;
        secrets.push_back(login.password);
        const size_t sig = login.password.find("sig=");
        if (sig == std::string::npos)
            continue;
        const std::string value = login.password.substr(sig + 4, login.password.find('&', sig) - sig - 4);
        secrets.push_back(value);
        secrets.push_back(UrlDecode(value));
    }
    return secrets;
}

int ConnectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

struct HubGate::Conn {
    int device = -1;
    int backend = -1;
    int wake = -1;         // written when the hub's clock moves
    bool serving = false;  // logged in; its token's expiry is watched
    unsigned checked = 0;  // the clock moves its expiry was checked after
    bool done = false;     // its thread ran its last step; the reaper takes it
    unsigned ending = 0;   // the order of its end among the gate's
    bool loggedIn = false;
    HubEnd end;            // recorded once joined and closed, when it logged in
    std::thread thread;
};

int HubGate::CheckLogin(const std::string& host, const std::string& cid, const std::string& key,
                        const std::string& user, const std::string& password, int64_t now, int64_t* expiry)
{
    const int kRefused = 5;
    std::string secret;
    const std::string userPrefix = host + "/" + cid + "/?api-version=";
    if (cid.empty() || !FromBase64(key, secret) || !StartsWith(user, userPrefix) || user.size() == userPrefix.size())
        return kRefused;
    const std::string scheme = "SharedAccessSignature ";
    if (!StartsWith(password, scheme))
        return kRefused;
    std::map<std::string, std::string> fields;
    size_t pos = scheme.size();
    while (pos <= password.size()) {
        const size_t amp = std::min(password.find('&', pos), password.size());
        const std::string field = password.substr(pos, amp - pos);
        const size_t eq = field.find('=');
        if (eq == std::string::npos || !fields.emplace(field.substr(0, eq), field.substr(eq + 1)).second)
            return kRefused;
        pos = amp + 1;
    }
    const std::string sr = fields["sr"], se = fields["se"];
    if (UrlDecode(sr) != host + "/devices/" + cid || se.empty() || se.size() > 18 ||
        se.find_first_not_of("0123456789") != std::string::npos || std::stoll(se) <= now)
        return kRefused;
    const std::string toSign = sr + "\n" + se;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &macLen);
    std::string expected;
    if (!FromBase64(UrlDecode(fields["sig"]), expected) ||
        expected != std::string(reinterpret_cast<const char*>(mac), macLen))
        return kRefused;
    if (expiry != nullptr)
        *expiry = std::stoll(se);
    return 0;
}

HubGate::HubGate(const std::string& host, const std::vector<std::pair<std::string, std::string>>& devices,
                 int backendPort, const std::string& certBase)
    : m_host(host), m_devices(devices), m_backendPort(backendPort)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        return;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_file(ctx, (certBase + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (certBase + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    m_ctx = ctx;
}

HubGate::~HubGate()
{
    stop();
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

bool HubGate::start(int port)
{
    stop();
    if (m_ctx == nullptr)
        return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Non-blocking: the acceptor takes a connection under the gate's lock
    // once the listener is readable (acceptLoop).
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 64) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = false;
    }
    m_listener = fd;
    m_acceptor = std::thread(&HubGate::acceptLoop, this);
    m_reaper = std::thread(&HubGate::reapLoop, this);
    return true;
}

void HubGate::stop()
{
    if (m_listener < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
        m_changed.notify_all();  // an acceptor waiting for descriptors
        for (const std::unique_ptr<Conn>& c : m_conns) {
            shutdown(c->device, SHUT_RDWR);
            if (c->backend >= 0)
                shutdown(c->backend, SHUT_RDWR);
        }
    }
    shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    // No connection comes after the acceptor: the reaper ends once every
    // one it has ended and is reaped.
    m_reaper.join();
    close(m_listener);
    m_listener = -1;
}

// Takes each connection off the list as its thread ends, joins that thread,
// closes its descriptors and only then records its end: whoever waits for
// an end (or for no devices) finds nothing of that connection left.
void HubGate::reapLoop()
{
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        std::vector<std::unique_ptr<Conn>> ended;
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            if ((*it)->done) {
                ended.push_back(std::move(*it));
                it = m_conns.erase(it);
            } else {
                ++it;
            }
        }
        if (ended.empty()) {
            if (m_stopping && m_conns.empty())
                return;
            m_changed.wait(hold);
            continue;
        }
        m_reaping = true;
        hold.unlock();
        std::sort(ended.begin(), ended.end(),
                  [](const std::unique_ptr<Conn>& a, const std::unique_ptr<Conn>& b) { return a->ending < b->ending; });
        for (const std::unique_ptr<Conn>& c : ended) {
            c->thread.join();
            close(c->device);
            if (c->wake >= 0)
                close(c->wake);
            if (c->backend >= 0)
                close(c->backend);
            if (c->loggedIn)
                m_ends.add(c->end);
        }
        hold.lock();
        m_reaping = false;
        m_changed.notify_all();
    }
}

int64_t HubGate::now()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<int64_t>(time(nullptr)) + m_clockShift;
}

void HubGate::setClockShift(int64_t seconds)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_clockShift = seconds;
    const unsigned moves = ++m_clockMoves;
    const uint64_t one = 1;
    for (const std::unique_ptr<Conn>& c : m_conns)
        if (write(c->wake, &one, sizeof one) < 0) {
        }
    m_changed.wait_for(hold, std::chrono::seconds(30) * WaitScale(), [&] {
        return !m_reaping && std::all_of(m_conns.begin(), m_conns.end(), [&](const std::unique_ptr<Conn>& c) {
            return !c->done && (!c->serving || c->checked >= moves);
        });
    });
}

bool HubGate::waitMethodsReady(const std::string& cid, int ms)
{
    return waitMethodsReadyOrGone(cid, ms, [] { return false; });
}

bool HubGate::waitMethodsReadyOrGone(const std::string& cid, int ms, const std::function<bool()>& gone)
{
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(ms) * WaitScale(),
                              [&] { return m_ready.count(cid) > 0 || gone(); });
}

void HubGate::poke()
{
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_pokes;
    m_changed.notify_all();
}

bool HubGate::waitNoDevices(int ms)
{
    // A connection the system completed but the acceptor has not taken yet
    // (one a device closed at once, as a library's end does) is waited for
    // too: taken later, its descriptors and thread would outlast this wait.
    // The acceptor takes connections under the lock, so the listener's queue
    // and m_conns are read at one moment; the reaper empties the list and
    // lets go of m_reaping once the threads are joined and the descriptors
    // closed.
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(ms) * WaitScale(), [&] {
        pollfd queued = {m_listener, POLLIN, 0};
        if (m_listener >= 0 && !m_stopping && poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) != 0)
            return false;
        return m_conns.empty() && !m_reaping;
    });
}

// Waits for the listener, then takes one connection and lists it in one
// step under the lock (waitNoDevices reads the listener's queue and the
// list together); a stop's shutdown of the listener wakes the wait. Ended
// connections are the reaper's.
void HubGate::acceptLoop()
{
    for (;;) {
        pollfd readable = {m_listener, POLLIN, 0};
        if (poll(&readable, 1, -1) < 0 && errno != EINTR)
            return;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            if (m_stopping)
                return;
            const unsigned pokes = m_pokes;
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
                // The process is out of descriptors (a test holds them short):
                // the connection waits in the listener's queue until the test
                // gives them back and pokes the gate, as a busy hub is slow to
                // answer; it is neither refused nor lost.
                m_changed.wait(hold, [&] { return m_stopping || m_pokes != pokes; });
                continue;
            }
            if (fd < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
                return;
            if (fd >= 0) {
                m_conns.emplace_back(new Conn);
                Conn* conn = m_conns.back().get();
                conn->device = fd;
                conn->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                conn->thread = std::thread(&HubGate::serve, this, conn);
                m_changed.notify_all();
            }
        }
    }
}

void HubGate::serve(Conn* conn)
{
    const int dev = conn->device;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
    std::string devBuf, backBuf, body;
    unsigned char header = 0;
    Connect login;
    int back = -1;
    bool ready = false;
    int64_t expiry = 0;
    bool loggedIn = false, expired = false;
    char buf[16384];
    // The handshake and the login, blocking: a stop shuts the socket down.
    bool ok = ssl != nullptr && SSL_set_fd(ssl, dev) == 1 && SSL_accept(ssl) == 1;
    int got = 0;
    while (ok && got == 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        ok = n > 0;
        if (ok)
            devBuf.append(buf, static_cast<size_t>(n));
        got = ok ? TakePacket(devBuf, header, body) : 0;
        ok = ok && got >= 0;
    }
    ok = ok && (header >> 4) == 1 && ParseConnect(body, login);
    std::string key;
    for (const auto& d : m_devices)
        if (d.first == login.cid)
            key = d.second;
    if (ok) {
        const int code = CheckLogin(m_host, login.cid, key, login.user, login.password, now(), &expiry);
        m_logins.add({login.cid, login.user, login.password, code});
        loggedIn = code == 0;
        if (code != 0) {
            // The refusal, then the device's end of the connection.
            SslWriteAll(ssl, dev, Frame(0x20, std::string("\0", 1) + static_cast<char>(code)));
            shutdown(dev, SHUT_WR);
            while (WaitFd(dev, POLLIN, kRefusalDrainMs) && SSL_read(ssl, buf, sizeof buf) > 0) {
            }
            ok = false;
        }
    }
    if (ok) {
        back = ConnectLoopback(m_backendPort);
        std::lock_guard<std::mutex> hold(m_lock);
        conn->backend = back;
        ok = back >= 0 && !m_stopping;
    }
    const std::string methods = DeviceMethodsTopic(login.cid);
    if (ok) {
        // The device's own login at the broker.
        const unsigned char flags = 0xC0 | (login.flags & 0x02);
        ok = SendWhole(back, Frame(0x10, Str("MQTT") + "\x04" + static_cast<char>(flags) + login.keepAlive +
                                            Str(login.cid) + Str(login.cid) + Str(key)));
        NonBlocking(dev);
    }
    // Device to broker: its answers named by device, its events as they are.
    auto fromDevice = [&](std::string& topic) {
        if (!StartsWith(topic, kHubAnswers))
            return StartsWith(topic, "devices/" + login.cid + "/messages/events/");
        topic = methods + "res/" + topic.substr(sizeof(kHubAnswers) - 1);
        return true;
    };
    // Broker to device: its calls as the hub names them.
    auto toDevice = [&](std::string& topic) {
        if (StartsWith(topic, methods + "POST/"))
            topic = kHubCalls + topic.substr(methods.size() + 5);
        return true;
    };
    while (ok) {
        // The whole packets read so far, each way.
        while (ok && (got = TakePacket(devBuf, header, body)) == 1) {
            const int type = header >> 4;
            bool bye = false;
            if (type == 1) {
                ok = false;  // a second CONNECT
            } else if (type == 14) {
                bye = true;  // DISCONNECT: passed on, and the connection ends
            } else if (type == 3) {
                ok = MapPublish(body, fromDevice);
            } else if (type == 8 || type == 10) {
                // SUBSCRIBE / UNSUBSCRIBE: the hub's method calls only.
                std::string mapped = body.substr(0, 2), filter;
                size_t pos = 2;
                while (ok && pos < body.size()) {
                    ok = ReadStr(body, pos, filter) && filter == std::string(kHubCalls) + "#" &&
                         (type == 10 || pos < body.size());
                    mapped += Str(methods + "POST/#");
                    if (ok && type == 8)
                        mapped += body[pos++];
                }
                body = mapped;
            }
            ok = ok && SendWhole(back, Frame(header, body)) && !bye;
        }
        ok = ok && got >= 0;
        while (ok && (got = TakePacket(backBuf, header, body)) == 1) {
            if ((header >> 4) == 3)
                MapPublish(body, toDevice);
            ok = SslWriteAll(ssl, dev, Frame(header, body));
            if ((header >> 4) == 9 && !ready) {  // SUBACK: the calls are subscribed
                std::lock_guard<std::mutex> hold(m_lock);
                m_ready.insert(login.cid);
                ready = true;
                m_changed.notify_all();
            }
        }
        ok = ok && got >= 0;
        if (!ok)
            break;
        // The token's expiry by the hub's clock as it is now.
        int64_t left;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            left = expiry - (static_cast<int64_t>(time(nullptr)) + m_clockShift);
            expired = left <= 0;
            if (!expired) {
                conn->serving = true;
                conn->checked = m_clockMoves;
                m_changed.notify_all();
            }
        }
        if (expired)
            break;
        pollfd fds[3] = {{dev, POLLIN, 0}, {back, POLLIN, 0}, {conn->wake, POLLIN, 0}};
        const int waitMs = static_cast<int>(std::min<int64_t>(left, 3600) * 1000);
        if (SSL_pending(ssl) == 0 && poll(fds, 3, waitMs) < 0 && errno != EINTR)
            break;
        if (fds[2].revents != 0) {
            uint64_t n;
            if (read(conn->wake, &n, sizeof n) < 0) {
            }
        }
        if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
            ERR_clear_error();
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                const int e = SSL_get_error(ssl, n);
                ok = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
            } else {
                devBuf.append(buf, static_cast<size_t>(n));
            }
        }
        if (ok && fds[1].revents != 0) {
            const ssize_t n = read(back, buf, sizeof buf);
            ok = n > 0;
            if (ok)
                backBuf.append(buf, static_cast<size_t>(n));
        }
    }
    SSL_free(ssl);
    // Ended: no longer a connection taking calls once its end is seen; the
    // reaper joins this thread, closes the descriptors and records the end.
    std::lock_guard<std::mutex> hold(m_lock);
    if (ready)
        m_ready.erase(m_ready.find(login.cid));
    shutdown(dev, SHUT_RDWR);
    if (back >= 0)
        shutdown(back, SHUT_RDWR);
    conn->loggedIn = loggedIn;
    conn->end = {login.cid, expired};
    conn->ending = ++m_endings;
    conn->done = true;
    m_changed.notify_all();
}
