#include "python/string/text.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace tw::py {

std::uint64_t count_code_points(std::string_view s) { return utf8_code_points(s); }

std::u32string decode_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t p = 0; p < s.size();) out.push_back(utf8_next(s, p));
    return out;
}

void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
        return;
    }
    utf8_append(out, c);
}

std::size_t StrText::byte_offset(std::uint64_t index) const {
    if (ascii()) return index;
    if (index >= chars) return bytes.size();
    if (index <= chars / 2) {
        std::size_t p = 0;
        for (std::uint64_t k = 0; k < index; ++k) {
            ++p;
            while (p < bytes.size() && utf8_is_continuation(static_cast<unsigned char>(bytes[p]))) ++p;
        }
        return p;
    }
    std::size_t p = bytes.size();
    for (std::uint64_t k = chars; k > index; --k) {
        --p;
        while (p > 0 && utf8_is_continuation(static_cast<unsigned char>(bytes[p]))) --p;
    }
    return p;
}

CodePointIndex::CodePointIndex(StrText text) : text_(text) {
    if (text.ascii()) return;
    checkpoints_.reserve(text.chars / 64 + 1);
    std::uint64_t k = 0;
    for (std::size_t p = 0; p < text.bytes.size(); ++p) {
        if (utf8_is_continuation(static_cast<unsigned char>(text.bytes[p]))) continue;
        if (k % 64 == 0) checkpoints_.push_back(p);
        ++k;
    }
}

std::size_t CodePointIndex::byte_offset(std::uint64_t index) const {
    if (text_.ascii()) return index;
    if (index >= text_.chars) return text_.bytes.size();
    std::size_t p = checkpoints_[index / 64];
    for (std::uint64_t k = index % 64; k > 0; --k) {
        ++p;
        while (utf8_is_continuation(static_cast<unsigned char>(text_.bytes[p]))) ++p;
    }
    return p;
}

char32_t CodePointIndex::at(std::uint64_t index) const {
    std::size_t p = byte_offset(index);
    return utf8_next(text_.bytes, p);
}

bool is_str_whitespace(char32_t c) {
    if (c < 0x80) return is_ascii_str_whitespace((unsigned char)c);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Whether the bytes of `needle` (two bytes or more) between its first and its last are those at
// `at`: short ones compared in place.
inline bool middle_matches(const char* at, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n <= 10) {
        for (std::size_t i = 1; i + 1 < n; ++i)
            if (at[i] != needle[i]) return false;
        return true;
    }
    return std::memcmp(at + 1, needle.data() + 1, n - 2) == 0;
}

// Needles up to this long are found from candidates at their first and last byte.
constexpr std::size_t kCandidateNeedle = 32;

}  // namespace

std::size_t ByteFinder::find(std::size_t from, std::size_t* out, std::size_t cap) {
    const std::size_t n = hay_.size(), m = needle_.size();
    if (from > n || cap == 0) return 0;
    if (m == 0) {
        out[0] = from;
        return 1;
    }
    const char* const h = hay_.data();
    std::size_t found = 0, i = from;
    if (m >= 2 && m <= kCandidateNeedle && !two_way_) {
        // Candidates where the needle's first and last bytes both match, 16 positions at a time
        // where the vector unit allows, each then compared in full. Past a few false ones per 32
        // bytes scanned the two-way search takes over, so the time stays linear in the text.
        const char first = needle_[0], last = needle_[m - 1];
        std::size_t mark = i;  // where the scan was last counted
        const auto failed = [&](std::size_t at) {
            scanned_ += at - mark;
            mark = at;
            return ++misses_ > 8 + scanned_ / 32;
        };
        // A match: the search goes on past it.
        const auto matched = [&](std::size_t at) {
            scanned_ += at - mark;
            mark = at;
            out[found++] = at;
            i = at + m;
            return found == cap;
        };
#if defined(__SSE2__)
        const __m128i firsts = _mm_set1_epi8(first), lasts = _mm_set1_epi8(last);
        while (i + m - 1 + 16 <= n) {
            const std::size_t block = i;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + block));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + block + m - 1));
            auto mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, firsts), _mm_cmpeq_epi8(b, lasts))));
            while (mask) {
                const std::size_t at = block + std::size_t(std::countr_zero(mask));
                if (middle_matches(h + at, needle_)) {
                    if (matched(at)) return found;
                    // Candidates that overlap the match are passed over.
                    const std::size_t past = at + m - block;
                    mask = past >= 16 ? 0 : mask & (~0u << past);
                    continue;
                }
                if (failed(at)) {
                    i = at + 1;
                    goto two_way;
                }
                mask &= mask - 1;
            }
            i = std::max(i, block + 16);
        }
#endif
        while (i + m <= n) {
            if (h[i] == first && h[i + m - 1] == last) {
                if (middle_matches(h + i, needle_)) {
                    if (matched(i)) return found;
                    continue;
                }
                if (failed(i)) {
                    ++i;
                    goto two_way;
                }
            }
            ++i;
        }
        return found;
    two_way:
        two_way_ = true;
    }
    while (found < cap && n - i >= m) {
        const void* hit = m == 1 ? std::memchr(h + i, needle_[0], n - i) : ::memmem(h + i, n - i, needle_.data(), m);
        if (!hit) break;
        const std::size_t at = std::size_t(static_cast<const char*>(hit) - h);
        out[found++] = at;
        i = at + m;
    }
    return found;
}

std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
    return ByteFinder(hay, needle).next(from);
}

namespace {

// The maximal suffix of the needle read through `x` (its m bytes), under the byte order or, with
// `reverse_order`, its reverse: the position just before it (-1 for the whole needle) and its
// period.
template <class Bytes>
std::pair<std::ptrdiff_t, std::ptrdiff_t> maximal_suffix(const Bytes& x, std::ptrdiff_t m, bool reverse_order) {
    std::ptrdiff_t before = -1, j = 0, k = 1, period = 1;
    while (j + k < m) {
        const unsigned char a = x(j + k), b = x(before + k);
        if (a == b) {
            if (k != period) {
                ++k;
            } else {
                j += period;
                k = 1;
            }
        } else if ((a < b) != reverse_order) {
            j += k;
            k = 1;
            period = j - before;
        } else {
            before = j;
            j = before + 1;
            k = period = 1;
        }
    }
    return {before, period};
}

// The two-way search (Crochemore and Perrin): the first position of the needle `x` (m bytes,
// m >= 1) in the text `y` (n bytes), or -1. Constant space, and time linear in m + n, whatever
// the bytes. Both are read through accessors, so the texts may be read backwards.
template <class Needle, class Text>
std::ptrdiff_t two_way_first(const Needle& x, std::ptrdiff_t m, const Text& y, std::ptrdiff_t n) {
    const auto [before1, period1] = maximal_suffix(x, m, false);
    const auto [before2, period2] = maximal_suffix(x, m, true);
    // The critical factorisation: x[0..ell] and x[ell+1..m).
    const std::ptrdiff_t ell = std::max(before1, before2);
    std::ptrdiff_t period = before1 > before2 ? period1 : period2;
    bool periodic = true;
    for (std::ptrdiff_t i = 0; i <= ell && periodic; ++i) periodic = x(i) == x(i + period);
    if (periodic) {
        // The left part recurs with the period: what a shift by it keeps matched is remembered.
        std::ptrdiff_t memory = -1;
        for (std::ptrdiff_t j = 0; j <= n - m;) {
            std::ptrdiff_t i = std::max(ell, memory) + 1;
            while (i < m && x(i) == y(i + j)) ++i;
            if (i < m) {
                j += i - ell;
                memory = -1;
                continue;
            }
            i = ell;
            while (i > memory && x(i) == y(i + j)) --i;
            if (i <= memory) return j;
            j += period;
            memory = m - period - 1;
        }
        return -1;
    }
    period = std::max(ell + 1, m - ell - 1) + 1;
    for (std::ptrdiff_t j = 0; j <= n - m;) {
        std::ptrdiff_t i = ell + 1;
        while (i < m && x(i) == y(i + j)) ++i;
        if (i < m) {
            j += i - ell;
            continue;
        }
        i = ell;
        while (i >= 0 && x(i) == y(i + j)) --i;
        if (i < 0) return j;
        j += period;
    }
    return -1;
}

}  // namespace

std::size_t rfind_bytes(std::string_view hay, std::string_view needle, std::size_t end) {
    if (end > hay.size()) end = hay.size();
    if (needle.size() > end) return kNotFound;
    if (needle.size() == 1) {
        const void* hit = ::memrchr(hay.data(), needle[0], end);
        return hit ? std::size_t(static_cast<const char*>(hit) - hay.data()) : kNotFound;
    }
    // The first match of the reversed needle in the reversed text is the last match here: linear
    // time, where a plain backward scan takes the product of the lengths on texts like "aaa...".
    const auto m = std::ptrdiff_t(needle.size()), n = std::ptrdiff_t(end);
    const auto needle_back = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(needle[std::size_t(m - 1 - i)]); };
    const auto hay_back = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(hay[std::size_t(n - 1 - i)]); };
    const std::ptrdiff_t j = two_way_first(needle_back, m, hay_back, n);
    return j < 0 ? kNotFound : std::size_t(n - j - m);
}

std::uint64_t count_bytes(std::string_view hay, std::string_view needle, std::uint64_t limit) {
    std::uint64_t n = 0;
    ByteFinder finder(hay, needle);
    std::size_t at[ByteFinder::kBatch];
    for (std::size_t p = 0; n < limit;) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(ByteFinder::kBatch, limit - n));
        const std::size_t got = finder.find(p, at, want);
        n += got;
        if (got < want) break;
        p = at[got - 1] + needle.size();
    }
    return n;
}

Window search_bounds(std::uint64_t length, SearchBounds bounds) {
    const auto n = std::int64_t(length);
    std::int64_t start = 0, end = n;
    if (bounds.start) start = *bounds.start >= 0 ? *bounds.start : std::max<std::int64_t>(n + *bounds.start, 0);
    if (bounds.end) end = *bounds.end >= 0 ? std::min(*bounds.end, n) : std::max<std::int64_t>(n + *bounds.end, 0);
    Window w;
    w.start = std::uint64_t(start);
    w.end = std::uint64_t(end);
    w.exists = end >= start && start <= n;
    return w;
}

}  // namespace tw::py
