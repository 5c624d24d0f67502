#include "tests/support/NetNs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>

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
