// The Python heap: a flat vector of slots addressed by (index, generation) handles, a free list
// reused last-in first-out, modeled object sizes charged to the machine's memory budget (and one
// CPU unit per 64 bytes), and a two-generation tracing collector triggered only by allocation and
// growth. One heap belongs to one Python program; it deep-copies with the machine.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sat.h"
#include "kernel/meter.h"
#include "python/heap/code_table.h"
#include "python/heap/error.h"
#include "python/heap/namespace.h"
#include "python/heap/object.h"
#include "python/heap/shapes.h"
#include "python/heap/type_id.h"
#include "python/heap/value.h"
#include "python/heap/value_store.h"

namespace tw {
class ResourceMeter;
}

namespace tw::py {

// Fetches every cache line of a record for writing, one hint per line (a loop of hints alone may
// be dropped by the compiler as doing nothing), and its last byte's line, which a record not
// aligned to a line may reach into.
template <class T, std::size_t... Line>
[[gnu::always_inline]] inline void prefetch_lines(const T* p, std::index_sequence<Line...>) {
    (__builtin_prefetch(reinterpret_cast<const char*>(p) + Line * 64, 1), ...);
}
template <class T>
[[gnu::always_inline]] inline void prefetch_lines(const T* p) {
    prefetch_lines(p, std::make_index_sequence<(sizeof(T) + 63) / 64>());
    __builtin_prefetch(reinterpret_cast<const char*>(p) + sizeof(T) - 1, 1);
}

// Attributes set on an object outside its payload: shaped (a list of Values laid out by a
// shared shape of the heap's shape table) or, after a 33rd attribute or any removal, a dictionary
// namespace of its own. Dictionary storage never goes back to shaped. Read and change it only
// through objects/instance.h (instance_get_attr, instance_store_attr, instance_remove_attr,
// instance_attributes), which keep the shapes and the modeled sizes right.
// The values of shaped storage: the first few in place (most objects hold no more, so the store
// is the object's only host allocation for its attributes), all of them in a vector past that.
class ShapedValues {
public:
    static constexpr std::size_t kInPlace = 4;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Value* data() const { return size_ <= kInPlace ? in_place_.data() : spilled_.data(); }
    Value* data() { return size_ <= kInPlace ? in_place_.data() : spilled_.data(); }
    const Value& operator[](std::size_t i) const { return data()[i]; }
    Value& operator[](std::size_t i) { return data()[i]; }
    const Value* begin() const { return data(); }
    const Value* end() const { return data() + size_; }
    [[gnu::always_inline]] void push_back(const Value& v) {
        if (size_ < kInPlace) [[likely]] {
            in_place_[size_++] = v;
            return;
        }
        push_back_spilled(v);
    }
    // Empties the values; the room of the spilled vector stays for the next values.
    void clear() {
        size_ = 0;
        spilled_.clear();
    }
    void shrink_to_fit() { spilled_.shrink_to_fit(); }
    // The values the spilled vector has room for (0 when nothing ever spilled).
    std::size_t spilled_room() const { return spilled_.capacity(); }

private:
    [[gnu::noinline]] void push_back_spilled(const Value& v) {
        if (size_ == kInPlace) {
            spilled_.reserve(2 * kInPlace);
            spilled_.assign(in_place_.begin(), in_place_.end());
        }
        spilled_.push_back(v);
        ++size_;
    }

    std::uint32_t size_ = 0;
    std::array<Value, kInPlace> in_place_{};
    std::vector<Value> spilled_;  // every value once there are more than kInPlace
};

struct AttributeStore {
    std::uint32_t shape = 0;
    bool dictionary = false;
    ShapedValues shaped_values;
    Box<Namespace> dict;  // made when the storage becomes a dictionary
    // The object's last `__dict__` mapping, so that repeated reads give the same object while it
    // lives. Not traced: a collected mapping leaves a handle that no longer resolves.
    Value dict_mapping;
    // Made only to remember `dict_mapping` of an object without attributes: the store's bytes
    // are charged when the first attribute arrives, as for an object that has no store.
    bool unpaid = false;
};

// The fields the collector and handle checks read come first and together: a handle check, a
// mark test or a sweep step over a survivor reads one word or a few, and never the payload's
// kind at the far end of the slot.
struct HeapSlot {
    static constexpr std::uint32_t kGenerationMask = (1u << 28) - 1;
    static constexpr std::uint32_t kFree = 1u << 28;
    static constexpr std::uint32_t kRemembered = 1u << 29;
    static constexpr std::uint32_t kMark = 1u << 30;
    static constexpr std::uint32_t kYoung = 1u << 31;
    // The bytes before the payload.
    static constexpr std::size_t kHeadBytes = 24;

    // bits 0..27 generation, 28 free (the payload is a FreeSlot), 29 remembered, 30 mark, 31 young
    std::uint32_t flags = kFree;
    TypeId type_id = 0;
    std::uint64_t modeled_size = 0;
    Box<AttributeStore> attributes;
    HeapObject object{FreeSlot{}};

    HeapObjectKind kind() const { return kind_of(object); }
    bool is_free() const { return flags & kFree; }
    std::uint32_t generation() const { return flags & kGenerationMask; }
    bool young() const { return flags & kYoung; }
    // Whether the slot is live under generation `g` (a handle's).
    bool live_as(std::uint32_t g) const { return (flags & (kGenerationMask | kFree)) == g; }
};
// Slots lie 16 bytes apart from a 16-byte aligned start, so that none spans more than two cache
// lines: no payload may grow it.
static_assert(sizeof(HeapSlot) == 80);

// Supplies the roots beyond the scoped root stack (the interpreter's execution state, caches,
// the type registry, the module table) to a collection.
struct RootSource {
    virtual void visit_roots(ValueVisitor& v) = 0;

protected:
    ~RootSource() = default;
};

// Storage for the slot table. A large table takes address space only, committed page by page as
// slots are taken, so the table can be given the room for every slot its memory limit allows at
// once and is never moved while the program runs: code that holds a slot while it makes another
// object keeps a valid slot.
void* map_slot_storage(std::size_t bytes);
void unmap_slot_storage(void* p, std::size_t bytes) noexcept;

template <class T>
struct SlotStorageAllocator {
    using value_type = T;
    SlotStorageAllocator() = default;
    template <class U>
    SlotStorageAllocator(const SlotStorageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(map_slot_storage(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { unmap_slot_storage(p, n * sizeof(T)); }
    friend bool operator==(const SlotStorageAllocator&, const SlotStorageAllocator&) { return true; }
};

// The slot table: a copy keeps the room of the table it copies, so that a copied heap does not
// move its slots on the first object it makes either.
struct HeapSlotTable : std::vector<HeapSlot, SlotStorageAllocator<HeapSlot>> {
    using Base = std::vector<HeapSlot, SlotStorageAllocator<HeapSlot>>;
    HeapSlotTable() = default;
    HeapSlotTable(const HeapSlotTable& o) : Base() {
        reserve_room(o.capacity(), o.size());
        assign(o.begin(), o.end());
    }
    HeapSlotTable& operator=(const HeapSlotTable& o) {
        if (this != &o) {
            clear();
            reserve_room(o.capacity(), o.size());
            assign(o.begin(), o.end());
        }
        return *this;
    }
    // Room for `room` slots, or for `least` when the host refuses that much address space (a host
    // that accounts every mapping: strict overcommit, an address-space limit); the table then
    // grows by moving.
    void reserve_room(std::size_t room, std::size_t least) {
        try {
            reserve(room);
        } catch (const std::bad_alloc&) {
            reserve(least);
        }
    }
    HeapSlotTable(HeapSlotTable&&) noexcept = default;
    HeapSlotTable& operator=(HeapSlotTable&&) noexcept = default;
};

// The memory thresholds of a memory limit.
struct GcLimits {
    std::uint64_t young_limit;  // min(4 MiB, max(256 KiB, L / 16))
    std::uint64_t full_floor;   // min(32 MiB, max(1 MiB, L / 8))
};
GcLimits gc_limits(std::uint64_t memory_limit);

class Heap {
public:
    // Live handles held outside heap payloads by native code and the interpreter.
    static constexpr std::size_t kMaxScopedRoots = std::size_t(1) << 27;
    // Past this depth the scoped root stack is near its maximum. What it holds is still in use, so
    // it cannot be cut: the run is ended as out of memory instead when its next slice begins (a
    // native call's long loop of Python calls grows it so), and the pushes made on the way out fit
    // in what is left.
    static constexpr std::size_t kScopedRootsNearFull = kMaxScopedRoots - (std::size_t(1) << 22);
    static constexpr std::size_t kMaxRegisteredKinds = 256;
    static constexpr std::size_t kMaxModules = std::size_t(1) << 16;

    Heap() = default;

    // An empty namespace for a new scope: one a freed scope left, or a new one.
    [[gnu::always_inline]] Box<Namespace> take_namespace() {
        return spare_namespaces_.take<false>([this] { return namespace_blocks_.make(); });
    }

    // An empty function or generator record: one a freed object left, or a new one.
    Box<FunctionRecord> take_function_record() { return spare_functions_.take(); }
    Box<GeneratorRecord> take_generator_record() { return spare_generators_.take(); }
    // The same for a caller that writes the record's texts, code, counts, Values and flags itself
    // (every field but a function's defaults and a generator's saved stacks, return value and
    // position, which come back empty): those keep what the freed object left, so that a record
    // made again for the same code keeps its code's owner and its texts' bytes.
    [[gnu::always_inline]] Box<FunctionRecord> take_function_record_to_fill() {
        return spare_functions_.template take<true>();
    }
    [[gnu::always_inline]] Box<GeneratorRecord> take_generator_record_to_fill() {
        return spare_generators_.template take<true>();
    }
    // An empty shaped attribute store: one a freed object left, or a new one.
    Box<AttributeStore> take_attribute_store() { return spare_attribute_stores_.take(); }
    // An empty dict table: one a freed dict left, or a new one.
    Box<DictTable> take_dict_table() { return spare_dict_tables_.take(); }
    // An empty set table: one a freed set or frozenset left (its slots' storage kept), or a new one.
    Box<SetTable> take_set_table() { return spare_set_tables_.take(); }
    // A big integer holding zero, for a heap int about to be made: one a freed heap int left (its
    // limbs' storage kept), or a new one.
    [[gnu::always_inline]] Box<BigInt> take_big_int() { return spare_big_ints_.take(); }
    // Gives back one taken by take_big_int that no heap int took, when there is room.
    void keep_big_int(Box<BigInt>&& b) {
        if (spare_big_ints_.size() < kSpareBigInts) spare_big_ints_.push_back(std::move(b));
    }
    // An empty item vector with room for `n` values, for a tuple or list about to be made: one a
    // freed tuple or list of that room left, or a new one.
    [[gnu::always_inline]] std::vector<Value> take_items(std::size_t n) {
        if (n - 1 < kSpareItemRoom) [[likely]] {
            std::vector<std::vector<Value>>& spares = spare_items_.by_room[n];
            if (!spares.empty()) [[likely]] {
                std::vector<Value> v = std::move(spares.back());
                spares.pop_back();
                // The storage the next takes of this room get lies long out of the cache, as
                // free slots do: the one a few takes ahead is fetched now.
                if (spares.size() > kSparesAhead) [[likely]]
                    __builtin_prefetch(spares[spares.size() - 1 - kSparesAhead].data(), 1);
                return v;
            }
        }
        std::vector<Value> v;
        v.reserve(n);
        return v;
    }
    // A list of the `n` values at `from` for an iterator's sources, its storage one a freed
    // iterator left when there is one of that room. Its room is max(n, 2) (none when n is 0).
    ValueList take_sources(const Value* from, std::size_t n) {
        const std::size_t room = n < 2 ? 2 : n;
        if (n != 0 && room < spare_sources_.by_room.size()) [[likely]] {
            std::vector<void*>& spares = spare_sources_.by_room[room];
            if (!spares.empty()) [[likely]] {
                void* storage = spares.back();
                spares.pop_back();
                // As for item storage: the one a few takes ahead is fetched now.
                if (spares.size() > kSparesAhead) [[likely]]
                    __builtin_prefetch(spares[spares.size() - 1 - kSparesAhead], 1);
                return ValueList::adopt(storage, from, n);
            }
        }
        return ValueList(from, n);
    }
    // The room a list's items grow to when they are full: spare rooms of this series are kept.
    static std::size_t grown_item_room(std::size_t room) { return room < 4 ? 4 : room * 2; }
    // Appends to a list's items, their storage taken from the spares when it grows.
    [[gnu::always_inline]] void push_item(std::vector<Value>& items, const Value& v) {
        if (items.size() == items.capacity()) [[unlikely]]
            grow_items(items);
        items.push_back(v);
    }

    // ---- allocation -------------------------------------------------------------------------
    // Allocates with the kind's default type identity; the handle is pushed on the scoped root
    // stack. `roots` may be null (only the scoped root stack and the payload are roots then).
    PyResult<Value> allocate_object(HeapObject payload, RootSource* roots, ResourceMeter& meter);
    // `allocate_bound_method` of a bound native method whose handle the caller stores where the
    // collector finds it before anything else can collect: not pushed on the scoped root stack.
    PyResult<Value> allocate_unrooted_bound_method(Value receiver, Value native_method, RootSource* roots,
                                                   ResourceMeter& meter);
    // Allocates with an explicit type identity.
    PyResult<Value> insert_object(TypeId type, HeapObject payload, RootSource* roots, ResourceMeter& meter);
    // allocate_object of the payloads made most often, built straight in their slot.
    PyResult<Value> allocate_bound_method(BoundMethodPayload payload, RootSource* roots, ResourceMeter& meter);
    PyResult<Value> allocate_str(HeapStr payload, RootSource* roots, ResourceMeter& meter);
    PyResult<Value> allocate_bytes(BytesPayload payload, RootSource* roots, ResourceMeter& meter);
    PyResult<Value> allocate_big_int(BigIntPayload payload, RootSource* roots, ResourceMeter& meter);
    // insert_object of a plain instance (an empty ObjectPayload) of `type`, built straight in its slot.
    PyResult<Value> allocate_instance(TypeId type, RootSource* roots, ResourceMeter& meter);
    PyResult<Value> allocate_tuple(std::vector<Value> items, RootSource* roots, ResourceMeter& meter);
    // insert_object of an exception of `type` with `args`, built straight in its slot.
    PyResult<Value> allocate_exception(TypeId type, std::vector<Value> args, RootSource* roots, ResourceMeter& meter);
    // allocate_tuple of `n` items with none stored yet, for a tuple that is dropped unread (its
    // items unpacked at once): the same size, charges and slot, not pushed on the scoped root
    // stack. The caller keeps the items rooted while it allocates, stores the handle where the
    // collector finds it (or drops it) before anything else can collect, and stores the items
    // with `fill_tuple` before anything could read them.
    PyResult<Value> allocate_unfilled_tuple(std::uint64_t n, RootSource* roots, ResourceMeter& meter);
    // allocate_unfilled_tuple of at most 64 items when no collection is due and no charge or
    // limit refuses it; absent, with nothing changed, otherwise. The tuple is not built: its slot
    // is taken and charged but left untouched, and the next young collection frees it at its
    // place in the young list, as it would the dropped tuple. The handle must be dropped, or
    // given to `fill_tuple`, before anything else allocates or the handle is stored anywhere.
    Value try_unfilled_tuple(std::uint64_t n, ResourceMeter& meter);
    // try_unfilled_tuple inline (python/heap/scope_take.h), for the loops that unpack a tuple
    // made at every step.
    inline Value make_unfilled_tuple(std::uint64_t n, ResourceMeter& meter);
    // The checks of a tuple or list of `n` items made at once (insert_known's CPU check, those of
    // reserve_without_collection and place's): whether none refuses it and nothing would
    // collect. Inline (python/heap/scope_take.h).
    inline bool fits_at_once(std::uint64_t n, const ResourceMeter& meter) const;
    // Stores the items of an unfilled tuple, building it first when it was left unbuilt.
    void fill_tuple(Value tuple, std::span<const Value> items);
    // try_unfilled_tuple then fill_tuple at once, for a tuple of `items` made and kept: the same
    // checks, charges and young list entry, the tuple built in its slot, which was fetched some
    // takes ahead as place() fetches its slots; not pushed on the scoped root stack.
    Value try_tuple(std::span<const Value> items, ResourceMeter& meter);
    // The most items of a tuple or list made at once (try_tuple, try_list and their kin).
    static constexpr std::uint64_t kMostItemsMadeAtOnce = 64;
    // Room on the stack for the items of a list made at once, left unwritten until gathered.
    union GatheredItems {
        Value at[kMostItemsMadeAtOnce];
        GatheredItems() {}
    };
    // A list of `items` (at most kMostItemsMadeAtOnce) made as try_tuple makes a tuple:
    // allocate_list's checks and charges when none is refused and nothing would collect, the list
    // built in its slot and not pushed on the scoped root stack; absent, with nothing changed,
    // otherwise.
    Value try_list(std::span<const Value> items, ResourceMeter& meter);
    // try_list of items already gathered in a vector (from `take_items`), moved into the list
    // made, which is pushed on the scoped root stack as allocate_list pushes it; absent, with
    // nothing changed and the items left in place, otherwise.
    Value try_rooted_list(std::vector<Value>& items, ResourceMeter& meter);
    // A list of a copy of `items`, pushed on the scoped root stack: made at once by try_list when
    // it can be, its result written whole, otherwise by allocate_list from spare item storage.
    [[gnu::always_inline]] PyResult<Value> list_of(std::span<const Value> items, RootSource* roots,
                                                   ResourceMeter& meter) {
        if (const Value made = try_list(items, meter); made.is_present()) [[likely]] {
            push_root_handle(made.handle());
            return result_written_whole(made);
        }
        std::vector<Value> stored = take_items(items.size());
        stored.assign(items.begin(), items.end());
        return allocate_list(std::move(stored), roots, meter);
    }
    // try_tuple of `items` then allocate_empty_dict, as a call binding *args and **kwargs makes
    // them: both checked and charged at once when neither would collect or be refused in turn,
    // the tuple then the dict built in the slots they would take, both pushed on the scoped root
    // stack in that order; the tuple, the dict in `dict`. Absent, with nothing changed, otherwise.
    Value try_tuple_and_empty_dict(std::span<const Value> items, ResourceMeter& meter, Value& dict);
    // The charges of a tuple of `n` items (at most 64) made as try_tuple makes it and dropped
    // unread, then `cpu_after` units, when none is refused and no collection would run: the
    // tuple's slot taken and charged but left unbuilt (the next young collection frees it at its
    // place), true; false, with nothing changed, otherwise.
    bool try_dropped_tuple(std::uint64_t n, std::uint64_t cpu_after, ResourceMeter& meter);
    // The charges of a str of `bytes` bytes of text (16 or more) made as a constant is made and
    // dropped unread, as try_dropped_tuple takes them for a tuple: its slot taken and charged but
    // left unbuilt, true; false, with nothing changed, when a charge would be refused or a
    // collection would run.
    bool try_dropped_str(std::uint64_t bytes, ResourceMeter& meter);
    // The charges of a load that makes a bound method (`extra_cpu` units, then the bound
    // method's as `allocate_unrooted_bound_method` makes them) when no collection is due and no
    // charge or limit refuses them: the bound method's handle, its slot taken and charged but left
    // unbuilt; absent, with nothing changed, otherwise. The handle must be dropped before anything
    // else allocates, or named at once by `hold_unbuilt_bound_method`.
    Value try_dropped_bound_method(std::uint64_t extra_cpu, ResourceMeter& meter);
    // try_dropped_bound_method inline (python/heap/scope_take.h), for the paths that drop one on
    // every call.
    inline Value make_dropped_bound_method(std::uint64_t extra_cpu, ResourceMeter& meter);
    // try_dropped_bound_method after a super object made and dropped unread (as allocate_super
    // makes it, its roots let go before anything else is made): both slots taken and charged but
    // left unbuilt, with the super object's charges, then `extra_cpu` units, then the bound
    // method's, when none is refused and no collection would run; false, with nothing changed,
    // otherwise.
    bool try_dropped_super_and_bound_method(std::uint64_t extra_cpu, ResourceMeter& meter);
    // The charges of a call's tuple of `n` values and its empty keywords dict as
    // try_tuple_and_empty_dict makes them, then `extra_cpu` units, then a bound method's as
    // try_dropped_bound_method makes it, for a call all of whose objects are dropped unread: the
    // three slots taken and charged but left unbuilt, in that order, when none is refused and no
    // collection would run and room is left besides for `later_cpu` units (charged by the caller
    // next, or kept free); false, with nothing changed, otherwise.
    bool try_dropped_star_call_and_bound_method(std::uint64_t n, std::uint64_t extra_cpu, std::uint64_t later_cpu,
                                                ResourceMeter& meter);
    // The same with the call's tuple of `items` built (a call whose tuple lives on, its dict and
    // the bound method dropped unread), unrooted: the tuple, or absent with nothing changed. Room
    // is found besides for `later_cpu` units and no collection may be due for `later_growth` more
    // young bytes, which the caller charges next (neither is charged here).
    Value try_star_call_tuple_and_dropped(std::span<const Value> items, std::uint64_t extra_cpu,
                                          std::uint64_t later_cpu, std::uint64_t later_growth, ResourceMeter& meter);
    // The handle of the last object taken unbuilt (the bound method of
    // try_dropped_super_and_bound_method, for `hold_unbuilt_bound_method`); only right after
    // such a take.
    Value last_unbuilt() const { return Value::object(Handle{unbuilt_.back().index, unbuilt_.back().generation}); }
    // Names the unbuilt bound method `handle` (the last object taken, from
    // `try_dropped_bound_method`) as the callee of a native call in progress, bound to `receiver`
    // with `native_method`. Until the hold ends, a collection builds it in its slot before marking,
    // so that it is marked and kept as the built one would be. One at a time.
    // The charges of a slice made and dropped unread (as allocate_object makes them), then
    // `cpu_after` units, when none is refused and no collection would run, neither for them nor
    // for a reservation of `later_bytes` made next and `later_cpu` units after it: the slice's
    // slot taken and charged but left unbuilt (the next young collection frees it at its place),
    // true; false, with nothing changed, otherwise.
    bool try_dropped_slice(std::uint64_t cpu_after, std::uint64_t later_cpu, std::uint64_t later_bytes,
                           ResourceMeter& meter);
    // The list a slice read makes of `items` (at most kMostItemsMadeAtOnce, their vector from
    // `take_items`) right after `try_dropped_slice` took the slice and found room for the list
    // (its `later_cpu` and `later_bytes` the list's): try_list's charges and list, without its
    // checks again, pushed on the scoped root stack as list_of pushes it.
    PyResult<Value> list_after_dropped_slice(std::vector<Value> items, ResourceMeter& meter);
    // As list_after_dropped_slice, the bytes object of `bytes` that a slice read of a bytes makes
    // (`later_cpu` and `later_bytes` its charges): allocate_bytes' charges and object, the text
    // moved once, into the object's slot.
    PyResult<Value> bytes_after_dropped_slice(std::string&& bytes, ResourceMeter& meter);
    void hold_unbuilt_bound_method(Value handle, Value receiver, Value native_method);
    // hold_unbuilt_bound_method of the bound method that make_dropped_bound_method has just taken
    // (the last object taken, nothing allocated since), in line for the calls that hold one on
    // every call.
    void hold_last_unbuilt_bound_method(Value receiver, Value native_method) {
        held_bound_ = HeldBoundMethod{true, std::uint32_t(young_list_.size() - 1), std::uint32_t(unbuilt_.size() - 1),
                                      receiver, native_method};
    }
    bool holds_unbuilt_bound_method() const { return held_bound_.active; }
    // Ends the hold of a callee dropped with its call: left unbuilt when it still is.
    void release_unbuilt_bound_method() { held_bound_.active = false; }
    // Ends the hold of a callee that outlives its call (held by roots): built now when unbuilt.
    void build_held_bound_method();
    // The charges, slots and scoped roots of rooted allocations (`insert_object`) of at most
    // kMaxRootedUnbuilt objects of the types and modeled sizes given, in order, for objects that
    // nothing ever reads (a native step's scratch objects, dropped when its roots are), when no
    // collection is due and no charge or limit refuses any of them; false, with nothing changed,
    // otherwise. They are left unbuilt, their handles pushed on the scoped root stack as the built
    // ones' would be. A collection that comes while one is still on that stack builds it first,
    // as an empty object of its type and size, so that it is kept and promoted as the built one
    // would be; the young collection after that frees the rest where it frees unbuilt objects.
    struct UnbuiltSpec {
        TypeId type;
        std::uint64_t size;
    };
    static constexpr std::size_t kMaxRootedUnbuilt = 4;
    // The type identity of a bound method.
    static constexpr TypeId kBoundMethodType = type_id(BuiltinType::Function);
    bool try_rooted_unbuilt(std::span<const UnbuiltSpec> objects, ResourceMeter& meter);
    // The charges of a native step in their order, when none of them would collect or be refused:
    // CPU units, native memory charges (as a native runtime's charge_memory makes them: a unit per
    // 64 bytes, the bytes, recorded for the refund at the current root depth) and rooted scratch
    // objects (as try_rooted_unbuilt takes them); false, with nothing changed, otherwise.
    struct ScratchCharge {
        enum Kind : std::uint8_t { Cpu, NativeMemory, Object } kind;
        TypeId type;
        std::uint64_t amount;
    };
    static constexpr std::size_t kMaxScratchCharges = 24;
    bool try_scratch_charges(std::span<const ScratchCharge> charges, ResourceMeter& meter);
    // try_scratch_charges of `cpu` units and `n` objects (at most kMaxRootedUnbuilt) of type
    // `type` and `size` modeled bytes each, the units charged in any order among the objects.
    bool try_scratch_objects(std::uint64_t cpu, std::size_t n, TypeId type, std::uint64_t size, ResourceMeter& meter);
    // try_scratch_charges of `cpu` units and, per entry, a native memory charge of `memory` bytes
    // then two objects of `first` and `second` modeled bytes, for a step whose scoped roots are
    // dropped at once (truncate_roots(depth) right after it): the heap and the meter as they are
    // left then, without pushing the roots or keeping their records; false, with nothing changed,
    // when try_scratch_charges would refuse the charges.
    struct DroppedScratch {
        std::uint64_t memory, first, second;
    };
    static constexpr std::size_t kMaxDroppedScratch = 5;
    bool try_dropped_scratch(std::uint64_t cpu, std::span<const DroppedScratch> entries, std::size_t depth,
                             ResourceMeter& meter);
    // try_dropped_scratch of a step whose sums its caller keeps: `cpu` units in all (those of
    // the native memory and of the objects included), native memory charges of `native` bytes in
    // all, and the objects of modeled sizes `sizes` in their order, `object_bytes` in all (at
    // most 2 kMaxDroppedScratch objects).
    bool try_dropped_objects(std::uint64_t cpu, std::uint64_t native, std::uint64_t object_bytes,
                             std::span<const std::uint32_t> sizes, std::size_t depth, ResourceMeter& meter);
    // try_scratch_charges of a step whose sums its caller keeps: `cpu` units in all (those of the
    // native memory and of the objects included), then per entry k of `memory` a native memory
    // charge of memory[k] bytes and two objects of types `first` and `second` and modeled sizes
    // sizes[2k] and sizes[2k + 1] (`native` and `object_bytes` the sums of the two spans; at most
    // kMaxDroppedScratch entries). The objects stay rooted, as try_scratch_charges leaves them,
    // but are built at once, without records: for a step whose roots outlive the records' room.
    bool try_rooted_scratch_pairs(std::uint64_t cpu, std::uint64_t native, std::uint64_t object_bytes,
                                  std::span<const std::uint32_t> memory, std::span<const std::uint32_t> sizes, TypeId first,
                                  TypeId second, ResourceMeter& meter);
    // allocate_object of lists, functions, generators and namespaces, built straight in their slot.
    PyResult<Value> allocate_list(std::vector<Value> items, RootSource* roots, ResourceMeter& meter);
    PyResult<Value> allocate_dict(Box<DictTable> table, RootSource* roots, ResourceMeter& meter);
    // allocate_dict of take_dict_table(): an empty dict (a call's **kwargs with no extra keywords).
    PyResult<Value> allocate_empty_dict(RootSource* roots, ResourceMeter& meter);
    // allocate_object of the iterators loops make, built straight in their slot.
    PyResult<Value> allocate_iterator(SequenceIteratorPayload payload, RootSource* roots, ResourceMeter& meter);
    // allocate_iterator of an iterator at the start of `source`, for callers that would otherwise
    // build the payload on their stack to pass it.
    PyResult<Value> allocate_sequence_iterator(Value source, RootSource* roots, ResourceMeter& meter);
    // allocate_object of a super object of start class `cls` and receiver `obj`, built in its slot.
    PyResult<Value> allocate_super(Value cls, Value obj, RootSource* roots, ResourceMeter& meter);
    // allocate_object of a zip (`count` absent) or enumerate iterator over the `n` sources at
    // `from`, held in a list take_sources gives, fed when `fed`: the same charges, the payload
    // made in its slot, and the room take_sources gave the list noted in the payload without
    // reading the list's storage.
    PyResult<Value> allocate_zip_iterator(Value count, const Value* from, std::size_t n, bool fed, RootSource* roots,
                                          ResourceMeter& meter);
    PyResult<Value> allocate_iterator(RangeIteratorPayload payload, RootSource* roots, ResourceMeter& meter);
    PyResult<Value> allocate_iterator(DictIteratorPayload payload, RootSource* roots, ResourceMeter& meter);
    // allocate_object of a range, built straight in its slot.
    PyResult<Value> allocate_range(RangePayload payload, RootSource* roots, ResourceMeter& meter);
    PyResult<Value> allocate_function(FunctionPayload payload, RootSource* roots, ResourceMeter& meter);
    // allocate_function of `record`, of modeled size `size`, when no collection is due and no
    // charge or limit refuses it: the function (its handle pushed on the scoped root stack) with
    // the record moved into it; absent, with nothing changed and the record left, otherwise.
    // Inline (python/heap/scope_take.h): a comprehension makes one on every run.
    inline Value make_function(Box<FunctionRecord>& record, std::uint64_t size, ResourceMeter& meter);
    // try_list of no items, inline (python/heap/scope_take.h): every list comprehension and
    // every `[]` makes one.
    inline Value make_empty_list(ResourceMeter& meter);
    // allocate_iterator of `payload` when no collection is due and no charge or limit refuses
    // it: the iterator (its handle pushed on the scoped root stack); absent, with nothing
    // changed, otherwise. Inline (python/heap/scope_take.h): every loop over a list, tuple,
    // range or dict makes one.
    inline Value make_iterator(const SequenceIteratorPayload& payload, ResourceMeter& meter);
    inline Value make_iterator(const RangeIteratorPayload& payload, ResourceMeter& meter);
    inline Value make_iterator(const DictIteratorPayload& payload, ResourceMeter& meter);
    // The iterator over `keys`, the snapshot of a set's elements when every one is an int (the
    // vector moved into it), with the charges the general path makes for it (the snapshot's
    // bytes and work, recorded as a native charge, then the iterator), when no collection is due
    // and no charge or limit refuses any of them: rooted as make_iterator's; absent, with nothing
    // changed and `keys` left, otherwise. Inline (python/heap/scope_take.h): every loop over a
    // set of ints makes one.
    inline Value make_int_set_iterator(std::vector<Value>& keys, ResourceMeter& meter);
    PyResult<Value> allocate_generator(GeneratorPayload payload, RootSource* roots, ResourceMeter& meter);
    PyResult<Value> allocate_namespace(NamespacePayload payload, RootSource* roots, ResourceMeter& meter);
    // allocate_namespace of a namespace of `nslots` unbound slots and nothing else (parent and
    // slot names still to set) when no collection is due and no charge or limit refuses it:
    // the namespace, to be filled before anything else can collect, and its handle in `handle`
    // (not pushed on the scoped root stack); null, with nothing changed, otherwise.
    Namespace* try_scope(std::uint64_t nslots, Value& handle, ResourceMeter& meter);
    // try_scope inline (python/heap/scope_take.h), for the paths that make a scope on every call.
    inline Namespace* make_scope(std::uint64_t nslots, Value& handle, ResourceMeter& meter);
    // make_scope of `nslots` slots and then allocate_generator of `record` (filled, with no saved
    // stacks; it moves into the generator) when neither allocation collects and no charge or limit
    // refuses either: their charges and slots as the two calls would take them, both handles
    // pushed on the scoped root stack, and the namespace (parent and slot names still to set);
    // null, with nothing changed, otherwise.
    inline Namespace* make_scope_and_generator(std::uint64_t nslots, Box<GeneratorRecord>& record, Value& scope,
                                               Value& generator, ResourceMeter& meter);
    // The fixed type of a payload kind; a Class takes its metaclass's identity.
    PyResult<TypeId> default_type_id(const HeapObject& payload) const;
    // Collection triggers and the memory charge for `bytes` more; `pending` (may be null) is
    // a payload not yet in the heap whose Values are roots.
    PyStatus reserve_memory(std::uint64_t bytes, const HeapObject* pending, RootSource* roots,
                            ResourceMeter& meter);
    // Before a native buffer that holds `held` bytes grows on the way to objects of `needed`
    // bytes: nothing when the memory left has room for those; else room made by a collection
    // (nothing is charged then), or, when none can be made, the memory stop, the buffer charged
    // first as far as it fits (held until the native call ends).
    PyStatus ensure_room(std::uint64_t needed, std::uint64_t held, RootSource* roots, ResourceMeter& meter);
    // Several `reserve_memory` calls at once, for sizes summing to `total` of which `largest` is
    // the largest, when each of them in turn would be charged without a collection: then `total`
    // is charged and true; otherwise nothing changes.
    bool reserve_memory_at_once(std::uint64_t total, std::uint64_t largest, ResourceMeter& meter);
    // Grows an object's modeled size by `growth` bytes, charged before the caller changes the
    // object: "modeled object size overflow", "modeled heap size overflow", "memory limit exceeded".
    PyStatus update_object_size(Value object, std::uint64_t growth, RootSource* roots, ResourceMeter& meter);
    // The same without the write barrier: the live slot, for a caller that applies
    // `slot_mut_tail` (or `slot_mut_resolved`) itself before it changes the object.
    PyResult<const HeapSlot*> grow_object_size(Value object, std::uint64_t growth, RootSource* roots,
                                               ResourceMeter& meter);
    // `grow_object_size` of a live object when its charge needs no collection and nothing
    // overflows; null, with nothing changed, otherwise. No write barrier, as there.
    const HeapSlot* grow_without_collection(const HeapSlot* live, std::uint64_t growth, ResourceMeter& meter) {
        return grow_with_work_without_collection(live, growth, 0, meter);
    }
    // The same with `cpu` units of work charged with the growth, both or neither: their room and
    // the collector's triggers are checked once, then both charges made.
    const HeapSlot* grow_with_work_without_collection(const HeapSlot* live, std::uint64_t growth, std::uint64_t cpu,
                                                      ResourceMeter& meter);
    // A bound method that a call drops as soon as it is made, then `object` (live) grown by
    // `growth`: the charges, the slot, the sizes and the write barrier of
    // `allocate_unrooted_bound_method` followed by `update_object_size`, when neither would
    // collect or fail; null, with nothing changed, otherwise. The object, ready to change. The
    // bound method is not built: its slot is taken and charged but left untouched, and the next
    // young collection frees it at its place in the young list, as it would the dropped one.
    // `cpu` units of work are charged with them, their room found with the memory's. The write
    // barrier is a tail's from `first_changed` (none for `kStoresNothingYoung`). Inline
    // (python/heap/scope_take.h): it runs on every fused append.
    inline HeapSlot* grow_after_dropped_bound_method(const HeapSlot* object, std::uint64_t growth,
                                                     std::uint64_t first_changed, std::uint64_t cpu,
                                                     ResourceMeter& meter);
    // The same with `truncate_roots(depth)` between the two (the scoped roots above `depth`
    // dropped and the native charges recorded there refunded, as the header between a load and
    // its call drops them), when none of the three would collect or fail.
    HeapSlot* grow_after_dropped_bound_method_and_roots(const HeapSlot* object, std::uint64_t growth,
                                                        std::uint64_t first_changed, std::uint64_t cpu,
                                                        std::size_t depth, ResourceMeter& meter);
    // Shrinks an object's modeled size and gives the bytes back to the meter; a recorded size
    // below `bytes` is the broken invariant "modeled object size underflow".
    void shrink_object_size(Value object, std::uint64_t bytes, ResourceMeter& meter);
    static PyStatus charge_object_cpu(std::uint64_t bytes, ResourceMeter& meter);

    // ---- access -------------------------------------------------------------------------------
    // "expected a heap object", "stale reference to a freed object".
    PyResult<const HeapSlot*> get(const Value& v) const {
        if (const HeapSlot* s = get_if_object(v)) [[likely]]
            return s;
        return fail(access_error(v));
    }
    // Resolves like `get` and applies the write barrier; every mutation goes through here.
    PyResult<HeapSlot*> slot_mut(const Value& v) {
        if (const HeapSlot* s = get_if_object(v)) [[likely]]
            return &slot_mut_resolved(s);
        return fail(access_error(v));
    }
    const HeapSlot* get_if_object(const Value& v) const { return v.is_object() ? resolve(v.handle()) : nullptr; }
    // Fetches the slot of an object a loop is about to reach (the next item of an iteration):
    // the objects a walk over old data reaches lie anywhere, long out of the cache. A hint only.
    [[gnu::always_inline]] void prefetch_object(const Value& v) const {
        if (v.is_object() && v.handle().index < slot_count_) {
            const char* p = reinterpret_cast<const char*>(slots_.data() + v.handle().index);
            __builtin_prefetch(p);
            __builtin_prefetch(p + sizeof(HeapSlot) - 1);
        }
    }
    // Fetches what a loop reads first of an object whose slot was fetched a step before: a dict's
    // table, the first items of a list. Its slot is read, which it takes to be at hand by now.
    [[gnu::always_inline]] void prefetch_contents_of(const Value& v) const {
        if (!v.is_object() || v.handle().index >= slot_count_) return;
        const HeapObject& o = slots_.data()[v.handle().index].object;
        if (const auto* d = std::get_if<DictPayload>(&o)) {
            if (d->table) prefetch_lines(d->table.get());
        } else if (const auto* l = std::get_if<ListPayload>(&o)) {
            __builtin_prefetch(l->items.data());
        }
    }
    // The slot of a live handle, or null; no barrier.
    const HeapSlot* resolve(Handle h) const {
        // Against the kept slot count: the vector's size() divides by the slot size.
        if (h.index >= slot_count_) return nullptr;
        const HeapSlot& s = slots_.data()[h.index];
        if (!s.live_as(h.generation)) return nullptr;
        return &s;
    }
    // `slot_mut` of a slot `resolve` has just found live, with the same write barrier.
    HeapSlot& slot_mut_resolved(const HeapSlot* live) {
        HeapSlot& s = const_cast<HeapSlot&>(*live);
        // The write barrier: an old object not yet remembered is recorded for the next young
        // collection.
        if ((s.flags & (HeapSlot::kYoung | HeapSlot::kRemembered)) == 0) [[unlikely]]
            remember(s);
        return s;
    }
    // The write barrier of a change confined to the tail of a list (its items from `first` on)
    // or of a dict or set (its entry slots from `first` on): the next young collection traces
    // only that tail of an old object, unless some other change remembered the whole object.
    HeapSlot& slot_mut_tail(const HeapSlot* live, std::uint64_t first) {
        HeapSlot& s = const_cast<HeapSlot&>(*live);
        if ((s.flags & (HeapSlot::kYoung | HeapSlot::kRemembered)) == 0) {
            const std::size_t i = std::size_t(&s - slots_.data());
            if (i < tail_from_.size() && tail_from_[i] != kNoTail && first < kNoTail) {
                if (first < tail_from_[i]) tail_from_[i] = std::uint32_t(first);
            } else {
                remember_tail(s, first);
            }
        }
        return s;
    }
    // Whether `v` may name a young object: any heap reference but a live old object's (an old
    // object is never young again). Objects left unbuilt still have free slots: they count.
    bool may_be_young(const Value& v) const {
        if (!v.is_object()) return false;
        const Handle h = v.handle();
        if (h.index >= slot_count_) return true;
        return (slots_.data()[h.index].flags & (HeapSlot::kYoung | HeapSlot::kFree)) != 0;
    }
    // The write barrier of a change that only stores `stored` in place of what a live object
    // held: a young collection looks into an old object only for the young objects it holds,
    // and one that is neither remembered nor tailed holds none, so it is remembered only when
    // something stored may be young.
    template <class... V>
    HeapSlot& slot_mut_storing(const HeapSlot* live, const V&... stored) {
        HeapSlot& s = const_cast<HeapSlot&>(*live);
        if ((s.flags & (HeapSlot::kYoung | HeapSlot::kRemembered)) == 0 && (may_be_young(stored) || ...)) [[unlikely]]
            remember(s);
        return s;
    }
    // The same for a change that stores the values of `stored`.
    HeapSlot& slot_mut_storing_each(const HeapSlot* live, std::span<const Value> stored) {
        HeapSlot& s = const_cast<HeapSlot&>(*live);
        if ((s.flags & (HeapSlot::kYoung | HeapSlot::kRemembered)) == 0 &&
            std::ranges::any_of(stored, [&](const Value& v) { return may_be_young(v); }))
            remember(s);
        return s;
    }
    // `slot_mut_tail` of a change that adds only `stored` from `first` on, with no tail recorded
    // when none of them may be young.
    template <class... V>
    HeapSlot& slot_mut_tail_storing(const HeapSlot* live, std::uint64_t first, const V&... stored) {
        if ((may_be_young(stored) || ...)) return slot_mut_tail(live, first);
        return const_cast<HeapSlot&>(*live);
    }
    // The write barrier of a change that takes items out of a list at `first` and moves the ones
    // after it down: nothing is stored, but a recorded tail must start low enough to keep what
    // moves down into it.
    HeapSlot& slot_mut_moving_down(const HeapSlot* live, std::uint64_t first) {
        HeapSlot& s = const_cast<HeapSlot&>(*live);
        if ((s.flags & (HeapSlot::kYoung | HeapSlot::kRemembered)) == 0) {
            const std::size_t i = std::size_t(&s - slots_.data());
            if (i < tail_from_.size() && tail_from_[i] != kNoTail && first < tail_from_[i])
                tail_from_[i] = std::uint32_t(first);
        }
        return s;
    }
    // A `first_changed` for `grow_after_dropped_bound_method` (and `_and_roots`): the change
    // stores nothing that may be young, and no tail is recorded.
    static constexpr std::uint64_t kStoresNothingYoung = ~std::uint64_t(0);
    PyResult<TypeId> type_id_of(const Value& v) const;
    // The slot index + 1 of a heap object; none for other values.
    PyResult<std::optional<std::uint32_t>> object_identity(const Value& v) const;
    // "stale reference to a freed object"
    static std::string stale_reference_message() { return "stale reference to a freed object"; }

    // ---- the scoped root stack ---------------------------------------------------------------
    void push_root(const Value& v) {
        if (v.is_object()) push_root_handle(v.handle());
    }
    void push_root_handle(Handle h) {
        // The stack's capacity never passes its maximum, so a push with room needs no other check.
        if (scoped_roots_.size() != scoped_roots_.capacity()) [[likely]]
            scoped_roots_.push_back(h.bits());
        else
            push_root_growing(h.bits());
    }
    std::size_t root_depth() const { return scoped_roots_.size(); }
    bool roots_near_full() const { return scoped_roots_.size() >= roots_near_full_; }
    // Lowers the depth at which the stack counts as near full: how a test reaches it without
    // filling a gigabyte of handles.
    void set_roots_near_full_depth(std::size_t depth) { roots_near_full_ = std::min(depth, kScopedRootsNearFull); }
    // The handle on the scoped root stack at `depth` (below root_depth()).
    Value root_at(std::size_t depth) const { return Value::object(Handle::from_bits(scoped_roots_[depth])); }
    // Truncates the stack to `depth` and refunds the native charges recorded deeper.
    void truncate_roots(std::size_t depth, ResourceMeter& meter) {
        if (depth < scoped_roots_.size()) {
            scoped_roots_.erase(scoped_roots_.begin() + std::ptrdiff_t(depth), scoped_roots_.end());
            old_roots_ = std::min(old_roots_, depth);
        }
        if (!native_charges_.empty() && native_charges_.back().depth >= depth) [[unlikely]]
            refund_native_charges(depth, meter);
    }
    // The same for a step that lets go of what it rooted itself: the native charges recorded at
    // `depth` itself may be its caller's, made before the roots above were pushed, and are kept.
    void drop_roots_above(std::size_t depth, ResourceMeter& meter) {
        if (depth < scoped_roots_.size()) {
            scoped_roots_.erase(scoped_roots_.begin() + std::ptrdiff_t(depth), scoped_roots_.end());
            old_roots_ = std::min(old_roots_, depth);
        }
        if (!native_charges_.empty() && native_charges_.back().depth > depth) [[unlikely]]
            refund_native_charges(depth + 1, meter);
    }
    // Whether truncate_roots(depth) has anything to do.
    bool holds_above(std::size_t depth) const {
        return scoped_roots_.size() > depth || (!native_charges_.empty() && native_charges_.back().depth >= depth);
    }
    // A native allocation to be refunded when the scope at the current depth ends.
    void record_native_charge(std::uint64_t bytes);
    // A copy of a Value for use outside the heap: heap handles are pushed on the root stack.
    Value clone_value(const Value& v) {
        push_root(v);
        return v;
    }

    // ---- collection ---------------------------------------------------------------------------
    PyStatus collect_young(RootSource* roots, const HeapObject* pending, ResourceMeter& meter);
    // The freed bytes.
    PyResult<std::uint64_t> collect_full(RootSource* roots, const HeapObject* pending, ResourceMeter& meter);
    // Frees one slot; its freed bytes (0 for a free slot). Does not touch the counters.
    std::uint64_t free_slot(std::uint32_t index);
    void release_generation_bytes(std::uint32_t index, std::uint64_t bytes);

    // ---- registered native kinds ----------------------------------------------------------------
    // The kind number of an identity word, registering it when new; none when the table is full.
    std::optional<std::uint8_t> register_kind(std::uint64_t identity);
    const std::vector<std::uint64_t>& registered_kinds() const { return registered_kinds_; }

    // ---- program classes ----------------------------------------------------------------------
    // The class object of a program type: every object of that type keeps it alive. Young
    // collections never free a class (an old object may have taken its type).
    void set_type_class(TypeId id, Value cls) {
        if (id >= type_classes_.size()) type_classes_.resize(std::size_t(id) + 1);
        type_classes_[id] = cls;
    }
    // The type identities of the program classes freed since the last call, to be given back.
    std::vector<TypeId> take_freed_types() { return std::exchange(freed_types_, {}); }

    // ---- module table -------------------------------------------------------------------------
    std::optional<Value> find_module(std::string_view name);
    // Stores a module under its name, giving the value it replaces; "too many Python modules" past
    // the table's maximum.
    PyResult<std::optional<Value>> insert_module(std::string name, Value module);
    std::optional<Value> remove_module(std::string_view name);
    const std::unordered_map<std::string, Value>& modules() const { return modules_; }
    // Renewed by every insert_module and remove_module: a module found by name stays the one
    // stored under that name while the epoch is the one seen then.
    std::uint64_t modules_epoch() const { return modules_epoch_; }
    // Stamps the tuple hashes kept in tuple payloads; renewed whenever a class attribute changes
    // (a tuple subclass may gain or lose a __hash__ of its own), so that older ones are made anew.
    std::uint32_t tuple_hash_stamp() const { return tuple_hash_stamp_; }
    void renew_tuple_hash_stamp() {
        if (++tuple_hash_stamp_ == 0) [[unlikely]]
            forget_tuple_hashes();
    }
    // Drops every kept tuple hash and starts the stamps again from 1: a stamp that comes round
    // again never finds an old hash.
    void forget_tuple_hashes();

    Symbols symbols;
    CodeTable code_table;
    ShapeTable shapes;

    // ---- statistics ---------------------------------------------------------------------------
    std::size_t slot_count() const { return slot_count_; }
    std::size_t live_count() const { return slot_count_ - free_list_.size(); }
    const HeapSlot& slot_at(std::uint32_t i) const { return slots_[i]; }
    std::uint64_t total_bytes() const { return total_bytes_; }
    std::uint64_t young_bytes() const { return young_bytes_; }
    std::uint64_t old_bytes() const { return old_bytes_; }
    std::uint64_t next_full_threshold() const { return next_full_threshold_; }
    std::uint64_t young_collections() const { return young_collections_; }
    std::uint64_t full_collections() const { return full_collections_; }
    std::uint64_t promoted_objects() const { return promoted_objects_; }

private:
    struct FreeEntry {
        std::uint32_t index;
        std::uint32_t generation;
        // Left unwritten when made by a resize: the sweep grows the list by the young objects
        // first and writes the entries as it frees them.
        FreeEntry() {}
        FreeEntry(std::uint32_t index, std::uint32_t generation) : index(index), generation(generation) {}
    };
    // A push onto a stack without room; "scoped root stack limit" (a broken invariant) when full.
    [[gnu::noinline]] void push_root_growing(std::uint64_t bits);
    void refund_native_charges(std::size_t depth, ResourceMeter& meter);

    struct NativeCharge {
        std::size_t depth;
        std::uint64_t bytes;
    };
    template <bool Young>
    class Marker;
    // Cache hint of the sweep: a slot.
    static void prefetch_slot(const HeapSlot* slots, std::uint32_t index);
    // free_slot of a slot that is not free, inlined in the collector's sweep; the slot's free
    // list entry is written to `entry`.
    std::uint64_t release_slot(HeapSlot& s, std::uint32_t index, FreeEntry& entry);
    PyResult<Value> insert_payload(TypeId type, HeapObject& payload, RootSource* roots, ResourceMeter& meter);
    // `Rooted`: the new handle goes on the scoped root stack.
    template <bool Rooted, class P>
    PyResult<Value> insert_known(TypeId type, std::uint64_t size, P&& payload, RootSource* roots, ResourceMeter& meter);
    // try_tuple and try_list: the payload of type `P`, made empty in its slot, filled by
    // `make(payload, items)`.
    template <class P, class Make>
    Value try_sequence(std::span<const Value> items, ResourceMeter& meter, Make&& make);
    // try_sequence's charges and object once its checks have passed: the payload made empty in
    // its slot, then filled there by `make(payload)`.
    template <class P, class Make>
    Value place_sequence_with_room(std::uint64_t size, ResourceMeter& meter, Make&& make);
    // Charges `bytes` when no collection is due and the meter has room; false changes nothing.
    bool reserve_without_collection(std::uint64_t bytes, ResourceMeter& meter);
    // Whether one object of `size` modeled bytes can be made with `cpu` units and `memory` bytes
    // charged (its own bytes among them) when nothing may refuse or collect: the meter has room
    // for both, the heap's byte count and slots have room for the object, and its young bytes
    // start no collection. Inline (python/heap/scope_take.h).
    inline bool room_for_one(std::uint64_t size, std::uint64_t cpu, std::uint64_t memory,
                             const ResourceMeter& meter) const;
    // Whether a charge would start a collection before it is made: the meter's memory limit is
    // not the one the collector's limits were set for, the old generation has reached its
    // threshold, or the young one would exceed its limit at `young_after` bytes.
    bool collection_due(std::uint64_t young_after, const ResourceMeter& meter) const {
        return meter.limits().memory != gc_limits_of_ || old_bytes_ >= std::max(next_full_threshold_, gc_limits_.full_floor) ||
               young_after > gc_limits_.young_limit;
    }
    // Takes a slot for an object whose charges are paid and builds its payload with `construct`.
    template <bool Rooted, class Construct>
    PyResult<Value> place(TypeId type, std::uint64_t size, Construct&& construct, ResourceMeter& meter);
    // The next free slot, or a new one at the end (the caller has made sure one more fits), not
    // written. With `FetchNext`, the slot an object a few takes later will take is fetched.
    template <bool FetchNext>
    Handle take_slot();
    // Builds a namespace of `nslots` unbound slots, modeled at `size` bytes, in the slot `h` just
    // taken (its charges paid): place()'s steps for it. The namespace.
    inline Namespace* fill_scope_slot(Handle h, std::uint64_t nslots, std::uint64_t size);
    // An object of `size` bytes and type `type` made at once when neither its CPU charge nor its
    // memory charge can be refused and no collection is due: every check first, then both
    // charges, the payload `make()` gives built in a slot taken for it (pushed on the scoped root
    // stack when `Rooted`). `work` units and `native_bytes` recorded as a native charge (what the
    // object is made from, such as a snapshot) are checked and charged with it. Absent, with
    // nothing changed and `make` not called, otherwise.
    template <bool Rooted, class Make>
    inline Value make_at_once(TypeId type, std::uint64_t size, ResourceMeter& meter, Make&& make,
                              std::uint64_t work = 0, std::uint64_t native_bytes = 0);
    [[gnu::cold]] void remember(HeapSlot& s);
    void remember_tail(HeapSlot& s, std::uint64_t first);
    // Traces what a tail change may have stored: a list's items or a dict's entries from `first` on.
    template <bool Young>
    void trace_tail(Marker<Young>& m, const HeapSlot& s, std::uint32_t first);
    // The error of `get` on a value that is no live heap object.
    [[gnu::cold]] PyError access_error(const Value& v) const;
    template <bool Young>
    // With `remembered`, the old objects changed since the last collection are traced too, and
    // `old_entries` (when given) receives the number of entries visited in them.
    PyStatus mark_from_roots(Marker<Young>& m, RootSource* roots, const HeapObject* pending, bool remembered,
                             std::uint64_t* old_entries = nullptr);

    // Where new scope records are made; declared before everything that holds records.
    OwnedNamespaceBlocks namespace_blocks_;
    HeapSlotTable slots_;
    // slots_.size(), kept by the one place that grows the vector; a moved-from heap, like its
    // emptied vector, counts none.
    struct SlotCount {
        std::size_t n = 0;
        SlotCount() = default;
        SlotCount(const SlotCount&) = default;
        SlotCount& operator=(const SlotCount&) = default;
        SlotCount(SlotCount&& o) noexcept : n(std::exchange(o.n, 0)) {}
        SlotCount& operator=(SlotCount&& o) noexcept {
            n = std::exchange(o.n, 0);
            return *this;
        }
        operator std::size_t() const { return n; }
    };
    SlotCount slot_count_;
    std::vector<FreeEntry> free_list_;
    // Namespaces of freed scopes, emptied, kept for the next scopes made: at most
    // kSpareNamespaces, each with room for at most kSpareSlots slots. Recursive functions that
    // hold a nested function or a generator expression make two scopes per call, several times
    // what one young collection frees of functions or generators: with fewer spares most of those
    // scopes would be made anew.
    static constexpr std::size_t kSpareNamespaces = 32768;
    static constexpr std::size_t kSpareSlots = 16;
    // The slots a scope's record has room for once it was refilled for a scope of more slots
    // than it had room for (at most kSpareSlots).
    static constexpr std::size_t kScopeSlotRoom = 8;
    // A list of spare records; a copy of the heap starts without any. A collection keeps the
    // records of the objects it frees as they are, without reading them (a dead record is
    // seldom in the cache): those above `clean` are still to be checked and emptied, which the
    // take that reuses one does, when the record is about to be written anyway; the next
    // collection checks and empties those left over (`scrub`), so that records not yet checked
    // are only ever those of the objects the last collections freed.
    template <class T>
    struct Spares : std::vector<Box<T>> {
        std::size_t clean = 0;

        Spares() = default;
        Spares(const Spares&) : std::vector<Box<T>>() {}
        Spares(Spares&& o) noexcept : std::vector<Box<T>>(std::move(o)), clean(std::exchange(o.clean, 0)) {}
        Spares& operator=(const Spares&) {
            this->clear();
            clean = 0;
            return *this;
        }
        Spares& operator=(Spares&& o) noexcept {
            std::vector<Box<T>>::operator=(std::move(o));
            clean = std::exchange(o.clean, 0);
            return *this;
        }
        // The newest spare, emptied, or a new one when there is none. The records of the next
        // takes are fetched ahead: the one four takes ahead, and what the one two takes ahead
        // holds (its record fetched two takes ago); the nearer ones while there are few.
        // `make` makes the new one (Box<T>::make when null).
        template <bool ToFill = false, class Make = std::nullptr_t>
        [[gnu::always_inline]] Box<T> take(Make make = nullptr) {
            while (!this->empty()) [[likely]] {
                Box<T> r = std::move(this->back());
                this->pop_back();
                const std::size_t n = this->size();
                if (n >= 4) [[likely]] {
                    prefetch_record((*this)[n - 4].get());
                    prefetch_contents(*(*this)[n - 2]);
                } else if (n >= 1) {
                    prefetch_record(this->back().get());
                    prefetch_contents(*this->back());
                }
                if (n < clean) {
                    clean = n;
                } else if constexpr (ToFill) {
                    if (!empty_for_fill(*r)) [[unlikely]]
                        continue;
                } else if (!empty_for_reuse(*r)) [[unlikely]] {
                    continue;
                }
                return r;
            }
            if constexpr (std::is_same_v<Make, std::nullptr_t>) return Box<T>::make();
            else return make();
        }
        // Checks and empties the records not yet checked, dropping those that keep too much room.
        void scrub() {
            std::size_t kept = clean;
            for (std::size_t i = clean; i < this->size(); ++i)
                if (empty_for_reuse(*(*this)[i])) (*this)[kept++] = std::move((*this)[i]);
            this->resize(kept);
            clean = kept;
        }
    };
    // The lines of a record that its reuse writes: all of them, but for a namespace's index.
    template <class T>
    [[gnu::always_inline]] static void prefetch_record(const T* p) { prefetch_lines(p); }
    [[gnu::always_inline]] static void prefetch_record(const Namespace* p) {
        static_assert(Namespace::kHotBytes > 128 && Namespace::kHotBytes <= 192);
        __builtin_prefetch(p, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(p) + 64, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(p) + 128, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(p) + Namespace::kHotBytes - 1, 1);
    }
    static void prefetch_contents(const Namespace& n) { __builtin_prefetch(n.slots.data(), 1); }
    static void prefetch_contents(const FunctionRecord&) {}
    static void prefetch_contents(const GeneratorRecord& g) { __builtin_prefetch(g.saved_locals.data(), 1); }
    static void prefetch_contents(const AttributeStore&) {}
    static void prefetch_contents(const DictTable&) {}
    static void prefetch_contents(const SetTable&) {}
    static void prefetch_contents(const BigInt& b) { __builtin_prefetch(b.get()->_mp_d, 1); }
    // Empties a kept record for reuse; false when it holds more room than a spare may keep.
    static bool empty_for_reuse(Namespace& ns);
    static bool empty_for_reuse(FunctionRecord& r);
    static bool empty_for_reuse(GeneratorRecord& r);
    static bool empty_for_reuse(AttributeStore& a);
    static bool empty_for_reuse(DictTable& t);
    static bool empty_for_reuse(SetTable& t);
    static bool empty_for_reuse(BigInt& b);
    // empty_for_reuse of a record whose taker writes the rest (see take_function_record_to_fill).
    static bool empty_for_fill(FunctionRecord& r);
    static bool empty_for_fill(GeneratorRecord& r);
    // Whether a record's storage is small enough to be kept among the spares.
    static bool small_enough_to_keep(const FunctionRecord& r);
    static bool small_enough_to_keep(const GeneratorRecord& r);
    Spares<Namespace> spare_namespaces_;
    // The same for the records of freed functions and generators: at most kSpareRecords (about
    // what one young collection frees of them), their vectors and texts keeping room for at most
    // kSpareSlots values or kSpareText bytes.
    static constexpr std::size_t kSpareRecords = 8192;
    static constexpr std::size_t kSpareText = 128;
    Spares<FunctionRecord> spare_functions_;
    Spares<GeneratorRecord> spare_generators_;
    // The same for the attribute stores of freed objects (shaped, their spilled vectors keeping room
    // for at most kSpareSpilledValues values):
    // at most kSpareAttributeStores, about what one young collection frees of small instances.
    static constexpr std::size_t kSpareAttributeStores = 16384;
    // The most spilled values whose room a spare store keeps.
    static constexpr std::size_t kSpareSpilledValues = 16;
    Spares<AttributeStore> spare_attribute_stores_;
    // The same for the tables of freed dicts that kept their entries in the record: at most
    // kSpareDictTables, about what one young collection frees of a call's `**kwargs` dicts.
    static constexpr std::size_t kSpareDictTables = 16384;
    Spares<DictTable> spare_dict_tables_;
    // The same for the tables of freed sets and frozensets, their slots' storage kept up to
    // kSpareSetSlots entries: at most kSpareSetTables.
    static constexpr std::size_t kSpareSetTables = 16384;
    static constexpr std::size_t kSpareSetSlots = 64;
    Spares<SetTable> spare_set_tables_;
    // The same for the integers of freed heap ints, their limbs' storage kept up to
    // kSpareBigIntLimbs limbs: at most kSpareBigInts, about what one young collection frees of
    // ints of a few limbs.
    static constexpr std::size_t kSpareBigInts = 32768;
    static constexpr int kSpareBigIntLimbs = 16;
    Spares<BigInt> spare_big_ints_;
    // The item vectors of freed tuples and lists, emptied, by their room (1 to kSpareItemRoom
    // values): at most kSpareItemBytes of storage of each room. A copy of the heap starts without any.
    static constexpr std::size_t kSpareItemRoom = 16;
    static constexpr std::size_t kSpareItemBytes = std::size_t(1) << 20;
    // How many takes of one room ahead of its use a spare's storage is fetched.
    static constexpr std::size_t kSparesAhead = 4;
    struct SpareItems {
        std::array<std::vector<std::vector<Value>>, kSpareItemRoom + 1> by_room;
        SpareItems() = default;
        SpareItems(const SpareItems&) {}
        SpareItems(SpareItems&&) noexcept = default;
        SpareItems& operator=(const SpareItems&) {
            for (auto& v : by_room) v.clear();
            return *this;
        }
        SpareItems& operator=(SpareItems&&) noexcept = default;
    };
    SpareItems spare_items_;
    // The items of a tuple about to be made: in place, or in a vector of the spares.
    TupleItems tuple_items(std::span<const Value> items);
    // Keeps the storage of a freed object's items among the spares when there is room.
    [[gnu::always_inline]] void keep_items(std::vector<Value>& items) {
        const std::size_t room = items.capacity();
        if (room - 1 >= kSpareItemRoom) return;
        std::vector<std::vector<Value>>& spares = spare_items_.by_room[room];
        if (spares.size() >= kSpareItemBytes / (room * sizeof(Value))) return;
        items.clear();
        spares.push_back(std::move(items));
    }
    // The storage of freed iterators' source lists, by its room (2 to 4 values): at most
    // kSpareSources of each room. A copy of the heap starts without any.
    static constexpr std::size_t kSpareSources = 16384;
    struct SpareSources {
        std::array<std::vector<void*>, 5> by_room;
        SpareSources() = default;
        SpareSources(const SpareSources&) {}
        SpareSources(SpareSources&& o) noexcept : by_room(std::move(o.by_room)) {
            for (auto& v : o.by_room) v.clear();
        }
        SpareSources& operator=(const SpareSources& o) {
            if (this != &o) release();
            return *this;
        }
        SpareSources& operator=(SpareSources&& o) noexcept {
            if (this != &o) {
                release();
                for (std::size_t i = 0; i < by_room.size(); ++i) by_room[i].swap(o.by_room[i]);
            }
            return *this;
        }
        ~SpareSources() { release(); }
        void release() {
            for (auto& v : by_room) {
                for (void* p : v) ValueList::free_storage(p);
                v.clear();
            }
        }
    };
    SpareSources spare_sources_;
    // Keeps the storage of a freed iterator's source list among the spares when there is room.
    // `room` is the storage's room when the caller knows it (0: read from the storage).
    [[gnu::always_inline]] void keep_sources(ValueList& sources, std::size_t room = 0) {
        if (room == 0) room = sources.capacity();
        if (room >= spare_sources_.by_room.size()) return;
        std::vector<void*>& spares = spare_sources_.by_room[room];
        if (room < 2 || spares.size() >= kSpareSources) return;
        spares.push_back(sources.release_storage());
    }
    // push_item's growth: the items moved to storage of the next room.
    [[gnu::noinline]] void grow_items(std::vector<Value>& items);
    // Checks the spares the last collection kept.
    void scrub_spares();
    // Whether scratch charges of `objects` objects of `object_bytes` modeled bytes in all, `cpu`
    // units and `memory` bytes can be made in one step with the same result as one by one;
    // `total` is then the heap's total bytes after them.
    bool scratch_room(std::size_t objects, std::uint64_t object_bytes, std::uint64_t cpu, std::uint64_t memory,
                      const ResourceMeter& meter, std::uint64_t& total) const;
    std::vector<std::uint32_t> young_list_;
    // The objects left unbuilt since the last young collection (tuples of try_unfilled_tuple,
    // dropped bound methods), in young list order; each has kUnbuiltEntry in place of its slot
    // in the young list (no slot has that index). Their payloads own nothing, so freeing one
    // needs only its slot, generation and modeled size.
    static constexpr std::uint32_t kUnbuiltEntry = 0xFFFFFFFFu;
    struct UnbuiltObject {
        std::uint32_t index;
        std::uint32_t generation;
        std::uint32_t size;
    };
    std::vector<UnbuiltObject> unbuilt_;
    // The unbuilt bound method a native call in progress holds (see hold_unbuilt_bound_method):
    // its places in the young list and in unbuilt_.
    struct HeldBoundMethod {
        bool active = false;
        std::uint32_t young_position = 0;
        std::uint32_t unbuilt_position = 0;
        Value receiver;
        Value native_method;
    };
    HeldBoundMethod held_bound_;
    // The objects of try_rooted_unbuilt whose handles may still be on the scoped root stack: the
    // stack position and handle of each, in stack order (at most kMaxRootedRecords).
    struct RootedUnbuilt {
        std::uint64_t root_position;
        std::uint64_t bits;
        TypeId type;
    };
    static constexpr std::size_t kMaxRootedRecords = 64;
    std::vector<RootedUnbuilt> rooted_unbuilt_;
    // Builds the objects of rooted_unbuilt_ still on the scoped root stack, as empty objects in
    // their slots, before a collection marks.
    void build_rooted_unbuilt();
    // Drops the records of rooted_unbuilt_ whose handles are no longer on the scoped root stack.
    void drop_unrooted_records();
    // An object of `type` just left unbuilt at `h`: recorded in rooted_unbuilt_ and pushed on the
    // scoped root stack (the room for its record was checked with its charges).
    void root_unbuilt(Handle h, TypeId type);
    // place()'s bookkeeping for an object of `size` bytes (charged already) left unbuilt: its slot
    // taken from the free list (or appended) but not written. The slot's index.
    inline std::uint32_t take_unbuilt(std::uint64_t size);
    // take_unbuilt of objects of `sizes` in their order, `bytes` in all.
    void take_unbuilt_run(std::span<const std::uint32_t> sizes, std::uint64_t bytes);
    // The sizes of a star call's tuple of `n` values, its empty keywords dict and a bound method,
    // and the work they charge with `extra_cpu` units first.
    struct StarCallObjects {
        std::uint64_t tuple_size, dict_size, bytes, work, total;
    };
    // Whether those three can be charged (with room besides for `later_cpu` units that the caller
    // charges next, and no collection due for `later_growth` more young bytes) and take slots;
    // the sizes, work and total bytes after them in `out`. Nothing is charged.
    bool star_call_objects_fit(std::uint64_t n, std::uint64_t extra_cpu, std::uint64_t later_cpu,
                               std::uint64_t later_growth, const ResourceMeter& meter, StarCallObjects& out) const;
    // Room in unbuilt_ and the young list for `n` more entries.
    void grow_unbuilt_lists(std::size_t n);
    // Counts `growth` bytes (charged already) into a live object's size and its generation's total.
    void count_growth(HeapSlot& s, std::uint64_t growth) {
        s.modeled_size += growth;
        total_bytes_ += growth;
        if (s.young()) young_bytes_ = sat_add(young_bytes_, growth);
        else old_bytes_ = sat_add(old_bytes_, growth);
    }
    // The slots of the young list made as classes: a young collection marks them all.
    std::vector<std::uint32_t> young_classes_;
    // The collector's worklist, empty between collections.
    std::vector<std::uint64_t> mark_work_;
    std::vector<std::uint32_t> remembered_list_;
    // The entries of changed old objects a young collection visits without charge; each one past
    // them costs a unit.
    static constexpr std::uint64_t kFreeOldEntriesPerCollection = 65536;
    // Old objects changed only at their tails since the last young collection, and per slot the
    // first changed position (kNoTail: none recorded).
    static constexpr std::uint32_t kNoTail = 0xFFFFFFFFu;
    std::vector<std::uint32_t> tailed_list_;
    std::vector<std::uint32_t> tail_from_;
    std::uint64_t young_bytes_ = 0;
    std::uint64_t old_bytes_ = 0;
    std::uint64_t next_full_threshold_ = 0;
    // The thresholds of the last memory limit seen (those of a zero limit to begin with).
    GcLimits gc_limits_{256 << 10, 1 << 20};
    std::uint64_t gc_limits_of_ = 0;
    std::vector<std::uint64_t> scoped_roots_;
    std::size_t roots_near_full_ = kScopedRootsNearFull;
    // The scoped roots below this depth named old objects (or freed ones) at the last young
    // collection and the stack was not cut below it since: a young collection skips them.
    std::size_t old_roots_ = 0;
    std::vector<NativeCharge> native_charges_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t young_collections_ = 0;
    std::uint64_t full_collections_ = 0;
    std::uint64_t promoted_objects_ = 0;
    std::vector<std::uint64_t> registered_kinds_;
    // By type identity: the class object of a program type (absent for the others).
    std::vector<Value> type_classes_;
    std::vector<TypeId> freed_types_;
    std::unordered_map<std::string, Value> modules_;
    std::uint64_t modules_epoch_ = 1;
    std::uint32_t tuple_hash_stamp_ = 1;
};

inline bool Heap::empty_for_reuse(Namespace& ns) {
    if (ns.slots.capacity() > kSpareSlots || ns.entries().size() >= Namespace::kIndexThreshold) return false;
    ns.clear_for_reuse();
    return true;
}

inline bool Heap::small_enough_to_keep(const FunctionRecord& r) {
    return r.defaults.capacity() <= kSpareSlots && r.keyword_defaults.capacity() <= kSpareSlots &&
           r.name.capacity() <= kSpareText && r.qualname.capacity() <= kSpareText;
}

inline bool Heap::small_enough_to_keep(const GeneratorRecord& r) {
    return r.saved_values.capacity() <= kSpareSlots && r.saved_handlers.capacity() <= kSpareSlots &&
           r.saved_exceptions.capacity() <= kSpareSlots && r.saved_with.capacity() <= kSpareSlots &&
           r.saved_locals.capacity() <= kSpareSlots;
}

inline bool Heap::empty_for_reuse(FunctionRecord& r) {
    if (!small_enough_to_keep(r)) return false;
    r.name.clear();
    r.code.reset();
    r.code_size = 0;
    r.defaults.clear();
    r.keyword_defaults.clear();
    r.closure = r.globals = r.defining_class = Value();
    r.qualname.clear();
    return true;
}

inline bool Heap::empty_for_reuse(GeneratorRecord& r) {
    if (!small_enough_to_keep(r)) return false;
    r.function = r.scope = r.globals = Value();
    r.return_value = Value::none();
    r.saved_values.clear();
    r.saved_handlers.clear();
    r.saved_exceptions.clear();
    r.saved_with.clear();
    r.code.reset();
    r.code_size = 0;
    r.resume_position = 0;
    r.finished = r.executing = r.coroutine = r.fast_locals = false;
    r.saved_locals.clear();
    return true;
}

inline bool Heap::empty_for_fill(FunctionRecord& r) {
    if (!small_enough_to_keep(r)) return false;
    r.defaults.clear();
    r.keyword_defaults.clear();
    return true;
}

inline bool Heap::empty_for_fill(GeneratorRecord& r) {
    if (!small_enough_to_keep(r)) return false;
    r.return_value = Value::none();
    r.saved_values.clear();
    r.saved_handlers.clear();
    r.saved_exceptions.clear();
    r.saved_with.clear();
    r.resume_position = 0;
    r.finished = r.executing = false;
    return true;
}

inline bool Heap::empty_for_reuse(AttributeStore& a) {
    // A store that spilled keeps its vector's room, so that the next object of the same class
    // spills into it without a host allocation.
    if (a.dictionary || a.dict || a.shaped_values.spilled_room() > kSpareSpilledValues) return false;
    a.shape = 0;
    a.shaped_values.clear();
    a.dict_mapping = Value();
    a.unpaid = false;
    return true;
}

inline bool Heap::empty_for_reuse(DictTable& t) {
    if (t.slots.capacity() > DictTable::kLocalSlots) return false;
    t.clear();
    return true;
}

inline bool Heap::empty_for_reuse(SetTable& t) {
    if (t.slots.capacity() > kSpareSetSlots) return false;
    t.clear_keeping_slots();
    return true;
}

inline bool Heap::empty_for_reuse(BigInt& b) {
    if (b.get()->_mp_alloc > kSpareBigIntLimbs) return false;
    b.get()->_mp_size = 0;
    return true;
}

inline bool Heap::reserve_without_collection(std::uint64_t bytes, ResourceMeter& meter) {
    // reserve_memory's first try when it has nothing to collect: a failed charge here changes
    // nothing, so reserve_memory may then start over.
    if (collection_due(sat_add(young_bytes_, bytes), meter) || sat_sub(meter.limits().memory, meter.memory_current()) < bytes)
        return false;
    return meter.charge_memory(bytes);
}

inline const HeapSlot* Heap::grow_with_work_without_collection(const HeapSlot* live, std::uint64_t growth,
                                                                std::uint64_t cpu, ResourceMeter& meter) {
    // reserve_without_collection's checks and those of both charges, made once: a refusal
    // changes nothing, whichever check makes it.
    std::uint64_t sum;
    if (__builtin_add_overflow(live->modeled_size, growth, &sum) || __builtin_add_overflow(total_bytes_, growth, &sum) ||
        !meter.has_room(cpu, growth) || collection_due(sat_add(young_bytes_, growth), meter))
        return nullptr;
    meter.charge_with_room(cpu, growth);
    HeapSlot& s = const_cast<HeapSlot&>(*live);
    count_growth(s, growth);
    return &s;
}

// A payload's deep copy: owned texts, vectors and boxed records are duplicated, Values are copied
// bit for bit (handles keep their index and generation).
inline HeapObject clone_payload(const HeapObject& o) { return o; }

// The handle of an Object value, else "expected a heap object".
PyResult<Handle> value_expect_heap_handle(const Value& v);
// The list or tuple behind a handle with its elements; "sequence handle changed object kind".
PyResult<SequenceItems> expect_sequence(const Heap& heap, const Value& v);
// The modeled size recorded for an object.
PyResult<std::uint64_t> modeled_size_of(const Heap& heap, const Value& v);
// A size computed with overflow detection: the size, or "modeled object size overflow".
PyResult<std::uint64_t> expect_object_size(std::optional<std::uint64_t> size);
// Charges moving `count` value slots: count x 24 bytes at one work unit per 64 bytes.
PyStatus python_charge_value_slots(ResourceMeter& meter, std::uint64_t count);

// The next live (key, value) of a dict at or after `position` (advanced past it), both pushed on
// the scoped root stack; none at the end or when the handle no longer names a dict.
std::optional<std::pair<Value, Value>> mapping_next_item_cloned(Heap& heap, const Value& dict,
                                                                std::uint64_t& position);
// The next live key of a dict, or element of a set, pushed on the scoped root stack.
std::optional<Value> mapping_next_key_cloned(Heap& heap, const Value& mapping, std::uint64_t& position);

// A BoundMethod with no function, the receiver and the native method's handle.
PyResult<Value> new_bound_method(Heap& heap, RootSource* roots, ResourceMeter& meter, Value receiver,
                                 Value native_method);

// The str value of a text: inline when it has at most 15 bytes, else a heap Str.
PyResult<Value> new_str(Heap& heap, std::string text, RootSource* roots, ResourceMeter& meter);

// What a str value reads as: its bytes (inline or heap), or nothing for other values; a stale
// handle is an error. The view lives as long as `v` and the heap object.
PyResult<std::optional<std::string_view>> str_view(const Heap& heap, const Value& v);

}  // namespace tw::py
