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
    EXPECT_EQ(r.cpu, 67752u);
    EXPECT_EQ(machine.meter.memory_peak(), 524968u);
}

TEST(DictMethods, CpuStopsInsideLookupLoop) {
    struct Stop {
        std::uint64_t limit, cpu, peak;
    };
    const Stop stops[] = {{20003, 19336, 202638}, {30001, 29334, 291134}, {40007, 39340, 380326}};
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

// d.get(key) of a constant or a local key, which a loop makes at once with the load of its
// bound method: beside keys that need a real == (40 against 40.0, True against 1), a key kept
// on the heap, an unhashable key, a subclass's own get, a frame with a scope of its own and a
// generator's frame. The charges are those of the load and the call made one after the other.
constexpr const char* kGetSites = R"PY(class D(dict):
    def get(self, k, default=None):
        return 'own'
d = {i: i * i for i in range(40)}
d.update({'k%d' % i: i for i in range(40)})
d['a long key that is kept on the heap'] = 'long'
d[40.0] = 'two'
e = D(a=1)
long_key = 'a long key that is kept on the heap'
t = []
def lookups(n):
    r = 0
    for i in range(n):
        k = 'k%d' % (i % 50)
        r += d.get(k) or 0
        r += d.get(i % 40) or 0
        r += d.get('k7')
        r += len(d.get(long_key))
        if d.get(40) == 'two' and d.get(True) == 1 and d.get(None) is None:
            r += 1
    return r
def scoped(n):
    f = lambda: n
    return [d.get('k3') for _ in range(n)] + [d.get(f()) for _ in range(2)]
def gen(n):
    for i in range(n):
        yield d.get('k%d' % i)
for _ in range(3):
    t.append(lookups(60))
    t.append(e.get('a'))
print(t, sum(scoped(30)), list(gen(5)), d.get([]) if False else d.get('k1'))
try:
    for _ in range(2):
        d.get({})
except TypeError as ex:
    print(ex)
)PY";

TEST(DictMethods, GetOfConstantOrLocalKeyKeepsCharges) {
    // With room, then under limits that stop the run inside the loops, on the load, the key and
    // the call of a get.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 23347, 241404, 0, 0}, {5001, 8 << 20, 137, 4008, 54645, 0, 0},
        {9002, 8 << 20, 137, 8009, 91581, 0, 0},       {9003, 8 << 20, 137, 8010, 91581, 0, 0},
        {9004, 8 << 20, 137, 8011, 91581, 0, 0},       {9005, 8 << 20, 137, 8012, 91581, 0, 0},
        {15000, 8 << 20, 137, 14007, 147133, 0, 0},    {20011, 8 << 20, 137, 19018, 193565, 0, 0},
    };
    expect_recorded_charges(
        kGetSites, "[24555, 'own', 24555, 'own', 24555, 'own'] 1890 [0, 1, 2, 3, 4] 1\nunhashable type: 'dict'\n",
        kCases);
}

// d.get(key, default) whose key and default are constants, locals, module names or globals,
// made at once with the load of its bound method: beside a default that is an object, a key
// found after another candidate, a key that needs a real ==, a subclass, a load the site has
// not found yet and a class body. The charges are those of the load and the call made one
// after the other.
constexpr const char* kGetDefaultSites = R"PY(class D(dict):
    pass
g = {'k%d' % i: i for i in range(40)}
g[2.0] = 'two'
d = {i: i * 3 for i in range(64)}
sd = D(a=1)
marker = []
w = 'k3'
def f(n):
    t = 0
    for i in range(n):
        k = 'k%d' % (i % 50)
        t += g.get(k, 0) + d.get(i, -1) + d.get(i + 64, 1)
        if g.get(2, marker) == 'two' and d.get(k, marker) is marker and sd.get('a', 0) == 1:
            t += 1
        t += g.get(w, 100) + len(g.get(i, marker))
    return t
total = 0
for j in range(120):
    total += g.get(w, j) + d.get(j, total) + g.get('zz', 1)
class C:
    v = g.get(w, 5)
print(total, f(80), f(3), C.v, sd.get('b', 'b'), g.get('k1', 0), d.get(1.0, 'x'))
)PY";

TEST(DictMethods, GetWithDefaultOfPlainLoadsKeepsCharges) {
    // With room, under limits that stop the run inside the loops, and with a memory limit that
    // makes it collect.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 17818, 194787, 0, 0}, {3001, 8 << 20, 137, 2348, 35002, 0, 0},
        {6002, 8 << 20, 137, 5349, 67834, 0, 0},       {6003, 8 << 20, 137, 5350, 67834, 0, 0},
        {6004, 8 << 20, 137, 5351, 67834, 0, 0},       {9005, 8 << 20, 137, 8352, 106755, 0, 0},
        {13007, 8 << 20, 137, 12354, 143995, 0, 0},   {50'000'000, 120000, 0, 18983, 119987, 1, 1},
    };
    expect_recorded_charges(kGetDefaultSites, "454539303191249420284 7650 30 3 b 1 3\n", kCases);
}

// The same calls in a function whose locals live in a scope of its own (a lambda reads one of
// them), their arguments loaded from that scope's slots: dict.get with and without a default,
// a key kept on the heap, an unhashable key, and beside them a method of a class, set.add and
// list.pop of locals. The charges are those of each load and call made one after the other.
constexpr const char* kScopedFrameSites = R"PY(class P:
    def __init__(self, x):
        self.x = x
    def add(self, y):
        return self.x + y
d = {i: i * 3 for i in range(40)}
d['a long key that is kept on the heap'] = 'long'
marker = []
def scoped(n):
    f = lambda: n
    p = P(2)
    seen = set()
    lst = list(range(8))
    t = 0
    for i in range(n):
        k = i % 50
        z = -1
        t += d.get(k, 0) + d.get(k, z) + (d.get(k) or 0) + p.add(k)
        s = 'a long key that is kept on the heap'
        if d.get(s) == 'long' and d.get(k, marker) is not marker:
            t += 1
        seen.add(k)
        j = 3
        lst.append(k)
        t += lst.pop(j)
        bad = [k]
        try:
            d.get(bad, 0)
        except TypeError:
            t += f()
    return t, len(seen)
print(scoped(200), scoped(3))
)PY";

TEST(DictMethods, CallsWithLoadsFromAFramesOwnScopeKeepCharges) {
    // With room, under limits that stop the run inside the loop, and with a memory limit that
    // makes it collect.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 32631, 331292, 0, 0}, {8001, 8 << 20, 137, 7206, 86297, 0, 0},
        {16002, 8 << 20, 137, 15207, 163398, 0, 0},    {24003, 8 << 20, 137, 23208, 239540, 0, 0},
        {30004, 8 << 20, 137, 29209, 296731, 0, 0},    {50'000'000, 150000, 0, 36388, 149988, 2, 2},
        {50'000'000, 250000, 0, 35996, 249970, 1, 1},
    };
    expect_recorded_charges(kScopedFrameSites, "(78190, 50) (60, 3)\n", kCases);
}

}  // namespace
// Tuple keys of plain values (ints, strs, floats, bools, None) found without the general
// lookup: loads, stores, deletes, `in` and get, beside keys equal by value but not by bits (1.0
// and True for 1), a str that differs past its first item, an unhashable item and a tuple
// subclass; lru_cache over such keys (its wrapper reads its closure's variables); calls that
// bind keywords and defaults straight into the slots, and their errors.
constexpr const char* kTupleKeySites = R"PY(import functools
class T(tuple):
    pass
@functools.lru_cache(maxsize=16)
def fib(n, tag='x'):
    return n if n < 2 else fib(n - 1, tag) + fib(n - 2, tag=tag)
def h(a, b=2, *, c=3):
    return a + b + c
d = {}
t = 0
for i in range(300):
    k = (i % 11, 'k%d' % (i % 7), None)
    d[k] = d.get(k, 0) + 1
    d[(1.0, 'a' * (i % 40))] = i
    t += d[(1, 'a' * (i % 40))] + (k in d) + ((True, 'a') in d)
    if i % 3 == 0:
        del d[k]
    if i % 5 == 0:
        d[T((i % 4, 'b'))] = 1
        t += d.get((i % 4, 'b'), 0)
    t += d.get((i % 11, 'k', None), -1) + h(i) + h(i, c=1) + h(b=i, a=2)
    t += fib(i % 30) + fib(i % 25, tag=str(i % 3))
try:
    d[(1, [2])] = 0
except TypeError as e:
    print(e)
try:
    del d[(99, 'zz')]
except KeyError as e:
    print(repr(e))
try:
    h(1, a=2)
except TypeError as e:
    print(e)
try:
    h(c=1)
except TypeError as e:
    print(e)
print(t, len(d), fib.cache_info())
)PY";

TEST(DictMethods, TupleKeysLruCacheAndKeywordCallsKeepCharges) {
    // With room, under limits that stop the run inside the loop (past the import), and with a
    // memory limit that makes it collect more often.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 3795356, 2271454, 67, 0},  {3'600'001, 8 << 20, 137, 3599081, 2271454, 63, 0},
        {3'700'002, 8 << 20, 137, 3699082, 2271454, 65, 0}, {3'750'003, 8 << 20, 137, 3749083, 2271454, 66, 0},
        {3'750'004, 8 << 20, 137, 3749084, 2271454, 66, 0}, {3'790'005, 8 << 20, 137, 3789085, 2271454, 67, 0},
        {50'000'000, 2'300'000, 0, 3804028, 2271454, 135, 1},
    };
    expect_recorded_charges(kTupleKeySites,
                            "unhashable type: 'list'\nKeyError((99, 'zz'))\nh() got multiple values for argument 'a'\n"
                            "h() missing 1 required positional argument: 'a'\n"
                            "15103043 96 CacheInfo(hits=11346, misses=13782, maxsize=16, currsize=16)\n",
                            kCases);
}

// Tuples of ints as keys of get, setdefault and pop, made anew for each lookup: negative ints, -1
// (hashed as -2), ints past the hash modulus, a miss whose hash meets another key's slot, keys
// equal by value but not by bits (1.0 and True for 1), the empty tuple, a nested tuple and a
// tuple subclass.
constexpr const char* kIntTupleKeys = R"PY(class T(tuple):
    pass
d = {}
for i in range(-40, 40):
    d[(i,)] = i
    d[(i, i * 7)] = -i
d[(2**62, 1)] = 'big'
d[(2**61 - 1,)] = 'mod'
d[(1.0, 2)] = 'float'
d[(True, 3)] = 'bool'
d[()] = 'empty'
d[((1, 2), 3)] = 'nested'
d[T((5, 6))] = 'sub'
out = []
for r in range(3):
    for i in range(-45, 45):
        out.append(d.get((i,), 'no'))
        out.append(d.get((i, i * 7)))
        out.append(d.get((i, i * 7 + 1), 0))
    for k in [(2**62, 1), (2**61 - 1,), (1, 2), (1.0, 2), (1, 3), (True, 3), (), ((1, 2), 3), (5, 6), T((5, 6)),
              (-1,), (-2,)]:
        out.append(d.get(k, 'none'))
        out.append(d.setdefault(k, 'set'))
        out.append(d.pop(k, 'gone'))
    g = d.get
    out.append(sum(1 for i in range(100) if g((i % 50,)) is not None))
print(len(out), out[-40:], len(d))
)PY";

TEST(DictMethods, IntTupleKeysKeepCharges) {
    expect_matches_host(kIntTupleKeys);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 32340, 351300, 0, 0},
        {16'001, 8 << 20, 137, 15195, 180996, 0, 0},
        {27'003, 8 << 20, 137, 26197, 294260, 0, 0},
        {50'000'000, 300'000, 0, 34182, 262620, 1, 0},
    };
    expect_recorded_charges(kIntTupleKeys,
                            "921 ['no', None, 0, 'none', 'set', 'set', 'none', 'set', 'set', 'none', 'set', 'set', "
                            "'none', 'set', 'set', 'none', 'set', 'set', 'none', 'set', 'set', 'none', 'set', 'set', "
                            "'none', 'set', 'set', 'none', 'set', 'set', 'none', 'set', 'set', 'none', 'set', 'set', "
                            "'none', 'set', 'set', 80] 158\n",
                            kCases);
}

// Keys that are tuples nesting named tuples, looked up in dicts and defaultdicts by equal tuples
// made anew (the pairs compared before answering again) and by the stored keys themselves, a
// defaultdict's missing keys made by its factory or refused by it, equality defined on the named
// tuple's class mid-way and removed again, and keys equal across number kinds.
constexpr const char* kNestedTupleKeys = R"PY(from collections import namedtuple, defaultdict
P = namedtuple('P', ['a', 'b'])
def fresh(i):
    return (2, (P(i % 5, 'v' * (i % 3)), P(i % 2, ()), i % 7), i % 2, 'Dig')
def boom():
    raise RuntimeError('factory')
first = [fresh(i) for i in range(70)]
d = {}
dd = defaultdict(float)
for k in first:
    d[k] = d.get(k, 0) + 1
    dd[k] += 0.25
total = 0.0
for r in range(40):
    for i in range(70):
        k = fresh(i)
        total += d[k] + dd[k] + dd[first[i]] + (k in d)
        dd[k] += 1.0
    if r == 20:
        P.__eq__ = lambda self, other: tuple.__eq__(self, other)
        P.__hash__ = tuple.__hash__
    if r == 30:
        del P.__eq__
mixed = {(1, 2.0, (3, 4.0)): 'x'}
try:
    defaultdict(boom)[(1, (2, 3))]
except RuntimeError as e:
    print(e)
try:
    d[(1, (P(1, 2),))]
except KeyError as e:
    print(type(e).__name__, len(e.args))
print(mixed[(1, 2, (3, 4))], mixed.get((1.0, 2, (3.0, 4))), (1, (2, 3)) in {(1, (2, 3)): 0})
print(total, len(d), len(dd))
)PY";

TEST(DictMethods, NestedTupleKeysKeepCharges) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 1203956, 1923063, 22, 0}, {400'003, 8 << 20, 137, 399021, 1923063, 6, 0},
        {800'007, 8 << 20, 137, 799025, 1923063, 13, 0},   {1'100'011, 8 << 20, 137, 1099029, 1923063, 20, 0},
        {1'190'013, 8 << 20, 137, 1189031, 1923063, 22, 0}, {50'000'000, 1'956'650, 0, 1204123, 1923063, 44, 0},
    };
    expect_recorded_charges(kNestedTupleKeys, "factory\nKeyError 1\nx x True\n116200.0 70 70\n", kCases);
}

// Dicts made from the tables freed ones left: empty **kwargs dicts taken again never filled,
// filled and emptied twice, then filled again, read as new dicts read.
TEST(DictMethods, TablesTakenAgainReadAsNew) {
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    const ProgramRun r = run_program_on(machine, in, R"PY(def f(**k):
    return k
out = []
for r in range(3):
    ds = [f() for _ in range(3000)]
    del ds
    for i in range(300):
        d = f()
        d[i] = i
        d[(i, 'x')] = 1
        out.append(len(d) + d.get(i, -1) + d.get((i, 'x'), 0))
        e = f(a=i, b=r)
        out.append(e['a'] + e.get('b', 5))
        e.clear()
        e.clear()
        e[i] = r
        out.append(len(e) + e.get('a', 7) + e[i])
print(sum(out), len(out), d, e, f())
)PY");
    EXPECT_EQ(r.out, "280800 2700 {299: 299, (299, 'x'): 1} {299: 2} {}\n") << r.err << r.message;
    EXPECT_GT(in.heap.young_collections(), 2u);
}

// d.pop(key) and d.pop(key, default) made at the call (and d.get with a negated default, whose
// loads the call takes with it): int, str, heap text, tuple and type keys found and absent,
// beside instance keys that run __hash__ and __eq__ (one that raises, one that empties the
// dict), a subclass, the class's own pop and a bound pop kept in a variable. The charges are
// those of the general call, with room and under limits that stop the run inside the loop.
constexpr const char* kPops = R"PY(class K:
    def __init__(self, v): self.v = v
    def __hash__(self): return hash(self.v)
    def __eq__(self, o):
        if self.v == 13: raise ValueError('eq of 13')
        return self.v == o.v
class Clears:
    def __init__(self, d): self.d = d
    def __hash__(self): return 7
    def __eq__(self, o):
        self.d.clear()
        return False
class D(dict):
    def __missing__(self, k): return 'missing'
d = {i: i * i for i in range(300)}
d.update({'k%d' % i: i for i in range(300)})
d['a long key that is kept on the heap'] = 'long'
d[(1, 'x')] = 'tuple'
d[int] = 'type'
t = 0
for i in range(600):
    t += d.pop(i, -1) + d.pop(i, -2) + d.pop('k%d' % i, 0)
    if d.pop(i + 1000, None) is not None: t += 1
    t += d.get(i, -3) + d.get('k%d' % i, -4)
print(t, len(d), d.pop('a long key that is kept on the heap'), d.pop((1, 'x')), d.pop(int), d.pop(1.5, 'f'), d)
try:
    d.pop('nope')
except KeyError as e:
    print('KeyError', e)
e = {K(i): i for i in range(20)}
print(e.pop(K(3)), e.pop(K(50), 'none'), len(e))
try:
    e.pop(K(13))
except ValueError as x:
    print('ValueError', x)
m = {7: 'seven'}
print(m.pop(Clears(m), 'gone'), m, D(a=1).pop('a'), D().pop('z', 3), dict.pop({1: 2}, 1))
pop = {5: 55}.pop
print(pop(5), pop(5, 'again'))
)PY";

TEST(DictMethods, PopAndNegatedDefaultsKeepCharges) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 68210, 525479, 1, 0},
        {20000, 8 << 20, 137, 18744, 200349, 0, 0},
        {40001, 8 << 20, 137, 38745, 359637, 0, 0},
        {60002, 8 << 20, 137, 58746, 525479, 1, 0},
    };
    expect_recorded_charges(kPops,
                            "8994200 3 long tuple type f {}\nKeyError 'nope'\n3 none 19\nValueError eq of 13\n"
                            "gone {} 1 3 2\n55 again\n",
                            kCases);
}

// Instance keys whose __hash__ returns hash() of an int, a str or a big int, in dicts and sets,
// beside hash() of small ints, bools, inline and heap strs and big ints in a loop: hash() of a
// small int or an inline str is answered in the loop, the rest by the general call. The charges
// are those of the general call, with room and under limits that stop the run inside the loop.
constexpr const char* kHashedKeys = R"PY(class Q:
    def __init__(self, v): self.v = v
    def __hash__(self): return hash(self.v)
    def __eq__(self, o): return self.v == o.v
class B:
    def __init__(self, v): self.v = v
    def __hash__(self): return hash(self.v) if self.v != 3 else hash(2 ** 70)
    def __eq__(self, o): return self.v == o.v
D = {Q(i): i for i in range(100)}
S = {Q('k%d' % i) for i in range(50)}
T = {B(i) for i in range(10)}
n = 0
for i in range(300):
    n += D[Q(i % 120)] if Q(i % 120) in D else -1
    n += Q('k%d' % (i % 70)) in S
    n += B(i % 12) in T
    n += hash(i) + hash(True) + hash(-1) + hash('abc') % 7 + hash(2 ** 62) % 5 + hash('a long text that is kept on the heap') % 3
print(n, hash(-1), hash(True), hash(''), hash('x' * 15), hash(2 ** 61 - 1), hash(-(2 ** 61)))
)PY";

TEST(DictMethods, HashOfSmallValuesKeepsCharges) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 69887, 525059, 1, 0},
        {20000, 8 << 20, 137, 19231, 194991, 0, 0},
        {50001, 8 << 20, 137, 49232, 402843, 0, 0},
    };
    expect_recorded_charges(kHashedKeys, "58750 -2 1 0 -2782592963448337589 0 -2\n", kCases);
}

// Instances of a program class as keys of plain dicts, sets and frozensets, subscripted and
// tested for membership where the loop runs: keys found and missing (KeyError caught), an __eq__
// that raises, one that empties the dict being searched, an unhashable key, and a dict
// subclass's __missing__. The charges are those of the general path, with room and under limits
// that stop the run inside the instances' methods.
constexpr const char* kInstanceKeys = R"PY(class Q:
    def __init__(self, v): self.v = v
    def __hash__(self): return hash(self.v)
    def __eq__(self, o): return isinstance(o, Q) and self.v == o.v
class Bad(Q):
    __hash__ = Q.__hash__
    def __eq__(self, o):
        if self.v == 7: raise ValueError('eq 7')
        return Q.__eq__(self, o)
class Mut(Q):
    __hash__ = Q.__hash__
    def __eq__(self, o):
        D.clear()
        return False
class NoHash:
    __hash__ = None
D = {Q(i): i for i in range(60)}
S = set(D)
F = frozenset(Q(i) for i in range(30))
n = 0
for i in range(400):
    q = Q(i % 80)
    if q in D: n += D[q]
    if q not in S: n += 1
    n += q in F
    try:
        n += D[q]
    except KeyError as e:
        n += 100
for k in (Bad(7), Bad(8)):
    try:
        print(k in {Bad(7): 1, Bad(8): 2}, {Bad(7): 1, Bad(8): 2}[k])
    except ValueError as e:
        print('ValueError', e)
m = Mut(3)
D2 = D
print(m in D, len(D))
D = {Mut(3): 1}
print(D.get(Q(3), 'absent'), Q(3) in D)
try:
    {}[NoHash()]
except TypeError as e:
    print(e)
try:
    NoHash() in set()
except TypeError as e:
    print(e)
class DD(dict):
    def __missing__(self, k): return 'missing'
print(n, DD()[Q(1)], len(S))
)PY";

TEST(DictMethods, InstanceKeysOfPlainDictsAndSetsKeepCharges) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 59204, 247419, 0, 0},
        {15000, 8 << 20, 137, 13818, 112157, 0, 0},
        {30001, 8 << 20, 137, 28819, 154157, 0, 0},
        {45002, 8 << 20, 137, 43820, 192861, 0, 0},
    };
    expect_recorded_charges(kInstanceKeys,
                            "ValueError eq 7\n"
                            "True 2\n"
                            "False 0\n"
                            "absent False\n"
                            "unhashable type: 'NoHash'\n"
                            "unhashable type: 'NoHash'\n"
                            "27950 missing 60\n",
                            kCases);
}

}  // namespace tw::py
