"""Arithmetic on numpy scalars, Python numbers and 0-d arrays, whose printed results and charges
are pinned: each program prints its results and a digest of them, and the machine's cpu_used and
memory_peak must stay what they were when the values were recorded. The programs loop long enough
for the heap's collector to run many times, so a change to the objects an operation allocates, or
to the order of its charges, shows up here."""

import pytest

from conftest import run_digest

PRELUDE = """\
import numpy as np
import warnings
warnings.simplefilter("ignore")
out = []
def p(*xs):
    for x in xs:
        out.append(repr(x) + ":" + type(x).__name__)
def tryit(f):
    try:
        p(f())
    except Exception as e:
        out.append(type(e).__name__ + ":" + str(e))
"""

PROGRAMS = {
    # the loops of the speed work: a float64 scalar fed back through * and +, a small array's
    # element incremented in place, a ufunc on a scalar
    "loops": (
        "x = np.float64(1.5)\n"
        "for i in range(30000): x = x * 1.0001 + 0.5\n"
        "p(x)\n"
        "a = np.zeros(4)\n"
        "for i in range(20000): a[1] += 1\n"
        "p(a.tolist())\n"
        "y = np.float64(2.0); s = 0.0\n"
        "for i in range(20000): s += np.sqrt(y)\n"
        "p(s)\n"
        "k = np.int32(7)\n"
        "for i in range(2000): k = (k * 3 + i) % 1000\n"
        "p(k)\n"),
    # every numeric scalar type against Python numbers and against each other
    "mixed": (
        "types = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,\n"
        "         np.float16, np.float32, np.float64, np.complex64, np.complex128]\n"
        "weak = [True, 3, -2, 2.5, 1.5 - 2j, 0, 0.0, 300, 2 ** 40, -(2 ** 63), 2 ** 64 - 1]\n"
        "for t in types:\n"
        "    x = t(1)\n"
        "    for w in weak:\n"
        "        for f in (lambda: x + w, lambda: w - x, lambda: x * w, lambda: x / w, lambda: w // x,\n"
        "                  lambda: x % w, lambda: x ** w, lambda: x < w, lambda: w == x, lambda: x & w):\n"
        "            tryit(f)\n"
        "    for u in types:\n"
        "        y = u(3)\n"
        "        for f in (lambda: x + y, lambda: y - x, lambda: x * y, lambda: y / x, lambda: y // x,\n"
        "                  lambda: y % x, lambda: y ** x, lambda: x >= y, lambda: x != y, lambda: x | y):\n"
        "            tryit(f)\n"),
    # comparisons, branches and unary operators on numpy scalars and Python numbers in a loop
    "branches": (
        "x = np.float64(0.5); k = np.int64(0); n = 0; f = np.float32(1.5); u = np.uint8(3); b = None\n"
        "for i in range(20000):\n"
        "    if x < 100.0: x = x * 1.01 + 1\n"
        "    else: x = x / 3\n"
        "    if k >= 7: k = k - 7\n"
        "    k = k + 2\n"
        "    if f != x: n += 1\n"
        "    if 2 < k <= 5 or x == 0.5: n += 2\n"
        "    b = (x > 50) == (k < 3)\n"
        "    if b: n -= 1\n"
        "    if u: u = u - 1\n"
        "    elif 1.5 >= f: n += 3\n"
        "    if not (x <= k) and (i * 0.5 > x): n += 5\n"
        "    y = -x + (+k) - (~u) * 2\n"
        "    if not y: n += 7\n"
        "    f = -f\n"
        "p(x, k, n, f, u, b, y, x > f, f <= u, u == 0, np.float16(2) < x, np.True_ != (x < 1))\n"
        "p(-np.int8(-128), ~np.True_, not np.float64('nan'), -np.float64(0.0))\n"),
    # special values, overflow, division by zero, unary operations and the ufuncs called directly
    "edges": (
        "vals = [np.float64(0.0), np.float64(-0.0), np.float64('nan'), np.float64('inf'), np.float32(3.5),\n"
        "        np.int8(-128), np.int8(127), np.uint8(255), np.int64(-9223372036854775808), np.uint64(2 ** 64 - 1),\n"
        "        np.complex128(1 - 1j), np.bool_(True), np.float16(65504)]\n"
        "for v in vals:\n"
        "    for f in (lambda: -v, lambda: +v, lambda: abs(v), lambda: ~v, lambda: v + v, lambda: v * v,\n"
        "              lambda: v / 0, lambda: v // 0, lambda: v % 0, lambda: v ** 2, lambda: 2 ** v, lambda: divmod(v, 3),\n"
        "              lambda: np.sqrt(v), lambda: np.exp(v), lambda: np.add(v, 1), lambda: np.power(v, 2),\n"
        "              lambda: np.power(v, -1), lambda: np.maximum(v, 1.5), lambda: np.arctan2(v, 2),\n"
        "              lambda: np.logical_and(v, 0), lambda: np.negative(v), lambda: np.floor(v), lambda: np.isnan(v),\n"
        "              lambda: np.left_shift(v, 2), lambda: np.sign(v), lambda: np.multiply(v, 2, dtype=np.float32),\n"
        "              lambda: np.add(v, 2, casting='unsafe'), lambda: v == 1, lambda: v < np.float32(1)):\n"
        "        tryit(f)\n"
        "for e in (np.int64(-1), np.int8(2), -1, 3):\n"
        "    tryit(lambda: np.int64(2) ** e); tryit(lambda: np.power(np.int32(2), e))\n"),
    # operators in a loop on scalars of two dtypes, which cast one side to the loop dtype, and
    # comparisons of integer scalars with Python ints inside and beyond their dtype
    "casts": (
        "f = np.float64(1.5); g = np.float32(2.5); h = np.float16(0.5); i = np.int64(7); j = np.int32(-3)\n"
        "u = np.uint8(200); w = np.uint64(5); b = np.bool_(True); t = 0.0; n = 0\n"
        "for k in range(6000):\n"
        "    t = t + (f / 2 + f * f + i) + i / 2 + (g + i) + (j * g + u) + (h - j) + (w + j) + (b + j) + (u // 3)\n"
        "    n += (i < 3) + (u < 3.0) + (i >= k) + (j == 2 ** 40) + (u > -1) + (w <= 2 ** 63) + (g < f) + (b < h)\n"
        "p(t, n)\n"
        "for x in (f, g, h, i, j, u, w, b):\n"
        "    for y in (f, g, h, i, j, u, w, b, 3, -1, 2 ** 62, 0.25, True):\n"
        "        for q in (lambda: x + y, lambda: y / x, lambda: x - y, lambda: x < y, lambda: y >= x, lambda: x == y):\n"
        "            tryit(q)\n"),
    # 0-d arrays and scalars taken from arrays, in place and not
    "zerod": (
        "z = np.array(2.5); i = np.array(3, dtype=np.int16); b = np.array([1.0, 2.0, 3.0], dtype=np.float32)\n"
        "for f in (lambda: z + 1, lambda: z * np.float32(2), lambda: i + 1, lambda: i * 2.5, lambda: b[1] + 1,\n"
        "          lambda: b[2] * b[1], lambda: np.sqrt(z), lambda: np.sqrt(i), lambda: -z, lambda: z < 3, lambda: i // 2):\n"
        "    tryit(f)\n"
        "c = np.zeros(3, dtype=np.int8)\n"
        "for j in range(300): c[j % 3] += 100\n"
        "p(c.tolist())\n"
        "q = np.ones(2, dtype=np.complex64)\n"
        "for j in range(200): q[j % 2] *= 1.01j\n"
        "p(q.tolist())\n"),
    # complex array sums, differences and products with their floating-point flags, and the
    # transforms built on them
    "complex": (
        "import hashlib\n"
        "big = 1e308\n"
        "for t in (np.complex128, np.complex64):\n"
        "    x = np.array([1 + 2j, -3.5j, big + big * 1j, complex('nan+1j'), complex('inf-1j'), 0j, 1e-300 + 1e-300j, 7 - 7j], dtype=t)\n"
        "    y = x[::-1].copy(); m = x.reshape(2, 4)\n"
        "    for f in (lambda: x + y, lambda: x - y, lambda: x * y, lambda: x[::2] * y[1::2], lambda: m * m[:, :1],\n"
        "              lambda: m + x[:4], lambda: x * (2 - 1j), lambda: (1 + 1j) - x, lambda: x[:2] * x[:2], lambda: x / y):\n"
        "        for mode in ('ignore', 'raise'):\n"
        "            with np.errstate(all=mode):\n"
        "                try:\n"
        "                    r = f(); out.append(hashlib.sha256(r.tobytes()).hexdigest()[:12] + str(r.dtype))\n"
        "                except FloatingPointError as e:\n"
        "                    out.append('FPE:' + str(e))\n"
        "for n in (1024, 1000, 64):\n"
        "    s = np.sin(np.arange(n) * 0.37) + 1j * np.cos(np.arange(n) * 0.11)\n"
        "    for r in (np.fft.fft(s), np.fft.ifft(s), np.fft.rfft(s.real), np.fft.fft(s.astype(np.complex64))):\n"
        "        out.append(hashlib.sha256(r.tobytes()).hexdigest()[:12])\n"),
    # the heap slots that lists made between scalar operations take, as the operations' scratch
    # objects are made, freed by the collector and their slots reused
    "slots": (
        "x = np.float64(1.5); c = np.float64(0.25); k = np.int64(5); ids = []; keep = []\n"
        "for i in range(20000):\n"
        "    x = x * 0.999 + c; y = x < k; k = k + 1; z = -x\n"
        "    if i % 101 == 0: keep.append([y, z]); ids.append(id(keep[-1]))\n"
        "p([d - ids[0] for d in ids], x, k)\n"),
    # ordering comparisons of numpy scalars with operands their own comparison does not answer at
    # once (strs, None, lists, big ints, arrays, program classes with and without reflected
    # methods), which go on to the general comparison, between ones that it does
    "refused": (
        "class R:\n"
        "    def __gt__(self, o): return 'gt'\n"
        "    def __le__(self, o): return NotImplemented\n"
        "class Q: pass\n"
        "x = np.float64(1.5); k = np.int16(-3); others = ['a', None, [1], (2,), 2 ** 80, -(2 ** 70), np.arange(2), R(), Q(), 1j]\n"
        "for i in range(300):\n"
        "    for o in others:\n"
        "        for f in (lambda: x < o, lambda: o >= k, lambda: k <= o, lambda: x > o, lambda: x < 2.0, lambda: 3 > k):\n"
        "            tryit(f)\n"),
    # a step of small-array work, and dot products of short vectors: strided, reversed, at and
    # past 64 elements, overflowing, NaN, mismatched and of mixed dtypes
    "vectors": (
        "x = np.zeros(3); v = np.array([1.0, 2.0, 3.0]); w = np.arange(12.0)[::4]\n"
        "for i in range(3000):\n"
        "    x += v * 0.01; s = np.dot(x, v) + np.dot(w, x); y = x[0]; r = np.sqrt(s)\n"
        "p(x.tolist(), s, y, r)\n"
        "for n in (1, 2, 3, 63, 64, 65):\n"
        "    a = np.arange(float(n)) - 1.5; p(np.dot(a, a[::-1]), np.dot(a[::-1], a[::1]))\n"
        "p(np.dot(np.array([1e200, 1e200]), np.array([1e200, 1.0])), np.dot(np.array([np.nan, 1.0]), np.array([1.0, 2.0])))\n"
        "tryit(lambda: np.dot(np.ones(3), np.ones(4)))\n"
        "p(np.dot(np.ones(3, dtype=np.float32), np.ones(3)), np.dot(np.ones(3, dtype=np.float32), np.ones(3, dtype=np.float32)))\n"),
    # the filled constructors over shapes given as ints, tuples and lists, in C and F order, of
    # numeric, object, str and bool dtypes, with the refusals of their shapes and orders
    "filled": (
        "shapes = [3, 0, (2, 3), [2, 1, 2], (), -1, True, 2.0, (2, -1), np.int64(4), (1,) * 65]\n"
        "def q(r):\n"
        "    return r.tolist(), r.dtype, r.shape, r.strides\n"
        "for s in shapes:\n"
        "    for dt in (None, np.int8, 'complex128', object, 'U3', bool):\n"
        "        for order in ('C', 'F', 'K'):\n"
        "            tryit(lambda: q(np.zeros(s, dtype=dt, order=order)))\n"
        "            tryit(lambda: q(np.ones(s, dt, order)))\n"
        "            tryit(lambda: np.empty(s, dtype=dt, order=order).shape)\n"
        "            tryit(lambda: q(np.full(s, 7, dtype=dt, order=order)))\n"
        "            tryit(lambda: q(np.full(s, 'ab', order=order)))\n"
        "t = 0.0\n"
        "for i in range(3000):\n"
        "    t += np.zeros(3)[0] + np.ones((2, 2))[1, 1] + np.full(4, 0.5)[i % 4]\n"
        "p(t)\n"),
    # int() of scalars of every numeric kind taken from arrays and made directly (the integer
    # ones without the method lookup's work), with lists made between them so that the collector
    # runs while the conversions' bound methods are young, and int() of the values it refuses
    "ints": (
        "arrs = [np.array([3, -1, m], dtype=t) for t, m in ((np.int8, 127), (np.int64, 2 ** 40), (np.int32, -2 ** 31))]\n"
        "arrs += [np.array([2 ** 64 - 1, 7], dtype=np.uint64), np.array([True, False]), np.array([2.5, -3.75])]\n"
        "n = 0; keep = []\n"
        "for i in range(3000):\n"
        "    for a in arrs:\n"
        "        n += int(a[i % len(a)])\n"
        "    n += int(np.uint8(i % 256)) + int(np.float32(i / 7)) + int(np.int16(-i))\n"
        "    keep.append([i] * (i % 7))\n"
        "    if i % 500 == 0: keep = []\n"
        "p(n)\n"
        "for v in (np.float64('nan'), np.float64('-inf'), np.complex128(2 - 1j), np.int64(-9223372036854775808),\n"
        "          np.uint64(2 ** 64 - 1), np.bool_(True), np.float16(65504)):\n"
        "    tryit(lambda: int(v))\n"),
    # where() on one-dimensional and 0-d operands: Python numbers, broadcast length-1 arrays,
    # strided and reversed views, each numeric kind, mixed dtypes, and a norm's steps
    "where": (
        "base = np.arange(12.0) - 4.0; mask = base > 0; ints = np.arange(-6, 6, dtype=np.int16)\n"
        "conds = [mask[:3], mask[4:5], mask[::4], mask[7:4:-1], np.array(True), np.array([False])]\n"
        "sides = [base[:3], base[1:2], base[::4], base[7:4:-1], 1.5, np.array(-2.0), np.float64(7.0), ints[:3], 2,\n"
        "         np.array([1j, 2, 3]), np.array([True, False, True]), np.ones(3, dtype=np.float32), np.zeros(2)]\n"
        "for c in conds:\n"
        "    for x in sides:\n"
        "        for y in sides:\n"
        "            tryit(lambda: np.where(c, x, y).tolist())\n"
        "v = np.array([3.0, -4.0, 12.0]); t = 0.0\n"
        "for i in range(3000):\n"
        "    scale = np.max(np.abs(v), keepdims=True)\n"
        "    safe = np.where(scale == 0, 1.0, scale)\n"
        "    t += float(np.where(np.isinf(scale), scale, scale * np.sqrt(np.sum((v / safe) ** 2, keepdims=True)))[0])\n"
        "p(t)\n"),
}

# Recorded before the scalar fast path: each program's output and its cpu_used and memory_peak
# (edges and mixed re-recorded when their error texts became numpy's: full casting texts, complex
# floor division left to Python's operator report, out-of-range exponents refused by conversion;
# complex re-recorded when complex64 division came to round each step in float; all re-recorded
# when builtins came to consume generators and dict views natively, which the numpy import uses, and
# when re-raised exceptions came to keep the frames they were raised in, and when dict
# comprehensions came to evaluate each key before its value, SyntaxError's attributes came and a
# missing module's ModuleNotFoundError came to carry its name, and when map and filter came to be
# lazy and numpy's file reading came to be loaded at its first use, and when StringIO came to keep
# its writes as pieces, and when the printing module came to elide the middle of an axis of
# 2 * edgeitems + 1, and when os, os.path, io and struct came to take shorter paths, and when the
# printing module came to format a column's texts in whole-column steps; vectors
# recorded when added, its charges those of the build before dot's path for short vectors;
# branches recorded when added, by the build before comparisons and unary operators on scalars ran
# from the fast loop, and moved with the printing module; all re-recorded when collections.deque
# came to keep its items in two lists and list.insert and list.pop came to pay for the items they
# move, which the numpy import compiles and runs; casts recorded when added, by the build before
# operators that cast a scalar to the loop dtype ran from the fast loop; slots recorded when added;
# refused recorded when added, its output and charges those of the build before ordering comparisons
# tried a numpy scalar's own step first in the fast loop); all re-recorded when call sites came to
# free the functions they called once the program dropped them, which lowers peaks, moves
# collections a little and moves the identities slots prints; where and filled recorded when added,
# their outputs and charges those of the build before one-dimensional where() and the filled
# constructors took their short paths, as compare-charges found them; ints recorded when added, its
# charges those of the build before int() of an integer scalar passed over the lookup by name and the
# call, as compare-charges found them; all re-recorded when the printing module came to write a
# forced-digit column with its common digit count, a longer source that the numpy import compiles,
# which also moves the identities slots prints, and when collections.Counter came to change itself
# under +=, -=, |= and &= and namedtuple came to check and rename keywords, a longer collections
# source that the numpy import compiles, which also moves those identities, and again when the
# statistics module came to warn at the line that called it, and when float32 and float16 columns
# came to print their own further digits, a longer printing source, which moves those identities).
# Re-recorded when complex columns came to sign a NaN part and wrapped lines to end at their word,
# a longer printing source, and when the stored os and _io sources grew, and when a 0-d array's
# record came to be charged at least 96 bytes, which moves peaks and collections a little (and the
# identities slots prints).
PINNED = {
    "branches": ('16 29213fc2ad6eefaa\n', 18507491, 6164491),
    "casts": ('626 c284c9238f829910\n', 6719264, 6145120),
    "complex": ('52 b699d03fdc111914\n', 2291113, 6856537),
    "edges": ('385 e5c239c19454fe60\n', 436649, 5537841),
    "ints": ('8 3226b44c4c855ec2\n', 1290940, 6164830),
    "filled": ('991 419b5d17dae4ffef\n', 1119070, 6271897),
    "loops": ('4 4d0e515170a29dd0\n', 3989058, 6132941),
    "mixed": ('3500 3106ea4986d95f0e\n', 1098724, 6320846),
    "refused": ('18000 a6371fe9bfe47d03\n', 5858617, 7563469),
    "slots": ('3 a082b0d57ce1315d\n', 3107709, 6164199),
    "vectors": ('21 91df59ea48215870\n', 979294, 6126430),
    "where": ('1015 71d2903f75b11b8b\n', 1227662, 6254437),
    "zerod": ('13 5a7bcf3daf7b6907\n', 397343, 5537226),
}


def run(source):
    return run_digest(PRELUDE, source)


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_results_and_charges_are_pinned(name):
    assert run(PROGRAMS[name]) == PINNED[name]


# The same ufunc calls on single values through the general path (order= makes a call take it; it
# changes nothing for a result without axes) and through the short path for single values
# (casting= without dtype= or out= changes nothing either): outputs, cpu_used and memory_peak
# must agree. The two keyword texts have one length, as compiling is charged by the source.
SINGLE_VALUES = """\
big = np.arange(6.0).reshape(2, 3)
values = [np.float64(1.5), np.float32(-2.5), np.int8(-7), np.uint64(2 ** 64 - 1), np.int64(-3), np.bool_(True),
          np.complex64(1 - 2j), np.complex128(3j), np.float16(0.5), np.array(2.5), np.array(-4, dtype=np.int16),
          np.array(True), np.array(1 + 1j), big[1, 2, ...], big[0, ...][1, ...], 3, -2, 2.5, 1j, True, 2 ** 70,
          np.float64('nan'), np.array(np.inf)]
for _ in range(30):
    for x in values:
        for y in values:
            for f in (np.add, np.subtract, np.multiply, np.true_divide, np.floor_divide, np.power, np.maximum,
                      np.less, np.equal, np.bitwise_and, np.arctan2, np.logaddexp):
                tryit(lambda: f(x, y, KW))
        for f in (np.sqrt, np.negative, np.absolute, np.invert, np.floor, np.isnan, np.exp, np.logical_not):
            tryit(lambda: f(x, KW))
"""


def test_single_value_calls_charge_as_the_general_path_does():
    general = run(SINGLE_VALUES.replace("KW", "order='K'   "))
    short = run(SINGLE_VALUES.replace("KW", "casting='no'"))
    assert short == general


# Arithmetic on short float64 vectors and Python floats through the general path (order= sends a
# call there) and through the short path for vectors (casting= as its default changes nothing), into new vectors and into out= vectors, writeable or not: outputs, cpu_used and
# memory_peak must agree, floating-point reports included.
SHORT_VECTORS = """\
base = np.arange(12.0) - 4.0
values = [base[:4], base[::3], base[4:8][::-1], np.arange(64.0), np.arange(65.0), base[:1], np.array([1e308, -0.0]),
          np.array([np.nan, np.inf]), np.zeros(4), np.ones(4, dtype=np.float32), 2.5, -0.0, 1e-320, 3]
for _ in range(20):
    for x in values:
        for y in values:
            for f in (np.add, np.subtract, np.multiply, np.true_divide):
                tryit(lambda: f(x, y, KW).tolist())
    frozen = np.zeros(4); frozen.flags.writeable = False
    for o in (np.zeros(4), np.zeros(8)[::2], base[4:8], frozen, np.zeros(4, dtype=np.float32), np.zeros(5)):
        for y in (base[:4], 0.5, base[::3]):
            for f in (np.add, np.multiply, np.true_divide):
                tryit(lambda: f(base[:4], y, KW, out=o).tolist())
"""


def test_short_vector_calls_charge_as_the_general_path_does():
    general = run(SHORT_VECTORS.replace("KW", "order='K'          "))
    short = run(SHORT_VECTORS.replace("KW", "casting='same_kind'"))
    assert short == general


# ufuncs on one-dimensional arrays of one dtype, of equal lengths or broadcasting a length-1 array,
# or beside a Python number, through the general path (order= sends a call there) and through the
# short path for them: outputs, cpu_used and memory_peak must agree, bool outputs, strided and
# reversed views, integer wrap-around, Python ints out of an array's range, floating-point
# reports and refusals included.
SMALL_ARRAYS = """\
base = np.arange(12.0) - 4.0
ints = np.arange(-3, 5, dtype=np.int8)
arrays = [base[:3], base[:1], base[::4], base[6:3:-1], np.array([np.nan, np.inf, -0.0]), np.array([1e308]),
          ints[:3], ints[1:2], np.array([100, 120, -128], dtype=np.int8), np.array([2, 3, 4], dtype=np.uint64),
          np.array([True, False, True]), np.array([1 + 2j, -3j, 0j]), np.ones(3, dtype=np.float32), np.zeros(0)]
numbers = [2.5, -0.0, 3, 0, -1, 300, True, 1j, 2 ** 70]
for _ in range(10):
    for x in arrays:
        for f in (np.sqrt, np.absolute, np.negative, np.square, np.isinf, np.isnan, np.exp, np.log, np.floor,
                  np.invert, np.logical_not, np.reciprocal, np.sign):
            tryit(lambda: f(x, KW).tolist())
        for y in arrays:
            for f in (np.add, np.subtract, np.multiply, np.true_divide, np.floor_divide, np.power, np.maximum,
                      np.less, np.equal, np.bitwise_and, np.arctan2, np.remainder):
                tryit(lambda: f(x, y, KW).tolist())
        for y in numbers:
            for f in (np.add, np.subtract, np.multiply, np.true_divide, np.power, np.less, np.equal, np.bitwise_and):
                tryit(lambda: f(x, y, KW).tolist())
                tryit(lambda: f(y, x, KW).tolist())
"""


def test_small_array_calls_charge_as_the_general_path_does():
    general = run(SMALL_ARRAYS.replace("KW", "order='K'   "))
    short = run(SMALL_ARRAYS.replace("KW", "casting='no'"))
    assert short == general
