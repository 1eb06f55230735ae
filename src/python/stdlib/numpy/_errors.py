"""Floating-point error handling of the machine's numpy: the error modes (seterr, errstate), the
reports the ufunc machinery makes after each application, and the dtype limits finfo and iinfo."""

__all__ = ["errstate", "finfo", "geterr", "geterrcall", "iinfo", "seterr", "seterrcall"]

_MODES = ("ignore", "warn", "raise", "call", "print", "log")
_KINDS = ("divide", "over", "under", "invalid")
_TEXTS = {
    "divide": "divide by zero encountered in {}",
    "over": "overflow encountered in {}",
    "under": "underflow encountered in {}",
    "invalid": "invalid value encountered in {}",
}

_state = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}
_callback = [None]


def geterr():
    return dict(_state)


def _validate(mode):
    if mode not in _MODES:
        raise ValueError("invalid error mode " + repr(mode))


def seterr(all=None, divide=None, over=None, under=None, invalid=None):
    old = geterr()
    given = {"divide": divide, "over": over, "under": under, "invalid": invalid}
    chosen = {}
    for kind in _KINDS:
        mode = given[kind] if given[kind] is not None else all
        if mode is not None:
            _validate(mode)
            chosen[kind] = mode
    _state.update(chosen)
    return old


def geterrcall():
    return _callback[0]


def seterrcall(func):
    if func is not None and not callable(func) and not hasattr(func, "write"):
        raise ValueError("Only callable can be used as callback")
    old = _callback[0]
    _callback[0] = func
    return old


class errstate:
    def __init__(self, *, call=None, all=None, divide=None, over=None, under=None, invalid=None):
        for mode in (divide, over, under, invalid, all):
            if mode is not None:
                _validate(mode)
        self._call = call
        self._settings = {"all": all, "divide": divide, "over": over, "under": under, "invalid": invalid}

    def __enter__(self):
        self._old = geterr()
        seterr(**self._settings)
        if self._call is not None:
            self._old_call = seterrcall(self._call)
        return self

    def __exit__(self, *exc):
        _state.update(self._old)
        if self._call is not None:
            seterrcall(self._old_call)
        return False

    def __call__(self, function):
        settings = dict(self._settings)
        call = self._call

        def wrapper(*args, **kwargs):
            with errstate(call=call, **settings):
                return function(*args, **kwargs)

        return wrapper


_CALL_NAMES = {"divide": "divide by zero", "over": "overflow", "under": "underflow", "invalid": "invalid value"}


def _report(name, divide, overflow, underflow, invalid):
    status = (1 if divide else 0) | (2 if overflow else 0) | (4 if underflow else 0) | (8 if invalid else 0)
    for kind, flag in (("divide", divide), ("over", overflow), ("under", underflow), ("invalid", invalid)):
        if not flag:
            continue
        mode = _state[kind]
        if mode == "ignore":
            continue
        text = _TEXTS[kind].format(name)
        if mode == "warn":
            import warnings
            warnings.warn(text, RuntimeWarning, stacklevel=2)
        elif mode == "raise":
            raise FloatingPointError(text)
        elif mode == "call":
            func = _callback[0]
            if func is None:
                raise ValueError("No callback set")
            if callable(func):
                func(_CALL_NAMES[kind], status)
            else:
                func.write("Warning: " + text + "\n")
        elif mode in ("print", "log"):
            print("Warning: " + text)


def _warn_where_without_out():
    import warnings
    warnings.warn(
        "'where' used without 'out', expect unitialized memory in output. If this is intentional, use out=None.",
        UserWarning,
        stacklevel=2,
    )


def _warn_complex_discard():
    import warnings
    from numpy.exceptions import ComplexWarning
    warnings.warn("Casting complex values to real discards the imaginary part", ComplexWarning, stacklevel=2)


_LAYOUT = {"float16": (10, 5), "float32": (23, 8), "float64": (52, 11)}
_COMPLEX_TO_FLOAT = {"complex64": "float32", "complex128": "float64"}


def _resolve_dtype(x):
    import numpy as np
    try:
        return np.dtype(x)
    except TypeError:
        return np.dtype(type(x))


class finfo:
    """Machine limits of a floating-point type."""

    def __init__(self, dtype):
        import numpy as np
        d = _resolve_dtype(dtype)
        name = _COMPLEX_TO_FLOAT.get(d.name, d.name)
        if name not in _LAYOUT:
            raise ValueError("data type %r not compatible with finfo" % (d,))
        d = np.dtype(name)
        t = d.type
        nmant, nexp = _LAYOUT[name]
        self.dtype = d
        self.bits = d.itemsize * 8
        self.nmant = nmant
        self.nexp = nexp
        self.iexp = nexp
        self.machep = -nmant
        self.negep = -(nmant + 1)
        self.maxexp = 2 ** (nexp - 1)
        self.minexp = 2 - self.maxexp
        self.eps = t(2.0 ** self.machep)
        self.epsneg = t(2.0 ** self.negep)
        largest = (2.0 - 2.0 ** (-nmant)) * 2.0 ** (self.maxexp - 1)
        self.max = t(largest)
        self.min = t(-largest)
        self.smallest_normal = t(2.0 ** self.minexp)
        self.tiny = self.smallest_normal
        self.smallest_subnormal = t(2.0 ** (self.minexp - nmant))
        self.precision = int(nmant * 0.3010299956639812)
        self.resolution = t(10.0 ** -self.precision)

    def __repr__(self):
        return "finfo(resolution=%r, min=%r, max=%r, dtype=%s)" % (self.resolution, self.min, self.max, self.dtype)


class iinfo:
    """Machine limits of an integer type."""

    def __init__(self, dtype):
        d = _resolve_dtype(dtype)
        if d.kind not in ("i", "u"):
            raise ValueError("Invalid integer data type %r." % (d.char,))
        self.dtype = d
        self.kind = d.kind
        self.bits = d.itemsize * 8
        if d.kind == "u":
            self.min = 0
            self.max = 2 ** self.bits - 1
        else:
            self.min = -(2 ** (self.bits - 1))
            self.max = 2 ** (self.bits - 1) - 1

    def __repr__(self):
        return "iinfo(min=%s, max=%s, dtype=%s)" % (self.min, self.max, self.dtype)
