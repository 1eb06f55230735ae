"""Capability-free descriptive statistics over ordinary Python iterables. Sums are exact
(rational) and converted back to the type of the data: ints stay ints where the result is
integral, floats give floats, Fractions give Fractions."""

import math
from fractions import Fraction

__all__ = ['StatisticsError', 'fmean', 'geometric_mean', 'harmonic_mean', 'mean', 'median',
           'median_grouped', 'median_high', 'median_low', 'mode', 'multimode', 'pstdev', 'pvariance',
           'quantiles', 'stdev', 'variance', 'correlation', 'covariance', 'linear_regression']


class StatisticsError(ValueError):
    pass


def _ratio(x):
    """(numerator, denominator) of a finite number; None for an infinity or a NaN."""
    if isinstance(x, int):
        return int(x), 1
    if isinstance(x, Fraction):
        return x.numerator, x.denominator
    if isinstance(x, float):
        if x != x or x in (math.inf, -math.inf):
            return None
        return x.as_integer_ratio()
    if hasattr(x, 'as_integer_ratio'):
        return x.as_integer_ratio()
    raise TypeError("can't convert type '%s' to numerator/denominator" % type(x).__name__)


def _exact(x):
    r = _ratio(x)
    return None if r is None else Fraction(*r)


def _partial_sums(data, squares=False):
    """(types, count, exact sum, exact sum of squares or None, non-finite sum or None). Numerators
    are added per denominator, so floats (few power-of-two denominators) need no fractions."""
    sums = {}
    squared = {} if squares else None
    special = None
    count = 0
    types = set()
    for x in data:
        count += 1
        types.add(type(x))
        r = _ratio(x)
        if r is None:
            special = x if special is None else special + x
            continue
        n, d = r
        sums[d] = sums.get(d, 0) + n
        if squares:
            dd = d * d
            squared[dd] = squared.get(dd, 0) + n * n
    total = sum((Fraction(n, d) for d, n in sums.items()), Fraction(0))
    total2 = sum((Fraction(n, d) for d, n in squared.items()), Fraction(0)) if squares else None
    return types, count, total, total2, special


def _result_type(types):
    """int < Fraction < float < anything else; mixing two other types is an error."""
    T = int
    for t in types:
        if t is bool:
            t = int
        if t is T:
            continue
        if T is int:
            T = t
        elif t is int:
            continue
        elif issubclass(t, T):
            T = t
        elif issubclass(T, t):
            continue
        elif {T, t} <= {Fraction, float}:
            T = float
        else:
            raise TypeError("can't convert type '%s' to numerator/denominator" % t.__name__)
    return T


def _sum(data):
    """(type, exact total or a non-finite float, count)."""
    types, count, total, _, special = _partial_sums(data)
    T = _result_type(types)
    if special is not None:
        return T, special, count
    return T, total, count


def _convert(value, T):
    if isinstance(value, float) and not isinstance(value, bool):
        return value
    if T is int:
        if value.denominator == 1:
            return value.numerator
        T = float
    if T is float:
        return value.numerator / value.denominator
    if T is Fraction:
        return value
    try:
        return T(value)
    except TypeError:
        return T(value.numerator) / T(value.denominator)


def mean(data):
    """Arithmetic mean."""
    data = list(data)
    T, total, n = _sum(data)
    if n < 1:
        raise StatisticsError('mean requires at least one data point')
    if isinstance(total, float):
        return total / n
    return _convert(total / n, T)


def fmean(data, weights=None):
    """Mean as a float, computed quickly."""
    if weights is None:
        data = list(data)
        n = len(data)
        if n == 0:
            raise StatisticsError('fmean requires at least one data point')
        return math.fsum(data) / n
    data = list(data)
    weights = list(weights)
    if len(weights) != len(data):
        raise StatisticsError('data and weights must be the same length')
    total = math.fsum(weights)
    if not total:
        raise StatisticsError('sum of weights must be non-zero')
    return math.fsum(x * w for x, w in zip(data, weights)) / total


def geometric_mean(data):
    data = list(data)
    if not data:
        raise StatisticsError('geometric_mean requires at least one data point')
    if any(x <= 0 for x in data):
        if any(x < 0 for x in data):
            raise StatisticsError('geometric mean requires a non-empty dataset containing positive numbers')
        return 0.0
    return math.exp(fmean([math.log(x) for x in data]))


def harmonic_mean(data, weights=None):
    data = list(data)
    if not data:
        raise StatisticsError('harmonic_mean requires at least one data point')
    if len(data) == 1 and weights is None:
        # A single value is its own harmonic mean, in its own type.
        if data[0] < 0:
            raise StatisticsError('harmonic mean does not support negative values')
        return data[0]
    if weights is None:
        weights = [1] * len(data)
    else:
        weights = list(weights)
        if len(weights) != len(data):
            raise StatisticsError('Number of weights does not match data size')
    for x in data:
        if x < 0:
            raise StatisticsError('harmonic mean does not support negative values')
    if any(x == 0 for x in data):
        return 0
    # Each reciprocal is computed in the data's own arithmetic (so 1 / 3 is a float); only the sum
    # of the reciprocals is exact, and the result takes their type.
    T, total, n = _sum(w / x for x, w in zip(data, weights))
    wsum = _sum(weights)[1]
    if total <= 0:
        raise StatisticsError('Weighted sum must be positive')
    return _convert(Fraction(wsum) / Fraction(total), T)


def median(data):
    """Middle value (the mean of the two middle values for an even count)."""
    data = sorted(data)
    n = len(data)
    if n == 0:
        raise StatisticsError('no median for empty data')
    if n % 2 == 1:
        return data[n // 2]
    i = n // 2
    return (data[i - 1] + data[i]) / 2


def median_low(data):
    data = sorted(data)
    n = len(data)
    if n == 0:
        raise StatisticsError('no median for empty data')
    if n % 2 == 1:
        return data[n // 2]
    return data[n // 2 - 1]


def median_high(data):
    data = sorted(data)
    n = len(data)
    if n == 0:
        raise StatisticsError('no median for empty data')
    return data[n // 2]


def median_grouped(data, interval=1.0):
    data = sorted(data)
    n = len(data)
    if not n:
        raise StatisticsError('no median for empty data')
    x = data[n // 2]
    lo = 0
    while lo < n and data[lo] < x:
        lo += 1
    hi = lo
    while hi < n and data[hi] == x:
        hi += 1
    # The class limits are floats whatever the type of the data.
    for obj in (x, interval):
        if isinstance(obj, (str, bytes)):
            raise TypeError('expected number but got %r' % (obj,))
    try:
        x = float(x)
        interval = float(interval)
    except ValueError:
        raise TypeError('Value cannot be converted to a float') from None
    L = x - interval / 2
    cf = lo
    f = hi - lo
    return L + interval * (n / 2 - cf) / f


def _counts(data):
    counts = {}
    for x in data:
        counts[x] = counts.get(x, 0) + 1
    return counts


def mode(data):
    """The most common value (the first one met among equally common values)."""
    counts = _counts(data)
    if not counts:
        raise StatisticsError('no mode for empty data')
    best = max(counts.values())
    for value, c in counts.items():
        if c == best:
            return value


def multimode(data):
    """All the most common values, in the order first met."""
    counts = _counts(data)
    if not counts:
        return []
    best = max(counts.values())
    return [value for value, c in counts.items() if c == best]


def _ss(data, c=None):
    """(type, exact sum of squared deviations about the mean (or c), exact mean, count)."""
    if c is not None:
        # Deviations from a given centre are taken in the data's own arithmetic, then summed
        # exactly.
        T, ss, n = _sum((x - c) * (x - c) for x in data)
        return T, ss, _exact(c), n
    types, n, sx, sxx, special = _partial_sums(data, squares=True)
    T = _result_type(types)
    if n == 0:
        return T, Fraction(0), Fraction(0), 0
    if special is not None:
        return T, math.nan, special, n
    m = sx / n if c is None else _exact(c)
    # The sum of (x - m)**2, exactly: sxx - 2 m sx + n m**2.
    ss = sxx - 2 * m * sx + n * m * m
    return T, ss, m, n


def _sqrt_fraction(q):
    """The float nearest to the square root of a non-negative Fraction."""
    n, d = q.numerator, q.denominator
    if n == 0:
        return 0.0
    # Scale so that the integer root has at least 60 bits, then keep a sticky bit.
    k = max(0, 120 - n.bit_length() + d.bit_length())
    k += k & 1
    scaled = (n << k) // d
    r = math.isqrt(scaled)
    exact = r * r == scaled and (n << k) % d == 0
    if not exact:
        r = (r << 1) | 1
        k += 2
    return r / (1 << (k // 2))


def _decimal_sqrt_fraction(q):
    """The Decimal nearest to the square root of a non-negative Fraction, rounded to the
    current context's precision."""
    from decimal import Decimal, localcontext, ROUND_DOWN, ROUND_HALF_EVEN, ROUND_UP
    n, d = q.numerator, q.denominator
    if n == 0:
        return Decimal('0.0')
    root = (Decimal(n) / Decimal(d)).sqrt()
    rn, rd = root.as_integer_ratio()
    if rn * rn * d == n * rd * rd:
        return root
    with localcontext() as ctx:
        ctx.rounding = ROUND_HALF_EVEN
        # 10**k * n / d, k even, has at least 2 * (prec + 2) digits; its integer root then has
        # prec + 2 digits, and a last digit 1 stands for the inexact remainder.
        k = 2 * (ctx.prec + 3) - (n.bit_length() - d.bit_length()) * 30103 // 100000
        k += k & 1
        if k >= 0:
            scaled, rest = divmod(n * 10 ** k, d)
        else:
            scaled, rest = divmod(n, d * 10 ** -k)
        r = math.isqrt(scaled)
        if r * r != scaled or rest:
            exact = Decimal('%d1E%d' % (r, -(k // 2) - 1))
        else:
            exact = Decimal('%dE%d' % (r, -(k // 2)))
        nearest = +exact
        if nearest == root:
            return root
        # A root exactly half-way between two neighbours may be either of them.
        ctx.rounding = ROUND_DOWN
        below = +exact
        ctx.rounding = ROUND_UP
        above = +exact
        halfway = Fraction(*below.as_integer_ratio()) + Fraction(*above.as_integer_ratio())
        if halfway == 2 * Fraction(*exact.as_integer_ratio()) and root in (below, above):
            return root
        return nearest


def _sqrt_of(q, T):
    """The square root of a non-negative Fraction in the type of the data: a Decimal for Decimal
    data, else a float."""
    if T is not float and T is not int and T is not Fraction:
        from decimal import Decimal
        if issubclass(T, Decimal):
            return _decimal_sqrt_fraction(q)
    return _sqrt_fraction(q)


def variance(data, xbar=None):
    """Sample variance."""
    data = list(data)
    if len(data) < 2:
        raise StatisticsError('variance requires at least two data points')
    T, ss, m, n = _ss(data, xbar)
    if isinstance(ss, float):
        return ss
    return _convert(ss / (n - 1), T)


def pvariance(data, mu=None):
    """Population variance."""
    data = list(data)
    if len(data) < 1:
        raise StatisticsError('pvariance requires at least one data point')
    T, ss, m, n = _ss(data, mu)
    if isinstance(ss, float):
        return ss
    return _convert(ss / n, T)


def stdev(data, xbar=None):
    """Sample standard deviation."""
    data = list(data)
    if len(data) < 2:
        raise StatisticsError('stdev requires at least two data points')
    T, ss, m, n = _ss(data, xbar)
    if isinstance(ss, float):
        return ss
    return _sqrt_of(ss / (n - 1), T)


def pstdev(data, mu=None):
    """Population standard deviation."""
    data = list(data)
    if len(data) < 1:
        raise StatisticsError('pstdev requires at least one data point')
    T, ss, m, n = _ss(data, mu)
    if isinstance(ss, float):
        return ss
    return _sqrt_of(ss / n, T)


def quantiles(data, *, n=4, method='exclusive'):
    """The n - 1 cut points dividing the data into n intervals of equal probability."""
    if n < 1:
        raise StatisticsError('n must be at least 1')
    data = sorted(data)
    ld = len(data)
    if ld < 2:
        if ld == 1:
            return data * (n - 1)
        raise StatisticsError('must have at least one data point')
    if method == 'inclusive':
        m = ld - 1
        result = []
        for i in range(1, n):
            j, delta = divmod(i * m, n)
            interpolated = (data[j] * (n - delta) + data[j + 1] * delta) / n
            result.append(interpolated)
        return result
    if method == 'exclusive':
        m = ld + 1
        result = []
        for i in range(1, n):
            j = i * m // n
            j = 1 if j < 1 else ld - 1 if j > ld - 1 else j
            delta = i * m - j * n
            interpolated = (data[j - 1] * (n - delta) + data[j] * delta) / n
            result.append(interpolated)
        return result
    raise ValueError('Unknown method: %r' % (method,))


def covariance(x, y, /):
    n = len(x)
    if len(y) != n:
        raise StatisticsError('covariance requires that both inputs have same number of data points')
    if n < 2:
        raise StatisticsError('covariance requires at least two data points')
    xbar = fmean(x)
    ybar = fmean(y)
    sxy = math.fsum((xi - xbar) * (yi - ybar) for xi, yi in zip(x, y))
    return sxy / (n - 1)


def correlation(x, y, /, *, method='linear'):
    n = len(x)
    if len(y) != n:
        raise StatisticsError('correlation requires that both inputs have same number of data points')
    if n < 2:
        raise StatisticsError('correlation requires at least two data points')
    if method not in {'linear', 'ranked'}:
        raise ValueError('Unknown method: %r' % (method,))
    if method == 'ranked':
        x = _ranks(x)
        y = _ranks(y)
    xbar = fmean(x)
    ybar = fmean(y)
    sxy = math.fsum((xi - xbar) * (yi - ybar) for xi, yi in zip(x, y))
    sxx = math.fsum((d - xbar) ** 2.0 for d in x)
    syy = math.fsum((d - ybar) ** 2.0 for d in y)
    try:
        return sxy / math.sqrt(sxx * syy)
    except ZeroDivisionError:
        raise StatisticsError('at least one of the inputs is constant') from None


def _ranks(data):
    order = sorted(range(len(data)), key=lambda i: data[i])
    ranks = [0.0] * len(data)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and data[order[j + 1]] == data[order[i]]:
            j += 1
        r = (i + j) / 2 + 1
        for k in range(i, j + 1):
            ranks[order[k]] = r
        i = j + 1
    return ranks


class LinearRegression(tuple):
    __slots__ = ()

    def __new__(cls, slope, intercept):
        return tuple.__new__(cls, (slope, intercept))

    slope = property(lambda self: self[0])
    intercept = property(lambda self: self[1])

    def __repr__(self):
        return 'LinearRegression(slope=%r, intercept=%r)' % tuple(self)


def linear_regression(x, y, /, *, proportional=False):
    n = len(x)
    if len(y) != n:
        raise StatisticsError('linear regression requires that both inputs have same number of data points')
    if n < 2:
        raise StatisticsError('linear regression requires at least two data points')
    if not proportional:
        xbar = fmean(x)
        ybar = fmean(y)
        x = [xi - xbar for xi in x]
        y = [yi - ybar for yi in y]
    sxy = math.fsum(xi * yi for xi, yi in zip(x, y))
    sxx = math.fsum(xi * xi for xi in x)
    try:
        slope = sxy / sxx
    except ZeroDivisionError:
        raise StatisticsError('x is constant') from None
    intercept = 0.0 if proportional else ybar - slope * xbar
    return LinearRegression(slope=slope, intercept=intercept)
