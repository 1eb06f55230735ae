// git branch and git tag, the ref plumbing (symbolic-ref, show-ref, for-each-ref), the ref listing
// and the ref format atoms.
#include <fmt/format.h>

#include <algorithm>

#include "commands/git/history.h"
#include "commands/git/merge.h"
#include "commands/git/work_commands.h"
#include "commands/util/text.h"
#include "kernel/syscall_error.h"
#include "kernel/syscalls.h"

namespace tw {

// Reads, changes and prints the refs under refs/heads and refs/tags. Each git_cmd_ function finds
// the worktree, parses its options into flags and names, and then picks one action; branch hands
// that action to a helper, the others do it in place. Listings share the broken-ref warning, and
// custom formats go through git_for_each_ref_format, whose empty result means an unsupported
// format. Errors from the write and delete calls are optional texts, so a value means failure.
std::string git_commit_subject_of(Syscalls& sys, std::string_view root, std::string_view id) {
    auto commit = git_read_commit(sys, root, id);
    return commit ? git_commit_subject(commit->message) : std::string();
}

// Splits at the first --: a b -- c gives the span a, b and the list c, and without -- the list is
// empty. The first part still points into the caller's arguments and must not outlive them; the
// second is a copy.
std::pair<std::span<const std::string>, std::vector<std::string>> git_split_at_dashes(
    std::span<const std::string> args) {
    auto dashes = std::find(args.begin(), args.end(), std::string("--"));
    std::vector<std::string> after;
    if (dashes != args.end()) after.assign(dashes + 1, args.end());
    return {std::span<const std::string>(args.begin(), dashes), std::move(after)};
}

// ---- refs ----

void git_warn_broken_ref(Bytes& err, std::string_view ref) {
    err += fmt::format("warning: ignoring broken ref {}\n", ref);
}

// Reads each head and tag and drops those without a readable id. A dropped ref is reported only
// when the caller passes warnings and the ref file counts as broken.
std::vector<std::pair<std::string, std::string>> git_ref_listing(Syscalls& sys, std::string_view root,
                                                                 Bytes* warnings) {
    std::vector<std::pair<std::string, std::string>> refs;
    for (std::string_view kind : {"heads", "tags"}) {
        for (const std::string& name : git_list_refs(sys, root, kind)) {
            std::string ref = fmt::format("refs/{}/{}", kind, name);
            if (auto id = git_read_ref_file(sys, root, ref)) refs.emplace_back(std::move(ref), std::move(*id));
            else if (warnings && git_ref_file_is_broken(sys, root, ref)) git_warn_broken_ref(*warnings, ref);
        }
    }
    // Sorted by full name, so refs/heads/ comes before refs/tags/ whatever order the names were
    // read in.
    std::sort(refs.begin(), refs.end());
    return refs;
}

// Copies text up to each %( and replaces the atom up to the next ). For x%(objecttype)y, open is 1
// and close is 13, so the atom is the 10 characters from 3, and the result is xcommity. An unknown
// atom or a missing ) discards the output and returns nothing, which callers report as an
// unsupported format.
std::optional<std::string> git_for_each_ref_format(std::string_view format, std::string_view ref,
                                                   std::string_view id) {
    std::string_view short_name = ref;
    // The counts are the lengths of the two prefixes; a name such as feature/a keeps its own
    // slash, and a ref elsewhere stays whole.
    if (short_name.starts_with("refs/heads/")) short_name.remove_prefix(11);
    else if (short_name.starts_with("refs/tags/")) short_name.remove_prefix(10);
    std::string out;
    std::string_view rest = format;
    while (true) {
        std::size_t open = rest.find("%(");
        if (open == std::string_view::npos) {
            out += rest;
            return out;
        }
        out += rest.substr(0, open);
        std::size_t close = rest.find(')', open + 2);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view atom = rest.substr(open + 2, close - open - 2);
        if (atom == "refname") out += ref;
        else if (atom == "refname:short" || atom == "refname:lstrip=2") out += short_name;
        else if (atom == "objectname") out += id;
        else if (atom == "objectname:short") out += git_abbrev_id(id);
        else if (atom == "objecttype") out += "commit";
        else return std::nullopt;
        rest.remove_prefix(close + 1);
    }
}

bool git_ref_pattern_matches(std::string_view pattern, std::string_view name) {
    // A pattern without wildcards must equal the whole name, so rel does not select release; the
    // glob matcher is used for the rest.
    if (pattern.find_first_of("*?[") == std::string_view::npos) return pattern == name;
    return git_pathspec_match(pattern, name);
}

// Returns an error text on failure and nothing on success. A ref containing .. is refused because,
// joined to a path, it could reach files outside the ref directory.
std::optional<std::string> git_delete_ref(Syscalls& sys, std::string_view root, std::string_view ref) {
    if (ref.find("..") != std::string_view::npos) return std::string("invalid ref name");
    return git_remove_git_file(sys, root, ref);
}

namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string branch_ref(std::string_view name) { return fmt::format("refs/heads/{}", name); }

// A name that stays inside the ref directory it is read from.
std::optional<std::string> read_named_ref(Syscalls& sys, std::string_view root, std::string_view dir,
                                          std::string_view name) {
    // An empty name would address the directory itself, and .. could lead out of it. Both read as
    // a ref that does not exist, so callers need no check of their own.
    if (name.empty() || name.find("..") != std::string_view::npos) return std::nullopt;
    return git_read_ref_file(sys, root, fmt::format("refs/{}/{}", dir, name));
}

// Handles the names in order and stops at the first failure with status 1; branches deleted before
// it stay deleted, and their lines are already in the output.
std::int32_t delete_branches(Syscalls& sys, std::string_view root, const std::vector<std::string>& names, bool force,
                             Bytes& out, Bytes& err) {
    if (names.empty()) {
        git_report_error(err, "usage: git branch (-d|-D) NAME...");
        return 129;
    }
    // Read once for the whole loop: the checked-out branch is refused, so no deletion here can
    // change the answer.
    auto current = git_current_branch(sys, root);
    for (const std::string& name : names) {
        if (current == name) {
            err += fmt::format("error: cannot delete branch '{}' checked out\n", name);
            return 1;
        }
        auto id = read_named_ref(sys, root, "heads", name);
        if (!id) {
            err += fmt::format("error: branch '{}' not found\n", name);
            return 1;
        }
        if (!force) {
            auto head = git_resolve_head(sys, root);
            // Merged means that the branch's commit is among HEAD's ancestors, so HEAD still leads
            // to its work after the ref goes. With no HEAD commit the list is empty and nothing
            // counts as merged.
            std::vector<std::string> merged = head ? git_ancestors(sys, root, *head) : std::vector<std::string>{};
            if (!contains(merged, *id)) {
                err += fmt::format("error: the branch '{}' is not fully merged; use -D to delete it\n", name);
                return 1;
            }
        }
        if (git_delete_ref(sys, root, branch_ref(name))) {
            err += fmt::format("error: branch '{}' not found\n", name);
            return 1;
        }
        out += fmt::format("Deleted branch {} (was {}).\n", name, git_abbrev_id(*id));
    }
    return 0;
}

// Takes OLD NEW, or NEW alone for the current branch. The commit id is carried over to the new
// ref, then the old ref goes, and HEAD follows when it named the old branch.
std::int32_t rename_branch(Syscalls& sys, std::string_view root, const std::vector<std::string>& names, bool force,
                           Bytes& err) {
    std::string old_name, new_name;
    auto current = git_current_branch(sys, root);
    if (names.size() == 2) {
        old_name = names[0];
        new_name = names[1];
    } else if (names.size() == 1) {
        if (!current) {
            git_report_fatal(err, "cannot rename a detached HEAD");
            return 128;
        }
        old_name = *current;
        new_name = names[0];
    } else {
        git_report_error(err, "usage: git branch -m [OLD] NEW");
        return 129;
    }
    if (!git_ref_name_is_valid(new_name)) {
        git_report_fatal(err, fmt::format("invalid branch name: {}", new_name));
        return 128;
    }
    auto id = read_named_ref(sys, root, "heads", old_name);
    if (!id && current == old_name && !git_resolve_head(sys, root)) {
        // The branch of a repository without commits is only HEAD's name: renaming it renames HEAD.
        if (!force && read_named_ref(sys, root, "heads", new_name)) {
            err += fmt::format("fatal: a branch named '{}' already exists\n", new_name);
            return 128;
        }
        if (auto e = git_switch_head_to_branch(sys, root, new_name, "")) {
            git_report_write_failure(err, "HEAD", *e);
            return 128;
        }
        return 0;
    }
    if (!id) {
        err += fmt::format("error: branch '{}' not found\n", old_name);
        return 1;
    }
    // Has to come before the steps below: with -M the same ref would be written and then deleted,
    // and with -m the branch would clash with itself.
    if (old_name == new_name) return 0;  // a rename onto itself keeps the branch as it is
    if (!force && read_named_ref(sys, root, "heads", new_name)) {
        err += fmt::format("fatal: a branch named '{}' already exists\n", new_name);
        return 128;
    }
    // The new ref is written before the old one is removed, so a failed write leaves the old
    // branch in place.
    if (auto e = git_write_ref(sys, root, branch_ref(new_name), *id)) {
        git_report_write_failure(err, branch_ref(new_name), *e);
        return 128;
    }
    if (auto e = git_delete_ref(sys, root, branch_ref(old_name))) {
        git_report_write_failure(err, branch_ref(old_name), *e);
        return 128;
    }
    // HEAD holds the branch's name rather than its commit, so it must be pointed at the new name.
    if (current == old_name) {
        if (auto e = git_switch_head_to_branch(sys, root, new_name, fmt::format("branch: renamed to {}", new_name))) {
            git_report_write_failure(err, "HEAD", *e);
            return 128;
        }
    }
    return 0;
}

// Expects at least one name, since names[0] is read unchecked; git_cmd_branch calls it only with
// names present. Points a ref at the start commit and leaves HEAD alone.
std::int32_t create_branch(Syscalls& sys, std::string_view root, const std::vector<std::string>& names, bool force,
                           Bytes& err) {
    if (names.size() > 2 || !git_ref_name_is_valid(names[0])) {
        git_report_error(err, "usage: git branch NAME [START_POINT]");
        return 129;
    }
    std::string start = names.size() == 2 ? names[1] : std::string("HEAD");
    auto id = git_resolve_revision(sys, root, start);
    if (!id) {
        err += fmt::format("fatal: not a valid object name: '{}'\n", start);
        return 128;
    }
    // With force this test is skipped and the write below moves the existing branch.
    if (!force && read_named_ref(sys, root, "heads", names[0])) {
        err += fmt::format("fatal: a branch named '{}' already exists\n", names[0]);
        return 128;
    }
    if (auto e = git_write_ref(sys, root, branch_ref(names[0]), *id)) {
        err += fmt::format("git branch: {}\n", *e);
        return 1;
    }
    return 0;
}

// Selects by history: Contains looks for the revision behind the branch, while Merged and NoMerged
// look for the branch behind the revision.
enum class BranchFilter : std::uint8_t { None, Contains, Merged, NoMerged };

// The listing choices collected by git_cmd_branch. An absent pattern selects all branches, an
// absent format means the plain or verbose layout, and filter_revision matters only with a filter.
struct BranchListing {
    std::optional<std::string> pattern;
    std::optional<std::string> format;
    BranchFilter filter = BranchFilter::None;
    std::string filter_revision = "HEAD";
    bool verbose = false;
};

std::int32_t list_branches(Syscalls& sys, std::string_view root, const BranchListing& listing, Bytes& out,
                           Bytes& err) {
    std::vector<std::string> branches = git_list_branches(sys, root);
    // Broken refs are warned about and removed first, before the pattern applies, so they neither
    // reach the loops below nor widen the name column.
    std::erase_if(branches, [&](const std::string& name) {
        if (!git_ref_file_is_broken(sys, root, branch_ref(name))) return false;
        git_warn_broken_ref(err, branch_ref(name));
        return true;
    });
    auto selected = [&](const std::string& name) {
        return !listing.pattern || git_ref_pattern_matches(*listing.pattern, name);
    };
    if (listing.format) {
        for (const std::string& name : branches) {
            if (!selected(name)) continue;
            auto id = read_named_ref(sys, root, "heads", name);
            if (!id) continue;
            auto line = git_for_each_ref_format(*listing.format, branch_ref(name), *id);
            if (!line) {
                git_report_error(err, fmt::format("unsupported branch format: {}", *listing.format));
                return 129;
            }
            out += *line + "\n";
        }
        return 0;
    }
    auto current = git_current_branch(sys, root);
    auto head = git_resolve_head(sys, root);
    std::optional<std::string> detached;
    // HEAD has a commit but names no branch. The text is treated like a branch name, so it also
    // counts for the column width.
    if (head && !current) detached = fmt::format("(HEAD detached at {})", git_abbrev_id(*head));
    std::size_t width = detached ? detached->size() : 0;
    for (const std::string& name : branches) width = std::max(width, name.size());
    // Pads the name to the common width: with width 7, main gets 3 spaces before the separating
    // one. A branch without an id keeps its row with an empty tail.
    auto verbose_line = [&](char marker, const std::string& name, const std::optional<std::string>& id) {
        std::string tail = id ? fmt::format("{} {}", git_abbrev_id(*id), git_commit_subject_of(sys, root, *id)) : "";
        return fmt::format("{} {:<{}} {}\n", marker, name, width, tail);
    };
    // Not a branch name, so a pattern cannot select it; it is shown only in a listing without one.
    if (detached && !listing.pattern)
        out += listing.verbose ? verbose_line('*', *detached, head) : fmt::format("* {}\n", *detached);
    std::optional<std::string> filter_id;
    std::vector<std::string> filter_ancestors;
    if (listing.filter != BranchFilter::None) {
        filter_id = git_resolve_revision(sys, root, listing.filter_revision);
        if (!filter_id) return 0;
        // Computed once because the merged filters compare each branch with the same history;
        // Contains needs the history of each branch instead.
        filter_ancestors = git_ancestors(sys, root, *filter_id);
    }
    for (const std::string& name : branches) {
        if (!selected(name)) continue;
        auto id = read_named_ref(sys, root, "heads", name);
        if (listing.filter != BranchFilter::None) {
            if (!id) continue;
            // With history A, B, C, a revision at C and a branch at B, Merged keeps the branch,
            // since B is an ancestor of C, and NoMerged drops it. Contains with revision A keeps
            // it, since A is an ancestor of B.
            bool keep = listing.filter == BranchFilter::Contains ? contains(git_ancestors(sys, root, *id), *filter_id)
                        : listing.filter == BranchFilter::Merged ? contains(filter_ancestors, *id)
                                                                 : !contains(filter_ancestors, *id);
            if (!keep) continue;
        }
        char marker = current == name ? '*' : ' ';
        out += listing.verbose ? verbose_line(marker, name, id) : fmt::format("{} {}\n", marker, name);
    }
    return 0;
}

}  // namespace

// ---- branch ----

std::int32_t git_cmd_branch(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    cursor.expand_short_flags("avdfqlr");
    // Apart from --show-current and -r, which return at once, accepted options only set state; the
    // action is chosen after the loop, so their order does not decide it. -D and -M are -d and -m
    // with force added.
    bool delete_mode = false, rename_mode = false, force = false, list_mode = false;
    BranchListing listing;
    std::vector<std::string> names;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            names.push_back(item.text);
            continue;
        }
        const std::string& o = item.text;
        if (o == "--show-current") {
            // Answers at once, ahead of any later option; a detached HEAD prints nothing and still
            // succeeds.
            if (auto branch = git_current_branch(sys, *root)) run.io.out += *branch + "\n";
            return 0;
        }
        if (o == "-v" || o == "--verbose") listing.verbose = true;
        else if (o == "-d" || o == "--delete") delete_mode = true;
        else if (o == "-D") delete_mode = force = true;
        else if (o == "-m" || o == "--move") rename_mode = true;
        else if (o == "-M") rename_mode = force = true;
        else if (o == "-f" || o == "--force") force = true;
        else if (o == "-l" || o == "--list" || o == "-a" || o == "--all" || o == "--no-color" || o == "--no-column")
            list_mode = true;
        else if (o == "--contains" || o == "--merged" || o == "--no-merged") {
            list_mode = true;
            listing.filter = o == "--contains" ? BranchFilter::Contains
                             : o == "--merged" ? BranchFilter::Merged
                                               : BranchFilter::NoMerged;
            // Reset so that a second filter option does not inherit the revision given to the
            // first.
            listing.filter_revision = "HEAD";
            if (item.value) {
                listing.filter_revision = *item.value;
            } else {
                auto rest = cursor.remaining();
                // The revision is optional, so the next argument is looked at first and taken only
                // if it does not start with a dash: --merged main uses main, --merged -v keeps
                // HEAD.
                if (!rest.empty() && !rest.front().starts_with("-")) listing.filter_revision = *cursor.value(std::nullopt);
            }
        } else if (o == "--format") {
            list_mode = true;
            if (auto value = cursor.value(item.value)) listing.format = *value;
        } else if (o == "--sort") {
            list_mode = true;
            (void)cursor.value(item.value);
        } else if (o == "-q" || o == "--quiet") {
        } else if (o == "-r" || o == "--remotes") {
            return 0;
        } else {
            git_report_error(err, fmt::format("unsupported branch option: {}", o));
            return 129;
        }
    }
    // Deleting wins over renaming, and both over creating. A name creates a branch unless a list
    // option was seen, in which case it is the pattern: topic alone creates, -l topic lists.
    if (delete_mode) return delete_branches(sys, *root, names, force, run.io.out, err);
    if (rename_mode) return rename_branch(sys, *root, names, force, err);
    if (!names.empty() && !list_mode) return create_branch(sys, *root, names, force, err);
    if (!names.empty()) listing.pattern = names.front();
    return list_branches(sys, *root, listing, run.io.out, err);
}

// ---- tag ----

std::int32_t git_cmd_tag(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& out = run.io.out;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    cursor.with_value_flags("m").expand_short_flags("adflqm");
    bool delete_mode = false, list_mode = false, force = false, annotations = false;
    std::optional<std::string> message, format, points_at;
    std::vector<std::string> names;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            names.push_back(item.text);
            continue;
        }
        const std::string& o = item.text;
        if (o == "-l" || o == "--list") list_mode = true;
        else if (o == "-d" || o == "--delete") delete_mode = true;
        else if (o == "-f" || o == "--force") force = true;
        else if (o == "-a" || o == "--annotate" || o == "-q" || o == "--quiet") {
        } else if (o == "-m" || o == "--message") {
            // Each further -m is one more paragraph of the annotation, as for commit messages.
            if (auto value = cursor.value(item.value)) message = message ? *message + "\n\n" + *value : *value;
        } else if (o == "--format") {
            list_mode = true;
            if (auto value = cursor.value(item.value)) format = *value;
        } else if (o == "--points-at") {
            list_mode = true;
            if (auto value = cursor.value(item.value)) points_at = *value;
        } else if (o == "--sort") {
            list_mode = true;
            (void)cursor.value(item.value);
        } else if (o == "-n" || o == "--list-annotations" || git_parse_dash_count(o)) {
            list_mode = annotations = true;
        } else {
            git_report_error(err, fmt::format("unsupported tag option: {}", o));
            return 129;
        }
    }
    if (delete_mode) {
        for (const std::string& name : names) {
            // Read ahead of the deletion for the message. It may be empty for a ref without a
            // readable id, and the tag is deleted all the same.
            auto id = read_named_ref(sys, *root, "tags", name);
            // This call also refuses names containing .., so it has to stay ahead of the
            // annotation path built from the same name.
            if (git_delete_ref(sys, *root, fmt::format("refs/tags/{}", name))) {
                err += fmt::format("error: tag '{}' not found.\n", name);
                return 1;
            }
            // The annotation goes with its tag, so a later tag of the same name starts plain.
            (void)git_remove_git_file(sys, *root, fmt::format("tags/{}.annotation", name));
            out += fmt::format("Deleted tag '{}' (was {})\n", name, id ? git_abbrev_id(*id) : std::string());
        }
        return 0;
    }
    // A plain git tag lists as well, which is why the code after this block can rely on names[0].
    if (list_mode || names.empty()) {
        std::optional<std::string> wanted;
        if (points_at) {
            wanted = git_resolve_revision(sys, *root, *points_at);
            if (!wanted) {
                git_report_ambiguous_argument(err, *points_at);
                return 128;
            }
        }
        for (const std::string& name : git_list_refs(sys, *root, "tags")) {
            if (git_ref_file_is_broken(sys, *root, fmt::format("refs/tags/{}", name))) {
                git_warn_broken_ref(err, fmt::format("refs/tags/{}", name));
                continue;
            }
            if (!names.empty() && !git_ref_pattern_matches(names.front(), name)) continue;
            std::string id = read_named_ref(sys, *root, "tags", name).value_or("");
            if (wanted && id != *wanted) continue;
            if (format) {
                auto line = git_for_each_ref_format(*format, fmt::format("refs/tags/{}", name), id);
                if (!line) {
                    git_report_error(err, fmt::format("unsupported tag format: {}", *format));
                    return 129;
                }
                out += *line + "\n";
            } else if (auto annotation = annotations ? git_read_tag_annotation(sys, *root, name) : std::nullopt) {
                // The name is padded to 15 columns, so v1.0 gets 11 spaces and the separator;
                // longer names are not cut. A tag without an annotation falls through to its bare
                // name.
                out += fmt::format("{:<15} {}\n", name, git_commit_subject(annotation->message));
            } else {
                out += name + "\n";
            }
        }
        return 0;
    }
    const std::string& name = names[0];
    if (!git_ref_name_is_valid(name)) {
        git_report_fatal(err, fmt::format("invalid tag name: {}", name));
        return 128;
    }
    std::string revision = names.size() > 1 ? names[1] : std::string("HEAD");
    auto id = git_resolve_revision(sys, *root, revision);
    if (!id) {
        err += fmt::format("fatal: not a valid object name: '{}'\n", revision);
        return 128;
    }
    std::string ref = fmt::format("refs/tags/{}", name);
    if (!force && git_read_ref_file(sys, *root, ref)) {
        err += fmt::format("fatal: tag '{}' already exists\n", name);
        return 128;
    }
    if (auto e = git_write_ref(sys, *root, ref, *id)) {
        git_report_write_failure(err, ref, *e);
        return 128;
    }
    std::string annotation_file = git_path(*root, fmt::format("tags/{}.annotation", name));
    // The annotation is kept in a file of its own, while the ref itself holds the resolved id. Its
    // text is an author line with name, email and time, then a blank line and the message.
    if (message) {
        GitIdentity who = git_author_identity(sys, *root, run.overrides);
        std::string text = fmt::format("author {} <{}> {} +0000\n\n{}", who.name, who.email,
                                       git_new_commit_time(sys), *message);
        if (auto e = git_write_file(sys, annotation_file, std::move(text))) {
            git_report_write_failure(err, "the tag annotation", *e);
            return 128;
        }
    } else if (force) {
        // A forced lightweight tag replaces an annotated one whole.
        (void)git_remove_git_file(sys, *root, fmt::format("tags/{}.annotation", name));
    }
    return 0;
}

// ---- ref plumbing ----

std::int32_t git_cmd_symbolic_ref(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    bool short_form = false;
    std::vector<std::string> positionals;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) positionals.push_back(item.text);
        else if (item.text == "--short") short_form = true;
        else if (item.text == "-q" || item.text == "--quiet") {
        } else {
            git_report_error(err, fmt::format("unsupported symbolic-ref option: {}", item.text));
            return 129;
        }
    }
    if (positionals.size() == 2 && positionals[0] == "HEAD") {
        const std::string& target = positionals[1];
        // The .. test keeps the target below refs/heads/, and the prefix test makes the 11
        // characters cut off below exactly refs/heads/.
        if (!target.starts_with("refs/heads/") || target.find("..") != std::string::npos) {
            git_report_fatal(err, "only refs/heads/* can be pointed at by HEAD");
            return 128;
        }
        if (git_switch_head_to_branch(sys, *root, target.substr(11), "symbolic-ref: update")) return 1;
        return 0;
    }
    if (positionals.size() == 1 && positionals[0] == "HEAD") {
        auto target = git_head_symref(sys, *root);
        if (!target) {
            err += "fatal: ref HEAD is not a symbolic ref\n";
            return 1;
        }
        std::string shown = *target;
        // The first matching prefix is cut, so the general refs/ must come last: refs/heads/a
        // becomes a, where refs/ in front would leave heads/a.
        if (short_form)
            for (std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/", "refs/"})
                if (shown.starts_with(prefix)) {
                    shown.erase(0, prefix.size());
                    break;
                }
        run.io.out += shown + "\n";
        return 0;
    }
    git_report_error(err, "usage: git symbolic-ref [--short] HEAD [REF]");
    return 129;
}

// Prints id and name of the refs that pass the filters, and uses the exit status as the answer: 0
// when at least one line was printed, else 1, which makes --verify usable as an existence test.
std::int32_t git_cmd_show_ref(GitRun& run, std::span<const std::string> args) {
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    bool heads = false, tags = false, verify = false;
    std::vector<std::string> patterns;
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        if (item.kind == GitArgItem::Kind::Positional) patterns.push_back(o);
        else if (o == "--heads") heads = true;
        else if (o == "--tags") tags = true;
        else if (o == "--verify") verify = true;
        else if (o == "-q" || o == "--quiet" || o == "--hash" || o == "-d" || o == "--dereference") {
        } else {
            git_report_error(run.io.err, fmt::format("unsupported show-ref option: {}", o));
            return 129;
        }
    }
    bool printed = false;
    for (const auto& [ref, id] : git_ref_listing(run.sys, *root, &run.io.err)) {
        if (heads && !ref.starts_with("refs/heads/")) continue;
        if (tags && !ref.starts_with("refs/tags/")) continue;
        // A pattern matches a full name or its last components: main finds refs/heads/main and
        // refs/heads/x/main, but not refs/heads/domain, because the slash is part of the test.
        // With --verify the full name is required.
        bool matched = patterns.empty() || std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
                           return ref == p || (!verify && ref.ends_with("/" + p));
                       });
        if (!matched) continue;
        run.io.out += fmt::format("{} {}\n", id, ref);
        printed = true;
    }
    return printed ? 0 : 1;
}

namespace {

// CommitterDate and AuthorDate compare the same commit time; CreatorDate differs for annotated
// tags.
enum class RefSortKey : std::uint8_t { Refname, Objectname, CommitterDate, CreatorDate, AuthorDate };

struct RefSort {
    RefSortKey key = RefSortKey::Refname;
    bool descending = false;
};

// Strips one leading minus as the sign for descending order, then needs an exact key: -creatordate
// gives CreatorDate descending, and an unknown key gives nothing.
std::optional<RefSort> parse_ref_sort(std::string_view text) {
    RefSort sort;
    if (text.starts_with('-')) {
        sort.descending = true;
        text.remove_prefix(1);
    }
    if (text == "refname") sort.key = RefSortKey::Refname;
    else if (text == "objectname") sort.key = RefSortKey::Objectname;
    else if (text == "committerdate") sort.key = RefSortKey::CommitterDate;
    else if (text == "creatordate") sort.key = RefSortKey::CreatorDate;
    else if (text == "authordate") sort.key = RefSortKey::AuthorDate;
    else return std::nullopt;
    return sort;
}

// One row of for-each-ref. Both times stay 0 unless a date sort is asked for, so output must not
// rely on them.
struct ListedRef {
    std::string ref;
    std::string id;
    std::int64_t commit_time = 0;   // the commit's time; 0 for an annotated tag, which has none
    std::int64_t creator_time = 0;  // the annotation's time for an annotated tag, else the commit's
};

}  // namespace

std::int32_t git_cmd_for_each_ref(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto root = git_worktree_or_report(run);
    if (!root) return 128;
    GitArgs cursor(args);
    std::string format = "%(objectname) %(objecttype)\t%(refname)";
    std::vector<std::string> prefixes;
    std::vector<RefSort> sorts;  // the last one given decides first
    std::uint64_t count = 0;     // 0: every ref
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        const std::string& o = item.text;
        if (item.kind == GitArgItem::Kind::Positional) {
            // Trailing stars go because patterns are compared as plain prefixes: refs/tags/v*
            // becomes refs/tags/v and takes in refs/tags/v1.0. A star alone leaves an empty
            // prefix, which fits each ref.
            std::string prefix = o;
            while (prefix.ends_with("*")) prefix.pop_back();
            prefixes.push_back(std::move(prefix));
        } else if (o == "--format") {
            if (auto value = cursor.value(item.value)) format = *value;
        } else if (o == "--sort") {
            auto value = cursor.value(item.value);
            auto sort = value ? parse_ref_sort(*value) : std::nullopt;
            if (!sort) {
                git_report_fatal(err, fmt::format("unknown field name: {}", value.value_or("")));
                return 128;
            }
            sorts.push_back(*sort);
        } else if (o == "--count") {
            auto value = cursor.value(item.value);
            std::string_view digits = value ? std::string_view(*value) : std::string_view();
            // The sign is taken off because the number is parsed as unsigned. So -0 is accepted
            // and means no limit, -3 parses and is refused below as an invalid count, and abc
            // fails as not numerical.
            const bool negative = digits.starts_with('-');
            if (negative) digits.remove_prefix(1);
            auto n = parse_decimal_u64(digits);
            if (!n) {
                err += "error: option `count' expects a numerical value\n";
                return 129;
            }
            if (negative && *n != 0) {
                err += fmt::format("error: invalid --count argument: `{}'\n", *value);
                return 129;
            }
            count = *n;
        } else {
            git_report_error(err, fmt::format("unsupported for-each-ref option: {}", o));
            return 129;
        }
    }
    // Times cost a commit read per ref, and for tags an annotation read too, so they are loaded
    // only when a date key needs them.
    const bool dated = std::any_of(sorts.begin(), sorts.end(), [](const RefSort& s) {
        return s.key != RefSortKey::Refname && s.key != RefSortKey::Objectname;
    });
    std::vector<ListedRef> refs;
    for (auto& [ref, id] : git_ref_listing(sys, *root, &err)) {
        if (!prefixes.empty() && std::none_of(prefixes.begin(), prefixes.end(),
                                              [&](const std::string& p) { return ref.starts_with(p); }))
            continue;
        ListedRef listed{std::move(ref), std::move(id)};
        if (dated) {
            if (auto commit = git_read_commit(sys, *root, listed.id))
                listed.commit_time = listed.creator_time = commit->time;
            if (listed.ref.starts_with("refs/tags/")) {
                if (auto annotation = git_read_tag_annotation(sys, *root, std::string_view(listed.ref).substr(10))) {
                    listed.commit_time = 0;
                    listed.creator_time = annotation->time;
                }
            }
        }
        refs.push_back(std::move(listed));
    }
    (void)sys.charge_cpu(refs.size() * 64 * (sorts.size() + 1));
    // Runs through the keys from the last to the first until one differs. With --sort=refname
    // --sort=-committerdate, newer commits come first and equal times fall back to the name. If no
    // key decides, ascending ref name does, so the order does not depend on the input.
    auto compare = [&](const ListedRef& a, const ListedRef& b) {
        for (auto s = sorts.rbegin(); s != sorts.rend(); ++s) {
            int c = 0;
            switch (s->key) {
            case RefSortKey::Refname: c = a.ref.compare(b.ref); break;
            case RefSortKey::Objectname: c = a.id.compare(b.id); break;
            case RefSortKey::CommitterDate:
            // Compared rather than subtracted, because a 64-bit difference may not fit the int; a
            // > b yields 1 or 0.
            case RefSortKey::AuthorDate: c = a.commit_time < b.commit_time ? -1 : a.commit_time > b.commit_time; break;
            case RefSortKey::CreatorDate:
                c = a.creator_time < b.creator_time ? -1 : a.creator_time > b.creator_time;
                break;
            }
            // Equal values never reach this return, so reversing the test keeps the strict
            // ordering that the sort requires.
            if (c != 0) return s->descending ? c > 0 : c < 0;
        }
        return a.ref < b.ref;
    };
    std::stable_sort(refs.begin(), refs.end(), compare);
    // Cut after sorting, so --count=1 with --sort=-creatordate gives the newest ref.
    if (count != 0 && refs.size() > count) refs.resize(count);
    for (const ListedRef& listed : refs) {
        // The format is checked as it is applied, so an unsupported one is reported at the first
        // ref.
        auto line = git_for_each_ref_format(format, listed.ref, listed.id);
        if (!line) {
            git_report_error(err, fmt::format("unsupported for-each-ref format: {}", format));
            return 129;
        }
        run.io.out += *line + "\n";
    }
    return 0;
}

}  // namespace tw
