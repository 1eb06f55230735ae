// `obj[key]`, `obj[key] = v` and `x in obj` of the plain builtin containers, answered by the
// dispatch loop without the general paths: a list or tuple with an int index in range, a dict
// (or set) with an inline int or str key whose lookup needs no Python ==. Everything else (a
// subscript's miss, a subclass, any other key) is left to the general path, with nothing
// charged or changed.
#pragma once

#include <optional>

#include "python/heap/error.h"
#include "python/heap/object.h"
#include "python/heap/value.h"
#include "python/vm/exec_state.h"

namespace tw::py {

struct RuntimeContext;
class ValueStack;

namespace vm {

enum class FastSubscript : std::uint8_t {
    Missed,   // nothing done: run the general path
    Done,     // answered without any charge
    Charged,  // answered; the meter was charged
    Failed,   // the error is in `error`; the operands are popped
};

// LoadSubscr: container and key on top of `stack` (at least two values above the frame's). An
// instance of a program subclass of list or tuple whose classes define no __getitem__ reads an
// int index as the plain container does.
FastSubscript load_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error);
// Whether a type's item slot is the one the builtin str, list, tuple and range share (a program
// subclass of them that defines no __getitem__ inherits it).
bool is_builtin_item_slot(const SlotEntry& e);
// Whether the special-method site of `type` for `slot` (see `class_dunder_of`) remembers that
// the classes define no such method while no class attribute changes; `cls` then gets the class
// that the lookup roots.
[[gnu::always_inline]] inline bool remembered_no_dunder(const Interpreter& in, TypeId type, DunderSlot slot, Value& cls) {
    const Interpreter::DunderSite* site =
        in.find_dunder_site(type, std::uint32_t(slot), in.type_site_key(type), std::uint32_t(slot));
    if (!site || site->kind != 2) return false;
    cls = site->cls;
    return true;
}
// StoreSubscr: value, container and key on top of `stack` (at least three). An instance of a
// program subclass of list whose classes define no __setitem__ stores at an int index as the
// plain list does.
FastSubscript store_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error);

// DeleteSubscr: container and key on top of `stack` (at least two), a key found in a plain dict.
FastSubscript delete_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error);

// Whether the last subscript load of `dict` found `key` absent without Python == and the table
// has not changed since: the same lookup's charges (its hash's, a unit per candidate) paid at
// once, true; false, with nothing charged, otherwise or when the meter would refuse them.
bool reuse_absent_dict_key(RuntimeContext& ctx, const Value& dict, const Value& key);

// BuildSlice of `bounds` (start, stop, step; already taken off the stack) right before the
// LoadSubscr (`store` false) or StoreSubscr it feeds, the container on top of `stack` (the value
// below it for a store): both at once as they run apart, with the charges they make, the slice
// itself left unbuilt, for a plain list (or, read, a tuple, bytes, bytearray or ASCII str) and int
// or None bounds when no charge would be refused or collect (`Heap::try_dropped_slice`). Missed
// with nothing changed otherwise.
FastSubscript slice_subscript_fast(RuntimeContext& ctx, ValueStack& stack, const Value (&bounds)[3], bool store,
                                   PyError& error);

// CompareOp `in` / `not in` (`negate`) with a plain dict, set or frozenset on top of `stack`
// and the element below it (at least two values above the frame's).
FastSubscript contains_fast(RuntimeContext& ctx, ValueStack& stack, bool negate, PyError& error);

// The number of items of a range, as len() counts them; none past the largest index (len()'s
// OverflowError).
[[gnu::always_inline]] inline std::optional<std::uint64_t> range_count(const RangePayload& r) {
    const std::uint64_t n = range_items(r);
    if (n > std::uint64_t(INT64_MAX)) return std::nullopt;
    return n;
}

// The item at index `i` of a range (counted from the end when negative), as its subscript reads
// it; none when the index is out of range. The item lies between the start and the stop: it fits.
[[gnu::always_inline]] inline std::optional<std::int64_t> range_item(const RangePayload& r, std::int64_t i) {
    const std::optional<std::uint64_t> n = range_count(r);
    if (!n) return std::nullopt;
    if (i < 0) i += std::int64_t(*n);
    if (i < 0 || std::uint64_t(i) >= *n) return std::nullopt;
    return std::int64_t(std::uint64_t(r.start) + std::uint64_t(i) * std::uint64_t(r.step));
}

// GetIter of a plain list, tuple or range on top of `stack` (at least one value above the
// frame's): the iterator made in its place, its memory charged. A builtin iterator (a generator
// among them) is its own iterator: Done, the stack unchanged.
FastSubscript get_iter_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error);

}  // namespace vm
}  // namespace tw::py
