// The commonest attribute store, a new attribute that takes a shaped object one step along its
// shape's transitions, in line for the interpreter's loop. Everything else goes through
// python/objects/instance.h.
#pragma once

#include <cstdint>

#include "python/heap/heap.h"
#include "python/objects/instance.h"

namespace tw::py {

// The modeled size of the store an object gets with its first attribute (the model's first
// attribute is charged besides); fixed, whatever the host layout of the store.
inline constexpr std::uint64_t kAttributeStoreBytes = 208;

// Whether the object's store has been paid for (a store made only to remember the object's
// `__dict__` mapping has not).
[[gnu::always_inline]] inline bool paid_attribute_store(const AttributeStore* store) {
    return store && !store->unpaid;
}

// `instance_add_by_transition` (see python/objects/instance.h), in line; with `cpu` units of work
// charged with the growth, both or neither.
[[gnu::always_inline]] inline bool add_attribute_by_transition(Heap& heap, const HeapSlot* slot, std::uint32_t target,
                                                               Symbol symbol, Value value, ResourceMeter& meter,
                                                               std::uint64_t cpu = 0) {
    const ShapeRecord* next = heap.shapes.record(target);
    if (!next || !next->parent || next->count == 0 || next->attribute != symbol) return false;
    const AttributeStore* store = slot->attributes.get();
    const std::uint32_t shape = store ? store->shape : 0;
    const std::size_t held = store ? store->shaped_values.size() : 0;
    if (*next->parent != shape || (store && store->dictionary) || held != next->count - 1 || held >= kMaxShapedAttributes)
        return false;
    const std::uint64_t growth =
        paid_attribute_store(store) ? kShapedValueBytes : kFirstAttributeBytes + kAttributeStoreBytes;
    const HeapSlot* live = heap.grow_with_work_without_collection(slot, growth, cpu, meter);
    if (!live) return false;
    HeapSlot& mut = heap.slot_mut_resolved(live);
    if (!mut.attributes) mut.attributes = heap.take_attribute_store();
    AttributeStore& s = *mut.attributes;
    s.unpaid = false;
    s.shape = target;
    s.shaped_values.push_back(value);
    return true;
}

}  // namespace tw::py
