#### get_and_setdefault
d = {'a': 1, 'b': [2], 3: 'x', -1: 'neg', 'long key beyond fifteen bytes': 9}
print(d.get('a'), d.get('a', 5), d.get('z'), d.get('z', 5), d.get(3), d.get(-1), d.get(4, 'no'))
print(d.get('long key beyond fifteen bytes'), d.get(2**70, 'big'), d.get(1.0), d.get((1, 2), 't'))
print(d.setdefault('a'), d.setdefault('a', 7), d.setdefault('new'), d.setdefault('new2', []), d)
d.setdefault('b', None).append(3)
print(d['b'], dict.get(d, 'a'), dict.get(d, 'zz', 0), dict.setdefault(d, 3, 'q'))
g = d.get
print(g('a'), g('nope', 1), list(map(d.get, ['a', 'zz', 3])))
print(d.get(True), {1: 'one'}.get(True), {True: 't'}.get(1), {0: 'z'}.get(False), {'': 0}.get(''))
class D(dict):
    def __missing__(self, k):
        return 'missing'
e = D(a=1)
print(e.get('a'), e.get('b'), e.get('b', 2), e.setdefault('c', 3), e)
print(globals().get('e') is e, globals().get('nothing', 'none'))
counts = {}
for w in ['x', 'y', 'x', 'z', 'x', 'y'] * 3:
    counts[w] = counts.get(w, 0) + 1
print(counts)
inv = {}
for k, v in counts.items():
    inv.setdefault(v, []).append(k)
print(inv)
#### get_and_setdefault_errors
d = {'a': 1}
for f in (lambda: d.get(), lambda: d.get('a', 1, 2), lambda: d.get([1]), lambda: d.setdefault({}),
          lambda: dict.get('notadict', 'a'), lambda: d.get(key='a')):
    try:
        print(f())
    except Exception as ex:
        print(type(ex).__name__)
class K:
    def __hash__(self):
        return hash('a')
    def __eq__(self, o):
        print('eq called')
        return o == 'a'
print(d.get(K()), {K(): 1}.get('a'))
#### max_min_with_dict_get_key
counts = {'w%d' % i: (i * 7919) % 101 for i in range(300)}
counts[5] = 100
counts['long key beyond fifteen bytes'] = 100
print(max(counts, key=counts.get), min(counts, key=counts.get), max(['w3', 'w9', 5], key=counts.get))
print(max((k for k in counts if k != 5), key=counts.get), min(iter(['w1', 'w2']), key=counts.get))
print(max([], key=counts.get, default='empty'), max('w1', 'w2', key=counts.get))
d = {1: 1, 2: None}
for args in ([1, 2], [1, 3], [(1,)], [[1]]):
    try:
        print(max(args, key=d.get))
    except TypeError as ex:
        print('TypeError')
sd = {'a': 3, 'b': 1}
print(max(['a', 'b', 'c'], key=sd.setdefault), sd)
#### dict_of_zip_mixed_keys
keys = ['k%d' % (i % 7) for i in range(20)] + list(range(-3, 5)) + [2**70, 1.5, 'a long key beyond fifteen bytes', True, 1.0, '', 'é']
vals = [[i] for i in range(len(keys))]
d = dict(zip(keys, vals))
print(d)
print(dict(zip('abc', range(10))), dict(zip(range(3), 'xyz')), dict(zip([], [])))
class K(dict):
    pass
print(K(zip([1, 2, 1], 'abc')), dict(zip([1, 2], [3, 4]), z=5))
try:
    dict(zip([[1]], [2]))
except TypeError as ex:
    print('TypeError', ex)
#### dict_of_builtin_iterators_and_mappings
# Iterators of every builtin kind hold no `keys`: their pairs are read; a class with keys() and
# __getitem__, or one answering `keys` through __getattr__, is read as a mapping.
pairs = [(1, 'a'), (2, 'b')]
def gen():
    yield from pairs
print(dict(iter(pairs)), dict(reversed(pairs)), dict(enumerate('xy')), dict(map(lambda i: (i, -i), range(3))))
print(dict(filter(None, pairs)), dict(gen()), dict({1: 2, 3: 4}.items()), dict(iter({(5, 6): 0})))
print(dict(iter(tuple(pairs))), dict(zip(range(2), 'pq')), dict(zip(zip('ab', 'cd'), 'ef')))
class M:
    def keys(self):
        return ['u', 'v']
    def __getitem__(self, k):
        return k * 2
class A:
    def __getattr__(self, name):
        if name == 'keys':
            return lambda: [7]
        raise AttributeError(name)
    def __getitem__(self, k):
        return k + 1
print(dict(M()), dict(A()), dict(M(), w=1))
def raising():
    yield (1, 2)
    raise ValueError('midway')
for bad in (raising(), map(lambda i: (i, {1: 2}[i]), [1, 0]), iter([(1, 2), 3])):
    try:
        print(dict(bad))
    except (ValueError, KeyError, TypeError) as ex:
        print(type(ex).__name__, ex)
#### dict_iteration_in_loops_and_builtins
d = {'w%d' % i: i for i in range(2000)}
d.update({i: [i] for i in range(1500)})
t = 0
for r in range(3):
    for k, v in d.items():
        t += 1 if isinstance(v, list) else v
    for k in d:
        t += 1
    for v in d.values():
        t += 2
    t += sum(v for v in d.values() if isinstance(v, int)) + len(list(d.keys())) + len(max(d.items(), key=lambda kv: str(kv[0])))
    t += sum(k for k in d.keys() if isinstance(k, int)) + any(x == 'w5' for x in d) + all(d.values())
print(t)
try:
    for k in d:
        d['new' + str(k)] = 1
except RuntimeError as e:
    print(e)
e = {}
print([k for k in e], sum(e.values()), max({3: 'a', 1: 'b'}), min({'b': 1, 'a': 2}.items()))
d = {1: 'a', 2: 'b'}
it = iter(d)
print(next(it))
del d[2]
d[3] = 'c'
print(list(it))
#### get_in_comprehensions_with_colliding_keys
# Keys sharing a hash or a probe path: -1 and -2 hash alike, 2**61 + 4 hashes as 4 (and is not a
# small int), 1.0 equals 1, and multiples of 8 share their first cell in a small table.
d = {-2: 'm2', 1.0: 'f', 'a': 1, 2**61 + 4: 'wrap', 16: 's', 24: 't', 32: 'u', 40: 'v'}
print([d.get(k) for k in (-1, -2, 1, True, 'a', 'b', 4, 5, 8, 16, 40, 48)])
print([d.get(k, 'no') for k in range(-3, 50, 4)])
e = {i * 8: i for i in range(6)}
print({k: e.get(k * 8, -k) for k in range(9)}, [[e.get(j) for j in range(i, 45, 8)] for i in (0, 1)])

#### views_made_in_a_loop_stay_live
# Views made by the methods' calls at once: their types, their reading of the dict as it is when
# they are read, and their comparisons, for many views in turn (some outliving a collection).
d = {'a': 1, 'b': 2}
kept = []
for i in range(3000):
    ks, vs, its = d.keys(), d.values(), d.items()
    if i % 1000 == 0:
        kept.append((ks, vs, its))
d['c'] = 3
print([type(v).__name__ for v in kept[0]], [list(v) for v in kept[-1]])
print(kept[0][0] == {'a', 'b', 'c'}, ('c', 3) in kept[1][2], len(kept[2][1]), kept[0][0] & {'a', 'z'})
print(repr(d.keys()), repr(d.values()), repr(d.items()))
class P:
    x = 1
print(type(P.__dict__).__name__, P.__dict__['x'], 'x' in P.__dict__.keys())
