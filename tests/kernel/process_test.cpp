/*
 * Checks how a machine creates child processes: what a child takes from its parent, what it is
 * charged, and what is put back when creation is refused. Each fixture test starts from a new
 * machine whose first shell is running, changes that shell's state, calls create_child_process or
 * prepare_child, and then compares four views of the outcome: process records, process states,
 * scheduler tasks and the memory meter. Those views have to agree on success, and return to their
 * earlier values after a refusal. Two opening tests cover the text helpers for signal names and
 * command lines.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "kernel/machine.h"
#include "proc_support.h"

namespace tw {
namespace {

using namespace testing_support;

// GoogleTest builds a new fixture for each test, so every test sees first child number 1235 and a
// memory meter at zero, whatever other tests did.
class ChildTest : public ::testing::Test {
protected:
    Machine m = Machine::build(kRoomyLimits);
    // Looks the shell up again at each call and dereferences the result unchecked, so it may only
    // be used while the first shell's state exists.
    ProcessState& shell() { return *m.states.find_mut(kFirstShellPid); }
};

TEST(SignalParse, AcceptsNamesAndNumbersOnly) {
    // Case is ignored and the SIG prefix is optional; a plain decimal number works as well.
    for (const char* text : {"TERM", "term", "SIGTERM", "sigterm", "SigTerm", "15"})
        EXPECT_EQ(signal_parse(text), Signal::TERM) << text;
    EXPECT_EQ(signal_parse("9"), Signal::KILL);
    // The prefix may also stand before a number: SIG25 is read as 25, which is XFSZ.
    EXPECT_EQ(signal_parse("SIG25"), Signal::XFSZ);
    // A number must be in its plain form, so a leading zero or a sign is refused, and blanks are
    // not trimmed. SIG is stripped once at most, which leaves SIGTERM unmatched in SIGSIGTERM. 0
    // and 16 are well formed but map to no signal here.
    for (const char* text : {"015", "+15", " TERM", "TERM ", "SIG", "SIGSIGTERM", "SIGRTMIN", "", "0", "16"})
        EXPECT_EQ(signal_parse(text), std::nullopt) << text;
}

TEST(ArgvDisplayLine, JoinsAndCutsAtCharacterBoundaries) {
    EXPECT_EQ(argv_display_line({"echo", "hi", "there"}), "echo hi there");
    // An empty argument still gets its separators, hence two spaces between a and b.
    EXPECT_EQ(argv_display_line({"a", "", "b"}), "a  b");
    // 4095 bytes plus the separating space make 4096, the full length, so nothing of the second
    // argument fits.
    const std::string long_arg(4095, 'x');
    EXPECT_EQ(argv_display_line({long_arg, "yz"}), long_arg + " ");
    // A two-byte character that would pass the limit is left out whole.
    EXPECT_EQ(argv_display_line({std::string(4094, 'x'), "\xC3\xA9"}), std::string(4094, 'x') + " ");
}

TEST_F(ChildTest, ForkSizeCountsEachTextWithItsOverhead) {
    const std::uint64_t base = shell().fork_size();
    shell().store_variable("A", "xyz");
    // Each stored text costs its length plus 24: the name A gives 25 and the value xyz gives 27,
    // together 52.
    EXPECT_EQ(shell().fork_size(), base + 52);
    shell().export_variable("A");
    // Exporting records the name once more, for another 1 + 24 = 25, and 52 + 25 = 77. The value
    // is not counted a second time.
    EXPECT_EQ(shell().fork_size(), base + 77);
    shell().signal_traps[Signal::INT] = Trap::ignore();
    shell().signal_traps[Signal::TERM] = Trap::command("echo x");
    // The two traps add a fixed 16 together, and the command text adds its own 6 + 24. An ignored
    // signal has no text to count.
    EXPECT_EQ(shell().fork_size(), base + 77 + 16 + 6 + 24);
}

TEST_F(ChildTest, ForkLimitIsInclusiveAndARefusalGivesNothingAway) {
    const std::uint64_t base = shell().fork_size();
    // Solves for the value length that lands exactly on the limit: what is left after the present
    // size, the one-letter name with its overhead, and the overhead of the value itself.
    const std::uint64_t value_len = kForkSizeLimit - base - (1 + 24) - 24;
    shell().store_variable("F", std::string(value_len + 1, 'v'));
    ASSERT_EQ(shell().fork_size(), kForkSizeLimit + 1);
    auto refused = m.create_child_process("big", false, false, false, GroupMode::Inherit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "shell state exceeds the 32 MiB fork limit");
    // The refusal comes before any charge is kept and before a number is drawn, so the next child
    // will still be 1235.
    EXPECT_EQ(m.meter.memory_current(), 0u);
    EXPECT_EQ(m.processes.next_pid(), 1235u);

    // Storing F again replaces the old value, so the size drops by one byte to exactly the limit,
    // which is accepted.
    shell().store_variable("F", std::string(value_len, 'v'));
    auto pid = m.create_child_process("big", false, false, false, GroupMode::Inherit);
    ASSERT_TRUE(pid) << pid.error();
    // A child is charged the parent's fork size plus a flat 256. The same sum is kept in its
    // process_charge, so the meter and the process agree.
    EXPECT_EQ(m.meter.memory_current(), kForkSizeLimit + 256);
    EXPECT_EQ(m.states.find(*pid)->process_charge, kForkSizeLimit + 256);
}

TEST_F(ChildTest, ChildIsBuiltFromTheParent) {
    // The parent is given one of each kind of state that a child must treat differently: kept,
    // filtered or reset. A field left at its default here would prove nothing in the checks on the
    // child below.
    ProcessState& parent = shell();
    parent.store_variable("NEW", "1");
    parent.export_variable("NEW");
    parent.signal_traps[Signal::INT] = Trap::ignore();
    parent.signal_traps[Signal::TERM] = Trap::command("echo x");
    parent.exit_trap = Trap::command("echo bye");
    parent.job_table.push_back(JobEntry{.command = "sleep 1", .job_id = 1, .pid = 77});
    parent.next_job_number = 2;
    parent.pending_signals.insert(Signal::USR1);
    parent.pending_error = PendingError{.message = "oops"};
    parent.call_saved_size = 7;
    parent.umask = 077;
    // Taken before the first creation, because the child's charge is based on the parent's size at
    // that moment.
    const std::uint64_t fork_size = parent.fork_size();
    const std::uint32_t stdin_description = *parent.descriptors.description_of(0);

    auto fresh = m.create_child_process("prog a", true, false, false, GroupMode::NewSession);
    ASSERT_TRUE(fresh) << fresh.error();
    // Measured anew so that the second charge is compared with the parent's size just before the
    // second creation, not with the older figure.
    const std::uint64_t fork_size_again = shell().fork_size();
    auto sub = m.create_child_process("( sub )", false, false, true, GroupMode::NewGroup);
    ASSERT_TRUE(sub) << sub.error();
    EXPECT_EQ(*fresh, 1235u);
    EXPECT_EQ(*sub, 1236u);
    EXPECT_EQ(m.processes.next_pid(), 1237u);

    // The parent goes on: still active and running; both children wait in the run queue.
    EXPECT_EQ(m.states.active_pid(), kFirstShellPid);
    EXPECT_EQ(m.scheduler.running(), kFirstShellPid);
    EXPECT_EQ(m.scheduler.run_queue(), (std::deque<Pid>{1235, 1236}));
    EXPECT_EQ(m.processes.find(kFirstShellPid)->environment.at("NEW"), "1");
    EXPECT_EQ(m.meter.memory_current(), fork_size + 256 + fork_size_again + 256);
    // Children share the parent's open descriptions instead of copying them: one reference from
    // the parent and one from each of the two children.
    EXPECT_EQ(m.open_descriptions.get(stdin_description).value()->references, 3u);

    const ProcessRecord& a = *m.processes.find(1235);
    EXPECT_EQ(a.command, "prog a");
    EXPECT_EQ(a.ppid, kFirstShellPid);
    // NewSession makes the child leader of both its group and its session. NewGroup, used for 1236
    // below, changes only the group and leaves the session with the parent.
    EXPECT_EQ(a.pgid, 1235u);
    EXPECT_EQ(a.sid, 1235u);
    EXPECT_EQ(a.environment.at("NEW"), "1");
    EXPECT_EQ(m.open_fd_listing(1235).size(), 3u);
    const ProcessRecord& b = *m.processes.find(1236);
    EXPECT_EQ(b.pgid, 1236u);
    EXPECT_EQ(b.sid, kFirstShellPid);

    const ProcessState& ca = *m.states.find(1235);
    EXPECT_FALSE(ca.program.has_value());
    EXPECT_EQ(ca.pid, 1235u);
    EXPECT_EQ(ca.ppid, kFirstShellPid);
    // A fresh child counts as a shell of its own. The other child, created with fresh off, keeps
    // the parent's shell_pid.
    EXPECT_EQ(ca.shell_pid, 1235u);
    EXPECT_EQ(ca.pgid, 1235u);
    EXPECT_EQ(ca.sid, 1235u);
    EXPECT_EQ(ca.umask, 077);
    EXPECT_EQ(ca.variables.at("NEW"), "1");
    // The seed depends on the pid, so siblings forked from the same parent draw different random
    // sequences. The product wraps modulo 2^64, which is well defined for unsigned values.
    EXPECT_EQ(ca.random_state, 0x5EED5EED5EED5EEDULL ^ (1235ULL * 0x9E3779B97F4A7C15ULL));
    EXPECT_EQ(ca.process_charge, fork_size + 256);
    // A fresh child keeps ignored signals but loses traps that run a command, so only INT is left.
    // The child that is not fresh keeps both.
    EXPECT_EQ(ca.signal_traps, (std::map<Signal, Trap>{{Signal::INT, Trap::ignore()}}));
    EXPECT_FALSE(ca.exit_trap.has_value());
    // From here on, state that belongs to the parent alone must be reset: pending signals, jobs,
    // the job counter, the pending error and the saved call size.
    EXPECT_TRUE(ca.pending_signals.empty());
    EXPECT_TRUE(ca.job_table.empty());
    EXPECT_EQ(ca.next_job_number, 1u);
    EXPECT_FALSE(ca.pending_error.has_value());
    EXPECT_EQ(ca.call_saved_size, 0u);
    EXPECT_EQ(ca.state_size_baseline, ca.modeled_size());
    EXPECT_FALSE(ca.err_trap_enabled);  // errtrace is off in the parent
    EXPECT_FALSE(ca.capture_output);
    EXPECT_EQ(ca.descriptors.fds(), shell().descriptors.fds());

    const ProcessState& cb = *m.states.find(1236);
    EXPECT_EQ(cb.shell_pid, kFirstShellPid);
    EXPECT_EQ(cb.signal_traps.size(), 2u);
    EXPECT_FALSE(cb.exit_trap.has_value());  // the EXIT trap stays with the shell that set it
    EXPECT_TRUE(cb.capture_output);
    EXPECT_NE(cb.random_state, ca.random_state);
}

TEST_F(ChildTest, SuspendingCreationHandsOverToTheChild) {
    auto pid = m.create_child_process("sub", false, true, false, GroupMode::Inherit);
    ASSERT_TRUE(pid) << pid.error();
    // With suspend set, the parent blocks on this very child, and the child takes the running slot
    // and becomes the active process without a separate dispatch.
    EXPECT_EQ(m.scheduler.task_state(kFirstShellPid), TaskState::blocked(WaitReason::child(*pid)));
    EXPECT_EQ(m.scheduler.running(), *pid);
    EXPECT_EQ(m.states.active_pid(), *pid);
}

TEST_F(ChildTest, RefusalsGiveTheChargeAndTheDescriptorsBack) {
    const std::uint32_t stdin_description = *shell().descriptors.description_of(0);

    // The parent cannot be suspended when it is not running.
    ASSERT_TRUE(m.scheduler.yield_running());
    auto unsuspended = m.create_child_process("x", false, true, false, GroupMode::Inherit);
    ASSERT_FALSE(unsuspended);
    EXPECT_EQ(unsuspended.error(), "unable to suspend parent process: NoRunningTask");
    // This failure comes late, after 1235 was drawn. The record and the task are taken out again,
    // but the number is not reused.
    EXPECT_EQ(m.processes.next_pid(), 1236u);  // the number is used up
    EXPECT_EQ(m.processes.find(1235), nullptr);
    EXPECT_EQ(m.scheduler.find_task(1235), nullptr);
    EXPECT_EQ(m.scheduler.run_queue(), std::deque<Pid>{kFirstShellPid});

    // 1024 records, exited ones included.
    for (Pid pid = 2000; m.processes.records().size() < kMaxProcessRecords; ++pid)
        m.processes.insert(ProcessRecord{.status = ProcessStatus::Exited, .pid = pid});
    // The record limit is checked before a number is drawn, so next_pid stays at 1236, unlike
    // after the failed suspension.
    auto full = m.create_child_process("x", false, false, false, GroupMode::Inherit);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "logical process limit exceeded");
    EXPECT_EQ(m.processes.next_pid(), 1236u);

    // Checked once after both refusals: no charge remains, and the shell again holds the only
    // reference to its standard input.
    EXPECT_EQ(m.meter.memory_current(), 0u);
    EXPECT_EQ(m.open_descriptions.get(stdin_description).value()->references, 1u);
}

TEST(ChildCreation, MemoryRefusalUsesNoNumber) {
    Machine probe = Machine::build(kRoomyLimits);
    // Both machines start from the same build, so the probe's fork size plus the flat 256 is what
    // the second machine will need; its limit is set one byte below that.
    const std::uint64_t need = probe.states.active().fork_size() + 256;
    Machine m = Machine::build(MachineLimits{.cpu = 1000, .memory = need - 1, .disk = 1 << 20, .output = 1000});
    auto pid = m.create_child_process("x", false, false, false, GroupMode::Inherit);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), "memory limit exceeded while creating child process");
    EXPECT_EQ(m.processes.next_pid(), 1235u);
    EXPECT_EQ(m.meter.memory_current(), 0u);
}

TEST_F(ChildTest, CommandTextIsCutAtACharacterBoundary) {
    // The two-byte character would end at byte 4097, so the cut falls before it, at 4095. The text
    // after it is dropped too, although one more byte would fit.
    const std::string text = std::string(4095, 'c') + "\xC3\xA9" + "tail";
    auto pid = m.create_child_process(text, false, false, false, GroupMode::Inherit);
    ASSERT_TRUE(pid);
    EXPECT_EQ(m.processes.find(*pid)->command, std::string(4095, 'c'));
}

TEST_F(ChildTest, PreparedChildGetsItsInputConfigurationAndProgram) {
    std::vector<std::string> launched;
    // The launcher stands in for program lookup: it notes the argv it was given and installs a
    // program that is never stepped here. It captures by reference, so launched must outlive the
    // call.
    ArgvLauncher launch = [&](Machine& machine, Pid pid, const std::vector<std::string>& argv) {
        launched = argv;
        return machine.states.set_program(pid, yielding_program(0, 0));
    };
    ChildRequest request{.argv = {"echo", "hi"}, .input = Bytes("abc")};
    request.configuration.directory = "/tmp";
    request.configuration.environment = std::map<std::string, std::string>{{"A", "1"}};
    auto pid = m.prepare_child(request, launch);
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(launched, request.argv);
    EXPECT_EQ(m.states.active_pid(), *pid);  // the parent is suspended on it
    EXPECT_EQ(m.scheduler.task_state(kFirstShellPid), TaskState::blocked(WaitReason::child(*pid)));

    const ProcessState& child = *m.states.find(*pid);
    EXPECT_TRUE(child.program.has_value());
    EXPECT_EQ(child.cwd, "/tmp");
    // The requested environment replaces the inherited one instead of being merged into it. PWD is
    // added from the requested directory, which gives exactly two variables.
    EXPECT_EQ(child.environment_snapshot(), (std::map<std::string, std::string>{{"A", "1"}, {"PWD", "/tmp"}}));
    EXPECT_EQ(child.variables.size(), 2u);
    // get_if yields null when descriptor 0 has another kind of target, so the next check must stop
    // the test before the pointer is used.
    const auto* input = std::get_if<target::BufferedInput>(
        &m.open_descriptions.get(*child.descriptors.description_of(0)).value()->target);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->data, "abc");
    const ProcessRecord& record = *m.processes.find(*pid);
    EXPECT_EQ(record.command, "echo hi");
    EXPECT_EQ(record.cwd, "/tmp");
    EXPECT_EQ(record.environment, child.environment_snapshot());
    // Buffered input is listed as a pipe, with the number of its open description in brackets.
    EXPECT_EQ(m.open_fd_listing(*pid).at(0), fmt::format("pipe:[{}]", *child.descriptors.description_of(0)));
}

TEST_F(ChildTest, PrepareChildRefusals) {
    ArgvLauncher launch = [](Machine&, Pid, const std::vector<std::string>&) -> Result<void, std::string> { return {}; };
    EXPECT_EQ(m.prepare_child(ChildRequest{}, launch).error(), "empty argv");
    // One byte over the buffer limit, so the request fails on its input before any child is
    // created.
    ChildRequest big{.argv = {"cat"}, .input = Bytes(kMaxBufferedBytes + 1, 'x')};
    EXPECT_EQ(m.prepare_child(big, launch).error(), "unable to prepare child input: descriptor output limit exceeded");

    // A detached child leaves the parent running; a refused creation drops the prepared input.
    const std::size_t descriptions = m.open_descriptions.descriptions().size();
    shell().store_variable("F", std::string(kForkSizeLimit, 'v'));
    ChildRequest refused{.argv = {"cat"}, .input = Bytes("abc"), .detached = true};
    EXPECT_EQ(m.prepare_child(refused, launch).error(), "shell state exceeds the 32 MiB fork limit");
    EXPECT_EQ(m.open_descriptions.descriptions().size(), descriptions);
    // A process number with no state is reported as a bad descriptor, not as an unknown process.
    EXPECT_EQ(m.install_descriptor(4242, 0, 0).error(), DescriptorError::InvalidFd);
}

TEST_F(ChildTest, DetachedPreparedChildWaitsInTheRunQueue) {
    ArgvLauncher launch = [](Machine&, Pid, const std::vector<std::string>&) -> Result<void, std::string> { return {}; };
    // Only the detached flag differs in effect from the suspending case: the shell keeps running
    // and the child is queued as ready. The launcher may install nothing because the child is
    // never stepped.
    auto pid = m.prepare_child(ChildRequest{.argv = {"true"}, .detached = true, .group_mode = GroupMode::NewSession}, launch);
    ASSERT_TRUE(pid);
    EXPECT_EQ(m.states.active_pid(), kFirstShellPid);
    EXPECT_EQ(m.scheduler.running(), kFirstShellPid);
    EXPECT_EQ(task_kind(m, *pid), TaskKind::Ready);
    EXPECT_EQ(m.processes.find(*pid)->sid, *pid);
    EXPECT_EQ(m.states.find(*pid)->shell_pid, *pid);
}

}  // namespace
}  // namespace tw
