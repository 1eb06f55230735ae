// The process step driver: one step of a process's program, the handling of its answer, the
// teardown of a finished process, and the nested scheduler that lets a program wait for a child
// while the rest of the machine keeps running.
#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "base/utf8.h"
#include "kernel/io.h"
#include "kernel/machine.h"

namespace tw {
namespace {

// Notes one pipe end that a finishing process held. finish_process collects these before it closes
// the descriptors, because closing removes the entries that name the pipes.
struct PipeEnd {
    std::uint32_t pipe;
    bool write_end;
};

}  // namespace

// Blocked reads through `reason`, so a step of that kind must carry one; ProgramStep::blocked
// guarantees it.
std::string debug_text(const ProgramStep& step) {
    switch (step.kind) {
        case ProgramStep::Kind::Yield: return "Yield";
        case ProgramStep::Kind::Blocked: return fmt::format("Blocked({})", debug_text(*step.reason));
        case ProgramStep::Kind::WaitChild: return "WaitChild";
        case ProgramStep::Kind::Replaced: return "Replaced";
        case ProgramStep::Kind::Finished: return fmt::format("Finished({})", step.status);
    }
    unreachable("program step");
}

// ---- WebAssembly hooks ----

GuestStepOutcome WasmImage::step_threads(Machine& machine) {
    // The outcome is built by hand because the default kind is Continue, which wasm_step would
    // turn into an endless series of yields. The diagnostic goes no further than wasm_step, since
    // a ProgramStep carries only the status.
    GuestStepOutcome outcome;
    outcome.kind = GuestStepOutcome::Kind::Finished;
    outcome.status = 126;
    outcome.diagnostic = "WebAssembly programs are not supported";
    return outcome;
}

void WasmImage::release_resources(Machine& machine) {
    // Setting the charge to zero after the release is what lets both wasm_step and
    // cancel_program_wait call this without subtracting the same bytes from the meter twice.
    if (local_charge == 0) return;
    machine.meter.release_memory(local_charge);
    local_charge = 0;
}

// Translates a guest outcome into the answer handle_program_step understands. Continue and Blocked
// leave the memory charge in place because the image will be stepped again; the two ending
// outcomes release it first, since a finished continuation is dropped without cancel_program_wait.
ProgramStep Machine::wasm_step(WasmImage& image) {
    GuestStepOutcome outcome = image.step_threads(*this);
    switch (outcome.kind) {
        case GuestStepOutcome::Kind::Continue: return ProgramStep::yield();
        // The outcome must carry a reason here; it is moved out, so the outcome is not usable
        // afterwards.
        case GuestStepOutcome::Kind::Blocked: return ProgramStep::blocked(std::move(*outcome.reason));
        case GuestStepOutcome::Kind::BudgetExhausted:
            image.release_resources(*this);
            // The status is fixed at 137 here, and outcome.status is not consulted.
            return ProgramStep::finished(137);
        case GuestStepOutcome::Kind::Finished:
            image.release_resources(*this);
            return ProgramStep::finished(outcome.status);
    }
    unreachable("guest step outcome");
}

// ---- programs defined above the kernel ----

Result<void, std::string> ProgramImpl::run_signal_handler(Machine& machine, const Trap& trap) {
    // This is the answer for every ProgramImpl that does not override the method. It changes
    // nothing in the program.
    return std::unexpected(std::string("native process cannot run a shell signal handler"));
}

// ---- stepping ----

ProgramStep Machine::step_process(ProcessContinuation& continuation) {
    // Dispatches on the kind of program held in the variant. The process must already be selected,
    // because programs reach their own state through the machine. The continuation is held by the
    // driver and not by the process state during the step, so the program object stays alive even
    // if the step changes or replaces what the state stores.
    struct Stepper {
        Machine& machine;
        ProgramStep operator()(CallbackProgram& program) const {
            // Calling an empty std::function would throw std::bad_function_call; the check reports
            // the broken precondition by name instead.
            expect(static_cast<bool>(program.step), "callback program has a step function");
            return program.step(machine);
        }
        ProgramStep operator()(WasmImage& image) const { return machine.wasm_step(image); }
        ProgramStep operator()(ExtensionProgram& program) const {
            expect(program.impl != nullptr, "extension program is present");
            return program.impl->step(machine);
        }
    };
    return std::visit(Stepper{*this}, continuation);
}

void Machine::cancel_program_wait(ProcessContinuation& continuation) {
    // Gives back what a program holds on the machine when it is dropped before finishing, on
    // replacement or on a fatal signal. A callback program has nothing to return, and unlike
    // step_process an empty ExtensionProgram is accepted and skipped.
    struct Canceller {
        Machine& machine;
        void operator()(CallbackProgram&) const {}
        void operator()(WasmImage& image) const { image.release_resources(machine); }
        void operator()(ExtensionProgram& program) const {
            if (program.impl) program.impl->cancel_wait(machine);
        }
    };
    std::visit(Canceller{*this}, continuation);
}

void Machine::forget_process_waits(Pid pid) { clock.forget_target(pid); }

Result<void, std::string> Machine::handle_program_step(Pid pid, ProcessContinuation&& continuation,
                                                       const ProgramStep& step, StepDriver driver) {
    // Decides both where the continuation goes and what becomes of the task. Yield, Blocked and
    // WaitChild store it for a later step; Replaced and Finished let it go. An error from storing
    // it is returned before the scheduler is touched.
    switch (step.kind) {
        case ProgramStep::Kind::Yield: {
            if (auto r = states.put_program(pid, std::move(continuation)); !r) return r;
            // When the host drives and no other task is queued, the process simply stays the
            // running task. A nested step goes through yield_running even with an empty queue.
            if (driver == StepDriver::Host && scheduler.run_queue().empty()) return {};
            if (auto r = scheduler.yield_running(); !r) return std::unexpected(std::string(error_text(r.error())));
            return {};
        }
        case ProgramStep::Kind::Blocked: {
            // The program is stored before the task blocks, so a blocked process has its
            // continuation ready for whichever event wakes it.
            if (auto r = states.put_program(pid, std::move(continuation)); !r) return r;
            if (auto r = scheduler.block_running(*step.reason); !r)
                return std::unexpected(std::string(error_text(r.error())));
            return {};
        }
        // The step has already blocked the process on its child, so only the continuation is
        // stored. Another block_running would be a second scheduler transition for the same wait.
        case ProgramStep::Kind::WaitChild: return states.put_program(pid, std::move(continuation));
        case ProgramStep::Kind::Replaced: cancel_program_wait(continuation); return {};
        case ProgramStep::Kind::Finished:
            // No cancel_program_wait here: that call is for programs dropped unfinished, and
            // wasm_step has already released a finished image's charge.
            invocations.finish_all(pid, step.status, meter.cpu_used(), vfs.used());
            finish_process(pid, step.status);
            return {};
    }
    unreachable("program step");
}

void Machine::terminate_by_signal(Pid pid, Signal signal) {
    // The signal is recorded first because finish_process may reap the process record. The exit
    // status follows the shell convention of 128 plus the signal number, so SIGTERM, number 15,
    // gives 143.
    processes.set_term_signal(pid, signal);
    const std::int32_t status = 128 + signal_number(signal);
    // The program must be taken and cancelled before finish_process erases the process state that
    // stores it; otherwise its charges and waits would not be given back.
    if (std::optional<ProcessContinuation> program = states.take_program(pid)) cancel_program_wait(*program);
    invocations.finish_all(pid, status, meter.cpu_used(), vfs.used());
    finish_process(pid, status);
}

Result<void, std::string> Machine::drive_process_step(Pid pid, StepDriver driver) {
    // Selecting the process comes first because the signal check and the step both work on the
    // active process. Pending signals are handled before the step: a terminate or stop ends the
    // call without running the program, while a trap is arranged and the program is then stepped
    // in this same call.
    if (auto r = states.select(pid); !r) return r;

    if (std::optional<SignalDelivery> delivery =
            states.active().pending_signals.empty() ? std::nullopt : deliver_pending_signals()) {
        switch (delivery->kind) {
            case SignalDelivery::Kind::Terminate: terminate_by_signal(pid, delivery->signal); return {};
            case SignalDelivery::Kind::Stop: return stop_active_process(delivery->signal);
            case SignalDelivery::Kind::RunTrap: {
                // The handler needs the program outside the state, so it is taken, changed and put
                // back, and the code below takes it again for the step.
                std::optional<ProcessContinuation> program = states.take_program(pid);
                if (!program) break;  // reported below
                if (auto r = run_signal_handler(*program, delivery->trap); !r) return r;  // dropped
                if (auto r = states.set_program(pid, std::move(*program)); !r) return r;
                break;
            }
        }
    }

    std::optional<ProcessContinuation> program = states.take_program(pid);
    if (!program)
        return std::unexpected(driver == StepDriver::Host ? fmt::format("active process {} has no program", pid)
                                                          : fmt::format("scheduled process {} has no program", pid));
    // The step works on the local copy, which is then moved back or dropped by
    // handle_program_step. A missing program is an error whose wording tells which driver met it.
    const ProgramStep step = step_process(*program);
    return handle_program_step(pid, std::move(*program), step, driver);
}

// ---- finishing ----

void Machine::finish_process(Pid pid, std::int32_t status) {
    // Tears the process down in a fixed order: close and wake, mark exited, wake the parent, hand
    // over to the next task, erase the state, then decide whether the record may go. The charges,
    // parent pid and directory are copied out first because `state` dangles once states.erase has
    // run.
    ProcessState* state = states.find_mut(pid);
    expect(state != nullptr, "active process state must exist");

    // 1.
    const std::uint64_t charges = sat_add(sat_add(state->process_charge, state->program_charge),
                                          sat_add(state->shell_state_charge, state->expansion_charge));
    const Pid ppid = state->ppid;
    const std::string cwd = state->cwd;

    // 2. What the process wrote stays where it wrote it: a capture keeps its bytes for the one
    // who reads it (an action collects its own captures, a command substitution its capture), so
    // nothing is taken here. Taking them would move another writer's bytes, change their stream
    // and hand a later action what it never ran.

    // 3. Close every descriptor. Every pipe end the process held is noted first, so that the
    // tasks waiting on any of those pipes learn that an end may be gone.
    std::vector<PipeEnd> pipe_ends;
    // A descriptor whose description is missing is skipped. Two descriptors on the same pipe give
    // two entries, which only repeats the wake-up.
    for (const auto& [fd, number] : state->descriptors.fds()) {
        auto description = open_descriptions.get(number);
        if (!description) continue;
        if (const auto* read = std::get_if<target::PipeRead>(&(*description)->target))
            pipe_ends.push_back({read->pipe, false});
        else if (const auto* write = std::get_if<target::PipeWrite>(&(*description)->target))
            pipe_ends.push_back({write->pipe, true});
    }
    state->descriptors.close_all(open_descriptions);
    wake_lock_waiters();
    prune_pipe_charges();
    drop_unreferenced_orphans();
    // The directions cross over: losing a write end can mean end of file for blocked readers, and
    // losing a read end can mean that blocked writers have nobody left to write to.
    for (const PipeEnd& end : pipe_ends)
        scheduler.wake_blocked(end.write_end ? WaitReason::pipe_readable(end.pipe) : WaitReason::pipe_writable(end.pipe));

    // 4-5.
    processes.set_open_fds(pid, {});
    // The record must say Exited before the child waiters are woken below, since that status is
    // what run_nested and wait_ready_now test.
    processes.mark_exited(pid, status, cwd);
    // Once no running member is left in the foreground group, the foreground returns to the
    // shell's group.
    if (processes.running_group_members(foreground_pgid).empty()) foreground_pgid = shell_pgid;

    // 6-8.
    forget_process_waits(pid);
    // A process can be finished while another task is running, and then the running task must not
    // be ended in its place.
    if (scheduler.running() == pid) (void)scheduler.finish_running(status);
    scheduler.wake_child_waiters(pid);
    scheduler.wake_child_activity_waiters(pid);

    // 9-12. The next task takes over.
    auto next = scheduler.dispatch();
    states.erase(pid);
    ProcessState* parent = states.find_mut(ppid);
    if (parent != nullptr) {
        for (JobEntry& job : parent->job_table) {
            // Only the first job entry with this pid is marked done.
            if (job.pid != pid) continue;
            job.state = JobEntry::Done;
            job.exit_status = static_cast<std::uint32_t>(status);
            break;
        }
    }
    // There may be no next task, or dispatch may have failed; in both cases no process is selected
    // here.
    if (next && *next) expect(states.select(**next).has_value(), "scheduled process state must exist");

    // The children it started from Python lose their parent's ends and records.
    if (!subprocesses.handles().empty()) forget_subprocesses_of(*this, pid);

    // 13.
    const ProcessRecord* record = processes.find(pid);
    // The flag is copied out of the record now, because the record itself may be reaped a few
    // steps below.
    const bool detached = record != nullptr && record->reap_on_exit;
    if (parent != nullptr) (void)send_signal(ppid, Signal::CHLD);
    // With no parent state left, or with reap_on_exit set, nobody is expected to collect the
    // status, so the record and task go at once. A subprocess record overrides this and keeps the
    // exit status readable until drop_handle reaps the child.
    if ((parent == nullptr || detached) && !subprocesses.contains(pid)) {
        (void)processes.reap(pid);
        scheduler.remove_task(pid);
    }

    // 14.
    meter.release_memory(charges);
}

// ---- nested runs ----

Result<bool, std::string> Machine::run_nested(Pid target, std::optional<std::uint64_t> deadline) {
    // Runs at most one step of another process and then gives control back to the caller, so a
    // waiting program calls this repeatedly. True means the target has exited; false means it has
    // not yet, or that the deadline came first. A target whose record is already gone counts as
    // not exited.
    auto target_exited = [&] {
        const ProcessRecord* record = processes.find(target);
        return record != nullptr && record->status == ProcessStatus::Exited;
    };
    if (target_exited()) return true;

    const Pid caller = states.active_pid();
    // The caller must leave the running slot before another task can be dispatched.
    if (auto r = scheduler.block_running(WaitReason::child(target)); !r)
        return std::unexpected(fmt::format("unable to suspend process {}: {}", caller, error_text(r.error())));

    auto dispatched = scheduler.dispatch();
    if (!dispatched) return std::unexpected(std::string(error_text(dispatched.error())));

    if (!*dispatched) {
        // Nothing can run, so only a clock event can make progress. Without one the wait could
        // never end; the caller is made active again before the error is returned.
        const std::optional<EventKey> next = clock.next_pending();
        if (!next) {
            if (auto r = resume_nested_caller(caller); !r) return std::unexpected(r.error());
            return std::unexpected(std::string("all child processes are blocked without a pending event"));
        }
        // With a deadline of 100 and the next event at 150, time moves to 100 and the answer is
        // false. An event at exactly 100 is still processed, because the comparison is strict.
        if (deadline && next->time_ns > *deadline) {
            if (auto r = advance_time_to(*deadline); !r) return std::unexpected(r.error());
            if (auto r = resume_nested_caller(caller); !r) return std::unexpected(r.error());
            return false;
        }
        if (auto r = advance_time_to(next->time_ns); !r) return std::unexpected(r.error());
        if (auto r = dispatch_ready_events(); !r) return std::unexpected(r.error());
        dispatched = scheduler.dispatch();
        if (!dispatched) return std::unexpected(std::string(error_text(dispatched.error())));
    }

    // The events may have woken nobody, and then this round ends without a step.
    if (*dispatched) {
        const Pid p = **dispatched;
        if (auto r = states.select(p); !r) return std::unexpected(r.error());
        if (auto r = poll_clock(); !r) return std::unexpected(r.error());
        if (auto r = drive_process_step(p, StepDriver::Nested); !r) return std::unexpected(r.error());
    }

    if (auto r = resume_nested_caller(caller); !r) return std::unexpected(r.error());
    return target_exited();
}

Result<void, std::string> Machine::resume_nested_caller(Pid caller) {
    // Makes the caller the running task and the active process again, whatever the nested step
    // did. If another task is running it is yielded first, which frees the slot for the dispatch
    // loop below.
    if (const std::optional<Pid> running = scheduler.running()) {
        if (*running == caller) return states.select(caller);
        if (auto r = scheduler.yield_running(); !r) return std::unexpected(std::string(error_text(r.error())));
    }
    // The caller may still be blocked on the target. If the target's exit has already woken it, it
    // is no longer blocked and needs no second wake.
    if (const TaskState* task = scheduler.find_task(caller); task && task->kind() == TaskKind::Blocked) {
        if (auto r = scheduler.wake(caller); !r) return std::unexpected(std::string(error_text(r.error())));
    }
    // Pass over the tasks ahead of the caller, each to the back of the queue; they do not run.
    // One round is enough: a caller that is not in the queue (stopped meanwhile) is lost.
    for (std::size_t round = scheduler.run_queue().size(); round > 0; --round) {
        // With A, B and the caller queued, the first two rounds send A and B to the back and the
        // third dispatches the caller, leaving A and B in their old order.
        auto dispatched = scheduler.dispatch();
        if (!dispatched) return std::unexpected(std::string(error_text(dispatched.error())));
        if (!*dispatched) break;
        if (**dispatched == caller) return states.select(caller);
        if (auto r = scheduler.yield_running(); !r) return std::unexpected(std::string(error_text(r.error())));
    }
    return std::unexpected(std::string("nested scheduler lost its caller"));
}

}  // namespace tw
