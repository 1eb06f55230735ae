# Programs on names left unbound and on calls with the wrong number of arguments: reading a
# deleted local, a free variable not yet assigned, the name of an except clause after its
# handler, and builtin constructors called with too many or too few arguments. Each "#### name"
# block is run in the machine and in the host's python3; standard output and status must agree.

#### unbound_local_after_del
def plain():
    x = 1
    del x
    return x
def gen():
    x = 1
    del x
    yield x
def never(flag):
    if flag:
        y = 1
    return y
for f in (plain, lambda: next(gen()), lambda: never(False)):
    try:
        f()
    except UnboundLocalError as e:
        print(type(e).__name__, e)
try:
    plain()
except NameError as e:
    print('as NameError:', isinstance(e, UnboundLocalError), e)
print(never(True))

#### unbound_local_uncaught
def f():
    x = 1
    del x
    return x
print('before')
f()
print('not reached')

#### free_variable_before_assignment
def outer():
    def inner():
        return y
    try:
        inner()
    except NameError as e:
        print(type(e).__name__, e)
    y = 2
    return inner()
print(outer())

#### except_name_unbound_after_handler
def normal():
    try:
        1 / 0
    except ZeroDivisionError as e:
        print('in handler', type(e).__name__)
    return e
def deleted_inside():
    try:
        raise KeyError('k')
    except KeyError as e:
        del e
    try:
        return e
    except UnboundLocalError as err:
        return str(err)
def returns_from_handler():
    try:
        raise ValueError('v')
    except ValueError as e:
        return repr(e)
for f in (normal, deleted_inside, returns_from_handler):
    try:
        print(f())
    except UnboundLocalError as err:
        print('unbound:', err)
def in_loop():
    out = []
    for i in range(3):
        try:
            raise IndexError(i)
        except IndexError as e:
            if i == 0:
                continue
            if i == 2:
                break
            out.append(str(e))
        finally:
            out.append('f')
    try:
        e
    except NameError as err:
        out.append(type(err).__name__)
    return out
print(in_loop())
e = 'kept?'
try:
    raise OSError('o')
except OSError as e:
    pass
print('e' in globals())
class C:
    try:
        raise TypeError
    except TypeError as caught:
        seen = True
print(hasattr(C, 'caught'), C.seen)
def gen():
    try:
        raise RuntimeError('r')
    except RuntimeError as e:
        yield str(e)
    yield 'e' in locals()
print(list(gen()))

#### constructor_argument_counts
import sys
cases = [(int, 3), (float, 2), (str, 4), (bytes, 4), (bytearray, 4), (list, 2), (tuple, 2),
         (set, 2), (frozenset, 2), (bool, 2), (dict, 2), (object, 1), (type(None), 1),
         (type(...), 1), (type(NotImplemented), 1), (property, 5), (staticmethod, 0),
         (staticmethod, 2), (classmethod, 2), (type(sys), 0), (type(sys), 3),
         (range, 0), (range, 4), (slice, 0), (slice, 4), (complex, 3)]
for t, n in cases:
    try:
        t(*range(1, n + 1))
        print(t.__name__, 'no error')
    except TypeError as e:
        print(t.__name__, e)
try:
    str(1, 2, 3, 4)
except Exception as e:
    print(type(e).__name__, e)

#### builtin_function_argument_counts
import builtins
cases = [('chr', 0), ('ord', 2), ('bin', 0), ('oct', 2), ('hex', 2), ('pow', 1), ('pow', 4),
         ('divmod', 1), ('len', 0), ('len', 2), ('sorted', 0), ('sum', 0), ('sum', 3), ('any', 0),
         ('all', 2), ('enumerate', 0), ('enumerate', 3), ('iter', 0), ('iter', 3), ('dir', 2),
         ('super', 3), ('vars', 2), ('repr', 0), ('hash', 2), ('isinstance', 1), ('issubclass', 3),
         ('abs', 0), ('callable', 2), ('globals', 1), ('locals', 1), ('input', 2), ('eval', 0),
         ('eval', 4), ('exec', 0), ('exec', 4)]
for name, n in cases:
    try:
        getattr(builtins, name)(*[[1]] * n)
        print(name, 'no error')
    except TypeError as e:
        print(name, e)
try:
    type('x', ())
except TypeError as e:
    print(e)

#### dataclass_argument_counts
from dataclasses import dataclass
@dataclass
class D:
    x: int
    y: int = 2
for args, kwargs in [((), {}), ((1,), {'z': 3}), ((1,), {'x': 1}), ((1, 2, 3), {})]:
    try:
        D(*args, **kwargs)
    except TypeError as e:
        print(e)
@dataclass
class P:
    a: int
print(P(1))
try:
    P(1, 2)
except TypeError as e:
    print(e)

#### except_name_unbound_when_handler_raises
def inner_raises():
    try:
        try:
            1 / 0
        except ZeroDivisionError as e:
            raise ValueError('from handler')
    except ValueError as err:
        print('caught', err)
    try:
        return e
    except UnboundLocalError:
        return 'e unbound'
print(inner_raises())
def callee_raises():
    def boom():
        raise KeyError('k')
    try:
        try:
            raise OSError('o')
        except OSError as e:
            boom()
    except KeyError:
        pass
    return 'e' in locals()
print(callee_raises())
def caught_inside_body():
    try:
        raise OSError('outer')
    except OSError as e:
        try:
            raise KeyError('inner')
        except KeyError:
            pass
        print('still bound:', e)
    return 'e' in locals()
print(caught_inside_body())
def with_finally():
    try:
        try:
            raise OSError('o')
        except OSError as e:
            raise KeyError('k')
        finally:
            print('finally sees e:', 'e' in locals())
    except KeyError:
        pass
    return 'e' in locals()
print(with_finally())
try:
    try:
        raise OSError('module')
    except OSError as gone:
        raise KeyError
except KeyError:
    pass
print('gone' in globals())
def gen():
    try:
        try:
            raise KeyError('k')
        except KeyError as e:
            yield 1
    except ValueError:
        yield 'e' in locals()
it = gen()
next(it)
print(it.throw(ValueError))

#### truth_of_instances_and_other_objects
class A:
    def __bool__(self):
        return True
class Z:
    pass
class L:
    def __len__(self):
        return 0
print(not A(), not Z(), not L(), not ValueError(), not Z, not print, not (lambda: 0))
assert A()
class E:
    def __eq__(self, o):
        return L()
print([E()] == [1], E() in [1])
class B:
    def __bool__(self):
        return 1
for probe in (lambda: not B(), lambda: [E(), B()] == [1, 1]):
    try:
        probe()
    except TypeError as e:
        print("TypeError", e)
try:
    assert B()
except TypeError as e:
    print("TypeError", e)
print(bool(ValueError("a")), bool(Z), bool(L()))

#### metaclass_init_reaches_type_init
class Meta(type):
    def __init__(cls, name, bases, ns, **kw):
        super().__init__(name, bases, ns)
        print("meta init", name, sorted(k for k in ns if not k.startswith("__")))
class C(metaclass=Meta):
    def __init__(self, x=0):
        print("init", x)
        self.x = x
    def __call__(self, *args, **kwargs):
        return ("called", args, kwargs)
c = C(5)
print(c.x, c(1, k=2), C().x)
class D(C):
    pass
print(D(7).x, type(D).__name__)
try:
    type.__init__(C, 1, 2)
except TypeError as e:
    print("TypeError", e)

#### bytes_index_through_dunder_index
class I:
    def __index__(self): return 1
class B(bytes):
    pass
print(b"abc"[I()], bytearray(b"xyz")[I()], b"abc"[I():], B(b"qrs")[I()], memoryview(b"mn")[I()] if False else 0)
for data in (b"abc", bytearray(b"abc")):
    try:
        data[3.0 + len(data)]
    except TypeError as e:
        print("TypeError", e)

#### module_type_names_its_module
import types
m = types.ModuleType("foo")
print(m.__name__, m.__doc__, sorted(vars(m)))
m2 = types.ModuleType("bar", "docs")
m2.x = 1
print(m2.__name__, m2.__doc__, m2.x, m2.__spec__, m2.__package__)
