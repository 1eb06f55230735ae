"""numpy's predicates, conversions, selectors, differences, interpolation, convolution, fitting
and vectorize, written over the public numpy functions."""
import builtins
import re

import numpy as np

__all__ = [
    "allclose", "angle", "argwhere", "around", "array_equal", "array_equiv", "asarray_chkfinite", "astype", "clip",
    "common_type", "concat", "convolve", "correlate", "count_nonzero", "cross", "cumulative_prod", "cumulative_sum",
    "diff", "divmod", "extract", "flatnonzero", "gradient", "imag", "interp", "iscomplexobj", "isclose", "isdtype",
    "isfortran", "isneginf", "isposinf", "isrealobj", "iterable", "mintypecode", "nan_to_num", "place", "polyfit",
    "polyval", "ptp", "putmask", "real", "real_if_close", "round", "select", "trapezoid", "vecdot", "vectorize",
]

_int = builtins.int
_float = builtins.float
_max = builtins.max
_min = builtins.min


# ---- shape helpers over the primitives ----

def _shape_of_broadcast(*shapes):
    ndim = _max([len(s) for s in shapes] + [0])
    result = []
    for i in range(ndim):
        size = 1
        for s in shapes:
            k = i - (ndim - len(s))
            if k < 0:
                continue
            d = s[k]
            if d == 1:
                continue
            if size != 1 and size != d:
                raise ValueError("shape mismatch: objects cannot be broadcast to a single shape.  Mismatch is "
                                 "between arg 0 with shape %r and arg 1 with shape %r." % (tuple(shapes[0]),
                                                                                          tuple(shapes[-1])))
            size = d
        result.append(size)
    return tuple(result)


def _broadcast_shapes(*shapes):
    f = getattr(np, "broadcast_shapes", None)
    if f is not None:
        return f(*shapes)
    return _shape_of_broadcast(*[tuple(s) for s in shapes])


def _broadcast_arrays(*arrays):
    f = getattr(np, "broadcast_arrays", None)
    if f is not None:
        return list(f(*arrays))
    arrays = [np.asanyarray(a) for a in arrays]
    shape = _shape_of_broadcast(*[a.shape for a in arrays])
    return [a if a.shape == shape else np.broadcast_to(a, shape) for a in arrays]


def _moveaxis(a, source, destination):
    nd = a.ndim
    source = source % nd if nd else 0
    destination = destination % nd if nd else 0
    order = [i for i in range(nd) if i != source]
    order.insert(destination, source)
    return np.transpose(a, order)


def _stack_last(parts):
    parts = [np.asanyarray(p) for p in parts]
    return np.concatenate([p.reshape(p.shape + (1,)) for p in parts], axis=-1)


def _along(nd, axis, s):
    index = [slice(None)] * nd
    index[axis] = s
    return tuple(index)


# ---- small wrappers ----

def divmod(x1, x2, out=None, **kwargs):
    if isinstance(out, tuple):
        o1, o2 = out
    else:
        o1, o2 = out, None
    return (np.floor_divide(x1, x2, out=o1, **kwargs), np.remainder(x1, x2, out=o2, **kwargs))


concat = np.concatenate


def count_nonzero(a, axis=None, *, keepdims=False):
    return np.sum(np.asanyarray(a) != 0, axis=axis, keepdims=keepdims, dtype=np.int64)


def flatnonzero(a):
    return np.nonzero(np.ravel(a))[0]


def argwhere(a):
    a = np.asanyarray(a)
    if a.ndim == 0:
        # A 0-d array has no axes: one row when it is nonzero, and no columns.
        return argwhere(a.reshape((1,)))[:, :0]
    return np.asanyarray(np.nonzero(a)).T


def ptp(a, axis=None, out=None, keepdims=False):
    r = np.max(a, axis, keepdims=keepdims) - np.min(a, axis, keepdims=keepdims)
    if out is not None:
        out[...] = r
        return out
    return r


_native_round = getattr(np, "round", None)


def round(a, decimals=0, out=None):
    a = np.asanyarray(a)
    method = getattr(a, "round", None)
    if method is None:
        return _native_round(a, decimals, out)
    return method(decimals=decimals, out=out)


around = round


def allclose(a, b, rtol=1e-05, atol=1e-08, equal_nan=False):
    return bool(np.all(isclose(a, b, rtol=rtol, atol=atol, equal_nan=equal_nan)))


def array_equiv(a1, a2):
    try:
        b1, b2 = _broadcast_arrays(np.asanyarray(a1), np.asanyarray(a2))
    except ValueError:
        return False
    return bool(np.all(b1 == b2))


def iterable(obj):
    try:
        iter(obj)
    except TypeError:
        return False
    return True


def isfortran(a):
    flags = np.asanyarray(a).flags
    return bool(flags.f_contiguous and not flags.c_contiguous)


def iscomplexobj(x):
    return np.asanyarray(x).dtype.kind == "c"


def isrealobj(x):
    return not iscomplexobj(x)


def real(val):
    if isinstance(val, (np.ndarray, np.generic)):
        return val.real
    try:
        return val.real
    except AttributeError:
        return np.asanyarray(val).real


def imag(val):
    if isinstance(val, (np.ndarray, np.generic)):
        return val.imag
    try:
        return val.imag
    except AttributeError:
        return np.asanyarray(val).imag


def isposinf(x):
    x = np.asanyarray(x)
    return np.isinf(x) & (x > 0)


def isneginf(x):
    x = np.asanyarray(x)
    return np.isinf(x) & (x < 0)


def _cumulative(fold, identity, x, axis, dtype, out, include_initial):
    x = np.asanyarray(x)
    if axis is None:
        if x.ndim > 1:
            raise ValueError("For arrays which have more than one dimension ``axis`` argument is required.")
        axis = 0
    if x.ndim == 0:
        x = x.reshape((1,))
    r = fold(x, axis=axis, dtype=dtype)
    if include_initial:
        axis = axis % r.ndim
        shape = list(r.shape)
        shape[axis] = 1
        r = np.concatenate([np.full(tuple(shape), identity, dtype=r.dtype), r], axis=axis)
    if out is not None:
        out[...] = r
        return out
    return r


def cumulative_sum(x, axis=None, dtype=None, out=None, include_initial=False):
    return _cumulative(np.cumsum, 0, x, axis, dtype, out, include_initial)


def cumulative_prod(x, axis=None, dtype=None, out=None, include_initial=False):
    return _cumulative(np.cumprod, 1, x, axis, dtype, out, include_initial)


# ---- clipping ----

def clip(a, a_min=None, a_max=None, out=None, *, min=None, max=None, **kwargs):
    lower = min if min is not None else a_min
    upper = max if max is not None else a_max
    return _clip(a, lower, upper, out, **kwargs)


def _clip(a, min=None, max=None, out=None, **kwargs):
    if kwargs:
        raise NotImplementedError("clip() with %s is not supported" % (sorted(kwargs),))
    if min is None and max is None:
        r = np.array(a, copy=True)
        if out is not None:
            out[...] = r
            return out
        return r
    if max is None:
        return np.maximum(a, min, out=out)
    if min is None:
        return np.minimum(a, max, out=out)
    return np.minimum(np.maximum(a, min), max, out=out)


# ---- closeness and equality ----

def isclose(a, b, rtol=1e-05, atol=1e-08, equal_nan=False):
    x, y = _broadcast_arrays(np.asanyarray(a), np.asanyarray(b))
    with np.errstate(invalid="ignore"):
        close = np.asanyarray(np.abs(x - y) <= (atol + rtol * np.abs(y)))
        xinf, yinf = np.isinf(x), np.isinf(y)
        if np.any(xinf) or np.any(yinf):
            same = xinf & yinf & (np.signbit(x) == np.signbit(y))
            close = np.where(xinf | yinf, same, close)
        if equal_nan:
            close = close | (np.isnan(x) & np.isnan(y))
    close = np.asanyarray(close)
    return close[()] if close.ndim == 0 else close


def array_equal(a1, a2, equal_nan=False):
    try:
        a1, a2 = np.asarray(a1), np.asarray(a2)
    except Exception:
        return False
    if a1.shape != a2.shape:
        return False
    if equal_nan and a1.dtype.kind in "fc" and a2.dtype.kind in "fc":
        return bool(np.all((a1 == a2) | (np.isnan(a1) & np.isnan(a2))))
    return bool(np.all(a1 == a2))


# ---- conversions ----

def asarray_chkfinite(a, dtype=None, order=None):
    a = np.asarray(a, dtype=dtype, order=order)
    if a.dtype.kind in "fc" and not np.all(np.isfinite(a)):
        raise ValueError("array must not contain infs or NaNs")
    return a


def real_if_close(a, tol=100):
    a = np.asanyarray(a)
    if a.dtype.kind != "c":
        return a
    limit = tol * np.finfo(a.dtype).eps
    if np.all(np.abs(a.imag) < limit):
        return a.real
    return a


def _fill_nonfinite(values, nan, posinf, neginf):
    info = np.finfo(values.dtype)
    top = info.max if posinf is None else posinf
    bottom = info.min if neginf is None else neginf
    values[np.isnan(values)] = nan
    values[np.isposinf(values)] = top
    values[np.isneginf(values)] = bottom


def nan_to_num(x, copy=True, nan=0.0, posinf=None, neginf=None):
    result = np.array(x, copy=True) if copy else np.asanyarray(x)
    kind = result.dtype.kind
    if result.ndim == 0:
        # A 0-d result is filled through a one-element view and handed back as a scalar.
        flat = result.reshape((1,))
    else:
        flat = result
    if kind == "c":
        _fill_nonfinite(flat.real, nan, posinf, neginf)
        _fill_nonfinite(flat.imag, nan, posinf, neginf)
    elif kind == "f":
        _fill_nonfinite(flat, nan, posinf, neginf)
    return result[()] if result.ndim == 0 else result


def astype(x, dtype, /, *, copy=True, device=None):
    if not isinstance(x, (np.ndarray, np.generic)):
        raise TypeError("Input should be a NumPy array or scalar. It is a %s instead." % (type(x),))
    return x.astype(dtype, copy=copy)


_KINDS = {
    "bool": "b",
    "signed integer": "i",
    "unsigned integer": "u",
    "integral": "iu",
    "real floating": "f",
    "complex floating": "c",
    "numeric": "iufc",
}


def _is_dtype_like_class(v):
    return isinstance(v, np.dtype) or (isinstance(v, type) and issubclass(v, np.generic))


def isdtype(dtype, kind):
    if not _is_dtype_like_class(dtype):
        raise TypeError("dtype argument must be a NumPy dtype")
    try:
        resolved = np.dtype(dtype)
    except TypeError:
        resolved = None
    kinds = kind if isinstance(kind, tuple) else (kind,)
    for k in kinds:
        if isinstance(k, str):
            if k not in _KINDS:
                raise ValueError("%r is not a known kind name" % (k,))
            if resolved is not None and resolved.kind in _KINDS[k]:
                return True
        elif _is_dtype_like_class(k):
            try:
                wanted = np.dtype(k)
            except TypeError:
                continue
            if resolved is not None and resolved == wanted:
                return True
        else:
            raise TypeError("kind argument must be comprised of NumPy dtypes")
    return False


def mintypecode(typechars, typeset="GDFgdf", default="d"):
    chars = [t if isinstance(t, str) else np.asanyarray(t).dtype.char for t in typechars]
    kept = [t for t in chars if t in typeset]
    if not kept:
        return default
    if "F" in kept and "d" in kept:
        return "D"
    order = "fdgFDG"
    return _max(kept, key=order.index)


def common_type(*arrays):
    is_complex = False
    precision = 16
    for a in arrays:
        d = np.asanyarray(a).dtype
        if d.kind == "c":
            is_complex = True
            precision = _max(precision, 4 * d.itemsize)
        elif d.kind == "f":
            precision = _max(precision, 8 * d.itemsize)
        elif d.kind in "iu":
            precision = _max(precision, 64)
        else:
            raise TypeError("can't get common type for non-numeric array")
    if is_complex:
        return np.complex64 if precision <= 32 else np.complex128
    if precision <= 16:
        return np.float16
    if precision <= 32:
        return np.float32
    return np.float64


def angle(z, deg=False):
    z = np.asanyarray(z)
    if z.dtype.kind == "c":
        a = np.arctan2(z.imag, z.real)
    else:
        a = np.arctan2(np.zeros(z.shape, dtype=np.float64), z.astype(np.float64))
    if deg:
        a = a * (180.0 / np.pi)
    return a


# ---- selectors ----

def select(condlist, choicelist, default=0):
    if len(condlist) != len(choicelist):
        raise ValueError("list of cases must be same length as list of conditions")
    if len(condlist) == 0:
        raise ValueError("select with an empty condition list is not possible")
    conds = [np.asanyarray(c) for c in condlist]
    for i, c in enumerate(conds):
        if c.dtype != np.bool_:
            raise TypeError("invalid entry %d in condlist: should be boolean ndarray" % (i,))
    result = np.asanyarray(default)
    for cond, choice in zip(reversed(conds), reversed(list(choicelist))):
        result = np.where(cond, choice, result)
    return result


def extract(condition, arr):
    return np.take(np.ravel(arr), flatnonzero(condition))


def _safe_pool(values, target):
    if not np.can_cast(values.dtype, target, casting="safe"):
        raise TypeError("Cannot cast array data from %r to %r according to the rule 'safe'" % (values.dtype, target))


def place(arr, mask, vals):
    if not isinstance(arr, np.ndarray):
        raise TypeError("argument 1 must be numpy.ndarray, not %s" % (type(arr).__name__,))
    mask = np.asanyarray(mask).astype(np.bool_)
    if mask.size != arr.size:
        raise ValueError("mask and data must be the same size")
    mask = mask.reshape(arr.shape)
    count = _int(np.sum(mask))
    if count == 0:
        return None
    if isinstance(vals, np.ndarray):
        pool = vals.ravel()
        if pool.size == 0:
            raise ValueError("Cannot insert from an empty array!")
        _safe_pool(pool, arr.dtype)
        values = np.take(pool, np.arange(count) % pool.size)
    else:
        pool = list(vals) if iterable(vals) and not isinstance(vals, str) else [vals]
        if not pool:
            raise ValueError("Cannot insert from an empty array!")
        values = [pool[i % len(pool)] for i in range(count)]
    arr[mask] = values
    return None


def putmask(a, mask, values):
    if not isinstance(a, np.ndarray):
        raise TypeError("putmask: first argument must be an array")
    mask = np.asanyarray(mask).astype(np.bool_)
    if mask.size != a.size:
        raise ValueError("putmask: mask and data must be the same size")
    if not a.flags.writeable:
        raise ValueError("putmask: output array is read-only")
    if isinstance(values, np.ndarray):
        pool = values.ravel()
        if pool.size == 0:
            return None
        _safe_pool(pool, a.dtype)
    elif isinstance(values, (list, tuple)):
        pool = values
        if len(pool) == 0:
            return None
    else:
        pool = [values]
    size = len(pool)
    positions = np.flatnonzero(mask.ravel())
    if positions.size == 0:
        return None
    if isinstance(pool, np.ndarray):
        selected = np.take(pool, positions % size)
    else:
        selected = [pool[p % size] for p in positions.tolist()]
    a[mask.reshape(a.shape)] = selected
    return None


# ---- differences and integrals ----

def diff(a, n=1, axis=-1, prepend=None, append=None):
    a = np.asanyarray(a)
    if n < 0:
        raise ValueError("order must be non-negative but got %s" % (repr(n),))
    if n == 0:
        return a
    nd = a.ndim
    if nd == 0:
        raise ValueError("diff requires input that is at least one dimensional")
    axis = axis % nd
    if prepend is not None or append is not None:
        def edge_of(edge):
            edge = np.asanyarray(edge)
            if edge.ndim == 0:
                shape = list(a.shape)
                shape[axis] = 1
                edge = np.broadcast_to(edge, tuple(shape))
            return edge

        pieces = [a]
        if prepend is not None:
            pieces.insert(0, edge_of(prepend))
        if append is not None:
            pieces.append(edge_of(append))
        a = np.concatenate(pieces, axis=axis)
    upper = _along(nd, axis, slice(1, None))
    lower = _along(nd, axis, slice(None, -1))
    for _ in range(n):
        if a.dtype == np.bool_:
            a = a[upper] != a[lower]
        else:
            a = a[upper] - a[lower]
    return a


def trapezoid(y, x=None, dx=1.0, axis=-1):
    y = np.asanyarray(y)
    nd = y.ndim
    if x is None:
        d = dx
    else:
        x = np.asanyarray(x)
        if x.ndim == 1:
            d = np.diff(x)
            shape = [1] * nd
            shape[axis] = d.shape[0]
            d = d.reshape(tuple(shape))
        else:
            d = np.diff(x, axis=axis)
    upper = y[_along(nd, axis, slice(1, None))]
    lower = y[_along(nd, axis, slice(None, -1))]
    return np.sum(d * (upper + lower) / 2.0, axis=axis)


def gradient(f, *varargs, axis=None, edge_order=1):
    if edge_order != 1:
        raise NotImplementedError("np.gradient only supports edge_order=1")
    f = np.asanyarray(f)
    nd = f.ndim
    if axis is None:
        axes = list(range(nd))
    elif isinstance(axis, (_int, np.integer)):
        axes = [_int(axis) % nd]
    else:
        axes = [_int(ax) % nd for ax in axis]
    if len(varargs) == 0:
        spacings = [1.0] * len(axes)
    elif len(varargs) == 1:
        spacings = [varargs[0]] * len(axes)
    elif len(varargs) == len(axes):
        spacings = list(varargs)
    else:
        raise TypeError("invalid number of arguments")
    otype = f.dtype if f.dtype.kind in "fc" else np.dtype(np.float64)
    results = []
    for ax, h in zip(axes, spacings):
        if isinstance(h, bool) or not isinstance(h, (_int, _float, np.number)):
            raise NotImplementedError("np.gradient only supports scalar, uniform spacing")
        length = f.shape[ax]
        if length < 2:
            g = np.zeros(f.shape, dtype=otype)
        else:
            g = np.empty(f.shape, dtype=otype)
            fa = f.astype(otype)
            if length > 2:
                g[_along(nd, ax, slice(1, -1))] = (fa[_along(nd, ax, slice(2, None))] -
                                                  fa[_along(nd, ax, slice(None, -2))]) / 2.0
            g[_along(nd, ax, 0)] = fa[_along(nd, ax, 1)] - fa[_along(nd, ax, 0)]
            g[_along(nd, ax, -1)] = fa[_along(nd, ax, -1)] - fa[_along(nd, ax, -2)]
        results.append(g / h)
    if len(results) == 1:
        return results[0]
    return results


# ---- interpolation ----

def _interp_channel(x, x0, x1, y0, y1, inv, first, last, xfirst, xlast, left, right):
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        if inv is None:
            slope = (y1 - y0) / (x1 - x0)
        else:
            slope = (y1 - y0) * inv
        v1 = slope * (x - x0) + y0
        v2 = slope * (x - x1) + y1
        value = np.where(np.isnan(v1), np.where(np.isnan(v2) & (y0 == y1), y0, v2), v1)
    value = np.where(x == x0, y0, value)
    value = np.where(x > xlast, last if right is None else right, value)
    value = np.where(x < xfirst, first if left is None else left, value)
    return np.where(np.isnan(x), np.nan, value)


def interp(x, xp, fp, left=None, right=None, period=None):
    fp_in = np.asanyarray(fp)
    complex_fp = fp_in.dtype.kind == "c"
    xp = np.asanyarray(xp, dtype=np.float64)
    fp = np.asanyarray(fp_in, dtype=np.complex128 if complex_fp else np.float64)
    x = np.asanyarray(x, dtype=np.float64)
    if period is not None:
        if period == 0:
            raise ValueError("period must be a non-zero value")
        period = abs(period)
        left = right = None
        if xp.ndim != 1 or fp.ndim != 1:
            raise ValueError("interp() requires 1-D sample arrays")
        if xp.shape[0] != fp.shape[0]:
            raise ValueError("fp and xp are not of the same length.")
        x = np.mod(x, period)
        xp = np.mod(xp, period)
        order = np.argsort(xp)
        xp = np.take(xp, order)
        fp = np.take(fp, order)
        xp = np.concatenate([xp[-1:] - period, xp, xp[0:1] + period])
        fp = np.concatenate([fp[-1:], fp, fp[0:1]])
    if xp.ndim != 1 or fp.ndim != 1:
        raise ValueError("interp() requires 1-D sample arrays")
    n = xp.shape[0]
    if n == 0:
        raise ValueError("array of sample points is empty")
    if n != fp.shape[0]:
        raise ValueError("fp and xp are not of the same length.")
    idx = np.searchsorted(xp, x, side="right")
    lo = np.clip(idx - 1, 0, n - 1)
    hi = np.clip(idx, 0, n - 1)
    x0 = np.take(xp, lo)
    x1 = np.take(xp, hi)
    y0 = np.take(fp, lo)
    y1 = np.take(fp, hi)
    xfirst = xp[0]
    xlast = xp[n - 1]
    if complex_fp:
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            inv = 1.0 / (x1 - x0)
        lc = None if left is None else complex(left)
        rc = None if right is None else complex(right)
        re_part = _interp_channel(x, x0, x1, y0.real, y1.real, inv, fp[0].real, fp[n - 1].real, xfirst, xlast,
                                  None if lc is None else lc.real, None if rc is None else rc.real)
        im_part = _interp_channel(x, x0, x1, y0.imag, y1.imag, inv, fp[0].imag, fp[n - 1].imag, xfirst, xlast,
                                  None if lc is None else lc.imag, None if rc is None else rc.imag)
        result = np.asanyarray(re_part + 1j * im_part)
    else:
        result = np.asanyarray(_interp_channel(x, x0, x1, y0, y1, None, fp[0], fp[n - 1], xfirst, xlast,
                                               None if left is None else _float(left),
                                               None if right is None else _float(right)))
    if result.ndim == 0:
        return result[()]
    return result


# ---- convolution ----

def _convolve_core(a, v, mode, reverse_window):
    a = np.ravel(np.asanyarray(a))
    v = np.ravel(np.asanyarray(v))
    if a.size == 0:
        raise ValueError("first array argument cannot be empty")
    if v.size == 0:
        raise ValueError("second array argument cannot be empty")
    m, n = a.size, v.size
    if mode == "full":
        start, length = 0, m + n - 1
    elif mode == "same":
        # The window is centred on the longer operand; a correlation with the longer operand
        # second runs the other way, so its window ends where the convolution's would start.
        shorter = _min(m, n)
        if reverse_window and m < n:
            start = shorter - 1 - (shorter - 1) // 2
        else:
            start = (shorter - 1) // 2
        length = _max(m, n)
    elif mode == "valid":
        start, length = _min(m, n) - 1, _max(m, n) - _min(m, n) + 1
    else:
        raise ValueError("mode must be one of 'valid', 'same', or 'full' (got %r)" % (mode,))
    rtype = np.result_type(a.dtype, v.dtype)
    work = np.complex128 if rtype.kind == "c" else np.float64
    a = a.astype(work)
    w = v.astype(work)[::-1]
    full = np.zeros(m + n - 1, dtype=work)
    if m <= n:
        for j, aj in enumerate(a.tolist()):
            full[j:j + n] += aj * w
    else:
        for k, wk in enumerate(w.tolist()):
            full[k:k + m] += wk * a
    return full[start:start + length].astype(rtype)


def convolve(a, v, mode="full"):
    v = np.ravel(np.asanyarray(v))
    return _convolve_core(a, v[::-1], mode, False)


def correlate(a, v, mode="valid"):
    v = np.ravel(np.asanyarray(v))
    if v.dtype.kind == "c":
        v = np.conjugate(v)
    return _convolve_core(a, v, mode, True)


# ---- fitting ----

def _lstsq(a, b):
    linalg = getattr(np, "linalg", None)
    solver = getattr(linalg, "lstsq", None) if linalg is not None else None
    if solver is not None:
        return solver(a, b, rcond=None)[0]
    # Without numpy.linalg: the minimum-norm solution through the singular value decomposition.
    import _numpy_linalg
    u, s, vt = _numpy_linalg.svd(a, False)
    cutoff = np.finfo(np.float64).eps * _max(a.shape) * (np.max(s) if s.size else 0.0)
    inv = np.where(s > cutoff, 1.0 / np.where(s > cutoff, s, 1.0), 0.0)
    ub = np.dot(np.transpose(u), b)
    if ub.ndim == 1:
        return np.dot(np.transpose(vt), ub * inv)
    return np.dot(np.transpose(vt), ub * inv.reshape((inv.shape[0], 1)))


def polyfit(x, y, deg):
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    deg = _int(deg)
    if deg < 0:
        raise ValueError("expected deg >= 0")
    if x.ndim != 1:
        raise TypeError("expected 1D vector for x")
    if x.size == 0:
        raise TypeError("expected non-empty vector for x")
    if y.ndim < 1 or y.ndim > 2:
        raise TypeError("expected 1D or 2D array for y")
    if x.shape[0] != y.shape[0]:
        raise TypeError("expected x and y to have same length")
    vander = _stack_last([x ** p for p in range(deg, -1, -1)])
    return _lstsq(vander, y)


def polyval(p, x):
    p = np.asanyarray(p)
    x = np.asanyarray(x)
    result = 0
    for c in p:
        result = result * x + c
    return result


# ---- vector products ----

def cross(a, b, axisa=-1, axisb=-1, axisc=-1, axis=None):
    if axis is not None:
        axisa = axisb = axisc = axis
    a = np.asanyarray(a)
    b = np.asanyarray(b)
    if a.ndim == 0 or b.ndim == 0:
        raise ValueError("incompatible dimensions for cross product (dimension must be 3)")
    a = _moveaxis(a, axisa, -1)
    b = _moveaxis(b, axisb, -1)
    if a.shape[-1] != 3 or b.shape[-1] != 3:
        raise ValueError("incompatible dimensions for cross product (dimension must be 3)")
    ax, ay, az = a[..., 0], a[..., 1], a[..., 2]
    bx, by, bz = b[..., 0], b[..., 1], b[..., 2]
    c = _stack_last([ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx])
    if c.ndim == 1:
        return c
    return _moveaxis(c, -1, axisc)


def vecdot(a, b, axis=-1):
    a = np.asanyarray(a)
    b = np.asanyarray(b)
    if a.shape[axis] != b.shape[axis]:
        raise ValueError("vecdot: core dimension mismatch, with gufunc signature (n),(n)->() (size %d is different "
                         "from %d)" % (b.shape[axis], a.shape[axis]))
    if a.dtype.kind == "c":
        a = np.conjugate(a)
    return np.sum(a * b, axis=axis)


# ---- vectorize ----

_SIG_ARG = r"\((?:\w+(?:,\w+)*)?\)"
_SIG = re.compile("^" + _SIG_ARG + "(?:," + _SIG_ARG + ")*->" + _SIG_ARG + "(?:," + _SIG_ARG + ")*$")


def _parse_signature(signature):
    text = signature.replace(" ", "")
    if not _SIG.match(text):
        raise ValueError("not a valid gufunc signature: %s" % (signature,))
    sides = []
    for side in text.split("->"):
        groups = re.findall(r"\(([^)]*)\)", side)
        sides.append([tuple(g.split(",")) if g else () for g in groups])
    return sides[0], sides[1]


class vectorize:
    """Calls a Python function on every element (or core slice) of broadcast arguments."""

    def __init__(self, pyfunc=None, otypes=None, doc=None, excluded=None, cache=False, signature=None):
        self.pyfunc = pyfunc
        self.cache = cache
        self.signature = signature
        self._given_otypes = otypes
        if otypes is None:
            self.otypes = None
        elif isinstance(otypes, str):
            parsed = []
            for ch in otypes:
                try:
                    parsed.append(np.dtype(ch))
                except TypeError:
                    raise ValueError("Invalid otype specified: %s" % (ch,)) from None
            self.otypes = parsed
        else:
            parsed = []
            for t in otypes:
                try:
                    parsed.append(np.dtype(t))
                except TypeError:
                    raise ValueError("Invalid otype specification") from None
            self.otypes = parsed
        self.excluded = set() if excluded is None else set(excluded)
        self._in_and_out_core_dims = None if signature is None else _parse_signature(signature)
        self.__doc__ = getattr(pyfunc, "__doc__", None) if doc is None and pyfunc is not None else doc
        self._doc = doc
        if pyfunc is not None:
            self.__name__ = getattr(pyfunc, "__name__", "vectorize")

    def __call__(self, *args, **kwargs):
        if self.pyfunc is None:
            if len(args) != 1 or kwargs:
                raise TypeError("vectorize() used as a decorator takes exactly one function")
            return vectorize(args[0], otypes=self._given_otypes, doc=self._doc,
                             excluded=self.excluded or None, signature=self.signature)
        if self._in_and_out_core_dims is not None:
            return self._call_with_signature(args, kwargs)
        return self._call_elementwise(args, kwargs)

    def _call_elementwise(self, args, kwargs):
        func = self.pyfunc
        included = [i for i in range(len(args)) if i not in self.excluded]
        if not included:
            raise TypeError("vectorize needs at least one non-excluded argument")
        arrays = {i: np.asanyarray(args[i]) for i in included}
        shape = tuple(_broadcast_shapes(*[arrays[i].shape for i in included]))
        size = 1
        for d in shape:
            size *= d

        def call_at(position_values):
            full = list(args)
            for i, v in zip(included, position_values):
                full[i] = v
            return func(*full, **kwargs)

        if self.otypes is None:
            if size == 0:
                raise ValueError("cannot call `vectorize` on size 0 inputs")
            trial_args = [np.broadcast_to(arrays[i], shape).reshape(-1)[0] for i in included]
            trial = call_at(trial_args)
            # The first result gives each output's type code only: a str output is as wide as
            # its longest result.
            if isinstance(trial, tuple):
                otypes = [np.dtype(np.asanyarray(t).dtype.char) for t in trial]
                nout = len(trial)
            else:
                otypes = [np.dtype(np.asanyarray(trial).dtype.char)]
                nout = None
        else:
            otypes = self.otypes
            nout = len(otypes) if len(otypes) > 1 else None
        if size == 0:
            empties = [np.zeros(shape, dtype=t) for t in otypes]
            return tuple(empties) if nout is not None else empties[0]
        columns = [np.broadcast_to(arrays[i], shape).reshape(-1).tolist() for i in included]
        outputs = [[] for _ in otypes] if nout is not None else [[]]
        for position in range(size):
            r = call_at([c[position] for c in columns])
            if nout is None:
                outputs[0].append(r)
            else:
                for k in range(nout):
                    outputs[k].append(r[k])
        arrays_out = [np.array(vals, dtype=t).reshape(shape) for vals, t in zip(outputs, otypes)]
        if nout is None:
            return arrays_out[0]
        return tuple(arrays_out)

    def _call_with_signature(self, args, kwargs):
        in_dims, out_dims = self._in_and_out_core_dims
        if len(args) != len(in_dims):
            raise TypeError("wrong number of positional arguments: expected %d, got %d" % (len(in_dims), len(args)))
        arrays = [np.asanyarray(a) for a in args]
        outer_shapes = []
        cores = []
        for a, dims in zip(arrays, in_dims):
            k = len(dims)
            if a.ndim < k:
                raise ValueError("%d-dimensional argument does not have enough dimensions for all core dimensions "
                                 "%r" % (a.ndim, dims))
            outer_shapes.append(a.shape[:a.ndim - k])
            cores.append(a.shape[a.ndim - k:])
        outer = tuple(_broadcast_shapes(*outer_shapes))
        size = 1
        for d in outer:
            size *= d
        flat = [np.broadcast_to(a, outer + core).reshape((size,) + core) for a, core in zip(arrays, cores)]
        results = [self.pyfunc(*[f[i] for f in flat], **kwargs) for i in range(size)]
        nout = len(out_dims)
        if nout == 1:
            values = [np.asanyarray(r) for r in results]
            first = values[0].shape if values else ()
            out = _stack_first(values, first).reshape(outer + first)
            return out
        outs = []
        for k in range(nout):
            values = [np.asanyarray(r[k]) for r in results]
            first = values[0].shape if values else ()
            outs.append(_stack_first(values, first).reshape(outer + first))
        return tuple(outs)


def _stack_first(values, first):
    if not values:
        return np.zeros((0,) + first)
    return np.concatenate([v.reshape((1,) + v.shape) for v in values], axis=0)
