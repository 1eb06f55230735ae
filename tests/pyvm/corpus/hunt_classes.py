#### dataclass_post_init_and_own_init
from dataclasses import dataclass, field
@dataclass
class Inv:
    qty: int
    unit: float
    def __post_init__(self):
        self.total = self.qty * self.unit
        print('post', self.qty)
i = Inv(3, 2.5); print(i, i.total)
@dataclass
class Scaled:
    x: int
    def __init__(self, v):
        self.x = v * 2
class Sub(Scaled):
    pass
print(Scaled(2), Sub(5))
@dataclass
class Child(Inv):
    extra: int = 0
c = Child(1, 2.0, 7); print(c, c.total)
#### dataclass_options
from dataclasses import dataclass, field, fields, replace, asdict
@dataclass(order=True, frozen=True)
class Pt:
    x: int
    y: int = 0
print(sorted([Pt(2), Pt(1, 5), Pt(1, 2)]), Pt(1) < Pt(1, 1), Pt(3) >= Pt(2, 9), hash(Pt(1, 2)) == hash(Pt(1, 2)))
try:
    Pt(1) < (1, 0)
except TypeError:
    print('TypeError')
@dataclass(repr=False, eq=False)
class Plain:
    a: int
print(Plain(1) == Plain(1), repr(Plain(1)).startswith('<'))
@dataclass
class Rec:
    name: str
    secret: str = field(default='x', repr=False)
    seen: int = field(default=0, compare=False)
    total: float = field(init=False, default=0.0)
    log: list = field(init=False, default_factory=list)
    def __post_init__(self):
        self.total = len(self.name)
r = Rec('abc', 'pw'); print(r, r.total, r.log, r == Rec('abc', 'pw', 5), r == Rec('abd', 'pw'))
print([(f.name, f.init, f.repr) for f in fields(Rec)], replace(r, name='zz'), asdict(r))
for bad in [lambda: Rec('a', total=1.0), lambda: Rec(), lambda: Rec('a', 'b', 1, 2)]:
    try:
        bad()
    except TypeError:
        print('TypeError')
@dataclass(unsafe_hash=True)
class H:
    a: int
print(hash(H(1)) == hash(H(1)), H(1) == H(1))
#### property_super_and_qualified_class_names
def f():
    class L: pass
    return L
print(f(), repr(f()()).split(' at ')[0], type(f()()).__name__)
class Outer:
    class Inner: pass
print(Outer.Inner, repr(Outer.Inner()).split(' at ')[0], Outer.Inner.__name__, Outer.Inner.__qualname__)
class A: pass
print(A, repr(A()).split(' at ')[0])
class PB:
    @property
    def v(self): return 1
    @v.setter
    def v(self, x): print('base set', x)
class PC(PB):
    @property
    def v(self): return super().v + 10
    @v.setter
    def v(self, x): print('sub set', x, __class__.__name__)
c = PC(); print(c.v); c.v = 3
#### class_corners
class P:
    def __init__(self, x): self.x = x
    def __eq__(self, o): return self.x == o.x
try: hash(P(1)); print('hashable')
except TypeError as e: print(e)
class Q(P):
    __hash__ = P.__hash__
print(P.__hash__ is None, Q.__hash__ is None)
o = P(3); print(vars(o), o.__dict__, getattr(o, 'x'), setattr(o, 'y', 4), o.__dict__, hasattr(o, 'y'), delattr(o, 'y'), hasattr(o, 'y'))
T = type('T', (P,), {'z': 5, 'get': lambda self: self.x * 2}); t = T(4); print(T.__name__, t.z, t.get(), isinstance(t, P), T.__bases__)
def deco(cls):
    cls.tagged = True
    return cls
@deco
class W: pass
print(W.tagged)
class Base:
    def __init__(self, a, **kw):
        super().__init__(**kw); self.a = a
class Mixin:
    def __init__(self, m=0, **kw):
        super().__init__(**kw); self.m = m
class Both(Base, Mixin):
    def __init__(self, **kw): super().__init__(**kw)
b = Both(a=1, m=2); print(b.a, b.m, [c.__name__ for c in Both.__mro__])
class S1:
    __slots__ = ('a',)
class S2(S1):
    __slots__ = ('b',)
s = S2(); s.a = 1; s.b = 2; print(s.a, s.b)
class PB:
    @property
    def v(self): return 1
class PC(PB):
    @property
    def v(self): return super().v + 10
print(PC().v)
class Len0:
    def __len__(self): return 0
class BoolT:
    def __bool__(self): return True
    def __len__(self): return 0
print(bool(Len0()), bool(BoolT()), not Len0(), 'yes' if Len0() else 'no')
class Counter:
    count = 0
    def __init__(self): type(self).count += 1
class Sub(Counter): pass
Counter(); Sub(); Sub(); print(Counter.count, Sub.count)
class Rep:
    def __init__(self): self.items = []
    def __repr__(self): return f'{self.__class__.__name__}({self.items!r})'
r = Rep(); r.items.append(r) if False else None; print(r, [r], {'k': r}, (r,))
print(isinstance(3, (int, float)), isinstance([], list), issubclass(Sub, (Counter,)), type(Sub()).__mro__[1].__name__, Sub.__qualname__, Sub.__module__)
class Outer:
    class Inner:
        def hi(self): return 'inner'
    def make(self): return self.Inner()
print(Outer().make().hi(), Outer.Inner.__qualname__, repr(Outer.Inner)[:30])
class Meta(type):
    def __repr__(cls): return f'<Meta {cls.__name__}>'
class UsesMeta(metaclass=Meta): pass
print(repr(UsesMeta), type(UsesMeta).__name__, isinstance(UsesMeta, type))
class Sing:
    _inst = None
    def __new__(cls, *a):
        if cls._inst is None: cls._inst = super().__new__(cls)
        return cls._inst
    def __init__(self, v): self.v = v
print(Sing(1) is Sing(2), Sing(3).v)
class IntLike(int):
    def __new__(cls, v): return super().__new__(cls, v * 2)
    def double(self): return self * 2
i = IntLike(5); print(i, i.double(), i + 1, type(i + 1).__name__, isinstance(i, int))
class MyList(list):
    def sum(self): return sum(self)
ml = MyList([1, 2, 3]); ml.append(4); print(ml, ml.sum(), len(ml), ml[1:], type(ml[1:]).__name__, MyList(x for x in 'ab'))
class MyDict(dict):
    def __missing__(self, k): return k.upper()
md = MyDict(a=1); print(md['a'], md['zz'], md.get('zz'), 'zz' in md, md)
class MyStr(str):
    def shout(self): return self.upper() + '!'
ms = MyStr('hi'); print(ms.shout(), ms + 'x', type(ms + 'x').__name__, ms == 'hi', len(ms), f'{ms:>4}')
#### dataclass_checks_kw_only_inheritance
from dataclasses import dataclass, field, asdict, fields, is_dataclass
try:
    @dataclass
    class Bad:
        a: int = 1
        b: int
except TypeError as e: print('TypeError', str(e)[:40])
try:
    @dataclass
    class Mut:
        a: list = []
except ValueError as e: print('ValueError', e)
@dataclass(frozen=True)
class F:
    a: int
    b: int = 0
    def __post_init__(self): object.__setattr__(self, 'b', self.a * 2)
print(F(3), F(3) == F(3), is_dataclass(F), is_dataclass(F(1)), is_dataclass(1))
@dataclass
class Inner:
    v: int
@dataclass
class OuterD:
    items: list
    inner: Inner
o = OuterD([Inner(1), Inner(2)], Inner(3)); print(asdict(o), o)
@dataclass
class KO:
    a: int
    b: int = field(default=2, kw_only=True)
    c: int = 5
print(KO(1), KO(1, 7, b=3))
@dataclass(kw_only=True)
class AllKO:
    x: int
    y: int = 0
print(AllKO(x=1))
try: AllKO(1)
except TypeError as e: print('TypeError')
@dataclass
class A1:
    x: int
@dataclass
class A2:
    x: int
print(A1(1) == A2(1), A1(1) == A1(1), A1(1) != A1(2))
@dataclass
class Base:
    x: int = 0
    y: int = 1
@dataclass
class Der(Base):
    x: int = 5
    z: int = 9
print(Der(), [f.name for f in fields(Der)], Der(1, 2, 3))

#### super_native_methods_at_a_warm_site
# super() reaching object's own methods from one site run many times, while the classes change:
# an __init__ replaced on a base takes over the site at once.
class A(object):
    def __init__(self):
        super(A, self).__init__()
        self.a = 1
    def same_hash(self):
        return super().__hash__() == object.__hash__(self)
class B(A):
    def __init__(self, x):
        super(B, self).__init__()
        self.x = x
    def __eq__(self, o):
        return super().__eq__(o)
class L(list):
    def __init__(self):
        super(L, self).__init__()
        super().append(3)
out = []
for i in range(12):
    b = B(i)
    out.append((b.x, b.a, b == b, b == 1, b.same_hash(), L()))
    if i == 4:
        A.extra = 5
    if i == 8:
        def init(self):
            self.a = 2
        A.__init__ = init
print(out)
