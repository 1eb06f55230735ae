"""numpy.linalg: linear algebra over the native kernels of `_numpy_linalg`.

Real input goes straight to the natives. Complex inverses and solves write each complex matrix as
the real block [[R, -I], [I, R]], so that the metered real kernels do the work; the complex
determinant and QR run in Python; the complex eigen-decompositions, SVD and Cholesky factor have
natives of their own. Norms, rank, pseudo-inverse, least squares and matrix powers are built on
the decompositions.
"""

import numpy as np
import _numpy_linalg
from _numpy import _LinAlgError as LinAlgError
from _numpy_linalg import (
    cholesky as _cholesky,
    det as _det,
    eig as _eig,
    eigh as _eigh,
    inv as _inv,
    qr as _qr,
    slogdet as _slogdet,
    solve as _solve,
    svd as _svd,
)

__all__ = ["LinAlgError", "inv", "solve", "det", "slogdet", "cholesky", "qr", "eigh", "eigvalsh", "eig",
           "eigvals", "svd", "svdvals", "matrix_power", "matrix_rank", "pinv", "lstsq", "norm"]

_INF = float("inf")


# ---------------------------------------------------------------------------------------------
# Shared helpers


def _is_complex(a):
    """Whether the argument itself is complex (a list of complex numbers counts)."""
    dtype = getattr(a, "dtype", None)
    if dtype is None:
        dtype = np.asarray(a).dtype
    return np.dtype(dtype).kind == "c"


def _matrix_shape(a, square=False):
    if a.ndim < 2:
        raise LinAlgError("array must be at least two-dimensional")
    rows, cols = a.shape[-2], a.shape[-1]
    if square and rows != cols:
        raise LinAlgError("matrix must be square")
    return rows, cols


def _real_block(a):
    """[[R, -I], [I, R]] on the last two axes: maps stacked real and imaginary parts of a vector
    the way `a` maps the complex vector."""
    a = np.asarray(a)
    re = a.real
    im = a.imag
    top = np.concatenate((re, -im), axis=-1)
    bottom = np.concatenate((im, re), axis=-1)
    return np.concatenate((top, bottom), axis=-2)


def _scaled_norm(x, axis, keepdims):
    """The 2-norm along `axis`, scaled by the largest magnitude so that it neither overflows nor
    underflows."""
    magnitude = np.abs(x)
    if magnitude.size == 0:
        return np.sqrt(np.sum(magnitude ** 2, axis=axis, keepdims=keepdims))
    scale = np.max(magnitude, axis=axis, keepdims=True)
    safe = np.where(scale == 0, 1.0, scale)
    squares = np.sum((magnitude / safe) ** 2, axis=axis, keepdims=True)
    result = scale * np.sqrt(squares)
    result = np.where(np.isinf(scale), scale, result)
    if keepdims:
        return result
    if axis is None:
        return result.reshape(())
    axes = axis if isinstance(axis, tuple) else (axis,)
    dropped = {a % result.ndim for a in axes}
    return result.reshape(tuple(n for i, n in enumerate(result.shape) if i not in dropped))


def _scalar(value):
    """A zero-dimensional array as its numpy scalar; anything else unchanged."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        return value[()]
    return value


def _eye(n, dtype):
    out = np.zeros((n, n), dtype=dtype)
    if n:
        index = np.arange(n)
        out[index, index] = 1
    return out


def _matrices(a, rows, cols):
    """The matrices of a stack, in C order (also when a core is empty)."""
    count = 1
    for n in a.shape[:-2]:
        count *= n
    return a.reshape((count, rows, cols))


def _swap_last(a):
    axes = list(range(a.ndim))
    axes[-1], axes[-2] = axes[-2], axes[-1]
    return np.transpose(a, axes)


# ---------------------------------------------------------------------------------------------
# Inverses, solves, determinants, factorisations


def inv(a):
    if not _is_complex(a):
        return _inv(a)
    a = np.asarray(a)
    n = _matrix_shape(a, square=True)[0]
    m = _inv(_real_block(a))
    return (m[..., :n, :n] + 1j * m[..., n:, :n]).astype(a.dtype)


def _solve_once(a, b):
    if a.dtype.kind != "c":
        return _solve(a, b)
    n = _matrix_shape(a, square=True)[0]
    if b.ndim == 1:
        rhs = np.concatenate((b.real, b.imag), axis=-1)
        result = _solve(_real_block(a), rhs)
        return result[..., :n] + 1j * result[..., n:]
    rhs = np.concatenate((b.real, b.imag), axis=-2)
    result = _solve(_real_block(a), rhs)
    return result[..., :n, :] + 1j * result[..., n:, :]


def _apply(a, x, vector):
    if vector:
        return np.matmul(a, x[..., None])[..., 0]
    return np.matmul(a, x)


def solve(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    work = np.complex128 if (a.dtype.kind == "c" or b.dtype.kind == "c") else np.float64
    work_a = a.astype(work)
    work_b = b.astype(work)
    result = _solve_once(work_a, work_b)
    if result.size != 0:
        # Up to two steps of iterative refinement, each kept only when it shrinks the residual.
        vector = b.ndim == 1
        residual = work_b - _apply(work_a, result, vector)
        size = np.max(np.abs(residual))
        for _ in range(2):
            if size == 0:
                break
            candidate = result + _solve_once(work_a, residual)
            candidate_residual = work_b - _apply(work_a, candidate, vector)
            candidate_size = np.max(np.abs(candidate_residual))
            if candidate_size >= size:
                break
            result, residual, size = candidate, candidate_residual, candidate_size
    return result.astype(np.result_type(a, b, np.float32))


def _complex_slogdet(a):
    n = _matrix_shape(a, square=True)[0]
    signs = []
    logs = []
    for s in _matrices(a, n, n):
        m = s.astype(np.complex128)
        sign = 1 + 0j
        logabs = 0.0
        for col in range(n):
            pivot_row = col + int(np.argmax(np.abs(m[col:, col])))
            pivot = m[pivot_row, col]
            if pivot == 0:
                sign = 0j
                logabs = -_INF
                break
            if pivot_row != col:
                row = np.copy(m[col])
                m[col] = m[pivot_row]
                m[pivot_row] = row
                sign = -sign
            magnitude = abs(pivot)
            sign *= pivot / magnitude
            logabs += np.log(magnitude)
            if col + 1 < n:
                factors = m[col + 1:, col] / pivot
                m[col + 1:, col + 1:] -= factors[:, None] * m[col, col + 1:][None, :]
        signs.append(sign)
        logs.append(logabs)
    batch = a.shape[:-2]
    sign_array = np.array(signs, dtype=a.dtype).reshape(batch)
    log_array = np.array(logs, dtype=np.float32 if a.dtype == np.complex64 else np.float64).reshape(batch)
    if a.ndim == 2:
        return sign_array[()], log_array[()]
    return sign_array, log_array


def slogdet(a):
    if not _is_complex(a):
        return _slogdet(a)
    return _complex_slogdet(np.asarray(a))


def det(a):
    if not _is_complex(a):
        return _det(a)
    sign, logabs = _complex_slogdet(np.asarray(a))
    return sign * np.exp(logabs)


def cholesky(a):
    if not _is_complex(a):
        return _cholesky(a)
    a = np.asarray(a)
    _matrix_shape(a, square=True)
    return _numpy_linalg._complex_cholesky(a).astype(a.dtype)


def _complex_qr(a, mode):
    if mode == "raw":
        raise NotImplementedError("raw complex QR is not supported")
    if mode not in ("reduced", "complete", "r"):
        raise ValueError("unrecognized QR mode")
    a = np.asarray(a)
    rows, cols = _matrix_shape(a)
    k = min(rows, cols)
    complete = mode == "complete"
    q_list = []
    r_list = []
    for s in _matrices(a, rows, cols):
        r = s.astype(np.complex128)
        q = _eye(rows, np.complex128)
        for col in range(k):
            column = np.copy(r[col:, col])
            length = _scaled_norm(column, None, False)
            if length == 0:
                continue
            phase = column[0] / abs(column[0]) if column[0] != 0 else 1
            column[0] += phase * length
            column /= _scaled_norm(column, None, False)
            r[col:, col:] = r[col:, col:] - 2 * (column[:, None] * np.matmul(np.conj(column), r[col:, col:])[None, :])
            q[:, col:] = q[:, col:] - 2 * (np.matmul(q[:, col:], column)[:, None] * np.conj(column)[None, :])
            r[col + 1:, col] = 0
        if complete:
            q_list.append(q)
            r_list.append(r)
        else:
            q_list.append(q[:, :k])
            r_list.append(r[:k])
    batch = a.shape[:-2]
    r_rows = rows if complete else k
    r_out = np.array(r_list, dtype=a.dtype).reshape(batch + (r_rows, cols))
    if mode == "r":
        return r_out
    q_cols = rows if complete else k
    q_out = np.array(q_list, dtype=a.dtype).reshape(batch + (rows, q_cols))
    return q_out, r_out


def qr(a, mode="reduced"):
    if _is_complex(a):
        return _complex_qr(a, mode)
    return _qr(a, mode)


# ---------------------------------------------------------------------------------------------
# Eigenproblems and the singular value decomposition


def eigh(a, UPLO="L"):
    if _is_complex(a):
        return _numpy_linalg._complex_eigh(a, UPLO, True)
    return _eigh(a, UPLO, True)


def eigvalsh(a, UPLO="L"):
    if _is_complex(a):
        return _numpy_linalg._complex_eigh(a, UPLO, False)[0]
    return _eigh(a, UPLO, False)[0]


def eig(a):
    if _is_complex(a):
        return _numpy_linalg._complex_eig(a)
    return _eig(a, True)


def eigvals(a):
    if _is_complex(a):
        return _numpy_linalg._complex_eig(a)[0]
    return _eig(a, False)[0]


def svd(a, full_matrices=True, compute_uv=True):
    if _is_complex(a):
        return _numpy_linalg._complex_svd(a, full_matrices, compute_uv)
    return _svd(a, full_matrices, compute_uv)


def svdvals(a):
    if _is_complex(a):
        return _numpy_linalg._complex_svd(a, True, False)
    return _svd(a, True, False)


# ---------------------------------------------------------------------------------------------
# Norms and derived functions


def _vector_norm(x, ord, axis, keepdims):
    if ord is None or (not isinstance(ord, str) and ord == 2):
        return _scaled_norm(x, axis, keepdims)
    if isinstance(ord, str):
        raise ValueError("Invalid norm order '%s' for vectors" % (ord,))
    if ord == _INF:
        return np.max(np.abs(x), axis=axis, keepdims=keepdims)
    if ord == -_INF:
        return np.min(np.abs(x), axis=axis, keepdims=keepdims)
    if ord == 0:
        return np.sum(x != 0, axis=axis, keepdims=keepdims).astype(np.float64)
    if ord == 1:
        return np.sum(np.abs(x), axis=axis, keepdims=keepdims)
    return np.sum(np.abs(x) ** ord, axis=axis, keepdims=keepdims) ** (1.0 / ord)


def _matrix_norm(x, ord, keepdims):
    if ord is None or (isinstance(ord, str) and ord == "fro"):
        result = _scaled_norm(x, (-2, -1), False)
    elif isinstance(ord, str):
        if ord != "nuc":
            raise ValueError("Invalid norm order for matrices.")
        result = np.sum(svdvals(x), axis=-1)
    elif ord == 1:
        result = np.max(np.sum(np.abs(x), axis=-2), axis=-1)
    elif ord == -1:
        result = np.min(np.sum(np.abs(x), axis=-2), axis=-1)
    elif ord == _INF:
        result = np.max(np.sum(np.abs(x), axis=-1), axis=-1)
    elif ord == -_INF:
        result = np.min(np.sum(np.abs(x), axis=-1), axis=-1)
    elif ord == 2:
        result = np.amax(svdvals(x), axis=-1)
    elif ord == -2:
        result = np.amin(svdvals(x), axis=-1)
    else:
        raise ValueError("Invalid norm order for matrices.")
    if keepdims:
        result = np.asarray(result)[..., None, None]
    return result


def norm(x, ord=None, axis=None, keepdims=False):
    x = np.asarray(x)
    single = x.dtype == np.float32 or x.dtype == np.complex64
    result_dtype = np.float32 if single else np.float64
    if x.dtype.kind == "c":
        work = x.astype(np.complex64 if x.dtype == np.complex64 else np.complex128)
    else:
        work = x.astype(np.float64)
    if axis is None:
        if work.ndim == 1:
            result = _vector_norm(work, ord, None, keepdims)
        elif work.ndim == 2:
            result = _matrix_norm(work, ord, keepdims)
        else:
            raise ValueError("Improper number of dimensions to norm.")
    elif isinstance(axis, tuple):
        if len(axis) != 2:
            raise ValueError("Invalid norm order for matrices.")
        nd = work.ndim
        first = int(axis[0]) % nd
        second = int(axis[1]) % nd
        order = [i for i in range(nd) if i != first and i != second] + [first, second]
        result = _matrix_norm(work.transpose(order), ord, False)
        if keepdims:
            # The reduced axes come back as length 1 where they were.
            shape = list(work.shape)
            shape[first] = 1
            shape[second] = 1
            result = np.asarray(result).reshape(tuple(shape))
    else:
        result = _vector_norm(work, ord, axis, keepdims)
    return _scalar(np.asarray(result).astype(result_dtype))


def matrix_rank(a, tol=None, hermitian=False):
    a = np.asarray(a)
    if a.ndim < 2:
        return int(np.any(a))
    if hermitian:
        s = np.sort(np.abs(eigvalsh(a)), axis=-1)[..., ::-1]
    else:
        s = svdvals(a)
    if tol is None:
        tol = np.amax(s, axis=-1, keepdims=True) * max(a.shape[-2:]) * np.finfo(s.dtype).eps
    return np.sum(s > tol, axis=-1)


def _real_float(a):
    if a.dtype.kind != "c" and a.dtype != np.float32:
        return a.astype(np.float64)
    return a


def _inverted(s, large):
    return np.where(large, 1.0 / np.where(large, s, 1.0), 0.0)


def pinv(a, rcond=1e-15, hermitian=False):
    a = _real_float(np.asarray(a))
    u, s, vt = svd(a, full_matrices=False)
    cutoff = rcond * np.amax(s, axis=-1, keepdims=True) if s.size else 0.0
    large = s > cutoff
    s_inv = _inverted(s, large)
    v = _swap_last(np.conj(vt))
    ut = _swap_last(np.conj(u))
    return np.matmul(v * s_inv[..., None, :], ut)


def lstsq(a, b, rcond=None):
    a = _real_float(np.asarray(a))
    b = np.asarray(b)
    m, n = a.shape
    vector = b.ndim == 1
    b2 = b[:, None] if vector else b
    u, s, vt = svd(a, full_matrices=False)
    if rcond is None:
        rcond = np.finfo(s.dtype).eps * max(m, n)
    cutoff = rcond * s[0] if s.size else 0.0
    large = s > cutoff
    rank = int(np.sum(large))
    s_inv = _inverted(s, large)
    x = np.matmul(_swap_last(np.conj(vt)), s_inv[:, None] * np.matmul(_swap_last(np.conj(u)), b2))
    if m > n and rank == n:
        residuals = np.sum(np.abs(b2 - np.matmul(a, x)) ** 2, axis=0)
    else:
        residuals = np.empty(0)
    if vector:
        x = x[:, 0]
    return x, residuals, rank, s


def matrix_power(a, n):
    a = np.asarray(a)
    n = int(n)
    if n == 0:
        return np.copy(np.broadcast_to(_eye(a.shape[-1], a.dtype), a.shape))
    if n < 0:
        a = inv(a)
        n = -n
    result = None
    base = a
    while n > 0:
        if n & 1:
            result = base if result is None else np.matmul(result, base)
        n >>= 1
        if n:
            base = np.matmul(base, base)
    return result
