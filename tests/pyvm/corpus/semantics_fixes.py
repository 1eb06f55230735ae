# Programs on Python semantics that caches and builtin shortcuts once got wrong: stores into the
# builtins module, globals() as a live mapping, bound method equality, keyword arguments of
# builtin methods, __getattribute__ overrides, __slots__ and exec/eval with their own namespaces.
# Each "#### name" block is run in the machine and in the host's python3; standard output and
# status must agree. The host runs every block in one process, so a block that changes the
# builtins module puts it back.

#### builtins_rebound_after_use
import builtins
def use():
    return len('abc'), abs(-2)
total = 0
for i in range(3):
    total += len('ab')
print(use(), total)
orig_len, orig_abs = builtins.len, builtins.abs
try:
    builtins.len = lambda x: 42
    builtins.__dict__['abs'] = lambda x: 'abs'
    for i in range(2):
        print(len('ab'), use())
    builtins.len = lambda x: 43
    print(len('ab'), use())
    len = 'global len'
    print(len, use())
    del len
    print(len('ab'), use())
finally:
    builtins.len, builtins.abs = orig_len, orig_abs
print(len('abc'), use())

#### builtins_deleted_and_added
import builtins
orig = builtins.len
def use():
    return len('x')
print(use(), len('xy'))
try:
    del builtins.len
    for f in (lambda: len('x'), use):
        try:
            f()
        except NameError as err:
            print(err)
    builtins.len = orig
    print(use())
    del builtins.__dict__['len']
    print('len' in builtins.__dict__, hasattr(builtins, 'len'))
    try:
        use()
    except NameError as err:
        print(err)
    builtins.myname = 'mine'
    def mine():
        return myname
    print(mine(), myname)
    del builtins.myname
    try:
        mine()
    except NameError as err:
        print(err)
finally:
    builtins.len = orig
print(use())

#### globals_live_mapping
g = globals()
def read_a():
    return a
def set_via_globals(k, v):
    globals()[k] = v
set_via_globals('a', 1)
print(read_a(), a)
for i in range(3):
    set_via_globals('a', i)
    print(read_a(), a, g['a'])
g.update({'b': 2}, c=3)
print(b, c, 'b' in g, 'nope' in g, g.get('c'), g.get('nope', 'dflt'))
del g['b']
try:
    b
except NameError as err:
    print(err)
try:
    del g['b']
except KeyError as err:
    print('KeyError', err)
print([k for k in g if k in ('a', 'c', 'g')])
print(g.pop('c'), 'c' in g, g.pop('c', 'gone'))
print(g.setdefault('d', 4), d, g.setdefault('d', 5))
x = 10
def f():
    return x
print(f())
globals()['x'] = 11
print(f(), x)
del globals()['x']
try:
    f()
except NameError as err:
    print(err)
print(len(g) == len(list(g)), sorted(k for k in g.keys() if len(k) == 1))

#### instance_dict_delete
class O:
    pass
o = O()
o.__dict__['q'] = 1
print(o.q)
del o.__dict__['q']
print(hasattr(o, 'q'))
try:
    del o.__dict__['q']
except KeyError as err:
    print('KeyError', err)

#### bound_method_equality_and_hash
class C:
    def f(self): pass
    @classmethod
    def k(cls): pass
    @staticmethod
    def s(): pass
    def __eq__(self, other): return True
    __hash__ = object.__hash__
c, d = C(), C()
print(c.f == c.f, c.f != c.f, hash(c.f) == hash(c.f), c.f is c.f)
print(c.f == d.f, c.f != d.f, c == d)
print(C.k == C.k, c.k == C.k, C.s == c.s, C.f == C.f)
l = []
print([].append == [].append, l.append == l.append, l.append != l.append, hash(l.append) == hash(l.append))
print(l.append == l.extend, l.append == [].append)
s = 'abc'
print(s.upper == s.upper, (5).bit_length == (5).bit_length)
print(len({c.f, c.f, d.f}), len({l.append, l.append}))
print({c.f: 1}[c.f])

#### method_keyword_arguments
cases = [
    "'a b  c'.split(sep=' ')", "'a b c'.split(maxsplit=1)", "'a b c'.split(' ', maxsplit=1)", "'a b c'.rsplit(maxsplit=1)",
    "'a,b,c'.rsplit(sep=',', maxsplit=1)", "'a b'.split(sep=None)", "'a b'.split(bogus=1)", "'a b'.split(' ', sep=' ')",
    "'a b'.split(maxsplit='x')", "' a  b'.split(None, maxsplit=1)", "'a b'.split(maxsplit=1, sep=None)",
    "b'a b'.split(sep=b' ')", "b'a b c'.split(maxsplit=1)", "b'a b'.split(b' ', sep=b' ')",
    "'a\\nb'.splitlines(keepends=True)", "'x'.encode(encoding='ascii')", "'a\\tb'.expandtabs(tabsize=4)",
    "'ab'.strip(chars='a')", "'ab'.replace('a', 'b', count=1)", "{}.get('a', default=1)", "[3, 1].sort(None)",
    "sorted([3, 1, 2], key=lambda v: -v, reverse=True)", "int('ff', base=16)",
]
for c in cases:
    try:
        r = repr(eval(c))
    except TypeError as e:
        r = 'TypeError'
    print(c, '->', r)
try:
    'a b'.split(' ', sep=' ')
except TypeError as e:
    print(e)

#### getattribute_override_calls_object
class A:
    def __init__(self):
        self.x = 1
    def m(self):
        return 'm'
    def __getattribute__(self, name):
        if name == 'magic':
            return 42
        return object.__getattribute__(self, name)
a = A()
print(a.x, a.magic, a.m())
try:
    a.missing
except AttributeError as e:
    print('AttributeError')
class B(A):
    def __getattribute__(self, name):
        return 'B:' + str(super().__getattribute__(name))
b = B()
print(b.x, b.magic)
class G:
    def __getattr__(self, name):
        return 'fallback ' + name
    def __getattribute__(self, name):
        if name == 'boom':
            raise AttributeError(name)
        return object.__getattribute__(self, name)
g = G()
g.y = 2
print(g.y, g.boom, g.other)
print(object.__getattribute__(a, 'x'), getattr(a, 'magic'), hasattr(a, 'nope'))
class P:
    @property
    def p(self):
        return 'prop'
    def __getattribute__(self, name):
        return object.__getattribute__(self, name)
print(P().p)

#### getattribute_runs_on_every_load
class Counted:
    def __init__(self):
        self.x = 1
    def m(self):
        return 2
    def __getattribute__(self, name):
        d = object.__getattribute__(self, '__dict__')
        d['n'] = d.get('n', 0) + 1
        return object.__getattribute__(self, name)
class Sub(Counted):
    pass
def count(o):
    return object.__getattribute__(o, '__dict__')['n']
c, s = Counted(), Sub()
total = 0
for i in range(50):
    total += c.x + c.m()
    f = c.m
    s.x = i
    total += s.x
print(total, count(c), count(s))
objs = [Counted(), Sub(), Counted()]
for i in range(10):
    for o in objs:
        o.x
        o.m()
print([count(o) for o in objs])

#### slots_fix_the_attributes
class P:
    __slots__ = ('x', 'y')
    def __init__(self, x):
        self.x = x
p = P(1)
print(p.x, hasattr(p, '__dict__'), hasattr(p, 'y'))
p.y = 2
print(p.y)
try:
    p.z = 3
except AttributeError as e:
    print('AttributeError', e)
del p.y
print(hasattr(p, 'y'))
try:
    p.y
except AttributeError as e:
    print('AttributeError', e)
print(type(P.__dict__['x']).__name__, P.__slots__)
class Q(P):
    __slots__ = 'w'
q = Q(5)
q.w = 6
print(q.x, q.w)
try:
    q.v = 1
except AttributeError as e:
    print('AttributeError', e)
class R(P):
    pass
r = R(1)
r.v = 2
print(r.v, hasattr(r, '__dict__'))
class S:
    __slots__ = ['a', '__dict__']
s = S()
s.a = 1
s.b = 2
print(s.a, s.b, s.__dict__['b'])
class E:
    __slots__ = ()
try:
    E().q = 1
except AttributeError as e:
    print('AttributeError', e)
print(P.x.__get__(p), P.__slots__)
print(repr(P.x), P.y.__name__)
for stmt in ("setattr(p, 'q', 1)", "object.__setattr__(p, 'q', 1)", "p.__dict__ = {}", "vars(p)", "p.__dict__"):
    try:
        exec(stmt)
        print(stmt, 'ok')
    except (AttributeError, TypeError) as e:
        print(stmt, type(e).__name__)
try:
    class Bad:
        __slots__ = ('v',)
        v = 1
except ValueError as e:
    print('ValueError', e)
class One:
    __slots__ = 'only'
    def __init__(self):
        self.only = 'o'
    @property
    def calc(self):
        return self.only * 2
    @calc.setter
    def calc(self, v):
        self.only = v
o = One()
o.calc = 'z'
print(o.only, o.calc, [k for k in One.__dict__ if not k.startswith('__')])
del o.only
print(hasattr(o, 'only'))
o.only = 'back'
print(o.only)
class Many:
    __slots__ = ('a', 'b')
    def __init__(self, a, b):
        self.a, self.b = a, b
ms = [Many(i, i * 2) for i in range(5)]
print(sum(m.a + m.b for m in ms))

#### exec_eval_namespaces_and_str_decoding
g = {}
exec("x = 1\ny = x + 1\ndef f():\n    return x + y\n", g)
print(g['x'], g['y'], g['f'](), 'x' in globals())
print(eval("x + 10", {"x": 1}))
print(eval("a * b", {"a": 2}, {"b": 3}))
loc = {}
exec("z = q + 1", {"q": 41}, loc)
print(loc)
g2 = {"n": 5}
exec("import heapq\nr = n // 2\nh = [3, 1]\nheapq.heapify(h)\nprint(len('abc'), r, h[0])", g2)
print(g2['r'])
print(eval("len([1, 2])", {}))
exec("global w\nw = 7", g2)
print(g2['w'])
code = "v = v * 2"
d = {"v": 4}
exec(code, d)
exec(code, d)
print(d['v'])
try:
    eval("undefined_name", {})
except NameError as e:
    print('NameError', e)
print(str(b'abc', 'ascii'), str(b'\xc3\xa9', encoding='utf-8'), str(b'\xff', 'ascii', 'replace'))
print(str(b'\xff', errors='replace'), str(b'x', errors='strict', encoding='utf-8'), str(object=5))
try:
    str(b'\xff', 'ascii')
except UnicodeDecodeError as e:
    print('UnicodeDecodeError')
try:
    str(5, 'ascii')
except TypeError as e:
    print('TypeError', e)
part = {}
try:
    exec("a = 1\nraise ValueError('stop')\nb = 2", part)
except ValueError as e:
    print('ValueError', e, [k for k in part if k != '__builtins__'])
for bad in ("exec('1', 5)", "eval('1', {}, 5)", "str('x', 'ascii')"):
    try:
        eval(bad)
    except TypeError as e:
        print('TypeError', e)
def inner():
    scope = {'k': 3}
    exec("k += 1\ndel_me = 1\ndel del_me", scope)
    return scope
print([(k, v) for k, v in inner().items() if k != '__builtins__'])
print(eval("n + 1", globals(), {"n": 1}), eval("len", globals()) is len)
counter = 0
exec("counter += 5", globals())
print(counter)

#### builtins_rebound_by_exec_loop
import builtins
orig = builtins.len
def use():
    return len('ab')
builtins.use = use
try:
    exec("for i in range(3):\n    len = lambda x, i=i: i * 10\n    print(use())", builtins.__dict__)
finally:
    builtins.len = orig
    del builtins.i, builtins.use
print(use())
