"""Data classes over class annotations and the metered virtual machine (`_dataclasses`).

The class statement records the annotated fields; mark_dataclass makes calling the class fill
them from the arguments, taking defaults and the default factories of Field markers.
"""
from _dataclasses import mark_dataclass

__all__ = ["MISSING", "FrozenInstanceError", "Field", "field", "dataclass", "is_dataclass", "fields",
           "asdict", "astuple", "replace"]


class _MissingType:
    def __repr__(self):
        return "MISSING"


MISSING = _MissingType()


class FrozenInstanceError(AttributeError):
    pass


class Field:
    # The instance initialiser recognises a field marker by these attributes.
    _tarnwick_dataclass_field = True

    def __init__(self, default, default_factory, init=True, repr=True, hash=None, compare=True,
                 metadata=None, kw_only=MISSING):
        self.default = default
        self.default_factory = default_factory
        self.has_default = default is not MISSING
        self.has_factory = default_factory is not MISSING
        self.init = init
        self.repr = repr
        self.hash = hash
        self.compare = compare
        self.metadata = {} if metadata is None else metadata
        self.kw_only = kw_only
        self.name = None
        self.type = None

    def __repr__(self):
        return "Field(name=%r,type=%r,default=%r,default_factory=%r,init=%r,repr=%r,hash=%r,compare=%r)" % (
            self.name, self.type, self.default, self.default_factory, self.init, self.repr, self.hash,
            self.compare)


def field(*, default=MISSING, default_factory=MISSING, init=True, repr=True, hash=None, compare=True,
          metadata=None, kw_only=MISSING):
    if default is not MISSING and default_factory is not MISSING:
        raise ValueError("cannot specify both default and default_factory")
    return Field(default, default_factory, init, repr, hash, compare, metadata, kw_only)


def _field_names(obj):
    return type(obj).__tarnwick_dataclass_field_names__


def _field_values(obj):
    return tuple(getattr(obj, name) for name in _field_names(obj))


def _compared(obj):
    return tuple(getattr(obj, f.name) for f in type(obj).__dataclass_fields__.values() if f.compare)


def _dataclass_eq(self, other):
    if type(self) is not type(other):
        return NotImplemented
    return _compared(self) == _compared(other)


def _dataclass_hash(self):
    return hash(tuple(getattr(self, f.name) for f in type(self).__dataclass_fields__.values()
                      if (f.compare if f.hash is None else f.hash)))


# The instances whose repr is being built: an instance met again inside its own repr (a cycle
# through its fields) shows as "...".
_repr_running = set()


def _dataclass_repr(self):
    key = id(self)
    if key in _repr_running:
        return "..."
    _repr_running.add(key)
    try:
        parts = [f.name + "=" + repr(getattr(self, f.name))
                 for f in type(self).__dataclass_fields__.values() if f.repr]
    finally:
        _repr_running.discard(key)
    return type(self).__qualname__ + "(" + ", ".join(parts) + ")"


def _order_method(compare):
    def method(self, other):
        if type(self) is not type(other):
            return NotImplemented
        return compare(_compared(self), _compared(other))
    return method


_ORDER = (("__lt__", lambda a, b: a < b), ("__le__", lambda a, b: a <= b),
          ("__gt__", lambda a, b: a > b), ("__ge__", lambda a, b: a >= b))


def _make_init(cls, field_list):
    # Written out in Python for what the built-in initialiser does not cover: fields left out of
    # __init__ and keyword-only fields. __post_init__ runs last.
    qualname = cls.__qualname__
    params = [f for f in field_list if f.init]
    positional = [f.name for f in params if not f.kw_only]
    names = [f.name for f in params]

    def __init__(self, *args, **kwargs):
        if len(args) > len(positional):
            raise TypeError("%s.__init__() takes %d positional arguments but %d were given"
                            % (qualname, len(positional) + 1, len(args) + 1))
        given = dict(zip(positional, args))
        for key, value in kwargs.items():
            if key not in names:
                raise TypeError("%s.__init__() got an unexpected keyword argument '%s'" % (qualname, key))
            if key in given:
                raise TypeError("%s.__init__() got multiple values for argument '%s'" % (qualname, key))
            given[key] = value
        missing = [f.name for f in params if f.name not in given and not f.has_default and not f.has_factory]
        if missing:
            raise TypeError("%s.__init__() missing %d required argument%s: %s" % (
                qualname, len(missing), "" if len(missing) == 1 else "s",
                ", ".join(repr(name) for name in missing)))
        for f in field_list:
            if f.init and f.name in given:
                value = given[f.name]
            elif f.has_factory:
                value = f.default_factory()
            elif f.has_default:
                value = f.default
            else:
                continue
            object.__setattr__(self, f.name, value)
        post_init = getattr(self, "__post_init__", None)
        if post_init is not None:
            post_init()

    __init__.__qualname__ = qualname + ".__init__"
    return __init__


def _frozen_setattr(self, name, value):
    raise FrozenInstanceError("cannot assign to field %r" % (name,))


def _frozen_delattr(self, name):
    raise FrozenInstanceError("cannot delete field %r" % (name,))


def _process_class(cls, eq, frozen, kw_only, repr, order, unsafe_hash):
    if order and not eq:
        raise ValueError("eq must be true if order is true")
    mark_dataclass(cls)
    cls.__tarnwick_dataclass__ = True
    cls.__tarnwick_dataclass_kw_only__ = kw_only
    own = cls.__dict__
    names = cls.__tarnwick_dataclass_field_names__
    inherited = {}
    for base in cls.__mro__[-1:0:-1]:
        inherited.update(base.__dict__.get("__dataclass_fields__", {}))
    # As on the instances, the class attribute of a field is its default; a field made by a
    # factory has none.
    annotations = own.get("__annotations__", {})
    field_map = {}
    for name in names:
        value = own.get(name, MISSING)
        if isinstance(value, Field):
            value.name = name
            if value.has_default:
                setattr(cls, name, value.default)
            else:
                delattr(cls, name)
        elif value is MISSING and name in inherited:
            value = inherited[name]
        else:
            value = Field(value, MISSING)
            value.name = name
        if value.kw_only is MISSING:
            value.kw_only = kw_only
        if name in annotations:
            value.type = annotations.get(name)
        field_map[name] = value
    cls.__dataclass_fields__ = field_map
    seen_default = None
    for f in field_map.values():
        if f.has_default and type(f.default).__hash__ is None:
            raise ValueError("mutable default %s for field %s is not allowed: use default_factory"
                             % (type(f.default), f.name))
        if not f.init or f.kw_only:
            continue
        if f.has_default or f.has_factory:
            seen_default = f.name
        elif seen_default is not None:
            raise TypeError("non-default argument %r follows default argument %r" % (f.name, seen_default))
    if any(not f.init or f.kw_only != kw_only for f in field_map.values()):
        if "__init__" not in own:
            cls.__init__ = _make_init(cls, list(field_map.values()))
    if repr and "__repr__" not in own:
        cls.__repr__ = _dataclass_repr
    if "__match_args__" not in own:
        cls.__match_args__ = tuple(f.name for f in field_map.values() if f.init and not f.kw_only)
    if eq and "__eq__" not in own:
        cls.__eq__ = _dataclass_eq
    if order:
        for method_name, compare in _ORDER:
            if method_name in own:
                raise TypeError("Cannot overwrite attribute %s in class %s. Consider using "
                                "functools.total_ordering" % (method_name, cls.__name__))
            setattr(cls, method_name, _order_method(compare))
    if "__hash__" not in own:
        if unsafe_hash or (eq and frozen):
            cls.__hash__ = _dataclass_hash
        elif eq:
            cls.__hash__ = None
    elif unsafe_hash and own["__hash__"] is not None:
        raise TypeError("Cannot overwrite attribute __hash__ in class %s" % cls.__name__)
    if frozen:
        cls.__setattr__ = _frozen_setattr
        cls.__delattr__ = _frozen_delattr
    return cls


def dataclass(cls=None, *, repr=True, eq=True, order=False, unsafe_hash=False, frozen=False,
              kw_only=False):
    def wrap(cls):
        return _process_class(cls, eq, frozen, kw_only, repr, order, unsafe_hash)

    if cls is None:
        return wrap
    return wrap(cls)


def _is_dataclass_instance(obj):
    return not isinstance(obj, type) and hasattr(type(obj), "__tarnwick_dataclass__")


def is_dataclass(obj):
    cls = obj if isinstance(obj, type) else type(obj)
    return hasattr(cls, "__tarnwick_dataclass__")


def fields(class_or_instance):
    try:
        field_map = class_or_instance.__dataclass_fields__
    except AttributeError:
        raise TypeError("must be called with a dataclass type or instance") from None
    return tuple(field_map.values())


def _as_plain(value, factory):
    if _is_dataclass_instance(value):
        return factory([(name, _as_plain(getattr(value, name), factory)) for name in _field_names(value)])
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return type(value)(*[_as_plain(v, factory) for v in value])
    if isinstance(value, (list, tuple)):
        return type(value)(_as_plain(v, factory) for v in value)
    if isinstance(value, dict):
        return type(value)((_as_plain(k, factory), _as_plain(v, factory)) for k, v in value.items())
    return value


def asdict(obj, *, dict_factory=dict):
    if not _is_dataclass_instance(obj):
        raise TypeError("asdict() should be called on dataclass instances")
    return _as_plain(obj, dict_factory)


def astuple(obj, *, tuple_factory=tuple):
    if not _is_dataclass_instance(obj):
        raise TypeError("astuple() should be called on dataclass instances")
    def factory(pairs):
        return tuple_factory([value for _, value in pairs])

    return _as_plain(obj, factory)


def replace(obj, /, **changes):
    if not _is_dataclass_instance(obj):
        raise TypeError("replace() should be called on dataclass instances")
    for f in type(obj).__dataclass_fields__.values():
        if not f.init:
            if f.name in changes:
                raise ValueError("field %s is declared with init=False, it cannot be specified with replace()"
                                 % f.name)
        elif f.name not in changes:
            changes[f.name] = getattr(obj, f.name)
    return type(obj)(**changes)
