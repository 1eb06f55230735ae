"""The distribution objects of scipy.stats: norm, t, chi2, f, uniform and expon (continuous, with
loc and scale) and binom and poisson (discrete, with loc). Each class gives the standard form's
closed-form hooks over scipy.special; a shared base applies loc, scale, the parameter checks and
the support. Also the Student t, chi-square and F tail functions the tests use."""

import numpy as np

from scipy import special
from scipy.stats._describe import _scalarize

__all__ = ["norm", "t", "chi2", "f", "uniform", "expon", "binom", "poisson"]


def _f64(x):
    return np.asarray(x, dtype=np.float64)


def _clip01(q):
    return np.minimum(np.maximum(q, 0.0), 1.0)


def _broadcast(*arrays):
    arrays = [_f64(a) for a in arrays]
    shape = np.broadcast_shapes(*(a.shape for a in arrays))
    return [np.array(np.broadcast_to(a, shape), copy=True) for a in arrays]


def _t_cdf(t, df):
    t = _f64(t)
    df = _f64(df)
    x = df / (df + t * t)
    h = special.betainc(df / 2, 0.5, x)
    return np.where(t >= 0, 1 - h / 2, h / 2)


def _t_ppf(p, df):
    p = _f64(p)
    df = _f64(df)
    target = np.where(p < 0.5, 2 * p, 2 * (1 - p))
    x = special.betaincinv(df / 2, 0.5, target)
    magnitude = np.sqrt(df * (1 - x) / x)
    return np.where(p < 0.5, -magnitude, magnitude)


def _chi2_cdf(x, df):
    return special.gammainc(_f64(df) / 2, _f64(x) / 2)


def _chi2_ppf(q, df):
    return 2 * special.gammainccinv(_f64(df) / 2, 1 - _f64(q))


def _f_cdf(x, dfn, dfd):
    x = _f64(x)
    dfn = _f64(dfn)
    dfd = _f64(dfd)
    z = dfn * x / (dfn * x + dfd)
    return special.betainc(dfn / 2, dfd / 2, z)


def _f_ppf(q, dfn, dfd):
    dfn = _f64(dfn)
    dfd = _f64(dfd)
    z = special.betaincinv(dfn / 2, dfd / 2, _f64(q))
    return dfd * z / (dfn * (1 - z))


def _integer_search(cdf, q, lo, hi):
    """The smallest integer k in [lo, hi] with cdf(k) >= q, bisecting every position at once."""
    lo, hi, q = _broadcast(lo, hi, q)
    for _ in range(64):
        active = lo < hi
        if not bool(np.any(active)):
            break
        mid = np.floor((lo + hi) / 2)
        below = active & (cdf(mid) < q)
        hi = np.where(active & ~below, mid, hi)
        lo = np.where(below, mid + 1, lo)
    return lo


def _poisson_upper_bound(mu, q):
    mu = _f64(mu)
    hi = np.maximum(np.ceil(mu + 10 * np.sqrt(mu + 1) + 10), 1.0)
    for _ in range(64):
        need = special.gammaincc(hi + 1, mu) < q
        if not bool(np.any(need)):
            break
        hi = np.where(need, hi * 2, hi)
    return hi


class _Frozen:
    """A distribution with its parameters fixed: each method forwards with the stored arguments."""

    _METHODS = ()

    def __init__(self, dist, args, kwds):
        self.dist = dist
        self.args = args
        self.kwds = kwds
        for name in self._METHODS:
            setattr(self, name, self._forward(getattr(dist, name)))

    def _forward(self, method):
        def call(*args, **kwds):
            merged = dict(self.kwds)
            merged.update(kwds)
            return method(*args, *self.args, **merged)
        return call


class _FrozenContinuous(_Frozen):
    _METHODS = ("pdf", "logpdf", "cdf", "logcdf", "sf", "logsf", "ppf", "isf", "mean", "var", "std", "median",
                "interval", "rvs")


class _FrozenDiscrete(_Frozen):
    _METHODS = ("pmf", "logpmf", "cdf", "logcdf", "sf", "logsf", "ppf", "isf", "mean", "var", "std", "median",
                "interval", "rvs")


class _Distribution:
    _nonshape = ("loc", "scale")

    def __repr__(self):
        return "<scipy.stats._distributions.%s object>" % type(self).__name__

    def _argcheck(self, *shapes):
        valid = np.asarray(True)
        for shape in shapes:
            valid = valid & (_f64(shape) > 0)
        return valid

    def _bind(self, args, kwds):
        n = self.numargs
        if len(args) < n:
            raise TypeError("%s() missing required shape parameter(s)" % self.name)
        shapes = tuple(args[:n])
        rest = args[n:]
        names = self._nonshape
        if len(rest) > len(names):
            raise TypeError("%s() takes at most %d positional arguments" % (self.name, n + len(names)))
        kwds = dict(kwds)
        values = []
        for i, name in enumerate(names):
            default = 0.0 if name == "loc" else 1.0
            if i < len(rest):
                if name in kwds:
                    raise TypeError("%s() got multiple values for argument '%s'" % (self.name, name))
                values.append(rest[i])
            else:
                values.append(kwds.pop(name, default))
        if kwds:
            raise TypeError("%s() got an unexpected keyword argument %r" % (self.name, next(iter(kwds))))
        return (shapes,) + tuple(float(v) for v in values)

    def logcdf(self, x, *args, **kwds):
        with np.errstate(divide="ignore"):
            return _scalarize(np.log(self.cdf(x, *args, **kwds)))

    def sf(self, x, *args, **kwds):
        return _scalarize(1.0 - _f64(self.cdf(x, *args, **kwds)))

    def logsf(self, x, *args, **kwds):
        with np.errstate(divide="ignore"):
            return _scalarize(np.log(self.sf(x, *args, **kwds)))

    def isf(self, q, *args, **kwds):
        return self.ppf(1 - _f64(q), *args, **kwds)

    def std(self, *args, **kwds):
        with np.errstate(invalid="ignore"):
            return _scalarize(np.sqrt(self.var(*args, **kwds)))

    def median(self, *args, **kwds):
        return self.ppf(0.5, *args, **kwds)

    def interval(self, confidence, *args, **kwds):
        alpha = (1 - _f64(confidence)) / 2
        return self.ppf(alpha, *args, **kwds), self.ppf(1 - alpha, *args, **kwds)


class _ContinuousDistribution(_Distribution):
    def __init__(self, name, numargs=0, a=-np.inf, b=np.inf):
        self.name = name
        self.numargs = numargs
        self.a = a
        self.b = b

    def __call__(self, *args, **kwds):
        return _FrozenContinuous(self, args, kwds)

    def _get_support(self, *shapes):
        return self.a, self.b

    def _prepare(self, args, kwds):
        shapes, loc, scale = self._bind(args, kwds)
        shapes = tuple(_f64(s) for s in shapes)
        valid = self._argcheck(*shapes) & (scale > 0)
        return shapes, loc, scale, valid

    def pdf(self, x, *args, **kwds):
        shapes, loc, scale, valid = self._prepare(args, kwds)
        x = _f64(x)
        with np.errstate(all="ignore"):
            s = scale if scale > 0 else 1.0
            xs = (x - loc) / s
            a, b = self._get_support(*shapes)
            values = np.where((a <= xs) & (xs <= b), self._pdf(xs, *shapes) / s, 0.0)
            values = np.where(valid & ~np.isnan(x), values, np.nan)
        return _scalarize(values)

    def logpdf(self, x, *args, **kwds):
        with np.errstate(divide="ignore"):
            return _scalarize(np.log(self.pdf(x, *args, **kwds)))

    def cdf(self, x, *args, **kwds):
        shapes, loc, scale, valid = self._prepare(args, kwds)
        x = _f64(x)
        with np.errstate(all="ignore"):
            s = scale if scale > 0 else 1.0
            xs = (x - loc) / s
            a, b = self._get_support(*shapes)
            values = np.where(xs > b, 1.0, np.where(xs < a, 0.0, self._cdf(xs, *shapes)))
            values = np.where(valid & ~np.isnan(x), values, np.nan)
        return _scalarize(values)

    def ppf(self, q, *args, **kwds):
        shapes, loc, scale, valid = self._prepare(args, kwds)
        q = _f64(q)
        with np.errstate(all="ignore"):
            valid = valid & (q >= 0) & (q <= 1)
            a, b = self._get_support(*shapes)
            core = np.where(q <= 0, a, np.where(q >= 1, b, self._ppf(_clip01(q), *shapes)))
            values = np.where(valid, loc + scale * core, np.nan)
        return _scalarize(values)

    def mean(self, *args, **kwds):
        shapes, loc, scale, valid = self._prepare(args, kwds)
        with np.errstate(all="ignore"):
            return _scalarize(np.where(valid, loc + scale * self._mean(*shapes), np.nan))

    def var(self, *args, **kwds):
        shapes, loc, scale, valid = self._prepare(args, kwds)
        with np.errstate(all="ignore"):
            return _scalarize(np.where(valid, scale * scale * self._var(*shapes), np.nan))

    def rvs(self, *args, size=None, random_state=None, **kwds):
        shapes, loc, scale = self._bind(args, kwds)
        rng = np.random.default_rng(random_state)
        return loc + scale * self._rvs(rng, size, *shapes)


class _DiscreteDistribution(_Distribution):
    _nonshape = ("loc",)

    def __init__(self, name, numargs, a=0.0, b=np.inf):
        self.name = name
        self.numargs = numargs
        self._a = a
        self._b = b

    def __call__(self, *args, **kwds):
        return _FrozenDiscrete(self, args, kwds)

    def _get_support(self, *shapes):
        return self._a, self._b

    def _prepare(self, args, kwds):
        shapes, loc = self._bind(args, kwds)
        shapes = tuple(_f64(s) for s in shapes)
        return shapes, loc, self._argcheck(*shapes)

    def pmf(self, k, *args, **kwds):
        shapes, loc, valid = self._prepare(args, kwds)
        k = _f64(k)
        with np.errstate(all="ignore"):
            ks = k - loc
            a, b = self._get_support(*shapes)
            inside = (a <= ks) & (ks <= b) & (ks == np.floor(ks))
            values = np.where(inside, self._pmf(ks, *shapes), 0.0)
            values = np.where(valid & ~np.isnan(k), values, np.nan)
        return _scalarize(values)

    def logpmf(self, k, *args, **kwds):
        with np.errstate(divide="ignore"):
            return _scalarize(np.log(self.pmf(k, *args, **kwds)))

    def cdf(self, k, *args, **kwds):
        shapes, loc, valid = self._prepare(args, kwds)
        k = _f64(k)
        with np.errstate(all="ignore"):
            ks = np.floor(k - loc)
            a, b = self._get_support(*shapes)
            values = np.where(ks > b, 1.0, np.where(ks < a, 0.0, self._cdf(ks, *shapes)))
            values = np.where(valid & ~np.isnan(k), values, np.nan)
        return _scalarize(values)

    def ppf(self, q, *args, **kwds):
        shapes, loc, valid = self._prepare(args, kwds)
        q = _f64(q)
        with np.errstate(all="ignore"):
            valid = valid & (q >= 0) & (q <= 1)
            a, b = self._get_support(*shapes)
            core = np.where(q <= 0, a, np.where(q >= 1, b, self._ppf(_clip01(q), *shapes)))
            values = np.where(valid, loc + core, np.nan)
        return _scalarize(values)

    def mean(self, *args, **kwds):
        shapes, loc, valid = self._prepare(args, kwds)
        with np.errstate(all="ignore"):
            return _scalarize(np.where(valid, loc + self._mean(*shapes), np.nan))

    def var(self, *args, **kwds):
        shapes, loc, valid = self._prepare(args, kwds)
        with np.errstate(all="ignore"):
            return _scalarize(np.where(valid, self._var(*shapes), np.nan))

    def rvs(self, *args, size=None, random_state=None, **kwds):
        shapes, loc = self._bind(args, kwds)
        rng = np.random.default_rng(random_state)
        values = self._rvs(rng, size, *shapes)
        shift = int(loc) if float(loc).is_integer() else loc
        return _scalarize(values + shift)


class _Norm(_ContinuousDistribution):
    def _pdf(self, x):
        return np.exp(-x * x / 2) / np.sqrt(2 * np.pi)

    def _cdf(self, x):
        return special.ndtr(x)

    def _ppf(self, q):
        return special.ndtri(q)

    def _mean(self):
        return 0.0

    def _var(self):
        return 1.0

    def _rvs(self, rng, size):
        return rng.standard_normal(size=size)


class _T(_ContinuousDistribution):
    def _pdf(self, x, df):
        return np.exp(-(df + 1) / 2 * np.log1p(x * x / df) - np.log(df) / 2 - special.betaln(0.5, df / 2))

    def _cdf(self, x, df):
        return _t_cdf(x, df)

    def _ppf(self, q, df):
        return _t_ppf(q, df)

    def _mean(self, df):
        return np.where(df > 1, 0.0, np.nan)

    def _var(self, df):
        return np.where(df > 2, df / (df - 2), np.where(df > 1, np.inf, np.nan))

    def _rvs(self, rng, size, df):
        return rng.standard_t(df, size=size)


class _Chi2(_ContinuousDistribution):
    def _pdf(self, x, df):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.exp(special.xlogy(df / 2 - 1, x) - x / 2 - (df / 2) * np.log(2) - special.gammaln(df / 2))

    def _cdf(self, x, df):
        return _chi2_cdf(x, df)

    def _ppf(self, q, df):
        return _chi2_ppf(q, df)

    def _mean(self, df):
        return df

    def _var(self, df):
        return 2 * df

    def _rvs(self, rng, size, df):
        return rng.chisquare(df, size=size)


class _F(_ContinuousDistribution):
    def _pdf(self, x, dfn, dfd):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.exp((dfn / 2) * np.log(dfn) + (dfd / 2) * np.log(dfd) + special.xlogy(dfn / 2 - 1, x)
                          - ((dfn + dfd) / 2) * np.log(dfd + dfn * x) - special.betaln(dfn / 2, dfd / 2))

    def _cdf(self, x, dfn, dfd):
        return _f_cdf(x, dfn, dfd)

    def _ppf(self, q, dfn, dfd):
        return _f_ppf(q, dfn, dfd)

    def _mean(self, dfn, dfd):
        return np.where(dfd > 2, dfd / (dfd - 2), np.nan)

    def _var(self, dfn, dfd):
        return np.where(dfd > 4, 2 * dfd * dfd * (dfn + dfd - 2) / (dfn * (dfd - 2) ** 2 * (dfd - 4)), np.nan)

    def _rvs(self, rng, size, dfn, dfd):
        return rng.f(dfn, dfd, size=size)


class _Uniform(_ContinuousDistribution):
    def _pdf(self, x):
        return np.ones(np.asarray(x).shape)

    def _cdf(self, x):
        return x

    def _ppf(self, q):
        return q

    def _mean(self):
        return 0.5

    def _var(self):
        return 1 / 12

    def _rvs(self, rng, size):
        return rng.random(size=size)


class _Expon(_ContinuousDistribution):
    def _pdf(self, x):
        return np.exp(-x)

    def _cdf(self, x):
        return -np.expm1(-x)

    def _ppf(self, q):
        return -np.log1p(-q)

    def _mean(self):
        return 1.0

    def _var(self):
        return 1.0

    def _rvs(self, rng, size):
        return rng.standard_exponential(size=size)


class _Binom(_DiscreteDistribution):
    def _get_support(self, n, p):
        return 0.0, n

    def _pmf(self, k, n, p):
        with np.errstate(divide="ignore"):
            return np.exp(special.gammaln(n + 1) - special.gammaln(k + 1) - special.gammaln(n - k + 1)
                          + special.xlogy(k, p) + special.xlogy(n - k, 1 - p))

    def _cdf(self, k, n, p):
        return np.where(k >= n, 1.0, special.betaincc(k + 1, n - k, p))

    def _ppf(self, q, n, p):
        n, p, q = _broadcast(n, p, q)
        return _integer_search(lambda k: self._cdf(k, n, p), q, 0.0, n)

    def _mean(self, n, p):
        return n * p

    def _var(self, n, p):
        return n * p * (1 - p)

    def _rvs(self, rng, size, n, p):
        return rng.binomial(n, p, size=size)


class _Poisson(_DiscreteDistribution):
    def _pmf(self, k, mu):
        with np.errstate(divide="ignore"):
            return np.exp(special.xlogy(k, mu) - mu - special.gammaln(k + 1))

    def _cdf(self, k, mu):
        return special.gammaincc(np.floor(k) + 1, mu)

    def _ppf(self, q, mu):
        mu, q = _broadcast(mu, q)
        return _integer_search(lambda k: self._cdf(k, mu), q, 0.0, _poisson_upper_bound(mu, q))

    def _mean(self, mu):
        return mu

    def _var(self, mu):
        return mu

    def _rvs(self, rng, size, mu):
        return rng.poisson(mu, size=size)


norm = _Norm("norm")
t = _T("t", numargs=1)
chi2 = _Chi2("chi2", numargs=1, a=0.0)
f = _F("f", numargs=2, a=0.0)
uniform = _Uniform("uniform", a=0.0, b=1.0)
expon = _Expon("expon", a=0.0)
binom = _Binom("binom", numargs=2)
poisson = _Poisson("poisson", numargs=1)
