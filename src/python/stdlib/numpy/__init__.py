"""The machine's numpy: the native modules and the Python submodules gathered into one namespace."""

_python_bool = bool



def _import_module(name):
    module = __import__(name)
    for part in name.split(".")[1:]:
        module = getattr(module, part)
    return module


def _missing(error, name):
    """Whether the import error says that the module itself does not exist."""
    missing = getattr(error, "name", None)
    if missing is None:
        text = str(error)
        return ("'" + name + "'") in text
    return missing == name


def _star(name, optional=False):
    """Binds every public name of the module here, as `from name import *` does."""
    try:
        module = _import_module(name)
    except ModuleNotFoundError as e:
        if optional and _missing(e, name):
            return
        raise
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in dir(module) if not n.startswith("_")]
    space = globals()
    for n in names:
        space[n] = getattr(module, n)


_star("_numpy")
# The native modules of later layers load when they are present.
_star("_numpy_io", True)
_star("_numpy_math", True)
_star("_numpy_products", True)
_star("_numpy_reduce", True)
_star("_numpy_shape")
_star("_numpy_sort", True)

from _numpy import _AxisError, _ComplexWarning, _LinAlgError
from _numpy_shape import _normalize_axis_index

try:
    from _numpy import _c_contiguous, _writeable
except ImportError:
    pass

_star("numpy._creation", True)
_star("numpy._errors")
_star("numpy._math", True)
_star("numpy._products", True)
_star("numpy._sets", True)
_star("numpy._shapes", True)
_star("numpy._stats", True)
_star("numpy.exceptions")

__version__ = "2.5.3"
newaxis = None

typecodes = {
    "Character": "U",
    "Integer": "bhil",
    "UnsignedInteger": "BHIL",
    "Float": "efd",
    "Complex": "FD",
    "AllInteger": "bBhHiIlL",
    "AllFloat": "efdFD",
    "All": "?bhilBHILefdFDUO",
}


def _is_f_contiguous(array):
    expected = array.itemsize
    for size, stride in zip(array.shape, array.strides):
        if size == 1:
            continue
        if stride != expected:
            return False
        expected = expected * size
    return True


def _is_c_contiguous(array):
    if 0 in array.shape:
        return True
    expected = array.itemsize
    for size, stride in zip(reversed(array.shape), reversed(array.strides)):
        if size == 1:
            continue
        if stride != expected:
            return False
        expected = expected * size
    return True


_KEYS = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY")
_ALIASES = {"C": "C_CONTIGUOUS", "CONTIGUOUS": "C_CONTIGUOUS", "F": "F_CONTIGUOUS", "FORTRAN": "F_CONTIGUOUS",
            "O": "OWNDATA", "W": "WRITEABLE", "A": "ALIGNED", "X": "WRITEBACKIFCOPY"}


def _flags_text(values):
    return "".join("  %s : %s\n" % (key, values[key]) for key in _KEYS)


class _flagsobj:
    """The flags of an array (ndarray.flags)."""

    def __init__(self, array):
        self._array = array

    def _values(self):
        a = self._array
        c = _python_bool(_c_contiguous(a)) if "_c_contiguous" in globals() else _is_c_contiguous(a)
        w = _python_bool(_writeable(a)) if "_writeable" in globals() else True
        return {"C_CONTIGUOUS": c, "F_CONTIGUOUS": _is_f_contiguous(a), "OWNDATA": a.base is None,
                "WRITEABLE": w, "ALIGNED": True, "WRITEBACKIFCOPY": False}

    def __getitem__(self, key):
        values = self._values()
        if key == "FORC":
            return values["C_CONTIGUOUS"] or values["F_CONTIGUOUS"]
        if key == "FNC":
            return values["F_CONTIGUOUS"] and not values["C_CONTIGUOUS"]
        if key in values:
            return values[key]
        if key in _ALIASES:
            return values[_ALIASES[key]]
        raise KeyError("Unknown flag: %s" % (key,)) from None

    def __setitem__(self, key, value):
        if key in ("WRITEABLE", "W"):
            self.writeable = value
            return
        raise ValueError("cannot set flag %r" % (key,))

    def __repr__(self):
        return _flags_text(self._values())

    @property
    def c_contiguous(self):
        return self["C_CONTIGUOUS"]

    @property
    def f_contiguous(self):
        return self["F_CONTIGUOUS"]

    contiguous = c_contiguous
    fortran = f_contiguous

    @property
    def owndata(self):
        return self["OWNDATA"]

    @property
    def writeable(self):
        return self["WRITEABLE"]

    @writeable.setter
    def writeable(self, value):
        self._array.setflags(write=_python_bool(value))

    @property
    def aligned(self):
        return True

    @property
    def writebackifcopy(self):
        return False

    @property
    def forc(self):
        return self["FORC"]

    @property
    def fnc(self):
        return self["FNC"]


class _scalar_flags:
    """The flags of a numpy scalar (generic.flags)."""

    _VALUES = {"C_CONTIGUOUS": True, "F_CONTIGUOUS": True, "OWNDATA": True, "WRITEABLE": False, "ALIGNED": True,
               "WRITEBACKIFCOPY": False}

    def __init__(self, value):
        self._value = value

    def __getitem__(self, key):
        key = _ALIASES.get(key, key)
        if key in self._VALUES:
            return self._VALUES[key]
        raise KeyError("Unknown flag: %s" % (key,)) from None

    def __repr__(self):
        return _flags_text(self._VALUES)

    c_contiguous = f_contiguous = contiguous = fortran = owndata = aligned = forc = property(lambda self: True)
    writeable = writebackifcopy = fnc = property(lambda self: False)


class flatiter:
    """ndarray.flat: reads and writes the array's elements in C order."""

    def __init__(self, array):
        self.base = array

    def __len__(self):
        return self.base.size

    def _index(self, position):
        index = []
        for dim in reversed(self.base.shape):
            position, r = divmod(position, dim)
            index.append(r)
        return tuple(reversed(index))

    def __iter__(self):
        for position in range(self.base.size):
            yield self.base[self._index(position)]

    def _position(self, value):
        size = self.base.size
        p = int(value)
        original = p
        if p < 0:
            p += size
        if p < 0 or p >= size:
            raise IndexError("index %d is out of bounds for size %d" % (original, size))
        return p

    def _positions(self, key):
        if isinstance(key, slice):
            return list(range(*key.indices(self.base.size))), False
        if isinstance(key, (list, tuple, ndarray)):
            return [self._position(v) for v in asarray(key).ravel().tolist()], False
        return [self._position(key)], True

    def __getitem__(self, key):
        positions, single = self._positions(key)
        if single:
            return self.base[self._index(positions[0])]
        items = [self.base[self._index(p)] for p in positions]
        if not items:
            return zeros(0, dtype=self.base.dtype)
        return array(items, dtype=self.base.dtype)

    def __setitem__(self, key, value):
        positions, single = self._positions(key)
        if single:
            self.base[self._index(positions[0])] = value
            return
        if isinstance(value, (ndarray, list, tuple)):
            values = asanyarray(value).ravel()
            if values.size == 0:
                return
            values = [values[i % values.size] for i in range(len(positions))]
        else:
            values = [value] * len(positions)
        for p, v in zip(positions, values):
            self.base[self._index(p)] = v


_LAZY_SUBMODULES = ("fft", "random", "testing")
# The array file functions load their module (and its zipfile) on first use.
_IO_NAMES = ("genfromtxt", "load", "loadtxt", "save", "savetxt", "savez", "savez_compressed")


def __getattr__(name):
    if name in _LAZY_SUBMODULES:
        return _import_module("numpy." + name)
    if name in _IO_NAMES:
        value = getattr(_import_module("numpy._io"), name)
        globals()[name] = value
        return value
    raise AttributeError("module 'numpy' has no attribute %r" % (name,))


_star("numpy._printing")

try:
    import numpy.linalg as linalg
except ModuleNotFoundError as _e:
    if not _missing(_e, "numpy.linalg"):
        raise
