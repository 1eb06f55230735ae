// The heap's slot taking, and the scopes made straight in a slot with it: inline here for the
// call paths that make a scope on every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/sat.h"
#include "kernel/meter.h"
#include "python/heap/heap.h"

namespace tw::py {

namespace heap_detail {

// A new free slot at the end of the table (out of line), its room chosen for `memory_limit`.
void append_slot(std::vector<HeapSlot>& slots, std::uint64_t memory_limit);

// push_back with the growing out of line: the paths that add an entry on every object stay small.
template <class T>
[[gnu::noinline]] void push_back_growing(std::vector<T>& v, const T& x) {
    v.push_back(x);
}
template <class T>
[[gnu::always_inline]] inline void push_back_quick(std::vector<T>& v, const T& x) {
    if (v.size() == v.capacity()) [[unlikely]]
        push_back_growing(v, x);
    else
        v.push_back(x);
}

// How many takes ahead of its use a free slot is fetched.
inline constexpr std::size_t kFreeSlotsAhead = 4;

// The slots a new scope record has room for at least (the room of one refilled for a larger
// scope is Heap::kScopeSlotRoom): larger allocations for every new record cost the allocator
// more than the reallocations they save.
inline constexpr std::uint64_t kNewScopeSlotRoom = 4;

// The fixed type of a namespace.
inline constexpr TypeId kNamespaceType = type_id(BuiltinType::Native);

}  // namespace heap_detail

template <bool FetchNext>
[[gnu::always_inline]] inline Handle Heap::take_slot() {
    if (free_list_.empty()) [[unlikely]] {
        const auto index = std::uint32_t(slots_.size());
        heap_detail::append_slot(slots_, gc_limits_of_);
        slot_count_.n = slots_.size();
        return Handle{index, 0};
    }
    const FreeEntry* top = free_list_.data() + free_list_.size() - 1;
    const Handle h{top->index, top->generation};
    free_list_.pop_back();
    // The slots of the next objects made lie anywhere, long out of the cache: the one a few takes
    // ahead is fetched now, so that it is there by the time it is written. The nearer ones were
    // fetched by the takes before, or lie where the last sweep wrote them.
    if constexpr (FetchNext) {
        constexpr auto ahead = std::ptrdiff_t(heap_detail::kFreeSlotsAhead);
        if (top - free_list_.data() >= ahead) [[likely]]
            prefetch_lines(slots_.data() + top[-ahead].index);
        else if (top != free_list_.data())
            prefetch_lines(slots_.data() + top[-1].index);
    }
    return h;
}

[[gnu::always_inline]] inline Namespace* Heap::make_scope(std::uint64_t nslots, Value& handle, ResourceMeter& meter) {
    // insert_known's charges when neither can fail and nothing collects: the CPU charge's checks,
    // reserve_without_collection's and place's made at once, each once, then both charges.
    constexpr std::uint64_t kMaxSlots = std::uint64_t(1) << 32;
    const std::uint64_t size = Namespace::kBaseBytes + nslots * Namespace::kSlotBytes;
    const std::uint64_t young = sat_add(young_bytes_, size);
    std::uint64_t total;
    if (nslots > kMaxSlots || !meter.has_room(size / 64, size) || meter.limits().memory != gc_limits_of_ ||
        old_bytes_ >= std::max(next_full_threshold_, gc_limits_.full_floor) || young > gc_limits_.young_limit ||
        __builtin_add_overflow(total_bytes_, size, &total) || (free_list_.empty() && slots_.size() > 0xFFFFFFFFull - 1))
        [[unlikely]]
        return nullptr;
    // The heap slot first, while the free list's ends are at hand from the check.
    const Handle h = take_slot<true>();
    meter.charge_with_room(size / 64, size);
    total_bytes_ = total;
    young_bytes_ = young;
    Box<Namespace> scope = spare_namespaces_.take();
    Namespace* ns = scope.get();
    // A spare or a new record holds no slots. A new record gets room for a few, and one refilled
    // for a scope of more slots than it had room for gets room for more, so that it seldom
    // reallocates again.
    std::vector<Value>& slots = ns->slots;
    if (slots.capacity() < nslots) [[unlikely]]
        slots.reserve(std::max<std::uint64_t>(
            nslots, slots.capacity() == 0 ? heap_detail::kNewScopeSlotRoom : kScopeSlotRoom));
    for (std::uint64_t i = 0; i < nslots; ++i) slots.emplace_back(Value::absent());
    // place()'s steps, its checks made above.
    HeapSlot& s = slots_[h.index];
    std::construct_at(&s.object, std::in_place_type<NamespacePayload>, NamespacePayload{std::move(scope)});
    s.modeled_size = size;
    s.type_id = heap_detail::kNamespaceType;
    s.flags = h.generation | HeapSlot::kYoung;
    heap_detail::push_back_quick(young_list_, h.index);
    handle = Value::object(h);
    return ns;
}

}  // namespace tw::py
