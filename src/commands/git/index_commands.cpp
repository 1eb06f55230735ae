// git rm, git mv, git reset, git clean, git ls-files, git ls-tree and git cat-file.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/sat.h"
#include "base/utf8.h"
#include "commands/git/op_state.h"
#include "commands/git/work_commands.h"
#include "commands/git/worktree_paths.h"
#include "kernel/syscall_error.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw {

namespace {

// Limits the operands typed, not the files they expand to. The usage message in git_cmd_rm spells
// the number out, so the two must change together.
constexpr std::size_t kMaxRmPaths = 256;

// Tests for overflow by subtracting from the maximum, because a + b itself would wrap. With a at
// UINT64_MAX - 10 and b at 4096 the result is UINT64_MAX, not 4085.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A missing path gives an empty optional, so two lookups compare equal when both trees lack the
// path as well as when both hold the same id.
std::optional<std::string> id_in(const GitTree& tree, const std::string& path) {
    auto it = tree.find(path);
    if (it == tree.end()) return std::nullopt;
    return it->second.id;
}

// The blob id of a work-tree path as it is now: a link's target text, a regular file's content,
// or nothing. Fails with the exhausted status when the read cannot be paid for.
Result<std::optional<std::string>, std::int32_t> worktree_blob_id(Syscalls& sys, const std::string& absolute) {
    // The link itself is examined, not what it points to, which is why file type 2 with its target
    // text can be seen on the next lines.
    auto st = sys.stat("/", absolute, false);
    if (!st) return std::optional<std::string>{};
    if (st->file_type == 2) return std::optional<std::string>{git_blob_id(st->link_target.value_or(""))};
    if (!fs_is_regular_file(sys, absolute)) return std::optional<std::string>{};
    // Memory is charged before the read and given back on each way out after that, including a
    // refused CPU charge. The hash alone leaves this function, so no charge outlives the call.
    if (!sys.charge_memory(st->size)) return std::unexpected(sys.exhausted_status());
    if (!sys.charge_cpu(st->size)) {
        sys.release_memory(st->size);
        return std::unexpected(sys.exhausted_status());
    }
    // A file that cannot be read counts as nothing, the same answer as for a missing path; just
    // the two charges produce an error status.
    auto bytes = sys.read_file("/", absolute, st->size);
    sys.release_memory(st->size);
    if (!bytes) return std::optional<std::string>{};
    return std::optional<std::string>{git_blob_id(*bytes)};
}

}  // namespace

// ---- rm ----

std::int32_t git_cmd_rm(GitRun& run, std::span<const std::string> args) {
    // Runs in two phases. First the operands are resolved and checked with no change to the work
    // tree or index on disk, so a refused operand leaves everything in place. Then the removals
    // and the new index go into one batch, and directories, merge stages and output follow once
    // that batch has succeeded.
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    GitArgs cursor(args);
    cursor.expand_short_flags("rfq");
    bool cached = false, force = false, recursive = false, quiet = false, ignore_unmatch = false;
    std::vector<std::string> operands;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        if (item.kind == GitArgItem::Kind::Positional) operands.push_back(o);
        else if (o == "--cached") cached = true;
        else if (o == "-f" || o == "--force") force = true;
        else if (o == "-r") recursive = true;
        else if (o == "-q" || o == "--quiet") quiet = true;
        else if (o == "--ignore-unmatch") ignore_unmatch = true;
        else {
            git_report_error(err, fmt::format("unsupported rm option: {}", o));
            return 129;
        }
    }
    // This check comes before the repository is looked up, so wrong usage is reported as 129 even
    // outside a work tree.
    if (operands.empty() || operands.size() > kMaxRmPaths) {
        git_report_error(err, "git rm requires between 1 and 256 file paths");
        return 129;
    }
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    auto index = git_read_index_or_fatal(sys, *root, err);
    if (!index) return index.error();
    GitTree head = git_head_tree(sys, *root);
    // Paths with merge stages are exempt from the local-modification check below, and their stages
    // are cleared after the removal.
    MergeStages stages = git_read_merge_stages(sys, *root);
    const std::string cwd = sys.getcwd();
    std::vector<std::string> removed;
    std::set<std::string> seen;
    for (const std::string& operand : operands) {
        auto checked = git_checked_worktree_operand(cwd, *root, operand);
        if (!checked) {
            git_report_fatal(err, checked.error());
            return 128;
        }
        const std::string& path = checked->path;
        // The selection is made against the index, so untracked files cannot match an operand.
        std::vector<std::string> matches = git_rm_selection(*index, path);
        if (matches.empty()) {
            if (ignore_unmatch) continue;
            err += fmt::format("fatal: pathspec '{}' did not match any files\n", operand);
            return 128;
        }
        // A single match can still come from a directory: the operand src may select just src/a.c.
        // Comparing the match with the operand's own path catches this, so -r is required there
        // too.
        if ((matches.size() > 1 || matches.front() != path) && !recursive) {
            err += fmt::format("fatal: not removing '{}' recursively without -r\n", operand);
            return 128;
        }
        // A file deleted from the work tree is removed from the index; anything else standing at
        // its path is refused.
        if (matches.size() == 1 && matches.front() == path && !cached && fs_path_exists(sys, checked->absolute) &&
            !fs_is_regular_file(sys, checked->absolute)) {
            err += fmt::format("fatal: pathspec '{}' is missing\n", operand);
            return 128;
        }
        for (const std::string& match : matches) {
            // A file deleted from the work tree has nothing left to lose: its staged content
            // stays in the store.
            if (!force && !stages.contains(match) && sys.stat("/", path_join(*root, match), false)) {
                // Three ids are compared: work tree, index and HEAD. A plain removal needs all
                // three equal. With --cached the file stays on disk, so it is enough that the
                // staged id equals one of the others. For HEAD A, index B and file B, --cached
                // passes and plain rm is refused; with file C both are refused.
                auto current = worktree_blob_id(sys, path_join(*root, match));
                // A refused charge ends the command with the exhausted status and no message of
                // its own.
                if (!current) return current.error();
                auto staged = id_in(*index, match);
                bool clean_worktree = *current == staged;
                bool clean_index = staged == id_in(head, match);
                if (cached ? !(clean_worktree || clean_index) : !(clean_worktree && clean_index)) {
                    err += fmt::format(
                        "error: the following file has local modifications:\n    {}\n"
                        "(use --cached to keep the file, or -f to force removal)\n",
                        match);
                    return 1;
                }
            }
            // Overlapping operands such as src and src/a.c select the same file twice. The set
            // keeps it from being batched and printed twice, while the vector keeps the order of
            // selection.
            if (seen.insert(match).second) removed.push_back(match);
        }
    }
    // The batch holds the removed paths and the new index text.
    std::uint64_t charge = saturating_add(4096, sat_mul(index->size(), 128));
    // The charge is an estimate of 4096 bytes plus 128 for each index entry, so 100 entries cost
    // 16896. It is taken before the batch is built and released right after the install, whether
    // that succeeds or not.
    if (!sys.charge_memory(charge)) return sys.exhausted_status();
    std::vector<InstallOp> batch;
    for (const std::string& path : removed) {
        std::string absolute = path_join(*root, path);
        // With --cached no file removal is queued, so the batch holds nothing but the index write.
        // A file already gone from disk still has its entry erased below.
        if (!cached && fs_is_regular_file(sys, absolute)) batch.push_back(InstallOp::remove_file(absolute));
        index->erase(path);
    }
    // This must come after the loop, because the new index text has to reflect the erased entries.
    batch.push_back(git_prepare_index_write(*root, *index));
    auto done = sys.install_files("/", std::move(batch));
    sys.release_memory(charge);
    if (!done) {
        err += fmt::format("git rm: {}\n", error_text(done.error()));
        return 1;
    }
    // Pruning waits until the files are gone, since a directory still holding them would not be
    // empty.
    if (!cached)
        for (const std::string& path : removed) git_prune_empty_dirs(sys, *root, path_join(*root, path));
    // Stages are cleared just for the removed paths, so conflicts elsewhere stay recorded.
    if (!stages.empty()) git_clear_merge_stages_for(sys, *root, removed);
    if (!quiet)
        for (const std::string& path : removed) run.io.out += fmt::format("rm '{}'\n", path);
    return 0;
}

// ---- mv ----

std::int32_t git_cmd_mv(GitRun& run, std::span<const std::string> args) {
    // Plans the moves first and checks sources and targets, then reads the contents and builds one
    // batch with the removals, the writes and the new index. Nothing on disk changes before
    // install_files, so an error up to that point leaves the work tree and index as they were.
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    GitArgs cursor(args);
    cursor.expand_short_flags("fkv");
    bool force = false;
    std::vector<std::string> operands;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        // Operands are kept in order, because the last one becomes the destination. The flags -k,
        // -v and --verbose are accepted but change nothing.
        if (item.kind == GitArgItem::Kind::Positional) operands.push_back(o);
        else if (o == "-f" || o == "--force") force = true;
        else if (o == "-k" || o == "-v" || o == "--verbose") {
        } else {
            git_report_error(err, fmt::format("unsupported mv option: {}", o));
            return 129;
        }
    }
    if (operands.size() < 2) {
        git_report_error(err, "usage: git mv SOURCE... DESTINATION");
        return 129;
    }
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    const std::string cwd = sys.getcwd();
    auto destination = git_checked_worktree_operand(cwd, *root, operands.back());
    if (!destination) {
        git_report_fatal(err, destination.error());
        return 128;
    }
    // Decided once, before the moves, so a directory that the command itself creates does not
    // change how later sources are placed.
    bool into_directory = fs_is_directory(sys, destination->absolute);
    // Several sources need an existing directory, as they could not share one plain target name.
    if (operands.size() > 2 && !into_directory) {
        git_report_error(err, "destination must be a directory when moving several sources");
        return 129;
    }
    auto index = git_read_index_or_fatal(sys, *root, err);
    if (!index) return index.error();
    struct Move {
        std::string from_absolute, from, to_absolute, to;
    };
    std::vector<Move> moves;
    // Holds targets taken by earlier sources of this command, which neither the disk nor the index
    // shows yet. Moving a/x and b/x into dir makes both claim dir/x, and the second is refused
    // without -f.
    std::set<std::string> claimed;
    for (std::size_t i = 0; i + 1 < operands.size(); ++i) {
        const std::string& operand = operands[i];
        auto source = git_checked_worktree_operand(cwd, *root, operand);
        if (!source) {
            git_report_fatal(err, source.error());
            return 128;
        }
        const std::string& s = source->path;
        bool directory = fs_is_directory(sys, source->absolute);
        // A directory is expanded to its tracked files, and these are moved one by one; untracked
        // files in it are not part of the plan. The slash in the prefix keeps src2/a.c out when
        // src is moved. An untracked file, or a directory with nothing tracked, is reported as a
        // bad source.
        std::vector<std::string> listed = directory ? git_paths_under(*index, s + "/") : std::vector<std::string>{s};
        if (listed.empty() || !std::all_of(listed.begin(), listed.end(), [&](const std::string& p) {
                return index->contains(p);
            })) {
            err += fmt::format("fatal: bad source, source={}, destination={}\n", operand, destination->path);
            return 128;
        }
        // Takes the last path component: src/lib gives lib, and a name without a slash is used
        // whole.
        std::string base = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
        for (const std::string& p : listed) {
            std::string target;
            if (p == s) {
                target = into_directory ? fmt::format("{}/{}", destination->path, base) : destination->path;
            } else {
                // The part below the source directory is kept. Moving src/lib, the file
                // src/lib/x/y.c has the rest x/y.c; it becomes dst/lib/x/y.c when dst is an
                // existing directory, and dst/x/y.c when it is not, since dst is then the new name
                // of the directory.
                std::string rest = p.substr(s.size() + 1);
                target = into_directory ? fmt::format("{}/{}/{}", destination->path, base, rest)
                                        : fmt::format("{}/{}", destination->path, rest);
            }
            std::string target_absolute = path_join(*root, target);
            // A target must be free on disk, in the index and among earlier moves. The index is
            // asked separately because a tracked file may be missing from the work tree. With -f
            // the three checks are skipped.
            if (!force && (fs_path_exists(sys, target_absolute) || index->contains(target) || claimed.contains(target))) {
                err += fmt::format("fatal: destination exists, source={}, destination={}\n", operand, target);
                return 128;
            }
            claimed.insert(target);
            moves.push_back({path_join(*root, p), p, std::move(target_absolute), std::move(target)});
        }
    }
    // The batch holds the moved files' content (charged as each is read) and the new index text.
    std::uint64_t charge = saturating_add(4096, sat_mul(index->size(), 128));
    if (!sys.charge_memory(charge)) return sys.exhausted_status();
    // Gives back the whole charge collected so far. The lambda sees charge by reference, so
    // contents added to it inside the loop are released too.
    auto fail = [&](std::string_view text) {
        sys.release_memory(charge);
        err += fmt::format("git mv: {}\n", text);
        return 1;
    };
    std::vector<InstallOp> batch;
    for (const Move& move : moves) {
        // Supplies the link target and the mode bits, which must be read while the source still
        // exists.
        auto st = sys.stat("/", move.from_absolute, false);
        if (!st) return fail(error_text(st.error()));
        bool link = st->file_type == 2;
        std::optional<Bytes> content;
        // For a link the content is its target text, so the link itself is moved and not the file
        // it points to.
        if (link) content = Bytes(st->link_target.value_or(""));
        else content = git_read_worktree_file(sys, *root, move.from);
        if (!content) return fail(fmt::format("cannot read '{}'", move.from));
        // charge grows after this call has succeeded. A refused amount is therefore not released
        // by fail, while a later CPU refusal does release it.
        if (!sys.charge_memory(content->size())) return fail("memory limit exceeded");
        charge = saturating_add(charge, content->size());
        if (!sys.charge_cpu(content->size())) return fail("cpu limit exceeded");
        // The source is queued for removal ahead of the write, and the target's parent directories
        // ahead of the file or link. The contents are already in memory by then, so the write does
        // not depend on the source.
        batch.push_back(InstallOp::remove_file(move.from_absolute));
        if (auto parent = vfs_parent_path(move.to_absolute)) batch.push_back(InstallOp::create_dir_all(std::string(*parent)));
        if (link) batch.push_back(InstallOp::create_symlink(move.to_absolute, utf8_lossy(*content)));
        else batch.push_back(InstallOp::write_file(move.to_absolute, std::move(*content), st->mode & 07777));
        // The index entry moves unchanged: an unstaged edit of the file stays unstaged.
        TreeEntry entry = index->at(move.from);
        // The entry was copied above because erasing destroys the original. Under -f the
        // assignment that follows replaces an entry already standing at the target.
        index->erase(move.from);
        (*index)[move.to] = entry;
    }
    // Built after the loop so that the index text carries the new paths, and sent in the same
    // batch as the file moves.
    batch.push_back(git_prepare_index_write(*root, *index));
    auto done = sys.install_files("/", std::move(batch));
    sys.release_memory(charge);
    if (!done) {
        err += fmt::format("git mv: {}\n", error_text(done.error()));
        return 1;
    }
    // Source directories left empty by the move are cleaned up after the install has emptied them.
    for (const Move& move : moves) git_prune_empty_dirs(sys, *root, move.from_absolute);
    return 0;
}

// ---- reset ----

std::int32_t git_cmd_reset(GitRun& run, std::span<const std::string> args) {
    // Moves HEAD to a commit and, depending on the mode, brings the index and work tree along:
    // soft moves HEAD alone, mixed also rewrites the index, hard does both and rewrites files too.
    // With paths it restores those paths and leaves HEAD where it is. The root is looked up before
    // parsing because telling paths from revisions needs it.
    Syscalls& sys = run.sys;
    Bytes& out = run.io.out;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    enum class Mode : std::uint8_t { Soft, Mixed, Hard };
    Mode mode = Mode::Mixed;
    // Arguments after the double dash are taken as paths without being tried as a revision, which
    // is how to name a file that shares its name with a branch.
    auto [before, after] = git_split_at_dashes(args);
    GitArgs cursor(before);
    cursor.expand_short_flags("q");
    std::optional<std::string> revision;
    std::vector<std::string> paths;
    // Reports the problem itself and returns false, so the callers just return 128. After the
    // separator the same check applies: text that is not a work-tree path is refused.
    auto take_path = [&](const std::string& text) {
        if (!git_arg_is_worktree_path(sys, *root, text)) {
            git_report_ambiguous_argument(err, text);
            return false;
        }
        paths.push_back(text);
        return true;
    };
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        if (item.kind == GitArgItem::Kind::Positional) {
            // The first positional that resolves is the revision, even if a file has the same
            // name. Once a revision is set, the remaining positionals must be paths.
            if (!revision && git_resolve_revision(sys, *root, o)) revision = o;
            else if (!take_path(o)) return 128;
        } else if (o == "--soft") mode = Mode::Soft;
        else if (o == "--mixed") mode = Mode::Mixed;
        else if (o == "--hard") mode = Mode::Hard;
        else if (o == "-q" || o == "--quiet") {
        } else {
            git_report_error(err, fmt::format("unsupported reset option: {}", o));
            return 129;
        }
    }
    for (const std::string& p : after)
        if (!take_path(p)) return 128;
    std::string text = revision.value_or("HEAD");
    auto id = git_resolve_revision(sys, *root, text);
    if (!id) {
        // HEAD that resolves to nothing means there is no commit yet, so the reset target is an
        // empty tree and unstaging comes down to writing an empty index. git_write_index returns a
        // value on failure, hence 1 for that case.
        if (text == "HEAD") return git_write_index(sys, *root, GitTree{}) ? 1 : 0;
        git_report_ambiguous_argument(err, text);
        return 128;
    }
    // The target tree is loaded before anything is changed, so an unreadable commit leaves the
    // repository as it was.
    auto target = git_commit_tree_or_fatal(sys, *root, *id, err);
    if (!target) return target.error();
    if (!paths.empty()) {
        if (mode != Mode::Mixed) {
            git_report_error(err, "a pathspec cannot be combined with --soft or --hard");
            return 129;
        }
        GitRestoreRequest request{text, paths, true, false};
        return git_restore_paths(sys, *root, request, err);
    }
    // The old position has to be saved before git_update_head replaces it further down.
    git_save_orig_head(sys, *root);
    git_clear_merge_state(sys, *root);
    if (mode == Mode::Hard) {
        GitTree current = git_head_tree(sys, *root);
        auto index = git_read_index_or_fatal(sys, *root, err);
        if (!index) return index.error();
        // Overlays the index on the HEAD tree so that current names the paths git knows from
        // either. A file that was added but not committed exists just in the index, and without
        // this step the tree update would not know about it.
        for (const auto& [path, entry] : *index) current[path] = entry;
        if (auto e = git_apply_tree_to_worktree(sys, *root, current, *target, true))
            return git_report_worktree_failure(err, "reset", *e);
    }
    // The index is written before HEAD moves, so if this write fails HEAD still names the old
    // commit.
    if (mode != Mode::Soft) {
        if (auto e = git_write_index(sys, *root, *target)) {
            git_report_write_failure(err, "the index", *e);
            return 128;
        }
    }
    if (auto e = git_update_head(sys, *root, *id, fmt::format("reset: moving to {}", text))) {
        git_report_write_failure(err, "HEAD", *e);
        return 128;
    }
    if (mode == Mode::Mixed) {
        Bytes scan_err;
        // This scan feeds the listing and nothing else. Its errors go to a local buffer and are
        // dropped, because the reset itself is already done.
        if (auto scan = git_scan_worktree(sys, *root, scan_err)) {
            std::string listing;
            for (const auto& [path, entry] : *target) {
                // Goes through the target tree, so untracked files do not appear. A tracked file
                // that is missing from the work tree is listed with M just like a changed one.
                auto it = scan->find(path);
                if (it == scan->end() || it->second != entry) listing += fmt::format("M\t{}\n", path);
            }
            if (!listing.empty()) out += "Unstaged changes after reset:\n" + listing;
        }
    } else if (mode == Mode::Hard) {
        out += fmt::format("HEAD is now at {} {}\n", git_abbrev_id(*id), git_commit_subject_of(sys, *root, *id));
    }
    return 0;
}

// ---- clean ----

std::int32_t git_cmd_clean(GitRun& run, std::span<const std::string> args) {
    // Scans the work tree, subtracts what is tracked, ignored or outside the given paths, folds
    // wholly untracked directories into single entries ending in a slash, and removes or prints
    // these one by one. The trailing slash is what marks an entry as a directory in the rest of
    // the function.
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    cursor.expand_short_flags("fdnxq");
    bool force = false, dry_run = false, directories = false, ignored = false;
    std::vector<std::string> operands;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        if (item.kind == GitArgItem::Kind::Positional) operands.push_back(o);
        else if (o == "-f" || o == "--force") force = true;
        else if (o == "-n" || o == "--dry-run") dry_run = true;
        else if (o == "-d") directories = true;
        else if (o == "-x") ignored = true;
        else if (o == "-q" || o == "--quiet") {
        } else {
            git_report_error(err, fmt::format("unsupported clean option: {}", o));
            return 129;
        }
    }
    // One of -f and -n is required. When both are given, the loop below tests dry_run first and
    // removes nothing.
    if (!force && !dry_run) {
        err += "fatal: clean.requireForce is true and -f not given: refusing to clean\n";
        return 128;
    }
    auto index = git_read_index_or_fatal(sys, *root, err);
    if (!index) return index.error();
    std::vector<std::string> ignore_files, nested_repos;
    // The scan also fills ignore_files and nested_repos, so it has to run before the ignore rules
    // are loaded and before kept is built.
    auto scan = git_scan_worktree(sys, *root, err, &ignore_files, &nested_repos);
    if (!scan) return scan.error();
    auto rules = git_load_ignore_rules(sys, *root, ignore_files);
    // A nested repository stays, so a directory around it is never one removal: what else is
    // untracked in it is removed path by path.
    GitTree kept = *index;
    // The repository path already ends in a slash, so vendor/lib/ gives vendor/lib/.git. The added
    // path counts as kept content in the folding, so vendor/ is not offered as one removal.
    for (const std::string& repo : nested_repos) kept.emplace(repo + ".git", TreeEntry{});
    // Without paths, a clean run in a subdirectory stays inside it.
    const std::string cwd = sys.getcwd();
    // Empty when the current directory lies inside the git directory; neither the path limit nor
    // the protected directory below applies then.
    const std::optional<std::string> here =
        git_path_is_in_git_dir(*root, cwd) ? std::nullopt : git_repo_relative_path(*root, cwd);
    if (operands.empty() && here && !here->empty()) operands.push_back(*here);
    std::vector<std::string> candidates = git_clean_candidates(*scan, *index, rules, ignored, operands);
    // The current directory and its parents stay: what is inside them is removed.
    const std::string kept_dir = here && !here->empty() ? *here + "/" : std::string();
    std::vector<std::string> entries = git_fold_untracked(candidates, kept, kept_dir);
    if (!kept_dir.empty() && directories) {
        // Folds again without protecting the current directory to learn whether it would have been
        // removed. From build/tmp, an entry build/ is a prefix of build/tmp/, so the refusal is
        // printed; the actual removals still come from entries.
        std::vector<std::string> whole = git_fold_untracked(candidates, kept);
        if (std::any_of(whole.begin(), whole.end(), [&](const std::string& e) {
                return e.ends_with("/") && kept_dir.starts_with(e);
            }))
            run.io.out += "Refusing to remove current working directory\n";
    }
    // Without -d, folded directories are dropped whole, so files inside an untracked directory
    // stay, while single untracked files beside tracked ones are still removed.
    if (!directories) std::erase_if(entries, [](const std::string& e) { return e.ends_with("/"); });
    std::sort(entries.begin(), entries.end());
    // A failed entry prints a warning and the loop goes on; the command still returns 0.
    for (const std::string& entry : entries) {
        if (dry_run) {
            run.io.out += fmt::format("Would remove {}\n", entry);
            continue;
        }
        // The slash that marks a directory is cut off before the path is used on disk.
        std::string absolute = path_join(*root, entry.ends_with("/") ? entry.substr(0, entry.size() - 1) : entry);
        bool removed = true;
        if (!entry.ends_with("/")) {
            removed = sys.remove("/", absolute).has_value();
        } else if (auto below = sys.walk_tree("/", absolute)) {
            // A repository nested in the directory is not this work tree's to remove: its
            // directory, and so every directory above it, stays.
            std::vector<std::string> nested;
            // Cuts the last four characters and keeps the slash: /w/out/lib/.git gives
            // /w/out/lib/. The prefix test below therefore does not catch a neighbour such as
            // /w/out/library.
            for (const std::string& path : *below)
                if (path.ends_with("/.git")) nested.push_back(path.substr(0, path.size() - 4));
            // Contents must come before the directory that holds them, because a directory is
            // removed only when it is found empty.
            std::reverse(below->begin(), below->end());
            for (const std::string& path : *below) {
                // Skips what lies below a nested repository by prefix, and the repository
                // directory itself by adding the slash that its walked path lacks.
                if (std::any_of(nested.begin(), nested.end(), [&](const std::string& repo) {
                        return path.starts_with(repo) || path + "/" == repo;
                    }))
                    continue;
                if (auto st = sys.stat("/", path, false); st && st->file_type == 1) {
                    // A directory that still holds kept (ignored) files stays.
                    auto names = sys.read_dir("/", path);
                    // Finding the directory non-empty is not an error: something was kept on
                    // purpose. A failing rmdir on an empty directory does end the walk for this
                    // entry.
                    if (names && names->empty() && !sys.rmdir("/", path)) {
                        removed = false;
                        break;
                    }
                    continue;
                }
                // Ignored files inside an untracked directory are kept unless -x is given.
                auto rel = git_repo_relative_path(*root, path);
                // Paths are matched relative to the root, the form the ignore rules are given
                // elsewhere in this function's scan results.
                if (!ignored && rel && git_is_ignored(rules, *rel)) continue;
                if (!sys.remove("/", path)) {
                    removed = false;
                    break;
                }
            }
        } else {
            removed = false;
        }
        // removed turns false on a failed call alone, so an entry whose directory stays because of
        // kept files is still reported as handled.
        if (removed) run.io.out += fmt::format("Removing {}\n", entry);
        else err += fmt::format("warning: failed to remove {}\n", entry);
    }
    return 0;
}

// ---- ls-files ----

std::int32_t git_cmd_ls_files(GitRun& run, std::span<const std::string> args) {
    // Gathers paths from the index and the work-tree scan into one sorted set, narrows it to the
    // current directory and the given specs, then prints each with the requested columns. Unmerged
    // listing is a separate path that returns early and does not touch the index.
    Syscalls& sys = run.sys;
    Bytes& out = run.io.out;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    cursor.expand_short_flags("cmdosuziv");
    bool cached = false, modified = false, deleted = false, others = false, stage = false, unmerged = false;
    bool exclude_standard = false, only_ignored = false, tagged = false, error_unmatch = false, nul = false;
    std::vector<std::string> specs;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        if (item.kind == GitArgItem::Kind::Positional) specs.push_back(o);
        else if (o == "-c" || o == "--cached") cached = true;
        else if (o == "-m" || o == "--modified") modified = true;
        else if (o == "-d" || o == "--deleted") deleted = true;
        else if (o == "-o" || o == "--others") others = true;
        else if (o == "-s" || o == "--stage") stage = true;
        else if (o == "-u" || o == "--unmerged") unmerged = true;
        else if (o == "--exclude-standard") exclude_standard = true;
        else if (o == "-i" || o == "--ignored") only_ignored = true;
        else if (o == "-v") tagged = true;
        else if (o == "--error-unmatch") error_unmatch = true;
        else if (o == "--full-name") {
        } else if (o == "-z") nul = true;
        else {
            git_report_error(err, fmt::format("unsupported ls-files option: {}", o));
            return 129;
        }
    }
    // -i turns the ignore rules from a filter into the selection, so it needs both the rules and a
    // list to select from.
    if (only_ignored && !(exclude_standard && (others || cached))) {
        git_report_error(err, "--ignored requires --exclude-standard and --others or --cached");
        return 129;
    }
    const char end = nul ? '\0' : '\n';
    if (unmerged) {
        for (const auto& [path, ids] : git_read_merge_stages(sys, *root)) {
            if (!git_pathspec_matches_any(specs, path)) continue;
            // The order gives the stage number as s + 1: base is 1, ours 2, theirs 3. A side
            // without an id is skipped, so a file deleted by theirs prints stages 1 and 2.
            const std::optional<std::string>* sides[] = {&ids.base, &ids.ours, &ids.theirs};
            for (int s = 0; s < 3; ++s) {
                if (!sides[s]->has_value()) continue;
                if (tagged) out += "M ";
                out += fmt::format("100644 {} {}\t{}", **sides[s], s + 1, path);
                out.push_back(end);
            }
        }
        return 0;
    }
    // A failed index read is treated as an empty index here, without ending the command.
    GitTree index = git_read_index(sys, *root).value_or(GitTree{});
    GitTree scan;
    std::vector<std::string> ignore_files;
    // The work tree is scanned just for the options that compare against it; a plain listing works
    // from the index alone.
    if (modified || deleted || others) {
        auto scanned = git_scan_worktree(sys, *root, err, &ignore_files);
        if (!scanned) return scanned.error();
        scan = std::move(*scanned);
    }
    std::vector<IgnoreRule> rules;
    if (exclude_standard && (only_ignored || others))
        rules = others ? git_load_ignore_rules(sys, *root, ignore_files) : git_load_ignore_rules(sys, *root);
    // With no rules loaded nothing counts as ignored, so --others without --exclude-standard lists
    // the untracked files in full.
    auto is_ignored = [&](const std::string& p) { return !rules.empty() && git_is_ignored(rules, p); };
    // The set sorts the paths and merges the selections, so a file chosen by two options is
    // printed once.
    std::set<std::string> listed;
    if (cached || !(modified || deleted || others))
        for (const auto& [path, entry] : index)
            if (!only_ignored || is_ignored(path)) listed.insert(path);
    // A path missing from the scan is deleted, not modified, so -m alone does not list it. When no
    // scan was made both flags are false and the loop adds nothing.
    for (const auto& [path, entry] : index) {
        auto it = scan.find(path);
        if (modified && it != scan.end() && it->second != entry) listed.insert(path);
        if (deleted && it == scan.end()) listed.insert(path);
    }
    // Comparing with only_ignored covers both uses: with -i the ignored untracked files are
    // listed, otherwise the ones that are not ignored.
    if (others)
        for (const auto& [path, entry] : scan)
            if (!index.contains(path) && is_ignored(path) == only_ignored) listed.insert(path);
    std::string prefix;
    if (auto below = git_repo_relative_path(*root, sys.getcwd())) prefix = *below + "/";
    bool any = false;
    for (const std::string& path : listed) {
        if (!path.starts_with(prefix)) continue;
        std::string shown = path.substr(prefix.size());
        if (!git_pathspec_matches_any(specs, shown)) continue;
        any = true;
        // A path without an index entry came from --others, so it is tagged with a question mark
        // and has no id to show in the stage column.
        auto entry = index.find(path);
        if (tagged) out += entry != index.end() ? "H " : "? ";
        if (stage)
            out += entry != index.end() ? fmt::format("{} {} 0\t", git_entry_mode(entry->second), entry->second.id)
                                        : std::string("100644  0\t");
        out += shown;
        out.push_back(end);
    }
    // An empty listing is a normal result unless --error-unmatch was given.
    if (error_unmatch && !any) {
        err += "error: pathspec did not match any files\n";
        return 1;
    }
    return 0;
}

// ---- ls-tree ----

std::int32_t git_cmd_ls_tree(GitRun& run, std::span<const std::string> args) {
    // The commit's tree is a flat map from full paths to files, so directories are derived from
    // the slashes in the paths and their ids are computed while printing.
    Syscalls& sys = run.sys;
    Bytes& out = run.io.out;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    cursor.expand_short_flags("rd");
    bool recursive = false, dirs_only = false, names_only = false;
    std::vector<std::string> operands;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        if (item.kind == GitArgItem::Kind::Positional) operands.push_back(o);
        else if (o == "-r") recursive = true;
        else if (o == "-d") dirs_only = true;
        else if (o == "--name-only" || o == "--name-status") names_only = true;
        else if (o == "--full-name") {
        } else {
            git_report_error(err, fmt::format("unsupported ls-tree option: {}", o));
            return 129;
        }
    }
    if (operands.empty()) {
        git_report_error(err, "usage: git ls-tree [-r] [--name-only] REVISION [PATH...]");
        return 129;
    }
    auto id = git_resolve_revision(sys, *root, operands[0]);
    if (!id) {
        git_report_ambiguous_argument(err, operands[0]);
        return 128;
    }
    // A tree that cannot be read is shown as an empty listing, not as an error.
    GitTree tree = git_read_commit_tree(sys, *root, *id).value_or(GitTree{});
    std::string prefix = operands.size() > 1 ? operands[1] : std::string();
    while (prefix.ends_with("/")) prefix.pop_back();
    std::map<std::string, std::optional<TreeEntry>> listing;  // no entry: a directory
    for (const auto& [path, entry] : tree) {
        std::string_view rest = path;
        if (!prefix.empty()) {
            // The character after the prefix must be a slash and something must follow it. For src
            // this accepts src/a.c but not src2/a.c, nor a file named src.
            if (!(path.size() > prefix.size() + 1 && path.starts_with(prefix) && path[prefix.size()] == '/')) continue;
            rest.remove_prefix(prefix.size() + 1);
        }
        std::size_t slash = rest.find('/');
        // With prefix src, the path src/lib/a.c has the rest lib/a.c: -r lists the file under its
        // full path, otherwise it adds the directory src/lib. Further files below src/lib write
        // the same key, so the directory appears once.
        if (slash == std::string_view::npos || recursive) {
            listing[path] = entry;
        } else {
            std::string dir(rest.substr(0, slash));
            listing[prefix.empty() ? dir : fmt::format("{}/{}", prefix, dir)] = std::nullopt;
        }
    }
    for (const auto& [name, entry] : listing) {
        if (dirs_only && entry) continue;
        if (names_only) {
            out += name + "\n";
        } else if (entry) {
            out += fmt::format("{} blob {}\t{}\n", git_entry_mode(*entry), entry->id, name);
        } else {
            // Rebuilds the directory as a tree of its own from the entries below it, because its
            // id depends on that content.
            GitTree sub;
            for (auto& [rest, e] : git_subtree_entries(tree, name + "/")) sub.emplace(std::move(rest), e);
            out += fmt::format("040000 tree {}\t{}\n", git_tree_object_id(sub), name);
        }
    }
    return 0;
}

// ---- cat-file ----

std::int32_t git_cmd_cat_file(GitRun& run, std::span<const std::string> args) {
    // Tries the argument as a blob first, then as a commit. The mode letter decides what is
    // printed in either case; -e prints nothing and answers through the exit status.
    Syscalls& sys = run.sys;
    Bytes& out = run.io.out;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    std::optional<char> mode;
    std::optional<std::string> object;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        // A later operand or mode option replaces an earlier one. The mode is stored as the letter
        // after the dash, so -p becomes p.
        if (item.kind == GitArgItem::Kind::Positional) object = o;
        else if (o == "-p" || o == "-t" || o == "-s" || o == "-e") mode = o[1];
        else {
            git_report_error(err, fmt::format("unsupported cat-file option: {}", o));
            return 129;
        }
    }
    if (!mode || !object) {
        git_report_error(err, "usage: git cat-file (-p|-t|-s|-e) OBJECT");
        return 129;
    }
    std::optional<std::string> candidate;
    // With a colon the text means a path inside a revision. If that does not resolve, candidate
    // stays empty and the lookup further down skips texts with a colon, so the command ends with
    // the invalid-name error.
    if (object->find(':') != std::string::npos) {
        if (auto spec = git_resolve_blob_spec(sys, *root, *object); spec && !spec->second.empty())
            candidate = id_in(spec->first, git_user_path_to_repo_path(*root, *root, spec->second));
    } else if (object->size() == 40 && std::all_of(object->begin(), object->end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               })) {
        candidate = *object;
    }
    if (candidate) {
        auto blob = git_read_object_checked(sys, *root, *candidate);
        // Just a corrupt object ends the command here. Other read errors fall through, because 40
        // hex digits may equally be a commit id.
        if (!blob && blob.error() == GitObjectError::Corrupt) {
            err += fmt::format("fatal: {}\n", git_object_error_text(blob.error(), *candidate));
            return 128;
        }
        if (blob) {
            if (*mode == 't') out += "blob\n";
            else if (*mode == 's') out += fmt::format("{}\n", blob->size());
            else if (*mode == 'p') out += *blob;
            return 0;
        }
    }
    auto id = object->find(':') == std::string::npos ? git_resolve_revision(sys, *root, *object) : std::nullopt;
    auto commit = id ? git_read_commit(sys, *root, *id) : std::nullopt;
    if (!commit) {
        err += fmt::format("fatal: Not a valid object name {}\n", *object);
        return 128;
    }
    auto tree = git_read_commit_tree(sys, *root, *id);
    // The commit text is put together from the stored record, with the tree id computed from the
    // files. One identity line serves author and committer, at offset +0000, and -s reports the
    // length of this text.
    std::string text = fmt::format("tree {}\n", git_tree_object_id(tree.value_or(GitTree{})));
    for (const std::string& parent : commit->parents) text += fmt::format("parent {}\n", parent);
    std::string identity = fmt::format("{} <{}> {} +0000", commit->author_name, commit->author_email, commit->time);
    text += fmt::format("author {}\ncommitter {}\n\n{}\n", identity, identity, commit->message);
    std::string_view tag_name = *object;
    // Ten is the length of refs/tags/, so refs/tags/v1 is looked up as v1, the same as the short
    // name.
    if (tag_name.starts_with("refs/tags/")) tag_name.remove_prefix(10);
    // The test for .. comes first, so such a name is not passed to the tag lookup. An annotated
    // tag changes just the answer of -t; -p and -s still describe the commit it leads to.
    bool tag = tag_name.find("..") == std::string_view::npos && git_read_tag_annotation(sys, *root, tag_name);
    if (*mode == 't') out += tag ? "tag\n" : "commit\n";
    else if (*mode == 's') out += fmt::format("{}\n", text.size());
    else if (*mode == 'p') out += text;
    return 0;
}

}  // namespace tw
