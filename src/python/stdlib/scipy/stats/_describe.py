"""Descriptive statistics over numpy arrays (describe, moments, skewness, kurtosis, mode, ranks),
and the helpers the hypothesis tests share: result classes with extra attributes, ranking of one
row and the unwrapping of 0-d results."""

import math
import warnings
from collections import namedtuple

import numpy as np

__all__ = ["describe", "moment", "skew", "kurtosis", "mode", "sem", "zscore", "zmap", "trim_mean", "rankdata",
           "ConstantInputWarning", "DegenerateDataWarning"]


class DegenerateDataWarning(RuntimeWarning):
    """Warns when the data make a statistic meaningless."""


class ConstantInputWarning(DegenerateDataWarning):
    """Warns when the data are constant, so a correlation is not defined."""


class SmallSampleWarning(RuntimeWarning):
    """Warns when a sample is too small for the statistic."""


SMALL_SAMPLE = ("One or more sample arguments is too small; all returned values will be NaN. "
                "See documentation for sample size requirements.")
PRECISION_LOSS = ("Precision loss occurred in moment calculation due to catastrophic cancellation. "
                  "This occurs when the data are nearly identical. Results may be unreliable.")

DescribeResult = namedtuple("DescribeResult", ["nobs", "minmax", "mean", "variance", "skewness", "kurtosis"])
ModeResult = namedtuple("ModeResult", ["mode", "count"])

_NAN_POLICIES = ("propagate", "raise", "omit")


def _tuple_bunch(name, fields, extra_fields=(), methods=None):
    """A named-tuple class that also carries the extra fields as attributes set by keyword."""
    base = namedtuple(name + "Base", fields)
    extra = tuple(extra_fields)

    def __new__(cls, *args, **kwargs):
        values = {}
        for field in extra:
            if field not in kwargs:
                raise TypeError("missing keyword argument %r" % (field,))
            values[field] = kwargs.pop(field)
        self = base.__new__(cls, *args, **kwargs)
        for field, value in values.items():
            setattr(self, field, value)
        return self

    def _asdict(self):
        items = base._asdict(self)
        for field in extra:
            items[field] = getattr(self, field)
        return items

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__,
                           ", ".join("%s=%r" % (field, value) for field, value in self._asdict().items()))

    namespace = {"__new__": __new__, "_asdict": _asdict, "__repr__": __repr__, "_extra_fields": extra,
                 "__module__": __name__}
    if methods:
        namespace.update(methods)
    return type(name, (base,), namespace)


# Means, variances and standard deviations along one axis (or of everything for None).

def _mean(a, axis=None, keepdims=False):
    return np.mean(a, axis=axis, keepdims=keepdims)


def _var(a, axis=None, ddof=0, keepdims=False):
    return np.var(a, axis=axis, ddof=ddof, keepdims=keepdims)


def _std(a, axis=None, ddof=0, keepdims=False):
    return np.std(a, axis=axis, ddof=ddof, keepdims=keepdims)


def _apply_along(core, a, axis):
    """core applied to every 1-d slice of a along axis; the dimensions of core's result take
    the place of axis."""
    return np.apply_along_axis(core, axis, a)


def _check_nan_policy(nan_policy):
    if nan_policy not in _NAN_POLICIES:
        raise ValueError("nan_policy must be one of {}".format(set(_NAN_POLICIES)))


def _has_nan(a):
    return a.dtype.kind in "fc" and bool(np.any(np.isnan(a)))


def _prepared(a, axis, nan_policy):
    _check_nan_policy(nan_policy)
    a = np.asarray(a, dtype=float)
    if axis is None:
        a = a.ravel()
        axis = 0
    if nan_policy == "raise" and _has_nan(a):
        raise ValueError("The input contains nan values")
    return a, axis


def _reduce(core, a, axis, nan_policy, keepdims):
    """The per-slice statistic `core` along axis. The warnings that core raises deep inside
    apply_along_axis are issued again from here, so that they name the line that called the
    public function which called this one."""
    a, axis = _prepared(a, axis, nan_policy)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if nan_policy == "omit":
            result = _apply_along(lambda row: core(row[~np.isnan(row)]), a, axis)
        else:
            result = _apply_along(core, a, axis)
    for w in caught:
        warnings.warn(w.message, w.category, stacklevel=3)
    if keepdims:
        result = np.expand_dims(result, axis)
    return result


def _scalarize(value):
    value = np.asarray(value)
    if value.ndim == 0:
        return value[()]
    return value


def _checked_moment(row, order, mean):
    deviations = row - mean
    second = _mean(deviations ** 2)
    if second == 0.0:
        warnings.warn(PRECISION_LOSS, RuntimeWarning, stacklevel=5)
        return np.float64(np.nan)
    if order == 2:
        return second
    return _mean(deviations ** order)


def _skew_row(row, bias):
    n = row.shape[0]
    if n < 1:
        return np.nan
    mean = _mean(row)
    with np.errstate(invalid="ignore", divide="ignore"):
        m2 = _checked_moment(row, 2, mean)
        m3 = _checked_moment(row, 3, mean)
        g1 = m3 / m2 ** 1.5
    if not bias:
        if n > 2:
            g1 = g1 * math.sqrt(n * (n - 1)) / (n - 2)
        else:
            g1 = np.nan
    return g1


def _kurtosis_row(row, fisher, bias):
    n = row.shape[0]
    if n < 1:
        return np.nan
    mean = _mean(row)
    with np.errstate(invalid="ignore", divide="ignore"):
        m2 = _checked_moment(row, 2, mean)
        m4 = _checked_moment(row, 4, mean)
        g2 = m4 / m2 ** 2 - 3.0
    if not bias:
        if n > 3:
            g2 = ((n + 1) * (g2 + 3) - 3 * (n - 1)) * (n - 1) / ((n - 2) * (n - 3))
        else:
            g2 = np.nan
    return g2 if fisher else g2 + 3.0


def skew(a, axis=0, bias=True, nan_policy="propagate", keepdims=False):
    return _scalarize(_reduce(lambda row: _skew_row(row, bias), a, axis, nan_policy, keepdims))


def kurtosis(a, axis=0, fisher=True, bias=True, nan_policy="propagate", keepdims=False):
    return _scalarize(_reduce(lambda row: _kurtosis_row(row, fisher, bias), a, axis, nan_policy, keepdims))


def moment(a, order=1, axis=0, nan_policy="propagate", *, center=None, keepdims=False):
    several = not isinstance(order, (int, float, np.number))
    orders = [int(o) for o in order] if several else [int(order)]

    def core_of(k):
        def core(row):
            if k == 0:
                return 1.0
            if k == 1 and center is None:
                return 0.0
            c = _mean(row) if center is None else float(center)
            return _mean((row - c) ** k)
        return core

    # One reduction per order, so that several orders make the first axis of the result
    # whatever the axis reduced.
    results = []
    for k in orders:
        results.append(_reduce(core_of(k), a, axis, nan_policy, keepdims))
    return _scalarize(np.array(results) if several else results[0])


def describe(a, axis=0, ddof=1, bias=True, nan_policy="propagate"):
    _check_nan_policy(nan_policy)
    a = np.asarray(a, dtype=float)
    if axis is None:
        a = a.ravel()
        axis = 0
    axis = np._normalize_axis_index(axis, a.ndim)
    if a.shape[axis] == 0:
        raise ValueError("The input must not be empty.")
    if _has_nan(a):
        if nan_policy == "raise":
            raise ValueError("The input contains nan values")
        if nan_policy == "omit":
            raise NotImplementedError(
                "describe(..., nan_policy='omit') with NaN input is not supported by tarnwick's SciPy")
    return DescribeResult(
        nobs=np.int64(a.shape[axis]),
        minmax=(_scalarize(np.min(a, axis=axis)), _scalarize(np.max(a, axis=axis))),
        mean=_scalarize(_mean(a, axis)),
        variance=_scalarize(_var(a, axis, ddof=ddof)),
        skewness=_scalarize(_reduce(lambda row: _skew_row(row, bias), a, axis, "propagate", False)),
        kurtosis=_scalarize(_reduce(lambda row: _kurtosis_row(row, True, bias), a, axis, "propagate", False)),
    )


def sem(a, axis=0, ddof=1, nan_policy="propagate"):
    def core(row):
        n = row.shape[0]
        if n - ddof <= 0:
            warnings.warn(SMALL_SAMPLE, SmallSampleWarning, stacklevel=4)
            return np.nan
        return _std(row, ddof=ddof) / math.sqrt(n)

    return _scalarize(_reduce(core, a, axis, nan_policy, False))


def _standardized(row, ddof, omit):
    values = row[~np.isnan(row)] if omit else row
    if values.shape[0] == 0:
        mean = std = np.nan
    else:
        mean = _mean(values)
        std = _std(values, ddof=ddof)
    return (row - mean) / std


def zscore(a, axis=0, ddof=0, nan_policy="propagate"):
    _check_nan_policy(nan_policy)
    a = np.asarray(a, dtype=float)
    if nan_policy == "raise" and _has_nan(a):
        raise ValueError("The input contains nan values")
    omit = nan_policy == "omit"
    if axis is None:
        return _standardized(a.ravel(), ddof, omit).reshape(a.shape)
    return _apply_along(lambda row: _standardized(row, ddof, omit), a, axis)


def zmap(scores, compare, axis=0, ddof=0, nan_policy="propagate"):
    scores = np.asarray(scores, dtype=float)
    compare = np.asarray(compare, dtype=float)
    mean = _mean(compare, axis, keepdims=True)
    std = _std(compare, axis, ddof=ddof, keepdims=True)
    return (scores - mean) / std


def trim_mean(a, proportiontocut, axis=0):
    a = np.asarray(a)
    if axis is None:
        a = a.ravel()
        axis = 0

    def core(row):
        row = np.sort(row)
        n = row.shape[0]
        cut = int(math.floor(n * proportiontocut))
        kept = row[cut:n - cut] if n - 2 * cut > 0 else row[0:0]
        return _mean(kept)

    return _scalarize(_apply_along(core, a, axis))


def _groups(ordered):
    """The first positions of the runs of equal values in a sorted row (NaNs form one run)."""
    n = ordered.shape[0]
    if n == 0:
        return np.zeros(0, dtype=np.int64)
    first, rest = ordered[:-1], ordered[1:]
    differs = rest != first
    if ordered.dtype.kind in "fc":
        differs = differs & ~(np.isnan(rest) & np.isnan(first))
    return np.concatenate((np.zeros(1, dtype=np.int64), np.nonzero(differs)[0] + 1))


def _rankdata_1d(row, method):
    row = np.asarray(row)
    n = row.shape[0]
    if n == 0:
        return np.zeros(0, dtype=float)
    if method not in ("average", "min", "max", "dense", "ordinal"):
        raise ValueError('unknown method "{}"'.format(method))
    order = np.argsort(row, kind="stable")
    ranks = np.zeros(n, dtype=float)
    if method == "ordinal":
        ranks[order] = np.arange(1, n + 1, dtype=float)
        return ranks
    starts = _groups(row[order])
    counts = np.concatenate((starts[1:], np.array([n], dtype=np.int64))) - starts
    marks = np.zeros(n, dtype=np.int64)
    marks[starts] = 1
    group = np.cumsum(marks) - 1
    ends = np.cumsum(counts)
    first = ends - counts + 1
    if method == "min":
        per_group = first.astype(float)
    elif method == "max":
        per_group = ends.astype(float)
    elif method == "dense":
        per_group = np.arange(1, starts.shape[0] + 1, dtype=float)
    else:
        per_group = (first + ends) / 2
    ranks[order] = per_group[group]
    return ranks


def rankdata(a, method="average", axis=None, nan_policy="propagate"):
    if method not in ("average", "min", "max", "dense", "ordinal"):
        raise ValueError('unknown method "{}"'.format(method))
    a, axis = _prepared(a, axis, nan_policy)
    if nan_policy == "omit":
        def core(row):
            keep = ~np.isnan(row)
            ranks = np.full(row.shape[0], np.nan)
            ranks[keep] = _rankdata_1d(row[keep], method)
            return ranks
    else:
        def core(row):
            return _rankdata_1d(row, method)
    return _apply_along(core, a, axis)


def _mode_row(row, omit):
    if omit and row.dtype.kind in "fc":
        row = row[~np.isnan(row)]
    if row.shape[0] == 0:
        warnings.warn(SMALL_SAMPLE, SmallSampleWarning, stacklevel=4)
        return np.nan, 0.0
    ordered = np.sort(row)
    starts = _groups(ordered)
    counts = np.concatenate((starts[1:], np.array([ordered.shape[0]], dtype=np.int64))) - starts
    best = int(np.argmax(counts))
    return ordered[starts[best]], counts[best]


def mode(a, axis=0, nan_policy="propagate", keepdims=False):
    _check_nan_policy(nan_policy)
    a = np.asarray(a)
    if axis is None:
        a = a.ravel()
        axis = 0
    if nan_policy == "raise" and _has_nan(a):
        raise ValueError("The input contains nan values")
    axis = np._normalize_axis_index(axis, a.ndim)
    perm = [i for i in range(a.ndim) if i != axis] + [axis]
    moved = np.transpose(a, perm)
    outer = moved.shape[:-1]
    count = 1
    for dim in outer:
        count *= dim
    rows = moved.reshape((count, a.shape[axis]))
    pairs = [_mode_row(rows[i], nan_policy == "omit") for i in range(count)]
    modes = np.array([p[0] for p in pairs]).reshape(outer) if pairs else np.zeros(outer, dtype=a.dtype)
    counts = np.array([p[1] for p in pairs]).astype(np.int64).reshape(outer) if pairs \
        else np.zeros(outer, dtype=np.int64)
    if keepdims:
        modes = np.expand_dims(modes, axis)
        counts = np.expand_dims(counts, axis)
    return ModeResult(_scalarize(modes), _scalarize(counts))
