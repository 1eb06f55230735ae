"""Special functions: the native ufuncs of _scipy_special, and the beta functions, binomial
coefficients, factorials, logistic, entropy and log-sum-exp functions composed from them and from
numpy's array functions."""

import math

import numpy as np
from _scipy_special import (erf, erfc, erfinv, erfcinv, gamma, gammaln, loggamma, psi, betainc, betaincc,
                            betaincinv, gammainc, gammaincc, gammaincinv, gammainccinv, ndtr, log_ndtr, ndtri)
from _scipy_special import zeta as _zeta

digamma = psi

__all__ = [
    "beta", "betainc", "betaincc", "betaincinv", "betaln", "binom", "boxcox", "comb", "digamma", "entr", "erf",
    "erfc", "erfcinv", "erfinv", "expit", "expm1", "factorial", "gamma", "gammainc", "gammaincc",
    "gammainccinv", "gammaincinv", "gammaln", "inv_boxcox", "kl_div", "log1p", "log_ndtr", "loggamma", "logit",
    "logsumexp", "ndtr", "ndtri", "psi", "rel_entr", "softmax", "xlog1py", "xlogy", "zeta",
]

_SILENT = {"divide": "ignore", "over": "ignore", "under": "ignore", "invalid": "ignore"}


def _unwrap(value):
    value = np.asarray(value)
    if value.ndim == 0:
        return value[()]
    return value


def _f64(x):
    return np.asarray(x, dtype=np.float64)


def zeta(x, q=None):
    x = _f64(x)
    if q is None:
        return _unwrap(_zeta(x, 1.0))
    values = _zeta(x, _f64(q))
    return _unwrap(np.where(x < 1.0, np.nan, values))


def expm1(x):
    with np.errstate(over="ignore"):
        return np.expm1(x)


def log1p(x):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.log1p(x)


def expit(x):
    x = _f64(x)
    e = np.exp(-np.abs(x))
    return _unwrap(np.where(x >= 0, 1.0 / (1.0 + e), e / (1.0 + e)))


def logit(x):
    x = _f64(x)
    with np.errstate(divide="ignore", invalid="ignore"):
        values = np.log(x) - np.log1p(-x)
    return _unwrap(np.where((x < 0) | (x > 1), np.nan, values))


def _xlog(x, y, log):
    x = _f64(x)
    y = _f64(y)
    with np.errstate(**_SILENT):
        values = np.where(x == 0, np.where(np.isnan(y), np.nan, 0.0), x * log(y))
    return _unwrap(values)


def xlogy(x, y):
    return _xlog(x, y, np.log)


def xlog1py(x, y):
    return _xlog(x, y, np.log1p)


def entr(x):
    x = _f64(x)
    with np.errstate(**_SILENT):
        values = np.where(x > 0, -(x * np.log(x)), np.where(x == 0, 0.0, -np.inf))
    return _unwrap(np.where(np.isnan(x), np.nan, values))


def _relative(x, y, at_zero_x, value):
    x = _f64(x)
    y = _f64(y)
    with np.errstate(**_SILENT):
        values = np.where((x > 0) & (y > 0), value(x, y), np.where((x == 0) & (y >= 0), at_zero_x(y), np.inf))
    return _unwrap(np.where(np.isnan(x) | np.isnan(y), np.nan, values))


def rel_entr(x, y):
    return _relative(x, y, lambda y: 0.0, lambda x, y: x * np.log1p((x - y) / y))


def kl_div(x, y):
    return _relative(x, y, lambda y: y, lambda x, y: x * np.log1p((x - y) / y) - x + y)


def boxcox(x, lmbda):
    x = _f64(x)
    lmbda = _f64(lmbda)
    with np.errstate(**_SILENT):
        values = np.where(lmbda == 0, np.log(x), np.expm1(lmbda * np.log(x)) / lmbda)
    return _unwrap(values)


def inv_boxcox(y, lmbda):
    y = _f64(y)
    lmbda = _f64(lmbda)
    with np.errstate(**_SILENT):
        values = np.where(lmbda == 0, np.exp(y), (lmbda * y + 1) ** (1 / lmbda))
    return _unwrap(values)


def betaln(a, b):
    a = _f64(a)
    b = _f64(b)
    return _unwrap(gammaln(a) + gammaln(b) - gammaln(a + b))


def beta(a, b):
    a = _f64(a)
    b = _f64(b)
    with np.errstate(over="ignore", invalid="ignore"):
        sign = np.sign(gamma(a)) * np.sign(gamma(b)) * np.sign(gamma(a + b))
        values = np.exp(betaln(a, b)) * sign
    return _unwrap(values)


def _pole(v):
    return (v <= 0) & (v == np.floor(v))


def binom(n, k):
    n = _f64(n)
    k = _f64(k)
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        p = n + 1
        q1 = k + 1
        q2 = n - k + 1
        p_pole = _pole(p)
        q_pole = _pole(q1) | _pole(q2)
        magnitude = np.exp(gammaln(p) - gammaln(q1) - gammaln(q2))
        sign = np.sign(gamma(p)) * np.sign(gamma(q1)) * np.sign(gamma(q2))
        result = np.where(q_pole, np.where(p_pole, np.nan, 0.0), magnitude * sign)
        result = np.where(p_pole & ~q_pole, np.inf * sign, result)
        # Whole-number cases: a running product whose every step is itself a binomial
        # coefficient, so results are exact while they fit the mantissa.
        counting = np.isfinite(n) & (n == np.floor(n)) & (k == np.floor(k)) & (k >= 0) & (k <= n)
        kk = np.where(counting, np.minimum(k, n - k), 0.0)
        nn = np.where(counting, n, 0.0)
        r = np.ones(kk.shape)
        steps = min(int(np.max(kk)), 1030) if kk.size else 0
        for i in range(1, steps + 1):
            r = np.where(kk >= i, r * (nn - kk + i) / i, r)
        result = np.where(counting, r, result)
        result = np.where(k == 0, 1.0, result)
    return _unwrap(result)


def _integral_values(x):
    """The values of x as Python ints and its shape, or None when any is not a finite whole number."""
    if isinstance(x, (int, float)) and not isinstance(x, bool):
        if isinstance(x, float) and not x.is_integer():
            return None
        return [int(x)], ()
    a = np.asarray(x)
    if a.dtype.kind in "biu":
        return [int(v) for v in a.ravel().tolist()], a.shape
    if a.dtype.kind != "f" or not bool(np.all(np.isfinite(a) & (a == np.floor(a)))):
        return None
    return [int(v) for v in a.ravel().tolist()], a.shape


def _pack_ints(values, shape):
    if shape == ():
        return values[0]
    if all(-(1 << 63) <= v < (1 << 63) for v in values):
        return np.array(values, dtype=np.int64).reshape(shape)
    return np.array(values, dtype=object).reshape(shape)


def _broadcast_lists(xv, xs, yv, ys):
    """Two flattened value lists broadcast to their common shape."""
    if xs == ys:
        return xv, yv, xs
    index = np.arange(len(xv), dtype=np.int64).reshape(xs)
    other = np.arange(len(yv), dtype=np.int64).reshape(ys)
    shape = np.broadcast_shapes(xs, ys)
    ix = np.broadcast_to(index, shape).ravel().tolist()
    iy = np.broadcast_to(other, shape).ravel().tolist()
    return [xv[i] for i in ix], [yv[i] for i in iy], shape


def _exact_comb(n, k):
    if k < 0 or n < 0 or k > n:
        return 0
    k = min(k, n - k)
    r = 1
    for i in range(k):
        r = r * (n - i) // (i + 1)
    return r


def comb(N, k, exact=False, repetition=False):
    if repetition:
        if isinstance(N, (int, float)) and isinstance(k, (int, float)):
            total = N + k - 1
        else:
            total = np.asarray(N) + np.asarray(k) - 1
        return comb(total, k, exact=exact)
    if exact:
        n_values = _integral_values(N)
        k_values = _integral_values(k)
        if n_values is None or k_values is None:
            raise ValueError("Non-integer `N` and `k` with `exact=True` is not supported.")
        nv, kv, shape = _broadcast_lists(n_values[0], n_values[1], k_values[0], k_values[1])
        return _pack_ints([_exact_comb(a, b) for a, b in zip(nv, kv)], shape)
    result = binom(N, k)
    n = np.asarray(N)
    if n.ndim == 0:
        if float(n[()]) < 0:
            return np.zeros(np.asarray(result).shape)[()]
        return result
    return _unwrap(np.where(n < 0, 0.0, result))


def factorial(n, exact=False, extend="zero"):
    if extend not in ("zero", "complex"):
        raise ValueError("argument `extend` must be one of ('zero', 'complex')")
    if exact:
        values = _integral_values(n)
        if values is None:
            raise ValueError("`exact=True` only supports integers")
        return _pack_ints([math.factorial(v) if v >= 0 else 0 for v in values[0]], values[1])
    if extend == "complex":
        return gamma(np.asarray(n) + 1.0)
    n = _f64(n)
    with np.errstate(invalid="ignore"):
        values = np.where(n < 0, 0.0, gamma(np.maximum(n, 0) + 1))
    return _unwrap(np.where(np.isnan(n), np.nan, values))


def logsumexp(a, axis=None, b=None, keepdims=False, return_sign=False):
    a = _f64(a)
    a_max = np.max(a, axis=axis, keepdims=True)
    a_safe = np.where(np.isfinite(a_max), a_max, 0.0)
    terms = np.exp(a - a_safe)
    if b is not None:
        terms = _f64(b) * terms
    total = np.sum(terms, axis=axis, keepdims=keepdims)
    m = a_max if keepdims else a_max.reshape(np.asarray(total).shape)
    with np.errstate(divide="ignore"):
        if return_sign:
            return np.log(np.abs(total)) + m, np.sign(total)
        return np.log(total) + m


def softmax(x, axis=None):
    x = _f64(x)
    shifted = np.exp(x - np.max(x, axis=axis, keepdims=True))
    return shifted / np.sum(shifted, axis=axis, keepdims=True)
