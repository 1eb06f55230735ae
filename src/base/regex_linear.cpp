#include "base/regex_linear.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tw {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The options in force at one point of the expression: those of its group, changed by (?...)
// settings earlier in the group.
struct Flags {
    bool caseless = false;
    bool multiline = false;
    bool dotall = false;
};

class Translator {
public:
    Translator(std::string_view p, const RegexOptions& o) : p_(p), o_(o) {}

    std::optional<LinearSyntax> run() {
        Flags flags{o_.caseless, o_.multiline, o_.dotall};
        if (flags.caseless) {
            out_.pattern += "(?i)";
            caseless_seen_ = true;
        }
        std::vector<Flags> stack;
        while (i_ < p_.size()) {
            const char c = p_[i_];
            switch (c) {
                case '\\':
                    if (!escape()) return std::nullopt;
                    break;
                case '[':
                    ++i_;
                    if (!char_class()) return std::nullopt;
                    break;
                case '(': {
                    ++i_;
                    if (i_ < p_.size() && p_[i_] == '*') return std::nullopt;  // verbs
                    if (i_ < p_.size() && p_[i_] == '?') {
                        ++i_;
                        if (!group_head(flags, stack)) return std::nullopt;
                        break;
                    }
                    stack.push_back(flags);
                    out_.pattern += "(?:";
                    break;
                }
                case ')':
                    if (stack.empty()) return std::nullopt;
                    flags = stack.back();
                    stack.pop_back();
                    out_.pattern += ')';
                    ++i_;
                    break;
                case '|':
                    out_.pattern += '|';
                    ++i_;
                    break;
                case '*':
                case '+':
                case '?':
                    out_.pattern += c;
                    ++i_;
                    if (!quantifier_suffix()) return std::nullopt;
                    break;
                case '{': {
                    const std::size_t end = counted_repeat(i_);
                    if (end == 0) {
                        out_.pattern += "\\{";
                        ++i_;
                        break;
                    }
                    out_.pattern.append(p_.substr(i_, end - i_));
                    i_ = end;
                    if (!quantifier_suffix()) return std::nullopt;
                    break;
                }
                case '^':
                    if (flags.multiline) {
                        out_.pattern += "(?m:^)";
                        out_.caret_after_final_newline = true;
                    } else {
                        out_.pattern += "\\A";
                    }
                    ++i_;
                    break;
                case '$':
                    if (flags.multiline)
                        out_.pattern += "(?m:$)";
                    else
                        dollar();
                    ++i_;
                    break;
                case '.':
                    out_.pattern += flags.dotall ? "(?s:.)" : "[^\\n]";
                    ++i_;
                    break;
                default:
                    literal();
                    break;
            }
        }
        if (!stack.empty() || high_byte_) return std::nullopt;
        if (caseless_seen_) out_.ascii_subject = true;
        return std::move(out_);
    }

private:
    // A "$" outside multiline mode: the end of the subject, or before a "\n" that ends it.
    void dollar() {
        if (o_.dollar_endonly) {
            out_.pattern += "\\z";
            return;
        }
        out_.pattern += kDollarMarker;
        out_.final_newline_form = true;
    }

    // One character of the pattern taken as itself (a character in UTF mode, a byte otherwise).
    void literal() {
        const auto b = static_cast<unsigned char>(p_[i_]);
        if (b < 0x80) {
            emit_code(b);
            ++i_;
            return;
        }
        if (!o_.utf) {
            emit_code(b);
            ++i_;
            return;
        }
        // The pattern compiled in UTF mode, so its characters are well formed.
        std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (i_ + n > p_.size()) n = p_.size() - i_;
        out_.pattern.append(p_.substr(i_, n));
        i_ += n;
    }

    // A character by its code (a byte in byte mode), written so that it is never an operator.
    void emit_code(std::uint32_t code) {
        byte_code(code);
        if (code < 0x80 && is_alnum(static_cast<char>(code)))
            out_.pattern += static_cast<char>(code);
        else
            out_.pattern += fmt::format("\\x{{{:x}}}", code);
    }

    // In byte mode the linear engine reads the expression as Latin-1, and it loses matches of
    // alternatives that share a leading character above 0x7F: such characters are left to the
    // backtracking engine altogether.
    void byte_code(std::uint32_t code) {
        if (!o_.utf && code >= 0x80) high_byte_ = true;
    }

    // After a repeat: a possessive "+" is refused, a lazy "?" kept.
    bool quantifier_suffix() {
        if (i_ < p_.size() && p_[i_] == '+') return false;
        if (i_ < p_.size() && p_[i_] == '?') {
            out_.pattern += '?';
            ++i_;
        }
        return true;
    }

    // The end of a counted repeat {n}, {n,} or {n,m} at `at`; 0 when the braces are literal text.
    std::size_t counted_repeat(std::size_t at) const {
        std::size_t j = at + 1;
        const std::size_t first = j;
        while (j < p_.size() && is_digit(p_[j])) ++j;
        if (j == first) return 0;
        if (j < p_.size() && p_[j] == ',') {
            ++j;
            while (j < p_.size() && is_digit(p_[j])) ++j;
        }
        if (j < p_.size() && p_[j] == '}') return j + 1;
        return 0;
    }

    // What follows "(?": a plain or named group, or an option setting.
    bool group_head(Flags& flags, std::vector<Flags>& stack) {
        if (i_ >= p_.size()) return false;
        const char c = p_[i_];
        if (c == '#') {
            const std::size_t close = p_.find(')', i_);
            if (close == std::string_view::npos) return false;
            i_ = close + 1;
            return true;
        }
        if (c == ':') {
            ++i_;
            stack.push_back(flags);
            out_.pattern += "(?:";
            return true;
        }
        // Named groups: (?<name>...), (?'name'...), (?P<name>...).
        std::size_t name_at = std::string_view::npos;
        char close = '>';
        if (c == '<' && i_ + 1 < p_.size() && p_[i_ + 1] != '=' && p_[i_ + 1] != '!') {
            name_at = i_ + 1;
        } else if (c == '\'') {
            name_at = i_ + 1;
            close = '\'';
        } else if (c == 'P' && i_ + 1 < p_.size() && p_[i_ + 1] == '<') {
            name_at = i_ + 2;
        }
        if (name_at != std::string_view::npos) {
            const std::size_t end = p_.find(close, name_at);
            if (end == std::string_view::npos) return false;
            i_ = end + 1;
            stack.push_back(flags);
            out_.pattern += "(?:";
            return true;
        }
        // Option settings: (?i) (?-s) (?im-s:...). Only i, m and s are translated.
        Flags changed = flags;
        bool on = true;
        std::size_t j = i_;
        for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
            switch (p_[j]) {
                case '-': if (!on) return false; on = false; break;
                case 'i': changed.caseless = on; break;
                case 'm': changed.multiline = on; break;
                case 's': changed.dotall = on; break;
                default: return false;
            }
        }
        if (j >= p_.size()) return false;
        if (changed.caseless) caseless_seen_ = true;
        const char* setting = changed.caseless == flags.caseless ? "" : changed.caseless ? "i" : "-i";
        if (p_[j] == ')') {
            if (*setting != '\0') out_.pattern += fmt::format("(?{})", setting);
            flags = changed;
        } else {
            stack.push_back(flags);
            out_.pattern += fmt::format("(?{}:", setting);
            flags = changed;
        }
        i_ = j + 1;
        return true;
    }

    // Whether \d \w \s and \b read Unicode properties (then they agree only on ASCII subjects).
    void class_escape_used() {
        if (o_.utf && o_.ucp) out_.ascii_subject = true;
    }

    // The escape at i_ (a backslash) outside a set.
    bool escape() {
        if (i_ + 1 >= p_.size()) return false;
        const char e = p_[i_ + 1];
        i_ += 2;
        switch (e) {
            case 'd': class_escape_used(); out_.pattern += "[[:digit:]]"; return true;
            case 'D': class_escape_used(); out_.pattern += "[[:^digit:]]"; return true;
            case 'w': class_escape_used(); out_.pattern += "[[:word:]]"; return true;
            case 'W': class_escape_used(); out_.pattern += "[[:^word:]]"; return true;
            case 's': class_escape_used(); out_.pattern += "[[:space:]]"; return true;
            case 'S': class_escape_used(); out_.pattern += "[[:^space:]]"; return true;
            case 'b': class_escape_used(); out_.pattern += "\\b"; return true;
            case 'B': class_escape_used(); out_.pattern += "\\B"; return true;
            case 'A': out_.pattern += "\\A"; return true;
            case 'z': out_.pattern += "\\z"; return true;
            case 'Z':
                if (o_.dollar_endonly) {
                    // \Z keeps its meaning whatever the options say about $.
                    out_.pattern += kDollarMarker;
                    out_.final_newline_form = true;
                } else {
                    dollar();
                }
                return true;
            case 'E': return true;  // a \E without \Q means nothing
            case 'Q': {
                const std::size_t end = p_.find("\\E", i_);
                const std::size_t stop = end == std::string_view::npos ? p_.size() : end;
                while (i_ < stop) literal();
                i_ = end == std::string_view::npos ? p_.size() : end + 2;
                return true;
            }
            default: break;
        }
        if (static_cast<unsigned char>(e) >= 0x80) {
            // An escaped non-ASCII character is itself: step back so that it is read whole.
            --i_;
            literal();
            return true;
        }
        const auto code = escaped_code(e);
        if (!code) return false;
        emit_code(*code);
        return true;
    }

    // The character an escape stands for (the backslash and `e` already read): \t \n \r \f \a \e,
    // \xhh and \x{h...}, or a punctuation character taken as itself. Nothing for the escapes the
    // translation leaves to the backtracking engine.
    std::optional<std::uint32_t> escaped_code(char e) {
        switch (e) {
            case 't': return 0x09;
            case 'n': return 0x0A;
            case 'r': return 0x0D;
            case 'f': return 0x0C;
            case 'a': return 0x07;
            case 'e': return 0x1B;
            case 'x': {
                std::uint32_t v = 0;
                if (i_ < p_.size() && p_[i_] == '{') {
                    const std::size_t end = p_.find('}', i_);
                    if (end == std::string_view::npos || end == i_ + 1 || end - i_ > 9) return std::nullopt;
                    for (std::size_t k = i_ + 1; k < end; ++k) {
                        if (!is_hex(p_[k])) return std::nullopt;
                        v = v * 16 + static_cast<std::uint32_t>(hex_value(p_[k]));
                    }
                    i_ = end + 1;
                } else {
                    for (int k = 0; k < 2 && i_ < p_.size() && is_hex(p_[i_]); ++k, ++i_)
                        v = v * 16 + static_cast<std::uint32_t>(hex_value(p_[i_]));
                }
                if (v > (o_.utf ? 0x10FFFFu : 0xFFu) || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
                return v;
            }
            default: break;
        }
        const auto b = static_cast<unsigned char>(e);
        if (b >= 0x80 || is_alnum(e) || b < 0x20) return std::nullopt;
        return static_cast<std::uint32_t>(b);
    }

    // A set, from just after its "[" to just after its "]".
    bool char_class() {
        std::string body;
        bool negated = false;
        if (i_ < p_.size() && p_[i_] == '^') {
            negated = true;
            ++i_;
        }
        bool first = true;
        for (;;) {
            if (i_ >= p_.size()) return false;
            const char c = p_[i_];
            if (c == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            if (c == '[' && i_ + 1 < p_.size() && (p_[i_ + 1] == ':' || p_[i_ + 1] == '.' || p_[i_ + 1] == '=')) {
                if (p_[i_ + 1] != ':') return false;
                const std::size_t end = p_.find(":]", i_ + 2);
                if (end == std::string_view::npos) return false;
                std::string_view name = p_.substr(i_ + 2, end - i_ - 2);
                const bool negate_class = !name.empty() && name[0] == '^';
                if (negate_class) name.remove_prefix(1);
                static constexpr std::array<std::string_view, 14> kNames = {
                    "alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                    "lower", "print", "punct", "space", "upper", "word", "xdigit"};
                bool known = false;
                for (std::string_view n : kNames) known = known || n == name;
                if (!known) return false;
                class_escape_used();
                body += fmt::format("[:{}{}:]", negate_class ? "^" : "", name);
                i_ = end + 2;
                if (i_ < p_.size() && p_[i_] == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') return false;
                continue;
            }
            // One character, or a class escape.
            std::optional<std::uint32_t> lo;
            if (c == '\\') {
                if (i_ + 1 >= p_.size()) return false;
                const char e = p_[i_ + 1];
                const char* named = nullptr;
                switch (e) {
                    case 'd': named = "[:digit:]"; break;
                    case 'D': named = "[:^digit:]"; break;
                    case 'w': named = "[:word:]"; break;
                    case 'W': named = "[:^word:]"; break;
                    case 's': named = "[:space:]"; break;
                    case 'S': named = "[:^space:]"; break;
                    default: break;
                }
                if (named != nullptr) {
                    class_escape_used();
                    body += named;
                    i_ += 2;
                    if (i_ < p_.size() && p_[i_] == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') return false;
                    continue;
                }
                lo = class_char();
                if (!lo) return false;
            } else {
                lo = class_char();
                if (!lo) return false;
            }
            // A range "lo-hi"; a "-" before the closing "]" is itself.
            if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
                ++i_;
                if (p_[i_] == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') return false;
                const auto hi = class_char();
                if (!hi || *hi < *lo) return false;
                byte_code(*lo);
                byte_code(*hi);
                body += fmt::format("\\x{{{:x}}}-\\x{{{:x}}}", *lo, *hi);
            } else {
                byte_code(*lo);
                body += fmt::format("\\x{{{:x}}}", *lo);
            }
        }
        out_.pattern += negated ? "[^" : "[";
        out_.pattern += body;
        out_.pattern += ']';
        return true;
    }

    // One character of a set at i_ (a literal or a single-character escape), its code.
    std::optional<std::uint32_t> class_char() {
        const auto b = static_cast<unsigned char>(p_[i_]);
        if (b == '\\') {
            if (i_ + 1 >= p_.size()) return std::nullopt;
            const char e = p_[i_ + 1];
            i_ += 2;
            if (e == 'b') return 0x08;
            if (static_cast<unsigned char>(e) >= 0x80) {
                --i_;
                if (!o_.utf) return static_cast<unsigned char>(p_[i_++]);
                return utf_code();
            }
            return escaped_code(e);
        }
        if (b < 0x80 || !o_.utf) {
            ++i_;
            return b;
        }
        return utf_code();
    }

    // The code point of the UTF-8 character at i_ (well formed: the pattern compiled in UTF mode).
    std::optional<std::uint32_t> utf_code() {
        const auto b = static_cast<unsigned char>(p_[i_]);
        const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (i_ + n > p_.size()) return std::nullopt;
        std::uint32_t v = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(p_[i_ + k]) & 0x3F);
        i_ += n;
        return v;
    }

    std::string_view p_;
    const RegexOptions& o_;
    std::size_t i_ = 0;
    LinearSyntax out_;
    bool caseless_seen_ = false;
    bool high_byte_ = false;
};

}  // namespace

std::optional<LinearSyntax> linear_syntax(std::string_view pattern, const RegexOptions& options) {
    if (options.literal || options.extended || options.anchored || options.end_anchored) return std::nullopt;
    return Translator(pattern, options).run();
}

}  // namespace tw
