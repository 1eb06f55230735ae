/*
 * Builds new UTF-8 strings for the widening methods, the text encoder and the translator. The
 * padding functions and tab expansion first work out the size of the result, charge it through
 * charge_result and only then allocate, so an unaffordable request stops before the memory is
 * taken. Encoding resolves the handler name, then the normalized codec name, and walks the code
 * points once. Translation cannot know its size ahead, so it pays while the output grows. A failed
 * charge or lookup returns at once and drops the partial text.
 */
#include "python/string/pad_encode.h"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/sat.h"

namespace tw::py {

namespace {

// Memory is charged first; when that fails, no work is charged and the caller returns before it
// builds anything.
PyStatus charge_result(Charges& charges, std::uint64_t size) {
    if (auto c = charges.charge_memory(size); !c) return c;
    return charges.charge_work(size);
}

// A one-byte unit takes the bulk fill of std::string; a longer UTF-8 unit must be added whole each
// time, so that no code point is split. A count of 0 adds nothing.
void append_repeated(std::string& out, std::string_view unit, std::uint64_t n) {
    if (unit.size() == 1) {
        out.append(n, unit[0]);
        return;
    }
    for (std::uint64_t k = 0; k < n; ++k) out.append(unit);
}

}  // namespace

PyResult<std::string> str_pad(Charges& charges, StrText text, std::int64_t width, std::string_view fill, PadMode mode) {
    if (count_code_points(fill) != 1)
        return fail(PyError::type_error("the fill character must be exactly one character long"));
    // From here on, widths and pad counts are in code points and sizes in bytes. Filling "ab" to
    // width 5 with a two-byte character gives pad 3 and size 3 * 2 + 2 = 8.
    const std::uint64_t w = width < 0 ? 0 : std::uint64_t(width);
    const std::uint64_t pad = w > text.chars ? w - text.chars : 0;
    std::uint64_t size;
    // Both steps are checked because a wrapped size would pass the charge below as a small number
    // while the loops still wrote the full padding.
    if (__builtin_mul_overflow(std::uint64_t(fill.size()), pad, &size) ||
        __builtin_add_overflow(size, std::uint64_t(text.bytes.size()), &size))
        return fail_resource(mode == PadMode::Center ? "centered string is too large" : "justified string is too large");
    if (auto c = charge_result(charges, size); !c) return fail(std::move(c.error()));
    // Left padding is what remains for PadMode::Left, where all the fill goes after the text. When
    // centering, an odd pad puts its extra character on the left only if the width is odd too:
    // "ab" in 5 gets 2 left and 1 right, while "abc" in 6 gets 1 left and 2 right.
    std::uint64_t left = 0;
    if (mode == PadMode::Right) left = pad;
    else if (mode == PadMode::Center) left = pad / 2 + (pad & w & 1);
    std::string out;
    out.reserve(size);
    append_repeated(out, fill, left);
    out.append(text.bytes);
    append_repeated(out, fill, pad - left);
    return out;
}

// Zeros go between a leading sign and the rest, so "-7" at width 5 has pad 3 and becomes "-0007".
// The sign counts towards the width.
PyResult<std::string> str_zfill(Charges& charges, StrText text, std::int64_t width) {
    const std::uint64_t w = width < 0 ? 0 : std::uint64_t(width);
    const std::uint64_t pad = w > text.chars ? w - text.chars : 0;
    // Text already wide enough is copied without any charge.
    if (pad == 0) return std::string(text.bytes);
    const std::uint64_t size = sat_add(text.bytes.size(), pad);
    if (auto c = charge_result(charges, size); !c) return fail(std::move(c.error()));
    std::string out;
    out.reserve(size);
    std::string_view rest = text.bytes;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        out.push_back(rest[0]);
        rest.remove_prefix(1);
    }
    out.append(pad, '0');
    out.append(rest);
    return out;
}

// Works in two passes over the same text: the first measures the result in code points and checks
// for overflow, the second writes it. Both must move the column by the same rules, or the charged
// length would not match the output.
PyResult<std::string> str_expandtabs(Charges& charges, std::string_view text, std::int64_t tabsize) {
    const std::uint64_t tab = tabsize < 0 ? 0 : std::uint64_t(tabsize);
    std::uint64_t column = 0, length = 0;
    const auto too_long = [] { return fail(PyError::overflow_error("new string is too long")); };
    for (std::size_t p = 0; p < text.size();) {
        char32_t c = utf8_next(text, p);
        if (c == '\t') {
            // Tab size 0 drops the tab, and leaving here also keeps the modulo below from dividing
            // by zero.
            if (tab == 0) continue;
            // Fills up to the next tab stop. With tab size 4, column 1 gives 3 spaces, and column
            // 4, already on a stop, gives a full 4.
            std::uint64_t n = tab - column % tab;
            if (__builtin_add_overflow(column, n, &column) || __builtin_add_overflow(length, n, &length)) return too_long();
        } else {
            if (__builtin_add_overflow(length, 1, &length)) return too_long();
            // A line break counts in the length but restarts the column, so tab stops are measured
            // per line.
            if (c == '\n' || c == '\r') column = 0;
            else if (__builtin_add_overflow(column, 1, &column)) return too_long();
        }
    }
    if (auto c = charge_result(charges, length); !c) return fail(std::move(c.error()));
    std::string out;
    // Tabs are one byte and one code point, so the byte size changes by the same amount as the
    // length. With tab size 0 the difference is negative and wraps, but the unsigned sum comes out
    // right: "a\tb" gives 3 + (2 - 3) = 2.
    out.reserve(text.size() + (length - count_code_points(text)));
    column = 0;
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t at = p;
        char32_t c = utf8_next(text, p);
        if (c == '\t') {
            if (tab == 0) continue;
            std::uint64_t n = tab - column % tab;
            out.append(n, ' ');
            // No overflow check is needed here, since the first pass already took the same steps.
            column += n;
        } else {
            out.append(text.substr(at, p - at));
            column = (c == '\n' || c == '\r') ? 0 : column + 1;
        }
    }
    return out;
}

// Names are matched exactly, so another letter case or an empty name ends in the LookupError.
PyResult<ErrorHandler> parse_error_handler(std::string_view name, bool for_encode) {
    if (name == "strict") return ErrorHandler::Strict;
    if (name == "ignore") return ErrorHandler::Ignore;
    if (name == "replace") return ErrorHandler::Replace;
    if (name == "backslashreplace") return ErrorHandler::BackslashReplace;
    if (for_encode && name == "xmlcharrefreplace") return ErrorHandler::XmlCharRefReplace;
    return fail(PyError::exception("LookupError", fmt::format("unknown error handler name '{}'", name)));
}

// Only ASCII letters and "_" change, so "UTF_8" becomes "utf-8" and the bytes of other characters
// stay as they are.
std::string normalize_encoding(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        else if (c == '_') c = '-';
    }
    return out;
}

// Expects the output of normalize_encoding; a name with capitals or underscores matches nothing
// here.
PyResult<Codec> lookup_codec(std::string_view n) {
    if (n == "utf-8" || n == "utf8") return Codec::Utf8;
    if (n == "ascii" || n == "us-ascii") return Codec::Ascii;
    if (n == "latin-1" || n == "latin1" || n == "iso-8859-1" || n == "iso8859-1") return Codec::Latin1;
    return fail(PyError::value_error("unknown text encoding"));
}

std::string encode_error_character(char32_t c) {
    const auto cat = utf8proc_category(utf8proc_int32_t(c));
    // Controls, format characters, surrogates, private use, unassigned code points and separators
    // count as not printable. The plain space is the one space separator shown as itself.
    const bool printable = !(cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
                             cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                             cat == UTF8PROC_CATEGORY_ZP || (cat == UTF8PROC_CATEGORY_ZS && c != ' '));
    const bool mark = cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
    if (!printable || mark) return fmt::format("\\u{{{:x}}}", std::uint32_t(c));
    std::string out;
    append_code_point(out, c);
    return out;
}

PyResult<std::string> str_encode(Charges& charges, std::string_view text, std::string_view encoding,
                                 std::string_view errors) {
    // The handler name is checked before the encoding name, so a bad handler is the error reported
    // when both are wrong, and it fails even for text that needs no handler.
    auto handler = parse_error_handler(errors, true);
    if (!handler) return fail(std::move(handler.error()));
    if (auto c = charges.charge_work(text.size()); !c) return fail(std::move(c.error()));
    const std::string name = normalize_encoding(encoding);
    auto codec = lookup_codec(name);
    if (!codec) return fail(std::move(codec.error()));
    // The text is UTF-8 already, so its bytes are the result and the handler is not consulted.
    if (*codec == Codec::Utf8) return std::string(text);
    // Up to these limits the code point value is also the byte value in the codec, which is why
    // the loop can narrow it to a char.
    const char32_t limit = *codec == Codec::Ascii ? 0x7F : 0xFF;
    std::string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        char32_t c = utf8_next(text, p);
        if (c <= limit) {
            out.push_back(char(c));
            continue;
        }
        switch (*handler) {
            case ErrorHandler::Strict:
                // The message carries the normalized codec name, not the caller's spelling.
                return fail(PyError::exception(
                    "UnicodeEncodeError",
                    fmt::format("'{}' codec can't encode character '{}'", name, encode_error_character(c))));
            case ErrorHandler::Ignore: break;
            case ErrorHandler::Replace: out.push_back('?'); break;
            case ErrorHandler::BackslashReplace:
                if (c < 0x100) out += fmt::format("\\x{:02x}", std::uint32_t(c));
                else if (c < 0x10000) out += fmt::format("\\u{:04x}", std::uint32_t(c));
                else out += fmt::format("\\U{:08x}", std::uint32_t(c));
                break;
            case ErrorHandler::XmlCharRefReplace: out += fmt::format("&#{};", std::uint32_t(c)); break;
        }
    }
    return out;
}

PyResult<std::string> str_translate(Charges& charges, std::string_view text, TranslateTable& table) {
    if (auto c = charges.charge_work(text.size()); !c) return fail(std::move(c.error()));
    // The output size for which work is already paid. With 3 input bytes, a replacement that takes
    // the output to 5 pays 2 more and raises this to 5.
    std::uint64_t paid = text.size();
    std::string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t at = p;
        char32_t c = utf8_next(text, p);
        // The table is asked for every occurrence in text order, repeated characters included, and
        // its error ends the translation.
        auto item = table.lookup(c);
        if (!item) return fail(std::move(item.error()));
        if (std::holds_alternative<TranslateKeep>(*item)) {
            out.append(text.substr(at, p - at));
        } else if (std::holds_alternative<TranslateDelete>(*item)) {
        } else if (auto* t = std::get_if<TranslateText>(&*item)) {
            if (auto m = charges.charge_memory(t->text.size()); !m) return fail(std::move(m.error()));
            // The input's length is paid above; a result growing beyond it pays for each byte more,
            // and for the room it grows into (twice its old room at least), before it is made.
            const std::uint64_t size = out.size() + t->text.size();
            if (size > paid) {
                if (auto c = charges.charge_work(size - paid); !c) return fail(std::move(c.error()));
                paid = size;
            }
            if (size > out.capacity()) {
                // At least doubling the room keeps the number of moves small when many short
                // replacements arrive.
                const std::uint64_t room = std::max<std::uint64_t>(size, 2 * std::uint64_t(out.capacity()));
                if (auto m = charges.charge_memory(room - out.capacity()); !m) return fail(std::move(m.error()));
                out.reserve(room);
            }
            out.append(t->text);
        } else if (auto* i = std::get_if<TranslateInt>(&*item)) {
            // Surrogates are refused along with values out of range, because they have no valid
            // UTF-8 form. An integer that does not fit in 64 bits is refused before its value is
            // looked at.
            if (!i->in_i64 || i->value < 0 || i->value > 0x10FFFF || (i->value >= 0xD800 && i->value <= 0xDFFF))
                return fail(PyError::value_error("character mapping must be in range(0x110000)"));
            append_code_point(out, char32_t(i->value));
        } else {
            return fail(PyError::type_error("character mapping must return integer, None or str"));
        }
    }
    return out;
}

}  // namespace tw::py
