"""Small importlib surface: import_module and part of importlib.util (_importlib).

The same source runs as `importlib` and as `importlib.util`.
"""

import _importlib
import sys

__all__ = ["import_module", "invalidate_caches", "reload", "SourceFileLoader", "ModuleSpec",
           "spec_from_file_location", "spec_from_loader", "module_from_spec", "find_spec", "resolve_name", "util"]


def resolve_name(name, package):
    if not name.startswith("."):
        return name
    if not package:
        raise TypeError("the 'package' argument is required to import %r" % (name,))
    level = len(name) - len(name.lstrip("."))
    parts = package.split(".")
    if level > len(parts):
        raise ImportError("attempted relative import beyond top-level package")
    base = ".".join(parts[:len(parts) - level + 1])
    rest = name[level:]
    return base + "." + rest if rest else base


def import_module(name, package=None):
    return _importlib.import_module(resolve_name(name, package))


def invalidate_caches():
    pass


def reload(module):
    name = getattr(module, "__name__", None)
    if name is None or sys.modules.get(name) is not module:
        raise ImportError("module %s not in sys.modules" % (name,))
    path = getattr(module, "__file__", None)
    if path and not path.startswith("<"):
        _importlib.exec_module(module, path)
    return module


class SourceFileLoader:
    def __init__(self, name, path):
        self.name = name
        self.path = path

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        _importlib.exec_module(module, self.path)

    def get_filename(self, name=None):
        return self.path

    def get_data(self, path):
        with open(path, "rb") as f:
            return f.read()

    def get_source(self, name=None):
        with open(self.path, encoding="utf-8") as f:
            return f.read()

    def is_package(self, name):
        return self.path.endswith("/__init__.py")

    def load_module(self, name=None):
        spec = spec_from_file_location(name or self.name, self.path)
        module = module_from_spec(spec)
        sys.modules[spec.name] = module
        self.exec_module(module)
        return module


class ModuleSpec:
    def __init__(self, name, loader, *, origin=None, loader_state=None, is_package=False):
        self.name = name
        self.loader = loader
        self.origin = origin
        self.loader_state = loader_state
        self.submodule_search_locations = [] if is_package else None
        self.cached = None
        self.has_location = origin is not None

    @property
    def parent(self):
        if self.submodule_search_locations is None:
            return self.name.rpartition(".")[0]
        return self.name

    def __repr__(self):
        parts = ["name=%r" % (self.name,), "loader=%r" % (self.loader,)]
        if self.origin is not None:
            parts.append("origin=%r" % (self.origin,))
        if self.submodule_search_locations is not None:
            parts.append("submodule_search_locations=%r" % (self.submodule_search_locations,))
        return "ModuleSpec(" + ", ".join(parts) + ")"


def spec_from_file_location(name, location=None, *, loader=None, submodule_search_locations=None):
    import os
    location = os.fspath(location)
    is_package = location.endswith("/__init__.py")
    spec = ModuleSpec(name, loader if loader is not None else SourceFileLoader(name, location), origin=location,
                      is_package=is_package)
    if is_package:
        spec.submodule_search_locations = [location.rpartition("/")[0]]
    if submodule_search_locations is not None:
        spec.submodule_search_locations = list(submodule_search_locations)
    return spec


def spec_from_loader(name, loader, *, origin=None, is_package=None):
    if is_package is None:
        check = getattr(loader, "is_package", None)
        is_package = bool(check(name)) if check is not None else False
    elif not isinstance(is_package, bool):
        raise TypeError("is_package must be bool or None")
    return ModuleSpec(name, loader, origin=origin, is_package=is_package)


def module_from_spec(spec):
    loader = spec.loader
    if loader is None:
        raise ValueError("module spec has no loader")
    module = None
    create = getattr(loader, "create_module", None)
    if create is not None:
        module = create(spec)
    if module is None:
        module = _importlib.new_module(spec.name, spec.origin or "", spec, loader)
        if spec.origin is None:
            del module.__file__
    if spec.submodule_search_locations is not None:
        module.__package__ = spec.name
        module.__path__ = spec.submodule_search_locations
    return module


def find_spec(name, package=None):
    full = resolve_name(name, package)
    module = sys.modules.get(full)
    if module is not None:
        return getattr(module, "__spec__", None)
    try:
        module = _importlib.import_module(full)
    except ImportError:
        return None
    spec = getattr(module, "__spec__", None)
    if spec is None:
        spec = ModuleSpec(full, None, origin=getattr(module, "__file__", None))
    return spec


class _Util:
    """importlib.util as an attribute of importlib."""

    spec_from_loader = staticmethod(spec_from_loader)
    spec_from_file_location = staticmethod(spec_from_file_location)
    module_from_spec = staticmethod(module_from_spec)
    find_spec = staticmethod(find_spec)
    resolve_name = staticmethod(resolve_name)


util = _Util()
