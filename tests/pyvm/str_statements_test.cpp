// Str constants that an expression statement drops at once (docstrings run on every call, bare
// strs in loops) against bytes constants of the same length, which are made in full: the same
// results, charges, stop points and collections.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// STR is a str literal's prefix ("") or a bytes literal's ("b"); each str literal on its own is
// followed by a space, so that both programs have the same length. Strs of 16 bytes and more (a
// shorter one is an inline value, never made) in functions, methods, class bodies and loops, with
// objects kept between them so that young collections come at different places. None is a
// docstring, which a bytes literal would not be: a docstring runs as the same statement.
constexpr const char* kStatements = R"PY(def f(x):
    y = x + 1
    STR"Add one to x; a statement long enough for the heap." 
    return y
class Box:
    size = 2
    STR"A class body statement of sixteen bytes or more." 
    def __init__(self, v):
        self.v = v
        STR"sixteen bytes!!!" 
    def get(self):
        v = self.v
        STR"a method's statement" 
        return v
keep = []
t = 0
for i in range(1500):
    t = f(t)
    STR"a bare statement in the loop, made and dropped on each pass " 
    b = Box(i)
    t += b.get()
    if i % 3 == 0:
        keep.append([i, b])
    if i % 500 == 0:
        STR"printed every 500 passes" 
        print(i, t, len(keep))
print(t, len(keep), Box(2).get())
)PY";

std::string with_prefix(const char* prefix) {
    std::string program = kStatements;
    for (std::size_t at; (at = program.find("STR")) != std::string::npos;) program.replace(at, 3, prefix);
    // The bytes literals take the spaces after the strs in their "b".
    if (*prefix == '\0') return program;
    for (std::size_t at = 0; (at = program.find("\" \n", at)) != std::string::npos;) program.erase(at + 1, 1);
    return program;
}

auto run_under(const std::string& program, std::uint64_t cpu, std::uint64_t memory) {
    Machine machine = Machine::build({.cpu = cpu, .memory = memory, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    const ProgramRun r = run_program_on(machine, in, program);
    return std::tuple{r.out, r.status, r.cpu, machine.meter.memory_peak(), in.heap.young_collections(),
                      in.heap.full_collections()};
}

TEST(StrStatements, DroppedStrsChargeAsMadeBytes) {
    const std::string strs = with_prefix(""), bytes = with_prefix("b");
    ASSERT_EQ(strs.size(), bytes.size());
    const auto full = run_under(strs, 50'000'000, 8 << 20);
    expect_matches_host(strs);
    EXPECT_EQ(std::get<1>(full), 0);
    EXPECT_EQ(full, run_under(bytes, 50'000'000, 8 << 20));
    const std::uint64_t cpu = std::get<2>(full);
    // Memory limits that collect often and stop the run; CPU limits through the loop, and every
    // limit across a few of its passes.
    for (const std::uint64_t memory : {std::uint64_t(8) << 20, std::uint64_t(300'000), std::uint64_t(120'000)}) {
        for (std::uint64_t k = 1; k < 8; ++k) {
            SCOPED_TRACE(memory);
            SCOPED_TRACE(k);
            EXPECT_EQ(run_under(strs, cpu * k / 8, memory), run_under(bytes, cpu * k / 8, memory));
        }
    }
    for (std::uint64_t limit = cpu / 2; limit < cpu / 2 + 200; ++limit) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(run_under(strs, limit, 8 << 20), run_under(bytes, limit, 8 << 20));
    }
}

}  // namespace
}  // namespace tw::py
