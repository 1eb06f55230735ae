/*
 * Builds edit scripts between two lists of lines and prints them as unified hunks. Matching lines
 * at both ends go straight into the script, and one of two algorithms adds what lies between. The
 * white-space variant runs the same comparison on normalized copies, then points the entries back
 * at the original lines. Entries are views, so the texts behind them must outlive the script. The
 * cost is only added to the caller's counter, not charged here.
 */
#include "commands/git/line_diff_engine.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "base/sat.h"
#include "base/utf8.h"
#include "commands/diff/line_diff.h"
#include "commands/util/options.h"

namespace tw {

namespace {

constexpr std::size_t kMaxTableLines = 1000;

// Decides whether a line can serve as a hunk heading. Indented lines and lines that open with '#'
// or '{' fail the test. The empty check comes first because the decoder reads at position 0.
bool starts_function_context(std::string_view line) {
    if (line.empty()) return false;
    std::size_t pos = 0;
    const char32_t c = utf8_next_char(line, pos);
    return c == '_' || c == '$' || unicode_is_letter(c);
}

std::string diff_hunk_range(std::size_t start, std::size_t count) {
    if (count == 1) return fmt::format("{}", start);
    return fmt::format("{},{}", start, count);
}

// The comparisons the linear-space search may make for one script; past them, even in the middle
// of a search for a snake, the rest of the middle is replaced wholesale. The steps taken are
// reported as work, so the callers pay for them.
constexpr std::uint64_t kMaxSnakeSteps = 64'000'000;
// What the comparison of the middles costs: a work unit for so many search steps or table cells.
constexpr std::uint64_t kSnakeStepsPerUnit = 4;
constexpr std::uint64_t kTableCellsPerUnit = 16;

// Myers' difference in linear space: the middle snake of each part splits it in two, until a
// part is all removals or all insertions. Lines are compared by number (equal text, equal number).
class LinearDiff {
public:
    LinearDiff(std::span<const std::string_view> a, std::span<const std::string_view> b,
               std::vector<LineDiffOp>& script)
        : a_text_(a), b_text_(b), script_(script) {
        std::unordered_map<std::string_view, std::uint32_t> numbers;
        auto number = [&](std::string_view line) {
            // The size is read before the insertion, so a new line takes the next free number and
            // a known one keeps its own: x, y, x become 0, 1, 0.
            return numbers.try_emplace(line, static_cast<std::uint32_t>(numbers.size())).first->second;
        };
        for (std::string_view line : a) a_.push_back(number(line));
        for (std::string_view line : b) b_.push_back(number(line));
        // With h as half of n + m rounded up, diagonal k is stored at k + h + 1. For n = 3 and m =
        // 2, h is 3 and diagonals -3 to 3 use indexes 1 to 7 of the 10 slots. The arrays serve
        // every part, as no part is larger than the whole.
        const std::size_t size = a.size() + b.size() + 5;
        forward_.resize(size);
        backward_.resize(size);
    }

    void run() { compare(0, a_.size(), 0, b_.size()); }
    std::uint64_t steps() const { return steps_; }

private:
    // A run of equal lines from (x0, y0) up to but not including (x1, y1), as indexes into the
    // whole middles. It may be empty and then only marks where to split.
    struct Snake {
        std::size_t x0, y0, x1, y1;
    };

    // Appends the script for a[a0, a1) against b[b0, b1). Entries must come out in text order, so
    // the matches at the back are only counted here and wait until the parts before them are done.
    void compare(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        std::size_t keep_front = 0;
        while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0, ++keep_front;
        for (std::size_t i = 0; i < keep_front; ++i) emit(a0 - keep_front + i, LineDiffTag::Keep);
        std::size_t keep_back = 0;
        while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1, ++keep_back;
        std::optional<Snake> s;
        // All parts share the step count, so once it passes the bound each later part that still
        // differs is replaced whole. With one side empty no search is needed, and one of the two
        // loops below does nothing.
        if (a0 != a1 && b0 != b1 && steps_ <= kMaxSnakeSteps) s = middle_snake(a0, a1, b0, b1);
        if (!s) {
            for (std::size_t i = a0; i < a1; ++i) emit(i, LineDiffTag::Delete);
            for (std::size_t j = b0; j < b1; ++j) emit_insert(j);
        } else {
            compare(a0, s->x0, b0, s->y0);
            for (std::size_t i = s->x0; i < s->x1; ++i) emit(i, LineDiffTag::Keep);
            compare(s->x1, a1, s->y1, b1);
        }
        for (std::size_t i = 0; i < keep_back; ++i) emit(a1 + i, LineDiffTag::Keep);
    }

    // The parts start and end with a difference, so the script has at least two edits and the
    // snake leaves two smaller parts. None once the steps pass their bound.
    std::optional<Snake> middle_snake(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        const auto n = static_cast<std::ptrdiff_t>(a1 - a0), m = static_cast<std::ptrdiff_t>(b1 - b0);
        const std::ptrdiff_t delta = n - m, offset = (n + m + 1) / 2 + 1;
        // The length of a script has the same parity as delta. When it is odd, a forward path of d
        // edits meets a backward one of d - 1, so the forward loop tests for it; when even, both
        // have d and the backward loop does.
        const bool odd = (delta & 1) != 0;
        auto f = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return forward_[static_cast<std::size_t>(k + offset)]; };
        auto r = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return backward_[static_cast<std::size_t>(k + offset)]; };
        // Seeds round d = 0, which reads diagonal 1 and so starts at x = 0. The arrays still hold
        // values from earlier parts, but a round reads only this seed or what the round before it
        // wrote, and the range checks confine the meeting tests to diagonals already written.
        f(1) = 0;
        r(1) = 0;
        for (std::ptrdiff_t d = 0; d <= (n + m + 1) / 2; ++d) {
            if (steps_ > kMaxSnakeSteps) return std::nullopt;
            for (std::ptrdiff_t k = -d; k <= d; k += 2) {
                // The path arrives from diagonal k + 1 by an insertion (x unchanged) or from k - 1
                // by a deletion (x + 1). The outermost diagonals have one neighbour only; on a tie
                // the deletion is taken, as it reaches further.
                std::ptrdiff_t x = (k == -d || (k != d && f(k - 1) < f(k + 1))) ? f(k + 1) : f(k - 1) + 1;
                std::ptrdiff_t y = x - k;
                const std::ptrdiff_t x0 = x, y0 = y;
                while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
                steps_ += static_cast<std::uint64_t>(x - x0) + 1;
                f(k) = x;
                // r counts lines from the end, so the paths meet once the two together cover n.
                // For a = A, B and b = C, at d = 2 and k = 0, f(0) = 1 and r(1) = 1 make 2, and
                // the split falls after A and C.
                if (odd && k >= delta - (d - 1) && k <= delta + (d - 1) && f(k) + r(delta - k) >= n)
                    return Snake{a0 + std::size_t(x0), b0 + std::size_t(y0), a0 + std::size_t(x), b0 + std::size_t(y)};
            }
            for (std::ptrdiff_t k = -d; k <= d; k += 2) {
                std::ptrdiff_t x = (k == -d || (k != d && r(k - 1) < r(k + 1))) ? r(k + 1) : r(k - 1) + 1;
                std::ptrdiff_t y = x - k;
                const std::ptrdiff_t x0 = x, y0 = y;
                while (x < n && y < m && a_[a1 - 1 - std::size_t(x)] == b_[b1 - 1 - std::size_t(y)]) ++x, ++y;
                steps_ += static_cast<std::uint64_t>(x - x0) + 1;
                r(k) = x;
                // Here x and y count back from a1 and b1, so the point reached last is the start
                // of the snake and (x0, y0) is its end.
                if (!odd && k >= delta - d && k <= delta + d && r(k) + f(delta - k) >= n)
                    return Snake{a1 - std::size_t(x), b1 - std::size_t(y), a1 - std::size_t(x0), b1 - std::size_t(y0)};
            }
        }
        return Snake{a0, b0, a0, b0};  // not reached: the paths meet by d = (n + m + 1) / 2
    }

    void emit(std::size_t i, LineDiffTag tag) { script_.push_back({a_text_[i], tag}); }
    void emit_insert(std::size_t j) { script_.push_back({b_text_[j], LineDiffTag::Insert}); }

    std::span<const std::string_view> a_text_, b_text_;
    std::vector<LineDiffOp>& script_;
    std::vector<std::uint32_t> a_, b_;
    std::vector<std::ptrdiff_t> forward_, backward_;
    std::uint64_t steps_ = 0;
};

}  // namespace

bool unicode_is_letter(char32_t c) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // utf8proc numbers the letter categories Lu, Ll, Lt, Lm and Lo in a row, so two comparisons
    // cover them; unassigned code points fall below the range.
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

bool unicode_is_alphanumeric(char32_t c) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
           (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

std::vector<std::string_view> split_diff_lines(std::string_view text) {
    if (!utf8_valid(text)) return {};
    return split_byte_lines(text);
}

std::vector<std::string_view> split_byte_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // The newline stays with its line, so "a\nb" gives "a\n" and "b", and a final newline adds
        // no empty line.
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string_view line_without_newline(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line;
}

std::vector<LineDiffOp> line_diff(std::span<const std::string_view> old_lines,
                                  std::span<const std::string_view> new_lines, std::uint64_t* work) {
    const std::size_t n = old_lines.size();
    const std::size_t m = new_lines.size();
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && old_lines[prefix] == new_lines[prefix]) ++prefix;
    std::size_t suffix = 0;
    // The suffix may not reach into the prefix: for old a, a and new a, the prefix takes the one
    // shared line, the suffix stays 0 and the second a becomes a deletion.
    while (suffix < n - prefix && suffix < m - prefix && old_lines[n - 1 - suffix] == new_lines[m - 1 - suffix])
        ++suffix;
    const std::span<const std::string_view> old_mid = old_lines.subspan(prefix, n - prefix - suffix);
    const std::span<const std::string_view> new_mid = new_lines.subspan(prefix, m - prefix - suffix);

    std::vector<LineDiffOp> script;
    script.reserve(n + m - prefix - suffix);
    for (std::size_t i = 0; i < prefix; ++i) script.push_back({old_lines[i], LineDiffTag::Keep});
    if (old_mid.size() <= kMaxTableLines && new_mid.size() <= kMaxTableLines) {
        // The middles start with a difference, so the shared table walk (keep equal lines, removal
        // before insertion on a tie) gives exactly this script.
        if (work) *work = sat_add(*work, line_diff_cells(old_mid.size(), new_mid.size()) / kTableCellsPerUnit);
        // The table walk takes strings, hence the copies. The script takes its views from old_mid
        // and new_mid instead, because the copies are gone after this block.
        std::vector<std::string> a(old_mid.begin(), old_mid.end());
        std::vector<std::string> b(new_mid.begin(), new_mid.end());
        for (const DiffEdit& e : tw::line_diff(std::span<const std::string>(a), std::span<const std::string>(b))) {
            switch (e.kind) {
            case DiffOpKind::Equal: script.push_back({old_mid[e.left], LineDiffTag::Keep}); break;
            case DiffOpKind::Delete: script.push_back({old_mid[e.left], LineDiffTag::Delete}); break;
            case DiffOpKind::Insert: script.push_back({new_mid[e.right], LineDiffTag::Insert}); break;
            }
        }
    } else {
        LinearDiff linear(old_mid, new_mid, script);
        linear.run();
        if (work) *work = sat_add(*work, linear.steps() / kSnakeStepsPerUnit);
        // The halves of a split can meet with an insertion before a deletion: every change shows
        // its removed lines first.
        for (std::size_t k = prefix; k < script.size();) {
            if (script[k].tag == LineDiffTag::Keep) {
                ++k;
                continue;
            }
            // Finds the run of changes up to the next kept line. The partition must be stable to
            // leave the lines of each side in text order: -A +C -B becomes -A -B +C.
            std::size_t end = k;
            while (end < script.size() && script[end].tag != LineDiffTag::Keep) ++end;
            std::stable_partition(script.begin() + static_cast<std::ptrdiff_t>(k),
                                  script.begin() + static_cast<std::ptrdiff_t>(end),
                                  [](const LineDiffOp& op) { return op.tag == LineDiffTag::Delete; });
            k = end;
        }
    }
    for (std::size_t i = n - suffix; i < n; ++i) script.push_back({old_lines[i], LineDiffTag::Keep});
    return script;
}

std::vector<LineDiffOp> line_diff_whitespace(std::span<const std::string_view> old_lines,
                                             std::span<const std::string_view> new_lines, WhitespaceMode mode,
                                             std::uint64_t* work) {
    if (mode == WhitespaceMode::None) return line_diff(old_lines, new_lines, work);
    std::vector<std::string> old_norm;
    std::vector<std::string> new_norm;
    old_norm.reserve(old_lines.size());
    new_norm.reserve(new_lines.size());
    for (std::string_view l : old_lines) old_norm.push_back(diff_normalize_line(l, mode));
    for (std::string_view l : new_lines) new_norm.push_back(diff_normalize_line(l, mode));
    std::vector<std::string_view> old_views(old_norm.begin(), old_norm.end());
    std::vector<std::string_view> new_views(new_norm.begin(), new_norm.end());
    // These entries point into old_norm and new_norm, which end with this function, so the loop
    // below has to give every entry a new view.
    std::vector<LineDiffOp> script = line_diff(old_views, new_views, work);
    std::size_t oi = 0;
    std::size_t ni = 0;
    // The script uses up each old and each new line once and in order, so two counters are enough
    // to find the originals.
    for (LineDiffOp& op : script) {
        switch (op.tag) {
        case LineDiffTag::Keep:
            op.line = new_lines[ni++];
            ++oi;
            break;
        case LineDiffTag::Delete: op.line = old_lines[oi++]; break;
        case LineDiffTag::Insert: op.line = new_lines[ni++]; break;
        }
    }
    return script;
}

std::pair<std::uint64_t, std::uint64_t> line_diff_counts(std::optional<std::string_view> old_content,
                                                         std::optional<std::string_view> new_content,
                                                         WhitespaceMode mode, std::uint64_t* work) {
    // A content that is not valid UTF-8 gives no lines and so counts like an empty one. A line
    // that was altered counts once as an insertion and once as a deletion.
    std::vector<std::string_view> a = split_diff_lines(old_content.value_or(std::string_view{}));
    std::vector<std::string_view> b = split_diff_lines(new_content.value_or(std::string_view{}));
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    for (const LineDiffOp& op : line_diff_whitespace(a, b, mode, work)) {
        if (op.tag == LineDiffTag::Insert) ++insertions;
        else if (op.tag == LineDiffTag::Delete) ++deletions;
    }
    return {insertions, deletions};
}

std::string build_diff_hunks(const std::vector<LineDiffOp>& script, std::size_t context) {
    const std::size_t e = script.size();
    // For each entry, the number of the next old and new line at that point, counted from 1.
    std::vector<std::size_t> old_no(e);
    std::vector<std::size_t> new_no(e);
    std::vector<std::size_t> changes;
    std::size_t old_line = 1;
    std::size_t new_line = 1;
    for (std::size_t k = 0; k < e; ++k) {
        old_no[k] = old_line;
        new_no[k] = new_line;
        switch (script[k].tag) {
        case LineDiffTag::Keep: ++old_line, ++new_line; break;
        case LineDiffTag::Delete:
            ++old_line;
            changes.push_back(k);
            break;
        case LineDiffTag::Insert:
            ++new_line;
            changes.push_back(k);
            break;
        }
    }
    std::string out;
    std::size_t a = 0;
    while (a < changes.size()) {
        const std::size_t s = changes[a] >= context ? changes[a] - context : 0;
        std::size_t last = changes[a];
        // Changes with at most 2 * context kept lines between them share a hunk. With context 3,
        // changes at entries 10 and 17 are joined; with 10 and 18 the first hunk ends at 13 and
        // the next starts at 15.
        std::size_t b = a + 1;
        while (b < changes.size() && changes[b] - last <= 2 * context + 1) last = changes[b++];
        const std::size_t t = std::min(last + context, e - 1);
        std::size_t old_count = 0;
        std::size_t new_count = 0;
        for (std::size_t k = s; k <= t; ++k) {
            if (script[k].tag != LineDiffTag::Insert) ++old_count;
            if (script[k].tag != LineDiffTag::Delete) ++new_count;
        }
        // A side without lines is given by the line before the hunk: for a new file of three lines
        // the old number is 1 and the count 0, so the header reads "-0,0 +1,3".
        const std::size_t old_start = old_count != 0 || old_no[s] == 0 ? old_no[s] : old_no[s] - 1;
        const std::size_t new_start = new_count != 0 || new_no[s] == 0 ? new_no[s] : new_no[s] - 1;
        std::string function_context;
        // Looks back from the entry before the hunk for the nearest heading. Insertions are passed
        // over, so the heading is a kept or a removed line.
        for (std::size_t k = s; k-- > 0;) {
            if (script[k].tag == LineDiffTag::Insert) continue;
            std::string_view line = line_without_newline(script[k].line);
            if (line.empty() || !starts_function_context(line)) continue;
            function_context = fmt::format(" {}", line);
            break;
        }
        out += fmt::format("@@ -{} +{} @@{}\n", diff_hunk_range(old_start, old_count),
                           diff_hunk_range(new_start, new_count), function_context);
        for (std::size_t k = s; k <= t; ++k) {
            const LineDiffOp& op = script[k];
            out += op.tag == LineDiffTag::Keep ? ' ' : op.tag == LineDiffTag::Delete ? '-' : '+';
            out += line_without_newline(op.line);
            out += '\n';
            // The marker belongs to the entry just written, so it appears twice when the last
            // lines of both texts differ and neither has a newline.
            if (!op.line.ends_with('\n')) out += "\\ No newline at end of file\n";
        }
        a = b;
    }
    return out;
}

}  // namespace tw
