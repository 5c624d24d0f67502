// The OpenWrt stand-ins: real configuration syntax, literal values, only
// recording what would act on a device, and the view of the namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/Shell.h"
#include "support/NetNs.h"
#include "support/TempRoot.h"
#include "support/TestDirs.h"

namespace {

std::string Standins()
{
    return TestSourceDir() + "/platform/openwrt";
}

struct Result {
    int rc;
    std::string out;
    std::string err;
};

// Runs a shell command with the stand-ins first on PATH.
Result Sh(const TempRoot& root, const std::string& cmd)
{
    std::string errFile = root.path() + "/stderr.txt";
    std::string full = "PATH=" + ShellQuote(Standins() + "/bin") + ":\"$PATH\"; " + cmd + " 2>" +
                       ShellQuote(errFile);
    Result r;
    FILE* p = popen(full.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = p ? pclose(p) : -1;
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream f(errFile);
    std::stringstream ss;
    ss << f.rdbuf();
    r.err = ss.str();
    return r;
}

const char kHandWritten[] =
    "# written by hand\n"
    "package gwconf\n"
    "\n"
    "config lumarocontrol\n"
    "\toption ipid '3'\n"
    "\toption address \"10.0.0.5\"   # trailing comment\n"
    "\toption rid room\\ one\n"
    "\n"
    "config domainname 'dn'\n"
    "\toption hostname 'it'\\''s-here'\n"
    "\n"
    "config lumarocontrol\n"
    "\toption ipid '7'\n"
    "\tlist dns '1.1.1.1'\n"
    "\tlist dns 8.8.8.8\n";

TEST(UciStandin, ReadsHandWrittenConfig)
{
    TempRoot root("uci");
    root.write("/etc/config/gwconf", kHandWritten);
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"gwconf.@lumarocontrol[0].ipid", "3\n"},
        {"gwconf.@lumarocontrol[0].address", "10.0.0.5\n"},
        {"gwconf.@lumarocontrol[0].rid", "room one\n"},
        {"gwconf.@lumarocontrol[1].ipid", "7\n"},
        {"gwconf.@lumarocontrol[-1].ipid", "7\n"},
        {"gwconf.@lumarocontrol[1].dns", "1.1.1.1 8.8.8.8\n"},
        {"gwconf.dn.hostname", "it's-here\n"},
        {"gwconf.@domainname[0].hostname", "it's-here\n"},
        {"gwconf.dn", "domainname\n"},
    };
    for (auto c : cases) {
        Result r = Sh(root, "uci get " + ShellQuote(c.key));
        EXPECT_EQ(r.rc, 0) << c.key;
        EXPECT_EQ(r.out, c.value) << c.key;
    }
}

TEST(UciStandin, MissingEntryIsReportedOnStderr)
{
    TempRoot root("uci");
    root.write("/etc/config/gwconf", kHandWritten);
    for (const char* key : {"gwconf.@lumarocontrol[0].nope", "gwconf.@lumarocontrol[2].ipid",
                            "gwconf.@pjlink[0].address", "nopkg.lan.proto"}) {
        Result r = Sh(root, std::string("uci get ") + key);
        EXPECT_EQ(r.rc, 1) << key;
        EXPECT_EQ(r.out, "") << key;
        EXPECT_EQ(r.err, "uci: Entry not found\n") << key;
    }
    Result q = Sh(root, "uci -q get gwconf.@pjlink[0].address");
    EXPECT_EQ(q.rc, 1);
    EXPECT_EQ(q.err, "");
}

TEST(UciStandin, SetIsStagedUntilCommitAndRoundTrips)
{
    TempRoot root("uci");
    root.write("/etc/config/gwconf", kHandWritten);
    ASSERT_EQ(Sh(root, "uci set gwconf.@lumarocontrol[0].ipid=9").rc, 0);
    ASSERT_EQ(Sh(root, "uci set gwconf.@lumarocontrol[0].newopt='a b'").rc, 0);
    EXPECT_EQ(Sh(root, "uci get gwconf.@lumarocontrol[0].ipid").out, "9\n");
    EXPECT_EQ(root.read("/etc/config/gwconf"), kHandWritten);  // not yet committed
    ASSERT_EQ(Sh(root, "uci commit").rc, 0);
    EXPECT_FALSE(root.exists("/tmp/.uci/gwconf"));
    std::string committed = root.read("/etc/config/gwconf");
    EXPECT_NE(committed.find("\toption ipid '9'\n"), std::string::npos) << committed;
    EXPECT_NE(committed.find("\toption newopt 'a b'\n"), std::string::npos) << committed;
    // Everything else survives the rewrite.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"gwconf.@lumarocontrol[0].ipid", "9\n"},   {"gwconf.@lumarocontrol[0].newopt", "a b\n"},
        {"gwconf.@lumarocontrol[0].rid", "room one\n"}, {"gwconf.dn.hostname", "it's-here\n"},
        {"gwconf.@lumarocontrol[1].dns", "1.1.1.1 8.8.8.8\n"},
    };
    for (auto c : cases)
        EXPECT_EQ(Sh(root, "uci get " + ShellQuote(c.key)).out, c.value) << c.key;
    // A named section can be created.
    ASSERT_EQ(Sh(root, "uci set gwconf.extra=pjlink && uci set gwconf.extra.address=1.2.3.4 && "
                        "uci commit gwconf").rc, 0);
    EXPECT_EQ(Sh(root, "uci get gwconf.@pjlink[0].address").out, "1.2.3.4\n");
    EXPECT_NE(Sh(root, "uci set gwconf.@nosuch[0].x=1").rc, 0);
}

TEST(UciStandin, ValuesAreStoredLiterally)
{
    TempRoot root("uci");
    root.write("/etc/config/gwconf", kHandWritten);
    const std::string value = "it's $(touch " + root.path() + "/pwned); echo `id` \"x\" \\n";
    ASSERT_EQ(Sh(root, "uci set " + ShellQuote("gwconf.dn.hostname=" + value) + " && uci commit").rc,
              0);
    EXPECT_EQ(Sh(root, "uci get gwconf.dn.hostname").out, value + "\n");
    EXPECT_FALSE(root.exists("/pwned"));
    // The file holds it as one quoted word that the parser reads back.
    std::string show = Sh(root, "uci show gwconf.dn.hostname").out;
    EXPECT_EQ(show, "gwconf.dn.hostname=" + ShellQuote(value) + "\n");
}

TEST(UciStandin, CallLogHoldsNoPassword)
{
    TempRoot root("uci");
    root.write("/etc/config/gwconf", std::string(kHandWritten) + "\nconfig inbound\n\toption user 'u'\n");
    const struct {
        const char* key;
        const char* secret;
    } cases[] = {
        {"gwconf.@lumarocontrol[0].passw", "Pw-of-the link"},
        {"gwconf.@inbound[0].password", "Tamarind#1"},
    };
    for (auto c : cases) {
        ASSERT_EQ(Sh(root, "uci set " + ShellQuote(std::string(c.key) + "=" + c.secret)).rc, 0) << c.key;
        EXPECT_EQ(Sh(root, "uci get " + ShellQuote(c.key)).out, std::string(c.secret) + "\n") << c.key;
        const std::string log = root.read("/var/log/standins.log");
        EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("uci set '") + c.key + "=**'\n"), std::string::npos) << log;
    }
    // Other values are recorded as they are.
    ASSERT_EQ(Sh(root, "uci set gwconf.@lumarocontrol[0].usname=admin").rc, 0);
    EXPECT_NE(root.read("/var/log/standins.log").find("uci set gwconf.@lumarocontrol[0].usname=admin\n"),
              std::string::npos);
}

TEST(Standins, RefuseWithoutDeviceRoot)
{
    TempRoot root("norootcheck");
    std::string bin = Standins() + "/bin/";
    for (const char* tool : {"uci get network.lan.proto", "ifconfig", "ubus call x y", "reboot"}) {
        std::string cmd = "env -u BRIDGED_ROOT " + bin + tool + " 2>/dev/null";
        int st = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << tool;
    }
}

TEST(Standins, LayoutAndRecordOnlyTools)
{
    TempRoot root("layout");
    ASSERT_EQ(Sh(root, ShellQuote(Standins() + "/mkroot") + " " + ShellQuote(root.path()) +
                            " /dev/pts/77").rc, 0);
    char link[256] = {};
    ASSERT_GT(readlink((root.path() + "/dev/ttyS0").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "/dev/pts/77");
    EXPECT_EQ(Sh(root, "uci get network.lan.proto").out, "static\n");
    EXPECT_EQ(Sh(root, "uci get gwconf.@serial[0].baud").out, "9600\n");
    EXPECT_TRUE(root.exists("/root"));
    EXPECT_EQ(root.read("/sys/class/net/eth0/carrier"), "1\n");
    std::string etc = root.path() + "/etc";
    Result r = Sh(root, "reboot && sh " + etc + "/init.d/network restart && sh " + etc +
                             "/init.d/dnsmasq restart && sh " + etc + "/ntpac && lua5.3 " + etc +
                             "/jsons.lua");
    EXPECT_EQ(r.rc, 0) << r.err;
    std::string log = root.read("/var/log/standins.log");
    EXPECT_NE(log.find("reboot\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/etc/init.d/network restart\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/etc/init.d/dnsmasq restart\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/etc/ntpac\n"), std::string::npos) << log;
    // The environment file puts the stand-ins first.
    Result env = Sh(root, ". " + root.path() + "/env.sh && command -v uci");
    EXPECT_EQ(env.out, Standins() + "/bin/uci\n");
    // A second layout keeps changed configuration.
    ASSERT_EQ(Sh(root, "uci set network.lan.proto=dhcp && uci commit").rc, 0);
    ASSERT_EQ(Sh(root, ShellQuote(Standins() + "/mkroot") + " " + ShellQuote(root.path())).rc, 0);
    EXPECT_EQ(Sh(root, "uci get network.lan.proto").out, "dhcp\n");
}

TEST(IfconfigStandin, ListsTheNamespaceInBusyBoxFormat)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceLan());
    TempRoot root("ifconfig");
    Result r = Sh(root, "ifconfig br-lan");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.rfind("br-lan    Link encap:Ethernet  HWaddr ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("inet addr:10.99.0.2  Bcast:10.99.0.255  Mask:255.255.255.0"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" RUNNING "), std::string::npos) << r.out;
    Result all = Sh(root, "ifconfig");
    EXPECT_NE(all.out.find("lo        Link encap:Local Loopback"), std::string::npos);
    EXPECT_NE(all.out.find("eth0      Link encap:Ethernet"), std::string::npos);
    Result missing = Sh(root, "ifconfig wlan9");
    EXPECT_EQ(missing.rc, 1);
    // A fixture replaces the namespace's view.
    root.write("/var/standin/ifconfig", "br-lan    Link encap:Ethernet  HWaddr 00:11:22:33:44:55\n"
                                         "          inet addr:1.2.3.4  Bcast:1.2.3.255  Mask:255.255.255.0\n");
    EXPECT_NE(Sh(root, "ifconfig br-lan").out.find("inet addr:1.2.3.4"), std::string::npos);
}

TEST(UbusStandin, LanStatusCarriesTheGatewayAsSecondNexthop)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceLan());
    ASSERT_EQ(system("ip route add default via 10.99.0.1 dev br-lan"), 0);
    TempRoot root("ubus");
    Result r = Sh(root, "ubus call network.interface.lan status | grep \"nexthop\" | grep -oE "
                         "'[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}' | sed -n '2p'");
    EXPECT_EQ(r.out, "10.99.0.1\n");
    EXPECT_NE(root.read("/var/log/standins.log").find("ubus call network.interface.lan status"),
              std::string::npos);
}

TEST(SettingsScript, SendsTheSectionAsOneMessage)
{
    REQUIRE_PRIVATE_NETNS();
    TempRoot root("clienttsts");
    ASSERT_EQ(Sh(root, ShellQuote(Standins() + "/mkroot") + " " + ShellQuote(root.path())).rc, 0);
    ASSERT_EQ(Sh(root, "uci set gwconf.@lumarocontrol[0].enable=1 && "
                        "uci set gwconf.@lumarocontrol[0].passw=\"p'w\" && uci commit").rc, 0);

    int ls = ListenLoopback(3333);
    ASSERT_GE(ls, 0);

    const struct {
        const char* mode;
        const char* message;
    } cases[] = {
        {"lumarocontrol",
         "enable=\"1\";mode=\"lumarocontrol\";baud=\"9600\";ports=\"41794\";ipid=\"3\";"
         "address=\"10.99.0.1\";rid=\"\";ussl=\"0\";usname=\"\";passw=\"p'w\";veri=\"0\";"
         "sport=\"41796\";status=\"0\";"},
        {"tcpserver", "enable=\"0\";mode=\"tcpserver\";baud=\"9600\";listenport=\"4999\";"},
        {"hostname", "enable=\"1\";mode=\"hostname\";baud=\"9600\";hostname=\"\";"},
        {"auto", "enable=\"1\";mode=\"auto\";baud=\"9600\";"},
    };
    for (auto c : cases) {
        std::string cmd = "lua5.3 " + root.path() + "/etc/clienttsts.lua " + c.mode;
        FILE* p = popen(("PATH=" + Standins() + "/bin:$PATH " + cmd).c_str(), "r");
        ASSERT_NE(p, nullptr);
        int s = accept(ls, nullptr, nullptr);
        ASSERT_GE(s, 0);
        std::string got;
        char buf[2048];
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0)
            got.append(buf, n);
        close(s);
        EXPECT_EQ(pclose(p), 0) << c.mode;
        EXPECT_EQ(got, c.message) << c.mode;
    }
    close(ls);
}

}  // namespace
