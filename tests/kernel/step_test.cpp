/*
 * Checks what happens when a process takes its turns and ends: its descriptors close, its charges
 * and timers go, its parent or pipe waiters wake, and its record is either kept for a parent or
 * reaped. Tests give children small programs, drive them with run_until_host or run_until_exited,
 * and then compare the scheduler, process table, descriptions and clock. The later tests drive
 * single turns through the scheduler or run_nested, where the caller must be running again after
 * each turn. The scheduler's running task and the selected active state are held separately, so
 * tests that switch between processes check or set both.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "kernel/machine.h"
#include "proc_support.h"

namespace tw {
namespace {

using namespace testing_support;

class StepTest : public ::testing::Test {
protected:
    Machine m = Machine::build(kRoomyLimits);
    ProcessState& state(Pid pid) { return *m.states.find_mut(pid); }
    TaskState task(Pid pid) { return *m.scheduler.task_state(pid); }

    // Follows a descriptor of the active process to its shared description and appends there, so
    // it has to be called from inside a program's step. The descriptor must be open and refer to a
    // capture: std::get throws for another target. It is static so that lambdas without captures
    // can call it.
    static void append_capture(Machine& machine, std::int32_t fd, std::string_view bytes) {
        const auto number = machine.states.active().descriptors.description_of(fd);
        auto description = machine.open_descriptions.get_mut(*number);
        std::get<target::OutputCapture>((*description)->target).data.append(bytes);
    }
};

TEST_F(StepTest, FinishedChildWakesItsWaitingParent) {
    auto pid = m.create_child_process("sub", false, true, false, GroupMode::Inherit);
    ASSERT_TRUE(pid);
    // Creating the process and giving it a program are separate steps; the program must be in
    // place before the child's first turn.
    ASSERT_TRUE(m.states.set_program(*pid, yielding_program(2, 3)));
    state(kFirstShellPid).job_table.push_back(JobEntry{.command = "sub", .job_id = 1, .pid = *pid});

    ASSERT_TRUE(run_until_host(m));
    EXPECT_EQ(m.states.active_pid(), kFirstShellPid);
    EXPECT_EQ(m.scheduler.running(), kFirstShellPid);
    EXPECT_EQ(task(*pid), TaskState::exited(3));
    const ProcessRecord& record = *m.processes.find(*pid);  // kept for the parent to reap
    EXPECT_EQ(record.status, ProcessStatus::Exited);
    EXPECT_EQ(record.exit_code, 3);
    EXPECT_TRUE(record.open_fds.empty());
    EXPECT_EQ(m.states.find(*pid), nullptr);
    const JobEntry& job = state(kFirstShellPid).job_table[0];
    EXPECT_EQ(job.state, JobEntry::Done);
    EXPECT_EQ(job.exit_status, 3u);
    EXPECT_TRUE(state(kFirstShellPid).pending_signals.contains(Signal::CHLD));
    EXPECT_EQ(m.meter.memory_current(), 0u);
    // The inherited descriptors are closed again.
    const auto stdin_description = *state(kFirstShellPid).descriptors.description_of(0);
    // A child shares the parent's description and adds a reference instead of copying it. A count
    // of 1 means that only the shell's own reference is left.
    EXPECT_EQ(m.open_descriptions.get(stdin_description).value()->references, 1u);
}

TEST_F(StepTest, OutputStaysInItsCaptureWhenTheProcessFinishes) {
    // A process whose output is captured for the host leaves its bytes, exactly as written, in
    // the captures for their reader: nothing moves them to the machine's buffers or to another
    // stream when it finishes.
    spawn(m,
          CallbackProgram{[](Machine& machine) {
              append_capture(machine, 1, "out\xff");
              append_capture(machine, 2, "err");
              return ProgramStep::finished(0);
          }},
          false, true);
    // This child inherits the same captures as the one before it, so its bytes land after those
    // already there.
    const Pid quiet = spawn(m, CallbackProgram{[](Machine& machine) {
        append_capture(machine, 1, "kept");
        return ProgramStep::finished(0);
    }});
    ASSERT_TRUE(run_until_host(m));
    EXPECT_EQ(m.stdout_bytes, "");
    EXPECT_EQ(m.stderr_bytes, "");
    EXPECT_EQ(task(quiet).kind(), TaskKind::Exited);
    const auto out = *state(kFirstShellPid).descriptors.description_of(1);
    const auto& capture = std::get<target::OutputCapture>(m.open_descriptions.get(out).value()->target);
    // consumed is the offset up to which the reader has taken bytes, so the comparison covers the
    // unread rest. The byte 0xff is not valid UTF-8, which shows that the data is not converted.
    // The hex escape ends at k because k is not a hex digit.
    EXPECT_EQ(capture.data.substr(capture.consumed), "out\xffkept");
    const auto err = *state(kFirstShellPid).descriptors.description_of(2);
    const auto& err_capture = std::get<target::OutputCapture>(m.open_descriptions.get(err).value()->target);
    EXPECT_EQ(err_capture.data.substr(err_capture.consumed), "err");
}

TEST_F(StepTest, OrphansAreReapedUnlessPythonHoldsThem) {
    const Pid orphan = spawn(m, yielding_program(0, 0));
    const Pid held = spawn(m, yielding_program(0, 0));
    // No process 999 exists, so neither child has a parent that could collect its status.
    state(orphan).ppid = 999;
    state(held).ppid = 999;
    SubprocessHandle record;
    record.owner = kFirstShellPid;
    // Handles are stored under the child's pid. This entry is the one difference between the two
    // children, and it is what keeps the record and the exited task of the second.
    m.subprocesses.put(held, record);
    ASSERT_TRUE(run_until_host(m));
    EXPECT_EQ(m.processes.find(orphan), nullptr);
    EXPECT_EQ(m.scheduler.find_task(orphan), nullptr);
    EXPECT_EQ(m.processes.find(held)->status, ProcessStatus::Exited);
    EXPECT_EQ(task(held), TaskState::exited(0));
}

// A program that started children and ends without waiting for them: the parent's ends it held
// close (its reading child sees end of input), its exited child is reaped, the live one is left
// to finish as an orphan.
TEST_F(StepTest, FinishingForgetsTheChildrenItStartedFromPython) {
    const Pid exited = spawn(m, yielding_program(0, 4));
    auto pipe = m.open_descriptions.create_pipe();
    ASSERT_TRUE(pipe);
    // The reader's wait reason names the pipe by number, so the pipe has to exist before the
    // reader is spawned.
    const std::uint32_t pipe_number = std::get<target::PipeRead>(m.open_descriptions.get(pipe->first).value()->target).pipe;
    const Pid reader = spawn(m, blocking_program(WaitReason::pipe_readable(pipe_number), 0));
    ASSERT_TRUE(m.install_descriptor(reader, 0, pipe->first));
    // Spawned last, so the other two have had a turn before the owner ends.
    const Pid owner = spawn(m, yielding_program(1, 0));
    SubprocessHandle holding_stdin;
    holding_stdin.owner = owner;
    // The write end is held by this handle and not by a descriptor of any process, so dropping the
    // handle is what closes it.
    ASSERT_TRUE(holding_stdin.parent_ends.install(0, pipe->second, m.open_descriptions));
    m.subprocesses.put(reader, std::move(holding_stdin));
    SubprocessHandle finished;
    finished.owner = owner;
    m.subprocesses.put(exited, finished);
    SubprocessHandle foreign;
    foreign.owner = kFirstShellPid;
    // Belongs to another owner and must survive, which shows that the clean-up selects handles by
    // owner.
    m.subprocesses.put(4242, foreign);

    ASSERT_TRUE(run_until_exited(m, owner));
    EXPECT_EQ(m.subprocesses.size(), 1u);
    EXPECT_TRUE(m.subprocesses.contains(4242));
    EXPECT_EQ(m.processes.find(exited), nullptr);
    // The pipe is still listed because the reader holds its read end; only the writer count has
    // dropped to 0.
    EXPECT_EQ(m.open_descriptions.pipes().at(pipe_number).writers, 0u);
    // Nothing was ever written to the pipe, so the reader can finish only because the closed write
    // end woke it.
    ASSERT_TRUE(run_until_exited(m, reader));
}

TEST_F(StepTest, FinishingWakesTheWaitersOfEveryPipeEndItHeld) {
    // create_pipe returns the read end first and the write end second. Two pipes are used so that
    // the holder closes a read end of one and a write end of the other.
    auto first = m.open_descriptions.create_pipe();
    auto second = m.open_descriptions.create_pipe();
    ASSERT_TRUE(first && second);
    const std::uint32_t first_pipe = std::get<target::PipeRead>(m.open_descriptions.get(first->first).value()->target).pipe;
    const std::uint32_t second_pipe = std::get<target::PipeWrite>(m.open_descriptions.get(second->second).value()->target).pipe;

    const Pid writer_waiter = spawn(m, blocking_program(WaitReason::pipe_writable(first_pipe), 0));
    const Pid reader_waiter = spawn(m, blocking_program(WaitReason::pipe_readable(second_pipe), 0));
    // Spawned after both waiters, so they are already blocked when it closes its ends. Otherwise
    // finding them ready at the end would prove nothing.
    const Pid holder = spawn(m, yielding_program(0, 0));
    ASSERT_TRUE(m.install_descriptor(holder, 3, first->first));   // read end of the first pipe
    ASSERT_TRUE(m.install_descriptor(holder, 4, second->second));  // write end of the second pipe
    EXPECT_EQ(m.open_fd_listing(holder).at(4), fmt::format("pipe:[{}]", second_pipe));

    ASSERT_TRUE(run_until_host(m));
    EXPECT_EQ(task(holder).kind(), TaskKind::Exited);
    EXPECT_EQ(task(writer_waiter), TaskState::ready());
    EXPECT_EQ(task(reader_waiter), TaskState::ready());
}

TEST_F(StepTest, ForegroundGroupReturnsToTheShellAndTimersAreForgotten) {
    const Pid job = spawn(m, yielding_program(0, 0), false, false, GroupMode::NewGroup);
    m.foreground_pgid = job;
    ASSERT_TRUE(m.clock.add_timer(job, 1000));
    // The shell's timer is a control: clean-up must remove timers by their target and leave this
    // one.
    ASSERT_TRUE(m.clock.add_timer(kFirstShellPid, 2000));
    ASSERT_TRUE(run_until_host(m));
    EXPECT_EQ(m.foreground_pgid, kFirstShellPid);
    // A fatal assertion, because the next line dereferences begin(), which is not allowed on an
    // empty container.
    ASSERT_EQ(m.clock.pending().size(), 1u);
    EXPECT_EQ(m.clock.pending().begin()->second.target, kFirstShellPid);
}

TEST_F(StepTest, WasmImageEndsWithAFixedStatusAndGivesItsChargeBack) {
    // Charged by hand to match the image's local_charge, so that the release on exit brings the
    // meter from 100 back to 0.
    ASSERT_TRUE(m.meter.charge_memory(100));
    const Pid pid = spawn(m, yielding_program(0, 0));
    // Replaces the program given at spawn, so the status 0 of that one must not show up as the
    // exit code.
    ASSERT_TRUE(m.states.set_program(pid, WasmImage{.local_charge = 100}));
    ASSERT_TRUE(run_until_host(m));
    EXPECT_EQ(m.processes.find(pid)->exit_code, 126);
    EXPECT_EQ(m.meter.memory_current(), 0u);
}

TEST_F(StepTest, ProgramsCopyWithTheMachine) {
    // The counter lives inside the closure, so copying the program copies its progress. It yields
    // at 1 and 2 and finishes with status 3 on the third step.
    const Pid pid = spawn(m, CallbackProgram{[n = 0](Machine&) mutable {
        return ++n < 3 ? ProgramStep::yield() : ProgramStep::finished(n);
    }});
    // One step, then a snapshot; both machines go on from the same point independently.
    ASSERT_TRUE(m.scheduler.yield_running());
    ASSERT_TRUE(m.scheduler.dispatch());
    ASSERT_TRUE(m.drive_process_step(pid, StepDriver::Nested));
    ASSERT_EQ(m.scheduler.dispatch().value(), std::optional<Pid>(kFirstShellPid));
    // Dispatch made the shell the running task; its state still has to be selected so that both
    // agree before the machine is copied.
    ASSERT_TRUE(m.states.select(kFirstShellPid));
    Machine copy = m;
    ASSERT_TRUE(run_until_exited(copy, pid));
    ASSERT_TRUE(run_until_exited(m, pid));
    // Both machines continue from n = 1 and reach 3. With a shared counter the copy would finish
    // at 3 and the original at 4.
    EXPECT_EQ(copy.processes.find(pid)->exit_code, 3);
    EXPECT_EQ(m.processes.find(pid)->exit_code, 3);
}

TEST_F(StepTest, NestedRunWithAnEarlyDeadlineStopsTheClockThere) {
    const Pid child = spawn(m, blocking_program(WaitReason::timer(5'000'000'000), 4));
    // The wait reason only says what the child waits for. The clock event is what wakes it, so
    // both are needed, with the same time.
    ASSERT_TRUE(m.clock.add_timer(child, 5'000'000'000));

    // First turn: the child runs and blocks on its timer.
    EXPECT_EQ(m.run_nested(child, 1'000'000'000), false);
    EXPECT_EQ(task(child).kind(), TaskKind::Blocked);
    EXPECT_EQ(m.scheduler.running(), kFirstShellPid);
    EXPECT_EQ(m.states.active_pid(), kFirstShellPid);
    // Second turn: nothing is ready and the event lies beyond the deadline.
    EXPECT_EQ(m.run_nested(child, 1'000'000'000), false);
    // The clock advances to the deadline of one second and not to the timer at five, so the child
    // stays blocked.
    EXPECT_EQ(m.clock.now_ns(), 1'000'000'000u);
    EXPECT_EQ(m.scheduler.running(), kFirstShellPid);

    int turns = 0;
    // Starts as a successful false so that the loop runs at least once. It stops on an error, on
    // completion or after 10 turns, so a stuck child fails the test instead of hanging it.
    Result<bool, std::string> done = false;
    while (done && !*done && turns++ < 10) done = m.run_nested(child, std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*done);
    EXPECT_EQ(m.clock.now_ns(), 5'000'000'000u);
    EXPECT_EQ(m.processes.find(child)->exit_code, 4);
    EXPECT_EQ(m.scheduler.running(), kFirstShellPid);
    EXPECT_EQ(m.states.active_pid(), kFirstShellPid);

    // Waiting for a child that has already exited runs nothing.
    const Pid idle = spawn(m, yielding_program(0, 0));
    // The answer comes from the exited child alone. No turn is given out, so the idle process
    // stays ready.
    EXPECT_EQ(m.run_nested(child, std::nullopt), true);
    EXPECT_EQ(task(idle), TaskState::ready());
}

TEST_F(StepTest, NestedRunWithEverythingBlockedFails) {
    const Pid child = spawn(m, blocking_program(WaitReason::pipe_readable(9), 0));
    // The first turn lets the child run and block, which is not yet an error. The second finds
    // nothing ready and no timer to advance to, and fails.
    EXPECT_EQ(m.run_nested(child, std::nullopt), false);
    auto r = m.run_nested(child, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "all child processes are blocked without a pending event");
    EXPECT_EQ(m.scheduler.running(), kFirstShellPid);  // the caller was resumed

    // A caller stopped while others ran cannot be resumed.
    ASSERT_TRUE(m.scheduler.block_running(WaitReason::child(child)));
    ASSERT_TRUE(m.stop_process(kFirstShellPid, Signal::STOP));
    EXPECT_EQ(m.resume_nested_caller(kFirstShellPid).error(), "nested scheduler lost its caller");
}

}  // namespace
}  // namespace tw
