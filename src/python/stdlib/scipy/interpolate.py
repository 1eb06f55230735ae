"""One-dimensional interpolation: piecewise polynomials, cubic splines, PCHIP and interp1d."""

import math
import operator

import numpy as np
from scipy.linalg import solve_banded

__all__ = ["CubicHermiteSpline", "CubicSpline", "PPoly", "PchipInterpolator", "interp1d", "pchip",
           "pchip_interpolate"]


# Array helpers.

def _float_or_complex(a):
    a = np.asarray(a)
    if a.dtype.kind == "c":
        return np.asarray(a, dtype=np.complex128)
    return np.asarray(a, dtype=np.float64)


def _place_points(result, point_dims, axis):
    """Move the leading point axes of `result` to position `axis` among the trailing value axes."""
    if axis == 0 or point_dims == result.ndim:
        return result
    trailing = list(range(point_dims, result.ndim))
    points = list(range(point_dims))
    return np.transpose(result, trailing[:axis] + points + trailing[axis:])


def _clip(a, lo, hi):
    return np.minimum(np.maximum(a, lo), hi)


def _differences(a):
    return a[1:] - a[:-1]


def _column(a, ndim):
    """A 1-D array shaped to broadcast against arrays of `ndim` dimensions along their first axis."""
    return a.reshape((-1,) + (1,) * (ndim - 1))


def _extrapolate_mode(extrapolate):
    if extrapolate is None:
        return True
    if isinstance(extrapolate, str) and extrapolate == "periodic":
        return "periodic"
    return bool(extrapolate)


# Piecewise polynomials.

class PPoly:
    """A piecewise polynomial in the local power basis, highest power first."""

    def __init__(self, c, x, extrapolate=None, axis=0):
        c = _float_or_complex(c)
        x = np.asarray(x, dtype=np.float64)
        axis = operator.index(axis)
        if c.ndim < 2:
            raise ValueError("Coefficients array must be at least 2-dimensional.")
        if not 0 <= axis <= c.ndim - 2:
            raise ValueError("axis=%s must be between 0 and %s" % (axis, c.ndim - 1))
        if axis != 0:
            order = [axis, axis + 1] + [i for i in range(c.ndim) if i not in (axis, axis + 1)]
            c = np.transpose(c, order)
        if x.ndim != 1:
            raise ValueError("x must be 1-dimensional")
        if x.size < 2:
            raise ValueError("at least 2 breakpoints are needed")
        if c.shape[0] == 0:
            raise ValueError("polynomial must be at least of order 0")
        if c.shape[1] != x.size - 1:
            raise ValueError("number of coefficients != len(x)-1")
        steps = _differences(x)
        if not (bool(np.all(steps > 0)) or bool(np.all(steps < 0))):
            raise ValueError("`x` must be strictly increasing or decreasing.")
        self.c = c
        self.x = x
        self.axis = axis
        self.extrapolate = _extrapolate_mode(extrapolate)

    @classmethod
    def construct_fast(cls, c, x, extrapolate=None, axis=0):
        self = object.__new__(cls)
        self.c = c
        self.x = x
        self.extrapolate = _extrapolate_mode(extrapolate)
        self.axis = axis
        return self

    def _intervals(self, points):
        breaks = self.x
        if breaks[-1] < breaks[0]:
            breaks = -breaks
            points = -points
        return _clip(np.searchsorted(breaks, points, side="right") - 1, 0, breaks.shape[0] - 2)

    @staticmethod
    def _power_sum(c, intervals, local, nu):
        """The nu-th derivative of each point's piece at its local offset (constant term first)."""
        k = c.shape[0] - 1
        pieces = np.take(c, intervals, axis=1)
        local = _column(local, pieces.ndim - 1)
        values = np.zeros(pieces.shape[1:], dtype=c.dtype)
        power = 1.0
        for m in range(k - nu, -1, -1):
            values = values + pieces[m] * power * math.perm(k - m, nu)
            power = power * local
        return values

    def __call__(self, x, nu=0, extrapolate=None):
        nu = int(nu)
        if nu < 0:
            raise ValueError("Order of derivative cannot be negative")
        mode = self.extrapolate if extrapolate is None else _extrapolate_mode(extrapolate)
        x = np.asarray(x)
        points = np.asarray(x, dtype=np.float64).reshape(-1)
        lo_end = min(float(self.x[0]), float(self.x[-1]))
        hi_end = max(float(self.x[0]), float(self.x[-1]))
        if mode == "periodic":
            start = float(self.x[0])
            points = start + (points - start) % (float(self.x[-1]) - start)
            mode = False
        intervals = self._intervals(points)
        values = self._power_sum(self.c, intervals, points - np.take(self.x, intervals), nu)
        if not mode:
            outside = _column(np.logical_or(points < lo_end, points > hi_end), values.ndim)
            values = np.where(outside, np.nan, values)
        values = values.reshape(tuple(x.shape) + tuple(self.c.shape[2:]))
        return _place_points(values, x.ndim, self.axis)

    def derivative(self, nu=1):
        if nu < 0:
            return self.antiderivative(-nu)
        k = self.c.shape[0] - 1
        if nu > k:
            c = np.zeros((1,) + tuple(self.c.shape[1:]), dtype=self.c.dtype)
        else:
            rows = [self.c[m] * math.perm(k - m, nu) for m in range(k + 1 - nu)]
            c = np.stack(rows)
        return self.construct_fast(c, self.x, self.extrapolate, self.axis)

    def antiderivative(self, nu=1):
        if nu <= 0:
            return self.derivative(-nu)
        c = self.c
        widths = _differences(self.x)
        for _ in range(nu):
            k = c.shape[0] - 1
            rows = [c[m] / (k + 1 - m) for m in range(k + 1)]
            rows.append(np.zeros(c.shape[1:], dtype=c.dtype))
            c = np.stack(rows)
            for i in range(1, c.shape[1]):
                end = self._power_sum(c[:, i - 1:i], np.zeros(1, dtype=np.intp), widths[i - 1:i], 0)
                c[-1, i] = end[0]
        mode = False if self.extrapolate == "periodic" else self.extrapolate
        return self.construct_fast(c, self.x, mode, self.axis)

    def integrate(self, a, b, extrapolate=None):
        mode = self.extrapolate if extrapolate is None else _extrapolate_mode(extrapolate)
        a = float(a)
        b = float(b)
        sign = 1.0
        if b < a:
            a, b = b, a
            sign = -1.0
        lo = min(float(self.x[0]), float(self.x[-1]))
        hi = max(float(self.x[0]), float(self.x[-1]))
        k = self.c.shape[0] - 1
        rows = [self.c[m] / (k + 1 - m) for m in range(k + 1)]
        rows.append(np.zeros(self.c.shape[1:], dtype=self.c.dtype))
        anti = np.stack(rows)
        if mode == "periodic":
            period = hi - lo
            cycles, rest = divmod(b - a, period)
            start = lo + (a - lo) % period
            end = start + rest
            total = cycles * self._definite(anti, lo, hi)
            if end > hi:
                total = total + self._definite(anti, start, hi) + self._definite(anti, lo, end - period)
            else:
                total = total + self._definite(anti, start, end)
        elif not mode and (a < lo or b > hi):
            total = np.full(self.c.shape[2:], np.nan)
        else:
            total = self._definite(anti, a, b)
        return np.asarray(sign * total)

    def _definite(self, anti, a, b):
        """The integral from a to b (a <= b) through the term-wise antiderivatives `anti`."""
        ends = self._intervals(np.array([a, b]))
        ia, ib = int(ends[0]), int(ends[1])
        total = np.zeros(anti.shape[2:], dtype=anti.dtype)
        x = self.x
        zero = np.zeros(1, dtype=np.intp)
        for i in range(min(ia, ib), max(ia, ib) + 1):
            left = float(x[i])
            piece_lo = min(left, float(x[i + 1]))
            piece_hi = max(left, float(x[i + 1]))
            covered_lo = a if i == ia else piece_lo
            covered_hi = b if i == ib else piece_hi
            piece = anti[:, i:i + 1]
            offsets = np.array([covered_hi - left, covered_lo - left])
            upper = self._power_sum(piece, zero, offsets[0:1], 0)[0]
            lower = self._power_sum(piece, zero, offsets[1:2], 0)[0]
            total = total + (upper - lower)
        return total


# Cubic splines.

def _spline_data(x, y, axis):
    x = np.asarray(x, dtype=np.float64)
    y = _float_or_complex(y)
    if y.ndim == 0:
        raise ValueError("`y` must be at least 1-dimensional.")
    axis = operator.index(axis) % y.ndim
    if x.ndim != 1:
        raise ValueError("`x` must be 1-dimensional.")
    if x.shape[0] < 2:
        raise ValueError("`x` must contain at least 2 elements.")
    if x.shape[0] != y.shape[axis]:
        raise ValueError("The length of `y` along `axis`=%s doesn't match the length of `x`" % (axis,))
    if not bool(np.all(np.isfinite(x))):
        raise ValueError("`x` must contain only finite values.")
    if not bool(np.all(np.isfinite(y))):
        raise ValueError("`y` must contain only finite values.")
    if bool(np.any(_differences(x) <= 0)):
        raise ValueError("`x` must be strictly increasing sequence.")
    return x, np.moveaxis(y, axis, 0), axis


def _hermite_coefficients(x, y, d):
    h = _column(_differences(x), y.ndim)
    s = _differences(y) / h
    excess = (d[:-1] + d[1:] - 2 * s) / h
    dtype = np.result_type(y, d)
    c = np.stack([excess / h, (s - d[:-1]) / h - excess, d[:-1], y[:-1]])
    return np.asarray(c, dtype=dtype)


class CubicHermiteSpline(PPoly):
    """The piecewise cubic with given values and first derivatives at the breakpoints."""

    def __init__(self, x, y, dydx, axis=0, extrapolate=None):
        x, y, axis = _spline_data(x, y, axis)
        dydx = _float_or_complex(dydx)
        if dydx.ndim != y.ndim:
            raise ValueError("The shapes of `y` and `dydx` must be identical.")
        dydx = np.moveaxis(dydx, axis, 0)
        if tuple(dydx.shape) != tuple(y.shape):
            raise ValueError("The shapes of `y` and `dydx` must be identical.")
        PPoly.__init__(self, _hermite_coefficients(x, y, dydx), x, extrapolate=extrapolate)
        self.axis = axis


def _end_condition(condition, sample_shape):
    if isinstance(condition, str):
        if condition == "not-a-knot":
            return condition
        if condition == "clamped":
            return 1, np.zeros(sample_shape)
        if condition == "natural":
            return 2, np.zeros(sample_shape)
        raise ValueError("bc_type=%s is not allowed." % (condition,))
    try:
        order, value = condition
    except (TypeError, ValueError):
        raise ValueError("A specified derivative value must be given in the form (order, value).") from None
    if order not in (1, 2):
        raise ValueError("The specified derivative order must be 1 or 2.")
    value = np.asarray(value)
    if tuple(value.shape) != tuple(sample_shape):
        raise ValueError("`deriv_value` shape %s is not the expected one %s." % (tuple(value.shape),
                                                                              tuple(sample_shape)))
    return order, value


def _solve_columns(l_and_u, ab, rhs):
    """Solve the banded system for every value column; complex right-hand sides as real and imaginary columns."""
    n = rhs.shape[0]
    flat = rhs.reshape(n, -1)
    if flat.dtype.kind == "c":
        width = flat.shape[1]
        stacked = np.concatenate([flat.real, flat.imag], axis=1)
        solved = solve_banded(l_and_u, ab, stacked, check_finite=False)
        solved = solved[:, :width] + 1j * solved[:, width:]
    else:
        solved = solve_banded(l_and_u, ab, flat, check_finite=False)
    return np.asarray(solved).reshape(rhs.shape)


class CubicSpline(CubicHermiteSpline):
    """The cubic spline with continuous second derivative and the given end conditions."""

    def __init__(self, x, y, axis=0, bc_type="not-a-knot", extrapolate=None):
        x, y, axis = _spline_data(x, y, axis)
        n = x.shape[0]
        sample_shape = tuple(y.shape[1:])
        periodic = False
        if isinstance(bc_type, str):
            if bc_type == "periodic":
                first = y[0]
                last = y[-1]
                if not bool(np.all(np.abs(first - last) <= 1e-15 + 1e-15 * np.abs(last))):
                    raise ValueError("The first and last `y` point along axis 0 must be identical (within machine "
                                     "precision) when bc_type='periodic'.")
                periodic = True
            else:
                start = end = _end_condition(bc_type, sample_shape)
        else:
            if len(bc_type) != 2:
                raise ValueError("`bc_type` must contain 2 elements to specify start and end conditions.")
            if any(isinstance(b, str) and b == "periodic" for b in bc_type):
                raise ValueError("'periodic' `bc_type` is defined for both curve ends and cannot be used with other "
                                 "boundary conditions.")
            start = _end_condition(bc_type[0], sample_shape)
            end = _end_condition(bc_type[1], sample_shape)
        if extrapolate is None and periodic:
            extrapolate = "periodic"
        h = _differences(x)
        s = _differences(y) / _column(h, y.ndim)
        if periodic:
            slopes = self._periodic_slopes(h, s)
        else:
            slopes = self._slopes(n, x, h, s, start, end)
        PPoly.__init__(self, _hermite_coefficients(x, y, slopes), x, extrapolate=extrapolate)
        self.axis = axis

    @staticmethod
    def _slopes(n, x, h, s, start, end):
        hs = h.tolist()
        if n == 2:
            if isinstance(start, str):
                start = (1, s[0])
            if isinstance(end, str):
                end = (1, s[0])
        if n == 3 and isinstance(start, str) and isinstance(end, str):
            curvature = (s[1] - s[0]) / float(x[2] - x[0])
            return np.stack([s[0] - curvature * hs[0], s[0] + curvature * hs[0], s[1] + curvature * hs[1]])
        # Interior row i: h_i d_{i-1} + 2 (h_{i-1} + h_i) d_i + h_{i-1} d_{i+1} = 3 (h_i s_{i-1} + h_{i-1} s_i).
        ab = np.zeros((3, n))
        ab[2, :n - 2] = h[1:]
        ab[1, 1:n - 1] = 2 * (h[:-1] + h[1:])
        ab[0, 2:] = h[:-1]
        hc = _column(h, s.ndim)
        interior = 3 * (hc[1:] * s[:-1] + hc[:-1] * s[1:])
        if isinstance(start, str):
            h0, h1 = hs[0], hs[1]
            ab[1, 0] = h1
            ab[0, 1] = h0 + h1
            first = ((3 * h0 + 2 * h1) * h1 * s[0] + h0 * h0 * s[1]) / (h0 + h1)
        elif start[0] == 1:
            ab[1, 0] = 1.0
            ab[0, 1] = 0.0
            first = s[0] * 0 + start[1]
        else:
            ab[1, 0] = 2.0
            ab[0, 1] = 1.0
            first = 3 * s[0] - start[1] * hs[0] / 2
        if isinstance(end, str):
            h_last, h_prev = hs[-1], hs[-2]
            ab[2, n - 2] = h_last + h_prev
            ab[1, n - 1] = h_prev
            last = ((3 * h_last + 2 * h_prev) * h_prev * s[-1] + h_last * h_last * s[-2]) / (h_last + h_prev)
        elif end[0] == 1:
            ab[1, n - 1] = 1.0
            ab[2, n - 2] = 0.0
            last = s[-1] * 0 + end[1]
        else:
            ab[2, n - 2] = 1.0
            ab[1, n - 1] = 2.0
            last = 3 * s[-1] + end[1] * hs[-1] / 2
        rhs = np.concatenate([np.asarray(first)[None], interior, np.asarray(last)[None]], axis=0)
        return _solve_columns((1, 1), ab, rhs)

    @staticmethod
    def _periodic_slopes(h, s):
        # Row i couples slopes i - 1, i and i + 1 with indices modulo m (the last slope repeats the first).
        m = h.shape[0]
        h_prev = np.concatenate([h[-1:], h[:-1]])
        s_prev = np.concatenate([s[-1:], s[:-1]], axis=0)
        rhs = 3 * (_column(h, s.ndim) * s_prev + _column(h_prev, s.ndim) * s)
        flat = rhs.reshape(m, -1)
        if m <= 2:
            hs = h.tolist()
            dense = np.zeros((m, m))
            for i in range(m):
                dense[i, (i - 1) % m] += hs[i]
                dense[i, i] += 2 * (hs[i - 1] + hs[i])
                dense[i, (i + 1) % m] += hs[i - 1]
            slopes = np.asarray(np.linalg.solve(dense, flat)).reshape(rhs.shape)
        else:
            # The corner entries are a rank-one update of the tridiagonal matrix (Sherman-Morrison).
            diagonal = 2 * (h_prev + h)
            top = float(h[0])
            bottom = float(h[-2])
            gamma = -float(diagonal[0])
            ab = np.zeros((3, m))
            ab[1] = diagonal
            ab[0, 1:] = h_prev[:-1]
            ab[2, :-1] = h[1:]
            ab[1, 0] = float(diagonal[0]) - gamma
            ab[1, m - 1] = float(diagonal[-1]) - bottom * top / gamma
            u = np.zeros(m)
            u[0] = gamma
            u[m - 1] = bottom
            width = flat.shape[1]
            solved = _solve_columns((1, 1), ab, np.concatenate([flat, np.asarray(u, dtype=flat.dtype)[:, None]],
                                                               axis=1))
            z = solved[:, :width]
            q = solved[:, width:]
            factor = (z[0] + z[-1] * top / gamma) / (1 + q[0] + q[-1] * top / gamma)
            slopes = (z - q * factor).reshape(rhs.shape)
        return np.concatenate([slopes, slopes[0:1]], axis=0)


class PchipInterpolator(CubicHermiteSpline):
    """The shape-preserving piecewise cubic Hermite interpolant (Fritsch-Carlson slopes)."""

    def __init__(self, x, y, axis=0, extrapolate=None):
        if np.asarray(y).dtype.kind == "c":
            raise ValueError("`PchipInterpolator` only works with real values for `y`. If you are trying to use "
                             "the real components of the passed array, use `np.real` on the array before passing "
                             "to `PchipInterpolator`.")
        x, y, axis = _spline_data(x, y, axis)
        slopes = self._slopes(x, y)
        PPoly.__init__(self, _hermite_coefficients(x, y, slopes), x, extrapolate=extrapolate)
        self.axis = axis

    @staticmethod
    def _end_slope(h0, h1, s0, s1):
        d = ((2 * h0 + h1) * s0 - h0 * s1) / (h0 + h1)
        d = np.where(np.sign(d) != np.sign(s0), 0.0, d)
        flip = np.logical_and(np.sign(s0) != np.sign(s1), np.abs(d) > np.abs(3 * s0))
        return np.where(flip, 3 * s0, d)

    @classmethod
    def _slopes(cls, x, y):
        h = _column(_differences(x), y.ndim)
        s = _differences(y) / h
        if x.shape[0] == 2:
            return np.stack([s[0], s[0]])
        h_left = h[:-1]
        h_right = h[1:]
        s_left = s[:-1]
        s_right = s[1:]
        w1 = 2 * h_right + h_left
        w2 = h_right + 2 * h_left
        flat = np.logical_or(np.sign(s_left) != np.sign(s_right), np.logical_or(s_left == 0, s_right == 0))
        with np.errstate(divide="ignore", invalid="ignore"):
            harmonic = (w1 + w2) / (w1 / s_left + w2 / s_right)
        interior = np.where(flat, 0.0, harmonic)
        first = cls._end_slope(h[0], h[1], s[0], s[1])
        last = cls._end_slope(h[-1], h[-2], s[-1], s[-2])
        return np.concatenate([first[None], interior, last[None]], axis=0)


pchip = PchipInterpolator


def pchip_interpolate(xi, yi, x, der=0, axis=0):
    """Evaluate the PCHIP interpolant (or its derivatives) of (xi, yi) at x."""
    spline = PchipInterpolator(xi, yi, axis=axis)
    if isinstance(der, (list, tuple)) or (isinstance(der, np.ndarray) and der.ndim > 0):
        return [spline.derivative(int(d))(x) for d in der]
    return spline.derivative(der)(x)


# interp1d.

_SPLINE_KINDS = {"zero": 0, "slinear": 1, "quadratic": 2, "cubic": 3}
_PLAIN_KINDS = ("linear", "nearest", "nearest-up", "previous", "next")


def _knots(x, p):
    n = x.shape[0]
    if p % 2 == 1:
        h = (p + 1) // 2
        interior = x[h:n - h]
    else:
        h = p // 2
        interior = (x[h:n - h - 1] + x[h + 1:n - h]) / 2.0
    return np.concatenate([np.full(p + 1, x[0]), interior, np.full(p + 1, x[-1])])


def _basis(knots, p, n, points):
    """The interval of each point and the p + 1 non-zero B-spline basis values there (de Boor's triangle)."""
    l = _clip(np.searchsorted(knots, points, side="right") - 1, p, n - 1)
    basis = [np.ones(points.shape[0])]
    left = [None] * (p + 1)
    right = [None] * (p + 1)
    for j in range(1, p + 1):
        left[j] = points - np.take(knots, l + 1 - j)
        right[j] = np.take(knots, l + j) - points
        saved = 0.0
        following = []
        for r in range(j):
            share = basis[r] / (right[r + 1] + left[j - r])
            following.append(saved + right[r + 1] * share)
            saved = left[j - r] * share
        following.append(saved)
        basis = following
    return l, basis


class interp1d:
    """Interpolate a one-dimensional function: call the instance at new points."""

    def __init__(self, x, y, kind="linear", axis=-1, copy=True, bounds_error=None, fill_value=np.nan,
                 assume_sorted=False):
        order = None
        if isinstance(kind, str):
            if kind in _SPLINE_KINDS:
                order = _SPLINE_KINDS[kind]
            elif kind not in _PLAIN_KINDS:
                raise NotImplementedError("%s is unsupported: Use fitpack routines for other types." % (kind,))
        else:
            order = operator.index(kind)
            if order < 0:
                raise ValueError("Expect non-negative k.")
            if order > 3:
                raise NotImplementedError("spline order %s is unsupported: tarnwick's SciPy supports interp1d kinds "
                                          "up to cubic (order 3)." % (order,))
            kind = {0: "zero", 1: "slinear", 2: "quadratic", 3: "cubic"}[order]
        x = np.array(x)
        y = _float_or_complex(y)
        if y.ndim == 0 or (x.ndim >= 1 and x.shape[0] != y.shape[axis % y.ndim]):
            raise ValueError("x and y arrays must be equal in length along interpolation axis.")
        if x.ndim != 1:
            raise ValueError("the x array must have exactly one dimension.")
        if x.shape[0] == 0:
            raise ValueError("x and y arrays must have at least 1 entry")
        axis = axis % y.ndim
        if not assume_sorted:
            index = np.argsort(x, kind="stable")
            x = np.take(x, index)
            y = np.take(y, index, axis=axis)
        self.copy = copy
        self.x = x
        self.y = y
        self.axis = axis
        self._kind = kind
        self._order = order
        self._values = np.moveaxis(y, axis, 0)
        value_shape = tuple(self._values.shape[1:])
        self._extrapolate = False
        if isinstance(fill_value, str) and fill_value == "extrapolate":
            if bounds_error:
                raise ValueError("Cannot extrapolate and raise at the same time.")
            self._extrapolate = True
            bounds_error = False
        elif isinstance(fill_value, tuple):
            raise NotImplementedError("fill_value=(below, above) is not supported by tarnwick's SciPy; pass one "
                                      "value used on both sides, or 'extrapolate'.")
        else:
            if bounds_error is None:
                bounds_error = True
            fill = np.asarray(fill_value)
            target = value_shape if value_shape else (1,)
            fits = fill.ndim <= len(target) and all(
                a == 1 or a == b for a, b in zip(reversed(fill.shape), reversed(target)))
            if not fits:
                raise ValueError("fill_value argument must be able to broadcast up to shape %s but had shape %s"
                                 % (target, tuple(fill.shape)))
        self.bounds_error = bounds_error
        self.fill_value = fill_value
        if order is not None and order >= 1:
            n = x.shape[0]
            if bool(np.any(_differences(np.asarray(x, dtype=np.float64)) == 0)):
                raise ValueError("Expect x to not have duplicates")
            if order == 1 and n == 1:
                raise ValueError("x and y arrays must have at least 2 entries")
            if n < order + 1:
                raise ValueError("The number of derivatives at boundaries does not match: expected %d, got 0+0"
                                 % (order + 1 - n,))
            self._build_spline(order)

    def _build_spline(self, p):
        xs = np.asarray(self.x, dtype=np.float64)
        n = xs.shape[0]
        values = self._values
        knots = _knots(xs, p)
        if p == 1:
            coefficients = values
        else:
            l, basis = _basis(knots, p, n, xs)
            # Row `row` holds basis value r in column first + r, at band row upper + row - column.
            rows = np.arange(n)
            first = l - p
            lower = int(np.max(rows - first))
            upper = int(np.max(first + p - rows))
            ab = np.zeros((lower + upper + 1, n))
            for r in range(p + 1):
                columns = first + r
                ab[upper + rows - columns, columns] = basis[r]
            coefficients = _solve_columns((lower, upper), ab, values)
        self._knots = knots
        self._coefficients = coefficients

    def _spline_values(self, points):
        p = self._order
        n = self._coefficients.shape[0]
        l, basis = _basis(self._knots, p, n, points)
        total = None
        for r in range(p + 1):
            term = _column(basis[r], self._coefficients.ndim) * np.take(self._coefficients, l - p + r, axis=0)
            total = term if total is None else total + term
        return total

    def _evaluate(self, points):
        x = np.asarray(self.x, dtype=np.float64)
        values = self._values
        n = x.shape[0]
        kind = self._kind
        order = self._order
        if order is not None and order >= 1:
            return self._spline_values(points)
        if kind == "linear":
            interp = getattr(np, "interp", None)
            if values.ndim == 1 and values.dtype.kind != "c" and not self._extrapolate and interp is not None:
                return np.asarray(interp(points, x, values), dtype=values.dtype)
            if n == 1:
                hit = _column(points == x[0], values.ndim)
                return np.where(hit, values[0:1], np.nan)
            lo = _clip(np.searchsorted(x, points, side="right") - 1, 0, n - 2)
            x_lo = np.take(x, lo)
            x_hi = np.take(x, lo + 1)
            span = x_hi - x_lo
            w_hi = _column((points - x_lo) / span, values.ndim)
            w_lo = _column((x_hi - points) / span, values.ndim)
            return w_hi * np.take(values, lo + 1, axis=0) + w_lo * np.take(values, lo, axis=0)
        if kind in ("nearest", "nearest-up"):
            middles = (x[1:] + x[:-1]) / 2.0
            side = "left" if kind == "nearest" else "right"
            index = _clip(np.searchsorted(middles, points, side=side), 0, n - 1)
            return np.take(values, index, axis=0)
        if kind == "next":
            index = _clip(np.searchsorted(x, points, side="left"), 0, n - 1)
            result = np.take(values, index, axis=0)
            return np.where(_column(points > x[-1], values.ndim), np.nan, result)
        index = _clip(np.searchsorted(x, points, side="right") - 1, 0, n - 1)
        result = np.take(values, index, axis=0)
        if kind == "previous":
            return np.where(_column(points < x[0], values.ndim), np.nan, result)
        return np.where(_column(np.isnan(points), values.ndim), np.nan, result)

    def __call__(self, x):
        x = np.asarray(x)
        points = np.asarray(x, dtype=np.float64).reshape(-1)
        values = self._evaluate(points)
        if not self._extrapolate:
            below = points < float(self.x[0])
            above = points > float(self.x[-1])
            if self.bounds_error:
                if bool(np.any(below)):
                    first = points[below][0]
                    raise ValueError("A value (%s) in x_new is below the interpolation range's minimum value (%s)."
                                     % (first, self.x[0]))
                if bool(np.any(above)):
                    first = points[above][0]
                    raise ValueError("A value (%s) in x_new is above the interpolation range's maximum value (%s)."
                                     % (first, self.x[-1]))
            else:
                outside = _column(np.logical_or(below, above), values.ndim)
                values = np.where(outside, np.asarray(self.fill_value), values)
        values = values.reshape(tuple(x.shape) + tuple(self._values.shape[1:]))
        return _place_points(values, x.ndim, self.axis)
