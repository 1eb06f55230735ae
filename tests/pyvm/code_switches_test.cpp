// Calls and returns among more functions than a pair, with code objects made by exec, dropped
// and swept between the calls, so that new code objects take the ids (and may take the
// addresses) of freed ones: the results the host gives, and the charges and collections the
// general path makes, recorded with no limit and with limits that stop the program mid-loop or
// make it collect between calls.
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kProgram = R"PY(def chain(fs, n):
    t = 0
    for i in range(n):
        for f in fs:
            t = (t + f(i)) % 1000003
    return t
def a(x):
    return b(x) + 1
def b(x):
    return c(x) * 2
def c(x):
    return x - 3
total = 0
for i in range(2000):
    total += a(i) + (lambda y: y + i)(i)
    def inner(z):
        return z * i
    total += inner(2)
out = []
for gen in range(60):
    ns = {}
    src = "".join(f"def g{k}(x):\n    return x * {gen + k} + {k}\n" for k in range(6))
    exec(src + "fs = [" + ", ".join(f"g{k}" for k in range(6)) + "]", ns)
    out.append(chain(ns["fs"], 20) + a(gen))
print(total, out[:4], sum(out))
)PY";

TEST(CodeSwitches, KeepChargesAcrossSweptCodes) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 316942, 2406746, 0, 0},
        {50'000'000, 1 << 20, 0, 324728, 322234, 8, 0},
        {60'013, 64 << 20, 137, 59389, 772042, 0, 0},
        {200'011, 64 << 20, 137, 199387, 1871400, 0, 0},
        {200'011, 600 << 10, 137, 199387, 297559, 6, 0},
    };
    expect_recorded_charges(kProgram, "11984000 [3145, 4287, 5429, 6571] 2210040\n", kCases);
}

}  // namespace
}  // namespace tw::py
