# Instances made by object.__new__ called from Python code, and classes whose own __new__ takes
# defaults, on warm call sites: every kind of target, the instances' attributes, the errors, and
# changes made while the sites are warm. Each "#### name" block is run in the machine and in the
# host's python3; standard output and status must agree.

#### object_new_targets
_new = object.__new__
class A:
    def __init__(self, x):
        self.x = x
class B(A):
    pass
class I(int):
    pass
class L(list):
    pass
class E(Exception):
    pass
class S:
    __slots__ = ('a',)
out = []
for target in (A, B, A, S, object, I, L, E, int, list, 5, 'A', None, A):
    for i in range(3):
        try:
            o = _new(target)
        except TypeError as e:
            out.append(str(e))
            continue
        out.append((type(o).__name__, hasattr(o, 'x'), isinstance(o, A)))
for line in out:
    print(line)

#### object_new_results_hold_their_attributes
_new = object.__new__
class D:
    pass
class Sub(D):
    def total(self):
        return self._sign + self._int + self._exp
def mk(sign, coef, exp, cls=D):
    d = _new(cls)
    d._sign = sign
    d._int = coef
    d._exp = exp
    return d
class M:
    @classmethod
    def make(cls, a, b):
        o = object.__new__(cls)
        o.a, o.b = a, b
        return o
class N(M):
    pass
made = [mk(i & 1, i, -i, Sub if i % 3 else D) for i in range(40)]
pairs = [(N if i % 2 else M).make(i, str(i)) for i in range(40)]
print(sum(d._int for d in made), [d.total() for d in made if type(d) is Sub][:5])
print([type(p).__name__ + p.b for p in pairs[:6]], vars(made[7]), vars(pairs[9]))
made[3]._int = 'x'
del made[4]._exp
print(made[3]._int, hasattr(made[4], '_exp'), made[5]._exp)

#### object_new_after_class_changes
_new = object.__new__
class C:
    pass
def make(cls):
    o = _new(cls)
    o.v = 1
    return o
seen = []
for i in range(12):
    if i == 4:
        C.__new__ = staticmethod(lambda cls: 'made by C')
    if i == 8:
        del C.__new__
        C.__init__ = lambda self, *a: None
    o = make(C)
    seen.append((type(o).__name__, o.v, type(C()).__name__ if i != 5 else C()))
print(seen)

#### new_with_defaults
_new = object.__new__
class Num:
    def __new__(cls, value=0, context=None):
        self = _new(cls)
        if isinstance(value, int):
            self.v = value
            self.c = context
            return self
        if value == 'other':
            return [value]
        raise TypeError('cannot make %r' % (value,))
class Sub(Num):
    pass
out = []
for i in range(8):
    a, b, c = Num(i), Sub(), Num(i, 'ctx')
    out.append((type(a).__name__, a.v, type(b).__name__, b.v, b.c, c.c))
print(out)
print(Num('other'), Sub('other'))
for bad in ('x', 2.5):
    try:
        Num(bad)
    except TypeError as e:
        print(e)
try:
    Num(1, 2, 3)
except TypeError as e:
    print(str(e).replace('Num.__new__()', '__new__()'))

#### new_defaults_changed_at_a_warm_site
class P:
    def __new__(cls, a=1, b=[]):
        b.append(a)
        o = object.__new__(cls)
        o.s = (a, len(b))
        return o
out = []
for i in range(12):
    if i == 4:
        P.__new__.__defaults__ = (7, [])
    if i == 8:
        P.__new__.__defaults__ = None
    try:
        out.append((P().s, P(i).s))
    except TypeError as e:
        out.append(str(e).replace('P.__new__()', '__new__()'))
print(out)

#### new_with_defaults_recursing
class R:
    def __new__(cls, n=0, acc=None):
        if n == 0:
            return object.__new__(cls)
        return R(n - 1)
print(type(R(30)).__name__)
try:
    R(100000)
except RecursionError as e:
    print('RecursionError')
print(type(R(5)).__name__)

#### class_loads_of_builtin_methods
# Loads from a class of what only a builtin base binds, at warm sites, while a class of the
# program starts and stops binding the name itself.
class P:
    pass
class Q(P):
    pass
class I(int):
    pass
def make(cls):
    o = cls.__new__(cls)
    o.k = cls.__name__
    return o
out = []
for i in range(12):
    if i == 4:
        P.__new__ = staticmethod(lambda cls: 'from P')
        P.__init__ = lambda self: None
    if i == 8:
        del P.__new__
        del P.__init__
    cls = (P, Q)[i % 2]
    o = make(cls) if i not in (4, 5, 6, 7) else cls.__new__(cls)
    init = cls.__init__
    out.append((o if isinstance(o, str) else o.k, init is object.__init__, cls.__eq__(o, o), I.__new__(I, i) + 1))
print(out)
