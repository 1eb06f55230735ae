#### enum_members_from_many_sites_follow_class_changes
from enum import Enum
class K(Enum):
    BIG = 1
    SMALL = 2
def big(): return K.BIG
def small(): return K.SMALL
def kinds(): return [K.BIG, K.SMALL, K.BIG]
out = []
for i in range(4):
    out.append((big(), small(), kinds()))
print(out[-1], all(o == out[0] for o in out))
class Tag:
    def __init__(self, n): self.n = n
    def __repr__(self): return "Tag(%d)" % self.n
class Holder:
    T = Tag(1)
def load(): return Holder.T
print([load() for _ in range(3)])
Holder.T = Tag(2)
print([load() for _ in range(3)])
# The value's class gains __get__: later loads call it.
Tag.__get__ = lambda self, inst, owner: ("got", self.n, owner.__name__)
print([load() for _ in range(3)])
del Tag.__get__
print([load() for _ in range(3)])
#### class_values_under_program_metaclasses
class Meta(type):
    pass
class Plain(metaclass=Meta):
    X = [1, 2]
    def f(self): return 3
class Mark:
    def __repr__(self): return "Mark"
Plain.M = Mark()
def read(): return Plain.X, Plain.M, Plain.f(Plain())
print([read() for _ in range(3)])
Plain.X = "changed"
print([read() for _ in range(3)])
# A metaclass property of the name answers first, and is called every time.
calls = []
class PropMeta(type):
    @property
    def X(cls):
        calls.append(1)
        return cls.__dict__["X"]
class P(metaclass=PropMeta):
    X = 5
def read_p(): return P.X
print([read_p() for _ in range(4)], len(calls))
# A metaclass __getattribute__ sees every load.
seen = []
class Spy(type):
    def __getattribute__(cls, name):
        seen.append(name)
        return type.__getattribute__(cls, name)
class S(metaclass=Spy):
    Y = 7
def read_s(): return S.Y
print([read_s() for _ in range(4)], seen.count("Y"))
# A name the metaclass binds later takes over.
def read_q(): return Plain.X
print([read_q() for _ in range(2)])
Meta.X = property(lambda cls: "meta")
print([read_q() for _ in range(2)])
#### plain_instance_equality_follows_class_changes
from enum import Enum
class K(Enum):
    A = 1
    B = 2
def eq(x, y): return x == y, x != y
print([eq(K.A, K.A), eq(K.A, K.B)] * 2)
class Node:
    pass
n, m = Node(), Node()
print([eq(n, n), eq(n, m)] * 2)
Node.__eq__ = lambda self, other: "eq"
print([eq(n, m)] * 2)
del Node.__eq__
Node.__ne__ = lambda self, other: "ne"
print([eq(n, m)] * 2)
class Sub(Node):
    def __eq__(self, other): return "sub"
print([eq(n, Sub()), eq(Sub(), n)] * 2)
print([n == 1, n != "x", K.A == 1] * 2)
#### list_concatenation
a, b = [1, 2], [3]
c = a + b
c.append(9)
print(c, a, b, [] + [], a + a)
class L(list):
    def __add__(self, other): return "L.add"
    def __radd__(self, other): return "L.radd"
print(L([1]) + [2], [2] + L([1]), [1] + list(L([5])))
d = a
d += b
print(d is a, a)
try:
    [1] + (2,)
except TypeError as e:
    print(e)
#### property_loads_follow_class_changes_at_one_site
class A:
    def __init__(self, v): self.v = v
    @property
    def p(self): return self.v + 1
    @property
    def raw(self): return A.__dict__['raw']
    @property
    def chain(self): return self.v + (self.nxt.chain if self.nxt is not None else 0)
class B(A):
    @property
    def p(self): return "b%d" % self.v
class H(A):
    @property
    def p(self): raise AttributeError("gone")
    def __getattr__(self, name): return ("hook", name)
def read(o): return o.p
objs = [A(1), B(2), H(3), A(4)]
print([read(o) for o in objs for _ in range(2)])
objs[0].__dict__['p'] = "shadow"
print([read(o) for o in objs])
A.p = 10
print([read(o) for o in objs])
A.p = property(lambda self: [self.v])
print([read(o) for o in objs])
del B.p
print([read(o) for o in objs])
a = A(5)
print([type(a.raw).__name__ for _ in range(3)], a.raw is A.__dict__['raw'])
a.nxt = A(6); a.nxt.nxt = A(7); a.nxt.nxt.nxt = None
print([a.chain for _ in range(3)])
#### sites_over_several_classes_follow_changes_while_warm
class A:
    def __init__(self, v): self.v = v
    def f(self): return self.v + 1
class B(A):
    def f(self): return self.v * 2
class C:
    __slots__ = ('v',)
    def __init__(self, v): self.v = v
    def f(self): return self.v - 3
class D:
    def __init__(self, v): self._v = v
    @property
    def v(self): return self._v + 100
    def f(self): return 7
objs = [A(1), B(2), C(3), D(4), A(5), B(6)]
def rounds(n):
    got = []
    for i in range(n):
        o = objs[i % len(objs)]
        got.append((o.f(), o.v))
    return got
print(rounds(30)[-6:])
objs[0].extra = 9          # another shape for one instance
objs[1].f = lambda: 1000   # an instance shadows its class's method
print(rounds(30)[-6:])
A.f = lambda self: -self.v
print(rounds(30)[-6:])
del objs[1].f
B.v = 50                   # a class value under an instance's own attribute
del objs[0].extra
print(rounds(30)[-6:])
