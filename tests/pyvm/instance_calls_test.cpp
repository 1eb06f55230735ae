// Instances made and initialised, attributes added one by one, and calls of callables found
// without a receiver (bound builtin methods, callables an instance holds) and of builtins given
// builtin types: the host's results, and the charges and collections of the general paths,
// recorded from them with no limit and with limits that stop the program mid-loop.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kProgram = R"PY(class Pt:
    def __init__(self, x, y, flip=False):
        if flip:
            self.y = y
            self.x = x
        else:
            self.x = x
            self.y = y
    def norm1(self):
        return abs(self.x) + abs(self.y)
class Pt3(Pt):
    pass
class Many:
    def __init__(self, n, *rest):
        for k in range(n):
            setattr(self, 'a%d' % k, k)
        self.rest = rest
class Made:
    def __new__(cls, v):
        o = super().__new__(cls)
        o.seen = v
        return o
    def __init__(self, v):
        self.v = v * 2
class Holder:
    def __init__(self):
        self.f = lambda a, b=1: a - b
        self.g = len
        self.k = Pt
        self.e = KeyError
        self.m = self.half
    def half(self, v):
        return v // 2
class Odd:
    def __init__(self, v):
        if v > 1:
            raise ValueError(v)
        self.v = v
class Wrong:
    def __init__(self):
        return 3
keep = []
t = 0
h = Holder()
d = {'a': 1, 'kids': [1, 2, 3]}
for i in range(1500):
    p = Pt(i, -i, i % 3 == 0)
    t += p.norm1() + Pt3(1, 2).x + len(Many(i % 40, i).rest) + Made(i).v + Made(i).seen
    t += h.f(i) + h.f(i, 3) + h.g('abcd') + h.k(i, 1).y + h.m(i) + len(h.e(i).args)
    t += d.get('a') + len(d.get('kids')) + d.get('no', 5) + len(d.items())
    t += isinstance(d, dict) + isinstance(p, (list, Pt)) + isinstance(i, str)
    if i % 7 == 0:
        keep.append(p)
for p in keep:
    p.z = p.x
    p.x = 0
print(t, len(keep), vars(keep[5]), sorted(vars(Many(3)))[:2])
for v in (0, 1, 2):
    try:
        print(Odd(v).v)
    except ValueError as e:
        print('ValueError', e)
try:
    Wrong()
except TypeError as e:
    print(e)
try:
    Pt(1)
except TypeError as e:
    print(type(e).__name__)
)PY";

// Initialisers that run long enough to span slices, that nest (through super() and through
// instances made inside them), that raise, catch or return a value, and that read the instance
// back through a method while it is being made.
constexpr const char* kLongInitialisers = R"PY(class Short:
    def __init__(self, x):
        self.x = x
class Long:
    def __init__(self, n):
        t = 0
        for i in range(n):
            t += i * i
        self.t = t
        self.items = [i for i in range(n % 7)]
class Nest:
    def __init__(self, k):
        self.a = Short(k)
        self.b = Long(k % 90) if k % 3 else None
        self.c = Nest(k - 1) if k > 0 else None
class Sub(Short):
    def __init__(self, x, y):
        super().__init__(x)
        self.y = [y] * (x % 5)
        self.size = self.measure()
    def measure(self):
        return len(self.y) + self.x % 3
class Picky:
    def __init__(self, v):
        try:
            self.v = 10 // (v % 4)
        except ZeroDivisionError:
            self.v = -1
        if v % 11 == 0:
            return v
total = 0
keep = []
errors = 0
for i in range(600):
    s = Short(i)
    l = Long(i % 150)
    n = Nest(i % 6)
    b = Sub(i, s)
    try:
        total += Picky(i).v
    except TypeError:
        errors += 1
    total += s.x + l.t % 97 + len(b.y) + b.size
    if i % 3 == 0:
        keep.append((s, l, n, b))
    if i % 200 == 199:
        keep = keep[len(keep) // 2:]
print(total, errors, len(keep))
)PY";

// Methods of inline str, int and float values, loaded and called at once or kept.
constexpr const char* kInlineReceivers = R"PY(t = 0
out = []
for i in range(2000):
    s = 'w%d' % (i % 100)
    t += len(s.upper()) + s.endswith('7') + s.count('1') + s.find('9') + len(s.split('1'))
    n = i % 50
    t += n.bit_length() + (n + 1).to_bytes(2, 'little')[0] + int(n.real) + n.__add__(3)
    f = i / 7
    t += int(f.is_integer()) + int(f.hex().startswith('0x'))
    up = s.upper
    t += len(up())
    out.append(s.join(['a', 'b']))
    b = (i % 2 == 0)
    t += b.bit_length()
    big = 'x' * 40
    t += len(big.upper())
print(t, out[-1], len(out))
try:
    'abc'.upper(1)
except TypeError as e:
    print(type(e).__name__)
try:
    (5).nope()
except AttributeError as e:
    print(e)
)PY";

TEST(InstanceCalls, MatchTheHost) {
    expect_matches_host(kProgram);
    expect_matches_host(kInlineReceivers);
}

// A class whose __init__ is replaced, removed and put back between calls, called with other
// argument counts and through a subclass: each call takes the initialiser the class has then.
TEST(InstanceCalls, ReplacedInitialisersMatchTheHost) {
    expect_matches_host(R"PY(class P:
    def __init__(self, x):
        self.x = x
def other(self, x, y=5):
    self.x = x * 10 + y
out = []
for i in range(6):
    out.append(P(i).x)
    if i == 2:
        P.__init__ = other
    if i == 3:
        out.append(P(i, 1).x)
    if i == 4:
        del P.__init__
        try:
            P(i)
        except TypeError as e:
            out.append(str(e))
        P.__init__ = lambda self, x: setattr(self, 'x', -x)
try:
    P()
except TypeError as e:
    out.append(str(e))
try:
    P(1, 2)
except TypeError as e:
    out.append(str(e))
class Q(P):
    pass
out.append(Q(3).x)
print(out)
)PY");
}

// Initialisers and operand methods entered from a function whose locals live in a scope of its
// own (a closure's maker), which call such functions themselves and return from inside try
// statements: the caller's names, handlers and exceptions read on as before the call.
TEST(InstanceCalls, EnteredMethodsLeaveTheCallerAsItWas) {
    expect_matches_host(R"PY(def scaled(v, k):
    return sum(v * j for j in range(k))
class W:
    def __init__(self, v):
        try:
            self.v = scaled(v, 3)
            return None
        except ValueError:
            self.v = -1
    def __add__(self, o):
        try:
            return W(self.v + o.v)
        finally:
            self.v += 1
    def __lt__(self, o):
        try:
            if o.v < 0:
                raise ValueError(o.v)
            return self.v < o.v
        except ValueError:
            return False
def run(n):
    base = 7
    get = lambda: base
    out = []
    for i in range(n):
        w = W(i) + W(get())
        try:
            if w < W(30 - i):
                raise KeyError(i)
            out.append(w.v + get())
        except KeyError as e:
            out.append(len(str(e)) + base)
        base += 1
    return out
print(run(40))
)PY");
}

// Objects made after many others with attributes were collected start without any: the stores
// the freed objects leave are emptied before new objects take them.
TEST(InstanceCalls, StoresOfCollectedObjectsStartEmpty) {
    expect_matches_host(R"PY(class A:
    pass
class B:
    def __init__(self, v):
        self.v = v
for r in range(2):
    objs = []
    for i in range(30000):
        a = A()
        a.x = i; a.y = -i; a.w = 2
        if i % 3 == 0:
            a.__dict__['z'] = i
        objs.append(a)
    del objs, a
    junk = [[i] for i in range(60000)]
    del junk
    fresh = [A() for _ in range(30000)]
    print(r, sum(len(vars(f)) for f in fresh), [hasattr(f, 'x') for f in fresh[:3]])
    bs = [B(i) for i in range(30000)]
    print(sum(b.v for b in bs), vars(bs[7]), vars(fresh[3]))
    fresh[5].q = 1
    print(vars(fresh[5]), hasattr(fresh[6], 'q'))
)PY");
}

// Instances made by object.__new__: called by a name bound to it, through the class's own
// __new__ (a Python function taking defaults), and as cls.__new__(cls), each given its
// attributes one by one.
constexpr const char* kMadeByNew = R"PY(_new = object.__new__
class Num:
    def __new__(cls, value=0, context=None):
        self = _new(cls)
        self.v = value
        self.c = context
        return self
class P:
    pass
def mk(cls, a, b):
    o = _new(cls)
    o.a = a
    o.b = b
    return o
def mk2(cls, a):
    o = cls.__new__(cls)
    o.a = a
    return o
keep = []
t = 0
for i in range(20000):
    n = Num(i)
    p = mk(P, i, n)
    q = mk2(P, i)
    t += n.v + p.a + q.a
    if i % 4 == 0:
        keep.append(p)
print(t, len(keep))
)PY";

// Instances made by classes whose own __new__ keeps its locals in a scope of its own: a
// generator expression and a closure inside, defaults and a keyword-only default taken, some of
// the instances kept.
constexpr const char* kMadeByScopedNew = R"PY(def make(k):
    class R:
        def __new__(cls, v, w=k, *, z=2):
            self = object.__new__(cls)
            self.s = sum(x * v for x in (v, w, z))
            self.f = lambda: v + k
            return self
    return R
R = make(3)
class Sub(R):
    pass
keep = []
t = 0
for i in range(8000):
    a = R(i)
    b = Sub(i, 1)
    t += a.s + b.f()
    if i % 4 == 0:
        keep.append(a)
print(t, len(keep))
)PY";

struct Limits {
    std::uint64_t cpu, memory;
};
struct Usage {
    int status;
    std::uint64_t cpu, peak, young_collections, full_collections;
};

Usage run_under(const char* program, const Limits& l, std::string& out) {
    Machine machine = Machine::build({.cpu = l.cpu, .memory = l.memory, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, program);
    out = r.out;
    return {r.status, r.cpu, machine.meter.memory_peak(), in.heap.young_collections(), in.heap.full_collections()};
}

struct ChargeCase {
    Limits limits;
    Usage usage;
};

// Runs `program` under each case's limits and expects the recorded status, CPU, memory peak and
// collections; the output of a run that ends is given to `check_out`.
template <class CheckOut>
void expect_recorded(const char* program, std::span<const ChargeCase> cases, CheckOut check_out) {
    for (const ChargeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limits.cpu << " " << c.limits.memory);
        std::string out;
        const Usage u = run_under(program, c.limits, out);
        EXPECT_EQ(u.status, c.usage.status);
        EXPECT_EQ(u.cpu, c.usage.cpu);
        EXPECT_EQ(u.peak, c.usage.peak);
        EXPECT_EQ(u.young_collections, c.usage.young_collections);
        EXPECT_EQ(u.full_collections, c.usage.full_collections);
        if (c.usage.status == 0) check_out(out);
    }
}

TEST(InstanceCalls, KeepChargesAndCollections) {
    const ChargeCase cases[] = {
        {{50'000'000, 64 << 20}, {0, 1098247, 4198917, 1, 0}},
        {{50'000'000, 1 << 20}, {0, 1108597, 431269, 25, 0}},
        {{50'000'000, 400 << 10}, {0, 1114046, 409589, 25, 4}},
        {{50'000'000, 200 << 10}, {0, 1159489, 204797, 82, 82}},
        {{50'000'000, 100 << 10}, {137, 341642, 102400, 231, 231}},
        {{30'011, 1 << 20}, {137, 28266, 243975, 0, 0}},
        {{200'023, 1 << 20}, {137, 198278, 350661, 4, 0}},
        {{600'029, 1 << 20}, {137, 598284, 385645, 13, 0}},
    };
    expect_recorded(kProgram, cases, [](const std::string& out) { EXPECT_EQ(out.substr(0, 8), "8457000 "); });
}

TEST(InstanceCalls, LongInitialisersKeepChargesAndCollections) {
    const ChargeCase cases[] = {
        {{50'000'000, 64 << 20}, {0, 839286, 4195849, 1, 0}},
        {{50'000'000, 2 << 20}, {0, 851915, 1199481, 26, 0}},
        {{50'000'000, 700 << 10}, {0, 861458, 716729, 26, 4}},
        {{50'000'000, 400 << 10}, {137, 561871, 409593, 45, 42}},
        {{20'011, 1 << 20}, {137, 18824, 263593, 1, 0}},
        {{150'017, 1 << 20}, {137, 148830, 460369, 5, 0}},
        {{400'009, 1 << 20}, {137, 398822, 699729, 12, 0}},
    };
    expect_recorded(kLongInitialisers, cases, [](const std::string& out) { EXPECT_EQ(out, "212622 55 59\n"); });
}

TEST(InstanceCalls, InlineReceiversKeepChargesAndCollections) {
    const ChargeCase cases[] = {
        {{50'000'000, 64 << 20}, {0, 582391, 4194811, 1, 0}},
        {{50'000'000, 300 << 10}, {0, 599598, 307111, 22, 3}},
        {{50'000'000, 120 << 10}, {137, 306168, 122879, 25, 25}},
        {{20'011, 1 << 20}, {137, 19354, 209216, 0, 0}},
        {{150'023, 1 << 20}, {137, 149366, 275879, 5, 0}},
    };
    expect_recorded(kInlineReceivers, cases, [](const std::string& out) { EXPECT_EQ(out.substr(0, 7), "261286 "); });
}

TEST(InstanceCalls, InstancesMadeByNewKeepChargesAndCollections) {
    const ChargeCase cases[] = {
        {{50'000'000, 64 << 20}, {0, 1956790, 7046627, 4, 0}},
        {{50'000'000, 9 << 20}, {0, 1983413, 4133523, 37, 2}},
        {{50'000'000, 7 << 20}, {0, 1981163, 4034363, 47, 2}},
        {{50'000'000, 6 << 20}, {0, 1979935, 3993667, 54, 2}},
        {{50'000'000, 3 << 20}, {137, 2027876, 3145723, 102, 40}},
        {{30'011, 64 << 20}, {137, 29502, 342835, 0, 0}},
        {{400'007, 64 << 20}, {137, 399498, 4195235, 1, 0}},
        {{1'200'019, 7 << 20}, {137, 1199510, 2584059, 29, 2}},
    };
    expect_recorded(kMadeByNew, cases, [](const std::string& out) { EXPECT_EQ(out, "599970000 5000\n"); });
}

TEST(InstanceCalls, InstancesMadeByScopedNewKeepChargesAndCollections) {
    const ChargeCase cases[] = {
        {{50'000'000, 64 << 20}, {0, 1873576, 5757478, 8, 0}},
        {{50'000'000, 3 << 20}, {0, 1889959, 2091006, 134, 2}},
        {{50'000'000, 1 << 20}, {137, 1472848, 1048574, 171, 116}},
        {{50'000'000, 600 << 10}, {137, 824262, 614398, 125, 102}},
        {{30'011, 64 << 20}, {137, 29594, 605910, 0, 0}},
        {{400'007, 64 << 20}, {137, 399590, 4194982, 1, 0}},
        {{900'019, 1 << 20}, {137, 899602, 1048574, 62, 7}},
    };
    expect_recorded(kMadeByScopedNew, cases, [](const std::string& out) { EXPECT_EQ(out, "170826668000 2000\n"); });
}

// Operand methods entered by binary operators, in-place operators and comparisons whose runs go
// on over several slices (one printing, one refusing an int with NotImplemented), beside new
// attributes stored on instances made by object.__new__ and on plain ones until they turn into
// dictionaries: the charges, the memory peak and the collections of the general paths, also
// where a limit stops the program.
constexpr const char* kLongOperandMethods = R"PY(class V:
    __slots__ = ('x', 'y')
    def __add__(self, o):
        if not isinstance(o, V):
            return NotImplemented
        t = 0
        for k in range(30):
            t += k * self.x - o.y
        if t == -1:
            raise ValueError(t)
        r = object.__new__(V)
        r.x = self.x + o.x + t % 3
        r.y = self.y + o.y
        return r
    __iadd__ = __add__
    def __eq__(self, o):
        s = 0
        for k in range(25):
            s += k
        if self.x % 97 == 0:
            print('eq', self.x)
        return self.x == o.x
    __hash__ = None
class Bag:
    pass
def mk(x, y):
    v = object.__new__(V)
    v.x = x
    v.y = y
    return v
acc = mk(1, 2)
keep = []
for i in range(400):
    w = mk(i, 2 * i)
    acc = acc + w
    acc += w
    if acc == w:
        keep.append(i)
    b = Bag()
    b.a = i
    b.b = [i] * (i % 9)
    for j in range(i % 40):
        setattr(b, 'k%d' % j, j)
    if i % 3 == 0:
        keep.append(b)
    try:
        acc + 1
    except TypeError:
        keep.append(-i)
print(acc.x, acc.y, len(keep))
)PY";

TEST(InstanceCalls, LongOperandMethodsKeepChargesAndCollections) {
    const ChargeCase cases[] = {
        {{50'000'000, 64 << 20}, {0, 631133, 1579751, 0, 0}},
        {{50'000'000, 1 << 20}, {0, 636801, 437227, 5, 0}},
        {{50'000'000, 400 << 10}, {0, 640409, 409595, 6, 2}},
        {{50'000'000, 200 << 10}, {0, 659174, 204787, 30, 30}},
        {{20'011, 1 << 20}, {137, 18936, 117794, 0, 0}},
        {{150'017, 1 << 20}, {137, 148942, 265575, 1, 0}},
        {{400'009, 300 << 10}, {137, 398934, 307147, 4, 3}},
    };
    expect_recorded(kLongOperandMethods, cases, [](const std::string& out) {
        EXPECT_TRUE(out.ends_with("eq 124257\n159601 319202 534\n")) << out;
    });
}


// Classes called with keywords: initialisers with defaults and keyword-only parameters, inherited
// ones, ones that call super().__init__ with keywords, made by their own __new__ or through a
// metaclass's __call__; defaults and initialisers replaced between calls; calls the binding
// refuses; calls nested deep enough to reach the recursion limit. Some instances are kept.
constexpr const char* kKeywordClassCalls = R"PY(class P:
    def __init__(self, x, y=0, *, z=None):
        self.x = x
        self.y = y
        self.z = z
class R(P):
    pass
class Q(P):
    def __init__(self, a, b=2, **kw):
        super().__init__(a, **kw)
        self.b = b
class N:
    def __new__(cls, *args, **kw):
        o = super().__new__(cls)
        o.made = len(kw)
        return o
    def __init__(self, v=1, w=2):
        self.v = v
        self.w = w
class Meta(type):
    def __call__(cls, *a, **k):
        o = super().__call__(*a, **k)
        o.meta = len(k)
        return o
class M(metaclass=Meta):
    def __init__(self, p, q=0):
        self.p = p
        self.q = q
class Bad:
    def __init__(self, x):
        return x
class Slow:
    def __init__(self, n, *, fail=False, scale=1):
        t = 0
        for j in range(n):
            t += j * scale
        self.t = t
        if fail and n % 4 == 0:
            raise ValueError(n)
def refused(f):
    try:
        f()
    except TypeError as e:
        return type(e).__name__
def deep(n):
    return P(x=n, y=1) if n == 0 else deep(n - 1)
keep = []
t = 0
for i in range(3000):
    a = P(i, y=2, z=[i])
    b = P(x=i)
    c = R(z=1, x=i) if i <= 2000 else R(x=i, k=3)
    d = Q(i, b=3, z=i)
    e = N(w=i)
    f = M(p=i, q=2)
    t += a.x + a.y + len(a.z) + b.y + c.z + d.b + d.z + e.w + e.made + f.q + f.meta
    try:
        t += Slow(i % 90, scale=2, fail=i % 3 == 0).t
    except ValueError as err:
        t += err.args[0]
    if i % 5 == 0:
        keep.append(a)
    if i % 500 == 0:
        print(refused(lambda: P(y=1)), refused(lambda: P(1, x=2)), refused(lambda: P(1, w=2)),
              refused(lambda: P(1, 2, 3, z=4)), refused(lambda: Bad(x=1)))
    if i == 1000:
        P.__init__.__defaults__ = (40,)
    if i == 2000:
        def other(self, x, k=9):
            self.x = x
            self.y = k
            self.z = 0
        R.__init__ = other
print(t, len(keep), deep(200).x)
for n in range(240, 262):
    try:
        deep(n)
    except RecursionError:
        pass
try:
    deep(2000)
except RecursionError as e:
    print(type(e).__name__)
)PY";

TEST(InstanceCalls, KeywordClassCallsMatchTheHost) { expect_matches_host(kKeywordClassCalls); }

TEST(InstanceCalls, KeywordClassCallsKeepChargesAndCollections) {
    const ChargeCase cases[] = {
        {{50'000'000, 64 << 20}, {0, 2481898, 4455476, 3, 0}},
        {{50'000'000, 1 << 20}, {0, 2491573, 779934, 56, 0}},
        {{50'000'000, 400 << 10}, {0, 2659748, 409598, 130, 119}},
        {{50'000'000, 200 << 10}, {137, 1093404, 204798, 250, 250}},
        {{30'011, 1 << 20}, {137, 27909, 264329, 1, 0}},
        {{300'017, 1 << 20}, {137, 297915, 392638, 7, 0}},
        {{700'001, 300 << 10}, {137, 697899, 307190, 23, 22}},
    };
    expect_recorded(kKeywordClassCalls, cases, [](const std::string& out) {
        EXPECT_TRUE(out.ends_with("20728509 600 0\nRecursionError\n")) << out;
    });
}

// Instances whose class defines __call__ called by native loops (sorted's and min's keys, map,
// filter, reduce): inherited methods with defaults and scopes of their own, *args, more values than
// the direct path holds, a __call__ replaced mid-sort, keys that raise or do not compare, and an
// instance that is not callable. The host's results, and the general call's charges, roots and
// collections, also where a limit stops the program mid-sort.
constexpr const char* kNativeInstanceCalls = R"PY(import functools
import operator
class Neg:
    def __call__(self, p):
        return -p[1]
class Pick:
    def __init__(self, k):
        self.k = k
    def __call__(self, p, extra=0):
        return [p[i] for i in (self.k,)][0] + extra
class Sub(Pick):
    pass
class Wide:
    def __call__(self, *vals):
        return len(vals)
class Many:
    def __call__(self, a, b, c, d, e, f, g, h):
        return a + h
def doubled(self, p):
    return p[0] * 2
seen = [0]
class Swapped:
    def __call__(self, p):
        seen[0] += 1
        if seen[0] == 40:
            Swapped.__call__ = doubled
        return p[1]
class Raising:
    def __call__(self, p):
        if p[1] == 77:
            raise KeyError(p[1])
        return p[0]
class Mixed:
    def __call__(self, p):
        return 's' if p[1] % 5 == 0 else p[0]
pairs = [((i * 7919) % 211, i) for i in range(300)]
t = 0
for r in range(6):
    t += sorted(pairs, key=operator.itemgetter(0))[r][1]
    t += sorted(pairs, key=operator.itemgetter(1, 0))[-1][0]
    t += sorted(pairs, key=Neg())[0][1] + min(pairs, key=Sub(0))[1] + max(pairs, key=Pick(1))[0]
    t += sum(map(Pick(0), pairs)) + len(list(filter(Neg(), pairs)))
    t += functools.reduce(lambda a, p: a + Pick(1)(p, 2), pairs, 0)
print(t)
print(sorted(pairs, key=Swapped())[:3], seen[0])
for bad in (Raising(), Mixed(), object()):
    try:
        sorted(pairs, key=bad)
    except (KeyError, TypeError) as e:
        print(type(e).__name__, e)
print(sum(map(Wide(), range(50), range(50))), list(map(Many(), *[range(2)] * 8)))
)PY";

TEST(InstanceCalls, CalledFromNativeLoopsMatchTheHost) { expect_matches_host(kNativeInstanceCalls); }

TEST(InstanceCalls, CalledFromNativeLoopsKeepChargesAndCollections) {
    const ChargeCase cases[] = {
        {{50'000'000, 64 << 20}, {0, 749017, 4591366, 3, 0}},
        {{50'000'000, 6 << 20}, {0, 760020, 2272550, 37, 0}},
        {{50'000'000, 4 << 20}, {0, 762418, 2272550, 56, 0}},
        {{100'003, 64 << 20}, {137, 98460, 2272550, 0, 0}},
        {{400'009, 5 << 20}, {137, 398466, 2272550, 23, 0}},
        {{700'001, 64 << 20}, {137, 698458, 4591366, 3, 0}},
        {{740'009, 4 << 20}, {137, 738466, 2272550, 55, 0}},
    };
    expect_recorded(kNativeInstanceCalls, cases, [](const std::string& out) { EXPECT_EQ(out.substr(0, 7), "467089\n"); });
}

}  // namespace
}  // namespace tw::py
