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

// Keys led by bools, which the rows first tell apart by a bool, a bool against an int of another
// number, or ints; True against 1 and False against 0 are equal items, past which the
// comparison goes on. The order and every charge are those of the general comparison, with no
// limit and with CPU limits that stop the program inside the sorts.
constexpr const char* kBoolSorts = R"PY(rows = [((i * 7) % 3 == 0, i % 2 == 1, (i * 5) % 4, i) for i in range(300)]
a = sorted(rows)
b = sorted(rows, reverse=True)
c = sorted([(True, 1), (1, 0), (False, 2), (0, 3), (True, 0), (1, True), (False,), (0, -1)])
d = sorted([(i % 3 == 0, (i * 11) % 7) for i in range(90)], key=lambda r: (r[0], -r[1]))
rows.sort(key=lambda r: (r[1], r[0], -r[2]))
print(a[:2], b[:2], c, [type(x[0]).__name__ for x in c], d[:3], rows[:2])
)PY";

TEST(SortKeys, BoolLedKeysKeepOrderAndCharges) {
    struct Run {
        std::uint64_t limit, cpu, peak;
        int status;
    };
    const Run runs[] = {
        {50'000'000, 46277, 233122, 0}, {10'000, 9575, 104514, 137}, {20'000, 19575, 134914, 137},
        {30'000, 29575, 142242, 137},   {40'000, 39575, 233122, 137},
    };
    for (const Run& c : runs) {
        Machine machine = Machine::build({.cpu = c.limit, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        ProgramRun r = run_program_on(machine, in, kBoolSorts);
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(r.status, c.status) << r.err << r.message;
        EXPECT_EQ(r.out, c.status != 0 ? ""
                                       : "[(False, False, 0, 4), (False, False, 0, 8)] [(True, True, 3, 291), (True, True, 3, 279)] "
                                         "[(False,), (0, -1), (False, 2), (0, 3), (1, 0), (True, 0), (True, 1), (1, True)] "
                                         "['bool', 'int', 'bool', 'int', 'int', 'bool', 'bool', 'int'] "
                                         "[(False, 6), (False, 6), (False, 6)] [(False, False, 2, 2), (False, False, 2, 10)]\n");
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

// Tuples holding floats sorted, short lists and long ones, forwards and reversed: rows of floats
// and ints, floats before strs, ints, bools and floats in one position, NaNs (the same one and
// others) beside -0.0 and 0.0, and rows of floats and ints with NaNs of both signs, with the same
// charges and stop points under budgets that run out mid-sort.
TEST(SortKeys, SortedTuplesOfFloatsKeepChargesAndStopPoints) {
    const char* program = R"PY(def run(n):
    nan = float('nan')
    rows = [(((i * 37) % 11) * 0.5 - 2.0, (i * 7919) % 13, -0.0 if i % 2 else 0.0) for i in range(n)]
    named = [(((i * 37) % 11) * 0.25, 'w%d' % (i % 7)) for i in range(n)]
    mixed = [((i * 37) % 11 if i % 3 else ((i * 37) % 11) * 0.5, i % 2 == 0, i % 5) for i in range(n)]
    acc = 0
    for r in range(40):
        short = rows[r:r + 19]
        short.sort()
        acc += short[-1][1] + sorted(short, reverse=True)[0][1] + len(sorted(named[r:r + 19])[0][1])
    whole = sorted(rows) + sorted(rows, reverse=True)
    texts = sorted(named, reverse=True)
    nums = sorted(mixed) + sorted(mixed, reverse=True)
    odd = [(nan, 1), (nan, 0), (1.0, 2), (float('nan'), 3), (0.0, 4), (-0.0, 5), (True, 6), (1, 7), (2**60 + 1, 8),
           (2.0**60, 9)]
    nans = [(nan if i % 7 == 0 else -nan if i % 11 == 0 else (i * 37) % 5 * 0.5, i % 3, i) for i in range(n)]
    ranked = [r[2] for r in sorted(nans)[:8] + sorted(nans, reverse=True)[:8]]
    return (acc, whole[0], whole[n], whole[-1], texts[:2], nums[:3], nums[-2:], sorted(odd * 3)[:12],
            sorted(odd, reverse=True), ranked)
print(run(400))
)PY";
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 143820, 761994, 0, 0},
        {30'000, 64 << 20, 137, 28853, 294570, 0, 0},
        {60'000, 64 << 20, 137, 58853, 476490, 0, 0},
        {90'000, 64 << 20, 137, 88853, 558410, 0, 0},
        {141'000, 64 << 20, 137, 139853, 752314, 0, 0},
    };
    expect_recorded_charges(program,
        "(790, (-2.0, 0, 0.0), (3.0, 12, -0.0), (-2.0, 0, 0.0), [(2.5, 'w6'), (2.5, 'w6')], [(0, False, 0), "
        "(0.0, False, 0), (0, False, 0)], [(0, False, 0), (0, False, 0)], [(nan, 0), (nan, 1), (0.0, 4), (0.0, "
        "4), (0.0, 4), (-0.0, 5), (-0.0, 5), (-0.0, 5), (1.0, 2), (nan, 3), (1.0, 2), (True, 6)], [(nan, 1), "
        "(nan, 0), (1152921504606846977, 8), (1.152921504606847e+18, 9), (1, 7), (True, 6), (1.0, 2), (nan, "
        "3), (-0.0, 5), (0.0, 4)], [0, 75, 150, 195, 300, 390, 10, 25, 0, 332, 317, 302, 272, 257, 212, "
        "167])\n",
        kCases);
}

}  // namespace
}  // namespace tw::py
