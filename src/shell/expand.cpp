/*
 * Turns the raw text of a shell word into its final strings. Scanners walk the text and append
 * pieces to a SegmentList, each piece marked with whether it may be split, whether its characters
 * are literal and whether it is a wildcard; fields_of then cuts these segments into fields.
 * WordExpander::expand runs the full path of braces, scan, split and pathnames, while patterns,
 * here-documents and arithmetic text stop at the segments and join them in their own way. The
 * scanners meet in dollar for what starts with `$`, and helpers that consume a construct return
 * the index just past it. Values are charged to the machine's meter before they are appended, and
 * the scanning loops end once the meter has a stop reason. Errors are left pending in the process
 * state, not returned.
 */
#include "shell/expand.h"
#include "base/utf8.h"

#include <array>

#include <fmt/format.h>

#include "base/sat.h"
#include "base/stack.h"
#include "kernel/machine.h"
#include "shell/arith.h"
#include "shell/brace.h"
#include "shell/param_ops.h"
#include "shell/pathname.h"
#include "shell/pattern.h"
#include "shell/variables.h"

namespace tw {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// A word's fields are a second copy of its expanded text, held until the command is done. Small
// words are covered by the charges of their values; the copy of a larger one is charged too.
constexpr std::uint64_t kUnchargedFieldBytes = 4096;
// What the host holds for one field of a split word besides its text: the field and its copies in
// the word lists the command is built from, about three strings' worth.
constexpr std::uint64_t kFieldHeldBytes = 96;

// Index of the `)` that balances the `(` at `open`, or npos.
std::size_t closing_paren(std::string_view w, std::size_t open) {
    // The scan begins on the `(` itself, so depth is 1 after the first step and the match is where
    // it falls back to 0: "(a(b)c)" from 0 gives 6.
    int depth = 0;
    for (std::size_t i = open; i < w.size(); ++i) {
        if (w[i] == '(') ++depth;
        if (w[i] == ')' && --depth == 0) return i;
    }
    return npos;
}

// The end of a $(( )) expression starting at `start`: the first `)` not balanced inside it.
std::size_t arith_end(std::string_view w, std::size_t start) {
    // Here the scan begins after both opening parentheses, so a `)` met at depth 0 is the end. For
    // "$((1+(2)))" and start 3 the `)` at 7 closes the inner pair and 8 is returned.
    int depth = 0;
    for (std::size_t i = start; i < w.size(); ++i) {
        if (w[i] == '(') ++depth;
        if (w[i] == ')') {
            if (depth == 0) return i;
            --depth;
        }
    }
    return npos;
}


int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A negative result is what ends the digit loop in decode_ansi_c.
    return -1;
}

// Whether a ${...} body is one of the forms that give separate fields inside double quotes:
// @ (with an operator or not), name[@], !name[@] and !prefix@.
bool is_at_list_body(std::string_view body) {
    if (body.starts_with('@')) return true;
    // With the `!` gone, one name check serves both name[@] and !name[@].
    if (body.starts_with('!')) body.remove_prefix(1);
    std::size_t n = 0;
    while (n < body.size() && param_name_char(body[n])) ++n;
    if (n == 0) return false;
    return body.substr(n).starts_with("[@]") || body.substr(n) == "@";
}

}  // namespace

// ---- segments ----

void SegmentList::append(std::string_view text, bool split, bool literal, bool glob) {
    if (text.empty() && split) return;  // unquoted nothing adds no field
    // The pending break is taken only after the check for empty text, so a break before an
    // unquoted empty piece is not lost: it falls on the next piece that is kept.
    FieldBreak brk = std::exchange(pending_, FieldBreak::None);
    // Pieces with the same flags grow the last segment. A wildcard stays in a segment of its own,
    // and a piece that follows a break must start a new one, because the break is stored on the
    // segment it precedes.
    if (!glob && brk == FieldBreak::None && !segs_.empty()) {
        Segment& last = segs_.back();
        if (!last.glob && last.split == split && last.literal == literal) {
            last.text.append(text);
            return;
        }
    }
    segs_.push_back(Segment{std::string(text), split, literal, glob, brk});
}

// Only notes the break; it takes effect on the next append, so a break after the last piece
// changes nothing. A quoted break replaces an unquoted one that is waiting, but not the other way
// round.
void SegmentList::field_break(FieldBreak brk) {
    if (brk == FieldBreak::Quoted || pending_ == FieldBreak::None) pending_ = brk;
}

// Gives one string, so field breaks turn into single spaces; a break ahead of the first text adds
// none.
std::string SegmentList::joined_text() const {
    std::string out;
    for (const Segment& s : segs_) {
        if (s.brk != FieldBreak::None && !out.empty()) out += ' ';
        out += s.text;
    }
    return out;
}

// Carries the quoting over into the pattern: literal segments are escaped, so in `"*"*` the first
// star stands for itself and the second stays a wildcard. joined_text would lose that difference.
std::string SegmentList::pattern_text() const {
    std::string out;
    for (const Segment& s : segs_) {
        if (s.brk != FieldBreak::None && !out.empty()) out += ' ';
        out += s.literal ? shell_pattern_escape(s.text) : s.text;
    }
    return out;
}

// In a replacement `\` and `&` have a meaning, so those from literal segments get a backslash:
// quoted `a&b` becomes `a\&b`, while an unquoted `&` is passed on as it is.
std::string SegmentList::replacement_text() const {
    std::string out;
    for (const Segment& s : segs_) {
        if (s.brk != FieldBreak::None && !out.empty()) out += ' ';
        if (!s.literal) {
            out += s.text;
            continue;
        }
        for (char c : s.text) {
            if (c == '\\' || c == '&') out += '\\';
            out += c;
        }
    }
    return out;
}

bool ParamValue::is_set_and_not_empty(std::string_view separator) const {
    if (!is_list) return scalar && !scalar->empty();
    // Two or more elements joined with a separator are not empty even if each of them is: {"", ""}
    // with " " joins to " ". With an empty separator at least one element must have text.
    if (items.size() > 1 && !separator.empty()) return true;
    for (const auto& item : items)
        if (!item.empty()) return true;
    return false;
}

// ---- helpers ----

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
    // Needs i < s.size(). The result is at least 1 and does not reach past the end of the text, so
    // loops that step by it both advance and stay in range.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end, or one with a wrong continuation byte below, counts as a
    // single byte: C3 A9 gives 2, but C3 followed by `a` gives 1.
    if (i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return len;
}

// Expects w[i] to be a quote or a backslash and returns the index just past the quoted stretch. An
// unclosed quote runs to the end of the text.
std::size_t skip_quoted(std::string_view w, std::size_t i) {
    char q = w[i];
    if (q == '\\') return std::min(i + 2, w.size());
    // In plain single quotes a backslash is ordinary, so `'a\'` ends at its second quote. After a
    // `$` it escapes, so `$'a\'b'` ends at its third. The test looks back one character, so the
    // caller must pass the whole text and not a slice that starts at the quote.
    bool ansi = q == '\'' && i > 0 && w[i - 1] == '$';
    for (std::size_t j = i + 1; j < w.size(); ++j) {
        if (w[j] == '\\' && (q == '"' || ansi)) {
            ++j;
            continue;
        }
        if (w[j] == q) return j + 1;
    }
    return w.size();
}

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Tests the index and not whether `out` is empty, so an empty first item still gets its
        // separator: {"", "a"} with "," gives ",a".
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::string join_texts(std::vector<std::string>&& items, std::string_view sep) {
    // One item needs no separator, so its buffer is moved out instead of copied.
    if (items.size() == 1) return std::move(items.front());
    return join_texts(static_cast<const std::vector<std::string>&>(items), sep);
}

// `start` is just past the opening `${`. Only a nested `${` adds a level, a bare `{` does not, and
// quoted stretches are skipped whole so that a `}` inside them does not count. For "a:-${b}}" from
// 0 the `}` at 6 closes the inner form and 7 is returned.
std::size_t closing_brace(std::string_view w, std::size_t start) {
    int depth = 0;
    std::size_t i = start;
    while (i < w.size()) {
        char c = w[i];
        if (c == '\\' || c == '\'' || c == '"') {
            i = skip_quoted(w, i);
        } else if (c == '$' && i + 1 < w.size() && w[i + 1] == '{') {
            ++depth;
            i += 2;
        } else if (c == '}') {
            if (depth == 0) return i;
            --depth;
            ++i;
        } else {
            ++i;
        }
    }
    return npos;
}

std::string decode_ansi_c(std::string_view body) {
    std::string out;
    std::size_t i = 0;
    // A NUL ends the text, as it would end an argument.
    while (i < body.size() && (out.empty() || out.back() != '\0')) {
        char c = body[i];
        // A backslash with nothing after it has no escape to form and is kept as a character.
        if (c != '\\' || i + 1 >= body.size()) {
            out += c;
            ++i;
            continue;
        }
        char e = body[i + 1];
        i += 2;
        switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'e':
            case 'E': out += '\x1b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case '?': out += '?'; break;
            case 'c':
                if (i < body.size()) {
                    // Keeps the low five bits, so `\cA` and `\ca` both give byte 1.
                    out += static_cast<char>(body[i] & 0x1F);
                    ++i;
                } else {
                    out += "\\c";
                }
                break;
            case 'x':
            case 'u':
            case 'U': {
                // These are upper limits; fewer digits are enough. `\x4g` gives byte 4 and then
                // `g`. Eight hex digits just fill the 32 bits of `v`, so it cannot overflow.
                std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                std::uint32_t v = 0;
                std::size_t n = 0;
                while (n < max && i < body.size() && hex_value(body[i]) >= 0) {
                    v = v * 16 + static_cast<std::uint32_t>(hex_value(body[i]));
                    ++i;
                    ++n;
                }
                // Without any digit the escape is kept as written, backslash included.
                if (n == 0) {
                    out += '\\';
                    out += e;
                } else if (e == 'x') {
                    out += static_cast<char>(v);
                } else if (v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                    // Surrogates and values above the Unicode range have no UTF-8 form and add
                    // nothing.
                    utf8_append(out, v);
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                    // The first digit is `e` itself, so at most two more are read: `\101` is 65,
                    // `A`. Three digits can reach 511, hence the mask below, which turns `\777`
                    // into 255.
                    for (int n = 1; n < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++n, ++i)
                        v = v * 8 + static_cast<std::uint32_t>(body[i] - '0');
                    out += static_cast<char>(v & 0xFF);
                } else {
                    out += '\\';
                    out += e;
                }
                break;
        }
    }
    // The loop stops after adding a NUL, which still has to come off the end here.
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return out;
}

// ---- the expander ----

ProcessState& WordExpander::state() { return m_.states.active_mut(); }

bool WordExpander::stopped() const { return m_.meter.stop_reason().has_value(); }

// Memory comes first, and work is charged only if the memory was granted. If the work is then
// refused, the memory stays charged and recorded.
bool WordExpander::charge(std::uint64_t n) { return hold(n) && work(n); }

bool WordExpander::hold(std::uint64_t n) {
    if (!m_.meter.charge_memory(n)) return false;
    // Added only once the meter has accepted the amount, so expansion_charge holds no memory that
    // was refused. The sum saturates instead of wrapping round.
    ProcessState& st = state();
    st.expansion_charge = sat_add(st.expansion_charge, n);
    return true;
}

bool WordExpander::work(std::uint64_t units) { return m_.meter.charge_cpu(units); }

std::uint64_t items_work(const std::vector<std::string>& items) {
    std::uint64_t total = 0;
    // Each item costs kItemWork on top of its length, so a long list of empty strings is not free.
    for (const auto& item : items) total = sat_add(total, sat_add(item.size(), kItemWork));
    return total;
}

void WordExpander::record_error(std::string message, bool fatal) {
    ProcessState& st = state();
    // The first error with a message wins; later ones, often caused by it, are dropped. A pending
    // error without a message is replaced.
    if (st.pending_error && st.pending_error->message) return;
    if (!message.ends_with('\n')) message += '\n';
    st.pending_error = PendingError{std::move(message), 1, fatal};
}

std::int64_t WordExpander::arith(std::string_view expression) {
    // Each kind of failure gives 0, so the result alone does not tell an error from a real 0; the
    // pending error does. A refused evaluation records no error here.
    auto r = arith_eval(state(), expression, &m_.meter);
    if (r) return *r;
    if (r.error().refused) return 0;
    // An element out of range fails the command, not the script (as in a ${a[i]} reference).
    const bool fatal = !(r.error().verbatim && r.error().message.ends_with("bad array subscript"));
    record_error(fmt::format("tarnwick: {}", render_arith_error(r.error(), expression)), fatal);
    return 0;
}

// A fast path that lends the stored string instead of copying it; the pointer is into the variable
// store and must be used before the variable changes. Null does not mean unset: it also covers
// arrays and the four names below, and sends the caller to `checked`, which does the full lookup
// and the nounset check.
const std::string* WordExpander::plain_variable(std::string_view name) {
    if (name == "PPID" || name == "BASHPID" || name == "RANDOM" || name == "PWD") return nullptr;
    ProcessState& st = state();
    if (!st.arrays.empty() && is_array(st, name)) return nullptr;
    auto it = st.variables.find(std::string(name));
    return it == st.variables.end() ? nullptr : &it->second;
}

std::string WordExpander::checked(std::string_view name) {
    ProcessState& st = state();
    if (auto v = lookup_parameter(st, name)) {
        // Reading is paid for by length before the value is handed over; if the meter refuses, the
        // caller gets an empty string.
        if (!work(v->size())) return {};
        return std::move(*v);
    }
    // An unset parameter is an error only under nounset, and `@` and `*` are exempt from it.
    // Either way the caller receives an empty string and carries on, so the error must be looked
    // for in the state.
    if (st.options.nounset && name != "@" && name != "*")
        record_error(fmt::format("tarnwick: {}: unbound variable", name));
    return {};
}

void WordExpander::substitution_reached(std::string_view command) {
    // The command is not run and adds no text to the word. Both `$(...)` and backquotes end here,
    // leave this status and a line on stderr, and the scan continues after the closing mark.
    state().last_status = 125;
    m_.stderr_bytes += fmt::format("tarnwick: internal error: command substitution reached synchronous expansion: {}\n",
                                   command);
}

// Unset and empty IFS differ: unset gives a space, empty gives no separator. Otherwise it is the
// first character, which may be several bytes long; ",:" gives ",".
std::string WordExpander::star_separator() {
    ProcessState& st = state();
    auto it = st.variables.find("IFS");
    if (it == st.variables.end()) return " ";
    const std::string& ifs = it->second;
    if (ifs.empty()) return "";
    return ifs.substr(0, utf8_char_len(ifs, 0));
}

void WordExpander::emit_text(std::string_view value, SegmentList& out, ScanContext ctx) {
    // The charge precedes the copy, so text the meter refuses is left out altogether.
    if (!charge(value.size())) return;
    out.append(value, ctx.split, ctx.literal);
}

void WordExpander::emit_value(const ParamValue& value, SegmentList& out, ScanContext ctx) {
    if (!value.is_list) {
        // An unset scalar is treated as empty text. append then drops it when unquoted and keeps
        // it as an empty piece when quoted.
        emit_text(value.scalar ? std::string_view(*value.scalar) : std::string_view(), out, ctx);
        return;
    }
    // Quoted `*` gives a single string, so no field break is made between its elements.
    if (!ctx.split && value.star) {
        emit_text(join_texts(value.items, star_separator()), out, ctx);
        return;
    }
    if (ctx.split) {
        // Unquoted: the elements are joined with the first character of IFS (a space without
        // IFS) and split again, so with a non-white IFS an empty element still makes a field.
        // Without splitting ("x=$@", case words) $@ joins with spaces and $* as "$*" does.
        // Only an empty IFS keeps the elements apart as they are.
        std::optional<std::string> ifs;
        if (auto it = state().variables.find("IFS"); it != state().variables.end()) ifs = it->second;
        // With IFS="," the elements {"a", "", "b"} become "a,,b", which fields_of cuts into a, an
        // empty field and b. An empty IFS while splitting falls through to the loop below, since a
        // joined string could not be cut apart again.
        if (!splitting_ || !ifs || !ifs->empty()) {
            std::string sep = !splitting_ ? (value.star ? star_separator() : " ")
                                          : (ifs ? ifs->substr(0, utf8_char_len(*ifs, 0)) : " ");
            emit_text(join_texts(value.items, sep), out, ctx);
            return;
        }
    }
    std::uint64_t total = 0;
    for (const auto& item : value.items) total = sat_add(total, item.size());
    // The whole list is charged at once, so it is appended complete or not at all.
    if (!charge(total) || !work(sat_mul(value.items.size(), kItemWork))) return;
    for (std::size_t k = 0; k < value.items.size(); ++k) {
        // Breaks go between elements only, so the first joins the text before the reference and
        // the last the text after it: x"$@"y with a and b gives xa and by. The kind of break
        // matters when fields_of does not split: a quoted one starts a field, an unquoted one
        // becomes a space.
        if (k) out.field_break(ctx.split ? FieldBreak::Unquoted : FieldBreak::Quoted);
        out.append(value.items[k], ctx.split, ctx.literal);
    }
}

std::string shell_option_flags(const ProcessState& st) {
    std::string out;
    if (st.options.errexit) out += 'e';
    // `h` and `B` are reported whatever the options are; errexit with nounset gives "ehuB".
    out += 'h';
    if (st.options.nounset) out += 'u';
    if (st.options.xtrace) out += 'x';
    out += 'B';
    if (st.options.errtrace) out += 'E';
    return out;
}

// w[i] must be the `~`. Returning `i` unchanged means nothing was expanded and nothing appended,
// and the caller must then add the `~` itself. In an assignment the prefix also ends at `:`, as in
// a list of paths.
std::size_t WordExpander::tilde(std::string_view w, std::size_t i, SegmentList& out, bool assignment) {
    std::size_t end = i + 1;
    while (end < w.size() && w[end] != '/' && !(assignment && w[end] == ':')) ++end;
    std::string_view prefix = w.substr(i + 1, end - i - 1);
    // A quote, backslash or expansion inside the prefix keeps the tilde as plain text.
    if (prefix.find_first_of("'\"\\$`") != npos) return i;
    ProcessState& st = state();
    std::optional<std::string> value;
    if (prefix.empty()) {
        value = lookup_parameter(st, "HOME").value_or("/root");
    } else if (prefix == "+") {
        value = st.cwd;
    } else if (prefix == "-") {
        value = lookup_parameter(st, "OLDPWD");
    } else if (prefix == "root") {
        value = "/root";
    }
    // Other prefixes, and `~-` without OLDPWD, stay as written.
    if (!value) return i;
    // Appended as literal and unsplittable, so a home directory with a space or a `*` in its name
    // stays one field and is not matched against files.
    if (charge(value->size())) out.append(*value, false, true);
    return end;
}

std::size_t WordExpander::ansi_c_quoted(std::string_view w, std::size_t i, SegmentList& out) {
    std::size_t j = i + 2;
    while (j < w.size() && w[j] != '\'') j += (w[j] == '\\') ? 2 : 1;
    std::size_t body_end = std::min(j, w.size());
    std::string text = decode_ansi_c(w.substr(i + 2, body_end - (i + 2)));
    if (charge(text.size())) out.append(text, false, true);
    return std::min(j + 1, w.size());
}

std::size_t WordExpander::backquote(std::string_view w, std::size_t i) {
    std::size_t j = i + 1;
    while (j < w.size() && w[j] != '`') j += (w[j] == '\\') ? 2 : 1;
    std::size_t end = std::min(j, w.size());
    substitution_reached(w.substr(i + 1, end - i - 1));
    return std::min(j + 1, w.size());
}

void WordExpander::scan_word(std::string_view w, SegmentList& out, WordKind kind) {
    const ScanContext unquoted{true, false};
    const bool assignment = kind == WordKind::Assignment;
    // Text written in the word is split only when it belongs to an operator's result.
    const bool text_splits = kind == WordKind::Operand;
    std::size_t i = 0;
    // A tilde counts only as the first character, or after a `:` in an assignment as handled
    // below. Elsewhere the default case takes it as ordinary text.
    if (!w.empty() && w[0] == '~') {
        i = tilde(w, 0, out, assignment);
        if (i == 0) {
            out.append("~", text_splits, false);
            i = 1;
        }
    }
    while (i < w.size() && !stopped()) {
        char c = w[i];
        switch (c) {
            case '"':
                i = scan_double_quoted(w, i + 1, out);
                break;
            case '\'': {
                std::size_t close = w.find('\'', i + 1);
                std::size_t end = close == npos ? w.size() : close;
                // Added even when empty: an unsplittable empty piece is what makes `''` a field.
                out.append(w.substr(i + 1, end - i - 1), false, true);
                i = close == npos ? w.size() : close + 1;
                break;
            }
            case '\\':
                // A backslash before a newline joins two lines, so both characters vanish.
                if (i + 1 < w.size() && w[i + 1] == '\n') {
                    i += 2;
                } else if (i + 1 < w.size()) {
                    // Takes the whole UTF-8 character, or its first byte would be literal and the
                    // rest not.
                    std::size_t len = utf8_char_len(w, i + 1);
                    out.append(w.substr(i + 1, len), false, true);
                    i += 1 + len;
                } else {
                    ++i;
                }
                break;
            case '$':
                i = dollar(w, i, out, unquoted);
                break;
            case '`':
                i = backquote(w, i);
                break;
            case '*':
            case '?':
            case '[':
                // Only unquoted wildcards written in the word get the glob flag here; those from a
                // value are recognised in fields_of.
                out.append(w.substr(i, 1), text_splits, false, true);
                ++i;
                break;
            case ':':
                out.append(":", text_splits, false);
                ++i;
                // For `a:~/b` the text after the colon is tried as a new tilde prefix; if it is
                // none, the `~` is added here so that the scan moves on.
                if (assignment && i < w.size() && w[i] == '~') {
                    std::size_t next = tilde(w, i, out, true);
                    if (next == i) {
                        out.append("~", text_splits, false);
                        ++next;
                    }
                    i = next;
                }
                break;
            default: {
                // Starts one past `i`, so the scan advances at each turn. `:` is among the stops
                // because a tilde after it may need expanding.
                std::size_t j = i + 1;
                while (j < w.size() && std::string_view("\"'\\$`*?[:").find(w[j]) == npos) ++j;
                out.append(w.substr(i, j - i), text_splits, false);
                i = j;
                break;
            }
        }
    }
}

// `i` is just past the opening quote, and the result is just past the closing one or the end of
// the text.
std::size_t WordExpander::scan_double_quoted(std::string_view w, std::size_t i, SegmentList& out) {
    const ScanContext quoted{false, true};
    const std::size_t start = out.size();
    bool saw_list = false;
    bool saw_other = false;
    std::string buf;
    // Must run before dollar or backquote: dollar appends to `out` directly, and text still in
    // `buf` would otherwise land after the value it precedes.
    auto flush = [&] {
        if (!buf.empty()) {
            out.append(buf, false, true);
            buf.clear();
        }
    };
    while (i < w.size() && !stopped()) {
        char c = w[i];
        if (c == '"') {
            ++i;
            break;
        }
        if (c == '\\') {
            // Only these four characters lose their backslash inside double quotes. Before others
            // it is kept and only the backslash is consumed, so "\a" stays two characters.
            if (i + 1 < w.size() && std::string_view("$`\"\\").find(w[i + 1]) != npos) {
                buf += w[i + 1];
                i += 2;
            } else if (i + 1 < w.size() && w[i + 1] == '\n') {
                i += 2;
            } else if (i + 1 < w.size()) {
                buf += '\\';
                ++i;
            } else {
                ++i;
            }
            saw_other = true;
            continue;
        }
        if (c == '$') {
            flush();
            // List forms are noted apart from the rest because they alone may leave the quotes
            // without a field.
            bool list = i + 1 < w.size() && w[i + 1] == '@';
            if (!list && i + 2 < w.size() && w[i + 1] == '{') {
                std::size_t close = closing_brace(w, i + 2);
                list = is_at_list_body(w.substr(i + 2, (close == npos ? w.size() : close) - i - 2));
            }
            (list ? saw_list : saw_other) = true;
            i = dollar(w, i, out, quoted);
            continue;
        }
        if (c == '`') {
            flush();
            i = backquote(w, i);
            saw_other = true;
            continue;
        }
        buf += c;
        saw_other = true;
        ++i;
    }
    flush();
    // "" is one empty field; a stretch made only of list forms without elements ("$@") is none.
    if (out.size() == start && (saw_other || !saw_list)) out.append("", false, true);
    return i;
}

// Scans operand text without ever allowing a split. Each `"` toggles `inner`: inside, text is
// literal; outside, it is not, so its pattern characters keep their meaning.
void WordExpander::scan_quoted_operand(std::string_view w, SegmentList& out, bool quotes_in_pattern) {
    bool inner = false;
    std::size_t i = 0;
    while (i < w.size() && !stopped()) {
        char c = w[i];
        if (c == '"') {
            inner = !inner;
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < w.size()) {
            char nx = w[i + 1];
            // `\}` is an escape only outside the inner quotes, where a bare `}` would have ended
            // the operand.
            if (std::string_view("$`\"\\").find(nx) != npos || (!inner && nx == '}')) {
                out.append(w.substr(i + 1, 1), false, true);
                i += 2;
            } else if (nx == '\n') {
                i += 2;
            } else if (inner) {
                out.append("\\", false, true);
                ++i;
            } else {
                // Kept as written: in a pattern the pair still escapes the character.
                std::size_t len = utf8_char_len(w, i + 1);
                out.append(w.substr(i, 1 + len), false, false);
                i += 1 + len;
            }
            continue;
        }
        // Single quotes quote only when the caller asks for it; otherwise they fall through and
        // are added as ordinary characters.
        if (c == '\'' && !inner && quotes_in_pattern) {
            std::size_t close = w.find('\'', i + 1);
            std::size_t end = close == npos ? w.size() : close;
            out.append(w.substr(i + 1, end - i - 1), false, true);
            i = close == npos ? w.size() : close + 1;
            continue;
        }
        if (c == '$') {
            // Handled here because dollar accepts `$'` only in a splitting context, and the one
            // passed below does not split.
            if (!inner && i + 1 < w.size() && w[i + 1] == '\'') {
                i = ansi_c_quoted(w, i, out);
            } else {
                i = dollar(w, i, out, {false, inner});
            }
            continue;
        }
        if (c == '`') {
            i = backquote(w, i);
            continue;
        }
        std::size_t len = utf8_char_len(w, i);
        out.append(w.substr(i, len), false, inner);
        i += len;
    }
}

void WordExpander::scan_heredoc(std::string_view body, SegmentList& out) {
    std::size_t i = 0;
    std::string buf;
    // As in scan_double_quoted, collected text must go out before dollar appends a value.
    auto flush = [&] {
        if (!buf.empty()) {
            out.append(buf, false, true);
            buf.clear();
        }
    };
    while (i < body.size() && !stopped()) {
        char c = body[i];
        if (c == '\\' && i + 1 < body.size()) {
            char nx = body[i + 1];
            // Quotes have no meaning in a here-document, so `\"` keeps its backslash, while `\$`
            // becomes a `$` that is not expanded.
            if (nx == '$' || nx == '`' || nx == '\\') {
                buf += nx;
                i += 2;
            } else if (nx == '\n') {
                i += 2;
            } else {
                buf += '\\';
                ++i;
            }
            continue;
        }
        if (c == '$') {
            flush();
            i = dollar(body, i, out, {false, true});
            continue;
        }
        if (c == '`') {
            flush();
            i = backquote(body, i);
            continue;
        }
        buf += c;
        ++i;
    }
    flush();
}

// Prepares text for arithmetic without evaluating it: `$` forms are replaced by their values,
// double quotes are dropped, and `\$` leaves a plain `$`. With x=2, `"$x"+1` becomes `2+1`.
std::string WordExpander::arith_text(std::string_view text) {
    SegmentList out;
    std::size_t i = 0;
    while (i < text.size() && !stopped()) {
        char c = text[i];
        if (c == '$') {
            i = dollar(text, i, out, {false, true});
        } else if (c == '"') {
            ++i;
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '$')) {
            out.append(text.substr(i + 1, 1), false, true);
            i += 2;
        } else {
            // Starts one past `i`, so a backslash that escapes nothing special is copied like
            // other text.
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '$' && text[j] != '"' && text[j] != '\\') ++j;
            out.append(text.substr(i, j - i), false, true);
            i = j;
        }
    }
    return out.joined_text();
}

// Used through expand_after_own_value: it puts the single byte \x01 where the variable's own value
// belongs but charges the full size. For a size of 1000 one byte is appended and own_extra_ is
// 999, so the two still add up to the real length.
std::size_t WordExpander::own_value(SegmentList& out, ScanContext ctx) {
    // Setting own_size_ to 0 ends this mode, so only the first `$` of the text takes this route
    // and later ones expand as usual.
    const std::uint64_t size = std::exchange(own_size_, 0);
    const bool read = work(size);
    if (own_braced_) {
        // ${name}: a refused read leaves the value unset, and an empty one is still appended.
        if (!read && state().options.nounset) record_error(fmt::format("tarnwick: {}: unbound variable", own_name_));
        if (charge(read ? size : 0)) {
            out.append(read ? std::string_view("\x01") : std::string_view(), ctx.split, ctx.literal);
            if (read) own_extra_ = size - 1;
        }
    } else if (read && charge(size)) {
        out.append(std::string_view("\x01"), ctx.split, ctx.literal);
        own_extra_ = size - 1;
    }
    // The scan resumes where the caller said the reference ends; the reference itself is not
    // parsed.
    return own_end_;
}

// Shared by all the scanners. w[i] must be the `$`, and the result is at least i + 1 for a
// reference parsed here, so callers advance. `ctx` says how the value is added: split and not
// literal when unquoted, the reverse in quotes.
std::size_t WordExpander::dollar(std::string_view w, std::size_t i, SegmentList& out, ScanContext ctx) {
    if (own_size_ != 0) return own_value(out, ctx);
    if (i + 1 >= w.size()) {
        out.append("$", ctx.split, ctx.literal);
        return i + 1;
    }
    char c = w[i + 1];
    // `$'` and `$"` open a quoted string only where the context splits, which means unquoted.
    // Inside quotes the `$` is plain text and the quote is left to the caller.
    if (c == '\'' && ctx.split) return ansi_c_quoted(w, i, out);
    if (c == '"' && ctx.split) return scan_double_quoted(w, i + 2, out);
    if (c == '(') {
        // `((` must be tested before the single `(`, or arithmetic would be taken for a command.
        if (i + 2 < w.size() && w[i + 2] == '(') {
            std::size_t end = arith_end(w, i + 3);
            std::size_t expr_end = end == npos ? w.size() : end;
            // Expansion comes before evaluation: with x=2, `$(($x+1))` becomes `2+1`, and the
            // value 3 is then added as text like any other.
            std::string expr = arith_text(w.substr(i + 3, expr_end - i - 3));
            std::int64_t value = arith(expr);
            emit_text(fmt::format("{}", value), out, ctx);
            if (end == npos) return w.size();
            // Steps over the second `)` only if it is there.
            return (end + 1 < w.size() && w[end + 1] == ')') ? end + 2 : end + 1;
        }
        std::size_t close = closing_paren(w, i + 1);
        std::size_t end = close == npos ? w.size() : close;
        substitution_reached(w.substr(i + 2, end - i - 2));
        return close == npos ? w.size() : close + 1;
    }
    if (c == '{') {
        std::size_t close = closing_brace(w, i + 2);
        std::size_t end = close == npos ? w.size() : close;
        std::string_view body = w.substr(i + 2, end - i - 2);
        // At the limit the form is reported and adds nothing, but it is still skipped as a whole.
        if (depth_ >= kMaxExpansionDepth) {
            record_error("tarnwick: parameter expansions are nested too deeply");
        } else {
            // Raised only around the call, so it measures nesting and not number: `${a}${b}`
            // reaches one level, not two.
            ++depth_;
            with_stack_headroom([&] { braced(body, out, ctx); });
            --depth_;
        }
        return close == npos ? w.size() : close + 1;
    }
    if (c == '@' || c == '*') {
        ParamValue v;
        v.is_list = true;
        v.star = c == '*';
        v.items = state().positional_params.to_vector();
        emit_value(v, out, ctx);
        return i + 2;
    }
    if (c == '-') {
        emit_text(shell_option_flags(state()), out, ctx);
        return i + 2;
    }
    // Only one digit belongs to the name, so `$10` is `$1` followed by a 0.
    if (c == '#' || c == '?' || c == '$' || c == '!' || ascii_digit(c)) {
        emit_text(checked(w.substr(i + 1, 1)), out, ctx);
        return i + 2;
    }
    if (param_name_start(c)) {
        std::size_t j = i + 2;
        while (j < w.size() && param_name_char(w[j])) ++j;
        std::string_view name = w.substr(i + 1, j - i - 1);
        // A plain variable is appended straight from the store: no copy of a long value.
        if (const std::string* stored = plain_variable(name)) {
            // Pays for reading the value, and emit_text then pays for the copy; `checked` followed
            // by emit_text charges the same way.
            if (work(stored->size())) emit_text(*stored, out, ctx);
            return j;
        }
        emit_text(checked(name), out, ctx);
        return j;
    }
    // A `$` that starts no expansion stays as text, and the character after it is left for the
    // caller.
    out.append("$", ctx.split, ctx.literal);
    return i + 1;
}

// ---- fields ----

std::vector<ExpandedField> WordExpander::fields_of(const SegmentList& segs, bool split) {
    std::vector<ExpandedField> fields;
    ExpandedField cur;
    // Tells an empty field from no field: adding even empty text sets it, so `""` survives as a
    // field.
    bool started = false;
    // The runs of the field's text that are literal or not (end offset, literal): the pattern
    // is made from them only for a field that pathname expansion will look at.
    std::vector<std::pair<std::size_t, bool>> runs;
    auto emit = [&] {
        // Each run stores where it ends and whether it is literal. For `"a*"*` they are (2,
        // literal) and (3, not literal), so "a*" is escaped and the last star is not.
        if (cur.glob) {
            std::size_t from = 0;
            for (auto [to, literal] : runs) {
                std::string_view part = std::string_view(cur.text).substr(from, to - from);
                cur.pattern += literal ? shell_pattern_escape(part) : std::string(part);
                from = to;
            }
        }
        runs.clear();
        fields.push_back(std::move(cur));
        cur = ExpandedField{};
        started = false;
    };
    auto add = [&](std::string_view text, bool literal, bool glob) {
        cur.text += text;
        if (!runs.empty() && runs.back().second == literal) {
            runs.back().first = cur.text.size();
        } else {
            runs.emplace_back(cur.text.size(), literal);
        }
        cur.glob = cur.glob || glob;
        started = true;
    };

    // Only a quoted break starts a field here; an unquoted one becomes a space. No glob flag is
    // passed on, so these fields get no pattern.
    if (!split) {
        for (const Segment& s : segs.segments()) {
            if (s.brk == FieldBreak::Quoted && started) emit();
            if (s.brk == FieldBreak::Unquoted) add(" ", true, false);
            add(s.text, s.literal, false);
        }
        if (started) emit();
        return fields;
    }

    // The characters of IFS, split into white space and delimiters: single bytes in a table,
    // longer UTF-8 characters in lists. IFS is read at the first segment that splits.
    bool ifs_ready = false;
    std::array<std::uint8_t, 256> byte_class{};  // 0 none, 1 white space, 2 delimiter
    std::vector<std::string> white, delims;
    auto load_ifs = [&] {
        ifs_ready = true;
        // An unset IFS means space, tab and newline. A set but empty IFS fills no class, so
        // nothing is cut.
        std::string ifs = lookup_parameter(state(), "IFS").value_or(" \t\n");
        for (std::size_t k = 0; k < ifs.size();) {
            std::size_t len = utf8_char_len(ifs, k);
            std::string_view ch = std::string_view(ifs).substr(k, len);
            const bool is_white = ch == " " || ch == "\t" || ch == "\n";
            if (len == 1) {
                std::uint8_t& cls = byte_class[static_cast<unsigned char>(ch[0])];
                if (cls == 0) cls = is_white ? 1 : 2;
            } else {
                (is_white ? white : delims).emplace_back(ch);
            }
            k += len;
        }
    };
    auto is_in = [](const std::vector<std::string>& set, std::string_view ch) {
        for (const auto& s : set)
            if (s == ch) return true;
        return false;
    };
    auto is_white = [&](std::string_view ch) {
        return ch.size() == 1 ? byte_class[static_cast<unsigned char>(ch[0])] == 1 : is_in(white, ch);
    };
    auto is_delim = [&](std::string_view ch) {
        return ch.size() == 1 ? byte_class[static_cast<unsigned char>(ch[0])] == 2 : is_in(delims, ch);
    };
    // A field ended by white space leaves its separator open: one delimiter may still join it.
    bool open_separator = false;
    for (const Segment& s : segs.segments()) {
        // A break ends the field before it but does not make one of its own, and a delimiter after
        // it does not belong to an earlier separator.
        if (s.brk != FieldBreak::None && started) emit();
        if (s.brk != FieldBreak::None) open_separator = false;
        if (!s.split) {
            add(s.text, s.literal, s.glob);
            open_separator = false;
            continue;
        }
        if (!ifs_ready) load_ifs();
        std::size_t k = 0;
        while (k < s.text.size()) {
            std::size_t len = utf8_char_len(s.text, k);
            std::string_view ch = std::string_view(s.text).substr(k, len);
            k += len;
            // White space runs collapse, while each delimiter ends a field, empty or not. With
            // IFS=" ,": "a , b" gives a and b, because the comma joins the separator the space
            // left open; "a,,b" gives a, an empty field and b; ",a" gives an empty field and a.
            if (is_white(ch)) {
                if (started) {
                    emit();
                    open_separator = true;
                }
            } else if (is_delim(ch)) {
                if (started) {
                    emit();
                } else if (!open_separator) {
                    emit();  // an empty field
                }
                open_separator = false;
            } else {
                // The result of an unquoted expansion undergoes pathname expansion too.
                const bool wildcard = len == 1 && (ch[0] == '*' || ch[0] == '?' || ch[0] == '[');
                add(ch, false, s.glob || wildcard);
                open_separator = false;
            }
        }
    }
    // Text that ended in a separator has nothing started, so "a," gives one field and not two.
    if (started) emit();
    return fields;
}

void WordExpander::scan_unsplit(std::string_view word, SegmentList& out) {
    // emit_value reads splitting_ to choose how `$@` and `$*` are joined. The old value is put
    // back so that a scan which called this one keeps its own mode.
    bool saved = std::exchange(splitting_, false);
    scan_word(word, out);
    splitting_ = saved;
}

std::vector<std::string> WordExpander::expand(std::string_view text, bool split, bool assignment) {
    std::vector<std::string> words;
    // Braces work on the raw text, before any value is filled in, so braces that come from a
    // variable are not expanded. `a{b,c}` becomes two words, each scanned on its own.
    if (split && text.find('{') != std::string_view::npos) {
        words = expand_braces(text, 0);
        if (words.size() > 1 && !work(items_work(words))) return {};
    } else {
        words.emplace_back(text);
    }
    // Set only after the early return above. From here on the loop is left by `break`, so the
    // restore at the end runs on each path.
    bool saved = std::exchange(splitting_, split);
    std::vector<std::string> out;
    for (const auto& word : words) {
        if (stopped()) break;
        SegmentList segs;
        scan_word(word, segs, assignment ? WordKind::Assignment : WordKind::Plain);
        // The fields copy the segments' text: charged like the expanded values before they are made.
        std::uint64_t field_bytes = 0;
        // One byte more per segment, so that many empty segments also count.
        for (const Segment& s : segs.segments()) field_bytes = sat_add(field_bytes, s.text.size() + 1);
        // Adds the part of the variable's own value that own_value's single byte does not show.
        if (own_extra_) field_bytes = sat_add(field_bytes, *own_extra_);
        // A copy of 4096 bytes goes uncharged, one of 4097 is charged in full. When the meter
        // refuses, the words finished so far are still returned.
        if (field_bytes > kUnchargedFieldBytes && !charge(field_bytes)) break;
        std::vector<ExpandedField> fields = fields_of(segs, split);
        // A word that becomes many fields pays for each one after the first: its work, and what
        // the host holds for it besides its text (the field, and its place in the word lists).
        if (fields.size() > 1 && (!work(sat_mul(fields.size() - 1, kItemWork)) ||
                                  !hold(sat_mul(fields.size() - 1, kFieldHeldBytes))))
            break;
        for (auto& field : fields) {
            // Pathname expansion replaces one field by the list it returns, in that order. Fields
            // without an active wildcard keep their text.
            if (split && field.glob) {
                for (auto& path : expand_pathnames(m_, field)) out.push_back(std::move(path));
            } else {
                out.push_back(std::move(field.text));
            }
        }
    }
    splitting_ = saved;
    return out;
}

// Expands an assignment text that starts with a reference to the variable being assigned, without
// needing its value: only the size is passed. `ref_end` must be the index just past that
// reference. For `$xab`, ref_end 2 and size 10, the text comes back as \x01 followed by `ab`. A
// size of 0 turns the mode off, and the reference expands normally.
WordExpander::OwnValueExpansion WordExpander::expand_after_own_value(std::string_view text, std::string_view name,
                                                                   std::size_t ref_end, std::uint64_t size,
                                                                   bool braced) {
    own_size_ = size;
    own_end_ = ref_end;
    own_braced_ = braced;
    own_name_ = name;
    own_extra_.reset();
    std::vector<std::string> words = expand(text, false, true);
    // Clears the mode if the text held no `$`, so that it cannot leak into a later expansion.
    own_size_ = 0;
    OwnValueExpansion result;
    // True only when own_value wrote its byte and the expansion was not refused afterwards, so the
    // caller can rely on the byte being there.
    result.own_first = own_extra_.has_value() && !words.empty();
    own_extra_.reset();
    result.text = join_texts(std::move(words), " ");
    return result;
}

// ---- the public entry points ----

std::vector<std::string> expand_words(Machine& m, std::string_view text, bool split) {
    return WordExpander(m).expand(text, split);
}

std::string expand_word_text(Machine& m, std::string_view text) {
    // Without splitting there is no brace or pathname expansion either; the separate fields that
    // `"$@"` still makes are joined with spaces.
    return join_texts(WordExpander(m).expand(text, false), " ");
}

std::string expand_assignment_value(Machine& m, std::string_view text) {
    // Differs from expand_word_text in that a tilde after a `:` is expanded too.
    return join_texts(WordExpander(m).expand(text, false, true), " ");
}

std::string expand_pattern_word(Machine& m, std::string_view text) {
    // A word with nothing to expand, quote or escape is its own pattern.
    if (text.find_first_of("$`'\"\\~") == std::string_view::npos) return std::string(text);
    WordExpander ex(m);
    SegmentList segs;
    ex.scan_unsplit(text, segs);
    // The word is read from its segments and not from fields, because only the segments still know
    // which characters were quoted.
    return segs.pattern_text();
}

std::string expand_heredoc_body(Machine& m, std::string_view body) {
    WordExpander ex(m);
    SegmentList segs;
    ex.scan_heredoc(body, segs);
    return segs.joined_text();
}

std::string expand_arith_text(Machine& m, std::string_view text) { return WordExpander(m).arith_text(text); }

DollarExpansion expand_dollar(Machine& m, std::string_view text) {
    // Text that does not start with `$` gives an empty result with nothing consumed.
    if (text.empty() || text[0] != '$') return {};
    WordExpander ex(m);
    SegmentList segs;
    // Expanded as if inside double quotes, so the value is not split and `$'` is not taken as a
    // quoted string.
    std::size_t end = ex.dollar(text, 0, segs, {false, true});
    return {segs.joined_text(), end};
}

std::optional<ListExpansion> expand_list_parameter(Machine& m, std::string_view text, bool quoted) {
    // No value means the text is not a list reference; a list without elements gives a value with
    // no fields.
    if (text.size() < 2 || text[0] != '$') return std::nullopt;
    bool list = text[1] == '@' || text[1] == '*';
    if (!list && text[1] == '{') {
        std::size_t close = closing_brace(text, 2);
        if (close == npos) return std::nullopt;
        std::string_view body = text.substr(2, close - 2);
        // The `!` is dropped for the test only; the form passed to dollar keeps it.
        if (body.starts_with('!')) body.remove_prefix(1);
        std::size_t open = body.find('[');
        list = open != npos && is_shell_name(body.substr(0, open)) &&
               (body.substr(open).starts_with("[@]") || body.substr(open).starts_with("[*]"));
    }
    if (!list) return std::nullopt;
    // Unquoted, the `*` forms give the elements just as the `@` forms do.
    std::string form(text);
    if (!quoted) {
        if (form[1] == '*') form[1] = '@';
        // The search is limited to before the first `}`, so a `[*]` in the text after the
        // reference is left alone.
        if (auto star = form.find("[*]"); form[1] == '{' && star != std::string::npos && star < form.find('}'))
            form[star + 1] = '@';
    }
    WordExpander ex(m);
    SegmentList segs;
    // The quoted context keeps the elements apart and free of IFS splitting, even for an unquoted
    // reference. One character was swapped for another in `form`, so this index is valid in `text`
    // too.
    std::size_t end = ex.dollar(form, 0, segs, {false, true});
    ListExpansion out;
    out.consumed = end;
    for (const Segment& s : segs.segments()) {
        // The first segment opens a field and each break opens another; other segments continue
        // the current field.
        if (out.fields.empty() || s.brk != FieldBreak::None) out.fields.emplace_back();
        out.fields.back() += s.text;
    }
    return out;
}

// Charges both memory and work, and adds the memory to the active process's expansion_charge.
// False means the meter refused.
bool charge_expansion_memory(Machine& m, std::uint64_t n) { return WordExpander(m).charge(n); }

// Evaluates the text as given; it does not run arith_text first. A failure gives 0 and, unless
// refused, a pending error.
std::int64_t arith_expand(Machine& m, std::string_view text) { return WordExpander(m).arith(text); }

}  // namespace tw
