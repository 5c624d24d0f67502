// Network isolation for tests that bind the daemon's fixed ports or talk to
// peers on fixed addresses: the test process moves into a network namespace
// of its own, so parallel tests never collide and nothing reaches this
// machine's real network. Call at the start of a test, before any thread is
// started (threads started afterwards share the namespace).
#pragma once
#include <string>

// A fresh network namespace with only loopback (127.0.0.1/8 up; 127.1.0.1
// also binds). Returns false (with a reason in *why) when it cannot be made.
bool EnterPrivateNetNs(std::string* why = nullptr);

// In the current namespace, a veth pair as on the device: "br-lan" with
// deviceAddr/24 and "eth0" with peerAddr/24, both up. Call after
// EnterPrivateNetNs. Peers (fake control systems, hosts) bind peerAddr.
bool AddDeviceLan(const std::string& deviceAddr = "10.99.0.2",
                  const std::string& peerAddr = "10.99.0.1");

// The network of a test that runs the daemon, as a device sits on a LAN
// (tests/support/devicelan, which ./scripts/run uses too): the device in a
// namespace of its own (eth0 in the bridge br-lan, deviceAddr/24 with eth0's
// MAC, default route via peerAddr), the calling process stays in the peers'
// namespace with eth0 peerAddr/24 at the other end of the veth pair. Call
// after EnterPrivateNetNs, before any thread is started; a second call
// replaces the device's namespace of the first.
// Peers (fake control systems, hosts) bind peerAddr and reach deviceAddr.
bool AddDeviceNetNs(const std::string& deviceAddr = "10.99.0.2",
                    const std::string& peerAddr = "10.99.0.1");

// Takes the namespace at path (/run/netns/<name>) as the device's, for a
// peer program started in the peers' namespace. False when it cannot be opened.
bool UseDeviceNetNs(const std::string& path);

// While it lives, the calling thread is in the device's namespace made by
// AddDeviceNetNs (what it starts, binds or reads under /proc/thread-self/net
// is the device's); then back where it was. Without a device namespace it
// changes nothing.
class InDeviceNetNs {
public:
    InDeviceNetNs();
    ~InDeviceNetNs();
    InDeviceNetNs(const InDeviceNetNs&) = delete;
    InDeviceNetNs& operator=(const InDeviceNetNs&) = delete;

private:
    int m_back = -1;
};

// A TCP listener on 127.0.0.1:port (address reuse on), for a test standing
// in for a local service (port 0: a free one). The socket, or -1 when it
// could not be made.
int ListenLoopback(int port, int backlog = 5);
// A TCP connection to addr:port (IPv4 text); -1 when it failed.
int DialTcp(const std::string& addr, int port);

// Skips the current GoogleTest test when the namespace cannot be made.
#define REQUIRE_PRIVATE_NETNS()                                   \
    do {                                                          \
        std::string why_;                                         \
        if (!EnterPrivateNetNs(&why_))                            \
            GTEST_SKIP() << "no network namespace: " << why_;    \
    } while (0)
