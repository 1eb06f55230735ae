// List displays (empty, short, nested, and one past the items made at once) and comprehensions
// that start from an empty list: the results, the object identities, the collections and every
// charge recorded from the general path, with no limit, under memory limits that collect often
// or stop the program, and under CPU limits that stop it inside the loop.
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

struct Recorded {
    std::uint64_t cpu_limit, memory_limit;
    int status;
    std::uint64_t cpu, peak, young_collections;
    const char* ids;  // the identities the program printed (none after a stop)
};

TEST(ListDisplays, DisplaysAndComprehensionsKeepIdentitiesCollectionsAndCharges) {
    const Recorded cases[] = {
        {50'000'000, 8 << 20, 0, 114100, 1149432, 2, "[120112, 120144, 120176, 120208]"},
        {50'000'000, 2 << 20, 0, 114148, 1140504, 4, "[120112, 120144, 120176, 120208]"},
        {50'000'000, 900 << 10, 137, 84867, 921464, 4, nullptr},
        {50'000'000, 600 << 10, 137, 56550, 614400, 3, nullptr},
        {50'000'000, 150 << 10, 137, 15260, 153552, 2, nullptr},
        {20'011, 8 << 20, 137, 19405, 286968, 0, nullptr},
        {61'007, 8 << 20, 137, 60401, 765008, 1, nullptr},
        {99'001, 1 << 20, 137, 98395, 1048232, 5, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.cpu_limit);
        SCOPED_TRACE(c.memory_limit);
        Machine machine =
            Machine::build({.cpu = c.cpu_limit, .memory = c.memory_limit, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        ProgramRun r = run_program_on(machine, in, kLists);
        EXPECT_EQ(r.status, c.status) << r.err << r.message;
        EXPECT_EQ(r.cpu, c.cpu);
        EXPECT_EQ(machine.meter.memory_peak(), c.peak);
        EXPECT_EQ(in.heap.young_collections(), c.young_collections);
        if (c.ids)
            EXPECT_EQ(r.out, std::string("1500 [[1499, '1499', None], [[], 1499], []] 215 70 53655 ") + c.ids +
                                 " [199, 200]\n");
        else
            EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace tw::py
