"""Common container types implemented over ordinary Python protocols.

defaultdict is native; Counter is a dict subclass, deque a list-backed double-ended queue with
an optional maximum length, and namedtuple() makes tuple subclasses (also for class statements
with a typing.NamedTuple base).
"""
from _collections import defaultdict

__all__ = ["Counter", "deque", "namedtuple", "defaultdict"]

_PROHIBITED_NAMEDTUPLE_ATTRIBUTES = ("__new__", "__init__", "__slots__", "__getnewargs__", "_fields",
                                     "_field_defaults", "_make", "_replace", "_asdict", "_source")


def _make_namedtuple(typename, field_names, defaults, namespace, module, iskeyword=None, rename=False):
    # iskeyword is given for names that are not already a class statement's identifiers; renamed
    # fields (_0, _1, ...) may start with an underscore.
    field_names = tuple(field_names)
    seen = set()
    for name in (typename,) + field_names:
        if not isinstance(name, str):
            raise TypeError("Type names and field names must be strings")
        if not name.isidentifier():
            raise ValueError("Type names and field names must be valid identifiers: " + repr(name))
        if iskeyword is not None and iskeyword(name):
            raise ValueError("Type names and field names cannot be a keyword: " + repr(name))
    for name in field_names:
        if name.startswith("_") and not rename:
            raise ValueError("Field names cannot start with an underscore: " + repr(name))
        if name in seen:
            raise ValueError("Encountered duplicate field name: " + repr(name))
        seen.add(name)
    if len(defaults) > len(field_names):
        raise TypeError("Got more default values than field names")
    count = len(field_names)
    first_default = count - len(defaults)

    def __new__(cls, *args, **kwargs):
        if len(args) > count:
            raise TypeError("%s() takes %d positional arguments but %d were given" % (typename, count, len(args)))
        values = list(args)
        for index in range(len(args), count):
            name = field_names[index]
            if name in kwargs:
                values.append(kwargs.pop(name))
            elif index >= first_default:
                values.append(defaults[index - first_default])
            else:
                raise TypeError("%s() missing required argument: %r" % (typename, name))
        for name in kwargs:
            if name in field_names:
                raise TypeError("%s() got multiple values for argument %r" % (typename, name))
            raise TypeError("%s() got an unexpected keyword argument %r" % (typename, name))
        return tuple.__new__(cls, values)

    def _make(cls, iterable):
        return tuple.__new__(cls, iterable)

    def _replace(self, **kwargs):
        values = [kwargs.pop(field_names[i], self[i]) for i in range(count)]
        if kwargs:
            raise ValueError("Got unexpected field names: " + repr(list(kwargs)))
        return tuple.__new__(type(self), values)

    def _asdict(self):
        return {field_names[i]: self[i] for i in range(count)}

    def __repr__(self):
        parts = [field_names[i] + "=" + repr(self[i]) for i in range(count)]
        return typename + "(" + ", ".join(parts) + ")"

    def __getnewargs__(self):
        return tuple(self)

    body = dict(namespace)
    body["__slots__"] = ()
    body["_fields"] = field_names
    body["_field_defaults"] = {field_names[first_default + i]: defaults[i] for i in range(len(defaults))}
    body["__new__"] = __new__
    body["_make"] = classmethod(_make)
    body["_replace"] = _replace
    body["_asdict"] = _asdict
    body["__getnewargs__"] = __getnewargs__
    if "__repr__" not in namespace:
        body["__repr__"] = __repr__
    for index in range(count):
        body[field_names[index]] = property(lambda self, i=index: tuple.__getitem__(self, i))
    body["__module__"] = module if module is not None else "__main__"
    return type(typename, (tuple,), body)


def namedtuple(typename, field_names, **options):
    for key in options:
        if key not in ("rename", "defaults", "module"):
            raise TypeError("namedtuple() got an unexpected keyword argument " + repr(key))
    rename = options.get("rename", False)
    defaults = options.get("defaults", None)
    module = options.get("module", None)
    if isinstance(field_names, str):
        field_names = field_names.replace(",", " ").split()
    field_names = list(map(str, field_names))
    from keyword import iskeyword
    if rename:
        seen = set()
        for index, name in enumerate(field_names):
            if not name.isidentifier() or iskeyword(name) or name.startswith("_") or name in seen:
                field_names[index] = "_%d" % index
            seen.add(name)
    defaults = tuple(defaults) if defaults is not None else ()
    return _make_namedtuple(typename, field_names, defaults, {}, module, iskeyword, rename)


def _namedtuple_from_pairs(typename, fields, module):
    # typing.NamedTuple(typename, [(name, type), ...]).
    return namedtuple(typename, [name for name, _ in fields], module=module)


def _namedtuple_from_class(name, fields, namespace, module):
    defaults = []
    default_names = []
    body = {}
    for field in fields:
        if field in namespace:
            defaults.append(namespace[field])
            default_names.append(field)
        elif default_names:
            raise TypeError("Non-default namedtuple field %s cannot follow default field%s %s"
                            % (field, "s" if len(default_names) > 1 else "", ", ".join(default_names)))
    for key in namespace:
        if key in _PROHIBITED_NAMEDTUPLE_ATTRIBUTES:
            raise AttributeError("Cannot overwrite NamedTuple attribute " + key)
        if key not in fields:
            body[key] = namespace[key]
    return _make_namedtuple(name, fields, tuple(defaults), body, module)


def _counter_in_place(combine, own_keys=False):
    # c += d and the like change c itself: for each key of d (of c, for &=) the count becomes
    # combine(c's count, d's count); then only the positive counts are kept.
    def method(self, other):
        for key, count in (self if own_keys else other).items():
            self[key] = combine(count, other[key]) if own_keys else combine(self[key], count)
        return self._keep_positive()

    return method


class Counter(dict):
    """A dict of counts: missing keys count 0."""

    def __init__(self, iterable=None, /, **kwds):
        dict.__init__(self)
        self.update(iterable, **kwds)

    def __missing__(self, key):
        return 0

    def total(self):
        return sum(self.values())

    def most_common(self, n=None):
        items = sorted(self.items(), key=lambda item: item[1], reverse=True)
        return items if n is None else items[:max(n, 0)]

    def elements(self):
        for key, count in self.items():
            for _ in range(count):
                yield key

    @classmethod
    def fromkeys(cls, iterable, v=None):
        raise NotImplementedError("Counter.fromkeys() is undefined.  Use Counter(iterable) instead.")

    def update(self, iterable=None, /, **kwds):
        if iterable is not None:
            if isinstance(iterable, dict):
                for key, count in iterable.items():
                    self[key] = self[key] + count
            else:
                for key in iterable:
                    self[key] = self[key] + 1
        if kwds:
            self.update(kwds)

    def subtract(self, iterable=None, /, **kwds):
        if iterable is not None:
            if isinstance(iterable, dict):
                for key, count in iterable.items():
                    self[key] = self[key] - count
            else:
                for key in iterable:
                    self[key] = self[key] - 1
        if kwds:
            self.subtract(kwds)

    def copy(self):
        return self.__class__(self)

    def __delitem__(self, key):
        if key in self:
            dict.__delitem__(self, key)

    def __repr__(self):
        if not self:
            return "%s()" % type(self).__name__
        return "%s(%r)" % (type(self).__name__, dict(self.most_common()))

    def __eq__(self, other):
        if not isinstance(other, Counter):
            return NotImplemented
        return all(self[k] == other[k] for c in (self, other) for k in c)

    def __ne__(self, other):
        if not isinstance(other, Counter):
            return NotImplemented
        return not self == other

    def _keep_positive(self):
        for key in [key for key, count in self.items() if not count > 0]:
            del self[key]
        return self

    def _combine(self, other, combine):
        # The positive results of combine(own count, other count) over the keys of both, own first.
        if not isinstance(other, Counter):
            return NotImplemented
        result = Counter()
        for key in list(self) + [key for key in other if key not in self]:
            count = combine(self[key], other[key])
            if count > 0:
                result[key] = count
        return result

    def __add__(self, other):
        return self._combine(other, lambda a, b: a + b)

    def __sub__(self, other):
        return self._combine(other, lambda a, b: a - b)

    def __or__(self, other):
        return self._combine(other, lambda a, b: b if a < b else a)

    def __and__(self, other):
        return self._combine(other, lambda a, b: a if a < b else b)

    def __pos__(self):
        return Counter({key: count for key, count in self.items() if count > 0})

    def __neg__(self):
        return Counter({key: 0 - count for key, count in self.items() if count < 0})

    __iadd__ = _counter_in_place(lambda a, b: a + b)
    __isub__ = _counter_in_place(lambda a, b: a - b)
    __ior__ = _counter_in_place(max)
    __iand__ = _counter_in_place(min, True)


def _deque_comparison(compare):
    # A comparison of two deques by their items; anything else is not comparable here.
    def method(self, other):
        if not isinstance(other, deque):
            return NotImplemented
        return compare(self._flat(), other._flat())

    return method


class deque:
    """A double-ended queue over two lists; with maxlen, adding to a full deque drops items from
    the other end.

    The items are _front reversed, then _items: each end appends to and pops its own list, and
    an end that runs dry takes half of the other list, so both ends cost O(1) amortised."""

    def __init__(self, iterable=(), maxlen=None):
        if maxlen is not None:
            if not isinstance(maxlen, int):
                raise TypeError("an integer is required")
            if maxlen < 0:
                raise ValueError("maxlen must be non-negative")
        self._maxlen = maxlen
        self._front = []
        self._items = []
        self.extend(iterable)

    @property
    def maxlen(self):
        return self._maxlen

    def _flat(self):
        # Gathers every item into _items, in order, and returns that list.
        items = self._items
        if self._front:
            flat = self._front[::-1]
            flat += items
            self._front = []
            self._items = items = flat
        return items

    def append(self, x):
        self._items.append(x)
        maxlen = self._maxlen
        if maxlen is not None and len(self._front) + len(self._items) > maxlen:
            self.popleft()

    def appendleft(self, x):
        self._front.append(x)
        maxlen = self._maxlen
        if maxlen is not None and len(self._front) + len(self._items) > maxlen:
            self.pop()

    def extend(self, iterable):
        if iterable is self:
            iterable = list(iterable)
        if self._maxlen is None:
            self._items.extend(iterable)
            return
        for x in iterable:
            self.append(x)

    def extendleft(self, iterable):
        if iterable is self:
            iterable = list(iterable)
        if self._maxlen is None:
            self._front.extend(iterable)
            return
        for x in iterable:
            self.appendleft(x)

    def pop(self):
        items = self._items
        if items:
            return items.pop()
        front = self._front
        if not front:
            raise IndexError("pop from an empty deque")
        # The right part is empty: it takes the right half of the left part.
        half = (len(front) + 1) // 2
        items = front[:half]
        del front[:half]
        items.reverse()
        self._items = items
        return items.pop()

    def popleft(self):
        front = self._front
        if front:
            return front.pop()
        items = self._items
        if not items:
            raise IndexError("pop from an empty deque")
        # The left part is empty: it takes the left half of the right part.
        half = (len(items) + 1) // 2
        front = items[:half]
        del items[:half]
        front.reverse()
        self._front = front
        return front.pop()

    def clear(self):
        self._front = []
        self._items = []

    def copy(self):
        return deque(self._flat(), self._maxlen)

    __copy__ = copy

    def count(self, x):
        return self._flat().count(x)

    def index(self, x, *bounds):
        try:
            return self._flat().index(x, *bounds)
        except ValueError:
            raise ValueError("%r is not in deque" % (x,)) from None

    def insert(self, i, x):
        if self._maxlen is not None and len(self) >= self._maxlen:
            raise IndexError("deque already at its maximum size")
        self._flat().insert(i, x)

    def remove(self, value):
        try:
            self._flat().remove(value)
        except ValueError:
            raise ValueError("%r is not in deque" % (value,)) from None

    def reverse(self):
        self._front, self._items = self._items, self._front

    def rotate(self, n=1):
        size = len(self._front) + len(self._items)
        if size > 1:
            n %= size
            if not n:
                return
            if n * 2 <= size:
                # The last n items move to the left end.
                items = self._items
                if len(items) < n:
                    items = self._flat()
                moved = items[-n:]
                del items[-n:]
                moved.reverse()
                self._front += moved
            else:
                # The first size - n items move to the right end.
                n = size - n
                front = self._front
                if len(front) < n:
                    front = self._items[::-1]
                    front += self._front
                    self._front = front
                    self._items = []
                moved = front[-n:]
                del front[-n:]
                moved.reverse()
                self._items += moved

    def __len__(self):
        return len(self._front) + len(self._items)

    def __bool__(self):
        return len(self._items) > 0 or len(self._front) > 0

    def __iter__(self):
        return iter(self._front[::-1] + self._items)

    def __reversed__(self):
        return iter(self._items[::-1] + self._front)

    def __contains__(self, x):
        return x in self._flat()

    def _index(self, i):
        # The list and position that hold item i.
        if not isinstance(i, int):
            raise TypeError("sequence index must be integer, not '%s'" % type(i).__name__)
        front = self._front
        size = len(front) + len(self._items)
        if i < 0:
            i += size
        if not 0 <= i < size:
            raise IndexError("deque index out of range")
        if i < len(front):
            return front, len(front) - 1 - i
        return self._items, i - len(front)

    def __getitem__(self, i):
        items, i = self._index(i)
        return items[i]

    def __setitem__(self, i, x):
        items, i = self._index(i)
        items[i] = x

    def __delitem__(self, i):
        items, j = self._index(i)
        if j == len(items) - 1:
            # The first item (the end of the left part) or the last one.
            items.pop()
            return
        if items is self._front:
            j = len(items) - 1 - j
        else:
            j += len(self._front)
        del self._flat()[j]

    __eq__ = _deque_comparison(lambda a, b: a == b)
    __ne__ = _deque_comparison(lambda a, b: a != b)
    __lt__ = _deque_comparison(lambda a, b: a < b)
    __le__ = _deque_comparison(lambda a, b: a <= b)
    __gt__ = _deque_comparison(lambda a, b: a > b)
    __ge__ = _deque_comparison(lambda a, b: a >= b)

    def __add__(self, other):
        if not isinstance(other, deque):
            raise TypeError('can only concatenate deque (not "%s") to deque' % type(other).__name__)
        result = self.copy()
        result.extend(other)
        return result

    def __iadd__(self, other):
        self.extend(other)
        return self

    def __imul__(self, n):
        items = self._flat()
        items *= n
        if self._maxlen is not None and len(items) > self._maxlen:
            del items[:len(items) - self._maxlen]
        return self

    def __mul__(self, n):
        result = self.copy()
        result *= n
        return result

    __rmul__ = __mul__

    __hash__ = None

    def __repr__(self):
        if self._maxlen is None:
            return "deque(%r)" % (self._flat(),)
        return "deque(%r, maxlen=%d)" % (self._flat(), self._maxlen)
