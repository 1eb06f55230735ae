#### special_methods_from_the_metaclass
class M(type):
    def __len__(cls): return 3
    def __iter__(cls): return iter([1, 2, 3])
    def __getitem__(cls, k): return k * 2
    def __contains__(cls, x): return x == 5
    def __repr__(cls): return f"<M {cls.__name__}>"
    def __str__(cls): return f"str-{cls.__name__}"
    def __bool__(cls): return False
    def __or__(cls, other): return ('or', cls.__name__, other)
    def __ror__(cls, other): return ('ror', cls.__name__, other)
    def __neg__(cls): return 'neg'
    def __format__(cls, spec): return 'fmt' + spec
    def __lt__(cls, o): return cls.__name__ < o.__name__
class A(metaclass=M): pass
class B(metaclass=M): pass
class C(A): pass
print(len(A), list(A), A[4], 5 in A, 4 in A, repr(A), str(A), bool(A), not A, "y" if A else "n")
print(A | 1, 1 | A, -A, f"{A:xy}", format(B), "%s|%r" % (A, A), [A, C], sorted([C, B, A]))
print(tuple(C), max(A), dict.fromkeys(A), [x * 10 for x in A], ", ".join(map(str, B)))
a, b, c = A
print(a, b, c, len(C), C[1])
# A class without a metaclass of its own keeps the builtin answers.
class Plain: pass
try: len(Plain)
except TypeError as e: print(e)
try: iter(Plain)
except TypeError as e: print(e)
print(bool(Plain), str(Plain), Plain == Plain)
#### metaclass_equality_and_hash
class M(type):
    def __eq__(cls, o): return getattr(o, 'tag', None) == cls.tag
    def __hash__(cls): return hash(cls.tag)
class A(metaclass=M): tag = 1
class B(metaclass=M): tag = 1
class C(metaclass=M): tag = 2
print(A == B, A != B, A == C, A != C, hash(A) == hash(1), len({A, B, C}), {A: 'a'}[B], A in [C, B])
class N(type):
    def __eq__(cls, o): return cls is o
class D(metaclass=N): pass
try: hash(D)
except TypeError as e: print(e)
try: {D: 1}
except TypeError as e: print(e)
#### metaclass_collects_fields
class Field:
    def __init__(self, kind, default=None): self.kind, self.default = kind, default
    def __set_name__(self, owner, name): self.name = name
    def __get__(self, obj, owner):
        return self if obj is None else obj.__dict__.get(self.name, self.default)
    def __set__(self, obj, value):
        if not isinstance(value, self.kind):
            raise TypeError(f"{self.name}: expected {self.kind.__name__}, got {type(value).__name__}")
        obj.__dict__[self.name] = value
class ModelMeta(type):
    def __new__(mcls, name, bases, ns):
        fields = {}
        for b in bases: fields.update(getattr(b, '_fields', {}))
        fields.update({k: v for k, v in ns.items() if isinstance(v, Field)})
        ns['_fields'] = fields
        return super().__new__(mcls, name, bases, ns)
    def __iter__(cls): return iter(cls._fields)
    def __len__(cls): return len(cls._fields)
    def __contains__(cls, name): return name in cls._fields
    def __getitem__(cls, name): return cls._fields[name]
class Model(metaclass=ModelMeta):
    def __init__(self, **kw):
        for k, v in kw.items(): setattr(self, k, v)
    def __repr__(self):
        return f"{type(self).__name__}(" + ", ".join(f"{k}={getattr(self, k)!r}" for k in type(self)) + ")"
class User(Model):
    name = Field(str, "")
    age = Field(int, 0)
class Admin(User):
    level = Field(int, 1)
print(User(name="bob", age=3), Admin(level=2), len(User), list(Admin), 'age' in Admin, 'x' in User, Admin['level'].kind.__name__)
try: User(age="x")
except TypeError as e: print(e)
#### metaclass_attribute_hooks
class M(type):
    def __setattr__(cls, name, value):
        print("set", cls.__name__, name, value)
        super().__setattr__(name, value)
    def __delattr__(cls, name):
        print("del", cls.__name__, name)
        super().__delattr__(name)
class A(metaclass=M): pass
A.z = 5
print(A.z)
del A.z
print(hasattr(A, 'z'))
setattr(A, 'w', 1)
print(A.w, A().w)
#### metaclass_in_loops
class M(type):
    def __len__(cls): return 2
    def __contains__(cls, x): return x % 2 == 0
    def __getitem__(cls, k): return k + 1
    def __eq__(cls, o): return isinstance(o, int)
    def __hash__(cls): return 3
    def __call__(cls, x): return x * 3
    def __add__(cls, o): return o + 100
class A(metaclass=M): pass
class P: pass
t = 0
for i in range(50):
    t += len(A) + (i in A) + A[i] + (A == i) + A(i) + (A + i)
    t += (P == P) + bool(P)
print(t)
a = A
print([a[j] for j in range(3)], [j in a for j in range(4)], sum(len(a) for _ in range(3)))
#### abstract_metaclass_with_special_methods
from abc import ABCMeta, abstractmethod, ABC
class CountingMeta(ABCMeta):
    def __len__(cls): return len(cls.__abstractmethods__)
    def __repr__(cls): return f"<abstract {cls.__name__}>"
class Iface(metaclass=CountingMeta):
    @abstractmethod
    def a(self): ...
    @abstractmethod
    def b(self): ...
class Half(Iface):
    def a(self): return 1
class Full(Half):
    def b(self): return 2
print(len(Iface), len(Half), len(Full), Iface, [Half], isinstance(Full(), Iface))
try: Half()
except TypeError as e: print("TE")
Iface.register(int)
print(isinstance(3, Iface), issubclass(bool, Iface), hash(Full) == hash(Full), Full == Full, {Full: 1}[Full], str(Full))
class E(ABC): pass
print(bool(E), E == E, str(E)[:8], hash(E) == hash(E))
#### metaclass_methods_seen_from_the_class
class M(type):
    @property
    def info(cls): return "meta-prop " + cls.__name__
    @classmethod
    def made_by(mcls): return mcls.__name__
    @staticmethod
    def st(): return "st"
    def plain(cls): return "plain " + cls.__name__
class C(metaclass=M): pass
class D(C): pass
print(C.info, C.made_by(), D.made_by(), C.st(), M.made_by(), C.plain(), D.plain())
f = D.made_by
print(f(), f.__self__.__name__)
try: C().info
except AttributeError as e: print("AttributeError:", e)
try: C().made_by()
except AttributeError as e: print("AttributeError:", e)
