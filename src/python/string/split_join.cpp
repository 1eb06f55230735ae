/*
 * Splits text into pieces, joins items and replaces substrings, working on UTF-8 bytes. The split
 * functions pick a checked or unchecked template by whether a PieceRoom is given, then push views
 * into the source text, which must outlive them. Joiner collects items through add and settles the
 * remaining cost in finish. Replacement counts its matches first, so the result can be charged and
 * sized before it is built, and then finds them a second time while copying.
 */
#include "python/string/split_join.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/sat.h"

namespace tw::py {

namespace {

// Positions of whitespace runs: skips whitespace forward (backward) from p.
constexpr bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Byte classes of the whitespace scans: 0 an ASCII non-space, 1 an ASCII space, 2 a byte of a
// multi-byte code point (decoded to be classed).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    // Bytes from 0x80 up get class 2 whatever they encode, because one byte of a sequence cannot
    // tell whether the code point is whitespace.
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c >= 0x80 ? 2 : ascii_space(static_cast<unsigned char>(c)) ? 1 : 0;
    return t;
}();

// Returns the offset of the first byte at or after p that does not belong to whitespace, or the
// text's size. p must lie on a code-point boundary, since a class 2 byte is decoded from there.
[[gnu::always_inline]] inline std::size_t skip_space(std::string_view s, std::size_t p) {
    const unsigned char* const b = reinterpret_cast<const unsigned char*>(s.data());
    while (p < s.size()) {
        const std::uint8_t cls = kByteClass[b[p]];
        if (cls == 0) break;
        if (cls == 1) {
            ++p;
            continue;
        }
        // Decoding moves q, not p, so a code point that is not whitespace leaves p at its first
        // byte.
        std::size_t q = p;
        if (!is_str_whitespace(utf8_next(s, q))) break;
        p = q;
    }
    return p;
}
// Returns the end of the word at p: the offset of the next whitespace, or the text's size. Blocks
// of ASCII are skipped quickly, and the scan drops to single bytes or a decode only where it has
// to.
[[gnu::always_inline]] inline std::size_t skip_word(std::string_view s, std::size_t p) {
    const unsigned char* const b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (;;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time up to the first ASCII space or byte past ASCII.
        const __m128i nine = _mm_set1_epi8(9), four = _mm_set1_epi8(4), blank = _mm_set1_epi8(' ');
        // The bound keeps the 16-byte load inside the text; a shorter tail is left to the byte
        // loop below.
        while (p + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
            const __m128i t = _mm_sub_epi8(v, nine);  // 0x09..0x0D become 0..4
            // The subtraction wraps, so bytes below 9 become large and min(t, 4) == t holds only
            // for 0x09..0x0D. A line feed becomes 1 and matches; 'A' (0x41) becomes 0x38 and does
            // not. The blank needs its own comparison.
            const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(t, four), t), _mm_cmpeq_epi8(v, blank));
            // The mask of v itself collects the top bits, which are set exactly in bytes past
            // ASCII. The lowest set bit of stops is then the first byte to look at.
            const auto stops = unsigned(_mm_movemask_epi8(space) | _mm_movemask_epi8(v));
            if (stops) {
                p += std::size_t(std::countr_zero(stops));
                break;
            }
            p += 16;
        }
#endif
        while (p < n && kByteClass[b[p]] == 0) ++p;
        // Stops at the end or at an ASCII space. What is left starts a multi-byte code point:
        // whitespace ends the word, anything else is stepped over and the block scan resumes
        // behind it.
        if (p == n || b[p] < 0x80) return p;
        std::size_t q = p;
        if (is_str_whitespace(utf8_next(s, q))) return p;
        p = q;
    }
}
// Returns the offset just past the last code point before p that is not whitespace, or 0 when
// there is none.
std::size_t skip_space_back(std::string_view s, std::size_t p) {
    while (p > 0) {
        std::size_t q = p;
        if (!is_str_whitespace(utf8_prev(s, q))) break;
        p = q;
    }
    return p;
}
// The counterpart for words: given the end of a word, returns the offset where it starts.
std::size_t skip_word_back(std::string_view s, std::size_t p) {
    while (p > 0) {
        std::size_t q = p;
        if (is_str_whitespace(utf8_prev(s, q))) break;
        p = q;
    }
    return p;
}

// A negative maxsplit becomes the largest 64-bit value, which in practice means no limit, so the
// loops need no separate case.
std::uint64_t limit_of(std::int64_t maxsplit) { return maxsplit < 0 ? ~std::uint64_t(0) : std::uint64_t(maxsplit); }

// Splits from the left. When push returns false, the pieces so far are returned as an ordinary
// result, not as an error.
template <bool Checked>
PyResult<StrPieces> split_forward(std::string_view text, std::optional<std::string_view> sep, std::int64_t maxsplit,
                                  PieceRoom* room) {
    const std::uint64_t limit = limit_of(maxsplit);
    StrPieces out;
    out.room = room;
    // Room for the pieces of a short text at once (at most one per two bytes, and one more).
    out.views.reserve(std::min<std::size_t>(text.size() / 2 + 1, 16));
    if (sep) {
        if (sep->empty()) return fail(PyError::value_error("empty separator"));
        std::size_t p = 0;
        ByteFinder finder(text, *sep);
        for (std::uint64_t cuts = 0; cuts < limit; ++cuts) {
            std::size_t at = finder.next(p);
            if (at == kNotFound) break;
            if (!out.template push<Checked>(text.substr(p, at - p))) return out;
            p = at + sep->size();
        }
        // The remainder is pushed even when empty, so with "," the text "a," gives "a" and "", and
        // an empty text gives one empty piece.
        if (!out.template push<Checked>(text.substr(p))) return out;
        return out;
    }
    // Skipping whitespace before the first word and after each one means no empty pieces arise,
    // and a blank text gives none at all.
    std::size_t p = skip_space(text, 0);
    for (std::uint64_t runs = 0; p < text.size(); ++runs) {
        // The remainder keeps its inner and trailing whitespace: " a b  c " with maxsplit 1 gives
        // "a" and "b  c ".
        if (runs == limit) {
            // The rest of the string, as it is.
            if (!out.template push<Checked>(text.substr(p))) return out;
            break;
        }
        std::size_t e = skip_word(text, p);
        if (!out.template push<Checked>(text.substr(p, e - p))) return out;
        p = skip_space(text, e);
    }
    return out;
}

// Splits from the right, so that a limit is spent on the last separators. Pieces found last to
// first are reversed before the return.
template <bool Checked>
PyResult<StrPieces> split_backward(std::string_view text, std::optional<std::string_view> sep, std::int64_t maxsplit,
                                   PieceRoom* room) {
    const std::uint64_t limit = limit_of(maxsplit);
    StrPieces out;
    out.room = room;
    if (sep) {
        if (sep->empty()) return fail(PyError::value_error("empty separator"));
        std::size_t e = text.size();
        for (std::uint64_t cuts = 0; cuts < limit; ++cuts) {
            std::size_t at = rfind_bytes(text, *sep, e);
            if (at == kNotFound) break;
            // The piece lies between the match and the previous cut at e. For "a,b,c" with one
            // cut, at is 3 and e is 5, so the piece is "c" and "a,b" remains.
            if (!out.template push<Checked>(text.substr(at + sep->size(), e - at - sep->size()))) return out;
            e = at;
        }
        if (!out.template push<Checked>(text.substr(0, e))) return out;
        std::reverse(out.views.begin(), out.views.end());
        return out;
    }
    std::size_t e = skip_space_back(text, text.size());
    if (e == 0) return out;
    if (maxsplit < 0) {
        // Without a limit the direction of the cuts does not matter, so the words are taken front
        // to back and need no reversal.
        for (std::size_t p = skip_space(text, 0); p < e;) {
            std::size_t q = skip_word(text, p);
            if (!out.template push<Checked>(text.substr(p, q - p))) return out;
            p = skip_space(text, q);
        }
        return out;
    }
    for (std::uint64_t cuts = 0; cuts < limit && e > 0; ++cuts) {
        std::size_t b = skip_word_back(text, e);
        if (!out.template push<Checked>(text.substr(b, e - b))) return out;
        e = skip_space_back(text, b);
    }
    // What the limit left over is one piece that keeps its leading whitespace: "  a b c" with
    // maxsplit 1 gives "  a b" and "c". When the words ran out first, e is 0 and nothing is added.
    if (e > 0 && !out.template push<Checked>(text.substr(0, e))) return out;
    std::reverse(out.views.begin(), out.views.end());
    return out;
}

// Cuts after each line boundary, with start at the beginning of the current line and at on the
// boundary character.
template <bool Checked>
StrPieces split_lines(std::string_view text, bool keepends, PieceRoom* room) {
    StrPieces lines;
    lines.room = room;
    std::size_t start = 0;
    for (std::size_t p = 0; p < text.size();) {
        const std::size_t at = p;
        char32_t c = utf8_next(text, p);
        const bool boundary = (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!boundary) continue;
        // Takes "\r\n" as one boundary; otherwise the "\n" would add an empty line.
        if (c == '\r' && p < text.size() && text[p] == '\n') ++p;
        // With keepends the line runs to p, past the boundary, else to at. "a\r\nb" has at 1 and p
        // 3, giving "a\r\n" or "a".
        if (!lines.template push<Checked>(text.substr(start, (keepends ? p : at) - start))) return lines;
        start = p;
    }
    // Text after the last boundary is a line only if there is some, so "a\n" gives one line and an
    // empty text none.
    if (start < text.size()) lines.template push<Checked>(text.substr(start));
    return lines;
}

}  // namespace

PyResult<StrPieces> str_split(std::string_view text, std::optional<std::string_view> sep, std::int64_t maxsplit,
                              PieceRoom* room) {
    // Choosing the instantiation once here keeps the test for a room out of the loops. No work is
    // charged in this function.
    return room ? split_forward<true>(text, sep, maxsplit, room) : split_forward<false>(text, sep, maxsplit, nullptr);
}

PyResult<StrPieces> str_rsplit(std::string_view text, std::optional<std::string_view> sep, std::int64_t maxsplit,
                               PieceRoom* room) {
    return room ? split_backward<true>(text, sep, maxsplit, room) : split_backward<false>(text, sep, maxsplit, nullptr);
}

PyResult<StrPieces> str_splitlines(Charges& charges, std::string_view text, bool keepends, PieceRoom* room) {
    if (auto c = charges.charge_work(text.size()); !c) return fail(std::move(c.error()));
    return room ? split_lines<true>(text, keepends, room) : split_lines<false>(text, keepends, nullptr);
}

// Charges before it appends, so a refused item is not written to out_. total_ already includes
// that item by then, so a failed add must end the join.
PyStatus Joiner::add(Charges& charges, std::string_view item) {
    if (auto c = charges.charge_work(1); !c) return c;
    if (__builtin_add_overflow(total_, std::uint64_t(item.size()), &total_)) return fail_resource(too_large_);
    if (auto c = charges.charge_memory(sat_add(item.size(), 32)); !c) return c;
    if (auto c = charge_growth(charges, item); !c) return c;
    if (count_++) out_.append(sep_);
    out_.append(item);
    return {};
}

// Moves the text out, so it is to be called once, after the last add. The size is the items plus
// one separator fewer than items: three items of 4 bytes with ", " make 2 * 2 + 12 = 16.
PyResult<std::string> Joiner::finish(Charges& charges) {
    std::uint64_t size;
    if (__builtin_mul_overflow(std::uint64_t(sep_.size()), count_ > 1 ? count_ - 1 : 0, &size) ||
        __builtin_add_overflow(size, total_, &size))
        return fail_resource(too_large_);
    // A result charged whole as it was written is not charged again.
    if (charged_ == size && charged_ != 0) return std::move(out_);
    // Only the part not yet charged is paid for. charged_ must not exceed size, or the unsigned
    // difference would wrap.
    if (auto c = charges.charge_memory(size - charged_); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_work(size - charged_); !c) return fail(std::move(c.error()));
    return std::move(out_);
}

PyResult<std::string> str_replace(Charges& charges, std::string_view text, std::string_view old,
                                  std::string_view with, std::int64_t count) {
    const std::uint64_t limit = limit_of(count);
    // The matches are counted first and found again as the result is built, so that nothing
    // grows with them before the result is charged (an empty `old` matches before every code
    // point and at the end). The count's scan is paid for first, out of the result's work.
    const std::uint64_t scan = text.size() / 16;
    if (scan)
        if (auto c = charges.charge_work(scan); !c) return fail(std::move(c.error()));
    // The limit caps both counts. For an empty `old`, "ab" has three places: before each letter
    // and at the end.
    const std::uint64_t matches =
        old.empty() ? std::min(limit, sat_add(count_code_points(text), 1)) : count_bytes(text, old, limit);
    // Growth is 0 when the replacement is not longer, so size is then the source length, an upper
    // bound of the result.
    const std::uint64_t growth = with.size() > old.size() ? with.size() - old.size() : 0;
    std::uint64_t size;
    if (__builtin_add_overflow(std::uint64_t(text.size()), sat_mul(growth, matches), &size))
        return fail_resource("replacement string is too large");
    if (auto c = charges.charge_memory(size); !c) return fail(std::move(c.error()));
    // size is at least the text's length and scan a sixteenth of it, so the difference cannot
    // wrap.
    if (auto c = charges.charge_work(size - scan); !c) return fail(std::move(c.error()));
    std::string out;
    // The exact length: in "aXbX", replacing "X" by "yz" gives 4 - 2 + 4 = 6. Matches do not
    // overlap, so the subtraction stays at or above 0.
    const std::size_t total = text.size() - matches * old.size() + matches * with.size();
    std::size_t p = 0;
    if (!old.empty()) {
        // The pieces are copied into the result sized once.
        out.resize_and_overwrite(total, [&](char* d, std::size_t) {
            char* o = d;
            char* const end = d + total;
            const char* const text_end = text.data() + text.size();
            // A piece of 16 bytes or fewer is copied as 16 when both sides have room for it (what
            // passes its end is written over next), else a byte at a time.
            const auto copy = [&](const char* from, std::size_t n, const char* from_end) {
                if (n > 16) {
                    std::memcpy(o, from, n);
                } else if (from_end - from >= 16 && end - o >= 16) {
                    std::memcpy(o, from, 16);
                } else {
                    for (std::size_t b = 0; b < n; ++b) o[b] = from[b];
                }
                o += n;
            };
            ByteFinder finder(text, old);
            std::size_t at[ByteFinder::kBatch];
            for (std::uint64_t k = 0; k < matches;) {
                // Asking for no more than matches - k holds the second search to the counted
                // number, which total was computed from. p is past the last match, as in the first
                // count.
                const std::size_t got = finder.find(p, at, std::size_t(std::min<std::uint64_t>(ByteFinder::kBatch, matches - k)));
                for (std::size_t j = 0; j < got; ++j) {
                    copy(text.data() + p, at[j] - p, text_end);
                    copy(with.data(), with.size(), with.data() + with.size());
                    p = at[j] + old.size();
                }
                k += got;
                if (got == 0) break;
            }
            // The tail behind the last match, or the whole text when there was none.
            if (p < text.size()) std::memcpy(o, text.data() + p, text.size() - p);
            return total;
        });
        return out;
    }
    out.reserve(total);
    if (old.empty()) {
        // Puts the replacement before each code point and, if the limit allows, at the end: "ab"
        // with "-" becomes "-a-b-". Stepping with utf8_next keeps it from landing inside a
        // multi-byte sequence.
        for (std::uint64_t k = 0; k < matches; ++k) {
            out.append(with);
            if (p == text.size()) break;
            std::size_t q = p;
            utf8_next(text, q);
            out.append(text.substr(p, q - p));
            p = q;
        }
    } else {
        for (std::uint64_t k = 0; k < matches; ++k) {
            const std::size_t m = find_bytes(text, old, p);
            out.append(text.substr(p, m - p)).append(with);
            p = m + old.size();
        }
    }
    // Adds what the limit left untouched: "ab" with "-" and a count of 1 gives "-ab".
    out.append(text.substr(p));
    return out;
}

}  // namespace tw::py
