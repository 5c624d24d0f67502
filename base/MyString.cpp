#include "base/MyString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "base/Portable.h"
#include "base/TextUtil.h"

namespace {

const int kDefaultCapacity = 10;

bool IsTrimChar(char ch, char c)
{
    return ch == c || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

CMyString::CMyString() { Assign(nullptr); }

CMyString::CMyString(const char* text) { Assign(text); }

CMyString::CMyString(const CMyString& other) : CMyObject(other) { Assign(other.m_pText); }

CMyString::~CMyString()
{
    delete[] m_pText;
    delete[] m_pScratch;
}

const char* CMyString::Assign(const char* text)
{
    int need = text ? static_cast<int>(strlen(text)) + 1 : kDefaultCapacity;
    char* target = m_pText;
    if (m_pText == nullptr || m_nCapacity < need)
        target = new char[need];
    if (text == nullptr)
        target[0] = '\0';
    else if (target != text)
        memmove(target, text, strlen(text) + 1);
    if (target != m_pText) {
        delete[] m_pText;
        m_pText = target;
        m_nCapacity = need;
    }
    return m_pText;
}

CMyString& CMyString::operator=(const char* text)
{
    Assign(text);
    return *this;
}

CMyString& CMyString::operator=(const CMyString& other)
{
    if (this != &other)
        Assign(other.m_pText);
    return *this;
}

CMyString& CMyString::operator=(char c)
{
    char t[2] = {c, '\0'};
    Assign(t);
    return *this;
}

const char* CMyString::Concat(const char* text, bool prepend)
{
    if (text == nullptr)
        return m_pText;
    int len = GetLength();
    int add = static_cast<int>(strlen(text));
    int size = len + add + 1;
    if (size > m_nCapacity) {
        char* buf = new char[size + 20];
        if (prepend) {
            memcpy(buf, text, add);
            memcpy(buf + add, m_pText, len + 1);
        } else {
            memcpy(buf, m_pText, len);
            memcpy(buf + len, text, add + 1);
        }
        delete[] m_pText;
        m_pText = buf;
        m_nCapacity = size + 20;
    } else if (!prepend) {
        memmove(m_pText + len, text, add);  // text may be this string's own
        m_pText[len + add] = '\0';
    } else {
        char* saved = new char[size];
        memcpy(saved, m_pText, len + 1);
        char* src = new char[add + 1];  // text may point into the text buffer
        memcpy(src, text, add + 1);
        memcpy(m_pText, src, add);
        memcpy(m_pText + add, saved, len + 1);
        delete[] src;
        delete[] saved;
    }
    return m_pText;
}

CMyString& CMyString::operator+=(const char* text)
{
    Concat(text, false);
    return *this;
}

CMyString& CMyString::operator+=(const CMyString& s)
{
    Concat(s.m_pText, false);
    return *this;
}

CMyString& CMyString::operator+=(char c)
{
    char t[2] = {c, '\0'};
    Concat(t, false);
    return *this;
}

CMyString& CMyString::operator+(const char* x) const
{
    CMyString& t = GetTemp();
    t.Assign(m_pText);
    t.Concat(x, false);
    return t;
}

CMyString& CMyString::operator+(const CMyString& x) const { return operator+(x.m_pText); }

const char* CMyString::CopyToTemp() const
{
    CMyString& t = GetTemp();
    t.Assign(m_pText);
    return t.m_pText;
}

namespace {

// One ring of temporaries per thread. A ring is never freed: when its thread
// ends it goes back to a pool and the next new thread takes it over, so no
// memory a caller may still be reading is ever released.
struct TempRing {
    static const int kSize = 200;
    CMyString* slots = nullptr;
    int next = 0;
    TempRing* nextFree = nullptr;
};

std::mutex g_ringPoolLock;
TempRing* g_freeRings = nullptr;

struct RingHolder {
    TempRing* ring = nullptr;
    ~RingHolder()
    {
        if (ring == nullptr)
            return;
        std::lock_guard<std::mutex> g(g_ringPoolLock);
        ring->nextFree = g_freeRings;
        g_freeRings = ring;
    }
};

thread_local RingHolder t_ring;

TempRing* ThreadRing()
{
    if (t_ring.ring == nullptr) {
        TempRing* r = nullptr;
        {
            std::lock_guard<std::mutex> g(g_ringPoolLock);
            if (g_freeRings != nullptr) {
                r = g_freeRings;
                g_freeRings = r->nextFree;
            }
        }
        if (r == nullptr) {
            r = new TempRing;
            r->slots = new CMyString[TempRing::kSize];
        }
        r->nextFree = nullptr;
        t_ring.ring = r;
    }
    return t_ring.ring;
}

}  // namespace

CMyString& CMyString::GetTemp()
{
    TempRing* r = ThreadRing();
    CMyString& s = r->slots[r->next];
    s.Assign("");
    r->next = (r->next + 1) % TempRing::kSize;
    return s;
}

int CMyString::GetLength() const { return m_pText ? static_cast<int>(strlen(m_pText)) : 0; }

char CMyString::GetAt(int index) const
{
    if (m_pText == nullptr || index < 0 || index >= GetLength())
        return 1;
    return m_pText[index];
}

void CMyString::SetAt(int index, char c)
{
    if (m_pText != nullptr && index >= 0 && index < GetLength())
        m_pText[index] = c;
}

char* CMyString::GetBuffer(int n)
{
    if (m_nCapacity < n) {
        char* buf = new char[n];
        int len = GetLength();
        if (len > n - 1)
            len = n - 1;
        memcpy(buf, m_pText, len);
        buf[len] = '\0';
        delete[] m_pText;
        m_pText = buf;
        m_nCapacity = n;
    }
    return m_pText;
}

void CMyString::Attach(char* buffer, int capacity)
{
    if (buffer == nullptr || buffer == m_pText)
        return;
    delete[] m_pText;
    m_pText = buffer;
    m_nCapacity = capacity;
}

void CMyString::Attach(CMyMemFile& file)
{
    int len = file.GetLength();
    char* buf = file.Detach();
    if (buf == nullptr)
        return;
    buf[len] = '\0';  // the memory file keeps a byte free behind its data
    Attach(buf, len + 1);
}

int CMyString::Compare(const char* text) const
{
    if (text == nullptr)
        return m_pText == nullptr ? 0 : 1;
    if (m_pText == nullptr)
        return -1;
    return strcmp(m_pText, text);
}

int CMyString::CompareNoCase(const char* text)
{
    if (text == nullptr)
        return Compare(text);
    CMyString other(text);
    other.MakeUpper();
    MakeUpper();
    return strcmp(m_pText, other.m_pText);
}

int CMyString::Find(char c, int start) const
{
    int len = GetLength();
    if (start < 0 || start >= len)
        return -1;
    const char* p = static_cast<const char*>(memchr(m_pText + start, c, len - start));
    return p ? static_cast<int>(p - m_pText) : -1;
}

int CMyString::Find(const char* text, int start) const
{
    int len = GetLength();
    if (text == nullptr || start < 0 || start > len)
        return -1;
    const char* p = strstr(m_pText + start, text);
    return p ? static_cast<int>(p - m_pText) : -1;
}

int CMyString::ReverseFind(char c, int n) const
{
    if (n < 1)
        n = 1;
    for (int i = GetLength() - 1; i >= 0; --i) {
        if (m_pText[i] == c && --n == 0)
            return i;
    }
    return -1;
}

CMyString& CMyString::TrimLeft(char c)
{
    int len = GetLength();
    int i = 0;
    while (i < len && IsTrimChar(m_pText[i], c))
        ++i;
    if (i > 0)
        memmove(m_pText, m_pText + i, len - i + 1);
    return *this;
}

CMyString& CMyString::TrimRight(char c)
{
    int len = GetLength();
    while (len > 0 && IsTrimChar(m_pText[len - 1], c))
        --len;
    if (m_pText)
        m_pText[len] = '\0';
    return *this;
}

CMyString& CMyString::MakeUpper()
{
    for (char* p = m_pText; p && *p; ++p)
        *p = Upper(*p);
    return *this;
}

CMyString& CMyString::MakeLower()
{
    for (char* p = m_pText; p && *p; ++p)
        *p = Lower(*p);
    return *this;
}

int CMyString::Replace(char oldChar, char newChar)
{
    int n = 0;
    for (char* p = m_pText; p && *p; ++p) {
        if (*p == oldChar) {
            *p = newChar;
            ++n;
        }
    }
    return n;
}

void CMyString::ReplaceAt(int at, int plen, const char* r, int rlen)
{
    int len = GetLength();
    int size = len - plen + rlen + 1;
    char* buf = new char[size];
    memcpy(buf, m_pText, at);
    memcpy(buf + at, r, rlen);
    memcpy(buf + at + rlen, m_pText + at + plen, len - at - plen + 1);
    delete[] m_pText;
    m_pText = buf;
    m_nCapacity = size;
}

int CMyString::Replace(const char* pattern, const char* replacement)
{
    if (m_pText == nullptr || pattern == nullptr || pattern[0] == '\0')
        return 0;
    CMyString r(replacement);  // a copy: replacement may point into this text
    int plen = static_cast<int>(strlen(pattern));
    int rlen = r.GetLength();
    CMyString p(pattern);
    int count = 0;
    int pos = 0;
    for (;;) {
        const char* hit = strstr(m_pText + pos, p.m_pText);
        if (hit == nullptr)
            break;
        int at = static_cast<int>(hit - m_pText);
        ReplaceAt(at, plen, r.m_pText, rlen);
        ++count;
        pos = at + rlen;
    }
    return count;
}

int CMyString::ReplaceFirst(const char* pattern, const char* replacement)
{
    if (m_pText == nullptr || pattern == nullptr || pattern[0] == '\0')
        return 0;
    const char* hit = strstr(m_pText, pattern);
    if (hit == nullptr)
        return 0;
    CMyString r(replacement);
    ReplaceAt(static_cast<int>(hit - m_pText), static_cast<int>(strlen(pattern)), r.m_pText,
              r.GetLength());
    return 1;
}

char* CMyString::Mid(int start, int count) const
{
    if (m_pText == nullptr)
        return nullptr;
    int len = GetLength();
    if (start < 0)
        start = 0;
    if (start > len)
        start = len;
    char* buf = new char[len + 1];
    memcpy(buf, m_pText, len + 1);
    if (count >= 0 && start + count <= len)
        buf[start + count] = '\0';
    delete[] m_pScratch;
    m_pScratch = buf;
    return m_pScratch + start;
}

char* CMyString::Left(int n) const
{
    if (m_pText == nullptr)
        return nullptr;
    int len = GetLength();
    char* buf = new char[len + 1];
    memcpy(buf, m_pText, len + 1);
    if (n < 0)
        n = 0;
    if (n <= len)
        buf[n] = '\0';
    delete[] m_pScratch;
    m_pScratch = buf;
    return m_pScratch;
}

char* CMyString::Right(int n) const
{
    int len = GetLength();
    if (n > len)
        n = len;
    if (n < 0)
        n = 0;
    return Mid(len - n, -1);
}

const char* CMyString::Format(const char* fmt, ...)
{
    char work[200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(work, sizeof work, fmt, ap);
    va_end(ap);
    if (n < 0) {
        Assign("");
        return m_pText;
    }
    if (n < static_cast<int>(sizeof work)) {
        Assign(work);
        return m_pText;
    }
    // A long result: print it whole into a buffer of its size.
    char* buf = new char[n + 1];
    va_start(ap, fmt);
    vsnprintf(buf, n + 1, fmt, ap);
    va_end(ap);
    Assign(buf);
    delete[] buf;
    return m_pText;
}

const char* CMyString::FormatDouble(double value, const CMyString& digits)
{
    if (digits.IsEmpty()) {
        Assign("");
        return m_pText;
    }
    int n = SafeAtoi(digits.GetString());
    if (n < 0)
        n = 0;
    if (n > 30)
        n = 30;
    char fmt[16];
    snprintf(fmt, sizeof fmt, "%%.%df", n);
    Format(fmt, value);
    if (strchr(m_pText, 'e') != nullptr)
        Format("%3.2f", value);
    return m_pText;
}

bool CMyString::GetKeyValue(const char* settings, const char* key)
{
    if (settings == nullptr || key == nullptr)
        return false;
    const char* hit = strstr(settings, key);
    if (hit == nullptr || key[0] == '\0') {
        printf("Error: [key = %s] not found.\n", key);
        return false;
    }
    size_t total = strlen(settings);
    size_t start = static_cast<size_t>(hit - settings) + strlen(key) + 2;
    const char* end = nullptr;
    if (start <= total) {
        for (const char* p = settings + start; *p; ++p) {
            if (p[0] == '"' && p[1] == ';') {
                end = p;
                break;
            }
        }
    }
    if (end == nullptr) {
        printf("Error: %s value not found.\n", key);
        return false;
    }
    size_t vlen = static_cast<size_t>(end - (settings + start));
    int need = static_cast<int>(total) + 1;
    if (m_nCapacity >= need && settings + start != m_pText) {
        memmove(m_pText, settings + start, vlen);
        m_pText[vlen] = '\0';
    } else {
        char* buf = new char[need > static_cast<int>(vlen) + 1 ? need : static_cast<int>(vlen) + 1];
        memcpy(buf, settings + start, vlen);
        buf[vlen] = '\0';
        delete[] m_pText;
        m_pText = buf;
        m_nCapacity = need;
    }
    return true;
}

bool StrEqual(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

bool StrNotEqual(const char* a, const char* b) { return !StrEqual(a, b); }

CMyString& GetAppDir()
{
    static CMyString s_dir;
    static std::mutex s_lock;
    std::lock_guard<std::mutex> g(s_lock);
    if (s_dir.IsEmpty()) {
        char buf[512] = {};
        if (getcwd(buf, 511) != nullptr)
            s_dir = buf;
    }
    return s_dir;
}

namespace {
CMyString BuildDir(const char* suffix)
{
    CMyString s(GetAppDir());
    s += suffix;
    return s;
}
}  // namespace

CMyString& GetPrjDir()
{
    static CMyString s_dir(BuildDir("/Prj/"));
    return s_dir;
}

CMyString& GetPrjDataDir()
{
    static CMyString s_dir(BuildDir("/Prj/Prj.Data/"));
    return s_dir;
}

CMyString& GetCommFileDir()
{
    static CMyString s_dir(BuildDir("/Prj/Qarnel/CommFile/"));
    return s_dir;
}

int MyStringIdentity(int value) { return value; }
