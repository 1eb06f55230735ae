# Programs aimed at what the fast loop runs in place: calls of functions that hold a nested
# function or generator expression, classes called, every kind of constant, iterators of any
# iterable, list and dict displays, functions made per call, and generator bodies that finish
# into the builtin or loop consuming them. Each "#### name" block is run in the machine and in
# the host's python3; standard output and status must agree.

#### own_scope_calls_nested_data
def make(depth, width, ident):
    if depth == 0:
        return {'id': ident, 'name': 'leaf%d' % ident, 'v': ident * 1.5, 'raw': b'x', 'pair': (1, 2)}
    kids = [make(depth - 1, width, ident * width + w) for w in range(width)]
    return {'kids': kids, 'depth': depth, 'meta': {'ok': True}}
def walk(node):
    if isinstance(node, dict):
        return sum(walk(v) for v in node.values()) + 1
    if isinstance(node, (list, tuple)):
        return sum(walk(v) for v in node) + 1
    return 1
def adder(n):
    f = lambda y, z=n: y + z
    return [f(i) for i in range(n)]
tree = make(3, 4, 0)
print(walk(tree), adder(4), sum(len(k) for k in tree['kids']))
print(sorted(k for k in tree['kids'][1]), [1.25, -0.5, 10 ** 30, b'ab', ('t', 2.5)])

#### iterators_of_any_iterable
class Box:
    def __init__(self, *items):
        self.items = items
    def __iter__(self):
        return iter(self.items)
d = {'a': 1, 'b': 2}
t = 0
for i in range(3):
    for k in d.keys():
        t += len(k)
    for v in d.values():
        t += v
    for k, v in d.items():
        t += v
    for x in Box(i, 2 * i):
        t += x
    for ch in 'xy':
        t += ord(ch)
print(t)
try:
    for z in 5:
        pass
except TypeError as e:
    print(e)

#### displays_and_made_functions
class M:
    def keys(self):
        return ['p', 'q']
    def __getitem__(self, k):
        return k * 2
rows = []
for i in range(4):
    rows.append({'i': i, **M(), 'l': [i, i + 1]})
    g = lambda: i
    rows.append(g())
print(rows)
for bad in (5, [1]):
    try:
        {**bad}
    except TypeError as e:
        print(e)

#### generators_finish_into_consumers
def g():
    yield 1
    return 5
def h():
    r = yield from g()
    yield r
def k():
    yield 1
    raise KeyError('k')
def first(n):
    return min((x for x in range(n)), default=-1)
print(list(h()), sorted(x * 2 for x in (3, 1, 2)), max((x for x in 'abc'), default=0), first(3), first(0))
try:
    sum(k())
except KeyError as e:
    print('KE', e)
try:
    min(x for x in ())
except ValueError:
    print('empty')
print(sum(sum(y for y in range(x)) for x in range(6)), dict((str(x), x) for x in range(3)))

#### own_scope_recursion_limit
def rec(n):
    h = lambda: n
    return rec(n + 1) + h()
try:
    rec(0)
except RecursionError:
    print('deep')

#### isinstance_of_builtin_types_in_a_loop
class D(dict): pass
class S(str): pass
subjects = [1, True, 2.5, 'ab', 'a' * 40, S('x'), [], (), {}, D(), None, b'x', range(2), 10**30, object(), int]
classes = [int, bool, float, str, list, tuple, dict, object, bytes, range, type(None), type]
def table():
    rows = []
    for s in subjects:
        row = 0
        for c in classes:
            row = row * 2 + isinstance(s, c)
        rows.append(row)
    return rows
def table_through_genexpr():
    return [''.join('1' if isinstance(s, c) else '0' for c in classes) for s in subjects]
print(table())
print(table_through_genexpr())

#### isinstance_of_program_classes_in_a_loop
class A: pass
class B(A): pass
class I(int): pass
class Meta(type):
    def __instancecheck__(cls, obj):
        return obj == 'yes'
class M(metaclass=Meta): pass
class Plain(type): pass
class P(metaclass=Plain): pass
class Q(P): pass
subjects = [A(), B(), I(2), 3, 2.5, 'yes', 'no', None, True, P(), Q(), A, B, M, P]
classes = [A, B, I, M, P, Q, object, type, Meta, Plain]
def table():
    rows = []
    for s in subjects:
        row = 0
        for c in classes:
            row = row * 2 + isinstance(s, c)
        rows.append(row)
    return rows
print(table())

#### functions_made_in_the_loop_and_generators_started_there
def outer():
    made = []
    for i in range(3):
        made.append(lambda: i)
        def inner(a, b=i):
            return a + b
        made.append(inner)
        made.append((lambda: 0) if i else (x for x in ()))
    return made
for f in outer():
    print(f.__qualname__ if callable(f) else type(f).__name__, f.__name__ if callable(f) else '')
class K:
    def method(self):
        return [(lambda: 0).__qualname__, (lambda: 0).__name__, [n for n in (1,)]]
    picked = [f.__qualname__ for f in (lambda: 0, lambda: 1)]
print(K().method(), K.picked)
def a_function_whose_name_is_far_longer_than_any_short_text_kept_in_place_xxxxxxxxxx():
    def inner_with_a_long_name_as_well_yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy():
        return (lambda: 0).__qualname__
    return (lambda: 0).__qualname__, inner_with_a_long_name_as_well_yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy()
print(a_function_whose_name_is_far_longer_than_any_short_text_kept_in_place_xxxxxxxxxx())
def gen(a, b):
    yield a
    yield b
def gen_default(a, b=5):
    yield a + b
def count(n):
    return sum(count(n - 1) for _ in range(3)) + 1 if n else 1
print(list(gen(1, 2)), list(gen_default(1)), count(6), [sum(x for x in range(k)) for k in range(5)])
for bad in ((), (1,), (1, 2, 3)):
    try:
        print(list(gen(*bad)))
    except TypeError as e:
        print('TypeError', e)
try:
    gen(1)
except TypeError as e:
    print('TypeError', e)

#### nested_function_names_of_every_length
# The names and qualified names a nested def is made with, for names and makers' names from one
# byte to past two words, made again and again (each record reused for the same code), and after
# a maker's qualified name is set by hand.
def maker_source(outer, inner):
    return "def %s():\n    def %s():\n        return len(%r)\n    return %s\n" % (outer, inner, inner, inner)
rows = []
for outer_len in (1, 3, 4, 9, 17, 33):
    outer = ("o" + "p" * 40)[:outer_len]
    for n in (1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40):
        inner = ("f" + "x" * 40)[:n]
        ns = {}
        exec(maker_source(outer, inner), ns)
        made = [ns[outer]() for _ in range(3)]
        rows.append((made[2].__name__, made[2].__qualname__, made[2](), made[0] is made[1]))
for row in rows[::5] + rows[-3:]:
    print(row)
print(len(rows), all(r[1].endswith(".<locals>." + r[0]) for r in rows))
def relabelled():
    def inner():
        return 1
    return inner
relabelled.__qualname__ = "Some.longer.path.than.thirty.two.bytes"
print([relabelled().__qualname__ for _ in range(3)])
relabelled.__qualname__ = "S"
print([relabelled().__qualname__ for _ in range(2)])
