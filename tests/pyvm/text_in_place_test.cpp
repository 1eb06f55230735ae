// str, bytes and bytearray values are indexed, measured, searched, sliced and iterated in place:
// a loop over a long text stops at its CPU budget in host time bounded by that budget (a whole
// copy per step would take minutes here), and iterating one holds no per-item snapshot.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kernel/meter.h"
#include "program_fixture.h"

namespace tw::py {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct LimitedRun {
    ProgramRun run;
    std::uint64_t peak = 0;
    std::optional<StopReason> stop;
};

LimitedRun run_limited(std::string_view source, std::uint64_t cpu, std::uint64_t memory) {
    Machine machine = Machine::build({.cpu = cpu, .memory = memory, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    LimitedRun r;
    r.run = run_program_on(machine, in, source);
    r.peak = machine.meter.memory_peak();
    r.stop = machine.meter.stop_reason();
    return r;
}

// Endless loops over a 16 MB value: each stops when its budget of 3,000,000 units is spent, and
// the memory it peaks at is the value and little more.
TEST(TextInPlace, LoopsOverALongValueStopAtTheirBudget) {
    const char* kSetups[] = {
        "v = 'ab' * 8_000_000\n",
        "v = b'ab' * 8_000_000\n",
        "v = bytearray(b'ab') * 8_000_000\n",
    };
    const char* kLoops[] = {
        "while True:\n    x = v[12345]\n",
        "while True:\n    x = v[-3]\n",
        "while True:\n    x = len(v)\n",
        "while True:\n    x = v[100:104]\n",
        "while True:\n    x = v[::4_000_000]\n",
        "n = 0\nfor x in v:\n    n += 1\n",
        "it = iter(v)\nwhile True:\n    x = next(it)\n",
    };
    for (const char* setup : kSetups) {
        for (const char* loop : kLoops) {
            const std::string source = std::string(setup) + loop;
            LimitedRun r = run_limited(source, 3'000'000, 64 * kMiB);
            EXPECT_EQ(r.stop, StopReason::cpu_exhausted) << source << r.run.err << r.run.message;
            EXPECT_LT(r.peak, 20 * kMiB) << source;
        }
    }
}

// A slice is charged for its result alone: the same slices, indexes and lengths of a short and
// of a 4 MB text cost about the same.
TEST(TextInPlace, SlicesAreChargedForTheirResult) {
    for (const char* make : {"'x' * ", "b'x' * ", "bytearray(b'x') * "}) {
        // The loop's cost: the whole program's less that of making the value.
        std::uint64_t cpu[2] = {};
        for (int big = 0; big < 2; ++big) {
            const std::string setup = "v = " + std::string(make) + (big ? "4_000_000" : "40") + "\n";
            const std::string source =
                setup + "for i in range(2000):\n    t = v[3:9]\n    u = v[-5:-1:2]\n    w = v[7]\n    n = len(v)\n";
            LimitedRun r = run_limited(source, 100'000'000, 64 * kMiB);
            LimitedRun alone = run_limited(setup, 100'000'000, 64 * kMiB);
            ASSERT_EQ(r.run.status, 0) << source << r.run.err << r.run.message;
            cpu[big] = r.run.cpu - alone.run.cpu;
        }
        // (The collections the loop's garbage brings about trace the larger heap a little longer.)
        EXPECT_LT(cpu[1], cpu[0] + cpu[0] / 20) << make;
    }
}

// Iterating an 8 MB bytes or bytearray peaks near its own size (no snapshot of 64 bytes per
// item), and every builtin that iterates one gets the same items.
TEST(TextInPlace, IteratingBytesHoldsNoSnapshot) {
    const std::string source =
        "b = bytearray(8_000_000)\n"
        "b[5] = 7\n"
        "n = 0\n"
        "for x in b:\n"
        "    n += x\n"
        "print(n, sum(b), max(b), any(b), 7 in b, sum(bytes(b)))\n";
    LimitedRun r = run_limited(source, 1'000'000'000, 48 * kMiB);
    EXPECT_EQ(r.run.out, "7 7 7 True True 7\n") << r.run.err << r.run.message;
    EXPECT_FALSE(r.stop.has_value());
    EXPECT_LT(r.peak, 24 * kMiB);
}

// The items an iterator over a text gives, as the host's python3 gives them: a bytearray that
// grows or shrinks while it is iterated is read as it is at each step.
TEST(TextInPlace, IteratedItemsMatchTheHost) {
    expect_matches_host(
        "s = 'a\u00e9\u20ac\U0001F600b' * 3\n"
        "print(list(s), [c for c in s[::-1]], list(iter('')), tuple(b'\\x00\\x7f\\x80\\xff'))\n"
        "it = iter('xy\u00e9')\n"
        "print(next(it), list(it), list(it))\n"
        "ba = bytearray(b'abc')\n"
        "out = []\n"
        "for x in ba:\n"
        "    out.append(x)\n"
        "    if len(ba) < 6:\n"
        "        ba.append(x + 1)\n"
        "print(out, ba)\n"
        "ba = bytearray(b'abcdef')\n"
        "it = iter(ba)\n"
        "print(next(it), next(it))\n"
        "del ba[:5]\n"
        "print(list(it), list(ba))\n"
        "print(s[1], s[-2], s[2:5], s[::4], 'x' * 20 + '\u00e9'[0])\n"
        "print(sorted('hello'), dict(enumerate(b'ab')), list(zip('ab', b'cd')), set('aab') == {'a', 'b'})\n");
}

}  // namespace
}  // namespace tw::py
