# Loop shapes over empty, one-item and two-item sources: generators (plain, delegating, holding
# a try or a with block across their yields), iterators and builtin iterables, each consumed by
# loop bodies of several kinds inside functions called from a loop, so that the interpreter's
# fast paths (calls, returns, generator resumes) meet every source's end.

#### loop_bodies_over_sources
def plain(x):
    return x + 1

def caught(x):
    try:
        raise KeyError(x)
    except KeyError:
        return -x

def gen_of(items):
    for i in items:
        yield i

def gen_returns():
    return
    yield

def gen_try(items):
    for i in items:
        try:
            yield i
        except ValueError:
            pass

class Ctx:
    def __enter__(self):
        return self
    def __exit__(self, *a):
        return False

def gen_with(items):
    with Ctx():
        for i in items:
            yield i

def gen_delegate(items):
    yield from gen_of(items)

def gen_delegate_try(items):
    try:
        yield from gen_try(items)
    finally:
        pass

class Iterable:
    def __init__(self, items):
        self.items = items
    def __iter__(self):
        for i in self.items:
            yield i

class Iterator:
    def __init__(self, items):
        self.items = list(items)
    def __iter__(self):
        return self
    def __next__(self):
        if not self.items:
            raise StopIteration
        return self.items.pop(0)

def counter(items):
    it = iter(items)
    return iter(lambda: next(it, None), None)

SOURCES = [
    ('genexpr', lambda items: (i for i in items)),
    ('genexpr_filtered', lambda items: (i for i in items + [0] if i)),
    ('gen', gen_of),
    ('gen_returns', lambda items: gen_returns() if not items else gen_of(items)),
    ('gen_try', gen_try),
    ('gen_with', gen_with),
    ('gen_delegate', gen_delegate),
    ('gen_delegate_try', gen_delegate_try),
    ('iter_list', lambda items: iter(items)),
    ('iter_tuple', lambda items: iter(tuple(items))),
    ('list', list),
    ('tuple', tuple),
    ('range', lambda items: range(items[0], items[0] + len(items)) if items else range(0)),
    ('dict', lambda items: dict.fromkeys(items)),
    ('dict_values', lambda items: {k: k for k in items}.values()),
    ('set', set),
    ('bytes', bytes),
    ('str', lambda items: ''.join(map(str, items))),
    ('map', lambda items: map(int, items)),
    ('filter', lambda items: filter(None, items)),
    ('zip', lambda items: (a for a, in zip(items))),
    ('enumerate', lambda items: (v for _, v in enumerate(items))),
    ('reversed', lambda items: reversed(items[::-1])),
    ('callable_iter', counter),
    ('iterable_class', Iterable),
    ('iterator_class', Iterator),
]

def product(vals):
    r = 1
    for v in vals:
        r = r * int(v)
    return r

def total(vals):
    t = 10
    for v in vals:
        t += int(v)
    return t

def collect(vals):
    out = []
    for v in vals:
        out.append(v)
    return [int(v) for v in out]

def calls(vals):
    t = 0
    for v in vals:
        t = t + plain(int(v))
    return t

def catching(vals):
    t = 0
    for v in vals:
        t = t + caught(int(v))
    return t

def first(vals):
    for v in vals:
        found = int(v)
        break
    else:
        found = 'none'
    return found

def counted(vals):
    n = 0
    for v in vals:
        n = n + 1
    return n

def comprehension(vals):
    return [int(v) * 2 for v in vals]

def nested(vals):
    t = 0
    for v in vals:
        for w in (v, v):
            t = t + int(w)
    return t

def guarded(vals):
    t = 0
    for v in vals:
        try:
            t = t + 100 // int(v)
        except ZeroDivisionError:
            t = t - 1
    return t

BODIES = [product, total, collect, calls, catching, first, counted, comprehension, nested, guarded]

for rnd in range(2):
    for items in ([], [7], [2, 3]):
        for name, make in SOURCES:
            row = []
            for body in BODIES:
                try:
                    row.append(body(make(list(items))))
                except Exception as e:
                    row.append(type(e).__name__)
            if rnd == 1:
                print(len(items), name, row)

#### loop_over_sources_at_module_level
def g(items):
    for i in items:
        yield i
r = 1
for v in (i for i in []):
    r = r * v
print(r)
for v in g([]):
    r = r * v
print(r)
for v in g([3]):
    r = r * v
print(r)
n = 0
for k in range(3):
    for v in g([]):
        n = n + v
    for v in g([k]):
        n = n + v
print(n)

#### loop_resumes_generators_from_nested_calls
def g(items):
    for i in items:
        yield i

def inner(vals):
    r = 1
    for v in vals:
        r = r * v
    return r

def middle(k):
    return inner(i for i in range(k)) + inner(g([])) + inner(g([k]))

def outer():
    t = 0
    for k in range(4):
        t = t + middle(k)
    return t

print([outer() for _ in range(3)])

def suspended():
    # A generator left suspended inside a loop body, then finished by the next step.
    it = g([1])
    out = []
    for v in it:
        out.append(v)
        out.append(inner(g([])))
    out.append(next(it, 'done'))
    return out
print(suspended())

#### delegation_chains
# Values yielded through chains of delegating generators to a loop, with try and with blocks held
# at some levels only (the top, the middle, the lowest), a level that is not a generator, and
# throw and close sent down a deep chain.
class Log:
    def __init__(self, out, tag):
        self.out, self.tag = out, tag
    def __enter__(self):
        return self
    def __exit__(self, *a):
        self.out.append(self.tag)
        return False

def chain(depth, hold, out):
    if depth == 0:
        yield from range(2)
        if hold == 'top':
            try:
                yield 'top'
            finally:
                out.append('t')
        return depth
    if depth == hold:
        with Log(out, depth):
            r = yield from chain(depth - 1, hold, out)
    elif hold == 'iter' and depth == 2:
        r = yield from iter(list(chain(depth - 1, hold, out)))
    else:
        r = yield from chain(depth - 1, hold, out)
    yield depth
    return r

for hold in (None, 'top', 1, 3, 5, 'iter'):
    out = []
    seen = [v for v in chain(5, hold, out)]
    print(hold, seen, out)

def walker(n):
    if n:
        try:
            yield from walker(n - 1)
        except KeyError as e:
            yield ('caught', n, str(e))
        yield n
    else:
        yield 0
        yield 'deep'

g = walker(6)
print(next(g), next(g), g.throw(KeyError('k')), list(g))
g = walker(6)
next(g)
g.close()
print(list(g))

# A loop whose body steps or exhausts the innermost generator of the chain it walks.
def inner_gen(n):
    for i in range(n):
        yield i
    return 'r'

def outer_gen(g, depth):
    if depth:
        r = yield from outer_gen(g, depth - 1)
    else:
        r = yield from g
    yield ('ret', r)

for depth in (0, 1, 3):
    ig = inner_gen(6)
    seen = []
    for v in outer_gen(ig, depth):
        seen.append(v)
        if v == 1:
            seen.append(next(ig))
        if v == 3:
            seen.append(list(ig))
    print(depth, seen)
