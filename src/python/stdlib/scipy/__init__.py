"""A small subset of SciPy over the machine's numpy; each subpackage loads on first use."""

import importlib

__all__ = ["integrate", "interpolate", "linalg", "optimize", "spatial", "special", "stats"]


def __getattr__(name):
    if name not in __all__:
        raise AttributeError("module 'scipy' has no attribute %r" % (name,))
    return importlib.import_module("scipy." + name)
