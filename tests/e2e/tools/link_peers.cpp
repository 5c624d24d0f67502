// The link peers of ./scripts/run, started in the peers' namespace of the
// emulated device:
//   - a control system at 10.99.0.1 that accepts the device's client link,
//     plain on 41794 and TLS on 41796 (a certificate of a throw-away CA; the
//     CA is laid out in the device root's /etc/ssl/certs/cs, for veri=1);
//     a certificate of the same CA for 10.99.0.2 becomes the device's link
//     server certificate (/etc/ssl/certs/cacert.pem), for a server with tls=1;
//   - a host for the device's link server at 10.99.0.2:41794, on command;
//   - with --skyq <device netns>: a SKYQ registration server and the link
//     node it hands out, both on the device's loopback; it prints
//     "skyq-url <url>" and "skyq-port <port>" for the lumaroqeltraskyq section.
//
//   link_peers <device root> [--skyq <device netns path>]
//
// Commands, one a line on standard input:
//   join <n> <1|0>          digital join n pressed / released: the control
//                           system holds it and sends it on its link
//   analog <n> <value>      analog join n, likewise
//   host connect [ipid [tls <user:password>]]
//                           a host opens a link to the link server (IPID 3;
//                           with tls on 41796, and authenticates)
//   host join <n> <1|0>     host analog <n> <value>
//   skyq join <n> <1|0>     skyq analog <n> <value>   (on the node's link)
// What the device sends shows as "<peer> <- digital join 5 on" and the like;
// each link's events as "<peer>: the device connected", "<peer>: the link is
// online", "<peer>: the link is lost (farewell|closed|silent: ...)" and
// "<peer>: a heartbeat of the device went unanswered", and the first
// heartbeat of the device answered on a connection as "<peer>: a heartbeat
// of the device was answered". The peers answer the device's heartbeats; the
// host and the node send their own only after 15 s without a word, longer
// than the device waits before its own; datagrams to the
// peers' UDP 41794 as "peers <- UDP 41794 from ...".
// Peers that misbehave, to see that ./scripts/run --check finds them:
// LINK_PEERS_NO_UPDATE_REQUEST=1 makes every peer leave out its update
// request, so no link comes online; LINK_PEERS_NO_HEARTBEAT_ANSWER=1 makes
// every peer leave the device's heartbeats unanswered.
// Ends on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MiniBson.h"
#include "tests/support/SkyqTestServer.h"
#include "tests/e2e/tools/PeerInput.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/LinkPeer.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/FakeHostConn.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/NetNs.h"

namespace {
const char kPeer[] = "10.99.0.1";
const char kDevice[] = "10.99.0.2";
const int kHandle = 0x0005;  // the control system's and the node's link handle
const char kSkyqKey[] = "run-key";

std::mutex g_print;
std::atomic<bool> g_stop{false};

void Say(const std::string& line)
{
    std::lock_guard<std::mutex> hold(g_print);
    printf("%s\n", line.c_str());
    fflush(stdout);
}

std::string Hex(const LnpBytes& m)
{
    std::string out;
    char b[4];
    for (unsigned char c : m) {
        snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

// A device message as a reader wants it: joins by number, the rest in hex.
std::string Describe(const LnpBytes& m)
{
    if (IsLnpUpdateRequest(m))
        return "update request";
    if (m.size() == 9 && m[0] == 0x05 && m[5] == 0x03 && m[6] == 0x00)
        return "digital join " + std::to_string((m[7] | (m[8] & 0x7F) << 8) + 1) + ((m[8] & 0x80) ? " off" : " on");
    if (m.size() == 11 && m[0] == 0x05 && m[5] == 0x05 && m[6] == 0x14)
        return "analog join " + std::to_string((m[7] << 8 | m[8]) + 1) + " = " + std::to_string(m[9] << 8 | m[10]);
    return "message " + Hex(m);
}

// A join of the device's link protocol with the link's handle.
LnpBytes Join(const std::string& kind, unsigned n, unsigned value, unsigned handle)
{
    return kind == "join" ? LnpDigitalJoinOn(handle, n, value != 0) : LnpAnalogJoinOn(handle, n, value);
}

// A peer's link events as they happen, and the first heartbeat of the
// device it answered on each connection ("<peer>: a heartbeat of the device
// was answered"; ./scripts/run --check wants one on every link it holds).
template <class Peer>
void SayEvents(Peer& peer, const std::string& name)
{
    auto told = std::make_shared<std::atomic<bool>>(false);
    peer.onEvent([name, told](LinkEvent e) {
        if (e == LinkEvent::Connected)
            told->store(false);
        Say(name + ": " + LinkEventText(e));
    });
    peer.onHeartbeatAnswered([name, told] {
        if (!told->exchange(true))
            Say(name + ": a heartbeat of the device was answered");
    });
}

bool Misbehave(const char* what)
{
    const char* v = getenv(what);
    return v && std::string(v) == "1";
}

// Prints what the device sends a control system.
void WatchControlSystem(FakeControlSystem& cs, const std::string& name)
{
    while (!g_stop) {
        const LnpBytes m = cs.waitFor(0x05, 500);
        if (!m.empty())
            Say(name + " <- " + Describe(m));
    }
}

// Prints what the device sends a host or node.
void WatchLinkPeer(LinkPeer& peer, const std::string& name)
{
    while (!g_stop) {
        const LnpBytes m = peer.waitFor(0x05, 500);
        if (!m.empty())
            Say(name + " <- " + Describe(m));
    }
}

LinkPeerOptions PeerOptions()
{
    LinkPeerOptions o;
    o.updateRequest = !Misbehave("LINK_PEERS_NO_UPDATE_REQUEST");
    o.answerHeartbeats = !Misbehave("LINK_PEERS_NO_HEARTBEAT_ANSWER");
    return o;
}

// The SKYQ side: registration server and node on the device's loopback.
struct Skyq {
    std::unique_ptr<LoopbackListener> node;
    std::unique_ptr<SkyqTestServer> server;
    LinkPeer link{PeerOptions()};
    std::thread acceptor;
    std::thread watch;
    size_t requestsSeen = 0;

    bool Start()
    {
        {
            InDeviceNetNs in;
            node.reset(new LoopbackListener);
            server.reset(new SkyqTestServer);
        }
        if (node->port() <= 0 || server->Port() <= 0)
            return false;
        const auto group = MiniWriter().Str("Host", "127.0.0.1").I32("Port", node->port()).I32("Secure", 1).End();
        const auto reg = MiniWriter().I32("Int", 60).I32("Sub", 0).Null("DefUrl").Null("RedUrl").End();
        server->Script({200, "application/bson", MiniWriter().Str("Key", kSkyqKey).End(), ""});
        server->Script({200, "application/bson",
                        MiniWriter().Arr("GroupServers", MiniWriter().Doc("0", group).End()).Doc("Reg", reg).End(), ""});
        for (int i = 0; i < 1000; ++i)  // heartbeats: the key again and the next interval
            server->Script({200, "application/bson", MiniWriter().Str("Key", kSkyqKey).Doc("Reg", reg).End(), ""});
        Say("skyq-url " + server->Url());
        Say("skyq-port " + std::to_string(server->Port()));
        SayEvents(link, "skyq node");
        acceptor = std::thread([this] { Serve(); });
        watch = std::thread([this] { WatchLinkPeer(link, "skyq node"); });
        return true;
    }
    void Serve()
    {
        while (!g_stop) {
            const auto requests = server->Requests();
            for (; requestsSeen < requests.size(); ++requestsSeen)
                Say("skyq: registration server <- POST " + requests[requestsSeen].target + " (" +
                    std::to_string(requests[requestsSeen].body.size()) + " bytes)");
            const int fd = node->accept(500);
            if (fd < 0)
                continue;
            const std::string failed = link.openAsNode(fd);
            if (!failed.empty())
                Say("skyq node: " + failed);
        }
    }
    void Stop()
    {
        if (acceptor.joinable())
            acceptor.join();
        if (watch.joinable())
            watch.join();
    }
};

// Prints the datagrams that reach the peers on the auto-discovery port 41794
// (the device's host-name announcement at start, discovery answers), from
// the device's broadcasts included.
void WatchDiscovery()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(41794);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Say("peers: UDP 41794 is taken, discovery datagrams are not shown");
        if (s >= 0)
            close(s);
        return;
    }
    while (!g_stop) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 500) != 1)
            continue;
        unsigned char buf[2048];
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        if (n > 0)
            Say("peers <- UDP 41794 from " + std::string(addr) + ": " + std::to_string(n) + " bytes, type " +
                std::to_string(buf[0]));
    }
    close(s);
}

bool ParseJoin(std::istringstream& in, std::string* kind, unsigned* n, unsigned* v)
{
    return static_cast<bool>(in >> *kind >> *n >> *v) && (*kind == "join" || *kind == "analog") && *n >= 1;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--skyq")) {
        fprintf(stderr, "usage: %s <device root> [--skyq <device netns path>]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const int stopFd = StopSignals();  // before any thread starts: all inherit the mask

    TestCa ca;
    const std::string cert = ca.ok() ? ca.issue("control", std::string("IP:") + kPeer) : std::string();
    const bool caInstalled = !cert.empty() && ca.installHashed(root + "/etc/ssl/certs/cs");
    // The link server's certificate and key, for a server set to TLS.
    const std::string device = caInstalled ? ca.issue("device", std::string("IP:") + kDevice) : std::string();
    std::ifstream deviceBoth(device + ".both", std::ios::binary);
    std::ofstream serverPem(root + "/etc/ssl/certs/cacert.pem", std::ios::binary | std::ios::trunc);
    serverPem << deviceBoth.rdbuf();
    serverPem.close();
    if (device.empty() || !serverPem) {
        fprintf(stderr, "link_peers: no test certificate\n");
        return 1;
    }
    FakeControlSystemOptions plainOpts;
    plainOpts.addr = kPeer;
    plainOpts.connectHandle = kHandle;
    plainOpts.updateExchange = !Misbehave("LINK_PEERS_NO_UPDATE_REQUEST");
    plainOpts.answerHeartbeats = !Misbehave("LINK_PEERS_NO_HEARTBEAT_ANSWER");
    FakeControlSystemOptions tlsOpts = plainOpts;
    tlsOpts.port = 41796;
    tlsOpts.certFile = cert + ".pem";
    tlsOpts.keyFile = cert + ".key";
    FakeControlSystem plain(plainOpts);
    FakeControlSystem tls(tlsOpts);
    SayEvents(plain, "control system");
    SayEvents(tls, "control system (TLS)");
    if (!plain.listening() || !tls.listening()) {
        fprintf(stderr, "link_peers: the control system cannot listen on %s:41794 and 41796\n", kPeer);
        return 1;
    }
    std::thread watchPlain([&] { WatchControlSystem(plain, "control system"); });
    std::thread watchTls([&] { WatchControlSystem(tls, "control system (TLS)"); });
    std::thread watchDiscovery(WatchDiscovery);

    Skyq skyq;
    if (stopFd < 0 || (argc == 4 && (!UseDeviceNetNs(argv[3]) || !skyq.Start()))) {
        fprintf(stderr, "link_peers: the SKYQ peers did not start\n");
        g_stop = true;
        watchPlain.join();
        watchTls.join();
        watchDiscovery.join();
        skyq.Stop();
        return 1;
    }
    Say("control system listening on " + std::string(kPeer) + ":41794 (plain) and :41796 (TLS)");

    LinkPeer host(PeerOptions());
    SayEvents(host, "host");
    std::thread watchHost([&] { WatchLinkPeer(host, "host"); });
    ReadLinesUntilStopped(stopFd, [&](const std::string& line) {
        std::istringstream in(line);
        std::string word, kind;
        unsigned n = 0, v = 0;
        in >> word;
        if (word == "join" || word == "analog") {
            std::istringstream again(line);
            if (!ParseJoin(again, &kind, &n, &v)) {
                Say("? " + line);
                return;
            }
            // The control system holds the join's state and sends it on its
            // link; a device that connects later gets it in its update.
            bool sent = false;
            for (FakeControlSystem* cs : {&plain, &tls})
                sent = (kind == "join" ? cs->setDigital(n, v != 0) : cs->setAnalog(n, v)) || sent;
            if (!sent)
                Say("control system: no link from the device is up (the state is held for its update)");
        } else if (word == "host" && line.find("connect") != std::string::npos) {
            unsigned ipid = 3;
            std::string tlsWord, credential;
            in >> kind >> ipid >> tlsWord >> credential;
            const bool tls = tlsWord == "tls";
            const std::string where = std::string(kDevice) + (tls ? ":41796 (TLS)" : ":41794");
            const std::string failed = host.openAsHost(kDevice, tls ? 41796 : 41794, tls, ipid, credential);
            if (!failed.empty()) {
                Say("host: cannot open a link to " + where + ": " + failed);
                return;
            }
            Say("host: connected to " + where + " with IPID " + std::to_string(ipid));
        } else if (word == "host" || word == "skyq") {
            LinkPeer& link = word == "host" ? host : skyq.link;
            if (!ParseJoin(in, &kind, &n, &v)) {
                Say("? " + line);
            } else if (!link.up()) {
                Say(word + ": not connected");
            } else {
                link.send(Join(kind, n, v, word == "host" ? 0 : kHandle));
            }
        } else if (!word.empty()) {
            Say("? " + line + "   (join <n> <1|0>, analog <n> <v>, host connect [ipid [tls <user:password>]], host join ..., skyq join ...)");
        }
    });
    g_stop = true;
    watchPlain.join();
    watchTls.join();
    watchDiscovery.join();
    watchHost.join();
    skyq.Stop();
    return 0;
}
