/*
 * Expands "%" templates. str_percent_format chooses between walking the bytes of an ASCII template
 * and walking decoded code points; the shared walker then copies literal runs and parses each
 * conversion into a Spec. The argument comes from the positional list or, for a keyed field, from
 * the host, which also does the conversions that depend on the value's type. Each field becomes a
 * separate piece, made by pad_text, integer_piece or format_float_spec, and is appended once its
 * room is charged. The first error or refused charge ends the whole call.
 */
#include "python/string/percent_format.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "base/sat.h"
#include "python/number/format_spec.h"

namespace tw::py {

namespace {

// Width and precision are optional because absent differs from 0: "%.0f" asks for no decimals,
// while "%f" falls back to 6.
struct Spec {
    bool left = false, sign = false, space = false, alternate = false, zero = false;
    std::optional<std::uint64_t> width, precision;
};

// The most decimal digits an integer may print: 4300 digits pass, 4301 fail. Hexadecimal and octal
// are not held to it.
constexpr std::uint64_t kDigitLimit = 4300;

// Space padding to `width` code points.
void pad_text(std::string& out, std::string_view text, std::uint64_t chars, const Spec& s) {
    // The length comes in as code points, since the byte size would pad too little: a two-byte "é"
    // at width 3 needs 2 spaces. The zero flag has no effect on text.
    const std::uint64_t pad = s.width && *s.width > chars ? *s.width - chars : 0;
    if (!s.left) out.append(pad, ' ');
    out.append(text);
    if (s.left) out.append(pad, ' ');
}

// Puts the number together as sign, base prefix, zeros and digits, with the padding placed by the
// left and zero flags.
PyResult<std::string> integer_piece(const tw::BigInt& value, char32_t conv, const Spec& s) {
    const int base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
    if (base == 10) {
        // The bit length settles nearly all cases cheaply. 10^4300 has 14285 bits, so a shorter
        // number is within the limit and one above 14290 bits is beyond it; digits are counted
        // only for those in between.
        const std::uint64_t bits = value.bit_length();
        if (bits > 14290 || (bits >= 14285 && value.decimal_digits() > kDigitLimit))
            return fail(int_str_digits_limit(kDigitLimit));
    }
    // GMP's size leaves out the sign and the terminating zero, hence the 2 extra. It may also be
    // one too high for base 10, so the string is cut to its real length afterwards.
    std::string digits(mpz_sizeinbase(value.raw(), base) + 2, '\0');
    // A negative base makes GMP write capital letters for 'X'.
    mpz_get_str(digits.data(), conv == 'X' ? -base : base, value.raw());
    digits.resize(std::char_traits<char>::length(digits.data()));
    const bool negative = value.sign() < 0;
    // The minus is taken off so that zeros from the precision or the width land behind the sign;
    // it is put back from the flag kept above.
    if (negative) digits.erase(0, 1);
    // Precision is a minimum number of digits here, not a cut: "%.5d" of 42 gives "00042".
    if (s.precision && *s.precision > digits.size()) digits.insert(0, *s.precision - digits.size(), '0');
    std::string_view prefix;
    if (s.alternate) prefix = conv == 'x' ? "0x" : conv == 'X' ? "0X" : conv == 'o' ? "0o" : "";
    // A minus wins over the "+" flag, and "+" wins over the space flag.
    std::string_view sign = negative ? "-" : s.sign ? "+" : s.space ? " " : "";
    const std::uint64_t used = sign.size() + prefix.size() + digits.size();
    const std::uint64_t pad = s.width && *s.width > used ? *s.width - used : 0;
    std::string out;
    out.reserve(used + pad);
    // The left flag is tested first and so overrides the zero flag. Zero padding goes after the
    // prefix: "%#08x" of 255 uses 4 characters, adds 4 zeros and gives "0x0000ff".
    if (s.left) {
        out.append(sign).append(prefix).append(digits).append(pad, ' ');
    } else if (s.zero) {
        out.append(sign).append(prefix).append(pad, '0').append(digits);
    } else {
        out.append(pad, ' ').append(sign).append(prefix).append(digits);
    }
    return out;
}

}  // namespace

PyResult<std::string> format_float_spec(double value, std::string_view spec) {
    auto text = format_float(value, spec);
    if (!text) return fail(text.error().to_py_error());
    return std::move(*text);
}

namespace {

// The switch in percent_format_over treats what it has no case for as a float, so a letter added
// here needs its own case there too.
bool is_conversion(char32_t c) {
    switch (c) {
        case 's': case 'r': case 'a': case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'c': return true;
        default: return false;
    }
}

// The text a % format builds before the room it grows into is charged.
constexpr std::uint64_t kPercentFreeText = 1 << 20;

// The formatting over the template's code points: `Text` is a u32string_view, or a string_view of
// an ASCII template (each byte a code point).
template <class Text>
PyResult<std::string> percent_format_over(Charges& charges, Text cps, std::span<const Value> args,
                                          PercentArguments& host) {
    std::string out;
    // Counts the positional arguments taken so far; together with key_used it decides at the end
    // whether arguments were left over.
    std::size_t next_arg = 0;
    bool key_used = false;
    std::size_t p = 0;
    const std::size_t n = cps.size();
    while (p < n) {
        if (cps[p] != '%') {
            // A run of literal code points: one work unit each.
            const std::size_t q = std::min(cps.find('%', p), n);
            if (auto c = charges.charge_work(q - p); !c) return fail(std::move(c.error()));
            // ASCII bytes can be copied as they are, while decoded code points must be encoded
            // back to UTF-8 one by one.
            if constexpr (std::is_same_v<Text, std::string_view>) {
                out.append(cps.substr(p, q - p));
            } else {
                for (std::size_t k = p; k < q; ++k) append_code_point(out, cps[k]);
            }
            p = q;
            continue;
        }
        if (auto c = charges.charge_work(1); !c) return fail(std::move(c.error()));
        // Only a "%" directly after the first one is an escape. In "%5%" the second is read as a
        // conversion and refused.
        if (p + 1 < n && cps[p + 1] == '%') {
            out.push_back('%');
            p += 2;
            continue;
        }
        ++p;
        std::optional<std::string> key;
        // The key ends at the first ")", without matching nested brackets, so "%(a(b)s" looks up
        // "a(b".
        if (p < n && cps[p] == '(') {
            std::size_t q = p + 1;
            while (q < n && cps[q] != ')') ++q;
            if (q >= n) return fail(PyError::value_error("incomplete format key"));
            // Setting the key before filling it keeps "%()s", a lookup of the empty key, apart
            // from a field without a key.
            key.emplace();
            for (std::size_t k = p + 1; k < q; ++k) append_code_point(*key, char32_t(cps[k]));
            p = q + 1;
        }
        Spec s;
        // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" sets the
        // zero flag and then reads width 5.
        for (; p < n; ++p) {
            if (cps[p] == '-') s.left = true;
            else if (cps[p] == '+') s.sign = true;
            else if (cps[p] == ' ') s.space = true;
            else if (cps[p] == '#') s.alternate = true;
            else if (cps[p] == '0') s.zero = true;
            else break;
        }
        // Without digits the result is 0, which makes "%.f" the same as "%.0f". A value beyond 64
        // bits fails instead of wrapping to a small width.
        auto read_number = [&]() -> PyResult<std::uint64_t> {
            std::uint64_t v = 0;
            while (p < n && cps[p] >= '0' && cps[p] <= '9') {
                if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, std::uint64_t(cps[p] - '0'), &v))
                    return fail_resource("format width is too large");
                ++p;
            }
            return v;
        };
        if (p < n && cps[p] >= '0' && cps[p] <= '9') {
            auto w = read_number();
            if (!w) return fail(std::move(w.error()));
            s.width = *w;
        }
        if (p < n && cps[p] == '.') {
            ++p;
            auto v = read_number();
            if (!v) return fail(std::move(v.error()));
            s.precision = *v;
        }
        // The larger of the two is paid before any padding exists, so a huge width in a short
        // template can be refused before the text is built.
        const std::uint64_t reserve = std::max(s.width.value_or(0), s.precision.value_or(0));
        if (auto c = charges.charge_memory(reserve); !c) return fail(std::move(c.error()));
        if (auto c = charges.charge_work(reserve); !c) return fail(std::move(c.error()));
        if (p >= n) return fail(PyError::value_error("incomplete format"));
        const char32_t conv = char32_t(cps[p]);
        // The index in the message is in code points, because p counts them in both kinds of
        // template.
        if (!is_conversion(conv)) {
            std::string shown;
            append_code_point(shown, conv);
            return fail(PyError::value_error(fmt::format("unsupported format character '{}' (0x{:x}) at index {}", shown,
                                                         std::uint32_t(conv), p)));
        }
        Value arg;
        if (key) {
            // Checked before the lookup, so a keyed field on a string or tuple operand gets this
            // error whatever the key is.
            if (host.operand_is_str_or_tuple()) return fail(PyError::type_error("format requires a mapping"));
            auto v = host.lookup_key(*key);
            if (!v) return fail(std::move(v.error()));
            arg = *v;
            // One keyed field is enough to turn off the check for unused arguments at the end.
            key_used = true;
        } else {
            if (next_arg >= args.size()) return fail(PyError::type_error("not enough arguments for format string"));
            arg = args[next_arg++];
        }

        std::string piece;
        switch (conv) {
            case 's': case 'r': case 'a': {
                // 'a' starts from the same repr as 'r' and then escapes what is not ASCII.
                auto text = conv == 's' ? host.to_str(arg) : host.repr(arg);
                if (!text) return fail(std::move(text.error()));
                if (conv == 'a') *text = ascii_escaped_repr(*text);
                StrText t = StrText::of(*text);
                // Precision cuts by code points, never inside one: "%.2s" of "héllo" keeps the 3
                // bytes of "hé". The shortened view still points into text, which must live until
                // pad_text has copied it.
                if (s.precision && *s.precision < t.chars) t = {t.bytes.substr(0, t.byte_offset(*s.precision)), *s.precision};
                pad_text(piece, t.bytes, t.chars, s);
                break;
            }
            case 'c': {
                std::string one;
                auto iv = host.integer(arg);
                if (!iv) return fail(std::move(iv.error()));
                // An empty optional means the value is not an integer, and it is then tried as a
                // one-character string.
                if (*iv) {
                    // An integer too large for 64 bits gives no value here and ends in the same
                    // range error as a negative one or a surrogate.
                    auto v = (*iv)->to_i64();
                    if (!v || *v < 0 || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF))
                        return fail(PyError::overflow_error("%c arg not in range(0x110000)"));
                    append_code_point(one, char32_t(*v));
                } else {
                    auto text = host.str_text(arg);
                    if (!text) return fail(std::move(text.error()));
                    if (!*text)
                        return fail(PyError::type_error(
                            fmt::format("%c requires an int or a unicode character, not {}", host.type_name(arg))));
                    const std::uint64_t len = count_code_points(**text);
                    if (len != 1)
                        return fail(PyError::type_error(fmt::format(
                            "%c requires an int or a unicode character, not a string of length {}", len)));
                    one = std::move(**text);
                }
                pad_text(piece, one, 1, s);
                break;
            }
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
                // The left, zero and "#" flags need no test: without a width there is nothing to
                // pad, and decimal has no prefix. The sign flags do change the text, so they take
                // the long way.
                if (arg.is_int() && (conv == 'd' || conv == 'i' || conv == 'u') && !s.width && !s.precision &&
                    !s.sign && !s.space) {
                    // The common plain "%d" of an inline int.
                    piece = fmt::format_int(arg.as_int()).str();
                    break;
                }
                auto iv = host.integer(arg);
                if (!iv) return fail(std::move(iv.error()));
                std::optional<tw::BigInt> value = std::move(*iv);
                // Only the decimal conversions go on to accept a real number; 'x', 'X' and 'o'
                // insist on an integer.
                if (!value) {
                    std::string shown;
                    append_code_point(shown, conv);
                    if (conv == 'x' || conv == 'X' || conv == 'o')
                        return fail(PyError::type_error(
                            fmt::format("%{} format: an integer is required, not {}", shown, host.type_name(arg))));
                    auto real = host.real(arg);
                    if (!real) return fail(std::move(real.error()));
                    if (!*real)
                        return fail(PyError::type_error(
                            fmt::format("%{} format: a real number is required, not {}", shown, host.type_name(arg))));
                    const double d = **real;
                    // NaN and infinity have no integer part to print and parse, so they must be
                    // turned away before the truncation.
                    if (std::isnan(d)) return fail(PyError::value_error("cannot convert float NaN to integer"));
                    if (std::isinf(d)) return fail(PyError::overflow_error("cannot convert float infinity to integer"));
                    // Doubles print their integer part exactly.
                    const double t = std::trunc(d);
                    // Parsed without its sign, which is restored below: -3.7 truncates to -3,
                    // prints as "3" and is negated. For -0.5 the truncated value is not below
                    // zero, so the result is plain 0.
                    auto b = parse_decimal_bigint(fmt::format("{:.0f}", std::fabs(t)));
                    if (!b) return fail(PyError::unsupported("float to integer conversion failed"));
                    value = t < 0 ? b->negated() : std::move(*b);
                }
                // Decimal text is quadratic in the 64-bit words of the number.
                const std::uint64_t words = (value->bit_length() + 63) / 64;
                // Paid before the conversion runs. A 1024-bit number has 16 words and costs 16 +
                // 16 + 256 / 16 = 48 units.
                if (auto c = charges.charge_work(16 + words + words * words / 16); !c)
                    return fail(std::move(c.error()));
                auto text = integer_piece(*value, conv, s);
                if (!text) return fail(std::move(text.error()));
                piece = std::move(*text);
                break;
            }
            default: {  // f F e E g G
                auto real = host.real(arg);
                if (!real) return fail(std::move(real.error()));
                if (!*real)
                    return fail(PyError::type_error(fmt::format("must be real number, not {}", host.type_name(arg))));
                // Rewrites the flags as a format spec, whose parts have a fixed order: alignment,
                // sign, "#", "0", width, precision, type. "%+08.2f" becomes "+08.2f" and "%-8.3e"
                // becomes "<8.3e".
                std::string spec;
                if (s.left) spec.push_back('<');
                if (s.sign) spec.push_back('+');
                else if (s.space) spec.push_back(' ');
                if (s.alternate) spec.push_back('#');
                // Dropped when left-aligned, the same precedence that integer_piece follows.
                if (s.zero && !s.left) spec.push_back('0');
                if (s.width) spec += std::to_string(*s.width);
                spec += fmt::format(".{}", s.precision.value_or(6));
                spec.push_back(char(conv));
                auto text = format_float_spec(**real, spec);
                if (!text) return fail(std::move(text.error()));
                piece = std::move(*text);
                break;
            }
        }
        if (auto c = charges.charge_memory(piece.size()); !c) return fail(std::move(c.error()));
        // Past the first MiB the text grows into room twice the old at least, charged with the
        // old room it moves out of, and a unit per 8 bytes for the host's first touch and move.
        if (const std::uint64_t size = out.size() + piece.size(); size > kPercentFreeText && size > out.capacity()) {
            const std::uint64_t room = std::max<std::uint64_t>(size, 2 * std::uint64_t(out.capacity()));
            if (auto c = charges.charge_memory(room + out.capacity()); !c) return fail(std::move(c.error()));
            if (auto c = charges.charge_work(room / 8); !c) return fail(std::move(c.error()));
            out.reserve(room);
        }
        out.append(piece);
        // Until here p stayed on the conversion letter; this steps past it to the next literal or
        // field.
        ++p;
    }
    // Too many positional arguments are an error: "%s" with two values fails here, after the text
    // has been built.
    if (!key_used && next_arg < args.size())
        return fail(PyError::type_error("not all arguments converted during string formatting"));
    if (auto c = charges.charge_memory(out.size()); !c) return fail(std::move(c.error()));
    return out;
}

}  // namespace

PyResult<std::string> str_percent_format(Charges& charges, std::string_view tmpl, std::span<const Value> args,
                                         PercentArguments& host) {
    // Charged ahead of the scan and of the decoding, which makes a second copy of the template.
    if (auto c = charges.charge_memory(tmpl.size()); !c) return fail(std::move(c.error()));
    // An empty template also passes this test and takes the byte path.
    if (std::all_of(tmpl.begin(), tmpl.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return percent_format_over(charges, tmpl, args, host);
    const std::u32string cps = decode_code_points(tmpl);
    return percent_format_over(charges, std::u32string_view(cps), args, host);
}

// Expects UTF-8 that is already a repr: ASCII bytes, backslashes and quotes included, pass
// unchanged, so existing escapes are not escaped twice.
std::string ascii_escaped_repr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(char(b));
            ++i;
            continue;
        }
        // The lead byte gives the sequence length, and the mask below keeps its payload bits. "é"
        // is C3 A9: length 2, C3 & 1F = 3, and (3 << 6) | 29 = E9, written as \xe9.
        const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        std::uint32_t cp = b & (0xFF >> (len + 1));
        // The bound on i + k stops at the end of the text when the last sequence is cut short.
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += len;
        if (cp <= 0xFF) out += fmt::format("\\x{:02x}", cp);
        else if (cp <= 0xFFFF) out += fmt::format("\\u{:04x}", cp);
        else out += fmt::format("\\U{:08x}", cp);
    }
    return out;
}

}  // namespace tw::py
