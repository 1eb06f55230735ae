# The special methods of program classes that subscripts, item stores, truth tests and len()
# reach from the fast loop: found on the class or a base, changed while the program runs, failing
# inside, and the builtin behaviour of subclasses of builtin types. Each "#### name" block is run
# in the machine and in the host's python3; standard output and status must agree.

#### truth_of_builtin_subclasses
class L(list):
    pass
class D(dict):
    pass
class I(int):
    pass
class S(str):
    pass
class T(tuple):
    pass
for v in (L(), L([0]), D(), D(a=1), I(0), I(7), S(""), S("x"), T(), T((1,))):
    n = 0
    for _ in range(3):
        if v:
            n += 1
    print(type(v).__name__, n, bool(v), not v, v and "and", v or "or")
todo = L([1, 2, 3, 4, 5])
steps = 0
while todo:
    todo.pop()
    steps += 1
print("drained", steps, todo)
# A method added to the class later is seen at once, and its removal too.
x = L([1])
seen = []
for i in range(6):
    if i == 2:
        L.__len__ = lambda self: 0
    if i == 4:
        del L.__len__
    seen.append(bool(x) if i % 2 else (1 if x else 0))
print(seen)
L.__bool__ = lambda self: False
print(bool(x), "yes" if x else "no")

#### truth_methods_in_branches
class B:
    def __init__(self, t):
        self.t = t
        self.calls = 0
    def __bool__(self):
        self.calls += 1
        return self.t
class N:
    def __init__(self, n):
        self.n = n
    def __len__(self):
        return self.n
class Sub(N):
    pass
def run():
    yes, no = B(True), B(False)
    out = []
    for i in range(4):
        if yes:
            out.append("y")
        if not no:
            out.append("n")
        out.append(yes and "a")
        out.append(no or "o")
        while no:
            out.append("never")
    for v in (N(0), N(3), Sub(0), Sub(2)):
        out.append("t" if v else "f")
    print(out, yes.calls, no.calls)
run()
# A class found to define __len__ and no __bool__, then given one, which it then loses.
class Sized:
    def __init__(self):
        self.asked = 0
    def __len__(self):
        self.asked += 1
        return self.asked % 2
class Loud(Sized):
    def __bool__(self):
        return True
def tally(v, rounds):
    return [1 if v else 0 for _ in range(rounds)]
s = Sized()
print(tally(s, 4), tally(Loud(), 3))
Sized.__bool__ = lambda self: False
print(tally(s, 2), s.asked)
del Sized.__bool__
print(tally(s, 3), s.asked)

#### truth_method_failures
class Bad:
    def __bool__(self):
        return 1
class Boom:
    def __bool__(self):
        raise KeyError("inside")
def probe(v):
    try:
        if v:
            return "true"
        return "false"
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
def outer(v):
    if v:
        return 1
    return 0
class Sized:
    def __init__(self, n):
        self.n = n
    def __len__(self):
        return self.n
class Shrunk(list):
    def __len__(self):
        return -5
cases = [Bad(), Boom(), Shrunk([1])] + [Sized(n) for n in (0, 3, True, -1, 2**70, -2**70, 1.5, "x")]
for v in cases:
    print(probe(v))
    try:
        outer(v)
    except Exception as e:
        print("outer", type(e).__name__, e)

#### setitem_of_program_classes
class Grid:
    def __init__(self):
        self.cells = [0] * 4
    def __setitem__(self, i, v):
        self.cells[i] = v
    def __getitem__(self, i):
        return self.cells[i]
class Child(Grid):
    pass
class Picky(Grid):
    def __setitem__(self, i, v):
        if v < 0:
            raise ValueError("negative")
        super().__setitem__(i, v * 10)
class Plain:
    pass
def fill(g):
    for i in range(4):
        g[i] = i + 1
    total = 0
    for i in range(4):
        total += g[i]
    return total
print(fill(Grid()), fill(Child()), fill(Picky()))
p = Picky()
try:
    p[0] = -1
except ValueError as e:
    print("caught", e, p.cells)
try:
    Plain()[0] = 1
except TypeError as e:
    print(e)
def leak(g):
    g["bad"] = 1
try:
    leak(Grid())
except TypeError as e:
    print("outer", e)
g = Grid()
g[1] = 5
Grid.__setitem__ = lambda self, i, v: self.cells.__setitem__(i, -v)
g[2] = 5
print(g.cells)
# What __setitem__ returns is dropped, in a loop, a chained store and a store to a deep recursion.
class Log:
    def __init__(self):
        self.seen = []
    def __setitem__(self, k, v):
        self.seen.append((k, v))
        return self.seen
a, b = Log(), Log()
for i in range(5):
    a[i] = b[-i] = i * i
print(a.seen, b.seen)
def deep(n):
    if n:
        return deep(n - 1)
    a["deep"] = n
deep(50)
print(a.seen[-1])

#### getitem_and_len_of_program_classes
class Base:
    def __init__(self, n):
        self.n = n
    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return i * i
    def __len__(self):
        return self.n
class Derived(Base):
    pass
class LL(list):
    pass
def walk(c):
    out = []
    for i in range(len(c)):
        out.append(c[i])
    return out, len(c), list(c)
print(walk(Base(3)), walk(Derived(4)))
ll = LL([3, 4])
print(len(ll), ll[0], ll[-1])
LL.__len__ = lambda self: 99
print(len(ll), bool(ll))

#### items_of_sequence_subclasses
class L(list):
    pass
class T(tuple):
    pass
class Deep(L):
    pass
class Own(list):
    def __getitem__(self, i):
        return ("own", list.__getitem__(self, i))
def read(seq):
    out = []
    for i in (0, 1, -1, -3):
        out.append(seq[i])
    try:
        seq[3]
    except IndexError as e:
        out.append(str(e))
    return out
print(read(L([1, 2, 3])), read(T((4, 5, 6))), read(Deep([7, 8, 9])), read(Own([0, 1, 2])))
x = L([10, 20, 30])
got = []
for i in range(4):
    if i == 2:
        L.__getitem__ = lambda self, k: k * 100
    got.append(x[1])
del L.__getitem__
got.append(x[1])
print(got, x[1:], x[True])
y = L([0, 0, 0])
for i in range(6):
    if i == 3:
        L.__setitem__ = lambda self, k, v: list.__setitem__(self, k, v + 1000)
    y[i % 3] = i
    y[-1] = -i
print(y)
del L.__setitem__
y[0] = "back"
try:
    y[5] = 1
except IndexError as e:
    print(e, y)
try:
    T((1,))[0] = 2
except TypeError as e:
    print(e)

#### special_methods_of_many_classes_in_turn
# Classes made one after another, each answering a few operators, called in turn in one loop:
# what each class binds is told apart from its neighbours' however their remembered answers
# crowd, and a method replaced or removed midway is seen at once.
def make(k):
    class C:
        def __init__(self, v):
            self.v = v
        def __len__(self):
            return self.v + k
        def __lt__(self, o):
            return self.v * k < o.v
        def __add__(self, o):
            return self.v + o.v + k
        def __eq__(self, o):
            return (self.v + k) % 3 == o.v % 3
        def __getitem__(self, i):
            return self.v * i + k
        def __bool__(self):
            return (self.v + k) % 2 == 0
        def __contains__(self, x):
            return x == k
    return C
classes = [make(k) for k in range(12)]
pairs = [(C(i % 5), C((i * 7) % 5)) for i, C in enumerate(classes)]
total = []
for r in range(4):
    if r == 2:
        classes[3].__len__ = lambda self: 100
        del classes[4].__lt__
        classes[5].__add__ = lambda self, o: "replaced"
    row = []
    for i, (a, b) in enumerate(pairs):
        try:
            lt = a < b
        except TypeError as e:
            lt = str(e)
        row.append((len(a), lt, a + b, a == b, a[r], bool(a), i in a, 3 in b))
    total.append(row)
for row in total:
    print(row)

#### conversions_look_on_the_type_only
# round, math.floor/ceil/trunc, operator.index and the float conversions of math take the special
# method from the class: neither an instance attribute nor __getattr__ supplies it.
import math, operator
class Hooked:
    def __getattr__(self, name):
        return lambda *a: 7
class Own:
    pass
own = Own()
for name in ("__round__", "__floor__", "__ceil__", "__trunc__", "__index__", "__float__"):
    setattr(own, name, lambda *a: 7)
class Defined:
    def __round__(self, n=None): return ("round", n)
    def __floor__(self): return "floor"
    def __ceil__(self): return "ceil"
    def __trunc__(self): return "trunc"
    def __index__(self): return 5
    def __float__(self): return 2.5
calls = [("round", round), ("round1", lambda x: round(x, 1)), ("floor", math.floor), ("ceil", math.ceil),
         ("trunc", math.trunc), ("index", operator.index), ("sqrt", math.sqrt),
         ("isclose", lambda x: math.isclose(x, 7)), ("fsum", lambda x: math.fsum([x]))]
for label, x in (("hooked", Hooked()), ("own", own), ("defined", Defined())):
    for name, f in calls:
        try:
            print(label, name, f(x))
        except TypeError as e:
            print(label, name, "TypeError", e)

#### sequence_repeat_by_index
# A count with __index__ repeats every builtin sequence, on either side and in place; the
# class's own __mul__/__rmul__ still come first, and a bad __index__ result is refused.
class N:
    def __init__(self, n): self.n = n
    def __index__(self): return self.n
class R(N):
    def __rmul__(self, other): return "rmul"
print("ab" * N(3), N(2) * "xy", [1, 2] * N(2), N(2) * (0,), b"q" * N(3), bytearray(b"z") * N(2), "ab" * N(-1))
s, l, t, ba = "c", [0], (1,), bytearray(b"w")
same = l
s *= N(3); l *= N(3); t *= N(2); ba *= N(2)
print(s, l, l is same, t, ba)
print("ab" * R(2), [1] * R(5))
class Bad:
    def __index__(self): return 1.5
class Plain:
    pass
for count in (Bad(), Plain(), 2.0):
    try:
        print("ab" * count)
    except TypeError as e:
        print("TypeError", e)
