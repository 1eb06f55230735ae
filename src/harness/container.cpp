// The container's request dispatcher and its action kinds: starting, polling, feeding, reading,
// cancelling and dropping actions, the tool-call answer, signals and the whole-machine view.
#include "harness/container.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "harness/container_files.h"
#include "kernel/tool_endpoint.h"
#include "python/mod/python_repl.h"
#include "shell/continuation.h"
#include "shell/exec.h"
#include "shell/variables.h"

namespace tw {
namespace {

using Failure = std::string;

// The two texts are shared by the request handlers, so an unknown id and a finished action read
// the same whichever request met them.
Failure no_action(std::uint64_t id) { return fmt::format("action {} does not exist", id); }
Failure action_complete(std::uint64_t id) { return fmt::format("action {} is complete", id); }

// Builds a full RunMetadata just to move its lists out. The outcome passed in is an empty one
// because that part of the metadata is thrown away; an action's real outcome is kept in its
// record.
ActionLists lists_since(const Machine& machine, const RunMarkers& marks) {
    RunMetadata metadata = RunMetadata::build(machine, RunOutcome{}, marks);
    return ActionLists{
        .invocations = std::move(metadata.invocations),
        .dropped_invocations = metadata.dropped_invocations,
        .commands = std::move(metadata.commands),
        .dropped_commands = metadata.dropped_commands,
        .unsupported = std::move(metadata.unsupported),
        .dropped_unsupported = metadata.dropped_unsupported,
        .network_requests = std::move(metadata.network_requests),
        .dropped_network_requests = metadata.dropped_network_requests,
    };
}

// Completes a record whose launch the caller has already taken out.
void finish_action(ActionRecord& record, const Machine& machine, std::int32_t status) {
    // A machine that has terminated overrides the caller's status, so the action reports how the
    // machine ended rather than how its root process did. The override comes first because both
    // the state and the outcome below are built from the final status.
    if (auto [terminated, final_status] = machine.terminated_status(); terminated) status = final_status;
    record.state = ActionState::complete(status);
    record.outcome = machine.action_outcome(status);
    // Freezes the lists at completion. harness_action_view returns this copy for a complete
    // action, so commands run by later actions do not leak into its view.
    record.captured = lists_since(machine, record.marks);
    // A complete record holds no launch. The request handlers rely on this pairing: they check
    // complete() before they dereference launch.
    record.launch.reset();
}

// The state of an action whose poll found nothing to run.
ActionState idle_state(const Machine& machine, Pid root) {
    // Blocked without a reason is the fallback. It is what the host sees when the root has no
    // task, or has one that is neither blocked nor stopped.
    ActionState state;
    state.kind = ActionState::Kind::Blocked;
    const TaskState* task = machine.scheduler.find_task(root);
    if (task == nullptr) return state;
    if (task->kind() == TaskKind::Blocked) {
        WaitReason reason = *task->reason();
        // A shell waiting for its child shows what the child waits for.
        for (int depth = 0; depth < 8 && reason.kind() == WaitKind::Child; ++depth) {
            // Follows the chain of child waits to the process that really holds things up. If the
            // shell waits for pid 5, 5 waits for pid 6 and 6 waits on something else, two rounds
            // end with the reason of 6. The bound of 8 keeps the walk finite. A child that is
            // missing or not blocked ends it, leaving the wait for that child as the reason.
            const TaskState* child = machine.scheduler.find_task(reason.pid());
            if (child == nullptr || child->kind() != TaskKind::Blocked) break;
            reason = *child->reason();
        }
        state.reason = std::move(reason);
    } else if (task->kind() == TaskKind::Stopped) {
        state.kind = ActionState::Kind::Stopped;
        // The signal name comes from the process record when that also says stopped; the task
        // alone does not tell which signal it was, so plain STOP stands in.
        const ProcessRecord* record = machine.processes.find(root);
        state.signal = record != nullptr && record->status == ProcessStatus::Stopped
                           ? std::string(signal_name(record->stop_signal))
                           : std::string("STOP");
    }
    return state;
}

// ---- actions ----

Result<ActionView, Failure> start_session_action(HarnessContainer& c, std::string_view source, BytesView input,
                                                 bool close_stdin) {
    // The three refusals come before an id is taken, so a rejected start changes nothing in the
    // container.
    if (c.foreground_action) return std::unexpected(std::string("session already has an active foreground action"));
    // Completed actions count too. They stay in the map until a DropAction request erases them, so
    // a host that does not drop them runs into this limit.
    if (c.actions.size() >= kMaxRetainedActions)
        return std::unexpected(fmt::format("session retained-action limit exceeded ({})", kMaxRetainedActions));
    // Guarantees that the increment below cannot wrap around and hand out an id that is already in
    // use. The maximum value itself is not issued.
    if (c.next_action_id == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(std::string("action identifier space exhausted"));
    const std::uint64_t id = c.next_action_id++;
    Machine& machine = c.machine;

    ActionRecord record;
    record.action_id = id;
    // The action runs in the shell process that is active now, not in a new one. Cancelling and
    // completing therefore have to give that process back to the session in a usable state.
    record.root_pid = machine.states.active_pid();
    const auto& records = machine.processes.records();
    // The first pid a process created by this action can have: one past the last recorded pid, so
    // 42 when the last is 41, and 1 when there are no records. Together with root_pid it tells
    // purge_tool_requests which processes belong to the action.
    record.first_pid = records.empty() ? 1 : std::max<Pid>(records.rbegin()->first, records.rbegin()->first + 1);
    // Taken before anything runs, so that lists_since reports what this action did and leaves out
    // earlier activity.
    record.marks = RunMarkers::note(machine);

    // Stores the record, complete or still running, and returns its view. The view must be built
    // first because the record is moved into the map.
    auto retain = [&](ActionRecord done) {
        ActionView view = harness_action_view(done, machine);
        c.actions.emplace(id, std::move(done));
        return view;
    };

    if (auto [terminated, status] = machine.terminated_status(); terminated) {
        // Starting an action on a terminated machine is not an error. The action is recorded as
        // complete with the machine's final status and does not become the foreground action.
        finish_action(record, machine, status);
        return retain(std::move(record));
    }
    // An interactive Python that an earlier action left in the shell takes the source as its
    // input, as a host run does; the action is complete at once.
    if (py::python_repl_active(machine)) {
        // This path runs the source to its end within the request. It has no launch to keep and
        // does not look at close_stdin.
        ActionResult result = machine.run_action(source, input);
        record.out = std::move(result.out);
        record.err = std::move(result.err);
        finish_action(record, machine, result.outcome.exit_status);
        // Replaces the outcome that finish_action has just derived from the exit status with the
        // one the run itself returned. In the opposite order finish_action would overwrite it.
        record.outcome = std::move(result.outcome);
        return retain(std::move(record));
    }
    auto parsed = parse_action(machine, source);
    if (!parsed) {
        // A syntax error belongs to the action, not to the request: the message goes to its stderr
        // and the parser's status becomes its exit status, so the host sees a normal completed
        // action.
        machine.append_charged_message(record.err, parsed.error().second);
        finish_action(record, machine, parsed.error().first);
        return retain(std::move(record));
    }
    ProcessContinuation program = shell_program_continuation(std::move(*parsed), false);
    // $? of the new action starts as the shell's last status.
    if (ShellContinuation* shell = shell_continuation_of(program)) shell->status = machine.states.active().last_status;
    // If the start fails, the id is spent but no record is kept and no foreground action is set,
    // so the session can accept another start.
    auto started = machine.start_action(std::move(program), input, close_stdin);
    if (!started) return std::unexpected(std::move(started.error()));
    // From here until completion the launch carries what is needed to feed, collect and tear down
    // the action: its input, the output captures and the shell's saved descriptors.
    record.launch = std::move(*started);
    c.foreground_action = id;
    return retain(std::move(record));
}

// Ends a running action whose root finished with `status`: output collected, the shell's
// descriptors restored, the record completed, the pending tool requests forgotten.
void complete_running(HarnessContainer& c, ActionRecord& record, StartedAction launch, std::int32_t status) {
    Machine& machine = c.machine;
    // The captures are emptied into the record before they are retired; the other order would lose
    // the output written since the last collection.
    collect_action_output(machine, launch.out_capture, launch.err_capture, record.out, record.err);
    retire_action_captures(machine, launch.out_capture, launch.err_capture);
    // Stepping the scheduler can leave another process active. The root has to be selected again
    // because the steps below, restoring descriptors and setting the last status, are meant for
    // the shell.
    if (machine.states.active_pid() != launch.root) (void)machine.states.select(launch.root);
    restore_action_descriptors(machine, std::move(launch.saved));
    // $? of the next action is this one's status.
    machine.states.active_mut().last_status = status;
    // Takes the raw status and may replace it in the record if the machine has terminated, so the
    // record and the shell's last status can differ.
    finish_action(record, machine, status);
    c.foreground_action.reset();
    machine.broker.discard_host_requests();
}

// Runs the action for at most `quanta` scheduler steps and returns its view. It stops sooner when
// the root finishes, when nothing can run, or when the display changes. If the steps run out, the
// state stays Running and the host is expected to poll again.
Result<ActionView, Failure> poll_action(HarnessContainer& c, std::uint64_t id, std::uint64_t quanta, bool wait) {
    if (quanta == 0 || quanta > kMaxWorkQuanta)
        return std::unexpected(fmt::format("work_quanta must be between 1 and {}", kMaxWorkQuanta));
    auto it = c.actions.find(id);
    if (it == c.actions.end()) return std::unexpected(no_action(id));
    ActionRecord& record = it->second;
    Machine& machine = c.machine;
    // Polling a complete action is allowed and has no effect; the host can fetch the same result
    // repeatedly until it drops the action.
    if (record.complete()) return harness_action_view(record, machine);

    // The launch is held locally during the loop. Each way out must either put it back or pass it
    // to complete_running; an unfinished record without a launch would break the next request that
    // dereferences it.
    StartedAction launch = std::move(*record.launch);
    record.launch.reset();
    record.state = ActionState::running();
    // Remembered so that a new frame ends the poll early. Otherwise a program that draws
    // continuously would use up all its quanta before the host saw any of its frames.
    const std::uint64_t generation = machine.display.generation;

    std::optional<std::int32_t> finished;
    for (std::uint64_t step = 0; step < quanta; ++step) {
        auto report = machine.scheduler_step(launch.root, wait);
        if (!report) {
            // An error from the scheduler does not end the action. With the launch back in place
            // it remains the foreground action and can be polled or cancelled.
            record.launch = std::move(launch);
            return std::unexpected(std::move(report.error()));
        }
        // Must be read before the purge. The Idle case compares it with the value after the purge:
        // if a request was waiting before and none is now, the purge itself may have freed
        // something to run, so the loop goes on instead of reporting a blocked action.
        const bool waiting = machine.broker.has_waiting_host_request();
        purge_tool_requests(machine, record.root_pid, record.first_pid);
        if (report->kind == StepReport::Kind::Progress) {
            if (machine.display.generation != generation) break;
            continue;
        }
        if (report->kind == StepReport::Kind::Idle) {
            // Requests of processes that left the action were holding nothing: go on.
            if (waiting && !machine.broker.has_waiting_host_request()) continue;
            // Nothing can run at present. The reason is read from the root's task so that the host
            // can tell what would wake the action, such as more input.
            record.state = idle_state(machine, launch.root);
            break;
        }
        // Neither progress nor idle, so the root has finished and its status is the action's.
        finished = report->status;
        break;
    }

    if (finished) {
        complete_running(c, record, std::move(launch), *finished);
    } else {
        // Output produced so far moves into the record even though the action goes on, and the
        // launch returns for the next poll.
        collect_action_output(machine, launch.out_capture, launch.err_capture, record.out, record.err);
        record.launch = std::move(launch);
    }
    ActionView view = harness_action_view(record, machine);
    // harness_action_view does not fill in the tool calls, so a poll is the reply through which
    // the host learns of them. On completion the pending requests have already been discarded by
    // this point.
    view.tool_calls = machine.broker.report_tool_calls();
    return view;
}

// The decoded bytes are charged to the machine's meter while they are in use. The lambda gives
// every refusal and the success one common exit, after which the charge is released exactly once.
Result<HarnessResult, Failure> append_stdin(HarnessContainer& c, request::AppendStdin& r) {
    auto payload = harness_decode_payload(c.machine, r.data_base64);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto result = [&]() -> Result<HarnessResult, Failure> {
        auto it = c.actions.find(r.action_id);
        if (it == c.actions.end()) return std::unexpected(no_action(r.action_id));
        ActionRecord& record = it->second;
        if (record.complete()) return std::unexpected(action_complete(r.action_id));
        // `buffered` marks stdin that takes no more data; close_stdin sets the same flag.
        if (record.launch->buffered) return std::unexpected(std::string("action stdin is closed"));
        if (auto appended = c.machine.append_input(record.launch->input, payload->bytes); !appended)
            return std::unexpected(fmt::format("unable to append action stdin: {}", error_name(appended.error())));
        return Acknowledged{};
    }();
    c.machine.meter.release_memory(payload->charge);
    return result;
}

// Closing twice is harmless: an input already marked as closed returns success at once.
Result<void, Failure> close_stdin(Machine& machine, StartedAction& launch) {
    if (launch.buffered) return {};
    if (auto closed = machine.close_input(launch.input); !closed)
        return std::unexpected(fmt::format("unable to close action stdin: {}", error_name(closed.error())));
    // Set only after the close has succeeded, so a failed close can be tried again.
    launch.buffered = true;
    return {};
}

// Returns what was added since the previous read, separately for stdout and stderr. With "abcdef"
// collected and out_read at 2, the reply holds "cdef" and out_read becomes 6; the next read is
// empty unless more has arrived.
Result<HarnessResult, Failure> read_output(HarnessContainer& c, std::uint64_t id) {
    auto it = c.actions.find(id);
    if (it == c.actions.end()) return std::unexpected(no_action(id));
    ActionRecord& record = it->second;
    // A running action may have output still in its captures, so it is fetched first. For a
    // complete action the record already holds everything, and there is no launch left to read
    // from.
    if (!record.complete())
        collect_action_output(c.machine, record.launch->out_capture, record.launch->err_capture, record.out,
                              record.err);
    ActionOutput output;
    output.action_id = id;
    // The clamp keeps the offset within the string, since substr throws when the start lies past
    // the end.
    output.out = record.out.substr(std::min<std::uint64_t>(record.out_read, record.out.size()));
    output.err = record.err.substr(std::min<std::uint64_t>(record.err_read, record.err.size()));
    record.out_read = record.out.size();
    record.err_read = record.err.size();
    // The final bytes and the closed flags can arrive in the same reply, so the host must take the
    // data before it acts on the flags.
    output.out_closed = output.err_closed = record.complete();
    return output;
}

Result<HarnessResult, Failure> cancel_action(HarnessContainer& c, std::uint64_t id) {
    auto it = c.actions.find(id);
    if (it == c.actions.end()) return std::unexpected(no_action(id));
    ActionRecord& record = it->second;
    if (record.complete()) return std::unexpected(action_complete(id));
    Machine& machine = c.machine;

    StartedAction launch = std::move(*record.launch);
    record.launch.reset();
    // Puts the launch back so that the action stays active and can be polled or cancelled again.
    // Signals already sent and a stdin already closed are not undone.
    auto fail = [&](Failure text) -> Result<HarnessResult, Failure> {
        record.launch = std::move(launch);
        return std::unexpected(std::move(text));
    };

    const Pid root = record.root_pid;
    const ProcessRecord* root_record = machine.processes.find(root);
    if (root_record == nullptr) return fail(fmt::format("action {} root process does not exist", id));
    const Pid group = root_record->pgid;
    (void)close_stdin(machine, launch);
    // The rest of the group is interrupted before the root. The shell gets its own interrupt
    // later, once the others are gone, so that it can first collect the children it waits for.
    for (Pid member : machine.processes.group_members(group))
        if (member != root)
            if (auto sent = machine.send_signal(member, Signal::INT); !sent) return fail(std::move(sent.error()));

    // The interrupt goes first. A program that ignores or traps it, or waits on nothing that
    // can come, is sent SIGTERM and then SIGKILL, each when the work bound has passed without the
    // action ending: cancelling always ends the action.
    std::optional<std::int32_t> finished;
    bool root_signalled = false;
    bool idle = false;
    constexpr std::array<Signal, 2> kEscalation{Signal::TERM, Signal::KILL};
    // Phase 0 follows the interrupt, phase 1 sends TERM and phase 2 sends KILL, hence the index of
    // phase - 1. In the later phases the root is signalled along with the other members. At most
    // three times kCancelStepBound steps are run.
    for (std::size_t phase = 0; phase <= kEscalation.size() && !finished; ++phase) {
        if (phase > 0)
            for (Pid member : machine.processes.group_members(group))
                if (auto sent = machine.send_signal(member, kEscalation[phase - 1]); !sent)
                    return fail(std::move(sent.error()));
        // Reset for each phase, so that after the loop it describes the last phase, which decides
        // between the two failure messages.
        idle = false;
        for (std::uint64_t step = 0; step < kCancelStepBound && !finished; ++step) {
            // The membership is read again at each step because processes leave the group as they
            // end. The flag ensures that the root is sent the interrupt only once.
            if (!root_signalled) {
                const std::vector<Pid> members = machine.processes.group_members(group);
                if (std::ranges::none_of(members, [&](Pid pid) { return pid != root; })) {
                    root_signalled = true;
                    if (auto sent = machine.send_signal(root, Signal::INT); !sent) return fail(std::move(sent.error()));
                }
            }
            // Steps without waiting: an action with nothing to run must report Idle, so that the
            // escalation can move on.
            auto report = machine.scheduler_step(launch.root, false);
            if (!report) return fail(std::move(report.error()));
            if (report->kind == StepReport::Kind::Idle) {
                // Idle ends the phase before its step bound is used up, as further steps would
                // change nothing until another signal is sent.
                idle = true;
                break;
            }
            if (report->kind == StepReport::Kind::RootFinished) finished = report->status;
        }
    }
    if (!finished && idle) return fail(fmt::format("action {} cancellation blocked without a modeled event", id));
    if (!finished) return fail(fmt::format("action {} cancellation exceeded its work bound", id));

    const std::int32_t status = *finished;
    // The teardown keeps the order of complete_running: collect, retire, select the root, restore
    // its descriptors, then set the last status.
    collect_action_output(machine, launch.out_capture, launch.err_capture, record.out, record.err);
    retire_action_captures(machine, launch.out_capture, launch.err_capture);
    if (machine.states.active_pid() != launch.root) (void)machine.states.select(launch.root);
    restore_action_descriptors(machine, std::move(launch.saved));
    // The interrupt ended the action, not the session: the shell lives on.
    if (ProcessRecord* shell = machine.processes.find_mut(root);
        shell != nullptr && shell->status == ProcessStatus::Exited && shell->exit_code == status) {
        // Only an exit carrying this action's own status is taken back. The shell's record returns
        // to Running and loses its terminating signal, so the next action can use the same process
        // as its root.
        shell->status = ProcessStatus::Running;
        shell->term_signal.reset();
    }
    machine.states.active_mut().last_status = status;
    finish_action(record, machine, status);
    c.foreground_action.reset();
    machine.broker.discard_host_requests();
    return harness_action_view(record, machine);
}

Result<HarnessResult, Failure> execute(HarnessContainer& c, request::Execute& r) {
    auto payload = harness_decode_payload(c.machine, r.stdin_base64);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto result = [&]() -> Result<HarnessResult, Failure> {
        // This request polls in a closed loop and hands no tool calls to the host, so an action
        // waiting for a tool answer could not get one. wrap turns host tools on, so a new
        // container refuses Execute until they are turned off.
        if (c.machine.broker.host_tools_enabled())
            return std::unexpected(std::string("use start_execute and poll_action with host tools"));
        // All the input is given up front, so stdin is closed from the start.
        auto started = start_session_action(c, r.source, payload->bytes, true);
        if (!started) return std::unexpected(std::move(started.error()));
        const std::uint64_t id = started->action_id;
        // An action that completed inside start_session_action did not become the foreground
        // action, so the loop is skipped. Otherwise complete_running clears the foreground id and
        // ends it.
        while (c.foreground_action == id) {
            auto polled = poll_action(c, id, kMaxWorkQuanta, true);
            if (!polled) return std::unexpected(std::move(polled.error()));
            // Without a real clock nothing can move a blocked action on between polls.
            if (polled->state.kind != ActionState::Kind::Running && polled->state.kind != ActionState::Kind::Complete &&
                !c.machine.pacing)
                return std::unexpected(fmt::format("action {} is blocked without a modeled event", id));
        }
        // The record leaves the map, so an executed action needs no drop and does not count
        // against the retention limit. If the loop above returned an error, the action is still
        // there and still in the foreground.
        auto node = c.actions.extract(id);
        if (node.empty()) return std::unexpected(fmt::format("action {} disappeared before completion", id));
        ActionRecord& record = node.mapped();
        if (!record.outcome) return std::unexpected(fmt::format("action {} completed without an outcome", id));
        ExecuteResult reply;
        reply.outcome = std::move(*record.outcome);
        reply.out = std::move(record.out);
        reply.err = std::move(record.err);
        // Both name lists read the captured invocations and must be built before `captured` is
        // moved into the reply.
        reply.unsupported_commands = invocation_names_with_trust(record.captured.invocations, CommandTrust::Unsupported);
        reply.partial_commands = invocation_names_with_trust(record.captured.invocations, CommandTrust::Partial);
        reply.lists = std::move(record.captured);
        return reply;
    }();
    c.machine.meter.release_memory(payload->charge);
    return result;
}

// ---- signals and the terminal ----

Result<Signal, Failure> parse_signal(std::string_view text) {
    if (std::optional<Signal> signal = signal_parse(text)) return *signal;
    return std::unexpected(fmt::format("unsupported signal '{}'", text));
}

// Turns a result without a value into the reply type of the dispatcher, keeping the error text.
Result<HarnessResult, Failure> acknowledged(Result<void, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return Acknowledged{};
}

Pid terminal_session(const Machine& machine) {
    // The terminal belongs to the session of the first shell. If that shell has no record, its pid
    // serves as the session id, as it would for a session leader.
    const ProcessRecord* shell = machine.processes.find(kFirstShellPid);
    return shell != nullptr ? shell->sid : kFirstShellPid;
}

Result<HarnessResult, Failure> set_foreground_group(Machine& machine, Pid group) {
    const Pid session = terminal_session(machine);
    // A group may take the terminal only if at least one member in the terminal's session has not
    // exited. Otherwise later foreground signals would be aimed at a group with nobody in it.
    const bool live = std::ranges::any_of(machine.processes.records(), [&](const auto& entry) {
        const ProcessRecord& r = entry.second;
        return r.pgid == group && r.sid == session && r.status != ProcessStatus::Exited;
    });
    if (!live) return std::unexpected(fmt::format("process group {} is not live in terminal session {}", group, session));
    machine.foreground_pgid = group;
    return Acknowledged{};
}

// ---- the whole machine ----

ProcessView process_view(const Machine& machine, const ProcessRecord& record) {
    // The process record and the scheduler's task can disagree for a while, so the order of the
    // tests below decides which one wins: an exit from either side comes first, then a stop in the
    // record, then the finer states of the task.
    ProcessView view{.pid = record.pid, .ppid = record.ppid, .process_group = record.pgid, .session_id = record.sid,
                     .command = record.command, .cwd = record.cwd};
    const TaskState* task = machine.scheduler.find_task(record.pid);
    if (record.status == ProcessStatus::Exited) {
        view.status = ProcessView::Status::Exited;
        view.exit_status = record.exit_code;
    } else if (task != nullptr && task->kind() == TaskKind::Exited) {
        // The task has ended but the record does not show it yet, so the exit status is taken from
        // the task.
        view.status = ProcessView::Status::Exited;
        view.exit_status = task->exit_status();
    } else if (record.status == ProcessStatus::Stopped) {
        view.status = ProcessView::Status::Stopped;
        view.signal = signal_name(record.stop_signal);
    } else if (task == nullptr || task->kind() == TaskKind::Running) {
        // A process without a task is shown as running, since its record says neither exited nor
        // stopped.
        view.status = ProcessView::Status::Running;
    } else if (task->kind() == TaskKind::Ready) {
        view.status = ProcessView::Status::Runnable;
    } else if (task->kind() == TaskKind::Blocked) {
        view.status = ProcessView::Status::Blocked;
        view.reason = *task->reason();
    } else {
        // The task is stopped while the record is not, so there is no recorded signal to name.
        view.status = ProcessView::Status::Stopped;
        view.signal = "STOP";
    }
    return view;
}

// Reads the machine without stepping it, so inspecting does not move an action forward.
InspectResult inspect(const HarnessContainer& c) {
    const Machine& machine = c.machine;
    InspectResult result;
    result.cwd = machine.states.active().cwd;
    result.outcome = machine.action_outcome(machine.states.active().last_status);
    for (const auto& [id, record] : c.actions) result.actions.push_back(harness_action_view(record, machine));
    for (const auto& [pid, record] : machine.processes.records()) result.processes.push_back(process_view(machine, record));
    result.current_pid = machine.scheduler.running();
    result.terminal_session = terminal_session(machine);
    result.terminal_foreground_group = machine.foreground_pgid;
    result.monotonic_ns = machine.clock.now_ns();
    // Wall time is base plus monotonic time plus offset: 1000, 50 and -20 give 1030. The sum is
    // made in 128 bits with both additions checked, and an overflow in either one yields the boot
    // time instead of a wrapped value.
    __int128 wall = 0;
    if (__builtin_add_overflow(machine.clock.wall_base_ns(), static_cast<__int128>(machine.clock.now_ns()), &wall) ||
        __builtin_add_overflow(wall, machine.clock.wall_offset_ns(), &wall))
        wall = Clock::kBootWallNs;
    result.wall_time_ns = wall;
    result.pending_events = machine.clock.pending().size();
    result.ready_events = machine.clock.ready().size();
    // Default markers instead of an action's own, as these lists describe the machine and not a
    // single action.
    result.lists = lists_since(machine, RunMarkers{});
    return result;
}

}  // namespace

// Decodes request bytes and charges the meter for them. On success the caller owns the charge and
// must release Payload::charge when finished with the bytes; on failure nothing remains charged.
Result<Payload, std::string> harness_decode_payload(Machine& machine, std::string_view text) {
    // The length is tested on the encoded text, before any memory is charged or used.
    if (text.size() > kMaxPayloadChars)
        return std::unexpected(fmt::format("payload exceeds the {}-byte transfer limit", kMaxPayloadBytes));
    // A machine whose meter has stopped runs nothing more and refuses every charge; its requests
    // (a start that reports the final status, a file written for the host) still decode.
    const std::uint64_t charge = machine.meter.stop_reason() ? 0 : text.size() / 4 * 3 + 3;
    // The charge is made before decoding and is an upper bound: every 4 characters give at most 3
    // bytes, and the extra 3 cover a partial last group. 10 characters are charged as 2 * 3 + 3 =
    // 9 bytes. The same figure, not the decoded size, is released later.
    if (charge > 0 && !machine.meter.charge_memory(charge))
        return std::unexpected(std::string("memory limit exceeded while decoding request bytes"));
    auto bytes = base64_decode(text);
    if (!bytes) {
        machine.meter.release_memory(charge);
        return std::unexpected(fmt::format("invalid base64 data: {}", bytes.error()));
    }
    return Payload{std::move(*bytes), charge};
}

// ---- the container ----

HarnessContainer HarnessContainer::wrap(Machine machine) {
    // Both ways of making a container end here. The journal begins after the machine has been set
    // up, so the work directory made by create is not part of it.
    HarnessContainer container;
    container.machine = std::move(machine);
    container.machine.vfs.begin_journal();
    container.machine.broker.set_host_tools_enabled(true);
    return container;
}

// The container works on its own copy, so actions run in it do not change the machine passed in.
HarnessContainer HarnessContainer::snapshot_of(const Machine& machine) { return wrap(Machine(machine)); }

HarnessContainer HarnessContainer::create(const MachineLimits& limits, bool real_time) {
    Machine machine = Machine::create(limits, real_time);
    (void)harness_mkdir_mode(machine.vfs, kWorkDirectory, 0755);
    ProcessState& shell = machine.states.active_mut();
    // The shell's directory and its PWD variable are set together, as scripts expect the two to
    // agree.
    shell.cwd = std::string(kWorkDirectory);
    set_variable_str(shell, "PWD", kWorkDirectory);
    return wrap(std::move(machine));
}

ActionView harness_action_view(const ActionRecord& record, const Machine& machine) {
    ActionView view;
    view.action_id = record.action_id;
    view.root_pid = record.root_pid;
    view.display_generation = machine.display.generation;
    view.state = record.state;
    view.outcome = record.outcome;
    // A running action's lists are worked out afresh for each view and grow from poll to poll; a
    // complete one returns those frozen by finish_action.
    view.lists = record.complete() ? record.captured : lists_since(machine, record.marks);
    return view;
}

Result<std::optional<DisplayFrame>, std::string> harness_display_frame(const HarnessContainer& c,
                                                                       std::uint64_t action_id) {
    // The id is only checked for existence. The display belongs to the machine, so the frame
    // returned may have been drawn by another action.
    if (!c.actions.contains(action_id)) return std::unexpected(no_action(action_id));
    const DisplayDevice& display = c.machine.display;
    // No frame yet is a success with an empty value, which the host can tell apart from an unknown
    // action.
    if (!display.frame) return std::optional<DisplayFrame>();
    return DisplayFrame{display.generation, display.width, display.height, *display.frame};
}

Result<void, std::string> harness_inject_key(HarnessContainer& c, std::uint64_t action_id, std::uint32_t code,
                                             bool pressed) {
    // Keys go to the foreground action only. With no foreground action the empty optional differs
    // from every id, so the request is refused.
    if (c.foreground_action != action_id) return std::unexpected(fmt::format("action {} is not active", action_id));
    if (auto queued = c.machine.inject_key(code, pressed); !queued) {
        // The host receives these fixed names as the error text, so changing one changes what
        // callers see.
        switch (queued.error()) {
            case DisplayError::InvalidArgument: return std::unexpected(std::string("InvalidArgument"));
            case DisplayError::BadHandle: return std::unexpected(std::string("InvalidHandle"));
            case DisplayError::Busy: return std::unexpected(std::string("Busy"));
            case DisplayError::QueueFull: return std::unexpected(std::string("QueueFull"));
            case DisplayError::Exhausted: return std::unexpected(std::string("ResourceExhausted"));
        }
    }
    return {};
}

Result<HarnessResult, std::string> harness_dispatch(HarnessContainer& c, HarnessRequest request) {
    Machine& machine = c.machine;
    // Each request kind is matched by type at compile time. Kinds without a branch of their own go
    // to dispatch_file_request, so a new kind needs either a branch here or support there.
    return std::visit(
        [&](auto& r) -> Result<HarnessResult, std::string> {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, request::Execute>) {
                return execute(c, r);
            } else if constexpr (std::is_same_v<T, request::StartAction>) {
                auto payload = harness_decode_payload(machine, r.stdin_base64);
                if (!payload) return std::unexpected(std::move(payload.error()));
                auto view = start_session_action(c, r.source, payload->bytes, r.close_stdin);
                // Released before the result is examined, so that a refused start gives its charge
                // back as well.
                machine.meter.release_memory(payload->charge);
                if (!view) return std::unexpected(std::move(view.error()));
                return std::move(*view);
            } else if constexpr (std::is_same_v<T, request::PollAction>) {
                auto view = poll_action(c, r.action_id, r.work_quanta, r.wait);
                if (!view) return std::unexpected(std::move(view.error()));
                return std::move(*view);
            } else if constexpr (std::is_same_v<T, request::RespondToolCall>) {
                // These views point into the request, which stays alive for the whole call. A
                // missing field stays an empty optional, which is different from an empty string.
                std::optional<std::string_view> result, error;
                if (r.result_json) result = *r.result_json;
                if (r.error) error = *r.error;
                return acknowledged(respond_tool_call(machine, r.request_id, result, error));
            } else if constexpr (std::is_same_v<T, request::AppendStdin>) {
                return append_stdin(c, r);
            } else if constexpr (std::is_same_v<T, request::CloseStdin>) {
                auto it = c.actions.find(r.action_id);
                if (it == c.actions.end()) return std::unexpected(no_action(r.action_id));
                // The check also protects the dereference below, because only an unfinished action
                // has a launch.
                if (it->second.complete()) return std::unexpected(action_complete(r.action_id));
                return acknowledged(close_stdin(machine, *it->second.launch));
            } else if constexpr (std::is_same_v<T, request::ReadActionOutput>) {
                return read_output(c, r.action_id);
            } else if constexpr (std::is_same_v<T, request::SignalProcess>) {
                auto signal = parse_signal(r.signal);
                if (!signal) return std::unexpected(std::move(signal.error()));
                return acknowledged(r.process_group ? machine.signal_process_group(r.pid, *signal)
                                                    : machine.send_signal(r.pid, *signal));
            } else if constexpr (std::is_same_v<T, request::SignalForeground>) {
                auto signal = parse_signal(r.signal);
                if (!signal) return std::unexpected(std::move(signal.error()));
                return acknowledged(machine.signal_process_group(machine.foreground_pgid, *signal));
            } else if constexpr (std::is_same_v<T, request::SetForegroundGroup>) {
                return set_foreground_group(machine, r.process_group);
            } else if constexpr (std::is_same_v<T, request::CancelAction>) {
                return cancel_action(c, r.action_id);
            } else if constexpr (std::is_same_v<T, request::DropAction>) {
                auto it = c.actions.find(r.action_id);
                if (it == c.actions.end()) return std::unexpected(no_action(r.action_id));
                // An active action owns the shell's saved descriptors, and erasing it would lose
                // them; it has to finish or be cancelled first.
                if (!it->second.complete()) return std::unexpected(fmt::format("action {} is still active", r.action_id));
                c.actions.erase(it);
                return Acknowledged{};
            } else if constexpr (std::is_same_v<T, request::SessionLifecycleA> ||
                                 std::is_same_v<T, request::SessionLifecycleB>) {
                return std::unexpected(std::string("session lifecycle operations require a HarnessManager"));
            } else if constexpr (std::is_same_v<T, request::Inspect>) {
                return inspect(c);
            } else {
                return dispatch_file_request(c, r);
            }
        },
        request);
}

}  // namespace tw
