// The device cloud's peers for ./scripts/run --cloud, run inside the
// device's network namespace: cloud_peers <device root>
// Installs the test CA and a device token under the root, starts the
// first-contact server, the hub and the hub-side client (which answers
// heartbeats), prints "first-contact <url>", then every message the hub
// receives ("hub <- <topic> <payload>"). Each line read from standard input
// is a method payload the hub sends the device, e.g.
// {"Device":{"Power":{"IsOn":true}}}. Ends on SIGINT or SIGTERM.
#include <cstdio>
#include <string>

#include "tests/e2e/E2eCloud.h"
#include "tests/e2e/tools/PeerInput.h"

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
    ReadLinesUntilStopped(stopFd, [&cloud](const std::string& line) {
        printf("hub -> method Device %s\n", line.c_str());
        cloud.CallMethod(line);
    });
    cloud.SetObserver(nullptr);
    return 0;
}
