# The modules for objects and classes: abc, collections.abc, copy, copyreg, contextlib and
# types. Each block from a "#### name" line to the next is one program, run in the machine and in
# the host's python3; standard output and status must agree. The abstract-class instantiation
# message follows the newer reference wording and is tested in numeric_modules_test.cpp.

#### abc_classes
from abc import ABC, ABCMeta, abstractmethod, get_cache_token, update_abstractmethods
class Base(ABC):
    @abstractmethod
    def run(self): ...
    @abstractmethod
    def stop(self): ...
    def both(self):
        return self.run(), self.stop()
class Half(Base):
    def run(self): return 1
class Full(Half):
    def stop(self): return 2
for c in (Base, Half, Full):
    try:
        print(c().both())
    except TypeError:
        print("TypeError", sorted(c.__abstractmethods__))
print(Full.__abstractmethods__ == frozenset(), isinstance(Full(), Base), issubclass(Full, Half))
class Reg(ABC):
    pass
t0 = get_cache_token()
print(Reg.register(int) is int, get_cache_token() != t0, isinstance(3, Reg), issubclass(int, Reg), isinstance("x", Reg), issubclass(bool, Reg))
@Reg.register
class Other:
    pass
print(isinstance(Other(), Reg), Reg in Other.__mro__)
class P(ABC):
    @property
    @abstractmethod
    def v(self): ...
class PV(P):
    @property
    def v(self): return 5
print(PV().v)
try:
    P()
except TypeError:
    print("TypeError")
class Hook(ABC):
    @classmethod
    def __subclasshook__(cls, C):
        return hasattr(C, "quack") or NotImplemented
class Duck:
    def quack(self): pass
print(isinstance(Duck(), Hook), isinstance(1, Hook), type(Base) is ABCMeta)
class Late(ABC):
    @abstractmethod
    def f(self): ...
Late.f = lambda self: 1
update_abstractmethods(Late)
print(Late().f())
class Meta2(ABCMeta):
    pass
class WithMeta(metaclass=Meta2):
    @abstractmethod
    def g(self): ...
try:
    WithMeta()
except TypeError:
    print("TypeError")

#### collections_abc_checks
from collections.abc import (Iterable, Iterator, Generator, Sized, Container, Collection, Hashable, Callable, Sequence, MutableSequence,
                             Mapping, MutableMapping, Set, MutableSet, Reversible, KeysView, ItemsView, ValuesView)
import collections.abc
def gen():
    yield 1
checks = [([], Iterable), (3, Iterable), (iter([]), Iterator), (gen(), Generator), ("x", Sized), ({}, Container), ({}, Mapping), ([], MutableSequence),
          ((), Sequence), ((), MutableSequence), ("s", Sequence), (range(3), Sequence), (set(), MutableSet), (frozenset(), Set), (frozenset(), MutableSet),
          ({}, MutableMapping), ([], Hashable), (1, Hashable), (len, Callable), (lambda: 0, Callable), (1, Callable), ([], Reversible), ({}.keys(), KeysView),
          ({}.items(), ItemsView), ({}.values(), ValuesView), (b"", Sequence), (bytearray(), MutableSequence), ({}, Collection)]
print([isinstance(v, cls) for v, cls in checks])
print(issubclass(list, collections.abc.Sequence), issubclass(dict, Iterable), issubclass(int, Sized))
class M(Mapping):
    def __init__(self, d): self.d = d
    def __getitem__(self, k): return self.d[k]
    def __iter__(self): return iter(self.d)
    def __len__(self): return len(self.d)
m = M({"a": 1, "b": 2})
print(m.get("a"), m.get("z", 0), "b" in m, "z" in m, list(m.keys()), list(m.items()), list(m.values()), m == {"a": 1, "b": 2}, len(m), dict(m))
class MM(MutableMapping):
    def __init__(self): self.d = {}
    def __getitem__(self, k): return self.d[k]
    def __setitem__(self, k, v): self.d[k] = v
    def __delitem__(self, k): del self.d[k]
    def __iter__(self): return iter(self.d)
    def __len__(self): return len(self.d)
mm = MM(); mm.update({"x": 1}, y=2); mm.setdefault("z", 3); print(mm.pop("x"), mm.popitem(), dict(mm), mm.pop("q", None))
class S(Sequence):
    def __getitem__(self, i): return [1, 2, 3, 2][i]
    def __len__(self): return 4
s = S(); print(list(s), 2 in s, s.index(3), list(reversed(s)), s.count(2), isinstance(s, Reversible))
class L(MutableSequence):
    def __init__(self): self.x = []
    def __getitem__(self, i): return self.x[i]
    def __setitem__(self, i, v): self.x[i] = v
    def __delitem__(self, i): del self.x[i]
    def __len__(self): return len(self.x)
    def insert(self, i, v): self.x.insert(i, v)
lst = L(); lst.append(1); lst.extend([2, 3]); lst += [4]; lst.reverse(); print(lst.x, lst.pop(), lst.x); lst.remove(3); print(lst.x)
class FS(Set):
    def __init__(self, it): self.items = list(dict.fromkeys(it))
    def __contains__(self, x): return x in self.items
    def __iter__(self): return iter(self.items)
    def __len__(self): return len(self.items)
a, b = FS([1, 2, 3]), FS([2, 3, 4])
print(sorted(a & b), sorted(a | b), sorted(a - b), sorted(a ^ b), a <= FS([1, 2, 3, 4]), a == FS([3, 2, 1]), a.isdisjoint(FS([9])))
try:
    Sequence()
except TypeError:
    print("TypeError")

#### copy_shallow_and_deep
import copy, copyreg
a = [1, [2, 3], {"k": (4, [5])}]
a.append(a)
b = copy.deepcopy(a)
print(b[0], b[1], b[2], b[3] is b, b[1] is not a[1], b[2]["k"][1] is not a[2]["k"][1], b[2]["k"] is not a[2]["k"])
d = {"x": [1]}; d["self"] = d; e = copy.deepcopy(d); print(e["self"] is e, e["x"] is not d["x"], e["x"] == d["x"])
shared = [1]; pair = [shared, shared]; cp = copy.deepcopy(pair); print(cp[0] is cp[1], cp[0] is not shared)
t = (1, 2, "x"); print(copy.deepcopy(t) is t, copy.copy(t) is t, copy.deepcopy((1, [2]))[1] is not None)
class P:
    def __init__(self): self.v = [1, 2]
p = P(); q = copy.copy(p); r = copy.deepcopy(p); print(q.v is p.v, r.v is not p.v, r.v, type(r).__name__)
class Sl:
    __slots__ = ("a", "b")
s = Sl(); s.a = [1]; u = copy.deepcopy(s); print(u.a, u.a is not s.a, hasattr(u, "b"))
class Custom:
    def __init__(self, n): self.n = n
    def __copy__(self): return Custom(self.n + 100)
    def __deepcopy__(self, memo): return Custom(self.n + 200)
print(copy.copy(Custom(1)).n, copy.deepcopy(Custom(1)).n, copy.deepcopy([Custom(2)])[0].n)
class St:
    def __init__(self): self.x = 1
    def __getstate__(self): return {"x": self.x * 10}
    def __setstate__(self, state): self.x = state["x"] + 1
print(copy.copy(St()).x, copy.deepcopy(St()).x)
print(copy.copy([1, 2]), copy.copy({1: 2}), copy.copy({3}), copy.copy(bytearray(b"ab")), copy.deepcopy({1: {2: 3}}), copy.copy(len) is len, copy.deepcopy(int) is int)
l = [1, [2]]; c = copy.copy(l); print(c == l, c is not l, c[1] is l[1])
class R:
    def __init__(self, a): self.a = a
def reduce_r(obj): return (R, (obj.a * 2,))
copyreg.pickle(R, reduce_r)
print(copy.copy(R(4)).a, copy.deepcopy(R(5)).a, R in copyreg.dispatch_table)

#### copy_keeps_default_factory
import copy, collections
d = collections.defaultdict(list)
d["a"].append(1)
for c in (copy.copy(d), copy.deepcopy(d), d.copy()):
    c["new"].append(2)
    print(repr(c), c["a"] is d["a"], "new" in d)
big = collections.defaultdict(int)
for i in range(20): big[i] = i
for c in (copy.copy(big), copy.deepcopy(big), copy.deepcopy({"k": big})["k"]):
    c[-1] += 5
    print(len(c), c[-1], c[19], -1 in big)
plain = {i: [i] for i in range(12)}
for c in (copy.copy(plain), copy.deepcopy(plain)):
    print(type(c).__name__, c == plain, c[3] is plain[3])
    try:
        c[-1]
    except KeyError as e:
        print("KeyError", e)

#### copy_long_containers_and_memo
import copy
ints = list(range(20))
mixed = list(range(12)) + [[1], (2, [3])]
nested = [ints] * 12
loop = list(range(10)); loop.append(loop)
for value in (ints, mixed, nested, loop):
    c = copy.deepcopy(value)
    print(c == value if value is not loop else c[:10] == value[:10], c is not value,
          [c[i] is value[i] for i in range(len(c))].count(True))
c = copy.deepcopy(nested); print(all(x is c[0] for x in c), c[0] is not ints)
c = copy.deepcopy(loop); print(c[10] is c, c is not loop)
flat = {str(i): i for i in range(10)}
deep = dict(flat, box=[1])
for value in (flat, deep, {i: "v" for i in range(12)}, {(1, 2): 1, **flat}):
    c = copy.deepcopy(value)
    print(c == value, c is not value, list(c) == list(value))
print(copy.deepcopy(deep)["box"] is not deep["box"])
memo = {}
first = copy.deepcopy(mixed, memo)
again = copy.deepcopy(mixed, memo)
print(again is first, first[12] is memo[id(mixed[12])], id(memo) in memo, mixed in memo[id(memo)])
class Base:
    __slots__ = ("a",)
class Child(Base):
    __slots__ = ("b", "__dict__")
class Reduced:
    def __init__(self):
        self.box = [1]
        self.alias = self.box
    def __reduce__(self):
        return (Reduced, (), self.__dict__)
    def __setstate__(self, state):
        self.__dict__.update(state)
r = Reduced()
pair = copy.deepcopy([r, r.box])
print(pair[0].box == [1], pair[0].box is not r.box, pair[0].alias is pair[0].box, pair[1] is pair[0].box,
      vars(pair[0]) is not vars(r), type(vars(pair[0])) is type(vars(r)))
for make in (Base, Child, Child):
    o = make(); o.a = [1]
    if make is Child:
        o.b = [2]; o.extra = [3]
    c = copy.deepcopy(o)
    print(type(c).__name__, c.a, c.a is not o.a, getattr(c, "b", None), getattr(c, "extra", None), copy.copy(o).a is o.a)

#### contextlib_managers
import contextlib
@contextlib.contextmanager
def cm(x):
    print("enter", x)
    try:
        yield x * 2
    finally:
        print("exit", x)
with cm(1) as v:
    print("body", v)
try:
    with cm(2):
        raise KeyError("k")
except KeyError as e:
    print("caught", e)
@contextlib.contextmanager
def swallow():
    try:
        yield
    except ValueError:
        print("swallowed")
with swallow():
    raise ValueError
print("after swallow")
with contextlib.suppress(ZeroDivisionError, KeyError):
    1 / 0
print("after suppress")
with contextlib.ExitStack() as st:
    st.callback(print, "cb1")
    print(st.enter_context(cm(3)))
    st.callback(print, "cb2")
    print("in stack")
with contextlib.ExitStack() as st:
    st.callback(print, "never")
    moved = st.pop_all()
moved.close()
def exit_swallows(*exc):
    print("push saw", exc[0].__name__ if exc[0] else None)
    return True
with contextlib.ExitStack() as st:
    st.push(exit_swallows)
    raise RuntimeError("x")
print("after stack")
with contextlib.nullcontext(5) as n:
    print(n)
class Cl:
    def close(self): print("closed")
with contextlib.closing(Cl()) as c:
    print(type(c).__name__)
@cm(7)
def decorated():
    print("decorated body")
decorated()
class Mine(contextlib.AbstractContextManager):
    def __exit__(self, *a): print("mine exit")
with Mine() as m:
    print(type(m).__name__)
print(isinstance(open, contextlib.AbstractContextManager), issubclass(Cl, contextlib.AbstractContextManager))
class D(contextlib.ContextDecorator):
    def __enter__(self): print("D in"); return self
    def __exit__(self, *a): print("D out")
@D()
def h(): print("h")
h()
@contextlib.contextmanager
def noyield():
    if False:
        yield
try:
    with noyield():
        pass
except RuntimeError as e:
    print(e)

#### types_names
import types, sys
ns = types.SimpleNamespace(a=1, b="x")
ns.c = [2]
print(ns, ns.a, ns == types.SimpleNamespace(a=1, b="x", c=[2]), types.SimpleNamespace())
print(types.FunctionType is type(lambda: 0), types.LambdaType is types.FunctionType, isinstance(sys, types.ModuleType), types.NoneType is type(None))
def g():
    yield
print(isinstance(g(), types.GeneratorType), types.EllipsisType is type(...), types.NotImplementedType is type(NotImplemented))
class K:
    def m(self): return 1
bound = types.MethodType(lambda self, x: (type(self).__name__, x), K())
print(bound(2), bound.__self__.m())
C = types.new_class("C", (K,), {}, lambda ns: ns.update({"z": 3}))
print(C.z, C().m(), C.__name__, C.__bases__ == (K,))
meta, ns2, kw = types.prepare_class("D", (K,))
print(meta is type, ns2, kw, types.resolve_bases((K,)) == (K,))

#### copy_library_types
import copy, enum
from dataclasses import dataclass, field
from collections import namedtuple, defaultdict, Counter, deque
@dataclass
class P:
    x: int
    tags: list = field(default_factory=list)
p = P(1, ["a"]); q = copy.deepcopy(p); print(q, q.tags is not p.tags, q == p)
NT = namedtuple("NT", "a b"); n = NT(1, [2]); m = copy.deepcopy(n); print(m, type(m).__name__, m.b is not n.b, copy.copy(n) is n)
c = Counter("aab"); print(copy.copy(c), copy.deepcopy(c) == c)
dq = deque([1, [2]]); dq2 = copy.deepcopy(dq); print(dq2, dq2[1] is not dq[1], type(dq2).__name__)
class Color(enum.Enum):
    RED = 1
print(copy.copy(Color.RED) is Color.RED, copy.deepcopy(Color.RED) is Color.RED)
import functools
f = functools.partial(max, 1); print(copy.copy(f)(5), copy.deepcopy([f])[0](0))
s = frozenset([1, 2]); print(copy.deepcopy(s) == s, copy.copy(range(3)) == range(3))
# values whose class needs constructor arguments, and compiled patterns (copied as themselves)
import datetime, re
utc, tz = datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=-3), "BRT")
class Day(datetime.date):
    pass
for v in (datetime.date(2024, 2, 29), datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=tz), datetime.datetime(2021, 11, 7, 1, 30, fold=1),
          datetime.time(1, 2, 3, tzinfo=utc), datetime.timedelta(days=-1, microseconds=7), tz, utc, Day(2020, 5, 17),
          {"when": [datetime.datetime(2024, 1, 1, tzinfo=utc)]}):
    for f in (copy.copy, copy.deepcopy):
        c = f(v)
        print(f.__name__, repr(c), c == v, type(c).__name__, getattr(c, "fold", None))
pat = re.compile(r"(\d+)-(\w)"); m = pat.search("x 12-a")
print(copy.copy(pat) is pat, copy.deepcopy([pat])[0] is pat, copy.copy(m) is m, copy.deepcopy(m).group(2))
