// The dispatch loop's fast paths (plain calls, cached loads and stores, iterators stepped in
// place, strs appended in place) against the general paths: the same results and charges.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <tuple>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

struct CallCase {
    const char* name;
    const char* source;
    const char* out;
    const char* failure = "";  // the start of a failure that is no Python exception
};

const CallCase kCalls[] = {
    {"keyword-only defaults are filled for an exact positional call",
     "def f(a, *, b=2):\n    return a + b\nprint(f(1), f(1, b=5))\n", "3 6\n"},
    {"a required keyword-only parameter is reported when missing",
     "def g(a, *, b):\n    return a\ntry:\n    g(1)\nexcept TypeError as e:\n    print(e)\n",
     "g() missing 1 required keyword-only argument: 'b'\n"},
    {"methods, plain functions stored on instances and nested calls",
     "class C:\n    def m(self, x):\n        return x + 1\nc = C()\nc.f = lambda y: y * 3\n"
     "print(c.m(1), c.f(2), C.m(c, 3), c.m(c.m(c.m(0))))\n",
     "2 6 4 3\n"},
    {"arity errors keep their messages",
     "def h(a, b):\n    return a\nfor args in [(1,), (1, 2, 3)]:\n    try:\n        h(*args)\n"
     "    except TypeError as e:\n        print(e)\ntry:\n    h(1)\nexcept TypeError as e:\n    print(e)\n",
     "h() missing 1 required positional argument: 'b'\nh() takes 2 positional arguments but 3 were given\n"
     "h() missing 1 required positional argument: 'b'\n"},
    {"closures and defaults take the general path",
     "def outer(k):\n    def inner(x, y=10):\n        return x + y + k\n    return inner\nf = outer(100)\n"
     "print(f(1), f(1, 2))\n",
     "111 103\n"},
    {"a closure's variable read in a loop, then deleted and bound anew",
     "def f():\n    x = 1\n    def g():\n        return x\n    r = [g() for _ in range(3)]\n    del x\n    try:\n"
     "        g()\n    except NameError as e:\n        r.append(str(e))\n    x = 3\n    r.append(g())\n    return r\n"
     "print(f())\n",
     "[1, 1, 1, \"cannot access free variable 'x' where it is not associated with a value in enclosing scope\", 3]\n"},
    {"an instance attribute shadows a method once the method load is cached",
     "class C:\n    def m(self):\n        return 1\na = C()\nb = C()\nb.x = 0\nout = []\n"
     "for i in range(4):\n    o = a if i % 2 == 0 else b\n    out.append(o.m())\n    if i == 1:\n"
     "        b.m = lambda: 2\nprint(out)\n",
     "[1, 1, 1, 2]\n"},
    {"iterating a list that changes, and a tuple",
     "l = [1, 2, 3, 4]\nfor x in l:\n    print(x)\n    del l[0]\nm = [1]\nfor x in m:\n    if x < 3:\n"
     "        m.append(x + 1)\nprint(m, [y for y in (5, 6)])\n",
     "1\n3\n[1, 2, 3] [5, 6]\n"},
    {"names rebound in a loop at module level, in a class body and through global",
     "n = 0\nfor i in range(5):\n    n = n + i\nclass K:\n    n = 1\n    for i in range(3):\n        n = n * 2\n"
     "def bump():\n    global n\n    for i in range(3):\n        n = n + 100\nbump()\nprint(n, K.n, i)\n",
     "310 8 4\n"},
    {"module-level names fall back to the builtins until the module binds them",
     "print(len('abc'))\ntry:\n    nosuch\nexcept NameError as e:\n    print(e)\nlen = lambda x: 7\nprint(len('a'))\n"
     "del len\nprint(len('ab'))\n",
     "3\nname 'nosuch' is not defined\n7\n2\n"},
    {"a builtin found by a name site stops answering once the globals bind the name",
     "out = []\nfor i in range(3):\n    out.append(len('abc'))\n    if i == 0:\n        len = lambda x: 7\n"
     "    elif i == 1:\n        del len\ndef setg():\n    global str\n    str = lambda x: 'g'\ndef delg():\n"
     "    global str\n    del str\ndef f():\n    r = []\n    for i in range(3):\n        r.append(str(i))\n"
     "        if i == 0:\n            setg()\n        elif i == 1:\n            delg()\n    return r\nprint(out, f())\n",
     "[3, 7, 3] ['0', 'g', '2']\n"},
    {"membership in plain dicts and sets, subclasses and unhashable elements",
     "d = {1: 2, 'a': 3}\ns = {1, 'x'}\nfs = frozenset([2])\n"
     "print(1 in d, 2 in d, 'a' in d, 'b' not in d, 1 in s, 'y' in s, 2 in fs, 3 not in fs, True in d, 1.0 in s)\n"
     "class DS(dict):\n    def __contains__(self, k):\n        return True\nprint(5 in DS())\ntry:\n    [] in d\n"
     "except TypeError as e:\n    print(e)\n",
     "True False True True True False True True True True\nTrue\nunhashable type: 'list'\n"},
    {"membership and len of plain lists and tuples; items with their own ==, subclasses and other arguments",
     "class E:\n    def __eq__(self, o):\n        return o == 3\nclass L(list):\n    def __contains__(self, x):\n"
     "        return True\n    def __len__(self):\n        return 9\nl = [0, 1, 2]\nt = (5, 1)\n"
     "print(1 in l, 3 in l, 3 not in l, 5 in t, 0 in (), 1 in [True], 1 in [2.0, 1.0], 3 in [0, E()], 4 in [E()])\n"
     "print(7 in L(), len(L()), len(l), len(t), len([]), len('ab'), len({1: 2}), 2**70 in [2**70])\n"
     "try:\n    len(5)\nexcept TypeError as e:\n    print(e)\n",
     "True False True True False True True True False\nTrue 9 3 2 0 2 1 True\nobject of type 'int' has no len()\n"},
    {"cached attribute loads, stores and method loads meet instances whose attributes became a dict",
     "class A:\n    def __init__(self):\n        self.x = 1\n        self.y = 2\n    def m(self):\n        return self.y\n"
     "def get(o):\n    return o.y\ndef put(o, v):\n    o.y = v\nobjs = [A() for _ in range(3)]\nout = []\n"
     "for i in range(6):\n    o = objs[i % 3]\n    if i == 3:\n        del o.x\n    if i == 4:\n"
     "        o.__dict__ = {'y': 40, 'z': 5}\n    put(o, get(o) + 1)\n    out.append((get(o), o.m(), len(vars(o))))\n"
     "print(out)\n",
     "[(3, 3, 2), (3, 3, 2), (3, 3, 2), (4, 4, 1), (41, 41, 2), (4, 4, 2)]\n"},
    {"set adds of ints and strs, repeated items, items with their own == and sets that refuse adds",
     "class E:\n    def __hash__(self):\n        return 1\n    def __eq__(self, o):\n        return True\n"
     "a = {i % 5 for i in range(12)}\nb = {x for x in ['q', 'q', 2, 2.0, True, 2**70, 2**70]}\n"
     "c = {E() if i % 4 == 0 else i for i in range(9)}\ns = set()\nf = s.add\nfor i in range(6):\n"
     "    f(i % 3)\n    set.add(s, str(i % 2))\n    s.add(i)\nprint(sorted(a), len(b), len(c), len(s))\n"
     "for bad in [lambda: set.add(frozenset(), 1), lambda: s.add([])]:\n    try:\n        bad()\n"
     "    except TypeError as e:\n        print(e)\n",
     "[0, 1, 2, 3, 4] 4 6 8\ndescriptor 'add' for 'set' objects doesn't apply to a 'frozenset' object\n"
     "unhashable type: 'list'\n"},
    {"a callee's locals start unbound beyond its parameters",
     "def f(a):\n    if a:\n        b = 1\n    return b\nprint(f(1))\ntry:\n    f(0)\nexcept Exception:\n    print('caught')\n",
     "1\ncaught\n"},
    {"a function whose locals live in the heap reads globals and builtins as the module binds and unbinds them",
     "def use(s):\n    f = lambda: len(s)\n    return f(), [len(x) for x in (s, s + s)]\ndef len(x):\n    return 7\na = use('ab')\ndel len\nb = use('ab')\ndef free():\n    def g():\n        return v\n    try:\n        g()\n    except NameError as e:\n        print(e)\n    v = 1\n    return g()\ndef missing():\n    try:\n        (lambda: nosuch)()\n    except NameError as e:\n        print(e)\nmissing()\nlater = 5\nprint(a, b, free(), (lambda: later)())\n",
     "name 'nosuch' is not defined\ncannot access free variable 'v' where it is not associated with a value in enclosing scope\n(7, [7, 7]) (2, [2, 4]) 1 5\n"},
    {"ints, tuples and lists compare in place; a str subclass's own __lt__ and mixed items still answer",
     "class S(str):\n    def __lt__(self, o):\n        return len(self) < len(o)\nclass T(tuple):\n    pass\nprint(sorted([(2, 'b'), (1, 'z'), (2, 'a')]), (1, 2) < (1, 3), [1, 2] <= [1], (1,) < T((2,)), S('bbb') < S('a'))\nprint(3 < 4, 4 <= 4, -1 > 2, 5 >= 5, 2 == 2, 2 != 3, True < 2, 2**70 > 5)\ntry:\n    (1, 'a') < ('a', 1)\nexcept TypeError as e:\n    print(e)\n",
     "[(1, 'z'), (2, 'a'), (2, 'b')] True False True False\nTrue True False True True True True True\n'<' not supported between instances of 'int' and 'str'\n"},
    {"nested keys of named tuples hash as tuples; a tuple subclass's own __hash__ is still called",
     "import collections\nP = collections.namedtuple('P', 'x y')\ncalls = []\nclass H(tuple):\n"
     "    def __hash__(self):\n        calls.append(1)\n        return 5\n"
     "d = {(0, (P(1, 'a'), P(2.5, None))): 'p', (1, (H((1, 2)),)): 'h', (P(True, 'x' * 40),): 's'}\n"
     "print(d[(0, (P(1, 'a'), P(2.5, None)))], d[(1, (H((1, 2)),))], d[((True, 'x' * 40),)], len(calls),\n"
     "      hash((0, (P(1, 'a'), P(2.5, None)))) == hash((0, ((1, 'a'), (2.5, None)))))\n"
     "try:\n    d[(0, (P(1, [2]),))]\nexcept TypeError as e:\n    print(e)\n",
     "p h s 2 True\nunhashable type: 'list'\n"},
    {"a tuple's hash follows its tuple subclass items when their class gains or loses a __hash__",
     "class T(tuple):\n    pass\nk = (1, T((2, 3)))\nd = {k: 'a'}\nh = hash(k)\nT.__hash__ = lambda self: 7\n"
     "e = {k: 'b'}\nprint(h == hash((1, (2, 3))), hash(k) == hash((1, 7)), e[(1, T((2, 3)))], e.get((1, (2, 3))))\n"
     "del T.__hash__\nprint(hash(k) == h, d[k], {(0, k): 1}[(0, (1, (2, 3)))])\n",
     "True True b None\nTrue a 1\n"},
    {"keys equal but not the same object find their entries; a tuple subclass's own __eq__ is still called",
     "import collections\nP = collections.namedtuple('P', 'x y')\ncalls = []\nclass E(tuple):\n"
     "    def __eq__(self, other):\n        calls.append(1)\n        return tuple.__eq__(self, other)\n"
     "    __hash__ = tuple.__hash__\n"
     "def key(i):\n    return (i, P('s' * 20, (i / 2, 'a')))\n"
     "d = {key(i): i for i in range(4)}\ne = {(1, E((2, 3))): 'e'}\n"
     "print([d.get(key(i)) for i in range(5)], d.get((1, ('s' * 20, (0.5, 'a')))), e[(1, E((2, 3)))], e.get((1, (2, 3))), len(calls))\n",
     "[0, 1, 2, 3, None] 1 e e 2\n"},
    {"nested keys compared again answer again; a tuple subclass that gains or loses an __eq__ is heard",
     "class T(tuple):\n    pass\ncalls = []\ndef key(i):\n    return (i, T((i, 'k' * 20)))\n"
     "d = {key(i): i for i in range(3)}\nk = key(1)\nprint([d[key(i)] for i in range(3)], d[k], d[k], d.get(k))\n"
     "T.__eq__ = lambda self, other: calls.append(1) or tuple.__eq__(self, other)\nprint(d[k], len(calls))\n"
     "del T.__eq__\nu = {(0, T((-1,))): 'a'}\n"
     "print(d[k], len(calls), d.get((1, (1, 'k' * 20))), [u.get((0, T((-2,)))) for i in range(2)], u[(0, T((-1,)))])\n",
     "[0, 1, 2] 1 1 1\n1 1\n1 1 1 [None, None] a\n"},
    {"a defaultdict's items are read, made by its factory, and its factory's error is raised",
     "import collections\nd = collections.defaultdict(list)\nd[(1, 'a')].append(2)\nd[(1, 'a')].append(3)\n"
     "bad = collections.defaultdict(lambda: {}[7])\ntry:\n    bad['x']\nexcept KeyError as e:\n    print(repr(e), len(bad))\n"
     "print(d[(1, 'a')], d[2], sorted(d, key=str), bad.get('x'))\n",
     "KeyError(7) 0\n[2, 3] [] [(1, 'a'), 2] None\n"},
    {"zip of lists and tuples steps them in place; a list subclass's own __iter__ and other iterables still answer",
     "class L(list):\n    def __iter__(self):\n        return iter('xyz')\ndef gen():\n    yield 1\n    yield 2\n"
     "a = [1, 2, 3]\nprint(list(zip(a, (4, 5))), list(zip(L(a), a)), list(zip(gen(), a[1:], 'pq', range(9))))\n"
     "z = zip(a, a)\na.append(9)\nprint(list(z), list(zip()), list(zip(a)))\ntry:\n    zip(a, 5)\nexcept TypeError as e:\n    print(e)\n",
     "[(1, 4), (2, 5)] [('x', 1), ('y', 2), ('z', 3)] [(1, 2, 'p', 0), (2, 3, 'q', 1)]\n"
     "[(1, 1), (2, 2), (3, 3), (9, 9)] [] [(1,), (2,), (3,), (9,)]\n'int' object is not iterable\n"},
    {"a zip step whose later source allocates or raises mid-row keeps the items gathered before it",
     "def churn(n):\n    for i in range(n):\n        junk = [str(j) * 3 for j in range(40)]\n        yield junk[-1] + str(i)\n"
     "def bad():\n    yield 1\n    raise ValueError('mid-row')\na = [bytes([i % 5 + 97]) for i in range(300)]\n"
     "rows = [p for p in zip(a, churn(300), a[1:])]\nprint(len(rows), rows[0], rows[-1])\n"
     "try:\n    for p in zip(a, bad(), churn(5)):\n        print(p)\nexcept ValueError as e:\n    print(e)\n",
     "299 (b'a', '3939390', b'b') (b'd', '393939298', b'e')\n(b'a', 1, '3939390')\nmid-row\n"},
    {"functions taking *args or **kwargs bound from positional values: receivers, defaults and surplus",
     "class C:\n    def only(*a):\n        return len(a), type(a[0]).__name__\n    def m(self, x=5, *a, **k):\n"
     "        return x, a, k\ndef f(a, b=2, *rest, c=3, **kw):\n    kw['n'] = 1\n    return a, b, rest, c, kw\n"
     "def g(**kw):\n    return kw\nc = C()\nprint(c.only(), C.only(1, 2), c.m(), c.m(1, 2, 3), f(1), f(1, 9, 8, 7), g(), f(1)[4] is f(1)[4])\n"
     "for bad in [lambda: f(), lambda: g(1)]:\n    try:\n        bad()\n    except TypeError as e:\n"
     "        print(e)\n",
     "(1, 'C') (2, 'int') (5, (), {}) (1, (2, 3), {}) (1, 2, (), 3, {'n': 1}) (1, 9, (8, 7), 3, {'n': 1}) {} False\n"
     "f() missing 1 required positional argument: 'a'\ng() takes 0 positional arguments but 1 was given\n"},
    {"functions taking *args or **kwargs called with positional values in a function's loop: the "
     "recursion limit, required parameters, keyword-only ones and a surplus reported as the general binding "
     "reports them",
     "def down(n, *a, **k):\n    return n if n == 0 else down(n - 1, *a, **k) + 1\n"
     "def two(a, b, *rest):\n    return a + b + len(rest)\ndef kw(*a, k):\n    return a\n"
     "def kd(*a, k=7, **more):\n    return a, k, more\ndef none(**k):\n    return k\n"
     "def run():\n    out = [down(50, 1, 2), two(1, 2), two(1, 2, 3, 4), kd(), kd(1, 2)]\n"
     "    for bad in [lambda: two(1), lambda: kw(1), lambda: none(1), lambda: down(5000, 1)]:\n"
     "        try:\n            out.append(bad())\n        except (TypeError, RecursionError) as e:\n"
     "            out.append(type(e).__name__ + ': ' + str(e))\n    return out\nfor line in run():\n    print(line)\n",
     "50\n3\n5\n((), 7, {})\n((1, 2), 7, {})\n"
     "TypeError: two() missing 1 required positional argument: 'b'\n"
     "TypeError: kw() missing 1 required keyword-only argument: 'k'\n"
     "TypeError: none() takes 0 positional arguments but 1 was given\n"
     "RecursionError: maximum recursion depth exceeded\n"},
    {"forwarding *args and **kwargs: tuples, empty and full dicts, subclasses and a generator",
     "def f(*a, **k):\n    return a, k\ndef w(*a, **k):\n    return f(*a, **k)\nclass T(tuple):\n    def __iter__(self):\n"
     "        return iter((9,))\nclass D(dict):\n    pass\ndef gen():\n    yield 4\nprint(w(), w(1, 2), w(1, x=2), f(*(), **{}), f(*T((1, 2))), f(*(1,), **D(y=1)), f(*gen(), **{}))\n"
     "t = tuple(range(12))\nprint(f(*t) == (t, {}))\ntry:\n    f(*(1,), **{1: 2})\nexcept TypeError as e:\n    print(e)\n",
     "((), {}) ((1, 2), {}) ((1,), {'x': 2}) ((), {}) ((9,), {}) ((1,), {'y': 1}) ((4,), {})\nTrue\n"
     "keywords must be strings\n"},
    {"functions taking *args or **kwargs bound from keywords: parameters, **kwargs, positional-only names and errors",
     "def f(a, b=2, *rest, c=3, **kw):\n"
     "    return a, b, rest, c, kw\n"
     "def g(*a, **k):\n"
     "    return a, k\n"
     "def p(a, b, /, **kw):\n"
     "    return a, b, kw\n"
     "class C:\n"
     "    def m(self, x, *a, y=0, **k):\n"
     "        return x, a, y, k\n"
     "c = C()\n"
     "print(f(1, c=4), f(1, 2, 3, x=5), f(b=7, a=1, z=0), g(x=1, y=2), g(1, a_rather_long_keyword_name=3), p(1, 2, a=3, b=4))\n"
     "print(c.m(1, y=2), c.m(1, 2, z=3), c.m(x=4, q=1), C.m(c, 5, y=6))\n"
     "for bad in [lambda: f(1, a=2), lambda: f(c=1), lambda: p(1, b=2)]:\n"
     "    try:\n"
     "        bad()\n"
     "    except TypeError as e:\n"
     "        print(e)\n",
     "(1, 2, (), 4, {}) (1, 2, (3,), 3, {'x': 5}) (1, 7, (), 3, {'z': 0}) ((), {'x': 1, 'y': 2}) ((1,), {'a_rather_long_keyword_name': 3}) (1, 2, {'a': 3, 'b': 4})\n"
     "(1, (), 2, {}) (1, (2,), 0, {'z': 3}) (4, (), 0, {'q': 1}) (5, (), 6, {})\n"
     "f() got multiple values for argument 'a'\n"
     "f() missing 1 required positional argument: 'a'\n"
     "p() missing 1 required positional argument: 'b'\n"},
    {"forwarding a tuple and a dict of str keys: keywords bound, a key not interned and a key not a str",
     "def add(a, b, c=3):\n"
     "    return a + b + c\n"
     "def w(*a, **k):\n"
     "    return add(*a, **k)\n"
     "def g(*a, **k):\n"
     "    return a, k\n"
     "d = {'b': 1, 'c': 2}\n"
     "print(w(1, b=2), w(1, 2, c=9), add(*(1,), **d), g(*(1, 2), **{'x': 1, 'a_rather_long_keyword_name': 2}), d)\n"
     "for bad in [lambda: add(*(1, 2), **{'b': 5}), lambda: add(*(1, 2), **{'zq' + str(len(d)): 1}), lambda: g(*(), **{2: 1})]:\n"
     "    try:\n"
     "        bad()\n"
     "    except TypeError as e:\n"
     "        print(e)\n",
     "6 12 4 ((1, 2), {'x': 1, 'a_rather_long_keyword_name': 2}) {'b': 1, 'c': 2}\n"
     "add() got multiple values for argument 'b'\n"
     "add() got an unexpected keyword argument 'zq2'\n"
     "keywords must be strings\n"},
    {"del of keys of a plain dict (tuple keys equal by value among them), a subclass's __delitem__, a missing and an unhashable key",
     "class D(dict):\n"
     "    def __delitem__(self, k):\n"
     "        print('D del', k)\n"
     "        dict.__delitem__(self, k)\n"
     "d = {(1, 'a'): 1, 2: 2, 'x': 3, (1.0, None): 4}\n"
     "e = D(a=1)\n"
     "del d[(1, 'a')], d[2]\n"
     "del d['x'], d[(True, None)]\n"
     "del e['a']\n"
     "for k in [(1, 'a'), [1]]:\n"
     "    try:\n"
     "        del d[k]\n"
     "    except (KeyError, TypeError) as x:\n"
     "        print(type(x).__name__, x)\n"
     "print(d, e)\n",
     "D del a\n"
     "KeyError (1, 'a')\n"
     "TypeError unhashable type: 'list'\n"
     "{} {}\n"},
    {"keyword calls of plain functions at one site: callees binding differently, keyword-only parameters, a method, a function kept in an instance, errors and the depth limit",
     "def f(a, b=2, *, c=3):\n"
     "    return a * 100 + b * 10 + c\n"
     "def g(x, c=5, b=6):\n"
     "    return x * 100 + b * 10 + c\n"
     "class K:\n"
     "    def m(self, v, w=1):\n"
     "        return v - w\n"
     "def deep(n, acc=0):\n"
     "    return acc if n == 0 else deep(n - 1, acc=acc + n)\n"
     "def run():\n"
     "    k = K()\n"
     "    k.fn = f\n"
     "    out = []\n"
     "    for i in range(6):\n"
     "        h = f if i % 3 else g\n"
     "        out.append(h(i, c=1))\n"
     "        out.append(f(i, c=i, b=0) + k.m(i, w=i) + k.fn(1, b=i))\n"
     "    for bad in [lambda: f(1, a=2), lambda: f(c=1), lambda: f(1, d=1), lambda: g(1, b=1, x=2)]:\n"
     "        try:\n"
     "            bad()\n"
     "        except TypeError as e:\n"
     "            out.append(str(e))\n"
     "    out.append(deep(50, acc=1))\n"
     "    try:\n"
     "        deep(100000, acc=0)\n"
     "    except RecursionError:\n"
     "        out.append('deep')\n"
     "    return out\n"
     "print(run())\n",
     "[61, 103, 121, 214, 221, 325, 361, 436, 421, 547, 521, 658, \"f() got multiple values for argument 'a'\", \"f() missing 1 required positional argument: 'a'\", \"f() got an unexpected keyword argument 'd'\", \"g() got multiple values for argument 'x'\", 1276, 'deep']\n"},
    {"calls with keywords: a class made, a generator, recursion, builtins, a raise and the depth limit",
     "class P:\n"
     "    def __init__(self, x, y=0, **extra):\n"
     "        self.x = x + y + len(extra)\n"
     "def gen(n, step=1):\n"
     "    yield from range(0, n, step)\n"
     "def bad(a, b=2):\n"
     "    raise ValueError('no %d' % (a + b))\n"
     "def deep(n, acc=0):\n"
     "    return acc if n == 0 else deep(n - 1, acc=acc + n)\n"
     "out = [P(1, y=2, z=3).x, list(gen(7, step=3)), deep(50, acc=1), int('17', base=8), sorted([2, 3, 1], reverse=True)]\n"
     "try:\n"
     "    bad(1, b=5)\n"
     "except ValueError as e:\n"
     "    out.append(str(e))\n"
     "try:\n"
     "    deep(100000, acc=0)\n"
     "except RecursionError:\n"
     "    out.append('deep')\n"
     "print(out)\n",
     "[4, [0, 3, 6], 1276, 15, [3, 2, 1], 'no 6', 'deep']\n"},
    {"dicts made for **kwargs start empty whatever the freed dicts before them held",
     "def f(i, **k):\n    n = len(k) + len(list(k.items()))\n    for j in range(i % 7):\n        k[j] = str(j)\n    return n, k\n"
     "seen = 0\nfor i in range(30000):\n    n, k = f(i)\n    seen += n\n    if i % 5000 == 0:\n        k.clear()\n"
     "print(seen, f(3, x=1), f(0))\n",
     "0 (2, {'x': 1, 0: '0', 1: '1', 2: '2'}) (0, {})\n"},
    {"classes without their own __init__: a base's __init__ or __new__, a metaclass __call__, a class that gains one",
     "class A:\n    pass\nclass B(A):\n    def __init__(self):\n        self.x = 1\nclass C(B):\n    pass\n"
     "class N:\n    def __new__(cls):\n        return 5\nclass M(N):\n    pass\nclass Meta(type):\n"
     "    def __call__(cls):\n        return 'meta'\nclass W(metaclass=Meta):\n    pass\nclass P:\n    pass\nout = []\n"
     "for i in range(3):\n    out.append((type(A()).__name__, C().x, M(), W(), P() is not P()))\n    if i == 1:\n"
     "        A.__init__ = lambda self: setattr(self, 'y', 2)\nprint(out, A().y)\ntry:\n    P(1)\n"
     "except TypeError as e:\n    print(e)\n",
     "[('A', 1, 5, 'meta', True), ('A', 1, 5, 'meta', True), ('A', 1, 5, 'meta', True)] 2\nP() takes no arguments\n"},
    {"many instances sorted through their __lt__ keep ties in order, forwards and reversed",
     "class V:\n    def __init__(self, v, i):\n        self.v = v\n        self.i = i\n    def __lt__(self, o):\n"
     "        return self.v < o.v\nitems = sorted(V((i * 37) % 11, i) for i in range(300))\n"
     "back = sorted(items, reverse=True)\n"
     "print(items[0].v, items[-1].v, all(a.v < b.v or (a.v == b.v and a.i < b.i) for a, b in zip(items, items[1:])),\n"
     "      all(a.v > b.v or (a.v == b.v and a.i < b.i) for a, b in zip(back, back[1:])))\n",
     "0 10 True True\n"},
    {"tuples of ints and bools sorted: ties kept both ways, True beside 1, ragged lengths, an item < refuses",
     "rows = [(i % 3 == 0, (i * 7) % 5, -i) for i in range(70)]\na = sorted(rows)\nb = sorted(rows, reverse=True)\n"
     "print(a[:3], b[:3], sorted(rows, key=lambda t: (t[1], t[0]))[:3])\n"
     "print(sorted([(1, True), (True, 0), (1, 1), (0, 5)]), sorted([(2, 1), (1,), (1, 0, 0), (1, 0)], reverse=True))\n"
     "try:\n    sorted([(1, 2), (1, 'a')])\nexcept TypeError as e:\n    print(e)\n",
     "[(False, 0, -65), (False, 0, -55), (False, 0, -50)] [(True, 4, -12), (True, 4, -27), (True, 4, -42)] "
     "[(False, 0, -5), (False, 0, -10), (False, 0, -20)]\n"
     "[(0, 5), (True, 0), (1, True), (1, 1)] [(2, 1), (1, 0, 0), (1, 0), (1,)]\n"
     "'<' not supported between instances of 'str' and 'int'\n"},
    {"tuples holding floats sorted: -0.0 beside 0.0, ints and bools against floats exactly, floats before strs "
     "(-0.0 and 0.0 leading them), a float against a str refuses",
     "rows = [(((i * 37) % 11) * 0.5 - 2.0, -0.0 if i % 2 else 0.0, -i) for i in range(60)]\n"
     "print(sorted(rows)[:3], sorted(rows, reverse=True)[:3])\n"
     "print(sorted([(2**60 + 1, 'a'), (2.0**60, 'b'), (2**60, 'c'), (2.0**53, 'd'), (2**53 + 1, 'e')]))\n"
     "print(sorted([(1.0, 'b'), (True, 'a'), (0.5, 'z'), (1, 'a', 0), (1.0, 'a')], reverse=True))\n"
     "lead = [(0.0, 'b'), (-0.0, 'a'), (0.5, 'c'), (-0.5, 'd'), (0.0, 'a'), (-0.0, 'c', 1)]\n"
     "print(sorted(lead), sorted(lead, reverse=True))\n"
     "try:\n    sorted([(1.5, 2), (1.5, 'a')])\nexcept TypeError as e:\n    print(e)\n",
     "[(-2.0, -0.0, -55), (-2.0, 0.0, -44), (-2.0, -0.0, -33)] [(3.0, 0.0, -8), (3.0, -0.0, -19), (3.0, 0.0, -30)]\n"
     "[(9007199254740992.0, 'd'), (9007199254740993, 'e'), (1.152921504606847e+18, 'b'), (1152921504606846976, 'c'), "
     "(1152921504606846977, 'a')]\n"
     "[(1.0, 'b'), (1, 'a', 0), (True, 'a'), (1.0, 'a'), (0.5, 'z')]\n"
     "[(-0.5, 'd'), (-0.0, 'a'), (0.0, 'a'), (0.0, 'b'), (-0.0, 'c', 1), (0.5, 'c')] "
     "[(0.5, 'c'), (-0.0, 'c', 1), (0.0, 'b'), (-0.0, 'a'), (0.0, 'a'), (-0.5, 'd')]\n"
     "'<' not supported between instances of 'str' and 'int'\n"},
    {"exception arguments, *args tuples and saved tracebacks made again and again in storage freed ones left",
     "def f(*a):\n"
     "    return a\n"
     "class CM:\n"
     "    def __enter__(self):\n"
     "        return self\n"
     "    def __exit__(self, *a):\n"
     "        last.append((a[0].__name__, a[1].args, len(a)))\n"
     "        return i % 3 != 0\n"
     "last = []\n"
     "keep = []\n"
     "for i in range(6000):\n"
     "    try:\n"
     "        with CM():\n"
     "            raise KeyError(*range(i % 4))\n"
     "    except KeyError as e:\n"
     "        keep.append(e.args)\n"
     "    t = f(*range(i % 5))\n"
     "    if i % 1500 == 1499:\n"
     "        keep.append((t, last[-1], len(keep), len(last)))\n"
     "print(keep[-1], keep[0], keep[-2], len(keep))\n",
     "((0, 1, 2, 3), ('KeyError', (0, 1, 2), 3), 2003, 6000) () (0,) 2004\n"},
};

TEST(FastPaths, EveryCallShapeBindsAsCPythonDoes) {
    for (const CallCase& c : kCalls) {
        ProgramRun r = run_program(c.source);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_TRUE(r.message.starts_with(c.failure)) << c.name << ": " << r.message << r.err;
        EXPECT_EQ(r.status, *c.failure ? 2 : 0) << c.name;
    }
}

// Module and global names loaded after tuples made in the loop between them, which keep taking
// new slots: under a memory limit too large to size the slot vector for, it is moved twice (its
// second storage is too large for the allocator to keep once freed), and the loads still read
// the names.
TEST(FastPaths, NamesLoadAfterTuplesOutgrowTheSlotVector) {
    Machine machine = Machine::build({.cpu = 100'000'000, .memory = 4'000'000'000, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    const ProgramRun r = run_program_on(machine, in,
                                        "keep = []\nfor i in range(600000):\n    t = (i,)\n    keep.append(t)\n"
                                        "def f():\n    for i in range(10000):\n        keep.append(((i,), keep))\n"
                                        "f()\nprint(len(keep), t, keep[-1][0])\n");
    EXPECT_EQ(r.out, "610000 (599999,) (9999,)\n") << r.err << r.message;
}

// Old containers (a list, a dict, a set, an instance, the globals, a generator's scope) given
// young objects, ints stored over them and young ones again, items inserted and popped, under a
// memory limit that makes young collections frequent: every young object stored stays live.
constexpr const char* kOldContainerStores = R"PY(class O:
    pass
G = 0
def gen(n):
    for i in range(n):
        x = [i]
        yield x[0]
def main():
    global G
    big = list(range(5000))
    d = {i: i for i in range(2000)}
    s = set()
    o = O()
    o.a = 0
    q = list(range(1000))
    g = gen(10 ** 6)
    total = 0
    for r in range(30):
        for k in range(0, 5000, 7):
            big[k] = [k, r]
            big[(k * 3) % 5000] = k
            d[k % 2000] = (k, [r])
            d[(k * 5) % 2000] = k
            o.a = [k]
            G = [k] if k % 2 else k
            q.insert(k % 1000, [k])
            q.pop((k * 7) % 1000)
            s.add((k, r))
            junk = [str(k), k]
        total += next(g)
        total += sum(x[0] if isinstance(x, list) else x for x in big[::13])
        total += sum(v[1][0] for v in d.values() if isinstance(v, tuple))
        total += o.a[0] + sum(x[0] if isinstance(x, list) else x for x in q[::11]) + len(s)
        total += G[0] if isinstance(G, list) else G
    print(total)
main()
)PY";

TEST(FastPaths, OldContainersKeepTheYoungObjectsStoredInThem) {
    Machine machine = Machine::build({.cpu = 100'000'000, .memory = 16'000'000, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    const ProgramRun r = run_program_on(machine, in, kOldContainerStores);
    EXPECT_EQ(r.out, "38163825\n") << r.err << r.message;
}

// `f(*t, **d)` of a tuple and an empty dict charges as the same call of a list, which takes the
// general expansion.
TEST(FastPaths, ForwardedTuplesChargeAsListsDo) {
    auto program = [](const char* seq) {
        return fmt::format(
            "t, l, e = (1, 2, 3), [1, 2, 3], {{}}\nt0, l0 = (), []\ndef f(*a, **k):\n    return len(a) + len(k)\n"
            "def w(*a, **k):\n    return f(*a, **k)\nn = 0\nfor i in range(40):\n"
            "    n += f(*{0}, **e) + f(*{0}) + f(*{0}0, **e) + w(i, i)\nprint(n)\n",
            seq);
    };
    ProgramRun tuples = run_program(program("t"));
    ProgramRun lists = run_program(program("l"));
    EXPECT_EQ(tuples.err, "");
    EXPECT_EQ(tuples.out, "320\n");
    EXPECT_EQ(lists.out, "320\n");
    EXPECT_EQ(tuples.cpu, lists.cpu);
}

// Two programs that take different paths to the same work stop alike under each CPU limit: the
// same status, output, charges and memory peak.
void expect_same_stops(const std::string& a_source, const std::string& b_source,
                       std::initializer_list<std::uint64_t> cpus) {
    for (const std::uint64_t cpu : cpus) {
        Machine a = Machine::build({.cpu = cpu, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
        Machine b = Machine::build({.cpu = cpu, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
        Interpreter ia, ib;
        ProgramRun ra = run_program_on(a, ia, a_source);
        ProgramRun rb = run_program_on(b, ib, b_source);
        EXPECT_EQ(ra.status, rb.status) << cpu;
        EXPECT_EQ(ra.out, rb.out) << cpu;
        EXPECT_EQ(ra.cpu, rb.cpu) << cpu;
        EXPECT_EQ(a.meter.memory_peak(), b.meter.memory_peak()) << cpu;
    }
}

// `f(*t, **d)` of a tuple and a dict of str keys charges as the same call of a list, which takes
// the general expansion; so does a stop inside the loop, under the same limits.
TEST(FastPaths, ForwardedKeywordsChargeAsWithAList) {
    auto program = [](const char* seq) {
        return fmt::format(
            "t, l = (1, 2), [1, 2]\nd = {{'c': 3, 'a_rather_long_keyword_name': 4}}\n"
            "def f(a, b, c=0, **k):\n    return a + b + c + len(k)\n"
            "def w(*a, **k):\n    return f(*a, **k)\nn = 0\nfor i in range(60):\n"
            "    n += f(*{0}, **d) + f(*{0}, **{{'c': i}}) + w(i, 2, c=i, e=1) + w(*{0}, **d)\nprint(n)\n",
            seq);
    };
    ProgramRun tuples = run_program(program("t"));
    ProgramRun lists = run_program(program("l"));
    EXPECT_EQ(tuples.err, "");
    EXPECT_EQ(tuples.out, "6510\n");
    EXPECT_EQ(lists.out, tuples.out);
    EXPECT_EQ(tuples.cpu, lists.cpu);
    expect_same_stops(program("t"), program("l"), {tuples.cpu / 2, tuples.cpu - 50});
}

// `f(*t, **k)` of a tuple and an empty dict, or `f(*t)`, into a function of plain positional
// parameters (a cache's or decorator's wrapper forwarding its call) enters it at once; with a
// list it takes the general expansion and binding. Both raise the same errors (too few or many
// values, the recursion limit) and stop at the same points with the same charges.
TEST(FastPaths, ForwardingToPlainFunctionsChargesAsWithAList) {
    // `{0}` and `{1}` open and close a tuple's display or a list's.
    auto program = [](const char* open, const char* close) {
        return fmt::format(
            "k0 = {{}}\ndef add(a, b):\n    return a + b\ndef gen(a, b):\n    yield a + b\n"
            "def down(n):\n    return 0 if n == 0 else down(*{0}n - 1,{1}, **k0) + 1\n"
            "def loop(n):\n    return loop(*{0}n,{1})\n"
            "n = 0\nfor i in range(80):\n    n += add(*{0}i, 2{1}, **k0) + next(gen(*{0}i, 1{1})) + add(*{0}i,{1}, b=3) + add(*{0}i, 4{1})\n"
            "print(n, down(40))\n"
            "for bad in [lambda: add(*{0}1,{1}, **k0), lambda: add(*{0}1, 2, 3{1}, **k0), lambda: loop(1)]:\n"
            "    try:\n        bad()\n    except (TypeError, RecursionError) as e:\n"
            "        print(type(e).__name__ + ': ' + str(e))\n",
            open, close);
    };
    ProgramRun tuples = run_program(program("(", ")"));
    ProgramRun lists = run_program(program("[", "]"));
    EXPECT_EQ(tuples.err, "");
    EXPECT_EQ(tuples.out,
              "13440 40\nTypeError: add() missing 1 required positional argument: 'b'\n"
              "TypeError: add() takes 2 positional arguments but 3 were given\n"
              "RecursionError: maximum recursion depth exceeded\n");
    EXPECT_EQ(lists.out, tuples.out);
    EXPECT_EQ(tuples.cpu, lists.cpu);
    expect_same_stops(program("(", ")"), program("[", "]"), {tuples.cpu / 3, tuples.cpu / 2, tuples.cpu - 40});
}

// `s += "..."` appends in place only while the variable holds the str's only reference.
TEST(FastPaths, AppendingToAStrKeepsEveryOtherReferenceAndTheCharges) {
    const char* source = R"PY(s = "x" * 20
for i in range(3):
    s += "ab"
t = s
s += "cd"
keep = []
for i in range(2):
    s += "é"
    keep.append(s)
class A:
    def __iadd__(self, o):
        global seen
        seen = s
        return self
a = A()
for i in range(2):
    s += "!"
    a += "q"
s += "?"
g = "g" * 20
class K:
    g += "ab"
def f():
    u = "u" * 20
    for i in range(3):
        u += "ab"
    v = u
    u += "!"
    return v, u
print(t, keep, seen, s, len(s), g, K.g, f())
)PY";
    ProgramRun r = run_program(source);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "xxxxxxxxxxxxxxxxxxxxababab ['xxxxxxxxxxxxxxxxxxxxabababcdé', 'xxxxxxxxxxxxxxxxxxxxabababcdéé'] "
              "xxxxxxxxxxxxxxxxxxxxabababcdéé!! xxxxxxxxxxxxxxxxxxxxabababcdéé!!? 33 gggggggggggggggggggg "
              "ggggggggggggggggggggab ('uuuuuuuuuuuuuuuuuuuuababab', 'uuuuuuuuuuuuuuuuuuuuababab!')\n");
    // The same joins written as `s = s + ...` make new strs every time: the charges are equal.
    ProgramRun appended = run_program("s = 'x' * 40\nfor i in range(500):\n    s += 'abc'\nprint(len(s))\n");
    ProgramRun joined = run_program("s = 'x' * 40\nfor i in range(500):\n    s = s + 'abc'\nprint(len(s))\n");
    EXPECT_EQ(appended.out, "1540\n");
    EXPECT_EQ(joined.out, "1540\n");
    EXPECT_EQ(appended.cpu, joined.cpu);
}

// A load of a builtin type's method from its cached site makes the same bound method, with the
// same charges, as the lookup it skips: alternating receiver types miss at every load, grouped
// ones hit.
TEST(FastPaths, CachedMethodLoadsOfBuiltinsChargeAsTheLookup) {
    auto program = [](const char* order) {
        return fmt::format(
            "a, b = [1, 2], [3]\nc, d = {{4, 5}}, {{6}}\ne, f = 'ab', 'cd'\ng, h = {{1: 2}}, {{}}\nout = []\n"
            "for o in [{}]:\n    m = o.upper if isinstance(o, str) else o.copy\n    out.append(m())\nprint(out)\n",
            order);
    };
    ProgramRun missing = run_program(program("a, c, b, d, e, g, f, h"));
    ProgramRun hitting = run_program(program("a, b, c, d, e, f, g, h"));
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.out, "[[1, 2], {4, 5}, [3], {6}, 'AB', {1: 2}, 'CD', {}]\n");
    EXPECT_EQ(hitting.out, "[[1, 2], [3], {4, 5}, {6}, 'AB', 'CD', {1: 2}, {}]\n");
    EXPECT_EQ(hitting.cpu, missing.cpu);
}

// Method calls on sets, dicts and strs bind their receiver as the general load does, whether the
// call's site saw the receiver's type before or not; a subclass's own method still answers.
TEST(FastPaths, CachedMethodCallsOfBuiltinsChargeAsTheLookup) {
    auto program = [](const char* order) {
        return fmt::format(
            "class S(set):\n    def add(self, v):\n        out.append(('S', v))\n"
            "a, b = {{1}}, {{2}}\nc, d = {{'k': 1}}, {{'k': 2}}\ne = S()\nout = []\n"
            "for i, o in enumerate([{}]):\n    if isinstance(o, dict):\n        out.append(o.get('k', i))\n"
            "    else:\n        o.add(i)\n        o.discard(1)\n    out.append(','.join(['x', str(i)]).upper())\n"
            "print(out, a, b)\n",
            order);
    };
    ProgramRun missing = run_program(program("a, c, b, e, d, a, e"));
    ProgramRun hitting = run_program(program("a, a, b, c, d, e, e"));
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.out,
              "['X,0', 1, 'X,1', 'X,2', ('S', 3), 'X,3', 2, 'X,4', 'X,5', ('S', 6), 'X,6'] {0, 5} {2}\n");
    EXPECT_EQ(hitting.out,
              "['X,0', 'X,1', 'X,2', 1, 'X,3', 2, 'X,4', ('S', 5), 'X,5', ('S', 6), 'X,6'] {0} {2}\n");
    EXPECT_EQ(hitting.cpu, missing.cpu);
}

// An object's attribute mapping binds dict's methods as a dict does, whether the call's site saw
// a mapping last or a plain dict: the calls change the object's attributes.
TEST(FastPaths, AttributeMappingMethodCallsChargeAsTheLookup) {
    auto program = [](const char* order) {
        return fmt::format(
            "class K:\n    def __init__(self, i):\n        self.a = i\nx, y = K(1), K(2)\n"
            "a, b, c = x.__dict__, vars(y), {{'a': 0}}\nout = []\n"
            "for i, m in enumerate([{}]):\n    m.update({{'u': i}})\n    m.setdefault('s', i)\n"
            "    out.append((sorted(m.items()), m.get('a'), m.pop('s')))\nprint(out, vars(x), vars(y))\n",
            order);
    };
    ProgramRun missing = run_program(program("a, c, b, c"));
    ProgramRun hitting = run_program(program("a, b, c, c"));
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.out,
              "[([('a', 1), ('s', 0), ('u', 0)], 1, 0), ([('a', 0), ('s', 1), ('u', 1)], 0, 1), "
              "([('a', 2), ('s', 2), ('u', 2)], 2, 2), ([('a', 0), ('s', 3), ('u', 3)], 0, 3)] "
              "{'a': 1, 'u': 0} {'a': 2, 'u': 2}\n");
    EXPECT_EQ(hitting.err, "");
    EXPECT_EQ(hitting.cpu, missing.cpu);
}

// `o.__dict__` of plain instances reads the same mapping, at the same charges, whether the
// load's site saw the instance's class last or another; a class that gains and loses its own
// __getattribute__, and an exception, answer as the lookup does.
TEST(FastPaths, InstanceDictLoadsChargeAsTheLookup) {
    auto program = [](const char* order) {
        return fmt::format(
            "class A:\n    def __init__(self, i):\n        self.a = i\nclass B(A):\n    pass\n"
            "class E(Exception):\n    pass\na, b, c, d = A(1), A(2), B(3), B(4)\ne = E('x')\ne.n = 5\nout = []\n"
            "def get(o):\n    return o.__dict__\n"
            "for r in range(3):\n    for o in [{}]:\n        m = get(o)\n        m['r'] = r\n"
            "        out.append((sorted(m), m is get(o)))\n"
            "    if r == 0:\n        B.__getattribute__ = lambda self, n: {{'hooked': n}} if n == '__dict__' else "
            "object.__getattribute__(self, n)\n"
            "    if r == 1:\n        del B.__getattribute__\n"
            "print([(''.join(k), same) for k, same in out])\n",
            order);
    };
    ProgramRun missing = run_program(program("a, c, b, e, d"));
    ProgramRun hitting = run_program(program("a, b, c, d, e"));
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(hitting.err, "");
    EXPECT_EQ(missing.out,
              "[('ar', True), ('ar', True), ('ar', True), ('nr', True), ('ar', True), ('ar', True), "
              "('hookedr', False), ('ar', True), ('nr', True), ('hookedr', False), ('ar', True), ('ar', True), "
              "('ar', True), ('nr', True), ('ar', True)]\n");
    EXPECT_EQ(hitting.cpu, missing.cpu);
}

// Native method calls made with their load at once (no arguments, plain loads, a failing call, a
// call whose allocations collect while it runs, a dict view) charge as the general load and call
// do: alternating receiver types miss the load's site at every call, grouped ones hit it.
TEST(FastPaths, NativeMethodCallsAtOnceChargeAsTheGeneralPath) {
    auto program = [](const char* order) {
        return fmt::format(
            "a, b = 'a,b', 'c,d'\nc, d = b'x,y', b'z,w'\nm = {{'k': 1}}\nout = []\n"
            "for o in [{}]:\n    sep = ',' if isinstance(o, str) else b','\n    out.append(o.split(sep))\n"
            "    out.append(o.upper())\n    out.append(o.replace(sep, sep * 2))\n    try:\n"
            "        o.index(sep * 3)\n    except ValueError as e:\n        out.append(str(e))\n"
            "    big = o * 3000\n    out.append(len(big.split(sep)))\n    out.append(list(m.values()))\n"
            "print(out)\n",
            order);
    };
    ProgramRun missing = run_program(program("a, c, b, d"));
    ProgramRun hitting = run_program(program("a, b, c, d"));
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(hitting.err, "");
    const std::string str_a = "['a', 'b'], 'A,B', 'a,,b', 'substring not found', 3001, [1], ";
    const std::string str_b = "['c', 'd'], 'C,D', 'c,,d', 'substring not found', 3001, [1], ";
    const std::string bytes_c = "[b'x', b'y'], b'X,Y', b'x,,y', 'subsection not found', 3001, [1], ";
    const std::string bytes_d = "[b'z', b'w'], b'Z,W', b'z,,w', 'subsection not found', 3001, [1], ";
    auto listing = [](const std::string& rows) { return "[" + rows.substr(0, rows.size() - 2) + "]\n"; };
    EXPECT_EQ(missing.out, listing(str_a + bytes_c + str_b + bytes_d));
    EXPECT_EQ(hitting.out, listing(str_a + str_b + bytes_c + bytes_d));
    EXPECT_EQ(hitting.cpu, missing.cpu);
}

// Subscripts of plain lists, tuples and dicts are answered in the loop; subclasses, misses and
// keys that need a real == take the general path.
TEST(FastPaths, SubscriptsOfPlainContainersAnswerAsTheGeneralPath) {
    const char* source = R"PY(d = {1: 'a', 'k': 2, -1: 3}
l = [1, 2, 3]
t = (4, 5)
print(d[1], d['k'], d[-1], l[-1], t[0], l[2])
d[5] = 6; d['k'] = 7; l[0] = 9; l[-1] = 8
print(d, l)
class D(dict):
    def __missing__(self, k): return 'miss'
    def __setitem__(self, k, v): print('set', k, v); dict.__setitem__(self, k, v)
x = D(); x[1] = 2; print(x[1], x[3])
for bad in [lambda: d[99], lambda: l[5], lambda: t[-3], lambda: l.__setitem__(7, 1)]:
    try: bad()
    except Exception as e: print(type(e).__name__, e)
try: d[[1]]
except TypeError as e: print(e)
d[True] = 'T'; d[2.0] = 'f'; print(d[1], d[True], d[1.0], d[2])
long = 'k' * 40
d[long] = 'long'; print(d['k' * 40])
)PY";
    ProgramRun r = run_program(source);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "a 2 3 3 4 3\n{1: 'a', 'k': 7, -1: 3, 5: 6} [9, 2, 8]\nset 1 2\n2 miss\nKeyError 99\n"
              "IndexError list index out of range\nIndexError tuple index out of range\n"
              "IndexError list assignment index out of range\nunhashable type: 'list'\nT T T f\nlong\n");
    // A dict lookup pays one unit per candidate compared and, for a str key, one for its hash; a
    // list index pays nothing: the same loops over both differ by exactly those units.
    const char* setup = "d = {i: i for i in range(300)}\ns = {str(i): i for i in range(300)}\n"
                        "l = list(range(300))\nks = [str(i) for i in range(300)]\n";
    auto cpu_of = [&](const char* loop) { return run_program(std::string(setup) + loop).cpu; };
    const std::uint64_t by_list = cpu_of("for i in range(300):\n    x = l[i]\n");
    EXPECT_EQ(cpu_of("for i in range(300):\n    x = d[i]\n"), by_list + 300);
    EXPECT_EQ(cpu_of("for k in ks:\n    x = s[k]\n"), cpu_of("for k in ks:\n    x = ks[0]\n") + 600);
    // Membership pays the same: a present key one unit, an absent one none (no candidate).
    EXPECT_EQ(cpu_of("for i in range(300):\n    x = i in d\n"), cpu_of("for i in range(300):\n    x = d[i]\n"));
    EXPECT_EQ(cpu_of("for i in range(300):\n    x = -1 - i in d\n"), cpu_of("for i in range(300):\n    x = -1 - i + 0\n"));
    // An int in a list pays one unit per item looked at, up to the first equal one.
    const std::uint64_t first = cpu_of("for i in range(300):\n    x = 0 in l\n");
    EXPECT_EQ(cpu_of("for i in range(300):\n    x = 5 in l\n"), first + 300 * 5);
    EXPECT_EQ(cpu_of("for i in range(300):\n    x = 300 not in l\n"), first + 300 * 299);
}

// Types in a plain set (builtin types, exception types, classes) are found without Python ==: a
// present one pays a unit for its hash and one for its entry, an absent one its hash alone; a set
// subclass still answers with its own __contains__.
TEST(FastPaths, TypesInPlainSetsPayTheirHashAndEntries) {
    ProgramRun r = run_program(
        "class A: pass\nclass S(set):\n    def __contains__(self, x):\n        return x is A\n"
        "s = {int, str, type(None), ValueError, A}\n"
        "print([t in s for t in (int, str, bool, type(None), ValueError, KeyError, A, object, S)])\n"
        "print(float not in s, A in S(), int in S(), type(len) in frozenset({type(len)}))\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "[True, True, False, True, True, False, True, False, False]\nTrue True False True\n");
    const char* setup = "s = {int, str}\nd = {1: 0, 2: 0}\npresent = [int, str] * 150\nabsent = [float, bytes] * 150\n"
                        "ints = [1, 2] * 150\nother_ints = [5, 6] * 150\n";
    auto cpu_of = [&](const char* loop) { return run_program(std::string(setup) + loop).cpu; };
    EXPECT_EQ(cpu_of("for t in present:\n    x = t in s\n"), cpu_of("for k in ints:\n    x = k in d\n") + 300);
    EXPECT_EQ(cpu_of("for t in absent:\n    x = t in s\n"), cpu_of("for k in other_ints:\n    x = k in d\n") + 300);
}

// dict.get() of types (builtin types and classes) finds them by identity at the charges the
// general lookup makes (pinned from it): 300 more lookups of present types cost 450 units more
// than as many of present ints, of absent types 300 more than of absent ints.
TEST(FastPaths, TypesLookedUpInPlainDictsChargeAsTheGeneralLookup) {
    ProgramRun types = run_program(
        "class A: pass\nd = {int: 0, A: 1}\n"
        "print(sum(d.get(t) for t in [int, A] * 5), d.get(A), d.get(type(len), 7), d.get(ValueError))\n");
    EXPECT_EQ(types.err, "");
    EXPECT_EQ(types.out, "5 1 7 None\n");
    auto cpu_of = [](const char* keys, int times, const char* get) {
        return run_program(fmt::format("class A: pass\nd = {{int: 0, A: 1}}\ne = {{1: 0, 2: 0}}\n"
                                       "for k in [{}] * {}:\n    x = {}\n",
                                       keys, times, get))
            .cpu;
    };
    auto more = [&](const char* keys, const char* get) { return cpu_of(keys, 300, get) - cpu_of(keys, 150, get); };
    EXPECT_EQ(more("int, A", "d.get(k)"), more("1, 2", "e.get(k)") + 450);
    EXPECT_EQ(more("float, bytes", "d.get(k, 0)"), more("5, 6", "e.get(k, 0)") + 300);
}

// getattr() and hasattr() of a name a plain instance lacks pay a unit per class of its MRO for
// the lookup and as many again for __getattr__'s; what the instance, its classes, a __getattr__
// or a __getattribute__ answer is found as before.
TEST(FastPaths, MissingAttributesOfInstancesPayForTheirClasses) {
    ProgramRun r = run_program(
        "class A:\n    k = 1\nclass B(A): pass\nclass C(B): pass\n"
        "class G(A):\n    def __getattr__(self, name):\n        return 'hook ' + name\n"
        "class H(A):\n    def __getattribute__(self, name):\n        return 'all ' + name\n"
        "class P(A):\n    @property\n    def p(self):\n        return 'prop'\n"
        "c = C()\nc.own = 'own'\n"
        "print(getattr(c, 'nope', 'default'), getattr(c, 'own', 0), getattr(c, 'k', 0), hasattr(c, 'nope'), hasattr(c, 'k'))\n"
        "print(getattr(G(), 'nope', 0), getattr(H(), 'nope', 0), getattr(P(), 'p', 0), getattr(c, '__name__', 'none'))\n"
        "B.nope = 'late'\nprint(getattr(c, 'nope', 'default'))\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "default own 1 False True\nhook nope all nope prop none\nlate\n");
    const char* setup = "class A: pass\nclass B(A): pass\nclass C(B): pass\na = A()\nc = C()\n";
    auto cpu_of = [&](const char* loop) { return run_program(std::string(setup) + loop).cpu; };
    EXPECT_EQ(cpu_of("for i in range(300):\n    x = getattr(c, 'nope', None)\n"),
              cpu_of("for i in range(300):\n    x = getattr(a, 'nope', None)\n") + 300 * 4);
    // On a class: its metaclass's chain three times (data descriptors, attributes, __getattr__)
    // and its own once, so each class more along its own chain costs one unit.
    EXPECT_EQ(cpu_of("for i in range(300):\n    x = getattr(C, 'nope', None)\n"),
              cpu_of("for i in range(300):\n    x = getattr(A, 'nope', None)\n") + 300 * 2);
    ProgramRun classes = run_program(
        "class Meta(type):\n    pass\nclass A:\n    k = 1\nclass M(A, metaclass=Meta): pass\n"
        "print(getattr(A, 'nope', 0), getattr(M, 'k', 0), hasattr(M, 'nope'), getattr(A, '__name__', ''))\n"
        "Meta.nope = 'meta'\nA.other = 'own'\nprint(getattr(M, 'nope', 0), getattr(M, 'other', 0), getattr(A, 'nope', 0))\n");
    EXPECT_EQ(classes.err, "");
    EXPECT_EQ(classes.out, "0 1 False A\nmeta own 0\n");
}

// Loads from a module's namespace charge as the lookup does whether the site saw the module last
// or not (alternating modules miss at every load, grouped ones hit), and see the namespace as it
// is: a name rebound, deleted (then the module's __getattr__ answers), or bound anew.
TEST(FastPaths, ModuleAttributeLoadsChargeAsTheLookup) {
    auto program = [](const char* order) {
        return fmt::format(
            "import types\na = types.ModuleType('a')\nb = types.ModuleType('b')\na.x, b.x, a.f, b.f = 1, 2, len, abs\n"
            "out = []\nfor i, m in enumerate([{}]):\n    out.append((m.x, m.f(-1 if m is b else 'ab')))\n"
            "    if i == 3:\n        a.x = 7\nprint(out)\n",
            order);
    };
    ProgramRun missing = run_program(program("a, b, a, b, a, b"));
    ProgramRun hitting = run_program(program("a, a, a, b, b, b"));
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.out, "[(1, 2), (2, 1), (1, 2), (2, 1), (7, 2), (2, 1)]\n");
    EXPECT_EQ(hitting.out, "[(1, 2), (1, 2), (1, 2), (2, 1), (2, 1), (2, 1)]\n");
    EXPECT_EQ(hitting.cpu, missing.cpu);
    // A native module's constants, and a name that is a function in one module and a constant in
    // the other.
    auto constants = [](const char* order) {
        return fmt::format("import math, cmath\nout = []\nfor m in [{}]:\n    out.append((m.pi, m.inf, m.e == math.e, "
                           "m.sqrt is math.sqrt))\nprint(out)\n",
                           order);
    };
    ProgramRun constants_missing = run_program(constants("math, cmath, math, cmath"));
    ProgramRun constants_hitting = run_program(constants("math, math, cmath, cmath"));
    EXPECT_EQ(constants_missing.err, "");
    EXPECT_EQ(constants_hitting.out, "[(3.141592653589793, inf, True, True), (3.141592653589793, inf, True, True), "
                                     "(3.141592653589793, inf, True, False), (3.141592653589793, inf, True, False)]\n");
    EXPECT_EQ(constants_hitting.cpu, constants_missing.cpu);
    ProgramRun changed = run_program(
        "import types, os.path\nm = types.ModuleType('m')\nm.x = 1\ndef hook(name):\n    return 'hook ' + name\n"
        "def load():\n    return m.x, os.path.sep\nout = [load(), load()]\ndel m.x\nm.__getattr__ = hook\n"
        "out += [load(), load()]\nm.y, m.x = 0, 2\nout += [load(), load()]\ndel m.__getattr__, m.x\n"
        "try:\n    load()\nexcept AttributeError as e:\n    out.append(str(e))\nprint(out)\n");
    EXPECT_EQ(changed.err, "");
    EXPECT_EQ(changed.out,
              "[(1, '/'), (1, '/'), ('hook x', '/'), ('hook x', '/'), (2, '/'), (2, '/'), "
              "\"module 'm' has no attribute 'x'\"]\n");
}

// Iterating a dict or set walks a snapshot of its keys that pays one unit of work per key, all
// at once when they fit and key by key otherwise: a str key costs what an int key does.
TEST(FastPaths, DictIterationPaysForItsSnapshotOfKeys) {
    const char* setup = "d = {i: i for i in range(300)}\ns = {str(i): i for i in range(300)}\n";
    auto cpu_of = [&](const char* loop) { return run_program(std::string(setup) + loop).cpu; };
    const std::uint64_t three_hundred = cpu_of("for k in d:\n    pass\n");
    EXPECT_EQ(cpu_of("for k in s:\n    pass\n"), three_hundred);
}

// A tuple's hash made once is read back at its next lookup for the same charges as hashing its
// items again: the same work in another order (a class attribute store before each lookup makes
// every tuple hash anew) costs the same.
TEST(FastPaths, KeptTupleHashesChargeAsHashingTheItems) {
    const char* setup = "import collections\nP = collections.namedtuple('P', 'x y')\nclass Z:\n    pass\n"
                        "ks = [(i, (P(i, 'a' * 40), P(2.5, (None, b'b' * 70)))) for i in range(300)]\n"
                        "d = {k: 1 for k in ks}\ns = set(ks)\nout = 0\n";
    auto run = [&](const char* loop) {
        const ProgramRun r = run_program(std::string(setup) + loop + "print(out)\n");
        EXPECT_EQ(r.err, "");
        return std::pair{r.out, r.cpu};
    };
    const auto kept = run("for k in ks:\n    Z.x = 0\n    out += d[k]\n    out += k in s\n    Z.x = 1\n");
    const auto anew = run("for k in ks:\n    Z.x = 0\n    out += d[k]\n    Z.x = 1\n    out += k in s\n");
    EXPECT_EQ(kept.first, "600\n");
    EXPECT_EQ(anew.first, "600\n");
    EXPECT_EQ(kept.second, anew.second);
}

// A flat key tuple made anew, looked up and then deleted and stored again (a cache's key), is
// hashed once: the later lookups read the kept hash for the same charges as hashing its items
// again (a class attribute store before each lookup makes each hash anew). The stored keys are
// other tuples of the same items, so each lookup compares them too; keys equal by value but not
// by their items' bits are still found.
TEST(FastPaths, FlatKeysLookedUpAgainChargeAsHashingTheItems) {
    const char* setup = "class Z:\n    pass\n"
                        "base = [(i, 2.5, 'k' * (i % 20), None, b'b' * 40, -1) for i in range(200)]\n"
                        "d = {tuple(list(b)): 1 for b in base}\nks = [tuple(list(b)) for b in base]\n"
                        "out = 0\n";
    auto run = [&](const char* loop) {
        const ProgramRun r = run_program(std::string(setup) + loop +
                                         "print(out, len(d), d.get((1.0, 2.5, 'k', None, b'b' * 40, -1)))\n");
        EXPECT_EQ(r.err, "");
        return std::pair{r.out, r.cpu};
    };
    const auto kept = run("for k in ks:\n    Z.x = 0\n    Z.x = 1\n    Z.x = 2\n    v = d.get(k, 0)\n"
                          "    del d[k]\n    d[k] = v + 1\n    out += d[k]\n");
    const auto anew = run("for k in ks:\n    v = d.get(k, 0)\n    Z.x = 0\n    del d[k]\n    Z.x = 1\n"
                          "    d[k] = v + 1\n    Z.x = 2\n    out += d[k]\n");
    EXPECT_EQ(kept.first, "400 200 2\n");
    EXPECT_EQ(anew.first, kept.first);
    EXPECT_EQ(kept.second, anew.second);
}

// `x[i] op= k` of a list's item: updated in place when the item and the result are small ints,
// every other case as the steps one by one make it; and the same charges as the update whose
// constant is a local (which the loop runs step by step).
TEST(FastPaths, ListItemsUpdatedInPlaceAnswerAndChargeAsTheSteps) {
    const ProgramRun r = run_program(
        "x = [1, 2, 3, 4]\nx[0] += 1\nx[-1] -= 5\nx[1] *= 7\nx[2] //= 2\nx[True] += 10\n"
        "y = [2**62, -2**63]\ny[0] += 2**62\ny[1] -= 1\nz = [1.5, 'a']\nz[0] += 1\nz[1] += 'b'\n"
        "class L(list):\n    def __getitem__(self, i):\n        return 10\n    def __setitem__(self, i, v):\n"
        "        print('set', i, v)\nw = L([1])\nw[0] += 1\nprint(x, y, z, list(w))\n"
        "for i in (9, -9):\n    try:\n        x[i] += 1\n    except IndexError as e:\n        print(e)\n"
        "t = (1, 2)\ntry:\n    t[0] += 1\nexcept TypeError as e:\n    print(e)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "set 0 11\n[2, 24, 1, -1] [9223372036854775808, -9223372036854775809] [2.5, 'ab'] [1]\n"
              "list index out of range\nlist index out of range\n'tuple' object does not support item assignment\n");
    auto run = [](const char* k) {
        return run_program(fmt::format("def f():\n    c = [0, 0, 0]\n    one = 1\n    for i in range(300):\n"
                                       "        c[i % 3] += {}\n        c[-1] -= {}\n    return c\nprint(f())\n",
                                       k, k));
    };
    const ProgramRun constant = run("1"), local = run("one");
    EXPECT_EQ(constant.out, "[100, 100, -200]\n");
    EXPECT_EQ(local.out, constant.out);
    EXPECT_EQ(local.cpu, constant.cpu);
}

// A pair of nested keys compared again is answered from what the first comparison found, for the
// same charges as comparing their items again (a class attribute store between the two lookups
// makes the second compare them anew).
TEST(FastPaths, NestedKeysComparedAgainChargeAsComparingTheItems) {
    const char* setup = "import collections\nP = collections.namedtuple('P', 'x y')\nclass Z:\n    pass\n"
                        "def key(i):\n    return (i, (P(i, 'a' * 40), P(2.5, (None, i % 7))))\n"
                        "d = collections.defaultdict(int)\nd.update({key(i): 1 for i in range(300)})\n"
                        "ks = [key(i) for i in range(300)]\nout = 0\n";
    auto run = [&](const char* loop) {
        const ProgramRun r = run_program(std::string(setup) + loop + "print(out)\n");
        EXPECT_EQ(r.err, "");
        return std::pair{r.out, r.cpu};
    };
    const auto kept = run("for k in ks:\n    Z.x = 0\n    out += d[k]\n    out += d[k] + (k in d)\n    Z.x = 1\n");
    const auto anew = run("for k in ks:\n    Z.x = 0\n    out += d[k]\n    Z.x = 1\n    out += d[k] + (k in d)\n");
    EXPECT_EQ(kept.first, "900\n");
    EXPECT_EQ(anew.first, "900\n");
    EXPECT_EQ(kept.second, anew.second);
}

// Keys of bytes, long strs and tuples of them are found without Python ==: a stored key that is
// another object with the same text costs what the general lookup charges for comparing it (one
// unit per 16 bytes of the text, plus one), in a plain dict, through get, in a Counter and in ==.
TEST(FastPaths, TextKeysThatAreOtherObjectsPayTheirComparisons) {
    const char* same = "base = [bytes([97 + i]) * 40 for i in range(5)]\nstored = base\n";
    const char* other = "base = [bytes([97 + i]) * 40 for i in range(5)]\n"
                        "stored = [bytes([97 + i]) * 40 for i in range(5)]\n";
    const char* tail = "ks = [base[i % 5] for i in range(300)]\nts = [(k, 'é' * 20) for k in ks]\n"
                       "pairs = [(k, 'é' * 20) for k in stored]\n"
                       "import collections\nD = dict(zip(stored, range(5)))\nT = dict(zip(pairs, range(5)))\n"
                       "C = collections.Counter(T)\nout = []\n";
    // What `loop` costs beyond the setup, with the stored keys the same objects or other ones.
    auto extra = [&](const char* setup, const char* loop) {
        const ProgramRun with = run_program(std::string(setup) + tail + loop + "print(sum(out))\n");
        const ProgramRun without = run_program(std::string(setup) + tail + "print(sum(out))\n");
        EXPECT_EQ(with.err, "");
        return std::pair{with.out, with.cpu - without.cpu};
    };
    struct Case {
        const char* loop;
        const char* out;
        std::uint64_t units;  // the comparisons of 300 lookups of keys that are other objects
    };
    // The stored bytes of 40: 40 / 16 + 1 units each time they are compared (the strs of the
    // pairs are fresh objects in both setups).
    const Case cases[] = {
        {"for k in ks:\n    out.append(D[k])\n", "600\n", 300 * 3},
        {"for k in ks:\n    out.append(D.get(k, 9))\n", "600\n", 300 * 3},
        {"for k in ks:\n    out.append(k in D)\n", "300\n", 300 * 3},
        {"for t in ts:\n    out.append(T[t])\n", "600\n", 300 * 3},
        {"for t in ts:\n    out.append(C[t])\n", "600\n", 300 * 3},
        {"for t in ts:\n    T[t] = 1\nout = list(T.values())\n", "5\n", 300 * 3},
        // Only the 60 pairs whose bytes are equal compare them in one setup and not the other.
        {"for t in ts:\n    out.append(t == pairs[0])\n", "60\n", 60 * 3},
    };
    for (const Case& c : cases) {
        const auto [same_out, same_units] = extra(same, c.loop);
        const auto [other_out, other_units] = extra(other, c.loop);
        EXPECT_EQ(same_out, c.out) << c.loop;
        EXPECT_EQ(other_out, c.out) << c.loop;
        EXPECT_EQ(other_units, same_units + c.units) << c.loop;
    }
}


// Pairs of bytes built, compared and counted as a tokeniser's training loop does: tuples made in
// place, `==` and `!=` of exact tuples, and `d[k] += v` whose store reuses the load's lookup,
// beside an addend that grows, compacts or empties the entry's dict between the load and the
// store, a load from one dict stored into another, a Counter, items that need the general
// comparison and a display too long to be made in place.
constexpr const char* kPairCounts = R"PY(import collections
class Bump:
    def __init__(self, d, grow, drop):
        self.d, self.grow, self.drop = d, grow, drop
    def __radd__(self, other):
        for i in range(self.grow):
            self.d[(i, b'g')] = i
        for i in range(self.grow):
            del self.d[(i, b'g')]
        if self.drop is not None:
            del self.d[self.drop]
        return other + 100
class Eq:
    def __eq__(self, other):
        return True
w = [bytes([c]) for c in b'abracadabra cadabra abra' * 8]
kept = []
d = {}
e = {}
c = collections.Counter()
for k in zip(w[:-1], w[1:]):
    d[k] = 0
out = 0
for r in range(6):
    for i in range(len(w) - 1):
        k = (w[i], w[i + 1])
        kept.append(k)
        d[k] += 1
        e[k] = d[k]
        c[(w[i], w[i + 1])] += 1
        if (w[i], w[i + 1]) == (b'a', b'b'):
            out += 1
        if (w[i], w[i + 1]) != k or (w[i], 1) == (w[i], 1.0) or (w[i], Eq()) != (w[i], 2):
            out += 1000
    pairs = list(d)
    d[pairs[r]] += Bump(d, 12, None)
    d[pairs[r + 1]] += Bump(d, 0, pairs[r + 1])
    d[(b'z', b'z')] = d.get((b'z', b'z'), 0) + 1
v = r
big = eval('(' + 'v, ' * 70 + ')')
print(out, len(kept), list(d.items())[:4], len(d), sum(d.values()), sum(e.values()), c.most_common(2), len(big), big[69])
)PY";

TEST(FastPaths, PairsOfBytesBuiltComparedAndCountedKeepCharges) {
    expect_matches_host(kPairCounts);
    // With room, under limits that stop the run inside the loop, and with a memory limit that
    // makes it collect more often.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 235829, 1923194, 2, 0},   {120'001, 8 << 20, 137, 118725, 1923194, 1, 0},
        {180'002, 8 << 20, 137, 178726, 1923194, 2, 0},    {220'003, 8 << 20, 137, 218727, 1923194, 2, 0},
        {233'004, 8 << 20, 137, 231728, 1923194, 2, 0},    {50'000'000, 2'006'650, 0, 238337, 1923194, 5, 0},
        {200'005, 2'006'650, 137, 198729, 1923194, 4, 0},
    };
    expect_recorded_charges(kPairCounts,
                            "1146192 1146 [((b'a', b'b'), 292), ((b'r', b'a'), 292), ((b'c', b'a'), 196), ((b'd', b'a'), "
                            "196)] 12 2352 2146 [((b'a', b'b'), 192), ((b'b', b'r'), 192)] 70 5\n",
                            kCases);
}

// `d[k] += 1` of a key that is missing: __missing__ called, and the store reusing the load's
// finding that the key is absent only while the table is unchanged, beside a __missing__ that
// stores the key itself, one that adds another key, one that deletes the first entry, a Counter,
// one found in a base with a default that reads the dict again, a class with its own
// __getattribute__, one that raises, and a plain dict whose KeyError is caught before the store.
constexpr const char* kMissingCounts = R"PY(import collections
class Fill(dict):
    def __missing__(self, k):
        self[k] = 5
        return 5
class Grow(dict):
    def __missing__(self, k):
        self[('x', k)] = 0
        return 0
class Drop(dict):
    def __missing__(self, k):
        if self:
            del self[next(iter(self))]
        return len(self)
class Base(dict):
    def __missing__(self, k, step=2):
        if k[1] > 3:
            return self[(k[0], k[1] - 4)] + step
        return step
class Sub(Base):
    pass
Counter = collections.Counter
class Hooked(Counter):
    def __getattribute__(self, name):
        return dict.__getattribute__(self, name)
class Refuse(dict):
    def __missing__(self, k):
        raise LookupError(k[1])
out = []
for cls in (Fill, Grow, Drop, Counter, Sub, Hooked):
    d = cls()
    for i in range(40):
        d[(b'p' * (i % 3), i % 7)] += 1
    out.append((cls.__name__, len(d), sum(d.values()), list(d.items())[:3]))
try:
    Refuse()[(b'r', 7)] += 1
except LookupError as e:
    out.append(repr(e))
p = {}
for i in range(30):
    k = (b'q', i % 4)
    try:
        p[k] += 1
    except KeyError:
        p[k] = 1
print(out, p)
)PY";

TEST(FastPaths, MissingKeysCountedKeepTheirEntriesAndCharges) {
    expect_matches_host(kMissingCounts);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 34829, 1923437, 0, 0},
        {20'001, 8 << 20, 137, 18854, 1923437, 0, 0},
        {50'000'000, 1'936'650, 0, 35859, 1923437, 1, 0},
        {30'003, 1'936'650, 137, 28856, 1923437, 0, 0},
    };
    expect_recorded_charges(kMissingCounts,
                            "[('Fill', 21, 145, [((b'', 0), 7), ((b'p', 1), 7), ((b'pp', 2), 7)]), ('Grow', 42, 40, "
                            "[(('x', (b'', 0)), 0), ((b'', 0), 2), (('x', (b'p', 1)), 0)]), ('Drop', 1, 1, [((b'', 4), "
                            "1)]), ('Counter', 21, 40, [((b'', 0), 2), ((b'p', 1), 2), ((b'pp', 2), 2)]), ('Sub', 21, "
                            "103, [((b'', 0), 4), ((b'p', 1), 4), ((b'pp', 2), 4)]), ('Hooked', 21, 40, [((b'', 0), 2), "
                            "((b'p', 1), 2), ((b'pp', 2), 2)]), 'LookupError(7)'] {(b'q', 0): 8, (b'q', 1): 8, (b'q', "
                            "2): 7, (b'q', 3): 7}\n",
                            kCases);
}

// Keys found by `get` or `setdefault`, then deleted or stored: the lookup kept for the subscript
// of that very key while the table is unchanged, beside an insert or a delete in between, a key
// equal to the one found but another object, text keys, a program class's keys, a key found in
// another dict, and an lru_cache moving its hits to the end of its dict.
constexpr const char* kFoundThenDeleted = R"PY(import functools
class Eq:
    def __init__(self, v): self.v = v
    def __hash__(self): return hash(self.v)
    def __eq__(self, o): return isinstance(o, Eq) and o.v == self.v
d = {}
for i in range(40):
    d[(i, 'k')] = i
    d['s' * (i % 9 + 20) + str(i)] = i
    d[('o', i)] = i
out = []
for r in range(30):
    k = (r, 'k')
    v = d.get(k, -1)
    if r % 3 == 0:
        d[(r + 100, 'g')] = r
    elif r % 3 == 1:
        del d[('o', r)]
    del d[k]
    d[k] = v + 1
    t = 's' * (r % 9 + 20) + str(r)
    if d.get(t) is not None:
        d[t] = d.get(t) * 2
        del d[t]
    e = (r, 'k')
    d.get(e)
    del d[e]
    if r % 5 == 0:
        d[Eq(r)] = r
        d.get(Eq(r))
        del d[Eq(r)]
    x = d.setdefault((r, 'k'), 7)
    del d[(r, 'k')]
    out.append((v, x))
other = {(1, 'k'): 1, (2, 'k'): 2}
k = (1, 'k')
other.get(k)
try:
    del d[k]
except KeyError as e:
    out.append(repr(e))
del other[k]
@functools.lru_cache(maxsize=12)
def f(a, b=1):
    return a * b
s = 0
for i in range(200):
    s += f(i % 11) + f(i % 5, b=2)
out.append((s, f.cache_info()))
print(out, len(d), sorted(d.items(), key=repr)[:5], other)
)PY";

TEST(FastPaths, KeysFoundThenDeletedOrStoredKeepCharges) {
    expect_matches_host(kFoundThenDeleted);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 93425, 2271522, 1, 0},    {20'001, 8 << 20, 137, 18859, 2271522, 0, 0},
        {60'003, 8 << 20, 137, 58861, 2271522, 0, 0},       {50'000'000, 2'300'000, 0, 95092, 2271522, 3, 0},
        {40'005, 2'300'000, 137, 38863, 2271522, 1, 0},
    };
    expect_recorded_charges(kFoundThenDeleted,
                            "[(0, 7), (1, 7), (2, 7), (3, 7), (4, 7), (5, 7), (6, 7), (7, 7), (8, 7), (9, 7), (10, 7), "
                            "(11, 7), (12, 7), (13, 7), (14, 7), (15, 7), (16, 7), (17, 7), (18, 7), (19, 7), (20, 7), "
                            "(21, 7), (22, 7), (23, 7), (24, 7), (25, 7), (26, 7), (27, 7), (28, 7), (29, 7), "
                            "\"KeyError((1, 'k'))\", (1791, CacheInfo(hits=195, misses=205, maxsize=12, currsize=12))] "
                            "60 [('ssssssssssssssssssss36', 36), ('sssssssssssssssssssss37', 37), "
                            "('ssssssssssssssssssssss38', 38), ('sssssssssssssssssssssss30', 30), "
                            "('sssssssssssssssssssssss39', 39)] {(2, 'k'): 2}\n",
                            kCases);
}

// Cache wrappers' misses store their new entries by the hash their lookups kept, and a bound's
// hits move their entries to the end: keys whose hashes collide ((-1,) and (-2,)) and entries
// that grow the cache under memory limits that collect, with the charges and stop points the
// general paths give.
constexpr const char* kCacheMissStores = R"PY(import functools
@functools.lru_cache(maxsize=None)
def f(x):
    return [x] * 200
@functools.lru_cache(maxsize=6)
def g(x):
    return [x] * 200
out = 0
for r in range(60):
    for k in (-1, -2, r, -r - 3, -1, -2):
        out += len(f(k)) + len(g(k)) + f(k)[0]
    if r % 7 == 0:
        f.cache_clear()
def hits(n):
    t = 0
    for i in range(n):
        t += len(g(i % 5)) + len(f(i % 3))
    return t
print(out, f.cache_info(), g.cache_info(), hits(3000))
)PY";

TEST(FastPaths, CacheMissStoresKeepCharges) {
    expect_matches_host(kCacheMissStores);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 570568, 2271327, 8, 0}, {50'000'000, 2'300'000, 0, 572472, 2271327, 17, 0},
        {50'000'000, 2'276'000, 0, 572472, 2271327, 17, 0}, {20'001, 8 << 20, 137, 19538, 2271327, 0, 0},
        {90'005, 8 << 20, 137, 89542, 2271327, 1, 0},      {300'007, 8 << 20, 137, 299544, 2271327, 5, 0},
        {500'009, 2'300'000, 137, 499546, 2271327, 15, 0},
    };
    expect_recorded_charges(kCacheMissStores,
                            "143460 CacheInfo(hits=28, misses=8, maxsize=None, currsize=8) "
                            "CacheInfo(hits=238, misses=122, maxsize=6, currsize=6) 1200000\n",
                            kCases);
}

// Misses of maxsize None caches whose user functions return to the wrapper at once (recursion
// with the cache cleared, and int results), called from a function and from module level; the
// charges recorded from the wrapper's instructions run one by one.
constexpr const char* kCacheMissReturns = R"PY(import functools
@functools.lru_cache(maxsize=None)
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
@functools.lru_cache(maxsize=None)
def sq(x):
    return x * x
def run(n):
    t = 0
    for i in range(n):
        fib.cache_clear()
        t += fib(40 + i % 5) + sq(i) + sq(-i)
    return t
total = run(300)
for k in range(50):
    total += sq(k * 7) + fib(k % 30)
print(total, fib.cache_info(), sq.cache_info())
)PY";

TEST(FastPaths, CacheMissReturnsKeepCharges) {
    expect_matches_host(kCacheMissReturns);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 1571371, 2271359, 21, 0}, {50'000'000, 2'300'000, 0, 1574376, 2271359, 43, 0},
        {50'000'000, 2'271'800, 0, 1574376, 2271359, 43, 0}, {100'003, 8 << 20, 137, 99573, 2271359, 1, 0},
        {700'001, 8 << 20, 137, 699571, 2271359, 9, 0},    {1'200'007, 2'300'000, 137, 1199577, 2271359, 32, 0},
    };
    expect_recorded_charges(kCacheMissReturns,
                            "100265153858 CacheInfo(hits=92, misses=45, maxsize=None, currsize=45) "
                            "CacheInfo(hits=44, misses=606, maxsize=None, currsize=606)\n",
                            kCases);
}

// Operators of plain lists, tuples, bytes, bytearrays and sets inside a function, in place and
// not, with a generator stepped by `+=` and a refused pair, stopped by CPU part of the way.
TEST(FastPaths, ContainerOperatorsInLoopsKeepChargesAndStopPoints) {
    const char* program = R"PY(def gen(n):
    for i in range(n):
        yield i
def c(n):
    out, acc, buf, ba, t, s = [], 0, b'', bytearray(b'ab'), (1, 2), {1, 2}
    for i in range(n):
        out += out[-3:] + [i]
        if len(out) > 50:
            out = out[-10:]
        buf = buf[-20:] + bytes([i % 256])
        ba += b'x' + buf[:2]
        t = t + (i,) if len(t) < 9 else (i,)
        s = s | {i % 11}
        s -= {i % 5}
        out += gen(i % 3)
        try:
            out + t
        except TypeError as e:
            acc += len(str(e)) % 5
        acc += len(out) + len(buf) + len(ba) + len(t) + len(s)
    return acc, out[-5:], buf[-4:], t
print(c(120))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 33059, 630703, 0, 0},
        {50'000'000, 100 << 10, 0, 39385, 102326, 6, 6},
        {50'000'000, 70 << 10, 0, 39718, 71673, 9, 9},
        {20'011, 64 << 20, 137, 19365, 371093, 0, 0},
    };
    expect_recorded_charges(program, "(29490, [118, 0, 119, 0, 1], b'tuvw', (115, 116, 117, 118, 119))\n", kCases);
}

// Tuples of bools and ints sorted, short lists and long ones, forwards and reversed, and a list
// where True meets 1: the same charges and the same stop points under budgets that run out
// mid-sort (the budget covering the whole sort or only some of its merges).
TEST(FastPaths, SortedTuplesOfNumbersKeepChargesAndStopPoints) {
    const char* program = R"PY(def run(n):
    rows = [(i % 3 == 0, i % 5 == 0, (i * 7919) % 13, i % 4) for i in range(n)]
    acc = 0
    for r in range(40):
        short = rows[r:r + 19]
        short.sort()
        acc += short[-1][2] + sorted(short, reverse=True)[0][3]
    whole = sorted(rows) + sorted(rows, reverse=True)
    mixed = sorted([(1, True), (True, 0), (1, 1), (0, 5)] * 9)
    return acc, whole[0], whole[n], whole[-1], mixed[:3]
print(run(400))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 60137, 246772, 0, 0},
        {30'000, 64 << 20, 137, 29566, 189892, 0, 0},
        {53'000, 64 << 20, 137, 52566, 230612, 0, 0},
        {56'000, 64 << 20, 137, 55566, 230612, 0, 0},
    };
    expect_recorded_charges(
        program, "(403, (False, False, 0, 0), (True, True, 12, 1), (False, False, 0, 0), [(0, 5), (0, 5), (0, 5)])\n",
        kCases);
}

// Slices of bytes read in a loop, as a decoder cuts its input: one byte, a few of a short bytes
// held in its slot, longer ones, backwards by a step, and kept ones joined, while young
// collections come often and slots are added.
TEST(FastPaths, BytesSlicesInLoopsKeepChargesAndStopPoints) {
    const char* program = R"PY(def cut(data, small, n):
    out = []
    keep = []
    for i in range(n):
        j = i % (len(data) - 20)
        out.append(data[j:j + 1])
        out.append(small[j % 8:j % 8 + 3])
        out.append(data[j:j + 18])
        out.append(data[j + 9:j:-3])
        if i % 7 == 0:
            keep.append(data[j:j + 2] + small[j % 5:j % 5 + 1])
        if len(out) > 300:
            out = out[-30:]
    return len(out), len(keep), out[-4:], keep[-2:], sum(map(len, keep))
print(cut(bytes(range(256)) * 3, b'abcdefghijkl', 4000))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 539804, 4194686, 1, 0},
        {200'003, 64 << 20, 137, 199474, 1808320, 0, 0},
        {50'000'000, 400 << 10, 0, 560107, 409585, 17, 4},
        {50'000'000, 150 << 10, 0, 614546, 153600, 48, 48},
        {50'000'000, 60 << 10, 137, 240518, 61440, 80, 80},
    };
    expect_recorded_charges(program,
                            "(222, 572, [b'\\x03', b'def', "
                            "b'\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f\\x10\\x11\\x12\\x13\\x14', "
                            "b'\\x0c\\t\\x06'], [b'\\xfa\\xfba', b'\\x01\\x02c'], 1716)\n",
                            kCases);
}

// list.remove, list.pop and list.insert called bound and as methods inside a loop: ints among
// ints, items of other types, a bool equal to an int, and a missing item.
TEST(FastPaths, ListMethodsInLoopsAnswerAsTheMethods) {
    expect_matches_host(R"PY(def r(n):
    acc, keep = 0, []
    for i in range(n):
        p = list(range(12))
        rm, ins, pop = p.remove, p.insert, p.pop
        p.remove(i % 12)
        if (i * 5) % 12 != i % 12:
            rm((i * 5) % 12)
        q = [i, True, 3, 2.0, 's']
        q.remove(3); q.remove(2); ins(-1, q.pop(0)); p.insert(99, pop()); p.insert(-99, pop(-2))
        try:
            p.remove(99)
        except ValueError as e:
            acc += len(str(e))
        b = [1, 2, 3]
        b.remove(True)
        acc += len(p) + sum(p[:3]) + len(q) + len(b)
        keep.append(p[:4])
    return acc, keep[-3:], p
print(r(40))
)PY");
}

// len() inside a loop of strs held in place and on the heap (ASCII or not), bytes, bytearrays,
// a str subclass with its own __len__, and an argument it refuses.
TEST(FastPaths, LenInLoopsAnswersAsTheBuiltin) {
    expect_matches_host(R"PY(class S(str):
    def __len__(self):
        return 42
def f():
    data, ba, acc = bytes(range(100)), bytearray(b'xyz'), []
    for i in range(0, 100, 9):
        t = 'ab' * i + '\u00e9' * (i % 4)
        acc.append((len(data[i:]), len(ba), len(t), len(t[:3]), len('h\u00e9'), len(S('x')), len(b'')))
        ba.append(i)
    try:
        len(5)
    except TypeError as e:
        acc.append(str(e))
    return acc
print(f())
)PY");
}

// ord() inside a loop: one-byte bytes and bytearrays, one-character strs held in place and on
// the heap, and the arguments it refuses.
TEST(FastPaths, OrdInLoopsAnswersAsTheBuiltin) {
    expect_matches_host(R"PY(def f():
    data, ba, acc = bytes(range(250)), bytearray(b'xyz'), []
    for i in range(0, 250, 7):
        acc.append(ord(data[i:i + 1]) + ord(ba[i % 3:i % 3 + 1]) + ord(chr(32 + i % 90)) + ord('\u00e9') + ord('\U0001f600'))
    for bad in (b'', 'ab', 5, b'xy', bytearray(), None):
        try:
            ord(bad)
        except TypeError as e:
            acc.append(str(e))
    return acc
print(f())
)PY");
}

// abs() and negation inside a loop: ints up to the least and the greatest a word holds, bools,
// floats (signed zeros, infinities, NaN), ints past a word, an instance with __abs__ and the
// arguments abs refuses; the answers are the builtin's and its unit is charged as the general
// call charges it, up to CPU stops inside the loop.
constexpr const char* kAbsInLoops = R"PY(class A:
    def __abs__(self):
        return 7
class P:
    __slots__ = ('x', 'y')
    def __init__(self, x, y):
        self.x = x
        self.y = y
    def norm1(self):
        return abs(self.x) + abs(self.y)
def f(vals):
    acc, t = [], 0
    for v in vals:
        acc.append(abs(v))
    for n in (0, 5, -5, -2**63, -2**63 + 1, 2**63 - 1):
        acc.append(-n)
    for bad in ('x', None, [1]):
        try:
            abs(bad)
        except TypeError as e:
            acc.append(str(e))
    for i in range(200):
        t += P(i, -i).norm1() + abs(-i * 0.5)
    return acc, t
print(f([0, -1, 5, -2**62, 2**63 - 1, -2**63, -2**63 + 1, True, False, -0.0, 1.5, -2.5,
         float('inf'), float('-inf'), float('nan'), 2**70, -2**70, A(), 3 + 4j]))
)PY";

TEST(FastPaths, AbsInLoopsAnswersAndChargesAsTheBuiltin) {
    expect_matches_host(kAbsInLoops);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 13227, 125436, 0, 0},
        {6'000, 8 << 20, 137, 5240, 125436, 0, 0},
        {9'501, 8 << 20, 137, 8741, 125436, 0, 0},
        {12'345, 8 << 20, 137, 11585, 125436, 0, 0},
    };
    expect_recorded_charges(kAbsInLoops,
                            "([0, 1, 5, 4611686018427387904, 9223372036854775807, 9223372036854775808, "
                            "9223372036854775807, 1, 0, 0.0, 1.5, 2.5, inf, inf, nan, 1180591620717411303424, "
                            "1180591620717411303424, 7, 5.0, 0, -5, 5, 9223372036854775808, 9223372036854775807, "
                            "-9223372036854775807, \"bad operand type for abs(): 'str'\", "
                            "\"bad operand type for abs(): 'NoneType'\", \"bad operand type for abs(): 'list'\"], "
                            "49750.0)\n",
                            kCases);
}

// Names read by the methods of classes made in a function, called by that function in a loop:
// builtins, a global it rebinds, its own locals bound late and the comprehensions over them, a
// local of its own shadowing a builtin and then deleted, and a builtin replaced once it returned.
TEST(FastPaths, MethodsOfNestedClassesReadNamesAsTheWalk) {
    expect_matches_host(R"PY(g = 1
def main():
    global g
    class C:
        def m(self):
            return abs(-3) + len('ab') + g
        def n(self):
            return x
        def k(self):
            return abs(-2)
    c = C()
    out = []
    for i in range(300):
        out.append(c.m())
        if i == 100:
            g = 10
    try:
        c.n()
    except NameError as e:
        out.append(str(e))
    x = 5
    out.append(c.n())
    out.append([c.m() + j for j in range(3)])
    out.append(sum(c.k() for _ in range(5)))
    print(out[-8:], sum(out[:300]))
    return C
def other():
    abs = lambda v: 100
    class D:
        def m(self):
            return abs(-7)
    d = D()
    r = [d.m() for _ in range(200)]
    del abs
    try:
        d.m()
    except NameError as e:
        r.append(str(e))
    return r[-3:]
K = main()
print(K().m(), other())
import builtins
builtins.abs = lambda v: -1
print(K().m(), K().k())
)PY");
}

// type() of one value inside a loop: values held in place, builtin objects, instances of program
// classes and of subclasses of builtins, classes and exceptions; its answers are the builtin's and
// its unit is charged as the general call charges it, up to CPU stops inside the loop.
constexpr const char* kTypesInLoops = R"PY(class C:
    pass
class D(C):
    __slots__ = ()
class S(str):
    pass
class E(ValueError):
    pass
def f(vals):
    acc = []
    for i in range(60):
        v = vals[i % len(vals)]
        t = type(v)
        acc.append((t.__name__, t is v.__class__, type(i) is int, type(str(i)) is str))
    return acc
vals = [1, 2.5, True, None, 'ab', 'a' * 40, [1], (2,), {3: 4}, {5}, b'x', bytearray(b'y'), C(), D(), S('q'),
        10 ** 30, 3j, C, E('e'), E, range(3), frozenset(), object()]
r = f(vals)
print(len(r), r[:23], sum(1 for x in r if x[1] and x[2] and x[3]))
)PY";

TEST(FastPaths, TypeInLoopsAnswersAndChargesAsTheBuiltin) {
    expect_matches_host(kTypesInLoops);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 5351, 58737, 0, 0},
        {2'000, 8 << 20, 137, 1436, 45881, 0, 0},
        {3'501, 8 << 20, 137, 2937, 51881, 0, 0},
        {4'807, 8 << 20, 137, 4243, 58737, 0, 0},
    };
    expect_recorded_charges(kTypesInLoops,
                            "60 [('int', True, True, True), ('float', True, True, True), ('bool', True, True, True), "
                            "('NoneType', True, True, True), ('str', True, True, True), ('str', True, True, True), "
                            "('list', True, True, True), ('tuple', True, True, True), ('dict', True, True, True), "
                            "('set', True, True, True), ('bytes', True, True, True), ('bytearray', True, True, True), "
                            "('C', True, True, True), ('D', True, True, True), ('S', True, True, True), "
                            "('int', True, True, True), ('complex', True, True, True), ('type', True, True, True), "
                            "('E', True, True, True), ('type', True, True, True), ('range', True, True, True), "
                            "('frozenset', True, True, True), ('object', True, True, True)] 60\n",
                            kCases);
}

// Floats compared with floats and ints (NaN, infinities, ints a float cannot hold, a bool), raised
// to powers (the zero, complex and overflowing ones among them), math functions of one float
// (refused arguments among them), the truth of instances and containers, and instances made
// through an __init__ with defaults, all in a loop: the answers and the charges of the general
// paths, stopped by CPU part of the way and collecting under tighter memory limits.
TEST(FastPaths, FloatsInLoopsAnswerAndChargeAsTheGeneralPaths) {
    const char* program = R"PY(import math
class P:
    def __init__(self, x, y=0.5, z=None):
        self.x = x
        self.y = y
        self.z = z
class B:
    def __bool__(self):
        return False
class E:
    pass
def run(n):
    acc, hits, out, nan, inf = 0.0, 0, [], float('nan'), float('inf')
    for i in range(n):
        f = i * 0.37 - 5.0
        p, q = P(f, f * 2, i), P(i)
        for a, b in ((f, p.y), (i, f), (f, i), (f, nan), (nan, nan), (2**60, f), (f, 2**53 + 1), (2**70, inf),
                     (True, f), (-0.0, 0), (-inf, -2**63)):
            hits = hits * 3 % 1000003 + (a < b) + 2 * (a <= b) + 4 * (a > b) + 8 * (a >= b) + 16 * (a == b) + 32 * (a != b)
        acc += math.sqrt(abs(f)) + math.sin(f) + math.log(i + 1) + math.fabs(f) ** 2 + p.x ** 3 + 2.0 ** (i % 7)
        acc += abs(f) ** 0.5 + (i % 5) ** 2.0 + (-f) ** 2 + math.isnan(f) + math.exp(-i)
        for bad in (-1.0, 0.0, -1e400):
            try:
                acc += math.sqrt(bad) + math.log(bad)
            except ValueError:
                hits += 1
        try:
            acc += ((-2.0) ** 0.5).imag if i % 9 == 0 else 0.0 ** -1
        except ZeroDivisionError:
            hits += 3
        try:
            hits += 10.0 ** (300 + i) > 1e300
        except OverflowError:
            hits += 5
        if E(): hits += 1
        if B(): hits += 100
        if [i]: hits += 1
        if (): hits += 1000
        if q.z is None and not q.y < 0.25: hits += 1
        out.append(P(f, i).y if i % 3 else q.y)
    return round(acc, 6), hits, out[-3:], len(out)
print(run(60))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 58133, 331715, 0, 0},
        {20'000, 64 << 20, 137, 18451, 129720, 0, 0},
        {50'000'000, 300 << 10, 0, 59736, 263411, 1, 0},
        {50'000'000, 200 << 10, 0, 60492, 204735, 1, 1},
        {50'000'000, 150 << 10, 0, 61368, 153516, 2, 2},
        {50'000'000, 100 << 10, 0, 61683, 102376, 4, 4},
    };
    expect_recorded_charges(program, "(67146.206903, 264680, [0.5, 58, 59], 60)\n", kCases);
}

// Native functions of one number that are no math function of one float (operator.index, and
// math functions of other kinds) called in a loop beside some that are: the answers, a refused
// argument among them, and the charges of the general calls, stopped by CPU part of the way.
TEST(FastPaths, OtherNativeFunctionsOfOneNumberChargeAsTheGeneralCalls) {
    const char* program = R"PY(import math, operator
from operator import index
def run(n):
    t, k = 0.0, 0
    for i in range(n):
        f = i * 0.37
        k += operator.index(i) + index(-i) + math.floor(f) + math.isqrt(i) + math.ceil(f)
        t += math.sqrt(f) + math.cbrt(f) + math.ulp(f)
        try:
            k += index(f)
        except TypeError:
            k += 1
    return round(t, 6), k
print(run(400))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 46933, 824793, 0, 0},
        {20'000, 64 << 20, 137, 19606, 824793, 0, 0},
        {35'007, 64 << 20, 137, 34613, 824793, 0, 0},
    };
    expect_recorded_charges(program, "(4821.960285, 64582)\n", kCases);
}

// The four arithmetic operators and negation on floats and on a float with an int (small, big or a
// bool), in place and not, with zero divisors of both signs, infinities, NaN and overflow, then
// compared: the answers and charges of the general paths, stopped by CPU part of the way.
TEST(FastPaths, FloatArithmeticInLoopsAnswersAndChargesAsTheGeneralPaths) {
    const char* program = R"PY(def run(n):
    vals = (2.5, -0.0, 3, -7, 2**53 + 1, 10**20, True, float('inf'), float('nan'), 1e308, 0.0, 0)
    acc, zero, out = 0.0, 0, []
    for i in range(n):
        x = i * 0.37 - 5.0
        for v in vals:
            for a, b in ((x, v), (v, x)):
                try:
                    r = (a + b, a - b, a * b, a / b, -a)
                except ZeroDivisionError:
                    zero += 1
                    continue
                t = r[0] * 0.5
                t += r[1]
                t -= 1
                t *= r[2]
                t /= 3
                if t == t and -1e300 < t < 1e300 and not t >= 1e299:
                    acc += t
                out.append(r[4] <= r[3])
    return round(acc, 6), zero, out.count(True), len(out), -vals[1], 1 - vals[0]
print(run(40))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 87821, 473695, 0, 0},
        {20'000, 64 << 20, 137, 19200, 108922, 0, 0},
        {50'000'000, 100 << 10, 0, 93954, 102393, 5, 5},
    };
    expect_recorded_charges(program, "(2.9533333572936195e+41, 120, 593, 840, 0.0, -1.5)\n", kCases);
}

// range() of small ints called in loops (empty, negative steps, a zero step, a float, a bool and
// ranges sliced and indexed): the answers and charges of the builtin's general call, stopped by
// CPU part of the way and collecting under a tighter memory limit.
TEST(FastPaths, RangesOfIntsInLoopsAnswerAndChargeAsTheGeneralCall) {
    const char* program = R"PY(def run(n):
    out = []
    acc = 0
    for i in range(n):
        for j in range(i % 4):
            acc += j
        for j in range(5, i % 7, -2):
            acc += j
        r = range(i, i * 3 + 1, (i % 3) + 1)
        acc += len(r) + sum(r[1::2]) + (r[-1] if r else 0)
        try:
            range(1, 2, 0)
        except ValueError as e:
            out.append(str(e)) if i == 0 else None
        try:
            range(1.5)
        except TypeError as e:
            out.append(str(e)) if i == 0 else None
        acc += len(range(True, 3)) + len(range(-i))
        acc += sum(range(i % 9))
    return acc, out, list(range(10)[2:8:3]), range(3), range(1, 10, 4)[::-1]
print(run(300))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 84143, 718383, 0, 0},
        {20'000, 64 << 20, 137, 19306, 217167, 0, 0},
        {50'000'000, 100 << 10, 0, 93303, 102353, 7, 7},
    };
    expect_recorded_charges(program,
                            "(11126003, ['range() arg 3 must not be zero', \"'float' object cannot be interpreted as "
                            "an integer\"], [2, 5], range(0, 3), range(9, -3, -4))\n",
                            kCases);
}

// A pair built and compared at once with a local, as a merge loop looks for the pair it merges:
// the same answers, charges, stop points and collections as the same loop comparing with a global
// (which builds each pair), for pairs of bytes equal or not, a tuple subclass, items that need the
// general comparison or program code, pairs of other lengths and nested tuples.
constexpr const char* kPairMerges = R"PY(class T(tuple):
    pass
class Eq:
    def __eq__(self, other):
        return True
w = [bytes([c]) for c in b'abracadabra cadabra abra' * 6]
words = [w[i:i + 7] for i in range(0, len(w), 7)]
def merge(words, pair, token):
    out = []
    odd = 0
    for word in words:
        new_word = []
        i = 0
        while i < len(word) - 1:
            if (word[i], word[i + 1]) == NAME:
                new_word.append(token)
                i += 2
            else:
                new_word.append(word[i])
                i += 1
            if (word[i - 1], 1) != NAME:
                odd += 1
        if i == len(word) - 1:
            new_word.append(word[i])
        odd += (word[0], word[-1]) == NAME
        out.append(new_word)
    return out, odd
res = []
for pair in [(b'a', b'b'), (b'r', b'a'), T((b'a', b'b')), (b'a', 1.0), (b'a',), ((b'a',), b'b'), ('a', 'b'),
             (b'a', Eq()), (b'c', b'a' * 20), (b'a' * 20, b'c')]:
    PAIR = pair
    for r in range(3):
        words, odd = merge(words, pair, pair[0] + b'+' if type(pair[0]) is bytes else b'?')
        res.append(odd)
def unbound():
    if (1, 2) == later:
        pass
    later = 1
try:
    unbound()
except UnboundLocalError:
    res.append('unbound')
print(res, sum(len(x) for x in words), words[:3])
)PY";

TEST(FastPaths, PairsComparedWithALocalChargeAsPairsBuilt) {
    auto with = [](const char* name) {
        std::string program = kPairMerges;
        for (std::size_t at; (at = program.find("NAME")) != std::string::npos;) program.replace(at, 4, name);
        return program;
    };
    const std::string local = with("pair"), global = with("PAIR");
    expect_matches_host(local);
    // Under limits that stop the run in the merges, one that collects often, and room.
    for (const std::uint64_t cpu : {std::uint64_t(50'000'000), std::uint64_t(60'007), std::uint64_t(120'011),
                                    std::uint64_t(150'013), std::uint64_t(171'019)}) {
        for (const std::uint64_t memory : {std::uint64_t(8) << 20, std::uint64_t(600'000)}) {
            SCOPED_TRACE(cpu);
            SCOPED_TRACE(memory);
            auto run = [&](const std::string& program) {
                Machine machine = Machine::build({.cpu = cpu, .memory = memory, .disk = 1 << 20, .output = 1 << 20});
                Interpreter in;
                const ProgramRun r = run_program_on(machine, in, program);
                return std::tuple{r.out, r.status, r.cpu, machine.meter.memory_peak(), in.heap.young_collections(),
                                  in.heap.full_collections()};
            };
            EXPECT_EQ(run(local), run(global));
        }
    }
}

// Appends through the method form in loops: ints, strs, instances, a generator (which the direct
// path leaves to the call), a list appended to itself, lists kept past collections and grown
// again (the old list's new item must be traced), a list subclass, and an append whose item is
// made by a call between the method's load and its call.
constexpr const char* kMethodAppends = R"PY(class Box:
    def __init__(self, v):
        self.v = v
class Items(list):
    pass
def gen():
    yield 1
def fill(n, out):
    keep = []
    for i in range(n):
        out.append(i)
        out.append('s%d' % (i % 5))
        keep.append(Box(i))
        if i % 50 == 0:
            out.append(gen())
            out.append(keep)
            keep.append(keep)
    return keep
big = []
sub = Items()
for r in range(40):
    a = []
    k = fill(60, a)
    big.append(a)
    big[-1].append(len(k))
    sub.append(Box(r))
    sub.append(str(r) * 20)
t = 0
for a in big:
    for x in a:
        if type(x) is int:
            t += x
print(len(big), len(big[0]), t, sum(b.v for b in k if type(b) is Box), len(sub), sub[-1][:4], sub[-2].v)
)PY";

TEST(FastPaths, MethodFormAppendsKeepChargesAndStopPoints) {
    expect_matches_host(kMethodAppends);
    // With room, under limits that stop the run at several points, with memory limits that
    // collect often, and with one the program runs out of.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 199959, 1066854, 2, 0},     {20'011, 8 << 20, 137, 19276, 176386, 0, 0},
        {70'013, 8 << 20, 137, 69278, 549246, 1, 0},         {110'017, 8 << 20, 137, 109282, 874140, 1, 0},
        {50'000'000, 1'100'000, 0, 200035, 1066574, 4, 0},   {90'019, 1'100'000, 137, 89284, 710868, 2, 0},
        {50'000'000, 1'060'000, 0, 219359, 1059998, 11, 7},  {50'000'000, 1'000'000, 137, 134071, 999870, 5, 2},
    };
    expect_recorded_charges(kMethodAppends, "40 125 73280 1770 80 3939 39\n", kCases);
}

// len() of list and tuple subclasses in a loop, one of them drained through len() and pop(0): a
// subclass of a subclass, one with its own __len__, one whose class gains __len__ while the loop
// runs and loses it again, and a __len__ that raises.
constexpr const char* kSubclassLens = R"PY(class OC(list):
    pass
class Counted(list):
    def __len__(self):
        return 42
class Sub2(OC):
    pass
class TT(tuple):
    pass
class Bad(list):
    def __len__(self):
        raise ValueError('no length')
def work(n):
    todo = OC()
    other = Sub2()
    seen = 0
    for i in range(n):
        todo.append(i)
        other.append(i * 2)
        while len(todo):
            d = todo.pop(0)
            seen += d + len(other) + len(TT((d, d)))
        if i == n // 2:
            OC.__len__ = lambda self: 0
        if i == n // 2 + 10:
            del OC.__len__
    return seen, len(Counted([1, 2])), len(other), len(todo)
print(work(300))
try:
    len(Bad())
except ValueError as e:
    print('caught', e)
)PY";

TEST(FastPaths, LenOfSubclassesKeepsChargesAndStopPoints) {
    expect_matches_host(kSubclassLens);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 28276, 314334, 0, 0}, {5'003, 8 << 20, 137, 4281, 84286, 0, 0},
        {15'007, 8 << 20, 137, 14285, 181406, 0, 0},   {50'000'000, 120'000, 0, 32053, 119942, 4, 4},
        {50'000'000, 80'000, 0, 32110, 79998, 10, 10},
    };
    expect_recorded_charges(kSubclassLens, "(90655, 42, 300, 0)\ncaught no length\n", kCases);
}

// append and pop called on lists of program classes, as method calls whose arguments are plain
// loads: items that are ints, instances and a generator, pops at either end, at a local index,
// out of range, with a str index and from an empty list, and a subclass whose class gains its
// own append while the loop runs and loses it again.
constexpr const char* kSubclassMethods = R"PY(class OC(list):
    pass
class Sub(OC):
    pass
class Item:
    def __init__(self, n):
        self.n = n
def gen(n):
    yield n
def work(n):
    todo = OC()
    other = Sub([1, 2, 3])
    seen = 0
    errors = []
    for i in range(n):
        todo.append(i)
        todo.append(Item(i))
        other.append(i)
        seen += todo.pop().n + todo.pop(0) + other.pop(-1) + other.pop(0)
        todo.append(i)
        todo.append(gen(i))
        k = len(todo) - 1
        seen += next(todo.pop(k))
        other.append(i * 3)
        for bad in (len(todo) + 5, 'x'):
            try:
                todo.pop(bad)
            except (IndexError, TypeError) as e:
                errors.append(type(e).__name__)
        if i == n // 2:
            Sub.append = lambda self, x: list.append(self, x + 1000)
        if i == n // 2 + 10:
            del Sub.append
    while todo:
        seen += todo.pop()
    try:
        todo.pop()
    except IndexError as e:
        errors.append(str(e))
    return seen, list(other)[:5], len(other), errors[:3], len(errors), errors[-1]
def walk(n):
    todo = OC()
    out = Sub()
    for i in range(n):
        todo.append(i)
        todo.append(Item(i))
        while len(todo):
            d = todo.pop(0)
            out.append(d)
        if len(out) > 3:
            out.append(i)
        while len(todo) < 2:
            todo.append(i)
        todo.pop()
    return len(out), out.pop(), out.pop(1).n, todo.pop(0), len(todo)
print(work(300), walk(200))
)PY";

TEST(FastPaths, ListSubclassMethodsKeepChargesAndStopPoints) {
    expect_matches_host(kSubclassMethods);
    // With room, under limits that stop the run inside each function's loop, and with a memory
    // limit that makes it collect more often.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 160531, 730790, 3, 0},  {30'011, 8 << 20, 137, 28516, 730790, 0, 0},
        {60'013, 8 << 20, 137, 58518, 730790, 1, 0},     {140'017, 8 << 20, 137, 138522, 730790, 2, 0},
        {50'000'000, 740'000, 0, 160643, 730790, 6, 0},
    };
    expect_recorded_charges(kSubclassMethods,
                            "(376124, [891, 894, 897], 3, ['IndexError', 'TypeError', 'IndexError'], 601, "
                            "'pop from empty list') (798, 199, 0, 199, 0)\n",
                            kCases);
}

// Identity tests against None, an instance and the list itself in a loop's branches, a local
// stored and read again at once (in a frame whose local a closure holds too), and comprehensions
// whose append or add goes straight back to the loop's next item.
constexpr const char* kIdentityBranches = R"PY(class Box:
    pass
def scan(xs, marks):
    n = 0
    last = None
    box = Box()
    for v in xs:
        if v is None:
            n -= 1
        elif last is not None and v is not box:
            n += v - last
        last = v
        w = v
        if w is marks:
            n += 1000
    return n, last, w
def comps(xs):
    a = [v for v in xs if v is not None]
    b = {v % 7 for v in a}
    c = [w * 2 for w in a if w > 5]
    return len(a), sorted(b), sum(c)
def held(xs):
    k = 0
    def peek():
        return k
    for k in xs:
        k = k + 1
        t = k
    return peek(), t
xs = [None if i % 9 == 0 else i for i in range(300)]
r = []
for j in range(6):
    r.append(scan(xs, xs) + comps(xs))
    r.append(held(range(j * 40)) if j else None)
f = 1.5
g = f
print(r[0], r[-1], len(r), [q is q for q in (1, f, None)], f is g, g is not f)
)PY";

TEST(FastPaths, IdentityBranchesAndComprehensionsKeepChargesAndStopPoints) {
    expect_matches_host(kIdentityBranches);
    // With room, under limits that stop the run inside each loop, and with a memory limit that
    // makes it collect more often.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 151169, 525514, 1, 0}, {20'011, 8 << 20, 137, 19155, 118674, 0, 0},
        {40'013, 8 << 20, 137, 39157, 229194, 0, 0},    {90'017, 8 << 20, 137, 89161, 525514, 0, 0},
        {130'019, 8 << 20, 137, 129163, 525514, 1, 0},  {50'000'000, 420'000, 0, 152733, 308346, 3, 0},
        {100'003, 420'000, 137, 99147, 292970, 2, 0},
    };
    expect_recorded_charges(kIdentityBranches,
                            "(198, 299, 299, 266, [0, 1, 2, 3, 4, 5, 6], 79572) (200, 200) 12 [True, True, True] True False\n",
                            kCases);
}

// zip() of lists and tuples (one to three, slices of them, a list subclass's instance), beside
// zips of a generator and of four sources, which take the general call, and the pairs counted
// as keys, some of bytes longer than sixteen that differ only at their end.
constexpr const char* kZips = R"PY(class L(list):
    pass
def gen(n):
    for i in range(n):
        yield i
w = [bytes([c]) for c in b'abracadabra' * 6]
t = tuple(range(40))
long = [b'x' * 20 + bytes([c]) for c in b'abcabcab']
d = {}
out = 0
for r in range(30):
    for p in zip(w[:-1], w[1:]):
        if p in d:
            d[p] += 1
        else:
            d[p] = 1
    for a, b, c in zip(t, w, t[1:]):
        out += a + c
    for a, b in zip(L(w), t):
        out += b
    for a, b in zip(gen(5), w):
        out += a
    for k in zip(long, long[1:]):
        if k in d:
            d[k] += 1
        else:
            d[k] = 1
    out += len(list(zip(w))) + len(list(zip(t, t, t, t)))
print(out, len(d), sorted(d.items())[:3], d[(long[0], long[1])])
)PY";

TEST(FastPaths, ZipsOfListsAndTuplesKeepChargesAndStopPoints) {
    expect_matches_host(kZips);
    // With room, under limits that stop the run in the loops, and with memory limits that
    // collect often.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 167321, 548784, 2, 0},    {30'011, 8 << 20, 137, 29286, 300893, 0, 0},
        {90'013, 8 << 20, 137, 89288, 525157, 1, 0},       {50'000'000, 1'000'000, 0, 168929, 297144, 5, 0},
        {60'017, 1'000'000, 137, 59292, 287552, 2, 0},     {50'000'000, 280'000, 0, 178612, 279992, 6, 5},
    };
    expect_recorded_charges(kZips,
                            "72510 11 [((b'a', b'a'), 150), ((b'a', b'b'), 360), ((b'a', b'c'), 180)] 90\n", kCases);
}

// Zips unpacked at once by comprehensions in a function, their sources all stepped in place:
// ranges (one whose last step would pass 64 bits), bytes and bytearrays (a unit per byte), one
// iterator given twice, sources that end at the first, the middle and the last, and a list that
// grows while it is zipped; stopped in the loops, and under memory limits that collect often.
constexpr const char* kUnpackedZips = R"PY(def run(xs, b):
    out = [a + c for a, c in zip(xs, range(3, 900, 2))]
    out += [a ^ c for a, c in zip(b, bytearray(b[2:]))]
    it = iter(xs)
    out += [a * c for a, c in zip(it, it)]
    out += [a + c + d for a, c, d in zip(xs, xs[5:], xs[1:])]
    out += [a - c for a, c, d, e in zip(range(9), xs, xs, xs)]
    big = 2**63 - 4
    out += [a - big + c for a, c in zip(range(big, 2**63 - 1, 2), xs)]
    grow = [1, 2]
    for a, c in zip(grow, range(6)):
        if a < 5:
            grow.append(a + 3)
    out.append(sum(grow))
    return len(out), sum(out), out[-9:]
r = None
for k in range(40):
    r = run(list(range(k, k + 300)), bytes(range(k, k + 90)))
print(r)
)PY";

TEST(FastPaths, UnpackedZipsOfInPlaceSourcesKeepChargesAndStopPoints) {
    expect_matches_host(kUnpackedZips);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 920969, 1301133, 23, 0},     {230'011, 8 << 20, 137, 229336, 695629, 5, 0},
        {460'013, 8 << 20, 137, 459338, 902311, 11, 0},      {700'017, 8 << 20, 137, 699342, 1102643, 17, 0},
        {50'000'000, 1'000'000, 0, 924636, 999955, 45, 2},    {520'019, 1'000'000, 137, 519344, 999955, 25, 1},
        {50'000'000, 600'000, 0, 927603, 599989, 45, 4},      {50'000'000, 400'000, 0, 937944, 399985, 46, 10},
        {50'000'000, 250'000, 0, 999711, 249989, 56, 56},   {50'000'000, 200'000, 0, 1004453, 199995, 74, 74},
    };
    expect_recorded_charges(kUnpackedZips, "(845, 6769213, [-39, -39, -39, -39, -39, -39, 39, 42, 19])\n", kCases);
}

// Loops in a function whose targets are its locals: enumerate, zip and dict items unpacked (one
// pair's targets the same local), lists, tuples, set snapshots and ranges, a loop variable read
// first in its body and one that is not, and comprehensions; stopped in the loops, and under
// memory limits that collect often.
constexpr const char* kLoopsIntoLocals = R"PY(def run(xs, t, d):
    out = 0
    for i, v in enumerate(xs):
        out += i * v
    for a, c in zip(xs, t):
        out += a - c
    for k, v in d.items():
        out += k + len(v)
    for i, i in zip(xs, t):
        out += i
    for v in xs:
        out += v
    for v in t:
        out ^= v
    for v in set(xs):
        out += v
    for j in range(len(xs)):
        out -= j
    for j in range(3):
        pass
    sq = [v * v for v in xs if v & 1]
    pairs = {a: c for a, c in zip(t, xs)}
    return out, sum(sq), len(pairs), pairs[t[-1]], i, j
r = None
for n in range(40):
    r = run(list(range(n, n + 60)), tuple(range(0, 120, 2)), {i: str(i) for i in range(n + 1)})
print(r)
)PY";

TEST(FastPaths, LoopsIntoLocalsKeepChargesAndStopPoints) {
    expect_matches_host(kLoopsIntoLocals);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 287866, 568598, 4, 0},     {60'011, 8 << 20, 137, 59323, 525254, 0, 0},
        {140'013, 8 << 20, 137, 139325, 542102, 2, 0},      {230'017, 8 << 20, 137, 229329, 547902, 3, 0},
        {50'000'000, 1'000'000, 0, 289295, 371662, 9, 0},   {50'000'000, 300'000, 0, 292090, 299998, 9, 2},
    };
    expect_recorded_charges(kLoopsIntoLocals, "(150650, 147710, 60, 98, 118, 2)\n", kCases);
}

// A dict grown inside a loop over its items, unpacked at once or taken as pairs, in a function and
// at module level: the step after the change raises as the host's does.
TEST(FastPaths, ItemsLoopsSeeTheirDictGrow) {
    expect_matches_host(R"PY(def grow(d, unpack):
    seen = []
    try:
        if unpack:
            for k, v in d.items():
                seen.append(v)
                d[k + 100] = v
        else:
            for kv in d.items():
                seen.append(kv)
                d[kv[0] + 100] = kv[1]
    except RuntimeError as e:
        return str(e), seen
    return None, seen
for unpack in (True, False):
    d = {1: 'a', 2: 'b'}
    print(grow(d, unpack), sorted(d))
d = {1: 'a'}
try:
    for k, v in d.items():
        d[k + 1] = v
except RuntimeError as e:
    print(e, sorted(d))
)PY");
}

// Locals past a call's arguments start unbound however many there are, even where the locals
// stack still holds the values of an earlier call's: through a plain call in the loop, an
// operator method entered in it and an initialiser, for 1 to 10 such locals (the fill goes four
// at a time).
TEST(FastPaths, LocalsPastTheArgumentsStartUnbound) {
    std::string dirty = "def dirty(a, b):\n    ";
    for (int i = 0; i < 14; ++i) dirty += fmt::format("v{} = ", i);
    std::string source = dirty + "a\n    return v13\n";
    std::string calls = "out = []\n";
    for (int n = 0; n < 10; ++n) {
        std::string bind;
        for (int i = 0; i <= n; ++i) bind += fmt::format("v{} = ", i);
        source += fmt::format(
            "def f{0}(a, b):\n    if a:\n        {1}1\n    return v{0}\n"
            "class K{0}:\n    def __init__(self, x):\n        if x:\n            {1}1\n        self.r = v{0}\n"
            "    def __add__(self, o):\n        if o is None:\n            {1}1\n        return v{0}\n",
            n, bind);
        calls += fmt::format("k{0} = K{0}(1)\nfor call in (lambda: f{0}(0, 0), lambda: k{0} + k{0}, lambda: K{0}(0)):\n"
                             "    for r in range(3):\n        dirty(r + 5, 1)\n        try:\n            call()\n"
                             "            out.append('bound')\n        except UnboundLocalError:\n"
                             "            out.append('u')\n",
                             n);
    }
    const ProgramRun r = run_program(source + calls + "print(len(out), ''.join(out))\n");
    EXPECT_EQ(r.out, "90 " + std::string(90, 'u') + "\n") << r.message << r.err;
}
}  // namespace
// With statements and exceptions raised and caught in one frame, in loops: managers whose
// __exit__ suppresses, passes on or raises, whose __enter__ raises, nested withs left by break,
// continue and return, except clauses naming tuples of builtin classes, a handler re-raising,
// and CPU and memory stops among them.
TEST(FastPaths, WithStatementsAndCaughtRaisesKeepChargesAndStopPoints) {
    const char* program = R"PY(log = []
class CM:
    def __init__(self, name, ret=False, boom=None):
        self.name, self.ret, self.boom = name, ret, boom
    def __enter__(self):
        log.append(self.name)
        if self.boom == 'enter':
            raise RuntimeError(self.name)
        return self
    def __exit__(self, t, v, tb):
        log.append(t.__name__ if t else None)
        if self.boom == 'exit':
            raise LookupError(self.name)
        return self.ret
class Star:
    def __enter__(self):
        return 1
    def __exit__(self, *a):
        return True
def body(i):
    out = 0
    for j in range(6):
        try:
            with CM('a', ret=j % 2 == 0), CM('b', ret=j % 3 == 0):
                if j == 4:
                    break
                if j == 3:
                    continue
                raise KeyError(j)
            out += 1
        except KeyError as e:
            out += 10 + e.args[0]
        except (TypeError, ValueError):
            out += 100
        try:
            with CM('c', boom='exit' if (i + j) % 2 else 'enter'):
                raise IndexError(j)
        except (RuntimeError, LookupError) as e:
            out += len(str(e)) + (e.__context__ is not None)
    return out
def through(i):
    with CM('r'):
        with Star() as s:
            return i + s
total = 0
for i in range(60):
    total += body(i) + through(i)
    try:
        with Star():
            raise KeyError(i)
        raise ValueError(i)
    except (TypeError, ValueError, OSError) as e:
        total += e.args[0]
    try:
        try:
            raise ZeroDivisionError(i)
        except (KeyError, ArithmeticError):
            raise
    except ZeroDivisionError as e:
        total += e.args[0] % 7
print(total, len(log), log[-6:])
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 101592, 585285, 2, 0},     {50'000'000, 300 << 10, 0, 106063, 307189, 4, 3},
        {50'000'000, 150 << 10, 0, 110122, 153597, 11, 11}, {50'000'000, 100 << 10, 0, 112264, 102397, 23, 23},
        {50'000'000, 60 << 10, 137, 106625, 61437, 122, 122}, {20'011, 8 << 20, 137, 18258, 260189, 0, 0},
        {40'013, 8 << 20, 137, 38260, 520093, 0, 0},        {60'017, 8 << 20, 137, 58264, 525629, 1, 0},
        {80'021, 8 << 20, 137, 78268, 525629, 1, 0},        {95'029, 8 << 20, 137, 93276, 585285, 2, 0},
        {98'031, 150 << 10, 137, 96278, 153597, 10, 9},
    };
    expect_recorded_charges(program, "4824 1590 ['a', 'b', None, None, 'r', None]\n", kCases);
}

// Shifts of small ints in loops: the same answers, charges and stop points as the number kernel,
// for counts past the word, zeros shifted by a word or more, results that outgrow it, bools,
// negative counts and in-place shifts, with the native word each shift charges kept until the
// scope ends.
TEST(FastPaths, ShiftsInLoopsChargeAsTheNumberKernel) {
    const char* program = R"PY(def mix(n):
    hi, lo, acc, big, errs = 0x12345678, 0x9ABCDEF0, 0, 0, 0
    for i in range(n):
        t = (lo >> 12) | ((hi << 20) & 0xFFFFFFFF)
        hi ^= hi >> 12
        lo ^= t
        lo <<= 3
        lo >>= 3
        c = i % 70
        acc += (1 << c) + ((-5 - i) >> c) + (0 << (c + 30)) + ((i + 1) << 61 >> 60) + (True << (c % 9)) + (i >> True)
        big ^= (i + 7) << (i % 130)
        try:
            acc += i >> -(c + 1)
        except ValueError:
            errs += 1
    return hi, lo, acc, big % 1000003, errs
print(mix(400))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 51533, 223801, 0, 0},   {20'011, 8 << 20, 137, 19463, 80886, 0, 0},
        {40'013, 8 << 20, 137, 39465, 168842, 0, 0},     {50'000'000, 150 << 10, 0, 54684, 153523, 1, 1},
        {50'000'000, 60 << 10, 0, 55151, 61422, 3, 3},
    };
    expect_recorded_charges(program, "(305419896, 2596069104, 5902959229486963578509, 139930, 400)\n", kCases);
}

}  // namespace tw::py

namespace tw::py {
namespace {

// Equality and order of short strs in a loop (all held in the value itself), of longer joined
// ones, and a mix of the two, with their one unit per comparison.
TEST(FastPaths, ShortStrComparisonsInLoopsKeepChargesAndStopPoints) {
    const char* program = R"PY(def cmp(n):
    words = ['', 'a', 'b', 'ab', 'abc', '\u00e9', 'zz', 'x' * 15, 'x' * 14 + 'y', 'A']
    acc = 0
    for i in range(n):
        a = words[i % 10]
        b = words[(i * 7 + 3) % 10]
        if a == b:
            acc += 1
        if a != b:
            acc += 2
        acc += (a < b) * 4 + (a <= b) * 8 + (a > b) * 16 + (a >= b) * 32
        t = a + b
        if t == a or t > b:
            acc += 64
        acc += (a == 'ab') + (a is b) * 128
    return acc
print(cmp(300))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 28453, 16087, 0, 0}, {10'007, 8 << 20, 137, 9515, 8387, 0, 0},
        {20'011, 8 << 20, 137, 19519, 12333, 0, 0},   {50'000'000, 15 << 10, 0, 28694, 15317, 1, 1},
    };
    expect_recorded_charges(program, "19230\n", kCases);
}

// Bytes compared with short strs, either way round (never equal, and no program code runs),
// beside bytes compared with bytes.
TEST(FastPaths, BytesComparedWithShortStrsKeepChargesAndStopPoints) {
    const char* program = R"PY(def scan(n):
    data = bytes(range(48, 58)) * 3
    hits, acc = 0, 0
    for i in range(n):
        chunk = data[i % 20:i % 20 + (i % 4)]
        if chunk == '':
            hits += 1
        if '' != chunk:
            acc += 1
        if chunk == 'ab' or '0' == chunk or chunk != '12':
            hits += 10
        acc += (chunk != b'') + (chunk == b'012'[:i % 4])
    return hits, acc
print(scan(400))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 30137, 256364, 0, 0},
        {12'007, 8 << 20, 137, 11599, 100623, 0, 0},
        {50'000'000, 15 << 10, 0, 34985, 15358, 21, 21},
    };
    expect_recorded_charges(program, "(4000, 820)\n", kCases);
}

// Binary operators between plain instances of one class, and between one and a number: methods
// entered from the loop, methods it leaves to the general path (a default, an in-place method
// with a number, instances of two classes), reflected methods and NotImplemented answers.
TEST(FastPaths, OperatorMethodsOfPlainInstancesKeepChargesAndStopPoints) {
    const char* program = R"PY(class D:
    __slots__ = ('v',)
    def __init__(self, v):
        self.v = v
    def __add__(self, other):
        if isinstance(other, D):
            return D(self.v + other.v)
        if isinstance(other, (int, float)):
            return D(self.v + other)
        return NotImplemented
    __radd__ = __add__
    def __mul__(self, other, scale=1):
        o = other.v if isinstance(other, D) else other
        return D(self.v * o * scale)
    def __sub__(self, other):
        if isinstance(other, D):
            return D(self.v - other.v)
        return NotImplemented
    def __rsub__(self, other):
        return D(other - self.v)
    def __iadd__(self, other):
        return D(self.v + 1000)
class E(D):
    pass
def run(n):
    x, acc = D(1), 0
    for i in range(n):
        x = x + D(i)
        x = x + i
        y = x * 2
        z = x * D(3)
        w = x - D(1)
        u = 5 - x
        e = E(2) + x
        x += 1
        x += D(1)
        f = x + 2.5
        g = x + True
        try:
            x - 2.5
        except TypeError:
            acc += 1
        acc += y.v % 7 + z.v % 5 + w.v % 3 + u.v % 2 + e.v % 3 + int(f.v) % 11 + g.v % 2
        x = D(x.v % 100003)
    return x.v, acc
print(run(200))
try:
    D(1) + 'a'
except TypeError as e:
    print(e)
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 118319, 570006, 2, 0},   {40'013, 8 << 20, 137, 38731, 457134, 0, 0},
        {90'001, 8 << 20, 137, 88719, 525836, 1, 0},      {50'000'000, 400 << 10, 0, 118343, 316652, 4, 0},
        {50'000'000, 200 << 10, 0, 122844, 204734, 7, 7},
    };
    expect_recorded_charges(program, "(39789, 2806)\nunsupported operand type(s) for +: 'D' and 'str'\n", kCases);
}

// struct.unpack of records with few fields (their tuple made at once), of one with more, of 'Q'
// fields on both sides of the signed 64-bit bound and of a short buffer, kept until a slice of
// them is dropped; stopped by CPU and by memory part of the way.
TEST(FastPaths, StructRecordsUnpackedKeepChargesAndStopPoints) {
    const char* program = R"PY(from struct import pack, unpack
def r(n):
    keep, acc = [], 0
    for i in range(n):
        keep.append(unpack('>Q', pack('>Q', (1 << 63) - 2 + i % 4)))
        keep.append(unpack('<QqH2sc', pack('<QqH2sc', i * 977, -i, i, b'ab', b'z')))
        keep.append(unpack('20B', bytes(range(i % 200, i % 200 + 20))))
        try:
            unpack('>Q', b'123')
        except Exception as e:
            acc += len(str(e))
        if len(keep) > 300:
            keep = keep[-30:]
    return acc, keep[-3:]
print(r(200))
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 99805, 1022500, 0, 0},
        {20'000, 64 << 20, 137, 19481, 416557, 0, 0},
        {50'000'000, 900 << 10, 0, 105783, 450560, 3, 0},
        {50'000'000, 420 << 10, 0, 109790, 429974, 4, 1},
    };
    expect_recorded_charges(program,
                            "(7000, [(9223372036854775809,), (194423, -199, 199, b'ab', b'z'), (199, 200, 201, "
                            "202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218)])\n",
                            kCases);
}

// bytes() and bytearray() of plain lists and tuples of ints in range read in place, beside the
// items and sources that take the general construction: bools, __index__, a list subclass with
// __bytes__, an empty list, and items out of range or of no int at all.
TEST(FastPaths, BytesOfSmallIntsKeepChargesAndStopPoints) {
    const std::string program = R"PY(class L(list):
    def __bytes__(self):
        return b'L'
class I:
    def __index__(self):
        return 7
parts = []
data = 'hello w\u00f6rld'.encode('utf-8')
for r in range(40):
    parts.append([bytes([b]) for b in data])
    parts.append(bytes((r, 255, 0)))
    parts.append(bytearray([r, r + 1]))
    parts.append(bytes([]) + bytes(()))
    parts.append(bytes([True, I(), r]))
    parts.append(bytes(L([r])))
    for bad in ([256], [-1], (r, 'x'), [2 ** 70], [r, 1.5]):
        try:
            bytes(bad)
        except (ValueError, TypeError) as e:
            parts.append(type(e).__name__ + ': ' + str(e))
print(len(parts), parts[:7], parts[-5:])
)PY";
    expect_matches_host(program);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 27333, 485244, 0, 0},
        {9'001, 64 << 20, 137, 8341, 158892, 0, 0},
        {20'003, 64 << 20, 137, 19343, 348645, 0, 0},
        {50'000'000, 300 << 10, 0, 29742, 300113, 1, 0},
        {50'000'000, 200 << 10, 0, 36075, 204796, 3, 3},
    };
    expect_recorded_charges(program,
                            "440 [[b'h', b'e', b'l', b'l', b'o', b' ', b'w', b'\\xc3', b'\\xb6', b'r', b'l', b'd'], b'\\x00\\xff"
                            "\\x00', bytearray(b'\\x00\\x01'), b'', b'\\x01\\x07\\x00', b'L', 'ValueError: bytes must be in range"
                            "(0, 256)'] ['ValueError: bytes must be in range(0, 256)', 'ValueError: bytes must be in range(0, 256"
                            ")', \"TypeError: 'str' object cannot be interpreted as an integer\", 'ValueError: bytes must be in r"
                            "ange(0, 256)', \"TypeError: 'float' object cannot be interpreted as an integer\"]\n",
                            kCases);
}

// tuple.__new__ on a subclass moves the new tuple's items into the instance; spilled and
// in-place tuples, collections between the two, a full collection and a stop part of the way
// charge as the copy did.
constexpr const char* kTupleSubclasses = R"PY(class T(tuple):
    pass
class U(tuple):
    def __new__(cls, *a):
        return tuple.__new__(cls, a)
keep = []
for i in range(3000):
    t = tuple.__new__(T, range(i % 40))
    u = U(i, i + 1)
    v = tuple.__new__(T, (i,))
    w = tuple.__new__(T, [str(i)] * 5)
    if i % 7 == 0:
        keep.append((t, u, w))
    if i % 500 == 0:
        keep = keep[-20:]
print(len(keep), sum(len(x[0]) + x[1][0] for x in keep), type(t).__name__, t[:3], u, v, w, hash(u) == hash((i, i + 1)))
)PY";

TEST(FastPaths, TupleSubclassNewTakesTheItemsAndKeepsCharges) {
    expect_matches_host(kTupleSubclasses);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 506605, 978538, 16, 0},
        {200'001, 8 << 20, 137, 199518, 688586, 6, 0},
        {50'000'000, 800'000, 0, 506677, 751474, 32, 0},
        {50'000'000, 600'000, 0, 509210, 599962, 32, 1},
    };
    expect_recorded_charges(kTupleSubclasses,
                            "91 245742 T (0, 1, 2) (2999, 3000) (2999,) ('2999', '2999', '2999', '2999', '2999') True\n",
                            kCases);
}

// Float keys (`d[x]` and `x in d` of a float computed from ints) in dicts and sets of ints and
// floats are found by their number, as == compares them: NaN by identity alone, -0.0 as 0, a
// float beyond the ints' range as no int; tables with keys of other kinds among the candidates
// and dict subclasses answer as before. A float pays one unit for its hash more than an int, and
// one unit per candidate as an int does.
TEST(FastPaths, FloatKeysInTablesOfNumbersAnswerAndChargeAsTheGeneralLookup) {
    expect_matches_host(R"PY(def f():
    d = {i: i * 3 for i in range(200)}
    halves = {i * 0.5: i for i in range(100)}
    mixed = {1: 'a', 'x': 2, 3: 'c', 2.5: 'h'}
    s = frozenset(range(0, 300, 7))
    s2 = {0.25, 1.5, 3, 4, 2 ** 62}
    class D(dict):
        def __missing__(self, k):
            return -1
    dd = D(d)
    nan = float('nan')
    odd = {nan: 'nan', 0: 'zero', 2 ** 62: 'big'}
    total, found = 0, []
    for k in range(400):
        x, y = k * 0.5, k + 0.0
        total += (d[x] if x in d else 0) + (d[y] if y in d else 0) + (halves[x] if x in halves else 0)
        total += (y in s) + 2 * (x in s2) + dd[x]
        try:
            found.append(mixed[x])
        except KeyError as e:
            total += e.args[0] == x
    print(total, found, odd[nan], nan in odd, odd[-0.0], odd[float(2 ** 62)])
    print(2.0 ** 63 in d, -(2.0 ** 63) in d, 1e300 in d, float('inf') in s, -0.0 in s, 7.0 in s)
f()
)PY");
    const char* setup = "d = {i: i for i in range(300)}\ns = frozenset(range(300))\nns = list(range(300))\n"
                        "fs = [float(i) for i in range(300)]\nhs = [i + 0.5 for i in range(300)]\n"
                        "ms = [-1 - i for i in range(300)]\n";
    auto cpu_of = [&](const char* loop) { return run_program(std::string(setup) + loop).cpu; };
    EXPECT_EQ(cpu_of("for k in fs:\n    x = d[k]\n"), cpu_of("for k in ns:\n    x = d[k]\n") + 300);
    EXPECT_EQ(cpu_of("for k in fs:\n    x = k in s\n"), cpu_of("for k in ns:\n    x = k in s\n") + 300);
    EXPECT_EQ(cpu_of("for k in hs:\n    x = k in d\n"), cpu_of("for k in ms:\n    x = k in d\n") + 300);
}

}  // namespace
}  // namespace tw::py
