/*
 * Tests the helpers through which commands get their input and environment: which operands mean
 * standard input, how operands are joined into one text, how a live input is drained in steps, and
 * what exported variables a command sees. The helper tests build a bare machine, wrap it in a
 * SyscallContext and call the helpers directly, with a NativeInvocation where one is needed. The
 * pipe test instead runs whole shell scripts on a fixture machine and compares a command's piped
 * output with its output for a file operand.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/util/io.h"
#include "run_fixture.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"

namespace tw {
namespace {

// The 1 GiB memory budget leaves ample room for the input of just over 3 MiB, whose bytes are
// charged while they are read.
constexpr MachineLimits kRoomy{.cpu = 1'000'000'000, .memory = 1ULL << 30, .disk = 1 << 26, .output = 1 << 20};

TEST(CommandIoHelpers, OperandsThatReadStandardInput) {
    using V = std::vector<std::string_view>;
    EXPECT_TRUE(command_operands_read_stdin(V{}));
    EXPECT_TRUE(command_operands_read_stdin(V{"a", "-"}));
    EXPECT_TRUE(command_operands_read_stdin(V{"/dev/stdin"}));
    // A double dash counts as an ordinary operand here, not as a name for standard input.
    EXPECT_FALSE(command_operands_read_stdin(V{"a", "--"}));
}

TEST(CommandIoHelpers, ReadInputsConcatenatesAndReportsEachFailure) {
    Machine m = Machine::build(kRoomy);
    ASSERT_TRUE(m.vfs.write_file("/w/a", "A\n", 0644).has_value());
    // Relative operands resolve against this directory, so "a" finds /w/a.
    m.states.active_mut().cwd = "/w";
    SyscallContext sys(m);
    using V = std::vector<std::string_view>;
    CommandInputs none = command_read_inputs(sys, V{}, "in");
    EXPECT_EQ(none.contents, "in");
    // Standard input is not used up by its first mention: "A\n", then "in" for the dash and "in"
    // again for /dev/stdin. The two operands that fail add no bytes and do not stop those after
    // them.
    CommandInputs r = command_read_inputs(sys, V{"a", "-", "missing", "/dev/stdin", "/w"}, "in");
    EXPECT_EQ(r.contents, "A\ninin");
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0], "missing: No such file or directory: missing");
    EXPECT_TRUE(r.errors[1].starts_with("/w: Is a directory")) << r.errors[1];
}

// Standard input arrives a chunk a step, each charged to the memory budget. A long one is
// gathered in blocks and joined at its end: every byte in order, nothing left aside.
TEST(CommandIoHelpers, ReadStdinInChunksUntilTheEnd) {
    Bytes long_input;
    // The unsigned product wraps, giving lines of varied digits, so a lost or swapped block would
    // show in the comparison.
    for (std::uint32_t i = 0; long_input.size() < (3u << 20) + 17; ++i)
        long_input += std::to_string(i * 2654435761u) + '\n';
    for (const Bytes& source : {Bytes(5000, 'x'), long_input}) {
        SCOPED_TRACE(source.size());
        Machine m = Machine::build(kRoomy);
        auto input = m.open_descriptions.insert_buffer(source);
        ASSERT_TRUE(input.has_value());
        ASSERT_TRUE(m.install_descriptor(kFirstShellPid, 0, *input).has_value());
        SyscallContext sys(m);
        LiveInput live;
        Bytes in, out, err;
        CommandIo io{in, out, err};
        const std::vector<std::string> args;
        NativeInvocation invocation{sys, "wc", args, &live};
        // Taken once the source buffer is in place, so the later difference is just what reading
        // charged.
        const std::uint64_t memory = m.meter.memory_current();
        std::size_t steps = 0;
        // A yield means more steps are needed; nullopt ends the loop with the input complete.
        while (auto step = command_read_stdin(invocation, io)) {
            ASSERT_EQ(*step, NativeStep::yield());
            if (++steps == 1) {
                EXPECT_EQ(in.size(), 4096u);
            }
        }
        // Rounds up: 5000 bytes take (5000 + 4095) / 4096 = 2 steps, of 4096 and 904 bytes.
        EXPECT_EQ(steps, (source.size() + 4095) / 4096);
        EXPECT_TRUE(live.eof);
        EXPECT_TRUE(live.gathered.empty());
        EXPECT_EQ(in.size(), source.size());
        EXPECT_TRUE(in == source);
        EXPECT_EQ(live.charged, source.size());
        // The charge stays after the end, once per byte: joining the blocks must not leave them
        // counted twice.
        EXPECT_EQ(m.meter.memory_current(), memory + source.size());
        // Another call after the end must finish at once and append nothing.
        EXPECT_EQ(command_read_stdin(invocation, io), std::nullopt);
        EXPECT_TRUE(in == source);

        NativeInvocation nested{sys, "wc", args, nullptr};
        EXPECT_EQ(command_read_stdin(nested, io), std::nullopt);
    }
}

// Commands that read a long standard input from a pipe, whole or a line at a time, give what
// they give for the same bytes as a file operand: many short lines, and one line of a megabyte.
TEST(CommandIoHelpers, LongInputThroughAPipeAsFromAFile) {
    Machine m = command_test::fresh_machine();
    ASSERT_EQ(command_test::run_in(m, "seq 1 150000 | awk '{print $1 % 977, $1}' > /tmp/in").status, 0);
    // The numbers 1 to 200000 run together make 1088895 digits, so the cut from 1088890 below
    // takes the last six, "200000".
    ASSERT_EQ(command_test::run_in(m, "{ seq 1 200000 | tr -d '\\n'; echo; seq 3; } > /tmp/long").status, 0);
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/in", "sort"}, {"/tmp/in", "sort -n"}, {"/tmp/in", "tac"}, {"/tmp/in", "rev"},
        {"/tmp/in", "awk '{s += $2} END {print NR, s}'"}, {"/tmp/in", "sed -n '$p'"}, {"/tmp/in", "tail -n 2"},
        {"/tmp/in", "grep -C1 -n '^976 '"}, {"/tmp/long", "sort"}, {"/tmp/long", "cut -c1-5,1088890-"},
        {"/tmp/long", "uniq -c"}, {"/tmp/long", "grep -n 99999"}, {"/tmp/long", "awk '{print length($0)}'"},
    };
    for (const auto& [file, command] : cases) {
        SCOPED_TRACE(fmt::format("{} {}", command, file));
        // The checksum shrinks a large output to one short line, which keeps a failure readable.
        const auto piped = command_test::run_in(m, fmt::format("cat {} | {} | md5sum", file, command));
        const auto filed = command_test::run_in(m, fmt::format("{} {} | md5sum", command, file));
        EXPECT_EQ(piped.out, filed.out);
        EXPECT_EQ(piped.err, "");
    }
}

TEST(CommandIoHelpers, ExportedEnvironment) {
    Machine m = Machine::build(kRoomy);
    ProcessState& state = m.states.active_mut();
    state.store_variable("ZED", "1");
    state.export_variable("ZED");
    state.store_variable("LOCAL", "2");
    // Exported but never assigned: the name has no value, so a lookup finds nothing rather than an
    // empty string.
    state.export_variable("NOVALUE");
    SyscallContext sys(m);
    const std::vector<std::string> args;
    NativeInvocation invocation{sys, "env", args, nullptr};
    EXPECT_EQ(invocation.env_value("ZED"), "1");
    EXPECT_EQ(invocation.env_value("LOCAL"), std::nullopt);
    EXPECT_EQ(invocation.env_value("NOVALUE"), std::nullopt);
    const std::vector<std::string> env = invocation.env();
    EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
    EXPECT_NE(std::find(env.begin(), env.end(), "ZED=1"), env.end());
    EXPECT_EQ(std::find(env.begin(), env.end(), "LOCAL=2"), env.end());
}

}  // namespace
}  // namespace tw
