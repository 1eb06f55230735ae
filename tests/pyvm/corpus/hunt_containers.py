#### reversed_builtin_subclasses
from collections import Counter
class L(list): pass
class T(tuple): pass
class D(dict): pass
class S(str): pass
print(list(reversed(L([1, 2, 3]))), list(reversed(T((1, 2)))), list(reversed(D(a=1, b=2))), list(reversed(S('ab'))))
print(list(reversed(Counter('aab'))))
class Seq:
    def __len__(self): return 3
    def __getitem__(self, i): return i * 10
print(list(reversed(Seq())))
try: reversed(object())
except TypeError as e: print(e)
class N: pass
try: reversed(N())
except TypeError as e: print(e)
#### super_contains_in_container_subclasses
class CI(dict):
    def __contains__(self, k): return super().__contains__(k.lower())
    def __getitem__(self, k): return super().__getitem__(k.lower())
    def __setitem__(self, k, v): super().__setitem__(k.lower(), v)
d = CI(); d['Key'] = 1; print('KEY' in d, 'x' in d, d['kEy'], dict(d))
class S(set):
    def __contains__(self, k): return super().__contains__(k * 2)
class L(list):
    def __contains__(self, x): return super().__contains__(x) or x == 'any'
class T(tuple):
    def __contains__(self, x): return super().__contains__(-x)
print(2 in S([4]), 3 in S([4]), 1 in L([1]), 'any' in L([]), 5 in L([]), 1 in T((-1,)), 1 in T((1,)))
print(list.__contains__([1, 2], 2), dict.__contains__({'a': 1}, 'a'), set.__contains__({3}, 4), tuple.__contains__((1,), 1), frozenset.__contains__(frozenset([1]), 1))
#### super_eq_and_hash_in_container_subclasses
class D(dict):
    def __eq__(self, o): return super().__eq__(o)
    __hash__ = None
d = D(a=1)
print(d == {'a': 1}, d == {'a': 2}, d != {'a': 1}, d == D(a=1), d == 0, {'a': 1} == d)
class L(list):
    def __eq__(self, o): return super().__eq__(o)
    def __ne__(self, o): return super().__ne__(o)
print(L([1]) == [1], L([1]) != [1], L([1]) == (1,), [1] == L([1]), L() == L())
class S(set):
    def __eq__(self, o): print('S.eq'); return super().__eq__(o)
    __hash__ = None
print(S({1}) == {1}, S({1}) == frozenset({1}), S() == S({2}))
class T(tuple):
    def __eq__(self, o): return super().__eq__(o)
    def __hash__(self): return super().__hash__()
print(T((1, 2)) == (1, 2), hash(T((1, 2))) == hash((1, 2)), dict.__eq__({'x': 1}, {'x': 1}), list.__eq__([1], [1]))
#### super_repr_in_container_subclasses
class St(set):
    def __repr__(self): return 'St' + super().__repr__()
class Fz(frozenset):
    def __repr__(self): return '<' + super().__repr__() + '>'
class T(tuple):
    def __repr__(self): return 'T' + super().__repr__()
class L(list):
    def __repr__(self): return 'L' + super().__repr__()
class D(dict):
    def __repr__(self): return 'D' + super().__repr__()
print(St({1}), St(), Fz([2]), Fz(), T((1, 2)), T(), L([1, [2]]), D(a=L([3])), [T((1,))], {'k': St({5})})
print(set.__repr__({1}), tuple.__repr__((1,)), list.__repr__([]), dict.__repr__({}))
