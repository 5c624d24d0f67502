#include "base/Portable.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/DeviceRoot.h"
#include "base/Shell.h"

namespace {

std::string Dev(const char* path) { return DevicePath(path ? path : ""); }

// "", "/", "//" ...: never handed to a remove.
bool IsRootOrEmpty(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return true;
    for (const char* p = path; *p; ++p) {
        if (*p != '/')
            return false;
    }
    return true;
}

const int kLineMax = 0x100000;  // 1 MiB, terminator included

}  // namespace

CMyString ShellArgPath(const char* path)
{
    std::string p = Dev(path);
    if (!p.empty() && p[0] == '-')
        p = "./" + p;
    return CMyString(ShellQuote(p).c_str());
}

CMyFile::~CMyFile() { Close(); }

int CMyFile::Write(const void* data, int count)
{
    if (m_fp == nullptr || data == nullptr || count <= 0)
        return 0;
    return static_cast<int>(fwrite(data, 1, static_cast<size_t>(count), m_fp));
}

int CMyFile::WriteString(const CMyString& text) { return Write(text.GetString(), text.GetLength()); }

int CMyFile::Read(void* buffer, int count)
{
    if (m_fp == nullptr || buffer == nullptr || count <= 0)
        return 0;
    return static_cast<int>(fread(buffer, 1, static_cast<size_t>(count), m_fp));
}

int CMyFile::ReadString(CMyString& line)
{
    if (m_fp == nullptr)
        return 0;
    char* buf = new char[kLineMax + 1];
    if (fgets(buf, kLineMax, m_fp) == nullptr) {
        delete[] buf;
        return 0;
    }
    line.Attach(buf, kLineMax + 1);
    return 1;
}

int CMyFile::Open(const char* path, const char* mode)
{
    if (m_fp == nullptr && path != nullptr && mode != nullptr)
        m_fp = fopen(Dev(path).c_str(), (std::string(mode) + "e").c_str());  // close-on-exec
    return m_fp != nullptr ? 1 : 0;
}

void CMyFile::Close()
{
    if (m_fp != nullptr) {
        fclose(m_fp);
        m_fp = nullptr;
    }
}

CMyFileFindLinux::~CMyFileFindLinux() { Close(); }

void CMyFileFindLinux::Close()
{
    if (m_pDir != nullptr) {
        closedir(m_pDir);
        m_pDir = nullptr;
    }
    m_pEntry = nullptr;
}

int CMyFileFindLinux::FindFile(const char* pattern, int)
{
    Close();
    m_bExact = 0;
    m_bHaveMatch = 0;
    if (pattern == nullptr || pattern[0] == '\0')
        return 0;
    CMyString pat(pattern);
    int len = pat.GetLength();
    char last = pattern[len - 1];
    if (last == '/' || last == '\\') {
        m_strDir = pattern;
        m_strPattern = "";
        m_strPath = pattern;
    } else {
        if (strchr(pattern, '*') == nullptr && strchr(pattern, '?') == nullptr) {
            m_bExact = 1;
            m_strPath = pattern;
        }
        int cut = pat.ReverseFind('\\');
        if (cut < 0)
            cut = pat.ReverseFind('/');
        if (cut < 0) {
            m_strDir = ".";
            m_strPattern = pattern;
        } else {
            m_strDir = pat.Left(cut);
            m_strPattern = pattern + cut + 1;
        }
    }
    if (m_bExact) {
        if (lstat(Dev(m_strPath.GetString()).c_str(), &m_stat) != 0)
            return 0;
        m_bIsDir = S_ISREG(m_stat.st_mode) ? 0 : 1;
        if (m_bIsDir)
            m_pDir = opendir(Dev(m_strDir.GetString()).c_str());
        m_bHaveMatch = 1;
        return 1;
    }
    m_pDir = opendir(Dev(m_strDir.GetString()).c_str());
    if (m_pDir == nullptr)
        return 0;
    if (m_strPattern == "*.*")
        return 1;
    while ((m_pEntry = readdir(m_pDir)) != nullptr) {
        const char* name = m_pEntry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        CMyString full(m_strDir);
        full += "/";
        full += name;
        if (lstat(Dev(full.GetString()).c_str(), &m_stat) != 0)
            continue;
        if (!S_ISDIR(m_stat.st_mode) && !S_ISREG(m_stat.st_mode))
            continue;
        m_bIsDir = S_ISDIR(m_stat.st_mode) ? 1 : 0;
        if (MatchName(name)) {
            m_strName = name;
            m_strPath = full;
            m_bHaveMatch = 1;
            return 1;
        }
    }
    return 0;
}

int CMyFileFindLinux::FindNextFile()
{
    if (m_bHaveMatch) {
        m_bHaveMatch = 0;
        return 1;
    }
    if (m_pDir == nullptr)
        return 0;
    while ((m_pEntry = readdir(m_pDir)) != nullptr) {
        const char* name = m_pEntry->d_name;
        CMyString full(m_strDir);
        full += "/";
        full += name;
        if (lstat(Dev(full.GetString()).c_str(), &m_stat) != 0)
            continue;
        if (S_ISDIR(m_stat.st_mode))
            m_bIsDir = 1;
        else if (S_ISREG(m_stat.st_mode))
            m_bIsDir = 0;
        if (MatchName(name)) {
            m_strName = name;
            m_strPath = full;
            return 1;
        }
    }
    return 0;
}

int CMyFileFindLinux::IsDots() { return (m_strName == "." || m_strName == "..") ? 1 : 0; }

CMyString& CMyFileFindLinux::GetFileTitle()
{
    m_strTitle = m_strName;
    int dot = m_strTitle.Find('.');
    if (dot >= 0)
        m_strTitle = m_strTitle.Left(dot);
    return m_strTitle;
}

int CMyFileFindLinux::MatchName(const char* name) const
{
    const char* pat = m_strPattern.GetString();
    if (name == nullptr)
        return 0;
    if (pat == nullptr || pat[0] == '\0' || strcmp(pat, "*.*") == 0)
        return 1;
    const char* n = name;
    const char* p = pat;
    while (*n && *p) {
        if (*p == '*') {
            ++p;
            continue;
        }
        if (*p != '?' && *p != *n)
            return 0;
        ++p;
        ++n;
    }
    return 1;
}

CMyMemFile::CMyMemFile() : m_pData(new char[512]), m_nLength(0), m_nCapacity(512) { m_pData[0] = '\0'; }

CMyMemFile::~CMyMemFile() { delete[] m_pData; }

int CMyMemFile::Write(const void* data, int count)
{
    if (data == nullptr || count <= 0)
        return 1;
    if (m_pData == nullptr || m_nLength + count + 1 > m_nCapacity) {
        int cap = m_nLength + count + 1 + 512;
        char* buf = new (std::nothrow) char[cap];
        if (buf == nullptr)
            return 0;
        if (m_pData != nullptr)
            memcpy(buf, m_pData, m_nLength);
        delete[] m_pData;
        m_pData = buf;
        m_nCapacity = cap;
    }
    memcpy(m_pData + m_nLength, data, count);
    m_nLength += count;
    m_pData[m_nLength] = '\0';
    return 1;
}

char* CMyMemFile::Detach()
{
    char* p = m_pData;
    m_pData = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
    return p;
}

int CMyMemFile::SetLength(int n)
{
    if (n < 0 || n >= m_nLength)
        return 0;
    m_nLength = n;
    m_pData[n] = '\0';
    return 1;
}

int MakeDir(const char* path, int)
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    RunShell("mkdir -- " + std::string(ShellArgPath(path).GetString()));
    return mkdir(Dev(path).c_str(), 0700) == 0 ? 0 : -1;
}

int MakeDirs(const char* path)
{
    if (path == nullptr)
        return 0;
    CMyFileFindLinux find;
    if (find.FindFile(path))
        return 1;
    CMyString p(path);
    p += "/";
    if (p.GetLength() < 5)
        return 0;
    const char* s = p.GetString();
    for (int i = 3; s[i] != '\0'; ++i) {
        if (s[i] == '/')
            MakeDir(p.Left(i));
    }
    return 1;
}

int RemoveTree(const char* path)
{
    if (IsRootOrEmpty(path))
        return 0;
    RunShell("rm -rf -- " + std::string(ShellArgPath(path).GetString()));
    return 1;
}

int CopyFileShell(const char* source, const char* destination, int failIfExists)
{
    if (source == nullptr || destination == nullptr || source[0] == '\0' || destination[0] == '\0')
        return 1;
    std::string cmd = failIfExists ? "cp -- " : "cp -f -- ";
    cmd += ShellArgPath(source).GetString();
    cmd += " ";
    cmd += ShellArgPath(destination).GetString();
    RunShell(cmd);
    return 1;
}

int RemoveFileShell(const char* path)
{
    if (IsRootOrEmpty(path))
        return 0;
    RunShell("rm -f -- " + std::string(ShellArgPath(path).GetString()));
    return 1;
}

namespace {
int RemoveDirAt(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    struct dirent* e;
    while ((e = readdir(d)) != nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string full = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (RemoveDirAt(full) != 0) {
                closedir(d);
                return -1;
            }
        } else if (S_ISREG(st.st_mode)) {
            unlink(full.c_str());
        }
    }
    closedir(d);
    return rmdir(dir.c_str()) == 0 ? 0 : -1;
}
}  // namespace

int RemoveDirRecursive(const CMyString& path)
{
    if (IsRootOrEmpty(path.GetString()))
        return -1;
    return RemoveDirAt(Dev(path.GetString()));
}

int RemovePath(const CMyString& path)
{
    if (IsRootOrEmpty(path.GetString()))
        return -1;
    std::string p = Dev(path.GetString());
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return -1;
    if (S_ISREG(st.st_mode))
        return unlink(p.c_str()) == 0 ? 0 : -1;
    if (S_ISDIR(st.st_mode)) {
        if (path == "." || path == "..")
            return -1;
        return RemoveDirAt(p);
    }
    return 0;
}

void ConvertCodePage(const char* text, int length, int fromCodePage, int toCodePage, CMyString& out)
{
    if (length < 0)
        length = 0;
    bool toGb = fromCodePage == 65001 && toCodePage == 936;
    int size = toGb ? length + 1 : (length + 1) * 2;
    char* buf = new char[size];
    memset(buf, 0, size);
    int outLen = size;
    if (toGb)
        ConvertCharset("utf-8", "gb2312", text, length, buf, &outLen);
    else
        ConvertCharset("gb2312", "utf-8", text, length, buf, &outLen);
    out.Attach(buf, size);
}

int ConvertCharset(const char*, const char*, const char*, int, char*, int*) { return 0; }

int* AtomicIncrement(int* value)
{
    __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
    return value;
}

int* AtomicDecrement(int* value)
{
    __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
    return value;
}

void ReadIniSection(const char* section, const CMyString& file, CMyMapStringToString* values,
                    CMyStrList* keys)
{
    CMyString header("[");
    header += section ? section : "";
    header.MakeUpper();
    header += "]";
    CMyFile f;
    if (!f.Open(file.GetString(), "r"))
        return;
    bool found = false;
    CMyString line;
    while (f.ReadString(line)) {
        if (line.GetAt(0) != '[') {
            if (!found)
                continue;
            int eq = line.Find('=');
            if (eq < 1)
                continue;
            CMyString key(line.Left(eq));
            key.TrimLeft(' ');
            key.TrimRight(' ');
            CMyString value(line.GetString() + eq + 1);
            value.TrimRight(' ');
            if (values)
                values->SetAt(key.GetString(), value.GetString());
            if (keys)
                keys->AddTail(key.GetString());
        } else {
            if (found)
                break;
            line.MakeUpper();
            if (strncmp(line.GetString(), header.GetString(), header.GetLength()) == 0)
                found = true;
        }
    }
    f.Close();
}
