// git grep: tracked files (the work-tree contents of the index's paths, the staged blobs, or the
// blobs of a commit) searched for lines matching one expression.
#include <fmt/format.h>

#include "base/regex.h"
#include "commands/git/history_commands.h"
#include "commands/util/regex_pay.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

// Turns the command line into one regular expression plus a set of repository paths, then tests
// the listed files line by line and writes hits to the output as it goes. Options are parsed
// first, then the patterns are joined, then the leading operand is tried as a revision, and what
// remains becomes pathspecs. That revision decides whether the file list comes from a commit or
// the index, and with --cached whether contents are blobs or work-tree files. The same line walker
// serves both the matching pass and the second pass that counts. CPU is charged per file and per
// byte, and a refused charge ends the command with output already written left in place.
constexpr std::size_t kMaxGrepFiles = 10000;
// The host work of one listed file (its pathspec test, its name, its read), in CPU units.
constexpr std::uint64_t kWorkPerFile = 64;

// Backslashes each special character so that -F patterns can share the regex path: a.b becomes
// a\.b and matches only a real dot.
std::string escape_literal(std::string_view pattern) {
    std::string out;
    for (char c : pattern) {
        if (std::string_view("\\^$.|?*+()[]{}-#&~ \t\n").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Calls f on each line without its newline until f returns false. "a\n\nb\n" gives "a", "" and
// "b", with no extra empty line after the final newline, and empty content gives no calls. The
// views point into content, so they must not outlive it.
template <typename F>
void for_each_grep_line(std::string_view content, F&& f) {
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? content.size() : nl;
        std::string_view line = content.substr(start, end - start);
        // CRLF text is matched and printed without its carriage return.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!f(line)) return;
        // Without the npos case, nl + 1 would wrap to 0 and the walk would start over forever.
        start = nl == std::string_view::npos ? content.size() : nl + 1;
    }
}

}  // namespace

std::int32_t git_cmd_grep(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    RegexCpuPay paying(sys);
    Bytes& out = run.io.out;
    Bytes& err = run.io.err;
    auto found = git_worktree_or_report(run);
    if (!found) return 128;
    const std::string root = *found;
    bool line_numbers = false, ignore_case = false, with_matches = false, without_match = false, count = false;
    bool fixed = false, word = false, invert = false, cached = false;
    std::vector<std::string> patterns;  // from -e: then every operand is a revision or path
    std::vector<std::string> operands;
    // Options are parsed only before the "--", so a path such as -n after it stays a path.
    auto dash = std::find(args.begin(), args.end(), "--");
    GitArgs cursor(std::span<const std::string>(args.begin(), dash));
    // -ni is split into -n and -i; e stays out of the cluster letters because it takes a value.
    cursor.with_value_flags("e").expand_short_flags("niIlcEFv");
    while (true) {
        GitArgItem item = cursor.next();
        if (item.kind == GitArgItem::Kind::End) break;
        if (item.kind == GitArgItem::Kind::Positional) {
            operands.push_back(item.text);
            continue;
        }
        const std::string& o = item.text;
        if (o == "-n" || o == "--line-number") line_numbers = true;
        else if (o == "-i" || o == "--ignore-case") ignore_case = true;
        else if (o == "-l" || o == "--files-with-matches" || o == "--name-only") with_matches = true;
        else if (o == "-L" || o == "--files-without-match") with_matches = without_match = true;
        else if (o == "-c" || o == "--count") count = true;
        else if (o == "-F" || o == "--fixed-strings") fixed = true;
        else if (o == "-w" || o == "--word-regexp") word = true;
        else if (o == "-v" || o == "--invert-match") invert = true;
        else if (o == "--cached") cached = true;
        else if (o == "-E" || o == "--extended-regexp" || o == "-I" || o == "--no-color") {
        } else if (o == "-e") {
            auto value = cursor.value(item.value);
            if (!value) {
                git_report_error(err, "usage: git grep [-n] [-i] [-l] PATTERN [-- PATH...]");
                return 129;
            }
            patterns.push_back(*value);
        } else {
            git_report_error(err, fmt::format("unsupported grep option: {}", o));
            return 129;
        }
    }
    // Without -e the first operand is the pattern.
    if (patterns.empty() && !operands.empty()) {
        patterns.push_back(operands.front());
        operands.erase(operands.begin());
    }
    // Operands after "--" have not been added yet, so `-- foo` alone supplies no pattern and ends
    // here.
    if (patterns.empty()) {
        git_report_error(err, "usage: git grep [-n] [-i] [-l] PATTERN [-- PATH...]");
        return 129;
    }
    // Must be taken before the paths after "--" are appended, since those may never be read as a
    // revision.
    const bool all_after_dash = operands.empty();
    if (dash != args.end()) operands.insert(operands.end(), dash + 1, args.end());
    // A line matches when any pattern does.
    RegexOptions regex_options;
    regex_options.caseless = ignore_case;
    std::string expression;
    for (const std::string& p : patterns) {
        std::string one = fixed ? escape_literal(p) : p;
        // Each pattern is compiled alone so the message can name the bad one, and so that a)(b is
        // refused, although wrapping it as (?:a)(b) would make it valid.
        if (!Regex::compile(one, regex_options)) {
            err += fmt::format("fatal: invalid pattern: {}\n", p);
            return 128;
        }
        // Grouping keeps each pattern's own alternation intact: a|b and c become (?:a|b)|(?:c).
        expression += fmt::format("{}(?:{})", expression.empty() ? "" : "|", one);
    }
    // The outer group makes both word boundaries apply to every alternative, not just the first
    // and last.
    if (word) expression = fmt::format("\\b(?:{})\\b", expression);
    auto regex = Regex::compile(expression, regex_options);
    if (!regex) {
        err += fmt::format("fatal: invalid pattern: {}\n", patterns.front());
        return 128;
    }
    std::optional<std::string> revision;
    std::optional<std::string> revision_id;
    if (!operands.empty() && !all_after_dash) {
        // An existing work-tree path wins over a revision of the same name. An operand that is
        // neither stays in the list as a pathspec.
        if (!git_arg_is_worktree_path(sys, root, operands.front())) {
            if (auto id = git_resolve_revision(sys, root, operands.front())) {
                if (cached) {
                    git_report_fatal(err, "both --cached and trees are given");
                    return 128;
                }
                revision = operands.front();
                revision_id = std::move(id);
                operands.erase(operands.begin());
            }
        }
    }
    const std::string cwd = sys.getcwd();
    std::vector<std::string> pathspecs;
    for (const std::string& o : operands) pathspecs.push_back(git_user_path_to_repo_path(cwd, root, o));
    std::string prefix;
    // From directory src the prefix is "src/": only paths below it are searched, even when a
    // pathspec names something elsewhere, and src/a.c is shown as a.c.
    if (auto rel = git_repo_relative_path(root, cwd)) prefix = *rel + "/";
    // An unreadable tree or index counts as empty, so the command then prints nothing and returns
    // 1.
    GitTree files = revision_id ? git_read_commit_tree(sys, root, *revision_id).value_or(GitTree{})
                                : git_read_index(sys, root).value_or(GitTree{});
    bool found_any = false;
    std::size_t walked = 0;
    for (const auto& [path, entry] : files) {
        if (walked++ >= kMaxGrepFiles) break;
        // Charged before the pathspec test, so files that are filtered out cost work too.
        if (!sys.charge_cpu(kWorkPerFile)) return sys.exhausted_status();
        if (!git_pathspec_matches_any(pathspecs, path)) continue;
        if (!prefix.empty() && !path.starts_with(prefix)) continue;
        const std::string shown = path.substr(prefix.size());
        const std::string name = revision ? fmt::format("{}:{}", *revision, shown) : shown;
        std::optional<Bytes> content = revision_id || cached ? git_read_object(sys, root, entry.id)
                                                             : git_read_worktree_file(sys, root, path);
        if (!content) continue;
        if (!sys.charge_cpu(content->size())) return sys.exhausted_status();
        if (git_content_is_binary(*content)) continue;
        auto selected = [&](std::string_view line) { return regex->matches(line).value_or(false) != invert; };
        std::size_t file_count = 0;
        std::size_t line_number = 0;
        for_each_grep_line(*content, [&](std::string_view line) {
            ++line_number;
            if (!selected(line)) return true;
            ++file_count;
            found_any = true;
            // One hit settles -l and -L, and -c recounts below, so file_count is at most 1 in
            // these modes.
            if (with_matches || count) return false;
            if (line_numbers) out += fmt::format("{}:{}:", name, line_number);
            else out += fmt::format("{}:", name);
            out += line;
            out += '\n';
            return true;
        });
        if (with_matches) {
            // -l lists a file with a hit (true != false), -L one without (false != true).
            if ((file_count != 0) != without_match) {
                out += fmt::format("{}\n", name);
                // Under -L a listed file had no hit to set this, yet listing it must still give
                // status 0.
                found_any = true;
            }
        } else if (count && file_count != 0) {
            std::size_t total = 0;
            for_each_grep_line(*content, [&](std::string_view line) {
                if (selected(line)) ++total;
                return true;
            });
            if (total != 0) out += fmt::format("{}:{}\n", name, total);
        }
    }
    return found_any ? 0 : 1;
}

}  // namespace tw
