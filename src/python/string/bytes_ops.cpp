/*
 * Implements the byte-string operations that bytes and bytearray share: decoding, hex conversion,
 * searching, padding, stripping, splitting, ASCII case changes and replacement. A call checks its
 * arguments, charges work or memory to the caller's Charges, and returns the first refusal as its
 * result; no state is kept between calls. Searches first turn their bounds into a Window over the
 * haystack and then look only inside it. Strip, split, splitlines and partition return views, so
 * the input must outlive their results, while decode, hex, center, case and replace build new
 * strings.
 */
#include "python/string/bytes_ops.h"

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

#include "base/sat.h"
#include "base/utf8.h"
#include "python/string/pad_encode.h"

namespace tw::py {

namespace {

// Fixed to space and 0x09 to 0x0D (tab, line feed, vertical tab, form feed, carriage return), so
// the locale has no say; whitespace splitting relies on it.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The value 0 to 15 of a hex digit in either case, or -1. Callers test for a negative result
// before combining two digits.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Always four characters, with lowercase digits and a leading zero where needed: byte 0x0A gives
// \x0a.
void append_byte_escape(std::string& out, unsigned char b) {
    out += "\\x";
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
}

// The length of the valid UTF-8 sequence at i, or 0.
std::size_t valid_utf8_at(std::string_view s, std::size_t i) {
    // Reads relative to i without a bounds check: i must be below s.size(), and later bytes are
    // read only after the length check further down.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t n;
    // The allowed range of the second byte. Some lead bytes narrow it below; the third and fourth
    // bytes always use 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as invalid, and this check must come
    // before b(1) is read.
    if (i + n > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    return n;
}

}  // namespace

PyResult<std::string> bytes_decode(Charges& charges, std::string_view bytes, std::string_view encoding,
                                   std::string_view errors) {
    // The error handler is resolved before the charge and the codec lookup, so when both names are
    // bad the handler's error is the one reported, even for input that would decode without it.
    auto handler = parse_error_handler(errors, false);
    if (!handler) return fail(std::move(handler.error()));
    if (auto c = charges.charge_work(bytes.size()); !c) return fail(std::move(c.error()));
    auto codec = lookup_codec(normalize_encoding(encoding));
    if (!codec) return fail(std::move(codec.error()));
    std::string out;
    switch (*codec) {
        case Codec::Utf8:
            // Valid input takes this exit under every handler; the code below only sees content
            // with at least one bad sequence.
            if (utf8_valid(bytes)) return std::string(bytes);
            if (*handler == ErrorHandler::Strict)
                return fail(PyError::exception("UnicodeDecodeError", "invalid UTF-8 byte sequence"));
            if (*handler == ErrorHandler::Replace) return utf8_lossy(bytes);
            out.reserve(bytes.size());
            // Copies valid sequences whole and steps over bad input one byte at a time, so
            // decoding resumes at the next byte that starts a valid sequence. With
            // BackslashReplace the bytes 61 FF 62 become a\xffb; a handler that is neither this
            // one nor the two above drops the bad byte.
            for (std::size_t i = 0; i < bytes.size();) {
                if (std::size_t n = valid_utf8_at(bytes, i)) {
                    out.append(bytes.substr(i, n));
                    i += n;
                    continue;
                }
                if (*handler == ErrorHandler::BackslashReplace) append_byte_escape(out, static_cast<unsigned char>(bytes[i]));
                ++i;
            }
            return out;
        case Codec::Ascii:
            out.reserve(bytes.size());
            for (unsigned char b : bytes) {
                if (b < 0x80) {
                    out.push_back(char(b));
                    continue;
                }
                switch (*handler) {
                    case ErrorHandler::Strict:
                        return fail(PyError::exception("UnicodeDecodeError",
                                                       fmt::format("'ascii' codec can't decode byte 0x{:02x}", b)));
                    // The UTF-8 form of U+FFFD, one for each byte outside ASCII.
                    case ErrorHandler::Replace: out += "\xEF\xBF\xBD"; break;
                    case ErrorHandler::BackslashReplace: append_byte_escape(out, b); break;
                    default: break;
                }
            }
            return out;
        case Codec::Latin1:
            // Every byte is a code point of its own, and those from 0x80 up take two bytes in
            // UTF-8, so double the input is the upper bound.
            out.reserve(bytes.size() * 2);
            for (unsigned char b : bytes) append_code_point(out, b);
            return out;
    }
    return out;
}

PyResult<std::string> bytes_hex(Charges& charges, std::string_view bytes) {
    if (auto c = charges.charge_memory(sat_mul(2, bytes.size())); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_work(bytes.size()); !c) return fail(std::move(c.error()));
    // Sized in full up front because the loop writes by index: byte i fills positions 2i and 2i +
    // 1.
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kHexDigits[b >> 4];
        out[2 * i + 1] = kHexDigits[b & 15];
    }
    return out;
}

PyResult<std::string> bytes_fromhex(Charges& charges, std::string_view text) {
    if (auto c = charges.charge_work(text.size()); !c) return fail(std::move(c.error()));
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t p = 0; p < text.size();) {
        const auto c = static_cast<unsigned char>(text[p]);
        // Whitespace is skipped only between pairs. In "4 1" the space is read as the second digit
        // of the first pair and fails at position 1.
        if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20) {
            ++p;
            continue;
        }
        const int hi = hex_value(c);
        // A lone last digit has no partner and yields -1 here, so "4" fails at position 1, just
        // past the text.
        const int lo = p + 1 < text.size() ? hex_value(static_cast<unsigned char>(text[p + 1])) : -1;
        // The position names the first bad digit of the pair: "4g" reports 1, "g4" reports 0.
        if (hi < 0 || lo < 0)
            return fail(PyError::value_error(
                fmt::format("non-hexadecimal number found in fromhex() arg at position {}", hi < 0 ? p : p + 1)));
        out.push_back(char(hi << 4 | lo));
        p += 2;
    }
    return out;
}

PyResult<std::int64_t> bytes_find(Charges& charges, std::string_view hay, std::string_view sub, SearchBounds bounds,
                                  bool raise) {
    Window w = search_bounds(hay.size(), bounds);
    // The bounds may cross (start after end), so the difference is taken only when it cannot wrap.
    const std::uint64_t span = w.end > w.start ? w.end - w.start : 0;
    if (auto c = charges.charge_work(sat_add(span, sub.size())); !c) return fail(std::move(c.error()));
    std::int64_t result = -1;
    // Crossed bounds find nothing, not even an empty sub, whereas a zero-width window still lets
    // an empty sub be searched for.
    if (w.end >= w.start && w.end - w.start >= sub.size()) {
        // Only the end is cut off; the start is passed as the search position, so the offset found
        // counts from the beginning of hay and needs no correction.
        std::size_t at = find_bytes(hay.substr(0, w.end), sub, w.start);
        if (at != kNotFound) result = std::int64_t(at);
    }
    if (result < 0 && raise) return fail(PyError::value_error("subsection not found"));
    return result;
}

PyResult<std::int64_t> bytes_count(Charges& charges, std::string_view hay, std::string_view sub, SearchBounds bounds) {
    Window w = search_bounds(hay.size(), bounds);
    // An empty sub matches before each byte of the window and at its end: three bytes count 4, a
    // zero-width window counts 1, crossed bounds count 0.
    if (sub.empty()) return w.start <= w.end ? std::int64_t(w.end - w.start + 1) : 0;
    if (w.start >= w.end) return 0;
    // One unit per position tried: the positions skipped by a match are not tried.
    std::string_view window = hay.substr(w.start, w.end - w.start);
    std::uint64_t count = 0, tried = 0;
    ByteFinder finder(window, sub);
    for (std::size_t pos = 0; pos + sub.size() <= window.size();) {
        std::size_t at = finder.next(pos);
        const std::size_t last = window.size() - sub.size();
        // Adds the start positions from pos up to the match, or up to the last possible one when
        // nothing is found. With a 5-byte window, a 2-byte sub and pos 2, last is 3, so a miss
        // adds 4 - 2 = 2.
        tried += (at == kNotFound ? last + 1 : at + 1) - pos;
        if (at == kNotFound) break;
        ++count;
        // Resumes after the match, so matches do not overlap: "aaa" holds "aa" once.
        pos = at + sub.size();
    }
    // The charge comes after the scan because the number of positions tried is known only then.
    if (auto c = charges.charge_work(tried); !c) return fail(std::move(c.error()));
    return std::int64_t(count);
}

PyResult<bool> bytes_affix_match(Charges& charges, std::string_view hay, std::span<const Affix> candidates,
                                 SearchBounds bounds, bool at_end) {
    Window w = search_bounds(hay.size(), bounds);
    // With crossed bounds no candidate can match, not even an empty one, but the loop still runs
    // so that wrong types are reported and the work is charged.
    const bool ok = w.start <= w.end;
    std::string_view window = ok ? hay.substr(w.start, w.end - w.start) : std::string_view();
    for (const Affix& a : candidates) {
        if (a.wrong_type)
            return fail(PyError::type_error(fmt::format("a bytes-like object is required, not '{}'", *a.wrong_type)));
        if (auto c = charges.charge_work(a.text.size()); !c) return fail(std::move(c.error()));
        // The first match ends the loop, so a wrong type later in the list goes unreported.
        if (ok && (at_end ? window.ends_with(a.text) : window.starts_with(a.text))) return true;
    }
    return false;
}

PyError bytes_join_item_error(std::uint64_t index, std::string_view type_name) {
    return PyError::type_error(fmt::format("sequence item {}: expected a bytes-like object, {} found", index, type_name));
}

PyResult<std::array<std::string_view, 3>> bytes_partition(Charges& charges, std::string_view bytes, std::string_view sep,
                                                          bool from_right) {
    // Tested before the charge, so this error costs no work.
    if (sep.empty()) return fail(PyError::value_error("empty separator"));
    if (auto c = charges.charge_work(bytes.size()); !c) return fail(std::move(c.error()));
    return str_partition(bytes, sep, from_right);
}

PyResult<std::string> bytes_center(Charges& charges, std::string_view bytes, std::int64_t width, std::string_view fill) {
    if (fill.size() != 1) return fail(PyError::type_error("center() argument 2 must be a byte string of length 1"));
    // Widths below 1 become 0 before the conversion; a negative width would otherwise turn into a
    // huge unsigned one.
    const std::uint64_t w = width < 1 ? 0 : std::uint64_t(width);
    const std::uint64_t pad = w > bytes.size() ? w - bytes.size() : 0;
    const std::uint64_t total = pad + bytes.size();
    if (auto c = charges.charge_memory(total); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_work(total); !c) return fail(std::move(c.error()));
    // An odd pad puts its extra byte on the left only when the width is odd too. Two bytes in
    // width 5 have pad 3 and left 1 + 1 = 2; one byte in width 4 also has pad 3, but left is 1 and
    // the right side gets 2.
    const std::uint64_t left = pad / 2 + (pad & w & 1);
    std::string out;
    out.reserve(total);
    out.append(left, fill[0]).append(bytes).append(pad - left, fill[0]);
    return out;
}

PyResult<std::string_view> bytes_strip(Charges& charges, std::string_view bytes, std::optional<std::string_view> chars,
                                       StripSide side) {
    if (auto c = charges.charge_work(bytes.size()); !c) return fail(std::move(c.error()));
    // One flag per byte value, so each test costs the same however long chars is. An empty chars
    // sets no flag and strips nothing, unlike an absent one, which selects whitespace.
    std::bitset<256> set;
    if (chars) {
        for (unsigned char c : *chars) set.set(c);
    } else {
        for (unsigned char c : std::string_view("\t\n\v\f\r ")) set.set(c);
    }
    std::size_t b = 0, e = bytes.size();
    if (side != StripSide::Right)
        while (b < e && set.test(static_cast<unsigned char>(bytes[b]))) ++b;
    // The right end stops at b, so content made up wholly of stripped bytes gives an empty view
    // rather than a negative length.
    if (side != StripSide::Left)
        while (e > b && set.test(static_cast<unsigned char>(bytes[e - 1]))) --e;
    return bytes.substr(b, e - b);
}

PyResult<std::vector<std::string_view>> bytes_split(Charges& charges, std::string_view bytes,
                                                    std::optional<std::string_view> sep, std::int64_t maxsplit) {
    if (sep && sep->empty()) return fail(PyError::value_error("empty separator"));
    if (auto c = charges.charge_work(bytes.size()); !c) return fail(std::move(c.error()));
    // A negative maxsplit means no limit, expressed as the largest 64-bit value.
    const std::uint64_t limit = maxsplit < 0 ? ~std::uint64_t(0) : std::uint64_t(maxsplit);
    std::vector<std::string_view> parts;
    auto part = [&](std::string_view v) -> PyStatus {
        // Charged before the view is stored; on a refusal the caller below returns the error and
        // the parts made so far are dropped.
        if (auto c = charges.charge_memory(sat_add(v.size(), 16)); !c) return c;
        parts.push_back(v);
        return {};
    };
    std::size_t p = 0;
    if (!sep) {
        // Runs of whitespace separate as one and produce no empty parts, so empty or all-blank
        // input gives an empty list.
        for (std::uint64_t made = 0;;) {
            while (p < bytes.size() && is_ascii_space(static_cast<unsigned char>(bytes[p]))) ++p;
            if (p >= bytes.size()) break;
            // Once the limit is used up the rest becomes one part, without its leading whitespace
            // but with its trailing whitespace: " a b  c " with maxsplit 1 gives "a" and "b  c ".
            if (made == limit) {
                if (auto c = part(bytes.substr(p)); !c) return fail(std::move(c.error()));
                break;
            }
            std::size_t e = p;
            while (e < bytes.size() && !is_ascii_space(static_cast<unsigned char>(bytes[e]))) ++e;
            if (auto c = part(bytes.substr(p, e - p)); !c) return fail(std::move(c.error()));
            ++made;
            p = e;
        }
        return parts;
    }
    // The separators are found a batch at a time.
    ByteFinder finder(bytes, *sep);
    std::size_t found[ByteFinder::kBatch];
    for (std::uint64_t cuts = 0; cuts < limit;) {
        // Never asks for more separators than the limit still allows, so cuts cannot pass it.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(ByteFinder::kBatch, limit - cuts));
        const std::size_t got = finder.find(p, found, want);
        for (std::size_t k = 0; k < got; ++k) {
            if (auto c = part(bytes.substr(p, found[k] - p)); !c) return fail(std::move(c.error()));
            p = found[k] + sep->size();
        }
        cuts += got;
        // Fewer than asked for means no separator remains.
        if (got < want) break;
    }
    // The tail is added even when empty, so n cuts give n + 1 parts: "a," split at "," gives "a"
    // and "", and empty input gives one empty part.
    if (auto c = part(bytes.substr(p)); !c) return fail(std::move(c.error()));
    return parts;
}

PyResult<std::vector<std::string_view>> bytes_splitlines(Charges& charges, std::string_view bytes, bool keepends) {
    if (auto c = charges.charge_work(bytes.size()); !c) return fail(std::move(c.error()));
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t p = 0; p < bytes.size();) {
        const char c = bytes[p];
        if (c != '\n' && c != '\r') {
            ++p;
            continue;
        }
        const std::size_t end = p;
        // A carriage return followed by a line feed is a single line end, so "a\r\nb" has two
        // lines, not three.
        p += (c == '\r' && p + 1 < bytes.size() && bytes[p + 1] == '\n') ? 2 : 1;
        std::string_view line = bytes.substr(start, (keepends ? p : end) - start);
        if (auto m = charges.charge_memory(sat_add(line.size(), 16)); !m) return fail(std::move(m.error()));
        lines.push_back(line);
        start = p;
    }
    // Only an unterminated last line is added here; a line end that closes the content starts no
    // further empty line.
    if (start < bytes.size()) {
        if (auto m = charges.charge_memory(sat_add(bytes.size() - start, 16)); !m) return fail(std::move(m.error()));
        lines.push_back(bytes.substr(start));
    }
    return lines;
}

PyResult<std::string> bytes_case(Charges& charges, std::string_view bytes, bool upper) {
    if (auto c = charges.charge_memory(bytes.size()); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_work(bytes.size()); !c) return fail(std::move(c.error()));
    std::string out(bytes);
    for (char& c : out) {
        // Only ASCII letters change; bytes from 0x80 up fall outside both ranges whether char is
        // signed or not.
        if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return out;
}

PyResult<std::string> bytes_replace(Charges& charges, std::string_view bytes, std::string_view old,
                                    std::string_view with, std::int64_t count) {
    if (auto c = charges.charge_work(bytes.size()); !c) return fail(std::move(c.error()));
    const std::uint64_t limit = count < 0 ? ~std::uint64_t(0) : std::uint64_t(count);
    // Matches are counted first so that the exact result size can be checked and charged before
    // anything is built. An empty old matches before each byte and at the end, hence size + 1.
    const std::uint64_t matches =
        old.empty() ? std::min<std::uint64_t>(limit, sat_add(bytes.size(), 1)) : count_bytes(bytes, old, limit);
    // Counted matches do not overlap, so their bytes never exceed the content and the subtraction
    // cannot wrap. Replacing "X" by "--" in "aXbX" gives 4 - 2 = 2 kept bytes plus 4 added, 6 in
    // all.
    std::uint64_t size = bytes.size() - matches * old.size(), added;
    if (__builtin_mul_overflow(matches, std::uint64_t(with.size()), &added) || __builtin_add_overflow(size, added, &size))
        return fail_resource("replaced bytes are too large");
    if (auto c = charges.charge_memory(size); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_work(size); !c) return fail(std::move(c.error()));
    std::string out;
    out.reserve(size);
    std::size_t p = 0;
    ByteFinder finder(bytes, old);
    for (std::uint64_t k = 0; k < matches; ++k) {
        if (old.empty()) {
            out.append(with);
            // Each empty match emits the replacement and then one byte; the match at the end has
            // no byte left. "ab" with "-" gives "-a-b-", and with count 1 "-ab".
            if (p < bytes.size()) out.push_back(bytes[p++]);
            continue;
        }
        // Not tested for kNotFound, since the loop runs only as often as matches were counted
        // above.
        std::size_t at = finder.next(p);
        out.append(bytes.substr(p, at - p)).append(with);
        p = at + old.size();
    }
    out.append(bytes.substr(p));
    return out;
}

}  // namespace tw::py
