#### float_of_big_ints
for n in [10**30, 2**64+1, 2**53+1, 3**70, -(10**25)+7, 2**1023*3//2, 10**20+1]:
    print(float(n), n / 1, n * 1.0, n + 0.0)
print(sum([10**30, 0.5]), f"{10**30:.3e}", "%e" % 10**30)
#### unary_complex
z = 1+2j
print(-z, +z, -(0j), +(-1.5j))
class C(complex): pass
print(-C(1, 1))
#### str_and_bytes_operand_errors
for f in [lambda: 'ab' + 3, lambda: b'ab' + 'c', lambda: 'ab' * 2.0, lambda: b'x' * 2.5,
          lambda: bytearray(b'a') + 'c', lambda: 'a' * 'b', lambda: 2.0 * 'ab', lambda: b'a' + 1]:
    try:
        f()
    except TypeError as e:
        print(e)
s = 'ab'
try:
    s += 3
except TypeError as e:
    print(e)
#### docstrings
def f():
    "Say hi."
    return 1
def g():
    x = "not a doc"
def h(): pass
class K:
    def m(self):
        """Method doc."""
print(f.__doc__, g.__doc__, h.__doc__, K.m.__doc__, K().m.__doc__)
#### dataclass_fields
import dataclasses
@dataclasses.dataclass
class P:
    x: int
    y: str = "a"
    z: list = dataclasses.field(default_factory=list)
print([(f.name, f.default) for f in dataclasses.fields(P)][1:2])
print([f.name for f in dataclasses.fields(P(1))])
try:
    dataclasses.fields(1)
except TypeError as e:
    print(e)
#### deque_multiply
from collections import deque
d = deque('xy')
print(d * 2, 2 * d, d * 0, d * -1)
d *= 3
print(d)
m = deque([1, 2, 3], maxlen=4)
print(m * 2)
try:
    d * 2.0
except TypeError as e:
    print(e)
#### split_with_maxsplit_keeps_the_rest
for s in ['k  v\tw \n', '  a b  c  ', 'a', '', '   ', 'a\u3000b\u3000 c ']:
    print(s.split(None, 1), s.split(maxsplit=0), s.split(None, 2), s.rsplit(None, 1))
#### range_repr
for r in [range(5), range(0, 5), range(1, 5), range(0, 10, 2), range(-3), range(5, 0, -1)]:
    print(repr(r), eval(repr(r)) == r)
