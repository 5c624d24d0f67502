#include "tests/support/FakeHostConn.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

bool FakeHostConn::attach(int fd, SSL_CTX* ctx, bool server, int timeoutMs)
{
    close();
    m_fd = fd;
    m_closed = false;
    m_pending.clear();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    if (!ctx)
        return true;
    m_ssl = SSL_new(ctx);
    SSL_set_fd(m_ssl, fd);
    const long long end = NowMs() + (long long)timeoutMs * WaitScale();
    for (;;) {
        const int r = server ? SSL_accept(m_ssl) : SSL_connect(m_ssl);
        if (r == 1)
            return true;
        const int e = SSL_get_error(m_ssl, r);
        struct pollfd p = {fd, (short)(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || NowMs() >= end ||
            poll(&p, 1, (int)(end - NowMs())) <= 0) {
            close();
            return false;
        }
    }
}

bool FakeHostConn::send(const LnpBytes& msg)
{
    size_t done = 0;
    const long long end = NowMs() + 2000;
    while (m_fd >= 0 && done < msg.size() && NowMs() < end) {
        const int n = m_ssl ? SSL_write(m_ssl, msg.data() + done, (int)(msg.size() - done))
                            : (int)::send(m_fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        struct pollfd p = {m_fd, POLLOUT, 0};
        if (m_ssl) {
            const int e = SSL_get_error(m_ssl, n);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                return false;
            p.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        poll(&p, 1, 50);
    }
    return done == msg.size();
}

bool FakeHostConn::sendTogether(const std::vector<LnpBytes>& msgs)
{
    LnpBytes all;
    for (const LnpBytes& m : msgs)
        all.insert(all.end(), m.begin(), m.end());
    return send(all);
}

int FakeHostConn::readSome(unsigned char* buf, int n, int ms)
{
    if (m_ssl && SSL_pending(m_ssl) == 0) {
        struct pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return 0;
    } else if (!m_ssl) {
        struct pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return 0;
    }
    const int r = m_ssl ? SSL_read(m_ssl, buf, n) : (int)recv(m_fd, buf, (size_t)n, 0);
    if (r > 0)
        return r;
    if (m_ssl) {
        const int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return 0;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return 0;
    }
    m_closed = true;
    return -1;
}

LnpBytes FakeHostConn::recvMsg(int ms)
{
    const long long end = NowMs() + (long long)ms * WaitScale();
    for (;;) {
        if (m_pending.size() >= 3) {
            const size_t size = ((size_t)m_pending[1] << 8 | m_pending[2]) + 3;
            if (m_pending.size() >= size) {
                LnpBytes msg(m_pending.begin(), m_pending.begin() + (long)size);
                m_pending.erase(m_pending.begin(), m_pending.begin() + (long)size);
                return msg;
            }
        }
        const long long left = end - NowMs();
        if (m_fd < 0 || m_closed || left <= 0)
            return {};
        unsigned char buf[4096];
        const int r = readSome(buf, sizeof(buf), (int)(left < 50 ? left : 50));
        if (r > 0)
            m_pending.insert(m_pending.end(), buf, buf + r);
    }
}

void FakeHostConn::close()
{
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

SSL_CTX* FakeTlsServerContext(const std::string& certFile, const std::string& keyFile)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx && (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

SSL_CTX* FakeTlsClientContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

LnpBytes LnpMessage(unsigned char type, const LnpBytes& payload)
{
    LnpBytes m = {type, (unsigned char)(payload.size() >> 8), (unsigned char)payload.size()};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

namespace {
LnpBytes DataOn(unsigned handle, const LnpBytes& packet)
{
    LnpBytes payload = {(unsigned char)(handle >> 8), (unsigned char)handle};
    payload.insert(payload.end(), packet.begin(), packet.end());
    return LnpMessage(0x05, payload);
}
}  // namespace

LnpBytes LnpDataMessage(const LnpBytes& packet) { return DataOn(0, packet); }

LnpBytes LnpDigitalJoinOn(unsigned handle, unsigned join1Based, bool press)
{
    const unsigned j = join1Based - 1;
    return DataOn(handle, {0x03, 0x00, (unsigned char)(j & 0xFF), (unsigned char)(((j >> 8) & 0x7F) | (press ? 0x00 : 0x80))});
}

LnpBytes LnpAnalogJoinOn(unsigned handle, unsigned join1Based, unsigned value)
{
    const unsigned j = join1Based - 1;
    return DataOn(handle, {0x05, 0x14, (unsigned char)(j >> 8), (unsigned char)j, (unsigned char)(value >> 8),
                           (unsigned char)value});
}

LnpBytes LnpDigitalJoin(unsigned join1Based, bool press) { return LnpDigitalJoinOn(0, join1Based, press); }

LnpBytes LnpAnalogJoin(unsigned join1Based, unsigned value) { return LnpAnalogJoinOn(0, join1Based, value); }

bool IsLnpUpdateRequest(const LnpBytes& m)
{
    return m.size() == 8 && m[0] == 0x05 && m[5] == 0x02 && m[6] == 0x03 && m[7] == 0x00;
}

LnpBytes LnpControlPacket(unsigned subtype) { return LnpDataMessage({0x02, 0x03, (unsigned char)subtype}); }

LnpBytes LnpV2ConfigString(const std::string& text)
{
    // Laid out in place: GCC 12 misreads an insert behind a fixed start as
    // an overrun.
    LnpBytes p(5 + text.size(), 0x00);
    p[0] = (unsigned char)(text.size() + 4);
    p[1] = 0x1C;
    p[2] = 0x05;
    std::copy(text.begin(), text.end(), p.begin() + 5);
    return LnpDataMessage(p);
}
