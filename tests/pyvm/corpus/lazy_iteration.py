# Builtins fed by a generator as it yields, enumerate and zip stepping builtin iterators
# themselves, dict(zip(...)) without tuples, and dicts iterated in place.

#### fed_consumers_results
def g(n):
    for i in range(n):
        yield i
def deleg():
    yield from g(3)
    yield from [7, 8]
print(sum(g(10)), sum(g(0)), sum(g(5), 10), sum((x for x in [1, 2.5, 1j])), sum(g(3), start=7))
print(any(x > 5 for x in range(10)), all(x < 5 for x in range(10)), any(g(0)), all(g(0)))
print(min(g(5)), max((s for s in ['a', 'bbb', 'cc']), key=len), min((x for x in []), default='d'))
print(list(g(4)), tuple(g(3)), sorted((-x for x in range(5)), reverse=True), sorted(g(3), key=lambda x: -x))
print(set(x % 3 for x in range(10)), dict((x, x * x) for x in range(3)), '-'.join(str(x) for x in range(5)))
print(frozenset(g(3)), bytes(x for x in range(65, 70)), bytearray(g(3)), sum(deleg()), list(deleg()))
l = [1]; l.extend(g(3)); s = set(); s.update(x for x in 'ab'); print(l, sorted(s))
it = g(10)
print(any(x == 3 for x in it), next(it))
g2 = g(3); next(g2); print(list(g2), list(g2))
def nested(n):
    if n == 0:
        yield 1
        return
    yield sum(nested(n - 1)) + sum(x for x in nested(n - 1))
print(sum(nested(5)), sum(sum(y for y in range(x)) for x in range(10)))

#### fed_consumers_errors
def bad():
    yield 1
    raise KeyError('boom')
def f():
    return max(bad())
for call in (sum, min, list, sorted, lambda it: ''.join(map(str, it))):
    try:
        call(bad())
    except KeyError as e:
        print('KeyError', e)
try:
    f()
except KeyError as e:
    print('KeyError', e)
for args in (([1, 'a'],), ([2, None],)):
    try:
        sum(x for x in args[0])
    except TypeError as e:
        print('TypeError', e)
try:
    max(x for x in [1, 'a'])
except TypeError as e:
    print('TypeError', e)
try:
    sum((x for x in [1]), start='')
except TypeError as e:
    print('TypeError', e)
try:
    try:
        sum(x for x in [1, 'a'])
    finally:
        print('finally')
except TypeError:
    print('caught after finally')
def stop():
    yield 1
    raise StopIteration
try:
    list(stop())
except RuntimeError as e:
    print('RuntimeError', e)

#### native_enumerate_zip
import itertools
a = iter([1, 2, 3, 4, 5]); b = iter([1, 2])
z = zip(a, b)
print(list(z), next(a), list(z))
print(list(enumerate(reversed([1, 2]))), list(zip(enumerate('ab'), zip('cd', 'ef'))), list(zip(itertools.count(), 'xy')))
print(bool(zip()), [k for k, f in enumerate(bytearray(b'\x01\x00\x02')) if f])
lst = [1, 2]
for i, x in enumerate(lst):
    if i == 0:
        lst.append(3)
print(lst, list(enumerate([1, 2], 2 ** 63 - 1)))
class Seq:
    def __getitem__(self, i):
        if i > 2:
            raise IndexError
        return i * 10
print(list(enumerate(Seq())), list(zip(Seq(), Seq())), sorted(zip([3, 1, 2], 'abc')))
print(dict(zip('abc', range(3))), dict(enumerate('xy')), dict(zip([1, 1], [2, 3])), dict(zip([1, 2, 3], [4])))
for items in ([(1, 2, 3)], [1], ['ab', 'cde']):
    try:
        print(dict(items))
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e)

#### dicts_iterated_in_place
import collections
d = {'a': 1, 'b': 2, 'c': 3}
del d['b']; d['z'] = 9; d['a'] = 7
print(list(d), list(d.keys()), list(d.values()), list(d.items()), dict(d.items()), list(reversed(d)))
for change in ('add', 'del', 'same'):
    d = {1: 1, 2: 2}
    try:
        for k in d:
            if change == 'add':
                d[k + 10] = 0
            elif change == 'del':
                del d[k]
            else:
                d[k] = 5
    except RuntimeError as e:
        print('RuntimeError', e)
    print(d)
d = {1: 1, 2: 2}
try:
    for v in d.values():
        d[v + 10] = v
except RuntimeError as e:
    print('RuntimeError', e)
d = {1: 1}; it = iter(d.items()); print(list(it)); d[2] = 2; print(list(it))
dd = collections.defaultdict(int); dd['x'] += 1
class Sub(dict):
    pass
print(list(dd.items()), list(Sub(a=1, b=2).values()), list(zip(d, d.values())), list(enumerate(d.items())))
d = {i: i for i in range(6)}
for k in list(d):
    if k % 2:
        del d[k]
print(list(d.items()), sum(d.values()), max(d, key=d.get))

#### enumerate_zip_fed_by_generators
seen = []
def g(n):
    for i in range(n):
        seen.append(i)
        yield i
for i, x in enumerate(g(3), 5):
    print(i, x, seen)
print(list(enumerate(g(3))), list(zip(g(3), 'ab')), list(zip('abcd', g(2))), list(zip(g(2), g(3), g(4))))
seen.clear()
z = zip(g(5), [1, 2])
print([p for p in z], seen, next(z, 'done'))
e = enumerate(g(2))
print(next(e), list(e), list(e))
def bad():
    yield 1
    raise KeyError('k')
for call in (lambda it: [p for p in enumerate(it)], lambda it: dict(zip(it, it)),
             lambda it: sum(a for a, b in zip(it, 'xy'))):
    try:
        print(call(bad()))
    except KeyError as exc:
        print('KeyError', exc)
try:
    for p in zip('ab', bad()):
        print(p)
except KeyError as exc:
    print('KeyError', exc)
def deleg():
    yield from g(2)
    yield from 'ab'
print(list(zip(deleg(), deleg())), [(i, v) for i, v in enumerate(deleg())])
gg = g(3)
for i, x in enumerate(gg):
    if i == 0:
        print(next(gg))
print(list(zip(enumerate(g(2)), g(2))), sorted(enumerate(g(3)), reverse=True), dict(enumerate(g(2))))
def early():
    for i, x in enumerate(g(10)):
        if i == 2:
            return x
print(early(), max(enumerate(g(4)), key=lambda p: -p[1]), any(x for _, x in enumerate(g(3))))
a, b = zip(g(2), g(2))
print(a, b, *enumerate(g(2)))

#### fed_steps_mixed_items
def each(*items):
    yield from items
    for x in items:
        yield x
class T:
    def __init__(self, t):
        self.t = t
    def __bool__(self):
        print('bool', self.t)
        return self.t
print(sum(each(2 ** 62, 2 ** 62, 1)), sum(each(1, 2.5, True)), sum(each(True, False)), sum(each(-2 ** 63, -1)))
print(any(each(0, '', None, 0.0, T(True))), all(each(1, 'x', 2.5, T(False))), any(each(0, [], ())), all(each(1, [0])))
print(max(each(1, 3.5, 2)), min(each(5, 2, 2.0, 3)), max(each(3, 1, 3)), min(each('b', 'a')), max(each(1, True)))
