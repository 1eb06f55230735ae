// The stable bottom-up merge sort behind list.sort and sorted(). Keys that are all ints, all
// floats or all strs are compared natively; any other keys through the `<` operator, which may
// run program code. One work unit is paid for each comparison the bottom-up merge makes.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/sat.h"
#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/number/values.h"
#include "python/objects/value_access.h"
#include "python/types/sequence_types.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// The work the CPU budget still allows.
std::uint64_t remaining_work(const ResourceMeter& meter) {
    if (meter.stop_reason()) return 0;
    const std::uint64_t limit = meter.limits().cpu, used = meter.cpu_used();
    return used >= limit ? 0 : limit - used;
}

// One merge of two neighbouring sorted runs of a permutation, [start, mid) and [mid, end), into
// `dest`: the merger compares left() with right() while both runs are open and takes one of them.
struct MergeRun {
    const std::vector<std::uint32_t>& order;
    std::vector<std::uint32_t>& dest;
    std::size_t start, mid, end, i, j, out;

    bool open() const { return i < mid && j < end; }
    std::uint32_t left() const { return order[i]; }
    std::uint32_t right() const { return order[j]; }
    void take(bool right_first) { dest[out++] = right_first ? order[j++] : order[i++]; }
};

// The bottom-up merge over a permutation: passes of doubling width, each run pair merged by
// `merge(run)` until one of them is used up, the rest of both then copied after it.
template <class Merge>
PyStatus bottom_up_merge(std::vector<std::uint32_t>& order, Merge&& merge) {
    const std::size_t n = order.size();
    std::vector<std::uint32_t> dest(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        std::size_t out = 0;
        for (std::size_t start = 0; start < n; start += 2 * width) {
            const std::size_t mid = std::min(start + width, n), end = std::min(mid + width, n);
            MergeRun run{order, dest, start, mid, end, start, mid, out};
            TRY_DO(merge(run));
            while (run.i < mid) dest[run.out++] = order[run.i++];
            while (run.j < end) dest[run.out++] = order[run.j++];
            out = run.out;
        }
        order.swap(dest);
    }
    return {};
}

// The bottom-up merge over a permutation of the entries; `less(x, y)` answers key x < key y and
// may run Python code, so one unit is charged before each comparison. A `Native` comparison runs
// nothing: a merge the budget surely covers is paid at its end.
// `ahead(run)`, called before each comparison, may fetch what the next ones read.
struct NothingAhead {
    void operator()(const MergeRun&) const {}
};

// Fetches what the comparisons after the one of entry `at` of a run ending at `end` read first:
// the key six entries on, the slot of the key four on and the attribute store of the key two on,
// each read two steps after it was fetched. Hints only. (In line, and without loops: a call or
// loop that does nothing but fetch may be dropped as doing nothing.)
[[gnu::always_inline]] inline void fetch_ahead(const Heap& heap, const std::vector<Value>& keys,
                                               const std::vector<std::uint32_t>& order, std::size_t at, std::size_t end) {
    if (at + 6 < end) __builtin_prefetch(&keys[order[at + 6]]);
    if (at + 4 < end) heap.prefetch_object(keys[order[at + 4]]);
    if (at + 2 < end) {
        if (const HeapSlot* s = heap.get_if_object(keys[order[at + 2]]); s && s->attributes)
            __builtin_prefetch(s->attributes.get());
    }
}

template <bool Native, class Less, class Ahead = NothingAhead>
PyStatus merge_passes(ResourceMeter& meter, std::vector<std::uint32_t>& order, bool reverse, Less&& less,
                      Ahead&& ahead = {}) {
    return bottom_up_merge(order, [&](MergeRun& run) -> PyStatus {
        const bool batch = Native && remaining_work(meter) >= run.end - run.start;
        while (run.open()) {
            ahead(run);
            // python_charge_work's unit, in line: its refusal is the same error.
            if (!batch && !meter.charge_cpu(1)) [[unlikely]]
                return fail(PyError::unsupported(std::string(kResourceLimitText)));
            TRY_ASSIGN(right, reverse ? less(run.left(), run.right()) : less(run.right(), run.left()));
            run.take(right);
        }
        if (batch) TRY_DO(python_charge_work(meter, (run.i - run.start) + (run.j - run.mid)));
        return {};
    });
}

// The comparisons the bottom-up merge makes on totally ordered keys, counted without merging.
// A merge of two sorted runs stops when one of them runs out: it compares once for every entry of
// that run and once for every entry of the other run that goes before that run's last entry.
// `before(l, r)` answers whether entry r of the right run goes before entry l of the left one;
// `right_before(first, count, l)` counts the right run's entries that go before l, and
// `left_first(first, count, r)` the left run's entries that r does not go before.
template <class K, class Before, class RightBefore, class LeftFirst>
std::uint64_t merge_comparisons(std::span<const K> keys, Before before, RightBefore right_before,
                                LeftFirst left_first) {
    const std::size_t n = keys.size();
    // The last entry of each run of the current width: the one the merge takes last.
    std::vector<K> last(keys.begin(), keys.end());
    // Runs of one entry: each pair is one comparison.
    const std::size_t pairs = n / 2;
    std::uint64_t compared = pairs;
    for (std::size_t p = 0; p < pairs; ++p) last[p] = before(last[2 * p], last[2 * p + 1]) ? last[2 * p] : last[2 * p + 1];
    if (n % 2) last[pairs] = last[n - 1];
    for (std::size_t width = 2; width < n; width *= 2) {
        for (std::size_t start = 0, run = 0; start < n; start += 2 * width, ++run) {
            const std::size_t mid = std::min(start + width, n), end = std::min(mid + width, n);
            const std::size_t left = start / width;
            if (mid >= end) {
                last[run] = last[left];
                continue;
            }
            const K left_last = last[left], right_last = last[left + 1];
            if (!before(left_last, right_last)) {
                // The left run runs out first.
                compared += (mid - start) + right_before(keys.data() + mid, end - mid, left_last);
                last[run] = right_last;
            } else {
                compared += (end - mid) + left_first(keys.data() + start, mid - start, right_last);
                last[run] = left_last;
            }
        }
    }
    return compared;
}

// merge_comparisons with both counts made by asking `before` of each entry.
template <class K, class Before>
std::uint64_t merge_comparisons(std::span<const K> keys, Before before) {
    return merge_comparisons<K>(
        keys, before,
        [&](const K* first, std::size_t count, const K& l) {
            std::uint64_t taken = 0;
            for (std::size_t j = 0; j < count; ++j) taken += before(l, first[j]);
            return taken;
        },
        [&](const K* first, std::size_t count, const K& r) {
            std::uint64_t taken = 0;
            for (std::size_t i = 0; i < count; ++i) taken += !before(first[i], r);
            return taken;
        });
}

// A sort entry: the key as an unsigned number whose order is the sort's, and the item's position.
struct RadixEntry {
    std::uint64_t key;
    std::uint32_t index;
};

// A stable sort of the entries by key: a few bits a pass from the lowest bit in which the keys
// differ to the highest. A pass takes at most eleven bits and, for a short list, about as many
// bits as its length has (its buckets cost what its entries do); the bits are spread evenly
// over the passes they need, so a narrow range of keys is one pass over few buckets.
void radix_sort(std::vector<RadixEntry>& entries) {
    const std::size_t n = entries.size();
    if (n < 64) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const RadixEntry& a, const RadixEntry& b) { return a.key < b.key; });
        return;
    }
    std::uint64_t any = 0, all = ~std::uint64_t(0);
    for (const RadixEntry& e : entries) any |= e.key, all &= e.key;
    const std::uint64_t differ = any ^ all;
    if (differ == 0) return;
    constexpr int kMostBits = 11, kFewestBits = 4;
    const int low = std::countr_zero(differ), high = 64 - std::countl_zero(differ);
    const int most = std::clamp(int(std::bit_width(n)), kFewestBits, kMostBits);
    const int passes = (high - low + most - 1) / most;
    const int bits = (high - low + passes - 1) / passes;
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    std::vector<RadixEntry> other(n);
    std::vector<std::uint32_t> count(std::size_t(mask) + 1);
    for (int shift = low; shift < high; shift += bits) {
        std::fill(count.begin(), count.end(), 0);
        for (const RadixEntry& e : entries) ++count[(e.key >> shift) & mask];
        std::uint32_t sum = 0;
        for (auto& slot : count) {
            const std::uint32_t k = slot;
            slot = sum;
            sum += k;
        }
        for (const RadixEntry& e : entries) other[count[(e.key >> shift) & mask]++] = e;
        entries.swap(other);
    }
}

// The unsigned key of an int or of a float that is no NaN, in the same order (-0.0 and 0.0 tie).
// A float's is the int of its magnitude's bits, negated for a negative float: the keys of floats
// with short fractions keep their low bits clear whatever their signs, and the radix sort skips
// bits that no key sets. (A NaN's key lies beyond the infinities' on its sign's side.)
std::uint64_t radix_key(std::int64_t v) { return std::uint64_t(v) ^ (std::uint64_t(1) << 63); }
std::uint64_t radix_key(double v) {
    constexpr std::uint64_t sign = std::uint64_t(1) << 63;
    const auto bits = std::bit_cast<std::uint64_t>(v == 0 ? 0.0 : v);
    const std::uint64_t magnitude = bits & ~sign;
    return (bits & sign ? 0 - magnitude : magnitude) ^ sign;
}

// A str key: its first eight bytes as a big-endian number (zeros past the end) order most pairs.
struct TextKey {
    std::uint64_t prefix;
    std::string_view text;
};
TextKey text_key(std::string_view s) {
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < 8; ++i) p = (p << 8) | (i < s.size() ? std::uint8_t(s[i]) : 0);
    return {p, s};
}
// UTF-8 byte order is code point order.
inline bool text_less(const TextKey& a, const TextKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.text < b.text;
}

// The units a comparison of two texts pays beyond its own: one for each block of kLongBlock bytes
// they share past their first block (texts that differ early pay none). A comparison walks their
// common start, which may be long.
constexpr std::size_t kLongBlock = 64;
inline std::uint64_t long_compare_units(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::uint64_t units = 0;
    for (std::size_t at = 0; at + kLongBlock <= n && std::memcmp(a.data() + at, b.data() + at, kLongBlock) == 0;
         at += kLongBlock)
        units += at != 0;
    return units;
}

// A native key beside the position of its item.
template <class K>
struct Entry {
    K key;
    std::uint32_t index;
};

// Whether the merge takes the right run's entry: its key is smaller, or with `Reverse` the left
// key is smaller; ties take the left entry in both directions.
template <bool Reverse, class K>
inline bool take_right(const Entry<K>& left, const Entry<K>& right) {
    if constexpr (Reverse) return left.key < right.key;
    else return right.key < left.key;
}

// Merges src[start, mid) and src[mid, end) into dst at `start` and answers the comparisons the
// merge loop makes.
template <bool Reverse, class K>
std::uint64_t merge_runs(const Entry<K>* src, Entry<K>* dst, std::size_t start, std::size_t mid, std::size_t end) {
    if (mid >= end) {
        std::copy(src + start, src + end, dst + start);
        return 0;
    }
    const Entry<K>*l = src + start, *r = src + mid;
    const Entry<K>*const left_end = src + mid, *const right_end = src + end;
    Entry<K>* out = dst + start;
    while (l < left_end && r < right_end) {
        const bool right = take_right<Reverse>(*l, *r);
        *out++ = *(right ? r : l);
        r += right;
        l += !right;
    }
    const std::uint64_t compared = std::uint64_t(l - (src + start)) + std::uint64_t(r - (src + mid));
    out = std::copy(l, left_end, out);
    std::copy(r, right_end, out);
    return compared;
}

// The merges of the bottom-up sort, for keys that are not totally ordered (floats with a NaN),
// paid for together at the end: the caller made sure that the budget covers every comparison it
// can make.
template <bool Reverse, class K>
std::uint64_t merge_all(std::vector<Entry<K>>& entries) {
    const std::size_t n = entries.size();
    std::vector<Entry<K>> other(n);
    Entry<K>* src = entries.data();
    Entry<K>* dst = other.data();
    std::uint64_t compared = 0;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t start = 0; start < n; start += 2 * width) {
            const std::size_t mid = std::min(start + width, n), end = std::min(mid + width, n);
            compared += merge_runs<Reverse>(src, dst, start, mid, end);
        }
        std::swap(src, dst);
    }
    if (src != entries.data()) entries.swap(other);
    return compared;
}

// The most comparisons the bottom-up merge of n entries can make: fewer than n a pass.
std::uint64_t comparison_bound(std::size_t n) {
    std::uint64_t passes = 0;
    for (std::size_t w = 1; w < n; w *= 2) ++passes;
    return sat_mul(std::uint64_t(n), passes);
}

// How many of the keys are below `bound`: the merge count's inner loop over numbers, built for
// the vector units the host has.
__attribute__((target_clones("avx2", "default"))) std::uint64_t count_below(const std::int64_t* keys,
                                                                          std::size_t n, std::int64_t bound) {
    using Lanes = std::int64_t __attribute__((vector_size(32)));
    const Lanes b = {bound, bound, bound, bound};
    Lanes sum = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Lanes k;
        std::memcpy(&k, keys + i, sizeof k);
        sum -= k < b;  // each lane below is -1
    }
    std::uint64_t count = std::uint64_t(sum[0] + sum[1] + sum[2] + sum[3]);
    for (; i < n; ++i) count += keys[i] < bound;
    return count;
}

// count_below without the call for short runs.
inline std::uint64_t count_below_inline(const std::int64_t* keys, std::size_t n, std::int64_t bound) {
    if (n >= 64) return count_below(keys, n, bound);
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += keys[i] < bound;
    return count;
}

// merge_comparisons for signed keys, with the loops over runs as counts of keys below a bound.
std::uint64_t number_merge_comparisons(std::span<const std::int64_t> keys) {
    return merge_comparisons<std::int64_t>(
        keys, [](std::int64_t l, std::int64_t r) { return r < l; },
        // The right entries below the left run's last one.
        [](const std::int64_t* first, std::size_t count, std::int64_t l) { return count_below_inline(first, count, l); },
        // The left entries not above the right run's last one.
        [](const std::int64_t* first, std::size_t count, std::int64_t r) -> std::uint64_t {
            return r == std::numeric_limits<std::int64_t>::max() ? count : count_below_inline(first, count, r + 1);
        });
}

// Ints, or floats without a NaN, that the budget surely covers: the stable order of their unsigned
// keys (complemented for a reverse sort, which keeps ties in their order) and the merge's count.
PyStatus sort_by_number(ResourceMeter& meter, std::vector<RadixEntry>& entries, std::vector<std::uint32_t>& order,
                        bool reverse) {
    if (reverse)
        for (RadixEntry& e : entries) e.key = ~e.key;
    const std::size_t n = entries.size();
    bool ascending = true, descending = true;
    for (std::size_t i = 1; i < n; ++i) {
        ascending &= entries[i - 1].key <= entries[i].key;
        descending &= entries[i].key < entries[i - 1].key;
    }
    std::uint64_t compared = 0;
    if (ascending || descending) {
        // Keys already in order (or strictly against it): every merge takes a whole run first
        // (the left one, or the right one) and compares once for each of its entries.
        for (std::size_t width = 1; width < n; width *= 2)
            for (std::size_t start = 0; start < n; start += 2 * width) {
                const std::size_t mid = std::min(start + width, n), end = std::min(mid + width, n);
                if (mid < end) compared += ascending ? mid - start : end - mid;
            }
        if (!ascending) std::reverse(entries.begin(), entries.end());
    } else {
        // Signed keys in the same order, for the host's signed vector compares.
        std::vector<std::int64_t> keys(n);
        for (std::size_t i = 0; i < n; ++i) keys[i] = std::int64_t(entries[i].key ^ (std::uint64_t(1) << 63));
        compared = number_merge_comparisons(keys);
        radix_sort(entries);
    }
    TRY_DO(python_charge_work(meter, compared));
    for (std::size_t i = 0; i < n; ++i) order[i] = entries[i].index;
    return {};
}

// Strs that the budget surely covers: ordered by their prefixes, then equal prefixes by the rest.
template <bool Reverse>
PyStatus sort_by_text(ResourceMeter& meter, std::span<const TextKey> keys, std::vector<std::uint32_t>& order) {
    // Texts past their prefixes are compared with the units of long_compare_units besides.
    std::uint64_t long_units = 0;
    const auto less_text = [&](const TextKey& l, const TextKey& r) {
        if (l.prefix != r.prefix) return l.prefix < r.prefix;
        if (l.text.size() > kLongBlock && r.text.size() > kLongBlock) [[unlikely]]
            long_units += long_compare_units(l.text, r.text);
        return l.text < r.text;
    };
    const auto before = [&](const TextKey& l, const TextKey& r) { return Reverse ? less_text(l, r) : less_text(r, l); };
    const std::uint64_t compared = merge_comparisons<TextKey>(keys, before);
    // The comparisons charged so far; what remains of the budget bounds those still to come.
    if (long_units) TRY_DO(python_charge_work(meter, long_units));
    long_units = 0;
    std::vector<RadixEntry> entries(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        entries[i] = {Reverse ? ~keys[i].prefix : keys[i].prefix, std::uint32_t(i)};
    radix_sort(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].index;
    // Runs of one prefix: their texts may differ past it (or in the length of a short text).
    const auto less = [&](std::uint32_t x, std::uint32_t y) {
        return Reverse ? less_text(keys[y], keys[x]) : less_text(keys[x], keys[y]);
    };
    for (std::size_t lo = 0; lo < order.size();) {
        std::size_t hi = lo + 1;
        while (hi < order.size() && entries[hi].key == entries[lo].key) ++hi;
        const auto first = order.begin() + std::ptrdiff_t(lo), last = order.begin() + std::ptrdiff_t(hi);
        if (hi - lo > 1 && !std::is_sorted(first, last, less)) std::stable_sort(first, last, less);
        lo = hi;
    }
    TRY_DO(python_charge_work(meter, compared + long_units));
    return {};
}

template <class K, class Read>
PyStatus sort_native(ResourceMeter& meter, std::span<const Value> keys, std::vector<std::uint32_t>& order, bool reverse,
                     bool ordered, Read read) {
    if (remaining_work(meter) < comparison_bound(keys.size())) {
        // The budget may run out on the way: the same merges, each paid before it can overrun.
        return merge_passes<true>(meter, order, reverse, [&](std::uint32_t x, std::uint32_t y) -> PyResult<bool> {
            if constexpr (std::is_same_v<K, std::string_view>) {
                const std::string_view a = read(keys[x]), b = read(keys[y]);
                if (a.size() > kLongBlock && b.size() > kLongBlock) [[unlikely]]
                    TRY_DO(python_charge_work(meter, long_compare_units(a, b)));
                return a < b;
            } else {
                return read(keys[x]) < read(keys[y]);
            }
        });
    }
    if constexpr (std::is_same_v<K, std::string_view>) {
        std::vector<TextKey> texts(keys.size());
        bool short_texts = true;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            texts[i] = text_key(read(keys[i]));
            const std::string_view t = texts[i].text;
            short_texts = short_texts && t.size() <= 8 && t.find('\0') == std::string_view::npos;
        }
        if (short_texts) {
            // Texts of at most eight bytes without a NUL: their prefixes are equal exactly when
            // the texts are, and order them the same way.
            std::vector<RadixEntry> entries(texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i) entries[i] = {texts[i].prefix, std::uint32_t(i)};
            return sort_by_number(meter, entries, order, reverse);
        }
        return reverse ? sort_by_text<true>(meter, texts, order) : sort_by_text<false>(meter, texts, order);
    } else {
        if (ordered) {
            std::vector<RadixEntry> entries(keys.size());
            for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = {radix_key(read(keys[i])), std::uint32_t(i)};
            return sort_by_number(meter, entries, order, reverse);
        }
        std::vector<Entry<K>> entries(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = {read(keys[i]), std::uint32_t(i)};
        const std::uint64_t compared = reverse ? merge_all<true>(entries) : merge_all<false>(entries);
        TRY_DO(python_charge_work(meter, compared));
        for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].index;
        return {};
    }
}

// Tuple keys whose items are all ints held inline, bools, floats or exact strs, compared item by
// item as `<` on tuples does, with the same charges: one unit per pair of items walked up to the
// first pair that is not the same object (or the end of the shorter tuple) plus one for that pair,
// and for a pair of strs a unit per 16 bytes of the shorter text plus one for their equality and
// again for their order (equal texts go on to the next pair). A bool is ordered as the int of its
// number; a float against a float, an int or a bool exactly by value: equal numbers (-0.0 and 0.0,
// 1 and 1.0) go on to the next pair like equal texts, and a NaN answers false at once. An int
// against a str at the first difference is left to `<` itself, which raises; so is a bool against
// the int of its number (True and 1), equal items past which `<` walks on.
struct TupleKey {
    const Value* items;
    std::uint32_t size;
};

// The longest tuple the walk takes in one block of pairs, as `<` on tuples charges them.
constexpr std::size_t kTupleKeyItems = 256;

std::optional<std::string_view> plain_text(const Heap& heap, const Value& v) {
    if (v.is_inline_str()) return v.inline_str();
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->type_id != type_id(BuiltinType::String)) return std::nullopt;
    const auto* h = std::get_if<HeapStr>(&s->object);
    return h ? std::optional(std::string_view(h->text)) : std::nullopt;
}

// The items of an exact tuple key no longer than one block of pairs, or none.
[[gnu::always_inline]] inline std::optional<std::span<const Value>> tuple_items(const Heap& heap,
                                                                                   const Value& k) {
    const HeapSlot* s = heap.get_if_object(k);
    if (!s || s->type_id != type_id(BuiltinType::Tuple)) return std::nullopt;
    const auto* t = std::get_if<TuplePayload>(&s->object);
    if (!t) return std::nullopt;
    const std::span<const Value> items = t->items;
    return items.size() <= kTupleKeyItems ? std::optional(items) : std::nullopt;
}

// The tuple keys, and the most units one comparison of two of them can cost; none unless every key
// is a tuple of plain ints, floats and strs.
std::optional<std::pair<std::vector<TupleKey>, std::uint64_t>> tuple_keys(const Heap& heap, std::span<const Value> keys) {
    std::vector<TupleKey> out;
    out.reserve(keys.size());
    std::uint64_t most = 0;
    for (const Value& k : keys) {
        const auto items = tuple_items(heap, k);
        if (!items) return std::nullopt;
        std::uint64_t cost = items->size() + 1;
        for (const Value& v : *items) {
            if (v.is_int() || v.is_bool() || v.is_float()) continue;
            const auto text = plain_text(heap, v);
            if (!text) return std::nullopt;
            cost = sat_add(cost, 2 * (text->size() / 16 + 1));
        }
        most = std::max(most, cost);
        out.push_back({items->data(), std::uint32_t(items->size())});
    }
    return std::pair{std::move(out), most};
}

// The exact order of two inline ints, bools or floats, at least one of them a float: -1, 0 or 1,
// nothing when a NaN takes part.
std::optional<int> number_order(const Value& a, const Value& b) {
    const auto whole = [](const Value& v) { return v.is_int() ? v.as_int() : std::int64_t(v.as_bool()); };
    if (!a.is_float()) return int_float_order(whole(a), b.as_float());
    if (!b.is_float()) {
        const std::optional<int> order = int_float_order(whole(b), a.as_float());
        return order ? std::optional(-*order) : std::nullopt;
    }
    const double p = a.as_float(), q = b.as_float();
    if (p < q) return -1;
    if (q < p) return 1;
    if (p == q) return 0;
    return std::nullopt;
}

// `x < y` (1 or 0) with its units added to `units`; -1 when `<` itself must answer.
[[gnu::noinline]] int tuple_less_walked(const Heap& heap, const TupleKey& x, const TupleKey& y, std::uint64_t& units) {
    const std::size_t n = std::min(x.size, y.size);
    std::size_t i = 0;
    for (;;) {
        std::size_t j = i;
        while (j < n && x.items[j] == y.items[j]) ++j;
        units += j - i + (j < n);
        if (j >= n) return x.size < y.size;
        const Value &a = x.items[j], &b = y.items[j];
        if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
        const bool na = a.is_int() || a.is_bool(), nb = b.is_int() || b.is_bool();
        if (na && nb) {
            // Bits that differ: at least one bool.
            const std::int64_t p = a.is_int() ? a.as_int() : std::int64_t(a.as_bool());
            const std::int64_t q = b.is_int() ? b.as_int() : std::int64_t(b.as_bool());
            if (p == q) return -1;
            return p < q;
        }
        if (a.is_float() || b.is_float()) {
            if (!(na || a.is_float()) || !(nb || b.is_float())) return -1;
            // No unit more: numbers are compared without a charge.
            const std::optional<int> order = number_order(a, b);
            if (!order) return 0;
            if (*order == 0) {
                i = j + 1;
                continue;
            }
            return *order < 0;
        }
        if (na || nb) return -1;
        const std::string_view ta = *plain_text(heap, a), tb = *plain_text(heap, b);
        const std::uint64_t each = std::min(ta.size(), tb.size()) / 16 + 1;
        units += each;
        if (ta == tb) {
            i = j + 1;
            continue;
        }
        units += each;
        return ta < tb;
    }
}

// `tuple_less`, its commonest keys in line: those that first differ in a pair of ints or bools,
// in a pair of floats that are ordered, or not at all. Any other pair (a str, an int against a
// float or a str, a NaN, or -0.0 and 0.0) takes the whole walk again.
[[gnu::always_inline]] inline int tuple_less(const Heap& heap, const TupleKey& x, const TupleKey& y,
                                             std::uint64_t& units) {
    const std::size_t n = std::min(x.size, y.size);
    std::size_t j = 0;
    while (j < n && x.items[j] == y.items[j]) ++j;
    if (j >= n) {
        units += j;
        return x.size < y.size;
    }
    const Value &a = x.items[j], &b = y.items[j];
    if (a.is_int() && b.is_int()) {
        units += j + 1;
        return a.as_int() < b.as_int();
    }
    if ((a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool())) {
        // Bits that differ: at least one bool.
        const std::int64_t p = a.is_int() ? a.as_int() : std::int64_t(a.as_bool());
        const std::int64_t q = b.is_int() ? b.as_int() : std::int64_t(b.as_bool());
        if (p == q) return -1;
        units += j + 1;
        return p < q;
    }
    if (a.is_float() && b.is_float()) {
        const double p = a.as_float(), q = b.as_float();
        if (p < q || q < p) {
            units += j + 1;
            return p < q;
        }
    }
    return tuple_less_walked(heap, x, y, units);
}

// Tuple keys of one length whose items are inline ints, bools or floats, of one kind in each
// position across all keys, as numbers in the same order, a row of `width` numbers a key: two
// items there are equal exactly when their numbers are (the same value, or -0.0 and 0.0, which
// `<` walks past as it does the same value), so `<` walks to the first position where the numbers
// differ and answers their order, and never has to take a pair itself. A NaN's number lies beyond
// the infinities' on its sign's side, one number for each NaN, so that NaNs that are the same
// value are equal there; `<` answers false for a NaN against any other number.
struct NumberRows {
    std::vector<std::int64_t> numbers;
    std::uint32_t width;
    std::vector<std::uint8_t> nans;  // 1 for each position where a NaN was read; empty for none
};

// Whether a tuple item is an inline int, a bool or a float: the first key's items give each
// position the kind word its items must all have.
bool number_item(const Value& v) { return v.is_int() || v.is_bool() || v.is_float(); }

// What a tuple item reads as in number rows: an ordered number, a NaN, or no number.
enum class RowItem : std::uint8_t { Number, NaN, Other };

// Reads the row number of an item in a position of kind word `kind` into `number`. The same kind
// word, and a bool's number 0 or 1: equal numbers are equal items.
[[gnu::always_inline]] inline RowItem row_number(const Value& v, std::uint64_t kind, std::int64_t& number) {
    if (v.word1() != kind) return RowItem::Other;
    number = std::int64_t(v.word0());
    if (v.is_int()) [[likely]]
        return RowItem::Number;
    if (v.is_bool()) return v.word0() <= 1 ? RowItem::Number : RowItem::Other;
    const double f = v.as_float();
    number = std::int64_t(radix_key(f) ^ (std::uint64_t(1) << 63));
    return std::isnan(f) ? RowItem::NaN : RowItem::Number;
}

// Whether a float position's number is a NaN's: beyond the infinities'.
inline bool nan_number(std::int64_t number) {
    constexpr auto infinity = std::int64_t(0x7FF0000000000000);
    return number > infinity || number < -infinity;
}

std::optional<NumberRows> number_rows(const Heap& heap, std::span<const Value> keys) {
    const auto head = keys.empty() ? std::nullopt : tuple_items(heap, keys[0]);
    if (!head || head->empty()) return std::nullopt;
    const std::size_t width = head->size();
    std::array<std::uint64_t, kTupleKeyItems> kinds;
    for (std::size_t k = 0; k < width; ++k) {
        if (!number_item((*head)[k])) return std::nullopt;
        kinds[k] = (*head)[k].word1();
    }
    NumberRows rows{std::vector<std::int64_t>(keys.size() * width), std::uint32_t(width), {}};
    std::int64_t* out = rows.numbers.data();
    for (const Value& key : keys) {
        const auto items = tuple_items(heap, key);
        if (!items || items->size() != width) return std::nullopt;
        for (std::size_t k = 0; k < width; ++k) {
            const RowItem item = row_number((*items)[k], kinds[k], *out++);
            if (item == RowItem::Number) [[likely]]
                continue;
            if (item == RowItem::Other) return std::nullopt;
            rows.nans.resize(width);
            rows.nans[k] = 1;
        }
    }
    return rows;
}

// The first items of tuple keys as row numbers, when every key's first item is a number of the
// first key's kind and they are not all equal. Keys whose first numbers differ first differ
// there: `<` answers their order for one unit.
std::optional<std::vector<std::int64_t>> lead_numbers(std::span<const TupleKey> tuples) {
    if (tuples.empty() || tuples[0].size == 0 || !number_item(tuples[0].items[0])) return std::nullopt;
    const std::uint64_t kind = tuples[0].items[0].word1();
    std::vector<std::int64_t> lead(tuples.size());
    bool differ = false;
    for (std::size_t i = 0; i < tuples.size(); ++i) {
        if (tuples[i].size == 0 || row_number(tuples[i].items[0], kind, lead[i]) != RowItem::Number)
            return std::nullopt;
        differ |= lead[i] != lead[0];
    }
    return differ ? std::optional(std::move(lead)) : std::nullopt;
}

// tuple_less over number rows of `Width` numbers (`width` when Width is 0); with `Nans`, rows
// where NaNs were read at the positions `nans` marks.
template <std::uint32_t Width, bool Nans = false>
struct RowLess {
    const std::int64_t* numbers;
    std::uint32_t width;
    const std::uint8_t* nans = nullptr;

    int operator()(std::uint32_t a, std::uint32_t b, std::uint64_t& units) const {
        const std::uint32_t w = Width ? Width : width;
        const std::int64_t *x = numbers + std::size_t(a) * w, *y = numbers + std::size_t(b) * w;
        std::uint32_t j = 0;
        while (j < w && x[j] == y[j]) ++j;
        if (j == w) {
            units += w;
            return 0;
        }
        units += j + 1;
        if constexpr (Nans)
            if (nans[j] && (nan_number(x[j]) || nan_number(y[j]))) return 0;
        return x[j] < y[j];
    }
};

// The bottom-up merge over tuple keys: `less(a, b, units)` answers whether key a < key b (1 or 0)
// and adds its units, or -1 when `<` itself must answer. A merge the budget surely covers is paid
// at its end, any other comparison as it is made; a comparison `<` must answer is paid and made as
// the general merge makes it.
// With `AlwaysAnswers` (less never answers -1, and so runs no program code) and a budget that
// surely covers the whole sort, the sort is paid once at its end.
template <bool AlwaysAnswers, class Less>
PyStatus merge_tuple_keys(NativeRuntime& rt, std::span<const Value> keys, std::uint64_t most,
                          std::vector<std::uint32_t>& order, bool reverse, Less less) {
    ResourceMeter& meter = rt.meter();
    LessThanSite site;
    const bool whole =
        AlwaysAnswers && remaining_work(meter) >= sat_mul(comparison_bound(order.size()), sat_add(most, 1));
    std::uint64_t whole_units = 0;
    TRY_DO(bottom_up_merge(order, [&](MergeRun& run) -> PyStatus {
        if (whole) {
            const std::uint32_t* const from = run.order.data();
            std::uint32_t* const to = run.dest.data();
            const std::size_t mid = run.mid, end = run.end;
            std::size_t i = run.i, j = run.j, out = run.out;
            std::uint64_t units = 0;
            while (i < mid && j < end) {
                const std::uint32_t left = from[i], right_entry = from[j];
                ++units;
                const bool right = reverse ? less(left, right_entry, units) : less(right_entry, left, units);
                to[out++] = right ? right_entry : left;
                j += right;
                i += !right;
            }
            run.i = i;
            run.j = j;
            run.out = out;
            whole_units += units;
            return {};
        }
        const bool batch = remaining_work(meter) >= sat_mul(std::uint64_t(run.end - run.start), sat_add(most, 1));
        std::uint64_t pending = 0;
        // The run's heads and output kept in registers while the merge walks them.
        const std::uint32_t* const from = run.order.data();
        std::uint32_t* const to = run.dest.data();
        const std::size_t mid = run.mid, end = run.end;
        std::size_t i = run.i, j = run.j, out = run.out;
        while (i < mid && j < end) {
            // Whether the right entry goes first: its key is smaller (reversed: the left one's).
            const std::uint32_t left = from[i], right_entry = from[j];
            const std::uint32_t a = reverse ? left : right_entry, b = reverse ? right_entry : left;
            std::uint64_t units = 1;
            const int answer = less(a, b, units);
            bool right;
            if (answer >= 0) [[likely]] {
                right = answer;
                if (batch) pending += units;
                else TRY_DO(python_charge_work(meter, units));
            } else {
                if (pending) TRY_DO(python_charge_work(meter, pending));
                pending = 0;
                TRY_DO(python_charge_work(meter, 1));
                TRY_ASSIGN(r, rt.less_than_at(site, keys[a], keys[b]));
                right = r;
            }
            if (right) {
                to[out++] = right_entry;
                ++j;
            } else {
                to[out++] = left;
                ++i;
            }
        }
        run.i = i;
        run.j = j;
        run.out = out;
        if (pending) TRY_DO(python_charge_work(meter, pending));
        return {};
    }));
    if (whole_units) TRY_DO(python_charge_work(meter, whole_units));
    return {};
}

// merge_tuple_keys over number rows, the commonest widths unrolled. One comparison costs at most
// a unit per pair of items and one more.
PyStatus merge_number_rows(NativeRuntime& rt, std::span<const Value> keys, const NumberRows& rows,
                           std::vector<std::uint32_t>& order, bool reverse) {
    const std::int64_t* const numbers = rows.numbers.data();
    const std::uint64_t most = rows.width + 1;
    if (!rows.nans.empty())
        return merge_tuple_keys<true>(rt, keys, most, order, reverse,
                                      RowLess<0, true>{numbers, rows.width, rows.nans.data()});
    switch (rows.width) {
        case 2: return merge_tuple_keys<true>(rt, keys, most, order, reverse, RowLess<2>{numbers, 2});
        case 3: return merge_tuple_keys<true>(rt, keys, most, order, reverse, RowLess<3>{numbers, 3});
        case 4: return merge_tuple_keys<true>(rt, keys, most, order, reverse, RowLess<4>{numbers, 4});
        default: return merge_tuple_keys<true>(rt, keys, most, order, reverse, RowLess<0>{numbers, rows.width});
    }
}

// merge_tuple_keys over the item walk, after the first items' numbers when they have them.
PyStatus merge_tuple_keys(NativeRuntime& rt, std::span<const Value> keys, std::span<const TupleKey> tuples,
                          std::uint64_t most, std::vector<std::uint32_t>& order, bool reverse) {
    const Heap& heap = rt.heap();
    const TupleKey* const t = tuples.data();
    if (const auto lead = lead_numbers(tuples)) {
        const std::int64_t* const first = lead->data();
        return merge_tuple_keys<false>(rt, keys, most, order, reverse,
                                       [&heap, t, first](std::uint32_t a, std::uint32_t b, std::uint64_t& units) {
                                           if (first[a] == first[b]) return tuple_less(heap, t[a], t[b], units);
                                           ++units;
                                           return int(first[a] < first[b]);
                                       });
    }
    return merge_tuple_keys<false>(rt, keys, most, order, reverse,
                                   [&heap, t](std::uint32_t a, std::uint32_t b, std::uint64_t& units) {
                                       return tuple_less(heap, t[a], t[b], units);
                                   });
}

enum class KeyClass { Int, Float, Str, Other };

KeyClass classify(const Heap& heap, std::span<const Value> keys) {
    if (keys.empty()) return KeyClass::Other;
    auto one = [&](const Value& v) {
        if (v.is_int() || v.is_bool()) return KeyClass::Int;
        if (v.is_float()) return KeyClass::Float;
        if (exact_str_view(heap, v)) return KeyClass::Str;
        return KeyClass::Other;
    };
    const KeyClass first = one(keys[0]);
    if (first == KeyClass::Other) return first;
    for (const Value& v : keys)
        if (one(v) != first) return KeyClass::Other;
    return first;
}

// Whether the budgets surely cover `n` sort entries: their memory and the work it costs.
bool entries_fit(const ResourceMeter& meter, std::size_t n) {
    if (meter.stop_reason()) return false;
    const std::uint64_t bytes = sat_mul(std::uint64_t(n), kSortEntryBytes);
    const std::uint64_t limit = meter.limits().memory, used = meter.memory_current();
    return used <= limit && limit - used >= bytes && remaining_work(meter) >= bytes / 64;
}

}  // namespace

PyStatus sort_values(NativeRuntime& rt, std::vector<Value>& items, Value key, bool reverse) {
    Heap& heap = rt.heap();
    ResourceMeter& meter = rt.meter();
    const std::size_t n = items.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) return fail(PyError::resource(std::string(kMemoryLimitText)));
    const bool keyed = key.is_present() && !key.is_none();
    std::vector<Value> keys;
    if (!keyed && entries_fit(meter, n)) {
        // Nothing runs between the entries' charges: they are paid together.
        for (const Value& item : items) heap.push_root(item);
        keys = items;
        TRY_DO(charge_native_memory(heap, meter, n * kSortEntryBytes));
    } else {
        keys.reserve(n);
        for (const Value& item : items) {
            heap.push_root(item);
            if (keyed) {
                TRY_ASSIGN(k, rt.call(key, std::span<const Value>(&item, 1)));
                heap.push_root(k);
                keys.push_back(k);
            } else {
                keys.push_back(item);
            }
            TRY_DO(charge_native_memory(heap, meter, kSortEntryBytes));
        }
    }
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = std::uint32_t(i);
    switch (classify(heap, keys)) {
        case KeyClass::Int:
            TRY_DO(sort_native<std::int64_t>(meter, keys, order, reverse, true, [](const Value& v) { return v.as_int(); }));
            break;
        case KeyClass::Float: {
            // A NaN is unordered: its runs are merged entry by entry.
            const bool ordered = std::none_of(keys.begin(), keys.end(), [](const Value& v) { return std::isnan(v.as_float()); });
            TRY_DO(sort_native<double>(meter, keys, order, reverse, ordered, [](const Value& v) { return v.as_float(); }));
            break;
        }
        case KeyClass::Str:
            // UTF-8 byte order is code point order. Inline texts point into `keys`, which stays put.
            TRY_DO(sort_native<std::string_view>(meter, keys, order, reverse, true,
                                                 [&](const Value& v) { return *exact_str_view(heap, v); }));
            break;
        case KeyClass::Other: {
            if (rt.sequence_comparison_nests()) {
                if (const auto rows = number_rows(heap, keys)) {
                    TRY_DO(merge_number_rows(rt, keys, *rows, order, reverse));
                    break;
                }
                if (auto tuples = tuple_keys(heap, keys)) {
                    TRY_DO(merge_tuple_keys(rt, keys, tuples->first, tuples->second, order, reverse));
                    break;
                }
            }
            // Through `<`: instances of one program class have their `__lt__` looked up once.
            // Such keys lie anywhere in the heap, long out of the cache once there are many: the
            // entries after each run's head, which the next comparisons reach, are fetched ahead.
            // Each run's entries are fetched as its head moves on to them.
            LessThanSite site;
            std::size_t fetched_i = ~std::size_t(0), fetched_j = ~std::size_t(0);
            auto ahead = [&](const MergeRun& run) __attribute__((always_inline)) {
                if (run.i != fetched_i) fetch_ahead(heap, keys, run.order, fetched_i = run.i, run.mid);
                if (run.j != fetched_j) fetch_ahead(heap, keys, run.order, fetched_j = run.j, run.end);
            };
            TRY_DO(merge_passes<false>(
                meter, order, reverse,
                [&](std::uint32_t x, std::uint32_t y) { return rt.less_than_at(site, keys[x], keys[y]); }, ahead));
            break;
        }
    }
    std::vector<Value> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = items[order[i]];
    items = std::move(sorted);
    return {};
}

}  // namespace tw::py
