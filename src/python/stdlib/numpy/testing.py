"""numpy.testing: array-aware assertions for tests."""
import math

import numpy as np

__all__ = ["assert_allclose", "assert_almost_equal", "assert_array_almost_equal", "assert_array_equal",
           "assert_array_less", "assert_equal", "assert_raises", "assert_warns"]


def _build_err_msg(actual, desired, err_msg, header="Items are not equal:"):
    lines = ["\n" + header]
    if err_msg:
        if "\n" not in err_msg and len(err_msg) < 79 - len(header):
            lines = [lines[0] + " " + err_msg]
        else:
            lines.append(err_msg)
    lines.append(" ACTUAL: " + repr(actual))
    lines.append(" DESIRED: " + repr(desired))
    return "\n".join(lines)


def _floats_equal(a, b):
    if math.isnan(a) and math.isnan(b):
        return True
    if a != b:
        return False
    if a == 0:
        return repr(a).startswith("-") == repr(b).startswith("-")
    return True


def _scalars_equal(actual, desired):
    if isinstance(actual, (complex, np.complexfloating)) or isinstance(desired, (complex, np.complexfloating)):
        a, d = complex(actual), complex(desired)
        return _floats_equal(a.real, d.real) and _floats_equal(a.imag, d.imag)
    if isinstance(actual, (float, np.floating)) or isinstance(desired, (float, np.floating)):
        return _floats_equal(float(actual), float(desired))
    return bool(actual == desired)


def assert_equal(actual, desired, err_msg="", verbose=True):
    __tracebackhide__ = True
    if isinstance(actual, np.ndarray) or isinstance(desired, np.ndarray):
        return assert_array_equal(actual, desired, err_msg=err_msg, verbose=verbose)
    if isinstance(actual, dict) or isinstance(desired, dict):
        if not (isinstance(actual, dict) and isinstance(desired, dict)):
            raise AssertionError(_build_err_msg(actual, desired, err_msg))
        if sorted(actual.keys(), key=repr) != sorted(desired.keys(), key=repr):
            raise AssertionError(_build_err_msg(actual, desired, err_msg))
        for key in desired:
            assert_equal(actual[key], desired[key], "key=%r\n%s" % (key, err_msg), verbose)
        return None
    if isinstance(actual, (list, tuple)) or isinstance(desired, (list, tuple)):
        if not (isinstance(actual, (list, tuple)) and isinstance(desired, (list, tuple))):
            raise AssertionError(_build_err_msg(actual, desired, err_msg))
        if len(actual) != len(desired):
            raise AssertionError(_build_err_msg(actual, desired, err_msg))
        for i in range(len(desired)):
            assert_equal(actual[i], desired[i], "item=%d\n%s" % (i, err_msg), verbose)
        return None
    if not _scalars_equal(actual, desired):
        raise AssertionError(_build_err_msg(actual, desired, err_msg))
    return None


def _pairs(actual, desired, err_msg, header):
    """The broadcast elements of both sides, flattened, as two lists."""
    try:
        a, d = np.asarray(actual), np.asarray(desired)
        a, d = _broadcast(a, d)
        return a.reshape(-1).tolist(), d.reshape(-1).tolist()
    except Exception:
        raise AssertionError(_build_err_msg(actual, desired, err_msg, header)) from None


def _broadcast(a, d):
    f = getattr(np, "broadcast_arrays", None)
    if f is not None:
        a, d = f(a, d)
        return a, d
    shape = _broadcast_shape(a.shape, d.shape)
    return np.broadcast_to(a, shape), np.broadcast_to(d, shape)


def _broadcast_shape(s, t):
    n = max(len(s), len(t))
    s = (1,) * (n - len(s)) + tuple(s)
    t = (1,) * (n - len(t)) + tuple(t)
    out = []
    for x, y in zip(s, t):
        if x != y and x != 1 and y != 1:
            raise ValueError("shape mismatch")
        out.append(y if x == 1 else x)
    return tuple(out)


def _same(a, d):
    return a.real == d.real and a.imag == d.imag


def _has_nan(z):
    return math.isnan(z.real) or math.isnan(z.imag)


def _has_inf(z):
    return math.isinf(z.real) or math.isinf(z.imag)


def _elements_equal(x, y):
    if isinstance(x, str) or isinstance(y, str):
        return x == y
    try:
        a, d = complex(x), complex(y)
    except (TypeError, ValueError):
        return x == y
    if _has_nan(a) or _has_nan(d):
        return _has_nan(a) and _has_nan(d)
    return _same(a, d)


def assert_array_equal(actual, desired, err_msg="", verbose=True, strict=False):
    __tracebackhide__ = True
    header = "Arrays are not equal"
    xs, ys = _pairs(actual, desired, err_msg, header)
    for x, y in zip(xs, ys):
        if not _elements_equal(x, y):
            raise AssertionError(_build_err_msg(actual, desired, err_msg, header))


def assert_array_less(actual, desired, err_msg="", verbose=True):
    __tracebackhide__ = True
    header = "Arrays are not less-ordered"
    xs, ys = _pairs(actual, desired, err_msg, header)
    for x, y in zip(xs, ys):
        if not x < y:
            raise AssertionError(_build_err_msg(actual, desired, err_msg, header))


def assert_allclose(actual, desired, rtol=1e-7, atol=0, equal_nan=True, err_msg="", verbose=True):
    __tracebackhide__ = True
    header = "Not equal to tolerance rtol=%g, atol=%g" % (rtol, atol)
    xs, ys = _pairs(actual, desired, err_msg, header)
    for x, y in zip(xs, ys):
        a, d = complex(x), complex(y)
        if _has_nan(a) or _has_nan(d):
            ok = equal_nan and _has_nan(a) and _has_nan(d)
        elif _has_inf(a) or _has_inf(d):
            ok = _same(a, d)
        else:
            ok = abs(a - d) <= atol + rtol * abs(d)
        if not ok:
            raise AssertionError(_build_err_msg(actual, desired, err_msg, header))


def _almost(actual, desired, decimal, err_msg):
    header = "Arrays are not almost equal to %s decimals" % (decimal,)
    threshold = 1.5 * 10.0 ** (-decimal)
    xs, ys = _pairs(actual, desired, err_msg, header)
    for x, y in zip(xs, ys):
        a, d = complex(x), complex(y)
        if _has_nan(a) and _has_nan(d):
            continue
        if _has_inf(a) or _has_inf(d):
            ok = _same(a, d)
        else:
            ok = abs(a - d) < threshold
        if not ok:
            raise AssertionError(_build_err_msg(actual, desired, err_msg, header))


def assert_almost_equal(actual, desired, decimal=7, err_msg="", verbose=True):
    __tracebackhide__ = True
    _almost(actual, desired, decimal, err_msg)


def assert_array_almost_equal(actual, desired, decimal=6, err_msg="", verbose=True):
    __tracebackhide__ = True
    _almost(actual, desired, decimal, err_msg)


class _RaisesContext:
    def __init__(self, expected):
        self.expected = expected
        self.exception = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            raise AssertionError("%s not raised" % (self.expected.__name__,))
        if not issubclass(kind, self.expected):
            return False
        self.exception = value
        return True


def assert_raises(exception_class, *args, **kwargs):
    __tracebackhide__ = True
    context = _RaisesContext(exception_class)
    if not args:
        return context
    with context:
        args[0](*args[1:], **kwargs)
    return None


class _WarnsContext:
    def __init__(self, expected):
        self.expected = expected
        self._catcher = None
        self._log = None

    def __enter__(self):
        import warnings
        self._catcher = warnings.catch_warnings(record=True)
        self._log = self._catcher.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, kind, value, tb):
        self._catcher.__exit__(kind, value, tb)
        if kind is not None:
            return False
        for w in self._log:
            if issubclass(w.category, self.expected):
                return False
        raise AssertionError("%s not triggered" % (self.expected.__name__,))


def assert_warns(warning_class, *args, **kwargs):
    __tracebackhide__ = True
    context = _WarnsContext(warning_class)
    if not args:
        return context
    with context:
        return args[0](*args[1:], **kwargs)
