# Special methods of subclasses of builtin types and of standard-library classes, compared with
# the host's python3. Each block from a "#### name" line to the next is one program.

#### builtin_subclass_methods_win
class D(dict):
    def __eq__(self, o):
        print("eq called")
        return True
    def __delitem__(self, k):
        print("del", k)
        dict.__delitem__(self, k)
    def __setitem__(self, k, v):
        print("set", k)
        dict.__setitem__(self, k, v)
    def __contains__(self, k):
        print("contains", k)
        return True
d = D(a=1)
d['b'] = 2
print(d == {}, d != {}, {} == d, 'q' in d)
del d['a']
print(d)
class E(dict):
    def __lt__(self, o): return "lt"
    def __ne__(self, o): return 5
print(E() < {}, E() != {}, E(x=1) == {'x': 1})
class L(list):
    def __eq__(self, o): return True
    def __delitem__(self, i): print("ldel", i)
    def __setitem__(self, i, v): print("lset", i)
l = L([1])
print(l == [], [] == l, l != [2])
del l[0]; l[0] = 3; print(l)
class S(set):
    def __eq__(self, o): return "seq"
class T(tuple):
    def __eq__(self, o): return "teq"
class U(str):
    def __eq__(self, o): return False
print(S() == {1}, {1} == S(), T() == (1,), (1,) == T(), U("a") == "a", U("a") != "a")

#### counter_equality_and_deletion
from collections import Counter
print(Counter('aab') == Counter('aba'), Counter('ab') == Counter('a'), Counter('ab') != Counter('ba'))
print(Counter(a=1) == {'a': 1}, Counter(a=0) == Counter())
c = Counter('aab')
del c['a']
del c['zz']
print(c, 'a' in c)

#### instance_dict_reads_like_a_dict
class C:
    def __init__(self):
        self.a = 1
        self.b = 2
c = C()
d = c.__dict__
print(list(d.items()), list(d.keys()), list(d.values()), list(d), len(d), d.get("b"), d.get("z", 5))
print(d.copy(), dict(d), "a" in d.keys(), ("a", 1) in d.items(), len(d.items()))
print(d == {"a": 1, "b": 2}, d != {"a": 1}, {"b": 2, "a": 1} == d, d == C().__dict__, d == {"a": 1, "b": 3})
c.x = [1]
print(sorted(k for k, v in vars(c).items()), vars(c)["x"])
d2 = c.__dict__
garbage = [[i] for i in range(200000)]
del garbage
print(vars(c) is c.__dict__, d2 is c.__dict__, vars(c) is d2)

#### number_subclass_operators_win
import re
print(re.I | re.M, re.I | 0, repr(re.S & re.S))
class F(int):
    def __or__(self, o): return "or"
    def __ror__(self, o): return "ror"
    def __add__(self, o): return "add"
    def __iadd__(self, o): return "iadd"
    def __neg__(self): return "neg"
    def __lt__(self, o): return "lt"
    def __eq__(self, o): return "eq"
    __hash__ = int.__hash__
class G(int):
    pass
class H(float):
    def __mul__(self, o): return "mul"
    def __rmul__(self, o): return "rmul"
print(F(1) | F(2), F(1) | 2, 1 | F(2), F(1) + 1, 1 + F(1), -F(3), ~F(3))
x = F(1); x += 5; print(x)
print(F(1) < 2, 2 > F(1), F(1) == 1, 1 == F(1), F(2) <= 3)
print(G(2) + G(3), type(G(2) + G(3)).__name__, -G(2), G(1) < G(2), G(6) | 1)
print(H(2.0) * 3, 3 * H(2.0), H(2.0) + 1)
class L(list):
    def __add__(self, o): return "ladd"
print(L([1]) + [2], [2] + L([1]))

#### str_subclass_percent_operators
class S(str):
    def __mod__(self, o): return ('mod', str(self), o)
    def __rmod__(self, o): return ('rmod', str(self), o)
class T(str): pass
class R(str):
    def __rmod__(self, o): return ('R.rmod', o)
class N(str):
    def __mod__(self, o): return NotImplemented
class I(str):
    def __imod__(self, o): return 'imod'
class Q:
    def __rmod__(self, o): return 'Q.rmod'
    def __str__(self): return 'q'
class B(bytes):
    def __mod__(self, o): return ('bmod', bytes(self), o)
class L(list):
    def __rmod__(self, o): return 'L.rmod'
x = I('a')
x %= 1
cases = [
    lambda: S('k') % 3, lambda: S('%d') % 3, lambda: 'x%s' % S('a'), lambda: S('a') % S('b'),
    lambda: T('a%sb') % 5, lambda: type(T('a%sb') % 5).__name__, lambda: T('%s') % (1,),
    lambda: '%s' % R('z'), lambda: T('%s') % R('z'), lambda: '%s' % L([1]), lambda: '%s' % Q(),
    lambda: N('%d') % 5, lambda: N('a') % Q(), lambda: B(b'k') % 3, lambda: x,
]
for c in cases:
    try:
        print(repr(c()))
    except TypeError as e:
        print('TypeError', e)
y = N('a')
try:
    y %= 3
except TypeError as e:
    print('TypeError', e)
def in_loop():
    r = []
    for i in range(3):
        x = S('k')
        r.append(x % i)
        r.append('x%s' % S('t'))
        x %= 2
        r.append(x)
    return r
print(in_loop())

#### dict_getattr_idiom_and_missing
class AttrDict(dict):
    __getattr__ = dict.__getitem__
    __setattr__ = dict.__setitem__
    __delattr__ = dict.__delitem__
cfg = AttrDict(host="h", port=80)
cfg.debug = True
print(cfg.host, cfg.port, cfg.debug, cfg, hasattr(cfg, "get"))
del cfg.port
for name in ("port", "nothing"):
    try:
        getattr(cfg, name)
    except KeyError as e:
        print("KeyError", e)
try:
    cfg.missing_too
except KeyError as e:
    print("KeyError", e)
# dict.__getitem__ asks the class for __missing__, never the class's __getattr__.
class Anything(dict):
    def __getattr__(self, name):
        return lambda key: "from __getattr__"
a = Anything(k=1)
print(a["k"], a.whatever(0))
try:
    print(dict.__getitem__(a, "absent"))
except KeyError as e:
    print("KeyError", e)
class WithMissing(AttrDict):
    def __missing__(self, key):
        return key.upper()
w = WithMissing(x=1)
print(w.x, w.nope, w["also"], dict.__getitem__(w, "direct"))

#### derived_set_and_bytearray_reprs
# A class derived from set, frozenset or bytearray shows its own name around the items, also
# inside containers, in exception arguments and through the base class's __repr__.
class S(set): pass
class F(frozenset): pass
class B(bytearray): pass
class Outer:
    class Inner(set): pass
class S2(S): pass
print(repr(S({1, 2})), repr(S()), repr(F({1})), repr(F()), repr(B(b"x")), repr(B()))
print(S({1}), F(), B(b"a'\""), [S({3})], {1: F({2})}, (B(b"q"),), str(B(b"q")), Outer.Inner({7}), S2({5}))
print(f"{S({1})!r}", "%r" % (B(b"z"),), ValueError(S({1}), B(b"e")), set.__repr__(S({4})), bytearray.__repr__(B(b"w")))
print(repr({1, 2}), repr(frozenset()), repr(bytearray(b"x")), list.__repr__([S()]))
#### str_subclass_str_in_fields
class Tag(str):
    def __str__(self): return f"<{self.upper()}>"
class Plain(str): pass
t, p = Tag("b"), Plain("p")
print(f"{t}", format(t), "{}".format(t), f"{t!s}", f"{t:>4}", f"{p}", format(p), "{}|{}".format(t, p), str(t), len(f"{t}"))
#### builtin_subclass_iter_must_give_an_iterator
class L(list):
    def __iter__(self): return 5
class T(tuple):
    def __iter__(self): return [1, 2]
class Good(list):
    def __iter__(self): return iter("ab")
class M(type):
    def __iter__(cls): return None
class C(metaclass=M): pass
for f in (lambda: iter(L([1])), lambda: list(L([1])), lambda: [x for x in L()], lambda: tuple(T((1,))),
          lambda: sorted(T()), lambda: list(C), lambda: [x for x in C]):
    try: print(f())
    except TypeError as e: print("TypeError:", e)
print(list(Good([1, 2])), [x for x in Good()], sorted(Good()))
