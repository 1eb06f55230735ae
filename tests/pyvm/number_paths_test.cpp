// Arithmetic that leaves the small-integer fast paths: float floor division and remainder, heap
// ints read in place by the number kernel, remainders by one-word divisors and small powers,
// against the host's python3.
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

TEST(NumberPaths, FloatFloorDivisionAndRemainderMatchCPython) {
    expect_matches_host(R"PY(
vals = [7.5, -7.5, 0.0, -0.0, 3, -3, 1e308, 5e-324, float('inf'), float('-inf'), float('nan'), 2**70]
for a in vals:
    row = []
    for b in vals:
        for f in (lambda a, b: a // b, lambda a, b: a % b):
            try:
                row.append(repr(f(a, b)))
            except ZeroDivisionError:
                row.append('zero')
            except OverflowError:
                row.append('overflow')
    print(' '.join(row))
x = 1.0
x //= 0.3
y = -1.0
y %= 0.3
print(x, y)
)PY");
}

TEST(NumberPaths, HeapIntsAreReadInPlaceAndLeftUnchanged) {
    expect_matches_host(R"PY(
a = 2**70 + 12345
n = -(3**50)
words = [1, 2, 7, 1000000007, 2**62, 2**63 - 1, -1, -7, -1000000007, -2**63]
print([a % d for d in words], [n % d for d in words], [a // d for d in words])
print(a * 3, a + 1, a - a, -a, +a, ~a, abs(n), a & n, a | 7, a ^ n, a << 3, a >> 3)
print(divmod(a, 7), divmod(n, -7), pow(a, 3, 1000), pow(n, 2, -97), a ** 2, round(a, -3))
print(a, n)
acc = 0
for i in range(50):
    acc = (acc + a * i) % 1000000007
print(acc)
)PY");
}

TEST(NumberPaths, SmallPowersNearTheWordBound) {
    expect_matches_host(R"PY(
cases = [(0, 0), (0, 5), (0, 2**31), (1, 62), (-1, 63), (2, 30), (2, 31), (-2, 61), (2, 62),
         (2, 63), (7, 20), (-7, 21), (3, 39), (3, 40), (2**31, 2), (-(2**31), 2), (2**32, 2), (10, 18), (10, 19)]
print([b ** e for b, e in cases])
)PY");
}

// The loop's register-held path answers floats and the int operators that need no budget; a
// zero divisor, an overflow or a big int still takes the general path, in functions (fast
// locals) as at module level.
TEST(NumberPaths, FloatsAndWordIntsInTheLoopMatchCPython) {
    expect_matches_host(R"PY(
def mix(xs, ys):
    out = []
    for x in xs:
        for y in ys:
            row = []
            for op in range(9):
                try:
                    if op == 0: r = x + y
                    elif op == 1: r = x - y
                    elif op == 2: r = x * y
                    elif op == 3: r = x / y
                    elif op == 4: r = x // y
                    elif op == 5: r = x % y
                    elif op == 6: r = x & y
                    elif op == 7: r = x | y
                    else: r = x ^ y
                    row.append(repr(r))
                except (ZeroDivisionError, TypeError, OverflowError) as e:
                    row.append(type(e).__name__)
            out.append(' '.join(row))
    return out
ints = [0, 1, -1, 7, -7, 2**53 + 1, -2**63, 2**63 - 1, 2**70]
floats = [0.0, -0.0, 1.5, -2.25, 1e308, float('inf'), float('nan')]
for line in mix(ints, ints):
    print(line)
for line in mix(floats + ints[:5], floats + ints[:5]):
    print(line)
f = 0.0
for i in range(300):
    f += (i * 1.5) // 7 + (i * 0.5) % 3 - i / 3
print(f)
)PY");
}

// Unary operators and abs() of words, word bounds, bools, floats and values with their own
// methods, at module level and in a function's loop, answered in the loop or by the general path.
TEST(NumberPaths, UnaryOperatorsAndAbsMatchCPython) {
    expect_matches_host(R"PY(
class Neg:
    def __neg__(self): return 'neg'
    def __abs__(self): return 'abs'
    def __bool__(self): return False
vals = [0, 1, -1, 7, -2**62, 2**63 - 1, -2**63, 2**64, -2**70, True, False, 0.0, -0.0, 2.5, -1e308,
        float('inf'), float('-inf'), float('nan'), None, '', 'x', [], [0], Neg()]
for v in vals:
    row = []
    for f in (lambda v: -v, lambda v: +v, lambda v: ~v, lambda v: not v, abs):
        try:
            row.append(repr(f(v)))
        except TypeError as e:
            row.append('TypeError: ' + str(e))
    print(type(v).__name__ if isinstance(v, Neg) else repr(v), row)
def loop(n):
    t = 0
    f = 0.0
    for i in range(-n, n):
        t += -i + abs(i) + ~i + (not i) + abs(-i) + (+i)
        f += abs(-i * 0.25) + -(i / 3)
    return t, f
print(loop(300), -(-2**63), abs(-2**63), not Neg(), -Neg(), abs(Neg()))
)PY");
}

}  // namespace
// int, float, str and bool called on texts and numbers, and repr, chr and hex on numbers, in a
// function's loop that a CPU or memory budget may stop at any call: texts of every length (held
// in place and on the heap), texts that are no number, words and ints beyond a word.
constexpr const char* kConversions = R"PY(def run(n):
    texts = [str(i * 7919 - 5000) for i in range(n)] + [' 12 ', '\t7\n', 'x', '1e3', '9' * 25, '-0', '0.5', 'nan']
    total, out = 0, []
    for s in texts:
        for conv in (int, float):
            try:
                r = conv(s)
                total += int(r) if r == r and abs(r) < 1e30 else 1
            except ValueError as e:
                out.append(str(e))
        total += len(str(s)) + bool(s)
    for i in range(n):
        f = i * 0.37
        total += len(str(f)) + len(repr(f)) + int(f) + int(float(i)) + bool(i) + len(str(i)) + ord(chr(i + 40))
        total += len(hex(i * 12345)) + len(str(f * 1e20)) + len(repr(-f / 3))
    return total, out
print(run(300))
)PY";

TEST(NumberPaths, ConversionsKeepCharges) {
    expect_matches_host(kConversions);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 73325, 240526, 0, 0},
        {20'000, 8 << 20, 137, 19302, 104118, 0, 0},
        {60'000, 8 << 20, 137, 59302, 207483, 0, 0},
        {50'000'000, 100 << 10, 0, 76130, 102388, 2, 2},
        {50'000'000, 80 << 10, 0, 76701, 81846, 3, 3},
    };
    expect_recorded_charges(kConversions,
                            "(20000000000000001613440729, [\"invalid literal for int() with base 10: 'x'\", \"could not "
                            "convert string to float: 'x'\", \"invalid literal for int() with base 10: '1e3'\", "
                            "\"invalid literal for int() with base 10: '0.5'\", \"invalid literal for int() with base "
                            "10: 'nan'\"])\n",
                            cases);
}

}  // namespace tw::py
