// The transport base (shared read, empty-read rule), the socket transports on
// loopback, the registry and the byte helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "base/Comm.h"
#include "base/CommHooks.h"
#include "base/CommTCP.h"
#include "base/CommUDP.h"
#include "base/Shell.h"
#include "base/SockUtil.h"
#include "tests/support/NetNs.h"

namespace {

// ---- loopback peers

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A socket of the type bound to addr:0 (listening for TCP); its port in *port.
int BoundSocket(int type, in_addr_t addr, int* port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = Loopback(0);
    a.sin_addr.s_addr = addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    if (type == SOCK_STREAM)
        listen(fd, 5);
    *port = PortOf(fd);
    return fd;
}

std::string RecvText(int fd, sockaddr_in* from = nullptr)
{
    if (WaitFdReadable(fd, 3000) != 1)
        return "<nothing>";
    char buf[256];
    socklen_t len = sizeof(sockaddr_in);
    sockaddr_in f{};
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (from != nullptr)
        *from = f;
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

// A TCP listener on loopback, with tcp aimed at it; the listener.
int AimAtListener(CCommTCP& tcp, const char* host = "127.0.0.1")
{
    int port = 0;
    int listener = BoundSocket(SOCK_STREAM, htonl(INADDR_LOOPBACK), &port);
    tcp.m_strHost = host;
    tcp.m_nTcpPort = port;
    return listener;
}

// Aims udp at remotePort of host, from localPort (0: any).
void AimUdp(CCommUDP& udp, const char* host, int remotePort, int localPort = 0)
{
    udp.m_strHost = host;
    udp.m_nRemotePort = remotePort;
    udp.m_nLocalPort = localPort;
}

// ---- a transport whose raw reads follow a script

class ScriptedComm : public CComm {
public:
    int ReadRaw(int, int, char* buffer, int size) override
    {
        ++m_nCalls;
        if (m_script.empty())
            return -1;
        int n = m_script.front();
        m_script.pop_front();
        for (int i = 0; i < n && i < size; ++i)
            buffer[i] = 'a';
        return n;
    }
    int Close(int, int) override
    {
        ++m_nCloses;
        return 1;
    }
    std::deque<int> m_script;
    int m_nCalls = 0;
    int m_nCloses = 0;
};

}  // namespace

// ---- shared read

TEST(CommRead, ReadsOnceOrUntilNoData)
{
    struct Case {
        const char* name;
        int untilNoData;
        std::deque<int> script;
        int size;
        int result;
        int calls;
    };
    const Case cases[] = {
        {"one raw read", 0, {5, 7}, 64, 5, 1},
        {"until a read brings nothing", 1, {5, 7, -1, 9}, 64, 12, 3},
        {"until the buffer is full", 1, {5, 7, 3}, 12, 12, 2},
        {"a zero read stops", 1, {5, 0, 4}, 64, 5, 2},
        {"nothing there is 0, never negative", 1, {-1}, 64, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedComm comm;
        comm.m_bReadUntilNoData = c.untilNoData;
        comm.m_script = c.script;
        char buf[64];
        EXPECT_EQ(c.result, comm.Read(0, 0, buf, c.size));
        EXPECT_EQ(c.calls, comm.m_nCalls);
    }
}

TEST(CommRead, The102ndEmptyReadInARowClosesTheTransport)
{
    ScriptedComm comm;
    char buf[16];
    // 50 empty reads, one with data (the count starts again), 101 empty.
    comm.m_script.assign(50, -1);
    comm.m_script.push_back(3);
    comm.m_script.insert(comm.m_script.end(), 101, 0);
    for (int i = 0; i < 152; ++i)
        comm.Read(0, 0, buf, sizeof buf);
    EXPECT_EQ(0, comm.m_nCloses);
    comm.Read(0, 0, buf, sizeof buf);  // the 102nd in a row
    EXPECT_EQ(1, comm.m_nCloses);
    EXPECT_EQ(0, comm.m_nEmptyReads);
}

// ---- TCP client

namespace {
// The application's resolver as this test plays it: one known name, any
// other text is taken as an address.
int ResolveLocalhost(const char* host, CMyString& ip)
{
    ip = std::string(host) == "localhost" ? "127.0.0.1" : host;
    return 0;
}
}  // namespace

TEST(CommTcp, ConnectsWritesReadsAndCloses)
{
    static const CommHooks resolver = {nullptr, nullptr, ResolveLocalhost};
    Comm_SetHooks(&resolver);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        CCommTCP tcp;
        int listener = AimAtListener(tcp, host);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(1, tcp.Open(0, 0));
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);

        EXPECT_EQ(5, tcp.Write(0, 0, "hello", 5));
        EXPECT_EQ("hello", RecvText(peer));
        ASSERT_EQ(5, send(peer, "world", 5, MSG_NOSIGNAL));
        char buf[16];
        EXPECT_EQ(5, tcp.Read(0, 0, buf, sizeof buf));
        EXPECT_EQ("world", std::string(buf, 5));

        EXPECT_EQ(1, tcp.Close(0, 0));
        EXPECT_EQ(-1, tcp.m_fd);
        EXPECT_EQ("", RecvText(peer));  // the peer sees the end
        close(peer);
        close(listener);
    }
    Comm_SetHooks(nullptr);
}

TEST(CommTcp, ARefusedConnectionDoesNotOpen)
{
    CCommTCP tcp;
    int holder = AimAtListener(tcp);
    ASSERT_GE(holder, 0);
    close(holder);  // nobody listens there now
    EXPECT_EQ(0, tcp.Open(0, 0));
    EXPECT_EQ(-1, tcp.m_fd);
    EXPECT_EQ(0, tcp.Write(0, 0, "x", 1));
}

TEST(CommTcp, TheSeventhEmptyReadInARowEndsTheConnection)
{
    CCommTCP tcp;
    int listener = AimAtListener(tcp);
    ASSERT_EQ(1, tcp.Open(0, 0));
    close(accept(listener, nullptr, nullptr));  // the peer goes away at once
    char buf[16];
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(0, tcp.Read(0, 0, buf, sizeof buf)) << "read " << i;
        EXPECT_GE(tcp.m_fd, 0) << "read " << i;
    }
    EXPECT_EQ(0, tcp.Read(0, 0, buf, sizeof buf));
    EXPECT_EQ(-1, tcp.m_fd);
    close(listener);
}

TEST(CommTcp, AFailedWriteClosesTheConnection)
{
    CCommTCP tcp;
    int listener = AimAtListener(tcp);
    ASSERT_EQ(1, tcp.Open(0, 0));
    close(accept(listener, nullptr, nullptr));
    close(listener);  // nothing to reconnect to either
    int lastResult = 1;
    for (int i = 0; i < 5 && tcp.m_fd >= 0; ++i) {
        lastResult = tcp.Write(0, 0, "data", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(-1, tcp.m_fd);
    EXPECT_LE(lastResult, 0);
}

// ---- TCP server for one client

TEST(CommTcpSvr, TakesTheNewestClientAndStopsListeningOnClose)
{
    CCommTCPSvr svr;
    svr.m_nListeningPort = 0;  // the system picks one
    EXPECT_EQ(0, svr.Open(0, 0));  // starts listening, nobody yet
    for (int i = 0; i < 2000 && svr.GetBoundPort() == 0; ++i)
        SleepMs(1);
    int port = svr.GetBoundPort();
    ASSERT_GT(port, 0);

    auto connectTo = [port] {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(port);
        return connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? c : (close(c), -1);
    };
    int first = connectTo();
    ASSERT_GE(first, 0);
    for (int i = 0; i < 2000 && svr.Open(0, 0) == 0; ++i)
        SleepMs(1);
    ASSERT_EQ(4, svr.Write(0, 0, "one!", 4));
    EXPECT_EQ("one!", RecvText(first));

    int second = connectTo();
    ASSERT_GE(second, 0);
    // The newer connection replaces the active one once the server takes it.
    for (int i = 0; i < 2000 && svr.m_fdPending < 0; ++i)
        SleepMs(1);
    ASSERT_EQ(1, svr.Open(0, 0));
    ASSERT_EQ(4, svr.Write(0, 0, "two!", 4));
    EXPECT_EQ("two!", RecvText(second));
    EXPECT_EQ("", RecvText(first));  // closed by the server
    ASSERT_EQ(3, send(second, "abc", 3, MSG_NOSIGNAL));
    char buf[8];
    EXPECT_EQ(3, svr.ReadRaw(0, 0, buf, sizeof buf));

    EXPECT_EQ(1, svr.Close(0, 0));
    EXPECT_EQ(0, svr.m_bAcceptRunning.load());
    EXPECT_EQ(-1, svr.m_fd.load());
    EXPECT_LT(connectTo(), 0);
    close(first);
    close(second);
}

// ---- UDP

TEST(CommUdp, SendsToItsPeerAndReadsAnswersFromAnySender)
{
    int rport = 0;
    int receiver = BoundSocket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), &rport);
    ASSERT_GE(receiver, 0);
    CCommUDP udp;
    AimUdp(udp, "127.0.0.1", rport);
    EXPECT_EQ(4, udp.Write(0, 0, "ping", 4));
    sockaddr_in from{};
    EXPECT_EQ("ping", RecvText(receiver, &from));

    // Someone else answers: Read returns it and notes the sender.
    int oport = 0;
    int other = BoundSocket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), &oport);
    ASSERT_EQ(4, sendto(other, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from));
    char buf[16];
    EXPECT_EQ(4, udp.Read(0, 0, buf, sizeof buf));
    EXPECT_EQ("pong", std::string(buf, 4));
    EXPECT_EQ(oport, ntohs(udp.m_addrFrom.sin_port));

    // Writes still go to the peer.
    EXPECT_EQ(3, udp.Write(0, 0, "ack", 3));
    EXPECT_EQ("ack", RecvText(receiver));
    // A datagram longer than the buffer is cut to it.
    ASSERT_EQ(10, sendto(other, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&from), sizeof from));
    EXPECT_EQ(4, udp.ReadRaw(0, 0, buf, 4));
    close(other);
    close(receiver);
}

TEST(CommUdp, OpensEvenWhenTheMulticastInterfaceCannotBeSet)
{
    REQUIRE_PRIVATE_NETNS();  // only loopback: there is no eth0
    int rport = 0;
    int receiver = BoundSocket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), &rport);
    CCommUDP udp;
    AimUdp(udp, "127.0.0.1", rport);
    ASSERT_EQ(1, udp.Open(0, 0));
    EXPECT_EQ(2, udp.Write(0, 0, "hi", 2));
    EXPECT_EQ("hi", RecvText(receiver));
    close(receiver);
}

TEST(CommUdp, AllZeroHostBroadcastsTo255)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceLan());
    ASSERT_EQ(0, RunShell("ip route add default dev br-lan"));
    int rport = 0;
    int receiver = BoundSocket(SOCK_DGRAM, htonl(INADDR_ANY), &rport);
    CCommUDP udp;
    AimUdp(udp, "0.0.0.0", rport);
    ASSERT_EQ(1, udp.Open(0, 0));
    EXPECT_EQ(htonl(INADDR_BROADCAST), udp.m_addrDest.sin_addr.s_addr);
    EXPECT_EQ(rport, ntohs(udp.m_addrDest.sin_port));
    EXPECT_EQ(5, udp.Write(0, 0, "beacn", 5));
    EXPECT_EQ("beacn", RecvText(receiver));
    close(receiver);
}

TEST(CommUdp, ATakenLocalPortStillOpensAndSendsFromAnotherPort)
{
    int taken = 0;
    int holder = BoundSocket(SOCK_DGRAM, htonl(INADDR_ANY), &taken);  // no address reuse
    int rport = 0;
    int receiver = BoundSocket(SOCK_DGRAM, htonl(INADDR_LOOPBACK), &rport);
    CCommUDP udp;
    AimUdp(udp, "127.0.0.1", rport, taken);
    ASSERT_EQ(1, udp.Open(0, 0));
    EXPECT_EQ(2, udp.Write(0, 0, "up", 2));
    sockaddr_in from{};
    EXPECT_EQ("up", RecvText(receiver, &from));
    EXPECT_NE(taken, ntohs(from.sin_port));
    close(holder);
    close(receiver);
}

TEST(CommUdp, AHostThatIsNoAddressDoesNotOpen)
{
    CCommUDP udp;
    udp.m_strHost = "display.example";
    udp.m_nRemotePort = 9;
    EXPECT_EQ(0, udp.Open(0, 0));
    EXPECT_EQ(0, udp.Write(0, 0, "x", 1));
    EXPECT_EQ(-1, udp.m_fd);
}

// ---- registry

namespace {
int g_nDeleted = 0;
class CountedComm : public ScriptedComm {
public:
    ~CountedComm() override { ++g_nDeleted; }
};
}  // namespace

TEST(CommRegistry, FindsClosesAndDeletesRegisteredTransports)
{
    g_nDeleted = 0;
    CountedComm* a = new CountedComm;
    CountedComm* b = new CountedComm;
    g_mapComm.SetAt("1", a);
    g_mapComm.SetAt("7", b);
    EXPECT_EQ(a, FindComm(1));
    EXPECT_EQ(b, FindComm(7));
    EXPECT_EQ(nullptr, FindComm(3));
    CloseAllComms();
    EXPECT_EQ(1, a->m_nCloses);
    EXPECT_EQ(1, b->m_nCloses);
    DeleteAllComms();
    EXPECT_EQ(2, g_nDeleted);
    EXPECT_EQ(nullptr, FindComm(1));
}

// ---- byte helpers

TEST(CommBytes, FindHelpers)
{
    const unsigned char buf[] = {'a', 'b', 'c', 'a', 'b', 'd'};
    const unsigned char ab[] = {'a', 'b'};
    const unsigned char abd[] = {'a', 'b', 'd'};
    const unsigned char none[] = {'x', 'y'};
    const unsigned char longer[] = {'a', 'b', 'c', 'a', 'b', 'd', 'e'};
    struct Case {
        const char* name;
        const unsigned char* pattern;
        int len;
        int forward;  // index FindBytes gives, -1 for NULL
        int reverse;  // index FindBytesReverse gives
    };
    const Case cases[] = {
        {"twice: the second", ab, 2, 3, 3},
        {"at the very end", abd, 3, 3, 3},
        {"absent", none, 2, -1, -1},
        {"longer than the buffer", longer, 7, -1, -1},
        {"empty pattern", ab, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned char* f = FindBytes(buf, 6, c.pattern, c.len);
        const unsigned char* r = FindBytesReverse(buf, 6, c.pattern, c.len);
        EXPECT_EQ(c.forward, f ? static_cast<int>(f - buf) : -1);
        EXPECT_EQ(c.reverse, r ? static_cast<int>(r - buf) : -1);
    }
    EXPECT_EQ(buf + 2, FindByte(buf, 6, 'c'));
    EXPECT_EQ(nullptr, FindByte(buf, 6, 'z'));
    EXPECT_EQ(nullptr, FindByte(buf, 2, 'c'));
    unsigned char out[6] = {};
    EXPECT_EQ(0, CopyBytes(buf, out, 6));
    EXPECT_EQ(0, memcmp(buf, out, 6));
}
