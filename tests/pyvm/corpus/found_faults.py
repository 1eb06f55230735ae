#### complex_equality
z = 1+2j
print((1+2j) == (1+2j), 2j == 2j, complex(1, 2) == complex(1, 2), (1+2j) != (1+2j), 2j != 3j)
print(1+2j in [1+2j], [1+2j].index(1+2j), {1+2j: 'a'}[1+2j], (1, 2j) == (1, 2j))
print(2 == 2+0j, 2.5 == 2.5+0j, 2+0j == 2, 2**53 + 1 == complex(2**53 + 1), True == 1+0j, 1+1j == 1)
print(float('nan') + 0j == float('nan') + 0j, complex(0, -0.0) == 0j)
for f in [lambda: 1j < 2j, lambda: 1j <= 1, lambda: 2 > 1j, lambda: 1j >= 1.5]:
    try:
        f()
    except TypeError as e:
        print(e)
class C(complex):
    def __eq__(self, other):
        return 'custom'
print(C(1) == 1, 1 == C(1))

#### char_format_of_huge_ints
for v in (10**30, -10**30, 2**63, 2**63 - 1, -2**63, 0x110000, -1, 0x41):
    for f in (lambda: format(v, 'c'), lambda: '{:>3c}'.format(v), lambda: '%c' % v):
        try:
            print(repr(f()))
        except (OverflowError, ValueError) as e:
            print(type(e).__name__, e)

#### adders_take_items_as_they_come
import collections
def grow(r, n=3):
    for _ in range(n):
        yield len(r)
class Items:
    def __init__(self, r): self.r = r
    def __iter__(self):
        for _ in range(3):
            yield len(self.r)
class L(list): pass
acc = [0]; acc.extend(grow(acc)); print(acc)
acc = [0]; acc += grow(acc); print(acc)
acc = [0]; list.extend(acc, grow(acc)); print(acc)
acc = [0]; f = acc.extend; f(grow(acc)); print(acc)
acc = L([0]); acc.extend(grow(acc)); print(acc)
acc = [0]; acc.extend(Items(acc)); print(acc)
acc = [0]; acc.extend(iter(lambda: len(acc), 3)); print(acc)
s = {0}; s.update(grow(s)); print(sorted(s))
s = {0}; s.update(grow(s, 2), (len(s) + 10 for _ in range(2))); print(sorted(s))
s = {0}; g = s.update; g(grow(s)); print(sorted(s))
d = {0: 0}; d.update((len(d), 1) for _ in range(3)); print(d)
d = {}; d.update(((len(d), 1) for _ in range(3)), a=5); print(d)
d = {}; u = d.update; u((len(d), 1) for _ in range(3)); print(d)
b = bytearray(b'a'); b.extend(len(b) for _ in range(3)); print(b)

#### adders_keep_items_before_a_failure
def fails(*items):
    yield from items
    raise ValueError('stop')
def iadd(r):
    r += fails(1, 2)
for make, add in ((list, lambda r: r.extend(fails(1, 2))), (list, iadd),
                  (set, lambda r: r.update(fails(1, 2))), (dict, lambda r: r.update(fails((1, 2), (3, 4)))),
                  (bytearray, lambda r: r.extend(fails(1, 2)))):
    r = make()
    try:
        add(r)
    except ValueError as e:
        print(make.__name__, e, r)
d = {}
try:
    d.update(x for x in [(1, 2), (3, 4, 5)])
except ValueError:
    print('ValueError', d)
s = set()
try:
    s.update(x for x in [1, [], 2])
except TypeError:
    print('TypeError', s)

#### str_of_builtin_subclasses_uses_their_str
class S(str):
    def __str__(self): return 'strS'
class I(int):
    def __str__(self): return 'strI'
class L(list):
    def __str__(self): return 'strL'
class F(float):
    def __str__(self): return 'strF'
class D(dict):
    def __str__(self): return 'strD'
class T(tuple):
    def __repr__(self): return 'reprT'
class P(str): pass
class Q(int): pass
for v in (S('ab'), I(3), L([1]), F(1.5), D(a=1), T((1,)), P('pp'), Q(4)):
    print(str(v), f'{v!s}', f'{v!r}', '%s' % (v,), v, '{!s}'.format(v), repr(v), [v])
import enum
class St(str, enum.Enum):
    Y = 'y'
print(str(St.Y), f'{St.Y!s}')

#### dict_of_generator_checks_each_pair_as_it_comes
def bad(n):
    for i in range(n):
        yield i
    raise KeyError('k')
for make in (lambda: dict(bad(3)), lambda: dict(x for x in ['ab', (1, 2), 'abc']), lambda: dict((k, k) for k in bad(2))):
    try:
        print(make())
    except (KeyError, TypeError, ValueError) as e:
        print(type(e).__name__, e)
print(dict((i, i * i) for i in range(4)), dict(zip((c for c in 'ab'), range(2))))
print([].append.__name__, ''.join.__name__, {}.get.__name__)

#### truth_of_builtin_subclasses
class I(int): pass
class L(list): pass
class S(str): pass
class D(dict): pass
class F(float): pass
class T(tuple): pass
class B(int):
    def __bool__(self): return False
class Z(list):
    def __len__(self): return 0
vals = (I(0), I(2), L(), L([1]), S(""), S("a"), D(), D(a=1), F(0.0), F(1.0), T(), T((1,)), B(3), Z([1]))
for v in vals:
    print(bool(v), not v, "y" if v else "n", v and 1, v or 2, any([v]), all([v]), list(filter(None, [v])), [x for x in [v] if x], end="; ")
    while v:
        print("w", end="")
        break
    print()
import itertools, operator
print(list(itertools.filterfalse(None, vals)), [operator.truth(v) for v in vals], [operator.not_(v) for v in vals])

#### str_subclass_contains
class S(str):
    def __contains__(self, x): return x == 1
class P(str): pass
print(1 in S("ab"), "a" in S("ab"), "a" in P("ab"), "z" in P("ab"), "a" not in S("a"), [1 in s for s in (S("x"), S(""))])
try:
    1 in P("ab")
except TypeError as e:
    print(e)

#### int_subclass_index_is_its_value
class I(int):
    def __index__(self): return 1
class J(int): pass
class K:
    def __index__(self): return 2
a = [10, 20, 30]
for k in (I(0), J(2), K(), J(-1), I(2)):
    print(a[k], "abc"[k], (1, 2, 3)[k], b"xyz"[k], range(5)[k])
try:
    a[I(5)]
except IndexError as e:
    print(e)

#### reflected_method_of_a_subclass_comes_first
class A:
    def __init__(self, v): self.v = v
    def __add__(self, o): return ("A.add", self.v, getattr(o, "v", o))
    def __radd__(self, o): return ("A.radd", self.v)
    def __sub__(self, o): return NotImplemented
    def __mul__(self, o): return ("A.mul",)
class B(A):
    def __radd__(self, o): return ("B.radd", self.v)
    def __rsub__(self, o): return ("B.rsub",)
class C(A):
    pass
class D(B):
    def __radd__(self, o): return NotImplemented
class E(A):
    __radd__ = A.__radd__
a, b, c, d = A(1), B(2), C(3), D(4)
print(a + b, b + a, a + c, a + d, a - b, a * b, b + b, a + E(5))
x = a
x += b
print(x)
try:
    print(c - a)
except TypeError as e:
    print(e)
class N(int):
    def __radd__(self, o): return "N.radd"
print(1 + N(2), N(2) + 1)

#### plain_class_methods_beside_a_builtin_subclass
class Count(int): pass
class L(list): pass
class S(str): pass
class A:
    def __add__(self, o): return ("A.add", o)
    def __iadd__(self, o): return ("A.iadd", o)
class B:
    def __radd__(self, o): return ("B.radd", o)
class N: pass
for f in [lambda: A() + Count(4), lambda: Count(4) + B(), lambda: S("x") + B(), lambda: A() + L([1]),
          lambda: L([1]) + B(), lambda: 1 + Count(2), lambda: Count(2) + 1, lambda: N() + Count(1),
          lambda: Count(1) + N(), lambda: L([1]) + N()]:
    try:
        print(f())
    except TypeError as e:
        print(e)
x = A()
x += Count(3)
print(x)

#### reflected_method_not_asked_for_operands_of_one_type
class V:
    def __sub__(self, o): return NotImplemented
    def __rsub__(self, o): return "V.rsub"
    def __isub__(self, o): return NotImplemented
    def __mul__(self, o): return NotImplemented
class W(V): pass
class U:
    def __rmul__(self, o): return "U.rmul"
for f in [lambda: V() - V(), lambda: W() - W(), lambda: V() - W(), lambda: W() - V(), lambda: V() * V(),
          lambda: V() * U(), lambda: 1 - V()]:
    try:
        print(f())
    except TypeError as e:
        print(e)
x = V()
try:
    x -= V()
except TypeError as e:
    print(e)

#### format_builtin_judges_format_codes_holding_braces
from decimal import Decimal
class Own:
    def __format__(self, code):
        return '<' + code + '>'
for v in [1.5, 3, 10**30, 'ab', 2j, Decimal('1.5'), True, None, Own()]:
    row = []
    for code in ['{', '}', '{}', '>{', '10{', '{>10', '}}', 'x{', '{:{}}']:
        try:
            row.append(repr(format(v, code)))
        except (ValueError, TypeError) as e:
            row.append(type(e).__name__ + ': ' + str(e))
    print(type(v).__name__, row)

#### reflected_methods_of_number_subclasses
# N: __op__ answers NotImplemented; R: only __rop__; NR: both; F: __op__ answers.
def make(base, mode, op, tag):
    ns = {}
    if 'N' in mode:
        ns['__%s__' % op] = lambda s, o: NotImplemented
    if 'R' in mode:
        ns['__r%s__' % op] = lambda s, o, t=tag: 'r' + t
    if 'F' in mode:
        ns['__%s__' % op] = lambda s, o, t=tag: 'f' + t
    return type(tag, (base,), ns)
def show(f, a, b):
    try:
        r = f(a, b)
        return r if isinstance(r, str) else type(r).__name__ + ':' + repr(r)
    except TypeError as e:
        return str(e)
OPS = {'add': lambda a, b: a + b, 'sub': lambda a, b: a - b, 'mul': lambda a, b: a * b,
       'pow': lambda a, b: a ** b}
for base, x, y in [(int, 5, 3), (float, 2.5, 1.5), (complex, 1j, 2+1j)]:
    for op, f in OPS.items():
        for m1 in ['N', 'NR', 'R', 'F']:
            I = make(base, m1, op, 'I')
            class S(I):
                pass
            row = [show(f, I(x), I(y)), show(f, I(x), y), show(f, x, I(y)), show(f, I(x), S(y)), show(f, S(x), I(y)),
                   show(f, I(x), 2), show(f, 2.5, I(y))]
            row += [show(f, I(x), make(base, m2, op, 'J')(y)) for m2 in ['R', 'NR', 'N']]
            print(base.__name__, op, m1, row)
class K(int):
    def __sub__(self, o): return NotImplemented
    def __rsub__(self, o): return 'K.rsub'
k = K(4)
try:
    k -= K(1)
except TypeError as e:
    print(e)
print(K(4) - True, True - K(4), pow(K(2), 3), divmod(K(7), 2))

#### reflected_methods_of_sequence_subclasses
def make(base, mode, op, tag):
    ns = {}
    if 'N' in mode:
        ns['__%s__' % op] = lambda s, o: NotImplemented
    if 'R' in mode:
        ns['__r%s__' % op] = lambda s, o, t=tag: 'r' + t
    return type(tag, (base,), ns)
def show(f, a, b):
    try:
        r = f(a, b)
        return r if isinstance(r, str) and r[:1] in 'r' else type(r).__name__ + ':' + repr(r)
    except TypeError as e:
        return str(e)
for base, x, y in [(str, 'ab', 'cd'), (tuple, (1,), (2,)), (list, [1], [2]), (bytes, b'a', b'b')]:
    for op, f in [('add', lambda a, b: a + b), ('sub', lambda a, b: a - b)]:
        for m1 in ['N', 'NR', 'R']:
            I = make(base, m1, op, 'I')
            class S(I):
                pass
            row = [show(f, I(x), I(y)), show(f, I(x), y), show(f, x, I(y)), show(f, I(x), S(y)), show(f, S(x), I(y))]
            row += [show(f, I(x), make(base, m2, op, 'J')(y)) for m2 in ['R', 'NR', 'N']]
            print(base.__name__, op, m1, row)
    for m1 in ['N', 'NR', 'R']:
        I = make(base, m1, 'mul', 'I')
        print(base.__name__, 'mul', m1, [show(lambda a, b: a * b, I(x), 2), show(lambda a, b: a * b, 2, I(x)),
                                         show(lambda a, b: a * b, I(x), make(base, 'R', 'mul', 'J')(y))])

#### str_repeated_by_int_subclass_count
class I(int): pass
class S(str): pass
print(I(3) * 'ab', 'ab' * I(3), S('x') * I(2), repr(I(-1) * 'ab'), type(I(2) * S('q')).__name__, 'a' * I(0) == '')

#### bytes_subclass_joins_and_repeats
class B(bytes): pass
print(B(b'a') + b'b', b'a' + B(b'b'), B(b'a') + B(b'b'), B(b'a') * 2, 2 * B(b'a'), B(b'ab') + bytearray(b'c'))

#### item_slots_called_directly_refuse_bad_keys
class Grid:
    def __init__(self):
        self.cells = [0, 1]
    def __setitem__(self, k, v):
        self.cells.__setitem__(k, v)
def attempt(f):
    try:
        print(f())
    except Exception as e:
        print(type(e).__name__, e)
for seq in ([1, 2], bytearray(b'ab')):
    for k in ('bad', 1.5, 2**70, 1):
        attempt(lambda: seq.__setitem__(k, 0))
        attempt(lambda: seq.__delitem__(k))
    print(seq)
for k in ('bad', 1.5, 2**70, 1):
    attempt(lambda: b'ab'.__getitem__(k))
    attempt(lambda: bytearray(b'ab').__getitem__(k))
    attempt(lambda: [1, 2].__getitem__(k) if k != 2**70 else 0)
g = Grid()
for k in ('bad', 0):
    try:
        g[k] = 7
    except TypeError as e:
        print(e)
print(g.cells)

#### stop_iteration_replaced_keeps_its_cause
def raises_stop():
    yield 1
    raise StopIteration("x")
def next_of_empty():
    yield 1
    next(iter([]))
async def coroutine_stop():
    raise StopIteration("y")
for make in (lambda: list(raises_stop()), lambda: list(next_of_empty()), lambda: coroutine_stop().send(None)):
    try:
        make()
    except RuntimeError as e:
        print(repr(e), repr(e.__cause__), repr(e.__context__), e.__suppress_context__, e.__cause__ is e.__context__)

#### len_answers_are_plain_ints
class Yes:
    def __len__(self): return True
class No:
    def __len__(self): return False
class Four(int):
    pass
class Sized:
    def __len__(self): return Four(4)
def lengths():
    return [len(Yes()), len(No()), len(Sized())]
for _ in range(3):
    got = lengths()
    print(got, [type(n).__name__ for n in got], len(Yes()) + 1, repr(len(No())))

#### contains_answering_not_implemented_counts_by_its_truth
import warnings
warnings.simplefilter("ignore")
class Declines:
    def __contains__(self, x):
        return NotImplemented
    def __iter__(self):
        return iter([1])
def tests():
    d = Declines()
    return [5 in d, 1 in d, 5 not in d, 1 not in d]
for _ in range(3):
    print(tests())

#### print_writes_each_piece_as_it_is_made
import sys
class Loud:
    def __str__(self):
        print("inside", end="|")
        return "L"
class Fails:
    def __str__(self):
        raise ValueError("no")
class S(str):
    def __str__(self):
        return "sub"
print(1, Loud(), "x", sep=", ", end="!\n")
try:
    print("before", Fails(), "after")
except ValueError as e:
    print("\nerr", e)
print(S("plain"), "é" * 3, None, sep="")
print(sys.stdout.write(S("xy")), sys.stdout.write("héllo\n"))
