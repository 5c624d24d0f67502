// Maps: unbalanced sorted trees. A map never owns what its pointer values
// point to. No locks: owners guard them.
#pragma once
#include <cstdint>

#include "base/MyList.h"
#include "base/MyObject.h"
#include "base/MyString.h"

class CMapStringBase : public CMyObject {
public:
    ~CMapStringBase() override;  // deletes both subtrees
    CMapStringBase* m_pLeft = nullptr;
    CMapStringBase* m_pRight = nullptr;
    CMyString m_strKey;
    CMyString m_strValue;
};

class CMapStringPtrBase : public CMyObject {
public:
    ~CMapStringPtrBase() override;
    CMapStringPtrBase* m_pLeft = nullptr;
    CMapStringPtrBase* m_pRight = nullptr;
    CMyString m_strKey;
    void* m_pValue = nullptr;
};

class CMapPtrBase : public CMyObject {
public:
    ~CMapPtrBase() override;
    CMapPtrBase* m_pLeft = nullptr;
    CMapPtrBase* m_pRight = nullptr;
    uintptr_t m_nKey = 0;
    void* m_pValue = nullptr;
};

class CMyMapStringToString : public CMyObject {
public:
    CMyMapStringToString() {}
    ~CMyMapStringToString() override { RemoveAll(); }
    // node: null for an ordinary call; a detached subtree when re-linking.
    void SetAt(const char* key, const char* value, CMapStringBase* node = nullptr);
    int Lookup(const char* key, CMyString& out) const;
    int RemoveKey(const char* key);
    void RemoveAll();
    // Appends an entry per node after last, pre-order from node (null: root).
    void ListAll(CMyPtrListBaseString*& last, CMapStringBase* node = nullptr) const;
    CMapStringBase* GetRoot() const { return m_pRoot; }

private:
    CMyMapStringToString(const CMyMapStringToString&) = delete;
    CMyMapStringToString& operator=(const CMyMapStringToString&) = delete;
    CMapStringBase* m_pRoot = nullptr;
};

class CMyMapStringToPtr : public CMyObject {
public:
    CMyMapStringToPtr() {}
    ~CMyMapStringToPtr() override { RemoveAll(); }
    void SetAt(const char* key, void* value, CMapStringPtrBase* node = nullptr);
    int Lookup(const char* key, void*& out) const;
    int RemoveKey(const char* key);
    void RemoveAll();
    void ListAll(CMyPtrListBaseString*& last, CMapStringPtrBase* node = nullptr) const;
    CMapStringPtrBase* GetRoot() const { return m_pRoot; }

private:
    CMyMapStringToPtr(const CMyMapStringToPtr&) = delete;
    CMyMapStringToPtr& operator=(const CMyMapStringToPtr&) = delete;
    CMapStringPtrBase* m_pRoot = nullptr;
};

class CMyMapPtrToPtr : public CMyObject {
public:
    CMyMapPtrToPtr() {}
    ~CMyMapPtrToPtr() override { RemoveAll(); }
    void SetAt(uintptr_t key, void* value, CMapPtrBase* node = nullptr);
    int Lookup(uintptr_t key, void*& out) const;
    int RemoveKey(uintptr_t key);
    void RemoveAll();
    // The keys in ascending order (items are the key values).
    const CMyPtrList& GetKeys() const { return m_keys; }
    // Removes the first node holding value (root, then left, then right); 1 or 0.
    int RemoveValue(void* value);
    CMapPtrBase* GetRoot() const { return m_pRoot; }

private:
    CMyMapPtrToPtr(const CMyMapPtrToPtr&) = delete;
    CMyMapPtrToPtr& operator=(const CMyMapPtrToPtr&) = delete;
    int RemoveValueFrom(CMapPtrBase* parent, CMapPtrBase*& link, void* value);
    CMyPtrList m_keys;
    CMapPtrBase* m_pRoot = nullptr;
};
