// An emulated device for end-to-end tests: the real bridged binary in the
// device's network namespace (AddDeviceNetNs; the test and its peers stay in
// the peers' namespace), with a device root laid out by the OpenWrt
// stand-ins and a display simulator on a pseudo-terminal as its /dev/ttyS0
// (paced as a 9600-baud line; it answers the identity queries, acknowledges
// the module's notices and answers an update request with the reports of
// its state, as a display does).
//
//   REQUIRE_PRIVATE_NETNS();
//   ASSERT_TRUE(AddDeviceNetNs());    // device br-lan 10.99.0.2, peers eth0 10.99.0.1
//   E2eDevice dev;                    // root, display (answers identity queries and updates)
//   dev.Uci("set gwconf.@lumarocontrol[0].enable=1");
//   ASSERT_TRUE(dev.Start());         // bridged runs, its settings channel listens
//   ... dev.display() ...             // ~E2eDevice stops bridged
#pragma once
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/DisplayIdentity.h"
#include "tests/support/DisplaySimulator.h"
#include "tests/support/TempRoot.h"
#include "tests/support/WaitUntil.h"

class E2eDevice {
public:
    explicit E2eDevice(const DisplayIdentity& id = DisplayIdentity(), const DisplayState& state = DisplayState());
    ~E2eDevice();
    E2eDevice(const E2eDevice&) = delete;
    E2eDevice& operator=(const E2eDevice&) = delete;

    bool Ok() const { return m_ok; }
    TempRoot& root() { return m_root; }
    DisplaySimulator& display() { return m_display; }

    // Runs the uci stand-in on the device's configuration ("set ...",
    // "commit" follows by itself). True when uci succeeded.
    bool Uci(const std::string& args);
    // Output of a shell command run with the device's environment, in its
    // network namespace.
    std::string Shell(const std::string& command);

    // Starts bridged and waits until its settings channel listens.
    bool Start(int timeoutMs = 30000);
    // Kills bridged (SIGKILL: it has no orderly stop) and reaps it.
    void Stop();
    bool Running();
    // The daemon's process id while it runs (-1 otherwise).
    pid_t Pid() const { return m_pid; }
    // What bridged printed (standard output and error).
    std::string Output() const;
    // Waits until the output holds text.
    bool WaitOutput(const std::string& text, int timeoutMs);
    // Waits until a command the daemon ran through a stand-in (uci, ifconfig,
    // clienttsts.lua, ...) was recorded with text in it.
    bool WaitStandin(const std::string& text, int timeoutMs);

    static bool Listening(int port);  // a TCP listener on the device's 127.0.0.1:port

private:
    std::string Env() const;

    TempRoot m_root;
    DisplaySimulator m_display;
    bool m_ok = false;
    pid_t m_pid = -1;
    std::string m_outPath;
};

// The device's address (br-lan) and its peers' (eth0) in the namespaces of
// AddDeviceNetNs.
const char kDevice[] = "10.99.0.2";
const char kPeer[] = "10.99.0.1";
// The port a test's control system listens on: in the device's namespace the
// device's own link server holds 41794 on every address.
const int kControlPort = 41800;

// eDATA digital join 5 (power) on, handle 0: what the display reports and
// what it is sent to switch on.
const DisplaySimulator::Bytes kDisplayPowerOn = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};

// Waits up to ms until the device listens on TCP port, looked for in its
// namespace.
bool DeviceListening(int port, int ms);

// Sets the device to reach a control system at kPeer:kControlPort (its
// client link on) and fills *o for that control system; false when the
// device's configuration could not be set.
struct FakeControlSystemOptions;
bool ReachControlSystem(E2eDevice& dev, FakeControlSystemOptions* o);

// The device's TCP send buffers at their smallest (in its namespace, for the
// sockets it makes from now on), so that a peer that stops reading holds the
// device's sends after a few frames of the line.
bool SmallDeviceSendBuffers();

// How often line occurs in text.
size_t CountOf(const std::string& text, const std::string& line);

// The display's volume report with the given level, handle 0.
DisplaySimulator::Bytes VolumeReport(int level);
// Whether msgs hold the feedback of that report on a link: an analog eDATA
// of join (joinHi, joinLo) with the level (41 = 00 29 on the control system,
// 13 93 on a host), whatever its handle.
template <class Msgs>
bool GotVolume(const Msgs& msgs, unsigned char joinHi, unsigned char joinLo, int level)
{
    for (const auto& m : msgs)
        if (m.size() == 11 && m[0] == 0x05 && m[6] == 0x14 && m[7] == joinHi && m[8] == joinLo &&
            m[9] == static_cast<unsigned char>(level >> 8) && m[10] == static_cast<unsigned char>(level))
            return true;
    return false;
}
