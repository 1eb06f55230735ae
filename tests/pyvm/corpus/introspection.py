#### signatures_of_functions
import inspect
def f(a, b=2, *args, c, d=4, **kw):
    pass
def g(x, y, /, z=1):
    pass
def h(*, only):
    pass
lam = lambda p, q=(1, 2): p
for fn in (f, g, h, lam):
    sig = inspect.signature(fn)
    print(sig, [(p.name, p.kind.name, p.default is inspect.Parameter.empty) for p in sig.parameters.values()])
print(inspect.signature(f).parameters["b"].default, repr(inspect.signature(g).parameters["x"]))
#### signatures_of_methods_classes_and_partials
import functools
import inspect
class A:
    def __init__(self, x, y=3):
        pass
    def method(self, p, *rest):
        pass
    def star(*args):
        pass
    def __call__(self, q):
        pass
a = A(1)
print(inspect.signature(A), inspect.signature(a.method), inspect.signature(A.method), inspect.signature(a))
print(inspect.signature(a.star))
def base(a, b, c=3, *, d=4):
    pass
print(inspect.signature(functools.partial(base, 1)), inspect.signature(functools.partial(base, 1, c=5)))
@functools.wraps(base)
def wrapper(*args, **kwargs):
    return base(*args, **kwargs)
print(inspect.signature(wrapper), inspect.signature(wrapper, follow_wrapped=False))
try:
    inspect.signature(42)
except TypeError as e:
    print(e)
#### bind_and_bound_arguments
import inspect
def f(a, b=2, *args, c, d=4, **kw):
    pass
sig = inspect.signature(f)
ba = sig.bind(1, 2, 3, 4, c=5, e=6)
print(ba.arguments, ba.args, ba.kwargs)
bp = sig.bind_partial(1)
bp.apply_defaults()
print(bp.arguments)
for args, kwargs in (((), {}), ((1,), {}), ((1,), {"c": 1, "a": 2})):
    try:
        sig.bind(*args, **kwargs)
        print("bound")
    except TypeError as e:
        print("TypeError")
params = [inspect.Parameter("x", inspect.Parameter.POSITIONAL_ONLY),
          inspect.Parameter("y", inspect.Parameter.KEYWORD_ONLY, default=None)]
print(inspect.Signature(params), inspect.Signature(params) == inspect.Signature(params))
#### predicates
import inspect
import json
def plain():
    pass
def gen():
    yield 1
async def coro():
    pass
async def agen():
    yield 1
class K:
    def m(self):
        pass
g = gen()
c = coro()
print([inspect.isfunction(x) for x in (plain, gen, coro, len, K, K().m)])
print([inspect.isgeneratorfunction(x) for x in (plain, gen, coro, agen)])
print([inspect.iscoroutinefunction(x) for x in (plain, gen, coro, agen)])
print([inspect.isasyncgenfunction(x) for x in (plain, gen, coro, agen)])
print(inspect.isgenerator(g), inspect.iscoroutine(c), inspect.isgenerator(c), inspect.iscoroutine(g))
print(inspect.isawaitable(c), inspect.isawaitable(g), inspect.isclass(K), inspect.isclass(K()))
print(inspect.ismethod(K().m), inspect.ismethod(K.m), inspect.ismodule(json), inspect.isbuiltin(len))
print(inspect.isroutine(plain), inspect.isroutine(len), inspect.isroutine(3))
c.close()
#### members_and_docs
import inspect
class P:
    """  Summary line.

        Indented detail.
    """
    x = 1
    def a(self):
        "method doc"
    def b(self):
        pass
print([n for n, v in inspect.getmembers(P) if not n.startswith("_")])
print([n for n, v in inspect.getmembers(P, inspect.isfunction)])
print(repr(inspect.getdoc(P)), inspect.getdoc(P.a))
print(repr(inspect.cleandoc("  a\n    b\n      c\n")))
print(inspect.unwrap(P.a) is P.a)
#### importlib_names
import importlib
import importlib.util
json = importlib.import_module("json")
print(json.loads("[1]"), importlib.import_module("os.path").join("a", "b"))
print(importlib.import_module("json") is json)
try:
    importlib.import_module(".x")
except TypeError:
    # The message names the module in words of its own.
    print("TypeError")
try:
    importlib.import_module("no_such_module_here")
except ImportError as e:
    print(type(e).__name__)
class Loader:
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        module.value = 7
spec = importlib.util.spec_from_loader("virtual_mod", Loader())
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
print(m.__name__, m.value, spec.name, spec.origin, spec.submodule_search_locations)

#### names_of_native_and_stored_modules
import math, itertools, time, errno, json, collections
for m in (math, itertools, time, errno, json, collections):
    print(m.__name__, getattr(m, '__name__'), hasattr(m, '__name__'))
