// The test hub's own ports: tests run at the same time, each picking ports
// on the same loopback, never start their brokers on the same one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/HubPeers.h"

namespace {
// A port of 127.0.0.1 that nothing holds now (the kernel's pick), or -1.
int UnheldLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? ntohs(a.sin_port) : -1;
}
}  // namespace

// Two brokers whose picks meet (the same free ports tried first by both, as
// two tests may pick them) start at once, and both come up, each on ports of
// its own: a hub-side client that trusts only its broker's certificate logs
// in and subscribes at each.
TEST(HubPeers, TwoBrokersWhosePicksMeetBothComeUp)
{
    const std::vector<int> picks = {UnheldLoopbackPort(), UnheldLoopbackPort(), UnheldLoopbackPort()};
    for (int port : picks)
        ASSERT_GT(port, 0);
    const std::vector<std::pair<std::string, std::string>> users = {{"hub", "hub-key"}};
    TestCa caA("CA A"), caB("CA B");
    ASSERT_TRUE(caA.ok() && caB.ok());
    TryPortsFirst(picks);
    Broker a(caA, users);
    TryPortsFirst(picks);
    Broker b(caB, users);
    TryPortsFirst({});

    bool upA = false;
    std::thread startA([&] { upA = a.start(); });
    const bool upB = b.start();
    startA.join();
    ASSERT_TRUE(upA);
    ASSERT_TRUE(upB);
    EXPECT_NE(a.port(), b.port());
    EXPECT_NE(a.devicePort(), b.devicePort());
    HubClient atA(caA, a.port(), "hub", "hub-key");
    HubClient atB(caB, b.port(), "hub", "hub-key");
    EXPECT_TRUE(atA.subscribed());
    EXPECT_TRUE(atB.subscribed());
}
