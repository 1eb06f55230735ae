// Dict and set storage: insertion-ordered entry slots with holes, and an open-addressing index
// from the 64-bit Python hash of a key to the slots that hold keys with that hash. Keys are compared only within
// the candidates of one hash; every comparison may run Python code, so a lookup re-resolves the
// table before each one and skips slots that vanished meanwhile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/heap/box.h"
#include "python/heap/error.h"
#include "python/heap/slot_vector.h"
#include "python/heap/value.h"

namespace tw {
class ResourceMeter;
}

namespace tw::py {

class Heap;
struct RootSource;

struct DictSlot {
    std::uint64_t hash = 0;
    Value key;  // absent: an empty slot
    Value value;
    bool empty() const { return key.is_absent(); }
};

struct SetSlot {
    std::uint64_t hash = 0;
    Value key;  // the element; absent: an empty slot
    bool empty() const { return key.is_absent(); }
};

// The cells of a mapping's index: a power-of-two count of 32-bit cells, all zero when made. The
// smallest index lives inside the record itself, so that a small table needs no allocation of
// its own for it.
class IndexCells {
public:
    static constexpr std::uint64_t kLocal = 8;

    IndexCells() = default;
    IndexCells(const IndexCells& o) { copy_from(o); }
    IndexCells(IndexCells&& o) noexcept { take(o); }
    IndexCells& operator=(const IndexCells& o) {
        if (this != &o) {
            release();
            copy_from(o);
        }
        return *this;
    }
    IndexCells& operator=(IndexCells&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~IndexCells() { release(); }

    // `n` zero cells in place of the present ones.
    void assign_zero(std::uint64_t n) {
        if (n != size_) {
            // Storage of its own is reused while it is large enough and not much larger than
            // wanted (at most kKeptRoom cells, or n).
            if (n > room_ || room_ > std::max(n, kKeptRoom)) drop_room();
            if (n <= kLocal) {
                data_ = local_;
            } else {
                if (!room_cells_) {
                    room_cells_ = new std::uint32_t[n];
                    room_ = n;
                }
                data_ = room_cells_;
            }
            size_ = n;
        }
        std::fill_n(data_, n, 0u);
    }
    // No cells, as a new index has none; storage of its own of at most kKeptRoom cells stays for
    // the index that replaces it (an emptied table refilled to its old size allocates nothing).
    void empty_keeping_room() {
        if (room_ > kKeptRoom) drop_room();
        data_ = nullptr;
        size_ = 0;
    }
    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // No cells and no storage of its own, as a new index.
    bool holds_nothing() const { return data_ == nullptr && room_cells_ == nullptr; }
    std::uint32_t* data() { return data_; }
    const std::uint32_t* data() const { return data_; }
    std::uint32_t& operator[](std::uint64_t i) { return data_[i]; }
    std::uint32_t operator[](std::uint64_t i) const { return data_[i]; }

private:
    // The most cells of storage an emptied index keeps.
    static constexpr std::uint64_t kKeptRoom = 64;

    void drop_room() {
        delete[] room_cells_;
        room_cells_ = nullptr;
        room_ = 0;
    }
    void release() {
        drop_room();
        data_ = nullptr;
        size_ = 0;
    }
    void copy_from(const IndexCells& o) {
        if (o.size_ == 0) return;
        if (o.size_ <= kLocal) {
            data_ = local_;
        } else {
            room_cells_ = new std::uint32_t[o.size_];
            room_ = o.size_;
            data_ = room_cells_;
        }
        size_ = o.size_;
        std::copy_n(o.data_, o.size_, data_);
    }
    void take(IndexCells& o) {
        if (o.data_ == o.local_) {
            std::copy_n(o.local_, o.size_, local_);
            data_ = local_;
        } else {
            data_ = o.data_;
        }
        size_ = o.size_;
        room_cells_ = o.room_cells_;
        room_ = o.room_;
        o.data_ = nullptr;
        o.size_ = 0;
        o.room_cells_ = nullptr;
        o.room_ = 0;
    }

    // The cells in use: local_, room_cells_, or null when there are none.
    std::uint32_t* data_ = nullptr;
    std::uint64_t size_ = 0;
    // Storage of the index's own, of room_ cells (in use when data_ points at it).
    std::uint32_t* room_cells_ = nullptr;
    std::uint64_t room_ = 0;
    std::uint32_t local_[kLocal];
};

// Insertion-ordered entry slots with a compact open-addressing index: each index cell is a
// 32-bit slot number (0 empty, 1 a removed entry, otherwise the slot number + 2), so a probe
// touches 4 bytes per cell and consecutive keys stay on few cache lines.
template <class Slot>
struct MappingStorage {
    // Slots in the record: enough for the dicts and sets most programs make.
    static constexpr std::size_t kLocalSlots = 4;
    SlotVector<Slot, kLocalSlots> slots;
    std::uint64_t first_live = 0;
    std::uint64_t live_count = 0;

    const Slot* get_slot(std::uint64_t i) const {
        return i < slots.size() && !slots[i].empty() ? &slots[i] : nullptr;
    }
    // Registers the new slot under its hash, appends it and counts it.
    void push(Slot slot) {
        // The common case in line: room in the index, no rebuild.
        if (slots.size() < kMaxSlots && (used_ + 1) * 3 < cells_.size() * 2) [[likely]] {
            index_insert(slot.hash, slots.size());
            slots.push_back(std::move(slot));
            ++live_count;
            ++version_;
            return;
        }
        push_rebuilding(std::move(slot));
    }
    // Empties slot i, drops trailing holes, advances first_live and compacts when more than 8
    // slots remain with more holes than entries. True when the slot was live.
    bool remove_at(std::uint64_t i);
    // Empties the table.
    void clear() {
        first_live = 0;
        live_count = 0;
        used_ = 0;
        ++version_;
        // A table not filled since it was made or emptied (a call's **kwargs, mostly) holds no
        // slots beyond the record's own and no index, as a new one.
        if (slots.empty() && slots.capacity() == kLocalSlots && cells_.holds_nothing()) return;
        // Member by member, from empty members left uninitialised: a whole new table would be
        // built and moved in, its in-record slots and index zeroed first.
        SlotVector<Slot, kLocalSlots> no_slots;
        slots = std::move(no_slots);
        IndexCells no_cells;
        cells_ = std::move(no_cells);
    }
    // Empties the table as clear() does, the slots' storage kept for the entries to come (the
    // index emptied, as a new table has none, a small index's storage kept as well).
    void clear_keeping_slots() {
        const std::uint64_t v = version_;
        slots.clear();
        first_live = 0;
        live_count = 0;
        cells_.empty_keeping_room();
        used_ = 0;
        version_ = v + 1;
    }
    // Room for `n` entries without growing the index.
    void reserve(std::uint64_t n);
    // A table of slots whose keys are known to be distinct, indexed once.
    static MappingStorage from_distinct(std::vector<Slot> distinct);
    // Indexes an empty table's slots appended straight to `slots` (keys known to be distinct),
    // once, as from_distinct does.
    void index_distinct();
    // Calls f(slot index) for every live slot whose hash is `hash`, in probe order.
    template <class F>
    void for_each_candidate(std::uint64_t hash, F&& f) const {
        if (cells_.empty()) return;
        const std::uint64_t mask = cells_.size() - 1;
        std::uint64_t i = hash & mask, perturb = hash;
        for (;;) {
            const std::uint32_t c = cells_[i];
            if (c == 0) return;
            if (c >= 2 && slots[c - 2].hash == hash) f(std::uint64_t(c - 2));
            perturb >>= 5;
            i = (i * 5 + perturb + 1) & mask;
        }
    }
    // Calls f(slot index) for every live slot whose hash is `hash`, in probe order, until f
    // returns true; true when it did.
    template <class F>
    [[gnu::always_inline]] bool find_candidate(std::uint64_t hash, F&& f) const {
        if (cells_.empty()) [[unlikely]]
            return false;
        const std::uint32_t* cells = cells_.data();
        const Slot* entries = slots.data();
        const std::uint64_t mask = cells_.size() - 1;
        std::uint64_t i = hash & mask, perturb = hash;
        for (;;) {
            const std::uint32_t c = cells[i];
            if (c == 0) return false;
            if (c >= 2 && entries[c - 2].hash == hash && f(std::uint64_t(c - 2))) return true;
            perturb >>= 5;
            i = (i * 5 + perturb + 1) & mask;
        }
    }
    // find_candidate and, when no candidate stops the walk, push(slot) in one walk of the probe
    // path: the new entry takes the first cell push's own walk would take (the first empty or
    // removed cell on the path). True when f stopped the walk (nothing pushed).
    template <class F>
    [[gnu::always_inline]] bool find_or_push(const Slot& slot, F&& f) {
        if (cells_.empty() || slots.size() >= kMaxSlots || (used_ + 1) * 3 >= cells_.size() * 2) [[unlikely]] {
            if (find_candidate(slot.hash, f)) return true;
            push(slot);
            return false;
        }
        std::uint32_t* cells = cells_.data();
        const Slot* entries = slots.data();
        const std::uint64_t hash = slot.hash, mask = cells_.size() - 1;
        std::uint64_t i = hash & mask, perturb = hash;
        std::uint64_t free_at = UINT64_MAX;
        for (;;) {
            const std::uint32_t c = cells[i];
            if (c == 0) break;
            if (c == 1) {
                if (free_at == UINT64_MAX) free_at = i;
            } else if (entries[c - 2].hash == hash && f(std::uint64_t(c - 2))) {
                return true;
            }
            perturb >>= 5;
            i = (i * 5 + perturb + 1) & mask;
        }
        if (free_at == UINT64_MAX) {
            free_at = i;
            ++used_;
        }
        cells[free_at] = std::uint32_t(slots.size() + 2);
        slots.push_back(slot);
        ++live_count;
        ++version_;
        return false;
    }
    // A walk over the candidates of one hash, one at a time (`next_candidate`).
    struct Probe {
        std::uint64_t at = 0, perturb = 0;
        bool started = false;
    };
    // The next live slot whose hash is `hash`, or none at the end of the probe path.
    std::optional<std::uint64_t> next_candidate(std::uint64_t hash, Probe& p) const {
        if (cells_.empty()) return std::nullopt;
        const std::uint64_t mask = cells_.size() - 1;
        if (!p.started) {
            p = Probe{hash & mask, hash, true};
        } else {
            p.perturb >>= 5;
            p.at = (p.at * 5 + p.perturb + 1) & mask;
        }
        for (;;) {
            const std::uint32_t c = cells_[p.at];
            if (c == 0) return std::nullopt;
            if (c >= 2 && slots[c - 2].hash == hash) return std::uint64_t(c - 2);
            p.perturb >>= 5;
            p.at = (p.at * 5 + p.perturb + 1) & mask;
        }
    }
    // Changes whenever an entry is added or removed or the index is rebuilt.
    std::uint64_t version() const { return version_; }
    // The candidate slots of `hash`, copied (lookups copy before any Python code runs).
    void candidates(std::uint64_t hash, std::vector<std::uint64_t>& out) const {
        out.clear();
        for_each_candidate(hash, [&](std::uint64_t i) { out.push_back(i); });
    }
    // Calls f(slot) for every live slot in insertion order.
    template <class F>
    void for_each_live(F&& f) const {
        for (std::uint64_t i = first_live; i < slots.size(); ++i)
            if (!slots[i].empty()) f(slots[i]);
    }
    // The next live slot index at or after `pos`, or none.
    std::optional<std::uint64_t> next_live(std::uint64_t pos) const {
        if (pos < first_live) pos = first_live;
        for (; pos < slots.size(); ++pos)
            if (!slots[pos].empty()) return pos;
        return std::nullopt;
    }
    // Index cells in use (entries and removed entries) and the index size.
    std::uint64_t index_used() const { return used_; }
    std::uint64_t index_size() const { return cells_.size(); }

private:
    // Slot numbers are stored as 32-bit cells (plus 2): far beyond any table the memory budget
    // allows.
    static constexpr std::uint64_t kMaxSlots = std::uint64_t(UINT32_MAX) - 2;

    void push_rebuilding(Slot slot);
    void compact();
    void rebuild_index(std::uint64_t capacity);
    void index_insert(std::uint64_t hash, std::uint64_t slot) {
        const std::uint64_t mask = cells_.size() - 1;
        std::uint64_t i = hash & mask, perturb = hash;
        while (cells_[i] >= 2) {
            perturb >>= 5;
            i = (i * 5 + perturb + 1) & mask;
        }
        if (cells_[i] == 0) ++used_;
        cells_[i] = std::uint32_t(slot + 2);
    }

    IndexCells cells_;
    std::uint64_t used_ = 0;
    std::uint64_t version_ = 0;
};

using DictTable = MappingStorage<DictSlot>;
using SetTable = MappingStorage<SetSlot>;

extern template struct MappingStorage<DictSlot>;
extern template struct MappingStorage<SetSlot>;

// Modeled bytes per live entry.
inline constexpr std::uint64_t kDictEntryBytes = 96;
// The table a dict or a set holds beside its heap slot: part of the modeled size of every dict
// and set.
inline constexpr std::uint64_t kTableBoxBytes = 96;
inline constexpr std::uint64_t kSetEntryBytes = 72;

// How keys are hashed and compared: Python's hash() and ==, which may run Python code and may
// change the very table being searched. The interpreter implements it over its runtime context.
struct KeyProtocol {
    virtual PyResult<std::uint64_t> hash(const Value& key) = 0;
    // `stored` is the key in the table, the left operand.
    virtual PyResult<bool> equal(const Value& stored, const Value& probe) = 0;
    // True when inline ints and inline strs are equal exactly when their bits are (Python's ==):
    // lookups of such keys then skip `equal`.
    virtual bool simple_keys_by_bits() const { return false; }

protected:
    ~KeyProtocol() = default;
};

struct LookupResult {
    std::uint64_t hash = 0;
    std::optional<std::uint64_t> slot;
};

// Finds `key` in the dict (or defaultdict) `dict`: charges one work unit per candidate compared;
// "dict handle changed object kind" when the handle stops naming a dict.
PyResult<LookupResult> dict_lookup_entry(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value dict,
                                         const Value& key);
// The same for sets and frozensets ("set handle changed object kind").
PyResult<LookupResult> set_lookup_entry(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value set,
                                        const Value& element);

// Membership of an element whose hash is known.
PyResult<bool> set_contains_hashed(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value set,
                                   const Value& element, std::uint64_t hash);
// The same for an inline int or str element, decided without running Python code when every
// candidate of its hash is an inline int or str (the candidates looked at are charged like
// comparisons); none when some candidate needs a real ==.
PyResult<std::optional<bool>> set_contains_simple(ResourceMeter& meter, const SetTable& set, const Value& element,
                                                  std::uint64_t hash);
// A new set (or frozenset) of elements known to be distinct, with their hashes; nothing is compared.
PyResult<Value> new_set_from_distinct(Heap& heap, ResourceMeter& meter, RootSource* roots,
                                      std::span<const SetSlot> elements, bool frozen);
// The same for a table already built.
// The set or frozenset holding the table `box`.
PyResult<Value> new_set_from_box(Heap& heap, ResourceMeter& meter, RootSource* roots, Box<SetTable> box, bool frozen);
PyResult<Value> new_set_from_table(Heap& heap, ResourceMeter& meter, RootSource* roots, SetTable table,
                                   bool frozen);
// Inserts or replaces `key` -> `value`. A new entry grows the object by 96 bytes, charged
// before the table changes; a refused charge leaves the dict unchanged.
PyStatus dict_set_item(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, RootSource* roots, Value dict,
                       const Value& key, const Value& value);
// Finds and removes `key`: its value, or none when absent.
PyResult<std::optional<Value>> dict_remove_item(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value dict,
                                               const Value& key);
// Finds and removes `element`; true when it was present.
PyResult<bool> set_discard(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, Value set, const Value& element);
// Removes the entry in slot i and gives its 96 bytes back. True when the slot was live.
bool dict_remove_slot(Heap& heap, ResourceMeter& meter, Value dict, std::uint64_t slot);
// The same, its bytes kept, for a store whose new entry takes them again at once.
bool dict_remove_slot_keeping_bytes(Heap& heap, Value dict, std::uint64_t slot);
// Adds `element` when absent (72 bytes, charged first). True when added.
PyResult<bool> set_add(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, RootSource* roots, Value set,
                       const Value& element);
bool set_remove_slot(Heap& heap, ResourceMeter& meter, Value set, std::uint64_t slot);

// Tables built from values in order: hashed, compared with the keys already present (the first
// occurrence keeps its place, a later pair replaces a dict value). One work unit per comparison.
PyResult<DictTable> dict_entries_from_pairs(ResourceMeter& meter, KeyProtocol& keys,
                                            std::span<const std::pair<Value, Value>> pairs);
PyResult<SetTable> set_entries_from_values(ResourceMeter& meter, KeyProtocol& keys, std::span<const Value> values);
// A new dict object holding the pairs; nothing is allocated when hashing or comparing fails.
PyResult<Value> new_dict_from_pairs(Heap& heap, ResourceMeter& meter, KeyProtocol& keys, RootSource* roots,
                                    std::span<const std::pair<Value, Value>> pairs);

}  // namespace tw::py
