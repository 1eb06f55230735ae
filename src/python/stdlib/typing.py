"""Names for annotations.

Nothing is checked while the program runs: the special forms can be subscribed, and what a
subscription gives shows itself as it was written (typing.Optional[int]), with its __origin__ and
__args__. Generic[T] and Protocol serve as bases, and a generic class can be subscribed in turn.
"""
from _typing import cast, overload, NamedTuple

TYPE_CHECKING = False

_NoneType = type(None)


def _type_repr(obj):
    if isinstance(obj, type):
        if obj.__module__ == 'builtins':
            return obj.__qualname__
        return '%s.%s' % (obj.__module__, obj.__qualname__)
    if obj is ...:
        return '...'
    if type(obj).__name__ == 'function':
        return obj.__name__
    return repr(obj)


def _type_check(arg):
    # What an argument stands for: None for its type, a text for a reference ahead.
    if arg is None:
        return _NoneType
    if isinstance(arg, str):
        return ForwardRef(arg)
    return arg


def _params(params):
    return params if isinstance(params, tuple) else (params,)


def _collect_type_vars(args):
    found = []
    for a in args:
        if isinstance(a, (TypeVar, ParamSpec)):
            if a not in found:
                found.append(a)
        else:
            for p in getattr(a, '__parameters__', ()):
                if p not in found:
                    found.append(p)
    return tuple(found)


def _substitute(arg, mapping):
    if isinstance(arg, (TypeVar, ParamSpec)):
        return mapping.get(arg, arg)
    if isinstance(arg, _GenericAlias) and arg.__parameters__:
        return arg[tuple(mapping.get(p, p) for p in arg.__parameters__)]
    return arg


class ForwardRef:
    """A type named by its text, to be found later."""

    def __init__(self, arg, is_argument=True, module=None):
        if not isinstance(arg, str):
            raise TypeError('Forward reference must be a string -- got %r' % (arg,))
        self.__forward_arg__ = arg
        self.__forward_module__ = module

    def __eq__(self, other):
        if not isinstance(other, ForwardRef):
            return NotImplemented
        return self.__forward_arg__ == other.__forward_arg__

    def __hash__(self):
        return hash(self.__forward_arg__)

    def __repr__(self):
        return 'ForwardRef(%r)' % (self.__forward_arg__,)


class TypeVar:
    """A type variable: shown as ~name (+name, -name when co- or contravariant)."""

    def __init__(self, name, *constraints, bound=None, covariant=False, contravariant=False):
        if not isinstance(name, str):
            raise TypeError('TypeVar name must be a string')
        self.__name__ = name
        self.__constraints__ = tuple(_type_check(c) for c in constraints)
        self.__bound__ = _type_check(bound) if bound is not None else None
        self.__covariant__ = bool(covariant)
        self.__contravariant__ = bool(contravariant)

    def __repr__(self):
        prefix = '+' if self.__covariant__ else '-' if self.__contravariant__ else '~'
        return prefix + self.__name__

    def __or__(self, other):
        return Union[self, other]

    def __ror__(self, other):
        return Union[other, self]


class ParamSpec(TypeVar):
    """The parameters of a callable, as one variable."""

    def __init__(self, name, *, bound=None, covariant=False, contravariant=False):
        super().__init__(name, bound=bound, covariant=covariant, contravariant=contravariant)

    @property
    def args(self):
        return _ParamSpecPart(self, 'args')

    @property
    def kwargs(self):
        return _ParamSpecPart(self, 'kwargs')


class _ParamSpecPart:
    def __init__(self, origin, part):
        self.__origin__ = origin
        self._part = part

    def __repr__(self):
        return '%s.%s' % (self.__origin__.__name__, self._part)


class TypeVarTuple:
    def __init__(self, name):
        self.__name__ = name

    def __repr__(self):
        return self.__name__

    def __iter__(self):
        yield Unpack[self]


AnyStr = TypeVar('AnyStr', bytes, str)


class _Final:
    """The base of typing's own objects: none may serve as a class's base by accident."""

    def __or__(self, other):
        return Union[self, other]

    def __ror__(self, other):
        return Union[other, self]


class _SpecialForm(_Final):
    """A form such as Any, Optional or Literal: subscribed by its own rule, never instantiated."""

    def __init__(self, name, getitem=None, doc=None):
        self._name = name
        self._getitem = getitem
        self.__doc__ = doc

    def __repr__(self):
        return 'typing.' + self._name

    def __reduce__(self):
        return self._name

    def __getattr__(self, item):
        if item in ('__name__', '__qualname__'):
            return self._name
        raise AttributeError(item)

    def __call__(self, *args, **kwds):
        if self._name == 'Any':
            raise TypeError('Any cannot be instantiated')
        raise TypeError('Cannot instantiate %r' % (self,))

    def __getitem__(self, parameters):
        if self._getitem is None:
            raise TypeError('%r is not subscriptable' % (self,))
        return self._getitem(self, parameters)

    def __instancecheck__(self, obj):
        raise TypeError('%r cannot be used with isinstance()' % (self,))

    def __subclasscheck__(self, cls):
        raise TypeError('%r cannot be used with issubclass()' % (self,))

    def __mro_entries__(self, bases):
        raise TypeError('Cannot subclass %r' % (self,))


class _GenericAlias(_Final):
    """A subscribed generic: its origin and arguments, shown as written."""

    def __init__(self, origin, args, name=None, form=None):
        self.__origin__ = origin
        self.__args__ = args
        self._name = name  # typing's own name for the origin, if any
        self._form = form  # how the arguments are shown: None, 'callable', 'tuple', 'union'
        self.__parameters__ = _collect_type_vars(args)

    def _args_text(self):
        if self._form == 'callable' and len(self.__args__) >= 1:
            *params, result = self.__args__
            if len(params) == 1 and params[0] is ...:
                head = '...'
            else:
                head = '[%s]' % ', '.join(_type_repr(a) for a in params)
            return '%s, %s' % (head, _type_repr(result))
        if self._form == 'tuple' and not self.__args__:
            return '()'
        return ', '.join(_type_repr(a) for a in self.__args__)

    def __repr__(self):
        if self._form == 'union' and len(self.__args__) == 2 and _NoneType in self.__args__:
            other = self.__args__[0] if self.__args__[1] is _NoneType else self.__args__[1]
            return 'typing.Optional[%s]' % _type_repr(other)
        head = 'typing.' + self._name if self._name else _type_repr(self.__origin__)
        return '%s[%s]' % (head, self._args_text())

    def __eq__(self, other):
        if not isinstance(other, _GenericAlias):
            return NotImplemented
        if self._form == 'union' and other._form == 'union':
            return set(self.__args__) == set(other.__args__)
        return self.__origin__ == other.__origin__ and self.__args__ == other.__args__

    def __hash__(self):
        if self._form == 'union':
            return hash(frozenset(self.__args__))
        return hash((self.__origin__, self.__args__))

    def __getitem__(self, params):
        params = _params(params)
        if not self.__parameters__:
            raise TypeError('%r is not a generic class' % (self,))
        if len(params) != len(self.__parameters__):
            raise TypeError('Too %s arguments for %r' % (
                'many' if len(params) > len(self.__parameters__) else 'few', self))
        mapping = dict(zip(self.__parameters__, (_type_check(p) for p in params)))
        args = tuple(_substitute(a, mapping) for a in self.__args__)
        if self._form == 'union':
            return Union[args]
        return _GenericAlias(self.__origin__, args, self._name, self._form)

    def __call__(self, *args, **kwargs):
        if self._name or self._form:
            raise TypeError('Type %s cannot be instantiated; use %s() instead' % (
                self._name, getattr(self.__origin__, '__name__', self._name).lower()))
        result = self.__origin__(*args, **kwargs)
        try:
            result.__orig_class__ = self
        except Exception:
            pass
        return result

    def __mro_entries__(self, bases):
        if self._form == 'union':
            raise TypeError('Cannot subclass %r' % (self,))
        origin = _resolve(self.__origin__)
        return () if origin in bases else (origin,)

    def __instancecheck__(self, obj):
        raise TypeError('Subscripted generics cannot be used with class and instance checks')

    def __subclasscheck__(self, cls):
        raise TypeError('Subscripted generics cannot be used with class and instance checks')

    def __getattr__(self, attr):
        if attr.startswith('__') and attr.endswith('__') or attr == '_name' or attr == '_form':
            raise AttributeError(attr)
        return getattr(_resolve(self.__origin__), attr)


def _resolve(origin):
    # Origins in collections.abc are named, and found on first use.
    if isinstance(origin, str):
        module, _, name = origin.rpartition('.')
        return getattr(__import__(module, fromlist=[name]), name)
    return origin


class _SpecialGenericAlias(_Final):
    """An unsubscribed alias of a builtin or abstract class: List, Dict, Iterable, ..."""

    def __init__(self, origin, name, nparams, form=None):
        self._origin = origin
        self._name = name
        self._nparams = nparams
        self._form = form

    @property
    def __origin__(self):
        return _resolve(self._origin)

    @property
    def __args__(self):
        return ()

    def __repr__(self):
        return 'typing.' + self._name

    def __getitem__(self, params):
        if self._form == 'callable':
            if not isinstance(params, tuple) or len(params) != 2:
                raise TypeError('Callable must be used as Callable[[arg, ...], result].')
            args, result = params
            if args is ...:
                return _GenericAlias(self._origin, (..., _type_check(result)), self._name, 'callable')
            if not isinstance(args, (list, tuple)):
                raise TypeError('Callable[args, result]: args must be a list. Got %s' % _type_repr(args))
            return _GenericAlias(self._origin, tuple(_type_check(a) for a in args) + (_type_check(result),),
                                 self._name, 'callable')
        if self._form == 'tuple':
            if params == ():
                return _GenericAlias(self._origin, (), self._name, 'tuple')
            params = _params(params)
            return _GenericAlias(self._origin, tuple(p if p is ... else _type_check(p) for p in params),
                                 self._name, 'tuple')
        params = _params(params)
        if self._nparams >= 0 and len(params) != self._nparams:
            raise TypeError('Too %s arguments for %r; actual %d, expected %d' % (
                'many' if len(params) > self._nparams else 'few', self, len(params), self._nparams))
        return _GenericAlias(self._origin, tuple(_type_check(p) for p in params), self._name)

    def __call__(self, *args, **kwargs):
        raise TypeError('Type %s cannot be instantiated; use %s() instead' % (
            self._name, getattr(self.__origin__, '__name__', self._name)))

    def __mro_entries__(self, bases):
        origin = self.__origin__
        return () if origin in bases else (origin,)

    def __instancecheck__(self, obj):
        return isinstance(obj, self.__origin__)

    def __subclasscheck__(self, cls):
        return issubclass(cls, self.__origin__)

    def __eq__(self, other):
        if not isinstance(other, _SpecialGenericAlias):
            return NotImplemented
        return self._name == other._name

    def __hash__(self):
        return hash(self._name)

    def __getattr__(self, attr):
        if attr.startswith('__') and attr.endswith('__'):
            raise AttributeError(attr)
        return getattr(self.__origin__, attr)


def _union_args(parameters):
    args = []
    for p in _params(parameters):
        p = _type_check(p)
        if isinstance(p, _GenericAlias) and p._form == 'union':
            members = p.__args__
        else:
            members = (p,)
        for m in members:
            if m not in args:
                args.append(m)
    return tuple(args)


def _union(self, parameters):
    if parameters == ():
        raise TypeError('Cannot take a Union of no types.')
    args = _union_args(parameters)
    if len(args) == 1:
        return args[0]
    return _GenericAlias(Union, args, 'Union', 'union')


def _optional(self, parameter):
    if isinstance(parameter, tuple):
        raise TypeError('typing.Optional requires a single type. Got %s.' % (parameter,))
    return Union[parameter, None]


def _one_argument(self, parameter):
    if isinstance(parameter, tuple):
        raise TypeError('%s accepts only single type. Got %s.' % (self, parameter))
    return _GenericAlias(self, (_type_check(parameter),), self._name)


def _literal(self, parameters):
    return _GenericAlias(self, _params(parameters), 'Literal')


def _concatenate(self, parameters):
    return _GenericAlias(self, tuple(_type_check(p) for p in _params(parameters)), 'Concatenate')


def _unpack(self, parameter):
    return _GenericAlias(self, (parameter,), 'Unpack')


Any = _SpecialForm('Any')
NoReturn = _SpecialForm('NoReturn')
Never = _SpecialForm('Never')
Self = _SpecialForm('Self')
LiteralString = _SpecialForm('LiteralString')
TypeAlias = _SpecialForm('TypeAlias')
Union = _SpecialForm('Union', _union)
Optional = _SpecialForm('Optional', _optional)
ClassVar = _SpecialForm('ClassVar', _one_argument)
Final = _SpecialForm('Final', _one_argument)
TypeGuard = _SpecialForm('TypeGuard', _one_argument)
Required = _SpecialForm('Required', _one_argument)
NotRequired = _SpecialForm('NotRequired', _one_argument)
Literal = _SpecialForm('Literal', _literal)
Concatenate = _SpecialForm('Concatenate', _concatenate)
Unpack = _SpecialForm('Unpack', _unpack)


class _AnnotatedForm(_SpecialForm):
    def __getitem__(self, params):
        if not isinstance(params, tuple) or len(params) < 2:
            raise TypeError('Annotated[...] should be used with at least two arguments '
                            '(a type and an annotation).')
        alias = _GenericAlias(_type_check(params[0]), (_type_check(params[0]),) + params[1:], 'Annotated')
        alias.__metadata__ = params[1:]
        return alias

    def __repr__(self):
        return 'typing.Annotated'


Annotated = _AnnotatedForm('Annotated')


def _abc(name):
    return 'collections.abc.' + name


List = _SpecialGenericAlias(list, 'List', 1)
Dict = _SpecialGenericAlias(dict, 'Dict', 2)
Set = _SpecialGenericAlias(set, 'Set', 1)
FrozenSet = _SpecialGenericAlias(frozenset, 'FrozenSet', 1)
Tuple = _SpecialGenericAlias(tuple, 'Tuple', -1, 'tuple')
Type = _SpecialGenericAlias(type, 'Type', 1)
Callable = _SpecialGenericAlias(_abc('Callable'), 'Callable', 2, 'callable')
DefaultDict = _SpecialGenericAlias('collections.defaultdict', 'DefaultDict', 2)
OrderedDict = _SpecialGenericAlias('collections.OrderedDict', 'OrderedDict', 2)
Counter = _SpecialGenericAlias('collections.Counter', 'Counter', 1)
ChainMap = _SpecialGenericAlias('collections.ChainMap', 'ChainMap', 2)
Deque = _SpecialGenericAlias('collections.deque', 'Deque', 1)
Hashable = _SpecialGenericAlias(_abc('Hashable'), 'Hashable', 0)
Sized = _SpecialGenericAlias(_abc('Sized'), 'Sized', 0)
Awaitable = _SpecialGenericAlias(_abc('Awaitable'), 'Awaitable', 1)
Coroutine = _SpecialGenericAlias(_abc('Coroutine'), 'Coroutine', 3)
AsyncIterable = _SpecialGenericAlias(_abc('AsyncIterable'), 'AsyncIterable', 1)
AsyncIterator = _SpecialGenericAlias(_abc('AsyncIterator'), 'AsyncIterator', 1)
AsyncGenerator = _SpecialGenericAlias(_abc('AsyncGenerator'), 'AsyncGenerator', 2)
Iterable = _SpecialGenericAlias(_abc('Iterable'), 'Iterable', 1)
Iterator = _SpecialGenericAlias(_abc('Iterator'), 'Iterator', 1)
Generator = _SpecialGenericAlias(_abc('Generator'), 'Generator', 3)
Reversible = _SpecialGenericAlias(_abc('Reversible'), 'Reversible', 1)
Container = _SpecialGenericAlias(_abc('Container'), 'Container', 1)
Collection = _SpecialGenericAlias(_abc('Collection'), 'Collection', 1)
AbstractSet = _SpecialGenericAlias(_abc('Set'), 'AbstractSet', 1)
MutableSet = _SpecialGenericAlias(_abc('MutableSet'), 'MutableSet', 1)
Mapping = _SpecialGenericAlias(_abc('Mapping'), 'Mapping', 2)
MutableMapping = _SpecialGenericAlias(_abc('MutableMapping'), 'MutableMapping', 2)
Sequence = _SpecialGenericAlias(_abc('Sequence'), 'Sequence', 1)
MutableSequence = _SpecialGenericAlias(_abc('MutableSequence'), 'MutableSequence', 1)
ByteString = _SpecialGenericAlias(_abc('ByteString'), 'ByteString', 0)
MappingView = _SpecialGenericAlias(_abc('MappingView'), 'MappingView', 1)
KeysView = _SpecialGenericAlias(_abc('KeysView'), 'KeysView', 1)
ItemsView = _SpecialGenericAlias(_abc('ItemsView'), 'ItemsView', 2)
ValuesView = _SpecialGenericAlias(_abc('ValuesView'), 'ValuesView', 1)
ContextManager = _SpecialGenericAlias('contextlib.AbstractContextManager', 'ContextManager', 1)
AsyncContextManager = _SpecialGenericAlias('contextlib.AbstractAsyncContextManager', 'AsyncContextManager', 1)
Text = str


class Generic:
    """The base of a generic class: Generic[T] among the bases makes Class[X] an alias."""

    def __class_getitem__(cls, params):
        params = tuple(_type_check(p) for p in _params(params))
        if cls is Generic or cls is Protocol:
            if not params:
                raise TypeError('Parameter list to %s[...] cannot be empty' % cls.__qualname__)
            for p in params:
                if not isinstance(p, (TypeVar, ParamSpec, TypeVarTuple)):
                    raise TypeError('Parameters to %s[...] must all be type variables or parameter '
                                    'specification variables.' % cls.__qualname__)
            alias = _GenericAlias(cls, params, cls.__qualname__)
            return alias
        return _GenericAlias(cls, params)

    def __init_subclass__(cls, *args, **kwargs):
        super().__init_subclass__(*args, **kwargs)
        found = []
        for base in cls.__dict__.get('__orig_bases__', ()):
            for p in getattr(base, '__parameters__', ()):
                if p not in found:
                    found.append(p)
        if not found:
            for base in cls.__mro__[1:]:
                for p in base.__dict__.get('__parameters__', ()):
                    if p not in found:
                        found.append(p)
        cls.__parameters__ = tuple(found)


class Protocol(Generic):
    """The base of a class that names what its members must be; nothing is checked."""
    _is_protocol = True


def runtime_checkable(cls):
    return cls


def get_origin(tp):
    if isinstance(tp, _GenericAlias):
        if tp._name == 'Annotated':
            return Annotated
        if tp._form == 'union':
            return Union
        return _resolve(tp.__origin__)
    if tp is Generic:
        return Generic
    return None


def get_args(tp):
    if isinstance(tp, _GenericAlias):
        if tp._form == 'callable' and not (len(tp.__args__) == 2 and tp.__args__[0] is ...):
            return (list(tp.__args__[:-1]), tp.__args__[-1])
        return tp.__args__
    return ()


def get_type_hints(obj, globalns=None, localns=None, include_extras=False):
    hints = {}
    if isinstance(obj, type):
        bases = reversed(obj.__mro__)
    else:
        bases = [obj]
    for base in bases:
        annotations = getattr(base, '__annotations__', None) or {}
        if globalns is None:
            module = __import__('sys').modules.get(getattr(base, '__module__', None))
            namespace = getattr(module, '__dict__', {})
        else:
            namespace = globalns
        for name, value in annotations.items():
            if isinstance(value, str):
                try:
                    value = eval(value, dict(namespace), localns)
                except Exception:
                    value = ForwardRef(value)
            hints[name] = _type_check(value)
    return hints


class NewType:
    """A distinct name for a type; calling it gives its argument back."""

    def __init__(self, name, tp):
        self.__name__ = self.__qualname__ = name
        self.__supertype__ = tp
        try:
            self.__module__ = __import__('sys')._getframe(1).f_globals.get('__name__', '__main__')
        except Exception:
            self.__module__ = '__main__'

    def __call__(self, x):
        return x

    def __repr__(self):
        return '%s.%s' % (self.__module__, self.__qualname__)

    def __or__(self, other):
        return Union[self, other]

    def __ror__(self, other):
        return Union[other, self]


class _TypedDictMeta(type):
    def __call__(cls, *args, **kwargs):
        return dict(*args, **kwargs)


class _TypedDictBase(metaclass=_TypedDictMeta):
    pass


def TypedDict(typename, fields=None, /, *, total=True, **kwargs):
    """A dict whose keys are named with their types; its instances are plain dicts."""
    namespace = {'__annotations__': dict(fields or {}, **kwargs), '__total__': total}
    return _TypedDictMeta(typename, (_TypedDictBase,), namespace)


TypedDict.__mro_entries__ = lambda bases: (_TypedDictBase,)


def final(f):
    return f


def no_type_check(f):
    return f


def no_type_check_decorator(decorator):
    return decorator


def dataclass_transform(**kwargs):
    return lambda cls: cls


def override(method):
    return method


def assert_never(arg, /):
    raise AssertionError('Expected code to be unreachable, but got: %s' % (repr(arg)[:100],))


def assert_type(val, typ, /):
    return val


def reveal_type(obj, /):
    print('Runtime type is %r' % (type(obj).__name__,), file=__import__('sys').stderr)
    return obj


def is_typeddict(tp):
    return isinstance(tp, _TypedDictMeta) and tp is not _TypedDictBase


class _Supports(Protocol):
    pass


class SupportsInt(_Supports): pass
class SupportsFloat(_Supports): pass
class SupportsComplex(_Supports): pass
class SupportsBytes(_Supports): pass
class SupportsIndex(_Supports): pass
class SupportsAbs(_Supports): pass
class SupportsRound(_Supports): pass


class IO(Generic):
    pass


class TextIO(IO):
    pass


class BinaryIO(IO):
    pass


def __getattr__(name):
    # The regular-expression types come from re, imported when first asked for.
    if name in ('Pattern', 'Match'):
        import re
        return _SpecialGenericAlias('re.' + name, name, 1)
    raise AttributeError("module 'typing' has no attribute '%s'" % (name,))
