#include "python/heap/heap.h"
#include "python/heap/value_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <variant>

#include "base/huge_pages.h"
#include "base/panic.h"
#include "base/sat.h"
#include "kernel/meter.h"
#include "python/heap/scope_take.h"

namespace tw::py {

static_assert(sizeof(HeapSlot) == HeapSlot::kHeadBytes + sizeof(HeapObject));

namespace {
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

PyError stale() { return PyError::unsupported(Heap::stale_reference_message()); }

// The fixed type of each payload kind with one.
constexpr BuiltinType kDefaults[] = {
    BuiltinType::Object,       BuiltinType::String,       BuiltinType::Bytes,      BuiltinType::ByteArray,
    BuiltinType::Exception,    BuiltinType::List,         BuiltinType::Tuple,      BuiltinType::Slice,
    BuiltinType::Dict,         BuiltinType::Dict,         BuiltinType::Set,        BuiltinType::FrozenSet,
    BuiltinType::Int,          BuiltinType::Complex,      BuiltinType::Range,      BuiltinType::Float,
    BuiltinType::Function,     BuiltinType::Type,         BuiltinType::Function,   BuiltinType::GenericAlias,
    BuiltinType::Iterator,     BuiltinType::Iterator,     BuiltinType::Iterator,   BuiltinType::Iterator,
    BuiltinType::Iterator,     BuiltinType::Iterator,     BuiltinType::Iterator,   BuiltinType::Generator,
    BuiltinType::Module,       BuiltinType::Native,       BuiltinType::NamespaceDict, BuiltinType::DictKeys,
    BuiltinType::MappingProxy, BuiltinType::Object,       BuiltinType::Object,     BuiltinType::Property,
    BuiltinType::StaticMethod, BuiltinType::ClassMethod,  BuiltinType::Native,     BuiltinType::Iterator,
    BuiltinType::Iterator,
};

// The kind number of a payload type.
template <class P, class... Ts>
constexpr std::size_t kind_index(std::variant<Ts...>*) {
    std::size_t i = 0;
    bool found = false;
    ((found = found || std::is_same_v<P, Ts>, i += found ? 0 : 1), ...);
    return i;
}

using heap_detail::push_back_quick;
using heap_detail::emplace_back_quick;

// The modeled sizes of a slice object and a range object.
constexpr std::uint64_t kSliceBytes = 152;
constexpr std::uint64_t kRangeBytes = 152;

template <class P>
constexpr TypeId default_type_of = type_id(kDefaults[kind_index<P>(static_cast<HeapObject*>(nullptr))]);
}  // namespace

static_assert(default_type_of<NamespacePayload> == heap_detail::kNamespaceType);
static_assert(default_type_of<GeneratorPayload> == heap_detail::kGeneratorType);
static_assert(default_type_of<ListPayload> == heap_detail::kListType);
static_assert(default_type_of<SequenceIteratorPayload> == heap_detail::kIteratorType);
static_assert(default_type_of<RangeIteratorPayload> == heap_detail::kIteratorType);
static_assert(default_type_of<DictIteratorPayload> == heap_detail::kIteratorType);
static_assert(default_type_of<ValuesIteratorPayload> == heap_detail::kIteratorType);
static_assert(default_type_of<BoundMethodPayload> == Heap::kBoundMethodType);

// Tables of a megabyte or more are mapped as address space only; smaller ones come from the
// allocator.
constexpr std::size_t kMappedSlotStorage = std::size_t(1) << 20;

void* map_slot_storage(std::size_t bytes) {
    if (bytes < kMappedSlotStorage) return ::operator new(bytes);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Slots are read all over the table by every object access and by each collection's marking:
    // with 2 MiB pages those reads miss the host's address translation far less often.
    prefer_huge_pages(p, bytes);
    return p;
}

void unmap_slot_storage(void* p, std::size_t bytes) noexcept {
    if (bytes < kMappedSlotStorage) {
        ::operator delete(p);
        return;
    }
    munmap(p, bytes);
}

// A new free slot at the end of the table. Its first room is for 128Ki slots, or for every slot
// the memory limit allows when that is more: every live object is charged at least a slot's
// bytes, so the limit bounds the slots a program can fill, and the table, address space whose
// pages are touched as slots are taken, is never moved. The room is bounded by the host's memory
// (a program cannot fill more) and by the handles' 32-bit index; past it the table grows four
// times the room at a time. Out of line: the allocation paths it is inlined in stay small.
constexpr std::size_t kFirstSlotRoom = std::size_t(1) << 17;
constexpr std::size_t kMostSlots = 0xFFFFFFFFu;

static std::size_t host_slot_room() {
    static const std::size_t room = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return kFirstSlotRoom;
        return std::max(kFirstSlotRoom, std::size_t(pages) / kSlotBytes * std::size_t(page));
    }();
    return room;
}

[[gnu::noinline]] void heap_detail::append_slot(HeapSlotTable& slots, std::uint64_t memory_limit) {
    if (slots.size() == slots.capacity()) {
        std::size_t room = std::max<std::size_t>(kFirstSlotRoom, slots.size() * 4);
        const std::uint64_t bounded = memory_limit / kSlotBytes + 1;
        if (bounded > slots.size()) room = std::max<std::size_t>(room, std::min<std::uint64_t>(bounded, host_slot_room()));
        slots.reserve_room(std::min(kMostSlots, room), std::min<std::size_t>(kMostSlots, std::max(kFirstSlotRoom, slots.size() * 2)));
    }
    slots.emplace_back();
}

GcLimits gc_limits(std::uint64_t memory_limit) {
    return {std::min(4 * MiB, std::max(256 * KiB, memory_limit / 16)),
            std::min(32 * MiB, std::max(1 * MiB, memory_limit / 8))};
}

PyStatus Heap::charge_object_cpu(std::uint64_t bytes, ResourceMeter& meter) {
    if (!meter.charge_cpu(bytes / 64)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
    return {};
}

PyResult<TypeId> Heap::default_type_id(const HeapObject& payload) const {
    switch (kind_of(payload)) {
        case HeapObjectKind::Class: {
            const Value& meta = std::get<ClassPayload>(payload).record->metaclass;
            if (meta.is_native() && meta.native_kind() == NativeKind::BuiltinType) return TypeId(meta.native_index());
            if (meta.is_object()) {
                auto slot = get(meta);
                if (!slot) return fail(std::move(slot.error()));
                if (auto* c = std::get_if<ClassPayload>(&(*slot)->object)) return c->record->type_id;
                return fail(PyError::unsupported("class metaclass is not a class"));
            }
            return fail(PyError::unsupported("class has an invalid metaclass"));
        }
        case HeapObjectKind::DictView: return dict_view_type(std::get<DictViewPayload>(payload));
        case HeapObjectKind::Registered: return std::get<RegisteredPayload>(payload).type_id;
        case HeapObjectKind::NativeObject: return std::get<NativeObjectPayload>(payload).object->type_id();
        case HeapObjectKind::Free: panic("a free slot is no payload");
        default: return type_id(kDefaults[payload.index()]);
    }
}

namespace {

// The modeled sizes of the iterators loops make.
using heap_detail::kSequenceIteratorBytes, heap_detail::kRangeIteratorBytes, heap_detail::kDictIteratorBytes;
// A super object's modeled size (see modeled_size).
constexpr std::uint64_t kSuperBytes = 128;

}  // namespace

PyResult<Value> Heap::allocate_object(HeapObject payload, RootSource* roots, ResourceMeter& meter) {
    // The kinds made most often, whose type and size are known without a visit: built straight
    // in their slot.
    constexpr auto kinds = static_cast<HeapObject*>(nullptr);
    switch (payload.index()) {
        case kind_index<SequenceIteratorPayload>(kinds):
            return allocate_iterator(std::move(*std::get_if<SequenceIteratorPayload>(&payload)), roots, meter);
        case kind_index<RangeIteratorPayload>(kinds):
            return allocate_iterator(std::move(*std::get_if<RangeIteratorPayload>(&payload)), roots, meter);
        case kind_index<DictIteratorPayload>(kinds):
            return allocate_iterator(std::move(*std::get_if<DictIteratorPayload>(&payload)), roots, meter);
        case kind_index<BytesPayload>(kinds):
            return allocate_bytes(std::move(*std::get_if<BytesPayload>(&payload)), roots, meter);
        case kind_index<DictPayload>(kinds):
            return allocate_dict(std::move(std::get_if<DictPayload>(&payload)->table), roots, meter);
        case kind_index<DictViewPayload>(kinds): {
            const DictViewPayload& p = *std::get_if<DictViewPayload>(&payload);
            return insert_known<true>(dict_view_type(p), kDictViewBytes, DictViewPayload(p), roots, meter);
        }
        case kind_index<SlicePayload>(kinds):
            return insert_known<true>(default_type_of<SlicePayload>, kSliceBytes,
                                      std::move(*std::get_if<SlicePayload>(&payload)), roots, meter);
        case kind_index<RangePayload>(kinds):
            return allocate_range(*std::get_if<RangePayload>(&payload), roots, meter);
        case kind_index<SuperPayload>(kinds): {
            const SuperPayload& sp = *std::get_if<SuperPayload>(&payload);
            return allocate_super(sp.type, sp.object, roots, meter);
        }
        case kind_index<SetPayload>(kinds):
        case kind_index<FrozenSetPayload>(kinds): {
            // modeled_size of a set or frozenset, without a visit.
            const bool frozen = payload.index() == kind_index<FrozenSetPayload>(kinds);
            const std::uint64_t n = frozen ? std::get_if<FrozenSetPayload>(&payload)->table->live_count
                                           : std::get_if<SetPayload>(&payload)->table->live_count;
            std::uint64_t entries, size;
            if (__builtin_mul_overflow(n, kSetEntryBytes, &entries) ||
                __builtin_add_overflow(kSlotBytes + kTableBoxBytes, entries, &size))
                return fail(PyError::unsupported("modeled object size overflow"));
            if (frozen)
                return insert_known<true>(default_type_of<FrozenSetPayload>, size,
                                          std::move(*std::get_if<FrozenSetPayload>(&payload)), roots, meter);
            return insert_known<true>(default_type_of<SetPayload>, size, std::move(*std::get_if<SetPayload>(&payload)),
                                      roots, meter);
        }
        case kind_index<ByteArrayPayload>(kinds): {
            // modeled_size of a bytearray: the slot and a byte per byte, as for bytes.
            auto& p = *std::get_if<ByteArrayPayload>(&payload);
            std::uint64_t size;
            if (__builtin_add_overflow(kSlotBytes, std::uint64_t(p.bytes.size()), &size))
                return fail(PyError::unsupported("modeled object size overflow"));
            return insert_known<true>(default_type_of<ByteArrayPayload>, size, std::move(p), roots, meter);
        }
        case kind_index<ValuesIteratorPayload>(kinds): {
            auto& p = *std::get_if<ValuesIteratorPayload>(&payload);
            auto size = list_modeled_size(p.values.size());
            if (!size) return fail(std::move(size.error()));
            return insert_known<true>(default_type_of<ValuesIteratorPayload>, *size, std::move(p), roots, meter);
        }
        case kind_index<NativeObjectPayload>(kinds): {
            // modeled_size and default_type_id of a native object (the records of arrays and
            // their storages, made by the thousand), asked of the object at once.
            NativeObjectPayload& p = *std::get_if<NativeObjectPayload>(&payload);
            std::uint64_t size;
            if (__builtin_add_overflow(kSlotBytes, p.object->modeled_size(), &size))
                return fail(PyError::unsupported("modeled object size overflow"));
            return insert_known<true>(p.object->type_id(), size, std::move(p), roots, meter);
        }
        default: break;
    }
    auto type = default_type_id(payload);
    if (!type) return fail(std::move(type.error()));
    return insert_payload(*type, payload, roots, meter);
}

PyResult<Value> Heap::insert_object(TypeId type, HeapObject payload, RootSource* roots, ResourceMeter& meter) {
    return insert_payload(type, payload, roots, meter);
}

[[gnu::hot]]
PyResult<Value> Heap::insert_payload(TypeId type, HeapObject& payload, RootSource* roots, ResourceMeter& meter) {
    auto size = modeled_size(payload);
    if (!size) return fail(std::move(size.error()));
    if (!meter.charge_cpu(*size / 64)) [[unlikely]]
        return fail(PyError::unsupported(std::string(kResourceLimitText)));
    if (!reserve_without_collection(*size, meter)) {
        if (auto r = reserve_memory(*size, &payload, roots, meter); !r) return fail(std::move(r.error()));
    }
    const bool is_class = payload.index() == kind_index<ClassPayload>(static_cast<HeapObject*>(nullptr));
    auto placed =
        place<true>(type, *size, [&](HeapObject& free) { std::construct_at(&free, std::move(payload)); }, meter);
    if (is_class && placed) young_classes_.push_back(placed->handle().index);
    return placed;
}

PyResult<Value> Heap::allocate_bound_method(BoundMethodPayload payload, RootSource* roots, ResourceMeter& meter) {
    return insert_known<true>(default_type_of<BoundMethodPayload>, kBoundMethodBytes, std::move(payload), roots, meter);
}

PyResult<Value> Heap::allocate_unrooted_bound_method(Value receiver, Value native_method, RootSource* roots,
                                                     ResourceMeter& meter) {
    return insert_known<false>(default_type_of<BoundMethodPayload>, kBoundMethodBytes,
                               BoundMethodPayload{Value::absent(), receiver, native_method}, roots, meter);
}

PyResult<Value> Heap::allocate_str(HeapStr payload, RootSource* roots, ResourceMeter& meter) {
    std::uint64_t size;
    if (__builtin_add_overflow(kSlotBytes, payload.length(), &size))
        return fail(PyError::unsupported("modeled object size overflow"));
    return insert_known<true>(default_type_of<HeapStr>, size, std::move(payload), roots, meter);
}

PyResult<Value> Heap::allocate_bytes(BytesPayload payload, RootSource* roots, ResourceMeter& meter) {
    std::uint64_t size;
    if (__builtin_add_overflow(kSlotBytes, std::uint64_t(payload.bytes.size()), &size))
        return fail(PyError::unsupported("modeled object size overflow"));
    return insert_known<true>(default_type_of<BytesPayload>, size, std::move(payload), roots, meter);
}

PyResult<Value> Heap::allocate_big_int(BigIntPayload payload, RootSource* roots, ResourceMeter& meter) {
    const std::uint64_t size = kSlotBytes + (payload.value->bit_length() + 7) / 8;
    return insert_known<true>(default_type_of<BigIntPayload>, size, std::move(payload), roots, meter);
}

PyResult<Value> Heap::allocate_instance(TypeId type, RootSource* roots, ResourceMeter& meter) {
    return insert_known<true>(type, kSlotBytes, ObjectPayload{}, roots, meter);
}

PyResult<Value> Heap::allocate_tuple(std::vector<Value> items, RootSource* roots, ResourceMeter& meter) {
    std::uint64_t size;
    if (__builtin_mul_overflow(std::uint64_t(items.size()), kValueSlotBytes, &size) ||
        __builtin_add_overflow(size, kSlotBytes, &size))
        return fail(PyError::unsupported("modeled object size overflow"));
    if (items.size() > TupleItems::kInPlace)
        return insert_known<true>(default_type_of<TuplePayload>, size, TuplePayload{std::move(items)}, roots, meter);
    TuplePayload payload{TupleItems(items)};
    keep_items(items);
    return insert_known<true>(default_type_of<TuplePayload>, size, std::move(payload), roots, meter);
}

PyResult<Value> Heap::allocate_exception(TypeId type, std::vector<Value> args, RootSource* roots, ResourceMeter& meter) {
    std::uint64_t size;
    if (__builtin_mul_overflow(std::uint64_t(args.size()), kValueSlotBytes, &size) ||
        __builtin_add_overflow(size, kSlotBytes, &size))
        return fail(PyError::unsupported("modeled object size overflow"));
    return insert_known<true>(type, size, ExceptionPayload{std::move(args)}, roots, meter);
}

void Heap::grow_items(std::vector<Value>& items) {
    // A list's first item (most lists start empty, without room): the smallest room, with
    // nothing to move and no storage to keep.
    if (items.capacity() == 0) {
        std::vector<Value> room = take_items(grown_item_room(0));
        items.swap(room);
        return;
    }
    std::vector<Value> grown = take_items(grown_item_room(items.capacity()));
    grown.assign(items.begin(), items.end());
    // Swapped, not moved: a move reads the new vector's words whole just after they were written
    // one by one.
    items.swap(grown);
    keep_items(grown);
}

namespace {

// The items of a tuple of more than TupleItems::kInPlace in `room` (empty, with room for them):
// they go in without the general assignment's checks.
[[gnu::always_inline]] inline std::vector<Value>&& spilled_items(std::vector<Value>&& room, std::span<const Value> items) {
    for (const Value& v : items) room.push_back(v);
    return std::move(room);
}

}  // namespace

TupleItems Heap::tuple_items(std::span<const Value> items) {
    if (items.size() <= TupleItems::kInPlace) return TupleItems(items);
    return TupleItems(spilled_items(take_items(items.size()), items));
}

void Heap::forget_tuple_hashes() {
    for (HeapSlot& s : slots_)
        if (auto* t = std::get_if<TuplePayload>(&s.object)) t->hash_stamp = 0;
    tuple_hash_stamp_ = 1;
}

PyResult<Value> Heap::allocate_unfilled_tuple(std::uint64_t n, RootSource* roots, ResourceMeter& meter) {
    std::uint64_t size;
    if (__builtin_mul_overflow(n, kValueSlotBytes, &size) || __builtin_add_overflow(size, kSlotBytes, &size))
        return fail(PyError::unsupported("modeled object size overflow"));
    return insert_known<false>(default_type_of<TuplePayload>, size, TuplePayload{}, roots, meter);
}

Value Heap::try_unfilled_tuple(std::uint64_t n, ResourceMeter& meter) { return make_unfilled_tuple(n, meter); }

void Heap::fill_tuple(Value tuple, std::span<const Value> items) {
    // Nothing was made after an unbuilt tuple: it is the last of the young list.
    if (!unbuilt_.empty() && tuple.is_object() && young_list_.back() == kUnbuiltEntry) {
        const UnbuiltObject u = unbuilt_.back();
        const Handle h = tuple.handle();
        if (u.index == h.index && u.generation == h.generation) {
            young_list_.back() = h.index;
            // Built as place() builds it. The slot is free, so it holds no attributes: it is only
            // written, and the writes wait for the slot's line (long out of the cache) in place
            // of the loop.
            unbuilt_.pop_back();
            HeapSlot& s = slots_[h.index];
            std::construct_at(&s.object, std::in_place_type<TuplePayload>, TuplePayload{tuple_items(items)});
            s.modeled_size = u.size;
            s.type_id = default_type_of<TuplePayload>;
            s.flags = h.generation | HeapSlot::kYoung;
            return;
        }
    }
    const HeapSlot* s = get_if_object(tuple);
    expect(s && s->kind() == HeapObjectKind::Tuple, "an unfilled tuple is live");
    std::get<TuplePayload>(slot_mut_resolved(s).object).items.assign(items);
}

template <class P, class Make>
[[gnu::always_inline]] inline Value Heap::try_sequence(std::span<const Value> items, ResourceMeter& meter, Make&& make) {
    // try_unfilled_tuple's checks and charges, which are insert_known's for a list of as many.
    if (!fits_at_once(items.size(), meter)) [[unlikely]]
        return Value::absent();
    const std::uint64_t size = kSlotBytes + items.size() * kValueSlotBytes;
    return place_sequence_with_room<P>(size, meter, [&](P& payload) { make(payload, items); });
}

template <class P, class Make>
[[gnu::always_inline]] inline Value Heap::place_sequence_with_room(std::uint64_t size, ResourceMeter& meter, Make&& make) {
    meter.charge_with_room(size / 64, size);
    total_bytes_ += size;
    // The slot taken as place() takes it, the payload made empty in it and filled there: a
    // payload made aside would be copied in whole just after its parts were written.
    const Handle h = take_slot<true>();
    young_bytes_ = sat_add(young_bytes_, size);
    HeapSlot& s = slots_[h.index];
    std::construct_at(&s.object, std::in_place_type<P>);
    make(*std::get_if<P>(&s.object));
    s.modeled_size = size;
    s.type_id = default_type_of<P>;
    s.flags = h.generation | HeapSlot::kYoung;
    push_back_quick(young_list_, h.index);
    return Value::object(h);
}

Value Heap::try_tuple(std::span<const Value> items, ResourceMeter& meter) {
    return try_sequence<TuplePayload>(items, meter, [&](TuplePayload& t, std::span<const Value> v) {
        // A pair or fewer is held in place: written straight into the slot.
        if (v.size() <= TupleItems::kInPlace) [[likely]]
            t.items.assign(v);
        else  // made in place of the empty items, without a moved copy
            std::destroy_at(&t.items), std::construct_at(&t.items, spilled_items(take_items(v.size()), v));
    });
}

Value Heap::try_list(std::span<const Value> items, ResourceMeter& meter) {
    // The item vector as the general display takes it: one of the spares of its room.
    return try_sequence<ListPayload>(items, meter, [&](ListPayload& l, std::span<const Value> v) {
        l.items = take_items(v.size());
        l.items.assign(v.begin(), v.end());
    });
}

PyResult<Value> Heap::list_after_dropped_slice(std::vector<Value> items, ResourceMeter& meter) {
    const std::uint64_t size = kSlotBytes + items.size() * kValueSlotBytes;
    const Value made = place_sequence_with_room<ListPayload>(size, meter, [&](ListPayload& l) { l.items = std::move(items); });
    push_root_handle(made.handle());
    return result_written_whole(made);
}

Value Heap::try_rooted_list(std::vector<Value>& items, ResourceMeter& meter) {
    const Value made = try_sequence<ListPayload>(items, meter, [&](ListPayload& l, std::span<const Value>) { l.items = std::move(items); });
    if (made.is_present()) push_root_handle(made.handle());
    return made;
}

Value Heap::try_tuple_and_empty_dict(std::span<const Value> items, ResourceMeter& meter, Value& dict) {
    // try_tuple's checks and allocate_empty_dict's made once on the sums of their charges, which
    // pass exactly when each passes in turn: nothing between them collects or frees anything.
    const std::uint64_t n = items.size();
    if (n > kMostItemsMadeAtOnce) return Value::absent();
    const std::uint64_t tuple_size = kSlotBytes + n * kValueSlotBytes;
    constexpr std::uint64_t dict_size = kSlotBytes + kTableBoxBytes;
    const std::uint64_t both = tuple_size + dict_size;
    std::uint64_t total;
    if (!meter.has_room(tuple_size / 64 + dict_size / 64, both) || __builtin_add_overflow(total_bytes_, both, &total) ||
        (free_list_.size() < 2 && slots_.size() > 0xFFFFFFFFull - 2) || collection_due(sat_add(young_bytes_, both), meter))
        [[unlikely]]
        return Value::absent();
    meter.charge_with_room(tuple_size / 64 + dict_size / 64, both);
    total_bytes_ = total;
    young_bytes_ = sat_add(young_bytes_, both);
    // The slots taken as place() takes them, each payload built in its own.
    const Handle th = take_slot<true>();
    // A call's few arguments held in place without tuple_items' call.
    heap_detail::build_in_slot(slots_[th.index], th, tuple_size, default_type_of<TuplePayload>, young_list_,
                               TuplePayload{n <= TupleItems::kInPlace ? TupleItems(items) : tuple_items(items)});
    push_root_handle(th);
    Box<DictTable> table = spare_dict_tables_.take();
    const Handle dh = take_slot<true>();
    heap_detail::build_in_slot(slots_[dh.index], dh, dict_size, default_type_of<DictPayload>, young_list_,
                               DictPayload{std::move(table)});
    push_root_handle(dh);
    dict = Value::object(dh);
    return Value::object(th);
}

bool Heap::try_dropped_tuple(std::uint64_t n, std::uint64_t cpu_after, ResourceMeter& meter) {
    // try_tuple's checks and reserve_without_collection's made once for all the charges, which
    // then cannot be refused one by one either.
    if (n > kMostItemsMadeAtOnce) return false;
    const std::uint64_t size = kSlotBytes + n * kValueSlotBytes;
    std::uint64_t cpu;
    if (__builtin_add_overflow(size / 64, cpu_after, &cpu) || !room_for_one(size, cpu, size, meter)) return false;
    meter.charge_with_room(cpu, size);
    total_bytes_ += size;
    take_unbuilt(size);
    return true;
}

bool Heap::try_dropped_str(std::uint64_t bytes, ResourceMeter& meter) {
    // allocate_str's size, and insert_known's charges with reserve_without_collection's checks
    // made once, when none of them can be refused.
    std::uint64_t size;
    if (__builtin_add_overflow(kSlotBytes, bytes, &size) || size > UINT32_MAX || !room_for_one(size, size / 64, size, meter))
        return false;
    meter.charge_with_room(size / 64, size);
    total_bytes_ += size;
    take_unbuilt(size);
    return true;
}

[[gnu::hot]]
[[gnu::flatten]] Value Heap::try_dropped_bound_method(std::uint64_t extra_cpu, ResourceMeter& meter) {
    return make_dropped_bound_method(extra_cpu, meter);
}

bool Heap::try_dropped_slice(std::uint64_t cpu_after, std::uint64_t later_cpu, std::uint64_t later_bytes,
                             ResourceMeter& meter) {
    // reserve_without_collection's checks for the slice and the reservation after it together
    // (nothing in between adds to the old generation or frees anything), and room for two slots.
    constexpr std::uint64_t size = kSliceBytes;
    std::uint64_t cpu, later, memory, total;
    if (__builtin_add_overflow(size / 64, cpu_after, &cpu) || __builtin_add_overflow(cpu, later_cpu, &later) ||
        __builtin_add_overflow(size, later_bytes, &memory) || !meter.has_room(later, memory) ||
        collection_due(sat_add(young_bytes_, memory), meter) || __builtin_add_overflow(total_bytes_, memory, &total) ||
        (free_list_.size() < 2 && slots_.size() + 2 > 0xFFFFFFFFull))
        return false;
    meter.charge_with_room(cpu, size);
    total_bytes_ += size;
    take_unbuilt(size);
    return true;
}

void Heap::drop_unrooted_records() {
    // Records of objects whose roots are gone lie above the live ones.
    auto on_stack = [&](const RootedUnbuilt& r) {
        return r.root_position < scoped_roots_.size() && scoped_roots_[r.root_position] == r.bits;
    };
    while (!rooted_unbuilt_.empty() && !on_stack(rooted_unbuilt_.back())) rooted_unbuilt_.pop_back();
}

bool Heap::try_rooted_unbuilt(std::span<const UnbuiltSpec> objects, ResourceMeter& meter) {
    // Scratch charges of objects alone.
    if (objects.size() > kMaxRootedUnbuilt) return false;
    std::array<ScratchCharge, kMaxRootedUnbuilt> charges;
    for (std::size_t i = 0; i < objects.size(); ++i)
        charges[i] = ScratchCharge{ScratchCharge::Object, objects[i].type, objects[i].size};
    return try_scratch_charges(std::span<const ScratchCharge>(charges.data(), objects.size()), meter);
}

[[gnu::always_inline]] inline bool Heap::scratch_room(std::size_t objects, std::uint64_t object_bytes, std::uint64_t cpu,
                                                     std::uint64_t memory, const ResourceMeter& meter,
                                                     std::uint64_t& total) const {
    // The meter takes every charge, no collection would run before the last object (the young
    // space and the full threshold have room, the limits are the ones the thresholds came from),
    // and the records, slots and roots have room.
    return rooted_unbuilt_.size() + objects <= kMaxRootedRecords && meter.has_room(cpu, memory) &&
           meter.limits().memory == gc_limits_of_ && old_bytes_ < std::max(next_full_threshold_, gc_limits_.full_floor) &&
           sat_add(young_bytes_, object_bytes) <= gc_limits_.young_limit &&
           !__builtin_add_overflow(total_bytes_, object_bytes, &total) &&
           !(free_list_.size() < objects && slots_.size() + objects > 0xFFFFFFFFull) &&
           scoped_roots_.size() + objects <= kMaxScopedRoots;
}

[[gnu::always_inline]] inline void Heap::root_unbuilt(Handle h, TypeId type) {
    const std::uint64_t position = scoped_roots_.size();
    emplace_back_quick(rooted_unbuilt_, [&](RootedUnbuilt& r) {
        r.root_position = position;
        r.bits = h.bits();
        r.type = type;
    });
    if (scoped_roots_.size() != scoped_roots_.capacity()) [[likely]]
        scoped_roots_.push_back(h.bits());
    else
        push_root_growing(h.bits());
}

[[gnu::flatten]] bool Heap::try_scratch_charges(std::span<const ScratchCharge> charges, ResourceMeter& meter) {
    if (charges.size() > kMaxScratchCharges) return false;
    drop_unrooted_records();
    // Nothing in between releases memory or adds to the old generation: room for the sums leaves
    // room for each charge in turn, and no collection is due at any of them.
    std::uint64_t cpu = 0, memory = 0, objects = 0, object_bytes = 0;
    for (const ScratchCharge& c : charges) {
        if (c.amount > UINT32_MAX) return false;
        switch (c.kind) {
            case ScratchCharge::Cpu: cpu += c.amount; break;
            case ScratchCharge::NativeMemory:
            case ScratchCharge::Object:
                cpu += c.amount / 64;
                memory += c.amount;
                if (c.kind == ScratchCharge::Object) ++objects, object_bytes += c.amount;
                break;
        }
    }
    // With the records full (a native step that keeps the scratch objects of many steps rooted),
    // the objects still rooted are built at once, as the next collection builds them before it
    // marks: until then nothing reads them, built or not, and one built then dropped is freed by
    // that collection at the same place in the young list. A held bound method keeps its place
    // in unbuilt_, which building others would move.
    if (rooted_unbuilt_.size() + objects > kMaxRootedRecords && !held_bound_.active) [[unlikely]]
        build_rooted_unbuilt();
    std::uint64_t total;
    if (!scratch_room(objects, object_bytes, cpu, memory, meter, total)) return false;
    // The meter ends as the charges made one by one leave it: the memory only grows, so its
    // peak is the last sum.
    meter.charge_with_room(cpu, memory);
    total_bytes_ = total;
    for (const ScratchCharge& c : charges) {
        if (c.kind == ScratchCharge::NativeMemory) {
            // record_native_charge, in line.
            if (!native_charges_.empty() && native_charges_.back().depth == scoped_roots_.size())
                native_charges_.back().bytes = sat_add(native_charges_.back().bytes, c.amount);
            else
                native_charges_.push_back({scoped_roots_.size(), c.amount});
        } else if (c.kind == ScratchCharge::Object) {
            // Placed unbuilt and rooted; its charges are made above.
            const std::uint32_t index = take_unbuilt(c.amount);
            root_unbuilt(Handle{index, unbuilt_.back().generation}, c.type);
        }
    }
    return true;
}

[[gnu::always_inline]] inline void Heap::take_unbuilt_run(std::span<const std::uint32_t> sizes, std::uint64_t bytes) {
    // take_unbuilt's steps for each object in turn.
    const std::size_t n = sizes.size();
    if (unbuilt_.capacity() - unbuilt_.size() < n || young_list_.capacity() - young_list_.size() < n) [[unlikely]]
        grow_unbuilt_lists(n);
    young_bytes_ = sat_add(young_bytes_, bytes);
    // The free list's last entries, from its end, or appended slots when it runs short.
    if (free_list_.size() >= n) [[likely]] {
        const FreeEntry* top = free_list_.data() + free_list_.size();
        for (std::size_t k = 0; k < n; ++k) {
            const FreeEntry& f = top[-1 - std::ptrdiff_t(k)];
            // Room was made above: the appends never reallocate.
            if (unbuilt_.size() == unbuilt_.capacity()) __builtin_unreachable();
            unbuilt_.push_back(UnbuiltObject{f.index, f.generation, sizes[k]});
        }
        free_list_.erase(free_list_.end() - std::ptrdiff_t(n), free_list_.end());
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const Handle h = take_slot<false>();
            if (unbuilt_.size() == unbuilt_.capacity()) __builtin_unreachable();
            unbuilt_.push_back(UnbuiltObject{h.index, h.generation, sizes[k]});
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (young_list_.size() == young_list_.capacity()) __builtin_unreachable();
        young_list_.push_back(kUnbuiltEntry);
    }
}

bool Heap::try_scratch_objects(std::uint64_t cpu, std::size_t n, TypeId type, std::uint64_t size,
                               ResourceMeter& meter) {
    // try_scratch_charges's sums and steps for these charges: all units are charged at once
    // there, wherever they stand among the objects.
    if (n > kMaxRootedUnbuilt || size > UINT32_MAX) return false;
    drop_unrooted_records();
    // With the records full, the objects still rooted are built at once (see try_scratch_charges).
    if (rooted_unbuilt_.size() + n > kMaxRootedRecords && !held_bound_.active) [[unlikely]]
        build_rooted_unbuilt();
    const std::uint64_t memory = n * size;
    cpu += n * (size / 64);
    std::uint64_t total;
    if (!scratch_room(n, memory, cpu, memory, meter, total)) return false;
    meter.charge_with_room(cpu, memory);
    total_bytes_ = total;
    std::array<std::uint32_t, kMaxRootedUnbuilt> sizes;
    sizes.fill(std::uint32_t(size));
    take_unbuilt_run(std::span<const std::uint32_t>(sizes.data(), n), memory);
    // The objects are the last n of unbuilt_, in order: each recorded and rooted.
    for (std::size_t k = unbuilt_.size() - n; k < unbuilt_.size(); ++k)
        root_unbuilt(Handle{unbuilt_[k].index, unbuilt_[k].generation}, type);
    return true;
}

bool Heap::try_dropped_scratch(std::uint64_t cpu, std::span<const DroppedScratch> entries, std::size_t depth,
                               ResourceMeter& meter) {
    if (entries.size() > kMaxDroppedScratch) return false;
    // try_scratch_charges's sums of these charges.
    std::array<std::uint32_t, 2 * kMaxDroppedScratch> sizes;
    std::uint64_t native = 0, object_bytes = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const DroppedScratch& e = entries[k];
        if (e.memory > UINT32_MAX || e.first > UINT32_MAX || e.second > UINT32_MAX) return false;
        cpu += e.memory / 64 + e.first / 64 + e.second / 64;
        native += e.memory;
        object_bytes += e.first + e.second;
        sizes[2 * k] = std::uint32_t(e.first);
        sizes[2 * k + 1] = std::uint32_t(e.second);
    }
    return try_dropped_objects(cpu, native, object_bytes, std::span<const std::uint32_t>(sizes.data(), 2 * entries.size()),
                               depth, meter);
}

bool Heap::try_dropped_objects(std::uint64_t cpu, std::uint64_t native, std::uint64_t object_bytes,
                               std::span<const std::uint32_t> sizes, std::size_t depth, ResourceMeter& meter) {
    if (sizes.size() > 2 * kMaxDroppedScratch || depth > scoped_roots_.size()) return false;
    if (!rooted_unbuilt_.empty()) drop_unrooted_records();
    // try_scratch_charges's checks for these charges.
    const std::uint64_t memory = native + object_bytes;
    std::uint64_t total;
    if (!scratch_room(sizes.size(), object_bytes, cpu, memory, meter, total)) return false;
    meter.charge_with_room(cpu, memory);
    total_bytes_ = total;
    take_unbuilt_run(sizes, object_bytes);
    // truncate_roots(depth) once the objects' roots are pushed above the stack: the native
    // charges recorded at `depth` or deeper, these among them, are refunded.
    if (depth < scoped_roots_.size()) scoped_roots_.erase(scoped_roots_.begin() + std::ptrdiff_t(depth), scoped_roots_.end());
    old_roots_ = std::min(old_roots_, depth);
    if (!native_charges_.empty() && native_charges_.back().depth >= depth) [[unlikely]]
        refund_native_charges(depth, meter);
    meter.release_memory(native);
    return true;
}

bool Heap::try_rooted_scratch_pairs(std::uint64_t cpu, std::uint64_t native, std::uint64_t object_bytes,
                                    std::span<const std::uint32_t> memory, std::span<const std::uint32_t> sizes, TypeId first,
                                    TypeId second, ResourceMeter& meter) {
    const std::size_t n = sizes.size();
    if (memory.size() > kMaxDroppedScratch || n != 2 * memory.size()) return false;
    // try_scratch_charges's checks for these charges.
    drop_unrooted_records();
    if (rooted_unbuilt_.size() + n > kMaxRootedRecords && !held_bound_.active) [[unlikely]]
        build_rooted_unbuilt();
    const std::uint64_t bytes = native + object_bytes;
    std::uint64_t total;
    if (!scratch_room(n, object_bytes, cpu, bytes, meter, total)) return false;
    meter.charge_with_room(cpu, bytes);
    total_bytes_ = total;
    young_bytes_ = sat_add(young_bytes_, object_bytes);
    // The objects are built at once, as build_rooted_unbuilt would build them before the next
    // collection: their roots stay for the rest of a native loop, beyond the records' room. The
    // slots are taken in the objects' order (an append may move the table), then built.
    std::array<Handle, 2 * kMaxDroppedScratch> taken;
    if (free_list_.size() >= n) [[likely]] {
        // take_slot's takes from the free list's end, one after another, in one step.
        const FreeEntry* top = free_list_.data() + free_list_.size();
        for (std::size_t j = 0; j < n; ++j) taken[j] = Handle{top[-1 - std::ptrdiff_t(j)].index, top[-1 - std::ptrdiff_t(j)].generation};
        free_list_.erase(free_list_.end() - std::ptrdiff_t(n), free_list_.end());
    } else {
        for (std::size_t j = 0; j < n; ++j) taken[j] = take_slot<false>();
    }
    HeapSlot* const slots = slots_.data();
    for (std::size_t j = 0; j < n; ++j) {
        HeapSlot& s = slots[taken[j].index];
        std::construct_at(&s.object, std::in_place_type<ObjectPayload>);
        s.modeled_size = sizes[j];
        s.type_id = j % 2 == 0 ? first : second;
        s.flags = taken[j].generation | HeapSlot::kYoung;
    }
    if (young_list_.capacity() - young_list_.size() < n) [[unlikely]]
        young_list_.reserve(std::max(young_list_.size() + n, 2 * young_list_.capacity()));
    for (std::size_t j = 0; j < n; ++j) {
        if (young_list_.size() == young_list_.capacity()) __builtin_unreachable();
        young_list_.push_back(taken[j].index);
    }
    // Entry k's native charge is recorded at the depth its objects' roots start from, as
    // record_native_charge records it before they are pushed.
    const std::size_t depth = scoped_roots_.size();
    for (std::size_t k = 0; k < memory.size(); ++k) {
        if (!native_charges_.empty() && native_charges_.back().depth == depth + 2 * k)
            native_charges_.back().bytes = sat_add(native_charges_.back().bytes, memory[k]);
        else
            native_charges_.push_back({depth + 2 * k, memory[k]});
    }
    // The roots, as push_root_handle pushes them: in one step when the stack has room for all.
    if (scoped_roots_.capacity() - scoped_roots_.size() >= n) [[likely]] {
        for (std::size_t j = 0; j < n; ++j) {
            // Room was made: the appends never reallocate.
            if (scoped_roots_.size() == scoped_roots_.capacity()) __builtin_unreachable();
            scoped_roots_.push_back(taken[j].bits());
        }
    } else {
        for (std::size_t j = 0; j < n; ++j) push_root_handle(taken[j]);
    }
    return true;
}

bool Heap::try_dropped_super_and_bound_method(std::uint64_t extra_cpu, ResourceMeter& meter) {
    // make_dropped_bound_method's checks for both objects at once: nothing in between frees
    // anything or adds to the old generation, so room for the sums leaves room for each charge.
    constexpr std::uint64_t bytes = kSuperBytes + kBoundMethodBytes;
    std::uint64_t work, total;
    if (__builtin_add_overflow(extra_cpu, kSuperBytes / 64 + kBoundMethodBytes / 64, &work) ||
        !meter.has_room(work, bytes) || __builtin_add_overflow(total_bytes_, bytes, &total) ||
        (free_list_.size() < 2 && slots_.size() + 2 > 0xFFFFFFFFull) || collection_due(sat_add(young_bytes_, bytes), meter))
        return false;
    meter.charge_with_room(work, bytes);
    total_bytes_ = total;
    static constexpr std::array<std::uint32_t, 2> sizes{std::uint32_t(kSuperBytes), std::uint32_t(kBoundMethodBytes)};
    take_unbuilt_run(sizes, bytes);
    return true;
}

[[gnu::always_inline]] inline bool Heap::star_call_objects_fit(std::uint64_t n, std::uint64_t extra_cpu,
                                                             std::uint64_t later_cpu, std::uint64_t later_growth,
                                                             const ResourceMeter& meter, StarCallObjects& out) const {
    // try_tuple_and_empty_dict's checks and make_dropped_bound_method's made once for the sums of
    // their charges: nothing in between frees anything or adds to the old generation, so room for
    // the sums leaves room for each charge in turn.
    if (n > kMostItemsMadeAtOnce) return false;
    out.tuple_size = kSlotBytes + n * kValueSlotBytes;
    out.dict_size = kSlotBytes + kTableBoxBytes;
    out.bytes = out.tuple_size + out.dict_size + kBoundMethodBytes;
    std::uint64_t room, grown;
    return !__builtin_add_overflow(extra_cpu, out.tuple_size / 64 + out.dict_size / 64 + kBoundMethodBytes / 64,
                                   &out.work) &&
           !__builtin_add_overflow(out.work, later_cpu, &room) && meter.has_room(room, out.bytes) &&
           !__builtin_add_overflow(total_bytes_, out.bytes, &out.total) &&
           !__builtin_add_overflow(out.total, later_growth, &grown) &&
           !(free_list_.size() < 3 && slots_.size() + 3 > 0xFFFFFFFFull) &&
           !collection_due(sat_add(sat_add(young_bytes_, out.bytes), later_growth), meter);
}

bool Heap::try_dropped_star_call_and_bound_method(std::uint64_t n, std::uint64_t extra_cpu, std::uint64_t later_cpu,
                                                  ResourceMeter& meter) {
    StarCallObjects c;
    if (!star_call_objects_fit(n, extra_cpu, later_cpu, 0, meter, c)) return false;
    meter.charge_with_room(c.work, c.bytes);
    total_bytes_ = c.total;
    const std::array<std::uint32_t, 3> sizes{std::uint32_t(c.tuple_size), std::uint32_t(c.dict_size),
                                             std::uint32_t(kBoundMethodBytes)};
    take_unbuilt_run(sizes, c.bytes);
    return true;
}

Value Heap::try_star_call_tuple_and_dropped(std::span<const Value> items, std::uint64_t extra_cpu,
                                            std::uint64_t later_cpu, std::uint64_t later_growth, ResourceMeter& meter) {
    const std::uint64_t n = items.size();
    StarCallObjects c;
    if (!star_call_objects_fit(n, extra_cpu, later_cpu, later_growth, meter, c)) return Value::absent();
    meter.charge_with_room(c.work, c.bytes);
    total_bytes_ = c.total;
    // The tuple as try_tuple_and_empty_dict builds it, then the other two unbuilt.
    young_bytes_ = sat_add(young_bytes_, c.tuple_size);
    const Handle th = take_slot<true>();
    heap_detail::build_in_slot(slots_[th.index], th, c.tuple_size, default_type_of<TuplePayload>, young_list_,
                               TuplePayload{n <= TupleItems::kInPlace ? TupleItems(items) : tuple_items(items)});
    const std::array<std::uint32_t, 2> sizes{std::uint32_t(c.dict_size), std::uint32_t(kBoundMethodBytes)};
    take_unbuilt_run(sizes, c.dict_size + kBoundMethodBytes);
    return Value::object(th);
}

[[gnu::noinline]] void Heap::grow_unbuilt_lists(std::size_t n) {
    // Past a small start, room for the objects a young collection can leave to free at once (each
    // is charged a slot's bytes at least): the lists then grow once instead of being copied at
    // every doubling on the way.
    constexpr std::size_t kSmall = 1024;
    auto grow = [&](auto& v) {
        std::size_t room = std::max(v.size() + n, 2 * v.capacity());
        if (room > kSmall) room = std::max<std::size_t>(room, gc_limits_.young_limit / kSlotBytes + 64);
        v.reserve(room);
    };
    grow(unbuilt_);
    grow(young_list_);
}

void Heap::build_rooted_unbuilt() {
    // The records name their objects in the order they were taken, which is the order of unbuilt_
    // and of the young list's unbuilt entries: one walk of the three from their ends finds every
    // object still on the stack.
    auto on_stack = [&](const RootedUnbuilt& r) {
        return r.root_position < scoped_roots_.size() && scoped_roots_[r.root_position] == r.bits;
    };
    std::size_t r = rooted_unbuilt_.size();
    while (r > 0 && !on_stack(rooted_unbuilt_[r - 1])) --r;
    std::size_t k = unbuilt_.size(), y = young_list_.size(), built = 0;
    std::array<std::size_t, kMaxRootedRecords> taken_out;
    while (r > 0 && k > 0) {
        --k;
        do {
            expect(y > 0, "an unbuilt object has its place in the young list");
            --y;
        } while (young_list_[y] != kUnbuiltEntry);
        const UnbuiltObject u = unbuilt_[k];
        const Handle h = Handle::from_bits(rooted_unbuilt_[r - 1].bits);
        if (!(u.index == h.index && u.generation == h.generation)) continue;
        young_list_[y] = u.index;
        // Built as place() builds it.
        HeapSlot& s = slots_[u.index];
        std::construct_at(&s.object, std::in_place_type<ObjectPayload>);
        s.modeled_size = u.size;
        s.type_id = rooted_unbuilt_[r - 1].type;
        s.flags = u.generation | HeapSlot::kYoung;
        taken_out[built++] = k;
        do --r;
        while (r > 0 && !on_stack(rooted_unbuilt_[r - 1]));
    }
    expect(r == 0, "the objects of the records lie in unbuilt_ in their order");
    // The built objects leave unbuilt_; the others keep their order.
    if (built > 0) {
        std::size_t to = taken_out[built - 1];
        for (std::size_t from = to, next = built - 1; from < unbuilt_.size(); ++from) {
            if (next < built && from == taken_out[next]) {
                next = next == 0 ? built : next - 1;
                continue;
            }
            unbuilt_[to++] = unbuilt_[from];
        }
        unbuilt_.resize(to);
    }
    rooted_unbuilt_.clear();
}

void Heap::hold_unbuilt_bound_method(Value handle, Value receiver, Value native_method) {
    expect(!held_bound_.active && !unbuilt_.empty() && young_list_.back() == kUnbuiltEntry &&
               handle.is_object() && unbuilt_.back().index == handle.handle().index,
           "a held bound method is the last object taken, unbuilt");
    held_bound_ = HeldBoundMethod{true, std::uint32_t(young_list_.size() - 1), std::uint32_t(unbuilt_.size() - 1),
                                  receiver, native_method};
}

void Heap::build_held_bound_method() {
    if (!held_bound_.active) return;
    held_bound_.active = false;
    // Built as place() builds it, at the places it took: the young list then names its slot.
    const UnbuiltObject u = unbuilt_[held_bound_.unbuilt_position];
    unbuilt_.erase(unbuilt_.begin() + held_bound_.unbuilt_position);
    young_list_[held_bound_.young_position] = u.index;
    HeapSlot& s = slots_[u.index];
    std::construct_at(&s.object, std::in_place_type<BoundMethodPayload>,
                      BoundMethodPayload{Value::absent(), held_bound_.receiver, held_bound_.native_method});
    s.modeled_size = u.size;
    s.type_id = default_type_of<BoundMethodPayload>;
    s.flags = u.generation | HeapSlot::kYoung;
}

PyResult<Value> Heap::allocate_list(std::vector<Value> items, RootSource* roots, ResourceMeter& meter) {
    // list_modeled_size, in line.
    std::uint64_t size;
    if (__builtin_mul_overflow(std::uint64_t(items.size()), kValueSlotBytes, &size) ||
        __builtin_add_overflow(size, kSlotBytes, &size))
        return fail(PyError::unsupported("modeled object size overflow"));
    return insert_known<true>(default_type_of<ListPayload>, size, ListPayload{std::move(items)}, roots, meter);
}

[[gnu::hot]]
PyResult<Value> Heap::allocate_dict(Box<DictTable> table, RootSource* roots, ResourceMeter& meter) {
    // modeled_size of the dict, without building the payload first.
    std::uint64_t entries, size;
    if (__builtin_mul_overflow(table->live_count, kDictEntryBytes, &entries) ||
        __builtin_add_overflow(kSlotBytes + kTableBoxBytes, entries, &size))
        return fail(PyError::unsupported("modeled object size overflow"));
    return insert_known<true>(default_type_of<DictPayload>, size, DictPayload{std::move(table)}, roots, meter);
}

// insert_known's steps written out, as for functions below.
[[gnu::hot]]
PyResult<Value> Heap::allocate_empty_dict(RootSource* roots, ResourceMeter& meter) {
    constexpr std::uint64_t size = kSlotBytes + kTableBoxBytes;
    Box<DictTable> table = spare_dict_tables_.take();
    if (!meter.charge_cpu(size / 64)) [[unlikely]]
        return fail(PyError::unsupported(std::string(kResourceLimitText)));
    if (!reserve_without_collection(size, meter)) [[unlikely]] {
        return [&]() __attribute__((noinline)) -> PyResult<Value> {
            HeapObject pending(std::in_place_type<DictPayload>, DictPayload{std::move(table)});
            if (auto r = reserve_memory(size, &pending, roots, meter); !r) return fail(std::move(r.error()));
            return place<true>(default_type_of<DictPayload>, size,
                               [&](HeapObject& free) { std::construct_at(&free, std::move(pending)); }, meter);
        }();
    }
    return place<true>(
        default_type_of<DictPayload>, size,
        [&](HeapObject& free) { std::construct_at(&free, std::in_place_type<DictPayload>, DictPayload{std::move(table)}); },
        meter);
}

[[gnu::hot]]
PyResult<Value> Heap::allocate_iterator(SequenceIteratorPayload payload, RootSource* roots, ResourceMeter& meter) {
    return insert_known<true>(default_type_of<SequenceIteratorPayload>, kSequenceIteratorBytes, std::move(payload),
                              roots, meter);
}

// insert_known's steps written out, the payload made in the slot from `source` rather than moved
// there from a copy on the stack; the path that may collect out of line.
[[gnu::hot]]
PyResult<Value> Heap::allocate_sequence_iterator(Value source, RootSource* roots, ResourceMeter& meter) {
    constexpr std::uint64_t size = kSequenceIteratorBytes;
    constexpr TypeId type = default_type_of<SequenceIteratorPayload>;
    if (!meter.charge_cpu(size / 64)) [[unlikely]]
        return fail(PyError::unsupported(std::string(kResourceLimitText)));
    if (!reserve_without_collection(size, meter)) [[unlikely]] {
        return [&]() __attribute__((noinline)) -> PyResult<Value> {
            HeapObject pending(std::in_place_type<SequenceIteratorPayload>, SequenceIteratorPayload{0, source});
            if (auto r = reserve_memory(size, &pending, roots, meter); !r) return fail(std::move(r.error()));
            return place<true>(type, size, [&](HeapObject& free) { std::construct_at(&free, std::move(pending)); },
                               meter);
        }();
    }
    return place<true>(
        type, size,
        [&](HeapObject& free) {
            std::construct_at(&free, std::in_place_type<SequenceIteratorPayload>, SequenceIteratorPayload{0, source});
        },
        meter);
}

// insert_known's steps for a super object, made in its slot with no payload variant on the way.
[[gnu::hot]]
PyResult<Value> Heap::allocate_super(Value cls, Value obj, RootSource* roots, ResourceMeter& meter) {
    return insert_known<true>(default_type_of<SuperPayload>, kSuperBytes, SuperPayload{cls, obj}, roots, meter);
}

PyResult<Value> Heap::allocate_zip_iterator(Value count, const Value* from, std::size_t n, bool fed,
                                            RootSource* roots, ResourceMeter& meter) {
    const std::size_t room = n == 0 ? 0 : n < 2 ? 2 : n;
    ZipIteratorPayload payload{count, take_sources(from, n), {}, fed, ZipIteratorPayload::kZip,
                               std::uint8_t(room < 256 ? room : 0)};
    // modeled_size of the payload, as allocate_object's general path takes it.
    return insert_known<true>(default_type_of<ZipIteratorPayload>, kSlotBytes + n * kValueSlotBytes,
                              std::move(payload), roots, meter);
}

[[gnu::hot]]
PyResult<Value> Heap::allocate_iterator(RangeIteratorPayload payload, RootSource* roots, ResourceMeter& meter) {
    return insert_known<true>(default_type_of<RangeIteratorPayload>, kRangeIteratorBytes, std::move(payload), roots,
                              meter);
}

PyResult<Value> Heap::allocate_range(RangePayload payload, RootSource* roots, ResourceMeter& meter) {
    return insert_known<true>(default_type_of<RangePayload>, kRangeBytes, std::move(payload), roots, meter);
}

PyResult<Value> Heap::allocate_iterator(DictIteratorPayload payload, RootSource* roots, ResourceMeter& meter) {
    return insert_known<true>(default_type_of<DictIteratorPayload>, kDictIteratorBytes, std::move(payload), roots,
                              meter);
}

// Functions and generators are made on many calls: insert_known's steps written out here, the
// path that may collect (the payload waiting in a HeapObject, whose Values are roots) out of line.
[[gnu::hot]]
PyResult<Value> Heap::allocate_function(FunctionPayload payload, RootSource* roots, ResourceMeter& meter) {
    auto size = function_modeled_size(*payload.record);
    if (!size) return fail(std::move(size.error()));
    if (!meter.charge_cpu(*size / 64)) [[unlikely]]
        return fail(PyError::unsupported(std::string(kResourceLimitText)));
    if (!reserve_without_collection(*size, meter)) [[unlikely]] {
        return [&]() __attribute__((noinline)) -> PyResult<Value> {
            HeapObject pending(std::in_place_type<FunctionPayload>, std::move(payload));
            if (auto r = reserve_memory(*size, &pending, roots, meter); !r) return fail(std::move(r.error()));
            return place<true>(default_type_of<FunctionPayload>, *size,
                               [&](HeapObject& free) { std::construct_at(&free, std::move(pending)); }, meter);
        }();
    }
    return place<true>(
        default_type_of<FunctionPayload>, *size,
        [&](HeapObject& free) { std::construct_at(&free, std::in_place_type<FunctionPayload>, std::move(payload)); },
        meter);
}

[[gnu::hot]]
PyResult<Value> Heap::allocate_generator(GeneratorPayload payload, RootSource* roots, ResourceMeter& meter) {
    // A new or refilled record has no saved stacks: its size is its code's alone.
    const GeneratorRecord& g = *payload.record;
    constexpr std::uint64_t kSmall = std::uint64_t(1) << 40;
    PyResult<std::uint64_t> size = g.saved_values.empty() && g.saved_handlers.empty() && g.saved_exceptions.empty() &&
                                           g.saved_with.empty() && g.code_size < kSmall
                                       ? PyResult<std::uint64_t>(kSlotBytes + g.code_size * kValueSlotBytes)
                                       : generator_modeled_size(g);
    if (!size) return fail(std::move(size.error()));
    if (!meter.charge_cpu(*size / 64)) [[unlikely]]
        return fail(PyError::unsupported(std::string(kResourceLimitText)));
    if (!reserve_without_collection(*size, meter)) [[unlikely]] {
        return [&]() __attribute__((noinline)) -> PyResult<Value> {
            HeapObject pending(std::in_place_type<GeneratorPayload>, std::move(payload));
            if (auto r = reserve_memory(*size, &pending, roots, meter); !r) return fail(std::move(r.error()));
            return place<true>(default_type_of<GeneratorPayload>, *size,
                               [&](HeapObject& free) { std::construct_at(&free, std::move(pending)); }, meter);
        }();
    }
    return place<true>(
        default_type_of<GeneratorPayload>, *size,
        [&](HeapObject& free) { std::construct_at(&free, std::in_place_type<GeneratorPayload>, std::move(payload)); },
        meter);
}

PyResult<Value> Heap::allocate_namespace(NamespacePayload payload, RootSource* roots, ResourceMeter& meter) {
    auto size = payload.scope->modeled_size();
    if (!size) return fail(std::move(size.error()));
    return insert_known<true>(default_type_of<NamespacePayload>, *size, std::move(payload), roots, meter);
}

[[gnu::hot]]
[[gnu::flatten]] Namespace* Heap::try_scope(std::uint64_t nslots, Value& handle, ResourceMeter& meter) {
    return make_scope(nslots, handle, meter);
}

template <bool Rooted, class Construct>
[[gnu::always_inline]] inline PyResult<Value> Heap::place(TypeId type, std::uint64_t size, Construct&& construct,
                                                          ResourceMeter& meter) {
    std::uint64_t total;
    if (__builtin_add_overflow(total_bytes_, size, &total)) [[unlikely]] {
        meter.release_memory(size);
        return fail(PyError::unsupported("modeled heap size overflow"));
    }
    if (free_list_.empty() && slots_.size() > 0xFFFFFFFFull - 1) [[unlikely]] {
        meter.release_memory(size);
        return fail(PyError::unsupported("too many Python objects"));
    }
    const Handle h = take_slot<true>();
    const std::uint32_t index = h.index, generation = h.generation;
    total_bytes_ = total;
    young_bytes_ = sat_add(young_bytes_, size);
    HeapSlot& s = slots_[index];
    // A free slot holds an empty FreeSlot and no attributes (freeing an object takes them): the
    // payload is built in its place, and the slot's line is only written.
    construct(s.object);
    s.modeled_size = size;
    s.type_id = type;
    s.flags = generation | HeapSlot::kYoung;
    push_back_quick(young_list_, index);
    if constexpr (Rooted) push_root_handle(h);
    // The handle written whole: most callers copy it out of the result at once.
    return result_written_whole(Value::object(h));
}

template <bool Rooted, class P>
PyResult<Value> Heap::insert_known(TypeId type, std::uint64_t size, P&& payload, RootSource* roots,
                                   ResourceMeter& meter) {
    if (!meter.charge_cpu(size / 64)) [[unlikely]]
        return fail(PyError::unsupported(std::string(kResourceLimitText)));
    if (!reserve_without_collection(size, meter)) [[unlikely]] {
        HeapObject pending(std::in_place_type<P>, std::move(payload));
        if (auto r = reserve_memory(size, &pending, roots, meter); !r) return fail(std::move(r.error()));
        return place<Rooted>(type, size, [&](HeapObject& free) { std::construct_at(&free, std::move(pending)); }, meter);
    }
    return place<Rooted>(type, size, [&](HeapObject& free) { std::construct_at(&free, std::in_place_type<P>, std::move(payload)); },
                 meter);
}

PyResult<Value> Heap::bytes_after_dropped_slice(std::string&& bytes, ResourceMeter& meter) {
    // insert_known's charges, which the slice's checks found room for, then its object.
    const std::uint64_t size = kSlotBytes + bytes.size();
    meter.charge_with_room(size / 64, size);
    return place<true>(default_type_of<BytesPayload>, size,
                       [&](HeapObject& free) { std::construct_at(&free, std::in_place_type<BytesPayload>, std::move(bytes)); },
                       meter);
}

PyStatus Heap::ensure_room(std::uint64_t needed, std::uint64_t held, RootSource* roots, ResourceMeter& meter) {
    if (meter.has_room(0, needed)) [[likely]]
        return {};
    const MachineLimits limits = meter.limits();
    if (const std::uint64_t charged = std::min(held, sat_sub(limits.memory, meter.memory_current()));
        !meter.stop_reason() && charged > 0) {
        meter.charge_memory(charged);
        record_native_charge(charged);
    }
    if (auto r = reserve_memory(needed, nullptr, roots, meter); !r) return r;
    meter.release_memory(needed);
    return {};
}

PyStatus Heap::reserve_memory(std::uint64_t bytes, const HeapObject* pending, RootSource* roots,
                              ResourceMeter& meter) {
    if (reserve_without_collection(bytes, meter)) [[likely]]
        return {};
    const std::uint64_t limit = meter.limits().memory;
    if (limit != gc_limits_of_) [[unlikely]] {
        gc_limits_ = gc_limits(limit);
        gc_limits_of_ = limit;
    }
    const GcLimits g = gc_limits_;
    auto room = [&] { return sat_sub(limit, meter.memory_current()) >= bytes; };
    bool full_now = old_bytes_ >= std::max(next_full_threshold_, g.full_floor);
    if (full_now) {
        if (auto r = collect_full(roots, pending, meter); !r) return fail(std::move(r.error()));
        if (room() && meter.charge_memory(bytes)) return {};
    } else {
        if (sat_add(young_bytes_, bytes) > g.young_limit) {
            if (auto r = collect_young(roots, pending, meter); !r) return r;
        }
        if (room() && meter.charge_memory(bytes)) return {};
        if (auto r = collect_full(roots, pending, meter); !r) return fail(std::move(r.error()));
    }
    if (meter.charge_memory(bytes)) return {};
    return fail(PyError::resource(std::string(kMemoryLimitText)));
}

bool Heap::reserve_memory_at_once(std::uint64_t total, std::uint64_t largest, ResourceMeter& meter) {
    const std::uint64_t limit = meter.limits().memory;
    if (limit != gc_limits_of_) [[unlikely]] {
        gc_limits_ = gc_limits(limit);
        gc_limits_of_ = limit;
    }
    const GcLimits g = gc_limits_;
    // Nothing in between adds to the generations: each call would see the same triggers, and
    // room for all of them leaves room for each.
    if (old_bytes_ >= std::max(next_full_threshold_, g.full_floor) || sat_add(young_bytes_, largest) > g.young_limit)
        return false;
    if (meter.stop_reason() || sat_sub(limit, meter.memory_current()) < total) return false;
    return meter.charge_memory(total);
}

PyStatus Heap::update_object_size(Value object, std::uint64_t growth, RootSource* roots, ResourceMeter& meter) {
    auto live = grow_object_size(object, growth, roots, meter);
    if (!live) [[unlikely]]
        return fail(std::move(live.error()));
    slot_mut_resolved(*live);
    return {};
}

PyResult<const HeapSlot*> Heap::grow_object_size(Value object, std::uint64_t growth, RootSource* roots,
                                                 ResourceMeter& meter) {
    const HeapSlot* live = get_if_object(object);
    if (!live) [[unlikely]]
        return fail(access_error(object));
    std::uint64_t sum;
    if (__builtin_add_overflow(live->modeled_size, growth, &sum))
        return fail(PyError::unsupported("modeled object size overflow"));
    if (__builtin_add_overflow(total_bytes_, growth, &sum))
        return fail(PyError::unsupported("modeled heap size overflow"));
    if (!reserve_without_collection(growth, meter)) {
        if (auto r = reserve_memory(growth, nullptr, roots, meter); !r) [[unlikely]]
            return fail(std::move(r.error()));
        // A collection may have run; slots never move, but the caller must have kept the object
        // rooted: one that was freed meanwhile is a stale reference.
        if (live->is_free() || live->generation() != object.handle().generation) [[unlikely]] {
            meter.release_memory(growth);
            return fail(access_error(object));
        }
    }
    HeapSlot& s = const_cast<HeapSlot&>(*live);
    count_growth(s, growth);
    return live;
}

HeapSlot* Heap::grow_after_dropped_bound_method_and_roots(const HeapSlot* object, std::uint64_t growth,
                                                          std::uint64_t first_changed, std::uint64_t cpu,
                                                          std::size_t depth, ResourceMeter& meter) {
    // Both reservations checked first as reserve_without_collection checks them, the second with
    // the first made and the refund given back, and the work's room with the first: none then
    // collects or fails, and the memory charges come in the order the steps make them, so that
    // the peak is theirs.
    constexpr std::uint64_t bound = kBoundMethodBytes;
    std::uint64_t sum;
    if (__builtin_add_overflow(bound, growth, &sum) || __builtin_add_overflow(total_bytes_, sum, &sum) ||
        __builtin_add_overflow(object->modeled_size, growth, &sum))
        return nullptr;
    if (free_list_.empty() && slots_.size() > 0xFFFFFFFFull - 1) return nullptr;
    // The native charges truncate_roots(depth) refunds: the last `native_charges_.size() - kept`.
    std::size_t kept = native_charges_.size();
    std::uint64_t refund = 0;
    while (kept > 0 && native_charges_[kept - 1].depth >= depth) refund = sat_add(refund, native_charges_[--kept].bytes);
    const std::uint64_t after_bound = sat_add(meter.memory_current(), bound);
    if (!meter.has_room(cpu, bound) || collection_due(sat_add(young_bytes_, sat_add(bound, growth)), meter) ||
        refund > after_bound || sat_sub(meter.limits().memory, after_bound - refund) < growth)
        return nullptr;
    const std::size_t index = std::size_t(object - slots_.data());
    meter.charge_with_room(cpu, bound);
    total_bytes_ += bound;
    take_unbuilt(bound);
    // truncate_roots(depth), its refund found above: released at once, as no release of the
    // ones in turn stops at 0.
    if (depth < scoped_roots_.size()) {
        scoped_roots_.erase(scoped_roots_.begin() + std::ptrdiff_t(depth), scoped_roots_.end());
        old_roots_ = std::min(old_roots_, depth);
    }
    if (kept != native_charges_.size()) {
        native_charges_.erase(native_charges_.begin() + std::ptrdiff_t(kept), native_charges_.end());
        meter.release_memory(refund);
    }
    // The growth's charge, found room for above.
    meter.charge_with_room(0, growth);
    HeapSlot& s = slots_[index];
    count_growth(s, growth);
    return first_changed == kStoresNothingYoung ? &s : &slot_mut_tail(&s, first_changed);
}

void Heap::shrink_object_size(Value object, std::uint64_t bytes, ResourceMeter& meter) {
    const HeapSlot* slot = resolve(object.handle());
    expect(slot != nullptr, "shrinking object is live");
    expect(slot->modeled_size >= bytes, "modeled object size underflow");
    slots_[object.handle().index].modeled_size -= bytes;
    total_bytes_ = sat_sub(total_bytes_, bytes);
    release_generation_bytes(object.handle().index, bytes);
    meter.release_memory(bytes);
}

void Heap::release_generation_bytes(std::uint32_t index, std::uint64_t bytes) {
    if (index < slot_count_ && !slots_[index].is_free() && slots_[index].young())
        young_bytes_ = sat_sub(young_bytes_, bytes);
    else
        old_bytes_ = sat_sub(old_bytes_, bytes);
}

PyError Heap::access_error(const Value& v) const {
    if (!v.is_object()) return PyError::unsupported("expected a heap object");
    return stale();
}

void Heap::remember(HeapSlot& s) {
    s.flags |= HeapSlot::kRemembered;
    remembered_list_.push_back(std::uint32_t(&s - slots_.data()));
}

void Heap::remember_tail(HeapSlot& s, std::uint64_t first) {
    const std::uint32_t i = std::uint32_t(&s - slots_.data());
    // A position beyond what the per-slot record holds counts as a change of the whole object.
    if (first >= kNoTail) {
        remember(s);
        return;
    }
    if (i >= tail_from_.size()) tail_from_.resize(std::max<std::size_t>(slots_.size(), i + 1), kNoTail);
    tail_from_[i] = std::uint32_t(first);
    tailed_list_.push_back(i);
}

PyResult<TypeId> Heap::type_id_of(const Value& v) const {
    auto s = get(v);
    if (!s) return fail(std::move(s.error()));
    return (*s)->type_id;
}

PyResult<std::optional<std::uint32_t>> Heap::object_identity(const Value& v) const {
    if (!v.is_object()) return std::optional<std::uint32_t>();
    if (!resolve(v.handle())) return fail(stale());
    if (v.handle().index == 0xFFFFFFFFu) return fail(PyError::unsupported("too many Python object identities"));
    return std::optional<std::uint32_t>(v.handle().index + 1);
}

void Heap::push_root_growing(std::uint64_t bits) {
    if (scoped_roots_.size() >= kMaxScopedRoots) panic("scoped root stack limit");
    scoped_roots_.reserve(std::min(kMaxScopedRoots, std::max<std::size_t>(64, scoped_roots_.size() * 2)));
    scoped_roots_.push_back(bits);
}

void Heap::refund_native_charges(std::size_t depth, ResourceMeter& meter) {
    while (!native_charges_.empty() && native_charges_.back().depth >= depth) {
        meter.release_memory(native_charges_.back().bytes);
        native_charges_.pop_back();
    }
}

void Heap::record_native_charge(std::uint64_t bytes) {
    if (!native_charges_.empty() && native_charges_.back().depth == scoped_roots_.size())
        native_charges_.back().bytes = sat_add(native_charges_.back().bytes, bytes);
    else
        native_charges_.push_back({scoped_roots_.size(), bytes});
}

std::optional<std::uint8_t> Heap::register_kind(std::uint64_t identity) {
    for (std::size_t i = 0; i < registered_kinds_.size(); ++i)
        if (registered_kinds_[i] == identity) return std::uint8_t(i);
    if (registered_kinds_.size() >= kMaxRegisteredKinds) return std::nullopt;
    registered_kinds_.push_back(identity);
    return std::uint8_t(registered_kinds_.size() - 1);
}

std::optional<Value> Heap::find_module(std::string_view name) {
    auto it = modules_.find(std::string(name));
    if (it == modules_.end()) return std::nullopt;
    return clone_value(it->second);
}

PyResult<std::optional<Value>> Heap::insert_module(std::string name, Value module) {
    if (modules_.size() >= kMaxModules && !modules_.contains(name))
        return fail(PyError::unsupported("too many Python modules"));
    auto [it, inserted] = modules_.try_emplace(std::move(name), module);
    ++modules_epoch_;
    if (inserted) return std::optional<Value>();
    Value old = it->second;
    it->second = module;
    return std::optional(old);
}

std::optional<Value> Heap::remove_module(std::string_view name) {
    auto it = modules_.find(std::string(name));
    if (it == modules_.end()) return std::nullopt;
    Value old = it->second;
    modules_.erase(it);
    ++modules_epoch_;
    return old;
}

PyResult<Value> new_str(Heap& heap, std::string text, RootSource* roots, ResourceMeter& meter) {
    Value inline_value = Value::try_inline_str(text);
    if (inline_value.is_present()) return inline_value;
    return heap.allocate_str(HeapStr::make(std::move(text)), roots, meter);
}

PyResult<std::optional<std::string_view>> str_view(const Heap& heap, const Value& v) {
    if (v.is_inline_str()) return std::optional(v.inline_str());
    if (!v.is_object()) return std::optional<std::string_view>();
    auto s = heap.get(v);
    if (!s) return fail(std::move(s.error()));
    if (auto* str = std::get_if<HeapStr>(&(*s)->object)) return std::optional<std::string_view>(str->text);
    return std::optional<std::string_view>();
}

PyResult<Handle> value_expect_heap_handle(const Value& v) {
    if (!v.is_object()) return fail(PyError::unsupported("expected a heap object"));
    return v.handle();
}

PyResult<SequenceItems> expect_sequence(const Heap& heap, const Value& v) {
    auto s = heap.get(v);
    if (!s) return fail(std::move(s.error()));
    if (auto* l = std::get_if<ListPayload>(&(*s)->object)) return SequenceItems(l->items);
    if (auto* t = std::get_if<TuplePayload>(&(*s)->object)) return SequenceItems(t->items);
    return fail(PyError::unsupported("sequence handle changed object kind"));
}

PyResult<std::uint64_t> modeled_size_of(const Heap& heap, const Value& v) {
    auto s = heap.get(v);
    if (!s) return fail(std::move(s.error()));
    return (*s)->modeled_size;
}

PyResult<std::uint64_t> expect_object_size(std::optional<std::uint64_t> size) {
    if (!size) return fail(PyError::unsupported("modeled object size overflow"));
    return *size;
}

PyStatus python_charge_value_slots(ResourceMeter& meter, std::uint64_t count) {
    return Heap::charge_object_cpu(sat_mul(count, kValueSlotBytes), meter);
}

std::optional<std::pair<Value, Value>> mapping_next_item_cloned(Heap& heap, const Value& dict,
                                                                std::uint64_t& position) {
    const HeapSlot* s = heap.get_if_object(dict);
    if (!s) return std::nullopt;
    const DictTable* t = dict_table_of(const_cast<HeapObject&>(s->object));
    if (!t) return std::nullopt;
    auto i = t->next_live(position);
    if (!i) return std::nullopt;
    position = *i + 1;
    const DictSlot& slot = t->slots[*i];
    return std::pair(heap.clone_value(slot.key), heap.clone_value(slot.value));
}

std::optional<Value> mapping_next_key_cloned(Heap& heap, const Value& mapping, std::uint64_t& position) {
    const HeapSlot* s = heap.get_if_object(mapping);
    if (!s) return std::nullopt;
    HeapObject& o = const_cast<HeapObject&>(s->object);
    std::optional<std::uint64_t> i;
    Value key;
    if (const DictTable* t = dict_table_of(o)) {
        if ((i = t->next_live(position))) key = t->slots[*i].key;
    } else if (const SetTable* st = set_table_of(o)) {
        if ((i = st->next_live(position))) key = st->slots[*i].key;
    }
    if (!i) return std::nullopt;
    position = *i + 1;
    return heap.clone_value(key);
}

PyResult<Value> new_bound_method(Heap& heap, RootSource* roots, ResourceMeter& meter, Value receiver,
                                 Value native_method) {
    return heap.allocate_bound_method(BoundMethodPayload{Value::absent(), receiver, native_method}, roots, meter);
}

}  // namespace tw::py
