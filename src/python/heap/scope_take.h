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
void append_slot(HeapSlotTable& slots, std::uint64_t memory_limit);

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

// push_back_quick of an entry whose fields `fill` writes in its place: an entry built on the
// stack and copied in is read back in wider loads than its fields were stored in, which stalls
// the copy until the stores are done.
template <class T, class Fill>
[[gnu::always_inline]] inline void emplace_back_quick(std::vector<T>& v, Fill fill) {
    if (v.size() == v.capacity()) [[unlikely]] {
        T x{};
        fill(x);
        push_back_growing(v, x);
    } else {
        fill(v.emplace_back());
    }
}

// place()'s steps in the slot `s` of the handle `h` just taken, its charges paid and its checks
// made: the payload built in its place, its size, type and young mark, and its entry in the young
// list `young`.
template <class P>
[[gnu::always_inline]] inline void build_in_slot(HeapSlot& s, Handle h, std::uint64_t size, TypeId type,
                                                 std::vector<std::uint32_t>& young, P&& payload) {
    std::construct_at(&s.object, std::in_place_type<std::decay_t<P>>, std::forward<P>(payload));
    s.modeled_size = size;
    s.type_id = type;
    s.flags = h.generation | HeapSlot::kYoung;
    push_back_quick(young, h.index);
}

// How many takes ahead of its use a free slot is fetched.
inline constexpr std::size_t kFreeSlotsAhead = 4;

// The fixed types of a namespace, a function, a generator and a list.
inline constexpr TypeId kNamespaceType = type_id(BuiltinType::Native);
inline constexpr TypeId kFunctionType = type_id(BuiltinType::Function);
inline constexpr TypeId kGeneratorType = type_id(BuiltinType::Generator);
inline constexpr TypeId kListType = type_id(BuiltinType::List);
inline constexpr TypeId kIteratorType = type_id(BuiltinType::Iterator);

// The modeled sizes of the iterators loops make.
inline constexpr std::uint64_t kSequenceIteratorBytes = 128;
inline constexpr std::uint64_t kRangeIteratorBytes = 176;
inline constexpr std::uint64_t kDictIteratorBytes = 128;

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

// The slot is neither read nor written, and most objects left unbuilt come in runs (the bound
// methods of a loop's appends, the pairs it unpacks): no slot is fetched.
[[gnu::always_inline]] inline std::uint32_t Heap::take_unbuilt(std::uint64_t size) {
    const Handle h = take_slot<false>();
    young_bytes_ = sat_add(young_bytes_, size);
    heap_detail::emplace_back_quick(unbuilt_, [&](UnbuiltObject& u) {
        u.index = h.index;
        u.generation = h.generation;
        u.size = std::uint32_t(size);
    });
    heap_detail::push_back_quick(young_list_, kUnbuiltEntry);
    return h.index;
}

[[gnu::always_inline]] inline bool Heap::room_for_one(std::uint64_t size, std::uint64_t cpu, std::uint64_t memory,
                                                     const ResourceMeter& meter) const {
    std::uint64_t total;
    return meter.has_room(cpu, memory) && !__builtin_add_overflow(total_bytes_, size, &total) &&
           !(free_list_.empty() && slots_.size() > 0xFFFFFFFFull - 1) && !collection_due(sat_add(young_bytes_, size), meter);
}

[[gnu::always_inline]] inline Value Heap::make_dropped_bound_method(std::uint64_t extra_cpu, ResourceMeter& meter) {
    // insert_known's charges after the extra ones: the checks of both and of
    // reserve_without_collection made once, then the charges, which they found room for.
    constexpr std::uint64_t size = kBoundMethodBytes;
    std::uint64_t work;
    if (__builtin_add_overflow(extra_cpu, size / 64, &work) || !room_for_one(size, work, size, meter))
        return Value::absent();
    meter.charge_with_room(work, size);
    total_bytes_ += size;
    const std::uint32_t index = take_unbuilt(size);
    return Value::object(Handle{index, unbuilt_.back().generation});
}

[[gnu::always_inline]] inline bool Heap::fits_at_once(std::uint64_t n, const ResourceMeter& meter) const {
    const std::uint64_t size = kSlotBytes + n * kValueSlotBytes;
    return n <= kMostItemsMadeAtOnce && room_for_one(size, size / 64, size, meter);
}

[[gnu::always_inline]] inline Value Heap::make_unfilled_tuple(std::uint64_t n, ResourceMeter& meter) {
    // insert_known's charges when neither can fail and nothing collects: its checks made at
    // once, then both charges, which they found room for. A refusal changes nothing, whichever
    // check makes it.
    if (!fits_at_once(n, meter)) [[unlikely]]
        return Value::absent();
    const std::uint64_t size = kSlotBytes + n * kValueSlotBytes;
    meter.charge_with_room(size / 64, size);
    total_bytes_ += size;
    // Most such tuples are dropped at once, and their slots are then never read or written
    // before they are taken again.
    const std::uint32_t index = take_unbuilt(size);
    return Value::object(Handle{index, unbuilt_.back().generation});
}

[[gnu::always_inline]] inline HeapSlot* Heap::grow_after_dropped_bound_method(const HeapSlot* object,
                                                                              std::uint64_t growth,
                                                                              std::uint64_t first_changed,
                                                                              std::uint64_t cpu,
                                                                              ResourceMeter& meter) {
    // Both charges at once: the sizes they add pass no bound and leave room for each other, so
    // each alone would have been taken without a collection, and the sums come out the same.
    // reserve_without_collection's checks, those of its charge and of the work made once with
    // them.
    std::uint64_t bytes, sum;
    if (__builtin_add_overflow(kBoundMethodBytes, growth, &bytes) ||
        __builtin_add_overflow(object->modeled_size, growth, &sum) || !room_for_one(bytes, cpu, bytes, meter))
        return nullptr;
    meter.charge_with_room(cpu, bytes);
    // place()'s bookkeeping, the bound method left unbuilt: nothing can see it, and the next young
    // collection frees it at its place. A new slot may move the others.
    const std::size_t index = std::size_t(object - slots_.data());
    total_bytes_ += kBoundMethodBytes;
    take_unbuilt(kBoundMethodBytes);
    HeapSlot& s = slots_[index];
    count_growth(s, growth);
    return first_changed == kStoresNothingYoung ? &s : &slot_mut_tail(&s, first_changed);
}

[[gnu::always_inline]] inline Namespace* Heap::fill_scope_slot(Handle h, std::uint64_t nslots, std::uint64_t size) {
    Box<Namespace> scope = take_namespace();
    Namespace* ns = scope.get();
    // A spare or a new record holds no slots, and room for a few in the record itself. One
    // refilled for a scope of more slots than that gets room for more, so that it seldom
    // reallocates again.
    auto& slots = ns->slots;
    if (slots.capacity() < nslots) [[unlikely]]
        slots.reserve(std::max<std::uint64_t>(nslots, kScopeSlotRoom));
    slots.resize(nslots);
    heap_detail::build_in_slot(slots_[h.index], h, size, heap_detail::kNamespaceType, young_list_,
                               NamespacePayload{std::move(scope)});
    return ns;
}

[[gnu::always_inline]] inline Namespace* Heap::make_scope(std::uint64_t nslots, Value& handle, ResourceMeter& meter) {
    // insert_known's charges when neither can fail and nothing collects: the CPU charge's checks,
    // reserve_without_collection's and place's made at once, each once, then both charges.
    constexpr std::uint64_t kMaxSlots = std::uint64_t(1) << 32;
    const std::uint64_t size = Namespace::kBaseBytes + nslots * Namespace::kSlotBytes;
    if (nslots > kMaxSlots || !room_for_one(size, size / 64, size, meter)) [[unlikely]]
        return nullptr;
    // The heap slot first, while the free list's ends are at hand from the check.
    const Handle h = take_slot<true>();
    meter.charge_with_room(size / 64, size);
    total_bytes_ += size;
    young_bytes_ = sat_add(young_bytes_, size);
    handle = Value::object(h);
    return fill_scope_slot(h, nslots, size);
}

[[gnu::always_inline]] inline Namespace* Heap::make_scope_and_generator(std::uint64_t nslots,
                                                                       Box<GeneratorRecord>& record, Value& scope,
                                                                       Value& generator, ResourceMeter& meter) {
    // make_scope's scope, then allocate_generator's generator of a record with no saved stacks
    // (its size its code's alone): the checks of both allocations made at once, on the sums of
    // their charges, which pass exactly when each would pass in turn; then both charges.
    constexpr std::uint64_t kMaxSlots = std::uint64_t(1) << 32, kMaxCode = std::uint64_t(1) << 40;
    const GeneratorRecord& g = *record;
    const std::uint64_t code_size = g.code_size;
    if (nslots > kMaxSlots || code_size >= kMaxCode || !g.saved_values.empty() || !g.saved_handlers.empty() ||
        !g.saved_exceptions.empty() || !g.saved_with.empty()) [[unlikely]]
        return nullptr;
    const std::uint64_t scope_size = Namespace::kBaseBytes + nslots * Namespace::kSlotBytes;
    const std::uint64_t generator_size = kSlotBytes + code_size * kValueSlotBytes;
    const std::uint64_t both = scope_size + generator_size;
    const std::uint64_t young = sat_add(young_bytes_, both);
    std::uint64_t total;
    if (!meter.has_room(scope_size / 64 + generator_size / 64, both) || collection_due(young, meter) ||
        __builtin_add_overflow(total_bytes_, both, &total) || free_list_.size() < 2) [[unlikely]]
        return nullptr;
    const Handle hs = take_slot<true>();
    const Handle hg = take_slot<true>();
    meter.charge_with_room(scope_size / 64 + generator_size / 64, both);
    total_bytes_ = total;
    young_bytes_ = young;
    scope = Value::object(hs);
    Namespace* ns = fill_scope_slot(hs, nslots, scope_size);
    push_root_handle(hs);
    heap_detail::build_in_slot(slots_[hg.index], hg, generator_size, heap_detail::kGeneratorType, young_list_,
                               GeneratorPayload{std::move(record)});
    push_root_handle(hg);
    generator = Value::object(hg);
    return ns;
}

template <bool Rooted, class Make>
[[gnu::always_inline]] inline Value Heap::make_at_once(TypeId type, std::uint64_t size, ResourceMeter& meter,
                                                      Make&& make, std::uint64_t work, std::uint64_t native_bytes) {
    // insert_known's charges as make_scope makes them: every check of the CPU charge,
    // reserve_without_collection and place at once, then both charges. Work and native bytes
    // beside the object are checked on the sums, which pass exactly when each would pass in turn
    // (only the object's young bytes can start a collection).
    if (!room_for_one(size, work + size / 64, native_bytes + size, meter)) [[unlikely]]
        return Value::absent();
    const Handle h = take_slot<true>();
    meter.charge_with_room(work + size / 64, native_bytes + size);
    if (native_bytes) record_native_charge(native_bytes);
    total_bytes_ += size;
    young_bytes_ = sat_add(young_bytes_, size);
    // place()'s steps, its checks made above.
    heap_detail::build_in_slot(slots_[h.index], h, size, type, young_list_, make());
    if constexpr (Rooted) push_root_handle(h);
    return Value::object(h);
}

[[gnu::always_inline]] inline Value Heap::make_function(Box<FunctionRecord>& record, std::uint64_t size,
                                                       ResourceMeter& meter) {
    return make_at_once<true>(heap_detail::kFunctionType, size, meter,
                              [&] { return FunctionPayload{std::move(record)}; });
}

[[gnu::always_inline]] inline Value Heap::make_empty_list(ResourceMeter& meter) {
    // try_sequence's object for no items: its payload an empty vector (the one take_items gives
    // for no items holds no storage), not rooted.
    return make_at_once<false>(heap_detail::kListType, kSlotBytes, meter, [] { return ListPayload{}; });
}

[[gnu::always_inline]] inline Value Heap::make_iterator(const SequenceIteratorPayload& payload, ResourceMeter& meter) {
    return make_at_once<true>(heap_detail::kIteratorType, heap_detail::kSequenceIteratorBytes, meter,
                              [&] { return payload; });
}
[[gnu::always_inline]] inline Value Heap::make_iterator(const RangeIteratorPayload& payload, ResourceMeter& meter) {
    return make_at_once<true>(heap_detail::kIteratorType, heap_detail::kRangeIteratorBytes, meter,
                              [&] { return payload; });
}
[[gnu::always_inline]] inline Value Heap::make_iterator(const DictIteratorPayload& payload, ResourceMeter& meter) {
    return make_at_once<true>(heap_detail::kIteratorType, heap_detail::kDictIteratorBytes, meter,
                              [&] { return payload; });
}

[[gnu::always_inline]] inline Value Heap::make_int_set_iterator(std::vector<Value>& keys, ResourceMeter& meter) {
    // The snapshot's charges (64 bytes and one unit of work an element, the bytes recorded as a
    // native charge), then allocate_object's of the iterator, a list's size.
    constexpr std::uint64_t kMaxElements = std::uint64_t(1) << 40, kElementBytes = 64;
    const std::uint64_t n = keys.size();
    if (n > kMaxElements) [[unlikely]]
        return Value::absent();
    return make_at_once<true>(heap_detail::kIteratorType, kSlotBytes + n * kValueSlotBytes, meter,
                              [&] { return ValuesIteratorPayload{0, std::move(keys)}; }, n, n * kElementBytes);
}

}  // namespace tw::py
