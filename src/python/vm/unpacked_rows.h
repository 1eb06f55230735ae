// The steps of loops that unpack each item at once (`for k, v in d.items()`, the rows of
// enumerate and zip): the items go to the loop and the tuple each step is charged for is
// allocated unfilled. In line: the loop takes one at every step.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/vm/runtime_context.h"
#include "python/vm/try.h"

namespace tw::py::vm {

// Roots the items of a row that its sources hold (each that is a heap object), for what looks
// at the roots before the row is stored: a collection, or the header after the step.
[[gnu::always_inline]] inline void root_row(Heap& heap, std::span<const Value> row) {
    for (const Value& v : row) heap.push_root(v);
}

// The tuple of a step unpacked at once: allocated unfilled. Its items, held by the sources they
// came from, are rooted only when the allocation may collect (the general path roots them for
// that). The handle goes to `tuple` in place, not through the result, which the caller reads at
// once.
[[gnu::always_inline]] inline PyStatus unfilled_row_tuple(RuntimeContext& ctx, std::span<const Value> row, Value& tuple) {
    Heap& heap = ctx.heap;
    tuple = heap.make_unfilled_tuple(row.size(), ctx.machine.meter);
    if (tuple.is_present()) [[likely]]
        return {};
    root_row(heap, row);
    TRY_ASSIGN(made, heap.allocate_unfilled_tuple(row.size(), ctx.roots, ctx.machine.meter));
    tuple = made;
    return {};
}

// The next entry of a dict iterator, its position moved past it; none at the end, where the
// iterator stays whatever happens to the dict after.
[[gnu::always_inline]] inline PyResult<const DictSlot*> step_dict_iterator(Heap& heap, const HeapSlot* s,
                                                                         const DictIteratorPayload& p) {
    const HeapSlot* d = heap.get_if_object(p.dict);
    const DictTable* table = d ? dict_table_of(const_cast<HeapObject&>(d->object)) : nullptr;
    if (!table || p.position == UINT64_MAX) return nullptr;
    // Entries added or removed in equal numbers go unnoticed, as they do in CPython.
    if (table->version() != p.version && table->live_count != p.size)
        return fail(PyError::runtime_error("dictionary changed size during iteration"));
    const std::optional<std::uint64_t> at = table->next_live(p.position);
    auto& live = std::get<DictIteratorPayload>(heap.slot_mut_resolved(s).object);
    if (!at) {
        live.position = UINT64_MAX;
        return nullptr;
    }
    live.position = *at + 1;
    return &table->slots[*at];
}

// The step of an items iterator for a tuple unpacked at once (`zip_iterator_unpacked`): the key
// and value left in `row`, rooted only when the tuple's allocation may collect (the dict holds
// them), the tuple allocated with nothing stored in it and left in `tuple`. False at the end. `s`
// is the iterator's live slot.
[[gnu::always_inline]] inline PyResult<bool> dict_items_unpacked(RuntimeContext& ctx, const HeapSlot* s,
                                                                 std::span<Value, 2> row, Value& tuple) {
    Heap& heap = ctx.heap;
    const auto* p = std::get_if<DictIteratorPayload>(&s->object);
    if (!p) return fail(PyError::unsupported("object is not a dict iterator"));
    TRY_ASSIGN(entry, step_dict_iterator(heap, s, *p));
    if (!entry) return false;
    row[0] = entry->key;
    row[1] = entry->value;
    TRY_DO(unfilled_row_tuple(ctx, row, tuple));
    return true;
}

}  // namespace tw::py::vm
