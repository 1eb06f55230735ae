// Programs with classes and builtin constructors, run in the machine and in the host's python3:
// standard output and status must agree, or match the machine's own text where it deliberately
// differs (its messages for refused bases and method resolution orders).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "program_fixture.h"

namespace tw::py {
namespace {

// One row of the table below, and the parameter type of the first suite. It is a plain aggregate
// of pointers into string literals, so a row can be copied freely and stays valid for the whole
// run. The default on the last member lets a row be written with two initialisers; such a row has
// no expected text of its own.
struct Program {
    // Becomes the last part of the test's name, as in
    // Programs/ClassPrograms.MatchHostPython/diamond_super. GoogleTest accepts only letters,
    // digits and underscores here and wants each name used once within a suite, so a space, a dash
    // or a repeated name breaks the registration rather than a single test.
    const char* name;
    const char* source;
    // Null for a row whose output is to agree with the host. A row that sets it gives the whole
    // standard output, line breaks included. In refused_bases_and_orders six attempts give six
    // lines, in the order of the tuple the loop walks, so moving an attempt means moving its line
    // as well. In abstract_classes the names come out sorted, 'a' before 'b', although the set is
    // written the other way round.
    const char* deliberate = nullptr;  // the machine's own expected output
};

// Each row is a complete program that shares nothing with its neighbours, so rows can be added,
// moved or removed on their own. Several print sums that give away one wrong step. In
// instance_truth_follows_class_changes a true object adds 1 and a false one 10, over 20 rounds:
// the five objects first give (1 + 10 + 10 + 1 + 1) * 20 = 460. A false __bool__ on A also reaches
// its subclass D and gives (10 + 10 + 10 + 10 + 1) * 20 = 820, and deleting it must bring back
// 460. The __bool__ set on an instance is ignored, which gives 20.
const Program kPrograms[] = {
    {"call_and_operator_arities", R"PY(
class F:
    def __call__(self, *a, **k):
        return len(a), sum(a), sorted(k.items())
f = F()
for n in (0, 1, 6, 7, 8, 9, 20):
    print(n, f(*range(n)), f(*range(n), z=n))
class Fixed:
    def __call__(self, a, b, c, d, e, f, g):
        return a + g
class Over:
    def __call__(self, a, b, c, d, e, f, g, h):
        return a * h
print(Fixed()(1, 2, 3, 4, 5, 6, 7), Over()(2, 0, 0, 0, 0, 0, 0, 5))
class Bad:
    def __call__(self, x):
        raise KeyError(x)
try:
    Bad()(3)
except KeyError as e:
    print('caught', e.args)
try:
    Fixed()(1)
except TypeError as e:
    print('TypeError')
class V:
    def __init__(self, v): self.v = v
    def __add__(self, o): return V(self.v + o.v) if isinstance(o, V) else NotImplemented
    def __radd__(self, o): return V(o + self.v)
    def __pow__(self, o, m=None): return V(pow(self.v, o, m) if m else self.v ** o)
    def __getitem__(self, i): return self.v * i
    def __len__(self): return self.v
print((V(1) + V(2)).v, (5 + V(2)).v, (V(3) ** 2).v, V(4)[3], len(V(6)))
try:
    V(1) + 'a'
except TypeError as e:
    print(e)
)PY"},
    {"initialiser_outcomes", R"PY(
class A:
    def __init__(self, x):
        self.x = x
        if x % 3 == 0:
            return x
class B:
    def __init__(self, x):
        self.x = x
        if x % 4 == 0:
            raise ValueError(x)
class C:
    def __init__(self, a, b=2, *rest):
        self.v = (a, b, rest)
class R:
    def __init__(self, n):
        self.child = R(n - 1) if n else None
class G:
    def __init__(self, it):
        self.total = sum(it)
out = []
for i in range(8):
    try:
        out.append(A(i).x)
    except TypeError as e:
        out.append(str(e))
    try:
        out.append(B(i).x)
    except ValueError as e:
        out.append(('raised', e.args))
    out.append((C(i).v, C(i, i, i).v, G(j for j in range(i)).total))
print(out)
r, depth = R(30), 0
while r:
    depth, r = depth + 1, r.child
print(depth)
try:
    R(100000)
except RecursionError:
    print('deep')
)PY"},
    {"diamond_super", R"PY(
class A:
    def __init__(self):
        print('A')
class B(A):
    def __init__(self):
        print('B'); super().__init__()
class C(A):
    def __init__(self):
        print('C'); super().__init__()
class D(B, C):
    def __init__(self):
        print('D'); super().__init__()
D()
print([k.__name__ for k in D.__mro__], [k.__name__ for k in D.__bases__])
)PY"},
    {"metaclass_call_new_init", R"PY(
class M(type):
    def __new__(mcs, name, bases, ns):
        ns['tag'] = name.lower()
        return super().__new__(mcs, name, bases, ns)
    def __init__(cls, name, bases, ns):
        print('init', name, sorted(k for k in ns if not k.startswith('__')))
    def __call__(cls, *a):
        print('call', cls.__name__, a)
        return super().__call__(*a)
class A(metaclass=M):
    def __init__(self, x):
        self.x = x
class B(A):
    pass
print(A.tag, B.tag, type(B) is M, isinstance(A, M), A(3).x, B(4).x)
)PY"},
    {"prepare_and_module", R"PY(
class M(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return {'seed': 42}
class A(metaclass=M):
    "the doc"
    y = seed + 1
class B:
    __module__ = 'elsewhere'
print(A.seed, A.y, A.__doc__, A.__module__, B.__module__, B.__doc__, A.__qualname__)
)PY"},
    {"init_subclass_and_set_name", R"PY(
class Field:
    def __set_name__(self, owner, name):
        print('set', owner.__name__, name)
        self.name = name
    def __get__(self, obj, owner):
        return 'field ' + self.name
class Base:
    subs = []
    def __init_subclass__(cls):
        super().__init_subclass__()
        Base.subs.append(cls.__name__)
class X(Base):
    f = Field()
    g = Field()
class Y(X):
    pass
print(Base.subs, X().f, Y.g)
)PY"},
    {"type_three_arguments", R"PY(
def hello(self):
    return 'hi ' + self.name
C = type('C', (object,), {'x': 1, 'name': 'c', 'hello': hello})
D = type('D', (C,), {})
print(C.x, C.__name__, C().x, D().hello(), D.__mro__[1] is C, type(D) is type, D.__module__)
)PY"},
    {"new_and_init_protocol", R"PY(
class A:
    def __new__(cls, *a):
        return 5
    def __init__(self):
        print('never')
print(A(1, 2))
class S:
    _inst = None
    def __new__(cls):
        if cls._inst is None:
            cls._inst = super().__new__(cls)
        return cls._inst
    def __init__(self):
        print('init')
print(S() is S())
class B:
    def __init__(self):
        return 1
class C:
    pass
for f in (B, lambda: C(1), lambda: object.__new__(C, 1)):
    try:
        f()
    except TypeError as e:
        print(e)
)PY"},
    {"builtin_subclasses", R"PY(
class L(list):
    def __init__(self, *a):
        super().__init__()
        for x in a:
            self.append(x)
l = L(1, 2, 3)
print(l, len(l), l[1], l[::-1], type(l).__name__, isinstance(l, list))
class T(tuple):
    pass
t = T([1, 2])
print(t, len(t), t[0])
class I(int):
    def double(self):
        return self * 2
i = I('12')
print(i, i + 1, i.double(), isinstance(i, int))
class S(str):
    def shout(self):
        return self.upper() + '!'
print(S('hi').shout(), S('ab') + 'c', len(S('xyz')))
class D(dict):
    def __missing__(self, k):
        return k * 2
d = D(a=1)
d['b'] = 2
print(d, d['a'], d['xy'], 'xy' in d, len(d), sorted(d))
)PY"},
    {"operators_and_protocols", R"PY(
class V:
    def __init__(self, x, y):
        self.x, self.y = x, y
    def __add__(self, o):
        return V(self.x + o.x, self.y + o.y)
    def __mul__(self, k):
        return V(self.x * k, self.y * k)
    __rmul__ = __mul__
    def __eq__(self, o):
        return isinstance(o, V) and (self.x, self.y) == (o.x, o.y)
    def __hash__(self):
        return hash((self.x, self.y))
    def __repr__(self):
        return f'V({self.x}, {self.y})'
    def __lt__(self, o):
        return (self.x, self.y) < (o.x, o.y)
    def __getitem__(self, i):
        return (self.x, self.y)[i]
print(V(1, 2) + V(3, 4), V(1, 2) * 3, 2 * V(1, 1), V(1, 2) == V(1, 2), len({V(1, 2), V(1, 2)}))
print(sorted([V(3, 1), V(1, 2)]), V(1, 2) != V(1, 3), V(5, 6)[1])
class E:
    def __eq__(self, o):
        return True
class F(E):
    pass
print(E.__hash__, F.__hash__)
for x in (E(), F()):
    try:
        hash(x)
    except TypeError as e:
        print(e)
)PY"},
    {"properties_and_methods", R"PY(
class C:
    count = 0
    def __init__(self, v):
        self._v = v
        C.count += 1
    @property
    def v(self):
        return self._v * 10
    @classmethod
    def make(cls, v):
        return cls(v)
    @staticmethod
    def helper(a, b):
        return a + b
class D(C):
    pass
c = C.make(2)
print(c.v, C.count, C.helper(1, 2), c.helper(3, 4), type(D.make(1)).__name__, C.count)
)PY"},
    {"exception_subclasses", R"PY(
class MyErr(ValueError):
    def __init__(self, msg, code):
        super().__init__(msg)
        self.code = code
try:
    raise MyErr('bad', 3)
except ValueError as e:
    print(e, e.code, e.args)
class E2(Exception):
    pass
try:
    raise E2('x', 1)
except E2 as e:
    print(e.args)
)PY"},
    {"constructors", R"PY(
d = {'b': 2}
print(int('42'), float(' 1.5 '), complex('1+2j'), dict(a=1, **d), bytes(3), range(10)[::-1], [1, 2, 3][::-1], len('héllo'))
print(int('ff', 16), int('ff', base=16), int(3.9), int(-3.9), int('  42  '), int(True), float('-Infinity '))
print(complex('(1+2j)'), complex('-j'), complex('1e3'), complex(1, 2), complex(imag=2), complex(2j, 1))
print(bytes([1, 2]), bytearray(b'ab'), bytes('é', 'utf-8'), dict([(1, 2)], a=3), list(range(3)), tuple('ab'))
print(set([1, 1.0, True]), str(12), bool([]), slice(1, 2), type(True), type(2**100), range(1, 10, 2))
for f in (lambda: int('x'), lambda: float('abc'), lambda: complex('1+2'), lambda: complex(''), lambda: bytes(-1),
          lambda: bytes([256]), lambda: dict([(1, 2, 3)]), lambda: range(), lambda: range(1, 2, 3, 4),
          lambda: range(1, 2, 0), lambda: frozenset([[1]]), lambda: float(10**400), lambda: int(base=16),
          lambda: int(1+2j), lambda: float(2j), lambda: list(5)):
    try:
        f()
    except Exception as e:
        print(type(e).__name__, e)
)PY"},
    {"subscripts_and_slices", R"PY(
s = 'héllo'
print(len(s), s[1], s[1:3], s[::-1], s[-1], s[10:])
print([1, 2, 3][::-1], (1, 2, 3)[1:], b'abc'[1:], bytearray(b'abc')[::2], b'abc'[0])
print(range(10)[::-1], range(10)[2:8:2], range(10)[-1], list(range(10)[::3]), [1, 2, 3][10**30:], 'abc'[-10**30:])
for f in (lambda: [1][5], lambda: [1][::0], lambda: 'abc'['x'], lambda: {1}[0], lambda: (1,)['a'], lambda: range(3)[3],
          lambda: {}['k'], lambda: 5[0]):
    try:
        f()
    except Exception as e:
        print(type(e).__name__, e)
)PY"},
    {"iteration_entry", R"PY(
d = {'a': 1}
it = iter(d)
d['b'] = 2
l = [1]
it2 = iter(l)
l.append(2)
print(list(it2), list(iter(b'\x00\xff')), list(iter('añ')), list(iter('')))
x = iter([1])
print(iter(x) is x)
)PY"},
    {"instance_dict", R"PY(
class C:
    def __init__(self):
        self.a = 1
c = C()
print(c.__dict__)
c.__dict__ = {'b': 2}
print(c.b, c.__dict__)
try:
    c.a
except AttributeError as e:
    print(e)
)PY"},
    {"more_class_protocols", R"PY(
class M(type):
    pass
X = M('X', (), {'a': 1})
print(X.a, type(X) is M, X.__name__)
class E(Exception): pass
try:
    raise E
except E as e:
    print('caught', e.args)
try:
    raise TypeError('unsupported format string passed to object.__format__')
except TypeError as e:
    print(e)
print('ab' * True, 'a' < 'b', 'é' > 'z', 3 * 'ab')
class P:
    def __init__(self, a, b=2, *c, d=4, **e):
        self.v = (a, b, c, d, e)
print(P(1, 3, 5, d=6, f=7).v)
class Q:
    def __call__(self, x):
        return x + 1
print(Q()(1), callable(Q), callable(Q()))
class R:
    def __init_subclass__(cls, **kw):
        cls.tagged = True
class S(R): pass
print(S.tagged)
class Base:
    def hello(self): return 'base'
class Mid(Base):
    def hello(self): return 'mid+' + super().hello()
class Leaf(Mid):
    def hello(self): return 'leaf+' + super().hello()
print(Leaf().hello(), isinstance(Leaf(), Base), issubclass(Leaf, Base))
class Cnt:
    def __init__(self): self.n = 0
    def __iter__(self): return self
    def __next__(self):
        self.n += 1
        if self.n > 3: raise StopIteration
        return self.n
print(list(Cnt()), [x for x in Cnt()], sum(Cnt()))
class Seq:
    def __getitem__(self, i):
        if i >= 3: raise IndexError
        return i * 10
print(Seq()[1])
class B(bytes): pass
print(len(B(b'abc')), B(b'ab')[0])
class F(float): pass
print(F('1.5') + 1, F(2) * 2)
class Sq(set): pass
s = Sq([1, 2])
print(len(s), 1 in s)
d = dict({'a': 1}.items())
print(d, dict(zip('ab', [1, 2])))
class K:
    def keys(self): return ['x']
    def __getitem__(self, k): return k * 2
print(dict(K()))
)PY"},
    {"builtin_type_new", R"PY(
class Point(tuple):
    def __new__(cls, x, y):
        return super().__new__(cls, (x, y))
    @property
    def x(self):
        return self[0]
p = Point(1, 2)
print(p, p.x, len(p), isinstance(p, tuple), type(p).__name__)
class Even(int):
    def __new__(cls, v):
        return super().__new__(cls, v * 2)
print(Even(4), Even(4) + 1, int.__new__(int, '5'))
for f in (lambda: int.__new__(str), lambda: int.__new__(3)):
    try:
        f()
    except TypeError as e:
        print(e)
class U(str):
    def __new__(cls, s):
        return str.__new__(cls, s.upper())
print(U('abc'), U('x') + 'y')
class Q:
    def __new__(cls):
        return object.__new__(cls)
print(type(Q()).__name__)
try:
    object.__new__(int)
except TypeError as e:
    print(e)
)PY"},
    {"super_in_class_and_static_methods", R"PY(
class A:
    @classmethod
    def make(cls):
        return 'A.make ' + cls.__name__
class B(A):
    @classmethod
    def make(cls):
        return 'B+' + super().make()
print(B.make(), A.make())
)PY"},
    {"everyday_classes", R"PY(
class Animal:
    sound = '...'
    registry = []
    def __init__(self, name):
        self.name = name
        Animal.registry.append(self)
    def speak(self):
        return f'{self.name} says {self.sound}'
    def __repr__(self):
        return f'{type(self).__name__}({self.name!r})'
    def __str__(self):
        return self.name.upper()
class Dog(Animal):
    sound = 'woof'
class Puppy(Dog):
    def speak(self):
        return super().speak() + '!'
a = [Dog('rex'), Puppy('bit'), Animal('x')]
print([x.speak() for x in a], a, str(a[0]), len(Animal.registry))
print(type(a[1]).__mro__[1].__name__, a[1].__class__.__name__, type(a[0]).speak(a[0]))
class Stack:
    def __init__(self):
        self._items = []
    def push(self, x):
        self._items.append(x)
        return self
    def __len__(self):
        return len(self._items)
    def __bool__(self):
        return bool(self._items)
    def __iter__(self):
        for x in self._items[::-1]:
            yield x
    def __contains__(self, x):
        return x in self._items
s = Stack().push(1).push(2)
print(len(s), bool(Stack()), list(s), 2 in s, 5 in s)
class Guard:
    def __init__(self):
        object.__setattr__(self, 'log', [])
    def __setattr__(self, k, v):
        self.log.append(k)
        object.__setattr__(self, k, v)
    def __getattr__(self, k):
        return 'missing ' + k
g = Guard()
g.a = 1
print(g.a, g.log, g.zzz)
class Typed:
    def __init__(self, kind):
        self.kind = kind
    def __set_name__(self, owner, name):
        self.attr = '_' + name
    def __get__(self, obj, owner):
        if obj is None:
            return self
        return obj.__dict__[self.attr] if False else obj._stash[self.attr]
    def __set__(self, obj, value):
        if not isinstance(value, self.kind):
            raise TypeError(f'{self.attr[1:]} must be {self.kind.__name__}')
        obj._stash = {self.attr: value}
class Person:
    age = Typed(int)
    def __init__(self, age):
        self.age = age
p = Person(3)
print(p.age)
try:
    p.age = 'x'
except TypeError as e:
    print(e)
def deco(cls):
    cls.decorated = True
    return cls
@deco
class W:
    class Inner:
        v = 5
print(W.decorated, W.Inner.v, W.Inner.__name__)
class Money:
    def __init__(self, c):
        self.c = c
    def __eq__(self, o):
        return self.c == o.c
    def __lt__(self, o):
        return self.c < o.c
    def __hash__(self):
        return hash(self.c)
    def __repr__(self):
        return f'M{self.c}'
ms = [Money(3), Money(1), Money(2)]
print(sorted(ms), max(ms), min(ms, key=lambda m: -m.c), Money(1) in ms, {Money(1): 'a'}[Money(1)])
class Count:
    n = 0
    def __init__(self):
        type(self).n += 1
Count(); Count()
print(Count.n)
class Base:
    def template(self):
        return self.step() * 2
    def step(self):
        raise NotImplementedError
class Impl(Base):
    def step(self):
        return 21
print(Impl().template())
try:
    Base().template()
except NotImplementedError:
    print('abstract step')
)PY"},
    {"class_subscription", R"PY(
print(list[int], dict[str, int])
class G:
    def __class_getitem__(cls, item):
        return f'{cls.__name__}[{item.__name__}]'
print(G[int])
class H: pass
x = H[int]
print(x.__origin__ is H)
)PY"},
    {"refused_bases_and_orders", R"PY(
class A: pass
class B(A): pass
def attempt(make):
    try:
        make()
    except TypeError as e:
        print(e)
def ab():
    class C(A, B): pass
def aa():
    class C(A, A): pass
def sub_bool():
    class C(bool): pass
def sub_range():
    class C(range): pass
def list_dict():
    class C(list, dict): pass
for make in (ab, aa, sub_bool, sub_range, lambda: type('C', (1,), {}), list_dict):
    attempt(make)
)PY",
     "cannot create a consistent method resolution order\nduplicate base class\n"
     "subclassing the builtin type 'bool' is not supported\nsubclassing the builtin type 'range' is not supported\n"
     "type.__new__() bases must be classes\nmultiple bases have instance lay-out conflict\n"},
    {"exception_classes_instantiated", R"PY(
class A(Exception): pass
class B(A): pass
class C(B):
    def __init__(self, x):
        super().__init__(x, x)
class D(C): pass
class E(KeyError): pass
class M(type):
    def __call__(cls, *a):
        print('M.__call__', a)
        return super().__call__(*a)
class F(Exception, metaclass=M): pass
for k in (A, B, D, E, F):
    for args in ((), (1,), ('x', [2], None)):
        try:
            e = k(*args) if k is not D else k(len(args))
            raise e
        except Exception as e:
            print(type(e).__name__, e.args, repr(e), str(e), isinstance(e, A))
B.__init__ = lambda self, *a: Exception.__init__(self, 'set', *a)
print(B(1).args, A(1).args)
del B.__init__
print(B(1).args)
)PY"},
    {"abstract_classes", R"PY(
class A:
    __abstractmethods__ = frozenset({'b', 'a'})
class B:
    __abstractmethods__ = frozenset({'f'})
class C(B):
    pass
for k in (A, B):
    try:
        k()
    except TypeError as e:
        print(e)
print(type(C()).__name__)
)PY",
     "Can't instantiate abstract class A without an implementation for abstract methods 'a', 'b'\n"
     "Can't instantiate abstract class B without an implementation for abstract method 'f'\nC\n"},
    // The truth of instances follows __bool__ and __len__ as their classes gain and lose them, of
    // a base's too, and of classes made anew in a loop.
    {"instance_truth_follows_class_changes", R"PY(
class A:
    pass
class B:
    def __bool__(self):
        return False
class C:
    def __len__(self):
        return 0
class D(A):
    pass
def count(objs):
    n = 0
    for _ in range(20):
        for o in objs:
            if o:
                n += 1
            n += 10 if not o else 0
    return n
objs = [A(), B(), C(), D(), object()]
out = [count(objs)]
A.__bool__ = lambda self: False
out.append(count(objs))
del A.__bool__
out.append(count(objs))
A.__len__ = lambda self: 0
out.append(count(objs))
del A.__len__
D.__len__ = lambda self: 1
out.append(count(objs))
a = A()
a.__bool__ = lambda: False
out.append(count([a]))
for k in range(40):
    if k % 2:
        class E:
            def __bool__(self):
                return False
    else:
        class E:
            pass
    out.append(1 if E() else 0)
print(out[:6], out[6:])
)PY"},
};

// Needs no members, since a case takes all its input from its row; the base class supplies
// GetParam and fixes Program as the parameter type. GoogleTest builds a new fixture object for
// each case, so nothing is carried from one program to the next through it.
class ClassPrograms : public ::testing::TestWithParam<Program> {};

// Runs once for each row of kPrograms. As each row is a test of its own, a mismatch in one leaves
// the others to run, and a single program can be picked by name with a test filter, which a loop
// over the table inside one test would not allow.
TEST_P(ClassPrograms, MatchHostPython) {
    // The reference is to the row GoogleTest keeps for this case, which outlives the test body, so
    // no copy is needed.
    const Program& p = GetParam();
    // Both members go through unconditionally, and the null or non-null second argument carries
    // the choice between the two kinds of row: null asks for agreement with the host's python3, a
    // text replaces it as the expected output. A row whose output should agree with the host must
    // therefore leave that member out, and not give an empty string, which is a non-null pointer.
    expect_matches_host(p.source, p.deliberate);
}

// Turns the table into tests; a new row is picked up here with no other change. ValuesIn copies
// the rows, and the copies point at the same literals. The lambda replaces GoogleTest's default
// names, which are positions in the table, so a test keeps its name when rows are inserted before
// it.
INSTANTIATE_TEST_SUITE_P(Programs, ClassPrograms, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures the machine reports in its own words: the program ends with the message.
struct Refusal {
    // Follows the same naming rules as in the other table, because it too ends up in a test name.
    // It has to be unique only among the refusals, since the two suites have different names.
    const char* name;
    const char* source;
    const char* message;  // the start of the failure message or of the last traceback line
};

// Each program leaves its failure uncaught and ends there, so a row can check one refusal only,
// and any lines before the last merely set it up. In metaclass_conflict, for example, A is built
// with M and B asks for N while deriving from A; neither metaclass derives from the other, so
// there is none that suits both. bytes_latin1 and unsupported_in_class_body make the same call,
// but the first checks the reason given and the second the place.
const Refusal kRefusals[] = {
    {"object_with_another_base", "class C(object, int): pass\n",
     "object cannot be combined with another direct base in this slice"},
    {"exception_with_layout", "class E(ValueError, list): pass\n", "exception classes cannot use another instance layout"},
    {"metaclass_conflict",
     "class M(type): pass\nclass N(type): pass\nclass A(metaclass=M): pass\nclass B(A, metaclass=N): pass\n",
     "metaclass conflict between bases or explicit metaclass"},
    {"metaclass_not_type", "class M: pass\nclass A(metaclass=M): pass\n", "metaclass must derive from type"},
    {"prepare_not_dict",
     "class M(type):\n    @classmethod\n    def __prepare__(m, n, b):\n        return [1]\nclass A(metaclass=M): pass\n",
     "metaclass __prepare__() must return a dict in this slice"},
    {"metaclass_init_result", "class M(type):\n    def __init__(c, n, b, d):\n        return 1\nclass A(metaclass=M): pass\n",
     "metaclass __init__() should return None"},
    {"metaclass_call_arity", "class M(type): pass\nM('X')\n", "type construction expects name, bases, and namespace"},
    {"type_name_not_str", "type(1, (), {})\n", "TypeError: type.__new__() argument 1 must be str, not int"},
    {"object_arity", "object(1)\n", "TypeError: object() takes no arguments"},
    {"bool_arity", "bool(1, 2)\n", "TypeError: bool expected at most 1 argument, got 2"},
    {"float_underscore", "float('1_0')\n", "ValueError: could not convert string to float: '1_0'"},
    {"bytes_latin1", "bytes('x', 'latin-1')\n", "only UTF-8 encoding is supported"},
    {"bytes_of_text", "bytes('x')\n", "TypeError: string argument without an encoding"},
    {"complex_text_and_imag", "complex('1', 2)\n", "TypeError: complex() argument 'real' must be a real number, not str"},
    {"unsupported_in_class_body", "class A:\n    x = 1\n    y = bytes('x', 'latin-1')\n", "in class A at line 3"},
    {"str_four_arguments", "str(b'x', 'utf-8', 'strict', 1)\n", "TypeError: str() takes at most 3 arguments (4 given)"},
    {"str_decoding_text", "str('x', encoding='utf-8')\n", "TypeError: decoding str is not supported"},
    {"getattribute_forwarding_missing",
     "class A:\n    def __getattribute__(self, n):\n        return object.__getattribute__(self, n)\nA().missing\n",
     "AttributeError: attribute \"missing\" not found"},
    {"globals_int_key", "globals()[1] = 2\n", "TypeError: namespace keys must be str, not int"},
};

// A second fixture is needed because a parameterised fixture has one parameter type, and these
// rows are of type Refusal. It holds no state either.
class ClassRefusals : public ::testing::TestWithParam<Refusal> {};

// Runs the program in the machine and looks only at how it ended. The host is not consulted, as
// the wording expected here is the machine's own, and for some rows the host would accept the
// program: Python reads float('1_0') as 10.0.
TEST_P(ClassRefusals, EndWithTheMessage) {
    const Refusal& r = GetParam();
    // The result is kept for the whole test because the checks below need three parts of it: the
    // status, the failure message and the error output.
    ProgramRun run = run_program(r.source);
    // Rules out a program that writes the expected words and still finishes normally. As an EXPECT
    // it does not end the test, so the text check below runs as well and shows what was written.
    EXPECT_NE(run.status, 0);
    // A failure can leave its words in either of two places. The message wins whenever it has any
    // content, and the error output is then not searched; only with an empty message is err used,
    // as when a traceback ends in "TypeError: bool expected at most 1 argument, got 2".
    const std::string text = run.message.empty() ? run.err : run.message;
    // The match is exact in case and spacing but may begin anywhere, so traceback lines before the
    // expected words do no harm. If both sources were empty, text would be empty too and the check
    // would fail, as each row expects at least some words. Streaming text puts the machine's real
    // output into the failure report, where npos alone would say nothing useful.
    EXPECT_NE(text.find(r.message), std::string::npos) << text;
}

// The prefix Programs can be used again because the full name also includes the suite, giving
// Programs/ClassRefusals.EndWithTheMessage/object_arity and the like. The names come from the rows
// here too, so the lambda relies on a member called name in the row type.
INSTANTIATE_TEST_SUITE_P(Programs, ClassRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::py
