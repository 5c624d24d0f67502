// What the link stack asks of an application, answered by the library itself:
// the daemon's application core registers its own table, a host program of
// the library has none. Installed when the library is loaded, before the host
// can start the SDK.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/DeviceRoot.h"
#include "base/Shell.h"
#include "link/LnpAppBridge.h"
#include "linksdk/Extras.h"

namespace {
// The library speaks the older range of link-protocol message types.
constexpr int kSdkLastSupportedType = 15;

bool SdkIsSupportCmd(int type) { return type >= 0 && type <= kSdkLastSupportedType; }

void SdkDebugPrint(const std::string& text) { MyPrint("%s", text.c_str()); }

// The word behind label on the line (blanks before it skipped), up to the
// next blank or line end; "" when the line does not hold the label.
std::string WordAfter(const char* line, const char* label)
{
    const char* at = strstr(line, label);
    if (!at)
        return std::string();
    at += strlen(label);
    at += strspn(at, " \t");
    return std::string(at, strcspn(at, " \t\r\n"));
}

// The host's own IPv4 address as the device learns its own: the "addr:" field
// of the br-lan interface's listing (ifconfig on the device). A workstation's
// ifconfig lists it as "inet <address>" instead; that form is taken when no
// line has the field. "" when br-lan has no address or no listing was read.
// The listing goes to a file of this process's own, is read there and is then
// renamed into the listing file's place: another host or the daemon writing
// the same file meanwhile never leaves this read half a listing, and a reader
// of the listing file never finds half of this one.
std::string SdkBrLanAddress()
{
    static std::mutex lock;  // one listing at a time
    static const char kListing[] = "/tmp/temp3.txt";
    std::lock_guard<std::mutex> g(lock);
    const std::string shared = DevicePath(kListing);
    std::string own = shared + ".XXXXXX";
    const int fd = mkostemp(&own[0], O_CLOEXEC);  // owner-only, as a result file
    if (fd < 0)
        return std::string();
    close(fd);
    // A host without br-lan (or without ifconfig) asks again every second:
    // the tool's complaint is no news for its terminal.
    RunShell("ifconfig br-lan >" + ShellWord(own) + " 2>/dev/null");
    std::string addr, inet;
    if (FILE* f = fopen(own.c_str(), "re")) {
        char line[2000];
        while (addr.empty() && fgets(line, sizeof line, f)) {
            addr = WordAfter(line, "addr:");
            if (inet.empty())
                inet = WordAfter(line, "inet ");
        }
        fclose(f);
    }
    if (rename(own.c_str(), shared.c_str()) != 0)
        unlink(own.c_str());
    return addr.empty() ? inet : addr;
}

std::string SdkText(DeviceText which)
{
    return which == DeviceText::BrLanAddress ? SdkBrLanAddress() : std::string();
}

// Nothing else of the device is known to the library: the defaults.
const DeviceHooks kSdkDeviceHooks = {
    SdkText, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, SdkIsSupportCmd, SdkDebugPrint,
};

struct InstallOnLoad {
    InstallOnLoad() { Device_SetHooks(&kSdkDeviceHooks); }
} g_installOnLoad;
}  // namespace
