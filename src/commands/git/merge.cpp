/*
 * Merges three trees path by path and supplies the helpers that merging commands need around that.
 * git_merge_trees first lines up renamed paths, then settles each path by comparing whole entries,
 * and only falls back to git_merge_text when both sides changed the same file. The text merge
 * turns each side into change regions over shared base line numbers and walks the two lists
 * together. Unsettled paths are returned as stage ids, which git_record_conflicts reports and
 * stores. The remaining functions compare the HEAD, index and work-tree entries, load an optional
 * commit's tree and pick a commit time.
 */
#include "commands/git/merge.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/git/line_diff_engine.h"
#include "commands/git/pretty.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

using OptEntry = std::optional<TreeEntry>;

// Absence becomes an empty optional, so a missing path compares like any other value: two absent
// entries are equal, and an absent one differs from every present one. The three-way rules and the
// change lists below depend on this.
OptEntry entry_at(const GitTree& tree, const std::string& path) {
    auto it = tree.find(path);
    return it == tree.end() ? OptEntry{} : OptEntry{it->second};
}

std::optional<std::string> id_of(const OptEntry& e) { return e ? std::optional<std::string>(e->id) : std::nullopt; }

std::string entry_content(Syscalls& sys, std::string_view root, const OptEntry& e) {
    if (!e) return {};
    auto bytes = git_read_object(sys, root, e->id);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Moves the other side's entry (and the base's) from `old_path` to `new_path`, unless the other
// side lacks the old path or already has the new one.
void follow_rename(GitTree& base, GitTree& other, const std::string& old_path, const std::string& new_path) {
    auto it = other.find(old_path);
    if (it == other.end() || other.contains(new_path)) return;
    // Copied before the erase, which invalidates the iterator.
    TreeEntry moved = it->second;
    other.erase(it);
    other[new_path] = moved;
    // The base entry has to move too. Otherwise the new path would have no base and look added by
    // both sides, instead of being compared with its common ancestor.
    if (auto b = base.find(old_path); b != base.end()) {
        TreeEntry bm = b->second;
        base.erase(b);
        base[new_path] = bm;
    }
}

void append_base(std::string& out, std::span<const std::string_view> base, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < base.size(); ++i) out += base[i];
}

// Rebuilds one side's version of base lines [start, end): its regions supply the changed lines,
// and the base fills the gaps before, between and after them. The regions must be in order and lie
// inside that range.
std::string side_text(std::span<const std::string_view> base, std::span<const MergeRegion> regions,
                      std::size_t start, std::size_t end) {
    std::string out;
    std::size_t p = start;
    for (const MergeRegion& r : regions) {
        append_base(out, base, p, r.base_start);
        for (const std::string& l : r.lines) out += l;
        p = r.base_end;
    }
    append_base(out, base, p, end);
    return out;
}

}  // namespace

// `n` counts the base lines passed so far, so kept and deleted lines advance it and inserted ones
// do not. Adjacent deletes and inserts share a region until a kept line closes it. With base a, b,
// c and side a, x, c, d the regions are [1,2) with x and [3,3) with d; an empty range marks a pure
// insertion.
std::vector<MergeRegion> git_merge_change_regions(std::span<const std::string_view> base,
                                                  std::span<const std::string_view> side, std::uint64_t& work) {
    std::vector<MergeRegion> regions;
    std::optional<MergeRegion> open;
    std::size_t n = 0;
    for (const LineDiffOp& op : line_diff(base, side, &work)) {
        switch (op.tag) {
        case LineDiffTag::Keep:
            if (open) regions.push_back(std::move(*open)), open.reset();
            ++n;
            break;
        case LineDiffTag::Delete:
            if (!open) open = MergeRegion{n, n, {}};
            ++n;
            open->base_end = n;
            break;
        case LineDiffTag::Insert:
            if (!open) open = MergeRegion{n, n, {}};
            open->lines.emplace_back(op.line);
            break;
        }
    }
    if (open) regions.push_back(std::move(*open));
    return regions;
}

std::pair<std::string, bool> git_merge_text(std::string_view base_text, std::string_view ours_text,
                                            std::string_view theirs_text, std::string_view ours_label,
                                            std::string_view theirs_label, std::uint64_t& work) {
    std::vector<std::string_view> base = split_diff_lines(base_text);
    std::vector<std::string_view> ours = split_diff_lines(ours_text);
    std::vector<std::string_view> theirs = split_diff_lines(theirs_text);
    std::vector<MergeRegion> ro = git_merge_change_regions(base, ours, work);
    std::vector<MergeRegion> rt = git_merge_change_regions(base, theirs, work);
    std::string out;
    bool conflict = false;
    // `i` and `j` are the next unused regions of ours and theirs; `c` is the first base line not
    // yet accounted for in `out`.
    std::size_t i = 0, j = 0, c = 0;
    auto take_alone = [&](const MergeRegion& r) {
        append_base(out, base, c, r.base_start);
        for (const std::string& l : r.lines) out += l;
        c = r.base_end;
    };
    while (i < ro.size() || j < rt.size()) {
        if (j == rt.size()) {
            take_alone(ro[i++]);
            continue;
        }
        if (i == ro.size()) {
            take_alone(rt[j++]);
            continue;
        }
        // Regions that merely touch count as overlapping, since lo equals hi: ours [2,3) and
        // theirs [3,4) are handled together. Ours [1,2) and theirs [3,4) give lo 3 and hi 2, so
        // the earlier one is applied alone. The starts cannot be equal in that case, because equal
        // starts never give lo > hi.
        std::size_t lo = std::max(ro[i].base_start, rt[j].base_start);
        std::size_t hi = std::min(ro[i].base_end, rt[j].base_end);
        if (lo > hi) {
            if (ro[i].base_start < rt[j].base_start) take_alone(ro[i++]);
            else take_alone(rt[j++]);
            continue;
        }
        std::size_t start = std::min(ro[i].base_start, rt[j].base_start);
        std::size_t end = std::max(ro[i].base_end, rt[j].base_end);
        std::size_t k = i + 1, m = j + 1;
        // Widening the range for one side can make it reach another region of the other side, so
        // both lists are rescanned until neither adds one. Ours [1,3) and [5,6) with theirs [2,5)
        // start as [1,5) and grow to [1,6).
        for (bool grew = true; grew;) {
            grew = false;
            for (; k < ro.size() && ro[k].base_start <= end; ++k, grew = true) end = std::max(end, ro[k].base_end);
            for (; m < rt.size() && rt[m].base_start <= end; ++m, grew = true) end = std::max(end, rt[m].base_end);
        }
        std::string so = side_text(base, std::span(ro).subspan(i, k - i), start, end);
        std::string st = side_text(base, std::span(rt).subspan(j, m - j), start, end);
        append_base(out, base, c, start);
        // Both sides arrived at the same text, so it is written once without a conflict.
        if (so == st) {
            out += so;
        } else {
            // A side's last line may lack a newline; the marker after it must still start on a
            // line of its own.
            auto close_line = [&] {
                if (!out.empty() && out.back() != '\n') out += '\n';
            };
            out += fmt::format("<<<<<<< {}\n", ours_label);
            out += so;
            close_line();
            out += "=======\n";
            out += st;
            close_line();
            out += fmt::format(">>>>>>> {}\n", theirs_label);
            conflict = true;
        }
        i = k, j = m, c = end;
    }
    append_base(out, base, c, base.size());
    return {std::move(out), conflict};
}

// Each added path is paired at most once, because a hit is removed from `added`. If a and b both
// held the blob now found only at c, the first of them in tree order is paired with c and the
// other counts as deleted.
std::vector<std::pair<std::string, std::string>> git_merge_find_renames(const GitTree& older, const GitTree& newer) {
    std::vector<std::string> added;
    for (const auto& [p, e] : newer)
        if (!older.contains(p)) added.push_back(p);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [p, e] : older) {
        if (newer.contains(p)) continue;
        auto hit = std::find_if(added.begin(), added.end(), [&](const std::string& a) { return newer.at(a).id == e.id; });
        if (hit == added.end()) continue;
        pairs.emplace_back(p, *hit);
        added.erase(hit);
    }
    return pairs;
}

Result<MergedTrees, MergeFailure> git_merge_trees(Syscalls& sys, std::string_view root, const GitTree& base_in,
                                                  const GitTree& ours_in, const GitTree& theirs_in,
                                                  std::string_view ours_label, std::string_view theirs_label) {
    GitTree base = base_in, ours = ours_in, theirs = theirs_in;
    // The second search runs on the base already adjusted for our renames. When both sides renamed
    // the same file, follow_rename finds the old path gone from the other side and moves nothing;
    // the loop below then drops the old path and keeps the new ones.
    for (const auto& [o, n] : git_merge_find_renames(base, ours)) follow_rename(base, theirs, o, n);
    for (const auto& [o, n] : git_merge_find_renames(base, theirs)) follow_rename(base, ours, o, n);
    std::set<std::string> paths;
    for (const GitTree* t : {&base, &ours, &theirs})
        for (const auto& [p, e] : *t) paths.insert(p);
    MergedTrees result;
    for (const std::string& path : paths) {
        OptEntry b = entry_at(base, path), o = entry_at(ours, path), t = entry_at(theirs, path);
        MergeStageIds stage{id_of(b), id_of(o), id_of(t)};
        // Ours left the path alone, so theirs decides, including a deletion, which simply leaves
        // the path out of the result.
        if (o == b) {
            if (t) result.tree[path] = *t;
            continue;
        }
        // Either only ours changed the path, or both sides ended with the same entry or both
        // deleted it.
        if (t == b || o == t) {
            if (o) result.tree[path] = *o;
            continue;
        }
        // One side deleted what the other changed. The surviving entry stays in the tree and the
        // path is marked as a conflict. Both cannot be absent here, since equal entries were
        // settled above.
        if (!o || !t) {
            result.tree[path] = o ? *o : *t;
            result.stages[path] = stage;
            continue;
        }
        // Links are never merged as text: that would turn them into regular files.
        bool any_link = o->symlink || t->symlink || (b && b->symlink);
        std::string bc = entry_content(sys, root, b), oc = entry_content(sys, root, o),
                    tc = entry_content(sys, root, t);
        // Content that cannot be merged by lines keeps our entry whole, with the stages holding
        // the ids of all the versions.
        if (any_link || git_content_is_binary(bc) || git_content_is_binary(oc) || git_content_is_binary(tc)) {
            result.tree[path] = *o;
            result.stages[path] = stage;
            continue;
        }
        std::uint64_t work = 0;
        auto [text, conflict] = git_merge_text(bc, oc, tc, ours_label, theirs_label, work);
        // The units of both line comparisons are charged before the merged blob is written; a
        // refusal ends the whole merge and names this path.
        if (!sys.charge_cpu(work)) return std::unexpected(MergeFailure{path, "cpu limit exceeded"});
        auto id = git_write_blob(sys, root, text);
        if (!id) return std::unexpected(MergeFailure{path, id.error()});
        // A mode change of one side survives an edit of the other.
        bool executable = b ? (o->executable != b->executable ? o->executable : t->executable)
                            : (o->executable || t->executable);
        result.tree[path] = TreeEntry{*id, executable, false};
        // The tree entry of a conflicted text file is the blob containing the markers.
        if (conflict) result.stages[path] = stage;
    }
    return result;
}

std::int32_t git_record_conflicts(Syscalls& sys, std::string_view root, const ConflictRecord& record,
                                  const MergeStages& stages, Bytes& err) {
    for (const auto& [path, ids] : stages) {
        // The first letter stands for our side and the second for theirs, as the messages show:
        // "UD" is deleted by them, "DU" by us.
        std::string code = git_unmerged_status_code(ids);
        if (code == "UD")
            err += fmt::format(
                "CONFLICT (modify/delete): {} deleted in {} and modified in HEAD.  Version HEAD of {} left in tree.\n",
                path, record.theirs_label, path);
        else if (code == "DU")
            err += fmt::format(
                "CONFLICT (modify/delete): {} deleted in HEAD and modified in {}.  Version {} of {} left in tree.\n",
                path, record.theirs_label, record.theirs_label, path);
        else if (code == "AA")
            err += fmt::format("CONFLICT (add/add): Merge conflict in {}\n", path);
        else
            err += fmt::format("CONFLICT (content): Merge conflict in {}\n", path);
    }
    // The writes run in this order and stop at the first failure, so the stages are written only
    // after both files succeeded.
    bool ok = !git_write_file(sys, git_path(root, record.state_file), Bytes(record.id + "\n")) &&
              !git_write_file(sys, git_path(root, "MERGE_MSG"), Bytes(record.message)) &&
              git_write_merge_stages(sys, root, stages);
    if (!ok) {
        err += "fatal: unable to record the conflicted state\n";
        return 128;
    }
    err += record.closing + "\n";
    return 1;
}

std::vector<std::string> git_staged_paths(const WorktreeState& state) {
    std::set<std::string> paths;
    for (const auto& [p, e] : state.index)
        if (entry_at(state.head, p) != OptEntry{e}) paths.insert(p);
    // The first loop sees only paths present in the index, so staged deletions have to be
    // collected from HEAD.
    for (const auto& [p, e] : state.head)
        if (!state.index.contains(p)) paths.insert(p);
    return {paths.begin(), paths.end()};
}

std::vector<std::string> git_local_change_paths(const WorktreeState& state) {
    std::vector<std::string> staged = git_staged_paths(state);
    std::set<std::string> paths(staged.begin(), staged.end());
    // Walking the index rather than the scan leaves untracked files out, while an indexed file
    // missing from the work tree still counts as changed.
    for (const auto& [p, e] : state.index)
        if (entry_at(state.scan, p) != OptEntry{e}) paths.insert(p);
    return {paths.begin(), paths.end()};
}

Result<GitTree, std::int32_t> git_tree_of_optional_commit(Syscalls& sys, std::string_view root,
                                                          const std::optional<std::string>& id, Bytes& err) {
    // No commit reads as an empty tree, not as an error, so every path compared against it counts
    // as added.
    if (!id) return GitTree{};
    return git_commit_tree_or_fatal(sys, root, *id, err);
}

std::int64_t git_new_commit_time(Syscalls& sys) {
    auto now = static_cast<std::int64_t>(sys.file_time_now() / 1000);
    if (auto date = git_env_value(sys, "GIT_AUTHOR_DATE")) {
        std::string_view d = *date;
        // Reduces a value such as "@1700000000 +0000" to "1700000000" before parsing. Any other
        // offset stays in the text for git_parse_date_arg to judge.
        if (d.starts_with("@")) d.remove_prefix(1);
        if (d.ends_with(" +0000")) d.remove_suffix(6);
        if (auto t = git_parse_date_arg(d, now)) return *t;
    }
    return now;
}

}  // namespace tw
