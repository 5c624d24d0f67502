// A device root laid out by the stand-ins' layout script, with the stand-ins
// first on PATH, for tests of code that runs uci, ifconfig and friends.
#pragma once
#include <cstdlib>
#include <string>

#include "base/Shell.h"
#include "support/TempRoot.h"
#include "support/TestDirs.h"

class AppTestRoot : public TempRoot {
public:
    AppTestRoot() : TempRoot("app")
    {
        const std::string bin = Standins() + "/bin";
        const char* path = getenv("PATH");
        std::string p = path ? path : "/usr/bin:/bin";
        if (p.compare(0, bin.size() + 1, bin + ":") != 0)
            setenv("PATH", (bin + ":" + p).c_str(), 1);
        std::string cmd = ShellQuote(Standins() + "/mkroot") + " " + ShellQuote(path_()) + " >/dev/null";
        m_ok = system(cmd.c_str()) == 0;
    }
    bool ok() const { return m_ok; }
    static std::string Standins()
    {
        return TestSourceDir() + "/platform/openwrt";
    }
    // What the stand-ins print instead of the namespace's view.
    void Fixture(const std::string& name, const std::string& content)
    {
        write("/var/standin/" + name, content);
    }
    std::string StandinLog() const { return read("/var/log/standins.log"); }

private:
    const std::string& path_() const { return path(); }
    bool m_ok = false;
};

// BusyBox ifconfig output of a device with br-lan up and running.
inline std::string BusyBoxListing(const std::string& addr = "192.168.0.10",
                                  const std::string& flags = "UP BROADCAST RUNNING MULTICAST")
{
    return "br-lan    Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E  \n"
           "          inet addr:" + addr + "  Bcast:192.168.0.255  Mask:255.255.255.0\n"
           "          " + flags + "  MTU:1500  Metric:1\n"
           "          RX packets:10 errors:0 dropped:0 overruns:0 frame:0\n"
           "\n"
           "eth0      Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5F  \n"
           "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
           "\n"
           "lo        Link encap:Local Loopback  \n"
           "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
           "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n";
}
