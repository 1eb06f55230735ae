// hash(x) of every value: the user class's __hash__, the unhashable builtin kinds, and the fixed
// builtin hashes of numbers, strings, bytes, tuples, slices, ranges, frozensets, generic aliases,
// native handles and registered values; everything else hashes by identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "python/heap/error.h"
#include "python/heap/heap.h"
#include "python/heap/value.h"
#include "python/number/hash.h"

namespace tw::py {

class NativeRuntime;
class Heap;
class TypeRegistry;

inline constexpr std::uint32_t kMaxHashDepth = 256;

// hash(x): py_hash at depth 0.
PyResult<std::int64_t> py_hash_entry(NativeRuntime& rt, Value v);
// The hash a dict or set stores for a key: small integers hash to themselves at no charge (-1
// is -2); everything else is hash(x).
PyResult<std::uint64_t> py_hash_key(NativeRuntime& rt, Value v);
PyResult<std::int64_t> py_hash(NativeRuntime& rt, Value v, std::uint32_t depth);
// The hash of what a user __hash__ returned: an integer, reduced like any other; TypeError for
// anything else.
PyResult<std::int64_t> py_hash_of_result(const Heap& heap, Value result);
// The hash of a value without a user __hash__.
PyResult<std::int64_t> py_hash_builtin(NativeRuntime& rt, Value v, std::uint32_t depth);
// The text of a heap bytes or str of the builtin type itself (not of a subclass); none for every
// other value.
struct ExactText {
    std::string_view text;
    bool bytes = false;
    std::int64_t* hash = nullptr;  // a bytes' kept hash (-1 until first computed)
};
inline std::optional<ExactText> exact_text(const Heap& heap, const Value& v) {
    const HeapSlot* o = heap.get_if_object(v);
    if (!o) return std::nullopt;
    if (const auto* b = std::get_if<BytesPayload>(&o->object); b && o->type_id == type_id(BuiltinType::Bytes))
        return ExactText{b->bytes, true, &b->hash};
    if (const auto* s = std::get_if<HeapStr>(&o->object); s && o->type_id == type_id(BuiltinType::String))
        return ExactText{s->text, false};
    return std::nullopt;
}
// The hash of an exact text, as py_hash_bytes or py_hash_str gives it.
inline std::int64_t exact_text_hash(const ExactText& t) {
    if (t.hash) {
        if (*t.hash == -1) *t.hash = py_hash_bytes(t.text);
        return *t.hash;
    }
    return t.bytes ? py_hash_bytes(t.text) : py_hash_str(t.text);
}
// The hash of an exact tuple of at most 8 immediate ints, bools, floats, Nones and strs, or exact
// bytes and strs on the heap, read straight from its items, and the units hashing it charges;
// none for every other value.
struct ImmediateTupleHash {
    std::int64_t hash = 0;
    std::uint64_t units = 0;
};
std::optional<ImmediateTupleHash> immediate_tuple_hash(const Heap& heap, Value v);
// The same for the value `v` whose heap slot `s` the caller has already found.
std::optional<ImmediateTupleHash> immediate_tuple_hash(const Heap& heap, const HeapSlot& s, Value v);
// The same for a tuple, or a program's tuple subclass keeping tuple's hash, whose items are such
// values, other such tuples (at most 8 items each, nested less than 32 deep) or strs.
std::optional<ImmediateTupleHash> tuple_tree_hash(const Heap& heap, const TypeRegistry& types, Value v);
// How deep `tuple_tree_hash` reads nested tuples.
inline constexpr std::uint32_t kTreeHashDepth = 32;
// `tuple_tree_hash` of a tuple whose hash the walk kept, read without walking; none otherwise.
// In line: every lookup of a cache's tuple key after its first asks it.
[[gnu::always_inline]] inline std::optional<ImmediateTupleHash> kept_tuple_hash(const Heap& heap, const HeapSlot& s) {
    // Its own unit and the kept units, as the walk reads them.
    if (s.kind() == HeapObjectKind::Tuple && s.type_id == type_id(BuiltinType::Tuple)) {
        const TuplePayload& payload = *std::get_if<TuplePayload>(&s.object);
        if (payload.hash_stamp == heap.tuple_hash_stamp() && payload.hash_height < kTreeHashDepth)
            return ImmediateTupleHash{payload.hash, 1 + std::uint64_t(payload.hash_units)};
    }
    return std::nullopt;
}
[[gnu::always_inline]] inline std::optional<ImmediateTupleHash> kept_tuple_hash(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s ? kept_tuple_hash(heap, *s) : std::nullopt;
}
// Keeps the hash `h` of a flat exact tuple in its payload, as the tree walk keeps it: the units of
// its items (all but the tuple's own) and no nested level; `h` back.
inline ImmediateTupleHash keep_flat_hash(const Heap& heap, const TuplePayload& payload, ImmediateTupleHash h) {
    if (h.units - 1 <= TuplePayload::kMaxHashUnits) {
        payload.hash = h.hash;
        payload.hash_units = std::uint32_t(h.units - 1);
        payload.hash_height = 0;
        payload.hash_stamp = heap.tuple_hash_stamp();
    }
    return h;
}
// TypeError "unhashable type: '{}'".
PyError py_unhashable_error(NativeRuntime& rt, Value v);

}  // namespace tw::py
