"""Attribute loads of arrays and of the other builtin values with native getters (shape, ndim,
dtype, T, mT, real, imag, flags, base, len, slices of arrays), whose printed results and charges
are pinned: each program prints a digest of its results, and the machine's cpu_used and
memory_peak must stay what they were when the values were recorded. A load site answers a
builtin type's getter itself once it saw that type; the programs load through sites that see one
type, sites that see several in turn (complex numbers, slices and ranges among arrays), getters
that fail or run Python code, under enough allocation for the collector to run many times."""

import pytest

from conftest import run_digest

PRELUDE = """\
import numpy as np
out = []
def tryit(f):
    try:
        out.append(repr(f()))
    except Exception as e:
        out.append(type(e).__name__ + ":" + str(e))
"""

PROGRAMS = {
    # one receiver type at each site: the properties, len and views of 1-D, 2-D and 0-d arrays
    "arrays": (
        "a = np.arange(12.0).reshape(3, 4); v = np.arange(5, dtype=np.int32); z = np.array(2.5)\n"
        "w = np.array([1 + 2j, 3 - 4j]); s = np.array(['ab', 'c'])\n"
        "for i in range(1500):\n"
        "    t = a.shape[0] + len(a) + a.ndim + v.size + a.itemsize + a.nbytes + z.ndim + len(z.shape)\n"
        "    x = a.T\n"
        "    out.append(repr((t, x.shape, x.strides, x[1, 2], a.strides, a.dtype, v.dtype, s.dtype.name)))\n"
        "    out.append(repr((w.real, w.imag, v.real, v.imag, a.mT.shape, x.base is a, a.base, v[1:4].base is v)))\n"
        "    out.append(repr((v[1:3], a[1:, ::2].T.shape, len(v[::2]), a.flags.writeable, x.flags.c_contiguous)))\n"
        "    v.imag\n"
        "    x.T[0, 1] = i\n"
        "out.append(repr(a.tolist()))\n"),
    # sites that see receivers of several builtin types in turn, and getters that fail
    "mixed": (
        "a = np.arange(6.0).reshape(2, 3); w = np.array([1 + 2j, 3 - 4j]); r = np.ones(3)\n"
        "items = [a, 3 + 4j, w, slice(1, 9, 2), r, range(2, 9, 3), a.T, 1.5 - 0.5j, w[::-1]]\n"
        "def real(o):\n"
        "    return o.real\n"
        "def start(o):\n"
        "    return o.start if not isinstance(o, np.ndarray) else o.shape\n"
        "for i in range(700):\n"
        "    for o in items[i % 3:] + items[:i % 3]:\n"
        "        tryit(lambda: real(o))\n"
        "        tryit(lambda: start(o))\n"
        "    tryit(lambda: r.mT)\n"
        "    tryit(lambda: np.float64(2.0).T)\n"
        "    tryit(lambda: (r.T.ndim, a.mT.strides, w.conj().imag))\n"),
}

# Recorded when added, by the build before attribute sites answered builtin getters themselves;
# re-recorded when the printing module came to write a forced-digit column with its common digit
# count, a longer source that the numpy import compiles; all re-recorded when collections.Counter
# came to change itself under +=, -=, |= and &= and namedtuple came to check and rename keywords, a
# longer collections source that the numpy import compiles, and when the statistics module came to
# warn at the line that called it, and when float32 and float16 columns came to print their own
# further digits, a longer printing source that the numpy import compiles.
# Re-recorded when complex columns came to sign a NaN part and wrapped lines to end at their word,
# a longer printing source, and when the stored os and _io sources grew, and when a 0-d array's
# record came to be charged at least 96 bytes, which moves peaks and collections a little.
PINNED = {
    "arrays": ('4501 0e763f3c89184c0b\n', 17164767, 7225540),
    "mixed": ('14700 75afaa269c6fabf5\n', 8626512, 8432419),
}


def run(source):
    return run_digest(PRELUDE, source)


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_attribute_program_results_and_charges_are_pinned(name):
    assert run(PROGRAMS[name]) == PINNED[name]
