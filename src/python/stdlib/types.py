"""Names for built-in types that are not otherwise exposed as builtins, and the helpers for
creating classes dynamically. The interpreter has fewer distinct function-like types than the
reference: where two names share one type here, they are the same object."""

import sys

__all__ = ['FunctionType', 'LambdaType', 'BuiltinFunctionType', 'BuiltinMethodType', 'MethodType',
           'ModuleType', 'NoneType', 'NotImplementedType', 'EllipsisType', 'GeneratorType',
           'CoroutineType', 'AsyncGeneratorType', 'CodeType', 'MappingProxyType', 'SimpleNamespace',
           'CellType', 'TracebackType', 'FrameType', 'GetSetDescriptorType', 'MemberDescriptorType',
           'WrapperDescriptorType', 'MethodWrapperType', 'MethodDescriptorType',
           'ClassMethodDescriptorType', 'GenericAlias', 'UnionType', 'DynamicClassAttribute',
           'new_class', 'resolve_bases', 'prepare_class', 'get_original_bases', 'coroutine']


def _f():
    pass


FunctionType = type(_f)
LambdaType = type(lambda: None)
BuiltinFunctionType = type(len)
BuiltinMethodType = type([].append)
ModuleType = type(sys)
NoneType = type(None)
NotImplementedType = type(NotImplemented)
EllipsisType = type(...)


def _g():
    yield 1


GeneratorType = type(_g())


async def _c():
    pass


_co = _c()
CoroutineType = type(_co)
_co.close()
del _co


async def _ag():
    yield


AsyncGeneratorType = type(_ag())


class _C:
    def _m(self):
        pass


MappingProxyType = type(_C.__dict__)
WrapperDescriptorType = type(object.__init__)
MethodWrapperType = type(object().__str__)
MethodDescriptorType = type(str.join)
ClassMethodDescriptorType = type(dict.__dict__['fromkeys']) if 'fromkeys' in dict.__dict__ else MethodDescriptorType
GetSetDescriptorType = type(FunctionType.__dict__['__code__']) if '__code__' in FunctionType.__dict__ else type(property())
MemberDescriptorType = GetSetDescriptorType


class code:
    """What compile() returns: the checked source, which exec() and eval() run."""

    def __init__(self, source, filename, mode):
        self._source = source
        self._mode = mode
        self.co_filename = filename
        self.co_name = '<module>'
        self.co_firstlineno = 1

    def __repr__(self):
        return '<code object %s at %#x, file "%s", line %d>' % (
            self.co_name, id(self), self.co_filename, self.co_firstlineno)


code.__module__ = 'builtins'
CodeType = code
del code
GenericAlias = type(list[int])
try:
    UnionType = type(int | str)
except TypeError:
    UnionType = GenericAlias


def _cell():
    x = 1

    def inner():
        return x
    return inner


_closure = getattr(_cell(), '__closure__', None)
CellType = type(_closure[0]) if _closure else object


try:
    raise TypeError
except TypeError as _e:
    _tb = getattr(_e, '__traceback__', None)
    TracebackType = type(_tb) if _tb is not None else object
    FrameType = type(_tb.tb_frame) if _tb is not None and hasattr(_tb, 'tb_frame') else object
    del _tb


class MethodType:
    """A function bound to an object: MethodType(function, instance). The interpreter's own bound
    methods are of the function type, so they are no instances of this class."""

    def __init__(self, function, instance):
        if not callable(function):
            raise TypeError('first argument must be callable')
        if instance is None:
            raise TypeError('instance must not be None')
        self._function = function
        self._instance = instance

    __func__ = property(lambda self: self._function)
    __self__ = property(lambda self: self._instance)

    def __call__(self, *args, **kwargs):
        return self._function(self._instance, *args, **kwargs)

    def __eq__(self, other):
        if not isinstance(other, MethodType):
            return NotImplemented
        return self.__func__ == other.__func__ and self.__self__ is other.__self__

    def __hash__(self):
        return hash((self._function, id(self._instance)))

    def __getattr__(self, name):
        if name.startswith('_'):
            raise AttributeError(name)
        return getattr(self._function, name)

    def __repr__(self):
        return '<bound method %s of %r>' % (getattr(self._function, '__qualname__', '?'), self._instance)


class SimpleNamespace:
    """An object whose attributes are given as keyword arguments."""

    def __init__(self, mapping_or_iterable=(), /, **kwargs):
        if isinstance(mapping_or_iterable, dict):
            items = list(mapping_or_iterable.items())
        else:
            items = list(mapping_or_iterable)
        for key, value in items:
            setattr(self, key, value)
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __repr__(self):
        items = ('%s=%r' % (k, v) for k, v in self.__dict__.items())
        name = 'namespace' if type(self) is SimpleNamespace else type(self).__name__
        return '%s(%s)' % (name, ', '.join(items))

    def __eq__(self, other):
        if isinstance(self, SimpleNamespace) and isinstance(other, SimpleNamespace):
            return self.__dict__ == other.__dict__
        return NotImplemented

    __hash__ = None

    def __replace__(self, /, **changes):
        result = type(self)(**self.__dict__)
        for key, value in changes.items():
            setattr(result, key, value)
        return result


def resolve_bases(bases):
    """The bases with each non-class base replaced by what its __mro_entries__ gives."""
    new_bases = list(bases)
    updated = False
    shift = 0
    for i, base in enumerate(bases):
        if isinstance(base, type):
            continue
        if not hasattr(base, '__mro_entries__'):
            continue
        new_base = base.__mro_entries__(bases)
        updated = True
        if not isinstance(new_base, tuple):
            raise TypeError('__mro_entries__ must return a tuple')
        new_bases[i + shift:i + shift + 1] = new_base
        shift += len(new_base) - 1
    if not updated:
        return bases
    return tuple(new_bases)


def _calculate_meta(meta, bases):
    winner = meta
    for base in bases:
        base_meta = type(base)
        if issubclass(winner, base_meta):
            continue
        if issubclass(base_meta, winner):
            winner = base_meta
            continue
        raise TypeError('metaclass conflict: the metaclass of a derived class must be a (non-strict) '
                        'subclass of the metaclasses of all its bases')
    return winner


def prepare_class(name, bases=(), kwds=None):
    """The metaclass, the namespace and the remaining keywords for creating a class."""
    kwds = {} if kwds is None else dict(kwds)
    if 'metaclass' in kwds:
        meta = kwds.pop('metaclass')
    else:
        meta = type(bases[0]) if bases else type
    if isinstance(meta, type):
        meta = _calculate_meta(meta, bases)
    if hasattr(meta, '__prepare__'):
        ns = meta.__prepare__(name, bases, **kwds)
    else:
        ns = {}
    return meta, ns, kwds


def new_class(name, bases=(), kwds=None, exec_body=None):
    """Create a class object dynamically using the appropriate metaclass."""
    resolved_bases = resolve_bases(bases)
    meta, ns, kwds = prepare_class(name, resolved_bases, kwds)
    if exec_body is not None:
        exec_body(ns)
    if resolved_bases is not bases:
        ns['__orig_bases__'] = bases
    return meta(name, resolved_bases, ns, **kwds)


def get_original_bases(cls, /):
    """The bases as written in the class statement (before __mro_entries__)."""
    try:
        return cls.__dict__.get('__orig_bases__', cls.__bases__)
    except AttributeError:
        raise TypeError('Expected an instance of type, not %s' % type(cls).__name__) from None


class DynamicClassAttribute:
    """An attribute read on instances; on the class it raises AttributeError so that the class's
    __getattr__ answers instead."""

    def __init__(self, fget=None, fset=None, fdel=None, doc=None):
        self.fget, self.fset, self.fdel = fget, fset, fdel
        self.__doc__ = doc or getattr(fget, '__doc__', None)
        self.__isabstractmethod__ = bool(getattr(fget, '__isabstractmethod__', False))

    def __get__(self, instance, ownerclass=None):
        if instance is None:
            if self.__isabstractmethod__:
                return self
            raise AttributeError()
        if self.fget is None:
            raise AttributeError('unreadable attribute')
        return self.fget(instance)

    def __set__(self, instance, value):
        if self.fset is None:
            raise AttributeError("can't set attribute")
        self.fset(instance, value)

    def __delete__(self, instance):
        if self.fdel is None:
            raise AttributeError("can't delete attribute")
        self.fdel(instance)


def coroutine(func):
    """Mark a generator function as usable as a coroutine (returned unchanged)."""
    if not callable(func):
        raise TypeError('types.coroutine() expects a callable')
    return func
