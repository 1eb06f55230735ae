#### dict_comprehension_evaluates_the_key_first
log = []
def k(i):
    log.append(('k', i))
    return i
def v(i):
    log.append(('v', i))
    return i * 10
d = {k(i): v(i) for i in range(3)}
print(d, log)
it = iter(range(6))
print({next(it): next(it) for _ in range(3)})
#### ascii_conversions
print(f"{'é'!a}", f"{'x€'!a:>12}", "%a" % "é", "%a|%5a" % ("ü\U0001F600", 1), "{!a}".format('ñ'), ascii('é'))
#### bare_yield_before_a_semicolon
def g():
    x = yield; yield x
    yield;
gen = g()
print(next(gen), gen.send(5), next(gen))
#### reversed_falls_back_to_len_and_getitem
class Seq:
    def __len__(self):
        return 3
    def __getitem__(self, i):
        return 'abc'[i]
print(list(reversed(Seq())), list(reversed(range(4))), list(reversed('xyz')))
#### starred_names_unpack_inside_their_own_tuple
a, (b, *c) = 1, [2, 3, 4]
print(a, b, c)
for x, (y, *z) in [(1, (2, 3, 4)), (5, 'ab')]:
    print(x, y, z)
[p, *q], r = [1, 2, 3], 4
print(p, q, r)
*s, (t, u) = 1, 2, (3, 4)
print(s, t, u)
((v, *w), *rest) = [[1, 2], 3]
print(v, w, rest)
#### module_type_subclasses_make_modules
import sys, types
class M(types.ModuleType):
    x = 5
    def hello(self):
        return 'hi ' + self.__name__
m = M('mm', 'doc')
m.y = 3
print(type(m).__name__, m.__name__, m.__doc__, m.y, m.x, m.hello(), isinstance(m, types.ModuleType))
class Lazy(types.ModuleType):
    def __getattr__(self, name):
        return name.upper()
sys.modules['lazy_mod'] = Lazy('lazy_mod')
import lazy_mod
print(lazy_mod.abc, lazy_mod is sys.modules['lazy_mod'])
#### await_delegates_like_yield_from
import types
class Aw:
    def __await__(self):
        x = yield 'first'
        return x * 2
@types.coroutine
def bare():
    got = yield 'bare'
    return got
async def child(n):
    return n + await Aw()
async def f():
    r = await child(1)
    s = await bare()
    return r, s
c = f()
print(c.send(None), c.send(20))
try:
    c.send('s')
except StopIteration as e:
    print('returned', e.value)
c = f()
c.send(None)
try:
    c.throw(ValueError('inner'))
except ValueError as e:
    print('thrown through', e)
