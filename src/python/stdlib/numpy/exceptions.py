"""The warning and error types that numpy raises."""

from numpy import _AxisError as AxisError
from numpy import _ComplexWarning as ComplexWarning

__all__ = ["AxisError", "ComplexWarning", "ModuleDeprecationWarning", "RankWarning", "TooHardError",
           "VisibleDeprecationWarning"]


class ModuleDeprecationWarning(DeprecationWarning):
    """A deprecated module was imported."""


class RankWarning(RuntimeWarning):
    """A polynomial fit was badly conditioned."""


class TooHardError(RuntimeError):
    """A problem exceeded the bounds of what can be solved."""


class VisibleDeprecationWarning(UserWarning):
    """A deprecation that is shown by default."""
