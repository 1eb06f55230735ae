"""The machine's ndarray methods, the array and dtype queries and numpy's statistics functions end
to end, and a differential table of all of them against numpy 2 on the host (skipped when the
test-only virtual environment made by scripts/install-deps is absent)."""
import os
import pathlib
import re
import subprocess

import pytest

from tarnwick import _native
from test_numpy_core import machine, lines

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"

A = "np.array([[3, 1, 2], [0, 5, 4]])"
# Where the machine deliberately differs from numpy 2, by case (the text before " => "):
DELIBERATE = {
    # Methods bind their own parameters: messages count them without `self`, and name the method.
    f"{A}.sum(0, None, None, False, 0, True, 7)", f"{A}.take()", "np.array([1, 2]).searchsorted()", f"{A}.astype()",
    f"{A}.nonzero(1)", f"{A}.tolist(1)", f"{A}.item(x=1)", "np.array(3).__float__(1)", f"{A}.conj(1)", "fill kw",
    "np.ndim()", "np.shape(1, 2)", "np.result_type(int, dtype=int)", "shares arity",
    # Flat take messages name the size only.
    f"{A}.take([9])",
    # None means the default offset and axes of diagonal.
    f"{A}.diagonal(None, None, None)",
    # sort and argsort take `stable` and `descending` as the module functions do.
    f"{A}.argsort(descending=True)", "sort descending",
    # The casting names of this numpy; the message does not repeat the name given.
    f"{A}.astype(np.int8, casting='bogus')", "np.can_cast('i8', 'i4', casting='bogus')",
    # Views keep the item size and byte order; arrays never change size in place.
    f"{A}.view(np.int32)", "np.array([1, 256, -2], dtype=np.int16).view('>i2')", "np.array([1], dtype='>i4').view('<i4')",
    f"{A}.resize((3, 2))", f"{A}.resize()",
    # str arrays: no byte swap; conjugate returns the array itself as for every non-complex dtype.
    "np.array(['pear', 'apple', 'fig']).byteswap()", "np.array(['pear', 'apple', 'fig']).byteswap(False)",
    "np.array(['pear', 'apple', 'fig']).conjugate()",
    # str and numbers do not promote to a str dtype.
    "np.promote_types('U2', 'i4')", "np.promote_types('U2', 'f8')",
    # Order statistics: real numbers and the linear method only; extra keywords are named.
    "np.median([1+1j])", "np.median(['a'])", "np.percentile([1, 2, 3, 4], 50, method='nearest')",
    "np.quantile([1, 2, 3], 0.5, interpolation='x')",
    # Order statistics are float64 whatever the float dtype of the data.
    "np.median(np.array([1, 2], dtype=np.float32))",
    # The weights messages of average.
    "np.average([[1, 2], [3, 4]], axis=1, weights=[[1, 3]])", "np.average([[1, 2], [3, 4]], axis=1, weights=[1, 3, 4])",
    # Products add in order (the host's BLAS reorders and fuses): the last bit may differ.
    "np.cov([[1.5, 2.25, 0.5], [3.0, 1.0, 7.5]])", "np.corrcoef([[1.5, 2.25, 0.5], [3.0, 1.0, 7.5], [0.1, 0.2, 0.3]])",
    # The correlation of one variable is a 0-d array of ones.
    "np.corrcoef([1, 2, 6])",
    # Histogram bins: counts only; given edges are float64; the monotonic message.
    "np.histogram([1, 2, 3], bins='auto')", "np.histogram([0, 1, 2, 3, 4], bins=[0, 2, 4])",
    "np.histogram([1, 2, 1], bins=[3, 1])", "np.histogram_bin_edges([1, 2], bins=[1, 5, 9])",
    # Writes into a read-only array all fail with the one assignment message.
    "sort read-only", "byteswap read-only",
    # A view stays read-only once made so; align and uic are not examined.
    "setflags view", "setflags none",
}


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_methods_queries_and_statistics_against_numpy():
    source = (CASES / "methods_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-W", "ignore", "-c", source], capture_output=True, text=True, timeout=300,
                          check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert len(mine) == len(theirs) > 500
    unexpected = [(a, b) for a, b in zip(mine, theirs) if a != b and a.split(" => ")[0] not in DELIBERATE]
    assert unexpected == []
    named = {a.split(" => ")[0] for a, b in zip(mine, theirs) if a != b}
    assert DELIBERATE <= named


def test_what_must_work():
    out = lines(
        "import numpy as np\n"
        "a = np.array([[1.0, 2.0, 4.0], [3.0, 5.0, 7.0]])\n"
        "print(a.mean(axis=1).tolist(), repr(a.std()), a.round(2).tolist(), repr(np.round(a.sum() / 3, 2)))\n"
        "print(np.array([1, 256], dtype='>i2').tobytes().hex(), np.array([1, 256], dtype='<i2').tobytes().hex())\n"
        "print(np.arange(6).reshape(2, 3).tobytes(order='F') == np.arange(6).reshape(2, 3).T.copy().tobytes())\n"
        "print(float(np.array(2.5)), int(np.array(-3.7)), complex(np.array(1j)), [10, 20][np.array(1)])\n"
        "print(np.median([3, 1, 2, 4]), np.percentile([1, 2, 3, 4], 50), np.quantile([1, 2, 3, 4], [0.25, 0.75]).tolist())\n"
        "try:\n"
        "    a.resize((3, 2))\n"
        "except NotImplementedError as e:\n"
        "    print(e, hasattr(np, 'reshape'))\n")
    assert out == [
        "[2.3333333333333335, 5.0] np.float64(1.9720265943665387) [[1.0, 2.0, 4.0], [3.0, 5.0, 7.0]] np.float64(7.33)",
        "00010100 01000001",
        "True",
        "2.5 -3 1j 20",
        "2.5 2.5 [1.75, 3.25]",
        # The refusal names what this numpy has.
        "ndarray.resize is not supported: arrays cannot change size in place; use np.reshape for the same size or "
        "make a new array True",
    ]


def test_statistics_warnings():
    status, out, err = machine(
        "import numpy as np\n"
        "print(np.mean([]), np.var([5], ddof=1), np.nanmax([float('nan'), float('nan')]))\n"
        "print(np.nanmedian([[float('nan'), 2.0], [float('nan'), 6.0]], axis=0).tolist())\n"
        "a = np.array([3.0])\n"
        "s = a.std(ddof=2)\n"
        "m = np.median(np.zeros(0))\n"
        "n = np.nanmin([float('nan')])\n")
    assert status == 0, err
    assert out.splitlines() == ["nan nan nan", "[nan, 4.0]"]
    # Each warning names the program's line that called numpy, however deep inside it was raised.
    found = re.findall(r":(\d+): RuntimeWarning: (.*)", err)
    assert sorted((int(line), text) for line, text in found) == [
        (2, "All-NaN slice encountered"), (2, "Degrees of freedom <= 0 for slice"), (2, "Mean of empty slice"),
        (3, "All-NaN slice encountered"), (5, "Degrees of freedom <= 0 for slice"), (6, "Mean of empty slice"),
        (7, "All-NaN slice encountered")]


def test_mended_statistics():
    # An axis out of range is an AxisError, not wrapped around; more degrees of freedom than
    # elements never gives a negative variance; an infinite element wins over NaN stand-ins;
    # keepdims holds for a reduction over every axis.
    out = lines(
        "import numpy as np\n"
        "import warnings\n"
        "warnings.simplefilter('ignore')\n"
        "for f in (lambda: np.median([[1, 2], [3, 4]], axis=2), lambda: np.percentile([[1, 2]], 50, axis=(0, -3)),\n"
        "          lambda: np.nanmedian([[1.0, float('nan')]], axis=5), lambda: np.median(np.array(5.0), axis=0)):\n"
        "    try:\n"
        "        f()\n"
        "    except np.exceptions.AxisError as e:\n"
        "        print(type(e).__name__, e)\n"
        "print(np.var([1.0, 2.0], ddof=3), np.nanvar([1.0, float('nan'), 2.0], ddof=3), np.std([1.0, 2.0], ddof=2))\n"
        "print(np.nanmin([float('inf'), float('nan')]), np.nanmax([-float('inf'), float('nan')]),\n"
        "      np.nanargmin([float('nan'), float('inf'), 5.0]))\n"
        "print(np.median([1, 2, 3], keepdims=True).shape, np.percentile([[1, 2], [3, 4]], [50], keepdims=True).shape)\n")
    assert out == [
        "AxisError axis 2 is out of bounds for array of dimension 2",
        "AxisError axis -3 is out of bounds for array of dimension 2",
        "AxisError axis 5 is out of bounds for array of dimension 2",
        "AxisError axis 0 is out of bounds for array of dimension 0",
        "inf nan inf",
        "inf -inf 2",
        "(1,) (1, 1, 1)",
    ]


def test_in_place_methods_write_every_element_or_none():
    out = lines(
        "import numpy as np\n"
        "a = np.arange(6, dtype=np.int16).reshape(2, 3)\n"
        "a[:, ::2].byteswap(inplace=True)\n"
        "print(a.tolist())\n"
        "r = np.arange(3)\n"
        "r.setflags(write=False)\n"
        "for f in (lambda: r.fill(1), lambda: r.byteswap(True), lambda: r.sort(), lambda: r.put([0], [9])):\n"
        "    try:\n"
        "        f()\n"
        "    except ValueError as e:\n"
        "        print(e)\n"
        "print(r.tolist(), r.flags.writeable)\n"
        "r.setflags(write=True)\n"
        "r.fill(4)\n"
        "print(r.tolist())\n")
    assert out == [
        "[[0, 1, 512], [768, 4, 1280]]",
        "assignment destination is read-only",
        "assignment destination is read-only",
        "assignment destination is read-only",
        "assignment destination is read-only",
        "[0, 1, 2] False",
        "[4, 4, 4]",
    ]
