# Dicts and sets keyed by instances of program classes and by tuples holding them: what their
# __hash__ returns, the errors of unhashable classes and bad results, and classes whose __hash__
# changes while the program runs. Each "#### name" block is run in the machine and in the host's
# python3; standard output and status must agree.

#### hash_results_and_errors
import dataclasses
class Float:
    def __hash__(self): return 1.5
class NoneHash:
    __hash__ = None
class EqOnly:
    def __eq__(self, o): return True
class MinusOne:
    def __hash__(self): return -1
class Big:
    def __hash__(self): return 2**70
class Negative:
    def __hash__(self): return -(2**40) - 3
class Flag:
    def __hash__(self): return True
class Defaulted:
    def __hash__(self, extra=3): return extra
class Plain:
    pass
class Raises:
    def __hash__(self): raise ValueError("no hash")
@dataclasses.dataclass
class Record:
    x: int = 0
@dataclasses.dataclass(frozen=True)
class Frozen:
    x: int = 0
    y: int = 0
for cls in (Float, NoneHash, EqOnly, MinusOne, Big, Negative, Flag, Defaulted, Plain, Raises, Record):
    for op in ("hash", "dict", "set", "in", "tuple"):
        o = cls()
        try:
            if op == "hash": r = hash(o) if cls is not Plain else hash(o) == hash(o)
            elif op == "dict": r = {o: 1}[o]
            elif op == "set": r = len({o, o})
            elif op == "in": r = o in {1: 2}
            else: r = (o, 1) in {(o, 1): 0}
            print(cls.__name__, op, r)
        except (TypeError, ValueError) as e:
            print(cls.__name__, op, type(e).__name__, e)
print(hash(Frozen(1, 2)) == hash((1, 2)), {Frozen(1, 2): 3}[Frozen(1, 2)])
class Recursive:
    def __hash__(self): return hash(self)
try:
    hash(Recursive())
except RecursionError:
    print("RecursionError")

#### hash_changed_while_running
class Later:
    def __init__(self, v): self.v = v
    def __hash__(self): return self.v
x = Later(5)
d = {}
for i in range(6):
    if i == 2:
        Later.__hash__ = lambda self: self.v * 2
    if i == 4:
        # The identity hash may meet the old hashes' table slots, where the same key matches
        # by identity: a fresh dict keeps the count independent of addresses.
        del Later.__hash__
        d = {}
    d[x] = i
    print(i, hash(x) if i < 4 else hash(x) == object.__hash__(x), len(d))
Later.__hash__ = None
try:
    d[x] = 9
except TypeError as e:
    print("TypeError", e)
class Base:
    def __hash__(self): return 11
class Child(Base):
    pass
print(hash(Child()), {Child(): 1}.get(Child()))
Base.__hash__ = lambda self: 12
print(hash(Child()))
class Swaps:
    def __hash__(self):
        Swaps.__hash__ = lambda self: 2
        return 1
s = Swaps()
print(hash(s), hash(s), hash(s))

#### keys_equal_by_eq
class K:
    __slots__ = ("a",)
    def __init__(self, a): self.a = a
    def __hash__(self): return self.a % 7
    def __eq__(self, o): return isinstance(o, K) and self.a == o.a
keys = [K(i) for i in range(30)]
d = {k: k.a for k in keys}
s = set(keys)
total = 0
for i in range(30):
    p = K(i)
    total += d[p] + d.get(p, 100) + (p in s) + (K(i + 30) in s)
    s.add(p)
print(total, len(d), len(s))
memo = {}
def paths(node, n):
    key = (node, n)
    if key in memo:
        return memo[key]
    r = 1 if n == 0 else sum(paths(keys[(node.a + j) % 30], n - 1) for j in (1, 2))
    memo[key] = r
    return r
print(paths(keys[0], 12), len(memo))
class Point:
    __slots__ = ("x", "y")
    def __init__(self, x, y): self.x = x; self.y = y
    def __hash__(self): return hash((self.x, self.y))
    def __eq__(self, o): return (self.x, self.y) == (o.x, o.y)
seen = {Point(i % 5, i % 3) for i in range(40)}
print(len(seen), Point(4, 2) in seen, Point(5, 2) in seen)

#### keys_equal_edges
class E:
    def __init__(self, a): self.a = a
    def __hash__(self): return self.a % 3
    def __eq__(self, o): return self.a == o.a
es = [E(i) for i in range(9)]
d = dict.fromkeys(es, 0)
for i in range(9):
    if i == 3:
        E.__eq__ = lambda self, o: self.a + 100 == o.a
    if i == 6:
        E.__eq__ = lambda self, o: [self.a] if self.a == o.a else ()
    print(i, E(i) in d, d.get(E(i), -1), es.index(E(i)) if E(i) in es else None)
class N:
    calls = 0
    def __init__(self, a): self.a = a
    def __hash__(self): return 5
    def __eq__(self, o):
        N.calls += 1
        return NotImplemented if self.a % 2 else self.a == o.a
ns = {N(i): i for i in range(4)}
print([ns.get(N(i)) for i in range(4)], N(1) in set(ns), N.calls)
class R:
    def __init__(self, a): self.a = a
    def __hash__(self): return 1
    def __eq__(self, o):
        if self.a == 2 or o.a == 2: raise ValueError(f"eq {self.a} {o.a}")
        return self.a == o.a
rs = {R(0): 0, R(1): 1}
for probe in (R(1), R(2), R(5)):
    try:
        print(rs.get(probe, "missing"), probe in set(rs))
    except ValueError as e:
        print("ValueError", e)
class Left:
    def __init__(self, a): self.a = a
    def __hash__(self): return hash(self.a)
    def __eq__(self, o): return isinstance(o, (Left, Right)) and self.a == o.a
class Right:
    def __init__(self, a): self.a = a
    def __hash__(self): return hash(self.a)
    def __eq__(self, o): return NotImplemented
mixed = {Left(1): "L1", Right(2): "R2"}
print(mixed.get(Right(1)), mixed.get(Left(2)), Right(1) in {Left(1)}, Left(2) in {Right(2)}, mixed.get(Right(2)))
class Sub(E):
    pass
print(Sub(4) in {E(4)}, E(4) in {Sub(4)}, [Sub(7)].count(E(7)))
print(E in {E, es[1]}, es[1] in {E}, Sub in {E}, es[1] in {E, Sub, es[1]}, int in {E, int})

#### keyed_method_calls
# d.get, d.setdefault, d.pop, s.add, s.discard and s.remove called in loops with instance keys:
# hashes that raise or return no int, keys whose hash changes between calls, __eq__ replaced
# while the loop runs, and classes that bind object.__hash__.
class K:
    def __init__(self, a): self.a = a
    def __hash__(self):
        if self.a == "raise": raise ValueError("hash of raise")
        if self.a == "float": return 1.5
        return self.a % 5
    def __eq__(self, o): return self.a == o.a
class Ident:
    def __init__(self, a): self.a = a
    def __eq__(self, o): return self is o
    __hash__ = object.__hash__
class Plain:
    pass
def run(keys, label):
    d, s, out = {}, set(), []
    for i, k in enumerate(keys):
        try:
            out.append(d.setdefault(k, i))
            out.append(d.get(k))
            out.append(d.get(k, -1))
            s.add(k)
            s.discard(k)
            s.add(k)
            if i % 3 == 0:
                out.append(d.pop(k))
                out.append(d.pop(k, "gone"))
                s.remove(k)
        except (TypeError, ValueError, KeyError) as e:
            out.append(f"{type(e).__name__}: {e}")
    print(label, out, len(d), len(s))
    return d, s
def main():
    ks = [K(i) for i in range(12)]
    run(ks + [K(3), K("raise"), K("float"), K(7)], "K")
    d, s = run([K(i) for i in range(8)], "again")
    moved = K(2)
    d[moved] = "two"
    s.add(moved)
    moved.a = 4
    print(d.get(moved), moved in s, d.pop(moved, "lost"), s.discard(moved), len(s))
    try:
        s.remove(moved)
    except KeyError as e:
        print("KeyError", type(e.args[0]).__name__)
    idents = [Ident(i) for i in range(6)]
    run(idents + idents[:2], "Ident")
    run([Plain() for _ in range(5)], "Plain")
    probes = [K(i) for i in range(10)]
    table = {K(i): i for i in range(10)}
    seen = set(table)
    got = []
    for i, p in enumerate(probes):
        if i == 4:
            K.__eq__ = lambda self, o: self.a + 1 == o.a
        if i == 7:
            del K.__eq__
        got.append((table.get(p, "no"), table.setdefault(p, "new") == "new", p in seen))
        seen.discard(p)
    print(got, len(table), len(seen))
    K.__hash__ = lambda self: "text"
    for call in (lambda: table.get(K(1)), lambda: seen.add(K(1)), lambda: table.pop(K(1))):
        try:
            call()
        except TypeError as e:
            print("TypeError", e)
main()
