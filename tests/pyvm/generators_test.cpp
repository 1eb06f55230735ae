// The generator and coroutine operations native modules use: coroutine steps for an event loop,
// throwing, closing and stepping iterators from native code.
#include <gtest/gtest.h>

#include "python/vm/compile.h"
#include "python/vm/engine.h"
#include "python/vm/equality.h"
#include "python/vm/exceptions.h"
#include "python/vm/iteration_runtime.h"
#include "python/vm/namespace.h"
#include "pyvm/program_fixture.h"
#include "pyvm/runtime_fixture.h"

namespace tw::py {
namespace {

struct NativeSteps : RuntimeFixture {
    Value ns;

    // Runs the module source; its globals stay in `ns`.
    void run(std::string_view source) {
        auto module = new_module_object(in, machine.meter, "m", {});
        ASSERT_TRUE(module.has_value());
        ns = module->namespace_;
        auto code = compile_module_source(in.heap, machine.meter, source).value().value();
        FrameDescriptor d{std::nullopt, ns, ns, Value::absent(), false, false};
        auto r = vm::run_code_synchronously(ctx, code, d);
        ASSERT_TRUE(r.has_value()) << r.error().error.message();
    }
    Value global(std::string_view name) { return namespace_get_str(in.heap, ns, name).value().value(); }
    std::string text(Value v) { return vm::str_text(ctx, v).value(); }
};

TEST_F(NativeSteps, CoroutineStepsReportYieldsResultAndRaise) {
    // `await` delegates to the awaitable's iterator: its yields come out of the step, the values
    // sent go back into it.
    run("class Y:\n    def __init__(self, v):\n        self.v = v\n    def __await__(self):\n"
        "        got = yield self.v\n        return got\n"
        "async def work():\n    a = await Y('first')\n    b = await Y('second')\n    return a + b\n"
        "async def broken():\n    await Y('x')\n    raise KeyError('bad')\nc = work()\nd = broken()\n");
    Value c = global("c");
    auto s1 = vm::runtime_coroutine_step(ctx, c, Value::none()).value();
    EXPECT_EQ(s1.kind, vm::CoroutineStep::Yielded);
    EXPECT_EQ(text(s1.value), "first");
    EXPECT_EQ(error_of(vm::runtime_coroutine_result(ctx, c)), "coroutine has not completed");
    auto s2 = vm::runtime_coroutine_step(ctx, c, Value::from_int(2)).value();
    EXPECT_EQ(s2.kind, vm::CoroutineStep::Yielded);
    EXPECT_EQ(text(s2.value), "second");
    auto done = vm::runtime_coroutine_step(ctx, c, Value::from_int(3)).value();
    EXPECT_EQ(done.kind, vm::CoroutineStep::Returned);
    EXPECT_EQ(done.value.as_int(), 5);
    EXPECT_EQ(vm::runtime_coroutine_result(ctx, c).value().as_int(), 5);  // the record keeps it

    Value d = global("d");
    ASSERT_TRUE(vm::runtime_coroutine_step(ctx, d, Value::none()).has_value());
    auto raised = vm::runtime_coroutine_step(ctx, d, Value::none()).value();
    EXPECT_EQ(raised.kind, vm::CoroutineStep::Raised);
    EXPECT_EQ(exception_type_name(in, raised.value).value_or(""), "KeyError");
    EXPECT_FALSE(in.state.pending_exception.has_value());
    EXPECT_EQ(error_of(vm::runtime_coroutine_step(ctx, Value::from_int(1), Value::none())), "expected a coroutine");
}

TEST_F(NativeSteps, ThrowAcceptsProgramExceptionClasses) {
    run("class UserError(Exception):\n    pass\n"
        "def g():\n    try:\n        yield 1\n    except UserError:\n        yield 'caught'\n    return 'end'\n"
        "x = g()\nclass NotError:\n    pass\n");
    Value x = global("x");
    EXPECT_EQ(vm::runtime_generator_state(ctx, x, Value::none()).value()->as_int(), 1);
    EXPECT_EQ(text(vm::runtime_generator_throw(ctx, x, global("UserError")).value()), "caught");
    EXPECT_EQ(error_of(vm::runtime_generator_throw(ctx, x, global("NotError"))),
              "exceptions must be classes or instances deriving from BaseException, not type");
    // Finishing raises StopIteration with the return value.
    auto stop = vm::runtime_generator_state(ctx, x, Value::none());
    ASSERT_TRUE(stop.has_value());
    EXPECT_FALSE(stop->has_value());
    EXPECT_TRUE(vm::runtime_generator_close(ctx, x).has_value());
}

TEST_F(NativeSteps, IteratorKindsAndNativeStepping) {
    run("def g():\n    yield 1\n    yield 2\nclass It:\n    def __next__(self):\n        raise StopIteration\n"
        "gen = g()\nit = It()\nlst = [1]\n");
    EXPECT_TRUE(vm::runtime_iterator_kind(ctx, global("gen")).value());
    EXPECT_TRUE(vm::runtime_iterator_kind(ctx, global("it")).value());
    EXPECT_FALSE(vm::runtime_iterator_kind(ctx, global("lst")).value());
    EXPECT_TRUE(vm::runtime_has_builtin_payload(ctx, global("it")).value());
    Value li = vm::runtime_get_iterator(ctx, global("lst")).value();
    EXPECT_EQ(vm::runtime_iterator_next(ctx, li).value()->as_int(), 1);
    EXPECT_FALSE(vm::runtime_iterator_next(ctx, li).value().has_value());
    EXPECT_EQ(vm::runtime_iterator_next(ctx, global("gen")).value()->as_int(), 1);
    EXPECT_FALSE(vm::runtime_iterator_next(ctx, global("it")).value().has_value());
    EXPECT_EQ(error_of(vm::runtime_get_iterator(ctx, Value::from_int(3))), "'int' object is not iterable");
    Value count = vm::runtime_new_count_iterator(ctx, 5, 2).value();
    EXPECT_TRUE(vm::runtime_iterator_state(ctx, count));
    EXPECT_EQ(vm::runtime_iterator_next(ctx, count).value()->as_int(), 5);
    EXPECT_EQ(vm::runtime_iterator_next(ctx, count).value()->as_int(), 7);
    // A reversed iterator reads its source live: an item gone ends it, for good.
    Value source = list({Value::from_int(1), Value::from_int(2), Value::from_int(3)});
    Value rev = alloc(ReversedIteratorPayload{3, source});
    EXPECT_EQ(vm::runtime_iterator_next(ctx, rev).value()->as_int(), 3);
    std::get<ListPayload>(in.heap.slot_mut(source).value()->object).items.resize(1);
    EXPECT_FALSE(vm::runtime_iterator_next(ctx, rev).value().has_value());
    std::get<ListPayload>(in.heap.slot_mut(source).value()->object).items.resize(3);
    EXPECT_FALSE(vm::runtime_iterator_next(ctx, rev).value().has_value());
}

TEST_F(NativeSteps, BuiltinEqualityNeverRunsProgramCode) {
    run("class E:\n    def __eq__(self, o):\n        raise RuntimeError('must not run')\n"
        "e = E()\npairs = [(1, 1.0), (2**60, float(2**60)), (2**53 + 1, float(2**53 + 1)), (1, 1 + 0j),\n"
        "         (float('nan'), float('nan')), ('ab', 'ab'), ([1, (2, 'x')], [1.0, (2, 'x')]), ([1], [1, 2]),\n"
        "         (range(0, 10, 3), range(0, 11, 3)), (range(0), range(5, 1)), (e, e), (e, E()), (None, 0)]\n");
    const bool expected[] = {true, true, false, true, false, true, true, false, true, true, true, false, false};
    Value pairs = global("pairs");
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        auto pair = vm::sequence_get_item(ctx, pairs, i).value().value();
        auto a = vm::sequence_get_item(ctx, pair, 0).value().value();
        auto b = vm::sequence_get_item(ctx, pair, 1).value().value();
        auto eq = vm::builtin_values_equal(ctx, a, b);
        ASSERT_TRUE(eq.has_value()) << i << ": " << eq.error().message();
        EXPECT_EQ(*eq, expected[i]) << i;
    }
    EXPECT_FALSE(vm::sequence_get_item(ctx, pairs, 99).value().has_value());
    EXPECT_EQ(error_of(vm::sequence_get_item(ctx, Value::from_int(1), 0)), "sequence handle changed object kind");
}

// A generator's locals live outside its scope while it is suspended and in the frame's slots while
// it runs: they must survive collections between steps, sends, throws and delegation, a body
// that reads its own frame (locals(), eval, vars()) sees them, and a
// generator whose scope is captured by an inner function keeps sharing it.
TEST(GeneratorLocals, SurviveStepsCollectionsAndDelegation) {
    expect_matches_host(
        "def keep(n):\n"
        "    head = 'v' * 100 + str(n)\n"
        "    parts = [head]\n"
        "    for i in range(n):\n"
        "        try:\n"
        "            t = yield len(parts)\n"
        "        except KeyError as e:\n"
        "            t = 'k' + str(e)\n"
        "        parts.append(str(t) * 50)\n"
        "    return ''.join(parts)[:104] + str(len(parts))\n"
        "def outer(n):\n"
        "    got = yield from keep(n)\n"
        "    yield got\n"
        "g = outer(30)\n"
        "print(next(g))\n"
        "for i in range(28):\n"
        "    junk = [str(k) * 20 for k in range(3000)]\n"
        "    print(g.throw(KeyError(i)) if i % 7 == 0 else g.send(i), end=' ')\n"
        "print(g.send('last'))\n"
        "def counter(step):\n"
        "    total = 0\n"
        "    def add(x):\n"
        "        return x + step\n"
        "    while total < 20:\n"
        "        total = add(total)\n"
        "        yield total\n"
        "print(list(counter(3)), sum(x * x for x in range(100)), [y for y in (z + 1 for z in range(5)) if y % 2])\n"
        "def late():\n"
        "    a = 1\n"
        "    yield a\n"
        "    b = a + 1\n"
        "    del a\n"
        "    yield b\n"
        "print(list(late()))\n"
        "class CM:\n"
        "    def __enter__(self):\n"
        "        print('enter')\n"
        "        return self\n"
        "    def __exit__(self, *a):\n"
        "        print('exit', a[0].__name__ if a[0] else None)\n"
        "        return True\n"
        "def guarded():\n"
        "    with CM():\n"
        "        yield 'in with'\n"
        "        raise KeyError('w')\n"
        "    try:\n"
        "        raise ValueError('v')\n"
        "    except ValueError as e:\n"
        "        yield 'handling ' + str(e)\n"
        "        yield repr(e)\n"
        "    yield 'after'\n"
        "print(list(guarded()))\n"
        "def peek(a):\n"
        "    b = a * 2\n"
        "    yield sorted(locals().items())\n"
        "    yield eval('a + b')\n"
        "    c = 5\n"
        "    yield sorted(vars())\n"
        "print(list(peek(3)))\n"
        "class Holder:\n"
        "    def __init__(self, n):\n"
        "        self.n = n\n"
        "    def items(self, k):\n"
        "        for i in range(k):\n"
        "            yield self.n + i\n"
        "def with_default(a, b=7):\n"
        "    yield a + b\n"
        "print(list(Holder(10).items(3)), list(Holder.items(Holder(1), 2)), list(with_default(1)),\n"
        "      list(with_default(1, 2)), list(with_default(b=3, a=4)))\n");
}

// Finished generators kept alive, some of whose locals referred to large lists and some only to
// numbers: the lists stay alive as long as their generators, as the peaks and collections
// recorded with and without memory limits show.
constexpr const char* kFinishedProgram = R"PY(def holder(n):
    big = [n] * n
    yield len(big)
def counter(n):
    k = n * 2
    yield k
kept = []
total = 0
for i in range(40):
    g = holder(3000 + i)
    for v in g:
        total += v
    kept.append(g)
    c = counter(i)
    total += next(c)
    for v in c:
        pass
    kept.append(c)
    junk = [i] * 2000
print(total, len(kept))
)PY";

TEST(GeneratorLocals, OfFinishedGeneratorsKeepWhatTheyReferTo) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 338100, 4218273, 1, 0},
        {50'000'000, 4 << 20, 0, 338458, 3528810, 21, 2},
        {50'000'000, 3 << 20, 137, 305280, 3136778, 19, 2},
    };
    expect_recorded_charges(kFinishedProgram, "122340 80\n", kCases);
}

}  // namespace
}  // namespace tw::py

namespace tw::py {
namespace {

// next() of a generator runs the helper the `_iteration` module binds now: a rebound helper is
// called, and a module removed from sys.modules is imported again.
TEST(NextHelper, FollowsTheModuleAndItsBindings) {
    ProgramRun r = run_program(
        "def g():\n    yield 1\n    yield 2\n    yield 3\n"
        "it = g()\nprint(next(it))\n"
        "import sys, _iteration\nold = _iteration.next_item\n"
        "_iteration.next_item = lambda i, *d: ('patched', d)\n"
        "print(next(it), next(it, 5))\n"
        "_iteration.next_item = old\nprint(next(it), next(it, 'end'))\n"
        "sys.modules.pop('_iteration')\n"
        "print(next(g()), list(g()))\n"
        "import _iteration as again\nprint(again is _iteration)\n"
        "again.next_item = lambda i, *d: 'again'\nprint(next(g()))\n");
    EXPECT_EQ(r.status, 0) << r.err << r.message;
    EXPECT_EQ(r.out, "1\n('patched', ()) ('patched', (5,))\n2 3\n1 [1, 2, 3]\nFalse\nagain\n");
}

}  // namespace
}  // namespace tw::py

namespace tw::py {
namespace {

// Builtins fed by a generator's frame take each item while the frame goes on where it is: the
// frame's locals, handlers and with blocks held across its yields, a builtin that stops early
// leaving the generator suspended for later steps, a total leaving 64 bits mid-way, and a body
// that raises part way through.
TEST(FedGenerators, FramesGoOnBetweenItems) {
    expect_matches_host(
        "class CM:\n"
        "    def __enter__(self):\n"
        "        print('enter')\n"
        "    def __exit__(self, *a):\n"
        "        print('exit', a[0])\n"
        "def held(n):\n"
        "    k = 0\n"
        "    with CM():\n"
        "        for i in range(n):\n"
        "            try:\n"
        "                k += i\n"
        "                yield k\n"
        "            finally:\n"
        "                k -= 1\n"
        "    yield -k\n"
        "print(sum(held(50)), max(held(20)), min(held(20)))\n"
        "g = held(30)\n"
        "print(any(x > 10 for x in g), next(g), sum(g))\n"
        "h = (i * 7 for i in range(100))\n"
        "print(all(x < 300 for x in h), next(h), list(h)[:3])\n"
        "big = (2 ** 62 + i for i in range(5))\n"
        "print(sum(big), sum(x * 1.5 for x in range(4)), sum(True for _ in range(5)))\n"
        "def breaks(n):\n"
        "    for i in range(n):\n"
        "        if i == 5:\n"
        "            raise ValueError(i)\n"
        "        yield i\n"
        "try:\n"
        "    print(sum(breaks(9)))\n"
        "except ValueError as e:\n"
        "    print('caught', e)\n"
        "def inner(n):\n"
        "    for i in range(n):\n"
        "        yield i * 2\n"
        "def pairs(it):\n"
        "    prev = None\n"
        "    for x in it:\n"
        "        if prev is not None:\n"
        "            yield prev + x\n"
        "        prev = x\n"
        "def relay(n):\n"
        "    yield from pairs(inner(n))\n"
        "print(sum(pairs(inner(1000))), all(x >= 0 for x in inner(100)), any(x < 0 for x in inner(100)),\n"
        "      max(relay(300)), min(y for y in relay(40) if y > 30))\n"
        "print(any(inner(5)), all(x - 3 for x in range(6)), all(x + 1 for x in range(4)), any(x for x in [0, 0]),\n"
        "      max(str(x) for x in range(12)), min((x for x in []), default='none'), sum(x for x in range(0)),\n"
        "      sum(x for x in (2 ** 63 - 2, 1, 1)), sum(x for x in (1, 0.5)), max(x for x in (3, 2.5, 7.25)))\n");
}

// A `for` loop over generators that hold handlers, exceptions being handled and with blocks across
// their yields, in a loop body that itself sits in a try statement and raises and handles on
// every step: each switch of frames leaves every handler with its own frame.
TEST(LoopedGenerators, HandlersStayWithTheirFrames) {
    expect_matches_host(
        "class CM:\n"
        "    def __enter__(self):\n"
        "        return self\n"
        "    def __exit__(self, *a):\n"
        "        print('exit', a[0])\n"
        "        return a[0] is KeyError\n"
        "def check(i, k):\n"
        "    if i % k == 0:\n"
        "        raise ValueError(i)\n"
        "    return i\n"
        "def guarded(n):\n"
        "    for i in range(n):\n"
        "        try:\n"
        "            yield i\n"
        "            check(i, 3)\n"
        "        except ValueError:\n"
        "            yield -i\n"
        "        finally:\n"
        "            check(i + 1, 100)\n"
        "def handling(n):\n"
        "    for i in range(n):\n"
        "        try:\n"
        "            raise KeyError(i)\n"
        "        except KeyError as e:\n"
        "            yield e.args[0]\n"
        "def withed(n):\n"
        "    with CM():\n"
        "        yield from guarded(n)\n"
        "        raise KeyError('end')\n"
        "def plain(it):\n"
        "    for x in it:\n"
        "        yield x * 10\n"
        "t = []\n"
        "try:\n"
        "    for a in plain(withed(6)):\n"
        "        try:\n"
        "            if a % 20 == 0:\n"
        "                raise ValueError(a)\n"
        "            t.append(a)\n"
        "        except ValueError as e:\n"
        "            t.append(('v', e.args[0]))\n"
        "    for b in handling(4):\n"
        "        for c in plain(guarded(3)):\n"
        "            t.append(b + c)\n"
        "    for d in plain(handling(3)):\n"
        "        raise IndexError(d)\n"
        "except IndexError as e:\n"
        "    t.append(('i', e.args[0]))\n"
        "g = guarded(4)\n"
        "print(t, next(g), g.throw(ValueError), next(g), [x for x in g])\n");
}

// Builtins that collect every item of a generator (str.join, list, tuple, set, sorted), and dict()
// and list.extend, which store each item as it comes (no temporary list), keep the output, CPU, memory peak and collections recorded from their general
// step, with no limit, with memory limits that stop or collect mid-way and CPU limits that stop
// inside a generator.
constexpr const char* kCollected = R"PY(def words(n):
    for i in range(n):
        yield 'word%d' % (i % 1000)
text = ' '.join(words(6000))
lines = '\n'.join('%s=%d' % ('k' + str(i), i) for i in range(4000))
rows = list([i] * 3 for i in range(3000))
keys = sorted((i * 7919) % 4001 for i in range(4000))
seen = set(i % 97 for i in range(4000))
d = dict((i, str(i)) for i in range(2000))
tup = tuple(x for x in range(3000))
acc = []
acc.extend(str(i) for i in range(3000))
print(len(text), len(lines), len(rows), keys[:3], len(seen), len(d), len(tup), acc[-1])
)PY";

TEST(FedGenerators, CollectorsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 569350, 1373474, 4, 0},
        {50'000'000, 2 << 20, 0, 574558, 1187258, 9, 1},
        {50'000'000, 1 << 20, 137, 398741, 1048570, 6, 0},
        {50'000'000, 500 << 10, 137, 245414, 506731, 2, 0},
        {30'000, 8 << 20, 137, 29478, 47436, 0, 0},
        {100'000, 8 << 20, 137, 99478, 282320, 0, 0},
        {250'000, 8 << 20, 137, 249478, 589982, 1, 0},
        {450'000, 8 << 20, 137, 449478, 1175938, 3, 0},
    };
    expect_recorded_charges(kCollected, "47339 41779 3000 [0, 1, 2] 97 2000 3000 2999\n", cases);
}

// Short tuples collected from generators and short lists joined by `+`, the shapes a permutation
// search makes over and over, keep the charges of their general allocation, both when a young
// collection falls between them and past the largest size made at once (64 items).
constexpr const char* kShortCollections = R"PY(def perms(pool):
    n = len(pool)
    idx = list(range(n))
    for k in range(n * 12):
        i = k % n
        idx[i:] = idx[i + 1:] + idx[i:i + 1]
        yield tuple(pool[j] for j in idx)
out = 0
for pool in ((3, 1, 4, 1, 5), tuple(range(70)), ([0], 'a', (2,))):
    for t in perms(pool):
        out += len(t) + len(set(t[j] if type(t[j]) is int else j for j in range(len(t))))
wide = [0] * 64
for i in range(300):
    wide = wide[1:] + [i] + (wide[:1] if i % 2 else [])
print(out, len(wide), wide[-3:], tuple(x for x in ()), tuple(x for x in range(65))[-1])
)PY";

TEST(FedGenerators, ShortCollectionsAndJoinsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 2301110, 643723, 32, 0},
        {50'000'000, 400 << 10, 0, 2302315, 408907, 65, 1},
        {50'000'000, 200 << 10, 137, 577391, 204787, 18, 18},
        {400'000, 8 << 20, 137, 399435, 543699, 5, 0},
        {1'500'000, 8 << 20, 137, 1499435, 584459, 18, 0},
        {2'100'000, 300 << 10, 137, 2099435, 307195, 50, 4},
    };
    expect_recorded_charges(kShortCollections, "118356 214 [298, 299, 157] () 64\n", cases);
}

// Generator functions and methods called with their positional parameters exactly are made at
// once; every other binding (defaults, keywords, star arguments, too many values to hold, a wrong
// count) takes the general one, with its errors. Closures, a receiver, coroutines and unbound
// locals behave the same either way.
TEST(GeneratorCalls, BindAsTheGeneralCall) {
    expect_matches_host(
        "import asyncio\n"
        "def g0():\n"
        "    yield 1\n"
        "def g2(a, b):\n"
        "    for i in range(a):\n"
        "        yield i * b\n"
        "def g9(a, b, c, d, e, f, g, h, i):\n"
        "    yield a + b + c + d + e + f + g + h + i\n"
        "def g8(a, b, c, d, e, f, g, h):\n"
        "    yield a + b + c + d + e + f + g + h\n"
        "def gd(a, b=5):\n"
        "    yield a + b\n"
        "def gk(*a, **k):\n"
        "    yield len(a) + len(k)\n"
        "def outer(n):\n"
        "    base = n * 10\n"
        "    def inner(k):\n"
        "        for j in range(k):\n"
        "            yield base + j\n"
        "    return list(inner(3)) + [sum(x + base for x in range(n))]\n"
        "class C:\n"
        "    def __init__(self, n):\n"
        "        self.n = n\n"
        "    def items(self, m):\n"
        "        for i in range(self.n):\n"
        "            yield i * m\n"
        "    @staticmethod\n"
        "    def st(a):\n"
        "        yield a\n"
        "async def co(a, b):\n"
        "    return a * b\n"
        "def unbound(n):\n"
        "    if n:\n"
        "        yield x\n"
        "    x = 1\n"
        "    yield x\n"
        "t = 0\n"
        "for r in range(400):\n"
        "    t += sum(g2(3, r)) + next(g0()) + next(g8(*range(8))) + next(g9(*range(9))) + next(gd(r)) + next(gk(1, 2, z=3))\n"
        "    t += sum(C(3).items(r)) + next(C.st(r)) + sum(outer(r % 4))\n"
        "    t += asyncio.run(co(r, 2)) if r % 100 == 0 else 0\n"
        "print(t)\n"
        "for bad in ('g2(1)', 'g2(1, 2, 3)', 'g2(1, c=2)', 'g0(1)', 'g9(*range(8))'):\n"
        "    try:\n"
        "        eval(bad)\n"
        "        print('no error', bad)\n"
        "    except TypeError as e:\n"
        "        print(bad, e)\n"
        "try:\n"
        "    print(list(unbound(1)))\n"
        "except UnboundLocalError as e:\n"
        "    print('unbound', type(e).__name__)\n"
        "print(list(unbound(0)), [list(g2(k, 2)) for k in range(3)], (lambda: (yield 7))().send(None))\n");
}

// sum, any, all, min and max of a generator expression made per call, fed from their call site,
// keep the output, CPU, memory peak and collections recorded from the general call, with no limit,
// with memory limits that collect mid-way and CPU limits that stop inside a generator or a call.
constexpr const char* kReduced = R"PY(def g(n):
    for i in range(n):
        yield i
def step(r):
    xs = [r, r + 1, r + 2]
    t = sum(v for v in xs) + max(v for v in xs) + min(g(3)) + any(v > r for v in xs) + all(g(2))
    return t + sum(v * 0.5 for v in xs) + sum(2 ** 62 + v for v in xs) % 7
t = 0
for r in range(3000):
    t += step(r)
print(t, sum(x for x in []), max((x for x in []), default=-1), ''.join(str(v) for v in g(4)), list(g(3)))
)PY";

TEST(FedGenerators, ReducersKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 1203343, 559166, 44, 0},
        {50'000'000, 256 << 10, 0, 1299053, 262014, 89, 89},
        {50'000'000, 64 << 10, 0, 1302295, 65518, 375, 375},
        {20'000, 8 << 20, 137, 19588, 411878, 0, 0},
        {150'000, 8 << 20, 137, 149588, 530430, 5, 0},
        {400'000, 1 << 20, 137, 399588, 273326, 29, 0},
        {900'000, 256 << 10, 137, 899588, 262014, 62, 61},
    };
    expect_recorded_charges(kReduced, "24773246.0 0 -1 0123 [0, 1, 2]\n", cases);
}

// Float items fed to sum, min and max: an int total turned float by its first float, floats and
// ints added to a float total with its compensation, a NaN and signed zeros compared, a big int
// and a complex that leave the float total, a str refused mid-way, an error raised between items,
// and stops inside the generators.
constexpr const char* kFloatReduced = R"PY(def g(xs):
    for x in xs:
        yield x
def bad():
    yield 1.5
    raise ValueError('inside')
rows = [[0.1] * 10, [1, 2.5, 3], [0, 1e16, 1.0, -1e16], [-0.0, 0.0], [0.0, -0.0], [float('nan'), 1.0],
        [1.0, float('nan'), 0.5], [2 ** 70, 1.5], [1.5, 2 ** 70], [3, 2.0, 3.0], [True, 0.5]]
out = [sum(x for x in [1.0, 1j, 2.0])]
for r in rows:
    out.append((sum(x for x in r), sum(g(r), 0.25), max(x for x in r), min(g(r))))
for f in (sum, max):
    try:
        f(x for x in [1.0, 'a'])
    except TypeError as e:
        out.append(str(e))
    try:
        f(bad())
    except ValueError as e:
        out.append(str(e))
t = 0.0
ks = [i * 0.37 for i in range(50)]
for i in range(1000):
    t += sum(k * 1.5 for k in ks[i % 7:i % 7 + 20]) + max(k for k in ks[i % 11:]) - min(g(ks[i % 5:i % 5 + 9]))
print(t, out)
)PY";

TEST(FedGenerators, FloatReducersKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 793392, 539147, 10, 0}, {200'003, 8 << 20, 137, 199180, 534131, 2, 0},
        {400'007, 8 << 20, 137, 399184, 537219, 5, 0},   {600'011, 8 << 20, 137, 599188, 537699, 7, 0},
        {780'013, 8 << 20, 137, 779190, 539147, 9, 0},   {50'000'000, 400'000, 0, 793391, 284899, 20, 0},
        {50'000'000, 200'000, 0, 812796, 199995, 27, 27},
    };
    expect_recorded_charges(kFloatReduced,
                            "156106.70000000004 [(3+1j), (1.0, 1.25, 0.1, 0.1), (6.5, 6.75, 3, 1), (1.0, 1.25, 1e+16, -1e+16), "
                            "(0.0, 0.25, -0.0, -0.0), (0.0, 0.25, 0.0, 0.0), (nan, nan, nan, nan), (nan, nan, 1.0, 0.5), "
                            "(1.1805916207174113e+21, 1.1805916207174113e+21, 1180591620717411303424, 1.5), "
                            "(1.1805916207174113e+21, 1.1805916207174113e+21, 1180591620717411303424, 1.5), (8.0, 8.25, "
                            "3, 2.0), (1.5, 1.75, True, 0.5), \"unsupported operand type(s) for +: 'float' and 'str'\", "
                            "'inside', \"'>' not supported between instances of 'str' and 'float'\", 'inside']\n",
                            cases);
}

// Chains of `yield from` deeper than a few frames (a tree walked by its nodes' generator
// __iter__), values sent and returned through them, and small tuples, sets and frozensets
// collected from generator expressions: keys that share a hash (-1 and -2), bools beside ints,
// strs, big ints and unhashable items.
TEST(DelegatingGenerators, DeepChainsAndSmallCollections) {
    expect_matches_host(
        "class Node:\n"
        "    def __init__(self, l, v, r):\n"
        "        self.l, self.v, self.r = l, v, r\n"
        "    def __iter__(self):\n"
        "        if self.l:\n"
        "            yield from self.l\n"
        "        yield self.v\n"
        "        if self.r:\n"
        "            yield from self.r\n"
        "def tree(xs):\n"
        "    if not xs:\n"
        "        return None\n"
        "    i = len(xs) // 2\n"
        "    return Node(tree(xs[:i]), xs[i], tree(xs[i + 1:]))\n"
        "t = tree(list(range(5000)))\n"
        "print(sum(t), list(t) == list(range(5000)), max(iter(t)), len(set(t)))\n"
        "def chain(n):\n"
        "    if n == 0:\n"
        "        got = yield 'bottom'\n"
        "        return got\n"
        "    r = yield from chain(n - 1)\n"
        "    yield (n, r)\n"
        "    return r\n"
        "g = chain(40)\n"
        "print(next(g), g.send('sent'), next(g), len(list(g)))\n"
        "def raising(n):\n"
        "    if n == 0:\n"
        "        yield 1\n"
        "        raise KeyError('deep')\n"
        "    try:\n"
        "        yield from raising(n - 1)\n"
        "    except KeyError as e:\n"
        "        if n % 10:\n"
        "            raise\n"
        "        yield ('caught', n, e.args[0])\n"
        "print(list(raising(25)))\n"
        "class Bare:\n"
        "    pass\n"
        "class NoIter:\n"
        "    __iter__ = None\n"
        "class Extra:\n"
        "    def __iter__(self, k=3):\n"
        "        yield from range(k)\n"
        "class Seq:\n"
        "    def __getitem__(self, i):\n"
        "        if i > 2:\n"
        "            raise IndexError(i)\n"
        "        return i * 10\n"
        "print(list(Extra()), list(Seq()), [x for x in Seq()])\n"
        "for bad in (Bare(), NoIter(), object()):\n"
        "    try:\n"
        "        iter(bad)\n"
        "    except TypeError as e:\n"
        "        print(e)\n"
        "out = []\n"
        "for n in range(60):\n"
        "    xs = [(n * 7 + i * 13) % 50 - 25 for i in range(10)]\n"
        "    out.append((tuple(x * 2 for x in xs), sorted(set(x + i for i, x in enumerate(xs)))))\n"
        "    out.append(sorted(frozenset(str(x) for x in xs)))\n"
        "print(out[::17], set(x for x in (-1, -2, -1)), set(x for x in (1, True, 1.0, 2)))\n"
        "print(len(set(x for x in (2 ** 70, -2 ** 70, 2 ** 61 - 1, 2 ** 61 - 2, n))), tuple(x for x in ()),\n"
        "      frozenset(x for x in 'abcab') == frozenset('abc'), set(c * 3 for c in 'xyzx') == {'xxx', 'yyy', 'zzz'})\n"
        "try:\n"
        "    set(x for x in ([1], 2))\n"
        "except TypeError as e:\n"
        "    print(e)\n");
}

// The same walks, iterations and collections keep the output, CPU, memory peak and collections
// recorded from their general steps, with no limit, with memory limits that collect or stop
// mid-way and CPU limits that stop inside a chain or a collection.
constexpr const char* kDelegated = R"PY(class Node:
    def __init__(self, l, v, r):
        self.l, self.v, self.r = l, v, r
    def __iter__(self):
        if self.l:
            yield from self.l
        yield self.v
        if self.r:
            yield from self.r
def tree(xs):
    if not xs:
        return None
    i = len(xs) // 2
    return Node(tree(xs[:i]), xs[i], tree(xs[i + 1:]))
t = tree(list(range(3000)))
s = 0
for k in range(3):
    for v in t:
        s += v
acc = 0
for n in range(500):
    xs = [(n * 7 + i * 13) % 50 - 20 for i in range(8)]
    acc += len(set(x + i for i, x in enumerate(xs))) + len(tuple(x for x in xs if x > 0))
    acc += len(frozenset(str(x) for x in xs[:4]))
print(s, acc)
)PY";

TEST(DelegatingGenerators, ChainsAndCollectionsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 1053782, 1931301, 31, 1},
        {50'000'000, 1 << 20, 137, 291188, 1048573, 29, 21},
        {50'000'000, 300 << 10, 137, 57200, 307197, 19, 18},
        {20'000, 8 << 20, 137, 19323, 310757, 0, 0},
        {200'000, 8 << 20, 137, 199323, 1394101, 6, 1},
        {450'000, 2 << 20, 137, 449323, 1653285, 25, 1},
        {700'000, 8 << 20, 137, 699323, 1906813, 20, 1},
    };
    expect_recorded_charges(kDelegated, "13495500 8320\n", cases);
}

// Instances iterated by `for`, a comprehension, `yield from` and list(): a class whose __iter__
// is a generator function (one that raises part way among them), one returning another iterator,
// __iter__ set to None, the __getitem__ protocol, an __iter__ taking another argument, and no
// protocol at all; the results are the host's, and the charges and collections the general steps
// record, with memory limits that collect among the generators made and CPU limits that stop
// while they are made and walked.
constexpr const char* kInstanceIterators = R"PY(out = []
show = out.append
class Gen:
    def __init__(self, n):
        self.n = n
    def __iter__(self):
        for i in range(self.n):
            if i == 7:
                raise ValueError('at %d' % i)
            yield [i] * 2
class Plain:
    def __iter__(self):
        return iter((1, 2, 3))
class NoIter:
    __iter__ = None
class ByItem:
    def __getitem__(self, i):
        if i > 4:
            raise IndexError(i)
        return i * i
class Arity:
    def __iter__(self, extra):
        yield extra
class Bare:
    pass
def deleg(x):
    r = yield from x
    return r
for obj in (Gen(5), Gen(9), Plain(), NoIter(), ByItem(), Arity(), Bare()):
    for walk in (list, lambda o: list(deleg(o)), lambda o: [v for v in o]):
        try:
            show((type(obj).__name__, walk(obj)))
        except Exception as e:
            show((type(obj).__name__, type(e).__name__))
kept = []
for i in range(3000):
    for v in Gen(i % 6):
        kept.append(v)
    kept.append(iter(Gen(2)))
show((len(kept), next(kept[-1]), sum(len(x) for x in kept if type(x) is list)))
print(*out, sep='\n')
)PY";

TEST(DelegatingGenerators, InstanceIteratorsMatchHostAndKeepCharges) {
    expect_matches_host(kInstanceIterators);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 707110, 5072149, 20, 2},
        {50'000'000, 6 << 20, 0, 706705, 5008365, 27, 2},
        {50'000'000, 3 << 20, 137, 481982, 3145717, 35, 13},
        {50'000'000, 1 << 20, 137, 156247, 1048557, 17, 11},
        {30'000, 8 << 20, 137, 28901, 754659, 0, 0},
        {150'000, 8 << 20, 137, 148901, 1438773, 5, 1},
        {400'000, 2 << 20, 137, 302543, 2097141, 24, 10},
        {650'000, 8 << 20, 137, 648901, 5072149, 20, 2},
    };
    expect_recorded_charges(kInstanceIterators,
                            "('Gen', [[0, 0], [1, 1], [2, 2], [3, 3], [4, 4]])\n"
                            "('Gen', [[0, 0], [1, 1], [2, 2], [3, 3], [4, 4]])\n"
                            "('Gen', [[0, 0], [1, 1], [2, 2], [3, 3], [4, 4]])\n('Gen', 'ValueError')\n"
                            "('Gen', 'ValueError')\n('Gen', 'ValueError')\n('Plain', [1, 2, 3])\n"
                            "('Plain', [1, 2, 3])\n('Plain', [1, 2, 3])\n('NoIter', 'TypeError')\n"
                            "('NoIter', 'TypeError')\n('NoIter', 'TypeError')\n('ByItem', [0, 1, 4, 9, 16])\n"
                            "('ByItem', [0, 1, 4, 9, 16])\n('ByItem', [0, 1, 4, 9, 16])\n"
                            "('Arity', 'TypeError')\n('Arity', 'TypeError')\n('Arity', 'TypeError')\n"
                            "('Bare', 'TypeError')\n('Bare', 'TypeError')\n('Bare', 'TypeError')\n"
                            "(10500, [0, 0], 15000)\n",
                            cases);
}

// Chains consumed at each kind of instruction and by native code: a `for` loop inside a generator
// over a chain (the frame below a chain is itself a generator frame), values sent and thrown into
// chains resumed natively, chains fed to builtins and ones with a plain iterator in the middle, and
// generators closed half-way; the results are the host's, and the charges and collections the
// general steps record, with CPU limits that stop inside a chain (and a collection before one).
constexpr const char* kConsumers = R"PY(out = []
show = out.append
def leaf(n):
    for i in range(n):
        got = yield i
        if got is not None:
            yield ('got', got)
    return n
def chain(d, n):
    if d == 0:
        return (yield from leaf(n))
    r = yield from chain(d - 1, n)
    return r + 1
def looping(d, n):
    for v in chain(d, n):
        yield v * 2
def outer(d, n):
    return (yield from looping(d, n))
show(list(outer(12, 6)))
g = chain(15, 4)
show((next(g), g.send('a'), next(g), next(g), g.send(None)))
show((sum(chain(18, 30)), list(chain(9, 3)), max(outer(7, 9))))
g = outer(10, 50)
show(([next(g) for _ in range(3)], g.send('s')))
g.close()
def mid(d):
    if d == 0:
        yield from iter(range(3))
        yield from (x * x for x in chain(6, 3))
        return 'm'
    return (yield from mid(d - 1))
def top():
    r = yield from mid(14)
    yield r
show(list(top()))
def thrower(d):
    try:
        yield from chain(d, 10)
    except ValueError as e:
        yield ('caught', str(e))
g = thrower(13)
show((next(g), next(g), g.throw(ValueError('v'))))
total = 0
for k in range(40):
    for v in outer(8 + k % 5, k % 7):
        total += v
show(total)
print(*out, sep='\n')
)PY";

TEST(DelegatingGenerators, ChainsOfEveryConsumerMatchHostAndKeepCharges) {
    expect_matches_host(kConsumers);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 35052, 708387, 1, 0},
        {6'000, 8 << 20, 137, 4822, 708387, 0, 0},
        {17'000, 8 << 20, 137, 15822, 708387, 0, 0},
        {29'000, 1 << 20, 137, 27822, 708387, 1, 0},
    };
    expect_recorded_charges(kConsumers,
                            "[0, 2, 4, 6, 8, 10]\n(0, ('got', 'a'), 1, 2, 3)\n(435, [0, 1, 2], 16)\n([0, 2, 4], 6)\n"
                            "[0, 1, 2, 0, 1, 4, 'm']\n(0, 1, ('caught', 'v'))\n370\n",
                            cases);
}

// Await chains of coroutines made, started and finished by the fast loop (each made with its
// scope at once), a delegate that yields through them, one that raises through a dozen frames,
// send, throw and close into a chain, delegating generators ending under `yield from` and
// `for`, and coroutines abandoned unstarted; the results are the host's, and the charges and
// collections the general steps record, with memory limits that collect among the coroutines
// made and CPU limits that stop inside chains.
constexpr const char* kAwaitChains = R"PY(out = []
show = out.append
async def fib(n):
    if n <= 1:
        return n
    return await fib(n - 1) + await fib(n - 2)
class Pause:
    def __init__(self, v):
        self.v = v
    def __await__(self):
        got = yield self.v
        return got
async def leaf(k):
    return await Pause(k) * 2
async def mid(k):
    t = 0
    for i in range(k):
        t += await leaf(i)
    return t
async def failing(n):
    if n == 0:
        raise ValueError('deep')
    return await failing(n - 1)
async def catching():
    try:
        await failing(12)
    except ValueError as e:
        return str(e)
def run(c):
    sent, seen = None, []
    try:
        while True:
            seen.append(c.send(sent))
            sent = seen[-1] + 1
    except StopIteration as e:
        return seen, e.value
show(run(fib(14)))
show(run(mid(6)))
show(run(catching()))
c = mid(4)
show((c.send(None), c.send(10)))
try:
    c.throw(KeyError('k'))
except KeyError as e:
    show(('thrown', str(e)))
c = mid(3)
c.send(None)
c.close()
def leafgen(n):
    yield from range(n)
    return n
def delegating(d):
    if d == 0:
        return (yield from leafgen(3))
    return (yield from delegating(d - 1)) + 1
show([sum(delegating(d)) for d in range(6)])
show([v for d in range(4) for v in delegating(d)])
kept = []
for i in range(300):
    kept.append((run(fib(i % 7)), [i] * 10))
abandoned = [fib(4) for _ in range(30)]
for a in abandoned[::2]:
    a.close()
show((len(kept), kept[-1][0], len(abandoned)))
for a in abandoned[1::2]:
    a.close()
print(*out, sep='\n')
)PY";

TEST(DelegatingGenerators, AwaitChainsMatchHostAndKeepCharges) {
    expect_matches_host(kAwaitChains);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 125491, 705855, 6, 0},
        {50'000'000, 300 << 10, 0, 141973, 307151, 17, 13},
        {50'000'000, 150 << 10, 137, 98566, 153599, 27, 27},
        {9'000, 8 << 20, 137, 7448, 248719, 0, 0},
        {31'000, 1 << 20, 137, 29448, 293423, 3, 0},
        {77'777, 8 << 20, 137, 76225, 609623, 3, 0},
    };
    expect_recorded_charges(kAwaitChains,
                            "([], 377)\n([0, 1, 2, 3, 4, 5], 42)\n([], 'deep')\n(0, 1)\n('thrown', \"'k'\")\n"
                            "[3, 3, 3, 3, 3, 3]\n[0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2]\n(300, ([], 5), 30)\n",
                            cases);
}

// Bodies resumed by native code (send, throw, close, next on a delegating chain) yield back to
// it from the loop: values sent and returned, exceptions caught inside and escaping out of the
// body, a finally run on close and StopIteration turned into RuntimeError; the results are the
// host's, and the charges and collections the general steps record, with CPU limits that stop
// inside a body resumed by send.
constexpr const char* kNativeResumes = R"PY(out = []
show = out.append
def acc():
    total = 0
    while True:
        v = yield total
        if v is None:
            return total
        total += len(v)
        kept.append(v)
kept = []
a = acc()
next(a)
s = 0
for i in range(3000):
    s = a.send([i] * (i % 17))
    if len(kept) > 200:
        kept = []
try:
    a.send(None)
except StopIteration as e:
    show(('returned', e.value, s))
def guarded():
    n = 0
    while True:
        try:
            n = yield n
        except KeyError as e:
            n = -len(str(e))
        finally:
            show('finally') if n == 99 else None
g = guarded()
next(g)
show([g.send(k) for k in (1, 2, 3)] + [g.throw(KeyError('abc')), g.send(99)])
g.close()
def failing():
    yield 1
    raise ValueError('body')
f = failing()
next(f)
try:
    f.send(5)
except ValueError as e:
    show(('escaped', str(e)))
def stops():
    yield 1
    raise StopIteration
t = stops()
next(t)
try:
    t.send(2)
except RuntimeError as e:
    show(('runtime', str(e)))
def leaf():
    got = yield 'l0'
    while got is not None:
        got = yield 'l:%s' % got
    return 'leaf done'
def middle():
    r = yield from leaf()
    yield r
m = middle()
show([next(m)] + [m.send(k) for k in 'xyz'] + [m.send(None)])
print(*out, sep='\n')
)PY";

TEST(NativeResumes, SendThrowAndCloseMatchHostAndKeepCharges) {
    expect_matches_host(kNativeResumes);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 195205, 692747, 2, 0},
        {50'021, 8 << 20, 137, 48749, 692747, 0, 0},
        {100'003, 1 << 20, 137, 98731, 692747, 2, 0},
        {150'011, 8 << 20, 137, 148739, 692747, 1, 0},
    };
    expect_recorded_charges(kNativeResumes,
                            "('returned', 23964, 23964)\nfinally\n[1, 2, 3, -5, 99]\nfinally\n('escaped', 'body')\n"
                            "('runtime', 'generator raised StopIteration')\n['l0', 'l:x', 'l:y', 'l:z', 'leaf done']\n",
                            cases);
}

// next(g) and next(g, default) of generators in a loop (the helper's frame with its *default
// tuple), g.__next__() and g.send(v) at call sites, and functions taking *args entered as frames:
// the host's results, and the charges and collections of the general steps, unlimited, under
// memory limits that collect or stop mid-loop and with CPU limits that stop inside the bodies.
constexpr const char* kSteppedByCalls = R"PY(out = []
show = out.append
def count(n):
    i = 0
    while i < n:
        yield [i] * (i % 5)
        i += 1
    return 'end'
def tail(*rest):
    return len(rest)
def pick(first, *rest):
    return first if not rest else rest[-1]
total = 0
for k in range(40):
    g = count(30)
    while True:
        item = next(g, None)
        if item is None:
            break
        total += len(item) + tail(k) + pick(k, *item[:1])
    h = count(3)
    total += len(h.__next__()) + len(next(h)) + len(h.__next__())
    try:
        next(h)
    except StopIteration as e:
        last = e.value
show((total, last))
def echo():
    got = None
    while True:
        got = yield got
        if got == 'raise':
            raise ValueError('in body')
e = echo()
e.__next__()
show([e.send(i) for i in range(5)])
try:
    e.send('raise')
except ValueError as err:
    show(('escaped', str(err)))
try:
    echo().send(1)
except TypeError as err:
    show(str(err))
def selfish():
    yield me.__next__()
me = selfish()
try:
    next(me)
except ValueError as err:
    show(str(err))
print(*out, sep='\n')
)PY";

TEST(NativeResumes, NextAndSendAtCallSitesMatchHostAndKeepCharges) {
    expect_matches_host(kSteppedByCalls);
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 124218, 693408, 2, 0},
        {50'000'000, 700 << 10, 0, 124229, 693408, 4, 0},
        {20'003, 8 << 20, 137, 18910, 693408, 0, 0},
        {60'011, 8 << 20, 137, 58918, 693408, 0, 0},
        {100'019, 1 << 20, 137, 98926, 693408, 3, 0},
    };
    expect_recorded_charges(kSteppedByCalls,
                            "(22800, 'end')\n[0, 1, 2, 3, 4]\n('escaped', 'in body')\n"
                            "can't send non-None value to a just-started generator\ngenerator already executing\n",
                            cases);
}

// Generators and coroutines whose locals live in their scope (the body makes functions, or has no
// locals) called with their positional parameters exactly are made at once, the values in the
// scope's slots: made as values in lists, awaited at once, as instance iterators, and with
// collections while they are made, their results and charges are the general call's.
constexpr const char* kScopedLocals = R"PY(class Tick:
    def __await__(self):
        got = yield 'tick'
        return got
async def leaf():
    return 1
async def node(level, width):
    if level == 0:
        return await leaf() + await Tick()
    total = 0
    for c in [node(level - 1, width) for _ in range(width)]:
        total += await c
    return total + level
def counter(n, step):
    def bump(x):
        return x + step
    i = 0
    while i < n:
        yield bump(i)
        i += 1
class Bag:
    def __init__(self, items):
        self.items = items
    def __iter__(self):
        keep = [lambda: self]
        for x in self.items:
            yield x, len(keep)
def nothing():
    yield
def drive(c):
    sent = 0
    try:
        while True:
            assert c.send(None if sent == 0 else sent) == 'tick'
            sent += 1
    except StopIteration as s:
        return s.value
gens = [counter(k, 10) for k in range(40)]
made = [list(g) for g in gens]
bags = [list(Bag(list(range(k)))) for k in range(30)]
empties = [list(nothing()) for _ in range(50)]
coros = [leaf() for _ in range(20)]
print(drive(node(3, 4)), drive(node(2, 5)), sum(map(sum, made)), sum(len(b) for b in bags), len(empties))
print(sum(drive(c) for c in coros), sum(drive(node(2, 6)) + len(list(counter(r, r))) for r in range(40)))
)PY";

TEST(GeneratorCalls, ScopedLocalsMatchHostAndKeepCharges) {
    expect_matches_host(kScopedLocals);
    const RecordedCharges cases[] = {
        {50'000'000, 64 << 20, 0, 258363, 4198330, 1, 0},
        {50'000'000, 2 << 20, 0, 258913, 797310, 16, 0},
        {30'000, 64 << 20, 137, 28714, 797310, 0, 0},
        {45'000, 2 << 20, 137, 43714, 797310, 1, 0},
    };
    expect_recorded_charges(kScopedLocals, "2171 357 17680 435 50\n20 29180\n", cases);
}

}  // namespace
}  // namespace tw::py
