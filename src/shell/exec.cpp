// The executor's core: the continuation's stack discipline (push, reserve, abort), the step
// driver's contract for shell processes, the RunCommand dispatch on the kind of command, and the
// frames of statuses and traps.
#include "shell/exec.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "shell/exec_internal.h"
#include "shell/parser.h"
#include "shell/variables.h"

namespace tw {

using namespace exec_detail;

namespace {

// Goes out before the abort, so it still passes through the redirections that the dropped
// RestoreDescriptors frames are about to undo.
constexpr std::string_view kFrameLimitMessage = "tarnwick: shell continuation frame limit exceeded\n";

// The parsed action of a trap: parsed when set, or parsed now from its text.
ShellCommandPtr trap_action(const Trap& trap) {
    // An ignored trap and a text that does not parse both give null, which the callers treat as
    // nothing to run.
    if (trap.is_ignore()) return nullptr;
    if (ShellCommandPtr tree = trap_parsed_tree(trap)) return tree;
    auto parsed = shell_parse(trap.text);
    return parsed ? *parsed : nullptr;
}

}  // namespace

// ---- helpers shared by the executor's files ----

namespace exec_detail {

// True while a meter stop or an exit, return, break or continue request is outstanding.
// run_command asks this before starting a command, so queued RunCommand frames are popped without
// running until the frame that answers the request is reached.
bool Exec::should_unwind() {
    if (m.meter.stop_reason()) return true;
    const ProcessState& s = st();
    return s.exit_requested || s.return_requested || s.pending_break > 0 || s.pending_continue > 0;
}

// An error that carries only a status does not count here, yet report_pending_error still takes
// its status over.
bool Exec::has_pending_error() {
    const ProcessState& s = st();
    return s.pending_error && s.pending_error->message;
}

// Turns the recorded error into a message, a status and, when it is fatal, an exit request. The
// error is moved out and cleared before diag runs, so it is reported once.
void Exec::report_pending_error() {
    ProcessState& s = st();
    if (!s.pending_error) return;
    PendingError error = std::move(*s.pending_error);
    s.pending_error.reset();
    if (error.message) diag(*error.message);
    c.status = error.status;
    if (error.fatal) {
        // The state is fetched again rather than reused, because diag has run since the first
        // lookup.
        ProcessState& again = st();
        again.exit_requested = true;
        again.exit_status = error.status;
    }
}

// Both helpers saturate. Lowering a depth of 0 leaves 0 instead of wrapping to a huge value, which
// would read as being inside a condition or loop.
std::uint32_t depth_up(std::uint32_t depth) { return depth == UINT32_MAX ? depth : depth + 1; }
std::uint32_t depth_down(std::uint32_t depth) { return depth == 0 ? 0 : depth - 1; }

// Modeled size, not real memory: the length of each parameter plus a flat 48. For "a" and "bcd"
// that is 49 + 51 = 100.
std::uint64_t positional_params_size(const std::vector<std::string>& params) {
    std::uint64_t total = 0;
    for (const std::string& p : params) total = sat_add(total, sat_add(p.size(), 48));
    return total;
}

// An entry without a saved value costs just its name plus 48. "PATH" with the saved value "/bin"
// counts 52 + 52 = 104, and 52 without one.
std::uint64_t restore_list_size(const RestoreList& list) {
    std::uint64_t total = 0;
    for (const RestoreEntry& e : list) {
        total = sat_add(total, sat_add(e.name.size(), 48));
        if (e.value) total = sat_add(total, sat_add(e.value->size(), 48));
    }
    return total;
}

void set_pipestatus(ProcessState& state, const std::int32_t* statuses, std::size_t count) {
    // The common case, one status replacing one status, updates the element in place.
    if (count == 1) {
        // The shortcut needs an indexed array whose single element sits at index 0. Anything else,
        // such as the three statuses left by a pipeline, falls through to the full replacement
        // below.
        auto it = state.arrays.find("PIPESTATUS");
        if (it != state.arrays.end()) {
            if (auto* indexed = std::get_if<ShellArray::Indexed>(&it->second.value);
                indexed && indexed->elements.size() == 1 && indexed->elements.begin()->first == 0) {
                std::string& value = indexed->elements.begin()->second;
                // The old length has to be taken off before the assignment overwrites it. Going
                // from "0" to "127" subtracts 1 and then adds 3.
                state.arrays_size = sat_sub(state.arrays_size, value.size());
                value = std::to_string(statuses[0]);
                state.arrays_size = sat_add(state.arrays_size, value.size());
                return;
            }
        }
    }
    ShellArray::Indexed indexed;
    for (std::size_t i = 0; i < count; ++i) indexed.elements.emplace(i, std::to_string(statuses[i]));
    store_array(state, "PIPESTATUS", ShellArray{std::move(indexed)});
}

}  // namespace exec_detail

// ---- the continuation ----

ShellContinuation ExecFrame::program_stack(ShellCommandPtr command) {
    ShellContinuation c;
    c.frames.reserve(8);
    c.frames.emplace_back(frame::RunCommand{std::move(command)});
    return c;
}

// Differs from program_stack in permitting tail exec; shell_program_continuation picks this form
// for a separate shell instance.
ShellContinuation ShellContinuation::for_program(ShellCommandPtr command) {
    ShellContinuation c = ExecFrame::program_stack(std::move(command));
    c.tail_exec_allowed = true;
    return c;
}

// On false the whole stack has already been unwound and the status is 2, so the caller must return
// at once without adding further frames.
bool ShellContinuation::push(Machine& machine, ExecFrame frame) {
    if (frames.size() >= kMaxShellFrames) {
        machine.write_stderr_all(kFrameLimitMessage);
        status = 2;
        abort(machine);
        return false;
    }
    frames.push_back(std::move(frame));
    return true;
}

// Checks room for a group of frames in one go, after which the caller may use emplace_back
// directly. A pair such as LeaveLoop and ForWords is thus pushed whole or not at all. With two
// places left, n = 2 passes and n = 3 aborts the continuation.
bool ShellContinuation::reserve_frames(Machine& machine, std::size_t n) {
    if (frames.size() + n <= kMaxShellFrames) return true;
    machine.write_stderr_all(kFrameLimitMessage);
    status = 2;
    abort(machine);
    return false;
}

namespace {

// What ShellContinuation::abort undoes for each dropped frame.
struct Cleanup {
    Machine& m;
    ProcessState& st() { return m.states.active_mut(); }
    void restore(const RestoreList& list) {
        if (!list.empty()) restore_variables(st(), list);
    }
    // A frame that calls this stands for one raise of condition_depth, so dropping the frame has
    // to take that raise back.
    void condition() { st().condition_depth = depth_down(st().condition_depth); }

    void operator()(frame::RunOutputSubstitutions& f) {
        for (const auto& [path, _] : f.entries) remove_files(m, {path});
    }
    void operator()(frame::AwaitOutputSubstitution& f) {
        for (const auto& [path, _] : f.entries) remove_files(m, {path});
    }
    void operator()(frame::RemoveTempFiles& f) { remove_files(m, f.paths); }
    void operator()(frame::AndOrRest&) { condition(); }
    void operator()(frame::NegateStatus&) { condition(); }
    void operator()(frame::IfConditionDone&) { condition(); }
    void operator()(frame::LoopConditionDone&) { condition(); }
    void operator()(frame::LeaveLoop&) { st().loop_depth = depth_down(st().loop_depth); }
    void operator()(frame::RestoreDescriptors& f) { restore_saved_descriptors(m, f.saved); }
    void operator()(frame::FunctionReturn& f) { unwind_function_call(m, f); }
    void operator()(frame::EndEval& f) { restore(f.restore); }
    // Does what the end of a sourced file has to do: leaves the source depth, the BASH_SOURCE
    // entry, the parameters and the variables as they were. A pending return is cleared because it
    // was aimed at this file and must not unwind the caller too.
    void operator()(frame::EndSource& f) {
        ProcessState& s = st();
        s.source_depth = depth_down(s.source_depth);
        pop_front_element(s, "BASH_SOURCE");
        restore_source_params(s, f);
        s.return_requested = false;
        restore(f.restore);
    }
    void operator()(frame::EndSignalTrap&) { st().in_trap_handler = false; }
    void operator()(frame::EndErrTrap&) { st().in_err_trap = false; }
    // Frames that hold prefix assignments, substitution markers or charged input give them
    // back too, so that nothing of a dropped command stays behind.
    void operator()(frame::PrepareSimple& f) {
        remove_substitution_files(m, f.state);
        restore(f.state.restore);
    }
    void operator()(frame::ExpandAndRun& f) { restore(f.restore); }
    void operator()(frame::ForWords& f) { restore(f.restore); }
    void operator()(frame::CaseMatch& f) { restore(f.restore); }
    void operator()(frame::PrefetchInput& f) {
        m.meter.release_memory(f.charged);
        restore(f.restore);
    }
    void operator()(frame::WriteBuiltinOutput& f) { restore(f.restore); }
    void operator()(frame::ResumeBuiltin& f) { restore(f.restore); }
    // A substitution child keeps running; the shell's hold on its capture goes.
    void release_capture(std::uint32_t capture) { (void)m.open_descriptions.release(capture); }
    void operator()(frame::AwaitCommandSubstitution& f) {
        release_capture(f.capture);
        remove_substitution_files(m, f.state);
        restore(f.state.restore);
    }
    void operator()(frame::AwaitProcessSubstitution& f) {
        release_capture(f.capture);
        remove_substitution_files(m, f.state);
        restore(f.state.restore);
    }
    void operator()(frame::AwaitForSubstitution& f) {
        release_capture(f.capture);
        restore(f.payload.restore);
    }
    void operator()(frame::AwaitCaseSubstitution& f) {
        release_capture(f.capture);
        restore(f.payload.restore);
    }
    void operator()(frame::AwaitArithSubstitution& f) { release_capture(f.capture); }
    // Catches the frame kinds with nothing to give back; an overload for the exact type wins over
    // it. A new frame kind that owns a file, capture, charge or depth needs its own overload,
    // since without one it still compiles and is dropped silently.
    template <class T>
    void operator()(T&) {}
};

}  // namespace

// Unwinds from the top down, so nested changes are undone in the reverse order of being made: an
// inner redirection or assignment goes back before the outer one it was laid over.
void ShellContinuation::abort(Machine& machine) {
    Cleanup cleanup{machine};
    while (!frames.empty()) {
        ExecFrame top = std::move(frames.back());
        frames.pop_back();
        std::visit(cleanup, top.node);
    }
}

ProcessContinuation shell_program(ShellContinuation continuation) {
    return ExtensionProgram(std::make_unique<ShellProgram>(std::move(continuation)));
}

// Null when the process runs something other than a shell. The pointer refers into the program
// itself, so it must not outlive it.
ShellContinuation* shell_continuation_of(ProcessContinuation& program) {
    auto* extension = std::get_if<ExtensionProgram>(&program);
    if (extension == nullptr) return nullptr;
    auto* shell = extension->as<ShellProgram>();
    return shell ? &shell->continuation() : nullptr;
}

const ShellContinuation* shell_continuation_of(const ProcessContinuation& program) {
    const auto* extension = std::get_if<ExtensionProgram>(&program);
    if (extension == nullptr) return nullptr;
    const auto* shell = extension->as<ShellProgram>();
    return shell ? &shell->continuation() : nullptr;
}

ProcessContinuation shell_program_continuation(ShellCommandPtr program, bool separate_instance) {
    return shell_program(separate_instance ? ShellContinuation::for_program(std::move(program))
                                           : ExecFrame::program_stack(std::move(program)));
}

// Starts with no parsed command; the ReadScriptInput frame is the entire initial stack.
ProcessContinuation shell_stdin_continuation() {
    ShellContinuation c;
    c.frames.emplace_back(frame::ReadScriptInput{});
    return shell_program(std::move(c));
}

// The argv is wrapped as a Words command, which run_command hands straight to run_command_words.
// It does not pass through a PrepareSimple frame as a Simple command does.
ProcessContinuation shell_words_continuation(std::vector<std::string> argv) {
    return shell_program(
        ShellContinuation::for_program(make_shell_command(ShellCommand::Words{std::move(argv)})));
}

// ---- the program ----

ProgramStep ShellProgram::step(Machine& machine) { return step_shell(machine, continuation_); }

// Copies the continuation with all its frames, so the copy resumes from the same point and the two
// then advance separately.
std::unique_ptr<ProgramImpl> ShellProgram::clone() const { return std::make_unique<ShellProgram>(continuation_); }

namespace {

// What ShellProgram::cancel_wait gives back for each dropped frame.
struct Release {
    // Narrower than Cleanup: it gives back captures, temporary files, saved descriptors and memory
    // charges, but leaves variables, depth counters and trap flags alone. Saved descriptors are
    // discarded here, not put back into the table.
    Machine& m;
    void operator()(frame::RestoreDescriptors& f) { discard_saved_descriptors(m, f.saved); }
    void operator()(frame::PrefetchInput& f) {
        m.meter.release_memory(f.charged);
        f.charged = 0;
    }
    void operator()(frame::AwaitCommandSubstitution& f) {
        (void)m.open_descriptions.release(f.capture);
        remove_substitution_files(m, f.state);
    }
    void operator()(frame::AwaitProcessSubstitution& f) {
        (void)m.open_descriptions.release(f.capture);
        remove_substitution_files(m, f.state);
    }
    void operator()(frame::AwaitForSubstitution& f) { (void)m.open_descriptions.release(f.capture); }
    void operator()(frame::AwaitCaseSubstitution& f) { (void)m.open_descriptions.release(f.capture); }
    void operator()(frame::AwaitArithSubstitution& f) { (void)m.open_descriptions.release(f.capture); }
    void operator()(frame::PrepareSimple& f) { remove_substitution_files(m, f.state); }
    void operator()(frame::RemoveTempFiles& f) { remove_files(m, f.paths); }
    void operator()(frame::RunOutputSubstitutions& f) {
        for (const auto& [path, _] : f.entries) remove_files(m, {path});
    }
    void operator()(frame::AwaitOutputSubstitution& f) {
        for (const auto& [path, _] : f.entries) remove_files(m, {path});
    }
    template <class T>
    void operator()(T&) {}
};

}  // namespace

// Empties the stack, so the program cannot go on from the point where it waited.
void ShellProgram::cancel_wait(Machine& machine) {
    Release release{machine};
    while (!continuation_.frames.empty()) {
        ExecFrame top = std::move(continuation_.frames.back());
        continuation_.frames.pop_back();
        std::visit(release, top.node);
    }
}

// Lays the action on top of the frames already there, so the interrupted work continues once the
// handler is done. EndSignalTrap sits below the action and puts the status back: with $? at 3, a
// handler ending in 0 still leaves 3.
Result<void, std::string> ShellProgram::run_signal_handler(Machine& machine, const Trap& trap) {
    ShellContinuation& c = continuation_;
    ShellCommandPtr action = trap_action(trap);
    if (!action || !c.reserve_frames(machine, 2)) {
        // The flag is normally cleared by EndSignalTrap. That frame is not pushed on this path, so
        // the flag is cleared here, or the process would stay marked as inside a handler.
        machine.states.active_mut().in_trap_handler = false;
        return {};
    }
    c.frames.emplace_back(frame::EndSignalTrap{c.status});
    c.frames.emplace_back(frame::RunCommand{std::move(action)});
    return {};
}

namespace {

// These frames finish off the command that has just ended, so step_shell runs them in the same
// step and no yield falls between a command and its bookkeeping.
bool immediate(const ExecFrame& frame) { return frame.is<frame::SetPipeStatus>() || frame.is<frame::ErrTrapCheck>(); }

}  // namespace

// Runs one frame, plus any immediate frames that it exposes, and then translates the flags left in
// the continuation into a ProgramStep. An empty stack on entry means the script has ended and the
// exit trap is due.
ProgramStep step_shell(Machine& machine, ShellContinuation& c) {
    // The frame handlers report how the step ended through these fields, so a value left from the
    // previous step would be taken for the result of this one.
    c.wait_for_child = false;
    c.yield_now = false;
    c.pending_result.reset();
    if (!c.started) {
        // A subshell, pipeline stage or substitution starts with the $? of the shell it was
        // copied from; so does an action with the status of the one before it.
        c.started = true;
        c.status = machine.states.active().last_status;
    }

    if (c.frames.empty()) {
        if (!c.exit_trap_done) {
            // Set before the action is queued, so that the next time the stack runs empty the
            // other branch finishes the process instead of coming back here.
            c.exit_trap_done = true;
            ProcessState& st = machine.states.active_mut();
            const bool exit_requested = st.exit_requested;
            const std::int32_t exit_status = st.exit_status;
            // Has to be cleared before the trap runs; otherwise should_unwind would make
            // run_command drop the action.
            st.exit_requested = false;
            if (exit_requested) c.exited = true;
            std::optional<Trap> trap = std::move(st.exit_trap);
            // Moving from an optional leaves it engaged, so the reset is what really removes the
            // trap and keeps it from running twice.
            st.exit_trap.reset();
            // An exit that was requested decides the status, whatever the unwinding left.
            if (exit_requested) c.status = exit_status;
            if (trap) {
                if (ShellCommandPtr action = trap_action(*trap)) {
                    // Keeps the status for after the action. After "exit 3", a trap that ends with
                    // 0 still yields 3, while a trap that itself calls "exit 5" yields 5.
                    c.frames.emplace_back(frame::EndExitTrap{c.status});
                    c.frames.emplace_back(frame::RunCommand{std::move(action)});
                    return ProgramStep::yield();
                }
            }
        } else {
            ProcessState& st = machine.states.active_mut();
            if (st.exit_requested) {
                c.status = st.exit_status;
                st.exit_requested = false;
                c.exited = true;
            }
        }
        return ProgramStep::finished(c.status);
    }

    {
        // The frame is moved off the stack first because running it may push others, which can
        // reallocate the vector and would invalidate a reference into it.
        ExecFrame top = std::move(c.frames.back());
        c.frames.pop_back();
        machine.exec_step(c, std::move(top));
    }
    while (!c.frames.empty() && immediate(c.frames.back())) {
        ExecFrame top = std::move(c.frames.back());
        c.frames.pop_back();
        machine.exec_step(c, std::move(top));
    }
    // The process may have changed while the step ran (a child created with the parent
    // suspended is active then); $? belongs to this continuation's process.
    if (!c.wait_for_child) machine.states.active_mut().last_status = c.status;

    // These outcomes are tested before the empty stack, since a step may leave no frames and still
    // be waiting, yielding or blocked. It would otherwise be reported as finished.
    if (c.replaced) return ProgramStep::replaced();
    if (c.wait_for_child) return ProgramStep::wait_child();
    if (c.yield_now) return ProgramStep::yield();
    if (c.pending_result) {
        WaitReason reason = std::move(*c.pending_result);
        c.pending_result.reset();
        return ProgramStep::blocked(std::move(reason));
    }
    if (c.frames.empty()) {
        ProcessState& st = machine.states.active_mut();
        // With an exit trap still set, the process yields once more and the next step queues the
        // action through the empty-stack branch. Without one it finishes in this step.
        if (!c.exit_trap_done && st.exit_trap) return ProgramStep::yield();
        if (st.exit_requested) {
            c.status = st.exit_status;
            st.exit_requested = false;
            c.exited = true;
        }
        c.exit_trap_done = true;
        return ProgramStep::finished(c.status);
    }
    return ProgramStep::yield();
}

// The depths and trap flags go along with the requests because, once the frames are dropped,
// nothing remains that would lower or clear them. The traps themselves are kept.
void reset_shell_requests(ProcessState& state) {
    state.exit_requested = false;
    state.exit_status = 0;
    state.return_requested = false;
    state.return_status = 0;
    state.pending_break = 0;
    state.pending_continue = 0;
    state.loop_depth = 0;
    state.source_depth = 0;
    state.condition_depth = 0;
    state.in_err_trap = false;
    state.in_trap_handler = false;
    state.pending_error.reset();
}

// The abort comes first because its cleanup still works on the depths and flags of the active
// state; the reset then clears whatever is left, including requests that no frame answered.
void abandon_shell_continuation(Machine& machine, ShellContinuation& continuation) {
    continuation.abort(machine);
    continuation.pending_result.reset();
    continuation.wait_for_child = false;
    continuation.yield_now = false;
    reset_shell_requests(machine.states.active_mut());
}

// ---- labels ----

std::string job_text(const ShellCommand& command) {
    // The label joins the words as the command holds them, before expansion, and leaves out
    // assignments and redirections. The words sleep and $n give "sleep $n"; any compound command
    // is just "<job>".
    const auto* simple = command.as<ShellCommand::Simple>();
    if (simple == nullptr) return "<job>";
    std::string text;
    for (const std::string& word : simple->words) {
        if (!text.empty()) text.push_back(' ');
        text += word;
    }
    return text;
}

// ---- the machine's part ----

void Machine::release_command_memory() {
    // Called at the start of each RunCommand, so memory charged for expansion is held until the
    // next command begins. Zeroing the charge makes a repeated call harmless.
    ProcessState& st = states.active_mut();
    if (st.expansion_charge == 0) return;
    meter.release_memory(st.expansion_charge);
    st.expansion_charge = 0;
}

// Charges only the growth of the state over its baseline, and only the difference from what is
// already charged. With baseline 1000, size 1500 and 200 charged, the growth is 500 and 300 more
// is charged; if the size then falls to 900, all 500 is released.
bool Machine::recharge_shell_state_memory() {
    ProcessState& st = states.active_mut();
    const std::uint64_t size = st.modeled_size();
    const std::uint64_t growth = size > st.state_size_baseline ? size - st.state_size_baseline : 0;
    if (growth == st.shell_state_charge) return true;
    if (growth > st.shell_state_charge) {
        // On refusal shell_state_charge keeps its old value, which still matches what the meter
        // holds.
        if (!meter.charge_memory(growth - st.shell_state_charge)) return false;
    } else {
        meter.release_memory(st.shell_state_charge - growth);
    }
    st.shell_state_charge = growth;
    return true;
}

void Machine::write_stderr_all(BytesView bytes) {
    // The count returned by charge_fd_output caps the message, so the tail beyond it is not
    // written.
    bytes = bytes.substr(0, charge_fd_output(2, bytes.size()));
    while (!bytes.empty()) {
        auto written = write_fd(2, bytes);
        // A failed, blocked or empty write ends the loop and drops the rest, because this function
        // has no way to suspend and retry.
        if (!written || written->blocked() || written->written == 0) return;
        bytes.remove_prefix(std::min<std::uint64_t>(written->written, bytes.size()));
    }
}

void Machine::restore_descriptor_table(DescriptorTable saved) {
    ProcessState& st = states.active_mut();
    // The pipe ends are listed while the old table still names them. Their waiters are woken after
    // the closing, since the closing is what can change the outcome for the other side of a pipe.
    const std::vector<PipeEndpoint> ends = st.descriptors.pipe_ends(open_descriptions);
    st.descriptors.close_all(open_descriptions);
    st.descriptors = std::move(saved);
    for (const PipeEndpoint& end : ends) wake_pipe_waiters(end.pipe, end.wake_end());
    wake_lock_waiters();
    prune_pipe_charges();
    drop_unreferenced_orphans();
}

// ---- RunCommand and the frames of statuses and traps ----

namespace exec_detail {
namespace {

// Starts a command by turning it into frames instead of recursing into its parts, so nesting in a
// script uses the bounded continuation and a step can stop between any two frames. Frames are
// pushed in reverse: the last one pushed runs first.
void run_command(Exec& x, frame::RunCommand& f) {
    Machine& m = x.m;
    ShellContinuation& c = x.c;
    m.release_command_memory();
    if (!m.meter.charge_cpu(10) || !m.recharge_shell_state_memory()) {
        c.status = 137;
        return;
    }
    if (x.should_unwind()) {
        // A command skipped by unwinding leaves $? as it was.
        c.status = x.st().last_status;
        return;
    }
    const ShellCommandPtr& node = f.command;
    const ShellCommand& cmd = *node;
    using SC = ShellCommand;
    if (cmd.is<SC::Simple>() || cmd.is<SC::Subshell>() || cmd.is<SC::Arith>()) {
        // Three places cover the two frames below and the one the command itself adds without a
        // further check. SetPipeStatus is on top, so PIPESTATUS is updated before an ERR trap can
        // run.
        if (!x.reserve(3)) return;
        c.frames.emplace_back(frame::ErrTrapCheck{});
        c.frames.emplace_back(frame::SetPipeStatus{});
    } else if (cmd.is<SC::Pipeline>()) {
        // No SetPipeStatus goes with a pipeline, as it would cut PIPESTATUS down to a single
        // element.
        if (!x.push(frame::ErrTrapCheck{})) return;
    }

    if (const auto* simple = cmd.as<SC::Simple>()) {
        c.suppress_errexit = false;
        if (plain_assignments_only(*simple)) {
            if (x.reserve(1)) run_assignments_only(x, simple->assignments, {}, std::nullopt);
            return;
        }
        // The lists are copied because the frame works on its own state, while the parsed command
        // stays unchanged and can run again, for example as a loop body.
        SimpleState state;
        state.assignments = simple->assignments;
        state.words = simple->words;
        state.redirections = simple->redirections;
        c.frames.emplace_back(frame::PrepareSimple{std::move(state)});
    } else if (const auto* words = cmd.as<SC::Words>()) {
        c.suppress_errexit = false;
        run_command_words(x, words->words, {}, true);
    } else if (cmd.is<SC::Pipeline>()) {
        c.suppress_errexit = false;
        start_pipeline(x, node);
    } else if (const auto* both = cmd.as<SC::And>()) {
        if (!x.reserve(2)) return;
        // While the left side runs, the raised depth keeps its failure from firing the ERR trap:
        // in "false && x", err_trap_check sees a depth of 1 and returns. The AndOrRest frame
        // stands for this raise.
        x.st().condition_depth = depth_up(x.st().condition_depth);
        c.frames.emplace_back(frame::AndOrRest{both->right, true});
        c.frames.emplace_back(frame::RunCommand{both->left});
    } else if (const auto* either = cmd.as<SC::Or>()) {
        if (!x.reserve(2)) return;
        x.st().condition_depth = depth_up(x.st().condition_depth);
        c.frames.emplace_back(frame::AndOrRest{either->right, false});
        c.frames.emplace_back(frame::RunCommand{either->left});
    } else if (const auto* list = cmd.as<SC::List>()) {
        // $? keeps its value until the first item ends; only an empty list sets it.
        if (list->items.empty()) c.status = 0;
        x.push(frame::ListNext{node, 0});
    } else if (const auto* background = cmd.as<SC::Background>()) {
        start_background(x, background->body);
    } else if (const auto* subshell = cmd.as<SC::Subshell>()) {
        c.suppress_errexit = false;
        start_subshell(x, subshell->body);
    } else if (const auto* group = cmd.as<SC::BraceGroup>()) {
        // The group adds no trap check or pipe status of its own; the commands inside bring
        // theirs.
        x.push(frame::RunCommand{group->body});
    } else if (cmd.is<SC::If>()) {
        x.push(frame::IfBranch{node, 0});
    } else if (const auto* loop = cmd.as<SC::For>()) {
        // Room is reserved before loop_depth is raised. If the reservation failed afterwards, no
        // LeaveLoop would be on the stack and the abort could not lower the depth again.
        if (!x.reserve(2)) return;
        x.st().loop_depth = depth_up(x.st().loop_depth);
        c.frames.emplace_back(frame::LeaveLoop{});
        c.frames.emplace_back(frame::ForWords{loop->name, loop->words, {}, loop->body});
    } else if (const auto* arith_for = cmd.as<SC::ArithFor>()) {
        if (!x.reserve(2)) return;
        x.st().loop_depth = depth_up(x.st().loop_depth);
        c.frames.emplace_back(frame::LeaveLoop{});
        c.frames.emplace_back(frame::ArithStep{arith_for->init, 1, 0, node});
    } else if (cmd.is<SC::Loop>()) {
        // A loop whose body never runs ends with 0 (the saved status); $? is untouched until then.
        if (!x.reserve(2)) return;
        x.st().loop_depth = depth_up(x.st().loop_depth);
        c.frames.emplace_back(frame::LeaveLoop{});
        c.frames.emplace_back(frame::LoopTest{node, 0});
    } else if (const auto* case_ = cmd.as<SC::Case>()) {
        frame::CaseMatch match{node, case_->word, {}, {}};
        // The patterns are copied only when a substitution will rewrite them; otherwise the
        // match reads them from the command.
        const bool substitutes = std::ranges::any_of(case_->arms, [](const CaseArm& arm) {
            return !std::ranges::all_of(arm.patterns, without_substitution);
        });
        if (substitutes) {
            match.patterns.reserve(case_->arms.size());
            for (const CaseArm& arm : case_->arms) match.patterns.push_back(arm.patterns);
        }
        x.push(std::move(match));
    } else if (const auto* def = cmd.as<SC::FunctionDef>()) {
        define_shell_function(x.st(), def->name, def->body);
        c.status = 0;
    } else if (const auto* arith = cmd.as<SC::Arith>()) {
        c.frames.emplace_back(frame::ArithStep{arith->expression, 0, 0, nullptr});
    } else if (const auto* negate = cmd.as<SC::Not>()) {
        if (!x.reserve(2)) return;
        // A failure inside a negated command counts as a tested condition, so it does not fire the
        // ERR trap.
        x.st().condition_depth = depth_up(x.st().condition_depth);
        c.frames.emplace_back(frame::NegateStatus{});
        c.frames.emplace_back(frame::RunCommand{negate->body});
    } else if (const auto* timed = cmd.as<SC::Time>()) {
        if (!x.reserve(2)) return;
        // The clock and CPU readings are taken now, before the body runs, and serve as the
        // starting point for the report once the body's frames are gone.
        c.frames.emplace_back(frame::TimeReport{m.clock.now_ns(), sat_mul(m.meter.cpu_used(), 1000), timed->posix});
        c.frames.emplace_back(frame::RunCommand{timed->body});
    } else if (const auto* redirected = cmd.as<SC::Redirected>()) {
        // A redirected compound command takes the same PrepareSimple path as a simple one, with a
        // body in place of words.
        SimpleState state;
        state.redirections = redirected->redirections;
        state.body = redirected->body;
        x.push(frame::PrepareSimple{std::move(state)});
    }
}

void err_trap_check(Exec& x) {
    ShellContinuation& c = x.c;
    {
        const ProcessState& s = x.st();
        // The trap fires for a nonzero status outside any condition, when errexit is not
        // suppressed, the trap is set and enabled, and its action is not already running.
        if (c.status == 0 || s.condition_depth != 0 || c.suppress_errexit || s.in_err_trap || !s.err_trap_enabled ||
            !s.err_trap)
            return;
    }
    if (x.should_unwind()) return;
    ShellCommandPtr action = trap_action(*x.st().err_trap);
    if (!action || !x.reserve(2)) return;
    // Keeps failing commands inside the action from firing the trap again. It is set after the
    // reservation, because an abort there would find no EndErrTrap to clear it.
    x.st().in_err_trap = true;
    c.frames.emplace_back(frame::EndErrTrap{c.status, c.suppress_errexit});
    c.frames.emplace_back(frame::RunCommand{std::move(action)});
}

}  // namespace
}  // namespace exec_detail

namespace exec_detail {
namespace {

struct Visitor {
    Exec& x;
    void operator()(frame::RunCommand& f) { run_command(x, f); }
    void operator()(frame::SetPipeStatus&) { set_pipestatus(x.st(), &x.c.status, 1); }
    void operator()(frame::ErrTrapCheck&) { err_trap_check(x); }
    void operator()(frame::EndErrTrap& f) {
        ProcessState& s = x.st();
        s.in_err_trap = false;
        // The failed command's status returns unless the action asked to exit. The exit request
        // stays set, so the remaining commands go on unwinding.
        x.c.status = s.exit_requested ? s.exit_status : f.saved;
        x.c.suppress_errexit = f.saved_suppress;
    }
    void operator()(frame::EndSignalTrap& f) {
        x.st().in_trap_handler = false;
        // The saved status returns even if the handler called exit; that request stays in the
        // state, and step_shell applies its status when the stack is empty.
        x.c.status = f.saved;
    }
    void operator()(frame::EndExitTrap& f) {
        ProcessState& s = x.st();
        if (s.exit_requested) x.c.exited = true;
        x.c.status = s.exit_requested ? s.exit_status : f.saved;
        // The request is used up here, having already been turned into the status and the exited
        // mark.
        s.exit_requested = false;
    }
    template <class T>
    void operator()(T& f) {
        resume(x, f);
    }
};

}  // namespace
}  // namespace exec_detail

// The frame arrives by value, already off the stack, so a handler may push onto the continuation
// or abort it without destroying the frame it is working on.
void Machine::exec_step(ShellContinuation& continuation, ExecFrame frame) {
    Exec x{*this, continuation};
    std::visit(Visitor{x}, frame.node);
}

}  // namespace tw
