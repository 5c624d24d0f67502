// Files and portability helpers. Every path given to these functions is a
// device path (DevicePath is applied), and every path handed to the shell is
// quoted and can never become an option.
#pragma once
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

#include "base/MyMap.h"
#include "base/MyObject.h"
#include "base/MyString.h"

class CMyFile : public CMyObject {
public:
    CMyFile() {}
    ~CMyFile() override;
    virtual int Write(const void* data, int count);
    virtual int WriteString(const CMyString& text);
    virtual int Read(void* buffer, int count);
    // One line with its line end (at most 1 MiB - 1 characters a piece);
    // 1 when read, 0 at end of file or when nothing is open.
    virtual int ReadString(CMyString& line);
    // Opens only when nothing is open; 1 when a stream is open afterwards.
    virtual int Open(const char* path, const char* mode);
    virtual void Close();
    FILE* m_fp = nullptr;

private:
    CMyFile(const CMyFile&) = delete;
    CMyFile& operator=(const CMyFile&) = delete;
};

class CMyFileFindLinux : public CMyObject {
public:
    CMyFileFindLinux() {}
    ~CMyFileFindLinux() override;
    virtual int FindFile(const char* pattern, int unused = 0);
    virtual int FindNextFile();
    virtual int IsDots();
    virtual CMyString& GetFileName() { return m_strName; }
    virtual CMyString& GetFilePath() { return m_strPath; }
    virtual CMyString& GetFileTitle();
    int IsDirectory() const { return m_bIsDir; }
    void Close();
    int MatchName(const char* name) const;

    CMyString m_strDir;
    CMyString m_strTitle;
    CMyString m_strPattern;
    CMyString m_strPath;  // as given (a device path)
    struct stat m_stat {};
    int m_bExact = 0;
    int m_bIsDir = 0;
    int m_bHaveMatch = 0;
    CMyString m_strName;
    struct dirent* m_pEntry = nullptr;
    DIR* m_pDir = nullptr;

private:
    CMyFileFindLinux(const CMyFileFindLinux&) = delete;
    CMyFileFindLinux& operator=(const CMyFileFindLinux&) = delete;
};

class CMyMemFile : public CMyObject {
public:
    CMyMemFile();
    ~CMyMemFile() override;
    int Write(const void* data, int count);  // 1, or 0 when no room could be had
    char* Detach();                          // the caller owns the buffer (delete[])
    int SetLength(int n);                    // 1 when 0 <= n < length
    int GetLength() const { return m_nLength; }
    char* m_pData = nullptr;
    int m_nLength = 0;
    int m_nCapacity = 0;

private:
    CMyMemFile(const CMyMemFile&) = delete;
    CMyMemFile& operator=(const CMyMemFile&) = delete;
};

class CWinLinuxDef {
public:
    virtual ~CWinLinuxDef() {}
};

// Shell "mkdir" then mkdir(path, 0700); the latter's result (0 / -1).
int MakeDir(const char* path, int unused = 0);
// 1 when path exists or every level was built.
int MakeDirs(const char* path);
// Shell recursive forced remove; refuses "" and "/" (returns 0 then), else 1.
int RemoveTree(const char* path);
// Shell copy (forced when failIfExists is 0); 1.
int CopyFileShell(const char* source, const char* destination, int failIfExists);
// Shell forced remove; refuses "" and "/" (returns 0 then), else 1.
int RemoveFileShell(const char* path);
// 0 when the directory and all below it went, else -1 ("" and "/" refused).
int RemoveDirRecursive(const CMyString& path);
// 0 on success or nothing to do, -1 on failure ("", "/", "." and ".." refused).
int RemovePath(const CMyString& path);
void ConvertCodePage(const char* text, int length, int fromCodePage, int toCodePage, CMyString& out);
int ConvertCharset(const char* fromName, const char* toName, const char* input, int inputLength,
                   char* output, int* outputLength);
int* AtomicIncrement(int* value);
int* AtomicDecrement(int* value);
// Reads all key=value pairs of [section] (name compared without case).
void ReadIniSection(const char* section, const CMyString& file, CMyMapStringToString* values,
                    CMyStrList* keys);

// The shell word for a device path: DevicePath applied, "./" put in front of
// a relative path that starts with '-', quoted. Commands also put "--" before it.
CMyString ShellArgPath(const char* path);
