// The numeric and functional modules where they differ from the host's python3 on purpose: their
// own messages, the limits and charges of the native halves, the deterministic random generator,
// and the mended faults (an int is its own floor, ceiling and truncation at any size; a count
// iterator gives its last value in range before it fails).
#include <gtest/gtest.h>

#include <string>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// One line per call: the result's repr, or the exception's type and message.
TEST(NumericModules, OwnMessagesAndMendedFaults) {
    // Each call is wrapped in a lambda so that it is evaluated inside show's try: an error gives
    // one line and the loop goes on. Only Exception is caught, so a resource error would still end
    // the run. The calls print in the order they are written, so a call added here needs its line
    // at the same place in the expected text. Base and Half are passed to show as they are, since
    // calling a class tries to make an instance.
    ProgramRun r = run_program(R"PY(import math, itertools, functools, operator, struct, zlib, hashlib, _itertools, _struct
from abc import ABC, abstractmethod
def show(call):
    try:
        print(repr(call()))
    except Exception as e:
        print(type(e).__name__ + ":", e)
for c in (lambda: math.sqrt(-1), lambda: math.log(0), lambda: math.log(-1, 1), lambda: math.log(8, 1), lambda: math.log10(0),
          lambda: math.cos(math.inf), lambda: math.exp(math.inf), lambda: math.acos(math.nan), lambda: math.sqrt(1, 2), lambda: math.sqrt("a", 2),
          lambda: math.log(1, 2, 3), lambda: math.atan2(1), lambda: math.sin(x=1.0), lambda: math.log(10 ** 400), lambda: math.sqrt(None),
          lambda: math.comb(3, 2.0), lambda: math.floor(1, 2), lambda: math.ceil(1, 2), lambda: math.ceil(1.5, k=1), lambda: math.ceil(1e20),
          lambda: math.ceil(2 ** 100), lambda: math.ceil(2 ** 53 + 1), lambda: math.floor(2 ** 100 + 1), lambda: math.trunc(-(2 ** 70) - 1),
          lambda: math.fsum([1e308, 1e308]), lambda: math.fsum([math.inf, -math.inf]), lambda: math.fsum([-0.0]), lambda: math.isclose(1, a=1),
          lambda: math.isclose(b=2), lambda: math.isclose(1, 2, 3), lambda: math.isclose(1, 2, tol=1), lambda: math.fma(math.inf, 0.0, 1.0),
          lambda: math.fma(1e308, 10.0, 0.0), lambda: math.fma(2.0, 3.0, 1.0), lambda: math.nextafter(1.0, 1.5, steps=10 ** 30), lambda: math.nextafter(1.0, 2.0, steps=0),
          lambda: math.nextafter(1.0, 2.0, steps=-1), lambda: math.nextafter(1.0, 2.0, step=1), lambda: math.ldexp(1.0, 1.5),
          lambda: math.prod([1], 2), lambda: math.prod([1], begin=2), lambda: math.sumprod([1, 2], [3, 4]), lambda: math.sumprod([1.5], [2]),
          lambda: math.sumprod([1, 2], [3]), lambda: math.sumprod([], []), lambda: math.gcd(x=1), lambda: math.factorial(-1), lambda: math.isqrt(-1),
          lambda: math.comb(-1, 2), lambda: math.perm(2, -1), lambda: math.trunc(ABC), lambda: math.floor(math.nan), lambda: math.ceil(-math.inf)):
    show(c)
class NoTrunc:
    pass
class StrCeil:
    def __ceil__(self): return "up"
show(lambda: math.trunc(NoTrunc()))
show(lambda: math.ceil(StrCeil(), k=1))
show(lambda: math.floor(NoTrunc()))
c = itertools.count(2 ** 63 - 1)
show(lambda: next(c))
show(lambda: next(c))
for c in (lambda: itertools.count(start=1), lambda: itertools.count(1.5), lambda: itertools.permutations("ab", r=2), lambda: list(itertools.permutations("ab", None)),
          lambda: itertools.permutations("ab", -1), lambda: itertools.combinations("ab", -1), lambda: list(_itertools.islice("abcdefg", 2, None)),
          lambda: itertools.islice("abc", -1), lambda: itertools.islice("abc", 0, 3, 0), lambda: itertools.product("a", repeat=-1), lambda: itertools.product("a", rep=2),
          lambda: list(itertools.batched("abcde", 2)), lambda: list(itertools.batched("abcde", 2, strict=True)), lambda: itertools.batched("a", 0),
          lambda: functools.reduce(operator.add, []), lambda: functools.reduce(1, [1]), lambda: operator.length_hint(iter([1, 2])), lambda: operator.index(1, 2),
          lambda: operator.index(1, a=1), lambda: itertools.tee([], -1), lambda: type(itertools.chain("ab")).__name__):
    show(c)
for c in (lambda: struct.pack("<h", 32768), lambda: struct.pack("B", 1.0), lambda: struct.pack("i", 1, 2), lambda: struct.unpack("<I", b"abc"),
          lambda: struct.calcsize("@i"), lambda: struct.calcsize("12"), lambda: struct.calcsize("3 s"), lambda: struct.calcsize("e"), lambda: struct.calcsize("0s"),
          lambda: struct.calcsize("   "), lambda: struct.pack("c", b"ab"), lambda: struct.pack("d", "x"), lambda: struct.pack("f", 1e300), lambda: struct.pack("<q", 2 ** 64),
          lambda: struct.pack("<Q", 2 ** 64 - 1), lambda: struct.pack(), lambda: _struct.calcsize(b"i"), lambda: struct.calcsize(b"<i"), lambda: struct.Struct(b"<h"),
          lambda: struct.unpack_from("<i", b"ab", 1), lambda: struct.pack_into("<i", bytearray(2), 0, 1), lambda: list(struct.iter_unpack("<h", b"abc"))):
    show(c)
for c in (lambda: zlib.decompress(b"garbage"), lambda: zlib.compress(b"x", 10), lambda: zlib.compress(b"x", 6, -15), lambda: zlib.decompress(b"", bufsize=-1),
          lambda: zlib.crc32(b"a", -1), lambda: zlib.crc32(b"a", 1.0), lambda: zlib.compress("text"), lambda: zlib.compressobj(zdict=b"a"),
          lambda: zlib.compressobj(method=9), lambda: zlib.ZLIB_VERSION, lambda: hashlib.new("sha3_256"), lambda: repr(hashlib.sha256(b"abc")).split(" @ ")[0], lambda: __import__("_hashlib").hexdigest("SHA256", b"")):
    show(c)
class Base(ABC):
    @abstractmethod
    def run(self): ...
    @abstractmethod
    def stop(self): ...
class Half(Base):
    def run(self): pass
show(Base)
show(Half)
)PY");
    // Several lines tell an exact integer path from one through a float. ceil(2 ** 53 + 1) must
    // print 9007199254740993, which no double holds: a float would give ...992. The count iterator
    // started at 2 ** 63 - 1 gives that value once, and its second next fails. unpack_from at
    // offset 1 needs 1 + 4 = 5 bytes. Packing 1e300 as "f" gives the bytes of infinity, not an
    // error. Errors of struct and zlib print under the bare type name error.
    EXPECT_EQ(r.out, R"OUT(ValueError: expected a nonnegative input
ValueError: expected a positive input
ValueError: expected a positive input
ZeroDivisionError: float division by zero
ValueError: math domain error
ValueError: expected a finite input
OverflowError: math range error
ValueError: math domain error
TypeError: math.sqrt() takes exactly 1 arguments (2 given)
TypeError: must be real number, not str
TypeError: math.log() takes 1 or 2 arguments (3 given)
TypeError: math.atan2() takes exactly 2 arguments (1 given)
TypeError: math.sin() does not accept keyword arguments
OverflowError: int too large to convert to float
TypeError: must be real number, not NoneType
TypeError: comb() only accepts integral values
TypeError: math integer conversion() expected 1..=1 positional arguments, got 2
TypeError: math.ceil() takes exactly 1 arguments (2 given)
TypeError: math.ceil() does not accept keyword arguments
100000000000000000000
1267650600228229401496703205376
9007199254740993
1267650600228229401496703205377
-1180591620717411303425
OverflowError: intermediate overflow in fsum
ValueError: -inf + inf in fsum
-0.0
TypeError: argument for isclose() given by name ('a') and position (1)
TypeError: isclose() missing required argument 'a' (pos 1)
TypeError: isclose() takes exactly 2 positional arguments (3 given)
TypeError: isclose() got an unexpected keyword argument 'tol'
ValueError: invalid operation in fma
OverflowError: overflow in fma
7.0
1.5
1.0
ValueError: steps must be a non-negative integer
TypeError: math.nextafter() keyword argument step is not implemented
TypeError: ldexp() only accepts integral values
TypeError: prod() takes exactly 1 positional argument (2 given)
TypeError: prod() got an unexpected keyword argument 'begin'
11
3.0
ValueError: Inputs are not the same length
0
TypeError: math.gcd() does not accept keyword arguments
ValueError: factorial() not defined for negative values
ValueError: isqrt() argument must be nonnegative
ValueError: n must be a non-negative integer
ValueError: k must be a non-negative integer
TypeError: must be real number, not ABCMeta
ValueError: cannot convert float NaN to integer
OverflowError: cannot convert float infinity to integer
TypeError: type NoTrunc doesn't define __trunc__ method
'up'
TypeError: must be real number, not NoTrunc
9223372036854775807
OverflowError: itertools.count exceeded the bounded integer range
TypeError: count() does not accept keyword arguments
TypeError: expected an integer index, got float
TypeError: permutations() does not accept keyword arguments
TypeError: expected an integer index, got NoneType
ValueError: length cannot be negative
ValueError: combination length cannot be negative
TypeError: expected an integer index, got NoneType
ValueError: islice indices must be non-negative
ValueError: islice step must be greater than zero
ValueError: repeat argument cannot be negative
TypeError: product() keyword argument rep is not implemented
[('a', 'b'), ('c', 'd'), ('e',)]
ValueError: batched(): incomplete batch
ValueError: n must be at least one
ValueError: reduce() of empty sequence with no initial value
TypeError: expected a callable, got int
0
TypeError: index() expected 1..=1 positional arguments, got 2
TypeError: index() does not accept keyword arguments
ValueError: n must be >= 0
'iterator'
error: integer out of range
error: required argument is not an integer
error: pack expected 1 items for packing (got 2)
error: unpack requires a buffer of 4 bytes
error: native-aligned struct formats are not deterministic
error: incomplete struct format
error: unsupported struct format character
error: unsupported struct format character
1
0
error: char format requires a bytes object of length 1
TypeError: must be real number, not str
b'\x00\x00\x80\x7f'
error: integer out of range
b'\xff\xff\xff\xff\xff\xff\xff\xff'
TypeError: struct.pack requires a format
TypeError: expected a string, got bytes
4
Struct('<h')
error: unpack_from requires a buffer of at least 5 bytes
error: pack_into requires a buffer of at least 4 bytes
error: iterative unpacking requires a buffer of a multiple of 2 bytes
error: Error -3 while decompressing data: incorrect header check
error: compression level must be between -1 and 9
ValueError: Invalid initialization option: only zlib-format streams are supported
ValueError: bufsize must be non-negative
ValueError: zlib.crc32 initial value is out of range
TypeError: zlib.crc32 initial value must be an integer
TypeError: expected a bytes-like object, got str
ValueError: preset dictionaries are not supported
ValueError: Invalid initialization option
'1.3.1'
ValueError: unsupported hash type sha3_256
'<sha256 _hashlib.HASH object'
ValueError: unsupported hash algorithm
TypeError: Can't instantiate abstract class Base without an implementation for abstract methods 'run', 'stop'
TypeError: Can't instantiate abstract class Half without an implementation for abstract method 'stop'
)OUT") << r.err << r.message;
    // The output alone could match a run that ended badly after its last print, so the exit status
    // is checked as well.
    EXPECT_EQ(r.status, 0) << r.err << r.message;
}

// One request that must be refused. The strings are literals, so the pointers stay valid for the
// whole run of the tests.
struct LimitCase {
    // Becomes the last part of the gtest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Top-level Python statements separated by newlines. The test moves them into a try block by
    // adding four spaces after each newline, so a string literal that spans lines would have its
    // contents changed.
    const char* program;
    const char* message;  // part of the resource error's text
};

// Bounds checked before any work: each program prints "start", then fails with the resource
// error (not catchable by the program) instead of computing.
const LimitCase kLimits[] = {
    {"factorial", "import math\nmath.factorial(100001)", "factorial argument is too large"},
    {"comb", "import math\nmath.comb(10**6, 200000)", "combination length is too large"},
    {"perm", "import math\nmath.perm(10**6, 100001)", "permutation length is too large"},
    {"product_repeat", "import itertools\nitertools.product('a', repeat=65)", "product repeat is too large"},
    {"combinations_pool", "import itertools\nitertools.combinations(range(65), 1)", "iterator input is too large"},
    {"permutations_count", "import itertools\nitertools.permutations(range(40))", "permutation result is too large"},
    {"product_count", "import itertools\nitertools.product(range(65536), repeat=4)", "product result is too large"},
    {"struct_size", "import struct\nprint(len(struct.pack('4194304x')))\nstruct.calcsize('4194305x')",
     "struct result exceeds the 4 MiB limit"},
    {"struct_count", "import struct\nstruct.calcsize('99999999999999999999x')", "struct repeat count is too large"},
    {"zlib_output", "import zlib\nprint(len(zlib.decompress(zlib.compress(bytes(4 << 20)))))\nzlib.decompress(zlib.compress(bytes((4 << 20) + 1)))",
     "decompressed data exceeds the 4 MiB limit"},
};

// Holds no state of its own. It only ties the test body to the LimitCase parameter that the
// instantiation below supplies.
class NumericLimits : public ::testing::TestWithParam<LimitCase> {};

// The case runs inside try/except BaseException, the widest handler Python has. If the refusal
// were an ordinary Python exception, the handler would print "caught"; a resource error has to
// pass it by and end up in the run's message.
TEST_P(NumericLimits, RefusedBeforeWork) {
    const LimitCase& c = GetParam();
    // The four spaces at the end of this literal indent the first line of the case; the lambda
    // below indents the others.
    ProgramRun r = run_program(std::string("print('start')\ntry:\n    ") +
                               [&] {
                                   std::string body = c.program;
                                   std::string out;
                                   for (char ch : body) {
                                       out += ch;
                                       // For example "import math\nmath.factorial(100001)" comes
                                       // out with both lines four spaces deep, so both belong to
                                       // the try. Without this the second line would close the
                                       // block before its except, a syntax error, and not even
                                       // "start" would be printed.
                                       if (ch == '\n') out += "    ";
                                   }
                                   return out;
                               }() +
                               "\nexcept BaseException:\n    print('caught')\n");
    // Only the first six characters are compared, because struct_size and zlib_output also print
    // the length of a result exactly at the limit, 4194304, before they ask for one byte more.
    // Output shorter than six characters fails the comparison without throwing.
    EXPECT_EQ(r.out.substr(0, 6), "start\n") << r.err << r.message;
    EXPECT_EQ(r.out.find("caught"), std::string::npos) << r.out;
    // The message is searched for the text, not compared whole, so the wording around it may
    // change. This also ties the failure to the expected limit: a run stopped by some other budget
    // would not carry this text.
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message << r.err;
    // Shows that the refusal came before the computing. The bound has to leave room for the work
    // that is allowed: zlib_output compresses two buffers of about 4 MiB and unpacks one before it
    // is refused.
    EXPECT_LT(r.cpu, 20'000'000u);
}

// Names each test after its case, as in Limits/NumericLimits.RefusedBeforeWork/factorial, where
// gtest would otherwise use the index in the table. A case added to kLimits is picked up here
// without further change.
INSTANTIATE_TEST_SUITE_P(Limits, NumericLimits, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// Results too large for the memory budget are refused by their charge before they are built (the
// charge of memory counts against the CPU budget too), and an endless input to an eager native
// ends on the CPU budget.
TEST(NumericModules, BudgetsStopHugeWork) {
    // Three ranges of 1000 make 10 ** 9 tuples, far more than memory could hold. No CPU limit is
    // passed, so the default budget has to stop it.
    ProgramRun product = run_program("import itertools\nprint('start')\nitertools.product(range(1000), range(1000), range(1000))\n");
    EXPECT_EQ(product.out, "start\n");
    // 137 is the status of a run that a budget stopped, as against 0 for one that reached its end.
    EXPECT_EQ(product.status, 137) << product.err << product.message;
    // The native chain collects its input at once, and count() has no end, so only the budget can
    // finish this call. The small limit of 2,000,000 keeps the test short.
    ProgramRun chain = run_program("import itertools, _itertools\n_itertools.chain(itertools.count())\n", 2'000'000);
    EXPECT_EQ(chain.status, 137) << chain.err << chain.message;
    // 100000 lies just below the argument 100001 that the table above expects to be refused for
    // its size, so here it is the charge for the multiplications that must end the run.
    ProgramRun factorial = run_program("import math\nprint(len(str(math.factorial(100000))))\n", 1'000'000);
    EXPECT_EQ(factorial.status, 137) << factorial.err << factorial.message;
}

// decimal computes with coefficients and exponent gaps of at most 100000 digits: beyond them an
// operation raises InvalidOperation with the module's own message instead of working on.
TEST(NumericModules, DecimalOwnLimits) {
    // setattr stands in for an assignment, which a lambda cannot hold. The last print shows that a
    // large operand is not refused for its size alone: big has 150000 digits, yet big * 1 and big
    // + 1 both give results.
    ProgramRun r = run_program(R"PY(from decimal import Decimal as D, getcontext, InvalidOperation
big = D("9" * 150000)
for call in (lambda: big * big, lambda: D("1E+200000") + 1, lambda: D(1) / D("7" * 210000), lambda: setattr(getcontext(), "prec", 100001)):
    try:
        call()
    except (InvalidOperation, ValueError) as e:
        print(type(e).__name__, e)
print(len(str(big * 1)), (big + 1).adjusted(), big * 1)
)PY",
                               2'000'000'000);
    // In the last line big is 10 ** 150000 - 1, so big + 1 has the adjusted exponent 150000.
    // Rounded to the default 28 digits, big * 1 becomes 1 with 27 zeros after the point: 29
    // characters with the point, and 8 more for E+150000, make the 37.
    EXPECT_EQ(r.out, "InvalidOperation operands too large\n"
                     "InvalidOperation exponents too far apart for exact arithmetic\n"
                     "InvalidOperation operands too large\n"
                     "ValueError precision beyond 100000 digits is not supported\n"
                     "37 150000 1.000000000000000000000000000E+150000\n")
        << r.err << r.message;
}

// Digests, compression and big-integer products charge the work they do.
TEST(NumericModules, WorkIsCharged) {
    // Returns the CPU charge of the whole run, imports and start included, so two costs can be
    // compared only because the programs share the same first line.
    auto cost = [](const std::string& body) {
        ProgramRun r = run_program("import hashlib, zlib, math\n" + body + "\n", 500'000'000);
        // A failed run would give a cost that means nothing. The check is an EXPECT because
        // gtest's fatal ASSERT macros need a function returning void, and this lambda returns the
        // charge.
        EXPECT_EQ(r.status, 0) << r.err << r.message;
        return r.cpu;
    };
    // Builds the same 1 MiB buffer as the next two programs, so what they cost beyond this is the
    // digest or the compression.
    const std::uint64_t base = cost("data = bytes(1 << 20)");
    // At least one unit for each byte of input: 1 << 20 is 1,048,576.
    EXPECT_GE(cost("data = bytes(1 << 20)\nhashlib.sha256(data).hexdigest()"), base + (1u << 20));
    EXPECT_GE(cost("data = bytes(1 << 20)\nzlib.compress(data)"), base + (1u << 20));
    // The bound works out at five times the smaller run. The argument is ten times larger, but
    // both figures also hold the fixed cost of starting and importing, which pulls their ratio
    // down.
    EXPECT_GT(cost("math.factorial(20000)"), 10 * cost("math.factorial(2000)") / 2);
}

// gcd of ints that fit a word answers and charges as gcd of the same values held by an int
// subclass, which takes the big-integer path: a second pass over the calls costs the same.
TEST(NumericModules, GcdOfWordsChargesAsTheBigIntegerPath) {
    auto run = [](const char* wrap, int passes) {
        // The pairs cover zeros, negative values, a bool, both ends of the word range, and calls
        // with none, one and three arguments.
        std::string program = std::string("import math\nclass I(int):\n    pass\nw = ") + wrap +
                              "\nargs = [(12, 18), (0, 0), (0, -7), (-2**62, 3**39), (2**63 - 1, 2**62), (True, 6),"
                              " (1071, 462), (-2**63 + 1, -2**63 + 1), (5,), (), (30, 42, 70), (2**40, 0, 6**20)]\n"
                              "args = [tuple(w(x) for x in a) for a in args]\n";
        // Each pass assigns the same list to r again, so more passes change the charge but not the
        // output.
        for (int i = 0; i < passes; ++i) program += "r = [math.gcd(*a) for a in args]\n";
        ProgramRun r = run_program(program + "print(r)\n");
        EXPECT_EQ(r.status, 0) << r.err << r.message;
        return r;
    };
    const ProgramRun words = run("lambda x: x", 1), big = run("I", 1);
    // Two of them by hand: 1071 = 2 * 462 + 147, 462 = 3 * 147 + 21 and 147 = 7 * 21, so the gcd
    // is 21. In the last call 0 changes nothing, and 2 ** 40 with 6 ** 20 share 2 ** 20 = 1048576.
    // A call without arguments gives 0.
    EXPECT_EQ(words.out, "[6, 0, 7, 1, 1, 1, 21, 9223372036854775807, 5, 0, 2, 1048576]\n");
    EXPECT_EQ(words.out, big.out);
    EXPECT_EQ(run("lambda x: x", 2).cpu - words.cpu, run("I", 2).cpu - big.cpu);
}

// The generator is this module's own and deterministic: the same seed gives the same numbers on
// every run, and an unseeded program starts from a fixed seed.
TEST(NumericModules, RandomIsDeterministic) {
    // first is drawn before any call of seed, so it shows the fixed starting seed; the later draws
    // follow seed(1). Random('abc') is a separate generator seeded from a string.
    const char* program =
        "import random\n"
        "first = random.random()\n"
        "random.seed(1)\n"
        "print(first, [random.random() for _ in range(3)], random.randrange(1000), random.Random('abc').getrandbits(16))\n";
    ProgramRun a = run_program(program), b = run_program(program);
    EXPECT_EQ(a.out, b.out);
    // Everything before the first space is the unseeded number. The value is pinned, so a change
    // to the generator or its starting seed fails here even though two runs would still agree with
    // each other.
    EXPECT_EQ(a.out.substr(0, a.out.find(' ')), "0.0917735432525294") << a.out << a.err;
    // The three draws straight after seed(1). They depend on the seed alone, not on the number
    // drawn before it.
    EXPECT_NE(a.out.find("[0.29404672187536496, 0.8432913574055981, 0.37141301636381596]"), std::string::npos) << a.out;
}

// A Fraction is formatted from its exact value (correctly rounded, ties to even), not through a
// float; without a presentation type it is laid out as its n/d text. The host's python3 predates
// this formatting, so the expected lines are written here.
TEST(NumericModules, FractionFormatsItsExactValue) {
    // F(5, 1000) and F('2.675') are exact ties at two places: 0.005 goes to the even 0.00 and
    // 2.675 to the even 2.68. Through a float the second would give 2.67, as the nearest double
    // lies a little below 2.675. F(10 ** 400, 3) is beyond the range of a double altogether.
    ProgramRun r = run_program(R"PY(from fractions import Fraction as F
print(format(F(1, 3), '.30f'), format(F(5, 1000), '.2f'), format(F('2.675'), '.2f'), format(F(10 ** 400, 3), '.3e'))
print(format(F(-1, 10 ** 30), 'z.3f'), format(F(-1, 10 ** 30), '.3f'), format(F(1, 7), '.20%'), format(F(2, 3), ',.25g'), format(F(-2, 3), '=+012,.3f'))
print(format(F(1, 80000), 'g'), format(F(123456789), '.3g'), format(F(1), '#.0f'), format(F(0), 'e'), format(F(15, 2), '*^12.2E'))
for spec in ['>8', '<8', '^9', '=+8', '#', ',', ' ']:
    print(repr(spec), [format(v, spec) for v in (F(1, 3), F(-5, 2), F(-1234567, 1000), F(4))])
for spec in ['05', 'z', '.3', 'd', '.2n']:
    try:
        format(F(1, 3), spec)
    except ValueError as e:
        print(e)
)PY");
    // With z the tiny negative value loses its sign after rounding, without it -0.000 stays. A
    // whole number prints as 4, and # forces 4/1. Text longer than the width, such as
    // -1234567/1000 with 13 characters, is left unpadded. The last five specs are refused: zero
    // padding, z or a precision without a presentation type, and the types d and n.
    EXPECT_EQ(r.out, R"OUT(0.333333333333333333333333333333 0.00 2.68 3.333e+399
0.000 -0.000 14.28571428571428571429% 0.6666666666666666666666667 -000,000.667
1.25e-05 1.23e+08 1. 0.000000e+00 **7.50E+00**
'>8' ['     1/3', '    -5/2', '-1234567/1000', '       4']
'<8' ['1/3     ', '-5/2    ', '-1234567/1000', '4       ']
'^9' ['   1/3   ', '  -5/2   ', '-1234567/1000', '    4    ']
'=+8' ['+    1/3', '-    5/2', '-1234567/1000', '+      4']
'#' ['1/3', '-5/2', '-1234567/1000', '4/1']
',' ['1/3', '-5/2', '-1,234,567/1,000', '4']
' ' [' 1/3', '-5/2', '-1234567/1000', ' 4']
Invalid format specifier '05' for object of type 'Fraction'
Invalid format specifier 'z' for object of type 'Fraction'
Invalid format specifier '.3' for object of type 'Fraction'
Invalid format specifier 'd' for object of type 'Fraction'
Invalid format specifier '.2n' for object of type 'Fraction'
)OUT") << r.err << r.message;
}

}  // namespace
}  // namespace tw::py
