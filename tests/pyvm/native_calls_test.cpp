// Calls of native methods, builtin functions and builtin types without keywords take a direct
// path; with keywords they take the general one. Both give the same results and charges, as do
// joins over lists and over iterators.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

std::string loop_over(const char* calls) {
    return fmt::format("out = []\nfor i in range(200):\n    out.append(({}))\nprint(out[-1], len(out))\n", calls);
}

TEST(NativeCalls, PositionalCallsChargeAsTheirKeywordForms) {
    ProgramRun direct = run_program(loop_over(
        "int(str(i), 10), ('é' * (i % 5)).encode('utf-8'), 'a\\nb'.splitlines(True), b'xy'.decode('utf-8'), "
        "round(i / 7, 2)"));
    ProgramRun general = run_program(loop_over(
        "int(str(i), base=10), ('é' * (i % 5)).encode(encoding='utf-8'), 'a\\nb'.splitlines(keepends=True), "
        "b'xy'.decode(encoding='utf-8'), round(i / 7, ndigits=2)"));
    EXPECT_EQ(direct.err, "");
    EXPECT_EQ(direct.out, "(199, b'\\xc3\\xa9\\xc3\\xa9\\xc3\\xa9\\xc3\\xa9', ['a\\n', 'b'], 'xy', 28.43) 200\n");
    EXPECT_EQ(general.out, direct.out);
    EXPECT_EQ(general.cpu, direct.cpu);
}

// A native method whose work runs Python code (the items' __eq__) while its arguments wait on the
// value stack: nested calls, an exception out of the nested code, and the stack afterwards.
TEST(NativeCalls, NestedPythonCodeUnderADirectCallLeavesTheStackAsFound) {
    expect_matches_host(R"PY(class A:
    def __init__(self, v):
        self.v = v
    def __eq__(self, o):
        log.append(o)
        if self.v == 99:
            raise ValueError("boom")
        return self.v == [o].count(o) * o
log = []
l = [A(1), A(2), A(3)]
print(l.index(2), l.count(3), log, [l.index(x) for x in (3, 1)])
for i in range(3):
    try:
        print([A(1), A(99)].index(i), "found")
    except ValueError as e:
        print("caught", e)
print(len(log), str(len(log)), l.index(3) + l.index(1))
)PY");
}

// A join over a list or tuple pays at once what a join over an iterator pays item by item: the
// two differ by the same few units (the iter() call) at every length, also when an item that is
// no str stops them.
TEST(NativeCalls, JoinOfAListChargesAsItemByItem) {
    auto cpu_of = [](int n, const char* join) {
        ProgramRun r = run_program(fmt::format(
            "l = [str(i) * 20 for i in range({})]\nb = [bytes(i % 90) for i in range({})]\ntry:\n    x = {}\n"
            "except TypeError as e:\n    print(e)\n",
            n, n, join));
        EXPECT_EQ(r.status, 0) << r.err << r.message;
        return std::pair(r.cpu, r.out);
    };
    struct Case {
        const char* by_list;
        const char* by_iterator;
        const char* out;
    };
    const Case cases[] = {
        {"','.join(l)", "','.join(iter(l))", ""},
        {"','.join(l + [1, 'x'])", "','.join(iter(l + [1, 'x']))", "expected a string, got int\n"},
        {"b'-'.join(b)", "b'-'.join(iter(b))", ""},
    };
    for (const Case& c : cases) {
        std::int64_t gap = 0;
        for (int n : {3, 400}) {
            auto [list_cpu, list_out] = cpu_of(n, c.by_list);
            auto [iter_cpu, iter_out] = cpu_of(n, c.by_iterator);
            EXPECT_EQ(list_out, c.out);
            EXPECT_EQ(iter_out, c.out);
            if (n == 3) gap = std::int64_t(iter_cpu) - std::int64_t(list_cpu);
            else EXPECT_EQ(std::int64_t(iter_cpu) - std::int64_t(list_cpu), gap) << c.by_list;
        }
    }
}

// Joins whose separator and items are short strs and whose result fits one (over lists and
// tuples, empty items and separators, one item), beside those that do not (a longer result, a
// long item or separator, a non-str item, an empty list, an iterator): the results and the
// charges recorded from the joiner's path, with room and under CPU and memory limits that stop
// the loop.
constexpr const char* kShortJoins = R"PY(out = []
for i in range(300):
    w = str(i)
    out.append(','.join([w, 'a', 'b']))
    out.append(''.join((w, w)))
    out.append('-'.join([w]))
    out.append(', '.join(['', '', w]))
    out.append('+'.join([w] * 8))
    out.append('x'.join(['a long item that is no inline str', w]))
    out.append('a long separator text'.join([w, w]))
    out.append(''.join([]))
    out.append(''.join(iter([w, 'z'])))
    if i % 50 == 0:
        try:
            ','.join([w, i])
        except TypeError as e:
            out.append(str(e))
print(len(out), sum(map(len, out)), out[:8], out[-4:])
)PY";

TEST(NativeCalls, ShortJoinsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 117768, 636666, 2, 0},
        {20'000, 8 << 20, 137, 19413, 218513, 0, 0},
        {50'000'000, 120 << 10, 137, 31507, 122856, 2, 2},
    };
    expect_recorded_charges(kShortJoins,
                            "2706 34886 ['0,a,b', '00', '0', ', , 0', '0+0+0+0+0+0+0+0', 'a long item that is no inline "
                            "strx0', '0a long separator text0', ''] ['a long item that is no inline strx299', '299a long "
                            "separator text299', '', '299z']\n",
                            cases);
}

// range() of ints, one to three of them, beside a bool, a float, a zero step and wrong counts,
// which the constructor's general path answers: the results and the charges recorded from it.
constexpr const char* kRanges = R"PY(t = 0
out = []
for i in range(-5, 300):
    r1 = range(i)
    r2 = range(i, i * 3)
    r3 = range(i * 2, -i, -3 if i % 2 else 2)
    out.append((len(r1), len(r2), len(r3), list(range(i % 5)), r3[:2] if len(r3) else None))
    t += sum(range(i % 50)) + len(range(True))
    if i % 97 == 0:
        for bad in [(0, 5, 0), (1.5,), (), (1, 2, 3, 4)]:
            try:
                range(*bad)
            except (ValueError, TypeError) as e:
                out.append(str(e))
print(t, len(out), out[:3], out[-6:], range(3, 10, 2), range(5))
)PY";

TEST(NativeCalls, RangeOfIntsKeepsCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 49261, 524700, 1, 0},
        {20'000, 8 << 20, 137, 19459, 242072, 0, 0},
        {30'001, 8 << 20, 137, 29460, 361940, 0, 0},
        {50'000'000, 100 << 10, 137, 52176, 102399, 24, 24},
    };
    expect_recorded_charges(kRanges,
                            "123315 321 [(0, 0, 0, [], None), (0, 0, 6, [0], range(-8, -4, 2)), (0, 0, 0, [0, 1], None)] [(294, 588, 0, [0, 1, 2, 3], None), (295, 590, 295, [], range(590, 584, -3)), (296, 592, 0, [0], None), (297, 594, 297, [0, 1], range(594, 588, -3)), (298, 596, 0, [0, 1, 2], None), (299, 598, 299, [0, 1, 2, 3], range(598, 592, -3))] range(3, 10, 2) range(0, 5)\n",
                            cases);
}

// int() and float() of every kind of argument: inline ints, bools and floats (ints past a
// double's precision, floats at a word's edges and past it), NaN and the infinities,
// subclasses, a class with __int__ and __float__, texts and a value both refuse, in a loop that
// a budget may stop at any call.
constexpr const char* kNumberConversions = R"PY(class I(int): pass
class F(float): pass
class N:
    def __int__(self): return 7
    def __float__(self): return 0.25
vals = [0, -5, 2**62, -2**63, 2**53 + 1, 2**62 + 2**9 + 1, True, False, 3.99, -3.99, -0.0, 0.5, 1e18,
        2.0**63 - 1024, -2.0**63, 2.0**63, -2.0**63 - 2048, 1e300, I(9), F(-2.5), N(), '42', float('nan'),
        float('inf'), -float('inf'), 'x', 2**70, None]
out = []
t = 0
for i in range(300):
    for v in vals:
        for conv in (int, float):
            try:
                r = conv(v)
                t += int(r % 1000) if r == r and r not in (float('inf'), -float('inf')) else 1
                out.append(r)
            except (ValueError, OverflowError, TypeError) as e:
                out.append(type(e).__name__ + ': ' + str(e))
    t += int(i / 7) + int(i * -0.37) + int(i) + int(float(i) * 1.5) + int(float(i % 2 == 0))
print(t, len(out), out[:2 * len(vals)])
)PY";

TEST(NativeCalls, IntAndFloatOfPlainNumbersKeepCharges) {
    expect_matches_host(kNumberConversions);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 991119, 1311470, 10, 0},
        {20'000, 8 << 20, 137, 19101, 147693, 0, 0},
        {150'000, 8 << 20, 137, 149101, 527962, 1, 0},
        {50'000'000, 100 << 10, 137, 103005, 102398, 37, 37},
    };
    expect_recorded_charges(kNumberConversions,
                            "5095233 16800 [0, 0.0, -5, -5.0, 4611686018427387904, 4.611686018427388e+18, -9223372036854775808, -9.223372036854776e+18, 9007199254740993, 9007199254740992.0, 4611686018427388417, 4.611686018427389e+18, 1, 1.0, 0, 0.0, 3, 3.99, -3, -3.99, 0, -0.0, 0, 0.5, 1000000000000000000, 1e+18, 9223372036854774784, 9.223372036854775e+18, -9223372036854775808, -9.223372036854776e+18, 9223372036854775808, 9.223372036854776e+18, -9223372036854777856, -9.223372036854778e+18, 1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160, 1e+300, 9, 9.0, -2, -2.5, 7, 0.25, 42, 42.0, 'ValueError: cannot convert float NaN to integer', nan, 'OverflowError: cannot convert float infinity to integer', inf, 'OverflowError: cannot convert float infinity to integer', -inf, \"ValueError: invalid literal for int() with base 10: 'x'\", \"ValueError: could not convert string to float: 'x'\", 1180591620717411303424, 1.1805916207174113e+21, \"TypeError: int() argument must be a string, a bytes-like object or a real number, not 'NoneType'\", \"TypeError: float() argument must be a string or a real number, not 'NoneType'\"]\n",
                            cases);
}

// reversed() of ranges, lists and tuples (empty ones among them), of a list subclass, a str, a
// dict, classes with __reversed__ or only __len__ and __getitem__, and of values it refuses, with
// iterators kept alive across steps, in a loop that a budget may stop at any call.
constexpr const char* kReversedCalls = R"PY(class L(list): pass
class R:
    def __reversed__(self): return iter('zyx')
class G:
    def __len__(self): return 3
    def __getitem__(self, i): return i * 10
seqs = [range(6), range(10, 0, -3), range(0), [1, 2, 3], [], (4, 5), L([7, 8]), 'abc', {'k': 1, 'j': 2}, R(), G(), 5, None]
out = []
t = 0
for i in range(400):
    for s in seqs:
        try:
            r = reversed(s)
            items = list(r)
            t += len(items)
            out.append(items)
        except TypeError as e:
            out.append(str(e))
    for j in reversed(range(i % 9)):
        t += j
    keep = [reversed([i, j]) for j in range(i % 5)]
    t += sum(next(k) for k in keep)
print(t, len(out), out[:len(seqs)])
)PY";

TEST(NativeCalls, ReversedOfPlainSequencesKeepsCharges) {
    expect_matches_host(kReversedCalls);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 298725, 1197112, 5, 0},
        {20'000, 8 << 20, 137, 19295, 241836, 0, 0},
        {150'000, 8 << 20, 137, 149295, 854514, 2, 0},
        {50'000'000, 100 << 10, 137, 33224, 102396, 18, 18},
    };
    expect_recorded_charges(kReversedCalls,
                            "15700 5200 [[5, 4, 3, 2, 1, 0], [1, 4, 7, 10], [], [3, 2, 1], [], [5, 4], [8, 7], ['c', 'b', 'a'], ['j', 'k'], ['z', 'y', 'x'], [20, 10, 0], \"'int' object is not reversible\", \"'NoneType' object is not reversible\"]\n",
                            cases);
}

// isinstance() over tuples of classes (nested, empty, with builtin types and bools) and over
// classes whose metaclass is a program's, before, while and after a base of the metaclass
// defines __instancecheck__.
constexpr const char* kInstanceChecks = R"PY(class A: pass
class B(A): pass
class M0(type): pass
class M(M0): pass
class C(metaclass=M): pass
class D(C): pass
x, c, d = B(), C(), D()
out = []
for i in range(60):
    out.append((isinstance(x, (int, str, A)), isinstance(d, C), isinstance(c, D), isinstance(i, (str, (float, int))),
                isinstance(x, ()), isinstance(d, (A, C)), isinstance(3.5, (int, float)), isinstance(True, (str, int))))
    if i == 20: M0.__instancecheck__ = lambda cls, o: i % 3 == 0
    if i == 40: del M0.__instancecheck__
for bad in ((A, 3), (3, A), 3):
    try:
        out.append(isinstance(x, bad))
    except TypeError as e:
        out.append(str(e))
print(sum(sum(r) for r in out if type(r) is tuple), out[19:24], out[-4:])
)PY";

TEST(NativeCalls, InstanceChecksOverTuplesAndMetaclasses) {
    expect_matches_host(kInstanceChecks);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 10872, 151770, 0, 0},
        {4'001, 8 << 20, 137, 3282, 80886, 0, 0},
        {7'003, 8 << 20, 137, 6284, 113934, 0, 0},
    };
    expect_recorded_charges(kInstanceChecks,
                            "341 [(True, True, False, True, False, True, True, True), (True, True, False, True, False, True, True, True), (True, True, True, True, False, True, True, True), (True, False, False, True, False, False, True, True), (True, False, False, True, False, False, True, True)] [(True, True, False, True, False, True, True, True), True, 'isinstance() arg 2 must be a type, a tuple of types, or a union', 'isinstance() arg 2 must be a type, a tuple of types, or a union']\n",
                            cases);
}

// Loads from builtin types (object.__new__, dict.fromkeys, int.from_bytes, unbound str methods)
// in a loop, and the error object.__new__ gives for a builtin type.
constexpr const char* kBuiltinTypeLoads = R"PY(class P:
    __slots__ = ("a", "b", "c")
class Q:
    def __new__(cls, v):
        self = object.__new__(cls)
        self.v = v
        return self
out = []
for i in range(40):
    s = object.__new__(P); s.a = i; s.b = str(i); s.c = [i]
    q = Q(i)
    d = dict.fromkeys("ab", i)
    n = int.from_bytes(bytes([i % 256, 1]), "big")
    j = str.join("-", ["x", str(i)])
    out.append((s.a, s.b, s.c, q.v, d, n, j, str.upper("ab")))
    try:
        object.__new__(int)
    except TypeError as e:
        out.append(str(e))
print(len(out), out[-2:], sum(t[5] for t in out if type(t) is tuple))
)PY";

TEST(NativeCalls, LoadsFromBuiltinTypesKeepCharges) {
    expect_matches_host(kBuiltinTypeLoads);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 10721, 145143, 0, 0},
        {3'001, 8 << 20, 137, 2407, 114661, 0, 0},
        {7'003, 8 << 20, 137, 6409, 114661, 0, 0},
    };
    expect_recorded_charges(kBuiltinTypeLoads,
                            "80 [(39, '39', [39], 39, {'a': 39, 'b': 39}, 9985, 'x-39', 'AB'), 'object.__new__(int) is not "
                            "safe, use int.__new__()'] 199720\n",
                            cases);
}


// max() and min() with a key: counts compared as ints, keys of other kinds (bools, big ints,
// floats, an int subclass with its own order), ties, several positional values, and a key that
// raises part way; the results and every charge as recorded from the general comparison of keys.
constexpr const char* kKeyedMinMax = R"PY(import collections
class Rev(int):
    def __gt__(self, o):
        return int(self) < int(o)
    def __lt__(self, o):
        return int(self) > int(o)
def bad(x):
    if x == 7:
        raise ValueError('no %d' % x)
    return -x
def f():
    stats = collections.Counter()
    for i in range(300):
        stats[(bytes([i % 23]), bytes([i % 5]))] += (i * 7) % 11 - 4
    out = []
    for _ in range(3):
        out.append(max(stats, key=lambda x: stats[x]))
        out.append(min(stats, key=lambda x: stats[x]))
    out.append(max(range(50), key=lambda i: i % 7))
    out.append(min(range(50), key=lambda i: -(i % 7)))
    out.append(max(range(20), key=lambda i: i % 3 == 1))
    out.append(max(range(20), key=lambda i: 2 ** 70 - i if i % 4 else i))
    out.append(min(range(20), key=lambda i: i / 3 if i % 2 else 20 - i))
    out.append(max(range(20), key=lambda i: Rev(i % 6)))
    out.append(max(5, 3, 9, 1, key=lambda v: -v))
    out.append(min([], key=len, default='empty'))
    try:
        max(range(20), key=bad)
    except ValueError as e:
        out.append(str(e))
    return out
print(f())
)PY";

TEST(NativeCalls, KeyedMinAndMaxKeepCharges) {
    expect_matches_host(kKeyedMinMax);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 44840, 1923290, 0, 0},
        {20'003, 8 << 20, 137, 18898, 1923290, 0, 0},
        {30'011, 8 << 20, 137, 28906, 1923290, 0, 0},
        {40'009, 8 << 20, 137, 38904, 1923290, 0, 0},
        {43'001, 8 << 20, 137, 41896, 1923290, 0, 0},
    };
    expect_recorded_charges(kKeyedMinMax,
                            "[(b'\\x04', b'\\x04'), (b'\\x00', b'\\x00'), (b'\\x04', b'\\x04'), (b'\\x00', b'\\x00'), "
                            "(b'\\x04', b'\\x04'), (b'\\x00', b'\\x00'), 6, 6, 1, 1, 1, 0, 1, 'empty', 'no 7']\n",
                            cases);
}

}  // namespace
}  // namespace tw::py
