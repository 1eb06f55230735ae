// Control flow of idiomatic programs: generators and coroutines, iteration, exception matching,
// with statements, assert, rich comparison and containment.
#include <gtest/gtest.h>

#include <string>

#include "kernel/scheduler.h"
#include "python/front/definitions.h"
#include "python/vm/namespace.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// A dispatched program whose __main__ holds `stdin` (the text stream) and `stdin_bytes` (the byte
// stream), reading descriptor 0 of the machine.
struct StdinProgram {
    Machine machine = Machine::build({.cpu = 5'000'000, .memory = 64 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    // The id of the open input, not a descriptor number; the tests pass it to `append_input` and
    // `close_input`.
    std::uint32_t input = 0;
    // Kept for the program's whole life, because each resumption is given the same code object.
    CodeObjectPtr code;
    std::vector<std::string> argv{"-c"};
    // Both gather text across steps, so a test compares everything printed so far, not just the
    // last step's part.
    std::string out, err;

    explicit StdinProgram(std::string_view source) {
        input = *machine.open_descriptions.insert_open_input();
        // Puts the input at descriptor 0 before any code runs, since both stream objects read from
        // there.
        EXPECT_TRUE(machine.install_active_descriptor(0, input).has_value());
        // The numbers given to `of_stream` pick stream objects, not descriptors: 3 is the byte
        // view of the same input that 0 reads as text.
        std::vector<std::pair<std::string, Value>> attrs{
            {"__name__", Value::try_inline_str("__main__")},
            {"stdin", intern_static_definition(StaticDefinition::of_stream(0))},
            {"stdin_bytes", intern_static_definition(StaticDefinition::of_stream(3))}};
        auto module = new_module_object(in, machine.meter, "__main__", attrs);
        EXPECT_TRUE(module.has_value());
        // The module must be registered before the first step, so that the program finds `stdin`
        // and `stdin_bytes` among its globals.
        EXPECT_TRUE(in.heap.insert_module("__main__", module->module).has_value());
        // The result is nested, and both layers must hold a value before there is code to run.
        code = compile_module_source(in.heap, machine.meter, source).value().value();
    }
    MainModuleStep step() {
        // Runs on through unfinished steps and returns at the first other outcome, such as blocked
        // or finished. After a blocked one, add input or close it before calling again, or the
        // program has nothing new to read.
        for (;;) {
            // The interpreter holds the place where the program stopped, so calling with the same
            // arguments continues it rather than starting over.
            MainModuleStep s = run_main_module(in, code, machine, argv, {}, {.dispatched = true}, out, err);
            if (s.kind != MainModuleStep::Kind::NotFinished) return s;
        }
    }
};

TEST(Semantics, ForOverStdinWaitsForEachLine) {
    // The loop runs inside a generator consumed by another loop: the whole program waits.
    StdinProgram p("def lines():\n    for line in stdin:\n        yield line.strip()\n"
                   "for l in lines():\n    print('got', l)\nprint('end')\n");
    MainModuleStep s = p.step();
    ASSERT_EQ(s.kind, MainModuleStep::Kind::Blocked);
    // The wait names the open input by its id, not by descriptor 0.
    EXPECT_EQ(*s.wait, WaitReason::input_readable(p.input));
    // One whole line and the start of another: the first is printed, while "tw" is held until its
    // newline comes.
    ASSERT_TRUE(p.machine.append_input(p.input, "one\ntw"));
    EXPECT_EQ(p.step().kind, MainModuleStep::Kind::Blocked);
    EXPECT_EQ(p.out, "got one\n");
    // Completes the held "tw", so the loop sees "two" as a single line.
    ASSERT_TRUE(p.machine.append_input(p.input, "o\n"));
    EXPECT_EQ(p.step().kind, MainModuleStep::Kind::Blocked);
    // Closing marks the end of input; until then an empty stream means wait, and the loop cannot
    // end.
    ASSERT_TRUE(p.machine.close_input(p.input));
    s = p.step();
    ASSERT_EQ(s.kind, MainModuleStep::Kind::Finished);
    EXPECT_EQ(s.exit.kind, MainModuleExit::Kind::Success);
    EXPECT_EQ(p.out, "got one\ngot two\nend\n");
    EXPECT_EQ(p.err, "");
}

// A read method called on the stream waits and is repeated with its arguments once input
// arrives, whether called on the stream or through a bound method.
TEST(Semantics, StreamReadMethodsWaitAndRepeatWithTheirArguments) {
    StdinProgram p("r = stdin.read\nprint(repr(stdin.readline()), repr(r(3)), repr(stdin.readline(2)))\n");
    // Stops inside the first `readline()`, before the other two reads in the same call have run.
    ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Blocked);
    // No newline yet, so `readline()` must wait again without losing "ab".
    ASSERT_TRUE(p.machine.append_input(p.input, "ab"));
    ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Blocked);
    // The newline completes "ab\n", and then `r(3)` has only "xy" and waits for a third character.
    ASSERT_TRUE(p.machine.append_input(p.input, "\nxy"));
    ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Blocked);
    // The "z" completes "xyz", then `readline(2)` takes "wv" and leaves "u" unread. The program
    // finishes although the input is still open.
    ASSERT_TRUE(p.machine.append_input(p.input, "zwvu"));
    MainModuleStep s = p.step();
    ASSERT_EQ(s.kind, MainModuleStep::Kind::Finished);
    EXPECT_EQ(s.exit.kind, MainModuleExit::Kind::Success);
    EXPECT_EQ(p.out, "'ab\\n' 'xyz' 'wv'\n");
    EXPECT_EQ(p.err, "");
}

TEST(Semantics, YieldFromStdinWaitsToo) {
    StdinProgram p("def lines():\n    yield from stdin\nfor l in lines():\n    print(repr(l))\n");
    // The stream is the delegate of `yield from` here, so the wait has to pass through the
    // generator to the whole program.
    ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Blocked);
    ASSERT_TRUE(p.machine.append_input(p.input, "a\n"));
    ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Blocked);
    ASSERT_TRUE(p.machine.append_input(p.input, "b"));
    // The close turns the unfinished "b" into a last line without a newline.
    ASSERT_TRUE(p.machine.close_input(p.input));
    ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Finished);
    EXPECT_EQ(p.out, "'a\\n'\n'b'\n");
}

TEST(Semantics, StdinByteLinesAndNativeConsumers) {
    StdinProgram p("for b in stdin_bytes:\n    print(b)\n");
    // The byte 0xff is not valid UTF-8, so it shows that the byte stream passes bytes through
    // undecoded. With the input complete and closed before the first step, the program never
    // waits.
    ASSERT_TRUE(p.machine.append_input(p.input, "a\xff\nb"));
    ASSERT_TRUE(p.machine.close_input(p.input));
    ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Finished);
    EXPECT_EQ(p.out, "b'a\\xff\\n'\nb'b'\n");
}

TEST(Semantics, BuiltinsConsumingStdinWaitForEachPiece) {
    // Each program gets its input in three pieces; the builtin's loop waits for each of them.
    struct Case {
        const char* source;
        const char* out;
    } const cases[] = {
        {"print(sum(len(l) for l in stdin))\n", "9\n"},
        {"print(list(l for l in stdin))\n", "['1\\n', '2\\n', '3\\n', '4 5']\n"},
        {"print(list(stdin), list(stdin))\n", "['1\\n', '2\\n', '3\\n', '4 5'] []\n"},
        {"print(tuple(stdin_bytes))\n", "(b'1\\n', b'2\\n', b'3\\n', b'4 5')\n"},
        {"def words():\n    for l in stdin:\n        yield from l.split()\n"
         "print(sorted(words(), reverse=True), end=' ')\nprint('|'.join(words()))\n",
         "['5', '4', '3', '2', '1'] \n"},
        {"print(max((len(l) for l in stdin), default=0), dict(enumerate(stdin)))\n", "3 {}\n"},
        {"print(*(l.strip() for l in stdin), sep='+')\n", "1+2+3+4 5\n"},
        // next() steps the generator in the dispatch loop, also from a function it calls.
        {"def g():\n    for l in stdin:\n        yield l.strip()\nit = g()\n"
         "def take():\n    return next(it), next(it, 'x')\nprint(*take(), next(it))\nprint(next(it), next(it, 'end'))\n",
         "1 2 3\n4 5 end\n"},
        {"def count():\n    n = 0\n    for l in stdin:\n        n += 1\n    return n\n    yield\n"
         "try:\n    next(count())\nexcept StopIteration as e:\n    print('stop', e.value)\n",
         "stop 4\n"},
        // Unpacking and displays with starred generators wait in the dispatch loop too.
        {"def g():\n    for l in stdin:\n        yield l.strip()\na, *b, c = g()\nprint(a, b, c, [*g()], (*g(),), {*g()})\n",
         "1 ['2', '3'] 4 5 [] () set()\n"},
    };
    for (const Case& c : cases) {
        // A new machine and interpreter for each case, so no unread input carries over.
        StdinProgram p(c.source);
        // Nothing has arrived yet, so every program must stop at its first read.
        ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Blocked) << c.source;
        // Gives the line "1\n" and an unfinished "2", which keeps the builtin waiting partway
        // through its loop.
        ASSERT_TRUE(p.machine.append_input(p.input, "1\n2"));
        ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Blocked) << c.source;
        // Finishes "2\n", adds "3\n" and leaves "4 5" open. The lines then have lengths 2, 2, 2
        // and 3, which is the 9 of the first case.
        ASSERT_TRUE(p.machine.append_input(p.input, "\n3\n4 5"));
        ASSERT_EQ(p.step().kind, MainModuleStep::Kind::Blocked) << c.source;
        // Ends the last line, "4 5". A second pass over the stream in the same program then finds
        // nothing, hence the empty results in several cases.
        ASSERT_TRUE(p.machine.close_input(p.input));
        MainModuleStep s = p.step();
        ASSERT_EQ(s.kind, MainModuleStep::Kind::Finished) << c.source;
        EXPECT_EQ(s.exit.kind, MainModuleExit::Kind::Success) << c.source << s.exit.message << p.err;
        EXPECT_EQ(p.out, c.out) << c.source;
    }
}

// The first send returns 'first'. Sending 21 makes the first await return 42, and the second await
// yields 'first' again. The thrown KeyError is caught inside `main`, which returns 42 * 2 + 1, so
// the result is 85.
TEST(Semantics, AwaitDelegatesLikeYieldFrom) {
    // A coroutine driven by hand: what the awaited object's iterator yields comes out of send(),
    // the values sent and the exceptions thrown go into it, an awaited coroutine runs inline.
    expect_matches_host(
        "class Aw:\n    def __await__(self):\n        x = yield 'first'\n        return x * 2\n"
        "async def child():\n    return 1\n"
        "async def main():\n    v = await Aw()\n    print('woke with', v)\n"
        "    try:\n        await Aw()\n    except KeyError as e:\n        print('injected', e)\n"
        "    return v * 2 + await child()\n"
        "c = main()\nprint(c.send(None))\nprint(c.send(21))\n"
        "try:\n    c.throw(KeyError('k'))\nexcept StopIteration as e:\n    print('result', e.value)\n");
}

TEST(Semantics, AsyncWithAwaitsEnterAndExit) {
    // __aenter__ and __aexit__ are coroutines the awaits run inline: nothing reaches the driver.
    ProgramRun r = run_program(
        "class M:\n    async def __aenter__(self):\n        return 'm'\n"
        "    async def __aexit__(self, t, v, tb):\n        print('aexit', t.__name__ if t else None)\n        return True\n"
        "async def body(fail):\n    async with M() as m:\n        print('in', m)\n        if fail:\n            raise ValueError('x')\n"
        "    return 'done'\n"
        "def drive(coro):\n    outcome = None\n    while True:\n        try:\n            awaited = coro.send(outcome)\n"
        "        except StopIteration as e:\n            return e.value\n"
        "        try:\n            outcome = (True, awaited.send(None))\n        except StopIteration as e:\n"
        "            outcome = (True, e.value)\n"
        "print(drive(body(False)))\nprint(drive(body(True)))\n");
    // In the second run `__aexit__` returns True, which swallows the ValueError, so the body goes
    // on after the `with` and still returns 'done'.
    EXPECT_EQ(r.out, "in m\naexit None\ndone\nin m\naexit ValueError\ndone\n") << r.err << r.message;
}

TEST(Semantics, GeneratorEdgeCases) {
    // Nested `yield from` counts towards the recursion limit: 300 levels exceed it and 200 do not.
    // Throwing a class makes an instance without arguments, so the text after "caught " is empty.
    ProgramRun r = run_program(
        "def chain(n):\n    if n == 0:\n        yield 1\n        return\n    yield from chain(n - 1)\n"
        "try:\n    list(chain(300))\nexcept RecursionError as e:\n    print(e)\nprint(list(chain(200)))\n"
        "class UserError(Exception):\n    pass\n"
        "def g():\n    try:\n        yield 1\n    except UserError as e:\n        yield 'caught ' + str(e)\n"
        "x = g()\nnext(x)\nprint(x.throw(UserError))\ny = g()\nnext(y)\nprint(y.throw(UserError('u')))\n"
        "try:\n    g().throw(5)\nexcept TypeError as e:\n    print(e)\n");
    EXPECT_EQ(r.out,
              "maximum recursion depth exceeded\n[1]\ncaught \ncaught u\n"
              "exceptions must be classes or instances deriving from BaseException, not int\n")
        << r.err << r.message;
}

TEST(Semantics, ExceptMatchingRefusesNonExceptionClasses) {
    // The last entry shows that a valid class in the tuple does not excuse an invalid member.
    for (const char* spec : {"42", "object", "C", "(ValueError, 3)"}) {
        ProgramRun r = run_program(std::string("class C:\n    pass\ntry:\n    raise KeyError\nexcept ") + spec +
                                   ":\n    pass\nexcept BaseException:\n    print('caught')\n");
        // The error comes from matching the first clause, and the `except BaseException` after it
        // in the same `try` does not catch it, so nothing is printed and the program ends with the
        // message.
        EXPECT_EQ(r.out, "") << spec;
        EXPECT_NE(r.message.find("catching classes that do not inherit from BaseException is not allowed"),
                  std::string::npos)
            << spec << r.message;
    }
    // A tuple within a tuple is searched too: the KeyError matches one level down.
    ProgramRun nested = run_program(
        "try:\n    {}['k']\nexcept (ValueError, (TypeError, KeyError)):\n    print('nested')\n");
    EXPECT_EQ(nested.out, "nested\n");
}

TEST(Semantics, WithProtocolErrorsNameTheMissingMethod) {
    ProgramRun r = run_program(
        "class OnlyExit:\n    def __exit__(self, *a):\n        pass\n"
        "for m in (5, OnlyExit()):\n    try:\n        with m:\n            pass\n    except TypeError as e:\n        print(e)\n");
    // The number 5 lacks both methods and the message names `__exit__`; `__enter__` is named when
    // it alone is missing.
    EXPECT_EQ(r.out,
              "'int' object does not support the context manager protocol (missed __exit__ method)\n"
              "'OnlyExit' object does not support the context manager protocol (missed __enter__ method)\n");
}

TEST(Semantics, AssertMessagesBecomeText) {
    ProgramRun r = run_program(
        "for msg in (None, '', 42, 'why'):\n    try:\n        assert 0, msg\n    except AssertionError as e:\n"
        "        print(e.args)\n");
    // None and the empty string both leave the exception without arguments, and the number 42
    // arrives as the string '42'.
    EXPECT_EQ(r.out, "()\n()\n('42',)\n('why',)\n");
}

TEST(Semantics, IndexTooLargeNamesInt) {
    ProgramRun r = run_program(
        "class Big:\n    def __index__(self):\n        return 2 ** 70\ntry:\n    [1][Big()]\nexcept IndexError as e:\n"
        "    print(e)\n");
    // The message names the type of the value `__index__` returned, not the class `Big` used as
    // the index; 2 ** 70 is beyond a 64-bit index.
    EXPECT_EQ(r.out, "cannot fit 'int' into an index-sized integer\n");
}

}  // namespace
}  // namespace tw::py
