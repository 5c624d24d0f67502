// Standard input of the peer programs of ./scripts/run: commands a line at a
// time until SIGINT or SIGTERM (input that ends leaves the program waiting
// for the signal), so the program always ends through its destructors and
// leaves no temporary files behind.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <functional>
#include <string>

// A descriptor that becomes readable on SIGINT or SIGTERM. Call before any
// thread starts: all inherit the blocked mask.
inline int StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// Calls onLine for every non-empty line of standard input until a signal
// arrives on stopFd.
inline void ReadLinesUntilStopped(int stopFd, const std::function<void(const std::string&)>& onLine)
{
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
        for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty())
                onLine(line);
        }
    }
}
