"""The machine's numpy shape functions, array creation, products and set routines end to end, and
a differential table of them against numpy 2 on the host (skipped when the test-only virtual
environment made by scripts/install-deps is absent)."""
import os
import pathlib
import subprocess

import pytest

from tarnwick import _native
from test_numpy_core import machine, lines

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"

# Where the machine deliberately differs from numpy 2, by case (the text before " => "):
DELIBERATE = {
    # Only a list is arranged by block; any other argument is made an array.
    "np.block(([1],))",
    # A bad axis of split is an AxisError (numpy indexes the shape first and says IndexError).
    "np.split(np.arange(6).reshape(2, 3), 2, axis=3)",
    # A negative tile count fails in the concatenation of its copies.
    "np.tile([1, 2], -1)",
    # roll pairs shifts with axes one to one; only an integer shift is repeated.
    "np.roll(np.arange(6).reshape(2, 3), (1, 2), axis=1)",
    "np.roll(np.arange(6).reshape(2, 3), (1, 2, 3), axis=(0, 1))",
    # pad: the statistic modes, odd reflection and its own keyword and width messages.
    "np.pad([1, 2, 3], 2, mode='mean')", "np.pad([1, 2], 1, foo=1)",
    "np.pad([1, 2], 1, mode='edge', constant_values=1)", "np.pad([1, 2], 1, mode='reflect', reflect_type='odd')",
    "np.pad(np.arange(6).reshape(2, 3), ((1, 2), (3, 4), (5, 6)))", "np.pad([1, 2], ((1,), (2,)))",
    # Pad widths go through int().
    "np.pad([1, 2], 1.0)",
    # Flat positions and multi-indices of single coordinates are Python ints; the invalid-entry
    # message names the position.
    "np.unravel_index(5, (2, 3))", "np.unravel_index(5, (2, 3), order='F')", "np.unravel_index(7, 10)",
    "np.ravel_multi_index((1, 2), (2, 3))", "np.ravel_multi_index(([1], [3]), (2, 3))",
    # r_/c_ string directives are refused.
    "np.r_['r', 1]",
    "np.diag_indices_from(np.ones((3, 2)))",
    # linspace: complex bounds need a complex dtype, axis= is refused, the count goes through int(),
    # the default dtype is float64 and the step is always a numpy scalar.
    "np.linspace(0, 1j, 3, dtype=float)", "np.linspace(0, 1, 1, retstep=True)", "np.linspace(0, 1, 2.0)",
    "np.linspace(np.float32(0), 1, 3)", "np.linspace(0, 1, 3, axis=1)",
    "np.geomspace(-1, 1)",
    "np.eye(2, order='K')",
    # einsum's own messages; only a subscripts string, and no out=.
    "np.einsum('i->ii', np.array([3, 1, 2]))", "np.einsum('ij', np.ones(3))", "np.einsum('i1', np.array([3, 1, 2]))",
    "np.einsum('ij', np.arange(6).reshape(2, 3), out=np.ones((2, 3)))",
    "np.einsum('ij,jk->ik', np.arange(6).reshape(2, 3))", "np.einsum('i->j', np.array([3, 1, 2]))",
    "np.einsum('i->i->i', np.array([3, 1, 2]))", "np.einsum(np.array([3, 1, 2]), [0])",
    "np.einsum('i,i', [1, 2], [1, 2, 3])",
    # in1d stays, as the same function as isin.
    "np.in1d([[1, 2]], [2])",
    # unique_all flattens its inverse.
    "np.unique_all([[1, 2], [2, 1]])",
    "meshgrid sparse",
    "ndindex generator",
}


def test_what_must_work():
    out = lines(
        "import numpy as np\n"
        "print(np.linspace(0, 1, 5).tolist(), np.pad([1, 2, 3], 2, mode='reflect').tolist())\n"
        "v, c = np.unique([3, 1, 3, 2, 3], return_counts=True)\n"
        "a = np.arange(9).reshape(3, 3)\n"
        "print(v.tolist(), c.tolist(), repr(np.einsum('ii', a)))\n"
        "print(np.stack([[1, 2], [3, 4]]).tolist(), np.vstack(([1, 2], [3, 4])).shape)\n"
        "print([p.tolist() for p in np.split(np.arange(6), 3)], np.tile([1, 2], 2).tolist(), np.roll([1, 2, 3], 1).tolist())\n"
        "x, y = np.meshgrid([1, 2, 3], [4, 5])\n"
        "print(x.tolist(), y.tolist(), np.eye(2).tolist())\n")
    assert out == [
        "[0.0, 0.25, 0.5, 0.75, 1.0] [3, 2, 1, 2, 3, 2, 1]",
        "[1, 2, 3] [1, 1, 3] np.int64(12)",
        "[[1, 2], [3, 4]] (2, 2)",
        "[[0, 1], [2, 3], [4, 5]] [1, 2, 1, 2] [3, 1, 2]",
        "[[1, 2, 3], [1, 2, 3]] [[4, 4, 4], [5, 5, 5]] [[1.0, 0.0], [0.0, 1.0]]",
    ]


def test_mended_faults():
    # apply_along_axis puts the function's result axes where the consumed axis was; hstack takes
    # scalars; intersect1d's indices point into the caller's arrays.
    out = lines(
        "import numpy as np\n"
        "print(np.apply_along_axis(lambda r: r[:2], 0, np.arange(12).reshape(3, 4)).tolist())\n"
        "print(np.hstack([1, 2]).tolist())\n"
        "print([t.tolist() for t in np.intersect1d([1, 3, 3, 4], [3, 1, 5], return_indices=True)])\n")
    assert out == [
        "[[0, 1, 2, 3], [4, 5, 6, 7]]",
        "[1, 2]",
        "[[1, 3], [0, 1], [1, 0]]",
    ]


def test_big_inputs_take_whole_array_paths():
    # 300000 values through unique, isin against many tests, einsum and pad, without a loop per
    # element (the budget of the default machine would not pay for one).
    out = lines(
        "import numpy as np\n"
        "x = np.arange(300000) % 1000\n"
        "v, i, c = np.unique(x, return_inverse=True, return_counts=True)\n"
        "print(v.size, int(np.min(c)), int(np.max(c)), bool(np.all(v[i] == x)))\n"
        "m = np.isin(x, np.arange(0, 2000, 2))\n"
        "print(int(np.sum(m)))\n"
        "a = np.ones((300, 400))\n"
        "print(float(np.einsum('ij,jk->', a, a.T)), np.pad(a, 50, mode='symmetric').shape)\n")
    assert out == ["1000 300 300 True", "150000", "36000000.0 (400, 500)"]


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_shapes_creation_products_and_sets_against_numpy():
    source = (CASES / "shapes_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-W", "ignore", "-c", source], capture_output=True, text=True, timeout=300,
                          check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert len(mine) == len(theirs) > 400
    unexpected = [(a, b) for a, b in zip(mine, theirs) if a != b and a.split(" => ")[0] not in DELIBERATE]
    assert unexpected == []
    # Every named difference is still a difference (the list does not outlive its cause).
    named = {a.split(" => ")[0] for a, b in zip(mine, theirs) if a != b}
    assert DELIBERATE <= named
