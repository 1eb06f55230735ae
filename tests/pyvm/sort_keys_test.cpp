// Sorts whose keys are tuples: the order, and every charge, recorded from the general comparison
// of tuples (item by item through `==` and `<`), with no limit and with CPU limits that stop the
// program inside a sort.
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// Keys that differ in an int, in a short or a long str, only in their length, in a bool or a
// float, in equal texts held by different objects, in a str subclass or in a nested tuple; a
// reverse sort, list.sort and min with a key.
constexpr const char* kSorts = R"PY(class S(str):
    def __lt__(self, o):
        return len(self) < len(o)
long = 'x' * 40
rows = [((i * 7919) % 101, 'n%d' % (i % 13), i % 3) for i in range(400)]
a = sorted(rows, key=lambda r: (r[1], -r[0]))
b = sorted(rows, key=lambda r: (r[2], long + str(r[0] % 7), r[0]), reverse=True)
c = sorted([(1, 2, 3), (1, 2), (1,), (), (1, 2, 3, 4), (0, 9)])
d = sorted([(1, True), (1, 0), (1.5, 2), (1, 0.5), (1, False)])
e = sorted([(''.join(['a', 'b']), i) for i in range(5, 0, -1)])
f = sorted([(S('bbb'), 1), (S('a'), 2), (S('cc'), 0)])
g = sorted([((i % 3, 'k'), i % 2) for i in range(9)], reverse=True)
rows.sort(key=lambda r: (r[1], r[0]))
m = min(rows, key=lambda r: (r[2], r[1]))
print(a[:3], a[-1], b[:2], c, d, e, f, g[:4], rows[:2], m)
)PY";

constexpr const char* kOut =
    "[(100, 'n0', 0), (95, 'n0', 1), (94, 'n0', 1)] (3, 'n9', 2) [(97, 'n11', 2), (90, 'n4', 2)] "
    "[(), (0, 9), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)] [(1, 0), (1, False), (1, 0.5), (1, True), (1.5, 2)] "
    "[('ab', 1), ('ab', 2), ('ab', 3), ('ab', 4), ('ab', 5)] [('a', 2), ('cc', 0), ('bbb', 1)] "
    "[((2, 'k'), 1), ((2, 'k'), 0), ((2, 'k'), 0), ((1, 'k'), 1)] [(0, 'n0', 0), (4, 'n0', 2)] (0, 'n0', 0)\n";

TEST(SortKeys, TupleKeysKeepOrderAndCharges) {
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, kSorts);
    EXPECT_EQ(r.status, 0) << r.err << r.message;
    EXPECT_EQ(r.out, kOut);
    EXPECT_EQ(r.cpu, 78716u);
    EXPECT_EQ(machine.meter.memory_peak(), 443774u);
}

TEST(SortKeys, CpuStopsInsideTupleSorts) {
    struct Stop {
        std::uint64_t limit, cpu, peak;
    };
    const Stop stops[] = {
        {25003, 24260, 221880}, {40001, 39258, 341488}, {55007, 54264, 341488},
        {70003, 69260, 416342}, {76001, 75258, 416342},
    };
    for (const Stop& c : stops) {
        Machine machine = Machine::build({.cpu = c.limit, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        ProgramRun r = run_program_on(machine, in, kSorts);
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(r.status, 137) << r.err << r.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.cpu, c.cpu);
        EXPECT_EQ(machine.meter.memory_peak(), c.peak);
    }
}

// An int against a str at the first difference raises as `<` does; orders that mix plain and
// other items, or texts equal in their first 16 bytes, come out as CPython gives them.
TEST(SortKeys, TupleKeysMixedAndFailing) {
    constexpr const char* kMixed = R"PY(for keys in ([(1, 'a'), ('b', 2)], [(1, 'a'), (1, 2)], [(i % 3, 'x' * (i % 5)) for i in range(20)] + [(0, 1)]):
    try:
        print(sorted(keys))
    except TypeError as e:
        print('TypeError', e)
rows = [((i * 37) % 11, 'k%d' % (i % 4)) for i in range(30)]
print(sorted(rows, reverse=True) == sorted(rows)[::-1], sorted(rows, key=lambda r: (r[1], r[0]))[:3])
print(sorted([('a' * 20 + str(i % 3), i % 2) for i in range(6)], reverse=True)[:3])
)PY";
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, kMixed);
    EXPECT_EQ(r.status, 0) << r.err << r.message;
    EXPECT_EQ(r.out,
              "TypeError '<' not supported between instances of 'str' and 'int'\n"
              "TypeError '<' not supported between instances of 'int' and 'str'\n"
              "TypeError '<' not supported between instances of 'int' and 'str'\n"
              "True [(0, 'k0'), (2, 'k0'), (3, 'k0')]\n"
              "[('aaaaaaaaaaaaaaaaaaaa2', 1), ('aaaaaaaaaaaaaaaaaaaa2', 0), ('aaaaaaaaaaaaaaaaaaaa1', 1)]\n");
}

}  // namespace
}  // namespace tw::py
