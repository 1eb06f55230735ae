"""The native linear-algebra module `_numpy_linalg` end to end: exact results the fixed order of
operations gives, result dtypes and shapes over stacks, the errors with their texts, empty
matrices, the complex eigen, SVD and Cholesky paths, and a differential table against numpy 2 on
the host (skipped when the test-only virtual environment made by scripts/install-deps is
absent)."""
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

PRELUDE = "import numpy as np\nimport _numpy_linalg as L\n"


def machine(source, limits=ROOMY):
    env = _native.NativeEnvironment(*limits)
    text, out, err = env.run_python(source, [], b"")
    md = as_dict(json.loads(text, object_pairs_hook=lambda pairs: pairs))
    return md["outcome"]["exit_status"], out.decode(), err.decode()


def lines(source):
    status, out, err = machine(PRELUDE + source)
    assert status == 0, err
    return out.splitlines()


def test_exact_results_of_the_fixed_order():
    out = lines(
        "x = L.inv([[1, 2], [3, 4]])\n"
        "print(x.dtype, x.tolist())\n"
        "print(L.inv(np.array([[1, 2], [3, 4]], dtype=np.float32)).dtype)\n"
        "d = L.det([[1, 2], [3, 4]])\n"
        "print(type(d).__name__, repr(float(d)), float(L.det([[1, 2], [2, 4]])))\n"
        "w, v = L.eigh([[2, 1], [1, 2]])\n"
        "print(w.tolist(), v.tolist())\n"
        "u, s, vh = L.svd([[1, 0], [0, 2]])\n"
        "print(u.tolist(), s.tolist(), vh.tolist())\n"
        "print(L.eig([[1, 0], [0, 2]])[0].tolist(), L.eig([[1, 0, 0], [0, 2, 0], [0, 0, 3]], False)[0].tolist())\n"
        "w, v = L.eig([[0, -1], [1, 0]])\n"
        "print(w.dtype, w.tolist(), L.eig(np.array([[2.0]], dtype=np.float32))[0].dtype)\n"
        "print(L.cholesky([[4, 99], [2, 3]]).tolist())\n")
    assert out == [
        "float64 [[-1.9999999999999998, 1.0], [1.4999999999999998, -0.49999999999999994]]",
        "float32",
        "float64 -2.0000000000000004 0.0",
        "[0.9999999999999998, 2.9999999999999996] "
        "[[0.7071067811865475, 0.7071067811865475], [-0.7071067811865475, 0.7071067811865475]]",
        "[[0.0, 1.0], [1.0, 0.0]] [2.0, 1.0] [[0.0, 1.0], [1.0, 0.0]]",
        "[(2+0j), (1+0j)] [(2+0j), (1+0j), (3+0j)]",
        "complex128 [1j, -1j] complex64",
        "[[2.0, 0.0], [1.0, 1.4142135623730951]]",
    ]


def test_stacks_shapes_and_dtypes():
    out = lines(
        "a = [[[2, 1, 0], [1, 3, 1], [0, 1, 4]], [[1, 0, 0], [0, 2, 0], [0, 0, 3]]]\n"
        "print(L.det(a).shape, L.solve(a, [1, 2, 3]).shape, L.solve(a, [[1], [2], [3]]).shape)\n"
        "s, l = L.slogdet(np.array([[1, 2], [3, 4]], dtype=np.float32))\n"
        "print(type(s).__name__, type(l).__name__, float(s))\n"
        "print(L.solve_triangular([[1, 0, 0], [1, 1, 0], [1, 1, 1]], [1, 2, 3], lower=True).tolist())\n"
        "print(L.solve_triangular(a, [[1, 2, 3], [4, 5, 6]]).shape,"
        " L.solve_triangular([[1, 0], [0, 1]], [[1, 2], [3, 4]]).shape)\n"
        "print(len(L.qr([[1, 2], [3, 4], [5, 6]], 'r')), [x.shape for x in L.qr([[1, 2], [3, 4], [5, 6]], 'raw')])\n"
        "q, r = L.qr([[1, 2], [3, 4], [5, 6]], 'complete')\n"
        "print(q.shape, r.shape, L.qr([[1, 2], [3, 4], [5, 6]], None)[0].shape)\n"
        "h, tau = L.qr([[1, 2], [3, 4], [5, 6]], 'raw')\n"
        "print(h.strides, L.qr([[1, 2], [3, 4], [5, 6]], 'r')[0].tolist()[1][0])\n"
        "lu, piv = L.lu([[1, 2], [2, 4]])\n"
        "print(lu.tolist(), piv.dtype, piv.tolist())\n"
        "print([x.shape for x in L.svd([[1] * 5] * 2)])\n"
        "print(L.svd([[1, 2], [3, 4]], False, False).tolist() == L.svd([[1, 2], [3, 4]], compute_uv=False).tolist())\n"
        "print(L.eigh([[1, 5], [7, 2]], UPLO='x')[0].tolist() == L.eigh([[1, 7], [7, 2]])[0].tolist(),"
        " L.eigh([[1, 5], [7, 2]], 'U')[0].tolist() == L.eigh([[1, 5], [5, 2]])[0].tolist(),"
        " L.eigh([[1, 5], [7, 2]], compute_vectors=False)[1])\n")
    assert out == [
        "(2,) (2, 3) (2, 3, 1)",
        "float32 float64 -1.0",
        "[1.0, 1.0, 1.0]",
        "(2, 3) (2, 2)",
        "1 [(2, 3), (2,)]",
        "(3, 3) (3, 2) (3, 2)",
        "(8, 16) 0.0",
        "[[2.0, 4.0], [0.5, 0.0]] int32 [1, 1]",
        "[(2, 2), (2,), (5, 5)]",
        "True",
        "True True None",
    ]


def test_errors_and_their_texts():
    cases = [
        ("L.inv([[1, 2], [2, 4]])", "LinAlgError: Singular matrix"),
        ("L.solve([[0, 0], [0, 0]], [1, 2])", "LinAlgError: Singular matrix"),
        ("L.inv([1, 2])", "LinAlgError: 1-dimensional array given. Array must be at least two-dimensional"),
        ("L.det([[1, 2, 3], [4, 5, 6]])", "LinAlgError: Last 2 dimensions of the array must be square"),
        ("L.cholesky([[1, 2], [2, 1]])", "LinAlgError: Matrix is not positive definite"),
        ("L.cholesky([[float('nan'), 0], [0, 1]])", "LinAlgError: Matrix is not positive definite"),
        ("L.inv(np.array([[1, 2], [3, 4]], dtype=np.float16))", "TypeError: array type float16 is unsupported in linalg"),
        ("L.inv([[1j]])", "NotImplementedError: complex input to numpy.linalg.inv is not supported by tarnwick's NumPy"),
        ("L.solve_triangular([[1j]], [1])",
         "NotImplementedError: complex input to numpy.linalg.solve_triangular is not supported by tarnwick's NumPy"),
        ("L.inv([1j])", "NotImplementedError: complex input to numpy.linalg.inv is not supported by tarnwick's NumPy"),
        ("L.solve([[1, 0, 0], [0, 1, 0], [0, 0, 1]], [1, 2, 3, 4])",
         "ValueError: solve: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
         "(m,m),(m)->(m) (size 4 is different from 3)"),
        ("L.solve([[1, 0], [0, 1]], [[1], [2], [3]])",
         "ValueError: solve: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
         "(m,m),(m,n)->(m,n) (size 3 is different from 2)"),
        ("L.solve([[1, 0], [0, 1]], 5)",
         "LinAlgError: 0-dimensional array given. Array must be at least two-dimensional"),
        ("L.solve_triangular([[1, 0], [0, 1]], [1, 2, 3])",
         "ValueError: could not broadcast input array from shape (3,) into shape (2,)"),
        ("L.qr([[1]], 'bad')", "ValueError: Unrecognized mode 'bad'"),
        ("L.qr([[1]], 5)", "ValueError: Unrecognized mode ''"),
        ("L.solve_triangular([[0, 0], [1, 1]], [1, 2], lower=True)", "LinAlgError: Singular matrix"),
        ("L._complex_eigh([[1]], 'u')", "ValueError: UPLO must be L or U"),
        ("L._complex_svd([1j])", "LinAlgError: array must be at least two-dimensional"),
        ("L._complex_eig([[1j, 2]])", "LinAlgError: matrix must be square"),
        ("L._complex_cholesky([[complex('nan'), 0], [0, 1]])", "LinAlgError: Matrix is not positive definite"),
        ("L._complex_cholesky([[1, 2j], [complex(0, -2), 1]])", "LinAlgError: Matrix is not positive definite"),
    ]
    source = "".join(
        "try:\n    {}\n    print('no error')\nexcept Exception as e:\n    print(type(e).__name__ + ': ' + str(e))\n"
        .format(expr) for expr, _ in cases)
    assert lines(source) == [text for _, text in cases]


def test_empty_matrices_give_numpys_results():
    # The core builds no 0 × 0 array yet (the kernels' tests cover those); a 1 × 0 matrix reaches
    # every empty path of the rectangular functions.
    out = lines(
        "e = np.array([[]])\n"
        "u, s, vh = L.svd(e)\n"
        "print(u.tolist(), s.shape, vh.shape, L.svd(e, False)[0].shape)\n"
        "print([x.shape for x in L.qr(e)], [x.shape for x in L.qr(e, 'complete')])\n"
        "print([x.shape for x in L.lu(e)], [x.shape for x in L.qr(e, 'raw')])\n"
        "u, s, vh = L._complex_svd(e)\n"
        "print(u.tolist(), s.shape, vh.shape)\n")
    assert out == [
        "[[1.0]] (0,) (0, 0) (1, 0)",
        "[(1, 0), (0, 0)] [(1, 1), (1, 0)]",
        "[(1, 0), (0,)] [(0, 1), (0,)]",
        "[[(1+0j)]] (0,) (0, 0)",
    ]


def test_complex_paths():
    out = lines(
        "w, v = L._complex_eigh([[2, 1j], [complex(0, -1), 2]])\n"
        "print(w.dtype, [round(x, 12) for x in w.tolist()], v.dtype)\n"
        "vl = v.tolist()\n"
        "for j in range(2):\n"
        "    col = [vl[0][j], vl[1][j]]\n"
        "    big = max(col, key=abs)\n"
        "    print(big.imag == 0 and big.real > 0, round(abs(col[0]) ** 2 + abs(col[1]) ** 2, 12))\n"
        "print(L._complex_eigh([[2, 5j], [complex(0, -1), 2]], 'U', False)[0].tolist() =="
        " L._complex_eigh([[2, 5j], [complex(0, -5), 2]], 'L', False)[0].tolist())\n"
        "print(L._complex_eigh(np.array([[1, 0], [0, 3]], dtype=np.complex64), 'L', False)[0].dtype)\n"
        "w, v = L._complex_eig([[1j, 0], [0, 2]])\n"
        "print(w.dtype, [complex(round(z.real, 9), round(z.imag, 9)) for z in w.tolist()])\n"
        "u, s, vh = L._complex_svd([[1, 1j], [0, 1], [1j, 0]])\n"
        "print(u.shape, s.dtype, [round(x, 12) for x in s.tolist()], vh.shape, u.dtype)\n"
        "print(L._complex_svd([[1, 1j], [1j, -1]], False, True)[0].shape, L._complex_svd([[1j, 1j], [1j, 1j]], True, False).tolist()[1] < 1e-12)\n"
        "print(L._complex_cholesky([[4, 2j], [complex(0, -2), 2]]).tolist())\n"
        "print(L._complex_cholesky([[4 + 5j, 0], [0, 1]]).tolist())\n")
    assert out[0] == "float64 [1.0, 3.0] complex128"
    assert out[1:3] == ["True 1.0", "True 1.0"]
    assert out[3:5] == ["True", "float32"]
    assert out[5] == "complex128 [1j, (2+0j)]" or out[5] == "complex128 [(2+0j), 1j]"
    assert out[6] == "(3, 3) float64 [1.732050807569, 1.0] (2, 2) complex128"
    assert out[7] == "(2, 2) True"
    assert out[8] == "[[(2+0j), 0j], [-1j, (1+0j)]]"
    assert out[9] == "[[(2+0j), 0j], [0j, (1+0j)]]"


def test_iterative_kernels_stop_at_the_cpu_budget():
    tight = (2 * 10**6,) + ROOMY[1:]
    status, out, err = machine(
        PRELUDE + "a = [[float((i * 7 + j * 3) % 11) for j in range(60)] for i in range(60)]\n"
        "L.eig(a)\nprint('finished')\n", tight)
    assert "finished" not in out
    assert status != 0


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_small_products_against_numpy():
    source = (CASES / "small_products_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert len(mine) == len(theirs) > 600
    assert [(a, b) for a, b in zip(mine, theirs) if a != b] == []


def _numbers(text):
    name, _, values = text.partition("|")
    return name, [float(x) for x in values.split()] if values else []


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_linalg_against_numpy():
    source = (CASES / "linalg_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    mine = [_numbers(line) for line in out.splitlines()]
    theirs = [_numbers(line) for line in host.splitlines()]
    assert [m[0] for m in mine] == [t[0] for t in theirs]
    assert len(mine) > 50
    unexpected = []
    for (name, a), (_, b) in zip(mine, theirs):
        if len(a) != len(b):
            unexpected.append((name, a, b))
            continue
        scale = max([1.0] + [abs(x) for x in b])
        if any(not math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-9 * scale) for x, y in zip(a, b)):
            unexpected.append((name, a, b))
    assert unexpected == []
