// Functions and instances that a program makes, calls once and drops, round after round, each
// holding a large list: the call sites that entered them must not keep them alive. Each program
// has the memory peak and the collections of its twin that drops what it makes without calling
// it, and finishes under a memory limit that holds one round's list but not two.
#include <gtest/gtest.h>

#include <string>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// Definitions, then a loop that makes one list of 20,000 ints (480,080 bytes) a round and hands
// it to `{}`, the expression under test.
constexpr const char* kPrelude = R"PY(def plain(items):
    def total():
        return len(items)
    return total
def keyword(items):
    def total(scale=0):
        return len(items) + scale
    return total
def defaulted(items):
    def total(held=items):
        return len(held)
    return total
def scoped(items):
    def total():
        k = 0
        return (lambda: len(items) + k)()
    return total
class Holder:
    def __init__(self, items):
        self.items = items
    def size(self):
        return len(self.items)
n = 0
for i in range(40):
)PY";

struct DroppedCase {
    const char* name;
    const char* called;   // makes, calls and drops: adds the list's length to n
    const char* dropped;  // makes and drops
};

constexpr DroppedCase kCases[] = {
    {"plain", "n += plain(list(range(i, i + 20000)))()", "plain(list(range(i, i + 20000))); n += 20000"},
    {"keyword", "n += keyword(list(range(i, i + 20000)))(scale=0)", "keyword(list(range(i, i + 20000))); n += 20000"},
    {"defaulted", "n += defaulted(list(range(i, i + 20000)))()", "defaulted(list(range(i, i + 20000))); n += 20000"},
    {"scoped", "n += scoped(list(range(i, i + 20000)))()", "scoped(list(range(i, i + 20000))); n += 20000"},
    {"method", "n += Holder(list(range(i, i + 20000))).size()", "Holder(list(range(i, i + 20000))); n += 20000"},
};

struct Outcome {
    ProgramRun run;
    std::uint64_t peak, young, full;
};

Outcome run_under(const std::string& body, std::uint64_t memory) {
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = memory, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    std::string source = kPrelude;
    source += "    " + body + "\nprint(n)\n";
    ProgramRun run = run_program_on(machine, in, source);
    return {run, machine.meter.memory_peak(), in.heap.young_collections(), in.heap.full_collections()};
}

TEST(DroppedCallees, FreedAsIfNeverCalled) {
    for (const DroppedCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // With room (young collections only): what the call leaves changes neither the peak nor
        // the collections.
        const Outcome called = run_under(c.called, 8 << 20);
        const Outcome dropped = run_under(c.dropped, 8 << 20);
        EXPECT_EQ(called.run.status, 0) << called.run.err << called.run.message;
        EXPECT_EQ(called.run.out, "800000\n");
        EXPECT_EQ(dropped.run.out, "800000\n");
        EXPECT_EQ(called.peak, dropped.peak);
        EXPECT_EQ(called.young, dropped.young);
        EXPECT_EQ(called.full, dropped.full);
        // Room for one round's list, not for two: the run must free the previous round's.
        const Outcome tight = run_under(c.called, 1'200'000);
        EXPECT_EQ(tight.run.status, 0) << tight.run.err << tight.run.message;
        EXPECT_EQ(tight.run.out, "800000\n");
    }
}

}  // namespace
}  // namespace tw::py
