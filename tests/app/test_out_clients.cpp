// Outbound clients against loopback peers in a namespace of the test's own,
// with a display simulator as the serial line: the raw TCP client both ways
// and across an address change, its retry pace on a refused port, the
// dispatch side that never connects, the beacon, and the UDP client's search
// answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/AppServices.h"
#include "app/Project.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "support/DisplaySimulator.h"
#include "support/ManualClock.h"
#include "support/NetNs.h"
#include "support/StdoutCapture.h"
#include "tests/support/AppTestRoot.h"
#include "tests/support/MyStringText.h"

namespace {
constexpr int kClientWaitMs = 20000;
constexpr int kServerPort = 15000;
const char kBeaconHead[] = "AMXB<-SDKClass=Monitor><-Make=KDM><-GUID=KDM_LCD><-Model=";

sockaddr_in Address(const std::string& ip, int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A bound socket of the given type on ip:port (TCP ones listen).
int Bound(int type, const std::string& ip, int port)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(s, 5) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

bool Readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

int AcceptWithin(int listener, int ms)
{
    return Readable(listener, ms) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

// Exactly n bytes from fd, or what came before ms passed without more.
std::string ReadN(int fd, size_t n, int ms)
{
    std::string out;
    char b[1024];
    while (out.size() < n && Readable(fd, ms)) {
        ssize_t r = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(b, static_cast<size_t>(r));
    }
    return out;
}

// Whether the peer of fd ends the connection within ms.
bool ClosedWithin(int fd, int ms)
{
    char c;
    return Readable(fd, ms) && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// TCP connections this namespace has begun (each connect() counts once).
long ActiveOpens()
{
    std::ifstream f("/proc/self/net/snmp");
    std::string names, values;
    while (std::getline(f, names) && std::getline(f, values)) {
        if (names.compare(0, 4, "Tcp:") != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ActiveOpens")
                return std::stol(value);
    }
    return -1;
}

class OutClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(root.ok());
        root.Fixture("ifconfig", BusyBoxListing());
        ASSERT_TRUE(display.Ok());
        ASSERT_TRUE(display.LinkAs(DevicePath("/dev/ttyS0")));
        project = new CProject();
        g_pProject = project;
        project->m_nServerPort = kServerPort;
        project->SetText(&CProject::m_strServerIp, "127.0.0.1");
    }
    void TearDown() override
    {
        g_bQuit = 1;
        if (thread.joinable())
            thread.join();
        g_bQuit = 0;
        for (int fd : fds)
            close(fd);
        g_pProject = nullptr;
        delete project;
    }
    COutLintClient& Run(int index, int serviceBit)
    {
        COutLintClient& c = project->m_aOutClient[index];
        c.m_bUdpMode = index == 2;
        project->m_nServiceMask |= serviceBit;
        thread = std::thread([&c] { c.Run(); });
        return c;
    }
    int Keep(int fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // A server on the configured address and the raw TCP client's
    // connection to it, accepted: the connection (-1 when none came), the
    // listener in *server.
    int ConnectedClient(int* server)
    {
        *server = Keep(Bound(SOCK_STREAM, "127.0.0.1", kServerPort));
        if (*server < 0)
            return -1;
        Run(0, SVC_TCPCLIENT);
        return Keep(AcceptWithin(*server, kClientWaitMs));
    }
    // Client #3 set up to talk with a UDP peer on peerPort from localPort;
    // the peer's socket (-1 when it could not be bound).
    int UdpPeer(int peerPort, int localPort)
    {
        COutLintClient& c = project->m_aOutClient[2];
        c.m_udp.m_strHost = "127.0.0.1";
        c.m_udp.m_nRemotePort = peerPort;
        c.m_udp.m_nLocalPort = localPort;
        c.m_bReopen = 1;
        return Keep(Bound(SOCK_DGRAM, "127.0.0.1", peerPort));
    }
    std::string Beacon() const
    {
        return std::string(kBeaconHead) + "LMX2><-UUID=" + MyStringText(project->m_strMac) + ">\r";
    }

    AppTestRoot root;
    DisplaySimulator display;
    CProject* project = nullptr;
    std::thread thread;
    std::vector<int> fds;
};

TEST_F(OutClients, TheTcpClientCarriesBothWaysAndFollowsANewAddress)
{
    int first = Keep(Bound(SOCK_STREAM, "127.0.0.1", kServerPort));
    int second = Keep(Bound(SOCK_STREAM, "127.0.0.2", kServerPort));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    COutLintClient& c = Run(0, SVC_TCPCLIENT);
    int conn = Keep(AcceptWithin(first, kClientWaitMs));
    ASSERT_GE(conn, 0);

    const std::string toDisplay = "%1POWR 1\r";
    ASSERT_EQ(send(conn, toDisplay.data(), toDisplay.size(), MSG_NOSIGNAL), (ssize_t)toDisplay.size());
    ASSERT_TRUE(display.WaitForBytes(toDisplay.size(), kClientWaitMs));
    EXPECT_EQ(display.Received(), DisplaySimulator::Bytes(toDisplay.begin(), toDisplay.end()));

    const unsigned char frame[] = {0x05, 0x00, 0x02, 0x00, 0x00};
    ASSERT_TRUE(c.SendIfServiceEnabled(frame, sizeof frame));
    EXPECT_EQ(ReadN(conn, sizeof frame, kClientWaitMs), std::string(frame, frame + sizeof frame));

    // A new address closes the old connection and opens one to the new server.
    project->SetText(&CProject::m_strServerIp, "127.0.0.2");
    int moved = Keep(AcceptWithin(second, kClientWaitMs));
    ASSERT_GE(moved, 0);
    EXPECT_EQ(ReadN(conn, 1, kClientWaitMs), "");  // the old server sees the end
    // The client takes the connection once its connect returns (a frame
    // before that is not sent).
    bool sent = false;
    for (int waited = 0; !sent && waited < kClientWaitMs; waited += 5) {
        sent = c.SendIfServiceEnabled(frame, sizeof frame);
        if (!sent)
            usleep(5000);
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(ReadN(moved, sizeof frame, kClientWaitMs), std::string(frame, frame + sizeof frame));
}

TEST_F(OutClients, ARefusedServerIsTriedOncePerPause)
{
    ManualClock clock;
    Run(0, SVC_TCPCLIENT);  // nothing listens on the server port
    ASSERT_TRUE(clock.WaitForSleepers(1));
    long before = ActiveOpens();
    ASSERT_GE(before, 0);
    for (int pause = 0; pause < 3; ++pause) {
        clock.Advance(1000);
        ASSERT_TRUE(clock.WaitForSleepers(1));
        long now = ActiveOpens();
        EXPECT_EQ(now - before, 1) << pause;
        before = now;
    }
}

TEST_F(OutClients, TheDispatchSideNeverConnects)
{
    int server = Keep(Bound(SOCK_STREAM, "127.0.0.1", kServerPort));
    ASSERT_GE(server, 0);
    project->m_nServiceMask = SVC_TCPCLIENT;
    long before = ActiveOpens();
    const unsigned char frame[] = {0x05, 0x00, 0x02, 0x00, 0x00};
    // Not connected: the frame goes nowhere and nothing waits for a peer.
    EXPECT_FALSE(project->m_aOutClient[0].SendIfServiceEnabled(frame, sizeof frame));
    EXPECT_EQ(ActiveOpens(), before);
    EXPECT_FALSE(Readable(server, 0));
}

TEST_F(OutClients, TheBeaconGoesOutEvery40SecondsByteForByte)
{
    ManualClock clock;
    int server = -1;
    int conn = ConnectedClient(&server);
    ASSERT_GE(conn, 0);
    ASSERT_FALSE(MyStringText(project->m_strMac).empty());
    for (int round = 0; round < 2; ++round) {
        clock.Advance(40000);
        EXPECT_EQ(ReadN(conn, Beacon().size(), kClientWaitMs), Beacon()) << round;
    }
}

TEST_F(OutClients, TheUdpClientAnswersASearchAndPassesTheRestToTheDisplay)
{
    const int peerPort = 19131, localPort = 19132;
    int peer = UdpPeer(peerPort, localPort);
    ASSERT_GE(peer, 0);
    Run(2, SVC_AMX);

    sockaddr_in to = Address("127.0.0.1", localPort);
    auto datagram = [&](const std::string& text) {
        return sendto(peer, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(text.size());
    };
    // The client binds its port when its thread opens the transport: search
    // until it answers.
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        ASSERT_TRUE(datagram("%2SRCH\r"));
        char b[256];
        if (Readable(peer, 200)) {
            ssize_t n = recv(peer, b, sizeof b, 0);
            answer.assign(b, n > 0 ? static_cast<size_t>(n) : 0);
        }
    }
    EXPECT_EQ(answer, "%2ACKN=00:1A:2B:3C:4D:5E\r");

    const std::string other = "%1POWR ?\r";
    ASSERT_TRUE(datagram(other));
    ASSERT_TRUE(display.WaitForBytes(other.size(), kClientWaitMs));
    EXPECT_EQ(display.Received(), DisplaySimulator::Bytes(other.begin(), other.end()));
}

// A search arriving at the raw TCP client is display traffic like any other:
// it goes to the serial port, and nothing answers the server.
TEST_F(OutClients, ASearchAtTheTcpClientGoesToTheDisplay)
{
    int server = -1;
    int conn = ConnectedClient(&server);
    ASSERT_GE(conn, 0);
    const std::string search = "%2SRCH\r";
    ASSERT_EQ(send(conn, search.data(), search.size(), MSG_NOSIGNAL), (ssize_t)search.size());
    ASSERT_TRUE(display.WaitForBytes(search.size(), kClientWaitMs));
    EXPECT_EQ(display.Received(), DisplaySimulator::Bytes(search.begin(), search.end()));
    EXPECT_FALSE(Readable(conn, 0)) << "the search was answered";
}

// A silent server: the twelfth empty read in a row ends the connection, and
// the client connects again after its pause.
TEST_F(OutClients, TwelveEmptyReadsEndTheTcpConnectionAndItComesBack)
{
    ManualClock clock;  // stands still: no beacon resets the count
    root.write("/root/lnp_debug", "");
    int server = Keep(Bound(SOCK_STREAM, "127.0.0.1", kServerPort));
    ASSERT_GE(server, 0);
    StdoutCapture out;
    Run(0, SVC_TCPCLIENT);
    int conn = Keep(AcceptWithin(server, kClientWaitMs));
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(ClosedWithin(conn, 60000));  // twelve reads of up to 2 s each
    ASSERT_TRUE(clock.WaitForSleepers(1));   // the pause after the connection
    std::string counts;
    std::istringstream lines(out.sofar());
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 13, "nNoDataCount=") == 0)
            counts += line.substr(13) + " ";
    EXPECT_EQ(counts, "0 1 2 3 4 5 6 7 8 9 10 11 ");
    clock.Advance(1000);
    EXPECT_GE(Keep(AcceptWithin(server, kClientWaitMs)), 0);
}

// With network control off the raw TCP client closes its connection and
// neither connects nor reads until it is on again.
TEST_F(OutClients, NetworkControlOffStopsTheTcpClient)
{
    ManualClock clock;
    int server = -1;
    int conn = ConnectedClient(&server);
    ASSERT_GE(conn, 0);
    project->m_bNetControl = 0;
    EXPECT_TRUE(ClosedWithin(conn, kClientWaitMs));  // after its current read
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const long opens = ActiveOpens();
    for (int second = 0; second < 45; ++second) {  // past a beacon's time
        clock.Advance(1000);
        ASSERT_TRUE(clock.WaitForSleepers(1));
    }
    EXPECT_EQ(ActiveOpens(), opens);
    EXPECT_FALSE(Readable(server, 0));
    project->m_bNetControl = 1;
    clock.Advance(1000);
    EXPECT_GE(Keep(AcceptWithin(server, kClientWaitMs)), 0);
}

// With network control off the UDP client sends no beacon and reads
// nothing; back on, the overdue beacon goes out.
TEST_F(OutClients, NetworkControlOffStopsTheUdpClient)
{
    ManualClock clock;
    const int peerPort = 19131, localPort = 19132;
    int peer = UdpPeer(peerPort, localPort);
    ASSERT_GE(peer, 0);
    project->m_bNetControl = 0;
    Run(2, SVC_AMX);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const sockaddr_in to = Address("127.0.0.1", localPort);
    const std::string toDisplay = "%1POWR ?\r";
    for (int second = 0; second < 45; ++second) {
        sendto(peer, toDisplay.data(), toDisplay.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        clock.Advance(1000);
        ASSERT_TRUE(clock.WaitForSleepers(1));
    }
    EXPECT_FALSE(Readable(peer, 0)) << "a beacon went out";
    project->m_bNetControl = 1;
    clock.Advance(1000);
    ASSERT_TRUE(Readable(peer, kClientWaitMs));
    char b[512];
    const ssize_t n = recv(peer, b, sizeof b, 0);
    EXPECT_EQ(std::string(b, n > 0 ? static_cast<size_t>(n) : 0), Beacon());
    EXPECT_TRUE(display.Received().empty());
}
}  // namespace
