#include "commands/text/line_order.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw {

namespace {

std::uint64_t load_word(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
}

// The eight bytes of `line` from `at` on as a big-endian number, zero-padded past its end.
std::uint64_t load_key(const char* line, std::uint64_t size, std::uint64_t at) {
    if (size >= at + 8) return load_word(line + at);
    std::uint64_t key = 0;
    for (std::uint64_t i = 0; i < 8; ++i)
        key = (key << 8) | (at + i < size ? static_cast<unsigned char>(line[at + i]) : 0u);
    return key;
}

// load_key(line, size, 0) for the line at `start` of a text of `text_size` bytes: one load
// while eight bytes of the text follow its start.
std::uint64_t head_key(const char* text, std::uint64_t text_size, std::uint64_t start, std::uint64_t size) {
    if (size >= 8) return load_word(text + start);
    if (size == 0) return 0;
    if (start + 8 <= text_size) return load_word(text + start) & (~std::uint64_t{0} << (8 * (8 - size)));
    return load_key(text + start, size, 0);
}

// How many bytes `a` and `b` agree on, of their first `n`.
std::uint64_t common_prefix(const char* a, const char* b, std::uint64_t n) {
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Calls `found(at)` for the place of each `separator` in `text`, in order: sixty-four bytes are
// compared at once and their matches taken from a mask.
template <typename Found>
void for_each_separator(std::string_view text, char separator, Found found) {
    const char* const base = text.data();
    const std::size_t size = text.size();
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(separator);
    const auto matches = [&](std::size_t from) -> std::uint64_t {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + from));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
    };
    for (; at + 64 <= size; at += 64) {
        std::uint64_t mask = matches(at) | matches(at + 16) << 16 | matches(at + 32) << 32 | matches(at + 48) << 48;
        for (; mask != 0; mask &= mask - 1) found(at + static_cast<std::size_t>(std::countr_zero(mask)));
    }
#endif
    for (; at < size; ++at)
        if (base[at] == separator) found(at);
}

// A range of lines that agree on their first `depth` bytes; their keys hold the eight bytes from
// `depth` rounded down to a multiple of eight.
struct Range {
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::uint64_t depth = 0;
    std::uint64_t out = 0;  // where its lines start in the output: the bytes of the lines before it
};

// Where the lines are written as their places become final, while their bytes are at hand.
struct LineOutput {
    char* data = nullptr;  // none: the lines are only ordered
    std::uint64_t size = 0;
    char separator = '\n';
    bool reverse = false;
};

// Writes lines[lo, hi), in their final places, from byte `at` of the output on (counted from its
// end when it is reversed), each with its separator.
template <typename Line>
void write_lines(const LineOutput& output, const char* base, std::span<const Line> lines, std::size_t lo,
                 std::size_t hi, std::uint64_t at) {
    for (std::size_t i = lo; i < hi; ++i) {
        if (i + 8 < hi) __builtin_prefetch(base + lines[i + 8].offset);
        const std::uint64_t size = lines[i].size;
        char* const to = output.data + (output.reverse ? output.size - at - size - 1 : at);
        std::memcpy(to, base + lines[i].offset, size);
        to[size] = output.separator;
        at += size + 1;
    }
}

// Below this many lines a range is ordered by comparison.
constexpr std::size_t kSmallRange = 32;

// Lines whose bytes are scattered over the text are fetched this many places ahead.
constexpr std::size_t kAhead = 32;

// Room to scatter ranges through: a quarter of the lines, which keeps the memory for 16-byte
// lines within 24 bytes a line; larger lines are moved in place only. Taken once, before the
// ordering starts.
template <typename Line>
struct Scratch {
    explicit Scratch(std::size_t lines)
        : size(sizeof(Line) <= 16 ? lines / 4 : 0), data(std::make_unique_for_overwrite<Line[]>(size)) {
        prefer_huge_pages(data.get(), size * sizeof(Line));
    }
    std::size_t size;
    std::unique_ptr<Line[]> data;
};

// Orders the ranges of `pending` (and the ranges they split into) of `lines`, views into `base`.
template <typename Line>
void order_ranges(const char* const base, std::span<Line> lines, std::vector<Range>& pending,
                  const LineOutput& output, Scratch<Line>& scratch) {
    const bool writing = output.data != nullptr;
    const auto write = [&](std::size_t lo, std::size_t hi, std::uint64_t at) {
        if (writing) write_lines<Line>(output, base, lines, lo, hi, at);
    };
    const auto reload = [&](std::size_t lo, std::size_t hi, std::uint64_t at) {
        for (std::size_t i = lo; i < hi; ++i) {
            if (i + kAhead < hi) __builtin_prefetch(base + lines[i + kAhead].offset + at);
            lines[i].key = load_key(base + lines[i].offset, lines[i].size, at);
        }
    };
    const auto fetch_past_keys = [&](const Range& range) {
        const std::uint64_t past = (range.depth & ~std::uint64_t{7}) + 8;
        for (std::size_t i = range.lo; i < range.hi; ++i)
            if (lines[i].size > past) {
                __builtin_prefetch(base + lines[i].offset + past);
                __builtin_prefetch(base + lines[i].offset + lines[i].size - 1);
            }
    };
    std::array<std::size_t, 257> count{};
    std::array<std::size_t, 257> next{};
    std::array<std::size_t, 257> ends{};
    std::array<std::uint64_t, 257> bytes{};
    // In place: the line in hand is swapped into its bucket until the one taken out belongs to
    // the bucket being filled.
    const auto scatter_in_place = [&](const auto& bucket) {
        for (std::size_t b = 0; b < count.size(); ++b) {
            while (next[b] < ends[b]) {
                Line held = lines[next[b]];
                for (std::size_t k = bucket(held); k != b; k = bucket(held)) {
                    // Each bucket fills its slots in order: its slots a little ahead are fetched
                    // now, as a range too large for the cache has more buckets in flight than
                    // the hardware follows.
                    __builtin_prefetch(lines.data() + next[k] + kAhead, 1);
                    std::swap(held, lines[next[k]++]);
                }
                lines[next[b]++] = held;
            }
        }
    };
    while (!pending.empty()) {
        Range range = pending.back();
        pending.pop_back();
        const std::uint64_t word = range.depth & ~std::uint64_t{7};
        if (range.depth == word && range.depth > 0) reload(range.lo, range.hi, word);
        if (range.hi - range.lo < kSmallRange) {
            // The keys hold the bytes from `word` on, which is where the lines may start to
            // differ; lines with equal keys differ only past them, or by where they end. The
            // bytes past the keys are fetched for all at once, so that their misses overlap, and
            // those of the next range too when it is as small, to arrive while this one is sorted.
            fetch_past_keys(range);
            if (!pending.empty() && pending.back().hi - pending.back().lo < kSmallRange) fetch_past_keys(pending.back());
            const auto less = [&](const Line& a, const Line& b) {
                if (a.key != b.key) return a.key < b.key;
                if (a.size < word + 8 || b.size < word + 8) return a.size < b.size;
                return std::string_view(base + a.offset + word + 8, a.size - word - 8) <
                       std::string_view(base + b.offset + word + 8, b.size - word - 8);
            };
            std::sort(lines.begin() + static_cast<std::ptrdiff_t>(range.lo),
                      lines.begin() + static_cast<std::ptrdiff_t>(range.hi), less);
            write(range.lo, range.hi, range.out);
            continue;
        }
        if (range.depth == word) {
            // Lines that share all eight bytes of the word (a long common prefix) go on to the
            // next word at once.
            const Line& first = lines[range.lo];
            bool shared = first.size >= word + 8;
            for (std::size_t i = range.lo + 1; shared && i < range.hi; ++i)
                shared = lines[i].key == first.key && lines[i].size >= word + 8;
            if (shared) {
                // All of them share at least this word: measure how far they agree, whole words.
                std::uint64_t common = first.size - word;
                for (std::size_t i = range.lo + 1; i < range.hi && common > 8; ++i)
                    common = common_prefix(base + first.offset + word, base + lines[i].offset + word,
                                           std::min<std::uint64_t>(common, lines[i].size - word));
                pending.push_back({range.lo, range.hi, word + (common & ~std::uint64_t{7}), range.out});
                continue;
            }
        }
        // Bucket 0 holds the lines that end at `depth` (all equal), bucket 1 + b those whose byte
        // there is b.
        const std::uint64_t depth = range.depth;
        const unsigned shift = static_cast<unsigned>(56 - 8 * (depth - word));
        const auto bucket = [depth, shift](const Line& line) -> std::size_t {
            return line.size <= depth ? 0 : 1 + ((line.key >> shift) & 0xFF);
        };
        // The count also gathers where the keys first differ and the shortest line, so that lines
        // sharing several bytes skip them all at once rather than a byte a pass.
        count.fill(0);
        if (writing) bytes.fill(0);
        const std::uint64_t first_key = lines[range.lo].key;
        std::uint64_t differ = 0;
        std::uint64_t shortest = lines[range.lo].size;
        for (std::size_t i = range.lo; i < range.hi; ++i) {
            const std::size_t b = bucket(lines[i]);
            ++count[b];
            if (writing) bytes[b] += lines[i].size + std::uint64_t{1};
            differ |= lines[i].key ^ first_key;
            shortest = std::min<std::uint64_t>(shortest, lines[i].size);
        }
        const std::size_t n = range.hi - range.lo;
        if (count[0] == n) {  // all equal
            write(range.lo, range.hi, range.out);
            continue;
        }
        if (count[0] == 0 && std::find(count.begin() + 1, count.end(), n) != count.end()) {
            // One byte for all: they agree up to the first byte their keys differ in, or up to
            // the end of the shortest (past its end a key holds zero bytes, which a longer line
            // may hold too).
            const std::uint64_t agreed = differ == 0 ? 8 : static_cast<std::uint64_t>(std::countl_zero(differ)) / 8;
            pending.push_back({range.lo, range.hi, std::max(depth + 1, std::min(word + agreed, shortest)), range.out});
            continue;
        }
        std::size_t at = range.lo;
        for (std::size_t b = 0; b < count.size(); ++b) {
            next[b] = at;
            at += count[b];
            ends[b] = at;
        }
        if (n <= scratch.size) {
            // Through the scratch: every line moves on its own, with no chain of swaps to wait
            // for.
            Line* const to = scratch.data.get() - range.lo;
            for (std::size_t i = range.lo; i < range.hi; ++i) to[next[bucket(lines[i])]++] = lines[i];
            std::memcpy(static_cast<void*>(lines.data() + range.lo), scratch.data.get(), n * sizeof(Line));
        } else {
            scatter_in_place(bucket);
        }
        // Bucket 0 and buckets of one line are in their final places: the bytes of the lines
        // written now are fetched for all of them first.
        if (writing) {
            for (std::size_t b = 0; b < count.size(); ++b)
                if (count[b] > 0 && (b == 0 || count[b] == 1)) __builtin_prefetch(base + lines[ends[b] - count[b]].offset);
        }
        std::uint64_t out = range.out;
        for (std::size_t b = 0; b < count.size(); ++b) {
            if (b > 0 && count[b] > 1) pending.push_back({ends[b] - count[b], ends[b], depth + 1, out});
            else if (count[b] > 0) write(ends[b] - count[b], ends[b], out);
            out += bytes[b];
        }
    }
}
}  // namespace

LineCensus take_line_census(std::string_view text, char separator) {
    LineCensus census;
    if (text.empty()) return census;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto wanted = static_cast<unsigned char>(separator);
    const auto bucket = [&](std::size_t start) -> std::size_t { return bytes[start] == wanted ? 0 : 1 + bytes[start]; };
    ++census.first[bucket(0)];
    const std::size_t last = text.size() - 1;
    for_each_separator(text, separator, [&](std::size_t at) {
        ++census.separators;
        if (at < last) ++census.first[bucket(at + 1)];
    });
    census.lines = census.separators + (text.back() != separator ? 1 : 0);
    return census;
}

namespace {

template <typename Line>
void order_lines_into(std::string_view text, char separator, const LineCensus& census, std::span<Line> lines,
                      const LineOutput& output, Scratch<Line>& scratch) {
    // The lines are put in their first byte's group as they are cut, in one pass over the text.
    std::array<std::size_t, 257> next{};
    std::size_t at = 0;
    for (std::size_t b = 0; b < next.size(); ++b) {
        next[b] = at;
        at += census.first[b];
    }
    const char* const base = text.data();
    const std::uint64_t text_size = text.size();
    std::array<std::uint64_t, 257> bytes{};
    std::size_t start = 0;
    const auto cut = [&](std::size_t end) {
        const std::size_t size = end - start;
        const std::size_t b = size == 0 ? 0 : 1 + static_cast<unsigned char>(base[start]);
        bytes[b] += size + 1;
        lines[next[b]++] = Line{head_key(base, text_size, start, size), static_cast<decltype(Line::offset)>(start),
                                static_cast<decltype(Line::size)>(size)};
        start = end + 1;
    };
    for_each_separator(text, separator, cut);
    if (start < text.size()) cut(text.size());

    // The empty lines come first, all equal; a group of one line is in its final place.
    std::vector<Range> pending;
    at = 0;
    std::uint64_t out = 0;
    for (std::size_t b = 0; b < next.size(); ++b) {
        const std::size_t n = census.first[b];
        if (b > 0 && n > 1) pending.push_back({at, at + n, 1, out});
        else if (n > 0 && output.data != nullptr) write_lines<Line>(output, base, lines, at, at + n, out);
        at += n;
        out += bytes[b];
    }
    order_ranges(base, lines, pending, output, scratch);
}

}  // namespace

template <typename Line>
void order_lines(std::string_view text, char separator, const LineCensus& census, std::span<Line> lines) {
    Scratch<Line> scratch(lines.size());
    order_lines_into(text, separator, census, lines, LineOutput{}, scratch);
}

template <typename Line>
void order_and_write_lines(std::string_view text, char separator, const LineCensus& census, std::span<Line> lines,
                           bool reverse, std::string& out) {
    const std::size_t size = text.size() + (text.empty() || text.back() == separator ? 0 : 1);
    Scratch<Line> scratch(lines.size());
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
        prefer_huge_pages(data, size);
        order_lines_into(text, separator, census, lines, LineOutput{data, size, separator, reverse}, scratch);
        return size;
    });
}

template <typename Line>
void order_lines_by_bytes(std::string_view text, std::span<Line> lines) {
    const char* const base = text.data();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i + kAhead < lines.size()) __builtin_prefetch(base + lines[i + kAhead].offset);
        lines[i].key = load_key(base + lines[i].offset, lines[i].size, 0);
    }
    std::vector<Range> pending;
    if (lines.size() > 1) pending.push_back({0, lines.size(), 0});
    Scratch<Line> scratch(lines.size());
    order_ranges(base, lines, pending, LineOutput{}, scratch);
}

template <typename Line>
std::size_t append_lines(std::string& out, std::string_view text, std::span<const Line> lines, std::size_t next,
                         const LineWriter& writer, std::uint64_t& kept, std::size_t budget) {
    const std::size_t count = lines.size();
    const auto place = [&](std::size_t i) { return writer.reverse ? count - 1 - i : i; };
    // Where this call stops, and at most how many bytes it writes: every line and its separator
    // take at most the text and one added separator.
    std::size_t end = next;
    std::size_t bound = 0;
    if (budget > text.size()) {
        end = count;
        bound = text.size() + 1;
    } else {
        for (; end < count && bound < budget; ++end) bound += std::size_t{lines[place(end)].size} + 1;
    }
    const char* const base = text.data();
    const std::uint64_t text_size = text.size();
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + bound, [&](char* data, std::size_t) {
        prefer_huge_pages(data + old, bound);
        char* to = data + old;
        char* const limit = data + old + bound;
        for (std::size_t i = next; i < end; ++i) {
            // The lines are read in order of their bytes, which is no order in the text.
            if (i + kAhead < end) {
                const Line& ahead = lines[place(i + kAhead)];
                __builtin_prefetch(base + ahead.offset);
                __builtin_prefetch(base + ahead.offset + ahead.size);
            }
            const std::size_t at = place(i);
            const Line& line = lines[at];
            const std::uint64_t offset = line.offset;
            const std::uint64_t length = line.size;
            const char* const from = base + offset;
            if (writer.unique && kept < count) {
                const Line& last = lines[kept];
                if (last.size == length && std::memcmp(base + last.offset, from, length) == 0) continue;
            }
            kept = at;
            if (offset + length < text_size) {
                // Its separator follows it in the text. A short line is copied as a whole block;
                // what the block writes past it, the next line overwrites.
                const std::size_t size = length + 1;
                if (size <= 32 && offset + 32 <= text_size && to + 32 <= limit) std::memcpy(to, from, 32);
                else std::memcpy(to, from, size);
                to += size;
            } else {
                std::memcpy(to, from, length);
                to += length;
                *to++ = writer.separator;
            }
        }
        return static_cast<std::size_t>(to - data);
    });
    return end;
}

template void order_lines(std::string_view, char, const LineCensus&, std::span<LineAt>);
template void order_lines(std::string_view, char, const LineCensus&, std::span<WideLineAt>);
template void order_and_write_lines(std::string_view, char, const LineCensus&, std::span<LineAt>, bool,
                                    std::string&);
template void order_and_write_lines(std::string_view, char, const LineCensus&, std::span<WideLineAt>, bool,
                                    std::string&);
template void order_lines_by_bytes(std::string_view, std::span<LineAt>);
template void order_lines_by_bytes(std::string_view, std::span<WideLineAt>);
template std::size_t append_lines(std::string&, std::string_view, std::span<const LineAt>, std::size_t,
                                  const LineWriter&, std::uint64_t&, std::size_t);
template std::size_t append_lines(std::string&, std::string_view, std::span<const WideLineAt>, std::size_t,
                                  const LineWriter&, std::uint64_t&, std::size_t);

}  // namespace tw
