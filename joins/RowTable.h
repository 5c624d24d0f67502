// A static table of rows, seen as one range: the maps of the join layer keep
// one of these per join set and join type.
#pragma once
#include <cstddef>

template <typename Row>
struct RowTable {
    const Row* rows;
    size_t count;
    const Row* begin() const { return rows; }
    const Row* end() const { return rows + count; }
};

template <typename Row, size_t N>
constexpr RowTable<Row> MakeRowTable(const Row (&rows)[N])
{
    return {rows, N};
}
