// printf and sprintf formatting: %c %d %i %e %E %f %g %G %s with the flags "-" and "0", a width and a
// precision, never producing more than a given number of bytes.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/sat.h"
#include "base/utf8.h"
#include "commands/awk/runtime.h"
#include "commands/util/text.h"

namespace tw {

namespace {

// Carries no message: the print statements test too_large first and end as Exhausted instead of
// reporting an error.
std::unexpected<AwkFormatError> too_large() { return std::unexpected(AwkFormatError{true, {}}); }
std::unexpected<AwkFormatError> format_error(std::string message) {
    return std::unexpected(AwkFormatError{false, std::move(message)});
}

// The digits at `pos`, moving past them; nothing when there is no digit.
std::optional<std::string_view> awk_take_digits(std::string_view format, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') ++pos;
    // Nothing, as opposed to an empty view, lets the caller tell a missing width from a written
    // one.
    if (pos == start) return std::nullopt;
    return format.substr(start, pos - start);
}

// The spelling is the same for every floating conversion, so "%E" also gives "inf" in lower case,
// and NaN loses its sign.
std::string special_number(double x) {
    if (std::isnan(x)) return "NaN";
    return x < 0 ? "-inf" : "inf";
}

// Makes the bare text of one conversion. Width and flags are left to awk_format, and the precision
// has no effect on %c, %d and %i.
std::string convert(char conversion, const AwkValue& arg, std::uint64_t precision, bool has_precision) {
    switch (conversion) {
    case 'c': {
        std::string piece;
        if (arg.kind == AwkValueKind::Num) {
            // A number is a character code.
            const double x = std::trunc(arg.number);
            char32_t c = 0xFFFD;
            // Codes outside Unicode, surrogates and NaN, which fails both comparisons, become
            // U+FFFD. 65.9 was truncated to 65 and gives "A".
            if (x >= 0 && x <= 0x10FFFF && !(x >= 0xD800 && x <= 0xDFFF)) c = static_cast<char32_t>(x);
            utf8_append(piece, c);
        } else if (arg.text.empty()) {
            // An empty text still yields one character, a NUL byte.
            piece.assign(1, '\0');
        } else {
            // Takes the whole first character, which may be several bytes long.
            piece.assign(arg.text, 0, utf8_sequence_length(arg.text, 0));
        }
        return piece;
    }
    case 'd':
    case 'i': {
        const double x = std::trunc(awk_to_number(arg));
        std::int64_t n = 0;
        // The cast is defined only within the range of 64 bits, so larger values stop at its ends:
        // 1e30 gives 9223372036854775807. The upper test uses >= because 2^63 is exact as a double
        // while the largest std::int64_t is not.
        if (std::isnan(x)) n = 0;
        else if (x >= 9223372036854775808.0) n = std::numeric_limits<std::int64_t>::max();
        else if (x < -9223372036854775808.0) n = std::numeric_limits<std::int64_t>::min();
        else n = static_cast<std::int64_t>(x);
        return fmt::format("{}", n);
    }
    case 'e':
    case 'E':
    case 'f': {
        const double x = awk_to_number(arg);
        if (!std::isfinite(x)) return special_number(x);
        // fmt takes a precision given at run time as an int, so a larger one is cut to the int
        // range before the cast.
        const int digits = static_cast<int>(std::min<std::uint64_t>(precision, std::numeric_limits<int>::max()));
        if (conversion == 'f') return fmt::format("{:.{}f}", x, digits);
        return conversion == 'e' ? fmt::format("{:.{}e}", x, digits) : fmt::format("{:.{}E}", x, digits);
    }
    case 'g':
    case 'G': {
        const double x = awk_to_number(arg);
        if (!std::isfinite(x)) return special_number(x);
        // As in C: precision 0 means 1, and trailing zeros go.
        const int digits = static_cast<int>(std::clamp<std::uint64_t>(precision, 1, 1100));
        return conversion == 'g' ? fmt::format("{:.{}g}", x, digits) : fmt::format("{:.{}G}", x, digits);
    }
    default: {  // 's'
        if (!has_precision) return arg.text;
        std::size_t end = 0;
        std::uint64_t left = precision;
        // The precision counts characters, not bytes: "%.2s" of "héllo" keeps "hé", which is 3
        // bytes.
        while (left > 0 && end < arg.text.size()) {
            end += utf8_sequence_length(arg.text, end);
            --left;
        }
        return arg.text.substr(0, end);
    }
    }
}

}  // namespace

// Copies plain text and replaces each conversion with the next argument. Surplus arguments are
// ignored, and the format is gone through only once. Every append is checked against `max` first,
// so the result never exceeds it; the error then has too_large set, while a malformed format gives
// a message.
Result<std::string, AwkFormatError> awk_format(std::string_view format, std::span<const AwkValue> args,
                                               std::uint64_t max) {
    std::string out;
    std::size_t next_arg = 0;
    std::size_t pos = 0;
    // Stands in for an argument that is missing, so "%s" with none left adds nothing.
    const AwkValue empty{AwkValueKind::Str, 0, {}};
    while (pos < format.size()) {
        if (format[pos] != '%') {
            const std::size_t len = utf8_sequence_length(format, pos);
            if (sat_add(out.size(), len) > max) return too_large();
            out.append(format, pos, len);
            pos += len;
            continue;
        }
        // Only two adjacent percent signs count here and they use up no argument. "%5%" goes on to
        // the conversion check and is refused there.
        if (pos + 1 < format.size() && format[pos + 1] == '%') {
            if (out.size() >= max) return too_large();
            out += '%';
            pos += 2;
            continue;
        }
        ++pos;
        bool left = false, zero = false;
        // Flags may come in any order and repeat, and blank and plus are accepted without effect.
        // A leading zero is always taken as a flag, so "%010d" is the zero flag with width 10.
        for (; pos < format.size(); ++pos) {
            const char f = format[pos];
            if (f == ' ' || f == '+') continue;
            if (f == '-') left = true;
            else if (f == '0') zero = true;
            else if (f == '#') return format_error("unsupported printf flag '#'");
            else break;
        }
        std::optional<std::uint64_t> width;
        if (auto digits = awk_take_digits(format, pos)) {
            width = parse_decimal_u64(*digits);
            if (!width) return format_error("printf width is too large");
        }
        std::uint64_t precision = 6;
        bool has_precision = false;
        if (pos < format.size() && format[pos] == '.') {
            ++pos;
            has_precision = true;
            // A point without digits is precision 0, as in C.
            precision = 0;
            if (auto digits = awk_take_digits(format, pos)) {
                auto p = parse_decimal_u64(*digits);
                if (!p) return format_error("printf precision is too large");
                precision = *p;
            }
        }
        // Checked before convert runs, so that a huge width or precision is refused without first
        // building the text it asks for.
        if ((width && *width > max) || (has_precision && precision > max)) return too_large();
        if (pos >= format.size()) return format_error("unterminated printf conversion");
        const std::size_t conv_len = utf8_sequence_length(format, pos);
        const std::string_view conv = format.substr(pos, conv_len);
        pos += conv_len;
        // The conversion was cut as a whole UTF-8 character. Anything longer than one byte fails
        // the size test, and the message shows it complete.
        if (conv.size() != 1 || std::string_view("cdieEfgGs").find(conv.front()) == std::string_view::npos)
            return format_error(fmt::format("unsupported printf conversion '%{}'", conv));
        const AwkValue& arg = next_arg < args.size() ? args[next_arg] : empty;
        if (has_precision) {
            const std::uint64_t text_length = arg.text.size();
            // An upper estimate of what a precision lets through, at 4 bytes for each UTF-8
            // character: precision 3 on a 100-byte text gives 12. The division guards the
            // multiplication against overflow.
            std::uint64_t bound = precision > kU64Max / 4 ? text_length : precision * 4;
            bound = std::min(bound, text_length);
            if (bound > max) return too_large();
        }
        std::string piece = convert(conv.front(), arg, precision, has_precision);
        const bool numeric = conv.front() != 's' && conv.front() != 'c';
        if (piece.size() > max) return too_large();
        if (width) {
            // The width counts characters, so "%3s" of "é" gets two blanks although the text is
            // already 2 bytes long.
            const std::size_t chars = utf8_char_count(piece);
            if (chars < *width) {
                const std::size_t fill = static_cast<std::size_t>(*width - chars);
                if (sat_add(piece.size(), fill) > max) return too_large();
                // A minus sign wins over the zero flag. Otherwise "%05s" of "ab" gives "000ab" and
                // "%06d" of -42 gives "-00042". The test of the last character for a digit is what
                // sets real numbers apart from inf and NaN.
                if (left) {
                    piece.append(fill, ' ');
                } else if (zero && !numeric) {
                    piece.insert(0, fill, '0');
                } else if (zero && !piece.empty() && std::isdigit(static_cast<unsigned char>(piece.back()))) {
                    // A number's zeros go between its sign and its digits.
                    piece.insert(piece.front() == '-' ? 1 : 0, fill, '0');
                } else {
                    // inf and nan are padded with blanks, as without the flag.
                    piece.insert(0, fill, ' ');
                }
            }
        }
        if (sat_add(out.size(), piece.size()) > max) return too_large();
        out += piece;
        // Moves on only after a conversion, so plain text and "%%" leave the arguments in step.
        ++next_arg;
    }
    return out;
}

}  // namespace tw
