"""numpy.linalg and scipy.linalg as programs see them: exact results of the fixed order of
operations, the complex routes, norms and derived functions, the scipy solvers, factorisations,
eigenproblems and matrix exponential, their errors, and a differential table against numpy 2 and
scipy on the host (skipped when the test-only virtual environment made by scripts/install-deps is
absent)."""
import math
import os
import pathlib
import subprocess

import pytest

from tarnwick import _native
from test_numpy_linalg import machine

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"

PRELUDE = "import numpy as np\nimport scipy.linalg as sl\nLA = np.linalg\n"


def lines(source):
    status, out, err = machine(PRELUDE + source)
    assert status == 0, err
    return out.splitlines()


def errors(cases):
    source = "".join(
        "try:\n    {}\n    print('no error')\nexcept Exception as e:\n    print(type(e).__name__ + ': ' + str(e))\n"
        .format(expr) for expr, _ in cases)
    assert lines(source) == [text for _, text in cases]


def test_numpy_linalg_exact_results_and_routes():
    out = lines(
        "print(LA.inv([[1, 2], [3, 4]]).tolist(), LA.inv(np.zeros((0, 0))).shape, repr(LA.det(np.zeros((0, 0)))))\n"
        "x = LA.solve([[1, 2], [3, 4]], [5, 6])\n"
        "print(x.dtype, x.tolist(), LA.solve(np.array([[1, 0], [0, 1]], dtype=np.float32), np.ones(2, dtype=np.float32)).dtype)\n"
        "print(LA.solve(np.array([[2, 0], [0, 4]], dtype=np.float16), np.array([1, 1], dtype=np.float16)).tolist())\n"
        "z = LA.solve([[1j, 0], [0, 2]], [1, 1j])\n"
        "print(z.dtype, z.tolist(), LA.inv(np.array([[2j]], dtype=np.complex64)).dtype)\n"
        "print(LA.slogdet([[0j, 0], [0, 1]]), LA.det([[2j, 0], [0, 1]]), LA.slogdet(np.array([[[2j]], [[1]]])))\n"
        "print(LA.cholesky([[4, 2j], [complex(0, -2), 2]]).tolist(), LA.cholesky(np.array([[4 + 5j]], dtype=np.complex64)).dtype)\n"
        "print(LA.qr([[3j], [4]], 'r').tolist(), [t.shape for t in LA.qr(np.ones((2, 3, 2)) * 1j, 'complete')])\n"
        "w, v = LA.eigh([[2, 1j], [-1j, 2]])\n"
        "print(w.dtype, np.round(w, 12).tolist(), v.dtype, LA.eigvalsh(np.array([[1, 0], [0, 3]], dtype=np.complex64)).dtype)\n"
        "print(LA.eig([[0, -1], [1, 0]])[0].tolist(), LA.eigvals([[1, 0], [0, 2]]).tolist())\n"
        "print(LA.svdvals([[1, 0], [0, 2]]).tolist(), LA.svd([[3j, 0], [0, 1]], compute_uv=False).tolist())\n")
    assert out == [
        "[[-1.9999999999999998, 1.0], [1.4999999999999998, -0.49999999999999994]] (0, 0) np.float64(1.0)",
        "float64 [-3.9999999999999987, 4.499999999999999] float32",
        "[0.5, 0.25]",
        "complex128 [-1j, 0.5j] complex64",
        "(np.complex128(0j), np.float64(-inf)) 2j (array([0.+1.j, 1.+0.j]), array([0.69314718, 0.        ]))",
        "[[(2+0j), 0j], [-1j, (1+0j)]] complex64",
        "[[-5j]] [(2, 3, 3), (2, 3, 2)]",
        "float64 [1.0, 3.0] complex128 float32",
        "[1j, -1j] [(2+0j), (1+0j)]",
        "[2.0, 1.0] [3.0, 1.0]",
    ]


def test_numpy_linalg_errors():
    errors([
        ("LA.inv([[1, 2], [2, 4]])", "LinAlgError: Singular matrix"),
        ("LA.inv([[1j, 2j], [2j, 4j]])", "LinAlgError: Singular matrix"),
        ("LA.inv([1j, 2])", "LinAlgError: array must be at least two-dimensional"),
        ("LA.det([[1j, 2, 3], [1, 2, 3]])", "LinAlgError: matrix must be square"),
        ("LA.cholesky([[complex('nan'), 0], [0, 1]])", "LinAlgError: Matrix is not positive definite"),
        ("LA.cholesky([[float('nan'), 0], [0, 1]])", "LinAlgError: Matrix is not positive definite"),
        ("LA.qr([[1j]], 'raw')", "NotImplementedError: raw complex QR is not supported"),
        ("LA.qr([[1j]], 'bad')", "ValueError: unrecognized QR mode"),
        ("LA.eigh([[1j]], 'u')", "ValueError: UPLO must be L or U"),
        ("LA.inv(np.array([[1]], dtype=np.float16))", "TypeError: array type float16 is unsupported in linalg"),
        ("LA.norm(np.ones((2, 2, 2)))", "ValueError: Improper number of dimensions to norm."),
        ("LA.norm(np.ones((2, 2, 2)), axis=(0, 1, 2))", "ValueError: Invalid norm order for matrices."),
        ("LA.norm([[1, 2]], 3)", "ValueError: Invalid norm order for matrices."),
        ("LA.matrix_power([[1, 2], [2, 4]], -1)", "LinAlgError: Singular matrix"),
        ("LA.solve([[1, 2], [2, 4]], [1j, 1])", "LinAlgError: Singular matrix"),
    ])


def test_norms_and_derived_functions():
    out = lines(
        "print(repr(LA.norm([3, 4])), repr(LA.norm([1e200, 1e200])), LA.norm([float('inf'), 1]))\n"
        "print(repr(LA.norm(np.array([3, 4], dtype=np.float32))), repr(LA.norm([3, 0, -4], 0)), LA.norm([[1, 0], [0, 1]], 'nuc'),"
        " LA.norm([[1.0, 0], [0, 3.0]], -2))\n"
        "print(LA.norm(np.ones((2, 3, 4)), axis=(0, 2)).tolist(), LA.norm(np.ones((2, 3, 4)), axis=(0, 2), keepdims=True).shape)\n"
        "print(LA.matrix_rank([1, 2]), LA.matrix_rank(np.zeros(3)), LA.matrix_rank([[1, 2], [2, 4]]))\n"
        "print(LA.pinv([[1, 0], [0, 0]]).tolist())\n"
        "x, res, rank, s = LA.lstsq([[1, 0], [0, 1], [1, 1]], [1, 2, 3])\n"
        "print(np.round(x, 12).tolist(), res.shape, type(rank).__name__, LA.lstsq([[1, 2], [3, 4]], [1, 2])[1].shape)\n"
        "a = np.array([[1, 1], [0, 1]])\n"
        "print(LA.matrix_power(a, 1) is a, LA.matrix_power(a, 0).tolist(), LA.matrix_power(a, 0).dtype,"
        " LA.matrix_power(a, -2).tolist())\n")
    assert out == [
        "np.float64(5.0) np.float64(1.414213562373095e+200) inf",
        "np.float32(5.0) np.float64(2.0) 2.0 1.0",
        "[2.8284271247461903, 2.8284271247461903, 2.8284271247461903] (1, 3, 1)",
        "1 0 1",
        "[[1.0, 0.0], [0.0, 0.0]]",
        "[1.0, 2.0] (1,) int (0,)",
        "True [[1, 0], [0, 1]] int64 [[1.0, -2.0], [0.0, 1.0]]",
    ]


def test_scipy_solvers_and_factorisations():
    out = lines(
        "print(sl.solve([[4, 99], [1, 3]], [1, 2], assume_a='sym', lower=True).tolist() =="
        " sl.solve([[4, 1], [1, 3]], [1, 2]).tolist())\n"
        "print(sl.solve(np.array([[2, 0], [0, 4]], dtype=np.float16), np.array([1, 1], dtype=np.float32)).dtype,"
        " sl.solve(np.array([[1, 0], [0, 1]], dtype=np.float32), [1.0, 1.0]).dtype)\n"
        "print(sl.solve_triangular([[2, 7], [0, 3]], [1, 2], trans='T').tolist())\n"
        "print(np.round(sl.solve_banded((1, 1), [[0, 1, 1], [0, 4, 4], [3, 1, 0]], [1, 2, 3]), 12).tolist())\n"
        "print([x.dtype.name for x in sl.lu([[1, 2], [3, 4]], p_indices=True)], len(sl.lu([[1, 2], [3, 4]], permute_l=True)))\n"
        "p, l, u = sl.lu([[1, 2], [3, 4], [5, 6]])\n"
        "print(p.tolist(), np.round(np.matmul(p, np.matmul(l, u)), 12).tolist())\n"
        "lu, piv = sl.lu_factor([[1, 2], [3, 4]])\n"
        "print(piv.tolist(), np.round(sl.lu_solve((lu, piv), [1, 2], trans=1), 12).tolist())\n"
        "c, low = sl.cho_factor([[4, 2], [2, 3]])\n"
        "print(c.tolist(), repr(low), np.round(sl.cho_solve((c, low), [1, 2]), 12).tolist(), sl.cholesky([[4, 2], [2, 3]])[0].tolist())\n"
        "print(len(sl.qr([[1, 2], [3, 4], [5, 6]], mode='r')), sl.qr([[1, 2], [3, 4], [5, 6]], mode='r')[0].shape,"
        " [x.shape for x in sl.qr([[1, 2], [3, 4], [5, 6]], mode='economic')])\n"
        "print(np.max(np.abs(sl.inv([[4, 2], [2, 3]], assume_a='pos') - sl.inv([[4, 2], [2, 3]]))) < 1e-15,"
        " repr(sl.det([[1, 2], [3, 4]])))\n")
    assert out == [
        "True",
        "float32 float64",
        "[0.5, -0.5]",
        "[-0.833333333333, 1.0, 0.5]",
        "['int32', 'float64', 'float64'] 2",
        "[[0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [1.0, 0.0, 0.0]] [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]",
        "[1, 1] [1.0, 0.0]",
        "[[2.0, 1.0], [0.0, 1.4142135623730951]] array(False) [-0.125, 0.75] [2.0, 1.0]",
        "1 (3, 2) [(3, 2), (2, 2)]",
        "True np.float64(-2.0000000000000004)",
    ]


def test_scipy_eigen_svd_expm_and_special_matrices():
    out = lines(
        "import math\n"
        "print(sl.eig([[0, -1], [1, 0]], right=False).tolist(), sl.eigvals([[2, 0], [0, 1]]).dtype)\n"
        "a = [[2, 0, 0], [0, 1, 0], [0, 0, 3]]\n"
        "w, v = sl.eigh(a, subset_by_index=[1, 1])\n"
        "print(w.tolist(), v.tolist(), sl.eigh([[1, 0, 0], [0, 2, 0], [0, 0, 3]], subset_by_value=(1, 3), eigvals_only=True).tolist())\n"
        "print(np.max(np.abs(sl.eigh([[2, 1], [1, 2]], [[1, 0], [0, 1]], eigvals_only=True) - [1, 3])) < 1e-12,"
        " sl.eigh([[1, 5], [7, 2]], lower=False, eigvals_only=True).tolist() == sl.eigh([[1, 5], [5, 2]], eigvals_only=True).tolist())\n"
        "x, res, rank, s = sl.lstsq([[1, 2], [2, 4], [3, 6]], [1, 2, 3])\n"
        "print(repr(res), type(rank).__name__, sl.lstsq([[1, 0], [0, 1]], [1, 2])[1].shape)\n"
        "print(sl.pinv([[1, 0], [0, 0]], return_rank=True)[1], sl.null_space([[1, 1]]).shape, sl.orth(np.zeros((3, 2))).shape)\n"
        "print(sl.expm(np.zeros((2, 2))).tolist(), sl.expm(np.zeros((0, 0))).shape, sl.expm(np.array([[1, 0], [0, 1]], dtype=np.float32)).dtype)\n"
        "e = sl.expm([[[0, 0], [0, 0]], [[0, 30], [-30, 0]]])\n"
        "print(e.shape, np.max(np.abs(e[1] - [[math.cos(30), math.sin(30)], [-math.sin(30), math.cos(30)]])) < 1e-8)\n"
        "print(sl.toeplitz([1, 2], [9, 5, 6]).tolist(), sl.circulant([1, 2, 3]).tolist())\n"
        "print(sl.block_diag().shape, sl.block_diag(1, [[2, 3]]).tolist(), sl.hilbert(3)[2, 2])\n")
    assert out == [
        "[1j, -1j] complex128",
        "[2.0] [[1.0], [0.0], [0.0]] [2.0]",
        "True True",
        "np.float64(nan) int64 (0,)",
        "1 (2, 1) (3, 0)",
        "[[1.0, 0.0], [0.0, 1.0]] (0, 0) float32",
        "(2, 2, 2) True",
        "[[1, 5, 6], [2, 1, 5]] [[1, 3, 2], [2, 1, 3], [3, 2, 1]]",
        "(1, 0) [[1, 0, 0], [0, 2, 3]] 0.2",
    ]


def test_scipy_errors():
    errors([
        ("sl.solve([[1, 0], [0, 1]], [1, 2], assume_a='diagonal')",
         "ValueError: diagonal is not a recognized matrix structure"),
        ("sl.solve([[1, 0, 0], [0, 1, 0], [0, 0, 1]], [1, 2])", "ValueError: incompatible shapes: a1.shape=(3, 3) and b1.shape=(2, 1)"),
        ("sl.solve([[1j, 0], [0, 1]], [1, 2])",
         "NotImplementedError: complex input to scipy.linalg.solve is not supported by tarnwick's SciPy"),
        ("sl.solve([[complex('nan'), 0], [0, 1]], [1, 2])", "ValueError: array must not contain infs or NaNs"),
        ("sl.solve([[1, 2], [2, 1]], [1, 2], assume_a='pos')", "LinAlgError: Matrix is not positive definite"),
        ("sl.solve_triangular([[1, 0], [0, 1]], [1, 2], trans='X')", "ValueError: invalid trans argument: 'X'"),
        ("sl.solve_banded((1, 1), [[0, 1, 1], [0, 4, 4], [0, 1, 0]], [1, 2, 3])",
         "LinAlgError: A singular matrix detected: slice(s) [0] are singular."),
        ("sl.solve_banded((1, 1), [[1, 2]], [1, 2])",
         "ValueError: invalid values for the number of lower and upper diagonals: l+u+1 (3) does not equal ab.shape[0] (1)"),
        ("sl.lu_solve(sl.lu_factor([[1, 2], [3, 4]]), [1, 2], trans=3)", "ValueError: trans=3 not implemented"),
        ("sl.det([1, 2])", "ValueError: Last 2 dimensions of the array must be square but received shape (2,)."),
        ("sl.cholesky([[1, 2, 3]])", "ValueError: Expected a square matrix or batch thereof, got a1.shape=(1, 3)"),
        ("sl.qr([[1]], pivoting=True)", "NotImplementedError: qr supports modes 'full', 'economic' and 'r' without pivoting"),
        ("sl.qr([[1]], mode='bad')", "ValueError: mode must be 'full', 'economic' or 'r'"),
        ("sl.eig([[1]], b=[[1]])",
         "NotImplementedError: scipy.linalg.eig's generalized problem (b given) is not supported by tarnwick's SciPy"),
        ("sl.eig([[1]], left=True)", "NotImplementedError: scipy.linalg.eig(left=True) is not supported by tarnwick's SciPy"),
        ("sl.eig([1, 2])", "ValueError: Expected a square matrix or a batch of square matrices. Got a.shape = (2,)"),
        ("sl.eigh([[1, 2, 3]])", "ValueError: expected square \"a\" matrix"),
        ("sl.eigh([[1, 0, 0], [0, 1, 0], [0, 0, 1]], subset_by_index=[2, 1])",
         "ValueError: Requested eigenvalue indices are not valid. Valid range is [0, 2] and start <= end, but start=2, end=1 is given"),
        ("sl.eigh([[1, 0], [0, 1]], [[1, 2], [2, 1]])", "LinAlgError: Matrix is not positive definite"),
        ("sl.lstsq([[1, 0], [0, 1]], [1, 2, 3])", "ValueError: Shape mismatch: a and b should have the same number of rows (2 != 3)."),
        ("sl.expm([1, 2])", "LinAlgError: Last 2 dimensions of the array must be square"),
        ("sl.expm([[1j]])", "NotImplementedError: complex input to scipy.linalg.expm is not supported by tarnwick's SciPy"),
        ("sl.lapack", "AttributeError: module 'scipy.linalg' has no attribute 'lapack'"),
    ])


def test_lu_factor_warns_on_an_exact_zero_pivot():
    out = lines(
        "import warnings\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    lu, piv = sl.lu_factor([[0, 0], [0, 1]])\n"
        "print([(type(w.message).__name__, str(w.message)) for w in caught], lu.tolist(), piv.tolist())\n"
        "print(issubclass(sl.LinAlgWarning, RuntimeWarning), sl.LinAlgError is np.linalg.LinAlgError)\n")
    assert out == [
        "[('LinAlgWarning', 'Diagonal number is exactly zero. Singular matrix.')] [[0.0, 0.0], [0.0, 1.0]] [0, 1]",
        "True True",
    ]


# Where the machine deliberately differs from numpy 2 and scipy, by case:
DELIBERATE = {
    # float16 operands of solve are converted first (numpy refuses them by dtype).
    "LA.solve(np.array(G, dtype=np.float16), np.array([1, 2, 3], dtype=np.float16))",
    # The mismatch message of a vector right-hand side names the function "solve".
    "LA.solve(G, [1, 2])",
    # slogdet of float32 gives a float64 logarithm.
    "LA.slogdet(F32)",
    # A NaN on the diagonal is refused as not positive definite (numpy gives NaNs).
    "LA.cholesky([[float('nan'), 0], [0, 1]])",
    # The Householder vectors of the raw QR are not the LAPACK ones.
    "LA.qr(R, 'raw')",
    # lstsq reports the rank as a Python int (scipy's as a numpy integer), pinv's rank as an int.
    "type(LA.lstsq(R, [1, 2, 3, 4])[2]).__name__", "type(sl.lstsq(R, [1, 2, 3, 4])[2]).__name__",
    "type(sl.pinv(K, return_rank=True)[1]).__name__",
    # The norm of an array of more than two dimensions needs an axis whatever the order, and a
    # tuple axis must name two axes.
    "LA.norm(ST)", "LA.norm(ST, axis=(0, 1, 2))",
    # The 2-norm is scaled by the largest magnitude, so it does not overflow (numpy gives inf).
    "LA.norm([1e200, 1e200])",
    # scipy's texts for singular, indefinite and malformed input are the ones of the natives here,
    # and an indefinite matrix with assume_a='pos' is refused rather than solved as general.
    "sl.solve(S, [1, 2])", "sl.solve([[1, 2], [2, 1]], [1, 2], assume_a='pos')",
    "sl.solve_triangular([[0, 0], [1, 3]], [1, 2], lower=True)",
    "sl.solve_banded((1, 1), [[0, 1, 1], [0, 4, 4], [0, 1, 0]], [1, 2, 3])",
    "sl.inv(S)", "sl.cholesky(S)", "sl.cholesky(R)", "sl.qr(R, mode='bad')", "sl.eig(R)",
    "sl.eigh(A, [[1, 2, 0], [2, 1, 0], [0, 0, 1]])", "sl.lu_solve(sl.lu_factor(G), [1, 2, 3], trans=3)",
    # solve_triangular refuses a trans it does not know (scipy takes 'X' as no transpose).
    "sl.solve_triangular([[2, 0], [1, 3]], [1, 2], trans='X')",
    # cho_factor's factor has zeros in the other triangle and its flag is a 0-d array.
    "sl.cho_factor(A)", "sl.cho_factor(A, lower=True)",
    # lstsq of a tall rank-deficient system reports NaN residues (scipy: an empty array).
    "lsq(sl.lstsq(K, [1, 2, 3]))", "lsq(sl.lstsq(K, [1, 2, 3], cond=-1))",
    # eig of real input is always complex (numpy gives a real array when every eigenvalue is real).
    "LA.eigvals(E)",
    # subset_by_value excludes both bounds (scipy includes the upper one); on a stack it keeps
    # the ranks whose values every matrix keeps.
    "sl.eigh([[1, 0, 0], [0, 2, 0], [0, 0, 3]], subset_by_value=(1, 3))", "sl.eigvalsh(ST, subset_by_value=(2, 5))",
    # A 3-D lu is a stack of separate factorisations.
    "sl.lu(ST)",
    # scipy.linalg.norm is numpy's and returns a numpy scalar.
    "sl.norm(G, 1)",
    # The lu_factor warning has no diagonal index in its text.
    "lu_factor warns",
}


def _tokens(text):
    name, _, result = text.partition("|")
    return name, result.split()


def _close(a, b, tolerance, scale):
    try:
        x, y = float(a), float(b)
    except ValueError:
        return a == b
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    if math.isinf(x) or math.isinf(y):
        return x == y
    return abs(x - y) <= tolerance * max(abs(y), scale)


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_linalg_modules_against_numpy_and_scipy():
    source = (CASES / "linalg_api_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=300, check=True).stdout
    mine = [_tokens(line) for line in out.splitlines()]
    theirs = [_tokens(line) for line in host.splitlines()]
    assert [m[0] for m in mine] == [t[0] for t in theirs]
    unexpected = []
    for (name, a), (_, b) in zip(mine, theirs):
        if name in DELIBERATE:
            continue
        # Numbers compare within a tolerance relative to the largest entry of the case; single
        # precision results are rounded from the same double computation.
        scale = max([1.0] + [abs(float(t)) for t in b if _is_number(t) and math.isfinite(float(t))])
        tolerance = 1e-6 if ("float32" in b or "complex64" in b) else 1e-9
        same = len(a) == len(b) and all(_close(x, y, tolerance, scale) for x, y in zip(a, b))
        if not same:
            unexpected.append((name, " ".join(a), " ".join(b)))
    assert unexpected == []
    stale = DELIBERATE - {m[0] for m in mine}
    assert stale == set()


def _is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False
