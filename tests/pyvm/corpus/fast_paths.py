# Programs aimed at the interpreter's fast paths: module names, subscripts on subclasses and
# odd keys, builtin methods on subclasses, argument binding, methods replaced after a call site
# has run, generators, sorting and integer/float edge values. Each "#### name" block is run in
# the machine and in the host's python3; standard output and status must agree.

#### global_in_function
n = 0
def inc():
    global n
    n += 1
for i in range(5):
    inc()
print(n)
def make():
    global z
    z = 'made'
make()
print(z)

#### class_body_names
x = 'mod'
class C:
    x = 'cls'
    y = x + '!'
    def m(self):
        return x
print(C.y, C().m())

#### dict_subclass_missing_getitem
class D(dict):
    def __missing__(self, k):
        return k * 2
d = D(a=1)
print(d['a'], d['bb'], d.get('bb'))
class E(dict):
    def __getitem__(self, k):
        return 'E' + str(k)
    def __setitem__(self, k, v):
        dict.__setitem__(self, k, v * 10)
e = E()
e[1] = 2
print(e[1], dict.__getitem__(e, 1), list(e.items()))
for i in range(3):
    e[i] = i
print(dict(e))

#### list_tuple_subclass_getitem
class L(list):
    def __getitem__(self, i):
        return ('L', list.__getitem__(self, i))
    def __setitem__(self, i, v):
        list.__setitem__(self, i, v + 1)
l = L([1, 2, 3])
for i in range(3):
    print(l[i], l[-1])
l[0] = 10
print(list(l))
class T(tuple):
    def __getitem__(self, i):
        return 'T'
t = T((1, 2))
print(t[0], t[5])

#### custom_hash_eq
class K:
    def __init__(self, v): self.v = v
    def __hash__(self): return hash(self.v)
    def __eq__(self, o): return isinstance(o, K) and self.v == o.v
d = {}
for i in range(5):
    d[K(i % 3)] = i
print(len(d), d[K(1)])
class Weird:
    def __hash__(self): return 1
    def __eq__(self, o):
        return True
d = {1: 'one'}
print(d[Weird()])

#### tuple_index_errors
t = (1, 2)
try:
    t[2]
except IndexError as e:
    print(e)
s = 'ab'
try:
    s[5]
except IndexError as e:
    print(e)
try:
    {}['k']
except KeyError as e:
    print(repr(e))

#### append_override
class L(list):
    def append(self, x):
        list.append(self, x * 2)
a = L()
for i in range(3):
    a.append(i)
print(a)
objs = [[], L(), []]
for o in objs:
    o.append(5)
print(objs)
class Q:
    def __init__(self): self.items = []
    def append(self, x): self.items.append(-x)
for o in [[], Q(), []]:
    o.append(1)
    print(getattr(o, 'items', o))

#### str_iadd_aliasing
s = 'ab'
t = s
s += 'cd'
print(s, t)
parts = ['x']
for i in range(3):
    u = parts[0]
    parts[0] += str(i)
    print(u, parts[0])
l = [1]
l2 = l
l += [2]
print(l2)
tu = (1,)
tu2 = tu
tu += (2,)
print(tu, tu2)

#### function_args
def f(a, b=2, *args, c, d=4, **kw):
    return (a, b, args, c, d, sorted(kw.items()))
print(f(1, c=3))
print(f(1, 5, 6, 7, c=3, e=9))
print(f(*[1, 2, 3], **{'c': 0, 'z': 1}))
for call in [lambda: f(), lambda: f(1), lambda: f(1, 2, c=1, a=3)]:
    try:
        call()
    except TypeError:
        print('TypeError')
def g(x=[]):
    x.append(1)
    return len(x)
print(g(), g(), g([]))

#### star_calls_in_loop
# Functions taking *args (and **kwargs) called with positional values from a loop: the
# parameters given, the tuple of the rest, defaults, a fresh empty dict on every call, keyword-
# only defaults, too few values, and a wrapper recursing to the depth limit.
def only(*args):
    return args
def pos(a, b=5, *rest, **kw):
    kw[a] = b
    return a, b, rest, sorted(kw.items())
def kwonly(a, *rest, z=9, **kw):
    return a + z + len(rest) + len(kw)
def needs_two(a, b, *rest):
    return a + b
def run():
    seen = []
    dicts = []
    def keep(*args, **kw):
        dicts.append(kw)
        return len(args)
    for i in range(6):
        seen.append((only(), only(i), only(i, i + 1)))
        seen.append(pos(i))
        seen.append(pos(i, 1, 2, 3))
        seen.append(kwonly(i, 1, 2))
        seen.append(keep(i, i))
        try:
            needs_two(i)
        except TypeError:
            seen.append('TypeError')
    print(seen)
    print(len(dicts), len({id(d) for d in dicts}) == len(dicts), all(d == {} for d in dicts))
run()
def down(n, *args, **kw):
    return down(n + 1, *args)
def start():
    for _ in range(2):
        try:
            down(0)
        except RecursionError:
            print('RecursionError')
start()

#### recursion_error
import sys
def r(n):
    return r(n + 1)
try:
    r(0)
except RecursionError as e:
    print('RecursionError')
print('after')

#### method_replaced_after_cache
class C:
    def f(self): return 'old'
c = C()
out = []
for i in range(4):
    out.append(c.f())
    if i == 1:
        C.f = lambda self: 'new'
print(out)
out = []
for i in range(4):
    out.append(c.f())
    if i == 1:
        c.f = lambda: 'inst'
print(out)
del c.f
print(c.f())

#### generators_send_throw_close
def g():
    try:
        x = yield 1
        while True:
            x = yield x * 2
    except ValueError:
        yield 'caught'
    finally:
        print('fin')
it = g()
print(next(it), it.send(3), it.send(4), it.throw(ValueError), )
it.close()
def sub():
    yield 1
    return 'ret'
def outer():
    r = yield from sub()
    yield r
print(list(outer()))
def bad():
    yield 1
    raise KeyError('k')
try:
    for x in bad():
        print(x)
except KeyError as e:
    print('KeyError', e)
print(sum(i for i in range(10)), min(i*i - 5*i for i in range(10)), max((c for c in 'hello'), default=0))

#### sort_cases
for l in [[1, 'a'], [1.5, None], ['b', 2]]:
    try:
        sorted(l)
    except TypeError as e:
        print(e)
print(sorted([3, 1.5, 2, -0.0, 0]))
pairs = [(1, 'b'), (0, 'a'), (1, 'a'), (0, 'b')]
print(sorted(pairs, key=lambda p: p[0]), sorted(pairs, key=lambda p: p[0], reverse=True))
l = [5, 3, 4]
def k(x):
    l.append(x)
    return x
try:
    l.sort(key=k)
except ValueError as e:
    print(e)
class B:
    def __lt__(self, o): raise RuntimeError('lt')
try:
    sorted([B(), B()])
except RuntimeError as e:
    print('RuntimeError', e)
nan = float('nan')
print(sorted([3, 1, 2]), len(sorted([nan, 1, nan, 0])))

#### numbers_boundaries
vals = [2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, -1, 3, -7]
for a in vals:
    for b in [1, -1, 3, -7, 2**63, -2**63 - 1]:
        print(a + b, a - b, a * b, a // b, a % b, divmod(a, b))
for a in [1, -1, 2**62, -2**62, 2**63 - 1]:
    print(a << 1, a << 63, a >> 1, a >> 70, -a >> 3)
print(2**63 * 2, (-2)**63, (-2)**64, pow(3, 200, 2**64 + 13), pow(-3, 5, 7), pow(3, -1, 7))
print(abs(-2**63), -(-2**63), ~(2**63 - 1))


#### big_int_floor_division_by_words
# Exact and inexact quotients of both signs, results in and out of the word range.
bigs = [10 ** 40, 10 ** 40 + 7, -10 ** 40, -10 ** 40 - 7, 2 ** 64, -2 ** 64, 3 * (2 ** 63 - 1), -3 * (2 ** 63 - 1) - 1]
words = [1, -1, 2, -2, 7, -7, 10, 100, -100, 2 ** 63 - 1, -(2 ** 63 - 1)]
for a in bigs:
    print([a // w for w in words])
    print([(a // w) * w + a % w == a for w in words])
x = 10 ** 40
x //= 3
print(x, -x // 10, (x * x) // -(2 ** 62))

#### big_int_two_limb_division_and_word_overflow
# Dividends up to two limbs of both signs by words of both signs (the most negative one too),
# and sums and products of two words that overflow into two limbs.
words = [1, -1, 2, -3, 10, -10, 2 ** 32 + 1, 2 ** 63 - 1, -(2 ** 63 - 1), -2 ** 63]
bigs = []
for e in (63, 64, 65, 100, 127, 128):
    for d in (-1, 0, 1):
        bigs += [2 ** e + d, -(2 ** e) - d]
for a in bigs:
    print([(a // w, a % w) for w in words])
    print([divmod(w, a) for w in words[:4]])
edge = [2 ** 63 - 1, -2 ** 63, 2 ** 62, -(2 ** 62) - 1, 3, -1]
print([a * b for a in edge for b in edge])
print([a + b for a in edge for b in edge], [a - b for a in edge for b in edge])

#### big_int_results_across_collections
# Enough short-lived big ints for many collections, so later results are made in the storage of
# earlier ones: growing, shrinking back into a word and changing sign.
a, b = 3 ** 90, -(7 ** 40)
total, words, keep = 0, 0, []
for i in range(30000):
    p = a * (i + 1)
    q = p + b
    r = q // (i + 2)
    s = r - r // 2 * 2
    t = (p - a * i) - a
    total += s + t + (q % 1000003)
    if -2 ** 63 <= t < 2 ** 63:
        words += 1
    if i % 5000 == 0:
        keep.append(q)
print(total, words, sum(keep) % 10 ** 12, [k % 97 for k in keep])

#### big_int_comparisons_in_loops
# Big ints against each other and against inline ints, on both sides, for every order, in
# conditions and as values; a subclass keeps its own comparison.
class Rev(int):
    def __lt__(self, other):
        return int(self) > other
vals = [0, 1, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 2 ** 64, 2 ** 200, -2 ** 200]
counts = [0] * 6
for x in vals:
    for y in vals:
        if x < y:
            counts[0] += 1
        if x <= y:
            counts[1] += 1
        if x == y:
            counts[2] += 1
        if x != y:
            counts[3] += 1
        if x > y:
            counts[4] += 1
        if x >= y:
            counts[5] += 1
print(counts, [(x < 2 ** 64, 2 ** 64 >= x, x == 2 ** 63) for x in vals])
print(Rev(2 ** 70) < 2 ** 71, Rev(2 ** 70) < 5, 2 ** 80 > Rev(3))

#### big_int_text_forms
# Plain big ints print by their digits; subclasses keep their own __repr__ and __str__.
class Loud(int):
    def __repr__(self):
        return "Loud(%d)" % int(self)
class Quiet(int):
    pass
for v in [2 ** 64, -2 ** 64 - 1, 10 ** 50, Loud(2 ** 70), Quiet(-(10 ** 30))]:
    print(str(v), repr(v), [v], "%s|%r" % (v, v), f"{v}|{v!r}")
try:
    str(10 ** 5000)
except ValueError as e:
    print(type(e).__name__, str(e)[:40])

#### builtin_shadow_via_global_stmt
def f():
    return len([1, 2])
def shadow():
    global len
    len = lambda x: 'shadow'
def unshadow():
    global len
    del len
out = []
for i in range(6):
    out.append(f())
    if i == 1: shadow()
    if i == 3: unshadow()
print(out)

#### module_name_rebound_in_loop
def a(): return 'a'
def b(): return 'b'
def run():
    return helper()
helper = a
r = []
for i in range(4):
    r.append(run())
    helper = b if helper is a else a
print(r)

#### del_name_error_in_function
v = 1
def f():
    return v
print(f())
del v
try:
    f()
except NameError as e:
    print(e)
try:
    print(undefined_name_x)
except NameError as e:
    print(e)

#### class_body_shadows_builtin
class C:
    len = 5
    x = len
    def m(self):
        return len('ab')
print(C.x, C().m())

#### dict_eq_mutates
class M:
    def __init__(self, d): self.d = d
    def __hash__(self): return 7
    def __eq__(self, o):
        self.d.clear()
        return False
d = {}
m = M(d)
d[M(d)] = 1
try:
    print(d[m])
except KeyError:
    print('KeyError')
except RuntimeError as e:
    print('RuntimeError')
print(len(d))

#### list_store_neg_and_subclass_missing
l = [0, 1, 2]
for i in range(-3, 3):
    l[i] = i * 10
print(l)
try:
    l[3] = 1
except IndexError as e:
    print(e)
try:
    l[-4] = 1
except IndexError as e:
    print(e)
class D(dict):
    def __missing__(self, k):
        self[k] = len(self)
        return self[k]
d = D()
for k in 'abcab':
    d[k]
print(d)
try:
    (1, 2)[0] = 5
except TypeError as e:
    print(e)

#### generator_close_and_return
def g():
    try:
        yield 1
        yield 2
    except GeneratorExit:
        print('exit')
        raise
it = g()
next(it)
it.close()
it.close()
print(list(it))
def h():
    yield 1
x = h()
try:
    x.throw(KeyError('k'))
except KeyError as e:
    print('thrown', e)
def ret():
    return (yield)
r = ret()
next(r)
try:
    r.send(42)
except StopIteration as e:
    print(e.value)

#### instance_attr_shadows_method
class C:
    def f(self): return 'method'
c = C()
out = []
for i in range(3):
    out.append(c.f())
c.__dict__['f'] = lambda: 'attr'
for i in range(2):
    out.append(c.f())
print(out)
class P:
    @property
    def p(self): return 1
pp = P()
try:
    pp.p = 3
except AttributeError:
    print('AE')
#### contains_on_subclasses
class D(dict):
    def __contains__(self, k): return k == 'magic'
class S(set):
    def __contains__(self, k): return True
class L(list):
    def __contains__(self, k): return False
d = D(a=1)
print('a' in d, 'magic' in d, 'x' not in d, 1 in S(), 1 in L([1]), 1 not in L([1]))
class K:
    def __hash__(self): return hash(1)
    def __eq__(self, o): return o == 1
print(K() in {1: 0}, K() in {1}, K() in [1], 1.0 in {1}, True in {1: 2})
try:
    [] in {}
except TypeError as e:
    print(e)


#### augmented_subscripts
class D(dict):
    def __setitem__(self, k, v):
        dict.__setitem__(self, k, v * 2)
d = D(a=1)
for i in range(3):
    d['a'] += 1
print(d)
l = [1, 2]
for i in range(3):
    l[-1] += i
print(l)
c = {}
for w in 'abab':
    c[w] = c.get(w, 0) + 1
print(c)

#### generator_frames_switched_by_loops
# Loops and `yield from` chains over generators, with bodies that hold a try, a with or an
# exception across a yield, sends into a delegate, and a failure inside a chain.
def numbers(n):
    for i in range(n):
        yield i
def evens(src):
    for x in src:
        if x % 2 == 0:
            yield x
def chain(*parts):
    for p in parts:
        r = yield from p
        if r is not None:
            print("returned", r)
def guarded(src):
    try:
        for x in src:
            yield x * 10
    finally:
        print("guarded done")
class Scope:
    def __enter__(self):
        return self
    def __exit__(self, *a):
        print("scope exit", a[0])
        return False
def scoped(src):
    with Scope():
        for x in src:
            yield x
def handling(src):
    for x in src:
        try:
            raise KeyError(x)
        except KeyError:
            yield x + 100
def inner():
    got = yield "first"
    got2 = yield got
    return got2
def delegating():
    result = yield from inner()
    yield ("inner gave", result)
    yield from numbers(2)
def boom(n):
    for i in range(n):
        if i == 2:
            raise ValueError("at", i)
        yield i
total = 0
for v in chain(evens(numbers(50)), guarded(numbers(3)), scoped(numbers(2)), handling(numbers(2))):
    total += v
print(total)
print(list(chain(delegating(), [7, 8])))
g = delegating()
print(next(g), g.send("a"), g.send("b"), next(g), next(g))
try:
    for v in chain(numbers(2), boom(5)):
        print("item", v)
except ValueError as e:
    print("caught", e.args)
print(sum(x * x for x in evens(numbers(20))), max(chain(numbers(4), numbers(9))))
def deep(n):
    if n == 0:
        yield 0
        return
    yield from deep(n - 1)
    yield n
print(sum(deep(12)), list(zip(numbers(3), deep(3))))

#### yield_from_passes_values_through
# Values pass through several delegating frames to a loop, a delegate is shared or already
# finished, a generator delegates to itself, and a failure deep in the chain reaches the loop.
def leaf(n):
    for i in range(n):
        yield i
    return "leaf%d" % n
def middle(n):
    r = yield from leaf(n)
    yield r
    return r + "!"
def top(n):
    r = yield from middle(n)
    yield r
print(list(top(3)), [v for v in top(0)])
shared = leaf(4)
def take(src):
    r = yield from src
    yield ("done", r)
print(list(take(shared)), list(take(shared)))
def selfish():
    yield from me
me = selfish()
try:
    for v in me:
        print("never", v)
except ValueError as e:
    print("caught", e)
def failing(n):
    for i in range(n):
        if i == 3:
            raise KeyError(i)
        yield i
got = []
try:
    for v in middle(0):
        got.append(v)
    for v in take(take(failing(9))):
        got.append(v)
except KeyError as e:
    print("key", e, got)

#### instances_compared_as_their_classes_change
class R: pass
class S(R): pass
a, b = R(), S()
def eqs():
    return [a == b, a != b, b == b, a == a, b != a, a == 1]
print(eqs())
R.__eq__ = lambda self, o: 'R.eq'
print(eqs())
S.__ne__ = lambda self, o: 'S.ne'
print(eqs())
del R.__eq__
print(eqs())
new = object.__new__
made = [new(c) for c in (R, S, R)]
print([type(m).__name__ for m in made], made[0] == made[2], made[1] != made[1])
for bad in (int, 3, Exception):
    try:
        new(bad)
    except TypeError as e:
        print('TypeError', e)

#### isinstance_at_call_sites
class A: pass
class B(A): pass
class Meta(type):
    def __instancecheck__(cls, obj):
        return obj == 'yes'
class M(metaclass=Meta): pass
class IntSub(int): pass
cases = [1, True, 1.5, 'x', b'y', [1], (1,), {1: 2}, {1}, None, A(), B(), IntSub(3), A, len, range(2)]
for v in cases:
    print([isinstance(v, t) for t in (int, bool, float, str, bytes, list, tuple, dict, set, object, type, A, B, M, IntSub, range)])
print(isinstance('yes', M), isinstance('no', M), isinstance(3, (str, int)), isinstance(B(), (str, A)))
def walk(node):
    if isinstance(node, dict):
        return sum(walk(v) for v in node.values()) + 1
    if isinstance(node, list):
        return sum(walk(v) for v in node) + 1
    return 1
print(walk({'a': [1, {'b': [2, 3]}], 'c': {}}))
try:
    isinstance(1)
except TypeError as e:
    print('TypeError', e)

#### enumerate_rows_in_place
ba = bytearray(b'\x00\x01\xff\x10')
print([(k, v) for k, v in enumerate(ba)])
for k, v in enumerate(b'xyz', 2**63 - 2):
    print(k, v)
for k, v in enumerate(b'ab', -1):
    print(k, v)
for k, v in enumerate((None, 'a', 2.5)):
    print(k, v)
for k, v in enumerate(range(10, 0, -4)):
    print(k, v)
grow = bytearray(b'ab')
for k, v in enumerate(grow):
    if k < 3:
        grow.append(v + 1)
print(grow)
shrink = [1, 2, 3, 4]
for k, v in enumerate(shrink):
    del shrink[0]
    print(k, v)
it = enumerate(bytes(3))
for k, v in it:
    print(k, v, next(it, 'end'))
for k, v in enumerate(iter([5, 6])):
    print(k, v)
try:
    for k, v, w in enumerate(b'ab'):
        pass
except ValueError as e:
    print(e)
b = bytearray(range(12))
b[::-3] = b'ABCD'
b[10:1:-2] = bytes(5)
b[1::5] = bytearray(b'xyz')
b[5:5:2] = b''
print(b)
try:
    b[::2] = b'abc'
except ValueError as e:
    print(type(e).__name__)
print(sum(bytearray(range(256)) * 3), sum(b'', 7))

#### class_values_read_through_instances
class Base:
    TABLE = [10, 20, 30]
    SCALE = 2
class Tab(Base):
    NAME = 'tab'
    def __init__(self):
        self.x = 1
    def total(self):
        return self.TABLE[1] * self.SCALE + self.x
    def name(self):
        return self.NAME
class Other:
    SCALE = 5
    TABLE = (1, 2, 3)
    def __init__(self):
        self.x = 0
class Twice:
    def __get__(self, obj, owner):
        return 'got' if obj is not None else 'class'
def read(o):
    return o.TABLE[1] * o.SCALE + o.x
t, o = Tab(), Other()
out = []
for i in range(4):
    out.append(t.total())
    out.append(read(t if i % 2 else o))
Base.SCALE = 3
out.append(t.total())
Base.TABLE.append(40)
out.append(len(t.TABLE))
t.SCALE = 100
out.append(t.total())
del t.SCALE
out.append(t.total())
t.__dict__['NAME'] = 'own'
out.append(t.name())
del t.__dict__['NAME']
out.append(t.name())
Tab.NAME = Twice()
out.append(t.name())
Tab.NAME = property(lambda self: 'prop')
out.append(t.name())
print(out)

#### list_extend_and_join
# In-place extension by the list itself, by a tuple and by other iterables; joins of two lists;
# subclasses on either side, which keep their own methods, and the operand errors.
class L(list):
    def __iadd__(self, other):
        print('iadd', len(other))
        self.extend(other)
        return self
    def __add__(self, other):
        return 'L+'
class T(tuple):
    pass
a = [1, 'two']
a += a
a += (3,)
a += T((4, 5))
a += range(2)
a += 'xy'
a += {6: 0}
print(a)
b = a
b += [7]
print(a is b, len(a))
x = L([1])
x += [2]
print(x, type(x).__name__, [0] + x, x + [0])
y = [1]
y += x
print(y, type(y).__name__)
j = [1, 2] + [3]
print(j, j + j, [] + [], type([1] + L()).__name__)
for bad in (1, None, 2.5):
    try:
        z = [1]
        z += bad
    except TypeError as e:
        print('TypeError:', e)
try:
    [1] + (2,)
except TypeError as e:
    print('TypeError:', e)
