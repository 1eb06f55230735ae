"""The machine's numpy reductions, accumulations, sorting and searching, selection, joining,
rounding and products end to end, and a differential table of all of them against numpy 2 on
the host (skipped when the test-only virtual environment made by scripts/install-deps is
absent)."""
import math
import os
import pathlib
import struct
import subprocess

import pytest

from tarnwick import _native
from test_numpy_core import machine, lines

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"

# Where the machine deliberately differs from numpy 2, by case (the text before " => "):
DELIBERATE = {
    # A 0-d array has no axis 0 to accumulate along: the AxisError says so.
    "np.add.accumulate(np.array(5))",
    # `initial` is converted like an element and wraps (numpy 2 refuses an out-of-range int).
    "np.sum(np.array([200, 2, 9], dtype=np.uint8), dtype=np.uint8, initial=300)",
    # Blocks of the pairwise sum are added strictly left to right (numpy unrolls eight ways).
    "np.sum(np.array([0.1] * 1000))",
    "np.sum(np.array([0.1] * 1000, dtype=np.float32))",
    # A where mask needs `initial` for every bitwise fold.
    "np.bitwise_or.reduce([1, 2], where=[True, False])",
    # str folds and str argmin/argmax are refused by name.
    "np.add.reduce(np.array(['a', 'b']))", "np.argmin(np.array(['pear', 'apple', 'fig']))",
    # A sorter entry outside 0..N-1 is refused instead of read out of bounds.
    "np.searchsorted([3, 1, 2], 2, sorter=[1, 2, 7])",
    # bincount takes only dtypes that cast safely to int64, an empty float list included.
    "np.bincount([])", "np.bincount([], minlength=2)", "np.bincount([1.5])", "np.bincount([[1]])",
    # Positions: flat messages name the size only; float positions and integer modes are refused.
    "np.take([4, 5, 6], [5])", "np.take([4, 5, 6], [1.0])", "np.take([1, 2], [0], mode=1)", "put raise",
    # put with an empty value list is refused; put names no type.
    "put empty values", "put list",
    # Rounding a bool array keeps it bool for any number of decimals.
    "np.round(np.array([[[(i * 7 + j * 5 + k * 3) % 11 - 3 for k in range(4)] for j in range(3)] for i in range(2)], "
    "dtype=np.bool), 1)",
    # dot of str arrays is refused by name.
    "np.dot(['a'], ['b'])",
    # Broadcast messages of the core.
    "np.where([True, False, True], [1, 2], 0)",
}


def test_what_must_work():
    out = lines(
        "import numpy as np\n"
        "print(np.sum([[1, 2], [3, 4]], axis=0).tolist(), repr(np.sum([[1, 2], [3, 4]])))\n"
        "print(np.cumsum([[1, 2], [3, 4]]).tolist(), np.cumsum([[1, 2], [3, 4]], axis=0).tolist())\n"
        "print(repr(np.sum(np.array([100, 100], dtype=np.int8), dtype=np.int8)))\n"
        "print(np.sum(np.array([[1, 2], [3, 4]]), keepdims=True).shape, repr(np.sum([1.0, 2.0, 4.0], where=[True, False, True])))\n"
        "print(repr(np.sum([1, 2], initial=10)), repr(np.argmax([1.0, float('nan'), 3.0])))\n"
        "print(np.sort([3.0, float('nan'), 1.0]).tolist(), np.argsort([2, 1, 2, 1], kind='stable').tolist())\n"
        "print(np.take(np.partition([5, 1, 4, 2, 3], 2), 2), np.lexsort(([1, 2, 1], [0, 0, 0])).tolist())\n"
        "print(np.searchsorted([1, 2, 2, 3], 2, side='right'), np.bincount([0, 1, 1, 3]).tolist())\n"
        "print(np.where([True, False], [1, 2], [3.5, 4]).tolist(), [t.tolist() for t in np.nonzero([[0, 1], [2, 0]])])\n"
        "print(np.take([4, 5, 6], [0, 5], mode='clip').tolist(), np.concatenate(([[1, 2]], [[3, 4]])).tolist())\n"
        "print(np.dot([[1, 2], [3, 4]], [[5, 6], [7, 8]]).tolist(), np.matmul(np.array([[[1, 0], [0, 1]]] * 2), [1, 2]).tolist())\n"
        "print(np.round([0.125, 0.375, 2.675], 2).tolist(), np.round([1234, 1250, 1350], -2).tolist())\n")
    assert out == [
        "[4, 6] np.int64(10)",
        "[1, 3, 6, 10] [[1, 2], [4, 6]]",
        "np.int8(-56)",
        "(1, 1) np.float64(5.0)",
        "np.int64(13) np.int64(1)",
        "[1.0, 3.0, nan] [1, 3, 0, 2]",
        "3 [0, 2, 1]",
        "3 [1, 2, 0, 1]",
        "[1.0, 4.0] [[0, 1], [1, 0]]",
        "[4, 6] [[1, 2], [3, 4]]",
        "[[19, 22], [43, 50]] [[1, 2], [1, 2]]",
        "[0.12, 0.38, 2.68] [1200, 1200, 1400]",
    ]


def test_int8_sum_warns_overflow_and_raise_mode_raises():
    status, out, err = machine(
        "import numpy as np\n"
        "print(np.sum(np.array([100, 100], dtype=np.int8), dtype=np.int8))\n"
        "np.seterr(over='raise')\n"
        "try:\n"
        "    np.sum(np.array([1e308, 1e308]))\n"
        "except FloatingPointError as e:\n"
        "    print('raised', e)\n")
    assert status == 0, err
    assert "RuntimeWarning: overflow encountered in reduce" in err
    assert out.splitlines()[-1] == "raised overflow encountered in reduce"


def test_mended_faults():
    # put on an empty array refuses every mode and writes nothing; a bad sorter is refused
    # before any element is read through it.
    out = lines(
        "import numpy as np\n"
        "a = np.array([], dtype=np.int64)\n"
        "for mode in ('raise', 'wrap', 'clip'):\n"
        "    try:\n"
        "        np.put(a, [0], [1], mode=mode)\n"
        "    except IndexError as e:\n"
        "        print(mode, e, a.tolist())\n"
        "for sorter in ([0, 1, 7], [0, -1, 2], [0, 1]):\n"
        "    try:\n"
        "        np.searchsorted([3, 1, 2], 2, sorter=sorter)\n"
        "    except ValueError as e:\n"
        "        print(e)\n")
    assert out == [
        "raise cannot replace elements of an empty array []",
        "wrap cannot replace elements of an empty array []",
        "clip cannot replace elements of an empty array []",
        "Sorter index out of range.",
        "Sorter index out of range.",
        "sorter.size must equal a.size",
    ]


def test_sort_keeps_signed_zeros_in_order_beside_nans():
    # Moving the NaNs last must not reorder the numbers: equal zeros keep their input order, in
    # short runs and in runs long enough for the distribution sort.
    out = lines(
        "import numpy as np\n"
        "x = np.array([0.0, float('nan'), -0.0, 1.0, float('nan'), 0.0, -0.0])\n"
        "print([str(v) for v in np.sort(x).tolist()])\n"
        "s = np.sort(np.tile(x, 1000))\n"
        "print(np.signbit(s[:4000]).tolist() == [False, True] * 2000, str(s[-1]))\n")
    assert out == ["['0.0', '-0.0', '0.0', '-0.0', '1.0', 'nan', 'nan']", "True nan"]


def test_big_inputs_stay_exact():
    out = lines(
        "import numpy as np\n"
        "x = np.array(list(range(100000)), dtype=np.float64)\n"
        "s = np.sort(np.multiply(x, -1.0))\n"
        "print(np.sum(x), np.argmax(x), np.take(s, 0), np.take(np.argsort(np.multiply(x, -1.0)), 0))\n"
        "m = np.array([[float(i + j) for j in range(70)] for i in range(60)])\n"
        "print(np.sum(np.matmul(m, np.array([[1.0]] * 70))), np.sum(np.dot(m, np.array([1.0] * 70))))\n")
    assert out == ["4999950000.0 99999 -99999.0 99999", "268800.0 268800.0"]


def test_max_and_min_fold_in_order_across_blocks():
    # max keeps the later of equal elements (so the sign of the last zero), and the first NaN.
    rows = [
        "[0.0, -0.0] * 300 + [-1.0]", "[-0.0, 0.0] * 300", "[-0.0] * 700 + [0.0] + [-3.0] * 9",
        "[math.sin(i * 0.37) for i in range(1000)]",
        "[float('nan') if i == 700 else math.sin(i * 0.37) for i in range(1000)]",
        "[float('nan') if i == 1019 else math.sin(i * 0.37) for i in range(1030)]",
        "[float(i % 7 - 3) for i in range(2000)]",
    ]

    def fold(xs, maximum):
        acc = xs[0]
        for x in xs[1:]:
            if math.isnan(acc):
                break
            if math.isnan(x) or (x >= acc if maximum else x <= acc):
                acc = x
        return repr(acc)

    out = lines("import math\nimport numpy as np\n" + "".join(
        f"x = np.array({r})\nprint(repr(float(np.max(x))), repr(float(np.min(x))),"
        f" repr(float(np.max(x.astype(np.float32)))), repr(float(np.min(x.astype(np.float32)))))\n" for r in rows))
    want = []
    for r in rows:
        xs = eval(r)
        # float32 rounding keeps the order of these values and every zero's sign.
        f32 = [struct.unpack("f", struct.pack("f", x))[0] for x in xs]
        want.append(" ".join([fold(xs, True), fold(xs, False), fold(f32, True), fold(f32, False)]))
    assert out == want


def test_searchsorted_is_the_plain_binary_search_on_unsorted_input():
    # Sorted queries into an unsorted array (and unsorted queries into a sorted one) get exactly
    # the positions of lo = 0, hi = N, mid = lo + (hi - lo) // 2, whatever order `a` is in.
    a = [(i * 7919) % 3001 for i in range(3000)]
    q = [i * 0.75 for i in range(-4, 4100)]

    def search(xs, x, right):
        lo, hi = 0, len(xs)
        while lo < hi:
            mid = lo + (hi - lo) // 2
            if (not x < xs[mid]) if right else xs[mid] < x:
                lo = mid + 1
            else:
                hi = mid
        return lo

    out = lines(
        "import numpy as np\n"
        "a = (np.arange(3000) * 7919) % 3001\n"
        "q = np.arange(-4, 4100) * 0.75\n"
        "for side in ('left', 'right'):\n"
        "    print(np.searchsorted(a, q, side=side).tolist())\n"
        "    print(np.searchsorted(np.sort(a), q[::-1], side=side).tolist())\n")
    want = []
    for right in (False, True):
        want.append(str([search(a, x, right) for x in q]))
        want.append(str([search(sorted(a), x, right) for x in q[::-1]]))
    assert out == want


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_reductions_sorting_and_selection_against_numpy():
    source = (CASES / "reduce_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-W", "ignore", "-c", source], capture_output=True, text=True, timeout=300,
                          check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert len(mine) == len(theirs) > 1100
    unexpected = [(a, b) for a, b in zip(mine, theirs) if a != b and a.split(" => ")[0] not in DELIBERATE]
    assert unexpected == []
    # Every named difference is still a difference (the list does not outlive its cause).
    named = {a.split(" => ")[0] for a, b in zip(mine, theirs) if a != b}
    assert DELIBERATE <= named


def test_sort_and_partition_arguments():
    out = lines(
        "import numpy as np\n"
        "print(np.sort([3.0, float('nan'), 1.0, 2.0], descending=True).tolist(), np.argsort([2, 1, 2, 1], descending=True).tolist())\n"
        "for kw in ({'kind': 3}, {'kind': ''}, {'kind': 'stable', 'stable': True}, {'kind': 'Heap'}, {'order': 'x'}):\n"
        "    try:\n"
        "        print(np.sort([2, 1], **kw).tolist())\n"
        "    except (TypeError, ValueError) as e:\n"
        "        print(type(e).__name__, e)\n"
        "for kw in ({'kind': None}, {'kind': 'x'}):\n"
        "    try:\n"
        "        np.partition([2, 1], 0, **kw)\n"
        "    except (TypeError, ValueError) as e:\n"
        "        print(type(e).__name__, e)\n"
        "print(np.partition([3, 1, 2], np.int32(1)).tolist(), np.argpartition([3, 1, 2], (0, -1)).tolist())\n"
        "for k in (1.0, -4, np.array(1)):\n"
        "    try:\n"
        "        np.partition([3, 1, 2], k)\n"
        "    except (TypeError, ValueError) as e:\n"
        "        print(type(e).__name__, e)\n")
    assert out == [
        "[3.0, 2.0, 1.0, nan] [2, 0, 3, 1]",
        "TypeError sort kind must be str, not int",
        "ValueError sort kind must be one of 'quick', 'heap', or 'stable' (got '')",
        "ValueError `kind` and keyword parameters can't be provided at the same time. Use only one of them.",
        "[1, 2]",
        "ValueError Cannot specify order when the array has no fields.",
        "TypeError select kind must be str, not NoneType",
        "ValueError select kind must be 'introselect' (got 'x')",
        "[1, 2, 3] [1, 2, 0]",
        "TypeError Partition index must be integer",
        "ValueError kth(=-1) out of bounds (3)",
        "TypeError Partition index must be integer",
    ]


def test_products_report_float_errors():
    status, out, err = machine(
        "import numpy as np\n"
        "print(np.dot([1e200, 1.0], [1e200, 1.0]), np.matmul([[float('inf'), 1.0]], [[0.0], [1.0]]).tolist())\n"
        "print(np.dot([1e100, 1.0], [1e100, 1.0]))\n")
    assert status == 0, err
    assert out.splitlines() == ["inf [[nan]]", "1e+200"]
    assert "RuntimeWarning: overflow encountered in dot" in err
    assert "RuntimeWarning: invalid value encountered in matmul" in err
    assert err.count("RuntimeWarning") == 2
