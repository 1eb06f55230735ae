// Calls of functions whose locals live in a scope of their own (they make functions): at plain
// and method call sites, through bound methods, callables an instance holds, keywords, builtins
// calling back and generators; the host's results, and the charges and collections the general
// binding makes, recorded with no limit and with limits that stop the program mid-loop or make
// it collect between calls.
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
def scoped_key(v):
    neg = lambda: -v
    return neg() % 7
def gen(n):
    for i in range(n):
        yield (lambda: i)()
class Holder:
    def __init__(self):
        self.f = outer
def noargs():
    z = lambda: 1
    return z()
b = Box(3)
h = Holder()
got = b.get
adders = []
t = 0
for i in range(2500):
    t += outer(i) + b.get(i) + got(1) + noargs() + h.f(i)
    if i % 50 == 0:
        adders.append(make_adder(i))
    try:
        t += raiser(i)
    except ValueError:
        t -= 1
junk = [[i] for i in range(20000)]
print(sorted(range(12), key=scoped_key), list(map(scoped_key, range(5))), sum(gen(30)))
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

// One call site meeting functions with scopes that bind its values and ones that do not
// (defaults, a star parameter, keyword-only parameters, a generator, a method's receiver), plain
// callees, and scoped functions made anew and dropped while collections free their slots.
TEST(ScopedCalls, SiteMeetingSeveralCallees) {
    expect_matches_host(R"PY(def one(x):
    return (lambda: x + 1)()
def two(x, y=5):
    return (lambda: x * y)()
def star(*xs):
    return (lambda: len(xs))()
def kwonly(x, *, k=3):
    return (lambda: x - k)()
def gen(x):
    yield (lambda: x)()
def plain(x):
    return x + 100
class C:
    def m(self, x):
        return (lambda: x + 1000)()
fs = [one, two, star, kwonly, plain, C().m, gen]
t = 0
for i in range(3000):
    f = fs[i % 7] if i % 11 else fs[0]
    r = f(i)
    t += r if isinstance(r, int) else next(r)
    if i % 400 == 0:
        def one(x, k=i):
            return (lambda: x + k)()
        fs[0] = one if i % 800 else two
        junk = [[j] for j in range(3000)]
print(t, one(1), one(1, 2))
)PY");
}

TEST(ScopedCalls, KeepChargesAndCollections) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 849441, 4246784, 3, 0},
        {50'000'000, 6 << 20, 0, 903827, 2882264, 39, 2},
        {50'000'000, 3 << 20, 0, 901740, 2828280, 57, 2},
        {50'000'000, 1 << 20, 137, 757066, 1048576, 55, 14},
        {50'000'000, 400 << 10, 137, 597296, 409584, 50, 14},
        {50'000'000, 200 << 10, 137, 588163, 204800, 70, 70},
        {50'000'000, 120 << 10, 137, 572388, 122880, 127, 127},
        {30'011, 1 << 20, 137, 28615, 292160, 2, 0},
        {200'023, 1 << 20, 137, 198627, 308232, 13, 0},
        {450'029, 1 << 20, 137, 448633, 330304, 31, 0},
        {450'029, 300 << 10, 137, 448633, 307200, 30, 10},
    };
    expect_recorded_charges(kProgram,
                            "[0, 7, 6, 5, 4, 11, 3, 10, 2, 9, 1, 8] [0, 6, 5, 4, 3] 435\n"
                            "18323169 61300 5050 3 4 7 3\nRecursionError maximum recursion depth exceeded\n"
                            "outer() missing 1 required positional argument: 'n'\n",
                            kCases);
}


// Closures reading their free variables while closures over other scopes run in turn: makers'
// locals read by several closures each, a counter rebound through nonlocal, variables rebound and
// deleted in a maker still running, closures that outlive their maker, comprehensions and class
// bodies inside a closure, and `__class__` read in a method.
constexpr const char* kClosureReads = R"PY(def make(k):
    a = k
    b = [k]
    def f(x):
        return x + a + b[0]
    def g(x):
        return [a * j for j in range(x % 3)]
    def put(v):
        nonlocal a
        a = v
    return f, g, put
def counter():
    n = 0
    def inc():
        nonlocal n
        n += 1
        return n
    return inc
def outer():
    v = 1
    def h():
        return v
    r = [h()]
    v = 5
    r.append(h())
    del v
    try:
        h()
    except NameError as e:
        r.append(str(e))
    return r
def kinds(z):
    class K:
        w = z
        def m(self):
            return __class__.__name__, self.w + z
    return K().m()
fs = [make(i) for i in range(3)]
c = counter()
t = 0
for i in range(4000):
    for f, g, put in fs:
        t += f(i) + len(g(i)) + c()
    if i % 900 == 0:
        fs[i % 3][2](i)
        junk = [[j] for j in range(2000)]
print(t, c(), outer(), kinds(4))
)PY";

TEST(ScopedCalls, ClosureReadsMatchTheHost) { expect_matches_host(kClosureReads); }

TEST(ScopedCalls, ClosureReadsKeepChargesAndCollections) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 1331192, 5231433, 5, 0},
        {50'000'000, 1 << 20, 0, 1347167, 1048425, 81, 2},
        {50'000'000, 300 << 10, 137, 568632, 307193, 118, 117},
        {50'000'000, 150 << 10, 137, 35242, 153593, 13, 13},
        {30'011, 1 << 20, 137, 29121, 360513, 1, 0},
        {300'017, 1 << 20, 137, 299127, 535305, 18, 0},
        {600'011, 200 << 10, 137, 47566, 204793, 13, 13},
    };
    expect_recorded_charges(kClosureReads,
                            "102332397 12001 [1, 5, \"cannot access free variable 'v' where it is not associated "
                            "with a value in enclosing scope\"] ('K', 8)\n",
                            kCases);
}


// Generator expressions reading names from the scopes around their maker's: a recursive closure
// calling itself from one, a name rebound and then deleted in the scope two out while a closure
// reads it, a name shadowed in the maker, globals and builtins read four scopes deep, and a name
// five scopes out.
constexpr const char* kGeneratorExpressionReads = R"PY(G = 3
def main():
    def walk(n):
        return 1 if n <= 0 else sum(walk(n - 1) for _ in range(3)) + G
    def late():
        return sum(1 for _ in range(2) if later)
    out = []
    try:
        late()
    except NameError as e:
        out.append(str(e))
    later = 2
    out.append(late())
    del later
    try:
        late()
    except NameError as e:
        out.append(str(e))
    def shadow(n):
        walk = lambda m: -m
        return list(walk(v) for v in range(n))
    def deep(k):
        def mid():
            def inner():
                def core():
                    return list(k + G + abs(-j) for j in range(2))
                return core()
            return inner()
        return mid()
    t = 0
    for i in range(200):
        t += walk(i % 5) + sum(deep(i))
    out.append(t)
    out.append(shadow(3))
    return out
print(main())
)PY";

TEST(ScopedCalls, GeneratorExpressionReadsMatchTheHost) { expect_matches_host(kGeneratorExpressionReads); }

}  // namespace
}  // namespace tw::py
