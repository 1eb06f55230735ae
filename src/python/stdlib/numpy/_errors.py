"""Floating-point error handling of the machine's numpy: the error modes (seterr, errstate) and
the reports the ufunc machinery makes after each application."""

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


def seterr(all=None, divide=None, over=None, under=None, invalid=None):
    old = geterr()
    given = {"divide": divide, "over": over, "under": under, "invalid": invalid}
    for kind in _KINDS:
        mode = given[kind] if given[kind] is not None else all
        if mode is None:
            continue
        if mode not in _MODES:
            raise ValueError("invalid mode " + repr(mode))
        _state[kind] = mode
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
        self._call = call
        self._settings = {"all": all, "divide": divide, "over": over, "under": under, "invalid": invalid}

    def __enter__(self):
        self._old = seterr(**self._settings)
        if self._call is not None:
            self._old_call = seterrcall(self._call)
        return self

    def __exit__(self, *exc):
        seterr(**self._old)
        if self._call is not None:
            seterrcall(self._old_call)
        return False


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
