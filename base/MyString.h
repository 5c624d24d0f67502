// CMyString: the owning string class of the daemon, its ring of temporaries,
// and the application directories.
#pragma once
#include "base/MyObject.h"

class CMyMemFile;

class CMyString : public CMyObject {
public:
    CMyString();
    CMyString(const char* text);
    CMyString(const CMyString& other);
    ~CMyString() override;

    // Assignment and concatenation. Assign and Concat return the text pointer.
    const char* Assign(const char* text);
    CMyString& operator=(const char* text);
    CMyString& operator=(const CMyString& other);
    CMyString& operator=(char c);
    const char* Concat(const char* text, bool prepend);
    const char* Append(const char* text) { return Concat(text, false); }
    const char* Append(const CMyString& s) { return Concat(s.m_pText, false); }
    const char* Prepend(const char* text) { return Concat(text, true); }
    const char* Prepend(const CMyString& s) { return Concat(s.m_pText, true); }
    CMyString& operator+=(const char* text);
    CMyString& operator+=(const CMyString& s);
    CMyString& operator+=(char c);
    // A ring temporary holding this text followed by x; this string is unchanged.
    CMyString& operator+(const char* x) const;
    CMyString& operator+(const CMyString& x) const;
    // Copies the text into a ring temporary and returns that temporary's text.
    const char* CopyToTemp() const;
    // The next temporary of the calling thread's ring, emptied. It stays valid
    // until the same thread has asked for 200 further temporaries; callers copy
    // what they keep. Memory of a temporary is never freed while it may be read.
    static CMyString& GetTemp();

    // Access and buffer control.
    char* GetData() { return m_pText; }
    const char* GetString() const { return m_pText; }
    const char* c_str() const { return m_pText; }
    int GetLength() const;
    int GetCapacity() const { return m_nCapacity; }
    bool IsEmpty() const { return m_pText == nullptr || m_pText[0] == '\0'; }
    bool IsNotEmpty() const { return !IsEmpty(); }
    // The character at index; 1 for an index outside the text.
    char GetAt(int index) const;
    void SetAt(int index, char c);
    // Makes room for n bytes (terminator included) and returns the text buffer.
    char* GetBuffer(int n);
    // Takes over a new[]-allocated, NUL-terminated buffer of the given capacity.
    void Attach(char* buffer, int capacity);
    // Takes over a memory file's data (terminated at its length); the file is left empty.
    void Attach(CMyMemFile& file);

    // Comparison (byte-wise, as strcmp).
    bool operator==(const char* t) const { return Compare(t) == 0; }
    bool operator==(const CMyString& s) const { return Compare(s.m_pText) == 0; }
    bool operator!=(const char* t) const { return Compare(t) != 0; }
    bool operator!=(const CMyString& s) const { return Compare(s.m_pText) != 0; }
    bool operator<(const char* t) const { return Compare(t) < 0; }
    bool operator<(const CMyString& s) const { return Compare(s.m_pText) < 0; }
    bool operator>(const char* t) const { return Compare(t) > 0; }
    bool operator>(const CMyString& s) const { return Compare(s.m_pText) > 0; }
    bool operator<=(const char* t) const { return Compare(t) <= 0; }
    bool operator<=(const CMyString& s) const { return Compare(s.m_pText) <= 0; }
    bool operator>=(const char* t) const { return Compare(t) >= 0; }
    bool operator>=(const CMyString& s) const { return Compare(s.m_pText) >= 0; }
    // Negative, 0 or positive; a null argument compares as 1 against a text.
    int Compare(const char* text) const;
    bool IsEqual(const char* text) const { return Compare(text) == 0; }
    // Upper-cases this string in place (it stays upper case), then compares
    // with an upper-cased copy of text.
    int CompareNoCase(const char* text);

    // Search and editing.
    int Find(char c, int start = 0) const;
    int Find(const char* text, int start = 0) const;
    // The n-th occurrence counted from the end (n <= 1: the last); -1 if fewer.
    int ReverseFind(char c, int n = 1) const;
    // Remove the run of c, blank, TAB, CR and LF at the start / end.
    CMyString& TrimLeft(char c = ' ');
    CMyString& TrimRight(char c = ' ');
    CMyString& MakeUpper();
    CMyString& MakeLower();
    int Replace(char oldChar, char newChar);
    int Replace(const char* pattern, const char* replacement);
    int ReplaceFirst(const char* pattern, const char* replacement);
    // Sub-strings live in the string's second buffer until the next Mid, Left
    // or Right on the same string.
    char* Mid(int start, int count = -1) const;
    char* Left(int n) const;
    char* Right(int n) const;

    // printf-style formatting into the string (any length).
    const char* Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The value printed with as many decimals as digits holds ("2" -> "%.2f").
    const char* FormatDouble(double value, const CMyString& digits);
    // Reads the value of key out of a settings text (key="value";...). On
    // success the string holds the value and the result is true; otherwise a
    // message is printed and the string is unchanged.
    bool GetKeyValue(const char* settings, const char* key);

private:
    // Replaces plen characters at index at by r in a new buffer of exact size.
    void ReplaceAt(int at, int plen, const char* r, int rlen);

    char* m_pText = nullptr;             // owned text, never null
    mutable char* m_pScratch = nullptr;  // owned result of the last Mid/Left/Right
    int m_nCapacity = 0;                 // usable bytes of m_pText, terminator included
};

bool StrEqual(const char* a, const char* b);
bool StrNotEqual(const char* a, const char* b);

// Application directories, built from the working directory of the process.
CMyString& GetAppDir();
CMyString& GetPrjDir();      // GetAppDir() + "/Prj/"
CMyString& GetPrjDataDir();  // GetAppDir() + "/Prj/Prj.Data/"
CMyString& GetCommFileDir(); // GetAppDir() + "/Prj/Qarnel/CommFile/"

// Returns its argument unchanged.
int MyStringIdentity(int value);
