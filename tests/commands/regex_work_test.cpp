// The regular-expression engine's own work is paid for by the commands that search: a pattern
// that backtracks without end on a long line stops at the CPU budget instead of holding the host.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "run_fixture.h"

namespace tw {
namespace {

using command_test::fresh_machine;

// A line on which each pattern below backtracks exponentially, and the patterns in every
// searching command's own dialect. The POSIX class with a letter that is not ASCII leaves the
// search to the backtracking engine (see RegularPatternsAnswerInLinearWork for the rest).
const std::string kLine = std::string(40, 'a') + "\xc3\xa9!\n";

TEST(RegexWork, CatastrophicPatternsStopAtTheCpuBudget) {
    constexpr std::uint64_t kBudget = 3'000'000;
    for (const char* script : {
             "grep -E '(a|aa)*[[:digit:]]' in.txt",
             "grep -c '\\(a*\\)*[[:digit:]]' in.txt",
             "grep -E -o '(a|aa)*[[:digit:]]' in.txt",
             "cat in.txt | grep -E '^(a|aa)*[[:punct:]]$'",
             "rg '(a|aa)*[[:digit:]]' in.txt",
             "sed -E 's/(a|aa)*[[:digit:]]/x/g' in.txt",
             "sed -E '/(a|aa)*[[:digit:]]/d' in.txt",
             "awk '/(a|aa)*[[:digit:]]/' in.txt",
             "awk '{ gsub(/(a|aa)*[[:digit:]]/, \"x\") }' in.txt",
             "awk '{ n = split($0, f, /(a|aa)*[[:digit:]]/) }' in.txt",
         }) {
        SCOPED_TRACE(script);
        Machine m = fresh_machine({.cpu = kBudget, .memory = 1ULL << 30, .disk = 1ULL << 30, .output = 1 << 20});
        ASSERT_EQ(m.run_action("cat > in.txt", kLine).outcome.exit_status, 0);
        ActionResult r = m.run_action(script, "");
        EXPECT_EQ(r.outcome.stop_reason, StopReason::cpu_exhausted) << r.err;
        EXPECT_EQ(r.outcome.exit_status, 137);
        EXPECT_LE(r.outcome.usage.cpu_used, kBudget);
    }
}

// With room in the budget, the same work is charged and the engine's own limit still answers.
TEST(RegexWork, EngineStepsAreCharged) {
    const auto cpu = [](const std::string& line) {
        Machine m = fresh_machine();
        m.run_action("cat > in.txt", line);
        ActionResult r = m.run_action("grep -cE '(a|aa)*[[:digit:]]' in.txt", "");
        EXPECT_EQ(r.out, "0\n");
        return r.outcome.usage.cpu_used;
    };
    // 24 a's take about 100,000 steps, 12 a's a few hundred: far more than 12 bytes apart.
    EXPECT_GT(cpu(std::string(24, 'a') + "\xc3\xa9\n") - cpu(std::string(12, 'a') + "\xc3\xa9\n"), 20'000u);
}

// Patterns a linear-time engine can match answer on a long line under a small budget in every
// searching command, as the GNU tools do, where backtracking would take the square of the line.
TEST(RegexWork, RegularPatternsAnswerInLinearWork) {
    constexpr std::uint64_t kBudget = 3'000'000;
    std::string line;
    for (int i = 0; i < 20000; ++i) line += "ab";
    struct Case {
        const char* script;
        const char* out;
    };
    const Case cases[] = {
        {"grep -cE '(a|b)*[0-9]$' in.txt", "0\n"},
        {"grep -c '\\(a*b*\\)*[0-9]' in.txt", "0\n"},
        {"rg '(a|b)*[0-9]$' in.txt; echo $?", "1\n"},
        {"sed -E 's/(a|b)*[0-9]$/x/' in.txt | wc -c", "40001\n"},
        {"sed -E 's/(a|b)*b$/x/' in.txt", "x\n"},
        {"awk '/(a|b)*[0-9]$/ { n++ } END { print n + 0 }' in.txt", "0\n"},
        {"awk '{ print match($0, /(a|b)*[0-9]/), gsub(/(ab)*b$/, \"x\") }' in.txt", "0 1\n"},
        {"python3 -c \"import re; print(re.search(r'(a|b)*[0-9]$', open('in.txt').read()))\"", "None\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Machine m = fresh_machine({.cpu = kBudget, .memory = 1ULL << 30, .disk = 1ULL << 30, .output = 1 << 20});
        ASSERT_EQ(m.run_action("cat > in.txt", line + "\n").outcome.exit_status, 0);
        ActionResult r = m.run_action(c.script, "");
        EXPECT_EQ(r.outcome.stop_reason, std::nullopt) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
}

}  // namespace
}  // namespace tw
