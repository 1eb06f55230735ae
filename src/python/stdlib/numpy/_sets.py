"""Set routines of the machine's numpy: unique with its optional index, inverse and count
outputs, and the set algebra built on sorting and searching."""

from collections import namedtuple

import numpy as np

__all__ = ["in1d", "intersect1d", "isin", "setdiff1d", "setxor1d", "union1d", "unique", "unique_all",
           "unique_counts", "unique_inverse", "unique_values"]

UniqueAllResult = namedtuple("UniqueAllResult", ["values", "indices", "inverse_indices", "counts"])
UniqueCountsResult = namedtuple("UniqueCountsResult", ["values", "counts"])
UniqueInverseResult = namedtuple("UniqueInverseResult", ["values", "inverse_indices"])

# Above this many element-test pairs isin searches a sorted copy of the tests instead of
# comparing every element with every test.
_ISIN_BROADCAST_LIMIT = 1 << 16


def _run_starts(ordered, equal_nan):
    """The positions where a run of equal values of a sorted one-dimensional array starts."""
    n = ordered.shape[0]
    if n == 0:
        return np.zeros(0, dtype=np.int64)
    differ = ordered[1:] != ordered[:-1]
    if equal_nan and ordered.dtype.kind == "f":
        nan = np.isnan(ordered)
        differ = differ & ~(nan[1:] & nan[:-1])
    return np.concatenate([np.zeros(1, dtype=np.int64), np.nonzero(differ)[0] + 1])


def _unique_1d(values, equal_nan=True):
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    mask = np.zeros(ordered.shape[0], dtype=np.bool_)
    mask[_run_starts(ordered, equal_nan)] = True
    return ordered[mask], order, mask


def _searchable(dtype, equal_nan):
    """Whether searching the unique values finds every element's own run: not so for NaNs that
    stay distinct, nor for object values."""
    return dtype.kind in "biuUS" or (dtype.kind == "f" and equal_nan)


def unique(ar, return_index=False, return_inverse=False, return_counts=False, axis=None, *, equal_nan=True):
    ar = np.asanyarray(ar)
    if axis is not None:
        return _unique_axis(ar, axis, return_index, return_inverse, return_counts)
    flat = ar.reshape(-1)
    n = flat.shape[0]
    order = None
    if return_index or (return_inverse and not _searchable(flat.dtype, equal_nan)):
        order = np.argsort(flat, kind="stable")
        ordered = np.take(flat, order)
    else:
        ordered = np.sort(flat)
    starts = _run_starts(ordered, equal_nan)
    values = np.take(ordered, starts)
    if not (return_index or return_inverse or return_counts):
        return values
    result = [values]
    if return_index:
        result.append(np.take(order, starts).astype(np.int64))
    if return_inverse:
        if order is None:
            inverse = np.searchsorted(values, flat).astype(np.int64)
        else:
            mask = np.zeros(n, dtype=np.bool_)
            mask[starts] = True
            inverse = np.empty(n, dtype=np.int64)
            inverse[order] = np.cumsum(mask) - 1
        result.append(inverse.reshape(ar.shape))
    if return_counts:
        ends = np.concatenate([starts[1:], np.array([n], dtype=np.int64)])
        result.append((ends - starts).astype(np.int64))
    return tuple(result)


def _unique_axis(ar, axis, return_index, return_inverse, return_counts):
    axis = int(axis)
    if axis < 0:
        axis += ar.ndim
    moved = np.moveaxis(ar, axis, 0)
    rows = moved.reshape(moved.shape[0], -1).tolist()
    positions = {}
    for i, row in enumerate(rows):
        positions.setdefault(tuple(row), []).append(i)
    keys = sorted(positions)
    values = np.moveaxis(np.stack([moved[positions[k][0]] for k in keys]), 0, axis)
    result = [values]
    if return_index:
        result.append(np.array([positions[k][0] for k in keys], dtype=np.int64))
    if return_inverse:
        rank = {k: r for r, k in enumerate(keys)}
        result.append(np.array([rank[tuple(row)] for row in rows], dtype=np.int64))
    if return_counts:
        result.append(np.array([len(positions[k]) for k in keys], dtype=np.int64))
    return result[0] if len(result) == 1 else tuple(result)


def unique_values(x):
    return unique(x)


def unique_all(x):
    values, index, inverse, counts = unique(x, return_index=True, return_inverse=True, return_counts=True)
    return UniqueAllResult(values, index, inverse.reshape(-1), counts)


def unique_counts(x):
    return UniqueCountsResult(*unique(x, return_counts=True))


def unique_inverse(x):
    return UniqueInverseResult(*unique(x, return_inverse=True))


def isin(element, test_elements, assume_unique=False, invert=False, *, kind=None):
    element = np.asanyarray(element)
    tests = np.asanyarray(test_elements).reshape(-1)
    if tests.size == 0:
        return np.full(element.shape, bool(invert), dtype=np.bool_)
    if (element.size * tests.size > _ISIN_BROADCAST_LIMIT and element.dtype.kind in "biuf"
            and tests.dtype.kind in "biuf"):
        ordered = np.sort(tests)
        where = np.searchsorted(ordered, element)
        where = np.minimum(where, ordered.shape[0] - 1)
        found = ordered[where] == element
    else:
        found = np.any(element.reshape(element.shape + (1,)) == tests, axis=-1)
    found = np.asanyarray(found)
    return ~found if invert else found


in1d = isin


def union1d(ar1, ar2):
    return unique(np.concatenate([np.asanyarray(ar1).reshape(-1), np.asanyarray(ar2).reshape(-1)]))


def intersect1d(ar1, ar2, assume_unique=False, return_indices=False):
    ar1 = np.asanyarray(ar1).reshape(-1)
    ar2 = np.asanyarray(ar2).reshape(-1)
    first1 = first2 = None
    if not assume_unique:
        if return_indices:
            ar1, first1 = unique(ar1, return_index=True)
            ar2, first2 = unique(ar2, return_index=True)
        else:
            ar1 = unique(ar1)
            ar2 = unique(ar2)
    aux = np.concatenate([ar1, ar2])
    if return_indices:
        order = np.argsort(aux, kind="stable")
        aux = aux[order]
    else:
        aux = np.sort(aux)
    same = aux[1:] == aux[:-1]
    common = aux[:-1][same]
    if not return_indices:
        return common
    index1 = order[:-1][same]
    index2 = order[1:][same] - ar1.shape[0]
    if first1 is not None:
        index1 = first1[index1]
        index2 = first2[index2]
    return common, index1.astype(np.int64), index2.astype(np.int64)


def setdiff1d(ar1, ar2, assume_unique=False):
    ar1 = np.asanyarray(ar1).reshape(-1) if assume_unique else unique(ar1)
    ar2 = np.asanyarray(ar2).reshape(-1)
    return ar1[isin(ar1, ar2, invert=True)]


def setxor1d(ar1, ar2, assume_unique=False):
    if assume_unique:
        ar1 = np.asanyarray(ar1).reshape(-1)
        ar2 = np.asanyarray(ar2).reshape(-1)
    else:
        ar1 = unique(ar1)
        ar2 = unique(ar2)
    aux = np.sort(np.concatenate([ar1, ar2]))
    if aux.size == 0:
        return aux
    flag = np.concatenate([np.array([True]), aux[1:] != aux[:-1], np.array([True])])
    return aux[flag[1:] & flag[:-1]]
