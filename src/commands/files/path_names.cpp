// realpath, readlink, basename, dirname and mktemp: compute or create path names.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/files/file_commands.h"
#include "commands/util/file_command.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "kernel/syscalls.h"

namespace tw {
namespace {

// The body shared by realpath (-m: missing components allowed) and readlink (-f: resolve).
std::int32_t resolve_path_command(NativeInvocation& invocation, std::string_view name, CommandIo& io) {
    // The name picks the one option that is accepted, -m or -f, and the kind of resolving done in
    // the loop; both commands share the rest.
    const bool is_realpath = name == "realpath";
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (report_unimplemented_option(name, args, is_realpath ? "m" : "f", io.err)) return kFileStatusUsage;
    if (args.operands.empty()) {
        push_message(io.err, name, "missing operand");
        return kFileStatusFailed;
    }
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    // The first failure ends the run, so lines already pushed for earlier operands stay in the
    // output while later operands are not looked at.
    for (std::string_view operand : args.operands) {
        Result<std::string, SyscallError> resolved;
        if (is_realpath) {
            // The flag is negated because the last argument asks for existing components, whereas
            // -m permits missing ones.
            resolved = sys.resolve_directory(cwd, operand, !args.has_flag('m'));
            if (!resolved) {
                push_failure(io.err, name, resolved.error());
                return kFileStatusFailed;
            }
        } else if (!args.has_flag('f')) {
            resolved = sys.link_target(cwd, operand);
            if (!resolved) {
                push_message(io.err, name, fmt::format("{}: Invalid argument", operand));
                return kFileStatusFailed;
            }
        } else {
            resolved = sys.resolve_directory(cwd, operand, true);
            // readlink -f fails through its status alone, with no message, unlike the two branches
            // above.
            if (!resolved) return kFileStatusFailed;
        }
        push_line(io.out, *resolved);
    }
    return kFileStatusOk;
}

// Returns a view into the caller's characters, so it must not outlive them. Text made only of
// slashes comes back empty, just like empty text; callers look at the original text to tell the
// root from nothing.
std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

std::int32_t realpath_command(NativeInvocation& invocation, CommandIo& io) {
    return resolve_path_command(invocation, "realpath", io);
}

std::int32_t readlink_command(NativeInvocation& invocation, CommandIo& io) {
    return resolve_path_command(invocation, "readlink", io);
}

std::int32_t basename_command(NativeInvocation& invocation, CommandIo& io) {
    const auto args = invocation.args;
    if (args.empty()) return kFileStatusFailed;
    const std::string_view text = args[0];
    const std::string_view trimmed = trim_trailing_slashes(text);
    std::string_view result;
    if (trimmed.empty()) {
        // Nothing is left after trimming: "///" prints "/", while an empty argument prints an
        // empty line.
        result = text.starts_with('/') ? "/" : "";
    } else {
        const std::size_t slash = trimmed.rfind('/');
        result = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
        // The size test is strict so that a name equal to the suffix stays whole: "a/b.txt" with
        // ".txt" gives "b", but ".txt" with ".txt" stays ".txt".
        if (args.size() > 1 && result.size() > args[1].size() && result.ends_with(args[1]))
            result.remove_suffix(args[1].size());
    }
    push_line(io.out, result);
    return kFileStatusOk;
}

std::int32_t dirname_command(NativeInvocation& invocation, CommandIo& io) {
    std::span<const std::string> args = invocation.args;
    if (!args.empty() && args[0] == "--") args = args.subspan(1);
    if (args.empty()) return kFileStatusFailed;
    for (const std::string& operand : args) {
        const std::string_view trimmed = trim_trailing_slashes(operand);
        std::string_view result;
        if (trimmed.empty()) {
            // Only slashes: the root; nothing at all: the working directory.
            result = operand.empty() ? "." : "/";
        } else {
            const std::size_t slash = trimmed.rfind('/');
            if (slash == std::string_view::npos) {
                result = ".";
            } else {
                // The directory part without its own trailing slashes ("a//b" gives "a").
                result = trim_trailing_slashes(trimmed.substr(0, slash + 1));
                // Trimming empties the part when the only directory is the root: "/a" leaves "/",
                // then nothing, and so becomes "/" again.
                if (result.empty()) result = "/";
            }
        }
        push_line(io.out, result);
    }
    return kFileStatusOk;
}

std::int32_t mktemp_command(NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (report_unimplemented_option("mktemp", args, "d", io.err)) return kFileStatusUsage;
    const std::string_view templ = args.operands.empty() ? std::string_view("tmp.XXXXXX") : args.operands.front();
    Syscalls& sys = invocation.sys;
    // The unique part is a number handed out by the system; without one the run fails here, before
    // anything is created.
    const auto number = sys.next_unique_id();
    if (!number) {
        push_message(io.err, "mktemp", "exhausted deterministic name space");
        return kFileStatusFailed;
    }
    const std::string digits = fmt::format("{:06}", *number);
    std::string name;
    for (std::size_t i = 0; i < templ.size();) {
        // Full runs of six are replaced from the left, each with the same digits: for number 7,
        // "a.XXXXXX" becomes "a.000007". Shorter runs are copied, so a template without a full run
        // keeps its name.
        if (templ.substr(i, 6) == "XXXXXX") {
            name += digits;
            i += 6;
        } else {
            name.push_back(templ[i++]);
        }
    }
    // A relative name lands under /tmp, not under the working directory.
    const std::string path = name.starts_with('/') ? name : fmt::format("/tmp/{}", name);
    if (auto made = sys.mkdir_all("/", "/tmp"); !made) {
        push_failure(io.err, "mktemp", made.error());
        return kFileStatusFailed;
    }
    Result<void, SyscallError> created;
    if (args.has_flag('d')) {
        created = sys.mkdir("/", path);
    } else if (auto fd = sys.open("/", path, OpenFlags{.write = true, .create = true, .exclusive = true}); !fd) {
        created = std::unexpected(std::move(fd.error()));
    } else {
        created = sys.chmod("/", path, 0600);
        // The descriptor is closed even when chmod failed, and the chmod error is kept: a close
        // error counts only if there is no earlier one.
        auto closed = sys.close(*fd);
        if (created && !closed) created = std::unexpected(std::move(closed.error()));
    }
    if (!created) {
        push_failure(io.err, "mktemp", created.error());
        return kFileStatusFailed;
    }
    push_line(io.out, path);
    return kFileStatusOk;
}

}  // namespace tw
