#include "tests/support/FakeHostConn.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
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

bool FakeHostConn::sendRaw(const LnpBytes& bytes)
{
    size_t done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        struct pollfd p = {m_fd, POLLOUT, 0};
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        poll(&p, 1, 50);
    }
    return done == bytes.size();
}

namespace {
// The TLS 1.2 key block of a session: the PRF of its master secret over
// "key expansion" and the server's and client's randoms, len bytes.
bool KeyBlock(SSL* ssl, const EVP_MD* md, unsigned char* out, size_t len)
{
    unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
    const size_t masterLen = SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof(master));
    unsigned char seed[13 + 2 * SSL3_RANDOM_SIZE];
    memcpy(seed, "key expansion", 13);
    SSL_get_server_random(ssl, seed + 13, SSL3_RANDOM_SIZE);
    SSL_get_client_random(ssl, seed + 13 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE);
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_TLS1_PRF, nullptr);
    const bool ok = kdf && EVP_PKEY_derive_init(kdf) > 0 && EVP_PKEY_CTX_set_tls1_prf_md(kdf, md) > 0 &&
                    EVP_PKEY_CTX_set1_tls1_prf_secret(kdf, master, (int)masterLen) > 0 &&
                    EVP_PKEY_CTX_add1_tls1_prf_seed(kdf, seed, (int)sizeof(seed)) > 0 &&
                    EVP_PKEY_derive(kdf, out, &len) > 0;
    EVP_PKEY_CTX_free(kdf);
    return ok;
}
}  // namespace

LnpBytes FakeHostConn::sealedRecord(unsigned char type, const LnpBytes& payload, uint64_t seq)
{
    const SSL_CIPHER* suite = m_ssl ? SSL_get_current_cipher(m_ssl) : nullptr;
    const EVP_CIPHER* aead = suite ? EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite)) : nullptr;
    if (!aead || EVP_CIPHER_mode(aead) != EVP_CIPH_GCM_MODE || SSL_version(m_ssl) != TLS1_2_VERSION)
        return {};
    // An AEAD suite has no MAC keys: the client's key, the server's, then
    // the client's and the server's 4-byte salts.
    const size_t keyLen = (size_t)EVP_CIPHER_key_length(aead);
    unsigned char block[2 * 32 + 2 * 4];
    if (keyLen > 32 || !KeyBlock(m_ssl, SSL_CIPHER_get_handshake_digest(suite), block, 2 * keyLen + 8))
        return {};
    unsigned char nonce[12];
    memcpy(nonce, block + 2 * keyLen, 4);
    unsigned char seqBytes[8];
    for (int i = 0; i < 8; ++i)
        seqBytes[i] = (unsigned char)(seq >> (56 - 8 * i));
    memcpy(nonce + 4, seqBytes, 8);  // the explicit part: the sequence number
    unsigned char aad[13];
    memcpy(aad, seqBytes, 8);
    aad[8] = type;
    aad[9] = 0x03;
    aad[10] = 0x03;
    aad[11] = (unsigned char)(payload.size() >> 8);
    aad[12] = (unsigned char)payload.size();
    const size_t bodyLen = 8 + payload.size() + 16;
    LnpBytes rec = {type, 0x03, 0x03, (unsigned char)(bodyLen >> 8), (unsigned char)bodyLen};
    rec.insert(rec.end(), seqBytes, seqBytes + 8);
    rec.resize(rec.size() + payload.size() + 16);
    unsigned char* sealed = rec.data() + 5 + 8;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = c && EVP_EncryptInit_ex(c, aead, nullptr, block, nonce) > 0 &&
                    EVP_EncryptUpdate(c, nullptr, &n, aad, (int)sizeof(aad)) > 0 &&
                    EVP_EncryptUpdate(c, sealed, &n, payload.data(), (int)payload.size()) > 0 &&
                    EVP_EncryptFinal_ex(c, sealed + n, &n) > 0 &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed + payload.size()) > 0;
    EVP_CIPHER_CTX_free(c);
    return ok ? rec : LnpBytes();
}

bool FakeHostConn::startRenegotiation()
{
    if (!m_ssl || SSL_renegotiate(m_ssl) != 1)
        return false;
    // The session reads nothing from here on: what the peer sends stays on
    // the socket, and the hello alone goes out, whatever has arrived.
    BIO* nothing = BIO_new(BIO_s_mem());
    if (!nothing)
        return false;
    BIO_set_mem_eof_return(nothing, -1);
    SSL_set0_rbio(m_ssl, nothing);
    const int r = SSL_do_handshake(m_ssl);
    return r == 1 || SSL_get_error(m_ssl, r) == SSL_ERROR_WANT_READ;
}

bool FakeHostConn::waitClosedRaw(int ms)
{
    const long long end = NowMs() + (long long)ms * WaitScale();
    while (m_fd >= 0) {
        const long long left = end - NowMs();
        struct pollfd p = {m_fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0)
            return false;
        unsigned char sink[4096];
        const ssize_t n = recv(m_fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
    }
    return false;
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
