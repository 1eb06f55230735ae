// `await` of a coroutine function's call, which the loop enters at once as the YieldFrom after the
// call would enter it: the values delivered through awaits, exceptions raised through them, bodies
// suspending below them and the recursion limit, with the charges and collections the general path
// makes, recorded with no limit, with limits that stop the program inside an await chain and with
// memory limits that make it collect while coroutines are made.
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kProgram = R"PY(class Boom(Exception):
    pass
class Tick:
    def __await__(self):
        got = yield 'tick'
        return got
class Ctx:
    def __init__(self, log):
        self.log = log
    def __enter__(self):
        self.log.append('in')
    def __exit__(self, *exc):
        self.log.append('out')
async def fib(n):
    if n <= 1:
        return n
    return await fib(n - 1) + await fib(n - 2)
async def leaf(n, k):
    if n == k:
        raise Boom(n)
    return n * 2
async def paused(n):
    return n + await Tick()
def maker(m):
    async def inner(a, b):
        x = a + b
        return x * m + len(log)
    return inner
log = []
async def main(k):
    total = await fib(12)
    for i in range(30):
        try:
            total += await leaf(i, k)
        except Boom as e:
            total -= e.args[0]
        finally:
            log.append(i)
        with Ctx(log):
            total += await paused(i) + await maker(3)(i, 1)
    return total
async def deep(n):
    return 0 if n == 0 else await deep(n - 1) + 1
def drive(c):
    sent = None
    try:
        while True:
            assert c.send(sent) == 'tick'
            sent = len(log)
    except StopIteration as s:
        return s.value
print(drive(main(7)), len(log), drive(deep(200)))
try:
    drive(deep(300))
except RecursionError as e:
    print('RecursionError', e)
)PY";

TEST(AwaitedCoroutines, KeepResultsChargesAndStops) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 0, 27592, 794032, 0, 0},
        {50'000'000, 1 << 20, 0, 30534, 322632, 3, 0},
        {50'000'000, 300 << 10, 0, 32339, 307112, 3, 2},
        {9'203, 64 << 20, 137, 7863, 270128, 0, 0},
        {14'011, 64 << 20, 137, 12671, 416384, 0, 0},
        {19'997, 64 << 20, 137, 18657, 541440, 0, 0},
        {14'011, 700 << 10, 137, 12671, 263240, 1, 0},
    };
    expect_recorded_charges(kProgram, "5553 90 200\nRecursionError maximum recursion depth exceeded\n", kCases);
}

}  // namespace
}  // namespace tw::py
