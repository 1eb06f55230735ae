"""Arrays as Python objects in the machine: construction, indexing and assignment through views,
operators, printing, reshape and transpose, the dtype object, numpy scalars, error modes and dtype
limits; and a differential table of the same against numpy 2 on the host (skipped when the
test-only virtual environment made by scripts/install-deps is absent)."""
import pathlib
import subprocess

import pytest

from test_numpy_core import CASES, ORACLE, lines, machine


def run(source):
    return lines("import numpy as np\n" + source)


def test_what_must_work():
    out = run(
        "a = np.arange(6).reshape(2, 3)\n"
        "print(repr(a * 2))\n"
        "print(a[1], a[:, 1], a[a > 3], a[[0, 1], [2, 0]], a[..., None].shape)\n"
        "v = a[:, 1]\n"
        "v[:] = 7\n"
        "print(a.tolist(), v.base is a.base)\n"
        "print(a.T.shape, a.reshape(-1).tolist())\n"
        "print(repr(np.zeros((2, 2), dtype=np.float32)))\n"
        "print(repr(np.full(3, 2.5)), repr(np.float64(1.5)))\n")
    assert out == [
        "array([[ 0,  2,  4],",
        "       [ 6,  8, 10]])",
        "[3 4 5] [1 4] [4 5] [2 3] (2, 3, 1)",
        "[[0, 7, 2], [3, 7, 5]] True",
        "(3, 2) [0, 7, 2, 3, 7, 5]",
        "array([[0., 0.],",
        "       [0., 0.]], dtype=float32)",
        "array([2.5, 2.5, 2.5]) np.float64(1.5)",
    ]


def test_assignment_through_subscripts():
    out = run(
        "a = np.zeros(5, dtype=np.int64)\n"
        "a[[0, 0]] = [1, 2]\n"
        "a[3:] = 9\n"
        "a[-4] = 4.7\n"
        "print(a.tolist())\n"
        "b = np.arange(6).reshape(2, 3)\n"
        "m = b > 1\n"
        "b[m] = [10, 20, 30, 40]\n"
        "print(b.tolist())\n"
        "b[(m,)] = 7\n"
        "print(b.tolist())\n"
        "for bad in ('b[m] = [1, 2]', 'b[m] = np.ones((2, 2))', 'a[[0, 1]] = np.ones(3)', 'a[0] = [1, 2]',\n"
        "            'np.arange(3).imag[0] = 1', 'a[9] = 1'):\n"
        "    try:\n"
        "        exec(bad)\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, e)\n"
        "o = np.empty(2, dtype=object)\n"
        "o[0] = [1, 2]\n"
        "print(o[0], o[1])\n"
        "r = np.arange(3)\n"
        "for row in b:\n"
        "    row[0] = -1\n"
        "print(b[:, 0].tolist())\n")
    assert out == [
        "[2, 4, 0, 9, 9]",
        "[[0, 1, 10], [20, 30, 40]]",
        "[[0, 1, 7], [7, 7, 7]]",
        "ValueError NumPy boolean array indexing assignment cannot assign 2 input values to the 4 output values "
        "where the mask is true",
        "TypeError NumPy boolean array indexing assignment requires a 0 or 1-dimensional input, input has 2 "
        "dimensions",
        "ValueError shape mismatch: value array of shape (3,) could not be broadcast to indexing result of shape (2,)",
        "ValueError setting an array element with a sequence.",
        "ValueError assignment destination is read-only",
        "IndexError index 9 is out of bounds for axis 0 with size 5",
        "[1, 2] None",
        "[-1, -1]",
    ]


def test_in_place_operators_and_deferral():
    out = run(
        "a = np.arange(3)\n"
        "b = a\n"
        "a += 1\n"
        "print(a is b, a.tolist(), a.__iadd__(1) is a)\n"
        "try:\n"
        "    a += 1.5\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "try:\n"
        "    a.__iadd__(1, 2)\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "class Other:\n"
        "    __array_ufunc__ = None\n"
        "    def __radd__(self, other):\n"
        "        return 'radd'\n"
        "print(a + Other(), np.float64(1) + Other())\n"
        "print(hash(np.int64(3)) == 3)\n"
        "try:\n"
        "    hash(a)\n"
        "except TypeError as e:\n"
        "    print('unhashable')\n")
    assert out == [
        "True [1, 2, 3] True",
        "Cannot cast ufunc 'add' output from dtype('float64') to dtype('int64') with casting rule 'same_kind'",
        "method_iadd() expected 1..=1 positional arguments, got 2",
        "radd radd",
        "True",
        "unhashable",
    ]


def test_error_modes_and_limits():
    out = run(
        "np.seterr(all='raise')\n"
        "try:\n"
        "    np.array([1.0]) / 0\n"
        "except FloatingPointError as e:\n"
        "    print(e)\n"
        "np.seterr(all='ignore')\n"
        "with np.errstate(divide='raise'):\n"
        "    try:\n"
        "        np.float64(1.0) / 0\n"
        "    except FloatingPointError as e:\n"
        "        print(e)\n"
        "print(np.geterr()['divide'])\n"
        "@np.errstate(invalid='raise')\n"
        "def f():\n"
        "    return np.sqrt(np.array([-1.0]))\n"
        "try:\n"
        "    f()\n"
        "except FloatingPointError as e:\n"
        "    print(e)\n"
        "print(np.finfo(np.float32).eps == 2.0 ** -23, np.iinfo(np.int8).max)\n"
        "print(np.finfo(np.float64))\n")
    assert out == [
        "divide by zero encountered in divide",
        "divide by zero encountered in scalar divide",
        "ignore",
        "invalid value encountered in sqrt",
        "True 127",
        "finfo(resolution=np.float64(1e-15), min=np.float64(-1.7976931348623157e+308), "
        "max=np.float64(1.7976931348623157e+308), dtype=float64)",
    ]


def test_print_options():
    out = run(
        "x = np.array([1.123456789, 1e-6])\n"
        "print(repr(x))\n"
        "np.set_printoptions(precision=3, suppress=True)\n"
        "print(repr(x))\n"
        "with np.printoptions(threshold=5, edgeitems=2):\n"
        "    print(np.arange(10))\n"
        "    print(np.arange(5), np.arange(10).reshape(2, 5))\n"
        "print(np.arange(10))\n"
        "np.set_printoptions(sign='+')\n"
        "print(np.array([1, -2]), np.array([0.5]))\n")
    assert out == [
        "array([1.12345679e+00, 1.00000000e-06])",
        "array([1.123, 0.   ])",
        "[0 1 ... 8 9]",
        "[0 1 2 3 4] [[0 1 ... 3 4]",
        " [5 6 ... 8 9]]",
        "[0 1 2 3 4 5 6 7 8 9]",
        "[+1 -2] [+0.5]",
    ]


def test_forced_digits_of_narrow_floats_are_their_own():
    # A column of equal digit counts shows a float32 or float16 element's further digits, not
    # zeros after its shortest text (5e-05 in float32 is 4.99999987e-05).
    out = run(
        "print(np.array([0.99999934, 0.0036112431, 5e-5], dtype=np.float32))\n"
        "print(np.array([0.09998, 0.0006514, 1.0], dtype=np.float16))\n"
        "with np.printoptions(floatmode='maxprec_equal', precision=10):\n"
        "    print(np.array([0.1, 0.123456], dtype=np.float32), np.array([0.1, 0.123456]))\n")
    assert out == [
        "[9.9999934e-01 3.6112431e-03 4.9999999e-05]",
        "[9.998e-02 6.514e-04 1.000e+00]",
        "[0.100000 0.123456] [0.100000 0.123456]",
    ]


# Cases where the machine deliberately differs from numpy 2 on the host, by case prefix:
# - messages: the copy=False refusal without numpy's migration advice; ndmin above 64 reports the
#   dimension limit; arange's refusals of complex, too-large and non-numeric arguments; fromiter of
#   sequences; scalar constructor arity; abstract scalar classes; ufunc loop refusals; reshape
#   errors name -1 as it was given; newbyteorder quotes the text; the finfo, iinfo, format_float and
#   flags refusals; numpy's broadcast message ends with a space;
# - arange(start=5) is arange(5); reshape(2, -3) is refused; a copy made by reshape owns its data;
# - a list of floats and an int beyond 64 bits have index errors of their own;
# - a gathered index result is C-ordered; a str element is a Python str (no numpy.str_); an object
#   element prints as its own repr (numpy wraps lists as list(...));
# - numpy.str_ is str; complex128 alignment is 16; typecodes have no extended precision; swapping
#   a swapped dtype back gives the native dtype; a scalar's flags have no FORC;
# - _normalize_axis_index and _AxisError are names of this package only.
DELIBERATE = (
    "np.array([1, 2], copy=False)", "np.array(a, copy=False, dtype=float)", "np.array([1, 2], ndmin=65)",
    "np.arange(1j)", "np.arange(2**63)", "np.arange('a')", "np.arange(start=5)", "np.fromiter([[1, 2]]",
    "a[1:, [0, 3]]", "a[[1.0]]", "a[2**70]", "s[1]", "np.int64(1, 2)", "np.generic()", "np.number(1)",
    "np.floating()", "np.array([1, 2]) < 'a'", "np.array([1, 2]) + np.array([1, 2, 3])",
    "np.arange(6).reshape((4, -1))", "np.zeros(0).reshape(0, -1)", "np.arange(6).reshape(2, -3)",
    "a.T.reshape(12, order='C')", "np.reshape(a, a.shape, copy=True)", "np._normalize_axis_index",
    "np.exceptions.AxisError is np._AxisError", "np.dtype('int64').newbyteorder().newbyteorder()",
    "np.dtype('f8').newbyteorder('')", "np.dtype('f8').newbyteorder('x')", "np.dtype('complex128').alignment",
    "np.dtype('U3').type", "np.format_float_positional(0.5, unique=False)", "np.finfo(int)",
    "np.iinfo(np.float64)", "np.iinfo(bool)", "np.str_ is str", "np.typecodes", "a.flags['Z']",
    "np.float64(1).flags['FORC']", "put(np.zeros(2, dtype=object), 0, [1, 2])",
)


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_arrays_against_numpy():
    source = (CASES / "array_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    mine = out.splitlines()
    theirs = host.splitlines()
    assert [l.split("\t")[0] for l in mine] == [l.split("\t")[0] for l in theirs]
    unexpected = [(x, y) for x, y in zip(mine, theirs) if x != y and not x.startswith(DELIBERATE)]
    assert unexpected == []


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_element_items_against_numpy():
    source = (CASES / "item_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-W", "ignore", "-c", source], capture_output=True, text=True, timeout=300,
                          check=True).stdout
    assert out.splitlines() == host.splitlines()
