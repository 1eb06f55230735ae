"""scipy.linalg: dense solvers, factorisations, eigenproblems, SVD-based functions, the matrix
exponential and a few special matrices, all in Python over the natives of `_numpy_linalg`.
Complex input is refused."""

import warnings

import numpy as np
import _numpy_linalg
from numpy.linalg import LinAlgError, norm

__all__ = ["LinAlgError", "LinAlgWarning", "solve", "solve_triangular", "solve_banded", "inv", "det", "lu",
           "lu_factor", "lu_solve", "cholesky", "cho_factor", "cho_solve", "qr", "eig", "eigvals", "eigh",
           "eigvalsh", "svd", "svdvals", "lstsq", "pinv", "expm", "norm", "null_space", "orth", "toeplitz",
           "circulant", "block_diag", "hilbert"]


class LinAlgWarning(RuntimeWarning):
    """Issued when a factorisation meets an exactly singular matrix but still returns it."""


_STRUCTURES = ("gen", "sym", "pos")
_TRANS_CODES = {0: False, "N": False, 1: True, "T": True, 2: True, "C": True}
_QR_MODES = {"full": "complete", "qr": "complete", "economic": "reduced"}

# The [13/13] Padé approximant of the exponential and its 1-norm threshold.
_PADE_13 = (64764752532480000.0, 32382376266240000.0, 7771770303897600.0, 1187353796428800.0,
            129060195264000.0, 10559470521600.0, 670442572800.0, 33522128640.0, 1323241920.0,
            40840800.0, 960960.0, 16380.0, 182.0, 1.0)
_PADE_13_THETA = 5.371920351148152


# ---------------------------------------------------------------------------------------------
# Shared checks and small matrix helpers


def _resolve_precision(function, *arrays):
    single = True
    for a in arrays:
        if a.dtype.kind == "c":
            raise NotImplementedError(
                f"complex input to scipy.linalg.{function} is not supported by tarnwick's SciPy")
        if a.dtype != np.float16 and a.dtype != np.float32:
            single = False
    return np.dtype(np.float32) if single else np.dtype(np.float64)


def _check_square(a, name):
    if a.ndim < 2 or a.shape[-1] != a.shape[-2]:
        raise ValueError(f"Expected square matrix, got {name}.shape={a.shape}")


def _check_finite(*arrays):
    for a in arrays:
        if not np.all(np.isfinite(a)):
            raise ValueError("array must not contain infs or NaNs")


def _eye(rows, cols, dtype):
    out = np.zeros((rows, cols), dtype=dtype)
    count = min(rows, cols)
    if count:
        index = np.arange(count)
        out[index, index] = 1
    return out


def _triangle(a, lower, k=0):
    """The lower (entries with column - row <= k) or upper (column - row >= k) triangle of the
    last two axes; the other entries become zero without being read."""
    rows = np.arange(a.shape[-2])[:, None]
    cols = np.arange(a.shape[-1])[None, :]
    keep = (cols - rows <= k) if lower else (cols - rows >= k)
    return np.where(keep, a, np.zeros((), dtype=a.dtype))


def _swap_last(a):
    axes = list(range(a.ndim))
    axes[-1], axes[-2] = axes[-2], axes[-1]
    return np.transpose(a, axes)


def _symmetrize(a, lower):
    """The triangle named by `lower` mirrored across the diagonal; the other is never read."""
    n = a.shape[-1]
    trusted = _triangle(a, lower)
    diagonal = np.diagonal(a, 0, -2, -1)
    return trusted + _swap_last(trusted) - diagonal[..., None] * _eye(n, n, a.dtype)


def _broadcast_identity(a, dtype):
    n = a.shape[-1]
    return np.copy(np.broadcast_to(_eye(n, n, dtype), a.shape))


def _stack(arrays):
    return np.concatenate([x[None] for x in arrays], axis=0)


def _first_or_zero(s):
    """The largest singular value of each matrix (kept as a trailing axis), 0.0 for none."""
    if s.size == 0:
        return 0.0
    return np.max(s, axis=-1, keepdims=True)


# ---------------------------------------------------------------------------------------------
# Solvers


def solve(a, b, lower=False, overwrite_a=False, overwrite_b=False, check_finite=True, assume_a=None,
          transposed=False):
    a = np.asarray(a)
    b = np.asarray(b)
    if assume_a is not None and assume_a not in _STRUCTURES:
        raise ValueError(f"{assume_a} is not a recognized matrix structure")
    _check_square(a, "a1")
    length = b.shape[-2] if b.ndim == a.ndim else b.shape[-1]
    if length != a.shape[-1]:
        shown = b.shape + (1,) if b.ndim == 1 else b.shape
        raise ValueError(f"incompatible shapes: a1.shape={a.shape} and " + f"b1.shape={shown}")
    if check_finite:
        _check_finite(a, b)
    dtype = _resolve_precision("solve", a, b)
    a = a.astype(dtype)
    b = b.astype(dtype)
    if assume_a == "pos":
        c = _numpy_linalg.cholesky(_symmetrize(a, lower))
        y = _numpy_linalg.solve_triangular(c, b, True, False, False)
        return _numpy_linalg.solve_triangular(c, y, True, True, False)
    if assume_a == "sym":
        a = _symmetrize(a, lower)
    if transposed:
        a = _swap_last(a)
    return _numpy_linalg.solve(a, b)


def solve_triangular(a, b, trans=0, lower=False, unit_diagonal=False, overwrite_b=False, check_finite=True):
    a = np.asarray(a)
    b = np.asarray(b)
    _check_square(a, "a1")
    if trans not in _TRANS_CODES:
        raise ValueError(f"invalid trans argument: {trans!r}")
    if check_finite:
        _check_finite(a, b)
    dtype = _resolve_precision("solve_triangular", a, b)
    return _numpy_linalg.solve_triangular(a.astype(dtype), b.astype(dtype), lower, _TRANS_CODES[trans],
                                          unit_diagonal)


def solve_banded(l_and_u, ab, b, overwrite_ab=False, overwrite_b=False, check_finite=True):
    kl, ku = l_and_u
    ab = np.asarray(ab)
    b = np.asarray(b)
    if ab.shape[0] != kl + ku + 1:
        raise ValueError("invalid values for the number of lower and upper diagonals: l+u+1 "
                         f"({kl + ku + 1}) does not equal ab.shape[0] ({ab.shape[0]})")
    if b.ndim == 0 or b.shape[0] != ab.shape[-1]:
        raise ValueError("shapes of ab and b are not compatible.")
    if check_finite:
        _check_finite(ab, b)
    dtype = _resolve_precision("solve_banded", ab, b)
    n = ab.shape[1]
    vector = b.ndim == 1
    x = (b[:, None] if vector else b).astype(dtype)
    # A[i, j] lives at band[kl + ku + i - j, j]; the kl extra rows on top take the fill-in of row
    # exchanges.
    band = np.zeros((2 * kl + ku + 1, n), dtype=dtype)
    band[kl:, :] = ab.astype(dtype)
    off = kl + ku
    for j in range(n):
        last_row = min(j + kl, n - 1)
        best = j + int(np.argmax(np.abs(band[off:off + last_row - j + 1, j])))
        last_col = min(j + kl + ku, n - 1)
        if best != j:
            cols = np.arange(j, last_col + 1)
            upper_rows = off + j - cols
            lower_rows = off + best - cols
            saved = np.copy(band[upper_rows, cols])
            band[upper_rows, cols] = band[lower_rows, cols]
            band[lower_rows, cols] = saved
            saved = np.copy(x[j])
            x[j] = x[best]
            x[best] = saved
        pivot = band[off, j]
        if pivot == 0.0:
            raise LinAlgError("A singular matrix detected: slice(s) [0] are singular.")
        cols = np.arange(j + 1, last_col + 1)
        pivot_row = band[off + j - cols, cols]
        for r in range(j + 1, last_row + 1):
            factor = band[off + r - j, j] / pivot
            band[off + r - j, j] = factor
            if cols.size:
                band[off + r - cols, cols] = band[off + r - cols, cols] - factor * pivot_row
            x[r] = x[r] - factor * x[j]
    for i in range(n - 1, -1, -1):
        last_col = min(i + kl + ku, n - 1)
        cols = np.arange(i + 1, last_col + 1)
        if cols.size:
            x[i] = x[i] - np.matmul(band[off + i - cols, cols], x[i + 1:last_col + 1])
        x[i] = x[i] / band[off, i]
    return x[:, 0] if vector else x


def inv(a, overwrite_a=False, check_finite=True, assume_a=None):
    a = np.asarray(a)
    _check_square(a, "a1")
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("inv", a)
    a = a.astype(dtype)
    if assume_a == "pos":
        c = _numpy_linalg.cholesky(a)
        y = _numpy_linalg.solve_triangular(c, _broadcast_identity(a, dtype), True, False, False)
        return _numpy_linalg.solve_triangular(c, y, True, True, False)
    return _numpy_linalg.inv(a)


def det(a, overwrite_a=False, check_finite=True):
    a = np.asarray(a)
    if a.ndim < 2 or a.shape[-1] != a.shape[-2]:
        raise ValueError(f"Last 2 dimensions of the array must be square but received shape {a.shape}.")
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("det", a)
    return _numpy_linalg.det(a.astype(dtype))


# ---------------------------------------------------------------------------------------------
# Factorisations


def lu_factor(a, overwrite_a=False, check_finite=True):
    a = np.asarray(a)
    _check_square(a, "a1")
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("lu_factor", a)
    lu, piv = _numpy_linalg.lu(a.astype(dtype))
    if np.any(np.diagonal(lu, 0, -2, -1) == 0.0):
        warnings.warn("Diagonal number is exactly zero. Singular matrix.", LinAlgWarning, stacklevel=2)
    return lu, piv


def _exchange_rows(x, k, p):
    if k != p:
        saved = np.copy(x[k])
        x[k] = x[p]
        x[p] = saved


def lu_solve(lu_and_piv, b, trans=0, overwrite_b=False, check_finite=True):
    lu, piv = lu_and_piv
    lu = np.asarray(lu)
    piv = np.asarray(piv)
    b = np.asarray(b)
    if trans not in (0, 1, 2):
        raise ValueError(f"trans={trans!r} not implemented")
    if check_finite:
        _check_finite(lu, b)
    vector = b.ndim == 1
    x = (b[:, None] if vector else b).astype(lu.dtype)
    pivots = [int(p) for p in piv.tolist()]
    if trans == 0:
        for k, p in enumerate(pivots):
            _exchange_rows(x, k, p)
        y = _numpy_linalg.solve_triangular(lu, x, True, False, True)
        x = _numpy_linalg.solve_triangular(lu, y, False, False, False)
    else:
        z = _numpy_linalg.solve_triangular(lu, x, False, True, False)
        x = _numpy_linalg.solve_triangular(lu, z, True, True, True)
        for k in range(len(pivots) - 1, -1, -1):
            _exchange_rows(x, k, pivots[k])
    return x[:, 0] if vector else x


def _lu_from_packed(packed, piv, permute_l, p_indices):
    m, n = packed.shape
    k = min(m, n)
    lower = _triangle(packed[:, :k], True, -1) + _eye(m, k, packed.dtype)
    upper = _triangle(packed[:k, :], False)
    perm = list(range(m))
    for i, p in enumerate(piv.tolist()):
        perm[i], perm[p] = perm[p], perm[i]
    indices = np.argsort(np.array(perm))
    if permute_l:
        return lower[indices], upper
    if p_indices:
        return indices.astype(np.int32), lower, upper
    p = np.zeros((m, m), dtype=packed.dtype)
    if m:
        p[np.array(perm), np.arange(m)] = 1
    return p, lower, upper


def lu(a, permute_l=False, overwrite_a=False, check_finite=True, p_indices=False):
    a = np.asarray(a)
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("lu", a)
    packed, piv = _numpy_linalg.lu(a.astype(dtype))
    if packed.ndim == 2:
        return _lu_from_packed(packed, piv, permute_l, p_indices)
    parts = [_lu_from_packed(packed[i], piv[i], permute_l, p_indices) for i in range(packed.shape[0])]
    return tuple(_stack([part[j] for part in parts]) for j in range(len(parts[0])))


def cholesky(a, lower=False, overwrite_a=False, check_finite=True):
    a = np.asarray(a)
    if a.ndim < 2 or a.shape[-1] != a.shape[-2]:
        raise ValueError(f"Expected a square matrix or batch thereof, got a1.shape={a.shape}")
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("cholesky", a)
    factor = _numpy_linalg.cholesky(a.astype(dtype))
    return factor if lower else _swap_last(factor)


def cho_factor(a, lower=False, overwrite_a=False, check_finite=True):
    c = cholesky(a, lower=lower, overwrite_a=overwrite_a, check_finite=check_finite)
    return c, np.array(lower)


def cho_solve(c_and_lower, b, overwrite_b=False, check_finite=True):
    c, lower = c_and_lower
    c = np.asarray(c)
    b = np.asarray(b)
    if check_finite:
        _check_finite(c, b)
    lower = bool(lower)
    y = _numpy_linalg.solve_triangular(c, b, lower, not lower, False)
    return _numpy_linalg.solve_triangular(c, y, lower, lower, False)


def qr(a, overwrite_a=False, lwork=None, mode="full", pivoting=False, check_finite=True):
    if mode == "raw" or pivoting:
        raise NotImplementedError("qr supports modes 'full', 'economic' and 'r' without pivoting")
    if mode not in ("full", "qr", "economic", "r"):
        raise ValueError("mode must be 'full', 'economic' or 'r'")
    a = np.asarray(a)
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("qr", a)
    a = a.astype(dtype)
    if mode == "r":
        return (_numpy_linalg.qr(a, "complete")[1],)
    return _numpy_linalg.qr(a, _QR_MODES[mode])


# ---------------------------------------------------------------------------------------------
# Eigenproblems


def eig(a, b=None, left=False, right=True, overwrite_a=False, overwrite_b=False, check_finite=True,
        homogeneous_eigvals=False):
    if b is not None:
        raise NotImplementedError(
            "scipy.linalg.eig's generalized problem (b given) is not supported by tarnwick's SciPy")
    if left:
        raise NotImplementedError("scipy.linalg.eig(left=True) is not supported by tarnwick's SciPy")
    a = np.asarray(a)
    if a.ndim < 2 or a.shape[-1] != a.shape[-2]:
        raise ValueError(f"Expected a square matrix or a batch of square matrices. Got a.shape = {a.shape}")
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("eig", a)
    w, v = _numpy_linalg.eig(a.astype(dtype), bool(right))
    return (w, v) if right else w


def eigvals(a, b=None, overwrite_a=False, check_finite=True, homogeneous_eigvals=False):
    return eig(a, b=b, right=False, check_finite=check_finite)


def _eigh_generalized(a, b, lower, compute_vectors):
    a = _symmetrize(a, lower)
    b = _symmetrize(b, lower)
    factor = _numpy_linalg.cholesky(b)
    step = _numpy_linalg.solve_triangular(factor, a, True, False, False)
    step_t = _numpy_linalg.solve_triangular(factor, _swap_last(step), True, False, False)
    c = _swap_last(step_t)
    w, y = _numpy_linalg.eigh(c, "L", compute_vectors)
    if not compute_vectors:
        return w, None
    return w, _numpy_linalg.solve_triangular(factor, y, True, True, False)


def eigh(a, b=None, lower=True, eigvals_only=False, overwrite_a=False, overwrite_b=False, turbo=True,
         eigvals=None, type=1, check_finite=True, subset_by_index=None, subset_by_value=None, driver=None):
    a = np.asarray(a)
    if a.ndim < 2 or a.shape[-1] != a.shape[-2]:
        raise ValueError('expected square "a" matrix')
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("eigh", a)
    a = a.astype(dtype)
    if b is not None:
        b = np.asarray(b).astype(dtype)
        if check_finite:
            _check_finite(b)
        w, v = _eigh_generalized(a, b, lower, True)
    else:
        w, v = _numpy_linalg.eigh(a, "L" if lower else "U", True)
    if subset_by_index is None and subset_by_value is None:
        return w if eigvals_only else (w, v)
    n = w.shape[-1]
    low, high = 0, n - 1
    if subset_by_index is not None:
        low, high = (int(x) for x in subset_by_index)
        if not (0 <= low <= high <= n - 1):
            raise ValueError("Requested eigenvalue indices are not valid. Valid range is "
                             f"[0, {n - 1}] and start <= end, but start={low}, end={high} is given")
    keep = np.zeros(n, dtype=bool)
    keep[low:high + 1] = True
    if subset_by_value is not None:
        value_low, value_high = subset_by_value
        in_range = (w > value_low) & (w < value_high)
        if in_range.ndim > 1:
            in_range = np.all(in_range, axis=tuple(range(in_range.ndim - 1)))
        keep = keep & in_range
    ranks = np.nonzero(keep)[0]
    w = np.take(w, ranks, axis=-1)
    if eigvals_only:
        return w
    return w, np.take(v, ranks, axis=-1)


def eigvalsh(a, b=None, lower=True, overwrite_a=False, overwrite_b=False, turbo=True, eigvals=None, type=1,
             check_finite=True, subset_by_index=None, subset_by_value=None, driver=None):
    return eigh(a, b, lower=lower, eigvals_only=True, check_finite=check_finite,
                subset_by_index=subset_by_index, subset_by_value=subset_by_value)


# ---------------------------------------------------------------------------------------------
# The SVD and what is built on it


def svd(a, full_matrices=True, compute_uv=True, overwrite_a=False, check_finite=True, lapack_driver="gesdd"):
    a = np.asarray(a)
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("svd", a)
    return _numpy_linalg.svd(a.astype(dtype), full_matrices, compute_uv)


def svdvals(a, overwrite_a=False, check_finite=True):
    return svd(a, compute_uv=False, check_finite=check_finite)


def lstsq(a, b, cond=None, overwrite_a=False, overwrite_b=False, check_finite=True, lapack_driver=None):
    a = np.asarray(a)
    b = np.asarray(b)
    if a.shape[0] != b.shape[0]:
        raise ValueError("Shape mismatch: a and b should have the same number of rows "
                         f"({a.shape[0]} != {b.shape[0]}).")
    if check_finite:
        _check_finite(a, b)
    dtype = _resolve_precision("lstsq", a, b)
    a = a.astype(dtype)
    b = b.astype(dtype)
    m, n = a.shape
    vector = b.ndim == 1
    b2 = b[:, None] if vector else b
    u, s, vt = _numpy_linalg.svd(a, False, True)
    eps = np.finfo(dtype).eps
    relative = cond if (cond and cond > 0) else eps
    threshold = relative * s[0] if s.size else 0.0
    large = s > threshold
    rank = np.sum(large)
    s_inv = np.where(large, 1.0 / np.where(large, s, 1.0), 0.0)
    x = np.matmul(_swap_last(vt), s_inv[:, None] * np.matmul(_swap_last(u), b2))
    if m > n and rank == n:
        sq = np.sum((b2 - np.matmul(a, x)) ** 2, axis=0)
        residues = sq[0] if vector else sq
    elif m > n:
        residues = dtype.type(np.nan)
    else:
        residues = np.empty(0, dtype=dtype)
    if vector:
        x = x[:, 0]
    return x, residues, rank, s


def pinv(a, atol=None, rtol=None, return_rank=False, check_finite=True):
    a = np.asarray(a)
    if check_finite:
        _check_finite(a)
    dtype = _resolve_precision("pinv", a)
    a = a.astype(dtype)
    u, s, vt = _numpy_linalg.svd(a, False, True)
    relative = rtol if rtol is not None else max(a.shape) * np.finfo(dtype).eps
    threshold = (atol or 0.0) + relative * _first_or_zero(s)
    large = s > threshold
    rank = int(np.sum(large))
    s_inv = np.where(large, 1.0 / np.where(large, s, 1.0), 0.0).astype(s.dtype)
    result = np.matmul(_swap_last(vt) * s_inv[..., None, :], _swap_last(u))
    return (result, rank) if return_rank else result


def _svd_rank(a, rcond):
    a = np.asarray(a, dtype=np.float64)
    m, n = a.shape
    u, s, vt = _numpy_linalg.svd(a, True, True)
    relative = rcond if rcond is not None else max(m, n) * np.finfo(s.dtype).eps
    tol = relative * (s[0] if s.size else 0.0)
    return u, vt, int(np.sum(s > tol))


def null_space(a, rcond=None):
    u, vt, rank = _svd_rank(a, rcond)
    return _swap_last(vt[rank:])


def orth(a, rcond=None):
    u, vt, rank = _svd_rank(a, rcond)
    return u[:, :rank]


# ---------------------------------------------------------------------------------------------
# The matrix exponential


def expm(a):
    a = np.asarray(a)
    if a.ndim < 2 or a.shape[-1] != a.shape[-2]:
        raise LinAlgError("Last 2 dimensions of the array must be square")
    dtype = _resolve_precision("expm", a)
    n = a.shape[-1]
    if n == 0:
        return np.zeros(a.shape, dtype)
    work = a.astype(np.float64)
    norms = np.max(np.sum(np.abs(work), axis=-2), axis=-1)
    over = norms > _PADE_13_THETA
    # One power of two for the whole stack, the largest any matrix needs.
    scaling = int(np.max(np.where(over, np.ceil(np.log2(np.where(over, norms, 1.0) / _PADE_13_THETA)), 0.0)))
    scaled = work / 2.0 ** scaling
    c = _PADE_13
    identity = _eye(n, n, np.float64)
    a2 = np.matmul(scaled, scaled)
    a4 = np.matmul(a2, a2)
    a6 = np.matmul(a4, a2)
    u = np.matmul(scaled, np.matmul(a6, c[13] * a6 + c[11] * a4 + c[9] * a2)
                  + c[7] * a6 + c[5] * a4 + c[3] * a2 + c[1] * identity)
    v = np.matmul(a6, c[12] * a6 + c[10] * a4 + c[8] * a2) + c[6] * a6 + c[4] * a4 + c[2] * a2 + c[0] * identity
    result = _numpy_linalg.solve(v - u, v + u)
    for _ in range(scaling):
        result = np.matmul(result, result)
    return result.astype(dtype)


# ---------------------------------------------------------------------------------------------
# Special matrices


def toeplitz(c, r=None):
    c = np.asarray(c).ravel()
    r = c if r is None else np.asarray(r).ravel()
    n, m = len(c), len(r)
    dtype = np.result_type(c, r)
    values = np.concatenate([r[1:][::-1], c])
    index = np.arange(n)[:, None] - np.arange(m)[None, :] + (m - 1)
    return values[index].astype(dtype)


def circulant(c):
    c = np.asarray(c).ravel()
    n = len(c)
    return c[(np.arange(n)[:, None] - np.arange(n)[None, :]) % n]


def _atleast_2d(x):
    if x.ndim == 0:
        return x.reshape((1, 1))
    if x.ndim == 1:
        return x.reshape((1, x.shape[0]))
    return x


def block_diag(*arrays):
    if not arrays:
        return np.zeros((1, 0))
    blocks = [_atleast_2d(np.asarray(x)) for x in arrays]
    dtype = np.result_type(*[x.dtype for x in blocks])
    rows = sum(x.shape[0] for x in blocks)
    cols = sum(x.shape[1] for x in blocks)
    out = np.zeros((rows, cols), dtype=dtype)
    r = c = 0
    for x in blocks:
        out[r:r + x.shape[0], c:c + x.shape[1]] = x
        r += x.shape[0]
        c += x.shape[1]
    return out


def hilbert(n):
    i = np.arange(1, n + 1, dtype=np.float64)
    return 1.0 / (i[:, None] + i[None, :] - 1.0)
