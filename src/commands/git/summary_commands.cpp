// git shortlog and git describe.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "commands/git/history.h"
#include "commands/git/history_commands.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"

namespace tw {

// Resolves the options and revisions first, gathers the commits reachable from them, groups
// subjects by author and then prints the groups. Nothing reaches the output until all arguments
// are accepted: an unresolved revision or a missing work tree ends with 128, an unknown option
// with 129.
std::int32_t git_cmd_shortlog(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto found = git_worktree_or_report(run);
    if (!found) return 128;
    const std::string root = *found;
    bool summary = false, numbered = false, email = false;
    std::vector<std::string> starts;
    GitArgs cursor(args);
    // The comparisons below know single short flags, so a cluster such as -sn has to be taken
    // apart by the cursor.
    cursor.expand_short_flags("sne");
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            auto id = git_resolve_revision(sys, root, item.text);
            if (!id) {
                git_report_ambiguous_argument(err, item.text);
                return 128;
            }
            starts.push_back(std::move(*id));
            continue;
        }
        const std::string& o = item.text;
        if (o == "-s" || o == "--summary") summary = true;
        else if (o == "-n" || o == "--numbered") numbered = true;
        else if (o == "-e" || o == "--email") email = true;
        else if (o == "--no-merges") {
        } else {
            git_report_error(err, fmt::format("unsupported shortlog option: {}", o));
            return 129;
        }
    }
    // With no revision named the walk starts at HEAD; when HEAD resolves to nothing there is no
    // history to list, which counts as success with no output.
    if (starts.empty()) {
        auto head = git_resolve_head(sys, root);
        if (!head) return 0;
        starts.push_back(std::move(*head));
    }
    std::vector<CommitRecord> commits = git_topo_walk(sys, root, starts);
    (void)sys.charge_cpu(commits.size() * 64);
    std::map<std::string, std::vector<std::string>> groups;
    for (const CommitRecord& r : commits) {
        // The key decides what is merged: one name used with two addresses forms one group without
        // --email and two with it.
        std::string key = email ? fmt::format("{} <{}>", r.commit.author_name, r.commit.author_email)
                                : r.commit.author_name;
        groups[std::move(key)].push_back(git_commit_subject(r.commit.message));
    }
    // The map yields groups in key order but cannot be reordered, so they are copied to a vector.
    // The stable sort keeps key order among equal counts: Ann 2, Bob 5, Cid 2 becomes Bob, Ann,
    // Cid.
    std::vector<std::pair<std::string, std::vector<std::string>>> ordered(groups.begin(), groups.end());
    if (numbered)
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    Bytes& out = run.io.out;
    for (const auto& [key, subjects] : ordered) {
        if (summary) {
            out += fmt::format("{:>6}\t{}\n", subjects.size(), key);
            continue;
        }
        out += fmt::format("{} ({}):\n", key, subjects.size());
        for (const std::string& s : subjects) out += fmt::format("      {}\n", s);
        out += "\n";
    }
    return 0;
}

// Maps tagged commit ids to tag names, then walks the target's history until a commit is found in
// that map. The exit status is 0 once a name, or the --always fallback, has been printed.
std::int32_t git_cmd_describe(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto found = git_worktree_or_report(run);
    if (!found) return 128;
    const std::string root = *found;
    bool tags = false, always = false, long_form = false;
    std::size_t abbrev = 7;
    std::string target = "HEAD";
    GitArgs cursor(args);
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            // A later positional replaces an earlier one, so the last revision given is described.
            target = item.text;
            continue;
        }
        const std::string& o = item.text;
        if (o == "--tags") tags = true;
        else if (o == "--always") always = true;
        else if (o == "--long") long_form = true;
        else if (o == "--abbrev") {
            // A bare --abbrev restores 7, even after an earlier --abbrev=12.
            if (!item.value) {
                abbrev = 7;
                continue;
            }
            // A length below the shortest abbreviation is raised to it; 0 leaves the tag alone.
            std::string_view digits = *item.value;
            const bool negative = digits.starts_with('-');
            if (negative) digits.remove_prefix(1);
            auto n = parse_decimal_u64(digits);
            if (!n) {
                err += "error: option `abbrev' expects a numerical value\n";
                return 129;
            }
            // Values are held to 4 through 40: 2 gives 4 and 64 gives 40. A leading minus gives 4
            // whatever digits follow, so -0 is 4 and not 0.
            abbrev = negative ? 4 : *n == 0 ? 0 : static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 4, 40));
        } else {
            git_report_error(err, fmt::format("unsupported describe option: {}", o));
            return 129;
        }
    }
    // Tested after the loop so that the order of the two options does not matter: one demands the
    // suffix that the other removes.
    if (long_form && abbrev == 0) {
        git_report_fatal(err, "options '--long' and '--abbrev=0' cannot be used together");
        return 128;
    }
    auto id = git_resolve_revision(sys, root, target);
    if (!id) {
        git_report_ambiguous_argument(err, target);
        return 128;
    }
    std::map<std::string, std::string> candidates;
    bool left_out = false;
    // Without --tags, a tag takes part only if its annotation file can be read. Skipping one is
    // remembered for the hint after the final error.
    for (const std::string& tag : git_list_refs(sys, root, "tags")) {
        if (!tags && !git_read_file(sys, git_path(root, fmt::format("tags/{}.annotation", tag)))) {
            left_out = true;
            continue;
        }
        // Keyed by the id held in the ref file; of two tags holding the same id, the one listed
        // later stays.
        if (auto tagged = git_read_ref_file(sys, root, fmt::format("refs/tags/{}", tag)))
            candidates[*tagged] = tag;
    }
    const std::vector<CommitRecord> chain = git_collect_commits(sys, root, *id);
    (void)sys.charge_cpu(chain.size() * 64);
    for (std::size_t depth = 0; depth < chain.size(); ++depth) {
        auto it = candidates.find(chain[depth].id);
        if (it == candidates.end()) continue;
        // The depth is the index in the chain. A tag v1 met at index 3 prints v1-3-g and the start
        // of the target's id; at index 0 it prints v1 alone, or v1-0-g and the id with --long.
        if ((depth == 0 && !long_form) || abbrev == 0) run.io.out += fmt::format("{}\n", it->second);
        else run.io.out += fmt::format("{}-{}-g{}\n", it->second, depth, id->substr(0, abbrev));
        return 0;
    }
    // Reached when no commit in the chain carries a candidate tag; an abbreviation of 0 means the
    // full id here.
    if (always) {
        run.io.out += fmt::format("{}\n", abbrev == 0 ? *id : id->substr(0, abbrev));
        return 0;
    }
    err += fmt::format("fatal: No annotated tags can describe '{}'.\n", *id);
    if (left_out) err += "However, there were unannotated tags: try --tags.\n";
    return 128;
}

}  // namespace tw
