// Try statements run inside and outside the dispatch loop's fast path: returns and raises from
// inside try blocks of called functions, finally clauses on break and continue, handlers in
// generators and nested handlers. The output is CPython's; the charges are recorded from the
// loop that left the fast path at every handler, unlimited and under CPU limits that stop the
// program inside its loop.
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kTry = R"PY(class Oops(Exception):
    pass
def early(i):
    try:
        if i % 2:
            return i
        try:
            return -i
        finally:
            i += 100
    except ValueError:
        return 0
def deep(n):
    if n == 0:
        raise Oops('bottom')
    try:
        return deep(n - 1)
    finally:
        pass
def gen(n):
    for i in range(n):
        try:
            yield i
            if i == 3:
                raise KeyError(i)
        except KeyError as e:
            yield 'caught %s' % e
        finally:
            pass
def loop():
    out = []
    for i in range(10):
        try:
            if i == 2:
                continue
            if i == 7:
                break
            out.append(i)
        finally:
            out.append(-i)
    return out
t = 0
for i in range(3000):
    t += early(i)
    try:
        deep(i % 5)
    except Oops as e:
        t += len(str(e))
print(t, list(gen(6)), loop())
def nested():
    try:
        try:
            raise ValueError('in')
        except ValueError:
            raise TypeError('out')
    except TypeError as e:
        return repr(e), repr(e.__context__)
print(nested())
try:
    e
except NameError as x:
    print('unbound', x)
)PY";

TEST(TryStatements, HandlersInCallsGeneratorsAndLoopsKeepCharges) {
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, kTry);
    EXPECT_EQ(r.status, 0) << r.err << r.message;
    EXPECT_EQ(r.out, "19500 [0, 1, 2, 3, 'caught 3', 4, 5] [0, 0, 1, -1, -2, 3, -3, 4, -4, 5, -5, 6, -6, -7]\n"
    "(\"TypeError('out')\", \"ValueError('in')\")\n"
    "unbound name 'e' is not defined\n");
    EXPECT_EQ(r.cpu, 230327u);
    EXPECT_EQ(machine.meter.memory_peak(), 333532u);
}

TEST(TryStatements, CpuStopsInsideHandlers) {
    struct Stop {
        std::uint64_t limit, cpu, peak;
    };
    const Stop stops[] = {{50003, 48783, 82485}, {120001, 118781, 177589}, {200007, 198787, 286373}};
    for (const Stop& c : stops) {
        Machine machine = Machine::build({.cpu = c.limit, .memory = 8 << 20, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        ProgramRun r = run_program_on(machine, in, kTry);
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(r.status, 137) << r.err << r.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.cpu, c.cpu);
        EXPECT_EQ(machine.meter.memory_peak(), c.peak);
    }
}

// Except clauses naming tuples of classes, in loops, for exceptions raised in the handler's own
// frame and in a callee: builtin classes matched by a program subclass and by a later item, a
// tuple holding a program class, a tuple none of whose items matches (the exception goes on to an
// outer handler), the empty tuple, and handlers that raise again while one is being handled.
constexpr const char* kTupleClauses = R"PY(class Missing(LookupError):
    pass
class Plain(Exception):
    pass
def pick(i):
    if i % 4 == 0:
        raise Missing(i)
    if i % 4 == 1:
        raise KeyError(i)
    if i % 4 == 2:
        raise Plain(i)
    raise ZeroDivisionError(i)
counts = [0] * 7
for i in range(400):
    for inline in (False, True):
        try:
            try:
                if inline:
                    if i % 3 == 0:
                        raise Missing(i)
                    if i % 3 == 1:
                        raise Plain(i)
                    raise OverflowError(i)
                pick(i)
            except (TypeError, LookupError) as e:
                counts[0] += 1 + (type(e) is Missing)
            except (ValueError, Plain):
                counts[1] += 1
            except (OSError, IndexError, AttributeError):
                counts[2] += 1
        except (AssertionError, ArithmeticError) as e:
            counts[3] += e.args[0] % 3
    try:
        raise KeyError(i)
    except ():
        counts[4] += 100
    except (KeyError,):
        counts[4] += 1
    try:
        try:
            raise IndexError(i)
        except (IndexError, KeyError):
            raise ValueError(i)
    except (TypeError, ValueError) as e:
        counts[5] += e.__context__.args[0] == i
    try:
        raise StopIteration
    except (GeneratorExit, StopIteration):
        counts[6] += 1
print(counts)
)PY";

TEST(TryStatements, ExceptClausesNamingTuplesKeepChargesAndStopPoints) {
    expect_matches_host(kTupleClauses);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 109826, 525249, 1, 0},   {50'000'000, 64 << 10, 0, 121052, 65521, 22, 22},
        {20'011, 8 << 20, 137, 18610, 188457, 0, 0},      {45'007, 8 << 20, 137, 43606, 417353, 0, 0},
        {60'013, 64 << 10, 137, 58612, 65513, 10, 10},
    };
    expect_recorded_charges(kTupleClauses, "[568, 233, 0, 365, 400, 400, 400]\n", kCases);
}

// Builtin exception classes called at call sites in a loop: without arguments, with several, an
// OSError that becomes the subclass its errno names, one given a generator, one reached as a
// module attribute, and one raised and caught; the charges and stop points of the site's call.
constexpr const char* kExceptionCalls = R"PY(import builtins
def gen():
    yield 1
made = []
for i in range(300):
    made.append(KeyError())
    made.append(ValueError(i, 'x', None))
    e = OSError(2, 'missing', 'f%d' % i)
    made.append((type(e).__name__, e.errno, e.filename))
    made.append(type(RuntimeError(gen()).args[0]).__name__)
    made.append(builtins.TypeError(i).args)
    try:
        raise IndexError(i)
    except LookupError as x:
        made.append(x.args)
    if len(made) > 100:
        del made[:60]
print(len(made), made[-7:])
)PY";

TEST(TryStatements, ExceptionClassesCalledAtSitesKeepChargesAndStopPoints) {
    expect_matches_host(kExceptionCalls);
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 115648, 5138017, 1, 0},
        {30'011, 8 << 20, 137, 29501, 5138017, 0, 0},
        {70'001, 8 << 20, 137, 69491, 5138017, 0, 0},
        {100'003, 8 << 20, 137, 99493, 5138017, 1, 0},
    };
    expect_recorded_charges(kExceptionCalls,
                            "60 [(298,), KeyError(), ValueError(299, 'x', None), ('FileNotFoundError', 2, 'f299'), "
                            "'generator', (299,), (299,)]\n",
                            kCases);
}

}  // namespace
}  // namespace tw::py
