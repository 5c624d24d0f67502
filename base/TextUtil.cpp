/*
 * Converts and searches text: hex, numbers, IPv4 addresses, separated fields, key=value pairs and
 * paths, plus a reversing XOR and the Modbus CRC-16. The plain searches FindFrom and FindCharFrom
 * check their arguments and report -1, and the escape-aware searches, SplitString and
 * GetKeyValueUntil build on them. Results come back as values, in the caller's buffer or string,
 * or through CMyString's temporaries. Raw output buffers carry no size, so the caller must provide
 * the room.
 */
#include "base/TextUtil.h"

#include <cstdlib>
#include <cstring>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

const char* ToTemp(const CMyString& s) { return s.CopyToTemp(); }

}  // namespace

// A character that is no hex digit counts as 0 rather than as an error: '1','A' gives 26 and
// '1','G' gives 16. Callers that need strict input must check it first.
unsigned char HexPairToByte(char high, char low)
{
    return static_cast<unsigned char>(HexDigit(high) * 16 + HexDigit(low));
}

const char* BytesToHexText(const unsigned char* data, int count)
{
    CMyString& t = CMyString::GetTemp();
    if (data == nullptr || count <= 0)
        return t.GetString();
    // Three characters a byte plus the terminator: 0A FF takes 7, and the text keeps a space after
    // its last pair.
    char* p = t.GetBuffer(count * 3 + 1);
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        p[i * 3] = kDigits[data[i] >> 4];
        p[i * 3 + 1] = kDigits[data[i] & 0x0F];
        p[i * 3 + 2] = ' ';
    }
    p[count * 3] = '\0';
    return t.GetString();
}

void ByteToHexPair(int value, char* out)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out[0] = kDigits[(value >> 4) & 0x0F];
    out[1] = kDigits[value & 0x0F];
}

// out needs one byte more than the pairs in hex, for the closing zero. "4142" gives 0x41 0x42 and
// a count of 2; an odd last digit is dropped. Spaces are not skipped, so the spaced text of
// BytesToHexText does not convert back.
void HexTextToBytes(unsigned char* out, const char* hex, int* count)
{
    int n = 0;
    if (hex != nullptr) {
        for (int i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
            out[n++] = HexPairToByte(hex[i], hex[i + 1]);
    }
    out[n] = '\0';
    if (count)
        *count = n;
}

int IsValidIpAddress(const char* text)
{
    if (text == nullptr)
        return 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return 0;
            ++p;
        }
        int digits = 0;
        int value = 0;
        // Stopping after a fourth digit keeps value below 10000, so long input cannot overflow it,
        // and still lets the check below reject the part. Leading zeros such as "001" pass.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return 0;
    }
    return *p == '\0' ? 1 : 0;
}

int IsValidIpAddress(const CMyString& text) { return IsValidIpAddress(text.GetString()); }

int SafeAtoi(const char* text) { return text ? atoi(text) : 0; }

int StrToInt(const CMyString& text) { return SafeAtoi(text.GetString()); }

double StrToDouble(const CMyString& text) { return text.GetString() ? atof(text.GetString()) : 0.0; }

// Reads an unsigned decimal with a point whatever the locale, and stops at the first character
// that does not fit. "12.5" goes 1, 12, then adds 5 * 0.1. A sign is not accepted, so "-5" gives
// 0.
double ParseDecimal(const char* text)
{
    if (text == nullptr)
        return 0;
    double value = 0;
    double scale = 0;  // 0 before the point, then 0.1, 0.01, ...
    bool started = false;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            started = true;
            if (scale == 0) {
                value = value * 10 + (c - '0');
            } else {
                value += (c - '0') * scale;
                scale /= 10;
            }
        } else if (c == '.') {
            if (scale != 0)
                break;
            started = true;
            scale = 0.1;
        } else if (!started && (c == ' ' || c == '\t')) {
            continue;
        } else {
            break;
        }
    }
    return value;
}

int IsDigitChar(char c) { return (c >= '0' && c <= '9') ? 1 : 0; }

// The first digit settles the answer as 1, and what follows it is not examined. Before it, blanks
// and at most one each of point, minus and plus may stand. A null text or a range without digits
// gives 1 as well.
int LooksNumeric(const char* text, int start, int end)
{
    if (text == nullptr)
        return 1;
    bool dot = false, minus = false, plus = false;
    for (int i = start; i < end && text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (IsDigitChar(c))
            return 1;
        bool* seen = c == '.' ? &dot : c == '-' ? &minus : c == '+' ? &plus : nullptr;
        if (seen == nullptr || *seen)
            return 0;
        *seen = true;
    }
    return 1;
}

int FindFrom(const char* text, const char* needle, int start)
{
    // start may equal the length, so strstr() then sees the empty rest of the text.
    if (text == nullptr || needle == nullptr || start < 0 || start > static_cast<int>(strlen(text)))
        return -1;
    const char* p = strstr(text + start, needle);
    return p ? static_cast<int>(p - text) : -1;
}

int FindCharFrom(const char* text, char c, int start)
{
    if (text == nullptr || start < 0 || start >= static_cast<int>(strlen(text)))
        return -1;
    const char* p = strchr(text + start, c);
    return (p && c != '\0') ? static_cast<int>(p - text) : -1;
}

int FindUnescaped(const char* text, const char* needle, int start)
{
    int at = FindFrom(text, needle, start);
    // A hit at 0 has nothing before it to escape it, and -1 ends the loop. In a\,b,c a search for
    // the comma passes over index 2 and returns 4.
    while (at > 0 && text[at - 1] == '\\')
        at = FindFrom(text, needle, at + 1);
    return at;
}

int FindCharUnescaped(const char* text, char c, int start)
{
    int at = FindCharFrom(text, c, start);
    while (at > 0 && text[at - 1] == '\\')
        at = FindCharFrom(text, c, at + 1);
    return at;
}

void SplitString(const CMyString& text, char separator, CMyStrList* list, int skipEmpty)
{
    if (list == nullptr)
        return;
    const char* s = text.GetString() ? text.GetString() : "";
    int len = static_cast<int>(strlen(s));
    int start = 0;
    for (;;) {
        int sep = FindCharFrom(s, separator, start);
        int end = sep < 0 ? len : sep;
        // Without skipEmpty, "a,,b" gives three fields, "a," gives two and an empty text gives one
        // empty field.
        if (end > start || !skipEmpty) {
            CMyString field;
            char* buf = field.GetBuffer(end - start + 1);
            memcpy(buf, s + start, end - start);
            buf[end - start] = '\0';
            list->AddTail(field.GetString());
        }
        if (sep < 0)
            break;
        start = sep + 1;
    }
}

// out is emptied first, so it stays empty when the key is not found; text must therefore not point
// into out.
const char* GetKeyValueUntil(const char* text, const char* key, CMyString& out, char separator)
{
    out = "";
    if (text == nullptr || key == nullptr || strstr(text, key) == nullptr)
        return out.GetString();
    CMyString pattern(key);
    pattern += "=";
    const char* hit = strstr(text, pattern.GetString());
    if (hit == nullptr)
        return out.GetString();
    int at = static_cast<int>(hit - text);
    int valueStart = at + pattern.GetLength();
    int sep = FindCharFrom(text, separator, at + 1);
    // With '=' as separator, "a=b=c" and key "a" find the '=' at 1, before the value at 2;
    // searching again from 2 finds 3 and gives "b".
    if (sep >= 0 && sep < valueStart)  // the separator is inside the key itself
        sep = FindCharFrom(text, separator, valueStart);
    int end = sep < 0 ? static_cast<int>(strlen(text)) : sep;
    char* buf = out.GetBuffer(end - valueStart + 1);
    memcpy(buf, text + valueStart, end - valueStart);
    buf[end - valueStart] = '\0';
    return out.GetString();
}

const char* GetKeyValueTemp(const char* text, const char* key, char separator)
{
    CMyString value;
    GetKeyValueUntil(text, key, value, separator);
    return ToTemp(value);
}

// Turns backslashes into slashes, folds repeated ones, then drops a closing slash and the last
// part: "/a//b/" becomes "/a/b", then "/a". A leading double slash is kept. "/a" gives an empty
// text, and a name without a slash comes back whole.
const char* GetParentPath(const CMyString& path)
{
    if (path.IsEmpty())
        return ToTemp(CMyString());
    const char* s = path.GetString();
    CMyString out;
    out += (s[0] == '\\') ? '/' : s[0];
    for (const char* p = s + 1; *p; ++p) {
        char c = (*p == '\\') ? '/' : *p;
        int len = out.GetLength();
        if (c == '/' && len > 1 && out.GetString()[len - 1] == '/')
            continue;
        out += c;
    }
    int len = out.GetLength();
    if (len > 0 && out.GetString()[len - 1] == '/')
        out.GetData()[len - 1] = '\0';
    int slash = out.ReverseFind('/');
    if (slash >= 0)
        out.GetData()[slash] = '\0';
    return ToTemp(out);
}

const char* ReverseXorText(const CMyString& text, int key, CMyString& out)
{
    // Capping the key at 30 means no character from 0x20 up can turn into a zero byte and cut the
    // text short.
    int k = (key & 0xFF) < 31 ? (key & 0xFF) : 30;
    int len = text.GetLength();
    char* buf = out.GetBuffer(len + 1);
    const char* s = text.GetString();
    CMyString copy(s);  // out may be text itself
    for (int i = 0; i < len; ++i)
        buf[i] = static_cast<char>(copy.GetString()[len - 1 - i] ^ k);
    buf[len] = '\0';
    return out.GetString();
}

namespace {

struct CrcTables {
    unsigned char hi[256];
    unsigned char lo[256];
    CrcTables()
    {
        for (int i = 0; i < 256; ++i) {
            unsigned int crc = static_cast<unsigned int>(i);
            // Bitwise CRC with the reflected polynomial, done once per table entry; entry 1 comes
            // to 0xC0C1, stored as lo 0xC1 and hi 0xC0.
            for (int b = 0; b < 8; ++b)
                crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
            lo[i] = static_cast<unsigned char>(crc & 0xFF);
            hi[i] = static_cast<unsigned char>(crc >> 8);
        }
    }
};

}  // namespace

// The outputs are written after the loop has read all the data, so they may lie directly behind
// it, as AppendCrc16Modbus places them. A count of 0 leaves the start value, 0xFF in both.
void Crc16Modbus(unsigned char* low, unsigned char* high, const unsigned char* data, int count)
{
    static const CrcTables tables;
    unsigned int crc = 0xFFFF;
    for (int i = 0; i < count; ++i) {
        unsigned char idx = static_cast<unsigned char>((crc ^ data[i]) & 0xFF);
        crc = (crc >> 8) ^ (static_cast<unsigned int>(tables.hi[idx]) << 8 | tables.lo[idx]);
    }
    *low = static_cast<unsigned char>(crc & 0xFF);
    *high = static_cast<unsigned char>(crc >> 8);
}

// data needs room for count + 2 bytes. The low byte goes first, as Modbus sends it, and the result
// points at the last byte written, not past it.
unsigned char* AppendCrc16Modbus(unsigned char* data, int count)
{
    Crc16Modbus(&data[count], &data[count + 1], data, count);
    return &data[count + 1];
}

int CheckCrc16Modbus(const unsigned char* data, int count)
{
    if (count < 2)
        return 0;
    unsigned char lo, hi;
    // count includes the two CRC bytes, so an 8-byte frame is summed over its first 6.
    Crc16Modbus(&lo, &hi, data, count - 2);
    return (data[count - 2] == lo && data[count - 1] == hi) ? 1 : 0;
}
