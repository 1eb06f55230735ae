// dict, set, frozenset, the dict views: programs run in the machine, compared with the host's
// python3 where the machine behaves alike (sets are printed sorted: here they iterate in
// insertion order), and held to their own expected output where it deliberately differs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "program_fixture.h"

namespace tw::py {
namespace {

// Each program prints through t(), which shows an exception by its type name only.
constexpr const char* kPrelude =
    "def t(f):\n"
    "    try:\n"
    "        print(f())\n"
    "    except Exception as e:\n"
    "        print(type(e).__name__)\n";

// One program run both in the machine and by the host's python3. The body is appended to kPrelude,
// so it may call t() without defining it, while anything it raises outside t() ends the program
// and fails the status check.
struct Program {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores, which is what gtest accepts.
    const char* name;
    const char* body;
};

// Bodies must print the same text on both sides, so a set is printed bare only when it holds at
// most one element. State carries over between the lines of a body: in set_methods, u.update([4],
// 5) raises after 4 has gone in, leaving {1, 2, 3, 4}; the three in-place updates then give {1, 2,
// 4}, {2, 4} and {2, 8}, so [2, 8] is printed. Calling next(g) after issuperset or isdisjoint
// shows how far the call read the generator.
const Program kSameAsHost[] = {
    // Keys equal across kinds and keys that share a hash (-1 and -2), short and long strs.
    {"equal_keys_of_other_kinds",
     "d = {1: 'a', -1: 'm', 'ab': 'x', 'k' * 20: 'long'}\n"
     "d[1.0] = 'b'; d[True] = 'c'; d[-2] = 'n'\n"
     "t(lambda: (d, d[-1], d[-2], d['a' + 'b'], d['k' * 20], 1.0 in d, -2.0 in d, 'abc'[:2] in d, 'a' in d))\n"
     "a = {1, 2.0, 'x', -1, 'k' * 20}\nb = {1.0, 2, 'x', -2, 'k' * 20}\n"
     "t(lambda: (len(a & b), sorted(map(str, a - b)), sorted(map(str, a ^ b)), len(a | b)))\n"
     "t(lambda: (a.issubset(a | b), {-1}.issubset({-2}), {True}.issubset({1})))\n"
     "t(lambda: [str(i) for i in (0, -5, 123456789012345, 2**63 - 1, -2**63, 10**20, -10**20, True)])\n"
     "t(lambda: (repr(-7), repr(2**63 - 1), str(2**63 - 1) == repr(9223372036854775807)))\n"},
    {"dict_methods",
     "d = {}\n"
     "d.setdefault('a', []).append(1)\n"
     "t(lambda: d)\n"
     "t(lambda: (d.get('x'), d.get('x', 5), 'x' in d, d.setdefault('a', 9), d.setdefault('y'), d))\n"
     "t(lambda: (d.pop('q', None), d.pop('y'), d))\n"
     "t(lambda: d.pop('q'))\n"
     "e = {}\n"
     "e['a'] = 1; e['b'] = 2; e['a'] = 3\n"
     "t(lambda: (e.popitem(), e.popitem()))\n"
     "t(lambda: e.popitem())\n"
     "t(lambda: dict.fromkeys('abca', 0))\n"
     "shared = dict.fromkeys([1, 2], [])\n"
     "t(lambda: shared[1] is shared[2])\n"
     "c = {'l': [1]}\n"
     "t(lambda: (c.copy()['l'] is c['l'], c.copy() == c, c.clear(), c))\n"
     "t(lambda: (dict.get({1: 2}, 1), dict.__getitem__({1: 2}, 1), dict.__contains__({1: 2}, 3)))\n"
     "t(lambda: dict.__getitem__({}, 'k'))\n"},
    {"dict_update",
     "f = {}\n"
     "f.update([('a', 1)], b=2)\n"
     "t(lambda: f)\n"
     "f.update({'x': 1}, x=2)\n"
     "t(lambda: f)\n"
     "f.update(((k, k * 2) for k in range(3)))\n"
     "t(lambda: f)\n"
     "t(lambda: f.update([(1, 2, 3)]))\n"
     "g = {'z': 0}\n"
     "g.update(f)\n"
     "t(lambda: list(g))\n"
     "t(lambda: {1: 'a'} | {1: 'b', 2: 'c'})\n"
     "h = {1: 'a'}\n"
     "h |= {3: 'c'}\n"
     "t(lambda: (h, {1: 'a'}.__ror__({1: 'b'})))\n"
     "t(lambda: {1: 2} | [3])\n"},
    {"mapping_through_keys",
     "class M:\n"
     "    def keys(self):\n"
     "        return ['a', 'b']\n"
     "    def __getitem__(self, k):\n"
     "        return k * 2\n"
     "t(lambda: dict(M()))\n"
     "t(lambda: {**M(), 'c': 1})\n"
     "d = {'z': 0}\n"
     "d.update(M())\n"
     "t(lambda: d)\n"
     "t(lambda: {**[1]})\n"},
    {"views",
     "g = {1: 'a'}\n"
     "k, v, i = g.keys(), g.values(), g.items()\n"
     "g[2] = 'b'\n"
     "t(lambda: (list(k), list(v), list(i), len(k), len(v), len(i)))\n"
     "t(lambda: ((2, 'b') in i, (2, 'x') in i, [2, 'b'] in i, (2, 'b', 3) in i, 'b' in v, 3 in k))\n"
     "t(lambda: (g.keys() == {1, 2}, g.keys() == [1, 2], g.keys() != {1}, g.items() == {(1, 'a'), (2, 'b')}))\n"
     "t(lambda: (g.keys() < {1, 2}, g.keys() <= {1, 2}, g.keys() > {1}, g.keys() >= {1, 2, 3}))\n"
     "t(lambda: (sorted(g.keys() | [3]), sorted([3] | g.keys()), g.keys() - {1}, g.items() & {(1, 'a')}))\n"
     "t(lambda: (sorted(g.keys() ^ {2, 5}), type(g.keys() & g.keys()).__name__))\n"
     "t(lambda: (g.keys().isdisjoint([5, 6]), g.keys().isdisjoint([5, 1]), g.items().isdisjoint([(1, 'a')])))\n"
     "t(lambda: (repr(g.keys()), repr(g.values()), repr(g.items())))\n"
     "t(lambda: g.values() | {1})\n"
     "grow = {1: 1}\n"
     "for key in grow.keys():\n"
     "    pass\n"
     "t(lambda: list(dict.__iter__({3: 0, 1: 0})))\n"},
    {"dict_subclasses",
     "class D(dict):\n"
     "    def __iter__(self):\n"
     "        return dict.__iter__(self)\n"
     "class F(dict):\n"
     "    def __iter__(self):\n"
     "        return iter([9])\n"
     "class E(dict):\n"
     "    def __iter__(self):\n"
     "        return iter(self)\n"
     "class M(dict):\n"
     "    def __missing__(self, k):\n"
     "        return 0\n"
     "class S(set):\n"
     "    pass\n"
     "x = D(a=1, b=2)\n"
     "t(lambda: (list(x), x.get('a'), sorted(x.keys()), {**x}, list(F(a=1))))\n"
     "t(lambda: list(E(a=1)))\n"
     "t(lambda: (M()['q'], dict.__getitem__(M(), 'q'), type(S([1]).union([2])).__name__, type(S([1]) | {2}).__name__))\n"},
    {"mapping_proxy",
     "class C:\n"
     "    y = 2\n"
     "p = C.__dict__\n"
     "t(lambda: (type(p).__name__, p['y'], p.get('y'), p.get('q', 7), p.get('q'), 'y' in p.keys(), 'y' in p))\n"
     "t(lambda: p['q'])\n"
     "c = p.copy()\n"
     "C.z = 3\n"
     "t(lambda: (type(c).__name__, 'z' in c, 'z' in p, 'z' in p.keys(), len(p) > 1, 'y' in list(p)))\n"},
    {"set_methods",
     "fs = frozenset({1, 2})\n"
     "t(lambda: (type(fs.union([3])).__name__, type({1}.union([3])).__name__, type(fs | {5}).__name__, "
     "type({5} | fs).__name__))\n"
     "t(lambda: (sorted({1, 2, 3}.intersection([3, 2, 9])), sorted({1, 2, 3}.difference([2])), "
     "sorted({1, 2}.symmetric_difference([1, 1, 4, 4]))))\n"
     "t(lambda: (sorted({1}.intersection()), sorted({1, 2}.union([2, 3], (4,)))))\n"
     "t(lambda: ({1}.discard(5), {1}.remove(1)))\n"
     "t(lambda: {1}.remove(5))\n"
     "t(lambda: set.add(fs, 1))\n"
     "t(lambda: (set().issubset([1]), {1, 2}.issubset([2, 1, 3]), {1, 4}.issubset([1])))\n"
     "t(lambda: set().issubset(5))\n"
     "def gen():\n"
     "    yield 1\n"
     "    yield 9\n"
     "    yield 2\n"
     "g = gen()\n"
     "t(lambda: ({1, 2}.issuperset(g), next(g)))\n"
     "g = gen()\n"
     "t(lambda: ({9}.isdisjoint(g), next(g)))\n"
     "t(lambda: ({1, 2} < {1, 2}, {1, 2} <= {1, 2}, {1} < {1, 2}, {1, 2} > {1}, {1} >= {2}, {1} == {1}, "
     "frozenset([1]) == {1}, {1} != {2}))\n"
     "t(lambda: {1} < [1])\n"
     "t(lambda: (sorted({1, 2} ^ {2, 3}), {1, 2} - {2}, {1, 2} & {2}, sorted({1} | {2})))\n"
     "t(lambda: {1} | [2])\n"
     "u = {1}\n"
     "t(lambda: (u.update([2], [3]), sorted(u)))\n"
     "t(lambda: u.update([4], 5))\n"
     "t(lambda: sorted(u))\n"
     "u.intersection_update([1, 2, 4, 7])\n"
     "u.difference_update([1])\n"
     "u.symmetric_difference_update([4, 8])\n"
     "t(lambda: (sorted(u), fs.copy() == fs, type(fs.copy()).__name__, u.clear(), u))\n"
     "t(lambda: set().pop())\n"},
};

// A program whose output is pinned here rather than taken from the host, because its order or its
// error messages are this interpreter's own.
struct Deliberate {
    const char* name;
    // Runs after the t() of show_errors, which prints an exception's message as well as its type,
    // so the wording of each message caught there is part of the result.
    const char* body;
    // The complete standard output, compared exactly: one line per print, including the final
    // newline.
    const char* expected;
};

// Puts a more detailed t() than the one in kPrelude before the body. Printing the exception itself
// lets the expected text pin messages; a KeyError prints the repr of its key, which is why those
// messages appear in quotes.
std::string show_errors(const char* body) {
    return std::string(
               "def t(f):\n"
               "    try:\n"
               "        print(f())\n"
               "    except Exception as e:\n"
               "        print(type(e).__name__, e)\n") +
           body;
}

// Insertion order where CPython orders by hash, and this interpreter's own messages.
const Deliberate kDeliberate[] = {
    {"set_order",
     "s = set()\nfor x in (3, 1, 2):\n    s.add(x)\n"
     "t(lambda: (s.pop(), s.pop(), s.pop()))\nt(lambda: s.pop())\n"
     "t(lambda: ({1, 2} ^ {2, 3}, {'a'} | {'b'}, {3, 1}.union([2])))\n"
     "t(lambda: {1, 2}.symmetric_difference([1, 1, 4, 4]))\n"
     "d = {}\nd['a'] = 1\nt(lambda: d.keys() | {'b'})\n",
     "(3, 1, 2)\nKeyError 'pop from an empty set'\n({1, 3}, {'a', 'b'}, {3, 1, 2})\n{2, 4}\n{'a', 'b'}\n"},
    {"argument_messages",
     "t(lambda: {}.update([], []))\n"
     "t(lambda: {}.get(1, 2, 3))\n"
     "t(lambda: {}.get(1, x=2))\n"
     "t(lambda: {}.keys(1))\n"
     "t(lambda: dict.get([], 1))\n"
     "t(lambda: {}.update(['ab']))\n"
     "t(lambda: {}.update([(1, 2, 3)]))\n"
     "t(lambda: {}.popitem())\n"
     "t(lambda: {1}.add())\n"
     "t(lambda: set.union([], 1))\n"
     "t(lambda: {1}.isdisjoint([], x=1))\n"
     "t(lambda: {1: 2}.keys().isdisjoint())\n"
     "t(lambda: frozenset().copy() is frozenset())\n"
     "class M(dict):\n    pass\n"
     "t(lambda: type(M.fromkeys([1])).__name__)\n",
     "TypeError dict.update() expected 0..=1 positional arguments, got 2\n"
     "TypeError dict lookup() expected 1..=2 positional arguments, got 3\n"
     "TypeError dict lookup() does not accept keyword arguments\n"
     "TypeError dict view() expected 0..=0 positional arguments, got 1\n"
     "TypeError expected dict, got list\n"
     "TypeError expected a sequence, got String\n"
     "ValueError dictionary update sequence element has length other than 2\n"
     "KeyError 'popitem(): dictionary is empty'\n"
     "TypeError set method() expected 1..=1 positional arguments, got 0\n"
     "TypeError expected set\n"
     "TypeError set.isdisjoint() does not accept keyword arguments\n"
     "TypeError isdisjoint() expected 1..=1 positional arguments, got 0\n"
     "False\ndict\n"},
    // A list's pairs are checked before any is stored; a generator's go in as they come.
    {"failed_update_of_list_changes_nothing",
     "d = {'x': 0}\nt(lambda: d.update([('a', 1), 'bc']))\nt(lambda: d)\n"
     "def bad():\n    yield ('b', 2)\n    raise ValueError('stop')\n"
     "t(lambda: d.update(bad()))\nt(lambda: d)\n",
     "TypeError expected a sequence, got String\n{'x': 0}\nValueError stop\n{'x': 0, 'b': 2}\n"},
    {"property_rows",
     "def getter(self):\n    return 1\ndef setter(self, v):\n    pass\n"
     "p = property(getter)\nq = p.setter(setter)\n"
     "t(lambda: (p.fget is getter, p.fset, q.fget is getter, q.fset is setter, q is p))\n"
     "t(lambda: (p.__isabstractmethod__, q.__isabstractmethod__))\n"
     "t(lambda: p.setter())\n",
     "(True, None, True, True, False)\n(False, False)\n"
     "TypeError property.setter() expected 1..=1 positional arguments, got 0\n"},
};

// Carries no state of its own; it exists so that each Program becomes a separately named test that
// can fail or be run alone.
class SameAsHost : public ::testing::TestWithParam<Program> {};

// Gives the identical source to the machine and to the host, requires both to finish normally,
// then compares their standard output. The expected text is therefore whatever the installed
// python3 prints, and nothing is stored here.
TEST_P(SameAsHost, Output) {
    // Starts the interpreter with an empty program, its output discarded, to learn whether it
    // works at all. The skip leaves the test at once, so on a host without python3 the machine's
    // run is not checked either.
    if (std::system("python3 -c 'pass' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no host python3";
    const std::string source = std::string(kPrelude) + GetParam().body;
    ProgramRun run = run_program(source);
    // Exceptions raised inside t() are caught and printed, so a nonzero status means that
    // something escaped it or that the program was stopped. The messages are attached because the
    // output alone would not tell why.
    EXPECT_EQ(run.status, 0) << run.message << run.err;
    HostRun host = run_host(source);
    // Checked separately so that a body the host itself cannot finish is reported as such, and not
    // only as a difference in output.
    EXPECT_EQ(host.status, 0);
    EXPECT_EQ(run.out, host.out);
}

// The generator replaces gtest's numeric suffixes with the case names, giving tests such as
// Mapping/SameAsHost.Output/dict_methods.
INSTANTIATE_TEST_SUITE_P(Mapping, SameAsHost, ::testing::ValuesIn(kSameAsHost),
                         [](const auto& info) { return std::string(info.param.name); });

// Kept apart from SameAsHost because its parameter type differs and it needs no host interpreter,
// so these cases run everywhere.
class OwnBehaviour : public ::testing::TestWithParam<Deliberate> {};

TEST_P(OwnBehaviour, Output) {
    ProgramRun run = run_program(show_errors(GetParam().body));
    EXPECT_EQ(run.status, 0) << run.message << run.err;
    EXPECT_EQ(run.out, GetParam().expected);
}

// Can share the Mapping prefix with the other instantiation because the suite name differs, as in
// Mapping/OwnBehaviour.Output/set_order.
INSTANTIATE_TEST_SUITE_P(Mapping, OwnBehaviour, ::testing::ValuesIn(kDeliberate),
                         [](const auto& info) { return std::string(info.param.name); });

// len() of a view and membership in it read the dict's own count and index: their cost does not
// grow with the dict, unlike a walk over its pairs.
TEST(MappingViews, LengthAndMembershipDoNotWalkThePairs) {
    // Returns the CPU charged for building a dict of 20000 entries, taking its keys view and
    // running the tail. The first two parts are the same in each call, so subtracting the run with
    // an empty tail leaves the cost of the tail alone.
    auto cost = [](const char* tail) {
        std::string source = std::string("d = {}\nfor i in range(20000):\n    d[i] = i\nk = d.keys()\n") + tail;
        return run_program(source).cpu;
    };
    const std::uint64_t base = cost("");
    // Each round makes three probes: a length, a key lookup, and a pair lookup through a newly
    // made items view.
    const std::uint64_t probes = cost("for _ in range(100):\n    len(k)\n    5 in k\n    (5, 5) in d.items()\n");
    const std::uint64_t walks = cost("for _ in range(100):\n    list(k)\n");
    // Allows 200 units a round, 20000 for the whole loop. Walking the 20000 entries at even one
    // unit each would use that up in a single round, so a probe that falls back to a walk fails
    // here.
    EXPECT_LT(probes - base, 100u * 200u);
    // The counterpart that gives the bound above its meaning: 100 full walks must cost over
    // 2000000 units, more than one per entry, which shows that walking the pairs really is
    // charged.
    EXPECT_GT(walks - base, 100u * 20000u);
}

// The modeled memory of set-operator results is given back after each operation: a loop of them
// stays within a budget that a leak would exhaust many times over.
TEST(MappingSets, OperatorChargesAreGivenBack) {
    // In each round a ^ b has 10000 elements (0 to 4999 and 10000 to 14999) and a.difference(b)
    // has 5000, so n grows by 15000 and reaches 7500000 after 500 rounds. Both results are dropped
    // as soon as len() has read them, so their charges must not add up from round to round.
    ProgramRun run = run_program(
        "a = set(range(10000))\nb = set(range(5000, 15000))\nn = 0\nfor _ in range(500):\n"
        "    n += len(a ^ b) + len(a.difference(b))\nprint(n)\n",
        5'000'000'000);
    EXPECT_EQ(run.status, 0) << run.message << run.err;
    EXPECT_EQ(run.out, "7500000\n");
}


// Set operators, union, intersection, difference and issubset over inline ints and strs read the
// tables in place; their results, orders and charges are those of the element-by-element path, and a
// set holding a value that needs a real == (a float, an instance) takes that path.
TEST(MappingSets, OperatorsOverSimpleElementsChargeAsBefore) {
    // Gives a 153 elements, b 102 and c 62. The strs in a and b are inline values apart from their
    // ints, with 'yy' the only one shared. In c, 1.0 and K(9) need a real ==, and K(9) equals the
    // int 9 that b holds, so any operation that looks up b's elements in c has to call K.__eq__.
    const char* setup =
        "a = set(range(0, 300, 2)) | {'x', 'yy', 'a' * 15}\nb = set(range(0, 300, 3)) | {'yy', 'q'}\n"
        "class K:\n    def __init__(s, v): s.v = v\n    def __hash__(s): return hash(s.v)\n"
        "    def __eq__(s, o): return o == s.v\n"
        "c = set(range(0, 300, 5)) | {1.0, K(9)}\nfa = frozenset(a)\n";
    struct Case {
        // A Python expression over a, b, c and fa, placed on the right of `r = ` in the generated
        // program.
        const char* op;
        // What the program prints for the result: a bool as it is, a set as its size, first three
        // and last four elements. The two ends pin the iteration order without listing the whole
        // set.
        const char* out;
        std::uint64_t units;  // beyond the same program printing `r = (a, b)`
    };
    // Sizes follow from the setup. For a & b, the 50 multiples of 6 below 300 and 'yy' make 51.
    // For b - c, the 20 multiples of 15 go, and so does 9, which equals K(9): 102 - 21 = 81, and
    // the list starts 3, 6, 12. For b.union(c, ...), c adds 41 elements, the dict adds 'new' and
    // the list adds 7 and 1.5: 102 + 41 + 1 + 2 = 146.
    const Case cases[] = {
        {"a | b", "(204, [0, 2, 4], [285, 291, 297, 'q'])", 1710},
        {"a & b", "(51, [0, 6, 12], [282, 288, 294, 'yy'])", 596},
        {"a - b", "(102, [2, 4, 8], [296, 298, 'x', 'aaaaaaaaaaaaaaa'])", 934},
        {"a ^ b", "(153, [2, 4, 8], [285, 291, 297, 'q'])", 1423},
        {"fa ^ b", "(153, [2, 4, 8], [285, 291, 297, 'q'])", 1423},
        {"b - c", "(81, [3, 6, 12], [294, 297, 'yy', 'q'])", 719},
        {"c & a", "(30, [0, 10, 20], [260, 270, 280, 290])", 344},
        {"a.intersection(b, c)", "(10, [0, 30, 60], [180, 210, 240, 270])", 558},
        {"a.difference(b)", "(102, [2, 4, 8], [296, 298, 'x', 'aaaaaaaaaaaaaaa'])", 1041},
        {"a.issubset(b)", "False", 113},
        {"(a & b).issubset(a)", "True", 529},
        {"(a & b).issubset(c)", "False", 339},
        {"a.union(b)", "(204, [0, 2, 4], [285, 291, 297, 'q'])", 1647},
        {"b.union(c, {'q': 1, 'new': 2}, [7, 'q', 1.5])", "(146, [0, 3, 6], [1.0, 'new', 7, 1.5])", 1197},
        {"fa.union(b, a)", "(204, [0, 2, 4], [285, 291, 297, 'q'])", 2401},
    };
    // Measured on each run, so the cost of the setup cancels out. This program prints only len(r),
    // so the units of a case also include the isinstance test and the list slices of its longer
    // print line; changing that line shifts the expected numbers.
    const std::uint64_t base = run_program(std::string(setup) + "r = (a, b)\nprint(len(r))\n").cpu;
    for (const Case& c : cases) {
        // The setup and the expression are passed as arguments because they contain braces of
        // their own, which fmt would otherwise read as placeholders.
        ProgramRun r = run_program(fmt::format(
            "{}r = {}\nprint(r if isinstance(r, bool) else (len(r), list(r)[:3], list(r)[-4:]))\n", setup, c.op));
        EXPECT_EQ(r.err, "") << c.op;
        EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.op;
        // An exact match, not an upper bound: an operation that becomes cheaper fails just as one
        // that becomes dearer does, since the charges must not depend on which path computed the
        // result.
        EXPECT_EQ(r.cpu - base, c.units) << c.op;
    }
}

}  // namespace
}  // namespace tw::py
