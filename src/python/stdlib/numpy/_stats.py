"""Statistics over arrays: mean, variance and standard deviation, order statistics, weighted
averages, covariance and correlation, histograms and the NaN-ignoring reductions."""

import math
import operator
import warnings

import numpy as np

__all__ = ["average", "corrcoef", "cov", "digitize", "histogram", "histogram_bin_edges", "mean", "median",
           "nanargmax", "nanargmin", "nancumprod", "nancumsum", "nanmax", "nanmean", "nanmedian", "nanmin",
           "nanprod", "nanstd", "nansum", "nanvar", "percentile", "quantile", "std", "var"]

_builtin_range = range


def _warn(message, helpers):
    """Warns at the line that called the public function: `helpers` counts the private functions
    of this module between that function and the one warning."""
    warnings.warn(message, RuntimeWarning, stacklevel=3 + helpers)


def _is_integer_axis(axis):
    return isinstance(axis, int) or isinstance(axis, np.integer)


def _count_reduce_items(a, axis):
    if axis is None:
        axes = _builtin_range(a.ndim)
    elif _is_integer_axis(axis):
        axes = (axis,)
    else:
        axes = axis
    n = 1
    for ax in axes:
        ax = int(ax)
        if ax < 0:
            ax += a.ndim
        n *= a.shape[ax]
    return n


def _result_dtype(a, dtype):
    if dtype is not None:
        return np.dtype(dtype)
    if a.dtype.kind in "fc":
        return a.dtype
    return np.dtype(np.float64)


def _count(a, axis, where, keepdims, dtype):
    if where is True:
        return _count_reduce_items(a, axis)
    mask = np.broadcast_to(np.asarray(where, dtype=bool), a.shape)
    return np.sum(mask, axis=axis, keepdims=keepdims).astype(dtype)


def _rank_axes(ndim, axis):
    """The reduced axes (ascending) and the kept ones; an axis out of range is an AxisError."""
    if axis is None:
        reduced = list(_builtin_range(ndim))
    elif _is_integer_axis(axis):
        reduced = [np._normalize_axis_index(int(axis), ndim)]
    else:
        reduced = [np._normalize_axis_index(int(ax), ndim) for ax in axis]
        if len(set(reduced)) != len(reduced):
            raise ValueError("duplicate value in 'axis'")
        reduced.sort()
    kept = [ax for ax in _builtin_range(ndim) if ax not in reduced]
    return reduced, kept


def _nan_mask(a):
    if a.dtype.kind == "f":
        return np.isnan(a)
    return np.zeros(a.shape, dtype=bool)


def _divide(total, count):
    """total / count for a count above zero; a float64 total divides as a Python float (the same
    IEEE division without the scalar ufunc path)."""
    if type(total) is np.float64 and type(count) is int:
        return np.float64(float(total) / count)
    return total / count


def _sqrt(x):
    if type(x) is np.float64:
        return np.float64(math.sqrt(float(x))) if not float(x) < 0 else np.sqrt(x)
    return np.sqrt(x)


def _deliver(result, out):
    if out is None:
        return result
    out[...] = result
    return out


def _scalar_if_0d(r):
    if isinstance(r, np.ndarray) and r.ndim == 0:
        return r[()]
    return r


def _any_true(x):
    return bool(np.any(x))


# ---- mean, variance, standard deviation ----

def _mean(a, axis=None, dtype=None, out=None, keepdims=False, *, where=True):
    a = np.asanyarray(a)
    # float16 data are summed in float32 (a float16 total overflows from 65520 on).
    half = dtype is None and a.dtype == np.float16
    total = np.sum(a, axis=axis, dtype=np.float32 if half else _result_dtype(a, dtype), keepdims=keepdims, where=where)
    if where is True:
        count = _count_reduce_items(a, axis)
        if count:
            result = _divide(total, count)
        else:
            _warn("Mean of empty slice", 0)
            with np.errstate(invalid="ignore", divide="ignore"):
                result = total / count
    else:
        count = _count(a, axis, where, keepdims, np.asarray(total).dtype)
        if _any_true(np.equal(count, 0)):
            _warn("Mean of empty slice", 0)
        with np.errstate(invalid="ignore", divide="ignore"):
            result = total / count
    if half:
        result = _scalar_if_0d(np.asarray(result).astype(np.float16))
    elif dtype is not None and np.asarray(result).dtype != np.asarray(total).dtype:
        # The mean comes in the dtype asked for (an integer dtype truncates it).
        result = _scalar_if_0d(np.asarray(result).astype(np.asarray(total).dtype))
    return _deliver(result, out)


def _var_core(a, axis, dtype, ddof, keepdims, where):
    a = np.asanyarray(a)
    work = _result_dtype(a, dtype)
    if where is True and work.kind in "fc":
        # The common case, without a mask: the mean as _mean computes it, quietly.
        m = np.sum(a, axis=axis, dtype=work, keepdims=True)
        n = _count_reduce_items(a, axis)
        if n:
            m = m / n
        else:
            with np.errstate(invalid="ignore", divide="ignore"):
                m = m / n
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            with np.errstate(invalid="ignore", divide="ignore"):
                m = _mean(a, axis=axis, dtype=work, keepdims=True, where=where)
    if a.dtype.kind == "c":
        deviation = a - m
        squares = (deviation * deviation.conjugate()).real
    else:
        deviation = (a if a.dtype == work else a.astype(work)) - m
        squares = deviation * deviation
    total = np.sum(squares, axis=axis, keepdims=keepdims, where=where)
    if where is True:
        divisor = _count_reduce_items(a, axis) - ddof
        if divisor > 0:
            return _divide(total, divisor)
    else:
        divisor = _count(a, axis, where, keepdims, np.asarray(total).dtype) - ddof
    if _any_true(np.less_equal(divisor, 0)):
        _warn("Degrees of freedom <= 0 for slice", 1)
        # More degrees of freedom than elements leaves nothing to divide by (never a negative variance).
        divisor = np.maximum(divisor, 0) if isinstance(divisor, np.ndarray) else max(divisor, 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return total / divisor


def _var(a, axis=None, dtype=None, out=None, ddof=0, keepdims=False, *, where=True):
    return _deliver(_var_core(a, axis, dtype, ddof, keepdims, where), out)


def _std(a, axis=None, dtype=None, out=None, ddof=0, keepdims=False, *, where=True):
    return _deliver(_sqrt(_var_core(a, axis, dtype, ddof, keepdims, where)), out)


mean = _mean
var = _var
std = _std


# ---- order statistics ----

def _lanes(a, axis):
    """The array with the reduced axes flattened into one last axis: (view, kept shape, count, reduced axes)."""
    reduced, kept = _rank_axes(a.ndim, axis)
    count = 1
    for ax in reduced:
        count *= a.shape[ax]
    kept_shape = tuple(a.shape[ax] for ax in kept)
    v = np.reshape(np.transpose(a, kept + reduced), kept_shape + (count,))
    return v, kept_shape, count, reduced


def _keep_reduced(result, reduced, lead):
    shape = list(result.shape)
    for ax in reduced:
        shape.insert(ax + lead, 1)
    return np.reshape(result, tuple(shape))


def _quantile(a, q, axis, keepdims, kind):
    a = np.asanyarray(a)
    if a.dtype.kind not in "biuf":
        raise TypeError("a must be an array of real numbers")
    if type(q) in (int, float) or type(q) is np.float64:
        return _quantile_at(a, float(q), axis, keepdims, kind)
    q = np.asanyarray(q, dtype=np.float64)
    if kind == "percentile":
        if _any_true(q < 0) or _any_true(q > 100):
            raise ValueError("Percentiles must be in the range [0, 100]")
        q = q / 100.0
    elif _any_true(q < 0) or _any_true(q > 1):
        raise ValueError("Quantiles must be in the range [0, 1]")
    v, kept_shape, count, reduced = _sorted_lanes(a, axis)
    rank = (count - 1) * q
    lo = np.floor(rank).astype(np.int64)
    frac = rank - lo
    hi = np.minimum(lo + 1, count - 1)
    low = np.take(v, lo, axis=-1)
    high = np.take(v, hi, axis=-1)
    result = np.asarray(low + frac * (high - low))
    nk, nq = len(kept_shape), q.ndim
    if count:
        # A lane holding NaN (sorted last) has NaN for every q.
        nan_lane = np.isnan(np.reshape(v[..., count - 1], kept_shape + (1,) * nq))
        if _any_true(nan_lane):
            result = np.asarray(np.where(nan_lane, np.nan, result))
    if nq:
        result = np.transpose(result, tuple(_builtin_range(nk, nk + nq)) + tuple(_builtin_range(nk)))
    if keepdims:
        return _keep_reduced(result, reduced, nq)
    if result.ndim == 0:
        return result[()]
    return result


def _sorted_lanes(a, axis):
    v, kept_shape, count, reduced = _lanes(a, axis)
    if not (v.dtype.kind == "f" and v.dtype.itemsize == 8):
        v = v.astype(np.float64)
    return np.sort(v, axis=-1), kept_shape, count, reduced


def _quantile_at(a, q, axis, keepdims, kind):
    """_quantile for one q given as a number: the same arithmetic, on Python floats where it can."""
    if kind == "percentile":
        if q < 0 or q > 100:
            raise ValueError("Percentiles must be in the range [0, 100]")
        q = q / 100.0
    elif q < 0 or q > 1:
        raise ValueError("Quantiles must be in the range [0, 1]")
    v, kept_shape, count, reduced = _sorted_lanes(a, axis)
    if count == 0 and kind == "median":
        # The median of nothing is NaN, as the mean of nothing is.
        _warn("Mean of empty slice", 2)
        result = np.full(kept_shape, np.nan)
    else:
        rank = (count - 1) * q
        lo = math.floor(rank)
        frac = rank - lo
        hi = min(lo + 1, count - 1)
        if not kept_shape:
            low, top = float(v[lo]), float(v[count - 1])
            result = np.float64(math.nan if math.isnan(top) else low + frac * (float(v[hi]) - low))
        else:
            low = v[..., lo]
            result = low + frac * (v[..., hi] - low)
            # A lane holding NaN (sorted last) has a NaN median.
            nan_lane = np.isnan(v[..., count - 1])
            if _any_true(nan_lane):
                result = np.where(nan_lane, np.nan, result)
    if keepdims:
        return _keep_reduced(np.asarray(result), reduced, 0)
    return _scalar_if_0d(result)


def median(a, axis=None, out=None, overwrite_input=False, keepdims=False):
    return _deliver(_quantile(a, 0.5, axis, keepdims, "median"), out)


def _check_quantile_options(method, kwargs):
    if method != "linear":
        raise NotImplementedError(f"np.percentile/quantile method={method!r} is not supported")
    if kwargs:
        raise NotImplementedError(f"unsupported keyword arguments {sorted(kwargs)}")


def percentile(a, q, axis=None, out=None, overwrite_input=False, method="linear", keepdims=False, **kwargs):
    _check_quantile_options(method, kwargs)
    return _deliver(_quantile(a, q, axis, keepdims, "percentile"), out)


def quantile(a, q, axis=None, out=None, overwrite_input=False, method="linear", keepdims=False, **kwargs):
    _check_quantile_options(method, kwargs)
    return _deliver(_quantile(a, q, axis, keepdims, "quantile"), out)


# ---- weighted average, covariance, correlation ----

def average(a, axis=None, weights=None, returned=False, *, keepdims=False):
    a = np.asanyarray(a)
    if weights is None:
        avg = _mean(a, axis=axis, keepdims=keepdims)
        if returned:
            scale = np.full(np.shape(avg), _count_reduce_items(a, axis), dtype=np.asarray(avg).dtype)
            return avg, _scalar_if_0d(scale)
        return avg
    w = np.asanyarray(weights, dtype=np.float64)
    if a.shape != w.shape:
        if axis is None:
            raise TypeError("Axis must be specified when shapes of a and weights differ.")
        if w.ndim != 1:
            raise TypeError("1D weights expected when shapes of a and weights differ.")
        ax = np._normalize_axis_index(int(axis), a.ndim)
        if w.shape[0] != a.shape[ax]:
            raise ValueError("Length of weights not compatible with specified axis.")
        shape = [1] * a.ndim
        shape[ax] = w.shape[0]
        w = np.broadcast_to(np.reshape(w, tuple(shape)), a.shape)
    scale = np.sum(w, axis=axis, keepdims=keepdims)
    if _any_true(np.equal(scale, 0.0)):
        raise ZeroDivisionError("Weights sum to zero, can't be normalized")
    avg = np.sum(a * w, axis=axis, keepdims=keepdims) / scale
    if returned:
        return avg, scale + np.zeros(np.shape(avg))
    return avg


def _atleast_2d(x):
    if x.ndim == 0:
        return np.reshape(x, (1, 1))
    if x.ndim == 1:
        return np.reshape(x, (1, x.shape[0]))
    return x


def _squeeze(x):
    return np.reshape(x, tuple(d for d in x.shape if d != 1))


def cov(m, y=None, rowvar=True, bias=False, ddof=None):
    m = np.asarray(m)
    dtype = np.result_type(m.dtype, np.float64)
    x = _atleast_2d(np.asarray(m, dtype=dtype))
    if not rowvar and x.shape[0] != 1:
        x = x.T
    if y is not None:
        y = _atleast_2d(np.asarray(y, dtype=dtype))
        if not rowvar and y.shape[0] != 1:
            y = y.T
        x = np.concatenate((x, y), axis=0)
    if ddof is None:
        ddof = 0 if bias else 1
    x = x - _mean(x, axis=1, keepdims=True)
    factor = x.shape[1] - ddof
    with np.errstate(invalid="ignore", divide="ignore"):
        # Complex variables pair each with the conjugate of the other (the matrix is Hermitian).
        c = np.dot(x, x.T.conjugate()) * np.true_divide(1, factor)
    return _squeeze(c)


def corrcoef(m, y=None, rowvar=True):
    c = cov(m, y, rowvar)
    if c.ndim < 2:
        return np.ones(c.shape, dtype=c.dtype)
    d = np.diagonal(c)
    stddev = np.sqrt(d.real)
    c = c / np.reshape(stddev, (stddev.shape[0], 1))
    c = c / np.reshape(stddev, (1, stddev.shape[0]))
    if c.dtype.kind == "c":
        return np.minimum(np.maximum(c.real, -1.0), 1.0) + np.minimum(np.maximum(c.imag, -1.0), 1.0) * 1j
    return np.minimum(np.maximum(c, -1.0), 1.0)


# ---- histograms ----

def _even_edges(low, high, num):
    step = (high - low) / (num - 1)
    edges = np.arange(num) * step + low
    edges[-1] = high
    return edges


def histogram_bin_edges(a, bins=10, range=None, weights=None):
    if isinstance(bins, str):
        raise NotImplementedError(f"np.histogram_bin_edges(bins={bins!r}) is not supported")
    a = np.asarray(a)
    if np.ndim(bins) == 1:
        edges = np.asarray(bins, dtype=np.float64)
        if edges.size > 1 and _any_true(edges[1:] < edges[:-1]):
            raise ValueError("bins must increase monotonically, when an array")
        return edges
    try:
        count = operator.index(bins)
    except TypeError:
        raise TypeError("`bins` must be an integer, a string, or an array") from None
    if count < 1:
        raise ValueError("`bins` must be positive, when an integer")
    if range is not None:
        first, last = range
        low, high = float(first), float(last)
        if low > high:
            raise ValueError("max must be larger than min in range parameter.")
        if not (math.isfinite(low) and math.isfinite(high)):
            raise ValueError(f"supplied range of [{first}, {last}] is not finite")
    elif a.size == 0:
        low, high = 0.0, 1.0
    else:
        first, last = np.min(a), np.max(a)
        low, high = float(first), float(last)
        if not (math.isfinite(low) and math.isfinite(high)):
            raise ValueError(f"autodetected range of [{first}, {last}] is not finite")
    if low == high:
        low -= 0.5
        high += 0.5
    return _even_edges(low, high, count + 1)


def histogram(a, bins=10, range=None, density=False, weights=None):
    a = np.ravel(np.asarray(a))
    if weights is not None:
        weights = np.ravel(np.asarray(weights))
    edges = histogram_bin_edges(a, bins, range, weights)
    n = edges.size - 1
    index = np.searchsorted(edges, a, side="right") - 1
    index = np.where(a == edges[-1], n - 1, index)
    keep = (index >= 0) & (index < n)
    kept = index[keep]
    if weights is None:
        counts = np.bincount(kept, minlength=n)[:n]
    else:
        counts = np.bincount(kept, weights=weights[keep], minlength=n)[:n]
    if density:
        widths = edges[1:] - edges[:-1]
        return counts / widths / np.sum(counts), edges
    return counts, edges


def digitize(x, bins, right=False):
    x = np.asarray(x)
    bins = np.asarray(bins)
    side = "left" if right else "right"
    if bins.size < 2 or bins[-1] >= bins[0]:
        if bins.size > 1 and _any_true(bins[1:] < bins[:-1]):
            raise ValueError("bins must be monotonically increasing or decreasing")
        return np.searchsorted(bins, x, side=side)
    if _any_true(bins[1:] > bins[:-1]):
        raise ValueError("bins must be monotonically increasing or decreasing")
    return bins.size - np.searchsorted(bins[::-1], x, side=side)


# ---- NaN-ignoring reductions ----

def _replaced(a, mask, value):
    if _any_true(mask):
        return np.where(mask, value, a)
    return a


def nansum(a, axis=None, dtype=None, out=None, keepdims=False):
    a = np.asanyarray(a)
    return np.sum(_replaced(a, _nan_mask(a), 0), axis=axis, dtype=dtype, out=out, keepdims=keepdims)


def nanprod(a, axis=None, dtype=None, out=None, keepdims=False):
    a = np.asanyarray(a)
    return np.prod(_replaced(a, _nan_mask(a), 1), axis=axis, dtype=dtype, out=out, keepdims=keepdims)


def _nan_count(mask, axis, keepdims, dtype):
    """The number of non-NaN elements per cell, in `dtype` when that is inexact (so float32 stays float32)."""
    count = np.sum(~mask, axis=axis, keepdims=keepdims)
    if dtype.kind in "fc":
        count = _scalar_if_0d(np.asarray(count).astype(dtype))
    return count


def nanmean(a, axis=None, dtype=None, out=None, keepdims=False):
    a = np.asanyarray(a)
    mask = _nan_mask(a)
    total = np.sum(_replaced(a, mask, 0), axis=axis, dtype=dtype, keepdims=keepdims)
    count = _nan_count(mask, axis, keepdims, np.asarray(total).dtype)
    if _any_true(np.equal(count, 0)):
        _warn("Mean of empty slice", 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        result = total / count
    return _deliver(result, out)


def _nan_extreme(a, axis, out, keepdims, smallest):
    a = np.asanyarray(a)
    mask = _nan_mask(a)
    reduce = np.min if smallest else np.max
    if not _any_true(mask):
        return reduce(a, axis=axis, out=out, keepdims=keepdims)
    # NaNs stand in as the value that never wins, so an infinite element still does.
    result = reduce(np.where(mask, np.inf if smallest else -np.inf, a), axis=axis, keepdims=keepdims)
    all_nan = np.all(mask, axis=axis, keepdims=keepdims)
    if _any_true(all_nan):
        _warn("All-NaN slice encountered", 1)
        result = np.where(all_nan, np.nan, result)
        if axis is None and not keepdims:
            result = _scalar_if_0d(np.asarray(result))
    return _deliver(result, out)


def nanmin(a, axis=None, out=None, keepdims=False):
    return _nan_extreme(a, axis, out, keepdims, True)


def nanmax(a, axis=None, out=None, keepdims=False):
    return _nan_extreme(a, axis, out, keepdims, False)


def _nanvar_core(a, axis, dtype, ddof, keepdims):
    a = np.asanyarray(a)
    mask = _nan_mask(a)
    filled = _replaced(a, mask, 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        avg = np.sum(filled, axis=axis, dtype=dtype, keepdims=True) / _nan_count(mask, axis, True, np.dtype(np.float64))
    deviation = _replaced(a - avg, mask, 0)
    if deviation.dtype.kind == "c":
        squares = (deviation * deviation.conjugate()).real
    else:
        squares = deviation * deviation
    total = np.sum(squares, axis=axis, dtype=dtype, keepdims=keepdims)
    divisor = _nan_count(mask, axis, keepdims, np.asarray(total).dtype) - ddof
    with np.errstate(invalid="ignore", divide="ignore"):
        result = total / divisor
    if _any_true(np.less_equal(divisor, 0)):
        # Nothing left to divide by: no variance (never a negative one).
        result = _scalar_if_0d(np.asarray(np.where(np.less_equal(divisor, 0), np.nan, result)))
    return result


def nanvar(a, axis=None, dtype=None, out=None, ddof=0, keepdims=False):
    return _deliver(_nanvar_core(a, axis, dtype, ddof, keepdims), out)


def nanstd(a, axis=None, dtype=None, out=None, ddof=0, keepdims=False):
    return _deliver(np.sqrt(_nanvar_core(a, axis, dtype, ddof, keepdims)), out)


def nanmedian(a, axis=None, out=None, overwrite_input=False, keepdims=False):
    a = np.asanyarray(a)
    mask = _nan_mask(a)
    if not _any_true(mask):
        return median(a, axis=axis, out=out, keepdims=keepdims)
    v, kept_shape, count, reduced = _lanes(a, axis)
    v = np.reshape(np.sort(v, axis=-1), (-1, count))
    valid = np.sum(~np.isnan(v), axis=-1)
    rank = (valid - 1) * 0.5
    floor = np.floor(rank)
    lo = np.maximum(floor, 0).astype(np.int64)
    hi = np.minimum(np.maximum(lo + 1, 0), np.maximum(valid - 1, 0))
    base = np.arange(v.shape[0]) * count
    flat = np.ravel(v)
    low = np.take(flat, base + lo)
    high = np.take(flat, base + hi)
    with np.errstate(invalid="ignore"):
        result = low + (rank - floor) * (high - low)
    empty = valid == 0
    if _any_true(empty):
        _warn("All-NaN slice encountered", 0)
        result = np.where(empty, np.nan, result)
    result = np.reshape(result, kept_shape)
    if keepdims:
        return _deliver(_keep_reduced(result, reduced, 0), out)
    if result.ndim == 0:
        return _deliver(result[()], out)
    return _deliver(result, out)


def _nan_arg(a, axis, keepdims, smallest):
    a = np.asanyarray(a)
    mask = _nan_mask(a)
    find = np.argmin if smallest else np.argmax
    if not _any_true(mask):
        return find(a, axis=axis, keepdims=keepdims)
    if _any_true(np.all(mask, axis=axis)):
        raise ValueError("All-NaN slice encountered")
    return find(np.where(mask, np.inf if smallest else -np.inf, a), axis=axis, keepdims=keepdims)


def nanargmin(a, axis=None, out=None, *, keepdims=False):
    return _nan_arg(a, axis, keepdims, True)


def nanargmax(a, axis=None, out=None, *, keepdims=False):
    return _nan_arg(a, axis, keepdims, False)


def nancumsum(a, axis=None, dtype=None, out=None):
    a = np.asanyarray(a)
    return np.cumsum(_replaced(a, _nan_mask(a), 0), axis=axis, dtype=dtype, out=out)


def nancumprod(a, axis=None, dtype=None, out=None):
    a = np.asanyarray(a)
    return np.cumprod(_replaced(a, _nan_mask(a), 1), axis=axis, dtype=dtype, out=out)
