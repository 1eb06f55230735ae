// Loops over sequences: rows of enumerate and zip unpacked at once into their targets, with the
// results CPython gives and every charge as recorded from the tuples made and unpacked one
// instruction after the other, with no limit and with limits that stop the program in a loop.
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// Module-level and function loops, comprehensions with a condition, a count past 64 bits, nested
// targets, a str source stepped through the general protocol, rows kept in a list (whose tuples
// must be whole), rows of the wrong width, and sums of bytearrays (one past 64 bits).
constexpr const char* kLoops = R"PY(flags = bytearray(b'\x00\x01\x00\x00\x02') * 400
last = 0
for k, flag in enumerate(flags):
    if flag:
        last = k
def pairs(xs, ys):
    t = 0
    for i, (a, b) in enumerate(zip(xs, ys), 2 ** 64 - 3):
        t += i - a * b
    return t
words = [str(i) for i in range(300)]
row = [(w, c) for w, c in zip(words, 'abc' * 100)]
en = [i + v for i, v in enumerate(range(500, 1500))]
keep = [(k, v) for k, v in enumerate([[j] for j in range(200)]) if k % 9 == 0]
ones = bytearray([1]) * 3001
print(last, pairs(range(800), range(3, 803)), row[-1], en[-2:], keep[-1], sum(flags), sum(ones, 2 ** 63 - 2000))
for bad in ([(1, 2, 3)], zip(range(2), range(2), range(2))):
    try:
        for a, b in bad:
            pass
    except ValueError as e:
        print(e)
)PY";

constexpr const char* kOut =
    "1999 14757395258967470304400 ('299', 'c') [2496, 2498] (198, [198]) 1200 9223372036854776809\n"
    "too many values to unpack (expected 2)\ntoo many values to unpack (expected 2)\n";

struct Limits {
    std::uint64_t cpu, memory;
};

struct Charges {
    int status;
    std::uint64_t cpu, peak;
};

Charges run_loops(Limits limits, std::string* out = nullptr) {
    Machine machine = Machine::build({.cpu = limits.cpu, .memory = limits.memory, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    ProgramRun r = run_program_on(machine, in, kLoops);
    if (out) *out = r.out + r.err + r.message;
    return {r.status, r.cpu, machine.meter.memory_peak()};
}

TEST(SequenceLoops, UnpackedRowsKeepResultsAndCharges) {
    std::string out;
    const Charges c = run_loops({50'000'000, 8 << 20}, &out);
    EXPECT_EQ(out, kOut);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.cpu, 115438u);
    EXPECT_EQ(c.peak, 607622u);
}

TEST(SequenceLoops, LimitsStopInsideUnpackingLoops) {
    struct Stop {
        Limits limits;
        Charges charges;
    };
    const Stop stops[] = {
        {{10'007, 8 << 20}, {137, 9244, 79553}},      {{31'003, 8 << 20}, {137, 30240, 303369}},
        {{55'009, 8 << 20}, {137, 54246, 525373}},    {{77'011, 8 << 20}, {137, 76248, 525373}},
        {{97'003, 8 << 20}, {137, 96240, 607622}},    {{104'001, 8 << 20}, {137, 103238, 607622}},
        {{106'003, 8 << 20}, {137, 105240, 607622}},  {{108'001, 8 << 20}, {137, 107238, 607622}},
        {{110'003, 8 << 20}, {137, 109240, 607622}},  {{113'007, 8 << 20}, {137, 112244, 607622}},
        {{50'000'000, 120'000}, {137, 84366, 119999}}, {{50'000'000, 250'000}, {0, 132272, 249996}},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(testing::Message() << s.limits.cpu << " " << s.limits.memory);
        const Charges c = run_loops(s.limits);
        EXPECT_EQ(c.status, s.charges.status);
        EXPECT_EQ(c.cpu, s.charges.cpu);
        EXPECT_EQ(c.peak, s.charges.peak);
    }
}

}  // namespace
}  // namespace tw::py
