// cp, mv and ln: copy, move and make symbolic links.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/files/file_commands.h"
#include "commands/util/file_command.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

// The most bytes taken from a file of /dev or /proc by one copy.
constexpr std::uint64_t kPseudoCopyLimit = 1 << 24;

bool is_exhausted(const SyscallError& error) { return error.kind == SyscallError::Kind::ResourceExhausted; }

// The destination rule of cp and mv: the last operand is a directory to copy or move into when
// stat (links followed) says so.
struct Destination {
    std::string_view text;
    bool is_directory = false;

    std::string target_for(std::string_view source) const {
        return is_directory ? target_in_directory(text, source) : std::string(text);
    }
};

// The sources and destination of cp or mv after the operand checks: fewer than two operands, or
// several sources for a destination that is no directory, end the command with 1 at once.
struct Transfer {
    std::span<const std::string_view> sources;
    Destination destination;
};

std::optional<Transfer> transfer_operands(Syscalls& sys, std::string_view cwd, std::string_view command,
                                          std::span<const std::string_view> operands, Bytes& err) {
    if (operands.size() < 2) {
        push_message(err, command, "missing destination operand");
        return std::nullopt;
    }
    // An empty destination names nothing: it is no directory (not the working directory).
    auto st = sys.stat(cwd, operands.back(), true);
    const bool is_directory = !operands.back().empty() && st && stat_is_directory(*st);
    Transfer t{operands.first(operands.size() - 1), {operands.back(), is_directory}};
    if (t.sources.size() > 1 && !t.destination.is_directory) {
        push_message(err, command, fmt::format("target '{}' is not a directory", t.destination.text));
        return std::nullopt;
    }
    return t;
}

// cp without -r of one source: the bytes and mode, and with -p the source's mode and time. A
// file copied with -p goes through the tree copy, which keeps the time to the nanosecond (a time
// set in milliseconds would lose the order of changes made within one millisecond); a directory
// goes to the single-file copy, which refuses it.
Result<void, SyscallError> copy_stored(Syscalls& sys, std::string_view cwd, std::string_view source,
                                       const std::string& target, bool preserve) {
    if (!preserve) return sys.copy_file(cwd, source, target);
    auto st = sys.stat(cwd, source, true);
    if (st && !stat_is_directory(*st)) return sys.copy_tree(cwd, source, target, true);
    return sys.copy_file(cwd, source, target);
}

// The files of /dev and /proc are made when read and are no stored nodes, so the copies above do
// not find them. A copy of one (cp /dev/null f empties f) is what reading it gives: the target
// gets those bytes, keeping its own mode when it exists and taking 0644 when it is new.
Result<void, SyscallError> copy_one(Syscalls& sys, std::string_view cwd, std::string_view source,
                                    const std::string& target, bool preserve) {
    auto copied = copy_stored(sys, cwd, source, target, preserve);
    if (copied) return copied;
    if (const VfsError* e = copied.error().vfs_error(); !e || e->kind != VfsError::Kind::NotFound) return copied;
    const std::string absolute = path_join_normalize(cwd, source);
    if (!absolute.starts_with("/dev/") && !absolute.starts_with("/proc/")) return copied;
    auto st = sys.stat("/", absolute, true);
    if (!st || st->file_type != 0) return copied;
    auto bytes = sys.read_file("/", absolute, kPseudoCopyLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!sys.charge_cpu(bytes->size())) return std::unexpected(SyscallError::resource_exhausted());
    std::uint32_t mode = 0644;
    if (auto existing = sys.stat(cwd, target, true); existing && existing->file_type == 0) mode = existing->mode & 07777;
    return sys.write_file_mode(cwd, target, std::move(*bytes), mode);
}

// True for a source written as its directory's own entry: "." or a path ending in "/." (trailing
// slashes aside). Its name inside a destination directory is ".", which is that directory itself.
bool names_its_own_directory(std::string_view source) { return last_component(source) == "."; }

// cp -r of "src/." into the existing directory `into`: the entries of src are copied into it
// (merged with what is there) rather than a new directory named after src. Directories go
// through the tree copy's own "inside the target" rule, files by the tree copy onto their path,
// and symbolic links are copied as links, as inside any copied tree. With `preserve` the
// directory itself takes src's mode and time as well.
Result<void, SyscallError> copy_contents(Syscalls& sys, std::string_view cwd, std::string_view source,
                                         std::string_view into, bool preserve) {
    const std::string from = path_join_normalize(cwd, source);
    const std::string to = path_join_normalize(cwd, into);
    if (to == from || to.starts_with(from == "/" ? from : from + "/"))
        return std::unexpected(SyscallError::file(VfsError::invalid(into)));
    auto names = sys.read_dir("/", from);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
        const std::string child = vfs_child_path(from, name);
        const std::string target = vfs_child_path(to, name);
        auto st = sys.stat("/", child, false);
        if (!st) return std::unexpected(std::move(st.error()));
        Result<void, SyscallError> copied;
        if (stat_is_symlink(*st)) {
            auto link = sys.link_target("/", child);
            if (!link) return std::unexpected(std::move(link.error()));
            if (auto there = sys.stat("/", target, false); there) {
                if (stat_is_directory(*there)) return std::unexpected(SyscallError::file(VfsError::is_a_dir(target)));
                if (auto removed = sys.remove("/", target); !removed) return removed;
            }
            copied = sys.symlink("/", *link, target);
        } else {
            copied = sys.copy_tree("/", child, stat_is_directory(*st) ? to : target, preserve);
        }
        if (!copied) return copied;
    }
    if (!preserve) return {};
    auto st = sys.stat("/", from, true);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = sys.chmod("/", to, st->mode & 07777); !r) return r;
    return sys.set_times("/", to, st->mtime_ms);
}

}  // namespace

std::int32_t cp_command(NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (report_unimplemented_option("cp", args, "rRafp", io.err)) return kFileStatusUsage;
    const bool recursive = args.has_flag('r') || args.has_flag('R') || args.has_flag('a');
    const bool preserve = args.has_flag('p') || args.has_flag('a');
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    const auto transfer = transfer_operands(sys, cwd, "cp", args.operands, io.err);
    if (!transfer) return kFileStatusFailed;
    const auto [sources, destination] = *transfer;
    std::int32_t status = kFileStatusOk;
    for (std::string_view source : sources) {
        const std::string target = destination.target_for(source);
        if (source.empty() || target.empty()) {
            push_empty_operand(io.err, "cp", source.empty() ? "stat" : "create regular file");
            status = kFileStatusFailed;
            continue;
        }
        Result<void, SyscallError> copied;
        if (recursive) {
            if (auto st = sys.stat(cwd, source, false); st && stat_is_symlink(*st)) {
                push_message(io.err, "cp", "unimplemented recursive copy of symbolic links");
                status = kFileStatusUsage;
                continue;
            }
            // A directory copied into a directory goes through the tree call's own "inside the
            // target" rule, which merges into an existing copy rather than nesting a new one.
            auto source_stat = sys.stat(cwd, source, true);
            const bool into = destination.is_directory && source_stat && stat_is_directory(*source_stat);
            if (into && names_its_own_directory(source)) {
                copied = copy_contents(sys, cwd, source, destination.text, preserve);
            } else {
                copied = sys.copy_tree(cwd, source, into ? destination.text : std::string_view(target), preserve);
            }
        } else {
            copied = copy_one(sys, cwd, source, target, preserve);
        }
        if (copied) continue;
        if (is_exhausted(copied.error())) return sys.exhausted_status();
        push_cannot(io.err, "cp", "copy", source, copied.error());
        status = kFileStatusFailed;
    }
    return status;
}

std::int32_t mv_command(NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (report_unimplemented_option("mv", args, "f", io.err)) return kFileStatusUsage;
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    const auto transfer = transfer_operands(sys, cwd, "mv", args.operands, io.err);
    if (!transfer) return kFileStatusFailed;
    const auto [sources, destination] = *transfer;
    std::int32_t status = kFileStatusOk;
    for (std::string_view source : sources) {
        const std::string target = destination.target_for(source);
        if (source.empty()) {
            push_empty_operand(io.err, "mv", "stat");
            status = kFileStatusFailed;
            continue;
        }
        if (target.empty()) {
            push_message(io.err, "mv", fmt::format("cannot move '{}' to '': No such file or directory", source));
            status = kFileStatusFailed;
            continue;
        }
        // "." and ".." name a directory in use as the way to its own entries: never moved.
        if (names_dot_or_dot_dot(source)) {
            push_message(io.err, "mv",
                         fmt::format("cannot move '{}' to '{}': Device or resource busy", source, target));
            status = kFileStatusFailed;
            continue;
        }
        if (destination.is_directory) {
            // The destination rule already chose the path inside the directory: an existing
            // directory there is replaced when empty and refused otherwise, never entered.
            auto target_stat = sys.stat(cwd, target, false);
            auto source_stat = sys.stat(cwd, source, false);
            if (target_stat && stat_is_directory(*target_stat) && source_stat &&
                (source_stat->dev != target_stat->dev || source_stat->ino != target_stat->ino)) {
                if (!stat_is_directory(*source_stat)) {
                    push_message(io.err, "mv",
                                 fmt::format("cannot overwrite directory '{}' with non-directory", target));
                    status = kFileStatusFailed;
                    continue;
                }
                auto entries = sys.read_dir(cwd, target);
                if (entries && !entries->empty()) {
                    push_message(io.err, "mv",
                                 fmt::format("cannot move '{}' to '{}': Directory not empty", source, target));
                    status = kFileStatusFailed;
                    continue;
                }
                if (auto removed = sys.rmdir(cwd, target); !removed) {
                    if (is_exhausted(removed.error())) return sys.exhausted_status();
                    push_cannot(io.err, "mv", "move", source, removed.error());
                    status = kFileStatusFailed;
                    continue;
                }
                auto moved = sys.rename(cwd, source, target);
                if (moved) continue;
                (void)sys.mkdir(cwd, target);  // the empty directory comes back
                if (is_exhausted(moved.error())) return sys.exhausted_status();
                push_cannot(io.err, "mv", "move", source, moved.error());
                status = kFileStatusFailed;
                continue;
            }
        }
        auto moved = sys.rename(cwd, source, target);
        if (moved) continue;
        if (is_exhausted(moved.error())) return sys.exhausted_status();
        push_cannot(io.err, "mv", "move", source, moved.error());
        status = kFileStatusFailed;
    }
    return status;
}

std::int32_t ln_command(NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (report_unimplemented_option("ln", args, "sf", io.err)) return kFileStatusUsage;
    if (args.operands.size() < 2) {
        push_message(io.err, "ln", "missing operand");
        return kFileStatusFailed;
    }
    if (!args.has_flag('s')) {
        push_message(io.err, "ln", "unimplemented hard links");
        return kFileStatusUsage;
    }
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    // With -f an existing destination that is not a directory is removed first.
    if (args.has_flag('f')) {
        auto st = sys.stat(cwd, args.operands[1], false);
        if (st && st->file_type != 1) {
            if (auto removed = sys.remove(cwd, args.operands[1]); !removed) {
                if (is_exhausted(removed.error())) return sys.exhausted_status();
                push_failure(io.err, "ln", removed.error());
                return kFileStatusFailed;
            }
        }
    }
    if (auto made = sys.symlink(cwd, args.operands[0], args.operands[1]); !made) {
        push_failure(io.err, "ln", made.error());
        return kFileStatusFailed;
    }
    return kFileStatusOk;
}

}  // namespace tw
