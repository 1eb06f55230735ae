# Program subclasses of builtin types called on warm call sites, len() of them, super() in its
# two forms with the methods it finds, and class methods loaded from their class, with the
# classes changed while the sites are warm. Each "#### name" block is run in the machine and in
# the host's python3; standard output and status must agree.

#### builtin_subclass_instances
class L(list):
    pass
class LL(L):
    pass
class T(tuple):
    pass
class D(dict):
    pass
class S(str):
    pass
class I(int):
    pass
out = []
for i in range(4):
    a = L()
    a.append(i)
    b = LL([i, i + 1])
    b.x = i
    t = T((i, 'x'))
    d = D(k=i)
    s = S('ab' * i)
    n = I(i * 7)
    out.append((type(a).__name__, a, type(b).__name__, b, b.x, t, d, s, n + 1, len(a), len(b), len(t)))
    if i == 1:
        L.__init__ = lambda self, *args: list.__init__(self, [9, 9])
    if i == 2:
        del L.__init__
for line in out:
    print(line)
try:
    L(1, 2)
except TypeError as e:
    print('TypeError')

#### builtin_subclass_gains_new
class L(list):
    pass
out = []
for i in range(4):
    try:
        out.append(L((i,)))
    except Exception as e:
        out.append(type(e).__name__)
    if i == 1:
        L.__new__ = lambda cls, *a: 'made by new'
for v in out:
    print(repr(v))

#### len_of_subclass_instances
class L(list):
    pass
class M(list):
    def __len__(self):
        return 42
class T(tuple):
    pass
x, y, z = L([1, 2, 3]), M([1]), T((1, 2))
out = []
for i in range(4):
    out.append((len(x), len(y), len(z)))
    x.append(i)
    if i == 1:
        L.__len__ = lambda self: -1 if False else 7
    if i == 2:
        del L.__len__
print(out)
try:
    M.__len__ = lambda self: -1
    len(y)
except ValueError as e:
    print('ValueError', e)

#### iteration_of_subclass_instances
class L(list):
    pass
class R(list):
    def __iter__(self):
        return iter(['r'])
class T(tuple):
    pass
x, y, z = L([1, 2]), R([1]), T((3, 4))
out = []
for i in range(4):
    out.append(([v for v in x], [v for v in y], [v for v in z], [v for v in L()]))
    for v in x:
        if v == 2:
            x.append(0)
            break
    if i == 1:
        L.__iter__ = lambda self: iter(('patched',))
    if i == 2:
        del L.__iter__
print(out)

#### super_forms
class A:
    def __init__(self, v):
        self.v = v
    def f(self, k):
        return ('A.f', self.v, k)
    @staticmethod
    def s(k):
        return ('A.s', k)
    @classmethod
    def c(cls, k):
        return ('A.c', cls.__name__, k)
    @property
    def p(self):
        return ('A.p', self.v)
class B(A):
    def __init__(self, v):
        super().__init__(v + 1)
    def f(self, k):
        return ('B',) + super().f(k) + super(B, self).f(k + 1)
    def g(self, k):
        return (super().s(k), super().c(k), super().p, super(B, self).s(k))
class C(B):
    def f(self, k):
        return ('C',) + super().f(k)
out = []
for i in range(4):
    c = C(i)
    out.append((c.v, c.f(i), c.g(i)))
    if i == 1:
        A.f = lambda self, k: ('new A.f', k)
for line in out:
    print(line)

#### super_errors
class A:
    def m(self):
        return 'A.m'
class B(A):
    def n(self):
        return super(5, self).m()
def outside():
    return super().m()
for f in (B().n, outside, B().n, outside):
    try:
        print(f())
    except (RuntimeError, TypeError) as e:
        print(type(e).__name__)

#### class_methods_from_their_class
class S:
    base = 10
    @classmethod
    def stronger(cls, a, b):
        return (cls.__name__, a < b, cls.base)
class T(S):
    base = 20
out = []
for i in range(4):
    out.append((S.stronger(i, 2), T.stronger(2, i)))
    if i == 1:
        S.stronger = classmethod(lambda cls, a, b: ('replaced', cls.__name__))
    if i == 2:
        S.stronger = staticmethod(lambda a, b: ('static', a, b))
for line in out:
    print(line)
