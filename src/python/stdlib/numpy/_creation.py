"""Array construction of the machine's numpy written over the native constructors: index tuples
and grids, diagonals and triangles, evenly spaced ranges, matrix constructors and the *_like
constructors. None of these touches storage directly."""

import math

import numpy as np

__all__ = ["c_", "diag", "diag_indices", "diag_indices_from", "empty_like", "eye", "fill_diagonal", "full_like",
           "geomspace", "identity", "index_exp", "indices", "ix_", "linspace", "logspace", "meshgrid", "mgrid",
           "ndindex", "ogrid", "ones_like", "r_", "ravel_multi_index", "s_", "tri", "tril", "tril_indices",
           "tril_indices_from", "triu", "triu_indices", "triu_indices_from", "unravel_index", "zeros_like"]

_ORDER_ERROR = "order must be one of 'C', 'F', 'A', or 'K' (got {!r})"


def _is_integer(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _item(a):
    """The one element of an array as a Python value."""
    if a.size != 1:
        raise ValueError("can only convert an array of size 1 to a Python scalar")
    return a.reshape(-1).tolist()[0]


def _prod(values):
    p = 1
    for v in list(values):
        p *= v
    return p


# Index tuples

def ix_(*sequences):
    n = len(sequences)
    out = []
    for i, seq in enumerate(sequences):
        a = np.asanyarray(seq)
        if a.ndim != 1:
            raise ValueError("Cross index must be 1 dimensional")
        if a.dtype.kind == "b":
            a = np.nonzero(a)[0]
        elif a.size == 0:
            a = a.astype(np.int64)
        shape = [1] * n
        shape[i] = a.size
        out.append(a.reshape(tuple(shape)))
    return tuple(out)


def _shape_tuple(shape):
    return (int(shape),) if _is_integer(shape) else tuple(int(d) for d in shape)


def _unravel_one(f, shape, order):
    size = _prod(shape)
    if not 0 <= f < max(size, 1):
        raise ValueError("index {} is out of bounds for array with size {}".format(f, size))
    coords = [0] * len(shape)
    axes = range(len(shape) - 1, -1, -1) if order == "C" else range(len(shape))
    for axis in axes:
        d = shape[axis]
        if d == 0:
            continue
        f, coords[axis] = divmod(f, d)
    return tuple(coords)


def _check_order(order):
    if order not in ("C", "F"):
        raise ValueError("only 'C' or 'F' order is permitted")


_INTP_MAX = (1 << 63) - 1


def unravel_index(indices, shape, order="C"):
    shape = _shape_tuple(shape)
    _check_order(order)
    if _prod(shape) > _INTP_MAX:
        raise ValueError("dimensions are too large; arrays and shapes with a total size greater than 'intp' are not "
                         "supported.")
    if _is_integer(indices):
        return _unravel_one(int(indices), shape, order)
    flat = np.asanyarray(indices)
    if flat.dtype.kind not in "iu" and flat.size:
        raise TypeError("only int indices permitted")
    size = _prod(shape)
    values = flat.reshape(-1).astype(np.int64)
    if values.size:
        bad = np.nonzero((values < 0) | (values >= max(size, 1)))[0]
        if bad.size:
            raise ValueError("index {} is out of bounds for array with size {}".format(int(values[bad[0]]), size))
    coords = [None] * len(shape)
    axes = range(len(shape) - 1, -1, -1) if order == "C" else range(len(shape))
    for axis in axes:
        d = shape[axis]
        if d == 0:
            coords[axis] = np.zeros(flat.shape, dtype=np.int64)
            continue
        coords[axis] = np.remainder(values, d).reshape(flat.shape)
        values = np.floor_divide(values, d)
    return tuple(coords)


def ravel_multi_index(multi_index, dims, mode="raise", order="C"):
    dims = _shape_tuple(dims)
    _check_order(order)
    if not dims:
        return 0
    if _prod(dims) > _INTP_MAX:
        raise ValueError("invalid dims: array size defined by dims is larger than the maximum possible size.")
    modes = list(mode) if isinstance(mode, (list, tuple)) else [mode] * len(dims)
    if len(modes) != len(dims):
        raise ValueError("mode must be a single mode or one mode per dimension")
    coords = [np.asanyarray(c) for c in multi_index]
    if len(coords) != len(dims):
        raise ValueError("parameter multi_index must be a sequence of length {}".format(len(dims)))
    for c in coords:
        if c.dtype.kind not in "iu" and c.size:
            raise TypeError("only int indices permitted")
    scalar = all(c.ndim == 0 for c in coords)
    shape = np.broadcast_shapes(*[c.shape for c in coords])
    flats = [np.broadcast_to(c, shape).reshape(-1).astype(np.int64) for c in coords]
    total = np.zeros(_prod(shape), dtype=np.int64)
    stride = 1
    axes = range(len(dims) - 1, -1, -1) if order == "C" else range(len(dims))
    bad_at = None
    for axis in axes:
        d = dims[axis]
        c = flats[axis]
        m = modes[axis]
        if m == "wrap":
            c = np.remainder(c, d) if d else c
        elif m == "clip":
            c = np.minimum(np.maximum(c, 0), d - 1)
        elif c.size:
            bad = np.nonzero((c < 0) | (c >= d))[0]
            if bad.size and (bad_at is None or int(bad[0]) < bad_at):
                bad_at = int(bad[0])
        total = total + c * stride
        stride *= d
    if bad_at is not None:
        raise ValueError("invalid entry in coordinates array at position {}".format(bad_at))
    if scalar:
        return int(total[0])
    return total.reshape(shape)


def ndindex(*shape):
    if len(shape) == 1 and isinstance(shape[0], tuple):
        shape = shape[0]
    shape = tuple(int(d) for d in shape)
    if not shape:
        yield ()
        return
    for flat in range(_prod(shape)):
        yield _unravel_one(flat, shape, "C")


class _IndexExpression:
    def __init__(self, maketuple):
        self._maketuple = maketuple

    def __getitem__(self, item):
        if self._maketuple and not isinstance(item, tuple):
            return (item,)
        return item


s_ = _IndexExpression(False)
index_exp = _IndexExpression(True)


def _part_values(part, concatenating):
    """The values a slice part of a grid or concatenation subscript stands for."""
    if not isinstance(part, slice):
        raise AttributeError("'{}' object has no attribute 'step'".format(type(part).__name__))
    start = 0 if part.start is None else part.start
    step = 1 if part.step is None else part.step
    stop = part.stop
    if isinstance(step, (complex, np.complexfloating)):
        count = int(abs(step))
        if concatenating:
            return np.linspace(start, stop, count)
        delta = (stop - start) / (count - 1) if count > 1 else 0.0
        return start + np.arange(count) * delta
    return np.arange(start, stop, step)


class _Grid:
    def __init__(self, sparse):
        self._sparse = sparse

    def __getitem__(self, key):
        if not isinstance(key, tuple):
            return _part_values(key, False)
        values = [_part_values(part, False) for part in key]
        dtype = np.result_type(*values)
        n = len(values)
        grids = []
        for i, v in enumerate(values):
            shape = [1] * n
            shape[i] = v.size
            grids.append(v.astype(dtype).reshape(tuple(shape)))
        if self._sparse:
            return tuple(grids)
        shape = tuple(v.size for v in values)
        return np.stack([np.broadcast_to(g, shape) for g in grids], axis=0)


mgrid = _Grid(False)
ogrid = _Grid(True)


class _Concatenator:
    def __init__(self, columns):
        self._columns = columns

    def __getitem__(self, key):
        if not isinstance(key, tuple):
            key = (key,)
        items = []
        for part in key:
            if isinstance(part, slice):
                item = _part_values(part, True)
            elif isinstance(part, str):
                raise NotImplementedError("np.r_/np.c_ string directives are not supported")
            else:
                item = np.atleast_1d(np.asanyarray(part))
            if self._columns and item.ndim == 1:
                item = item.reshape(-1, 1)
            items.append(item)
        return np.concatenate(items, axis=-1 if self._columns else 0)

    def __len__(self):
        return 0


r_ = _Concatenator(False)
c_ = _Concatenator(True)


# Diagonals and triangles

def diag_indices(n, ndim=2):
    idx = np.arange(n)
    return (idx,) * ndim


def diag_indices_from(arr):
    arr = np.asanyarray(arr)
    if arr.ndim < 2 or any(d != arr.shape[0] for d in arr.shape):
        raise ValueError("all dimensions of input must be of equal length")
    return diag_indices(arr.shape[0], arr.ndim)


def tril_indices(n, k=0, m=None):
    return np.nonzero(tri(n, m, k, dtype=bool))


def triu_indices(n, k=0, m=None):
    return np.nonzero(~tri(n, m, k - 1, dtype=bool))


def tril_indices_from(arr, k=0):
    arr = np.asanyarray(arr)
    if arr.ndim != 2:
        raise ValueError("input array must be 2-d")
    return tril_indices(arr.shape[-2], k=k, m=arr.shape[-1])


def triu_indices_from(arr, k=0):
    arr = np.asanyarray(arr)
    if arr.ndim != 2:
        raise ValueError("input array must be 2-d")
    return triu_indices(arr.shape[-2], k=k, m=arr.shape[-1])


def fill_diagonal(a, val, wrap=False):
    if a.ndim < 2:
        raise ValueError("array must be at least 2-d")
    if a.ndim == 2:
        rows, cols = a.shape
        step = cols + 1
        end = cols * rows if wrap and rows > cols else cols * min(rows, cols)
    else:
        n = a.shape[0]
        if any(d != n for d in a.shape):
            raise ValueError("All dimensions of input must be of equal length")
        step = sum(n ** i for i in range(a.ndim))
        end = n ** a.ndim
    count = len(range(0, end, step))
    v = np.asanyarray(val)
    flat = a.reshape(-1) if a.flags["C_CONTIGUOUS"] else None
    if flat is not None and (v.size == 1 or v.size == count):
        flat[0:end:step] = v.reshape(-1) if v.size == count and v.ndim else v
    else:
        a.flat[0:end:step] = val


def tri(N, M=None, k=0, dtype=float):
    if M is None:
        M = N
    N = int(N)
    M = int(M)
    m = np.arange(M).reshape(1, M) <= np.arange(N).reshape(N, 1) + int(k)
    return m.astype(dtype)


def _triangle(m, mask):
    m = np.asanyarray(m)
    return np.where(mask, m, np.zeros(1, dtype=m.dtype)[0])


def tril(m, k=0):
    m = np.asanyarray(m)
    rows, cols = m.shape[-2:]
    return _triangle(m, tri(rows, cols, k, dtype=bool))


def triu(m, k=0):
    m = np.asanyarray(m)
    rows, cols = m.shape[-2:]
    return _triangle(m, ~tri(rows, cols, k - 1, dtype=bool))


def indices(dimensions, dtype=int, sparse=False):
    dimensions = tuple(int(d) for d in dimensions)
    n = len(dimensions)
    parts = []
    for i, size in enumerate(dimensions):
        shape = [1] * n
        shape[i] = size
        parts.append(np.arange(size, dtype=dtype).reshape(tuple(shape)))
    if sparse:
        return tuple(parts)
    if not parts:
        return np.zeros((0,), dtype=dtype)
    return np.stack([np.broadcast_to(p, dimensions) for p in parts], axis=0)


# Ranges

def _count(num):
    num = int(num)
    if num < 0:
        raise ValueError("Number of samples, {}, must be non-negative.".format(num))
    return num


def _bound(x):
    return _item(np.asanyarray(x))


def _linspace_values(a, b, num, endpoint):
    """num evenly spaced float64 values from a towards b, and the step."""
    divisions = max(num - 1, 0) if endpoint else num
    delta = b - a
    steps = np.arange(num, dtype=np.float64)
    if divisions > 0:
        step = delta / divisions
        if step == 0.0:
            values = a + steps / divisions * delta
        else:
            values = a + steps * step
    else:
        step = math.nan
        values = np.full(num, a, dtype=np.float64)
    if endpoint and num > 1:
        values[-1] = b
    return values, step


def linspace(start, stop, num=50, endpoint=True, retstep=False, dtype=None, axis=0, *, device=None):
    if axis != 0:
        raise NotImplementedError("linspace() with axis= is not supported")
    num = _count(num)
    a = _bound(start)
    b = _bound(stop)
    if isinstance(a, complex) or isinstance(b, complex):
        if dtype is not None and np.dtype(dtype).kind != "c":
            raise NotImplementedError("linspace() with complex bounds and a real dtype is not supported")
        a = complex(a)
        b = complex(b)
        re, step_re = _linspace_values(a.real, b.real, num, endpoint)
        im, step_im = _linspace_values(a.imag, b.imag, num, endpoint)
        values = re + 1j * im
        step = np.complex128(complex(step_re, step_im))
        values = values.astype(np.complex128 if dtype is None else dtype)
    else:
        values, step = _linspace_values(float(a), float(b), num, endpoint)
        step = np.float64(step)
        if dtype is not None:
            dt = np.dtype(dtype)
            if dt.kind in "iu":
                values = np.floor(values)
            values = values.astype(dt)
    if retstep:
        return values, step
    return values


def logspace(start, stop, num=50, endpoint=True, base=10.0, dtype=None, axis=0):
    if axis != 0:
        raise NotImplementedError("logspace() with axis= is not supported")
    num = _count(num)
    exponents, _ = _linspace_values(float(_bound(start)), float(_bound(stop)), num, endpoint)
    values = np.power(float(base), exponents)
    return values.astype(np.float64 if dtype is None else dtype)


def geomspace(start, stop, num=50, endpoint=True, dtype=None, axis=0):
    if axis != 0:
        raise NotImplementedError("geomspace() with axis= is not supported")
    a = float(_bound(start))
    b = float(_bound(stop))
    if a == 0 or b == 0:
        raise ValueError("Geometric sequence cannot include zero")
    if (a < 0) != (b < 0):
        raise NotImplementedError("geomspace() between bounds of different signs is not supported")
    num = _count(num)
    sign = -1.0 if a < 0 else 1.0
    exponents, _ = _linspace_values(math.log10(abs(a)), math.log10(abs(b)), num, endpoint)
    values = np.power(10.0, exponents) * sign
    if num > 0:
        values[0] = a
        if endpoint and num > 1:
            values[-1] = b
    return values.astype(np.float64 if dtype is None else dtype)


# Matrices

def eye(N, M=None, k=0, dtype=float, order="C", *, device=None, like=None):
    N = int(N)
    M = N if M is None else int(M)
    if N < 0 or M < 0:
        raise ValueError("negative dimensions are not allowed")
    k = int(k)
    if order is None:
        order = "C"
    if order not in ("C", "c", "F", "f"):
        raise ValueError(_ORDER_ERROR.format(order))
    m = (np.arange(M).reshape(1, M) - np.arange(N).reshape(N, 1)) == k
    result = m.astype(np.int64).astype(np.float64 if dtype is None else dtype)
    if order in ("F", "f"):
        return np.asfortranarray(result)
    return result


def identity(n, dtype=float, *, like=None):
    return eye(n, n, 0, dtype)


def diag(v, k=0):
    v = np.asanyarray(v)
    k = int(k)
    if v.ndim == 1:
        n = v.shape[0]
        size = n + abs(k)
        result = np.zeros((size, size), dtype=v.dtype)
        i = np.arange(n)
        if k >= 0:
            result[i, i + k] = v
        else:
            result[i - k, i] = v
        return result
    if v.ndim == 2:
        return np.diagonal(v, k)
    raise ValueError("Input must be 1- or 2-d.")


def meshgrid(*xi, indexing="xy", sparse=False, copy=True):
    if sparse:
        raise NotImplementedError("meshgrid() with sparse=True is not supported")
    if indexing not in ("xy", "ij"):
        raise ValueError("Valid values for `indexing` are 'xy' and 'ij'.")
    arrays = [np.asanyarray(x).reshape(-1) for x in xi]
    n = len(arrays)
    shape = [a.size for a in arrays]
    axes = list(range(n))
    if indexing == "xy" and n >= 2:
        shape[0], shape[1] = shape[1], shape[0]
        axes[0], axes[1] = 1, 0
    shape = tuple(shape)
    grids = []
    for a, axis in zip(arrays, axes):
        s = [1] * n
        s[axis] = a.size
        g = np.broadcast_to(a.reshape(tuple(s)), shape)
        grids.append(np.copy(g) if copy else g)
    return tuple(grids)


# *_like constructors

def _like_shape(proto, shape):
    if shape is None:
        return proto.shape
    if _is_integer(shape):
        return (int(shape),)
    return tuple(int(d) for d in shape)


def _f_contiguous(a):
    return bool(a.flags["F_CONTIGUOUS"])


def _c_contiguous(a):
    return bool(a.flags["C_CONTIGUOUS"])


def _layout_axes(proto, ndim, order):
    if order is None:
        order = "K"
    if order == "A":
        order = "F" if _f_contiguous(proto) and not _c_contiguous(proto) else "C"
    elif order not in ("C", "F", "K"):
        raise ValueError(_ORDER_ERROR.format(order))
    if order == "K":
        if ndim != proto.ndim or ndim <= 1 or _c_contiguous(proto):
            order = "C"
        elif _f_contiguous(proto):
            order = "F"
        else:
            strides = proto.strides
            return sorted(range(ndim), key=lambda i: -abs(strides[i]))
    if order == "F":
        return list(range(ndim - 1, -1, -1))
    return list(range(ndim))


def _like(make, a, dtype, order, shape):
    proto = np.asanyarray(a)
    dt = proto.dtype if dtype is None else np.dtype(dtype)
    shape = _like_shape(proto, shape)
    axes = _layout_axes(proto, len(shape), order)
    if axes == list(range(len(shape))):
        return make(shape, dt)
    base = make(tuple(shape[i] for i in axes), dt)
    inverse = [0] * len(axes)
    for position, axis in enumerate(axes):
        inverse[axis] = position
    return base.transpose(inverse)


def zeros_like(a, dtype=None, order="K", subok=True, shape=None, *, device=None):
    return _like(lambda s, d: np.zeros(s, dtype=d), a, dtype, order, shape)


def ones_like(a, dtype=None, order="K", subok=True, shape=None, *, device=None):
    return _like(lambda s, d: np.ones(s, dtype=d), a, dtype, order, shape)


def empty_like(prototype, dtype=None, order="K", subok=True, shape=None, *, device=None):
    return _like(lambda s, d: np.empty(s, dtype=d), prototype, dtype, order, shape)


def full_like(a, fill_value, dtype=None, order="K", subok=True, shape=None, *, device=None):
    return _like(lambda s, d: np.full(s, fill_value, dtype=d), a, dtype, order, shape)
