/*
 * Turns a set of chosen paths into changes of the index and the work tree, and picks and formats
 * paths for other git commands. A restore reads the index, picks a source tree, resolves the
 * operands to paths, and cuts two trees down to those paths; the difference between them becomes
 * one batch for install_files. The selection functions lean on GitTree being ordered by path: the
 * entries below a directory form one run that begins at lower_bound. Memory for blob contents is
 * charged while the batch grows and released on each way out.
 */
#include "commands/git/worktree_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "commands/git/git_command.h"
#include "commands/git/op_state.h"
#include "kernel/syscall_error.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw {

namespace {

// The test runs before the addition because unsigned arithmetic would wrap to a small number; a
// sum past the limit stays at UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A path the tree lacks is dropped without an error. Restricting two trees to the same paths
// therefore keeps additions and removals visible as entries found in just one of them.
GitTree restricted(const GitTree& tree, const std::vector<std::string>& paths) {
    GitTree out;
    for (const std::string& p : paths)
        if (auto it = tree.find(p); it != tree.end()) out.insert(*it);
    return out;
}

// `dir` needs its trailing "/": with "src" alone, "src.txt" would match as well. One lookup is
// enough, since the first key not less than `dir` begins with it if any key does.
bool has_path_below(const GitTree& tree, const std::string& dir) {
    auto it = tree.lower_bound(dir);
    return it != tree.end() && it->first.starts_with(dir);
}

}  // namespace

// ---- restoring ----

std::int32_t git_report_worktree_failure(Bytes& err, std::string_view command, const GitWorktreeFailure& failure) {
    if (failure.fatal) {
        err += fmt::format("fatal: {}\n", failure.text);
        return 128;
    }
    err += fmt::format("git {}: {}\n", command, failure.text);
    return 1;
}

std::optional<GitWorktreeFailure> git_apply_tree_to_worktree(Syscalls& sys, std::string_view root,
                                                             const GitTree& old_tree, const GitTree& new_tree,
                                                             bool force) {
    // The batch holds the content of every file it writes; each is charged as it is read.
    std::uint64_t charge = 4096;
    // `charge` holds the total granted so far, and each return below releases exactly that amount.
    if (!sys.charge_memory(charge)) return GitWorktreeFailure{"memory limit exceeded"};
    std::vector<InstallOp> batch;
    std::vector<std::string> removed;
    for (const auto& [path, entry] : old_tree) {
        if (new_tree.contains(path)) continue;
        // The path is recorded even when no removal is queued for it, because the pruning after
        // the batch goes through all paths the new tree drops.
        removed.push_back(path_join(root, path));
        if (fs_is_regular_file(sys, removed.back())) batch.push_back(InstallOp::remove_file(removed.back()));
    }
    // A directory standing where the new tree has a file: the old entries below it are removed
    // above; then its directories, deepest first, must be empty.
    std::set<std::string, std::greater<>> emptied;
    for (const auto& [path, entry] : new_tree) {
        if (!fs_is_directory(sys, path_join(root, path))) continue;
        const std::string prefix = path + "/";
        // With a new file "lib" and an old entry "lib/a/b/c.txt", the set receives "lib", then
        // "lib/a" and "lib/a/b" from the slashes after the prefix.
        emptied.insert(path);
        for (auto it = old_tree.lower_bound(prefix); it != old_tree.end() && it->first.starts_with(prefix); ++it)
            for (std::size_t slash = it->first.find('/', prefix.size()); slash != std::string::npos;
                 slash = it->first.find('/', slash + 1))
                emptied.insert(it->first.substr(0, slash));
    }
    // The descending order puts "lib/a/b" before "lib/a" before "lib", so each directory has lost
    // its subdirectories by the time its own removal runs.
    for (const std::string& dir : emptied) batch.push_back(InstallOp::remove_empty_dir(path_join(root, dir)));
    for (const auto& [path, entry] : new_tree) {
        std::string absolute = path_join(root, path);
        auto old = old_tree.find(path);
        // Contents on disk are not compared here, so without force a locally edited file stays as
        // it is when its entry is the same in both trees.
        if (!force && old != old_tree.end() && old->second == entry && fs_is_regular_file(sys, absolute)) continue;
        auto content = git_read_object_checked(sys, root, entry.id);
        if (!content) {
            sys.release_memory(charge);
            if (content.error() == GitObjectError::Corrupt)
                return GitWorktreeFailure{git_object_error_text(content.error(), entry.id), true};
            return GitWorktreeFailure{fmt::format("missing blob {} for {}", entry.id, path)};
        }
        // Taken before the content is moved into the batch, after which its size could no longer
        // be relied on.
        const std::uint64_t held = saturating_add(content->size(), absolute.size());
        if (!sys.charge_memory(held)) {
            // The refused amount was not added to `charge`, so only the earlier grants are given
            // back.
            sys.release_memory(charge);
            return GitWorktreeFailure{"memory limit exceeded"};
        }
        charge = saturating_add(charge, held);
        // The blob of a symlink entry is its target text. For other entries the executable flag is
        // all that decides the mode.
        if (entry.symlink) batch.push_back(InstallOp::create_symlink(absolute, utf8_lossy(*content)));
        else batch.push_back(InstallOp::write_file(absolute, std::move(*content), entry.executable ? 0755 : 0644));
    }
    // The paths in the batch are already joined to the root, hence "/" as the base.
    if (auto done = sys.install_files("/", std::move(batch)); !done) {
        sys.release_memory(charge);
        return GitWorktreeFailure{error_text(done.error())};
    }
    // Pruning has to wait for the batch: until the files are gone, their parent directories are
    // not empty.
    for (const std::string& path : removed) git_prune_empty_dirs(sys, root, path);
    sys.release_memory(charge);
    return std::nullopt;
}

void git_clear_merge_stages_for(Syscalls& sys, std::string_view root, const std::vector<std::string>& paths) {
    MergeStages stages = git_read_merge_stages(sys, root);
    // Without recorded stages there is nothing to erase, and the write is skipped.
    if (stages.empty()) return;
    for (const std::string& p : paths) stages.erase(p);
    (void)git_write_merge_stages(sys, root, stages);
}

std::int32_t git_restore_paths(Syscalls& sys, std::string_view root, const GitRestoreRequest& request, Bytes& err) {
    auto index = git_read_index_or_fatal(sys, root, err);
    if (!index) return index.error();
    GitTree source;
    if (request.source) {
        auto id = git_resolve_revision(sys, root, *request.source);
        if (!id) {
            git_report_fatal(err, "unknown restore source");
            return 128;
        }
        auto tree = git_commit_tree_or_fatal(sys, root, *id, err);
        if (!tree) return tree.error();
        source = std::move(*tree);
    } else {
        source = request.staged ? git_head_tree(sys, root) : *index;
    }
    // Copied before the staged step edits the index, so that paths this step drops still count as
    // tracked in the filter below.
    const GitTree tracked_before = *index;
    const std::string cwd = sys.getcwd();
    if (request.staged) {
        // Operands are matched against both trees, so a path that exists in the index or in the
        // source alone can still be selected.
        auto paths = git_resolve_pathspecs(cwd, root, request.operands, *index, source);
        if (!paths) {
            git_report_fatal(err, paths.error());
            return 128;
        }
        for (const std::string& p : *paths) {
            // A selected path that the source lacks leaves the index; this is how a newly added
            // file is unstaged when HEAD does not have it.
            if (auto it = source.find(p); it != source.end()) (*index)[p] = it->second;
            else index->erase(p);
        }
        if (auto e = git_write_index(sys, root, *index)) {
            git_report_write_failure(err, "the index", *e);
            return 128;
        }
        git_clear_merge_stages_for(sys, root, *paths);
        if (!request.worktree) return 0;
    }
    auto scan = git_scan_worktree(sys, root, err);
    if (!scan) return scan.error();
    // After a staged restore the index already carries the source entries for the selected paths.
    // This is a reference, so the index must not change from here on.
    const GitTree& wanted = request.staged ? *index : source;
    auto paths = git_resolve_pathspecs(cwd, root, request.operands, wanted, *scan);
    if (!paths) {
        git_report_fatal(err, paths.error());
        return 128;
    }
    // Untracked files matched by a pathspec such as "." are never touched.
    std::erase_if(*paths, [&](const std::string& p) {
        // Take "notes.txt", present on disk but in none of the three trees. Left in, it would
        // appear in the restricted scan and not in the restricted `wanted`, and applying them
        // would delete it. A path that was tracked before stays in the list and is deleted if
        // `wanted` lacks it.
        return !wanted.contains(p) && !tracked_before.contains(p) && !source.contains(p);
    });
    // The scan serves as the old tree, so the removals are based on what is on disk. Force makes
    // every wanted path be written again.
    if (auto e = git_apply_tree_to_worktree(sys, root, restricted(*scan, *paths), restricted(wanted, *paths), true))
        return git_report_worktree_failure(err, "restore", *e);
    return 0;
}

std::vector<std::string> git_ignored_operands(const std::vector<std::string>& operands, std::string_view cwd,
                                              std::string_view root, const GitTree& scan, const GitTree& index,
                                              const std::vector<IgnoreRule>& rules) {
    std::vector<std::string> selected;
    for (const std::string& operand : operands) {
        std::string rel = git_user_path_to_repo_path(cwd, root, operand);
        // The operand must itself be an entry of the scan; a directory operand is not expanded to
        // the files below it.
        if (scan.contains(rel) && !index.contains(rel) && git_is_ignored(rules, rel)) selected.push_back(rel);
    }
    return selected;
}

// ---- selections and display ----

std::vector<std::string> git_fold_untracked(const std::vector<std::string>& untracked, const GitTree& tracked,
                                            std::string_view kept_dir) {
    std::set<std::string> result;
    for (const std::string& p : untracked) {
        std::string shown = p;
        // Directories are tried from the outermost inwards and the first that qualifies wins. With
        // "build/x.c" tracked, "build/out/a.o" fails at "build/" and folds to "build/out/". If no
        // directory qualifies, the path is shown whole.
        for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
            std::string dir = p.substr(0, slash + 1);
            if (!has_path_below(tracked, dir) && !kept_dir.starts_with(dir)) {
                shown = std::move(dir);
                break;
            }
        }
        result.insert(std::move(shown));
    }
    return {result.begin(), result.end()};
}

std::vector<std::string> git_clean_candidates(const GitTree& scan, const GitTree& index,
                                              const std::vector<IgnoreRule>& rules, bool include_ignored,
                                              const std::vector<std::string>& operands) {
    std::vector<std::string> selected;
    for (const auto& [path, entry] : scan) {
        if (index.contains(path)) continue;
        if (!include_ignored && git_is_ignored(rules, path)) continue;
        // The "/" check keeps the match on a whole path component: operand "src" selects "src/a.c"
        // but not "src2/a.c". No operands select everything.
        bool named = operands.empty() || std::any_of(operands.begin(), operands.end(), [&](const std::string& o) {
                         return path == o || (path.size() > o.size() && path.starts_with(o) && path[o.size()] == '/');
                     });
        if (named) selected.push_back(path);
    }
    return selected;
}

Result<GitCheckedOperand, std::string> git_checked_worktree_operand(std::string_view cwd, std::string_view root,
                                                                   std::string_view operand) {
    // Normalizing comes first so that ".." parts are resolved before the path is compared with the
    // root.
    std::string absolute = path_join_normalize(cwd, operand);
    if (!path_is_within(root, absolute) || git_path_is_in_git_dir(root, absolute))
        return std::unexpected(fmt::format("pathspec '{}' is outside the working tree", operand));
    auto rel = git_repo_relative_path(root, absolute);
    if (!rel) return std::unexpected(fmt::format("pathspec '{}' does not name a file", operand));
    return GitCheckedOperand{std::move(absolute), std::move(*rel)};
}

// The match is on plain text, so a caller who wants one directory passes it with a trailing "/".
// An empty `dir` lists the whole index.
std::vector<std::string> git_paths_under(const GitTree& index, std::string_view dir) {
    std::vector<std::string> paths;
    for (auto it = index.lower_bound(std::string(dir)); it != index.end() && it->first.starts_with(dir); ++it)
        paths.push_back(it->first);
    return paths;
}

// Covers both readings of the operand, the file itself and the entries below it as a directory. An
// empty result means the index knows neither.
std::vector<std::string> git_rm_selection(const GitTree& index, std::string_view path) {
    std::vector<std::string> paths;
    if (index.contains(std::string(path))) paths.emplace_back(path);
    for (std::string& p : git_paths_under(index, fmt::format("{}/", path))) paths.push_back(std::move(p));
    return paths;
}

// A path outside the prefix climbs to the root and descends again, even if they share parents:
// with prefix "src/lib/", "src/b.c" becomes "../../src/b.c", one "../" for each slash of the
// prefix.
std::string git_display_path(std::string_view prefix, std::string_view path) {
    if (prefix.empty()) return std::string(path);
    if (path == prefix) return "./";
    if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
    std::string shown;
    for (char c : prefix)
        if (c == '/') shown += "../";
    return shown + std::string(path);
}

std::string git_display_rename(std::string_view prefix, const std::optional<std::string>& origin,
                               std::string_view path) {
    if (!origin) return git_display_path(prefix, path);
    return fmt::format("{} -> {}", git_display_path(prefix, *origin), git_display_path(prefix, path));
}

void git_write_change_line(GitChangeKind kind, std::string_view path, Bytes& out) {
    std::string_view label = kind == GitChangeKind::NewFile    ? "new file:"
                             : kind == GitChangeKind::Modified ? "modified:"
                             : kind == GitChangeKind::Deleted  ? "deleted:"
                                                               : "renamed:";
    // Labels are padded to 11 characters, so the paths line up after labels of different length.
    out += fmt::format("\t{:<11} {}\n", label, path);
}

std::string git_continue_hint(bool conflicts_remain, std::string_view operation) {
    return conflicts_remain ? fmt::format("  (fix conflicts and run \"git {} --continue\")\n", operation)
                            : fmt::format("  (all conflicts fixed: run \"git {} --continue\")\n", operation);
}

}  // namespace tw
