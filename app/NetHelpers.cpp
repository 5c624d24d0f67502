// The device's network configuration as OpenWrt's tools report it: uci for
// the configuration, ifconfig for br-lan's live state, ubus for the DHCP
// gateway and files that device scripts keep. Every helper writes its own
// fixed result file under /tmp (owner-only); a lock per helper keeps concurrent callers
// from reading one another's results.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppServices.h"
#include "app/NetValues.h"
#include "base/CommT418.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/MyString.h"
#include "base/Shell.h"
#include "base/SockUtil.h"
#include "base/TextUtil.h"

namespace {

// Each lock is held from running the command until its result file has been read. They are not
// recursive, so a helper must not call itself while holding its own.
std::mutex g_lockUciGetLan;
std::mutex g_lockShellGetOutput;
std::mutex g_lockBrLanField;
std::mutex g_lockMacAddress;
std::mutex g_lockLanRunning;

const char* Text(const CMyString& s)
{
    const char* t = s.GetString();
    return t ? t : "";
}


// Lines of a result file as fgets with a buffer of lineMax bytes reads them.
bool ReadLines(const char* absPath, int lineMax, std::vector<std::string>* lines)
{
    FILE* f = fopen(DevicePath(absPath).c_str(), "re");
    if (!f)
        return false;
    // A line longer than lineMax - 1 characters arrives as several entries, and each entry keeps
    // its newline if it had one.
    std::vector<char> buf(lineMax);
    while (fgets(buf.data(), lineMax, f))
        lines->emplace_back(buf.data());
    fclose(f);
    return true;
}

bool ReadAll(const char* absPath, std::string* text)
{
    FILE* f = fopen(DevicePath(absPath).c_str(), "re");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    fclose(f);
    return true;
}

// A result file may hold a secret (the inbound password is read through
// ShellGetOutput), so it is owner-only before the output goes into it.
void RunToFile(const std::string& command, const char* absPath)
{
    PrepareResultFile(absPath);
    // The redirection applies to the last command of a pipeline and to standard output only, so a
    // failing tool's error text does not end up in the result.
    RunShell(command + ">" + ShellPath(absPath));
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void TrimRightBlanks(std::string* s)
{
    while (!s->empty() && IsBlank(s->back()))
        s->pop_back();
}

}  // namespace

bool PlainAddress(const CMyString& s)
{
    return s.GetLength() > 6 && strchr(Text(s), '.') != nullptr;
}
bool StrictAddress(const CMyString& s)
{
    return s.GetLength() > 6 && IsValidIpAddress(s);
}
bool StaticMode(const CMyString& proto)
{
    // An empty proto, as when the option is not set, counts as static.
    return proto.IsEmpty() || strstr(Text(proto), "static") != nullptr;
}

CMyString ShellOutput(const std::string& command)
{
    CMyString out;
    ShellGetOutput(command, out);
    return out;
}

CMyString CarrierState()
{
    return ShellOutput("cat " + ShellPath("/sys/class/net/eth0/carrier"));
}

CMyString LanGateway(bool staticMode)
{
    if (staticMode) {
        CMyString gateway = ShellOutput("uci get network.lan.gateway");
        return PlainAddress(gateway) ? gateway : CMyString("0.0.0.0");
    }
    CMyString carrier = CarrierState();
    CMyString gateway = ShellOutput("ubus call network.interface.lan status | grep \"nexthop\" | grep -oE "
                                    "'[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}' | sed -n '2p'");
    if (!PlainAddress(gateway) || carrier == "0")
        gateway = ShellOutput("cat " + ShellPath("/etc/router.txt"));
    return gateway;
}

namespace {
// DNS server `which` (1 or 2) as the DHCP side knows it: the configured
// servers unless the DNS mode flag says the provider's come first.
CMyString DhcpDns(int which)
{
    CMyString flag = ShellOutput("cat " + ShellPath("/etc/dhcporstaticdns") + " | sed -n '1p'| awk '{print $1}'");
    CMyString carrier = CarrierState();
    if (flag != "1") {
        if (which == 1) {
            CMyString dns = ShellOutput("uci get network.lan.dns |awk '{print $1}'");
            return StrictAddress(dns) ? dns : CMyString("0.0.0.0");
        }
        CMyString dns = ShellOutput("uci get network.lan.dns |awk '{print $2}'");
        if (!StrictAddress(dns))
            dns = ShellOutput("cat " + ShellPath("/etc/resolv.conf") + " |sed -n '3p'| awk '{print $2}'");
        return dns;
    }
    bool configured = StrictAddress(ShellOutput("uci get network.lan.dns |awk '{print $1}'"));
    const char* line = which == 1 ? (configured ? "4p" : "2p") : (configured ? "5p" : "3p");
    CMyString dns = ShellOutput("cat " + ShellPath("/tmp/resolv.conf.auto") + " |sed -n '" + line +
                                "'| awk '{print $2}'");
    return StrictAddress(dns) && carrier != "0" ? dns : CMyString("0.0.0.0");
}
}  // namespace

// Static mode reads the separate options dns1 and dns2, whereas the DHCP side reads words of the
// single option dns.
CMyString LanDns(int which, bool staticMode)
{
    if (!staticMode)
        return DhcpDns(which);
    CMyString dns = ShellOutput(which == 1 ? "uci get network.lan.dns1" : "uci get network.lan.dns2");
    return PlainAddress(dns) ? dns : CMyString("0.0.0.0");
}

// Returns 0, with out unchanged, only when the result file cannot be opened. An option that does
// not exist gives 1 and an empty out.
int UciGetLan(const char* key, CMyString& out)
{
    std::lock_guard<std::mutex> g(g_lockUciGetLan);
    RunToFile("uci get " + ShellWord(std::string("network.lan.") + (key ? key : "")),
              "/tmp/temp1.txt");
    std::vector<std::string> lines;
    if (!ReadLines("/tmp/temp1.txt", 1024, &lines))
        return 0;
    std::string first = lines.empty() ? std::string() : lines[0];
    TrimRightBlanks(&first);
    out = first.c_str();
    return 1;
}

int UciSetLan(const char* key, const char* value)
{
    // uci set only stages the change; it needs a uci commit to reach the stored configuration. The
    // result is 1 whatever the command did.
    RunShell("uci set " + ShellWord(std::string("network.lan.") + (key ? key : "")) + "=" +
             ShellQuote(value ? value : ""));
    return 1;
}

void UciSet(const char* key, const std::string& value)
{
    RunShell(std::string("uci set ") + key + "=" + ShellQuote(value));
}

int ShellGetOutput(const std::string& command, CMyString& out)
{
    std::lock_guard<std::mutex> g(g_lockShellGetOutput);
    RunToFile(command, "/tmp/temp2.txt");
    std::string text;
    if (!ReadAll("/tmp/temp2.txt", &text))
        return 0;
    // Trimming lets callers compare whole values, such as carrier "0" read as "0" plus newline.
    // Line breaks inside longer output stay.
    TrimRightBlanks(&text);
    out = text.c_str();
    return 1;
}

// Pass an empty out: it is left alone when the label is not found, and the return value tests out
// itself, so an old value would look like a hit.
int GetBrLanField(const char* label, CMyString& out)
{
    std::lock_guard<std::mutex> g(g_lockBrLanField);
    RunToFile("ifconfig br-lan ", "/tmp/temp3.txt");
    std::vector<std::string> lines;
    if (label && *label && ReadLines("/tmp/temp3.txt", 1999, &lines)) {
        for (const std::string& line : lines) {
            size_t at = line.find(label);
            if (at == std::string::npos)
                continue;
            size_t b = at + strlen(label);
            while (b < line.size() && (line[b] == ' ' || line[b] == '\t'))
                ++b;
            size_t e = b;
            while (e < line.size() && !IsBlank(line[e]))
                ++e;
            out = line.substr(b, e - b).c_str();
            break;
        }
    }
    return out.IsEmpty() ? 0 : 1;
}

int ReadFirstLine(const char* path, CMyString& out)
{
    FILE* f = fopen(DevicePath(path ? path : "").c_str(), "re");
    if (!f)
        return 0;
    std::string line;
    int c;
    while ((c = fgetc(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    fclose(f);
    // The line keeps its newline. An empty file leaves out as it was but still returns 1.
    if (!line.empty())
        out = line.c_str();
    return 1;
}

void IpToPaddedDigits(CMyString& text)
{
    std::string s = Text(text);
    std::vector<std::string> fields;
    size_t b = 0;
    while (b <= s.size()) {
        size_t e = s.find('.', b);
        if (e == std::string::npos)
            e = s.size();
        if (e > b)
            fields.push_back(s.substr(b, e - b));
        b = e + 1;
    }
    if (fields.size() >= 4) {
        int v[4];
        for (int i = 0; i < 4; ++i) {
            v[i] = atoi(fields[i].c_str());
            // The limit of 999 keeps each field at three digits, so the result is exactly 12
            // characters and fits buf. Out of range, text stays unchanged.
            if (v[i] < 0 || v[i] > 999) {
                LnpLogError("address field out of range: %s\n", s.c_str());
                return;
            }
        }
        char buf[16];
        snprintf(buf, sizeof buf, "%03d%03d%03d%03d", v[0], v[1], v[2], v[3]);
        text = buf;
        return;
    }
    std::string noColons;
    for (char c : s)
        if (c != ':')
            noColons += c;
    text = noColons.c_str();
}

void PaddedDigitsToIp(CMyString& text)
{
    std::string s = Text(text);
    if (s.size() < 12)
        return;
    int v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = atoi(s.substr(i * 3, 3).c_str());
    char buf[32];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    text = buf;
}

CMyString& GetMacAddress(CMyString& out)
{
    std::lock_guard<std::mutex> g(g_lockMacAddress);
    RunToFile("ifconfig ", "/tmp/temp4.txt");
    std::vector<std::string> lines;
    if (!ReadLines("/tmp/temp4.txt", 511, &lines))
        return out;
    for (const std::string& line : lines) {
        size_t at = line.find("HWaddr");
        if (at == std::string::npos)
            at = line.find("ether ");
        if (at == std::string::npos)
            continue;
        // Both labels, "HWaddr" and "ether ", are 6 characters long, so one offset serves either
        // ifconfig format.
        size_t b = at + 6;
        while (b < line.size() && (line[b] == ' ' || line[b] == '\t'))
            ++b;
        // At most 17 characters, and none beyond the end of the line.
        size_t e = b;
        while (e < line.size() && e - b < 17 && line[e] != '\r' && line[e] != '\n')
            ++e;
        out = line.substr(b, e - b).c_str();
        break;
    }
    return out;
}

int IsLanRunning(CMyString& out)
{
    std::lock_guard<std::mutex> g(g_lockLanRunning);
    // Set before anything can fail, so an unreadable result counts as not running.
    out = "0";
    RunToFile("ifconfig br-lan ", "/tmp/temp5.txt");
    std::string text;
    if (ReadAll("/tmp/temp5.txt", &text)) {
        size_t at = text.find("br-lan");
        if (at != std::string::npos && text.find("RUNNING", at + 6) != std::string::npos)
            out = "1";
    }
    return out == "1" ? 1 : 0;
}

CMyString WaitBrLanAddress()
{
    CMyString found;
    for (int round = 0; round < 100 && !g_bQuit; ++round) {
        CMyString carrier = CarrierState();
        found = "";
        GetBrLanField("addr:", found);
        if (found.IsNotEmpty() && found != "127.0.0.1")
            break;
        // Round 22 comes after 22 sleeps of 250 ms, about 5.5 seconds. With no cable by then the
        // wait ends early; otherwise it can last 100 rounds, some 25 seconds plus command time.
        if (round == 22 && carrier == "0")
            break;
        SleepMs(250);
    }
    return found;
}

CMyString WaitBrLanMask()
{
    CMyString mask;
    // At most 99 pauses of 40 ms, about 4 seconds, and none before the first try.
    for (int round = 0; round < 100 && mask.IsEmpty() && !g_bQuit; ++round) {
        if (round)
            SleepMs(40);
        GetBrLanField("Mask:", mask);
    }
    return mask;
}

void GetNetworkSettings(CCommT418& port, CMyString& address, CMyString& netmask,
                        CMyString& gateway, CMyString& dns1, CMyString& dns2, int& dhcp)
{
    CMyString found = WaitBrLanAddress();
    if (found.IsNotEmpty())
        address = found;
    else
        address = port.LastIp();
    CMyString mask = WaitBrLanMask();
    netmask = mask.IsNotEmpty() ? Text(mask) : "255.255.255.0";

    CMyString proto;
    UciGetLan("proto", proto);
    dhcp = StaticMode(proto) ? 0 : 1;
    gateway = LanGateway(dhcp == 0);

    RunShell("lua " + ShellPath("/etc/jsons.lua"));
    // The mode is read again after the script has run, and the DNS lookups follow this reading,
    // while dhcp and gateway keep the earlier one. If this read fails, proto still holds the first
    // value.
    UciGetLan("proto", proto);
    dns1 = LanDns(1, StaticMode(proto));
    dns2 = LanDns(2, StaticMode(proto));
}
