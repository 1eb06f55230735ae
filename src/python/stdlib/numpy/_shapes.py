"""Shape functions of the machine's numpy written over the native primitives: views that drop,
insert, move or reverse axes, broadcasting, stacking and splitting, tiling and rolling,
indexing along an axis, kron, block and pad. Nothing here loops over elements in Python."""

import numpy as np

__all__ = ["apply_along_axis", "apply_over_axes", "array_split", "atleast_1d", "atleast_2d", "atleast_3d", "block",
           "broadcast_arrays", "broadcast_shapes", "column_stack", "dsplit", "dstack", "expand_dims", "flip",
           "fliplr", "flipud", "hsplit", "hstack", "kron", "moveaxis", "normalize_axis_index",
           "normalize_axis_tuple", "pad", "put_along_axis", "roll", "row_stack", "split", "squeeze", "stack",
           "swapaxes", "take_along_axis", "tile", "trace", "vsplit", "vstack"]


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


# Axes

def normalize_axis_index(axis, ndim, msg_prefix=None):
    return np._normalize_axis_index(axis, ndim, msg_prefix)


def normalize_axis_tuple(axis, ndim, argname=None, allow_duplicate=False):
    if isinstance(axis, (int, np.integer)):
        axis = (axis,)
    else:
        axis = tuple(axis)
    axis = tuple(normalize_axis_index(a, ndim, argname) for a in axis)
    if not allow_duplicate and len(set(axis)) != len(axis):
        if argname:
            raise ValueError("repeated axis in `{}` argument".format(argname))
        raise ValueError("repeated axis")
    return axis


# Views

def squeeze(a, axis=None):
    a = np.asanyarray(a)
    if axis is None:
        return a.reshape(tuple(d for d in a.shape if d != 1))
    if a.ndim == 0 and not isinstance(axis, tuple):
        value = int(axis)
        if value not in (0, -1):
            normalize_axis_index(value, 0)
        return a.reshape(())
    axes = normalize_axis_tuple(axis, a.ndim)
    for ax in axes:
        if a.shape[ax] != 1:
            raise ValueError("cannot select an axis to squeeze out which has size not equal to one")
    return a.reshape(tuple(d for i, d in enumerate(a.shape) if i not in axes))


def expand_dims(a, axis):
    a = np.asanyarray(a)
    count = 1 if isinstance(axis, (int, np.integer)) else len(tuple(axis))
    ndim = a.ndim + count
    axes = normalize_axis_tuple(axis, ndim)
    dims = iter(a.shape)
    return a.reshape(tuple(1 if i in axes else next(dims) for i in range(ndim)))


def moveaxis(a, source, destination):
    a = np.asanyarray(a)
    source = normalize_axis_tuple(source, a.ndim, "source")
    destination = normalize_axis_tuple(destination, a.ndim, "destination")
    if len(source) != len(destination):
        raise ValueError("`source` and `destination` arguments must have the same number of elements")
    order = [n for n in range(a.ndim) if n not in source]
    for dest, src in sorted(zip(destination, source)):
        order.insert(dest, src)
    return a.transpose(order)


def swapaxes(a, axis1, axis2):
    a = np.asanyarray(a)
    axis1 = normalize_axis_index(axis1, a.ndim, "axis1")
    axis2 = normalize_axis_index(axis2, a.ndim, "axis2")
    order = list(range(a.ndim))
    order[axis1], order[axis2] = order[axis2], order[axis1]
    return a.transpose(order)


def flip(m, axis=None):
    m = np.asanyarray(m)
    if axis is None:
        if m.ndim == 0:
            return m[()]
        axes = tuple(range(m.ndim))
    else:
        axes = normalize_axis_tuple(axis, m.ndim)
    index = tuple(slice(None, None, -1) if i in axes else slice(None) for i in range(m.ndim))
    return m[index]


def fliplr(m):
    m = np.asanyarray(m)
    if m.ndim < 2:
        raise ValueError("Input must be >= 2-d.")
    return flip(m, axis=1)


def flipud(m):
    m = np.asanyarray(m)
    if m.ndim < 1:
        raise ValueError("Input must be >= 1-d.")
    return flip(m, axis=0)


def trace(a, offset=0, axis1=0, axis2=1, dtype=None, out=None):
    result = np.sum(np.diagonal(np.asanyarray(a), offset, axis1, axis2), axis=-1, dtype=dtype)
    if out is not None:
        out[...] = result
        return out
    return result


# Broadcasting

def _common_shape(shapes):
    rank = max((len(s) for s in shapes), default=0)
    result = [1] * rank
    source = [0] * rank
    for axis in range(rank):
        for position, shape in enumerate(shapes):
            index = axis + len(shape) - rank
            if index < 0:
                continue
            dim = shape[index]
            if dim == 1:
                continue
            if result[axis] == 1:
                result[axis] = dim
                source[axis] = position
            elif dim != result[axis]:
                raise ValueError(
                    "shape mismatch: objects cannot be broadcast to a single shape.  Mismatch is between arg {} "
                    "with shape {} and arg {} with shape {}.".format(source[axis], tuple(shapes[source[axis]]),
                                                                     position, tuple(shape)))
    return tuple(result)


def broadcast_shapes(*args):
    shapes = []
    for arg in args:
        shape = (int(arg),) if _is_integer(arg) else tuple(int(d) for d in arg)
        for d in shape:
            if d < 0:
                raise ValueError("negative dimensions are not allowed")
        shapes.append(shape)
    return _common_shape(shapes)


def broadcast_arrays(*args, subok=False):
    arrays = [np.asanyarray(a) for a in args]
    shape = _common_shape([a.shape for a in arrays])
    return tuple(a if a.shape == shape else np.broadcast_to(a, shape) for a in arrays)


# Dimension padding

def _lead(a, ndim):
    if a.ndim >= ndim:
        return a
    return a.reshape((1,) * (ndim - a.ndim) + a.shape)


def _one_or_tuple(results):
    return results[0] if len(results) == 1 else tuple(results)


def atleast_1d(*arrays):
    return _one_or_tuple([_lead(np.asanyarray(a), 1) for a in arrays])


def atleast_2d(*arrays):
    return _one_or_tuple([_lead(np.asanyarray(a), 2) for a in arrays])


def _at3(a):
    a = np.asanyarray(a)
    if a.ndim == 0:
        return a.reshape((1, 1, 1))
    if a.ndim == 1:
        return a.reshape((1, a.shape[0], 1))
    if a.ndim == 2:
        return a.reshape(a.shape + (1,))
    return a


def atleast_3d(*arrays):
    return _one_or_tuple([_at3(a) for a in arrays])


# Joining

def _sequence(arrays):
    if not hasattr(arrays, "__getitem__"):
        raise TypeError('arrays to stack must be passed as a "sequence" type such as list or tuple.')
    return arrays


def vstack(tup, *, dtype=None, casting="same_kind"):
    items = [_lead(np.asanyarray(a), 2) for a in _sequence(tup)]
    return np.concatenate(items, axis=0, dtype=dtype, casting=casting)


row_stack = vstack


def hstack(tup, *, dtype=None, casting="same_kind"):
    items = [_lead(np.asanyarray(a), 1) for a in _sequence(tup)]
    axis = 0 if items and items[0].ndim == 1 else 1
    return np.concatenate(items, axis=axis, dtype=dtype, casting=casting)


def column_stack(tup):
    items = []
    for a in _sequence(tup):
        a = np.asanyarray(a)
        items.append(a.reshape(-1, 1) if a.ndim == 1 else a)
    return np.concatenate(items, axis=1)


def dstack(tup):
    return np.concatenate([_at3(a) for a in _sequence(tup)], axis=2)


def stack(arrays, axis=0, out=None, *, dtype=None, casting="same_kind"):
    arrays = [np.asanyarray(a) for a in _sequence(arrays)]
    if not arrays:
        raise ValueError("need at least one array to stack")
    shape = arrays[0].shape
    for a in arrays[1:]:
        if a.shape != shape:
            raise ValueError("all input arrays must have the same shape")
    axis = normalize_axis_index(axis, len(shape) + 1)
    new_shape = shape[:axis] + (1,) + shape[axis:]
    result = np.concatenate([a.reshape(new_shape) for a in arrays], axis=axis, dtype=dtype, casting=casting)
    if out is not None:
        out[...] = result
        return out
    return result


def _block_depth(arrays):
    depth = 0
    while isinstance(arrays, list) and arrays:
        depth += 1
        arrays = arrays[0]
    if isinstance(arrays, list):
        depth += 1
    return depth


def _block_check(arrays, path, depth, target):
    if isinstance(arrays, tuple):
        raise TypeError("{} is a tuple. Only lists can be used to arrange blocks, and np.block does not allow "
                        "implicit conversion from tuple to ndarray.".format(path))
    if isinstance(arrays, list):
        if not arrays:
            raise ValueError("List at {} cannot be empty".format(path))
        for i, item in enumerate(arrays):
            _block_check(item, "{}[{}]".format(path, i), depth + 1, target)
        return
    if depth != target:
        raise ValueError("List depths are mismatched. First element was at depth {}, but there is an element at "
                         "depth {} ({})".format(target, depth, path))


def _block_leaves(arrays):
    if isinstance(arrays, list):
        return [np.asanyarray(x) if not isinstance(x, list) else _block_leaves(x) for x in arrays]
    return np.asanyarray(arrays)


def _block_ndim(leaves):
    if isinstance(leaves, list):
        return max(_block_ndim(x) for x in leaves)
    return leaves.ndim


def _block_build(leaves, depth, target, ndim):
    if isinstance(leaves, list):
        parts = [_block_build(item, depth + 1, target, ndim) for item in leaves]
        return np.concatenate(parts, axis=-(target - depth))
    return _lead(leaves, ndim)


def block(arrays):
    if not isinstance(arrays, list):
        return np.asanyarray(arrays)
    target = _block_depth(arrays)
    _block_check(arrays, "arrays", 0, target)
    leaves = _block_leaves(arrays)
    return _block_build(leaves, 0, target, max(target, _block_ndim(leaves)))


# Splitting

def array_split(ary, indices_or_sections, axis=0):
    ary = np.asanyarray(ary)
    axis = normalize_axis_index(axis, ary.ndim)
    n = ary.shape[axis]
    if _is_integer(indices_or_sections) or isinstance(indices_or_sections, float):
        sections = int(indices_or_sections)
        if sections <= 0:
            raise ValueError("number sections must be larger than 0.")
        each, extra = divmod(n, sections)
        edges = [0]
        for i in range(sections):
            edges.append(edges[-1] + each + (1 if i < extra else 0))
    else:
        edges = [0] + [int(i) for i in indices_or_sections] + [n]
    head = (slice(None),) * axis
    return [ary[head + (slice(edges[i], edges[i + 1]),)] for i in range(len(edges) - 1)]


def split(ary, indices_or_sections, axis=0):
    if _is_integer(indices_or_sections) or isinstance(indices_or_sections, float):
        ary = np.asanyarray(ary)
        n = ary.shape[normalize_axis_index(axis, ary.ndim)]
        sections = int(indices_or_sections)
        if sections > 0 and n % sections:
            raise ValueError("array split does not result in an equal division")
    return array_split(ary, indices_or_sections, axis)


def hsplit(ary, indices_or_sections):
    ary = np.asanyarray(ary)
    if ary.ndim == 0:
        raise ValueError("hsplit only works on arrays of 1 or more dimensions")
    return split(ary, indices_or_sections, 0 if ary.ndim == 1 else 1)


def vsplit(ary, indices_or_sections):
    ary = np.asanyarray(ary)
    if ary.ndim < 2:
        raise ValueError("vsplit only works on arrays of 2 or more dimensions")
    return split(ary, indices_or_sections, 0)


def dsplit(ary, indices_or_sections):
    ary = np.asanyarray(ary)
    if ary.ndim < 3:
        raise ValueError("dsplit only works on arrays of 3 or more dimensions")
    return split(ary, indices_or_sections, 2)


# Repetition and rotation

def tile(A, reps):
    reps = (int(reps),) if _is_integer(reps) else tuple(int(r) for r in reps)
    result = np.asanyarray(A)
    ndim = max(result.ndim, len(reps))
    result = _lead(result, ndim)
    reps = (1,) * (ndim - len(reps)) + reps
    if all(r == 1 for r in reps):
        return np.copy(result)
    for axis, count in enumerate(reps):
        if count == 1:
            continue
        if count == 0:
            result = np.take(result, np.arange(0), axis=axis)
        else:
            result = np.concatenate([result] * count, axis=axis)
    return result


def roll(a, shift, axis=None):
    a = np.asanyarray(a)
    if axis is None:
        return roll(a.reshape(-1), shift, 0).reshape(a.shape)
    axes = normalize_axis_tuple(axis, a.ndim, allow_duplicate=True)
    shifts = (shift,) if _is_integer(shift) else tuple(shift)
    if len(shifts) == 1 and len(axes) > 1:
        shifts = shifts * len(axes)
    if len(shifts) != len(axes):
        raise ValueError("shift and axis must have the same number of elements")
    total = {}
    for ax, s in zip(axes, shifts):
        total[ax] = total.get(ax, 0) + int(s)
    result = a
    for ax, s in total.items():
        n = a.shape[ax]
        if n == 0 or s % n == 0:
            continue
        s %= n
        head = (slice(None),) * ax
        result = np.concatenate([result[head + (slice(n - s, n),)], result[head + (slice(0, n - s),)]], axis=ax)
    if result is a:
        return np.copy(a)
    return result


# Indexing along an axis

def _along_index(arr, indices, axis):
    index = []
    for ax in range(arr.ndim):
        if ax == axis:
            index.append(indices)
        else:
            shape = [1] * arr.ndim
            shape[ax] = arr.shape[ax]
            index.append(np.arange(arr.shape[ax]).reshape(shape))
    return tuple(index)


def take_along_axis(arr, indices, axis=-1):
    arr = np.asanyarray(arr)
    indices = np.asanyarray(indices)
    if axis is None:
        arr = arr.reshape(-1)
        indices = indices.reshape(-1)
        axis = 0
    axis = normalize_axis_index(axis, arr.ndim)
    if indices.ndim != arr.ndim:
        raise ValueError("`indices` and `arr` must have the same number of dimensions")
    return arr[_along_index(arr, indices, axis)]


def put_along_axis(arr, indices, values, axis):
    indices = np.asanyarray(indices)
    if axis is None:
        arr = arr.reshape(-1)
        indices = indices.reshape(-1)
        axis = 0
    axis = normalize_axis_index(axis, arr.ndim)
    if indices.ndim != arr.ndim:
        raise ValueError("`indices` and `arr` must have the same number of dimensions")
    arr[_along_index(arr, indices, axis)] = values


def apply_along_axis(func1d, axis, arr, *args, **kwargs):
    arr = np.asanyarray(arr)
    axis = normalize_axis_index(axis, arr.ndim)
    moved = moveaxis(arr, axis, -1)
    outer = moved.shape[:-1]
    count = _prod(outer)
    rows = moved.reshape((count, moved.shape[-1]))
    results = [np.asanyarray(func1d(rows[i], *args, **kwargs)) for i in range(count)]
    joined = stack(results, axis=0)
    joined = joined.reshape(outer + joined.shape[1:])
    # The function's result axes take the place of the axis it consumed.
    extra = joined.ndim - len(outer)
    if extra == 0 or axis == len(outer):
        return joined
    order = list(range(axis)) + list(range(len(outer), joined.ndim)) + list(range(axis, len(outer)))
    return joined.transpose(order)


def apply_over_axes(func, a, axes):
    result = np.asanyarray(a)
    if _is_integer(axes):
        axes = (axes,)
    for axis in axes:
        ndim = result.ndim
        out = np.asanyarray(func(result, axis))
        if out.ndim == ndim - 1:
            out = expand_dims(out, axis)
        result = out
    return result


# Products of shapes

def kron(a, b):
    a = np.asanyarray(a)
    b = np.asanyarray(b)
    scalar = a.ndim == 0 and b.ndim == 0
    ndim = max(a.ndim, b.ndim, 1)
    a = _lead(a, ndim)
    b = _lead(b, ndim)
    sa = []
    sb = []
    for d in a.shape:
        sa += [d, 1]
    for d in b.shape:
        sb += [1, d]
    result = np.multiply(a.reshape(sa), b.reshape(sb))
    result = result.reshape(tuple(x * y for x, y in zip(a.shape, b.shape)))
    if scalar:
        return result.reshape(())[()]
    return result


# Padding

def _pairs(value, ndim):
    """(before, after) for every axis from a scalar, a pair, or one pair per axis."""
    v = np.asanyarray(value)
    if v.ndim == 0:
        x = _item(v)
        return [(x, x)] * ndim
    rows = v.tolist()
    if v.ndim == 1 and len(rows) == 1:
        return [(rows[0], rows[0])] * ndim
    if v.ndim == 1 and len(rows) == 2:
        return [(rows[0], rows[1])] * ndim
    if v.ndim == 2 and v.shape[1] == 2 and (v.shape[0] == 1 or v.shape[0] == ndim):
        if v.shape[0] == 1:
            return [tuple(rows[0])] * ndim
        return [tuple(r) for r in rows]
    if v.ndim == 2 and v.shape[1] == 1 and (v.shape[0] == 1 or v.shape[0] == ndim):
        if v.shape[0] == 1:
            return [(rows[0][0], rows[0][0])] * ndim
        return [(r[0], r[0]) for r in rows]
    raise ValueError("could not broadcast pad width/values to the array's dimensions")


def _source_index(positions, n, mode):
    """The index into an axis of length n that each padded position (0 = first real element) reads."""
    if mode == "wrap":
        return positions % n
    if mode == "reflect":
        period = 2 * (n - 1)
        f = positions % period
        return np.where(f >= n, period - f, f)
    period = 2 * n
    f = positions % period
    return np.where(f >= n, period - 1 - f, f)


def pad(array, pad_width, mode="constant", **kwargs):
    array = np.asanyarray(array)
    ndim = array.ndim
    widths = [(int(b), int(a)) for b, a in _pairs(pad_width, ndim)]
    for b, a in widths:
        if b < 0 or a < 0:
            raise ValueError("index can't contain negative values")
    result = array
    if mode == "constant":
        values = kwargs.pop("constant_values", 0)
        if kwargs:
            raise TypeError("pad() got unexpected keyword arguments {}".format(sorted(kwargs)))
        values = _pairs(values, ndim)
        for axis, (before, after) in enumerate(widths):
            if before == 0 and after == 0:
                continue
            shape = list(result.shape)
            parts = []
            if before:
                shape[axis] = before
                parts.append(np.full(tuple(shape), values[axis][0], dtype=array.dtype))
            parts.append(result)
            if after:
                shape[axis] = after
                parts.append(np.full(tuple(shape), values[axis][1], dtype=array.dtype))
            result = np.concatenate(parts, axis=axis)
        return result if result is not array else np.copy(array)
    if mode == "edge":
        if kwargs:
            raise TypeError("pad() got unexpected keyword arguments {}".format(sorted(kwargs)))
        for axis, (before, after) in enumerate(widths):
            if before == 0 and after == 0:
                continue
            result = _pad_edge(result, axis, before, after)
        return result if result is not array else np.copy(array)
    if mode in ("reflect", "symmetric", "wrap"):
        reflect_type = kwargs.pop("reflect_type", "even")
        if kwargs:
            raise TypeError("pad() got unexpected keyword arguments {}".format(sorted(kwargs)))
        if reflect_type != "even":
            raise NotImplementedError("np.pad(mode={!r}) only supports the 'even' reflect_type".format(mode))
        for axis, (before, after) in enumerate(widths):
            if before == 0 and after == 0:
                continue
            n = result.shape[axis]
            if n == 0:
                raise ValueError("can't extend empty axis {} using modes other than 'constant' or 'empty'"
                                 .format(axis))
            if mode == "reflect" and n == 1:
                result = _pad_edge(result, axis, before, after)
                continue
            positions = np.arange(-before, n + after)
            result = np.take(result, _source_index(positions, n, mode), axis=axis)
        return result if result is not array else np.copy(array)
    raise NotImplementedError("np.pad mode {!r} is not supported".format(mode))


def _pad_edge(result, axis, before, after):
    n = result.shape[axis]
    if n == 0:
        raise ValueError("can't extend empty axis {} using modes other than 'constant' or 'empty'".format(axis))
    parts = []
    if before:
        parts.append(np.repeat(np.take(result, [0], axis=axis), before, axis=axis))
    parts.append(result)
    if after:
        parts.append(np.repeat(np.take(result, [n - 1], axis=axis), after, axis=axis))
    return np.concatenate(parts, axis=axis)
