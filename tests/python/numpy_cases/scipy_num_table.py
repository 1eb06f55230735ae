# scipy.integrate, scipy.interpolate, scipy.optimize and scipy.spatial.distance: each case prints
# one line, the case, then its numbers flattened (or the error's class and message). Runs unchanged
# under the machine's scipy and under scipy on the host; the test compares numbers within each
# case's tolerance, since these algorithms agree with scipy to the requested accuracy, not bit for bit.
import json
import math
import warnings

import numpy as np
from scipy import integrate, interpolate, optimize
from scipy.spatial import distance

warnings.simplefilter("ignore")
np.seterr(all="ignore")

X = [[0.0, 1.0, 2.0], [3.0, 5.0, 1.0], [6.0, 8.0, 0.5], [1.5, -2.0, 4.0], [2.0, 2.0, 2.0]]
Y = [[1.0, 0.0, 1.0], [4.0, 4.0, 4.0]]
P = [[0.1, 0.2, 0.7], [0.3, 0.3, 0.4], [0.5, 0.25, 0.25]]
Xs = [0.0, 0.5, 1.5, 2.0, 3.5, 4.0]
Ys = [1.0, 2.0, 0.5, 1.5, 3.0, 2.5]
Q = [0.25, 1.0, 2.75, 3.9]
XL = [i * 0.37 + (i % 3) * 0.11 for i in range(40)]
YL = [math.sin(x) + (i % 5) * 0.2 for i, x in enumerate(XL)]
QL = [0.1 + j * 0.53 for j in range(28)]


def rosen(x):
    return sum(100.0 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(len(x) - 1))


CASES = [
    # integrate (tolerance: relative)
    ("integrate.quad(lambda x: x * x, 0, 1)[0]", 1e-14),
    ("integrate.quad(lambda x: math.sin(x), 0, math.pi)[0]", 1e-12),
    ("integrate.quad(lambda x: math.exp(-x * x), -math.inf, math.inf)[0]", 1e-8),
    ("integrate.quad(lambda x: math.exp(-x), 0, math.inf)[0]", 1e-8),
    ("integrate.quad(lambda x: 1 / (1 + x * x), -math.inf, 0)[0]", 1e-8),
    ("integrate.quad(lambda x: 1 / math.sqrt(x), 0, 1)[0]", 1e-8),
    ("integrate.quad(lambda x: math.log(x), 0, 1)[0]", 1e-8),
    ("integrate.quad(lambda x, a: a * x, 0, 2, args=(3,))[0]", 1e-14),
    ("integrate.quad(lambda x: x * x, 1, 0)[0]", 1e-14),
    ("integrate.quad(lambda x: x, 2, 2)", 0),
    ("integrate.quad(lambda x: 1j, 0, 1)", 0),
    ("integrate.dblquad(lambda y, x: x * y, 0, 1, 0, lambda x: x)[0]", 1e-12),
    ("integrate.dblquad(lambda y, x: math.exp(-x - y), 0, 2, 0, 1)[0]", 1e-10),
    ("integrate.cumulative_trapezoid([1, 2, 3], initial=0)", 0),
    ("integrate.cumulative_trapezoid([[1, 2, 4], [0, 1, 1]], x=[0, 1, 3])", 0),
    ("integrate.cumulative_trapezoid([[1, 2, 4], [0, 1, 1]], axis=0)", 0),
    ("integrate.cumulative_trapezoid([1, 2, 3], initial=1)", 0),
    ("integrate.cumulative_trapezoid([1, 2, 3], x=[0, 1])", 0),
    ("integrate.simpson([1, 2, 3, 4])", 1e-14),
    ("integrate.simpson([1, 2, 3])", 1e-14),
    ("integrate.simpson([1, 2])", 1e-14),
    ("integrate.simpson([1.0, 4.0, 2.0, 8.0, 5.0], x=[0.0, 0.5, 1.5, 2.0, 3.5])", 1e-12),
    ("integrate.simpson([1.0, 4.0, 2.0, 8.0, 5.0, 6.0], x=[0.0, 0.5, 1.5, 2.0, 3.5, 4.0])", 1e-12),
    ("integrate.simpson([[1.0, 4.0, 2.0, 8.0], [0.0, 1.0, 4.0, 9.0]], dx=0.5)", 1e-12),
    ("integrate.simpson([[1.0, 4.0, 2.0], [0.0, 1.0, 4.0]], axis=0)", 1e-12),
    ("integrate.simpson([])", 0),
    ("integrate.solve_ivp(lambda t, y: -y, (0, 1), [1.0], t_eval=[0, 0.5, 1]).y", 1e-3),
    ("integrate.solve_ivp(lambda t, y: [y[1], -y[0]], (0, 3), [1.0, 0.0], t_eval=[1, 2, 3], rtol=1e-8, atol=1e-10).y", 1e-6),
    ("integrate.solve_ivp(lambda t, y, k: -k * y, (0, 2), [2.0, 1.0], args=(0.5,), rtol=1e-9, atol=1e-12, t_eval=[2]).y", 1e-8),
    ("integrate.solve_ivp(lambda t, y: -y, (0, 0), [1.0], t_eval=[0, 0]).y", 0),
    ("integrate.solve_ivp(lambda t, y: -y, (0, 1), [1.0], method='LSODA')", 0),
    ("integrate.solve_ivp(lambda t, y: -y, (1, 0), [1.0], rtol=1e-9, atol=1e-12).y[0][-1]", 1e-8),
    ("integrate.odeint(lambda y, t: -y, 1.0, [0, 1])", 1e-7),
    ("integrate.odeint(lambda y, t, a: [y[1], -a * y[0]], [0.0, 1.0], [0, 0.5, 1.0], args=(4.0,))", 1e-6),
    # interpolate
    ("interpolate.PPoly([[1.0, 2.0], [3.0, 4.0]], [0, 1, 3])([1.5, 4.0, -1.0])", 1e-14),
    ("interpolate.PPoly([[1.0, 2.0], [3.0, 4.0]], [0, 1, 3], extrapolate=False)([1.5, 4.0])", 1e-14),
    ("interpolate.PPoly([[1.0, 2.0], [3.0, 4.0]], [3, 1, 0])([0.5, 2.0, 3.5])", 1e-14),
    ("interpolate.PPoly([[1.0, 2.0], [3.0, 4.0]], [0, 0, 1])", 0),
    ("interpolate.PPoly([1.0, 2.0], [0, 1])", 0),
    ("interpolate.PPoly([[1.0], [2.0]], [0, 1, 2])", 0),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3]).derivative().c", 1e-14),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3]).derivative(4).c", 0),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3]).antiderivative().c", 1e-14),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3]).antiderivative(2)([0.5, 2.0])", 1e-13),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3]).integrate(0, 3)", 1e-13),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3]).integrate(2.5, 0.5)", 1e-13),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3]).integrate(-1, 4)", 1e-13),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3], extrapolate=False).integrate(-1, 2)", 0),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3], extrapolate='periodic').integrate(0.5, 7.25)", 1e-12),
    ("interpolate.PPoly([[1.0, 1.0], [0.0, 2.0], [1.0, 0.5], [2.0, 3.0]], [0, 1, 3], extrapolate='periodic')([4.0, -0.5])", 1e-13),
    ("interpolate.PPoly([[1.0, 2.0], [3.0, 4.0]], [0, 1, 3])(2.0, -1)", 0),
    ("interpolate.PPoly(np.arange(12.0).reshape(2, 3, 2), [0, 1, 3], axis=1)([[0.5, 2.0, 4.0]]).shape", 0),
    ("interpolate.PPoly(np.arange(12.0).reshape(2, 3, 2), [0, 1, 3], axis=1)([[0.5, 2.0, 4.0]])", 1e-14),
    ("interpolate.PPoly(np.arange(12.0).reshape(2, 3, 2), [0, 1, 3], axis=2)", 0),
    ("interpolate.PPoly(np.arange(12.0).reshape(3, 2, 2), [0, 1, 3]).integrate(0.5, 2.5)", 1e-14),
    ("interpolate.PPoly(np.arange(12.0).reshape(3, 2, 2), [0, 1, 3]).antiderivative(2)([0.5, 2.5])", 1e-13),
    ("interpolate.CubicSpline([0, 1, 2], [0, 1, 4])([1.5, -1.0, 3.0])", 1e-14),
    ("interpolate.CubicSpline(Xs, Ys)(Q)", 1e-12),
    ("interpolate.CubicSpline(Xs, Ys)(Q, 1)", 1e-12),
    ("interpolate.CubicSpline(Xs, Ys, bc_type='natural')(Q)", 1e-12),
    ("interpolate.CubicSpline(Xs, Ys, bc_type='clamped')(Q)", 1e-12),
    ("interpolate.CubicSpline(Xs, Ys, bc_type=((1, 0.5), (2, -1.0)))(Q)", 1e-12),
    ("interpolate.CubicSpline(Xs, Ys[:-1] + [1.0], bc_type='periodic')(Q + [5.0, -1.0])", 1e-12),
    ("interpolate.CubicSpline([0, 1, 2], [1.0, 3.0, 1.0], bc_type='periodic')([0.5, 1.5])", 1e-12),
    ("interpolate.CubicSpline(Xs, Ys, bc_type='periodic')", 0),
    ("interpolate.CubicSpline(Xs, Ys, bc_type=('periodic', 'natural'))", 0),
    ("interpolate.CubicSpline(Xs, Ys, bc_type='smooth')", 0),
    ("interpolate.CubicSpline(Xs, Ys, bc_type=((3, 0.0), 'natural'))", 0),
    ("interpolate.CubicSpline([0, 1], [1, 3])([0.5, 2.0])", 1e-14),
    ("interpolate.CubicSpline([0, 1, 2, 3], [[0.0, 1.0], [1.0, 2.0], [4.0, 0.0], [9.0, 1.0]])([0.5, 2.5])", 1e-12),
    ("interpolate.CubicSpline([0, 1, 2, 3], [[0.0, 1.0, 4.0, 9.0], [1.0, 2.0, 0.0, 1.0]], axis=1)([0.5, 2.5])", 1e-12),
    ("interpolate.CubicSpline([0, 1, 2, 3], [1j, 2.0, 1 + 1j, 0.0])([0.5, 2.5])", 1e-12),
    ("interpolate.CubicSpline([0, 2, 1], [0, 1, 4])", 0),
    ("interpolate.CubicSpline([0, 1, 2], [0, float('nan'), 4])", 0),
    ("interpolate.CubicSpline([0, 1, 2], [0, 1])", 0),
    ("interpolate.CubicSpline(Xs, Ys).integrate(0.25, 3.0)", 1e-12),
    ("interpolate.CubicSpline(XL, YL)(QL)", 1e-11),
    ("interpolate.CubicSpline(XL, YL, bc_type='natural')(QL, 2)", 1e-10),
    ("interpolate.CubicSpline(XL, YL[:-1] + [YL[0]], bc_type='periodic')(QL)", 1e-11),
    ("interpolate.PchipInterpolator(XL, YL)(QL)", 1e-12),
    ("interpolate.interp1d(XL, YL, kind='quadratic')(QL)", 1e-11),
    ("interpolate.interp1d(XL, YL, kind='cubic')(QL)", 1e-11),
    ("interpolate.interp1d(XL, YL, kind='nearest')(QL)", 0),
    ("interpolate.CubicSpline(XL, YL).antiderivative()(QL)", 1e-11),
    ("interpolate.CubicSpline(XL, YL).integrate(0.3, 12.0)", 1e-11),
    ("interpolate.CubicHermiteSpline([0, 1, 2], [0, 1, 0], [1.0, 0.0, -1.0])([0.5, 1.5])", 1e-14),
    ("interpolate.CubicHermiteSpline([0, 1, 2], [0, 1, 0], [1.0, 0.0])", 0),
    ("interpolate.PchipInterpolator(Xs, Ys)(Q)", 1e-12),
    ("interpolate.PchipInterpolator(Xs, Ys)(Q, 1)", 1e-12),
    ("interpolate.PchipInterpolator([0, 1, 2, 3], [0, 1, 1, 3])([0.5, 1.5, 2.5])", 1e-14),
    ("interpolate.PchipInterpolator([0, 1], [0, 2])([0.5])", 1e-14),
    ("interpolate.PchipInterpolator([0, 1, 2], [0, 1j, 2])", 0),
    ("interpolate.pchip_interpolate(Xs, Ys, Q)", 1e-12),
    ("interpolate.pchip_interpolate(Xs, Ys, Q, der=[0, 1])", 1e-12),
    ("interpolate.interp1d([0, 1, 2], [0, 2, 4])([1.5, 0.25])", 1e-14),
    ("interpolate.interp1d([0, 1, 2], [0, 2, 4])(3)", 0),
    ("interpolate.interp1d([0, 1, 2], [0, 2, 4])(-1)", 0),
    ("interpolate.interp1d([0, 1, 2], [0, 2, 4], bounds_error=False)([3, 1])", 0),
    ("interpolate.interp1d([0, 1, 2], [0, 2, 4], bounds_error=False, fill_value=-1.0)([3, 1])", 0),
    ("interpolate.interp1d([0, 1, 2], [0, 2, 4], fill_value='extrapolate')([3, -1])", 1e-14),
    ("interpolate.interp1d([0, 1, 2], [0, 2, 4], fill_value='extrapolate', bounds_error=True)", 0),
    ("interpolate.interp1d([0, 1, 2], [0, 2, 4], fill_value=[1.0, 2.0])", 0),
    ("interpolate.interp1d([2, 0, 1], [4, 0, 2])([0.5, 1.5])", 1e-14),
    ("interpolate.interp1d([0, 1, 2, 3], [0, 10, 5, 7], kind='nearest')([0.5, 1.25, 2.9])", 0),
    ("interpolate.interp1d([0, 1, 2, 3], [0, 10, 5, 7], kind='nearest-up')([0.5, 1.25, 2.9])", 0),
    ("interpolate.interp1d([0, 1, 2, 3], [0, 10, 5, 7], kind='previous')([0.5, 1.25, 3.0])", 0),
    ("interpolate.interp1d([0, 1, 2, 3], [0, 10, 5, 7], kind='next')([0.0, 1.25, 2.9])", 0),
    ("interpolate.interp1d([0, 1, 2, 3], [0, 10, 5, 7], kind='zero')([0.5, 1.25, 2.9])", 0),
    ("interpolate.interp1d([0, 1, 2, 3], [0, 10, 5, 7], kind='slinear')([0.5, 1.25, 2.9])", 1e-14),
    ("interpolate.interp1d(Xs, Ys, kind='quadratic')(Q)", 1e-12),
    ("interpolate.interp1d(Xs, Ys, kind='cubic')(Q)", 1e-12),
    ("interpolate.interp1d(Xs, Ys, kind=3)(Q)", 1e-12),
    ("interpolate.interp1d(Xs, Ys, kind='cubic', fill_value='extrapolate')([-1.0, 5.0])", 1e-12),
    ("interpolate.interp1d(Xs, [[y, 2 * y] for y in Ys], kind='cubic', axis=0)(Q)", 1e-12),
    ("interpolate.interp1d(Xs, [Ys, Ys], kind='linear')([[0.25, 1.0], [2.75, 3.9]])", 1e-14),
    ("interpolate.interp1d(Xs, [Ys, Ys], kind='quadratic', axis=1)([0.25, 1.0])", 1e-12),
    ("interpolate.interp1d([0, 1], [0, 1], kind=4)", 0),
    ("interpolate.interp1d([0, 1], [0, 1], kind=-1)", 0),
    ("interpolate.interp1d([0, 1], [0, 1], kind='quadratic')", 0),
    ("interpolate.interp1d([0, 1, 1], [0, 1, 2], kind='cubic')", 0),
    ("interpolate.interp1d([0, 1], [0, 1, 2])", 0),
    ("interpolate.interp1d([], [])", 0),
    ("interpolate.interp1d([0, 1], [0, 1], kind='spline')", 0),
    # optimize
    ("optimize.minimize(lambda x: (x[0] - 1) ** 2 + (x[1] + 2) ** 2, [0.0, 0.0]).x", 1e-5),
    ("optimize.minimize(lambda x: (x[0] - 1) ** 2 + (x[1] + 2) ** 2, [0.0, 0.0], method='Nelder-Mead').x", 1e-3),
    ("optimize.minimize(rosen, [-1.2, 1.0]).x", 1e-4),
    ("optimize.minimize(rosen, [-1.2, 1.0], method='nelder-mead').x", 1e-3),
    ("optimize.minimize(rosen, [1.3, 0.7, 0.8, 1.9, 1.2]).x", 1e-4),
    ("optimize.minimize(lambda x, a: (x[0] - a) ** 2, [0.0], args=(3.0,), jac=lambda x, a: [2 * (x[0] - a)]).x", 1e-6),
    ("optimize.minimize(lambda x: (x[0] - 1) ** 2 + (x[1] + 2) ** 2, [0.0, 0.0]).message", 0),
    ("optimize.minimize(lambda x: x[0] ** 2, [1.0], method='Powell')", 0),
    ("optimize.minimize(lambda x: x[0] ** 2, [1.0], bounds=[(0, 1)])", 0),
    ("optimize.minimize_scalar(lambda x: (x - 2) ** 2).x", 1e-6),
    ("optimize.minimize_scalar(lambda x: (x - 2) ** 2, bounds=(3, 5)).x", 1e-4),
    ("optimize.minimize_scalar(lambda x: math.cos(x), bracket=(2, 4)).x", 1e-6),
    ("optimize.minimize_scalar(lambda x: x * x, bounds=(-1, 1), method='brent')", 0),
    ("optimize.root_scalar(lambda x: x ** 3 - 2, bracket=(1, 2)).root", 1e-12),
    ("optimize.root_scalar(lambda x: x ** 3 - 2, bracket=(1, 2), method='bisect').root", 1e-11),
    ("optimize.root_scalar(lambda x: x ** 3 - 2, x0=1.0).root", 1e-8),
    ("optimize.root_scalar(lambda x: x ** 3 - 2, x0=1.0, fprime=lambda x: 3 * x * x).root", 1e-8),
    ("optimize.root_scalar(lambda x: x)", 0),
    ("optimize.brentq(lambda x: math.cos(x) - x, 0, 1)", 1e-12),
    ("optimize.brentq(lambda x, c: x * x - c, 0, 3, args=(2.0,))", 1e-12),
    ("optimize.brentq(lambda x: x * x + 1, 0, 1)", 0),
    ("optimize.brentq(lambda x: x - 1, 0, 1)", 0),
    ("optimize.bisect(lambda x: math.cos(x) - x, 0, 1)", 1e-11),
    ("optimize.newton(lambda x: x * x - 2, 1.0)", 1e-8),
    ("optimize.newton(lambda x: x * x - 2, 1.0, fprime=lambda x: 2 * x)", 1e-8),
    ("optimize.curve_fit(lambda x, a, b: a * np.exp(-b * x), (np.arange(50) * 0.08), 2.5 * np.exp(-1.3 * (np.arange(50) * 0.08)), p0=[1.0, 1.0])[0]", 1e-6),
    ("optimize.curve_fit(lambda x, a, b: a * x + b, [0.0, 1.0, 2.0, 3.0], [1.0, 2.9, 5.2, 7.1])", 1e-6),
    ("optimize.curve_fit(lambda x, a, b: a * x + b, [0.0, 1.0, 2.0, 3.0], [1.0, 2.9, 5.2, 7.1], sigma=[1.0, 2.0, 1.0, 0.5], absolute_sigma=True)", 1e-6),
    ("optimize.curve_fit(lambda x, a, b: a * x + b, [0.0, 1.0], [1.0, 2.0], bounds=(0, 10))", 0),
    # spatial.distance
    ("distance.euclidean([0, 0], [3, 4])", 0),
    ("distance.minkowski([0, 0], [3, 4], 1)", 0),
    ("distance.minkowski([0, 0, 1], [3, 4, -1], 3)", 1e-14),
    ("distance.minkowski([0, 0, 1], [3, 4, -1], np.inf)", 0),
    ("distance.minkowski([0, 0], [3, 4], 0)", 0),
    ("distance.minkowski([0, 0, 1], [3, 4, -1], 2, w=[1, 2, 0.5])", 1e-14),
    ("distance.sqeuclidean([1, 2, 3], [4, 0, 3])", 0),
    ("distance.cityblock([1, 2], [3, 5])", 0),
    ("distance.chebyshev([0, 0], [5, 1], w=[0, 1])", 0),
    ("distance.chebyshev([0, 0], [5, 1], w=[-1, 1])", 0),
    ("distance.seuclidean([1, 2, 3], [4, 0, 3], [0.5, 2.0, 1.0])", 1e-14),
    ("distance.seuclidean([1, 2, 3], [4, 0, 3], [0.5, 2.0])", 0),
    ("distance.mahalanobis([1, 0, 0], [0, 1, 0], [[1, 0.5, 0.5], [0.5, 1, 0.5], [0.5, 0.5, 1]])", 1e-14),
    ("distance.correlation([1, 2, 3, 4], [2, 1, 4, 3])", 1e-14),
    ("distance.correlation([1, 2, 3, 4], [2, 1, 4, 3], w=[1, 2, 1, 2])", 1e-14),
    ("distance.cosine([1, 0], [0, 1])", 0),
    ("distance.cosine([1, 2, 3], [2, 4, 6])", 0),
    ("distance.hamming([1, 0, 1], [1, 1, 1])", 1e-15),
    ("distance.hamming([1, 0, 1], [1, 1, 1], w=[1, 3, 1])", 1e-15),
    ("distance.jaccard([0, 0], [0, 0])", 0),
    ("distance.jaccard([1, 0, 1, 1], [1, 1, 0, 1])", 1e-15),
    ("distance.braycurtis([1, 2, 3], [4, 0, 3])", 1e-15),
    ("distance.canberra([1, 0, 3], [4, 0, 3])", 1e-15),
    ("distance.jensenshannon([1.0, 0.0, 0.0], [0.0, 1.0, 0.0])", 1e-14),
    ("distance.jensenshannon([0.2, 0.3, 0.5], [0.4, 0.4, 0.2], base=2)", 1e-14),
    ("distance.jensenshannon(P, P[::-1], axis=1)", 1e-14),
    ("distance.jensenshannon(P, P[::-1], axis=0, keepdims=True)", 1e-14),
    ("distance.jensenshannon(P, P, axis=2)", 0),
    ("distance.cdist([[0, 0]], [[3, 4], [0, 1]])", 0),
    ("distance.cdist(X, Y, 'EUCLIDEAN')", 1e-15),
    ("distance.cdist(X, Y, 'euclid')", 0),
    ("distance.cdist(X, Y, 5)", 0),
    ("distance.cdist(X, [[1.0, 2.0]])", 0),
    ("distance.cdist([1.0, 2.0], Y)", 0),
    ("distance.cdist(X, Y, lambda u, v: float(np.sum(np.abs(u - v))))", 1e-15),
    ("distance.cdist(X, Y, 'seuclidean')", 1e-14),
    ("distance.cdist(X, Y, 'mahalanobis')", 1e-12),
    ("distance.cdist(X, Y, 'minkowski', p=3)", 1e-14),
    ("distance.cdist(X, Y, 'cityblock', w=[1.0, 0.5, 2.0])", 1e-15),
    ("distance.cdist(X, Y, out=np.zeros((5, 2)))", 1e-15),
    ("distance.cdist(X, Y, out=np.zeros((5, 2), dtype=np.float32))", 0),
    ("distance.cdist(X, Y, out=np.zeros((2, 5)))", 0),
    ("distance.cdist([['a']], [['b']])", 0),
    ("distance.pdist([[0, 0], [3, 4], [6, 8]])", 0),
    ("distance.pdist([[math.sin(i * j + 1.0) for j in range(6)] for i in range(12)], 'correlation')", 1e-12),
    ("distance.pdist([[math.sin(i * j + 1.0) for j in range(6)] for i in range(12)], 'minkowski', p=1.5)", 1e-13),
    ("distance.cdist([[i % 2, i % 3, 1] for i in range(6)], [[1, 0, 1], [0, 0, 0]], 'jaccard')", 0),
    ("distance.cdist([[i % 2, i % 3, 1] for i in range(6)], [[1, 0, 1], [0, 0, 2]], 'hamming', w=[1.0, 2.0, 0.5])", 1e-15),
    ("distance.cdist(X, Y, 'correlation', w=[1.0, 2.0, 0.5])", 1e-12),
    ("distance.cdist(X, Y, 'chebyshev', w=[1.0, 0.0, 0.5])", 0),
    ("distance.cdist(X, Y, 'sqeuclidean', w=[1.0, 2.0, 0.5])", 1e-15),
    ("distance.pdist(X, 'cosine')", 1e-12),
    ("distance.pdist(X, 'correlation')", 1e-12),
    ("distance.pdist(X, 'braycurtis')", 1e-15),
    ("distance.pdist(X, 'canberra')", 1e-15),
    ("distance.pdist(X, 'chebyshev')", 0),
    ("distance.pdist(X, 'sqeuclidean')", 0),
    ("distance.pdist(X, 'hamming')", 0),
    ("distance.pdist(X, 'jaccard')", 0),
    ("distance.pdist(P, 'jensenshannon')", 1e-14),
    ("distance.pdist(X, 'seuclidean')", 1e-14),
    ("distance.pdist(X, 'seuclidean', V=[1.0, 2.0])", 0),
    ("distance.pdist(X, 'mahalanobis')", 1e-12),
    ("distance.pdist([[1, 2, 3], [4, 5, 7]], 'mahalanobis')", 0),
    ("distance.pdist(X, lambda u, v: float(np.max(u - v)))", 0),
    ("distance.pdist([1, 2, 3])", 0),
    ("distance.pdist([[1.0]])", 0),
    ("distance.squareform(distance.pdist([[0, 0], [3, 4], [6, 8]]))", 0),
    ("distance.squareform(distance.squareform(distance.pdist(X)))", 0),
    ("distance.squareform([1.0, 2.0])", 0),
    ("distance.squareform([])", 0),
    ("distance.squareform(np.zeros((1, 1)))", 0),
    ("distance.squareform([[0, 1], [2, 0]])", 0),
    ("distance.squareform([[1, 1], [1, 1]])", 0),
    ("distance.squareform([[0, 1, 2], [1, 0, 3]])", 0),
    ("distance.squareform([1.0, 2.0, 3.0], force='tovector')", 0),
    ("distance.squareform(np.zeros((2, 2)), force='tomatrix')", 0),
    ("distance.squareform(np.zeros((2, 2, 2)))", 0),
]


def flat(value):
    if isinstance(value, tuple) and len(value) == 2 and isinstance(value[1], np.ndarray):
        return flat(value[0]) + flat(value[1])
    if isinstance(value, (list, tuple)):
        out = []
        for v in value:
            out += flat(v)
        return out
    if isinstance(value, str):
        return [value]
    if not isinstance(value, (int, float, complex, np.ndarray, np.generic)):
        return [type(value).__name__]
    a = np.asarray(value)
    if a.dtype.kind == "c":
        return [[float(z.real), float(z.imag)] for z in a.reshape(-1).tolist()]
    if a.dtype.kind == "b":
        return [bool(v) for v in a.reshape(-1).tolist()]
    return [float(v) for v in a.reshape(-1).tolist()]


for case, tol in CASES:
    try:
        result = eval(case)
        text = json.dumps({"tol": tol, "values": flat(result)})
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, e)
    print(case + " => " + text)
