// Network settings helpers over a device root with the OpenWrt stand-ins.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/AppServices.h"
#include "base/CommT418.h"
#include "base/MyString.h"
#include "tests/support/AppTestRoot.h"
#include "tests/support/MyStringText.h"

namespace {

TEST(NetHelpers, TwelveDigitAddressForms)
{
    const struct {
        const char* in;
        const char* padded;
    } toDigits[] = {
        {"10.0.0.1", "010000000001"},
        {"192.168.0.10", "192168000010"},
        {"255.255.255.255", "255255255255"},
        {"1..2.3.4", "001002003004"},         // empty fields are skipped
        {"00:11:22:33:44:55", "001122334455"}, // MAC: colons removed
        {"001122334455", "001122334455"},
        {"1.2.3", "1.2.3"},                   // fewer than four fields, no colons
        {"1000.2.3.4", "1000.2.3.4"},         // a field above 999 is refused
        {"1.2.3.99999999999", "1.2.3.99999999999"},
    };
    for (auto c : toDigits) {
        CMyString t(c.in);
        IpToPaddedDigits(t);
        EXPECT_EQ(MyStringText(t), c.padded) << c.in;
    }
    const struct {
        const char* in;
        const char* ip;
    } toIp[] = {
        {"010000000001", "10.0.0.1"},
        {"192168000010", "192.168.0.10"},
        {"1234", "1234"},
        {"19216800001", "19216800001"},
        {"192168000010xyz", "192.168.0.10"},
    };
    for (auto c : toIp) {
        CMyString t(c.in);
        PaddedDigitsToIp(t);
        EXPECT_EQ(MyStringText(t), c.ip) << c.in;
    }
}

TEST(NetHelpers, BrLanFieldsFromBusyBoxListing)
{
    AppTestRoot root;
    ASSERT_TRUE(root.ok());
    root.Fixture("ifconfig", BusyBoxListing());
    const struct {
        const char* label;
        const char* value;
    } cases[] = {
        {"addr:", "192.168.0.10"},
        {"Mask:", "255.255.255.0"},
        {"Bcast:", "192.168.0.255"},
        {"HWaddr ", "00:1A:2B:3C:4D:5E"},
    };
    for (auto c : cases) {
        CMyString out;
        EXPECT_EQ(GetBrLanField(c.label, out), 1) << c.label;
        EXPECT_EQ(MyStringText(out), c.value) << c.label;
    }
    CMyString keep("previous");
    EXPECT_EQ(GetBrLanField("inet6 addr:", keep), 1);  // not found: out unchanged
    EXPECT_EQ(MyStringText(keep), "previous");
    CMyString empty;
    EXPECT_EQ(GetBrLanField("inet6 addr:", empty), 0);
    // The command and its result file live under the device root.
    EXPECT_NE(root.StandinLog().find("ifconfig br-lan\n"), std::string::npos);
    EXPECT_TRUE(root.exists("/tmp/temp3.txt"));
}

TEST(NetHelpers, LanRunning)
{
    AppTestRoot root;
    ASSERT_TRUE(root.ok());
    const struct {
        std::string listing;
        const char* expect;
    } cases[] = {
        {BusyBoxListing(), "1"},
        {BusyBoxListing("192.168.0.10", "UP BROADCAST MULTICAST"), "0"},
        {"eth0      Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5F\n"
         "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n",
         "0"},  // no br-lan at all
    };
    for (const auto& c : cases) {
        root.Fixture("ifconfig", c.listing);
        CMyString out("x");
        EXPECT_EQ(IsLanRunning(out), c.expect[0] == '1' ? 1 : 0);
        EXPECT_EQ(MyStringText(out), c.expect);
    }
}

TEST(NetHelpers, MacAddressOfTheFirstListedInterface)
{
    AppTestRoot root;
    ASSERT_TRUE(root.ok());
    const struct {
        const char* name;
        std::string listing;
        const char* mac;
    } cases[] = {
        {"busybox", BusyBoxListing(), "00:1A:2B:3C:4D:5E"},
        {"net-tools", "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                      "        inet 10.0.0.2  netmask 255.255.255.0  broadcast 10.0.0.255\n"
                      "        ether 02:fc:00:00:00:01  txqueuelen 1000  (Ethernet)\n",
         "02:fc:00:00:00:01"},
        {"cut short", "br-lan    Link encap:Ethernet  HWaddr 00:1A\n", "00:1A"},
        {"none", "lo        Link encap:Local Loopback\n", "unchanged"},
    };
    for (const auto& c : cases) {
        root.Fixture("ifconfig", c.listing);
        CMyString out("unchanged");
        EXPECT_EQ(&GetMacAddress(out), &out);
        EXPECT_EQ(MyStringText(out), c.mac) << c.name;
    }
}

TEST(NetHelpers, UciLanValuesAndFiles)
{
    AppTestRoot root;
    ASSERT_TRUE(root.ok());
    CMyString out("x");
    EXPECT_EQ(UciGetLan("proto", out), 1);
    EXPECT_EQ(MyStringText(out), "static");
    EXPECT_EQ(UciGetLan("nosuchkey", out), 1);
    EXPECT_EQ(MyStringText(out), "");  // uci does not know it
    const std::string hostile = "1.2.3.4'; touch " + root.path() + "/pwned; echo '$(id)";
    EXPECT_EQ(UciSetLan("ipaddr", hostile.c_str()), 1);
    EXPECT_EQ(UciGetLan("ipaddr", out), 1);
    EXPECT_EQ(MyStringText(out), hostile);
    EXPECT_FALSE(root.exists("/pwned"));

    root.write("/etc/some.txt", "first\nsecond\n");
    CMyString line("keep");
    EXPECT_EQ(ReadFirstLine("/etc/some.txt", line), 1);
    EXPECT_EQ(MyStringText(line), "first\n");
    root.write("/etc/empty.txt", "");
    EXPECT_EQ(ReadFirstLine("/etc/empty.txt", line), 1);
    EXPECT_EQ(MyStringText(line), "first\n");
    EXPECT_EQ(ReadFirstLine("/etc/missing.txt", line), 0);

    CMyString all;
    EXPECT_EQ(ShellGetOutput("printf 'a\\nb  \\n\\n'", all), 1);
    EXPECT_EQ(MyStringText(all), "a\nb");
}

TEST(NetHelpers, ConcurrentCallersEachGetTheirOwnOutput)
{
    AppTestRoot root;
    ASSERT_TRUE(root.ok());
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 8; ++i) {
                std::string expect = "thread" + std::to_string(t) + "-" + std::to_string(i);
                CMyString out;
                // The pause widens the window in which another caller's
                // command could overwrite the shared result file.
                if (!ShellGetOutput("sleep 0.01; echo " + expect, out) || MyStringText(out) != expect)
                    ++wrong[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The result files may hold secrets (the inbound password is read through
// ShellGetOutput): each helper leaves its file readable by the owner only,
// whether it made the file or found one with a wider mode.
TEST(NetHelpers, ResultFilesAreOwnerOnly)
{
    AppTestRoot root;
    ASSERT_TRUE(root.ok());
    root.Fixture("ifconfig", BusyBoxListing());
    const struct {
        const char* file;
        void (*run)();
    } helpers[] = {
        {"/tmp/temp1.txt", [] { CMyString o; UciGetLan("proto", o); }},
        {"/tmp/temp2.txt", [] { CMyString o; ShellGetOutput("echo secret", o); }},
        {"/tmp/temp3.txt", [] { CMyString o; GetBrLanField("addr:", o); }},
        {"/tmp/temp4.txt", [] { CMyString o; GetMacAddress(o); }},
        {"/tmp/temp5.txt", [] { CMyString o; IsLanRunning(o); }},
    };
    // What lies at the file's place before the helper runs.
    enum Before { kNothing, kWideFile, kLink };
    const char* const beforeName[] = {"new", "was 0666", "was a link"};
    const std::string elsewhere = root.path() + "/etc/elsewhere.txt";
    const mode_t oldMask = umask(022);
    for (const auto& h : helpers) {
        const std::string path = root.path() + h.file;
        for (Before before : {kNothing, kWideFile, kLink}) {
            unlink(path.c_str());
            root.write("/etc/elsewhere.txt", "keep");
            if (before == kWideFile) {
                root.write(h.file, "old");
                ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            } else if (before == kLink) {
                ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
            }
            h.run();
            struct stat st = {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << h.file;
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            EXPECT_TRUE(S_ISREG(st.st_mode)) << h.file << " (" << beforeName[before] << ")";
            EXPECT_STREQ(mode, "0600") << h.file << " (" << beforeName[before] << ")";
            EXPECT_EQ(root.read("/etc/elsewhere.txt"), "keep") << h.file;
        }
    }
    umask(oldMask);
    CMyString out;
    ShellGetOutput("echo secret", out);
    EXPECT_EQ(MyStringText(out), "secret");  // the command still writes into the file
}

// The network configuration of one GetNetworkSettings scenario.
struct Scenario {
    const char* name;
    const char* lan;         // options of network.lan
    const char* ubus;        // ubus lan status, nullptr: no fixture file
    const char* carrier;
    const char* dnsFlag;
    const char* address, *netmask, *gateway, *dns1, *dns2;
    int dhcp;
};

const char kUbusWithRoute[] =
    "{\n\t\"route\": [\n"
    "\t\t{\n\t\t\t\"target\": \"0.0.0.0\",\n\t\t\t\"nexthop\": \"0.0.0.0\"\n\t\t},\n"
    "\t\t{\n\t\t\t\"target\": \"0.0.0.0\",\n\t\t\t\"nexthop\": \"192.168.0.1\"\n\t\t}\n"
    "\t]\n}\n";
const char kUbusNoRoute[] = "{\n\t\"route\": [\n\t]\n}\n";

TEST(NetHelpers, NetworkSettingsScenarios)
{
    const Scenario scenarios[] = {
        {"static", "\toption proto 'static'\n\toption gateway '192.168.0.1'\n"
                   "\toption dns1 '9.9.9.9'\n\toption dns2 'none'\n",
         nullptr, "1", "0", "192.168.0.10", "255.255.255.0", "192.168.0.1", "9.9.9.9", "0.0.0.0", 0},
        {"static without gateway", "\toption proto 'static'\n", nullptr, "1", "0", "192.168.0.10",
         "255.255.255.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", 0},
        {"dhcp with a route", "\toption proto 'dhcp'\n\tlist dns '8.8.8.8'\n\tlist dns '8.8.4.4'\n",
         kUbusWithRoute, "1", "0", "192.168.0.10", "255.255.255.0", "192.168.0.1", "8.8.8.8",
         "8.8.4.4", 1},
        {"dhcp without route, carrier 0", "\toption proto 'dhcp'\n", kUbusNoRoute, "0", "0",
         "192.168.0.10", "255.255.255.0", "192.168.0.254", "0.0.0.0", "10.1.1.3", 1},
        {"dhcp route but carrier 0", "\toption proto 'dhcp'\n", kUbusWithRoute, "0", "1",
         "192.168.0.10", "255.255.255.0", "192.168.0.254", "0.0.0.0", "0.0.0.0", 1},
        {"dns flag 1, dns configured", "\toption proto 'dhcp'\n\tlist dns '8.8.8.8'\n",
         kUbusWithRoute, "1", "1", "192.168.0.10", "255.255.255.0", "192.168.0.1", "10.2.2.4",
         "10.2.2.5", 1},
        {"dns flag 1, dns from dhcp", "\toption proto 'dhcp'\n", kUbusWithRoute, "1", "1",
         "192.168.0.10", "255.255.255.0", "192.168.0.1", "10.2.2.2", "10.2.2.3", 1},
    };
    for (const Scenario& s : scenarios) {
        AppTestRoot root;
        ASSERT_TRUE(root.ok());
        root.Fixture("ifconfig", BusyBoxListing());
        root.write("/etc/config/network", std::string("config interface 'lan'\n") + s.lan);
        if (s.ubus)
            root.Fixture("ubus-network.interface.lan-status", s.ubus);
        root.write("/sys/class/net/eth0/carrier", std::string(s.carrier) + "\n");
        root.write("/etc/dhcporstaticdns", std::string(s.dnsFlag) + "\n");
        root.write("/etc/router.txt", "192.168.0.254\n");
        root.write("/etc/resolv.conf", "# lan\nnameserver 10.1.1.2\nnameserver 10.1.1.3\n");
        root.write("/tmp/resolv.conf.auto",
                   "# lan\nnameserver 10.2.2.2\nnameserver 10.2.2.3\nnameserver 10.2.2.4\n"
                   "nameserver 10.2.2.5\n");
        CCommT418 port;
        CMyString address, netmask, gateway, dns1, dns2;
        int dhcp = -1;
        GetNetworkSettings(port, address, netmask, gateway, dns1, dns2, dhcp);
        EXPECT_EQ(MyStringText(address), s.address) << s.name;
        EXPECT_EQ(MyStringText(netmask), s.netmask) << s.name;
        EXPECT_EQ(MyStringText(gateway), s.gateway) << s.name;
        EXPECT_EQ(MyStringText(dns1), s.dns1) << s.name;
        EXPECT_EQ(MyStringText(dns2), s.dns2) << s.name;
        EXPECT_EQ(dhcp, s.dhcp) << s.name;
    }
}

TEST(NetHelpers, NoAddressWithCableOutFallsBackToTheLastKnown)
{
    AppTestRoot root;
    ASSERT_TRUE(root.ok());
    root.Fixture("ifconfig", "br-lan    Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E\n"
                             "          UP BROADCAST MULTICAST  MTU:1500  Metric:1\n");
    root.write("/sys/class/net/eth0/carrier", "0\n");
    CCommT418 port;
    port.SetLastIp("192.168.7.7");
    CMyString address, netmask, gateway, dns1, dns2;
    int dhcp = -1;
    GetNetworkSettings(port, address, netmask, gateway, dns1, dns2, dhcp);
    EXPECT_EQ(MyStringText(address), "192.168.7.7");
    EXPECT_EQ(MyStringText(netmask), "255.255.255.0");
    EXPECT_EQ(dhcp, 0);
}

}  // namespace
