// Slices of plain lists and tuples, slice assignment from lists and tuples, subset tests of
// sets of ints, min()/max() and sum() of int containers and len() of dicts and sets, answered in
// place: the results CPython gives,
// and the charges, collections and stop points of the general paths they stand for.
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// Every bound shape: omitted, negative, past the end, reversed, stepped, of as many items as a
// short list slice (or join) gathers and one more; assignments that grow, shrink and alias the
// list, and an extended slice of the wrong size.
TEST(SlicesAndSets, SlicesMatchTheHost) {
    expect_matches_host(R"PY(a = list(range(10))
t = tuple(range(7))
big = 10 ** 30
print(a[:3], a[7:], a[-3:], a[-100:2], a[3:1], a[::-1], a[8:2:-2], a[::3], a[5::-1], a[:big], a[-big::4])
print(t[1:4], t[::-2], t[10:], t[-2::-1], t[True:], type(t[:2]).__name__, type(a[:2]).__name__)
w = list(range(70))
print([(len(x), x[0], x[-1]) for x in (w[:64], w[:65], w[63::-1], w[64::-1], w[::-1], w[::2], w[-65:])])
print([(len(x), x[0], x[-1]) for x in (w[:30] + w[36:], w[:30] + w[35:], w[:32] + w[:32], [] + w[6:], w[5:] + [])])
b = a[:]
b[:3] = b[2::-1]; b[8:] = (1, 2, 3); b[1:2] = []; b[0:0] = b; b[::4] = [0] * len(b[::4]); b[2:4] = (c for c in 'xyz')
print(b)
for bad in ["a[::0]", "a[1:2:0] = []", "a[::2] = [1]", "a['x':]", "t[:1.5]"]:
    try:
        exec(bad)
    except (ValueError, TypeError) as e:
        print(type(e).__name__, e)
)PY");
}

// Subsets by bits and by ==, strict and not, with sets, frozensets and mixed elements; min and
// max of ints in sets, lists and tuples next to those of other items.
TEST(SlicesAndSets, SubsetsAndExtremesMatchTheHost) {
    expect_matches_host(R"PY(fs = frozenset(range(0, 40, 3))
s = {3, 6, 9}
print(s <= fs, s < fs, fs >= s, fs > s, fs <= fs, fs < fs, {1} <= fs, set() <= s, set() < set())
print({3, 6.0} <= fs, {3, 'x'} <= fs, {2 ** 62, 3} <= {3, 2 ** 62}, frozenset({True}) <= {1}, {-1, -2} <= {-2, -1, 0})
print(min(s), max(fs), min([5, -3, 7]), max((1, 9, 9)), min([2, 1.5]), max(['b', 'a']), min({7}), max([True, 0]))
class S(set):
    def __le__(self, other):
        return 'own'
print(sorted(fs - s)[:3], sorted(s & fs), len(s | fs), sorted(s ^ {3, 100}), S([1]) <= fs, {1, 2} - S([1]))
try:
    fs < [1]
except TypeError as e:
    print(e)
)PY");
}

// The same charges and stop points as the general paths: one program over all of them, run to
// its end and stopped by CPU and by memory part of the way.
TEST(SlicesAndSets, KeepChargesAndStopPoints) {
    const char* program = R"PY(acc = 0
a = list(range(40))
t = tuple(range(30))
fs = frozenset(range(0, 60, 3))
for i in range(60):
    k = i % 9
    a[:k + 1] = a[k::-1]
    b = a[2:30:3] + list(t[::-2]) + a[-5:] + list(t[k:k + 4])
    a[k:k + 2] = t[1:5]
    a[k:k + 3] = (i,)
    small = frozenset(b[:4])
    s2 = set(range(k, 40, 2))
    acc += (small <= fs) + (fs >= small) + (small < s2) + (s2 > small) + (fs <= fs)
    acc += min(s2) + max(fs) + min(b) + max(t) + min(a[:3]) + max([i, -i, 3])
print(acc, a[:10])
)PY";
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 46829, 644133, 0, 0},
        {50'000'000, 300 << 10, 0, 48611, 271917, 2, 0},
        {50'000'000, 150 << 10, 0, 50869, 153565, 4, 4},
        {50'000'000, 100 << 10, 137, 37239, 102397, 4, 4},
        {20'011, 64 << 20, 137, 19523, 271877, 0, 0},
        {35'017, 64 << 20, 137, 34529, 475141, 0, 0},
    };
    expect_recorded_charges(program, "7505 [4, 58, 56, 55, 57, 59, 4, 51, 53, 4]\n", kCases);
}

// The results of set operators used as tables afterwards: lookups, adds past the room they were
// built with, removals and re-adds, for results small enough to live in the record and larger.
TEST(SlicesAndSets, OperatorResultsWorkAsTables) {
    expect_matches_host(R"PY(for n in (3, 5, 40):
    a = frozenset(range(n)) | {'s', -1}
    b = set(range(1, 2 * n, 2)) | {-2}
    for r in (a - b, a & b, a ^ b, b - a, b & a, b ^ a, a | b):
        r = set(r)
        print(len(r), sorted(map(str, r))[:6], 1 in r, -1 in r, -2 in r, 's' in r, n in r)
        r.add(-1); r.add(1000); r.discard(1); r.discard('s'); r.add(1); r |= {-2, 2000}
        print(len(r), sorted(map(str, r))[-4:], 1 in r, 's' in r, -2 in r, r == set(list(r)), r <= a | b | {1000, 2000})
)PY");
}

// Augmented assignment changes a mutable container itself, so every name bound to it (a second
// name, an attribute, a dict entry) sees the change; a frozenset, a tuple and a str get a new
// object, and an operand the operator refuses names the in-place operator.
TEST(SlicesAndSets, AugmentedAssignmentKeepsTheContainer) {
    expect_matches_host(R"PY(class Holder:
    def __init__(self):
        self.tags = {'a'}
h = Holder()
alias = h.tags
h.tags |= {'b'}
d = {'k': {1, 2, 3}}
seen = d['k']
d['k'] -= {1}
d['k'] &= {2, 3, 9}
d['k'] ^= {3, 4}
print(sorted(alias), alias is h.tags, sorted(seen), seen is d['k'])
m = {'x': 1}
m2 = m
m |= {'y': 2}
m |= [('z', 3)]
print(m2, m is m2)
ba = bytearray(b'ab')
bb = ba
ba += b'cd'
ba *= 2
print(bb, ba is bb)
f = frozenset({1})
g = f
f |= {2}
t = (1,)
u = t
t += (2,)
print(sorted(g), sorted(f), f is g, u, t)
for bad in ('s = {1}; s |= [2]', 'm = {}; m |= 5', 'b = bytearray(); b += 1'):
    try:
        exec(bad)
    except TypeError as e:
        print(type(e).__name__)
class Tags(set):
    pass
class Own(set):
    def __ior__(self, other):
        return 'own'
tags = Tags({1, 2})
kept = tags
tags |= {3}
tags -= {1}
own = Own({1})
own |= {2}
print(type(kept).__name__, sorted(kept), tags is kept, own)
)PY");
}

// Operators of a class derived from set, frozenset or dict without methods of its own: the
// base's operator answers, with the left operand first.
TEST(SlicesAndSets, SubclassOperandsUseTheBaseOperator) {
    expect_matches_host(R"PY(class T(set):
    pass
class F(frozenset):
    pass
class D(dict):
    pass
print(sorted(T([1, 2]) - {1}), sorted(T([1, 2]) - T([2])), sorted(F([1, 2]) - {1}), type(F([1]) - {1}).__name__)
print(sorted(T([1]) | {2}), sorted(T([1, 2]) & {2}), sorted(T([1]) ^ {1, 2}), sorted({1, 2} - T([1])))
print(D(a=1) | {'b': 2}, type(D(a=1) | {'b': 2}).__name__)
)PY");
}

// Set operators and comparisons with ints, floats and strs, a subclass's own comparison and a
// refused one, stopped by CPU and by memory part of the way.
TEST(SlicesAndSets, SetOperatorsKeepChargesAndStopPoints) {
    const char* program = R"PY(class S(set):
    def __le__(self, other):
        return 'own'
acc = 0
free = frozenset(range(50))
words = {'a', 'bb', 'ccc'}
pieces = [frozenset(range(j, j + 5)) for j in range(0, 45, 3)] + [frozenset({1.5, 2}), frozenset({'a', 3})]
for i in range(40):
    for p in pieces:
        if p <= free:
            n = free - p
            acc += min(n) + len(n & pieces[i % 15]) + len(p | words) + len(p ^ free)
        acc += (p < free) + (free > p) + (p >= free) + (words <= {'a', 'bb', 'ccc', i})
    free = free - {i % 50}
    try:
        free < [1]
    except TypeError as e:
        acc += 1
    acc += len(S([1]) <= free) + len(str({1, 2} - S([1])))
print(acc)
)PY";
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 162383, 2757621, 0, 0},
        {50'000'000, 150 << 10, 0, 168759, 153583, 21, 21},
        {50'000'000, 70 << 10, 0, 172416, 71652, 65, 65},
        {60'013, 64 << 20, 137, 59348, 1103261, 0, 0},
        {140'009, 64 << 20, 137, 139344, 2446596, 0, 0},
    };
    expect_recorded_charges(program, "20002\n", kCases);
}

// `-` and `&` with an operand of few elements, which the receiver answers: hashes shared by
// ints (-1 and -2), with a float, a str or a tuple, big ints whose hashes wrap, receivers with
// holes, and a table whose probe path passes one cell twice.
TEST(SlicesAndSets, FewElementOperandsMatchTheHost) {
    expect_matches_host(R"PY(own9 = frozenset([37, 11, 12, 36, 4, 6, 34, 27, 29])
mixed = frozenset(list(range(-3, 20)) + ['a', 3.5, (1, 2), 2 ** 61 - 1, 2 ** 62])
holes = set(range(30))
holes -= {1, 5, 9, 12}
key = lambda v: repr(int(v)) if isinstance(v, float) and v.is_integer() else repr(v)
for s in (own9, mixed, set(mixed), holes):
    for o in ({8, 11, 34, 26, 2}, frozenset([-1, -2, 7]), {3.0, 4}, {'a', 5}, {(1, 2), 9}, set(), {0, 2 ** 62, 1, -1}):
        d, n = s - o, s & o
        print(type(d).__name__, len(d), len(n), sorted(map(key, d)), sorted(map(key, n)))
)PY");
}

// The same over many rounds, with subset tests after a loop over a set, stopped by CPU and by
// memory part of the way: the charges, collections and stop points of the receiver's lookups.
TEST(SlicesAndSets, FewElementOperandsKeepChargesAndStopPoints) {
    const char* program = R"PY(acc = 0
free = frozenset(range(50))
own9 = frozenset([37, 11, 12, 36, 4, 6, 34, 27, 29])
mixed = frozenset(list(range(-3, 20)) + ['a', 3.5, (1, 2)])
others = [frozenset([8, 11, 34, 26, 2]), frozenset([-1, -2, 7]), frozenset([3.0, 4]), frozenset(['a', 5]),
          frozenset([(1, 2), 9]), frozenset(), frozenset(range(0, 40, 2))]
for i in range(30):
    for o in others:
        for s in (free, own9, mixed, set(mixed)):
            d, n = s - o, s & o
            acc += len(d) + 3 * len(n) + sum(v for v in n if type(v) is int)
            acc += (o <= s) + (s >= o) + (o < s)
    for c in own9:
        acc += c
    acc += (own9 <= free) + (free > own9)
    free = free - {i % 50}
print(acc)
)PY";
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 208238, 3752742, 0, 0},
        {50'000'000, 150 << 10, 0, 222469, 153598, 27, 27},
        {50'000'000, 60 << 10, 0, 224618, 61438, 86, 86},
        {40'009, 64 << 20, 137, 39313, 703702, 0, 0},
        {150'011, 64 << 20, 137, 149315, 2684246, 0, 0},
    };
    expect_recorded_charges(program, "55257\n", kCases);
}

// Loops, min() and iter() over sets of ints alone and of ints mixed with texts, floats, tuples and
// instances; snapshots of every size taken while the storage of freed ones is reused, and
// iterators kept across collections and read after them.
TEST(SlicesAndSets, SetSnapshotsMatchTheHost) {
    expect_matches_host(R"PY(class K:
    def __init__(self, v): self.v = v
    def __hash__(self): return hash(self.v)
    def __eq__(self, o): return isinstance(o, K) and o.v == self.v
    def __repr__(self): return f'K({self.v})'
long = 'x' * 40
for s in (set(), {7}, set(range(-5, 30)), frozenset(range(0, 100, 7)), {1, 'a', long, (2, 3), 2.5},
          frozenset({True, 2, None}), {K(1), 1, K(2)}, {2 ** 62, -2 ** 63, 0}):
    print(sorted(map(repr, s)), sum(1 for _ in s), [x for x in s if x == 1])
total = 0
for i in range(2000):
    fs = frozenset(range(i % 37))
    for x in fs:
        total += x
    total += min(fs) if fs else -1
    total += len(list(iter({i, 'k', i + 1, long})))
kept = [iter(frozenset(range(k))) for k in range(40)]
churn = [frozenset(range(60)) for _ in range(1500)]
print(total, [next(it, None) for it in kept[:6]], sum(sum(it) for it in kept), len(churn))
)PY");
}

// Slice stores that grow, shrink and alias the list, from a generator and an extended slice,
// under memory limits tight enough that collections run inside the stores.
TEST(SlicesAndSets, SliceStoresKeepChargesUnderTightMemory) {
    const char* program = R"PY(acc = 0
a = list(range(30))
t = tuple(range(20))
for i in range(80):
    k = i % 7
    a[:k + 1] = a[k::-1]
    a[k:k + 2] = a
    del a[30:]
    a[1:3] = (x * 2 for x in range(3))
    a[::3] = t[:len(a[::3])]
    a[k:k + 4] = [i] * 2
    a[k:k] = t[1:3]
    b = a[:]
    b[2:5] = b[::-1][:3]
    try:
        a[::2] = [1]
    except ValueError as e:
        acc += len(str(e))
    acc += sum(a) + sum(b) + len(a)
print(acc, a[:8])
)PY";
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 5000, 137, 1218, 4994, 8, 8},
        {50'000'000, 6000, 0, 76075, 5979, 443, 443},
        {50'000'000, 7000, 0, 72820, 6994, 239, 239},
        {50'000'000, 10000, 0, 70458, 9997, 106, 106},
        {50'000'000, 11000, 0, 70260, 10997, 91, 91},
        {40'009, 10000, 137, 39577, 9997, 60, 60},
    };
    expect_recorded_charges(program, "54375 [0, 0, 1, 2, 79, 79, 2, 78]\n", kCases);
}

// Inside a function: slices read and stored at once (lists, tuples, bool and None bounds, an
// extended store of the right and of the wrong size), list.pop and list.insert called bound and
// as methods, and set operators and orders next to them; the results CPython gives, and the
// charges and stop points of the general paths under limits that collect inside them.
constexpr const char* kLoopProgram = R"PY(def work(n):
    perm = list(range(9))
    t = tuple(range(12))
    ins, pop = perm.insert, perm.pop
    acc, keep, q = 0, [], []
    free = frozenset(range(40))
    for i in range(n):
        k = i % 8
        perm[:k + 1] = perm[k::-1]
        b = perm[:]
        b[::2] = perm[1::2] + [i]
        perm[True:3] = perm[1:3]
        c = t[1:-1:2] + t[::-1][:3]
        ins(k, pop(0))
        perm.insert(-2, perm.pop())
        q.insert(0, [i]); q.insert(99, i)
        if len(q) > 12:
            q.pop(3); q.pop()
        p = frozenset(b[:4])
        if p <= free:
            acc += min(free - p) + len(p & free) + (free > p)
        acc += b[0] + len(c) + perm[-1]
        if i % 25 == 0:
            keep.append(b[k:])
        for bad in (lambda: perm.pop(99), lambda: perm.__setitem__(slice(None, None, 2), [1])):
            try:
                bad()
            except (IndexError, ValueError) as e:
                acc += len(str(e))
    return acc, perm, len(keep), len(q), q[:3]
print(work(150))
)PY";

TEST(SlicesAndSets, LoopsInFunctionsMatchTheHost) { expect_matches_host(kLoopProgram); }

// Stores and reads whose step is the widest either way, or whose bounds lie far outside the
// list, stored with the right number of items and with one too many or too few.
TEST(SlicesAndSets, ExtremeStepsAndBoundsInFunctionsMatchTheHost) {
    expect_matches_host(R"PY(def work():
    out = []
    lo, hi = -(2 ** 63), 2 ** 63 - 1
    for n in (0, 1, 5):
        for a, b, c in ((None, None, lo), (None, None, hi), (hi, lo, -1), (lo, hi, 2), (-1, lo, lo),
                        (n, -n - 9, -3), (True, None, False or 1), (-n, None, hi)):
            x = list(range(n))
            want = len(x[a:b:c])
            for extra in (0, 1, -1):
                y = list(range(10, 10 + n))
                try:
                    y[a:b:c] = list(range(100, 100 + max(0, want + extra)))
                    out.append(y)
                except ValueError as e:
                    out.append(str(e))
            out.append(x[a:b:c])
    return out
print(work())
)PY");
}

TEST(SlicesAndSets, LoopsInFunctionsKeepChargesAndStopPoints) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 98794, 1686087, 0, 0},
        {50'000'000, 60 << 10, 0, 113081, 61423, 37, 37},
        {50'000'000, 30 << 10, 0, 119432, 30267, 149, 149},
        {50'000'000, 26 << 10, 137, 41764, 26619, 54, 54},
        {20'011, 64 << 20, 137, 19003, 336079, 0, 0},
        {41'017, 40 << 10, 137, 40009, 40815, 25, 25},
    };
    expect_recorded_charges(kLoopProgram, "(15851, [4, 2, 0, 1, 3, 5, 6, 7, 8], 6, 12, [[149], [148], [147]])\n", kCases);
}

// Inside a function: slices of bytes, bytearrays and str read at once (stepped, reversed,
// empty, past the end; short results and long ones, an ASCII str and one that is not); the
// results CPython gives, and the charges and stop points of the general paths under limits that
// collect inside them.
constexpr const char* kTextLoopProgram = R"PY(def work(n):
    b = bytes(range(48)) * 3
    ba = bytearray(b"abcdefghijklmnopqrstuvwxyz0123456789")
    s = "the quick brown fox jumps over the lazy dog" * 2
    u = "pi\u00e9ce caf\u00e9"
    acc, keep = 0, []
    for i in range(n):
        k = i % 9
        x, y, z = b[k:k + 1], b[k::3], ba[-k - 5:]
        w, v, t = s[k:k + 20], s[::-1][:4], s[k:k + 3]
        q = u[1:4] + u[k:] + b[50:2].decode() + s[True:None:-1]
        acc += len(x) + y[0] + len(z) + len(w) + ord(v[0]) + len(t) + len(q) + x[0]
        if i % 40 == 0:
            keep.append((w, y[:], z))
    return acc, keep[-1], len(keep), type(z).__name__
print(work(300))
)PY";

TEST(SlicesAndSets, TextSlicesInFunctionsMatchTheHost) { expect_matches_host(kTextLoopProgram); }

TEST(SlicesAndSets, TextSlicesInFunctionsKeepChargesAndStopPoints) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 107670, 859040, 0, 0},
        {50'000'000, 40 << 10, 0, 120681, 40959, 26, 26},
        {50'000'000, 26 << 10, 0, 121884, 26614, 49, 49},
        {50'000'000, 15 << 10, 0, 125536, 15360, 143, 143},
        {60'013, 64 << 20, 137, 59372, 476168, 0, 0},
        {80'021, 40 << 10, 137, 79380, 40959, 17, 17},
    };
    expect_recorded_charges(
        kTextLoopProgram,
        "(46482, ('he quick brown fox j', b'\\x01\\x04\\x07\\n\\r\\x10\\x13\\x16\\x19\\x1c\\x1f\"%(+.\\x01\\x04\\x07\\n\\r\\x10\\x13\\x16\\x19\\x1c\\x1f\"%(+.\\x01\\x04\\x07\\n\\r\\x10\\x13\\x16\\x19\\x1c\\x1f\"%(+.', bytearray(b'456789')), 8, 'bytearray')\n",
        kCases);
}

// sum() of lists, tuples, sets and frozensets of ints, bools and floats, and of those whose total
// leaves 64 bits or meets a complex or an item `+` refuses, with and without start values;
// len() of plain dicts, sets and frozensets next to subclasses with their own __len__.
const char* const kSumLenProgram = R"PY(import collections
class L(list):
    def __iter__(self):
        return iter([100])
class S(set):
    def __len__(self):
        return 99
big = list(range(20000))
halves = [k * 0.5 for k in range(8000)]
parts = [big, tuple(big), halves, [1, 0.25, True] * 2000, set(range(3000)), frozenset(range(-5, 5)), [True, False] * 500, [2**62, 2**62, 1],
         [-2**63, -1, 1], [1, 2.5, 3], [0.1] * 10, L([4, 5]), [], (), [1j, 2], [[1], [2]]]
acc = []
dd = collections.defaultdict(int)
grow = set()
for i in range(3):
    for p in parts:
        for start in (None, i, True, 0.5, []):
            try:
                acc.append(sum(p) if start is None else sum(p, start))
            except TypeError as e:
                acc.append(str(e))
    dd[i] += 1
    grow.add(i)
    grow.discard(i - 1)
    acc.append([len(x) for x in (set(), {1, 2}, frozenset(range(9)), {}, {1: 2}, dd, grow, S(), L([1]))])
print(acc[:12], acc[-20:], len(acc))
)PY";

const char* const kSumLenOut = R"OUT([199990000, 199990000, 199990001, 199990000.5, 'can only concatenate list (not "int") to list', 199990000, 199990000, 199990001, 199990000.5, 'can only concatenate list (not "int") to list', 15998000.0, 15998000.0] [2, True, 0.5, [], 0, 2, True, 0.5, [], (2+1j), (4+1j), (3+1j), (2.5+1j), 'can only concatenate list (not "complex") to list', "unsupported operand type(s) for +: 'int' and 'list'", "unsupported operand type(s) for +: 'int' and 'list'", "unsupported operand type(s) for +: 'bool' and 'list'", "unsupported operand type(s) for +: 'float' and 'list'", [1, 2], [0, 2, 9, 0, 1, 3, 1, 99, 1]] 243
)OUT";

TEST(SlicesAndSets, SumsAndLensMatchTheHost) { expect_matches_host(kSumLenProgram); }

// Stopped by CPU part of the way through long sums, and run under tight memory.
TEST(SlicesAndSets, SumsAndLensKeepChargesAndStopPoints) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 988169, 4265051, 0, 0},
        {50'000'000, 2600 << 10, 0, 998971, 2508190, 19, 1},
        {50'000'000, 1'949'850, 137, 485122, 1928308, 18, 5},
        {30'011, 64 << 20, 137, 29076, 1923060, 0, 0},
        {60'013, 64 << 20, 137, 59078, 1923060, 0, 0},
        {150'017, 2200 << 10, 137, 149082, 1923060, 7, 0},
        {400'009, 64 << 20, 137, 399074, 2898663, 0, 0},
    };
    expect_recorded_charges(kSumLenProgram, kSumLenOut, kCases);
}

// Inside functions: ranges halved recursively as a balanced tree is built from them (items,
// slices and len() of ranges of both step signs), slices with every bound shape, and the errors
// of bad indexes and bounds; the results CPython gives, and the charges, collections and stop
// points of the general paths under limits that stop and collect inside the recursion.
constexpr const char* kRangeTreeProgram = R"PY(def tree(r):
    n = len(r)
    if n == 0:
        return None
    i = n // 2
    return (tree(r[:i]), r[i], tree(r[i + 1:]))

def walk(t, out):
    if t:
        walk(t[0], out)
        out.append(t[1])
        walk(t[2], out)
    return out

def shapes(r):
    acc = []
    for a in (None, -9, -1, 0, 2, 40):
        for b in (None, -30, -2, 1, 5, 40):
            acc.append([(len(x), sum(x), x[-1] if x else None) for x in (r[a:b], r[a:b:3], r[b:a:-1], r[a:b:-2])])
    return acc

def bad(r):
    out = []
    for f in (lambda: r[len(r)], lambda: r[-len(r) - 1], lambda: r[1.0], lambda: r[::0], lambda: r[:"x"]):
        try:
            out.append(f())
        except (IndexError, TypeError, ValueError) as e:
            out.append(type(e).__name__)
    return out

keep = []
for k in range(6):
    r = range(k, 300 * (k + 1), k + 1) if k % 2 else range(300 * k + 7, -5, -(k + 2))
    t = tree(r)
    keep.append(walk(t, []) == list(r))
    keep.append(shapes(r)[k * 5])
print(keep, bad(range(3, 40, 4)), len(shapes(range(50))))
)PY";

const char* const kRangeTreeOut =
    "[True, [(6, 12, -3), (2, 8, 1), (6, 12, 7), (3, 3, 5)], True, [(40, 1600, 79), (14, 560, 79), (41, "
    "1681, 1), (130, 44330, 83)], True, [(0, 0, None), (0, 0, None), (0, 0, None), (70, 21490, 583)], "
    "True, [(0, 0, None), (0, 0, None), (0, 0, None), (149, 90443, 15)], True, [(200, 122000, 13), (67, "
    "41071, 19), (200, 120800, 1201), (0, 0, None)], True, [(268, 219224, 1619), (90, 73620, 1619), "
    "(268, 220832, 23), (0, 0, None)]] ['IndexError', 'IndexError', 'TypeError', 'ValueError', "
    "'TypeError'] 36\n";

TEST(SlicesAndSets, RangeTreesMatchTheHost) { expect_matches_host(kRangeTreeProgram); }

// A range's slice keeps the adjusted stop bound's item as its stop, as CPython does: its repr
// (range(10)[5:2] is range(5, 2), range(1, 81, 2)[::3] is range(1, 81, 6)), whether the slice is
// written in place or made first.
TEST(SlicesAndSets, RangeSlicesKeepTheirStop) {
    expect_matches_host(R"PY(def shapes(r):
    out = []
    for a in (None, -9, -1, 0, 2, 40):
        for b in (None, -30, -2, 1, 5, 40):
            for c in (None, 1, 3, -1, -2):
                out.append(repr(r[a:b:c]))
                out.append(repr(r[slice(a, b, c)]))
    return out

for r in (range(10), range(1, 81, 2), range(10, 0, -3), range(31, 0, -4), range(5, 5), range(-7, 9, 5)):
    print(shapes(r))
print(range(1, 81, 2)[::3], range(0, 10)[5:2], range(10, 0, -3)[5:2])
)PY");
}

// A range may hold more items than the largest index (len() refuses it): its items and slices are
// counted against all of them, read in place or through a loop's subscript, by keys of up to 64
// bits of magnitude.
TEST(SlicesAndSets, RangesPastTheLargestIndex) {
    expect_matches_host(R"PY(def items(r, keys):
    out = []
    for k in keys:
        out.append(r[k])
    return out

up, down = range(-2**63, 2**63 - 1), range(2**63 - 1, -2**63, -1)
keys = (0, 1, -1, -2, 2**62, -2**62, 2**63 - 1, -2**63, True, 2**63, 2**64 - 2, -2**63 - 1, -(2**64 - 1))
print(items(up, keys), items(down, keys), up[-1], down[-1], hash(up), hash(down))
print(up[-5:], up[:3], up[5:-5:3], up[-10:-2], up[10:2:-1], up[-3:-9:-2])
print(down[-3:], down[3:8], down[-4:-1:2], down[2**62:2**62 + 3])
for r in (up, down):
    for bad in (lambda: len(r), lambda: r[2**64 - 1], lambda: r[-2**64], lambda: r[2**65], lambda: r['x']):
        try:
            bad()
        except Exception as e:
            print(type(e).__name__, e)
)PY");
}

TEST(SlicesAndSets, RangeTreesKeepChargesAndStopPoints) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 206847, 2251014, 0, 0},  {50'000'000, 2600 << 10, 0, 220715, 583342, 8, 0},
        {50'000'000, 520 << 10, 0, 223986, 532426, 8, 1}, {60'011, 64 << 20, 137, 58975, 700946, 0, 0},
        {150'013, 64 << 20, 137, 148977, 1601330, 0, 0},   {120'017, 2200 << 10, 137, 118981, 386162, 4, 0},
    };
    expect_recorded_charges(kRangeTreeProgram, kRangeTreeOut, kCases);
}

// For loops over sets and frozensets of ints, strs and tuples, stopped by CPU inside the
// snapshot of a large frozenset and run under memory too tight to take it at once.
TEST(SlicesAndSets, SetLoopsKeepChargesAndStopPoints) {
    const char* program = R"PY(big = frozenset(range(4000))
words = {'alpha', 'beta' * 30, (1, 2)}
acc = 0
keep = []
for i in range(40):
    s = {i, i + 1, i * 7}
    for x in s:
        acc += x
    for x in big:
        acc += x & 3
    for w in words:
        keep.append(w)
    if i % 8 == 0:
        keep = []
print(acc, len(keep))
)PY";
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 1672388, 4420856, 0, 0},
        {50'000'000, 4300 << 10, 0, 1672591, 750296, 21, 0},
        {50'000'000, 720 << 10, 0, 1673317, 644232, 41, 39},
        {50'000'000, 600 << 10, 137, 14111, 547256, 3, 1},
        {100'003, 64 << 20, 137, 99697, 837160, 0, 0},
        {500'009, 4300 << 10, 137, 499703, 742552, 7, 0},
        {1'200'007, 64 << 20, 137, 1199701, 3355448, 0, 0},
    };
    expect_recorded_charges(program, "247060 21\n", kCases);
}

}  // namespace
}  // namespace tw::py
