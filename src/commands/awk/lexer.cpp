/*
 * Turns the text of an awk program into a flat list of tokens that ends with Eof, or into a
 * message about the first thing it cannot read. The main loop looks at one character, then either
 * pushes an operator token or hands over to a function for strings, numbers, words or regular
 * expressions, each of which leaves the position just after what it read. Each push also records
 * whether a regular expression may come next, which is how a slash is told from a division. The
 * escape decoding and the display forms of numbers and tokens also work on their own, without a
 * lexer.
 */
#include "commands/awk/lexer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"
#include "commands/util/options.h"
#include "commands/util/text.h"

namespace tw {

namespace {

using K = AwkTokenKind;

// awk_token_display indexes this table with the token kind, so the names must stand in the order
// of AwkTokenKind.
constexpr std::array<std::string_view, 54> kKindNames{
    "Ident", "Number", "String", "Regex", "Begin", "End", "If", "Else", "While", "Do", "For", "In", "Break",
    "Continue", "Delete", "Next", "NextFile", "Exit", "Print", "Printf", "LParen", "RParen", "LBrace",
    "RBrace", "LBracket", "RBracket", "Comma", "Semicolon", "Dollar", "Assign", "AddAssign", "SubAssign",
    "MulAssign", "DivAssign", "RemAssign", "Plus", "Minus", "Star", "Slash", "Percent", "PlusPlus",
    "MinusMinus", "Equal", "NotEqual", "Less", "LessEqual", "Greater", "GreaterEqual", "Match", "NotMatch",
    "And", "Or", "Not", "Eof",
};
// Catches a kind added without a name, or the reverse, but not two names in the wrong order.
static_assert(kKindNames.size() == static_cast<std::size_t>(K::Eof) + 1);

struct Keyword {
    std::string_view word;
    AwkTokenKind kind;
    // Whether a slash right after the word opens a regular expression, as in "print /x/", or is a
    // division.
    bool regex_after;
};

constexpr std::array<Keyword, 16> kKeywords{{
    {"BEGIN", K::Begin, false}, {"END", K::End, false}, {"if", K::If, true}, {"else", K::Else, false},
    {"while", K::While, true}, {"do", K::Do, true}, {"for", K::For, true}, {"in", K::In, false}, {"break", K::Break, false},
    {"continue", K::Continue, false}, {"delete", K::Delete, true}, {"next", K::Next, false},
    {"nextfile", K::NextFile, false}, {"exit", K::Exit, true}, {"print", K::Print, true},
    {"printf", K::Printf, true},
}};

// Plain ASCII ranges, so the outcome does not depend on the locale and a non-ASCII letter cannot
// be part of a name.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }

}  // namespace

// Gives the shortest digits that read back as the same double, with a point or an exponent to mark
// it as a float: 3 gives "3.0", 1e16 gives "1e16" and 0.00001 gives "1e-5".
std::string awk_float_display(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[400];
    const double mag = std::fabs(x);
    // Zero is kept out of the scientific form, which its size alone would select, and shows as
    // "0.0".
    if (mag != 0 && (mag >= 1e16 || mag < 1e-4)) {
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        const std::size_t e = s.find('e');
        std::string out(s.substr(0, e));
        out += 'e';
        std::string_view exp = s.substr(e + 1);
        // std::to_chars writes a sign and at least two digits of exponent, as in "1e+16" or
        // "1e-05". The plus sign and the leading zeros are dropped here, and a minus sign is kept.
        if (exp.front() == '+') exp.remove_prefix(1);
        else if (exp.front() == '-') {
            out += '-';
            exp.remove_prefix(1);
        }
        while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
        out += exp;
        return out;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string out(buf, static_cast<std::size_t>(r.ptr - buf));
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// Decodes one escape. `i` is the index of the character after the backslash and must lie within
// the text. The result goes onto `out`, and the return value is the index of the first character
// not used.
std::size_t awk_escape(std::string_view text, std::size_t i, std::string& out) {
    const char c = text[i];
    switch (c) {
    case 'a': out += '\a'; return i + 1;
    case 'b': out += '\b'; return i + 1;
    case 'f': out += '\f'; return i + 1;
    case 'n': out += '\n'; return i + 1;
    case 'r': out += '\r'; return i + 1;
    case 't': out += '\t'; return i + 1;
    case 'v': out += '\v'; return i + 1;
    case '\n': return i + 1;  // a line continuation adds nothing
    default: break;
    }
    if (c >= '0' && c <= '7') {
        unsigned value = 0;
        std::size_t n = 0;
        // At most three octal digits belong to the escape: in "\1012" the digits 101 give 65, the
        // letter "A", and the 2 stays ordinary text.
        while (n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
            value = value * 8 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++n;
        }
        // Three digits reach up to 511, so the value is cut to one byte: "\777" gives 255. It is
        // written as a raw byte, not as the UTF-8 form of a character.
        out += static_cast<char>(value & 0xFF);
        return i;
    }
    // Any other character stands for itself (a whole UTF-8 sequence).
    const std::size_t start = i;
    utf8_next_char(text, i);
    out.append(text.substr(start, i - start));
    return i;
}

// Applies the escapes of string literals to text that has no quotes around it. A backslash at the
// very end has nothing to escape and is kept, whereas lex_string reports an error there.
std::string awk_unescape(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            i = awk_escape(text, i + 1, out);
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// Kinds that carry a value show it in parentheses, for example Number(3.0); the others show only
// their name. A semicolon therefore looks the same whether it was written or came from a newline.
std::string awk_token_display(const AwkToken& token) {
    const std::string_view name = kKindNames[static_cast<std::size_t>(token.kind)];
    switch (token.kind) {
    case K::Ident:
    case K::String:
    case K::Regex: return fmt::format("{}({})", name, debug_quote(token.text));
    case K::Number: return fmt::format("{}({})", name, awk_float_display(token.number));
    default: return std::string(name);
    }
}

// The lexer lives only for this call. On success its tokens are moved out, and on failure those
// read so far are dropped with it.
Result<std::vector<AwkToken>, std::string> AwkLexer::tokenize(std::string_view text) {
    AwkLexer lexer(text);
    if (auto ok = lexer.run(); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(lexer.tokens_);
}

// Moves past one whole character. It is used where any text may stand, while the operators, being
// ASCII, just add 1 to the position.
char32_t AwkLexer::bump() { return utf8_next_char(text_, pos_); }

// The second argument describes the position after the token: true where an operand may follow,
// false after something that can be divided.
void AwkLexer::push_token(AwkToken token, bool regex_allowed) {
    tokens_.push_back(std::move(token));
    regex_allowed_ = regex_allowed;
}

void AwkLexer::push_single(AwkTokenKind kind, bool regex_allowed) {
    ++pos_;
    push_kind(kind, regex_allowed);
}

// Also serves the comparisons, so the second kind is not always an assignment: "<" pairs with "<="
// and "=" with "==".
void AwkLexer::op_or_assign(AwkTokenKind plain, AwkTokenKind assign) {
    ++pos_;
    if (peek_char() == '=') {
        ++pos_;
        push_kind(assign, true);
    } else {
        push_kind(plain, true);
    }
}

// The doubled form is tried first, so "x+++y" reads as "++" and then "+". After it a slash is a
// division, as in "x++ / 2", while the other two forms wait for an operand.
void AwkLexer::op_variants(AwkTokenKind plain, AwkTokenKind doubled, AwkTokenKind assign) {
    const char c = peek_char();
    ++pos_;
    if (peek_char() == c) {
        ++pos_;
        push_kind(doubled, false);
    } else if (peek_char() == '=') {
        ++pos_;
        push_kind(assign, true);
    } else {
        push_kind(plain, true);
    }
}

// Cases that finish their token go on with `continue`. Those that leave the switch with `break`
// are either a string or regular expression whose outcome is in `step`, or a character that no
// token starts with.
Result<void, std::string> AwkLexer::run() {
    while (!at_end()) {
        const char c = peek_char();
        Result<void, std::string> step{};
        switch (c) {
        case ' ':
        case '\t':
        case '\r': ++pos_; continue;
        // A newline ends a statement just as a semicolon does.
        case '\n': push_single(K::Semicolon, true); continue;
        case ';':
            // A written semicolon keeps its text: alone it is an empty statement.
            ++pos_;
            push_token(AwkToken{K::Semicolon, 0, ";"}, true);
            continue;
        // The comment stops short of its newline, which then still yields the Semicolon that ends
        // the statement.
        case '#':
            while (!at_end() && peek_char() != '\n') ++pos_;
            continue;
        case '"': step = lex_string(); break;
        case '!':
            if (peek_second_char() == '=') {
                pos_ += 2;
                push_kind(K::NotEqual, true);
            } else if (peek_second_char() == '~') {
                pos_ += 2;
                push_kind(K::NotMatch, true);
            } else {
                push_single(K::Not, true);
            }
            continue;
        case '$': push_single(K::Dollar, true); continue;
        case '%': op_or_assign(K::Percent, K::RemAssign); continue;
        case '&':
            // A single "&" has no meaning of its own and falls through to the error below, as a
            // single "|" does.
            if (peek_second_char() != '&') break;
            pos_ += 2;
            push_kind(K::And, true);
            continue;
        case '|':
            if (peek_second_char() != '|') break;
            pos_ += 2;
            push_kind(K::Or, true);
            continue;
        case '(': push_single(K::LParen, true); continue;
        case ')': push_single(K::RParen, false); continue;
        case '*': op_or_assign(K::Star, K::MulAssign); continue;
        case '+': op_variants(K::Plus, K::PlusPlus, K::AddAssign); continue;
        case '-': op_variants(K::Minus, K::MinusMinus, K::SubAssign); continue;
        case ',': push_single(K::Comma, true); continue;
        case '/':
            // The token before decides: in "a / b" the name leaves the flag false and the slash
            // divides, while in "$0 ~ /b/" the match operator sets it and a regular expression is
            // read.
            if (regex_allowed_) {
                step = lex_regex();
                break;
            }
            op_or_assign(K::Slash, K::DivAssign);
            continue;
        case '<': op_or_assign(K::Less, K::LessEqual); continue;
        case '=': op_or_assign(K::Assign, K::Equal); continue;
        case '>': op_or_assign(K::Greater, K::GreaterEqual); continue;
        case '{': push_single(K::LBrace, true); continue;
        // A new rule or statement can start after a closing brace, so a slash there opens a
        // regular expression.
        case '}': push_single(K::RBrace, true); continue;
        case '~': push_single(K::Match, true); continue;
        case '[': push_single(K::LBracket, true); continue;
        // A subscript ends an operand, so the slash in "a[1] / 2" divides.
        case ']': push_single(K::RBracket, false); continue;
        default:
            // A point starts a number only when a digit follows, as in ".5"; a lone point is an
            // unexpected character.
            if (is_digit(c) || (c == '.' && is_digit(peek_second_char()))) step = lex_number();
            else if (is_word_start(c)) step = lex_word();
            else break;
            if (!step) return step;
            continue;
        }
        // A slash taken as a division has already continued, so here these two characters mean
        // that lex_string or lex_regex has run.
        if (c == '"' || c == '/') {
            if (!step) return step;
            continue;
        }
        // Anything else is not part of the language.
        const std::size_t at = pos_;
        // The whole character is read so that the message shows it complete, while `at` keeps the
        // byte offset where it starts.
        const char32_t bad = bump();
        std::string shown;
        utf8_append(shown, bad);
        return std::unexpected(fmt::format("unexpected character '{}' at byte {}", shown, at));
    }
    // A successful list always ends with Eof, even for an empty program, so a reader of the tokens
    // can stop on it.
    push_kind(K::Eof, regex_allowed_);
    return {};
}

Result<void, std::string> AwkLexer::lex_string() {
    ++pos_;
    std::string text;
    while (true) {
        if (at_end()) return std::unexpected(std::string("unterminated string literal"));
        const char c = peek_char();
        if (c == '"') {
            ++pos_;
            push_token(AwkToken{K::String, 0, std::move(text)}, false);
            return {};
        }
        // Only a bare newline is refused. One after a backslash is consumed by awk_escape and adds
        // nothing to the text.
        if (c == '\n') return std::unexpected(std::string("newline in string literal"));
        if (c == '\\') {
            ++pos_;
            if (at_end()) return std::unexpected(std::string("unterminated string escape"));
            // Decoding happens here, so the token holds the final text and must not be unescaped
            // again.
            pos_ = awk_escape(text_, pos_, text);
            continue;
        }
        const std::size_t start = pos_;
        bump();
        text.append(text_.substr(start, pos_ - start));
    }
}

// Takes digits and points greedily and leaves the judgement to std::from_chars, which must use up
// everything. "1.2.3" is thus one invalid number and not two numbers, and "1e" without digits is
// refused as well.
Result<void, std::string> AwkLexer::lex_number() {
    const std::size_t start = pos_;
    while (!at_end() && (is_digit(peek_char()) || peek_char() == '.')) ++pos_;
    if (peek_char() == 'e' || peek_char() == 'E') {
        ++pos_;
        if (peek_char() == '+' || peek_char() == '-') ++pos_;
        while (!at_end() && is_digit(peek_char())) ++pos_;
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::unexpected(fmt::format("invalid number '{}';", digits));
    // std::from_chars leaves the value unchanged when it is out of range, so std::strtod supplies
    // it: 1e999 becomes infinity and 1e-999 becomes 0. The copy gives it the terminating NUL that
    // a view lacks.
    if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(digits).c_str(), nullptr);
    push_token(AwkToken{K::Number, value, {}}, false);
    return {};
}

// The longest run of word characters is taken before the comparison, so "index" is a name and not
// the keyword "in" with a rest.
Result<void, std::string> AwkLexer::lex_word() {
    const std::size_t start = pos_;
    while (!at_end() && is_word_char(peek_char())) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    // Refused by name, since they would otherwise pass as ordinary identifiers.
    if (word == "function" || word == "getline") return std::unexpected(fmt::format("unsupported keyword '{}'", word));
    for (const Keyword& k : kKeywords) {
        if (k.word == word) {
            push_kind(k.kind, k.regex_after);
            return {};
        }
    }
    push_token(AwkToken{K::Ident, 0, std::string(word)}, false);
    return {};
}

// Keeps the source as written, backslashes included, because the escapes belong to the regular
// expression. Only "\/" is changed, to a plain slash: "a\/b\." gives "a/b\.".
Result<void, std::string> AwkLexer::lex_regex() {
    ++pos_;
    std::string source;
    while (true) {
        if (at_end()) return std::unexpected(std::string("unterminated regular expression"));
        const char c = peek_char();
        if (c == '/') {
            ++pos_;
            push_token(AwkToken{K::Regex, 0, std::move(source)}, false);
            return {};
        }
        if (c == '\n') return std::unexpected(std::string("newline in regular expression"));
        if (c == '\\') {
            ++pos_;
            if (at_end()) return std::unexpected(std::string("unterminated regular expression"));
            if (peek_char() == '/') {
                source += '/';
                ++pos_;
                continue;
            }
            // The backslash and the character after it are copied in one pass. In "\\/" the second
            // backslash is therefore already used up, and the slash ends the expression.
            source += '\\';
        }
        const std::size_t start = pos_;
        bump();
        source.append(text_.substr(start, pos_ - start));
    }
}

}  // namespace tw
