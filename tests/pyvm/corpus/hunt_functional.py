#### singledispatchmethod_on_instances
import functools
class Vec:
    def __init__(self, *c): self.c = c
    @functools.singledispatchmethod
    def mul(self, other): return 'unsupported ' + type(other).__name__
    @mul.register(int)
    def _(self, other): return Vec(*(x * other for x in self.c))
    @mul.register(list)
    def _(self, other): return [x * y for x, y in zip(self.c, other)]
v = Vec(1, 2); print(v.mul(3).c, v.mul([5, 6]), v.mul('s'))
