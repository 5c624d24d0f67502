// The holder of one hooks table: a struct of function pointers through which
// a lower library reaches a higher one. Until a table is set (and after it is
// set to null) the holder gives an all-null table, so each caller does its
// documented default. Setting is atomic; tables are set before the threads
// that read them start, and must outlive their use.
#pragma once
#include <atomic>

template <class Table>
class HooksTable {
public:
    void Set(const Table* table) { m_table = table ? table : &kNone; }
    const Table& Get() const { return *m_table.load(); }

private:
    static constexpr Table kNone{};
    std::atomic<const Table*> m_table{&kNone};
};
