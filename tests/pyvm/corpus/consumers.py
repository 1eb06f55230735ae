# Builtins consuming generators and iterables of program classes, and reversed() over sequences
# that change while it runs.

#### consumers_of_generators
def g(n):
    for i in range(n):
        yield i
print(list(g(3)), tuple(g(3)), set(g(3)), frozenset(g(2)) == {0, 1})
print(sum(g(5)), sum(g(4), 10), min(g(5)), max(g(5)), min(g(0), default='none'), max(g(3), key=lambda x: -x))
print(sorted(g(4), reverse=True), any(g(2)), all(g(2)), list(enumerate(g(2), 1)))
print(list(zip(g(3), 'ab', g(5))), list(map(lambda a, b: a * b, g(3), g(4))), list(filter(None, g(4))))
print('-'.join(str(i) for i in g(4)), b''.join(bytes([65 + i]) for i in g(3)))
print(dict((str(i), i) for i in g(3)), bytes(g(3)), bytearray(x + 97 for x in g(2)))
l = [9]
l.extend(g(2))
s = {9}
s.update(g(2), (x * 10 for x in g(3)))
d = {}
d.update((i, -i) for i in g(2))
print(l, sorted(s), d)

#### consumers_of_program_iterables
class Bag:
    def __init__(self, *items):
        self.items = items
    def __iter__(self):
        for item in self.items:
            yield item
print(list(Bag(1, 2)), sorted(Bag(3, 1, 2)), sum(Bag(1, 2, 3)), ''.join(Bag('a', 'b')))
class L(list):
    def __iter__(self):
        return iter([0])
print(list(L([1, 2])), len(L([1, 2])))

#### consumers_keep_errors_and_arguments
def bad():
    yield 1
    raise KeyError('k')
for call in (list, sorted, sum, set, tuple, lambda it: '-'.join(map(str, it))):
    try:
        call(bad())
    except KeyError as e:
        print('KeyError', e)
try:
    sum(x for x in 'ab')
except TypeError as e:
    print('TypeError', e)
try:
    dict(x for x in 'ab')
except ValueError as e:
    print('ValueError', e)
def two():
    yield 1
    yield 2
try:
    min(two(), two())
except TypeError as e:
    print('TypeError', e)
it = two()
print(next(it), list(it), list(it), sorted(two(), key=lambda x: -x))
print(list(iter(lambda c=[3]: c.pop() if c else None, None)))

#### star_arguments_from_generators
def g(n):
    yield from range(n)
def show(*a, **k):
    return a, k
print(*g(3))
print(*g(2), 'x', *g(1), *'ab', sep='-')
print(show(*g(2), k=1), show(1, *g(0)))
class C:
    def m(self, *a):
        return a
print(C().m(*g(2)), max(*g(3)), '{}{}'.format(*g(2)))
try:
    print(*g(2), *5)
except TypeError as e:
    print('TypeError')
def bad():
    yield 1
    raise ValueError('v')
try:
    print(*bad())
except ValueError as e:
    print('ValueError', e)

#### consumers_refusing_extra_arguments_take_nothing
def g():
    yield 1
    yield 2
it = g()
for call in (lambda: ''.join(it, 1), lambda: [].extend(it, 2), lambda: list.extend([], it, 3)):
    try:
        call()
    except TypeError:
        print('TypeError')
print(list(it), sum(g(), 10), list(enumerate(g(), 5)), list(filter(None, g())))

#### consumers_in_generators_and_comprehensions
def pairs():
    yield from zip((x for x in range(3)), (y * y for y in range(3)))
def nested():
    for n in range(3):
        yield sum(i for i in range(n + 1))
print(list(pairs()), list(nested()), [sorted(c for c in w) for w in ('ba', 'dc')])

#### reversed_reads_the_list_live
l = [1, 2, 3, 4, 5]
out = []
for x in reversed(l):
    out.append(x)
    if x == 4:
        l.clear()
print(out, l)
l = [1, 2, 3, 4]
r = reversed(l)
l[0] = 'a'
print(list(r))
l = [1, 2, 3]
r = reversed(l)
print(next(r))
l.append(9)
print(list(r), list(r))
l = [1, 2, 3, 4, 5, 6]
for x in reversed(l):
    print(x, end=' ')
    del l[:2]
print()
print(list(reversed((1, 2, 3))), list(reversed(range(0, 10, 3))), list(reversed(range(5, 5))), list(reversed([])))

#### reversed_loops_over_ranges_and_tuples
out = []
for i in reversed(range(-5, 40, 7)):
    out.append(i)
for i in reversed(range(9, -3, -4)):
    out.append(i)
for i in reversed(range(2 ** 63 - 4, 2 ** 63 - 1)):
    out.append(i - 2 ** 63)
for i in reversed(range(-2 ** 63, -2 ** 63 + 2)):
    out.append(i + 2 ** 63)
for x in reversed((1, 'a', 2.5, None, (3,), [4])):
    out.append(x)
r = reversed(range(4))
next(r)
for i in r:
    out.append(i)
for i in reversed(range(0)):
    out.append('never')
print(out)

#### reversed_of_program_sequences
class S:
    def __init__(self):
        self.calls = []
    def __len__(self):
        return 3
    def __getitem__(self, i):
        self.calls.append(i)
        if i == 0:
            raise IndexError
        return i * 10
s = S()
r = reversed(s)
print(s.calls)
print(list(r), s.calls)
class N:
    def __len__(self):
        return -1
    def __getitem__(self, i):
        return i
try:
    reversed(N())
except ValueError as e:
    print('ValueError', e)

#### reversed_of_builtin_sequence_subclasses
class L(list):
    def __reversed__(self):
        return iter(['own'])
print(list(reversed(L([1, 2]))))
class T(tuple):
    pass
class G(list):
    def __getitem__(self, i):
        return list.__getitem__(self, i) * 10
print(list(reversed(T((1, 2, 3)))), list(reversed(T())), list(reversed(G([1, 2]))))
class TG(tuple):
    def __getitem__(self, i):
        return tuple.__getitem__(self, i) * 10
class TL(TG):
    def __len__(self):
        return 2
class SG(str):
    def __getitem__(self, i):
        return '<' + str.__getitem__(self, i) + '>'
class BG(bytes):
    def __getitem__(self, i):
        return -bytes.__getitem__(self, i)
class DG(dict):
    def __getitem__(self, k):
        return 0
print(list(reversed(TG((1, 2, 3)))), list(reversed(TL((1, 2, 3)))), list(reversed(TG())))
print(list(reversed(SG('abc'))), list(reversed(BG(b'ab'))), list(reversed(DG(a=1, b=2))))
for bad in (5, {1, 2}, None):
    try:
        reversed(bad)
    except TypeError as e:
        print('TypeError', e)

#### range_lengths_at_the_int64_bounds
M = 2 ** 63 - 1
cases = [(0, 10, 1), (10, 0, 1), (0, 10, 3), (10, 0, -3), (5, 5, 1), (-M - 1, M, 2 ** 62), (M, -M - 1, -(2 ** 63)), (-M - 1, M, M), (3, -4, -1), (0, 1, M), (-5, 5, 7)]
for a, b, c in cases:
    print(len(range(a, b, c)), list(reversed(range(a, b, c)))[:3])
for a, b, c in [(-M - 1, M, 1), (M, -M - 1, -1)]:
    try:
        print(len(range(a, b, c)))
    except OverflowError as e:
        print('OverflowError', e)

#### next_of_generators_and_iterators
def g():
    got = yield 1
    print('sent', got)
    yield 2
    return 'done'
it = g()
print(next(it), next(it), next(it, 'default'), next(it, 'again'))
it = g()
next(it)
next(it)
for attempt in range(2):
    try:
        next(it)
    except StopIteration as e:
        print('stop', e.args)
def bad():
    yield 1
    raise KeyError('k')
b = bad()
print(next(b))
try:
    next(b, 'not used')
except KeyError as e:
    print('KeyError', e)
def first(items):
    return next(x for x in items if x > 1)
print(first([1, 5, 7]), next(iter([3, 2].pop, 2)), next(iter(int, 0), 'sentinel'))
nested = (i * 10 for i in g())
print(next(nested), list(nested))
async def co():
    pass
k = co()
try:
    next(k)
except TypeError as e:
    print(e)
k.close()
for args in ((), (g(), 1, 2)):
    try:
        next(*args)
    except TypeError as e:
        print(e)

#### unpacking_generators_and_program_iterables
def g(n):
    for i in range(n):
        yield i
a, b = g(2)
print(a, b)
a, *b, c = g(5)
print(a, b, c)
*a, = g(0)
print(a)
for n in (1, 3):
    try:
        x, y = g(n)
    except ValueError as e:
        print(e)
try:
    x, *y, z = g(1)
except ValueError as e:
    print(e)
def endless():
    i = 0
    while True:
        yield i
        i += 1
try:
    p, q = endless()
except ValueError as e:
    print(e)
print([*g(3), 9, *g(2)], (*g(2),), {*g(3)}, [*g(0)], (1, *g(1)))
class Bag:
    def __iter__(self):
        yield 'x'
        yield 'y'
u, v = Bag()
print(u, v, [*Bag()], {*Bag()} == {'x', 'y'})
def bad():
    yield 1
    raise KeyError('k')
for f in (lambda: [*bad()], lambda: {*bad()}):
    try:
        f()
    except KeyError as e:
        print('KeyError', e)
try:
    q, r = bad()
except KeyError as e:
    print('KeyError', e)
try:
    {*([1], [2]), *g(1)}
except TypeError as e:
    print('TypeError', e)
for i, (p, q) in enumerate([g(2), g(2)]):
    print(i, p, q)

#### collectors_fed_while_collecting_and_nested
def gen(n):
    for i in range(n):
        yield [i] * 2
rows = list(gen(60000))
print(len(rows), rows[-1], sum(len(r) for r in rows))
print(' | '.join(' '.join(str(j) for j in range(i)) for i in range(6)))
def words(n):
    try:
        for i in range(n):
            yield 'w%d' % i
    finally:
        print('done', n)
print(len(''.join(words(5000))), sorted(words(3), reverse=True))
it = (i for i in range(10))
next(it)
print(tuple(it), list(it), list(x for x in []), ''.join(c for c in ''))

#### map_and_filter_are_lazy
import itertools
calls = []
def seen(x):
    calls.append(x)
    return x * 2
m = map(seen, [1, 2, 3])
print(calls, next(m), calls, list(m), calls, list(m))
print(next(map(lambda k: k * 2, itertools.count(1))), next(filter(lambda k: k > 5, itertools.count(1))))
print(list(itertools.islice(filter(None, itertools.count(0)), 3)), list(map(pow, [2, 3], [3, 2, 9])))
def stop(x):
    if x == 2:
        raise StopIteration
    return x
def gen():
    yield from (1, 2, 3)
print(list(map(stop, [1, 2, 3])), list(filter(stop, [1, 2, 3])), list(map(abs, gen())), list(filter(None, gen())))
for v in map(stop, [1, 2, 3]):
    print('item', v)
print(list(enumerate(map(abs, [-1, -2]))), list(zip(map(abs, [-1]), filter(None, [0, 5]))), dict(map(lambda x: (x, -x), range(3))))
print(''.join(map(str, gen())), sum(map(len, ['ab', 'c'])), max(filter(lambda x: x % 2, range(10))), sorted(map(lambda x: -x, gen())))
try:
    list(map(lambda x: 1 / x, [1, 0]))
except ZeroDivisionError as e:
    print('error', e)

#### sets_on_tables_of_freed_sets
# Sets are made and dropped by the thousand, so later ones take over the tables the freed ones
# left: each must hold its own elements only, and look up, grow and shrink as a new one does.
def rounds(n):
    out = []
    for k in range(n):
        s = set(i * 7 % 13 for i in range(k % 11))
        f = frozenset(str(i) for i in range(k % 5))
        d = s - {1, 2, 3}
        u = d | frozenset(range(20, 20 + k % 4))
        x = u ^ s
        a = u & s
        out.append((len(s), sorted(f), sorted(d), sorted(u), sorted(x), sorted(a), 12 in s, "3" in f, 21 in u))
    return out
r = rounds(3000)
print(r[-1], r[1234], sum(t[0] for t in r))
s = set(x for x in (5, 6, 7))
print(sorted(s), 1 in s, 12 in s, 5 in s)
s.add(40); s.discard(6); s.update(range(30, 34))
print(sorted(s), len(s), 6 in s, 31 in s)
t = frozenset(x for x in (1, 2)) | frozenset((3,))
print(sorted(t), hash(t) == hash(frozenset({1, 2, 3})), set(x for x in ()) == set())

#### dict_of_generators
# dict() stores each pair as the generator yields it: a bad element stops it there, the
# generator left where it was.
def f():
    xs = list(range(6))
    print(dict((x, x * x) for x in xs), dict([x, str(x)] for x in xs if x % 2), dict(x for x in []))
    print(dict(s for s in ('ab', 'cd')), dict(iter((x, -x)) for x in range(3)), dict(((x % 2, x) for x in xs), z=1))
    seen = []
    def gen():
        for i in range(4):
            seen.append(i)
            yield (i, i) if i != 2 else (1, 2, 3)
    for bad in [lambda: dict((x,) for x in xs), lambda: dict(x for x in xs), lambda: dict(gen()),
                lambda: dict((x, x - 3 + '') for x in xs), lambda: dict(([x], x) for x in xs),
                lambda: dict((1 if x else 'a') for x in xs)]:
        try:
            print(bad())
        except Exception as e:
            print(type(e).__name__, e, seen)
    g = (x for x in range(3))
    try:
        dict((x, next(g)) for x in range(5))
    except RuntimeError as e:
        print('RuntimeError', e)
f()

#### sorted_generators_with_ties
# sorted() of generators of a few hundred items: equal keys keep their order in both directions,
# for keys of a few distinct values and for keys across a wide range.
def f():
    for n in (70, 100, 300, 2100):
        xs = [(i * 7919) % 1009 - 500 for i in range(n)]
        by_mod = sorted((i for i in range(n)), key=lambda i: xs[i] % 5)
        down = sorted((i for i in range(n)), key=lambda i: xs[i] % 5, reverse=True)
        wide = sorted(x * 1000003 for x in xs)
        zeros = sorted(-0.0 if i % 3 else 0.0 for i in range(n))
        print(n, by_mod[:12], down[:12], wide[:3], wide[-3:], [str(z) for z in zeros[:6]],
              sum(by_mod[k] * k for k in range(n)), sum(down[k] * k for k in range(n)))
f()
