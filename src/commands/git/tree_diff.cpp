/*
 * Compares two git trees and renders the difference in one of several formats. The tree comparison
 * puts the two sides in order, collects the changed paths, pairs exact renames and applies the
 * filters, and then hands the remaining paths to the code of the chosen format. Contents are
 * fetched per path when a step needs them, from the object store or the work tree, and both the
 * reads and the line comparisons are charged to the CPU budget. The patch writer works on contents
 * and modes alone, so it needs no tree.
 */
#include "commands/git/tree_diff.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/sat.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

// The first path exists in the old tree alone and the second in the new tree alone. Their entries
// are equal, so the output code reads no content for a pair.
struct RenamePair {
    std::string from;
    std::string to;
};

// One output row of the statistics formats. Renamed and binary rows keep zero counts, so they add
// to the number of files but not to the line totals.
struct DiffStatRow {
    std::string name;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    bool binary = false;
};

// The pointer refers into the tree itself and is valid only while that entry stays there; null
// means the path is absent.
const TreeEntry* find_entry(const GitTree& tree, std::string_view path) {
    auto it = tree.find(std::string(path));
    return it == tree.end() ? nullptr : &it->second;
}

// An unmerged path gets U before the trees are looked at. The trees are the ones already swapped
// for a reversed comparison, so A and D trade places there.
char status_letter(const GitTree& old_tree, const GitTree& new_tree, const GitDiffOptions& options,
                   const std::string& path) {
    if (options.unmerged_paths.contains(path)) return 'U';
    const bool in_old = old_tree.contains(path);
    const bool in_new = new_tree.contains(path);
    if (in_old) return in_new ? 'M' : 'D';
    return in_new ? 'A' : 'M';
}

// An absent side becomes empty text, which splits as an empty file would; use opt_view where
// absence and emptiness must stay distinct.
std::string_view view(const std::optional<Bytes>& content) {
    return content ? std::string_view(*content) : std::string_view{};
}

std::optional<std::string_view> opt_view(const std::optional<Bytes>& content) {
    if (!content) return std::nullopt;
    return std::string_view(*content);
}

bool is_binary(const std::optional<Bytes>& content) { return content && git_content_is_binary(*content); }

// Zero has one digit, hence the start at 1; 123 is divided down to 12 and 1, giving 3.
std::size_t decimal_digits(std::uint64_t n) {
    std::size_t d = 1;
    while (n >= 10) n /= 10, ++d;
    return d;
}

// The two contents of a changed path; the side holding the work-tree state is read from the work
// tree. Both reads are charged by size.
struct ContentPair {
    std::optional<Bytes> old_content;
    std::optional<Bytes> new_content;
};

}  // namespace

// The symlink test comes first, so the executable flag of a link has no effect. An absent path
// yields the regular file mode, which lets callers ask about either side of an addition or
// deletion.
std::string diff_mode_string(const GitTree& tree, std::string_view path) {
    const TreeEntry* entry = find_entry(tree, path);
    if (!entry) return "100644";
    if (entry->symlink) return "120000";
    return entry->executable ? "100755" : "100644";
}

std::optional<Bytes> diff_fetch_content(Syscalls& sys, std::string_view root, const GitTree& tree,
                                        std::string_view path, bool from_worktree) {
    const TreeEntry* entry = find_entry(tree, path);
    // The tree decides whether a path exists: a work-tree file with no entry in the tree is not
    // read.
    if (!entry) return std::nullopt;
    std::optional<Bytes> content = from_worktree ? git_read_regular_file(sys, path_join(root, path))
                                                 : git_read_object(sys, root, entry->id);
    // Once the budget refuses, contents read as absent: the run is ending and no more work is done.
    if (content && !sys.charge_cpu(content->size())) return std::nullopt;
    return content;
}

// A zero count is left out unless both are zero: 1, 1, 0 gives " 1 file changed, 1 insertion(+)",
// while 1, 0, 0 spells out both zeros.
std::string git_diffstat_summary(std::uint64_t files, std::uint64_t insertions, std::uint64_t deletions) {
    std::string out = fmt::format(" {} file{} changed", files, files == 1 ? "" : "s");
    if (insertions == 0 && deletions == 0) return out + ", 0 insertions(+), 0 deletions(-)\n";
    if (insertions > 0) out += fmt::format(", {} insertion{}(+)", insertions, insertions == 1 ? "" : "s");
    if (deletions > 0) out += fmt::format(", {} deletion{}(-)", deletions, deletions == 1 ? "" : "s");
    return out + "\n";
}

// Maps 1..max onto 1..width so that a nonzero count keeps at least one mark. With max 100 and
// width 20, 1 gives 1, 50 gives 49 * 19 / 99 + 1 = 10 and 100 gives 20. The early return for max
// up to 1 also prevents a division by zero.
std::uint64_t diff_stat_scale(std::uint64_t max, std::uint64_t width, std::uint64_t value) {
    if (value == 0) return 0;
    if (max <= 1) return 1;
    return (value - 1) * (width == 0 ? 0 : width - 1) / (max - 1) + 1;
}

std::string git_write_unified_diff(Syscalls& sys, std::string_view path, const std::optional<Bytes>& old_content,
                                   const std::optional<Bytes>& new_content, std::string_view old_mode,
                                   std::string_view new_mode, std::size_t context, bool prefix, WhitespaceMode mode) {
    // The optionals are compared, so an absent file differs from an empty one and adding an empty
    // file still produces a header.
    const bool same = old_content == new_content;
    if (same && old_mode == new_mode) return {};
    const std::string_view a = prefix ? "a/" : "";
    const std::string_view b = prefix ? "b/" : "";
    std::string out = fmt::format("diff --git {}{} {}{}\n", a, path, b, path);
    if (old_content && !new_content) out += fmt::format("deleted file mode {}\n", old_mode);
    else if (!old_content && new_content) out += fmt::format("new file mode {}\n", new_mode);
    else if (old_content && new_content && old_mode != new_mode)
        out += fmt::format("old mode {}\nnew mode {}\n", old_mode, new_mode);
    // Equal contents get this far only when the modes differ; the patch is then the header with no
    // index line or hunks.
    if (same) return out;
    // The ids are computed from the contents passed in, so a side read from the work tree shows
    // the id of what is on disk now.
    out += fmt::format("index {}..{}", old_content ? git_abbrev_id(git_blob_id(*old_content)) : "0000000",
                       new_content ? git_abbrev_id(git_blob_id(*new_content)) : "0000000");
    if (old_content && new_content) out += fmt::format(" {}", new_mode);
    out += "\n";
    // Must precede the line split: binary contents get a single line in place of hunks.
    if (is_binary(old_content) || is_binary(new_content)) {
        out += fmt::format("Binary files {} and {} differ\n",
                           old_content ? fmt::format("{}{}", a, path) : std::string("/dev/null"),
                           new_content ? fmt::format("{}{}", b, path) : std::string("/dev/null"));
        return out;
    }
    const std::vector<std::string_view> old_lines = split_diff_lines(view(old_content));
    const std::vector<std::string_view> new_lines = split_diff_lines(view(new_content));
    std::uint64_t work = 0;
    const std::vector<LineDiffOp> script = line_diff_whitespace(old_lines, new_lines, mode, &work);
    (void)sys.charge_cpu(work);
    // With both sides present, a whitespace mode can leave no hunks; the header built so far is
    // then dropped and the patch is empty.
    std::string hunks = build_diff_hunks(script, context);
    // An empty file added or deleted has its header alone.
    if (hunks.empty()) return !old_content || !new_content ? out : std::string();
    out += old_content ? fmt::format("--- {}{}\n", a, path) : std::string("--- /dev/null\n");
    out += new_content ? fmt::format("+++ {}{}\n", b, path) : std::string("+++ /dev/null\n");
    return out + hunks;
}

// The order of the steps matters: renames are paired before the status filter, and both come
// before any output. The early returns in the format switch give false except for Check.
bool git_compare_trees(Syscalls& sys, std::string_view root, const GitTree& old_in, const GitTree& new_in,
                       const GitDiffOptions& options, Bytes& out) {
    const GitTree& old_tree = options.reverse ? new_in : old_in;
    const GitTree& new_tree = options.reverse ? old_in : new_in;
    // The flag describes the caller's new tree, so it moves to the old side when the trees are
    // swapped. At most one of the two is true.
    const bool old_from_worktree = options.new_from_worktree && options.reverse;
    const bool new_from_worktree = options.new_from_worktree && !options.reverse;
    auto fetch = [&](const std::string& path) {
        return ContentPair{diff_fetch_content(sys, root, old_tree, path, old_from_worktree),
                           diff_fetch_content(sys, root, new_tree, path, new_from_worktree)};
    };

    // Changed paths in path order: the union of both trees, walked together.
    std::vector<std::string> changed;
    auto consider = [&](const std::string& path) {
        if (!git_pathspec_matches_any(options.pathspecs, path)) return;
        const TreeEntry* o = find_entry(old_tree, path);
        const TreeEntry* n = find_entry(new_tree, path);
        // Changed means present on exactly one side, or present on both with unequal entries; no
        // content is read for this.
        if ((o == nullptr) != (n == nullptr) || (o && n && !(*o == *n))) changed.push_back(path);
    };
    auto oi = old_tree.begin();
    auto ni = new_tree.begin();
    // Merges the two sorted key sequences and visits a shared path once: old {a, c} and new {b, c}
    // are considered as a, b, c. Each branch tests for the end before it dereferences an iterator.
    while (oi != old_tree.end() || ni != new_tree.end()) {
        if (ni == new_tree.end() || (oi != old_tree.end() && oi->first < ni->first)) {
            consider(oi->first);
            ++oi;
        } else if (oi == old_tree.end() || ni->first < oi->first) {
            consider(ni->first);
            ++ni;
        } else {
            consider(oi->first);
            ++oi, ++ni;
        }
    }

    std::vector<RenamePair> renames;
    {
        std::vector<std::string> added;
        for (const std::string& p : changed)
            if (!old_tree.contains(p)) added.push_back(p);
        std::set<std::string> taken;
        // Each deleted path takes the first added path with an equal entry that is still free. If
        // a and b are deleted with equal entries and only x is added, a pairs with x and b stays a
        // deletion.
        for (const std::string& p : changed) {
            if (new_tree.contains(p)) continue;
            // A changed path is in at least one tree, so one missing from the new tree must be in
            // the old one and the lookup cannot throw. The same reasoning covers the added paths
            // below.
            const TreeEntry& gone = old_tree.at(p);
            for (const std::string& q : added) {
                if (taken.contains(q) || !(new_tree.at(q) == gone)) continue;
                taken.insert(q);
                renames.push_back({p, q});
                break;
            }
        }
        if (!renames.empty()) {
            // Both halves of a pair leave the changed list, otherwise a rename would also be shown
            // as a deletion and an addition.
            std::set<std::string> paired(taken);
            for (const RenamePair& r : renames) paired.insert(r.from);
            std::erase_if(changed, [&](const std::string& p) { return paired.contains(p); });
        }
    }
    // Because pairs are already removed, a filter of A or D does not bring back the halves of a
    // rename; pairs survive only if the filter contains R.
    if (options.diff_filter) {
        const std::string& filter = *options.diff_filter;
        std::erase_if(changed, [&](const std::string& p) {
            return filter.find(status_letter(old_tree, new_tree, options, p)) == std::string::npos;
        });
        if (filter.find('R') == std::string::npos) renames.clear();
    }
    // The work of every line comparison is charged where it is done.
    auto counts = [&](const ContentPair& c) {
        std::uint64_t work = 0;
        auto result = line_diff_counts(opt_view(c.old_content), opt_view(c.new_content), options.whitespace, &work);
        (void)sys.charge_cpu(work);
        return result;
    };
    if (options.whitespace != WhitespaceMode::None) {
        std::erase_if(changed, [&](const std::string& p) {
            ContentPair c = fetch(p);
            // A path with content on one side only stays: an addition or deletion is a change
            // whatever the whitespace mode.
            if (!c.old_content || !c.new_content) return false;
            return counts(c) == std::pair<std::uint64_t, std::uint64_t>{0, 0};
        });
    }
    if (changed.empty() && renames.empty()) return false;

    // Only the two name formats use these. With NUL termination the fields of a status line are
    // separated by NUL as well, so a rename reads R100, old path, new path, each ended by NUL.
    const char terminator = options.nul_terminated ? '\0' : '\n';
    const char separator = options.nul_terminated ? '\0' : '\t';
    const std::string_view a = options.prefix ? "a/" : "";
    const std::string_view b = options.prefix ? "b/" : "";
    switch (options.format) {
    case DiffFormat::NameOnly:
        // A rename is listed by its new path alone, ahead of the other changed paths.
        for (const RenamePair& r : renames) out += r.to + terminator;
        for (const std::string& p : changed) out += p + terminator;
        return false;
    case DiffFormat::NameStatus:
        for (const RenamePair& r : renames) out += fmt::format("R100{}{}{}{}{}", separator, r.from, separator, r.to, terminator);
        for (const std::string& p : changed)
            out += fmt::format("{}{}{}{}", status_letter(old_tree, new_tree, options, p), separator, p, terminator);
        return false;
    case DiffFormat::Patch:
        // The entries of a pair are identical, so the similarity is fixed at 100% and there are no
        // hunks to write.
        for (const RenamePair& r : renames)
            out += fmt::format("diff --git {}{} {}{}\nsimilarity index 100%\nrename from {}\nrename to {}\n", a, r.from, b,
                               r.to, r.from, r.to);
        for (const std::string& p : changed) {
            ContentPair c = fetch(p);
            out += git_write_unified_diff(sys, p, c.old_content, c.new_content, diff_mode_string(old_tree, p),
                                          diff_mode_string(new_tree, p), options.context, options.prefix,
                                          options.whitespace);
        }
        return false;
    case DiffFormat::Summary:
        for (const RenamePair& r : renames) out += fmt::format(" rename {} => {} (100%)\n", r.from, r.to);
        for (const std::string& p : changed) {
            const TreeEntry* o = find_entry(old_tree, p);
            const TreeEntry* n = find_entry(new_tree, p);
            // A path whose content alone changed prints nothing here; creation, deletion and a
            // flipped executable flag do.
            if (n && !o) out += fmt::format(" create mode {} {}\n", diff_mode_string(new_tree, p), p);
            else if (o && !n) out += fmt::format(" delete mode {} {}\n", diff_mode_string(old_tree, p), p);
            else if (o && n && o->executable != n->executable)
                out += fmt::format(" mode change {} => {} {}\n", diff_mode_string(old_tree, p),
                                   diff_mode_string(new_tree, p), p);
        }
        return false;
    case DiffFormat::Check: {
        bool problems = false;
        for (const std::string& p : changed) {
            ContentPair c = fetch(p);
            const std::vector<std::string_view> old_lines = split_diff_lines(view(c.old_content));
            const std::vector<std::string_view> new_lines = split_diff_lines(view(c.new_content));
            std::size_t n = 0;
            std::uint64_t work = 0;
            // This comparison takes no whitespace mode, so an added trailing blank counts as an
            // insertion.
            const std::vector<LineDiffOp> script = line_diff(old_lines, new_lines, &work);
            (void)sys.charge_cpu(work);
            for (const LineDiffOp& op : script) {
                if (op.tag == LineDiffTag::Delete) continue;
                // Counts lines of the new file: deletions are skipped above, kept and inserted
                // lines advance it. For a kept line, a deletion and an insertion, the inserted
                // line is number 2.
                ++n;
                if (op.tag != LineDiffTag::Insert) continue;
                std::string_view line = line_without_newline(op.line);
                if (line.ends_with(' ') || line.ends_with('\t')) {
                    out += fmt::format("{}:{}: trailing whitespace.\n+{}\n", p, n, line);
                    problems = true;
                }
            }
        }
        return problems;
    }
    // The three statistics formats share the rows built below and part ways afterwards.
    case DiffFormat::Stat:
    case DiffFormat::Numstat:
    case DiffFormat::Shortstat: break;
    }

    std::vector<DiffStatRow> rows;
    for (const RenamePair& r : renames) rows.push_back({fmt::format("{} => {}", r.from, r.to), 0, 0, false});
    for (const std::string& p : changed) {
        ContentPair c = fetch(p);
        DiffStatRow row{p, 0, 0, is_binary(c.old_content) || is_binary(c.new_content)};
        // The counts of a binary row stay zero, as its lines are never compared.
        if (!row.binary)
            std::tie(row.insertions, row.deletions) = counts(c);
        rows.push_back(std::move(row));
    }
    std::uint64_t total_ins = 0;
    std::uint64_t total_del = 0;
    for (const DiffStatRow& row : rows) total_ins += row.insertions, total_del += row.deletions;
    // Returns before the closing summary line, which Stat and Shortstat share.
    if (options.format == DiffFormat::Numstat) {
        for (const DiffStatRow& row : rows) {
            if (row.binary) out += fmt::format("-\t-\t{}\n", row.name);
            else out += fmt::format("{}\t{}\t{}\n", row.insertions, row.deletions, row.name);
        }
        return false;
    }
    if (options.format == DiffFormat::Stat) {
        std::uint64_t max = 0;
        std::size_t name_width = 0;
        for (const DiffStatRow& row : rows) {
            max = std::max(max, row.insertions + row.deletions);
            name_width = std::max(name_width, row.name.size());
        }
        const std::size_t digits = decimal_digits(max);
        std::uint64_t graph_width = max;
        // Graph, name, digits and 6 further columns must fit in 80. The saturating additions keep
        // a huge count from wrapping round and seeming to fit.
        if (sat_add(sat_add(max, name_width), digits + 6) > 80) {
            // Sets the graph's share for when names are long: 24 less the digits, not under 6, but
            // no more than the largest count needs. With max 200 there are 3 digits, so the share
            // is 21 and names may take 80 - 30 = 50 columns.
            std::int64_t g = 24 - static_cast<std::int64_t>(digits);
            if (g < 0) g = 0;
            if (g < 7) g = 6;
            g = std::min<std::int64_t>(g, static_cast<std::int64_t>(std::min<std::uint64_t>(max, 1000)));
            std::int64_t limit = 80 - (g + static_cast<std::int64_t>(digits) + 6);
            if (limit < 0) limit = 0;
            const auto name_limit = static_cast<std::size_t>(limit);
            // Continuing with max 200: names of 60 exceed the limit of 50, so the graph gets 21
            // and names are cut to 50. Names of 20 leave room to spare, and the graph widens to 74
            // - 23 = 51.
            if (name_width > name_limit) graph_width = static_cast<std::uint64_t>(g);
            else graph_width = static_cast<std::uint64_t>(std::max<std::int64_t>(
                     0, 74 - static_cast<std::int64_t>(name_width + digits)));
            if (name_width >= name_limit) name_width = name_limit;
        }
        for (const DiffStatRow& row : rows) {
            std::string shown = row.name;
            if (shown.size() > name_width) {
                // The extra 3 makes room for the dots: a name of 70 in a width of 50 loses 23 and
                // keeps 47. A width under 3 would put the cut past the end, where substr throws,
                // hence the empty tail.
                std::size_t cut = shown.size() - name_width + 3;
                std::string tail = cut > shown.size() ? std::string() : shown.substr(cut);
                // Starts the tail at its first slash, so that the shown part begins at a whole
                // path component; the padding fills the space this frees.
                if (std::size_t slash = tail.find('/'); slash != std::string::npos) tail = tail.substr(slash);
                shown = "..." + tail;
            }
            std::size_t chars = utf8_char_count(shown);
            std::string padded = shown + std::string(name_width > chars ? name_width - chars : 0, ' ');
            if (row.binary) {
                out += fmt::format(" {} | Bin\n", padded);
                continue;
            }
            std::uint64_t plus = row.insertions;
            std::uint64_t minus = row.deletions;
            // Without scaling, one mark stands for one line. With max 200 and width 51, 150
            // insertions and 50 deletions become 38 and 13 marks.
            if (graph_width < max) {
                plus = diff_stat_scale(max, graph_width, row.insertions);
                minus = diff_stat_scale(max, graph_width, row.deletions);
            }
            std::string graph = std::string(plus, '+') + std::string(minus, '-');
            // The count is right-aligned to the digits of the largest total; the space before the
            // graph is dropped when there are no marks, so the line has no trailing blank.
            out += fmt::format(" {} | {:>{}}{}{}\n", padded, row.insertions + row.deletions, digits,
                               graph.empty() ? "" : " ", graph);
        }
    }
    // Rows are counted as files, so a rename is one file and not two.
    out += git_diffstat_summary(rows.size(), total_ins, total_del);
    return false;
}

}  // namespace tw
