/*
 * Carries out dict and set operations in two layers. The lower one is the table itself: it sizes,
 * rebuilds and compacts the index and keeps used_, live_count, first_live and version_ in step
 * with the slots. The upper one works on heap handles: an operation first searches through lookup,
 * then uses the returned hash and slot number to change the table. Inserting goes in a fixed
 * order: search, root the new values, grow the charged size, take the table from the grown object,
 * push. The builders fill a table that no heap object holds yet, and the new_ functions wrap it
 * only once it is filled.
 */
#include "python/heap/mapping.h"

#include <algorithm>

#include "base/panic.h"
#include "kernel/meter.h"
#include "python/heap/heap.h"
#include "python/heap/simple_keys.h"

namespace tw::py {

namespace {

// Has to be a power of two: probes mask with size - 1, and index_size_for only ever doubles this
// value.
constexpr std::uint64_t kMinIndexSize = 8;
static_assert(kMinIndexSize == IndexCells::kLocal, "the smallest index lives in the record");

// The smallest power of two that keeps `n` cells in use at most two thirds full.
std::uint64_t index_size_for(std::uint64_t n) {
    // The bound is strict, size * 2 > n * 3, the same test push makes, so n entries go into a
    // fresh index of this size without another rebuild. For n = 5, 16 <= 15 fails and 8 cells do;
    // for n = 6, 16 <= 18 holds and the size becomes 16. Zero entries still get 8 cells.
    std::uint64_t size = kMinIndexSize;
    while (size * 2 <= n * 3) size *= 2;
    return size;
}

// Candidates found unequal: their full hashes matched the key's. A lookup meets a few (-1 and -2
// share a hash); many only when keys are made to collide. Each == passes the general comparison,
// far slower than a probe of simple keys, so every miss after the first kFreeMisses of a lookup
// pays kCollisionUnits beyond the unit of its probe.
constexpr std::uint64_t kFreeMisses = 4;
constexpr std::uint64_t kCollisionUnits = 15;

// `misses` belongs to the caller and counts over one whole lookup. With the probe's own unit, six
// unequal candidates cost 6 + 2 * 15 = 36 units, as only the fifth and sixth pay the surcharge.
PyStatus charge_collision(ResourceMeter& meter, std::uint64_t& misses) {
    if (++misses <= kFreeMisses) return {};
    if (!meter.charge_cpu(kCollisionUnits)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
    return {};
}

}  // namespace

template <class Slot>
void MappingStorage<Slot>::rebuild_index(std::uint64_t capacity) {
    // Zeroing the cells also discards the removed marks, so used_ restarts at 0 and index_insert
    // counts it up again to exactly the live entries.
    cells_.assign_zero(index_size_for(capacity));
    used_ = 0;
    // Cell positions change here even when no entry does, so a Probe begun earlier must not go on;
    // lookup notices through the version.
    ++version_;
    // Slots before first_live are not visited, so first_live must never be past a live slot when
    // this runs.
    for (std::uint64_t i = first_live; i < slots.size(); ++i)
        if (!slots[i].empty()) index_insert(slots[i].hash, i);
}

template <class Slot>
void MappingStorage<Slot>::reserve(std::uint64_t n) {
    // Also keeps a request below the present count from doing any work; an index already large
    // enough is left as it is, removed marks included.
    if (n <= live_count) return;
    slots.reserve(std::size_t(n));
    if (index_size_for(n) > cells_.size()) rebuild_index(n);
}

template <class Slot>
MappingStorage<Slot> MappingStorage<Slot>::from_distinct(std::vector<Slot> distinct) {
    // Checked before the slots are taken over, since a cell holds the slot number + 2 in 32 bits.
    expect(distinct.size() <= kMaxSlots, "mapping slot numbers fit the index cells");
    MappingStorage t;
    t.slots.assign(distinct.data(), distinct.data() + distinct.size());
    t.index_distinct();
    return t;
}

// Needs first_live at 0, as in a new or cleared table, because rebuild_index starts from there.
// Nothing is compared: a duplicate key would be indexed and counted as a second entry.
template <class Slot>
void MappingStorage<Slot>::index_distinct() {
    expect(slots.size() <= kMaxSlots, "mapping slot numbers fit the index cells");
    // Holes among the given slots are allowed: they are left out of the count and of the index,
    // and leading ones are skipped by first_live afterwards.
    std::uint64_t live = 0;
    for (const Slot& e : slots) live += e.empty() ? 0 : 1;
    live_count = live;
    rebuild_index(live);
    while (first_live < slots.size() && slots[first_live].empty()) ++first_live;
}

// Reached when push's inline test fails, which includes the first push into a table without an
// index: 0 cells fail the load test and the rebuild makes 8.
template <class Slot>
void MappingStorage<Slot>::push_rebuilding(Slot slot) {
    expect(slots.size() < kMaxSlots, "mapping slot numbers fit the index cells");
    // Keep the index at most two thirds full; removed entries are dropped when it is rebuilt.
    if ((used_ + 1) * 3 >= cells_.size() * 2) rebuild_index(std::max(live_count + 1, live_count * 2));
    // The new slot's number is slots.size() before the append, so the index is written first. The
    // rebuild has to come earlier still, or it would index the new slot and this line would do so
    // again.
    index_insert(slot.hash, slots.size());
    slots.push_back(std::move(slot));
    ++live_count;
    ++version_;
}

// Takes a slot number and needs no key comparison. Slot numbers may change during the call, since
// compaction renumbers the entries; a number held from before may then name another entry or none.
template <class Slot>
bool MappingStorage<Slot>::remove_at(std::uint64_t i) {
    if (i >= slots.size() || slots[i].empty()) return false;
    // Mark the index cell of slot i removed: it lies on the probe path of the slot's hash.
    const std::uint64_t mask = cells_.size() - 1;
    // The walk must use the same steps as index_insert. With 8 cells, hash 9 starts at cell 1;
    // perturb then drops to 0 and the next cells are 1 * 5 + 1 = 6 and 31 & 7 = 7.
    std::uint64_t at = slots[i].hash & mask, perturb = slots[i].hash;
    // Compares slot numbers, not hashes, because several entries can share a hash.
    while (cells_[at] != i + 2) {
        expect(cells_[at] != 0, "a live slot is in the index");
        perturb >>= 5;
        at = (at * 5 + perturb + 1) & mask;
    }
    // Writing 0 would end the probe path here and hide entries placed further along it. The cell
    // still counts in used_, so removed marks fill the index until index_insert reuses them or a
    // rebuild drops them.
    cells_[at] = 1;
    slots[i] = Slot{};
    --live_count;
    ++version_;
    while (!slots.empty() && slots.back().empty()) slots.pop_back();
    while (first_live < slots.size() && slots[first_live].empty()) ++first_live;
    // Happens when the last entry goes and holes stood before it: with first_live = 2 and three
    // slots, removing slot 2 pops all three and leaves first_live beyond the end.
    if (first_live > slots.size()) first_live = slots.size();
    // Nine slots with four live ones compact, as 4 < 5; ten with five live do not. Waiting for a
    // majority of holes spreads the cost of moving entries over many removals.
    if (slots.size() > 8 && live_count < slots.size() - live_count) compact();
    return true;
}

template <class Slot>
void MappingStorage<Slot>::compact() {
    // `out` never passes `i`, so entries move only towards the front, keep their insertion order
    // and overwrite no entry still to be read.
    std::uint64_t out = 0;
    for (std::uint64_t i = 0; i < slots.size(); ++i)
        if (!slots[i].empty()) slots[out++] = std::move(slots[i]);
    // Relies on live_count being exact: it equals `out` here, and the resize cuts off the
    // leftovers behind the last moved entry.
    slots.resize(live_count);
    // Must precede the rebuild, which would otherwise skip the entries now in front. The index is
    // sized for the live entries alone and may shrink.
    first_live = 0;
    rebuild_index(live_count);
}

// The member templates above are defined only in this source, and the header declares these two
// instances extern, so another slot type would need its own line here.
template struct MappingStorage<DictSlot>;
template struct MappingStorage<SetSlot>;

namespace {

// The return type depends on IsDict, DictTable* or SetTable*. Callers test for null to detect a
// handle that names another kind of object.
template <bool IsDict>
auto* table_in(HeapObject& o) {
    if constexpr (IsDict) return dict_table_of(o);
    else return set_table_of(o);
}

// Returns the hash even when nothing is found, so that an insertion can reuse it without hashing
// again. A returned slot matched when compared, but that comparison may itself have emptied it, so
// callers check that the slot is still live before using it.
template <bool IsDict>
PyResult<LookupResult> lookup(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value container,
                              const Value& key, std::optional<std::uint64_t> known_hash = std::nullopt) {
    const char* changed = IsDict ? "dict handle changed object kind" : "set handle changed object kind";
    // Hashing comes before the table is resolved because it may run Python code that changes the
    // container.
    PyResult<std::uint64_t> hash = known_hash ? PyResult<std::uint64_t>(*known_hash) : keys.hash(key);
    if (!hash) return fail(std::move(hash.error()));
    auto resolve = [&]() -> PyResult<decltype(table_in<IsDict>(std::declval<HeapObject&>()))> {
        auto slot = heap.get(container);
        if (!slot) return fail(std::move(slot.error()));
        auto* t = table_in<IsDict>(const_cast<HeapObject&>((*slot)->object));
        if (!t) return fail(PyError::unsupported(changed));
        return t;
    };
    auto table = resolve();
    if (!table) return fail(std::move(table.error()));
    // An empty `quick` means undecided, not absent; the general comparison below then settles it.
    // An absent key that could be decided comes back as a result without a slot.
    if (auto quick = keys.simple_keys_by_bits() ? find_simple(**table, *hash, key) : std::nullopt) {
        if (!meter.charge_cpu(quick->compared)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
        return LookupResult{*hash, quick->slot.as_optional()};
    }
    // The candidates are compared as the probe finds them while the table stays unchanged;
    // once a comparison (which may run Python code) changes or replaces the table, the rest is
    // a private copy of the candidates the changed table holds.
    std::uint64_t misses = 0;
    {
        // Both the address and the version are remembered: the version alone could agree between
        // two different tables, and the address alone would not show a change made in place.
        auto* t0 = *table;
        const std::uint64_t version = t0->version();
        typename std::remove_pointer_t<decltype(t0)>::Probe probe;
        for (;;) {
            auto i = (*table)->next_candidate(*hash, probe);
            if (!i) return LookupResult{*hash, std::nullopt};
            if (!meter.charge_cpu(1)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
            // Copied out of the slot, since the comparison may move or empty the slot's storage.
            // The root keeps the stored key alive even if it is removed from the table meanwhile.
            Value stored = (*table)->slots[*i].key;
            if (stored != key) heap.push_root(stored);
            auto eq = keys.equal(stored, key);
            if (!eq) return fail(std::move(eq.error()));
            if (*eq) return LookupResult{*hash, *i};
            if (auto s = charge_collision(meter, misses); !s) return fail(std::move(s.error()));
            // The old pointer may be stale after the comparison, so the handle is resolved again
            // before the table is touched, even just to read its version.
            table = resolve();
            if (!table) return fail(std::move(table.error()));
            if (*table != t0 || (*table)->version() != version) break;
        }
    }
    // Starts over on the changed table, so a key compared above may be compared again. The list is
    // fixed from here on, which bounds the search even if every comparison adds entries; `misses`
    // carries on, so the free allowance is not renewed.
    std::vector<std::uint64_t> several;
    (*table)->candidates(*hash, several);
    std::span<const std::uint64_t> candidates(several);
    bool first = true;
    for (std::uint64_t i : candidates) {
        if (!meter.charge_cpu(1)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
        // The table may have been changed or replaced by Python code of an earlier comparison.
        if (!first) {
            table = resolve();
            if (!table) return fail(std::move(table.error()));
        }
        first = false;
        // A slot emptied by an earlier comparison, or now past the end, gives null and is skipped.
        const auto* slot = (*table)->get_slot(i);
        if (!slot) continue;
        Value stored = slot->key;
        if (stored != key) heap.push_root(stored);
        auto eq = keys.equal(stored, key);
        if (!eq) return fail(std::move(eq.error()));
        if (*eq) return LookupResult{*hash, i};
        if (auto s = charge_collision(meter, misses); !s) return fail(std::move(s.error()));
    }
    return LookupResult{*hash, std::nullopt};
}

// The container must be live and of the right kind, otherwise `expect` fails. A null `meter`
// leaves the modeled size as it is.
template <bool IsDict>
bool remove_slot(Heap& heap, ResourceMeter* meter, Value container, std::uint64_t i) {
    auto slot = heap.slot_mut(container);
    expect(slot.has_value(), "mapping is live");
    auto* table = table_in<IsDict>((*slot)->object);
    expect(table != nullptr, "mapping has a table");
    // Returning before the shrink keeps an already empty slot from giving its bytes back a second
    // time.
    if (!table->remove_at(i)) return false;
    if (meter) heap.shrink_object_size(container, IsDict ? kDictEntryBytes : kSetEntryBytes, *meter);
    return true;
}

// A container grown by one entry's `bytes`: the lean path when no collection is due, else the
// general one, which may collect.
PyResult<const HeapSlot*> grow_for_entry(Heap& heap, ResourceMeter& meter, RootSource* roots, Value container,
                                         std::uint64_t bytes) {
    if (const HeapSlot* live = heap.get_if_object(container))
        if (const HeapSlot* grown = heap.grow_without_collection(live, bytes, meter)) return grown;
    return heap.grow_object_size(container, bytes, roots, meter);
}

}  // namespace

PyResult<LookupResult> dict_lookup_entry(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value dict,
                                         const Value& key) {
    return lookup<true>(heap, meter, keys, dict, key);
}

PyResult<LookupResult> set_lookup_entry(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value set,
                                        const Value& element) {
    return lookup<false>(heap, meter, keys, set, element);
}

// `hash` must be what keys.hash would give for the element; a different one leads to other
// candidates and the element is not found.
PyResult<bool> set_contains_hashed(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value set,
                                   const Value& element, std::uint64_t hash) {
    auto found = lookup<false>(heap, meter, keys, set, element, hash);
    if (!found) return fail(std::move(found.error()));
    return found->slot.has_value();
}

// The result has three outcomes: an error when the charge is refused, an empty optional when
// undecided, otherwise the answer. Unlike lookup, it does not ask simple_keys_by_bits, so that is
// for the caller to know.
PyResult<std::optional<bool>> set_contains_simple(ResourceMeter& meter, const SetTable& set, const Value& element,
                                                  std::uint64_t hash) {
    auto quick = find_simple(set, hash, element);
    if (!quick) return std::optional<bool>();
    if (!meter.charge_cpu(quick->compared)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
    return std::optional(quick->slot.has_value());
}

PyResult<Value> new_set_from_distinct(Heap& heap, ResourceMeter& meter, RootSource* roots,
                                      std::span<const SetSlot> elements, bool frozen) {
    // The table a freed set left, when there is one, filled in place.
    Box<SetTable> box = heap.take_set_table();
    // Assigning to `slots` directly bypasses push, so the counts and the index are stale until
    // index_distinct runs.
    box->slots.assign(elements.data(), elements.data() + elements.size());
    box->index_distinct();
    return new_set_from_box(heap, meter, roots, std::move(box), frozen);
}

PyResult<Value> new_set_from_table(Heap& heap, ResourceMeter& meter, RootSource* roots, SetTable table,
                                   bool frozen) {
    return new_set_from_box(heap, meter, roots, Box<SetTable>::make(std::move(table)), frozen);
}

PyResult<Value> new_set_from_box(Heap& heap, ResourceMeter& meter, RootSource* roots, Box<SetTable> box, bool frozen) {
    if (frozen) return heap.allocate_object(FrozenSetPayload{std::move(box)}, roots, meter);
    return heap.allocate_object(SetPayload{std::move(box)}, roots, meter);
}

// Replacing a value keeps the stored key and its place in the order, and charges no growth.
PyStatus dict_set_item(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, RootSource* roots, Value dict,
                       const Value& key, const Value& value) {
    auto found = dict_lookup_entry(heap, meter, keys, dict, key);
    if (!found) return fail(std::move(found.error()));
    if (found->slot) {
        auto live = heap.get(dict);
        if (!live) return fail(std::move(live.error()));
        DictTable* t = dict_table_of(heap.slot_mut_tail_storing(*live, *found->slot, value).object);
        if (!t) return fail(PyError::unsupported("dict handle changed object kind"));
        // The slot can only have vanished if the lookup's last comparison emptied it.
        if (*found->slot < t->slots.size() && !t->slots[*found->slot].empty()) {
            // If the slot has vanished instead, control falls through and the pair is added at the
            // end as a new entry.
            t->slots[*found->slot].value = value;
            return {};
        }
    }
    // The growth below may collect, and until the push the dict does not hold these values.
    heap.push_root(key);
    heap.push_root(value);
    auto grew = grow_for_entry(heap, meter, roots, dict, kDictEntryBytes);
    if (!grew) return fail(std::move(grew.error()));
    const HeapSlot* grown = *grew;
    DictTable* t = dict_table_of(const_cast<HeapObject&>(grown->object));
    if (!t) return fail(PyError::unsupported("dict handle changed object kind"));
    // Only a new entry slot at the end changes.
    heap.slot_mut_tail_storing(grown, t->slots.size(), key, value);
    // Uses the hash from the lookup; calling keys.hash again could run Python code between the
    // search and the insertion.
    t->push(DictSlot{found->hash, key, value});
    return {};
}

// An equal element already present stays as it is, and the call returns before anything is rooted
// or charged.
PyResult<bool> set_add(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, RootSource* roots, Value set,
                       const Value& element) {
    auto found = set_lookup_entry(heap, meter, keys, set, element);
    if (!found) return fail(std::move(found.error()));
    if (found->slot) return false;
    heap.push_root(element);
    auto grew = grow_for_entry(heap, meter, roots, set, kSetEntryBytes);
    if (!grew) return fail(std::move(grew.error()));
    const HeapSlot* grown = *grew;
    SetTable* t = set_table_of(const_cast<HeapObject&>(grown->object));
    if (!t) return fail(PyError::unsupported("set handle changed object kind"));
    // Only a new entry slot at the end changes.
    heap.slot_mut_tail_storing(grown, t->slots.size(), element);
    t->push(SetSlot{found->hash, element});
    return true;
}

PyResult<std::optional<Value>> dict_remove_item(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value dict,
                                               const Value& key) {
    auto found = dict_lookup_entry(heap, meter, keys, dict, key);
    if (!found) return fail(std::move(found.error()));
    if (!found->slot) return std::optional<Value>();
    auto slot = heap.get(dict);
    if (!slot) return fail(std::move(slot.error()));
    const DictSlot* entry = dict_table_of(const_cast<HeapObject&>((*slot)->object))->get_slot(*found->slot);
    // The lookup's last comparison may have removed the entry; the key then counts as absent.
    if (!entry) return std::optional<Value>();
    // Value and key are secured before the removal, which overwrites the slot with an empty one
    // and may move the others by compaction.
    Value value = heap.clone_value(entry->value);
    heap.push_root(entry->key);
    dict_remove_slot(heap, meter, dict, *found->slot);
    return std::optional(value);
}

PyResult<bool> set_discard(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value set, const Value& element) {
    auto found = set_lookup_entry(heap, meter, keys, set, element);
    if (!found) return fail(std::move(found.error()));
    // Also false when the element was found but its slot was emptied by the comparison that
    // matched it.
    return found->slot && set_remove_slot(heap, meter, set, *found->slot);
}

bool dict_remove_slot(Heap& heap, ResourceMeter& meter, Value dict, std::uint64_t slot) {
    return remove_slot<true>(heap, &meter, dict, slot);
}

bool dict_remove_slot_keeping_bytes(Heap& heap, Value dict, std::uint64_t slot) {
    // The null meter makes remove_slot skip the shrink, so the modeled size counts one entry more
    // than the table holds until the caller fills the gap.
    return remove_slot<true>(heap, nullptr, dict, slot);
}

bool set_remove_slot(Heap& heap, ResourceMeter& meter, Value set, std::uint64_t slot) {
    return remove_slot<false>(heap, &meter, set, slot);
}

namespace {

// The slot of `key` in a table being built (no Python code can change it meanwhile).
template <class Table>
PyResult<std::optional<std::uint64_t>> local_find(ResourceMeter& meter, KeyProtocol& keys, const Table& t,
                                                  std::uint64_t hash, const Value& key) {
    if (auto quick = keys.simple_keys_by_bits() ? find_simple(t, hash, key) : std::nullopt) {
        if (!meter.charge_cpu(quick->compared)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
        return quick->slot.as_optional();
    }
    typename Table::Probe probe;
    std::uint64_t misses = 0;
    while (auto i = t.next_candidate(hash, probe)) {
        if (!meter.charge_cpu(1)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
        auto eq = keys.equal(t.slots[*i].key, key);
        if (!eq) return fail(std::move(eq.error()));
        if (*eq) return std::optional(*i);
        if (auto s = charge_collision(meter, misses); !s) return fail(std::move(s.error()));
    }
    return std::optional<std::uint64_t>();
}

}  // namespace

namespace {

// dict_entries_from_pairs into the empty table `t`.
PyStatus fill_dict_entries(ResourceMeter& meter, KeyProtocol& keys, std::span<const std::pair<Value, Value>> pairs,
                           DictTable& t) {
    // An upper bound, since repeated keys share a slot; with it no push has to rebuild the index.
    // Ten pairs get 16 cells, and the tenth push still passes with 10 * 3 < 16 * 2.
    t.reserve(pairs.size());
    for (const auto& [key, value] : pairs) {
        auto hash = keys.hash(key);
        if (!hash) return fail(std::move(hash.error()));
        auto found = local_find(meter, keys, t, *hash, key);
        if (!found) return fail(std::move(found.error()));
        // The pairs (1, a), (2, b), (1, c) leave two slots, 1 with c and then 2 with b: the later
        // value moves into the first key's slot.
        if (*found) t.slots[**found].value = value;
        else t.push(DictSlot{*hash, key, value});
    }
    return {};
}

}  // namespace

PyResult<DictTable> dict_entries_from_pairs(ResourceMeter& meter, KeyProtocol& keys,
                                            std::span<const std::pair<Value, Value>> pairs) {
    DictTable t;
    if (auto filled = fill_dict_entries(meter, keys, pairs, t); !filled) return fail(std::move(filled.error()));
    return t;
}

PyResult<SetTable> set_entries_from_values(ResourceMeter& meter, KeyProtocol& keys, std::span<const Value> values) {
    SetTable t;
    t.reserve(values.size());
    for (const Value& v : values) {
        auto hash = keys.hash(v);
        if (!hash) return fail(std::move(hash.error()));
        auto found = local_find(meter, keys, t, *hash, v);
        if (!found) return fail(std::move(found.error()));
        // A repeated element is dropped and the first one stays, so the table can end up with
        // fewer entries than were reserved.
        if (!*found) t.push(SetSlot{*hash, v});
    }
    return t;
}

PyResult<Value> new_dict_from_pairs(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, RootSource* roots,
                                    std::span<const std::pair<Value, Value>> pairs) {
    // The table a freed dict left, when there is one, filled in place (an empty dict, a call's
    // **kwargs with no extra keywords, made at once).
    if (pairs.empty()) return heap.allocate_empty_dict(roots, meter);
    Box<DictTable> table = heap.take_dict_table();
    // Filled before any dict object owns it, so Python code run by hashing or comparing cannot
    // reach the table, as local_find requires. On failure the half-filled table goes away with its
    // box.
    if (auto filled = fill_dict_entries(meter, keys, pairs, *table); !filled) return fail(std::move(filled.error()));
    return heap.allocate_dict(std::move(table), roots, meter);
}

}  // namespace tw::py
