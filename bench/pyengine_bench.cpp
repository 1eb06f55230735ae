// Python programs run by the machine's interpreter, each beside the same program run by the
// host's python3. The counter "ratio" is the machine's best CPU time over the host's best (below
// 1: faster); both leave out process start: the machine's side is compilation plus the run, the
// host's side times only the exec of the compiled program.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kernel/alone_steps.h"
#include "kernel/machine.h"
#include "python_programs.h"
#include "python_text_programs.h"
#include "python_suite.h"
#include "python/vm/compile.h"
#include "python/vm/run_main.h"
#include "python/vm/runtime_context.h"

namespace {

constexpr tw::MachineLimits kBenchLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};
constexpr const char* kHostPython = "/usr/bin/python3";

// Calls that go from each function to several others, so that calls and returns switch among
// five codes rather than a pair.
constexpr const char* kCallWeb = R"PY(
def p0(x): return x + 1
def p1(x): return p0(x) ^ 3
def p2(x): return p1(x) - p0(x)
def p3(x): return p2(x) + p1(x)
def p4(x): return p3(x) * 2 - p2(x)
t = 0
for i in range(60000):
    t = (t + p4(i)) & 0xFFFFF
print(t)
)PY";

// Arithmetic past the fast paths: big integers, float floor division and remainder, powers
// and shifts, all through the number kernel.
// Reads through properties, as classes that keep derived values behind getters do.
constexpr const char* kProperties = R"PY(
class Vec:
    def __init__(self, x, y):
        self._x = x
        self._y = y
    @property
    def x(self): return self._x
    @property
    def y(self): return self._y
    @property
    def norm1(self): return abs(self.x) + abs(self.y)
vs = [Vec(i, -i) for i in range(50)]
total = 0
for r in range(2000):
    for v in vs:
        total += v.x - v.y + v.norm1
print(total)
)PY";

constexpr const char* kNumbers = R"PY(
big = 2**70
acc = 0
f = 0.0
for i in range(200000):
    acc = (acc + big * i) % 1000000007
    f += (i * 1.5) // 7 + (i * 0.5) % 3
    acc ^= (i << 40) >> 38
    acc += i ** 2
print(acc, f)
)PY";

// Float arithmetic on list items, as an n-body step moves its bodies: subtractions, products,
// sums, a negative power and in-place updates of list items.
constexpr const char* kFloatBodies = R"PY(
bodies = [([0.1 * i, 0.2 * i, -0.3 * i], [0.01, -0.02, 0.03 * i], 1.0 + i) for i in range(5)]
pairs = [(bodies[i], bodies[j]) for i in range(5) for j in range(i + 1, 5)]
def advance(dt, n):
    for _ in range(n):
        for (([x1, y1, z1], v1, m1), ([x2, y2, z2], v2, m2)) in pairs:
            dx = x1 - x2
            dy = y1 - y2
            dz = z1 - z2
            mag = dt * ((dx * dx + dy * dy + dz * dz + 0.01) ** (-1.5))
            b1m = m1 * mag
            b2m = m2 * mag
            v1[0] -= dx * b2m
            v1[1] -= dy * b2m
            v1[2] -= dz * b2m
            v2[0] += dx * b1m
            v2[1] += dy * b1m
            v2[2] += dz * b1m
        for (r, [vx, vy, vz], m) in bodies:
            r[0] += dt * vx
            r[1] += dt * vy
            r[2] += dt * vz
advance(0.01, 20000)
print(bodies[0][0])
)PY";

// Builtin types and functions called as converters over lists of values: int and float of
// decimal texts, str, repr, int, float and bool of numbers, chr, hex, list and tuple.
constexpr const char* kConversions = R"PY(
texts = [str(i * 7919 - 50000) for i in range(2000)]
floats = [i * 0.37 for i in range(2000)]
ints = list(range(2000))
rows = [(i, i + 1, i + 2) for i in range(2000)]
total = 0
for _ in range(25):
    total += sum([int(s) for s in texts]) + int(sum([float(s) for s in texts]))
    total += len([str(i) for i in ints]) + len([repr(x) for x in floats]) + sum([int(x) for x in floats])
    total += int(sum([float(i) for i in ints])) + sum([bool(i) for i in ints]) + len([chr(i) for i in ints])
    total += len([hex(i) for i in ints]) + len([list(t) for t in rows]) + len([tuple(t) for t in rows])
print(total)
)PY";

// Builtin containers built from one iterable: dict of zip, enumerate and map iterators and of
// a dict, list, tuple and set of sequences, sorted of a set, dict.fromkeys.
constexpr const char* kContainersFromIterables = R"PY(
a = list(range(10)); b = list(range(10, 20)); t = tuple(a); d = dict(zip(a, b))
total = 0
for _ in range(20000):
    total += len(dict(zip(a, b))) + len(dict(enumerate(t))) + len(dict(map(lambda k: (k, k), a)))
    total += len(dict(d)) + len(list(t)) + len(tuple(a)) + len(set(a)) + len(sorted(set(a)))
    total += len(dict.fromkeys(a)) + len(list(d.items()))
print(total)
)PY";

// Text built through the engine's rows: a join of a million parts, bytes joins, % in a loop.
constexpr const char* kText = R"PY(
parts = [str(i) for i in range(1000000)]
s = ",".join(parts)
b = b"-".join([b"ab"] * 200000)
lines = []
for i in range(100000):
    lines.append("%d:%s" % (i, "x"))
print(len(s), len(b), len("\n".join(lines)))
)PY";

constexpr const char* kGenerators = R"PY(
def numbers(n):
    for i in range(n):
        yield i
def evens(src):
    for x in src:
        if x % 2 == 0:
            yield x
def chain(src):
    yield from src
total = 0
for v in chain(evens(numbers(300000))):
    total += v
print(total, sum(x * x for x in range(100000)))
)PY";

// Generators driven from Python code by send() and throw(): each value goes into a body resumed
// by native code, which yields the next one back to it.
constexpr const char* kGeneratorSends = R"PY(
def acc():
    total = 0
    while True:
        try:
            v = yield total
        except ValueError:
            v = -1
        total += v
a = acc()
next(a)
s = 0
for i in range(300000):
    s = a.send(i)
    if i % 1000 == 0:
        s += a.throw(ValueError)
print(s)
)PY";

// Recursive coroutines awaiting each other, stepped by send(None): each call makes a coroutine
// that the `await` of its caller starts and that finishes without yielding.
constexpr const char* kCoroutineAwaits = R"PY(
async def fibonacci(n):
    if n <= 1:
        return n
    return await fibonacci(n - 1) + await fibonacci(n - 2)
for _ in range(3):
    c = fibonacci(22)
    try:
        while True:
            c.send(None)
    except StopIteration as e:
        r = e.value
print(r)
)PY";

// A tree of coroutines made as values: each node makes its six children in a list comprehension
// (a body that makes a function keeps its locals in its scope) and awaits them in turn, each leaf
// awaits a coroutine of no locals; the root is stepped by send(None).
constexpr const char* kCoroutineValues = R"PY(
async def tip():
    pass
async def branch(depth):
    if not depth:
        return await tip()
    kids = [branch(depth - 1) for _ in range(6)]
    for kid in kids:
        await kid
for _ in range(2):
    root = branch(5)
    try:
        while True:
            root.send(None)
    except StopIteration:
        pass
print("done")
)PY";

// A tree of coroutines run by the stored asyncio: each node gathers six children (tasks made
// from coroutines), each leaf awaits a coroutine that returns at once; the event loop steps every
// task through _asyncio._step and wakes its parent through a done callback. Both sides import
// asyncio in the timed run, which the host's larger module makes weigh more there.
constexpr const char* kAsyncioGatherTree = R"PY(
import asyncio
async def leaf():
    return
async def node(level):
    if level == 0:
        await leaf()
        return
    await asyncio.gather(*[node(level - 1) for _ in range(6)])
asyncio.run(node(5))
print("done")
)PY";

// A balanced tree walked in order by its nodes' generator __iter__ through nested `yield from`
// chains (17 levels deep at the leaves): each value is suspended and resumed through the chain.
constexpr const char* kGeneratorTree = R"PY(
class Tree:
    def __init__(self, left, value, right):
        self.left = left
        self.value = value
        self.right = right
    def __iter__(self):
        if self.left:
            yield from self.left
        yield self.value
        if self.right:
            yield from self.right
def tree(input):
    n = len(input)
    if n == 0:
        return None
    i = n // 2
    return Tree(tree(input[:i]), input[i], tree(input[i + 1:]))
iterable = tree(range(100000))
total = 0
for _ in range(3):
    for v in iterable:
        total += v
print(total)
)PY";

constexpr const char* kControl = R"PY(
class V:
    def __init__(self, v):
        self.v = v
    def __lt__(self, o):
        return self.v < o.v
class CM:
    def __enter__(self):
        return self
    def __exit__(self, *a):
        return True
caught = 0
for i in range(30000):
    try:
        with CM():
            raise KeyError(i)
        raise ValueError(i)
    except (TypeError, ValueError):
        caught += 1
items = sorted(V((i * 7919) % 10007) for i in range(20000))
print(caught, items[0].v, 5000 in range(0, 10000, 2))
)PY";

// The sorted() half of kControl alone: instances ordered by a program class's __lt__.
constexpr const char* kSortByLessThan = R"PY(
class V:
    def __init__(self, v):
        self.v = v
    def __lt__(self, o):
        return self.v < o.v
items = sorted(V((i * 7919) % 10007) for i in range(20000))
print(items[0].v, items[-1].v)
)PY";

// The with/except half of kControl alone.
constexpr const char* kWithExcept = R"PY(
class CM:
    def __enter__(self):
        return self
    def __exit__(self, *a):
        return True
caught = 0
for i in range(30000):
    try:
        with CM():
            raise KeyError(i)
        raise ValueError(i)
    except (TypeError, ValueError):
        caught += 1
print(caught)
)PY";

// Exceptions raised and caught in a function's own frame: a builtin class called and raised,
// its args read, a re-raise, `raise ... from`, and a raise one and two frames down.
constexpr const char* kRaiseCaught = R"PY(
def f(i):
    raise ValueError(i)
def g(i):
    return f(i)
def main():
    n = 0
    for i in range(40000):
        try:
            raise ValueError("x")
        except ValueError as e:
            n += 1
        try:
            raise ValueError("x", i)
        except ValueError as e:
            n += len(e.args)
        try:
            try:
                raise KeyError(i)
            except KeyError as e:
                raise ValueError("y") from e
        except ValueError:
            n += 1
        try:
            try:
                raise TypeError
            except TypeError:
                raise
        except TypeError:
            n += 1
        try:
            g(i)
        except ValueError:
            n += 1
    print(n)
main()
)PY";

// Errors of native operations caught by the running function: a missing dict key, int() of a
// non-number, a missing attribute, and StopIteration of a hand-written iterator through next().
constexpr const char* kNativeErrorsCaught = R"PY(
class C:
    pass
class It:
    def __init__(self):
        self.i = 0
    def __iter__(self):
        return self
    def __next__(self):
        if self.i >= 2:
            raise StopIteration
        self.i += 1
        return self.i
def main():
    d = {}
    c = C()
    n = 0
    for i in range(40000):
        try:
            d[i]
        except KeyError:
            n += 1
        try:
            int("x")
        except ValueError:
            n += 1
        try:
            c.missing
        except AttributeError:
            n += 1
        it = It()
        while True:
            try:
                n += next(it)
            except StopIteration:
                break
    print(n)
main()
)PY";

// A dict of 1,000,000 int keys, then of 1,000,000 str keys, built and probed (present and absent
// keys), and set operations over 100,000 elements.
constexpr const char* kDictIntKeys = R"PY(
d = {}
for i in range(1000000):
    d[i] = i
t = 0
for i in range(1000000):
    t += d[i]
n = 0
for i in range(0, 2000000, 2):
    if i in d:
        n += 1
print(len(d), t, n)
)PY";

constexpr const char* kDictStrKeys = R"PY(
keys = [str(i) for i in range(1000000)]
d = {}
for k in keys:
    d[k] = 1
t = 0
for k in keys:
    t += d[k]
print(len(d), t, 'x' in d, len(d.keys()))
)PY";

constexpr const char* kSetOps = R"PY(
a = set(range(100000))
b = set(range(50000, 150000))
r = 0
for _ in range(10):
    r += len(a | b) + len(a & b) + len(a - b) + len(a ^ b)
    r += a.issubset(b) + len(a.intersection(b)) + len(a.union(b))
print(r)
)PY";

// Byte-pair training as a tokeniser does it, in functions: pairs of one-byte bytes counted through
// zip of two slices into a Counter, the commonest pair merged by comparing built pairs with it.
constexpr const char* kBytePairs = R"PY(
import collections
def count(words):
    stats = collections.Counter()
    for piece in words:
        for pair in zip(piece[:-1], piece[1:]):
            stats[pair] += 1
    return stats
def merge(words, pair, token):
    new_words = []
    for word in words:
        new_word = []
        i = 0
        while i < len(word) - 1:
            if (word[i], word[i + 1]) == pair:
                new_word.append(token)
                i += 2
            else:
                new_word.append(word[i])
                i += 1
        if i == len(word) - 1:
            new_word.append(word[i])
        new_words.append(new_word)
    return new_words
def train(text, merges):
    words = [[bytes([b]) for b in w.encode()] for w in text.split(' ')]
    for _ in range(merges):
        stats = count(words)
        best = max(stats, key=lambda x: stats[x])
        words = merge(words, best, best[0] + best[1])
    return words
text = ' '.join('%s%d' % (w, i % 7) for i, w in enumerate(('the quick brown fox jumps over a lazy dog ' * 600).split()))
print(sum(len(w) for w in train(text, 40)))
)PY";

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The host's python3 running one program: each `run` times the exec of the compiled program
// alone, in CPU seconds (0 when there is no python3 or it failed).
class HostPython {
public:
    explicit HostPython(const char* source) {
        if (access(kHostPython, X_OK) != 0) return;
        auto dir = std::filesystem::temp_directory_path();
        program_ = (dir / fmt::format("tw-py-bench-{}.py", getpid())).string();
        timing_ = (dir / fmt::format("tw-py-bench-{}.time", getpid())).string();
        wrapper_ = program_ + ".run";
        std::ofstream(program_) << source;
        std::ofstream(wrapper_) << fmt::format(
            "import sys, time\ncode = compile(open({0:?}).read(), 'bench', 'exec')\nt = time.process_time()\n"
            "exec(code, {{'__name__': '__main__'}})\nopen({1:?}, 'w').write(str(time.process_time() - t))\n",
            program_, timing_);
        ready_ = true;
    }
    ~HostPython() {
        if (!ready_) return;
        std::filesystem::remove(program_);
        std::filesystem::remove(wrapper_);
        std::filesystem::remove(timing_);
    }
    HostPython(const HostPython&) = delete;
    HostPython& operator=(const HostPython&) = delete;

    double run() const {
        if (!ready_ || std::system(fmt::format("{} {} > /dev/null", kHostPython, wrapper_).c_str()) != 0) return 0;
        double s = 0;
        std::ifstream(timing_) >> s;
        return s;
    }

private:
    bool ready_ = false;
    std::string program_, timing_, wrapper_;
};

// The machine's runs alternate with the host's, so a change in the host machine's speed while
// the benchmark runs touches both sides alike; the ratio is best over best (at least three host
// runs).
void run_program(benchmark::State& state, const char* source) {
    const HostPython host(source);
    double mine = 0, theirs = 0;
    int host_runs = 0;
    auto time_host = [&] {
        const double s = host.run();
        if (s > 0 && (host_runs++ == 0 || s < theirs)) theirs = s;
    };
    std::vector<std::string> argv{"bench"};
    for (auto _ : state) {
        tw::Machine machine = tw::Machine::build(kBenchLimits);
        tw::py::Interpreter in;
        std::string out, err;
        const double start = process_cpu_seconds();
        auto code = tw::py::compile_module_source(in.heap, machine.meter, source);
        if (!code || !*code) {
            state.SkipWithError("compilation failed");
            return;
        }
        // Slice by slice as a python process running alone runs it: most slices answer nothing,
        // what it prints is taken after each step, and a step goes on with further slices while
        // nothing stops it.
        tw::py::RuntimeContext context = tw::py::main_module_context(
            in, machine, argv, {}, tw::py::MainModuleMode{.echo = false, .dispatched = true}, out, err);
        const tw::AloneStepsScope alone(machine, tw::AloneStepsScope::Unscheduled{});
        std::string printed;
        std::optional<tw::py::MainModuleStep> ended;
        do {
            ended = tw::py::run_main_step(context, **code);
            if (!out.empty()) [[unlikely]] {
                printed += out;
                out.clear();
            }
        } while (!ended);
        benchmark::DoNotOptimize(printed);
        const tw::py::MainModuleStep& step = *ended;
        const double took = process_cpu_seconds() - start;
        if (step.kind != tw::py::MainModuleStep::Kind::Finished ||
            step.exit.kind != tw::py::MainModuleExit::Kind::Success || !err.empty()) {
            state.SkipWithError(fmt::format("the program failed: {} {}", err, step.exit.message).c_str());
            return;
        }
        if (mine == 0 || took < mine) mine = took;
        state.PauseTiming();
        time_host();
        state.ResumeTiming();
    }
    while (host_runs > 0 && host_runs < 3) time_host();
    if (theirs > 0 && mine > 0) {
        state.counters["host_cpu_ms"] = theirs * 1000;
        state.counters["ratio"] = mine / theirs;
    }
}

void BM_PythonFib27(benchmark::State& state) { run_program(state, kFib); }
BENCHMARK(BM_PythonFib27)->Unit(benchmark::kMillisecond);

void BM_PythonForLoopSum(benchmark::State& state) { run_program(state, kLoop); }
BENCHMARK(BM_PythonForLoopSum)->Unit(benchmark::kMillisecond);

void BM_PythonMethodCalls(benchmark::State& state) { run_program(state, kMethods); }
BENCHMARK(BM_PythonMethodCalls)->Unit(benchmark::kMillisecond);

void BM_PythonDictListBuild(benchmark::State& state) { run_program(state, kBuild); }
BENCHMARK(BM_PythonDictListBuild)->Unit(benchmark::kMillisecond);

void BM_PythonStringConcat(benchmark::State& state) { run_program(state, kConcat); }
BENCHMARK(BM_PythonStringConcat)->Unit(benchmark::kMillisecond);

void BM_PythonCallWeb(benchmark::State& state) { run_program(state, kCallWeb); }
BENCHMARK(BM_PythonCallWeb)->Unit(benchmark::kMillisecond);

void BM_PythonPropertyReads(benchmark::State& state) { run_program(state, kProperties); }
BENCHMARK(BM_PythonPropertyReads)->Unit(benchmark::kMillisecond);

void BM_PythonNumbersGeneralPath(benchmark::State& state) { run_program(state, kNumbers); }
BENCHMARK(BM_PythonNumbersGeneralPath)->Unit(benchmark::kMillisecond);

void BM_PythonFloatBodies(benchmark::State& state) { run_program(state, kFloatBodies); }
BENCHMARK(BM_PythonFloatBodies)->Unit(benchmark::kMillisecond);

void BM_PythonTextRows(benchmark::State& state) { run_program(state, kText); }
BENCHMARK(BM_PythonTextRows)->Unit(benchmark::kMillisecond);

void BM_PythonConversions(benchmark::State& state) { run_program(state, kConversions); }
BENCHMARK(BM_PythonConversions)->Unit(benchmark::kMillisecond);

void BM_PythonContainersFromIterables(benchmark::State& state) { run_program(state, kContainersFromIterables); }
BENCHMARK(BM_PythonContainersFromIterables)->Unit(benchmark::kMillisecond);

void BM_PythonGenerators(benchmark::State& state) { run_program(state, kGenerators); }
BENCHMARK(BM_PythonGenerators)->Unit(benchmark::kMillisecond);

void BM_PythonGeneratorSends(benchmark::State& state) { run_program(state, kGeneratorSends); }
BENCHMARK(BM_PythonGeneratorSends)->Unit(benchmark::kMillisecond);

void BM_PythonGeneratorTree(benchmark::State& state) { run_program(state, kGeneratorTree); }
BENCHMARK(BM_PythonGeneratorTree)->Unit(benchmark::kMillisecond);

void BM_PythonCoroutineAwaits(benchmark::State& state) { run_program(state, kCoroutineAwaits); }
BENCHMARK(BM_PythonCoroutineAwaits)->Unit(benchmark::kMillisecond);

void BM_PythonCoroutineValues(benchmark::State& state) { run_program(state, kCoroutineValues); }
BENCHMARK(BM_PythonCoroutineValues)->Unit(benchmark::kMillisecond);

void BM_PythonAsyncioGatherTree(benchmark::State& state) { run_program(state, kAsyncioGatherTree); }
BENCHMARK(BM_PythonAsyncioGatherTree)->Unit(benchmark::kMillisecond);

void BM_PythonWithExceptSorted(benchmark::State& state) { run_program(state, kControl); }
BENCHMARK(BM_PythonWithExceptSorted)->Unit(benchmark::kMillisecond);

void BM_PythonSortByLessThan(benchmark::State& state) { run_program(state, kSortByLessThan); }
BENCHMARK(BM_PythonSortByLessThan)->Unit(benchmark::kMillisecond);

// Pairs sorted by an operator.itemgetter, a stored class called through its __call__ for each
// key, and a callable instance mapped over a list.
constexpr const char* kSortByItemGetter = R"PY(
import operator
class Scale:
    def __init__(self, k):
        self.k = k
    def __call__(self, v):
        return v * self.k
pairs = [((i * 7919) % 10007, i) for i in range(20000)]
t = 0
for _ in range(10):
    t += sorted(pairs, key=operator.itemgetter(0))[0][1]
    t += sum(map(Scale(3), range(2000)))
print(t)
)PY";

void BM_PythonSortByItemGetter(benchmark::State& state) { run_program(state, kSortByItemGetter); }
BENCHMARK(BM_PythonSortByItemGetter)->Unit(benchmark::kMillisecond);

// Attribute reads of records: a named tuple's fields, getattr and hasattr of a class and an
// instance, data classes made and compared, and operator.attrgetter and itemgetter.
constexpr const char* kRecordAttributes = R"PY(
import operator
from collections import namedtuple
from dataclasses import dataclass
P = namedtuple("P", "x y")
@dataclass
class D:
    x: int
    y: int
class C:
    a = 1
    def __init__(self):
        self.b = 2
def main():
    p = P(1, 2)
    c = C()
    d = D(1, 2)
    ag = operator.attrgetter("b")
    ig = operator.itemgetter(1)
    t = 0
    for i in range(30000):
        t += p.x + p.y
        t += getattr(C, "a") + hasattr(c, "b") + getattr(c, "b")
        e = D(i, 2)
        t += (e == d) + ag(c) + ig(p)
    print(t)
main()
)PY";

void BM_PythonRecordAttributes(benchmark::State& state) { run_program(state, kRecordAttributes); }
BENCHMARK(BM_PythonRecordAttributes)->Unit(benchmark::kMillisecond);

// Data class instances made from positional values and compared with ==, each on its own.
constexpr const char* kDataclassCalls = R"PY(
from dataclasses import dataclass
@dataclass
class P:
    x: int
    y: int
def main():
    a = P(1, 2)
    t = 0
    for i in range(40000):
        b = P(i, 2)
        t += b.x
    for i in range(20000):
        t += a == b
    print(t)
main()
)PY";

void BM_PythonDataclassCalls(benchmark::State& state) { run_program(state, kDataclassCalls); }
BENCHMARK(BM_PythonDataclassCalls)->Unit(benchmark::kMillisecond);

// operator.attrgetter and itemgetter of one name or index, called in a loop and through map.
constexpr const char* kOperatorGetters = R"PY(
import operator
class C:
    def __init__(self, b):
        self.b = b
def main():
    cs = [C(i) for i in range(100)]
    ag = operator.attrgetter("b")
    ig = operator.itemgetter(1)
    pair = (1, 2)
    t = 0
    for i in range(300):
        for c in cs:
            t += ag(c) + ig(pair)
        t += sum(map(ag, cs))
    print(t)
main()
)PY";

void BM_PythonOperatorGetters(benchmark::State& state) { run_program(state, kOperatorGetters); }
BENCHMARK(BM_PythonOperatorGetters)->Unit(benchmark::kMillisecond);

// A for loop over an iterator class of the program, whose __next__ raises StopIteration.
constexpr const char* kForOverProgramIterator = R"PY(
class Count:
    def __init__(self, n):
        self.i, self.n = 0, n
    def __iter__(self):
        return self
    def __next__(self):
        i = self.i
        if i >= self.n:
            raise StopIteration
        self.i = i + 1
        return i
def run():
    t = 0
    for _ in range(500):
        for k in Count(200):
            t += k
    return t
print(run())
)PY";

void BM_PythonForOverProgramIterator(benchmark::State& state) { run_program(state, kForOverProgramIterator); }
BENCHMARK(BM_PythonForOverProgramIterator)->Unit(benchmark::kMillisecond);

// Calls through *args: a forwarding function's f(*args) and f(*args, **kw), a tuple slice and
// concatenation as a wrapper takes its first argument apart, and struct.pack's wrapper.
constexpr const char* kStarArgCalls = R"PY(
import struct
def g(a, b, c=0):
    return a + b + c
def fwd(*args):
    return g(*args)
def fwd_kw(*args, **kw):
    return g(*args, **kw)
def first_apart(*args):
    args = (args[0] + 1,) + args[1:]
    return g(*args)
t = 0
for i in range(40000):
    t += fwd(i, 2, 3) + fwd_kw(i, 2, c=1) + first_apart(i, 1)
    t += len(struct.pack("<iHd", i, 7, 1.5))
print(t)
)PY";

void BM_PythonStarArgCalls(benchmark::State& state) { run_program(state, kStarArgCalls); }
BENCHMARK(BM_PythonStarArgCalls)->Unit(benchmark::kMillisecond);

void BM_PythonWithExcept(benchmark::State& state) { run_program(state, kWithExcept); }
BENCHMARK(BM_PythonWithExcept)->Unit(benchmark::kMillisecond);
void BM_PythonRaiseCaught(benchmark::State& state) { run_program(state, kRaiseCaught); }
BENCHMARK(BM_PythonRaiseCaught)->Unit(benchmark::kMillisecond);
void BM_PythonNativeErrorsCaught(benchmark::State& state) { run_program(state, kNativeErrorsCaught); }
BENCHMARK(BM_PythonNativeErrorsCaught)->Unit(benchmark::kMillisecond);

// A program class's special methods reached by the interpreter itself: binary operators and
// comparisons between its instances, len(), calls of an instance and subscription.
constexpr const char* kClassOperators = R"PY(
class Vec:
    def __init__(self, x, y):
        self.x = x
        self.y = y
    def __add__(self, o):
        return Vec(self.x + o.x, self.y + o.y)
    def __sub__(self, o):
        return Vec(self.x - o.x, self.y - o.y)
    def __mul__(self, o):
        return self.x * o.x + self.y * o.y
    def __lt__(self, o):
        return self.x < o.x
    def __eq__(self, o):
        return self.x == o.x and self.y == o.y
    def __len__(self):
        return 2
    def __call__(self, k):
        return self.x * k
    def __getitem__(self, i):
        return self.y if i else self.x
def run():
    a, b = Vec(1, 2), Vec(3, 4)
    t = 0
    for i in range(100000):
        c = a + b - a
        t += c * b
        if a < b and not (a == c):
            t += 1
        t += len(a) + a(3) + b[1]
    return t
print(run())
)PY";

void BM_PythonClassOperators(benchmark::State& state) { run_program(state, kClassOperators); }
BENCHMARK(BM_PythonClassOperators)->Unit(benchmark::kMillisecond);

// Methods of builtin values called in loops: str methods chained in a comprehension, then split,
// join, replace, encode and decode, searches, a list's index and count, a dict's items, and
// methods called with a keyword.
constexpr const char* kBuiltinMethods = R"PY(
def run():
    lines = ["  Hello World %d  " % i for i in range(2000)]
    hits = 0
    for _ in range(25):
        hits += sum([x.strip().lower().startswith("hello") for x in lines])
    acc = 0
    l = [1, 2, 3, 4, 5]
    d = {"a": 1, "b": 2}
    for i in range(20000):
        s = lines[i % 2000]
        acc += len(s.split(" ")) + len(",".join(l and ["x", "y"])) + len(s.replace("o", "0"))
        acc += len(s.encode().decode()) + s.find("W") + s.isdigit() + l.index(4) + l.count(2)
        for k, v in d.items():
            acc += v
        acc += len(s.split(sep=" ", maxsplit=1))
    return hits, acc
print(run())
)PY";

void BM_PythonBuiltinMethods(benchmark::State& state) { run_program(state, kBuiltinMethods); }
BENCHMARK(BM_PythonBuiltinMethods)->Unit(benchmark::kMillisecond);

// The special methods of several classes made one after another, called in turn: operators,
// comparisons, len(), truth, membership and iteration, each class answering its own while its
// neighbours' answers are remembered beside it.
constexpr const char* kNeighbourClassMethods = R"PY(
class Pair:
    def __init__(self, x, y):
        self.x, self.y = x, y
    def __add__(self, o):
        return Pair(self.x + o.x, self.y + o.y)
    def __lt__(self, o):
        return self.x < o.x
class Box:
    def __init__(self, n):
        self.n = n
    def __len__(self):
        return self.n
    def __bool__(self):
        return self.n > 0
class Set3:
    def __contains__(self, v):
        return v % 3 == 0
class Count:
    def __init__(self, n):
        self.i, self.n = 0, n
    def __iter__(self):
        return self
    def __next__(self):
        i = self.i
        if i >= self.n:
            raise StopIteration
        self.i = i + 1
        return i
def run():
    p, q, b, s = Pair(1, 2), Pair(3, 4), Box(2), Set3()
    t = 0
    for i in range(40000):
        r = p + q
        if p < r:
            t += 1
        t += len(b)
        if b:
            t += 1
        if i in s:
            t += 1
        if i & 15 == 0:
            for k in Count(4):
                t += k
    return t
print(run())
)PY";

void BM_PythonNeighbourClassMethods(benchmark::State& state) { run_program(state, kNeighbourClassMethods); }
BENCHMARK(BM_PythonNeighbourClassMethods)->Unit(benchmark::kMillisecond);

// next() of a program class's iterator, with and without a default, its StopIteration caught
// and answered by the default, and a for loop over it.
constexpr const char* kNextOfProgramIterator = R"PY(
class Count:
    def __init__(self, n):
        self.i, self.n = 0, n
    def __iter__(self):
        return self
    def __next__(self):
        i = self.i
        if i >= self.n:
            raise StopIteration
        self.i = i + 1
        return i
def run():
    t = 0
    for _ in range(2000):
        it = Count(100)
        for _ in range(100):
            t += next(it)
        try:
            next(it)
        except StopIteration:
            t += 1
        t += next(it, 5)
        for k in Count(50):
            t += k
    return t
print(run())
)PY";

void BM_PythonNextOfProgramIterator(benchmark::State& state) { run_program(state, kNextOfProgramIterator); }
BENCHMARK(BM_PythonNextOfProgramIterator)->Unit(benchmark::kMillisecond);

// Calls of functions that keep a scope of their own: one holding a comprehension it does not
// run, one making an inner function (a closure over its parameter) on every call, and the
// operator getters' __call__, stored Python functions of that kind.
constexpr const char* kScopedCalls = R"PY(
import operator
def scoped(x):
    if x < 0:
        return [y for y in range(x)]
    return x + 1
def closing(x):
    def g():
        return x
    return x + 1
class P:
    def __init__(self, a):
        self.a = a
def run():
    t = 0
    for i in range(60000):
        t += scoped(i)
        t += closing(i)
    ag = operator.attrgetter("a")
    ig = operator.itemgetter(1)
    p, pair = P(3), (1, 2)
    for i in range(20000):
        t += ag(p) + ig(pair)
    return t
print(run())
)PY";

void BM_PythonScopedCalls(benchmark::State& state) { run_program(state, kScopedCalls); }
BENCHMARK(BM_PythonScopedCalls)->Unit(benchmark::kMillisecond);

// Item stores through a program class's __setitem__, and truth tests of instances the
// interpreter answers without a method (a list subclass drained by `while todo:`) and with one
// (__bool__, and __len__ on a base class).
constexpr const char* kItemStoresAndTruth = R"PY(
class Grid:
    def __init__(self):
        self.cells = [0] * 8
    def __setitem__(self, i, v):
        self.cells[i] = v
class Todo(list):
    pass
class Flag:
    def __init__(self, on):
        self.on = on
    def __bool__(self):
        return self.on
class Sized:
    def __len__(self):
        return 1
class Bag(Sized):
    pass
def run():
    g, on, bag = Grid(), Flag(True), Bag()
    t = 0
    for i in range(40000):
        g[i & 7] = i
        if on:
            t += 1
        if bag:
            t += 1
    for r in range(4000):
        todo = Todo(range(10))
        while todo:
            t += todo.pop()
    return t + sum(g.cells)
print(run())
)PY";

void BM_PythonItemStoresAndTruth(benchmark::State& state) { run_program(state, kItemStoresAndTruth); }
BENCHMARK(BM_PythonItemStoresAndTruth)->Unit(benchmark::kMillisecond);

// Cells of candidate values kept by a class that reads them through __getitem__ and a method of
// its own, narrowed the way a constraint solver narrows them: len() and `in` on short lists of
// ints, subscripts answered by the class, removals and copies.
constexpr const char* kCandidateCells = R"PY(
class Cells:
    def __init__(self, n):
        self.cells = [[0, 1, 2, 3, 4, 5, 6, 7] for i in range(n)]
    def __getitem__(self, i):
        return self.cells[i]
    def fixed(self, i):
        return len(self.cells[i]) == 1
    def drop(self, i, v):
        if v in self.cells[i]:
            self.cells[i].remove(v)
            return True
        return False
def run():
    t = 0
    for rep in range(300):
        c = Cells(37)
        for i in range(37):
            for v in range(8):
                if (i * 7 + v * 3 + rep) % 5 == 0:
                    c.drop(i, v)
        for i in range(37):
            if not c.fixed(i):
                for j in (i - 1, i + 1, i + 6):
                    if 0 <= j < 37 and (c.fixed(j) or 3 in c[j]):
                        t += c[j][0]
        t += sum(1 for cell in c.cells if 7 in cell)
    return t
print(run())
)PY";

void BM_PythonCandidateCells(benchmark::State& state) { run_program(state, kCandidateCells); }
BENCHMARK(BM_PythonCandidateCells)->Unit(benchmark::kMillisecond);

// A 64-bit generator written in Python on two 32-bit halves, as a pseudo-random module keeps its
// state: shifts, masks and xors of small ints, attribute loads and stores, and a float made of
// the bits.
constexpr const char* kBitMixing = R"PY(
class Gen:
    def __init__(self, seed):
        self.hi = (seed >> 32) & 0xFFFFFFFF
        self.lo = seed & 0xFFFFFFFF
    def step(self):
        hi, lo = self.hi, self.lo
        t = (lo >> 12) | ((hi << 20) & 0xFFFFFFFF)
        hi ^= hi >> 12
        lo ^= t
        t = ((hi << 25) | (lo >> 7)) & 0xFFFFFFFF
        lo ^= (lo << 25) & 0xFFFFFFFF
        hi ^= t
        t = ((lo >> 27) | (hi << 5)) & 0xFFFFFFFF
        hi ^= hi >> 27
        lo ^= t
        self.hi, self.lo = hi, lo
        return ((hi << 21) | (lo >> 11)) * 2.0 ** -53
def run():
    g = Gen(0x5EED5EED5EED5EED)
    s = 0.0
    for i in range(150000):
        s += g.step()
    return round(s, 6), g.hi, g.lo
print(run())
)PY";

void BM_PythonBitMixing(benchmark::State& state) { run_program(state, kBitMixing); }
BENCHMARK(BM_PythonBitMixing)->Unit(benchmark::kMillisecond);

// Points mapped onto a grid: int() of floats (and of the ints they index with) and float() of
// ints every step.
constexpr const char* kGridCells = R"PY(
def run(w, h):
    grid = [[0] * h for _ in range(w)]
    x, y = 0.3, 0.7
    for i in range(150000):
        x = (x * 3.7 + float(i & 3) * 0.01 + 0.11) % 1.0
        y = (y * 2.9 + x * 0.5) % 1.0
        cx = int(x * w)
        cy = int(y * h)
        grid[int(cx)][h - cy - 1] += 1
    return sum(map(sum, grid)), grid[3][5]
print(run(64, 48))
)PY";

void BM_PythonGridCells(benchmark::State& state) { run_program(state, kGridCells); }
BENCHMARK(BM_PythonGridCells)->Unit(benchmark::kMillisecond);

// Neighbours on a board of cells numbered by ints, stepped to with float offsets (a hexagonal
// grid's half steps): dict reads and membership of float keys among int keys.
constexpr const char* kFloatKeyCells = R"PY(
def run(width, height):
    E, S = 2, width * 10
    SE = S + E / 2
    steps = [E, -E, SE, SE - E, -SE, -(SE - E)]
    board = [E * x + S * y + (y % 2) for y in range(height) for x in range(width)]
    cell = {c: i for i, c in enumerate(board)}
    total = 0
    for _ in range(40):
        for c in board:
            total += sum(cell[c + o] for o in steps if (c + o) in cell)
    return total, len(cell)
print(run(30, 40))
)PY";

void BM_PythonFloatKeyCells(benchmark::State& state) { run_program(state, kFloatKeyCells); }
BENCHMARK(BM_PythonFloatKeyCells)->Unit(benchmark::kMillisecond);

// Old containers rewritten in place while young garbage is made: a large list of ints and a dict
// of ints updated item by item, an attribute of an old object set, the young collections the
// garbage brings running between the stores.
constexpr const char* kOldContainerStores = R"PY(
def run(n):
    a = list(range(n))
    d = {i: i for i in range(n // 4)}
    class P:
        pass
    p = P()
    p.x = 0
    junk = None
    for r in range(2):
        for k in range(n):
            a[k] = k + r
            junk = [k]
        for k in range(n // 4):
            d[k] = k - r
            p.x = k
            junk = (k, r, [k])
    return a[-1], d[n // 4 - 1], p.x, len(junk)
print(run(300000))
)PY";

void BM_PythonOldContainerStores(benchmark::State& state) { run_program(state, kOldContainerStores); }
BENCHMARK(BM_PythonOldContainerStores)->Unit(benchmark::kMillisecond);

// Brute-force placements: loops over reversed ranges and reversed lists of a few items, the
// permutation steps of a search.
constexpr const char* kReversedScans = R"PY(
def run(n):
    idx = list(range(n))
    cyc = list(range(n, 0, -1))
    found = 0
    for step in range(60000):
        for i in reversed(range(n)):
            cyc[i] -= 1
            if cyc[i] == 0:
                idx[i:] = idx[i + 1:] + idx[i:i + 1]
                cyc[i] = n - i
            else:
                j = cyc[i]
                idx[i], idx[-j] = idx[-j], idx[i]
                break
        for k in reversed(idx):
            found += k
            break
    return found, idx
print(run(7))
)PY";

void BM_PythonReversedScans(benchmark::State& state) { run_program(state, kReversedScans); }
BENCHMARK(BM_PythonReversedScans)->Unit(benchmark::kMillisecond);

// A block decoder's byte work written in Python: runs of one byte repeated from one-byte slices,
// bytes read by index through a chain of positions, and the first place of each byte value found
// in the sorted block.
constexpr const char* kByteDecoding = R"PY(
def decode(block, start):
    out = []
    i = 0
    while i < len(block):
        if i < len(block) - 4 and block[i] == block[i + 1] == block[i + 2] == block[i + 3]:
            out.append(block[i:i + 1] * (ord(block[i + 4:i + 5]) + 4))
            i += 5
        else:
            out.append(block[i:i + 1])
            i += 1
    ordered = bytes(sorted(block))
    first = [ordered.find(bytes([b])) for b in range(256)]
    chain = list(range(1, len(block))) + [0]
    walked = []
    at = start
    for _ in range(len(block)):
        at = chain[at]
        walked.append(block[at])
    return len(b''.join(out)), sum(first), sum(walked)
block = bytes(b'aab'[(i * i) % 3] if i % 5 else (i * 37) % 256 for i in range(40000))
print(decode(block, 7))
)PY";

void BM_PythonByteDecoding(benchmark::State& state) { run_program(state, kByteDecoding); }
BENCHMARK(BM_PythonByteDecoding)->Unit(benchmark::kMillisecond);

// Lists grown and joined in Python: a move-to-front list rebuilt from three slices joined, lists
// extended in place by one-item displays, by tuples and by their own tails, as a decompressor's
// symbol tables and back references use them.
constexpr const char* kListJoins = R"PY(
def move_to_front(l, c):
    l[:] = l[c:c + 1] + l[0:c] + l[c + 1:]
favourites = [bytes([i]) for i in range(64)]
picked = []
for j in range(60000):
    c = (j * 7) % 61
    picked += [favourites[c]]
    move_to_front(favourites, c)
out = list(range(16))
for j in range(40000):
    d = 1 + j % 13
    out += out[-d:]
    out += (j, d)
    if len(out) > 4000:
        out = out[-64:]
print(len(picked), b''.join(favourites[:8]), len(out), sum(out))
)PY";

void BM_PythonListJoins(benchmark::State& state) { run_program(state, kListJoins); }
BENCHMARK(BM_PythonListJoins)->Unit(benchmark::kMillisecond);

// Calls through closures and decorators written in Python: recursion through functools.lru_cache
// (its hits and, after each cache_clear, its misses), a forwarding wrapper made with
// functools.wraps, and calls with keyword arguments, defaults, *args and **kwargs.
constexpr const char* kLruRecursion = R"PY(
import functools
@functools.lru_cache(maxsize=None)
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
@functools.lru_cache(maxsize=64)
def double(n):
    return n * 2
def run():
    t = 0
    for i in range(3000):
        fib.cache_clear()
        t += fib(60)
    for i in range(200000):
        t += double(i & 31)
    return t
print(run(), fib.cache_info().hits, double.cache_info().misses)
)PY";

constexpr const char* kForwardingWrapper = R"PY(
import functools
def deco(f):
    @functools.wraps(f)
    def w(*a, **k):
        return f(*a, **k)
    return w
@deco
def add(a, b, c=3):
    return a + b + c
def run():
    t = 0
    for i in range(200000):
        t += add(i, 2)
        t += add(i, b=2, c=4)
    return t
print(run(), add.__name__)
)PY";

constexpr const char* kKeywordCalls = R"PY(
def g(a, b=2, *, c=3, d=4):
    return a + b + c + d
def h(*args, **kw):
    return len(args) + len(kw)
def run():
    t = 0
    for i in range(200000):
        t += g(i)
        t += g(i, c=5)
        t += g(a=i, b=1, d=2)
        t += h(1, 2, x=3)
    return t
print(run())
)PY";

// A loop of formatting: f-string fields with format options and a conversion, % with a tuple,
// str.format with automatic fields and options, and format() of a float.
constexpr const char* kFormattingLoop = R"PY(
def run(n):
    out = []
    for i in range(n):
        x = i * 0.37
        out.append(f"{i:5d} {x:8.3f} {i!r}")
        out.append("%d-%s-%.2f" % (i, 'ab', x))
        out.append("{} {:>6} {:.1e}".format(i, 'x', x))
        out.append(format(x, '.4g'))
    return len(out), out[-4:]
print(run(100000))
)PY";

void BM_PythonFormattingLoop(benchmark::State& state) { run_program(state, kFormattingLoop); }
BENCHMARK(BM_PythonFormattingLoop)->Unit(benchmark::kMillisecond);

void BM_PythonLruCacheRecursion(benchmark::State& state) { run_program(state, kLruRecursion); }
BENCHMARK(BM_PythonLruCacheRecursion)->Unit(benchmark::kMillisecond);

void BM_PythonForwardingWrapper(benchmark::State& state) { run_program(state, kForwardingWrapper); }
BENCHMARK(BM_PythonForwardingWrapper)->Unit(benchmark::kMillisecond);

void BM_PythonKeywordCalls(benchmark::State& state) { run_program(state, kKeywordCalls); }
BENCHMARK(BM_PythonKeywordCalls)->Unit(benchmark::kMillisecond);

// Builtin functions called in a loop (isinstance, len, abs, min) beside methods called with
// keywords.
constexpr const char* kBuiltinAndKeywordMethodCalls = R"PY(
class K:
    def m(self, v, w=1):
        return v - w
def run():
    k = K()
    l = [1, 2, 3]
    t = 0
    for i in range(200000):
        if isinstance(k, K):
            t += len(l) + abs(i - 7) + min(i, 9)
        t += k.m(i, w=2)
    return t
print(run())
)PY";

void BM_PythonBuiltinAndKeywordMethodCalls(benchmark::State& state) { run_program(state, kBuiltinAndKeywordMethodCalls); }
BENCHMARK(BM_PythonBuiltinAndKeywordMethodCalls)->Unit(benchmark::kMillisecond);

// A list's methods called through their method form in loops: append, extend by a short list
// and by a tuple, pop from the end and from indexes, insert, and a list comprehension.
constexpr const char* kListMethodForms = R"PY(
def run(n):
    a, b = [], []
    pair, triple = [1, 2], (3, 4, 5)
    t = 0
    for i in range(n):
        a.append(i)
        b.extend(pair)
        b.extend(triple)
        t += b.pop() + b.pop(0) + b.pop(-2) + b.pop() + b.pop()
        a.insert(len(a), i)
    return t + len(a) + len(b) + len([v * 2 for v in a])
print(run(200000))
)PY";

void BM_PythonListMethodForms(benchmark::State& state) { run_program(state, kListMethodForms); }
BENCHMARK(BM_PythonListMethodForms)->Unit(benchmark::kMillisecond);

// Classes called with keywords: an initialiser taking defaults and a keyword-only parameter,
// given some of them by name, and a subclass that inherits it.
constexpr const char* kKeywordClassCalls = R"PY(
class Node:
    def __init__(self, key, left=None, right=None, *, weight=1):
        self.key = key
        self.left = left
        self.right = right
        self.weight = weight
class Leaf(Node):
    pass
def run():
    t = 0
    for i in range(100000):
        a = Node(i, left=None, weight=2)
        b = Node(key=i, right=a)
        c = Leaf(weight=3, key=i)
        t += a.weight + b.right.key + c.weight
    return t
print(run())
)PY";

void BM_PythonKeywordClassCalls(benchmark::State& state) { run_program(state, kKeywordClassCalls); }
BENCHMARK(BM_PythonKeywordClassCalls)->Unit(benchmark::kMillisecond);

// Results made as number classes make them: object.__new__ of the class, by a name bound to it
// and through the class method's receiver-less site, then the value's attributes stored one by
// one; and a class whose own __new__ takes defaults, called as its constructor.
constexpr const char* kObjectNew = R"PY(
_new = object.__new__
class Num:
    def __new__(cls, value=0, context=None):
        self = _new(cls)
        self._sign = 0
        self._int = value
        self._exp = 0
        return self
    @classmethod
    def _make(cls, sign, coef, exp):
        d = object.__new__(cls)
        d._sign, d._int, d._exp = sign, coef, exp
        return d
def mk(sign, coef, exp):
    d = _new(Num)
    d._sign = sign
    d._int = coef
    d._exp = exp
    return d
t = 0
for i in range(200000):
    t += mk(0, i, -2)._int + Num._make(1, i, 0)._exp + Num(i)._int
print(t)
)PY";

void BM_PythonObjectNew(benchmark::State& state) { run_program(state, kObjectNew); }
BENCHMARK(BM_PythonObjectNew)->Unit(benchmark::kMillisecond);

// Class methods and static methods called through instances (`self.m(i)`), and native methods
// whose arguments small-int operators work out after the load (d.get(i & 15, 0), s.add(i * 2 &
// 1023)).
constexpr const char* kInstanceMethodKinds = R"PY(
class C:
    k = 3
    @classmethod
    def m(cls, x):
        return x + cls.k
    @staticmethod
    def s(x):
        return x + 1
    def run(self, n):
        t = 0
        for i in range(n):
            t += self.m(i) + self.s(i)
        return t
def worked(n):
    d = {i: i for i in range(16)}
    s = set()
    t = 0
    for i in range(n):
        t += d.get(i & 15, 0)
        s.add(i * 2 & 1023)
    return t + len(s)
print(C().run(300000), worked(300000))
)PY";

void BM_PythonInstanceMethodKinds(benchmark::State& state) { run_program(state, kInstanceMethodKinds); }
BENCHMARK(BM_PythonInstanceMethodKinds)->Unit(benchmark::kMillisecond);

// dict.get with a negated default, dict.pop of absent and present keys, `in` of short strs and
// str.replace then split of a short text, as counting and cleaning loops write them.
constexpr const char* kDictAndTextCalls = R"PY(
def lookups(n):
    d = {str(i): i for i in range(100)}
    keys = [str(i) for i in range(200)]
    t = 0
    for i in range(n):
        k = keys[i % 200]
        t += d.get(k, -1)
        d[k] = d.pop(k, -1)
        if 'abc' in k or '1' in k:
            t += 1
    return t
def words(n):
    s = 'hello world fo'
    t = 0
    for _ in range(n):
        t += len(s.replace('o', '0').split())
    return t
print(lookups(200000), words(100000))
)PY";

void BM_PythonDictAndTextCalls(benchmark::State& state) { run_program(state, kDictAndTextCalls); }
BENCHMARK(BM_PythonDictAndTextCalls)->Unit(benchmark::kMillisecond);

// Short-lived instances of six and twelve attributes, all set in __init__.
constexpr const char* kWideInstances = R"PY(
class Six:
    def __init__(self, i):
        self.a = i; self.b = i + 1; self.c = i + 2; self.d = i + 3; self.e = i + 4; self.f = i + 5
class Twelve:
    def __init__(self, i):
        self.a = i; self.b = i; self.c = i; self.d = i; self.e = i; self.f = i
        self.g = i; self.h = i; self.i = i; self.j = i; self.k = i; self.l = i + 1
t = 0
for i in range(100000):
    t += Six(i).f + Twelve(i).l
print(t)
)PY";

void BM_PythonWideInstances(benchmark::State& state) { run_program(state, kWideInstances); }
BENCHMARK(BM_PythonWideInstances)->Unit(benchmark::kMillisecond);

// A directory of files listed, globbed and each path stat'ed again and again, as a program over a
// tree of sources does: link tests, stat, realpath and a glob's matching under every path.
constexpr const char* kPathQueries = R"PY(
import os, pathlib, shutil, tempfile
base = tempfile.mkdtemp()
for i in range(500):
    with open(os.path.join(base, str(i) + (".py", ".txt", ".tar.gz", "")[i % 4]), "wb") as f:
        f.write(b"x")
root = pathlib.Path(base)
n = 0
for _ in range(8):
    for p in root.iterdir():
        n += p.stat().st_size
    for p in root.glob("*.py"):
        n += p.stat().st_size + os.path.islink(str(p))
shutil.rmtree(base)
print(n)
)PY";

void BM_PythonPathQueries(benchmark::State& state) { run_program(state, kPathQueries); }
BENCHMARK(BM_PythonPathQueries)->Unit(benchmark::kMillisecond);

// A class whose own __new__ keeps its locals in a scope of its own (a generator expression
// inside), taking a default, called as its constructor.
constexpr const char* kScopedNew = R"PY(
class Num:
    def __new__(cls, value, context=None):
        self = object.__new__(cls)
        if isinstance(value, (tuple, list)):
            self._int = int(''.join(str(d) for d in value))
            return self
        self._int = value
        return self
t = 0
for i in range(200000):
    t += Num(i)._int
print(t)
)PY";

void BM_PythonScopedNew(benchmark::State& state) { run_program(state, kScopedNew); }
BENCHMARK(BM_PythonScopedNew)->Unit(benchmark::kMillisecond);

// A constraint solver's class shapes: initialisers chained through super() in both forms,
// class methods called on their class, methods reached through super(), and a list subclass
// without methods of its own made, appended to, measured and iterated.
constexpr const char* kSuperChains = R"PY(
class Coll(list):
    pass
class Strength:
    def __init__(self, value):
        super(Strength, self).__init__()
        self.value = value
    @classmethod
    def stronger(cls, a, b):
        return a.value < b.value
class Constraint:
    def __init__(self, strength):
        super().__init__()
        self.strength = strength
        self.inputs = Coll()
    def weight(self):
        return self.strength.value
class Unary(Constraint):
    def __init__(self, v, strength):
        super(Unary, self).__init__(strength)
        self.inputs.append(v)
    def weight(self):
        return super().weight() + len(self.inputs)
t = 0
s0 = Strength(1)
for i in range(60000):
    c = Unary(i, Strength(i % 7))
    for v in c.inputs:
        t += v
    t += c.weight() + Strength.stronger(s0, c.strength)
print(t)
)PY";

void BM_PythonSuperChains(benchmark::State& state) { run_program(state, kSuperChains); }
BENCHMARK(BM_PythonSuperChains)->Unit(benchmark::kMillisecond);

// A list subclass without methods of its own used as a work queue, as a constraint solver's
// planner walks its graph: items appended, taken from the front and from the back.
constexpr const char* kSubclassQueue = R"PY(
class Queue(list):
    pass
class Node:
    def __init__(self, n):
        self.n = n
def drain(rounds):
    todo = Queue()
    done = Queue()
    total = 0
    for i in range(rounds):
        node = Node(i)
        todo.append(node)
        todo.append(node)
        while len(todo):
            d = todo.pop(0)
            done.append(d)
        total += done.pop().n
    return total, len(done)
print(drain(100000))
)PY";

void BM_PythonSubclassQueue(benchmark::State& state) { run_program(state, kSubclassQueue); }
BENCHMARK(BM_PythonSubclassQueue)->Unit(benchmark::kMillisecond);

// One loop's attribute and method sites meeting instances of four classes in turn, as a
// scheduler walking its tasks meets them: each load finds its class among the few its site saw.
constexpr const char* kRotatingClasses = R"PY(
class Task:
    def __init__(self, ident, link):
        self.ident = ident
        self.link = link
        self.count = 0
        self.holding = False
    def ready(self):
        return not self.holding
    def step(self, n):
        self.count += n
        return self.link
class Idle(Task):
    def step(self, n):
        self.count += 1
        return self.link
class Work(Task):
    pass
class Device(Task):
    def ready(self):
        return self.count >= 0
class Handler(Work):
    def step(self, n):
        self.count -= n
        return self.link
first = None
for k in range(8):
    first = (Idle, Work, Device, Handler)[k % 4](k, first)
last = first
while last.link is not None:
    last = last.link
last.link = first
t = first
total = 0
for i in range(300000):
    if t.ready():
        total += t.ident
    t = t.step(i & 7)
print(total, sum(x.count for x in (first, first.link, first.link.link, first.link.link.link)))
)PY";

void BM_PythonRotatingClasses(benchmark::State& state) { run_program(state, kRotatingClasses); }
BENCHMARK(BM_PythonRotatingClasses)->Unit(benchmark::kMillisecond);

// An initialiser adding its attributes to instances of two subclasses made in turn, one calling
// it through super() after an attribute of its own: each store meets both classes.
constexpr const char* kSharedInitialiser = R"PY(class Base:
    def __init__(self, a, b):
        self.a = a
        self.b = b
        self.c = a + b
        self.d = None
class Left(Base):
    pass
class Right(Base):
    def __init__(self, a, b):
        super().__init__(a, b)
        self.e = 1
t = 0
for i in range(200000):
    x = Left(i, 1)
    y = Right(i, 2)
    t += x.c + y.c
print(t)
)PY";

void BM_PythonSharedInitialiser(benchmark::State& state) { run_program(state, kSharedInitialiser); }
BENCHMARK(BM_PythonSharedInitialiser)->Unit(benchmark::kMillisecond);

// Property loads: a getter read in a loop, and a base class's check through a property that
// instances of two classes reach at one site, as a buffered reader and its raw file do.
constexpr const char* kPropertyLoads = R"PY(
class Base:
    _closed = False
    @property
    def closed(self):
        return self._closed
    def check(self):
        if self.closed:
            raise ValueError('closed')
class Raw(Base):
    def __init__(self):
        self.pos = 0
    @property
    def position(self):
        return self.pos
class Buffered(Base):
    def __init__(self, raw):
        self.raw = raw
    @property
    def closed(self):
        return self.raw.closed
raw = Raw()
buf = Buffered(raw)
total = 0
for i in range(100000):
    buf.check()
    raw.check()
    raw.pos = i
    total += raw.position
print(total)
)PY";

void BM_PythonPropertyLoads(benchmark::State& state) { run_program(state, kPropertyLoads); }
BENCHMARK(BM_PythonPropertyLoads)->Unit(benchmark::kMillisecond);

// Class constants read through instances: an int, a str and a tuple that the class binds, from
// an instance with attributes of its own, one of a subclass and one with none.
constexpr const char* kClassValueLoads = R"PY(
class Shape:
    SIDES = 4
    NAME = "shape"
    ORIGIN = (0, 0)
    def __init__(self, w):
        self.w = w
    def score(self):
        return self.w * self.SIDES + len(self.NAME) + self.ORIGIN[1]
class Square(Shape):
    SIDES = 4
class Plain:
    SIDES = 3
    NAME = "plain"
    ORIGIN = (1, 1)
    score = Shape.score
    w = 2
total = 0
for o in (Shape(1), Square(2), Plain()):
    for i in range(60000):
        total += o.score()
print(total)
)PY";

void BM_PythonClassValueLoads(benchmark::State& state) { run_program(state, kClassValueLoads); }
BENCHMARK(BM_PythonClassValueLoads)->Unit(benchmark::kMillisecond);

// A constraint plan run over and over: methods found through a class chain reading and writing
// their instance's attributes and calling the instance's other methods (`self.x`, `self.m()`).
constexpr const char* kSelfAttributes = R"PY(
class Direction:
    FORWARD = 1
class Constraint:
    def __init__(self, a, b):
        self.a = a
        self.b = b
        self.direction = Direction.FORWARD
class Binary(Constraint):
    def input(self):
        if self.direction == Direction.FORWARD:
            return self.a
        return self.b
    def output(self):
        if self.direction == Direction.FORWARD:
            return self.b
        return self.a
class Equality(Binary):
    def execute(self):
        self.output().value = self.input().value
class Var:
    def __init__(self, v):
        self.value = v
vs = [Var(i) for i in range(101)]
plan = [Equality(vs[i], vs[i + 1]) for i in range(100)]
def run(n):
    for i in range(n):
        vs[0].value = i
        for c in plan:
            c.execute()
    return vs[-1].value
print(run(3000))
)PY";

void BM_PythonSelfAttributes(benchmark::State& state) { run_program(state, kSelfAttributes); }
BENCHMARK(BM_PythonSelfAttributes)->Unit(benchmark::kMillisecond);

// The decimal module's arithmetic (pi to 9 and 19 digits): operator methods whose runs span
// several slices, each result a new instance given its attributes one by one.
constexpr const char* kDecimalPi = R"PY(
import decimal
def pi_decimal():
    D = decimal.Decimal
    lasts, t, s, n, na, d, da = D(0), D(3), D(3), D(1), D(0), D(0), D(24)
    while s != lasts:
        lasts = s
        n, na = n + na, na + 8
        d, da = d + da, da + 32
        t = (t * n) / d
        s += t
    return s
for prec in [9, 19]:
    decimal.getcontext().prec = prec
    for _ in range(300):
        r = pi_decimal()
    print(r)
)PY";

void BM_PythonDecimalPi(benchmark::State& state) { run_program(state, kDecimalPi); }
BENCHMARK(BM_PythonDecimalPi)->Unit(benchmark::kMillisecond);

// Call pricing over decimals (the telco workload): quantize, products and sums under two
// contexts, and each price printed to an in-memory text file, whose write checks its argument's
// type.
constexpr const char* kTelco = R"PY(
from decimal import ROUND_HALF_EVEN, ROUND_DOWN, Decimal, getcontext, Context
import io
getcontext().rounding = ROUND_DOWN
rates = list(map(Decimal, ('0.0013', '0.00894')))
twodig = Decimal('0.01')
Banker = Context(rounding=ROUND_HALF_EVEN)
basictax = Decimal("0.0675")
disttax = Decimal("0.0341")
outfil = io.StringIO()
x = 12345
values = []
for i in range(2000):
    x = (x * 1103515245 + 12345) % 2147483648
    values.append((x >> 8) % 1954)
for _ in range(2):
    sumT = Decimal("0"); sumB = Decimal("0"); sumD = Decimal("0")
    for n in values:
        calltype = n & 1
        r = rates[calltype]
        p = Banker.quantize(r * n, twodig)
        b = p * basictax
        b = b.quantize(twodig)
        sumB += b
        t = p + b
        if calltype:
            d = p * disttax
            d = d.quantize(twodig)
            sumD += d
            t += d
        sumT += t
        print(t, file=outfil)
    outfil.seek(0)
    outfil.truncate()
print(sumT, sumB, sumD)
)PY";

void BM_PythonTelco(benchmark::State& state) { run_program(state, kTelco); }
BENCHMARK(BM_PythonTelco)->Unit(benchmark::kMillisecond);

// Small functions and methods with docstrings, each run as a statement on every call, and a
// stored module's calls that have them (random.randrange).
constexpr const char* kDocstringCalls = R"PY(
import random
class Domain:
    """The box a point is kept in, with a method that answers it."""
    def __init__(self, lo, hi):
        """Keep both corners."""
        self.lo = lo
        self.hi = hi
    def get(self):
        """Return the corners as a pair; a docstring of a few dozen bytes."""
        return self.lo, self.hi
def clamp(x, lo, hi):
    """Clamp x into [lo, hi]: a plain function with a docstring."""
    return lo if x < lo else hi if x > hi else x
d = Domain(0, 100)
t = 0
for i in range(200000):
    lo, hi = d.get()
    t += clamp(i % 150, lo, hi)
r = random.Random(1)
for i in range(50000):
    t += r.randrange(10)
print(t)
)PY";

void BM_PythonDocstringCalls(benchmark::State& state) { run_program(state, kDocstringCalls); }
BENCHMARK(BM_PythonDocstringCalls)->Unit(benchmark::kMillisecond);

// Dict lookups keyed by states built of nested named tuples (a search over game states).
constexpr const char* kNestedKeys = R"PY(
import collections
S = collections.namedtuple('S', ['atk', 'df', 'speed', 'spec'])
F = collections.namedtuple('F', ['maxhp', 'stats', 'lvl', 'badges', 'basespeed'])
H = collections.namedtuple('H', ['fixed', 'hp', 'status', 'statmods', 'stats'])
def run():
    fx = F(59, S(40, 44, 56, 50), 11, S(0, 0, 0, 0), 115)
    keys = [(0, (H(fx, hp, 0, S(0, 0, 0, 0), S(40, 44, 56, 50)), H(fx, 63 - hp, 0, S(0, 0, 0, 0), S(1, 2, 3, 4)), 0))
            for hp in range(50)]
    d = {k: 1.0 for k in keys}
    t = 0.0
    for _ in range(2000):
        for k in keys:
            t += d[k]
    return t
print(run())
)PY";

void BM_PythonNestedTupleKeys(benchmark::State& state) { run_program(state, kNestedKeys); }
BENCHMARK(BM_PythonNestedTupleKeys)->Unit(benchmark::kMillisecond);

// A value iteration over game states: states of nested named tuples made anew as successors
// (equal to the stored ones, not the same objects), looked up in a defaultdict by generators fed
// to max and sum of floats, and named tuple fields read on the way.
constexpr const char* kStateValues = R"PY(
import collections
S = collections.namedtuple('S', ['atk', 'df', 'speed', 'spec'])
H = collections.namedtuple('H', ['hp', 'stats'])
def run():
    def state(i):
        return (2, (H(i % 40, S(1, 2, 3, 4)), H(7, S(4, 3, 2, 1))), i % 2, 'Dig')
    first = [state(i) for i in range(80)]
    succ = {k: [(state(i + j), 0.25) for j in range(3)] for i, k in enumerate(first)}
    dmin = collections.defaultdict(float)
    t = 0.0
    for _ in range(300):
        for k in first:
            best = max(dmin[s] for s, p in succ[k])
            dmin[k] = (best + sum(dmin[s] * p for s, p in succ[k])) * 0.5 + k[1][0].hp * 1e-3
        t += dmin[first[0]]
    return t
print(run())
)PY";

void BM_PythonStateValues(benchmark::State& state) { run_program(state, kStateValues); }
BENCHMARK(BM_PythonStateValues)->Unit(benchmark::kMillisecond);

// Lists: sorting a million ints and 200,000 strings, a list comprehension and an append loop.
constexpr const char* kSortInts = R"PY(
data = [(i * 7919) % 1000003 for i in range(1000000)]
data.sort()
print(data[0], data[-1], sorted(data, reverse=True)[0])
)PY";

constexpr const char* kSortStrings = R"PY(
words = [str((i * 7919) % 1000003) for i in range(200000)]
s = sorted(words)
print(s[0], s[-1], len(s))
)PY";

// Floats sorted: plain ones of both signs, and as the first items of (float, int), (float, str)
// and (int or float, int) tuples.
constexpr const char* kSortFloats = R"PY(
scores = [((i * 7919) % 100003) * 0.25 - 5000.0 for i in range(200000)]
pairs = [(scores[i], i) for i in range(300)]
named = [(scores[i], 'n%d' % (i % 7)) for i in range(300)]
mixed = [(i % 101 if i % 3 else scores[i], i) for i in range(300)]
t = 0
for r in range(100):
    t += sorted(pairs)[0][1] + len(sorted(named, reverse=True)[0][1]) + sorted(mixed)[0][1]
s = sorted(scores)
print(s[0], s[-1], t)
)PY";

constexpr const char* kComprehension = R"PY(
squares = [i * i for i in range(1000000)]
print(len(squares), squares[-1])
)PY";

// Many short-lived generators and comprehensions: the cost of making one and of its first and
// last steps, not of a long loop inside it.
constexpr const char* kShortLived = R"PY(
def one(n):
    yield n
def pair(a, b):
    yield a
    yield b
t = 0
for i in range(100000):
    for v in one(i):
        t += v
    t += len([j for j in pair(i, 1)])
    t += len({k % 3 for k in (i, i + 1, i + 2)})
print(t)
)PY";

// Sets and tuples collected from generator expressions over short permutations: the making of
// the generator, each item taken by the builtin, and the set or tuple made at its end.
constexpr const char* kCollectedSets = R"PY(
def queens(n):
    cols = range(n)
    vec = list(cols)
    diagonals = 0
    for r in range(30000):
        i, j = r % n, (r * r + r // 7) % n
        vec[i], vec[j] = vec[j], vec[i]
        t = tuple(vec[k] for k in cols)
        diagonals += len(set(t[k] + k for k in cols)) + len(set(t[k] - k for k in cols))
    print(diagonals, vec)
queens(8)
)PY";

// Dicts built from generator expressions of pairs and short sorted generator expressions: each
// pair stored as the generator yields it, and a short list of a few distinct ints sorted.
constexpr const char* kPairsAndShortSorts = R"PY(
def main():
    data = list(range(100))
    t = 0
    for k in range(500):
        d = dict((x, x + k) for x in data)
        e = dict([str(x), x] for x in data[:20])
        s = sorted(x % 7 for x in data)
        t += len(d) + len(e) + s[50] + d[k % 100]
    print(t)
main()
)PY";

// Loops over reversed ranges and lists, as a permutation generator walks its cycles from the last
// position down: each item taken by the loop from the reversed iterator.
constexpr const char* kReversedLoops = R"PY(
def main():
    cycles = list(range(8, 0, -1))
    total = 0
    for r in range(40000):
        for i in reversed(range(8)):
            total += cycles[i] - i
        for c in reversed(cycles):
            total += c * r % 7
    print(total)
main()
)PY";

constexpr const char* kAppendLoop = R"PY(
a = []
for i in range(1000000):
    a.append(i)
print(len(a), a.pop(), a[-1])
)PY";

// Permutation kernels in a function: reversing a prefix by slice assignment, slices of lists
// and tuples, subset tests of frozensets of ints and min() of a set.
constexpr const char* kSlicesAndSubsets = R"PY(
def main():
    perm = list(range(9))
    t = tuple(range(9))
    flips = 0
    for i in range(60000):
        k = i % 8 + 1
        perm[:k + 1] = perm[k::-1]
        flips += len(t[k:] + t[:k])
    free = frozenset(range(50))
    pieces = [frozenset(range(j, j + 5)) for j in range(0, 45, 3)]
    n = 0
    for i in range(8000):
        for p in pieces:
            if p <= free:
                n += min(free - p)
    print(perm, flips, n)
main()
)PY";

void BM_PythonSlicesAndSubsets(benchmark::State& state) { run_program(state, kSlicesAndSubsets); }
BENCHMARK(BM_PythonSlicesAndSubsets)->Unit(benchmark::kMillisecond);

// A board search over frozensets of ints in a recursive function of eight arguments and a
// default: subset tests of pieces against the free cells, the difference and its min, the length
// of an intersection with a few cells, and a loop over a piece's cells storing into a copied list.
constexpr const char* kSetSearch = R"PY(
def solve(depth, free, board, left, out, cands, nh, extra=len):
    for p in left:
        for fp in cands[p]:
            if fp <= free:
                nb = board[:]
                for c in fp:
                    nb[c] = p
                if len(left) > 1 and depth < 2:
                    nf = free - fp
                    m = min(nf)
                    if len(nf & nh[m % len(nh)]) > 0:
                        nl = left[:]
                        nl.remove(p)
                        solve(depth + 1, nf, nb, nl, out, cands, nh)
                else:
                    out.append(nb[0])
cands = [[frozenset((p * 7 + k * 11 + j * 5) % 40 for j in range(4)) for k in range(12)] for p in range(8)]
nh = [frozenset((i + d) % 40 for d in (1, 5, 6)) for i in range(40)]
out = []
solve(0, frozenset(range(40)), [-1] * 40, list(range(8)), out, cands, nh)
print(len(out), sum(out))
)PY";

void BM_PythonSetSearch(benchmark::State& state) { run_program(state, kSetSearch); }
BENCHMARK(BM_PythonSetSearch)->Unit(benchmark::kMillisecond);

// sum() of short lists and tuples of ints, len() of sets, frozensets and dicts, and for loops
// over small frozensets, in a function.
constexpr const char* kSumsLensSmallSets = R"PY(
def main():
    rows = [list(range(k, k + 12)) for k in range(20)]
    cols = [tuple(range(0, k * 3, 3)) for k in range(20)]
    cells = [frozenset(range(k, k + 4)) for k in range(20)]
    seen, names = set(range(30)), {str(k): k for k in range(9)}
    t = 0
    for i in range(20000):
        j = i % 20
        t += sum(rows[j]) + sum(cols[j]) + len(cells[j]) + len(seen) + len(names)
        for c in cells[j]:
            t += c
    print(t)
main()
)PY";

void BM_PythonSumsLensSmallSets(benchmark::State& state) { run_program(state, kSumsLensSmallSets); }
BENCHMARK(BM_PythonSumsLensSmallSets)->Unit(benchmark::kMillisecond);

// Every permutation of 8 items by rotating prefixes with list.pop and list.insert bound once,
// each copied by [:] and flipped by reversed prefix slices until its first item is 0.
constexpr const char* kPermutationFlips = R"PY(
def flips(n):
    count = list(range(1, n + 1))
    best, m, r = 0, n - 1, n
    perm1 = list(range(n))
    ins, pop = perm1.insert, perm1.pop
    while 1:
        while r != 1:
            count[r - 1] = r
            r -= 1
        if perm1[0] != 0 and perm1[m] != m:
            perm = perm1[:]
            f = 0
            k = perm[0]
            while k:
                perm[:k + 1] = perm[k::-1]
                f += 1
                k = perm[0]
            if f > best:
                best = f
        while r != n:
            ins(r, pop(0))
            count[r] -= 1
            if count[r] > 0:
                break
            r += 1
        else:
            return best
print(flips(8))
)PY";

void BM_PythonPermutationFlips(benchmark::State& state) { run_program(state, kPermutationFlips); }
BENCHMARK(BM_PythonPermutationFlips)->Unit(benchmark::kMillisecond);

void BM_PythonShortLivedGenerators(benchmark::State& state) { run_program(state, kShortLived); }
BENCHMARK(BM_PythonShortLivedGenerators)->Unit(benchmark::kMillisecond);

void BM_PythonSortInts(benchmark::State& state) { run_program(state, kSortInts); }
BENCHMARK(BM_PythonSortInts)->Unit(benchmark::kMillisecond);

void BM_PythonSortStrings(benchmark::State& state) { run_program(state, kSortStrings); }
BENCHMARK(BM_PythonSortStrings)->Unit(benchmark::kMillisecond);

void BM_PythonSortFloats(benchmark::State& state) { run_program(state, kSortFloats); }
BENCHMARK(BM_PythonSortFloats)->Unit(benchmark::kMillisecond);

void BM_PythonListComprehension(benchmark::State& state) { run_program(state, kComprehension); }
BENCHMARK(BM_PythonListComprehension)->Unit(benchmark::kMillisecond);

void BM_PythonCollectedSets(benchmark::State& state) { run_program(state, kCollectedSets); }
BENCHMARK(BM_PythonCollectedSets)->Unit(benchmark::kMillisecond);

void BM_PythonPairsAndShortSorts(benchmark::State& state) { run_program(state, kPairsAndShortSorts); }
BENCHMARK(BM_PythonPairsAndShortSorts)->Unit(benchmark::kMillisecond);

void BM_PythonReversedLoops(benchmark::State& state) { run_program(state, kReversedLoops); }
BENCHMARK(BM_PythonReversedLoops)->Unit(benchmark::kMillisecond);

void BM_PythonAppendLoop(benchmark::State& state) { run_program(state, kAppendLoop); }
BENCHMARK(BM_PythonAppendLoop)->Unit(benchmark::kMillisecond);

// Comprehensions and generator expressions inside a function, each over a list of 1,000 ints:
// the pairs of enumerate, zip and dict.items() unpacked at once, list, set and dict building,
// and generator expressions consumed by sum(), any(), "".join(), tuple() and max().
constexpr const char* kComprehensions = R"PY(
def run(xs, d):
    t = 0
    for _ in range(300):
        t += len([i * v for i, v in enumerate(xs)])
        t += len([a + b for a, b in zip(xs, xs)])
        t += len([v + 1 for v in xs if v & 1])
        t += len({v % 97 for v in xs})
        t += len({k: v + 1 for k, v in d.items()})
        t += sum(v * v for v in xs)
        t += any(v < 0 for v in xs)
        t += len("".join(str(v) for v in xs[:100]))
        t += len(tuple(v + 1 for v in xs))
        t += max(v * 3 for v in xs)
    return t
xs = list(range(1000))
print(run(xs, {i: i for i in range(1000)}))
)PY";

void BM_PythonComprehensionsInFunction(benchmark::State& state) { run_program(state, kComprehensions); }
BENCHMARK(BM_PythonComprehensionsInFunction)->Unit(benchmark::kMillisecond);

// Pairs made for every item and unpacked or kept, in a function: a dict's items looped over and
// gathered into a list of pairs, an enumerate over bytes, a zip of two lists, and a function
// returning a pair its caller unpacks.
constexpr const char* kPairsPerItem = R"PY(
def pair(a):
    return a, a + 1
def run(d, data, xs):
    t = 0
    for _ in range(20):
        for k, v in d.items():
            t += v
        t += len([(k, v) for k, v in d.items()])
        for i, b in enumerate(data):
            t += b
        for a, b in zip(xs, xs):
            t += b
        for i in xs:
            x, y = pair(i)
            t += y
    return t
print(run({i: i for i in range(2000)}, bytes(range(256)) * 8, list(range(2000))))
)PY";

void BM_PythonPairsPerItem(benchmark::State& state) { run_program(state, kPairsPerItem); }
BENCHMARK(BM_PythonPairsPerItem)->Unit(benchmark::kMillisecond);

// List comprehensions of formatted items, whose formatting leaves roots or native charges held
// when the append comes (f-strings and %-formatting of ints and strs), beside set comprehensions
// of ints and strs, in a function.
constexpr const char* kFormattedComprehensions = R"PY(
def run(d):
    t = 0
    for _ in range(20):
        t += len([f"{k}={v}" for k, v in d.items()])
        t += len(['w%d' % (k % 5000) for k in d])
        t += len(['%s:%s' % (v, k) for k, v in d.items()])
        t += len({k % 1000 for k in d})
        t += len({v for v in d.values()})
    return t
print(run({i: str(i * 7) for i in range(20000)}))
)PY";

void BM_PythonFormattedComprehensions(benchmark::State& state) { run_program(state, kFormattedComprehensions); }
BENCHMARK(BM_PythonFormattedComprehensions)->Unit(benchmark::kMillisecond);

// Many small comprehensions over a few records, made afresh on every pass: a filter through a
// method call, a dict by id, lists of dict.get nested in a dict comprehension, tuples led by
// bools with a generator expression inside, their sort, and a list of lookups.
constexpr const char* kSmallComprehensions = R"PY(
class W:
    def __init__(self, i, c, d, k, knob, spin):
        self.i, self.c, self.d, self.k, self.knob, self.spin = i, c, d, k, knob, spin
ws = []
for c in range(3):
    for k in (1, 2):
        for knob in (True, False):
            for spin in (True, False):
                ws.append(W(len(ws), c, [w.i for w in ws[::c + 1]], k, knob, spin))
def tray(owner, widgets):
    widgets = [w for w in widgets if not (w.k == 1 and w.spin)]
    by_id = {w.i: w for w in widgets}
    derived = {w.i: [by_id.get(d) for d in w.d] for w in widgets}
    keys = [(w.c == owner, any(x.knob for x in derived[w.i] if x), len(derived[w.i]), w.i) for w in widgets]
    keys.sort()
    return [by_id[k[-1]] for k in keys]
t = 0
for _ in range(5000):
    t += len(tray(1, ws))
print(t)
)PY";

void BM_PythonSmallComprehensions(benchmark::State& state) { run_program(state, kSmallComprehensions); }
BENCHMARK(BM_PythonSmallComprehensions)->Unit(benchmark::kMillisecond);

// Sequence unpacking into a function's locals: ten targets at a time from a tuple and from a
// list, eight unpackings a pass.
constexpr const char* kUnpackSequence = R"PY(
def unpack(seq, n):
    for _ in range(n):
        a, b, c, d, e, f, g, h, i, j = seq
        a, b, c, d, e, f, g, h, i, j = seq
        a, b, c, d, e, f, g, h, i, j = seq
        a, b, c, d, e, f, g, h, i, j = seq
        a, b, c, d, e, f, g, h, i, j = seq
        a, b, c, d, e, f, g, h, i, j = seq
        a, b, c, d, e, f, g, h, i, j = seq
        a, b, c, d, e, f, g, h, i, j = seq
    return a + j
print(unpack(tuple(range(10)), 100000), unpack(list(range(10)), 100000))
)PY";

void BM_PythonUnpackSequence(benchmark::State& state) { run_program(state, kUnpackSequence); }
BENCHMARK(BM_PythonUnpackSequence)->Unit(benchmark::kMillisecond);

void BM_PythonDictIntKeys(benchmark::State& state) { run_program(state, kDictIntKeys); }
BENCHMARK(BM_PythonDictIntKeys)->Unit(benchmark::kMillisecond);

void BM_PythonDictStrKeys(benchmark::State& state) { run_program(state, kDictStrKeys); }
BENCHMARK(BM_PythonDictStrKeys)->Unit(benchmark::kMillisecond);

void BM_PythonBytePairs(benchmark::State& state) { run_program(state, kBytePairs); }
BENCHMARK(BM_PythonBytePairs)->Unit(benchmark::kMillisecond);

// A text split into one-byte bytes objects, each made from a list of one int.
constexpr const char* kOneByteBytes = R"PY(
def split(data, n):
    t = 0
    for _ in range(n):
        t += len([bytes([b]) for b in data])
    return t
print(split('hello world, this is some text '.encode() * 40, 100))
)PY";

void BM_PythonOneByteBytes(benchmark::State& state) { run_program(state, kOneByteBytes); }
BENCHMARK(BM_PythonOneByteBytes)->Unit(benchmark::kMillisecond);

// Adjacent bytes of words joined with + and looked up in a dict of byte pairs, as a byte-pair
// encoder scores the merges of a word.
constexpr const char* kBytesJoins = R"PY(
def score(words, ranks, n):
    t = 0
    for _ in range(n):
        for parts in words:
            for i in range(len(parts) - 1):
                r = ranks.get(parts[i] + parts[i + 1])
                if r is not None:
                    t += r
    return t
text = 'hello world, this is some text of words to split into bytes '.encode() * 20
words = [[bytes([b]) for b in w] for w in text.split(b' ')]
ranks = {bytes([a, b]): a * 256 + b for a in b'helowrdtisxp' for b in b'helowrdtisxp'}
print(score(words, ranks, 1000))
)PY";

void BM_PythonBytesJoins(benchmark::State& state) { run_program(state, kBytesJoins); }
BENCHMARK(BM_PythonBytesJoins)->Unit(benchmark::kMillisecond);

void BM_PythonSetOperations(benchmark::State& state) { run_program(state, kSetOps); }
BENCHMARK(BM_PythonSetOperations)->Unit(benchmark::kMillisecond);

void BM_PythonReFindall10MB(benchmark::State& state) { run_program(state, kReFindall); }
BENCHMARK(BM_PythonReFindall10MB)->Unit(benchmark::kMillisecond);

void BM_PythonJsonLoads10MB(benchmark::State& state) { run_program(state, kJsonLoads); }
BENCHMARK(BM_PythonJsonLoads10MB)->Unit(benchmark::kMillisecond);

void BM_PythonJsonDumps10MB(benchmark::State& state) { run_program(state, kJsonDumps); }
BENCHMARK(BM_PythonJsonDumps10MB)->Unit(benchmark::kMillisecond);
// The suite: one benchmark per program, named after it.
[[maybe_unused]] const bool kSuiteRegistered = [] {
    for (const SuiteProgram& p : kSuite)
        benchmark::RegisterBenchmark(fmt::format("BM_PythonSuite/{}", p.name).c_str(),
                                     [source = p.source](benchmark::State& state) { run_program(state, source); })
            ->Unit(benchmark::kMillisecond);
    return true;
}();

// The suite again, each program's body wrapped in one function that is then called: its names
// are a function's locals, its functions and classes nested ones, as programs written the
// ordinary way have them.
std::string in_function(const char* source) {
    std::string out = "def main():\n";
    std::string_view rest = source;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.empty()) out.append("    ").append(line);
        out += '\n';
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out + "main()\n";
}

[[maybe_unused]] const bool kSuiteInFunctionRegistered = [] {
    for (const SuiteProgram& p : kSuite)
        benchmark::RegisterBenchmark(fmt::format("BM_PythonSuiteInFunction/{}", p.name).c_str(),
                                     [source = in_function(p.source)](benchmark::State& state) {
                                         run_program(state, source.c_str());
                                     })
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
