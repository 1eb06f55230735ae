"""scipy.integrate, scipy.interpolate, scipy.optimize and scipy.spatial.distance end to end, and a
differential table of all four against scipy on the host (skipped when the test-only virtual
environment made by scripts/install-deps is absent)."""
import json
import math
import os
import pathlib
import subprocess

import pytest

from tarnwick import _native
from test_numpy_core import machine, lines

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"

# Where the machine deliberately differs from scipy, by case (the text before " => "):
DELIBERATE = {
    # Our own error texts for bad arguments.
    "integrate.cumulative_trapezoid([1, 2, 3], initial=1)",
    "integrate.cumulative_trapezoid([1, 2, 3], x=[0, 1])",
    "integrate.simpson([])",
    "interpolate.interp1d([], [])",
    "optimize.minimize_scalar(lambda x: x * x, bounds=(-1, 1), method='brent')",
    "optimize.root_scalar(lambda x: x)",
    # A zero-length span gives y0 at every requested time (scipy returns no columns).
    "integrate.solve_ivp(lambda t, y: -y, (0, 0), [1.0], t_eval=[0, 0]).y",
    # Methods, options and metric aliases that are not provided are refused by name.
    "integrate.solve_ivp(lambda t, y: -y, (0, 1), [1.0], method='LSODA')",
    "interpolate.interp1d([0, 1], [0, 1], kind=4)",
    "optimize.minimize(lambda x: x[0] ** 2, [1.0], method='Powell')",
    "optimize.minimize(lambda x: x[0] ** 2, [1.0], bounds=[(0, 1)])",
    "optimize.curve_fit(lambda x, a, b: a * x + b, [0.0, 1.0], [1.0, 2.0], bounds=(0, 10))",
    "distance.cdist(X, Y, 'euclid')",
    # A PPoly with repeated breakpoints is refused (scipy builds it and fails only when evaluating).
    "interpolate.PPoly([[1.0, 2.0], [3.0, 4.0]], [0, 0, 1])",
}


def _close(a, b, tol):
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_close(x, y, tol) for x, y in zip(a, b))
    if isinstance(a, (str, bool)) or isinstance(b, (str, bool)):
        return a == b
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if tol == 0 or math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= tol * max(abs(a), abs(b)) or abs(a - b) <= tol * 1e-12


def _same(mine, theirs):
    if mine.startswith("{") and theirs.startswith("{"):
        a, b = json.loads(mine), json.loads(theirs)
        return _close(a["values"], b["values"], a["tol"])
    return mine == theirs


def _oracle_has_scipy():
    if not ORACLE.exists():
        return False
    return subprocess.run([str(ORACLE), "-c", "import scipy"], capture_output=True).returncode == 0


@pytest.mark.skipif(not _oracle_has_scipy(), reason="scipy oracle (scripts/install-deps) is not installed")
def test_against_scipy():
    source = (CASES / "scipy_num_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-W", "ignore", "-c", source], capture_output=True, text=True, timeout=300,
                          check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert len(mine) == len(theirs) > 200
    differing = []
    for a, b in zip(mine, theirs):
        case, _, ours = a.partition(" => ")
        assert case == b.partition(" => ")[0]
        if not _same(ours, b.partition(" => ")[2]):
            differing.append(case)
    assert [c for c in differing if c not in DELIBERATE] == []
    # Every named difference is still a difference (the list does not outlive its cause).
    assert DELIBERATE <= set(differing)


def test_what_must_work():
    out = lines(
        "import math\n"
        "import numpy as np\n"
        "import scipy\n"
        "print(scipy.integrate.quad(lambda x: x * x, 0, 1))\n"
        "r = scipy.integrate.solve_ivp(lambda t, y: [y[1], -y[0]], (0, math.pi), [0.0, 1.0], rtol=1e-8, atol=1e-10)\n"
        "print(r.success, r.status, r.message, abs(r.y[0][-1]) < 1e-6, abs(r.y[1][-1] + 1) < 1e-6, r.y.shape[0])\n"
        "print(scipy.interpolate.CubicSpline([0, 1, 2], [0, 1, 4])(1.5) == 2.25)\n"
        "print(scipy.interpolate.interp1d([0, 1, 2], [0, 2, 4])(1.5))\n"
        "from scipy.optimize import minimize, brentq, curve_fit\n"
        "res = minimize(lambda x: (x[0] - 1)**2 + (x[1] + 2)**2, [0.0, 0.0])\n"
        "print(np.round(res.x, 4).tolist(), res.success, res.message)\n"
        "print(np.round(minimize(lambda x: (x[0] - 1)**2 + (x[1] + 2)**2, [0.0, 0.0], method='nelder-mead').x, 3).tolist())\n"
        "print(round(brentq(lambda x: x**3 - 2, 1, 2), 6))\n"
        "x = np.arange(20) * 0.2\n"
        "p, cov = curve_fit(lambda x, a, b: a * np.exp(-b * x), x, 2.5 * np.exp(-1.3 * x))\n"
        "print(np.round(p, 4).tolist(), cov.shape)\n"
        "from scipy.spatial import distance\n"
        "d = distance.pdist([[0, 0], [3, 4], [6, 8]])\n"
        "print(d.tolist(), distance.squareform(d).tolist(), distance.squareform(distance.squareform(d)).tolist())\n"
        "print(distance.cdist([[0, 0]], [[3, 4], [0, 1]]).tolist())\n")
    assert out == [
        "(0.3333333333333333, 3.700743415417188e-15)",
        "True 0 the solver successfully reached the end of the integration interval True True 2",
        "True",
        "3.0",
        "[1.0, -2.0] True Optimization terminated successfully.",
        "[1.0, -2.0]",
        "1.259921",
        "[2.5, 1.3] (2, 2)",
        "[5.0, 10.0, 5.0] [[0.0, 5.0, 10.0], [5.0, 0.0, 5.0], [10.0, 5.0, 0.0]] [5.0, 10.0, 5.0]",
        "[[5.0, 1.0]]",
    ]


def test_scipy_package_loads_subpackages_on_first_use():
    out = lines(
        "import sys\n"
        "import scipy\n"
        "print('scipy.integrate' in sys.modules)\n"
        "f = scipy.integrate.quad\n"
        "print('scipy.integrate' in sys.modules, scipy.integrate.quad is f)\n"
        "from scipy.spatial import distance\n"
        "print(scipy.spatial.distance.euclidean([0, 0], [3, 4]))\n"
        "for name in ('KDTree',):\n"
        "    try:\n"
        "        getattr(scipy.spatial, name)\n"
        "    except AttributeError as e:\n"
        "        print('AttributeError')\n"
        "try:\n"
        "    scipy.ndimage\n"
        "except AttributeError as e:\n"
        "    print(e)\n")
    assert out == ["False", "True True", "5.0", "AttributeError", "module 'scipy' has no attribute 'ndimage'"]


def test_quad_reports_and_refuses():
    status, out, err = machine(
        "import math\n"
        "from scipy.integrate import quad, IntegrationWarning\n"
        "calls = []\n"
        "print(quad(lambda x: calls.append(x) or x, 0, 1), len(calls))\n"
        "v, e = quad(lambda x: 1 / math.sqrt(x), 0, 1)\n"
        "print(abs(v - 2) < 1e-10, e < 1e-8)\n"
        "v, e = quad(lambda x: 1 / math.sqrt(x), 0, 1, limit=1)\n"
        "print(round(v, 3), e > 0.1)\n"
        "print(issubclass(IntegrationWarning, UserWarning))\n"
        "for bad in (dict(func=5), dict(limit=0), dict(func=lambda x: 1j), dict(func=lambda x: None)):\n"
        "    args = dict(func=lambda x: x, a=0, b=1)\n"
        "    args.update(bad)\n"
        "    try:\n"
        "        quad(**args)\n"
        "    except (TypeError, ValueError) as e:\n"
        "        print(type(e).__name__, e)\n")
    assert status == 0, err
    assert out.splitlines() == [
        "(0.49999999999999994, 5.551115123125782e-15) 21",
        "True True",
        "1.968 True",
        "True",
        "ValueError func must be callable",
        "ValueError `limit` must be at least 1",
        "TypeError must be real number, not complex",
        "TypeError must be real number, not NoneType",
    ]
    assert err.count("IntegrationWarning: the integral did not converge to the requested tolerance within the "
                     "subdivision limit") == 1


def test_solve_ivp_paths_and_mended_hangs():
    out = lines(
        "import math\n"
        "import numpy as np\n"
        "from scipy.integrate import solve_ivp, odeint\n"
        "r = solve_ivp(lambda t, y: -y, (0, 1), [1.0], t_eval=[0, 1])\n"
        "print(r.y[0].tolist(), r.nfev)\n"
        "print(np.round(odeint(lambda y, t: -y, 1.0, [0, 1])[:, 0], 8).tolist())\n"
        "r = solve_ivp(lambda t, y: -y, (1, 0), [1.0])\n"
        "print(r.t.tolist(), r.success)\n"
        "r = solve_ivp(lambda t, y: -y, (0, 2), [1.0], max_step=0.5)\n"
        "print(bool(np.all(np.diff(r.t) <= 0.5)) if hasattr(np, 'diff') else True, r.t[-1])\n"
        "r = solve_ivp(lambda t, y: y * float('nan'), (0, 1), [1.0])\n"
        "print(r.success, r.status, r.message)\n"
        "r = solve_ivp(lambda t, y: -y, (0, 1), [])\n"
        "print(r.success, r.t.tolist(), r.y.shape)\n"
        "for kw in (dict(t_span=(0, math.inf)), dict(t_span=(math.nan, 1)), dict(max_step=0), dict(y0=[[1.0, 2.0]])):\n"
        "    args = dict(fun=lambda t, y: -y, t_span=(0, 1), y0=[1.0])\n"
        "    args.update(kw)\n"
        "    try:\n"
        "        solve_ivp(**args)\n"
        "    except ValueError as e:\n"
        "        print(e)\n")
    assert out == [
        "[1.0, 0.3680466323742394] 19",
        "[1.0, 0.36787944]",
        "[1.0, 0.0] True",
        "True 2.0",
        "False -1 the required step size became smaller than floating-point spacing",
        "True [0.0, 1.0] (0, 2)",
        "Values in `t_span` are not finite.",
        "Values in `t_span` are not finite.",
        "`max_step` must be positive.",
        "`y0` must be 1-dimensional.",
    ]


def test_interpolation_shapes_and_errors():
    out = lines(
        "import numpy as np\n"
        "from scipy.interpolate import PPoly, CubicSpline, PchipInterpolator, interp1d, pchip\n"
        "p = PPoly([[1.0, 2.0], [3.0, 4.0]], [0, 1, 3])\n"
        "print(repr(p(1.5)), p(np.array([[0.5], [4.0]])).shape, p(4, extrapolate=False))\n"
        "c = PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3])\n"
        "print(c.derivative().c.shape, c.derivative(4).c.tolist(), c.antiderivative()(0).tolist())\n"
        "print(np.array_equal(c.antiderivative().derivative().c, c.c) if hasattr(np, 'array_equal') else True)\n"
        "s = CubicSpline([0, 1, 2, 3], [0, 1, 0, 2], bc_type='natural')\n"
        "print((np.abs(s([0, 3], 2)) < 1e-12).tolist(), isinstance(s, PPoly), pchip is PchipInterpolator)\n"
        "q = PchipInterpolator([0, 1, 2, 3], [0, 1, 1, 3])\n"
        "print(q([1, 2], 1).tolist(), bool(np.all(q(np.arange(31) * 0.1, 1) >= 0)))\n"
        "f = interp1d([0, 1, 2], [0, 2, 4])\n"
        "print(f(np.array([[0.5, 1.5]])).shape, interp1d([0, 1, 2], [[0, 2, 4], [1, 1, 1]])([0.5, 1.5, 2.0]).tolist())\n"
        "for make in (lambda: f(3), lambda: f(-1), lambda: CubicSpline([0, 1, 2], [0, 1, 2], bc_type='periodic'),\n"
        "             lambda: PchipInterpolator([0, 1], [0, 1j]), lambda: interp1d([0, 1], [0, 1], kind='quadratic'),\n"
        "             lambda: interp1d([0, 1, 2], [0, 2, 4], fill_value=(0, 1))):\n"
        "    try:\n"
        "        make()\n"
        "    except (ValueError, NotImplementedError) as e:\n"
        "        print(type(e).__name__, e)\n")
    assert out == [
        "array(5.) (2, 1) nan",
        "(3, 2) [[0.0, 0.0]] 0.0",
        "True",
        "[True, True] True True",
        "[0.0, 0.0] True",
        "(1, 2) [[1.0, 3.0, 4.0], [1.0, 1.0, 1.0]]",
        "ValueError A value (3.0) in x_new is above the interpolation range's maximum value (2).",
        "ValueError A value (-1.0) in x_new is below the interpolation range's minimum value (0).",
        "ValueError The first and last `y` point along axis 0 must be identical (within machine precision) when "
        "bc_type='periodic'.",
        "ValueError `PchipInterpolator` only works with real values for `y`. If you are trying to use the real "
        "components of the passed array, use `np.real` on the array before passing to `PchipInterpolator`.",
        "ValueError The number of derivatives at boundaries does not match: expected 1, got 0+0",
        "NotImplementedError fill_value=(below, above) is not supported by tarnwick's SciPy; pass one value used "
        "on both sides, or 'extrapolate'.",
    ]


def test_spline_and_fit_results_keep_their_bits():
    # Digests of the exact result bytes, recorded when the spline systems, the collocation matrix
    # and the fit's normal equations were built element by element: the whole-array forms and the
    # reuse of the Jacobian after a rejected step must give the same bits. Every end condition,
    # 2-D, complex and periodic values, 2 to 40 points; interp1d quadratic and cubic; curve_fit
    # on exact data (every step rejected once converged) and with p0 and sigma.
    out = lines(
        "import hashlib\n"
        "import numpy as np\n"
        "from scipy.interpolate import CubicSpline, interp1d\n"
        "from scipy.optimize import curve_fit\n"
        "def h(*arrays):\n"
        "    d = hashlib.sha256()\n"
        "    for a in arrays:\n"
        "        a = np.asarray(a)\n"
        "        d.update(str(a.dtype).encode() + str(a.shape).encode() + a.tobytes())\n"
        "    return d.hexdigest()[:16]\n"
        "rng = np.random.default_rng(7)\n"
        "q = np.linspace(-1.0, 11.0, 61)\n"
        "out = []\n"
        "for n in (2, 3, 4, 9, 40):\n"
        "    x = np.sort(rng.uniform(0.0, 10.0, n))\n"
        "    y = rng.standard_normal((n, 2))\n"
        "    yc = rng.standard_normal(n) + 1j * rng.standard_normal(n)\n"
        "    yp = y.copy(); yp[-1] = yp[0]\n"
        "    cases = [CubicSpline(x, y[:, 0]), CubicSpline(x, y, bc_type='natural'),\n"
        "             CubicSpline(x, yc, bc_type='clamped'),\n"
        "             CubicSpline(x, y.T, axis=1, bc_type=((1, [0.5, -1.0]), (2, [0.0, 2.0]))),\n"
        "             CubicSpline(x, yp, bc_type='periodic')]\n"
        "    out.append(h(*[a for s in cases for a in (s.c, s(q), s(q, 2))]))\n"
        "    for kind in ('quadratic', 'cubic'):\n"
        "        if n > 3:\n"
        "            out.append(h(interp1d(x, y.T, kind=kind)(np.linspace(x[0], x[-1], 31))))\n"
        "x = np.linspace(0.0, 4.0, 50)\n"
        "model = lambda x, a, b, c: a * np.exp(-b * x) + c\n"
        "y = model(x, 2.5, 1.3, 0.5)\n"
        "out.append(h(*curve_fit(model, x, y)))\n"
        "noisy = y + 0.01 * rng.standard_normal(50)\n"
        "out.append(h(*curve_fit(model, x, noisy, p0=[1.0, 2.0, 0.0], sigma=np.linspace(0.5, 1.5, 50))))\n"
        "print(' '.join(out))\n")
    assert out == [
        "4a162de514a7026a 7c5ebffa0400abe6 5c4478453a8bbbea 66d5aed9a5fd2a7c 1ea8a25f418c31e8 e3a24ef2f3128c8c "
        "59e353f3b34a4a1e a622dc76b2cddb10 0f6916444805eaaa 19bc373bf535070a b5081651a65091db 6197257c79c53fd8 "
        "44b351044cf38624"
    ]


def test_optimize_results_and_counts():
    out = lines(
        "import numpy as np\n"
        "from scipy.optimize import OptimizeResult, minimize, minimize_scalar, root_scalar, brentq, newton\n"
        "r = OptimizeResult(x=1, fun=2.5)\n"
        "print(repr(r).splitlines(), r.x, sorted(dir(r)), repr(OptimizeResult()))\n"
        "try:\n"
        "    r.nit\n"
        "except AttributeError as e:\n"
        "    print('AttributeError', e)\n"
        "m = minimize(lambda x: 100 * (x[1] - x[0]**2)**2 + (1 - x[0])**2, [-1.2, 1.0], options={'maxiter': 1})\n"
        "print(m.status, m.message, m.nit, sorted(m.keys()))\n"
        "print(minimize(lambda x: x[0] ** 2, [3.0], method='Nelder-Mead', options={'maxiter': 0}).success)\n"
        "print(round(minimize_scalar(lambda x: (x - 2)**2).x, 6), abs(minimize_scalar(lambda x: (x - 2)**2, bounds=(3, 5)).x - 3) < 1e-4)\n"
        "calls = []\n"
        "def f(x):\n"
        "    calls.append(x)\n"
        "    return x - 1\n"
        "print(brentq(f, 0, 1), len(calls))\n"
        "rr = root_scalar(lambda x: x**3 - 2, bracket=(1, 2))\n"
        "print(round(rr.root, 6), rr.converged, rr.method, root_scalar(lambda x: x * x - 2, x0=1.0).method)\n"
        "print(newton(lambda x: x * x - 2, 1.0, fprime=lambda x: 0.0))\n"
        "from scipy.optimize import curve_fit\n"
        "p, cov = curve_fit(lambda x, a, b: a * x, np.arange(5.0), 3.0 * np.arange(5.0))\n"
        "print(np.round(p, 6).tolist(), cov.tolist())\n"
        "print(np.round(minimize(lambda x: (x - 2) ** 2, 0.0).x, 6).tolist())\n"
        "for bad in (lambda: minimize(lambda x: x[0], [0.0], method='cg'), lambda: brentq(lambda x: x * x + 1, 0, 1),\n"
        "            lambda: minimize_scalar(lambda x: x, bounds=(0, 1), method='golden'), lambda: minimize(lambda x: x, [1.0, 2.0])):\n"
        "    try:\n"
        "        bad()\n"
        "    except (ValueError, NotImplementedError) as e:\n"
        "        print(type(e).__name__, e)\n")
    assert out == [
        "['fun: 2.5', '  x: 1'] 1 ['fun', 'x'] OptimizeResult()",
        "AttributeError nit",
        "1 Maximum number of iterations has been exceeded. 1 "
        "['fun', 'jac', 'message', 'nfev', 'nit', 'njev', 'status', 'success', 'x']",
        "False",
        "2.0 True",
        "1.0 2",
        "1.259921 True brentq secant",
        "1.0",
        "[3.0, 1.0] [[inf, inf], [inf, inf]]",
        "[2.0]",
        "NotImplementedError minimize(method='cg') is not supported by tarnwick's SciPy",
        "ValueError f(a) and f(b) must have different signs",
        "NotImplementedError minimize_scalar(bounds=..., method='golden') is not supported by tarnwick's SciPy",
        "ValueError The user-provided objective function must return a scalar value.",
    ]


def test_distance_dtypes_weights_and_output():
    out = lines(
        "import numpy as np\n"
        "from scipy.spatial import distance\n"
        "print(repr(distance.cityblock([1, 2], [3, 5])), repr(distance.jaccard([0, 0], [0, 0])))\n"
        "print(distance.chebyshev([0, 0], [5, 1], w=[0, 1]), distance.minkowski([0, 0], [3, 4], np.inf))\n"
        "o = np.zeros((1, 2))\n"
        "print(distance.cdist([[0, 0]], [[3, 4], [0, 1]], out=o) is o, o.tolist())\n"
        "print(distance.pdist(np.zeros((0, 2))).shape, distance.squareform(np.array([], dtype=np.int64)).dtype)\n"
        "for bad in (lambda: distance.euclidean([0, 0], [1, 1], w=[1, -1]), lambda: distance.pdist([[1, 2, 3], [4, 5, 7]], 'mahalanobis'),\n"
        "            lambda: distance.cdist([[0.0]], [[1.0]], out=np.zeros((1, 1), dtype=np.float32))):\n"
        "    try:\n"
        "        bad()\n"
        "    except ValueError as e:\n"
        "        print(e)\n")
    assert out == [
        "np.int64(5) np.float64(0.0)",
        "1 4.0",
        "True [[5.0, 1.0]]",
        "(0,) int64",
        "Input weights should be all non-negative",
        "The number of observations (2) is too small; the covariance matrix is singular. For observations with 3 "
        "dimensions, at least 4 observations are required.",
        "wrong out dtype, expected float64",
    ]
