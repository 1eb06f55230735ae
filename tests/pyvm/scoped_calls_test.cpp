// Calls of functions whose locals live in a scope of their own (they make functions): the
// host's results, and the charges and collections of the general binding, recorded with no
// limit and with limits that stop the program mid-loop or make it collect between calls.
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kProgram = R"PY(class Box:
    def __init__(self, v):
        self.v = v
    def get(self, k):
        f = lambda: self.v + k
        return f()
def make_adder(n):
    return lambda m: m + n
def outer(n):
    def inner(m):
        return m + n
    return inner(n) if n % 3 else sum(inner(i) for i in range(n % 5))
def rec(n):
    g = lambda: n
    return g() + rec(n - 1) if n > 0 else 0
def raiser(x):
    h = lambda: x
    if x % 7 == 0:
        raise ValueError(x)
    return h()
def deep(n):
    k = lambda: n
    return deep(n + 1)
def kw(a, b=2):
    return (lambda: a + b)()
def noargs():
    z = lambda: 1
    return z()
b = Box(3)
got = b.get
adders = []
t = 0
for i in range(2500):
    t += outer(i) + b.get(i) + got(1) + noargs()
    if i % 50 == 0:
        adders.append(make_adder(i))
    try:
        t += raiser(i)
    except ValueError:
        t -= 1
junk = [[i] for i in range(20000)]
print(t, sum(a(1) for a in adders), rec(100), kw(1), kw(1, 3), kw(a=5), kw(*[1, 2]))
try:
    deep(0)
except RecursionError as e:
    print('RecursionError', e)
try:
    outer()
except TypeError as e:
    print(e)
)PY";

TEST(ScopedCalls, MatchTheHost) { expect_matches_host(kProgram); }

TEST(ScopedCalls, KeepChargesAndCollections) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 710207, 5084305, 2, 0},
        {50'000'000, 6 << 20, 0, 784493, 2841070, 33, 2},
        {50'000'000, 3 << 20, 0, 782803, 2820246, 49, 2},
        {50'000'000, 1 << 20, 137, 649668, 1048574, 47, 15},
        {50'000'000, 400 << 10, 137, 484908, 409598, 42, 15},
        {50'000'000, 200 << 10, 137, 463189, 204798, 54, 54},
        {50'000'000, 120 << 10, 137, 446083, 122878, 90, 90},
        {30'011, 1 << 20, 137, 28910, 283718, 2, 0},
        {200'023, 1 << 20, 137, 198922, 328926, 13, 0},
        {450'029, 1 << 20, 137, 448928, 680166, 30, 0},
        {450'029, 300 << 10, 137, 448928, 307198, 35, 12},
    };
    expect_recorded_charges(kProgram,
                            "12071495 61300 5050 3 4 7 3\nRecursionError maximum recursion depth exceeded\n"
                            "outer() missing 1 required positional argument: 'n'\n",
                            kCases);
}

}  // namespace
}  // namespace tw::py
