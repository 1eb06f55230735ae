/*
 * Turns the operand words of a conditional command into a status of 0, 1 or 2. test_evaluate
 * checks and strips the closing bracket, screens a lone integer comparison, and hands the rest to
 * an Evaluator. Short lists are judged by fixed rules that take an offset, while longer ones are
 * walked by disjunction, conjunction and term, which share the cursor pos_. A syntax error is kept
 * apart from a plain false by the sticky failed_ flag, so code that negates or combines results
 * has to look at that flag first. File, descriptor and variable tests read the machine's active
 * process, and a regular expression match also writes its groups there.
 */
#include "shell/test_eval.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/regex.h"
#include "kernel/machine.h"
#include "kernel/vfs_path.h"
#include "shell/pattern.h"
#include "shell/expand.h"
#include "shell/variables.h"

namespace tw {

namespace {

using Operands = std::span<const std::string>;

// ---- integers ----

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Accepts surrounding whitespace and one sign, then needs the rest to be decimal digits that fit
// 64 bits: " +7 " gives 7, while "", "+", "4x" and "9223372036854775808" give nullopt.
std::optional<std::int64_t> parse_integer(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    // std::from_chars takes a minus but not a plus, so the plus is removed by hand. The check
    // after it refuses "+-5", which would otherwise parse as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops without an error at the first character it can't use, so "12ab" is caught
    // only by comparing the end pointer.
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_integer_operator(std::string_view op) {
    return op == "-eq" || op == "-ne" || op == "-lt" || op == "-le" || op == "-gt" || op == "-ge";
}

// ---- the evaluator ----

bool is_and(std::string_view op) { return op == "-a" || op == "&&"; }
bool is_or(std::string_view op) { return op == "-o" || op == "||"; }

// The connectives `-a` and `-o` are left out on purpose of this set: three and the grammar test
// for them separately, so `x -a y` is not taken for a comparison.
bool is_binary_operator(std::string_view op) {
    return op == "=" || op == "==" || op == "!=" || op == "<" || op == ">" || op == "=~" || op == "-nt" ||
           op == "-ot" || op == "-ef" || is_integer_operator(op);
}

// `-a` and `-o` are in this list as well as in is_and and is_or; the position of the word decides
// which reading applies. The size test comes first so that op[1] exists.
bool is_unary_operator(std::string_view op) {
    return op.size() == 2 && op[0] == '-' && std::string_view("abcdefghknoprstuvwxzGLNOSR").find(op[1]) != std::string_view::npos;
}

// The descriptor a path names when it is one of the process's own descriptor links.
std::optional<std::int32_t> descriptor_path(std::string_view path) {
    // These are whole-path comparisons, so the caller passes a path that is already absolute and
    // normalized.
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(prefix)) continue;
        std::string_view digits = path.substr(prefix.size());
        std::int32_t fd = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        // "/dev/fd/3" gives 3, while "/dev/fd/", "/dev/fd/3x" and "/dev/fd/-1" are not descriptor
        // links and end as nullopt.
        if (ec == std::errc{} && ptr == digits.data() + digits.size() && !digits.empty() && fd >= 0) return fd;
    }
    return std::nullopt;
}

// The argument-count rules of POSIX `test` for up to four operands, and a recursive-descent
// parse of `!`, parentheses, `-a`/`&&` and `-o`/`||` for longer expressions. The first syntax
// error ends the evaluation: `failed_` is set and `message_` holds its text (empty when nothing
// is to be printed, as for a refused CPU charge).
class Evaluator {
public:
    // The operands are held as a span and not copied, so the words must outlive the evaluator. One
    // object serves one evaluation, since pos_ and failed_ are not reset.
    Evaluator(Machine& machine, bool patterns, Operands ops) : machine_(machine), patterns_(patterns), ops_(ops) {}

    bool failed() const { return failed_; }
    const std::string& message() const { return message_; }

    bool evaluate() {
        if (!machine_.meter.charge_cpu(ops_.size())) return fail("");
        switch (ops_.size()) {
        case 0: return false;
        case 1: return !ops_[0].empty();
        case 2: return two(0);
        case 3: return three(0);
        case 4:
            // Here `!` negates everything after it: `! a -a b` is the opposite of "a and b". In
            // the grammar for longer lists `!` covers a single term.
            if (ops_[0] == "!") {
                bool value = three(1);
                return !failed_ && !value;
            }
            // Four operands that fit neither shape go to the grammar, for example `a -a -n b`.
            if (ops_[0] == "(" && ops_[3] == ")") return two(1);
            break;
        default: break;
        }
        bool value = disjunction(0);
        if (failed_) return false;
        // The grammar stops at the first word it can't attach, so leftovers are an error: in `a b
        // c d` the term takes `a` and three words remain.
        if (pos_ != ops_.size()) return fail("too many arguments");
        return value;
    }

private:
    // Returns false so that callers can write `return fail(...)`. The first message wins, because
    // a later failure is usually a consequence of the first.
    bool fail(std::string message) {
        if (!failed_) {
            failed_ = true;
            message_ = std::move(message);
        }
        return false;
    }

    // The offset lets the same rule serve two operands at the start, after a `!`, or inside
    // parentheses. Callers guarantee that p + 1 is a valid index.
    bool two(std::size_t p) {
        if (ops_[p] == "!") return ops_[p + 1].empty();
        if (is_unary_operator(ops_[p])) return unary(ops_[p], ops_[p + 1]);
        return fail(fmt::format("{}: unary operator expected", ops_[p]));
    }

    // The middle word is tried as an operator before `!` and parentheses get their meaning, so `!
    // = x` compares two texts and `( = )` is a comparison too, not a group.
    bool three(std::size_t p) {
        const std::string& op = ops_[p + 1];
        if (is_binary_operator(op)) return binary(ops_[p], op, ops_[p + 2]);
        if (is_and(op)) return !ops_[p].empty() && !ops_[p + 2].empty();
        if (is_or(op)) return !ops_[p].empty() || !ops_[p + 2].empty();
        if (ops_[p] == "!") {
            bool value = two(p + 1);
            // fail answers false, which a bare negation would turn into true, hence the test of
            // failed_.
            return !failed_ && !value;
        }
        if (ops_[p] == "(" && ops_[p + 2] == ")") return !ops_[p + 1].empty();
        return fail(fmt::format("{}: binary operator expected", op));
    }

    // fail returns false, so its negation is true and the whole is true exactly when the depth is
    // over the limit, with the message recorded on the way. Depth 999 still passes and 1000 does
    // not.
    bool too_deep(std::uint32_t depth) { return depth > kTestMaxDepth && !fail("expression is nested too deeply"); }

    // The right side is parsed even when the left is already true, because pos_ must move past it;
    // its side effects happen too. The recursion is on the right, so each further `-o` of a chain
    // uses up one level of depth.
    bool disjunction(std::uint32_t depth) {
        if (too_deep(depth)) return false;
        bool value = conjunction(depth);
        if (failed_ || pos_ >= ops_.size() || !is_or(ops_[pos_])) return value;
        ++pos_;
        bool rest = disjunction(depth + 1);
        return !failed_ && (value || rest);
    }

    // Called from disjunction, so it binds tighter: `a -o b -a c` reads as a or (b and c). As
    // there, both sides are evaluated.
    bool conjunction(std::uint32_t depth) {
        if (too_deep(depth)) return false;
        bool value = term(depth);
        if (failed_ || pos_ >= ops_.size() || !is_and(ops_[pos_])) return value;
        ++pos_;
        bool rest = conjunction(depth + 1);
        return !failed_ && value && rest;
    }

    // Consumes one primary and leaves pos_ just after it. `word` refers into ops_, so it stays
    // valid while pos_ moves.
    bool term(std::uint32_t depth) {
        if (too_deep(depth)) return false;
        if (pos_ >= ops_.size()) return fail("argument expected");
        const std::string& word = ops_[pos_];
        if (word == "!") {
            ++pos_;
            bool value = term(depth + 1);
            return !failed_ && !value;
        }
        if (word == "(") {
            ++pos_;
            if (pos_ >= ops_.size()) return fail("argument expected");
            bool value = disjunction(depth + 1);
            if (failed_) return false;
            if (pos_ >= ops_.size() || ops_[pos_] != ")") return fail("`)' expected");
            ++pos_;
            return value;
        }
        // The binary form is tried before the unary one, so `-n = -n -a x` begins with a
        // comparison of two texts. The length check keeps both look-ahead indexes in range.
        if (pos_ + 3 <= ops_.size() && is_binary_operator(ops_[pos_ + 1])) {
            pos_ += 3;
            return binary(ops_[pos_ - 3], ops_[pos_ - 2], ops_[pos_ - 1]);
        }
        if (is_unary_operator(word)) {
            // In a longer expression an operator without its operand is an error, as at the end of
            // `a -a b -a -f`. A lone `-f` does not get here: evaluate treats one operand as plain
            // text.
            if (pos_ + 1 >= ops_.size()) return fail("argument expected");
            pos_ += 2;
            return unary(word, ops_[pos_ - 1]);
        }
        ++pos_;
        return !word.empty();
    }

    ProcessState& state() { return machine_.states.active_mut(); }

    std::optional<FileStat> stat(std::string_view path, bool follow) {
        // A refused charge answers "no such file"; the meter has recorded the stop.
        if (!machine_.meter.charge_cpu(path_resolution_work(state().cwd, path))) return std::nullopt;
        // A lookup error becomes nullopt like a missing file, so the file tests answer false
        // instead of failing the expression.
        auto st = machine_.stat_path(state().cwd, path, follow);
        if (!st) return std::nullopt;
        return *st;
    }

    // The kind of the open description behind a descriptor link such as /dev/stdin.
    std::optional<FileTypeCode> descriptor_type(std::string_view operand) {
        // Nullopt comes from three cases: the path is no descriptor link, the descriptor is not
        // open, or its description has no known type.
        auto fd = descriptor_path(path_join_normalize(state().cwd, operand));
        if (!fd) return std::nullopt;
        auto number = state().descriptors.description_of(*fd);
        if (!number) return std::nullopt;
        auto info = machine_.open_descriptions.file_type(*number);
        if (!info) return std::nullopt;
        return info->type;
    }

    bool option_set(std::string_view name) {
        const ShellOptions& o = state().options;
        if (name == "pipefail") return o.pipefail;
        if (name == "errexit") return o.errexit;
        if (name == "errtrace") return o.errtrace;
        if (name == "nounset") return o.nounset;
        return false;
    }

    // `-v name[subscript]`: whether that element is set.
    bool element_set(std::string_view name, std::string_view subscript) {
        ProcessState& st = state();
        if (subscript == "@" || subscript == "*") return array_length(st, name) > 0 || lookup_parameter(st, name);
        // The subscript is expanded as in a reference: a key as a word, an index as arithmetic.
        if (is_associative_array(st, name))
            return get_array_element(st, name, expand_word_text(machine_, subscript)).has_value();
        // A subscript that does not evaluate makes the element count as unset; no syntax error is
        // raised.
        auto index = arith_eval(st, expand_arith_text(machine_, subscript));
        if (!index) return false;
        auto resolved = arith_resolve_subscript(st, name, *index);
        if (!resolved) return false;
        if (is_array(st, name)) return get_array_element(st, name, fmt::format("{}", *resolved)).has_value();
        // A scalar acts as an array of one element: with x set, `x[0]` and `x[-1]` are set and
        // `x[1]` is not.
        return *resolved == 0 && lookup_parameter(st, name).has_value();
    }

    bool variable_set(std::string_view operand) {
        // An opening bracket at position 0 would leave an empty name, so such text is looked up
        // whole. For `a[10]` the bracket is at 1 and the size is 5, so the subscript has 5 - 1 - 2
        // = 2 characters.
        const std::size_t open = operand.find('[');
        if (open != std::string_view::npos && open > 0 && operand.ends_with(']'))
            return element_set(operand.substr(0, open), operand.substr(open + 1, operand.size() - open - 2));
        return lookup_parameter(state(), operand).has_value() || is_array(state(), operand);
    }

    // Callers have checked the operator with is_unary_operator, so op[1] exists. The first switch
    // handles tests that need no stat or must not follow links; the rest share one stat of the
    // link's target.
    bool unary(std::string_view op, const std::string& operand) {
        switch (op[1]) {
        case 'z': return operand.empty();
        case 'n': return !operand.empty();
        case 'v': return variable_set(operand);
        case 'o': return option_set(operand);
        case 't': return false;  // no descriptor is a terminal
        case 'R': return false;  // there are no name references
        case 's': {
            auto size = machine_.file_size_at(state().cwd, operand);
            return size && *size > 0;
        }
        case 'L':
        case 'h': {
            // Following is off, since the target's type would hide the link. A dangling link is
            // therefore true here and false for `-e`.
            auto st = stat(operand, false);
            return st && st->file_type == 2;
        }
        case 'p': return descriptor_type(operand) == FileTypeCode::Pipe;
        case 'c': {
            // An open descriptor answers by its real type, so `/dev/stdin` redirected to a file is
            // not a character device. The fixed names matter only when there is no descriptor
            // type.
            if (auto type = descriptor_type(operand)) return *type == FileTypeCode::CharDevice;
            const std::string path = path_join_normalize(state().cwd, operand);
            return path == "/dev/null" || path == "/dev/zero" || path == "/dev/random" || path == "/dev/urandom";
        }
        default: break;
        }
        auto st = stat(operand, true);
        if (!st) return false;
        switch (op[1]) {
        case 'f': return st->file_type == 0;
        case 'd': return st->file_type == 1;
        // The three permission tests ask whether the bit is set for owner, group or others: mode
        // 0640 passes `-r` and `-w` but not `-x`.
        case 'r': return (st->mode & 0444) != 0;
        case 'w': return (st->mode & 0222) != 0;
        case 'x': return (st->mode & 0111) != 0;
        case 'k': return (st->mode & 01000) != 0;
        case 'g': return (st->mode & 02000) != 0;
        case 'u': return (st->mode & 04000) != 0;
        case 'O': return st->uid == state().uid;
        case 'G': return st->gid == 0;
        case 'S':
        case 'b':
        case 'N': return false;  // no sockets, no block devices, no access times
        default: return true;    // -e and -a
        }
    }

    bool binary(const std::string& left, std::string_view op, const std::string& right) {
        if (op == "=" || op == "==") return equal(left, right);
        if (op == "!=") return !equal(left, right);
        if (is_integer_operator(op)) {
            std::int64_t a = parse_integer(left).value_or(0);
            std::int64_t b = parse_integer(right).value_or(0);
            if (op == "-eq") return a == b;
            if (op == "-ne") return a != b;
            if (op == "-lt") return a < b;
            if (op == "-le") return a <= b;
            if (op == "-gt") return a > b;
            return a >= b;
        }
        // These compare bytes, not numbers, so "10" sorts before "9".
        if (op == "<") return left < right;
        if (op == ">") return left > right;
        if (op == "=~") return regex_match(left, right);
        auto l = stat(left, true);
        auto r = stat(right, true);
        // A file that exists is newer than one that does not. With equal times, or with both
        // missing, `-nt` and `-ot` are both false.
        if (op == "-nt") return l && (!r || l->mtime_ns > r->mtime_ns);
        if (op == "-ot") return r && (!l || l->mtime_ns < r->mtime_ns);
        return l && r && l->dev == r->dev && l->ino == r->ino;  // -ef
    }

    // `test` and `[` compare texts; `[[` matches the right side as a pattern.
    bool equal(std::string_view left, std::string_view right) const {
        return patterns_ ? metered_pattern_match(machine_, right, left, caseless()).value_or(false) : left == right;
    }

    // `shopt -s nocasematch` makes the matches of `[[` ignore case, as it does for `case`.
    bool caseless() const { return machine_.states.active().shopt_enabled.contains("nocasematch"); }

    bool regex_match(std::string_view subject, std::string_view pattern) {
        RegexOptions options;
        options.caseless = caseless();
        auto re = Regex::compile(pattern, options);
        if (!re) return false;
        ShellArray::Indexed groups;
        auto found = paid_search(*re, subject, pattern.size());
        // Two layers are unwrapped: the outer one fails when the search could not be paid for or
        // broke off, the inner one is empty when nothing matched.
        bool matched = found && found->has_value();
        if (matched) {
            const Match& m = **found;
            // The bound is inclusive because group 0 is the whole match: `ab12` against
            // `([a-z]+)([0-9]+)` stores ab12, ab and 12.
            for (std::size_t g = 0; g <= m.group_count(); ++g) groups.elements.emplace(g, std::string(m.text(subject, g)));
        }
        // Stored after a failed match too, as an empty array, so the groups of an earlier match
        // are not mistaken for this one's.
        store_array(state(), "BASH_REMATCH", ShellArray{std::move(groups)});
        return matched;
    }

    // A search whose engine work is paid for as it goes: the subject and the pattern are paid for
    // first, and the engine steps beyond what they pay for are charged as the search needs them.
    Result<std::optional<Match>, RegexError> paid_search(const Regex& re, std::string_view subject,
                                                         std::size_t pattern_size) {
        if (!machine_.meter.charge_cpu(128 + static_cast<std::uint64_t>(subject.size() + pattern_size)))
            return std::unexpected(RegexError{});
        RegexPayerFn payer([this](std::uint64_t units) { return machine_.meter.charge_cpu(units); });
        // Must be a named object that lives across find. Being declared after `payer`, it is
        // destroyed before the function it refers to.
        RegexPayScope paying(payer);
        return re.find(subject);
    }

    Machine& machine_;
    bool patterns_;
    Operands ops_;
    // Next unread operand of the grammar; the fixed rules for short lists neither read nor move
    // it.
    std::size_t pos_ = 0;
    bool failed_ = false;
    std::string message_;
};

}  // namespace

std::int32_t test_evaluate(Machine& machine, std::string_view name, std::span<const std::string> operands,
                           Bytes& err) {
    Operands ops = operands;
    if (name == "[" || name == "[[") {
        const std::string_view closing = name == "[[" ? "]]" : "]";
        if (ops.empty() || ops.back() != closing) {
            err += fmt::format("{}: missing '{}'\n", name, closing);
            return 2;
        }
        // With the bracket gone the operand count is the one the rules expect: `[ ]` has no
        // operands and is false.
        ops = ops.first(ops.size() - 1);
    }
    // Reported before an Evaluator exists, so `[ x -eq 1 ]` ends with status 2 and no evaluation.
    if (ops.size() == 3 && is_integer_operator(ops[1]) && (!parse_integer(ops[0]) || !parse_integer(ops[2]))) {
        err += fmt::format("{}: integer expression expected\n", name);
        return 2;
    }
    Evaluator evaluator(machine, name == "[[", ops);
    const bool value = evaluator.evaluate();
    if (!evaluator.failed()) return value ? 0 : 1;
    // An empty message means a refused CPU charge, which ends with status 2 and prints nothing.
    if (!evaluator.message().empty()) err += fmt::format("{}: {}\n", name, evaluator.message());
    return 2;
}

}  // namespace tw
