// Builtin functions, list, tuple and slice methods run in the machine and in the host's python3:
// standard output and status must agree. Where the machine deliberately differs (map, filter,
// zip and enumerate compute their results when called; fixed messages of its own; compensated
// complex sums; the list sort reports a list changed while it sorts), the expected output is
// written down instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "program_fixture.h"

namespace tw::py {
namespace {

// Prints the repr of a call's result, or the exception's class and message.
constexpr const char* kTry =
    "def t(f):\n"
    "    try:\n"
    "        print(repr(f()))\n"
    "    except Exception as e:\n"
    "        print(type(e).__name__, e)\n";

// One Python program and how its output is judged. The table fills the fields by position, so
// their order matters: an entry with two values leaves deliberate at its null default and is
// judged against the host, while an entry with three carries its own expected output.
struct Program {
    // Becomes the last part of the GoogleTest test name, so it has to be non-empty, unique within
    // the table and made of letters, digits and underscores only. A space or a dash, or the same
    // name used twice, makes GoogleTest reject the suite when it registers the tests.
    const char* name;
    std::string source;
    // The exact standard output expected, including the newline that the last print writes. For
    // programs built on kTry, each call of t prints one line, either the repr of the result or the
    // exception's class and message, so the lines here stand in the order of the calls. Adding a
    // call in the middle of own_messages therefore means adding its line at the same place in this
    // text.
    const char* deliberate = nullptr;
};

// Some expected values worth tracing. In compensated_sums, ten 0.1 add up to exactly 1.0 and ten
// 1j to 10j, hence (1+10j); plain float addition would give 0.9999999999999999 for the real part.
// In sort_modified the key function appends a 0 for each of the three items, yet the list ends as
// [1, 2, 3]: the appended zeros are dropped and the error is still raised. In
// str_repeat_huge_count, -2**70 is -(2**70), so the result is '' instead of an overflow.
// round(2.675, 2) gives 2.67 because the nearest double lies just below 2.675.
const Program kPrograms[] = {
    // Deliberate here and below: float sums are compensated (CPython 3.11 is not).
    {"issue_line",
     "print(sorted([3, 1, 2], reverse=True), sum([0.1]*10), hex(255), list(map(str, [1, 2])), round(2.675, 2))\n",
     "[3, 2, 1] 1.0 0xff ['1', '2'] 2.67\n"},
    {"sorting",
     "words = ['bb', 'a', 'ccc', 'dd', 'e']\n"
     "print(sorted(words, key=len), sorted(words, key=len, reverse=True), sorted(words))\n"
     "print(sorted([(1, 'b'), (1, 'a'), (0, 'c')], key=lambda p: p[0], reverse=True))\n"
     "print(sorted([2.5, -1.0, 3.0, 0.0]), sorted([3, 1.5, 2, True]), sorted('hello'), sorted(()))\n"
     "print(sorted([(2, 'b'), (1, 'z'), (2, 'a')]), sorted(range(5), key=lambda x: -x))\n"
     "class K:\n"
     "    def __init__(self, v): self.v = v\n"
     "    def __lt__(self, o): return self.v < o.v\n"
     "    def __repr__(self): return 'K%d' % self.v\n"
     "print(sorted([K(3), K(1), K(2)]), max([K(3), K(5), K(1)], key=lambda k: k.v))\n"
     "a = [5, 2, 9, 1]\na.sort()\nprint(a)\na.sort(reverse=1)\nprint(a)\na.sort(key=None, reverse=0)\nprint(a)\n"
     "b = [(1, 'a'), (0, 'b'), (1, 'c')]\nb.sort(key=lambda p: p[0], reverse=True)\nprint(b)\n"
     "big = [(i * 7919) % 1000 for i in range(1000)]\nprint(sorted(big) == sorted(big, reverse=True)[::-1])\n"
     "print(sorted(['b', 'é', 'a', 'z', '€']))\n"},
    {"aggregation",
     "print(sum([1, 2**70]), sum([1, 2], 0.5), sum([]), sum([[1], [2]], []), sum([0.5, 0.25]), sum([1, 2.5, 2**53]))\n"
     "print(sum([True, True]), sum([1e308, 1e308, -1e308]), sum([2**63, -1]), sum([1j, 2]))\n"
     "print(min([3, 1, 2]), max(1, 5, 2), min('bca'), max([1, 3, 3.0]), min([], default=5), max([0, -4], key=abs))\n"
     "print(any([0, '', 2]), all([1, []]), any([]), all([]))\n"},
    {"numbers_and_text",
     "print(chr(65), chr(0x1F600), ord('A'), ord('\\u00e9'), ord(b'A'), chr(True))\n"
     "print(bin(-5), oct(0), hex(True), hex(2**70), bin(255), oct(-8))\n"
     "print(format(5), format(3.14159, '.2f'), format('x', '>3'), format(1234567, ','))\n"
     "print(pow(3, -1, 7), pow(-2, 3, 5), pow(2, 3, -5), pow(2, 10), pow(2, -1), pow(7, 2, 10**30))\n"
     "print(divmod(7, 2), divmod(-7, 2), divmod(7.5, 2), abs(-3), abs(-2.5), abs(-2**70), abs(3+4j))\n"
     "print(round(2.5), round(3.5), round(-0.5), round(1234, -2), round(1250, -2), round(1350, -2), round(5, -3))\n"
     "print(round(2.675, 2), round(0.125, 2), round(1e300, 400), round(-1.5e-300, -400), round(123.456, -1))\n"
     "print(repr('a\\nb'), ascii('\\u00e9\\u20ac\\U0001f600'), len('h\\u00e9llo'), len(b'xy'), len(range(10)), len({1: 2}))\n"},
    {"lists",
     "a = [1, 2, 3]\na.insert(-100, 0)\na.insert(100, 9)\na.insert(2, 7)\nprint(a)\n"
     "print(a.pop(), a.pop(0), a.pop(-2), a)\na.extend(range(3))\na.extend('ab')\nprint(a)\n"
     "a.remove(7)\nprint(a, a.index(0), a.index(0, 2), a.index(0, -100), a.count(0), a.count('z'))\n"
     "c = a.copy()\nc.reverse()\na.clear()\nprint(a, c)\n"
     "d = list(range(8))\nd[1:3] = ['x']\nd[::3] = ['p', 'q', 'r']\nprint(d)\ndel d[::2]\nprint(d)\n"
     "d[2:2] = d\nprint(d)\ndel d[-1]\nd[-1] = 'last'\nprint(d, d[1:5:2])\n"
     "e = [1, 2]\ne += (3,)\ne *= 2\nprint(e, [1, 2] * -3, [0] * 3, 2 * [1], [] * (2**40), [1] + [2])\n"
     "print([1, 2] == [1, 2], [1, 2] < [1, 3], list((1, 2)), list('ab'))\n"
     "l = list(range(10))\ndel l[1:8:3]\nl[::-2] = 'abcd'\nl[1:4] = range(3)\nprint(l, sum(range(10), 2**70), sorted({'b': 2, 'a': 1}))\n"},
    {"list_errors", std::string(kTry).append(
     "t(lambda: [].pop())\nt(lambda: [].pop(5))\nt(lambda: [1].pop(-2))\nt(lambda: [1].pop('x'))\n"
     "t(lambda: [1].remove(2))\nt(lambda: [1].insert(1.0, 2))\n"
     "def assign(i):\n    b = [1, 2, 3]\n    b[i] = 0\n"
     "t(lambda: assign(5))\nt(lambda: assign(-4))\nt(lambda: assign('x'))\n"
     "def ext():\n    b = [1, 2, 3, 4]\n    b[::2] = [1]\n"
     "t(ext)\nt(lambda: [1] + (2,))\nt(lambda: (1,) + [2])\nt(lambda: [1] * 2.0)\nt(lambda: [1].pop(2**70))\n"
     "t(lambda: [1, 'a'].sort())\n")},
    {"tuples_and_slices",
     "print((1, 2, 1).count(1), (1, 2, 3).index(3), (1,) + (2,), (1, 2) * 2, 3 * (0,), tuple([1, 2]))\n"
     "print(slice(None, None, -1).indices(5), slice(1, 10, 2).indices(4), slice(-3, None).indices(5))\n"
     "print(slice(2).indices(10), slice(-100, 100).indices(3), (1, 2) < (1, 3), () == ())\n"},
    {"introspection",
     "class A:\n    x = 1\n    def m(self): return 'm'\nclass B(A):\n    x = 2\n"
     "b = B()\nb.y = 3\n"
     "print([n for n in dir(B) if not n.startswith('__')], [n for n in dir(b) if not n.startswith('__')])\n"
     "print(isinstance(1, (str, (float, int))), isinstance(True, int), issubclass(bool, int), issubclass(B, (int, A)))\n"
     "print(callable(len), callable(int), callable(ValueError), callable(5), callable(b.m), callable(B), callable(int.__add__))\n"
     "print(getattr(b, 'x'), getattr(b, 'nope', None), hasattr(b, 'y'), hasattr(b, 'z'))\n"
     "setattr(b, 'z', 4)\nprint(b.z, vars(b))\ndelattr(b, 'z')\nprint(hasattr(b, 'z'), vars(b))\n"
     "print(sorted(n for n in dir() if not n.startswith('__')))\n"
     "class D:\n    def __dir__(self): return ['b', 'a', 'b']\nprint(dir(D()))\n"
     "def f(p):\n    q = p + 1\n    return sorted(locals().items())\nprint(f(1))\n"
     "print(type(1).__name__, B.__name__, B.mro()[0].__name__, int.__name__)\n"},
    {"iteration",
     "print(list(map(str, [1, 2])), list(map(lambda a, b: a + b, [1, 2, 3], [10, 20])), list(filter(None, [0, 1, '', 'a'])))\n"
     "print(list(filter(lambda x: x % 2, range(7))), list(reversed([1, 2, 3])), list(reversed((1, 2))), list(reversed(range(3))))\n"
     "print(list(enumerate('ab', 5)), list(zip([1, 2, 3], 'ab')), list(zip()), next(iter([]), 7), next(iter([4])))\n"
     "it = iter([1, 2])\nprint(next(it), next(it), next(it, 'done'))\n"
     "def g():\n    yield 1\n    yield 2\nprint(next(g()), sum(g()), max(g()), sorted(g(), reverse=True))\n"
     "class Seq:\n    def __len__(self): return 3\n    def __getitem__(self, i): return i * 10\nprint(list(reversed(Seq())), len(Seq()))\n"
     "ci = iter(iter([1, 2, 3, 4]).__next__, 3)\nprint(next(ci), next(ci), next(ci, 'end'))\n"},
    {"object_members",
     "class C:\n    pass\no = C()\n"
     "print(object.__eq__(o, o), object.__eq__(o, 1), object.__ne__(o, o), object.__str__(5))\n"
     "object.__setattr__(o, 'y', 2)\nprint(o.y)\nobject.__delattr__(o, 'y')\nprint(hasattr(o, 'y'))\n"
     "print(OSError(2, 'no', 'f').args, OSError(2, 'no', 'f').filename, OSError(2, 'no', 'f').filename2)\n"
     "print(repr(OSError(2, 'no', 'f')), [FileNotFoundError(2, 'no', 'f', None, 'g')])\n"
     "print(OSError('x').errno, OSError(1, 2, 3, 4, 5, 6).errno, len(OSError(1, 2, 3, 4, 5, 6).args), StopIteration(7).value)\n"
     "e = ValueError(1)\nBaseException.__init__(e, 5, 6)\nprint(e.args, int.mro(), type.mro(C)[0] is C)\n"},
    // Deliberate: enumerate and zip give plain iterators; map and filter call their function as
    // their items are asked for.
    {"eager_iteration",
     "def show(x):\n    print('called', x)\n    return x\n"
     "m = map(show, [1, 2])\nprint('mapped')\nprint(list(m))\n"
     "print(type(enumerate([])).__name__, type(zip()).__name__, list(enumerate('ab')), list(zip('ab', 'cd')))\n",
     "mapped\ncalled 1\ncalled 2\n[1, 2]\niterator iterator [(0, 'a'), (1, 'b')] [('a', 'c'), ('b', 'd')]\n"},
    // Deliberate: the messages of the machine's own rules.
    {"own_messages", std::string(kTry).append(
     "t(lambda: [1, 2].index(3))\nt(lambda: (1, 2).index(3))\nt(lambda: [1].index(1, 2**70))\n"
     "t(lambda: min([]))\nt(lambda: min(1, 2, default=0))\nt(lambda: max())\nt(lambda: getattr(1, 'nope'))\n"
     "t(lambda: pow(2, 3, 0))\nt(lambda: pow(2, -1, 4))\nt(lambda: pow(2.0, 3, 5))\nt(lambda: chr(0xD800))\n"
     "t(lambda: sum(['a'], ''))\nt(lambda: sum([b'a'], b''))\nt(lambda: len(5))\nt(lambda: format(5, 3))\nt(lambda: format())\n"
     "t(lambda: setattr(1, 5, 1))\nt(lambda: setattr(1, 'x'))\nt(lambda: vars(5))\nt(lambda: round('x'))\n"
     "t(lambda: round(1 + 2j))\nt(lambda: round(1.5, ndigits=1.0))\nt(lambda: round(1, 2, ndigits=3))\n"
     "t(lambda: slice(1, 2).indices(-1))\nt(lambda: slice(1, 2, 0).indices(3))\nt(lambda: [1] * (2**70))\n"
     "t(lambda: [].sort(foo=1))\nt(lambda: list.append((), 1))\nt(lambda: ValueError().value)\n"
     "t(lambda: object.__init__(object(), 1))\nt(lambda: object.__getattribute__(object(), 'missing'))\n"),
     "ValueError list.index(x): x not in list\n"
     "ValueError tuple.index(x): x not in tuple\n"
     "TypeError slice index must be an integer\n"
     "ValueError min() iterable argument is empty\n"
     "TypeError Cannot specify a default for min() with multiple positional arguments\n"
     "TypeError max expected at least 1 argument, got 0\n"
     "AttributeError attribute \"nope\" not found\n"
     "ZeroDivisionError pow() 3rd argument cannot be 0\n"
     "ValueError base is not invertible for the given modulus\n"
     "TypeError pow() 3rd argument not allowed unless all arguments are integers\n"
     "ValueError chr() arg not in range(0x110000)\n"
     "TypeError sum() can't sum strings [use ''.join(seq) instead]\n"
     "TypeError sum() can't sum bytes [use b''.join(seq) instead]\n"
     "TypeError object of type 'int' has no len()\n"
     "TypeError format() argument 2 must be str, not int\n"
     "TypeError format expected at least 1 argument, got 0\n"
     "TypeError attribute name must be string, not 'int'\n"
     "TypeError setattr expected 3 arguments, got 2\n"
     "TypeError vars() argument must have __dict__ attribute\n"
     "TypeError must be real number, not str\n"
     "TypeError type complex doesn't define __round__ method\n"
     "TypeError ndigits must be an integer\n"
     "TypeError round() got multiple values for argument 'ndigits'\n"
     "ValueError length should not be negative\n"
     "ValueError slice step cannot be zero\n"
     "OverflowError sequence repeat is too large\n"
     "TypeError list.sort() keyword argument foo is not implemented\n"
     "TypeError expected list, got tuple\n"
     "AttributeError 'ValueError' object has no attribute 'value'\n"
     "TypeError object.__init__() takes exactly one argument (the instance to initialize)\n"
     "AttributeError attribute \"missing\" not found\n"},
    // Deliberate: a str repeated by a count beyond 64 bits fails as a list does, and a negative
    // one of any size repeats no time.
    {"str_repeat_huge_count",
     std::string(kTry) + "class I(int): pass\n"
     "t(lambda: 'ab' * 2**70)\nt(lambda: I(2**70) * 'ab')\nt(lambda: 'ab' * -2**70)\nt(lambda: 'ab' * I(3))\n",
     "OverflowError sequence repeat is too large\nOverflowError sequence repeat is too large\n''\n'ababab'\n"},
    // Deliberate: both parts of a complex sum are compensated.
    {"compensated_sums", "print(sum([1j, 0.1] * 10), sum([1, 0.1, 0.2, 0.3]), sum([0.1] * 10))\n", "(1+10j) 1.6 1.0\n"},
    // Deliberate: a list changed by the key function during its sort reports it; the sorted
    // items stay.
    {"sort_modified",
     "a = [3, 1, 2]\ndef k(x):\n    a.append(0)\n    return x\n"
     "try:\n    a.sort(key=k)\nexcept ValueError as e:\n    print(e)\nprint(a)\n",
     "list modified during sort\n[1, 2, 3]\n"},
};

// Has no members or set-up of its own; it only binds the test to a Program parameter. GoogleTest
// creates a new fixture object for each entry, so one program's run leaves nothing behind in the
// fixture for the next. Program defines no printer here, so GoogleTest can show a parameter only
// as raw bytes, and the test's name is what tells a reader which program failed.
class BuiltinsDifferential : public ::testing::TestWithParam<Program> {};

// Defines the body once; the instantiation below turns it into a separate test for each table
// entry. A program that disagrees fails under its own name, and the remaining entries are still
// run and reported.
TEST_P(BuiltinsDifferential, MatchesHostPython) {
    // A reference to the copy that GoogleTest keeps of the entry, valid for the whole test, so the
    // program text is not copied again.
    const Program& p = GetParam();
    // An entry with a null deliberate depends on the python3 installed on the host, so its program
    // must avoid results that differ between the two. That is why aggregation sums 0.5 and 0.25,
    // which are exact in binary and give 0.75 with or without compensation, while the sum of ten
    // 0.1 appears only in entries that write their output down. The introspection entry likewise
    // filters out names starting with '__' before printing dir, leaving just 'm' and 'x' for class
    // B.
    expect_matches_host(p.source, p.deliberate);
}

// ValuesIn copies the table, and the lambda names each test after its entry instead of its index.
// The list_errors entry, for instance, runs as
// Programs/BuiltinsDifferential.MatchesHostPython/list_errors, which can be given to
// --gtest_filter to run that program alone. With names in place of numbers, inserting an entry in
// the middle of the table does not rename the tests after it.
INSTANTIATE_TEST_SUITE_P(Programs, BuiltinsDifferential, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::py
