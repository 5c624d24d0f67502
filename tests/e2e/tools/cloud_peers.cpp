// The device cloud's peers for ./scripts/run --cloud, run inside the
// device's network namespace: cloud_peers <device root>
// Installs the test CA and a device token under the root, starts the
// first-contact server, the hub and the hub-side client (which answers
// heartbeats), prints "first-contact <url>", then every message the hub
// receives ("hub <- <topic> <payload>"). Each line read from standard input
// is a method payload the hub sends the device, e.g.
// {"Device":{"Power":{"IsOn":true}}}. Ends on SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/e2e/E2eCloud.h"

namespace {

// A descriptor that becomes readable on SIGINT or SIGTERM.
int StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// Sends every whole line of pending as a method call; keeps the rest.
void CallLines(E2eCloud& cloud, std::string& pending)
{
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.empty())
            continue;
        printf("hub -> method Device %s\n", line.c_str());
        cloud.CallMethod(line);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <device root>\n", argv[0]);
        return 2;
    }
    const int stopFd = StopSignals();  // before any thread starts: all inherit the mask
    setvbuf(stdout, nullptr, _IOLBF, 0);
    E2eCloud cloud(argv[1]);
    if (stopFd < 0 || !cloud.Ok()) {
        fprintf(stderr, "cloud_peers: the peers did not start (mosquitto, python3 and openssl are needed)\n");
        return 1;
    }
    cloud.SetObserver([](const TopicPayload& m) { printf("hub <- %s %s\n", m.first.c_str(), m.second.c_str()); });
    printf("first-contact %s\n", cloud.FirstContactUrl().c_str());
    std::string pending;
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {0, POLLIN, 0}};
    while (poll(fds, 2, -1) >= 0 && !(fds[0].revents & POLLIN)) {
        if (!(fds[1].revents & (POLLIN | POLLHUP)))
            continue;
        char buf[512];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            fds[1].fd = -1;  // input ended: wait for the signal alone
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        CallLines(cloud, pending);
    }
    cloud.SetObserver(nullptr);
    return 0;
}
