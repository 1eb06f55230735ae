# Assigned __defaults__ and __kwdefaults__ take part in the calls that follow, on every call path:
# plain calls, calls with keywords, methods, class initialisers, functions that make functions,
# generators, and call sites that have already run. Each "#### name" block is run in the machine
# and in the host's python3; standard output and status must agree.

#### defaults_replaced
def f(a=1, b=2):
    return (a, b)
print(f(), f(5))
f.__defaults__ = (10, 20, 30)
print(f(), f(5), f(b=7), f.__defaults__)
def g(a, b=2):
    return (a, b)
for i in range(3):
    print(g(i))
g.__defaults__ = (7, 8)
print(g(), g(1), g(b=0))
g.__defaults__ = (9,)
print(g(1))
try:
    g()
except TypeError as e:
    print(e)

#### defaults_removed
def f(a, b=2, c=3):
    return (a, b, c)
print(f(1))
f.__defaults__ = None
for args in [(1,), (1, 2)]:
    try:
        print(f(*args))
    except TypeError as e:
        print(e)
print(f(1, 2, 3))
f.__defaults__ = (4, 5)
print(f(0))
del f.__defaults__
try:
    f(0)
except TypeError as e:
    print(e)
f.__defaults__ = ()
try:
    f(1, 2, 3, 4)
except TypeError as e:
    print(e)

#### defaults_wrong_type
def f(a=1):
    return a
for bad in ([1], 1, 'x'):
    try:
        f.__defaults__ = bad
    except TypeError as e:
        print(e)
    print(f())
try:
    f.__kwdefaults__ = (1,)
except TypeError as e:
    print(e)

#### kwdefaults_replaced
def h(a, *, k=1, m):
    return (a, k, m)
print(h(0, m=2))
h.__kwdefaults__ = {'m': 5, 'zz': 1, 'k': 6}
print(h(0), h(0, k=1))
h.__kwdefaults__ = {'m': 5}
try:
    h(0)
except TypeError as e:
    print(e)
h.__kwdefaults__ = None
try:
    h(0, m=2)
except TypeError as e:
    print(e)
def v(a, *rest, k=3, **kw):
    return (a, rest, k, kw)
v.__defaults__ = (1,)
v.__kwdefaults__ = {'k': 4}
print(v(), v(2, 3, x=1))
v.__defaults__ = (0,)
print(v(), v.__kwdefaults__)

#### method_and_init_defaults
class P:
    def __init__(self, x, y):
        self.x, self.y = x, y
    def m(self, a, b):
        return (self.x, self.y, a, b)
ps = [P(i, i) for i in range(3)]
print(ps[-1].m(1, 2))
P.__init__.__defaults__ = (40, 50)
P.m.__defaults__ = ('b',)
for i in range(3):
    p = P() if i else P(1)
    print(p.x, p.y, p.m('a'))
P.__init__.__defaults__ = None
try:
    P()
except TypeError:
    print('P() needs its arguments again')

#### scoped_and_generator_defaults
def outer(a, b):
    return lambda: a + b
def gen(n, step):
    for i in range(0, n, step):
        yield i
print(outer(1, 2)(), list(gen(5, 1)))
outer.__defaults__ = (10, 20)
gen.__defaults__ = (7, 3)
print(outer()(), outer(1)(), list(gen()), list(gen(4)))
g = gen()
gen.__defaults__ = (3, 1)
print(next(g), next(g), list(gen()))

#### defaults_assigned_while_running
def f(a, n=3):
    if n:
        f.__defaults__ = (n - 1,)
        return [a] + f(a + 1)
    return [a]
print(f(0))
def count(k=0):
    for i in range(3):
        count.__defaults__ = (k + 10 * (i + 1),)
    return k
print([count() for _ in range(3)])

#### defaults_assigned_by_runs_in_progress
def key(x, bump=0):
    key.__defaults__ = (bump + 1,)
    return -x + bump
print(sorted(range(6), key=key), key.__defaults__, list(map(key, [1, 2])))
def gen(n=3):
    gen.__defaults__ = (n + 1,)
    yield n
    gen.__defaults__ = (n + 2,)
    yield n
gs = [gen() for _ in range(4)]
print([list(g) for g in gs], gen.__defaults__)
def rec(d, n=0):
    if d:
        rec.__defaults__ = (n + 1,)
        m = max([rec(d - 1) for _ in range(2)], key=lambda v: v)
        return m + n
    return n
print(rec(5))
class C:
    def __init__(self, a, b=1):
        C.__init__.__defaults__ = (b + 1,)
        self.v = a + b
print([C(i).v for i in range(5)])

#### too_many_positional_counts_every_default
# The lower bound is the positional count less the number of defaults, below zero when more
# defaults were assigned than there are positional parameters.
def one(a):
    return a
def none():
    return 0
def kw(a, *, k):
    return (a, k)
def two(a=1, b=2):
    return (a, b)
one.__defaults__ = (1, 2, 3)
none.__defaults__ = (1, 2)
kw.__defaults__ = (4, 5)
print(one(), none(), kw(k=6))
cases = [(one, (1, 2), {}), (none, (1,), {}), (none, (1, 2), {}), (kw, (1, 2), {'k': 3}), (two, (1, 2, 3), {})]
def run():
    for f, args, kwargs in cases:
        try:
            f(*args, **kwargs)
        except TypeError as e:
            print(e)
run()
two.__defaults__ = (9,)
one.__defaults__ = None
run()
two.__defaults__ = ()
del none.__defaults__
run()

#### defaults_at_a_warm_site
# One call site, run many times with fewer values than parameters, sees each change of the
# defaults at once: replaced, shortened so that a parameter becomes required, then restored.
def f(a, b=1, c=[]):
    c.append(a)
    return a + b + len(c)
class K:
    def m(self, a, b=2):
        return a * b
k = K()
out = []
for i in range(12):
    if i == 4:
        f.__defaults__ = (10, [])
        K.m.__defaults__ = (3,)
    if i == 8:
        f.__defaults__ = ([],)
        K.m.__defaults__ = None
    try:
        out.append(f(i))
    except TypeError as e:
        out.append(str(e))
    try:
        out.append(k.m(i))
    except TypeError as e:
        out.append(str(e).replace("K.m()", "m()"))
print(out)

#### init_defaults_at_a_warm_site
# A class whose __init__ takes defaults, made many times from one site with fewer values than
# parameters, through a subclass too, while the defaults are replaced and then removed.
class G(object):
    def __init__(self, x=0, y=0, z=[]):
        z.append(x)
        self.x = x
        self.y = y
        self.n = len(z)
class H(G):
    pass
out = []
for i in range(12):
    if i == 4:
        G.__init__.__defaults__ = (5, 6, [])
    if i == 8:
        G.__init__.__defaults__ = None
    try:
        g, h = G(), H(i)
        out.append((g.x, g.y, g.n, h.x, h.n))
    except TypeError as e:
        out.append(str(e).replace("G.__init__()", "__init__()"))
print(out)

#### init_keywords_at_a_warm_site
# Classes made many times with keywords from warm sites, while the initialiser's defaults are
# replaced and removed, the initialiser itself is replaced, and the same class is also called
# with positional values or with a keyword the initialiser does not take.
class K(object):
    def __init__(self, a, b=1, c=2):
        self.t = (a, b, c)
class L(K):
    pass
def other(self, a, b=-1):
    self.t = ('other', a, b)
out = []
for i in range(16):
    if i == 4:
        K.__init__.__defaults__ = (10, 20)
    if i == 8:
        K.__init__.__defaults__ = None
    if i == 12:
        K.__init__ = other
    for make in (lambda: K(i, b=i), lambda: L(a=i, b=0), lambda: K(i), lambda: L(i, c=5), lambda: K(i, d=1)):
        try:
            out.append(make().t)
        except TypeError as e:
            out.append(str(e).split('()')[-1])
print(out)
