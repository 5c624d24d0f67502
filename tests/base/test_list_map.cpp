/*
 * These tests pin down the linked lists and the binary-tree maps by comparing whole contents after
 * each operation, not single fields. List tests build a list from small integers cast to pointers,
 * change it, and walk it from both ends, so a wrong link in either direction shows up. Map tests
 * fill a tree in a chosen key order and compare its printed shape, because insertion order alone
 * decides where nodes sit. Ownership is observed through a counter that a destructor increments.
 * The integer pointers are never dereferenced, so they may only go into lists that do not delete
 * their items.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/MyList.h"
#include "base/MyMap.h"

namespace {

std::vector<uintptr_t> Forward(const CMyPtrList& l)
{
    std::vector<uintptr_t> v;
    for (CMyPtrListBase* p = l.GetHeadPosition(); p; p = CMyPtrList::GetNext(p))
        v.push_back(reinterpret_cast<uintptr_t>(p->m_pData));
    return v;
}

// Follows the tail and previous links, so comparing it with the reverse of Forward catches an
// insert or removal that repaired only one direction.
std::vector<uintptr_t> Backward(const CMyPtrList& l)
{
    std::vector<uintptr_t> v;
    for (CMyPtrListBase* p = l.GetTailPosition(); p; p = CMyPtrList::GetPrev(p))
        v.push_back(reinterpret_cast<uintptr_t>(p->m_pData));
    return v;
}

void* V(uintptr_t x) { return reinterpret_cast<void*>(x); }

// The caller owns the returned list and must delete it. The default constructor is used because
// the list must not try to delete these made-up pointers.
CMyPtrList* ListOf(std::vector<uintptr_t> values)
{
    CMyPtrList* l = new CMyPtrList;
    for (uintptr_t x : values)
        l->AddTail(V(x));
    return l;
}

// Counts destructions of owned items.
struct Tracked : CMyObject {
    explicit Tracked(int* c) : count(c) {}
    ~Tracked() override { ++*count; }
    int* count;
};

}  // namespace

TEST(MyPtrList, InsertAndWalkBothWays)
{
    CMyPtrList l;
    l.AddTail(V(1));
    l.AddTail(V(3));
    // Indexes outside the list are clamped. From {1, 3}, index 1 puts 2 in the middle, -5 puts 0
    // at the front and 99 puts 4 at the end.
    l.InsertAt(1, V(2));
    l.InsertAt(-5, V(0));
    l.InsertAt(99, V(4));
    EXPECT_EQ(Forward(l), (std::vector<uintptr_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Backward(l), (std::vector<uintptr_t>{4, 3, 2, 1, 0}));
    EXPECT_EQ(l.GetCount(), 5);

    // The marker value shows that a failed GetAt leaves the output position untouched. Index 5 is
    // one past the last of five items, and unlike InsertAt, GetAt does not clamp.
    CMyPtrListBase* out = reinterpret_cast<CMyPtrListBase*>(0x1);
    EXPECT_EQ(l.GetAt(5, &out), nullptr);
    EXPECT_EQ(l.GetAt(-1, &out), nullptr);
    EXPECT_EQ(out, reinterpret_cast<CMyPtrListBase*>(0x1));
    EXPECT_EQ(l.GetAt(2, &out), V(2));
    EXPECT_EQ(l.IndexOfPosition(out), 2);
    EXPECT_EQ(l.IndexOf(V(3)), 3);
    EXPECT_EQ(l.IndexOf(V(9)), -1);
}

TEST(MyPtrList, InsertSortedAndFirstFreeValue)
{
    // The rows put the new value at the front, in the middle, at the end, into an empty list and
    // next to an equal value. With ascending 0 the list is taken as descending, so 5 goes between
    // 9 and 3.
    struct Row {
        std::vector<uintptr_t> start;
        uintptr_t value;
        int ascending;
        std::vector<uintptr_t> want;
    } rows[] = {
        {{7, 9}, 5, 1, {5, 7, 9}},
        {{3, 9}, 5, 1, {3, 5, 9}},
        {{3}, 5, 1, {3, 5}},
        {{}, 5, 1, {5}},
        {{9, 3}, 5, 0, {9, 5, 3}},
        {{5}, 5, 1, {5, 5}},
    };
    for (const Row& r : rows) {
        CMyPtrList* l = ListOf(r.start);
        l->InsertSorted(r.value, r.ascending);
        EXPECT_EQ(Forward(*l), r.want);
        std::vector<uintptr_t> back(r.want.rbegin(), r.want.rend());
        EXPECT_EQ(Backward(*l), back);
        EXPECT_EQ(l->GetCount(), static_cast<int>(r.want.size()));
        delete l;
    }
    // The result is the first value from the given start that the list does not hold: {1, 2, 4}
    // from 1 gives 3, and {1, 2} from 5 gives 5 because the start itself is free.
    CMyPtrList* a = ListOf({1, 2, 4});
    EXPECT_EQ(a->GetFirstFreeValue(1), 3u);
    delete a;
    CMyPtrList empty;
    EXPECT_EQ(empty.GetFirstFreeValue(1), 1u);
    CMyPtrList* b = ListOf({1, 2});
    EXPECT_EQ(b->GetFirstFreeValue(5), 5u);
    delete b;
}

TEST(MyPtrList, Removal)
{
    CMyPtrList* l = ListOf({1, 2, 3, 4});
    CMyPtrListBase* second = CMyPtrList::GetNext(l->GetHeadPosition());
    // With 1 as second argument, RemoveAt drops the given node and everything behind it, so four
    // items become one and head and tail must be the same node.
    l->RemoveAt(second, 1);
    EXPECT_EQ(l->GetCount(), 1);
    EXPECT_EQ(l->GetHeadPosition(), l->GetTailPosition());
    EXPECT_EQ(Forward(*l), (std::vector<uintptr_t>{1}));
    delete l;

    l = ListOf({1, 2, 1, 3});
    // Only the first match goes: {1, 2, 1, 3} becomes {2, 1, 3}. RemoveIndex(2) then takes the
    // last node, which is why the backward walk is checked for a corrected tail.
    EXPECT_EQ(l->RemoveItem(V(1)), 1);
    EXPECT_EQ(Forward(*l), (std::vector<uintptr_t>{2, 1, 3}));
    EXPECT_EQ(l->RemoveItem(V(9)), 0);
    l->RemoveIndex(2);
    EXPECT_EQ(Forward(*l), (std::vector<uintptr_t>{2, 1}));
    EXPECT_EQ(Backward(*l), (std::vector<uintptr_t>{1, 2}));
    l->RemoveAt(l->GetHeadPosition(), 1);
    EXPECT_EQ(l->GetCount(), 0);
    EXPECT_EQ(l->GetHeadPosition(), nullptr);
    EXPECT_EQ(l->GetTailPosition(), nullptr);
    delete l;

    // The queue pattern: read the head, remove it by its data.
    CMyPtrList q;
    for (uintptr_t i = 1; i <= 3; ++i)
        q.AddTail(V(i));
    std::vector<uintptr_t> seen;
    while (q.GetCount() > 0) {
        // The data is read before the removal, which takes this node out of the list. The values
        // are distinct, so the first match is the head and the loop moves on by one node each
        // pass.
        void* d = q.GetHeadPosition()->m_pData;
        seen.push_back(reinterpret_cast<uintptr_t>(d));
        q.RemoveItem(d);
    }
    EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3}));
}

TEST(MyPtrList, OwnershipDecidesWhetherItemsDie)
{
    int deleted = 0;
    {
        // The list is declared before its items and so is destroyed after them. Built with 0, it
        // must not touch the pointers it still holds by then.
        CMyPtrList l(0);
        Tracked t1(&deleted), t2(&deleted);
        l.AddTail(&t1);
        l.AddTail(&t2);
    }
    EXPECT_EQ(deleted, 2);  // only the stack objects themselves
    deleted = 0;
    {
        CMyPtrList l(1);
        l.AddTail(new Tracked(&deleted));
        l.AddTail(new Tracked(&deleted));
        // An owning list must accept a null entry; it adds nothing to the count of two deletions.
        l.AddTail(nullptr);
    }
    EXPECT_EQ(deleted, 2);
    // A long chain is deleted without deep recursion.
    CMyPtrList big;
    for (int i = 0; i < 200000; ++i)
        big.AddTail(V(i));
}

TEST(MyStrList, InsertGetAndWalk)
{
    CMyStrList l;
    l.AddTail("a");
    l.AddTail("b");
    EXPECT_STREQ(l.GetAt(0), "a");
    // A negative index gives the first string here, whereas the pointer list returns null for one.
    // An index past the end gives null in both.
    EXPECT_STREQ(l.GetAt(-3), "a");
    EXPECT_EQ(l.GetAt(2), nullptr);
    l.InsertAt(1, "x");
    l.InsertAt(5, "y");
    l.InsertAt(0, "h");
    std::string all;
    // GetNext returns the current string and moves p on through its reference, so the loop header
    // has no step of its own. The inserts turn "ab" into "axb", then "axby", then "haxby".
    for (CMyStrListBase* p = l.GetHeadPosition(); p;)
        all += CMyStrList::GetNext(p);
    EXPECT_EQ(all, "haxby");
    EXPECT_EQ(l.GetCount(), 5);
    l.AddTail("z");  // the tail is still right after inserts
    EXPECT_STREQ(l.GetAt(5), "z");
    CMyStrList empty;
    EXPECT_EQ(empty.GetAt(0), nullptr);
}

namespace {

// The keys of a string tree, pre-order, with '(' ')' around children.
std::string Shape(const CMapStringBase* n)
{
    // A missing child is written as "-", so a lone right child, a(-,c), cannot be confused with a
    // lone left one.
    if (n == nullptr)
        return "-";
    if (!n->m_pLeft && !n->m_pRight)
        return n->m_strKey.GetString();
    return std::string(n->m_strKey.GetString()) + "(" + Shape(n->m_pLeft) + "," + Shape(n->m_pRight) +
           ")";
}

// Each character becomes a one-letter key with value "v" plus that letter. The value buffer dies
// at the end of each pass, so the map has to keep its own copy of the text.
void Fill(CMyMapStringToString& m, const char* keys)
{
    for (const char* k = keys; *k; ++k) {
        char key[2] = {*k, 0};
        std::string value = std::string("v") + key;
        m.SetAt(key, value.c_str());
    }
}

}  // namespace

TEST(MyMap, SetLookupOverwrite)
{
    CMyMapStringToString m;
    Fill(m, "bac");
    // Setting an existing key replaces its value in place; the shape stays b(a,c) with no second
    // node for "a".
    m.SetAt("a", "new");
    EXPECT_EQ(Shape(m.GetRoot()), "b(a,c)");
    CMyString out("untouched");
    EXPECT_EQ(m.Lookup("a", out), 1);
    EXPECT_STREQ(out.GetString(), "new");
    out = "untouched";
    EXPECT_EQ(m.Lookup("zz", out), 0);
    EXPECT_STREQ(out.GetString(), "untouched");
}

TEST(MyMap, RemoveKeyRelinksSubtrees)
{
    // A removed node is replaced by its left child, and its right subtree is hung under the
    // rightmost node of that left subtree. Removing d from d(b(a,c),f(e,g)) lifts b to the root
    // and hangs f below c. Without a left child the right one moves up, as in the last row.
    struct Row {
        const char* keys;
        const char* remove;
        int result;
        const char* shape;
    } rows[] = {
        {"bac", "b", 1, "a(-,c)"},
        {"dbfaceg", "b", 1, "d(a(-,c),f(e,g))"},
        {"dbfaceg", "d", 1, "b(a,c(-,f(e,g)))"},
        {"dbfaceg", "g", 1, "d(b(a,c),f(e,-))"},
        {"dbf", "x", 0, "d(b,f)"},
        {"", "x", 0, "-"},
        {"a", "a", 1, "-"},
        {"ab", "a", 1, "b"},
    };
    for (const Row& r : rows) {
        CMyMapStringToString m;
        Fill(m, r.keys);
        EXPECT_EQ(m.RemoveKey(r.remove), r.result) << r.keys << " - " << r.remove;
        EXPECT_EQ(Shape(m.GetRoot()), r.shape) << r.keys << " - " << r.remove;
        // Looking up every original key shows that relinking lost no subtree: only the removed key
        // may be missing.
        for (const char* k = r.keys; *k; ++k) {
            char key[2] = {*k, 0};
            CMyString out;
            EXPECT_EQ(m.Lookup(key, out), strcmp(key, r.remove) != 0 ? 1 : 0) << key;
        }
    }
}

TEST(MyMap, ListAllIsPreOrder)
{
    CMyMapStringToString m;
    Fill(m, "bac");
    // The first node is a placeholder that carries no entry. ListAll appends behind last and
    // advances it by reference, so reading starts at head->m_pNext.
    CMyPtrListBaseString* head = new CMyPtrListBaseString;
    CMyPtrListBaseString* last = head;
    m.ListAll(last);
    std::string keys, values;
    for (CMyPtrListBaseString* e = head->m_pNext; e; e = e->m_pNext) {
        keys += e->m_strKey.GetString();
        values += static_cast<CMyString*>(e->m_pData)->GetString();
    }
    delete head;
    EXPECT_EQ(keys, "bac");
    EXPECT_EQ(values, "vbvavc");
}

TEST(MyMap, StringToPtrNeverOwnsValues)
{
    int deleted = 0;
    // The object is created outside the scope of the map, so the counter can be checked after both
    // the map and the listing are gone and before the object is deleted here.
    Tracked* t = new Tracked(&deleted);
    {
        CMyMapStringToPtr m;
        m.SetAt("obj", t);
        void* out = nullptr;
        EXPECT_EQ(m.Lookup("obj", out), 1);
        EXPECT_EQ(out, t);
        CMyPtrListBaseString* head = new CMyPtrListBaseString;
        CMyPtrListBaseString* last = head;
        m.ListAll(last);
        EXPECT_EQ(head->m_pNext->m_pData, t);
        delete head;
    }
    EXPECT_EQ(deleted, 0);
    delete t;
}

TEST(MyMap, PtrToPtrKeysAndRemoveValue)
{
    CMyMapPtrToPtr m;
    m.SetAt(30, V(3));
    m.SetAt(10, V(1));
    m.SetAt(20, V(2));
    m.SetAt(20, V(2));  // overwrite: no new key
    // Keys come back in ascending order although they were set as 30, 10, 20.
    EXPECT_EQ(Forward(m.GetKeys()), (std::vector<uintptr_t>{10, 20, 30}));
    EXPECT_EQ(m.RemoveKey(10), 1);
    EXPECT_EQ(Forward(m.GetKeys()), (std::vector<uintptr_t>{20, 30}));

    // RemoveValue takes out one entry, the first found when searching the node, then its left
    // subtree, then its right. With 7 stored at 20 and 30, the root 20 goes and 30 keeps its 7;
    // with 7 at 10 and 30, the left key 10 goes.
    struct Row {
        std::vector<uintptr_t> keys;  // value = 7 for keys in 'seven', else key
        std::vector<uintptr_t> seven;
        std::vector<uintptr_t> remaining;
    } rows[] = {
        {{20, 10, 30}, {20, 30}, {10, 30}},   // root holds it
        {{20, 10, 30}, {10, 30}, {20, 30}},   // left subtree first
        {{20, 10, 30, 25}, {25}, {10, 20, 30}},  // in the right subtree
        {{20}, {20}, {}},
    };
    for (const Row& r : rows) {
        CMyMapPtrToPtr p;
        for (uintptr_t k : r.keys) {
            bool isSeven = std::find(r.seven.begin(), r.seven.end(), k) != r.seven.end();
            p.SetAt(k, V(isSeven ? 7 : k));
        }
        EXPECT_EQ(p.RemoveValue(V(7)), 1);
        EXPECT_EQ(Forward(p.GetKeys()), r.remaining);
        for (uintptr_t k : r.remaining) {
            void* out = nullptr;
            EXPECT_EQ(p.Lookup(k, out), 1) << k;
        }
    }
    CMyMapPtrToPtr none;
    EXPECT_EQ(none.RemoveValue(V(1)), 0);
    none.SetAt(1, V(1));
    EXPECT_EQ(none.RemoveValue(V(2)), 0);
}
