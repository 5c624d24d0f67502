#include "base/MyList.h"

#include <cstring>

namespace {
char* CopyText(const char* text)
{
    if (text == nullptr)
        text = "";
    size_t n = strlen(text) + 1;
    char* p = new char[n];
    memcpy(p, text, n);
    return p;
}
}  // namespace

CMyPtrListBase::~CMyPtrListBase()
{
    // Delete the followers one by one (no recursion), each detached first.
    CMyPtrListBase* n = m_pNext;
    while (n != nullptr) {
        CMyPtrListBase* after = n->m_pNext;
        n->m_pNext = nullptr;
        n->m_pPrev = nullptr;
        delete n;
        n = after;
    }
    m_pData = nullptr;
    m_pPrev = nullptr;
    m_pNext = nullptr;
}

CMyPtrList::~CMyPtrList() { RemoveAll(m_bOwnsItems); }

void* CMyPtrList::GetAt(int index, CMyPtrListBase** out) const
{
    if (index < 0 || index >= m_nCount)
        return nullptr;
    CMyPtrListBase* n = m_pHead;
    for (int i = 0; i < index && n != nullptr; ++i)
        n = n->m_pNext;
    if (n == nullptr)
        return nullptr;
    if (out)
        *out = n;
    return n->m_pData;
}

CMyPtrListBase* CMyPtrList::AddTail(void* data)
{
    CMyPtrListBase* n = new CMyPtrListBase;
    n->m_pData = data;
    n->m_pPrev = m_pTail;
    if (m_pTail)
        m_pTail->m_pNext = n;
    else
        m_pHead = n;
    m_pTail = n;
    ++m_nCount;
    return n;
}

CMyPtrListBase* CMyPtrList::AddHead(void* data)
{
    CMyPtrListBase* n = new CMyPtrListBase;
    n->m_pData = data;
    n->m_pNext = m_pHead;
    if (m_pHead)
        m_pHead->m_pPrev = n;
    else
        m_pTail = n;
    m_pHead = n;
    ++m_nCount;
    return n;
}

namespace {
// Links a new node holding data in front of node (not the head).
void LinkBefore(CMyPtrListBase* node, void* data)
{
    CMyPtrListBase* n = new CMyPtrListBase;
    n->m_pData = data;
    n->m_pNext = node;
    n->m_pPrev = node->m_pPrev;
    node->m_pPrev->m_pNext = n;
    node->m_pPrev = n;
}
}  // namespace

void CMyPtrList::InsertAt(int index, void* data)
{
    if (index < 1) {
        AddHead(data);
        return;
    }
    if (index >= m_nCount) {
        AddTail(data);
        return;
    }
    CMyPtrListBase* n = m_pHead;
    for (int i = 0; i < index; ++i)
        n = n->m_pNext;
    LinkBefore(n, data);
    ++m_nCount;
}

void CMyPtrList::InsertSorted(uintptr_t value, int ascending)
{
    void* data = reinterpret_cast<void*>(value);
    CMyPtrListBase* n = m_pHead;
    while (n != nullptr) {
        uintptr_t v = reinterpret_cast<uintptr_t>(n->m_pData);
        if (ascending ? v >= value : v <= value)
            break;
        n = n->m_pNext;
    }
    if (n == nullptr) {
        AddTail(data);
    } else if (n == m_pHead) {
        AddHead(data);
    } else {
        LinkBefore(n, data);
        ++m_nCount;
    }
}

uintptr_t CMyPtrList::GetFirstFreeValue(uintptr_t start) const
{
    uintptr_t v = start;
    for (CMyPtrListBase* n = m_pHead; n != nullptr; n = n->m_pNext) {
        uintptr_t x = reinterpret_cast<uintptr_t>(n->m_pData);
        if (x == v)
            ++v;
        else if (x > v)
            break;
    }
    return v;
}

int CMyPtrList::IndexOfPosition(const CMyPtrListBase* pos) const
{
    int i = 0;
    for (CMyPtrListBase* n = m_pHead; n != nullptr; n = n->m_pNext, ++i) {
        if (n == pos)
            return i;
    }
    return -1;
}

int CMyPtrList::IndexOf(const void* data) const
{
    int i = 0;
    for (CMyPtrListBase* n = m_pHead; n != nullptr; n = n->m_pNext, ++i) {
        if (n->m_pData == data)
            return i;
    }
    return -1;
}

void CMyPtrList::Unlink(CMyPtrListBase* node)
{
    if (node->m_pPrev)
        node->m_pPrev->m_pNext = node->m_pNext;
    else
        m_pHead = node->m_pNext;
    if (node->m_pNext)
        node->m_pNext->m_pPrev = node->m_pPrev;
    else
        m_pTail = node->m_pPrev;
    node->m_pPrev = nullptr;
    node->m_pNext = nullptr;
    delete node;
    --m_nCount;
}

int CMyPtrList::RemoveItem(const void* data)
{
    for (CMyPtrListBase* n = m_pHead; n != nullptr; n = n->m_pNext) {
        if (n->m_pData == data) {
            Unlink(n);
            return 1;
        }
    }
    return 0;
}

void CMyPtrList::RemoveAt(CMyPtrListBase* pos, int cut)
{
    if (pos == nullptr || IndexOfPosition(pos) < 0)
        return;
    if (!cut) {
        Unlink(pos);
        return;
    }
    while (m_pTail != pos)
        Unlink(m_pTail);
    Unlink(pos);
}

void CMyPtrList::RemoveIndex(int index, int cut)
{
    CMyPtrListBase* pos = nullptr;
    if (index >= 0 && index < m_nCount) {
        GetAt(index, &pos);
        RemoveAt(pos, cut);
    }
}

void CMyPtrList::RemoveAll(int deleteItems)
{
    if (deleteItems) {
        for (CMyPtrListBase* n = m_pHead; n != nullptr; n = n->m_pNext)
            delete static_cast<CMyObject*>(n->m_pData);
    }
    delete m_pHead;  // deletes the whole chain
    m_pHead = nullptr;
    m_pTail = nullptr;
    m_nCount = 0;
}

CMyStrListBase::~CMyStrListBase()
{
    CMyStrListBase* n = m_pNext;
    while (n != nullptr) {
        CMyStrListBase* after = n->m_pNext;
        n->m_pNext = nullptr;
        delete n;
        n = after;
    }
    m_pNext = nullptr;
    delete[] m_pText;
    m_pText = nullptr;
}

CMyStrList::~CMyStrList() { delete m_pHead; }

void CMyStrList::AddTail(const char* text)
{
    CMyStrListBase* n = new CMyStrListBase;
    n->m_pText = CopyText(text);
    if (m_pTail)
        m_pTail->m_pNext = n;
    else
        m_pHead = n;
    m_pTail = n;
    ++m_nCount;
}

CMyStrListBase* CMyStrList::AddHead(const char* text)
{
    CMyStrListBase* n = new CMyStrListBase;
    n->m_pText = CopyText(text);
    n->m_pNext = m_pHead;
    m_pHead = n;
    if (m_pTail == nullptr)
        m_pTail = n;
    ++m_nCount;
    return n;
}

void CMyStrList::InsertAt(int index, const char* text)
{
    if (index < 1) {
        AddHead(text);
        return;
    }
    if (index >= m_nCount) {
        AddTail(text);
        return;
    }
    CMyStrListBase* prev = m_pHead;
    for (int i = 1; i < index; ++i)
        prev = prev->m_pNext;
    CMyStrListBase* n = new CMyStrListBase;
    n->m_pText = CopyText(text);
    n->m_pNext = prev->m_pNext;
    prev->m_pNext = n;
    ++m_nCount;
}

const char* CMyStrList::GetAt(int index) const
{
    CMyStrListBase* n = m_pHead;
    for (int i = 0; i < index && n != nullptr; ++i)
        n = n->m_pNext;
    return n ? n->m_pText : nullptr;
}

const char* CMyStrList::GetNext(CMyStrListBase*& pos)
{
    if (pos == nullptr)
        return nullptr;
    const char* t = pos->m_pText;
    pos = pos->m_pNext;
    return t;
}

CMyPtrListBaseString::~CMyPtrListBaseString()
{
    CMyPtrListBaseString* n = m_pNext;
    while (n != nullptr) {
        CMyPtrListBaseString* after = n->m_pNext;
        n->m_pNext = nullptr;
        delete n;
        n = after;
    }
    m_pPrev = nullptr;
    m_pNext = nullptr;
    m_pData = nullptr;
}
