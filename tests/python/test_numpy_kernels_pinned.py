"""Whole-array kernels whose results and charges are pinned: fancy-index gathers and boolean
masks, cumulative sums, mixed-dtype arithmetic, standard deviations, the plain text reader and
the transforms. Each program prints a digest of its results; the machine's cpu_used and
memory_peak must stay what they were when the values were recorded, so a faster loop that
changes a bit or a charge shows up here."""

import pytest

from conftest import run_roomy

PRELUDE = """\
import numpy as np, hashlib, io, warnings
warnings.simplefilter("ignore")
out = []
def p(*xs):
    for x in xs:
        x = np.asarray(x)
        out.append(x.dtype.str + str(x.shape) + hashlib.sha256(np.ascontiguousarray(x).tobytes()).hexdigest())
def tryit(f):
    try:
        p(f())
    except Exception as e:
        out.append(type(e).__name__ + ":" + str(e))
rng = np.random.default_rng(7)
"""

EPILOGUE = """\
print(len(out), hashlib.sha256("\\n".join(out).encode()).hexdigest()[:16])
"""

PROGRAMS = {
    # integer-array and mask subscripts: one array in range (large enough for huge pages), in
    # other dtypes, negative, out of range, broadcast pairs, beside slices, on views
    "gather": (
        "a = rng.random(600000)\n"
        "idx = rng.integers(-600000, 600000, 600000)\n"
        "p(a[idx], a[idx.astype(np.int32)], a[::-2][idx[:1000] // 2], a[a > 0.5], a[::3][(a > 0.25)[::3]])\n"
        "m = a[:120000].reshape(300, 400)\n"
        "p(m[idx[:50] % 300], m[:, idx[:70] % 400], m[idx[:9] % 300, idx[:9] % 400], m[1:, [3, -1]], m.T[[0, 5]])\n"
        "p(m[m > 0.9], m[(m > 0.5).any(axis=1)], m[np.zeros(m.shape, bool)], m[..., np.array([True] * 400)])\n"
        "tryit(lambda: a[np.array([0, 600000])])\n"
        "tryit(lambda: m[np.array([[1, -301]])])\n"
        "tryit(lambda: m[np.array([1, 2]), np.array([1, 2, 3])])\n"
        "c = (rng.standard_normal(3000) + 1j * rng.standard_normal(3000)).astype(np.complex64)\n"
        "p(c[idx[:2000] % 3000], c[c.real > 0], np.take(c, idx[:100] % 3000))\n"),
    # running sums and products: whole arrays, along each axis, of views, with dtypes, overflowing
    "cumsum": (
        "a = rng.standard_normal(600000)\n"
        "p(np.cumsum(a), np.cumsum(a[::-1]), np.cumsum(a[1::2]), np.cumprod(1 + a[:1000] / 100))\n"
        "m = a[:60000].reshape(200, 300)\n"
        "p(np.cumsum(m, axis=0), np.cumsum(m, axis=1), np.cumsum(m.T, axis=1), np.cumsum(m, dtype=np.float32))\n"
        "b = np.frombuffer(a[:1001].tobytes()[4:-4], dtype=np.float64)\n"
        "p(np.cumsum(b), np.cumsum(np.array([1e308, 1e308, -np.inf, np.nan])))\n"
        "i = rng.integers(-2 ** 40, 2 ** 40, 5000)\n"
        "p(np.cumsum(i), np.cumsum(i.astype(np.int8)), np.cumprod(i % 7 + 1), np.cumsum(i > 0), i.cumsum(axis=0))\n"),
    # int32 with float64, float32 with float64 and scalars; the statistics built on them
    "mixed": (
        "i = np.arange(-250000, 250000, dtype=np.int32)\n"
        "f = rng.standard_normal(500000)\n"
        "p(i * f, i + f, i - 2.5)\n"
        "p(i * np.float32(1.5), f / i)\n"
        "p(i.astype(np.float32) * f, i * 2.0 + 1)\n"
        "m = f.reshape(500, 1000)\n"
        "p(m * m[:, :3].sum(axis=1, keepdims=True), m[:, ::7] * m[0, ::7], m.T[::5, :100] - m[::5, :200].T)\n"
        "p(f.std(), f.var(), np.std(m, axis=0), np.std(m, axis=1, ddof=1), m.std(dtype=np.float32), i.std())\n"
        "with np.errstate(all='raise'):\n"
        "    tryit(lambda: f * 1e308 * 10)\n"
        "    tryit(lambda: (f[:10] * 1e-300) * 1e-300)\n"
        "    tryit(lambda: m[:, :2] * np.array([np.inf, 1.0]))\n"),
    # numbers read from text by the plain reader and by the line-by-line reader
    "loadtxt": (
        "text = '\\n'.join(' '.join(repr(x) for x in row) for row in rng.standard_normal((3000, 5)).tolist())\n"
        "p(np.loadtxt(io.StringIO(text)), np.loadtxt(io.StringIO(text), delimiter=' '))\n"
        "open('/tmp/t.txt', 'w').write(text + '\\n1e400 -0 nan inf 5.\\n')\n"
        "p(np.loadtxt('/tmp/t.txt'), np.loadtxt('/tmp/t.txt', dtype=np.float32, skiprows=2))\n"
        "open('/tmp/u.txt', 'w').write('1_0 2\\n3 4\\n')\n"
        "tryit(lambda: np.loadtxt('/tmp/u.txt'))\n"),
    # transforms of powers of two and of other lengths, forward and inverse
    "fft": (
        "x = np.sin(np.arange(65536) * 0.001) + rng.standard_normal(65536) * 0.01\n"
        "p(np.fft.fft(x), np.fft.ifft(x), np.fft.rfft(x), np.fft.fft(x[:1000]), np.fft.irfft(np.fft.rfft(x[:4096])))\n"
        "p(np.fft.fft2(x[:4096].reshape(64, 64)), np.fft.fft(x.astype(np.float32)[:512]), np.fft.fft(x[:77], n=100))\n"),
}

# Recorded before the kernels' loops were tightened: each program's output and its cpu_used and
# memory_peak (re-recorded when StringIO came to keep its writes as pieces, which the numpy
# import and the text reader use, and when the printing module came to elide the middle of an
# axis of 2 * edgeitems + 1, which the numpy import compiles, and when os, os.path, io and
# struct came to take shorter paths; loadtxt re-recorded when the plain reader came to take
# delimiters, comments, usecols, max_rows and other dtypes, which the text module hands it; all
# re-recorded when the printing module came to format a column's texts in whole-column steps,
# which the numpy import compiles, and when collections.deque came to keep its items in two lists
# and list.insert and list.pop came to pay for the items they move; loadtxt re-recorded when
# os.path.realpath came to answer a normal path without splitting it, a longer module source that
# the text reader's import of os.path compiles; all re-recorded when call sites came to free the
# functions they called once the program dropped them, which lowers peaks and moves collections a
# little, and when the printing module came to write a forced-digit column with its common digit
# count, and when collections.Counter came to change itself under +=, -=, |= and &= and namedtuple
# came to check and rename keywords, a longer collections source that the numpy import compiles,
# and when the statistics module came to warn at the line that called it, a longer source that the
# numpy import compiles; loadtxt re-recorded when the text readers came to take a list or generator
# of lines, and when savetxt came to mark every line of a header and genfromtxt to keep text and
# bool fields, and when loadtxt came to refuse a field of an integer table that is no whole number
# the dtype holds and savetxt to write complex values, longer sources that the first text
# reader's import compiles; all re-recorded when float32 and float16 columns came to print their
# own further digits, a longer printing source that the numpy import compiles).
# Re-recorded when complex columns came to sign a NaN part and wrapped lines to end at their word,
# a longer printing source, and when the stored os and _io sources grew, and when a 0-d array's
# record came to be charged at least 96 bytes, which moves peaks and collections a little.
PINNED = {
    "cumsum": ('15 9736e2dc43c194d9\n', 25438379, 40486136),
    "fft": ('8 8c86cedf3495eb68\n', 25940846, 28911646),
    "gather": ('20 4a5cd86505d25599\n', 35473802, 56719649),
    "loadtxt": ('5 3005ee990df713ab\n', 127255592, 13659368),
    "mixed": ('19 9eed95433bad1783\n', 74731138, 58091112),
}


def run(source):
    out, usage = run_roomy(PRELUDE + source + EPILOGUE)
    return out, usage["cpu_used"], usage["memory_peak"]


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_results_and_charges_are_pinned(name):
    assert run(PROGRAMS[name]) == PINNED[name]
