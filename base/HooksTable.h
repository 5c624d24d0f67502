// The holder of one hooks table: a struct of function pointers through which
// a lower library reaches a higher one. Until a table is set (and after it is
// set to null) the holder gives its defaults: an all-null table, so each
// caller does its documented default, or the table of defaults it was built
// with. Entry() reads one entry: the installed one, else the default's, so a
// partial table needs no copy filled with defaults. Setting is atomic; tables
// are set before the threads that read them start, and they (and the
// defaults) must outlive their use.
#pragma once
#include <atomic>

template <class Table>
class HooksTable {
public:
    constexpr HooksTable() = default;
    constexpr explicit HooksTable(const Table& defaults) : m_defaults(&defaults), m_table(&defaults) {}

    void Set(const Table* table) { m_table = table ? table : m_defaults; }
    const Table& Get() const { return *m_table.load(); }

    template <class Fn>
    Fn Entry(Fn Table::*member) const
    {
        Fn fn = Get().*member;
        return fn ? fn : m_defaults->*member;
    }

private:
    static constexpr Table kNone{};
    const Table* m_defaults = &kNone;
    std::atomic<const Table*> m_table{&kNone};
};
