/*
 * Runs one command word for the active shell process and answers how it continues. A builtin name
 * without a slash goes straight to the registry; other words are searched for and either started
 * as a child process, run through their registry handler in place, or treated as a script whose
 * interpreter is worked out from its first line. In-place commands pass through a fixed order:
 * record the entry, charge CPU and memory, call the handler, cut and charge the output, release
 * the memory, close the entry. Output goes into the caller's buffers, and the process state, meter
 * and invocation log are shared through the Machine.
 */
#include "shell/dispatch.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "base/sat.h"
#include "base/utf8.h"
#include "command_registry/registry.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "shell/command_io.h"
#include "shell/assign.h"
#include "shell/command_outcome.h"
#include "shell/spawn.h"
#include "shell/variables.h"

namespace tw {

namespace {

// Sorted by bytes, for a binary search.
constexpr auto kBuiltinNames = std::to_array<std::string_view>({
    ".", ":", "[", "[[", "alias", "bg", "break", "cd", "command", "continue", "declare", "dirs", "disown",
    "echo", "eval", "exec", "exit", "export", "false", "fg", "getopts", "hash", "jobs", "kill", "let",
    "local", "mapfile", "popd", "printf", "pushd", "pwd", "read", "readarray", "readonly", "return", "set",
    "shift", "shopt", "source", "test", "trap", "true", "type", "typeset", "ulimit", "umask", "unalias",
    "unset", "wait",
});
// Adding a name means raising this count and keeping byte order, or the build fails.
static_assert(kBuiltinNames.size() == 49);
static_assert(std::ranges::is_sorted(kBuiltinNames));

// Goes to the error buffer, with status 125, when a suspendable native stops before it is
// finished.
constexpr std::string_view kSuspendInNestedDispatch = "native command cannot suspend in nested dispatch\n";

// Keeps an unset PATH (nullopt) apart from an empty one. The view points into the process's
// variable, so it must not be used after PATH is changed or unset.
std::optional<std::string_view> path_variable(const ProcessState& state) {
    auto it = state.variables.find("PATH");
    if (it == state.variables.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Re-measures the active process's shell state and charges (or gives back) the change since the
// last measurement.
void recharge_shell_state(Machine& machine, Pid pid) {
    ProcessState* found = machine.states.find_mut(pid);
    if (found == nullptr) return;
    ProcessState& state = *found;
    // A state smaller than its baseline counts as zero growth. With a baseline of 1000 and 200
    // already charged, a size of 1300 gives growth 300 and charges 100 more; a later size of 1100
    // gives growth 100 and releases 200.
    const std::uint64_t growth = sat_sub(state.modeled_size(), state.state_size_baseline);
    if (growth > state.shell_state_charge) {
        // On refusal the recorded charge keeps its old value, so it still equals what was really
        // charged and the next measurement asks for the whole difference again.
        if (!machine.meter.charge_memory(growth - state.shell_state_charge)) return;
    } else {
        machine.meter.release_memory(state.shell_state_charge - growth);
    }
    state.shell_state_charge = growth;
}

// Takes over the caller's input by move; when the input is empty, request.input keeps its default.
ChildRequest child_request(std::vector<std::string> argv, Bytes& input) {
    ChildRequest request;
    request.argv = std::move(argv);
    if (!input.empty()) request.input = std::move(input);
    return request;
}

// The argv that runs a script file found by path, from the file's content; absent when its
// interpreter line is unusable.
std::optional<std::vector<std::string>> script_argv(const Machine& machine, std::string_view cwd,
                                                    std::optional<std::string_view> path_var, BytesView content,
                                                    const std::string& path, std::span<const std::string> args) {
    std::vector<std::string> argv;
    // Ends each interpreter form the same way: the script's path follows the words already in
    // argv, and the script's own arguments come last.
    const auto finish = [&]() {
        argv.push_back(path);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    // The length 4 is spelled out because the literal starts with a NUL byte, which would
    // otherwise end it at once. A WebAssembly module is started directly, with no interpreter in
    // front.
    if (content.starts_with(std::string_view("\0asm", 4))) {
        argv.push_back(path);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Without a newline, find answers npos and the whole content is the first line.
    const BytesView first_line = content.substr(0, content.find('\n'));
    // The whole line must match. With a trailing blank or an argument it falls through to the
    // general parsing below, where "tarnwick-python" is refused for not being an absolute path.
    if (first_line == "#!tarnwick-python") {
        argv.emplace_back("/usr/bin/python3.14");
        return finish();
    }
    // A file with no interpreter line, an empty one included, is run by sh.
    if (!content.starts_with("#!")) {
        argv.emplace_back("/usr/bin/sh");
        return finish();
    }
    if (!utf8_valid(first_line)) return std::nullopt;
    std::vector<std::string_view> words;
    const BytesView line = first_line.substr(2);
    std::size_t i = 0;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    // Splits the line at blanks, and each word becomes its own argument, where Linux would pass
    // everything after the interpreter as one. "#!/usr/bin/env python3 -u" gives "/usr/bin/env",
    // "python3" and "-u", followed by the script's path and arguments.
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        // Trailing blanks leave start equal to i at the end of the line; this test keeps them from
        // adding an empty word.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    // Refuses a bare "#!" as well as a relative interpreter, which would otherwise depend on the
    // current directory or PATH.
    if (words.empty() || !words[0].starts_with('/')) return std::nullopt;
    SearchResult interpreter = search_path(machine.vfs, cwd, path_var, words[0]);
    if (interpreter.kind != SearchResult::Kind::Found) return std::nullopt;
    argv.push_back(std::move(interpreter.path));
    for (std::size_t w = 1; w < words.size(); ++w) argv.emplace_back(words[w]);
    return finish();
}

// An interpreter that is itself a script with an interpreter line is followed through the chain
// (the script's own line was its first), so that the child starts the program at its end.
bool interpreter_chain(Machine& machine, std::vector<std::string>& argv) {
    // A copy, because argv is handed on by mutable reference below and a reference to its first
    // element might not outlive a change to the vector.
    std::string interpreter = argv.front();
    auto node = machine.vfs.lookup("/", interpreter, true);
    // Answers true when there is nothing to follow: argv then stays as it is, and starting the
    // child deals with the interpreter itself.
    if (!node || !(*node)->is_file()) return true;
    const Bytes* content = (*node)->data();
    if (content == nullptr || !content->starts_with("#!")) return true;
    return resolve_interpreter_chain(machine, interpreter, argv, 1).has_value();
}

// The shell's `printf -v NAME FORMAT [ARGUMENT...]`: the formatted text is assigned to NAME, or
// to an element when NAME is written with a subscript, in place of being written out.
std::int32_t printf_to_variable(Machine& machine, SyscallContext& sys, NativeHandler handler,
                                std::span<const std::string> args, CommandIo& io) {
    // The caller has already matched args[0] as "-v", so args[1] is the target and the format
    // starts at args[2].
    if (args.size() < 2) {
        io.err += "printf: -v: option requires an argument\n";
        return 2;
    }
    const std::string& target = args[1];
    // Without a bracket, npos makes base the whole target. A subscript needs at least one
    // character between the brackets: "a[1]" has size 4 and bracket 1, so it passes the limit of 1
    // + 3, while "a[]" has size 3 and is refused.
    const std::size_t bracket = target.find('[');
    const std::string_view base = std::string_view(target).substr(0, bracket);
    if (!is_shell_name(base) ||
        (bracket != std::string::npos && (target.size() < bracket + 3 || target.back() != ']'))) {
        fmt::format_to(std::back_inserter(io.err), "printf: `{}': not a valid identifier\n", target);
        return 2;
    }
    std::span<const std::string> rest = args.subspan(2);
    if (!rest.empty() && rest.front() == "--") rest = rest.subspan(1);
    if (rest.empty()) {
        io.err += "printf: usage: printf [-v var] format [arguments]\n";
        return 2;
    }
    // Tested on the base name and before formatting, so an element of a readonly array is refused
    // too and the handler does not run.
    if (machine.states.active().readonly_names.contains(std::string(base))) {
        fmt::format_to(std::back_inserter(io.err), "printf: {}: readonly variable\n", base);
        return 1;
    }
    Bytes text;
    // Only standard output is diverted into text; input and error messages still use the command's
    // own streams.
    CommandIo into{io.in, text, io.err};
    NativeInvocation invocation{sys, "printf", rest, nullptr};
    const std::int32_t status = handler(invocation, into);
    // An exhausted budget leaves the variable untouched. Any other failing status still assigns
    // the text that was produced.
    if (status == kExhaustedStatus) return status;
    // Handed over single-quoted, so that the assignment keeps the text as it is.
    std::string quoted = "'";
    // A quote in the text closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    for (char c : utf8_lossy(text)) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += '\'';
    run_assignments(machine, target, quoted);
    return status;
}

}  // namespace

// The set is built on the first call and holds views of string literals, which stay valid for the
// whole run.
bool is_builtin_name(std::string_view name) {
    // Asked for every command run: one hash in place of a binary search of string compares.
    static const std::unordered_set<std::string_view> names(kBuiltinNames.begin(), kBuiltinNames.end());
    return names.contains(name);
}

// Compares whole names, so a path such as /usr/bin/sh does not match.
bool is_shell_program_name(std::string_view name) { return name == "sh" || name == "bash" || name == "dash" || name == "zsh"; }

// Tells dispatch to start a child instead of calling a handler inside the shell's step. Of the
// programs that carry only a name, just the shells need this.
bool CommandResolution::needs_own_process() const {
    if (wasm) return true;
    if (!program) return false;
    switch (program->tag()) {
    case NativeProgram::Tag::Resumable:
    case NativeProgram::Tag::Registered: return true;
    case NativeProgram::Tag::Named: return is_shell_program_name(program->text());
    }
    return false;
}

CommandResolution resolve_command_word(const Machine& machine, std::string_view word) {
    const ProcessState& state = machine.states.active();
    CommandResolution resolution;
    resolution.search = search_path(machine.vfs, state.cwd, path_variable(state), word);
    if (resolution.search.kind != SearchResult::Kind::Found) return resolution;
    // If this lookup fails, the search still says Found but no program is set and wasm stays
    // false, so dispatch treats the word as a script path.
    auto node = machine.vfs.lookup("/", resolution.search.path, true);
    if (!node) return resolution;
    // A node with a native program is not examined for the WebAssembly magic, so program and wasm
    // are not both set.
    if (const NativeProgram* program = (*node)->program()) resolution.program = *program;
    else if (const Bytes* data = (*node)->data())
        resolution.wasm = data->size() >= 4 && std::string_view(*data).substr(0, 4) == std::string_view("\0asm", 4);
    return resolution;
}

// An outcome that is not done leaves the log entry open, because its final status is not known
// yet.
void Machine::finish_active_invocation(const CommandOutcome& outcome) {
    if (!outcome.is_done()) return;
    invocations.finish(states.active_pid(), outcome.status(), meter.cpu_used(), vfs.used());
}

// Starts the first request and keeps the others in the queue behind it. An empty argv means there
// is nothing to start and passes the given status through; a child that cannot be prepared gives
// 125.
CommandOutcome Machine::launch_command_child(ChildRequest request, std::deque<ChildRequest> rest,
                                             std::int32_t status, bool stop_on_failure) {
    if (request.argv.empty()) return CommandOutcome::done(status);
    auto child = prepare_child(request, command_launcher());
    if (!child) return CommandOutcome::done(125);
    BuiltinContinuation::ChildQueue queue;
    queue.queue = std::move(rest);
    queue.child = *child;
    queue.status = status;
    queue.stop_on_failure = stop_on_failure;
    return CommandOutcome::wait_child(BuiltinContinuation{std::move(queue)});
}

// out and err are appended to and may already hold bytes from before the call, which is why the
// accounting below works on growth and not on total size.
CommandOutcome Machine::dispatch_command(std::span<const std::string> argv, Bytes input, Bytes& out, Bytes& err) {
    if (argv.empty()) return CommandOutcome::done(0);
    const Pid pid = states.active_pid();
    const std::string& word = argv[0];
    const CommandRegistry& registry = CommandRegistry::instance();

    // 1-2. The lookup key and the resolved name.
    std::optional<CommandResolution> resolution;
    const CommandSpec* spec = nullptr;
    // A view into argv or possibly into resolution->program, so neither may change while it is in
    // use. This is why resolution is declared outside the branch that fills it.
    std::string_view name;
    // A slash bypasses the builtins: printf is looked up as a builtin, /usr/bin/printf as a file.
    if (word.find('/') == std::string::npos && is_builtin_name(word)) {
        name = word;
        spec = registry.get(word);
    } else {
        resolution = resolve_command_word(*this, word);
        // Returns before any entry is recorded here, so completes_entry stays false for this
        // child.
        if (resolution->needs_own_process()) {
            return launch_command_child(child_request(std::vector<std::string>(argv.begin(), argv.end()), input), {},
                                        0, true);
        }
        if (const std::optional<NativeProgram>& program = resolution->program) {
            name = program->name();
            spec = registry.get(program->tag() == NativeProgram::Tag::Registered ? std::string_view(program->text())
                                                                                 : name);
        }
    }

    if (spec == nullptr) {
        // 12. Path execution: the word names no registry command.
        if (!resolution) resolution = resolve_command_word(*this, word);
        const ProcessState& state = states.active();
        // Records and closes an entry in one go, so a failed lookup still appears in the log with
        // status 127.
        const auto not_found = [&]() {
            unsupported_labels.insert(word);
            invocations.record(pid, argv, CommandTrust::Unsupported, kCommandNotFoundReason, meter.cpu_used(),
                               vfs.used());
            fmt::format_to(std::back_inserter(err), "{}: command not found\n", word);
            CommandOutcome outcome = CommandOutcome::done(127);
            finish_active_invocation(outcome);
            return outcome;
        };
        const SearchResult& search = resolution->search;
        switch (search.kind) {
        case SearchResult::Kind::NotFound: return not_found();
        // The usual shell convention: 126 for a command that was found but may not be run, 127 for
        // one that was not found.
        case SearchResult::Kind::Denied: {
            invocations.record(pid, argv, CommandTrust::Real, std::nullopt, meter.cpu_used(), vfs.used());
            fmt::format_to(std::back_inserter(err), "{}: {}: permission denied\n", word, search.path);
            CommandOutcome outcome = CommandOutcome::done(126);
            finish_active_invocation(outcome);
            return outcome;
        }
        case SearchResult::Kind::Found: break;
        }
        invocations.record(pid, argv, CommandTrust::Real, std::nullopt, meter.cpu_used(), vfs.used());
        // The content is looked at in place; reading it counts as reading the whole file.
        auto node = vfs.lookup("/", search.path, true);
        const Bytes* content = node ? (*node)->data() : nullptr;
        if (content == nullptr) {
            finish_active_invocation(CommandOutcome::done(126));
            return not_found();
        }
        vfs.add_bytes_read(content->size());
        // The script sees itself as it was named ($0 of ./s.sh is ./s.sh); a name found along
        // PATH becomes the path where it was found.
        const std::string& shown = word.find('/') == std::string::npos ? search.path : word;
        auto child_argv = script_argv(*this, state.cwd, path_variable(state), *content, shown, argv.subspan(1));
        if (child_argv && !interpreter_chain(*this, *child_argv)) child_argv.reset();
        // The 126 set here stands when the interpreter line or its chain was refused.
        CommandOutcome outcome = CommandOutcome::done(126);
        if (child_argv) outcome = launch_command_child(child_request(std::move(*child_argv), input), {}, 0, true);
        if (auto* waiting = outcome.as<CommandOutcome::WaitChild>())
            std::get<BuiltinContinuation::ChildQueue>(waiting->state.state).completes_entry = true;
        else fmt::format_to(std::back_inserter(err), "{}: unsupported script interpreter\n", search.path);
        // Has no effect when a child was started, since WaitChild is not done; the entry recorded
        // above then stays open until the queue ends.
        finish_active_invocation(outcome);
        return outcome;
    }

    // 3. Record.
    const bool unsupported = spec->trust == CommandTrust::Unsupported;
    // Recorded ahead of the charges, so a command refused for lack of budget still has an entry to
    // close.
    invocations.record(pid, argv, spec->trust,
                       unsupported ? std::optional<std::string_view>(kNotImplementedReason) : std::nullopt,
                       meter.cpu_used(), vfs.used());
    if (unsupported) unsupported_labels.insert(name);

    // 4. Starting values.
    const std::uint64_t cpu_start = meter.cpu_used();
    const std::uint64_t disk_start = vfs.used();
    // Start values are taken before the call so that only the difference made by this command is
    // charged and reported.
    const std::uint64_t read_start = vfs.bytes_read();

    // 5-6. Charges before the handler runs.
    std::uint64_t cpu_charge = spec->cost;
    // Argument lengths count towards CPU but the command word does not: a cost of 10 with the
    // arguments "ab" and "cde" charges 15.
    for (std::size_t i = 1; i < argv.size(); ++i) cpu_charge = sat_add(cpu_charge, argv[i].size());
    // Saved now because the handler can consume the input through io, while the release in step 10
    // must give back exactly what was charged.
    const std::uint64_t input_length = input.size();
    const std::uint64_t memory_charge = sat_add(spec->memory, input_length);
    // CPU is asked for first, and memory is not asked for if that fails. On either refusal the
    // handler does not run.
    if (!meter.charge_cpu(cpu_charge) || !meter.charge_memory(memory_charge)) {
        CommandOutcome outcome = CommandOutcome::done(kExhaustedStatus);
        finish_active_invocation(outcome);
        return outcome;
    }

    // 7-8. The call.
    const std::size_t out_start = out.size();
    const std::size_t err_start = err.size();
    // A handler can charge output while it runs; step 9 subtracts that part so it is not paid for
    // twice.
    const std::uint64_t output_start = meter.output_used();
    sync_vfs_clock();
    CommandIo io{input, out, err};
    const std::span<const std::string> args = argv.subspan(1);
    CommandOutcome outcome = CommandOutcome::done(0);
    // Does not return early, because the memory charged above still has to be released in step 10.
    if (!spec->has_handler()) {
        fmt::format_to(std::back_inserter(err), "{}: not implemented in tarnwick\n", name);
        outcome = CommandOutcome::done(127);
    } else {
        switch (spec->kind) {
        case CommandKind::Builtin: {
            BuiltinContext context{*this, name};
            outcome = CommandOutcome::done(std::get<BuiltinHandler>(spec->handler)(context, args, io));
            break;
        }
        case CommandKind::ContinuingBuiltin: {
            BuiltinContext context{*this, name};
            // The handler writes its answer into outcome, which starts as done with status 0, so a
            // handler that leaves it alone succeeds.
            std::get<ContinuingBuiltinHandler>(spec->handler)(outcome, context, args, io);
            break;
        }
        case CommandKind::Native: {
            SyscallContext sys(*this, command_launcher());
            // An empty resolution means the word was taken as a builtin, so only the shell's own
            // printf assigns with -v; a printf named by path gets "-v" as an ordinary argument.
            if (!resolution && name == "printf" && !args.empty() && args[0] == "-v") {
                outcome = CommandOutcome::done(
                    printf_to_variable(*this, sys, std::get<NativeHandler>(spec->handler), args, io));
                break;
            }
            NativeInvocation invocation{sys, name, args, nullptr};
            outcome = CommandOutcome::done(std::get<NativeHandler>(spec->handler)(invocation, io));
            break;
        }
        case CommandKind::SuspendableNative: {
            SyscallContext sys(*this, command_launcher());
            NativeInvocation invocation{sys, name, args, nullptr};
            NativeStep step;
            std::get<SuspendableNativeHandler>(spec->handler)(step, invocation, io);
            if (step.is_finished()) {
                outcome = CommandOutcome::done(step.status);
            } else {
                // An unfinished native step cannot be carried over: BuiltinContinuation has no
                // alternative for it, so the command ends here.
                err += kSuspendInNestedDispatch;
                outcome = CommandOutcome::done(125);
            }
            break;
        }
        }
    }

    // 9. Output and I/O: what the call wrote beyond what it already paid for is cut to the
    // output budget and charged, for the streams that reach the host; the rest is CPU work.
    const std::uint64_t out_growth = out.size() > out_start ? out.size() - out_start : 0;
    const std::uint64_t err_growth = err.size() > err_start ? err.size() - err_start : 0;
    const std::uint64_t growth = sat_add(out_growth, err_growth);
    // Output bound for a pipe or a file does not count against the output budget, only as CPU
    // work.
    const std::uint64_t host_out = reaches_host(1) ? out_growth : 0;
    const std::uint64_t host_err = reaches_host(2) ? err_growth : 0;
    const std::uint64_t host_growth = sat_add(host_out, host_err);
    const std::uint64_t already_charged = sat_sub(meter.output_used(), output_start);
    const std::uint64_t pending = sat_sub(host_growth, already_charged);
    const std::uint64_t remaining = sat_sub(meter.limits().output, meter.output_used());
    if (pending > remaining) {
        // Cannot underflow, as pending is at most host_growth. With 80 bytes of output, 40 of
        // errors, nothing charged yet and 100 remaining, pending is 120 and keep is 120 - 20 =
        // 100: all 80 output bytes stay and the errors are cut to 20.
        const std::uint64_t keep = host_growth - (pending - remaining);
        const std::uint64_t out_keep = std::min(keep, host_out);
        const std::uint64_t err_keep = std::min(keep - out_keep, host_err);
        // The test matters for a stream that does not reach the host: its host_out is 0, and
        // resizing would throw away everything the command wrote to it.
        if (host_out > 0) out.resize(out_start + out_keep);
        if (host_err > 0) err.resize(err_start + err_keep);
    }
    (void)meter.charge_cpu(sat_add(sat_add(input_length, growth), sat_sub(vfs.bytes_read(), read_start)));
    // Asks for the full pending amount even after a cut, so the request goes past the limit
    // although only the bytes that fitted were kept.
    if (pending > 0) (void)meter.charge_output(pending);

    // 10. Release and record.
    meter.release_memory(memory_charge);
    // Comes after the release, so the command's temporary memory does not compete with the lasting
    // growth of variables and other shell state.
    recharge_shell_state(*this, pid);
    meter.record_command_usage(name, cpu_start, disk_start, vfs.used());

    // 11. A budget that ran out ends the command, unless it continues elsewhere.
    if (meter.stop_reason() && outcome.tag() != CommandOutcome::Tag::Yield &&
        outcome.tag() != CommandOutcome::Tag::WaitChild)
        outcome = CommandOutcome::done(kExhaustedStatus);
    // Closes the entry for a command that ended, including one turned into an exhausted result
    // just above; Block, RunProgram and RunSourced are replaced in that case too, while Yield and
    // WaitChild keep their entry open.
    finish_active_invocation(outcome);
    return outcome;
}

}  // namespace tw
