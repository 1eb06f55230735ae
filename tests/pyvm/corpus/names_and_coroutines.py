#### exec_globals_dict_stays_live
d = {'x': 1}
exec("def f():\n    return x\n", d)
d['x'] = 2
print(d['f'](), type(d) is dict, 'f' in d)
d['y'] = 5
exec("def g():\n    return y + x\n", d)
print(d['g']())
del d['y']
try:
    d['g']()
except NameError as e:
    print(e)
g = {}
exec("a = 1\ndef h():\n    global a\n    a += 1\n    return a\n", g)
print(g['h'](), g['a'], g['h'](), g['a'])
print(eval("a * 10", g))
exec("del a", g)
print('a' in g)
ns = {'n': 3}
f = eval("lambda: n", ns)
ns['n'] = 4
print(f())
c = {'q': 1}
f = eval("lambda: q", c)
c.update(q=7)
print(f())
c.clear()
try:
    f()
except NameError as e:
    print(e)
h = {1: 'one', 'len': lambda s: 'mine'}
exec("z = 5\nr = len('abc')\ndef lz():\n    return len('ab')\n", h)
print(h[1], h['z'], h['r'], h['lz']())
del h['len']
print(h['lz']())
class D(dict):
    pass
dd = D()
exec("w = 1\ndef fw():\n    return w\n", dd)
dd['w'] = 3
print(dd['fw'](), type(dd).__name__)
m = {}
exec("import math\ndef root(v):\n    return math.sqrt(v)\nclass K:\n    k = 2\n    def get(self):\n        return k_global\n", m)
m['k_global'] = 'late'
print(m['root'](16.0), m['K'].k, m['K']().get())
gl = {}
exec("def same():\n    return globals() is same_dict\n", gl)
gl['same_dict'] = gl
print(gl['same']())
loc = {}
base = {'b0': 1}
exec("b = b0 + 1\ndef k():\n    return 1\n", base, loc)
print(sorted(loc), loc['k'](), 'b' in base)

#### exec_globals_dict_paths
d = {}
exec("def fact(n):\n    return 1 if n < 2 else n * fact(n - 1)\n", d)
print(d['fact'](10))
exec("count = 0\ndef bump():\n    global count\n    count += 1\n", d)
for _ in range(3):
    d['bump']()
print(d['count'], d['fact'](3))
tot = 0
for i in range(5):
    tot += eval("i * k", {'i': i, 'k': 2})
print(tot)
g = {'v': 1}
exec("def outer():\n    w = 2\n    def inner():\n        return v + w\n    return inner()\n", g)
g['v'] = 10
print(g['outer']())
k = {}
exec("x = 1\nx += 2\nimport os as o\nfrom math import pi\n", k)
print(k['x'], k['o'].sep, round(k['pi'], 2))

#### free_variable_read_before_assignment
x = 'global'
def in_generator():
    g = (x for _ in range(1))
    try:
        print(list(g))
    except NameError as e:
        print(type(e).__name__, e)
    x = 1
    print(list(x for _ in range(1)))
in_generator()
def in_closures():
    def inner():
        return x
    for f in (inner, lambda: x, lambda: [x for _ in range(1)]):
        try:
            print(f())
        except NameError as e:
            print(type(e).__name__, e)
    x = 2
    print(inner())
in_closures()
def in_class_body():
    class C:
        try:
            y = x
        except NameError as e:
            print(type(e).__name__, e)
    x = 3
in_class_body()
def after_del():
    x = 4
    def g():
        return x
    del x
    try:
        g()
    except NameError as e:
        print(type(e).__name__, e)
after_del()
def no_global_of_that_name():
    def inner():
        return only_local
    try:
        inner()
    except NameError as e:
        print(type(e).__name__, e)
    only_local = 1
no_global_of_that_name()
class Body:
    x = 'class'
    print(x, [x for _ in range(1)])

#### coroutines_are_not_iterable
async def co():
    return 1
for consume in (sum, any, all, min, max, list, tuple, set, sorted, enumerate, iter, dict, frozenset,
                lambda c: [v for v in c], lambda c: next(c)):
    c = co()
    try:
        print(consume(c))
    except TypeError as e:
        print('TypeError', e)
    c.close()
def loop():
    c = co()
    try:
        for v in c:
            pass
    except TypeError as e:
        print('TypeError', e)
    c.close()
loop()
import asyncio
async def main():
    return await co() + 1
print(asyncio.run(main()))
