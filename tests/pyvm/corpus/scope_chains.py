# Names read from functions whose locals live in a scope of their own (they make functions,
# lambdas or generator expressions) and from the functions they make: enclosing locals, module
# names and builtins, with the module and the builtins changed after a name was first read. Each
# "#### name" block is run in the machine and in the host's python3; standard output and status
# must agree.

#### enclosing_locals_and_globals
def outer(n):
    total = 0
    def inner(k):
        return k + n + len([1, 2])
    for i in range(n):
        total += inner(i)
    g = (x * n for x in range(n))
    return total + sum(g)
print(outer(50))

#### builtin_shadowed_by_a_global_later
def shadow():
    r = []
    for i in range(3):
        r.append(sum(v for v in range(i)))
        if i == 1:
            globals()['sum'] = lambda it: -1
    del globals()['sum']
    r.append(sum(v for v in range(4)))
    return r
print(shadow())

#### global_bound_after_a_failed_read
def late():
    return [zz for _ in range(2)]
try:
    late()
except NameError as e:
    print("NameError", e)
zz = 5
print(late())
zz = 6
print(late())
del zz
try:
    late()
except NameError as e:
    print("NameError", e)

#### builtins_module_changed
import builtins
def rebind():
    out = []
    for i in range(3):
        out.append(list(len(str(q)) for q in range(i)))
        builtins.len = (lambda x: 99) if i == 0 else saved
    return out
saved = len
print(rebind())
builtins.len = saved
print(len("abc"))

#### enclosing_local_unbound_then_bound
def unbound():
    def g():
        return [y for _ in range(1)]
    try:
        g()
    except NameError as e:
        print("NE", type(e).__name__)
    y = 3
    first = g()
    y = 4
    return first + g()
print(unbound())

#### generator_locals_stored_and_read
def gen(n):
    a = 0
    for i in range(n):
        a += i
        f = lambda: a
        yield f() + max(i, 2)
print(list(gen(10)))

#### recursive_walk_through_genexpr
def cnt(node):
    if isinstance(node, dict):
        return sum(cnt(v) for v in node.values()) + 1
    if isinstance(node, list):
        return sum(cnt(v) for v in node) + 1
    return 1
print(cnt([[1, [2, 3]], {'a': [4, {'b': 5}]}] * 50))

#### closures_keep_their_values
def counters():
    fs = []
    for i in range(3):
        def f(i=i):
            return i * scale
        fs.append(f)
    scale = 10
    return [f() for f in fs]
print(counters())
def adder(n):
    return lambda x: x + n
adds = [adder(k) for k in range(4)]
print([a(100) for a in adds], adds[2].__qualname__)

#### names_in_class_bodies_and_methods
class C:
    def m(self):
        return [len(x) for x in ["a", "bb"]]
    z = [i for i in range(3)]
print(C().m(), C.z)

#### exec_changes_globals_between_calls
def exe():
    def f():
        return [hex(i) for i in range(2)]
    exec("hex = lambda i: 'h'", globals())
    r = f()
    del globals()['hex']
    return r + f()
print(exe())

#### functions_of_two_module_namespaces_interleaved
src = """
def f(n):
    g = lambda: n
    return [tag, len, g()]
def retag(t):
    global tag
    tag = t
def unlen():
    global len
    del len
"""
a = {'tag': 'A'}
b = {'tag': 'B', 'len': 'own len'}
exec(src, a)
exec(src, b)
out = []
for i in range(3):
    out.append([a['f'](i)[0], b['f'](i)[0], b['f'](i)[1] == 'own len', a['f'](i)[1] is len])
    if i == 1:
        a['retag']('A2')
        b['unlen']()
print(out)
def same_frame():
    h = lambda: 0
    r = [value, value]
    globals()['value'] = r[0] + 1
    r.append(value)
    return r
value = 1
print(same_frame(), same_frame())

#### genexpr_reads_through_its_definer
def pick(xs):
    return sum(weight(x) for x in xs)
def weight(x):
    return x * factor
factor = 2
out = [pick(range(4))]
def reweigh(x):
    global factor
    factor = 10
    return x
def with_rebind(xs):
    return [weight(reweigh(x)) for x in xs] + list(weight(x) for x in xs)
out.append(with_rebind([1, 2]))
factor = 3
out.append(pick([1, 2, 3]))
def shadowing(xs, weight=None):
    weight = lambda v: -v
    return sum(weight(x) for x in xs)
def later_bound(xs):
    weight = None
    del weight
    g = (weight(x) for x in xs)
    try:
        next(g)
    except NameError:
        pass
    weight = lambda v: 7
    return list(weight(x) for x in xs)
out.append(shadowing([1, 2]))
out.append(later_bound([1, 2]))
def two_definers(xs):
    a = sum(len(str(x)) for x in xs)
    b = inner_def(xs)
    return a, b, sum(abs(x) for x in xs)
def inner_def(xs):
    abs = lambda v: 100
    return sum(abs(x) for x in xs)
out.append([two_definers([-1, 22, -333]) for _ in range(2)])
import builtins
saved_abs = builtins.abs
def swap_builtin(xs):
    def gone(v):
        del builtins.abs
        return v
    try:
        return sum(abs(gone(x)) for x in xs)
    finally:
        builtins.abs = saved_abs
try:
    swap_builtin([-1, -2])
except NameError as e:
    print("NameError", e)
out.append(swap_builtin([-5]) if hasattr(builtins, 'abs') else None)
print(out)

#### deeper_nesting_and_generator_functions
def outer(n):
    k = 1
    def mid(m):
        return sum(sum(len(str(i + j + k)) for j in range(m)) for i in range(n))
    def g(m):
        for i in range(m):
            yield max(i, k)
    return mid(3), list(g(3)), sum(g(4))
print(outer(4))
class K:
    base = 5
    vals = list(abs(x - 2) for x in range(4))
    total = sum(len(str(v)) for v in vals)
print(K.vals, K.total)
src = """
def walk(node):
    if isinstance(node, list):
        return sum(walk(v) for v in node) + bonus
    return 1
def set_bonus(b):
    global bonus, sum
    bonus = b
    if b == 10:
        del sum
"""
m1 = {'bonus': 1}
m2 = {'bonus': 10, 'sum': lambda it: len(list(it))}
exec(src, m1)
exec(src, m2)
tree = [[1, [2]], 3]
print([m1['walk'](tree), m2['walk'](tree), m1['walk'](tree)])
m1['set_bonus'](100)
m2['set_bonus'](10)
print([m1['walk'](tree), m2['walk'](tree)])

#### maker_local_rebound_and_deleted_while_its_generator_runs
def rebind():
    v = 1
    g = (v + x for x in range(4))
    out = [next(g)]
    v = 100
    out.append(next(g))
    del v
    try:
        out.append(next(g))
    except NameError as e:
        out.append(str(e))
    return out
print(rebind())

#### comprehension_reads_its_makers_locals_and_shadowed_builtins
def maker(n):
    a = n
    b = [a + w for w in range(3)]
    c = sum(a * x + len(b) for x in b)
    return [[a + i + j + c + len(b) for j in range(2)] for i in range(n % 4)], c
tot = 0
for r in range(60):
    rows, c = maker(r)
    tot += c + len(rows)
    if r == 30:
        len = lambda s: 7
print(tot, maker(3))
del len
print(maker(3))

#### enclosing_slots_read_while_frames_alternate
def outer(xs):
    k = 1
    def bump():
        nonlocal k
        k += 1
        return k
    r = [k + bump() + k for _ in xs]
    g = list(k * v for v in xs if bump())
    def deep():
        return [[k + j + len(xs) for j in range(2)] for _ in range(2)]
    return r, g, deep()
print(outer([1, 2, 3]))
def unbinds():
    v = 5
    def f():
        return [v for _ in range(2)]
    first = f()
    del v
    try:
        f()
    except NameError as e:
        print("NameError", e)
    v = 6
    return first, f()
print(unbinds())
def alternate(n):
    return sum(step(i) for i in range(n)) + sum(len(step2(i)) for i in range(n))
def step(i):
    return len(str(i)) + offset
def step2(i):
    global offset
    offset += 1
    return [offset] * (i % 3)
offset = 1
print(alternate(30), offset)

#### plain_inner_function_runs_in_its_makers_scope
x = 'global x'
def outer(n):
    x = 'outer x'
    def inner():
        return x + '!' * len('ab') + str(n)
    a = abs(-n) + max(n, 0)
    try:
        inner()
    except NameError as e:
        print(type(e).__name__, e)
    len = lambda s: 4
    r = [inner(), inner()]
    return a, r, abs(-3)
print(outer(1), outer(2))

#### comprehension_reads_its_makers_slots_across_recursion
width = 'global width'
def build(depth, width, tag):
    if depth == 0:
        return tag
    kids = [build(depth - 1, width, tag * width + w) for w in range(width)]
    late = [w + step for w in range(2)] if depth == 2 else []
    step = depth
    return [kids, late, [step + width for _ in range(2)]]
try:
    build(2, 2, 0)
except NameError as e:
    print(type(e).__name__, e)
def build2(depth, width, tag):
    step = 10
    if depth == 0:
        return tag
    return [build2(depth - 1, width, tag + w + step) for w in range(width)], len(str(width))
print(build2(3, 2, 0))

#### nonlocal_stores_from_closures_and_their_makers
def counter():
    n = 0
    items = []
    def bump(x):
        nonlocal n, items
        n += x
        items = items + [[n] * 3]  # a fresh list each time, held only by the maker's scope
        return n
    def read():
        return n, len(items), items[-1] if items else None
    return bump, read
bump, read = counter()
junk = 0
for i in range(3000):
    bump(i % 7)
    junk += len([j for j in range(20)])
print(read(), junk)
def outer():
    a = 1
    def middle():
        def inner():
            nonlocal a
            a *= 3
            return a
        return inner() + inner()
    def own_scope():
        nonlocal a
        a += 100
        return lambda: a
    return middle(), own_scope()(), a
print(outer())
def gen_maker():
    total = 0
    def gen(xs):
        nonlocal total
        for x in xs:
            total += x
            yield total
    return gen, lambda: total
g, t = gen_maker()
print(list(g([1, 2, 3])), t())
def rebound_after_del():
    v = 1
    def setv(x):
        nonlocal v
        v = x
    def getv():
        return v
    del v
    try:
        getv()
    except NameError as e:
        print("unbound", e)
    setv(9)
    return getv()
print(rebound_after_del())

#### enclosing_slots_read_past_builtins_in_turn
# Recursive closures with generator expressions whose enclosing functions bind names of builtins
# (and many other locals), called in turn: each load finds its own enclosing scope's slot or goes
# on to the builtin, whichever scope ran last.
def make_walker(tag):
    a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = a8 = a9 = tag
    len = lambda x: tag + a9
    def walk(node):
        if isinstance(node, list):
            return sum(walk(v) for v in node) + len(node)
        return 1
    return walk
def make_plain_walker():
    def walk(node):
        return sum(walk(v) for v in node) + len(node) if isinstance(node, list) else 1
    return walk
def builtin_name_bound_late():
    def count(xs):
        return sum(len(x) for x in xs)
    r = []
    try:
        r.append(count(["ab"]))
    except NameError as e:
        r.append(str(e))
    len = lambda x: 5
    r.append(count(["ab", "c"]))
    return r
tree = [1, [2, [3, 4]], [5]]
a, b, c = make_walker(10), make_walker(100), make_plain_walker()
print(a(tree), b(tree), c(tree), [f(tree) for f in (a, c, b, c, a)])
print(builtin_name_bound_late())
