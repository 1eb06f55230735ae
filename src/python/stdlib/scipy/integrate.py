"""Integration: quadrature of sampled data, adaptive quadrature of functions and an RK45 ODE solver."""

import math
import warnings

import numpy as np

__all__ = ["IntegrationWarning", "cumulative_trapezoid", "dblquad", "odeint", "quad", "simpson", "solve_ivp",
           "trapezoid"]


class IntegrationWarning(UserWarning):
    """Warning on issues during integration."""


_EPSILON = 2.220446049250313e-16
# The extrapolation reads only the latest running totals, which bounds the work of each step.
_WYNN_TERMS = 50


class _Rule:
    """A Gauss-Kronrod pair on [-1, 1]; the Gauss nodes are the Kronrod nodes at odd positions."""

    def __init__(self, nodes, weights, center, gauss_weights, gauss_center):
        self.nodes = nodes
        self.weights = weights
        self.center = center
        self.gauss_weights = gauss_weights
        self.gauss_center = gauss_center
        # Each node with its Kronrod weight and, at odd positions, its Gauss weight.
        self._table = tuple((node, weights[i], gauss_weights[i // 2] if i & 1 else None)
                            for i, node in enumerate(nodes))

    def apply(self, f, lo, hi):
        mid = 0.5 * (lo + hi)
        half = 0.5 * (hi - lo)
        # The integrand's values are checked inline: a float passes at the cost of one test.
        fc = f(mid)
        if fc.__class__ is not float:
            fc = _real(fc)
        kronrod = self.center * fc
        gauss = self.gauss_center * fc
        lefts = []
        rights = []
        for node, weight, gauss_weight in self._table:
            left = f(mid - half * node)
            if left.__class__ is not float:
                left = _real(left)
            right = f(mid + half * node)
            if right.__class__ is not float:
                right = _real(right)
            lefts.append(left)
            rights.append(right)
            pair = left + right
            kronrod += weight * pair
            if gauss_weight is not None:
                gauss += gauss_weight * pair
        mean = 0.5 * kronrod
        spread = self.center * abs(fc - mean)
        for weight, left, right in zip(self.weights, lefts, rights):
            spread += weight * (abs(left - mean) + abs(right - mean))
        spread *= abs(half)
        error = abs((kronrod - gauss) * half)
        if spread != 0.0 and error != 0.0:
            error = spread * min(1.0, (200.0 * error / spread) ** 1.5)
        error = max(50.0 * _EPSILON * abs(kronrod * half), error)
        return kronrod * half, error


_KRONROD21 = _Rule(
    (0.995657163025808080735527280689003, 0.973906528517171720077964012084452,
     0.930157491355708226001207180059508, 0.865063366688984510732096688423493,
     0.780817726586416897063717578345042, 0.679409568299024406234327365114874,
     0.562757134668604683339000099272694, 0.433395394129247190799265943165784,
     0.294392862701460198131126603103866, 0.148874338981631210884826001129720),
    (0.011694638867371874278064396062192, 0.032558162307964727478818972459390,
     0.054755896574351996031381300244580, 0.075039674810919952767043140916190,
     0.093125454583697605535065465083366, 0.109387158802297641899210590325805,
     0.123491976262065851077208745815465, 0.134709217311473325928054001771707,
     0.142775938577060080797094273138717, 0.147739104901338491374841515972068),
    0.149445554002916905664936468389821,
    (0.066671344308688137593568809893332, 0.149451349150580593145776339657697,
     0.219086362515982043995534934228163, 0.269266719309996355091226921569469,
     0.295524224714752870173892994651338),
    0.0)

_KRONROD15 = _Rule(
    (0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
     0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
     0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
     0.207784955007898467600689403773245),
    (0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
     0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
     0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
     0.204432940075298892414161999234649),
    0.209482141084727828012999174891714,
    (0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
     0.381830050505118944950369775488975),
    0.417959183673469387755102040816327)


class _Piece:
    __slots__ = ("lo", "hi", "area", "error")

    def __init__(self, lo, hi, area, error):
        self.lo = lo
        self.hi = hi
        self.area = area
        self.error = error


class _Partition:
    """The subintervals of an adaptive integration, each with its estimate and error."""

    def __init__(self, f, rule, lo, hi, limit):
        self.f = f
        self.rule = rule
        self.limit = limit
        area, error = rule.apply(f, lo, hi)
        self.pieces = [_Piece(lo, hi, area, error)]

    def totals(self):
        area = 0.0
        error = 0.0
        for piece in self.pieces:
            area += piece.area
            error += piece.error
        return area, error

    def worst(self):
        best = 0
        pieces = self.pieces
        for i in range(1, len(pieces)):
            if pieces[i].error > pieces[best].error:
                best = i
        return best

    def bisect(self, i):
        if len(self.pieces) >= self.limit:
            return False
        piece = self.pieces[i]
        mid = 0.5 * (piece.lo + piece.hi)
        if not (piece.lo < mid < piece.hi):
            return False
        left = self.rule.apply(self.f, piece.lo, mid)
        right = self.rule.apply(self.f, mid, piece.hi)
        self.pieces[i] = _Piece(piece.lo, mid, left[0], left[1])
        self.pieces.append(_Piece(mid, piece.hi, right[0], right[1]))
        return True


def _wynn(sequence):
    """The epsilon-algorithm extrapolation of a sequence of partial results."""
    previous = [0.0] * (len(sequence) + 1)
    current = list(sequence)
    best = current[-1]
    column = 0
    while len(current) > 1:
        following = []
        for k in range(len(current) - 1):
            difference = current[k + 1] - current[k]
            if difference == 0.0:
                return best
            following.append(previous[k + 1] + 1.0 / difference)
        previous, current = current, following
        column += 1
        if column % 2 == 0:
            best = current[-1]
    return best


def _adapt(partition, epsabs, epsrel):
    def tolerance(v):
        return max(epsabs, epsrel * abs(v))

    def plausible(estimate, raw):
        if raw == 0:
            return abs(estimate) <= tolerance(estimate)
        return (estimate > 0) == (raw > 0) and 0.01 <= abs(estimate / raw) <= 100.0

    area, error = partition.totals()
    totals = [area]
    estimates = []
    best = None
    while error > tolerance(area) and math.isfinite(area + error):
        if not partition.bisect(partition.worst()):
            break
        area, error = partition.totals()
        totals.append(area)
        if len(totals) < 3:
            continue
        estimates.append(_wynn(totals[-_WYNN_TERMS:]))
        if len(estimates) < 2:
            continue
        spread = max(abs(estimates[-1] - estimates[-2]), 4 * _EPSILON * abs(estimates[-1]))
        if best is None or spread < best[1]:
            best = (estimates[-1], spread)
        if spread <= tolerance(estimates[-1]):
            return estimates[-1], spread, plausible(estimates[-1], area)
    converged = math.isfinite(area + error) and error <= tolerance(area)
    if not converged and best is not None and best[1] < error:
        return best[0], best[1], best[1] <= tolerance(best[0]) and plausible(best[0], area)
    return area, error, converged


_NOT_REAL = (str, bytes, list, tuple, dict, complex, type(None))


def _real(value):
    """An integrand's value as a float; text, containers, complex numbers and None are refused."""
    if isinstance(value, _NOT_REAL):
        raise TypeError("must be real number, not %s" % type(value).__name__)
    return float(value)


def quad(func, a, b, args=(), epsabs=1.49e-8, epsrel=1.49e-8, limit=50):
    """Integrate func from a to b (possibly infinite) by adaptive Gauss-Kronrod quadrature."""
    if not isinstance(args, tuple):
        args = (args,)
    if not callable(func):
        raise ValueError("func must be callable")
    if limit < 1:
        raise ValueError("`limit` must be at least 1")
    sign = 1.0
    if b < a:
        a, b = b, a
        sign = -1.0
    a = float(a)
    b = float(b)

    if args:
        def f(x):
            return func(x, *args)
    else:
        f = func

    if a == b:
        return 0.0, 0.0
    if math.isinf(a) or math.isinf(b):
        if math.isinf(a) and math.isinf(b):
            def g(t):
                s = (1.0 - t) / t
                return (_real(f(s)) + _real(f(-s))) / t / t
        elif math.isinf(b):
            def g(t):
                return _real(f(a + (1.0 - t) / t)) / t / t
        else:
            def g(t):
                return _real(f(b - (1.0 - t) / t)) / t / t
        partition = _Partition(g, _KRONROD15, 0.0, 1.0, limit)
    else:
        partition = _Partition(f, _KRONROD21, a, b, limit)
    result, error, converged = _adapt(partition, epsabs, epsrel)
    if not converged:
        warnings.warn("the integral did not converge to the requested tolerance within the subdivision limit",
                      IntegrationWarning, stacklevel=2)
    return sign * result, error


def dblquad(func, a, b, gfun, hfun, args=(), epsabs=1.49e-8, epsrel=1.49e-8):
    """The double integral of func(y, x) for x in [a, b] and y from gfun(x) to hfun(x)."""
    if not isinstance(args, tuple):
        args = (args,)

    def inner(x):
        lo = gfun(x) if callable(gfun) else gfun
        hi = hfun(x) if callable(hfun) else hfun
        return quad(lambda y: func(y, x, *args), lo, hi, epsabs=epsabs, epsrel=epsrel)[0]

    return quad(inner, a, b, epsabs=epsabs, epsrel=epsrel)


# Sampled data.

def _along(a, axis, start, stop, step=None):
    """The slice start:stop:step of `a` along `axis`."""
    index = [slice(None)] * a.ndim
    index[axis] = slice(start, stop, step)
    return a[tuple(index)]


def _differences(a, axis):
    return _along(a, axis, 1, None) - _along(a, axis, None, -1)


def _spacing(y, x, axis):
    x = np.asarray(x)
    if x.ndim == 1:
        d = _differences(x, 0)
        shape = [1] * y.ndim
        shape[axis] = -1
        return d.reshape(tuple(shape))
    if x.ndim != y.ndim:
        raise ValueError("x must be 1-D or have the shape of y")
    return _differences(x, axis)


def _trapezoid(y, x=None, dx=1.0, axis=-1):
    y = np.asarray(y)
    if x is None:
        d = dx
    else:
        d = _spacing(y, x, axis % y.ndim if y.ndim else 0)
    total = d * (_along(y, axis, 1, None) + _along(y, axis, None, -1)) / 2.0
    return np.sum(total, axis=axis)


trapezoid = getattr(np, "trapezoid", None) or _trapezoid


def cumulative_trapezoid(y, x=None, dx=1.0, axis=-1, initial=None):
    """The running trapezoid-rule integral of sampled values along an axis."""
    y = np.asarray(y)
    if y.ndim == 0 or y.shape[axis] == 0:
        raise ValueError("y needs at least one point along axis")
    axis = axis % y.ndim
    if x is None:
        d = dx
    else:
        d = _spacing(y, x, axis)
        if d.shape[axis] != y.shape[axis] - 1:
            raise ValueError("x and y must have the same length along axis")
    result = np.cumsum(d * (_along(y, axis, 1, None) + _along(y, axis, None, -1)) / 2.0, axis=axis)
    if initial is None:
        return result
    if not (isinstance(initial, (int, float)) and initial == 0):
        raise ValueError("initial must be None or 0")
    shape = list(result.shape)
    shape[axis] = 1
    return np.concatenate([np.zeros(tuple(shape), dtype=result.dtype), result], axis=axis)


def _safe_divide(a, b):
    """a / b, with 0 where the denominator is 0 (coincident samples contribute nothing)."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        with np.errstate(divide="ignore", invalid="ignore"):
            quotient = np.true_divide(a, b)
        return np.where(np.equal(b, 0), 0.0, quotient)
    if b == 0:
        return 0.0
    return a / b


def _simpson_pairs(y, h, axis, uniform, stop):
    y0 = _along(y, axis, 0, stop - 2, 2)
    y1 = _along(y, axis, 1, stop - 1, 2)
    y2 = _along(y, axis, 2, stop, 2)
    if uniform:
        return h / 3.0 * np.sum(y0 + 4.0 * y1 + y2, axis)
    h0 = _along(h, axis, 0, stop - 2, 2)
    h1 = _along(h, axis, 1, stop - 1, 2)
    h_sum = h0 + h1
    ratio = _safe_divide(h0, h1)
    terms = h_sum / 6.0 * (y0 * (2.0 - _safe_divide(1.0, ratio)) + y1 * _safe_divide(h_sum * h_sum, h0 * h1)
                           + y2 * (2.0 - ratio))
    return np.sum(terms, axis)


def simpson(y, x=None, *, dx=1.0, axis=-1):
    """Simpson's rule over sampled values along an axis (Cartwright's correction for an even count)."""
    y = np.asarray(y)
    if y.ndim == 0:
        raise IndexError("cannot integrate an empty axis")
    axis = axis % y.ndim
    n = y.shape[axis]
    if x is not None:
        x = np.asarray(x)
        if x.ndim != 1 and x.ndim != y.ndim:
            raise ValueError("x must be 1-D or have the shape of y")
        length = x.shape[axis] if x.ndim != 1 else x.shape[0]
        if length != n:
            raise ValueError("x and y must have the same length along axis")
    if n == 0:
        raise IndexError("cannot integrate an empty axis")
    if n < 3:
        return trapezoid(y, x, dx=dx, axis=axis)
    uniform = x is None
    h = dx if uniform else _spacing(y, x, axis)
    if n % 2 == 1:
        return _simpson_pairs(y, h, axis, uniform, n)
    result = _simpson_pairs(y, h, axis, uniform, n - 1)
    if uniform:
        h0 = h1 = h
    else:
        h0 = _along(h, axis, -2, -1)
        h1 = _along(h, axis, -1, None)
    alpha = _safe_divide(2 * h1 ** 2 + 3 * h0 * h1, 6 * (h0 + h1))
    beta = _safe_divide(h1 ** 2 + 3 * h0 * h1, 6 * h0)
    eta = _safe_divide(h1 ** 3, 6 * h0 * (h0 + h1))
    correction = (alpha * _along(y, axis, -1, None) + beta * _along(y, axis, -2, -1)
                  - eta * _along(y, axis, -3, -2))
    return result + np.sum(correction, axis)


# Ordinary differential equations: the Dormand-Prince 5(4) pair.

_C = (0.0, 1 / 5, 3 / 10, 4 / 5, 8 / 9, 1.0, 1.0)
_A = (
    (),
    (1 / 5,),
    (3 / 40, 9 / 40),
    (44 / 45, -56 / 15, 32 / 9),
    (19372 / 6561, -25360 / 2187, 64448 / 6561, -212 / 729),
    (9017 / 3168, -355 / 33, 46732 / 5247, 49 / 176, -5103 / 18656),
    (35 / 384, 0.0, 500 / 1113, 125 / 192, -2187 / 6784, 11 / 84),
)
_B = (35 / 384, 0.0, 500 / 1113, 125 / 192, -2187 / 6784, 11 / 84, 0.0)
_B_STAR = (5179 / 57600, 0.0, 7571 / 16695, 393 / 640, -92097 / 339200, 187 / 2100, 1 / 40)
_E = tuple(b - s for b, s in zip(_B, _B_STAR))

_SAFETY = 0.9
_MIN_FACTOR = 0.2
_MAX_FACTOR = 5.0
_STEP_EPS = 16 * 2.220446049250313e-16


class OdeResult:
    """The outcome of solve_ivp."""

    def __init__(self, t, y, success, status, message, nfev):
        self.t = t
        self.y = y
        self.success = success
        self.status = status
        self.message = message
        self.nfev = nfev

    def __repr__(self):
        keys = ("message", "success", "status", "t", "y", "nfev")
        width = max(len(k) for k in keys)
        return "\n".join("%s: %r" % (k.rjust(width), getattr(self, k)) for k in keys)


def _weighted(k, coefficients):
    acc = None
    for c, kj in zip(coefficients, k):
        term = c * kj
        acc = term if acc is None else acc + term
    return acc


def _rk45_step(fun, t, y, h, f0):
    k = [f0]
    for s in range(1, 7):
        k.append(fun(t + _C[s] * h, y + h * _weighted(k, _A[s])))
    y_next = y + h * _weighted(k, _B)
    error = h * _weighted(k, _E)
    return y_next, error, k[6]


def _rk45_integrate(fun, t0, tf, y0, max_step, rtol, atol):
    direction = 1.0 if tf >= t0 else -1.0
    t = t0
    y = y0
    f = fun(t, y)
    nfev = 1
    nodes = [(t, y, f)]
    if tf == t0:
        return nodes, nfev, True
    h = direction * min(max_step, abs(tf - t0))
    while (tf - t) * direction > 0:
        if (t + h - tf) * direction > 0:
            h = tf - t
        y_next, error, f_next = _rk45_step(fun, t, y, h, f)
        nfev += 6
        scale = atol + rtol * np.maximum(np.abs(y), np.abs(y_next))
        norm = math.sqrt(float(np.sum((error / scale) ** 2)) / error.size) if error.size else 0.0
        if norm <= 1.0:
            t = t + h
            y = y_next
            f = f_next
            nodes.append((t, y, f))
            factor = _MAX_FACTOR if norm == 0 else min(_MAX_FACTOR, _SAFETY * norm ** -0.2)
        else:
            factor = max(_MIN_FACTOR, _SAFETY * norm ** -0.2)
        h = direction * min(abs(h) * factor, max_step)
        if abs(h) < _STEP_EPS * max(abs(t), 1.0):
            return nodes, nfev, False
    return nodes, nfev, True


def _dense_evaluate(nodes, t_eval):
    nodes = sorted(nodes, key=lambda node: node[0])
    times = np.array([node[0] for node in nodes], dtype=float)
    ys = np.array([node[1] for node in nodes], dtype=float)
    fs = np.array([node[2] for node in nodes], dtype=float)
    q = np.asarray(t_eval, dtype=float).reshape(-1)
    i = np.minimum(np.maximum(np.searchsorted(times, q, side="right") - 1, 0), len(nodes) - 2)
    t_lo = np.take(times, i)
    width = np.take(times, i + 1) - t_lo
    s = ((q - t_lo) / width).reshape(-1, 1)
    width = width.reshape(-1, 1)
    h00 = (1 + 2 * s) * (1 - s) ** 2
    h10 = s * (1 - s) ** 2
    h01 = s ** 2 * (3 - 2 * s)
    h11 = s ** 2 * (s - 1)
    y = (h00 * np.take(ys, i, axis=0) + h10 * width * np.take(fs, i, axis=0) + h01 * np.take(ys, i + 1, axis=0)
         + h11 * width * np.take(fs, i + 1, axis=0))
    return y.T


def solve_ivp(fun, t_span, y0, method="RK45", t_eval=None, args=None, rtol=1e-3, atol=1e-6, max_step=math.inf):
    """Solve an initial value problem y' = fun(t, y) with the explicit Runge-Kutta 5(4) method."""
    if method != "RK45":
        raise NotImplementedError("solve_ivp(method=%r) is not supported by tarnwick's SciPy" % (method,))
    args = () if args is None else tuple(args)
    t0 = float(t_span[0])
    tf = float(t_span[1])
    # A non-finite end or a step bound that is not positive would never let the stepper finish.
    if not (math.isfinite(t0) and math.isfinite(tf)):
        raise ValueError("Values in `t_span` are not finite.")
    if not max_step > 0:
        raise ValueError("`max_step` must be positive.")
    y0 = np.atleast_1d(np.asarray(y0, dtype=float))
    if y0.ndim != 1:
        raise ValueError("`y0` must be 1-dimensional.")

    def rhs(t, y):
        return np.asarray(fun(t, y, *args), dtype=float)

    nodes, nfev, success = _rk45_integrate(rhs, t0, tf, y0, max_step, rtol, atol)
    if t_eval is None:
        t = np.array([node[0] for node in nodes], dtype=float)
        y = np.array([node[1] for node in nodes], dtype=float).T
    else:
        t = np.asarray(t_eval, dtype=float)
        if len(nodes) == 1:
            y = np.array([y0] * len(t), dtype=float).reshape(len(t), len(y0)).T
        else:
            y = _dense_evaluate(nodes, t)
    if success:
        message = "the solver successfully reached the end of the integration interval"
    else:
        message = "the required step size became smaller than floating-point spacing"
    return OdeResult(t, y, success, 0 if success else -1, message, nfev)


def odeint(func, y0, t, args=()):
    """Integrate y' = func(y, t) and return the solution at every time of t, one row each."""
    if not isinstance(args, tuple):
        args = (args,)
    result = solve_ivp(lambda s, y: func(y, s, *args), (t[0], t[-1]), y0, t_eval=t, rtol=1e-8, atol=1e-10)
    return result.y.T
