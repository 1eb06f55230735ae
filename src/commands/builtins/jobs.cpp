/*
 * Carries out job control, kill and trap on the active process's job table and traps and on the
 * machine's process records. resolve_job_spec turns the operand of fg, bg and disown into a table
 * row, while wait and kill match their operands themselves. fg and wait do not block here: they
 * hand a continuation to resume_builtin and return its outcome. When fg or disown meets a finished
 * job, reap_job takes away its row, process record and task together. trap works on copies and
 * replaces the process's traps only after every check has passed.
 */
#include "commands/builtins/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/sat.h"
#include "kernel/machine.h"
#include "shell/ast.h"
#include "shell/command_io.h"
#include "shell/command_outcome.h"
#include "shell/language.h"
#include "shell/parser.h"

namespace tw {
namespace {

constexpr std::uint64_t kTrapStateLimit = 1048576;
// Printed as it stands by kill -l and trap -l. It is plain text, not built from the Signal type,
// so a change to the signals has to be made here too.
constexpr std::string_view kSignalList = "HUP INT KILL USR1 USR2 PIPE TERM CHLD CONT STOP";

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // The digit test refuses signs and empty text. from_chars then has to use up the whole text,
    // so "12x" and values too large for 32 bits give none.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    // The test comes before the plus sign is dropped, so "+-5" is refused; dropping the sign first
    // would leave a valid "-5".
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
    // from_chars does not accept a leading plus sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void line(Bytes& buffer, std::string_view text) {
    buffer += text;
    buffer += '\n';
}

std::string_view state_text(std::uint8_t state) {
    switch (state) {
    case JobEntry::Running: return "Running";
    case JobEntry::Stopped: return "Stopped";
    default: return "Done";
    }
}

// Removes a finished job with its process record and task.
void reap_job(Machine& m, ProcessState& state, std::size_t index) {
    // The pid is copied first because the erase destroys the row. It also shifts later rows down,
    // so indices and references into the table must not be used after this call.
    const Pid pid = state.job_table[index].pid;
    state.job_table.erase(state.job_table.begin() + static_cast<std::ptrdiff_t>(index));
    (void)m.processes.reap(pid);
    m.scheduler.remove_task(pid);
}

// Gives the terminal to `group` when a live member of it belongs to the shell's session.
Result<void, std::string> check_foreground_group(Machine& m, Pid group) {
    for (const auto& [pid, record] : m.processes.records()) {
        // An exited member does not count, even while its record remains. The shell's group id
        // also serves as its session id here. When no member fits, the foreground group stays
        // unchanged.
        if (record.status != ProcessStatus::Exited && record.sid == m.shell_pgid && record.pgid == group) {
            m.foreground_pgid = group;
            return {};
        }
    }
    return std::unexpected(fmt::format("process group {} is not live in terminal session {}", group, m.shell_pgid));
}

// ---- kill ----

// A signal as kill and trap name it: "0" is the existence test (no signal).
Result<std::optional<Signal>, std::string> parse_signal_spec(std::string_view text) {
    // An empty optional is a success and means "test only"; an unknown name is the error case.
    if (text == "0") return std::optional<Signal>();
    if (std::optional<Signal> signal = signal_parse(text)) return signal;
    return std::unexpected(fmt::format("invalid signal: {}", text));
}

std::int32_t kill_list(std::span<const std::string> args, CommandIo& io) {
    // args[0] is the -l itself, so fewer than two words means no operand.
    if (args.size() < 2) {
        line(io.out, kSignalList);
        return 0;
    }
    // A number (or an exit status above 128) gives the signal's name, a name its number.
    std::int32_t status = 0;
    for (const std::string& operand : args.subspan(1)) {
        std::optional<Signal> signal;
        const std::optional<std::int32_t> number = parse_i32(operand);
        if (number) {
            std::int32_t n = *number;
            // Turns an exit status back into a signal: 137 becomes 9, while 128 and below are
            // looked up as given.
            if (n > 128) n -= 128;
            signal = signal_parse(fmt::format("{}", n));
        } else {
            signal = signal_parse(operand);
        }
        // An unknown operand sets the status to 1, but the remaining ones are still answered.
        if (!signal) {
            fmt::format_to(std::back_inserter(io.err), "kill: unknown signal {}\n", operand);
            status = 1;
            continue;
        }
        if (number) line(io.out, signal_name(*signal));
        else line(io.out, fmt::format("{}", signal_number(*signal)));
    }
    return status;
}

// Sends (or tests) one target; the error line on failure.
Result<void, std::string> kill_target(Machine& m, const std::string& target, std::optional<Signal> signal) {
    const ProcessState& state = m.states.active();
    const auto no_such = [&] { return std::unexpected(fmt::format("kill: {}: no such process or job", target)); };
    bool group = false;
    Pid pid = 0;
    // The forms are tried in order: %2 is the group of job 2, 0 the group of the active process,
    // -5 group 5, and 5 the single process 5. Zero as a number in the other forms is refused as no
    // such process.
    if (target.starts_with('%')) {
        std::optional<std::uint32_t> number = parse_u32(std::string_view(target).substr(1));
        if (!number || *number == 0) return no_such();
        auto job = std::ranges::find(state.job_table, *number, &JobEntry::job_id);
        if (job == state.job_table.end()) return no_such();
        // The pid of a job also names its process group, so the signal reaches the whole pipeline
        // and not just one process.
        group = true;
        pid = job->pid;
    } else if (target == "0") {
        group = true;
        pid = state.pgid;
    } else if (target.starts_with('-')) {
        std::optional<std::uint32_t> number = parse_u32(std::string_view(target).substr(1));
        if (!number || *number == 0) return no_such();
        group = true;
        pid = *number;
    } else {
        std::optional<std::uint32_t> number = parse_u32(target);
        if (!number || *number == 0) return no_such();
        pid = *number;
    }
    // Signal 0 sends nothing. A single process counts as existing only while it has not exited,
    // though its record may still be there.
    if (!signal) {
        bool exists = false;
        if (group) {
            exists = !m.processes.group_members(pid).empty();
        } else {
            const ProcessRecord* record = m.processes.find(pid);
            exists = record != nullptr && record->status != ProcessStatus::Exited;
        }
        if (!exists) return std::unexpected(fmt::format("kill: {}: no such process", target));
        return {};
    }
    auto sent = group ? m.signal_process_group(pid, *signal) : m.send_signal(pid, *signal);
    if (!sent) return std::unexpected(fmt::format("kill: {}: {}", target, sent.error()));
    return {};
}

// ---- trap ----

enum class TrapSlot : std::uint8_t { Exit, Err, Signal };

// `all` is set when no names are given and matters for printing. When traps are set at least one
// name is present, so builtin_trap reads the separate fields directly.
struct TrapSelection {
    bool exit = false;
    bool err = false;
    std::set<Signal> signals;
    bool all = false;

    bool has_exit() const { return all || exit; }
    bool has_err() const { return all || err; }
    bool has(Signal s) const { return all || signals.contains(s); }
};

Result<TrapSelection, std::string> parse_trap_signals(std::span<const std::string> names) {
    TrapSelection selection;
    if (names.empty()) selection.all = true;
    for (const std::string& name : names) {
        // The upper-case copy serves EXIT and ERR, which are accepted in any case; signal_parse
        // gets the name as typed.
        std::string upper = name;
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (name == "0" || upper == "EXIT") {
            selection.exit = true;
        } else if (upper == "ERR") {
            selection.err = true;
        } else if (std::optional<Signal> signal = signal_parse(name)) {
            selection.signals.insert(*signal);
        } else {
            return std::unexpected(fmt::format("invalid signal: {}", name));
        }
    }
    return selection;
}

// Escapes the text for the single quotes that trap_print puts around it: it's becomes it'\''s. An
// ignored signal gives an empty text and prints as '', which is also how ignoring is requested.
std::string quote_action(const Trap& trap) {
    std::string out;
    if (trap.is_ignore()) return out;
    for (char ch : trap.text) {
        if (ch == '\'') out += "'\\''";
        else out += ch;
    }
    return out;
}

void trap_print(const ProcessState& state, const TrapSelection& selection, Bytes& out) {
    if (selection.has_exit() && state.exit_trap)
        fmt::format_to(std::back_inserter(out), "trap -- '{}' EXIT\n", quote_action(*state.exit_trap));
    if (selection.has_err() && state.err_trap)
        fmt::format_to(std::back_inserter(out), "trap -- '{}' ERR\n", quote_action(*state.err_trap));
    for (const auto& [signal, trap] : state.signal_traps)
        if (selection.has(signal))
            fmt::format_to(std::back_inserter(out), "trap -- '{}' SIG{}\n", quote_action(trap), signal_name(signal));
}

// An estimate of the memory a trap holds: its text, its parsed command and 32 bytes. A text of 100
// bytes with an action_size of 300 counts as 432. Without a parsed command, the text length is
// counted twice.
std::uint64_t trap_size(const Trap& trap) {
    if (trap.is_ignore()) return 16;
    std::uint64_t command = trap.action_size;
    if (!trap.action) command = trap.text.size();
    return sat_add(sat_add(trap.text.size(), command), 32);
}

std::uint64_t traps_size(const std::map<Signal, Trap>& signals, const std::optional<Trap>& exit_trap,
                         const std::optional<Trap>& err_trap) {
    std::uint64_t total = 0;
    // The sums saturate, so a huge total stays above the limit and cannot wrap around to a small
    // one.
    for (const auto& entry : signals) total = sat_add(total, trap_size(entry.second));
    if (exit_trap) total = sat_add(total, trap_size(*exit_trap));
    if (err_trap) total = sat_add(total, trap_size(*err_trap));
    return total;
}

// A job spec operand read as a number, with or without %.
std::optional<std::uint32_t> job_number(std::string_view operand) {
    if (operand.starts_with('%')) operand.remove_prefix(1);
    return parse_u32(operand);
}

}  // namespace

Result<std::size_t, std::string> resolve_job_spec(const ProcessState& state, std::string_view command,
                                                  std::span<const std::string> operands) {
    if (operands.size() > 1) return std::unexpected(fmt::format("usage: {} [%JOB]", command));
    const auto& table = state.job_table;
    // Without an operand, or with %+ or %%, the current job is the last row of the table.
    if (operands.empty() || operands[0] == "%+" || operands[0] == "%%") {
        if (table.empty()) return std::unexpected(std::string("no such job"));
        return table.size() - 1;
    }
    std::optional<std::uint32_t> number = job_number(operands[0]);
    if (!number) return std::unexpected(fmt::format("{}: invalid job", operands[0]));
    // The number is compared with both the job id and the pid, with or without a % sign, and the
    // first row that matches either wins.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].job_id == *number || table[i].pid == *number) return i;
    return std::unexpected(std::string("no such job"));
}

std::int32_t builtin_jobs(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    const bool pids = args.size() == 1 && args[0] == "-p";
    if (!args.empty() && !pids) {
        io.err += "jobs: only -p is supported\n";
        return 2;
    }
    // Only reads the table: finished jobs are listed as Done and are not reaped here.
    for (const JobEntry& job : context.machine.states.active().job_table) {
        if (pids) fmt::format_to(std::back_inserter(io.out), "{}\n", job.pid);
        else fmt::format_to(std::back_inserter(io.out), "[{}] {} {}\n", job.job_id, state_text(job.state), job.command);
    }
    return 0;
}

void builtin_fg(CommandOutcome& outcome, BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    Machine& m = context.machine;
    ProcessState& state = m.states.active_mut();
    auto index = resolve_job_spec(state, "fg", args);
    if (!index) {
        fmt::format_to(std::back_inserter(io.err), "fg: {}\n", index.error());
        outcome = CommandOutcome::done(1);
        return;
    }
    // A copy, because reap_job erases the row and the exit status and pid are still needed after
    // the lookup.
    const JobEntry job = state.job_table[*index];
    // A finished job has nothing to wait for: its stored exit status becomes the status of fg, and
    // the job is gone from the table.
    if (job.state == JobEntry::Done) {
        reap_job(m, state, *index);
        outcome = CommandOutcome::done(static_cast<std::int32_t>(job.exit_status));
        return;
    }
    // On success this has already given the terminal to the job, so a later failure has to undo
    // it; on failure nothing was changed.
    if (auto taken = check_foreground_group(m, job.pid); !taken) {
        fmt::format_to(std::back_inserter(io.err), "fg: {}\n", taken.error());
        outcome = CommandOutcome::done(1);
        return;
    }
    if (job.state == JobEntry::Stopped) {
        if (auto sent = m.signal_process_group(job.pid, Signal::CONT); !sent) {
            // The job could not be continued, so the terminal goes back to the shell's group.
            // Otherwise a stopped job would keep the foreground.
            m.foreground_pgid = m.shell_pgid;
            fmt::format_to(std::back_inserter(io.err), "fg: {}\n", sent.error());
            outcome = CommandOutcome::done(1);
            return;
        }
    }
    outcome = m.resume_builtin(BuiltinContinuation{BuiltinContinuation::Foreground{job.pid}});
}

std::int32_t builtin_bg(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    Machine& m = context.machine;
    const ProcessState& state = m.states.active();
    auto index = resolve_job_spec(state, "bg", args);
    if (!index) {
        fmt::format_to(std::back_inserter(io.err), "bg: {}\n", index.error());
        return 1;
    }
    const JobEntry job = state.job_table[*index];
    if (job.state == JobEntry::Done) {
        io.err += "bg: job has terminated\n";
        return 1;
    }
    // CONT is sent to a running job as well, so bg on one just prints its line. Unlike fg, the
    // foreground group is left alone.
    if (auto sent = m.signal_process_group(job.pid, Signal::CONT); !sent) {
        fmt::format_to(std::back_inserter(io.err), "bg: {}\n", sent.error());
        return 1;
    }
    fmt::format_to(std::back_inserter(io.out), "[{}] {} &\n", job.job_id, job.command);
    return 0;
}

void builtin_wait(CommandOutcome& outcome, BuiltinContext& context, std::span<const std::string> args,
                  CommandIo& io) {
    Machine& m = context.machine;
    const ProcessState& state = m.states.active();
    BuiltinContinuation::Wait wait;
    // Tells the continuation whether the pids were named by the user or gathered from the whole
    // table; the list itself cannot show this.
    wait.operands_given = !args.empty();
    if (args.empty()) {
        for (const JobEntry& job : state.job_table) wait.pids.push_back(job.pid);
    }
    for (const std::string& operand : args) {
        const bool by_job = operand.starts_with('%');
        std::optional<std::uint32_t> number = job_number(operand);
        // All operands are resolved before any waiting starts, so one bad operand ends the command
        // with 127 even when the ones before it were valid.
        if (!number) {
            fmt::format_to(std::back_inserter(io.err), "wait: {}: invalid job id\n", operand);
            outcome = CommandOutcome::done(127);
            return;
        }
        // Unlike resolve_job_spec, the sign decides here: %3 is job 3 only, and 3 is the process
        // with pid 3 only.
        auto job = std::ranges::find_if(state.job_table, [&](const JobEntry& entry) {
            return by_job ? entry.job_id == *number : entry.pid == *number;
        });
        if (job == state.job_table.end()) {
            fmt::format_to(std::back_inserter(io.err), "wait: {}: no such job\n", operand);
            outcome = CommandOutcome::done(127);
            return;
        }
        wait.pids.push_back(job->pid);
    }
    outcome = m.resume_builtin(BuiltinContinuation{std::move(wait)});
}

std::int32_t builtin_disown(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    Machine& m = context.machine;
    ProcessState& state = m.states.active_mut();
    // A finished job is reaped as it leaves the table: nothing could wait for it any more, and
    // its process record would stay behind. A job still running is marked to be reaped when it
    // ends, for the same reason.
    const auto forget = [&](std::size_t index) {
        if (state.job_table[index].state == JobEntry::Done) {
            reap_job(m, state, index);
            return;
        }
        // The record has to be looked up before the erase, since the pid is read from the row.
        if (ProcessRecord* record = m.processes.find_mut(state.job_table[index].pid)) record->reap_on_exit = true;
        state.job_table.erase(state.job_table.begin() + static_cast<std::ptrdiff_t>(index));
    };
    // Works from the last row down, so each erase moves no other row.
    if (args.size() == 1 && args[0] == "-a") {
        while (!state.job_table.empty()) forget(state.job_table.size() - 1);
        return 0;
    }
    auto index = resolve_job_spec(state, "disown", args);
    if (!index) {
        fmt::format_to(std::back_inserter(io.err), "disown: {}\n", index.error());
        return 1;
    }
    forget(*index);
    return 0;
}

std::int32_t builtin_kill(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    if (!args.empty() && args[0] == "-l") return kill_list(args, io);
    // TERM is the default. An empty value, set by -0 or -s 0, asks for the existence test instead.
    std::optional<Signal> signal = Signal::TERM;
    std::vector<std::string> targets;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        std::optional<std::string> spec;
        if (!options_done && word == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && (word == "-s" || word == "--signal")) {
            if (i + 1 >= args.size()) {
                io.err += "kill: -s requires a signal\n";
                return 2;
            }
            // Taken even after a target, and a later signal replaces an earlier one; the last one
            // is used for all targets.
            spec = args[++i];
        } else if (!options_done && targets.empty() && word.size() >= 2 && word[0] == '-') {
            // A word with a dash is a signal only before the first target and before --. In kill
            // -9 -- -5 the -9 is the signal and -5 is process group 5.
            spec = word.substr(1);
        } else {
            targets.push_back(word);
            continue;
        }
        auto parsed = parse_signal_spec(*spec);
        if (!parsed) {
            fmt::format_to(std::back_inserter(io.err), "kill: {}\n", parsed.error());
            return 2;
        }
        signal = *parsed;
    }
    if (targets.empty()) {
        io.err += "kill: usage: kill [-s SIGNAL] PID|%JOB ...\n";
        return 2;
    }
    std::int32_t status = 0;
    // Each target is tried even after a failure; one failure is enough for status 1.
    for (const std::string& target : targets) {
        if (auto r = kill_target(context.machine, target, signal); !r) {
            line(io.err, r.error());
            status = 1;
        }
    }
    return status;
}

std::int32_t builtin_trap(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    ProcessState& state = context.machine.states.active_mut();
    if (args.empty()) {
        trap_print(state, TrapSelection{.all = true}, io.out);
        return 0;
    }
    if (args[0] == "-l") {
        if (args.size() > 1) {
            io.err += "trap: -l does not accept operands\n";
            return 2;
        }
        line(io.out, kSignalList);
        return 0;
    }
    if (args[0] == "-p") {
        auto selection = parse_trap_signals(args.subspan(1));
        if (!selection) {
            fmt::format_to(std::back_inserter(io.err), "trap: {}\n", selection.error());
            return 2;
        }
        trap_print(state, *selection, io.out);
        return 0;
    }
    std::span<const std::string> rest = args;
    if (rest[0] == "--") rest = rest.subspan(1);
    if (rest.empty()) {
        io.err += "trap: missing action\n";
        return 2;
    }
    // A single word is not taken as a signal to reset: both an action and at least one signal are
    // required.
    if (rest.size() == 1) {
        io.err += "trap: missing signal operand\n";
        return 2;
    }
    const std::string& action = rest[0];
    auto selection = parse_trap_signals(rest.subspan(1));
    if (!selection) {
        fmt::format_to(std::back_inserter(io.err), "trap: {}\n", selection.error());
        return 2;
    }
    // These refusals depend on the signal alone, so they also apply to the actions "-" and "".
    // They come before any state is touched, so valid signals named in the same call are not
    // changed either.
    if (selection->signals.contains(Signal::KILL)) {
        io.err += "trap: SIGKILL cannot be caught or ignored\n";
        return 1;
    }
    if (selection->signals.contains(Signal::STOP)) {
        io.err += "trap: SIGSTOP cannot be caught or ignored\n";
        return 1;
    }
    if (selection->signals.contains(Signal::CONT)) {
        io.err += "trap: SIGCONT handlers are not supported\n";
        return 2;
    }

    std::optional<Trap> trap;  // none: remove
    if (action == "-") {
        trap.reset();
    } else if (action.empty()) {
        trap = Trap::ignore();
    } else {
        // The handler is parsed now, not when the signal arrives. A syntax error is thus reported
        // by trap itself, and the earlier handlers stay in place.
        auto parsed = shell_parse(action);
        if (!parsed) {
            fmt::format_to(std::back_inserter(io.err), "trap: invalid handler: {}\n", error_text(parsed.error()));
            return 2;
        }
        trap = shell_parsed_trap(action, std::move(*parsed));
    }

    // Changes are made on copies, because the size limit applies to the resulting set as a whole,
    // including traps from earlier calls.
    std::map<Signal, Trap> signals = state.signal_traps;
    std::optional<Trap> exit_trap = state.exit_trap;
    std::optional<Trap> err_trap = state.err_trap;
    for (Signal s : selection->signals) {
        if (trap) signals.insert_or_assign(s, *trap);
        else signals.erase(s);
    }
    // With the action "-" `trap` is empty, so this assignment removes the exit trap; the same
    // holds for ERR below.
    if (selection->exit) exit_trap = trap;
    if (selection->err) err_trap = trap;
    // Exactly 1048576 bytes is still accepted. Beyond that the copies are dropped and the process
    // keeps its old traps.
    if (traps_size(signals, exit_trap, err_trap) > kTrapStateLimit) {
        io.err += "trap: signal handler state exceeds the 1 MiB limit\n";
        return 2;
    }
    state.signal_traps = std::move(signals);
    state.exit_trap = std::move(exit_trap);
    state.err_trap = std::move(err_trap);
    // Set for a command and for an ignored ERR alike; removing the ERR trap leaves the flag as it
    // was.
    if (selection->err && trap) state.err_trap_enabled = true;
    return 0;
}

}  // namespace tw
