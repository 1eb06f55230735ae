# Programs on what an exception records about how it was raised: the cause given by `raise ...
# from`, the exception that was being handled when it was raised, and whether the context is
# hidden. Each "#### name" block is run in the machine and in the host's python3; standard output
# and status must agree.

#### cause_and_context
def show(e):
    print(type(e).__name__, repr(e.__cause__), repr(e.__context__), e.__suppress_context__)
try:
    try:
        1 / 0
    except ZeroDivisionError as e:
        raise ValueError("x") from e
except ValueError as v:
    show(v)
    print(v.__cause__ is v.__context__)
try:
    try:
        {}["k"]
    except KeyError:
        raise TypeError("t")
except TypeError as t:
    show(t)
try:
    try:
        raise KeyError("a")
    except KeyError:
        int("zz")
except ValueError as v:
    show(v)
try:
    raise RuntimeError from None
except RuntimeError as r:
    show(r)
show(ValueError("never raised"))
print(getattr(ValueError(), "__context__", "missing"), hasattr(KeyError(), "__cause__"))

#### cause_classes_are_instantiated
class MyErr(Exception):
    pass
for make in (lambda: MyErr("m"), lambda: KeyError("k")):
    for cause in (KeyError, MyErr, None):
        try:
            raise make() from cause
        except Exception as e:
            print(type(e).__name__, repr(e.__cause__), e.__suppress_context__)
try:
    raise ValueError from 5
except TypeError as t:
    print(t, t.__context__)
e = ValueError("set by hand")
print(e.__suppress_context__)
e.__cause__ = KeyError("c")
print(repr(e.__cause__), e.__suppress_context__)

#### reraise_and_cycles
try:
    try:
        raise ValueError("a")
    except ValueError:
        raise
except ValueError as v:
    print(repr(v.__context__))
try:
    raise KeyError("A")
except KeyError as a:
    try:
        try:
            raise ValueError("B")
        except ValueError:
            raise a
    except KeyError as again:
        print(again is a, repr(again.__context__), repr(again.__context__.__context__))
try:
    try:
        raise KeyError("f")
    finally:
        pass
except KeyError as k:
    print(repr(k.__context__))

#### context_across_calls
def key(x):
    raise IndexError("in key")
try:
    try:
        raise OSError(2, "no")
    except OSError:
        sorted([2, 1], key=key)
except IndexError as i:
    print(repr(i.__context__))
def inner():
    try:
        raise KeyError("inner")
    except KeyError:
        raise LookupError("outer")
try:
    try:
        raise ZeroDivisionError("z")
    except ZeroDivisionError:
        sorted([2, 1], key=lambda x: inner())
except LookupError as l:
    print(repr(l.__context__), repr(l.__context__.__context__))
def gen():
    try:
        yield 1
    except GeneratorExit:
        raise
    finally:
        pass
    try:
        raise KeyError("g")
    except KeyError:
        yield 2
        raise ValueError("after yield")
g = gen()
print(next(g))
try:
    g.send(None)
    g.send(None)
except ValueError as v:
    print(repr(v.__context__))
