// TLS 1.2 on the control-system link against the openssl command-line
// server, with a CA made for the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "LinkTestUtil.h"
#include "base/DeviceRoot.h"
#include "link/LinkTls.h"
#include "link/LnpTls.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/FakeHostConn.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Trickle.h"
#include "tests/support/WaitUntil.h"

namespace {
const char* kAddr = "127.1.0.1";
const int kPort = 41796;

void UseControlSystem(const char* addr, int verify)
{
    LnpSetControlSysAddress(addr);
    controlSysIpNetLong = inet_addr(addr);
    OEM_Set_ControlSys_SSLOn(1);
    OEM_Set_ControlSys_VerifyPeer(verify);
    OEM_Set_ControlSys_SecurePort(kPort);
}

// Claims the client descriptor and connects it the client link's way;
// the connect result.
int Connect()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ACTIVE_SOCKET_DESC* d = example_Create_HostDataStruct(eHOST_CONTROLSYS, s);
    const int r = example_connectServer(eHOST_CONTROLSYS, d, s);
    if (r == -2)
        d->Socket = -1;  // the connect closed it already
    if (r == 0)
        d->SSLOn = 1;
    return r;
}
}  // namespace

TEST(LnpTls, ClientChecksChainAndNameOnlyWhenAsked)
{
    REQUIRE_PRIVATE_NETNS();
    TempRoot root("tls");
    root.touch("/root/lnp_debug_error");
    TestCa ca("Right CA"), other("Other CA");
    ASSERT_TRUE(ca.ok() && other.ok());
    const std::string good = ca.issue("cs", std::string("IP:") + kAddr);
    const std::string misnamed = ca.issue("elsewhere", "IP:127.1.0.9,DNS:elsewhere");
    const std::string foreign = other.issue("foreign", std::string("IP:") + kAddr);
    ASSERT_FALSE(good.empty() || misnamed.empty() || foreign.empty());
    ASSERT_TRUE(ca.installHashed(DevicePath(LNP_CLIENT_CA_DIR)));

    struct Case {
        const char* name;
        std::string cert;
        int verify;
        bool accepted;
    } cases[] = {
        {"right CA and name", good, 1, true},
        {"wrong CA", foreign, 1, false},
        {"wrong name", misnamed, 1, false},
        {"verify off takes any", foreign, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSslPeer server("s_server -tls1_2 -accept " + std::string(kAddr) + ":" + std::to_string(kPort) +
                           " -cert '" + c.cert + ".pem' -key '" + c.cert + ".key'");
        ASSERT_TRUE(server.waitForOutput("ACCEPT", 5000)) << server.output();
        UseControlSystem(kAddr, c.verify);
        const int r = Connect();
        EXPECT_EQ(r == 0, c.accepted) << r << server.output();
        if (r == 0) {
            // Bytes flow through the session: the server prints what it reads.
            const Bytes hello = {0x05, 0x00, 0x05, 'H', 'E', 'L', 'L', 'O'};
            EXPECT_EQ(OEM_SendToHost(eHOST_CONTROLSYS, &ClientSocketDesc, hello.data(), 8), 8);
            EXPECT_TRUE(server.waitForOutput("HELLO", 3000)) << server.output();
        }
        example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, &ClientSocketDesc);
    }
}

TEST(LnpTls, ClientContextNeedsTheCaDirectoryOnlyWithVerify)
{
    TempRoot root("tlsctx");
    OEM_Set_ControlSys_VerifyPeer(1);
    EXPECT_EQ(InitClientCTX(), nullptr);  // no CA directory
    root.write("/etc/ssl/certs/cs/.keep", "");
    root.touch("/etc/ssl/certs/cs/x");
    OEM_Set_ControlSys_VerifyPeer(0);
    SSL_CTX* ctx = InitClientCTX();
    ASSERT_NE(ctx, nullptr);
    // Pinned to TLS 1.2.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
    SSL_CTX_free(ctx);
}

TEST(LnpTls, LoadCertificatesRefusesAKeyOfAnotherCertificate)
{
    TestCa ca;
    ASSERT_TRUE(ca.ok());
    const std::string a = ca.issue("a", "DNS:a"), b = ca.issue("b", "DNS:b");
    ASSERT_FALSE(a.empty() || b.empty());
    SSL_CTX* ctx = InitServerCTX();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(LoadCertificates(ctx, (a + ".pem").c_str(), (b + ".key").c_str()), 0);
    EXPECT_EQ(LoadCertificates(ctx, (a + ".both").c_str(), (a + ".both").c_str()), 1);
    SSL_CTX_free(ctx);
}

TEST(LnpTls, ASilentPeerCannotHoldTheHandshake)
{
    REQUIRE_PRIVATE_NETNS();
    TempRoot root("tlssilent");
    g_lnpTimings.handshakeTimeoutMs = 300;
    // A listener that accepts (in the kernel) and never says a word.
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    ASSERT_EQ(bind(ls, (struct sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    UseControlSystem(kAddr, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(Connect(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, &ClientSocketDesc);
    close(ls);
}

// A session in a renegotiation (a client context of the test's own, which
// does not refuse it as the links' contexts do) reads the peer's handshake
// before each write; the peer sends a handshake record of 16 KB a byte at a
// time, each byte well within the send wait. The write has one send wait
// (the real one, 2 s) for the whole message and then fails, however often
// the peer's bytes come.
TEST(LnpTls, AWriteHasOneSendWaitHoweverThePeerTricklesItsHandshake)
{
    TempRoot root("tlstrickle");
    ASSERT_EQ(g_lnpTimings.sendWaitMs, 2000);
    TestCa ca;
    const std::string cert = ca.issue("peer", "IP:127.0.0.1");
    ASSERT_TRUE(ca.ok());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    SSL_CTX* peerCtx = FakeTlsServerContext(cert + ".pem", cert + ".key");
    ASSERT_TRUE(peerCtx);
    FakeHostConn peer;
    auto accepted = std::async(std::launch::async, [&] { return peer.attach(sv[1], peerCtx, true); });
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_TRUE(ctx);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    ASSERT_TRUE(ssl && SSL_set_fd(ssl, sv[0]) == 1);
    ASSERT_EQ(lnp_tls_handshake(ssl, sv[0], false, 5000), 1);
    ASSERT_TRUE(accepted.get());
    ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL, 0) | O_NONBLOCK), 0);  // as a link's socket

    ASSERT_TRUE(peer.startRenegotiation());
    unsigned char in[64];
    ASSERT_TRUE(WaitUntil([&] { return LnpTlsRead(ssl, in, sizeof in) == 0 && SSL_renegotiate_pending(ssl) == 1; }, 5000));
    ASSERT_TRUE(peer.sendRaw({0x16, 0x03, 0x03, 0x40, 0x00}));
    Trickle trickle([&peer](const LnpBytes& b) { return peer.sendRaw(b); }, LnpBytes(0x4000, 0x00),
                    std::chrono::milliseconds(500));
    const LnpBytes msg = LnpDigitalJoin(1, true);
    int written = 0;
    BoundedThread write("the write", 60, [&] { written = LnpTlsWrite(ssl, sv[0], msg.data(), (int)msg.size()); });
    // Bound with room for a loaded machine: the trickle lasts 8192 seconds.
    EXPECT_TRUE(WaitUntil([&] { return write.done(); }, 3 * g_lnpTimings.sendWaitMs));
    trickle.stop();
    write.finish();
    EXPECT_LT(written, 0);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(sv[0]);
    peer.close();
    SSL_CTX_free(peerCtx);
}

// The server's handshake with the error log on: the information callback's
// lines and each retry's "SSL_accept: (<code>)" (the handshake waiting for
// the host), every one on a line of its own; the callback's line after a
// retry starts its own.
TEST(LnpTls, ServerHandshakeLinesEachEndTheirLine)
{
    TempRoot root("tlslines");
    root.touch("/root/lnp_debug_error");
    TestCa ca;
    ASSERT_TRUE(ca.ok());
    const std::string cert = ca.issue("device", "DNS:device");
    ASSERT_FALSE(cert.empty());
    root.touch(LNP_SERVER_CERT_FILE);
    ASSERT_TRUE(RunQuiet("cp '" + cert + ".both' '" + DevicePath(LNP_SERVER_CERT_FILE) + "'"));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The host's side of the handshake (on a blocking socket) starts once the
    // server has found nothing to read and said so: its first retry.
    std::thread host;
    const auto startHost = [&host, fd = sv[1]] {
        if (!host.joinable())
            host = std::thread([fd] {
                SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
                SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
                if (ssl && SSL_set_fd(ssl, fd) == 1)
                    SSL_connect(ssl);
                SSL_free(ssl);
                SSL_CTX_free(ctx);
            });
        return true;
    };
    LnpServerTls tls;
    StdoutCapture out;
    const bool accepted = LnpServerTlsAccept(tls, sv[0], startHost);
    if (host.joinable())
        host.join();
    if (accepted) {
        LnpServerTlsFree(tls);
        close(sv[0]);
    }
    close(sv[1]);
    const std::string text = out.text();
    EXPECT_TRUE(accepted) << text;
    size_t retries = 0;
    for (size_t at = text.find("SSL_accept: ("); at != std::string::npos; at = text.find("SSL_accept: (", at + 1)) {
        ++retries;
        const size_t paren = text.find(')', at);
        ASSERT_NE(paren, std::string::npos) << text;
        EXPECT_EQ(text.compare(paren + 1, 1, "\n"), 0) << text;
    }
    EXPECT_GT(retries, 0u) << text;
}
