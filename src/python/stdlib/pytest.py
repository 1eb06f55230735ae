"""Small pytest facade used by the source-driven test runner (`_pytest`).

The machine's `pytest` command finds tests, fixtures and skip marks by reading the test files; this
module supplies what the tests call while they run: `raises`, `warns`, `approx`, `fail`, `skip`,
`fixture`, `mark` and the expansion of parametrize rows into calls.
"""

import re
import warnings

from _pytest import fail, skip

__all__ = ["RaisesContext", "raises", "WarningsChecker", "warns", "ApproxBase", "approx", "fixture", "mark"]


class RaisesContext:
    def __init__(self, expected, match=None):
        self.expected = expected
        self.match_expr = match
        self.type = None
        self.value = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is None:
            fail("DID NOT RAISE {}".format(self.expected))
        if not issubclass(exc_type, self.expected):
            return False
        if self.match_expr is not None and not re.search(self.match_expr, str(exc_value)):
            fail("Regex pattern did not match.\n Regex: {!r}\n Input: {!r}".format(self.match_expr, str(exc_value)))
        self.type = exc_type
        self.value = exc_value
        return True


def raises(expected, *, match=None):
    return RaisesContext(expected, match)


class WarningsChecker:
    def __init__(self, expected_warning=Warning, match=None):
        if not isinstance(expected_warning, tuple):
            expected_warning = (expected_warning,)
        self.expected_warning = expected_warning
        self.match_expr = match
        self.list = []
        self._catcher = None

    def __enter__(self):
        self._catcher = warnings.catch_warnings(record=True)
        self.list = self._catcher.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self._catcher.__exit__(exc_type, exc_value, traceback)
        if exc_type is not None:
            return False
        for record in self.list:
            if issubclass(record.category, self.expected_warning):
                if self.match_expr is None or re.search(self.match_expr, str(record.message)):
                    return False
        matching = "" if self.match_expr is None else " matching the regex {!r}".format(self.match_expr)
        fail("DID NOT WARN. No warnings of type {!r}{} were emitted.\n Emitted warnings: {!r}.".format(
            self.expected_warning, matching, [record.message for record in self.list]))
        return False


def warns(expected_warning=Warning, *, match=None):
    return WarningsChecker(expected_warning, match)


def _is_number(value):
    return isinstance(value, (int, float, complex)) and not isinstance(value, bool)


def _is_array(value):
    return type(value).__name__ == "ndarray"


class ApproxBase:
    __hash__ = None
    __array_ufunc__ = None
    __array_priority__ = 100

    def __init__(self, expected, rel=None, abs=None, nan_ok=False):
        self.expected = expected
        self.rel = rel
        self.abs = abs
        self.nan_ok = nan_ok

    def _tolerance(self, expected):
        absolute = 1e-12 if self.abs is None else self.abs
        if absolute < 0:
            raise ValueError("absolute tolerance can't be negative: {}".format(absolute))
        if self.rel is None and self.abs is not None:
            return absolute
        relative = 1e-6 if self.rel is None else self.rel
        if relative < 0:
            raise ValueError("relative tolerance can't be negative: {}".format(relative))
        return max(relative * _magnitude(expected), absolute)

    def _scalar_equal(self, actual, expected):
        if not (_is_number(expected) and _is_number(actual)):
            return actual == expected
        if isinstance(expected, float) and _is_nan(expected):
            return self.nan_ok and isinstance(actual, float) and _is_nan(actual)
        if isinstance(actual, float) and _is_nan(actual):
            return False
        if _is_infinite(expected) or _is_infinite(actual):
            return actual == expected
        return _magnitude(actual - expected) <= self._tolerance(expected)

    def _equal(self, actual, expected):
        if _is_array(expected):
            expected = expected.tolist()
        if _is_array(actual):
            actual = actual.tolist()
            if not isinstance(expected, (list, tuple)):
                return all(self._equal(item, expected) for item in _flatten(actual))
        if isinstance(expected, dict):
            if not isinstance(actual, dict) or set(actual.keys()) != set(expected.keys()):
                return False
            return all(self._equal(actual[key], expected[key]) for key in expected)
        if isinstance(expected, (list, tuple)):
            if not isinstance(actual, (list, tuple)) or len(actual) != len(expected):
                return False
            return all(self._equal(a, e) for a, e in zip(actual, expected))
        return self._scalar_equal(actual, expected)

    def __eq__(self, actual):
        return self._equal(actual, self.expected)

    def __ne__(self, actual):
        return not self.__eq__(actual)

    def _scalar_repr(self, expected):
        if not _is_number(expected):
            return str(expected)
        if isinstance(expected, float) and _is_nan(expected):
            return "nan ± ???"
        if _is_infinite(expected):
            return str(expected)
        text = "{} ± {:.1e}".format(expected, self._tolerance(expected))
        if isinstance(expected, complex):
            text += " ∠ ±180°"
        return text

    def _repr_of(self, expected):
        if _is_array(expected):
            expected = expected.tolist()
        if isinstance(expected, dict):
            return "{" + ", ".join("{!r}: {}".format(k, self._repr_of(v)) for k, v in expected.items()) + "}"
        if isinstance(expected, list):
            return "[" + ", ".join(self._repr_of(v) for v in expected) + "]"
        if isinstance(expected, tuple):
            inner = ", ".join(self._repr_of(v) for v in expected)
            return "(" + inner + ("," if len(expected) == 1 else "") + ")"
        return self._scalar_repr(expected)

    def __repr__(self):
        expected = self.expected
        if isinstance(expected, (dict, list, tuple)) or _is_array(expected):
            return "approx(" + self._repr_of(expected) + ")"
        return self._scalar_repr(expected)


def _magnitude(value):
    return value if not isinstance(value, (int, float, complex)) else (value.__abs__())


_INFINITIES = (float("inf"), float("-inf"))


def _is_nan(value):
    return value != value


def _is_infinite(value):
    if isinstance(value, complex):
        return value.real in _INFINITIES or value.imag in _INFINITIES
    return isinstance(value, float) and value in _INFINITIES


def _flatten(items):
    for item in items:
        if isinstance(item, list):
            yield from _flatten(item)
        else:
            yield item


def approx(expected, rel=None, abs=None, nan_ok=False):
    if isinstance(expected, (list, tuple)):
        for index, item in enumerate(expected):
            if isinstance(item, (list, tuple, dict)):
                raise TypeError("pytest.approx() does not support nested data structures: {!r} at index {}\n"
                                "  full sequence: {!r}".format(item, index, expected))
    return ApproxBase(expected, rel, abs, nan_ok)


def fixture(function=None, scope=None, params=None, autouse=False, ids=None, name=None):
    if function is not None and callable(function):
        return function

    def decorate(fn):
        return fn

    return decorate


def _argument_names(argnames):
    """The names, and whether a row is the one value of a single name given as a string."""
    if isinstance(argnames, str):
        names = [part.strip() for part in argnames.split(",") if part.strip()]
        return names, len(names) == 1
    return list(argnames), False


class _Marker:
    """A mark the runner does not act on: usable bare or called, it leaves the function as it is."""

    def __call__(self, *args, **kwargs):
        if len(args) == 1 and not kwargs and callable(args[0]):
            return args[0]
        return self


class _Mark:
    def parametrize(self, argnames, argvalues, ids=None):
        names, whole_rows = _argument_names(argnames)
        rows = []
        for row in argvalues:
            if whole_rows:
                rows.append({names[0]: row})
                continue
            values = tuple(row)
            if len(values) != len(names):
                raise ValueError('in "parametrize" the number of names ({}): {} must be equal to the number of '
                                 'values ({}): {}'.format(len(names), names, len(values), row))
            rows.append(dict(zip(names, values)))

        def decorate(fn):
            recorded = getattr(fn, "_tarnwick_parametrize", None)
            if recorded is None:
                recorded = []
                fn._tarnwick_parametrize = recorded
            recorded.append(rows)
            return fn

        return decorate

    def skip(self, reason=None):
        if callable(reason):
            return reason
        return lambda fn: fn

    def skipif(self, condition, reason=None):
        return lambda fn: fn

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _Marker()


mark = _Mark()


def _parametrized_cases(function):
    cases = [{}]
    for rows in getattr(function, "_tarnwick_parametrize", []):
        cases = [dict(case, **row) for case in cases for row in rows]
    return cases


def _assert_compare(left, op, right):
    raise AssertionError("assert {!r} {} {!r}".format(left, op, right))


def _assert_value(value):
    raise AssertionError("assert {!r}".format(value))
