// A running machine copied into a new container: the copy starts exactly where the source stood
// (shell state, budgets, clock mode, interactive interpreter, next pid), with an empty workspace
// diff and the tool endpoint granted, and afterwards the two never see each other's changes.
#include <gtest/gtest.h>

#include <string>

#include "harness/container.h"
#include "kernel/machine.h"

namespace tw {
namespace {

constexpr MachineLimits kRoomy{.cpu = 1'000'000'000, .memory = 1ULL << 30, .disk = 1 << 26, .output = 1 << 26};

// An action's standard output, after checking it wrote nothing to standard error.
std::string out_of(Machine& m, std::string_view source) {
    ActionResult r = m.run_action(source, "");
    EXPECT_EQ(r.err, "") << source;
    return r.out;
}

std::string workspace_diff(HarnessContainer& c) {
    auto reply = harness_dispatch(c, request::WorkspaceDiff{});
    return reply ? harness_result_json(*reply) : "error: " + reply.error();
}

TEST(Snapshot, TakesTheMachineAsItIsWithoutChargingIt) {
    Machine m = Machine::create(kRoomy, false);
    out_of(m, "x=1; export Y=2; cd /tmp; rmdir /work; echo data > /tmp/f");
    const ResourceMeter meter = m.meter;
    const std::uint64_t disk = m.vfs.used();

    HarnessContainer c = HarnessContainer::snapshot_of(m);
    EXPECT_EQ(c.machine.meter.cpu_used(), meter.cpu_used());
    EXPECT_EQ(c.machine.meter.memory_current(), meter.memory_current());
    EXPECT_EQ(c.machine.meter.memory_peak(), meter.memory_peak());
    EXPECT_EQ(c.machine.meter.output_used(), meter.output_used());
    EXPECT_EQ(c.machine.vfs.used(), disk);
    EXPECT_EQ(m.meter.cpu_used(), meter.cpu_used());
    EXPECT_FALSE(c.foreground_action.has_value());
    EXPECT_TRUE(c.actions.empty());
    EXPECT_EQ(c.next_action_id, 0u);
    // Granted in the copy only; /work is not made, the directory is the source's.
    EXPECT_TRUE(c.machine.broker.host_tools_enabled());
    EXPECT_FALSE(m.broker.host_tools_enabled());
    EXPECT_EQ(c.machine.vfs.node("/work"), nullptr);
    EXPECT_EQ(out_of(c.machine, "echo $x $Y $PWD; pwd; cat f"), "1 2 /tmp\n/tmp\ndata\n");
}

TEST(Snapshot, WorkspaceBaselineIsTheCopiedFilesystem) {
    Machine m = Machine::create(kRoomy, false);
    out_of(m, "echo one > /work/a");
    HarnessContainer c = HarnessContainer::snapshot_of(m);
    EXPECT_EQ(workspace_diff(c), R"({"kind":"workspace_diff","changes":[]})");
    out_of(c.machine, "echo two > /work/a");
    EXPECT_NE(workspace_diff(c).find(R"("path":"/work/a","change":"modified")"), std::string::npos) << workspace_diff(c);
    EXPECT_EQ(out_of(m, "cat /work/a"), "one\n");
}

// The shell's interactive interpreter travels with its shell: names, lists and arrays are the
// copy's own.
TEST(Snapshot, InteractiveInterpreterIsCopied) {
    Machine m = Machine::create(kRoomy, false);
    out_of(m, "python3");
    EXPECT_EQ(out_of(m, "import numpy as np\nx = [1]\na = np.arange(3)"), ">>> ");
    HarnessContainer c = HarnessContainer::snapshot_of(m);
    EXPECT_EQ(out_of(c.machine, "x.append(2); a += 10; x, a.tolist()"), "([1, 2], [10, 11, 12])\n>>> ");
    EXPECT_EQ(out_of(m, "x, a.tolist()"), "([1], [0, 1, 2])\n>>> ");
    EXPECT_EQ(out_of(m, "x.append(3); a *= 2; x, a.tolist()"), "([1, 3], [0, 2, 4])\n>>> ");
    EXPECT_EQ(out_of(c.machine, "x, a.tolist()"), "([1, 2], [10, 11, 12])\n>>> ");
    EXPECT_EQ(out_of(c.machine, "exit()"), "");
    EXPECT_EQ(out_of(c.machine, "echo shell"), "shell\n");
    EXPECT_EQ(out_of(m, "len(x)"), "2\n>>> ");
}

TEST(Snapshot, KeepsCountersClockModeAndStopReason) {
    Machine m = Machine::create(kRoomy, true);
    HarnessContainer c = HarnessContainer::snapshot_of(m);
    EXPECT_TRUE(c.machine.pacing.has_value());
    // Both hand out the same next pid, each on its own.
    EXPECT_EQ(out_of(c.machine, "sh -c 'echo $$'"), out_of(m, "sh -c 'echo $$'"));
    EXPECT_EQ(out_of(c.machine, "sh -c 'echo $$'"), out_of(m, "sh -c 'echo $$'"));

    Machine stopped = Machine::create({.cpu = 200'000, .memory = 1 << 26, .disk = 1 << 20, .output = 1 << 20}, false);
    EXPECT_EQ(stopped.run_action("while :; do :; done", "").outcome.exit_status, 137);
    HarnessContainer d = HarnessContainer::snapshot_of(stopped);
    EXPECT_FALSE(d.machine.pacing.has_value());
    EXPECT_EQ(d.machine.meter.stop_reason(), stopped.meter.stop_reason());
    EXPECT_EQ(d.machine.meter.cpu_used(), stopped.meter.cpu_used());
    EXPECT_EQ(d.machine.run_action("echo hi", "").outcome.exit_status, 137);
}

}  // namespace
}  // namespace tw
