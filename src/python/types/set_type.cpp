// The native methods of set and frozenset and their slot functions (comparisons and the four
// operators). Every result keeps the receiver's insertion order, then the other operand's.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/simple_keys.h"
#include "python/number/hash.h"
#include "python/objects/value_access.h"
#include "python/types/mapping_support.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {

using namespace mapargs;

namespace {

PyStatus expect_set_value(NativeRuntime& rt, Value v) {
    if (is_set_value(rt, v)) return {};
    return fail(PyError::type_error("expected set"));
}

PyStatus expect_mutable_set(NativeRuntime& rt, Value v, std::string_view method) {
    TRY_DO(expect_set_value(rt, v));
    if (is_frozen(rt, v))
        return fail(PyError::type_error(
            fmt::format("descriptor '{}' for 'set' objects doesn't apply to a 'frozenset' object", method)));
    return {};
}

PyStatus charge(NativeRuntime& rt, std::uint64_t units) { return python_charge_work(rt.meter(), units); }

// ---- memberships decided by bits ----------------------------------------------------------------
// When every element looked up and every candidate of its hash is an inline int or str, no
// comparison can run Python code: the tables are read in place, nothing needs a snapshot, and the
// units the general path charges one lookup at a time are summed and charged once afterwards (a
// refused charge stops the run just the same). Each helper is a pure attempt: false (or none)
// when some lookup needs a real ==, and the caller then takes the general path from the start.

// The table of a set or frozenset value, or null.
const SetTable* table_of(NativeRuntime& rt, Value v) {
    const HeapSlot* s = rt.heap().get_if_object(v);
    return s ? set_table_of(const_cast<HeapObject&>(s->object)) : nullptr;
}

// Calls f(element, member) for each element in `from` (stopping when f gives false), with its
// membership in `in`; `units` gains the candidates looked at. False when a lookup needs ==.
template <class Range, class F>
bool scan_by_bits(const Range& from, const SetTable& in, std::uint64_t& units, F&& f) {
    for (const SetSlot& x : from) {
        if (x.empty()) continue;
        auto found = find_simple(in, x.hash, x.key);
        if (!found) return false;
        units += found->compared;
        if (!f(x, found->slot.has_value())) break;
    }
    return true;
}

// Adds the items left in a values iterator (the snapshot iteration takes of a set or dict) to
// the set `result` as rt.set_add would add them one by one, with the same charges in the same
// order: a unit per item, a str's hash, a unit per candidate, then the entry's bytes. Items whose
// hash or == is Python's go through rt.set_add itself. False when `it` is no values iterator.
PyResult<bool> add_snapshot_items(NativeRuntime& rt, Value result, Value it) {
    Heap& heap = rt.heap();
    std::vector<Value> items;
    {
        TRY_ASSIGN(slot, heap.slot_mut(it));
        auto* vi = std::get_if<ValuesIteratorPayload>(&slot->object);
        if (!vi) return false;
        const std::size_t from = std::min<std::uint64_t>(vi->position, vi->values.size());
        items.assign(vi->values.begin() + std::ptrdiff_t(from), vi->values.end());
        vi->position = vi->values.size();
    }
    for (const Value& x : items) {
        TRY_DO(charge(rt, 1));
        std::optional<std::uint64_t> hash;
        std::uint64_t hash_units = 0;
        if (x.is_int()) {
            hash = small_int_hash(x.as_int());
        } else if (x.is_inline_str()) {
            hash = std::uint64_t(py_hash_str(x.inline_str()));
            hash_units = str_hash_units(x.inline_str().size());
        }
        const SetTable* t = table_of(rt, result);
        std::optional<SimpleFind> found;
        if (hash && t) found = find_simple(*t, *hash, x);
        if (!found) {
            heap.push_root(x);
            TRY_DO(rt.set_add(result, x));
            continue;
        }
        TRY_DO(charge(rt, hash_units));
        TRY_DO(charge(rt, found->compared));
        if (found->slot) continue;
        TRY_ASSIGN(grown, heap.grow_object_size(result, kSetEntryBytes, rt.roots(), rt.meter()));
        SetTable* into = set_table_of(const_cast<HeapObject&>(grown->object));
        if (!into) return fail(PyError::unsupported("set handle changed object kind"));
        heap.slot_mut_tail(grown, into->slots.size());
        into->push(SetSlot{*hash, x});
    }
    return true;
}

// The live slots of a table as a range.
std::span<const SetSlot> live_span(const SetTable& t) {
    return std::span<const SetSlot>(t.slots).subspan(std::min<std::size_t>(t.first_live, t.slots.size()));
}

// Replaces the whole contents of a mutable set with `items` (the first of equal items kept).
PyStatus set_replace(NativeRuntime& rt, Value set, std::span<const Value> items) {
    TRY_ASSIGN(slot, rt.heap().slot_mut(set));
    SetTable* t = set_table_of(slot->object);
    if (!t) return fail(PyError::type_error("expected set"));
    const std::uint64_t n = t->live_count;
    t->clear();
    rt.heap().shrink_object_size(set, n * kSetEntryBytes, rt.meter());
    for (const Value& x : items) TRY_DO(rt.set_add(set, x));
    return {};
}

PyResult<Value> result_like(NativeRuntime& rt, Value receiver, std::span<const Value> items) {
    return new_set_of(rt, items, is_frozen(rt, receiver));
}

// A temporary frozenset of an iterable's items (hashing them: an unhashable item fails here);
// a set or frozenset serves as it is.
PyResult<Value> frozen_of(NativeRuntime& rt, Value iterable) {
    if (const HeapSlot* s = rt.heap().get_if_object(iterable)) {
        if (const SetTable* t = set_table_of(const_cast<HeapObject&>(s->object))) {
            TRY_DO(charge(rt, t->live_count));
            return iterable;
        }
    }
    TRY_ASSIGN(items, collect_values(rt, iterable));
    return new_set_of(rt, items, true);
}

// The receiver's items that are (keep = true) or are not members of every other argument.
PyResult<std::vector<SetSlot>> filter_items(NativeRuntime& rt, Value receiver, std::span<const Value> others,
                                          bool keep) {
    TRY_ASSIGN(current, set_slots(rt, receiver));
    for (const Value& other : others) {
        TRY_ASSIGN(frozen, frozen_of(rt, other));
        std::vector<SetSlot> kept;
        TRY_DO(charge(rt, current.size()));
        std::uint64_t units = 0;
        const SetTable* in = table_of(rt, frozen);
        if (in && scan_by_bits(current, *in, units, [&](const SetSlot& x, bool member) {
                if (member == keep) kept.push_back(x);
                return true;
            })) {
            TRY_DO(charge(rt, units));
        } else {
            kept.clear();
            for (const SetSlot& x : current) {
                TRY_ASSIGN(member, set_contains_slot(rt, frozen, x));
                if (member == keep) kept.push_back(x);
            }
        }
        TRY_DO(charge_temporary(rt, kept.size() * 16));
        current = std::move(kept);
    }
    return current;
}

// The receiver's items absent from `other`, then other's items absent from the receiver (each once).
PyResult<std::vector<Value>> symmetric_items(NativeRuntime& rt, Value receiver, Value other) {
    TRY_ASSIGN(other_items, collect_values(rt, other));
    TRY_ASSIGN(other_frozen, new_set_of(rt, other_items, true));
    TRY_ASSIGN(own, set_items(rt, receiver));
    TRY_ASSIGN(own_frozen, new_set_of(rt, own, true));
    TRY_ASSIGN(scratch, new_set_of(rt, {}, false));
    std::vector<Value> out;
    for (const Value& x : own) {
        TRY_DO(charge(rt, 1));
        TRY_ASSIGN(member, set_contains(rt, other_frozen, x));
        if (!member) out.push_back(x);
    }
    for (const Value& y : other_items) {
        TRY_DO(charge(rt, 1));
        TRY_ASSIGN(member, set_contains(rt, own_frozen, y));
        if (member) continue;
        TRY_ASSIGN(added, rt.set_add(scratch, y));
        if (added) out.push_back(y);
    }
    TRY_DO(charge_temporary(rt, out.size() * 16));
    return out;
}

// ---- methods ------------------------------------------------------------------------------------

PyResult<Value> set_init(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "set.__init__", 0, 1));
    std::vector<Value> items;
    if (!c.positional.empty()) {
        TRY_ASSIGN(all, collect_values(rt, c.positional[0]));
        items = std::move(all);
    }
    TRY_DO(expect_mutable_set(rt, self, "__init__"));
    TRY_DO(set_replace(rt, self, {}));
    for (const Value& x : items) TRY_DO(rt.set_add(self, x));
    return Value::none();
}

// add (0), remove (1), discard (2) of `x`, past the checks.
template <int Mode>
PyResult<Value> set_key_method(NativeRuntime& rt, Value self, Value x) {
    if (Mode == 0) {
        TRY_DO(rt.set_add(self, x));
        return Value::none();
    }
    TRY_ASSIGN(removed, set_discard(rt, self, x));
    if (Mode == 1 && !removed) return fail(key_error(rt, x));
    return Value::none();
}

template <int Mode>
PyResult<Value> set_method_one(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "set method", 1, 1));
    TRY_DO(expect_mutable_set(rt, self, Mode == 0 ? "add" : Mode == 1 ? "remove" : "discard"));
    return set_key_method<Mode>(rt, self, c.positional[0]);
}

PyResult<Value> set_update(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(native_reject_keywords(!c.keywords.empty(), "set.update"));
    TRY_DO(expect_mutable_set(rt, self, "update"));
    for (const Value& other : c.positional) {
        if (steps_program_code(rt.heap(), other)) {
            TRY_DO(each_value(rt, other, [&](Value x) -> PyStatus {
                TRY_ASSIGN(added, rt.set_add(self, x));
                (void)added;
                return {};
            }));
            continue;
        }
        TRY_ASSIGN(items, collect_values(rt, other));
        for (const Value& x : items) TRY_DO(rt.set_add(self, x));
    }
    return Value::none();
}

PyResult<Value> set_pop(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "set.pop", 0, 0));
    TRY_DO(expect_mutable_set(rt, self, "pop"));
    TRY_ASSIGN(slot, rt.heap().get(self));
    const SetTable* t = set_table_of(const_cast<HeapObject&>(slot->object));
    auto first = t->next_live(0);
    if (!first) {
        TRY_ASSIGN(text, rt.new_str("pop from an empty set"));
        return fail(key_error(rt, text));
    }
    Value x = rt.heap().clone_value(t->slots[*first].key);
    set_remove_slot(rt.heap(), rt.meter(), self, *first);
    return x;
}

PyResult<Value> set_clear(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "set.clear", 0, 0));
    TRY_DO(expect_mutable_set(rt, self, "clear"));
    TRY_DO(set_replace(rt, self, {}));
    return Value::none();
}

PyResult<Value> set_union(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(native_reject_keywords(!c.keywords.empty(), "set.union"));
    TRY_DO(expect_set_value(rt, self));
    const bool frozen = is_frozen(rt, self);
    // A copy of the receiver's table (holes and all: they are skipped like any removed entry).
    TRY_ASSIGN(result, new_set_from_table(rt.heap(), rt.meter(), rt.roots(), *table_of(rt, self), false));
    for (const Value& other : c.positional) {
        TRY_ASSIGN(it, rt.get_iterator(other));
        rt.heap().push_root(it);
        TRY_ASSIGN(added, add_snapshot_items(rt, result, it));
        if (added) continue;
        for (;;) {
            TRY_ASSIGN(step, rt.iterator_next(it));
            if (!step) break;
            TRY_DO(charge(rt, 1));
            TRY_DO(rt.set_add(result, *step));
        }
    }
    if (!frozen) return result;
    TRY_ASSIGN(items, set_slots(rt, result));
    return new_set_distinct(rt, items, true);
}

template <bool Keep>
PyResult<Value> set_filter(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(native_reject_keywords(!c.keywords.empty(), Keep ? "set.intersection" : "set.difference"));
    TRY_DO(expect_set_value(rt, self));
    TRY_ASSIGN(items, filter_items(rt, self, c.positional, Keep));
    return new_set_distinct(rt, items, is_frozen(rt, self));
}

template <bool Keep>
PyResult<Value> set_filter_update(NativeRuntime& rt, Value self, NativeCall c) {
    const char* name = Keep ? "intersection_update" : "difference_update";
    TRY_DO(native_reject_keywords(!c.keywords.empty(), Keep ? "set.intersection_update" : "set.difference_update"));
    TRY_DO(expect_mutable_set(rt, self, name));
    TRY_ASSIGN(kept, filter_items(rt, self, c.positional, Keep));
    std::vector<Value> items;
    items.reserve(kept.size());
    for (const SetSlot& x : kept) items.push_back(x.key);
    TRY_DO(set_replace(rt, self, items));
    return Value::none();
}

PyResult<Value> set_symmetric_difference(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "set.symmetric_difference", 1, 1));
    TRY_DO(expect_set_value(rt, self));
    TRY_ASSIGN(items, symmetric_items(rt, self, c.positional[0]));
    return result_like(rt, self, items);
}

PyResult<Value> set_symmetric_difference_update(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "set.symmetric_difference_update", 1, 1));
    TRY_DO(expect_mutable_set(rt, self, "symmetric_difference_update"));
    TRY_ASSIGN(items, symmetric_items(rt, self, c.positional[0]));
    TRY_DO(set_replace(rt, self, items));
    return Value::none();
}

PyResult<Value> set_issubset(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "set.issubset", 1, 1));
    TRY_DO(expect_set_value(rt, self));
    TRY_ASSIGN(own, set_slots(rt, self));
    TRY_ASSIGN(frozen, frozen_of(rt, c.positional[0]));
    if (const SetTable* in = table_of(rt, frozen)) {
        std::uint64_t units = 0;
        bool subset = true;
        if (scan_by_bits(own, *in, units, [&](const SetSlot&, bool member) {
                ++units;
                subset = member;
                return member;
            })) {
            TRY_DO(charge(rt, units));
            return Value::from_bool(subset);
        }
    }
    for (const SetSlot& x : own) {
        TRY_DO(charge(rt, 1));
        TRY_ASSIGN(member, set_contains_slot(rt, frozen, x));
        if (!member) return Value::from_bool(false);
    }
    return Value::from_bool(true);
}

// issuperset (true: every element must be a member) and isdisjoint (false: none may be); the
// iterator is consumed only up to the first element that decides.
template <bool Superset>
PyResult<Value> set_membership_scan(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, Superset ? "set.issuperset" : "set.isdisjoint", 1, 1));
    TRY_DO(expect_set_value(rt, self));
    TRY_ASSIGN(it, rt.get_iterator(c.positional[0]));
    rt.heap().push_root(it);
    for (;;) {
        TRY_ASSIGN(step, rt.iterator_next(it));
        if (!step) break;
        TRY_DO(charge(rt, 1));
        TRY_ASSIGN(member, set_contains(rt, self, *step));
        if (member != Superset) return Value::from_bool(false);
    }
    return Value::from_bool(true);
}

PyResult<Value> set_copy(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "set.copy", 0, 0));
    TRY_DO(expect_set_value(rt, self));
    return new_set_from_table(rt.heap(), rt.meter(), rt.roots(), *table_of(rt, self), is_frozen(rt, self));
}

constexpr NativeFunction kSetMethods[] = {
    {"set", "__init__", nullptr, set_init},
    {"set", "add", nullptr, set_method_one<0>},
    {"set", "remove", nullptr, set_method_one<1>},
    {"set", "discard", nullptr, set_method_one<2>},
    {"set", "update", nullptr, set_update},
    {"set", "pop", nullptr, set_pop},
    {"set", "clear", nullptr, set_clear},
    {"set", "union", nullptr, set_union},
    {"set", "intersection", nullptr, set_filter<true>},
    {"set", "difference", nullptr, set_filter<false>},
    {"set", "symmetric_difference", nullptr, set_symmetric_difference},
    {"set", "intersection_update", nullptr, set_filter_update<true>},
    {"set", "difference_update", nullptr, set_filter_update<false>},
    {"set", "symmetric_difference_update", nullptr, set_symmetric_difference_update},
    {"set", "issubset", nullptr, set_issubset},
    {"set", "issuperset", nullptr, set_membership_scan<true>},
    {"set", "isdisjoint", nullptr, set_membership_scan<false>},
    {"set", "copy", nullptr, set_copy},
};
constexpr NativeFunction kFrozenSetMethods[] = {
    {"frozenset", "union", nullptr, set_union},
    {"frozenset", "intersection", nullptr, set_filter<true>},
    {"frozenset", "difference", nullptr, set_filter<false>},
    {"frozenset", "symmetric_difference", nullptr, set_symmetric_difference},
    {"frozenset", "issubset", nullptr, set_issubset},
    {"frozenset", "issuperset", nullptr, set_membership_scan<true>},
    {"frozenset", "isdisjoint", nullptr, set_membership_scan<false>},
    {"frozenset", "copy", nullptr, set_copy},
};
constexpr NativeClass kSetClass{"set", kSetMethods, {}};
constexpr NativeClass kFrozenSetClass{"frozenset", kFrozenSetMethods, {}};

// ---- slots --------------------------------------------------------------------------------------

struct Subset {
    bool subset = false;
    bool fewer = false;
};

// The subset test read from the two tables in place when every element of a is an int whose
// membership in b is decided by bits: the general path's units (one per element tested plus
// the candidates looked at; an int's hash costs nothing), summed. None when some lookup needs ==.
std::optional<std::pair<Subset, std::uint64_t>> subset_by_bits(const SetTable* as, const SetTable* bs) {
    if (!as || !bs) return std::nullopt;
    Subset r{true, as->live_count < bs->live_count};
    std::uint64_t units = 0;
    for (const SetSlot& x : live_span(*as)) {
        if (x.empty()) continue;
        const auto hash = x.key.is_int() ? small_int_hash(x.key.as_int()) : std::nullopt;
        if (!hash) return std::nullopt;
        auto found = find_simple(*bs, *hash, x.key);
        if (!found) return std::nullopt;
        units += 1 + found->compared;
        if (!found->slot) {
            r.subset = false;
            break;
        }
    }
    return std::pair(r, units);
}

// Whether every element of a is in b; none when b is not a set value.
// `at` and `bt` are their tables (null for a value that is no set).
PyResult<std::optional<Subset>> set_is_subset(NativeRuntime& rt, Value a, Value b, const SetTable* at,
                                              const SetTable* bt) {
    // (None as well when either is no set: the general path below answers or refuses it.)
    if (auto fast = subset_by_bits(at, bt)) {
        TRY_DO(charge(rt, fast->second));
        return std::optional(fast->first);
    }
    TRY_DO(expect_set_value(rt, a));
    TRY_ASSIGN(as, set_items(rt, a));
    if (!is_set_value(rt, b)) return std::optional<Subset>();
    TRY_ASSIGN(bs, set_items(rt, b));
    Subset r{true, as.size() < bs.size()};
    for (const Value& x : as) {
        TRY_DO(charge(rt, 1));
        TRY_ASSIGN(member, set_contains(rt, b, x));
        if (!member) {
            r.subset = false;
            break;
        }
    }
    return std::optional(r);
}

enum class SetOp { Sub, And, Xor, Or };

struct ByBits {
    Box<SetTable> table;
    std::uint64_t units = 0;
};

// The most elements the other operand of `-` and `&` may hold for its elements to be looked up
// in the receiver rather than the receiver's in it.
constexpr std::uint64_t kFewOthers = 16;

// The slots of `own` holding an element of `theirs`, in slot order, when theirs has at most
// kFewOthers elements, each looked up in own, with the units of looking up each element of own
// in theirs instead. Such a lookup pays for every cell on its probe path that names a slot of
// its hash (a path may pass a cell more than once), up to the element itself when theirs holds
// it: an element of own that shares no hash with theirs pays nothing (as in the general path,
// whatever its kind). The shared hashes are found from theirs' side: where one element of own
// shares y's hash, it pays 1 when it is y and y is the first candidate on the path, and
// otherwise, when y is the only element of theirs with the hash, every pass of the path over
// y's cell. None when some candidate would need a real ==, or when a shared hash has more than
// one element on either side (but for an equal pair met first).
struct FewMatches {
    std::array<std::uint64_t, kFewOthers> slots{};
    std::uint64_t count = 0;
    std::uint64_t units = 0;
};

std::optional<FewMatches> matches_of_few(const SetTable& own, const SetTable& theirs) {
    if (theirs.live_count > kFewOthers) return std::nullopt;
    FewMatches r;
    for (const SetSlot& y : live_span(theirs)) {
        if (y.empty()) continue;
        if (!is_simple_key(y.key)) return std::nullopt;
        std::optional<std::uint64_t> sharer;
        bool plain = true;
        own.find_candidate(y.hash, [&](std::uint64_t i) {
            if (!same_simple_kind(own.slots[i].key, y.key) || (sharer && *sharer != i)) {
                plain = false;
                return true;
            }
            sharer = i;
            return false;
        });
        if (!plain) return std::nullopt;
        if (!sharer) continue;
        if (own.slots[*sharer].key == y.key) {
            // The lookup of y's equal stops at the first candidate of the hash, which must be y.
            std::optional<std::uint64_t> first;
            theirs.find_candidate(y.hash, [&](std::uint64_t j) {
                first = j;
                return true;
            });
            if (!first || theirs.slots[*first].key != y.key) return std::nullopt;
            r.units += 1;
            r.slots[r.count++] = *sharer;
            continue;
        }
        std::uint64_t passes = 0;
        theirs.find_candidate(y.hash, [&](std::uint64_t j) {
            plain = theirs.slots[j].key == y.key;
            ++passes;
            return !plain;
        });
        if (!plain) return std::nullopt;
        r.units += passes;
    }
    std::sort(r.slots.begin(), r.slots.begin() + std::ptrdiff_t(r.count));
    return r;
}

// The result of a set operator built straight from the two tables, in the general path's order
// and with its units, in the empty `table`; none when some membership needs ==.
std::optional<ByBits> binary_op_by_bits(const SetTable* own, const SetTable* theirs, SetOp op, Box<SetTable> table) {
    if (!own || !theirs) return std::nullopt;
    if ((op == SetOp::Sub || op == SetOp::And) && theirs->live_count < own->live_count) {
        if (auto few = matches_of_few(*own, *theirs)) {
            ByBits r{std::move(table)};
            r.units = own->live_count + few->units;
            auto& kept = r.table->slots;
            const std::span<const std::uint64_t> matched(few->slots.data(), few->count);
            if (op == SetOp::And) {
                kept.reserve(matched.size());
                for (std::uint64_t i : matched) kept.push_back(own->slots[i]);
            } else {
                // The receiver's live slots between the matched ones, written through a pointer of
                // the loop's own (the matched slots are live and distinct: the count is exact).
                kept.resize(own->live_count - matched.size());
                SetSlot* out = kept.data();
                const SetSlot* const from = own->slots.data();
                auto copy_live = [&](std::uint64_t lo, std::uint64_t hi) {
                    for (std::uint64_t i = lo; i < hi; ++i)
                        if (!from[i].empty()) *out++ = from[i];
                };
                std::uint64_t at = own->first_live;
                for (std::uint64_t m : matched) {
                    copy_live(at, m);
                    at = m + 1;
                }
                copy_live(at, own->slots.size());
            }
            r.table->index_distinct();
            return r;
        }
    }
    ByBits r{std::move(table)};
    r.units = own->live_count;
    if (op == SetOp::Or) {
        // The receiver's table as it is, then the other's elements it lacks.
        *r.table = *own;
        r.units += theirs->live_count;
        if (!scan_by_bits(live_span(*theirs), *own, r.units, [&](const SetSlot& y, bool member) {
                if (!member) r.table->push(y);
                return true;
            }))
            return std::nullopt;
        return r;
    }
    // The kept slots go straight into the result's slots (room for the most there can be),
    // indexed once at the end.
    auto& kept = r.table->slots;
    kept.reserve(own->live_count + (op == SetOp::Xor ? theirs->live_count : 0));
    if (!scan_by_bits(live_span(*own), *theirs, r.units, [&](const SetSlot& x, bool member) {
            if ((op == SetOp::And) == member) kept.push_back(x);
            return true;
        }))
        return std::nullopt;
    if (op == SetOp::Xor) {
        r.units += theirs->live_count;
        if (!scan_by_bits(live_span(*theirs), *own, r.units, [&](const SetSlot& y, bool member) {
                if (!member) kept.push_back(y);
                return true;
            }))
            return std::nullopt;
    }
    r.table->index_distinct();
    return r;
}

SlotValue set_binary_op(NativeRuntime& rt, Value self, Value other, SetOp op) {
    // Each operand's heap slot is looked up once: its table says it is a set value.
    const HeapSlot* own_slot = rt.heap().get_if_object(self);
    const SetTable* own_table = own_slot ? set_table_of(const_cast<HeapObject&>(own_slot->object)) : nullptr;
    if (!own_table) return fail(PyError::type_error("expected set"));
    const bool frozen = std::holds_alternative<FrozenSetPayload>(own_slot->object);
    const SetTable* their_table = table_of(rt, other);
    if (!their_table) return std::optional<Value>();
    // The result's table is one a freed set left, when there is one.
    if (auto fast = binary_op_by_bits(own_table, their_table, op, rt.heap().take_set_table())) {
        TRY_DO(charge(rt, fast->units));
        TRY_DO(charge_temporary(rt, fast->table->live_count * 64));
        TRY_ASSIGN(result, new_set_from_box(rt.heap(), rt.meter(), rt.roots(), std::move(fast->table), frozen));
        return std::optional(result);
    }
    TRY_ASSIGN(own, set_slots(rt, self));
    TRY_ASSIGN(theirs, set_slots(rt, other));
    // The kept elements are distinct: each side's elements are, and an element of the other
    // side is kept only when the receiver lacks it.
    std::vector<SetSlot> kept;
    TRY_DO(charge(rt, own.size()));
    for (const SetSlot& x : own) {
        if (op == SetOp::Or) {
            kept.push_back(x);
            continue;
        }
        TRY_ASSIGN(member, set_contains_slot(rt, other, x));
        if ((op == SetOp::And) == member) kept.push_back(x);
    }
    if (op == SetOp::Xor || op == SetOp::Or) {
        TRY_DO(charge(rt, theirs.size()));
        for (const SetSlot& y : theirs) {
            TRY_ASSIGN(member, set_contains_slot(rt, self, y));
            if (!member) kept.push_back(y);
        }
    }
    // Each element of the result is modeled at 64 bytes while the operation runs.
    TRY_DO(charge_temporary(rt, kept.size() * 64));
    TRY_ASSIGN(result, new_set_distinct(rt, kept, frozen));
    return std::optional(result);
}

}  // namespace

const NativeClass& set_native_class() { return kSetClass; }

KeyedAnswer set_keyed_answer(const HeapSlot& set, const NativeFunction* row, std::span<const Value> args) {
    if (args.size() != 1 || set.kind() != HeapObjectKind::Set || set.type_id != type_id(BuiltinType::Set))
        return nullptr;
    const NativeMethodFn handler = row->method_handler;
    if (handler == set_method_one<0>)
        return [](NativeRuntime& rt, Value self, std::span<const Value> a) { return set_key_method<0>(rt, self, a[0]); };
    if (handler == set_method_one<1>)
        return [](NativeRuntime& rt, Value self, std::span<const Value> a) { return set_key_method<1>(rt, self, a[0]); };
    if (handler == set_method_one<2>)
        return [](NativeRuntime& rt, Value self, std::span<const Value> a) { return set_key_method<2>(rt, self, a[0]); };
    return nullptr;
}
const NativeClass& frozenset_native_class() { return kFrozenSetClass; }

SlotCompare set_compare(NativeRuntime& rt, Value self, Value other, std::uint8_t op) {
    // Both tables read through one heap reference (null for a value that is no set).
    const Heap& heap = rt.heap();
    auto table_in = [&heap](Value v) -> const SetTable* {
        const HeapSlot* s = heap.get_if_object(v);
        return s ? set_table_of(const_cast<HeapObject&>(s->object)) : nullptr;
    };
    const SetTable* st = table_in(self);
    if (!st) return std::optional<bool>();
    const SetTable* ot = table_in(other);
    if (op <= 1) {
        if (!ot) return std::optional<bool>();
        const Value operands[2] = {self, other};
        TRY_ASSIGN(r, rt.apply_operator(2, op, operands));  // 0 ==, 1 !=
        TRY_ASSIGN(t, rt.is_true(r));
        return std::optional(t);
    }
    if (op > 5 || !ot) return std::optional<bool>();
    return set_order(rt, self, other, st, ot, op);
}

SlotCompare set_order(NativeRuntime& rt, Value self, Value other, const SetTable* st, const SetTable* ot,
                      std::uint8_t op) {
    const bool forward = op == 2 || op == 3, strict = op == 2 || op == 4;
    TRY_ASSIGN(r, forward ? set_is_subset(rt, self, other, st, ot) : set_is_subset(rt, other, self, ot, st));
    if (!r) return std::optional<bool>();
    return std::optional(r->subset && (!strict || r->fewer));
}

std::optional<std::pair<bool, std::uint64_t>> set_order_by_bits(const SetTable* st, const SetTable* ot,
                                                                std::uint8_t op) {
    const bool forward = op == 2 || op == 3, strict = op == 2 || op == 4;
    const auto fast = forward ? subset_by_bits(st, ot) : subset_by_bits(ot, st);
    if (!fast) return std::nullopt;
    return std::pair(fast->first.subset && (!strict || fast->first.fewer), fast->second);
}

SlotValue set_sub(NativeRuntime& rt, Value self, Value other) { return set_binary_op(rt, self, other, SetOp::Sub); }
SlotValue set_and(NativeRuntime& rt, Value self, Value other) { return set_binary_op(rt, self, other, SetOp::And); }
SlotValue set_xor(NativeRuntime& rt, Value self, Value other) { return set_binary_op(rt, self, other, SetOp::Xor); }
SlotValue set_or(NativeRuntime& rt, Value self, Value other) { return set_binary_op(rt, self, other, SetOp::Or); }

}  // namespace tw::py
