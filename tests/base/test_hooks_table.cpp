// The holder of a hooks table: what Get() and Entry() give before a table is
// set, with a partial or a full table set, and after it is set back to null;
// with and without a table of defaults.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/HooksTable.h"

namespace {

struct Ops {
    int (*first)(int);
    int (*second)(int);
};

int DefaultFirst(int v) { return 100 + v; }
int DefaultSecond(int v) { return 200 + v; }
int MineFirst(int v) { return 300 + v; }
int MineSecond(int v) { return 400 + v; }

constexpr Ops kDefaults = {DefaultFirst, DefaultSecond};
const Ops kPartial = {nullptr, MineSecond};
const Ops kFull = {MineFirst, MineSecond};

// A holder with defaults is initialised at compile time, as a global one must
// be (other files' static initialisers may set it): this does not compile
// otherwise.
[[maybe_unused]] constexpr HooksTable<Ops> kConstantHolder(kDefaults);

using Setup = void (*)(HooksTable<Ops>&);
struct Case {
    const char* name;
    Setup setup;
    int first;   // Entry(&Ops::first)(1), 0 when null
    int second;  // Entry(&Ops::second)(1), 0 when null
};

int Call(int (*fn)(int)) { return fn ? fn(1) : 0; }

const Case kCases[] = {
    {"unset", [](HooksTable<Ops>&) {}, 101, 201},
    {"partial", [](HooksTable<Ops>& h) { h.Set(&kPartial); }, 101, 401},
    {"full", [](HooksTable<Ops>& h) { h.Set(&kFull); }, 301, 401},
    {"reset", [](HooksTable<Ops>& h) { h.Set(&kFull); h.Set(nullptr); }, 101, 201},
};

}  // namespace

TEST(HooksTable, EntriesFallBackToTheDefaults)
{
    for (const Case& c : kCases) {
        HooksTable<Ops> holder(kDefaults);
        c.setup(holder);
        EXPECT_EQ(Call(holder.Entry(&Ops::first)), c.first) << c.name;
        EXPECT_EQ(Call(holder.Entry(&Ops::second)), c.second) << c.name;
    }
}

TEST(HooksTable, GetGivesTheInstalledTableElseTheDefaults)
{
    HooksTable<Ops> holder(kDefaults);
    EXPECT_EQ(&holder.Get(), &kDefaults);
    holder.Set(&kPartial);
    EXPECT_EQ(&holder.Get(), &kPartial);
    EXPECT_EQ(holder.Get().first, nullptr);
    holder.Set(nullptr);
    EXPECT_EQ(&holder.Get(), &kDefaults);
}

TEST(HooksTable, WithoutDefaultsEveryUnsetEntryIsNull)
{
    const int none = 0;
    for (const Case& c : kCases) {
        HooksTable<Ops> holder;
        c.setup(holder);
        // Where the table with defaults fell back, a plain holder gives null.
        EXPECT_EQ(Call(holder.Entry(&Ops::first)), c.first < 300 ? none : c.first) << c.name;
        EXPECT_EQ(Call(holder.Entry(&Ops::second)), c.second < 300 ? none : c.second) << c.name;
        EXPECT_EQ(Call(holder.Get().first), c.first < 300 ? none : c.first) << c.name;
    }
}

TEST(HooksTable, SetWhileEntriesAreRead)
{
    HooksTable<Ops> holder(kDefaults);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            int first = holder.Entry(&Ops::first)(1);
            int second = holder.Entry(&Ops::second)(1);
            ASSERT_TRUE(first == 101 || first == 301) << first;
            ASSERT_TRUE(second == 201 || second == 401) << second;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const Ops* tables[] = {&kPartial, &kFull, nullptr};
        holder.Set(tables[i % 3]);
    }
    stop = true;
    reader.join();
}
