/*
 * Turns uv and uvx command lines into changes to the machine's package set and project files, or
 * into a Python or pytest run. The dispatcher picks a handler by the first argument; the handlers
 * parse their arguments first, then record package names through the pip routines and write
 * pyproject.toml or the .venv layout as needed. The text written by add and init is what sync
 * later reads back, by a line scan rather than a full TOML parse. Statuses set here are 0 for
 * success, 1 for a failed operation and 2 for refused arguments, though add and pip install answer
 * 1 for those too; a launched tool answers its own status.
 */
#include "commands/python_tools/uv.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "commands/python_tools/pip.h"
#include "commands/python_tools/python_launch.h"
#include "commands/python_tools/spec_text.h"
#include "commands/util/io.h"
#include "kernel/machine.h"
#include "kernel/vfs_path.h"
#include "shell/command_io.h"
#include "shell/launch.h"
#include "shell/venv.h"

namespace tw {
namespace {

// Holds a single table and ends with a newline, so a line that uv_init appends still belongs to
// [project].
constexpr std::string_view kProjectTemplate = "[project]\nname = \"app\"\nversion = \"0.1.0\"\ndependencies = []\n";
// uv_add inserts right after this bracket and looks for exactly this spelling, which the template
// contains.
constexpr std::string_view kDependencyListStart = "dependencies = [";
constexpr std::string_view kVenvDir = ".venv";

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Records the label "uv:LABEL" and writes "uv: MESSAGE".
void uv_report(Machine& m, Bytes& err, std::string_view label, std::string_view message) {
    // The label goes into a set, so repeating the same refusal adds no second entry.
    m.unsupported_labels.insert(fmt::format("uv:{}", label));
    push_message(err, "uv", message);
}

// Quoting is not restored: the two arguments "a b" and "c" give "a b c".
std::string joined(std::span<const std::string> args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ' ';
        text += args[i];
    }
    return text;
}

// Keeps its own copy of the directory, so file names resolve against the same place for the whole
// command.
struct Project {
    std::string cwd;
    std::string path(std::string_view name) const { return path_join_normalize(cwd, name); }
};

Project project_of(Machine& m) {
    return {m.states.active().cwd};
}

// `uv add`: the specifiers go into pyproject.toml, each unless the dependency list already names
// that package.
std::int32_t uv_add(Machine& m, std::span<const std::string> args, Bytes& err) {
    // A refusal returns before this function records a package or touches pyproject.toml.
    auto request = parse_pip_install_args(m, args, true);
    if (!request) {
        uv_report(m, err, request.error(), request.error());
        return 1;
    }
    record_installed_packages(m, request->names);
    // Only operands have specs; names that come from requirements files alone are recorded without
    // editing the project file.
    if (!request->specs.empty()) {
        const Project project = project_of(m);
        const std::string file = project.path("pyproject.toml");
        // Text that cannot be read counts as empty, so the first add in a directory starts from
        // the template.
        std::string text = vfs_read_text_lossy(m.vfs, "/", file).value_or(std::string());
        if (!text.contains("[project]")) text += kProjectTemplate;
        if (!text.contains("dependencies")) text += "dependencies = []\n";
        // Compares normalized names, not specifiers: with numpy listed, "numpy>=1.0" is skipped.
        // Names added below join the set, so a package given twice in one command is written once.
        std::set<std::string, std::less<>> listed;
        for (const std::string& entry : pyproject_dependency_entries(text)) listed.insert(package_spec_name(entry));
        for (const std::string& spec : request->specs) {
            std::string name = package_spec_name(spec);
            if (listed.contains(name)) continue;
            const std::size_t at = text.find(kDependencyListStart);
            if (at == std::string::npos) continue;
            // Inserting at the front reverses the order: adding numpy, then pytest, to an empty
            // list leaves pytest on the first line. The trailing comma keeps the entry separate
            // from whatever already follows the bracket.
            text.insert(at + kDependencyListStart.size(), fmt::format("\n    \"{}\",", spec));
            listed.insert(std::move(name));
        }
        if (auto written = m.vfs.write_file(file, std::move(text), 0644); !written) {
            push_message(err, "uv", fmt::format("cannot write pyproject.toml: {}", written.error().to_message()));
            return 1;
        }
    }
    (void)create_venv_layout(m, kVenvDir, true);
    return 0;
}

// Options are checked in full before the project is looked at, so a bad one is refused even where
// pyproject.toml already exists.
std::int32_t uv_init(Machine& m, std::span<const std::string> args, Bytes& err) {
    std::optional<std::string_view> selector;
    bool bad = false;
    for (std::size_t i = 0; i < args.size() && !bad; ++i) {
        const std::string_view arg = args[i];
        std::optional<std::string_view> given;
        if (arg == "--no-progress") continue;
        if (arg == "--python" || arg == "-p") {
            // A trailing --python leaves `given` empty and is refused below in the same way as an
            // unknown option.
            if (i + 1 < args.size()) given = args[++i];
        } else if (arg.starts_with("--python=")) {
            given = arg.substr(9);
        }
        // With several selectors the last one wins, but each must be a modeled version.
        if (given && is_modeled_python_selector(*given)) selector = given;
        else bad = true;
    }
    if (bad) {
        uv_report(m, err, "init-options", "unsupported init option or Python selector");
        return 2;
    }
    const Project project = project_of(m);
    // An existing project is left as it is: neither its pyproject.toml nor .python-version is
    // rewritten.
    if (m.vfs.is_file_at(project.cwd, "pyproject.toml")) return 0;
    std::string content(kProjectTemplate);
    if (selector) {
        std::string_view version = *selector;
        if (version.starts_with("python")) version.remove_prefix(6);
        content += fmt::format("requires-python = \">={}\"\n", version);
        // Written before pyproject.toml: if this fails, no project file exists yet and a second
        // init does not stop at the early return above.
        if (auto written = m.vfs.write_file(project.path(".python-version"), fmt::format("{}\n", version), 0644);
            !written) {
            push_message(err, "uv", fmt::format("cannot record Python request: {}", written.error().to_message()));
            return 1;
        }
    }
    if (auto written = m.vfs.write_file(project.path("pyproject.toml"), std::move(content), 0644); !written) {
        push_message(err, "uv", fmt::format("cannot create pyproject.toml: {}", written.error().to_message()));
        return 1;
    }
    return 0;
}

// `uv sync` and `uv lock`: the packages of pyproject.toml and requirements.txt.
std::int32_t uv_sync(Machine& m, std::span<const std::string> args, Bytes& err) {
    if (!args.empty()) {
        uv_report(m, err, "sync-options", "unsupported sync or lock option");
        return 2;
    }
    const Project project = project_of(m);
    const bool has_project = m.vfs.is_file_at(project.cwd, "pyproject.toml");
    const bool has_requirements = m.vfs.is_file_at(project.cwd, "requirements.txt");
    // Gathers from both files before anything is recorded, so an error in either one leaves the
    // installed set unchanged.
    auto collect = [&]() -> Result<std::vector<std::string>, std::string> {
        if (!has_project && !has_requirements)
            return std::unexpected(std::string("no pyproject.toml or requirements.txt found"));
        std::vector<std::string> names;
        if (has_project) {
            auto text = vfs_read_text_lossy(m.vfs, project.cwd, "pyproject.toml");
            // Unlike in uv_add, a project file that exists but cannot be read is an error here.
            if (!text) return std::unexpected(fmt::format("cannot read pyproject.toml: {}", text.error().to_message()));
            auto parsed = parse_package_specs(pyproject_dependency_entries(*text));
            if (!parsed) return parsed;
            names = std::move(*parsed);
        }
        if (has_requirements) {
            auto listed = read_requirements_file(m, "requirements.txt");
            if (!listed) return listed;
            // A package named in both files appears twice in this list; the installed set it goes
            // into keeps one.
            names.insert(names.end(), listed->begin(), listed->end());
        }
        return names;
    };
    auto names = collect();
    if (!names) {
        uv_report(m, err, names.error(), names.error());
        return 1;
    }
    record_installed_packages(m, *names);
    (void)create_venv_layout(m, kVenvDir, true);
    return 0;
}

// Takes at most one operand, the directory to create, and uses .venv without one.
std::int32_t uv_venv(Machine& m, std::span<const std::string> args, Bytes& err) {
    if (args.size() > 1 || (args.size() == 1 && args[0].starts_with("-"))) {
        uv_report(m, err, "venv-arguments", "unsupported venv argument");
        return 2;
    }
    (void)create_venv_layout(m, args.empty() ? kVenvDir : std::string_view(args[0]), true);
    return 0;
}

// The result of launcher options: the command to run, or the message of a refusal.
struct LaunchRequest {
    // The --with values as typed; uv_launch checks them against the bundled packages.
    std::vector<std::string> extras;
    // A view into the caller's arguments, which must outlive the request.
    std::span<const std::string> command;
};

// Options end at the first word that is not one, and the rest belongs to the command: "--with
// numpy python -c x" gives the extra numpy and the command "python -c x".
Result<LaunchRequest, std::string> parse_launch(std::span<const std::string> args) {
    // A leading "--" is dropped and options may still follow it; one met later in the loop ends
    // them.
    if (!args.empty() && args.front() == "--") args = args.subspan(1);
    LaunchRequest request;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--no-progress") continue;
        if (arg == "--") {
            ++i;
            break;
        }
        const std::size_t eq = arg.find('=');
        // Splits at the first "=", so "--with=numpy>=1.0" keeps "numpy>=1.0" as its value. Without
        // "=" the name is the whole argument.
        const std::string_view name = arg.substr(0, eq);
        const bool python = name == "-p" || name == "--python";
        const bool with = name == "-w" || name == "--with";
        if (python || with) {
            std::string_view value;
            if (eq != std::string_view::npos) value = arg.substr(eq + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else return std::unexpected(fmt::format("option '{}' requires a value", name));
            // The selector is only checked, not kept: it does not change which interpreter runs.
            if (python && !is_modeled_python_selector(value))
                return std::unexpected(fmt::format("Python selector '{}' is not modeled", value));
            if (with) request.extras.emplace_back(value);
            continue;
        }
        if (arg.starts_with("-")) return std::unexpected(fmt::format("unsupported launcher option '{}'", arg));
        break;
    }
    // When options use up every argument, `i` equals the size and the command is empty.
    request.command = args.subspan(i);
    return request;
}

// Runs python or pytest for `uvx`, `uv run` and `uv tool run`; nothing when the command is not
// one the launcher runs.
std::optional<std::int32_t> uv_launch(Machine& m, std::span<const std::string> args, CommandIo& io) {
    auto request = parse_launch(args);
    if (request) {
        auto names = parse_package_specs(request->extras);
        // The extras are recorded before the command word is examined, so they stay installed even
        // if that word turns out not to be launchable.
        if (names) record_installed_packages(m, *names);
        else request = std::unexpected(std::move(names.error()));
    }
    if (!request) {
        uv_report(m, io.err, request.error(), request.error());
        return 2;
    }
    const std::span<const std::string> command = request->command;
    // No status here means the caller reports the invocation as unsupported.
    if (command.empty()) return std::nullopt;
    const std::string_view word = command.front();
    // pytest receives only the arguments after its name, while python below receives the whole
    // command, because its argv[0] is the name.
    if (word == "pytest" || word.ends_with("/pytest")) return run_pytest_tool(m, command.subspan(1), io.out, io.err);
    if (word == "python" || word == "python3" || word == "python3.14")
        return run_python_tool(m, command, std::move(io.in), io.out, io.err);
    return std::nullopt;
}

}  // namespace

// The match is exact after the prefix: "python3.12" passes, "python3" and an empty text do not.
bool is_modeled_python_selector(std::string_view text) {
    if (text.starts_with("python")) text.remove_prefix(6);
    return text == "3.11" || text == "3.12" || text == "3.13" || text == "3.14";
}

// Cuts each line of the list at its quotes and keeps the pieces that start with a letter. From
// `dependencies = ["numpy>=1.0", "pytest"]` the key, the comma and the bracket drop out, leaving
// numpy>=1.0 and pytest.
std::vector<std::string> pyproject_dependency_entries(std::string_view text) {
    std::vector<std::string> entries;
    bool in_list = false;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim_spec_text(text.substr(0, end));
        // The bound covers a last line without a newline, where end + 1 would pass the end of the
        // text.
        text.remove_prefix(std::min(end + 1, text.size()));
        const bool examined = in_list || (line.starts_with("dependencies") && line.contains('['));
        if (!examined) continue;
        std::string_view rest = line;
        while (true) {
            const std::size_t quote = rest.find_first_of("\"'");
            std::string_view piece = trim_spec_text(rest.substr(0, quote));
            while (piece.ends_with(',')) piece.remove_suffix(1);
            if (!piece.empty() && is_ascii_letter(piece.front()) && !piece.starts_with("dependencies"))
                entries.emplace_back(piece);
            if (quote == std::string_view::npos) break;
            // Removes at least the quote itself, so every turn shortens `rest` and the loop ends.
            rest.remove_prefix(quote + 1);
        }
        // A list written on one line opens and closes here at once, so the next line is not taken
        // as part of it.
        in_list = !line.contains(']');
    }
    return entries;
}

std::int32_t uv_command_run(Machine& m, std::string_view invoked, std::span<const std::string> args, CommandIo& io) {
    // Without arguments this is empty and matches no subcommand, so the call ends in the
    // unsupported report with status 2.
    const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
    const auto rest = args.empty() ? args : args.subspan(1);
    if (first == "--help" || first == "-h") {
        push_line(io.out, "usage: uv {add,pip install,sync,lock,venv,run,tool run} ...");
        return 0;
    }
    if (first == "add") return uv_add(m, rest, io.err);
    if (first == "init") return uv_init(m, rest, io.err);
    // Named on its own so that the label stays "uv:remove" whatever operands follow.
    if (first == "remove") {
        uv_report(m, io.err, "remove", "unsupported command 'remove'");
        return 2;
    }
    if (first == "sync" || first == "lock") return uv_sync(m, rest, io.err);
    if (first == "pip" && !rest.empty() && rest[0] == "install") {
        std::vector<std::string> install_args;
        // Drops --system wherever it stands, before pip's parser sees the arguments.
        for (const std::string& arg : rest.subspan(1))
            if (arg != "--system") install_args.push_back(arg);
        auto installed = pip_install(m, install_args);
        if (!installed) {
            uv_report(m, io.err, installed.error(), installed.error());
            return 1;
        }
        (void)create_venv_layout(m, kVenvDir, true);
        return 0;
    }
    if (first == "venv") return uv_venv(m, rest, io.err);

    std::optional<std::span<const std::string>> launched;
    // uvx takes its whole argument list as the launch line; uv needs "run" or "tool run" in front.
    if (invoked == "uvx") launched = args;
    else if (first == "run") launched = rest;
    else if (first == "tool" && rest.size() >= 1 && rest[0] == "run") launched = rest.subspan(1);
    if (launched) {
        // Refused launcher options come back as status 2, already reported; only a command that
        // cannot be launched falls through to the report below.
        if (auto status = uv_launch(m, *launched, io)) return *status;
    }

    const std::string invocation = joined(args);
    uv_report(m, io.err, invocation, fmt::format("unsupported invocation '{}'", invocation));
    return 2;
}

std::int32_t uv_builtin(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    return uv_command_run(context.machine, context.name, args, io);
}

}  // namespace tw
