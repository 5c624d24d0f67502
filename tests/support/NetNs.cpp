#include "tests/support/NetNs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

bool EnterPrivateNetNs(std::string* why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        if (why)
            *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (system("ip link set lo up >/dev/null 2>&1") != 0) {
        if (why)
            *why = "ip link set lo up failed";
        return false;
    }
    return true;
}

bool AddDeviceLan(const std::string& deviceAddr, const std::string& peerAddr)
{
    std::string cmd = "ip link add br-lan type veth peer name eth0 && "
                      "ip addr add " + deviceAddr + "/24 dev br-lan && "
                      "ip addr add " + peerAddr + "/24 dev eth0 && "
                      "ip link set br-lan up && ip link set eth0 up";
    return system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0;
}

namespace {

int g_deviceNs = -1;  // the device's namespace (AddDeviceNetNs), held open

int OpenThreadNetNs() { return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

std::string FdPath(int fd) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }

}  // namespace

bool AddDeviceNetNs(const std::string& deviceAddr, const std::string& peerAddr)
{
    if (g_deviceNs >= 0) {  // the previous test's device goes with its namespace
        close(g_deviceNs);
        g_deviceNs = -1;
    }
    const int peers = OpenThreadNetNs();
    if (peers < 0)
        return false;
    int device = -1;
    if (unshare(CLONE_NEWNET) == 0) {
        device = OpenThreadNetNs();
        if (setns(peers, CLONE_NEWNET) != 0) {
            // Stuck in the new namespace: no test could run sensibly.
            perror("setns");
            abort();
        }
    }
    bool ok = false;
    if (device >= 0) {
        const std::string cmd = std::string(BRIDGED_TEST_SUPPORT_DIR) + "/devicelan " + FdPath(device) + " " +
                                FdPath(peers) + " " + deviceAddr + " " + peerAddr;
        ok = system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0;
    }
    close(peers);
    if (ok)
        g_deviceNs = device;
    else if (device >= 0)
        close(device);
    return ok;
}

bool UseDeviceNetNs(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || g_deviceNs >= 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    g_deviceNs = fd;
    return true;
}

InDeviceNetNs::InDeviceNetNs()
{
    if (g_deviceNs < 0)
        return;
    m_back = OpenThreadNetNs();
    if (m_back < 0 || setns(g_deviceNs, CLONE_NEWNET) != 0) {
        perror("setns device");
        abort();
    }
}

InDeviceNetNs::~InDeviceNetNs()
{
    if (m_back < 0)
        return;
    if (setns(m_back, CLONE_NEWNET) != 0) {
        perror("setns back");
        abort();
    }
    close(m_back);
}

int ListenLoopback(int port, int backlog)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int DialTcp(const std::string& addr, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s < 0 || inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 ||
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}
