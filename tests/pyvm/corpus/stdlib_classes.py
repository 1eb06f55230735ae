# Classes of the small standard-library modules: enumerations, defaultdict, data classes and
# qualified names. Each block from a "#### name" line to the next is one program, run in the
# machine and in the host's python3; standard output and status must agree.

#### enum_class_iteration_len_lookup
from enum import Enum
class Color(Enum):
    RED = 1
    GREEN = 'g'
    def describe(self): return self.name.lower()
class Other(Enum):
    RED = 1
print(list(Color), [c.describe() for c in Color])
for c in Color: print(c, c.value)
print(len(Color), Color['RED'], Color(1), Color('g'), Color.RED in Color, Other.RED in Color, Color['GREEN'] is Color.GREEN)
print(sorted(c.name for c in Color), dict((c.name, c.value) for c in Color), bool(Color))
for key in ('BLUE', 'describe', 1):
    try:
        Color[key]
    except KeyError as e:
        print("KeyError", e)
try:
    Color(3)
except ValueError as e:
    print("ValueError", e)
class Empty: pass
try:
    len(Empty)
except TypeError as e:
    print("TypeError", e)

#### defaultdict_repr
from collections import defaultdict
d = defaultdict(list)
print(repr(d), d, str(defaultdict(int)))
d['a'].append(1)
d['b']
print(d, [d])

#### dataclass_inherits_base_fields
from dataclasses import dataclass, field, asdict, fields
@dataclass
class A:
    x: int
    y: int = 2
    tags: list = field(default_factory=list)
@dataclass
class B(A):
    z: int = 3
    y: int = 7
class Plain(B):
    pass
@dataclass
class C(Plain):
    w: str = "w"
print(B(1), B(1, 5, [1], 6), B(x=0, z=9), asdict(B(4)))
print(C(1), C(1, w="q") == C(1, w="q"), B.__match_args__, C.__match_args__)
print(Plain(2))

#### dataclass_class_variables_are_not_fields
import typing
from dataclasses import dataclass, field, asdict, astuple, fields
from typing import ClassVar, List
@dataclass
class Item:
    name: str
    kind: ClassVar[str] = "item"
    count: typing.ClassVar[int] = 0
    registry: ClassVar[List[str]] = []
    limit: ClassVar
    price: float = 1.0
    def __post_init__(self):
        Item.count += 1
        Item.registry.append(self.name)
@dataclass(order=True)
class Sub(Item):
    extra: int = 0
    tag: ClassVar[str] = "sub"
a, b = Item("a"), Sub("b", 2.0, 3)
print(a, b, a == Item("a"), [f.name for f in fields(Sub)], asdict(a), astuple(b))
print(Item.kind, Item.count, Item.registry, Sub.tag, b.kind, hasattr(Item, "limit"), Sub("x") < Sub("y"))
try:
    Item("c", 1.0, 5)
except TypeError as e:
    print("TypeError")

#### qualified_names
from dataclasses import dataclass
class Outer:
    @dataclass
    class Inner:
        x: int
        def im(self): pass
    def m(self):
        def local(): pass
        class K: pass
        return local, K
    @staticmethod
    def s(): pass
    @classmethod
    def c(cls): pass
    f = lambda self: 0
def f():
    def g():
        def h(): pass
        return h
    class L:
        def lm(self): pass
    return g, L
print(Outer.Inner(1), repr(Outer.Inner(2)), Outer.Inner.__qualname__, Outer.Inner.__name__, Outer.m.__qualname__)
print(Outer.Inner.im.__qualname__, Outer.s.__qualname__, Outer.c.__qualname__, Outer.f.__qualname__)
local, K = Outer().m()
print(local.__qualname__, K.__qualname__, K.__name__, Outer().m.__qualname__)
g, L = f()
print(g.__qualname__, g().__qualname__, L.__qualname__, L.lm.__qualname__, f.__qualname__, (lambda: 0).__qualname__)
print(Outer.__qualname__, '__qualname__' in Outer.__dict__, type('T', (), {}).__qualname__)
class Renamed:
    __qualname__ = "Other.Name"
    def m(self): pass
print(Renamed.__qualname__, Renamed.__name__)
print(Outer().m.__name__, Outer.c.__name__)

#### dataclass_repr_of_cycles
from dataclasses import dataclass, field
from typing import Optional
@dataclass
class Node:
    name: str
    parent: Optional["Node"] = None
    children: list = field(default_factory=list)
root = Node("root")
kid = Node("kid", root)
root.children.append(kid)
print(root)
print(kid)
print([root, root], {"k": kid})
@dataclass
class Pair:
    left: object = None
    right: object = None
p = Pair()
p.left = p
p.right = Pair(p, [p])
print(p, repr(p.right))
@dataclass
class Holder:
    item: object
    tail: object = None
class Loud:
    def __repr__(self):
        raise RuntimeError("loud")
# A repr that fails leaves the instance free to be shown again.
h = Holder(Loud())
try:
    repr(h)
except RuntimeError as e:
    print("RuntimeError", e)
h.item = h
print(h)
