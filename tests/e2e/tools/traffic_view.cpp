// The terminal of ./scripts/run: follows its logs from their start, as
// `tail -f` would, and writes them together on standard output so that each
// stays readable:
//   - a log's text goes on a line of its own when another log's text was
//     shown last and left a line open; the line ended so does not get its
//     own line end later (an empty line) when its log goes on with one;
//   - a carriage return, alone or before a line end, ends the line (it would
//     send the terminal's cursor back over what was shown).
// The daemon's log (--pieces) is shown as it comes, unfinished lines too
// (its debug output has pieces without a line end); the traffic logs a whole
// line at a time, so that a line is never cut by another log's text.
// On SIGTERM or SIGINT it ends a line left open and ends: what is printed
// next starts a line of its own.
//
//   traffic_view [--pieces <file>] <file>...
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Log {
    std::string path;
    bool pieces = false;  // shown as it comes, or a whole line at a time
    int fd = -1;
    std::string held;     // the start of a line not yet shown
    bool ended = false;   // its line was ended on the screen already: a line end that comes next is dropped
};

// What goes to the screen, and where its cursor is.
class Screen {
public:
    explicit Screen(std::vector<Log>& logs) : m_logs(logs) {}

    // Shows a log's text (whole lines for a traffic log).
    void Show(size_t log, const std::string& text)
    {
        Log& from = m_logs[log];
        std::string out;
        for (char c : text) {
            const bool lineEnd = c == '\n' || c == '\r';
            if (lineEnd && from.ended)  // already ended ("\r\n", or cut by another log)
                continue;
            if (m_open && m_last != log)
                EndLine(&out);
            m_last = log;
            out += lineEnd ? '\n' : c;
            m_open = !lineEnd;
            from.ended = c == '\r';
        }
        Write(out);
    }
    // Ends a line left open.
    void EndOpenLine()
    {
        std::string out;
        if (m_open)
            EndLine(&out);
        Write(out);
    }

private:
    void EndLine(std::string* out)
    {
        *out += '\n';
        m_open = false;
        m_logs[m_last].ended = true;
    }
    static void Write(const std::string& s)
    {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = write(1, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(0);  // the terminal is gone
            done += static_cast<size_t>(n);
        }
    }

    std::vector<Log>& m_logs;
    size_t m_last = 0;
    bool m_open = false;  // the last line shown has no end yet
};

// Shows what the log has gained since the last look.
void Catch(size_t i, std::vector<Log>& logs, Screen& screen)
{
    Log& log = logs[i];
    char buf[65536];
    for (;;) {
        const ssize_t n = read(log.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (log.pieces) {
            screen.Show(i, std::string(buf, static_cast<size_t>(n)));
            continue;
        }
        log.held.append(buf, static_cast<size_t>(n));
        const size_t end = log.held.find_last_of("\r\n");
        if (end == std::string::npos)
            continue;
        screen.Show(i, log.held.substr(0, end + 1));
        log.held.erase(0, end + 1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Log> logs;
    for (int i = 1; i < argc; ++i) {
        Log log;
        if (std::string(argv[i]) == "--pieces" && i + 1 < argc) {
            log.pieces = true;
            ++i;
        }
        log.path = argv[i];
        logs.push_back(log);
    }
    if (logs.empty()) {
        fprintf(stderr, "usage: %s [--pieces <file>] <file>...\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
    const int watch = inotify_init1(IN_CLOEXEC);
    if (stopFd < 0 || watch < 0) {
        fprintf(stderr, "traffic_view: %s\n", strerror(errno));
        return 1;
    }
    for (Log& log : logs) {
        log.fd = open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (log.fd < 0 || inotify_add_watch(watch, log.path.c_str(), IN_MODIFY) < 0) {
            fprintf(stderr, "traffic_view: %s: %s\n", log.path.c_str(), strerror(errno));
            return 1;
        }
    }
    Screen screen(logs);
    for (;;) {
        // Every log is read to its end after each wake: a change that came
        // while the others were read is seen on this round or the next.
        for (size_t i = 0; i < logs.size(); ++i)
            Catch(i, logs, screen);
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {watch, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents & POLLIN) {
            char events[4096];
            if (read(watch, events, sizeof events) < 0 && errno != EINTR && errno != EAGAIN)
                break;
        }
    }
    screen.EndOpenLine();
    return 0;
}
