#### reversed_builtin_subclasses
from collections import Counter, OrderedDict
class L(list): pass
class T(tuple): pass
class D(dict): pass
class S(str): pass
print(list(reversed(L([1, 2, 3]))), list(reversed(T((1, 2)))), list(reversed(D(a=1, b=2))), list(reversed(S('ab'))))
print(list(reversed(Counter('aab'))), list(reversed(OrderedDict(x=1, y=2))))
class Seq:
    def __len__(self): return 3
    def __getitem__(self, i): return i * 10
print(list(reversed(Seq())))
try: reversed(object())
except TypeError as e: print(e)
class N: pass
try: reversed(N())
except TypeError as e: print(e)
