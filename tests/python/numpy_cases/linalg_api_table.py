# numpy.linalg and scipy.linalg through their public functions, one line per case:
# "case|<result>", the result written as dtype, shape and numbers for arrays and scalars (complex
# numbers as their two parts), tuples item by item, errors as "ERR <class>: <message>". Runs
# unchanged in the machine and on the host (numpy 2, scipy); the test compares dtypes, shapes and
# texts exactly and the numbers within a tolerance. Where a result is only fixed up to the sign or
# phase of a vector, the case prints magnitudes (absv) or a check that does not depend on it.
import warnings

import numpy as np
import scipy.linalg as sl

LA = np.linalg
np.seterr(all="ignore")

A = [[4.0, 1.0, 2.0], [1.0, 5.0, 3.0], [2.0, 3.0, 6.0]]                # symmetric positive definite
G = [[2.0, -1.0, 0.5], [1.0, 3.0, -2.0], [0.25, 4.0, 1.0]]             # general
R = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 10.0], [1.0, 0.0, 1.0]]  # tall
W = [[1.0, 2.0, 3.0], [4.0, 5.0, 7.0]]                                   # wide
S = [[1.0, 2.0], [2.0, 4.0]]                                             # singular
K = [[1.0, 2.0], [2.0, 4.0], [3.0, 6.0]]                                 # rank 1
Z = [[1 + 2j, 2 - 1j], [0.5j, 3.0]]                                      # complex
H = [[4.0, 1 - 2j], [1 + 2j, 6.0]]                                       # Hermitian positive definite
ST = [[[2.0, 1.0], [1.0, 3.0]], [[4.0, 0.5], [0.5, 5.0]]]                # stack of two
E = np.zeros((0, 0))
I3 = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
B2 = [[1.0, 0.5], [2.0, -1.0], [3.0, 0.0]]
F32 = np.array(G, dtype=np.float32)
C64 = np.array(Z, dtype=np.complex64)


def absv(x):
    return np.abs(np.asarray(x))


def csort(w):
    # Eigenvalues as sorted complex numbers (numpy gives a real array when all are real).
    return np.array(sorted((complex(z) for z in np.asarray(w).ravel()), key=lambda z: (round(z.real, 9), round(z.imag, 9))))


def lsq(result):
    # The rank's type is compared by its own case.
    x, residuals, rank, s = result
    return x, residuals, int(rank), s


def unitary_residual(q):
    q = np.asarray(q)
    return np.max(np.abs(np.matmul(np.conj(q).T, q) - I3)) < 1e-12


def fmt(v):
    if isinstance(v, tuple):
        return " ; ".join(fmt(x) for x in v)
    if isinstance(v, np.ndarray) or isinstance(v, np.generic):
        a = np.asarray(v)
        values = []
        for x in a.ravel().tolist():
            if isinstance(x, complex):
                values += [repr(x.real), repr(x.imag)]
            else:
                values.append(repr(float(x)))
        kind = "array" if isinstance(v, np.ndarray) else "scalar"
        return "%s %s %s %s" % (kind, a.dtype, tuple(a.shape), " ".join(values))
    if v is None or isinstance(v, (bool, str)):
        return repr(v)
    if isinstance(v, int):
        return "int " + repr(v)
    if isinstance(v, float):
        return "float " + repr(v)
    return type(v).__name__ + " " + repr(v)


CASES = [
    # numpy.linalg: inverses and solves
    "LA.inv([[1, 2], [3, 4]])", "LA.inv(G)", "LA.inv(F32)", "LA.inv(ST)", "LA.inv(Z)", "LA.inv(C64)",
    "LA.inv(S)", "LA.inv([1.0, 2.0])", "LA.inv(R)",
    "LA.solve(G, [1, 2, 3])", "LA.solve(G, B2)", "LA.solve(ST, [1, 2])", "LA.solve(ST, [[1], [2]])",
    "LA.solve([[3, 1], [1, 2]], [9, 8])", "LA.solve(F32, np.array([1, 2, 3], dtype=np.float32))",
    "LA.solve(np.array(G, dtype=np.float16), np.array([1, 2, 3], dtype=np.float16))",
    "LA.solve(Z, [1, 1j])", "LA.solve(Z, [[1, 2], [1j, 0]])", "LA.solve(C64, np.array([1, 1j], dtype=np.complex64))",
    "LA.solve(S, [1, 2])", "LA.solve(G, [1, 2])", "LA.solve(G, [[1], [2]])",
    # determinants
    "LA.det([[1, 2], [3, 4]])", "LA.det(G)", "LA.det(S)", "LA.det(ST)", "LA.det(F32)", "LA.det(Z)",
    "LA.det(np.zeros((0, 0)))", "LA.det(R)",
    "LA.slogdet(G)", "LA.slogdet(S)", "LA.slogdet(F32)", "LA.slogdet(ST)", "LA.slogdet(Z)",
    "LA.slogdet([[0j, 1], [1, 0]])", "LA.slogdet([[0j, 0], [0, 1]])",
    # Cholesky and QR
    "LA.cholesky(A)", "LA.cholesky(ST)", "LA.cholesky(H)", "LA.cholesky(np.array(H, dtype=np.complex64))",
    "LA.cholesky(S)", "LA.cholesky([[float('nan'), 0], [0, 1]])",
    "LA.qr(G)", "LA.qr(R)", "LA.qr(W)", "LA.qr(R, 'complete')", "LA.qr(R, 'r')", "LA.qr(R, 'raw')", "LA.qr(R, 'bad')",
    "absv(LA.qr(Z)[0])", "absv(LA.qr(Z)[1])", "absv(LA.qr([[1j, 2], [3, 4j], [5, 6]], 'complete')[1])",
    "unitary_residual(LA.qr([[1j, 2], [3, 4j], [5, 6]], 'complete')[0])",
    # eigenproblems
    "LA.eigh(A)[0]", "absv(LA.eigh(A)[1])", "LA.eigh([[1, 5], [7, 2]], 'U')[0]", "LA.eigvalsh(ST)",
    "LA.eigh(H)[0]", "absv(LA.eigh(H)[1])", "LA.eigvalsh(np.array(H, dtype=np.complex64))",
    "csort(LA.eig(G)[0])", "csort(LA.eigvals([[0, -1], [1, 0]]))", "csort(LA.eigvals(Z))",
    "csort(LA.eig(ST)[0])",
    # SVD
    "LA.svd(R)[1]", "absv(LA.svd(R)[0])", "absv(LA.svd(R)[2])", "[x.shape for x in LA.svd(R, full_matrices=False)]",
    "[x.shape for x in LA.svd(W)]", "LA.svd(W, compute_uv=False)", "LA.svdvals(G)", "LA.svd(Z)[1]",
    "absv(LA.svd(Z)[0])", "LA.svdvals(np.array(Z, dtype=np.complex64))", "LA.svd(ST, compute_uv=False)",
    # derived functions
    "lsq(LA.lstsq(R, [1, 2, 3, 4]))", "type(LA.lstsq(R, [1, 2, 3, 4])[2]).__name__",
    "lsq(LA.lstsq(R, [[1, 0], [2, 1], [3, 0], [4, 1]]))", "lsq(LA.lstsq(K, [1, 2, 3]))",
    "lsq(LA.lstsq(W, [1, 2]))", "lsq(LA.lstsq(R, [1, 2, 3, 4], rcond=0.5))", "lsq(LA.lstsq(Z, [1, 1j]))",
    "LA.pinv(R)", "LA.pinv([[1, 0], [0, 0]])", "LA.pinv(K)", "LA.pinv(Z)", "LA.pinv(ST)", "LA.pinv(F32)",
    "LA.matrix_rank(R)", "LA.matrix_rank(S)", "LA.matrix_rank([1, 2])", "LA.matrix_rank(np.zeros(3))",
    "LA.matrix_rank(A, hermitian=True)", "LA.matrix_rank(ST)", "LA.matrix_rank(K, tol=0.5)",
    "LA.matrix_power(G, 3)", "LA.matrix_power(G, 0)", "LA.matrix_power(G, -2)", "LA.matrix_power([[1, 1], [0, 1]], 5)",
    "LA.matrix_power(ST, 2)", "LA.matrix_power(S, -1)",
    # norms
    "LA.norm([3, 4])", "LA.norm([1e200, 1e200])", "LA.norm([1e-200, 1e-200])", "LA.norm([float('inf'), 1])",
    "LA.norm(np.array([3, 4], dtype=np.float32))", "LA.norm([3, -4, 0, 1], 1)", "LA.norm([3, -4, 0, 1], 0)",
    "LA.norm([3, -4, 0, 1], np.inf)", "LA.norm([3, -4, 0, 1], -np.inf)", "LA.norm([3, -4, 0, 1], 3)",
    "LA.norm([3, -4, 1], -1)", "LA.norm([3, -4, 0, 1], 2)", "LA.norm([3 + 4j, 1j])", "LA.norm(C64[0])",
    "LA.norm(G)", "LA.norm(G, 'fro')", "LA.norm(G, 'nuc')", "LA.norm(G, 1)", "LA.norm(G, -1)", "LA.norm(G, 2)",
    "LA.norm(G, -2)", "LA.norm(G, np.inf)", "LA.norm(G, -np.inf)", "LA.norm(Z, 'fro')", "LA.norm(Z, 2)",
    "LA.norm(Z, 1)", "LA.norm([[1, 0], [0, 1]], 'nuc')", "LA.norm(G, 3)", "LA.norm(G, 'bad')", "LA.norm([1, 2], 'fro')",
    "LA.norm(G, axis=0)", "LA.norm(G, axis=1)", "LA.norm(G, 1, axis=-1)", "LA.norm(G, keepdims=True)",
    "LA.norm([3, 4], keepdims=True)", "LA.norm(ST, axis=(1, 2))", "LA.norm(ST, 'nuc', axis=(1, 2))",
    "LA.norm(ST, axis=(0, 2))", "LA.norm(ST, 1, axis=(2, 0))", "LA.norm(ST, axis=(0, 1, 2))",
    "LA.norm(ST, axis=(0, 2), keepdims=True)", "LA.norm(ST, np.inf, axis=1)", "LA.norm(ST, 2)", "LA.norm(ST)",
    # complex stacks
    "LA.inv(np.array([Z, H]))", "LA.det(np.array([Z, H]))", "LA.slogdet(np.array([[Z, H]]))",
    "LA.solve(np.array([Z, H]), [1, 1j])", "LA.solve(np.array([Z, H]), [[1], [1j]])", "LA.cholesky(np.array([H, H]))",
    "absv(LA.qr(np.array([Z, H]))[1])", "LA.eigvalsh(np.array([H, H]))", "csort(LA.eigvals(np.array([Z, H])))",
    "LA.svd(np.array([Z, H]), compute_uv=False)", "LA.norm(np.array([Z, H]), 2, axis=(1, 2))",
    "LA.matrix_rank(np.array([Z, [[1, 1j], [1j, -1]]]))", "LA.pinv(np.array([Z, H]))",
    # empty matrices
    "LA.inv(E)", "LA.det(np.zeros((2, 0, 0)))", "LA.slogdet(E)", "LA.solve(E, np.zeros(0))", "LA.cholesky(E)",
    "LA.qr(E)", "LA.eigh(E)", "LA.eigvals(E)", "LA.svd(E)", "LA.norm(np.zeros(0))", "LA.norm(E)", "LA.pinv(E)",
    "LA.matrix_power(E, 2)", "LA.inv(np.zeros((0, 0), dtype=complex))", "LA.det(np.zeros((0, 0), dtype=complex))",
    "sl.solve(E, np.zeros(0))", "sl.lu(E)", "sl.det(E)", "sl.inv(E)", "sl.svdvals(E)",
    # scipy.linalg: solvers
    "sl.solve(G, [1, 2, 3])", "sl.solve(A, B2, assume_a='sym')", "sl.solve(A, B2, assume_a='pos')",
    "sl.solve([[4, 99], [1, 3]], [1, 2], assume_a='sym', lower=True)", "sl.solve([[4, 1], [99, 3]], [1, 2], assume_a='pos')",
    "sl.solve(G, [1, 2, 3], transposed=True)", "sl.solve(F32, np.array([1, 2, 3], dtype=np.float32))",
    "sl.solve(F32, [1.0, 2.0, 3.0])", "sl.solve(ST, [[1, 2], [3, 4]])",
    "sl.solve(G, [1, 2])", "sl.solve(R, [1, 2, 3, 4])", "sl.solve([[1, 2], [3, float('nan')]], [1, 2])",
    "sl.solve(S, [1, 2])", "sl.solve([[1, 2], [2, 1]], [1, 2], assume_a='pos')",
    "sl.solve_triangular([[2, 0, 0], [1, 3, 0], [4, 5, 6]], [2, 5, 15], lower=True)",
    "sl.solve_triangular([[2, 7, 1], [0, 3, 2], [0, 0, 6]], [1, 2, 3])",
    "sl.solve_triangular([[2, 7, 1], [0, 3, 2], [0, 0, 6]], [1, 2, 3], trans='T')",
    "sl.solve_triangular([[2, 7, 1], [0, 3, 2], [0, 0, 6]], [1, 2, 3], trans=1, unit_diagonal=True)",
    "sl.solve_triangular([[2, 0], [1, 3]], [[1, 2], [3, 4]], lower=True, trans='C')",
    "sl.solve_triangular([[2, 0], [1, 3]], [1, 2], trans='X')", "sl.solve_triangular([[0, 0], [1, 3]], [1, 2], lower=True)",
    "sl.solve_banded((1, 1), [[0, 1, 1, 1], [2, 4, 4, 4], [1, 1, 1, 0]], [1, 2, 3, 4])",
    "sl.solve_banded((1, 1), [[0, 1, 1], [0, 4, 4], [3, 1, 0]], [1, 2, 3])",
    "sl.solve_banded((2, 1), [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9], [1, 2, 3, 4, 0], [1, 1, 1, 0, 0]], [[1, 0], [2, 1], [3, 0], [4, 1], [5, 0]])",
    "sl.solve_banded((1, 0), [[1, 2, 3], [4, 5, 0]], [1, 2, 3])",
    "sl.solve_banded((1, 1), [[0, 1], [2, 4], [1, 0]], [1, 2, 3])",
    "sl.solve_banded((1, 1), [[0, 1, 1], [0, 4, 4], [0, 1, 0]], [1, 2, 3])",
    "sl.inv(G)", "sl.inv(F32)", "sl.inv(R)", "sl.inv(S)", "sl.inv(A, assume_a='pos')",
    "sl.det(G)", "sl.det(ST)", "sl.det(R)", "sl.det([[1, 2], [3, float('inf')]])",
    # scipy.linalg: factorisations
    "sl.lu(G)", "sl.lu(R)", "sl.lu(W)", "sl.lu(G, permute_l=True)", "sl.lu(G, p_indices=True)", "sl.lu(F32)",
    "sl.lu(ST)", "sl.lu_factor(G)", "sl.lu_solve(sl.lu_factor(G), [1, 2, 3])",
    "sl.lu_solve(sl.lu_factor(G), B2, trans=1)", "sl.lu_solve(sl.lu_factor(G), [1, 2, 3], trans=3)",
    "sl.cholesky(A)", "sl.cholesky(A, lower=True)", "sl.cholesky(ST)", "sl.cholesky(S)", "sl.cholesky(R)",
    "sl.cho_factor(A)", "sl.cho_factor(A, lower=True)", "sl.cho_solve(sl.cho_factor(A), [1, 2, 3])",
    "sl.cho_solve(sl.cho_factor(A, lower=True), B2)",
    "sl.qr(R)", "sl.qr(R, mode='economic')", "sl.qr(R, mode='r')", "sl.qr(W)", "sl.qr(R, mode='bad')",
    # scipy.linalg: eigenproblems, SVD and what is built on it
    "csort(sl.eig(G)[0])", "csort(sl.eigvals(G))", "sl.eig(R)", "sl.eigh(A)[0]", "absv(sl.eigh(A)[1])",
    "sl.eigh(A, eigvals_only=True)", "sl.eigh([[1, 5], [7, 2]], lower=False, eigvals_only=True)",
    "sl.eigh(A, subset_by_index=[1, 1])[0]", "absv(sl.eigh(A, subset_by_index=[1, 1])[1])",
    "sl.eigh(A, subset_by_index=[2, 1])", "sl.eigh([[1, 0, 0], [0, 2, 0], [0, 0, 3]], subset_by_value=(1, 3))", "sl.eigvalsh(ST, subset_by_value=(2, 5))",
    "sl.eigh(A, [[2, 0.5, 0], [0.5, 3, 0.5], [0, 0.5, 1]])[0]",
    "absv(sl.eigh(A, [[2, 0.5, 0], [0.5, 3, 0.5], [0, 0.5, 1]])[1])", "sl.eigh(A, I3, eigvals_only=True)",
    "sl.eigh(A, [[1, 2, 0], [2, 1, 0], [0, 0, 1]])", "sl.eigh(R)", "sl.eigvalsh(A)", "sl.eigvalsh(ST)",
    "sl.svd(R)[1]", "absv(sl.svd(R)[0])", "sl.svdvals(W)", "[x.shape for x in sl.svd(R, full_matrices=False)]",
    "lsq(sl.lstsq(R, [1, 2, 3, 4]))", "type(sl.lstsq(R, [1, 2, 3, 4])[2]).__name__", "lsq(sl.lstsq(R, B2 + [[0, 1]]))",
    "lsq(sl.lstsq(K, [1, 2, 3]))", "lsq(sl.lstsq(G, [1, 2, 3]))",
    "lsq(sl.lstsq(R, [1, 2, 3]))", "lsq(sl.lstsq(K, [1, 2, 3], cond=-1))",
    "sl.pinv(R)", "sl.pinv(K, return_rank=True)[0]", "type(sl.pinv(K, return_rank=True)[1]).__name__",
    "sl.pinv(K, atol=0.5)", "sl.pinv(F32)",
    "absv(sl.null_space([[1, 1]]))", "sl.null_space(G).shape", "absv(sl.orth(K))", "sl.orth(np.zeros((3, 2))).shape",
    "sl.expm(np.zeros((2, 2)))", "sl.expm([[1, 2], [3, 4]])", "sl.expm(G)", "sl.expm([[0, 10], [-10, 0]])",
    "sl.expm(F32)", "sl.expm(np.zeros((0, 0)))", "sl.expm([[[1, 0], [0, 2]], [[0, 30], [-30, 0]]])",
    "sl.expm(R)", "sl.expm([[1e-3, 1], [0, -1e-3]])",
    "sl.toeplitz([1, 2, 3])", "sl.toeplitz([1, 2], [9, 5, 6])", "sl.circulant([1, 2, 3])", "sl.block_diag()",
    "sl.block_diag(1, [[2, 3]])", "sl.block_diag([[1, 2], [3, 4]], [5.5], [[6], [7]])", "sl.hilbert(3)",
    "sl.norm(G, 1)",
]

for case in CASES:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            text = fmt(eval(case))
    except Exception as e:
        text = "ERR %s: %s" % (type(e).__name__, e)
    print(case + "|" + text)

# lu_factor of an exactly singular matrix warns and still returns the factors.
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    factors = sl.lu_factor([[0.0, 0.0], [0.0, 1.0]])
print("lu_factor warns|" + " ; ".join(type(w.message).__name__ for w in caught) + " " + fmt(factors))
