// dict.get and dict.setdefault with int and str keys, present and absent, beside keys equal
// across kinds (1, 1.0, True), keys held on the heap and a subclass: the results and every charge
// recorded from the general lookup, with no limit and with CPU limits that stop the loop.
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kLookups = R"PY(class D(dict):
    def __missing__(self, k):
        return 'missing'
d = {i: i * i for i in range(300)}
d.update({'k%d' % i: i for i in range(300)})
d['a long key that is kept on the heap'] = 'long'
d[1.0] = 'float one'
d[True] = 'true'
e = D(a=1)
t = 0
for i in range(600):
    t += d.get(i, -1) if isinstance(d.get(i, -1), int) else 1000
    t += d.get('k%d' % i, 0)
    t += len(d.setdefault('s%d' % (i % 50), []))
    d.setdefault(i % 7, 0)
print(t, d.get(1), d.get(True), d.get(1.0), d.get('a long key that is kept on the heap'), d.get(2.0), d.get('nope'))
print(e.get('a'), e.get('b'), e.setdefault('b', 5), e.get('b'), {}.get(0), {'x': 1}.setdefault('x', 9))
)PY";

TEST(DictMethods, GetAndSetdefaultKeepCharges) {
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, kLookups);
    EXPECT_EQ(r.status, 0) << r.err << r.message;
    EXPECT_EQ(r.out, "9000599 true true true long 4 None\n1 None 5 5 None 1\n");
    EXPECT_EQ(r.cpu, 66552u);
    EXPECT_EQ(machine.meter.memory_peak(), 524872u);
}

TEST(DictMethods, CpuStopsInsideLookupLoop) {
    struct Stop {
        std::uint64_t limit, cpu, peak;
    };
    const Stop stops[] = {{20003, 19336, 213232}, {30001, 29334, 301662}, {40007, 39340, 391150}};
    for (const Stop& c : stops) {
        Machine machine = Machine::build({.cpu = c.limit, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        ProgramRun r = run_program_on(machine, in, kLookups);
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(r.status, 137) << r.err << r.message;
        EXPECT_EQ(r.cpu, c.cpu);
        EXPECT_EQ(machine.meter.memory_peak(), c.peak);
    }
}

}  // namespace
}  // namespace tw::py
