"""Complex elementary functions composed from the real `math` module. Results agree with the
reference to within rounding of the real functions they are built from; branch cuts follow the
documented conventions (the sign of a zero imaginary part picks the side)."""

import math

__all__ = ['acos', 'acosh', 'asin', 'asinh', 'atan', 'atanh', 'cos', 'cosh', 'e', 'exp', 'inf', 'infj',
           'isclose', 'isfinite', 'isinf', 'isnan', 'log', 'log10', 'nan', 'nanj', 'phase', 'pi', 'polar',
           'rect', 'sin', 'sinh', 'sqrt', 'tan', 'tanh', 'tau']

e = math.e
pi = math.pi
tau = math.tau
inf = math.inf
nan = math.nan
infj = complex(0.0, inf)
nanj = complex(0.0, nan)


def _c(z):
    """The argument as a complex: a complex, a real number, or an object with __complex__,
    __float__ or __index__."""
    if isinstance(z, complex):
        return z
    if isinstance(z, (int, float)):
        return complex(float(z), 0.0)
    method = getattr(type(z), '__complex__', None)
    if method is not None:
        r = method(z)
        if not isinstance(r, complex):
            raise TypeError('__complex__ returned non-complex (type %s)' % type(r).__name__)
        return r
    try:
        return complex(float(z), 0.0)
    except (TypeError, ValueError):
        raise TypeError('must be real number, not %s' % type(z).__name__) from None


def phase(z):
    z = _c(z)
    return math.atan2(z.imag, z.real)


def polar(z):
    z = _c(z)
    r = math.hypot(z.real, z.imag)
    if math.isinf(r) and math.isfinite(z.real) and math.isfinite(z.imag):
        raise OverflowError('math range error')
    return r, math.atan2(z.imag, z.real)


def rect(r, phi):
    r = float(r)
    phi = float(phi)
    if math.isinf(phi) and not math.isnan(r) and r != 0:
        raise ValueError('math domain error')
    if r == 0 and not math.isfinite(phi):
        return complex(0.0, 0.0)
    if math.isinf(r) and phi == 0:
        return complex(r, phi * r if phi else 0.0)
    return complex(r * math.cos(phi), r * math.sin(phi))


def isfinite(z):
    z = _c(z)
    return math.isfinite(z.real) and math.isfinite(z.imag)


def isinf(z):
    z = _c(z)
    return math.isinf(z.real) or math.isinf(z.imag)


def isnan(z):
    z = _c(z)
    return math.isnan(z.real) or math.isnan(z.imag)


def isclose(a, b, *, rel_tol=1e-09, abs_tol=0.0):
    a = _c(a)
    b = _c(b)
    if rel_tol < 0.0 or abs_tol < 0.0:
        raise ValueError('tolerances must be non-negative')
    if a == b:
        return True
    if isinf(a) or isinf(b):
        return False
    diff = abs(b - a)
    return diff <= rel_tol * abs(b) or diff <= rel_tol * abs(a) or diff <= abs_tol


def sqrt(z):
    z = _c(z)
    x, y = z.real, z.imag
    if math.isinf(y):
        return complex(math.inf, y)
    if math.isnan(x):
        return complex(x, x if not math.isinf(y) else y)
    if math.isinf(x):
        if x > 0:
            return complex(x, math.copysign(0.0, y) if not math.isnan(y) else y)
        return complex(abs(y - y) if math.isnan(y) else 0.0, math.copysign(math.inf, y))
    if x == 0 and y == 0:
        return complex(0.0, y)
    ax, ay = abs(x), abs(y)
    if ax < 2.2250738585072014e-308 and ay < 2.2250738585072014e-308:
        ax2 = math.ldexp(ax, 53)
        s = math.ldexp(math.sqrt(ax2 + math.hypot(ax2, math.ldexp(ay, 53))), -27)
    else:
        ax8 = ax / 8.0
        s = 2.0 * math.sqrt(ax8 + math.hypot(ax8, ay / 8.0))
    d = ay / (2.0 * s)
    if x >= 0:
        return complex(s, math.copysign(d, y))
    return complex(d, math.copysign(s, y))


def exp(z):
    z = _c(z)
    x, y = z.real, z.imag
    if not (math.isfinite(x) and math.isfinite(y)):
        if math.isnan(x):
            return complex(math.nan, y if y == 0 else math.nan)
        if math.isinf(x):
            if math.isfinite(y):
                if x > 0:
                    if y == 0:
                        return complex(x, y)
                    return complex(math.copysign(math.inf, math.cos(y)), math.copysign(math.inf, math.sin(y)))
                return complex(math.copysign(0.0, math.cos(y)), math.copysign(0.0, math.sin(y)))
            if math.isinf(y) and x > 0:
                raise ValueError('math domain error')
            return complex(math.inf, math.nan) if x > 0 else complex(0.0, 0.0)
        if math.isinf(y):
            raise ValueError('math domain error')
        return complex(math.nan, math.nan)
    if x > 709.0:
        l = math.exp(x - 1.0)
        r = complex(l * math.cos(y) * math.e, l * math.sin(y) * math.e)
    else:
        l = math.exp(x)
        r = complex(l * math.cos(y), l * math.sin(y))
    if math.isinf(r.real) or math.isinf(r.imag):
        raise OverflowError('math range error')
    return r


def _log(z):
    x, y = z.real, z.imag
    if math.isnan(x) or math.isnan(y):
        if math.isinf(x) or math.isinf(y):
            return complex(math.inf, math.nan)
        return complex(math.nan, math.nan)
    if math.isinf(x) or math.isinf(y):
        return complex(math.inf, math.atan2(y, x))
    ax, ay = abs(x), abs(y)
    if ax == 0 and ay == 0:
        raise ValueError('math domain error')
    h = math.hypot(ax, ay)
    if 0.71 <= h <= 1.73:
        am = max(ax, ay)
        an = min(ax, ay)
        real = math.log1p((am - 1) * (am + 1) + an * an) / 2
    elif math.isinf(h):
        real = math.log(math.hypot(ax / 2, ay / 2)) + math.log(2)
    else:
        real = math.log(h)
    return complex(real, math.atan2(y, x))


def log(z, base=None):
    z = _log(_c(z))
    if base is None:
        return z
    b = _log(_c(base))
    return z / b


def log10(z):
    r = _log(_c(z))
    return complex(r.real / math.log(10), r.imag / math.log(10))


def _hyperbolic_special(x, y, even):
    """sinh (even False) or cosh (even True) of a non-finite argument."""
    if math.isnan(y):
        if x == 0:
            return complex(math.nan, 0.0) if even else complex(0.0, math.nan)
        if math.isinf(x):
            return complex(math.inf, math.nan)
        return complex(math.nan, math.nan)
    if math.isinf(y):
        if math.isnan(x):
            return complex(math.nan, math.nan)
        raise ValueError('math domain error')
    if math.isnan(x):
        if y == 0:
            return complex(math.nan, 0.0 if even else y)
        return complex(math.nan, math.nan)
    sign = math.copysign(1.0, x)
    if y == 0:
        return complex(math.inf, y * sign) if even else complex(x, y)
    if even:
        return complex(math.copysign(math.inf, math.cos(y)), math.copysign(math.inf, math.sin(y)) * sign)
    return complex(math.copysign(math.inf, math.cos(y)) * sign, math.copysign(math.inf, math.sin(y)))


def sinh(z):
    z = _c(z)
    x, y = z.real, z.imag
    if not (math.isfinite(x) and math.isfinite(y)):
        return _hyperbolic_special(x, y, False)
    if abs(x) > 709.0:
        xm = x - math.copysign(1.0, x)
        r = complex(math.cos(y) * math.sinh(xm) * math.e, math.sin(y) * math.cosh(xm) * math.e)
    else:
        r = complex(math.cos(y) * math.sinh(x), math.sin(y) * math.cosh(x))
    if math.isinf(r.real) or math.isinf(r.imag):
        raise OverflowError('math range error')
    return r


def cosh(z):
    z = _c(z)
    x, y = z.real, z.imag
    if not (math.isfinite(x) and math.isfinite(y)):
        return _hyperbolic_special(x, y, True)
    if abs(x) > 709.0:
        xm = x - math.copysign(1.0, x)
        r = complex(math.cos(y) * math.cosh(xm) * math.e, math.sin(y) * math.sinh(xm) * math.e)
    else:
        r = complex(math.cos(y) * math.cosh(x), math.sin(y) * math.sinh(x))
    if math.isinf(r.real) or math.isinf(r.imag):
        raise OverflowError('math range error')
    return r


def tanh(z):
    z = _c(z)
    x, y = z.real, z.imag
    if math.isinf(x) and math.isfinite(y):
        return complex(math.copysign(1.0, x), math.copysign(0.0, 2.0 * math.sin(y) * math.cos(y)))
    if math.isfinite(x) and math.isinf(y):
        raise ValueError('math domain error')
    if not (math.isfinite(x) and math.isfinite(y)):
        if math.isinf(x):
            return complex(math.copysign(1.0, x), 0.0)
        return complex(math.nan, math.nan if y != 0 else y)
    if abs(x) > 354.0:
        return complex(math.copysign(1.0, x), 4.0 * math.sin(y) * math.cos(y) * math.exp(-2.0 * abs(x)))
    tx = math.tanh(x)
    ty = math.tan(y)
    cx = 1.0 / math.cosh(x)
    txty = tx * ty
    denom = 1.0 + txty * txty
    return complex(tx * (1.0 + ty * ty) / denom, ((ty / denom) * cx) * cx)


def sin(z):
    z = _c(z)
    r = sinh(complex(-z.imag, z.real))
    return complex(r.imag, -r.real)


def cos(z):
    z = _c(z)
    return cosh(complex(-z.imag, z.real))


def tan(z):
    z = _c(z)
    r = tanh(complex(-z.imag, z.real))
    return complex(r.imag, -r.real)


def asinh(z):
    z = _c(z)
    x, y = z.real, z.imag
    if math.isinf(x) or math.isinf(y) or math.isnan(x) or math.isnan(y):
        if math.isinf(x):
            return complex(x, math.copysign(0.0, y) if math.isfinite(y) else
                           (math.copysign(math.pi / 4, y) if math.isinf(y) else y))
        if math.isinf(y):
            return complex(math.copysign(math.inf, x) if not math.isnan(x) else math.inf,
                           math.copysign(math.pi / 2, y) if not math.isnan(x) else math.nan)
        if y == 0:
            return complex(math.nan, y)
        return complex(math.nan, math.nan)
    if abs(x) > 1e150 or abs(y) > 1e150:
        real = math.copysign(math.log(math.hypot(x / 2.0, y / 2.0)) + math.log(2) * 2, x)
        imag = math.atan2(y, abs(x))
        return complex(real, imag)
    s1 = sqrt(complex(1.0 + y, -x))
    s2 = sqrt(complex(1.0 - y, x))
    real = math.asinh(s1.real * s2.imag - s2.real * s1.imag)
    imag = math.atan2(y, s1.real * s2.real - s1.imag * s2.imag)
    return complex(real, imag)


def asin(z):
    z = _c(z)
    r = asinh(complex(-z.imag, z.real))
    return complex(r.imag, -r.real)


def acos(z):
    z = _c(z)
    x, y = z.real, z.imag
    if not (math.isfinite(x) and math.isfinite(y)):
        if math.isinf(x) and math.isfinite(y):
            return complex(math.pi if x < 0 else 0.0, -math.copysign(math.inf, y))
        if math.isinf(y):
            real = math.nan if math.isnan(x) else (3 * math.pi / 4 if x == -math.inf else
                                                  (math.pi / 4 if x == math.inf else math.pi / 2))
            return complex(real, -y)
        if math.isinf(x):
            return complex(math.nan, math.inf)
        if x == 0:
            return complex(math.pi / 2, math.nan)
        return complex(math.nan, math.nan)
    if abs(x) > 1e150 or abs(y) > 1e150:
        real = math.atan2(abs(y), x)
        imag = math.log(math.hypot(x / 2.0, y / 2.0)) + math.log(2) * 2
        return complex(real, -imag if y >= 0 and not (y == 0 and math.copysign(1.0, y) < 0) else imag)
    s1 = sqrt(complex(1.0 - x, -y))
    s2 = sqrt(complex(1.0 + x, y))
    real = 2.0 * math.atan2(s1.real, s2.real)
    imag = math.asinh(s2.real * s1.imag - s2.imag * s1.real)
    return complex(real, imag)


def acosh(z):
    z = _c(z)
    x, y = z.real, z.imag
    if not (math.isfinite(x) and math.isfinite(y)):
        if math.isnan(y) and math.isfinite(x):
            return complex(math.nan, math.nan)
        r = acos(z)
        return complex(abs(r.imag), math.copysign(r.real, y))
    if abs(x) > 1e150 or abs(y) > 1e150:
        real = math.log(math.hypot(x / 2.0, y / 2.0)) + math.log(2) * 2
        return complex(real, math.atan2(y, x))
    s1 = sqrt(complex(x - 1.0, y))
    s2 = sqrt(complex(x + 1.0, y))
    real = math.asinh(s1.real * s2.real + s1.imag * s2.imag)
    imag = 2.0 * math.atan2(s1.imag, s2.real)
    return complex(real, imag)


def atanh(z):
    z = _c(z)
    x, y = z.real, z.imag
    if x < 0 or (x == 0 and math.copysign(1.0, x) < 0):
        r = atanh(complex(-x, -y))
        return complex(-r.real, -r.imag)
    if math.isnan(x) or math.isnan(y):
        if math.isinf(x) or math.isinf(y):
            return complex(0.0, math.copysign(math.pi / 2, y) if math.isinf(y) else math.nan)
        if x == 0:
            return complex(x, math.nan)
        return complex(math.nan, math.nan)
    if math.isinf(x) or math.isinf(y):
        return complex(0.0, math.copysign(math.pi / 2, y))
    ay = abs(y)
    if x == 1.0 and ay == 0:
        raise ValueError('math domain error')
    if x > 1e150 or ay > 1e150:
        h = math.hypot(x / 2.0, y / 2.0)
        real = x / 4.0 / h / h
        imag = -math.copysign(math.pi / 2, -y)
        return complex(real, imag)
    if x == 1.0 and ay < 1.4916681462400413e-154:
        real = -math.log(math.sqrt(ay) / math.sqrt(math.hypot(ay, 2.0)))
        return complex(real, math.copysign(math.atan2(2.0, -ay) / 2, y))
    real = math.log1p(4.0 * x / ((1 - x) * (1 - x) + ay * ay)) / 4.0
    imag = -math.atan2(-2.0 * y, (1 - x) * (1 + x) - ay * ay) / 2.0
    return complex(real, imag)


def atan(z):
    z = _c(z)
    r = atanh(complex(-z.imag, z.real))
    return complex(r.imag, -r.real)
