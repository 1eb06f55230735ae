/*
 * Answers what a command word stands for, and keeps the tables that help decide it. Path questions
 * go to search_path with the active process's PATH and directory: lookup_command_path wraps this
 * for describe_command and hash, while type calls it directly because it may need one match per
 * directory. Aliases, functions and remembered paths are reached through the active process's
 * state, so a change made by one builtin is what the next one reads. Text is appended to io.out
 * and io.err and the returned number is the exit status, except that command fills in an outcome,
 * which may be a program still to be run.
 */
#include "commands/builtins/names.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <vector>

#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "shell/ast.h"
#include "shell/command_io.h"
#include "shell/command_outcome.h"
#include "shell/dispatch.h"
#include "shell/language.h"
#include "shell/launch.h"
#include "shell/parser.h"

namespace tw {
namespace {

// Stands for "no limit". budget_kib tests for it before dividing, as it would otherwise print as
// 18014398509481983.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Rejects an empty name and one holding blanks, `$`, `/` or a backquote. An `=` needs no test,
// because builtin_alias cuts the name off before the first one.
bool valid_alias_name(std::string_view name) {
    return !name.empty() && name.find_first_of(" \t\n\f\r$/`") == std::string_view::npos;
}

// Bytes to whole KiB, rounded down: 1536 gives 1 and 1023 gives 0.
std::string budget_kib(std::uint64_t budget) {
    return budget == kUnlimited ? std::string("unlimited") : fmt::format("{}", budget / 1024);
}

}  // namespace

std::optional<std::string> lookup_command_path(const Machine& m, std::string_view name) {
    const ProcessState& state = m.states.active();
    std::string_view path_var;
    if (auto it = state.variables.find("PATH"); it != state.variables.end()) path_var = it->second;
    SearchResult found = search_path(m.vfs, state.cwd, path_var, name);
    // Every result other than Found becomes nothing, so callers cannot tell why the search failed.
    if (found.kind != SearchResult::Kind::Found) return std::nullopt;
    // The move is needed to avoid a copy: a member of a local is not moved implicitly on return.
    return std::move(found.path);
}

// The first kind that matches wins, in the order keyword, function, builtin, file; aliases are not
// looked at. A name that matches nothing leaves no text, only the status, so a caller that wants a
// message must write it.
std::int32_t describe_command(const Machine& m, std::span<const std::string> names, std::string& out,
                              bool verbose, bool with_builtins) {
    std::int32_t status = 0;
    const ProcessState& state = m.states.active();
    for (const std::string& name : names) {
        // This holds at any position and leaves the status alone, so a list made up only of such
        // words gives 0.
        if (name.starts_with('-')) continue;
        const bool keyword =
            with_builtins && (name == "time" || is_shell_reserved_word(name));
        if (keyword) {
            // A keyword comes before a function of the same name, as the parser sees it first.
            if (verbose) {
                fmt::format_to(std::back_inserter(out), "{} is a shell keyword\n", name);
            } else {
                out += name;
                out += '\n';
            }
        } else if (shell_language(state).functions.contains(name)) {
            if (verbose) {
                fmt::format_to(std::back_inserter(out), "{} is a function\n", name);
            } else {
                out += name;
                out += '\n';
            }
        } else if (with_builtins && is_builtin_name(name)) {
            if (verbose) {
                fmt::format_to(std::back_inserter(out), "{} is a shell builtin\n", name);
            } else {
                out += name;
                out += '\n';
            }
        } else if (std::optional<std::string> path = lookup_command_path(m, name)) {
            if (verbose) {
                fmt::format_to(std::back_inserter(out), "{} is {}\n", name, *path);
            } else {
                out += *path;
                out += '\n';
            }
        } else {
            status = 1;
        }
    }
    return status;
}

// Operands are handled from left to right and each takes effect at once, so definitions made
// before a failing operand stay. The status is that of the last operand that failed: a value
// refused with 2 followed by an unknown name gives 1.
std::int32_t builtin_alias(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    auto& aliases = shell_language(context.machine.states.active_mut()).aliases;
    if (args.empty()) {
        // The table is ordered by name bytes already.
        for (const auto& [name, alias] : aliases) io.out += alias_line(name, alias.text);
        return 0;
    }
    std::int32_t status = 0;
    for (const std::string& operand : args) {
        // Only the first `=` splits: `ll=ls --color=auto` defines `ll` as `ls --color=auto`. With
        // no `=` the operand is a query.
        const std::size_t eq = operand.find('=');
        if (eq == std::string::npos) {
            auto it = aliases.find(operand);
            if (it == aliases.end()) {
                fmt::format_to(std::back_inserter(io.err), "alias: {}: not found\n", operand);
                status = 1;
            } else {
                io.out += alias_line(operand, it->second.text);
            }
            continue;
        }
        std::string name = operand.substr(0, eq);
        std::string value = operand.substr(eq + 1);
        if (!valid_alias_name(name)) {
            fmt::format_to(std::back_inserter(io.err), "alias: invalid alias name: {}\n", name);
            status = 1;
            continue;
        }
        // No words means the value is not a simple command. The words are stored beside the text
        // they came from, so the two must be replaced together.
        std::optional<std::vector<std::string>> words = alias_value_words(value);
        if (!words) {
            fmt::format_to(std::back_inserter(io.err), "alias: {}: only simple-command aliases are supported\n", name);
            status = 2;
            continue;
        }
        // The limit applies to new names only; an existing alias can still be redefined when the
        // table is full. Reaching it ends the whole command, so later operands are not looked at.
        if (aliases.size() >= kMaxAliases && !aliases.contains(name)) {
            io.err += "alias: alias limit exceeded\n";
            return 1;
        }
        // Name and value are moved from here, so the messages that use them have to come earlier.
        aliases.insert_or_assign(std::move(name), AliasRecord{std::move(value), std::move(*words)});
    }
    return status;
}

std::int32_t builtin_unalias(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    auto& aliases = shell_language(context.machine.states.active_mut()).aliases;
    // `-a` counts as the option only when it stands alone; next to other operands it is taken as
    // an alias name.
    if (args.size() == 1 && args[0] == "-a") {
        aliases.clear();
        return 0;
    }
    if (args.empty()) {
        io.err += "unalias: usage: unalias [-a] name ...\n";
        return 2;
    }
    std::int32_t status = 0;
    for (const std::string& name : args) {
        // erase returns the number of entries removed, so a name given twice is reported as not
        // found the second time.
        if (aliases.erase(name) == 0) {
            fmt::format_to(std::back_inserter(io.err), "unalias: {}: not found\n", name);
            status = 1;
        }
    }
    return status;
}

std::int32_t builtin_hash(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    Machine& m = context.machine;
    ProcessState& state = m.states.active_mut();
    if (args.size() == 1 && args[0] == "-r") {
        state.hashed_commands.clear();
        return 0;
    }
    std::int32_t status = 0;
    // `-t` reads the remembered paths without searching PATH. With no names after it, it prints
    // nothing and gives 0.
    if (!args.empty() && args[0] == "-t") {
        for (const std::string& name : args.subspan(1)) {
            auto it = state.hashed_commands.find(name);
            if (it == state.hashed_commands.end()) {
                fmt::format_to(std::back_inserter(io.err), "hash: {}: not found\n", name);
                status = 1;
            } else {
                io.out += it->second;
                io.out += '\n';
            }
        }
        return status;
    }
    if (args.empty()) {
        for (const auto& [name, path] : state.hashed_commands)
            fmt::format_to(std::back_inserter(io.out), "{}\t{}\n", path, name);
        return 0;
    }
    for (const std::string& name : args) {
        // PATH is searched even for a name already remembered, so naming a command again refreshes
        // its entry. When the search fails, an older entry stays in the table.
        if (std::optional<std::string> path = lookup_command_path(m, name)) {
            m.states.active_mut().hashed_commands.insert_or_assign(name, std::move(*path));
        } else {
            fmt::format_to(std::back_inserter(io.err), "hash: {}: not found\n", name);
            status = 1;
        }
    }
    return status;
}

std::int32_t builtin_type(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    const Machine& m = context.machine;
    const ProcessState& state = m.states.active();
    // -a every match, -f no functions, -t one word per match, -p the file's path when a file is
    // what runs, -P the path search alone.
    bool all = false, no_functions = false, word_only = false, path_only = false, force_path = false;
    std::size_t first = 0;
    // Letters may be joined, as in `-at`. A lone `-` is too short to be an option and ends the
    // loop as the first name; `--` is stepped over. Afterwards `first` is the index of the first
    // name.
    for (; first < args.size() && args[first].size() > 1 && args[first].starts_with('-'); ++first) {
        if (args[first] == "--") {
            ++first;
            break;
        }
        for (char letter : std::string_view(args[first]).substr(1)) {
            switch (letter) {
            case 'a': all = true; break;
            case 'f': no_functions = true; break;
            case 't': word_only = true; break;
            case 'p': path_only = true; break;
            case 'P': force_path = true; break;
            default:
                fmt::format_to(std::back_inserter(io.err), "type: -{}: invalid option\n", letter);
                io.err += "type: usage: type [-afptP] name [name ...]\n";
                // Options are parsed before any name is handled, so a bad letter leaves no partial
                // listing.
                return 2;
            }
        }
    }
    std::string_view path_var;
    if (auto it = state.variables.find("PATH"); it != state.variables.end()) path_var = it->second;
    // The executable files the name finds: the first, or with -a one for each directory.
    const auto files = [&](std::string_view name) {
        std::vector<std::string> found;
        // A name with a slash is looked up once even with `-a`, as going through the directories
        // would only repeat the same lookup.
        if (!all || name.find('/') != std::string_view::npos) {
            SearchResult r = search_path(m.vfs, state.cwd, path_var, name);
            if (r.kind == SearchResult::Kind::Found) found.push_back(std::move(r.path));
            return found;
        }
        std::size_t start = 0;
        // Each PATH entry is searched by itself. `/bin:/usr/bin` has 13 characters: the pieces are
        // 0 to 4 and 5 to 13, then start is 14 and the loop ends. The `<=` lets a trailing colon
        // yield a last empty piece, and the empty test keeps an unset PATH from yielding one.
        while (!path_var.empty() && start <= path_var.size()) {
            std::size_t end = path_var.find(':', start);
            if (end == std::string_view::npos) end = path_var.size();
            SearchResult r = search_path(m.vfs, state.cwd, path_var.substr(start, end - start), name);
            if (r.kind == SearchResult::Kind::Found) found.push_back(std::move(r.path));
            start = end + 1;
        }
        return found;
    };
    const auto& language = shell_language(state);
    std::int32_t status = 0;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& name = args[i];
        bool any = false;
        // `-P` passes over aliases, keywords, functions and builtins altogether, and a miss shows
        // only in the status.
        if (force_path) {
            for (const std::string& path : files(name)) {
                io.out += path;
                io.out += '\n';
                any = true;
            }
            if (!any) status = 1;
            continue;
        }
        // What runs first when the name is a command, in that order: alias, keyword, function,
        // builtin, file.
        const auto report = [&](std::string_view kind, const std::string& verbose) {
            any = true;
            if (word_only) {
                io.out += kind;
                io.out += '\n';
            } else if (!path_only) {
                io.out += verbose;
            }
        };
        // Aliases come first and need no guard; each later kind is tried only with `-a` or while
        // nothing has matched.
        if (auto it = language.aliases.find(name); it != language.aliases.end())
            report("alias", fmt::format("{} is aliased to `{}'\n", name, it->second.text));
        if ((all || !any) && (name == "time" || is_shell_reserved_word(name)))
            report("keyword", fmt::format("{} is a shell keyword\n", name));
        if ((all || !any) && !no_functions) {
            // The table may hold an empty pointer for a name, so it is tested before the source is
            // printed from it.
            if (auto it = language.functions.find(name); it != language.functions.end() && it->second)
                report("function", fmt::format("{} is a function\n{}", name, shell_function_source(name, *it->second)));
        }
        if ((all || !any) && is_builtin_name(name)) report("builtin", fmt::format("{} is a shell builtin\n", name));
        if (all || !any) {
            for (const std::string& path : files(name)) {
                any = true;
                if (word_only) io.out += "file\n";
                else if (path_only) io.out += path + '\n';
                else fmt::format_to(std::back_inserter(io.out), "{} is {}\n", name, path);
            }
        }
        if (!any) {
            status = 1;
            // With `-t` or `-p` a miss stays silent, and the status alone tells of it.
            if (!word_only && !path_only) fmt::format_to(std::back_inserter(io.err), "type: {}: not found\n", name);
        }
    }
    return status;
}

std::int32_t builtin_which(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    // Options are not parsed here: describe_command skips words with a leading dash, and a missing
    // name changes only the status.
    return describe_command(context.machine, args, io.out, false, false);
}

void builtin_command(CommandOutcome& outcome, BuiltinContext& context, std::span<const std::string> args,
                     CommandIo& io) {
    if (args.empty()) {
        outcome = CommandOutcome::done(0);
        return;
    }
    // Only the first word is tested. A later word with a leading dash is skipped by
    // describe_command.
    if (args[0] == "-v" || args[0] == "-V") {
        const bool verbose = args[0] == "-V";
        outcome = CommandOutcome::done(describe_command(context.machine, args.subspan(1), io.out, verbose, true));
        return;
    }
    std::span<const std::string> words = args[0] == "--" ? args.subspan(1) : args;
    if (words.empty()) {
        outcome = CommandOutcome::done(0);
        return;
    }
    // The words are copied into a vector of their own, since `args` is only a view of the caller's
    // strings. No status is known yet; the outcome carries the program instead.
    outcome = CommandOutcome::run_program(
        make_shell_command(ShellCommand::Words{std::vector<std::string>(words.begin(), words.end())}));
}

std::int32_t builtin_ulimit(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    const std::string option = args.empty() ? std::string("-f") : args[0];
    // A single operand must be one of the five options, so a bare number is refused just like an
    // option with a value.
    if (args.size() > 1 || (option != "-a" && option != "-f" && option != "-n" && option != "-t" && option != "-v")) {
        io.err += "ulimit: setting limits and this option are not supported\n";
        return 2;
    }
    const MachineLimits limits = context.machine.meter.limits();
    const std::string disk = budget_kib(limits.disk);
    const std::string cpu = fmt::format("{}", limits.cpu);
    const std::string memory = budget_kib(limits.memory);
    if (option == "-f") {
        io.out += disk + '\n';
    } else if (option == "-n") {
        // This figure is fixed text, not a machine budget, and the `-a` listing below repeats it;
        // the two must be changed together.
        io.out += "1024\n";
    } else if (option == "-t") {
        io.out += cpu + '\n';
    } else if (option == "-v") {
        io.out += memory + '\n';
    } else {
        fmt::format_to(std::back_inserter(io.out),
                       "file size               (blocks, -f) {}\n"
                       "open files                      (-n) 1024\n"
                       "cpu time               (seconds, -t) {}\n"
                       "virtual memory           (kbytes, -v) {}\n",
                       disk, cpu, memory);
    }
    return 0;
}

std::int32_t builtin_umask(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    SyscallContext sys(context.machine);
    if (args.empty()) {
        // Four octal digits with leading zeros: a mask of 022 prints as 0022.
        fmt::format_to(std::back_inserter(io.out), "{:04o}\n", sys.umask());
        return 0;
    }
    if (args.size() == 1 && args[0] == "-S") {
        const std::uint16_t mask = sys.umask();
        // A set bit in the mask takes a permission away, so a letter appears where the bit is
        // clear. Shifts 6, 3 and 0 pick user, group and others: mask 027 prints `u=rwx,g=rx,o=`.
        auto allowed = [&](int shift) {
            std::string text;
            if ((mask & (04 << shift)) == 0) text += 'r';
            if ((mask & (02 << shift)) == 0) text += 'w';
            if ((mask & (01 << shift)) == 0) text += 'x';
            return text;
        };
        fmt::format_to(std::back_inserter(io.out), "u={},g={},o={}\n", allowed(6), allowed(3), allowed(0));
        return 0;
    }
    if (args.size() > 1) {
        io.err += "umask: usage: umask [-S] [octal-mask]\n";
        return 2;
    }
    // Leading zeros go first so that they don't count towards the three-digit limit: `0022`
    // becomes `22`. The last digit is kept, so `000` becomes `0` and remains a valid mask, while
    // an empty operand is refused.
    std::string_view digits = args[0];
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    std::uint32_t mask = 0;
    bool valid = !digits.empty() && digits.size() <= 3;
    for (char c : digits) {
        if (c < '0' || c > '7') valid = false;
        else mask = mask * 8 + static_cast<std::uint32_t>(c - '0');
    }
    // set_umask is called last, so it runs only for a well-formed mask and a bad operand leaves
    // the old one in force. The message quotes the operand as typed, before zeros were removed.
    if (!valid || mask > 0777 || !sys.set_umask(static_cast<std::uint16_t>(mask))) {
        fmt::format_to(std::back_inserter(io.err), "umask: {}: invalid octal mask\n", args[0]);
        return 1;
    }
    return 0;
}

}  // namespace tw
