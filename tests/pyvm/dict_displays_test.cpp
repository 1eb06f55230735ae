// Dict displays of int and str keys (repeated keys, long and short texts), the dict, keys, values
// and items iterators stepped by for loops and comprehensions, and isinstance between builtin
// types: the results and every charge recorded from the general paths, with no limit and with CPU
// and memory limits that stop the loop.
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kDisplays = R"PY(t = 0
rows = []
for n in range(400):
    d = {'id': n, 'name': 'leaf', 'tags': ['a'], 'v': n * 1.5, 'id': n + 1, 'a text longer than thirty-two bytes': 0}
    e = {n: 'n', -1: 'm', 'k': n, 2**62: 0}
    for k in d:
        t += 1
    for v in e.values():
        t += 1
    for k, v in d.items():
        t += isinstance(v, int)
    t += sum(1 for k in e.keys() if isinstance(k, str))
    t += isinstance(d, dict) + isinstance(n, dict) + isinstance(True, int) + isinstance(d, (list, dict))
    rows.append(d)
def walk(node):
    if isinstance(node, dict):
        return sum(walk(v) for v in node.values()) + len(node.keys()) + len(node.items())
    if isinstance(node, list):
        return sum(walk(v) for v in node) + 1
    return 1
print(t, rows[-1], e, walk(rows[:50]))
)PY";

struct Limits {
    std::uint64_t cpu = 50'000'000, memory = 8 << 20;
};

ProgramRun run_displays(const Limits& limits, std::uint64_t& peak) {
    Machine machine = Machine::build({.cpu = limits.cpu, .memory = limits.memory, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, kDisplays);
    peak = machine.meter.memory_peak();
    return r;
}

TEST(DictDisplays, DisplaysAndViewLoopsKeepCharges) {
    std::uint64_t peak = 0;
    ProgramRun r = run_displays({}, peak);
    EXPECT_EQ(r.status, 0) << r.err << r.message;
    EXPECT_EQ(r.out,
              "6000 {'id': 400, 'name': 'leaf', 'tags': ['a'], 'v': 598.5, 'a text longer than thirty-two bytes': 0} "
              "{399: 'n', -1: 'm', 'k': 399, 4611686018427387904: 0} 801\n");
    EXPECT_EQ(r.cpu, 165440u);
    EXPECT_EQ(peak, 789620u);
}

TEST(DictDisplays, LimitsStopInsideTheLoop) {
    struct Stop {
        Limits limits;
        std::uint64_t cpu, peak;
    };
    const Stop stops[] = {
        {{.cpu = 20003}, 19228, 251870},
        {{.cpu = 41011}, 40236, 524855},
        {{.cpu = 60007}, 59232, 524855},
        {{.cpu = 160007}, 159232, 732898},
        {{.memory = 300'000}, 170128, 299998},
        {{.memory = 200'000}, 112667, 199997},
    };
    for (const Stop& c : stops) {
        SCOPED_TRACE(c.limits.cpu);
        SCOPED_TRACE(c.limits.memory);
        std::uint64_t peak = 0;
        ProgramRun r = run_displays(c.limits, peak);
        EXPECT_EQ(r.status, 137) << r.err << r.message;
        EXPECT_EQ(r.cpu, c.cpu);
        EXPECT_EQ(peak, c.peak);
    }
}

// Displays whose keys start alike but go on differently, displays of the same keys in another
// order or with one repeated, made in turn many times: each dict holds its own keys and values.
TEST(DictDisplays, DisplaysOfLikeKeysInTurn) {
    ProgramRun r = run_program(R"PY(out = set()
for i in range(6):
    for d in ({'a': i, 'b': 1}, {'a': i, 'c': 2}, {'b': 1, 'a': i}, {'a': i}, {'a': i, 'b': 1, 'a': -i},
              {1: i, 2: 'x'}, {1: i, 3: 'y', 1: 'z'}):
        out.add(repr(d))
print(sorted(out)[:3], len(out), {'a': 5, 'b': 1, 'a': -5}, {1: 5, 3: 'y', 1: 'z'}, {'b': 1, 'a': 5})
)PY");
    EXPECT_EQ(r.status, 0) << r.err << r.message;
    EXPECT_EQ(r.out,
              "[\"{'a': -1, 'b': 1}\", \"{'a': -2, 'b': 1}\", \"{'a': -3, 'b': 1}\"] 36 {'a': -5, 'b': 1} "
              "{1: 'z', 3: 'y'} {'b': 1, 'a': 5}\n");
}

}  // namespace
}  // namespace tw::py
