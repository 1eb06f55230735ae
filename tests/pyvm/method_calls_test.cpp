// Method loads whose bound method is called at once, and list.append calls: the results, the
// object identities, the collections and every charge are those of the general path, recorded
// here from it, with no limit and with memory limits that stop the program mid-loop.
#include <gtest/gtest.h>

#include <span>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kProgram = R"PY(class C:
    def __init__(self, i):
        self.i = i
base = id(C(0))
squares = [i * i for i in range(3000)]
objs = [C(i) for i in range(300)]
s = {C(i) for i in range(40)}
order = [x.i for x in s]
a = []
for i in range(2000):
    a.append([i] * (i % 5))
    a.append(C(i))
m = a.append
for i in range(500):
    m(str(i) * 4)
    list.append(a, i)
ids = [id(C(i)) - base for i in range(6)]
try:
    a.append()
except TypeError as e:
    print(e)
print(len(squares), squares[-1], len(a), order[:8], ids, len(objs))
)PY";

struct Recorded {
    std::uint64_t memory;  // the limit
    int status;
    std::uint64_t cpu, peak, young_collections, full_collections;
    const char* ids;  // the identities the program printed (none after a stop)
};

// Runs `program` under the case's memory limit and checks its status, charges and collections;
// what it printed.
std::string run_recorded(const char* program, const Recorded& c) {
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = c.memory, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, program);
    EXPECT_EQ(r.status, c.status) << r.err << r.message;
    EXPECT_EQ(r.cpu, c.cpu);
    EXPECT_EQ(machine.meter.memory_peak(), c.peak);
    EXPECT_EQ(in.heap.young_collections(), c.young_collections);
    EXPECT_EQ(in.heap.full_collections(), c.full_collections);
    return r.out;
}

struct CpuStop {
    std::uint64_t cpu, peak, young_collections;
};

// Runs `program` under each stop's CPU limit (1 MiB of memory) and checks that it stops there,
// having printed nothing, with the memory peak and young collections recorded.
void expect_cpu_stops(const char* program, std::span<const CpuStop> stops) {
    for (const CpuStop& c : stops) {
        Machine machine = Machine::build({.cpu = c.cpu, .memory = 1 << 20, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        ProgramRun r = run_program_on(machine, in, program);
        SCOPED_TRACE(c.cpu);
        EXPECT_EQ(r.status, 137) << r.err << r.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(machine.meter.memory_peak(), c.peak);
        EXPECT_EQ(in.heap.young_collections(), c.young_collections);
    }
}

TEST(MethodCalls, BoundMethodCallsKeepIdentitiesCollectionsAndCharges) {
    const Recorded cases[] = {
        {8 << 20, 0, 165636, 1321693, 3, 0, "[78528, 78560, 78592, 78624, 78656, 78688]"},
        {2 << 20, 0, 173215, 1305133, 7, 1, "[48, 76800, 76688, 76592, 76496, 76400]"},
        {700 << 10, 137, 112211, 716765, 6, 2, nullptr},
        {400 << 10, 137, 79822, 409597, 4, 1, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        const std::string out = run_recorded(kProgram, c);
        if (c.ids)
            EXPECT_EQ(out, std::string("list.append() expected 1..=1 positional arguments, got 0\n"
                                         "3000 8994001 5000 [0, 1, 2, 3, 4, 5, 6, 7] ") +
                                 c.ids + " 300\n");
        else
            EXPECT_EQ(out, "");
    }
}

// CPU limits that end the program inside the loops above, at every offset of the loop bodies
// against the slices: the memory peak and the collections up to the stop are the general path's.
TEST(MethodCalls, CpuStopsInsideAppendLoopsKeepMemoryCharges) {
    const CpuStop cases[] = {
        {5083, 63605, 0},   {20086, 239629, 0}, {20087, 239781, 0},  {20088, 239781, 0},
        {40084, 263037, 1}, {90084, 580517, 4}, {130086, 1021637, 5},
    };
    expect_cpu_stops(kProgram, cases);
}

// Dict and set entries added by stores, comprehensions and methods: the charges and collections
// of the general growth path, unlimited and under memory limits that stop the program.
TEST(MethodCalls, DictAndSetGrowthKeepCharges) {
    constexpr const char* kContainers = R"PY(d = {}
s = set()
for i in range(3000):
    d[i] = [i]
    d.setdefault(str(i % 300), i)
    s.add(i % 1700)
e = {k: str(k) for k in range(2500)}
f = {k * 3 for k in range(2500)}
print(len(d), len(s), len(e), len(f))
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 202619, 1518139, 5, 1, nullptr},
        {1 << 20, 137, 241963, 1048571, 23, 17, nullptr},
        {600 << 10, 137, 136671, 614395, 17, 15, nullptr},
        {300 << 10, 137, 58086, 307195, 13, 12, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kContainers, c), c.status == 0 ? "3300 1700 2500 2500\n" : "");
    }
}

// Builtins over generators (fed item by item by the generators' frames), instances made through
// __init__ with a method called on each, and nested dicts walked recursively: the charges and
// collections recorded from the general path, unlimited and under limits that stop the program
// inside its loops.
TEST(MethodCalls, GeneratorBuiltinsAndInstancesKeepCharges) {
    constexpr const char* kWalk = R"PY(class P:
    def __init__(self, x):
        self.x = x
    def m(self):
        return self.x + 1
def make(depth, ident):
    if depth == 0:
        return {'id': ident, 'name': 'leaf%d' % ident, 'tags': ['a', 'b'], 'v': ident * 1.5}
    return {'kids': [make(depth - 1, ident * 4 + w) for w in range(4)], 'depth': depth}
def walk(node):
    if isinstance(node, dict):
        return sum(walk(v) for v in node.values()) + 1
    if isinstance(node, list):
        return sum(walk(v) for v in node) + 1
    return 1
t = 0
for i in range(3000):
    t += P(i).m()
tree = make(4, 0)
print(t, walk(tree), all(x.x >= 0 for x in (P(i) for i in range(500))), max(len(k) for k in tree['kids']))
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 211556, 786139, 5, 0, nullptr},
        {1 << 20, 0, 211635, 545483, 10, 0, nullptr},
        {300 << 10, 0, 233117, 307187, 25, 20, nullptr},
        {120 << 10, 137, 111742, 122867, 19, 19, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kWalk, c), c.status == 0 ? "4501500 2047 True 2\n" : "");
    }
    const CpuStop stops[] = {{20011, 227931, 0}, {90017, 276483, 3}, {200023, 535555, 9}};
    expect_cpu_stops(kWalk, stops);
}

// Set comprehensions adding items the set already holds (ints, short strs) and items that need
// the general path (tuples): the charges and collections recorded from the general path,
// unlimited, under memory limits that collect often and under CPU limits that stop inside the
// comprehensions.
TEST(MethodCalls, SetComprehensionsOfHeldItemsKeepCharges) {
    constexpr const char* kSets = R"PY(s = {i % 97 for i in range(3000)}
t = {str(i % 40) for i in range(2000)}
u = {(i % 5, 1) for i in range(500)}
v = {i % 3 for i in [1, 4, 7, 2, 5.0, 2**70, 2**70 + 3]}
print(len(s), len(t), len(u), sorted(s)[:3], sorted(v, key=str))
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 104799, 524846, 1, 0, nullptr},
        {600 << 10, 0, 106532, 275454, 3, 0, nullptr},
        {100 << 10, 0, 113658, 102390, 10, 10, nullptr},
        {60 << 10, 0, 113732, 61438, 18, 18, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kSets, c), c.status == 0 ? "97 40 5 [0, 1, 2] [1, 2]\n" : "");
    }
    const CpuStop stops[] = {{7003, 74422, 0}, {20011, 197998, 0}, {30017, 262750, 1}};
    expect_cpu_stops(kSets, stops);
}

// Native methods of list loaded from instances of subclasses of list (method calls, bound methods
// kept, an instance holding attributes, a class with __getattribute__, a class binding the name
// later and an instance binding it itself): the results, identities, charges and collections
// recorded from the general path, unlimited and under memory and CPU limits that stop the loops
// (the last insert at 0 pays for the three items it moves).
TEST(MethodCalls, ListSubclassMethodLoadsKeepCharges) {
    constexpr const char* kSubclasses = R"PY(class OC(list):
    pass
class Tagged(list):
    def __init__(self):
        self.tag = 1
class Hooked(list):
    def __getattribute__(self, name):
        return list.__getattribute__(self, name)
base = id(OC())
def run(n):
    a, b, c = OC(), Tagged(), Hooked()
    t = 0
    for i in range(n):
        for x in (a, b, c):
            x.append([i])
            x.append(i * 2)
            f = x.pop
            t += f() + len(x.pop())
            x.extend((i, i))
            t += len(x) + x.count(i)
    return t, len(a), len(b), len(c)
r = run(300)
ids = [id(OC().append) - base for i in range(4)]
OC.append = lambda self, v: list.insert(self, 0, -v)
o = OC()
for i in range(4):
    o.append(i)
del OC.append
o.append(9)
o.append = len
print(r, ids, o, o.append(o))
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 379490, 596825, 2, 0, "[7632, 7696, 7760, 7824]"},
        {300 << 10, 0, 384604, 307169, 4, 3, "[15136, 15200, 15264, 15328]"},
        {120 << 10, 0, 390602, 122873, 17, 17, "[4224, 4160, 4096, 4032]"},
        {60 << 10, 137, 200561, 61433, 136, 136, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        const std::string out = run_recorded(kSubclasses, c);
        if (c.ids)
            EXPECT_EQ(out, std::string("(542700, 600, 600, 600) ") + c.ids + " [-3, -2, -1, 0, 9] 5\n");
        else
            EXPECT_EQ(out, "");
    }
    const CpuStop stops[] = {{20011, 191905, 0}, {60017, 263241, 1}, {60018, 263241, 1}, {100023, 314865, 2}, {200011, 325769, 3}, {300007, 325769, 3}};
    expect_cpu_stops(kSubclasses, stops);
}

// Functions of a native module loaded by calls (math.sqrt(x)), kept as values and missed: the
// results and the charges, peaks and collections recorded from the general lookup, unlimited and
// under memory and CPU limits that stop the loops.
TEST(MethodCalls, NativeModuleFunctionLoadsKeepCharges) {
    constexpr const char* kModule = R"PY(import math
def run(n):
    t = 0.0
    rows = []
    for i in range(n):
        f = math.floor
        t += math.sqrt(i) + f(i / 3) + math.hypot(i, 1.0) + math.pi
        rows.append([math.trunc(t)] * (i % 4))
    return t, len(rows)
r = run(3000)
try:
    math.nosuch
except AttributeError as e:
    print(e)
print(r, math.sqrt(16.0), [math.isqrt(x) for x in range(5, 9)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 171638, 525061, 1, 0, ""},
        {300 << 10, 137, 115889, 307189, 2, 1, nullptr},
        {100 << 10, 137, 49355, 102397, 10, 10, nullptr},
        {40 << 10, 137, 8559, 40933, 0, 0, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kModule, c), c.ids ? "module 'math' has no attribute 'nosuch'\n"
                                                     "(6115946.878901435, 3000) 4.0 [2, 2, 2, 2]\n"
                                                   : "");
    }
    const CpuStop stops[] = {{20011, 90189, 0}, {20012, 90189, 0}, {70003, 262941, 1}};
    expect_cpu_stops(kModule, stops);
}

// Methods loaded through super() and super(C, self), from classes one and two steps up the MRO,
// kept as bound methods, after the classes rebind them and past an instance attribute of the
// name: the results, identities, charges and collections recorded from the general lookup,
// unlimited and under memory and CPU limits that stop the loops.
TEST(MethodCalls, SuperMethodLoadsKeepCharges) {
    constexpr const char* kSuper = R"PY(class A:
    def f(self, x):
        return x + 1
    def g(self):
        return [10]
class B(A):
    def f(self, x):
        return super().f(x) * 2
    def g(self):
        return super().g() + super(B, self).g()
class C(B):
    def f(self, x):
        return super().f(x) + 3
    def h(self):
        m = super().f
        return m(1)
class D(A):
    def f(self, x):
        return super().f(x) - 1
base = id(object())
def run(n):
    t = 0
    objs = [B(), C(), D(), C()]
    for i in range(n):
        for o in objs:
            t += o.f(i) + len(o.g())
        t += objs[1].h()
    return t
r = [run(500)]
A.f = lambda self, x: x - 5
r.append(run(10))
def f2(self, x):
    return 7
B.f = f2
r.append(run(10))
c = C()
c.f = lambda x: 0
print(r, C.f(c, 1), c.f(3), [id(super(C, c).f) - base for i in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 185406, 568874, 5, 0, "[46240, 46192, 46144]"},
        {200 << 10, 0, 205211, 204786, 16, 16, "[12432, 12480, 12528]"},
        {60 << 10, 0, 209968, 61426, 152, 152, "[1824, 1968, -160]"},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        const std::string out = run_recorded(kSuper, c);
        if (c.ids)
            EXPECT_EQ(out, std::string("[884750, 5, 395] 10 0 ") + c.ids + "\n");
        else
            EXPECT_EQ(out, "");
    }
    const CpuStop stops[] = {{20011, 263426, 1}, {50017, 305938, 2}, {50018, 305938, 2}, {100023, 306506, 5}};
    expect_cpu_stops(kSuper, stops);
}

// Class methods loaded from their class, from a subclass and from a class with its own
// metaclass, kept as bound methods and after the classes rebind them: the results, charges and
// collections recorded from the general lookup, unlimited and under memory and CPU limits that
// stop the loops.
TEST(MethodCalls, ClassMethodLoadsKeepCharges) {
    constexpr const char* kClassMethods = R"PY(class S:
    def __init__(self, v):
        self.v = v
    @classmethod
    def stronger(cls, a, b):
        return a.v < b.v
    @classmethod
    def make(cls, v):
        return cls(v)
class T(S):
    pass
class M(type):
    pass
class U(S, metaclass=M):
    pass
def run(n):
    t = 0
    for i in range(n):
        a, b = S.make(i), T.make(i + 1)
        t += S.stronger(a, b) + T.stronger(b, a) + U.stronger(a, b)
        m = T.make
        t += m(i).v + len([S.make(i)])
    return t
r = [run(1000)]
S.stronger = classmethod(lambda cls, a, b: 5)
r.append(run(5))
T.stronger = staticmethod(lambda a, b: 7)
print(r, run(5), type(T.make(1)).__name__)
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 240091, 570913, 5, 0, ""},
        {200 << 10, 0, 253207, 204785, 16, 16, ""},
        {40 << 10, 137, 962, 40833, 2, 2, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kClassMethods, c), c.ids ? "[502500, 90] 100 T\n" : "");
    }
    const CpuStop stops[] = {{20011, 261377, 0}, {50017, 304745, 2}, {50018, 304745, 2}, {120023, 308401, 5}};
    expect_cpu_stops(kClassMethods, stops);
}

// Edits of a list subclass's instances through their bound methods called at once (pop at the
// front and the back, insert, remove of ints and of instances, append of instances and of the
// list itself, and the error of a missing item): the charges, peaks and collections recorded from
// the general path, unlimited, under memory limits that collect hundreds of times and under CPU
// limits that stop the loop.
TEST(MethodCalls, ListSubclassEditsKeepCharges) {
    constexpr const char* kEdits = R"PY(class Coll(list):
    pass
class Item:
    def __init__(self, v):
        self.v = v
def run(n):
    a, b, keep = Coll(), Coll(), []
    for i in range(n):
        it = Item(i)
        a.append(it)
        b.append(i)
        if i % 3 == 0:
            b.insert(0, i * 2)
        if i % 5 == 0:
            a.remove(it)
            b.remove(i)
        if len(a) > 40:
            keep.append(a.pop(0).v)
            b.pop()
        if i % 7 == 0:
            keep.append(b.pop(0))
        if i % 11 == 0:
            try:
                b.remove(-1)
            except ValueError:
                keep.append(-1)
            c = Coll([i])
            c.append(c)
            keep.append(len(c))
    return len(a), len(b), sum(keep)
print([run(400 + 100 * r) for r in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 259291, 625019, 3, 0, ""},
        {200 << 10, 0, 269318, 204797, 10, 10, ""},
        {90 << 10, 0, 274292, 92158, 38, 38, ""},
        {60 << 10, 0, 297878, 61439, 189, 189, ""},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kEdits, c),
                  c.ids ? "[(40, 116, 72065), (40, 135, 116686), (40, 154, 172055)]\n" : "");
    }
    const CpuStop stops[] = {{30011, 239772, 0}, {90017, 315898, 2}, {90018, 315898, 2}, {200023, 413172, 4}};
    expect_cpu_stops(kEdits, stops);
}

// A list's pop, insert and remove kept in locals and called in a loop (items of all kinds,
// indexes out of range at either end, a generator item and a missing index that the general call
// takes, remove among ints and among instances): the charges, peaks and collections recorded from
// the general path, unlimited, under memory limits that collect often and under CPU limits that
// stop the loop.
TEST(MethodCalls, KeptListEditMethodsKeepCharges) {
    constexpr const char* kKept = R"PY(class Item:
    def __init__(self, v):
        self.v = v
def gen():
    yield 1
def run(n):
    a, keep = [], []
    pop, insert, remove = a.pop, a.insert, a.remove
    ints = []
    drop = ints.remove
    for i in range(n):
        insert(i % 5 - 2, i)
        insert(len(a) // 2, Item(i))
        if i % 3 == 0:
            keep.append(pop(0) if i % 2 else pop())
        if i % 4 == 0 and i in a:
            remove(i)
        ints.append(i)
        if i % 6 == 0:
            drop(i - 3 if i > 3 else i)
        if i % 9 == 0:
            insert(0, gen())
            keep.append(pop(0 if i < 20 else i % 7 - 3) is not None)
            try:
                pop(10 ** 6)
            except IndexError:
                keep.append(-1)
        if len(a) > 60:
            pop(30)
            pop(-1)
    return len(a), len(ints), sum(x if isinstance(x, int) else 1 for x in keep)
print([run(300 + 100 * r) for r in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 234619, 525214, 1, 0, ""},
        {200 << 10, 0, 236793, 204780, 3, 3, ""},
        {90 << 10, 0, 237716, 92130, 10, 10, ""},
        {60 << 10, 137, 237792, 61440, 41, 41, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kKept, c),
                  c.ids ? "[(60, 250, 9505), (59, 333, 16380), (59, 416, 26802)]\n" : "");
    }
    const CpuStop stops[] = {{30011, 96196, 0}, {90017, 239058, 0}, {200023, 263536, 1}};
    expect_cpu_stops(kKept, stops);
}

// A list's extend by lists and tuples and its pop, insert and remove, called through their method
// form in a loop, beside the calls that take the general path (an empty or self extend, one by a
// generator, a str, a dict or a subclass's list, a subclass's own list, an index out of range, a
// missing item): the charges, peaks, collections and results recorded from the general path,
// unlimited, under memory limits that collect on most calls and under CPU limits that stop the
// loop.
TEST(MethodCalls, ListExtendAndEditsThroughTheMethodFormKeepCharges) {
    constexpr const char* kEdits = R"PY(class L(list):
    pass
def gen(i):
    yield i
def run(n):
    a, out = [], []
    pair, triple, sub = [1, 2], (3, 4, 5), L([6])
    for i in range(n):
        a.extend(pair)
        a.extend(triple if i % 2 else [i, str(i)])
        out.append(a.pop())
        a.insert(i % 7 - 3, i)
        if i % 5 == 0:
            a.extend([])
            a.extend(gen(i))
            a.extend('ab')
            a.extend({i: 0})
            a.extend(sub)
            sub.extend(pair)
            out.append(sub.pop(0))
        if i % 11 == 0:
            a.extend(a[:3])
            b = a[:2]
            b.extend(b)
            out.append(len(b))
        out.append(a.pop(i % 3))
        if i % 4 == 0 and i in a:
            a.remove(i)
        if len(a) > 80:
            del a[20:]
        try:
            a.pop(10 ** 6)
        except IndexError:
            out.append(-1)
    return len(a), len(sub), sum(x if isinstance(x, int) else len(x) for x in out)
print([run(200 + 100 * r) for r in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 239167, 525103, 1, 0, ""},
        {200 << 10, 0, 243230, 204793, 3, 3, ""},
        {90 << 10, 0, 244839, 92159, 10, 10, ""},
        {40 << 10, 137, 111139, 40957, 45, 45, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kEdits, c), c.ids ? "[(24, 41, 11711), (36, 61, 25799), (36, 81, 43673)]\n" : "");
    }
    const CpuStop stops[] = {{30011, 116621, 0}, {90017, 263081, 1}, {200023, 307201, 2}};
    expect_cpu_stops(kEdits, stops);
}

// `R.append(x)` of a local x (an int, a short and a long str, a generator, a local not yet bound)
// on a list and on a subclass's list, the load, push and call run at once: the charges, peaks,
// collections and results recorded from the call path, unlimited, under memory limits that
// collect on most appends and under CPU limits that stop the loop.
TEST(MethodCalls, AppendsOfLocalsKeepCharges) {
    constexpr const char* kAppends = R"PY(class L(list):
    pass
def gen():
    yield 1
def run(n):
    a, b, out = [], L(), []
    s = 'abc'
    for i in range(n):
        x = i * 3
        a.append(x)
        b.append(x)
        a.append(s)
        y = str(i) * 20
        a.append(y)
        g = gen()
        a.append(g)
        if i % 7 == 0:
            try:
                a.append(zz)
            except NameError:
                out.append(-1)
            zz = i
        out.append(len(a))
        if len(a) > 100:
            del a[:50]
    t = []
    for v in a:
        t.append(v)
    return len(a), len(b), sum(out), len(t)
print([run(300 + 100 * r) for r in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 121715, 525198, 1, 0, ""},
        {200 << 10, 0, 128048, 204761, 4, 4, ""},
        {90 << 10, 0, 130538, 92156, 13, 13, ""},
        {40 << 10, 137, 30072, 40960, 24, 24, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kAppends, c),
                  c.ids ? "[(92, 300, 23128, 92), (57, 400, 31178, 57), (71, 500, 39057, 71)]\n" : "");
    }
    const CpuStop stops[] = {{30011, 208084, 0}, {90017, 308025, 2}, {120011, 308025, 2}};
    expect_cpu_stops(kAppends, stops);
}

// Class methods and the methods super() finds called with values loaded from locals and from
// instances' own attributes (the bound methods mostly never built), beside calls that take the
// general path (defaults, a generator, a nested call, a missing attribute): the charges, peaks,
// collections and identities recorded from the general path, unlimited, under memory limits
// that collect on most calls and under CPU limits that stop the loop.
TEST(MethodCalls, BoundFunctionCallsWithLoadedValuesKeepCharges) {
    constexpr const char* kBound = R"PY(class V:
    def __init__(self, s):
        self.s = s
        self.link = self
class S:
    def __init__(self, v):
        self.v = v
        self.w = V(v)
    @classmethod
    def stronger(cls, a, b):
        return a < b
    @classmethod
    def weakest(cls, a, b):
        return b if cls.stronger(a.v, b.v) else a
    @classmethod
    def made(cls, v, extra=1):
        return [cls(v)] * extra
    @classmethod
    def count(cls, n):
        yield from range(n)
    @classmethod
    def depth(cls, n):
        return 0 if n == 0 else 1 + cls.depth(n - 1)
    def total(self, k):
        return self.v + k
class T(S):
    def __init__(self, v):
        super().__init__(v + 1)
        self.u = [v]
    def total(self, k):
        return super().total(self.w.link.s) + super(T, self).total(k) + len(self.u)
base = id(V(0))
def run(n):
    t = 0
    for i in range(n):
        a, b = S(i), T(i)
        t += S.stronger(a.v, b.w.s) + T.stronger(b.w.link.s, i) + a.stronger(a.v, 3)
        t += S.weakest(a, b).v + b.total(a.v) + len(S.made(i))
        t += sum(S.count(3)) + S.stronger(S.weakest(a, b).v, 2)
        try:
            S.stronger(a.nosuch, 1)
        except AttributeError:
            t += 1
    return t + S.depth(50)
r = run(300)
print(r, [id(V(i)) - base for i in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 150922, 569716, 3, 0, "[44736, 44768, 44800]"},
        {200 << 10, 0, 164891, 204792, 12, 12, "[5696, 5728, 5760]"},
        {60 << 10, 0, 168918, 61436, 100, 100, "[752, 784, 816]"},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kBound, c), std::string("227604 ") + c.ids + "\n");
    }
    const CpuStop stops[] = {{30011, 263800, 1}, {90017, 310500, 4}, {90018, 310500, 4}, {150023, 320328, 7}};
    expect_cpu_stops(kBound, stops);
}

// super().m(...) in methods along a diamond, its object never made when the method is a Python
// function called at once with loaded values, beside the calls that make it (a class method's
// super(), a method whose first argument was deleted): the charges, peaks, collections and
// identities recorded from the path that makes the super object, unlimited and under memory
// limits that collect between the calls.
TEST(MethodCalls, SuperCallsWithoutTheSuperObjectKeepCharges) {
    constexpr const char* kSuper = R"PY(class V:
    def __init__(self, s):
        self.s = s
class A:
    def __init__(self, v):
        self.v = v
    def f(self, a, b):
        return [self.v, a, b]
    @classmethod
    def c(cls, n):
        return n + 1
class B(A):
    def f(self, a, b):
        return super().f(a, self.v) + [b]
    @classmethod
    def c(cls, n):
        return super().c(n) * 2
class C(A):
    def f(self, a, b):
        return super().f(b, a)
class D(B, C):
    def __init__(self, v):
        super().__init__(v)
        self.w = V(v)
    def f(self, a, b):
        return super().f(a, self.w.s)
    def gone(self):
        del self
        return super().f(1, 2)
base = id(V(0))
t = 0
for i in range(400):
    d = D(i)
    t += len(d.f(i, 'x')) + len(B(i).f(1, 2)) + D.c(i) + d.c(1)
try:
    d.gone()
except RuntimeError as e:
    t += 1
print(t, [id(V(i)) - base for i in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 117789, 578855, 3, 0, "[31520, 31488, 31456]"},
        {400 << 10, 0, 117802, 320343, 6, 0, "[8576, 8608, 8640]"},
        {60 << 10, 0, 134859, 61439, 222, 222, "[-160, 224, 240]"},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kSuper, c), std::string("165201 ") + c.ids + "\n");
    }
}


// super().__init__() and other super() calls that reach a native method of object (its
// __init__, with arguments it refuses too, __setattr__ and __getattribute__), the super object
// and the bound method never made, beside those that reach a Python function and an exception's
// __init__: the charges, peaks, collections and identities recorded from the path that makes
// both, unlimited, under memory limits that collect between the calls and under CPU limits that
// stop inside them.
TEST(MethodCalls, SuperCallsOfNativeMethodsKeepCharges) {
    constexpr const char* kSuper = R"PY(class V:
    def __init__(self, s):
        super().__init__()
        self.s = s
class A:
    def __init__(self, x):
        super().__init__()
        self.x = [x]
class E(A):
    def __init__(self, x):
        try:
            super(A, self).__init__(x)
        except TypeError as e:
            self.err = str(e)
        super().__init__(x)
class S:
    def __setattr__(self, k, v):
        super().__setattr__(k, v * 2)
    def __init__(self, v):
        self.v = v
    def g(self, k):
        return super().__getattribute__(k)
class X(Exception):
    def __init__(self, m):
        super().__init__(m)
base = id(V(0))
t = 0
for i in range(300):
    t += A(i).x[0] + len(E(i).err) + S(i).g('v') + len(X(i).args)
print(t, [id(V(i)) - base for i in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 69828, 577483, 2, 0, "[12944, 13008, 13072]"},
        {200 << 10, 0, 77182, 204781, 7, 7, "[3440, 3376, 3312]"},
        {60 << 10, 0, 81994, 61420, 141, 141, "[608, 272, 208]"},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kSuper, c), std::string("156750 ") + c.ids + "\n");
    }
    const CpuStop stops[] = {{30011, 315502, 2}, {60017, 317283, 3}, {60018, 317283, 3}};
    expect_cpu_stops(kSuper, stops);
}


// super(C, obj).m(...) with C the method's class or a class above it, reaching Python functions
// and object's native __init__ and __setattr__, beside a list subclass's (which keeps the path
// that makes the super object): the charges, peaks, collections and identities recorded from
// the path that makes the super object and its bound method, unlimited, under a memory limit
// that collects between the calls and under CPU limits that stop inside them.
TEST(MethodCalls, SuperCallsWithClassAndReceiverKeepCharges) {
    constexpr const char* kSuper = R"PY(class V:
    def __init__(self, s):
        super(V, self).__init__()
        self.s = s
class A:
    def __init__(self, x):
        super(A, self).__init__()
        self.x = [x]
    def m(self, k):
        return k + 1
    def n(self, a, b, c):
        return a + b + c
class B(A):
    def __init__(self, x):
        super(B, self).__init__(x)
    def m(self, k):
        return super(B, self).m(k) * 2
    def n(self, a, b, c):
        return super(B, self).n(a, b, c)
class C(B):
    def m(self, k):
        return super(B, self).m(k) + super(C, self).m(k)
class L(list):
    def __init__(self, x):
        super(L, self).__init__(x)
class S:
    __slots__ = ('v',)
    def __init__(self, v):
        super(S, self).__setattr__('v', v)
base = id(V(0))
t = 0
for i in range(300):
    b, c = B(i), C(i)
    t += b.m(i) + c.m(i) + b.n(i, 1, 2) + len(L([i, i])) + S(i).v + b.x[0]
print(t, [id(V(i)) - base for i in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 103002, 602701, 2, 0, "[39680, 39744, 39808]"},
        {200 << 10, 0, 115164, 204789, 11, 11, "[8416, 8352, 8288]"},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kSuper, c), std::string("361800 ") + c.ids + "\n");
    }
    const CpuStop stops[] = {{30011, 276693, 1}, {60017, 341373, 3}, {60018, 341373, 3}};
    expect_cpu_stops(kSuper, stops);
}
// Class methods and static methods loaded through instances (`self.m(...)`), from two classes
// at one site, an instance attribute that shadows one, and class attributes replaced between
// the runs: the charges, peaks, collections and identities recorded from the general lookup,
// unlimited, under memory limits that collect between the calls or stop the loop, and under CPU
// limits that stop it.
TEST(MethodCalls, ClassAndStaticMethodsThroughInstancesKeepCharges) {
    constexpr const char* kThrough = R"PY(class A:
    k = 1
    def __init__(self, v):
        self.v = v
    @classmethod
    def m(cls, x):
        return x + cls.k
    @staticmethod
    def s(x):
        return x * 2
    @classmethod
    def make(cls, v):
        return cls([v] * (v % 4))
    @classmethod
    def bad(cls, x):
        return x.nope
    def run(self, n):
        t = 0
        keep = []
        for i in range(n):
            t += self.m(i) + self.s(i) + self.m(i & 7) + self.s(i + 1)
            o = self.make(i)
            keep.append(o)
            t += len(o.v)
        return t
class B(A):
    k = 2
base = id(A(0))
a, b = A(0), B(0)
r = [a.run(600), b.run(600)]
b.m = lambda x: 100
r.append(b.run(5))
del b.m
A.s = staticmethod(lambda x: -1)
r.append(b.run(5))
try:
    a.bad(1)
except AttributeError as e:
    r.append(str(e))
print(r, [id(A(i)) - base for i in range(3)])
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 154130, 781355, 2, 0, "[20976, 21040, 21136]"},
        {900 << 10, 0, 154228, 721875, 4, 0, "[52240, 52272, 52304]"},
        {400 << 10, 0, 159305, 409539, 5, 2, "[16880, 16832, 16672]"},
        {200 << 10, 137, 54095, 204787, 7, 7, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        const std::string out = run_recorded(kThrough, c);
        if (c.ids)
            EXPECT_EQ(out, std::string("[903900, 905100, 1056, 36, \"'int' object has no attribute 'nope'\"] ") +
                               c.ids + "\n");
        else
            EXPECT_EQ(out, "");
    }
    const CpuStop stops[] = {{30011, 263547, 1}, {80017, 420435, 2}, {80018, 420435, 2}, {120023, 592091, 3}};
    expect_cpu_stops(kThrough, stops);
}

// Native method calls whose arguments small-int operators work out after the load (dict.get,
// set.add of ints and of strs, made at once with the bound method unbuilt), beside those that
// fall back to the general call (a division by zero, a big int, a wrong count of arguments), and
// a Python method bound to the instance called with worked-out values: the charges, peaks and
// collections recorded from the general path, unlimited and under memory and CPU limits that
// stop the loops.
TEST(MethodCalls, CallsWithWorkedOutArgumentsKeepCharges) {
    constexpr const char* kWorked = R"PY(def run(n):
    d = {i: i for i in range(16)}
    s = set()
    keep = []
    t = 0
    for i in range(n):
        t += d.get(i & 15, 0) + d.get(i % 17, -1)
        s.add(i * 7 & 1023)
        s.add(str(i % 40))
        keep.append([i] * (i % 3))
        if i % 250 == 0:
            try:
                d.get(i // (i - i))
            except ZeroDivisionError:
                t += 1
            s.add(i * 10**20)
            try:
                s.add(i + 1, 2)
            except TypeError as e:
                keep.append(str(e))
    return t, len(s), len(keep)
class K:
    def __init__(self):
        self.v = 3
    def m(self, x):
        return x + self.v
    def go(self, n):
        t = 0
        for i in range(n):
            t += self.m(i + 1) + self.m(i * 2 - self.v)
        return t
print(run(1500), K().go(1500))
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 184294, 705613, 2, 0, ""},
        {800 << 10, 0, 184535, 491171, 4, 0, ""},
        {100 << 10, 137, 52011, 102394, 27, 27, nullptr},
        {50 << 10, 137, 17235, 51193, 16, 16, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kWorked, c), c.ids ? "(21710, 1069, 1506) 3378750\n" : "");
    }
    const CpuStop stops[] = {{20011, 225610, 0}, {40017, 262995, 1}, {40018, 262995, 1}, {150023, 491171, 4}};
    expect_cpu_stops(kWorked, stops);
}
// Methods of strs and bytes called with their loads, with positional values and with keywords,
// beside a method that raises, a method a str subclass replaces and a bound method called later:
// the results, the charges and the collections are the general path's, unlimited and under
// memory and CPU limits that stop the program mid-loop.
TEST(MethodCalls, BuiltinValueMethodsKeepCharges) {
    constexpr const char* kBuiltinMethods = R"PY(class S(str):
    def upper(self):
        return "<" + str.upper(self) + ">"
def run(n):
    lines = ["  Line %d of text  " % i for i in range(n)]
    t = sum([x.strip().lower().startswith("line 1") for x in lines])
    keep = []
    sub = S("ab")
    later = lines[0].split
    for i in range(n):
        s = lines[i]
        t += len(s.split()) + len(s.split(sep=" ", maxsplit=2)) + len(s.replace("e", "E"))
        t += len(s.encode(errors="strict").decode()) + s.find("of") + s.isdigit()
        keep.append(",".join([s, sub.upper(), sub.lower()]))
        t += len(later(" "))
        try:
            s.index("missing")
        except ValueError:
            t += 1
        try:
            s.split(separator=" ")
        except TypeError:
            t += 2
    return t, len(keep), keep[-1]
print(run(1200))
)PY";
    const Recorded cases[] = {
        {8 << 20, 0, 572248, 848488, 10, 0, ""},
        {600 << 10, 0, 574293, 609352, 21, 0, ""},
        {200 << 10, 137, 70400, 204795, 7, 7, nullptr},
    };
    for (const Recorded& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(run_recorded(kBuiltinMethods, c), c.ids ? "(83381, 1200, '  Line 1199 of text  ,<AB>,ab')\n" : "");
    }
    const CpuStop stops[] = {{20000, 218880, 0}, {60001, 372908, 2}, {150002, 457535, 6}};
    expect_cpu_stops(kBuiltinMethods, stops);
}
}  // namespace
}  // namespace tw::py
