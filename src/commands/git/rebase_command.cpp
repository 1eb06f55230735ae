// `git rebase`: the commits of the current branch that the upstream lacks are replayed one by one
// on a detached HEAD at the new base, and the branch is moved to the last of them. A conflict
// stops the replay with the remaining commits in REBASE_STATE, for --continue, --skip or --abort.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "commands/git/history.h"
#include "commands/git/history_commands.h"
#include "commands/git/merge.h"
#include "commands/git/worktree_paths.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

// What the steps of one rebase share. `run` is a reference, so the GitRun has to outlive this
// object.
struct RebaseRun {
    GitRun& run;
    std::string root;
};

// Names the commit both in the "could not apply" report and as the label of its side in the merge.
std::string commit_label(std::string_view id, const GitCommit& commit) {
    return fmt::format("{} ({})", git_abbrev_id(id), git_commit_subject(commit.message));
}

// Work tree and index to the commit's tree, whatever they held.
std::int32_t checkout_tree(RebaseRun& r, std::string_view id) {
    Syscalls& sys = r.run.sys;
    Bytes& err = r.run.io.err;
    auto tree = git_commit_tree_or_fatal(sys, r.root, id, err);
    if (!tree) return tree.error();
    auto state = git_load_worktree_state(sys, r.root, err);
    if (!state) return state.error();
    // Has to come before git_force_tree: this is the point where the switch can still be refused
    // with the work tree unchanged.
    if (std::int32_t s = git_refuse_untracked_overwrite(*state, *tree, "checkout", "switch branches", err)) return s;
    return git_force_tree(sys, r.root, *tree, "rebase", err);
}

// Commits `tree` on HEAD as a replay of `commit` (its author, time and message); the new id, or
// the status after the report.
Result<std::string, std::int32_t> commit_step(RebaseRun& r, const GitCommit& commit, const GitTree& tree,
                                              std::string_view action) {
    Syscalls& sys = r.run.sys;
    Bytes& err = r.run.io.err;
    auto head = git_resolve_head(sys, r.root);
    if (!head) return std::unexpected(1);
    // The current HEAD becomes the single parent, so the replayed commits form a straight line
    // even where the original was a merge.
    NewCommit created{{*head}, commit.author_name, commit.author_email, commit.time, commit.message};
    auto id = git_create_commit(sys, r.root, created, tree);
    if (!id) {
        git_report_write_failure(err, "the commit", id.error());
        return std::unexpected(128);
    }
    // HEAD moves only after the commit object has been written; if that write fails, HEAD still
    // points at the previous commit.
    if (auto e = git_update_head(sys, r.root, *id,
                                 fmt::format("rebase ({}): {}", action, git_commit_subject(commit.message)))) {
        git_report_write_failure(err, "HEAD", *e);
        return std::unexpected(128);
    }
    return *id;
}

// Runs when no commits remain. HEAD is then detached at the last replayed commit, and this moves
// the branch there and attaches HEAD to it again.
std::int32_t finish(RebaseRun& r, const RebaseState& state) {
    Syscalls& sys = r.run.sys;
    Bytes& err = r.run.io.err;
    auto head = git_resolve_head(sys, r.root);
    if (!head) return 1;
    const std::string ref = fmt::format("refs/heads/{}", state.branch);
    // The branch is written before HEAD is attached to it. The other way round, HEAD would for a
    // moment name the branch at its old commit while index and work tree hold the new one.
    if (git_write_ref(sys, r.root, ref, *head)) {
        err += fmt::format("git rebase: cannot update {}\n", ref);
        return 1;
    }
    if (auto e = git_switch_head_to_branch(sys, r.root, state.branch, fmt::format("rebase (finish): returning to {}", ref))) {
        git_report_write_failure(err, "HEAD", *e);
        return 128;
    }
    // The saved state goes last, so a failure in the steps above leaves it in place and --abort
    // still knows the original commit.
    git_clear_rebase_state(sys, r.root);
    r.run.io.out += fmt::format("Successfully rebased and updated {}.\n", ref);
    return 0;
}

// Each pass applies the first remaining commit to HEAD by a three-way merge, then commits, removes
// it from the list and saves the list. HEAD is resolved again in each pass, because the pass
// before may have moved it.
std::int32_t replay(RebaseRun& r, RebaseState state) {
    Syscalls& sys = r.run.sys;
    Bytes& err = r.run.io.err;
    while (true) {
        if (state.remaining.empty()) return finish(r, state);
        const std::string id = state.remaining.front();
        auto commit = git_read_commit(sys, r.root, id);
        if (!commit) {
            err += fmt::format("fatal: bad object {}\n", id);
            return 128;
        }
        auto head = git_resolve_head(sys, r.root);
        if (!head) return 1;
        // The change to replay is the difference from the first parent. A root commit has none,
        // and the empty optional is passed on to the tree lookup.
        std::optional<std::string> parent;
        if (!commit->parents.empty()) parent = commit->parents.front();
        auto base = git_tree_of_optional_commit(sys, r.root, parent, err);
        if (!base) return base.error();
        auto theirs = git_commit_tree_or_fatal(sys, r.root, id, err);
        if (!theirs) return theirs.error();
        auto ours = git_commit_tree_or_fatal(sys, r.root, *head, err);
        if (!ours) return ours.error();
        const std::string label = commit_label(id, *commit);
        // Applies the step from `base` to `theirs` on top of `ours`. If a file is 1 in the parent,
        // 2 in the commit and still 1 at HEAD, the result is 2.
        auto merged = git_merge_trees(sys, r.root, *base, *ours, *theirs, "HEAD", label);
        if (!merged) {
            git_report_write_failure(err, merged.error().path, merged.error().error);
            return 128;
        }
        // Work tree and index get the merged tree before conflicts are looked at, so that the user
        // finds the partly merged result there when the replay stops.
        if (auto e = git_apply_tree_to_worktree(sys, r.root, *ours, merged->tree, false))
            return git_report_worktree_failure(err, "rebase", *e);
        if (auto e = git_write_index(sys, r.root, merged->tree)) {
            git_report_write_failure(err, "the index", *e);
            return 128;
        }
        // The commit in conflict is still first in `remaining` when the state is saved. --continue
        // relies on that to find its author and message, and --skip relies on it to drop the right
        // commit.
        if (!merged->stages.empty()) {
            // The hints are printed only if both writes succeed, since --continue needs the saved
            // state to work. The status is 1 in either case.
            if (git_write_rebase_state(sys, r.root, state) && git_write_merge_stages(sys, r.root, merged->stages)) {
                for (const auto& [path, ids] : merged->stages)
                    err += fmt::format("CONFLICT (content): Merge conflict in {}\n", path);
                err += fmt::format(
                    "error: could not apply {}\nhint: Resolve all conflicts manually, mark them as resolved with\n"
                    "hint: \"git add/rm <pathspec>\", then run \"git rebase --continue\".\n"
                    "hint: You can instead skip this commit: run \"git rebase --skip\".\n"
                    "hint: To abort and get back to the state before \"git rebase\", run\n"
                    "hint: \"git rebase --abort\".\n",
                    label);
            }
            return 1;
        }
        // A commit whose change the new base already holds is dropped.
        if (merged->tree != *ours) {
            auto created = commit_step(r, *commit, merged->tree, "pick");
            if (!created) return created.error();
        }
        // A commit leaves the list once it is done or found to change nothing, and the list is
        // saved at once. With A, B and C to replay, the state holds B and C after A, and still
        // holds both if B then conflicts.
        state.remaining.erase(state.remaining.begin());
        if (!git_write_rebase_state(sys, r.root, state)) return 1;
    }
}

std::int32_t no_rebase(RebaseRun& r) {
    r.run.io.err += "fatal: No rebase in progress?\n";
    return 128;
}

// Finishes the commit that stopped the replay, using the index as the resolved tree, and then
// replays the rest.
std::int32_t rebase_continue(RebaseRun& r) {
    Syscalls& sys = r.run.sys;
    Bytes& err = r.run.io.err;
    auto state = git_read_rebase_state(sys, r.root);
    if (!state) return no_rebase(r);
    // Recorded merge stages mean that some paths are still in conflict, and the index cannot be
    // committed yet.
    if (!git_read_merge_stages(sys, r.root).empty()) {
        err += "error: you have unmerged paths\nhint: Mark them resolved with \"git add/rm <pathspec>\".\n";
        return 1;
    }
    if (state->remaining.empty()) {
        git_clear_rebase_state(sys, r.root);
        return 0;
    }
    // The stopped commit is the first in the list; the new commit takes its author, time and
    // message from it.
    auto commit = git_read_commit(sys, r.root, state->remaining.front());
    if (!commit) return 128;
    auto index = git_read_index_or_fatal(sys, r.root, err);
    if (!index) return index.error();
    // Taken before commit_step moves HEAD, because the change summary below needs the tree from
    // before the new commit.
    GitTree head_tree = git_head_tree(sys, r.root);
    // If the resolution leaves the index equal to HEAD, there is nothing to commit. The commit is
    // then dropped without a message, as replay does with one that changes nothing.
    if (*index != head_tree) {
        auto id = commit_step(r, *commit, *index, "continue");
        if (!id) return id.error();
        r.run.io.out += fmt::format("[detached HEAD {}] {}\n", git_abbrev_id(*id), git_commit_subject(commit->message));
        git_write_commit_change_summary(sys, r.root, head_tree, *index, r.run.io.out);
    }
    // From here on the commit counts as done. It has to leave the list before the state is saved
    // and handed to replay, or it would be applied a second time.
    state->remaining.erase(state->remaining.begin());
    git_clear_merge_state(sys, r.root);
    if (!git_write_rebase_state(sys, r.root, *state)) return 1;
    return replay(r, std::move(*state));
}

// Drops the stopped commit and puts index and work tree back to HEAD. A conflict stops the replay
// before anything is committed, so HEAD is still the last good step.
std::int32_t rebase_skip(RebaseRun& r) {
    Syscalls& sys = r.run.sys;
    auto state = git_read_rebase_state(sys, r.root);
    if (!state) return no_rebase(r);
    auto head = git_resolve_head(sys, r.root);
    if (!head) return 1;
    // The list may be empty, and erasing at the begin of an empty vector is undefined behaviour.
    if (!state->remaining.empty()) state->remaining.erase(state->remaining.begin());
    git_clear_merge_state(sys, r.root);
    if (std::int32_t s = checkout_tree(r, *head)) return s;
    // Saved after the tree has been reset, so if the reset is refused, the state on disk still
    // lists the skipped commit.
    if (!git_write_rebase_state(sys, r.root, *state)) return 1;
    return replay(r, std::move(*state));
}

// Returns to the commit where the branch stood before the rebase: tree first, then the branch ref,
// then HEAD. The saved state is cleared at the end, so an abort that fails halfway can be run
// again.
std::int32_t rebase_abort(RebaseRun& r) {
    Syscalls& sys = r.run.sys;
    Bytes& err = r.run.io.err;
    auto state = git_read_rebase_state(sys, r.root);
    if (!state) return no_rebase(r);
    if (std::int32_t s = checkout_tree(r, state->orig)) return s;
    const std::string ref = fmt::format("refs/heads/{}", state->branch);
    // The replay commits on a detached HEAD, so the branch normally still stands at `orig`.
    // Writing it anyway covers a finish that moved the branch but then failed to attach HEAD to
    // it.
    if (auto e = git_write_ref(sys, r.root, ref, state->orig)) {
        git_report_write_failure(err, ref, *e);
        return 128;
    }
    if (auto e = git_switch_head_to_branch(sys, r.root, state->branch, fmt::format("rebase (abort): returning to {}", ref))) {
        git_report_write_failure(err, "HEAD", *e);
        return 128;
    }
    git_clear_rebase_state(sys, r.root);
    return 0;
}

}  // namespace

// Checks everything that can refuse the rebase first, then puts the new base in place, detaches
// HEAD, saves the state and starts the replay.
std::int32_t git_cmd_rebase(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& out = run.io.out;
    Bytes& err = run.io.err;
    auto found = git_worktree_or_report(run);
    if (!found) return 128;
    RebaseRun r{run, *found};
    const std::string& root = r.root;
    std::optional<std::string> onto_name;
    std::vector<std::string> operands;
    GitArgs cursor(args);
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            operands.push_back(item.text);
            continue;
        }
        const std::string& o = item.text;
        // These three act as soon as they are met; arguments after them are not read. They have to
        // return from inside the loop, because the check after it refuses to go on while a rebase
        // is in progress.
        if (o == "--continue") return rebase_continue(r);
        if (o == "--skip") return rebase_skip(r);
        if (o == "--abort") return rebase_abort(r);
        // Accepted without effect, so that scripts that pass them keep working.
        if (o == "-q" || o == "--quiet" || o == "--no-verify" || o == "--no-autostash") continue;
        if (o == "--onto") {
            onto_name = cursor.value(item.value);
            if (!onto_name) {
                git_report_error(err, "--onto requires a revision");
                return 129;
            }
        } else if (o == "-i" || o == "--interactive") {
            err += "fatal: interactive rebase is not supported here\n";
            return 128;
        } else {
            git_report_error(err, fmt::format("unsupported rebase option: {}", o));
            return 129;
        }
    }
    // Starting again would overwrite the saved state and with it the commit that --abort returns
    // to.
    if (git_read_rebase_state(sys, root)) {
        err += "fatal: a rebase is already in progress\nhint: try \"git rebase --continue\" or \"git rebase --abort\"\n";
        return 128;
    }
    if (operands.empty() || operands.size() > 2) {
        git_report_error(err, "usage: git rebase [--onto NEWBASE] UPSTREAM [BRANCH]");
        return 129;
    }
    auto upstream = git_resolve_revision(sys, root, operands[0]);
    if (!upstream) {
        err += fmt::format("fatal: invalid upstream '{}'\n", operands[0]);
        return 128;
    }
    // Without --onto the commits go on top of the upstream itself. With it, the upstream only
    // decides which commits are replayed.
    std::string onto = *upstream;
    if (onto_name) {
        auto resolved = git_resolve_revision(sys, root, *onto_name);
        if (!resolved) {
            err += fmt::format("fatal: invalid reference '{}'\n", *onto_name);
            return 128;
        }
        onto = *resolved;
    } else {
        // Kept for the log text of the detach below, which names the new base as the user typed
        // it.
        onto_name = operands[0];
    }
    auto state = git_load_worktree_state(sys, root, err);
    if (!state) return state.error();
    // Local changes are refused here because checkout_tree later forces index and work tree to
    // another tree.
    if (std::vector<std::string> changed = git_local_change_paths(*state); !changed.empty()) {
        // Chooses the message. A path is unstaged if it exists in just one of index and work tree,
        // or in both with different entries. If no changed path is like that, the changes are all
        // staged.
        bool unstaged = std::any_of(changed.begin(), changed.end(), [&](const std::string& path) {
            auto i = state->index.find(path);
            auto s = state->scan.find(path);
            return (i == state->index.end()) != (s == state->scan.end()) ||
                   (i != state->index.end() && i->second != s->second);
        });
        err += fmt::format("error: cannot rebase: {}\nerror: Please commit or stash them.\n",
                           unstaged ? "You have unstaged changes." : "Your index contains uncommitted changes.");
        return 1;
    }
    // The switch comes after the check for local changes and before branch and HEAD are read, so
    // that both describe BRANCH. Upstream and new base were resolved earlier and are not affected
    // by it.
    if (operands.size() == 2)
        if (std::int32_t s = git_checkout_existing_branch(sys, root, operands[1], err)) return s;
    // The name is needed at the end, when finish moves this branch to the replayed commits.
    auto branch = git_current_branch(sys, root);
    if (!branch) {
        err += "fatal: rebasing a detached HEAD is not supported here\n";
        return 128;
    }
    auto head = git_resolve_head(sys, root);
    if (!head) {
        err += "fatal: no commit on the current branch to rebase\n";
        return 128;
    }
    // The upstream's history goes into a set, so that the walk from HEAD below can test each
    // commit quickly.
    const std::vector<std::string> ancestors = git_ancestors(sys, root, *upstream);
    const std::set<std::string> contained(ancestors.begin(), ancestors.end());
    std::vector<std::string> replayed;
    for (const CommitRecord& record : git_collect_commits(sys, root, *head)) {
        if (contained.contains(record.id)) break;
        replayed.push_back(record.id);
    }
    // The walk goes from HEAD backwards, but the replay has to start with the oldest commit. With
    // A-B-C-D and the upstream at B, the walk collects D and C, and they are replayed as C, then
    // D.
    std::reverse(replayed.begin(), replayed.end());
    // Nothing to do in two cases: the branch already sits on top of the upstream that is also the
    // new base, or it has no commits of its own and HEAD is already at the new base.
    if ((onto == *upstream && git_merge_base(sys, root, *head, *upstream) == *upstream) ||
        (replayed.empty() && *head == onto)) {
        out += fmt::format("Current branch {} is up to date.\n", *branch);
        return 0;
    }
    // Comes after all the checks above and before the first change, so a refused rebase does not
    // touch the saved head.
    git_save_orig_head(sys, root);
    // The files are switched while HEAD is still on the branch; if the checkout is refused, the
    // repository has not left its branch.
    if (std::int32_t s = checkout_tree(r, onto)) return s;
    // With no commits of its own, the branch just moves to the new base. HEAD has not been
    // detached, so there is no state to save and nothing to attach again.
    if (replayed.empty()) {
        if (auto e = git_update_head(sys, root, onto, fmt::format("rebase (finish): returning to refs/heads/{}", *branch))) {
            git_report_write_failure(err, "HEAD", *e);
            return 128;
        }
        out += fmt::format("Successfully rebased and updated refs/heads/{}.\n", *branch);
        return 0;
    }
    // From here the replayed commits go on a detached HEAD, and the branch keeps its old commit
    // until finish moves it.
    if (auto e = git_detach_head(sys, root, onto, fmt::format("rebase (start): checkout {}", *onto_name))) {
        git_report_write_failure(err, "HEAD", *e);
        return 128;
    }
    RebaseState rebase{*branch, *head, onto, std::move(replayed)};
    // Saved before the first commit is applied, so that --abort works even if the very first step
    // stops.
    if (!git_write_rebase_state(sys, root, rebase)) return 1;
    return replay(r, std::move(rebase));
}

}  // namespace tw
