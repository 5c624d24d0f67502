// Lists: CMyPtrList (doubly linked, untyped pointers, optionally owning) and
// CMyStrList (singly linked, owned text copies). Positions are node pointers,
// and callers read a node's fields directly. No locks: owners guard them.
#pragma once
#include <cstdint>

#include "base/MyObject.h"
#include "base/MyString.h"

class CMyPtrListBase : public CMyObject {
public:
    CMyPtrListBase() {}
    ~CMyPtrListBase() override;  // deletes every node after it, never the data
    void* m_pData = nullptr;
    CMyPtrListBase* m_pPrev = nullptr;
    CMyPtrListBase* m_pNext = nullptr;

private:
    CMyPtrListBase(const CMyPtrListBase&) = delete;
    CMyPtrListBase& operator=(const CMyPtrListBase&) = delete;
};

class CMyPtrList : public CMyObject {
public:
    CMyPtrList() {}
    explicit CMyPtrList(int ownsItems) : m_bOwnsItems(ownsItems) {}
    ~CMyPtrList() override;  // RemoveAll(owns items)

    int GetCount() const { return m_nCount; }
    CMyPtrListBase* GetHeadPosition() const { return m_pHead; }
    CMyPtrListBase* GetTailPosition() const { return m_pTail; }
    static CMyPtrListBase* GetNext(CMyPtrListBase* pos) { return pos ? pos->m_pNext : nullptr; }
    static CMyPtrListBase* GetPrev(CMyPtrListBase* pos) { return pos ? pos->m_pPrev : nullptr; }
    // The data at index (null when out of range); the node through out.
    void* GetAt(int index, CMyPtrListBase** out = nullptr) const;
    CMyPtrListBase* AddTail(void* data);
    CMyPtrListBase* AddHead(void* data);
    void InsertAt(int index, void* data);
    // Values stored as pointers and compared as unsigned numbers; equal values
    // go in front of the ones already held.
    void InsertSorted(uintptr_t value, int ascending);
    // The smallest value >= start that an ascending list does not hold.
    uintptr_t GetFirstFreeValue(uintptr_t start) const;
    int IndexOfPosition(const CMyPtrListBase* pos) const;
    int IndexOf(const void* data) const;
    // Removes the first node holding data (the item is not deleted); 1 or 0.
    int RemoveItem(const void* data);
    // Removes the node, or with cut set the node and every node after it.
    void RemoveAt(CMyPtrListBase* pos, int cut = 0);
    void RemoveIndex(int index, int cut = 0);
    // Removes every node; with deleteItems set deletes the items (CMyObject).
    void RemoveAll(int deleteItems = 0);

private:
    CMyPtrList(const CMyPtrList&) = delete;
    CMyPtrList& operator=(const CMyPtrList&) = delete;
    void Unlink(CMyPtrListBase* node);

    int m_bOwnsItems = 0;
    CMyPtrListBase* m_pHead = nullptr;
    CMyPtrListBase* m_pTail = nullptr;
    int m_nCount = 0;
};

class CMyStrListBase : public CMyObject {
public:
    CMyStrListBase() {}
    ~CMyStrListBase() override;  // deletes the chain after it and its text
    CMyStrListBase* m_pNext = nullptr;
    char* m_pText = nullptr;

private:
    CMyStrListBase(const CMyStrListBase&) = delete;
    CMyStrListBase& operator=(const CMyStrListBase&) = delete;
};

class CMyStrList : public CMyObject {
public:
    CMyStrList() {}
    ~CMyStrList() override;
    int GetCount() const { return m_nCount; }
    void AddTail(const char* text);
    CMyStrListBase* AddHead(const char* text);
    void InsertAt(int index, const char* text);
    // Index <= 0 gives the first text; null past the end.
    const char* GetAt(int index) const;
    CMyStrListBase* GetHeadPosition() const { return m_pHead; }
    // The text at pos; pos moves to the next node (null after the last).
    static const char* GetNext(CMyStrListBase*& pos);

private:
    CMyStrList(const CMyStrList&) = delete;
    CMyStrList& operator=(const CMyStrList&) = delete;
    CMyStrListBase* m_pHead = nullptr;
    CMyStrListBase* m_pTail = nullptr;
    int m_nCount = 0;
};

// Entry node of the map listings: a key copy and a pointer to the value.
class CMyPtrListBaseString : public CMyObject {
public:
    CMyPtrListBaseString() {}
    ~CMyPtrListBaseString() override;  // deletes the chain after it, never the values
    CMyString m_strKey;
    CMyPtrListBaseString* m_pPrev = nullptr;
    CMyPtrListBaseString* m_pNext = nullptr;
    void* m_pData = nullptr;

private:
    CMyPtrListBaseString(const CMyPtrListBaseString&) = delete;
    CMyPtrListBaseString& operator=(const CMyPtrListBaseString&) = delete;
};
