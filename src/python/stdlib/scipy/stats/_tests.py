"""Correlation and hypothesis tests of scipy.stats: Pearson and Spearman correlation, the
least-squares line, Student's t-tests (one sample, independent with the Welch and trimmed
variants, related) and the chi-square tests. Every p-value is a Student t or chi-square tail."""

import math
import warnings
from collections import namedtuple

import numpy as np

from scipy import special
from scipy.stats._describe import (ConstantInputWarning, _apply_along, _mean, _rankdata_1d, _scalarize, _std,
                                   _tuple_bunch, _var)
from scipy.stats._distributions import _t_cdf

__all__ = ["pearsonr", "spearmanr", "linregress", "ttest_1samp", "ttest_ind", "ttest_rel", "chisquare",
           "chi2_contingency"]

SignificanceResult = namedtuple("SignificanceResult", ["statistic", "pvalue"])
Chi2ContingencyResult = namedtuple("Chi2ContingencyResult", ["statistic", "pvalue", "dof", "expected_freq"])
LinregressResult = _tuple_bunch("LinregressResult", ["slope", "intercept", "rvalue", "pvalue", "stderr"],
                                ["intercept_stderr"])
TtestResult = _tuple_bunch("TtestResult", ["statistic", "pvalue"], ["df"])

_CONSTANT = "An input array is constant; the correlation coefficient is not defined."
_ALTERNATIVES = ("two-sided", "less", "greater")


def _check_alternative(alternative):
    if alternative not in _ALTERNATIVES:
        raise ValueError("alternative must be 'less', 'greater' or 'two-sided'")


def _t_pvalue(t, df, alternative):
    _check_alternative(alternative)
    with np.errstate(invalid="ignore", divide="ignore"):
        if alternative == "two-sided":
            return 2 * _t_cdf(-np.abs(t), df)
        if alternative == "less":
            return _t_cdf(t, df)
        return _t_cdf(-np.asarray(t), df)


def _float_array(a):
    return np.asarray(a, dtype=float)


def _flat_axis(a, axis):
    if axis is None:
        return a.ravel(), 0
    return a, axis


def _pearson_core(x, y, axis, alternative):
    _check_alternative(alternative)
    n = x.shape[axis]
    with np.errstate(invalid="ignore", divide="ignore"):
        xm = x - _mean(x, axis, keepdims=True)
        ym = y - _mean(y, axis, keepdims=True)
        sxx = np.sum(xm * xm, axis=axis)
        syy = np.sum(ym * ym, axis=axis)
        sxy = np.sum(xm * ym, axis=axis)
        den = np.sqrt(sxx * syy)
        constant = den == 0
        r = np.minimum(np.maximum(sxy / den, -1.0), 1.0)
        df = n - 2
        t = r * np.sqrt(df / (1 - r * r))
        p = _t_pvalue(t, df, alternative)
        r = np.where(constant, np.nan, r)
        p = np.where(constant, np.nan, p)
    return r, p, bool(np.any(constant))


def pearsonr(x, y, *, alternative="two-sided", axis=0):
    x = _float_array(x)
    y = _float_array(y)
    if axis is None:
        x, y, axis = x.ravel(), y.ravel(), 0
    nx = x.shape[np._normalize_axis_index(axis, x.ndim)]
    ny = y.shape[np._normalize_axis_index(axis, y.ndim)]
    if nx < 2 or ny < 2:
        raise ValueError("`x` and `y` must have length at least 2.")
    if nx != ny:
        raise ValueError("`x` and `y` must have the same length along `axis`.")
    r, p, constant = _pearson_core(x, y, axis, alternative)
    if constant:
        warnings.warn(_CONSTANT, ConstantInputWarning, stacklevel=2)
    return SignificanceResult(_scalarize(r), _scalarize(p))


def _ranks(a, axis):
    return _apply_along(lambda row: _rankdata_1d(row, "average"), a, axis)


def spearmanr(a, b=None, axis=0, alternative="two-sided"):
    _check_alternative(alternative)
    a = _float_array(a)
    if b is not None:
        b = _float_array(b)
        if axis is None:
            a, b, axis = a.ravel(), b.ravel(), 0
        r, p, constant = _pearson_core(_ranks(a, axis), _ranks(b, axis), axis, alternative)
        if constant:
            warnings.warn(_CONSTANT, ConstantInputWarning, stacklevel=2)
        return SignificanceResult(_scalarize(r), _scalarize(p))
    if a.ndim != 2 or min(a.shape) < 1:
        raise ValueError("`spearmanr` needs at least 2 variables to compare")
    variables = a if axis == 1 else np.transpose(a)
    if variables.shape[0] < 2:
        raise ValueError("`spearmanr` needs at least 2 variables to compare")
    ranks = _ranks(variables, 1)
    df = variables.shape[1] - 2
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.corrcoef(ranks)
        t = r * np.sqrt(df / (1 - r * r))
        p = _t_pvalue(t, df, alternative)
    r = np.array(r, copy=True)
    p = np.array(p, copy=True)
    for i in range(r.shape[0]):
        r[i, i] = 1.0
        p[i, i] = 0.0
    return SignificanceResult(r, p)


def linregress(x, y=None, alternative="two-sided"):
    _check_alternative(alternative)
    if y is None:
        x = _float_array(x)
        if x.ndim != 2 or x.shape[1] != 2:
            raise ValueError("If only `x` is given as input, it has to be of shape (N, 2); provided shape was %s."
                             % (x.shape,))
        x, y = x[:, 0], x[:, 1]
    else:
        x = _float_array(x)
        y = _float_array(y)
    n = x.shape[0]
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        mx = _mean(x)
        my = _mean(y)
        dx = x - mx
        dy = y - my
        sxx = np.sum(dx * dx)
        syy = np.sum(dy * dy)
        sxy = np.sum(dx * dy)
        slope = sxy / sxx
        intercept = my - slope * mx
        r = sxy / np.float64(math.sqrt(sxx * syy))
        r = min(max(r, np.float64(-1.0)), np.float64(1.0))
        df = n - 2
        t = r * np.float64(math.sqrt(df / (1 - r * r)))
        p = float(_scalarize(_t_pvalue(t, df, alternative)))
        residual = y - (intercept + slope * x)
        stderr = np.float64(math.sqrt(np.sum(residual * residual) / np.float64(df))) / np.float64(math.sqrt(sxx))
        intercept_stderr = stderr * np.float64(math.sqrt(np.sum(x * x) / n))
    return LinregressResult(slope, intercept, r, p, stderr, intercept_stderr=intercept_stderr)


def _ttest_result(t, p, df):
    t = np.asarray(t)
    df = np.broadcast_to(np.asarray(df, dtype=float), t.shape)
    return TtestResult(_scalarize(t), _scalarize(p), df=_scalarize(np.array(df, copy=True)))


def _one_sample(a, popmean, axis, alternative):
    _check_alternative(alternative)
    n = a.shape[axis]
    with np.errstate(invalid="ignore", divide="ignore"):
        se = _std(a, axis, ddof=1) / math.sqrt(n)
        t = (_mean(a, axis) - popmean) / se
        df = n - 1
        p = _t_pvalue(t, df, alternative)
    return _ttest_result(t, p, df)


def ttest_1samp(a, popmean, axis=0, alternative="two-sided"):
    a, axis = _flat_axis(_float_array(a), axis)
    return _one_sample(a, _float_array(popmean), axis, alternative)


def ttest_rel(a, b, axis=0, alternative="two-sided"):
    a = _float_array(a)
    b = _float_array(b)
    d, axis = _flat_axis(a - b, axis)
    return _one_sample(d, 0.0, axis, alternative)


def _to_last(a, axis):
    axis = np._normalize_axis_index(axis, a.ndim)
    return np.transpose(a, [i for i in range(a.ndim) if i != axis] + [axis])


def _trimmed(a, axis, trim):
    """The trimmed mean, the scaled Winsorized variance and the kept count of one sample."""
    a = _to_last(a, axis)
    n = a.shape[-1]
    g = int(math.floor(n * trim))
    ordered = np.sort(a, axis=-1)
    mean = _mean(ordered[..., g:n - g], -1)
    if g > 0:
        winsorized = np.minimum(np.maximum(a, ordered[..., g:g + 1]), ordered[..., n - 1 - g:n - g])
    else:
        winsorized = a
    h = n - 2 * g
    d = (n - 1) * _var(winsorized, -1, ddof=1) / (h * (h - 1))
    return mean, d, h


def ttest_ind(a, b, axis=0, equal_var=True, alternative="two-sided", trim=0):
    _check_alternative(alternative)
    a = _float_array(a)
    b = _float_array(b)
    if axis is None:
        a, b, axis = a.ravel(), b.ravel(), 0
    if not 0 <= trim < 0.5:
        raise ValueError("Trimming percentage should be 0 <= `trim` < .5.")
    with np.errstate(invalid="ignore", divide="ignore"):
        if trim > 0:
            ma, da, ha = _trimmed(a, axis, trim)
            mb, db, hb = _trimmed(b, axis, trim)
            se = np.sqrt(da + db)
            diff = ma - mb
            df = ha + hb - 2
        else:
            na = a.shape[axis]
            nb = b.shape[axis]
            va = _var(a, axis, ddof=1)
            vb = _var(b, axis, ddof=1)
            diff = _mean(a, axis) - _mean(b, axis)
            if equal_var:
                df = na + nb - 2
                pooled = ((na - 1) * va + (nb - 1) * vb) / df
                se = np.sqrt(pooled * (1.0 / na + 1.0 / nb))
            else:
                qa = va / na
                qb = vb / nb
                se2 = qa + qb
                df = se2 * se2 / (qa * qa / (na - 1) + qb * qb / (nb - 1))
                se = np.sqrt(se2)
        t = diff / se
        p = _t_pvalue(t, df, alternative)
    return _ttest_result(t, p, df)


def chisquare(f_obs, f_exp=None, ddof=0, axis=0):
    observed = _float_array(f_obs)
    observed, axis = _flat_axis(observed, axis)
    axis = np._normalize_axis_index(axis, observed.ndim)
    if f_exp is None:
        expected = np.broadcast_to(_mean(observed, axis, keepdims=True), observed.shape)
    else:
        expected = np.broadcast_to(_float_array(f_exp), observed.shape)
        sum_obs = np.sum(observed, axis=axis)
        sum_exp = np.sum(expected, axis=axis)
        if not bool(np.all(np.abs(sum_obs - sum_exp) <= 1e-8 + 1e-8 * np.abs(sum_exp))):
            raise ValueError("For each axis slice, the sum of the observed frequencies must agree with the "
                             "sum of the expected frequencies to a relative tolerance of 1e-8.")
    with np.errstate(invalid="ignore", divide="ignore"):
        diff = observed - expected
        statistic = np.sum(diff * diff / expected, axis=axis)
        df = observed.shape[axis] - 1 - ddof
        p = special.gammaincc(df / 2, statistic / 2)
    return SignificanceResult(_scalarize(statistic), _scalarize(p))


def chi2_contingency(observed, correction=True, lambda_=None, method=None):
    if method is not None:
        raise NotImplementedError("chi2_contingency(..., method=...) is not supported by tarnwick's SciPy")
    observed = _float_array(observed)
    total = np.sum(observed)
    ndim = observed.ndim
    if total == 0:
        expected = np.zeros(observed.shape)
    else:
        expected = np.ones([1] * ndim)
        for k in range(ndim):
            others = tuple(i for i in range(ndim) if i != k)
            expected = expected * np.sum(observed, axis=others, keepdims=True)
        expected = expected / total ** (ndim - 1)
    zeros = np.nonzero(expected == 0)
    if zeros and zeros[0].shape[0] > 0:
        index = tuple(int(ix[0]) for ix in zeros)
        raise ValueError("The internally computed table of expected frequencies has a zero element at %s."
                         % (index,))
    dof = observed.size - sum(observed.shape) + ndim - 1
    if dof == 0:
        return Chi2ContingencyResult(0.0, 1.0, 0, expected)
    diff = observed - expected
    if dof == 1 and correction:
        diff = np.sign(diff) * np.maximum(np.abs(diff) - 0.5, 0.0)
    statistic = float(np.sum(diff * diff / expected))
    pvalue = float(special.gammaincc(dof / 2, statistic / 2))
    return Chi2ContingencyResult(statistic, pvalue, dof, expected)
