// mkdir, rmdir, rm and touch: create and remove nodes one operand at a time.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/files/file_commands.h"
#include "commands/util/file_command.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "kernel/syscalls.h"
#include "kernel/tree_work.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

// Removes the tree at `operand` bottom-up, charging the work of a change for each node. The
// error of the first failing step; a refused charge is ResourceExhausted. An operand with a
// trailing slash names a directory: a file or a link there is refused and kept.
Result<void, SyscallError> remove_tree(Syscalls& sys, std::string_view cwd, std::string_view operand) {
    // The walk is taken in full before anything is removed, so the removals below cannot disturb
    // it. Its paths already have cwd applied, which is why the later calls resolve them against
    // "/".
    auto walk = sys.walk_tree(cwd, operand);
    if (!walk) return std::unexpected(std::move(walk.error()));
    // Going backwards puts what a directory holds ahead of the directory: for "d" holding "d/f",
    // the file goes first and rmdir then finds "d" empty.
    for (auto it = walk->rbegin(); it != walk->rend(); ++it) {
        // The charge comes before the node is touched. A refusal halfway leaves the nodes already
        // removed gone and the rest in place.
        if (!sys.charge_cpu(kTreeNodeChangeWork)) return std::unexpected(SyscallError::resource_exhausted());
        // Links are not followed, so a link inside the tree is removed itself and what it points
        // to stays.
        auto st = sys.stat("/", *it, false);
        if (!st) return std::unexpected(std::move(st.error()));
        const bool directory = stat_is_directory(*st);
        // The walk's first path is the operand itself, and a non-directory has no other.
        if (!directory && operand.ends_with('/') && std::next(it) == walk->rend())
            return std::unexpected(SyscallError::file(VfsError::not_a_dir(operand)));
        auto removed = directory ? sys.rmdir("/", *it) : sys.remove("/", *it);
        if (!removed) return removed;
    }
    return {};
}

}  // namespace

// Works through the operands in order and carries on after a failing one: the status turns to
// failed and stays so, while the later directories are still made.
std::int32_t mkdir_command(NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    // Options are checked before the first system call, so a refused option leaves the tree
    // unchanged.
    if (report_unimplemented_option("mkdir", args, "p", io.err)) return kFileStatusUsage;
    if (args.operands.empty()) {
        push_message(io.err, "mkdir", "missing operand");
        return kFileStatusFailed;
    }
    Syscalls& sys = invocation.sys;
    const bool parents = args.has_flag('p');
    const std::string cwd = sys.getcwd();
    std::int32_t status = kFileStatusOk;
    for (std::string_view operand : args.operands) {
        if (operand.empty()) {
            push_empty_operand(io.err, "mkdir", "create directory");
            status = kFileStatusFailed;
            continue;
        }
        auto made = parents ? sys.mkdir_all(cwd, operand) : sys.mkdir(cwd, operand);
        if (!made) {
            push_cannot(io.err, "mkdir", "create directory", operand, made.error());
            status = kFileStatusFailed;
        }
    }
    return status;
}

// Accepts no option letters. Like mkdir_command it reports a failing operand and goes on to the
// next, so one bad name does not keep the others from being removed.
std::int32_t rmdir_command(NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (report_unimplemented_option("rmdir", args, "", io.err)) return kFileStatusUsage;
    if (args.operands.empty()) {
        push_message(io.err, "rmdir", "missing operand");
        return kFileStatusFailed;
    }
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    std::int32_t status = kFileStatusOk;
    for (std::string_view operand : args.operands) {
        if (operand.empty()) {
            push_message(io.err, "rmdir", "failed to remove '': No such file or directory");
            status = kFileStatusFailed;
            continue;
        }
        if (auto removed = sys.rmdir(cwd, operand); !removed) {
            push_message(io.err, "rmdir",
                         fmt::format("failed to remove '{}': {}", operand, error_text(removed.error())));
            status = kFileStatusFailed;
        }
    }
    return status;
}

// Picks remove_tree or a plain remove for each operand, then sorts the outcome in one place at the
// end of the loop: success, spent budget, failure hidden by -f, or reported failure.
std::int32_t rm_command(NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (report_unimplemented_option("rm", args, "rRf", io.err)) return kFileStatusUsage;
    const bool recursive = args.has_flag('r') || args.has_flag('R');
    const bool force = args.has_flag('f');
    if (args.operands.empty()) {
        // With -f an empty operand list is a success, so a caller may pass a list that turned out
        // empty.
        if (force) return kFileStatusOk;
        push_message(io.err, "rm", "missing operand");
        return kFileStatusFailed;
    }
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    std::int32_t status = kFileStatusOk;
    for (std::string_view operand : args.operands) {
        if (operand.empty()) {
            if (force) continue;
            push_empty_operand(io.err, "rm", "remove");
            status = kFileStatusFailed;
            continue;
        }
        Result<void, SyscallError> removed;
        if (recursive) {
            // The test is on the joined and normalized path, not on the text, so ".." given in
            // "/a" is caught as well as "/". It runs ahead of the dot test, so that operand gets
            // the root message.
            if (path_join_normalize(cwd, operand) == "/") {
                push_message(io.err, "rm", "refusing to remove virtual root '/'");
                status = kFileStatusFailed;
                continue;
            }
            // This refusal and the one above come before -f is looked at, so they are reported and
            // fail the command even with -f.
            if (names_dot_or_dot_dot(operand)) {
                push_message(io.err, "rm",
                             fmt::format("refusing to remove '.' or '..' directory: skipping '{}'", operand));
                status = kFileStatusFailed;
                continue;
            }
            removed = remove_tree(sys, cwd, operand);
        } else {
            removed = sys.remove(cwd, operand);
        }
        if (removed) continue;
        // This must stay ahead of the -f test. Otherwise -f would swallow a refused charge and the
        // loop would go on with a spent budget.
        if (removed.error().kind == SyscallError::Kind::ResourceExhausted) return sys.exhausted_status();
        if (force) continue;
        push_cannot(io.err, "rm", "remove", operand, removed.error());
        status = kFileStatusFailed;
    }
    return status;
}

// Looks through the raw arguments for options before parsing them, so no file is touched when one
// is refused.
std::int32_t touch_command(NativeInvocation& invocation, CommandIo& io) {
    for (const std::string& arg : invocation.args) {
        if (arg.starts_with('-') && arg != "--") {
            push_message(io.err, "touch", "unimplemented option");
            return kFileStatusUsage;
        }
    }
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (args.operands.empty()) {
        push_message(io.err, "touch", "missing file operand");
        return kFileStatusFailed;
    }
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    // The time is read once, before the loop, so all operands of one call get the same time.
    const std::uint64_t now = sys.file_time_now();
    std::int32_t status = kFileStatusOk;
    for (std::string_view operand : args.operands) {
        if (operand.empty()) {
            push_empty_operand(io.err, "touch", "touch");
            status = kFileStatusFailed;
            continue;
        }
        if (auto touched = sys.set_times(cwd, operand, now); !touched) {
            push_failure(io.err, "touch", touched.error());
            status = kFileStatusFailed;
        }
    }
    return status;
}

}  // namespace tw
