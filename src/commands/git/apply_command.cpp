// `git apply`: statistics of a patch, application to the work tree through the patch engine, to
// the index alone (--cached) or to both (--index), and the reversed patch (-R).
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "commands/diff/patch_command.h"
#include "commands/diff/patch_model.h"
#include "commands/git/history_commands.h"
#include "commands/git/tree_diff.h"
#include "commands/util/text.h"
#include "kernel/syscall_error.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw {

namespace {

// The command line sorted by who acts on it: the options that git_cmd_apply handles itself, and in
// remaining everything else, in order, for the chosen way of applying.
struct ApplyFlags {
    bool index = false;
    bool cached = false;
    bool reverse = false;
    // The statistics option itself, such as "--stat"; a later one replaces an earlier one.
    std::optional<std::string> statistics;
    std::vector<std::string> remaining;
};

struct ApplyStatRow {
    std::string name;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
};

// The patch named by the first argument that is not an option, else the standard input.
std::optional<Bytes> read_patch(GitRun& run, const std::vector<std::string>& remaining) {
    auto named = std::find_if(remaining.begin(), remaining.end(), [](const std::string& a) { return !a.starts_with("-"); });
    // A lone "-" begins with a dash too and so also means the standard input. The input is
    // returned as a copy and stays in place, since the command reads the patch more than once.
    if (named == remaining.end()) return run.io.in;
    std::string path = path_join_normalize(run.sys.getcwd(), *named);
    auto bytes = run.sys.read_file("/", path, kMaxPatchBytes);
    if (!bytes) {
        run.io.err += fmt::format("error: can't open patch '{}': No such file or directory\n", *named);
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The name of a "--- " or "+++ " header: up to the first tab, without its first component.
std::string header_name(std::string_view rest) {
    rest = rest.substr(0, rest.find('\t'));
    // "a/src/x.c" gives "src/x.c", and "/dev/null" loses only its leading slash, which is why the
    // caller compares with "dev/null". A name without a slash is kept whole.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
    return std::string(rest);
}

// Makes one row for each "+++ " line that yields a name, in patch order, and counts the lines that
// follow into it. Hunk ranges are not read.
std::vector<ApplyStatRow> patch_stat_rows(std::string_view text) {
    std::vector<ApplyStatRow> rows;
    std::optional<std::string> old_name;
    // Lines count toward the file opened last; a file without a name on either side opens none,
    // and its lines count for nothing.
    bool counting = false;
    for (std::string_view line : split_lines(text)) {
        if (line.starts_with("--- ")) {
            old_name = header_name(line.substr(4));
            continue;
        }
        if (line.starts_with("+++ ")) {
            std::string name = header_name(line.substr(4));
            // A deleted file is named by its "--- " line.
            if (name == "dev/null") name = old_name && *old_name != "dev/null" ? *old_name : std::string();
            old_name.reset();
            counting = !name.empty();
            if (counting) rows.push_back({std::move(name), 0, 0});
            continue;
        }
        if (!counting || line.starts_with("+++") || line.starts_with("---")) continue;
        // rows.back() exists here, because counting turns true only together with a push.
        if (line.starts_with("+")) ++rows.back().added;
        else if (line.starts_with("-")) ++rows.back().removed;
    }
    return rows;
}

// Works from the patch text alone: neither repository nor work tree is consulted, so the figures
// do not tell whether the patch would apply.
std::int32_t apply_statistics(GitRun& run, const ApplyFlags& flags) {
    auto text = read_patch(run, flags.remaining);
    if (!text) return 128;
    const std::vector<ApplyStatRow> rows = patch_stat_rows(*text);
    Bytes& out = run.io.out;
    if (*flags.statistics == "--numstat") {
        for (const ApplyStatRow& r : rows) out += fmt::format("{}\t{}\t{}\n", r.added, r.removed, r.name);
    } else if (*flags.statistics == "--stat") {
        std::size_t width = 0;
        std::uint64_t added = 0, removed = 0;
        // The widest name must be known before the first row is written, as the bars are lined up
        // behind it. Two added lines and one removed line in "a.c", beside a "lib.c", give " a.c
        // |    3 ++-"; the signs are not scaled down.
        for (const ApplyStatRow& r : rows) width = std::max(width, r.name.size());
        for (const ApplyStatRow& r : rows) {
            out += fmt::format(" {:<{}} | {:>4} {}{}\n", r.name, width, r.added + r.removed, std::string(r.added, '+'),
                               std::string(r.removed, '-'));
            added += r.added;
            removed += r.removed;
        }
        out += git_diffstat_summary(rows.size(), added, removed);
    }
    return 0;
}

// The patch turned around: old and new names, hunk ranges and added and removed lines swapped.
std::string reverse_patch(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // The two headers are swapped as a pair. A "--- " line without a "+++ " line after it
        // falls through and is flipped as content, so a removed line whose text begins with "-- "
        // becomes "+-- ".
        if (line.starts_with("--- ") && i + 1 < lines.size() && lines[i + 1].starts_with("+++ ")) {
            out += fmt::format("--- {}\n+++ {}\n", lines[i + 1].substr(4), line.substr(4));
            ++i;
        } else if (line.starts_with("@@ ")) {
            std::string_view rest = line.substr(3);
            std::size_t close = rest.find(" @@");
            // The space separates the two ranges and is looked for only before the closing " @@",
            // as the text after it may hold spaces of its own. A header lacking either is copied
            // unchanged.
            std::size_t space = close == std::string_view::npos ? close : rest.substr(0, close).find(' ');
            if (space == std::string_view::npos) {
                out += line;
                out += '\n';
                continue;
            }
            std::string_view old_range = rest.substr(0, space);
            std::string_view new_range = rest.substr(space + 1, close - space - 1);
            while (old_range.starts_with('-')) old_range.remove_prefix(1);
            while (new_range.starts_with('+')) new_range.remove_prefix(1);
            // For "@@ -1,3 +1,4 @@ f", close is 9 and space is 4, so the ranges are "-1,3" and
            // "+1,4"; stripped of their signs and swapped, they give "@@ -1,4 +1,3 @@ f".
            out += fmt::format("@@ -{} +{} @@{}\n", new_range, old_range, rest.substr(close + 3));
        } else if (line.starts_with("+")) {
            out += fmt::format("-{}\n", line.substr(1));
        } else if (line.starts_with("-")) {
            out += fmt::format("+{}\n", line.substr(1));
        } else {
            out += line;
            out += '\n';
        }
    }
    return out;
}

// Takes off the leading "patch: ", seven characters, so that the text can follow the "error: "
// which the callers put in front.
std::string without_patch_prefix(std::string_view message) {
    if (message.starts_with("patch: ")) message.remove_prefix(7);
    return std::string(message);
}

// The path's entry becomes the blob, with the flags of its previous index entry (plain flags when
// it had none).
void set_keeping_flags(GitTree& updated, const GitTree& index, const std::string& path, std::string id) {
    TreeEntry entry;
    // Looked up in the index as read, not in updated, where an earlier change may have erased the
    // entry.
    if (auto previous = index.find(path); previous != index.end()) entry = previous->second;
    entry.id = std::move(id);
    updated[path] = std::move(entry);
}

// One step of a cached patch. The path is still as the patch names it, relative to the working
// directory; apply_cached maps it to the repository.
struct IndexChange {
    std::string path;
    std::optional<std::string> content;  // absent: removed
};

// Works out the new contents in memory, without writing anything, and fails as a whole at the
// first file that does not fit. Old contents come from the blobs that base names, so the work
// tree's files are not read.
Result<std::vector<IndexChange>, std::string> cached_changes(GitRun& run, std::string_view root, std::string_view text,
                                                             std::uint64_t strip, const GitTree& base) {
    const std::string cwd = run.sys.getcwd();
    auto parsed = text.starts_with("*** Begin Patch") ? patch_parse_envelope(text) : patch_parse_unified(text, strip);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<IndexChange> changes;
    for (const FilePatch& patch : *parsed) {
        if (!patch.old_path && !patch.new_path)
            return std::unexpected(std::string("patch has neither source nor destination"));
        std::string old_content;
        if (patch.old_path) {
            const std::string& source = *patch.old_path;
            auto path = git_repo_relative_path(root, path_join_normalize(cwd, source));
            if (!path) return std::unexpected(fmt::format("{}: outside the repository", source));
            auto entry = base.find(*path);
            if (entry == base.end()) return std::unexpected(fmt::format("{}: no such file", source));
            auto blob = git_read_object(run.sys, root, entry->second.id);
            if (!blob) return std::unexpected(fmt::format("{}: object missing", source));
            old_content.assign(blob->begin(), blob->end());
        }
        if (!run.sys.charge_cpu(old_content.size())) return std::unexpected(std::string("resource limit exceeded"));
        auto updated = patch_apply_file(old_content, patch);
        if (!updated) return std::unexpected(updated.error());
        if (!patch.new_path) {
            // A deletion whose hunks leave text behind means that the file holds more than the
            // patch set out to remove; one without hunks has nothing to compare and passes.
            if (!patch.hunks.empty() && !updated->empty())
                return std::unexpected(
                    fmt::format("deletion patch for '{}' does not remove all content", *patch.old_path));
            changes.push_back({*patch.old_path, std::nullopt});
            continue;
        }
        changes.push_back({*patch.new_path, std::move(*updated)});
        if (patch.old_path && *patch.old_path != *patch.new_path) changes.push_back({*patch.old_path, std::nullopt});
    }
    return changes;
}

std::int32_t apply_cached(GitRun& run, const ApplyFlags& flags) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto found = git_worktree_or_report(run);
    if (!found) return 128;
    const std::string& root = *found;
    auto index = git_read_index_or_fatal(sys, root, err);
    if (!index) return index.error();
    auto text = read_patch(run, flags.remaining);
    if (!text) return 128;
    std::optional<std::uint64_t> strip;
    bool check = false;
    for (const std::string& arg : flags.remaining) {
        if (arg == "--check") check = true;
        if (!strip && arg.starts_with("-p")) strip = parse_decimal_u64(std::string_view(arg).substr(2));
    }
    if (!sys.charge_cpu(text->size())) return sys.exhausted_status();
    GitTree base = git_head_tree(sys, root);
    for (const auto& [path, entry] : *index) base[path] = entry;
    auto changes = cached_changes(run, root, *text, strip.value_or(1), base);
    if (!changes) {
        err += fmt::format("error: {}\nerror: patch does not apply\n", without_patch_prefix(changes.error()));
        return 1;
    }
    const std::string cwd = sys.getcwd();
    GitTree updated = *index;
    std::vector<InstallOp> ops;
    for (const IndexChange& change : *changes) {
        auto path = git_repo_relative_path(root, path_join_normalize(cwd, change.path));
        if (!path) {
            err += fmt::format("error: {}: outside the repository\n", change.path);
            return 1;
        }
        if (!change.content) {
            updated.erase(*path);
            continue;
        }
        // The blob's id is known here while its write is only queued, so a check can still stop
        // without a trace.
        auto [id, op] = git_prepare_blob_write(root, *change.content);
        ops.push_back(std::move(op));
        set_keeping_flags(updated, *index, *path, std::move(id));
    }
    // A check tells whether the patch applies and changes nothing.
    if (check) return 0;
    // Queued after the blobs it names, and installed with them in one call.
    ops.push_back(git_prepare_index_write(root, updated));
    if (auto installed = sys.install_files("/", std::move(ops)); !installed) {
        err += fmt::format("git apply: {}\n", error_text(installed.error()));
        return 1;
    }
    return 0;
}

// Hands the patch to the patch engine with the working directory as its base. A fixed set of
// options is accepted and dropped, other unknown ones end with status 2, and the last -p given
// replaces the default "-p1".
std::int32_t apply_via_patch_command(GitRun& run, const std::vector<std::string>& remaining) {
    bool check = false;
    std::string strip = "-p1";
    std::vector<std::string> operands;
    for (const std::string& arg : remaining) {
        if (arg == "--check") check = true;
        else if (arg == "-v" || arg == "--verbose" || arg == "--3way" || arg == "--whitespace=nowarn" || arg == "-")
            continue;
        else if (arg.starts_with("-p")) strip = arg;
        else if (arg.starts_with("--unsafe-paths")) continue;
        else if (arg.starts_with("-")) {
            run.io.err += fmt::format("git: unsupported apply option: {}\n", arg);
            return 2;
        } else {
            operands.push_back(arg);
        }
    }
    // The patch files are read here, so that an unreadable one is reported like git does; their
    // texts reach the patch engine as one input.
    Bytes input;
    for (const std::string& operand : operands) {
        // The list holds a single name without a leading dash, so read_patch reads just this file
        // and does not fall back to the standard input.
        auto text = read_patch(run, {operand});
        if (!text) return 128;
        input += *text;
    }
    Bytes& patch_input = operands.empty() ? run.io.in : input;
    std::vector<std::string> patch_args = {strip};
    // The engine's messages are held back until its status is known: on success they pass
    // unchanged, on failure each line is reworded, "patch: x" becoming "error: x".
    Bytes collected;
    CommandIo io{patch_input, run.io.out, collected};
    std::uint32_t status = patch_command_run(run.sys, patch_args, io, false, run.sys.getcwd(), check);
    if (status == 0) {
        run.io.err += collected;
        return 0;
    }
    for (std::string_view line : split_lines(collected))
        run.io.err += fmt::format("error: {}\n", without_patch_prefix(line));
    run.io.err += "error: patch does not apply\n";
    return static_cast<std::int32_t>(status);
}

// Patches the work tree first and learns what to stage by comparing scans taken before and after.
// Files that were already modified but are untouched by the patch look the same in both, so their
// index entries are left alone.
std::int32_t apply_index(GitRun& run, const ApplyFlags& flags) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto found = git_worktree_or_report(run);
    if (!found) return 128;
    const std::string& root = *found;
    auto before = git_scan_worktree(sys, root, err);
    if (!before) return before.error();
    if (std::int32_t s = apply_via_patch_command(run, flags.remaining)) return s;
    auto after = git_scan_worktree(sys, root, err);
    if (!after) return after.error();
    auto index = git_read_index_or_fatal(sys, root, err);
    if (!index) return index.error();
    std::set<std::string> paths;
    for (const GitTree* t : {&*before, &*after})
        for (const auto& [p, e] : *t) paths.insert(p);
    GitTree updated = *index;
    for (const std::string& path : paths) {
        auto b = before->find(path);
        auto a = after->find(path);
        // Missing from either scan counts as a change, so created and deleted files are caught as
        // well as edited ones.
        bool same = b != before->end() && a != after->end() && b->second == a->second;
        if (same) continue;
        if (a == after->end()) {
            updated.erase(path);
            continue;
        }
        auto content = git_read_worktree_file(sys, root, path);
        if (!content) continue;
        // Each blob is written before the index that refers to it; the index is written once,
        // after the loop, so a failing blob leaves it as it was.
        auto id = git_write_blob(sys, root, *content);
        if (!id) {
            err += fmt::format("git apply: {}\n", id.error());
            return 1;
        }
        set_keeping_flags(updated, *index, path, std::move(*id));
    }
    if (auto e = git_write_index(sys, root, updated)) {
        git_report_write_failure(err, "the index", *e);
        return 128;
    }
    return 0;
}

// The first file of the patch whose git headers rename or copy it or change its mode: the patch
// engine applies content only, so such a patch is refused whole rather than applied in part.
std::optional<std::string> unsupported_header(std::string_view text) {
    // Stays empty if a header comes before the first "diff --git " line; the patch is still
    // refused then, as the returned value is present.
    std::string file;
    for (std::string_view line : split_lines(text)) {
        if (line.starts_with("diff --git ")) {
            std::string_view names = line.substr(11);
            file = std::string(names.substr(0, names.find(' ')));
            if (file.starts_with("a/")) file.erase(0, 2);
            continue;
        }
        // Creation and deletion are let through: "new file mode " and "deleted file mode " match
        // none of these.
        for (std::string_view header : {"rename from ", "rename to ", "copy from ", "copy to ", "old mode ", "new mode "})
            if (line.starts_with(header)) return file;
    }
    return std::nullopt;
}

// A path component that names the repository's store: ".git" in any case, also with trailing
// dots or spaces, or its short form "git~1".
bool names_git_dir(std::string_view component) {
    std::string lower;
    for (char c : component) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower == "git~1") return true;
    if (!lower.starts_with(".git")) return false;
    // Position 4 is just past ".git": ".GIT. " has only a dot and a space there and matches, while
    // ".gitignore" has "i" and does not.
    return lower.find_first_not_of(". ", 4) == std::string::npos;
}

// The first file of the patch whose path has a component naming the store; the patch would
// rewrite refs, the index or the configuration.
std::optional<std::string> path_into_git_dir(std::string_view text, const std::vector<std::string>& remaining) {
    std::uint64_t strip = 1;
    for (const std::string& arg : remaining)
        if (arg.starts_with("-p"))
            if (auto n = parse_decimal_u64(std::string_view(arg).substr(2))) strip = *n;
    auto parsed = text.starts_with("*** Begin Patch") ? patch_parse_envelope(text) : patch_parse_unified(text, strip);
    if (!parsed) return std::nullopt;
    for (const FilePatch& patch : *parsed) {
        // Both names are looked at, as a deletion has only an old one and a creation only a new
        // one.
        for (const std::optional<std::string>* path : {&patch.old_path, &patch.new_path}) {
            if (!*path) continue;
            std::string_view rest = **path;
            while (!rest.empty()) {
                const std::size_t slash = rest.find('/');
                if (names_git_dir(rest.substr(0, slash))) return **path;
                // The last component must end the loop here: npos + 1 wraps to 0, and removing
                // nothing would repeat it forever. For "sub/.git/config" the loop returns earlier,
                // on its second pass.
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Sorts the arguments, then takes one of three routes: the index alone, work tree and index, or
// the work tree alone. The checks on names and headers come before any change, so a refusal leaves
// files and index as they were.
std::int32_t git_cmd_apply(GitRun& run, std::span<const std::string> args) {
    ApplyFlags flags;
    for (const std::string& arg : args) {
        if (arg == "--index") flags.index = true;
        else if (arg == "--cached") flags.cached = flags.index = true;
        else if (arg == "-R" || arg == "--reverse") flags.reverse = true;
        else if (arg == "--stat" || arg == "--numstat" || arg == "--summary") flags.statistics = arg;
        else flags.remaining.push_back(arg);
    }
    if (flags.statistics) return apply_statistics(run, flags);
    {
        auto text = read_patch(run, flags.remaining);
        if (!text) return 128;
        if (auto path = path_into_git_dir(*text, flags.remaining)) {
            run.io.err += fmt::format("error: invalid path '{}'\n", *path);
            return 128;
        }
        if (auto file = unsupported_header(*text)) {
            run.io.err += fmt::format("error: {}: renames, copies and mode changes cannot be applied\n"
                                      "error: patch does not apply\n", *file);
            return 1;
        }
    }
    if (flags.reverse) {
        auto text = read_patch(run, flags.remaining);
        if (!text) return 128;
        // The reversed text takes the place of the standard input, and the file names are dropped
        // from remaining, so that later read_patch calls find no name and get this text.
        run.io.in = Bytes(reverse_patch(*text));
        std::erase_if(flags.remaining, [](const std::string& a) { return !a.starts_with("-"); });
    }
    // Comes before the index test, since --cached sets both flags.
    if (flags.cached) return apply_cached(run, flags);
    if (flags.index) return apply_index(run, flags);
    return apply_via_patch_command(run, flags.remaining);
}

}  // namespace tw
