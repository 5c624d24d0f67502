// Text helpers of the base library on any bytes: the first line is a key,
// the rest the text it is looked up in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/MyString.h"
#include "base/MyTime.h"
#include "base/TextUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t nl = all.find('\n');
    std::string key = nl == std::string::npos ? std::string() : all.substr(0, nl);
    std::string text = nl == std::string::npos ? all : all.substr(nl + 1);
    // Texts end at their first NUL, as the callers' texts do.
    key = key.c_str();
    text = text.c_str();

    CMyString value("x");
    value.GetKeyValue(text.c_str(), key.c_str());
    CMyString out;
    GetKeyValueUntil(text.c_str(), key.c_str(), out, ';');
    CMyStrList list;
    SplitString(CMyString(text.c_str()), ',', &list, static_cast<int>(size & 1));
    IsValidIpAddress(CMyString(text.c_str()));
    std::vector<unsigned char> bytes(text.size() / 2 + 1);
    int n = 0;
    HexTextToBytes(bytes.data(), text.c_str(), &n);
    ParseDecimal(text.c_str());
    LooksNumeric(text.c_str(), 0, static_cast<int>(text.size()));
    GetParentPath(CMyString(text.c_str()));
    FindUnescaped(text.c_str(), key.c_str(), 0);
    TextToTime(text.c_str());
    IsoTextToTime(text.c_str());
    CMyString edit(text.c_str());
    edit.Replace(key.c_str(), "ab");
    edit.TrimLeft('0');
    edit.TrimRight(' ');
    edit.Mid(static_cast<int>(size % 7), static_cast<int>(size % 5) - 1);
    return 0;
}
