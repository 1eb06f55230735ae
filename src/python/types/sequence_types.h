// The list type and the storage the sequence code shares: reading list and tuple items, changing a
// list's items with its modeled size kept, native memory charges, the argument checks of the
// method rows, linear search, concatenation and repetition; list's method rows, the slots of list
// and tuple, and the stable merge sort behind list.sort and sorted().
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"

namespace tw::py {

class NativeRuntime;

// Modeled bytes of one Value in a native temporary, and of one sort entry.
inline constexpr std::uint64_t kValueBytes = 16;
inline constexpr std::uint64_t kSortEntryBytes = 64;

enum class SequenceKind : std::uint8_t { List, Tuple };
inline HeapObjectKind sequence_kind(SequenceKind kind) {
    return kind == SequenceKind::List ? HeapObjectKind::List : HeapObjectKind::Tuple;
}

// The heap, meter and roots a sequence operation charges and allocates through.
struct SequenceStore {
    Heap& heap;
    ResourceMeter& meter;
    RootSource* roots;
};
SequenceStore sequence_store(NativeRuntime& rt);

inline std::optional<SequenceItems> sequence_items_of(const Heap& heap, const Value& v, HeapObjectKind kind) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->kind() != kind) return std::nullopt;
    if (kind == HeapObjectKind::List) return std::get<ListPayload>(s->object).items;
    return std::get<TuplePayload>(s->object).items;
}
inline const BigInt* big_int_of(const Heap& heap, const Value& v) {
    const HeapSlot* s = heap.get_if_object(v);
    const auto* b = s ? std::get_if<BigIntPayload>(&s->object) : nullptr;
    return b ? b->value.get() : nullptr;
}
inline bool is_big_int(const Heap& heap, const Value& v) { return big_int_of(heap, v) != nullptr; }
// The text of a str (not of a subclass instance); the view of an inline str points into `v`.
inline std::optional<std::string_view> exact_str_view(const Heap& heap, const Value& v) {
    if (v.is_inline_str()) return v.inline_str();
    const HeapSlot* s = heap.get_if_object(v);
    if (const auto* h = s ? std::get_if<HeapStr>(&s->object) : nullptr) return std::string_view(h->text);
    return std::nullopt;
}

// A native allocation: memory refunded when the native-call scope ends, plus one work unit per 64
// bytes.
PyStatus charge_native_memory(Heap& heap, ResourceMeter& meter, std::uint64_t bytes);
// The charges of `left + right` of two lists or two tuples holding `left` and `right` items: the
// joined items' room, then a unit per item of the right one.
inline PyStatus charge_sequence_join(Heap& heap, ResourceMeter& meter, std::uint64_t left, std::uint64_t right) {
    if (PyStatus s = charge_native_memory(heap, meter, (left + right) * kValueBytes); !s) return s;
    return python_charge_work(meter, right);
}
// A copy of the items of a list or tuple, each rooted; TypeError "expected list, got {}" style
// errors are the callers'.
PyResult<std::vector<Value>> sequence_items(Heap& heap, Value sequence);
// Appends to a list / replaces its whole content, growing or shrinking its modeled size.
PyStatus list_extend_items(SequenceStore store, Value list, std::span<const Value> more);
PyStatus list_replace_items(SequenceStore store, Value list, std::vector<Value> items);

// The checks a method row makes first, in this order: positional count, keywords, receiver kind.
PyStatus method_prologue_checks(const Heap& heap, const TypeRegistry& types, const NativeCall& call,
                                std::string_view name, std::size_t min, std::size_t max, Value receiver,
                                HeapObjectKind kind);
// Whether those checks pass.
inline bool method_prologue_passes(const Heap& heap, const NativeCall& call, std::size_t min, std::size_t max,
                                   Value receiver, HeapObjectKind kind) {
    const std::size_t n = call.positional.size();
    if (n < min || n > max || !call.keywords.empty()) return false;
    const HeapSlot* slot = heap.get_if_object(receiver);
    return slot && slot->kind() == kind;
}
inline PyStatus method_prologue(const Heap& heap, const TypeRegistry& types, const NativeCall& call,
                                std::string_view name, std::size_t min, std::size_t max, Value receiver,
                                HeapObjectKind kind) {
    if (method_prologue_passes(heap, call, min, max, receiver, kind)) [[likely]]
        return {};
    return method_prologue_checks(heap, types, call, name, min, max, receiver, kind);
}

// Calls `visit(i, equal)` for the items of a list or tuple at `start` and on (to `stop` or the
// live length, the smaller), one unit each, until it answers true. Items identical to the needle,
// and equal small ints, are equal without calling anything; `equal(item, needle)` answers the
// others (the item on the left), and only its call roots anything. The items are read in place,
// afresh after each comparison.
template <class Equal, class Visit>
PyStatus each_item_equal(Heap& heap, ResourceMeter& meter, Value sequence, Value needle, std::size_t start,
                         std::size_t stop, Equal&& equal, Visit&& visit) {
    heap.push_root(sequence), heap.push_root(needle);
    const std::size_t roots = heap.root_depth();
    for (std::size_t i = start;; ++i) {
        const HeapSlot* s = heap.get_if_object(sequence);
        const std::optional<SequenceItems> items =
            s && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple) ? sequence_items(s->object)
                                                                                              : std::nullopt;
        if (!items || i >= std::min(stop, items->size())) return {};
        if (auto charged = python_charge_work(meter, 1); !charged) return charged;
        const Value item = (*items)[i];
        bool eq = item == needle;
        if (eq) {
        } else if (item.is_int() && needle.is_int()) {
            eq = item.as_int() == needle.as_int();
        } else {
            PyResult<bool> r = equal(item, needle);
            if (!r) return fail(std::move(r.error()));
            eq = *r;
            heap.truncate_roots(roots, meter);
        }
        if (visit(i, eq)) return {};
    }
}

// `needle in sequence`, sequence.count(needle) and sequence.index(needle[, start[, stop]]) of a
// list or tuple over `each_item_equal`; `args` holds the needle and the bounds, and `type_name`
// names the type in ValueError "{type}.index(x): x not in {type}".
template <class Equal>
PyResult<bool> sequence_contains(Heap& heap, ResourceMeter& meter, Value sequence, Value needle, Equal&& equal) {
    bool found = false;
    if (auto r = each_item_equal(heap, meter, sequence, needle, 0, SIZE_MAX, equal,
                                 [&](std::size_t, bool eq) { return found = eq; });
        !r)
        return fail(std::move(r.error()));
    return found;
}
template <class Equal>
PyResult<Value> sequence_count_of(Heap& heap, ResourceMeter& meter, Value sequence, Value needle, Equal&& equal) {
    std::int64_t n = 0;
    if (auto r = each_item_equal(heap, meter, sequence, needle, 0, SIZE_MAX, equal, [&](std::size_t, bool eq) {
            n += eq;
            return false;
        });
        !r)
        return fail(std::move(r.error()));
    return Value::from_int(n);
}
// The start and stop of an index search over `length` items (clamped as slice bounds are);
// TypeError "slice index must be an integer" for a bound of another type.
PyResult<std::pair<std::int64_t, std::int64_t>> index_search_bounds(std::span<const Value> args, std::int64_t length);
PyError index_not_found(std::string_view type_name);
template <class Equal>
PyResult<Value> sequence_index_of(Heap& heap, ResourceMeter& meter, Value sequence, std::span<const Value> args,
                                  std::string_view type_name, Equal&& equal) {
    const HeapSlot* s = heap.get_if_object(sequence);
    const std::optional<SequenceItems> items = s ? sequence_items(s->object) : std::nullopt;
    auto bounds = index_search_bounds(args, items ? std::int64_t(items->size()) : 0);
    if (!bounds) return fail(std::move(bounds.error()));
    const auto [start, stop] = *bounds;
    std::optional<std::int64_t> found;
    if (start < stop) {
        auto r = each_item_equal(heap, meter, sequence, args[0], std::size_t(start), std::size_t(stop), equal,
                                 [&](std::size_t i, bool eq) {
                                     if (eq) found = std::int64_t(i);
                                     return eq;
                                 });
        if (!r) return fail(std::move(r.error()));
    }
    if (found) return Value::from_int(*found);
    return fail(index_not_found(type_name));
}

// `left + right` of two lists or two tuples; nothing when the right operand is of another kind.
PyResult<std::optional<Value>> sequence_concat(SequenceStore store, SequenceKind kind, Value left, Value right);
// `sequence * count`; nothing when the count is no integer.
PyResult<std::optional<Value>> sequence_repeat(SequenceStore store, SequenceKind kind, Value sequence, Value count);

// The failure of a key a list, bytes or bytearray item can't take (`what` names the sequence):
// IndexError "cannot fit 'int' into an index-sized integer" for an int beyond 64 bits, else
// TypeError "{what} indices must be integers or slices, not {}".
PyError sequence_key_error(NativeRuntime& rt, std::string_view what, Value key);
// list[key] = value and del list[key]; `sequence_key_error` for keys neither an index nor a slice.
PyStatus list_store_subscript(NativeRuntime& rt, Value list, Value key, Value value);
PyStatus list_delete_subscript(NativeRuntime& rt, Value list, Value key);

// Sorts `items` stably by `<` of their keys (the key function's results, or the items when `key`
// is absent or None): a bottom-up merge where the left run wins ties in both directions, one work
// unit charged before each comparison and 64 bytes of native memory per item.
PyStatus sort_values(NativeRuntime& rt, std::vector<Value>& items, Value key, bool reverse);

// The method rows of list.
const NativeClass& list_native_class();
// The slot functions of list and tuple (+, *, item assignment and deletion, comparison) and the
// reversed() slot of list, tuple and range.
void install_sequence_slots(TypeRegistry& registry);

}  // namespace tw::py
