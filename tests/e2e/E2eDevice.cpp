#include "tests/e2e/E2eDevice.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "base/DeviceRoot.h"
#include "tests/support/DeviceProgram.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHost.h"
#include "tests/support/NetNs.h"
#include "tests/support/TestDirs.h"

namespace {
std::string FromEnv(const char* name, const char* fallback)
{
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}
std::string SourceDir() { return TestSourceDir(); }
// The daemon of this build.
std::string BridgedExe() { return FromEnv("BRIDGED_EXE", BRIDGED_EXE); }

std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
}  // namespace

E2eDevice::E2eDevice(const DisplayIdentity& id, const DisplayState& state) : m_root("e2e")
{
    std::string cmd = Quote(SourceDir() + "/platform/openwrt/mkroot") + " " + Quote(m_root.path()) +
                      " >/dev/null";
    if (system(cmd.c_str()) != 0)
        return;
    if (!m_display.Ok() || !m_display.LinkAs(DevicePath("/dev/ttyS0")))
        return;
    AnswerIdentityQueries(m_display, id);
    AcknowledgeNotices(m_display);
    AnswerUpdateRequests(m_display, state);
    m_display.SetLineRate(true);
    // Each answer reaches the daemon whole, after its line time: a busy
    // machine that held the simulator up for 12 ms inside a report (or the
    // pseudo-terminal's bytes on their way) made two frames of it for the
    // daemon, which rightly ends a frame at that silence, and the report was
    // lost to every link. The state answer still fills more than one of the
    // daemon's reads.
    m_display.SetWholeSends(true);
    // The daemon's receive thread takes what comes within 12 ms of its last
    // read as the same frame; with several daemons under a sanitizer on two
    // cores it was held up past the simulator's 30 ms between sends, and two
    // of the display's answers reached a client as one frame.
    m_display.SetSendGap(100);
    m_outPath = m_root.path() + "/var/log/bridged.out";
    m_ok = true;
}

E2eDevice::~E2eDevice() { Stop(); }

std::string E2eDevice::Env() const { return ". " + Quote(m_root.path() + "/env.sh") + " && "; }

bool E2eDevice::Uci(const std::string& args)
{
    std::string cmd = Env() + "uci " + args + " && uci commit >/dev/null 2>&1";
    InDeviceNetNs in;
    return system(cmd.c_str()) == 0;
}

std::string E2eDevice::Shell(const std::string& command)
{
    std::string out;
    InDeviceNetNs in;
    FILE* p = popen((Env() + command).c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool E2eDevice::Listening(int port)
{
    // Local address 127.0.0.1 (0100007F) on port, state 0A (listen).
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X 00000000:0000 0A", port);
    InDeviceNetNs in;
    return ReadAll("/proc/thread-self/net/tcp").find(want) != std::string::npos;
}

bool E2eDevice::Start(int timeoutMs)
{
    if (!m_ok || m_pid > 0)
        return false;
    std::string bin = BridgedExe();
    std::string cmd = Env() + "cd " + Quote(m_root.path()) + " && exec " + DeviceProgramCommand(bin) + " >" +
                      Quote(m_outPath) + " 2>&1";
    // Spawned in a process group of its own (stopped as one), inheriting
    // nothing of the test but its standard streams: a peer's listening
    // socket held open would outlive the peer. Spawned, not forked: the
    // child of the threaded test runs none of its code before the exec.
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(cmd.c_str()),
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    {
        InDeviceNetNs in;  // the daemon runs in the device's namespace
        if (posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ) != 0)
            pid = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0)
        return false;
    m_pid = pid;
    if (WaitUntil([&] { return Listening(3333) || !Running(); }, timeoutMs) && Running())
        return true;
    fprintf(stderr, "bridged did not open its settings channel; its output:\n%s\n", Output().c_str());
    return false;
}

bool E2eDevice::Running()
{
    if (m_pid <= 0)
        return false;
    int st;
    if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void E2eDevice::Stop()
{
    if (m_pid <= 0)
        return;
    kill(-m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::string E2eDevice::Output() const { return ReadAll(m_outPath); }

bool E2eDevice::WaitOutput(const std::string& text, int timeoutMs)
{
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
}

bool E2eDevice::WaitStandin(const std::string& text, int timeoutMs)
{
    return WaitUntil(
        [&] { return ReadAll(m_root.path() + "/var/log/standins.log").find(text) != std::string::npos; },
        timeoutMs);
}

bool DeviceListening(int port, int ms)
{
    InDeviceNetNs in;
    return WaitForListening(port, ms);
}

bool ReachControlSystem(E2eDevice& dev, FakeControlSystemOptions* o)
{
    o->addr = kPeer;
    o->port = kControlPort;
    return dev.Uci("set gwconf.@lumarocontrol[0].enable=1") &&
           dev.Uci("set gwconf.@lumarocontrol[0].ports=" + std::to_string(kControlPort));
}

bool SmallDeviceSendBuffers()
{
    InDeviceNetNs in;
    FILE* f = fopen("/proc/sys/net/ipv4/tcp_wmem", "we");
    if (!f)
        return false;
    const bool ok = fputs("4096 4096 4096\n", f) >= 0;
    return fclose(f) == 0 && ok;
}

size_t CountOf(const std::string& text, const std::string& line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

DisplaySimulator::Bytes VolumeReport(int level)
{
    return {0x05, 0x00, 0x08, 0x00, 0x00, 0x05, 0x14, 0x13, 0x93, static_cast<unsigned char>(level >> 8),
            static_cast<unsigned char>(level)};
}
