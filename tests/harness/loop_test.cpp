// The top-level run loop driven with small programs in place of a parsed shell source: output
// collection, virtual time, children, signals, the ends of an action that cannot go on, and the
// shell being usable again afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/action.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "shell/exec.h"
#include "shell/parser.h"
#include "shell/program/program.h"

namespace tw {
namespace {

// Generous budgets, so that the tests using them end for the reason they set up and not because a
// meter ran out. Tests about a limit build their own, smaller values or exceed a separate bound.
constexpr MachineLimits kRoomy{.cpu = 1'000'000'000, .memory = 1ULL << 30, .disk = 1 << 26, .output = 1 << 26};

// Writes `out` and `err`, then finishes with `status`.
CallbackProgram writer(Bytes out, Bytes err, std::int32_t status) {
    // The texts and the status are captured by value, because the program runs after this function
    // has returned. It does all its work in one step.
    return {[=](Machine& m) {
        (void)m.write_fd(1, out);
        (void)m.write_fd(2, err);
        return ProgramStep::finished(status);
    }};
}

// Copies standard input to standard output until its end.
CallbackProgram echo_input() {
    // Each step handles at most one read, so the program keeps no state between steps and simply
    // reads again when woken.
    return {[](Machine& m) {
        auto r = m.read_fd(0, 4096);
        if (!r) return ProgramStep::finished(1);
        // A read that has to wait is handled before the data is looked at; otherwise its lack of
        // bytes could be mistaken for the end of input.
        if (r->blocked()) return ProgramStep::blocked(*r->wait);
        if (r->data.empty()) return ProgramStep::finished(0);
        (void)m.write_fd(1, r->data);
        // Yielding after each piece gives the scheduler a turn between reads instead of copying
        // all input in one step.
        return ProgramStep::yield();
    }};
}

// What one run leaves behind, with the two output streams kept apart.
struct Ran {
    std::int32_t status;
    Bytes out;
    Bytes err;
};

// Runs a program in place of the shell's and returns after the action is over. The program is
// moved in, so each call needs a new one.
Ran run(Machine& m, ProcessContinuation program, BytesView input = {}) {
    Ran r;
    r.status = m.run_until_idle(std::move(program), input, r.out, r.err);
    return r;
}

// What a shell left idle between actions looks like.
void expect_idle_shell(const Machine& m) {
    EXPECT_EQ(m.scheduler.running(), kFirstShellPid);
    EXPECT_EQ(m.states.active_pid(), kFirstShellPid);
    // The program slot must be empty again: starting an action while one is still installed is
    // refused, as ReplacingAnInstalledProgramIsRefused shows.
    EXPECT_FALSE(m.states.find(kFirstShellPid)->program.has_value());
}

// Every test gets its own machine, whose virtual clock starts at 0, so tests can compare the clock
// with plain numbers.
class Loop : public ::testing::Test {
protected:
    Machine m = Machine::build(kRoomy);
};

TEST_F(Loop, CollectsOutputAndRestoresTheShellsDescriptors) {
    // The descriptor table before the run. The action puts its own input and captures in place of
    // the shell's, and the table must be equal to this one afterwards.
    const auto before = m.states.active().descriptors.fds();
    Ran r = run(m, writer("out\n", "err\n", 3));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(m.states.active().descriptors.fds(), before);
    expect_idle_shell(m);
    // The action's own descriptions are gone with it.
    EXPECT_EQ(m.open_descriptions.descriptions().size(), before.size());
}

TEST_F(Loop, StandardInputIsTheActionsInput) {
    // 10000 bytes are more than two full reads of 4096, so at least three reads carry data before
    // the one that sees the end. This also checks that the pieces are joined in order.
    Bytes input(10000, 'i');
    Ran r = run(m, echo_input(), input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, input);
}

TEST_F(Loop, VirtualTimeJumpsToTheNextEvent) {
    // The program is called again from its beginning when it wakes. The `armed` flag in its
    // captured state tells the two calls apart: the first sets the timer, the second finishes.
    Ran r = run(m, CallbackProgram{[armed = false](Machine& m) mutable {
                    if (armed) return ProgramStep::finished(0);
                    armed = true;
                    SyscallContext sys(m);
                    auto key = sys.sleep(5'000'000'000);
                    // The wait must name the deadline that sleep() returned, since the wake-up is
                    // matched to that time.
                    return ProgramStep::blocked(WaitReason::timer(key->time_ns));
                }});
    EXPECT_EQ(r.status, 0);
    // Exactly the five seconds that were asked for: the clock jumps to the deadline, and the steps
    // themselves add no time.
    EXPECT_EQ(m.clock.now_ns(), 5'000'000'000u);
}

// With a real clock the loop has to let time pass until the timer is due, where a virtual one can
// jump. It must still give up when no event can come.
TEST(RealTimeLoop, WaitsForTheNextEventInsteadOfGivingUp) {
    Machine m = Machine::create(kRoomy, true);
    Ran r = run(m, CallbackProgram{[armed = false](Machine& m) mutable {
                    if (armed) return ProgramStep::finished(0);
                    armed = true;
                    SyscallContext sys(m);
                    auto key = sys.sleep(2'000'000);
                    return ProgramStep::blocked(WaitReason::timer(key->time_ns));
                }});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A lower bound, because real time goes on between the deadline and this check.
    EXPECT_GE(m.clock.now_ns(), 2'000'000u);

    // No timer is pending and nobody will write to the pipe, so waiting longer could not help. The
    // run ends with 125 just as it does in virtual time.
    Ran stuck = run(m, CallbackProgram{[](Machine&) { return ProgramStep::blocked(WaitReason::pipe_readable(7)); }});
    EXPECT_EQ(stuck.status, 125);
    EXPECT_EQ(stuck.err, "tarnwick: all processes are blocked without an event\n");
}

TEST_F(Loop, ChildrenRunWhileTheRootWaits) {
    // The root starts a child that yields a while, waits for it and finishes with its status.
    Ran r = run(m, CallbackProgram{[child = Pid(0)](Machine& m) mutable {
                    if (child == 0) {
                        child = *m.create_child_process("child", true, false, false, GroupMode::Inherit);
                        (void)m.states.set_program(child, CallbackProgram{[n = 3](Machine& m) mutable {
                                                       (void)m.write_fd(1, "c");
                                                       // Each step writes before the counter is tested: n
                                                       // is 3, 2 and 1 for the three yields and 0 for the
                                                       // finish, so four letters are written.
                                                       return n-- > 0 ? ProgramStep::yield() : ProgramStep::finished(7);
                                                   }});
                        return ProgramStep::blocked(WaitReason::child(child));
                    }
                    const ProcessRecord* record = m.processes.find(child);
                    // The status is read again after each wake-up, so waking does not have to mean
                    // that the child has ended.
                    if (record->status != ProcessStatus::Exited) return ProgramStep::blocked(WaitReason::child(child));
                    return ProgramStep::finished(record->exit_code);
                }});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "cccc");
    expect_idle_shell(m);
}

TEST_F(Loop, ResumablePipelineEndToEnd) {
    // yes | head -n 3, both children of the root, which waits for head.
    Ran r = run(m, CallbackProgram{[head = Pid(0)](Machine& m) mutable {
                    if (head == 0) {
                        // The pipe is made first, then its write end becomes descriptor 1 of "yes"
                        // and its read end descriptor 0 of "head". head keeps its inherited
                        // output, and that is where the three lines are collected.
                        auto [rd, wr] = *m.open_descriptions.create_pipe();
                        const Pid yes = *m.create_child_process("yes", true, false, false, GroupMode::Inherit);
                        (void)m.install_descriptor(yes, 1, wr);
                        (void)m.states.set_program(yes, resumable_process_program(*launch_program(ProgramKind::Yes, {})));
                        head = *m.create_child_process("head", true, false, false, GroupMode::Inherit);
                        (void)m.install_descriptor(head, 0, rd);
                        const std::vector<std::string> args{"-n", "3"};
                        (void)m.states.set_program(head,
                                                   resumable_process_program(*launch_program(ProgramKind::Head, args)));
                    }
                    const ProcessRecord* record = m.processes.find(head);
                    // The root follows only head. "yes" would write without end, so waiting for it
                    // as well would make the result depend on how it is stopped.
                    if (record->status != ProcessStatus::Exited) return ProgramStep::blocked(WaitReason::child(head));
                    return ProgramStep::finished(record->exit_code);
                }});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "y\ny\ny\n");
}

// A run that can go no further must still hand over what was written before, report the reason on
// the error stream and leave a shell that accepts the next program.
TEST_F(Loop, NoPossibleProgressEndsWith125AndTheShellWorksAgain) {
    // The root waits for a pipe that nobody will ever write.
    Ran stuck = run(m, CallbackProgram{[](Machine& m) {
                        (void)m.write_fd(1, "partial\n");
                        return ProgramStep::blocked(WaitReason::pipe_readable(999));
                    }});
    EXPECT_EQ(stuck.status, 125);
    EXPECT_EQ(stuck.out, "partial\n");
    EXPECT_EQ(stuck.err, "tarnwick: all processes are blocked without an event\n");
    expect_idle_shell(m);

    Ran next = run(m, writer("again\n", "", 0));
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, "again\n");
}

TEST_F(Loop, StepFailureIsReportedAndTheShellWorksAgain) {
    // A child without a program cannot be stepped.
    Ran failed = run(m, CallbackProgram{[started = false](Machine& m) mutable {
                         if (!started) {
                             started = true;
                             // The child is made without a program, and the root then waits for
                             // it. The scheduler has to turn to the child and finds nothing to
                             // step.
                             const Pid child = *m.create_child_process("empty", true, false, false, GroupMode::Inherit);
                             return ProgramStep::blocked(WaitReason::child(child));
                         }
                         return ProgramStep::finished(0);
                     }});
    EXPECT_EQ(failed.status, 125);
    // The shell has pid 1234, so its first child is 1235. The failure becomes a message and a
    // status of the run instead of escaping from it.
    EXPECT_EQ(failed.err, "tarnwick: scheduler: active process 1235 has no program\n");
    expect_idle_shell(m);

    Ran next = run(m, writer("ok\n", "", 4));
    EXPECT_EQ(next.status, 4);
    EXPECT_EQ(next.out, "ok\n");
}

TEST_F(Loop, StoppedRootIsContinuedForTheNextAction) {
    Ran stopped = run(m, CallbackProgram{[](Machine& m) {
                          (void)m.send_signal(kFirstShellPid, Signal::STOP);
                          return ProgramStep::yield();
                      }});
    EXPECT_EQ(stopped.status, 125);
    EXPECT_EQ(stopped.err, "tarnwick: all processes are blocked without an event\n");
    expect_idle_shell(m);
    // Cleaning up after the action also continues the shell; left stopped, it could not run the
    // next program.
    EXPECT_EQ(m.processes.find(kFirstShellPid)->status, ProcessStatus::Running);
    EXPECT_EQ(run(m, writer("", "", 0)).status, 0);
}

// Unlike a stopped shell, a killed one cannot be reused: the whole machine counts as terminated.
// The status is 128 + 9 = 137.
TEST_F(Loop, KilledRootEndsTheActionAndTerminatesTheMachine) {
    Ran killed = run(m, CallbackProgram{[](Machine& m) {
                         (void)m.send_signal(kFirstShellPid, Signal::KILL);
                         return ProgramStep::yield();
                     }});
    EXPECT_EQ(killed.status, 137);
    EXPECT_EQ(m.terminated_status(), std::make_pair(true, 137));
}

TEST_F(Loop, ReadyBackgroundTasksRunBeforeTheAction) {
    std::vector<std::string> order;
    // Makes one-step programs that note their name when they run. They hold a reference to
    // `order`, so the list must outlive the runs; the name and the step are copied.
    auto record = [&order](std::string name, ProgramStep step) {
        return CallbackProgram{[&order, name, step](Machine&) {
            order.push_back(name);
            return step;
        }};
    };
    // The job is ready before the action starts and is not connected to it. The order list then
    // shows that it gets its turn first.
    const Pid job = *m.create_child_process("job", true, false, false, GroupMode::Inherit);
    ASSERT_TRUE(m.states.set_program(job, record("job", ProgramStep::finished(0))).has_value());
    EXPECT_EQ(run(m, record("action", ProgramStep::finished(0))).status, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"job", "action"}));
}

TEST_F(Loop, ReplacingAnInstalledProgramIsRefused) {
    // A program is put into the shell's slot by hand, so the run that follows finds it occupied.
    // Its own program must not run, which is why "never" may not appear in the output.
    ASSERT_TRUE(m.states.set_program(kFirstShellPid, writer("", "", 0)).has_value());
    Ran r = run(m, writer("never\n", "", 0));
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\ntarnwick: unable to start shell continuation (status 125)\n");
}

// Steps the scheduler by hand to separate "nothing can run now" from "nothing can run until time
// moves". The last argument of scheduler_step decides whether the clock may be advanced.
TEST_F(Loop, SchedulerStepReportsIdleWithoutAdvancing) {
    const Pid sleeper = *m.create_child_process("sleeper", true, false, false, GroupMode::Inherit);
    ASSERT_TRUE(m.states.set_program(sleeper, CallbackProgram{[armed = false](Machine& m) mutable {
                                         if (armed) return ProgramStep::finished(0);
                                         armed = true;
                                         SyscallContext sys(m);
                                         return ProgramStep::blocked(WaitReason::timer(sys.sleep(1000)->time_ns));
                                     }})
                    .has_value());
    // The shell has no program here, so it is blocked first and leaves the sleeper as the process
    // to step.
    ASSERT_TRUE(m.scheduler.block_running(WaitReason::shell_session(kFirstShellPid)).has_value());
    auto step = m.scheduler_step(kFirstShellPid, false);  // the sleeper blocks
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(*step, StepReport::idle());
    // Asking again changes nothing: while time may not move, the sleeper stays blocked and the
    // clock stays at 0.
    step = m.scheduler_step(kFirstShellPid, false);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(*step, StepReport::idle());
    EXPECT_EQ(m.clock.now_ns(), 0u);
    step = m.scheduler_step(kFirstShellPid, true);  // time moves; the sleeper finishes
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(*step, StepReport::progress());
    EXPECT_EQ(m.clock.now_ns(), 1000u);
}

// ---- run_action before the program runs ----

TEST_F(Loop, SyntaxErrorIsReportedAndSetsStatus) {
    const std::uint64_t cpu = m.meter.cpu_used();
    // The parser wants a closing parenthesis and reaches the end of the source instead. No program
    // starts, but the status 2 still becomes the shell's $?.
    ActionResult r = m.run_action("( echo", "");
    EXPECT_EQ(r.outcome.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarnwick: syntax error: unexpected end of file (expected `)`)\n");
    EXPECT_EQ(m.states.active().last_status, 2);
    EXPECT_EQ(m.meter.cpu_used() - cpu, 6u);  // the source's length
    EXPECT_EQ(m.meter.memory_current(), 0u);  // the parse's memory is given back
    expect_idle_shell(m);
}

TEST(RunAction, SourceLongerThanTheCpuBudgetIsRefused) {
    // The source has 10 characters and the CPU budget is 5, so the charge for the source alone is
    // too much and nothing is parsed or run.
    Machine m = Machine::build(MachineLimits{.cpu = 5, .memory = 1 << 20, .disk = 1 << 20, .output = 100});
    ActionResult r = m.run_action("echo hello", "");
    EXPECT_EQ(r.outcome.exit_status, 137);
    EXPECT_EQ(r.outcome.stop_reason, StopReason::cpu_exhausted);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Terminated: nothing more is charged or run.
    const std::uint64_t memory_peak = m.meter.memory_peak();
    ActionResult again = m.run_action("echo again", "");
    EXPECT_EQ(again.outcome.exit_status, 137);
    // The peak is unchanged, so the second call ended before it took any memory for its source.
    EXPECT_EQ(again.outcome.usage.memory_peak, memory_peak);
    EXPECT_EQ(again.err, "");
}

// ---- whole shell actions ----

TEST_F(Loop, ASignalTheShellSendsItselfLastActsInThatAction) {
    ActionResult killed = m.run_action("kill $$", "");
    // 128 + 15, the number of TERM: the shell has no trap here, so the signal ends it and the
    // machine with it.
    EXPECT_EQ(killed.outcome.exit_status, 143);
    EXPECT_EQ(m.terminated_status(), std::make_pair(true, 143));

    // The first machine is terminated by now, so the trap case needs a new one.
    Machine trapped = Machine::build(kRoomy);
    ActionResult r = trapped.run_action("trap 'echo caught' TERM; kill $$", "");
    EXPECT_EQ(r.outcome.exit_status, 0);
    EXPECT_EQ(r.out, "caught\n");
    // A signal left pending would act in the next action, which is expected to run undisturbed.
    EXPECT_TRUE(trapped.states.active().pending_signals.empty());
    ActionResult next = trapped.run_action("echo ok", "");
    EXPECT_EQ(next.outcome.exit_status, 0);
    EXPECT_EQ(next.out, "ok\n");
}

// The handler sends the signal that it handles, so each run of the trap causes another. The loop
// is ended by the CPU budget, which is kept small at 200000 to keep the test short.
TEST(RunAction, ATrapThatRaisesItsOwnSignalLoopsOnlyInItsAction) {
    Machine m = Machine::build(MachineLimits{.cpu = 200'000, .memory = 1 << 24, .disk = 1 << 20, .output = 1 << 20});
    ActionResult r = m.run_action("trap 'kill -TERM $$' TERM; kill -TERM $$", "");
    EXPECT_EQ(r.outcome.stop_reason, StopReason::cpu_exhausted);
    EXPECT_EQ(r.outcome.exit_status, 137);
}

TEST(RunAction, CapturedOutputPastItsBoundStopsTheRunAndSaysSo) {
    Machine m = Machine::build(kRoomy);
    // The 5000000 bytes are more than the capture holds. The output is cut at exactly that bound,
    // and "after" is not printed because the whole run stops there.
    ActionResult r = m.run_action("yes | head -c 5000000; echo after", "");
    EXPECT_EQ(r.out.size(), kMaxBufferedBytes);
    EXPECT_EQ(r.err, kOutputCutMessage);
    // The machine's own output budget of 1 << 26 bytes is not reached; going past the capture's
    // bound is reported with the same stop reason.
    EXPECT_EQ(r.outcome.stop_reason, StopReason::output_limit_exceeded);

    Machine fed = Machine::build(kRoomy);
    // One byte more than the input may hold. The action is refused with its own message and status
    // 125, not shortened.
    ActionResult big = fed.run_action("cat", Bytes(kMaxBufferedBytes + 1, 'x'));
    EXPECT_EQ(big.outcome.exit_status, 125);
    EXPECT_NE(big.err.find("tarnwick: action stdin exceeds 4 MiB\n"), std::string::npos);
}

TEST(RunAction, ShellMessagesPayForTheirBytes) {
    Machine m = Machine::build(MachineLimits{.cpu = 1'000'000, .memory = 1 << 24, .disk = 1 << 20, .output = 30});
    // The function calls itself without end, which makes the shell print an error of its own. That
    // message is charged like any other output: the budget of 30 bytes ends right after "tarnwick:
    // shell continuation f", which is 30 characters long.
    ActionResult r = m.run_action("f() { f; }; f", "");
    EXPECT_EQ(r.err, "tarnwick: shell continuation f");
    EXPECT_EQ(r.outcome.stop_reason, StopReason::output_limit_exceeded);
    EXPECT_EQ(r.outcome.usage.output_bytes, 30u);
}

TEST(RunAction, FullDiskGivesWriterMessagesAndRedirectionsStillWork) {
    // The disk holds more than the memory budget: redirecting must not pay for a copy of it.
    Machine m = Machine::build(MachineLimits{.cpu = 100'000'000, .memory = 1 << 20, .disk = 4 << 20, .output = 1 << 26});
    ActionResult r = m.run_action("head -c 3000000 /dev/zero > /tmp/a; head -c 3000000 /dev/zero > /tmp/b; echo $?; "
                                  "echo x > /tmp/c; cat /tmp/c",
                                  "");
    // A full disk is an error of the command that writes, seen as status 1, and not a reason to
    // stop the run as an exhausted CPU budget is.
    EXPECT_EQ(r.outcome.stop_reason, std::nullopt);
    EXPECT_EQ(r.out, "1\nx\n");
    EXPECT_EQ(r.err, "head: write error: No space left on device\n");
}

TEST_F(Loop, PipelineThroughCat) {
    ActionResult r = m.run_action("echo hi | cat; echo done", "");
    EXPECT_EQ(r.outcome.exit_status, 0);
    EXPECT_EQ(r.out, "hi\ndone\n");
    EXPECT_EQ(r.err, "");
    expect_idle_shell(m);
}

// Three lines go in and head passes on two, so the result shows both that the input reaches the
// first stage and that the stages are connected. cat -n pads the number to six columns and adds a
// tab.
TEST_F(Loop, ActionInputReachesTheCommands) {
    ActionResult r = m.run_action("head -n 2 | cat -n", "a\nb\nc\n");
    EXPECT_EQ(r.outcome.exit_status, 0);
    EXPECT_EQ(r.out, "     1\ta\n     2\tb\n");
}

// After exit the machine is terminated for good: a later action prints nothing and returns the
// same status 4 again.
TEST_F(Loop, ExitEndsTheShellForGood) {
    ActionResult r = m.run_action("echo a; exit 4; echo b", "");
    EXPECT_EQ(r.outcome.exit_status, 4);
    EXPECT_EQ(r.out, "a\n");
    EXPECT_EQ(m.terminated_status(), std::make_pair(true, 4));
    ActionResult again = m.run_action("echo again", "");
    EXPECT_EQ(again.outcome.exit_status, 4);
    EXPECT_EQ(again.out, "");
}

TEST_F(Loop, ExitInAPipelineStageLeavesTheShell) {
    // The stage runs apart from the main shell, so its exit ends only that stage. The 0 printed is
    // the status of cat, the last stage, and not the 3.
    ActionResult r = m.run_action("exit 3 | cat; echo $?", "");
    EXPECT_EQ(r.outcome.exit_status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(m.terminated_status(), std::make_pair(false, 0));
}

TEST_F(Loop, ShellEndedByAFatalErrorTerminatesTheMachine) {
    // x is not set, so the expansion fails and ends the shell before "after" is printed.
    ActionResult r = m.run_action("echo ${x:?oops}; echo after", "");
    EXPECT_EQ(r.outcome.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(m.terminated_status(), std::make_pair(true, 1));
    // Recorded after the fatal error. An action on a terminated machine must not even be charged
    // for its source, so the figure has to stay the same.
    const std::uint64_t cpu = m.meter.cpu_used();
    ActionResult again = m.run_action("echo again", "");
    EXPECT_EQ(again.outcome.exit_status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(m.meter.cpu_used(), cpu);
}

TEST_F(Loop, AbandonedShellPipelineLeavesAWorkingShell) {
    // The pipeline waits for input that never ends: nothing can run any more.
    auto program = shell_parse("cat | cat");
    ASSERT_TRUE(program.has_value());
    // The last argument leaves the input open. Both cats therefore end up waiting after "partial"
    // has been passed on, with no event that could wake them.
    auto started = m.start_action(shell_program_continuation(*program, false), "partial\n", false);
    ASSERT_TRUE(started.has_value());
    StepReport report = StepReport::progress();
    // The bound of 1000 steps keeps a scheduler that reports progress forever from hanging the
    // test; the ASSERT after the loop then fails.
    for (int i = 0; i < 1000 && report.kind == StepReport::Kind::Progress; ++i) {
        auto step = m.scheduler_step(started->root, true);
        ASSERT_TRUE(step.has_value()) << step.error();
        report = *step;
    }
    ASSERT_EQ(report, StepReport::idle());
    // The cleanup has an order: the processes are abandoned first, then the captured output is
    // taken, and the shell's own descriptors are put back last. `saved` is moved out, so `started`
    // cannot be restored a second time.
    abandon_action(m, started->root);
    Bytes out, err;
    collect_action_output(m, started->out_capture, started->err_capture, out, err);
    restore_action_descriptors(m, std::move(started->saved));
    EXPECT_EQ(out, "partial\n");
    expect_idle_shell(m);

    ActionResult next = m.run_action("echo next | cat", "");
    EXPECT_EQ(next.outcome.exit_status, 0);
    EXPECT_EQ(next.out, "next\n");
    EXPECT_EQ(next.err, "");
}

// Takes `steps` steps of a started action, each of which leaves it running.
void step_running(Machine& m, const StartedAction& started, int steps) {
    for (int i = 0; i < steps; ++i) {
        auto step = m.scheduler_step(started.root, true);
        // A failed ASSERT leaves this helper but not the test that called it. gtest allows it here
        // because the function returns void.
        ASSERT_TRUE(step.has_value()) << step.error();
        ASSERT_EQ(*step, StepReport::progress());
    }
}

// Steps a started action to its end; how it ended and what it wrote.
struct Finished {
    StepReport report = StepReport::progress();
    Bytes out, err;
};
// Returns a value, so the ASSERT macros cannot be used; a failing step is recorded with
// ADD_FAILURE and ends the loop. Whatever was written up to then is still collected.
Finished finish_action(Machine& m, const StartedAction& started) {
    Finished f;
    for (int i = 0; i < 10000 && f.report.kind == StepReport::Kind::Progress; ++i) {
        auto step = m.scheduler_step(started.root, true);
        if (!step) {
            ADD_FAILURE() << step.error();
            break;
        }
        f.report = *step;
    }
    collect_action_output(m, started.out_capture, started.err_capture, f.out, f.err);
    return f;
}

// A machine copied, then moved, while a python program runs: the copy and the moved machine each
// run the rest on their own meter and write the same output.
TEST_F(Loop, PythonProgramGoesOnInACopyAndAMovedMachine) {
    auto program = shell_parse("python3 -c 't = 0\nfor i in range(3000): t += i\nprint(t)'");
    ASSERT_TRUE(program.has_value());
    auto started = m.start_action(shell_program_continuation(*program, false), "", true);
    ASSERT_TRUE(started.has_value());
    // Forty steps bring the program into its run without ending it: each step must report
    // progress, so a program that finished early would fail here.
    step_running(m, *started, 40);
    // The copy has to be taken before the move, since `m` may not be used once it has been moved
    // from.
    Machine copy = m;
    Machine moved = std::move(m);
    const std::uint64_t cpu_at_copy = moved.meter.cpu_used();
    std::vector<std::uint64_t> cpu;
    // The same `started` serves both machines: it names the root process and the captures, and
    // each machine has its own under those names.
    for (Machine* machine : {&copy, &moved}) {
        Finished f = finish_action(*machine, *started);
        EXPECT_EQ(f.report.kind, StepReport::Kind::RootFinished);
        EXPECT_EQ(f.report.status, 0);
        // The sum of 0 to 2999 is 2999 * 3000 / 2 = 4498500. A loop that lost or repeated a step
        // in the copy would give another number.
        EXPECT_EQ(f.out, "4498500\n");
        EXPECT_EQ(f.err, "");
        cpu.push_back(machine->meter.cpu_used());
    }
    EXPECT_GT(cpu[0], cpu_at_copy);
    // Both ran the same remaining steps from the same point, so their meters must agree exactly. A
    // shared meter would show the second machine with a higher figure.
    EXPECT_EQ(cpu[0], cpu[1]);
}

// A machine copied while a python program runs, each copy then making classes of its own,
// subclassing builtins and changing a class both hold: neither sees what the other made.
TEST_F(Loop, PythonClassesMadeAfterACopyStayInTheirMachine) {
    // The file decides which branch the program takes. It is read after the long loop, so its
    // content can still be changed in one machine after the copy is made.
    ASSERT_TRUE(m.vfs.write_file("/tmp/mode", "orig", 0644).has_value());
    auto program = shell_parse(
        "python3 -c 'class Base(int):\n    tag = \"base\"\nt = 0\nfor i in range(3000): t += i\n"
        "mode = open(\"/tmp/mode\").read()\n"
        "if mode == \"copy\":\n"
        "    class Mine(Base):\n        def __len__(self): return 5\n"
        "    class S(str): pass\n"
        "    Base.tag = \"copy\"\n    Base.__add__ = lambda s, o: \"patched\"\n"
        "    names = [Mine.__name__, S.__name__, len(Mine(1)), S(\"x\") + \"y\"]\n"
        "else:\n"
        "    class Other(dict): pass\n    names = [Other.__name__, len(Other(a=1))]\n"
        "try:\n    int.x = 1\nexcept (TypeError, AttributeError):\n    names.append(\"refused\")\n"
        "print(mode, Base.tag, names, Base(1) + 1, int.__add__(1, 2), type(Base(2) * 2).__name__)'");
    ASSERT_TRUE(program.has_value());
    auto started = m.start_action(shell_program_continuation(*program, false), "", true);
    ASSERT_TRUE(started.has_value());
    // The copy must be made while the program is still in its loop: Base exists by then in both
    // machines, but the mode has not been read yet.
    step_running(m, *started, 40);
    Machine copy = m;
    // Changes the file in the copy alone; the original still reads "orig" and takes the other
    // branch.
    ASSERT_TRUE(copy.vfs.write_file("/tmp/mode", "copy", 0644).has_value());
    // The copy runs to its end first: the original then goes on as if there were no copy.
    for (auto [machine, expected] : {std::pair<Machine*, const char*>{&copy, "copy copy ['Mine', 'S', 5, 'xy', "
                                                                             "'refused'] patched 3 int\n"},
                                     {&m, "orig base ['Other', 1, 'refused'] 2 3 int\n"}}) {
        Finished f = finish_action(*machine, *started);
        EXPECT_EQ(f.report.kind, StepReport::Kind::RootFinished);
        EXPECT_EQ(f.out, expected);
        EXPECT_EQ(f.err, "");
    }
}

// ---- outcome ----

TEST(Outcome, JsonIsCompactAndOrdered) {
    RunOutcome o;
    o.exit_status = -1;
    o.stop_reason = StopReason::output_limit_exceeded;
    o.limits = {1, 2, 3, 4};
    o.usage = {5, 6, 7, 8, 9, 10};
    o.command_usage = {{"a\"b\\\n\x01", 11, -12}};
    EXPECT_EQ(outcome_json(o),
              R"({"exit_status":-1,"stop_reason":"output_limit_exceeded","limits":{"cpu":1,"memory":2,"disk":3,)"
              R"("output":4},"usage":{"cpu_used":5,"memory_current":6,"memory_peak":7,"disk_current":8,)"
              R"("disk_peak":9,"output_bytes":10},"command_usage":[{"command":"a\"b\\\n\u0001","cpu":11,)"
              R"("disk_delta":-12}],"cost_model_version":2})");
    // Without a stop reason the field stays in the text as null, and an empty list is written as
    // []. Readers can count on both keys being there.
    o.stop_reason.reset();
    o.command_usage.clear();
    EXPECT_NE(outcome_json(o).find(R"("stop_reason":null,)"), std::string::npos);
    EXPECT_NE(outcome_json(o).find(R"("command_usage":[],)"), std::string::npos);
}

TEST(Outcome, ExhaustedMeterReports137) {
    Machine m = Machine::build(MachineLimits{.cpu = 10, .memory = 1 << 20, .disk = 1 << 20, .output = 100});
    // Charging 11 to a budget of 10 is refused, and that refusal alone marks the meter as
    // exhausted; no program is run here.
    EXPECT_FALSE(m.meter.charge_cpu(11));
    // The status handed in is 0, but the exhausted meter takes precedence and the outcome says
    // 137. Asking a second time gives the same answer.
    EXPECT_EQ(m.action_outcome(0).exit_status, 137);
    EXPECT_EQ(m.action_outcome(0).stop_reason, StopReason::cpu_exhausted);
    EXPECT_EQ(m.terminated_status(), std::make_pair(true, 137));
}

}  // namespace
}  // namespace tw
