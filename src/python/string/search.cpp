/*
 * Searches and trims UTF-8 text for the str methods. The find, count and affix functions turn
 * their bounds into a code-point window, map it to bytes with window_bytes and match bytes inside
 * it; only the find result has to be turned back into a code-point index. Functions that take
 * Charges pay before they scan, so a refused charge returns before that work. Strip, partition and
 * affix removal hand back views into the caller's text, which must therefore outlive the results.
 */
#include "python/string/search.h"

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

#include "base/sat.h"

namespace tw::py {

namespace {

// The byte range of a code-point window.
std::pair<std::size_t, std::size_t> window_bytes(StrText text, Window w) {
    std::size_t b0 = text.byte_offset(w.start);
    // In ASCII text the code-point index is already the byte offset. Otherwise the end is located
    // by walking on from b0 over the remaining code points, so the part before the window is not
    // walked twice.
    std::size_t b1 = text.ascii() ? w.end : b0 + StrText{text.bytes.substr(b0), text.chars - w.start}.byte_offset(w.end - w.start);
    return {b0, b1};
}

}  // namespace

PyResult<std::int64_t> str_find(Charges& charges, StrText text, std::string_view sub, SearchBounds bounds,
                                FindMode mode) {
    if (auto c = charges.charge_work(sat_add(text.bytes.size(), sub.size()) / 16 + 1); !c) return fail(std::move(c.error()));
    const bool backward = mode == FindMode::RFind || mode == FindMode::RIndex;
    const bool raise = mode == FindMode::Index || mode == FindMode::RIndex;
    Window w = search_bounds(text.chars, bounds);
    std::int64_t result = -1;
    if (w.exists) {
        if (sub.empty()) {
            // An empty sub matches at the window's edge, so the forward search gives its start and
            // the backward one its end: over the whole of "abc", 0 and 3. A window that does not
            // exist leaves -1.
            result = std::int64_t(backward ? w.end : w.start);
        } else {
            auto [b0, b1] = window_bytes(text, w);
            std::string_view hay = text.bytes.substr(b0, b1 - b0);
            std::size_t at = backward ? rfind_bytes(hay, sub, hay.size()) : find_bytes(hay, sub);
            // The match offset is in bytes from the window's start, so the code points before it
            // are counted and added to w.start. In "héllo", "l" is found at byte 3, after two code
            // points, which gives 2.
            if (at != kNotFound)
                result = std::int64_t(w.start + (text.ascii() ? at : count_code_points(hay.substr(0, at))));
        }
    }
    if (result < 0 && raise) return fail(PyError::value_error("substring not found"));
    return result;
}

PyResult<std::int64_t> str_count(Charges& charges, StrText text, std::string_view sub, SearchBounds bounds) {
    if (auto c = charges.charge_work(sat_add(text.bytes.size(), sub.size()) / 16 + 1); !c) return fail(std::move(c.error()));
    Window w = search_bounds(text.chars, bounds);
    // Counts the gaps around the window's code points, both ends included: all of "abc" gives 3 -
    // 0 + 1 = 4.
    if (sub.empty()) return w.end >= w.start ? std::int64_t(w.end - w.start + 1) : 0;
    if (!w.exists) return 0;
    auto [b0, b1] = window_bytes(text, w);
    const std::string_view hay = text.bytes.substr(b0, b1 - b0);
    // A whole UTF-8 text of one byte is an ASCII character, and that byte never occurs inside a
    // longer sequence, so counting bytes counts characters.
    if (sub.size() == 1) return std::int64_t(std::count(hay.begin(), hay.end(), sub[0]));
    // One unit per match, charged every 256 matches.
    std::int64_t n = 0;
    std::uint64_t pending = 0;
    ByteFinder finder(hay, sub);
    std::size_t at[ByteFinder::kBatch];
    for (std::size_t p = 0;;) {
        // The batch is capped at what is left of the 256, so pending can reach 256 but not pass
        // it, and the equality test below is enough.
        const std::size_t want = std::min<std::size_t>(ByteFinder::kBatch, 256 - pending);
        const std::size_t got = finder.find(p, at, want);
        n += std::int64_t(got), pending += got;
        if (pending == 256) {
            if (auto c = charges.charge_work(pending); !c) return fail(std::move(c.error()));
            pending = 0;
        }
        // A short batch means no further match exists. Past this line got equals want, which is at
        // least 1, so at[got - 1] is valid.
        if (got < want) break;
        // Resuming after the last match keeps the matches from overlapping: "aa" in "aaaa" counts
        // 2, at 0 and 2.
        p = at[got - 1] + sub.size();
    }
    if (auto c = charges.charge_work(pending); !c) return fail(std::move(c.error()));
    return n;
}

PyResult<bool> str_affix_match(Charges& charges, StrText text, std::span<const Affix> candidates,
                               SearchBounds bounds, bool at_end, std::string_view method) {
    const std::uint64_t len = text.bytes.size();
    if (auto c = charges.charge_work(len / 16 + 1); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_memory(sat_mul(4, len)); !c) return fail(std::move(c.error()));
    Window w = search_bounds(text.chars, bounds);
    std::string_view window;
    if (w.exists) {
        auto [b0, b1] = window_bytes(text, w);
        window = text.bytes.substr(b0, b1 - b0);
    }
    // Order matters: a match returns true before a later candidate of the wrong type is looked at,
    // while a wrong type met first raises.
    for (const Affix& a : candidates) {
        if (a.wrong_type)
            return fail(PyError::type_error(fmt::format("tuple for {} must only contain str, not {}", method, *a.wrong_type)));
        if (auto c = charges.charge_work(a.text.size()); !c) return fail(std::move(c.error()));
        // Skips instead of returning false, so that a wrong type further on still raises even when
        // the window does not exist.
        if (!w.exists) continue;
        // Both are whole UTF-8 texts, so a byte prefix (suffix) is a code-point prefix (suffix).
        if (at_end ? window.ends_with(a.text) : window.starts_with(a.text)) return true;
    }
    return false;
}

PyResult<std::string_view> str_strip(Charges& charges, std::string_view text,
                                     std::optional<std::string_view> chars, StripSide side) {
    const std::uint64_t len = text.size();
    const std::uint64_t width = std::max<std::uint64_t>(chars ? chars->size() : 0, 1);
    std::uint64_t product;
    // The cost grows with text length times the byte length of chars, at least 1. A product that
    // overflows is replaced by 2^60 units instead of wrapping to a small charge.
    const std::uint64_t work = __builtin_mul_overflow(len, width, &product) ? (std::uint64_t(1) << 60) : product / 16 + 1;
    if (auto c = charges.charge_work(work); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_memory(len); !c) return fail(std::move(c.error()));
    if (chars && chars->empty()) return text;

    // Membership: a byte table for ASCII members, a sorted list for the others.
    std::bitset<128> ascii;
    std::u32string others;
    if (chars) {
        for (std::size_t p = 0; p < chars->size();) {
            char32_t c = utf8_next(*chars, p);
            if (c < 128) ascii.set(c);
            else others.push_back(c);
        }
        // The binary search in strip_it needs this order; repeated members do no harm.
        std::sort(others.begin(), others.end());
    }
    auto strip_it = [&](char32_t c) {
        if (!chars) return is_str_whitespace(c);
        if (c < 128) return ascii.test(c);
        return std::binary_search(others.begin(), others.end(), c);
    };
    // b and e are byte offsets that move by whole code points. Each loop decodes with a trial
    // offset p and takes it over only if the code point is to be stripped.
    std::size_t b = 0, e = text.size();
    if (side != StripSide::Right) {
        while (b < e) {
            std::size_t p = b;
            if (!strip_it(utf8_next(text, p))) break;
            b = p;
        }
    }
    if (side != StripSide::Left) {
        // Stopping at b keeps the two passes from crossing: when the left pass took everything,
        // the result is empty.
        while (e > b) {
            std::size_t p = e;
            if (!strip_it(utf8_prev(text, p))) break;
            e = p;
        }
    }
    return text.substr(b, e - b);
}

PyResult<std::array<std::string_view, 3>> str_partition(std::string_view text, std::string_view sep,
                                                        bool from_right) {
    if (sep.empty()) return fail(PyError::value_error("empty separator"));
    // From the right, "a.b.c" with "." is cut at byte 3 into "a.b", "." and "c"; from the left at
    // byte 1 into "a", "." and "b.c".
    std::size_t at = from_right ? rfind_bytes(text, sep, text.size()) : find_bytes(text, sep);
    if (at == kNotFound) {
        if (from_right) return std::array<std::string_view, 3>{text.substr(0, 0), text.substr(0, 0), text};
        return std::array<std::string_view, 3>{text, text.substr(text.size()), text.substr(text.size())};
    }
    return std::array<std::string_view, 3>{text.substr(0, at), text.substr(at, sep.size()), text.substr(at + sep.size())};
}

std::optional<std::string_view> str_remove_affix(std::string_view text, std::string_view affix, bool suffix) {
    // An empty affix would match but remove nothing, so it is reported like an absent one.
    if (affix.empty()) return std::nullopt;
    if (suffix) {
        if (text.ends_with(affix)) return text.substr(0, text.size() - affix.size());
    } else if (text.starts_with(affix)) {
        return text.substr(affix.size());
    }
    return std::nullopt;
}

}  // namespace tw::py
