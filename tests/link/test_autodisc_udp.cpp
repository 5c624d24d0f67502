// Auto-discovery on real UDP: the device's receive thread on 41794 in a
// network namespace of its own, a setup tool in a second namespace behind the
// veth pair (br-lan 10.99.0.2 on the device, eth0 10.99.0.1 on the tool).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Globals.h"
#include "link/AutoDiscovery.h"
#include "link/AutoDiscoverySocket.h"
#include "link/LnpPort.h"
#include "link/SdkSettings.h"
#include "support/NetNs.h"
#include "support/Recorder.h"
#include "support/WaitUntil.h"
#include "LinkTestUtil.h"

namespace {

const char* kDeviceName = "KDM-UDP-1";
const uint32_t kDeviceIp = 0x0A630002;  // 10.99.0.2
const uint32_t kToolIp = 0x0A630001;    // 10.99.0.1

// A UDP socket on 10.99.0.1:41794 in a namespace of its own: a thread enters
// a new namespace, the device's eth0 moves there, and the socket the thread
// opens keeps that namespace alive.
int OpenToolSocket(std::string* why)
{
    std::mutex m;
    std::condition_variable cv;
    pid_t tid = 0;
    bool moved = false;
    int sock = -1;
    std::thread tool([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            std::lock_guard<std::mutex> lk(m);
            tid = -1;
            cv.notify_all();
            return;
        }
        std::unique_lock<std::mutex> lk(m);
        tid = pid_t(syscall(SYS_gettid));
        cv.notify_all();
        cv.wait(lk, [&] { return moved; });
        // Commands run from this thread inherit its namespace.
        if (system("{ ip link set lo up && ip link set eth0 up && ip addr add 10.99.0.1/24 dev eth0; }"
                   " >/dev/null 2>&1") != 0)
            return;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(41794);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            sock = s;
        else
            close(s);
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return tid != 0; });
        if (tid > 0) {
            const std::string cmd = "ip link set eth0 netns " + std::to_string(tid) + " >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0)
                *why = "cannot move eth0";
        } else {
            *why = "cannot make the tool's namespace";
        }
        moved = true;
        cv.notify_all();
    }
    tool.join();
    if (sock < 0 && why->empty())
        *why = "cannot open the tool's socket";
    return sock;
}

struct ReceivedDatagram {
    std::vector<uint8_t> bytes;
    uint32_t ip = 0;
    uint16_t port = 0;
};

// The next datagram within timeoutMs (times WaitScale()); empty bytes when
// none came.
ReceivedDatagram ReceiveDatagram(int sock, int timeoutMs)
{
    ReceivedDatagram d;
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, timeoutMs * WaitScale()) != 1)
        return d;
    uint8_t buf[1024];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0)
        d.bytes.assign(buf, buf + n);
    d.ip = ntohl(from.sin_addr.s_addr);
    d.port = ntohs(from.sin_port);
    return d;
}

void SendTo(int sock, const std::vector<uint8_t>& bytes, uint32_t ip)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41794);
    to.sin_addr.s_addr = htonl(ip);
    ASSERT_EQ(sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(bytes.size()));
}

// One send of the responder through the real hook: to where, and its result.
struct ResponderSend {
    uint32_t ip = 0;
    int result = 0;
};

// What the running responder sent, in this test.
Recorder<ResponderSend> g_responderSends;

int RecordResponderSend(const uint8_t* data, int length, uint32_t ipv4, int port)
{
    const int rc = AutoDiscovery_DefaultPlatform().sendDatagramTo(data, length, ipv4, port);
    g_responderSends.add({ipv4, rc});
    return rc;
}

bool BroadcastFailed(const std::vector<ResponderSend>& sends)
{
    for (const ResponderSend& s : sends)
        if (s.ip == 0xFFFFFFFFu && s.result < 0)
            return true;
    return false;
}

std::vector<uint8_t> Packet(uint8_t type, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> d = {type, 0, 0, 0, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    for (uint8_t b : payload)
        d.push_back(b);
    return d;
}

std::vector<uint8_t> WithName(std::vector<uint8_t> head, const std::string& name)
{
    head.insert(head.end(), name.begin(), name.end());
    head.push_back(0);
    return head;
}

class AutoDiscoveryUdp : public ::testing::Test {
protected:
    // The device's own identity; sending (watched on its way), the lock, the
    // switch and the device address are the link stack's real hooks.
    static const char* HostName() { return kDeviceName; }

    void Start(bool withDefaultRoute, int enabled)
    {
        ASSERT_TRUE(AddDeviceLan());
        std::string why;
        m_tool = OpenToolSocket(&why);
        ASSERT_GE(m_tool, 0) << why;
        // The limited broadcast needs a route out of the device.
        if (withDefaultRoute) {
            ASSERT_EQ(system("ip route add default via 10.99.0.1 dev br-lan >/dev/null 2>&1"), 0);
        }
        // Only the host name is the test's; every send is recorded on its way
        // to the OEM hook, and every null entry is the OEM hook.
        m_platform = AutoDiscoveryPlatform{};
        m_platform.hostName = HostName;
        m_platform.sendDatagramTo = RecordResponderSend;
        g_responderSends.clear();
        AutoDiscovery_SetPlatform(&m_platform);
        DevAutoDiscoveryEnabled = enabled;
        ASSERT_EQ(pthread_create(&m_rx, nullptr, AutoDiscoveryRxThread, nullptr), 0);
        m_running = true;
    }

    void TearDown() override
    {
        if (m_running) {
            g_bQuit = 1;
            pthread_join(m_rx, nullptr);
            g_bQuit = 0;
        }
        // The socket's tick thread ends at its next tick: not in a later test.
        EXPECT_TRUE(WaitUntil([] { return AutoDiscoveryTickThreads() == 0; }, 5000));
        if (m_tool >= 0)
            close(m_tool);
        AutoDiscovery_SetPlatform(nullptr);
    }

    void ExpectHostNameResponse(const ReceivedDatagram& d)
    {
        ASSERT_EQ(d.bytes.size(), 266u);
        EXPECT_EQ(d.bytes[0], LNPUDP_HOSTNAME_RESPONSE);
        EXPECT_EQ(U16(d.bytes, 4), 260);
        // The device's real address on br-lan, most significant byte first.
        EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin() + 6, d.bytes.begin() + 10),
                  (std::vector<uint8_t>{10, 99, 0, 2}));
        EXPECT_STREQ(reinterpret_cast<const char*>(d.bytes.data() + 10), kDeviceName);
        EXPECT_EQ(d.ip, kDeviceIp);
        EXPECT_EQ(d.port, 41794);
    }

    AutoDiscoveryPlatform m_platform{};
    pthread_t m_rx{};
    bool m_running = false;
    int m_tool = -1;
};

TEST_F(AutoDiscoveryUdp, AnnouncesAnswersQueriesAndTakesAHostName)
{
    REQUIRE_PRIVATE_NETNS();
    Start(true, 1);

    // The announcement at start, to everyone.
    ExpectHostNameResponse(ReceiveDatagram(m_tool, 3000));

    // A query from the tool is answered at the tool's address and port 41794.
    SendTo(m_tool, WithName(Packet(LNPUDP_AUTO_DISCOV_QUERY, {0x00, 0x03, 0x00, 0x00}), kDeviceName), kDeviceIp);
    ReceivedDatagram a = ReceiveDatagram(m_tool, 3000);
    ASSERT_EQ(a.bytes.size(), 394u);
    EXPECT_EQ(a.bytes[0], LNPUDP_AUTO_DISCOV_RESPONSE);
    EXPECT_EQ(U16(a.bytes, 6), 0x01);
    EXPECT_STREQ(reinterpret_cast<const char*>(a.bytes.data() + 10), kDeviceName);
    EXPECT_EQ(a.ip, kDeviceIp);

    EXPECT_EQ(AutoDiscoveryTickThreads(), 1);

    // Host-name queries for the device's name: three at once are taken about
    // 500 ms apart.
    for (int i = 0; i < 3; ++i)
        SendTo(m_tool, WithName(Packet(LNPUDP_HOSTNAME_QUERY, {}), kDeviceName), kDeviceIp);
    std::vector<std::chrono::steady_clock::time_point> at;
    for (int i = 0; i < 3; ++i) {
        ExpectHostNameResponse(ReceiveDatagram(m_tool, 3000));
        at.push_back(std::chrono::steady_clock::now());
    }
    for (int i = 1; i < 3; ++i)
        EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(400)) << i;

    // A host-name set is stored and answered.
    SendTo(m_tool, WithName(Packet(LNPUDP_HOSTNAME_SET, {}), "KDM-RENAMED"), kDeviceIp);
    a = ReceiveDatagram(m_tool, 3000);
    EXPECT_EQ(a.bytes, (std::vector<uint8_t>{0x19, 0, 0, 0, 0, 4}));
    EXPECT_EQ(a.ip, kDeviceIp);
    EXPECT_STREQ(example_OEM_Hostname(), "KDM-RENAMED");
}

// With no route at start the announcement fails; the responder stays on.
TEST_F(AutoDiscoveryUdp, FailedAnnouncementLeavesDiscoveryOn)
{
    REQUIRE_PRIVATE_NETNS();
    Start(false, 1);
    // The socket is open once this start's announcement has failed on it.
    // (That an announcement is pending does not tell: a responder of an
    // earlier test that stopped with its announcement still pending leaves
    // it so, and a query sent before the socket is bound is lost.)
    ASSERT_TRUE(g_responderSends.waitFor(BroadcastFailed, std::chrono::seconds(10)));
    SendTo(m_tool, WithName(Packet(LNPUDP_HOSTNAME_QUERY, {}), kDeviceName), kDeviceIp);
    ExpectHostNameResponse(ReceiveDatagram(m_tool, 3000));
    EXPECT_TRUE(AutoDiscovery_AnnouncementPending());
    EXPECT_EQ(DevAutoDiscoveryEnabled.load(), 1);
}

// Switched off, the device still announces itself but reads nothing; what
// queued meanwhile is answered once it is switched on.
TEST_F(AutoDiscoveryUdp, SwitchedOffReadsNothingUntilSwitchedOn)
{
    REQUIRE_PRIVATE_NETNS();
    Start(true, 0);
    ExpectHostNameResponse(ReceiveDatagram(m_tool, 3000));
    SendTo(m_tool, WithName(Packet(LNPUDP_HOSTNAME_QUERY, {}), kDeviceName), kDeviceIp);
    EXPECT_TRUE(ReceiveDatagram(m_tool, 1200).bytes.empty());
    DevAutoDiscoveryEnabled = 1;
    ExpectHostNameResponse(ReceiveDatagram(m_tool, 3000));
}

// A receive error closes the socket, waits 2 s and starts over: the node
// table is cleared, the device announces itself again and one tick runs.
TEST_F(AutoDiscoveryUdp, ReceiveErrorStartsOver)
{
    REQUIRE_PRIVATE_NETNS();
    Start(true, 1);
    ExpectHostNameResponse(ReceiveDatagram(m_tool, 3000));
    SendTo(m_tool, WithName(Packet(LNPUDP_AUTO_DISCOV_QUERY, {0x00, 0x03, 0x00, 0x00}), kDeviceName), kDeviceIp);
    ASSERT_EQ(ReceiveDatagram(m_tool, 3000).bytes.size(), 394u);
    auto toolHasNode = [] {
        for (int i = 0; i < AUTODISC_NODE_COUNT; ++i) {
            AutoDiscoveryNode n{};
            if (AutoDiscovery_GetNode(i, &n) && n.inUse && n.peerIp == kToolIp)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(toolHasNode());

    // The descriptor now names a file that is no socket: the next receive fails.
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    // Under the discovery lock, which the receive thread holds to close the
    // socket: the swap is over before the thread's close begins.
    ASSERT_EQ(example_mutex_lock_autodiscovery_app(1000), 0);
    const int swapped = dup2(devNull, example_AutoDiscoverySocket());
    example_mutex_unlock_autodiscovery_app();
    ASSERT_GE(swapped, 0);
    close(devNull);
    SendTo(m_tool, WithName(Packet(LNPUDP_HOSTNAME_QUERY, {}), kDeviceName), kDeviceIp);

    ExpectHostNameResponse(ReceiveDatagram(m_tool, 6000));
    EXPECT_FALSE(toolHasNode());
    EXPECT_EQ(AutoDiscoveryTickThreads(), 1);
    // The new socket answers.
    SendTo(m_tool, WithName(Packet(LNPUDP_HOSTNAME_QUERY, {}), kDeviceName), kDeviceIp);
    ExpectHostNameResponse(ReceiveDatagram(m_tool, 3000));
}

// Without its port the receive thread ends and switches discovery off.
TEST(AutoDiscoveryUdpPort, TakenPortSwitchesDiscoveryOff)
{
    REQUIRE_PRIVATE_NETNS();
    // A tick thread of an earlier test ends at its next tick.
    ASSERT_TRUE(WaitUntil([] { return AutoDiscoveryTickThreads() == 0; }, 5000));
    const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(41794);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    DevAutoDiscoveryEnabled = 1;
    pthread_t rx;
    ASSERT_EQ(pthread_create(&rx, nullptr, AutoDiscoveryRxThread, nullptr), 0);
    pthread_join(rx, nullptr);  // ends by itself
    EXPECT_EQ(DevAutoDiscoveryEnabled.load(), 0);
    EXPECT_EQ(AutoDiscoveryTickThreads(), 0);
    close(other);
}

}  // namespace
