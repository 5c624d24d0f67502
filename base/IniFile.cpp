#include "base/IniFile.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/DeviceRoot.h"
#include "base/MyString.h"
#include <unistd.h>
#include "base/TextUtil.h"

namespace {

// Reads one line piece of at most lineSize - 1 characters, CR/LF stripped.
bool ReadIniLine(FILE* f, char* buf, int lineSize)
{
    memset(buf, 0, static_cast<size_t>(lineSize) + 1);
    if (fgets(buf, lineSize, f) == nullptr)
        return false;
    TrimCrLf(buf);
    return true;
}

bool IsKeyLine(const char* line, const char* key, size_t keyLen)
{
    return strncmp(line, key, keyLen) == 0 && line[keyLen] == '=';
}

}  // namespace

void TrimCrLf(char* text)
{
    if (text == nullptr)
        return;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        text[--n] = '\0';
}

const char* ReadIniString(const char* section, const char* key, const char* def, const char* file,
                          int lineSize)
{
    CMyString value(def);
    if (lineSize < 2)
        lineSize = 2;
    FILE* f = (section && key && file) ? fopen(DevicePath(file).c_str(), "re") : nullptr;
    if (f != nullptr) {
        std::string header = std::string("[") + section + "]";
        size_t keyLen = strlen(key);
        char* buf = new char[lineSize + 1];
        bool inSection = false;
        while (ReadIniLine(f, buf, lineSize)) {
            if (!inSection) {
                inSection = header == buf;
                continue;
            }
            if (IsKeyLine(buf, key, keyLen)) {
                value = buf + keyLen + 1;
                value.TrimRight(' ');
                break;
            }
        }
        delete[] buf;
        fclose(f);
    }
    return value.CopyToTemp();
}

int ReadIniInt(const char* section, const char* key, int def, const char* file)
{
    char num[16];
    snprintf(num, sizeof num, "%d", def);
    return SafeAtoi(ReadIniString(section, key, num, file, 256));
}

int WriteIniString(const char* section, const char* key, const char* value, const char* file,
                   int lineSize)
{
    if (section == nullptr || key == nullptr || file == nullptr)
        return 0;
    if (value == nullptr)
        value = "";
    if (lineSize < 2)
        lineSize = 2;
    std::string path = DevicePath(file);
    std::string header = std::string("[") + section + "]";
    std::string valueLine = std::string(key) + "=" + value;
    FILE* in = fopen(path.c_str(), "re");
    if (in == nullptr) {
        FILE* out = fopen(path.c_str(), "we");
        if (out == nullptr)
            return 0;
        fprintf(out, "%s\r\n%s\r\n", header.c_str(), valueLine.c_str());
        return fclose(out) == 0 ? 1 : 0;
    }
    std::string tmpPath = path + "2";
    FILE* out = fopen(tmpPath.c_str(), "we");
    if (out == nullptr) {
        fclose(in);
        return 0;
    }
    enum { kBefore, kInSection, kWritten } state = kBefore;
    size_t keyLen = strlen(key);
    char* buf = new char[lineSize + 1];
    bool ok = true;
    while (ReadIniLine(in, buf, lineSize)) {
        if (state == kBefore) {
            if (header == buf)
                state = kInSection;
        } else if (state == kInSection) {
            if (IsKeyLine(buf, key, keyLen)) {
                ok = ok && fprintf(out, "%s\r\n", valueLine.c_str()) >= 0;
                state = kWritten;
                continue;
            }
            if (strlen(buf) < 3 || buf[0] == '[') {
                ok = ok && fprintf(out, "%s\r\n", valueLine.c_str()) >= 0;
                state = kWritten;
            }
        }
        ok = ok && fprintf(out, "%s\r\n", buf) >= 0;
    }
    delete[] buf;
    if (state != kWritten) {
        if (state == kBefore)
            ok = ok && fprintf(out, "%s\r\n", header.c_str()) >= 0;
        ok = ok && fprintf(out, "%s\r\n", valueLine.c_str()) >= 0;
    }
    fclose(in);
    ok = (fclose(out) == 0) && ok;
    if (!ok) {
        unlink(tmpPath.c_str());
        return 0;
    }
    // rename() replaces the file in one step; the old file is never left half-written.
    return rename(tmpPath.c_str(), path.c_str()) == 0 ? 1 : 0;
}

int WriteIniInt(const char* section, const char* key, int value, const char* file)
{
    char num[16];
    snprintf(num, sizeof num, "%d", value);
    return WriteIniString(section, key, num, file, 256);
}
