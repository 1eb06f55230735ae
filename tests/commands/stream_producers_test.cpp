// Commands that can write without end from a small input (seq, yes, tr behind yes) hand their
// output over a piece at a time: a reader that stops early ends them as a closed pipe does, and
// neither the machine's meters nor the host hold more than a few pieces. Interpreters that cannot
// suspend (awk, bc) write what they hold as they go and are charged for what they cannot.
#include <string>

#include "case_fixture.h"

namespace tw::command_test {
namespace {

// Budgets an unbounded writer would exhaust at once: a producer that does not stop with its
// reader ends on the CPU or output budget instead of the reader's answer.
constexpr MachineLimits kTightLimits{.cpu = 50'000'000, .memory = 1ULL << 30, .disk = 1ULL << 30,
                                     .output = 16ULL << 20};

TEST(StreamingProducers, EndWhenTheReaderLeaves) {
    const Case cases[] = {
        {"seq 100000000 | head -1", "1\n"},
        {"seq 1 0.5 100000000 | head -2; echo ${PIPESTATUS[@]}", "1.0\n1.5\n141 0\n"},
        {"seq 0 1e-1 1e9 | head -2", "0\n0.1\n"},
        {"set -o pipefail; seq 100000000 | head -1; echo $?", "1\n141\n"},
        {"yes abc | tr -d a | head -2; echo ${PIPESTATUS[@]}", "bc\nbc\n141 141 0\n"},
        {"yes a1b2 | tr -cd '0-9\\n' | head -2", "12\n12\n"},
        {"yes aab | tr -s a-z A-Z | head -1", "AB\n"},
        {"yes | tr -d '\\n' | head -c 3; echo", "yyy\n"},
        {"cat /dev/urandom | tr -dc 'a-zA-Z0-9' | head -c 16 | wc -c", "16\n"},
        {"dd if=/dev/zero bs=1M count=100000 | head -c 3 | wc -c", "3\n"},
        {"seq 100000000 | while read x; do [ $x = 3 ] && break; echo $x; done", "1\n2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Machine m = fresh_machine(kTightLimits);
        ActionResult r = m.run_action(c.source, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.outcome.exit_status, 0);
        EXPECT_FALSE(r.outcome.stop_reason.has_value());
        // A few pieces in flight, not the whole sequence.
        EXPECT_LT(r.outcome.usage.memory_peak, 1u << 20);
        EXPECT_LT(r.outcome.usage.output_bytes, 1u << 20);
    }
}

// An endless writer into a reader that never stops ends at the budget it exhausts: bytes that
// never reach the host are CPU work.
TEST(StreamingProducers, EndlessOutputStopsAtTheBudget) {
    for (const char* source : {"seq inf > /dev/null", "seq 1e18 | tr -d 1 | cat > /dev/null"}) {
        SCOPED_TRACE(source);
        Machine m = fresh_machine({.cpu = 50'000'000, .memory = 1ULL << 30, .disk = 1ULL << 30, .output = 1 << 20});
        ActionResult r = m.run_action(source, "");
        EXPECT_EQ(r.outcome.stop_reason, StopReason::cpu_exhausted);
        EXPECT_EQ(r.outcome.exit_status, 137);
        // The pieces in flight, never the stream: 50 M units of it are far more.
        EXPECT_LT(r.outcome.usage.memory_peak, 16u << 20);
    }
}

// Written a piece at a time, a long sequence is the same bytes as written whole (a command
// substitution runs seq inside the shell, where it writes everything at once).
TEST(StreamingProducers, PiecesJoinToTheWholeSequence) {
    expect_cases({
        {"seq 150000 | md5sum", "7489842b0541ae5fc3687cf5aaa26c66  -\n"},
        {"seq 150000 > f; x=$(seq 150000); [ \"$x\" = \"$(cat f)\" ] && echo same", "same\n"},
        {"seq 1 0.5 40000 | tail -1", "40000.0\n"},
        // Accumulated by addition across pieces: the rounding error of each step carries over.
        {"seq 0 1e-1 5000 | tail -2", "4999.900000000658\n5000.0000000006585\n"},
        {"seq -5 0.25e0 20000 | md5sum", "4b64f9966d60ab5565710bc113279e5e  -\n"},
        {"dd if=/dev/zero bs=1000 count=300 status=none | tr '\\0' x | md5sum; head -c 300000 /dev/zero | tr '\\0' x | md5sum",
         "d408ed46ebcc326f9e7c6bb9c77af1cd  -\nd408ed46ebcc326f9e7c6bb9c77af1cd  -\n"},
        {"dd if=/dev/zero bs=1M count=300 of=/dev/null", "", 0, "300+0 records in\n300+0 records out\n314572800 bytes copied\n"},
    });
}

// tr handles its input as it arrives for sets of ASCII characters: piece by piece it must give
// what the whole input gives. A set with a character beyond ASCII that the input never holds
// sends the same work through the path that gathers the whole input first.
TEST(StreamingProducers, TrPiecesMatchTheWholeInput) {
    std::string input;
    // Pieces of 4096 bytes cut this pattern inside its two- and three-byte characters.
    for (int i = 0; i < 2000; ++i) input += i % 7 == 0 ? "aab\xC3\xA9 \xFF\xE2\x82\xAC\n" : "xaa\xC3\xA9\xC3\xA9  b\xC3\n";
    const std::pair<const char*, const char*> pairs[] = {
        {"tr -d a", "tr -d 'a\xE2\x86\x92'"},
        {"tr -cd 'a\\n'", "tr -cd 'a\\n\xE2\x86\x92'"},
        {"tr -s a", "tr -s 'a\xE2\x86\x92'"},
        {"tr -s ' ab'", "tr -s ' ab\xE2\x86\x92'"},
        {"tr -cs 'ab\\n'", "tr -cs 'ab\\n\xE2\x86\x92'"},
        {"tr -s a-c A-C", "tr -s 'a-c\xE2\x86\x92' 'A-C\xE2\x86\x92'"},
        {"tr -ds a", "tr -ds 'a\xE2\x86\x92'"},
    };
    for (const auto& [streamed, whole] : pairs) {
        SCOPED_TRACE(streamed);
        Ran a = run(std::string("cat | ") + streamed, input);
        Ran b = run(whole, input);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.err, "");
        EXPECT_EQ(a.out, b.out);
        EXPECT_NE(a.out, input);
    }
}

// awk and bc run their program to the end in one call. What they print is written to standard
// output as it piles up, as far as the descriptor takes it, so a reader that has gone ends them as
// it ends any writer, and what they hold meanwhile is charged to the memory budget.
TEST(HeldOutput, AReaderThatLeftEndsTheInterpreter) {
    expect_cases({
        {"(sleep 0.1; echo) | awk 'END { while (1) print \"x\" }' | true; echo ${PIPESTATUS[@]}", "0 141 0\n"},
        {"(sleep 0.1; echo 'while (1) 1') | bc | true; echo ${PIPESTATUS[@]}", "0 141 0\n"},
        {"set -o pipefail; (sleep 0.1; echo) | awk 'END { while (1) printf \"x\" }' | true; echo $?", "141\n"},
    });
}

TEST(HeldOutput, WrittenPiecesJoinInOrder) {
    expect_cases({
        // Into a pipe (written until it is full, then held) and into a file (written as it goes).
        {"awk 'BEGIN { for (i = 0; i < 100000; i++) print i }' | md5sum", "1933b84f18ddb7545c63962be5d10bb5  -\n"},
        {"awk 'BEGIN { for (i = 0; i < 100000; i++) print i }' > f; md5sum < f", "1933b84f18ddb7545c63962be5d10bb5  -\n"},
        {"echo 'for (i = 0; i < 20000; i++) i' | bc > f; md5sum < f", "714559600de699b5120b1fc3f773ace5  -\n"},
        {"echo 'for (i = 0; i < 20000; i++) i' | bc | md5sum", "714559600de699b5120b1fc3f773ace5  -\n"},
        {"x=$(awk 'BEGIN { for (i = 0; i < 100000; i++) print i }'); echo \"$x\" | md5sum",
         "1933b84f18ddb7545c63962be5d10bb5  -\n"},
    });
}

TEST(HeldOutput, HeldOutputIsChargedToMemory) {
    const MachineLimits limits{.cpu = 1'000'000'000, .memory = 8ULL << 20, .disk = 1ULL << 30, .output = 64ULL << 20};
    for (const char* source : {"awk 'BEGIN { while (1) print \"xxxxxxxxxxxxxxxx\" }' | head -1",
                               "echo 'while (1) 1111111111' | bc | head -1"}) {
        SCOPED_TRACE(source);
        Machine m = fresh_machine(limits);
        ActionResult r = m.run_action(source, "");
        EXPECT_EQ(r.outcome.stop_reason, StopReason::memory_exhausted);
        EXPECT_EQ(r.outcome.exit_status, 137);
    }
    // Written away as it is made, the same flood holds nothing and ends at the CPU budget (what
    // goes to /dev/null reaches no host).
    for (const char* source : {"awk 'BEGIN { while (1) print \"xxxxxxxxxxxxxxxx\" }' > /dev/null",
                               "echo 'while (1) 1111111111' | bc > /dev/null"}) {
        SCOPED_TRACE(source);
        MachineLimits small_cpu = limits;
        small_cpu.cpu = 50'000'000;
        Machine m = fresh_machine(small_cpu);
        ActionResult r = m.run_action(source, "");
        EXPECT_EQ(r.outcome.stop_reason, StopReason::cpu_exhausted);
        EXPECT_LT(r.outcome.usage.memory_peak, 1u << 20);
    }
    // Everything charged is given back.
    Machine m = fresh_machine();
    const std::uint64_t before = m.run_action("true", "").outcome.usage.memory_current;
    m.run_action("awk 'BEGIN { for (i = 0; i < 100000; i++) print i }' | cat > /dev/null", "");
    m.run_action("echo 'for (i = 0; i < 20000; i++) i' | bc | cat > /dev/null", "");
    EXPECT_EQ(m.run_action("true", "").outcome.usage.memory_current, before);
}

}  // namespace
}  // namespace tw::command_test
