#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "base/DeviceRoot.h"
#include "base/Log.h"
#include "base/Shell.h"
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
