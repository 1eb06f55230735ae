/*
 * Writes the repr of floats and of str or bytes text. Floats are passed on to the py namespace,
 * while quoting is done here by two parallel walks, one that only counts and one that builds the
 * string. Both choose the quote by the same test, decode through next_code_point and classify
 * through str_char_escaped. A change to the escaping in one walk has to be made in the other, or
 * the counted size stops matching the text.
 */
#include "python/front/text_forms.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "python/objects/float_text.h"

namespace tw {

// The qualified name matters: an unqualified call would find this function again and recurse
// without end.
std::string py_float_repr(double v) { return py::py_float_repr(v); }

namespace {

// Code points Python's repr escapes in a str besides the controls: the non-printable ones.
bool str_char_escaped(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return true;
    if ((c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF) return true;
    return false;
}

// Decodes the code point at `i` of valid UTF-8 and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // The lead byte gives the number of continuation bytes, and 0x3F >> extra clears its length
    // bits. For C3 A9, extra is 1, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9.
    unsigned char c = static_cast<unsigned char>(text[i++]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 0; k < extra && i < text.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i++]) & 0x3F);
    return cp;
}

}  // namespace

std::size_t py_quote_text_size(std::string_view text, bool bytes) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // For it's the quote becomes a double one and nothing needs escaping; a text with both kinds
    // keeps single quotes and escapes its own.
    const char q = has_single && !has_double ? '"' : '\'';
    std::size_t size = (bytes ? 1 : 0) + 2;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F && b != static_cast<unsigned char>(q) && b != '\\') {
            ++size;
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = bytes ? static_cast<unsigned char>(text[i++]) : next_code_point(text, i);
        // These take two characters and must be tested first: a newline is also below 0x20 and
        // would otherwise count as four.
        if (c == static_cast<unsigned char>(q) || c == '\\' || c == '\n' || c == '\r' || c == '\t')
            size += 2;
        else if (bytes ? (c < 0x20 || c >= 0x7F) : str_char_escaped(c))
            size += c < 0x100 ? 4 : c < 0x10000 ? 6 : 10;
        else
            size += i - start;
    }
    return size;
}

std::string py_quote_text(std::string_view text, bool bytes) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    char q = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 3);
    if (bytes)
        out += 'b';
    out += q;
    for (std::size_t i = 0; i < text.size();) {
        // A run of printable ASCII other than the quote and the backslash is copied as it is.
        std::size_t run = i;
        while (run < text.size()) {
            const unsigned char b = static_cast<unsigned char>(text[run]);
            if (b < 0x20 || b >= 0x7F || b == static_cast<unsigned char>(q) || b == '\\') break;
            ++run;
        }
        if (run != i) {
            out.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        // Remembers where the character began, so that an unescaped multi-byte one is copied as
        // its original bytes.
        std::size_t start = i;
        char32_t c = bytes ? static_cast<unsigned char>(text[i++]) : next_code_point(text, i);
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (bytes ? (c < 0x20 || c >= 0x7F) : str_char_escaped(c)) {
            // \xhh, \uhhhh or \Uhhhhhhhh in lower-case hex digits.
            const int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
            out += '\\';
            out += c < 0x100 ? 'x' : c < 0x10000 ? 'u' : 'U';
            for (int k = digits - 1; k >= 0; --k) out += "0123456789abcdef"[(c >> (4 * k)) & 0xF];
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out += q;
    return out;
}

}  // namespace tw
