#### instance_dict_methods
class A: pass
def fresh():
    a = A(); a.x = 1; a.y = 2; a.z = 3
    return a
a = fresh(); a.__dict__.clear(); print(vars(a), hasattr(a, 'x')); a.w = 5; print(vars(a))
a = fresh(); print(a.__dict__.popitem(), vars(a))
a = fresh(); a.__dict__.update({'x': 9, 'q': 8}); print(vars(a), a.q)
a = fresh(); d = a.__dict__
print(d.__getitem__('x'), d.__contains__('y'), list(d.__iter__()), d.__repr__())
d.__setitem__('k', 1); d.__delitem__('x'); print(vars(a))
print(d.pop('y'), d.setdefault('m', 4), d.get('m'), vars(a))
del d['z']; print(sorted(d), len(d))
b = A(); b.__dict__.clear(); print(vars(b))
for f in (b.__dict__.popitem, lambda: d.__delitem__('nope'), lambda: d.__getitem__('nope')):
    try:
        f()
    except KeyError as e:
        print('KeyError', e)
g = {'u': 1}
g.clear(); print(g)

#### instance_dict_identity
class A: pass
b = A()
m = b.__dict__
print(m is b.__dict__, vars(b) is m)
b.x = 1
print(m is b.__dict__, m)
c = A(); c.x = 1; c.y = 2
print(c.__dict__ is c.__dict__)
del c.x, c.y
print(c.__dict__ is c.__dict__, c.__dict__)
e = ValueError()
print(e.__dict__ is e.__dict__)

#### int_subclass_indices_store_and_delete
class MyInt(int): pass
class Idx:
    def __init__(self, i): self.i = i
    def __index__(self): return self.i
lst = [1, 2, 3, 4]
lst[MyInt(1)] = 9
lst[Idx(-1)] = 8
lst[True] = 7
print(lst)
del lst[MyInt(0)]
del lst[Idx(-1)]
print(lst, lst[MyInt(-1)], lst[Idx(0)])
ba = bytearray(b'abcd')
ba[MyInt(1)] = 65
ba[Idx(2)] = 66
del ba[MyInt(0)]
print(ba)
lst[MyInt(0):MyInt(1)] = [5, 6]
print(lst)
def delete_far():
    del lst[Idx(10)]
for f in (lambda: lst.__setitem__(MyInt(10), 0), lambda: lst.__delitem__(MyInt(-10)), delete_far):
    try:
        f()
    except IndexError as e:
        print(e)
for key in ('a', 1.0, None):
    try:
        lst[key] = 0
    except TypeError as e:
        print(e)
    try:
        del ba[key]
    except TypeError as e:
        print(e)

#### dict_subclass_and_mapping_merges
def kw(**k): return k
class KeysOnly(dict):
    def keys(self): return ['a']
    def __getitem__(self, k): return 42
class OwnIter(dict):
    def __iter__(self): return iter(['a'])
    def __getitem__(self, k): return 42
class Both(dict):
    def __iter__(self): return iter(['a'])
    def keys(self): return ['b']
    def __getitem__(self, k): return 7
class Inherits(OwnIter): pass
class M:
    def keys(self): return ['p', 'q']
    def __getitem__(self, key): return key * 2
for d in (KeysOnly(a=1, b=2), OwnIter(a=1, b=2), Both(a=1, b=2), Inherits(a=1, b=2), M()):
    u = {'z': 0}; u.update(d)
    print(type(d).__name__, dict(d), {**d}, u, kw(**d), dict(**d))
class A: pass
a = A(); a.x = 1; a.y = 2
print(kw(**vars(a)), {**a.__dict__})
for bad in (5, 'a much longer string value', [1], None):
    try:
        kw(**bad)
    except TypeError as e:
        print(type(e).__name__)
class Raises:
    def keys(self): raise RuntimeError('no keys')
try:
    kw(**Raises())
except RuntimeError as e:
    print(e)

#### exception_cause_and_context
def show(k):
    print(repr(k.__cause__), k.__suppress_context__, repr(k.__context__))
try:
    raise KeyError('x') from ValueError
except KeyError as k:
    show(k)
try:
    try:
        1/0
    except ZeroDivisionError:
        raise KeyError('y') from None
except KeyError as k:
    show(k)
e = ValueError('q')
e.__cause__ = KeyError('c')
print(repr(e.__cause__), e.__suppress_context__)
e.__suppress_context__ = False
e.__cause__ = None
e.__context__ = TypeError('t')
print(e.__cause__, e.__suppress_context__, repr(e.__context__))
for name, bad in (('__cause__', 5), ('__context__', 'text'), ('__cause__', ValueError)):
    try:
        setattr(e, name, bad)
    except TypeError as t:
        print(t)
print(repr(e.__cause__), repr(e.__context__))
class MyErr(Exception): pass
m = MyErr()
try:
    m.__cause__ = []
except TypeError as t:
    print(t)
m.__cause__ = m
print(m.__cause__ is m)

#### exception_instance_dicts
e = ValueError('v')
print(e.__dict__, e.__dict__ is e.__dict__)
e.note = 'n'
print(e.__dict__, vars(e))
class MyErr(Exception): pass
me = MyErr('x'); me.code = 3
print(me.__dict__, me.args)
