/*
 * Turns a python command line into an immediate answer or a prepared run of a program, and drives
 * that run one slice at a time. python_command picks the program text, compiles it into a fresh
 * interpreter and fills a PythonRun; step_python_run then advances it until it exits. Two drivers
 * use this: run_python_sync loops to the end with its input given up front, while PythonProcess
 * gathers input, steps and writes output as a process that may block. Both collect what the run
 * printed from its own buffers after a step. Memory is charged to the machine's meter, so a run
 * must be given back through release_interpreter exactly once, at its exit or when it is dropped
 * early.
 */
#include "python/mod/python_command.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.h"
#include "base/sat.h"
#include "base/utf8.h"
#include "kernel/machine.h"
#include "kernel/subprocess_table.h"
#include "kernel/syscalls.h"
#include "kernel/vfs.h"
#include "kernel/vfs_path.h"
#include "python/heap/heap.h"
#include "python/mod/python_repl.h"
#include "python/mod/python_run.h"
#include "python/mod/test_runners.h"
#include "python/stdlib/stored_modules.h"
#include "python/vm/compile.h"
#include "python/vm/exec_state.h"
#include "python/vm/run_main.h"
#include "python/vm/runtime_context.h"
#include "shell/command_io.h"
#include "shell/command_outcome.h"
#include "shell/launch.h"
#include "shell/variables.h"
#include "shell/venv.h"

namespace tw::py {

class PythonRun {
public:
    // Held by pointer so that its address stays the same while the context built at the first
    // slice refers to it.
    std::unique_ptr<Interpreter> interpreter;
    CodeObjectPtr main;
    std::vector<std::string> argv;  // sys.argv
    std::string source;
    std::string stdin_bytes;  // the input of a run that does not suspend
    // The context writes here during a slice; the driver empties both through take_python_output,
    // so they hold only what was printed since the last take.
    std::string out, err;
    // The working directory at the start, compared at exit to undo a chdir by the program.
    std::string start_cwd;
    // First the directory the program's own imports come from, then site-packages.
    std::vector<std::string> sys_path;
    // What the slices of the run refer to, built at the first slice on a machine (a copy of the
    // run builds its own).
    std::optional<RuntimeContext> context;
};

// Defined here because the header only forward-declares PythonRun, and deleting it needs the
// complete type.
void PythonRunDeleter::operator()(PythonRun* run) const { delete run; }

namespace {

constexpr std::string_view kVersionLine = "Python 3.14.0\n";
// Compared with a script's whole text, so whatever writes a virtual environment's bin/python must
// produce exactly these bytes.
constexpr std::string_view kInterpreterStub = "#!tarnwick-python\n";
constexpr std::string_view kSitePackages = "/usr/lib/python3.14/site-packages";
constexpr std::string_view kStdlibDir = "/usr/lib/python3.14";
// The fixed part of the temporary charge for preparing a run; the length of the source is added to
// it.
constexpr std::uint64_t kRunMemory = 10240;
constexpr std::uint64_t kRunWork = 100;

// A path as a quoted literal: double quotes, backslash escapes for quotes, backslashes and
// control characters.
std::string quoted_path(std::string_view path) {
    std::string q = "\"";
    for (char c : path) {
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\t': q += "\\t"; break;
            case '\r': q += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    q += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    q += c;
        }
    }
    return q + "\"";
}

// A view into the active process's state: copy it before anything that may change the directory or
// the active process.
std::string_view active_cwd(Machine& machine) { return machine.states.active().cwd; }

PythonCommandResult finished(std::int32_t status) { return {status, nullptr}; }

// The paths that name the process's own standard input.
bool is_stdin_path(std::string_view path) {
    return path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// Whether argv names the program as the standard input ("-", /dev/stdin, or no operand at all),
// which the process gathers before the program starts.
bool python_program_from_stdin(std::span<const std::string> argv) {
    // These forms must match the branches of python_command that read stdin_bytes. One missing
    // here would start with its input not yet gathered and see an empty program.
    return argv.size() < 2 || argv[1] == "-" || is_stdin_path(argv[1]);
}

struct ModuleCommandRow {
    // Only a view is kept, so the text of a registered name must outlive the table; a string
    // literal does.
    std::string_view name;
    PythonModuleCommand command = nullptr;
};
constexpr std::size_t kMaxModuleCommands = 8;
// Constant-initialized, so it is ready before any registration that runs during another file's
// static initialization. A row with a null command is free.
constinit std::array<ModuleCommandRow, kMaxModuleCommands> module_commands{};

PythonModuleCommand module_command(std::string_view name) {
    for (const ModuleCommandRow& row : module_commands)
        if (row.command && row.name == name) return row.command;
    return nullptr;
}

// A dotted module name: identifiers of letters, digits and underscores, none starting with a digit.
bool is_module_name(std::string_view name) {
    // True at the beginning of each dotted part, where a digit or another dot is refused. This
    // rejects "", ".a", "a..b" and "a.", while "a1.b" passes.
    bool start = true;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (c == '.') {
            if (start) return false;
            start = true;
        } else if (letter || (digit && !start) || static_cast<unsigned char>(c) >= 0x80) {
            // Bytes from 0x80 up count as letters, so names in other scripts pass without their
            // characters being looked at.
            start = false;
        } else {
            return false;
        }
    }
    return !start;
}

// The program `python -m NAME` runs: the module's file on the search path (a package runs its
// __main__.py), else a module stored in the system. Answers (sys.argv[0], source).
std::optional<std::pair<std::string, std::string>> find_main_module(Machine& machine, std::string_view name) {
    // Checked before the name becomes a path: no slash and no empty part gets through, so after
    // the replacement below the name can only go down from the directory searched.
    if (!is_module_name(name)) return std::nullopt;
    std::string relative(name);
    std::replace(relative.begin(), relative.end(), '.', '/');
    const std::string cwd(active_cwd(machine));
    // The search path's order: the working directory, the standard library, site-packages.
    auto file_in = [&](std::string_view dir) -> std::optional<std::pair<std::string, std::string>> {
        // Within one directory a plain file wins over a package: for "a.b", a/b.py is tried before
        // a/b/__main__.py. A candidate that cannot be read is passed over like one that is
        // missing.
        for (const std::string& file : {relative + ".py", relative + "/__main__.py"}) {
            const std::string path = path_join_normalize(dir, file);
            if (!machine.vfs.is_file_at("/", path)) continue;
            auto text = vfs_read_text_lossy(machine.vfs, "/", path);
            if (text) return std::pair{path, std::move(*text)};
        }
        return std::nullopt;
    };
    if (auto found = file_in(cwd)) return found;
    // Stored modules have their source in the program, not in the file system. The path is made up
    // for sys.argv[0]: "json.tool" would answer /usr/lib/python3.14/json/tool.py.
    for (const StoredModule& stored : stored_modules()) {
        if (stored.name != name) continue;
        const std::string file = stored.file_name == "__init__.py" ? relative + "/__init__.py" : relative + ".py";
        return std::pair{fmt::format("{}/{}", kStdlibDir, file), std::string(stored.source)};
    }
    return file_in(kSitePackages);
}

}  // namespace

void register_python_module_command(std::string_view name, PythonModuleCommand command) {
    for (ModuleCommandRow& row : module_commands) {
        // Passes over rows taken by other names, so it stops at the row with this name or at the
        // first free one. Rows are never freed, hence a name already present is met before any
        // free row and is replaced, not doubled.
        if (row.command && row.name != name) continue;
        row = {name, command};
        return;
    }
    // Reached when eight other names fill the table.
    panic("too many python -m commands");
}


// Adds up what the interpreter still holds on the memory budget and gives it back in one release.
// The interpreter itself is not emptied, so a second call for the same one would release the
// heap's share again.
void release_interpreter(Interpreter& in, Machine& machine) {
    // The heap's objects, the code table and the identifiers the program's run charged for (the
    // runtime's own names, interned as it goes, were never charged).
    std::uint64_t held = sat_add(in.heap.total_bytes(), std::exchange(in.state.charged_memory, 0));
    held = sat_add(held, in.heap.code_table.modeled_size);
    held = sat_add(held, in.heap.symbols.metered_size());
    // The instance shapes the program's attribute stores made.
    static const std::uint64_t fixed_shapes = Interpreter().heap.shapes.modeled_bytes();
    // A fresh interpreter already has shapes that are not counted against the program, so only the
    // growth is given back: 1300 bytes now against 1000 at birth releases 300. The comparison
    // keeps the unsigned subtraction from wrapping.
    const std::uint64_t shapes = in.heap.shapes.modeled_bytes();
    held = sat_add(held, shapes > fixed_shapes ? shapes - fixed_shapes : 0);
    machine.meter.release_memory(held);
}

void python_message(Machine& machine, std::string& to, std::string_view text) {
    // Read before the charge, which uses the room up. With 10 bytes left, a text of 25 is charged
    // in full but only its first 10 bytes are appended.
    const std::uint64_t room = machine.meter.output_remaining();
    machine.meter.charge_output(text.size());
    to.append(text.substr(0, std::min<std::uint64_t>(room, text.size())));
}

void python_unsupported(Machine& machine, std::string_view reason, std::string& err) {
    // The reason is also recorded on the machine as a label such as "python:option -x", apart from
    // the message the user sees.
    machine.unsupported_labels.insert(fmt::format("python:{}", reason));
    python_message(machine, err, fmt::format("python: unsupported by minimal shim: {}\n", reason));
}

namespace {

// Whether a front-end error refuses a feature the interpreter leaves out (its text says so, or
// the line opens a match statement) rather than reporting a fault of the program's text.
bool is_feature_refusal(const SyntaxError& e, std::string_view source) {
    if (e.message.find("not supported") != std::string::npos || e.message.starts_with("unsupported ")) return true;
    // The message did not settle it, so the source line is examined: indentation, a comment and
    // trailing blanks are cut off, and the rest must look like the head of a match statement.
    std::optional<std::string_view> line = source_line(source, e.span.line);
    if (!line) return false;
    std::string_view t = *line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (const std::size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    // The length test comes first so that t[5] exists. "match x:  # note" is trimmed to "match x:"
    // and counts; "matches:" fails on its sixth character and "match = 1" on its ending.
    return t.size() > 6 && t.starts_with("match") && (t[5] == ' ' || t[5] == '(' || t[5] == '[') && t.ends_with(':');
}

}  // namespace

// Leaves exactly one kind of answer: main on success, status when the budget ran out, or
// unsupported for a front-end error. A fault in the program's text sets syntax as well as
// unsupported, so callers must test syntax first.
MainCompileResult compile_main_source(std::string_view source, Interpreter& in, Machine& machine) {
    MainCompileResult result;
    auto compiled = compile_module_source(in.heap, machine.meter, source);
    // The outer result fails when the meter refuses the work; the inner one, tested next, carries
    // the front end's error.
    if (!compiled) {
        result.status = kExhaustedStatus;
        return result;
    }
    if (!*compiled) {
        const SyntaxError& e = compiled->error();
        result.unsupported =
            fmt::format("{} at line {}, column {}", e.message, e.span.line, e.span.column);
        if (!is_feature_refusal(e, source)) result.syntax = e;
        return result;
    }
    result.main = **compiled;
    return result;
}

PythonCommandResult python_command(Machine& machine, std::span<const std::string> argv, std::string stdin_bytes,
                                   std::string& out, std::string& err) {
    // A virtual environment's bin/python is the interpreter itself: run through its #! line, it
    // arrives as the script and stands for nothing further.
    if (argv.size() > 1 && !argv[1].starts_with('-')) {
        // A failed read is ignored here; if the path really is the script, the read further down
        // reports the error.
        auto stub = vfs_read_text_lossy(machine.vfs, active_cwd(machine), argv[1]);
        if (stub && *stub == kInterpreterStub) {
            // Drops the stub's path and starts over: "python env/bin/python a.py 1" is handled as
            // "python a.py 1".
            std::vector<std::string> rest{argv[0]};
            rest.insert(rest.end(), argv.begin() + 2, argv.end());
            return python_command(machine, rest, std::move(stdin_bytes), out, err);
        }
    }
    std::string source;
    std::vector<std::string> program_argv;
    bool path_from_cwd = false;
    std::optional<std::string> main_package;  // set for -m
    const std::string_view first = argv.size() > 1 ? std::string_view(argv[1]) : std::string_view();
    if (argv.size() > 1 && (first == "--version" || first == "-V")) {
        python_message(machine, out, kVersionLine);
        return finished(0);
    }
    if (argv.size() > 1 && first == "-m") {
        if (argv.size() < 3) return finished(1);
        if (argv[2] == "venv") {
            // Options before the directory are skipped, not interpreted.
            auto dir = std::find_if(argv.begin() + 3, argv.end(), [](const std::string& a) { return !a.starts_with('-'); });
            if (dir == argv.end()) return finished(1);
            if (!create_venv_layout(machine, *dir, false)) {
                python_message(machine, err, "python: venv: No space left on device\n");
                return finished(1);
            }
            return finished(0);
        }
        // venv and unittest are handled before the registered commands, so registering either name
        // has no effect here.
        if (argv[2] == "unittest") return finished(unittest_command(machine, std::span(argv).subspan(3), out, err));
        if (PythonModuleCommand command = module_command(argv[2]))
            return finished(command(machine, std::span(argv).subspan(3), out, err));
        auto module = find_main_module(machine, argv[2]);
        if (!module) {
            python_unsupported(machine, fmt::format("module {}", argv[2]), err);
            return finished(2);
        }
        // The module runs as __main__ with the working directory first on the search path, in
        // its package: the named package itself when its __main__.py was found.
        std::string relative(argv[2]);
        std::replace(relative.begin(), relative.end(), '.', '/');
        const std::size_t dot = argv[2].rfind('.');
        // For "a.b" the package is "a.b" when a/b/__main__.py was found and "a" when a/b.py was. A
        // name without a dot found as a plain file gives an empty string, which still differs from
        // the unset value of runs without -m.
        if (module->first.ends_with("/" + relative + "/__main__.py")) main_package = argv[2];
        else main_package = dot == std::string::npos ? std::string() : argv[2].substr(0, dot);
        source = std::move(module->second);
        program_argv.push_back(std::move(module->first));
        program_argv.insert(program_argv.end(), argv.begin() + 3, argv.end());
        path_from_cwd = true;
    } else if (argv.size() > 1 && first == "-c") {
        if (argv.size() < 3) {
            python_message(machine, err, "python: argument expected for the -c option\n");
            return finished(2);
        }
        source = argv[2];
        program_argv.push_back("-c");
        program_argv.insert(program_argv.end(), argv.begin() + 3, argv.end());
    } else if (argv.size() > 1 && first == "-") {
        source = utf8_lossy(stdin_bytes);
        program_argv.push_back("-");
        program_argv.insert(program_argv.end(), argv.begin() + 2, argv.end());
    } else if (argv.size() > 1 && is_stdin_path(first)) {
        source = utf8_lossy(stdin_bytes);
        // Only the command name is dropped, so the program sees the path it was given, such as
        // /dev/stdin, as sys.argv[0].
        program_argv.assign(argv.begin() + 1, argv.end());
    } else if (argv.size() > 1 && first.starts_with('-')) {
        // Must stay after the branches for -m, -c and "-", which also begin with a dash.
        python_unsupported(machine, fmt::format("option {}", first), err);
        return finished(2);
    } else if (argv.size() > 1) {
        auto text = vfs_read_text_lossy(machine.vfs, active_cwd(machine), first);
        if (!text) {
            python_message(machine, err,
                           fmt::format("python: can't open file {}: {}\n", quoted_path(first), error_text(text.error())));
            return finished(2);
        }
        source = std::move(*text);
        program_argv.assign(argv.begin() + 1, argv.end());
    } else if (stdin_bytes.empty()) {
        // No operand and no input means an interactive session: the machine is switched to the
        // prompt and this command ends at once with the banner.
        if (!enter_python_repl(machine)) return finished(kExhaustedStatus);
        python_message(machine, out, kReplBanner);
        return finished(0);
    } else {
        source = utf8_lossy(stdin_bytes);
        // The empty name stands for a program read from standard input and keeps program_argv
        // non-empty, which the front() below relies on.
        program_argv.push_back("");
    }

    // Preparing the run.
    ResourceMeter& meter = machine.meter;
    // Covers the preparation only. It is returned right after compiling, whatever the outcome;
    // what the interpreter itself has charged by then stays until release_interpreter.
    const std::uint64_t held = sat_add(source.size(), kRunMemory);
    if (!meter.charge_memory(held)) return finished(kExhaustedStatus);
    if (!meter.charge_cpu(sat_add(source.size(), kRunWork))) {
        // The memory was already granted, so a refused CPU charge has to give it back.
        meter.release_memory(held);
        return finished(kExhaustedStatus);
    }
    PythonRunPtr run(new PythonRun);
    run->interpreter = std::make_unique<Interpreter>();
    MainCompileResult compiled = compile_main_source(source, *run->interpreter, machine);
    meter.release_memory(held);
    if (!compiled.main) {
        // Even a failed compile may have charged for objects and names, and no run will exist to
        // release them later.
        release_interpreter(*run->interpreter, machine);
        if (compiled.syntax) {
            // A syntax error is the program's: shown as the interpreter shows one, status 1.
            const SyntaxError& e = *compiled.syntax;
            python_message(machine, err,
                           syntax_error_report(program_display_name(program_argv), e.span.line, e.span.column,
                                               source_line(source, e.span.line), e.message));
            return finished(1);
        }
        if (compiled.unsupported) {
            python_unsupported(machine, *compiled.unsupported, err);
            return finished(2);
        }
        return finished(compiled.status);
    }
    const std::string cwd(active_cwd(machine));
    const std::string& arg0 = program_argv.front();
    if (path_from_cwd || arg0 == "-c" || arg0 == "-" || arg0.empty()) {
        // Programs without a file of their own, and modules run with -m, import from the working
        // directory first.
        run->sys_path.push_back(cwd);
    } else {
        const std::size_t slash = arg0.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : arg0.substr(0, slash);
        // An empty directory part means two things: for "/a.py" it is the root, set here; for
        // "a.py" there is no slash and it stays empty, leaving the working directory. "sub/a.py"
        // started in /w gives /w/sub.
        if (slash != std::string::npos && dir.empty()) dir.assign(1, '/');
        run->sys_path.push_back(path_join_normalize(cwd, dir));
    }
    run->sys_path.emplace_back(kSitePackages);
    run->interpreter->initial_search_path = run->sys_path;
    run->interpreter->main_package = std::move(main_package);
    run->main = std::move(*compiled.main);
    run->argv = std::move(program_argv);
    run->source = std::move(source);
    run->stdin_bytes = std::move(stdin_bytes);
    run->start_cwd = cwd;
    return {std::nullopt, std::move(run)};
}

namespace {

// One slice of the run: null while the program goes on (most slices), else how the slice ended.
[[gnu::always_inline]] inline std::optional<MainModuleStep> python_slice(PythonRun& run, Machine& machine,
                                                                         bool may_suspend) {
    // The context refers to one machine and one way of reading input, so it is rebuilt at the
    // first slice, when the run is stepped on another machine, and when the caller changes
    // may_suspend.
    if (!run.context || &run.context->machine != &machine || run.context->dispatched != may_suspend) [[unlikely]]
        run.context.emplace(main_module_context(*run.interpreter, machine, run.argv, run.stdin_bytes,
                                                MainModuleMode{.echo = false, .dispatched = may_suspend}, run.out,
                                                run.err));
    return run_main_step(*run.context, run.main);
}

// What a slice that did not leave the program running means to the caller.
PythonStep python_step_of(PythonRun& run, Machine& machine, const MainModuleStep& step) {
    Interpreter& in = *run.interpreter;
    PythonStep answer;
    switch (step.kind) {
        case MainModuleStep::Kind::NotFinished: return answer;
        case MainModuleStep::Kind::Blocked:
            answer.kind = PythonStep::Kind::Blocked;
            answer.wait = *step.wait;
            return answer;
        case MainModuleStep::Kind::Finished: break;
    }
    // A program's chdir does not outlive it.
    ProcessState& state = machine.states.active_mut();
    if (state.cwd != run.start_cwd) set_variable(state, "PWD", run.start_cwd);
    answer.kind = PythonStep::Kind::Exited;
    switch (step.exit.kind) {
        case MainModuleExit::Kind::Success: answer.status = 0; break;
        case MainModuleExit::Kind::Status: answer.status = step.exit.status; break;
        case MainModuleExit::Kind::Message:
            // Writes to the run's own buffer, so a driver must take the output once more after
            // this call or lose the message.
            python_unsupported(machine, step.exit.message, run.err);
            answer.status = 2;
            break;
    }
    release_interpreter(in, machine);
    return answer;
}

}  // namespace

PythonStep step_python_run(PythonRun& run, Machine& machine, bool may_suspend) {
    std::optional<MainModuleStep> ended = python_slice(run, machine, may_suspend);
    if (!ended) [[likely]]
        return PythonStep{};
    return python_step_of(run, machine, *ended);
}

void take_python_output(PythonRun& run, std::string& out, std::string& err) {
    // Most slices print nothing; an empty destination takes the buffer as it is.
    for (auto [from, to] : {std::pair{&run.out, &out}, std::pair{&run.err, &err}}) {
        if (from->empty()) continue;
        // Swapping avoids a copy and hands the destination's empty buffer back to the run for its
        // next slice.
        if (to->empty()) to->swap(*from);
        else to->append(*from);
        from->clear();
    }
}

PythonRunPtr clone_python_run(const PythonRun& run) {
    PythonRunPtr copy(new PythonRun);
    // The context is left out of the copy on purpose: it refers to the original's interpreter and
    // buffers, and the copy builds its own at its first slice.
    copy->interpreter = std::make_unique<Interpreter>(*run.interpreter);
    copy->main = run.main;
    copy->argv = run.argv;
    copy->source = run.source;
    copy->stdin_bytes = run.stdin_bytes;
    copy->out = run.out;
    copy->err = run.err;
    copy->start_cwd = run.start_cwd;
    copy->sys_path = run.sys_path;
    return copy;
}

void release_python_run(PythonRunPtr run, Machine& machine) {
    if (run && run->interpreter) release_interpreter(*run->interpreter, machine);
}

std::int32_t run_python_sync(Machine& machine, std::span<const std::string> argv, std::string& out, std::string& err,
                             std::string input) {
    // The run borrows the active process: the children it starts from Python are its own and go
    // with it, while those the process had started before stay.
    const Pid owner = machine.states.active_pid();
    // Must be taken before python_command, so that children started by the program are not
    // mistaken for earlier ones and kept.
    const std::vector<Pid> earlier = subprocesses_of(machine, owner);
    PythonCommandResult r = python_command(machine, argv, std::move(input), out, err);
    std::int32_t status = 0;
    if (r.finished) {
        status = *r.finished;
    } else {
        for (;;) {
            // Without suspension the program reads the stored stdin_bytes, so a step can only
            // yield or exit.
            PythonStep step = step_python_run(*r.run, machine, false);
            if (step.kind == PythonStep::Kind::Yield) continue;
            if (step.kind == PythonStep::Kind::Blocked)
                panic("internal error: entered unreachable code: synchronous Python cannot suspend");
            // Output gathers in the run over all slices and is taken once here, after the last
            // step has added any closing message.
            take_python_output(*r.run, out, err);
            status = step.status;
            break;
        }
    }
    forget_subprocesses_of(machine, owner, earlier);
    return status;
}

// ---- the process program ----

namespace {

class PythonProcess final : public ProgramImpl {
public:
    explicit PythonProcess(std::vector<std::string> argv) : argv_(std::move(argv)) {
        // When the program comes from a file or from -c, input is left in the descriptor for the
        // program to read itself.
        collect_input_ = python_program_from_stdin(argv_);
    }
    PythonProcess(const PythonProcess& other)
        : argv_(other.argv_),
          collect_input_(other.collect_input_),
          input_(other.input_),
          input_charged_(other.input_charged_),
          run_(other.run_ ? clone_python_run(*other.run_) : nullptr),
          out_(other.out_),
          err_(other.err_),
          status_(other.status_),
          started_(other.started_) {}

    std::unique_ptr<ProgramImpl> clone() const override { return std::make_unique<PythonProcess>(*this); }

    // Also used by finish_now. The charge is zeroed and run_ is left null by the move, so calling
    // it twice releases nothing twice.
    void cancel_wait(Machine& machine) override {
        machine.meter.release_memory(std::exchange(input_charged_, 0));
        release_python_run(std::move(run_), machine);
    }

    // One call does a bounded piece of work: write pending output, read one chunk of program text,
    // or run one slice. The order of the checks makes it resumable, since each call finds its
    // place again from the members alone.
    ProgramStep step(Machine& machine) override {
        // Output of the previous step first: a full pipe blocks the program before it goes on.
        if (has_output())
            if (auto s = drain(machine)) return *s;
        // Reached with nothing left to write, so a status kept back by a blocked write can now be
        // reported.
        if (status_) return ProgramStep::finished(*status_);
        if (collect_input_) {
            auto read = machine.read_descriptor(kProgramChunk);
            if (!read) {
                machine.meter.release_memory(std::exchange(input_charged_, 0));
                return ProgramStep::finished(1);
            }
            if (read->blocked()) return ProgramStep::blocked(std::move(*read->wait));
            if (!read->data.empty()) {
                if (!machine.meter.charge_memory(read->data.size()) || !machine.meter.charge_cpu(read->data.size())) {
                    machine.meter.release_memory(std::exchange(input_charged_, 0));
                    return ProgramStep::finished(kExhaustedStatus);
                }
                input_charged_ = sat_add(input_charged_, read->data.size());
                input_ += read->data;
                return ProgramStep::yield();
            }
            // An empty read that did not block is the end of the input; the whole program text is
            // now in input_.
            collect_input_ = false;
        }
        if (!started_) {
            started_ = true;
            PythonCommandResult r = python_command(machine, argv_, std::move(input_), out_, err_);
            input_.clear();
            // The charge for gathering ends here, since python_command has made its own charges
            // for the source.
            machine.meter.release_memory(std::exchange(input_charged_, 0));
            if (r.finished) return finish(machine, *r.finished);
            run_ = std::move(r.run);
        }
        std::optional<MainModuleStep> ended = python_slice(*run_, machine, true);
        // out_ and err_ were drained at the top of the step, so this normally swaps buffers
        // instead of copying.
        if (!run_->out.empty() || !run_->err.empty()) take_python_output(*run_, out_, err_);
        if (!ended) [[likely]] {
            if (has_output())
                if (auto d = drain(machine)) return *d;
            return ProgramStep::yield();
        }
        PythonStep s = python_step_of(*run_, machine, *ended);
        // python_step_of may have added a message for an unusual exit.
        if (!run_->out.empty() || !run_->err.empty()) take_python_output(*run_, out_, err_);
        switch (s.kind) {
            case PythonStep::Kind::Yield:
                if (has_output())
                    if (auto d = drain(machine)) return *d;
                return ProgramStep::yield();
            case PythonStep::Kind::Blocked:
                if (has_output())
                    if (auto d = drain(machine)) return *d;
                return ProgramStep::blocked(std::move(*s.wait));
            // A plain reset, not release_python_run: python_step_of already gave the memory back.
            case PythonStep::Kind::Exited: run_.reset(); return finish(machine, s.status);
        }
        return ProgramStep::yield();
    }

private:
    static constexpr std::uint64_t kProgramChunk = 4096;

    // Whether printed bytes wait to be written (drain empties both buffers once written).
    bool has_output() const { return !out_.empty() || !err_.empty(); }

    ProgramStep finish(Machine& machine, std::int32_t status) {
        // Set before draining: if the write blocks, a later step finishes the writing and then
        // finds the status here.
        status_ = status;
        if (auto d = drain(machine)) return *d;
        return ProgramStep::finished(status);
    }

    // Writes what the program printed. The bytes were charged to the output budget when the
    // program wrote them; the writes cost CPU only.
    std::optional<ProgramStep> drain(Machine& machine) {
        // An empty result means everything was written; otherwise the answer is the step to
        // return, either a wait or an early end. Standard output goes completely before standard
        // error, so a full pipe on the first holds back the second.
        SyscallContext sys(machine);
        for (auto [fd, buffer, written] : {std::tuple{1, &out_, &out_written_}, std::tuple{2, &err_, &err_written_}}) {
            while (*written < buffer->size()) {
                auto w = sys.write(fd, std::string_view(*buffer).substr(*written));
                if (!w) {
                    const DescriptorError* e = w.error().descriptor_error();
                    if (e != nullptr && *e == DescriptorError::BrokenPipe) return finish_now(machine, 141);
                    return finish_now(machine, 1);
                }
                if (w->blocked()) return ProgramStep::blocked(std::move(*w->wait));
                // A write that takes nothing without blocking would repeat forever, so it ends the
                // process.
                if (w->written == 0) return finish_now(machine, 1);
                *written += w->written;
                if (!machine.meter.charge_cpu(w->written)) return finish_now(machine, kExhaustedStatus);
            }
            buffer->clear();
            *written = 0;
        }
        return std::nullopt;
    }

    // Ends the process without writing the rest. Clearing the buffers lets a later step go
    // straight to the status, and cancel_wait gives back the memory of a run that is still in
    // progress.
    ProgramStep finish_now(Machine& machine, std::int32_t status) {
        out_.clear();
        err_.clear();
        out_written_ = err_written_ = 0;
        cancel_wait(machine);
        status_ = status;
        return ProgramStep::finished(status);
    }

    std::vector<std::string> argv_;
    bool collect_input_ = false;
    std::string input_;
    std::uint64_t input_charged_ = 0;
    PythonRunPtr run_;
    std::string out_, err_;
    // How much of each buffer has been accepted. With 5000 bytes to write and 4096 taken before a
    // block, the next drain goes on at offset 4096.
    std::uint64_t out_written_ = 0, err_written_ = 0;
    // Set once the exit status is known, which can be before all output is written.
    std::optional<std::int32_t> status_;
    bool started_ = false;
};

}  // namespace

ProcessContinuation python_process_program(std::vector<std::string> argv) {
    return ExtensionProgram(std::make_unique<PythonProcess>(std::move(argv)));
}

void builtin_python(CommandOutcome& outcome, BuiltinContext& context, std::span<const std::string> args,
                    CommandIo& io) {
    (void)io;
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(context.name);
    argv.insert(argv.end(), args.begin(), args.end());
    ChildRequest request;
    request.argv = argv;
    // The callback holds argv by reference, so it is valid only while this function runs; the
    // process program gets its own copy.
    auto launch = [&argv](Machine& machine, Pid pid, const std::vector<std::string>&) -> Result<void, std::string> {
        return machine.states.set_program(pid, python_process_program(argv));
    };
    auto child = context.machine.prepare_child(request, launch);
    if (!child) {
        outcome = CommandOutcome::done(125);
        return;
    }
    BuiltinContinuation::ChildQueue queue;
    queue.child = *child;
    queue.completes_entry = true;
    outcome = CommandOutcome::wait_child(BuiltinContinuation{std::move(queue)});
}

}  // namespace tw::py
