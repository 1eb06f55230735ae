# Classes whose own __new__ keeps its locals in a scope of its own (it holds a generator
# expression, a comprehension or a closure), called warm: defaults of every kind, closures over
# the class's maker, the errors a binding raises, errors and returns from the body, recursion,
# and changes made while the sites are warm. Each "#### name" block is run in the machine and in
# the host's python3; standard output and status must agree.

#### scoped_new_bindings
def make(k):
    class R:
        def __new__(cls, v, w=k, *, z=[k]):
            self = object.__new__(cls)
            self.f = lambda: v + w + k + len(z)
            self.s = sum(x * v for x in (v, w))
            z.append(v)
            return self
    return R
R1, R2 = make(1), make(10)
class Sub(R1):
    pass
out = []
for i in range(40):
    a, b, c = R1(i), R2(i, i), Sub(i)
    out.append((a.f(), b.f(), c.f(), a.s, b.s, type(c).__name__))
print(out[::7], out[-1])
for args in ((), (1, 2, 3), ('a',)):
    for i in range(3):
        try:
            R1(*args)
        except TypeError as e:
            print(type(e).__name__, str(e).split('__new__() ')[-1])

#### scoped_new_results
class Other:
    pass
class Odd:
    def __new__(cls, n):
        items = [m * 2 for m in range(n)]
        if n == 2:
            return Other()
        if n == 3:
            return None
        if n == 4:
            raise ValueError(','.join(str(x) for x in items))
        return items[n]
    def __init__(self, n):
        print('never', n)
for n in (2, 3, 4, 5, 1, 2):
    for i in range(3):
        try:
            r = Odd(n)
            print(n, type(r).__name__)
        except (ValueError, IndexError) as e:
            print(n, type(e).__name__, e)
class Deep:
    def __new__(cls, n):
        return 0 if n == 0 else Deep(n - 1) + (lambda: n)()
print([Deep(k) for k in (0, 1, 30, 60)])
class Inf:
    def __new__(cls):
        return [Inf() for _ in (1,)]
try:
    Inf()
except RecursionError:
    print('recursion')

#### scoped_new_changes
class P:
    def __new__(cls, v, w=1):
        self = object.__new__(cls)
        self.t = tuple(v * x for x in range(w))
        return self
out = []
for i in range(12):
    if i == 4:
        P.__new__.__defaults__ = (3,)
    if i == 8:
        old = P.__new__
        P.__new__ = lambda cls, v, w=2: [old(cls, v, w), v]
    if i == 10:
        def init(self, v, w=0):
            self.seen = (v, w)
        P.__init__ = init
    p = P(i)
    out.append(p.t if isinstance(p, P) else (p[0].t, p[1]))
    if hasattr(p, 'seen'):
        out.append(p.seen)
print(out)
