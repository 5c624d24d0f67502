// bridged and pjlinkprov take no arguments: started with one they say so on
// the error output and end with status 2 before opening, running or writing
// anything on the device. bench/run takes only build directories and
// figures files, and shows figures files alone one column each, without
// root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/Shell.h"
#include "tests/deliverables/Trees.h"
#include "tests/support/DeviceProgram.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempRoot.h"

namespace {
// Every event on any directory of a tree (and the files in them): opens,
// reads, writes, creations, removals, attribute changes.
class TreeWatch {
public:
    explicit TreeWatch(const std::string& top) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        Add(top);
        Drain();  // what reading the directories while adding them raised
    }
    ~TreeWatch()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0 && m_dirs > 0; }
    // The events queued so far, as "<directory watch>:<name>:<mask>".
    std::vector<std::string> Drain()
    {
        std::vector<std::string> out;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return out;
            for (ssize_t at = 0; at < n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
                out.push_back(std::to_string(e->wd) + ":" + (e->len ? e->name : "") + ":" +
                              std::to_string(e->mask));
                at += (ssize_t)(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    void Add(const std::string& dir)
    {
        if (inotify_add_watch(m_fd, dir.c_str(), IN_ALL_EVENTS) >= 0)
            ++m_dirs;
        DIR* d = opendir(dir.c_str());
        if (!d)
            return;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            struct stat st;
            if (name != "." && name != ".." && lstat((dir + "/" + name).c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode))
                Add(dir + "/" + name);
        }
        closedir(d);
    }
    int m_fd;
    int m_dirs = 0;
};

// A device root as both programs find it: the serial line, the PJLink and
// link settings, the debug flag files, the settings script.
void LayOutDevice(TempRoot& root)
{
    root.write("/dev/ttyS0", "");
    root.write("/etc/config/gwconf",
               "config pjlink\n\toption switch 'enable'\n\toption class '1'\n\toption password '0'\n"
               "config tcpserver\n\toption enable '1'\n\toption listenport '4999'\n");
    root.write("/etc/clienttsts.lua", "-- settings script\n");
    root.write("/root/lnp_debug", "");
    root.write("/root/lnp_debug_error", "");
    root.write("/tmp/.keep", "");
}

struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> says;  // on the error output
    bool device;                    // one of the device's programs (emulated in a cross build)
};

Case NoArguments(const std::string& program, const std::vector<std::string>& args)
{
    const std::string name = program.substr(program.rfind('/') + 1);
    return {BinaryDir() + "/" + program, args,
            {name + ": takes no arguments (got \"" + args[0] + "\")", "usage: " + name},
            true};
}

Case BenchRun(const std::vector<std::string>& args, const std::string& why = "")
{
    Case c{SourceDir() + "/bench/run", args, {"usage: bench/run [BUILD_DIR | FIGURES.tsv]..."}, false};
    if (!why.empty())
        c.says.push_back(why);
    return c;
}
}  // namespace

TEST(CommandLine, AnArgumentIsRefusedBeforeAnythingIsTouched)
{
    // A program that ignored its arguments would start the daemon's
    // listeners: keep them off this machine's network.
    REQUIRE_PRIVATE_NETNS();
    TempRoot root("cmdline");
    LayOutDevice(root);
    // The error output goes beside the watched root, not into it.
    TempDir outside("cmdline-err");
    ASSERT_FALSE(outside.path().empty());
    const std::string errFile = outside.path() + "/stderr.txt";
    // The uci stand-in first on PATH, as on the device.
    const std::string path = SourceDir() + "/platform/openwrt/bin:" + (getenv("PATH") ? getenv("PATH") : "");
    const Case cases[] = {
        NoArguments("app/bridged", {"--help"}),
        NoArguments("app/bridged", {"-d"}),
        NoArguments("app/bridged", {""}),
        NoArguments("app/bridged", {"start", "now"}),
        NoArguments("pjlinkprov/pjlinkprov", {"--help"}),
        NoArguments("pjlinkprov/pjlinkprov", {"-h"}),
        NoArguments("pjlinkprov/pjlinkprov", {"x", "y"}),
        BenchRun({"--help"}),
        BenchRun({"no/such/build"}),
        // A directory, but no build: the source tree's bench/.
        BenchRun({"bench"}, "bench: bench is not a build directory"),
        // Only the first argument is good.
        BenchRun({BinaryDir(), "--help"}),
    };
    for (const Case& c : cases) {
        std::string command = "env PATH=" + ShellQuote(path) + " " +
                              (c.device ? DeviceProgramCommand(c.program) : ShellQuote(c.program));
        for (const std::string& a : c.args)
            command += " " + ShellQuote(a);
        const std::string what = command;
        // The root as it is before the run: environment seen, nothing in it
        // touched.
        TreeWatch watch(root.path());
        ASSERT_TRUE(watch.ok());
        ChildPeer child(command + " 2>" + ShellQuote(errFile));
        ASSERT_TRUE(child.started()) << what;
        const int status = child.wait(20000);
        EXPECT_EQ(status, 2) << what;
        const std::string err = ReadFile(errFile);
        for (const std::string& text : c.says)
            EXPECT_NE(err.find(text), std::string::npos) << what << "\n" << err;
        EXPECT_EQ(child.output(), "") << what;
        EXPECT_EQ(watch.Drain(), std::vector<std::string>{}) << what;
    }
    // The watch sees what a run does touch: the serial line opened.
    TreeWatch watch(root.path());
    const int fd = open((root.path() + "/dev/ttyS0").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(watch.Drain().empty());
}

namespace {
// The cells of bench/run's table, a row a line: "figure | a | b" as
// {"figure", "a", "b"}, each cell without its padding.
std::vector<std::vector<std::string>> TableCells(const std::string& shown)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(shown);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        for (size_t at = 0;;) {
            const size_t bar = line.find(" | ", at);
            std::string cell = line.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
            if (bar == std::string::npos)
                break;
            at = bar + 3;
        }
        rows.push_back(cells);
    }
    return rows;
}
}  // namespace

TEST(CommandLine, FiguresFilesAloneShowOneColumnEach)
{
    // Figures files of earlier runs: one empty (a run that measured
    // nothing), one its reader may not read.
    TempDir dir("benchfigures");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string a = dir.path() + "/a.tsv", b = dir.path() + "/b.tsv", empty = dir.path() + "/empty.tsv",
                      locked = dir.path() + "/locked.tsv";
    std::ofstream(a) << "x\t1\ny\t2\n";
    std::ofstream(b) << "x\t3\nz\t4\n";
    std::ofstream(empty) << "";
    std::ofstream(locked) << "x\t5\n";
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const std::string errFile = dir.path() + "/stderr.txt";
    // Without root, as bench/README.md promises (as root: as nobody, which
    // also cannot read the locked file).
    const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    using Table = std::vector<std::vector<std::string>>;
    struct {
        std::vector<std::string> files;
        int status;
        Table shown;      // the table's cells, the heading first
        std::string says;  // on the error output
    } const cases[] = {
        {{a, b}, 0, {{"figure", a, b}, {"x", "1", "3"}, {"y", "2", "-"}, {"z", "-", "4"}}, ""},
        // An empty file keeps its column, first, in the middle or last.
        {{empty, a, b},
         0,
         {{"figure", empty, a, b}, {"x", "-", "1", "3"}, {"y", "-", "2", "-"}, {"z", "-", "-", "4"}},
         ""},
        {{a, empty, b},
         0,
         {{"figure", a, empty, b}, {"x", "1", "-", "3"}, {"y", "2", "-", "-"}, {"z", "-", "-", "4"}},
         ""},
        {{a, empty}, 0, {{"figure", a, empty}, {"x", "1", "-"}, {"y", "2", "-"}}, ""},
        {{empty}, 0, {{"figure", empty}}, ""},
        // One that cannot be read: refused before anything is shown.
        {{a, locked}, 2, {}, "bench: " + locked + " cannot be read"},
    };
    for (const auto& c : cases) {
        std::string command = as + ShellQuote(SourceDir() + "/bench/run");
        for (const std::string& f : c.files)
            command += " " + ShellQuote(f);
        ChildPeer child(command + " 2>" + ShellQuote(errFile));
        ASSERT_TRUE(child.started()) << command;
        EXPECT_EQ(child.wait(20000), c.status) << command;
        EXPECT_EQ(TableCells(child.output()), c.shown) << command << "\n" << child.output();
        const std::string err = ReadFile(errFile);
        if (c.says.empty())
            EXPECT_EQ(err, "") << command;
        else
            EXPECT_NE(err.find(c.says), std::string::npos) << command << "\n" << err;
    }
}
