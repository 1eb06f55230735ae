// Calls the runtime makes on its own (a with statement's __enter__ and __exit__, a sort's __lt__,
// a class's __init__) and the lookups they remember: the same results, errors and charges as
// the general paths, also after the classes change.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kernel/machine.h"

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// One program with its whole expected standard output; the name only labels a failure.
struct Case {
    const char* name;
    const char* source;
    const char* out;
};

const Case kCases[] = {
    {"__exit__ with *args gets the type, the exception and None; with defaults and extra parameters",
     "class A:\n    def __enter__(self):\n        return 'in'\n    def __exit__(self, *a):\n"
     "        print(len(a), a[0].__name__, a[1], a[2])\n        return True\n"
     "class B:\n    def __enter__(self, extra=4):\n        return extra\n    def __exit__(self, t, v, tb, more=1):\n"
     "        print(t, more)\nwith A() as x:\n    print(x)\n    raise KeyError(3)\nwith B() as y:\n    print(y)\n",
     "in\n3 KeyError 3 None\n4\nNone 1\n"},
    {"a manager's methods follow changes to its class",
     "class M:\n    def __enter__(self):\n        return 1\n    def __exit__(self, *a):\n        return False\n"
     "out = []\nm = M()\nfor i in range(3):\n    with m as v:\n        out.append(v)\n    if i == 0:\n"
     "        M.__enter__ = lambda self: 2\n    elif i == 1:\n        M.__enter__ = lambda self: 3\n"
     "del M.__exit__\ntry:\n    with m:\n        pass\nexcept (AttributeError, TypeError) as e:\n"
     "    out.append(type(e).__name__)\nprint(out)\n",
     "[1, 2, 3, 'TypeError']\n"},
    {"an __exit__ that raises replaces the exception; one that returns nothing lets it go on",
     "class R:\n    def __enter__(self):\n        return self\n    def __exit__(self, *a):\n        raise TypeError('exit')\n"
     "class N:\n    def __enter__(self):\n        return self\n    def __exit__(self, *a):\n        pass\n"
     "for m in (R(), N()):\n    try:\n        with m:\n            raise KeyError(1)\n"
     "    except (TypeError, KeyError) as e:\n        print(repr(e))\n",
     "TypeError('exit')\nKeyError(1)\n"},
    {"a sort's __lt__: errors, NotImplemented, *args, and a method replaced between sorts",
     "class V:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(self, o):\n"
     "        if self.v == 13:\n            raise KeyError('boom')\n        return self.v < o.v\n"
     "try:\n    sorted([V(i) for i in range(20, 0, -1)])\nexcept KeyError as e:\n    print(repr(e))\n"
     "class W:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(self, o):\n        return NotImplemented\n"
     "    def __gt__(self, o):\n        return self.v > o.v\nprint([w.v for w in sorted([W(3), W(1), W(2)])])\n"
     "class S:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(*p):\n        return p[0].v < p[1].v\n"
     "print([s.v for s in sorted([S(2), S(3), S(1)], reverse=True)])\nS.__lt__ = lambda a, b: a.v > b.v\n"
     "print([s.v for s in sorted([S(2), S(3), S(1)])])\n",
     "KeyError('boom')\n[1, 2, 3]\n[3, 2, 1]\n[3, 2, 1]\n"},
    {"a sort's __lt__ that runs past a slice, and one that answers with an int",
     "class L:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(self, o):\n        t = 0\n"
     "        for i in range(40):\n            t += i\n        return self.v < o.v\n"
     "print([x.v for x in sorted([L(3), L(1), L(2)])], max(L(4), L(6), L(5)).v)\n"
     "class I:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(self, o):\n"
     "        return (o.v - self.v) if self.v < o.v else 0\n"
     "print([x.v for x in sorted([I(2), I(3), I(1)])], min(I(5), I(4)).v)\n",
     "[1, 2, 3] 6\n[1, 2, 3] 4\n"},
    {"a sort's __lt__ answering NotImplemented for some pairs, then for all with no reflected method",
     "class W:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(self, o):\n"
     "        return NotImplemented if self.v % 3 == 0 else self.v < o.v\n"
     "    def __gt__(self, o):\n        return self.v > o.v\n"
     "print([w.v for w in sorted(W((i * 37) % 101) for i in range(12))])\n"
     "class Y:\n    def __lt__(self, o):\n        return NotImplemented\n"
     "try:\n    sorted([Y(), Y()])\nexcept TypeError as e:\n    print(e)\n",
     "[0, 3, 10, 20, 30, 37, 47, 57, 67, 74, 84, 94]\n'<' not supported between instances of 'Y' and 'Y'\n"},
    {"a sort's __lt__ with a default parameter, and one whose sorts nest past the depth limit",
     "class D:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(self, o, k=-1):\n"
     "        return self.v * k < o.v * k\nprint([d.v for d in sorted([D(1), D(3), D(2)])])\n"
     "class R:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(self, o):\n"
     "        return sorted([R(self.v), R(o.v)])[0] is None\n"
     "try:\n    sorted([R(1), R(2)])\nexcept RecursionError as e:\n    print('deep', type(e).__name__)\n",
     "[3, 2, 1]\ndeep RecursionError\n"},
    {"__init__ and __new__ added to and removed from a class between instantiations",
     "class A:\n    pass\nclass B(A):\n    pass\nfor i in range(3):\n    b = B()\n"
     "def init(self, x=5):\n    self.x = x\nA.__init__ = init\nprint(B().x, B(7).x)\ndel A.__init__\n"
     "try:\n    B(3)\nexcept TypeError as e:\n    print(e)\n"
     "A.__new__ = lambda cls, *a: 42\nprint(B(1))\ndel A.__new__\nprint(type(B()).__name__)\n",
     "5 7\nB() takes no arguments\n42\nB\n"},
    {"exception classes called with arguments, matched against tuples",
     "for cls in (KeyError, ValueError, OSError):\n    try:\n        raise cls(1, 'x')\n"
     "    except (TypeError, ValueError) as e:\n        print('value', e.args)\n"
     "    except (KeyError, OSError) as e:\n        print(type(e).__name__, e.args)\n",
     "KeyError (1, 'x')\nvalue (1, 'x')\nPermissionError (1, 'x')\n"},
};

TEST(ImmediateCalls, MatchWhatTheGeneralPathsDo) {
    // The expectations are not fatal, so a failing program doesn't hide the results of the later
    // ones.
    for (const Case& c : kCases) {
        ProgramRun r = run_program(c.source);
        EXPECT_EQ(r.out, c.out) << c.name << "\n" << r.err << r.message;
        // Status 0 also requires that no exception escapes, which matching output alone wouldn't
        // show for a failure after the last print.
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

// A lookup the runtime remembers charges as the one it makes afresh: programs that only differ
// in how often the remembered lookups miss charge the same.
TEST(ImmediateCalls, RememberedLookupsChargeAsFreshOnes) {
    // A and B have the same bodies, so the work for an instance of either is alike and only the
    // class a lookup is made on differs.
    const char* shapes =
        "class A:\n    def __enter__(self):\n        return self\n    def __exit__(self, *a):\n        return True\n"
        "    def __lt__(self, o):\n        return id(self) < id(o)\n"
        "class B:\n    def __enter__(self):\n        return self\n    def __exit__(self, *a):\n        return True\n"
        "    def __lt__(self, o):\n        return id(self) < id(o)\n";
    // Each pass raises inside the with, __exit__ returns True, and control goes on to the sort
    // after it. Three fresh instances are sorted per pass, so twelve passes give 12 * 3 = 36.
    auto program = [&](const char* order) {
        return fmt::format("{}out = 0\nfor m in {}:\n    with m():\n        raise KeyError(1)\n"
                           "    out += len(sorted([m(), m(), m()]))\nprint(out)\n",
                           shapes, order);
    };
    // Both orders hold six of each class. This one changes class at all eleven steps between
    // passes, the grouped one at a single step, so a lookup remembered for the previous class
    // misses far more often here.
    ProgramRun alternating = run_program(program("(A, B, A, B, A, B, A, B, A, B, A, B)"));
    ProgramRun grouped = run_program(program("(A, A, A, A, A, A, B, B, B, B, B, B)"));
    // The output is checked first so that equal charges can't come from two programs that both
    // stopped early.
    EXPECT_EQ(alternating.out, "36\n") << alternating.err << alternating.message;
    EXPECT_EQ(grouped.out, "36\n");
    // The two charges are compared with each other, not with a fixed number, so a change in the
    // price of a lookup needs no edit here as long as hits and misses cost the same.
    EXPECT_EQ(alternating.cpu, grouped.cpu);
}

// With statements whose __enter__ and __exit__ allocate, so that collections come while the
// statement's bound methods are held: the charges, the memory peak and the collections stay
// those of the full lookups, also where a limit stops the program.
TEST(ImmediateCalls, WithStatementsKeepChargesAndCollections) {
    // The buffer lengths i % 50 sum to 1225 over fifty passes, and 3000 passes hold sixty such
    // rounds: 73500. KeyError is raised on 600 passes, and __exit__ swallows it on the 200 where i
    // is also divisible by 3. The other 400 skip the Star block and append -1, which gives 73500 -
    // 400 = 73100 and 3000 + 400 = 3400 entries. Alternating CM and Sub also makes the methods be
    // found both on the class itself and on its base.
    const char* program =
        "class CM:\n    def __init__(self, n):\n        self.n = n\n    def __enter__(self):\n"
        "        self.buf = [self.n] * (self.n % 50)\n        return self\n"
        "    def __exit__(self, t, e, tb):\n        self.tail = (t, e, [0] * 8)\n        return self.n % 3 == 0\n"
        "class Sub(CM):\n    pass\nclass Star:\n    def __enter__(self):\n        return [1] * 20\n"
        "    def __exit__(self, *a):\n        return True\nout = []\nfor i in range(3000):\n    try:\n"
        "        with (Sub if i % 2 else CM)(i) as c:\n            out.append(len(c.buf))\n"
        "            if i % 5 == 0:\n                raise KeyError(i)\n        with Star() as s:\n"
        "            raise ValueError(s)\n    except KeyError:\n        out.append(-1)\nprint(sum(out), len(out))\n";
    // The defaulted comparison lets one expectation cover the status, both charges and both
    // collection counts.
    struct Usage {
        int status;
        std::uint64_t cpu, peak, young, full;
        bool operator==(const Usage&) const = default;
    };
    // The values are exact, so a change to what is charged, to allocation sizes or to when
    // collections run moves them. The first three rows finish under ever tighter memory: 2 young
    // collections with 64 MiB, 42 with 1 MiB, and 15 full ones as well with 350 KiB, where the
    // peak of 358397 stays three bytes below the limit of 358400. The last two are stopped by the
    // CPU limit with status 137, each 688 units short of it.
    const struct {
        std::uint64_t cpu, memory;
        Usage usage;
    } cases[] = {
        {50'000'000, 64 << 20, {0, 743933, 4290357, 2, 0}},
        {50'000'000, 1 << 20, {0, 757249, 497549, 42, 0}},
        {50'000'000, 350 << 10, {0, 778100, 358397, 42, 15}},
        {100'003, 1 << 20, {137, 99315, 316269, 5, 0}},
        {400'009, 500 << 10, {137, 399321, 402117, 22, 0}},
    };
    for (const auto& c : cases) {
        // A new machine and interpreter for each row keep the peak and the collection counts from
        // carrying over. Both are held here because those figures are read from them after the
        // run.
        Machine machine = Machine::build({.cpu = c.cpu, .memory = c.memory, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        ProgramRun r = run_program_on(machine, in, program);
        const Usage u{r.status, r.cpu, machine.meter.memory_peak(), in.heap.young_collections(),
                      in.heap.full_collections()};
        // The limits in the message identify the row that failed.
        EXPECT_EQ(u, c.usage) << c.cpu << " " << c.memory;
        // The program prints only in its last statement, so a row that is stopped has no result
        // line to compare.
        if (r.status == 0) {
            EXPECT_EQ(r.out, "73100 3400\n");
        }
    }
}

}  // namespace
}  // namespace tw::py
