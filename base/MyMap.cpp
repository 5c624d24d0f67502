#include "base/MyMap.h"

#include <cstring>

namespace {

int CompareKeys(const char* a, const char* b)
{
    if (a == nullptr)
        return b == nullptr ? 0 : -1;
    if (b == nullptr)
        return 1;
    return strcmp(a, b);
}

int CompareKeys(uintptr_t a, uintptr_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

const char* KeyOf(const CMapStringBase* n) { return n->m_strKey.GetString(); }
const char* KeyOf(const CMapStringPtrBase* n) { return n->m_strKey.GetString(); }
uintptr_t KeyOf(const CMapPtrBase* n) { return n->m_nKey; }

void StoreValue(CMapStringBase* n, const char* v) { n->m_strValue = v; }
void StoreValue(CMapStringPtrBase* n, void* v) { n->m_pValue = v; }
void StoreValue(CMapPtrBase* n, void* v) { n->m_pValue = v; }

void SetKey(CMapStringBase* n, const char* k) { n->m_strKey = k; }
void SetKey(CMapStringPtrBase* n, const char* k) { n->m_strKey = k; }
void SetKey(CMapPtrBase* n, uintptr_t k) { n->m_nKey = k; }

template <typename Node>
void DeleteSubtrees(Node* n)
{
    delete n->m_pRight;
    delete n->m_pLeft;
    n->m_pRight = nullptr;
    n->m_pLeft = nullptr;
}

// Insert or overwrite; node (a detached subtree) is re-linked whole when
// given. Returns true when a new node was created.
template <typename Node, typename Key, typename Value>
bool TreeSetAt(Node*& root, Key key, Value value, Node* node)
{
    Node** link = &root;
    while (*link != nullptr) {
        int c = CompareKeys(key, KeyOf(*link));
        if (c == 0) {
            StoreValue(*link, value);
            return false;
        }
        link = c < 0 ? &(*link)->m_pLeft : &(*link)->m_pRight;
    }
    if (node != nullptr) {
        *link = node;
        return false;
    }
    Node* n = new Node;
    SetKey(n, key);
    StoreValue(n, value);
    *link = n;
    return true;
}

template <typename Node, typename Key>
Node* TreeFind(Node* root, Key key)
{
    Node* n = root;
    while (n != nullptr) {
        int c = CompareKeys(key, KeyOf(n));
        if (c == 0)
            return n;
        n = c < 0 ? n->m_pLeft : n->m_pRight;
    }
    return nullptr;
}

// Re-links a detached subtree whole at the place where its root key sorts.
template <typename Node>
void Relink(Node*& root, Node* sub)
{
    if (sub == nullptr)
        return;
    if (root == nullptr) {
        root = sub;
        return;
    }
    Node** link = &root;
    while (*link != nullptr) {
        int c = CompareKeys(KeyOf(sub), KeyOf(*link));
        link = c < 0 ? &(*link)->m_pLeft : &(*link)->m_pRight;
    }
    *link = sub;
}

// Detaches the node at *link and re-links its subtrees; the node is returned
// with its links cleared.
template <typename Node>
Node* DetachAt(Node*& root, Node** link)
{
    Node* n = *link;
    Node* left = n->m_pLeft;
    Node* right = n->m_pRight;
    n->m_pLeft = nullptr;
    n->m_pRight = nullptr;
    if (link == &root) {
        root = left ? left : right;
        if (left)
            Relink(root, right);
    } else {
        *link = nullptr;
        Relink(root, left);
        Relink(root, right);
    }
    return n;
}

template <typename Node, typename Key>
Node* TreeRemove(Node*& root, Key key)
{
    Node** link = &root;
    while (*link != nullptr) {
        int c = CompareKeys(key, KeyOf(*link));
        if (c == 0)
            return DetachAt(root, link);
        link = c < 0 ? &(*link)->m_pLeft : &(*link)->m_pRight;
    }
    return nullptr;
}

template <typename Node>
void TreeListAll(CMyPtrListBaseString*& last, Node* n, void* (*valueOf)(Node*))
{
    if (n == nullptr)
        return;
    CMyPtrListBaseString* e = new CMyPtrListBaseString;
    e->m_strKey = n->m_strKey;
    e->m_pData = valueOf(n);
    last->m_pNext = e;
    last = e;
    TreeListAll(last, n->m_pLeft, valueOf);
    TreeListAll(last, n->m_pRight, valueOf);
}

void* StringValueOf(CMapStringBase* n) { return &n->m_strValue; }
void* PtrValueOf(CMapStringPtrBase* n) { return n->m_pValue; }

}  // namespace

CMapStringBase::~CMapStringBase() { DeleteSubtrees(this); }
CMapStringPtrBase::~CMapStringPtrBase() { DeleteSubtrees(this); }
CMapPtrBase::~CMapPtrBase() { DeleteSubtrees(this); }

void CMyMapStringToString::SetAt(const char* key, const char* value, CMapStringBase* node)
{
    TreeSetAt(m_pRoot, key, value, node);
}

int CMyMapStringToString::Lookup(const char* key, CMyString& out) const
{
    CMapStringBase* n = TreeFind(m_pRoot, key);
    if (n == nullptr)
        return 0;
    out = n->m_strValue;
    return 1;
}

int CMyMapStringToString::RemoveKey(const char* key)
{
    CMapStringBase* n = TreeRemove(m_pRoot, key);
    delete n;
    return n ? 1 : 0;
}

void CMyMapStringToString::RemoveAll()
{
    delete m_pRoot;
    m_pRoot = nullptr;
}

void CMyMapStringToString::ListAll(CMyPtrListBaseString*& last, CMapStringBase* node) const
{
    TreeListAll(last, node ? node : m_pRoot, StringValueOf);
}

void CMyMapStringToPtr::SetAt(const char* key, void* value, CMapStringPtrBase* node)
{
    TreeSetAt(m_pRoot, key, value, node);
}

int CMyMapStringToPtr::Lookup(const char* key, void*& out) const
{
    CMapStringPtrBase* n = TreeFind(m_pRoot, key);
    if (n == nullptr)
        return 0;
    out = n->m_pValue;
    return 1;
}

int CMyMapStringToPtr::RemoveKey(const char* key)
{
    CMapStringPtrBase* n = TreeRemove(m_pRoot, key);
    delete n;
    return n ? 1 : 0;
}

void CMyMapStringToPtr::RemoveAll()
{
    delete m_pRoot;
    m_pRoot = nullptr;
}

void CMyMapStringToPtr::ListAll(CMyPtrListBaseString*& last, CMapStringPtrBase* node) const
{
    TreeListAll(last, node ? node : m_pRoot, PtrValueOf);
}

void CMyMapPtrToPtr::SetAt(uintptr_t key, void* value, CMapPtrBase* node)
{
    if (TreeSetAt(m_pRoot, key, value, node))
        m_keys.InsertSorted(key, 1);
}

int CMyMapPtrToPtr::Lookup(uintptr_t key, void*& out) const
{
    CMapPtrBase* n = TreeFind(m_pRoot, key);
    if (n == nullptr)
        return 0;
    out = n->m_pValue;
    return 1;
}

int CMyMapPtrToPtr::RemoveKey(uintptr_t key)
{
    CMapPtrBase* n = TreeRemove(m_pRoot, key);
    if (n == nullptr)
        return 0;
    m_keys.RemoveItem(reinterpret_cast<void*>(key));
    delete n;
    return 1;
}

void CMyMapPtrToPtr::RemoveAll()
{
    delete m_pRoot;
    m_pRoot = nullptr;
    m_keys.RemoveAll(0);
}

int CMyMapPtrToPtr::RemoveValueFrom(CMapPtrBase* parent, CMapPtrBase*& link, void* value)
{
    CMapPtrBase* n = link;
    if (n == nullptr)
        return 0;
    if (n->m_pValue == value) {
        uintptr_t key = n->m_nKey;
        delete DetachAt(m_pRoot, &link);
        m_keys.RemoveItem(reinterpret_cast<void*>(key));
        return 1;
    }
    if (RemoveValueFrom(n, n->m_pLeft, value))
        return 1;
    return RemoveValueFrom(n, n->m_pRight, value);
}

int CMyMapPtrToPtr::RemoveValue(void* value)
{
    if (m_pRoot == nullptr)
        return 0;
    if (m_pRoot->m_pValue == value) {
        if (m_keys.GetCount() == 1) {
            RemoveAll();
        } else {
            uintptr_t key = m_pRoot->m_nKey;
            delete DetachAt(m_pRoot, &m_pRoot);
            m_keys.RemoveItem(reinterpret_cast<void*>(key));
        }
        return 1;
    }
    if (RemoveValueFrom(m_pRoot, m_pRoot->m_pLeft, value))
        return 1;
    return RemoveValueFrom(m_pRoot, m_pRoot->m_pRight, value);
}
