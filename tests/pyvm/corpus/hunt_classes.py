#### dataclass_post_init_and_own_init
from dataclasses import dataclass, field
@dataclass
class Inv:
    qty: int
    unit: float
    def __post_init__(self):
        self.total = self.qty * self.unit
        print('post', self.qty)
i = Inv(3, 2.5); print(i, i.total)
@dataclass
class Scaled:
    x: int
    def __init__(self, v):
        self.x = v * 2
class Sub(Scaled):
    pass
print(Scaled(2), Sub(5))
@dataclass
class Child(Inv):
    extra: int = 0
c = Child(1, 2.0, 7); print(c, c.total)
#### dataclass_options
from dataclasses import dataclass, field, fields, replace, asdict
@dataclass(order=True, frozen=True)
class Pt:
    x: int
    y: int = 0
print(sorted([Pt(2), Pt(1, 5), Pt(1, 2)]), Pt(1) < Pt(1, 1), Pt(3) >= Pt(2, 9), hash(Pt(1, 2)) == hash(Pt(1, 2)))
try:
    Pt(1) < (1, 0)
except TypeError:
    print('TypeError')
@dataclass(repr=False, eq=False)
class Plain:
    a: int
print(Plain(1) == Plain(1), repr(Plain(1)).startswith('<'))
@dataclass
class Rec:
    name: str
    secret: str = field(default='x', repr=False)
    seen: int = field(default=0, compare=False)
    total: float = field(init=False, default=0.0)
    log: list = field(init=False, default_factory=list)
    def __post_init__(self):
        self.total = len(self.name)
r = Rec('abc', 'pw'); print(r, r.total, r.log, r == Rec('abc', 'pw', 5), r == Rec('abd', 'pw'))
print([(f.name, f.init, f.repr) for f in fields(Rec)], replace(r, name='zz'), asdict(r))
for bad in [lambda: Rec('a', total=1.0), lambda: Rec(), lambda: Rec('a', 'b', 1, 2)]:
    try:
        bad()
    except TypeError:
        print('TypeError')
@dataclass(unsafe_hash=True)
class H:
    a: int
print(hash(H(1)) == hash(H(1)), H(1) == H(1))
