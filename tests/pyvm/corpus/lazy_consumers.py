# enumerate and zip are lazy iterators; any, all, min, max and sum step generators item by item,
# stopping where the builtin stops, with errors raised at the item that raises them.

#### lazy_enumerate_and_zip
seen = []
def g(n):
    for i in range(n):
        seen.append(i)
        yield i
e = enumerate(g(5), 10)
print(next(e), seen)
print(list(e), seen)
seen.clear()
z = zip(g(3), 'abcd')
print(next(z), seen, list(z))
print(list(zip()), list(zip([1, 2])), list(zip([1, 2, 3], (4, 5), range(9))))
a, b = iter([1, 2, 3]), iter([10, 20])
print(list(zip(a, b)), list(a))
print(list(enumerate(bytearray(b'ab'))), list(enumerate('xy', start=True)), list(enumerate([], 5)))
print(dict(zip('abc', range(3))), {k: v for k, v in enumerate('pq')}, [i * x for i, x in enumerate(b'\x01\x02')])
it = iter(range(4))
for i, x in enumerate(it):
    if i == 1:
        print(next(it))
print(list(enumerate(2 ** 63 - 1 + i for i in range(1))), list(enumerate('ab', 2 ** 62)))
class Ix:
    def __index__(self):
        return 2 ** 70
print(list(enumerate('ab', 2 ** 64)), list(enumerate('a', Ix())), list(enumerate('a', -2 ** 65)))
for bad in (5, None):
    try:
        enumerate(bad)
    except TypeError as exc:
        print('TypeError', exc)
    try:
        zip([1], bad)
    except TypeError as exc:
        print('TypeError', exc)

#### lazy_consumers_stop_early
seen = []
def g(values):
    for v in values:
        seen.append(v)
        yield v
print(any(g([0, 0, 3, 4, 5])), seen)
seen.clear()
print(all(g([1, 2, 0, 4])), seen)
seen.clear()
print(any(x > 2 for x in g(range(10))), seen)
print(any(g([])), all(g([])), any(x for x in []), all(x for x in [0]))
print(any(bytearray(3)), all(bytearray(b'ab')), any(b'\x00\x01'), sum(bytearray(b'\x01\x02\x03')), sum(b'ab', 5))

#### lazy_min_max_sum
def g(values):
    yield from values
print(min(g([3, 1, 2])), max(g([3, 1, 2])), min(g('bca')), max(g([(1, 'a'), (1, 'b')])))
print(min(g([1, -3, 3]), key=abs), max(g([1, -3, 3]), key=abs), max(g([]), default=None), min(g([]), key=abs, default=7))
print(repr(max(g([1.0, 1, True]))), min(g([1, 1.0])), max(g([2, 3]), key=None))
for f in (min, max):
    try:
        f(g([]))
    except ValueError:
        print('ValueError')
try:
    min(g([1, 'a']))
except TypeError as exc:
    print('TypeError', exc)
try:
    max(g([1]), bogus=1)
except TypeError:
    print('TypeError')
print(sum(g([1, 2, 3])), sum(g([1, 2]), 10), sum(g([1, 2.5, 3])), sum(g([1, 0.1, 0.2, 0.3])))
print(sum(g([2 ** 62, 2 ** 62, 2 ** 62])), sum(g([1, True, 2])), sum(g([1, 2j, 3])), sum(g([]), 4), sum(g([[1], [2]]), []))
print(sum(x * x for x in range(1000)), sum((x for x in range(5)), start=3))
try:
    sum(g(['a']), 1)
except TypeError as exc:
    print('TypeError', exc)
try:
    sum(g([1]), 'x')
except TypeError as exc:
    print('TypeError', exc)
class Num:
    def __radd__(self, other):
        return other + 100
print(sum(g([1, Num(), 2])))

#### lazy_consumers_propagate_errors
def bad():
    yield 1
    yield 2
    raise KeyError('k')
for call in (any, all, min, max, sum, lambda it: list(enumerate(it)), lambda it: list(zip(it, it))):
    try:
        print(call(bad()))
    except KeyError as exc:
        print('KeyError', exc)
def stops():
    yield 1
    raise StopIteration
for call in (sum, max, lambda it: list(enumerate(it)), lambda it: list(zip(it))):
    try:
        call(stops())
    except RuntimeError as exc:
        print('RuntimeError', exc)
