"""Elements of small arrays read, assigned and incremented in place through an int or a tuple of
ints, whose printed results and charges are pinned: each program prints a digest of its results,
and the machine's cpu_used and memory_peak must stay what they were when the values were recorded.
The loops run long enough for the heap's collector to run many times, so a change to the objects
an element access allocates, or to the order of its charges, shows up here."""

import pytest

from conftest import run_digest

PRELUDE = """\
import numpy as np
import warnings
warnings.simplefilter("ignore")
out = []
def tryit(f):
    try:
        out.append(repr(f()))
    except Exception as e:
        out.append(type(e).__name__ + ":" + str(e))
"""

PROGRAMS = {
    # in-place increments and stores of elements of 1-D and 2-D arrays of several dtypes, by
    # positive and negative ints and tuples of them, with Python and numpy numbers
    "loops": (
        "for dt in ('float64', 'int64', 'int8', 'bool', 'float32', 'uint16', 'complex128'):\n"
        "    a = np.zeros(5, dtype=dt); b = np.zeros((3, 4), dtype=dt)\n"
        "    for i in range(1500):\n"
        "        k = i % 5 - 2\n"
        "        a[k] += 1\n"
        "        b[i % 3, -(i % 4) - 1] += 1\n"
        "        b[1, 2] = b[i % 3, 1] + a[k]\n"
        "        a[-1] = np.float64(2.5); a[0] = True; a[1] = np.int64(i)\n"
        "    out.append(repr(a.tolist()) + repr(b.tolist()))\n"
        "v = np.arange(12.0).reshape(3, 4)[::2, ::-1]\n"
        "for i in range(2000):\n"
        "    v[i % 2, i % 4] += i; v[-1, -2] = v[0, 1] * 0.5\n"
        "out.append(repr(v.tolist()))\n"
        "f = np.zeros((2, 2, 2, 2, 2))\n"
        "for i in range(500):\n"
        "    f[1, 0, 1, 0, i % 2] += 1\n"
        "out.append(repr(f.sum()))\n"),
    # tuple keys beside those of ints alone: a tuple subclass, the empty tuple of a 0-d array,
    # slices, Ellipsis, None and index arrays among ints, and more ints than a short key holds
    "keys": (
        "import collections\n"
        "P = collections.namedtuple('P', 'i j')\n"
        "b = np.zeros((3, 4)); z = np.array(1.5); g = np.zeros((2, 2, 2, 2, 2, 2), dtype=np.int16)\n"
        "for i in range(300):\n"
        "    b[P(i % 3, 1)] += 1; z[()] += 0.5; b[1, :] += 1; b[..., i % 4] -= 0.25\n"
        "    b[None, 2, 3] += 2; b[(0, slice(1, 3))] *= 1.01; b[np.array([0, 2]), 1] += 1\n"
        "    g[1, 0, 1, 0, 1, i % 2] += 3; g[(0,) * 6] = g[1, 0, 1, 0, 1, 0] // 2\n"
        "    tryit(lambda: b[P(2, 3)] + z[()] + b[2, -1] + g[1, 0, 1, 0, 1, 1])\n"
        "    tryit(lambda: b[1, :].sum() + b[..., 0].sum() + b[None, 0, 0].sum())\n"
        "out.append(repr(b.tolist()) + repr(z) + repr(g.sum()))\n"),
    # boolean masks of a 1-D array's length, contiguous (read in place) and strided, over strided
    # and reversed arrays of several dtypes, all false and empty, with lists made between the
    # selections so that the collector runs; masks of the wrong length and 2-D arrays' masks
    "masks": (
        "a = np.array([3, -1, 4, -1, 5, -9, 2, 6]); f = np.linspace(-1, 1, 9); big = np.arange(40.0) - 20\n"
        "m8 = np.array([True, False] * 4); s = np.array(['a', 'bb', 'c']); o = np.array([1.5, None, 3], dtype=object)\n"
        "for i in range(400):\n"
        "    out.append(repr(a[a > i % 5].sum()) + repr(f[f < 0.3].tolist()) + repr(a[::-1][m8].tolist()))\n"
        "    out.append(repr(a[::2][a[1::2] > 0].tolist()) + repr(big[big > i % 20].shape) + repr(a[m8[::-1]].tolist()))\n"
        "    keep = [i] * (i % 9)\n"
        "x = np.arange(12).reshape(3, 4); bm = np.array([True, False, True, True])\n"
        "for f in (lambda: x[0][bm], lambda: x[1][x[2] > 9], lambda: a[np.zeros(8, dtype=bool)], lambda: s[s != 'bb'],\n"
        "          lambda: np.array([], dtype=np.int32)[np.array([], dtype=bool)], lambda: o[np.array([True, False, True])],\n"
        "          lambda: a[np.array([True, False] * 8)[::2]], lambda: a[m8[:2]], lambda: a[np.ones(9, dtype=bool)],\n"
        "          lambda: x[x > 4], lambda: x[bm[:3]]):\n"
        "        tryit(f)\n"
        "v = a[a > 0]; v[0] = 100; out.append(repr(a[:2]) + repr(v.flags['OWNDATA']))\n"),
    # keys and values that the element paths refuse: out of range, too many indices, read-only
    # arrays, values that do not convert, object arrays
    "errors": (
        "a = np.zeros(5, dtype=np.int8); b = np.zeros((3, 4))\n"
        "r = np.zeros((2, 2)); r.flags.writeable = False\n"
        "o = np.array([1, 'x', None], dtype=object)\n"
        "for i in range(200):\n"
        "    for arr, key in ((a, 5), (a, -6), (b, (1, 4)), (b, (-4, 0)), (a, (1, 1)), (b, (1, 1, 1)), (r, 0),\n"
        "                     (r, (0, 1)), (b, (1,)), (o, 0)):\n"
        "        def store():\n"
        "            arr[key] = 1\n"
        "        def bump():\n"
        "            arr[key] += 1\n"
        "        tryit(store); tryit(bump)\n"
        "    for val in (300, float('nan'), float('inf'), 2 ** 70, 1.5 + 2j, 'x', None, np.float64(-1e300)):\n"
        "        def put():\n"
        "            a[1] = val\n"
        "        tryit(put)\n"
        "out.append(repr(a.tolist()) + repr(o.tolist()))\n"),
}

# Recorded when added, by the build before element stores took one look at the array (keys when
# added); all re-recorded when call sites came to free the functions they called once the
# program dropped them, which lowers peaks and moves collections a little; masks recorded when
# added, its charges those of the build before a contiguous mask was read in place, as
# compare-charges found them; all re-recorded when the printing module came to write a
# forced-digit column with its common digit count, a longer source that the numpy import compiles,
# and when collections.Counter came to change itself under +=, -=, |= and &= and namedtuple came to
# check and rename keywords, a longer collections source that the numpy import compiles, and when
# the statistics module came to warn at the line that called it, and when float32 and float16
# columns came to print their own further digits, a longer printing source that the numpy import
# compiles.
# Re-recorded when complex columns came to sign a NaN part and wrapped lines to end at their word,
# a longer printing source, and when the stored os and _io sources grew, and when a 0-d array's
# record came to be charged at least 96 bytes, which moves peaks and collections a little.
PINNED = {
    "errors": ('5601 19b3eb27f45da289\n', 1657371, 6999601),
    "keys": ('601 593866f53e84a74c\n', 677024, 6179085),
    "loops": ('9 3d15d9cf8203ba0a\n', 2754239, 6137121),
    "masks": ('812 ed8ff6a3fa632aa1\n', 688901, 5537275),
}


def run(source):
    return run_digest(PRELUDE, source)


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_item_program_results_and_charges_are_pinned(name):
    assert run(PROGRAMS[name]) == PINNED[name]
