#include <gtest/gtest.h>

#include <string>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/vm/compile.h"
#include "python/vm/dispatch.h"
#include "python/vm/exceptions.h"
#include "python/vm/namespace.h"
#include "python/vm/native_runtime.h"
#include "program_fixture.h"

namespace tw::py {
namespace {

struct Program {
    explicit Program(std::uint64_t cpu = 10'000'000) : machine(Machine::build({.cpu = cpu, .memory = 64 << 20, .disk = 1 << 20, .output = 1 << 20})) {}

    // Compiles `source` as the module of a fresh entry frame; the CPU used so far is zeroed out
    // of `cpu_before`.
    void load(std::string_view source) {
        auto compiled = compile_module_source(in.heap, machine.meter, source);
        ASSERT_TRUE(compiled && *compiled);
        globals = bind_locals(in, machine.meter, std::nullopt, nullptr, {}, {}).value();
        enter(**compiled, std::nullopt);
    }
    void enter(CodeObjectPtr code, std::optional<std::uint64_t> locals_base) {
        FrameDescriptor d{locals_base, globals, globals, Value::absent(), false, false};
        in.state.frames.push_back(in.state.new_frame(std::move(code), 0, in.state.values.size(), d, FrameKind::entry()).value());
        cpu_before = machine.meter.cpu_used();
    }
    // Runs slices until one ends otherwise than Pending.
    SliceResult run() {
        RuntimeContext ctx{machine, {}, {}, in.heap, in.state, out, err, in.heap.root_depth(), false, false, &in, &in};
        for (;;) {
            SliceResult r = run_slice(ctx);
            ++slices;
            if (!r || r->kind != StepOutcome::Pending) return r;
        }
    }
    Value global(std::string_view name) {
        auto v = namespace_get_str(in.heap, globals, name).value();
        return v.value_or(Value::absent());
    }
    std::uint64_t instructions() const { return machine.meter.cpu_used() - cpu_before; }
    // Loads `source` and runs it to its end; the instructions it took.
    std::uint64_t run_to_end(std::string_view source) {
        load(source);
        auto r = run();
        EXPECT_TRUE(r && r->kind == StepOutcome::Halt) << source;
        return instructions();
    }

    Machine machine;
    Interpreter in;
    Value globals;
    std::string out, err;
    std::uint64_t cpu_before = 0;
    int slices = 0;
};

TEST(Dispatch, ModuleRunsAcrossSlicesChargingEachInstructionOnce) {
    Program r;
    r.load("x = 2\ny = x * 21 + 0\nwhile x < 1000:\n    x = x + x\nz = 7 // -2, 7 % -2\n");
    auto result = r.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, StepOutcome::Halt);
    EXPECT_EQ(r.global("y"), Value::from_int(42));
    EXPECT_EQ(r.global("x"), Value::from_int(1024));
    EXPECT_GT(r.slices, 1);
    // Every instruction ran exactly once: the loop body 10 times, the rest once.
    const CodeObject& code = *r.in.state.frames.back().code;
    EXPECT_EQ(r.in.state.frames.back().ip, code.instructions.size() - 1);
}

TEST(Dispatch, ArithmeticFastPathsAndHalt) {
    Program r;
    r.load("a = 7 // -2\nh = not -x if (x := 0) == 0 else 0\nb = 7 % -2\nc = 1 / 4\nd = 2.5 * 2\ne = 3 < 4\nf = 9223372036854775807 - 1\nif e:\n    g = 1\nelse:\n    g = 2\n");
    auto result = r.run();
    ASSERT_TRUE(result) << result.error().error.message();
    EXPECT_EQ(result->kind, StepOutcome::Halt);
    EXPECT_EQ(r.global("a"), Value::from_int(-4));
    EXPECT_EQ(r.global("b"), Value::from_int(-1));
    EXPECT_EQ(r.global("c"), Value::from_float(0.25));
    EXPECT_EQ(r.global("d"), Value::from_float(5.0));
    EXPECT_EQ(r.global("e"), Value::from_bool(true));
    EXPECT_EQ(r.global("f"), Value::from_int(9223372036854775806));
    EXPECT_EQ(r.global("g"), Value::from_int(1));
    EXPECT_EQ(r.global("h"), Value::from_bool(true));
    EXPECT_EQ(r.instructions(), r.in.state.frames.back().code->instructions.size() - 3);  // both else branches are skipped
}

TEST(Dispatch, CpuLimitStopsAfterExactlyTheBudget) {
    Program probe;
    probe.load("while 1: pass\n");
    std::uint64_t compile = probe.cpu_before;
    Program r(compile + 10);
    r.load("while 1: pass\n");
    auto result = r.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, StepOutcome::Exit);
    EXPECT_EQ(result->status, 137);
    EXPECT_EQ(r.instructions(), 10u);
    EXPECT_EQ(r.machine.meter.cpu_used(), compile + 10);
    EXPECT_EQ(r.machine.meter.stop_reason(), StopReason::cpu_exhausted);
}

TEST(Dispatch, ATimedOutProcessEndsWith124AndRunsNothing) {
    Program r;
    r.load("x = 1\nwhile 1: x = x + 1\n");
    // Some slices run; then `timeout` marks the process and the next slice ends the program.
    RuntimeContext ctx{r.machine, {}, {}, r.in.heap, r.in.state, r.out, r.err, r.in.heap.root_depth(), false, false, &r.in, &r.in};
    ASSERT_EQ(run_slice(ctx)->kind, StepOutcome::Pending);
    r.machine.states.active_mut().timed_out = true;
    const std::uint64_t cpu = r.machine.meter.cpu_used();
    const Value x = r.global("x");
    auto result = run_slice(ctx);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, StepOutcome::Exit);
    EXPECT_EQ(result->status, 124);
    EXPECT_EQ(r.machine.meter.cpu_used(), cpu);
    EXPECT_EQ(r.global("x"), x);
    EXPECT_FALSE(r.machine.meter.stop_reason());
}

TEST(Dispatch, ErrorsLeaveTheSliceWithTheirPosition) {
    struct Case {
        const char* source;
        const char* message;
        std::uint64_t line;
    };
    for (const Case& c : {Case{"x = 1\ny = 1 // 0\n", "division by zero", 2},
                          Case{"x = 1.0 / 0\n", "division by zero", 1},
                          Case{"x = 1\n\ny = z\n", "name 'z' is not defined", 3}}) {
        Program r;
        r.load(c.source);
        auto result = r.run();
        ASSERT_FALSE(result) << c.source;
        // The error became the pending exception on its way out.
        EXPECT_TRUE(result.error().error.is_raised_marker());
        ASSERT_TRUE(r.in.state.pending_exception);
        EXPECT_EQ(exception_str(r.in, *r.in.state.pending_exception).value(), c.message);
        EXPECT_EQ(result.error().position.line, c.line);
    }
}

TEST(Dispatch, FastLocalsAndFallingOffTheCode) {
    auto code = std::make_shared<CodeObject>();
    code->instructions = {{PyOpcode::LoadConst, 0, 0, 0}, {PyOpcode::StoreFast, 0, 1, 0}, {PyOpcode::LoadFast, 0, 1, 0},
                          {PyOpcode::ReturnValue, 0, 0, 0}};
    code->constants = {CodeConstant{.kind = ConstantKind::Int, .int_value = 5}};
    code->positions.resize(4);
    Program r;
    r.globals = bind_locals(r.in, r.machine.meter, std::nullopt, nullptr, {}, {}).value();
    r.in.state.locals = {Value::absent(), Value::absent()};
    r.enter(code, 0);
    auto result = r.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, StepOutcome::Return);
    EXPECT_EQ(result->value, Value::from_int(5));

    // Reading the slot before it is bound raises (UnboundLocalError, left pending without a
    // handler); then a body whose last instruction falls through.
    code->instructions = {{PyOpcode::LoadFast, 0, 0, 0}};
    Program unbound;
    unbound.globals = bind_locals(unbound.in, unbound.machine.meter, std::nullopt, nullptr, {}, {}).value();
    unbound.in.state.locals = {Value::absent()};
    unbound.enter(code, 0);
    auto failed = unbound.run();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().error.is_raised_marker());

    code->instructions = {{PyOpcode::LoadConst, 0, 0, 0}};
    Program off;
    off.globals = bind_locals(off.in, off.machine.meter, std::nullopt, nullptr, {}, {}).value();
    off.enter(code, std::nullopt);
    failed = off.run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.message(), "instruction pointer left the code object");
    EXPECT_EQ(off.instructions(), 2u);
}

// Each iteration of these loops runs a fixed number of instructions, whichever path of the loop
// runs them (plain calls and returns, method and attribute loads and stores, a return through a
// try, a call the general path binds): a hundred more iterations charge a hundred times that.
TEST(Dispatch, CallsAndAttributesChargeOneUnitPerInstruction) {
    struct Case {
        const char* setup;
        const char* call;
        std::uint64_t per_iteration;
    };
    const Case cases[] = {
        {"def f(x):\n    return x\n", "f(i)", 9},
        {"class C:\n    def __init__(self):\n        self.v = 1\n    def m(self, y):\n        self.v += y\n"
         "        return self.v\nc = C()\n",
         "c.m(i)", 18},
        {"def g(x):\n    try:\n        return x\n    finally:\n        pass\n", "g(i)", 11},
        {"def h(x, y=2):\n    return x + y\n", "h(i)", 11},
        {"def d(n):\n    if n == 0:\n        return 0\n    return d(n - 1) + 1\n", "d(3)", 49},
    };
    for (const Case& c : cases) {
        auto instructions = [&](int n) {
            Program r;
            r.load(std::string(c.setup) + "for i in range(" + std::to_string(n) + "):\n    " + c.call + "\n");
            auto result = r.run();
            EXPECT_TRUE(result && result->kind == StepOutcome::Halt) << c.call;
            return r.instructions();
        };
        EXPECT_EQ(instructions(105) - instructions(5), 100 * c.per_iteration) << c.call;
    }
}

// Native calls made between the loop's commonest instructions: their failures keep the line
// of the call, a CPU limit stops the loop at the same point however the slices fall, and the
// loop goes on with what the call left on the stack.
TEST(Dispatch, NativeCallsInsideLoops) {
    struct Failing {
        const char* source;
        const char* message;
        std::uint64_t line;
    };
    for (const Failing& c :
         {Failing{"n = 0\nfor i in range(40):\n    n = n + len(str(i))\nlen(n)\n", "object of type 'int' has no len()", 4},
          Failing{"a = []\nfor i in range(100):\n    a.append(i)\n    a.pop()\n    a.pop()\n", "pop from empty list", 5}}) {
        Program r;
        r.load(c.source);
        auto result = r.run();
        ASSERT_FALSE(result) << c.source;
        ASSERT_TRUE(r.in.state.pending_exception);
        EXPECT_EQ(exception_str(r.in, *r.in.state.pending_exception).value(), c.message);
        EXPECT_EQ(result.error().position.line, c.line);
    }

    const char* loop = "a = []\nfor i in range(3000):\n    a.append(len(str(i)) + i)\nt = 0\nfor v in a:\n    t = t + v\n";
    Program whole;
    whole.load(loop);
    auto done = whole.run();
    ASSERT_TRUE(done && done->kind == StepOutcome::Halt);
    EXPECT_EQ(whole.global("t"), Value::from_int(3000 * 2999 / 2 + 10 * 1 + 90 * 2 + 900 * 3 + 2000 * 4));
    const std::uint64_t compile = whole.cpu_before, used = whole.instructions();
    for (std::uint64_t budget : {used / 3, used / 2 + 1, used - 1}) {
        Program r(compile + budget);
        r.load(loop);
        // The stop ends the loop at an instruction (137) or inside a call (its failure).
        auto result = r.run();
        if (result) {
            EXPECT_TRUE(result->kind == StepOutcome::Exit && result->status == 137) << budget;
        }
        EXPECT_EQ(r.machine.meter.stop_reason(), StopReason::cpu_exhausted);
        EXPECT_GE(r.instructions(), budget);
    }
}

// Loops over chains of generators switch frames at every item, through `yield from` and with
// try handlers and handled exceptions held across yields (an exception raised and caught inside
// a generator still lands in its own handler): the total is right, every instruction is charged
// once (each YieldFrom a value passes through included), and a CPU limit stops the loop after
// exactly its budget wherever the budget falls, or inside the making of an exception.
TEST(Dispatch, GeneratorChainsStopAfterExactlyTheBudget) {
    struct Case {
        const char* source;
        std::int64_t total;
        std::uint64_t instructions;
        bool makes_exceptions;  // a stop may fall inside the making of one
    };
    for (const Case& c : {
             Case{"def numbers(n):\n    for i in range(n):\n        yield i\n"
                  "def evens(src):\n    for x in src:\n        if x % 2 == 0:\n            yield x\n"
                  "def chain(src):\n    yield from src\n"
                  "def outer(src):\n    yield from chain(src)\n"
                  "total = 0\nfor v in outer(evens(numbers(300))):\n    total += v\n",
                  149 * 150, 6554, false},
             Case{"def guarded(n):\n    try:\n        for i in range(n):\n            yield i\n    finally:\n        pass\n"
                  "def handling(n):\n    for i in range(n):\n        try:\n            raise KeyError(i)\n"
                  "        except KeyError:\n            yield i\n"
                  "def chain(a, b):\n    try:\n        yield from a\n        yield from b\n    finally:\n        pass\n"
                  "total = 0\nfor v in chain(guarded(100), handling(20)):\n    total += v\n",
                  4950 + 190, 2062, true},
         }) {
        Program whole;
        whole.load(c.source);
        auto done = whole.run();
        ASSERT_TRUE(done && done->kind == StepOutcome::Halt);
        EXPECT_EQ(whole.global("total"), Value::from_int(c.total));
        EXPECT_TRUE(whole.in.state.handlers.empty());
        EXPECT_TRUE(whole.in.state.active_exceptions.empty());
        const std::uint64_t compile = whole.cpu_before, used = whole.instructions();
        EXPECT_EQ(used, c.instructions);
        // Consecutive budgets cover every instruction of an item's way through the frames.
        std::vector<std::uint64_t> budgets{used / 4};
        for (std::uint64_t b = used / 2; b < used / 2 + 40; ++b) budgets.push_back(b);
        for (std::uint64_t b = used - 200; b < used - 170; ++b) budgets.push_back(b);
        for (std::uint64_t budget : budgets) {
            Program r(compile + budget);
            r.load(c.source);
            auto result = r.run();
            ASSERT_TRUE(result || c.makes_exceptions);
            if (result) {
                EXPECT_EQ(result->kind, StepOutcome::Exit);
                EXPECT_EQ(r.instructions(), budget);
            }
            EXPECT_EQ(r.machine.meter.stop_reason(), StopReason::cpu_exhausted);
        }
    }
}

// A for loop makes the iterator of a plain list, tuple or range on the fast path; subclasses,
// dicts and strs take the general one. The code after each loop sees the stack the loop left,
// a value that cannot be iterated fails at its line, and a CPU limit stops the loops after
// exactly the budget wherever it falls outside the generator.
TEST(Dispatch, ForLoopsOverEachKindOfIterable) {
    const char* source =
        "class L(list):\n    def __iter__(self):\n        yield 99\n"
        "class T(tuple):\n    pass\n"
        "def total(xs):\n    s = 0\n    for a in xs:\n        for b in range(a):\n            s += b\n"
        "    return s + [s][0]\n"
        "r = total([1, 2, 3]) + total((4, 5)) + total(range(6)) + total(L([1, 2])) + total(T((3, 4)))\n"
        "r = r + total({2: 0, 3: 0})\nn = 0\nfor c in 'abc':\n    n += 1\n";
    Program whole;
    const std::uint64_t used = whole.run_to_end(source), compile = whole.cpu_before;
    EXPECT_EQ(whole.global("r"), Value::from_int(8 + 32 + 40 + 9702 + 18 + 8));
    EXPECT_EQ(whole.global("n"), Value::from_int(3));
    for (std::uint64_t budget : {used / 3, used / 2 + 1, used * 3 / 4}) {
        Program r(compile + budget);
        r.load(source);
        // The stop ends the run at an instruction (137) or inside the generator's call (its
        // failure).
        auto result = r.run();
        if (result) {
            EXPECT_TRUE(result->kind == StepOutcome::Exit && result->status == 137) << budget;
            EXPECT_EQ(r.instructions(), budget);
        }
        EXPECT_EQ(r.machine.meter.stop_reason(), StopReason::cpu_exhausted);
    }

    Program bad;
    bad.load("t = 0\nfor i in [1, 2]:\n    t += i\nfor j in t:\n    pass\n");
    auto failed = bad.run();
    ASSERT_FALSE(failed);
    ASSERT_TRUE(bad.in.state.pending_exception);
    EXPECT_EQ(exception_str(bad.in, *bad.in.state.pending_exception).value(), "'int' object is not iterable");
    EXPECT_EQ(failed.error().position.line, 4u);
}

// Each lookup of a manager's __enter__ or __exit__ charges a unit per class of the MRO searched:
// three on entry (two checks and the load) and one on exit, so a manager whose methods lie two
// classes further up costs eight more per statement, whether its exit sees an exception or not.
TEST(Dispatch, WithLookupsChargeTheClassesSearched) {
    const std::string classes =
        "class A:\n    def __enter__(self):\n        return self\n    def __exit__(self, *a):\n        return True\n"
        "class B(A):\n    pass\nclass C(B):\n    pass\n";
    auto instructions = [&](const char* manager, const char* body, int n) {
        Program r;
        r.load(classes + "m = " + manager + "()\nfor i in range(" + std::to_string(n) + "):\n    with m:\n        " +
               body + "\n");
        auto result = r.run();
        EXPECT_TRUE(result && result->kind == StepOutcome::Halt) << manager << " " << body;
        return r.instructions();
    };
    for (const char* body : {"pass", "raise KeyError(i)"}) {
        const std::uint64_t near = instructions("A", body, 105) - instructions("A", body, 5);
        const std::uint64_t far = instructions("C", body, 105) - instructions("C", body, 5);
        EXPECT_EQ(far - near, 100u * 8) << body;
    }
}


// The units of big int operators and comparisons: their instructions, the kernel's work for their
// operands' words and the heap's charge for each result, in loops and straight through, against
// words of both signs and results that fall back into a word.
TEST(Dispatch, BigIntOperatorsChargeTheirWorkAndResults) {
    struct Case {
        const char* source;
        std::uint64_t units;
    };
    const Case cases[] = {
        {"a = 3 ** 90\nb = -(7 ** 40)\nfor i in range(40):\n    x = a * b + a // (i + 1) - a % (i + 3)\n    y = (i - 2 ** 63) * 3\n", 2990},
        {"a = 3 ** 90\nb = -(7 ** 40)\nx = a * b + a // 7 - a % 9\ny = b // a, b % a, a - a, (5 - 2 ** 63) * 3\n", 122},
        {"a = 2 ** 127 + 5\nn = 0\nfor w in (3, -3, 2 ** 62, -2 ** 63):\n    n += a // w + a % w + w // a + w % a\n", 284},
        {"a = 2 ** 200\nn = 0\nfor i in range(30):\n    if a > i and i < a and a != i * a and a >= a:\n        n += 1\n", 1103},
    };
    for (const Case& c : cases) {
        Program r;
        EXPECT_EQ(r.run_to_end(c.source), c.units) << c.source;
    }
}

// A sort's comparisons of instances through their plain `__lt__` leave the scope's root stack as
// they found it once the method is known, however many the sort makes (the caller roots the keys
// itself): a long sort cannot fill the stack.
TEST(Dispatch, RepeatedLessThanKeepsTheRootStackFlat) {
    Program p;
    p.run_to_end("class V:\n    def __init__(self, v):\n        self.v = v\n    def __lt__(self, o):\n"
                 "        return self.v < o.v\na, b = V(1), V(2)\n");
    RuntimeContext ctx{p.machine, {}, {}, p.in.heap, p.in.state, p.out, p.err, p.in.heap.root_depth(), false, false,
                       &p.in, &p.in};
    const Value a = p.global("a"), b = p.global("b");
    p.in.heap.push_root(a), p.in.heap.push_root(b);
    EngineRuntime rt(ctx);
    LessThanSite site;
    // The first comparison looks the method up (and roots what it found) once.
    ASSERT_TRUE(rt.less_than_at(site, a, b).value_or(false));
    const std::size_t depth = p.in.heap.root_depth();
    for (int i = 0; i < 100; ++i) {
        auto lt = rt.less_than_at(site, a, b), gt = rt.less_than_at(site, b, a);
        ASSERT_TRUE(lt && gt);
        EXPECT_TRUE(*lt);
        EXPECT_FALSE(*gt);
    }
    EXPECT_EQ(p.in.heap.root_depth(), depth);
}

// A native call's long loop of Python calls whose results it keeps rooted (a sort through an
// `__lt__` that takes a default, whose comparisons go the general way) ends the run as out of
// memory once the scoped root stack nears its maximum, rather than filling it and stopping the
// host. Here the depth that counts as near full is lowered, as a gigabyte of handles would reach it.
TEST(Dispatch, ScopedRootsNearTheirMaximumEndTheRunAsOutOfMemory) {
    constexpr std::string_view kSort =
        "class V:\n    def __init__(self, v):\n        self.v = v\n"
        "    def __lt__(self, o, k=0):\n        return self.v < o.v\n"
        "xs = [V((i * 7919) % 2000) for i in range(2000)]\nxs.sort()\nprint(xs[0].v, xs[-1].v)\n";
    for (const bool lowered : {false, true}) {
        Machine machine = Machine::build({.cpu = 200'000'000, .memory = 256 << 20, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        if (lowered) in.heap.set_roots_near_full_depth(in.heap.root_depth() + 5000);
        const ProgramRun run = run_program_on(machine, in, kSort);
        if (!lowered) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "0 1999\n");
            EXPECT_FALSE(machine.meter.stop_reason());
        } else {
            EXPECT_EQ(machine.meter.stop_reason(), StopReason::memory_exhausted) << run.out << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
}
}  // namespace
}  // namespace tw::py
