#include "base/Comm.h"

#include <stdio.h>

#include "base/SockUtil.h"

CMyMapStringToPtr g_mapComm;

CComm::~CComm()
{
    CComm::Close(0, 0);
}

int CComm::Open(int, int)
{
    return 0;
}

int CComm::Close(int, int)
{
    return 0;
}

int CComm::ReadRaw(int, int, char*, int)
{
    return 0;
}

int CComm::Write(int, int, const char*, int)
{
    return 0;
}

int CComm::Read(int, int, char* buffer, int size)
{
    int n = ReadRaw(0, 0, buffer, size);
    if (m_bReadUntilNoData && n > 0) {
        while (n < size) {
            int more = ReadRaw(0, 0, buffer + n, size - n);
            if (more < 1)
                break;
            n += more;
        }
    }
    if (n < 1) {
        SleepMs(10);
        int before = m_nEmptyReads++;
        if (before > 100) {
            Close(0, 0);
            m_nEmptyReads = 0;
        }
    } else {
        m_nEmptyReads = 0;
    }
    return n < 0 ? 0 : n;
}

// ---- registry

CComm* FindComm(int number)
{
    char key[16];
    snprintf(key, sizeof key, "%d", number);
    void* p = nullptr;
    if (!g_mapComm.Lookup(key, p))
        return nullptr;
    return static_cast<CComm*>(p);
}

namespace {

template <typename Fn>
void ForEachComm(CMapStringPtrBase* node, Fn fn)
{
    if (node == nullptr)
        return;
    ForEachComm(node->m_pLeft, fn);
    fn(static_cast<CComm*>(node->m_pValue));
    ForEachComm(node->m_pRight, fn);
}

}  // namespace

void CloseAllComms()
{
    ForEachComm(g_mapComm.GetRoot(), [](CComm* c) {
        if (c != nullptr)
            c->Close(0, 0);
    });
}

void DeleteAllComms()
{
    CMyPtrList all;
    ForEachComm(g_mapComm.GetRoot(), [&all](CComm* c) { all.AddTail(c); });
    g_mapComm.RemoveAll();
    for (CMyPtrListBase* pos = all.GetHeadPosition(); pos != nullptr; pos = pos->m_pNext)
        delete static_cast<CComm*>(pos->m_pData);
    all.RemoveAll();
}

// ---- byte helpers

int CopyBytes(const unsigned char* source, unsigned char* destination, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i)
        destination[i] = source[i];
    return 0;
}

const unsigned char* FindByte(const unsigned char* buffer, int length, unsigned char value)
{
    for (int i = 0; i < length; ++i) {
        if (buffer[i] == value)
            return buffer + i;
    }
    return nullptr;
}

namespace {
bool MatchAt(const unsigned char* at, const unsigned char* pattern, int patternLength)
{
    for (int j = 0; j < patternLength; ++j) {
        if (at[j] != pattern[j])
            return false;
    }
    return true;
}
}  // namespace

const unsigned char* FindBytes(const unsigned char* buffer, int length, const unsigned char* pattern,
                               int patternLength)
{
    if (patternLength <= 0 || length < patternLength)
        return nullptr;
    const unsigned char* found = nullptr;
    for (int i = 0; i + patternLength <= length; ++i) {
        if (MatchAt(buffer + i, pattern, patternLength))
            found = buffer + i;
    }
    return found;
}

const unsigned char* FindBytesReverse(const unsigned char* buffer, int length,
                                      const unsigned char* pattern, int patternLength)
{
    if (patternLength <= 0 || length < patternLength)
        return nullptr;
    for (int i = length - patternLength; i >= 0; --i) {
        if (MatchAt(buffer + i, pattern, patternLength))
            return buffer + i;
    }
    return nullptr;
}
