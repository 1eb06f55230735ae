// chmod, chown and chgrp: permission bits and ownership. The machine has no user database: "root"
// is 0 and every other name 1000.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/sat.h"
#include "commands/files/file_commands.h"
#include "commands/util/file_command.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "kernel/syscalls.h"
#include "kernel/tree_work.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

// Changes permission bits or ownership, one path at a time. Both commands expand each operand with
// operand_paths into absolute paths, then apply the change to each; a failing path is reported and
// the others are still tried, but running out of resources during the expansion ends the command.
// chmod computes every new mode with apply_mode from that path's current bits, while chown and
// chgrp work out their ids once for all paths. The number parser under them accepts a text only if
// all of it is a number that fits in 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// An empty text also passes, which is why apply_mode tests for emptiness first.
bool only_octal_digits(std::string_view text) {
    return text.find_first_not_of("01234567") == std::string_view::npos;
}

// Digits give the number itself, so "1001" is 1001 and "staff" is 1000. An empty text gives no
// value, which is how a missing side of "owner:group" is carried along.
std::optional<std::uint32_t> parse_owner_id(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.find_first_not_of("0123456789") == std::string_view::npos)
        if (auto n = parse_u32(text, 10)) return n;
    return text == "root" ? 0u : 1000u;
}

// The paths one operand stands for: itself, or with `recursive` its whole tree.
// `links` tells which of the paths are symbolic links; it is left empty without recursion.
Result<std::vector<std::string>, SyscallError> operand_paths(Syscalls& sys, std::string_view cwd,
                                                             std::string_view operand, bool recursive,
                                                             std::vector<bool>& links) {
    links.clear();
    // The single path is only normalized, not looked up, so a missing file is noticed when the
    // change itself fails.
    if (!recursive) return std::vector<std::string>{path_join_normalize(cwd, operand)};
    // The walk fills links in step with the paths, so both are read with the same index.
    auto walk = sys.walk_tree(cwd, operand, links);
    if (!walk) return walk;
    // The whole tree is charged before its first path is changed, so a refusal leaves none of it
    // altered. The product saturates, so a huge tree cannot wrap round to a small charge.
    if (!sys.charge_cpu(sat_mul(walk->size(), kTreeNodeChangeWork)))
        return std::unexpected(SyscallError::resource_exhausted());
    return walk;
}

}  // namespace

std::uint32_t apply_mode(std::string_view text, std::uint32_t current) {
    if (!text.empty() && only_octal_digits(text)) {
        if (auto value = parse_u32(text, 8)) return *value & 07777u;
        // Octal digits that do not fit in 32 bits leave the mode as it was.
        return current;
    }
    std::uint32_t mode = current;
    std::size_t start = 0;
    // The bound includes the end of the text, so an empty text or a trailing comma gives an empty
    // clause, which is skipped for lack of an operator.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string_view clause = text.substr(start, end - start);
        start = end + 1;
        const std::size_t op = clause.find_first_of("+-=");
        if (op == std::string_view::npos) continue;
        const std::string_view who = clause.substr(0, op);
        // The mask selects the classes a clause may touch: "ug" gives 0770, and no class at all
        // means 0777. It never reaches above 0777, so the higher bits of the current mode survive
        // symbolic changes.
        std::uint32_t mask = 0;
        if (who.empty() || who.find('a') != std::string_view::npos) {
            mask = 0777;
        } else {
            for (char c : who) mask |= c == 'u' ? 0700u : c == 'g' ? 0070u : c == 'o' ? 0007u : 0u;
        }
        // Each letter sets its bit for all three classes, and the mask then narrows it: "g+w"
        // combines 0222 with 0070 and adds 0020. Other letters add nothing.
        std::uint32_t bits = 0;
        for (char c : clause.substr(op + 1)) bits |= c == 'r' ? 0444u : c == 'w' ? 0222u : c == 'x' ? 0111u : 0u;
        switch (clause[op]) {
        case '+': mode |= mask & bits; break;
        case '-': mode &= ~(mask & bits); break;
        // Assignment clears the selected classes before setting them: "u=rw" on 0755 leaves 0055
        // and then gives 0655. Later clauses see this result.
        default: mode = (mode & ~mask) | (bits & mask); break;
        }
    }
    return mode;
}

std::int32_t chmod_command(NativeInvocation& invocation, CommandIo& io) {
    bool recursive = false;
    std::optional<std::string_view> mode_text;
    std::vector<std::string_view> files;
    for (const std::string& arg : invocation.args) {
        if (arg == "-R" || arg == "--recursive") {
            recursive = true;
        } else if (!mode_text && !arg.starts_with('/') &&
                   (only_octal_digits(arg) || arg.find_first_of("+-=") != std::string::npos)) {
            // The first argument that looks like a mode is taken, even with a leading dash, so
            // "-x" removes execute permission and is not read as an option. Once a mode is set,
            // the remaining arguments are files, apart from the recursive flag.
            mode_text = arg;
        } else {
            files.push_back(arg);
        }
    }
    if (!mode_text) {
        push_message(io.err, "chmod", "missing operand");
        return kFileStatusFailed;
    }
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    std::int32_t status = kFileStatusOk;
    for (std::string_view file : files) {
        if (file.empty()) {
            push_empty_operand(io.err, "chmod", "access");
            status = kFileStatusFailed;
            continue;
        }
        std::vector<bool> links;
        auto paths = operand_paths(sys, cwd, file, recursive, links);
        if (!paths) {
            // Running out of resources ends the command, while a failed walk costs only this
            // operand.
            if (paths.error().kind == SyscallError::Kind::ResourceExhausted) return sys.exhausted_status();
            push_failure(io.err, "chmod", paths.error());
            status = kFileStatusFailed;
            continue;
        }
        for (std::size_t i = 0; i < paths->size(); ++i) {
            const std::string& path = (*paths)[i];
            // A symbolic link met inside a tree is left alone: following it would change a file
            // outside the tree (or fail on a dangling link). A link named as the operand is followed.
            const bool inside = i > 0;
            // Index 0 is the operand itself; higher indexes occur only with -R.
            auto st = sys.stat("/", path, !inside);
            if (inside && st && stat_is_symlink(*st)) continue;
            // The mode is worked out again for each path, so "g+w" turns 0644 into 0664 and 0755
            // into 0775 within one tree. If the stat failed, 0644 is the starting point and the
            // chmod is still attempted.
            const std::uint32_t mode = apply_mode(*mode_text, st ? st->mode : 0644u);
            if (auto changed = sys.chmod("/", path, mode); !changed) {
                push_failure(io.err, "chmod", changed.error());
                status = kFileStatusFailed;
            }
        }
    }
    return status;
}

std::int32_t chown_command(NativeInvocation& invocation, CommandIo& io) {
    const std::string_view name = invocation.name;
    // Only the last part of the name is compared, so running it by a full path such as
    // "/bin/chgrp" works too.
    const bool is_chgrp = vfs_file_name(name) == "chgrp";
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (report_unimplemented_option(name, args, "R", io.err)) return kFileStatusUsage;
    if (args.operands.empty()) {
        push_message(io.err, name, "missing operand");
        return kFileStatusFailed;
    }
    const std::string_view spec = args.operands.front();
    // An id without a value means that side was not given; both are passed on to the chown call in
    // that form.
    std::optional<std::uint32_t> owner;
    std::optional<std::uint32_t> group;
    if (is_chgrp) {
        if (spec.find(':') != std::string_view::npos) {
            push_message(io.err, "chgrp", fmt::format("invalid group '{}'", spec));
            return kFileStatusFailed;
        }
        group = parse_owner_id(spec);
    } else if (const std::size_t colon = spec.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon: "root:staff" gives 0 and 1000, ":staff" gives only a group,
        // and "1001:" only an owner.
        owner = parse_owner_id(spec.substr(0, colon));
        group = parse_owner_id(spec.substr(colon + 1));
    } else {
        owner = parse_owner_id(spec);
    }
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    const bool recursive = args.has_flag('R');
    std::int32_t status = kFileStatusOk;
    // The first operand is the owner or group text, and the check above ensures that it exists.
    // With no paths after it the loop does not run and the status stays ok.
    for (std::string_view file : std::span(args.operands).subspan(1)) {
        if (file.empty()) {
            push_empty_operand(io.err, name, "access");
            status = kFileStatusFailed;
            continue;
        }
        // Without -R this stays empty, so it may be indexed only past the first path, which exists
        // only after a walk has filled it.
        std::vector<bool> links;
        auto paths = operand_paths(sys, cwd, file, recursive, links);
        if (!paths) {
            if (paths.error().kind == SyscallError::Kind::ResourceExhausted) return sys.exhausted_status();
            push_failure(io.err, name, paths.error());
            status = kFileStatusFailed;
            continue;
        }
        for (std::size_t i = 0; i < paths->size(); ++i) {
            const std::string& path = (*paths)[i];
            // As with chmod -R, a symbolic link met inside a tree is left alone: the change follows
            // links, so it would reach a file outside the tree (or fail on a dangling link). A link
            // named as the operand is followed.
            if (i > 0 && links[i]) continue;
            if (auto changed = sys.chown("/", path, owner, group); !changed) {
                push_failure(io.err, name, changed.error());
                status = kFileStatusFailed;
            }
        }
    }
    return status;
}

}  // namespace tw
