// Attribute sites that see instances of several classes, and loads from classes: instance
// attributes at different depths of the MRO, methods of subclasses, stores over held attributes,
// class constants and static methods read through the class, an initialiser shared by several
// classes adding their attributes, a class attribute changed while the loops run, an instance
// attribute that comes to shadow a method, a __getattr__ class and instances whose storage
// became a dictionary; one site meeting instances, a native module and a list in turn. The
// results are the host's python3's; the charges, memory peaks, collections and stop points are
// those each site's own lookups give.
#include <gtest/gtest.h>

#include "program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kPolymorphic = R"PY(class Base:
    LIMIT = 7
    def __init__(self, v):
        self.v = v
        self.n = 0
    def step(self):
        self.n = self.n + self.v
        return self.n
    @staticmethod
    def twice(x):
        return 2 * x
    @classmethod
    def make(cls, v):
        return cls(v)
class Left(Base):
    def step(self):
        self.n = self.n - self.v
        return self.n
class Right(Base):
    pass
class Deep(Right):
    def extra(self):
        return self.v * 3
class Lazy:
    def __init__(self, v):
        self.v = v
        self.n = 0
    def __getattr__(self, name):
        return 100
    def step(self):
        self.n += 1
        return self.n
class Many(Base):
    pass
objs = [Base(1), Left(2), Right(3), Deep(4), Lazy(5), Many.make(6)]
for k in range(30):
    setattr(objs[5], 'a%d' % k, k)
total = 0
for i in range(400):
    for o in objs:
        total += o.step() + o.v + o.n
        o.v = o.v + 1
        total += Base.LIMIT + Base.twice(i) + Right.twice(1)
        if type(o) is Deep:
            total += o.extra()
        if type(o) is Lazy:
            total += o.missing
    if i == 150:
        Base.LIMIT = 9
    if i == 250:
        objs[2].step = lambda: 1000
    if i == 300:
        del objs[2].step
print(total, [o.n for o in objs], Base.LIMIT)
)PY";

// One loop's sites meeting two to seven classes in turn, the rows of entries they keep for them
// outliving a base's method replaced, a data descriptor put on a subclass and taken away, a
// property replaced, instances of one class in other shapes, an instance's own callable
// shadowing a method and an instance whose storage became a dictionary.
constexpr const char* kRotating = R"PY(class Base:
    def __init__(self, v):
        self.v = v
        self.w = v * 2
    def get(self):
        return self.v
    def twice(self):
        return self.w
class A(Base):
    def get(self):
        return self.v + 1
class B(Base):
    pass
class C(Base):
    def __init__(self, v):
        self.extra = 0
        super().__init__(v)
class D(B):
    def twice(self):
        return -self.w
class E(A):
    pass
class Desc:
    def __get__(self, obj, owner):
        return 100
    def __set__(self, obj, value):
        pass
class P(Base):
    @property
    def get(self):
        return lambda: 7
def run(objs, rounds):
    total = 0
    for r in range(rounds):
        for o in objs:
            total += o.get() + o.twice() + o.v
            o.w = o.w + 1
    return total
objs = [A(1), B(2), C(3), D(4)]
out = [run(objs[:2], 30), run(objs[:3], 30), run(objs, 30)]
objs += [E(5), Base(6)]
out.append(run(objs, 30))
Base.twice = lambda self: self.w * 3
out.append(run(objs, 20))
B.v = Desc()
out.append(run(objs, 20))
del B.v
out.append(run(objs, 20))
objs.append(P(9))
out.append(run(objs, 20))
P.get = property(lambda self: (lambda: 8))
out.append(run(objs, 20))
c2 = C(10)
del c2.extra
c3 = C(11)
c3.more = 1
objs[:0] = [c2, c3]
out.append(run(objs, 20))
objs[1].get = lambda: 40
out.append(run(objs, 20))
del objs[1].get
big = B(1)
for i in range(40):
    setattr(big, 'a%d' % i, i)
objs.append(big)
out.append(run(objs, 20))
print(out)
)PY";

// One attribute site meeting instances, a native module and a list in turn, each read from the
// site's entry of its own kind (an instance's attribute, the module's value, the list's bound
// method), and a class of __slots__ values that no such entry takes.
constexpr const char* kSiteKinds = R"PY(import math
class A:
    def __init__(self, v):
        self.pi = v
        self.append = v
class B:
    __slots__ = ('pi',)
    def __init__(self, v):
        self.pi = v
def read(o):
    return o.pi
def bound(o):
    return o.append
xs = []
t = 0
for i in range(300):
    for o in (A(i), math, B(i), A(-i), math):
        t += int(read(o))
    for o in (xs, A(i), xs, [i]):
        g = bound(o)
        t += 1 if callable(g) else g
    bound(xs)(i)
print(t, len(xs), read(math) == math.pi)
)PY";

// Each program's charges, memory peaks and collections: with room, under limits that stop the
// run inside the loops, and with memory limits that make it collect.
constexpr RecordedCharges kPolymorphicCharges[] = {
    {50'000'000, 8 << 20, 0, 267657, 184473, 0, 0}, {40'001, 8 << 20, 137, 38719, 85353, 0, 0},
    {90'002, 8 << 20, 137, 88720, 106481, 0, 0},     {140'003, 8 << 20, 137, 138721, 127481, 0, 0},
    {190'004, 8 << 20, 137, 188722, 148993, 0, 0},   {240'005, 8 << 20, 137, 238723, 170217, 0, 0},
    {50'000'000, 120'000, 0, 269257, 119993, 2, 2},  {50'000'000, 90'000, 0, 269460, 89993, 5, 5},
};
constexpr RecordedCharges kRotatingCharges[] = {
    {50'000'000, 8 << 20, 0, 81019, 189762, 0, 0}, {10'007, 8 << 20, 137, 8556, 94844, 0, 0},
    {30'011, 8 << 20, 137, 28560, 108604, 0, 0},    {50'021, 8 << 20, 137, 48570, 140516, 0, 0},
    {70'003, 8 << 20, 137, 68552, 170636, 0, 0},    {50'000'000, 150'000, 0, 81965, 149988, 1, 1},
    {50'000'000, 110'000, 0, 82549, 109964, 4, 4},
};
constexpr RecordedCharges kSiteKindsCharges[] = {
    {50'000'000, 8 << 20, 0, 92426, 525631, 1, 0}, {20'011, 8 << 20, 137, 19519, 204087, 0, 0},
    {50'021, 8 << 20, 137, 49529, 485959, 0, 0},    {80'003, 8 << 20, 137, 79511, 525631, 1, 0},
    {50'000'000, 300'000, 0, 96151, 299931, 3, 2}, {50'000'000, 200'000, 0, 97832, 199951, 5, 5},
};

// Property loads at warmed sites: a getter of a base class and one overridden in a subclass, a
// setter between loads, a getter's AttributeError with and without __getattr__, a getter's other
// error caught at the load, the property replaced on the class and then a plain value.
constexpr const char* kProperties = R"PY(class Cell:
    def __init__(self, v):
        self._v = v
    @property
    def v(self):
        return self._v + 1
    @v.setter
    def v(self, x):
        self._v = x
    @property
    def gone(self):
        raise AttributeError('gone')
    @property
    def ratio(self):
        return 10 // self._v
class Neg(Cell):
    @property
    def v(self):
        return -self._v
class Soft(Cell):
    def __getattr__(self, name):
        return len(name)
cells = [Cell(1), Neg(2), Soft(3)]
total = 0
caught = 0
for i in range(300):
    for c in cells:
        total += c.v
        try:
            total += c.gone
        except AttributeError:
            caught += 1
        try:
            total += c.ratio
        except ZeroDivisionError:
            caught += 100
    cells[0].v = i % 3
    if i == 200:
        Cell.v = property(lambda self: 5, lambda self, x: None)
    if i == 250:
        Cell.v = 7
print(total, caught)
)PY";
constexpr RecordedCharges kPropertiesCharges[] = {
    {50'000'000, 8 << 20, 0, 60369, 227453, 0, 0}, {15'001, 8 << 20, 137, 14070, 78525, 0, 0},
    {30'002, 8 << 20, 137, 29071, 126877, 0, 0},    {45'003, 8 << 20, 137, 44072, 175445, 0, 0},
    {58'004, 8 << 20, 137, 57073, 216797, 0, 0},    {50'000'000, 150'000, 0, 62418, 149997, 1, 1},
    {50'000'000, 110'000, 0, 63048, 109989, 2, 2},
};

// Getters run in their caller's loop: a chain of getters each reading the next one's (nested
// deeper than the loop keeps callers), a getter's recursion to the limit, an AttributeError from
// a getter handed to __getattr__ and __getattr__'s own other error, getters that are no plain
// function (a builtin, a callable instance, a function with a default, a caching descriptor), the
// property replaced on the class while the sites are warm, a getter that allocates (memory stops
// and collections inside it) and property loads in a generator.
constexpr const char* kEnteredGetters = R"PY(class Cached:
    def __init__(self, f):
        self.f = f
    def __get__(self, obj, cls):
        v = obj.__dict__[self.f.__name__] = self.f(obj)
        return v
class Node:
    def __init__(self, v, nxt):
        self._v = v
        self.nxt = nxt
    @property
    def v(self):
        return self._v
    @property
    def total(self):
        n = self.nxt
        return self.v if n is None else self.v + n.total
    @property
    def made(self):
        return [self._v] * 40
    @property
    def down(self):
        return self.down
class Soft(Node):
    @property
    def v(self):
        raise AttributeError('v')
    def __getattr__(self, name):
        if name == 'v':
            return 3
        raise KeyError(name)
    @property
    def odd(self):
        raise AttributeError('odd')
class Kinds:
    size = property(len)
    def __len__(self):
        return 4
    class Twice:
        def __call__(self, obj):
            return 8
    called = property(Twice())
    def _plus(self, extra=5):
        return extra
    plus = property(_plus)
    @Cached
    def once(self):
        return 100
def walk(node, n):
    for i in range(n):
        yield node.v + node.total
head = None
for k in range(8):
    head = Node(k, head)
soft = Soft(5, head)
kinds = Kinds()
t = 0
keep = []
for i in range(150):
    t += head.total + soft.total + kinds.size + kinds.called + kinds.plus + kinds.once
    keep.append(head.made)
    if len(keep) > 20:
        keep = []
    if i % 50 == 0:
        try:
            head.down
        except RecursionError:
            t += 1
        try:
            soft.odd
        except KeyError:
            t += 2
    if i == 100:
        Node.v = property(lambda self: -self._v)
for x in walk(soft, 100):
    t += x
print(t, len(keep))
)PY";
constexpr RecordedCharges kEnteredGettersCharges[] = {
    {50'000'000, 8 << 20, 0, 95597, 332606, 0, 0},   {15'001, 8 << 20, 137, 13223, 98462, 0, 0},
    {40'003, 8 << 20, 137, 38225, 175710, 0, 0},     {77'777, 8 << 20, 137, 75999, 288062, 0, 0},
    {92'005, 8 << 20, 137, 90227, 320318, 0, 0},     {50'000'000, 300'000, 0, 96291, 264270, 1, 0},
    {50'000'000, 200'000, 137, 46352, 199998, 0, 0}, {50'000'000, 120'000, 137, 33616, 119822, 1, 1},
};

// Class values read through instances at warmed sites: an int, a str and a tuple, for instances
// with and without attributes of their own, of a subclass, of __slots__ and of a dictionary
// store, and at a site meeting two classes; then the name set on an instance and deleted again,
// the class's value reassigned and deleted (the base's answers), a property put over it on the
// class (it wins over the instance's own), __getattribute__ and __getattr__ added and taken away,
// a metaclass attribute, and callables held by the class called as methods.
constexpr const char* kClassValues = R"PY(class Base:
    K = 1
    S = "s"
    T = (1, 2)
    def __init__(self):
        self.a = 0
    def k(self):
        return self.K + len(self.S) + self.T[1]
class Sub(Base):
    pass
class Bare:
    K = 7
    S = ""
    T = (0, 0)
    k = Base.k
class Slotted:
    __slots__ = ("a",)
    K = 3
    S = "ss"
    T = (5, 6)
    k = Base.k
def loop(objs, n):
    t = 0
    for i in range(n):
        t += objs[i % len(objs)].k()
    return t
big = Base()
for j in range(40):
    setattr(big, "a%d" % j, j)
sl = Slotted()
sl.a = 1
r = [loop([Base()], 60), loop([Sub()], 60), loop([Bare()], 60), loop([sl], 60), loop([big], 60),
     loop([Base(), Bare()], 60), loop([Base(), Sub(), Bare(), sl], 61)]
x = Base()
for i in range(8):
    if i == 3:
        x.K = 100
    if i == 5:
        del x.K
    r.append(x.k())
class Mid(Base):
    K = 2
m = Mid()
for i in range(10):
    if i == 3:
        Mid.K = 3
    if i == 5:
        del Mid.K
    if i == 7:
        Base.K = 9
    r.append(m.k())
Base.K = 1
class DD:
    V = 5
    def v(self):
        return self.V
d = DD()
d.__dict__["V"] = 6
e = DD()
r += [d.v()] + [e.v() for _ in range(3)]
DD.V = property(lambda self: 42)
r += [e.v(), d.v()]
class GA:
    C = 10
    def c(self):
        return self.C
g = GA()
r += [g.c() for _ in range(3)]
GA.__getattribute__ = lambda self, n: 77 if n == "C" else object.__getattribute__(self, n)
r.append(g.c())
del GA.__getattribute__
r.append(g.c())
GA.__getattr__ = lambda self, n: -1
r.append(g.c())
del GA.C
r.append(g.c())
class Meta(type):
    M = 1
class WithMeta(metaclass=Meta):
    K = 2
    def get(self):
        return self.K, hasattr(self, "M")
w = WithMeta()
r += [w.get() for _ in range(3)]
class Held:
    f = len
    cls = tuple
    def run(self):
        return self.f("abc") + len(self.cls([1, 2]))
r += [Held().run() for _ in range(3)]
print(r)
)PY";
constexpr RecordedCharges kClassValuesCharges[] = {
    {50'000'000, 8 << 20, 0, 21585, 146881, 0, 0}, {4'318, 8 << 20, 137, 2467, 146881, 0, 0},
    {8'639, 8 << 20, 137, 6788, 146881, 0, 0},      {10'795, 8 << 20, 137, 8944, 146881, 0, 0},
    {16'195, 8 << 20, 137, 14344, 146881, 0, 0},    {19'427, 8 << 20, 137, 17576, 146881, 0, 0},
    {21'574, 8 << 20, 137, 19723, 146881, 0, 0},    {50'000'000, 117'504, 137, 896, 114994, 0, 0},
};

// One initialiser adding its attributes to instances of several classes in turn: subclasses
// inheriting it and calling it through super() after an attribute of their own, a class value
// of a stored name, a property with a setter and a __setattr__ of a subclass, __slots__ classes,
// and a subclass whose property and __setattr__ come and go between the loops, then the
// initialiser replaced.
constexpr const char* kSharedInit = R"PY(class Base:
    def __init__(self, v):
        self.a = v
        self.b = v + 1
        self.c = v * 2
class Inh(Base):
    pass
class Sup(Base):
    def __init__(self, v):
        self.z = -v
        super().__init__(v)
class Shadow(Base):
    b = 100
class Desc(Base):
    @property
    def b(self):
        return self._b * 10
    @b.setter
    def b(self, x):
        self._b = x
class Hook(Base):
    def __setattr__(self, name, value):
        object.__setattr__(self, name, value + 1000)
class Slots:
    __slots__ = ('a', 'b')
    def __init__(self, v):
        self.a = v
        self.b = v * 3
class SlotSub(Slots):
    __slots__ = ('c',)
class Later(Base):
    pass
def build(kinds, n):
    t = 0
    for i in range(n):
        for k in kinds:
            o = k(i)
            t += o.a + o.b
    return t
out = [build([Base, Inh, Sup, Shadow], 40), build([Desc, Base, Hook, Inh], 40),
       build([Slots, SlotSub], 40)]
seen = [vars(Sup(3)), vars(Hook(1)), vars(Desc(2)), Desc(2).b, Shadow(1).b, SlotSub(4).b]
Later.b = property(lambda self: 7, lambda self, x: None)
out.append(build([Base, Later, Inh], 30))
del Later.b
out.append(build([Later, Base, Inh], 30))
Later.__setattr__ = lambda self, n, v: object.__setattr__(self, n, -v)
out.append(build([Inh, Later, Base], 30))
del Later.__setattr__
Base.__init__ = lambda self, v: setattr(self, 'a', v) or setattr(self, 'b', 0)
out.append(build([Inh, Later], 30))
print(out, seen)
)PY";
constexpr RecordedCharges kSharedInitCharges[] = {
    {50'000'000, 8 << 20, 0, 49494, 427584, 0, 0}, {8'001, 8 << 20, 137, 6558, 176954, 0, 0},
    {17'003, 8 << 20, 137, 15560, 202192, 0, 0},    {26'005, 8 << 20, 137, 24562, 253912, 0, 0},
    {35'007, 8 << 20, 137, 33564, 324184, 0, 0},    {44'009, 8 << 20, 137, 42566, 384312, 0, 0},
    {50'000'000, 300'000, 0, 50118, 270284, 1, 0},  {50'000'000, 200'000, 0, 51671, 199988, 3, 3},
    {50'000'000, 190'000, 0, 51485, 189932, 3, 3},
};

// Property loads from instances of tuple subclasses: a named tuple's fields (getters with a
// defaulted index), a subclass's own getter over them, a getter's AttributeError handed to
// __getattr__, another error caught at the load, loads inside a generator, and the field replaced
// on the class while the sites are warm.
constexpr const char* kTupleProperties = R"PY(from collections import namedtuple
P = namedtuple('P', ['a', 'b', 'c'])
class Q(P):
    __slots__ = ()
    @property
    def total(self):
        return self.a + self.b + len(self.c)
    @property
    def gone(self):
        raise AttributeError('gone')
    @property
    def ratio(self):
        return 10 // self.a
    def __getattr__(self, name):
        return len(name)
class R(tuple):
    @property
    def first(self):
        return self[0]
ps = [P(i, -i, (i,) * (i % 3)) for i in range(6)]
qs = [Q(i % 3, i, 'x' * i) for i in range(6)]
rs = [R((i, [i] * i)) for i in range(6)]
total = 0
caught = 0
for i in range(200):
    for p, q, r in zip(ps, qs, rs):
        total += p.a + p.b + len(p.c) + q.total + q.gone + r.first
        try:
            total += q.ratio
        except ZeroDivisionError:
            caught += 1
    total += sum(p.b for p in ps)
    if i == 150:
        P.b = property(lambda self: 2)
print(total, caught, ps[1].b, qs[2].b)
)PY";
constexpr RecordedCharges kTuplePropertiesCharges[] = {
    {50'000'000, 8 << 20, 0, 262813, 1923426, 2, 0}, {60'001, 8 << 20, 137, 59041, 1923426, 0, 0},
    {120'007, 8 << 20, 137, 119047, 1923426, 1, 0},   {200'011, 8 << 20, 137, 199051, 1923426, 1, 0},
    {250'003, 8 << 20, 137, 249043, 1923426, 1, 0},   {50'000'000, 1'956'650, 0, 262814, 1923426, 4, 0},
};

// Loads from classes at warmed sites: a plain class, a subclass reading its base's value, a
// class of a metaclass and one whose metaclass has __getattr__; the values reassigned and deleted
// while the loops run (an AttributeError caught at the load, then the base's value answering);
// and one site meeting classes, an instance with its own value and a native module in turn.
constexpr const char* kClassLoads = R"PY(import math
class Direction:
    NONE = 0
    FORWARD = 1
class Sub(Direction):
    BACKWARD = -1
class Meta(type):
    pass
class M(metaclass=Meta):
    K = 7
class Lookup(type):
    def __getattr__(cls, name):
        return len(name)
class G(metaclass=Lookup):
    A = 1
def loads(n):
    t = 0
    missing = 0
    for i in range(n):
        t += Direction.FORWARD + Sub.FORWARD + M.K + G.A + G.absent
        try:
            t += Sub.BACKWARD
        except AttributeError:
            missing += 1
        if i % 50 == 0:
            Direction.FORWARD = i % 3
        if i % 70 == 0:
            Sub.FORWARD = 5
            Sub.BACKWARD = -i
        if i % 90 == 45:
            del Sub.FORWARD
            del Sub.BACKWARD
        if i == 200:
            Direction.FORWARD = 2.5
    return t, missing
class Own:
    def __init__(self):
        self.pi = 'own'
class Pi:
    pi = 3
class PiSub(Pi):
    pass
def poly(objs):
    return [o.pi for o in objs]
print(loads(300), poly([Pi, PiSub, Own(), math, Pi, Own(), PiSub, math] * 20)[:9])
)PY";
constexpr RecordedCharges kClassLoadsCharges[] = {
    {50'000'000, 8 << 20, 0, 38160, 194222, 0, 0},  {10'001, 8 << 20, 137, 8955, 107229, 0, 0},
    {20'003, 8 << 20, 137, 18957, 124459, 0, 0},     {30'007, 8 << 20, 137, 28961, 143175, 0, 0},
    {50'000'000, 150'000, 0, 39045, 149929, 1, 1},   {50'000'000, 100'000, 137, 41407, 99995, 33, 33},
};

// `self.x` and `self.m()` right after the load of `self`, the sites meeting instances of three
// classes, an instance given a new attribute, a held callable shadowing a method, an instance
// whose storage became a dictionary, the class's method replaced, a property read through
// `self` and an attribute missing; stopped by CPU limits at every few steps of the loop, so
// that slices end between the load of `self` and the load after it.
constexpr const char* kSelfLoads = R"PY(class Cell:
    def __init__(self, v):
        self.v = v
        self.seen = 0
    def get(self):
        return self.v
    def bump(self):
        self.seen = self.seen + 1
        return self.seen
class Twice(Cell):
    def get(self):
        return self.v * 2
class Held(Cell):
    pass
class Named:
    @property
    def v(self):
        return 5
    def get(self):
        return self.v
def walk(cells, n):
    t = 0
    for i in range(n):
        for c in cells:
            t += c.get() + c.v
            t += c.bump()
    return t
def missing(c):
    try:
        return c.absent
    except AttributeError:
        return -1
cells = [Cell(1), Twice(2), Cell(3), Held(4)]
r = [walk(cells, 60)]
cells[2].extra = 7
cells[3].get = lambda: 100
r.append(walk(cells, 40))
cells[0].__dict__['w'] = 1
Cell.get = lambda self: -self.v
r.append(walk(cells, 40))
r.append(sum(Named().get() for _ in range(50)))
r.append(sum(missing(c) for c in cells))
print(r, [c.seen for c in cells])
)PY";
constexpr RecordedCharges kSelfLoadsCharges[] = {
    {50'000'000, 8 << 20, 0, 27174, 75602, 0, 0}, {5'001, 8 << 20, 137, 4019, 49004, 0, 0},
    {5'002, 8 << 20, 137, 4020, 49004, 0, 0},     {5'003, 8 << 20, 137, 4021, 49004, 0, 0},
    {12'007, 8 << 20, 137, 11025, 54124, 0, 0},   {19'011, 8 << 20, 137, 18029, 60124, 0, 0},
    {26'013, 8 << 20, 137, 25031, 65877, 0, 0},   {50'000'000, 60'000, 0, 27709, 59996, 2, 2},
};

// A class's functions taken from instances as values (bound methods kept and called later): a
// base's function and a subclass's override, a class with __slots__, an instance attribute that
// comes to shadow the function and goes again, and the function replaced on the class.
constexpr const char* kBoundLoads = R"PY(class A:
    def m(self):
        return 1
    def n(self):
        return 2
class B(A):
    def n(self):
        return 3
class C:
    __slots__ = ("x",)
    def m(self):
        return 4
def take(o):
    return o.m
a, b, c = A(), B(), C()
total = 0
keep = []
for i in range(300):
    f = take(a if i % 3 else b)
    total += f()
    g = b.n
    total += g() + take(c)()
    if i == 100:
        a.m = lambda: 10
    if i == 150:
        del a.m
    if i == 200:
        A.m = lambda self: 20
    if i % 50 == 0:
        keep.append(f)
print(total, len(keep), [k() for k in keep], keep[0].__self__ is b)
)PY";
constexpr RecordedCharges kBoundLoadsCharges[] = {
    {50'000'000, 8 << 20, 0, 23099, 183304, 0, 0}, {6'001, 8 << 20, 137, 5396, 134930, 0, 0},
    {12'007, 8 << 20, 137, 11402, 134930, 0, 0},   {18'011, 8 << 20, 137, 17406, 144736, 0, 0},
    {22'003, 8 << 20, 137, 21398, 171056, 0, 0},   {50'000'000, 150'000, 0, 24523, 149904, 1, 1},
    {50'000'000, 170'000, 0, 24788, 169992, 1, 1},
};

struct RecordedProgram {
    const char* source;
    const char* out;
    std::span<const RecordedCharges> charges;
};
const RecordedProgram kPrograms[] = {
    {kPolymorphic, "62836688 [80200, -80600, 67075, 81400, 400, 82200] 9\n", kPolymorphicCharges},
    {kRotating, "[1260, 3855, 6120, 10140, 27620, 40980, 38820, 46390, 53210, 64510, 74290, 83640]\n",
     kRotatingCharges},
    {kProperties, "6608 7300\n", kPropertiesCharges},
    {kTupleProperties, "21699 400 2 2\n", kTuplePropertiesCharges},
    {kSiteKinds, "92400 300 True\n", kSiteKindsCharges},
    {kEnteredGetters, "18721 3\n", kEnteredGettersCharges},
    {kClassValues,
     "[240, 240, 420, 660, 240, 330, 394, 4, 4, 4, 103, 103, 4, 4, 4, 5, 5, 5, 6, 6, 4, 4, 12, 12, 12, 6, 5, 5, 5, "
     "42, 42, 10, 10, 10, 77, 10, 10, -1, (2, False), (2, False), (2, False), 5, 5, 5]\n",
     kClassValuesCharges},
    {kSharedInit,
     "[6400, 93780, 6240, 2445, 2700, 900, 870] [{'z': -3, 'a': 3, 'b': 4, 'c': 6}, {'a': 1001, 'b': 1002, 'c': "
     "1002}, {'a': 2, '_b': 3, 'c': 4}, 30, 2, 12]\n",
     kSharedInitCharges},
    {kClassLoads, "(-17087.5, 85) [3, 3, 'own', 3.141592653589793, 3, 'own', 3, 3.141592653589793, 3]\n",
     kClassLoadsCharges},
    {kSelfLoads, "[8640, 17600, 23680, 250, -4] [140, 140, 140, 140]\n", kSelfLoadsCharges},
    {kBoundLoads, "4578 6 [1, 1, 1, 1, 1, 20] True\n", kBoundLoadsCharges},
};

TEST(PolymorphicSites, MatchTheHost) {
    for (const RecordedProgram& p : kPrograms) expect_matches_host(p.source);
}

TEST(PolymorphicSites, KeepChargesAndCollections) {
    for (const RecordedProgram& p : kPrograms) expect_recorded_charges(p.source, p.out, p.charges);
}

}  // namespace
}  // namespace tw::py
