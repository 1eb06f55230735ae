"""The machine's numpy core end to end: array construction, dtypes, promotion, broadcasting, the
ufuncs and their floating-point reports, and a differential table of every registered ufunc
over every numeric dtype against numpy 2 on the host (skipped when the test-only virtual
environment made by scripts/install-deps is absent)."""
import json
import math
import os
import pathlib
import subprocess

import pytest

from tarnwick import _native
from conftest import ROOMY, as_dict

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"


def machine(source):
    env = _native.NativeEnvironment(*ROOMY)
    text, out, err = env.run_python(source, [], b"")
    md = as_dict(json.loads(text, object_pairs_hook=lambda pairs: pairs))
    return md["outcome"]["exit_status"], out.decode(), err.decode()


def lines(source):
    status, out, err = machine(source)
    assert status == 0, err
    return out.splitlines()


def test_what_must_work():
    out = lines(
        "import numpy as np\n"
        "a = np.add(np.array([1, 2], dtype=np.int8), 1)\n"
        "print(a.dtype, a.tolist())\n"
        "x = np.float32(1) + 1.0\n"
        "print(type(x) is np.float32, repr(x))\n"
        "b = np.add(np.array([[1], [2], [3]]), np.array([1, 2, 3, 4]))\n"
        "print(b.shape)\n"
        "try:\n"
        "    np.array([[1], [1, 2]])\n"
        "except ValueError as e:\n"
        "    print(e)\n")
    assert out == [
        "int8 [2, 3]",
        "True np.float32(2.0)",
        "(3, 4)",
        "setting an array element with a sequence. The requested array has an inhomogeneous shape after 1 "
        "dimensions. The detected shape was (2,) + inhomogeneous part.",
    ]


def test_sqrt_of_minus_one_warns_invalid_value():
    status, out, err = machine("import numpy as np\nprint(np.sqrt(-1.0))\n")
    assert (status, out) == (0, "nan\n")
    assert "RuntimeWarning: invalid value encountered in sqrt" in err


def test_error_modes_raise_and_call():
    out = lines(
        "import numpy as np\n"
        "with np.errstate(divide='raise'):\n"
        "    try:\n"
        "        np.divide(np.array([1.0]), 0.0)\n"
        "    except FloatingPointError as e:\n"
        "        print(e)\n"
        "seen = []\n"
        "np.seterr(all='call')\n"
        "np.seterrcall(lambda kind, flags: seen.append((kind, flags)))\n"
        "np.divide(np.array([1.0, 0.0]), 0.0)\n"
        "np.add(np.array([2**63 - 1]), 1)\n"
        "np.int8(127) + np.int8(1)\n"
        "print(seen)\n")
    assert out == [
        "divide by zero encountered in divide",
        "[('divide by zero', 9), ('invalid value', 9), ('overflow', 2)]",
    ]


def test_mended_faults():
    # fmod follows the C library (a remainder plus a sign correction would give 0.0), and true
    # division into an integer dtype is refused instead of computing floor division.
    out = lines(
        "import numpy as np\n"
        "print(repr(np.fmod(-1e-20, 1.0)), np.fmod(np.array([-4.0]), 2.0).tolist())\n"
        "try:\n"
        "    np.divide(np.array([-7]), 2, dtype=np.int64)\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "print(np.divide(np.array([-7]), 2).tolist())\n")
    assert out == [
        "np.float64(-1e-20) [-0.0]",
        "No loop matching the specified signature and casting was found for ufunc divide",
        "[-3.5]",
    ]



def test_object_array_holding_itself_ends_in_recursion_error():
    # Each element operation of an object array calls the element's own operator, which for the
    # array itself comes back to the same loop one level deeper: a RecursionError, not the end of
    # the host's stack, whichever loop recurses.
    out = lines(
        "import numpy as np\n"
        "a = np.empty(2, dtype=object)\n"
        "a[0] = a\n"
        "a[1] = 5\n"
        "for f in (lambda: a == a, lambda: a + 1, lambda: -a, lambda: np.sum(a), lambda: np.sort(a),\n"
        "          lambda: np.dot(a, a), lambda: np.maximum(a, a)):\n"
        "    try:\n"
        "        f()\n"
        "    except RecursionError as e:\n"
        "        print(e)\n"
        "print(a.tolist()[1])\n")
    assert out == ["maximum recursion depth exceeded in comparison", "maximum recursion depth exceeded",
                   "maximum recursion depth exceeded", "maximum recursion depth exceeded",
                   "maximum recursion depth exceeded in comparison", "maximum recursion depth exceeded",
                   "maximum recursion depth exceeded in comparison", "5"]

@pytest.mark.parametrize("source, expected", [
    ("np.add(np.array([1], dtype=np.int8), 1000)", "OverflowError: Python integer 1000 out of bounds for int8"),
    ("np.less(np.array([1], dtype=np.int8), 1000).tolist()", "[True]"),
    ("np.subtract(True, False)",
     "TypeError: numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, the `^` operator, "
     "or the logical_xor function instead."),
    ("np.positive(np.array([True]))", "TypeError: ufunc 'positive' not supported for dtypes (dtype('bool'))"),
    ("np.floor(1 + 2j)",
     "TypeError: ufunc 'floor' not supported for the input types, and the inputs could not be safely coerced to any "
     "supported types according to the casting rule ''safe''"),
    ("np.add(np.array(['a']), 1)", "TypeError: ufunc 'add' not supported for dtypes (dtype('<U1'), dtype('int64'))"),
    ("np.add(np.array(['a']), np.array(['bc'])).tolist()", "['abc']"),
    ("np.add(1.5, 2.5, dtype=int)",
     "TypeError: Cannot cast ufunc 'add' input 0 from dtype('float64') to dtype('int64') with casting rule 'same_kind'"),
    ("np.add(1.5, 2.5, dtype=int, casting='unsafe')", "3"),
    ("np.add(np.array([1.0, 2.0, 3.0]), 1, out=np.array([0.0, 0.0]))",
     "ValueError: non-broadcastable output operand with shape (2,) doesn't match the broadcast shape (3,)"),
    ("np.power(np.array([2]), -1)", "ValueError: Integers to negative integer powers are not allowed."),
    ("np.add(np.array([0, 1, 2]), 1, where=np.array([True, False, True]), out=np.array([0, 0, 0])).tolist()", "[1, 0, 3]"),
    ("np.add(np.array([0, 1, 2]), 1, where=np.array([1, 0, 1]), out=None)",
     "TypeError: Cannot cast array data from dtype('int64') to dtype('bool') according to the rule 'safe'"),
    ("np.add(2, 3, out=...).shape", "()"),
    ("repr(np.true_divide)", "<ufunc 'divide'>"),
    ("np.add(np.add(np.array([[1, 2, 3], [4, 5, 6]]), 1, order='F'), 1).strides", "(8, 16)"),
    ("np.add(np.array([[1, 2, 3], [4, 5, 6]]), np.add(np.array([[1, 2, 3], [4, 5, 6]]), 1, order='F')).strides",
     "(24, 8)"),
    ("repr(np.array([[1, 2, 3], [4, 5, 6]])).split(chr(10)), repr(np.array(5))",
     "['array([[1, 2, 3],', '       [4, 5, 6]])'] array(5)"),
    ("np.ufunc()", "TypeError: cannot create 'numpy.ufunc' instances"),
    ("(np.add.identity, np.logical_or.identity, np.bitwise_and.identity, np.maximum.identity)", "(0, 0, -1, None)"),
    ("np.add(1, 2, foo=1)", "TypeError: add() got an unexpected keyword argument 'foo'"),
    ("np.add(1, 2, order='Q')", "ValueError: order must be one of 'C', 'F', 'A', or 'K' (got 'Q')"),
    ("np.add(1, 2, out=[1])", "TypeError: return arrays must be of ArrayType"),
    ("np.add.outer([1, 2], [10, 20, 30]).tolist()", "[[11, 21, 31], [12, 22, 32]]"),
    ("np.sqrt.outer(1, 2)", "ValueError: sqrt: outer product only supported for binary functions"),
    ("np.add.outer(1)", "TypeError: outer() expected 2..=2 positional arguments, got 1"),
    ("np.array([1, [2]], dtype=object).tolist()", "[1, [2]]"),
    ("np.array([[], []]).shape", "(2, 0)"),
    ("np.array([2**64]).dtype", "object"),
    ("np.array([1, 'ab']).dtype", "<U21"),
    ("np.array(['1', ' 2 ', 'x']).astype(np.int64)", "ValueError: invalid literal for int() with base 10: 'x'"),
    ("np.array([1, 22, 333], dtype=object).astype(str).dtype", "<U3"),
    ("np.array([0.1], dtype=np.float32).astype(str).tolist()", "['0.1']"),
    ("np.dtype('U16777216')", "ValueError: string dtype is too wide"),
    ("np.dtype('>U3')", "NotImplementedError: big-endian dtype '>U3' is not supported"),
    ("np.dtype(list)", "TypeError: Cannot interpret '<class 'list'>' as a data type"),
    ("(np.dtype('>f8').str, np.dtype('>f8').byteorder, np.dtype(np.int8).byteorder)", "('>f8', '>', '|')"),
    ("np.broadcast_shapes((2, 3), (3,), (4,))",
     "ValueError: shape mismatch: objects cannot be broadcast to a single shape.  Mismatch is between arg 0 with shape "
     "(2, 3) and arg 2 with shape (4,)."),
    ("np.sign(np.array([float('nan')], dtype=object))", "TypeError: unorderable types for comparison"),
    ("np.sqrt(np.array([4], dtype=object))",
     "TypeError: loop of ufunc does not support argument 0 of type int which has no callable sqrt method"),
    ("np.arctan2(np.array([1], dtype=object), np.array([1], dtype=object))",
     "AttributeError: 'int' object has no attribute 'arctan2'"),
])
def test_apply_core_cases(source, expected):
    out = lines(
        "import numpy as np\n"
        "try:\n"
        f"    print({source})\n"
        "except Exception as e:\n"
        "    print(type(e).__name__ + ': ' + str(e))\n")
    assert out == [expected]


# Cases where the machine deliberately differs from numpy 2 on the host, by case-name prefix:
# - complex arguments of the math functions beyond sqrt, exp, log, log10, sin and cos are refused,
#   and signbit accepts them;
# - floating-point flags follow the machine's own rules: no underflow from the math functions,
#   no spurious flags of numpy's vectorised logaddexp, complex math raises no flags, and integer
#   reciprocal of 0 gives 0 with divide only.
DELIBERATE = (
    "reciprocal[", "logaddexp", "exp[", "exp2[", "expm1[", "deg2rad[float16", "rad2deg[float16", "log[complex",
    "log2[complex", "log10[complex", "log1p[complex", "sin[complex", "cos[complex", "tan[complex", "arcsin[complex",
    "arccos[complex", "arctan[complex", "sinh[complex", "cosh[complex", "tanh[complex", "arcsinh[complex",
    "arccosh[complex", "arctanh[complex", "rint[complex", "signbit[complex",
)
TOLERANCE = {"float64": 1e-13, "complex128": 1e-13, "float32": 2e-6, "complex64": 2e-6, "float16": 2e-3}


def _close(a, b, dtype):
    if a == b:
        return True
    if not (isinstance(a, list) and isinstance(b, list) and len(a) == len(b) and a and a[0] in ("f", "c")):
        return False
    for x, y in zip(a[1:], b[1:]):
        fx, fy = float(x), float(y)
        if (math.isnan(fx) and math.isnan(fy)) or fx == fy:
            continue
        if math.isinf(fx) or math.isinf(fy) or abs(fx - fy) > TOLERANCE.get(dtype, 0) * max(abs(fx), abs(fy)):
            return False
    return True


def _same(ra, rb):
    if ra.keys() != rb.keys():
        return False
    if "values" not in ra:
        if "scalar" in ra and ra["scalar"] == rb["scalar"] and ra["flags"] == rb["flags"]:
            try:
                return _close(["f", ra["value"]], ["f", rb["value"]], ra["scalar"])
            except ValueError:
                return ra == rb
        return ra == rb
    return (ra["dtype"], ra["shape"], ra["flags"]) == (rb["dtype"], rb["shape"], rb["flags"]) and all(
        _close(x, y, ra["dtype"]) for x, y in zip(ra["values"], rb["values"]))


# Deliberate differences of the dtype table: the char of the 'q' and 'Q' aliases is that of the
# code's row ('l', 'L'); a str dtype of width 0 shows as <U0; big-endian str, bytes and datetime
# dtypes are not supported; str never promotes with numbers, and numbers cast to str only by the
# safe and unsafe rules, and a str narrows only by the unsafe rule.
DELIBERATE_DTYPE = ("dtype q:", "dtype Q:", "dtype str:", "dtype >U3:", "dtype S5:", "dtype M8[ns]:",
                    "can_cast U21 U3 same_kind:")


def _str_with_number(line):
    words = line.split(":")[0].split()
    return len(words) >= 3 and words[0] in ("promote", "can_cast") and (words[1][0] == "U") != (words[2][0] == "U") \
        and "O" not in (words[1], words[2])


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_dtypes_promotion_and_casting_against_numpy():
    source = (CASES / "dtype_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert len(mine) == len(theirs) > 1500
    unexpected = [(a, b) for a, b in zip(mine, theirs)
                  if a != b and not a.startswith(DELIBERATE_DTYPE) and not _str_with_number(a)]
    assert unexpected == []


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_every_ufunc_against_numpy():
    source = (CASES / "ufunc_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    mine = [json.loads(line) for line in out.splitlines()]
    theirs = [json.loads(line) for line in host.splitlines()]
    assert [c["case"] for c in mine] == [c["case"] for c in theirs]
    unexpected = [
        (a["case"], a["result"], b["result"])
        for a, b in zip(mine, theirs)
        if not a["case"].startswith(DELIBERATE) and not _same(a["result"], b["result"])
    ]
    assert unexpected == []
    assert len(mine) > 2000


# The errors of products and quotients (squares and reciprocals too) with the odd pair anywhere
# in runs of 1 to 2051 elements (first, middle, last vector, tail, behind zeros, past the first
# block), with a scalar operand and strided: numpy's on the host, but for an exact subnormal
# result (the scalar runs of "zero and subnormal" multiply 1.5 by a quarter of the smallest
# normal), which underflows here and not under numpy, whose underflow needs an inexact result.
PRODUCT_FLAGS = [
    'multiply float64 underflow to subnormal: underflow encountered in multiply | underflow encountered in multiply',
    'multiply float64 underflow to zero: underflow encountered in multiply | underflow encountered in multiply',
    'multiply float64 exact subnormal: underflow encountered in multiply | underflow encountered in multiply',
    'multiply float64 overflow: overflow encountered in multiply | overflow encountered in multiply',
    'multiply float64 invalid: invalid value encountered in multiply | invalid value encountered in multiply',
    'multiply float64 nan operand: - | ',
    'multiply float64 infinite operand: - | ',
    'multiply float64 zero and subnormal: - | ',
    'multiply float64 zero and subnormal: underflow encountered in multiply | underflow encountered in multiply (scalar)',
    'multiply float64 by zero: - | ',
    'multiply float64 zero by zero: - | ',
    'multiply float32 underflow to subnormal: underflow encountered in multiply | underflow encountered in multiply',
    'multiply float32 underflow to zero: underflow encountered in multiply | underflow encountered in multiply',
    'multiply float32 exact subnormal: underflow encountered in multiply | underflow encountered in multiply',
    'multiply float32 overflow: overflow encountered in multiply | overflow encountered in multiply',
    'multiply float32 invalid: invalid value encountered in multiply | invalid value encountered in multiply',
    'multiply float32 nan operand: - | ',
    'multiply float32 infinite operand: - | ',
    'multiply float32 zero and subnormal: - | ',
    'multiply float32 zero and subnormal: underflow encountered in multiply | underflow encountered in multiply (scalar)',
    'multiply float32 by zero: - | ',
    'multiply float32 zero by zero: - | ',
    'divide float64 underflow to subnormal: underflow encountered in divide | underflow encountered in divide',
    'divide float64 underflow to zero: underflow encountered in divide | underflow encountered in divide',
    'divide float64 exact subnormal: underflow encountered in divide | underflow encountered in divide',
    'divide float64 overflow: overflow encountered in divide | overflow encountered in divide',
    'divide float64 invalid: invalid value encountered in divide | invalid value encountered in divide',
    'divide float64 nan operand: - | ',
    'divide float64 infinite operand: - | ',
    'divide float64 zero and subnormal: - | ',
    'divide float64 zero and subnormal: overflow encountered in divide | overflow encountered in divide (scalar)',
    'divide float64 by zero: divide by zero encountered in divide | divide by zero encountered in divide',
    'divide float64 zero by zero: divide by zero encountered in divide | divide by zero encountered in divide; invalid value encountered in divide (scalar)',
    'divide float64 zero by zero: invalid value encountered in divide | invalid value encountered in divide',
    'divide float32 underflow to subnormal: underflow encountered in divide | underflow encountered in divide',
    'divide float32 underflow to zero: underflow encountered in divide | underflow encountered in divide',
    'divide float32 exact subnormal: underflow encountered in divide | underflow encountered in divide',
    'divide float32 overflow: overflow encountered in divide | overflow encountered in divide',
    'divide float32 invalid: invalid value encountered in divide | invalid value encountered in divide',
    'divide float32 nan operand: - | ',
    'divide float32 infinite operand: - | ',
    'divide float32 zero and subnormal: - | ',
    'divide float32 zero and subnormal: overflow encountered in divide | overflow encountered in divide (scalar)',
    'divide float32 by zero: divide by zero encountered in divide | divide by zero encountered in divide',
    'divide float32 zero by zero: divide by zero encountered in divide | divide by zero encountered in divide; invalid value encountered in divide (scalar)',
    'divide float32 zero by zero: invalid value encountered in divide | invalid value encountered in divide',
    'square float64 tiny result: underflow encountered in square | underflow encountered in square',
    'square float64 zero result: underflow encountered in square | underflow encountered in square',
    'square float64 exact subnormal: underflow encountered in square | underflow encountered in square',
    'square float64 overflow: overflow encountered in square | overflow encountered in square',
    'square float64 nan: - | ',
    'square float64 zero: - | ',
    'square float32 tiny result: underflow encountered in square | underflow encountered in square',
    'square float32 zero result: underflow encountered in square | underflow encountered in square',
    'square float32 exact subnormal: underflow encountered in square | underflow encountered in square',
    'square float32 overflow: overflow encountered in square | overflow encountered in square',
    'square float32 nan: - | ',
    'square float32 zero: - | ',
    'reciprocal float64 tiny result: underflow encountered in reciprocal | underflow encountered in reciprocal',
    'reciprocal float64 zero result: - | ',
    'reciprocal float64 exact subnormal: underflow encountered in reciprocal | underflow encountered in reciprocal',
    'reciprocal float64 overflow: overflow encountered in reciprocal | overflow encountered in reciprocal',
    'reciprocal float64 nan: - | ',
    'reciprocal float64 zero: divide by zero encountered in reciprocal | divide by zero encountered in reciprocal',
    'reciprocal float32 tiny result: underflow encountered in reciprocal | underflow encountered in reciprocal',
    'reciprocal float32 zero result: - | ',
    'reciprocal float32 exact subnormal: underflow encountered in reciprocal | underflow encountered in reciprocal',
    'reciprocal float32 overflow: overflow encountered in reciprocal | overflow encountered in reciprocal',
    'reciprocal float32 nan: - | ',
    'reciprocal float32 zero: divide by zero encountered in reciprocal | divide by zero encountered in reciprocal',
]


def test_product_and_quotient_flags_in_every_position():
    assert lines((CASES / "product_flags.py").read_text()) == PRODUCT_FLAGS


# Operator and ufunc errors whose class and text must be numpy's: an exponent outside an unsigned
# or narrow dtype fails its conversion before the negative-power check, a Python int beyond a C
# long is too large rather than out of bounds (comparisons order it exactly instead), complex scalars have no
# floor division, remainder or divmod (Python reports the operator), arrays report the ufunc (under
# divmod's own name for divmod), and refused input types carry numpy's full casting text.
OPERATOR_ERRORS = [
    "np.uint8(1) ** -1", "np.array([1], np.uint8) ** -1", "np.uint64(2) ** -1", "np.power(np.uint8(2), -1)",
    "np.int8(2) ** -200", "np.array([2], np.int8) ** -200", "300 ** np.int8(-3)", "300 ** np.array([-3], np.int8)", "np.int8(2) ** -1", "np.array([2], np.uint8) ** np.int8(-1)",
    "np.complex128(1) // np.complex128(1)", "np.complex128(1) % np.complex128(1)",
    "divmod(np.complex128(1), np.complex128(1))", "np.complex64(1) // 2", "2 // np.complex64(1)",
    "np.complex64(1) // True", "1j // np.complex64(1)", "np.complex64(1) // np.float64(1)", "1j // np.float64(1)",
    "np.complex128(1).__floordiv__(1)", "np.array([1j]) // np.array([1j])", "np.array([1j]) % 2",
    "divmod(np.array([1j]), np.array([1j]))", "1j // np.array([1.0])", "1j % np.array([1.0])",
    "divmod(1j, np.array([1.0]))", "1j // 1j", "divmod(1j, 1)", "2.0 % 1j",
    "np.int8(1) // np.complex64(1)", "np.complex64(1) % np.uint8(1)", "divmod(np.float32(1), np.complex64(1))",
    "np.int64(1) // np.complex64(1)", "np.int64(1) % np.complex128(1)", "np.bool_(1) // np.complex128(1)",
    "np.complex128(1) // np.bool_(1)", "np.float64(1) % np.complex64(1)", "np.float16(1) // 1j",
    "np.int8(1) + 2**63", "np.array([1], np.uint8) + (2**64 - 1)", "np.array([1], np.uint32) + 2**63",
    "np.uint64(1) + 2**64", "np.uint64(1) + -2**63", "np.array([2**63], dtype=np.int8)", "np.int8(2**100)",
    "np.array([2**63 - 1, -2**63, 0]) < 2**63", "np.array([2**63 - 1, -2**63]) == 2**63",
    "np.array([2**64 - 1, 0], np.uint64) >= -1", "np.array([2**64 - 1, 0], np.uint64) < 2**64",
    "np.array([1, 0], np.int8) < 2**200", "np.int64(2**63 - 1) != 2**63", "np.bool_(True) < 2**64",
    "np.bitwise_and(np.array([1.0]), 1)", "np.float64(1) & 1", "np.invert(1.5)",
    "np.left_shift(1.5, 1)", "np.isnan(np.array([1.0], object))", "np.arctan2(np.array([1j]), 1)",
    "np.fmod(np.array([1j]), 1)", "np.logaddexp(np.array([1], object), 1.5)", "np.bitwise_and.reduce(np.array([1.0]))",
]


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_operator_errors_against_numpy():
    source = "import numpy as np\n" + "".join(
        f"try:\n    print(repr({expr}))\nexcept Exception as e:\n    print(type(e).__name__ + ': ' + str(e))\n"
        for expr in OPERATOR_ERRORS)
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    assert list(zip(OPERATOR_ERRORS, out.splitlines())) == list(zip(OPERATOR_ERRORS, host.splitlines()))


# Operators with a numpy scalar or array on either side and a Python number, another numpy value,
# a class of the program that defers through __array_ufunc__ = None, a str or a sequence on
# the other: forward and reflected methods, the fallbacks of complex scalars and the errors.
MIXED_OPERANDS = """\
class D:
    __array_ufunc__ = None
    def __radd__(self, o): return ("D.radd", type(o).__name__)
    def __rmul__(self, o): return ("D.rmul", type(o).__name__)
x = np.float64(1.5); k = np.int64(3); f = np.float32(2.5); c = np.complex128(1+2j); a = np.array([1.0, 2.0])
i8 = np.int8(100)
"""
MIXED_OPERATORS = [
    "x * 1.0001 + 0.5", "2.0 * x", "1 - x", "True + k", "k / 2", "7 // k", "2 ** k", "k ** -1", "x ** 0.5", "f * x",
    "i8 + 100", "100 + i8", "k << 2", "1 << k", "x & 1", "x < 2", "2 > k", "x + D()",
    "k * D()", "a + D()", "c // x", "x // c", "c % 2", "2 % c", "x @ 2", "2 @ k", "a @ a", "a * 2 - 1", "3 - a",
    "a / k", "k - a", "x + c", "1j * k", "divmod(k, 2)", "divmod(7.5, x)", "a ** 2", "a == k", "x == 'a'",
    "'a' * k", "[1] * k", "k * (1, 2)", "x + None", "None - a",
]


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_mixed_operands_against_numpy():
    source = "import numpy as np\nimport warnings\nwarnings.simplefilter('ignore')\n" + MIXED_OPERANDS + "".join(
        f"try:\n    print(repr({expr}))\nexcept Exception as e:\n    print(type(e).__name__ + ': ' + str(e))\n"
        for expr in MIXED_OPERATORS)
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    assert list(zip(MIXED_OPERATORS, out.splitlines())) == list(zip(MIXED_OPERATORS, host.splitlines()))


# Negation and comparisons of float64 and int64 scalars with Python numbers and scalars of their
# kind, in a loop (the interpreter's short path) and once: every bit of each result, NaN signs
# and negative zeros included, is numpy's.
SCALAR_SIGNS = """\
fs = [np.float64(v) for v in (1.5, 0.0, -0.0, float("inf"), float("-inf"), float("nan"))]
fs.append(-fs[-1])
ks = [np.int64(v) for v in (0, -1, 7, 2 ** 63 - 1, -2 ** 63)]
others = [2.0, -0.0, float("nan"), 3, -2 ** 63, 2 ** 63 - 1, True]
for i in range(3):
    for x in fs:
        print((-x).tobytes().hex(), (+x).tobytes().hex(), (-(-x)).tobytes().hex(), type(-x).__name__)
        for o in others + fs:
            print(x < o, x <= o, x == o, x != o, x > o, x >= o, o < x, o == x, type(x < o).__name__)
    for k in ks:
        for o in others + ks:
            print(k < o, k <= o, k == o, k != o, k > o, k >= o, o >= k, o != k, type(k > o).__name__)
"""


# +, - and * of integer scalars of every kind at and beside their edges, with Python ints (small,
# beyond the kind, beyond int64), floats, bools and scalars of every integer kind (bool scalars with
# small Python numbers alone), in a loop (the interpreter's short path) and once: each result, its type
# and the overflow warnings are numpy's.
INTEGER_ARITHMETIC = """\
import warnings
kinds = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]
small = [0, 1, -1, 2, 255, -129, 1.5, True]
others = small + [2 ** 31, 2 ** 63 - 1, -2 ** 63, 2 ** 64]
def show(f):
    try:
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            r = f()
        print(repr(r), [str(x.message) for x in w])
    except Exception as e:
        print(type(e).__name__, e)
for i in range(2):
    for t in kinds + [np.bool_]:
        edges = [0, 3] if t is np.bool_ else [0, 3, np.iinfo(t).max, np.iinfo(t).min]
        for s in map(t, edges):
            for o in small if t is np.bool_ else others + [u(2) for u in kinds]:
                show(lambda: s + o); show(lambda: o + s); show(lambda: s - o); show(lambda: o - s)
                show(lambda: s * o); show(lambda: o * s)
    total = 0
    for v in np.arange(-5, 300, 7, dtype=np.int64):
        total += v * 2 - 1
    show(lambda: (total, sum(np.arange(100, dtype=np.uint8)), sum(np.arange(300, dtype=np.int16))))
"""


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
@pytest.mark.parametrize("program", [SCALAR_SIGNS, INTEGER_ARITHMETIC], ids=["negation_and_comparison", "integer_arithmetic"])
def test_scalar_operators_against_numpy(program):
    source = "import numpy as np\n" + program
    out = lines(source)
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    assert out == host.splitlines()


# Single-precision math functions give the correctly rounded result of the double routine (numpy's
# own vectorised float32 loops are a few units in the last place off, and differ between hosts).
FLOAT32_MATH = {
    "cbrt": "cbrt", "exp": "exp", "exp2": "exp2", "expm1": "expm1", "log": "log", "log2": "log2", "log10": "log10",
    "log1p": "log1p", "sin": "sin", "cos": "cos", "tan": "tan", "arcsin": "asin", "arccos": "acos",
    "arctan": "atan", "sinh": "sinh", "cosh": "cosh", "tanh": "tanh", "arcsinh": "asinh", "arccosh": "acosh",
    "arctanh": "atanh",
}


def test_float32_math_is_correctly_rounded():
    import random
    import struct
    rng = random.Random(5)
    xs = [0.05, 0.5, 1e-3, -0.3, 88.0, -87.0, 9.009274] + [rng.uniform(-10, 10) for _ in range(150)] + \
        [rng.uniform(-1, 1) for _ in range(150)] + [rng.uniform(1, 100) for _ in range(100)]
    xs = [struct.unpack("f", struct.pack("f", x))[0] for x in xs]
    out = lines(
        "import numpy as np\n"
        f"xs = np.array({xs!r}, dtype=np.float32)\n"
        "with np.errstate(all='ignore'):\n"
        f"    for name in {list(FLOAT32_MATH)!r}:\n"
        "        print(name, [float(v) for v in getattr(np, name)(xs)])\n"
        "print(repr(np.exp(np.float32(0.05))))\n")

    def rounded(fn, x):
        try:
            return struct.unpack("f", struct.pack("f", getattr(math, fn)(x)))[0]
        except (ValueError, OverflowError):
            return None

    for line in out[:-1]:
        name, values = line.split(" ", 1)
        got = eval(values, {"nan": math.nan, "inf": math.inf})
        want = [rounded(FLOAT32_MATH[name], x) for x in xs]
        wrong = [(x, g, w) for x, g, w in zip(xs, got, want) if w is not None and g != w and not (math.isnan(g) and math.isnan(w))]
        assert wrong == [], name
    assert out[-1] == "np.float32(1.0512711)"


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_complex64_division_is_numpys_bit_for_bit():
    # Every pair of parts from zeros, tiny, huge, inf and NaN values: single-precision complex
    # division rounds each step in float.
    source = (
        "import itertools, numpy as np\n"
        "vals = [0.0, -0.0, 1.0, -2.5, 3e-39, 1e30, -1e-30, 7.25, float('inf'), float('nan'), 1.5, -0.7, 1e-20]\n"
        "a = np.array([complex(x, y) for x, y in itertools.product(vals, repeat=2)], np.complex64)\n"
        "with np.errstate(all='ignore'):\n"
        "    r = a[:, None] / a[::-1][None, :]\n"
        "print(r.tobytes().hex())\n"
        "print(repr(np.complex64(-3) / np.complex64(1.5 - 2j)), repr(np.float32(-3) / (1.5 - 2j)))\n")
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    assert out == host


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_complex_power_is_numpys_bit_for_bit():
    # Integer exponents below 100 in magnitude multiply out from 1 in the parts' precision (a
    # negative one divides 1 by the power); the others go through the C library's complex power.
    # (The sign of a NaN is not compared.)
    source = (
        "import hashlib, itertools, numpy as np\n"
        "vals = [0.0, -0.0, 1.0, -3.0, 0.5, 2.5, 7.0, float('inf'), float('nan'), -1.5, 150.0, 99.0, -100.0, -2.0]\n"
        "zs = [complex(x, y) for x, y in itertools.product(vals, repeat=2)]\n"
        "with np.errstate(all='ignore'):\n"
        "    for t in (np.complex64, np.complex128):\n"
        "        a = np.array(zs, t)\n"
        "        print(hashlib.sha256(str((a[:, None] ** a[None, :]).tolist()).encode()).hexdigest())\n"
        "        print([repr(t(z) ** t(w)) for z, w in itertools.product(zs[::7], zs[::5])])\n")
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    assert out == host


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_complex_math_is_numpys_bit_for_bit():
    # sqrt, exp, log, log10, sin, cos and reciprocal over every pair of parts from signed zeros,
    # tiny, huge, overflowing, inf and NaN values, in both precisions.
    source = (
        "import itertools, numpy as np\n"
        "vals = [0.0, -0.0, 1.0, -3.0, 0.5, 7.0, float('inf'), float('nan'), -1.5, 1e30, 1e-30, 1e300, 0.999, 710.0,"
        " -745.0, 89.0]\n"
        "zs = [complex(x, y) for x, y in itertools.product(vals, repeat=2)]\n"
        "with np.errstate(all='ignore'):\n"
        "    for t in (np.complex64, np.complex128):\n"
        "        a = np.array(zs, t)\n"
        "        for name in ('sqrt', 'exp', 'log', 'log10', 'sin', 'cos', 'reciprocal'):\n"
        "            print(name, t.__name__, getattr(np, name)(a).tolist())\n")
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    assert out.splitlines() == host.splitlines()
