// rg: searches files and directory trees for lines that match expressions of the regex facade.
// Every input is chosen and loaded before anything is printed, so a failing path leaves no
// partial output.
#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/regex.h"
#include "base/sat.h"
#include "base/utf8.h"
#include "commands/search/line_search.h"
#include "commands/search/rg_select.h"
#include "commands/search/search_commands.h"
#include "commands/util/file_command.h"
#include "commands/util/io.h"
#include "commands/util/regex_pay.h"
#include "kernel/syscalls.h"
#include "kernel/tree_work.h"
#include "kernel/vfs_path.h"

namespace tw {

namespace {

// Turns the arguments into an RgOptions, joins the patterns into one expression and gathers the
// inputs in a list, which RgSearch then works through in order. Each input takes one of three
// routes: its name is printed, its lines are searched one at a time, or they are searched with
// context lines around the hits. Output and messages gather in the CommandIo buffers. An Outcome
// passed up from the search of each input tells run whether to go on or which status to end with.
// CPU and memory are charged to the Syscalls object before the work they pay for, and a refused
// charge ends the command.
constexpr std::string_view kName = "rg";
// Used for bad options, unusable paths and failed matches; a search that runs through without
// success ends with 1 instead.
constexpr std::int32_t kErrorStatus = 2;
// Factor for the memory that search_context charges per line of the text: 1000 lines cost 18000
// bytes.
constexpr std::uint64_t kContextBytesPerLine = 18;

// Automatic is settled in RgSearch::run, once the number and origin of the inputs are known.
enum class NameMode { Automatic, On, Off };

// Filled by parse_options. rg_command afterwards moves the positional arguments out and may turn
// the first one into the pattern, so the two lists are final only after that step.
struct RgOptions {
    std::vector<std::string> patterns;
    RgSelection selection;
    std::uint64_t after = 0, before = 0;
    // Empty means no limit, which differs from 0: a limit of 0 selects no line at all.
    std::optional<std::uint64_t> max_count;
    bool line_number = false, only_matching = false, ignore_case = false, invert = false, fixed = false,
         word = false, count = false, files_with = false, files_without = false, quiet = false, text = false,
         files = false;
    NameMode names = NameMode::Automatic;
    std::vector<std::string> positional;

    // Modes that replace the printing of matched lines. They also switch context off, so "-c -C 2"
    // is handled by search_lines and prints counts.
    bool summary() const { return count || files_with || files_without || quiet; }
    bool context() const { return (after != 0 || before != 0) && !summary(); }
};

// Tells an attached number such as "-m5" from other text after the letter. Empty text is refused,
// so a caller may rely on at least one digit.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Sets the flag of one short letter; false for a letter rg does not know.
bool set_short_flag(RgOptions& o, char letter) {
    switch (letter) {
    case 'c': o.count = true; return true;
    case 'h': o.names = NameMode::Off; return true;
    case 'i': o.ignore_case = true; return true;
    case 'l': o.files_with = true; return true;
    case 'n': o.line_number = true; return true;
    case 'o': o.only_matching = true; return true;
    case 'q': o.quiet = true; return true;
    case 'v': o.invert = true; return true;
    case 'w': o.word = true; return true;
    case 'F': o.fixed = true; return true;
    case 'H': o.names = NameMode::On; return true;
    // Letters whose option takes a value are missing here on purpose of the parser's order:
    // parse_options handles "-e", "-g", "-t", "-m", "-A", "-B" and "-C" itself. They work at the
    // start of an argument but not inside a group, so "-in" sets two flags while "-ne" is refused
    // at the "e".
    default: return false;
    }
}

// Checks run from exact names to "name=value" forms, then to values attached to a short letter,
// and last to groups of flag letters. That order matters, because a later check would read an
// earlier form differently. Repeated list options add up, while for a repeated number the last one
// wins.
Result<RgOptions, std::string> parse_options(std::span<const std::string> args) {
    RgOptions o;
    bool ended = false;
    // The index goes in by reference so that the helper can step over the value it takes; the loop
    // then resumes behind it.
    const auto take = [&](std::size_t& i, std::string_view option) { return rg_take_option_value(args, i, option); };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Past "--" each argument is positional even if it begins with a dash, so "-- -x" can name
        // a pattern or path "-x".
        if (ended) {
            o.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            ended = true;
            continue;
        }
        // Options with a value in the next argument.
        std::vector<std::string>* list = nullptr;
        if (a == "-e" || a == "--regexp") list = &o.patterns;
        else if (a == "-g" || a == "--glob") list = &o.selection.globs;
        else if (a == "-t" || a == "--type") list = &o.selection.types;
        if (list != nullptr) {
            auto value = take(i, a);
            if (!value) return std::unexpected(std::move(value.error()));
            list->push_back(std::move(*value));
            continue;
        }
        if (a == "-A" || a == "--after-context" || a == "-B" || a == "--before-context" || a == "-C" ||
            a == "--context") {
            auto n = rg_take_context_option(args, i, a);
            if (!n) return std::unexpected(std::move(n.error()));
            // The two tests exclude the opposite side, so "-C" passes both and sets both numbers.
            // Settings apply in argument order: "-C 3 -A 1" leaves 3 lines before and 1 after,
            // while "-A 1 -C 3" gives 3 and 3.
            if (a != "-B" && a != "--before-context") o.after = *n;
            if (a != "-A" && a != "--after-context") o.before = *n;
            continue;
        }
        if (a == "-m" || a == "--max-count") {
            auto value = take(i, a);
            if (!value) return std::unexpected(std::move(value.error()));
            auto n = rg_parse_count(a, *value);
            if (!n) return std::unexpected(std::move(n.error()));
            o.max_count = *n;
            continue;
        }
        if (a == "-n" || a == "--line-number") { o.line_number = true; continue; }
        if (a == "-o" || a == "--only-matching") { o.only_matching = true; continue; }
        if (a == "-i" || a == "--ignore-case") { o.ignore_case = true; continue; }
        if (a == "-v" || a == "--invert-match") { o.invert = true; continue; }
        if (a == "-F" || a == "--fixed-strings") { o.fixed = true; continue; }
        if (a == "-w" || a == "--word-regexp") { o.word = true; continue; }
        if (a == "-c" || a == "--count") { o.count = true; continue; }
        if (a == "-l" || a == "--files-with-matches") { o.files_with = true; continue; }
        if (a == "--files-without-match") { o.files_without = true; continue; }
        if (a == "-q" || a == "--quiet") { o.quiet = true; continue; }
        if (a == "--hidden") { o.selection.hidden = true; continue; }
        if (a == "-a" || a == "--text") { o.text = true; continue; }
        if (a == "-H" || a == "--with-filename") { o.names = NameMode::On; continue; }
        if (a == "-h" || a == "--no-filename") { o.names = NameMode::Off; continue; }
        if (a == "--files") { o.files = true; continue; }
        // Accepted so that command lines holding them still run; they change no setting.
        if (a == "--no-ignore" || a == "--no-heading" || a == "--color=never") continue;

        const std::string_view av = a;
        bool handled = false;
        // Each prefix includes the "=", so what follows is the whole value: "--glob=*.c" adds
        // "*.c", and "--glob=" adds an empty entry.
        for (auto [prefix, target] : {std::pair{std::string_view("--glob="), &o.selection.globs},
                                      std::pair{std::string_view("--type="), &o.selection.types},
                                      std::pair{std::string_view("--regexp="), &o.patterns}}) {
            if (av.starts_with(prefix)) {
                target->emplace_back(av.substr(prefix.size()));
                handled = true;
                break;
            }
        }
        if (handled) continue;
        for (std::string_view name : {"--after-context", "--before-context", "--context"}) {
            // The size test comes before the index, which would otherwise reach past the end when
            // the argument is just the name. Requiring "=" there also keeps longer option names
            // from being taken for this one.
            if (av.starts_with(name) && av.size() > name.size() && av[name.size()] == '=') {
                auto n = rg_parse_context_count(name, av.substr(name.size() + 1));
                if (!n) return std::unexpected(std::move(n.error()));
                if (name != "--before-context") o.after = *n;
                if (name != "--after-context") o.before = *n;
                handled = true;
                break;
            }
        }
        if (handled) continue;
        // The 12 skipped characters are the length of "--max-count=".
        if (av.starts_with("--max-count=")) {
            auto n = rg_parse_count("--max-count", av.substr(12));
            if (!n) return std::unexpected(std::move(n.error()));
            o.max_count = *n;
            continue;
        }
        // Without the digit test a text such as "-mx" would be reported as a bad count; here it
        // falls through to the flag letters and is refused there as an unsupported option.
        if (av.size() >= 3 && av.starts_with("-m") && all_digits(av.substr(2))) {
            auto n = rg_parse_count("-m", av.substr(2));
            if (!n) return std::unexpected(std::move(n.error()));
            o.max_count = *n;
            continue;
        }
        if (av.size() >= 3 && (av.starts_with("-A") || av.starts_with("-B") || av.starts_with("-C")) &&
            all_digits(av.substr(2))) {
            auto n = rg_parse_context_count(av.substr(0, 2), av.substr(2));
            if (!n) return std::unexpected(std::move(n.error()));
            if (av[1] != 'B') o.after = *n;
            if (av[1] != 'A') o.before = *n;
            continue;
        }
        // Has to come before the flag letters: the rest of the argument is the value, so "-en" is
        // the pattern "n" and not two flags.
        if (av.size() >= 3 && (av.starts_with("-g") || av.starts_with("-t") || av.starts_with("-e"))) {
            std::vector<std::string>& target = av[1] == 'g' ? o.selection.globs
                                               : av[1] == 't' ? o.selection.types
                                                              : o.patterns;
            target.emplace_back(av.substr(2));
            continue;
        }
        if (av.starts_with('-')) {
            for (char letter : av.substr(1))
                if (!set_short_flag(o, letter)) return std::unexpected(fmt::format("unsupported option {}", av));
            continue;
        }
        o.positional.push_back(a);
    }
    return o;
}

// Memory charged for the inputs, given back however the command ends.
struct InputMemory {
    Syscalls& sys;
    // Raise this only after a charge has succeeded. The destructor gives back exactly this amount,
    // so a refused charge must not be counted in it.
    std::uint64_t bytes = 0;
    ~InputMemory() { sys.release_memory(bytes); }
};

// The display path of a walked entry: relative to the working directory when below it.
std::string display_path(std::string_view cwd, std::string_view full) {
    // The root needs its own case because it already ends in the slash that the test below looks
    // for after the directory's name: "/a/b" becomes "a/b". The path must be absolute, as one
    // character is dropped unseen.
    if (cwd == "/") return std::string(full.substr(1));
    // The slash test keeps a sibling with the same beginning apart. With "/home/u" as working
    // directory, "/home/u/a.c" becomes "a.c" but "/home/user/a.c" stays whole. The size test
    // guards the index when both paths are equal.
    if (full.size() > cwd.size() && full.starts_with(cwd) && full[cwd.size()] == '/')
        return std::string(full.substr(cwd.size() + 1));
    return std::string(full);
}

// Holds references to the invocation, the buffers, the options and the expression, so all four
// must outlive it. The name setting and the success flag are shared by all inputs of one run.
class RgSearch {
public:
    RgSearch(NativeInvocation& inv, CommandIo& io, const RgOptions& o, const std::optional<Regex>& regex)
        : inv_(inv), io_(io), o_(o), regex_(regex) {}

    // The exit status.
    std::int32_t run(const std::vector<RgFile>& inputs);

private:
    // Next goes on to the following input and says nothing about matches, which any_success_
    // records. Quiet ends the run with success, Failed ends it after a message was written, and
    // Exhausted ends it with the status that the Syscalls object supplies.
    enum class Outcome { Next, Quiet, Failed, Exhausted };

    Outcome search(const RgFile& input);
    Outcome search_lines(const RgFile& input, std::string_view text, std::uint64_t& matched);
    Outcome search_context(const RgFile& input, std::string_view text, bool& any);
    void print_line(std::string_view name, std::uint64_t number, bool numbered, char separator,
                    std::string_view line);
    Outcome match_failed(const RgFile& input, const RegexError& error);

    NativeInvocation& inv_;
    CommandIo& io_;
    const RgOptions& o_;
    // Empty with --files. The line searches dereference it unchecked, which holds because search
    // returns before reaching them in that mode.
    const std::optional<Regex>& regex_;
    bool show_names_ = false;
    bool any_success_ = false;
};

// The separator marks the kind of line: ":" for a selected one, "-" for context, as in
// "a.txt:7:text" and "a.txt-6-text". The line comes without its ending and gets a "\n", so the
// last line is ended even if the input did not end it.
void RgSearch::print_line(std::string_view name, std::uint64_t number, bool numbered, char separator,
                          std::string_view line) {
    Bytes& out = io_.out;
    if (show_names_) {
        out += name;
        out += separator;
    }
    if (numbered) {
        out += fmt::format_int(number).str();
        out += separator;
    }
    out += line;
    out += '\n';
}

RgSearch::Outcome RgSearch::match_failed(const RgFile& input, const RegexError& error) {
    // A refusal means that the engine's steps could not be paid for, which is no fault of this
    // input, so it gets no message. Other errors name the input and end the run.
    if (error.kind == RegexError::Kind::Refused) return Outcome::Exhausted;
    push_message(io_.err, kName, fmt::format("{}: {}", input.path, error_text(error)));
    return Outcome::Failed;
}

RgSearch::Outcome RgSearch::search_lines(const RgFile& input, std::string_view text, std::uint64_t& matched) {
    // The limit is tested in the loop only after a line has been counted, so without this a limit
    // of 0 would let one line through. An empty max_count does not equal 0 and passes on.
    if (o_.max_count == 0) return Outcome::Next;
    Syscalls& sys = inv_.sys;
    LineCursor lines(text);
    MatchingLines matching(*regex_, text);
    TextLine line;
    std::uint64_t number = 0;
    while (lines.next(line)) {
        ++number;
        const std::string_view content = line.in(text);
        // Paid before the search. The extra 1 makes empty lines cost something too, so a text of
        // nothing but newlines is not free.
        if (!sys.charge_cpu(sat_add(content.size(), 1))) return Outcome::Exhausted;
        // The cursor hands out lines in ascending order, as MatchingLines requires: it remembers
        // the next matching line and answers for the lines before it without a new search.
        auto found = matching.matches(line);
        if (!found) return match_failed(input, found.error());
        if (*found == o_.invert) continue;
        // Counts selected lines and not single matches: a line with three matches adds 1, and with
        // --invert-match the lines without a match are counted.
        ++matched;
        if (!o_.summary()) {
            if (!o_.only_matching) {
                print_line(input.path, number, o_.line_number, ':', content);
            } else {
                // Each non-empty match on its own line; an empty match shows nothing.
                auto all = regex_->find_all(content);
                if (!all) return match_failed(input, all.error());
                for (const Match& m : *all)
                    if (!m.span().empty()) print_line(input.path, number, o_.line_number, ':', m.text(content));
            }
        }
        if (o_.max_count && matched >= *o_.max_count) break;
    }
    return Outcome::Next;
}

// Keeps the latest unprinted lines in a queue and prints them once a selected line follows. The
// lines after it are printed directly while after_left lasts. Line numbers are shown here whether
// or not they were asked for.
RgSearch::Outcome RgSearch::search_context(const RgFile& input, std::string_view text, bool& any) {
    Syscalls& sys = inv_.sys;
    std::uint64_t line_count = 0;
    {
        LineCursor counter(text);
        TextLine line;
        while (counter.next(line)) ++line_count;
    }
    // The lines are counted first so that the charge is made before any output; the product
    // saturates instead of wrapping round to a small charge.
    const std::uint64_t table = sat_mul(line_count, kContextBytesPerLine);
    if (!sys.charge_memory(table)) return Outcome::Exhausted;
    // Gives the charge back on each way out of the function, including the early returns in the
    // loop. It is created after the charge succeeded, so a refused charge is not released.
    struct Release {
        Syscalls& sys;
        std::uint64_t bytes;
        ~Release() { sys.release_memory(bytes); }
    } release{sys, table};

    struct Pending {
        TextLine line;
        std::uint64_t number;
    };
    std::deque<Pending> waiting;  // unprinted lines just before the current one, at most `before`
    LineCursor lines(text);
    MatchingLines matching(*regex_, text);
    TextLine line;
    // Lines are numbered from 1, so a last_printed of 0 means that nothing of this input has been
    // printed yet.
    std::uint64_t number = 0, marked = 0, last_printed = 0, after_left = 0;
    while (lines.next(line)) {
        ++number;
        const std::string_view content = line.in(text);
        if (!sys.charge_cpu(sat_add(content.size(), 1))) return Outcome::Exhausted;
        auto found = matching.matches(line);
        if (!found) return match_failed(input, found.error());
        // Once max_count lines are marked, further matches count as ordinary lines: they can still
        // appear as context after the last marked line, with "-", but they do not renew
        // after_left.
        const bool chosen = *found != o_.invert && (!o_.max_count || marked < *o_.max_count);
        if (chosen) {
            ++marked;
            any = true;
            const std::uint64_t first = number - waiting.size();
            if (last_printed != 0 && first > last_printed + 1) io_.out += "--\n";
            for (const Pending& p : waiting) print_line(input.path, p.number, true, '-', p.line.in(text));
            waiting.clear();
            print_line(input.path, number, true, ':', content);
            last_printed = number;
            after_left = o_.after;
        } else if (after_left > 0) {
            print_line(input.path, number, true, '-', content);
            last_printed = number;
            --after_left;
        } else if (o_.before > 0) {
            waiting.push_back({line, number});
            if (waiting.size() > o_.before) waiting.pop_front();
        }
    }
    return Outcome::Next;
}

RgSearch::Outcome RgSearch::search(const RgFile& input) {
    // A file found by walking a tree is paid for as one more entry read.
    if (!inv_.sys.charge_cpu(input.walked ? kTreeEntryWalkWork : 1)) return Outcome::Exhausted;
    if (o_.files) {
        push_line(io_.out, input.path);
        any_success_ = true;
        return Outcome::Next;
    }
    const std::string_view raw = input.contents.view();
    // A NUL byte marks the input as binary unless --text is given. Such an input is passed over
    // entirely: it gets no count and is not listed, even by --files-without-match.
    if (!o_.text && raw.find('\0') != std::string_view::npos) return Outcome::Next;
    // Declared outside the branch because text may point into it for the rest of the function.
    // Matching and printing then both use the decoded bytes, so offsets fit the text they came
    // from.
    std::string decoded;
    std::string_view text = raw;
    if (!utf8_valid(raw)) {
        decoded = utf8_lossy(raw);
        text = decoded;
    }

    if (o_.context()) {
        bool any = false;
        const Outcome outcome = search_context(input, text, any);
        if (outcome != Outcome::Next) return outcome;
        // Success adds up over the inputs, so a later input without a match does not undo an
        // earlier one.
        any_success_ = any_success_ || any;
        return Outcome::Next;
    }

    std::uint64_t matched = 0;
    const Outcome outcome = search_lines(input, text, matched);
    if (outcome != Outcome::Next) return outcome;
    const bool success = matched > 0 || (o_.files_without && matched == 0);
    if (success) {
        any_success_ = true;
        if (o_.quiet) return Outcome::Quiet;
    }
    const bool listed = o_.files_without ? (matched == 0 || o_.files_with) : (o_.files_with && matched > 0);
    if (listed) push_line(io_.out, input.path);
    if (!listed && o_.count) {
        if (show_names_) io_.out += fmt::format("{}:{}\n", input.path, matched);
        else io_.out += fmt::format("{}\n", matched);
    }
    return Outcome::Next;
}

std::int32_t RgSearch::run(const std::vector<RgFile>& inputs) {
    RegexCpuPay paying(inv_.sys);
    bool walked = false;
    for (const RgFile& f : inputs) walked = walked || f.walked;
    // One file named directly is printed without its name. A single file found in a directory is
    // printed with it, since the caller did not name that file.
    show_names_ = o_.names == NameMode::On || (o_.names == NameMode::Automatic && (inputs.size() >= 2 || walked));
    // An input that ends the run leaves the later ones unsearched. What earlier inputs printed
    // stays in the output buffer.
    for (const RgFile& input : inputs) {
        switch (search(input)) {
        case Outcome::Next: break;
        case Outcome::Quiet: return 0;
        case Outcome::Failed: return kErrorStatus;
        case Outcome::Exhausted: return inv_.sys.exhausted_status();
        }
    }
    return any_success_ ? 0 : 1;
}

// The expression for the patterns, or nothing with --files. Errors are the message texts.
Result<std::optional<Regex>, std::string> build_matcher(const RgOptions& o) {
    if (o.files) return std::optional<Regex>{};
    // Tests the list and not the texts: an empty pattern is allowed, and matches every line.
    if (o.patterns.empty()) return std::unexpected(std::string("a pattern is required"));
    std::string joined;
    for (std::size_t i = 0; i < o.patterns.size(); ++i) {
        // Escaping has to come before the wrapping below, or the added "\b" and group marks would
        // be escaped as well.
        std::string p = o.fixed ? regex_escape_literal(o.patterns[i]) : o.patterns[i];
        // The group makes both boundaries apply to every alternative: "a|b" becomes "\b(?:a|b)\b",
        // whereas without it the first boundary would bind to "a" and the second to "b".
        if (o.word) p = fmt::format("\\b(?:{})\\b", p);
        if (i > 0) joined += '|';
        // Keeps each pattern's own alternatives together in the joined text. MatchingLines strips
        // one such group when it looks for a fixed text, so a single plain word like "foo" can
        // still be searched for as bytes.
        joined += fmt::format("(?:{})", p);
    }
    RegexOptions options;
    options.caseless = o.ignore_case;
    options.multiline = true;  // lines hold no "\n"; lets one search cover many lines
    auto regex = Regex::compile(joined, options);
    if (!regex) return std::unexpected(fmt::format("invalid regular expression: {}", error_text(regex.error())));
    return std::optional<Regex>(std::move(*regex));
}

}  // namespace

// Options and expression are checked before standard input or any path is touched, so a bad
// command line fails without reading anything. The inputs are collected next, and the search
// starts last.
void rg_command(NativeStep& step, NativeInvocation& inv, CommandIo& io) {
    Syscalls& sys = inv.sys;
    InputMemory memory{sys};
    const auto done = [&](std::int32_t status) { step = NativeStep::finished(status); };
    const auto fail = [&](std::string_view message) {
        push_message(io.err, kName, message);
        done(kErrorStatus);
    };

    auto parsed = parse_options(inv.args);
    if (!parsed) return fail(parsed.error());
    RgOptions& o = *parsed;
    std::vector<std::string> paths = std::move(o.positional);
    // The first positional argument is the pattern unless -e gave one or --files needs none: "rg
    // foo src" searches src for "foo", while "rg -e foo src bar" searches both src and bar.
    if (!o.files && o.patterns.empty() && !paths.empty()) {
        o.patterns.push_back(std::move(paths.front()));
        paths.erase(paths.begin());
    }

    auto matcher = build_matcher(o);
    if (!matcher) return fail(matcher.error());
    if (o.only_matching &&
        (o.invert || o.after != 0 || o.before != 0 || o.files_with || o.files || o.files_without)) {
        io.err += "rg: --only-matching cannot be combined with inverse, context, or file-list modes\n";
        return done(kErrorStatus);
    }

    // Standard input is read to its end first when a path names it, or when there is no path:
    // input arriving on a pipe (or given to the action) is then what rg searches.
    const bool reads_stdin = paths.empty() || std::ranges::find(paths, "-") != paths.end();
    if (reads_stdin) {
        // When reading hands back a step, that step becomes the command's result for now. No input
        // has been charged or collected at this point, so nothing needs undoing.
        if (auto pending = command_read_stdin(inv, io)) {
            step = *pending;
            return;
        }
    }

    std::vector<RgFile> inputs;
    const auto add_stdin = [&]() -> bool {
        // Charges first and records the amount after, so on refusal the destructor does not
        // release memory that was not granted. The entry borrows io.in, which must stay unchanged
        // until the search is over.
        if (!sys.charge_memory(io.in.size())) return false;
        memory.bytes = sat_add(memory.bytes, io.in.size());
        inputs.push_back({"-", LentBytes::borrowed(io.in), false});
        return true;
    };
    if (paths.empty()) {
        // With no path, empty standard input means the working directory is searched. If there is
        // input, paths stays empty and the loop below does nothing.
        if (!io.in.empty()) {
            if (!add_stdin()) return fail("memory limit exceeded");
        } else {
            paths.emplace_back(".");
        }
    }
    const std::string cwd = sys.getcwd();
    for (const std::string& path : paths) {
        if (path == "-") {
            if (!add_stdin()) return fail("memory limit exceeded");
            continue;
        }
        const std::string full = path_join_normalize(cwd, path);
        auto st = sys.stat("/", full, true);
        if (!st) return fail(fmt::format("{}: No such file or directory", path));
        // A path named directly is collected with walked false, entries of a directory with true.
        // The mark affects the charge per input and whether names are shown.
        if (!stat_is_directory(*st)) {
            auto added = rg_collect_file(sys, o.selection, path, false, inputs, memory.bytes);
            if (!added) return fail(added.error());
            continue;
        }
        auto walked = sys.walk_tree("/", full);
        if (!walked) return fail(error_text(walked.error()));
        // Sorting puts the files of each directory in a fixed order whatever order the walk gave;
        // the paths themselves keep the order of the arguments.
        std::ranges::sort(*walked);
        for (const std::string& entry : *walked) {
            // An entry that cannot be examined is skipped here without a message, while a missing
            // path named on the command line ends the command.
            auto entry_st = sys.stat("/", entry, true);
            // Native executables hold no text to search (and cannot be read).
            if (!entry_st || stat_is_directory(*entry_st) || entry_st->is_native) continue;
            auto added = rg_collect_file(sys, o.selection, display_path(cwd, entry), true, inputs, memory.bytes);
            if (!added) return fail(added.error());
        }
    }

    RgSearch search(inv, io, o, *matcher);
    done(search.run(inputs));
}

}  // namespace tw
