/*
 * Runs whole Python programs through the interpreter and compares what they leave behind: standard
 * output, standard error, exit status, CPU charge and the message of a failure that is no Python
 * exception. Most tests go through run_program, which takes the source and, where a test needs
 * them, a CPU budget, an argument list and a fixed standard input, and hands back a ProgramRun.
 * The statuses checked are 0 for a finished program, 1 for an uncaught exception or an exit with a
 * text, 2 for a feature the interpreter refuses, 137 for a spent limit, and otherwise the integer
 * given to SystemExit. The test of blocking input builds its own Machine and Interpreter instead,
 * because it has to add input between steps of one run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "kernel/scheduler.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// One row of the table below. Source and output are raw strings with their own delimiters (PY and
// OUT), so Python quotes, backslashes and parentheses need no escaping; what stands between the
// delimiters is compared or run to the last character, including the final newline.
struct Case {
    // Labels a failed expectation, since the loop over the table would otherwise not tell which
    // program broke.
    const char* name;
    const char* source;
    // The whole standard output, not a part of it: a program that stops early fails here as well
    // as on its status.
    const char* out;
};

// Whole programs whose standard output was taken from the host's CPython 3.11 (the messages of
// argument binding follow this interpreter's own wording where it differs).
const Case kPrograms[] = {
    {"closures",
     R"PY(def outer(a, b=2, *args, k=3, **kw):
    x = a + b
    def inner(y):
        nonlocal x
        x += y
        return x
    return inner, args, k, kw
inc, args, k, kw = outer(1, 5, 6, 7, k=9, z=1)
print(inc(10), inc(1), args, k, kw)
def counter():
    n = 0
    def step():
        nonlocal n
        n += 1
        return n
    return step
c = counter()
c(); c()
print(c())
g = 0
def setg():
    global g
    g = 5
setg()
print(g)
def f(a, b, c=3, *, d, e=5): return (a, b, c, d, e)
print(f(1, 2, d=4), f(*[1, 2], **{'d': 7, 'e': 8}), f(1, c=0, b=9, d=1))
l = [1]
def m(x=l): x.append(2); return x
m(); print(m())
print((lambda *a, **k: (a, sorted(k)))(1, 2, b=1, a=2))
)PY",
     R"OUT(16 17 (6, 7) 9 {'z': 1}
3
5
(1, 2, 3, 4, 5) (1, 2, 3, 7, 8) (1, 9, 0, 1, 5)
[1, 2, 2]
((1, 2), ['a', 'b'])
)OUT"},
    {"exceptions",
     R"PY(def g(x):
    if x > 2:
        raise ValueError("big " + str(x))
    return x
def h(x):
    try:
        return g(x)
    except ValueError as e:
        print("caught", e, e.args)
        return -1
    finally:
        print("finally", x)
print(h(1), h(5))
try:
    try:
        1 / 0
    except ZeroDivisionError:
        raise KeyError("k")
except LookupError as e:
    print(type(e).__name__, repr(e))
class MyErr(Exception):
    pass
try:
    raise MyErr("boom")
except Exception as e:
    print(isinstance(e, MyErr), str(e))
def deep(n):
    if n == 0:
        [][1]
    deep(n - 1)
try:
    deep(3)
except IndexError as e:
    print("idx", e)
try:
    {}["a"]
except KeyError as e:
    print("key", e)
for i in range(3):
    try:
        if i == 1:
            continue
        print("body", i)
    finally:
        print("fin", i)
)PY",
     R"OUT(finally 1
caught big 5 ('big 5',)
finally 5
1 -1
KeyError KeyError('k')
True boom
idx list index out of range
key 'a'
body 0
fin 0
fin 1
body 2
fin 2
)OUT"},
    {"classes",
     R"PY(class A:
    cnt = 0
    def __init__(self, v):
        self.v = v
        A.cnt += 1
    def get(self):
        return self.v
    def __repr__(self):
        return "A(%s)" % 1 if False else "A(" + str(self.v) + ")"
    @property
    def double(self):
        return self.v * 2
    @staticmethod
    def s(x): return x + 1
    @classmethod
    def c(cls): return cls.cnt
class B(A):
    def __init__(self, v, w):
        super().__init__(v)
        self.w = w
    def get(self):
        return super().get() + self.w
    def __eq__(self, o):
        return isinstance(o, B) and o.v == self.v
    def __lt__(self, o):
        return self.v < o.v
    def __add__(self, o):
        return B(self.v + o.v, 0)
b = B(1, 2)
print(b.get(), b.double, A.s(1), B.c(), A.cnt, [A(3)], b == B(1, 5), b != B(2, 0))
print(sorted([B(3, 0), B(1, 0), B(2, 0)]), (b + b).v)
m = b.get
print(m())
class V:
    def __init__(self): self.items = [1, 2, 3]
    def __len__(self): return len(self.items)
    def __getitem__(self, i): return self.items[i]
    def __iter__(self): return iter(self.items)
    def __contains__(self, x): return x in self.items
v = V()
print(len(v), v[1], list(v), 2 in v, bool(v))
b.v = 10
print(b.v, A.cnt)
A.get = lambda self: 99
print(b.get(), A(0).get())
)PY",
     R"OUT(3 2 2 1 1 [A(3)] True True
[A(1), A(2), A(3)] 2
3
3 2 [1, 2, 3] True True
10 8
101 99
)OUT"},
    {"misc",
     R"PY(x = [1, 2, 3]
x += [4]
x[0] = 10
d = {"a": 1}
d["b"] = 2
d["a"] += 5
print(x, d, x[1:3], x[::-1], "hello"[1:4], len(d))
a, *b, c = [1, 2, 3, 4]
print(a, b, c)
print(f"{3.14159:.2f}|{42:>6}|{'s'!r}|{7:03d}|{1e20}|{1/3}")
s = ""
for i in range(5):
    s += str(i)
print(s, s * 2)
print([i * i for i in range(5) if i % 2], {k: k + 1 for k in range(3)}, {1, 2, 2})
print(2 ** 100, -7 // 2, -7 % 3, 7.5 // 2, divmod(17, 5), abs(-3), max(3, 9, 1), min([4, 2]), sum(range(10)))
print(int("42") + 1, float("1.5"), str(12), bool(0), list("abc"), tuple([1]), 10 / 4)
print(isinstance(True, int), type(1) is int, type("a").__name__)
t = (1, 2)
print(t == (1, 2), [1, 2] < [1, 3], "b" > "a", None is None, 1 in t)
print(" ".join(["a", "b"]), "a,b".split(","), "  x ".strip(), "Ab".upper())
while True:
    break
else:
    print("no")
i = 0
while i < 3:
    i += 1
else:
    print("done", i)
assert True
try:
    assert 1 == 2, "bad"
except AssertionError as e:
    print("assert", e)
print(list(enumerate("ab")), list(zip([1, 2], "xy")), any([0, 1]), all([]))
print(hex(255), bin(5), oct(8), ord("a"), chr(98), repr("x'y"), 1_000_000)
del x[0]
print(x)
)PY",
     R"OUT([10, 2, 3, 4] {'a': 6, 'b': 2} [2, 3] [4, 3, 2, 10] ell 2
1 [2, 3] 4
3.14|    42|'s'|007|1e+20|0.3333333333333333
01234 0123401234
[1, 9] {0: 1, 1: 2, 2: 3} {1, 2}
1267650600228229401496703205376 -4 2 3.0 (3, 2) 3 9 2 45
43 1.5 12 False ['a', 'b', 'c'] (1,) 2.5
True True str
True True True True True
a b ['a', 'b'] x AB
done 3
assert bad
[(0, 'a'), (1, 'b')] [(1, 'x'), (2, 'y')] True True
0xff 0b101 0o10 97 b "x'y" 1000000
[2, 3, 4]
)OUT"},
    {"typeerrs",
     R"PY(def f(a, b=1): pass
def g(a): pass
def h(): pass
def k(a, *, kw): pass
def m(a, b, c): pass
def p(a, /, b): pass
class C:
    def m(self): pass
for fn, args, kwargs in [(f, (1, 2, 3), {}), (g, (1, 2), {}), (h, (1,), {}), (k, (1, 2), {'kw': 3}),
                         (m, (), {}), (m, (1,), {}), (k, (), {}), (p, (), {'a': 1, 'b': 2}), (g, (1,), {'a': 1}),
                         (g, (), {'x': 1}), (g, (1, 2), {'x': 3}), (C().m, (1,), {})]:
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        print(e)
try:
    5()
except TypeError as e:
    print(e)
try:
    C()()
except TypeError as e:
    print(e)
try:
    ValueError(msg='x')
except TypeError as e:
    print(e)
try:
    1 + "a"
except TypeError as e:
    print(e)
def rec(n): return rec(n + 1)
try:
    rec(0)
except RecursionError as e:
    print("recursion", e)
def pk(a, /, **kw): return a, kw
print(pk(1, a=2))
)PY",
     R"OUT(f() takes from 1 to 2 positional arguments but 3 were given
g() takes 1 positional argument but 2 were given
h() takes 0 positional arguments but 1 was given
k() takes 1 positional argument but 2 positional arguments (and 1 keyword-only argument) were given
m() missing 3 required positional arguments: 'a', 'b', and 'c'
m() missing 2 required positional arguments: 'b' and 'c'
k() missing 1 required positional argument: 'a'
p() got some positional-only arguments passed as keyword arguments: 'a'
g() got multiple values for argument 'a'
g() got an unexpected keyword argument 'x'
g() takes 1 positional argument but 2 were given
m() takes 1 positional argument but 2 were given
'int' object is not callable
'C' object is not callable
ValueError() takes no keyword arguments
unsupported operand type(s) for +: 'int' and 'str'
recursion maximum recursion depth exceeded
(1, {'a': 2})
)OUT"},
    {"more",
     R"PY(class Ctx:
    def __enter__(self):
        print("enter")
        return self
    def __exit__(self, t, v, tb):
        print("exit", t.__name__ if t else None, v)
        return True
with Ctx() as c:
    print("in")
with Ctx():
    raise ValueError("inside")
print("after")
class E(Exception):
    def __init__(self, code):
        super().__init__("code %d" if False else "code")
        self.code = code
try:
    raise E(5)
except E as e:
    print(e.code, e)
try:
    pass
except Exception:
    print("no")
else:
    print("else")
words = "the quick brown the fox the".split()
counts = {}
for w in words:
    counts[w] = counts.get(w, 0) + 1
print(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))
print([[i * j for j in range(3)] for i in range(3)])
def fmt(x, *, width=5):
    return f"[{x:^5}]"
print(fmt("a"), fmt("b", width=3), f"{'nested'!s:>8}", f"{3+4}")
class Base:
    kind = "base"
    def describe(self): return self.kind + ":" + type(self).__name__
class Child(Base):
    kind = "child"
print(Child().describe(), Base().describe())
x = 10
def outer():
    x = 1
    def inner():
        return x
    return inner()
print(outer(), x)
print(str(1.0), 1e-5, 0.1 + 0.2, 100.0, float("inf"), -0.0, 2.5e16)
print(round(2.5) if False else 1, 7 // -2, -7 // 2, 2 ** -1, 10 % 3.5)
s = {1, 2, 3}
s.add(4)
print(s, 3 in s, len(s))
d = dict(a=1, b=2)
for k, v in d.items():
    print(k, v)
print(list(range(10, 0, -3)), "x" * 3, [0] * 4)
)PY",
     R"OUT(enter
in
exit None None
enter
exit ValueError inside
after
5 code
else
[('the', 3), ('brown', 1), ('fox', 1), ('quick', 1)]
[[0, 0, 0], [0, 1, 2], [0, 2, 4]]
[  a  ] [  b  ]   nested 7
child:Child base:Base
1 10
1.0 1e-05 0.30000000000000004 100.0 inf -0.0 2.5e+16
1 -4 -4 0.5 3.0
{1, 2, 3, 4} True 4
a 1
b 2
[10, 7, 4, 1] xxx [0, 0, 0, 0]
)OUT"},
    {"gens",
     R"PY(def g(n):
    for i in range(n):
        try:
            yield i
        finally:
            pass
    return 5
print(list(g(4)), sum(x * x for x in range(4)), max(len(w) for w in ["a", "abc"]))
it = g(2)
print(next(it), next(it))
try:
    next(it)
except StopIteration:
    print("stop")
def fibs():
    a, b = 0, 1
    while True:
        yield a
        a, b = b, a + b
out = []
for f in fibs():
    if f > 50:
        break
    out.append(f)
print(out)
def bad():
    yield 1
    raise ValueError("in gen")
try:
    for x in bad():
        print(x)
except ValueError as e:
    print("caught", e)
print(dict((k, k * 2) for k in "ab"), any(x > 2 for x in [1, 3]))
)PY",
     R"OUT([0, 1, 2, 3] 14 3
0 1
stop
[0, 1, 1, 2, 3, 5, 8, 13, 21, 34]
1
caught in gen
{'a': 'aa', 'b': 'bb'} True
)OUT"},
};

// The programs catch the exceptions they provoke, so each must end with status 0 and an empty
// standard error. The checks are EXPECT rather than ASSERT, which lets the loop go on to the other
// programs after one has failed.
TEST(Engine, ProgramsPrintWhatCPythonPrints) {
    for (const Case& c : kPrograms) {
        ProgramRun r = run_program(c.source);
        EXPECT_EQ(r.out, c.out) << c.name;
        // An exception that escapes would print its traceback here, so a failure shows the Python
        // error itself and not just a shortened output.
        EXPECT_EQ(r.err, "") << c.name;
        // The message is added because a refused feature reports itself there and not on standard
        // error, as the latin-1 test further down shows.
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.message;
    }
}

// A program with the exact standard error and exit status it must end with; its standard output is
// not compared.
struct Ending {
    const char* source;
    // Empty for the exits that carry no text; otherwise the full traceback, or the text given to
    // SystemExit followed by a newline.
    const char* err;
    int status;
};

TEST(Engine, UncaughtExceptionsAndExitsSetTheStatus) {
    const Ending cases[] = {
        {"def f(n): return n*2\nx = f(21)\nx/0\n",
         "Traceback (most recent call last):\n  File \"<string>\", line 3, in <module>\nZeroDivisionError: division by zero\n", 1},
        {"def a(x):\n    return b(x) + 1\ndef b(x):\n    raise ValueError('bad')\na(1)\n",
         "Traceback (most recent call last):\n  File \"<string>\", line 5, in <module>\n  File \"<string>\", line 2, in a\n"
         "  File \"<string>\", line 4, in b\nValueError: bad\n",
         1},
        {"raise KeyError\n", "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\nKeyError\n", 1},
        // The generator's frame is named; the loop of the builtin that consumed it is not.
        {"def g():\n    yield 1\n    1/0\ndef f():\n    return sorted(x for x in g())\nprint(list(g()) if 0 else f())\n",
         "Traceback (most recent call last):\n  File \"<string>\", line 6, in <module>\n  File \"<string>\", line 5, in f\n"
         "  File \"<string>\", line 5, in <genexpr>\n  File \"<string>\", line 3, in g\nZeroDivisionError: division by zero\n",
         1},
        {"class E(Exception): pass\nraise E('x')\n",
         "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\nE: x\n", 1},
        {"raise SystemExit(3)\n", "", 3},
        {"raise SystemExit\n", "", 0},
        {"raise SystemExit(None)\n", "", 0},
        {"raise SystemExit('fatal error')\n", "fatal error\n", 1},
        // A text that reads as a number is still a message, as in Python.
        {"raise SystemExit('3')\n", "3\n", 1},
        {"exit(4)\n", "", 4},
        {"exit('fatal error')\n", "fatal error\n", 1},
        {"try:\n    raise SystemExit(5)\nexcept ValueError:\n    pass\n", "", 5},
    };
    for (const Ending& c : cases) {
        ProgramRun r = run_program(c.source);
        EXPECT_EQ(r.err, c.err) << c.source;
        EXPECT_EQ(r.status, c.status) << c.source << r.message;
    }
}

// The first entry of the argument list replaces the "<string>" that the tracebacks above show. The
// CPU budget is spelled out only because it comes before the argument list in the call.
TEST(Engine, TracebackNamesTheScriptFile) {
    ProgramRun r = run_program("def f():\n    return missing\nf()\n", 1'000'000, {"/home/u/s.py"});
    EXPECT_EQ(r.err,
              "Traceback (most recent call last):\n  File \"/home/u/s.py\", line 3, in <module>\n"
              "  File \"/home/u/s.py\", line 2, in f\nNameError: name 'missing' is not defined\n");
    EXPECT_EQ(r.status, 1);
}

// Asking bytes for latin-1 is something the interpreter does not support, which it treats as a
// failure of the run and not as an exception. The program's except Exception must therefore not
// catch it: a handler that did would let the program carry on with a wrong idea of what Python
// does.
TEST(Engine, FailuresThatAreNoExceptionsPassHandlersAndNameEveryFrame) {
    ProgramRun r = run_program(
        "def f():\n    bytes('x', 'latin-1')\ndef g():\n    f()\ntry:\n    g()\nexcept Exception:\n    print('caught')\n");
    // Would hold "caught" if the handler had run.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    // The frames are joined to the message innermost first, the reverse of a traceback, and with
    // columns counted from 1: the call in f follows four spaces, so it is at column 5. The
    // module's own frame comes last and has no name.
    EXPECT_EQ(r.message,
              "only UTF-8 encoding is supported in f at line 2, column 5 in g at line 4, column 5 at line 6, column 5");
}

// Unbinding the name of `except ... as e` rides on the handler's own PopExcept: binding the name
// costs no more than discarding the exception, on every way out of the handler.
TEST(Engine, ExceptClauseNameCostsNoExtraInstruction) {
    // The two {} take either nothing or " as e", so both programs have the same statements; a
    // literal brace added to this text would have to be doubled for fmt. f(2) leaves the handler
    // by its end (i = 0) and by continue (i = 1), then by a raise after the loop; f(5) also leaves
    // it by return, at i = 3.
    const char* body =
        "def f(n):\n    for i in range(n):\n        try:\n            raise KeyError(i)\n        except KeyError{}:\n"
        "            if i == 1:\n                continue\n            if i == 3:\n                return i\n"
        "    try:\n        try:\n            raise KeyError\n        except KeyError{}:\n            raise ValueError\n"
        "    except ValueError:\n        pass\nf(2)\nf(5)\n";
    // fmt::runtime is needed because body is an ordinary variable, which fmt cannot check as a
    // format string at compile time.
    ProgramRun plain = run_program(fmt::format(fmt::runtime(body), "", ""));
    ProgramRun named = run_program(fmt::format(fmt::runtime(body), " as e", " as e"));
    EXPECT_EQ(plain.status, 0) << plain.message << plain.err;
    EXPECT_EQ(named.status, 0) << named.message << named.err;
    // An exact comparison works although one source is longer, because cpu leaves the compilation
    // out: in the CPU limit test a budget of 24, with 14 for compiling, reads back as 10.
    EXPECT_EQ(named.cpu, plain.cpu);
}

// del leaves x a local of f without a value, so the read must raise UnboundLocalError and not fall
// back to a global lookup, which would give the NameError seen in the script file test. The frame
// line is 4, where x is read, not 3, where it was deleted.
TEST(Engine, UnboundLocalReadIsATracebackedException) {
    ProgramRun r = run_program("def f():\n    x = 1\n    del x\n    return x\nf()\n", 1'000'000, {"/home/u/s.py"});
    EXPECT_EQ(r.err,
              "Traceback (most recent call last):\n  File \"/home/u/s.py\", line 5, in <module>\n"
              "  File \"/home/u/s.py\", line 4, in f\n"
              "UnboundLocalError: cannot access local variable 'x' where it is not associated with a value\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Engine, CpuLimitEndsWith137AfterExactlyTheBudget) {
    ProgramRun probe = run_program("while 1: pass\n", 14);  // the compilation alone
    // 14 units pay for compiling and leave 10 for the endless loop. If the cost of compiling this
    // source changes, both numbers written as 14 have to change with it.
    ProgramRun r = run_program("while 1: pass\n", 14 + 10);
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(r.err, "");
    // 24 - 14 = 10: the loop gets all that is left and not one unit more, so the stop neither
    // comes early nor overshoots.
    EXPECT_EQ(r.cpu, 10u);
    (void)probe;
    // A stop while an exception unwinds prints nothing either.
    ProgramRun deep = run_program("def f(n): return f(n + 1)\nf(0)\n", 600);
    // With enough budget this endless recursion would end in an uncaught RecursionError, with a
    // traceback and status 1. Status 137 and an empty standard error show that the limit decided
    // the ending instead.
    EXPECT_EQ(deep.status, 137);
    EXPECT_EQ(deep.err, "");
}

// f(255) has calls for n = 255 down to 0 open at once, which is 256, and succeeds; f(256) needs a
// 257th and raises. The module's own frame does not count towards the limit. The error is caught
// at the top level, so the program can still print after the stack has unwound.
TEST(Engine, RecursionLimitIs256Calls) {
    ProgramRun r = run_program(
        "def f(n):\n    if n == 0: return 0\n    return 1 + f(n - 1)\nprint(f(255))\n"
        "try:\n    f(256)\nexcept RecursionError as e:\n    print(e)\n");
    EXPECT_EQ(r.out, "255\nmaximum recursion depth exceeded\n");
}

// The first line ends in "\r\n" and loses both characters. The last one ends with the input and
// not with a newline, so its "\r" is kept as data. A read after that raises EOFError. The prompt
// goes to standard output without a newline, which is why "> " stands directly before the printed
// values.
TEST(Engine, InputReadsLinesOfTheFixedStandardInput) {
    ProgramRun r = run_program(
        "a = input()\nb = input('> ')\nprint(repr(a), repr(b))\ntry:\n    input()\nexcept EOFError as e:\n    print(e)\n",
        1'000'000, {"-c"}, "abc\r\nlast\r");
    EXPECT_EQ(r.out, "> 'abc' 'last\\r'\nEOF when reading a line\n");
}

// The same call site runs in each round while the class attribute changes behind it, so a lookup
// remembered from an earlier round would print a stale value. The default i=i fixes the number at
// the time of the assignment: the rounds print 1, 10 and 11, and the function that would return 12
// is deleted before it is called.
TEST(Engine, AttributeChangesOfClassesReachEveryInstance) {
    ProgramRun r = run_program(
        "class A:\n    def f(self): return 1\na = A()\nfor i in range(3):\n    print(a.f())\n    A.f = lambda self, i=i: 10 + i\n"
        "del A.f\ntry:\n    a.f()\nexcept AttributeError as e:\n    print(e)\n");
    EXPECT_EQ(r.out, "1\n10\n11\n'A' object has no attribute 'f'\n");
}

// With dispatched set, input() that finds no full line makes the run return Blocked instead of
// raising EOFError, and a later call resumes it. The test walks through no data, half a line, a
// full line with a remainder, and the end of the input.
TEST(Engine, DispatchedInputBlocksUntilALineArrives) {
    Machine machine = Machine::build({.cpu = 1'000'000, .memory = 64 << 20, .disk = 1 << 20, .output = 1 << 20});
    std::uint32_t input = *machine.open_descriptions.insert_open_input();
    // Puts the open input at descriptor 0, standard input, which is where the program's input()
    // waits for its lines.
    ASSERT_TRUE(machine.install_active_descriptor(0, input).has_value());
    Interpreter in;
    auto code = compile_module_source(in.heap, machine.meter, "x = 5\na = input()\nprint(a, x)\nb = input()\n").value().value();
    std::vector<std::string> argv{"-c"};
    std::string out, err;
    // Calls again while the run reports NotFinished, so the test sees only Blocked or Finished.
    // The same interpreter, code, machine and output strings are passed each time, because the
    // paused program continues from them: x, set before the first wait, is still 5 when it is
    // printed.
    auto step = [&] {
        for (;;) {
            MainModuleStep s = run_main_module(in, code, machine, argv, {}, {.dispatched = true}, out, err);
            if (s.kind != MainModuleStep::Kind::NotFinished) return s;
        }
    };
    MainModuleStep s = step();
    ASSERT_EQ(s.kind, MainModuleStep::Kind::Blocked);
    // The wait names the exact input it depends on, so that whoever schedules the run can tell
    // which arrival should wake it.
    EXPECT_EQ(*s.wait, WaitReason::input_readable(input));
    ASSERT_TRUE(machine.append_input(input, "ab"));
    EXPECT_EQ(step().kind, MainModuleStep::Kind::Blocked);  // no line yet
    // Completes the line as "abc", joined from both pieces and without its "\r\n"; "rest" stays
    // behind for the next read.
    ASSERT_TRUE(machine.append_input(input, "c\r\nrest"));
    s = step();
    EXPECT_EQ(out, "abc 5\n");
    // The second input() has "rest" but no newline, and more could still arrive, so it must wait.
    ASSERT_EQ(s.kind, MainModuleStep::Kind::Blocked);
    // Closing settles it: "rest" becomes the last line even without a newline, and the program
    // ends normally instead of with EOFError.
    ASSERT_TRUE(machine.close_input(input));
    s = step();
    ASSERT_EQ(s.kind, MainModuleStep::Kind::Finished);
    EXPECT_EQ(s.exit.kind, MainModuleExit::Kind::Success);
    EXPECT_EQ(err, "");
}

// A width taken from another field is refused with status 2 and the position of the f-string
// itself (column 7, just after "print("), not that of the inner field.
TEST(Engine, FstringFieldsChargeTheirSpecAndRefuseNestedOnes) {
    ProgramRun nested = run_program("w = 5\nprint(f'{1:>{w}}')\n");
    EXPECT_EQ(nested.status, 2);
    EXPECT_EQ(nested.message, "nested f-string format specifications are not implemented at line 2, column 7");
    // A width of ten million is paid for before any text is made.
    ProgramRun wide = run_program("x = f'{1:>10000000}'\n", 1'000'000);
    // The program is a single short assignment, so only a charge that grows with the width,
    // 10,000,000 against a budget of 1,000,000, can stop it.
    EXPECT_EQ(wide.status, 137);
}

}  // namespace
}  // namespace tw::py
