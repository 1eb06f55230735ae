"""Optimisation: local and scalar minimisation, scalar root finding and least-squares curve fitting."""

import math

import numpy as np

__all__ = ["OptimizeResult", "bisect", "brentq", "curve_fit", "minimize", "minimize_scalar", "newton", "root_scalar"]

_EPS = 2.220446049250313e-16
_SQRT_EPS = math.sqrt(_EPS)


class OptimizeResult(dict):
    """The result of an optimisation: a dict whose keys are also attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError as e:
            raise AttributeError(name) from e

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError as e:
            raise AttributeError(name) from e

    def __dir__(self):
        return list(self.keys())

    def __repr__(self):
        if not self:
            return self.__class__.__name__ + "()"
        keys = sorted(self.keys())
        width = max(len(k) for k in keys)
        return "\n".join(k.rjust(width) + ": " + repr(self[k]) for k in keys)


class RootResult:
    """The result of a scalar root search."""

    def __init__(self, root, iterations, function_calls, converged, method):
        self.root = root
        self.iterations = iterations
        self.function_calls = function_calls
        self.converged = converged
        self.method = method

    def __repr__(self):
        keys = ("converged", "iterations", "function_calls", "root", "method")
        width = max(len(k) for k in keys)
        return "\n".join("%s: %r" % (k.rjust(width), getattr(self, k)) for k in keys)


def _status(converged):
    if converged:
        return 0, "Optimization terminated successfully."
    return 1, "Maximum number of iterations has been exceeded."


def _scalar(value):
    """An objective's value as a float; a one-element array counts as its element."""
    if isinstance(value, np.ndarray):
        if value.size != 1:
            raise ValueError("The user-provided objective function must return a scalar value.")
        value = value.reshape(-1)[0]
    return float(value)


def _as_args(args):
    return args if isinstance(args, tuple) else (args,)


# minimize

def _nelder_mead(f, x0, maxiter, xatol, fatol):
    n = len(x0)
    vertices = [x0]
    for i in range(n):
        y = np.array(x0, dtype=float)
        if x0[i] != 0:
            y[i] = x0[i] + 0.05 * x0[i]
        else:
            y[i] = 0.00025
        vertices.append(y)
    values = [f(v) for v in vertices]
    nfev = n + 1
    nit = 0
    converged = False

    def order():
        keys = np.argsort(np.array(values)).tolist()
        return [vertices[k] for k in keys], [values[k] for k in keys]

    while nit < maxiter:
        vertices, values = order()
        best = vertices[0]
        spread_x = 0.0
        for v in vertices[1:]:
            spread_x = max(spread_x, float(np.max(np.abs(v - best))))
        spread_f = max(abs(value - values[0]) for value in values[1:]) if n else 0.0
        if spread_x <= xatol and spread_f <= fatol:
            converged = True
            break
        nit += 1
        centroid = vertices[0]
        for v in vertices[1:-1]:
            centroid = centroid + v
        centroid = centroid / n
        worst = vertices[-1]
        f_worst = values[-1]
        r = centroid + (centroid - worst)
        f_r = f(r)
        nfev += 1
        if values[0] <= f_r < values[-2]:
            vertices[-1], values[-1] = r, f_r
            continue
        if f_r < values[0]:
            e = centroid + 2.0 * (r - centroid)
            f_e = f(e)
            nfev += 1
            if f_e < f_r:
                vertices[-1], values[-1] = e, f_e
            else:
                vertices[-1], values[-1] = r, f_r
            continue
        target = r if f_r < f_worst else worst
        k = centroid + 0.5 * (target - centroid)
        f_k = f(k)
        nfev += 1
        if f_k < min(f_r, f_worst):
            vertices[-1], values[-1] = k, f_k
            continue
        for i in range(1, n + 1):
            vertices[i] = best + 0.5 * (vertices[i] - best)
            values[i] = f(vertices[i])
        nfev += n
    vertices, values = order()
    return vertices[0], values[0], converged, nit, nfev


def _bfgs(f, grad, x, maxiter, gtol):
    x = np.asarray(x, dtype=float)
    n = len(x)
    g = grad(x)
    fx = f(x)
    nfev = 1
    njev = 1
    nit = 0
    identity = np.eye(n)
    H = identity
    while nit < maxiter and float(np.max(np.abs(g))) > gtol:
        d = -np.dot(H, g)
        d0 = float(np.dot(g, d))
        if d0 >= 0:
            H = identity
            d = -g
            d0 = float(np.dot(g, d))
        step = 1.0
        for attempt in range(60):
            x_new = x + step * d
            f_new = f(x_new)
            nfev += 1
            if f_new <= fx + 1e-4 * step * d0 or attempt == 59:
                break
            step *= 0.5
        g_new = grad(x_new)
        njev += 1
        s = x_new - x
        y = g_new - g
        sy = float(np.dot(s, y))
        if sy > 1e-12 * (math.sqrt(float(np.dot(s, s))) * math.sqrt(float(np.dot(y, y))) + 1e-300):
            rho = 1.0 / sy
            left = identity - rho * _outer(s, y)
            right = identity - rho * _outer(y, s)
            H = np.dot(np.dot(left, H), right) + rho * _outer(s, s)
        x, g, fx = x_new, g_new, f_new
        nit += 1
    return x, fx, g, float(np.max(np.abs(g))) <= gtol, nit, nfev, njev


def _outer(a, b):
    return np.multiply.outer(a, b)


def _forward_gradient(f, x):
    f0 = f(x)
    g = np.zeros(len(x))
    for i in range(len(x)):
        step = _SQRT_EPS * max(abs(float(x[i])), 1.0)
        shifted = np.array(x, dtype=float)
        shifted[i] = shifted[i] + step
        g[i] = (f(shifted) - f0) / step
    return g


def minimize(fun, x0, args=(), method=None, jac=None, tol=None, options=None, bounds=None, constraints=()):
    """Minimise a function of one or more variables (Nelder-Mead or BFGS)."""
    args = _as_args(args)
    if bounds is not None:
        raise NotImplementedError("minimize(bounds=...) is not supported by tarnwick's SciPy")
    if constraints:
        raise NotImplementedError("minimize(constraints=...) is not supported by tarnwick's SciPy")
    x0 = np.asarray(x0, dtype=float)
    if x0.ndim == 0:
        x0 = x0.reshape(1)
    options = dict(options) if options is not None else {}
    name = (method or "BFGS")
    kind = name.lower() if isinstance(name, str) else None

    def f(x):
        return _scalar(fun(x, *args))

    maxiter = options.get("maxiter")
    if maxiter is None:
        maxiter = 200 * len(x0)
    if kind == "nelder-mead":
        x, fx, converged, nit, nfev = _nelder_mead(f, x0, maxiter, options.get("xatol", 1e-4),
                                                   options.get("fatol", 1e-4))
        status, message = _status(converged)
        return OptimizeResult(x=x, fun=fx, success=converged, status=status, message=message, nit=nit, nfev=nfev)
    if kind == "bfgs":
        gtol = options.get("gtol")
        if gtol is None:
            gtol = tol if tol is not None else 1e-5
        if jac is not None and callable(jac):
            def grad(x):
                return np.asarray(jac(x, *args), dtype=float)
        else:
            def grad(x):
                return _forward_gradient(f, x)
        x, fx, g, converged, nit, nfev, njev = _bfgs(f, grad, x0, maxiter, gtol)
        status, message = _status(converged)
        return OptimizeResult(x=x, fun=fx, jac=g, success=converged, status=status, message=message, nit=nit,
                              nfev=nfev, njev=njev)
    raise NotImplementedError("minimize(method=%r) is not supported by tarnwick's SciPy" % (method,))


# minimize_scalar

_GOLDEN_GROW = 1.618034


def _expand_bracket(f, xa, xb):
    fa = f(xa)
    fb = f(xb)
    if fb > fa:
        xa, xb, fa, fb = xb, xa, fb, fa
    for _ in range(100):
        xc = xb + _GOLDEN_GROW * (xb - xa)
        fc = f(xc)
        if fc >= fb:
            return (xa, xc) if xa <= xc else (xc, xa)
        xa, xb, fa, fb = xb, xc, fb, fc
    return min(xa, xb), max(xa, xb)


def _brent_bounded(f, lo, hi, xatol=1e-5, maxiter=500):
    golden = (3.0 - math.sqrt(5.0)) / 2.0
    a, b = lo, hi
    x = w = v = a + golden * (b - a)
    fx = f(x)
    fw = fv = fx
    nfev = 1
    d = e = 0.0
    nit = 0
    while nit < maxiter:
        mid = (a + b) / 2.0
        tol1 = xatol * abs(x) + 1e-11
        tol2 = 2.0 * tol1
        if abs(x - mid) <= tol2 - (b - a) / 2.0:
            break
        nit += 1
        golden_step = True
        if abs(e) > tol1:
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            p = (x - v) * q - (x - w) * r
            q = 2.0 * (q - r)
            if q > 0:
                p = -p
            q = abs(q)
            e_old = e
            e = d
            if abs(p) < abs(q * e_old / 2.0) and q != 0 and a - x < p / q < b - x:
                d = p / q
                u = x + d
                if u - a < tol2 or b - u < tol2:
                    d = tol1 if mid >= x else -tol1
                golden_step = False
        if golden_step:
            e = (b - x) if x < mid else (a - x)
            d = golden * e
        if abs(d) < tol1:
            u = x + (tol1 if d >= 0 else -tol1)
        else:
            u = x + d
        fu = f(u)
        nfev += 1
        if fu <= fx:
            if u >= x:
                a = x
            else:
                b = x
            v, fv = w, fw
            w, fw = x, fx
            x, fx = u, fu
        else:
            if u < x:
                a = u
            else:
                b = u
            if fu <= fw or w == x:
                v, fv = w, fw
                w, fw = u, fu
            elif fu <= fv or v == x or v == w:
                v, fv = u, fu
    return x, fx, nit, nfev


def minimize_scalar(fun, bracket=None, bounds=None, args=(), method=None):
    """Minimise a function of one variable with Brent's method."""
    args = _as_args(args)

    def f(x):
        return _scalar(fun(x, *args))

    if bounds is not None:
        if method is not None and method != "bounded":
            raise NotImplementedError(
                "minimize_scalar(bounds=..., method=%r) is not supported by tarnwick's SciPy" % (method,))
        lo, hi = sorted((float(bounds[0]), float(bounds[1])))
    else:
        if method not in (None, "brent", "Brent"):
            raise NotImplementedError("minimize_scalar(method=%r) is not supported by tarnwick's SciPy" % (method,))
        if bracket is None:
            lo, hi = _expand_bracket(f, 0.0, 1.0)
        elif len(bracket) == 2:
            lo, hi = _expand_bracket(f, float(bracket[0]), float(bracket[1]))
        else:
            lo, hi = float(min(bracket)), float(max(bracket))
    x, fx, nit, nfev = _brent_bounded(f, lo, hi)
    return OptimizeResult(x=x, fun=fx, success=True, status=0, nit=nit, nfev=nfev)


# Scalar roots

def _bracket_ends(f, a, b):
    fa = f(a)
    fb = f(b)
    if fa == 0:
        return a, True
    if fb == 0:
        return b, True
    if (fa > 0) == (fb > 0):
        raise ValueError("f(a) and f(b) must have different signs")
    return (fa, fb), False


def _brentq_core(f, a, b, xtol, rtol, maxiter):
    """Returns (root, iterations, calls, converged)."""
    ends, done = _bracket_ends(f, a, b)
    if done:
        return ends, 0, 2, True
    fa, fb = ends
    calls = 2
    c, fc = a, fa
    d = e = b - a
    tol = 0.0
    for it in range(1, maxiter + 1):
        if abs(fc) < abs(fb):
            a, b, c = b, c, b
            fa, fb, fc = fb, fc, fb
        tol = 2.0 * rtol * abs(b) + xtol / 2.0
        m = (c - b) / 2.0
        if abs(m) <= tol or fb == 0:
            return b, it, calls, True
        if abs(e) < tol or abs(fa) <= abs(fb):
            d = e = m
        else:
            s = fb / fa
            if a == c:
                p = 2.0 * m * s
                q = 1.0 - s
            else:
                q = fa / fc
                r = fb / fc
                p = s * (2.0 * m * q * (q - r) - (b - a) * (r - 1.0))
                q = (q - 1.0) * (r - 1.0) * (s - 1.0)
            if p > 0:
                q = -q
            p = abs(p)
            if 2.0 * p < min(3.0 * m * q - abs(tol * q), abs(e * q)):
                e = d
                d = p / q
            else:
                d = e = m
        a, fa = b, fb
        if abs(d) > tol:
            b += d
        else:
            b += tol if m > 0 else -tol
        fb = f(b)
        calls += 1
        if (fb > 0) == (fc > 0):
            c, fc = a, fa
            d = e = b - a
    return b, maxiter, calls, abs((c - b) / 2.0) <= tol


def _bisect_core(f, a, b, xtol, rtol, maxiter):
    ends, done = _bracket_ends(f, a, b)
    if done:
        return ends, 0, 2, True
    fa, fb = ends
    calls = 2
    for it in range(1, maxiter + 1):
        mid = (a + b) / 2.0
        fm = f(mid)
        calls += 1
        if (fm > 0) == (fa > 0):
            a, fa = mid, fm
        else:
            b, fb = mid, fm
        if abs(b - a) <= xtol + rtol * abs(mid) or fm == 0:
            return mid, it, calls, True
    return (a + b) / 2.0, maxiter, calls, False


def _newton_core(f, x0, fprime, x1, tol, maxiter):
    if fprime is not None:
        x = x0
        fx = f(x)
        calls = 1
        for it in range(1, maxiter + 1):
            slope = fprime(x)
            calls += 1
            if slope == 0:
                return x, it, calls, False
            x_new = x - fx / slope
            fx = f(x_new)
            calls += 1
            if abs(x_new - x) <= tol:
                return x_new, it, calls, True
            x = x_new
        return x, maxiter, calls, False
    x_prev = x0
    if x1 is not None:
        x = x1
    elif x0 == 0:
        x = x0 + 1e-4
    else:
        x = x0 + 1e-4 * abs(x0)
    f_prev = f(x_prev)
    fx = f(x)
    calls = 2
    for it in range(1, maxiter + 1):
        if fx == f_prev:
            return x, it, calls, False
        x_new = x - fx * (x - x_prev) / (fx - f_prev)
        f_new = f(x_new)
        calls += 1
        if abs(x_new - x) <= tol:
            return x_new, it, calls, True
        x_prev, f_prev = x, fx
        x, fx = x_new, f_new
    return x, maxiter, calls, False


def _with_args(f, args):
    args = _as_args(args)
    return lambda x: f(x, *args)


def root_scalar(f, args=(), method=None, bracket=None, x0=None, x1=None, fprime=None, xtol=None, rtol=None,
                maxiter=None):
    """Find a root of a scalar function, in a bracket or from a starting point."""
    args = _as_args(args)
    g = _with_args(f, args)
    if bracket is not None:
        if method not in (None, "brentq", "bisect"):
            raise NotImplementedError(
                "root_scalar(bracket=..., method=%r) is not supported by tarnwick's SciPy" % (method,))
        core = _bisect_core if method == "bisect" else _brentq_core
        root, iterations, calls, converged = core(
            g, float(bracket[0]), float(bracket[1]), xtol if xtol is not None else 2e-12,
            rtol if rtol is not None else 8.881784197001252e-16, maxiter or 100)
        return RootResult(root, iterations, calls, converged, method or "brentq")
    if x0 is None:
        raise ValueError("either `bracket` or `x0` must be given")
    if method not in (None, "newton", "secant"):
        raise NotImplementedError("root_scalar(x0=..., method=%r) is not supported by tarnwick's SciPy" % (method,))
    derivative = _with_args(fprime, args) if fprime is not None else None
    root, iterations, calls, converged = _newton_core(g, x0, derivative, x1, xtol or 1.48e-8, maxiter or 50)
    reported = method or ("newton" if fprime is not None else "secant")
    return RootResult(root, iterations, calls, converged, reported)


def brentq(f, a, b, args=(), xtol=2e-12, rtol=8.881784197001252e-16, maxiter=100):
    """A root of f in [a, b] by Brent's method; f(a) and f(b) must differ in sign."""
    return _brentq_core(_with_args(f, args), float(a), float(b), xtol, rtol, maxiter)[0]


def bisect(f, a, b, args=(), xtol=2e-12, rtol=8.881784197001252e-16, maxiter=100):
    """A root of f in [a, b] by bisection; f(a) and f(b) must differ in sign."""
    return _bisect_core(_with_args(f, args), float(a), float(b), xtol, rtol, maxiter)[0]


def newton(func, x0, fprime=None, args=(), tol=1.48e-8, maxiter=50, x1=None):
    """A root of func near x0 by Newton's method (with fprime) or the secant method."""
    derivative = _with_args(fprime, args) if fprime is not None else None
    return _newton_core(_with_args(func, args), x0, derivative, x1, tol, maxiter)[0]


# Curve fitting

def _parameter_count(f):
    try:
        import inspect
        return len(inspect.signature(f).parameters) - 1
    except (TypeError, ValueError):
        return 0


def curve_fit(f, xdata, ydata, p0=None, sigma=None, absolute_sigma=False, maxfev=None, bounds=(-np.inf, np.inf)):
    """Fit f(x, *p) to data by non-linear least squares (Levenberg-Marquardt); returns (popt, pcov)."""
    lower, upper = bounds
    if bool(np.any(np.isfinite(np.asarray(lower, dtype=float)))) or \
            bool(np.any(np.isfinite(np.asarray(upper, dtype=float)))):
        raise NotImplementedError("curve_fit(bounds=...) is not supported by tarnwick's SciPy")
    xdata = np.asarray(xdata, dtype=float)
    ydata = np.asarray(ydata, dtype=float)
    if p0 is None:
        count = _parameter_count(f)
        if count <= 0:
            raise ValueError("`p0` must be given: the number of parameters could not be inferred")
        p = np.ones(count)
    else:
        p = np.array(p0, dtype=float)
        if p.ndim == 0:
            p = p.reshape(1)
    weights = 1.0 if sigma is None else 1.0 / np.asarray(sigma, dtype=float)
    if maxfev is None:
        maxfev = 200 * (len(p) + 1)

    def residuals(q):
        return weights * (np.asarray(f(xdata, *q), dtype=float) - ydata)

    def jacobian(q, r):
        columns = []
        for i in range(len(q)):
            step = _SQRT_EPS * max(abs(float(q[i])), 1.0)
            shifted = np.array(q, dtype=float)
            shifted[i] = shifted[i] + step
            columns.append(((residuals(shifted) - r) / step).reshape(-1, 1))
        return np.concatenate(columns, axis=1)

    r = residuals(p).reshape(-1)
    cost = float(np.dot(r, r))
    lam = 1e-3
    for _ in range(maxfev):
        J = jacobian(p, r)
        G = np.dot(J.T, J)
        # A parameter the model does not depend on has a zero diagonal entry: damping it by 1
        # keeps the system solvable and leaves that parameter where it is.
        D = np.array([G[i, i] for i in range(len(p))])
        D = np.where(D > 0, D, 1.0)
        system = G + lam * np.diag(D)
        delta = np.linalg.solve(system, -np.dot(J.T, r))
        candidate = p + delta
        r_new = residuals(candidate).reshape(-1)
        cost_new = float(np.dot(r_new, r_new))
        if cost_new < cost:
            improvement = cost - cost_new
            p, r, cost = candidate, r_new, cost_new
            lam *= 0.5
            if improvement <= 1e-14 * (cost + 1e-300):
                break
        else:
            lam *= 2.0
    J = jacobian(p, r)
    try:
        cov = np.linalg.inv(np.dot(J.T, J))
    except np.linalg.LinAlgError:
        # Not estimable: stays infinite (scaling by a zero cost would turn it into NaN).
        return p, np.full((len(p), len(p)), np.inf)
    if not absolute_sigma:
        cov = cov * (cost / max(len(ydata) - len(p), 1))
    return p, cov
