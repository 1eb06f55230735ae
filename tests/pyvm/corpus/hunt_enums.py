#### enum_methods_properties_and_init
from enum import Enum
import functools
class C(Enum):
    R = 1
    G = 2
    @property
    def double(self): return self.value * 2
    @classmethod
    def make(cls): return cls.R
    @staticmethod
    def s(): return 5
    @functools.cached_property
    def label(self): return self.name.title()
    def describe(self): return self.name.lower()
print(list(C), C.make(), C.s(), C.G.double, C.R.describe(), len(C), C(2).double)
class Planet(Enum):
    EARTH = (5.97e24, 6.37e6)
    MARS = (6.42e23, 3.39e6)
    def __init__(self, mass, radius):
        self.mass = mass
        self.radius = radius
    @property
    def gravity(self): return round(6.673e-11 * self.mass / self.radius ** 2, 2)
print([p.name for p in Planet], Planet.MARS.value)
print(Planet.EARTH.gravity, Planet.MARS.mass)
#### enum_mixins
from enum import Enum
class P(int, Enum):
    LOW = 1
    HIGH = 2
print(P.LOW, P.HIGH + 1, P(1), int(P.HIGH), P.LOW < P.HIGH, repr(P.LOW), isinstance(P.LOW, int), P.LOW == 1)
class S(str, Enum):
    A = 'a'
print(S.A, S.A == 'a', S.A.upper(), repr(S.A), S('a'))
class C(Enum):
    R = 1
    def describe(self): return self.name.lower()
    @property
    def double(self): return self.value * 2
print(C.R.describe(), C.R.double, C.R.__class__.__name__, type(C.R) is C, hash(C.R) == hash(C.R), {C.R: 1}[C.R])
#### enum_members_stay_bound
from enum import Enum
class Color(Enum):
    RED = 1
    GREEN = 2
for action in (lambda: setattr(Color, "RED", 5), lambda: delattr(Color, "GREEN")):
    try:
        action()
        print("allowed")
    except AttributeError as e:
        print("AttributeError", e)
Color.BLUE = 3
print(Color.RED, Color.GREEN, Color.BLUE, list(Color), Color(1) is Color.RED)
del Color.BLUE
print(hasattr(Color, "BLUE"))
#### enum_aliases_name_the_first_member
from enum import Enum
class Shape(Enum):
    SQUARE = 2
    DIAMOND = 1
    CIRCLE = 3
    ALIAS_FOR_SQUARE = 2
    RHOMBUS = 1.0
print(list(Shape), len(Shape), Shape.ALIAS_FOR_SQUARE, Shape.RHOMBUS is Shape.DIAMOND, Shape(2).name)
print(Shape["ALIAS_FOR_SQUARE"] is Shape.SQUARE, [s.name for s in Shape], Shape.ALIAS_FOR_SQUARE.name)
class Mixed(Enum):
    ONE = 1
    TEXT = "one"
    PAIR = (1, "one")
    BIG = 10 ** 30
    FLOAT_ONE = 1.0
    TRUE = True
    SAME_TEXT = "o" + "ne"
    SAME_PAIR = (1, "one")
    SAME_BIG = 10 ** 30
    HALF = 0.5
    ZERO = 0
    FALSE = False
print([m.name for m in Mixed], Mixed.TRUE is Mixed.ONE, Mixed.SAME_PAIR is Mixed.PAIR, Mixed(0.0), Mixed("one"), Mixed(10 ** 30).name)
