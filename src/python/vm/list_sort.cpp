// The stable bottom-up merge sort behind list.sort and sorted(). Keys that are all ints, all
// floats or all strs are compared natively; any other keys through the `<` operator, which may
// run program code. One work unit is paid for each comparison the bottom-up merge makes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/sat.h"
#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/vm/engine.h"
#include "python/vm/sequence_support.h"
#include "python/vm/sequences.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

// The work the CPU budget still allows.
std::uint64_t remaining_work(const ResourceMeter& meter) {
    if (meter.stop_reason()) return 0;
    const std::uint64_t limit = meter.limits().cpu, used = meter.cpu_used();
    return used >= limit ? 0 : limit - used;
}

// The bottom-up merge over a permutation of the entries; `less(x, y)` answers key x < key y and
// may run Python code, so one unit is charged before each comparison. A `Native` comparison runs
// nothing: a merge the budget surely covers is paid at its end.
template <bool Native, class Less>
PyStatus merge_passes(RuntimeContext& ctx, std::vector<std::uint32_t>& order, bool reverse, Less&& less) {
    ResourceMeter& meter = ctx.machine.meter;
    const std::size_t n = order.size();
    std::vector<std::uint32_t> dest(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        std::size_t out = 0;
        for (std::size_t start = 0; start < n; start += 2 * width) {
            const std::size_t mid = std::min(start + width, n), end = std::min(mid + width, n);
            std::size_t i = start, j = mid;
            const bool batch = Native && remaining_work(meter) >= end - start;
            while (i < mid && j < end) {
                if (!batch) TRY_DO(python_charge_work(meter, 1));
                TRY_ASSIGN(right, reverse ? less(order[i], order[j]) : less(order[j], order[i]));
                dest[out++] = right ? order[j++] : order[i++];
            }
            if (batch) TRY_DO(python_charge_work(meter, (i - start) + (j - mid)));
            while (i < mid) dest[out++] = order[i++];
            while (j < end) dest[out++] = order[j++];
        }
        order.swap(dest);
    }
    return {};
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
// merge loop makes. With `Ordered` (the keys are totally ordered) a pair of runs already in order
// is moved whole: the loop would compare every entry of the run that goes first.
template <bool Reverse, bool Ordered, class K>
std::uint64_t merge_runs(const Entry<K>* src, Entry<K>* dst, std::size_t start, std::size_t mid, std::size_t end) {
    if (mid >= end) {
        std::copy(src + start, src + end, dst + start);
        return 0;
    }
    if constexpr (Ordered) {
        if (!take_right<Reverse>(src[mid - 1], src[mid])) {
            std::copy(src + start, src + end, dst + start);
            return mid - start;
        }
        if (take_right<Reverse>(src[start], src[end - 1])) {
            std::copy(src + mid, src + end, dst + start);
            std::copy(src + start, src + mid, dst + start + (end - mid));
            return end - mid;
        }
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

// One pass of merges of runs of `width` over [lo, hi) (a multiple of 2 x width from lo, or the
// end of the entries at n).
template <bool Reverse, bool Ordered, class K>
std::uint64_t merge_pass(const Entry<K>* src, Entry<K>* dst, std::size_t lo, std::size_t hi, std::size_t width,
                         std::size_t n) {
    std::uint64_t compared = 0;
    for (std::size_t start = lo; start < hi; start += 2 * width) {
        const std::size_t mid = std::min(start + width, n), end = std::min(mid + width, n);
        compared += merge_runs<Reverse, Ordered>(src, dst, start, mid, end);
    }
    return compared;
}

// The merges of the bottom-up sort, paid for together at the end: the caller made sure that the
// budget covers every comparison it can make. Merges of runs shorter than a block are done block
// by block while the block stays in the cache; they are the same merges as pass by pass.
template <bool Reverse, bool Ordered, class K>
std::uint64_t merge_all(std::vector<Entry<K>>& entries) {
    constexpr std::size_t kBlock = 4096;
    const std::size_t n = entries.size();
    std::vector<Entry<K>> other(n);
    Entry<K>* src = entries.data();
    Entry<K>* dst = other.data();
    std::uint64_t compared = 0;
    std::size_t width = 1, block_passes = 0;
    for (std::size_t w = 1; w < kBlock && w < n; w *= 2) ++block_passes;
    if (block_passes > 0) {
        for (std::size_t lo = 0; lo < n; lo += kBlock) {
            const std::size_t hi = std::min(lo + kBlock, n);
            Entry<K>*a = src, *b = dst;
            for (std::size_t w = 1, k = 0; k < block_passes; w *= 2, ++k) {
                compared += merge_pass<Reverse, Ordered>(a, b, lo, hi, w, n);
                std::swap(a, b);
            }
        }
        width = std::size_t(1) << block_passes;
        if (block_passes % 2) std::swap(src, dst);
    }
    for (; width < n; width *= 2) {
        compared += merge_pass<Reverse, Ordered>(src, dst, 0, n, width, n);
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

template <class K, class Read>
PyStatus sort_native(RuntimeContext& ctx, std::span<const Value> keys, std::vector<std::uint32_t>& order, bool reverse,
                     bool ordered, Read read) {
    ResourceMeter& meter = ctx.machine.meter;
    if (remaining_work(meter) < comparison_bound(keys.size())) {
        // The budget may run out on the way: the same merges, each paid before it can overrun.
        return merge_passes<true>(ctx, order, reverse,
                            [&](std::uint32_t x, std::uint32_t y) -> PyResult<bool> { return read(keys[x]) < read(keys[y]); });
    }
    std::vector<Entry<K>> entries(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = {read(keys[i]), std::uint32_t(i)};
    std::uint64_t compared;
    if (reverse) compared = ordered ? merge_all<true, true>(entries) : merge_all<true, false>(entries);
    else compared = ordered ? merge_all<false, true>(entries) : merge_all<false, false>(entries);
    TRY_DO(python_charge_work(meter, compared));
    for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].index;
    return {};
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

PyStatus sort_values(RuntimeContext& ctx, std::vector<Value>& items, Value key, bool reverse) {
    Heap& heap = ctx.heap;
    const std::size_t n = items.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) return fail(PyError::resource(std::string(kMemoryLimitText)));
    const bool keyed = key.is_present() && !key.is_none();
    std::vector<Value> keys;
    if (!keyed && entries_fit(ctx.machine.meter, n)) {
        // Nothing runs between the entries' charges: they are paid together.
        for (const Value& item : items) heap.push_root(item);
        keys = items;
        TRY_DO(charge_native_memory(ctx, n * kSortEntryBytes));
    } else {
        keys.reserve(n);
        for (const Value& item : items) {
            heap.push_root(item);
            if (keyed) {
                TRY_ASSIGN(k, call_immediate(ctx, key, std::span<const Value>(&item, 1), {}));
                heap.push_root(k);
                keys.push_back(k);
            } else {
                keys.push_back(item);
            }
            TRY_DO(charge_native_memory(ctx, kSortEntryBytes));
        }
    }
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = std::uint32_t(i);
    switch (classify(heap, keys)) {
        case KeyClass::Int:
            TRY_DO(sort_native<std::int64_t>(ctx, keys, order, reverse, true, [](const Value& v) { return v.as_int(); }));
            break;
        case KeyClass::Float: {
            // A NaN is unordered: its runs are merged entry by entry.
            const bool ordered = std::none_of(keys.begin(), keys.end(), [](const Value& v) { return std::isnan(v.as_float()); });
            TRY_DO(sort_native<double>(ctx, keys, order, reverse, ordered, [](const Value& v) { return v.as_float(); }));
            break;
        }
        case KeyClass::Str:
            // UTF-8 byte order is code point order. Inline texts point into `keys`, which stays put.
            TRY_DO(sort_native<std::string_view>(ctx, keys, order, reverse, true,
                                                 [&](const Value& v) { return *exact_str_view(heap, v); }));
            break;
        case KeyClass::Other:
            TRY_DO(merge_passes<false>(ctx, order, reverse, [&](std::uint32_t x, std::uint32_t y) -> PyResult<bool> {
                TRY_ASSIGN(r, compare_operation(ctx, std::uint8_t(CompareOperator::Lt), keys[x], keys[y]));
                if (r.is_bool()) return r.as_bool();
                return truth(ctx, r);
            }));
            break;
    }
    std::vector<Value> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = items[order[i]];
    items = std::move(sorted);
    return {};
}

}  // namespace tw::py::vm
