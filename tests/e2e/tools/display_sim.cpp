// A display on a pseudo-terminal for ./scripts/run: links the given path
// (the device root's /dev/ttyS0) to its end of the line, paces both
// directions as a 9600-baud line, answers the module's identity queries,
// acknowledges its notices, greets a PJLink client ("PJLINK 0" CR) when
// the module tells it of one, answers an update request with the reports of
// its state (back to back), prints every frame in both directions, and
// sends each line read from standard input (hex bytes, e.g.
// "05 00 06 00 00 03 00 04 00") as one frame. Ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/support/DisplayIdentity.h"

// The silence after which the module ends a frame.
static constexpr int64_t kFrameSilenceMs = 12;

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

static bool ParseHex(const std::string& line, DisplaySimulator::Bytes* out)
{
    out->clear();
    std::string digits;
    for (char c : line) {
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    }
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return !out->empty();
}

static std::string Hex(const DisplaySimulator::Bytes& b)
{
    std::string s;
    char h[4];
    for (unsigned char c : b) {
        snprintf(h, sizeof h, "%02X ", c);
        s += h;
    }
    return s;
}

// The join reports of a burst one by one (by their big-endian length at
// bytes 1-2); anything else whole.
static std::vector<DisplaySimulator::Bytes> Reports(const DisplaySimulator::Bytes& burst)
{
    std::vector<DisplaySimulator::Bytes> out;
    size_t at = 0;
    while (burst.size() - at >= 3 && burst[at] == 0x05) {
        const size_t n = 3 + ((burst[at + 1] << 8) | burst[at + 2]);
        if (n > burst.size() - at)
            break;
        out.emplace_back(burst.begin() + at, burst.begin() + at + n);
        at += n;
    }
    if (at < burst.size())
        out.emplace_back(burst.begin() + at, burst.end());
    return out;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <link path for the display's line>\n", argv[0]);
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    DisplaySimulator sim;
    if (!sim.Ok() || !sim.LinkAs(argv[1])) {
        fprintf(stderr, "display_sim: cannot open a pseudo-terminal or link %s\n", argv[1]);
        return 1;
    }
    sim.SetLineRate(true);
    sim.SetWholeSends(true);  // as the end-to-end tests' display: no pause inside a frame
    // As the end-to-end tests' display: the daemon takes what comes within
    // 12 ms of its last read as one frame, and on a busy machine its reading
    // thread is held up past 30 ms; the greeting of a PJLink client and the
    // display's next answer then reached the client as one frame.
    sim.SetSendGap(100);
    DisplayIdentity id;
    DisplayState state;
    sim.SetResponder([&](const DisplaySimulator::Frame& f) {
        printf("display <- %-40s| %s\n", Hex(f.bytes).c_str(), FrameText(f.bytes).c_str());
        auto replies = DisplayReplies(f.bytes, id, state);
        for (const auto& r : replies)
            for (const auto& frame : Reports(r))
                printf("display -> %-40s| %s\n", Hex(frame).c_str(), FrameText(frame).c_str());
        return replies;
    });
    printf("display: line at %s (model %s, serial %s)\n", argv[1], id.model.c_str(), id.serial.c_str());
    std::string line;
    bool stdinOpen = true;
    while (!g_stop) {
        struct pollfd p = {0, POLLIN, 0};
        if (!stdinOpen || poll(&p, 1, 200) <= 0) {
            if (!stdinOpen)
                usleep(200 * 1000);
            continue;
        }
        char buf[512];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            stdinOpen = false;
            continue;
        }
        line.append(buf, n);
        size_t nl;
        while ((nl = line.find('\n')) != std::string::npos) {
            DisplaySimulator::Bytes frame;
            if (ParseHex(line.substr(0, nl), &frame)) {
                printf("display -> %-40s| %s\n", Hex(frame).c_str(), FrameText(frame).c_str());
                sim.Send(frame);
                // A machine that held this process up inside the frame for
                // the silence that ends a frame made two frames of it at the
                // module: said, so that a check knows its frame went out
                // broken and sends it again.
                const auto spans = sim.SendSpans();
                const int64_t stillMs = spans.empty() ? 0 : spans.back().longestPauseNs / 1000000;
                if (stillMs >= kFrameSilenceMs)
                    printf("display: the line stood still %lld ms inside that frame: the module took it as two\n",
                           static_cast<long long>(stillMs));
            } else if (nl > 0) {
                printf("display: not hex bytes: %s\n", line.substr(0, nl).c_str());
            }
            line.erase(0, nl + 1);
        }
    }
    return 0;
}
