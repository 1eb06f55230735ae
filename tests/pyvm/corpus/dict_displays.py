#### displays_of_simple_keys
# Inline int and str keys, repeated keys (the first keeps its place, the last value wins), keys of
# other kinds beside them, and keys that cannot be hashed.
for n in (0, 1, 7):
    print({'a': n, 'b': 2, 'a': 3}, {1: 'x', 'x': 1, -1: 0, -2: 5, 2**62: 1, 'k' * 40: 2})
    print({True: 1, 1: 2, 1.0: 3}, {1: 'i', True: 'b'}, {2**64: 1, 0: 0, -2**63: 2}, {'': 0, 'é': 1})
    print({(1, 2): 3, 'k': n, None: 4}, {'k%d' % n: n, 'z': None}, {**{'a': 1}, 'a': n, 'b': 2})
    print({-1: 'minus one', -2: 'minus two'}, {n: 1, n: 2, n + 1: 3}, list({'x': 1, 'y': 2, 'x': 3}))
for bad in ([1], {}, {2}):
    try:
        print({'a': 1, bad: 2})
    except TypeError as e:
        print(e)
#### views_iterated_in_loops
d = {'a': 1, 'b': 2, 'c': 3}
print([k for k in d], [v for v in d.values()], [kv for kv in d.items()], [k for k in d.keys()])
del d['b']
d['d'] = 4
del d['a']
print([v for v in d.values()], [k for k in d.keys()], list(d.items()), sum(v for v in d.values()))
it = iter(d.values())
print(next(it), list(it), list(it))
for view in (d.keys(), d.values(), d.items()):
    try:
        for x in view:
            d['new%d' % len(d)] = 0
    except RuntimeError as e:
        print(e)
it = iter(d)
d['zz'] = 1
del d['zz']
print(list(it))
empty = {}
print([x for x in empty.values()], [x for x in empty.keys()], [x for x in empty])
import collections
dd = collections.defaultdict(int)
dd['p'] = 1
dd['q'] += 2
print([k for k in dd.keys()], [v for v in dd.values()], [kv for kv in dd.items()])
class Sub(dict):
    def __iter__(self):
        return iter(['own'])
s = Sub(a=1)
print([k for k in s], [k for k in s.keys()], [v for v in s.values()])
proxy = type('C', (), {'q': 1}).__dict__
print(sorted(k for k in proxy.keys() if not k.startswith('__')), 'q' in proxy)
#### isinstance_of_builtin_types
class MyDict(dict):
    pass
class MyInt(int):
    pass
for x in (1, True, 1.5, 'a', None, {}, [], (), MyDict(), MyInt(3), b'', 2**70, type):
    print(type(x).__name__, isinstance(x, dict), isinstance(x, list), isinstance(x, int),
          isinstance(x, object), isinstance(x, bool), isinstance(x, (str, float)), isinstance(x, MyDict),
          isinstance(x, type))
#### items_unpacked_in_loops
d = {i: str(i) for i in range(12)}
out = []
for k, v in d.items():
    out.append(k)
for (k, v) in d.items():
    if k == 5:
        d[5] = 'five'
    out.append(v)
try:
    for k, v in d.items():
        d[k + 100] = 0
except RuntimeError as e:
    out.append(str(e))
for bad in ({'x': 1}, {'ab': 1}):
    try:
        for a, b, c in bad.items():
            pass
    except ValueError as e:
        out.append(str(e))
def total(m):
    s = 0
    for k, v in m.items():
        s += v
    return s
print(out, total({'a': 1, 'b': 2, 'c': 3}), total({}))
