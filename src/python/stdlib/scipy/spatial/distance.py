"""Distances between vectors, pairwise distance matrices and condensed/square conversion."""

import math

import numpy as np

__all__ = ["braycurtis", "canberra", "cdist", "chebyshev", "cityblock", "correlation", "cosine", "euclidean",
           "jaccard", "jensenshannon", "mahalanobis", "minkowski", "pdist", "seuclidean", "sqeuclidean",
           "squareform", "hamming"]


# Summation over the last axis.

def _plain_sum(values):
    return np.sum(values, axis=-1)


def _sequential_sum(values):
    """Left-to-right summation over the last axis, as the compiled pairwise loops add."""
    values = np.asarray(values)
    if values.shape[-1] == 0:
        return np.sum(values, axis=-1)
    return np.cumsum(values, axis=-1)[..., -1]


def _float(x):
    """Integer and bool input become float64; float and complex input keep their dtype."""
    x = np.asarray(x)
    if x.dtype.kind in "fc":
        return x
    return np.asarray(x, dtype=np.float64)


def _float64(x):
    return np.asarray(x, dtype=np.float64)


def _weights(w):
    if w is None:
        return None
    w = np.asarray(w, dtype=np.float64)
    if bool(np.any(w < 0)):
        raise ValueError("Input weights should be all non-negative")
    return w


def _weighted(total, w, values):
    return total(values) if w is None else total(w * values)


# Kernels: each reduces the last axis of two broadcast operands.

def _k_chebyshev(total, u, v, w=None):
    diff = np.abs(u - v)
    if w is not None:
        diff = np.where(w > 0, diff, 0)
    return np.max(diff, axis=-1)


def _k_minkowski(total, u, v, p=2, w=None):
    if p <= 0:
        raise ValueError("p must be greater than 0")
    if math.isinf(p):
        return _k_chebyshev(total, u, v, w=w)
    diff = np.abs(u - v)
    if p == 1:
        return _weighted(total, w, diff)
    if p == 2:
        return np.sqrt(_weighted(total, w, diff * diff))
    return _weighted(total, w, diff ** p) ** (1.0 / p)


def _k_sqeuclidean(total, u, v, w=None):
    diff = u - v
    return _weighted(total, w, diff * diff)


def _k_euclidean(total, u, v, w=None):
    return np.sqrt(_k_sqeuclidean(total, u, v, w=w))


def _k_cityblock(total, u, v, w=None):
    return _weighted(total, w, np.abs(u - v))


def _k_seuclidean(total, u, v, V=None):
    V = np.asarray(V, dtype=np.float64)
    if V.ndim != 1:
        raise ValueError("Input vector should be 1-D.")
    if V.shape[0] != np.asarray(u).shape[-1]:
        raise TypeError("V must be a 1-D array of the same dimension as u and v.")
    diff = u - v
    return np.sqrt(total(diff * diff / V))


def _k_mahalanobis(total, u, v, VI=None):
    delta = u - v
    VI = np.asarray(VI, dtype=np.float64)
    return np.sqrt(total(np.matmul(delta, VI) * delta))


def _k_correlation(total, u, v, w=None, centered=True):
    if centered:
        if w is None:
            n = u.shape[-1]
            u = u - (total(u) / n)[..., None]
            v = v - (total(v) / n)[..., None]
        else:
            weight = total(w)
            u = u - (total(w * u) / weight)[..., None]
            v = v - (total(w * v) / weight)[..., None]
    uv = _weighted(total, w, u * v)
    uu = _weighted(total, w, u * u)
    vv = _weighted(total, w, v * v)
    distance = 1.0 - uv / np.sqrt(uu * vv)
    return np.minimum(np.maximum(distance, 0.0), 2.0)


def _k_cosine(total, u, v, w=None):
    return _k_correlation(total, u, v, w=w, centered=False)


def _k_hamming(total, u, v, w=None):
    unequal = np.not_equal(u, v)
    if w is None:
        return total(unequal) / unequal.shape[-1]
    return total(w / total(w) * unequal)


def _k_jaccard(total, u, v, w=None):
    u = np.not_equal(u, 0)
    v = np.not_equal(v, 0)
    nonzero = np.logical_or(u, v)
    unequal = np.logical_xor(u, v)
    if w is not None:
        nonzero = w * nonzero
        unequal = w * unequal
    a = total(unequal)
    b = total(nonzero)
    with np.errstate(divide="ignore", invalid="ignore"):
        result = np.where(np.not_equal(b, 0), np.true_divide(a, b), 0.0)
    if np.asarray(result).ndim == 0:
        return result[()]
    return result


def _k_braycurtis(total, u, v, w=None):
    return _weighted(total, w, np.abs(u - v)) / _weighted(total, w, np.abs(u + v))


def _k_canberra(total, u, v, w=None):
    numerator = np.abs(u - v)
    denominator = np.abs(u) + np.abs(v)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(np.not_equal(denominator, 0), np.true_divide(numerator, denominator), 0.0)
    return _weighted(total, w, terms)


def _k_jensenshannon(total, p, q, base=None):
    p = p / total(p)[..., None]
    q = q / total(q)[..., None]
    m = (p + q) / 2.0
    from scipy.special import rel_entr
    D = total(rel_entr(p, m)) + total(rel_entr(q, m))
    if base is not None:
        D = D / np.log(base)
    return np.sqrt(D / 2.0)


_METRICS = {
    "braycurtis": _k_braycurtis, "canberra": _k_canberra, "chebyshev": _k_chebyshev, "cityblock": _k_cityblock,
    "correlation": _k_correlation, "cosine": _k_cosine, "euclidean": _k_euclidean, "hamming": _k_hamming,
    "jaccard": _k_jaccard, "jensenshannon": _k_jensenshannon, "mahalanobis": _k_mahalanobis,
    "minkowski": _k_minkowski, "seuclidean": _k_seuclidean, "sqeuclidean": _k_sqeuclidean,
}


# Vector functions.

def minkowski(u, v, p=2, w=None):
    return _k_minkowski(_plain_sum, _float(u), _float(v), p=p, w=_weights(w))


def euclidean(u, v, w=None):
    return _k_euclidean(_plain_sum, _float(u), _float(v), w=_weights(w))


def sqeuclidean(u, v, w=None):
    return _k_sqeuclidean(_plain_sum, _float(u), _float(v), w=_weights(w))


def cityblock(u, v, w=None):
    return _k_cityblock(_plain_sum, np.asarray(u), np.asarray(v), w=_weights(w))


def chebyshev(u, v, w=None):
    return _k_chebyshev(_plain_sum, np.asarray(u), np.asarray(v), w=_weights(w))


def seuclidean(u, v, V):
    return _k_seuclidean(_plain_sum, _float(u), _float(v), V=V)


def mahalanobis(u, v, VI):
    return _k_mahalanobis(_plain_sum, _float64(u), _float64(v), VI=VI)


def correlation(u, v, w=None, centered=True):
    return _k_correlation(_plain_sum, _float64(u), _float64(v), w=_weights(w), centered=centered)


def cosine(u, v, w=None):
    return _k_cosine(_plain_sum, _float64(u), _float64(v), w=_weights(w))


def hamming(u, v, w=None):
    return _k_hamming(_plain_sum, np.asarray(u), np.asarray(v), w=_weights(w))


def jaccard(u, v, w=None):
    return _k_jaccard(_plain_sum, np.asarray(u), np.asarray(v), w=_weights(w))


def braycurtis(u, v, w=None):
    return _k_braycurtis(_plain_sum, _float64(u), _float64(v), w=_weights(w))


def canberra(u, v, w=None):
    return _k_canberra(_plain_sum, _float64(u), _float64(v), w=_weights(w))


def _last_axis(a, axis):
    """`a` with `axis` moved to the end."""
    if axis == a.ndim - 1:
        return a
    order = [i for i in range(a.ndim) if i != axis] + [axis]
    return np.transpose(a, order)


def jensenshannon(p, q, base=None, *, axis=0, keepdims=False):
    """The Jensen-Shannon distance between two probability vectors along an axis."""
    p = _float64(p)
    q = _float64(q)
    for a in (p, q):
        if not -a.ndim <= axis < a.ndim:
            raise np.exceptions.AxisError("axis %d is out of bounds for array of dimension %d" % (axis, a.ndim))
    p_axis = axis % p.ndim
    q_axis = axis % q.ndim
    result = _k_jensenshannon(_plain_sum, _last_axis(p, p_axis), _last_axis(q, q_axis), base=base)
    if keepdims:
        result = np.asarray(result)
        shape = list(result.shape)
        shape.insert(p_axis, 1)
        result = result.reshape(tuple(shape))
    return result


# Pairwise distances.

def _metric_kernel(metric):
    kernel = _METRICS.get(metric.lower())
    if kernel is None:
        raise ValueError("Unknown Distance Metric: %s" % (metric,))
    return metric.lower(), kernel


def _matrix(X):
    X = np.asarray(X)
    if X.dtype.kind not in "biuf":
        raise ValueError("Unsupported dtype %s" % (X.dtype,))
    return np.asarray(X, dtype=np.float64)


def _data_parameters(name, X, kwargs):
    columns = X.shape[1]
    if name == "seuclidean":
        V = kwargs.get("V")
        if V is None:
            kwargs["V"] = np.var(X, axis=0, ddof=1)
        elif np.asarray(V).shape != (columns,):
            raise ValueError("Variance vector V must be of the same dimension as the vectors on which the "
                             "distances are computed.")
    elif name == "mahalanobis" and kwargs.get("VI") is None:
        kwargs["VI"] = np.linalg.inv(np.cov(X.T))
    if "w" in kwargs:
        kwargs["w"] = _weights(kwargs["w"])


def _output(result, out):
    if out is None:
        return result
    if tuple(out.shape) != tuple(result.shape):
        raise ValueError("Output array has incorrect shape.")
    if out.dtype != np.float64:
        raise ValueError("wrong out dtype, expected float64")
    out[...] = result
    return out


def _not_a_metric():
    return TypeError("2nd argument metric must be a string identifier or a function.")


def cdist(XA, XB, metric="euclidean", *, out=None, **kwargs):
    """The distance between each pair of rows of XA and XB, as an (len(XA), len(XB)) matrix."""
    XA = np.asarray(XA)
    XB = np.asarray(XB)
    if XA.ndim != 2:
        raise ValueError("XA must be a 2-dimensional array.")
    if XB.ndim != 2:
        raise ValueError("XB must be a 2-dimensional array.")
    if XA.shape[1] != XB.shape[1]:
        raise ValueError("XA and XB must have the same number of columns (i.e. feature dimension.)")
    mA = XA.shape[0]
    mB = XB.shape[0]
    if callable(metric):
        A = _matrix(XA)
        B = _matrix(XB)
        values = [float(metric(A[i], B[j], **kwargs)) for i in range(mA) for j in range(mB)]
        return _output(np.array(values, dtype=np.float64).reshape(mA, mB), out)
    if not isinstance(metric, str):
        raise _not_a_metric()
    A = _matrix(XA)
    B = _matrix(XB)
    name, kernel = _metric_kernel(metric)
    if name in ("seuclidean", "mahalanobis"):
        _data_parameters(name, np.concatenate([A, B], axis=0), kwargs)
    else:
        _data_parameters(name, A, kwargs)
    with np.errstate(all="ignore"):
        result = kernel(_sequential_sum, A[:, None, :], B[None, :, :], **kwargs)
    return _output(np.asarray(result, dtype=np.float64).reshape(mA, mB), out)


def pdist(X, metric="euclidean", *, out=None, **kwargs):
    """The condensed vector of distances d(X[i], X[j]) for i < j, in row-major order."""
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError("A 2-dimensional array must be passed. (Shape was %s)." % (tuple(X.shape),))
    m, n = X.shape
    rows, columns = np.triu_indices(m, 1)
    if callable(metric):
        Y = _matrix(X)
        values = [float(metric(Y[i], Y[j], **kwargs)) for i, j in zip(rows.tolist(), columns.tolist())]
        return _output(np.array(values, dtype=np.float64).reshape(-1), out)
    if not isinstance(metric, str):
        raise _not_a_metric()
    Y = _matrix(X)
    name, kernel = _metric_kernel(metric)
    if name == "mahalanobis" and kwargs.get("VI") is None and m <= n:
        raise ValueError("The number of observations (%d) is too small; the covariance matrix is singular. For "
                         "observations with %d dimensions, at least %d observations are required." % (m, n, n + 1))
    _data_parameters(name, Y, kwargs)
    with np.errstate(all="ignore"):
        result = kernel(_sequential_sum, np.take(Y, rows, axis=0), np.take(Y, columns, axis=0), **kwargs)
    return _output(np.asarray(result, dtype=np.float64).reshape(-1), out)


def squareform(X, force="no", checks=True):
    """A square distance matrix from a condensed vector, or the condensed vector of a square matrix."""
    X = np.ascontiguousarray(X)
    force = force.lower()
    if force == "tomatrix" and X.ndim != 1:
        raise ValueError("Forcing 'tomatrix' but input X is not a distance vector.")
    if force == "tovector" and X.ndim != 2:
        raise ValueError("Forcing 'tovector' but input X is not a distance matrix.")
    if X.ndim == 1:
        length = X.shape[0]
        if length == 0:
            return np.zeros((1, 1), dtype=X.dtype)
        n = int(math.ceil(math.sqrt(2 * length)))
        if n * (n - 1) != 2 * length:
            raise ValueError("Incompatible vector size. It must be a binomial coefficient n choose 2 for some "
                             "integer n >= 2.")
        rows, columns = np.triu_indices(n, 1)
        result = np.zeros((n, n), dtype=X.dtype)
        result[rows, columns] = X
        result[columns, rows] = X
        return result
    if X.ndim == 2:
        if X.shape[0] != X.shape[1]:
            raise ValueError("The matrix argument must be square.")
        n = X.shape[0]
        if checks:
            if not bool(np.all(X == X.T)):
                raise ValueError("Distance matrix 'X' must be symmetric.")
            diagonal = np.array([X[i, i] for i in range(n)], dtype=X.dtype)
            if bool(np.any(diagonal != 0)):
                raise ValueError("Distance matrix 'X' diagonal must be zero.")
        if n <= 1:
            return np.zeros((0,), dtype=X.dtype)
        rows, columns = np.triu_indices(n, 1)
        return X[rows, columns]
    raise ValueError("The first argument must be one or two dimensional array. A %d-dimensional array is not "
                     "permitted" % (X.ndim,))
