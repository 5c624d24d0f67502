// Figures of one running bridged on an emulated device (its own network
// namespace, device root, display simulator on a pseudo-terminal, a fake
// control system and a fake host as its peers). Prints "name<TAB>value" lines;
// bench/run puts the lines of several daemons side by side.
//
// Not a test: nothing here passes or fails on a figure. Pauses between
// samples keep the line idle (the daemon paces writes to the display), the
// idle phase lets time pass on purpose. What it is doing goes to standard
// error as it goes: each phase, and the samples it has taken.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/E2eDevice.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/FakeHostConn.h"
#include "tests/support/NetNs.h"
#include "tests/support/RunAhead.h"

namespace {
using Bytes = std::vector<unsigned char>;
// The device's and its peers' addresses and the plain control system's port
// are the end-to-end tests' (E2eDevice.h).
const int kControlTlsPort = 41797;
const int kRawPort = 4999;
const int kRefPort = 5999;
const int kLineBytesPerSecond = 960;  // 9600 baud, 8N1

int EnvInt(const char* name, int fallback)
{
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}
const int kSamples = EnvInt("BENCH_SAMPLES", 40);
const int kIdleSeconds = EnvInt("BENCH_IDLE_SECONDS", 30);
// More than the daemon's 100 ms between writes to the display.
const int kGapMs = 150;

double NowUs()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void PauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Put(const std::string& name, const std::string& value) { printf("%s\t%s\n", name.c_str(), value.c_str()); }

// What the bench is doing, told on standard error as it goes (the figures
// go to standard output).
void Tell(const std::string& what) { fprintf(stderr, "bench: %s\n", what.c_str()); }
// A phase that takes samples, told while it lasts: "bench: <what> (<n>
// samples)"; on a terminal the samples taken so far are counted on that
// line as they come.
class SamplePhase {
public:
    SamplePhase(const std::string& what, int samples) : m_what(what), m_samples(samples)
    {
        if (Terminal())
            Show(0);
        else
            Tell(what + " (" + std::to_string(samples) + " samples)");
    }
    ~SamplePhase()
    {
        if (Terminal())
            fputc('\n', stderr);
    }
    SamplePhase(const SamplePhase&) = delete;
    SamplePhase& operator=(const SamplePhase&) = delete;
    // n samples taken.
    void Took(int n)
    {
        if (Terminal())
            Show(n);
    }

private:
    static bool Terminal()
    {
        static const bool terminal = isatty(2) == 1;
        return terminal;
    }
    void Show(int n) { fprintf(stderr, "\rbench: %s: %d/%d samples", m_what.c_str(), n, m_samples); }

    std::string m_what;
    int m_samples;
};
std::string Fixed(double v, int digits)
{
    char b[64];
    snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// p50 and p99 in ms of latencies in µs; "n/a" when a sample was lost.
void PutLatency(const std::string& name, std::vector<double> us, int wanted)
{
    if (us.empty()) {
        Put(name + " p50/p99 ms", "n/a");
        return;
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))] / 1000.0; };
    std::string lost = static_cast<int>(us.size()) < wanted
                           ? " (" + std::to_string(wanted - static_cast<int>(us.size())) + " lost)"
                           : "";
    Put(name + " p50/p99 ms", Fixed(at(0.50), 2) + " / " + Fixed(at(0.99), 2) + lost);
}

// ---- the display side

// Microseconds from now until the first byte of what send writes is at the
// display; negative when it did not come within 2 s. The rest of the bytes
// follow at the line's rate (about 1.04 ms each), time that is the line's and
// the same for any bridge, not the device's.
template <class Send>
double DisplayLatency(DisplaySimulator& display, Send send)
{
    size_t had = display.Received().size();
    double t0 = NowUs();
    if (!send() || !display.WaitForBytes(had + 1, 2000))
        return -1;
    return NowUs() - t0;
}

// The host link is supervised: a host that sends neither heartbeats nor
// their answers for about a minute in all is dropped by the device, as a
// real host never is. Once the host is up, every sample loop keeps it alive
// with a heartbeat every 5 s, as the real host does.
FakeHost* g_keptHost = nullptr;
double g_lastHostHeartbeatUs = 0;
const double kHostHeartbeatUs = 5e6;

void KeepHostAlive()
{
    if (g_keptHost && NowUs() - g_lastHostHeartbeatUs >= kHostHeartbeatUs) {
        g_keptHost->sendHeartbeat();
        g_lastHostHeartbeatUs = NowUs();
    }
}

// A latency sample begins with the bench thread's send and ends with its
// wake-up once the display has the bytes; on a busy machine an ordinary
// thread can wait milliseconds for a CPU at either end, time that is not the
// daemon's. So the sampling thread runs ahead of ordinary threads while it
// samples (RunAhead, as root), as the display simulator's reader does; the
// daemon, started before, keeps its ordinary policy.
template <class Send>
std::vector<double> Samples(const std::string& what, Send sample)
{
    SamplePhase phase(what, kSamples);
    RunAhead ahead;
    std::vector<double> out;
    for (int i = 0; i < kSamples; ++i) {
        KeepHostAlive();
        double us = sample(i);
        if (us >= 0)
            out.push_back(us);
        phase.Took(i + 1);
        PauseMs(kGapMs);
    }
    return out;
}

Bytes DisplayPower(bool on) { return {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, (unsigned char)(on ? 0x00 : 0x80)}; }

// ---- the peers

bool ControlSystemUp(FakeControlSystem& cs)
{
    return cs.waitForConnections(1, 60000) && !cs.waitFor(0x05, 30000).empty();
}

bool HostUp(FakeHost& host)
{
    if (!WaitForListening(41794, 60000) || !host.connect(kDevice, 41794, false) || !host.sendConnect(3))
        return false;
    for (int i = 0; i < 100; ++i) {
        LnpBytes m = host.recv(100);
        if (!m.empty() && m[0] == 0x02)
            return true;
    }
    return false;
}

LnpBytes HostNextData(FakeHost& host, int ms)
{
    double end = NowUs() + ms * 1000.0;
    while (NowUs() < end) {
        LnpBytes m = host.recv(static_cast<int>((end - NowUs()) / 1000) + 1);
        if (!m.empty() && m[0] == 0x05)
            return m;
    }
    return {};
}

void DrainHost(FakeHost& host)
{
    while (!host.recv(20).empty()) {
    }
}

void DrainControlSystem(FakeControlSystem& cs)
{
    while (!cs.waitFor(0x05, 0).empty()) {
    }
}

// ---- the process

struct CpuTimes {
    std::map<std::string, long> byThread;  // ticks per thread name
    std::map<std::string, long> wakeups;   // waits ended, per thread name
    long total = 0;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

CpuTimes ReadCpu(pid_t pid)
{
    CpuTimes out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string stat = ReadFile(dir + "/" + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = atol(field.c_str());
            if (i == 15)
                stime = atol(field.c_str());
        }
        out.byThread[name] += utime + stime;
        out.total += utime + stime;
        std::istringstream status(ReadFile(dir + "/" + e->d_name + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                out.wakeups[name] += atol(line.c_str() + 24);
    }
    closedir(d);
    return out;
}

void PutIdleCpu(pid_t pid)
{
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    Tell("idle CPU and wake-ups over " + std::to_string(kIdleSeconds) + " s");
    CpuTimes a = ReadCpu(pid);
    PauseMs(kIdleSeconds * 1000);
    CpuTimes b = ReadCpu(pid);
    auto percent = [&](long ticks) { return Fixed(100.0 * ticks / hz / kIdleSeconds, 2); };
    Put("idle CPU % of a core, all", percent(b.total - a.total));
    for (const auto& t : b.byThread) {
        long was = a.byThread.count(t.first) ? a.byThread[t.first] : 0;
        if (t.second - was > 0)
            Put("idle CPU %, thread " + t.first, percent(t.second - was));
    }
    long all = 0;
    for (const auto& t : b.wakeups) {
        long n = t.second - (a.wakeups.count(t.first) ? a.wakeups[t.first] : 0);
        all += n;
        if (n >= kIdleSeconds)  // threads waking once a second or more
            Put("idle wake-ups/s, thread " + t.first, Fixed(static_cast<double>(n) / kIdleSeconds, 1));
    }
    Put("idle wake-ups/s, all", Fixed(static_cast<double>(all) / kIdleSeconds, 1));
}

void PutRss(pid_t pid)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            Put("RSS kB", std::to_string(atol(line.c_str() + 6)));
}

// ---- raw TCP bridge

// Latency of a small write, then line-rate throughput and integrity over a
// client connection to port; prefix names the figures.
void PutRawBridge(const std::string& prefix, DisplaySimulator& display, const std::string& addr, int port)
{
    int fd = DialTcp(addr, port);
    if (fd < 0) {
        Put(prefix + " latency p50/p99 ms", "no connection");
        return;
    }
    const Bytes probe = {'P', 'R', 'O', 'B', 'E', '\r'};
    PutLatency(prefix + " latency", Samples(prefix + " latency", [&](int) {
                   return DisplayLatency(
                       display, [&] { return write(fd, probe.data(), probe.size()) == (ssize_t)probe.size(); });
               }),
               kSamples);

    // Five seconds of bytes at the line's rate, in 10 writes a second.
    Tell(prefix + " throughput at line rate (5 s)");
    display.ClearReceived();
    const int seconds = 5, chunk = kLineBytesPerSecond / 10;
    Bytes sent;
    double t0 = NowUs();
    for (int i = 0; i < seconds * 10; ++i) {
        Bytes part;
        for (int k = 0; k < chunk; ++k)
            part.push_back(static_cast<unsigned char>((sent.size() + k) % 251));
        if (write(fd, part.data(), part.size()) != (ssize_t)part.size())
            break;
        sent.insert(sent.end(), part.begin(), part.end());
        double due = t0 + (i + 1) * 100000.0;
        if (due > NowUs())
            PauseMs(static_cast<int>((due - NowUs()) / 1000));
    }
    display.WaitForBytes(sent.size(), 10000);
    double secs = (NowUs() - t0) / 1e6;
    Bytes got = display.Received();
    Put(prefix + " bytes/s at line rate", Fixed(got.size() / secs, 0) + " (offered " +
                                              std::to_string(kLineBytesPerSecond) + ")");
    Put(prefix + " bytes intact", got == sent ? "yes" : "NO (" + std::to_string(got.size()) + " of " +
                                                          std::to_string(sent.size()) + ")");
    close(fd);
}

// The same through ser2net on a display of its own, when it is installed;
// its display is at the far end of a 9600-baud line as the device's is.
void PutReference()
{
    if (system("command -v ser2net >/dev/null 2>&1") != 0) {
        Tell("the reference bridge (ser2net): not installed");
        Put("ser2net latency p50/p99 ms", "not installed");
        return;
    }
    Tell("the reference bridge (ser2net) on a display of its own");
    DisplaySimulator display;
    display.SetLineRate(true);
    char dir[] = "/tmp/bench-ser2net.XXXXXX";
    if (!display.Ok() || !mkdtemp(dir))
        return;
    std::string conf = std::string(dir) + "/ser2net.yaml";
    std::ofstream(conf) << "connection: &bench\n  accepter: tcp," << kDevice << "," << kRefPort
                        << "\n  connector: serialdev," << display.SlavePath()
                        << ",9600n81,local\n  options:\n    kickolduser: true\n";
    // Its output goes to a file, shown only when it does not start: without
    // a service-discovery daemon (none runs in the namespace) it says
    // "Unable to start mdns: Out of memory" and goes on without it.
    const std::string log = std::string(dir) + "/reference.log";
    pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execlp("ser2net", "ser2net", "-n", "-d", "-c", conf.c_str(), (char*)nullptr);
        _exit(127);
    }
    if (WaitForListening(kRefPort, 10000)) {
        PutRawBridge("ser2net", display, kDevice, kRefPort);
    } else {
        std::ifstream in(log);
        fprintf(stderr, "bench: the reference bridge did not listen; its output:\n%s\n",
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string rm = std::string("rm -rf ") + dir;
    (void)system(rm.c_str());
}

// ---- the runs

bool Prepare(E2eDevice& dev)
{
    return dev.Ok() && dev.Uci("set gwconf.@lumarocontrol[0].enable=1") &&
           dev.Uci("set gwconf.@lumarocontrol[0].ports=" + std::to_string(kControlPort));
}

// Waits until the line to the display has been quiet for 300 ms (what the
// device writes after a link comes up would otherwise pace the first command).
void LineIdle(DisplaySimulator& display)
{
    for (int i = 0; i < 200; ++i) {
        std::vector<DisplaySimulator::Frame> f = display.Frames();
        if (f.empty() || DisplaySimulator::NowMs() - f.back().lastMs >= 300)
            return;
        PauseMs(50);
    }
}

void PutCommands(const std::string& name, E2eDevice& dev, FakeControlSystem& cs)
{
    LineIdle(dev.display());
    PutLatency("command " + name + " -> display", Samples("command " + name + " -> display", [&](int) {
                   LnpBytes join = {0x05, 0x00, 0x06, 0x00, 0x05, 0x03, 0x00, 0x04,
                                    0x00};
                   return DisplayLatency(dev.display(), [&] { return cs.send(join); });
               }),
               kSamples);
}

// From the last byte of the display's report on the line (Send returns once
// the line has taken it) until the peer has the feedback.
void PutReports(const std::string& name, E2eDevice& dev, FakeControlSystem& cs, FakeHost* host)
{
    SamplePhase phase(std::string("report display -> ") + (host ? "host" : name), kSamples);
    RunAhead ahead;
    std::vector<double> toCs, toHost;
    for (int i = 0; i < kSamples; ++i) {
        KeepHostAlive();
        DrainControlSystem(cs);
        if (host)
            DrainHost(*host);
        if (!dev.display().Send(DisplayPower(i % 2 == 0)))
            continue;
        double t0 = NowUs();
        if (host && !HostNextData(*host, 2000).empty())
            toHost.push_back(NowUs() - t0);
        if (!cs.waitFor(0x05, 2000).empty() && !host)
            toCs.push_back(NowUs() - t0);
        phase.Took(i + 1);
        PauseMs(kGapMs);
    }
    if (host) {
        PutLatency("report display -> host", toHost, kSamples);
        return;
    }
    PutLatency("report display -> " + name, toCs, kSamples);
}

// Plain client link, the host link, the raw bridge, idle CPU and memory.
int RunPlain()
{
    E2eDevice dev;
    if (!Prepare(dev) || !dev.Uci("set gwconf.@lumaroqeltra[0].enable=1") ||
        !dev.Uci("set gwconf.@port[0].enable=1") || !dev.Uci("set gwconf.@pjlink[0].enable=1"))
        return 1;
    FakeControlSystemOptions o;
    o.addr = kPeer;
    o.port = kControlPort;
    FakeControlSystem cs(o);
    FakeHost host;
    Tell("starting bridged: the plain client link and the host link up, then 5 s of its start-up work");
    if (!dev.Start() || !ControlSystemUp(cs) || !HostUp(host)) {
        fprintf(stderr, "bench: the links did not come up\n%s\n", dev.Output().c_str());
        return 1;
    }
    PauseMs(5000);  // start-up work (identity queries, notices) done
    {
        // The host keeps its link up as a real one does (the device drops a
        // silent host after about half a minute).
        std::atomic<bool> idle{true};
        std::thread keepAlive([&] {
            for (int ms = 0; idle; ms += 100) {
                if (ms % 5000 == 0)
                    host.sendHeartbeat();
                PauseMs(100);
            }
        });
        PutIdleCpu(dev.Pid());
        idle = false;
        keepAlive.join();
    }
    g_keptHost = &host;  // from here on the sample loops keep it alive
    PutRss(dev.Pid());
    PutCommands("plain link", dev, cs);
    LineIdle(dev.display());
    PutLatency("command host link -> display", Samples("command host link -> display", [&](int) {
                   return DisplayLatency(dev.display(), [&] { return host.send(LnpDigitalJoin(5, true)); });
               }),
               kSamples);
    // Each report goes to both links; measured one link at a time.
    PutReports("plain link", dev, cs, nullptr);
    PutReports("plain link", dev, cs, &host);
    g_keptHost = nullptr;
    if (WaitForListening(kRawPort, 30000))
        PutRawBridge("raw bridge", dev.display(), kDevice, kRawPort);
    else
        Put("raw bridge latency p50/p99 ms", "not listening");
    return 0;
}

int RunTls()
{
    E2eDevice dev;
    TestCa ca;
    std::string cert = ca.ok() ? ca.issue("control", std::string("IP:") + kPeer) : "";
    if (!Prepare(dev) || cert.empty() || !ca.installHashed(dev.root().path() + "/etc/ssl/certs/cs") ||
        !dev.Uci("set gwconf.@lumarocontrol[0].ussl=1") ||
        !dev.Uci("set gwconf.@lumarocontrol[0].sport=" + std::to_string(kControlTlsPort)))
        return 1;
    FakeControlSystemOptions o;
    o.addr = kPeer;
    o.port = kControlTlsPort;
    o.certFile = cert + ".pem";
    o.keyFile = cert + ".key";
    FakeControlSystem cs(o);
    Tell("starting bridged again: the TLS client link up, then 5 s of its start-up work");
    if (!dev.Start() || !ControlSystemUp(cs)) {
        fprintf(stderr, "bench: the TLS link did not come up\n%s\n", dev.Output().c_str());
        return 1;
    }
    // As in the plain run: the device's start-up work on the display line
    // (its notices and queries, up to seconds after the link comes up) would
    // otherwise pace some commands behind it by up to 100 ms.
    PauseMs(5000);
    PutCommands("TLS link", dev, cs);
    PutReports("TLS link", dev, cs, nullptr);
    return 0;
}
}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    if (!EnterPrivateNetNs(&why) || !AddDeviceLan(kDevice, kPeer)) {
        fprintf(stderr, "bench: no network namespace: %s\n", why.c_str());
        return 1;
    }
    int rc = RunPlain();
    if (rc == 0)
        rc = RunTls();
    PutReference();
    return rc;
}
