// List displays (empty, short, nested, and one past the items made at once), empty set and dict
// displays, and the comprehensions that start from them: the results, the object identities, the
// collections and every charge recorded from the general path, with no limit, under memory limits
// that collect often or stop the program, and under CPU limits that stop it inside the loop.
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kLists = R"PY(base = id([])
rows = []
for i in range(1500):
    e = []
    p = [i, str(i), None]
    q = [p, [e, i], []]
    rows.append(q)
    if i % 7 == 0:
        e.append(i)
wide = [0, i, 2, i, 4, i, 6, i, 8, i, 10, i, 12, i, 14, i, 16, i, 18, i, 20, i, 22, i, 24, i, 26, i, 28, i, 30, i, 32, i, 34, i, 36, i, 38, i, 40, i, 42, i, 44, i, 46, i, 48, i, 50, i, 52, i, 54, i, 56, i, 58, i, 60, i, 62, i, 64, i, 66, i, 68, i]
ids = [id([i]) - base for i in range(4)]
small = [[x for x in (i, i + 1)] for i in range(200)]
print(len(rows), rows[-1], sum(len(r[1][0]) for r in rows), len(wide), sum(wide), ids, small[-1])
)PY";

constexpr const char* kSetsAndDicts = R"PY(class K:
    def __init__(self, v):
        self.v = v
    def __hash__(self):
        return self.v % 3
    def __eq__(self, o):
        return isinstance(o, K) and o.v == self.v
t = 0
for i in range(1200):
    a = {x % 11 for x in range(i % 30)}
    b = {K(i), K(i + 3), K(i)}
    c = {str(x): x for x in (i, i + 1) if x & 1}
    d = {}
    e = {y: y for y in ()}
    f = set()
    g = {k: {v for v in range(k)} for k in range(i % 4)}
    t += len(a) + len(b) + len(c) + len(d) + len(e) + len(f) + len(g)
print(t, sorted(a), len(b), c, g)
)PY";

struct Recorded {
    std::uint64_t cpu_limit, memory_limit;
    int status;
    std::uint64_t cpu, peak, young_collections;
    const char* ids;  // the identities the program printed (none after a stop)
};

// Runs `program` under the case's limits and checks its status, charges and collections; what it
// printed.
std::string run_recorded(const char* program, const Recorded& c) {
    SCOPED_TRACE(c.cpu_limit);
    SCOPED_TRACE(c.memory_limit);
    Machine machine = Machine::build({.cpu = c.cpu_limit, .memory = c.memory_limit, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, program);
    EXPECT_EQ(r.status, c.status) << r.err << r.message;
    EXPECT_EQ(r.cpu, c.cpu);
    EXPECT_EQ(machine.meter.memory_peak(), c.peak);
    EXPECT_EQ(in.heap.young_collections(), c.young_collections);
    return r.out;
}

TEST(ListDisplays, DisplaysAndComprehensionsKeepIdentitiesCollectionsAndCharges) {
    const Recorded cases[] = {
        {50'000'000, 8 << 20, 0, 114098, 1147760, 2, "[120112, 120144, 120176, 120208]"},
        {50'000'000, 2 << 20, 0, 114146, 1138832, 4, "[120112, 120144, 120176, 120208]"},
        {50'000'000, 900 << 10, 137, 84867, 921464, 4, nullptr},
        {50'000'000, 600 << 10, 137, 56550, 614400, 3, nullptr},
        {50'000'000, 150 << 10, 137, 15260, 153552, 2, nullptr},
        {20'011, 8 << 20, 137, 19405, 286968, 0, nullptr},
        {61'007, 8 << 20, 137, 60401, 765008, 1, nullptr},
        {99'001, 1 << 20, 137, 98395, 1048568, 5, nullptr},
    };
    for (const Recorded& c : cases) {
        const std::string out = run_recorded(kLists, c);
        if (c.ids)
            EXPECT_EQ(out, std::string("1500 [[1499, '1499', None], [[], 1499], []] 215 70 53655 ") + c.ids +
                               " [199, 200]\n");
        else
            EXPECT_EQ(out, "");
    }
}

TEST(ListDisplays, EmptySetAndDictDisplaysAndTheirComprehensionsKeepCharges) {
    const Recorded cases[] = {
        {50'000'000, 8 << 20, 0, 775572, 656388, 27, nullptr},
        {50'000'000, 300 << 10, 0, 782497, 307180, 54, nullptr},
        {50'000'000, 90 << 10, 0, 840534, 92148, 190, nullptr},
        {50'000'000, 40 << 10, 0, 856306, 40956, 600, nullptr},
        {200'011, 8 << 20, 137, 199470, 564300, 7, nullptr},
        {500'007, 8 << 20, 137, 499466, 613724, 17, nullptr},
    };
    for (const Recorded& c : cases)
        EXPECT_EQ(run_recorded(kSetsAndDicts, c),
                  c.status == 0 ? "15960 [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10] 2 {'1199': 1199} {0: set(), 1: {0}, 2: {0, 1}}\n"
                                : "");
}

// List comprehensions' appends of every kind of item: ints, new strs, tuples holding instances,
// generators (which the general call looks at), formatted strs (whose formatting may leave roots
// held when the append comes), nested comprehensions and one in a class body.
constexpr const char* kComprehensionAppends = R"PY(def gen(n):
    yield n
class P:
    def __init__(self, n):
        self.n = n
def work(n):
    t = 0
    for i in range(n):
        a = [x for x in range(i % 40)]
        b = [str(x) * 9 for x in a if x & 1]
        c = [(x, P(x)) for x in a]
        d = [gen(x) for x in range(i % 3)]
        e = [f"{x:>5}|{x!r}|{x:.3f}" for x in range(i % 4)]
        f = [[y for y in range(x)] for x in range(i % 5)]
        g = ["%d" % x + "{}".format(x) for x in range(i % 3)]
        t += len(a) + len(b) + sum(next(k) for k in d) + len(e) + len(c[-1:]) + len(f) + len(g)
    return t, b[-1:], e, f, g
class C:
    rows = [k * 2 for k in range(30)]
print(work(400), C.rows[-1])
)PY";

TEST(ListDisplays, ComprehensionAppendsOfEveryItemKeepCharges) {
    const Recorded cases[] = {
        {50'000'000, 8 << 20, 0, 771527, 1126420, 25, nullptr},
        {50'000'000, 1'240'000, 0, 779103, 1239980, 50, nullptr},
        {50'000'000, 1'000'000, 0, 777801, 999987, 50, nullptr},
        {50'000'000, 755'000, 0, 779735, 754998, 50, nullptr},
        {20'011, 8 << 20, 137, 19342, 743789, 0, nullptr},
        {300'007, 8 << 20, 137, 299338, 745778, 9, nullptr},
    };
    for (const Recorded& c : cases)
        EXPECT_EQ(run_recorded(kComprehensionAppends, c),
                  c.status == 0 ? "(13922, ['373737373737373737'], ['    0|0|0.000', '    1|1|1.000', '    2|2|2.000'], "
                                  "[[], [0], [0, 1], [0, 1, 2]], []) 58\n"
                                : "");
}

}  // namespace
}  // namespace tw::py
