"""Shallow and deep copies of arbitrary objects. Builtin containers are copied directly; other
objects through `__copy__`/`__deepcopy__`, a reduction (`copyreg.dispatch_table` or
`__reduce_ex__`/`__reduce__`), or a new instance of their class with their state copied."""

import copyreg
from enum import Enum as _Enum

__all__ = ['Error', 'copy', 'deepcopy', 'replace']


class Error(Exception):
    pass


error = Error

_atomic = {type(None), type(...), type(NotImplemented), int, float, bool, complex, bytes, str,
           type, range, property, type(len), type(copyreg), type(lambda: None)}


def _is_atomic(cls):
    if cls in _atomic:
        return True
    known = _atomic_classes.get(cls)
    if known is None:
        if len(_atomic_classes) >= _CLASSES_KEPT:
            _atomic_classes.clear()
        known = _atomic_classes[cls] = _atomic_class(cls)
    return known


# Whether each class met so far is copied as itself (the answer depends only on the class: classes
# and enum members are), for at most _CLASSES_KEPT classes.
_atomic_classes = {}
_CLASSES_KEPT = 512


def _atomic_class(cls):
    # Classes (instances of type and its subclasses) and enum members, which are singletons, and
    # the immutable compiled patterns and matches of re.
    if issubclass(cls, type):
        return True
    if isinstance(cls, type) and issubclass(cls, _Enum):
        return True
    name = getattr(cls, '__name__', '')
    if name in ('Pattern', 'Match'):
        return getattr(cls, '__module__', None) == 'builtins'
    return name in ('function', 'builtin_function_or_method', 'code', 'module')


def copy(x):
    """Shallow copy of x."""
    cls = type(x)
    if cls is list:
        return x[:]
    if _is_atomic(cls) or cls is tuple or cls is frozenset:
        return x
    if cls is dict:
        # A dict with a default factory keeps it.
        return x.copy()
    if cls is set:
        return set(x)
    if cls is bytearray:
        return bytearray(x)
    copier = getattr(cls, '__copy__', None)
    if copier is not None:
        return copier(x)
    rv = _reduction(cls, x)
    if rv is not None:
        if isinstance(rv, str):
            return x
        return _reconstruct(x, None, *rv)
    return _copy_instance(x, cls, None)


def _reduction(cls, x):
    reductor = copyreg.dispatch_table.get(cls)
    if reductor is not None:
        return reductor(x)
    reductor = getattr(cls, '__reduce_ex__', None)
    if reductor is not None:
        return reductor(x, 4)
    reductor = getattr(cls, '__reduce__', None)
    if reductor is not None:
        return reductor(x)
    return None


def _state_of(x):
    getstate = getattr(x, '__getstate__', None)
    if getstate is not None:
        try:
            return True, getstate()
        except TypeError:
            pass
    state = None
    d = getattr(x, '__dict__', None)
    if d:
        state = {**d} if type(d) is _namespace_dict else dict(d)
    names = _slot_names.get(type(x))
    if names is None:
        if len(_slot_names) >= _CLASSES_KEPT:
            _slot_names.clear()
        names = _slot_names[type(x)] = _slots_of(type(x))
    if not names:
        return False, state
    slots = {}
    for name in names:
        try:
            slots[name] = getattr(x, name)
        except AttributeError:
            pass
    if slots:
        return False, (state, slots)
    return False, state


# The slot names of each class met so far, its bases' included (fixed when a class is made).
_slot_names = {}


def _slots_of(cls):
    found = []
    for klass in getattr(cls, '__mro__', ()):
        names = klass.__dict__.get('__slots__', ())
        if isinstance(names, str):
            names = (names,)
        for name in names:
            if name not in ('__dict__', '__weakref__'):
                found.append(name)
    return tuple(found)


def _copy_builtin_subclass(x, cls, memo):
    """A copy of an instance of a class derived from tuple, list, dict, set or frozenset: its
    contents through the base type, then its attributes."""
    deep = memo is not None
    item = (lambda v: deepcopy(v, memo)) if deep else (lambda v: v)
    if getattr(cls, '__module__', None) == 'builtins':
        # A builtin variant (an object's attribute mapping, say) that cannot be made anew:
        # its contents as the plain base type.
        for base in (dict, list, tuple, frozenset, set):
            if isinstance(x, base):
                if base is dict:
                    y = {}
                    if deep:
                        memo[id(x)] = y
                    for key, value in list(x.items()):
                        y[item(key)] = item(value)
                    return y
                return base(item(v) for v in x)
    if isinstance(x, tuple):
        getnewargs = getattr(x, '__getnewargs__', None)
        if getnewargs is not None:
            y = cls.__new__(cls, *item(getnewargs()))
        else:
            y = cls.__new__(cls, tuple(item(v) for v in x))
        if deep:
            memo[id(x)] = y
    elif isinstance(x, dict):
        factory = getattr(x, 'default_factory', _MISSING)
        if factory is not _MISSING:
            y = cls(factory)
        else:
            try:
                y = cls.__new__(cls)
            except TypeError:
                y = cls()
        if deep:
            memo[id(x)] = y
        for key, value in list(x.items()):
            dict.__setitem__(y, item(key), item(value))
    elif isinstance(x, list):
        y = cls.__new__(cls)
        if deep:
            memo[id(x)] = y
        list.extend(y, [item(v) for v in x])
    elif isinstance(x, frozenset):
        y = cls.__new__(cls, [item(v) for v in x])
        if deep:
            memo[id(x)] = y
    else:
        y = cls.__new__(cls)
        if deep:
            memo[id(x)] = y
        for v in x:
            set.add(y, item(v))
    _, state = _state_of(x)
    if state is not None:
        _set_state(y, deepcopy(state, memo) if deep else state)
    return y


_MISSING = object()


class _Probe:
    pass


# The type of an instance's attribute mapping.
_namespace_dict = type(_Probe().__dict__)
del _Probe


def _copy_instance(x, cls, memo):
    if isinstance(x, (tuple, list, dict, set, frozenset)):
        return _copy_builtin_subclass(x, cls, memo)
    y = cls.__new__(cls)
    if memo is not None:
        memo[id(x)] = y
    given, state = _state_of(x)
    if state is not None:
        if memo is None:
            pass
        elif not given and type(state) is dict:
            # The attributes' own copy, made for this call alone: its contents copied at once.
            copied = {}
            for key, value in state.items():
                copied[key if type(key) in _atomic else deepcopy(key, memo)] = \
                    value if type(value) in _atomic else deepcopy(value, memo)
            state = copied
        else:
            state = deepcopy(state, memo)
        _set_state(y, state)
    return y


def _set_state(y, state):
    setter = getattr(y, '__setstate__', None)
    if setter is not None:
        setter(state)
        return
    slotstate = None
    if isinstance(state, tuple) and len(state) == 2:
        state, slotstate = state
    if state:
        y.__dict__.update(state)
    if slotstate:
        for key, value in slotstate.items():
            setattr(y, key, value)


def deepcopy(x, memo=None, _nil=[]):
    """Deep copy of x: shared and self-referencing parts stay shared in the copy."""
    cls = type(x)
    if cls in _atomic:
        return x
    if memo is None:
        memo = {}
    d = id(x)
    y = memo.get(d, _nil)
    if y is not _nil:
        return y
    if cls is list:
        if len(x) > 8 and _atomic.issuperset(map(type, x)):
            # Nothing inside to copy.
            y = x[:]
            memo[d] = y
        else:
            y = []
            memo[d] = y
            append = y.append
            for a in x:
                if type(a) in _atomic:
                    append(a)
                else:
                    z = memo.get(id(a), _nil)
                    append(deepcopy(a, memo) if z is _nil else z)
    elif cls is dict:
        # (A dict with a default factory keeps it.)
        if len(x) > 8 and _atomic.issuperset(map(type, x)) and _atomic.issuperset(map(type, x.values())):
            # Nothing inside to copy.
            y = x.copy()
            memo[d] = y
        else:
            y = x.copy()
            y.clear()
            memo[d] = y
            for key, value in x.items():
                y[key if type(key) in _atomic else deepcopy(key, memo)] = \
                    value if type(value) in _atomic else deepcopy(value, memo)
    elif cls is tuple:
        for a in x:
            if type(a) not in _atomic:
                break
        else:
            # Only atomic items: the tuple itself.
            return x
        # A loop rather than a comprehension: one over `memo` would keep this function's
        # variables in a scope of their own on every call.
        items = []
        for a in x:
            items.append(a if type(a) in _atomic else deepcopy(a, memo))
        # A tuple that contains itself through a list was copied on the way.
        if d in memo:
            return memo[d]
        y = x
        for a, b in zip(x, items):
            if a is not b:
                y = tuple(items)
                break
    elif (known := _atomic_classes.get(cls)) or (known is None and _is_atomic(cls)):
        y = x
    elif cls is set:
        y = set()
        memo[d] = y
        for a in x:
            y.add(deepcopy(a, memo))
    elif cls is frozenset:
        items = []
        for a in x:
            items.append(deepcopy(a, memo))
        y = x
        for a, b in zip(x, items):
            if a is not b:
                y = frozenset(items)
                break
    elif cls is bytearray:
        y = bytearray(x)
    elif cls is _namespace_dict and copyreg.dispatch_table.get(cls) is None:
        # An object's attribute mapping (a state from __reduce__, say) copies as a plain dict.
        y = {}
        memo[d] = y
        for key, value in list(x.items()):
            y[key if type(key) in _atomic else deepcopy(key, memo)] = \
                value if type(value) in _atomic else deepcopy(value, memo)
    else:
        copier = getattr(x, '__deepcopy__', None)
        if copier is not None:
            y = copier(memo)
        else:
            rv = _reduction(cls, x)
            if rv is not None:
                y = x if isinstance(rv, str) else _reconstruct(x, memo, *rv)
            else:
                y = _copy_instance(x, cls, memo)
    if y is not x:
        memo[d] = y
        # The originals stay alive as long as the memo, so their ids are not reused meanwhile.
        d = id(memo)
        kept = memo.get(d)
        if kept is None:
            memo[d] = [x]
        else:
            kept.append(x)
    return y


def _reconstruct(x, memo, func, args, state=None, listiter=None, dictiter=None, *rest):
    deep = memo is not None
    if deep and args:
        args = deepcopy(args, memo)
    y = func(*args)
    if deep:
        memo[id(x)] = y
    if state is not None:
        if deep:
            state = deepcopy(state, memo)
        _set_state(y, state)
    if listiter is not None:
        for item in listiter:
            y.append(deepcopy(item, memo) if deep else item)
    if dictiter is not None:
        for key, value in dictiter:
            if deep:
                key = deepcopy(key, memo)
                value = deepcopy(value, memo)
            y[key] = value
    return y


def replace(obj, /, **changes):
    """A new object of obj's type with the given fields replaced (through __replace__)."""
    cls = obj.__class__
    func = getattr(cls, '__replace__', None)
    if func is None:
        raise TypeError('replace() does not support %s objects' % cls.__name__)
    return func(obj, **changes)
