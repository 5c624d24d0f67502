#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "base/DeviceRoot.h"
#include "base/Log.h"
#include "base/Shell.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TempRoot.h"

TEST(DeviceRoot, UnsetLeavesPathsAlone)
{
    unsetenv("BRIDGED_ROOT");
    EXPECT_EQ(DevicePath("/etc/config/gwconf"), "/etc/config/gwconf");
    EXPECT_EQ(DevicePath("Prj/CommPort.ini"), "Prj/CommPort.ini");
    EXPECT_EQ(ShellPath("/tmp/temp3.txt"), "/tmp/temp3.txt");
}

TEST(DeviceRoot, PrefixesAbsolutePaths)
{
    TempRoot root;
    EXPECT_EQ(DevicePath("/etc/x"), root.path() + "/etc/x");
    EXPECT_EQ(DevicePath("relative"), "relative");
}

TEST(Log, FlagFileUnderDeviceRootSwitchesLines)
{
    TempRoot root;
    testing::internal::CaptureStdout();
    LnpLog("hidden %d\n", 1);
    root.touch("/root/lnp_debug");
    LnpLog("shown %s\n", "%s%n");
    LnpLogError("not shown\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown %s%n\n");
}

TEST(ShellQuote, HostileValuesArriveLiterally)
{
    const char* values[] = {"plain", "", "it's", "$(touch /tmp/pwned)", "`id`", "a b\tc",
                            "line1\nline2", "-rf", "'", "''\\'", ";reboot;", "\"$HOME\""};
    for (const char* v : values) {
        std::string cmd = "printf '%s' " + ShellQuote(v);
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string got;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            got.append(buf, n);
        pclose(p);
        EXPECT_EQ(got, v) << "value: " << v;
    }
}

TEST(ShellPath, QuotesARootWithSpecialCharacters)
{
    TempRoot root("with space");
    EXPECT_EQ(ShellPath("/tmp/a"), ShellQuote(root.path() + "/tmp/a"));
}

TEST(RunShell, ExitStatusAndHook)
{
    unsetenv("BRIDGED_ROOT");
    EXPECT_EQ(RunShell("exit 3"), 3);
    EXPECT_EQ(RunShell("true"), 0);
    EXPECT_EQ(RunShell("kill -KILL $$"), -1);  // the shell killed
    setenv("BRIDGED_SHELL_SEEN", "a b", 1);    // the caller's environment
    EXPECT_EQ(RunShell("test \"$BRIDGED_SHELL_SEEN\" = 'a b'"), 0);
    unsetenv("BRIDGED_SHELL_SEEN");
    std::string seen;
    SetShellHook([&](const std::string& c) { seen = c; return 7; });
    EXPECT_EQ(RunShell("reboot"), 7);
    SetShellHook(nullptr);
    EXPECT_EQ(seen, "reboot");
}

// A program that reaps its children in a SIGCHLD handler, as a host program
// of the link SDK may: RunShell still gives each command's own status, as
// system() does. The handler is the process's, so the test runs in a process
// of its own.
namespace {
void ReapEveryChild(int)
{
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// A command whose exit status says whether the shell has the signal (named
// as kill -l names it) blocked: 1 blocked, 0 not, 2 no such name. The shell
// reads its own mask (SigBlk, the low 32 signals) from /proc.
std::string ShellSeesBlocked(const std::string& name)
{
    return "n=1; while [ $n -lt 32 ] && [ \"$(kill -l $n)\" != " + name +
           " ]; do n=$((n + 1)); done; [ $n -lt 32 ] || exit 2; "
           "b=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status); "
           "exit $(( (0x${b#????????} >> (n - 1)) & 1 ))";
}
}  // namespace

TEST(RunShell, GivesTheStatusInAProcessThatReapsItsChildrenOnSigchld)
{
    ExpectInFreshProcess([] {
        unsetenv("BRIDGED_ROOT");
        struct sigaction reap = {};
        reap.sa_handler = ReapEveryChild;
        sigemptyset(&reap.sa_mask);
        reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ASSERT_EQ(sigaction(SIGCHLD, &reap, nullptr), 0);
        // On one processor, as on the device, the shell mostly ends before
        // the caller gets to wait for it: the signal comes first.
        cpu_set_t cpus;
        ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &cpus)) {
                CPU_ZERO(&cpus);
                CPU_SET(cpu, &cpus);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);
        const struct {
            const char* command;
            int status;
        } cases[] = {
            {"exit 3", 3}, {"exit 0", 0}, {"exit 255", 255}, {"true", 0}, {"exit 1", 1},
        };
        for (const auto& c : cases) {
            std::vector<int> wrong;
            for (int i = 0; i < 50; ++i) {
                const int got = RunShell(c.command);
                if (got != c.status)
                    wrong.push_back(got);
            }
            EXPECT_TRUE(wrong.empty()) << c.command << ": " << wrong.size() << " of 50 runs gave "
                                       << ::testing::PrintToString(wrong);
        }
    });
}

// The command starts with the caller's signal mask: SIGCHLD, which RunShell
// blocks while it waits, is blocked in the command only when the caller had
// it blocked; the caller's mask is as it was afterwards.
TEST(RunShell, TheCommandHasTheCallersSignalMask)
{
    ExpectInFreshProcess([] {
        unsetenv("BRIDGED_ROOT");
        struct Case {
            const char* what;
            std::vector<int> callerBlocks;
            bool chldSeen, usr2Seen;  // blocked in the command
        } const cases[] = {
            {"nothing blocked", {}, false, false},
            {"SIGCHLD blocked", {SIGCHLD}, true, false},
            {"SIGUSR2 blocked", {SIGUSR2}, false, true},
            {"both blocked", {SIGCHLD, SIGUSR2}, true, true},
        };
        sigset_t start;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &start), 0);
        for (const Case& c : cases) {
            sigset_t mask = start;
            sigdelset(&mask, SIGCHLD);
            sigdelset(&mask, SIGUSR2);
            for (int sig : c.callerBlocks)
                sigaddset(&mask, sig);
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
            EXPECT_EQ(RunShell(ShellSeesBlocked("CHLD")), c.chldSeen ? 1 : 0) << c.what;
            EXPECT_EQ(RunShell(ShellSeesBlocked("USR2")), c.usr2Seen ? 1 : 0) << c.what;
            sigset_t after;
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
            EXPECT_EQ(sigismember(&after, SIGCHLD), sigismember(&mask, SIGCHLD)) << c.what;
            EXPECT_EQ(sigismember(&after, SIGUSR2), sigismember(&mask, SIGUSR2)) << c.what;
        }
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &start, nullptr), 0);
    });
}

#include "tests/support/NetNs.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(NetNs, FixedPortsBindInAPrivateNamespace)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceLan());
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(41794);
    inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
}

TEST(ShellWord, BareOnlyWhenTheShellTakesItLiterally)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"network.lan.proto", "network.lan.proto"},
        {"gwconf.@inbound[0].password", "'gwconf.@inbound[0].password'"},
        {"", "''"},
        {"-rf", "'-rf'"},
        {"a;reboot", "'a;reboot'"},
        {"/tmp/temp1.txt", "/tmp/temp1.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShellWord(c.in), c.out) << c.in;
}
