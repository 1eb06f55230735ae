// Unpacking of tuples and lists whose targets are all locals, whose items go straight to their
// slots: results as CPython gives them, and every charge and stop point as recorded when each
// item was pushed and then stored by its own instruction, with limits that stop the program
// between the stores of one unpacking, in a function's own scope and in a generator too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// Ten targets (an unpacking then straddles the slices), a target named twice, the unpacked local
// among its own targets, rows of zip and enumerate into a scope's slots, targets that are not
// all locals, starred targets, a str, a dict, and sequences of the wrong length.
constexpr const char* kUnpacking = R"PY(G = 0
class Box:
    pass
def tens(seq, n):
    x, s = (5, 6), 0
    for k in range(n):
        a, b, c, d, e, f, g, h, i, j = seq
        s = (s * 31 + a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j) % 1000003
        a, a = j, b
        x, y = x
        x = (y, x)
    return s + a + b + j + x[0] + k
def heap_scope(xs, ys):
    t = 0
    for a, b in zip(xs, ys):
        p, q, r = [a, b, a]
        t += p * q - r
    return (lambda: t + p + q)()
def gen(xs):
    for i, v in enumerate(xs):
        a, b, c = v, i, (i, v)
        yield a * b + c[0]
def mixed(t, n):
    global G
    box, out = Box(), [0, 0]
    for k in range(n):
        a, box.x, out[0], G = t[:4]
        u, (v, w), z = 1, [2, k], 4
        a, *mid, b = t
        s1, s2 = "ab"
        d1, d2 = {"k": k, "j": 2}
    return a + b + box.x + out[0] + G + len(mid) + w + len(s2 + d2)
def wrong(seq):
    try:
        a, b, c = seq
    except ValueError as e:
        return str(e)
    return "ok"
xs = list(range(120))
print(tens(tuple(range(10)), 150), tens(list(range(1, 11)), 150), heap_scope(xs, xs[::-1]),
      sum(gen(xs)), mixed((1, 2, 3, 4, 5), 60))
print([wrong(s) for s in [(1, 2), [1, 2, 3, 4], "ab", iter([1]), (1, 2, 3), {1: 2}]])
)PY";

constexpr const char* kOut =
    "640214 913559 273819 575960 79\n"
    "['not enough values to unpack (expected 3, got 2)', 'too many values to unpack (expected 3)', "
    "'not enough values to unpack (expected 3, got 2)', 'not enough values to unpack (expected 3, got 1)', 'ok', "
    "'not enough values to unpack (expected 3, got 1)']\n";

// The full run, CPU limits through the loops, and memory limits that collect during them.
TEST(UnpackLocals, ChargesAndStopsAsRecorded) {
    const RecordedCharges cases[] = {
        {50000000, 8388608, 0, 35780, 279620, 0, 0},
        {2814, 8388608, 137, 1572, 27544, 0, 0},
        {5531, 8388608, 137, 4289, 36504, 0, 0},
        {8345, 8388608, 137, 7103, 45976, 0, 0},
        {11063, 8388608, 137, 9821, 54936, 0, 0},
        {13780, 8388608, 137, 12538, 65000, 0, 0},
        {16594, 8388608, 137, 15352, 74344, 0, 0},
        {19312, 8388608, 137, 18070, 83304, 0, 0},
        {22029, 8388608, 137, 20787, 92520, 0, 0},
        {24843, 8388608, 137, 23601, 101736, 0, 0},
        {27561, 8388608, 137, 26319, 131840, 0, 0},
        {30278, 8388608, 137, 29036, 166192, 0, 0},
        {33092, 8388608, 137, 31850, 207392, 0, 0},
        {50000000, 279619, 0, 37457, 263856, 1, 0},
        {50000000, 186413, 0, 38213, 186312, 1, 1},
    };
    expect_recorded_charges(kUnpacking, kOut, cases);
}

// Rows whose items are heap objects that only their sources hold: a dict's items, zips of lists
// of unequal lengths (a row ends after its first item was taken), an enumerate of lists and of
// bytes, into a function's locals and into a module's scope.
constexpr const char* kHeldRows = R"PY(def rows(n):
    xs = [(i,) for i in range(7)]
    ys = [str(i) * 3 for i in range(5)]
    t = 0
    for r in range(n):
        d = {str(k) * 2: [k, r] for k in range(6)}
        for k, v in d.items():
            t += len(k) + v[0]
        for a, b in zip(xs, ys):
            t += a[0] + len(b)
        for b, a in zip(ys, xs):
            t += len(b) - a[0]
        for i, v in enumerate([[r, j] for j in range(4)]):
            t += i * v[1]
        for i, c in enumerate(b"tarn"):
            t += c - i
    return t
print(rows(300))
for k, v in {"a": [1], "b": [2, 3]}.items():
    print(k, v)
)PY";

// The full run, CPU limits through the loops, and memory limits that collect while a row's
// tuple is made.
TEST(UnpackLocals, RowsHeldByTheirSourcesChargeAsRecorded) {
    const RecordedCharges cases[] = {
        {50000000, 8388608, 0, 237185, 539773, 5, 0},
        {60000, 8388608, 137, 59400, 525193, 1, 0},
        {150000, 8388608, 137, 149400, 536397, 3, 0},
        {230000, 8388608, 137, 229400, 539773, 5, 0},
        {50000000, 350000, 0, 238848, 292181, 11, 0},
        {50000000, 290000, 0, 240539, 289857, 11, 1},
    };
    expect_recorded_charges(kHeldRows, "150600\na [1]\nb [2, 3]\n", cases);
}

constexpr const char* kPrinted = R"PY(def tens(seq):
    for k in range(6):
        a, b, c, d, e, f, g, h, i, j = seq
        print(k, a, e, j)
tens((1, 2, 3, 4, 5, 6, 7, 8, 9, 10))
)PY";

// A CPU limit at every unit through the unpackings of a loop that prints after each: a line
// appears at exactly the unit it did when each item was pushed and stored by its own step.
TEST(UnpackLocals, EveryUnitStopsWhereItDid) {
    constexpr std::uint64_t kFirstLine = 217, kPerLine = 26, kFull = 350;
    std::string all;
    for (int k = 0; k < 6; ++k) all += std::to_string(k) + " 1 5 10\n";
    for (std::uint64_t cpu = kFirstLine - 30; cpu <= kFull; ++cpu) {
        Machine machine = Machine::build({.cpu = cpu, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        const ProgramRun r = run_program_on(machine, in, kPrinted);
        const std::uint64_t lines = cpu < kFirstLine ? 0 : std::min<std::uint64_t>(6, (cpu - kFirstLine) / kPerLine + 1);
        SCOPED_TRACE(cpu);
        EXPECT_EQ(r.status, cpu < kFull ? 137 : 0);
        EXPECT_EQ(r.out, all.substr(0, 9 * lines));
    }
}

}  // namespace
}  // namespace tw::py
