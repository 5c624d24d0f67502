#include "pjlinkprov/PjlinkProv.h"

#include <cstdio>

#include "base/Clock.h"
#include "base/DeviceRoot.h"
#include "base/DisplayFrame.h"
#include "base/Shell.h"
#include "pjlinkprov/PjlinkSerial.h"

const PjlinkFrame kPjlinkOn = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x64, 0x31, 0x03, 0x23, 0x0D};
const PjlinkFrame kPjlinkOff = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x64, 0x30, 0x03, 0x22, 0x0D};
const PjlinkFrame kPjlinkClass1 = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x61, 0x31, 0x03, 0x26, 0x0D};
const PjlinkFrame kPjlinkClass2 = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x61, 0x32, 0x03, 0x25, 0x0D};
const PjlinkFrame kPjlinkPasswordOn = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x59, 0x31, 0x03, 0x1E, 0x0D};
const PjlinkFrame kPjlinkPasswordOff = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x59, 0x30, 0x03, 0x1F, 0x0D};

namespace {

const char kResultFile[] = "/1.txt";
constexpr size_t kResultMax = 4096;  // far beyond any setting of the section
constexpr uint32_t kSettleMs = 1000; // the display takes each setting in turn

const char* KeyName(PjlinkKey key)
{
    static const char* const kNames[] = {"switch", "class", "password", "inputpassword"};
    return kNames[static_cast<int>(key)];
}

bool ReadWhole(const std::string& path, std::string* text)
{
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[512];
    size_t n;
    while (text->size() < kResultMax && (n = fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    fclose(f);
    return text->size() < kResultMax;
}

// The last line of text, without its line end; *rawLength its length with
// the line end it had.
std::string LastLine(std::string text, int* rawLength)
{
    const bool ended = !text.empty() && text.back() == '\n';
    if (ended)
        text.pop_back();
    size_t nl = text.rfind('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    *rawLength = static_cast<int>(line.size()) + (ended ? 1 : 0);
    return line;
}

void Send(PjlinkSerial& line, const PjlinkFrame& frame)
{
    line.SendFrame(frame.data(), static_cast<int>(frame.size()));
}

bool ReadReported(PjlinkKey key, std::string* value)
{
    int rawLength = 0;
    if (!ReadPjlinkSetting(key, value, &rawLength)) {
        fprintf(stderr, "fail to read gwconf.@pjlink[0].%s\n", KeyName(key));
        return false;
    }
    if (key == PjlinkKey::Class)
        printf("len:%d\n", rawLength);
    if (key != PjlinkKey::InputPassword)
        printf("%s\n%d\n", value->c_str(), static_cast<int>(value->size()));
    return true;
}

// Steps 3 to 7 of a run on an open, configured line: the exit status.
int PushSettings(PjlinkSerial& line)
{
    std::string value;
    if (!ReadReported(PjlinkKey::Switch, &value))
        return 1;
    if (value != "enable") {
        Send(line, kPjlinkOff);
        return 0;
    }
    Send(line, kPjlinkOn);
    ClockSleepMs(kSettleMs);
    puts("gogo");

    if (!ReadReported(PjlinkKey::Class, &value))
        return 1;
    bool class1 = value == "1";
    puts(class1 ? "fdffj" : "dssf");
    Send(line, class1 ? kPjlinkClass1 : kPjlinkClass2);
    ClockSleepMs(kSettleMs);

    if (!ReadReported(PjlinkKey::Password, &value))
        return 1;
    if (value != "1") {
        Send(line, kPjlinkPasswordOff);
        return 0;
    }
    printf("pjilinkkey:%d\n", static_cast<int>(kPjlinkPasswordOn.size()));
    Send(line, kPjlinkPasswordOn);
    ClockSleepMs(kSettleMs);

    std::string password;
    if (!ReadReported(PjlinkKey::InputPassword, &password))
        return 1;
    printf("keylen:%d\n", static_cast<int>(password.size()));
    PjlinkFrame frame;
    if (!BuildSetPasswordFrame(password, &frame)) {
        fprintf(stderr, "PJLink password longer than %d characters\n", kPjlinkMaxPassword);
        return 1;
    }
    printf("alen1:%d\n", static_cast<int>(frame.size()));
    Send(line, frame);
    return 0;
}

}  // namespace

static_assert(kPjlinkMaxPassword + 1 == kDisplayFrameMaxBody, "'Z' and the longest password fill a frame's body");

bool BuildSetPasswordFrame(const std::string& password, PjlinkFrame* out)
{
    if (password.size() > static_cast<size_t>(kPjlinkMaxPassword))
        return false;
    const std::string body = "Z" + password;
    unsigned char frame[kDisplayFrameMaxLen];
    const int n = BuildModuleNotice(frame, reinterpret_cast<const unsigned char*>(body.data()),
                                    static_cast<int>(body.size()), false);
    out->assign(frame, frame + n);
    return true;
}

bool ReadPjlinkSetting(PjlinkKey key, std::string* value, int* rawLength)
{
    std::string path = DevicePath(kResultFile);
    bool ok = PrepareResultFile(kResultFile);
    if (ok) {
        std::string uciKey = std::string("gwconf.@pjlink[0].") + KeyName(key);
        ok = RunShell("uci get " + ShellWord(uciKey) + " > " + ShellPath(kResultFile)) == 0;
    }
    std::string text;
    ok = ok && ReadWhole(path, &text);
    // The value (a password among them) stays in the file no longer than needed.
    RunShell("rm -f " + ShellPath(kResultFile));
    if (!ok)
        return false;
    int raw = 0;
    *value = LastLine(text, &raw);
    if (rawLength)
        *rawLength = raw;
    return true;
}

int PjlinkProvMain()
{
    PjlinkSerial line;
    if (!line.Open()) {
        fprintf(stderr, "pjlinkprov: cannot open the serial line to the display\n");
        return 1;
    }
    printf("open %s succesfully\n", line.Name().c_str());
    if (!line.Configure()) {
        puts("Set Parity Error");
        return 1;
    }
    int status = PushSettings(line);
    line.Close();
    fflush(stdout);
    return status;
}
