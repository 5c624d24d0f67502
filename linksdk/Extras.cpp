#include "linksdk/Extras.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "link/SdkSettings.h"

namespace {
constexpr int kSecureLnpPort = 41796;
constexpr int kSpecCmdSize = 10;
// Byte offset and value of the relay command's fixed bytes.
constexpr struct {
    int at;
    unsigned char value;
} kSpecCmdBytes[] = {{0, 0x05}, {1, 0x00}, {2, 0x08}, {6, 0x14}, {7, 0x00}, {8, 0x15}, {9, 0x00}};

std::vector<char> Format(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    std::vector<char> text(n > 0 ? (size_t)n + 1 : 1, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    return text;
}
}  // namespace

int LNP_NoPrint(const char*, ...) { return 0; }

int OEM_Secure_LNPPort() { return kSecureLnpPort; }

void MyPrint(const char* format, ...)
{
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    const LnpDebugMsgFn out = __atomic_load_n(&g_pfOutDebugMsg, __ATOMIC_ACQUIRE);  // see SetCallBack
    if (out) {
        const std::vector<char> text = Format(format, args);
        out(text.data(), (int)strlen(text.data()));
    } else {
        vprintf(format, args);
    }
    va_end(args);
}

bool IsSpecCmd(const ACTIVE_SOCKET_DESC* desc)
{
    if (!desc || desc->NumBytesInRxBuffer < kSpecCmdSize)
        return false;
    for (const auto& b : kSpecCmdBytes)
        if (desc->RxBuffer[b.at] != b.value)
            return false;
    return true;
}

int LumaroVersionNum() { return 0; }

int example_dev_SSLOn() { return 0; }
