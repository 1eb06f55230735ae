// git switch, git checkout and git restore, and the branch switch of the work tree behind them.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "commands/git/merge.h"
#include "commands/git/op_state.h"
#include "commands/git/work_commands.h"
#include "commands/git/worktree_paths.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

// Returns the entry as an optional so that a missing path can be compared like any other value.
// Two missing paths compare equal, and a missing path differs from every entry. The comparisons
// below rely on this to treat added, deleted and modified paths alike.
std::optional<TreeEntry> entry_of(const GitTree& tree, const std::string& path) {
    auto it = tree.find(path);
    if (it == tree.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// ---- the branch switch of the work tree ----

Result<WorktreeState, std::int32_t> git_load_worktree_state(Syscalls& sys, std::string_view root, Bytes& err) {
    // Gathers three views keyed by path: the HEAD tree, the index and the files on disk. The
    // checks of a switch compare these copies, so the state must be loaded before the work tree is
    // changed. If the index or the scan fails, its exit code is passed on as the error and no
    // partial state is returned.
    WorktreeState state;
    state.head = git_head_tree(sys, root);
    auto index = git_read_index_or_fatal(sys, root, err);
    if (!index) return std::unexpected(index.error());
    state.index = std::move(*index);
    auto scan = git_scan_worktree(sys, root, err);
    if (!scan) return std::unexpected(scan.error());
    state.scan = std::move(*scan);
    return state;
}

// Lists the paths that a switch to target would overwrite although they hold local changes. A path
// counts only if it is locally changed and its entry also differs between HEAD and target. With
// a.txt edited on disk and entry A in HEAD, a target with A leaves it out, while a target with B
// lists it.
std::vector<std::string> git_tree_changed_paths(const WorktreeState& state, const GitTree& target) {
    std::set<std::string> paths;
    // The union of index and HEAD is needed: a staged new file is only in the index, a staged
    // deletion only in HEAD. The set also gives each path once and in sorted order for the error
    // message.
    for (const auto& [path, entry] : state.index) paths.insert(path);
    for (const auto& [path, entry] : state.head) paths.insert(path);
    std::vector<std::string> changed;
    for (const std::string& path : paths) {
        auto in_index = entry_of(state.index, path);
        auto in_head = entry_of(state.head, path);
        // A path absent from the index but present in HEAD is a staged deletion and counts as
        // local without looking at the disk. For the others, either an unstaged change (disk
        // against index) or a staged one (HEAD against index) is enough.
        bool local = in_index ? (entry_of(state.scan, path) != in_index || in_head != in_index) : true;
        if (local && in_head != entry_of(target, path)) changed.push_back(path);
    }
    return changed;
}

// Refuses a switch that would write over files git does not track. A path blocks when it is on
// disk but in neither the index nor HEAD. Only its presence is tested, so a file whose content
// equals the target's blocks as well. Returns 0 when nothing blocks, otherwise 1 with the list in
// err.
std::int32_t git_refuse_untracked_overwrite(const WorktreeState& state, const GitTree& target,
                                            std::string_view operation, std::string_view action, Bytes& err) {
    std::vector<std::string> blocked;
    for (const auto& [path, entry] : target)
        if (state.scan.contains(path) && !state.index.contains(path) && !state.head.contains(path))
            blocked.push_back(path);
    if (blocked.empty()) return 0;
    err += fmt::format("error: The following untracked working tree files would be overwritten by {}:\n", operation);
    for (const std::string& path : blocked) err += fmt::format("\t{}\n", path);
    err += fmt::format("Please move or remove them before you {}.\nAborting\n", action);
    return 1;
}

// Moves the index and work tree to the commit target but leaves HEAD alone; callers update HEAD
// only after this returns 0. Both overwrite checks run before the first change to the work tree,
// so a refused switch leaves the files as they were. The result is used as the exit code of the
// command.
std::int32_t git_checkout_branch(Syscalls& sys, std::string_view root, std::string_view target, Bytes& err,
                                 bool force) {
    // An unfinished rebase, merge, cherry-pick or revert stops the switch even with force, because
    // these tests come before the force branch.
    if (git_read_rebase_state(sys, root)) {
        err += "fatal: cannot switch branch while rebasing\nConsider \"git rebase --abort\" or \"git rebase --continue\".\n";
        return 128;
    }
    if (auto pending = git_pending_operation(sys, root)) {
        std::string_view doing = pending->file == "MERGE_HEAD"         ? "merging"
                                 : pending->file == "CHERRY_PICK_HEAD" ? "cherry-picking"
                                                                       : "reverting";
        std::string_view command = pending->file == "MERGE_HEAD"         ? "merge"
                                   : pending->file == "CHERRY_PICK_HEAD" ? "cherry-pick"
                                                                         : "revert";
        err += fmt::format("fatal: cannot switch branch while {}\nConsider \"git {} --abort\" to give it up.\n", doing,
                           command);
        return 128;
    }
    if (auto branch = git_current_branch(sys, root))
        (void)git_write_file(sys, git_path(root, "PREV_HEAD"), fmt::format("{}\n", *branch));
    auto tree = git_commit_tree_or_fatal(sys, root, target, err);
    if (!tree) return tree.error();
    // A forced switch leaves here, so neither the local-change check nor the untracked-file check
    // below applies to it.
    if (force) return git_force_tree(sys, root, *tree, "checkout", err);
    auto state = git_load_worktree_state(sys, root, err);
    if (!state) return state.error();
    if (auto changed = git_tree_changed_paths(*state, *tree); !changed.empty()) {
        err += "error: Your local changes to the following files would be overwritten by checkout:\n";
        for (const std::string& path : changed) err += fmt::format("\t{}\n", path);
        err += "Please commit your changes or stash them before you switch branches.\nAborting\n";
        return 1;
    }
    if (std::int32_t s = git_refuse_untracked_overwrite(*state, *tree, "checkout", "switch branches", err); s != 0)
        return s;
    // Only the paths whose entry differs between the two commits are touched, so local changes
    // of every other path (deletions included) stay as they are.
    GitTree leaving, arriving;
    // A modified path lands in both maps, with its old entry in leaving and its new one in
    // arriving. With HEAD {a:1, b:2} and target {a:1, b:3, c:4}, leaving is {b:2}, arriving is
    // {b:3, c:4}, and a is in neither.
    for (const auto& [path, entry] : state->head)
        if (entry_of(*tree, path) != entry) leaving.emplace(path, entry);
    for (const auto& [path, entry] : *tree)
        if (entry_of(state->head, path) != entry) arriving.emplace(path, entry);
    if (auto e = git_apply_tree_to_worktree(sys, root, leaving, arriving, true))
        return git_report_worktree_failure(err, "switch", *e);
    // The new index is the target tree with the staged changes laid over it. This loses nothing
    // from the target: git_tree_changed_paths has already refused any staged path whose entry
    // differs between HEAD and target. If HEAD and target both hold x:1 and the index holds x:2,
    // the result keeps x:2.
    GitTree index = *tree;
    for (const auto& [path, entry] : state->index)
        if (entry_of(state->head, path) != entry) index[path] = entry;
    // Staged deletions have no index entry for the loop above to copy, so they are taken out here.
    // Otherwise the target's entry would bring the path back into the index.
    for (const auto& [path, entry] : state->head)
        if (!state->index.contains(path)) index.erase(path);
    if (auto e = git_write_index(sys, root, index)) {
        git_report_write_failure(err, "the index", *e);
        return 128;
    }
    return 0;
}

namespace {

// Switches to a local branch: work tree and index first, HEAD last, so a refused checkout leaves
// HEAD on the old branch. With announce set, the outcome is reported through err, not standard
// output.
std::int32_t checkout_existing_branch(Syscalls& sys, std::string_view root, const std::string& name, bool announce,
                                      Bytes& err, bool force = false) {
    auto id = git_read_ref_file(sys, root, fmt::format("refs/heads/{}", name));
    // The name becomes part of a path under refs/heads, so one containing ".." is rejected even if
    // a ref was read through it.
    if (!id || name.find("..") != std::string::npos) {
        err += fmt::format("fatal: invalid reference: {}\n", name);
        return 128;
    }
    auto current = git_current_branch(sys, root);
    // On a detached HEAD current is empty and never equals name, so the full switch runs. When the
    // branch is already current, force still resets the files to its commit, and HEAD needs no
    // update.
    if (current == name) {
        if (force)
            if (std::int32_t s = git_checkout_branch(sys, root, *id, err, true); s != 0) return s;
        if (announce) err += fmt::format("Already on '{}'\n", name);
        return 0;
    }
    if (std::int32_t s = git_checkout_branch(sys, root, *id, err, force); s != 0) return s;
    // Uses the branch name read before HEAD moves. A switch from main to topic gives "checkout:
    // moving from main to topic"; with no current branch the first name is "HEAD".
    std::string message = fmt::format("checkout: moving from {} to {}", current.value_or("HEAD"), name);
    if (auto e = git_switch_head_to_branch(sys, root, name, message)) {
        git_report_write_failure(err, "HEAD", *e);
        return 128;
    }
    if (announce) err += fmt::format("Switched to branch '{}'\n", name);
    return 0;
}

}  // namespace

// Silent, unforced variant for other commands: it prints no success message, and it still refuses
// to overwrite local changes or untracked files.
std::int32_t git_checkout_existing_branch(Syscalls& sys, std::string_view root, const std::string& name, Bytes& err) {
    return checkout_existing_branch(sys, root, name, false, err);
}

namespace {

// Checks out any revision that resolves to a commit and points HEAD at the id itself instead of a
// branch. As with a branch switch, HEAD is written only after the work tree has been moved.
std::int32_t checkout_detached(Syscalls& sys, std::string_view root, const std::string& revision, Bytes& err,
                              bool force = false) {
    auto id = git_resolve_revision(sys, root, revision);
    if (!id) {
        err += fmt::format("fatal: invalid reference: {}\n", revision);
        return 128;
    }
    if (std::int32_t s = git_checkout_branch(sys, root, *id, err, force); s != 0) return s;
    if (auto e = git_detach_head(sys, root, *id, fmt::format("checkout: moving to {}", revision))) {
        git_report_write_failure(err, "HEAD", *e);
        return 128;
    }
    err += fmt::format("Note: switching to '{}'.\nHEAD is now at {} {}\n", revision, git_abbrev_id(*id),
                       git_commit_subject_of(sys, root, *id));
    return 0;
}

std::int32_t create_and_switch_branch(GitRun& run, std::string_view root, const std::string& name,
                                      const std::optional<std::string>& start, bool force) {
    // On a branch that has no commit yet (a new repository) the new branch only renames it:
    // HEAD names the new branch, which the first commit creates.
    if (!start && git_ref_name_is_valid(name) && git_current_branch(run.sys, root) && !git_resolve_head(run.sys, root) &&
        !git_read_ref_file(run.sys, root, fmt::format("refs/heads/{}", name))) {
        // Only HEAD is rewritten on this path. There is no commit to check out, so the index and
        // the files stay as they are.
        if (auto e = git_switch_head_to_branch(run.sys, root, name, "")) {
            git_report_write_failure(run.io.err, "HEAD", *e);
            return 128;
        }
        run.io.err += fmt::format("Switched to a new branch '{}'\n", name);
        return 0;
    }
    // Branch creation is left to git_cmd_branch, whose argument order is rebuilt here: name topic
    // with start main and force gives {"-f", "topic", "main"}. If it fails, the switch is not
    // attempted.
    std::vector<std::string> branch_args;
    if (force) branch_args.emplace_back("-f");
    branch_args.push_back(name);
    if (start) branch_args.push_back(*start);
    if (std::int32_t s = git_cmd_branch(run, branch_args); s != 0) return s;
    Bytes& err = run.io.err;
    if (std::int32_t s = checkout_existing_branch(run.sys, root, name, true, err); s != 0) return s;
    // This text must match the message in checkout_existing_branch exactly, or the replacement by
    // the "new branch" wording silently stops happening. Only the end of err is compared, since
    // earlier output may precede it.
    std::string plain = fmt::format("Switched to branch '{}'\n", name);
    if (err.ends_with(plain)) {
        err.resize(err.size() - plain.size());
        err += fmt::format("Switched to a new branch '{}'\n", name);
    }
    return 0;
}

// Only "-" is looked up; other arguments come back unchanged. An empty result therefore means that
// no previous branch is recorded.
std::optional<std::string> expand_previous_branch(Syscalls& sys, std::string_view root, const std::string& arg) {
    if (arg == "-") return git_read_prev_head(sys, root);
    return arg;
}

// Writes one side of conflicted paths into the work tree. It works in two passes: every path is
// first matched to a blob id, and only then are files written, so a path without the wanted side
// stops the command before any file changes.
std::int32_t checkout_merge_stage(GitRun& run, std::string_view root, bool theirs,
                                  const std::vector<std::string>& paths) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    MergeStages stages = git_read_merge_stages(sys, root);
    if (paths.empty()) {
        git_report_error(err, "usage: git checkout --ours|--theirs PATH...");
        return 129;
    }
    const std::string cwd = sys.getcwd();
    std::vector<std::pair<std::string, std::string>> chosen;
    for (const std::string& typed : paths) {
        std::string path = git_user_path_to_repo_path(cwd, root, typed);
        auto it = stages.find(path);
        // A null pointer means the path has no merge stages; a pointer to an empty optional means
        // it has stages but not on this side. Both end in the same error.
        const std::optional<std::string>* side = nullptr;
        if (it != stages.end()) side = theirs ? &it->second.theirs : &it->second.ours;
        if (!side || !side->has_value()) {
            err += fmt::format("error: path '{}' does not have their version\n", typed);
            return 1;
        }
        chosen.emplace_back(path, **side);
    }
    // A failure in this pass does not undo the files already written. A corrupt object gives 128,
    // while another read error or a failed write gives 1.
    for (const auto& [path, id] : chosen) {
        auto blob = git_read_object_checked(sys, root, id);
        if (!blob && blob.error() == GitObjectError::Corrupt) {
            err += fmt::format("fatal: {}\n", git_object_error_text(blob.error(), id));
            return 128;
        }
        if (!blob) {
            err += fmt::format("error: missing blob for '{}'\n", path);
            return 1;
        }
        if (git_write_file(sys, path_join(root, path), std::move(*blob))) {
            err += fmt::format("error: cannot write '{}'\n", path);
            return 1;
        }
    }
    run.io.out += fmt::format("Updated {} path{} from the index\n", chosen.size(), chosen.size() == 1 ? "" : "s");
    return 0;
}

// Translates checkout's path form into restore arguments. Revision HEAD~1 with a.txt gives
// {"--source", "HEAD~1", "--staged", "--worktree", "--", "a.txt"}, which updates index and files.
// Without a source only {"--", "a.txt"} remains, and restore then defaults to the work tree alone.
std::vector<std::string> restore_args(const std::optional<std::string>& source, const std::vector<std::string>& paths) {
    std::vector<std::string> args;
    if (source) args = {"--source", *source, "--staged", "--worktree"};
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

}  // namespace

// ---- switch ----

std::int32_t git_cmd_switch(GitRun& run, std::span<const std::string> args) {
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    cursor.expand_short_flags("qcdf");
    bool create = false, force_create = false, detach = false, force = false;
    std::vector<std::string> targets;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            targets.push_back(item.text);
            continue;
        }
        const std::string& o = item.text;
        if (o == "-c" || o == "--create") create = true;
        else if (o == "-C" || o == "--force-create") create = force_create = true;
        else if (o == "-d" || o == "--detach") detach = true;
        else if (o == "-f" || o == "--force" || o == "--discard-changes") force = true;
        else if (o == "-q" || o == "--quiet" || o == "--no-guess" || o == "--no-track") {
        } else {
            git_report_error(err, fmt::format("unsupported switch option: {}", o));
            return 129;
        }
    }
    // Create takes a name and an optional start point. With no name or more than two operands it
    // falls through to the usage error below, as that accepts exactly one.
    if (create && (targets.size() == 1 || targets.size() == 2)) {
        std::optional<std::string> start;
        if (targets.size() == 2) start = targets[1];
        return create_and_switch_branch(run, *root, targets[0], start, force || force_create);
    }
    if (targets.size() != 1) {
        git_report_error(err, "usage: git switch [-c] BRANCH [START_POINT]");
        return 129;
    }
    if (detach) return checkout_detached(run.sys, *root, targets[0], err, force);
    auto name = expand_previous_branch(run.sys, *root, targets[0]);
    if (!name) {
        err += "fatal: no previous branch to switch to\n";
        return 128;
    }
    return checkout_existing_branch(run.sys, *root, *name, true, err, force);
}

// ---- checkout ----

std::int32_t git_cmd_checkout(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    auto [before, paths] = git_split_at_dashes(args);
    GitArgs cursor(before);
    cursor.expand_short_flags("qbf");
    bool create = false, force = false, detach = false;
    // Unset means neither side was asked for; false selects ours and true theirs. If both options
    // appear, the last one wins.
    std::optional<bool> theirs;
    std::vector<std::string> targets;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            targets.push_back(item.text);
            continue;
        }
        const std::string& o = item.text;
        if (o == "-b") create = true;
        else if (o == "-B") create = force = true;
        else if (o == "--detach") detach = true;
        else if (o == "-f" || o == "--force") force = true;
        else if (o == "--ours") theirs = false;
        else if (o == "--theirs") theirs = true;
        else if (o == "-q" || o == "--quiet") {
        } else {
            git_report_error(err, fmt::format("unsupported checkout option: {}", o));
            return 129;
        }
    }
    // Paths may come with or without "--": if none follow it, the plain operands are taken as
    // paths.
    if (theirs) return checkout_merge_stage(run, *root, *theirs, paths.empty() ? targets : paths);
    if (!paths.empty()) {
        std::optional<std::string> source;
        if (!targets.empty()) source = targets[0];
        return git_cmd_restore(run, restore_args(source, paths));
    }
    if (create && (targets.size() == 1 || targets.size() == 2)) {
        std::optional<std::string> start;
        if (targets.size() == 2) start = targets[1];
        return create_and_switch_branch(run, *root, targets[0], start, force);
    }
    // Forced without a target: the local changes are thrown away.
    if (targets.empty() && force && !create && !detach) {
        // In a repository without a commit there is nothing to reset to, so this succeeds without
        // doing anything. HEAD is not moved in either case.
        auto head = git_resolve_head(sys, *root);
        return head ? git_checkout_branch(sys, *root, *head, err, true) : 0;
    }
    if (targets.size() != 1) {
        git_report_error(err, "usage: git checkout [-b] BRANCH | [REVISION] -- PATH...");
        return 129;
    }
    const std::string& target = targets[0];
    if (detach) return checkout_detached(sys, *root, target, err, force);
    // A single operand is tried as a branch, then as a revision, then as a path. A name that is
    // both a branch and a file therefore switches branches; "git checkout -- name" restores the
    // file.
    auto name = expand_previous_branch(sys, *root, target);
    // Testing for ".." here lets an operand such as "../file.txt" go on to the later lookups,
    // instead of ending in the invalid-reference error of checkout_existing_branch.
    if (name && name->find("..") == std::string::npos &&
        git_read_ref_file(sys, *root, fmt::format("refs/heads/{}", *name)))
        return checkout_existing_branch(sys, *root, *name, true, err, force);
    if (git_resolve_revision(sys, *root, target)) return checkout_detached(sys, *root, target, err, force);
    if (git_arg_is_worktree_path(sys, *root, target)) return git_cmd_restore(run, restore_args(std::nullopt, {target}));
    err += fmt::format("error: pathspec '{}' did not match any file(s) known to git\n", target);
    return 1;
}

// ---- restore ----

std::int32_t git_cmd_restore(GitRun& run, std::span<const std::string> args) {
    Bytes& err = run.io.err;
    GitArgs cursor(args);
    cursor.with_value_flags("s").expand_short_flags("SWq");
    GitRestoreRequest request;
    std::optional<bool> theirs;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            request.operands.push_back(item.text);
            continue;
        }
        const std::string& o = item.text;
        if (o == "-S" || o == "--staged") request.staged = true;
        else if (o == "-W" || o == "--worktree") request.worktree = true;
        else if (o == "-s" || o == "--source") {
            auto value = cursor.value(item.value);
            // A missing value and an empty one are both refused, so request.source is never set to
            // an empty string.
            if (!value || value->empty()) {
                git_report_error(err, "--source requires a revision");
                return 129;
            }
            request.source = *value;
        } else if (o == "--ours") theirs = false;
        else if (o == "--theirs") theirs = true;
        else if (o == "-q" || o == "--quiet") {
        } else {
            git_report_error(err, fmt::format("unsupported restore option: {}", o));
            return 129;
        }
    }
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    // Comes before the empty-operand test, so --ours or --theirs without a path gives the usage
    // error and exit code 129 of checkout_merge_stage, not the 128 below.
    if (theirs) return checkout_merge_stage(run, *root, *theirs, request.operands);
    if (request.operands.empty()) {
        err += "fatal: you must specify path(s) to restore\n";
        return 128;
    }
    // The work tree is the default target. No option restores files only, --staged alone restores
    // the index only, and both options together restore both.
    if (!request.staged) request.worktree = true;
    return git_restore_paths(run.sys, *root, request, err);
}

}  // namespace tw
