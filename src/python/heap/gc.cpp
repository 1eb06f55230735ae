// The collector: a young collection marks from the roots and the remembered old objects and
// promotes the survivors of the young list; a full collection marks the whole heap and sweeps
// every slot. Marking uses an explicit worklist, never recursion.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/meter.h"
#include "python/heap/heap.h"

namespace tw::py {

namespace {
PyError out_of_budget() { return PyError::unsupported(std::string(kResourceLimitText)); }

// The payload kinds that own nothing, by kind number: freeing one needs no destructor.
template <class... Ts>
constexpr std::uint64_t trivial_kinds(std::variant<Ts...>*) {
    std::uint64_t mask = 0, bit = 1;
    ((mask |= std::is_trivially_destructible_v<Ts> ? bit : 0, bit <<= 1), ...);
    return mask;
}
constexpr std::uint64_t kTrivialKinds = trivial_kinds(static_cast<HeapObject*>(nullptr));

// The kind number of a payload type.
template <class P, class... Ts>
constexpr std::size_t kind_number(std::variant<Ts...>*) {
    std::size_t i = 0;
    bool found = false;
    ((found = found || std::is_same_v<P, Ts>, i += found ? 0 : 1), ...);
    return i;
}
template <class P>
constexpr std::size_t kKindOf = kind_number<P>(static_cast<HeapObject*>(nullptr));

// A slot spans two cache lines at most (see HeapSlot): its first byte's and the next.
[[gnu::always_inline]] inline void prefetch_slot_lines(const HeapSlot* slot) {
    static_assert(sizeof(HeapSlot) <= 64 + 16);
    const char* p = reinterpret_cast<const char*>(slot);
    __builtin_prefetch(p, 1);
    __builtin_prefetch(p + 64, 1);
}

// Keeps `record` (of an object about to be freed) among `spares` when there is room, else frees
// it; inlined in the sweep.
template <class S, class B>
[[gnu::always_inline]] inline void keep_record(S& spares, std::size_t limit, B& record) {
    if (!record) return;
    // A list of spares grows only here, by doubling from empty, up to its limit, a power of two:
    // while it has room left it is below its limit, and the test of room is the push's own.
    if (spares.size() != spares.capacity() || spares.size() < limit) [[likely]]
        spares.push_back(std::move(record));
    else
        record.reset();
}

// How many steps ahead the sweep fetches the young slots.
constexpr std::size_t kSlotsAhead = 64;

// Where the sweep stands after a run of unbuilt objects: the young list entry of the run's last
// one, the next unbuilt object and free list entry, and the bytes freed.
template <class U, class F>
struct UnbuiltRun {
    const std::uint32_t* last;
    const U* unbuilt;
    F* out;
    std::uint64_t bytes;
};

// Frees the run of unbuilt objects from young list entry `e` on (the list ends in an entry that is
// no unbuilt one) as the sweep does. The sweep fetches the slots of the entries some steps ahead
// of each one it frees: those of the run's own entries are not read, so the ones fetched are the
// built objects' among the entries that follow the run within the sweep's distance ahead.
template <class U, class F>
[[gnu::noinline]] UnbuiltRun<U, F> free_unbuilt_run(const std::uint32_t* e, const HeapSlot* slots, const U* unbuilt,
                                                    F* out) {
    constexpr std::uint32_t kUnbuilt = 0xFFFFFFFFu;
    const std::uint32_t* const first = e;
    // Fewer than 2^32 sizes below 2^32 each: the sum does not overflow.
    std::uint64_t bytes = 0;
    // Each entry is the object's index and next generation: its record's first word with the
    // generation (at most the mask, so that one more stays in its half) moved on.
    static_assert(offsetof(U, index) == 0 && offsetof(U, generation) == 4 && offsetof(F, index) == 0 &&
                  offsetof(F, generation) == 4 && sizeof(F) == 8);
    constexpr std::uint64_t kNext = std::uint64_t(1) << 32;
    constexpr std::uint64_t kKept = std::uint64_t(HeapSlot::kGenerationMask) << 32 | 0xFFFFFFFFu;
    for (;; ++e) {
        const U* t = unbuilt++;
        std::uint64_t word;
        std::memcpy(&word, t, 8);
        word = (word + kNext) & kKept;
        std::memcpy(static_cast<void*>(out++), &word, 8);
        bytes += t->size;
        if (e[1] != kUnbuilt) break;
    }
    for (const std::uint32_t* a = std::max(first + kSlotsAhead, e + 1); a <= e + kSlotsAhead; ++a)
        if (*a != kUnbuilt) prefetch_slot_lines(slots + *a);
    return {e, unbuilt, out, bytes};
}
}  // namespace

template <bool Young>
class Heap::Marker final : public ValueVisitor {
public:
    // The worklist is the heap's own, kept between collections with its storage.
    explicit Marker(Heap& heap) : heap_(heap), work_(heap.mark_work_) { work_.clear(); }

    [[gnu::always_inline]] void operator()(const Value& v) {
        HeapSlot* s = claim(v);
        if (!s) return;
        // An object holding nothing (a plain payload without attributes, as the scratch objects
        // of native steps are) is traced at once: its class is all it reaches.
        if (s->object.index() == kKindOf<ObjectPayload> && !s->attributes) {
            if (s->type_id < heap_.type_classes_.size())
                if (HeapSlot* c = claim(heap_.type_classes_[s->type_id])) push(*c, heap_.type_classes_[s->type_id]);
            return;
        }
        push(*s, v);
    }
    void visit(const Value& v) override { (*this)(v); }

    void trace(const HeapSlot& s) {
        if (s.type_id < heap_.type_classes_.size()) (*this)(heap_.type_classes_[s.type_id]);
        if (s.attributes) {
            for (const Value& v : s.attributes->shaped_values) (*this)(v);
            if (s.attributes->dict)
                for (const NamespaceEntry& e : s.attributes->dict->entries()) (*this)(e.value);
        }
        // The commonest containers with loops of their own: nothing marking does changes them.
        switch (s.object.index()) {
            case kKindOf<ListPayload>: return values(std::get_if<ListPayload>(&s.object)->items, 0);
            case kKindOf<TuplePayload>: return values(std::get_if<TuplePayload>(&s.object)->items, 0);
            case kKindOf<DictPayload>: {
                const DictTable& t = *std::get_if<DictPayload>(&s.object)->table;
                return entries(t, t.first_live);
            }
            default: for_each_value(s.object, *this);
        }
    }
    // The values from `first` on. Their slots lie anywhere in the heap: each is fetched some
    // values ahead of its test.
    void values(std::span<const Value> vs, std::size_t first) {
        if (first >= vs.size()) return;
        const Value* v = vs.data() + first;
        const Value* end = vs.data() + vs.size();
        if (std::size_t(end - v) > kValuesAhead)
            for (const Value* ahead = end - kValuesAhead; v != ahead; ++v) {
                fetch(v[kValuesAhead]);
                (*this)(*v);
            }
        for (; v != end; ++v) (*this)(*v);
    }
    // The keys and values of the live entries from slot `first` on, their slots fetched some
    // entries ahead.
    void entries(const DictTable& t, std::size_t first) {
        if (first >= t.slots.size()) return;
        const DictSlot* end = t.slots.data() + t.slots.size();
        const DictSlot* e = t.slots.data() + first;
        if (std::size_t(end - e) > kValuesAhead)
            for (const DictSlot* ahead = end - kValuesAhead; e != ahead; ++e) {
                if (!e[kValuesAhead].empty()) fetch(e[kValuesAhead].key), fetch(e[kValuesAhead].value);
                if (e->empty()) continue;
                (*this)(e->key);
                (*this)(e->value);
            }
        for (; e != end; ++e) {
            if (e->empty()) continue;
            (*this)(e->key);
            (*this)(e->value);
        }
    }

    PyStatus drain() {
        while (!work_.empty()) {
            Handle h = Handle::from_bits(work_.back());
            work_.pop_back();
            if (h.index >= heap_.slot_count_ || heap_.slots_[h.index].is_free())
                return fail(PyError::unsupported("invalid object reference during collection"));
            // The slots of the first items of the list or tuple traced next, whose items were
            // fetched when it was marked.
            if (!work_.empty()) {
                const Handle next = Handle::from_bits(work_.back());
                if (next.index < heap_.slot_count_) {
                    const std::span<const Value> items = sequence_items(heap_.slots_[next.index]);
                    const std::size_t n = std::min<std::size_t>(items.size(), kValuesAhead);
                    for (std::size_t i = 0; i < n; ++i) fetch(items[i]);
                }
            }
            trace(heap_.slots_[h.index]);
        }
        return {};
    }

private:
    static constexpr std::size_t kValuesAhead = 6;
    // The slot `v` names, marked now, when it is live under the handle's generation, unmarked,
    // and young in a young collection; null otherwise.
    [[gnu::always_inline]] HeapSlot* claim(const Value& v) {
        if (!v.is_object()) return nullptr;
        const Handle h = v.handle();
        if (h.index >= heap_.slot_count_) return nullptr;
        HeapSlot& s = heap_.slots_.data()[h.index];
        constexpr std::uint32_t kTested =
            HeapSlot::kGenerationMask | HeapSlot::kFree | HeapSlot::kMark | (Young ? HeapSlot::kYoung : 0);
        if ((s.flags & kTested) != (h.generation | (Young ? HeapSlot::kYoung : 0))) return nullptr;
        s.flags |= HeapSlot::kMark;
        return &s;
    }
    // A claimed slot on the worklist, to be traced.
    [[gnu::always_inline]] void push(const HeapSlot& s, const Value& v) {
        work_.push_back(v.handle().bits());
        // The items of a list or tuple are read when it is traced, out of the cache by then.
        if (const std::span<const Value> items = sequence_items(s); !items.empty()) __builtin_prefetch(items.data());
    }
    // The items of a list or tuple slot (none for other kinds).
    [[gnu::always_inline]] static std::span<const Value> sequence_items(const HeapSlot& s) {
        if (const auto* l = std::get_if<ListPayload>(&s.object)) return l->items;
        if (const auto* t = std::get_if<TuplePayload>(&s.object)) return t->items;
        return {};
    }
    // The line of the head of the slot `v` names, which the test reads.
    [[gnu::always_inline]] void fetch(const Value& v) const {
        if (v.is_object() && v.handle().index < heap_.slot_count_)
            __builtin_prefetch(heap_.slots_.data() + v.handle().index, 1);
    }

    Heap& heap_;
    std::vector<std::uint64_t>& work_;
};

template <bool Young>
void Heap::trace_tail(Marker<Young>& m, const HeapSlot& s, std::uint32_t first) {
    if (const auto* list = std::get_if<ListPayload>(&s.object)) {
        m.values(list->items, first);
    } else if (const DictTable* t = dict_table_of(const_cast<HeapObject&>(s.object))) {
        m.entries(*t, first);
    } else if (const SetTable* t = set_table_of(const_cast<HeapObject&>(s.object))) {
        for (std::size_t i = first; i < t->slots.size(); ++i)
            if (!t->slots[i].empty()) m(t->slots[i].key);
    } else {
        m.trace(s);
    }
}

namespace {
// The values a trace of an old object visits besides its class, in the kinds that can hold many:
// its attributes and the items or entries of a sequence, mapping, set or scope from `first` on.
std::uint64_t traced_entries(const HeapSlot& s, std::uint32_t first) {
    std::uint64_t n = 0;
    if (first == 0 && s.attributes) {
        n += s.attributes->shaped_values.size();
        if (s.attributes->dict) n += s.attributes->dict->entries().size();
    }
    auto from = [first](std::size_t size) { return size > first ? size - first : 0; };
    switch (s.object.index()) {
        case kKindOf<ListPayload>: return n + from(std::get_if<ListPayload>(&s.object)->items.size());
        case kKindOf<TuplePayload>: return n + from(std::get_if<TuplePayload>(&s.object)->items.size());
        case kKindOf<NamespacePayload>: {
            const Namespace& ns = *std::get_if<NamespacePayload>(&s.object)->scope;
            return n + ns.slots.size() + ns.entries().size();
        }
        default: break;
    }
    if (const DictTable* t = dict_table_of(const_cast<HeapObject&>(s.object))) return n + from(t->slots.size());
    if (const SetTable* t = set_table_of(const_cast<HeapObject&>(s.object))) return n + from(t->slots.size());
    return n;
}
}  // namespace

template <bool Young>
PyStatus Heap::mark_from_roots(Marker<Young>& m, RootSource* roots, const HeapObject* pending, bool remembered,
                               std::uint64_t* old_entries) {
    // An old object is never young again, so the roots a young collection saw stay old.
    const std::size_t first_root = Young ? std::min(old_roots_, scoped_roots_.size()) : 0;
    // Marking pushes no roots: the stack is read where it lies.
    const std::uint64_t* const roots_here = scoped_roots_.data();
    const std::size_t root_count = scoped_roots_.size();
    for (std::size_t i = first_root; i < root_count; ++i) m(Value::object(Handle::from_bits(roots_here[i])));
    if constexpr (Young) {
        for (std::uint32_t i : young_classes_)
            if (i < slot_count_ && !slots_[i].is_free() && slots_[i].kind() == HeapObjectKind::Class)
                m(Value::object(Handle{i, slots_[i].generation()}));
    }
    if (roots) roots->visit_roots(m);
    if (pending) for_each_value(*pending, m);
    if (remembered) {
        std::uint64_t entries = 0;
        for (std::uint32_t i : remembered_list_) {
            if (i >= slot_count_ || slots_[i].is_free()) continue;
            slots_[i].flags &= ~HeapSlot::kRemembered;
            entries += traced_entries(slots_[i], 0);
            m.trace(slots_[i]);
        }
        for (std::uint32_t i : tailed_list_) {
            const std::uint32_t first = std::exchange(tail_from_[i], kNoTail);
            if (first == kNoTail || slots_[i].is_free()) continue;
            entries += traced_entries(slots_[i], first);
            trace_tail(m, slots_[i], first);
        }
        tailed_list_.clear();
        if (old_entries) *old_entries = entries;
    }
    return m.drain();
}

void Heap::scrub_spares() {
    spare_namespaces_.scrub();
    spare_functions_.scrub();
    spare_generators_.scrub();
    spare_attribute_stores_.scrub();
    spare_dict_tables_.scrub();
    spare_set_tables_.scrub();
    spare_big_ints_.scrub();
}

[[gnu::always_inline]] inline std::uint64_t Heap::release_slot(HeapSlot& s, std::uint32_t index, FreeEntry& entry) {
    const std::uint64_t bytes = s.modeled_size;
    const std::uint32_t next_generation = (s.generation() + 1) & HeapSlot::kGenerationMask;
    // The head and the free list entry first: nothing the payload's release does reads them, and
    // nothing of them is left to keep across its calls.
    entry.index = index;
    entry.generation = next_generation;
    s.modeled_size = 0;
    s.type_id = 0;
    s.flags = next_generation | HeapSlot::kFree;
    static_assert(std::has_single_bit(kSpareNamespaces) && std::has_single_bit(kSpareRecords) &&
                  std::has_single_bit(kSpareAttributeStores) && std::has_single_bit(kSpareDictTables) &&
                  std::has_single_bit(kSpareSetTables) && std::has_single_bit(kSpareBigInts));
    // The records of the kinds that leave spares are kept unread; a payload left holding an empty
    // box owns nothing.
    switch (s.object.index()) {
        case kKindOf<NamespacePayload>: {
            auto* p = std::get_if<NamespacePayload>(&s.object);
            keep_record(spare_namespaces_, kSpareNamespaces, p->scope);
            std::destroy_at(p);
            break;
        }
        case kKindOf<FunctionPayload>: {
            auto* p = std::get_if<FunctionPayload>(&s.object);
            keep_record(spare_functions_, kSpareRecords, p->record);
            std::destroy_at(p);
            break;
        }
        case kKindOf<GeneratorPayload>: {
            auto* p = std::get_if<GeneratorPayload>(&s.object);
            keep_record(spare_generators_, kSpareRecords, p->record);
            std::destroy_at(p);
            break;
        }
        case kKindOf<TuplePayload>: {
            // The commonest garbage: the vector of one of more than two items kept or freed
            // without a visit.
            auto* p = std::get_if<TuplePayload>(&s.object);
            if (std::vector<Value>* items = p->items.spilled_vector()) keep_items(*items);
            std::destroy_at(p);
            break;
        }
        case kKindOf<ListPayload>: {
            auto* p = std::get_if<ListPayload>(&s.object);
            keep_items(p->items);
            std::destroy_at(p);
            break;
        }
        case kKindOf<ExceptionPayload>: {
            auto* p = std::get_if<ExceptionPayload>(&s.object);
            keep_items(p->args);
            std::destroy_at(p);
            break;
        }
        case kKindOf<ValuesIteratorPayload>: {
            // Its values' storage serves the next set snapshot or list of its room.
            auto* p = std::get_if<ValuesIteratorPayload>(&s.object);
            keep_items(p->values);
            std::destroy_at(p);
            break;
        }
        case kKindOf<ZipIteratorPayload>: {
            auto* p = std::get_if<ZipIteratorPayload>(&s.object);
            keep_sources(p->sources, p->sources_room);
            std::destroy_at(p);
            break;
        }
        case kKindOf<DictPayload>: {
            auto* p = std::get_if<DictPayload>(&s.object);
            keep_record(spare_dict_tables_, kSpareDictTables, p->table);
            std::destroy_at(p);
            break;
        }
        case kKindOf<SetPayload>: {
            auto* p = std::get_if<SetPayload>(&s.object);
            keep_record(spare_set_tables_, kSpareSetTables, p->table);
            std::destroy_at(p);
            break;
        }
        case kKindOf<FrozenSetPayload>: {
            auto* p = std::get_if<FrozenSetPayload>(&s.object);
            keep_record(spare_set_tables_, kSpareSetTables, p->table);
            std::destroy_at(p);
            break;
        }
        case kKindOf<BigIntPayload>: {
            auto* p = std::get_if<BigIntPayload>(&s.object);
            keep_record(spare_big_ints_, kSpareBigInts, p->value);
            std::destroy_at(p);
            break;
        }
        default:
            if ((kTrivialKinds >> s.object.index()) & 1) break;
            if (const auto* c = std::get_if<ClassPayload>(&s.object)) {
                const TypeId id = c->record->type_id;
                if (id < type_classes_.size() && type_classes_[id].is_object() &&
                    type_classes_[id].handle().index == index) {
                    type_classes_[id] = Value();
                    freed_types_.push_back(id);
                }
            }
            std::destroy_at(&s.object);
    }
    // The payload is destroyed (or owns nothing): a free one is built in its place.
    std::construct_at(&s.object, std::in_place_type<FreeSlot>);
    if (s.attributes) keep_record(spare_attribute_stores_, kSpareAttributeStores, s.attributes);
    return bytes;
}

// It takes young list entries, which the sweep reads without a bound check as well.
[[gnu::always_inline]] inline void Heap::prefetch_slot(const HeapSlot* slots, std::uint32_t index) {
    prefetch_slot_lines(slots + index);
}

std::uint64_t Heap::free_slot(std::uint32_t index) {
    HeapSlot& s = slots_[index];
    if (s.is_free()) return 0;
    // Only old objects have tails recorded; a young collection has forgotten them all by its sweep.
    if (index < tail_from_.size()) tail_from_[index] = kNoTail;
    free_list_.emplace_back();
    return release_slot(s, index, free_list_.back());
}

[[gnu::hot]]
PyStatus Heap::collect_young(RootSource* roots, const HeapObject* pending, ResourceMeter& meter) {
    // A held callee is built first: the roots of its call then find it as they would.
    build_held_bound_method();
    // So are scratch objects still on the scoped root stack.
    if (!rooted_unbuilt_.empty()) [[unlikely]]
        build_rooted_unbuilt();
    if (!meter.charge_cpu(young_list_.size())) return fail(out_of_budget());
    Marker<true> m(*this);
    std::uint64_t old_entries = 0;
    if (auto r = mark_from_roots(m, roots, pending, true, &old_entries); !r) {
        for (std::uint32_t i : young_list_)
            if (i < slots_.size()) slots_[i].flags &= ~HeapSlot::kMark;
        return r;
    }
    remembered_list_.clear();
    old_roots_ = scoped_roots_.size();
    scrub_spares();
    // Freeing a slot adds nothing to the young list: it is walked in place and keeps its storage.
    // The slots lie wherever the free list put them: each is fetched some steps ahead.
    std::uint64_t promoted_bytes = 0, freed = 0, promoted = 0;
    // The list is padded for the fetches past its end, with slot 0 (there is one when the list is
    // not empty), which also ends a run of unbuilt objects.
    const std::size_t young_count = young_list_.size();
    young_list_.insert(young_list_.end(), kSlotsAhead, 0);
    const std::uint32_t* young = young_list_.data();
    // Nothing the sweep does moves the slots.
    HeapSlot* const slots = slots_.data();
    // The free list grows by at most one entry for each young object: its room is made first and
    // the entries are written in young list order, the list cut to what was written at the end.
    const std::size_t listed = free_list_.size();
    free_list_.resize(listed + young_count);
    FreeEntry* out = free_list_.data() + listed;
    // Objects left unbuilt are unreachable: freed at their places without reading their slots,
    // which are fetched neither.
    const UnbuiltObject* unbuilt = unbuilt_.data();
    for (const std::uint32_t *e = young, *end = young + young_count; e != end; ++e) {
        if (e[kSlotsAhead] != kUnbuiltEntry) [[likely]]
            prefetch_slot(slots, e[kSlotsAhead]);
        const std::uint32_t i = *e;
        if (i == kUnbuiltEntry) {
            // As release_slot frees a payload that owns nothing; the slot is free already and
            // keeps its old generation there, which nothing reads (the free list holds the one to
            // give).
            const UnbuiltObject& t = *unbuilt++;
            *out++ = FreeEntry(t.index, (t.generation + 1) & HeapSlot::kGenerationMask);
            freed = sat_add(freed, t.size);
            // Such objects often come in runs: the rest of one is freed apart.
            if (e[1] == kUnbuiltEntry) [[unlikely]] {
                const UnbuiltRun<UnbuiltObject, FreeEntry> run = free_unbuilt_run(e + 1, slots, unbuilt, out);
                e = run.last;
                unbuilt = run.unbuilt;
                out = run.out;
                freed = sat_add(freed, run.bytes);
            }
            continue;
        }
        HeapSlot& s = slots[i];
        if ((s.flags & (HeapSlot::kFree | HeapSlot::kYoung)) != HeapSlot::kYoung) continue;
        if (s.flags & HeapSlot::kMark) {
            s.flags &= ~(HeapSlot::kMark | HeapSlot::kYoung | HeapSlot::kRemembered);
            promoted_bytes = sat_add(promoted_bytes, s.modeled_size);
            ++promoted;
        } else {
            freed = sat_add(freed, release_slot(s, i, *out++));
        }
    }
    free_list_.resize(std::size_t(out - free_list_.data()));
    young_list_.clear();
    unbuilt_.clear();
    young_classes_.clear();
    young_bytes_ = 0;
    old_bytes_ = sat_add(old_bytes_, promoted_bytes);
    total_bytes_ = sat_sub(total_bytes_, freed);
    ++young_collections_;
    meter.release_memory(freed);
    promoted_objects_ += promoted;
    // The old objects changed since the last collection were traced whole, or from their first
    // changed entry on: past a free share per collection, each entry visited there is paid for,
    // so that a program cannot make every collection walk a huge old container for nothing.
    const std::uint64_t unpaid_entries = sat_sub(old_entries, kFreeOldEntriesPerCollection);
    if (!meter.charge_cpu(sat_add(promoted, unpaid_entries))) return fail(out_of_budget());
    return {};
}

PyResult<std::uint64_t> Heap::collect_full(RootSource* roots, const HeapObject* pending, ResourceMeter& meter) {
    if (auto r = collect_young(roots, pending, meter); !r) return fail(std::move(r.error()));
    if (!meter.charge_cpu(slots_.size())) return fail(out_of_budget());
    Marker<false> m(*this);
    if (auto r = mark_from_roots(m, roots, pending, false); !r) {
        // Leave no marks behind on failure.
        for (HeapSlot& s : slots_) s.flags &= ~HeapSlot::kMark;
        return fail(std::move(r.error()));
    }
    std::uint64_t freed = 0;
    // Nothing the sweep does moves the slots.
    HeapSlot* const slots = slots_.data();
    const std::size_t count = slots_.size();
    for (std::uint32_t i = 0; i < count; ++i) {
        HeapSlot& s = slots[i];
        if (s.is_free()) continue;
        if (s.flags & HeapSlot::kMark) {
            s.flags &= ~HeapSlot::kMark;
            continue;
        }
        // A payload that owns nothing, without attributes (a native loop's scratch objects, which
        // die here by the hundred thousand): free_slot's and release_slot's steps for it in the
        // sweep. Any other object through free_slot.
        if (((kTrivialKinds >> s.object.index()) & 1) && !s.attributes) {
            if (i < tail_from_.size()) tail_from_[i] = kNoTail;
            const std::uint64_t bytes = s.modeled_size;
            const std::uint32_t next_generation = (s.generation() + 1) & HeapSlot::kGenerationMask;
            free_list_.emplace_back(i, next_generation);
            s.modeled_size = 0;
            s.type_id = 0;
            s.flags = next_generation | HeapSlot::kFree;
            std::construct_at(&s.object, std::in_place_type<FreeSlot>);
            freed = sat_add(freed, bytes);
        } else {
            freed = sat_add(freed, free_slot(i));
        }
    }
    old_bytes_ = sat_sub(old_bytes_, freed);
    total_bytes_ = sat_sub(total_bytes_, freed);
    next_full_threshold_ = sat_mul(old_bytes_, 2);
    ++full_collections_;
    meter.release_memory(freed);
    return freed;
}

}  // namespace tw::py
